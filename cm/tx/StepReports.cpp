// The step reports of job queue daemons (JobStarted 9/175, JobCompleted
// 10/178, JobVacated 12/177, JobRemoved 8/176, JobRejected 11/174,
// PreemptedJob 98, ResumedJob 99, StartingJob 114/179).
//
// In:   the step id; the dispatch time (int, from peers above version 5) for
//       the five first; then the completion code (completed), the
//       hold-and-vacate flag (vacated, peers above version 191) or the
//       rejecting machine's name (rejected).
// Out:  int 1, end of record, once the report was read; nothing for a
//       report that cannot be read.
// Who:  job queue daemons (InboundScheddTransAction's filter). A report under
//       a local code about a step whose job queue daemon is another machine
//       is answered and ignored.
//
// Each report is applied in two halves: do_command (connection thread)
// reads, answers, finds and checks, sets the reported state and queues a
// pending status update; the class's static do_work, called through
// cm::processPendingStatusUpdate in the negotiator thread under the
// "Update Queues lock", moves the step. The check in do_work decides.
#include <ctime>

#include "cm/core/Queues.h"
#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/Distribute.h"
#include "cm/sched/Scheduler.h"
#include "cm/tx/NegotiatorCmd.h"
#include "cm/tx/ScheddOrders.h"
#include "cvapi/base/Printer.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Thread.h"

namespace {

// Step-variable flags.
enum {
    SV_SCALE_ACROSS = 0x200,
    SV_DSTG_INBOUND = 0x800,
    SV_DSTG_OUTBOUND = 0x1000,
    SV_DISTRIBUTED = 0x2000,
};

int sv_flags(cmStep *step) {
    StepVars *sv = step ? step->stepVars() : nullptr;
    return sv ? sv->_flags : 0;
}

bool state_in(int state, std::initializer_list<int> states) {
    for (int s : states)
        if (s == state) return true;
    return false;
}

bool backfill() {
    cm *p = cm::thecm;
    return p && p->scheduler() && p->scheduler()->kind() == Scheduler::BACKFILL;
}

bool api_scheduler() {
    cm *p = cm::thecm;
    return p && p->scheduler() && p->scheduler()->kind() == Scheduler::API;
}

// A scale-across step of this cluster: on a scale-across local cluster a
// step distributed to it, on the main cluster a scale-across step.
bool scale_across_here(cmStep *step) {
    CvCluster *cl = CvConfigTree::cluster();
    if (!cl || !cl->multicluster() || cl->name().length() == 0) return false;
    const int f = sv_flags(step);
    return cl->scale_across_main() ? (f & SV_SCALE_ACROSS) != 0 : (f & SV_DISTRIBUTED) != 0;
}

const char *time_text(int64_t t, string &buf) {
    if (t == 0) return "UNKNOWN";
    buf = order_time_text(t);
    return buf.chars();
}

// The parts every report's do_command shares.
class Report {
  public:
    Report(InboundScheddTransAction *tx, const char *name, int pending_code)
        : _tx(tx),
          _name(name),
          _code(pending_code),
          _s(tx->getStream()),
          _has_dispatch(false),
          _dispatch(0),
          _step(nullptr) {}
    ~Report() {
        if (_step) _step->rel_ref("Report");
    }

    CvStream *stream() const { return _s; }
    const string &id() const { return _id; }
    cmStep *step() const { return _step; }
    int version() { return _tx->remoteVersion(); }

