// The transactions the starter serves, beside 128 (JobStepCommand.h).
//
// Each class reads what its sender writes and answers as its own work
// says; the classes here are the frame: the table rows exist, a connection
// that sends one of them is served, and until the class's work comes each
// one only skips the rest of its record and answers nothing.
#ifndef STARTER_TX_STARTERSERVED_H
#define STARTER_TX_STARTERSERVED_H

#include "cvapi/process/TransAction.h"

class StarterStandInTransaction : public InboundTransAction {
  public:
    StarterStandInTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override;
};

#define STARTER_STAND_IN(Class)                                                   \
    class Class : public StarterStandInTransaction {                              \
      public:                                                                     \
        Class(CvStream *s, Machine *m) : StarterStandInTransaction(s, m) {}        \
    }

STARTER_STAND_IN(PingInboundTransaction);                      // 75
STARTER_STAND_IN(SendJobInboundTransaction);                   // 88
STARTER_STAND_IN(JobLimitInboundTransaction);                  // 78
STARTER_STAND_IN(StartupFailureInboundTransaction);            // 87
STARTER_STAND_IN(InitiateExecInboundTransaction);              // 64
STARTER_STAND_IN(QueryJobInboundTransaction);                  // 31
STARTER_STAND_IN(CompleteJobInboundTransaction);               // 89
STARTER_STAND_IN(StarterCkptOrderInboundTransaction);          // 94
STARTER_STAND_IN(StarterCkptUpdateInboundTransaction);         // 93
STARTER_STAND_IN(PreemptInboundTransaction);                   // 95
STARTER_STAND_IN(UnpreemptInboundTransaction);                 // 96
STARTER_STAND_IN(TaskInstancePidsUpdateInboundTransAction);    // 122
STARTER_STAND_IN(VqJobInfoInboundTransaction);                 // 151
STARTER_STAND_IN(MoveSpoolJobsInboundTransaction);             // 156
STARTER_STAND_IN(SendMasterPortInboundTransaction);            // 163
STARTER_STAND_IN(SendTaskStatusInboundTransaction);            // 168
STARTER_STAND_IN(VqJobErrorInboundTransaction);                // 188

#undef STARTER_STAND_IN

#endif
