// The per-step orders to execution daemons (see StepOrders.h). The order
// classes and their machine queues come with the orders part of the
// daemon; until then an order cannot be queued and says so.
#include "schedd/completion/StepOrders.h"

#include "cvapi/base/dprintf.h"
#include "schedd/core/LmDaemon.h"

namespace {
int not_queued(ScheddStep *step, int index, int code) {
    const char *m = step && index >= 0 && index < step->machineCount() ? step->machines[size_t(index)].chars() : "";
    dprintfx(D_ALWAYS, "Order %d for step %s to %s cannot be queued: no queue to its execution daemon.\n", code,
             step ? step->stepId.chars() : "", m);
    return 0;
}
}  // namespace

int queueCompleteJobOrder(ScheddStep *step, int index) { return not_queued(step, index, 89); }

int queueStartdVacateOrder(ScheddStep *step, int index) { return not_queued(step, index, 56); }
