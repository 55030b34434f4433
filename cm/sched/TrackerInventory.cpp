// The tracker's inventories in the log: every counter the tracker charges
// (printInventory), per machine the counts recomputed from the steps against
// the machine's real amounts (printAnalysis), every step with its start or
// preempt status (printGlobalStepPath) and the massively parallel machine's
// components. Nothing is changed.
//
// Locks: the caller holds "serverpath" (read) and the "Update Queues lock",
// under which every charge runs; the step walks want "global_steppath"
// (read) and printGlobalStepPath the "JobStartPreemptCollection" lock too
// (DaemonInfo takes them in that order). Each machine is read under its own
// lock, one at a time; the class tree under "classpath" (read), taken when
// no machine lock is held.
#include <string>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/SchedWindow.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/TopDog.h"
#include "cm/resv/cmReservation.h"
#include "cm/vq/cmVq.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Resource.h"
#include "cvapi/model/VirtualSpaces.h"

// Dumps scheduler bookkeeping as log lines and cross-checks part of it. The tree walks first copy
// step or machine pointers into vectors, which the public methods then loop over, so those
// pointers are good only while the caller's tree locks are held. printInventory formats stored
// amounts through resourceAmountToString and hands over to printVelQuonInventory when the cluster
// has an active machine model. printAnalysis instead derives counts from the steps' node usages
// and returns true when a stored real amount differs. printGlobalStepPath tags the steps by their
// place in the start and preempt collections and lets printMachineList add detail at D_NEGOTIATE.
typedef PreemptResourcesTracker PRT;

namespace {

const char *const kInv = "BF PR: inventory, ";

// A counter kept as a plain number: its value alone, padded.
string count_text(int v) {
    string s;
    s.sprintf("%2d", v);
    return s;
}

// The first void pointer is the vector that all_steps passes to do_scan. The cast is unchecked, so
// the vector type here and there must change together.
void collect_step(cmStep *s, void *a, void *) { static_cast<std::vector<cmStep *> *>(a)->push_back(s); }

// Yields an empty vector when there is no cm object, so callers can loop over the result without a
// null test. The vector holds plain pointers and owns no step.
std::vector<cmStep *> all_steps() {
    std::vector<cmStep *> out;
    if (cm *p = cm::thecm) {
        BTreeManager<cmStep, string>::Path path(0, 5);
        p->global_steppath.do_scan(path, collect_step, &out);
    }
    return out;
}

// Same arrangement as collect_step: the untyped argument must be the machine vector of
// all_machines.
void collect_machine(cmMachine *m, void *a, void *) {
    static_cast<std::vector<cmMachine *> *>(a)->push_back(m);
}

// The machines of the negotiator's machine tree (the server path).
std::vector<cmMachine *> all_machines() {
    // Stays empty without a cm object, and the loops in printInventory and printAnalysis then do
    // nothing.
    std::vector<cmMachine *> out;
    if (cm *p = cm::thecm) {
        BTreeManager<cmMachine, cmMachine>::Path path(0, 5);
        p->serverpath.do_scan(path, collect_machine, &out);
    }
    return out;
}

// Decides which step states printAnalysis counts as occupying a machine. States 1 to 7, 21 and 22
// count; state 8, for example, falls to the default and does not. A state added to the step model
// is left out of the computed counts until it is listed here.
bool running_state(int st) {
    switch (st) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 21:
        case 22:
            return true;
        default:
            return false;
    }
}

// Labels are passed in already padded to one width so that the amounts line up in the log. The
// text from resourceAmountToString is a temporary that lives until the dprintfx call returns, so
// its chars() must not be kept beyond that statement.
void print_pair(const char *label, ResourceAmount<int> &a) {
    dprintfx(D_ALWAYS, "BF PR: inventory,          ::%s (r,v0,v1) = %s\n", label,
             PRT::resourceAmountToString(a, 1).chars());
}

int print_class(ClassRec *c, void *, void *) {
    dprintfx(D_ALWAYS, "BF PR: inventory, ClassRec ::name                      = [%s]\n", c->name());
    print_pair("steps_running  ", c->steps_running);
    print_pair("num_node_avail ", c->num_node_avail);
    print_pair("num_init_avail ", c->num_init_avail);
    print_pair("cur_total_tasks", c->cur_total_tasks);
    return 0;
}

