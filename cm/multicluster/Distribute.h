// Distribution of scale-across jobs from the main cluster to the local
// clusters of a multi-cluster set, and the local clusters' reports that a
// distributed copy arrived.
//
// Main cluster: distribute_job chooses the local clusters of a job (its
// cluster information's request list, or every local cluster for an empty
// list or "any"), marks each chosen one SENT in the first step's arrival
// states and asks the job's job queue daemon to pass the job on
// (DistributeJob, 173). The clusters not chosen give the step one reason
// line each ("Cluster %s: ...\n", kept in the step's distribution reasons,
// shown as its query message). The daemon reports a cluster it could not
// reach with DistributeFail (183).
//
// Local cluster: the arrival of a distributed copy (0x2000) is reported to
// the main central manager as a MetaResponseStepArrived; the main cluster
// applies it only from a cluster whose entry is SENT or TIMEOUT.
//
// DistributeJob 173, to the job's job queue daemon (stream):
//   request  string job id; the cluster names as one string array element
//            (type 55); end of record
//   reply    int ack: 0 taken; any other value puts the listed clusters
//            that are SENT back to NOT_SENT, so that the next distribution
//            sends them again
//   Retried after a failed send three times (four sends), then given up.
//
// DistributeFail 183, from a job queue daemon of this cluster (MUNGE,
// daemon account):
//   request  string step id; int reason; string cluster name; end of record
//   reply    int 1; end of record (before any check)
//   Applied only for a step of a job of that daemon and a cluster the step
//   was sent to: reason 1 puts the cluster back to NOT_SENT (sent again by
//   the next distribution), any other makes it TIMEOUT.
#ifndef CM_MULTICLUSTER_DISTRIBUTE_H
#define CM_MULTICLUSTER_DISTRIBUTE_H

#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/process/TransAction.h"

class CvMCluster;
class cmJob;
class cmStep;

// Main cluster. A null job does nothing.
void distribute_job(cmJob *job);
// One cluster's decision for `step` (caller holds the step's
// "_scale_across_lock" for writing): appended to `list` and marked SENT
// when it is up with a known contact and not SENT, RECEIVED or TIMEOUT
// already; else its reason is added to the step's distribution reasons and
// a cluster without an entry gets one with NOT_SENT.
void insert_sending_list(cmStep *step, CvMCluster *cluster, Vector<string> &list);

// Local cluster: reports the arrival of the distributed step `step_id` to
// the main central manager (nothing when no member is MAIN).
void distributed_step_arrived(const string &step_id);

// The step intake: a step newly filed, and a step received again while the
// negotiator holds it (`existing` the filed one, `received` the copy).
// Both take the step's lock themselves.
void processNewScaleAcrossStep(cmStep *step);
void processDuplicateScaleAcrossStep(cmStep *existing, cmStep *received);

class DistributeJobOutboundTransaction : public OutboundTransAction {
  public:
    enum { CODE = 173, RETRY_LIMIT = 3 };
    // Takes a reference on the job and copies the list.
    DistributeJobOutboundTransaction(cmJob *job, const Vector<string> &clusters);
    ~DistributeJobOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override;

    cmJob *_job;  // a reference
    Vector<string> _clusters;
};

#endif
