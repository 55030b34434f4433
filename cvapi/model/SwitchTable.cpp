// Switch tables, the step's walk over them and the stand-in switch driver
// (see SwitchTable.h).
#include "cvapi/model/SwitchTable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/config/CvStanza.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Step.h"
#include "cvapi/objects/ListCodec.h"
#include "cvapi/process/NetProcess.h"

// Builds the switch tables of a step from its adapter usages and plays the part of a switch driver
// that keeps window states in text files. A table pairs adapter ids with window ids; each adapter
// operation picks its own windows out of the table and hands a small change function to drive().
// Under one process-wide lock, drive() first looks for a failure ordered in the adapter's control
// file, then reads the window states, applies the change and writes them back only on success.
// Without a configured directory the operations succeed and touch no file. The adapter's list of
// bad window ids is kept in memory beside the file.
CV_FIELD_TABLE(CvSwitchTable, Context,
               CV_FIELD(CvSwitchTable, _protocol, CV_SWITCH_TABLE_PROTOCOL, "Protocol"),
               CV_FIELD(CvSwitchTable, _network_ids, CV_SWITCH_TABLE_NETWORK_IDS, "NetworkIds"),
               CV_FIELD(CvSwitchTable, _adapter_ids, CV_SWITCH_TABLE_ADAPTER_IDS, "AdapterIds"),
               CV_FIELD(CvSwitchTable, _window_ids, CV_SWITCH_TABLE_WINDOW_IDS, "WindowIds"))

string CvSwitchTable::to_string() {
    // For protocol "MPI" and windows 3 and 5 the text is "MPI windows 3 5"; without windows it
    // ends after the word "windows".
    string s = _protocol;
    s += " windows";
    for (int i = 0; i < _window_ids.size(); ++i) {
        string n;
        n.sprintf(" %d", _window_ids[i]);
        s += n;
    }
    return s;
}

Vector<int> CvSwitchTable::windowsOf(int adapter_id) {
    Vector<int> out(0, 5);
    // With several adapter ids, entry i of both lists belongs together and the shorter list bounds
    // the walk. A single adapter id stands for all windows. So adapters {1, 2} with windows {3, 5}
    // give {5} for adapter 2, while adapters {1} with windows {3, 4} give both windows for adapter
    // 1.
    const int n =
        _adapter_ids.size() == 1 ? _window_ids.size() : std::min(_adapter_ids.size(), _window_ids.size());
    for (int i = 0; i < n; ++i)
        if (_adapter_ids[_adapter_ids.size() == 1 ? 0 : i] == adapter_id) out.insert(_window_ids[i]);
    return out;
}

// ---- window ids ---------------------------------------------------------------------

void CvWindowIds::badWindows(SimpleVector<int> &out) const {
    out.clear();
    for (int i = 0; i < _bad.size(); ++i) out.insert(const_cast<Vector<int> &>(_bad)[i]);
}

// An id is kept once, however often it is reported. This also lets drive() run over the bad list
// itself while marking: each id is found and nothing is inserted.
void CvWindowIds::markBad(int id) {
    for (int i = 0; i < _bad.size(); ++i)
        if (_bad[i] == id) return;
    _bad.insert(id);
}

void CvWindowIds::resetBadWindows() { _bad = Vector<int>(0, 5); }

// ---- the step's tables ----------------------------------------------------------------

CvSwitchAdapter *(*Step::switchAdapterHook)(CvSwitchTable *) = nullptr;

// The step takes the table over: buildSwitchTable() deletes what is in this list. A null table is
// ignored.
void Step::addSwitchTable(CvSwitchTable *table) {
    if (table != nullptr) _switch_tables.insert_last(table);
}

// Returns the functor's last answer, or 1 when it was never called, as with an empty list or no
// hook installed. Tables for which the hook finds no adapter are skipped and do not change the
// result. An answer of 0 ends the walk, so the remaining tables are not visited.
int Step::traverseSwitchTables(StepSwitchTableFunctor &f) {
    int rc = 1;
    UiLink<CvSwitchTable> *c = nullptr;
    for (CvSwitchTable *t = _switch_tables.next(c); t != nullptr; t = _switch_tables.next(c)) {
        CvSwitchAdapter *a = switchAdapterHook != nullptr ? switchAdapterHook(t) : nullptr;
        if (a == nullptr) continue;
        rc = f(a, this, t);
        if (rc == 0) break;
    }
    return rc;
}

