// From ready machines to a running step: tryToEnqueue (every machine ready:
// Starting, and InitiateExec for steps of type 1 and 2), markStepRunning
// (Running, the central manager told, the owner's start notice), and the
// InitiateExec order itself.
#include "schedd/dispatch/StartOrders.h"

#include <cstdlib>
#include <ctime>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Status.h"
#include "cvapi/streams/CvStream.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/ScheddStore.h"

namespace {

// A machine whose name has no status in the step counts as not ready, just like one in another
// state.
bool ready(ScheddStep *step, int i) {
    Status *st = step->step->machineStatus(step->machines[size_t(i)].chars());
    return st && st->state() == Status::READY;
}

// The text from param is owned here and freed after atoi has read it. Unset, empty or negative
// gives 5; a plain 0 stays 0, and text that is no number also becomes 0.
int initiate_exec_retries() {
    char *v = CvConfigTree::param("INITIATE_EXEC_RETRIES");
    int n = v && *v ? atoi(v) : 5;
    delete[] v;
    return n < 0 ? 5 : n;
}

}  // namespace

void LmDaemon::tryToEnqueue(ScheddStep *step) {
    // Called again for each READY report, so the first machine that is not ready ends the call
    // with nothing changed. With three machines, the reports of the first two return here and the
    // third goes on.
    for (int i = 0; i < step->machineCount(); ++i)
        if (!ready(step, i)) return;
    LmStep *st = step->step;
    // A step in PREEMPT_PENDING also comes here, from handlePreemptPending, and must keep that
    // state while its first machine gets the order.
    if (st->state() != Step::PREEMPT_PENDING) requeueStep(step, Step::STARTING);
    if (st->stepType() == 1 || st->stepType() == 2) {
        ScheddMachine *first = step->machineCount() > 0 ? step->machineData[0] : nullptr;
        if (!first) {
            dprintfx(D_ALWAYS, "START_EXEC: Step %s cannot queue InitiateExecOutbound to %s.\n",
                     step->stepId.chars(), "(no machine)");
            return;
        }
        first->queueStartd(new InitiateExecOutboundTransaction(step, 0, this));
        dprintfx(D_ALWAYS, "START_EXEC: Step %s InitiateExecOutbound sent to Startd on %s.\n",
                 step->stepId.chars(), step->machines[0].chars());
    }
    storeStep(step, "void LmDaemon::tryToEnqueue(ScheddStep*)");
}

void LmDaemon::markStepRunning(ScheddStep *step) {
    LmStep *st = step->step;
    // Further machines keep reporting after the step runs; returning here keeps the dispatch
    // count, the notice and the central manager's message to one per start.
    if (st->state() == Step::RUNNING) return;
    const bool api = st->job() && st->job()->kind() == 1;
    bool runs;
    // An interactive step runs once all its machines are READY, since no InitiateExec step follows
    // in handlePending. Any other step waits for machine 0: if machine 1 of 3 reports RUNNING
    // first, this returns at the test below, and the report of machine 0 completes it.
    if (api) {
        runs = true;
        for (int i = 0; i < step->machineCount() && runs; ++i) runs = ready(step, i);
    } else {
        Status *first = step->machineCount() > 0 ? st->machineStatus(step->machines[0].chars()) : nullptr;
        runs = first && first->state() == Status::RUNNING;
    }
    if (!runs) return;
    // markStepPending refuses a step with a count of 1 or more unless its restart flag is set, so
    // the count must rise before the step is stored below.
    ++st->dispatchCount;
    // A start time the machines did not report is the time the step is
    // known to run.
    if (st->start_time == 0) st->start_time = static_cast<int>(time(nullptr));
    requeueStep(step, Step::RUNNING);
    if (api) tellAPI(step);
    tellCM(step, Step::RUNNING);
    notifyUser(step, 4, Step::RUNNING);
    storeStep(step, "void LmDaemon::markStepRunning(ScheddStep*)");
}

// ---- 64 ------------------------------------------------------------------------

InitiateExecOutboundTransaction::InitiateExecOutboundTransaction(ScheddStep *step, int machineIndex,
                                                                 LmDaemon *daemon)
    : OutboundStepTransAction(CODE, STREAM, step, NO_REQUEUE), _machine_index(machineIndex), _daemon(daemon) {
    setOrigin(CV_KIND_SCHEDD);
    setDestination(CV_KIND_STARTD);
    setDelivery(2, 4);
    setRetryLimit(initiate_exec_retries());
}

int InitiateExecOutboundTransaction::do_command() {
    CvStream &s = *getStream();
    string id = _step->stepId;
    dprintfx(D_PERF | D_SCHEDD, "EXEC_START: Step %s transmitting to Startd.\n", id.chars());
    s.encode();
    if (!s.route(id)) return sendFailed("EXEC_START", "id", machineName(_machine_index));
    if (!endRecord(s)) return eorFailed("EXEC_START", machineName(_machine_index));
    int reply = 0;
    if (!readReply(s, reply)) {
        setStatus(0);
        return 0;
    }
    if (reply < 0) {
        dprintfx(D_ALWAYS,
                 "EXEC_START: Step %s Startd unable to process exec start on %s. Vacating job step.\n",
                 id.chars(), machineName(_machine_index));
        // The lock is taken after the reply is in and covers just the vacate; this method does not
        // hold it during the exchange with the machine.
        _step->Lock("InitiateExecOutboundTransaction::do_command");
        _daemon->vacateStep(_step);
        _step->UnLock("InitiateExecOutboundTransaction::do_command");
    }
    return 0;
}

// Another try while the bound allows; the queue then cancels the order.
int InitiateExecOutboundTransaction::reInit(int) { return cancelled() ? REINIT_DROP : REINIT_AGAIN; }

// Runs when the tries are used up. The machine index given at construction, 0 from tryToEnqueue,
// names the machine that is rejected.
void InitiateExecOutboundTransaction::cancel_requeue() {
    dprintfx(D_ALWAYS, "EXEC_START: Rejecting job step %s.\n", stepId());
    _daemon->purgeReject(_step, _machine_index);
}
