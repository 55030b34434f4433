// The preemption space: the holders one blocked step may push aside
// (AvailabilitySpace.h). Interfering top dogs come first, then the steps
// being started, then every step of the negotiator's step tree, each only
// when the preemptor's class rules allow it, with the method its rule asks
// for; a coscheduled set enters as one list container or not at all.
#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/sched/AvailabilitySpace.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/TopDog.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/model/VirtualSpaces.h"

namespace {

// Builds, for one blocked step, the list of holders whose resources preemption could win back. The
// helpers ask the preemptor's rule about another step and filter by flags and state;
// retrieveResourceContainers() applies such tests to its sources and files what passes in
// containers. Top dogs and starting steps are read under the locks the caller already holds, which
// are then dropped and retaken in another order for the step tree. With a preemptor set, the
// caller must come in holding the job-start collection's lock and the preemptor's lock; it gets
// both back, the collection's now held for writing.
typedef PreemptResourcesTracker PRT;

// Both bits share one mask, so data_staging() is true when either is set and a step with just one
// of them is already kept from the starting victims.
const int kDataStaging = 0x800 | 0x1000;

const char *sid(cmStep *s) { return s->id().chars(); }
bool coscheduled(cmStep *s) { return (s->stepVars()->_flags & StepVars::SV_COSCHEDULE) != 0; }
bool scale_across(cmStep *s) { return (s->stepVars()->_flags & StepVars::SV_SCALE_ACROSS) != 0; }
bool data_staging(cmStep *s) { return (s->stepVars()->_flags & kDataStaging) != 0; }
bool reservation_bound(cmStep *s) { return s->_reservation_binding != 0; }
const char *rule_letter(int kind) { return kind == 0 ? "A" : "E"; }

// The preemptor's rule over `other`: false when it has none.
struct Rule {
    // Has to be tested before suspends(): when no rule was found, method may still be its initial
    // 0, and suspends() would then answer true for a rule that does not exist.
    bool found = false;
    int kind = 1;
    int method = 0;
    bool suspends() const { return method == 0; }
};

Rule rule_of(cmStep *preemptor, cmStep *other) {
    Rule r;
    // The call writes kind and method through its arguments and returns non-zero when a rule
    // applies. The direction matters: the preemptor asks about the other step, not the other way
    // round.
    r.found = preemptor->getPreemptRuleForStep(other, r.kind, r.method) != 0;
    return r;
}

// Callback for the tree scan; the second argument carries the vector to fill. It takes no
// reference on the step, so the gathered pointers are used only while the tree's lock is held.
void collect_all(cmStep *s, void *a, void *) { static_cast<std::vector<cmStep *> *>(a)->push_back(s); }

// The members of a step's coscheduled set, or the step alone.
std::vector<cmStep *> set_of(cmStep *s) { return PRT::chargedSteps(s, true); }

// The checks every member of a set must pass before its state is looked
// at; false with its skip line.
bool member_qualifies(cmStep *s) {
    // Tested for every member before active_container() allocates anything, so a refusal here
    // leaves nothing to free.
    if (s->_mpl_id < 0 || s->_resources_preempted != 0) {
        dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip %s step %s mpl=%d resPr=%s\n",
                 Step::stateName(s->state()), sid(s), s->_mpl_id, s->_resources_preempted != 0 ? "T" : "F");
        return false;
    }
    if (scale_across(s)) {
        dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip scale-across step %s\n", sid(s));
        return false;
    }
    if (!s->_preemptable) {
        dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n", sid(s));
        return false;
    }
    if (reservation_bound(s)) {
        dprintfx(D_RESERVATION | D_FULLDEBUG,
                 "BF PR: retrieveResourceContainers() skip step %s which is bound to a reservation.\n",
                 sid(s));
        return false;
    }
    return true;
}

