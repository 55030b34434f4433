// 92: a starter reports failed windows of a switch adapter.
#include <cerrno>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/Adapter.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"
#include "startd/tx/StartdTransactions.h"

namespace {

// Ids a report may carry at most: an adapter has no more windows.
const int kMaxReportedWindows = CvSwitchAdapter::kMaxWindows;

}  // namespace

SwitchTableFailureInboundTransaction::SwitchTableFailureInboundTransaction(CvStream *s, Machine *m)
    : InboundStartd(s, m), _windows(0, 5) {}

// Only starters report, and they run as root or CORV_USER.
int SwitchTableFailureInboundTransaction::commandFilter() {
    // This override does not call the base filter, so it repeats the shutdown test itself; a
    // nonzero return refuses the command.
    if (shuttingDown()) return 1;
    if (!startd_peer_is_root_or_daemon_user(identity())) {
        dprintfx(D_ALWAYS, "SwitchTableFailureCmd: refused from %s (uid %d).\n",
                 identity().userName().chars(), (int)identity().uid());
        setStatus(0);
        return 1;
    }
    return 0;
}

int SwitchTableFailureInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ SwitchTableFailureCmd\n");
    CvStream *s = getStream();
    s->decode();
    // The tests run in the order the body is laid out: the adapter name, then the window ids,
    // whose count can be checked only once they are read.
    if (!s->route(_adapter) || !s->route(_windows) || _windows.size() > kMaxReportedWindows) {
        dprintfx(D_ALWAYS,
                 "SWITCHTABLEFAILURE: Cannot receive SwitchTableFailureInboundTransaction data from Starter. "
                 "errno = "
                 "%d\n",
                 errno);
        setStatus(0);
        return 0;
    }
    s->skiprecord();
    string list;
    for (int i = 0; i < _windows.size(); ++i) {
        string w;
        list += w.sprintf("%d ", _windows[i]);
    }
    dprintfx(D_ALWAYS, "Received Switch Table error ( adapter %s, windows %s) from starter.\n",
             _adapter.chars(), list.chars());
    // The reply goes out before the adapter is looked up, so 0 acknowledges receipt only: the
    // starter is not told of an unknown adapter or of ids dropped below. A failed reply is logged
    // and the windows are still handled.
    if (!reply(0)) dprintfx(D_ALWAYS, "%s: Error sending acknowledgement.\n", __PRETTY_FUNCTION__);
    Startd *d = Startd::theStartd;
    StartdMachine *m = d != nullptr ? d->localMachine() : nullptr;
    if (m == nullptr) return 0;
    m->lock(__PRETTY_FUNCTION__);
    CvAdapter *found = m->get_adapter_by_name(_adapter);
    // The cast is valid only after the type test. An unknown name and an adapter of another kind
    // both end as null, and the report is then dropped.
    CvSwitchAdapter *a = found != nullptr && found->isType(CV_SWITCH_ADAPTER)
                             ? static_cast<CvSwitchAdapter *>(found)
                             : nullptr;
    // Taken while the machine is still locked, so the adapter stays valid after the unlock; each
    // path past the null test must reach the matching rel_ref.
    if (a != nullptr) a->get_ref(__PRETTY_FUNCTION__);
    m->unlock(__PRETTY_FUNCTION__);
    if (a == nullptr) return 0;
    // Only windows the adapter has.
    Vector<int> ids(0, 5);
    // With a window count of 16, a report of -1, 3 and 16 passes on only 3.
    for (int i = 0; i < _windows.size(); ++i)
        if (_windows[i] >= 0 && _windows[i] < a->windowCount(0)) ids.insert(_windows[i]);
    string unused;
    a->failedWindows(ids, unused);
    a->rel_ref(__PRETTY_FUNCTION__);
    return 0;
}
