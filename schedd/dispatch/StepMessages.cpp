// What the status handlers add to the step beside its state: the machine's
// messages, the preempt order of a parallel step and the SMT state.
#include "cvapi/base/dprintf.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Status.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/orders/StepOrders.h"
#include "schedd/store/ScheddStore.h"

void LmDaemon::setStepMessages(ScheddStep *step, int index) {
    Status *st = nullptr;
    if (index >= 0 && index < step->machineCount())
        st = step->step->machineStatus(step->machines[size_t(index)].chars());
    if (!st || st->messageCount() == 0) {
        dprintfx(D_SCHEDD, "setStepMessages: No messages found within the status object.\n");
        return;
    }
    // The messages carry their own line ends: joined as they stand.
    for (int i = 0; i < st->messageCount(); ++i) step->step->appendMessages(st->message(i));
}

void LmDaemon::queuePreemptOrder(ScheddStep *step, int index) {
    if (index < 0 || index >= step->machineCount() || !step->machineData[size_t(index)]) return;
    step->machineData[size_t(index)]->queueStartd(new StartdPreemptOutboundTransaction(step, index));
}

// The step's usage of the machine records the SMT state the machine runs
// the step in (kept in the job queue with the step).
void LmDaemon::updateSmtStatus(ScheddStep *step, const string &machine, int smt) {
    if (step == nullptr || step->step == nullptr) return;
    if (step->step->updateSmtStatus(machine, smt) > 0)
        dprintfx(D_FULLDEBUG, "%s: Step %s runs on %s with SMT state %s.\n",
                 "void LmDaemon::updateSmtStatus(ScheddStep*, const string&, int)", step->stepId.chars(),
                 machine.chars(), enum_to_string(SmtStateType(smt)));
}