// Expects the machine's lock to be held by the caller, as printInventory does, because it walks
// several of the machine's lists and takes no lock itself.
void print_machine(cmMachine *m) {
    dprintfx(D_ALWAYS, "BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [%s]\n", m->name().chars());
    print_pair("steps_scheduled", m->steps_scheduled);
    print_pair("steps_running  ", m->steps_running);
    print_pair("tasks_running  ", m->tasks_running);
    print_pair("dstg_tasks_run ", m->dstg_tasks_running);
    print_pair("exclusive_use  ", m->exclusive_use);
    // first() and next() take no cursor here, unlike the UiLink walks below, so the position
    // belongs to the list itself. Do not start a second walk of runclasses inside this loop.
    for (void *e = m->runclasses.first(); e != nullptr; e = m->runclasses.next()) {
        RunClassRec *rc = static_cast<RunClassRec *>(e);
        dprintfx(D_ALWAYS, "BF PR: inventory,          ::RCR->count(r,v0,v1), name = %s [%s]\n",
                 PRT::resourceAmountToString(rc->count, 1).chars(),
                 rc->class_rec != nullptr ? rc->class_rec->name() : "");
    }
    // A null cursor starts the walk at the head of the list; next() moves it on and returns null
    // at the end. Each list below gets a cursor of its own.
    UiLink<CvResource> *rc = nullptr;
    for (CvResource *r = m->resources().next(rc); r != nullptr; r = m->resources().next(rc))
        dprintfx(D_ALWAYS, "BF PR: inventory,          ::CVR->used (r,v0,v1), name = %s [%s]\n",
                 PRT::resourceAmountToString(r->used()).chars(), r->name().chars());
    UiLink<CvAdapter> *ac = nullptr;
    for (CvAdapter *a = m->adapters().next(ac); a != nullptr; a = m->adapters().next(ac)) {
        // Every adapter on the list is current: an adapter report drops the
        // adapters it no longer carries (its reported marks are cleared
        // again once it has been applied).
        dprintfx(D_ALWAYS, "BF PR: inventory,          ::adapter->name,type,isCur? = [%s,%s,%d]\n",
                 a->adapterName().chars(), a->networkType().chars(), 1);
        // useCount() and exclusiveUse() are single numbers, so one value is printed although the
        // label speaks of r,v0,v1.
        dprintfx(D_ALWAYS, "BF PR: inventory,          ::       ->use_count r,v0,v1= %s\n",
                 count_text(a->useCount()).chars());
        dprintfx(D_ALWAYS, "BF PR: inventory,          ::       ->exclusive r,v0,v1= %s\n",
                 count_text(a->exclusiveUse()).chars());
        // The cast is made only after sub_type() has confirmed the kind. Other adapters have no
        // windows or window memory to show and are left with the lines above.
        CvSwitchAdapter *sw =
            a->sub_type() == CV_SWITCH_ADAPTER ? static_cast<CvSwitchAdapter *>(a) : nullptr;
        if (sw == nullptr) continue;
        // The real figure comes straight from windowCount(1), while the virtual one is the total
        // less the windows in virtual use. With windowCount(0) at 16 and 5 in virtual use, the
        // second number is 11.
        dprintfx(D_ALWAYS, "BF PR: inventory,          ::       ->avail.windows r,v= %2d, %2d\n",
                 sw->windowCount(1), sw->windowCount(0) - sw->windowsInUse().getVirtual());
        dprintfx(D_ALWAYS, "BF PR: inventory,          ::       ->memory    r,v0,v1= %s\n",
                 PRT::resourceAmountToString(sw->windowMemoryInUse()).chars());
        // The adapter keeps the windows held now; a planned use holds its
        // window from its planning on, so every space shows the same ids.
        string held("usedWindowsReal =");
        // Collected apart from the heading so that the real line and the lines of the virtual
        // spaces can share it. Each id brings its own leading space: windows 0 and 3 held give
        // "usedWindowsReal = 0 3", and no held window leaves the text ending at the equals sign.
        string ids;
        for (int w = 0; w < sw->windowCount(0); ++w)
            if (sw->windowHeld(w, 0)) {
                ids += " ";
                ids += w;
            }
        held += ids;
        dprintfx(D_ALWAYS, "BF PR: inventory, (R)  %s\n", held.chars());
        const VirtualSpaceTable &vs = virtual_spaces();
        // One line per virtual space, all with the same ids; a table with no spaces prints only
        // the real line.
        for (int i = 0; i < vs.spaceCount; ++i) {
            string v("usedWindowsVirt =");
            v += ids;
            dprintfx(D_ALWAYS, "BF PR: inventory, (V%d) %s\n", i, v.chars());
        }
    }
    // An entry without a step is still printed, with an empty name, so its space and times are not
    // lost from the log. The times are cast to int to match %d.
    UiLink<TopDog> *tc = nullptr;
    for (TopDog *td = m->topdogs.next(tc); td != nullptr; td = m->topdogs.next(tc))
        dprintfx(D_ALWAYS, "BF PR: inventory, TopDog=%s VS=V%d start=%d end=%d\n",
                 td->step != nullptr ? td->step->id().chars() : "", td->virtualSpace,
                 static_cast<int>(td->getStartTime()), static_cast<int>(td->expectedEndTime()));
    // Handled like the top dogs: a missing window gives an empty name and the entry still appears.
    UiLink<SchedWindowAllocation> *wc = nullptr;
    for (SchedWindowAllocation *w = m->sched_windows.next(wc); w != nullptr; w = m->sched_windows.next(wc))
        dprintfx(D_ALWAYS, "BF PR: inventory, SchedWindowAllocation=%s VS=V%d start=%d end=%d\n",
                 w->window != nullptr ? w->window->name.chars() : "", w->virtualSpace,
                 static_cast<int>(w->getStartTime()), static_cast<int>(w->expectedEndTime()));
}

}  // namespace

