// Checkpoint orders in the execution daemon (see StartdCkpt.h): serving
// 94, forwarding it to the starter or the master, the refusals, an order
// that cannot be delivered, and the checkpoint-and-flush of a flush.
#include <signal.h>

#include <map>
#include <mutex>
#include <utility>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/config/CvStanza.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvStream.h"
#include "startd/ckpt/StartdCkpt.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"
#include "startd/starters/StarterTable.h"
#include "startd/step/StartdStep.h"
#include "startd/tx/StartdTransactions.h"

namespace {

const char *const kOrderTag = "StartdCkptOrder";

Startd *daemon() { return Startd::theStartd; }

const char *program() { return dprintf_command(); }

string own_host() {
    Startd *d = daemon();
    return d != nullptr && d->localMachine() != nullptr ? d->localMachine()->name() : string("");
}

Machine *own_machine() {
    Startd *d = daemon();
    return d != nullptr ? d->localMachine() : nullptr;
}

// One stream queue per host and port for the orders this daemon sends to
// masters and job queue daemons.
MachineQueue *host_queue(const string &host, int port) {
    // The lock covers lookup and creation together, so two threads that ask for the same new host
    // and port cannot each make a queue. Entries are not taken out again; the reference taken
    // below keeps each queue.
    static std::mutex lock;
    static std::map<std::pair<std::string, int>, MachineQueue *> queues;
    std::lock_guard<std::mutex> g(lock);
    MachineQueue *&q = queues[std::make_pair(std::string(host.chars()), port)];
    if (q == nullptr) {
        q = new MachineStreamQueue(nullptr, port);
        q->setHost(host.chars());
        q->get_ref("startd checkpoint orders");
    }
    return q;
}

int master_port() {
    const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
    return ls != nullptr && ls->master_stream_port() > 0 ? ls->master_stream_port() : 9616;
}

// The step's checkpoint file path as the helper gets it.
string ckpt_path_of(StepVars *v) {
    if (v == nullptr) return string("");
    // A file name that starts with a slash is used as it is, any other goes under the checkpoint
    // directory: "/ckpt" and "job7.0" give "/ckpt/job7.0".
    if (v->seldom()._ckpt_file.chars()[0] == '/') return v->seldom()._ckpt_file;
    return v->seldom()._ckpt_dir + "/" + v->seldom()._ckpt_file;
}

// An interactive step of a SavoPlex job: its checkpoints are the master's.
int through_master(StartdStep *step) {
    return step->savoplexStep() && step->job() != nullptr && step->job()->kind() == 1;
}

// The machine of the step's parallel launcher.

const char *preempt_refusal_name(int rc) {
    // Names the answers of can_checkpoint_with_preemption that refuse a checkpoint. The go-ahead,
    // 2, needs no name since serve_order does not come here with it; an unlisted answer shows as
    // an empty state.
    switch (rc) {
        case 0:
            return "PREEMPTED";
        case 1:
            return "SUSPENDED";
        case -1:
            return "TERMINATED";
        default:
            return "";
    }
}

void refuse_by_state(StartdCkptParms *p, const char *state) {
    dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, current state = %s.\n", p->step_id.chars(), state);
    string m;
    dprintfToBuf(
        m, D_NLS | D_NOHEADER, 6, 13,
        "%s: Request to checkpoint job step %s is ignored because the job step is not running, current "
        "state = %s.\n",
        program(), p->step_id.chars(), state);
    p->sendStartError(m);
}

// The order's limits over the step's own copy: as given (authority 1, a
// value of 0 keeps the step's), or only within the class's limits.
void apply_order_limits(StartdStep *step, StartdCkptParms *p) {
    const int hard = static_cast<int>(p->ckpt_limit.hard());
    const int soft = static_cast<int>(p->ckpt_limit.soft());
    // With authority 1 even -1 is taken over, being other than 0, and ckpt_deadline later makes it
    // a deadline that never comes. Each limit is judged by itself: 600 hard and 0 soft change the
    // hard one only.
    if (p->limit_authority == 1) {
        if (hard != 0) step->ckptLimitHard = hard;
        if (soft != 0) step->ckptLimitSoft = soft;
        return;
    }
    StepVars *v = step->stepVars();
    const string cls = v != nullptr && !v->_step_class.empty() ? v->_step_class : step->className;
    CvStanza *stanza =
        CvConfigTree::is_configured() ? CvConfigTree::get_stanza(cls.chars(), CV_CLASS_STANZA) : nullptr;
    if (stanza == nullptr) return;
    int64_t class_hard = -1, class_soft = -1;
    stanza->get_limit(KW_CKPT_TIME_LIMIT, &class_hard, &class_soft);
    stanza->rel_ref("apply_order_limits");
    // With a class hard limit of 3600, an order of 1800 replaces the step's limit, while 7200 is
    // dropped and the step keeps its own. The class values start at -1, so a limit that get_limit
    // leaves alone lets no order value pass.
    if (hard > 0 && hard <= static_cast<int>(class_hard)) step->ckptLimitHard = hard;
    if (soft > 0 && soft <= static_cast<int>(class_soft)) step->ckptLimitSoft = soft;
}

// The order to the master of the step's launcher machine.
void forward_to_master(StartdStep *step, StartdCkptParms *p) {
    SavoplexCkptParms *sp = new SavoplexCkptParms(p->cmd_type);
    sp->get_ref(kOrderTag);
    sp->copyOrder(*p);
    sp->command_code = StartdCkptOrderOutboundTransaction::CODE;
    sp->savoplex_job_id = step->ckptJobId();
    sp->setCredential(step->job() != nullptr ? step->job()->credentialIfAny() : nullptr);
    sp->step_ckpt_limit.set_hard(step->ckptLimitHard);
    sp->step_ckpt_limit.set_soft(step->ckptLimitSoft);
    sp->ckpt_path = ckpt_path_of(step->stepVars());
    const string host = step->kyvHostName();
    // p goes along so that an undeliverable order ends in its ckptOrderFailure, which can reach
    // the requester; sp is just the copy for the wire.
    host_queue(host, master_port())
        ->enQueue(new StartdCkptOrderOutboundTransaction(sp, CV_KIND_MASTER, p),
                  Startd::machineNamed(host.chars()));
    dprintfx(D_ALWAYS, "Send CkptOrder to Corv_master on %s for interactive job step %s.\n", host.chars(),
             step->id().chars());
    // The transaction took its own reference when it was made, so sp outlives this release.
    sp->rel_ref(kOrderTag);
}

}  // namespace

