// ChangeReservation (124): an owner or administrator changes a reservation
// in place (see ReservationCmd.h for the exchange). The flow checks the
// request and the limits, prepares the availability model, chooses the
// machines and applies the change; a failure puts back what the
// preparation moved and replies the code. The change itself is applied
// under the reservation's write lock one setter at a time, answered, sent
// to the reservation's job queue daemon, and the steps of a named job are
// bound.
//
// Locks, in this order: "serverpath" (read), the "Update Queues lock"
// (write), "JobStartPreemptCollection" (write); reading the request (with
// its wait for a step just submitted) takes none of them. The negotiation
// cycle the change asks for runs once the transaction has ended.
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/resv/ReservationCmd.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/Scheduler.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Thread.h"

namespace {

// References are taken and dropped under this text; the step that checkNodeChange keeps is taken
// under the same tag, so the two strings must stay equal.
const char *const kTag = "ChangeReservationInboundTransaction";
const char *const kFlow = "RES: ChangeReservationInboundTransaction::do_command";
const char *const kApply = "int ChangeReservationInboundTransaction::changeReservation()";

// The names of a list changed: 1 replace, 2 add (once each), 3 remove.
void change_names(Vector<string> &names, int how, const Vector<string> &list) {
    // Replace is done as empty-then-add, so a name repeated in the request is still stored once:
    // {a, b} replaced by {c, c} ends as {c}. The caller holds the write lock when names belongs to
    // a reservation.
    if (how == 1) {
        names = Vector<string>(0, 5);
        how = 2;
    }
    for (int i = 0; i < list.size(); ++i) {
        // The search stops at the first match, and at stays -1 when the name is absent. Adding a
        // present name or removing an absent one therefore changes nothing.
        int at = -1;
        for (int k = 0; k < names.size() && at < 0; ++k)
            if (names[k] == list[i]) at = k;
        if (how == 2 && at < 0)
            names.insert(list[i]);
        else if (how == 3 && at >= 0)
            names.remove(at);
    }
}

// Mode bit `bit` of r set (on) or cleared.
void set_mode_bit(cmReservation *r, int bit, bool on) {
    // The lock covers the whole read-modify-write of _flags, so a change made to another bit under
    // the same lock is not lost. Both callers invoke this without holding the lock themselves.
    CV_WRITE_LOCK(r->resv_lock, kApply);
    if (on)
        r->_flags |= bit;
    else
        r->_flags &= ~bit;
    CV_UNLOCK(r->resv_lock, kApply);
}

void log_mode(cmReservation *r, int on, const char *mode) {
    dprintfx(D_RESERVATION,
             "RES:ChangeReservationInboundTransaction::checkRequest: Turn %s %s of reservation %s.\n",
             on ? "on" : "off", mode, r->id().chars());
}

// The list owns its allocations here. Clearing it after the deletes keeps a later
// return_change_list from putting dead pointers on the negotiator's list.
void delete_allocations(SimpleVector<ResourceAllocation *> &list) {
    for (int i = 0; i < list.size(); ++i) delete list[i];
    list.clear();
}

// The allocations set aside for the change back on the negotiator's list.
void return_change_list() {
    // Ownership moves with the pointers, and the source list is emptied at the end. A second call
    // finds nothing to move, which is why both the apply path and restore can call this without
    // tracking who did it first.
    SimpleVector<ResourceAllocation *> &changed = change_resource_list();
    cm *p = cm::thecm;
    for (int i = 0; i < changed.size(); ++i) p->_resource_allocations.insert(changed[i]);
    changed.clear();
}

}  // namespace

ChangeReservationInboundTransaction::ChangeReservationInboundTransaction(CvStream *s, Machine *m)
    : UserCommand(s, m) {}

