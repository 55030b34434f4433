// The negotiator's periodic timers, owned by the process object, and the
// step-scan framework.
//
//   ShowThreadCount    every 300 s while D_ACCOUNT is on: the transaction
//                      counts of all machines (D_ACCOUNT)
//   MonitorMachines    every "Machine Update Interval" seconds: machines
//                      whose daemons stopped reporting are declared down,
//                      and one run later their steps are reported to their
//                      job queue daemons (cm::monitor_machines)
//   CleanVqPartitions  every 600 s with the parallel machine line: removes
//                      the partitions nobody needs
//   Rebalance          every "CM Recalculate sysprio Interval" seconds:
//                      recomputes SYSPRIO of waiting steps and re-sorts the
//                      ones that changed
//   MonitorLocalCMs    scale-across main cluster: polls the local central
//                      managers
//
// None of them runs its action under the timer's own lock (lock_needed 0).
//
// ScanSteps: collect the steps that pass check_step (the collecting
// callbacks take a reference on each collected step), then act on each
// with process_step_list (which releases those references). Callbacks:
//   update_step_list(step, list, scanner)  typed form (cm::scan_steps,
//                                          ClassRec::scan)
//   update_list(step, list, scanner)       untyped forms for the trees and
//   update_context_list(ctx, list, scanner) the timed queues
// A null step, list or scanner is a fatal internal error.
//
// insert_context(obj, list, must_be_null): a scan callback that appends obj
// with a reference to a SimpleVector<Context*>; a null obj or list or a
// non-null third argument is a fatal internal error.
#ifndef CM_CORE_PERIODICTIMERS_H
#define CM_CORE_PERIODICTIMERS_H

#include "cvapi/threads/IntervalTimer.h"

class Context;
class cmStep;
template <class T>
class Vector;
template <class T>
class SimpleVector;

class ScanSteps {
  public:
    virtual ~ScanSteps() {}
    // Non-zero accepts the step (default: 1).
    virtual int check_step(cmStep *) { return 1; }
    // Acts on an accepted step (default: nothing).
    virtual void process_step(cmStep *) {}

    // Appends the step (with a reference, no tag) when the scanner accepts
    // it; answers the append's result, else the check's answer.
    static int update_step_list(cmStep *step, Vector<cmStep *> *list, ScanSteps *scanner);
    static int update_list(cmStep *step, void *list, void *scanner);
    static int update_context_list(Context *step, void *list, void *scanner);

    // For each collected step in order: process_step when check_step
    // accepts it and it is not TERMINATED; then its reference is released.
    // The list is left as it was (its pointers are no longer referenced).
    void process_step_list(Vector<cmStep *> *list);
    // Widen a collected list so that the steps of a job of a recurring
    // reservation, or the coscheduled steps of a job, are taken together:
    // a job stays only when every one of those steps passes check_step,
    // then all of them are in the list (one reference each).
    void check_for_recurring_steps(Vector<cmStep *> *list);
    void check_for_coschedule_steps(Vector<cmStep *> *list);
};

int insert_context(Context *obj, void *list, void *must_be_null);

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
    // Under the step's read lock: 0 for steps that are started or
    // finished; while collecting, 1 only when SYSPRIO changed.
    int check_step(cmStep *step) override;
    // Under the "Update Queues lock": re-files a step whose SYSPRIO changed.
    void process_step(cmStep *step) override;

  private:
    int _collecting;
};

class MonitorLocalCMsTimer : public IntervalTimer {
  public:
    ~MonitorLocalCMsTimer() override { stop_and_wait(); }
    void IntervalAction() override;
};

#endif
