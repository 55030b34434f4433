// ChangeReservation (124): the availability model for the changed
// reservation and the choice of its machines (or its Vel Quon partition).
// For a one-time reservation or a single occurrence the model is set up for
// the new window; for a whole recurring reservation over its occurrences up
// to the conflicts the walk of the other reservations finds, with
// alternative machines for the occurrences that cannot keep the first
// one's. Nothing here changes the reservation: the choice waits in the
// transaction until changeReservation applies it.
//
// Locks: those do_command holds; the job-start collection's lock is given
// up around the model's rebuild; "global_reservation_path.lock" (read)
// while the other reservations are walked; a named step's lock while
// machines are chosen for it.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/resv/ReservationCmd.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/Scheduler.h"
#include "cm/tx/UserCmd.h"
#include "cm/vq/cmVq.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/VirtualSpaces.h"

namespace {

const char *const kSelect = "RES: ChangeReservationCmd: selectMachines: ";
const char *const kSelectFn = "RES: ChangeReservationInboundTransaction::selectMachines: ";
const char *const kPrepare = "RES: ChangeReservationCmd:  prepareResourceSpaceForSelectResources: ";
// References to reservations and machines are taken and given back under this one name, so a
// get_ref, find_machine or rel_ref added here has to use it too.
const char *const kTag = "ChangeReservationInboundTransaction";

// A last space that lies before the first is raised to the first, so the window holds at least one
// space: (5, 3) becomes (5, 5).
void window(int first, int last) { reservation_window(first, std::max(first, last)); }

// The index of the last space in the model; an empty model yields 0, not -1.
int last_space() { return std::max(0, virtual_spaces().spaceCount - 1); }

// Times are kept in 64 bits here while the selection calls take int. A time out of range is held
// at the nearest limit instead of wrapping round: 2147483650 becomes 2147483647, so a far end
// stays in the future.
int clamp32(int64_t t) { return t > INT_MAX ? INT_MAX : t < INT_MIN ? INT_MIN : static_cast<int>(t); }

// Machines are compared by pointer, not by name. A null list holds nothing, so the answer for it
// is false.
bool has_machine(SimpleVector<cmMachine *> *v, cmMachine *m) {
    for (int i = 0; v != nullptr && i < v->size(); ++i)
        if ((*v)[i] == m) return true;
    return false;
}

// The result of a selection (none: rc, or -13 when rc is 0), logged with
// the selection's text (`what`, with the count and the id).
int logged_code(int code, const char *what, int count, const char *id) {
    // `what` is itself the format, filled first with the count and then with the id. A new text
    // must therefore have one %d followed by one %s, in that order.
    string text;
    text.sprintf(what, count, id);
    dprintfx(D_RESERVATION, "%s%s: return code = %d(%s).\n", kSelect, text.chars(), code,
             reservation_rc(code));
    return code;
}

// The list decides before rc does: one machine in it gives 0 even if rc is set. With no machine,
// rc -11 stays -11 and rc 0 becomes RESERVATION_NO_RESOURCES, so an empty choice cannot pass for
// success.
int logged_result(const SimpleVector<cmMachine *> *chosen, int rc, const char *what, int count,
                  const char *id) {
    return logged_code(chosen != nullptr && chosen->size() > 0 ? 0
                       : rc != 0                               ? rc
                                                               : RESERVATION_NO_RESOURCES,
                       what, count, id);
}

// These four texts are the formats handed to logged_code, hence the count before the reservation
// id in each.
const char *const kSelectHosts = "Select %d specified hosts as reserved nodes for reservation %s";
const char *const kAddHosts = "Add %d specified hosts as reserved nodes for reservation %s";
const char *const kDeleteCheck =
    "Delete %d specified hosts from reserved nodes for reservation %s: Check remaining nodes with new time "
    "period";
const char *const kSelectNew = "Select %d new reserved nodes for reservation %s";

// Copies the names into the list type the selection calls take; order and duplicates are kept.
SimpleVector<string> as_list(const Vector<string> &names) {
    SimpleVector<string> out(0, 5);
    for (int i = 0; i < names.size(); ++i) out.insert(names[i]);
    return out;
}

}  // namespace

// ---- the availability model --------------------------------------------------------