int ckpt_through_master(StartdStep *step) { return step->stepType() == 1 && through_master(step); }

// Returns silently when the step has no launcher host or that machine is not known, so the caller
// gets no sign that nothing was sent. The limits sent are those of the argument, not the step's
// fields, and with no order attached cancel() turns to sp itself.
void ckpt_abort_at_master(StartdStep *step, const CvLimit &limit) {
    const string host = step->kyvHostName();
    CvMachine *m = host.empty() ? nullptr : Startd::machineNamed(host.chars());
    if (m == nullptr) return;
    SavoplexCkptParms *sp = new SavoplexCkptParms(3);
    sp->get_ref(kOrderTag);
    sp->step_id = step->id();
    sp->origin_host = own_host();
    sp->ckpt_kind = CkptParms::CKPT_ABORT;
    sp->savoplex_job_id = step->ckptJobId();
    sp->ckpt_path = "";
    sp->limit_exceeded = true;
    sp->step_ckpt_limit.set_hard(limit.hard());
    sp->step_ckpt_limit.set_soft(limit.soft());
    sp->setCredential(step->job() != nullptr ? step->job()->credentialIfAny() : nullptr);
    sp->command_code = StartdCkptOrderOutboundTransaction::CODE;
    enCryptData(sp, sp->encrypted_data);
    host_queue(host, master_port())->enQueue(new StartdCkptOrderOutboundTransaction(sp, CV_KIND_MASTER), m);
    dprintfx(D_ALWAYS, "Sending CKPT_ABORT order for step %s to master on %s.\n", step->id().chars(),
             host.chars());
    sp->rel_ref(kOrderTag);
}

