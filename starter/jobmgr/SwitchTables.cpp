// A parallel step's switch tables on this machine's switch adapters (see
// ParallelMgr.h). Under the backfill scheduler the execution daemon loads
// and unloads them itself.
#include <cstdint>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/SwitchTable.h"
#include "cvapi/process/NetProcess.h"
#include "starter/Starter.h"
#include "starter/jobmgr/ParallelMgr.h"
#include "starter/jobmgr/StatusMgr.h"
#include "starter/tx/StarterOutbound.h"

namespace {

const char *sid() { return Starter::step_id.chars(); }

// Load and unload both ask this first, so a step whose tables are left to the execution daemon is
// skipped at both ends. Without a configuration or a cluster the answer is 0, and the starter
// handles the tables itself.
int backfill() {
    const CvCluster *c = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    return c != nullptr && c->scheduler_type() == 1;
}

// The driver's files are root's, as the execution daemon made them.
template <typename Op>
int as_root(Op op) {
    // The identity is switched only around `op`, whose result is handed back unchanged. A `return`
    // inside the lambda leaves only the lambda, so unsetEuid still follows. Without a NetProcess,
    // `op` runs under the current identity.
    NetProcess *np = NetProcess::theNetProcess;
    if (np) np->setEuid(0);
    const int rc = op();
    if (np) np->unsetEuid();
    return rc;
}

// False for an empty list, so a table that names no adapter ids is loaded nowhere.
bool listed(Vector<int> &ids, int id) {
    for (int i = 0; i < ids.size(); ++i)
        if (ids[i] == id) return true;
    return false;
}

}  // namespace

// The lookup happens once, on first use; later calls return the same vector.
std::vector<CvSwitchAdapter *> &ParallelMgr::switchAdapters() {
    if (!_switches_known) {
        // Set before the lookup, so a machine where no adapter is found isn't searched again.
        _switches_known = true;
        // The execution daemon's driver files.
        const string dir = executeDirectory();
        if (!dir.empty())
            as_root([&] {
                // The directory has to be set before localAdapters is called below.
                CvSwitchDriver::setDirectory(dir + "/adapters");
                return 0;
            });
        CvSwitchDriver::localAdapters(_switches);
    }
    return _switches;
}

// Returns 0 when the step may go on, which includes having no tables, and 1 after stepError has
// been called with state 12 (rejected) and the loaded windows have been given back.
int ParallelMgr::loadSwitchTables() {
    // The messages below are logged under the name of prologsComplete, not of this method.
    static const char *const fn = "virtual int ParallelMgr::prologsComplete()";
    if (backfill()) {
        dprintfx(D_ALWAYS, "switch table loaded by Startd\n");
        return 0;
    }
    if (_step->switchTables().count() == 0) return 0;
    std::vector<CvSwitchAdapter *> &adapters = switchAdapters();
    _step->displaySwitchTable();
    // `protocols` and `loaded` run in parallel: loaded[i] becomes 1 once any table of protocols[i]
    // is on an adapter. Tables with protocols A, B, A give two entries, and the third table reuses
    // index 0.
    SimpleVector<string> protocols(0, 5);
    SimpleVector<int> loaded(0, 5);
    string error;
    int required_all = 1, failed = 0;
    UiLink<CvSwitchTable> *c = nullptr;
    for (CvSwitchTable *t = _step->switchTables().next(c); t && !failed; t = _step->switchTables().next(c)) {
        int at = -1;
        for (int i = 0; i < protocols.size(); ++i)
            if (protocols[i] == t->tableProtocol()) at = i;
        if (at < 0) {
            protocols.insert(t->tableProtocol());
            loaded.insert(0);
            at = protocols.size() - 1;
        }
        // Only the table's first network id counts; a table without one is matched against network
        // 0.
        const int64_t network = t->networkIds().size() > 0 ? t->networkIds()[0] : 0;
        for (CvSwitchAdapter *a : adapters) {
            // Both the network and the adapter id must match. One table may go to several
            // adapters, so the loop continues after a success.
            if (static_cast<int64_t>(a->networkId()) != network || !listed(t->adapterIds(), a->adapterId()))
                continue;
            const int rc = as_root([&] { return a->loadSwitchTable(*_step, *t, error); });
            if (rc == 0) {
                // Recorded straight after each load, so that the clean-up at the end finds these
                // windows if a later load fails.
                _status_mgr->switchTableLoaded(t, a->adapterId());
                dprintfx(D_SWITCH | D_STARTER,
                         "%s: Switch table loaded on adapter %s for step %s, protocol %s.\n", fn,
                         a->adapterName().chars(), _step->id().chars(), t->tableProtocol().chars());
                loaded[at] = 1;
                continue;
            }
            dprintfx(D_SWITCH,
                     "%s: Switch table load on adapter %s failed for step %s, protocol %s. RC = %d\n", fn,
                     a->adapterName().chars(), _step->id().chars(), t->tableProtocol().chars(), rc);
            // Only a negative code is reported to the execution daemon; a positive one still
            // counts as a failed load.
            if (rc < 0) reportAdapterFailure(a);
            // Starts as 1 and changes only on a failure, so 0 after the loops means that a failure
            // was tolerated. With 1 the first failure rejects the step: `break` leaves the
            // adapters and `failed` ends the table loop.
            required_all = a->requiresAllTables();
            if (required_all == 1) {
                dprintfx(D_FULLDEBUG, "%s: All switch tables required\n", fn);
                stepError(error, 12);
                failed = 1;
                break;
            }
        }
    }
    // After a tolerated failure each protocol still needs one loaded table. If A loaded on one of
    // two adapters and B on none, B's 0 rejects the step.
    if (!failed && required_all == 0) {
        for (int i = 0; i < protocols.size(); ++i)
            if (loaded[i] == 0) {
                dprintfx(D_FULLDEBUG,
                         "%1$s: No switch tables were loaded on %2$s for the %3$s protocol.  Job will be "
                         "rejected\n",
                         fn, localMachineName().chars(), protocols[i].chars());
                stepError(error, 12);
                failed = 1;
                break;
            }
        if (!failed)
            dprintfx(D_SWITCH,
                     "%s: Switch Table load error occurred but at least one switch table is loaded for all "
                     "protocols\n",
                     fn);
    }
    if (!failed) return 0;
    // What was loaded before the failure goes again.
    if (_status_mgr->tableLoaded) {
        for (CvSwitchAdapter *a : adapters) {
            SimpleVector<int> &windows = _status_mgr->adapterWindowList(a->adapterId());
            dprintfx(D_FULLDEBUG, "%s: %d windows to be unloaded on adapter with lid = %d.\n", sid(),
                     windows.size(), a->adapterId());
            string why;
            if (windows.size() > 0) as_root([&] { return a->unloadWindows(*_step, windows, why); });
        }
        _status_mgr->switchTableUnloaded();
    }
    return 1;
}

