// Data-staging windows (SchedWindow.h) and the window side of the
// data-staging scheduler (DstgSchedHelper in Scheduler.h): the window list,
// the partners of a step in its job, the earliest start of a step, the
// planning of a step in its window and the reason texts of such steps.
//
// Threads: the negotiator thread inside a backfill pass, except the list
// operations, which take "_schedWindowListLock" (reconfiguration empties
// the list from the thread that rereads the configuration, under
// "serverpath", which keeps every pass out).
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/AvailabilitySpace.h"
#include "cm/sched/PassRoles.h"
#include "cm/sched/Placement.h"
#include "cm/sched/SchedWindow.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/TopDog.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/model/VirtualSpaces.h"

namespace {

// One name for the one list lock, so that its uses read alike in the lock trace.
const char *const kListLock = "_schedWindowListLock";

const char *sid(cmStep *s) { return s != nullptr ? s->id().chars() : ""; }

Hard *backfill() { return DstgSchedHelper::scheduler(); }

long now() { return static_cast<long>(time(nullptr)); }

// The steps of the step's job, in job order, until f answers false.
template <class F>
void each_job_step(cmStep *step, F f) {
    // Works on the vector that jobSteps built. The searches below return false from f to stop at
    // their first hit.
    for (cmStep *s : DstgSchedHelper::jobSteps(step))
        if (!f(s)) return;
}

// The machines of the step's nodes, node by node, in machine-list order.
template <class F>
void each_node_machine(cmStep *step, F f) {
    // Usages whose machine is not a cmMachine are skipped. A machine used by two nodes is visited
    // twice.
    UiLink<Node> *c = nullptr;
    for (Node *n = step->getFirstNode(c); n != nullptr; n = step->getNextNode(c))
        for (NodeMachineUsage *u : n->machineUsages())
            if (cmMachine *m = dynamic_cast<cmMachine *>(u->machine())) f(m);
}

}  // namespace

// ---- the window ---------------------------------------------------------------------------

SchedWindow::SchedWindow(cmStep *s, long when)
    : lock(1, 0),
      refCount(0),
      step(nullptr),
      name("No Name"),
      start(0),
      end(0),
      consideredAt(now()),
      accumulator(nullptr) {
    // `step` must already be null here, because assignStep refuses a window that has a step. The
    // end is the start plus the remaining wall clock time: a start at 1000 with 600 left ends at
    // 1600. Without a step the end equals the start.
    assignStep(s);
    start = when;
    end = when + (s != nullptr ? s->expectedWallClockRemaining() : 0);
}

SchedWindow::~SchedWindow() {
    // The window owns its accumulator and holds a reference on its step; both go with it.
    unassignStep();
    delete accumulator;
}

// A new window starts at a count of 0, so whoever wants to keep it must take a reference first.
int SchedWindow::get_ref(const char *) {
    lock.p();
    const int n = ++refCount;
    lock.v();
    return n;
}

int SchedWindow::rel_ref(const char *) {
    lock.p();
    // The count is copied to n under the lock. The object may be gone after the delete below, so
    // refCount cannot be read for the return value.
    const int n = --refCount;
    lock.v();
    // A count below 0 means one release too many. The process stops here instead of going on with
    // a window that may already be freed.
    if (n < 0) {
        dprintfx(D_ALWAYS, "SchedWindow %s: reference count below 0.\n", name.chars());
        abort();
    }
    if (n == 0) delete this;
    return n;
}

int SchedWindow::display_ref() { return refCount; }

// Ties the window and the step to each other: the window holds a reference on the step, the step
// points back without one. Returns 0 and changes nothing if the window already has a step or s is
// null.
int SchedWindow::assignStep(cmStep *s) {
    if (step != nullptr) {
        dprintfx(D_NEGOTIATE,
                 "ERROR: Step (%s) being assigned to SchedWindow (%s). Step(%s) was already assigned to this "
                 "window.\n",
                 sid(s), name.chars(), sid(step));
        return 0;
    }
    if (s == nullptr) return 0;
    s->get_ref("SchedWindow");
    step = s;
    name = s->id();
    // This replaces whatever window the step pointed to before. scheduleDstgStep relies on knowing
    // that when the list refuses a new window.
    s->_sched_window = this;
    return 1;
}