// The real amount comes first, then one value per virtual space, so the length follows spaceCount.
// Real 3 with spaces holding 3 and 5 gives " 3,  3,  5" when padded and "3,3,5" otherwise. Only
// the value 1 turns padding on; any other value gives the compact form.
string PreemptResourcesTracker::resourceAmountToString(ResourceAmount<int> &a, int padded) {
    const bool pad = padded == 1;
    string s;
    s.sprintf(pad ? "%2d" : "%d", a.getReal());
    const VirtualSpaceTable &vs = virtual_spaces();
    for (int n = 0; n < vs.spaceCount; ++n) {
        string part;
        part.sprintf(pad ? ", %2d" : ",%d", a.getVirtual(n));
        s += part;
    }
    return s;
}

// Form for the wide amounts, always padded. The values are cast to long long to match %lld, so the
// format and the cast have to be changed together.
string PreemptResourcesTracker::resourceAmountToString(ResourceAmount<unsigned long> &a) {
    string s;
    s.sprintf("%2lld", static_cast<long long>(a.getReal()));
    const VirtualSpaceTable &vs = virtual_spaces();
    for (int n = 0; n < vs.spaceCount; ++n) {
        string part;
        part.sprintf(", %2lld", static_cast<long long>(a.getVirtual(n)));
        s += part;
    }
    return s;
}

