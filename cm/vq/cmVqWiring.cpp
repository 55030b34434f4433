// The wiring tables of the scheduling model: one list per connection type,
// dimension and length. They are made with the model and filled by the
// partitions' wiring search, which this negotiator does not run yet.
#include "cm/vq/cmVq.h"
#include "cvapi/base/dprintf.h"

void cmVqMachine::computeSizeToWirings() {
    dprintfx(D_VELQUON, "VQ: computeSizeToWirings: no wirings are computed\n");
}
