// The user commands that change steps: Prio (38), Remove (39), Hold (40).
//
// In:   one record each (CvPrioParms, CvCancelParms, CvHoldParms; see
//       cvapi/model/CmdRecords.h).
// Out:  one int (CmdParms::REPLY_...): 0 done; -1 refused (a step named is
//       not the requester's and the requester is no administrator; a
//       daemon's own hold kind from anyone but a job queue daemon); -2 no
//       step matched the lists; -3 refused because only an administrator
//       may (a system hold, the release of one); -4 steps matched but none
//       could be changed (completed or removed, already held, not held); -5
//       a cancel or hold of a distributed copy of a scale-across step that
//       the main cluster did not take (it runs there as the requester,
//       before the answer; the request's other steps are still done). A
//       refused request changes nothing. No answer for a record that cannot
//       be read or fails validation, or for an unknown request type.
// Who:  the connection's authenticated user; the record's user name is not
//       read.
// Orders to the step's job queue daemon: JobPrio (5), JobTerminate (133),
// JobFlags (4); JobNotRun (65) for an interactive step the external
// scheduler cancels.
#include <ctime>

#include "cm/core/Queues.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/UserRec.h"
#include "cvapi/base/cvexcept.h"
#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/core/CoreTransactions.h"
#include "cm/multicluster/JobMap.h"
#include "cm/multicluster/ScaleAcrossForward.h"
#include "cm/multicluster/ScaleAcrossStates.h"
#include "cm/sched/Scheduler.h"
#include "cm/tx/NegotiatorCmd.h"
#include "cm/tx/ScheddOrders.h"
#include "cm/tx/UserCmd.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/CmdRecords.h"

namespace {

// Separate bits of the step variables' _flags word, so each is tested on its own with sv_flags()
// and a step can carry both.
enum { SV_SCALE_ACROSS = 0x200, SV_DISTRIBUTED = 0x2000 };

// The answer of a scan that refused nothing: no step matched, none of
// those matched could be changed, or done.
int scan_reply(int found, int accepted) {
    // Whether steps matched is asked first. Three steps matched and none accepted gives
    // REPLY_UNCHANGED; a refusal never gets here, since the callers test for it beforehand.
    if (!found) return CmdParms::REPLY_NOT_FOUND;
    return accepted ? CmdParms::REPLY_DONE : CmdParms::REPLY_UNCHANGED;
}

// REMOVE_PENDING counts as finished although the removal is still under way, so a second cancel, a
// hold or a new priority for such a step is turned away.
bool finished(int state) {
    return state == Step::REMOVE_PENDING || state == Step::COMPLETED || state == Step::REMOVED ||
           state == Step::CANCELED || state == Step::NOTRUN;
}

// A step without variables reads as having no flags, so callers treat it as an ordinary local
// step.
int sv_flags(cmStep *step) {
    StepVars *sv = step->stepVars();
    return sv ? sv->_flags : 0;
}

// The distributed copies among `steps` are the main cluster's: the request
// for each is run there as the requester (whose right to it was checked),
// before the answer, and the step leaves the list. REPLY_NOT_FORWARDED
// when one of them was not handed on, else 0.
int forward_to_main(UserCommand *cmd, Vector<cmStep *> *steps, const char *command,
                    const char *option = nullptr) {
    int reply = 0;
    Vector<cmStep *> forwarded(0, 5);
    // The walk runs from the end because entries are removed on the way: taking out index i leaves
    // the lower indexes, still to be visited, where they are.
    for (int i = steps->size() - 1; i >= 0; --i) {
        cmStep *step = (*steps)[i];
        if (!(sv_flags(step) & SV_DISTRIBUTED)) continue;
        if (!process_scale_across_step(step, command, &cmd->identity(), option))
            reply = CmdParms::REPLY_NOT_FORWARDED;
        // The step leaves the list even if the hand-over failed, so the caller does not change it
        // locally. It moves to `forwarded` because its reference from the scan still has to be
        // given back.
        steps->remove(i);
        forwarded.insert(step);
    }
    cmd->release_refs(&forwarded);
    return reply;
}

// Holds the Update Queues lock for the life of the object, so every return path gives it up. The
// label is kept as a bare pointer and must outlive the object; callers pass literals. Step locks
// are taken inside this one, not the other way round.
struct QueuesLock {
    const char *label;
    explicit QueuesLock(const char *l) : label(l) {
        dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", label);
        cm::thecm->update_queues_lock.p();
        dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", label);
    }
    ~QueuesLock() {
        cm::thecm->update_queues_lock.v();
        dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", label);
    }
};

// The line that opens a step's turn of a user's favour change.
void ordering_line(cmStep *step, const char *what) {
    // Tested here so that the user name is not looked up when queue tracing is off. A step may
    // have no user record yet, hence the empty name.
    if (!dprintf_flag_is_set(D_QUEUE)) return;
    const char *user = step->_user_rec != nullptr ? step->_user_rec->name() : "";
    dprintfx(D_QUEUE, "Ordering user %s; %s step %s\n", user, what, step->id().chars());
    dprintfx(D_QUEUE, "\n");
}

void show(cmStep *step, const char *heading) {
    if (!dprintf_flag_is_set(D_QUEUE)) return;
    dprintfx(D_QUEUE, "%s", heading);
    cm::thecm->show_queues(step);
    dprintfx(D_QUEUE, "\n");
}

}  // namespace

