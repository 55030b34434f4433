// What the status handlers add to the step beside its state: the machine's
// messages, the preempt order of a parallel step and the SMT state.
#include "cvapi/base/dprintf.h"
#include "cvapi/model/Status.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/orders/StepOrders.h"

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

// The SMT state of the step's machines is kept with the adapters of the
// step, which this daemon does not hold: nothing to record.
void LmDaemon::updateSmtStatus(ScheddStep *, const string &, int) {}
