// A step's switch tables in the execution daemon (see SwitchTables.h).
#include "startd/step/SwitchTables.h"

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Adapter.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"
#include "startd/step/StartdStep.h"

namespace {

// Carries out the load, clean, unload, disable and enable of a step's switch tables on their
// adapters. Each functor handles one table per call and returns 1 to go on or 0 to stop the walk;
// the startd_ functions build a functor, hand it to traverseSwitchTables and judge the outcome
// from the functor or the walk. A suspend calls startd_stop_windows before
// startd_after_stop_windows, and a resume loads the tables again or enables their windows.
// Adapters of type 32 take a shorter path: their windows are switched directly on the first table,
// and the tables stay loaded.
const char *step_name(Step *step) { return step != nullptr ? step->id().chars() : ""; }

// The preemption support of the cluster (3: suspended steps keep their
// windows).
int preempt_support() {
    // Without a configured cluster the answer is 0, so suspended steps are then handled as not
    // keeping their windows.
    const CvCluster *c = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    return c != nullptr ? c->adapter_mode() : 0;
}

// The step's first table.
CvSwitchTable *first_table(StartdStep *step) {
    // A null link starts at the head of the list; an empty list gives null, which the callers test
    // for.
    UiLink<CvSwitchTable> *c = nullptr;
    return step->switchTables().next(c);
}

}  // namespace

// ---- the functors -------------------------------------------------------------------------

int LoadSWT::operator()(CvSwitchAdapter *adapter, Step *step, CvSwitchTable *table) {
    // The slot of the table's protocol is found or added before the load, so that a protocol whose
    // loads all fail still leaves a 0 behind for failed(). protocols and loaded are parallel:
    // tables of protocols A, B, A fill two slots, and either A table can set loaded[0].
    int at = -1;
    for (int i = 0; i < protocols.size(); ++i)
        if (protocols[i] == table->tableProtocol()) at = i;
    if (at < 0) {
        protocols.insert(table->tableProtocol());
        loaded.insert(0);
        at = protocols.size() - 1;
    }
    rc = adapter->loadSwitchTable(*step, *table, error_text);
    if (rc == 0) {
        loaded[at] = 1;
        return 1;
    }
    // The mode is read only after a failure. In mode 1 this returns 0 and ends the walk, which
    // leaves rc at the failing result.
    load_mode = adapter->loadMode();
    return load_mode != 1;
}

// A protocol loaded on no adapter fails the load even when the last table
// loaded: the step's tasks of that protocol would have no windows.
int LoadSWT::failed() const {
    // Needed beside the loop below: if one table of protocol A loads and a second one fails in
    // mode 1, loaded is {1} and the loop alone would report success.
    if (rc != 0 && load_mode == 1) return 1;
    for (int i = 0; i < loaded.size(); ++i)
        if (loaded[i] == 0) return 1;
    return 0;
}

// Needed before the same functor walks again: a 1 kept in loaded from the earlier walk would count
// a protocol as loaded although its tables have been cleaned since.
void LoadSWT::reset() {
    error_text = "";
    protocols.clear();
    loaded.clear();
    load_mode = 1;
    rc = 0;
}

int CleanSWT::operator()(CvSwitchAdapter *adapter, Step *, CvSwitchTable *table) {
    // The result doesn't affect the walk, so one failed clean doesn't keep the later tables from
    // being cleaned; rc ends up holding the last table's result.
    rc = adapter->cleanSwitchTable(*table, error_text);
    return 1;
}

int UnloadSWT::operator()(CvSwitchAdapter *adapter, Step *step, CvSwitchTable *table) {
    rc = adapter->unloadSwitchTable(*step, *table, error_text);
    return 1;
}