    // Reads the step id; logs and answers false on failure.
    bool readId() {
        if (!_s) return false;
        _s->decode();
        if (_s->route(_id)) return true;
        dprintfx(D_ALWAYS, "Cannot receive stepid for %s command\n", _name);
        return false;
    }
    // From peers above version 5: the dispatch time.
    bool readDispatch() {
        if (version() <= 5) return true;
        int t = 0;
        if (!_s->route(t)) {
            dprintfx(D_ALWAYS, "Cannot receive dispatch_time for step %s %s command\n", _id.chars(), _name);
            return false;
        }
        _has_dispatch = true;
        _dispatch = t;
        return true;
    }
    // int 1 and the end of the record.
    void reply() {
        _s->skiprecord();
        _s->encode();
        int one = 1;
        if (!_s->route(one) || !_s->endofrecord(true)) _tx->setStatus(0);
        dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", _s->get_fd());
    }
    // The step (with a reference kept until the update is queued or the
    // report ends). A report under a local code must come from the step's
    // own job queue daemon.
    bool find(cmMachine *sender) {
        cm *p = cm::thecm;
        if (!p) return false;
        _step = p->global_steppath.find_r(&_id);
        if (!_step) {
            dprintfx(D_ALWAYS, "Step %s not found by %s command.\n", _id.chars(), _name);
            return false;
        }
        const int code = _tx->transactionCode();
        const bool remote = code >= 174 && code <= 179;
        cmMachine *owner = _step->scheddMachine();
        if (!remote && sender && owner != sender) {
            dprintfx(D_ALWAYS,
                     "%s command for step %s from %s ignored: the step's job queue daemon is on %s.\n", _name,
                     _id.chars(), sender->name().chars(), owner ? owner->name().chars() : "no machine");
            return false;
        }
        return true;
    }
    // Caller holds the step's lock. False when the report belongs to an
    // earlier dispatch of the step.
    bool sameDispatch() {
        if (!_has_dispatch || _dispatch == _step->dispatch_time()) return true;
        string a, b;
        dprintfx(D_ALWAYS, "Step %s dispatch time, %s, differs from dispatch time in command, %s.\n",
                 _id.chars(), time_text(_step->dispatch_time(), a), time_text(_dispatch, b));
        return false;
    }
    // Sets the reported state and hands the step to the negotiator thread.
    void queue(int reported_state) {
        cm *p = cm::thecm;
        _step->_state_at_change = reported_state;
        dprintfx(D_ALWAYS, "CV: Step %s: %s from Schedd\n", _id.chars(), Step::stateName(reported_state));
        p->pendingStatusUpdate(_step, _code);
        _step = nullptr;  // the reference now belongs to the update
        p->cycle_requested = 1;
    }

  private:
    InboundScheddTransAction *_tx;
    const char *_name;
    int _code;
    CvStream *_s;
    string _id;
    bool _has_dispatch;
    int64_t _dispatch;
    cmStep *_step;
};

// ---- common steps of do_work ----------------------------------------------

// The end of the completed, vacated, removed and rejected reports: after the
// state change the scheduler, the interactive list, the job-start
// collection, the queues and the dispatch time. Caller holds the step's
// write lock; the step is off the queues.
void settle(cmStep *step) {
    cm *p = cm::thecm;
    if (p->scheduler()) p->scheduler()->manage_wallclockqueue(step);
    if (step->testFlag(cmStep::SF_IMMEDIATE)) {
        int i = p->immediate_steps_list.locate(step);
        if (i >= 0) p->immediate_steps_list.remove(i);
    }
    StartingCMStepContainer *position = nullptr;
    if (backfill()) position = JobStartPreemptCollection::theInstance()->terminateSuccessEventHandler(step);
    p->enqueue_step(step);
    if (backfill())
        JobStartPreemptCollection::theInstance()->postTerminateSuccessEventHandler(step, position);
    step->dispatched(0);
    p->cycle_requested = 1;
}

void show(cmStep *step, const char *heading) {
    if (!dprintf_flag_is_set(D_QUEUE)) return;
    dprintfx(D_QUEUE, "\n");
    dprintfx(D_QUEUE, "%s", heading);
    cm::thecm->show_queues(step);
    dprintfx(D_QUEUE, "\n");
}

struct StepWriteLock {
    cmStep *s;
    bool held;
    explicit StepWriteLock(cmStep *step) : s(step), held(true) { CV_STEP_WRITE_LOCK(s); }
    void release() {
        if (held) CV_STEP_UNLOCK(s);
        held = false;
    }
    ~StepWriteLock() { release(); }
};

const std::initializer_list<int> kActive = {Step::PENDING,        Step::STARTING,        Step::RUNNING,
                                            Step::VACATE_PENDING, Step::PREEMPT_PENDING, Step::PREEMPTED,
                                            Step::RESUME_PENDING};

}  // namespace

