// The transactions the starter serves, beside 128 (JobStepCommand.h).
//
//   code  from               reads                      answers
//   75    execution daemon   nothing                    int 1
//   88    execution daemon   nothing                    the job (0x54000058), the pid
//   64    execution daemon   nothing                    nothing (initiate execution)
//   89    execution daemon   nothing                    nothing (complete order)
//   95    execution daemon   nothing                    nothing (preempt)
//   96    execution daemon   nothing                    nothing (resume)
//   122   partition manager  int count, count pids      int 1
//   156   execution daemon   string: new schedd host    int 1
//   31    querying client    QueryParms                 the full job (0x5100001f) when
//                                                       there is one, then the integer 9
//   163   execution daemon   int port, string host      nothing
//   168   another starter    int task, status, limit    nothing
//   87    a child of the     int pid, string message    int 1 (then the child's
//         starter                                       start-up failure is judged)
//   78    execution daemon   int kind, CvLimit          nothing (the job limit)
// All but 75 act on the job manager: before one exists the transaction is
// logged and its record skipped, nothing answered. 122 refuses a count
// below 0 or above the step's task instances.
//
//   94    execution daemon   CkptParms                  nothing (the order goes to
//                                                       the job manager)
//   93    execution daemon   CkptUpdateData             int accepted, for a request
//                                                       (CkptTransactions.h)
//   151   a local process    nothing                    the step's partition id, its
//                                                       step id (strings); then reads
//                                                       one int
//   188   a local process    as 151                     as 151; then the step is
//                                                       rejected (its partition failed)
#ifndef STARTER_TX_STARTERSERVED_H
#define STARTER_TX_STARTERSERVED_H

#include "cvapi/process/TransAction.h"

class JobMgr;

// The base of the starter's own served transactions.
class StarterInboundTransaction : public InboundTransAction {
  public:
    StarterInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}

  protected:
    // The job manager; null (logged with `name`, status 0: the connection
    // ends unanswered) when none exists yet.
    JobMgr *manager(const char *name);
    // Ends the reply record (traced under D_STREAM).
    int endRecord();
};

#define STARTER_SERVED(Class)                                               \
    class Class : public StarterInboundTransaction {                        \
      public:                                                               \
        Class(CvStream *s, Machine *m) : StarterInboundTransaction(s, m) {} \
        int do_command() override;                                          \
    }

STARTER_SERVED(PingInboundTransaction);                    // 75
STARTER_SERVED(SendJobInboundTransaction);                 // 88
STARTER_SERVED(InitiateExecInboundTransaction);            // 64
STARTER_SERVED(QueryJobInboundTransaction);                // 31
STARTER_SERVED(CompleteJobInboundTransaction);             // 89
STARTER_SERVED(PreemptInboundTransaction);                 // 95
STARTER_SERVED(UnpreemptInboundTransaction);               // 96
STARTER_SERVED(TaskInstancePidsUpdateInboundTransAction);  // 122
STARTER_SERVED(MoveSpoolJobsInboundTransaction);           // 156
STARTER_SERVED(SendMasterPortInboundTransaction);          // 163
STARTER_SERVED(SendTaskStatusInboundTransaction);          // 168
STARTER_SERVED(StartupFailureInboundTransaction);          // 87
STARTER_SERVED(JobLimitInboundTransaction);                // 78
STARTER_SERVED(StarterCkptOrderInboundTransaction);        // 94
STARTER_SERVED(StarterCkptUpdateInboundTransaction);       // 93
STARTER_SERVED(VqJobInfoInboundTransaction);               // 151
STARTER_SERVED(VqJobErrorInboundTransaction);              // 188

#undef STARTER_SERVED

#endif
