// What the backfill pass asks of the local cluster's place in a
// multi-cluster, and of a step's variables (HardDispatching.cpp,
// QueueDispatching.cpp).
#ifndef CM_SCHED_PASSROLES_H
#define CM_SCHED_PASSROLES_H

#include "cm/model/cmStep.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/StepVars.h"

namespace bf_pass {

// Step variable flags the pass reads.
enum {
    SV_SCALE_ACROSS = 0x200,
    SV_MAPPED_COPY = 0x2000,  // a main cluster's step mapped onto this cluster
    SV_DSTG_APPLICATION = 0x400,
    SV_DSTG_INBOUND = 0x800,
    SV_DSTG_OUTBOUND = 0x1000,
};

inline int sv_flags(cmStep *s) { return s->stepVars() != nullptr ? s->stepVars()->_flags : 0; }

inline bool multicluster() {
    CvCluster *cl = CvConfigTree::cluster();
    return cl != nullptr && cl->multicluster();
}

// The main cluster of a scale-across set.
inline bool scale_across_main() {
    CvCluster *cl = CvConfigTree::cluster();
    return cl != nullptr && cl->multicluster() && cl->scale_across_main();
}

// A local cluster of a scale-across set (one names a main cluster).
inline bool scale_across_local() {
    CvCluster *cl = CvConfigTree::cluster();
    return cl != nullptr && cl->multicluster() && !cl->scale_across_main() && cl->main_cluster().length() > 0;
}

}  // namespace bf_pass

#endif