// Out of the class trees the step's queue flag says it is in, so that its
// keys may change; add_to_user puts it back.
void cm_leave_class_trees(cmStep *step) {
    // The queued flag decides which tree is searched, so this must run before anything that could
    // change the flag. The callers here hold the step's write lock and have already called
    // dequeue_step.
    if (step->isQueued()) {
        cm_queues::take_from_class_queued(step);
    } else {
        cm_queues::take_from_class_not_queued(step);
        step->clearFlag(cmStep::SF_NOTQUEUED_REASONS);
    }
}

// ---- Prio ---------------------------------------------------------------------------

PrioCommand::~PrioCommand() { cm::tapNegotiatorThread(); }

// Type 0 sets the value, type 1 adds it to the old one, and the result is held within 0 to 100.
// From 50, type 1 with 70 gives 120 and so 100; type 1 with -60 gives -10 and so 0.
int PrioCommand::calc_new_prio(int old) const {
    int v = _type == 0 ? _value : old + _value;
    return v > 100 ? 100 : (v < 0 ? 0 : v);
}

int PrioCommand::do_command() {
    dprintfx(D_FULLDEBUG, "Got Prio command\n");
    dprintfx(D_PERF, "@@@ Prio\n");
    CvPrioParms rec;
    // The lists go in the order user, host, step, job. The two nulls mean that a priority change
    // selects by step and job only.
    if (!take_request(rec, {nullptr, nullptr, &rec.step_list, &rec.job_list},
                      "Error found processing Prio command\n"))
        return status();
    _type = rec.request_type;
    if (_type < 0 || _type > 1) {
        dprintfx(D_ALWAYS, "Unknown priority command type\n");
        return status();
    }
    _value = rec.value;
    // Must be set before the scans: check_step only ever lowers it, and a single refusal has to
    // survive the steps that follow.
    _permission = 1;
    Vector<cmStep *> steps(0, 5);
    // Both lists may be given in one request; their steps are gathered in the same vector and
    // handled together.
    if (_jobs.size() > 0) scan_cmdjoblist(&steps);
    if (_steps.size() > 0) scan_cmdsteplist(&steps);
    // A step refused: the whole request is refused.
    const int reply = !_permission ? CmdParms::REPLY_REFUSED : scan_reply(_found, steps.size());
    // The answer goes out before the queues are touched, so the requester does not wait for the
    // Update Queues lock. REPLY_DONE therefore means accepted, not yet applied.
    answer(reply);
    if (reply != 0) {
        // The scan left a reference on each step in the list; with no processing to follow, they
        // are given back here.
        release_refs(&steps);
        return status();
    }
    QueuesLock l("PrioCommand::do_command");
    process_step_list(&steps);
    return status();
}

int PrioCommand::check_step(cmStep *step) {
    // Set before the permission and state tests, so that a step which matched but was turned away
    // is not reported as not found.
    _found = 1;
    if (!check_permission(step)) {
        _permission = 0;
        dprintfx(D_ALWAYS, "User %s cannot change priority of step %s\n", userName().chars(),
                 step->id().chars());
        return 0;
    }
    if (finished(step->state())) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", step->id().chars());
        return 0;
    }
    return 1;
}

void PrioCommand::process_step(cmStep *step) {
    cm *p = cm::thecm;
    CV_STEP_WRITE_LOCK(step);
    if (dprintf_flag_is_set(D_QUEUE)) dprintfx(D_QUEUE, "Changing prioity of step %s\n", step->id().chars());
    show(step, "Queues before changing priority\n");
    // The step has to be out of the queues and the class trees before _user_prio changes, because
    // its place there depends on its keys. Changed while still inside, it could no longer be found
    // for removal.
    p->dequeue_step(step);
    cm_leave_class_trees(step);
    // A relative change works on the priority read here, under the write lock, not on one seen
    // during the scan.
    step->_user_prio = calc_new_prio(step->_user_prio);
    // The step's variables are what a query shows.
    step->stepVars()->_user_priority = step->_user_prio;
    // The reverse of the removal above: back into the class trees first, then into the
    // negotiator's queues, both under the new priority.
    p->add_to_user(step);
    p->enqueue_step(step);
    p->cycle_requested = 1;
    show(step, "Queues after changing priority\n");
    // What is needed after the unlock is copied while the step is still locked, so the log line
    // shows the priority this request set.
    const int prio = step->_user_prio;
    cmJob *job = step->cmjob();
    cmMachine *schedd = step->scheddMachine();
    CV_STEP_UNLOCK(step);
    if (schedd) {
        // On a local cluster the daemon's copy of a distributed step is brought up to date with
        // the whole job map; other steps get a priority order of their own.
        if (scale_across_local_cluster() && (sv_flags(step) & SV_DISTRIBUTED) && job) {
            send_changed_job_map(schedd, job);
        } else {
            cm_queue_order(schedd, new JobPrioCommand(step), 1);
        }
    }
    dprintfx(D_FULLDEBUG, "Changed priority of step %s to %d\n", step->id().chars(), prio);
}

