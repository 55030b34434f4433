// OutboundStepTransAction: the base of the negotiator's orders about one
// step (start 3/109/110, machine down 2, flags 4, priority 5, terminate
// 133).
//
// The order holds a reference on its step for its whole life, so the step
// outlives every order about it. While a machine queue holds the order it
// also sits on the step's list of pending orders (cmStep::enqueued, which
// takes a reference on the order; cmStep::dequeued drops it again), so
// that a step that ends can purge what is still queued about it.
#ifndef CM_TX_OUTBOUNDSTEPTRANSACTION_H
#define CM_TX_OUTBOUNDSTEPTRANSACTION_H

#include "cvapi/process/TransAction.h"

class MachineQueue;
class cmStep;

class OutboundStepTransAction : public OutboundTransAction {
  public:
    // A non-null step gets a reference, given back by the destructor.
    OutboundStepTransAction(int code, SocketType socket, cmStep *step);
    ~OutboundStepTransAction() override;

    // The queue's hook, then the step's list (the step's answer when there
    // is a step, else the base's).
    int enqueued(MachineQueue *queue) override;
    // Off the step's list first, then the queue's hook.
    void dequeued() override;

    cmStep *step() const { return _step; }

  protected:
    cmStep *_step;  // a reference
};

#endif