int SchedWindow::unassignStep() {
    if (step == nullptr) return 0;
    name = "No Name";
    // The back pointer is cleared only if it still names this window, since the step may have been
    // given another one meanwhile.
    if (step->_sched_window == this) step->_sched_window = nullptr;
    // The reference is dropped last, through a local copy, because the step may go away with it.
    cmStep *s = step;
    step = nullptr;
    s->rel_ref("SchedWindow");
    return 1;
}

// ---- the window allocation ------------------------------------------------------------------

SchedWindowAllocation::SchedWindowAllocation(SchedWindow *w) : window(w) { virtualSpace = -1; }

// Destroying an allocation withdraws its reservation, which is why callers give up a plan with a
// plain delete. The window is not owned and stays.
SchedWindowAllocation::~SchedWindowAllocation() { removeUsage(); }

long SchedWindowAllocation::expectedEndTime() { return window != nullptr ? window->end : 0; }

// Without a window the search time is the present.
long SchedWindowAllocation::getStartTime() { return window != nullptr ? window->start : now(); }

ResourceUpdatingContainer *SchedWindowAllocation::createResourceUpdatingContainer() {
    // The container describes the reservation to the availability space: the step's resources come
    // back at the window's end.
    ResourceUpdatingSchedWindowAllocationContainer *c = new ResourceUpdatingSchedWindowAllocationContainer(
        this, window != nullptr ? window->step : nullptr, expectedEndTime());
    c->active = true;
    c->method = BF_TERMINATE;
    return c;
}

// Looks for a placement of the window's step in the virtual space of the window's start time.
// Returns 1 with the placement stored in the window, or 0. Recording the usage is left to the
// caller.
int SchedWindowAllocation::computeNewStartTime() {
    cm *p = cm::thecm;
    Hard *h = backfill();
    cmStep *S = window != nullptr ? window->step : nullptr;
    if (p == nullptr || h == nullptr || S == nullptr) return 0;
    const long T = getStartTime();
    VirtualSpaceTable &vs = virtual_spaces();

    // 1.
    if (S->state() == Step::IDLE &&
        (S->vector_map_machine_number < p->_machine_count || S->recreate_step_vector > 0 ||
         S->vector_map_time <= h->domainChangedTime()))
        h->create_vector_map(S);

    // 2.
    dprintfx(D_NEGOTIATE, "DSTG: (%s) searchStartTime=%d\n", sid(S), static_cast<int>(T));
    // The search range is shared by the whole pass. It is saved here and put back on each way out
    // after this point, or later steps would be searched in the wrong virtual spaces.
    const int first = vs.rangeFirst;
    const int last = vs.rangeLast;

    // 3.
    if (virtualSpace < 0) {
        // An allocation starts with -1, which means that it has no virtual space yet.
        dprintfx(D_NEGOTIATE, "DSTG: Calling addVirtualSpace %d for step %s. Now=%d\n", static_cast<int>(T),
                 sid(S), static_cast<int>(now()));
        virtualSpace = h->addVirtualSpace(T);
    }
    // 4.
    if (virtualSpace < 1) {
        // Index 0 stands for the present, as the timeOf(0) calls show, so a space for a future
        // start needs an index of at least 1.
        dprintfx(D_ALWAYS,
                 "DSTG: addVirtualSpace could not create a virtual space at %d for step %s. Now=%d\n",
                 static_cast<int>(T), sid(S), static_cast<int>(vs.timeOf(0)));
        vs.rangeFirst = first;
        vs.rangeLast = last;
        return 0;
    }
    // 5.
    if (vs.timeOf(0) >= vs.timeOf(virtualSpace)) {
        dprintfx(D_FULLDEBUG, "DSTG: (%s)Start time=%d; current time=%d; Moving virtual space to new time\n",
                 sid(S), static_cast<int>(vs.timeOf(virtualSpace)), static_cast<int>(vs.timeOf(0)));
        // The space's time has been reached or passed by the present, so the space is moved to the
        // window's start time before the search uses it.
        h->moveVirtualSpace(virtualSpace, T);
    }
    // 6.
    dprintfx(D_NEGOTIATE, "DSTG: %s will be scheduled in V%d at %d\n", sid(S), virtualSpace,
             static_cast<int>(vs.timeOf(virtualSpace)));
    // First and last are made equal so that schedule_step tries this one start time and no other.
    vs.rangeFirst = vs.rangeLast = virtualSpace;
    Accumulator *P = h->schedule_step(S, 0);

    // 7.
    if (p->dispatch_interruptible && p->fastpath_interrupt) {
        // An interrupted pass throws its placement away, even a good one. The null pointer then
        // leads into the failure exit below, which restores the range and returns 0.
        delete P;
        P = nullptr;
        p->dispatch_interrupted = 1;
        dprintfx(D_NEGOTIATE,
                 "FASTPATH: do_dispatching() interrupted in location 4 part II (after schedule_step, for "
                 "Dstg job.)\n");
    }

    // 8.
    if (P != nullptr) {
        // The window takes over the new placement. An earlier one from a previous planning has to
        // be freed first.
        delete window->accumulator;
        window->accumulator = P;
        Task *master = S->masterTask();
        const int node = master != nullptr ? master->dstgNode() : 0;
        if ((node == 1 || node == 2) && S->nodeCount() > 0) {
            // Bounded by both counts: the run list has max_nodes entries, and entries beyond the
            // step's own nodes do not belong to it.
            for (int i = 0; i < S->nodeCount() && i < P->max_nodes; ++i) {
                UiLink<Machine_Allocation> *c = nullptr;
                for (Machine_Allocation *a = P->runlist[i].next(c); a != nullptr; a = P->runlist[i].next(c))
                    if (a->machine != nullptr) S->addHostList(a->machine->name());
            }
        }
        dprintfx(D_NEGOTIATE, "DSTG: Scheduled step %s at %d in V%d; Time at V0 is %d\n", sid(S),
                 static_cast<int>(vs.timeOf(virtualSpace)), virtualSpace, static_cast<int>(vs.timeOf(0)));
        vs.rangeFirst = first;
        vs.rangeLast = last;
        return 1;
    }
    // 9.
    dprintfx(D_ALWAYS, "DSTG: Unable to schedule step %s at %d; Now=%d\n", sid(S), static_cast<int>(T),
             static_cast<int>(vs.timeOf(0)));
    vs.rangeFirst = first;
    vs.rangeLast = last;
    return 0;
}