// ---- Remove ---------------------------------------------------------------------------

int RemoveCommand::do_command() {
    dprintfx(D_FULLDEBUG, "Got Remove command.\n");
    dprintfx(D_PERF, "@@@ Remove\n");
    CvCancelParms rec;
    if (!take_request(rec, {&rec.user_list, &rec.host_list, &rec.step_list, &rec.job_list},
                      "Error found processing Remove command.\n"))
        return status();
    _text = rec.text;
    // A text of exactly 4096 characters still passes; a longer one ends the request before any
    // step is selected.
    if (_text.length() > 4096) {
        dprintfx(D_ALWAYS, "Error found processing Remove command.\n");
        return status();
    }
    _found = 0;
    _permission = 1;
    Vector<cmStep *> steps(0, 5);
    if (!select_steps(&steps)) {
        dprintfx(D_ALWAYS, "Unknown remove command type.\n");
        return status();
    }
    int reply = !_permission ? CmdParms::REPLY_REFUSED : scan_reply(_found, steps.size());
    // Forwarding is tried only once the whole request has been accepted, so a refused request
    // sends nothing to the main cluster. The call also shortens `steps` to those left for this
    // cluster.
    if (reply == 0) reply = forward_to_main(this, &steps, "cvcancel");
    answer(reply);
    // REPLY_NOT_FORWARDED does not stop the rest: with three steps, one of them a copy the main
    // cluster did not take, the answer is -5 and the other two are still removed. An empty list
    // with reply 0 means that all were handed on.
    if ((reply != 0 && reply != CmdParms::REPLY_NOT_FORWARDED) || steps.size() == 0) {
        release_refs(&steps);
        return status();
    }
    cm *p = cm::thecm;
    cmStep *first = steps[0];
    cmJob *job = first->cmjob();
    const Job *base = job;
    // The first step of the list alone decides whether this path is taken; it needs an idle step,
    // a scheduler of the API kind and a job of kind 1. The list is not empty here, as tested
    // above.
    if (first->state() == Step::IDLE && p->scheduler() && p->scheduler()->kind() == Scheduler::API && base &&
        base->kind() == 1) {
        // An interactive step the external scheduler did not start: it is
        // not run, and its job queue daemon is told why.
        dprintfx(D_FULLDEBUG, "Got Remove command from external Scheduler.\n");
        // A text from the request is used as it stands; without one, a line with the local time is
        // made up, so that the step always carries a reason.
        if (_text.length() > 0) {
            first->_schedule_messages += _text;
            dprintfx(D_FULLDEBUG, "API step messages = %s\n", first->_schedule_messages.chars());
        } else {
            char when[64];
            time_t now = time(nullptr);
            struct tm tmv;
            // localtime_r fills a local buffer; plain localtime would share static storage with
            // the other threads.
            localtime_r(&now, &tmv);
            strftime(when, sizeof when, "%c", &tmv);
            string m;
            m.sprintf("The job step was canceled by %s at: %s\n", "the external scheduler", when);
            first->_schedule_messages += m;
        }
        if (cmMachine *schedd = first->scheddMachine()) {
            cm_queue_order(schedd, new JobNotRunCommand(first), 1);
            dprintfx(
                D_FULLDEBUG,
                "Sent JobNotRunCommand to Schedd on %s for immediate step %s that was not scheduled by the "
                "external scheduler.\n",
                schedd->name().chars(), first->id().chars());
        }
        {
            // The inner block ends the Update Queues lock before the references are released
            // below.
            QueuesLock l("RemoveCommand::do_command");
            CV_STEP_WRITE_LOCK(first);
            // The state is changed between dequeue and enqueue, so the step is taken out under its
            // old state and filed again under NOTRUN.
            p->dequeue_step(first);
            first->changeState(Step::NOTRUN);
            p->enqueue_step(first);
            CV_STEP_UNLOCK(first);
        }
        release_refs(&steps);
        return status();
    }
    QueuesLock l("RemoveCommand::do_command");
    check_for_coschedule_steps(&steps);
    process_step_list(&steps);
    return status();
}

