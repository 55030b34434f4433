// The link between clusters as the job queue daemon's multi-cluster work
// uses it (see RemoteLink.h).
#include "schedd/multicluster/RemoteLink.h"

#include "cvapi/process/ReturnData.h"

string schedd_link_cluster(const CvIdentity &peer) {
    return peer.method() == CvIdentity::TLS ? peer.clusterName() : string();
}

MachineQueue *schedd_cluster_queue(const string &cluster, const string &host) {
    return cv_cluster_schedd_queue(cluster, host);
}
