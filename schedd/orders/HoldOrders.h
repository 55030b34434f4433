// The central manager's flag, priority and not-run orders about one step,
// and the daemon's own hold requests to the central manager.
//
//   4  JobFlags   body: step id (string), the step's whole new flags word
//                 (int); from a peer of version 160 or later also the user
//                 hold time and the last hold time (ints), from 161 the last
//                 system hold time (int). The times are read only for a
//                 step that is found and not removed, completed or being
//                 removed. Reply: int 1; nothing when a field cannot be
//                 read. A central manager that changes several steps of a
//                 job at once follows the first step's fields with the
//                 count of further steps and their fields in the same form
//                 (every time the version carries); the order is read
//                 whole, each job it changes is written once, and the reply
//                 is the number of steps it carried.
//   5  JobPrio    body: step id (string), user priority (int). Reply: int
//                 1; nothing when a field cannot be read.
//   65 JobNotRun  body: step id (string), the central manager's reasons
//                 (string). Reply: int -1 when a field cannot be read,
//                 otherwise int 1 (also for a step this daemon does not
//                 hold).
//
// Only a daemon identity connecting from the configured central manager
// may send them (InboundCmTransAction). A flag or priority order for a step
// this daemon does not hold is answered 1 and the step reported removed
// (code 8, the step id alone), so that both daemons drop it; for a step
// that is removed, completed or being removed, 1 and a Removed report.
// A new flags word or priority is written to the job queue file (and
// synced) before the answer; when the write fails the step keeps its old
// values, so that memory and file agree.
//
// Hold (40) to the central manager: one CvHoldParms record (command type
// 2, command code 58, the daemon's user, one step id or one job id), then
// the end of the record; the one-int answer is read and not judged. Sent
// at most six times (ScheddHoldOutboundTransaction::reInit).
#ifndef SCHEDD_ORDERS_HOLDORDERS_H
#define SCHEDD_ORDERS_HOLDORDERS_H

#include "cvapi/model/CmdRecords.h"
#include "cvapi/process/TransAction.h"
#include "schedd/core/CmLink.h"

class JobFlagsInboundTransaction : public InboundCmTransAction {
  public:
    JobFlagsInboundTransaction(CvStream *s, Machine *m) : InboundCmTransAction(s, m) {}
    int do_command() override;
};

class JobPrioInboundTransaction : public InboundCmTransAction {
  public:
    JobPrioInboundTransaction(CvStream *s, Machine *m) : InboundCmTransAction(s, m) {}
    int do_command() override;
};

class JobNotrunInboundTransaction : public InboundCmTransAction {
  public:
    JobNotrunInboundTransaction(CvStream *s, Machine *m) : InboundCmTransAction(s, m) {}
    int do_command() override;
};

class ScheddHoldOutboundTransaction : public OutboundTransAction {
  public:
    enum { CODE = 40, LIMIT = 5 };
    // Takes one reference on the parameters (dropped by the destructor).
    explicit ScheddHoldOutboundTransaction(CvHoldParms *parms);
    ~ScheddHoldOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override;

    // The first step id of the parameters ("" for a job hold).
    string stepName() const;

    CvHoldParms *_parms;
    int _retries;
    int _limit;
};

#endif
