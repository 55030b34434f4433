// Step status from the execution daemons (63, 158) and what each status
// does to its step: LmDaemon::jobStatusCommand applies a machine's stored
// status, LmDaemon::updateJobStatus calls the handler of the step's state.
//
// The handlers' table (one per step state). "E" is the end-of-run handling
// most of them share (handleEndOfRun): codes 11 to 16 by interactive or
// batch job. Every handler runs with the step's write lock held.
#include "schedd/dispatch/StatusUpdates.h"

#include <cstring>

#include "cvapi/api/Formatters.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Status.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/lifecycle/SpoolTransfers.h"
#include "cvapi/queuefile/JobQueue.h"
#include "schedd/store/ScheddStore.h"

namespace {

// The one tag for the reference taken by findStep, its release by rel_stepRef, and Lock and UnLock
// in both transactions; the taking and releasing calls have to name the same one.
const char *const kTag = "StatusUpdateInboundTx";

string time_text(int64_t t) { return t == 0 ? string("UNKNOWN") : NLS_Time_r(static_cast<time_t>(t)); }

const char *peer_name(TransAction *tx) {
    Machine *m = tx->getMachine();
    if (m) return m->name().chars();
    return tx->identity().peerHost().chars();
}

bool interactive(ScheddStep *step) { return step->step->job() && step->step->job()->kind() == 1; }

const char *machine_at(ScheddStep *step, int index) {
    // An index of -1, as index_of gives for an unknown machine, yields null here, and status_at
    // passes that null on, so callers test the result and not the index.
    return index >= 0 && index < step->machineCount() ? step->machines[size_t(index)].chars() : nullptr;
}

Status *status_at(ScheddStep *step, int index) {
    const char *m = machine_at(step, index);
    return m ? step->step->machineStatus(m) : nullptr;
}

// Compares whole names exactly and gives the first match. The position found is the index that the
// handlers and ScheddStep::requeueStep work with.
int index_of(ScheddStep *step, const char *machine) {
    for (int i = 0; i < step->machineCount(); ++i)
        if (strcmp(step->machines[size_t(i)].chars(), machine) == 0) return i;
    return -1;
}

// 1 when the step's master task runs on the machine: the machine of the
// step's first node.

// The step variables ask for a master port (MPICH steps).
bool wants_master_port(LmStep *step) { return (step->stepVars()->_flags & 0x40) != 0; }

// Reads the request of 63 or 158 ("" or "H_" before "STATUS_UPDATE" in
// the lines): the step id, the dispatch time, the body, the end of the
// record and the sender's empty record. 0 (logged, the transaction's status
// cleared) when a part cannot be read.
template <class Body>
int read_request(TransAction *tx, const char *h, string &id, int &dispatch, Body body,
                 std::vector<HierStepStatuses *> *more = nullptr) {
    // Reading follows the wire order strictly, and each failure returns at once without a reply,
    // because the rest of the record can no longer be matched to its fields. The caller then
    // leaves do_command before it has looked up a step, so there is no reference to release.
    CvStream &s = *tx->getStream();
    const char *peer = peer_name(tx);
    s.decode();
    if (!s.route(id)) {
        tx->setStatus(0);
        dprintfx(D_ALWAYS, "%sSTATUS_UPDATE: Error receiving step id from Startd on %s.\n", h, peer);
        return 0;
    }
    if (*h) dprintfx(D_PERF, "@@@ HierarchicalStatusCmd stepid %s\n", id.chars());
    if (!s.route(dispatch)) {
        tx->setStatus(0);
        dprintfx(D_ALWAYS, "%sSTATUS_UPDATE: Error receiving dispatch_time from Startd on %s, for step %s.\n",
                 h, peer, id.chars());
        return 0;
    }
    const string when = time_text(dispatch);
    dprintfx(D_SCHEDD, "%sSTATUS_UPDATE: Received step id %s (dispatched at %s) from Startd on %s.\n", h,
             id.chars(), when.chars(), peer);
    if (!body(s)) {
        tx->setStatus(0);
        dprintfx(D_ALWAYS,
                 "%sSTATUS_UPDATE: Error receiving step %s (dispatched at %s) status from Startd on %s.\n", h,
                 id.chars(), when.chars(), peer);
        return 0;
    }
    if (!s.skiprecord()) {
        tx->setStatus(0);
        dprintfx(D_ALWAYS,
                 "%sSTATUS_UPDATE: Error receiving endofrecord for step %s (dispatched at %s) status from "
                 "Startd on %s.\n",
                 h, id.chars(), when.chars(), peer);
        return 0;
    }
    // The empty record the sender adds after the body (63); for 158 the
    // further steps' lists, when the message carries several.
    if (!more) {
        // The result is not tested: the status is already read in full, so a sender whose empty
        // record does not arrive still has its report handled.
        s.skiprecord();
        return 1;
    }
    if (!cv_route_more_step_statuses(s, *more)) {
        tx->setStatus(0);
        dprintfx(D_ALWAYS, "%sSTATUS_UPDATE: Error receiving the further status lists from Startd on %s.\n",
                 h, peer);
        return 0;
    }
    return 1;
}

// The step of a report with one reference (tag kTag), or null; the two
// lines of a step the store does not hold or holds without its step. A
// wrapper without its step is handed back too (the caller releases it).
ScheddStep *reported_step(const char *h, const string &id, const string &when, bool &missing) {
    // missing starts as true and is cleared in just one branch, so a null daemon, an unknown id
    // and a wrapper without its step all look alike to the caller. The returned pointer can be
    // non-null while missing is true, and its reference must still be released.
    LmDaemon *d = LmDaemon::theLmDaemon;
    ScheddStep *step = d ? d->findStep(id, kTag) : nullptr;
    missing = true;
    if (!step)
        dprintfx(D_ALWAYS,
                 "%sSTATUS_UPDATE: Could not find corresponding ScheddStep for %s (dispatched at %s).\n", h,
                 id.chars(), when.chars());
    else if (!step->step)
        dprintfx(D_ALWAYS, "%sSTATUS_UPDATE: Could not find corresponding Step for %s (dispatched at %s).\n",
                 h, id.chars(), when.chars());
    else
        missing = false;
    return step;
}

// A dispatch time of 0 matches every run of the step.
bool dispatch_matches(const char *h, ScheddStep *step, int dispatch, const string &when) {
    // Keeps a late report of an earlier run away from the present one. If the step was dispatched
    // at 1000 and again at 1200, a report carrying 1000 is refused, one carrying 1200 or 0 is
    // accepted.
    if (dispatch == 0 || dispatch == step->step->dispatch_time()) return true;
    dprintfx(D_ALWAYS,
             "%sSTATUS_UPDATE: The transaction dispatch time (%s) does not match the step dispatch time "
             "(%s), for step "
             "%s.\n",
             h, when.chars(), time_text(step->step->dispatch_time()).chars(), step->stepId.chars());
    return false;
}

// A stored status a report may change: present and not terminated. A
// status that waits for the machine to carry out an order of this daemon
// (remove, vacate, reject, complete) stays open for the machine's answer.
bool open_status(const char *h, ScheddStep *step, Status *stored, const char *machine) {
    // The value -1 stands in when there is no stored status, so that the state tests below can run
    // before the null test. The four awaiting states are let through even when isTerminated counts
    // them as ended; otherwise the machine's answer to such an order would be refused and the step
    // would stay in its pending state.
    const int c = stored ? stored->state() : -1;
    const bool awaiting = c == Status::REMOVE_PENDING || c == Status::VACATE_PENDING ||
                          c == Status::REJECT_PENDING || c == Status::COMPLETE_PENDING;
    if (!stored)
        dprintfx(D_ALWAYS, "%sSTATUS_UPDATE: %s Cannot find status object for machine %s.\n", h,
                 step->stepId.chars(), machine);
    else if (stored->isTerminated() && !awaiting)
        dprintfx(D_ALWAYS, "%sSTATUS_UPDATE: %s Status for machine %s is already terminated.\n", h,
                 step->stepId.chars(), machine);
    else
        return true;
    return false;
}

bool fsm_allows(const char *h, ScheddStep *step, int from, int to) {
    // The check takes three states: the step's, the machine's stored one and the reported one. It
    // must run before Status::update, which overwrites the stored state that is compared here.
    if (LmDaemon::fsmCheck(step->step->state(), from, to)) return true;
    dprintfx(D_ALWAYS,
             "%sSTATUS_UPDATE: Cannot update step status. Current step status is %s, the step machine status "
             "is %s, "
             "received step machine status is %s.\n",
             h, Step::stateName(step->step->state()), Status::stateName(from), Status::stateName(to));
    dprintfx(D_ALWAYS, "%sSTATUS_UPDATE: The received step status will be ignored.\n", h);
    return false;
}

// A machine's status never goes back on the start road: a report of
// PENDING or READY that arrives after the machine ran (a list sent again
// after a lost answer, say) is ignored.
bool goes_back(const char *h, ScheddStep *step, const char *machine, int from, int to) {
    // Examples: RUNNING then READY is ignored, and so is READY then PENDING. PENDING then READY
    // moves forward and passes, and a repeated READY after READY passes too. Reports of an ended
    // run are not judged here, since the test looks just at PENDING and READY as the new state.
    const bool ran = from == Status::RUNNING || from == Status::SOME_RUNNING || from == Status::SUSPENDED;
    if (!((to == Status::PENDING || to == Status::READY) && ran) &&
        !(to == Status::PENDING && from == Status::READY))
        return false;
    dprintfx(D_ALWAYS, "%sSTATUS_UPDATE: Step %s: status %s from machine %s comes after %s and is ignored.\n",
             h, step->stepId.chars(), Status::stateName(to), machine, Status::stateName(from));
    return true;
}

void send_reply(const char *h, CvStream &s, int reply, const string &id) {
    // The stream was decoding the request, so it must be turned to encoding before the int is
    // routed. A failure is just logged; the callers go on to apply the report, and a sender that
    // missed the answer may send it again.
    s.encode();
    if (!s.route(reply) || !s.endofrecord(true))
        dprintfx(D_ALWAYS, "%sSTATUS_UPDATE: Error sending acknowledgement for step %s.\n", h, id.chars());
}

}  // namespace