namespace {

// One window operation on the table; a failure is logged as `what` and
// stops the walk.
int window_step(const string &name, CvSwitchAdapter *adapter, Step *step, CvSwitchTable *table, int action,
                const char *what, int &rc) {
    string why;
    // rc refers to the calling functor's own field, so the result outlives the walk.
    rc = adapter->windowOp(*table, action, why);
    if (rc == 0) return 1;
    dprintfx(D_ALWAYS, "%s %s FAILED for %s on adapter %s.\n", name.chars(), what, step_name(step),
             adapter->adapterName().chars());
    return 0;
}

}  // namespace

int DisableSWT::operator()(CvSwitchAdapter *adapter, Step *step, CvSwitchTable *table) {
    return window_step(name, adapter, step, table, 5, "disable", rc);
}

int CheckForDisableSWT::operator()(CvSwitchAdapter *adapter, Step *step, CvSwitchTable *table) {
    return window_step(name, adapter, step, table, 6, "check for disable", rc);
}

int PreTolveraEnableSWT::operator()(CvSwitchAdapter *adapter, Step *step, CvSwitchTable *table) {
    const int type = adapter->sub_type();
    // Other adapter types are passed over with rc unchanged, and the walk continues.
    if (type != 92 && type != 69 && type != 68) return 1;
    string why;
    rc = adapter->windowOp(*table, 3, why);
    if (rc != 0)
        dprintfx(D_ALWAYS, "%s pre-tolvera enable FAILED for %s on adapter %s.\n", name.chars(),
                 step_name(step), adapter->adapterName().chars());
    return 1;
}

// ---- the adapter of a table ------------------------------------------------------------

CvSwitchAdapter *startd_switch_adapter_for(CvSwitchTable *table) {
    Startd *d = Startd::theStartd;
    StartdMachine *m = d != nullptr ? d->localMachine() : nullptr;
    // The size test must come before networkIds()[0] is read.
    if (m == nullptr || table == nullptr || table->networkIds().size() == 0) return nullptr;
    const long long network = table->networkIds()[0];
    CvSwitchAdapter *found = nullptr;
    UiLink<CvAdapter> *c = nullptr;
    for (CvAdapter *a = m->adapters().next(c); a != nullptr; a = m->adapters().next(c)) {
        CvSwitchAdapter *s = dynamic_cast<CvSwitchAdapter *>(a);
        // The cast gives null for adapters that aren't switch adapters, and these are skipped.
        if (s == nullptr || (long long)s->networkId() != network) continue;
        // The search doesn't stop at a match, so the machine's adapter order decides: if the table
        // lists ids 7 and 4 and the machine holds 4 before 7 on that network, 7 is returned.
        for (int i = 0; i < table->adapterIds().size(); ++i)
            if (table->adapterIds()[i] == s->adapterId()) found = s;
    }
    return found;
}

int StartdStep::adapterType() {
    static const char *const fn = "int StartdStep::adapterType()";
    // -1 stands for not yet determined. If no table has an adapter here it stays -1, and the next
    // call searches again.
    if (_adapter_type != -1) return _adapter_type;
    dprintfx(D_SWITCH, "%s: Determining _adapter_type.\n", fn);
    UiLink<CvSwitchTable> *c = nullptr;
    for (CvSwitchTable *t = switchTables().next(c); t != nullptr; t = switchTables().next(c)) {
        if (CvSwitchAdapter *a = startd_switch_adapter_for(t)) {
            // Type and adapter are set together, so they describe the same adapter: that of the
            // last table for which one was found.
            _adapter_type = a->sub_type();
            _switch_adapter = a;
        }
    }
    dprintfx(D_SWITCH, "%s: Returning _adapter_type = %d.\n", fn, _adapter_type);
    return _adapter_type;
}

// ---- the walks -----------------------------------------------------------------------------

int startd_load_switch_tables(StartdStep *step, string &why) {
    LoadSWT load("int StarterTable::addEntry(StartdStep*): Load Switch Table");
    // The walk's own result isn't used, because a walk that reaches its end may still have left a
    // protocol unloaded; failed() decides.
    step->traverseSwitchTables(load);
    if (!load.failed()) return 0;
    why = load.error_text;
    return 1;
}