void Step::displaySwitchTable() {
    int n = 0;
    UiLink<CvSwitchTable> *c = nullptr;
    for (CvSwitchTable *t = _switch_tables.next(c); t != nullptr; t = _switch_tables.next(c))
        dprintfx(D_SWITCH, "Switch table %d: %s\n", n++, t->to_string().chars());
}

// Rebuilds from scratch: the old tables are deleted first, so a second call does not double the
// entries, and pointers to earlier tables become invalid.
void Step::buildSwitchTable() {
    while (CvSwitchTable *t = _switch_tables.delete_first()) delete t;
    std::vector<std::pair<std::pair<std::string, int64_t>, CvSwitchTable *>> made;
    UiLink<Node> *nc = nullptr;
    for (Node *n = _nodes.next(nc); n != nullptr; n = _nodes.next(nc))
        for (NodeMachineUsage *m : n->machineUsages())
            for (NodeMachineUsage::AdapterEntry &e : m->adapters()) {
                CvAdapterUsage *u = e.usage;
                // Only usages in mode MODE_US that already have a window take part; a negative
                // window id means none is assigned.
                if (u == nullptr || u->_mode != AdapterReq::MODE_US || u->_window_id < 0) continue;
                // One table is made for each pair of protocol and network id, at the first usage
                // that shows it. Two MPI usages on network 1 and one on network 2 give two tables,
                // the first with two entries.
                const std::pair<std::string, int64_t> key(u->_protocol.chars(), u->_network_id);
                CvSwitchTable *t = nullptr;
                for (auto &k : made)
                    if (k.first == key) t = k.second;
                if (t == nullptr) {
                    t = new CvSwitchTable();
                    t->setProtocol(u->_protocol);
                    t->networkIds().insert(static_cast<int>(u->_network_id));
                    made.push_back({key, t});
                    addSwitchTable(t);
                }
                // Both ids are appended together for each usage, which keeps the lists equally
                // long and lets windowsOf() match them by position.
                t->adapterIds().insert(u->_adapter_id);
                t->windowIds().insert(u->_window_id);
            }
}

int Step::encodeSwitchTables(CvStream &s, const CvField &f) {
    return cv_encode_list(s, f.spec, _switch_tables);
}

// Appends one table to those already held and returns 1. With 1024 tables present the next one is
// refused before anything of it is read, and the stream is marked bad.
int Step::decodeSwitchTable(CvStream &s, const CvField &) {
    // A step has a table per protocol and network: a few.
    if (_switch_tables.count() >= 1024) {
        s.set_good(false);
        return 0;
    }
    CvSwitchTable *t = cv_decode_item<CvSwitchTable>(s);
    if (t == nullptr) return 0;
    addSwitchTable(t);
    return 1;
}

// ---- the stand-in driver ------------------------------------------------------------------

namespace {

// The mutex is not recursive, so code that runs under it, including the work functions given to
// drive(), must not call back into a function that takes it. The file helpers below take no lock
// themselves and rely on their caller holding it.
std::mutex g_driver_lock;  // the driver's files and the directory
std::string g_dir;

struct Window {
    std::string state = "free";
    // The dash fills the field of a window without a step. The file is read back word by word, so
    // an empty name would leave the line one word short and the window would be lost.
    std::string step = "-";
};
typedef std::map<int, Window> Windows;

// A name that is a file name of the directory (no path in it).
bool plain_name(const std::string &n) {
    // The name becomes part of a path in file_of(), so "a/b" or ".." would point away from the
    // adapter's own files.
    return !n.empty() && n.find('/') == std::string::npos && n != "." && n != "..";
}

std::string file_of(const std::string &adapter, const char *suffix) { return g_dir + "/" + adapter + suffix; }

Windows read_windows(const std::string &adapter, int total) {
    Windows w;
    std::ifstream in(file_of(adapter, ".windows"));
    // Before the first write there is no file, and the windows 0 to total - 1 count as free: a
    // total of 3 gives 0, 1 and 2. Once the file exists it alone decides which windows there are,
    // and total is not used.
    if (!in) {
        for (int i = 0; i < total; ++i) w[i] = Window();
        return w;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        int id = -1;
        Window x;
        // A line such as "3 loaded s1" sets window 3. Lines with fewer than three words or a
        // negative id are skipped, and for a repeated id the last line wins.
        if (l >> id >> x.state >> x.step && id >= 0) w[id] = x;
    }
    return w;
}

void write_windows(const std::string &adapter, const Windows &w) {
    const std::string path = file_of(adapter, ".windows");
    // The new states go to a second file in the same directory, which rename() then puts in place
    // of the old one in one step. The inner block closes the stream first, so all output is
    // flushed before the rename.
    const std::string tmp = path + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (const auto &e : w) out << e.first << " " << e.second.state << " " << e.second.step << "\n";
    }
    rename(tmp.c_str(), path.c_str());
}

