// The backfill scheduler's job-start collection: starting steps waiting for
// the steps preempted for them, the preempt-pending steps, the steps still
// starting that must be preempted once their start is confirmed, and the
// reports that move them on (see Scheduler.h).
//
// Each listed step is held by one reference of the collection, taken when
// the entry is made and released when it is deleted. A starting entry's
// dependencies point at preempt-pending entries and the other way round;
// an entry unlinks itself from every entry that points at it before it is
// deleted, so each pointer stays valid while other entries come and go.
#include <algorithm>
#include <ctime>
#include <mutex>

#include "cm/core/cm.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/ScaleAcrossStates.h"
#include "cm/sched/AvailabilitySpace.h"
#include "cm/sched/PassRoles.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/SavedWindow.h"
#include "cm/sched/Scheduler.h"
#include "cm/vq/cmVq.h"
#include "cvapi/config/CvConfigTree.h"
#include "cm/sched/TopDog.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/VirtualSpaces.h"
#include "cvapi/threads/Semaphore.h"

// Keeps starts that cannot happen yet and moves them on as the steps in their way disappear.
// addStartingCMStep either dispatches at once or links an entry to the steps it waits for and
// takes extra virtual resources for it. The event handlers mark a waited-for step as gone, give
// the extra back, cut the links, and start the entry once nothing blocks it. The passes at either
// end of a cycle pick up what the events left, and they take the collection's lock themselves.
// Every extra taken has to be given back before an entry starts or is dropped.
typedef PreemptResourcesTracker PRT;