// Enters the allocation in three places: the lists of the step's machines, the resource list of
// cm, and the availability space. Called after a placement or a virtual space was obtained;
// removeUsage is the counterpart.
void SchedWindowAllocation::recordUsage() {
    cm *p = cm::thecm;
    if (window != nullptr && window->step != nullptr)
        each_node_machine(window->step, [this](cmMachine *m) {
            UiList<SchedWindowAllocation>::cursor_t c = nullptr;
            m->sched_windows.insert_last(this, c);
        });
    // This entry is what findSchedWindowAllocationInResourceList and the interval rule look
    // through.
    if (p != nullptr) p->_resource_allocations.insert(this);
    if (ClusterAvailabilityVSpace *cas = cm::getClusterAvailabilityVSpace())
        cas->addResourceContainer(createResourceUpdatingContainer());
}

// Takes back what recordUsage entered. It also runs for an allocation that was never recorded, as
// after a failed search; the searches then find nothing, and at most the virtual space is freed.
void SchedWindowAllocation::removeUsage() {
    cm *p = cm::thecm;
    if (window != nullptr && window->step != nullptr)
        each_node_machine(window->step, [this](cmMachine *m) {
            // The cursor is reset after each hit so that the search starts from the head again. A
            // machine visited twice by recordUsage holds two entries, and the first visit here
            // removes both.
            UiList<SchedWindowAllocation>::cursor_t c = nullptr;
            while (m->sched_windows.delete_elem(this, c) != nullptr) c = nullptr;
        });
    if (p != nullptr) {
        // The entry is taken out of the list but not deleted, since this runs inside the
        // allocation's own destructor.
        SimpleVector<ResourceAllocation *> &list = p->_resource_allocations;
        for (int i = 0; i < list.size(); ++i)
            if (list[i] == this) {
                list.remove(i);
                break;
            }
        if (ClusterAvailabilityVSpace *cas = p->_cluster_avail) {
            // The container is looked up by its allocation, so this must happen while the
            // allocation still exists.
            const int i = cas->findSchedWindowAllocationContainer(this);
            if (i >= 0) cas->removeResourceContainer(i);
        }
    }
    // Space 0 is the present and is not given back. Setting -1 keeps a second call from removing a
    // space that may by then belong to another allocation.
    if (virtualSpace > 0) {
        if (Hard *h = backfill()) h->removeVirtualSpace(virtualSpace);
        virtualSpace = -1;
    }
}

// ---- the helper: construction, partners, the list ------------------------------------------