// The container of one active step, or null when its state or the rules
// leave it out.
ResourceUpdatingCMStepContainer *active_container(cmStep *preemptor, cmStep *s, JobStartPreemptCollection *jc,
                                                  long now) {
    // The state decides whether the step may enter and whether the rule still picks the method.
    // States 1 and 3 pass as they are, 2 and 22 unless the step is already on the to-be-preempted
    // list, 4 to 7 unless it is already preempt-pending; other states are skipped.
    const int st = s->state();
    bool terminating_state = false;
    switch (st) {
        case 1:
        case 3:
            break;
        case 2:
        case 22:
            if (jc->findToBePreemptedStep(s) != jc->toBePreempted.end()) {
                dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip on preempt list step %s\n",
                         sid(s));
                return nullptr;
            }
            break;
        case 4:
        case 5:
        case 6:
        case 7:
            if (jc->findPreemptPendingStep(s) != jc->preemptPendingSet.end()) {
                dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip on preempt list step %s\n",
                         sid(s));
                return nullptr;
            }
            if (s->_resources_preempted != 0) return nullptr;
            terminating_state = true;
            break;
        default:
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip %s step %s\n",
                     Step::stateName(st), sid(s));
            return nullptr;
    }
    const Rule r = rule_of(preemptor, s);
    if (!r.found) return nullptr;
    if (r.suspends() && !s->_suspendable) {
        dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip non-suspendable step %s\n", sid(s));
        return nullptr;
    }
    const long end = cmStep::endTimeSum(s->_expected_end_time, s->_top_dog_fudge, 5);
    // Method 0 gives BF_SUSPEND in state 1, but BF_TERMINATE in state 5, because terminating_state
    // overrides the rule. Any other method gives BF_TERMINATE in every state.
    const int method = terminating_state || !r.suspends() ? BF_TERMINATE : BF_SUSPEND;
    dprintfx(D_NEGOTIATE, "BF PR:   - %s(r,%s) in %s rule, using %s\n", sid(s), Step::stateName(st),
             rule_letter(r.kind), PRT::toString(static_cast<PRT::_backfill_preempt_method>(method)));
    // The caller owns the new container: it either files it or deletes it when another member of
    // the same set yields none.
    return new ResourceUpdatingCMStepContainer(s, end, now, method);
}

}  // namespace

