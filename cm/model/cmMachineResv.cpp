// Machines and reservations: whether and for whom a machine can be
// reserved for a period, the latest end of its running steps, whether a
// reservation's bound steps run on it, whether its execution daemon can
// serve a reservation that starts now, its reservation path, and the
// reservation that occupies it at a time slot of the availability model.
//
// Locks: availableForReservation, runningBoundSteps, addReservation and
// removeReservation hold machine_lock exclusively for their whole run;
// runningStepsEndtime relies on its caller holding it. reservation_path has
// its own lock, taken by its operations.
#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvStanza.h"
#include "cvapi/model/VirtualSpaces.h"

int cmMachine::ForceReservationPermitted = -1;

namespace {
string base_of(const string &id)
{
    int occ = -1;
    return cut_occurrence_id(id, occ);
}
}  // namespace

bool cmMachine::reservationPermitted()
{
    if (ForceReservationPermitted >= 0)
        return ForceReservationPermitted != 0;
    CvStanza *stanza = CvConfigTree::get_stanza(name().chars(), CV_MACHINE);
    if (stanza == nullptr)
        return true;  // the keyword's default
    const bool permitted = stanza->reservation_permitted();
    stanza->rel_ref(__PRETTY_FUNCTION__);
    return permitted;
}

int cmMachine::availableForReservation(int begin_time, int end_time, cmReservation *res, int who_can_reserve)
{
    if (res != nullptr)
        dprintfx(D_RESERVATION, "RES: cmMachine::availableForReservation: existing_res=%s\n", res->id().chars());
    CM_MACHINE_LOCK(this);
    RESprio = 0;
    int result = 0;
    if (!reservationPermitted()) {
        dprintfx(D_RESERVATION, "RES: cmMachine::availableForReservation: machine %s: reservation_permitted=False\n",
                 name().chars());
    } else {
        if (res != nullptr && res->_machine_bits.test(machine_index)) {
            dprintfx(D_RESERVATION, "RES: %s: machine %s is already reserved by reservation %s.\n", __PRETTY_FUNCTION__,
                     name().chars(), res->id().chars());
            already_reserved = 1;
            already_reserved_by = res->id();
        }
        if (!reservation_use.testVirtual(1, 1)) {
            const string occupancy = static_cast<string>(reservation_use);
            dprintfx(D_RESERVATION, "RES: cmMachine::availableForReservation: machine %s: Resource status: %s\n",
                     name().chars(), occupancy.chars());
            dprintfx(D_RESERVATION,
                     "RES: cmMachine::availableForReservation: machine %s has overlap reservation in begin_time=%d "
                     "end_time=%d\n",
                     name().chars(), begin_time, end_time);
            result = 1;
        } else if (runningStepsEndtime(0, res) <= begin_time) {
            result = 4;
        } else if (who_can_reserve == 3 && CvConfigTree::param_has_value_ic("RESERVATION_PRIORITY", "high") &&
                   runningStepsEndtime(1, res) <= begin_time) {
            dprintfx(D_RESERVATION,
                     "RES: cmMachine::availableForReservation: machine %s: machine can be reserved by CV admin only.\n",
                     name().chars());
            result = 3;
        } else {
            dprintfx(D_RESERVATION,
                     "RES: cmMachine::availableForReservation: machine %s: the time period overlaps with running "
                     "steps.\n",
                     name().chars());
            result = 2;
        }
    }
    RESprio = result;
    CM_MACHINE_UNLOCK(this);
    return result;
}

