// What the multi-cluster work of the job queue daemon needs of the link
// between clusters.
#ifndef SCHEDD_MULTICLUSTER_REMOTELINK_H
#define SCHEDD_MULTICLUSTER_REMOTELINK_H

#include "cvapi/base/cvstring.h"
#include "cvapi/process/CvIdentity.h"

class MachineQueue;

// The configured cluster whose link the connection came over; "" for a
// connection of this cluster (or anything else).
string schedd_link_cluster(const CvIdentity &peer);
// The queue to the job queue daemon `host` of cluster `cluster` (over the
// link when the set asks for it); null when there is none.
MachineQueue *schedd_cluster_queue(const string &cluster, const string &host);

#endif
