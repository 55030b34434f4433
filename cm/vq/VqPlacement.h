// The helpers the placement of a step on the Vel Quon machine shares
// (VqScheduling.cpp, VqSmall.cpp, VqReuse.cpp): the machine-line objects of
// the negotiator, the partition slot of an Accumulator, the rounding of a
// requested size and the refusal texts of a component in use.
#ifndef CM_VQ_VQPLACEMENT_H
#define CM_VQ_VQPLACEMENT_H

#include "cm/sched/Placement.h"
#include "cm/vq/cmVq.h"
#include "cvapi/config/CvCluster.h"

class cmStep;

namespace vqplace {

// The c-nodes of one base partition of the machine.
int bpCnodes(const cmVqMachine *m);

// The rounding of a requested size: `required` the largest of the two
// minimum partition sizes and the step's vq_size; `allowed` the first of
// 16, 32, 64, 128 and 256 not below it, else the requirement rounded up to
// whole base partitions.
void roundSize(const cmVqMachine *m, const CvCluster *cl, int vqSize, int &required, int &allowed);

// Whether a candidate's reuse weight vector is to be computed: partition
// reuse on, or the manager holds a reusable partition.
bool reuseApplies(const CvCluster *cl, cmVqPartitionManager *pm);

// The slot of the accumulator: takes the candidate's reference over
// (take), or a new reference on a partition the manager holds (put); the
// partition held before is released.
void take(Accumulator *acc, cmVqPartition *p);
void put(Accumulator *acc, cmVqPartition *p);

// "busy", or "set aside for top-dog" when the component is free now while
// the window starts now and reaches into the future.
const char *useText(int useNow);

}  // namespace vqplace

#endif