int RemoveCommand::check_step(cmStep *step) {
    // The host filter comes before _found is set: a step it excludes counts as no match, so a
    // request whose filter excludes every step is answered -2, not -4.
    if (!host_filter_passes(step)) return 0;
    _found = 1;
    if (!check_permission(step)) {
        _permission = 0;
        dprintfx(D_ALWAYS, "User %s cannot remove step %s\n", userName().chars(), step->id().chars());
        return 0;
    }
    if (finished(step->state())) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", step->id().chars());
        return 0;
    }
    return 1;
}

void RemoveCommand::process_step(cmStep *step) {
    string who = userName();
    // Unlike the other commands, this one moves the step through no queue itself; everything is
    // left to terminate(), which is called with the step's write lock held.
    CV_STEP_WRITE_LOCK(step);
    step->terminate(who, cmStep::TERMINATE_REMOVE);
    CV_STEP_UNLOCK(step);
    dprintfx(D_FULLDEBUG, "Removed step %s, by user %s from machine %s\n", step->id().chars(), who.chars(),
             identity().peerHost().chars());
}

// ---- Hold -------------------------------------------------------------------------------

HoldCommand::~HoldCommand() {
    // After a full run do_command has already emptied the list and this does nothing; it catches
    // orders still gathered when the command ends another way.
    queue_flags();
    cm::tapNegotiatorThread();
}

int HoldCommand::do_command() {
    dprintfx(D_FULLDEBUG, "Got Hold command\n");
    dprintfx(D_PERF, "@@@ Hold\n");
    CvHoldParms rec;
    if (!take_request(rec, {&rec.user_list, &rec.host_list, &rec.step_list, &rec.job_list},
                      "Error found processing Hold command\n"))
        return status();
    _type = rec.request_type;
    if (_type < 0 || _type > 3) {
        dprintfx(D_ALWAYS, "Unknown hold command type\n");
        return status();
    }
    _cmd_type = rec.cmd_type;
    // check_step skips the user's permission for this kind of request, so the claim to come from a
    // daemon is tested against the connection here, before any step is looked at.
    if (_cmd_type == CmdParms::CMD_FROM_SCHEDD && !cm_peer_is_daemon(identity())) {
        dprintfx(D_ALWAYS, "User %s cannot send a job queue daemon's hold request\n", userName().chars());
        answer(-1);
        return status();
    }
    // Tested before the selection, so the answer is -3 whichever steps were named. It applies to a
    // daemon's request as well.
    if (_type == CvHoldParms::SYSTEM_HOLD && !isCorvaneAdministrator()) {
        dprintfx(D_ALWAYS, "User %s cannot place steps in system hold\n", userName().chars());
        answer(CmdParms::REPLY_NEEDS_ADMIN);
        return status();
    }
    // Holds the reply code itself, not a yes or no: 0 while nothing is refused, otherwise the
    // value to answer.
    _refused = 0;
    _found = 0;
    Vector<cmStep *> steps(0, 5);
    // Unlike Remove, the request goes on from here, so an answer is still sent: -2 when no step
    // was found.
    if (!select_steps(&steps)) dprintfx(D_ALWAYS, "Unknown hold command type\n");
    int reply = _refused ? _refused : scan_reply(_found, steps.size());
    // A job queue daemon's own hold is this cluster's; a user's hold or
    // release of a distributed copy is the main cluster's, of the same
    // kind.
    if (reply == 0 && _cmd_type != CmdParms::CMD_FROM_SCHEDD) {
        // Only three forms exist for the main cluster: system hold, user hold (no option), and one
        // release for both release types.
        const char *kind = _type == CvHoldParms::SYSTEM_HOLD ? "-s"
                           : _type == CvHoldParms::USER_HOLD ? nullptr
                                                             : "-r";
        reply = forward_to_main(this, &steps, "cvhold", kind);
    }
    answer(reply);
    if ((reply != 0 && reply != CmdParms::REPLY_NOT_FORWARDED) || steps.size() == 0) {
        release_refs(&steps);
        return status();
    }
    QueuesLock l("HoldCommand::do_command");
    check_for_coschedule_steps(&steps);
    process_step_list(&steps);
    // Sent only after all steps are processed, so that one order can carry every gathered step of
    // a job.
    queue_flags();
    return status();
}

