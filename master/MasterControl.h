// Control orders: cvctl's Control (71), the orders the master turns them
// into for the daemons of its own machine, RequestSchedType (51) and
// DisableSavelog (121).
//
// Control: one CtlParms record in; one int out (0 accepted, -1 not an
// administrator), written and flushed before the operation runs. The
// sender is judged by the connection's authenticated identity, never by
// the user name the record carries.
//
// Orders (stream, on the execution daemon's or job queue daemon's queue of
// this machine, or the negotiator's):
//   45 drain, 46 resume, 47 flush, 48 suspend        no body
//   61 accounting event, 85 drain classes, 86 resume classes   the record
//   111 logging, 112 log saving, 113 accounting, 145 reservation accounting
//                                                    one int element; one int read back
//   170 dump the log buffer                          no body
// Retries: 45-86 while the master runs and the slot still holds the daemon
// the order was made for; 111-145 at most three; 170 none.
#ifndef MASTER_MASTERCONTROL_H
#define MASTER_MASTERCONTROL_H

#include "cvapi/process/TransAction.h"

class CtlParms;
class DaemonProcess;

// The master's word for a control operation ("DRAINSTARTD"), or null for
// an operation the master does not know.
const char *master_control_word(int operation);

class ControlCommand : public InboundTransAction {
  public:
    ControlCommand(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override;
    static void recycleThread(void *master);
};

class RequestSchedTypeInboundTransaction : public InboundTransAction {
  public:
    RequestSchedTypeInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    int commandFilter() override;
    int do_command() override;
    // The scheduler type as a peer of `version` is told it.
    static int schedTypeFor(int version, int schedType, int preemptType);
};

class DisableSavelogCommandIn : public InboundTransAction {
  public:
    DisableSavelogCommandIn(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int commandFilter() override;
    int do_command() override;
};

// 45-48, 61, 85, 86: retried while the master runs and `slot` still holds
// the daemon the order was made for.
class MasterOrder : public OutboundTransAction {
  public:
    MasterOrder(int code, int slot, CtlParms *parms = nullptr);
    ~MasterOrder() override;
    int do_command() override;
    int reInit(int failures) override;
    CtlParms *parms() const { return _parms; }

  private:
    int _slot;
    DaemonProcess *_daemon;  // one reference
    CtlParms *_parms;        // one reference, or null
};

class DrainCommand : public MasterOrder {
  public:
    explicit DrainCommand(int slot) : MasterOrder(45, slot) {}
};
class ResumeCommand : public MasterOrder {
  public:
    explicit ResumeCommand(int slot) : MasterOrder(46, slot) {}
};
class FlushCommand : public MasterOrder {
  public:
    FlushCommand() : MasterOrder(47, 2) {}
};
class SuspendCommand : public MasterOrder {
  public:
    SuspendCommand() : MasterOrder(48, 2) {}
};
class AcctEventCommand : public MasterOrder {
  public:
    explicit AcctEventCommand(CtlParms *p) : MasterOrder(61, 2, p) {}
};
class DrainClassCommand : public MasterOrder {
  public:
    explicit DrainClassCommand(CtlParms *p) : MasterOrder(85, 2, p) {}
};
class ResumeClassCommand : public MasterOrder {
  public:
    explicit ResumeClassCommand(CtlParms *p) : MasterOrder(86, 2, p) {}
};

// 111, 112, 113, 145: value 1 turns the function on, anything else off.
class BinaryControlCommand : public OutboundTransAction {
  public:
    BinaryControlCommand(int code, int value);
    int do_command() override;
    int reInit(int failures) override;
    int retries() const { return _retries; }

  private:
    int _value;
    int _retries;
};

class DumplogsCommand : public OutboundTransAction {
  public:
    DumplogsCommand() : OutboundTransAction(170, STREAM) {}
    int do_command() override;
    int reInit(int failures) override;
};

#endif