// Drops what the look-ups and the selection still hold. The reservation and recurring_reservation
// pointers are not released on their own, because they are borrowed from found. Partitions handed
// to the reservation were set to null at that moment, so releasePartitions sees just those left
// over. The negotiator thread is tapped last, after a refused request as well as a successful one.
ChangeReservationInboundTransaction::~ChangeReservationInboundTransaction() {
    user_list = Vector<string>(0, 5);
    group_list = Vector<string>(0, 5);
    new_node_list = Vector<string>(0, 5);
    delete selected_machines;
    delete added_machines;
    for (cmMachine *m : machines_to_remove) m->rel_ref(kTag);
    for (cmReservation *r : overlap_reservations) r->rel_ref(kTag);
    for (cmReservation *r : mismatch_reservations) r->rel_ref(kTag);
    if (found != nullptr) found->rel_ref("find_reservation");
    if (step != nullptr) step->rel_ref(kTag);
    releasePartitions();
    cm::tapNegotiatorThread();
}

// The flag is set before sending, so change() does not send a second answer after
// changeReservation has already replied.
int ChangeReservationInboundTransaction::reply(int code) {
    replied = true;
    return reservation_reply(*this, code, "ChangeReservationCmd", "");
}

int ChangeReservationInboundTransaction::do_command() {
    cm *p = cm::thecm;
    JobStartPreemptCollection::theInstance();
    dprintfx(D_ALWAYS, "RES: Got ChangeReservationCmd from API\n");
    dprintfx(D_PERF, "@@@ ChangeReservation\n");
    // Without a scheduler the kind falls back to HOLD_AND_DEFER, which is not BACKFILL, so the
    // request is refused instead of going on without one.
    const int kind = p && p->scheduler() ? p->scheduler()->kind() : Scheduler::HOLD_AND_DEFER;
    if (kind != Scheduler::BACKFILL) {
        dprintfx(D_ALWAYS,
                 "RES: ChangeReservationCmd: %s: Advance Reservation does not support the %s scheduler.\n",
                 reservation_rc(RESERVATION_WRONG_SCHEDULER), reservation_scheduler_name(kind));
        // The request is passed over, so that the connection stays in step.
        if (getStream() != nullptr) {
            getStream()->decode();
            getStream()->skiprecord();
        }
        return reply(RESERVATION_WRONG_SCHEDULER);
    }
    // The request is read before change() takes its locks, since the read may wait for a step that
    // another thread has yet to file.
    if (receiveRequestfromAPI() != 0) {
        dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: receiveRequestfromAPI failed.\n");
        return reply(RESERVATION_API_NO_REPLY);
    }

    // The result is not looked at here because change() has sent the reply itself, whether it
    // succeeded or failed.
    change();
    return status();
}

int ChangeReservationInboundTransaction::change() {
    cm *p = cm::thecm;
    JobStartPreemptCollection *jspc = JobStartPreemptCollection::theInstance();
    CV_READ_LOCK(p->serverpath.lock(), "serverpath");
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", kFlow);
    CV_WRITE_LOCK(p->update_queues_lock, "Update Queues lock");
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", kFlow);
    CV_WRITE_LOCK(jspc->lock(), "JobStartPreemptCollection");
    // Dispatching is made non-interruptible while the model is being rearranged. The former value
    // is kept, not assumed, so that the store at the end puts back whatever was in force before.
    const unsigned char interruptible = p->dispatch_interruptible.exchange(0);

    // The order matters: checkRequest resolves the reservation and the new times, checkLimits
    // needs both, and the later steps work on their results. The chain stops at the first nonzero
    // result. What follows looks at return_code alone, so a failing step must have left its code
    // there.
    if (checkRequest() == 0 && checkLimits() == 0 && prepareResourceSpaceForSelectResources() == 0 &&
        selectMachines() == 0 && selectVelQuonResources() == 0)
        changeReservation();
    // The virtual space is cleared on success and on failure, while the locks are still held, so
    // nothing of this request's trial placement stays behind for the next user of the model.
    if (Hard *h = reservation_backfill()) h->clearReservationVirtualSpace();
    if (return_code != 0) {
        restore();
        dprintfx(D_ALWAYS,
                 "RES: ChangeReservationCmd: Failed to change reservation %s: reason code = %d(%s).\n",
                 reservation_id.chars(), return_code, reservation_rc(return_code));
    }
    // A successful change was answered inside changeReservation. What arrives here unanswered is a
    // failure, answered after restore has put the model back.
    if (!replied) reply(return_code);

    p->dispatch_interruptible.store(interruptible);
    CV_UNLOCK(jspc->lock(), "JobStartPreemptCollection");
    CV_UNLOCK(p->serverpath.lock(), "serverpath");
    CV_UNLOCK(p->update_queues_lock, "Update Queues lock");
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", kFlow);
    return return_code;
}

