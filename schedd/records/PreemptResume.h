// The central manager's preempt and resume orders about one step
// (InboundCmTransAction: only a daemon identity connecting from the current
// central manager may send them).
//
//   95 JobPreempt  body: step id (string), preempting step id (string)
//   96 JobResume   body: step id (string)
//
// Reply, one record: int 1, written as soon as the body was read and before
// the order is carried out; nothing when a field cannot be read. A step this
// daemon does not hold is reported to the central manager as removed (code
// 8, the step id alone). A step that is not running or preempted (Idle,
// Complete Pending, Vacate Pending, Completed, Remove Pending, Removed)
// keeps its state. Otherwise the step becomes Preempt Pending (Resume
// Pending), the order goes down the tree of the step's execution daemons as
// one hierarchical job command, and the step is stored; the machines'
// status reports complete the change (LmDaemon::resumeStep for a resume).
#ifndef SCHEDD_RECORDS_PREEMPTRESUME_H
#define SCHEDD_RECORDS_PREEMPTRESUME_H

#include "schedd/core/CmLink.h"

class JobPreemptInboundTransaction : public InboundCmTransAction {
  public:
    JobPreemptInboundTransaction(CvStream *s, Machine *m) : InboundCmTransAction(s, m) {}
    int do_command() override;
};

class JobResumeInboundTransaction : public InboundCmTransAction {
  public:
    JobResumeInboundTransaction(CvStream *s, Machine *m) : InboundCmTransAction(s, m) {}
    int do_command() override;
};

#endif
