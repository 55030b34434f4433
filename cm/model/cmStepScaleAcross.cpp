// Operations the start code calls for every step: the oldest daemon
// version among the step's machines (orders are encoded for the oldest
// peer).
#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/dprintf.h"

void cmStep::updateOldestCVVersion()
{
    UiLink<cmMachine> *c = nullptr;
    for (cmMachine *m = getFirstMachine(c); m != nullptr; m = getNextMachine(c)) {
        CV_READ_LOCK(m->_protocol_lock, "protocol lock");
        const int version = m->_last_known_version;
        CV_UNLOCK(m->_protocol_lock, "protocol lock");
        if (version < _oldest_peer_version) {
            dprintfx(D_NEGOTIATE,
                     "The Oldest CV version of Step is %d  and the CV verison  on the machine (%s) assigned to Step is "
                     "%d.\n",
                     _oldest_peer_version, m->name().chars(), version);
            _oldest_peer_version = version;
        }
    }
}

void cmStep::waitForDistribute()
{
    ScaleAcrossStepData *d = getScaleAcross();
    if (d != nullptr)
        scale_across_wait_for_distribute(d->_cluster_states, id().chars());
}

void cmStep::getScaleAcrossActiveSynchronizedClusters(std::vector<CvMCluster *> &out)
{
    ScaleAcrossStepData *d = getScaleAcross();
    if (d != nullptr && cm::thecm != nullptr)
        scale_across_synchronized_clusters(d->_cluster_states, cm::thecm->_cluster_states, out);
}
