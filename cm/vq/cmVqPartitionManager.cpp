// The partition manager: it keeps the control system's partitions once the
// partitions are modelled; until then it holds none, a partition query
// fails and the clean-up has nothing to do.
#include "cm/vq/cmVq.h"
#include "cvapi/base/dprintf.h"

cmVqPartitionManager::cmVqPartitionManager(cmVqMachine *m) : machine(m) {}

int cmVqPartitionManager::loadPartitions(cmVqMachine *, const Vector<string> &names) {
    dprintfx(D_ALWAYS, "VQ: %s: partitions are not kept by this negotiator (%d asked)\n", __PRETTY_FUNCTION__,
             names.size());
    return 1;
}

void cmVqPartitionManager::garbageCollector() {}