int ChangeReservationInboundTransaction::prepareResourceSpaceForSelectResources() {
    // Sets up the spaces and the window that the selections below depend on, so it has to run
    // before selectMachines or selectVelQuonResources. It also fixes first_space_index and, for a
    // whole recurring reservation, conflict_horizon, which bounds the search for alternates.
    return_code = 0;
    if (!change_machine_resources) return 0;
    Hard *hard = reservation_backfill();
    cm *p = cm::thecm;
    // 1. A reservation holding its machines now gives them up while its
    // new ones are chosen, so that they count as free.
    cmReservation *holding = wholeRecurring() ? reservation->_current_occurrence : reservation;
    // For a whole recurring reservation only the current occurrence can hold machines, and there
    // may be none. In any state other than SETUP and ACTIVE nothing is given up.
    if (holding != nullptr &&
        (holding->_state == Reservation::SETUP || holding->_state == Reservation::ACTIVE)) {
        // The reservation that gave up its machines is remembered in the transaction, since their
        // status is changed here before it is known whether the change will succeed.
        released_reservation = holding;
        Hard::change_reserved_machine_status(holding, 0);
        cmReservation::setIncludeFirstOccurrence(holding->baseId(), false);
    }
    // 2. The model as the cluster stands now, this reservation's own
    // allocations set aside.
    JobStartPreemptCollection *jspc = JobStartPreemptCollection::theInstance();
    // The lock is let go for the rebuild and taken again for writing below. Anything read from the
    // collection before this point may have changed by then, so no such value should be carried
    // across.
    CV_UNLOCK(jspc->lock(), "JobStartPreemptCollection");
    time_t now = time(nullptr);
    int free_machines = 0, free_dstg = 0, domains = 0;
    string id = found->baseId();
    // The base id names the reservation whose own allocations are left out of the model; without
    // it the reservation would compete with itself for its machines.
    hard->initializeResources(now, free_machines, free_dstg, domains, true, &id);
    cm::getClusterAvailabilityVSpace();
    CV_WRITE_LOCK(jspc->lock(), "JobStartPreemptCollection");

    // The model has no space before its first one. A start already past is moved up to it: with a
    // first space at 1200, a begin_time of 1000 becomes 1200, while end_time stays as it was.
    const int64_t v0 = virtual_spaces().timeOf(0);
    if (begin_time < v0) begin_time = v0;
    // 3. One window.
    if (!wholeRecurring()) {
        // The reservation's times are put into the model before the first space is looked up, and
        // the window then runs from the space at begin_time to the one that reservation_window_end
        // finds for end_time.
        hard->insert_reservation_virtual_space(static_cast<long>(begin_time), static_cast<long>(end_time), id,
                                               -1, 1);
        first_space_index = hard->addVirtualSpace(static_cast<long>(begin_time));
        window(first_space_index, reservation_window_end(end_time));
        dprintfx(D_RESERVATION, "%sONE_TIME window, first_space_index:%d  last:%d\n", kPrepare,
                 first_space_index, virtual_spaces().rangeLast);
        return 0;
    }
    // 4. Every occurrence: the other reservations the new times can meet.
    SimpleVector<ResourceAllocation *> meeting(0, 5);
    // The lock covers the walk alone. What is needed afterwards is either referenced or copied
    // into an allocation before the lock is released.
    CV_READ_LOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
    BTreePath walk(&p->global_reservation_path.tree());
    for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next()) {
        cmReservation *r = static_cast<cmReservation *>(e);
        // The comparison is by base id, so the reservation being changed does not count as a
        // conflict with itself. Reservations in a final state are passed over as well.
        if (r->baseId() == id || r->isFinal()) continue;
        if (r->_recurring) {
            // Two recurring schedules are compared over their occurrences. The result tells
            // whether they overlap, whether they mismatch and how far the search went; overlap is
            // tested first, so a reservation goes into one list at most.
            const RecurringMeeting m = walk_recurring_reservation(
                recurrence, new_start_time, setup_time, new_duration, expiration, r, kPrepare, false);
            if (!m.examined) continue;
            if (m.overlap) {
                // The reference keeps the reservation alive after the path lock is released, as
                // both lists are used again further down.
                r->get_ref(kTag);
                overlap_reservations.push_back(r);
            } else if (m.mismatch) {
                r->get_ref(kTag);
                mismatch_reservations.push_back(r);
            }
            // The horizon moves out for each examined reservation, even one with neither overlap
            // nor mismatch. It is the latest time up to which a conflict was looked for: searches
            // ending at 5000 and 8000 leave at least 8000.
            conflict_horizon = std::max(conflict_horizon, m.search_end);
            continue;
        }
        // Of the one-time reservations only the waiting ones are added here.
        if (r->_state != Reservation::WAITING) continue;
        // Tests the other reservation's span, its setup included, against the occurrences with
        // their new duration and setup time, up to the expiration. One that falls between
        // occurrences takes nothing from the model.
        if (!recurrence.isInterruptRecurringReservation(
                static_cast<time_t>(r->setupTime()), static_cast<time_t>(r->endTime()),
                static_cast<time_t>(expiration), new_duration, setup_time))
            continue;
        // The model takes the allocation over (clearReservationVirtualSpace
        // deletes it).
        meeting.insert(new ReservationAllocation(r));
        conflict_horizon = std::max<int64_t>(conflict_horizon, r->endTime());
    }
    CV_UNLOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
    // The one-time allocations go in before first_space_index is looked up, because adding spaces
    // can shift the indexes. An index taken earlier could then point to another space.
    hard->addReservationVirtualSpace(meeting, false);
    first_space_index = hard->addVirtualSpace(static_cast<long>(begin_time));
    // The window is narrowed to the first space while the recurring reservations are charged to
    // the model, and opened to the last space only after both lists are done. Selections that
    // follow therefore look at the whole range.
    window(first_space_index, first_space_index);
    for (cmReservation *r : mismatch_reservations)
        PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(r);
    for (cmReservation *r : overlap_reservations)
        PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(r);
    window(first_space_index, last_space());
    dprintfx(D_RESERVATION, "%sRECURRING window, first_space_index:%d, conflict_horizon:%lld\n", kPrepare,
             first_space_index, static_cast<long long>(conflict_horizon));
    return 0;
}