// A step whose start order (or an order behind it) waits on a start lane
// has its flags sent behind it there, alone; the others join the order of
// their job.
void HoldCommand::tell_flags(cmStep *step) {
    cmMachine *schedd = step->scheddMachine();
    if (schedd == nullptr) return;
    cmJob *job = step->cmjob();
    if (job != nullptr && schedd->startLaneOf(step) == nullptr) {
        // The map gives the place in _flags of the order for a daemon and job. emplace adds
        // nothing if the pair is known: the first step of job A takes place 0, the first of job B
        // place 1, and the next of A finds 0 and is added to that order.
        auto at = _flags_of.emplace(std::make_pair(schedd, job), _flags.size());
        if (at.second)
            _flags.emplace_back(schedd, new JobFlagsCommand(step));
        else
            _flags[at.first->second].second->addStep(step);
        return;
    }
    // Sent at once, not gathered: in a shared order the flags could reach the daemon ahead of the
    // start order this step is waiting behind.
    cm_queue_order(schedd, new JobFlagsCommand(step), 1);
}

void HoldCommand::queue_flags() {
    // The orders are handed over and then forgotten. Both containers must be cleared together,
    // since the map holds indexes into the vector; this also makes a second call harmless.
    for (auto &f : _flags) cm_queue_order(f.first, f.second, 1);
    _flags.clear();
    _flags_of.clear();
}

int HoldCommand::check_step(cmStep *step) {
    if (!host_filter_passes(step)) return 0;
    _found = 1;
    const char *id = step->id().chars();
    if (_cmd_type != CmdParms::CMD_FROM_SCHEDD && !check_permission(step)) {
        dprintfx(D_ALWAYS, "User %s cannot hold or release step %s\n", userName().chars(), id);
        // Overwrites an earlier REPLY_NEEDS_ADMIN, while the release test below sets its code only
        // if none is there. With one step of each sort the answer is thus -1, in whichever order
        // they are scanned.
        _refused = CmdParms::REPLY_REFUSED;
        return 0;
    }
    // State and both hold flags are read under one lock, so the tests below judge a single moment
    // of the step.
    CV_STEP_READ_LOCK(step);
    const int state = step->state();
    const bool user_hold = step->testFlag(cmStep::SF_USER_HOLD);
    const bool system_hold = step->testFlag(cmStep::SF_SYSTEM_HOLDS);
    CV_STEP_UNLOCK(step);
    if (finished(state)) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", id);
        return 0;
    }
    // Steps that are starting or running are accepted too: the flag is set now and takes effect
    // later. The two kinds of hold are independent, so a user hold on a step in system hold is
    // still a change.
    if (_type == CvHoldParms::USER_HOLD || _type == CvHoldParms::SYSTEM_HOLD) {
        if (state == Step::PENDING || state == Step::STARTING || state == Step::RUNNING ||
            state == Step::VACATE_PENDING)
            dprintfx(D_ALWAYS, "Step %s will be held when next idle\n", id);
        if (_type == CvHoldParms::SYSTEM_HOLD && system_hold) {
            dprintfx(D_ALWAYS, "Step %s already on system hold\n", id);
            return 0;
        }
        if (_type == CvHoldParms::USER_HOLD && user_hold) {
            dprintfx(D_ALWAYS, "Step %s already on user hold\n", id);
            return 0;
        }
        return 1;
    }
    if (!user_hold && !system_hold) {
        dprintfx(D_ALWAYS, "Step %s not on hold\n", id);
        if (!isCorvaneAdministrator() && _cmd_type != CmdParms::CMD_FROM_SCHEDD)
            dprintfx(D_ALWAYS, "User %s cannot release step %s from system hold\n", userName().chars(), id);
        return 0;
    }
    // Only a system hold is left to release, which takes an administrator. A user whose step has
    // both holds passes, and process_step then lifts just the user hold.
    if (!user_hold && !isCorvaneAdministrator() && _cmd_type != CmdParms::CMD_FROM_SCHEDD) {
        dprintfx(D_ALWAYS, "User %s cannot release step %s from system hold\n", userName().chars(), id);
        if (!_refused) _refused = CmdParms::REPLY_NEEDS_ADMIN;
        return 0;
    }
    return 1;
}

