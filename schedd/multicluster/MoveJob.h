// Moving an idle job to another cluster at the job queue daemon that owns
// it, the end of such a move, and a duplicate remote job.
//
// 143 MoveJob, from this cluster's central manager: one CvMoveJobParms;
//   answered -1 (end of record) as soon as it is read. Every step must be
//   idle: each is marked being moved (flag 0x2, the flags it had before
//   saved in its variables), the job's cluster information is set for a
//   move to the request's cluster, and the steps are stored before the
//   job is sent (137 when this daemon is an outbound daemon for the
//   cluster, else 138 to the first outbound daemon of this cluster). A
//   refusal or failure goes to the waiting command (type 1, data 1, 143):
//   -33 no such job, -32 a step not idle or already being moved, -34 the
//   steps could not be stored, -4 no outbound daemon, or the send's
//   result; the marks this move set are taken off again and the central
//   manager is asked to release the job (not when a step was already
//   being moved: that move goes on).
//
// 144 RemoveMovedJob, between the job queue daemons of this cluster (only
//   from a daemon identity): string job id, int result; answered 1 (-1
//   when it cannot be read). 0: the other cluster holds the job; the owner
//   is mailed and every step removed. Otherwise the marks go and the
//   central manager is asked to release the job.
//
// 148 RemoveDuplicateRemoteJob, from this cluster's central manager:
//   string job id; answered 1 (-1 when it cannot be read). The job was
//   sent to a cluster that holds one of that name: the owner is mailed and
//   every step is removed without its end reaching the central manager.
//
// RemoveMovedJobOutboundTransaction (144): sent five more times after a
// failed send, then given up (the owning daemon's job stays).
#ifndef SCHEDD_MULTICLUSTER_MOVEJOB_H
#define SCHEDD_MULTICLUSTER_MOVEJOB_H

#include "cvapi/base/cvstring.h"
#include "cvapi/process/TransAction.h"
#include "schedd/core/CmLink.h"

class ScheddJob;

class MoveJobInboundTransaction : public InboundCmTransAction {
  public:
    MoveJobInboundTransaction(CvStream *s, Machine *m) : InboundCmTransAction(s, m) {}
    int do_command() override;
};

class RemoveMovedJobInboundTransaction : public InboundTransAction {
  public:
    RemoveMovedJobInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int commandFilter() override;
    int do_command() override;
};

class RemoveDuplicateRemoteJobInboundTransaction : public InboundCmTransAction {
  public:
    RemoveDuplicateRemoteJobInboundTransaction(CvStream *s, Machine *m) : InboundCmTransAction(s, m) {}
    int do_command() override;
};

class RemoveMovedJobOutboundTransaction : public OutboundTransAction {
  public:
    enum { CODE = 144 };
    RemoveMovedJobOutboundTransaction(const string &jobId, int result);
    int do_command() override;
    int reInit(int failures) override;

    string jobId;
    int result;
    int retryCount = 0;
    int retryLimit = 5;
};

// Queues 144 with `result` to the job queue daemon `host` of this cluster
// (its stream port): 1 when queued.
int schedd_queue_moved_job_end(const string &host, const string &jobId, int result);

// The end of a move of a job this daemon owns: 0 the other cluster holds
// it (the owner is mailed, every step removed); otherwise the marks go and
// the central manager is asked to release the job. Nothing for a job whose
// move is not under way.
void schedd_end_move(ScheddJob *job, int result);
// The end of a move as the daemon that sent the job sees it: ended here
// when this daemon owns the job, else told to its owner (144).
void schedd_move_ended(ScheddJob *job, int result);

// Takes the move marks off every step of the job (their flags as before
// the move) and stores them.
void schedd_unmark_moved_job(ScheddJob *job);

#endif