namespace {

// Decides on an order under the step's write lock: refuse it, vacate the step, or pass the order
// on to the starter or the master. The lock is held from the lookup to finish(), so testing
// ckpting and setting it to 1 are one action, and two orders that arrive together cannot both
// start a checkpoint.
void serve_order(StartdCkptParms *p) {
    Startd *d = daemon();
    StartdStep *step = d != nullptr ? d->starterTable().find(p->step_id.chars(), kOrderTag) : nullptr;
    // These values stay when the step is not in the table or has no status. 17 must differ from
    // RUNNING and SOME_RUNNING: for a step that was not found, the state test below is what
    // returns before step is used.
    int state = 17;
    string state_name("<unknown>");
    if (step != nullptr) {
        CV_STEP_WRITE_LOCK(step);
        if (step->status != nullptr) {
            state = step->status->state();
            state_name = Status::stateName(state);
        }
    }
    // Each return below has to go through here, or the step stays locked. The unlock comes before
    // the release because the job reference is what keeps the step in existence while its lock is
    // being given up.
    auto finish = [&]() {
        if (step == nullptr) return;
        CV_STEP_UNLOCK(step);
        step->relJobRef(kOrderTag);
    };
    if (p->ckpt_kind != CkptParms::CKPT_ABORT) {
        // Asked before the plain state test, so under preemption the requester reads PREEMPTED or
        // SUSPENDED instead of the status name. An answer of 2 is the one that lets the order go
        // on.
        if (step != nullptr && ckpt_preemption_active()) {
            const int rc = step->can_checkpoint_with_preemption(p->flag == 0 ? 1 : 0);
            if (rc != 2) {
                refuse_by_state(p, preempt_refusal_name(rc));
                return finish();
            }
        }
        if (state != Status::SOME_RUNNING && state != Status::RUNNING) {
            refuse_by_state(p, state_name.chars());
            return finish();
        }
        if (step->ckpting == 1) {
            if (p->cmd_type == 3 && p->ckpt_kind == CkptParms::CKPT_AND_FLUSH) {
                // Our own checkpoint-and-flush came back while a checkpoint
                // runs: the step is vacated now, the starter flushes after it.
                step->vacate_order(SIGTSTP);
                return finish();
            }
            dprintfx(
                D_ALWAYS,
                "%s Checkpoint request is ignored, checkpoint already in progess (port = %d, checkpointing = "
                "%d).\n",
                p->step_id.chars(), step->ckptPort, 1);
            string m;
            dprintfToBuf(
                m, D_NLS | D_NOHEADER, 6, 12,
                "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in "
                "progress.\n",
                program(), p->step_id.chars());
            p->sendStartError(m);
            return finish();
        }
        step->ckpting = 1;
        // The reload comes first so that limits left by an earlier order do not linger. With an
        // own hard limit of 300 and 600 left from before, an order of authority 1 that gives 0
        // runs under 300.
        step->reloadCkptLimit();
        apply_order_limits(step, p);
    } else if (step == nullptr || step->ckpting != 1) {
        dprintfx(
            D_ALWAYS,
            "%s Request to abort checkpoint operation is ignored, job step is not currently checkpointing.\n",
            p->step_id.chars());
        return finish();
    }

    p->command_code = StartdCkptOrderOutboundTransaction::CODE;
    if (through_master(step)) {
        forward_to_master(step, p);
    } else {
        // p is both the record and the order here. The transaction takes a reference for each
        // pointer and releases both, so do_command can drop its own hold right after this.
        step->unixStreamQueue()->enQueue(new StartdCkptOrderOutboundTransaction(p, CV_KIND_STARTER, p),
                                         own_machine());
    }
    // Done for an abort as well. The step returns to the interval queue through startCkptInterval,
    // after an end report, a failed start or an order that could not be delivered.
    step->stopCkptInterval();
    finish();
}

}  // namespace

// ---- the order record ------------------------------------------------------------------

StartdCkptParms::StartdCkptParms(CmdType type) : CkptParms(type) {
    ckpt_kind = CKPT_AND_CONTINUE;
    flag = 1;
    // With authority 0, -1 fails the greater-than-zero tests of apply_order_limits, so an order
    // whose limits are not filled in leaves the step's own limits in force.
    ckpt_limit.set_hard(-1);
    ckpt_limit.set_soft(-1);
    reply_port = -1;
    limit_authority = 0;
}

