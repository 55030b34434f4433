// Accounting from a tree of execution daemons (see AcctUpdates.h).
#include "schedd/dispatch/AcctUpdates.h"

#include "cvapi/base/dprintf.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Status.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/lifecycle/SpoolTransfers.h"

namespace {
const char *const kTag = "HierarchicalAcctUpdateInboundTx";
}

void HierarchicalAcctUpdateInboundTransaction::set_thread_control() { Thread::loseControl(); }

int HierarchicalAcctUpdateInboundTransaction::do_command() {
    LmDaemon *d = LmDaemon::theLmDaemon;
    CvStream &s = *getStream();
    const char *peer = identity().peerHost().chars();
    s.decode();
    if (!s.route(_step_id)) {
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Error receiving step id from Startd on %s.\n", peer);
        setStatus(0);
        return 0;
    }
    dprintfx(D_PERF, "@@@ HierarchicalAcctCmd stepid %s machine %s\n", _step_id.chars(), peer);
    if (!_list.route(s) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Error receiving step %s accounting from Startd on %s.\n", _step_id.chars(),
                 peer);
        setStatus(0);
        return 0;
    }
    ScheddStep *step = d ? d->findStep(_step_id, kTag) : nullptr;
    int reply = -1;
    if (!step || !step->step) {
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Could not find corresponding Step for %s.\n", _step_id.chars());
    } else if (!cv_step_machine_peer(step, identity())) {
        // Only the step's own execution daemons report its accounting.
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Step %s: the report from %s (uid %d) is not from one of its machines.\n",
                 _step_id.chars(), identity().peerAddress().chars(), static_cast<int>(identity().uid()));
    } else {
        reply = 1;
    }
    s.encode();
    if (!s.route(reply) || !s.endofrecord(true))
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Error sending acknowledgement for step %s.\n", _step_id.chars());
    if (reply == 1) {
        step->Lock(kTag);
        for (int i = 0; i < _list.count(); ++i) {
            const HierStatusList::Entry &e = _list.at(i);
            Status *stored = nullptr;
            for (int k = 0; k < step->machineCount() && !stored; ++k)
                if (step->machines[size_t(k)] == e.machine) stored = step->step->machineStatus(e.machine.chars());
            if (!stored || !e.status->dispatchUsage()) {
                dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Step %s: no accounting taken for machine %s.\n", _step_id.chars(),
                         e.machine.chars());
                continue;
            }
            dprintfx(D_SCHEDD, "H_ACCT_UPDATE: Step %s receiving accounting from Startd on machine %s.\n",
                     _step_id.chars(), e.machine.chars());
            stored->dispatchUsage(e.status->dispatchUsage()->dup());
        }
        step->UnLock(kTag);
    }
    if (step) step->rel_stepRef(kTag);
    return 0;
}