// Looks for nodes that hold a master task and compares the machines those nodes use with the given
// name. Nodes without such a task are passed over, and a step with no nodes gives false.
bool runsMasterTask(LmStep *step, const char *machine) {
    UiLink<Node> *nc = nullptr;
    for (Node *n = step->getFirstNode(nc); n; n = step->getNextNode(nc)) {
        bool master = false;
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->getFirstTask(tc); t && !master; t = n->getNextTask(tc))
            master = t->task_type() == Task::TASK_MASTER;
        if (!master) continue;
        for (NodeMachineUsage *u : n->machineUsages()) {
            // The name of the machine object is preferred; the name recorded in the usage serves
            // when no object is attached.
            const string &name = u->machine() ? u->machine()->name() : u->machineName();
            if (strcmp(name.chars(), machine) == 0) return true;
        }
    }
    return false;
}

// ---- 63 ------------------------------------------------------------------------

StatusUpdateInboundTransaction::~StatusUpdateInboundTransaction() { delete _status; }

void StatusUpdateInboundTransaction::set_thread_control() { Thread::loseControl(); }

// Works in two passes. The first checks the report without the step's lock and answers it; the
// second takes the lock, checks again and applies. Every path after the request is read ends with
// the release of the step's reference.
int StatusUpdateInboundTransaction::do_command() {
    LmDaemon *d = LmDaemon::theLmDaemon;
    CvStream &s = *getStream();
    const char *peer = peer_name(this);
    // Owned by the transaction and deleted by its destructor, so the early return on a failed read
    // leaks nothing. The local alias exists because the lambda captures a plain pointer, not the
    // member.
    _status = new Status();
    Status *received = _status;
    if (!read_request(this, "", _step_id, _dispatch, [received](CvStream &st) {
            Element *e = received;
            return Element::route_decode(st, e);
        }))
        return 0;
    const string when = time_text(_dispatch);

    // The refusal is the starting value. It becomes 1 only when the step is held, the peer is one
    // of its machines, that machine's status is open and the dispatch time matches.
    int reply = -1;
    string machine;
    bool missing;
    ScheddStep *step = reported_step("", _step_id, when, missing);
    if (!missing) {
        // The reporting machine is the step's machine at the peer's address;
        // a peer on none of them reports for no machine of the step.
        const int index = cv_step_machine_index_of_peer(step, identity());
        if (index >= 0) machine = step->machines[size_t(index)];
        Status *stored = index >= 0 ? step->step->machineStatus(machine.chars()) : nullptr;
        if (open_status("", step, stored, index >= 0 ? machine.chars() : peer) &&
            dispatch_matches("", step, _dispatch, when)) {
            dprintfx(D_FULLDEBUG,
                     "STATUS_UPDATE: Found corresponding ScheddStep for %s (dispatched at %s).\n",
                     _step_id.chars(), when.chars());
            reply = 1;
        }
    }
    // Answered before the lock is taken, so the execution daemon does not wait for the handlers'
    // work. An answer of 1 therefore means the report was accepted for handling, not that the
    // status was changed: the checks under the lock can still drop it.
    send_reply("", s, reply, _step_id);
    const char *name = Status::stateName(_status->state());
    const char *from = machine.empty() ? peer : machine.chars();
    dprintfx(D_SCHEDD, "STATUS_UPDATE: Step %s receiving status %s from Startd on machine %s.\n",
             _step_id.chars(), name, from);
    dprintfx(D_PERF, "@@@ JobStatus %s stepid %s from %s\n", name, _step_id.chars(), from);

    if (reply == 1) {
        step->Lock(kTag);
        // Fetched and tested anew, because another thread may have changed the status between the
        // check above and the lock. The order of the tests matters too: the first rules out a null
        // status before the next two read its state.
        Status *stored = step->step->machineStatus(machine.chars());
        if (open_status("", step, stored, machine.chars()) &&
            !goes_back("", step, machine.chars(), stored->state(), _status->state()) &&
            fsm_allows("", step, stored->state(), _status->state())) {
            // Must come before jobStatusCommand, which gets no code and reads the new state from
            // this stored status.
            stored->update(*_status);
            if (_status->state() == Status::READY && wants_master_port(step->step))
                d->tryToSendMasterPort(step);
            d->updateSmtStatus(step, machine, _status->smtState());
            // Both energy figures are made anew at the step's completion.
            if (stored->isTerminated()) step->step->energyConsumed = step->step->energySaving = 0.0;
            d->jobStatusCommand(machine, step);
        }
        step->UnLock(kTag);
    } else if (!missing && !machine.empty() && (_dispatch == 0 || _dispatch == step->step->dispatch_time())) {
        // Reached when the machine and the dispatch are the step's own but the report was refused,
        // so the stored status was closed or absent. If the machine is still running its part,
        // orderStrayRun sends it the remove or vacate again.
        step->Lock(kTag);
        d->orderStrayRun(step, machine, _status->state());
        step->UnLock(kTag);
    }
    // Also needed when the wrapper was found without its step, since findStep took a reference for
    // it.
    if (step) step->rel_stepRef(kTag);
    return 0;
}