void HoldCommand::process_step(cmStep *step) {
    cm *p = cm::thecm;
    JobStartPreemptCollection *coll = nullptr;
    if ((sv_flags(step) & SV_SCALE_ACROSS) && p->scheduler() &&
        p->scheduler()->kind() == Scheduler::BACKFILL) {
        // The collection's lock is taken before the step's and released after it. coll stays null
        // unless the step is scale-across and the scheduler is BACKFILL, and later code tests it
        // for that reason.
        coll = JobStartPreemptCollection::theInstance();
        CV_WRITE_LOCK(coll->lock(), "JobStartPreemptCollection");
    }
    CV_STEP_WRITE_LOCK(step);
    if (dprintf_flag_is_set(D_QUEUE)) dprintfx(D_QUEUE, "Holding step %s\n", step->id().chars());
    show(step, "Queues before hold\n");
    // Out of the queues before flags or priority change; enqueue_step below files the step under
    // its new ones.
    p->dequeue_step(step);
    const time_t now = time(nullptr);
    bool recompute = false;
    switch (_type) {
        case CvHoldParms::USER_HOLD:
        case CvHoldParms::SYSTEM_HOLD:
            if (_type == CvHoldParms::USER_HOLD) {
                step->setFlag(cmStep::SF_USER_HOLD);
                // The release measures the held time from here.
                step->_user_hold_start = now;
            } else {
                step->setFlag(cmStep::SF_SYSTEM_HOLD);
                step->_system_hold_start = now;
            }
            if (sv_flags(step) & SV_SCALE_ACROSS) {
                dprintfx(D_TESSEL, "SA: release resources for step %s, CV_HOLD_USER\n", step->id().chars());
                // The result of the first handler feeds the second, so the two calls belong
                // together. Both need the collection's lock taken above.
                if (coll)
                    coll->postTerminateSuccessEventHandler(step, coll->terminateSuccessEventHandler(step));
                // The step's clusters are forgotten: its job queue daemon
                // takes a held idle step back from all of them, and the
                // release distributes it anew.
                if (ScaleAcrossStepData *d = step->getScaleAcross()) {
                    CV_WRITE_LOCK(step->_scale_across_lock, "_scale_across_lock");
                    d->_arrival_states.clear();
                    CV_UNLOCK(step->_scale_across_lock, "_scale_across_lock");
                }
            }
            break;
        case CvHoldParms::RELEASE_SCHEDD_HOLD:
            if (_cmd_type == CmdParms::CMD_FROM_SCHEDD) {
                // Only the daemon's own hold goes. The plain system hold is cleared only if the
                // spool flag marks it as the daemon's; otherwise it is an administrator's and
                // stays, as does a user hold.
                step->clearFlag(cmStep::SF_SYSTEM_HOLD_2);
                // The hold the job queue daemon put for a spool file goes
                // with it.
                if (step->testFlag(cmStep::SF_SPOOL_HOLD)) {
                    step->clearFlag(cmStep::SF_SYSTEM_HOLD | cmStep::SF_SPOOL_HOLD);
                    step->_system_hold_start = 0;
                }
            }
            break;
        default:
            // One release lifts one kind of hold: for an administrator the system holds go first,
            // and a user hold on the same step needs a further release.
            if (isCorvaneAdministrator() && step->testFlag(cmStep::SF_SYSTEM_HOLDS)) {
                step->clearFlag(cmStep::SF_SYSTEM_HOLD | cmStep::SF_SYSTEM_HOLD_2 | cmStep::SF_SPOOL_HOLD);
                step->_system_hold_start = 0;
            } else if (step->testFlag(cmStep::SF_USER_HOLD)) {
                step->clearFlag(cmStep::SF_USER_HOLD);
                // Held time adds up over several holds: held at 1000 and released at 1600 adds
                // 600. An unset start, or a clock that has been set back, adds nothing.
                if (step->_user_hold_start > 0 && now > step->_user_hold_start)
                    step->_user_hold_time += now - step->_user_hold_start;
                step->_user_hold_start = 0;
                // Only the end of a user hold changes the held time, so only then is the system
                // priority worked out again.
                recompute = true;
            }
            break;
    }
    // A step with another hold left, or one that is not idle, keeps its place in the class trees;
    // only a step now free to run is filed anew.
    if (_type >= CvHoldParms::RELEASE && !step->isHeld() && step->state() == Step::IDLE) {
        // Has to come before the new system priority is stored, while the step can still be found
        // under its old key; add_to_user puts it back.
        cm_queues::take_from_class_not_queued(step);
        step->clearFlag(cmStep::SF_NOTQUEUED_REASONS);
        if (recompute) {
            const int v = step->calculate_sysprio();
            if (v != step->_sysprio) {
                // The previous value is kept only when the calculated one really changes. With
                // both at 100 and v at 120, 100 becomes the previous value. If 120 was already
                // calculated and just _sysprio differed, the history stays as it is.
                if (v != step->_calculated_sysprio) {
                    step->_prev_sysprio = step->_calculated_sysprio;
                    step->_calculated_sysprio = v;
                }
                step->_sysprio = v;
                dprintfx(D_FULLDEBUG, "Changed sysprio of step %s to %d\n", step->id().chars(), v);
            }
        }
        p->add_to_user(step);
    }
    p->enqueue_step(step);
    p->cycle_requested = 1;
    show(step, "Queues after hold\n");
    // Called while the step is still locked, so the order is built from the flags just set.
    tell_flags(step);
    CV_STEP_UNLOCK(step);
    if (coll) CV_UNLOCK(coll->lock(), "JobStartPreemptCollection");
}