void PreemptResourcesTracker::printInventory() {
    cm *p = cm::thecm;
    dprintfx(D_ALWAYS, "BF PR: inventory, START\n");
    // 2.
    if (p != nullptr) {
        // Held for the class scan alone and released before the machine loop, which keeps this
        // lock and the machine locks from being held together.
        CV_READ_LOCK(p->classpath.lock(), "classpath");
        p->classpath.do_scan(print_class);
        CV_UNLOCK(p->classpath.lock(), "classpath");
    }
    // 3.-4.
    BT_Path::Path gpath(0, 5);
    // The group and user trees are static members of cm, so they are printed even when there is no
    // cm object. The path object carries the position from locate_first to locate_next, and each
    // tree has its own.
    for (void *e = cm::grouppath.locate_first(gpath); e != nullptr; e = cm::grouppath.locate_next(gpath)) {
        GroupRec *g = static_cast<GroupRec *>(e);
        dprintfx(D_ALWAYS, "BF PR: inventory, GroupRec ::name                      = [%s]\n", g->name());
        print_pair("steps_running  ", g->steps_running);
        print_pair("cur_total_tasks", g->cur_total_tasks);
    }
    BT_Path::Path upath(0, 5);
    for (void *e = cm::userpath.locate_first(upath); e != nullptr; e = cm::userpath.locate_next(upath)) {
        UserRec *u = static_cast<UserRec *>(e);
        dprintfx(D_ALWAYS, "BF PR: inventory, UserRec  ::name                      = [%s]\n", u->name());
        print_pair("steps_running  ", u->steps_running);
        print_pair("cur_total_tasks", u->cur_total_tasks);
    }
    // 5.
    for (cmMachine *m : all_machines()) {
        // Taken and released inside the loop body, so at most one machine is locked at a time. An
        // early exit added between the two macros would have to release the lock first.
        CM_MACHINE_LOCK(m);
        print_machine(m);
        CM_MACHINE_UNLOCK(m);
    }
    // 6.
    if (CvCluster *cl = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr) {
        UiLink<CvResource> *rc = nullptr;
        for (CvResource *r = cl->resources().next(rc); r != nullptr; r = cl->resources().next(rc))
            dprintfx(D_ALWAYS, "BF PR: inventory, CvCluster::CVR->used (r,v0,v1), name = %s [%s]\n",
                     resourceAmountToString(r->used()).chars(), r->name().chars());
        // 7.
        if (cl->vq_enabled() && cl->vq_active() && p != nullptr && p->_vq_machine != nullptr)
            printVelQuonInventory();
    }
    // 8.
    const VirtualSpaceTable &vs = virtual_spaces();
    // Prints the time of each space and its slot in the table, which lets a reader relate the v0,
    // v1 columns above to points in time.
    for (int i = 0; i < vs.spaceCount; ++i)
        dprintfx(D_ALWAYS, "BF PR: inventory, V%d: TIME = %d vsMap[%d] = %d\n", i,
                 static_cast<int>(vs.timeOf(i)), i, vs.slot(i));
    // 9.
    if (p != nullptr)
        for (int i = 0; i < p->_resource_allocations.size(); ++i) {
            ResourceAllocation *a = p->_resource_allocations[i];
            if (TopDog *td = dynamic_cast<TopDog *>(a)) {
                dprintfx(D_ALWAYS,
                         "BF PR: inventory, TopDog in resource_allocation_list[%d]=%s (%s) VS=V%d start=%d "
                         "end=%d\n",
                         i, td->step != nullptr ? td->step->id().chars() : "",
                         resourceAmountToString(td->amount, 0).chars(), td->virtualSpace,
                         static_cast<int>(td->getStartTime()), static_cast<int>(td->expectedEndTime()));
            } else if (ReservationAllocation *r = dynamic_cast<ReservationAllocation *>(a)) {
                dprintfx(D_ALWAYS,
                         "BF PR: inventory, ReservationAllocation in resource_allocation_list[%d]=%s VS=V%d "
                         "start=%d "
                         "end=%d\n",
                         i, r->reservation_id.chars(), r->virtualSpace, static_cast<int>(r->getStartTime()),
                         static_cast<int>(r->expectedEndTime()));
            }
        }
    // 10.
    dprintfx(D_ALWAYS, "BF PR: inventory, virtual space = V%d..%d\n", vs.rangeFirst, vs.rangeLast);
    (void)kInv;
}