DstgSchedHelper *DstgSchedHelper::me = nullptr;

DstgSchedHelper *DstgSchedHelper::instance() {
    // call_once makes concurrent first calls create a single helper.
    static std::once_flag once;
    std::call_once(once, [] { me = new DstgSchedHelper(); });
    return me;
}

DstgSchedHelper::DstgSchedHelper() : _schedWindowList(0, 5), _schedWindowListLock(new Semaphore(1, 0)) {}

// Null when cm does not exist or its scheduler is not a Hard. Callers have to check.
Hard *DstgSchedHelper::scheduler() {
    cm *p = cm::thecm;
    return p != nullptr ? dynamic_cast<Hard *>(p->scheduler()) : nullptr;
}

// Gives an empty vector for a null step or one without a job, so the partner searches then simply
// find nothing.
std::vector<cmStep *> DstgSchedHelper::jobSteps(cmStep *step) {
    std::vector<cmStep *> out;
    cmJob *job = step != nullptr ? step->cmjob() : nullptr;
    if (job == nullptr) return out;
    UiLink<Step> *c = nullptr;
    for (Step *s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c))
        if (cmStep *cs = dynamic_cast<cmStep *>(s)) out.push_back(cs);
    return out;
}

bool DstgSchedHelper::inbound(cmStep *s) { return (bf_pass::sv_flags(s) & bf_pass::SV_DSTG_INBOUND) != 0; }
bool DstgSchedHelper::outbound(cmStep *s) { return (bf_pass::sv_flags(s) & bf_pass::SV_DSTG_OUTBOUND) != 0; }
bool DstgSchedHelper::application(cmStep *s) {
    // Staging steps can carry the application flag as well, so both staging flags must be clear.
    const int f = bf_pass::sv_flags(s);
    return (f & bf_pass::SV_DSTG_APPLICATION) != 0 &&
           (f & (bf_pass::SV_DSTG_INBOUND | bf_pass::SV_DSTG_OUTBOUND)) == 0;
}

bool DstgSchedHelper::justInTime() {
    // Without a cluster configuration the answer is true: staging then follows the planned windows
    // and not the submission.
    CvCluster *cl = CvConfigTree::cluster();
    return cl == nullptr || cl->dstg_time() != CV_DSTG_AT_SUBMIT;
}

cmStep *DstgSchedHelper::getDstgInStep(cmStep *step) {
    // The walk stops after the first step, so an inbound step at a later place in the job is not
    // found.
    cmStep *first = nullptr;
    each_job_step(step, [&](cmStep *s) {
        first = s;
        return false;
    });
    return first != nullptr && inbound(first) ? first : nullptr;
}

cmStep *DstgSchedHelper::getDstgOutStep(cmStep *step) {
    cmStep *found = nullptr;
    // Returning true while nothing is found keeps the walk going; the first outbound step ends it.
    each_job_step(step, [&](cmStep *s) {
        if (outbound(s)) found = s;
        return found == nullptr;
    });
    return found;
}

cmStep *DstgSchedHelper::getDstgAppStep(cmStep *step) {
    cmStep *found = nullptr;
    // Three conditions must hold together: the application flag, an id still open in the
    // dependency text, and step number 1. Once the inbound id is taken out, this search no longer
    // finds the step.
    each_job_step(step, [&](cmStep *s) {
        if ((bf_pass::sv_flags(s) & bf_pass::SV_DSTG_APPLICATION) != 0 &&
            !emptyText(s->stepVars()->seldom()._dstg_dependency) && s->number() == 1)
            found = s;
        return found == nullptr;
    });
    return found;
}

// An index out of range gives null, so the result of findSchedWindowInList can be passed on
// directly, -1 included. No reference is taken for the caller.
SchedWindow *DstgSchedHelper::windowAt(int i) {
    CV_READ_LOCK(*_schedWindowListLock, kListLock);
    SchedWindow *w = i >= 0 && i < _schedWindowList.size() ? _schedWindowList[i] : nullptr;
    CV_UNLOCK(*_schedWindowListLock, kListLock);
    return w;
}

// Returns the index or -1. The index was right while the lock was held; removeSchedWindowInList
// checks it again before acting on it.
int DstgSchedHelper::findSchedWindowInList(cmStep *step) {
    CV_READ_LOCK(*_schedWindowListLock, kListLock);
    int found = -1;
    for (int i = 0; i < _schedWindowList.size() && found < 0; ++i)
        if (_schedWindowList[i] != nullptr && _schedWindowList[i]->step == step) found = i;
    CV_UNLOCK(*_schedWindowListLock, kListLock);
    return found;
}

