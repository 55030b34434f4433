// The framework's hooks for a cluster whose central manager came up or
// went down: the job queue daemon only sets or clears the cluster's up
// flag, at once and in the calling thread (see LmDaemon.h).
#include "cvapi/model/CvMCluster.h"
#include "schedd/core/LmDaemon.h"

void LmDaemon::startClusterUpThread(CvMCluster *cluster) {
    if (cluster) cluster->set_cluster_up(true);
}

void LmDaemon::startClusterDownThread(CvMCluster *cluster) {
    if (cluster) cluster->set_cluster_up(false);
}