// ---- started ----------------------------------------------------------------------

void JobStartedCommand::set_thread_control() { Thread::loseControl(); }

int JobStartedCommand::do_command() {
    dprintfx(D_XDR, "Got JobStarted command\n");
    Report r(this, "JobStarted", 9);
    if (!r.readId()) {
        dprintfx(D_ALWAYS, "Got JobStarted command for %s\n", r.id().chars());
        return status();
    }
    if (!r.readDispatch()) return status();
    dprintfx(D_PERF, "@@@ RemoteJobStarted stepid %s\n", r.id().chars());
    r.reply();
    dprintfx(D_FULLDEBUG, "Got JobStarted command for %s errorCode %d \n", r.id().chars(), 1);
    if (!r.find(sender())) return status();
    CV_STEP_READ_LOCK(r.step());
    bool ok = r.sameDispatch();
    if (ok && !state_in(r.step()->state(), {Step::PENDING, Step::STARTING})) {
        dprintfx(D_ALWAYS, "Step %s not found in pending queue by JobStarted command.\n", r.id().chars());
        ok = false;
    }
    CV_STEP_UNLOCK(r.step());
    if (ok) r.queue(Step::RUNNING);
    return status();
}

void JobStartedCommand::do_work(cmStep *step) {
    cm *p = cm::thecm;
    StepWriteLock l(step);
    if (!state_in(step->state(), {Step::PENDING, Step::STARTING})) {
        dprintfx(D_ALWAYS, "Step %s not found in pending queue by JobStarted command.\n", step->id().chars());
        return;
    }
    p->dequeue_step(step);
    step->changeState(Step::RUNNING);
    p->enqueue_step(step);
    l.release();
    if (backfill()) JobStartPreemptCollection::theInstance()->startSuccessEventHandler(step);

    // The step no longer waits: its user, group and class-user records may
    // admit held-back steps.
    if (UserRec *u = step->_user_rec)
        if ((u->flags & UserRec::USER_AT_MAX) && u->test_maxqueued(0)) u->check_maxqueued_user();
    if (GroupRec *g = step->_group_rec)
        if ((g->flags & GroupRec::GROUP_AT_MAX) && g->test_maxqueued(0)) g->check_maxqueued_group();
    if (AuxClassRec *uc = step->_uclass_rec)
        if (uc->at_max && uc->test_maxqueued(1)) uc->check_maxqueued();
    p->cycle_requested = 1;
}

// ---- completed ----------------------------------------------------------------------

void JobCompletedCommand::set_thread_control() { Thread::loseControl(); }

int JobCompletedCommand::do_command() {
    dprintfx(D_XDR, "Got JobCompleted command\n");
    Report r(this, "JobCompleted", 10);
    if (!r.readId() || !r.readDispatch()) return status();
    dprintfx(D_FULLDEBUG, "Got JobCompleted command for %s\n", r.id().chars());
    dprintfx(D_PERF, "@@@ JobCompleted stepid %s\n", r.id().chars());
    int code = 1000;
    if (!r.stream()->route(code)) {
        dprintfx(D_ALWAYS, "Cannot receive JobCompleted completion code for step %s\n", r.id().chars());
        code = 1000;
    }
    r.reply();
    if (!r.find(sender())) return status();
    CV_STEP_READ_LOCK(r.step());
    bool ok = r.sameDispatch();
    CV_STEP_UNLOCK(r.step());
    if (!ok) return status();
    r.step()->_pending_completion_code = code;
    r.queue(Step::COMPLETED);
    return status();
}

