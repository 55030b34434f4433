#include "cm/core/PeriodicTimers.h"

#include "cvapi/base/dprintf.h"

void ShowThreadCountTimer::IntervalAction() {}
void MonitorMachinesTimer::IntervalAction() {}
void CleanVqPartitionsTimer::IntervalAction() {}
void RebalanceTimer::IntervalAction() {}
void MonitorLocalCMsTimer::IntervalAction() {}
