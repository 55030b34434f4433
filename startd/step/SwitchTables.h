// What the execution daemon does with a step's switch tables: the functors
// every per-table operation goes through (Step::traverseSwitchTables), and
// the walks of the starter table and the step's suspend and resume.
//
// The functors run in the thread and under the locks of the operation that
// walks the tables; they take no lock themselves.
#ifndef STARTD_STEP_SWITCHTABLES_H
#define STARTD_STEP_SWITCHTABLES_H

#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/model/SwitchTable.h"

class CvSwitchAdapter;
class Step;
class StartdStep;

// Loads each table; the walk goes on after a failure unless the adapter's
// load mode is 1. The load failed (failed()) when the walk stopped on a
// failure of load mode 1 or some protocol was loaded nowhere; error_text
// says why.
class LoadSWT : public StepSwitchTableFunctor {
  public:
    explicit LoadSWT(const string &label) : StepSwitchTableFunctor(label), load_mode(1), rc(0) {}
    int operator()(CvSwitchAdapter *adapter, Step *step, CvSwitchTable *table) override;
    int failed() const;
    void reset();
    string error_text;
    SimpleVector<CvSwitchTable::protocol> protocols;
    SimpleVector<int> loaded;
    int load_mode;
    int rc;
};

class CleanSWT : public StepSwitchTableFunctor {
  public:
    explicit CleanSWT(const string &label) : StepSwitchTableFunctor(label), rc(0) {}
    int operator()(CvSwitchAdapter *adapter, Step *step, CvSwitchTable *table) override;
    string error_text;
    int rc;
};

class UnloadSWT : public StepSwitchTableFunctor {
  public:
    explicit UnloadSWT(const string &label) : StepSwitchTableFunctor(label), rc(0) {}
    int operator()(CvSwitchAdapter *adapter, Step *step, CvSwitchTable *table) override;
    string error_text;
    int rc;
};

// Window operations 5 (disable) and 6 (check): a failure stops the walk.
class DisableSWT : public StepSwitchTableFunctor {
  public:
    explicit DisableSWT(const string &label) : StepSwitchTableFunctor(label), rc(0) {}
    int operator()(CvSwitchAdapter *adapter, Step *step, CvSwitchTable *table) override;
    int rc;
};

class CheckForDisableSWT : public StepSwitchTableFunctor {
  public:
    explicit CheckForDisableSWT(const string &label) : StepSwitchTableFunctor(label), rc(0) {}
    int operator()(CvSwitchAdapter *adapter, Step *step, CvSwitchTable *table) override;
    int rc;
};

// Window operation 3 (enable) on adapters of type 92, 69 or 68 only; a
// failure is logged and the walk goes on.
class PreTolveraEnableSWT : public StepSwitchTableFunctor {
  public:
    explicit PreTolveraEnableSWT(const string &label) : StepSwitchTableFunctor(label), rc(0) {}
    int operator()(CvSwitchAdapter *adapter, Step *step, CvSwitchTable *table) override;
    int rc;
};

// The switch adapter of this machine that carries a table: the one whose
// network id is the table's first and whose adapter id the table lists
// (the last such one); null when none (Step::switchAdapterHook).
CvSwitchAdapter *startd_switch_adapter_for(CvSwitchTable *table);

// The starter table's walks: the load of an accepted step (0, or non-zero
// with the reason in `why`), the clean when it leaves, the unload when its
// processes ended.
int startd_load_switch_tables(StartdStep *step, string &why);
void startd_clean_switch_tables(StartdStep *step);
void startd_unload_switch_tables(StartdStep *step);
// The suspend of a step: its windows disabled and checked before its
// processes stop (0, or -1 after a failure), then enabled and cleaned
// after.
int startd_stop_windows(StartdStep *step);
void startd_after_stop_windows(StartdStep *step);
// 1 when a suspend leaves the step's windows alone: the cluster's
// suspended steps keep their windows, or the step has no tables.
int startd_windows_skipped(StartdStep *step);
// The resume: the tables loaded again, once more after a clean when the
// first load fails (adapters other than type 32), or the windows of the
// first table enabled (type 32). 0, or -1 after a failure.
int startd_load_windows(StartdStep *step);
int startd_enable_windows(StartdStep *step);

#endif
