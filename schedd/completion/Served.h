// Transactions the job queue daemon serves at the end of a dispatch and
// for the processes of a running step (each record closed by an end of
// record):
//
//   89  CompleteJobInboundTransaction <- a job's API client: the job id
//       (string) and, from peers of version 80 or more, its submission time
//       (int); answer: int 0, or -1 (unknown job, one being completed,
//       another submission time, an unreadable request). Only the job's
//       owner, a daemon identity or an administrator may complete a job.
//   88  SendJobStepInboundTransaction <- a step's starter: the step id;
//       answer: int 1 (then the job, holding only that step, under the route
//       flag 0x25000058, and the starter's int acknowledgement in a record
//       of its own) or 0 for a step this daemon does not know.
//   164 MpichReadyInboundTransaction <- the master task's starter: the step
//       id and the master's port (int); no answer.
//   166 MpichTerminateStepInboundTransaction <- a starter: the step id and
//       an error text; the text joins the step's messages and the step is
//       removed. No answer.
// 88, 164 and 166 are taken only from daemon identities on one of the
// step's machines.
#ifndef SCHEDD_COMPLETION_SERVED_H
#define SCHEDD_COMPLETION_SERVED_H

#include "cvapi/base/cvstring.h"
#include "cvapi/process/TransAction.h"

class ScheddStep;

class CompleteJobInboundTransaction : public InboundTransAction {
  public:
    CompleteJobInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override;
};

class SendJobStepInboundTransaction : public InboundTransAction {
  public:
    SendJobStepInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override;
    // Of the job's steps only the requested one travels.
    int enableRoute(Element *e) override;

  private:
    string _step_id;
};

class MpichReadyInboundTransaction : public InboundTransAction {
  public:
    MpichReadyInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override;

  private:
    string _step_id;
    int _port = 0;
};

class MpichTerminateStepInboundTransaction : public InboundTransAction {
  public:
    MpichTerminateStepInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override;

  private:
    string _step_id;
    string _error;
};

// 1 when the connection's identity is a daemon's and it comes from one of
// the step's machines (logged and refused otherwise).
int schedd_peer_is_step_machine(TransAction *tx, ScheddStep *step, const char *what);

#endif