// Keeps one window per step. On success the list holds a reference; on refusal the window still
// belongs to the caller. The search runs before the write lock is taken, because it takes the same
// lock itself.
bool DstgSchedHelper::insertSchedWindowInList(SchedWindow *w, cmStep *step) {
    if (w == nullptr || findSchedWindowInList(step) >= 0) return false;
    CV_WRITE_LOCK(*_schedWindowListLock, kListLock);
    _schedWindowList.insert(w);
    w->get_ref("schedWindowList");
    CV_UNLOCK(*_schedWindowListLock, kListLock);
    return true;
}

bool DstgSchedHelper::removeSchedWindowInList(cmStep *step) {
    const int p = findSchedWindowInList(step);
    if (p < 0) return false;
    CV_WRITE_LOCK(*_schedWindowListLock, kListLock);
    // The list may have changed since the search released the lock, so both the bound and the step
    // are checked again before the entry is removed.
    SchedWindow *w = p < _schedWindowList.size() ? _schedWindowList[p] : nullptr;
    if (w != nullptr && w->step == step) {
        dprintfx(D_FULLDEBUG, "DSTG: Removing schedwindow for %s\n", sid(step));
        _schedWindowList.fast_remove(p);
    } else {
        w = nullptr;
    }
    CV_UNLOCK(*_schedWindowListLock, kListLock);
    if (w == nullptr) return false;
    // Released after the unlock, because this may be the last reference and then deletes the
    // window and frees its step.
    w->rel_ref("schedWindowList");
    return true;
}

void DstgSchedHelper::removeSchedWindowForStep(cmStep *step) {
    // The allocation has to go first. Its destructor reaches the machines through window->step,
    // and removing the window from the list may destroy that window. Deleting null is harmless
    // when there is no allocation.
    delete findSchedWindowAllocationInResourceList(step);
    // Kept for the log line alone and printed as an address; the window may no longer exist by
    // then.
    SchedWindow *w = step->_sched_window;
    if (findSchedWindowInList(step) >= 0 && !removeSchedWindowInList(step))
        dprintfx(D_FULLDEBUG, "DSTG: ERROR!! Remove could not find (%p) in schedWindowList\n",
                 static_cast<void *>(w));
}

int DstgSchedHelper::removeAllSchedWindows() {
    CV_WRITE_LOCK(*_schedWindowListLock, kListLock);
    // The windows are collected under the lock and released after it, so that destructors do not
    // run while the list is locked. The return value is the list size after clearing.
    std::vector<SchedWindow *> gone;
    for (int i = 0; i < _schedWindowList.size(); ++i) {
        SchedWindow *w = _schedWindowList[i];
        if (w == nullptr) continue;
        if (w->step != nullptr)
            dprintfx(D_FULLDEBUG, "DSTG: Removing SW[%d]: (%p;%s;%d;%d)\n", i, static_cast<void *>(w),
                     w->name.chars(), static_cast<int>(w->start), static_cast<int>(w->end));
        gone.push_back(w);
    }
    _schedWindowList.clear();
    const int left = _schedWindowList.size();
    CV_UNLOCK(*_schedWindowListLock, kListLock);
    for (SchedWindow *w : gone) w->rel_ref("schedWindowList");
    return left;
}

SchedWindowAllocation *DstgSchedHelper::findSchedWindowAllocationInResourceList(cmStep *step) {
    cm *p = cm::thecm;
    if (p == nullptr) return nullptr;
    SimpleVector<ResourceAllocation *> &list = p->_resource_allocations;
    for (int i = 0; i < list.size(); ++i) {
        SchedWindowAllocation *a = dynamic_cast<SchedWindowAllocation *>(list[i]);
        // An allocation counts only once it has a virtual space. The step is compared through the
        // window, so an allocation whose window has lost its step is not found.
        if (a != nullptr && a->virtualSpace > 0 && a->window != nullptr && a->window->step == step) return a;
    }
    return nullptr;
}

// ---- start times and planning ---------------------------------------------------------------

