// Top dogs of the backfill scheduler: making a reservation of a future start
// effective and withdrawing it, the step-data wrappers, and the restore of
// the top dogs carried over from the last pass.
//
// Threads: the negotiator thread, inside a backfill pass.
#include <algorithm>
#include <ctime>

#include "cm/core/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/AvailabilitySpace.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/SavedWindow.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/TopDog.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/model/VirtualSpaces.h"
#include "cvapi/threads/Semaphore.h"

// Makes a planned future start count against the cluster and takes it back again. Each record
// enters the negotiator's allocation list, the machines of its step, its class counter and the
// availability timeline through recordUsage, and leaves them through removeUsage. The Hard methods
// build on that pair: one charges the virtual spaces again for top dogs kept from the previous
// pass, another gives the charge back before the record is withdrawn. The order matters
// throughout, because recordUsage zeroes the amounts that a later charge raises, and withdrawal
// looks up the step's machines anew.
typedef PreemptResourcesTracker PRT;

namespace {

const char *step_id(cmStep *s) { return s != nullptr ? s->id().chars() : ""; }

}  // namespace

string ctime_text(long t) {
    // ctime_r needs room for at least 26 bytes. It returns null for a time it cannot convert, and
    // the text is then empty.
    char text[64];
    const time_t when = static_cast<time_t>(t);
    if (ctime_r(&when, text) == nullptr) text[0] = '\0';
    return string(text);
}

// ---- the record ---------------------------------------------------------------------------

TopDog::TopDog(cmStep *s) : step(s), amount(AMOUNT_USED), persistent(false), holdsRef(s != nullptr) {
    if (step != nullptr) step->get_ref(__PRETTY_FUNCTION__);
}

// The lists and the timeline are not touched here, so a recorded top dog must go through
// removeUsage before it is deleted, or they keep a pointer to freed memory. The reference is
// released last because that may end the step's life.
TopDog::~TopDog() {
    if (step != nullptr && step->_top_dog == this) step->_top_dog = nullptr;
    if (holdsRef && step != nullptr) step->rel_ref(__PRETTY_FUNCTION__);
}

void TopDog::recordUsage() {
    cm *p = cm::thecm;
    if (p != nullptr) p->_resource_allocations.insert(this);
    if (step != nullptr) {
        // removeUsage calls machinesOf again instead of remembering this list, so the step must
        // have the same machines at both times.
        for (cmMachine *m : PRT::machinesOf(step)) {
            UiList<TopDog>::cursor_t c = nullptr;
            m->topdogs.insert_last(this, c);
        }
        // A later member of a coscheduled set does not count against the
        // class's top-dog limit: its set's first member does.
        const bool later_member =
            (step->stepVars()->_flags & StepVars::SV_COSCHEDULE) != 0 && step->_coschedule_member;
        // classCounted keeps a repeated call from raising the counter twice.
        if (step->_class_rec != nullptr && !classCounted && !later_member) {
            step->_class_rec->top_dogs++;
            classCounted = true;
        }
    }
    VirtualSpaceTable &vs = virtual_spaces();
    // Clears the real amount and the amount of each current space. Any charge of virtual resources
    // therefore has to come after recordUsage; one made earlier would be wiped from this record.
    amount.setReal(0, -1);
    for (int n = 0; n < vs.spaceCount; ++n) amount.resetVirtual(n);
    if (ClusterAvailabilityVSpace *cas = cm::getClusterAvailabilityVSpace())
        cas->addResourceContainer(createResourceUpdatingContainer());
    if (step != nullptr) step->_top_dog = this;
}

void TopDog::removeUsage() {
    cm *p = cm::thecm;
    if (p != nullptr) {
        SimpleVector<ResourceAllocation *> &list = p->_resource_allocations;
        // The loop stops at the first match, so the index is not used after the removal has
        // changed the list.
        for (int i = 0; i < list.size(); ++i)
            if (list[i] == this) {
                list.fast_remove(i);
                break;
            }
    }
    if (step != nullptr) {
        for (cmMachine *m : PRT::machinesOf(step)) {
            UiList<TopDog>::cursor_t c = nullptr;
            m->topdogs.delete_elem(this, c);
        }
        // Takes back just what this record added. The test against zero keeps the class counter
        // from going negative.
        if (classCounted && step->_class_rec != nullptr && step->_class_rec->top_dogs > 0)
            step->_class_rec->top_dogs--;
        classCounted = false;
    }
    // A missing container is logged and the withdrawal goes on, so the step's pointer below is
    // still cleared.
    if (ClusterAvailabilityVSpace *cas = cm::getClusterAvailabilityVSpace()) {
        const int i = cas->findTopDogContainer(this);
        if (i < 0) {
            dprintfx(D_ALWAYS, "ERROR: TopDog::removeUsage() did not find %s in CAS\n", step_id(step));
        } else {
            cas->removeResourceContainer(i);
            dprintfx(D_FULLDEBUG, "BF PR: %s (td) removed from CAS\n", step_id(step));
        }
    }
    if (step != nullptr && step->_top_dog == this) step->_top_dog = nullptr;
}

