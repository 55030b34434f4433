// Least forms of what the orders to execution daemons do to a step when a
// machine refuses or cannot be reached: each logs the call and changes
// nothing yet. The vacate, reject and completion handling replace them.
#include "cvapi/base/dprintf.h"
#include "schedd/core/LmDaemon.h"

namespace {

void log_call(const char *what, ScheddStep *step, int index) {
    dprintfx(D_SCHEDD, "%s: step %s, machine index %d.\n", what, step ? step->stepId.chars() : "", index);
}

}  // namespace

void LmDaemon::rejectStep(ScheddStep *step, int machineIndex) { log_call("rejectStep", step, machineIndex); }

void LmDaemon::forceIdle(ScheddStep *step, int machineIndex) { log_call("forceIdle", step, machineIndex); }

void LmDaemon::forceRemove(ScheddStep *step, int machineIndex) { log_call("forceRemove", step, machineIndex); }

void LmDaemon::forceRemoveByMachine(ScheddStep *step, CvMachine *machine) {
    dprintfx(D_SCHEDD, "forceRemoveByMachine: step %s, machine %s.\n", step ? step->stepId.chars() : "",
             machine ? machine->name().chars() : "");
}

void LmDaemon::purgeIdle(ScheddStep *step, int machineIndex) { log_call("purgeIdle", step, machineIndex); }