void JobCompletedCommand::do_work(cmStep *step) {
    cm *p = cm::thecm;
    StepWriteLock l(step);
    if (!state_in(step->state(),
                  {Step::PENDING, Step::RESUME_PENDING, Step::PREEMPT_PENDING, Step::PREEMPTED,
                   Step::REMOVE_PENDING, Step::VACATE_PENDING, Step::STARTING, Step::RUNNING})) {
        dprintfx(D_ALWAYS,
                 "Step %s found neither pending, starting, running, preempted, preempt pending, resume "
                 "pending, nor "
                 "remove pending by JobCompleted command.\n",
                 step->id().chars());
        return;
    }
    step->_completion_code = step->_pending_completion_code;
    step->setExitCodeForDstgSteps();
    step->_pending_completion_code = 0;
    if (dprintf_flag_is_set(D_QUEUE)) dprintfx(D_QUEUE, "Completing step %s\n", step->id().chars());
    show(step, "Queues before completing step\n");
    p->dequeue_step(step);
    step->changeState(Step::COMPLETED);
    settle(step);
    show(step, "Queues after completing step\n");
}

// ---- vacated ----------------------------------------------------------------------

void JobVacatedCommand::set_thread_control() { Thread::loseControl(); }

int JobVacatedCommand::do_command() {
    dprintfx(D_XDR, "Got JobVacated command\n");
    Report r(this, "JobVacated", 12);
    if (!r.readId() || !r.readDispatch()) return status();
    int hold = 0;
    if (r.version() > 191 && !r.stream()->route(hold)) {
        dprintfx(D_ALWAYS, "Cannot receive hold_and_vacate flag for JobVacated command\n");
        return status();
    }
    r.reply();
    if (hold)
        dprintfx(D_FULLDEBUG, "Got JobHoldAndVacate command for %s\n", r.id().chars());
    else
        dprintfx(D_FULLDEBUG, "Got JobVacated command for %s\n", r.id().chars());
    dprintfx(D_PERF, "@@@ JobVacated stepid %s\n", r.id().chars());
    if (!r.find(sender())) return status();
    cmStep *step = r.step();
    CV_STEP_WRITE_LOCK(step);
    bool ok = r.sameDispatch();
    if (ok) {
        const bool sa = scale_across_here(step);
        if (!state_in(step->state(), kActive) && !(sa && step->state() == Step::IDLE)) {
            dprintfx(D_ALWAYS,
                     "Step %s found neither pending, starting, running, vacate pending preempt pending, "
                     "preempted, "
                     "nor resume pending by JobVacated command.\n",
                     r.id().chars());
            if (sa)
                dprintfx(D_ALWAYS, "Also, scale-across step %s is not found idle by JobVacated command.\n",
                         r.id().chars());
            ok = false;
        }
    }
    if (ok && hold && step->testFlag(cmStep::SF_USER_HOLD)) {
        dprintfx(D_ALWAYS, "Step %s already on user hold\n", r.id().chars());
        hold = 0;
    }
    // The request is carried to do_work, which acts on it and clears it; a
    // later vacate without the flag leaves a request still pending.
    if (ok && hold) step->runPart()._hold_and_vacate = 1;
    CV_STEP_UNLOCK(step);
    if (!ok) return status();
    r.queue(Step::IDLE);
    return status();
}

