// The central manager's removal orders about one step (InboundCmTransAction:
// only a daemon identity connecting from the current central manager may
// send them).
//
//   6   JobRemove    body: step id (string), user name (string)
//   133 JobTerminate body: step id (string), user name (string), terminate
//                    type (int, TerminateType_t: 0 remove, 1 vacate, 2
//                    vacate and user hold, 3 vacate and system hold; any
//                    other value: nothing). An interactive step is never
//                    vacated: every kind removes it.
//
// Reply, one record: int -1 when a field cannot be read or the step id is
// empty, otherwise int 1 (also for a step this daemon does not hold; that
// step is reported to the central manager as removed, code 8 with the step
// id alone, so that both daemons drop it). The user name is recorded in the
// step's messages only; it is not checked against the job's owner.
//
// A remove goes through LmDaemon::doJobRemoveCommand (completion/
// JobControl.cpp): a step without machines that still hold it ends Removed
// at once, a step on machines gets remove orders (53) to their execution
// daemons and stays Remove Pending until they report it gone.
#ifndef SCHEDD_RECORDS_JOBTERMINATE_H
#define SCHEDD_RECORDS_JOBTERMINATE_H

#include "cvapi/model/CmdRecords.h"
#include "schedd/core/CmLink.h"
#include "schedd/orders/StepOrders.h"

class JobRemoveInboundTransaction : public InboundCmTransAction {
  public:
    JobRemoveInboundTransaction(CvStream *s, Machine *m) : InboundCmTransAction(s, m) {}
    int do_command() override;
};

class JobTerminateInboundTransaction : public InboundCmTransAction {
  public:
    JobTerminateInboundTransaction(CvStream *s, Machine *m) : InboundCmTransAction(s, m) {}
    int do_command() override;
};

// The kinds of a JobTerminate order (an int on the wire); any other value
// asks for nothing but the answer.
enum TerminateType_t {
    TERMINATE_REMOVE = 0,
    TERMINATE_VACATE = 1,
    TERMINATE_VACATE_USER_HOLD = 2,
    TERMINATE_VACATE_SYSTEM_HOLD = 3
};

// The display name of a terminate type for the log ("UNKNOWN" for a value
// outside the kinds).
const char *enum_to_string(TerminateType_t type);
inline const char *terminate_type_name(int type) { return enum_to_string(static_cast<TerminateType_t>(type)); }

// A checkpoint order of this daemon's own making (command type 2): the
// abort (kind 6) of a checkpoint that a remove must wait for.
class ScheddCkptParms : public CkptParms {
  public:
    ScheddCkptParms(const string &stepId, int kind);
};

// 94: one checkpoint order to the execution daemon of the step's first
// machine (at most three tries); the one-int answer is read and not used.
// Holds a reference on the parameters.
class CkptOrderOutboundTransaction : public OutboundStepTransAction {
  public:
    enum { CODE = 94, LIMIT = 3 };
    CkptOrderOutboundTransaction(ScheddStep *step, ScheddCkptParms *parms, const string &machine);
    ~CkptOrderOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override;
    ScheddCkptParms *parms() const { return _parms; }

  private:
    ScheddCkptParms *_parms;
    string _machine;
};

// The remove of an interactive SavoPlex step whose checkpoint is running:
// the abort order queued to the step's first machine and the step marked
// for removal when the checkpoint ends. 1 queued; 0 when the step has no
// first machine (nothing waits then: the caller removes the step at once).
int schedd_queue_ckpt_abort(ScheddStep *step);

#endif