// The control file's lines; a "fail" or "broken" line for `op` (or "any")
// is taken out and its text and load mode returned (`broken` set for the
// second). "failed" and "recovered" lines set `failed` when `state` is
// asked for (and are used up then). The file is written again only when a
// line was taken out: the status polls read it all the while, and a poll
// that wrote back what it had read would drop lines written beside it.
bool take_control(const std::string &adapter, const char *op, std::string &text, int &mode, int *failed,
                  bool *broken = nullptr) {
    const std::string path = file_of(adapter, ".control");
    std::ifstream in(path);
    if (!in) return false;
    std::vector<std::string> keep;
    std::string line;
    bool hit = false, taken = false;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string word, what;
        l >> word;
        // Only the first matching line is used up per call, so two "fail load" lines make two
        // loads fail. For "fail load 2 link down" the mode is 2 and the text "link down". A line
        // for "any" goes to whichever operation asks first, and that may be a status refresh.
        if ((word == "fail" || word == "broken") && !hit && (l >> what) && (what == op || what == "any")) {
            if (broken != nullptr) *broken = word == "broken";
            int m = 0;
            l >> m;
            std::getline(l, text);
            while (!text.empty() && text[0] == ' ') text.erase(0, 1);
            mode = m;
            hit = true;
            continue;
        }
        // All such lines are used up in one call and the last one decides. Operations that pass no
        // failed pointer leave them in the file for the next refresh.
        if (failed != nullptr && (word == "failed" || word == "recovered")) {
            *failed = word == "failed";
            taken = true;
            continue;
        }
        keep.push_back(line);
    }
    in.close();
    // A call that only used up state lines writes the file but still returns false, since no
    // failure was ordered for the operation.
    if (!hit && !taken) return false;
    std::ofstream out(path, std::ios::trunc);
    for (const std::string &k : keep) out << k << "\n";
    return hit;
}

// One operation of the driver on the adapter's windows (`windows`, those
// the operation is given), under its lock: `work` changes the windows and
// answers 0 or fills the error. Nothing is kept without a directory.
template <typename Work>
int drive(CvSwitchAdapter &a, const char *op, int &load_mode, string &error, const Vector<int> &windows,
          Work work) {
    std::lock_guard<std::mutex> g(g_driver_lock);
    const std::string name = a.adapterName().chars();
    // Without a directory, or with a name that cannot be a file name, the operation reports
    // success without running work.
    if (g_dir.empty() || !plain_name(name)) return 0;
    std::string text;
    int mode = load_mode;
    bool broken = false;
    if (take_control(name, op, text, mode, nullptr, &broken)) {
        // load_mode refers to the adapter's own _load_mode, so the mode from the control line
        // stays there for loadMode() to return after the failure.
        load_mode = mode;
        error = text.c_str();
        // An ordered "fail" answers 1 and leaves the windows as they were. An ordered "broken"
        // answers -1 and also puts the operation's windows on the adapter's bad list; the window
        // file is not changed in either case.
        if (!broken) return 1;
        for (int i = 0; i < windows.size(); ++i) a.windowIds().markBad(windows[i]);
        return -1;
    }
    const int total = a.windowCount(0);
    Windows w = read_windows(name, total);
    std::string why;
    // work changes a copy read from the file. When it answers other than 0 the copy is dropped, so
    // a half-done change never reaches the file.
    const int rc = work(w, why);
    if (rc != 0) {
        error = why.c_str();
        return rc;
    }
    write_windows(name, w);
    return 0;
}

std::string step_key(Step &step) {
    std::string id = step.id().chars();
    // The name is written as one word of a window line, so an empty id has to become a dash to
    // keep the line readable.
    return id.empty() ? std::string("-") : id;
}

std::string text_of(const char *fmt, int id, const std::string &adapter) {
    char buf[512];
    snprintf(buf, sizeof buf, fmt, id, adapter.c_str());
    return buf;
}

}  // namespace

void CvSwitchDriver::setDirectory(const string &dir) {
    std::lock_guard<std::mutex> g(g_driver_lock);
    // An empty directory name switches the file keeping off. mkdir() makes only the last level of
    // the path, open to its owner alone, and leaves a directory that already exists as it is.
    g_dir = dir.chars();
    if (!g_dir.empty()) mkdir(g_dir.c_str(), 0700);
}

