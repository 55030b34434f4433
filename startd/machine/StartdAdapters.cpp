// The machine's switch adapters as the execution daemon refreshes them at
// every poll.
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/Adapter.h"
#include "startd/machine/StartdMachine.h"

namespace {

// What a refresh may change and the central manager must hear of: the
// connectivity entries, the window figures and the free windows.
struct AdapterSnapshot {
    std::vector<int> connectivity;
    int total = 0;
    int free_now = 0;
    std::vector<int> available;
    bool operator!=(const AdapterSnapshot &o) const {
        return connectivity != o.connectivity || total != o.total || free_now != o.free_now ||
               available != o.available;
    }
};

AdapterSnapshot snapshot(CvSwitchAdapter *a) {
    AdapterSnapshot s;
    for (int i = 0; i < a->connectivityCount(); ++i) s.connectivity.push_back(a->connectivityState(i));
    s.total = a->windowCount(0);
    s.free_now = a->windowCount(1);
    dprintfx(D_LOCKING, "%s: Attempting to lock %s for read\n", __PRETTY_FUNCTION__, "Adapter Window List");
    Vector<int> w = a->availableWindows();
    dprintfx(D_LOCKING, "%s: Releasing lock on %s\n", __PRETTY_FUNCTION__, "Adapter Window List");
    for (int i = 0; i < w.size(); ++i) s.available.push_back(w[i]);
    return s;
}

}  // namespace

void StartdMachine::evaluateSwitch() {
    std::vector<CvSwitchAdapter *> switches;
    UiLink<CvAdapter> *c = nullptr;
    for (CvAdapter *a = _adapters.next(c); a != nullptr; a = _adapters.next(c))
        if (a->isType(CV_SWITCH_ADAPTER)) switches.push_back(static_cast<CvSwitchAdapter *>(a));
    for (CvSwitchAdapter *a : switches) {
        const AdapterSnapshot before = snapshot(a);
        string error;
        if (a->refreshStatus(error) != 0) {
            dprintfx(D_ALWAYS, "%s\n", error.chars());
        } else if (snapshot(a) != before) {
            setChangebit(25003);
        }
        string text;
        dprintfx(D_FULLDEBUG, "%s: (%p) %s\n", __PRETTY_FUNCTION__, (void *)a, a->describe(text).chars());
    }
}