// ---- choosing the machines ---------------------------------------------------------

// The listed hosts when every one is free for the window (against
// `against`, or no reservation), else null with rc (-11, -12 or -13).
SimpleVector<cmMachine *> *ChangeReservationInboundTransaction::checkHosts(const Vector<string> &hosts,
                                                                           int &rc, cmReservation *against,
                                                                           int prio) {
    // The caller owns the list that comes back. An empty result is deleted and turned into null,
    // so callers need to test for null only, and a null result comes with a nonzero rc.
    SimpleVector<string> list = as_list(hosts);
    rc = 0;
    // Passing the reservation itself as `against` lets its present hosts be considered for it; a
    // caller adding hosts passes null instead.
    SimpleVector<cmMachine *> *out =
        selectMachinesForReservation(list, rc, clamp32(begin_time), clamp32(end_time), against, prio, 0);
    if (out != nullptr && out->size() == 0) {
        delete out;
        out = nullptr;
    }
    if (out == nullptr && rc == 0) rc = RESERVATION_NO_RESOURCES;
    return out;
}

// One selection over the window as it stands, by the rules of a whole
// recurring reservation's occurrence: the reserved hosts checked (for the
// first occurrence) or as many machines picked, the step's machines, the
// count with the listed hosts left out (8) or taken first (7).
int ChangeReservationInboundTransaction::selectForOccurrence(SimpleVector<cmMachine *> *&out, int prio,
                                                             bool first_occurrence) {
    // The old pointer is overwritten, not freed, so the caller has to delete a list it still owns
    // first. On failure `out` is null and nothing is left to free.
    out = nullptr;
    const int begin = clamp32(begin_time), end = clamp32(end_time);
    SimpleVector<string> listed = as_list(node_list_input);
    // Only a time change for the first occurrence insists on the very hosts now reserved. Later
    // occurrences go on to the default case below, which asks for the same number of machines,
    // whichever they are.
    if (resource_type < 0 && first_occurrence) {
        int rc = 0;
        out = checkHosts(reservation->_machine_names, rc, reservation, prio);
        return out != nullptr ? 0 : rc;
    }
    // The selections by step or by count below are given no times, so this gathering has to come
    // first, with the window of the occurrence in question.
    const int found_count = gatherMachinesAvailableForReservation(begin, end, reservation, prio);
    switch (resource_type) {
        case 9:
            out = selectMachinesForReservation(step);
            break;
        case 8:
            out = selectMachinesForReservation(new_node_count - number_to_delete, listed, 0);
            break;
        case 7:
            out = selectMachinesForReservation(number_to_add + new_node_count, listed, 1);
            break;
        case 4:
        case 5:
            // With fewer machines gathered than wanted no selection is tried: 5 found for a count
            // of 6 gives null, and so RESERVATION_NO_RESOURCES.
            out = found_count < new_node_count ? nullptr : selectMachinesForReservation(new_node_count);
            break;
        default:
            out = selectMachinesForReservation(reservation->_machine_names.size());
            break;
    }
    if (out != nullptr && out->size() == 0) {
        delete out;
        out = nullptr;
    }
    return out != nullptr ? 0 : RESERVATION_NO_RESOURCES;
}

// Chooses machines only; a Vel Quon request returns 0 here and is served by
// selectVelQuonResources. The result is also left in return_code. An administrator's request is
// selected with prio 3, another user's with 4.
int ChangeReservationInboundTransaction::selectMachines() {
    return_code = 0;
    if (!change_machine_resources) {
        dprintfx(
            D_RESERVATION,
            "%sMachine resources are not requested to be changed for reservation %s: return code = %d(%s).\n",
            kSelect, reservation_id.chars(), 0, reservation_rc(0));
        return 0;
    }
    if (vq_request) return 0;
    const int prio = isCVadmin ? 3 : 4;
    return return_code = wholeRecurring() ? selectWholeRecurring(prio) : selectOneTime(prio);
}

