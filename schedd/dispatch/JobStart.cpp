// The negotiator's start order (3, 110): the step checked, prepared and
// marked Pending on its machines, then its start order sent down the tree
// of execution daemons (HierOrders.cpp). Everything runs in the listener
// thread of the order, under the step's write lock, and ends with the
// one-int answer.
#include "schedd/dispatch/JobStart.h"

#include <set>

#include "cvapi/api/Formatters.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/hier/HierarchicalCommunique.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Status.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/lifecycle/CmReports.h"
#include "schedd/store/ScheddStore.h"

namespace {

const char *const kStartTag = "jobStartCommand->findStep";
const char *const kStartRelease = "void LmDaemon::jobStartCommand(CvStream&)";

bool setting_present(const char *keyword) {
    char *v = CvConfigTree::param(keyword);
    bool present = v && *v;
    delete[] v;
    return present;
}

// The step variables' flag bits the dispatch reads.
enum { SV_RESTART = 0x1, SV_RESTART_FROM_CKPT = 0x2, SV_MPICH = 0x40, SV_SAVOPLEX = 0x100 };

bool rusage_seen(const Rusage &r) { return r.utime_sec || r.utime_usec || r.stime_sec || r.stime_usec; }

// A machine's status that shows a dispatch used something there.
bool dispatch_used(Status &ms) {
    DispatchUsage *u = ms.dispatchUsage();
    if (u && (u->eventCount() > 0 || rusage_seen(u->starterUsage()) || rusage_seen(u->jobUsage())))
        return true;
    return rusage_seen(ms.starterRusage()) || rusage_seen(ms.jobRusage());
}

}  // namespace

// The machines the negotiator gave the step: those its nodes run on, in
// order, each with its status (kept when the step had one for it); any
// other machine status goes. A step whose nodes name no machine keeps the
// machine statuses it was sent.
void LmStep::generateMachineList() {
    if (stepVars()->_flags & SCALE_ACROSS) {
        // The clusters' machines, each once, at the place of the first
        // cluster that lists it; the machines already listed stay.
        ClusterCursor c = nullptr;
        for (CvMCluster *cl = firstStepCluster(c); cl != nullptr; cl = nextStepCluster(c)) {
            LmClusterAttribute *a = clusterAttribute(c);
            if (!a) continue;
            typedef AttributedSet<CvMachine, Status>::AttributedAssociation Pair;
            UiLink<Pair> *mc = nullptr;
            for (Pair *p = a->machines.next(mc); p != nullptr; p = a->machines.next(mc)) {
                if (!p->attribute || machineStatus(p->object->name().chars())) continue;
                _machines.getList().insert_last(
                    new StepMachineList::AttributedAssociation(*p->object, p->attribute));
            }
        }
        return;
    }
    std::vector<string> names;
    std::set<std::string> seen;
    UiLink<Node> *nc;
    for (Node *n = getFirstNode(nc); n != nullptr; n = getNextNode(nc))
        for (NodeMachineUsage *u : n->machineUsages())
            if (!u->machineName().empty() && seen.insert(u->machineName().chars()).second)
                names.push_back(u->machineName());
    if (names.empty()) return;
    // A machine of an earlier dispatch that this one does not use keeps
    // its usage in the step's record.
    StepMachineCursor mc;
    for (CvMachine *m = getFirstMachine(mc); m != nullptr; m = getNextMachine(mc)) {
        Status *ms = Step::statusAt(mc);
        if (ms && !seen.count(m->name().chars()) && dispatch_used(*ms)) keepEarlierDispatch(m->name(), *ms);
    }
    setMachines(names);
}

// Sound when the step has machines and none twice.
int LmStep::verifyMasterMachine() {
    std::set<std::string> seen;
    StepMachineCursor c;
    for (CvMachine *m = getFirstMachine(c); m != nullptr; m = getNextMachine(c))
        if (m->name().empty() || !seen.insert(m->name().chars()).second) return 0;
    return seen.empty() ? 0 : 1;
}

void LmStep::displayMachineList() {
    StepMachineCursor c;
    int i = 0;
    for (CvMachine *m = getFirstMachine(c); m != nullptr; m = getNextMachine(c))
        dprintfx(D_ALWAYS, "Step %s machine[%d] = %s (%s)\n", id().chars(), i++, m->name().chars(),
                 Status::stateName(statusAt(c)->state()));
}

int JobStartInboundTransaction::do_command() {
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (d) d->jobStartCommand(*getStream(), transactionCode());
    return 0;
}