// The key is copied because find_r takes a pointer to a modifiable string. A step that is found
// comes back with a reference held under no tag, and both callers drop it with rel_ref(nullptr).
cmStep *ChangeReservationInboundTransaction::lookupStep(const string &id) {
    string key = id;
    return cm::thecm->global_steppath.find_r(&key);
}

// Sleeps first and looks afterwards, up to ten times, and returns the attempt that found the step
// (1 to 10) or 0 when none did. With step_wait_ms at 500, for instance, the wait would last about
// five seconds at most. It must be called without the transaction's locks, or the thread filing
// the job could be held up.
int ChangeReservationInboundTransaction::waitForStep() {
    for (int attempt = 1; attempt <= 10; ++attempt) {
        // The daemon's other threads (the one that files the new job among
        // them) go on while this one waits.
        const int released = Thread::releaseControlForBlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(step_wait_ms));
        // Control is regained with the value handed out by the release, and before the step table
        // is touched.
        Thread::regainControlAfterBlock(released);
        cmStep *s = lookupStep(job_step);
        if (s != nullptr) {
            dprintfx(D_RESERVATION, "RES: %s: Step %s is found at count %d.\n", "receiveRequestfromAPI",
                     job_step.chars(), attempt);
            // Just the existence of the step matters here. checkNodeChange looks it up again and
            // takes the reference that lasts.
            s->rel_ref(nullptr);
            return attempt;
        }
    }
    return 0;
}

// What the preparation moved goes back: the allocations set aside and the
// machines of a reservation that held them.
void ChangeReservationInboundTransaction::restore() {
    // During a single-occurrence change reservation points at the occurrence; it is turned back to
    // the whole reservation. recurring_reservation is still null when the look-up itself failed,
    // and then reservation is left alone.
    if (single_occurrence && recurring_reservation != nullptr) reservation = recurring_reservation;
    return_change_list();
    restoreReleased();
}

void ChangeReservationInboundTransaction::restoreReleased() {
    // The pointer doubles as the "still to do" mark and is cleared at the end. The apply path and
    // restore can therefore both call this, and the second call does nothing.
    if (released_reservation == nullptr) return;
    Hard::change_reserved_machine_status(released_reservation, 1);
    cmReservation::setIncludeFirstOccurrence(released_reservation->baseId(), true);
    released_reservation = nullptr;
}

// ---- applying the change -----------------------------------------------------------

