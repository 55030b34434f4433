// The main central manager's order to distribute a scale-across job to
// local clusters: 173 "DistributeJobCmd", taken only from this daemon's
// central manager.
//
// Body: string job identifier, then one element, the names of the chosen
// clusters (a string array, at most MAX_CLUSTERS of them). Answer: one int
// and an end of record: 0 the job was handled (whatever became of each
// cluster), 1 no such job, 2 the job has no cluster record, 3 this cluster
// has no multi-cluster record. A body that cannot be read is not answered.
//
// For each name, in order: a cluster this cluster's record does not know,
// or one without inbound job queue daemons for this cluster, is reported
// to the central manager at once (183 DistributeFail, reason 0, the job's
// first step; nothing for a job without steps); every other one gets a
// submission of the job (137, marked as a distribution, origin
// "DistributeJob") queued to its first inbound daemon. The accepted
// clusters are added to every step's cluster list (each once) before the
// submissions are queued. The job's record names this cluster as sender.
#ifndef SCHEDD_MULTICLUSTER_DISTRIBUTEJOB_H
#define SCHEDD_MULTICLUSTER_DISTRIBUTEJOB_H

#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "schedd/core/CmLink.h"

class CvMCluster;
class LmJob;
class ScheddJob;

class DistributeJobInboundTransaction : public InboundCmTransAction {
  public:
    enum { MAX_CLUSTERS = 256 };
    DistributeJobInboundTransaction(CvStream *s, Machine *m) : InboundCmTransAction(s, m) {}
    ~DistributeJobInboundTransaction() override {}
    int do_command() override;
    // The distribution proper, with the job's write lock held and the
    // local cluster's record: always 0.
    int distributeJob(CvMCluster *local);

    string _jobId;
    ScheddJob *_sj = nullptr;
    LmJob *_job = nullptr;
    Vector<string> _clusters{0, 5};
};

#endif