void StartdCkptParms::sendStartError(const string &text) {
    Startd *d = daemon();
    if (d == nullptr || origin_host.empty()) {
        dprintfx(D_ALWAYS, "CKPT: %s No requester to tell that the checkpoint did not start: %s",
                 step_id.chars(), text.chars());
        return;
    }
    CkptUpdateData *u = new CkptUpdateData();
    u->_step_id = step_id;
    u->_event = CkptUpdateData::START_FAILURE;
    u->_error_text += text;
    d->queueSchedd(origin_host.chars(), new CkptUpdateOutboundTransaction(u, CV_KIND_STARTD, CV_KIND_SCHEDD));
}

// Reached from cancel() when the order is given up. The step is looked up again by its id, since
// it may have ended while the order waited in a queue; then there is nothing left to do.
void StartdCkptParms::ckptOrderFailure() {
    Startd *d = daemon();
    StartdStep *step = d != nullptr ? d->starterTable().find(step_id.chars(), kOrderTag) : nullptr;
    if (step == nullptr) return;
    CV_STEP_WRITE_LOCK(step);
    // A flush wants the step gone in any case, so with no checkpoint to wait for it is vacated at
    // once and no failure is reported.
    if (cmd_type == 3 && ckpt_kind == CKPT_AND_FLUSH) {
        step->vacate_order(SIGTSTP);
    } else {
        const int master = through_master(step);
        const string node = master ? step->kyvHostName() : own_host();
        string m;
        // The placeholders are numbered so that a translated text may put them in another order;
        // the arguments must keep theirs: program, step, daemon, node.
        dprintfToBuf(
            m, D_NLS | D_NOHEADER, 6, 14,
            "%1$s: 2512-839 Request to checkpoint job step %2$s failed because the checkpoint order cannot "
            "be sent to the %3$s on node %4$s.\n",
            program(), step_id.chars(), master ? "Corv_master daemon" : "Starter", node.chars());
        sendStartError(m);
        // serve_order had taken the step out of the interval queue. This start lengthens the
        // interval like one after a finished checkpoint, for example from 900 to 1800.
        step->startCkptInterval();
    }
    CV_STEP_UNLOCK(step);
    step->relJobRef(kOrderTag);
}

// ---- 94 out ----------------------------------------------------------------------------

StartdCkptOrderOutboundTransaction::StartdCkptOrderOutboundTransaction(CkptParms *record, int destination,
                                                                       StartdCkptParms *order)
    : OutboundTransAction(CODE, STREAM), _record(record), _order(order) {
    _record->get_ref("StartdCkptOrderOutboundTransaction");
    if (_order != nullptr) _order->get_ref("StartdCkptOrderOutboundTransaction");
    setOrigin(CV_KIND_STARTD);
    setDestination(destination);
}

StartdCkptOrderOutboundTransaction::~StartdCkptOrderOutboundTransaction() {
    if (_order != nullptr) _order->rel_ref("StartdCkptOrderOutboundTransaction");
    _record->rel_ref("StartdCkptOrderOutboundTransaction");
}

int StartdCkptOrderOutboundTransaction::do_command() {
    CvStream *s = getStream();
    // A stream that is not there or a record that cannot be written sets status 0. Trouble with
    // the answer further down leaves the status alone, as the order is already out by then.
    if (s == nullptr) {
        setStatus(0);
        return 0;
    }
    s->encode();
    Element *e = _record;
    if (!Element::route_encode(*s, e) || !s->endofrecord(true)) {
        dprintfx(D_ALWAYS, "CKPT: Unable to send CkptOrder (%s) for step %s.\n", _record->typeName(),
                 _record->step_id.chars());
        setStatus(0);
        return status();
    }
    if (destination() == CV_KIND_SCHEDD) {
        // A job queue daemon answers a record that begins with an int.
        int answer = 0;
        s->decode();
        CvConnStream *cs = dynamic_cast<CvConnStream *>(s);
        if ((cs != nullptr ? cs->position() : s->skiprecord()) && s->route(answer)) {
            s->skiprecord();
            dprintfx(D_CKPT, "CKPT: CkptOrder for step %s answered %d by the schedd.\n",
                     _record->step_id.chars(), answer);
        }
    }
    return status();
}