// The occurrence's own resources at its start leave the recurring
// reservation (they are chosen again).
void ChangeReservationInboundTransaction::forgetOccurrenceAlternate() {
    // The reservation keeps its per-occurrence resources in parallel arrays indexed alike: starts,
    // machines, partition names and partitions. The entry is dropped by copying the others out,
    // clearing the arrays and adding the copies again. With starts {100, 200, 300} and an
    // occurrence at 200, {100, 300} remain.
    cmReservation *r = recurring_reservation;
    const int64_t start = reservation->_start_time;
    CV_WRITE_LOCK(r->resv_lock, kApply);
    // A negative index means that this start has no entry of its own, and the arrays stay as they
    // are.
    const int k = r->setupIndex(start);
    if (k >= 0) {
        std::vector<int64_t> starts;
        std::vector<Vector<string>> hosts;
        std::vector<bool> has_hosts;
        std::vector<string> parts;
        std::vector<cmVqPartition *> partitions;
        for (size_t i = 0; i < r->_setup_starts.size(); ++i) {
            if (static_cast<int>(i) == k) continue;
            starts.push_back(r->_setup_starts[i]);
            // A missing host list differs from an empty one. The flag remembers which it was, so
            // that a null goes back in as a null.
            has_hosts.push_back(r->_setup_machines[i] != nullptr);
            hosts.push_back(r->_setup_machines[i] != nullptr ? *r->_setup_machines[i] : Vector<string>(0, 5));
            // The names and partitions arrays may be shorter than the starts, so each is
            // bounds-checked and a missing element is replaced by an empty string or a null.
            parts.push_back(static_cast<int>(i) < r->_setup_partition_names.size()
                                ? r->_setup_partition_names[i]
                                : string());
            partitions.push_back(i < r->_setup_partitions.size() ? r->_setup_partitions[i] : nullptr);
        }
        r->clearSetupResources();
        r->_setup_partitions.clear();
        for (size_t i = 0; i < starts.size(); ++i) {
            r->addSetupResources(starts[i], has_hosts[i] ? &hosts[i] : nullptr, parts[i]);
            // The partition is pushed right after its start is added, which keeps the two arrays
            // at the same index.
            r->_setup_partitions.push_back(partitions[i]);
        }
    }
    CV_UNLOCK(r->resv_lock, kApply);
}