// The usage goes first so that this top dog does not itself keep its space occupied. The space
// stays if there is no negotiator or its scheduler is not a Hard.
void TopDog::preempt() {
    removeUsage();
    cm *p = cm::thecm;
    Hard *h = p != nullptr ? dynamic_cast<Hard *>(p->_scheduler) : nullptr;
    if (h != nullptr && h->isEmptyVirtualSpace(virtualSpace)) h->removeVirtualSpace(virtualSpace);
}

// ---- the step-data wrappers -------------------------------------------------------------------

namespace {

// The step call under the top dog's step lock (write or read); a top dog
// without a step is logged and the call is made without a lock.
template <typename Call>
void with_top_dog_step(TopDog *td, bool write, const char *fn, Call call) {
    // A null top dog is ignored silently, while one without a step leaves a D_LOCKING line. The
    // call is run in neither case.
    if (td == nullptr) return;
    if (td->step == nullptr) {
        dprintfx(D_LOCKING, "%s: top dog without a step\n", fn);
        return;
    }
    if (write)
        CV_STEP_WRITE_LOCK(td->step);
    else
        CV_STEP_READ_LOCK(td->step);
    // The unlock is a plain statement after the call, so the call has to return normally for the
    // lock to be released.
    call(td->step);
    CV_STEP_UNLOCK(td->step);
}

}  // namespace

void Hard::setTopDogData(TopDog *td) {
    with_top_dog_step(td, true, __PRETTY_FUNCTION__, [td](cmStep *s) { s->setTopDogData(td); });
}

void Hard::clearTopDogData(TopDog *td) {
    with_top_dog_step(td, true, __PRETTY_FUNCTION__, [](cmStep *s) { s->clearTopDogData(); });
}

void Hard::printTopDogData(TopDog *td) {
    with_top_dog_step(td, false, __PRETTY_FUNCTION__, [td](cmStep *s) { s->printTopDogData(td); });
}

void Hard::formerTopDog(TopDog *td) {
    dprintfx(D_NEGOTIATE, "TD: Step %s is no longer a top dog.\n",
             step_id(td != nullptr ? td->step : nullptr));
}

// Gives back the virtual resources, withdraws the record and then unassigns the step. The
// unassignment comes last because both earlier stages look up the step's machines.
void Hard::removeTopDogConsumer(TopDog *td) {
    if (td == nullptr || td->step == nullptr) return;
    cmStep *step = td->step;
    dprintfx(D_NEGOTIATE, "TD: removeTopDogConsumer(%s) removing step from V%d\n", step_id(step),
             td->virtualSpace);
    if (step->_scale_across_step_data != nullptr)
        step->getScaleAcross()->_top_dog_start_time = td->getStartTime();

    VirtualSpaceTable &vs = virtual_spaces();
    SavedWindow saved;
    // The window runs from the planned space to the last one that begins before the expected end.
    // With spaces at 0, 100, 200 and 300 and an end of 250, rangeLast is 2; a space beginning
    // exactly at the end is left out.
    vs.rangeFirst = td->virtualSpace;
    const long end = td->expectedEndTime();
    int last = 0;
    for (int n = 0; n < vs.spaceCount; ++n)
        if (vs.timeOf(n) < end) last = n;
    vs.rangeLast = last;

    PRT::lockMachinesOf(step, nullptr, false);
    // The mode has to match the one compute_top_dog_start_time charged with: SUSPEND for a
    // preempted step, TERMINATE otherwise. This precedes preempt, which may remove the space that
    // the window starts at.
    PRT::increaseVirtualResourcesBy(step, step->state() == Step::PREEMPTED ? PRT::SUSPEND : PRT::TERMINATE,
                                    false);
    PRT::unlockMachinesOf(step);

    td->preempt();
    td->persistent = false;
    virtual_unassign_single_step(step);
}

// ---- restoring the persistent top dogs --------------------------------------------------------