// First tries one set of machines for the whole window, that is, for all the occurrences it
// covers. If that fails, selectAltResourceForRecurringReservation starts again with the first
// occurrence alone and looks for alternates for the later ones.
int ChangeReservationInboundTransaction::selectWholeRecurring(int prio) {
    const char *id = reservation_id.chars();
    const int begin = clamp32(begin_time), end = clamp32(end_time);
    SimpleVector<string> listed = as_list(node_list_input);
    int code = 0;
    switch (resource_type) {
        case 6: {
            int rc = 0;
            // A named host list returns from here, so no alternates are sought for it: the listed
            // hosts must do for the whole window. The reason checkHosts gives in rc is not passed
            // on; a failure is reported as RESERVATION_NO_RESOURCES.
            selected_machines = checkHosts(new_node_list, rc, reservation, prio);
            return logged_result(selected_machines, RESERVATION_NO_RESOURCES, kSelectHosts,
                                 new_node_list.size(), id);
        }
        case 9: {
            // The state is tested and the machines are chosen under one hold of the step's lock,
            // so the step cannot start between the two.
            CV_STEP_WRITE_LOCK(step);
            if (cm_idle_like(step->_state)) {
                // The gathering is done inside the arguments of the log call, and the selection
                // after it depends on it. Removing this line as mere trace would remove the
                // gathering too.
                dprintfx(D_RESERVATION, "%sgatherMachinesAvailableForReservation returned %d\n", kSelectFn,
                         gatherMachinesAvailableForReservation(begin, end, reservation, prio));
                selected_machines = selectMachinesForReservation(step);
            } else {
                code = RESERVATION_JOBSTEP_NOT_IDLE;
            }
            CV_STEP_UNLOCK(step);
            break;
        }
        case 8:
            gatherMachinesAvailableForReservation(begin, end, reservation, prio);
            // The last argument tells how the list is used: 0 leaves the listed hosts out, 1 takes
            // them first.
            selected_machines = selectMachinesForReservation(new_node_count - number_to_delete, listed, 0);
            break;
        case 7:
            gatherMachinesAvailableForReservation(begin, end, reservation, prio);
            selected_machines = selectMachinesForReservation(number_to_add + new_node_count, listed, 1);
            break;
        case 4:
        case 5:
            gatherMachinesAvailableForReservation(begin, end, reservation, prio);
            selected_machines = selectMachinesForReservation(new_node_count);
            break;
        default: {
            dprintfx(D_RESERVATION,
                     "%sCheck existing reserved nodes of reservation %s with time period change.\n", kSelect,
                     id);
            int rc = 0;
            selected_machines = checkHosts(reservation->_machine_names, rc, reservation, prio);
            break;
        }
    }
    // An empty list is turned into null so that the checks below see one form of failure.
    if (selected_machines != nullptr && selected_machines->size() == 0) {
        delete selected_machines;
        selected_machines = nullptr;
    }
    // Alternates are tried unless the step was found not idle. The call returns 0 at once if
    // machines were found above; otherwise it may fill selected_machines itself, which is why the
    // pointer is read only after it.
    if (code == 0) {
        const int alt = selectAltResourceForRecurringReservation(prio);
        code = alt != 0 ? alt : selected_machines != nullptr ? 0 : RESERVATION_NO_RESOURCES;
    }
    switch (resource_type) {
        case 9:
            dprintfx(D_RESERVATION,
                     "%sUse step %s to select new reserved nodes for reservation %s: return code = %d(%s).\n",
                     kSelect, job_step.chars(), id, code, reservation_rc(code));
            break;
        case 8:
            logged_code(code, kDeleteCheck, node_list_input.size(), id);
            break;
        case 7:
            logged_code(code, kAddHosts, node_list_input.size(), id);
            break;
        case 4:
        case 5:
            logged_code(code, kSelectNew, new_node_count, id);
            break;
        default:
            if (code == 0)
                dprintfx(D_RESERVATION,
                         "%sOkay to change time period of reservation %s: return code = %d(%s).\n", kSelect,
                         id, code, reservation_rc(code));
            else
                dprintfx(D_ALWAYS,
                         "%sUnable to change time period of reservation %s: return code = %d(%s).\n", kSelect,
                         id, code, reservation_rc(code));
            break;
    }
    return code;
}