// Recounts from the steps and compares with the stored real amounts; virtual amounts are not
// checked. A difference does not stop the run: the remaining machines are still analysed and the
// result is true if at least one comparison failed. The steps are gathered once, but the whole
// list is walked again for each machine, so the cost grows with machines times steps.
bool PreemptResourcesTracker::printAnalysis() {
    bool mismatch = false;
    const std::vector<cmStep *> steps = all_steps();
    const bool adapter_pmpt = isAdptPmpt() != 0;
    for (cmMachine *m : all_machines()) {
        // Fresh totals for each machine. They are raised per machine usage, not per step, so a
        // step with two nodes on this machine adds 2 to nsteps.
        int nsteps = 0, tasks = 0, dstg = 0, tgws = 0, tgw0 = 0, en0 = 0;
        // Held through both the recount and the comparisons, so the real amounts cannot move under
        // the machine's lock between two lines of the same report.
        CM_MACHINE_LOCK(m);
        for (cmStep *s : steps) {
            // A step whose resources were preempted is not counted as running whatever its state
            // says, because its steps and tasks should no longer be in the real amounts.
            const bool freed = s->_resources_preempted != 0;
            const bool running = running_state(s->state()) && !freed;
            UiLink<Node> *nc = nullptr;
            for (Node *node = s->getFirstNode(nc); node != nullptr; node = s->getNextNode(nc))
                for (NodeMachineUsage *u : node->machineUsages()) {
                    if (u->machine() != m) continue;
                    if (running) {
                        ++nsteps;
                        // Tasks on this machine are the usage count times the node's initiators: a
                        // count of 2 with 4 initiators gives 8. They go to either the data staging
                        // total or the ordinary one, not both, since the machine keeps two
                        // counters.
                        const int t = u->count() * node->initiatorCount(0);
                        (s->countsAsDataStaging() ? dstg : tasks) += t;
                    }
                    // Adapter use follows a different rule from the tasks. A freed step still
                    // counts here when isAdptPmpt() is 0, as its adapters were not given up with
                    // the rest; when it is nonzero, a freed step adds nothing.
                    if (running || (freed && !adapter_pmpt))
                        for (NodeMachineUsage::AdapterEntry &e : u->adapters()) {
                            if (e.adapter == nullptr) continue;
                            const char *n = e.adapter->adapterName().chars();
                            // strcmpx returns 0 for equal names. Just these three adapter names
                            // are totalled, and the comparison further down uses the same three,
                            // so a new name has to be added in both places.
                            if (strcmpx(n, "tgws") == 0)
                                ++tgws;
                            else if (strcmpx(n, "tgw0") == 0)
                                ++tgw0;
                            else if (strcmpx(n, "en0") == 0)
                                ++en0;
                        }
                }
        }
        // Prints both numbers in any case and the error text only when they differ. The line must
        // hold exactly two %d, computed first. The flag is captured by reference, so one mismatch
        // is remembered across all later machines.
        auto compare = [&mismatch](const char *line, const char *error, int computed, int real) {
            dprintfx(D_ALWAYS, line, computed, real);
            if (computed != real) {
                dprintfx(D_ALWAYS, "%s", error);
                mismatch = true;
            }
        };
        dprintfx(D_ALWAYS, "BF PR: Analysis for machine %s:\n", m->name().chars());
        compare("BF PR:   steps_running  (computed, real) = (%d, %d)\n",
                "BF PR: ERROR!!! steps_running mismatch!\n", nsteps, m->steps_running.getReal());
        compare("BF PR:   tasks_running  (computed, real) = (%d, %d)\n",
                "BF PR: ERROR!!! tasks_running mismatch!\n", tasks, m->tasks_running.getReal());
        compare("BF PR:   dstg_tasks_running  (computed, real) = (%d, %d)\n",
                "BF PR: ERROR!!! dstg_tasks_running mismatch!\n", dstg, m->dstg_tasks_running.getReal());
        UiLink<CvAdapter> *ac = nullptr;
        // Compares by the adapter's name, so a machine without one of these adapters gets no line
        // for it, even if the steps produced a count. Adapters with other names are passed over.
        for (CvAdapter *a = m->adapters().next(ac); a != nullptr; a = m->adapters().next(ac)) {
            const char *n = a->adapterName().chars();
            if (strcmpx(n, "tgws") == 0)
                compare("BF PR:   tgws use_count (computed, real) = (%d, %d)\n",
                        "BF PR: ERROR!!! tgws_use_count mismatch!\n", tgws, a->useCount());
            else if (strcmpx(n, "tgw0") == 0)
                compare("BF PR:   tgw0 use_count (computed, real) = (%d, %d)\n",
                        "BF PR: ERROR!!! tgw0_use_count mismatch!\n", tgw0, a->useCount());
            else if (strcmpx(n, "en0") == 0)
                compare("BF PR:   en0  use_count (computed, real) = (%d, %d)\n",
                        "BF PR: ERROR!!! en0_use_count mismatch!\n", en0, a->useCount());
        }
        // Shown for information; it has no computed counterpart and does not affect the result.
        dprintfx(D_ALWAYS, "BF PR:   virtuallyPreemptedStepCount     = (%d)\n",
                 m->virtuallyPreemptedStepCount);
        CM_MACHINE_UNLOCK(m);
    }
    return mismatch;
}

void PreemptResourcesTracker::printGlobalStepPath() {
    JobStartPreemptCollection *jc = JobStartPreemptCollection::theInstance();
    dprintfx(D_ALWAYS, "BF PR: global_step_path:\n");
    for (cmStep *s : all_steps()) {
        // The starting list is tested first, so a step found in both collections is tagged "s".
        // The "r" is merely what remains when neither holds the step, not a test of its state; the
        // state name printed beside it tells that.
        const char *tag = jc->findStartingStep(s) != jc->startingList.end()              ? "s"
                          : jc->findPreemptPendingStep(s) != jc->preemptPendingSet.end() ? "p"
                                                                                         : "r";
        dprintfx(D_ALWAYS, "BF PR:   - %s(%s) %s\n", s->id().chars(), tag, Step::stateName(s->state()));
        printMachineList(s);
    }
    dprintfx(D_ALWAYS, "BF PR: end of global_step_path\n");
}