string CvSwitchDriver::directory() {
    std::lock_guard<std::mutex> g(g_driver_lock);
    return string(g_dir.c_str());
}

// Appends an adapter object for each configured adapter with at least one window. The objects are
// created here and handed to the caller through out. Without a configuration or a stanza for this
// host, out stays unchanged.
void CvSwitchDriver::localAdapters(std::vector<CvSwitchAdapter *> &out) {
    const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
    if (ls == nullptr) return;
    CvStanza *m = CvConfigTree::find_stanza(ls->host_name().chars(), CV_MACHINE);
    if (m == nullptr) return;
    for (const string &an : m->get_list(KW_ADAPTER_STANZAS)) {
        CvStanza *a = CvConfigTree::find_stanza(an.chars(), CV_ADAPTER_STANZA);
        if (a == nullptr) continue;
        const int windows = a->get_int(KW_ADAPTER_WINDOWS);
        if (windows > 0) {
            CvSwitchAdapter *s = new CvSwitchAdapter();
            const char *name = a->get_string(KW_ADAPTER_NAME);
            s->setAdapterName(name != nullptr && *name ? string(name) : an);
            s->setNetworkType(string(a->get_string(KW_NETWORK_TYPE)));
            s->setNetworkId(static_cast<unsigned long long>(a->get_int64(KW_NETWORK_ID)));
            s->setAdapterId(a->get_int(KW_ADAPTER_ID));
            s->setTotalWindows(windows);
            // The ids run from 0 to windows - 1, the same numbering read_windows() assumes when an
            // adapter has no file yet.
            Vector<int> ids(0, 5);
            for (int i = 0; i < windows; ++i) ids.insert(i);
            s->windowIds().setAll(ids);
            out.push_back(s);
        }
        // Released for adapters without windows too, and only after the name and the other values
        // have been read from the stanza.
        a->rel_ref(__PRETTY_FUNCTION__);
    }
    m->rel_ref(__PRETTY_FUNCTION__);
}

int CvSwitchAdapter::loadSwitchTable(Step &step, CvSwitchTable &table, string &error) {
    const std::string key = step_key(step), name = adapterName().chars();
    const Vector<int> mine = table.windowsOf(_adapter_id);
    return drive(*this, "load", _load_mode, error, mine, [&](Windows &w, std::string &why) {
        // All windows are checked before the first is marked, so a load takes the whole set or
        // nothing. Windows this step already holds pass the checks, which lets the same load be
        // repeated.
        for (int i = 0; i < mine.size(); ++i) {
            const int id = mine[i];
            auto it = w.find(id);
            if (it == w.end()) {
                why = text_of("Window %d is not a window of adapter %s.", id, name);
                return 1;
            }
            // This test must stand apart from the ownership test: failedWindows() leaves the
            // step's name on a bad window, so the step's own failed window would otherwise pass
            // and be loaded again.
            if (it->second.state == "bad") {
                why = text_of("Window %d of adapter %s is not usable.", id, name);
                return 1;
            }
            if (it->second.state != "free" && it->second.step != key) {
                why = text_of("Window %d of adapter %s is in use by another step.", id, name);
                return 1;
            }
        }
        for (int i = 0; i < mine.size(); ++i) w[mine[i]] = Window{"loaded", key};
        return 0;
    });
}

int CvSwitchAdapter::unloadSwitchTable(Step &step, CvSwitchTable &table, string &error) {
    const Vector<int> mine = table.windowsOf(_adapter_id);
    return unloadWindows(step, mine, error);
}

int CvSwitchAdapter::unloadWindows(Step &step, const SimpleVector<int> &windows, string &error) {
    const std::string key = step_key(step);
    Vector<int> ids(0, 5);
    for (int i = 0; i < windows.size(); ++i) ids.insert(const_cast<SimpleVector<int> &>(windows)[i]);
    return drive(*this, "unload", _load_mode, error, ids, [&](Windows &w, std::string &) {
        for (int i = 0; i < ids.size(); ++i) {
            auto it = w.find(ids[i]);
            // Windows that are unknown, bad or held by another step are passed over without an
            // error, so unloading twice does no harm to a later holder.
            if (it != w.end() && it->second.step == key && it->second.state != "bad") it->second = Window();
        }
        return 0;
    });
}

int CvSwitchAdapter::unloadWindow(Step &step, int window, string &error) {
    Vector<int> one(0, 5);
    one.insert(window);
    return unloadWindows(step, one, error);
}

int CvSwitchAdapter::cleanWindow(int window, string &error) {
    Vector<int> one(0, 5);
    one.insert(window);
    return cleanWindows(one, error);
}