// Fills selected_machines with a complete new set, added_machines with those to join, or
// machines_to_remove and hosts_to_remove with those to leave. A time change combined with an
// addition fills both selected_machines and added_machines.
int ChangeReservationInboundTransaction::selectOneTime(int prio) {
    const char *id = reservation_id.chars();
    const int begin = clamp32(begin_time), end = clamp32(end_time);
    const bool time_change = change_time_period != 0;
    // Type 5 carries a signed count: 3 asks for three machines more, -3 for three fewer. Zero is
    // neither, and ends in the default case at the bottom with nothing chosen.
    const bool adding = resource_type == 7 || (resource_type == 5 && number_of_nodes > 0);
    const bool removing_count = resource_type == 5 && number_of_nodes < 0;
    SimpleVector<string> reserved = as_list(reservation->_machine_names);
    int rc = 0;
    // 1. The reserved hosts for the new window.
    if (resource_type < 0 || (time_change && adding)) {
        // With a new window the present hosts have to be free for it before anything is added. If
        // one is not, the request fails here with the code from checkHosts, and no new machine is
        // looked for.
        dprintfx(D_RESERVATION,
                 "%sCheck existing reserved nodes of reservation %s with time period change.\n", kSelect, id);
        selected_machines = checkHosts(reservation->_machine_names, rc, reservation, prio);
        if (selected_machines == nullptr) {
            dprintfx(D_ALWAYS, "%sUnable to change time period of reservation %s: return code = %d(%s).\n",
                     kSelect, id, rc, reservation_rc(rc));
            return rc;
        }
        if (resource_type < 0) {
            dprintfx(D_RESERVATION, "%sOkay to change time period of reservation %s: return code = %d(%s).\n",
                     kSelect, id, 0, reservation_rc(0));
            return 0;
        }
        dprintfx(
            D_RESERVATION,
            "%sChange time period of reservation %s and adding new nodes: Existing nodes are still good.\n",
            kSelect, id);
    }
    // 2. A number of machines more.
    if (resource_type == 5 && number_of_nodes > 0) {
        // Gathered against no reservation, and the hosts already reserved are left out of the
        // selection. The machines found are thus additional ones and not the present hosts counted
        // again.
        const int gathered = gatherMachinesAvailableForReservation(begin, end, nullptr, prio);
        dprintfx(D_RESERVATION,
                 "%sRESERVATION_ADD_NUM_NODE: gatherMachinesAvailableForReservation returned %d nodes, %d "
                 "requested.\n",
                 kSelectFn, gathered, number_of_nodes);
        added_machines = selectMachinesForReservation(number_of_nodes, reserved, 0);
        if (added_machines == nullptr || added_machines->size() == 0) {
            dprintfx(
                D_ALWAYS,
                "%sFailed to select %d new reserved nodes to add to reservation %s: return code = %d(%s).\n",
                kSelect, number_of_nodes, id, RESERVATION_NO_RESOURCES,
                reservation_rc(RESERVATION_NO_RESOURCES));
            return RESERVATION_NO_RESOURCES;
        }
        return 0;
    }
    // 3. A number of machines fewer: the last ones without bound steps.
    if (removing_count) {
        // The request gives the count as a negative number: -3 makes n 3.
        const int n = -number_of_nodes;
        dprintfx(D_RESERVATION,
                 "%sRESERVATION_ADD_NUM_NODE: Delete %d nodes from reserved nodes of reservation %s\n",
                 kSelect, n, id);
        int remain = n;
        if (time_change) {
            selected_machines = checkHosts(reservation->_machine_names, rc, reservation, prio);
            if (selected_machines == nullptr) {
                dprintfx(D_ALWAYS,
                         "%sRESERVATION_ADD_NUM_NODE: Not enough existing nodes of reservation %s are "
                         "available during "
                         "the requested time period: return code = %d(%s).\n",
                         kSelect, id, rc, reservation_rc(rc));
                return rc;
            }
            // Counts down from the hosts found free for the new window to the size wanted: 8 hosts
            // and a new_node_count of 5 leave 3 to drop.
            remain = selected_machines->size() - new_node_count;
            dprintfx(D_RESERVATION,
                     "%sRESERVATION_ADD_NUM_NODE: %d reserved nodes of reservation %s are still available, "
                     "%d remain "
                     "to be deleted.\n",
                     kSelect, selected_machines->size(), id, remain);
            // Going from the end keeps the indexes still to be visited valid when an entry is
            // removed, and stopping at 1 keeps the first machine. With four machines, two to drop
            // and bound steps on the last, entry 3 is skipped and entries 2 and 1 go, leaving 0
            // and 3.
            for (int i = selected_machines->size() - 1; i >= 1 && remain > 0; --i) {
                cmMachine *m = (*selected_machines)[i];
                if (m->runningBoundSteps(found->baseId())) continue;
                selected_machines->remove(i);
                --remain;
                dprintfx(
                    D_RESERVATION,
                    "%sRESERVATION_ADD_NUM_NODE: No bound steps running: %s can be deleted, %d remain to be "
                    "deleted.\n",
                    kSelect, m->name().chars(), remain);
            }
        } else {
            dprintfx(
                D_RESERVATION,
                "%sRESERVATION_ADD_NUM_NODE: There are %d reserved nodes in reservation %s, %d need to be "
                "deleted.\n",
                kSelect, reserved.size(), id, n);
            // Without a time change the hosts are not checked for availability again; only the
            // ones to leave are collected, from the end of the list.
            for (int i = reserved.size() - 1; i >= 0 && remain > 0; --i) {
                cmMachine *m = cmMachine::find_machine(reserved[i], kTag);
                if (m == nullptr) {
                    // A host without a machine object has no bound steps to ask about, so it
                    // counts towards the number and is remembered by name.
                    hosts_to_remove.insert(reserved[i]);
                    --remain;
                    dprintfx(D_RESERVATION,
                             "%sRESERVATION_ADD_NUM_NODE: No cmMachine object: \"%s\" can be deleted, %d "
                             "remain to be "
                             "deleted.\n",
                             kSelect, reserved[i].chars(), remain);
                    continue;
                }
                if (m->runningBoundSteps(found->baseId())) {
                    // find_machine's reference is given back for a machine that stays. For one
                    // that is to leave, the reference is kept along with its entry in
                    // machines_to_remove.
                    m->rel_ref(kTag);
                    continue;
                }
                machines_to_remove.push_back(m);
                --remain;
                dprintfx(
                    D_RESERVATION,
                    "%sRESERVATION_ADD_NUM_NODE: No bound steps running: %s can be deleted, %d remain to be "
                    "deleted.\n",
                    kSelect, m->name().chars(), remain);
            }
        }
        // Anything left to drop means that too many of the hosts run bound steps, and the whole
        // request is refused; a partial removal is not accepted.
        if (remain <= 0) {
            dprintfx(D_RESERVATION,
                     "%sRESERVATION_ADD_NUM_NODE: Ok to delete %d reserved nodes from reservation %s: return "
                     "code = "
                     "%d(%s).\n",
                     kSelect, n, id, 0, reservation_rc(0));
            return 0;
        }
        dprintfx(
            D_RESERVATION,
            "%sRESERVATION_ADD_NUM_NODE: Delete %d nodes from reserved nodes for reservation %s: Can't find "
            "enough nodes with no bound steps running: return code = %d(%s).\n",
            kSelect, n, id, RESERVATION_NO_PERMISSION, reservation_rc(RESERVATION_NO_PERMISSION));
        return RESERVATION_NO_PERMISSION;
    }
    switch (resource_type) {
        case 4: {
            // 4. A new count.
            const int gathered = gatherMachinesAvailableForReservation(begin, end, reservation, prio);
            dprintfx(D_RESERVATION,
                     "%sRESERVATION_BY_NODE: gatherMachinesAvailableForReservation returned %d nodes, %d "
                     "requested.\n",
                     kSelectFn, gathered, new_node_count);
            // The number gathered is only logged. Too few machines show up as an empty or null
            // selection, which logged_result turns into RESERVATION_NO_RESOURCES.
            selected_machines = selectMachinesForReservation(new_node_count);
            return logged_result(selected_machines, 0, kSelectNew, new_node_count, id);
        }
        case 6:
            // 5. A new host list.
            selected_machines = checkHosts(new_node_list, rc, reservation, prio);
            return logged_result(selected_machines, rc, kSelectHosts, new_node_list.size(), id);
        case 7:
            // 6. Hosts more.
            added_machines = checkHosts(node_list_input, rc, nullptr, prio);
            return logged_result(added_machines, rc, kAddHosts, node_list_input.size(), id);
        case 8: {
            // 5. and 7. Hosts fewer.
            if (time_change) {
                // It is the hosts that remain, not those being deleted, that must be free for the
                // new window. When this check fails, checkHosts has set rc, so the rc returned is
                // the code just logged.
                selected_machines = checkHosts(new_node_list, rc, reservation, prio);
                if (logged_result(selected_machines, rc, kDeleteCheck, node_list_input.size(), id) != 0)
                    return rc;
            }
            for (int i = 0; i < node_list_input.size(); ++i) {
                cmMachine *m = cmMachine::find_machine(node_list_input[i], kTag);
                if (m == nullptr) {
                    hosts_to_remove.insert(node_list_input[i]);
                    dprintfx(D_RESERVATION,
                             "%sDelete %d specified hosts from reserved nodes for reservation %s: %s has no "
                             "cmMachine object "
                             "in the CM.\n",
                             kSelect, node_list_input.size(), id, node_list_input[i].chars());
                    continue;
                }
                // The machine is entered before its bound steps are checked, so its reference is
                // already recorded in the list if the request is refused below.
                machines_to_remove.push_back(m);
                // One listed host running bound steps refuses the whole deletion. Hosts before it
                // in the list are already entered by then, so the lists mean something only when
                // the result is 0.
                if (m->runningBoundSteps(found->baseId())) {
                    dprintfx(D_RESERVATION,
                             "%sDelete %d specified hosts from reserved nodes for reservation %s: %s is "
                             "running bound steps: "
                             "return code = %d(%s).\n",
                             kSelect, node_list_input.size(), id, m->name().chars(),
                             RESERVATION_NO_PERMISSION, reservation_rc(RESERVATION_NO_PERMISSION));
                    return RESERVATION_NO_PERMISSION;
                }
            }
            dprintfx(
                D_RESERVATION,
                "%sDelete %d specified hosts from reserved nodes for reservation %s: return code = %d(%s).\n",
                kSelect, node_list_input.size(), id, 0, reservation_rc(0));
            return 0;
        }
        case 9: {
            // 8. The step's machines.
            int code = 0;
            // The lock is held from the state test to the end of the selection, so that the step
            // chosen for is still idle when its machines are picked.
            CV_STEP_READ_LOCK(step);
            if (cm_idle_like(step->_state)) {
                // As in the recurring case, the gathering itself runs within this log call and
                // must stay ahead of the selection.
                dprintfx(D_RESERVATION, "%sgatherMachinesAvailableForReservation returned %d\n", kSelectFn,
                         gatherMachinesAvailableForReservation(begin, end, reservation, prio));
                selected_machines = selectMachinesForReservation(step);
                if (selected_machines == nullptr || selected_machines->size() == 0)
                    code = RESERVATION_NO_RESOURCES;
            } else {
                code = RESERVATION_JOBSTEP_NOT_IDLE;
            }
            CV_STEP_UNLOCK(step);
            dprintfx(D_RESERVATION,
                     "%sUse step %s to select new reserved nodes for reservation %s: return code = %d(%s).\n",
                     kSelect, job_step.chars(), id, code, reservation_rc(code));
            return code;
        }
        default:
            return 0;
    }
}