// Runs after the checks and the selection have succeeded, and has no failure return of its own.
// Steps 1 to 7 act on the one-time reservation, the occurrence or the whole recurring reservation,
// whichever reservation points at. The resources follow, and the stamp and the reply come last.
int ChangeReservationInboundTransaction::changeReservation() {
    cm *p = cm::thecm;
    cmReservation *r = reservation;
    // 1. Owner and owning group.
    if (owner_change > 0 || group_change > 0)
        r->changeReservationOwnerGroup(owner_change > 0 ? new_owner : string(), user_record,
                                       group_change > 0 ? new_group : string(), group_record);
    // 2. A single occurrence's own resources are chosen again; the
    // allocations set aside go back.
    if (single_occurrence && change_machine_resources) {
        SimpleVector<ResourceAllocation *> &changed = change_resource_list();
        for (int i = changed.size() - 1; i >= 0; --i) {
            ReservationAllocation *a = dynamic_cast<ReservationAllocation *>(changed[i]);
            // This occurrence's explicit allocation describes resources that are being chosen
            // again, so it is deleted instead of returned with the rest. The match uses the old
            // start time, so this step has to come before the start is changed.
            if (a != nullptr && a->explicit_alloc && a->startTime == static_cast<long>(r->_start_time)) {
                changed.remove(i);
                delete a;
                break;
            }
        }
        // This also looks its entry up by the old start time. After step 3 the entry would no
        // longer be found and would remain in the recurring reservation.
        forgetOccurrenceAlternate();
        return_change_list();
    }
    // 3. The start.
    if (start_time_type >= 0) {
        // The reservation is off the setup queue while its times and machines change, and it is
        // queued again with the new values. checkRequest has refused a start change for a
        // reservation that is not WAITING, and both kinds of start change (0 and 1) for a whole
        // recurring one.
        res_queue_out(p->reservationSetupQueue, r, "reservationsetupqueue");
        r->removeAllMachines();
        CV_WRITE_LOCK(r->resv_lock, kApply);
        r->_machine_names = Vector<string>(0, 5);
        CV_UNLOCK(r->resv_lock, kApply);
        CV_WRITE_LOCK(r->resv_lock, kApply);
        r->setReservationStartTime(new_start_time, 1);
        // checkRequest read a fresh setup time just for the case where machines are chosen again;
        // otherwise the reservation keeps the value it has.
        if (change_machine_resources) r->_setup_time = setup_time;
        CV_UNLOCK(r->resv_lock, kApply);
        // The machines were all removed above. Without a node change those chosen for the new time
        // go in here; with one, applyOneTime puts them in.
        if (resource_type < 0) r->addMachines(selected_machines);
        res_queue_in(p->reservationSetupQueue, r, "reservationsetupqueue");
    }
    // 4. The duration.
    if (duration_type > 0) {
        // The result tells whether the reservation was on the end queue. One that was not there
        // must not be placed on it merely because its duration changed.
        const int was_queued = res_queue_out(p->reservationEndQueue, r, "reservationendqueue");
        CV_WRITE_LOCK(r->resv_lock, kApply);
        r->_duration = new_duration;
        CV_UNLOCK(r->resv_lock, kApply);
        if (was_queued) res_queue_in(p->reservationEndQueue, r, "reservationendqueue");
    }
    // 5. Users and groups.
    if (user_list_type > 0) {
        CV_WRITE_LOCK(r->resv_lock, kApply);
        // The request codes 11, 12 and 13 become 1 replace, 2 add and 3 remove.
        change_names(r->_users, user_list_type - 10, user_list);
        CV_UNLOCK(r->resv_lock, kApply);
    }
    if (group_list_type > 0) {
        CV_WRITE_LOCK(r->resv_lock, kApply);
        // The group codes follow on from the user codes: 14, 15 and 16 become 1 replace, 2 add and
        // 3 remove.
        change_names(r->_groups, group_list_type - 13, group_list);
        CV_UNLOCK(r->resv_lock, kApply);
    }
    // 6. Modes.
    if (shared_mode >= 0) {
        log_mode(r, shared_mode, "shared mode");
        // A negative mode means that no change was asked for; of the others, 1 sets the bit and
        // any other value clears it.
        set_mode_bit(r, Reservation::MODE_SHARED, shared_mode == 1);
    }
    if (remove_on_idle_mode >= 0) {
        log_mode(r, remove_on_idle_mode, "remove on idle mode");
        set_mode_bit(r, Reservation::MODE_REMOVE_ON_IDLE, remove_on_idle_mode == 1);
    }
    // 7. The binding method.
    if (binding_method > 0 && !single_occurrence) {
        CV_WRITE_LOCK(r->resv_lock, kApply);
        // binding_method carries the flag bit itself, so it can be compared with the bit in force
        // and put in its place. Clearing the old bit first keeps firm and soft from being set
        // together.
        const int present =
            (r->_flags & Reservation::MODE_FIRM) ? Reservation::MODE_FIRM : Reservation::MODE_SOFT;
        if (binding_method != present) {
            r->_flags &= ~present;
            r->_flags |= binding_method;
        }
        CV_UNLOCK(r->resv_lock, kApply);
    }
    // 8., 9. The resources.
    if (wholeRecurring())
        applyWholeRecurring(r);
    else
        applyOneTime(r);
    // What is still set aside goes back to the model's list.
    return_change_list();
    // 10. Who changed it.
    if (single_occurrence) reservation = recurring_reservation;
    // From here on r is the whole recurring reservation even when one occurrence was changed, so
    // the modification stamp and the copy sent to the daemon are those of the whole.
    r = reservation;
    dprintfx(D_RESERVATION, "RES: reservation %s last modified by %s.\n", r->id().chars(), requestor.chars());
    CV_WRITE_LOCK(r->resv_lock, kApply);
    r->_modified_by = requestor;
    r->_modify_time = time(nullptr);
    ++r->_update_count;
    CV_UNLOCK(r->resv_lock, kApply);
    // 11.-12. Answered; the job queue daemon keeps the changed copy.
    return_code = 0;
    // The requester is answered before the changed copy is sent and the steps are bound, so the
    // outcome of those two does not alter the reply.
    reply(0);
    sendReservationData(r);
    p->cycle_requested = 1;
    // 13. The steps of a named job.
    if (resource_type == 9 && step != nullptr) bind_request_steps(step, r, "ChangeReservationCmd");
    // 14.
    string text;
    dprintfx(D_RESERVATION, "%s\n", r->to_string(text).chars());
    return 0;
}