void JobVacatedCommand::do_work(cmStep *step) {
    cm *p = cm::thecm;
    StepWriteLock l(step);
    const char *id = step->id().chars();
    const bool sa = scale_across_here(step);
    if (step->run()._hold_and_vacate) {
        step->runPart()._hold_and_vacate = 0;
        if (state_in(step->state(),
                     {Step::COMPLETED, Step::NOTRUN, Step::REMOVED, Step::REMOVE_PENDING, Step::CANCELED})) {
            dprintfx(D_ALWAYS, "Step %s is completed or removed\n", id);
        } else if (step->testFlag(cmStep::SF_USER_HOLD)) {
            dprintfx(D_ALWAYS, "Step %s already on user hold\n", id);
        } else {
            dprintfx(D_FULLDEBUG, "processing hold_and_vacate for step %s.\n", id);
            p->dequeue_step(step);
            step->setFlag(cmStep::SF_USER_HOLD);
            step->_user_hold_start = time(nullptr);
            p->enqueue_step(step);
            p->cycle_requested = 1;
            if (cmMachine *m = step->scheddMachine()) cm_queue_order(m, new JobFlagsCommand(step), 1);
        }
    }
    if (!state_in(step->state(), kActive) && !(sa && step->state() == Step::IDLE)) {
        dprintfx(D_ALWAYS,
                 "Step %s found neither pending, starting, running, preempt pending, preempted, nor resume "
                 "pending "
                 "by JobVacated command.\n",
                 id);
        if (sa)
            dprintfx(D_ALWAYS, "Also, scale-across step %s is not found idle by JobVacated command.\n", id);
        return;
    }
    p->dequeue_step(step);
    step->runPart()._vacated = 1;
    step->changeState(Step::IDLE);
    settle(step);
    if (sv_flags(step) & SV_DISTRIBUTED) distributed_step_arrived(step->id());
}

// ---- removed ----------------------------------------------------------------------

void JobRemovedCommand::set_thread_control() { Thread::loseControl(); }

int JobRemovedCommand::do_command() {
    dprintfx(D_XDR, "Got JobRemoved command\n");
    Report r(this, "JobRemoved", 8);
    if (!r.readId() || !r.readDispatch()) return status();
    dprintfx(D_PERF, "@@@ JobRemoved stepid %s\n", r.id().chars());
    r.reply();
    dprintfx(D_FULLDEBUG, "Got JobRemoved command for %s\n", r.id().chars());
    if (r.find(sender())) r.queue(Step::REMOVED);
    return status();
}

void JobRemovedCommand::do_work(cmStep *step) {
    cm *p = cm::thecm;
    StepWriteLock l(step);
    const int before = step->state();
    if (state_in(before, {Step::NOTRUN, Step::CANCELED, Step::COMPLETED, Step::TERMINATED})) {
        dprintfx(D_ALWAYS, "Step %s found already completed by JobRemoved command.\n", step->id().chars());
        return;
    }
    if (before == Step::REMOVED) {
        step->changeState(Step::CANCELED);
        return;
    }
    p->dequeue_step(step);
    if (step->_completion_time == 0) step->_completion_time = time(nullptr);
    step->changeState(Step::REMOVED);
    settle(step);
    if (before == Step::REMOVE_PENDING) step->changeState(Step::CANCELED);
}

// ---- rejected ----------------------------------------------------------------------

void JobRejectedCommand::set_thread_control() { Thread::loseControl(); }

int JobRejectedCommand::do_command() {
    dprintfx(D_XDR, "Got JobRejected command\n");
    Report r(this, "JobRejected", 11);
    if (!r.readId() || !r.readDispatch()) return status();
    string machine;
    if (!r.stream()->route(machine)) {
        dprintfx(D_ALWAYS, "Cannot receive rejecting machine name for JobRejected command for step %s\n",
                 r.id().chars());
        return status();
    }
    r.reply();
    dprintfx(D_FULLDEBUG | D_JOB, "Got JobRejected command for %s on machine \"%s\"\n", r.id().chars(),
             machine.chars());
    dprintfx(D_PERF, "@@@ RemoteJobRejected stepid %s  machine %s\n", r.id().chars(), machine.chars());
    if (!r.find(sender())) return status();
    CV_STEP_READ_LOCK(r.step());
    bool ok = r.sameDispatch();
    if (ok && !state_in(r.step()->state(), kActive)) {
        dprintfx(D_ALWAYS, "Step %s found to be not pending or running by JobRejected command.\n",
                 r.id().chars());
        ok = false;
    }
    CV_STEP_UNLOCK(r.step());
    if (!ok) return status();
    r.step()->runPart()._rejecting_machine = machine;
    r.queue(Step::IDLE);
    return status();
}