// ---- OrderJob, OrderUser ------------------------------------------------------------------

namespace {

// Queues the daemon's copy of a changed step: the job map on a local
// cluster of a scale-across set, else `order`.
void tell_daemon(cmStep *step, OutboundTransAction *order) {
    cmMachine *schedd = step->scheddMachine();
    cmJob *job = step->cmjob();
    if (!schedd) {
        // This order will not be sent. Taking and dropping one reference disposes of it, as the
        // caller hands it over and keeps no hold on it; the same is done below when the job map
        // goes instead.
        order->get_ref(nullptr);
        order->rel_ref(nullptr);
        return;
    }
    if (scale_across_local_cluster() && (sv_flags(step) & SV_DISTRIBUTED) && job) {
        order->get_ref(nullptr);
        order->rel_ref(nullptr);
        send_changed_job_map(schedd, job);
        return;
    }
    cm_queue_order(schedd, order, 1);
}

// A step that holds or waits for resources is in the negotiator's queues
// as well as in its class trees.
bool in_queues(cmStep *step) {
    const int st = step->state();
    // The states listed are those that wait in the queues; any other step belongs there only while
    // it consumes real resources.
    return st == Step::IDLE || st == Step::NOTQUEUED || st == Step::PREEMPTED ||
           st == Step::PREEMPT_PENDING || step->testCmFlag(cmStep::CM_CONSUMES_REAL_RESOURCES);
}

}  // namespace

// The negotiator is woken when the command goes away, after a refused request too; process_step
// itself only sets cycle_requested.
OrderJobCommand::~OrderJobCommand() { cm::tapNegotiatorThread(); }

int OrderJobCommand::do_command() {
    dprintfx(D_FULLDEBUG, "Got OrderJob command\n");
    dprintfx(D_PERF, "@@@ OrderJob\n");
    CvFavorjobParms rec;
    if (!take_request(rec, {nullptr, nullptr, &rec.step_list, &rec.job_list},
                      "Error found processing OrderJob command\n"))
        return status();
    if (!isCorvaneAdministrator()) {
        dprintfx(D_ALWAYS, "Corvane administrator must issue ORDER_JOB command\n");
        answer(-1);
        return status();
    }
    _type = rec.request_type;
    if (_type < 0 || _type > 1) {
        answer(0);
        dprintfx(D_ALWAYS, "Unknown order step command flag\n");
        return status();
    }
    _found = 0;
    Vector<cmStep *> steps(0, 5);
    if (_jobs.size() > 0) scan_cmdjoblist(&steps);
    if (_steps.size() > 0) scan_cmdsteplist(&steps);
    answer(scan_reply(_found, steps.size()));
    QueuesLock l("OrderJobCommand::do_command");
    process_step_list(&steps);
    return status();
}

// No permission test is needed per step, because do_command lets only administrators get this far.
// Asking for the state a step already has counts as unchanged: favouring an ordered step is turned
// down.
int OrderJobCommand::check_step(cmStep *step) {
    _found = 1;
    const char *id = step->id().chars();
    if (finished(step->state())) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", id);
        return 0;
    }
    const bool ordered = step->testFlag(cmStep::SF_ORDERED);
    if (_type == CvFavorjobParms::UNFAVOR && !ordered) {
        dprintfx(D_ALWAYS, "Step %s not ordered\n", id);
        return 0;
    }
    if (_type == CvFavorjobParms::FAVOR && ordered) {
        dprintfx(D_ALWAYS, "Step %s already ordered\n", id);
        return 0;
    }
    return 1;
}

void OrderJobCommand::process_step(cmStep *step) {
    cm *p = cm::thecm;
    CV_STEP_WRITE_LOCK(step);
    if (dprintf_flag_is_set(D_QUEUE)) dprintfx(D_QUEUE, "Ordering step %s\n", step->id().chars());
    show(step, "Queues before order step\n");
    // The ordered flag is changed only while the step is out of the queues and class trees, in the
    // same sequence as for a priority change.
    p->dequeue_step(step);
    cm_leave_class_trees(step);
    if (_type == CvFavorjobParms::UNFAVOR) {
        step->clearFlag(cmStep::SF_ORDERED);
        dprintfx(D_FULLDEBUG, "Unordered step %s\n", step->id().chars());
    } else {
        step->setFlag(cmStep::SF_ORDERED);
        dprintfx(D_FULLDEBUG, "Ordered step %s\n", step->id().chars());
    }
    p->add_to_user(step);
    p->enqueue_step(step);
    p->cycle_requested = 1;
    show(step, "Queues after order step\n");
    CV_STEP_UNLOCK(step);
    // Called after the unlock; tell_daemon takes over the new order whether or not it is sent.
    tell_daemon(step, new JobFlagsCommand(step));
}