// ---- alternative machines for the later occurrences --------------------------------

// The later occurrences cannot have what they need: no alternates, no
// first selection.
int ChangeReservationInboundTransaction::dropAlternates(int code) {
    // Entry i of alternate_times belongs to entry i of alternate_hosts or alternate_partitions, so
    // the lists are cleared together. The first selection goes too, since it is of no use without
    // the later occurrences. The code comes back unchanged, which lets callers return the call
    // directly.
    alternate_times.clear();
    alternate_hosts.clear();
    releasePartitions();
    delete selected_machines;
    selected_machines = nullptr;
    return code;
}

// Gives back the references to the first partition and the alternates. The pointer is nulled and
// the list cleared, so a second call finds nothing to release.
void ChangeReservationInboundTransaction::releasePartitions() {
    if (vq_partition != nullptr) vq_partition->rel_ref("selectVelQuonResourcesForReservation");
    vq_partition = nullptr;
    for (cmVqPartition *part : alternate_partitions)
        if (part != nullptr) part->rel_ref("selectVelQuonResourcesForReservation");
    alternate_partitions.clear();
}

// Uses begin_time and end_time as they stand at the call. The search for alternates moves them
// from one occurrence to the next and relies on that. Type 9 selects for the step, other types by
// the number of cnodes.
cmVqPartition *ChangeReservationInboundTransaction::selectPartition(int prio) {
    const int begin = clamp32(begin_time), end = clamp32(end_time);
    return vq_select_type == 9
               ? selectVelQuonResourcesForReservation(step, begin, end, reservation, prio)
               : selectVelQuonResourcesForReservation(vq_select_cnodes, begin, end, reservation, prio);
}

