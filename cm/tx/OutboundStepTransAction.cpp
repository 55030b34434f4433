// The base of the orders about one step (see OutboundStepTransAction.h).
#include "cm/tx/OutboundStepTransAction.h"

#include "cm/model/cmStep.h"

OutboundStepTransAction::OutboundStepTransAction(int code, SocketType socket, cmStep *step)
    : OutboundTransAction(code, socket), _step(step) {
    if (_step) _step->get_ref(nullptr);
}

OutboundStepTransAction::~OutboundStepTransAction() {
    if (_step) _step->rel_ref(nullptr);
}

int OutboundStepTransAction::enqueued(MachineQueue *queue) {
    int rc = OutboundTransAction::enqueued(queue);
    // With a step, the result is 1 whatever the base hook returned; only an order without a step
    // passes rc on.
    if (!_step) return rc;
    _step->enqueued(this);
    return 1;
}

void OutboundStepTransAction::dequeued() {
    // Reverses the sequence in enqueued; an order without a step has no list to leave.
    if (_step) _step->dequeued(this);
    OutboundTransAction::dequeued();
}
