// Accounting updates and switches (see AcctUpdates.h).
#include "schedd/dispatch/AcctUpdates.h"

#include <cstring>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Status.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/CmLink.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/lifecycle/SpoolTransfers.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

const char *const kTag = "HierarchicalAcctUpdateInboundTx";

void add_usage(Rusage &to, Rusage &from) {
    to.utime_sec += from.utime_sec;
    to.utime_usec += from.utime_usec;
    to.stime_sec += from.stime_sec;
    to.stime_usec += from.stime_usec;
    while (to.utime_usec >= 1000000) {
        to.utime_usec -= 1000000;
        ++to.utime_sec;
    }
    while (to.stime_usec >= 1000000) {
        to.stime_usec -= 1000000;
        ++to.stime_sec;
    }
    if (from.maxrss > to.maxrss) to.maxrss = from.maxrss;
    to.minflt += from.minflt;
    to.majflt += from.majflt;
    to.inblock += from.inblock;
    to.oublock += from.oublock;
    to.nvcsw += from.nvcsw;
    to.nivcsw += from.nivcsw;
    to.ckpt_cpu += from.ckpt_cpu;
}

// The master daemon of this machine: root, CORV_USER or this daemon's own
// user, connecting from this machine.
int peer_is_local_master(const CvIdentity &who) {
    return who.valid() && schedd_peer_is_local(who) && schedd_peer_is_daemon_account(who);
}

}  // namespace

const Rusage &LmStep::starterTotal() const {
    static const Rusage none;
    return _usage_totals != nullptr ? _usage_totals->starter : none;
}

const Rusage &LmStep::stepTotal() const {
    static const Rusage none;
    return _usage_totals != nullptr ? _usage_totals->step : none;
}

void LmStep::recalcUsageTotal() {
    if (_usage_totals == nullptr) _usage_totals = new UsageTotals();
    Rusage &starterTotal = _usage_totals->starter;
    Rusage &stepTotal = _usage_totals->step;
    starterTotal.zero();
    stepTotal.zero();
    StepMachineCursor mc;
    for (CvMachine *m = getFirstMachine(mc); m != nullptr; m = getNextMachine(mc)) {
        Status *st = Step::statusAt(mc);
        DispatchUsage *u = st ? st->dispatchUsage() : nullptr;
        if (!u) continue;
        add_usage(starterTotal, u->starterUsage());
        add_usage(stepTotal, u->jobUsage());
    }
    ++usageRecalculations;
}

int schedd_take_machine_usage(ScheddStep *step, const string &machine, Status *received) {
    LmStep *st = step->step;
    Status *stored = nullptr;
    for (int k = 0; k < step->machineCount() && !stored; ++k)
        if (step->machines[size_t(k)] == machine) stored = st->machineStatus(machine.chars());
    if (!stored) return 0;
    DispatchUsage *u = received->dispatchUsage();
    if (stored->dispatchUsage())
        u->assign(*stored->dispatchUsage());
    else
        stored->dispatchUsage(u->dup());
    if (++step->usageReports >= step->machineCount()) {
        st->recalcUsageTotal();
        step->usageReports = 0;
    }
    return 1;
}

// ---- 60 ---------------------------------------------------------------------------

// As the statuses it travels with (and the tree's 160): the step's own lock
// guards what it changes, so that a report never waits for the daemon-wide
// control other work holds.
void AcctUpdateInboundTransaction::set_thread_control() { Thread::loseControl(); }

int AcctUpdateInboundTransaction::do_command() {
    LmDaemon *d = LmDaemon::theLmDaemon;
    CvStream &s = *getStream();
    const char *fn = "ACCT_UPDATE";
    s.decode();
    if (!s.route(_step_id)) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: Cannot receive step id from Startd.\n");
        setStatus(0);
        return 0;
    }
    dprintfx(D_PERF, "@@@ AcctUpdate stepid %s\n", _step_id.chars());
    Status *received = new Status();
    received->dispatchUsage(new DispatchUsage());
    Element *e = received;
    const int decoded = Element::route_decode(s, e) && e == received && s.good();
    ScheddStep *step = d ? d->findStep(_step_id, fn) : nullptr;
    int reply = step ? 1 : 0;
    if (decoded) {
        s.skiprecord();
        s.encode();
        if (!s.route(reply) || !s.endofrecord(true)) setStatus(0);
    } else {
        setStatus(0);
    }
    if (!step || !step->step) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: Cannot find step %s in the tree.\n", _step_id.chars());
    } else {
        step->Lock(fn);
        const int index = cv_step_machine_index_of_peer(step, identity());
        const string machine = index >= 0 ? step->machines[size_t(index)] : identity().peerHost();
        if (!schedd_peer_is_daemon(identity()) || index < 0) {
            // Only the step's own execution daemons report its usage.
            dprintfx(D_ALWAYS, "ACCT_UPDATE: Step %s cannot find status object for %s.\n", _step_id.chars(),
                     machine.chars());
        } else if (!decoded) {
            dprintfx(D_ALWAYS, "ACCT_UPDATE: %s cannot receive usage from Startd for %s.\n", _step_id.chars(),
                     machine.chars());
        } else if (!schedd_take_machine_usage(step, machine, received)) {
            dprintfx(D_ALWAYS, "ACCT_UPDATE: Step %s cannot find status object for %s.\n", _step_id.chars(),
                     machine.chars());
        } else {
            dprintfx(D_SCHEDD, "ACCT_UPDATE: Step %s received usage from Startd for %s.\n", _step_id.chars(),
                     machine.chars());
        }
        step->UnLock(fn);
    }
    if (step) step->rel_stepRef(fn);
    if (e != received) Element::free_decoded(e);
    delete received;
    return 0;
}