// Leaves at once unless D_NEGOTIATE is on, which saves building the window lists for the whole
// step tree when nobody would see them.
void PreemptResourcesTracker::printMachineList(cmStep *step) {
    if (!dprintf_flag_is_set(D_NEGOTIATE)) return;
    dprintfx(D_NEGOTIATE, "BF PR: VR Machine List for %s\n", step->id().chars());
    UiLink<Node> *nc = nullptr;
    for (Node *node = step->getFirstNode(nc); node != nullptr; node = step->getNextNode(nc))
        for (NodeMachineUsage *u : node->machineUsages()) {
            string wind;
            for (NodeMachineUsage::AdapterEntry &e : u->adapters()) {
                // An entry without a usage, or with window id -1, has no window to show. The space
                // is added only between ids, so windows 3 and 7 print as wind={3 7} and none as
                // wind={}.
                if (e.usage == nullptr || e.usage->_window_id == -1) continue;
                if (wind.length() > 0) wind += " ";
                wind += e.usage->_window_id;
            }
            // Same product as in printAnalysis, so the two outputs can be compared directly.
            dprintfx(D_NEGOTIATE, "BF PR: VR    %s has %d tasks wind={%s}\n", u->machineName().chars(),
                     u->count() * node->initiatorCount(0), wind.chars());
        }
}

namespace {

const char *yes_no(int v) { return v ? "Y" : "N"; }
const char *partition_state_name(int s) { return enum_to_string(static_cast<vq_partition_state_t>(s)); }
string unpadded(ResourceAmount<int> &a) { return PRT::resourceAmountToString(a, 0); }
// Looks at the real amount and at space 0, and both must be zero. It is used below to keep idle
// components out of the log.
bool at_rest(ResourceAmount<int> &a) { return a.getReal() == 0 && a.getVirtual(0) == 0; }

}  // namespace