void LmDaemon::jobStartCommand(CvStream &s, int code) {
    s.decode();
    string stepId;
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "JOB_START: Cannot receive step id from CM.\n");
        return;
    }
    Vector<string> clusters(0, 5);
    if (code == 110 && !clusters.route(s)) {
        dprintfx(D_ALWAYS, "JOB_START: Cannot receive cluster list for step %s from CM.\n", stepId.chars());
        return;
    }
    dprintfx(D_ALWAYS | D_PERF, "@@@ JOB_START: Step id %s received from CM.\n", stepId.chars());
    int answer = -1;
    ScheddStep *step = findStep(stepId, kStartTag);
    if (step && step->step) step->Lock(kStartTag);
    if (!step || !step->step) {
        dprintfx(D_ALWAYS, "JOB_START:  Step %s cannot be found in Schedd.\n", stepId.chars());
        dprintfx(D_SCHEDD, "JobStatusOutboundTransAction instantiated with STRING step id = %s.\n",
                 stepId.chars());
        queueJobUpdateToNegotiator(new JobStatusOutboundTransaction(8, stepId));
        s.skiprecord();
    } else if (step->step->state() != Step::IDLE) {
        dprintfx(D_ALWAYS, "JOB_START:  CM sent start order for Step %s whose state is %s.\n", stepId.chars(),
                 Step::stateName(step->step->state()));
        dprintfx(D_ALWAYS, "JOB_START:  ScheddReset is being sent to CM.\n");
        resetCM();
        s.skiprecord();
    } else {
        const unsigned saved = s.route_flag();
        s.set_route_flag(0x32000000u | (static_cast<unsigned>(code) & 0xFFFFFFu));
        Element *e = step->step;
        // The order carries the negotiator's view of the step (its state
        // there is Pending, its flag word is the negotiator's); the state,
        // flags and hold times here are this daemon's own.
        LmStep *st = step->step;
        const int state = st->_state, prev = st->_prev_state, copy = st->_state_copy, flags = st->_flags;
        const int64_t changed = st->_state_change_time;
        const Vector<int> holds = st->_hold_times;
        // The order's nodes, placed on their machines, take the place of
        // the step's (a decode adds nodes); the old ones stay when none came.
        std::vector<Node *> unplaced = st->detachNodes();
        const int decoded = Element::route_decode(s, e) && s.skiprecord();
        if (!decoded || st->nodeCount() == 0) {
            for (Node *n : st->detachNodes()) delete n;
            for (Node *n : unplaced) st->addNode(n);
        } else {
            for (Node *n : unplaced) delete n;
        }
        st->_state = state;
        st->_prev_state = prev;
        st->_state_copy = copy;
        st->_flags = flags;
        st->_state_change_time = changed;
        st->_hold_times = holds;
        s.set_route_flag(saved);
        if (!decoded) {
            dprintfx(D_ALWAYS, "JOB_START: Cannot receive step %s from CM.\n", stepId.chars());
            step->step->removeDispatchData();
        } else if (step->step->stepVars()->_flags & StepVars::SV_SCALE_ACROSS) {
            // Scale-across steps start once every chosen cluster's machines
            // are in (completion/ScaleAcross.cpp).
            answer = dispatchScaleAcross(s, step, step->step, clusters);
        } else {
            answer = initiateStepStart(step, step->step);
        }
    }
    s.encode();
    if (s.route(answer) && s.endofrecord(true))
        dprintfx(D_STREAM, "%s, fd = %d.\n", "JOB_START: end of record", s.get_fd());
    if (step) {
        if (step->step) step->UnLock(kStartTag);
        step->rel_stepRef(kStartRelease);
    }
}

int LmDaemon::initiateStepStart(ScheddStep *step, LmStep *st) {
    static const char *const fn = "int LmDaemon::initiateStepStart(ScheddStep*, LmStep*)";
    st->generateMachineList();
    if (!(st->job() && st->job()->kind() == 1) && !st->verifyMasterMachine()) {
        dprintfx(D_ALWAYS, "STEP(%s) MACHINELIST IS CORRUPTED! ABORTING.\n", step->stepId.chars());
        st->displayMachineList();
        // A machine list that cannot be trusted is not acted on: the step
        // stays as it was, without its dispatch data.
        st->removeDispatchData();
        return -1;
    }
    dprintfx(D_ALWAYS, "JOB_START: Step %s on (%d) servers:\n", step->stepId.chars(),
             st->machineStatusCount());
    const string when =
        st->dispatch_time() == 0 ? string("UNKNOWN") : NLS_Time_r(static_cast<time_t>(st->dispatch_time()));
    dprintfx(D_ALWAYS, "JOB_START: Step %s was dispatched at %s.\n", step->stepId.chars(), when.chars());
    if (drainState != DRAIN_AVAILABLE) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s rejected. Schedd flushed or drained.\n", step->stepId.chars());
        dprintfx(D_FULLDEBUG, "JOB_START: Removing dispatch data for Step %s.\n", step->stepId.chars());
        st->removeDispatchData();
        scheddRejectStep(step);
        return -1;
    }
    step->createMachineList();
    // The windows the placement gave the step's tasks, as the tables each
    // machine loads on its switch adapters.
    st->buildSwitchTable();
    st->displaySwitchTable();
    // Token renewal has no program here: nothing to renew.
    // The starter runs the user environment programs of its machine only
    // when this daemon has one of them configured; the mark travels with
    // the step and follows the configuration of each start.
    const int ue_configured = setting_present("JOB_USER_PROLOG") || setting_present("JOB_USER_EPILOG");
    if (ue_configured) st->_flags |= 0x1;
    st->set_uePrologConfigured(ue_configured);
    const int vars = st->stepVars()->_flags;
    if ((vars & SV_SAVOPLEX) && st->stepType() == 1 && startSavoPlexStep(step, st, fn) != 0) {
        st->removeDispatchData();
        scheddRejectStep(step);
        return -1;
    }
    // The tree the start order goes down, kept with the step (stored with
    // its pending state) for the listings of its machines.
    st->hierFanOut = HierarchicalCommunique::global_fanout();
    const int rc = markStepPending(step);
    if (rc == 1) sendStartOrders(step, st);
    return rc;
}

