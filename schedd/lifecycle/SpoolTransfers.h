// What the starters of a job's steps fetch from the job queue daemon.
//
// 59 "SendExecutable": request: a string, the step id. Reply: an int (1:
// the executable follows, 0: it cannot be found or opened), end of record;
// with 1, the step's spool executable as one file transfer.
// 81 "SendCredentials": request: a string, the step id. Reply: the job's
// credential as one element (route flag 0x25000051), end of record.
//
// Both serve only a daemon identity (root, CORV_USER, or this daemon's own
// user) calling from the address of one of the step's machines; anything
// else, and an unknown step, gets no reply at all.
#ifndef SCHEDD_LIFECYCLE_SPOOLTRANSFERS_H
#define SCHEDD_LIFECYCLE_SPOOLTRANSFERS_H

#include "cvapi/process/TransAction.h"

class ScheddStep;

class SendExecutableInboundTransaction : public InboundTransAction {
  public:
    SendExecutableInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override;

  private:
    string _step_id;
};

class SendCredentialsInboundTransaction : public InboundTransAction {
  public:
    SendCredentialsInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override;

  private:
    string _step_id;
};

// 1 when `who` is a daemon identity calling from one of the step's
// machines (by address).
int cv_step_machine_peer(ScheddStep *step, const CvIdentity &who);
// The index of that machine in the step's machine array, or -1.
int cv_step_machine_index_of_peer(ScheddStep *step, const CvIdentity &who);

#endif