// Returns 0 without doing anything for a one-time window, or when the first selection already
// holds for the whole range. Otherwise it selects for the first occurrence and then walks the
// later ones, recording an alternate under the start time of each occurrence that needs one.
int ChangeReservationInboundTransaction::selectAltResourceForRecurringReservation(int prio) {
    return_code = 0;
    if (!wholeRecurring()) return 0;
    if (vq_request ? vq_partition != nullptr
                   : (selected_machines != nullptr && selected_machines->size() > 0))
        return 0;
    Hard *hard = reservation_backfill();
    const string id = found->baseId();
    const int64_t kept_begin = begin_time, kept_end = end_time;
    // Puts begin_time and end_time back on every way out, the early returns included, because the
    // loop below overwrites both for each occurrence. The window and first_space_index are not
    // restored.
    struct Restore {
        int64_t &b, &e;
        int64_t vb, ve;
        ~Restore() {
            b = vb;
            e = ve;
        }
    } restore_times{begin_time, end_time, kept_begin, kept_end};
    // 1. The first occurrence alone.
    int64_t occ = new_start_time;
    // The machines are needed from the start of setup: an occurrence at 10000 with a setup of 600
    // and a duration of 3600 runs from 9400 to 13600.
    begin_time = occ - setup_time;
    end_time = occ + new_duration;
    window(virtual_spaces().rangeFirst, reservation_window_end(end_time));
    if (vq_request) {
        vq_partition = selectPartition(prio);
        if (vq_partition == nullptr) return RESERVATION_NO_RESOURCES;
    } else {
        // selectForOccurrence overwrites the pointer, so the old list is freed here. If the first
        // occurrence finds nothing, no alternates exist yet and a plain return is enough.
        delete selected_machines;
        if (selectForOccurrence(selected_machines, prio, true) != 0) return RESERVATION_NO_RESOURCES;
    }
    // 2.-5. Each later occurrence up to the conflicts seen, with what it
    // can have.
    int previous = first_space_index;
    // Beyond conflict_horizon the walk of the other reservations looked for no conflict, so later
    // occurrences keep the first choice. The walk also ends when the occurrence starts in the
    // model's last space.
    while (first_space_index >= 0 && first_space_index < last_space() && begin_time < conflict_horizon) {
        // The search resumes a minute after the present occurrence so that it is not found again.
        occ = recurrence.nextOccurrence(static_cast<time_t>(occ + 60));
        // A negative time means there is no further occurrence. An expiration of 0 sets no limit,
        // and an occurrence exactly at the expiration still counts.
        if (occ < 0 || (expiration > 0 && occ > expiration)) break;
        begin_time = occ - setup_time;
        end_time = occ + new_duration;
        // The previous occurrence's first space is taken out before the new times go in. Both
        // steps can shift the indexes, so first_space_index is looked up afresh afterwards.
        hard->removeVirtualSpace(first_space_index);
        hard->insert_reservation_virtual_space(static_cast<long>(begin_time), static_cast<long>(end_time), id,
                                               -1, 1);
        first_space_index = hard->addVirtualSpace(static_cast<long>(begin_time));
        // Occurrences move forward in time, so their first space must not move back. If it does,
        // the model cannot place the occurrence and the whole search is dropped.
        if (first_space_index < previous) return dropAlternates(RESERVATION_OCCURRENCE_BEFORE_TIMELINE);
        const int last = reservation_window_end(end_time);
        // The same single space as last time offers the same machines, so a new selection would
        // tell nothing new. With previous 4, a window of 4 to 4 is skipped, while 4 to 5 or 5 to 5
        // is examined. It has to be worked out before previous is updated.
        const bool changed = last != first_space_index || first_space_index != previous;
        window(first_space_index, last);
        previous = first_space_index;
        if (!changed) continue;
        const int number = recurrence.indexAtTime(static_cast<time_t>(occ));
        const char *const none =
            "RES: ChangeReservationInboundTransaction: selectAltResourceForRecurringReservation: "
            "No enough resource for %d occurrence.\n";
        if (vq_request) {
            cmVqPartition *part = selectPartition(prio);
            if (part == nullptr) {
                dprintfx(D_ALWAYS, none, number);
                return dropAlternates(RESERVATION_NO_RESOURCES);
            }
            // A partition is recorded for each occurrence examined, without comparing it with the
            // first one; the machine branch below records only those that differ.
            alternate_times.push_back(occ);
            alternate_partitions.push_back(part);
            continue;
        }
        SimpleVector<cmMachine *> *pick = nullptr;
        // On failure pick is null, so the return leaves no list behind.
        if (selectForOccurrence(pick, prio, false) != 0) {
            dprintfx(D_ALWAYS, none, number);
            return dropAlternates(RESERVATION_NO_RESOURCES);
        }
        // The test runs one way: it looks for a picked machine the first selection lacks. If the
        // first choice is A, B and C, a pick of B and A records nothing, while A and D is recorded
        // as an alternate.
        bool differs = false;
        for (int i = 0; i < pick->size() && !differs; ++i)
            differs = !has_machine(selected_machines, (*pick)[i]);
        if (differs) {
            // The names are copied out because the list of machines is deleted at the end of each
            // round.
            Vector<string> names(0, 5);
            for (int i = 0; i < pick->size(); ++i) names.insert((*pick)[i]->name());
            alternate_times.push_back(occ);
            alternate_hosts.push_back(names);
        }
        delete pick;
    }
    return 0;
}