namespace {

const char *sid(cmStep *s) { return s != nullptr ? s->id().chars() : "(none)"; }
const char *state_name(cmStep *s) { return s != nullptr ? Step::stateName(s->state()) : ""; }

const char *const kLabel = "JobStartPreemptCollection";

// Removes the first match only and returns false when there is none, so links can be cut without
// first checking that they exist.
template <typename L, typename T>
bool erase_one(L &list, T value) {
    auto it = std::find(list.begin(), list.end(), value);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

}  // namespace

// Orders entries by their step and not by their own address. That gives one entry per step and
// lets a probe with just the step filled in find the real entry. The step of an entry must not
// change while it is in the set. std::less gives a usable order even for unrelated pointers.
bool lt_pp_container_p::operator()(const PreemptPendingCMStepContainer *a,
                                   const PreemptPendingCMStepContainer *b) const {
    return std::less<const cmStep *>()(a->step, b->step);
}

JobStartPreemptCollection *JobStartPreemptCollection::me = nullptr;

// The scheduler pointer starts out null, and the methods here that use it test for that.
JobStartPreemptCollection::JobStartPreemptCollection()
    : _lock(new Semaphore(1, 0, Semaphore::SEM_DEFAULT)), _scheduler(nullptr) {}

// call_once makes sure that threads arriving together get the same object, created by one of them
// while the others wait.
JobStartPreemptCollection *JobStartPreemptCollection::theInstance() {
    static std::once_flag once;
    std::call_once(once, [] { me = new JobStartPreemptCollection(); });
    return me;
}

// ---- the records ------------------------------------------------------------------------

bool StartingCMStepContainer::isIndependent() {
    // A step in any state other than idle or preempted cannot be started, so its entry stays
    // listed even when all its dependencies are done. Two empty dependency lists count as
    // independent.
    if (step == nullptr || (step->state() != Step::IDLE && step->state() != Step::PREEMPTED)) return false;
    return isIndependentDirectly() && isIndependentIndirectly();
}

bool StartingCMStepContainer::isIndependentDirectly() {
    // A step of this job type also has to wait for the partitions in its way. releaseVqPartition
    // can add names to that list later, so an entry whose preempted steps are all gone may still
    // be held back here.
    if (step->jobType() == cmStep::JOB_TYPE_VELQUON && !step->interferingPartitionsAreFree()) return false;
    for (PreemptPendingCMStepContainer *p : directDeps)
        if (!p->isPreempted()) return false;
    return true;
}

bool StartingCMStepContainer::isIndependentIndirectly() {
    for (PreemptPendingCMStepContainer *p : indirectDeps)
        if (!p->isPreempted()) return false;
    return true;
}

void StartingCMStepContainer::print() {
    dprintfx(D_NEGOTIATE, "BF PR: starting step %s in %s\n", sid(step), state_name(step));
    dprintfx(D_NEGOTIATE, "BF PR:   direct dep list:\n");
    for (PreemptPendingCMStepContainer *p : directDeps) p->print();
    dprintfx(D_NEGOTIATE, "BF PR:   indirect dep list:\n");
    for (PreemptPendingCMStepContainer *p : indirectDeps) p->print();
}

void PreemptPendingCMStepContainer::print() {
    dprintfx(D_NEGOTIATE, "BF PR:     %s in state %s\n", sid(step), state_name(step));
    dprintfx(D_NEGOTIATE, "BF PR:        Direct preemptor step:   %s\n",
             directPreemptor != nullptr ? sid(directPreemptor->step) : "(none)");
    dprintfx(D_NEGOTIATE, "BF PR:        Indirect preemptor list:\n");
    for (StartingCMStepContainer *s : indirectPreemptors)
        dprintfx(D_NEGOTIATE, "BF PR:         - indirect preemptor step = %s\n", sid(s->step));
}

// Takes the step's write lock itself, so the caller must not hold it. Depending on the step's
// state the preemption is carried out, put off until the start is confirmed, or given up with a
// message.
void PreemptPendingCMStepContainer::preempt(const char *preemptor) {
    if (step == nullptr) return;
    CV_STEP_WRITE_LOCK(step);
    const int st = step->state();
    // A step that is still on its way to running cannot be preempted yet. It goes on the
    // to-be-preempted list, and startSuccessEventHandler calls this method again once the start is
    // reported. The flag keeps a second request from listing it twice.
    if (st == 2 || st == Step::RESUME_PENDING) {
        if (!onToBePreemptedList) JobStartPreemptCollection::theInstance()->addToBePreemptedStep(this);
        CV_STEP_UNLOCK(step);
        return;
    }
    if (!isPreemptable()) {
        dprintfx(D_NEGOTIATE, "BF PR: step %s state %s != R/P/MP/ST so cannot preempt.\n", sid(step),
                 state_name(step));
        CV_STEP_UNLOCK(step);
        return;
    }
    // The callers in this file pass null, so the id normally comes from the direct preemptor. An
    // entry made by preemptStartingCMStep may have none, and the id is then cleared so that an
    // earlier one does not linger.
    if (preemptor != nullptr)
        step->_preempting_step_id = preemptor;
    else if (directPreemptor != nullptr && directPreemptor->step != nullptr)
        step->_preempting_step_id = directPreemptor->step->id();
    else
        step->_preempting_step_id = "";
    string reason("Corvane");
    // The method number and the code handed to terminate differ: methods 1, 2, 3 and 4 pass 1, 0,
    // 3 and 2. Method 0 does not terminate the step but preempts it without a hold.
    switch (method) {
        case 0:
            step->preempt_nohold();
            break;
        case 1:
            step->terminate(reason, 1);
            break;
        case 2:
            step->terminate(reason, 0);
            break;
        case 3:
            step->terminate(reason, 3);
            break;
        case 4:
            step->terminate(reason, 2);
            break;
        default:
            break;
    }
    dprintfx(D_NEGOTIATE, "BF PR: step preempted %s with state = %s\n", sid(step), state_name(step));
    CV_STEP_UNLOCK(step);
}

// ---- lookups ------------------------------------------------------------------------------

JobStartPreemptCollection::StartingList::iterator JobStartPreemptCollection::findStartingStep(cmStep *step) {
    return std::find_if(startingList.begin(), startingList.end(),
                        [step](StartingCMStepContainer *c) { return c->step == step; });
}

JobStartPreemptCollection::StartingList::iterator JobStartPreemptCollection::findStartingStep(
    StartingCMStepContainer *c) {
    // The search goes by step, so it also finds a different entry object for the same step. A null
    // entry turns into a search for a null step.
    return findStartingStep(c != nullptr ? c->step : nullptr);
}

JobStartPreemptCollection::PendingSet::iterator JobStartPreemptCollection::findPreemptPendingStep(
    cmStep *step) {
    // Only the step is filled in, as that is all the set's ordering looks at.
    PreemptPendingCMStepContainer probe;
    probe.step = step;
    return preemptPendingSet.find(&probe);
}

JobStartPreemptCollection::PendingSet::iterator JobStartPreemptCollection::findPreemptPendingStep(
    PreemptPendingCMStepContainer *c) {
    // The ordering reads the step through the pointer, so unlike in the list searches the entry
    // must not be null.
    return preemptPendingSet.find(c);
}

JobStartPreemptCollection::ToBePreemptedList::iterator JobStartPreemptCollection::findToBePreemptedStep(
    cmStep *step) {
    return std::find_if(toBePreempted.begin(), toBePreempted.end(),
                        [step](PreemptPendingCMStepContainer *p) { return p->step == step; });
}

JobStartPreemptCollection::ToBePreemptedList::iterator JobStartPreemptCollection::findToBePreemptedStep(
    PreemptPendingCMStepContainer *c) {
    return findToBePreemptedStep(c != nullptr ? c->step : nullptr);
}

// Finds the entry of the step or makes it. A step waited for by several starts thus has one shared
// entry. The reference on the step is taken only when the entry is made, matching the single
// release in erasePreemptPending.
PreemptPendingCMStepContainer *JobStartPreemptCollection::getPreemptPendingCMStepContainer(cmStep *step) {
    PendingSet::iterator it = findPreemptPendingStep(step);
    if (it != preemptPendingSet.end()) return *it;
    PreemptPendingCMStepContainer *p = new PreemptPendingCMStepContainer();
    p->step = step;
    step->get_ref(kLabel);
    preemptPendingSet.insert(p);
    return p;
}

// ---- registering ---------------------------------------------------------------------------

void JobStartPreemptCollection::addStartingCMStep(cmStep *step) {
    // Even with nothing to preempt and nothing to wait for, the step can still end up listed,
    // through its preempt dependency or through partitions in its way.
    std::vector<cmStep *> none1, none2;
    addStartingCMStep(step, none1, none2);
}

// The steps in preemptFor are preempted on behalf of this start and become its direct
// dependencies. Those in waitFor are only waited for, with no preemption asked for here. If none
// of this applies the step is dispatched straight away and no entry is made.
void JobStartPreemptCollection::addStartingCMStep(cmStep *step, std::vector<cmStep *> &preemptFor,
                                                  std::vector<cmStep *> &waitFor) {
    dprintfx(D_PERF_DETAIL, "addStartingCMStep: Entered\n");
    dprintfx(D_NEGOTIATE, "BF PR: addStartingCMStep(%s)\n", sid(step));
    step->_top_dog_fudge = 0;
    cm *proc = cm::thecm;
    cmVqPartitionManager *pm = proc ? proc->_vq_partition_manager : nullptr;
    const bool waitsOnPartitions = step->jobType() == cmStep::JOB_TYPE_VELQUON && step->vqPartition() && pm &&
                                   !step->_interfering_partitions.empty();
    if (!step->_preempt_dependency && preemptFor.empty() && waitFor.empty() && !waitsOnPartitions) {
        dispatchStartCMStepTransaction(step);
        dprintfx(D_PERF_DETAIL, "addStartingCMStep: Exiting(%d)\n", 0);
        return;
    }

    // Tells the end of the cycle that the step has its start under way, so an immediate step
    // waiting here is not refused. removeStartingCMStep sets it back to 0.
    step->_starting = 1;
    StartingCMStepContainer *c = new StartingCMStepContainer();
    c->step = step;
    // A step that was preempted before is entered with BF_SUSPEND and any other with BF_TERMINATE.
    c->method = step->state() == Step::PREEMPTED ? BF_SUSPEND : BF_TERMINATE;
    c->createdAt = static_cast<long>(time(nullptr));
    insertStartingCMStepContainer(c);

    for (cmStep *v : preemptFor) {
        PreemptPendingCMStepContainer *p = getPreemptPendingCMStepContainer(v);
        c->directDeps.push_back(p);
        // The link must be in place before preempt is called below, because preempt takes the
        // preemptor's id from it.
        p->directPreemptor = c;
        int kind = 0, method = 0;
        // Without a matching rule the entry keeps the method it already had.
        if (step->getPreemptRuleForStep(v, kind, method)) p->method = method;
        p->preempt(nullptr);
    }
    for (cmStep *w : waitFor) {
        PreemptPendingCMStepContainer *p = getPreemptPendingCMStepContainer(w);
        c->indirectDeps.push_back(p);
        // The link is made from both sides, so that either entry can take itself out of the other
        // when it goes.
        p->indirectPreemptors.push_back(c);
    }

    c->lock_p_steps(nullptr);
    if (waitsOnPartitions) {
        // The reusable partitions in the step's way are freed now; it starts
        // once they are free.
        string text("Step waiting on following partitions to become FREE:\n");
        for (const string &name : step->_interfering_partitions) {
            if (cmVqPartition *q = pm->findPartition(name)) {
                // Only a ready partition that is not already destroyed is torn down here. Any
                // other partition that is found is still named in the message, while a name
                // without a partition is left out.
                if (q->partitionState == VQ_PARTITION_READY && !q->destroyed) {
                    q->reuseWeight = 1;
                    q->update_reuse_weights();
                    q->destroyPartition();
                }
                text += name + "\n";
            }
        }
        step->_messages_lock.p();
        step->_schedule_messages += text;
        step->_messages_lock.v();
    }
    {
        SavedWindow saved;
        VirtualSpaceTable &vs = virtual_spaces();
        vs.rangeFirst = 0;
        // The change covers space 0 up to the last space the step interferes with, or space 0
        // alone if no scheduler is set.
        vs.rangeLast = _scheduler != nullptr ? _scheduler->computeLastInterferingVirtualSpace(step) : 0;
        PRT::lockMachinesOf(step, nullptr, false);
        cmVqMachine *vm = waitsOnPartitions ? proc->_vq_machine : nullptr;
        if (vm) CV_WRITE_LOCK(&vm->lock, "vq_machine.lock");
        // This is the first half of a pair: pullOutStartableCMStep, removeStuckStartingCMStep,
        // dropStartingStep and the terminate handler do the matching increase. It comes after all
        // dependencies have been linked, since the amount is worked out from the entry. The
        // machine locks are taken before the partition machine's lock and released after it.
        PRT::decreaseVirtualResourcesByExtra(c);
        if (vm) CV_UNLOCK(&vm->lock, "vq_machine.lock");
        PRT::unlockMachinesOf(step);
    }
    c->unlock_p_steps(nullptr);
    // A 0 marks the step's wait list as out of date. buildPreemptWaitList fills the list and sets
    // the mark to 1.
    step->_wait_list_mark = 0;
    dprintfx(D_PERF_DETAIL, "addStartingCMStep: Exiting(%d)\n", 1);
}

JobStartPreemptCollection::StartingList::iterator JobStartPreemptCollection::insertStartingCMStepContainer(
    StartingCMStepContainer *c) {
    // deleteStartingContainer releases this reference; until then the step cannot vanish under the
    // entry.
    c->step->get_ref(kLabel);
    cm *p = cm::thecm;
    // With no timeline there is nothing to enter: the next one is built from the holders of that
    // moment. If there is one, the step's use is added from now to its expected end, so that
    // planning takes the coming start into account.
    if (p != nullptr && p->_cluster_avail != nullptr && c->step->state() != Step::REMOVE_PENDING) {
        const long now = virtual_spaces().timeOf(0);
        ResourceUpdatingStartingCMStepContainer *rc =
            new ResourceUpdatingStartingCMStepContainer(c, now, c->step->expectedEndTime(now));
        rc->method = BF_TERMINATE;
        p->_cluster_avail->addResourceContainer(rc);
    }
    return startingList.insert(startingList.end(), c);
}

// A duplicate is reported and ignored. List and flag change together, because preempt looks only
// at the flag before it adds an entry.
void JobStartPreemptCollection::addToBePreemptedStep(PreemptPendingCMStepContainer *p) {
    if (findToBePreemptedStep(p) != toBePreempted.end()) {
        dprintfx(D_ALWAYS, "BF PR: ERROR tried adding duplicate step %s to to-be-preempted list\n",
                 sid(p->step));
        return;
    }
    toBePreempted.push_back(p);
    p->onToBePreemptedList = true;
    dprintfx(D_FULLDEBUG, "BF PR: add step %s to the to-be-preempted list\n", sid(p->step));
}

void JobStartPreemptCollection::removeToBePreemptedStep(PreemptPendingCMStepContainer *p) {
    const int old_size = static_cast<int>(toBePreempted.size());
    const bool found = erase_one(toBePreempted, p);
    if (found) p->onToBePreemptedList = false;
    dprintfx(D_FULLDEBUG,
             "BF PR: removeToBePreemptedStep(%s) %sfound on toBePreempted list; list size - old=%d, new=%d\n",
             sid(p->step), found ? "" : "not ", old_size, static_cast<int>(toBePreempted.size()));
}

// Turns around a start that is no longer wanted. In states 1, 2, 3 and 22 the step itself becomes
// preempt-pending, and in state 2 it goes on to the to-be-preempted list. In states 0 and 20 there
// is nothing to preempt. In every case the starting entry is removed and deleted, so the caller
// must not use it afterwards.
void JobStartPreemptCollection::preemptStartingCMStep(StartingCMStepContainer *c) {
    cmStep *step = c->step;
    dprintfx(D_NEGOTIATE, "BF PR: PREEMPT_STARTING_CMSTEP(%s)\n", sid(step));
    const int st = step->state();
    if (st == 1 || st == 2 || st == 3 || st == 22)
        getPreemptPendingCMStepContainer(step)->preempt(nullptr);
    else if (st != 0 && st != 20)
        dprintfx(D_NEGOTIATE, "BF PR: Cannot preempt starting step %s (s) in %s != R/P/ST/I/E\n", sid(step),
                 state_name(step));
    removeStartingCMStep(c);
}

// ---- entries leaving ----------------------------------------------------------------------

void JobStartPreemptCollection::erasePreemptPending(PreemptPendingCMStepContainer *p) {
    // This edits the lists of the starting entries that point here, so a caller walking one of
    // those lists has to work from a copy.
    for (StartingCMStepContainer *s : p->indirectPreemptors) erase_one(s->indirectDeps, p);
    p->indirectPreemptors.clear();
    if (p->directPreemptor != nullptr) erase_one(p->directPreemptor->directDeps, p);
    p->directPreemptor = nullptr;
    erase_one(toBePreempted, p);
    // The set compares by step, so the entry has to leave it before the reference on the step is
    // released.
    preemptPendingSet.erase(p);
    if (p->step != nullptr) p->step->rel_ref(kLabel);
    delete p;
}

// Cuts no links itself: the callers have already removed every pointer to the entry that they
// could reach. The released reference may be the last one, so the step should not be reached
// through this entry any more.
void JobStartPreemptCollection::deleteStartingContainer(StartingCMStepContainer *c) {
    if (c->step != nullptr) c->step->rel_ref(kLabel);
    delete c;
}

void JobStartPreemptCollection::removePreemptSuccessDirectDependencies(StartingCMStepContainer *c) {
    // The finished entries are gathered first, because erasing one also removes it from the list
    // being walked. Erasing also unlinks it from starts that waited for it indirectly, and such a
    // start can become independent through this without an event of its own.
    std::vector<PreemptPendingCMStepContainer *> done;
    for (PreemptPendingCMStepContainer *p : c->directDeps)
        if (p->isPreempted()) done.push_back(p);
    for (PreemptPendingCMStepContainer *p : done) {
        dprintfx(D_NEGOTIATE, "BF PR:   removing direct preempt dependency %s\n", sid(p->step));
        erasePreemptPending(p);
    }
}

void JobStartPreemptCollection::removeStartingCMStep(StartingCMStepContainer *c) {
    // If the entry is not in the list the position is its end, and the other overload then only
    // resets the step, clears the timeline and deletes the entry.
    removeStartingCMStep(c, std::find(startingList.begin(), startingList.end(), c));
}

// The step is no longer starting after this, but nothing here gives back its extra virtual
// resources; callers that need that do it first, while the dependencies are still linked.
void JobStartPreemptCollection::removeStartingCMStep(StartingCMStepContainer *c,
                                                     StartingList::iterator position) {
    cmStep *step = c->step;
    step->_starting = 0;
    step->_preempt_wait_list.clear();
    step->_wait_list_mark = 1;
    cm *p = cm::thecm;
    if (p != nullptr && p->_cluster_avail != nullptr) {
        const int i = p->_cluster_avail->findStartingCMStepContainer(step);
        if (i >= 0) {
            p->_cluster_avail->removeResourceContainer(i);
            dprintfx(D_FULLDEBUG, "BF PR: %s (s) removed from CAS\n", sid(step));
        } else {
            dprintfx(D_ALWAYS, "ERROR: removeStartingCMStep() did not find %s in CAS\n", sid(step));
        }
    }
    if (position != startingList.end()) {
        removePreemptSuccessDirectDependencies(c);
        // Steps still being preempted stay in the pending set without a direct preemptor. When
        // their end is reported, preemptPendingGone finds none, releases the indirect waiters and
        // erases the entry.
        for (PreemptPendingCMStepContainer *d : c->directDeps) d->directPreemptor = nullptr;
        c->directDeps.clear();
        for (PreemptPendingCMStepContainer *d : c->indirectDeps) erase_one(d->indirectPreemptors, c);
        c->indirectDeps.clear();
        startingList.erase(position);
    }
    deleteStartingContainer(c);
}

// The extra is given back before finished dependencies are removed, because it was taken with them
// linked. The second argument is the step whose event is being handled, or null when a pass makes
// the call.
void JobStartPreemptCollection::pullOutStartableCMStep(StartingCMStepContainer *c, cmStep *held) {
    PRT::increaseVirtualResourcesWithLockingByExtra(c, held);
    removePreemptSuccessDirectDependencies(c);
    c->step->_preempt_wait_list.clear();
    c->step->_wait_list_mark = 1;
}

// Expects the extra to have been given back already by pullOutStartableCMStep or the terminate
// handler. The entry leaves the list and the timeline before the start goes out, so the step is
// not counted both as waiting and as started.
void JobStartPreemptCollection::dispatchStartableCMStep(StartingCMStepContainer *c) {
    StartingList::iterator it = std::find(startingList.begin(), startingList.end(), c);
    for (PreemptPendingCMStepContainer *d : c->directDeps) d->directPreemptor = nullptr;
    for (PreemptPendingCMStepContainer *d : c->indirectDeps) erase_one(d->indirectPreemptors, c);
    c->directDeps.clear();
    c->indirectDeps.clear();
    if (it != startingList.end()) startingList.erase(it);
    cm *p = cm::thecm;
    if (p != nullptr && p->_cluster_avail != nullptr) {
        const int i = p->_cluster_avail->findStartingCMStepContainer(c->step);
        if (i >= 0) p->_cluster_avail->removeResourceContainer(i);
    }
    dispatchStartCMStepTransactionWithLocking(c->step);
    // Comes last, since the lines above still reach the step through the entry.
    deleteStartingContainer(c);
}

// The two halves are separate methods because the terminate handler does the first and leaves the
// second to postTerminateSuccessEventHandler. The entry no longer exists after this call.
void JobStartPreemptCollection::startStartableCMStep(StartingCMStepContainer *c, cmStep *held) {
    pullOutStartableCMStep(c, held);
    dispatchStartableCMStep(c);
}

void JobStartPreemptCollection::removeStuckStartingCMStep(StartingCMStepContainer *c) {
    // Same order as for a normal start: the extra goes back while the links stand, then they are
    // cut. The step itself is not dispatched.
    PRT::increaseVirtualResourcesWithLockingByExtra(c, nullptr);
    removePreemptSuccessDirectDependencies(c);
    removeStartingCMStep(c);
}

void JobStartPreemptCollection::dropStartingStep(cmStep *step) {
    // Reached when a step that is not preempt-pending has ended. If it was waiting to start, that
    // start is abandoned: its extra is given back, the entry removed and, unless its resources
    // were already preempted, its virtual assignment undone.
    StartingList::iterator it = findStartingStep(step);
    if (it == startingList.end()) {
        dprintfx(D_NEGOTIATE, "BF PR:   step %s state %s not found in preempt pending or starting lists\n",
                 sid(step), state_name(step));
        return;
    }
    StartingCMStepContainer *c = *it;
    dprintfx(D_NEGOTIATE, "BF PR:   located step %s state %s in starting list\n", sid(step),
             state_name(step));
    PRT::increaseVirtualResourcesWithLockingByExtra(c, step);
    removeStartingCMStep(c, it);
    if (!step->_resources_preempted && _scheduler != nullptr) _scheduler->virtual_unassign_step(step);
}

void JobStartPreemptCollection::releaseIndirectPreemptors(PreemptPendingCMStepContainer *p, cmStep *step) {
    // Works on a copy, as the original list shrinks with each turn of the loop and a started entry
    // is deleted.
    std::list<StartingCMStepContainer *> waiting = p->indirectPreemptors;
    for (StartingCMStepContainer *s : waiting) {
        erase_one(s->indirectDeps, p);
        erase_one(p->indirectPreemptors, s);
        // An entry that waits for something else stays listed, with its wait list marked for
        // rebuilding.
        if (s->isIndependent())
            startStartableCMStep(s, step);
        else
            s->step->_wait_list_mark = 0;
    }
}

// ---- events ---------------------------------------------------------------------------------

StartingCMStepContainer *JobStartPreemptCollection::preemptPendingGone(PendingSet::iterator it,
                                                                       cmStep *step) {
    // Common part of the preempt and terminate events. A step without a pending entry may itself
    // be a waiting start and is dropped as such. A non-null result is the direct preemptor, and
    // the caller must then carry it on; null means everything has been dealt with here.
    if (it == preemptPendingSet.end()) {
        dropStartingStep(step);
        return nullptr;
    }
    PreemptPendingCMStepContainer *p = *it;
    dprintfx(D_NEGOTIATE, "BF PR:   located step %s state %s in preempt pending list\n", sid(step),
             state_name(step));
    p->preempted = true;
    removeToBePreemptedStep(p);
    // The pending entry stays linked and is marked as preempted, so the extra can still be worked
    // out with it. It is erased later through its preemptor, which also unlinks the starts that
    // wait for it indirectly.
    if (p->directPreemptor != nullptr) return p->directPreemptor;
    releaseIndirectPreemptors(p, step);
    erasePreemptPending(p);
    return nullptr;
}

void JobStartPreemptCollection::startSuccessEventHandler(cmStep *step) {
    if (toBePreempted.empty()) return;
    dprintfx(D_NEGOTIATE, "BF PR: startSuccessEventHandler(%s) # of to-be-preempted steps=%d\n", sid(step),
             static_cast<int>(toBePreempted.size()));
    ToBePreemptedList::iterator it = findToBePreemptedStep(step);
    if (it == toBePreempted.end()) return;
    PreemptPendingCMStepContainer *p = *it;
    // List and flag are cleared before preempt runs, so that a step still not ready can be put
    // back on the list.
    toBePreempted.erase(it);
    p->onToBePreemptedList = false;
    dprintfx(D_NEGOTIATE, "BF PR: startSuccessEventHandler() will preempt %s\n", sid(step));
    // The caller holds the step's write lock, which preempt takes itself.
    CV_STEP_UNLOCK(step);
    p->preempt(nullptr);
    // Between the unlock and this line other threads may have changed the step, so the caller
    // cannot rely on a state it read before the call.
    CV_STEP_WRITE_LOCK(step);
}

void JobStartPreemptCollection::preemptSuccessEventHandler(cmStep *step) {
    dprintfx(D_NEGOTIATE, "BF PR: preemptSuccessEventHandler(%s)\n", sid(step));
    VirtualSpaceTable &vs = virtual_spaces();
    // Limits the resource changes made below to space 0.
    vs.rangeFirst = vs.rangeLast = 0;
    StartingCMStepContainer *s = preemptPendingGone(findPreemptPendingStep(step), step);
    if (s == nullptr) return;
    if (s->isIndependent())
        startStartableCMStep(s, step);
    else
        s->step->_wait_list_mark = 0;
}

void JobStartPreemptCollection::releaseVqPartition(cmStep *step, PreemptPendingCMStepContainer *pending) {
    cm *proc = cm::thecm;
    CvCluster *cl = CvConfigTree::cluster();
    cmVqPartitionManager *pm = proc ? proc->_vq_partition_manager : nullptr;
    // Does nothing unless partitions are enabled and the step is of the job type that uses them.
    if (!pm || !cl || !cl->vq_enabled() || step->jobType() != cmStep::JOB_TYPE_VELQUON) return;
    for (const string &name : step->_interfering_partitions) pm->addTerminatingAndAvailablePartition(name);
    cmVqPartition *P = step->vqPartition();
    if (!P) return;
    // Cleared before the reuse test below, which asks for a partition that belongs to no step.
    if (P->step == step) P->step = nullptr;
    // A partition is kept only if the step ended by itself, not through a preemption, and has no
    // user list of its own. It must also be ready, made by the scheduler, in service and of the
    // HPC type; otherwise its name is passed on as terminating.
    if (cl->vq_partition_reuse() && !pending && step->run()._vq_user_list.size() == 0) {
        // Kept booted for the next step of its size, unless it cannot stay
        // as it is.
        const bool stays = P->partitionState == VQ_PARTITION_READY && P->createdByScheduler && !P->step &&
                           P->inService && P->partitionType == VQ_PARTITION_HPC;
        if (!stays) pm->addTerminatingAndAvailablePartition(P->partitionId);
        return;
    }
    P->destroyPartition();
    pm->addTerminatingAndAvailablePartition(P->partitionId);
    if (!pending) return;
    // The starts that preempted the step wait for its partition to be free.
    std::vector<StartingCMStepContainer *> preemptors(pending->indirectPreemptors.begin(),
                                                      pending->indirectPreemptors.end());
    if (pending->directPreemptor) preemptors.insert(preemptors.begin(), pending->directPreemptor);
    for (StartingCMStepContainer *c : preemptors) {
        cmStep *s = c->step;
        if (!s || s->jobType() != cmStep::JOB_TYPE_VELQUON || !s->vqPartition()) continue;
        // isIndependentDirectly then holds these starts back until the partition is free, even
        // though the preempted step is gone. Starts of other job types, or without a partition,
        // are not affected.
        insert_unique(P->partitionId, s->_interfering_partitions);
    }
}

StartingCMStepContainer *JobStartPreemptCollection::terminateSuccessEventHandler(cmStep *step) {
    // Returns a waiting start with its extra already given back, or null. The caller must pass a
    // non-null result to postTerminateSuccessEventHandler, which starts the step or takes the
    // extra again. The lookup is done once here and used twice below.
    PendingSet::iterator it = findPreemptPendingStep(step);
    dprintfx(D_NEGOTIATE, "BF PR: terminateSuccessEventHandler(%s)\n", sid(step));
    VirtualSpaceTable &vs = virtual_spaces();
    vs.rangeFirst = vs.rangeLast = 0;
    // The steps of a staging job that wait for this one.
    DstgSchedHelper::instance()->checkDstgDependentSteps(step);

    cm *proc = cm::thecm;
    if (proc != nullptr) {
        SimpleVector<TopDog *> &persistent = proc->_persistent_top_dogs;
        for (int i = 0; i < persistent.size(); ++i) {
            TopDog *td = persistent[i];
            if (td == nullptr || td->step != step) continue;
            dprintfx(D_NEGOTIATE, "BF PR:   located step %s on the list of persistent top-dogs\n", sid(step));
            if (step->state() == Step::IDLE && _scheduler != nullptr)
                _scheduler->virtual_unassign_single_step(step);
            persistent.fast_remove(i);
            if (step->_top_dog == td) step->_top_dog = nullptr;
            // The top dog is not deleted here. With the mark gone, the end-of-cycle clean-up
            // treats it like any ordinary one.
            td->persistent = false;
            break;
        }
    }

    // An ended scale-across step runs on no cluster: a later start names
    // only the clusters ordered for it.
    if (ScaleAcrossStepData *d = step->_scale_across_step_data) {
        CV_WRITE_LOCK(step->_scale_across_lock, "_scale_across_lock");
        d->_run_clusters.clear();
        CV_UNLOCK(step->_scale_across_lock, "_scale_across_lock");
    }

    // Must come before preemptPendingGone, which may delete the pending entry. It also adds
    // partition names to the waiting starts, and the independence test below has to see them.
    releaseVqPartition(step, it != preemptPendingSet.end() ? *it : nullptr);

    StartingCMStepContainer *s = preemptPendingGone(it, step);
    if (s == nullptr) return nullptr;
    if (s->isIndependent()) {
        pullOutStartableCMStep(s, step);
    } else {
        s->lock_p_steps(step);
        PRT::lockMachinesOf(s->step, nullptr, false);
        // Say a start waits for A and B, and A ends. The extra for A and B together is given back
        // here, A is unlinked, and postTerminateSuccessEventHandler then takes the extra for B
        // alone. Unlinking first would give back a different amount than was taken.
        PRT::increaseVirtualResourcesByExtra(s);
        s->unlock_p_steps(step);
        removePreemptSuccessDirectDependencies(s);
        PRT::unlockMachinesOf(s->step);
        s->step->_wait_list_mark = 0;
    }
    return s;
}

void JobStartPreemptCollection::postTerminateSuccessEventHandler(cmStep *step, StartingCMStepContainer *s) {
    // The entry may have been removed between the two calls. The search compares addresses without
    // reading the entry, so a deleted one does no harm.
    if (s == nullptr || std::find(startingList.begin(), startingList.end(), s) == startingList.end()) return;
    // Independence is tested afresh, because it can have changed since the terminate handler
    // looked. Both branches there gave the extra back, so the entry is either dispatched as it is
    // or takes the extra again for what it still waits for.
    if (s->isIndependent()) {
        dispatchStartableCMStep(s);
        return;
    }
    s->lock_p_steps(step);
    PRT::lockMachinesOf(s->step, nullptr, false);
    PRT::decreaseVirtualResourcesByExtra(s);
    PRT::unlockMachinesOf(s->step);
    s->unlock_p_steps(step);
}

// ---- the passes -------------------------------------------------------------------------------

void JobStartPreemptCollection::removePreemptSuccessCMSteps() {
    // Starts whatever can start, then brings the remaining entries up to date.
    // startStartableCMSteps locks the collection itself, so the lock is taken only after it
    // returns.
    dprintfx(D_NEGOTIATE, "BF PR: REMOVE_PREEMPT_SUCCESS_CMSTEPS\n");
    startStartableCMSteps();
    CV_WRITE_LOCK(lock(), kLabel);
    for (StartingCMStepContainer *s : startingList) {
        bool any = false;
        for (PreemptPendingCMStepContainer *p : s->directDeps) any = any || p->isPreempted();
        if (!any) continue;
        // The extra is returned, the finished dependencies are cut and the extra is taken again
        // for the rest. Entries without a finished dependency are skipped, as their amount is
        // still right.
        PRT::increaseVirtualResourcesWithLockingByExtra(s, nullptr);
        removePreemptSuccessDirectDependencies(s);
        s->step->_wait_list_mark = 0;
        PRT::decreaseVirtualResourcesWithLockingByExtra(s, nullptr);
    }
    CV_UNLOCK(lock(), kLabel);
}

void JobStartPreemptCollection::startStartableCMSteps() {
    dprintfx(D_NEGOTIATE, "BF PR: startStartableCMSteps()\n");
    CV_WRITE_LOCK(lock(), kLabel);
    for (StartingList::iterator it = startingList.begin(); it != startingList.end();) {
        StartingCMStepContainer *s = *it;
        // The iterator moves on first, because starting the step erases its entry. Other starting
        // entries are not erased by that, so the next position stays valid.
        ++it;
        if (!s->isIndependent()) continue;
        // A step that waits on data staging stays listed until its
        // dependency is resolved.
        if ((bf_pass::sv_flags(s->step) & bf_pass::SV_DSTG_APPLICATION) != 0 &&
            !DstgSchedHelper::emptyText(s->step->stepVars()->seldom()._dstg_dependency))
            continue;
        dprintfx(D_NEGOTIATE, "BF PR:   starting startable step %s\n", sid(s->step));
        // No step is held by this pass, hence the null.
        startStartableCMStep(s, nullptr);
    }
    CV_UNLOCK(lock(), kLabel);
}

void JobStartPreemptCollection::removeStuckStartingCMSteps() { removeStuckStartingCMSteps(time(nullptr)); }

void JobStartPreemptCollection::removeStuckStartingCMSteps(long now) {
    dprintfx(D_NEGOTIATE, "BF PR: removeStuckStartingCMSteps()\n");
    CV_WRITE_LOCK(lock(), kLabel);
    for (StartingList::iterator it = startingList.begin(); it != startingList.end();) {
        StartingCMStepContainer *s = *it;
        ++it;
        if (s->step->_scale_across_step_data != nullptr)
            dprintfx(D_FULLDEBUG, "SA: consider step, %s, if it is stuck starting.\n", sid(s->step));
        // The test is strict: an entry exactly MAX_STARTING_SECONDS old stays one more pass. Age
        // alone decides, whatever the entry is still waiting for.
        if (s->createdAt + MAX_STARTING_SECONDS < now) {
            dprintfx(D_NEGOTIATE,
                     "BF PR:   removing stuck starting step %s (created=%d, now=%d, diff=%d, max=%d)\n",
                     sid(s->step), static_cast<int>(s->createdAt), static_cast<int>(now),
                     static_cast<int>(now - s->createdAt), static_cast<int>(MAX_STARTING_SECONDS));
            removeStuckStartingCMStep(s);
        }
    }
    CV_UNLOCK(lock(), kLabel);
}

// Lists the ids of the direct dependencies only; steps waited for indirectly do not appear.
// Returns the number of ids, which is 0 for a step that is not waiting to start. The mark is set
// to 1 in either case, as an empty list is then the right answer.
int JobStartPreemptCollection::buildPreemptWaitList(cmStep *step) {
    step->_preempt_wait_list.clear();
    step->_wait_list_mark = 1;
    StartingList::iterator it = findStartingStep(step);
    if (it == startingList.end()) return 0;
    for (PreemptPendingCMStepContainer *p : (*it)->directDeps)
        if (p->step != nullptr) step->_preempt_wait_list.insert(p->step->id());
    return step->_preempt_wait_list.size();
}

void JobStartPreemptCollection::print() {
    dprintfx(D_NEGOTIATE, "BF PR: StartingSet: \n");
    if (dprintf_flag_is_set(D_NEGOTIATE) || dprintf_flag_is_set(D_FULLDEBUG))
        for (StartingCMStepContainer *s : startingList) s->print();
    dprintfx(D_NEGOTIATE, "BF PR: PreemptPendingSet: \n");
    for (PreemptPendingCMStepContainer *p : preemptPendingSet) p->print();
}
