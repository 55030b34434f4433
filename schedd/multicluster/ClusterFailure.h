// What the job queue daemon and the central manager tell each other when a
// cluster could not take part in a job.
//
//   183 DistributeFailOutboundTransaction -> the central manager: a
//       scale-across job could not be delivered to a cluster. Body: string
//       step id (the job's first step), int reason (1: the receiving daemon
//       was drained or could not insert the job, so the cluster is tried
//       again later; otherwise 0), string cluster name, end of record.
//       Reply: one int, one record (not judged). Sent again after a failure
//       up to five times, then given up.
//   187 ClusterFailureInboundTransaction  <- the main cluster's central
//       manager: a cluster went down. Body: string cluster name, Vector of
//       strings (count, increment, elements): the ids of this daemon's
//       steps that ran there. Answer: int 1, end of record. The cluster's
//       up mark is cleared and the steps are vacated in a thread of their
//       own (LmDaemon::forceVacatesThread); an unknown cluster changes no
//       state, an unknown step id is logged and skipped.
#ifndef SCHEDD_MULTICLUSTER_CLUSTERFAILURE_H
#define SCHEDD_MULTICLUSTER_CLUSTERFAILURE_H

#include "cvapi/base/cvstring.h"
#include "cvapi/process/TransAction.h"
#include "schedd/core/CmLink.h"

class DistributeFailOutboundTransaction : public OutboundTransAction {
  public:
    enum { CODE = 183, RETRY_LIMIT = 5 };
    DistributeFailOutboundTransaction(const string &step_id, const string &cluster, int reason);
    ~DistributeFailOutboundTransaction() override {}
    int do_command() override;
    int reInit(int failures) override;

    string _step_id;
    string _cluster_name;
    int _reason;
};

class ClusterFailureInboundTransaction : public InboundCmTransAction {
  public:
    ClusterFailureInboundTransaction(CvStream *s, Machine *m) : InboundCmTransAction(s, m) {}
    int do_command() override;
};

#endif