// ---- the Vel Quon partition --------------------------------------------------------

int ChangeReservationInboundTransaction::selectVelQuonResources() {
    // The counterpart of selectMachines for Vel Quon requests; for other requests it returns 0
    // untouched. It needs the same prepared window.
    return_code = 0;
    if (!vq_request) return 0;
    if (!change_machine_resources) {
        dprintfx(D_RESERVATION,
                 "RES: ChangeReservationCmd: selectVelQuonResources: VQ resources are not requested to be "
                 "changed for "
                 "reservation %s: return code = %d(%s).\n",
                 reservation_id.chars(), 0, reservation_rc(0));
        return 0;
    }
    // A time change alone asks for the partition the reservation holds.
    vq_select_type = resource_type;
    // Type and count are kept in members because selectPartition reads them again for each later
    // occurrence.
    vq_select_cnodes = number_of_vq_cnodes;
    if (resource_type < 0) {
        vq_select_type = 21;
        vq_select_cnodes = 0;
    }
    const int prio = isCVadmin ? 3 : 4;
    vq_partition = selectPartition(prio);
    // Does nothing if a partition was found for the whole window. Otherwise it may set
    // vq_partition for the first occurrence and add alternates for the later ones.
    const int alt = selectAltResourceForRecurringReservation(prio);
    if (alt != 0)
        dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: selectVelQuonResources: return code = %d(%s).\n", alt,
                 reservation_rc(alt));
    // The outcome is read from vq_partition alone. When the alternates fail, the partition is null
    // as well, so their own code appears in the log and the caller gets RESERVATION_NO_RESOURCES.
    const int code = vq_partition != nullptr ? 0 : RESERVATION_NO_RESOURCES;
    dprintfx(code != 0 ? D_ALWAYS : D_RESERVATION,
             "RES: ChangeReservationCmd: selectVelQuonResources: return code = %d(%s).\n", code,
             reservation_rc(code));
    // Assigned last because the search for alternates resets return_code to 0 when it starts.
    return return_code = code;
}