void startd_clean_switch_tables(StartdStep *step) {
    CleanSWT clean("void StarterTable::removeEntry(StartdStep*): Clean Switch Table");
    step->traverseSwitchTables(clean);
}

void startd_unload_switch_tables(StartdStep *step) {
    UnloadSWT unload("void StartdStep::processStatusAlways(): Unload Switch Table");
    step->traverseSwitchTables(unload);
}

int startd_stop_windows(StartdStep *step) {
    static const char *const fn = "StartdStep::rc_stop_resume StartdStep::stop(int)";
    if (preempt_support() == 3 || step->switchTables().count() == 0) return 0;
    dprintfx(D_ALWAYS, "stop: Suspend Starter %d %s -- start disabling windows\n", step->StarterPid.load(),
             step->id().chars());
    // adapterType() also sets _switch_adapter, so it's called before the adapter is fetched.
    if (step->adapterType() == 32) {
        CvSwitchAdapter *a = step->switchAdapter();
        CvSwitchTable *t = first_table(step);
        string why;
        if (a == nullptr || t == nullptr) return 0;
        // The check (6) runs only when the disable (5) returned 0.
        return a->windowOp(*t, 5, why) == 0 && a->windowOp(*t, 6, why) == 0 ? 0 : -1;
    }
    DisableSWT disable(string(fn) + ": Disable Switch Table");
    if (step->traverseSwitchTables(disable) == 0) return -1;
    // A separate second walk, so that the disable has succeeded on all walked tables before the
    // first one is checked.
    CheckForDisableSWT check(string(fn) + ": Check For Disable Switch Table");
    return step->traverseSwitchTables(check) == 0 ? -1 : 0;
}

void startd_after_stop_windows(StartdStep *step) {
    static const char *const fn = "StartdStep::rc_stop_resume StartdStep::stop(int)";
    // Tables on type 32 aren't cleaned here; startd_enable_windows later enables the windows that
    // were disabled.
    if (preempt_support() == 3 || step->switchTables().count() == 0 || step->adapterType() == 32) return;
    dprintfx(D_ALWAYS, "stop: enable and unload switchtable for %d %s \n", step->StarterPid.load(),
             step->id().chars());
    PreTolveraEnableSWT enable(string(fn) + ": Enable Switch Table");
    step->traverseSwitchTables(enable);
    CleanSWT clean(string(fn) + ": Clean Switch Table");
    step->traverseSwitchTables(clean);
}

int startd_windows_skipped(StartdStep *step) {
    // The same two conditions make startd_stop_windows and startd_after_stop_windows return early,
    // so a change here belongs in those as well.
    return preempt_support() == 3 || step->switchTables().count() == 0;
}

int startd_load_windows(StartdStep *step) {
    static const char *const fn = "StartdStep::rc_stop_resume StartdStep::resume()";
    dprintfx(D_ALWAYS, "resume: Starter %d step Id %s -- start loading  windows\n", step->StarterPid.load(),
             step->id().chars());
    LoadSWT load(string(fn) + ": Load Switch Table");
    step->traverseSwitchTables(load);
    if (!load.failed()) return 0;
    // The clean takes off what the first attempt did load before everything is loaded afresh.
    // There is one retry, and its result is final.
    CleanSWT clean(string(fn) + ": Clean Switch Table");
    step->traverseSwitchTables(clean);
    load.reset();
    step->traverseSwitchTables(load);
    return load.failed() ? -1 : 0;
}

int startd_enable_windows(StartdStep *step) {
    dprintfx(D_ALWAYS, "resume: Starter %d step Id %s -- start enabling windows\n", step->StarterPid.load(),
             step->id().chars());
    CvSwitchAdapter *a = step->switchAdapter();
    CvSwitchTable *t = first_table(step);
    string why;
    // A missing adapter or table counts as success, since there is no window to enable; -1 comes
    // only from a failed operation.
    return a != nullptr && t != nullptr && a->windowOp(*t, 3, why) != 0 ? -1 : 0;
}