int LmDaemon::markStepPending(ScheddStep *step) {
    LmStep *st = step->step;
    int rc = 1;
    const int s = st->state();
    if (s != Step::IDLE && s != Step::UNEXPANDED && s != Step::SUBMISSION_ERROR) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s not marked idle.\n", step->stepId.chars());
        verifyJobStatus(step);
        rc = -1;
    } else if (st->dispatchCount >= 1 && !(st->stepVars()->_flags & SV_RESTART)) {
        completeNonRestartableJob(step, 0);
        rc = -1;
    }
    if (rc != 1) return rc;
    // Each machine's usage record starts empty with the dispatch: what an
    // earlier dispatch used was its own (charged with it, and kept in the
    // step's record as that dispatch's).
    for (int i = 0; i < step->machineCount(); ++i) {
        Status *ms = st->machineStatus(step->machines[size_t(i)].chars());
        if (ms && dispatch_used(*ms)) st->keepEarlierDispatch(step->machines[size_t(i)], *ms);
        step->enqueueStep(i, Status::PENDING);
        if (ms) {
            ms->dispatchUsage(new DispatchUsage());
            ms->starterRusage().zero();
            ms->jobRusage().zero();
        }
    }
    requeueStep(step, Step::PENDING);
    storeStep(step, "int LmDaemon::markStepPending(ScheddStep*)");
    return rc;
}

std::vector<ClusterMachines> schedd_machines_by_cluster(ScheddStep *step, LmStep *st) {
    std::vector<ClusterMachines> out;
    std::vector<bool> taken(size_t(step->machineCount()), false);
    LmStep::ClusterCursor c = nullptr;
    for (CvMCluster *cl = st->firstStepCluster(c); cl != nullptr; cl = st->nextStepCluster(c)) {
        LmClusterAttribute *a = st->clusterAttribute(c);
        if (!a) continue;
        ClusterMachines group;
        group.cluster = cl->name();
        typedef AttributedSet<CvMachine, Status>::AttributedAssociation Pair;
        UiLink<Pair> *mc = nullptr;
        for (Pair *p = a->machines.next(mc); p != nullptr; p = a->machines.next(mc))
            for (int i = 0; i < step->machineCount(); ++i)
                if (!taken[size_t(i)] && step->machines[size_t(i)] == p->object->name()) {
                    taken[size_t(i)] = true;
                    group.machines.push_back(i);
                    break;
                }
        if (!group.machines.empty()) out.push_back(group);
    }
    ClusterMachines rest;
    for (int i = 0; i < step->machineCount(); ++i)
        if (!taken[size_t(i)]) rest.machines.push_back(i);
    if (!rest.machines.empty()) out.push_back(rest);
    return out;
}

// One order to the step's machines; a scale-across step gets one order per
// cluster, to that cluster's machines, so that each carries its cluster's
// job and credential maps (the first order is the step's first).
void LmDaemon::sendStartOrders(ScheddStep *step, LmStep *st) {
    if (!(st->stepVars()->_flags & LmStep::SCALE_ACROSS)) {
        hierarchicalJobStart(step, st, step->machines, 1, nullptr);
        return;
    }
    int first = 1;
    for (const ClusterMachines &group : schedd_machines_by_cluster(step, st)) {
        std::vector<string> destinations;
        for (int i : group.machines) destinations.push_back(step->machines[size_t(i)]);
        hierarchicalJobStart(step, st, destinations, first, group.cluster.empty() ? nullptr : &group.cluster);
        first = 0;
    }
}