// ---- 158 ------------------------------------------------------------------------

void HierarchicalStatusUpdateInboundTransaction::set_thread_control() { Thread::loseControl(); }

// The further lists were read into objects this transaction owns. The first list is a member and
// needs no delete.
HierarchicalStatusUpdateInboundTransaction::~HierarchicalStatusUpdateInboundTransaction() {
    for (HierStepStatuses *e : _more) delete e;
}

int HierarchicalStatusUpdateInboundTransaction::do_command() {
    HierStatusList &list = _first.list;
    if (!read_request(
            this, "H_", _first.stepId, _first.dispatch, [&list](CvStream &st) { return list.route(st); },
            &_more))
        return 0;
    // Every list is checked, answered (one int each, in order), then
    // applied in its order.
    std::vector<HierStepStatuses *> lists(1, &_first);
    // This vector borrows the pointers; ownership stays with _first and _more. Its order is the
    // order of the answers, so the sender can match them to its lists by position.
    lists.insert(lists.end(), _more.begin(), _more.end());
    // steps, replies and missing run parallel to lists, with one index for the same report in all
    // four. A null in steps means that no reference was taken.
    std::vector<ScheddStep *> steps(lists.size(), nullptr);
    std::vector<int> replies(lists.size(), -1), missing(lists.size(), 0);
    for (size_t i = 0; i < lists.size(); ++i) replies[i] = check(*lists[i], steps[i], missing[i]);
    CvStream &s = *getStream();
    s.encode();
    int sent = 1;
    // Once one int cannot be sent, the && stops the rest from being routed. The lists are still
    // applied afterwards, whether or not the answer went out.
    for (int &r : replies) sent = sent && s.route(r);
    if (!sent || !s.endofrecord(true))
        dprintfx(D_ALWAYS, "H_STATUS_UPDATE: Error sending acknowledgement for step %s.\n",
                 _first.stepId.chars());
    for (size_t i = 0; i < lists.size(); ++i) {
        // Three outcomes: a missing step or a foreign dispatch has its machines sent command 161,
        // an accepted list is applied, and a list from a peer that is none of the step's machines
        // is dropped without either.
        if (missing[i])
            stepNotFound(*lists[i]);
        else if (replies[i] == 1)
            apply(*lists[i], steps[i]);
        if (steps[i]) steps[i]->rel_stepRef(kTag);
    }
    return 0;
}

