// A remote job's routing record (see ClusterInfo.h).
#include "cvapi/model/ClusterInfo.h"

namespace {
// The four tests here share one form: the table below passes the record as a plain Context, and
// the cast back holds because only ClusterInfo rows use them. The stream is ignored, so the answer
// depends on the record alone.
int ci_has_sending_host(Context *c, CvStream &) {
    return !static_cast<ClusterInfo *>(c)->_sending_host.empty();
}
int ci_has_home_schedd(Context *c, CvStream &) {
    return !static_cast<ClusterInfo *>(c)->_home_schedd.empty();
}
// Tests the host only. _return_port has an unconditional row in the table, so a port can travel
// without a return host.
int ci_has_return_host(Context *c, CvStream &) {
    return !static_cast<ClusterInfo *>(c)->_return_host.empty();
}
// An empty string counts as not set, so a job identity that is present but empty cannot be told
// from a missing one.
int ci_has_job_identity(Context *c, CvStream &) {
    return !static_cast<ClusterInfo *>(c)->_job_identity.empty();
}
}  // namespace

// The first twelve rows are unconditional and the last four each depend on a test above. A new
// optional string needs both a test and a CV_FIELD_IF row; with a plain CV_FIELD row it would not
// be left out when empty.
CV_FIELD_TABLE(ClusterInfo, Context, CV_FIELD(ClusterInfo, _request_kind, CV_CI_REQUEST_KIND, "RequestKind"),
               CV_FIELD(ClusterInfo, _metric_request, CV_CI_METRIC_REQUEST, "MetricRequest"),
               CV_FIELD(ClusterInfo, _metric_reply_move, CV_CI_METRIC_REPLY_MOVE, "MetricReplyMove"),
               CV_FIELD(ClusterInfo, _requested_clusters, CV_CI_REQUESTED_CLUSTERS, "RequestedClusters"),
               CV_FIELD(ClusterInfo, _scheduling_cluster, CV_CI_SCHEDULING_CLUSTER, "SchedulingCluster"),
               CV_FIELD(ClusterInfo, _submitting_cluster, CV_CI_SUBMITTING_CLUSTER, "SubmittingCluster"),
               CV_FIELD(ClusterInfo, _sending_cluster, CV_CI_SENDING_CLUSTER, "SendingCluster"),
               CV_FIELD(ClusterInfo, _move_user, CV_CI_MOVE_USER, "MoveUser"),
               CV_FIELD(ClusterInfo, _outbound_schedds, CV_CI_OUTBOUND_SCHEDDS, "OutboundSchedds"),
               CV_FIELD(ClusterInfo, _inbound_schedds, CV_CI_INBOUND_SCHEDDS, "InboundSchedds"),
               CV_FIELD(ClusterInfo, _inbound_host, CV_CI_INBOUND_HOST, "InboundHost"),
               CV_FIELD(ClusterInfo, _return_port, CV_CI_RETURN_PORT, "ReturnPort"),
               CV_FIELD_IF(ClusterInfo, _sending_host, CV_CI_SENDING_HOST, "SendingHost",
                           ci_has_sending_host),
               CV_FIELD_IF(ClusterInfo, _home_schedd, CV_CI_HOME_SCHEDD, "HomeSchedd", ci_has_home_schedd),
               CV_FIELD_IF(ClusterInfo, _return_host, CV_CI_RETURN_HOST, "ReturnHost", ci_has_return_host),
               CV_FIELD_IF(ClusterInfo, _job_identity, CV_CI_JOB_IDENTITY, "JobIdentity",
                           ci_has_job_identity))