namespace {

int requested_tasks(cmStep *step) {
    if (step->_total_requested_tasks > 0) return step->_total_requested_tasks;
    int n = 0;
    UiLink<Node> *c = nullptr;
    for (Node *node = step->getFirstNode(c); node; node = step->getNextNode(c))
        n += node->minInstances() * node->initiatorCount();
    return n;
}

// Files the rejection of the step by the named machine on the reject
// queue and the step's list. Caller holds the step's write lock.
void record_rejection(cmStep *step, const string &name) {
    cm *p = cm::thecm;
    const char *id = step->id().chars();
    string host = name;
    bool assigned = false;
    UiLink<cmMachine> *c = nullptr;
    for (cmMachine *m = step->getFirstMachine(c); m && !assigned; m = step->getNextMachine(c))
        assigned = m->name() == host;
    if (!assigned) {
        dprintfx(D_ALWAYS,
                 "Cannot find cm_machine for rejecting machine %s in list of assigned machines for step %s\n",
                 host.chars(), id);
        c = nullptr;
        cmMachine *first = step->getFirstMachine(c);
        if (requested_tasks(step) == 1 && first) host = first->name();
    }
    static const char *const tag = "JobRejectedCommand::do_work";
    cmMachine *machine = cmMachine::find_machine(host, tag);
    if (!machine) {
        dprintfx(D_ALWAYS, "Cannot find cm_machine for rejecting machine %s\n", host.chars());
        c = nullptr;
        if (step->machineListCount() != 1) return;
        machine = step->getFirstMachine(c);
        machine->get_ref(tag);
    }
    dprintfx(D_PROC, "Adding rejected_step_mach to rejectqueue for step %s on machine %s\n", id,
             machine->name().chars());
    RejectedStepMach *r = new RejectedStepMach(step, machine);
    if (!p->rejectQueue.enqueue(r)) {
        // A peer repeating itself must not end the negotiator.
        dprintfx(D_ALWAYS, "Job %s for machine %s already in reject queue.\n", id, machine->name().chars());
        delete r;  // never queued: no reference taken
    } else {
        step->runPart()._rejections.insert_first(r);
    }
    machine->rel_ref(tag);
}

}  // namespace

void JobRejectedCommand::do_work(cmStep *step) {
    cm *p = cm::thecm;
    StepWriteLock l(step);
    if (!state_in(step->state(), kActive)) {
        dprintfx(D_ALWAYS, "Step %s found to be not pending or running by JobRejected command.\n",
                 step->id().chars());
        return;
    }
    p->dequeue_step(step);
    if (!api_scheduler() && step->run()._rejecting_machine.length() > 0) {
        // A job queue daemon that lost contact after the step was sent to
        // it (killed and started again) finds on its return that the
        // machine never had the step, and rejects it: that machine refused
        // nothing and is not kept from the step.
        cmMachine *schedd = step->scheddMachine();
        if (schedd != nullptr && step->dispatch_time() != 0 &&
            schedd->_schedd_lost_at >= step->dispatch_time())
            dprintfx(D_FULLDEBUG,
                     "Step %s rejected on machine %s after the job queue daemon on %s lost contact; the "
                     "machine is not barred.\n",
                     step->id().chars(), step->run()._rejecting_machine.chars(), schedd->name().chars());
        else
            record_rejection(step, step->run()._rejecting_machine);
    }
    step->changeState(Step::IDLE);
    settle(step);
    if (step->hasRunPart()) step->runPart()._rejecting_machine = "";
}

// ---- preempted, resumed, starting ----------------------------------------------------