// Applies the resources to a one-time reservation or to a single occurrence. For type 5 the sign
// of number_of_nodes picks the direction: +2 takes the adding branch, -2 the removing one.
void ChangeReservationInboundTransaction::applyOneTime(cmReservation *r) {
    const bool adding = resource_type == 7 || (resource_type == 5 && number_of_nodes > 0);
    const bool removing = resource_type == 8 || (resource_type == 5 && number_of_nodes < 0);
    if (adding) {
        r->addMachines(selected_machines);
        r->addMachines(added_machines);
    } else if (removing && !change_time_period) {
        // Taking single machines out works while the period stays the same, because the others
        // remain valid. When the period changes too, the removal falls through to the branch
        // below, where the newly selected set replaces the old one.
        for (cmMachine *m : machines_to_remove) r->removeMachine(m, 0);
        if (hosts_to_remove.size() > 0) {
            CV_WRITE_LOCK(r->resv_lock, kApply);
            // Host names are taken from the name list separately, and just when the selection
            // filled hosts_to_remove.
            change_names(r->_machine_names, 3, hosts_to_remove);
            CV_UNLOCK(r->resv_lock, kApply);
        }
    } else if (resource_type > 0 && selected_machines != nullptr) {
        r->replaceMachines(selected_machines);
    }
    if (vq_partition != nullptr) {
        CV_WRITE_LOCK(r->resv_lock, kApply);
        r->_vq_partition = vq_partition;
        vq_partition = nullptr;  // the reservation's reference now
        // The description is refreshed inside the same lock span as the partition it describes.
        vqDescribeReservationPartition(r);
        CV_UNLOCK(r->resv_lock, kApply);
    }
    // An occurrence of its own: its resources stay planned for it.
    if (single_occurrence && change_machine_resources && r->setupTime() > time(nullptr)) {
        // Built after the machines and the partition are in place, because it is constructed from
        // the reservation. The explicit mark and the start time are what step 2 of a later change
        // uses to recognize it.
        ReservationAllocation *a = new ReservationAllocation(r);
        a->explicit_alloc = true;
        cmReservation *whole = recurring_reservation;
        CV_WRITE_LOCK(whole->resv_lock, kApply);
        if (r->_vq_partition == nullptr) {
            whole->addSetupResources(r->_start_time, &a->machines, string());
            // The new start is expected to be the last entry. Resizing to one less than the number
            // of starts pads any gap with nulls, and the push then lands on the new index: with 3
            // starts and 1 partition, the array grows to 2 and then to 3.
            whole->_setup_partitions.resize(whole->_setup_starts.size() - 1);
            whole->_setup_partitions.push_back(nullptr);
        } else {
            whole->addSetupResources(r->_start_time, nullptr, string());
            whole->_setup_partitions.resize(whole->_setup_starts.size() - 1);
            whole->_setup_partitions.push_back(r->_vq_partition);
        }
        CV_UNLOCK(whole->resv_lock, kApply);
        // The negotiator's list holds the allocation from now on, so it is not deleted here.
        cm::thecm->_resource_allocations.insert(a);
    }
    restoreReleased();
}