// ---- 160 --------------------------------------------------------------------------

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
    dprintfx(D_PERF, "@@@ HierarchicalAcctCmd stepid %s from %s\n", _step_id.chars(), peer);
    if (!_list.route(s) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Error receiving step %s accounting from Startd on %s.\n",
                 _step_id.chars(), peer);
        setStatus(0);
        return 0;
    }
    ScheddStep *step = d ? d->findStep(_step_id, kTag) : nullptr;
    int reply = -1;
    if (!step) {
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Could not find corresponding ScheddStep for %s .\n",
                 _step_id.chars());
    } else if (!step->step) {
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Could not find corresponding Step for %s .\n", _step_id.chars());
    } else if (!cv_step_machine_peer(step, identity())) {
        // Only the step's own execution daemons report its accounting.
        dprintfx(D_ALWAYS,
                 "H_ACCT_UPDATE: Step %s: the report from %s (uid %d) is not from one of its machines.\n",
                 _step_id.chars(), identity().peerAddress().chars(), static_cast<int>(identity().uid()));
    } else {
        reply = 1;
        dprintfx(D_FULLDEBUG, "H_ACCT_UPDATE: Found corresponding ScheddStep for %s .\n", _step_id.chars());
    }
    s.encode();
    if (!s.route(reply) || !s.endofrecord(true))
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Error sending acknowledgement for step %s.\n", _step_id.chars());
    if (reply == 1) {
        step->Lock(kTag);
        for (int i = 0; i < _list.count(); ++i) {
            const HierStatusList::Entry &e = _list.at(i);
            if (e.machine.length() == 0) break;
            if (!e.status->dispatchUsage()) {
                dprintfx(D_ALWAYS, "H_ACCT_UPDATE:%s Null Status is received for machine %s .\n",
                         _step_id.chars(), e.machine.chars());
            } else if (!schedd_take_machine_usage(step, e.machine, e.status)) {
                dprintfx(D_ALWAYS, "H_ACCT_UPDATE: %s Cannot find status object for machine %s.\n",
                         _step_id.chars(), e.machine.chars());
            } else {
                dprintfx(D_SCHEDD, "H_ACCT_UPDATE: Step %s received usage from Startd for %s.\n",
                         _step_id.chars(), e.machine.chars());
            }
        }
        step->UnLock(kTag);
    }
    if (step) step->rel_stepRef(kTag);
    return 0;
}

// ---- 113 and 145 ---------------------------------------------------------------------

ControlAccountingCommand::ControlAccountingCommand(CvStream *s, Machine *m)
    : AccountingSwitchTransaction(s, m, LmDaemon::ACCT_JOBS, "ControlAccountingCommand", "accounting") {}

ControlReservationAccountingCommand::ControlReservationAccountingCommand(CvStream *s, Machine *m)
    : AccountingSwitchTransaction(s, m, LmDaemon::ACCT_RESERVATIONS, "ControlReservationAccountingCommand",
                                  "reservation accounting") {}

int AccountingSwitchTransaction::commandFilter() {
    if (peer_is_local_master(identity())) return 0;
    dprintfx(D_ALWAYS, "%s from %s (%s) refused: only the master daemon of this machine switches %s.\n",
             _name, identity().userName().chars(), identity().peerAddress().chars(), _what);
    return 1;
}

int AccountingSwitchTransaction::do_command() {
    static const char *const fn = "virtual int ControlAccountingCommand::do_command()";
    LmDaemon *d = LmDaemon::theLmDaemon;
    CvStream &s = *getStream();
    const bool jobs = _bit == LmDaemon::ACCT_JOBS;
    dprintfx(D_PERF, jobs ? "@@@ ControlAccounting\n" : "@@@ ControlReservationAccounting\n");
    s.decode();
    Element *e = nullptr;
    if (!Element::route_decode(s, e) || !e) {
        dprintfx(D_ALWAYS, "%s: Error routing control value for %s", fn, _name);
        Element::free_decoded(e);
        setStatus(0);
        return 0;
    }
    s.skiprecord();
    if (e->type() == 29 && d) {
        if (e->to_int() == 0) {
            dprintfx(D_ALWAYS, jobs ? "Request received to disable accounting\n"
                                    : "Request received to disable reservation accounting\n");
            d->accountingFlags &= ~_bit;
        } else {
            dprintfx(D_ALWAYS, jobs ? "Request received to resume accounting\n"
                                    : "Request received to resume reservation accounting\n");
            d->resumeAccounting(_bit);
        }
    }
    Element::free_decoded(e);
    int one = 1;
    s.encode();
    if (!s.route(one) || !s.endofrecord(true)) setStatus(0);
    return 0;
}
