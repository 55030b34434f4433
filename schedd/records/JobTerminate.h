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
#include "schedd/records/CkptOrders.h"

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
inline const char *terminate_type_name(int type) {
    return enum_to_string(static_cast<TerminateType_t>(type));
}

#endif