void ChangeReservationInboundTransaction::applyWholeRecurring(cmReservation *r) {
    cm *p = cm::thecm;
    cmReservation *first = r->_current_occurrence;
    // The current occurrence has its own flags, so a mode change on the whole reservation must be
    // copied to it. One that has already left WAITING keeps the modes it started with.
    if (first != nullptr && first->_state == Reservation::WAITING) {
        if (shared_mode >= 0) set_mode_bit(first, Reservation::MODE_SHARED, shared_mode == 1);
        if (remove_on_idle_mode >= 0)
            set_mode_bit(first, Reservation::MODE_REMOVE_ON_IDLE, remove_on_idle_mode == 1);
    }
    if (schedule_changed) {
        const bool under_way = first != nullptr && first->_state != Reservation::WAITING;
        CV_WRITE_LOCK(r->resv_lock, kApply);
        // Assigning the new schedule also overwrites its expiration. The old one is saved and put
        // back, and the next block replaces it if the request changed that as well.
        const time_t keep = r->_schedule.expiration();
        r->_schedule = recurrence;
        r->_schedule.setExpiration(keep);
        // An occurrence under way keeps its own start as the reservation's start. Otherwise the
        // start moves to the new schedule's next occurrence, and a negative result leaves it
        // unchanged.
        const int64_t start = under_way ? first->_start_time : recurrence.nextOccurrence(time(nullptr));
        if (start_time_type < 0 && start >= 0) r->setReservationStartTime(start, 1);
        CV_UNLOCK(r->resv_lock, kApply);
    }
    if (expiration_changed) {
        CV_WRITE_LOCK(r->resv_lock, kApply);
        // The expiration is held both in the reservation and in its schedule, and the two are set
        // under one lock so that they agree.
        r->_expiration = expiration;
        r->_schedule.setExpiration(static_cast<time_t>(expiration));
        CV_UNLOCK(r->resv_lock, kApply);
    }
    // A change of schedule, expiration or modes that brought no new selection ends here, and the
    // planned resources of later occurrences stay.
    if (selected_machines == nullptr && vq_partition == nullptr) return;
    if (selected_machines != nullptr) r->replaceMachines(selected_machines);
    if (vq_partition != nullptr) {
        CV_WRITE_LOCK(r->resv_lock, kApply);
        r->_vq_partition = vq_partition;
        vq_partition = nullptr;  // the reservation's reference now
        vqDescribeReservationPartition(r);
        CV_UNLOCK(r->resv_lock, kApply);
    }
    // The occurrences' own resources are those of this choice.
    delete_allocations(change_resource_list());
    CV_WRITE_LOCK(r->resv_lock, kApply);
    r->clearSetupResources();
    r->_setup_partitions.clear();
    if (!alternate_times.empty() && !alternate_hosts.empty()) {
        // Times and host lists are parallel, and the loop stops at the shorter. A null partition
        // is pushed for each entry so that the partition array stays aligned with the starts.
        for (size_t i = 0; i < alternate_times.size() && i < alternate_hosts.size(); ++i) {
            r->addSetupResources(alternate_times[i], &alternate_hosts[i], string());
            r->_setup_partitions.push_back(nullptr);
        }
    } else if (!alternate_times.empty() && !alternate_partitions.empty()) {
        for (size_t i = 0; i < alternate_times.size() && i < alternate_partitions.size(); ++i) {
            r->addSetupResources(alternate_times[i], nullptr, string());
            r->_setup_partitions.push_back(alternate_partitions[i]);
            alternate_partitions[i] = nullptr;  // the reservation's reference now
        }
    }
    CV_UNLOCK(r->resv_lock, kApply);
    add_explicit_allocations(r, time(nullptr));
    // checkRecurringTimes has already refused a reservation without a current occurrence under the
    // same locks, so this guards an invariant before first is dereferenced below.
    if (first == nullptr)
        cvexcept("Reservation %s no first occurrence., file %s, line %d\n", r->id().chars(), "cmReservation",
                 __LINE__);
    // An occurrence under way keeps the machines it runs on; the new choice serves the later ones.
    if (first->_state != Reservation::WAITING) {
        restoreReleased();
        return;
    }
    // The waiting occurrence is made again from the changed reservation.
    const string occurrence_id = first->id();
    res_queue_out(p->reservationSetupQueue, first, "reservationsetupqueue");
    processRecurringReservation(occurrence_id, true);
}