long DstgSchedHelper::getEarliestStartTime(cmStep *step) {
    // An application step can start when its inbound step is expected to end. The inbound step
    // itself, and a step of a job without one, can start now.
    cmStep *I = getDstgInStep(step);
    const long NOW = now();
    if (I == nullptr) return NOW;
    // No window means that the inbound step is running, done or not planned yet, so its end is
    // reckoned from the present.
    if (I != step && I->_sched_window == nullptr) return I->expectedEndTime(NOW);
    long result = NOW;
    if (I != step) {
        const int at = findSchedWindowInList(I);
        SchedWindow *w = at >= 0 ? windowAt(at) : nullptr;
        // For a window still ahead, the end is reckoned from its planned start. A start that has
        // passed says nothing any more, so the state decides instead.
        if (w != nullptr && w->start > NOW)
            result = I->expectedEndTime(w->start);
        else
            result = I->state() == Step::COMPLETED ? NOW : I->expectedEndTime(NOW);
    }
    dprintfx(D_FULLDEBUG, "DSTG: (%s)Earliest Start Time=%d\n", sid(step), static_cast<int>(result));
    return result;
}

// Plans the step at its earliest start, moved by the interval rule if it was planned before.
// Returns the recorded allocation, which the resource list then refers to, or null. The step keeps
// its window in the list even if no placement was found.
SchedWindowAllocation *DstgSchedHelper::scheduleDstgStep(cmStep *step) {
    cm *p = cm::thecm;
    // 1.
    dprintfx(D_NEGOTIATE, "DSTG: Attempting to schedule %s\n", sid(step));
    const long t = getEarliestStartTime(step);
    SchedWindowAllocation *A = nullptr;
    const int at = findSchedWindowInList(step);
    if (at < 0) {
        // 2. The first planning takes the earliest start as it is.
        dprintfx(D_FULLDEBUG, "DSTG: Creating SchedWindow for %s with start time=%d.\n", sid(step),
                 static_cast<int>(t));
        // The constructor already points the step at this window, before the list has accepted it.
        SchedWindow *w = new SchedWindow(step, t);
        if (!insertSchedWindowInList(w, step)) {
            dprintfx(D_FULLDEBUG, "DSTG: ERROR!! Insert found schedWindow(%p) already in the list.\n",
                     static_cast<void *>(w));
            // Nothing refers to the refused window: it goes, and the step
            // keeps the window of the list.
            w->get_ref("refused");
            w->rel_ref("refused");
            const int listed = findSchedWindowInList(step);
            step->_sched_window = listed >= 0 ? windowAt(listed) : nullptr;
            if (step->_sched_window != nullptr) setQueryReport(step);
            return nullptr;
        }
        A = new SchedWindowAllocation(w);
    } else {
        // 3.
        SchedWindow *W = windowAt(at);
        if (SchedWindowAllocation *old = findSchedWindowAllocationInResourceList(step)) {
            dprintfx(D_FULLDEBUG,
                     "DSTG: Recomputing SchedWindowAllocation for %s. WindowStartTime=%d New time=%d\n",
                     sid(step), static_cast<int>(old->window->start), static_cast<int>(t));
            // The old reservation must be gone before the new search, or it would hold machines
            // against its own step and also count as a neighbour in the interval rule.
            delete old;
        } else {
            dprintfx(D_FULLDEBUG,
                     "DSTG: Creating SchedWindowAllocation from existing SchedWindow for %s. Previous start "
                     "time %d; "
                     "New Start time %d\n",
                     sid(step), static_cast<int>(W->start), static_cast<int>(t));
        }
        A = new SchedWindowAllocation(W);

        // 4. The interval rule.
        CvCluster *cl = CvConfigTree::cluster();
        // Keeps planned starts at least M apart or lets them coincide. With M = 300 and t = 1000,
        // an allocation at 900 moves the start to 900 + 300 = 1200, and one at 1100 moves it to
        // 1100. The first match in list order decides.
        const long M = cl != nullptr ? cl->dstg_min_scheduling_interval() : 0;
        dprintfx(D_FULLDEBUG, "DSTG: dstg_min_scheduling_interval = %d\n", static_cast<int>(M));
        bool matched = false;
        if (p != nullptr) {
            SimpleVector<ResourceAllocation *> &list = p->_resource_allocations;
            for (int i = 0; i < list.size() && !matched; ++i) {
                SchedWindowAllocation *o = dynamic_cast<SchedWindowAllocation *>(list[i]);
                if (o == nullptr) continue;
                const long d = o->getStartTime();
                dprintfx(D_FULLDEBUG, "DSTG: Found existing SchedWindowAllocation at = %d\n",
                         static_cast<int>(d));
                // Both bounds are strict: an allocation exactly at t or exactly M away from it
                // changes nothing. With M = 0 neither branch can match.
                if (t - M < d && d < t) {
                    W->start = d + M;
                    dprintfx(D_NEGOTIATE,
                             "DSTG: (%s) Requested start time: %d; Modified by minInterval to: %d\n",
                             W->name.chars(), static_cast<int>(t), static_cast<int>(d + M));
                    matched = true;
                } else if (t < d && d < t + M) {
                    W->start = d;
                    dprintfx(D_NEGOTIATE,
                             "DSTG: (%s) Requested start time: %d; Moved to existing window at: %d\n",
                             W->name.chars(), static_cast<int>(t), static_cast<int>(d));
                    matched = true;
                }
            }
        }
        if (!matched) {
            W->start = t;
            dprintfx(D_NEGOTIATE, "DSTG: Start time for new SchedWindowAllocation: %d\n",
                     static_cast<int>(t));
        }
    }

    // 5.
    SchedWindowAllocation *result = nullptr;
    // The usage is recorded only after the search succeeded. The new allocation is thus not in the
    // resource list during its own search.
    if (A->computeNewStartTime() == 1) {
        A->recordUsage();
        result = A;
    } else {
        // Frees the virtual space made for the search. The window remains listed, so the next call
        // takes the branch for an existing window.
        delete A;
    }
    // 6.
    setQueryReport(step);
    return result;
}

