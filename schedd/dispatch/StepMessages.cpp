// What the status handlers add to the step beside its state: the machine's
// messages, the preempt order of a parallel step and the SMT state.
#include "cvapi/base/dprintf.h"
#include "cvapi/model/Status.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/orders/StepOrders.h"

void LmDaemon::setStepMessages(ScheddStep *step, int index) {
    if (index < 0 || index >= step->machineCount()) return;
    Status *st = step->step->machineStatus(step->machines[size_t(index)].chars());
    if (!st) return;
    string text;
    for (int i = 0; i < st->messageCount(); ++i) {
        text += st->message(i);
        text += "\n";
    }
    if (!text.empty()) step->step->appendMessages(text);
}

void LmDaemon::queuePreemptOrder(ScheddStep *step, int index) {
    if (index < 0 || index >= step->machineCount() || !step->machineData[size_t(index)]) return;
    step->machineData[size_t(index)]->queueStartd(new StartdPreemptOutboundTransaction(step, index));
}

// The SMT state of the step's machines is kept with the adapters of the
// step, which this daemon does not hold: nothing to record.
void LmDaemon::updateSmtStatus(ScheddStep *, const string &, int) {}