// Gives 1 for a list to apply, otherwise -1. It fills step with a reference that do_command
// releases later, also when the result is -1, and sets missing to pick between stepNotFound and
// silence.
int HierarchicalStatusUpdateInboundTransaction::check(const HierStepStatuses &in, ScheddStep *&step,
                                                      int &missing) {
    const string when = time_text(in.dispatch);
    bool not_found;
    step = reported_step("H_", in.stepId, when, not_found);
    missing = 0;
    if (!not_found && !dispatch_matches("H_", step, in.dispatch, when)) {
        // A step that is held but was dispatched at another time is treated as not found: the run
        // the list speaks of is not the present one, so its machines get the same command as for
        // an unknown step.
        missing = 1;
    } else if (not_found) {
        missing = 1;
    } else if (!cv_step_machine_peer(step, identity())) {
        // Only the step's own execution daemons report its statuses.
        dprintfx(D_ALWAYS,
                 "H_STATUS_UPDATE: Step %s: the report from %s (uid %d) is not from one of its machines.\n",
                 in.stepId.chars(), identity().peerAddress().chars(), static_cast<int>(identity().uid()));
    } else {
        dprintfx(D_FULLDEBUG, "H_STATUS_UPDATE: Found corresponding ScheddStep for %s (dispatched at %s).\n",
                 in.stepId.chars(), when.chars());
        return 1;
    }
    return -1;
}

// The whole list is applied under one hold of the lock, entry by entry. An entry's handler may
// change the step's state, and the following entry is judged by that new state. With two machines
// in one list, both READY, the first entry finds the other still pending, and the second moves a
// batch step to STARTING.
void HierarchicalStatusUpdateInboundTransaction::apply(const HierStepStatuses &in, ScheddStep *step) {
    static const char *const fn = "virtual int HierarchicalStatusUpdateInboundTransaction::do_command()";
    LmDaemon *d = LmDaemon::theLmDaemon;
    const char *peer = peer_name(this);
    std::vector<string> strangers;
    bool send_port = false;
    step->Lock(kTag);
    for (int i = 0; i < in.list.count(); ++i) {
        const HierStatusList::Entry &en = in.list.at(i);
        const char *m = en.machine.chars();
        // The machine has to be in the step's present machine array as well as have a status,
        // because a status can belong to a machine outside that array.
        Status *stored = index_of(step, m) >= 0 ? step->step->machineStatus(m) : nullptr;
        if (!stored) {
            // Called with a null status just for its log line; its result is false by then. The
            // machine is gathered for one command after the loop.
            open_status("H_", step, stored, m);
            strangers.push_back(en.machine);
            dprintfx(D_HIERARCHICAL, " %s: Added destination machine %s for step %s. Total destinations %d\n",
                     fn, m, in.stepId.chars(), static_cast<int>(strangers.size()));
            continue;
        }
        const int code = en.status->state();
        // The stray test comes first because open_status refuses a closed status and would end the
        // entry before the remove or vacate is sent again. When the order is sent, the entry is
        // finished and the || skips the second test.
        if (d->orderStrayRun(step, en.machine, code, "H_") || !open_status("H_", step, stored, m)) continue;
        // The peer is the daemon that sent the list, which may report for many machines; this
        // compares the peer, not the entry's machine, and affects nothing but the log.
        if ((code == Status::READY || code == Status::COMPLETED) && runsMasterTask(step->step, peer))
            dprintfx(D_PERF, "(%s)%s from machine %s.\n", in.stepId.chars(), Status::stateName(code), peer);
        dprintfx(D_SCHEDD, "H_STATUS_UPDATE: Step %s receiving status %s from Startd on machine %s.\n",
                 in.stepId.chars(), Status::stateName(code), m);
        if (goes_back("H_", step, m, stored->state(), code) || !fsm_allows("H_", step, stored->state(), code))
            continue;
        // Both tests above read the stored state before this line replaces it, and
        // jobStatusCommand below needs the replaced one.
        stored->update(*en.status);
        d->jobStatusCommand(en.machine, step);
        // Tests the code read from the report, since a handler may meanwhile have given the stored
        // status another state. The port itself is put off to the end of the loop, so a list with
        // four READY entries asks for it once instead of four times.
        if (code == Status::READY) {
            d->updateSmtStatus(step, en.machine, en.status->smtState());
            if (wants_master_port(step->step)) send_port = true;
        }
    }
    if (send_port) d->tryToSendMasterPort(step);
    step->UnLock(kTag);
    // Sent after the lock is released, as one command for all the machines gathered. It carries
    // the report's dispatch time, which can be 0, instead of the step's.
    if (!strangers.empty()) d->sendHierJobCmd(in.stepId, 161, strangers, static_cast<long>(in.dispatch));
}