// Gives a virtual space and a recorded usage to listed windows that start strictly between `from`
// and `to` and have no allocation yet. No placement is searched. The list lock is held throughout,
// so nothing called in the loop may take it for writing.
void DstgSchedHelper::insertSchedWindowVirtualSpaces(cmStep *, long from, long to) {
    Hard *h = backfill();
    if (h == nullptr) return;
    CV_READ_LOCK(*_schedWindowListLock, kListLock);
    for (int i = 0; i < _schedWindowList.size(); ++i) {
        SchedWindow *W = _schedWindowList[i];
        if (W == nullptr || W->step == nullptr) continue;
        const long s = W->start;
        if (!(from < s && s < to) || findSchedWindowAllocationInResourceList(W->step) != nullptr) continue;
        SchedWindowAllocation *a = new SchedWindowAllocation(W);
        a->virtualSpace = h->addVirtualSpace(s);
        if (a->virtualSpace > 0) {
            // From here on the allocation is reached through the resource list;
            // removeSchedWindowForStep or a new planning deletes it.
            a->recordUsage();
        } else {
            a->virtualSpace = -1;
            delete a;
        }
    }
    CV_UNLOCK(*_schedWindowListLock, kListLock);
}

// Writes the step's query texts from its window and does nothing for a step without one. It is
// called after failed planning too, so the text gives the window's start even when no placement
// was found.
void DstgSchedHelper::setQueryReport(cmStep *step) {
    SchedWindow *W = step != nullptr ? step->_sched_window : nullptr;
    Hard *h = backfill();
    if (W == nullptr) return;
    // 1.
    step->_considered_at = W->consideredAt;
    // 2.
    string first;
    if (inbound(step)) {
        // The application step may no longer be found once its dependency text is empty; the
        // message then says so instead of printing an id.
        cmStep *A = getDstgAppStep(step);
        dprintfToBuf(first, 2,
                     "This step is an inbound data staging step. It can only be scheduled after (%s) can be "
                     "scheduled.\n",
                     A != nullptr ? A->id().chars() : "no application step");
    } else if (application(step) && (step->number() == 0 || step->number() == 1)) {
        cmStep *I = getDstgInStep(step);
        dprintfToBuf(
            first, 2,
            "This application step is dependent on completion of the inbound data staging step %s.\n",
            I != nullptr ? I->id().chars() : "");
    }
    // 3.
    string second;
    dprintfToBuf(second, 2, "This step has been scheduled to start at %s.\n", ctime_text(W->start).chars());
    // 4.
    if (h != nullptr) {
        h->setQueryMessage(step, first, true);
        h->setQueryMessage(step, second, false);
    } else {
        // The assignment replaces the texts of earlier passes. `first` is empty for steps that
        // match neither case above, which leaves the start time alone.
        step->_schedule_messages = first;
        step->_schedule_messages += second;
    }
}