OrderUserCommand::~OrderUserCommand() { cm::tapNegotiatorThread(); }

// Takes all the user's steps out before the user's flag changes, since that one flag bears on the
// place of each of them. The caller keeps the Update Queues lock until order_user_enqueue has put
// them back, so the gap is not seen by others who take it.
int OrderUserCommand::order_user_dequeue(Vector<cmStep *> *steps) {
    cm *p = cm::thecm;
    for (int i = 0; i < steps->size(); ++i) {
        cmStep *s = (*steps)[i];
        CV_STEP_WRITE_LOCK(s);
        ordering_line(s, "dequeuing");
        show(s, "Queues before dequeue step\n");
        // Not every step of a user is in the negotiator's queues, but each must be in one of its
        // class's two trees; one missing there is raised with cvexcept, not passed over.
        if (in_queues(s)) p->dequeue_step(s);
        AuxClassRec *gc = s->_gclass_rec;
        if (s->isQueued()) {
            if (!gc || !gc->queued_queue.remove(s))
                cvexcept("Step %s not in group class queue.", s->id().chars());
        } else if (!gc || !gc->not_queued_queue.remove(s)) {
            cvexcept("Step %s not in group class not queued queue.", s->id().chars());
        }
        show(s, "Queues after dequeue step\n");
        CV_STEP_UNLOCK(s);
    }
    return 0;
}

// Undoes order_user_dequeue in reverse, class tree first. No step's state or queued flag may
// change between the two calls, or it would go back to another place than it came from.
int OrderUserCommand::order_user_enqueue(Vector<cmStep *> *steps) {
    cm *p = cm::thecm;
    for (int i = 0; i < steps->size(); ++i) {
        cmStep *s = (*steps)[i];
        CV_STEP_WRITE_LOCK(s);
        ordering_line(s, "enqueuing");
        show(s, "Queues before enqueue step\n");
        AuxClassRec *gc = s->_gclass_rec;
        if (s->isQueued()) {
            if (!gc || !gc->queued_queue.insert(s))
                cvexcept("Step %s already in group class queue.", s->id().chars());
        } else if (!gc || !gc->not_queued_queue.insert(s)) {
            cvexcept("Step %s already in group class not queued queue.", s->id().chars());
        }
        if (in_queues(s)) p->enqueue_step(s);
        p->cycle_requested = 1;
        show(s, "Queues after enqueue step\n");
        CV_STEP_UNLOCK(s);
        // Gives back the reference from scan_steps, after the unlock, since the step may go away
        // with it. The list is then cleared so that no pointer to it is left.
        s->rel_ref(nullptr);
    }
    steps->clear();
    return 0;
}

int OrderUserCommand::do_command() {
    dprintfx(D_FULLDEBUG, "Got OrderUser command\n");
    dprintfx(D_PERF, "@@@ OrderUser\n");
    CvFavoruserParms rec;
    if (!take_request(rec, {&rec.user_list, nullptr, nullptr, nullptr},
                      "Error found processing OrderUser command\n"))
        return status();
    if (!isCorvaneAdministrator()) {
        dprintfx(D_ALWAYS, "Corvane administrator must issue ORDER_USER command\n");
        answer(-1);
        return status();
    }
    answer(0);
    _type = rec.request_type;
    if (_type < 0 || _type > 1) {
        dprintfx(D_ALWAYS, "Unknown order user command flag\n");
        return status();
    }
    if (_users.size() == 0) {
        dprintfx(D_ALWAYS, "No users in the userlist\n");
        return status();
    }
    QueuesLock l("OrderUserCommand::do_command");
    for (int i = 0; i < _users.size(); ++i) {
        const char *name = _users[i].chars();
        UserRec *u = cm::do_get_user(const_cast<char *>(name));
        const bool ordered = (u->flags & UserRec::USER_ORDERED) != 0;
        const bool favour = _type == CvFavoruserParms::FAVOR;
        // Nothing to change for this user. A name listed twice is therefore handled once: the
        // second time the flag already has the wanted value.
        if (favour == ordered) {
            dprintfx(D_ALWAYS, favour ? "User %s already ordered\n" : "User %s not ordered\n", name);
            continue;
        }
        Vector<cmStep *> steps(0, 5);
        cm::scan_steps(&steps, u, this);
        // The user's flag must change between these two calls, with all the steps out of the
        // trees.
        order_user_dequeue(&steps);
        if (favour)
            u->flags |= UserRec::USER_ORDERED;
        else
            u->flags &= ~UserRec::USER_ORDERED;
        order_user_enqueue(&steps);
        dprintfx(D_FULLDEBUG, favour ? "Ordered user %s\n" : "Unordered user %s\n", name);
    }
    return status();
}