int64_t cmMachine::runningStepsEndtime(int subset, cmReservation *res)
{
    latest_end_time = 0;
    if (machine_steps.count() == 0) {
        dprintfx(D_RESERVATION,
                 "RES: cmMachine::runningStepsEndtime: machine %s: There are no running steps on this machine.\n",
                 name().chars());
        return 0;
    }
    string res_base;
    if (res != nullptr) {
        dprintfx(D_RESERVATION, "RES: cmMachine::runningStepsEndtime: skip checking steps already bound to reservation %s\n",
                 res->id().chars());
        res_base = base_of(res->id());
    }
    for (void *e = machine_steps.first(); e != nullptr; e = machine_steps.next()) {
        cmStep *step = static_cast<cmStep *>(e);
        if (res != nullptr && base_of(step->_reservation_id) == res_base) {
            dprintfx(D_RESERVATION,
                     "RES: cmMachine::runningStepsEndtime: skip checking step %s which is bound to this reservation %s.\n",
                     step->id().chars(), res->id().chars());
            continue;
        }
        if (subset == 1 && step->isPreemptable()) {
            dprintfx(D_RESERVATION, "RES: cmMachine::runningStepsEndtime: skip checking step %s which is preemptable.\n",
                     step->id().chars());
            continue;
        }
        if (step->_expected_end_time > latest_end_time)
            latest_end_time = step->_expected_end_time;
    }
    dprintfx(D_RESERVATION, "RES: cmMachine::runningStepsEndtime: machine %s: subset = %d latest_end_time = %d\n",
             name().chars(), subset, static_cast<int>(latest_end_time));
    return latest_end_time;
}

bool cmMachine::runningBoundSteps(string reservation_id)
{
    CM_MACHINE_LOCK(this);
    if (machine_steps.count() == 0) {
        dprintfx(D_RESERVATION,
                 "RES: cmMachine::runningBoundSteps: machine %s: There are no running steps on this machine.\n",
                 name().chars());
        CM_MACHINE_UNLOCK(this);
        return false;
    }
    const string wanted = base_of(reservation_id);
    for (void *e = machine_steps.first(); e != nullptr; e = machine_steps.next()) {
        cmStep *step = static_cast<cmStep *>(e);
        if (base_of(step->_reservation_id) == wanted) {
            dprintfx(D_RESERVATION, "RES: cmMachine::runningBoundSteps: Step %s bound to %s is running on machine %s.\n",
                     step->id().chars(), reservation_id.chars(), name().chars());
            CM_MACHINE_UNLOCK(this);
            return true;
        }
    }
    dprintfx(D_RESERVATION, "RES: cmMachine::runningBoundSteps: No steps bound to %s is running on machine %s.\n",
             reservation_id.chars(), name().chars());
    CM_MACHINE_UNLOCK(this);
    return false;
}

int cmMachine::prepareForReservationUse()
{
    static const char *fn = "RESAvailability cmMachine::prepareForReservationUse()";
    if (!startd_running()) {
        dprintfx(D_RESERVATION, "RES: %s: Startd is not configured to run on machine %s.\n", fn, name().chars());
        return 2;
    }
    const string &st = startd_state();
    if (st == "Down") {
        dprintfx(D_RESERVATION, "RES: %s: Startd is down on machine %s.\n", fn, name().chars());
        return 2;
    }
    if (st == "Suspend") {
        dprintfx(D_RESERVATION, "RES: %s: Startd is in suspend state on machine %s.\n", fn, name().chars());
        return 6;
    }
    if (st == "Flush") {
        dprintfx(D_RESERVATION, "RES: %s: Startd is flushed on machine %s.\n", fn, name().chars());
        return 4;
    }
    if (st == "Drain") {
        dprintfx(D_RESERVATION, "RES: %s: Startd is draining or drained on machine %s.\n", fn, name().chars());
        return 5;
    }
    int result = 0;
    for (void *e = machine_steps.first(); e != nullptr; e = machine_steps.next()) {
        cmStep *step = static_cast<cmStep *>(e);
        cmReservation *r = step->getReservation();
        if (r != nullptr) {
            r->rel_ref(fn);
            continue;
        }
        if (!step->isPreemptable()) {
            dprintfx(D_RESERVATION, "RES: %s: Machine %s is running nonpreemptable step %s.\n", fn, name().chars(),
                     step->id().chars());
            result = 3;
        }
    }
    if (result == 0)
        dprintfx(D_RESERVATION, "RES: %s: Machine %s is available for use by a reservation.\n", fn, name().chars());
    return result;
}

