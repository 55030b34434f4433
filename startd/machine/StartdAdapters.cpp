// The machine's switch adapters as the execution daemon refreshes them.
#include "startd/machine/StartdMachine.h"

void StartdMachine::evaluateSwitch() {}