// Works from the list alone, because the step may be null or belong to another dispatch. Each
// machine in the list gets command 161 with the dispatch time it reported, and an empty list sends
// nothing.
void HierarchicalStatusUpdateInboundTransaction::stepNotFound(const HierStepStatuses &in) {
    static const char *const fn = "void HierarchicalStatusUpdateInboundTransaction::stepNotFound()";
    LmDaemon *d = LmDaemon::theLmDaemon;
    dprintfx(D_HIERARCHICAL, "%s: Instantiated Hierachical Communique for step %s.\n", fn, in.stepId.chars());
    dprintfx(D_PERF, "@@@ HierarchicalStatusCmd stepid %s\n", in.stepId.chars());
    std::vector<string> machines;
    for (int i = 0; i < in.list.count(); ++i) {
        machines.push_back(in.list.at(i).machine);
        dprintfx(D_HIERARCHICAL, " %s: Added destination machine %s for step %s. Total destinations %d\n", fn,
                 in.list.at(i).machine.chars(), in.stepId.chars(), static_cast<int>(machines.size()));
    }
    // The daemon pointer is tested because reported_step also calls a step missing when there is
    // no daemon.
    if (d && !machines.empty()) d->sendHierJobCmd(in.stepId, 161, machines, in.dispatch);
}

// ---- applying a status -----------------------------------------------------------

// The machine's run is still going (it reports a code of the start road or
// of a running step) but its stored status says the machine's part ended
// or never began: a remove that came before the machine had the start
// order, or while its daemon was down, or a vacate that skipped it. A
// removed step's machine gets the remove again, the machine of a step
// vacated or rejected (or idle after that) the vacate.
int LmDaemon::orderStrayRun(ScheddStep *step, const string &machine, int code, const char *h) {
    // Returns 1 when an order was sent, which tells apply to leave the entry alone, and 0 when the
    // report should go through the usual checks. It changes neither the stored status nor the
    // step's state.
    if (!step || !step->step || machine.empty()) return 0;
    Status *stored =
        index_of(step, machine.chars()) >= 0 ? step->step->machineStatus(machine.chars()) : nullptr;
    // A report that is itself an ending needs no order, because the run on that machine is already
    // over.
    if (Status::isTerminated(code) || !stored) return 0;
    const int s = stored->state(), state = step->step->state();
    // An order of this daemon that the machine is to answer keeps its part open.
    const bool ended = stored->isTerminated() && s != Status::REMOVE_PENDING && s != Status::VACATE_PENDING &&
                       s != Status::REJECT_PENDING && s != Status::COMPLETE_PENDING;
    // Stays 0 for a step in other states, such as RUNNING, and then nothing is sent. Example: the
    // step is back at IDLE, the machine's stored status has ended and it reports RUNNING; the
    // order is 56, the vacate. With the step REMOVED it would be 53, the remove.
    int order = 0;
    if (state == Step::REMOVE_PENDING || state == Step::REMOVED)
        order = 53;
    else if (state == Step::IDLE || state == Step::VACATE_PENDING || state == Step::REJECT_PENDING)
        order = 56;
    if (!ended || order == 0) return 0;
    dprintfx(D_ALWAYS,
             "%sSTATUS_UPDATE: Step %s: machine %s reports %s while its part of the step has ended (%s); it "
             "is sent "
             "the %s order again.\n",
             h, step->stepId.chars(), machine.chars(), Status::stateName(code), Status::stateName(s),
             order == 53 ? "remove" : "vacate");
    sendHierJobCmd(step->stepId, order, std::vector<string>{machine},
                   static_cast<long>(step->step->dispatch_time()));
    return 1;
}