namespace {

// do_command of the three reports that carry only the step id.
int id_only_report(InboundScheddTransAction *tx, cmMachine *sender, const char *name, const char *perf,
                   int code, int reported) {
    dprintfx(D_XDR, "Got %s command\n", name);
    Report r(tx, name, code);
    if (!r.readId()) {
        dprintfx(D_ALWAYS, "Got %s command for %s\n", name, r.id().chars());
        return tx->status();
    }
    dprintfx(D_PERF, "@@@ %s stepid %s\n", perf, r.id().chars());
    r.reply();
    dprintfx(D_FULLDEBUG, "Got %s command for %s errorCode %d \n", name, r.id().chars(), 1);
    if (r.find(sender)) r.queue(reported);
    return tx->status();
}

}  // namespace

void JobPreemptedInboundTransaction::set_thread_control() { Thread::loseControl(); }

int JobPreemptedInboundTransaction::do_command() {
    return id_only_report(this, sender(), "JobPreempted", "PreemptedJob", 98, Step::PREEMPTED);
}

void JobPreemptedInboundTransaction::do_work(cmStep *step) {
    cm *p = cm::thecm;
    StepWriteLock l(step);
    const char *id = step->id().chars();
    if (step->state() != Step::PREEMPT_PENDING) {
        dprintfx(D_ALWAYS, "Step %s not found in preempt pending state by JobPreempted command.\n", id);
        return;
    }
    if (sv_flags(step) & (SV_DSTG_INBOUND | SV_DSTG_OUTBOUND)) {
        dprintfx(D_ALWAYS, "Step %s cannot be preempted since it is data stage step.\n", id);
        return;
    }
    // The preempted queue holds both states: the step stays where it is.
    step->changeState(Step::PREEMPTED);
    dprintfx(D_FULLDEBUG, "Step %s state changed to preempted\n", id);
    if (backfill()) {
        step->preempt_used_resources();
        JobStartPreemptCollection::theInstance()->preemptSuccessEventHandler(step);
        step->runPart()._preempt_time = time(nullptr);
        p->wallClockHardQueue.dequeue(step);
        p->wallClockSoftQueue.dequeue(step);
    }
}

void JobResumedInboundTransaction::set_thread_control() { Thread::loseControl(); }

int JobResumedInboundTransaction::do_command() {
    return id_only_report(this, sender(), "JobResumed", "ResumedJob", 99, Step::RUNNING);
}

void JobResumedInboundTransaction::do_work(cmStep *step) {
    cm *p = cm::thecm;
    StepWriteLock l(step);
    if (step->state() != Step::RESUME_PENDING) {
        dprintfx(D_ALWAYS, "Step %s not found in resume pending state by JobResumed command.\n",
                 step->id().chars());
        return;
    }
    p->dequeue_step(step);
    step->changeState(Step::RUNNING);
    p->enqueue_step(step);
    if (backfill()) {
        // The step keeps the wall-clock time it spent suspended.
        const int64_t since = step->run()._preempt_time > 0
                                  ? static_cast<int64_t>(time(nullptr)) - step->run()._preempt_time
                                  : 0;
        if (since > 0) {
            const int seconds = wire_time(since);
            step->adj_expected_end_time(seconds);
            step->adj_soft_limit_end_time(seconds);
        }
        if (p->scheduler()) p->scheduler()->manage_wallclockqueue(step);
    }
    l.release();
    if (backfill()) JobStartPreemptCollection::theInstance()->startSuccessEventHandler(step);
}

void JobStartingInboundTransaction::set_thread_control() { Thread::loseControl(); }

int JobStartingInboundTransaction::do_command() {
    return id_only_report(this, sender(), "JobStarting", "RemoteStartingJob", 114, Step::STARTING);
}

void JobStartingInboundTransaction::do_work(cmStep *step) {
    cm *p = cm::thecm;
    StepWriteLock l(step);
    if (!state_in(step->state(), {Step::RESUME_PENDING, Step::PENDING})) {
        dprintfx(D_ALWAYS, "Step %s not found in pending or resume pending state by JobStarting command.\n",
                 step->id().chars());
        return;
    }
    p->dequeue_step(step);
    step->changeState(Step::STARTING);
    p->enqueue_step(step);
}