int CvSwitchAdapter::cleanSwitchTable(CvSwitchTable &table, string &error) {
    return cleanWindows(table.windowsOf(_adapter_id), error);
}

// Frees the windows whichever step holds them, unlike unloadWindows(). Bad windows stay bad until
// restoreWindows().
int CvSwitchAdapter::cleanWindows(const Vector<int> &ids, string &error) {
    return drive(*this, "clean", _load_mode, error, ids, [&](Windows &w, std::string &) {
        for (int i = 0; i < ids.size(); ++i) {
            auto it = w.find(ids[i]);
            if (it != w.end() && it->second.state != "bad") it->second = Window();
        }
        return 0;
    });
}

int CvSwitchAdapter::windowOp(CvSwitchTable &table, int action, string &error) {
    const std::string name = adapterName().chars();
    const Vector<int> mine = table.windowsOf(_adapter_id);
    return drive(*this, "window", _load_mode, error, mine, [&](Windows &w, std::string &why) {
        for (int i = 0; i < mine.size(); ++i) {
            auto it = w.find(mine[i]);
            if (it == w.end()) continue;
            std::string &st = it->second.state;
            // Action 5 turns loaded windows into disabled ones and action 3 turns them back.
            // Action 6 changes nothing and fails if one of the windows is still loaded. Unknown
            // windows and other states are passed over.
            if (action == 5 && st == "loaded") st = "disabled";
            if (action == 3 && st == "disabled") st = "loaded";
            if (action == 6 && st == "loaded") {
                why = text_of("Window %d of adapter %s is still enabled.", it->first, name);
                return 1;
            }
        }
        return 0;
    });
}

int CvSwitchAdapter::loadMode() { return _load_mode; }

int CvSwitchAdapter::failedWindows(const Vector<int> &ids, string &error) {
    // The ids go on the in-memory list before the driver is asked, so they are remembered even
    // when the driver call fails or no directory is set.
    for (int i = 0; i < ids.size(); ++i) _window_ids.markBad(ids[i]);
    return drive(*this, "failed", _load_mode, error, ids, [&](Windows &w, std::string &) {
        for (int i = 0; i < ids.size(); ++i) {
            auto it = w.find(ids[i]);
            if (it != w.end()) it->second.state = "bad";
        }
        return 0;
    });
}

int CvSwitchAdapter::restoreWindows() {
    string error;
    const int rc =
        drive(*this, "restore", _load_mode, error, _window_ids.bad(), [&](Windows &w, std::string &) {
            for (auto &e : w)
                if (e.second.state == "bad") e.second = Window();
            return 0;
        });
    // The in-memory list is emptied only after the driver succeeded; after a failure the windows
    // are still known as bad and the restore can be tried again.
    if (rc == 0) _window_ids.resetBadWindows();
    return rc;
}

// Goes by the states in the file alone, and by the assumed free windows when there is no file.
// Without a directory the list is empty. The answer is a snapshot, since the lock is released on
// return.
Vector<int> CvSwitchAdapter::availableWindows() {
    Vector<int> out(0, 5);
    std::lock_guard<std::mutex> g(g_driver_lock);
    const std::string name = adapterName().chars();
    if (g_dir.empty() || !plain_name(name)) return out;
    for (const auto &e : read_windows(name, windowCount(0)))
        if (e.second.state == "free") out.insert(e.first);
    return out;
}

int CvSwitchAdapter::refreshStatus(string &error) {
    // now starts from the present state, so a control file without a "failed" or "recovered" line
    // leaves the adapter as it is.
    int was = _failed, now = _failed;
    {
        std::lock_guard<std::mutex> g(g_driver_lock);
        const std::string name = adapterName().chars();
        if (g_dir.empty() || !plain_name(name)) return 0;
        std::string text;
        int mode = _load_mode;
        if (take_control(name, "refresh", text, mode, &now)) {
            _failed = now;
            error.sprintf("Adapter %s could not be refreshed: %s", name.c_str(), text.c_str());
            return 1;
        }
        _failed = now;
        if (!_failed) setReady(1);
    }
    // The process is told after the block above has released the driver lock, because a handler
    // that used the driver would otherwise wait for it forever. It is told only when the state
    // changed, not on every poll, and not at all when the running process is no CvNetProcess.
    CvNetProcess *p = dynamic_cast<CvNetProcess *>(NetProcess::theNetProcess);
    if (p != nullptr && now != was) {
        if (now)
            p->adapterFailure(this);
        else
            p->adapterRecovery(this);
    }
    return 0;
}