// Expects the caller to hold the step's lock and to have put the new state into the stored status
// already. It finds the machine's index and passes both on to updateJobStatus.
void LmDaemon::jobStatusCommand(const string &machine, ScheddStep *step) {
    if (!step || !step->step) return;
    const int index = index_of(step, machine.chars());
    Status *st = index >= 0 ? step->step->machineStatus(machine.chars()) : nullptr;
    if (!st) {
        dprintfx(D_ALWAYS, "JOB_STATUS: Step %s unable to update status for machine %s.\n",
                 step->stepId.chars(), machine.chars());
        return;
    }
    st->set_unprocessed(0);
    // The first machine with a positive start time sets the step's; later ones leave it. If none
    // has reported one by then, markStepRunning fills in the present time.
    if (step->step->start_time == 0 && st->startTime() > 0) step->step->start_time = st->startTime();
    updateJobStatus(step, st->state(), index);
}

void LmDaemon::updateJobStatus(ScheddStep *step, int code, int index) {
    if (!step || !step->step) return;
    LmStep *st = step->step;
    // Kept because the handlers change the state. The coscheduling test after the switch asks
    // whether the step was active when the report came, and by then a RUNNING step with a rejected
    // machine can already be in REJECT_PENDING.
    const int before = st->state();
    // The names are put together just when this log class is on. An index outside the step shows
    // as "unknown", with the plain number of the code.
    if (dprintf_flag_is_set(D_SCHEDD)) {
        const char *m = machine_at(step, index);
        string codeName = m && status_at(step, index) ? string(Status::stateName(code)) : string(code);
        dprintfx(
            D_SCHEDD,
            "JOB_STATUS: Step %s has current state (%s).  Server (%s) is being updated to new state (%s).\n",
            step->stepId.chars(), Step::stateName(before), m ? m : "unknown", codeName.chars());
    }
    switch (before) {
        case Step::IDLE:
        case Step::UNEXPANDED:
            handleIdle(step, code);
            break;
        case Step::PENDING:
            handlePending(step, code, index);
            break;
        case Step::STARTING:
            handleStarting(step, code, index);
            break;
        case Step::RUNNING:
            handleRunning(step, code, index);
            break;
        case Step::COMPLETE_PENDING:
            handleCompletePending(step, code, index);
            break;
        case Step::REJECT_PENDING:
            handleRejectPending(step, code, index);
            break;
        case Step::REMOVE_PENDING:
            handleRemovePending(step, code, index);
            break;
        case Step::VACATE_PENDING:
            handleVacatePending(step, code, index);
            break;
        case Step::PREEMPTED:
            handlePreempted(step, code, index);
            break;
        case Step::PREEMPT_PENDING:
            handlePreemptPending(step, code, index);
            break;
        case Step::RESUME_PENDING:
            handleResumePending(step, code, index);
            break;
        // A step in a state without a handler, REMOVED for one, stays as it is; the machine's own
        // status was already updated by the caller.
        default:
            break;
    }
    // The first comparison relies on the numeric order of the step states: those up to RUNNING
    // count as active. A new state inserted among them would change which steps take their
    // coscheduled partners down.
    const bool active_before = before <= Step::RUNNING || before == Step::PREEMPTED ||
                               before == Step::PREEMPT_PENDING || before == Step::RESUME_PENDING;
    // A reject or a vacate passes VACATED on to the coscheduled steps, a remove passes REMOVED.
    // Other codes, such as COMPLETED or FAILED, do nothing here.
    if ((st->stepVars()->_flags & StepVars::SV_COSCHEDULE) && active_before) {
        if (code == Status::REJECTED || code == Status::VACATED)
            terminateCoscheduleSteps(step, Status::VACATED);
        else if (code == Status::REMOVED)
            terminateCoscheduleSteps(step, Status::REMOVED);
    }
    // This status may have ended the last work of a draining daemon, so the idle test comes after
    // the handler. The wakeup lets the timer's waiter notice the new drain state without delay.
    if (drainState == DRAIN_DRAINING && scheddIsIdle()) {
        drainState = DRAIN_DRAINED;
        contextTimer.wakeup();
    }
}

// ---- the handlers ------------------------------------------------------------------

// An interactive job's machine ended: its messages go to the step, it is
// removed there, and the step is removed.
void LmDaemon::removeWithMessages(ScheddStep *step, int index) {
    setStepMessages(step, index);
    step->requeueStep(index, Status::REMOVED);
    removeStep(step);
}