string cmMachine::getOverlapReservationID(int space)
{
    if (space == 0) {
        cm *p = cm::thecm;
        string found;
        if (p == nullptr)
            return found;
        CV_READ_LOCK(p->active_reservation_path.lock(), "active_reservation_path.lock");
        BTreePath path(&p->active_reservation_path.tree());
        for (void *e = path.locate_first(); e != nullptr && found.empty(); e = path.locate_next()) {
            cmReservation *r = static_cast<cmReservation *>(e);
            for (int i = 0; i < r->_machine_names.size(); ++i) {
                if (r->_machine_names[i] == name()) {
                    found = r->id();
                    break;
                }
            }
        }
        CV_UNLOCK(p->active_reservation_path.lock(), "active_reservation_path.lock");
        return found;
    }
    if (space >= 1 && space < virtual_spaces().spaceCount && reservation_allocation_at_space != nullptr) {
        ReservationAllocation *a = reservation_allocation_at_space(space);
        if (a != nullptr)
            return a->reservation_id;
    }
    return string();
}

Vector<string> *cmMachine::build_reservation_list()
{
    const int n = reservation_path.count();
    Vector<string> *list = new Vector<string>(n, 5);
    CV_READ_LOCK(reservation_path.lock(), "reservation_path");
    BTreePath path(&reservation_path.tree());
    for (void *e = path.locate_first(); e != nullptr; e = path.locate_next())
        list->insert(static_cast<cmReservation *>(e)->id());
    CV_UNLOCK(reservation_path.lock(), "reservation_path");
    return list;
}

void cmMachine::addReservation(cmReservation *res)
{
    if (res == nullptr) {
        dprintfx(D_RESERVATION, "RES: cmMachine::addReservation: machine %s: cm_res==NULL\n", name().chars());
        return;
    }
    CM_MACHINE_LOCK(this);
    cmReservation *found = reservation_path.find(res);
    if (found != nullptr) {
        dprintfx(D_RESERVATION | D_QUEUE,
                 "RES: ATTENTION: cmMachine::addReservation: reservation %s was already enqueued to reservation_path "
                 "of machine %s(%s).\n",
                 res->id().chars(), name().chars(), "OK");
        found->rel_ref("void cmMachine::addReservation(cmReservation*)");
    } else {
        const int rc = reservation_path.enqueue(res);
        dprintfx(D_RESERVATION | D_QUEUE,
                 "RES: cmMachine::addReservation: reservation %s has been enqueued to reservation_path of machine "
                 "%s(%s).\n",
                 res->id().chars(), name().chars(), rc ? "OK" : "FAILED");
    }
    CM_MACHINE_UNLOCK(this);
}

void cmMachine::removeReservation(cmReservation *res)
{
    if (res == nullptr) {
        dprintfx(D_RESERVATION, "RES: cmMachine::removeReservation: machine %s: cm_res==NULL\n", name().chars());
        return;
    }
    CM_MACHINE_LOCK(this);
    cmReservation *found = reservation_path.find(res);
    // The reservation that marked the machine as already held lets go of
    // it: the mark goes with it, so that the reservation machine order does
    // not keep ranking the machine first for later reservations.
    if (already_reserved != 0 && strcmpx(already_reserved_by, res->id()) == 0) {
        already_reserved = 0;
        already_reserved_by = "";
    }
    if (found != nullptr) {
        const int rc = reservation_path.dequeue(res);
        found->rel_ref("void cmMachine::removeReservation(cmReservation*)");
        dprintfx(D_RESERVATION | D_QUEUE,
                 "RES: cmMachine::removeReservation: reservation %s has been dequeued from reservation_path of "
                 "machine %s(%s).\n",
                 res->id().chars(), name().chars(), rc ? "OK" : "FAILED");
    } else {
        dprintfx(D_RESERVATION | D_QUEUE,
                 "RES: ATTENTION: cmMachine::removeReservation: reservation %s is not enqueued to reservation_path of "
                 "machine %s.\n",
                 res->id().chars(), name().chars());
    }
    CM_MACHINE_UNLOCK(this);
}