void ParallelMgr::unloadSwitchTables() {
    if (backfill()) {
        dprintfx(D_ALWAYS, "switch table handled by Startd\n");
        return;
    }
    // switchAdapters does its own lookup if need be, so this doesn't depend on loadSwitchTables
    // having run in this process.
    if (!_status_mgr->tableLoaded) return;
    for (CvSwitchAdapter *a : switchAdapters()) {
        int result = 0;
        SimpleVector<int> &windows = _status_mgr->adapterWindowList(a->adapterId());
        dprintfx(D_FULLDEBUG, "%s: Number of windows to be unloaded on adapter with lid %d  = %d.\n", sid(),
                 a->adapterId(), windows.size());
        // Windows go one at a time, so one that won't unload is cleaned by itself and the rest
        // still get their turn.
        for (int i = 0; i < windows.size(); ++i) {
            string why;
            if (as_root([&] { return a->unloadWindow(*_step, windows[i], why); }) == 0) continue;
            dprintfx(D_ALWAYS, "%s Window %d of adapter %s could not be unloaded (%s); cleaning it.\n", sid(),
                     windows[i], a->adapterName().chars(), why.chars());
            const int rc = as_root([&] { return a->cleanWindow(windows[i], why); });
            // The first negative code sticks: clean-up results 0, -1, 0 leave -1. The adapter is
            // then reported once, after all its windows were tried.
            if (result >= 0) result = rc;
        }
        if (result < 0) reportAdapterFailure(a);
    }
    _status_mgr->switchTableUnloaded();
}

// Sends nothing when the adapter is null or lists no bad windows, so callers needn't check first.
void ParallelMgr::reportAdapterFailure(CvSwitchAdapter *adapter) {
    if (!adapter) return;
    SimpleVector<int> bad(0, 5);
    adapter->windowIds().badWindows(bad);
    if (bad.size() == 0) return;
    string list, one;
    Vector<int> ids(0, 5);
    for (int i = 0; i < bad.size(); ++i) {
        // Builds the text for the log only: windows 3 and 7 give "3, 7". The transaction takes the
        // numbers from `ids`.
        list += one.sprintf("%s%d", i ? ", " : "", bad[i]);
        ids.insert(bad[i]);
    }
    dprintfx(D_ALWAYS, "Reporting failure to clean switch table (Adapter %s, Window ids (%s)) to startd\n",
             adapter->adapterName().chars(), list.chars());
    Starter *st = Starter::theStarter;
    // Without a Starter there is no queue to send through, and the log line above is the only
    // trace.
    if (!st) return;
    SwitchTableFailureOutboundTransaction *tx =
        new SwitchTableFailureOutboundTransaction(adapter->adapterName(), ids);
    tx->setMaxRetries(10);
    st->enqueueToStartd(tx);
}