// Prints the partitions first, then the components from bps down to their I/O nodes, then switches
// and wires. It takes no lock and relies on the one its caller holds against charges.
void PreemptResourcesTracker::printVelQuonInventory() {
    cm *p = cm::thecm;
    if (p == nullptr || p->_vq_machine == nullptr) {
        dprintfx(D_ALWAYS, "VQ: inventory ERROR: cm::thecm->vqMachine() is NULL!\n");
        return;
    }
    cmVqMachine *m = p->_vq_machine;
    printVelQuonPartitionInventory();
    for (VqBP *vb : m->bps) {
        // The cast is unchecked, so bps must hold cmVqBP objects and nothing else; the same holds
        // for the node cards and wires below.
        cmVqBP *b = static_cast<cmVqBP *>(vb);
        dprintfx(D_ALWAYS, "CV: VQ: BP=%s(%s%s) SDB=%s ex=%s ru=%s PT=%s(%s)\n", b->bpId.chars(),
                 enum_to_string(static_cast<vq_bp_state_t>(b->state)), b->drained ? "; drained" : "",
                 yes_no(b->sdbFlag), unpadded(b->exclusiveUse).chars(), unpadded(b->stepsRunning).chars(),
                 b->currentPartitionId.chars(), partition_state_name(b->currentPartitionState));
        // A drained entry, or one without sdbFlag, gets its summary line alone; its quarters and
        // node cards are not printed.
        if (b->drained || !b->sdbFlag) continue;
        string ru("ru = ");
        // The loop index serves both as array position and as vq_quarter_t value, so the enum's
        // order must match the layout of quarters.
        for (int q = 0; q < 4; ++q) {
            ru += unpadded(b->quarters[q].smallPartitionUse);
            ru += "(";
            ru += enum_to_string(static_cast<vq_quarter_t>(q));
            ru += ") ";
        }
        dprintfx(D_ALWAYS, "CV: VQ: BP=%s %s\n", b->bpId.chars(), ru.chars());
        for (VqNodeCard *vc : b->nodeCards) {
            cmVqNodeCard *c = static_cast<cmVqNodeCard *>(vc);
            // A card is skipped only if all four conditions hold. One with state 0 but a real
            // stepsRunning of 1 is still printed, since a leftover charge is what a reader looks
            // for.
            if (c->state == 0 && c->currentPartitionState == 0 && at_rest(c->exclusiveUse) &&
                at_rest(c->stepsRunning))
                continue;
            dprintfx(D_ALWAYS, "CV: VQ: NC=%s(%s) SDB=%s ex=%s ru=%s PT=%s(%s) io=%d\n",
                     c->nodeCardId.chars(), enum_to_string(static_cast<vq_node_card_state_t>(c->state)),
                     yes_no(c->sdbFlag), unpadded(c->exclusiveUse).chars(), unpadded(c->stepsRunning).chars(),
                     c->currentPartitionId.chars(), partition_state_name(c->currentPartitionState),
                     c->ionodeCount);
            if (!c->sdbFlag) continue;
            for (VqIONode *vi : c->ionodes) {
                // Checked, unlike the casts above: an entry of another type gives null and is
                // passed over.
                cmVqIONode *ion = dynamic_cast<cmVqIONode *>(vi);
                if (ion == nullptr) continue;
                dprintfx(D_ALWAYS, "CV: VQ: ION=%s ex=%s PT=%s(%s)\n", ion->ionodeId.chars(),
                         unpadded(ion->exclusiveUse).chars(), ion->currentPartitionId.chars(),
                         partition_state_name(ion->currentPartitionState));
            }
        }
    }
    for (VqSwitch *sw : m->switches) {
        // Switches in state 0 are left out together with their connections.
        if (sw->state == 0) continue;
        dprintfx(D_ALWAYS, "CV: VQ: Switch id=%s bp_id=%s state=%s dim=%s\n", sw->switchId.chars(),
                 sw->bpId.chars(), enum_to_string(static_cast<vq_switch_state_t>(sw->state)),
                 enum_to_string(static_cast<vq_switch_dimension_t>(sw->dimension)));
        // Connections go out under D_VELQUON while the switch line uses D_ALWAYS, so a log without
        // that flag shows switches with no connections listed.
        for (VqPortConnection *c : sw->portConnections)
            dprintfx(D_VELQUON, "VQ: inventory,    conn fromPort=%s toPort=%s partId=%s partState=%s\n",
                     enum_to_string(static_cast<vq_port_t>(c->fromPort)),
                     enum_to_string(static_cast<vq_port_t>(c->toPort)), c->currentPartitionId.chars(),
                     partition_state_name(c->currentPartitionState));
    }
    for (VqWire *vw : m->wires) {
        cmVqWire *w = static_cast<cmVqWire *>(vw);
        // The same idle test as for node cards, without a step count. The wires that remain appear
        // under D_VELQUON.
        if (w->state == 0 && w->currentPartitionState == 0 && at_rest(w->exclusiveUse)) continue;
        dprintfx(D_VELQUON, "VQ: WIRE=%s(%s) ex=%s PT=%s(%s)\n", w->wireId.chars(),
                 enum_to_string(static_cast<vq_wire_state_t>(w->state)), unpadded(w->exclusiveUse).chars(),
                 w->currentPartitionId.chars(), partition_state_name(w->currentPartitionState));
    }
}

// Returns silently without a partition manager, unlike its caller, which reports a missing machine
// model.
void PreemptResourcesTracker::printVelQuonPartitionInventory() {
    cm *p = cm::thecm;
    cmVqPartitionManager *pm = p != nullptr ? p->_vq_partition_manager : nullptr;
    if (pm == nullptr) return;
    for (auto it = pm->partitionTable.begin(); it != pm->partitionTable.end(); ++it) {
        cmVqPartition *q = it.value();
        // The table may yield a null partition for a key, so the test has to come before the
        // fields are read.
        if (q == nullptr) continue;
        dprintfx(D_ALWAYS, "CV: VQ: PT=%s(%s) ex=%s CV's=%s reusable=%s shape=%dx%dx%d sz=%d conn=%s\n",
                 q->partitionId.chars(), partition_state_name(q->partitionState), unpadded(q->usage).chars(),
                 q->createdByScheduler ? "T" : "F", cmVqPartitionManager::isReusable(q) ? "T" : "F",
                 q->shape.x(), q->shape.y(), q->shape.z(), q->size,
                 enum_to_string(static_cast<vq_connection_t>(q->connection)));
    }
}