void ClusterAvailabilityPreemptSpace::retrieveResourceContainers() {
    // 1.
    deleteContainers();
    // Made before the null test, so containers is a valid empty vector on the early return as
    // well.
    containers = new std::vector<ResourceUpdatingContainer *>();
    std::set<string> seen_sets;
    // One reading of V0's time serves the starting and the active containers alike, so their spans
    // are measured from the same moment.
    const long now = virtual_spaces().timeOf(0);
    cmStep *preemptor = step;
    cm *p = cm::thecm;
    JobStartPreemptCollection *jc = JobStartPreemptCollection::theInstance();
    if (preemptor == nullptr) {
        containerCount = 0;
        empty = 1;
        return;
    }
    dprintfx(D_NEGOTIATE, "BF PR: computing P_s for %s:\n", sid(preemptor));

    // 2. Top dogs that interfere with the window.
    if (p != nullptr) {
        for (int i = 0; i < p->_resource_allocations.size(); ++i) {
            TopDog *td = dynamic_cast<TopDog *>(p->_resource_allocations[i]);
            if (td == nullptr || td->step == nullptr) continue;
            cmStep *t = td->step;
            if (td->amount.getVirtual() == 0) {
                dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip td step %s !interfere\n",
                         sid(t));
                continue;
            }
            const Rule r = rule_of(preemptor, t);
            if (!r.found) {
                dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip td step %s !preempt_rule\n",
                         sid(t));
                continue;
            }
            if (r.suspends() && !t->_suspendable) {
                dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip non-suspendable td step %s\n",
                         sid(t));
                continue;
            }
            if (scale_across(t)) {
                dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip scale-across step %s\n",
                         sid(t));
                continue;
            }
            ResourceUpdatingTopDogContainer *c = new ResourceUpdatingTopDogContainer(td);
            // A top dog is marked BF_TERMINATE whatever method its rule names; that method counts
            // only in the suspendable test above.
            c->method = BF_TERMINATE;
            containers->push_back(c);
            dprintfx(D_NEGOTIATE, "BF PR:   - %s(t) is in %s rule for current step and interferes.\n", sid(t),
                     rule_letter(r.kind));
        }
    }

    // 3. Steps being started.
    for (StartingCMStepContainer *sc : jc->startingList) {
        // An entry without a container or a step is passed over, and so is the preemptor, which
        // cannot be its own victim.
        cmStep *s = sc != nullptr ? sc->step : nullptr;
        if (s == nullptr || s == preemptor) continue;
        if (scale_across(s)) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip scale-across step %s\n", sid(s));
            continue;
        }
        if (data_staging(s)) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip data staging-across step %s\n",
                     sid(s));
            continue;
        }
        if (s->state() == Step::REMOVE_PENDING) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip remove-pending step %s\n",
                     sid(s));
            continue;
        }
        if (!s->_preemptable) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n",
                     sid(s));
            continue;
        }
        if (reservation_bound(s)) {
            dprintfx(D_RESERVATION | D_FULLDEBUG,
                     "BF PR: retrieveResourceContainers() skip step %s which is bound to a reservation.\n",
                     sid(s));
            continue;
        }
        const Rule r = rule_of(preemptor, s);
        if (!r.found) {
            dprintfx(
                D_FULLDEBUG,
                "BF PR: retrieveResourceContainers() skip starting step %s which is not in preempt rule\n",
                sid(s));
            continue;
        }
        if (r.suspends() && !s->_suspendable) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip non-suspendable step %s\n",
                     sid(s));
            continue;
        }
        // Start now, end after the wall-clock limit, saturating.
        const int64_t wcl = std::max<int64_t>(s->stepVars()->_wall_clock_limit.hard(), 0);
        // With now at 1000, a hard limit of 600 gives an end of 1600. A negative limit was raised
        // to 0 above, so it gives 1000 and the end can't fall before the start.
        const long end = cmStep::endTimeSum(now, wcl);
        ResourceUpdatingStartingCMStepContainer *c =
            new ResourceUpdatingStartingCMStepContainer(sc, now, end);
        containers->push_back(c);
        dprintfx(D_NEGOTIATE, "BF PR:   - %s(s) is in %s rule for current step\n", sid(s),
                 rule_letter(r.kind));
    }

    // 4. The timeline's lock order.
    CV_STEP_UNLOCK(preemptor);
    // The step tree's lock has to be taken before the other two, so both are let go first. Asking
    // for it while still holding them would reverse the order and could deadlock with a thread
    // that goes tree first. The starting list is walked to its end before this point, as it may
    // change while the collection is unlocked.
    CV_UNLOCK(jc->lock(), "JobStartPreemptCollection");
    if (p != nullptr) CV_READ_LOCK(p->global_steppath.lock(), "global_steppath");
    // Comes back exclusive and stays so on return. active_container() looks at the to-be-preempted
    // and preempt-pending lists only after this, so it sees what changed in the gap.
    CV_WRITE_LOCK(jc->lock(), "JobStartPreemptCollection");
    CV_STEP_READ_LOCK(preemptor);
    seen_sets.clear();

    // 5.-7. The steps of the step tree, a coscheduled set as a whole.
    if (p != nullptr) {
        std::vector<cmStep *> all;
        BTreeManager<cmStep, string>::Path path(0, 5);
        p->global_steppath.do_scan(path, collect_all, &all);
        for (cmStep *s : all) {
            if (s == preemptor) continue;
            // A coscheduled step without a job is filed like a single step, not as a list.
            const bool set = coscheduled(s) && s->cmjob() != nullptr;
            // The ids of a whole set are noted before it is judged, so a refused set isn't tried
            // again through its other members. For a set of A, B and C, meeting A records all
            // three, and B and C are skipped when their turn comes.
            if (set && seen_sets.count(s->id()) != 0) continue;
            std::vector<cmStep *> members = set_of(s);
            if (set)
                for (cmStep *m : members) seen_sets.insert(m->id());
            bool ok = true;
            // One unfit member refuses the whole set. So does finding the preemptor among the
            // members, since it would have to push aside the set it belongs to.
            for (cmStep *m : members)
                if (m == preemptor || !member_qualifies(m)) {
                    ok = false;
                    break;
                }
            if (!ok) continue;
            std::vector<ResourceUpdatingContainer *> made;
            for (cmStep *m : members)
                if (ResourceUpdatingCMStepContainer *c = active_container(preemptor, m, jc, now))
                    made.push_back(c);
            // If two of three members yield a container, 2 differs from 3 and both are deleted. A
            // single step that yielded none also ends here, with nothing to delete.
            if (made.size() != members.size()) {
                // A set enters whole or not at all.
                for (ResourceUpdatingContainer *c : made) delete c;
                continue;
            }
            if (!set) {
                containers->push_back(made.front());
                continue;
            }
            // The containers in made move into the list and are not deleted on this path; a set of
            // three adds one entry to containers.
            ResourceUpdatingContainerList *list = new ResourceUpdatingContainerList();
            list->active = true;
            for (ResourceUpdatingContainer *c : made) list->members.push_back(c);
            containers->push_back(list);
        }
        // Let go only after the last gathered step pointer has been used. The collection's lock
        // and the preemptor's lock stay held for the caller.
        CV_UNLOCK(p->global_steppath.lock(), "global_steppath");
    }

    // 8.
    containerCount = static_cast<int>(containers->size());
    empty = containerCount == 0 ? 1 : 0;
    dprintfx(D_NEGOTIATE, "BF PR: ClusterAvailabilityPreemptSpace - |P_s| = %d\n", containerCount);
}