// Two calls with the same name are at work: step->requeueStep(index, ...) sets the state of one
// machine's part, while requeueStep(step, ...) sets the state of the whole step. In each case the
// machine's part is settled first, then the step is completed, rejected, vacated or removed.
void LmDaemon::handleEndOfRun(ScheddStep *step, int code, int index) {
    const bool api = interactive(step);
    switch (code) {
        case Status::COMPLETED:
            step->requeueStep(index, Status::COMPLETED);
            handleCompletion(step);
            break;
        case Status::REJECTED:
            if (api) {
                removeWithMessages(step, index);
            } else {
                // The rejecting machine goes back to IDLE and the step to REJECT_PENDING before
                // rejectStep runs, so that reports of the other machines find the pending state
                // and go to handleRejectPending.
                step->requeueStep(index, Status::IDLE);
                requeueStep(step, Step::REJECT_PENDING);
                rejectStep(step, index);
            }
            break;
        case Status::REMOVED:
            if (api) setStepMessages(step, index);
            step->requeueStep(index, Status::REMOVED);
            removeStep(step);
            break;
        case Status::FAILED:
            if (api) {
                // Unlike the reject above, the machine's status is not set to REMOVED here and
                // stays FAILED. A batch step is vacated as a whole after one machine fails.
                setStepMessages(step, index);
                removeStep(step);
            } else {
                vacateStep(step);
            }
            break;
        case Status::VACATED:
            if (api) {
                removeWithMessages(step, index);
            } else {
                step->requeueStep(index, Status::IDLE);
                vacateStep(step);
            }
            break;
        case Status::CANCELED:
            step->requeueStep(index, Status::REMOVED);
            removeStep(step);
            break;
        default:
            break;
    }
}

// Relies on the end codes being numbered without a gap from COMPLETED to CANCELED. A code added
// between them would reach handleEndOfRun and be ignored by its default case.
static bool end_of_run(int code) { return code >= Status::COMPLETED && code <= Status::CANCELED; }

// A batch step that is idle already has nothing left to reject or vacate, so those codes matter
// here for interactive jobs alone, whose step is removed.
void LmDaemon::handleIdle(ScheddStep *step, int code) {
    if (code == Status::REMOVED)
        removeStep(step);
    else if ((code == Status::REJECTED || code == Status::VACATED) && interactive(step))
        removeStep(step);
}

void LmDaemon::handlePending(ScheddStep *step, int code, int index) {
    // An interactive step has no STARTING stage on this road: its last READY report makes it run.
    // Other steps go through tryToEnqueue, which waits for every machine and then sends
    // InitiateExec if the step's type needs it.
    if (code == Status::READY) {
        step->requeueStep(index, Status::READY);
        if (interactive(step))
            markStepRunning(step);
        else
            tryToEnqueue(step);
    } else if (code == Status::SOME_RUNNING || code == Status::RUNNING) {
        // A machine can report running while others are still PENDING. Example for a batch step:
        // machine 0 of 3 reports RUNNING, machines 1 and 2 are moved from PENDING to READY, and
        // handleStarting then takes the step straight from PENDING to RUNNING.
        switchToStarting(step, code, index);
        handleStarting(step, code, index);
    } else if (end_of_run(code)) {
        handleEndOfRun(step, code, index);
    }
}

void LmDaemon::handleStarting(ScheddStep *step, int code, int index) {
    if (code == Status::SOME_RUNNING || code == Status::RUNNING) {
        // SOME_RUNNING is recorded as RUNNING too, because markStepRunning tests machine 0 for
        // exactly RUNNING and would not start a step whose first machine has just some tasks
        // going.
        step->requeueStep(index, Status::RUNNING);
        markStepRunning(step);
    } else if (end_of_run(code)) {
        handleEndOfRun(step, code, index);
    }
}

void LmDaemon::handleRunning(ScheddStep *step, int code, int index) {
    // Ends the same way as CANCELED in handleEndOfRun, except that a message is first added to the
    // step.
    if (code == Status::CANCELED) {
        step->step->appendMessages(string("Corvane"));
        step->requeueStep(index, Status::REMOVED);
        removeStep(step);
    } else if (end_of_run(code)) {
        handleEndOfRun(step, code, index);
    }
}

void LmDaemon::handleCompletePending(ScheddStep *step, int code, int index) {
    // A machine that is still active, or preempted, while the step completes leads to another
    // handleCompletion call. The range relies on the numbering of the machine states from PENDING
    // to RUNNING.
    if ((code >= Status::PENDING && code <= Status::RUNNING) || code == Status::PREEMPTED)
        handleCompletion(step);
    else if (end_of_run(code))
        handleEndOfRun(step, code, index);
}

// Reject Pending and Vacate Pending: a machine still active gets the
// pending order again (`again`); an ended one ends its part. They differ
// only in code 11, which goes back to 0 in Reject Pending whatever the job.
void LmDaemon::handlePendingOrder(ScheddStep *step, int code, int index,
                                  void (LmDaemon::*again)(ScheddStep *, int)) {
    const bool api = interactive(step);
    // Read before anything is called, since the calls below can move the step to another state. It
    // is what tells the two users of this method apart.
    const bool rejecting = step->step->state() == Step::REJECT_PENDING;
    if ((code >= Status::PENDING && code <= Status::RUNNING) || code == Status::PREEMPTED) {
        (this->*again)(step, index);
    } else if (code == Status::COMPLETED && rejecting) {
        step->requeueStep(index, Status::IDLE);
        (this->*again)(step, index);
    } else if (code == Status::COMPLETED || code == Status::REJECTED || code == Status::VACATED) {
        if (api) {
            removeWithMessages(step, index);
        } else {
            // The machine's part is set to IDLE before the order is repeated, so that the repeat
            // sees this machine as done and not as one still to answer.
            step->requeueStep(index, Status::IDLE);
            (this->*again)(step, index);
        }
    } else if (code == Status::REMOVED || code == Status::CANCELED) {
        step->requeueStep(index, Status::REMOVED);
        removeStep(step);
    } else if (code == Status::FAILED) {
        // A failed machine keeps its FAILED status on both roads; just the step is removed or the
        // order given again.
        if (api) {
            setStepMessages(step, index);
            removeStep(step);
        } else {
            (this->*again)(step, index);
        }
    }
}

