// The negotiator's periodic timers, owned by the process object:
//   ShowThreadCount    transaction statistics (every 300 s with D_ACCOUNT)
//   MonitorMachines    notices machines whose daemons stopped reporting
//   CleanVqPartitions  removes unused partitions of the parallel machine
//   Rebalance          recomputes the system priority of waiting steps
//   MonitorLocalCMs    polls the local central managers (scale-across main)
#ifndef CM_CORE_PERIODICTIMERS_H
#define CM_CORE_PERIODICTIMERS_H

#include "cvapi/threads/IntervalTimer.h"

class cmStep;

// Collects the steps that pass check_step, then acts on each.
class ScanSteps {
public:
    virtual ~ScanSteps() {}
    virtual int check_step(cmStep *) { return 1; }
    virtual void process_step(cmStep *) {}
};

class ShowThreadCountTimer : public IntervalTimer {
public:
    ~ShowThreadCountTimer() override { stop_and_wait(); }
    void IntervalAction() override;
};

class MonitorMachinesTimer : public IntervalTimer {
public:
    ~MonitorMachinesTimer() override { stop_and_wait(); }
    int lock_needed() override { return 0; }
    void IntervalAction() override;
};

class CleanVqPartitionsTimer : public IntervalTimer {
public:
    ~CleanVqPartitionsTimer() override { stop_and_wait(); }
    void IntervalAction() override;
};

class RebalanceTimer : public ScanSteps, public IntervalTimer {
public:
    RebalanceTimer() : _collecting(0) {}
    ~RebalanceTimer() override { stop_and_wait(); }
    int lock_needed() override { return 0; }
    void IntervalAction() override;

private:
    int _collecting;
};

class MonitorLocalCMsTimer : public IntervalTimer {
public:
    ~MonitorLocalCMsTimer() override { stop_and_wait(); }
    void IntervalAction() override;
};

#endif