void Hard::initializePersistentTopDogs() {
    cm *p = cm::thecm;
    if (p == nullptr || p->_persistent_top_dogs.size() == 0) return;
    SimpleVector<TopDog *> &list = p->_persistent_top_dogs;
    VirtualSpaceTable &vs = virtual_spaces();

    dprintfx(D_PERF_DETAIL, "initializePersistentTopDogs: Entered\n");
    dprintfx(D_NEGOTIATE, "TD: Restore %d persistent top-dog step(s).\n", list.size());
    SavedWindow saved;
    // The timeline is made under the collection's lock: make it first.
    cm::getClusterAvailabilityVSpace();
    JobStartPreemptCollection *jc = JobStartPreemptCollection::theInstance();
    // Held over the whole loop. The loop body has no return, so each path reaches the unlock at
    // the end.
    CV_WRITE_LOCK(jc->lock(), "JobStartPreemptCollection");

    int restored = 0;
    for (int i = 0; i < list.size(); ++i) {
        TopDog *td = list[i];
        if (td == nullptr || td->step == nullptr) continue;
        cmStep *step = td->step;
        const char *sid = step_id(step);
        dprintfx(D_FULLDEBUG, "TD: Restore persistent top-dog %s\n", sid);
        const long now = vs.timeOf(0);
        bool restorable = true;

        const long start = td->getStartTime();
        // A planned start that has been reached must move to now + 1, and the step's fudge pays
        // for the shift. With start 1000 and now 1010, need is 11: a fudge of 60 drops to 49 and
        // the start becomes 1011, while a fudge of 5 is too small and the top dog is given up. A
        // start equal to now costs 1.
        if (start <= now) {
            const long need = now - start + 1;
            const long fudge = step->_top_dog_fudge;
            if (fudge >= need) {
                step->_top_dog_fudge = static_cast<int>(fudge - need);
                dprintfx(D_NEGOTIATE, "TD: adjust persistent top-dog fudge for step %s from %ds to %ds\n",
                         sid, static_cast<int>(fudge), step->_top_dog_fudge);
            } else {
                step->_top_dog_fudge = 0;
                dprintfx(
                    D_NEGOTIATE,
                    "TD: remaining persistent fudge of %ds is not enough to account for %ds of increase in "
                    "start time for step %s\n",
                    static_cast<int>(fudge), static_cast<int>(need), sid);
                // The new start is set just to find out what to log; the top dog is given up
                // whether or not a conflict is found, and its old start is put back. The probe
                // looks at later entries only, so it does not read one that an earlier turn
                // deleted.
                td->setStartTime(now + 1);
                const long my_start = td->getStartTime();
                const long my_end = td->expectedEndTime();
                TopDog *other = nullptr;
                for (int j = i + 1; j < list.size() && other == nullptr; ++j) {
                    TopDog *o = list[j];
                    if (o == nullptr) continue;
                    // The two overlap if the other starts before this one ends and ends no earlier
                    // than this one starts. For 1011 to 1100, another starting at 1100 is clear,
                    // but one ending at 1011 conflicts.
                    if (o->getStartTime() < my_end && o->expectedEndTime() >= my_start) other = o;
                }
                if (other != nullptr)
                    dprintfx(D_NEGOTIATE,
                             "TD: top-dog %s with new start_time=%d end_time=%d interferes with top-dog %s "
                             "start_time=%d end_time=%d\n",
                             sid, static_cast<int>(my_start), static_cast<int>(my_end), step_id(other->step),
                             static_cast<int>(other->getStartTime()),
                             static_cast<int>(other->expectedEndTime()));
                else
                    dprintfx(D_NEGOTIATE, "TD: top-dog %s can not be moved to a new time.\n", sid);
                td->setStartTime(start);
                restorable = false;
            }
            if (restorable) {
                dprintfx(D_NEGOTIATE, "TD: start_time for persistent top-dog %s, %d, is %s now, %d.\n", sid,
                         static_cast<int>(start), start < now ? "earlier than" : "equal to",
                         static_cast<int>(now));
                td->setStartTime(now + 1);
                dprintfx(D_NEGOTIATE, "TD: start_time for persistent top-dog %s is adjusted to %d.\n", sid,
                         static_cast<int>(td->getStartTime()));
            }
        }

        int position = -1;
        if (restorable) {
            // A negative position means the space could not be added, and the top dog then takes
            // the release path below.
            position = addVirtualSpace(td->getStartTime());
            if (position < 0) {
                dprintfx(D_ALWAYS, "SA: ERROR adding a virtual space at T=%s\n",
                         ctime_text(td->getStartTime()).chars());
                restorable = false;
            }
        }

        if (restorable) {
            // recordUsage runs before the charge because it resets the amounts. The window must
            // also be set first, from the new space to the last one the step interferes with,
            // since the charge is made over it.
            td->virtualSpace = position;
            td->recordUsage();
            vs.rangeFirst = position;
            vs.rangeLast = computeLastInterferingVirtualSpace(step);
            PRT::decreaseVirtualResourcesWithLockingBy(step, PRT::TERMINATE);
            ++restored;
        } else {
            dprintfx(D_ALWAYS, "TD: top-dog %s can not be restored. releasing its resources.\n", sid);
            CV_STEP_WRITE_LOCK(step);
            virtual_unassign_single_step(step);
            CV_STEP_UNLOCK(step);
            // Neither step nor sid may be used after this point: deleting the top dog can release
            // the reference that keeps the step alive.
            td->persistent = false;
            // The closing stage of the pass deletes it from the former
            // top-dog list; one on no other list goes now.
            if (p->_top_dogs.locate(td) < 0) delete td;
        }
    }

    CV_UNLOCK(jc->lock(), "JobStartPreemptCollection");
    // Empties the list whatever the outcome. Restored top dogs stay reachable through the records
    // made by recordUsage, and pointers to deleted ones go with the list.
    list.clear();
    dprintfx(D_PERF_DETAIL, "initializePersistentTopDogs: Exiting(%d)\n", restored);
}