// Gives vacateStep the two-argument form that handlePendingOrder calls through its member pointer;
// rejectStep has that form already. The index is not needed, since a vacate concerns the whole
// step.
void LmDaemon::vacateAgain(ScheddStep *step, int) { vacateStep(step); }

void LmDaemon::handleRejectPending(ScheddStep *step, int code, int index) {
    handlePendingOrder(step, code, index, &LmDaemon::rejectStep);
}

void LmDaemon::handleRemovePending(ScheddStep *step, int code, int index) {
    // A failure is grouped with the active states: the machine is not marked REMOVED, and
    // removeStep is run again. The codes in the other branch end the machine's part first.
    // Interactive and batch steps are treated alike.
    if ((code >= Status::PENDING && code <= Status::RUNNING) || code == Status::FAILED ||
        code == Status::PREEMPTED) {
        removeStep(step);
    } else if (code == Status::COMPLETED || code == Status::REJECTED || code == Status::REMOVED ||
               code == Status::VACATED || code == Status::CANCELED) {
        step->requeueStep(index, Status::REMOVED);
        removeStep(step);
    }
}

void LmDaemon::handleVacatePending(ScheddStep *step, int code, int index) {
    handlePendingOrder(step, code, index, &LmDaemon::vacateAgain);
}

void LmDaemon::handlePreempted(ScheddStep *step, int code, int index) {
    // PENDING or READY just records the machine and opens the resume; a machine that already runs
    // also gets resumeStep at once. In both cases the step is in RESUME_PENDING, so the following
    // reports go to handleResumePending.
    if (code == Status::PENDING || code == Status::READY) {
        step->requeueStep(index, code);
        requeueStep(step, Step::RESUME_PENDING);
    } else if (code == Status::SOME_RUNNING || code == Status::RUNNING) {
        step->requeueStep(index, Status::RUNNING);
        requeueStep(step, Step::RESUME_PENDING);
        resumeStep(step);
    } else if (end_of_run(code)) {
        handleEndOfRun(step, code, index);
    }
}

void LmDaemon::handlePreemptPending(ScheddStep *step, int code, int index) {
    if (code == Status::READY) {
        // Limited to batch jobs; for other jobs, or a step without a job, the report changes
        // nothing further here. tryToEnqueue leaves the step in PREEMPT_PENDING, so the preemption
        // stays open while the first machine gets its start order.
        if (step->step->job() && step->step->job()->kind() == 0) {
            step->requeueStep(index, Status::READY);
            tryToEnqueue(step);
        }
    } else if (code == Status::PREEMPTED) {
        // Recorded before switchToPreempted, which counts the machines in this state and has to
        // include the present one.
        step->requeueStep(index, Status::PREEMPTED);
        switchToPreempted(step);
    } else if (end_of_run(code)) {
        handleEndOfRun(step, code, index);
    }
}

void LmDaemon::handleResumePending(ScheddStep *step, int code, int index) {
    if (code == Status::PENDING || code == Status::READY) {
        // The reported code is kept as it is, while the running branch folds SOME_RUNNING into
        // RUNNING. After either, resumeStep is called again for each report until the step leaves
        // this state.
        step->requeueStep(index, code);
        resumeStep(step);
    } else if (code == Status::SOME_RUNNING || code == Status::RUNNING) {
        step->requeueStep(index, Status::RUNNING);
        resumeStep(step);
    } else if (end_of_run(code)) {
        handleEndOfRun(step, code, index);
    }
}

void LmDaemon::switchToStarting(ScheddStep *step, int, int) {
    // Touches the machines still PENDING and no others, so a machine that has run or ended keeps
    // its state. The step's own state is not changed here; markStepRunning does that.
    for (int i = 0; i < step->machineCount(); ++i) {
        Status *st = status_at(step, i);
        if (st && st->state() == Status::PENDING) step->requeueStep(i, Status::READY);
    }
}

void LmDaemon::switchToPreempted(ScheddStep *step) {
    int preempted = 0;
    const int n = step->machineCount();
    for (int i = 0; i < n; ++i) {
        Status *st = status_at(step, i);
        if (st && st->state() == Status::PREEMPTED) ++preempted;
    }
    // The step counts as preempted when every machine is. With 2 of 4 preempted it stays in
    // PREEMPT_PENDING, and nothing is stored or told to the central manager.
    if (preempted == n) {
        requeueStep(step, Step::PREEMPTED);
        tellCM(step, Step::PREEMPTED);
        storeStep(step, "void LmDaemon::switchToPreempted(ScheddStep*)");
        return;
    }
    // For a batch step of type 1 on several machines, the order for machine 0 is queued once all
    // but one are preempted: with 4 machines that is at a count of 3. The n > 1 test keeps a
    // single-machine step, where n - 1 is 0, out of this.
    LmStep *st = step->step;
    if (st->stepType() == 1 && st->job() && st->job()->kind() == 0 && n > 1 && preempted == n - 1)
        queuePreemptOrder(step, 0);
}