int StartdCkptOrderOutboundTransaction::reInit(int failures) {
    // If RETRIES were 3, failures 1 to 3 would try again and the 4th would give the transaction
    // up.
    return failures <= RETRIES ? REINIT_AGAIN : REINIT_DROP;
}

void StartdCkptOrderOutboundTransaction::cancel() {
    // The order is asked first because a record for a master is a copy, while the order can find
    // the step and tell the requester. Aborts at the master and orders to the schedd carry no
    // order, so there the record itself is told.
    if (_order != nullptr)
        _order->ckptOrderFailure();
    else
        _record->ckptOrderFailure();
}

// ---- 94 served -------------------------------------------------------------------------

int StartdCkptOrderInboundTransaction::commandFilter() {
    // 1 turns the request away and 0 lets it be served. During shutdown an order is dropped
    // without a log line.
    if (daemon() != nullptr && daemon()->shuttingDownFlag()) return 1;
    if (!startd_peer_is_root_or_daemon_user(identity())) {
        dprintfx(D_ALWAYS, "CkptOrder: refused from %s (uid %d): not a daemon.\n",
                 identity().userName().chars(), (int)identity().uid());
        return 1;
    }
    return 0;
}

int StartdCkptOrderInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ CkptOrder\n");
    StartdCkptParms *p = new StartdCkptParms();
    p->get_ref(kOrderTag);
    if (receiveData(p) == 0) {
        if (p->encrypted_data.size() > 0 && !cv_check_encrypted_data(p))
            dprintfx(D_ALWAYS,
                     "CkptOrder: the order for step %s from %s does not match its seal and is ignored.\n",
                     p->step_id.chars(), identity().peerHost().chars());
        else
            serve_order(p);
    }
    p->rel_ref(kOrderTag);
    return status();
}

// ---- the checkpoint-and-flush of a flush ------------------------------------------------

void StartdStep::ckpt_and_vacate_order() {
    StepVars *v = stepVars();
    const string host = scheddHost();
    // The way through the schedd is for a flagged step of type 1 whose _checkpoint is not 2 and
    // whose schedd is known. The order then returns as a 94 to serve_order. Other steps are
    // vacated directly with SIGUSR2.
    if (savoplexStep() && stepType() == 1 && v != nullptr && v->_checkpoint != 2 && !host.empty()) {
        // Type 3 together with CKPT_AND_FLUSH is how serve_order and ckptOrderFailure recognise
        // this order. If either value changed, a flush that meets a running checkpoint would be
        // refused instead of vacating the step.
        StartdCkptParms *p = new StartdCkptParms(3);
        p->get_ref("ckpt_and_vacate_order");
        p->step_id = id();
        p->ckpt_kind = CkptParms::CKPT_AND_FLUSH;
        p->flag = 0;
        p->ckpt_limit.set_hard(0);
        p->ckpt_limit.set_soft(0);
        p->origin_host = own_host();
        p->origin = CkptParms::ORIGIN_STARTD;
        p->command_code = StartdCkptOrderOutboundTransaction::CODE;
        Startd *d = daemon();
        const int port = d != nullptr ? d->scheddStreamPort() : 9605;
        host_queue(host, port)
            ->enQueue(new StartdCkptOrderOutboundTransaction(p, CV_KIND_SCHEDD),
                      Startd::machineNamed(host.chars()));
        dprintfx(D_ALWAYS, "Sending CKPT_AND_FLUSH order for step %s to schedd on %s.\n", id().chars(),
                 host.chars());
        p->rel_ref("ckpt_and_vacate_order");
        return;
    }
    dprintfx(D_ALWAYS, "Called ckpt_and_vacate_order() for step %s.\n", id().chars());
    vacate_order(SIGUSR2);
}

int StartdStep::savoplexStep() {
    StepVars *v = stepVars();
    return v != nullptr && (v->_flags & 0x100) != 0;
}
