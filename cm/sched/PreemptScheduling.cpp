// Placing a blocked step by preempting running, starting or planned work.
//
// The preemption space (AvailabilitySpace.h) collects what the step may
// push aside (P_s); the candidate ordering (StepSorter.h) orders it; a
// bisection finds the shortest prefix whose release lets the step be
// placed; minimization walks the prefix again and keeps every running
// candidate that can stay after all. What remains to be preempted is
// handed, with the step, to the job-start collection, which sends the
// preempt orders and starts the step once they are confirmed. Starting
// steps and top dogs in the prefix are dealt with on the spot.
//
// Also here: the feasibility test against the tracker's requirements that
// the minimization and the resumption of a preempted step use.
//
// Negotiator thread, inside a backfill pass: the caller holds the
// "JobStartPreemptCollection" lock and the step's promotable read lock;
// the collection's lock is held for writing on return.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmCpuManagers.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/AvailabilitySpace.h"
#include "cm/sched/Placement.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/StepSorter.h"
#include "cm/sched/TopDog.h"
#include "cm/vq/cmVq.h"
#include "common/Hashtable.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Resource.h"
#include "cvapi/model/StepScheduleResult.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/model/VirtualSpaces.h"

namespace {

typedef PreemptResourcesTracker PRT;

const char *sid(cmStep *s) { return s->id().chars(); }
bool coscheduled(cmStep *s) { return (s->stepVars()->_flags & StepVars::SV_COSCHEDULE) != 0; }
bool exclusive_step(cmStep *s) { return s->_exclusive_use_kind == 3 || s->_exclusive_use_kind == 4; }

// The caller must already hold the step's lock for reading. Between this call and demote() the
// step may be changed, and afterwards the read lock is still held, so nothing gets in between as
// it could with an unlock and a fresh write lock.
void promote(cmStep *s) { s->step_lock().promote(); }
void demote(cmStep *s) { s->step_lock().demote(); }

// The members of a step's coscheduled set, or the step alone.
std::vector<cmStep *> set_of(cmStep *s) { return PRT::chargedSteps(s, true); }

// One preemption record entry of a step (its lock held for writing).
void record(cmStep *s, const string &by, long now, long resume, int from, int event) {
    // The callers below pass `from` as 0 for a running victim, 1 for the preempted step being
    // resumed, 2 for a starting step and 3 for a top dog. `event` is 1 for the resumption and 0
    // for the rest. The fields are filled before generatePreemptionLog() is called on the step.
    cmStep::RunPart &r = s->runPart();
    r._preempted_by = by;
    r._preempt_time = now;
    r._resume_time = resume;
    r._preempt_former_state = from;
    r._preempt_log_kind = event;
    s->generatePreemptionLog();
}

// The running steps of a type-1 container or of a list's members.
std::vector<cmStep *> steps_of(ResourceUpdatingContainer *c, const char *wrong) {
    // Accepts a CMSTEP or a LIST container and nothing else, since whatever is not a CMSTEP is
    // cast to a list. The vector holds plain pointers: no reference or lock is taken on the steps.
    std::vector<cmStep *> out;
    if (c->type() == ResourceUpdatingContainer::CMSTEP) {
        out.push_back(static_cast<ResourceUpdatingCMStepContainer *>(c)->step);
        return out;
    }
    for (ResourceUpdatingContainer *m : static_cast<ResourceUpdatingContainerList *>(c)->members) {
        if (m->type() != ResourceUpdatingContainer::CMSTEP) {
            // A list member of another type is left out of the result; it is logged only when the
            // caller gave a text.
            if (wrong != nullptr) dprintfx(D_ALWAYS, "%s", wrong);
            continue;
        }
        out.push_back(static_cast<ResourceUpdatingCMStepContainer *>(m)->step);
    }
    return out;
}

// The result is cast to the tracker's method enum during minimization, so the BF_ values and that
// enum have to keep the same numbering. A list carries no method of its own here and counts as
// BF_TERMINATE.
int method_of(ResourceUpdatingContainer *c) {
    if (c->type() == ResourceUpdatingContainer::CMSTEP)
        return static_cast<ResourceUpdatingCMStepContainer *>(c)->method;
    return BF_TERMINATE;
}

// The per-task amount of a resource one node's tasks ask for.
uint64_t per_task(Node *node, const char *name) {
    // Returns the first non-zero request among the node's tasks, not a sum: requests of 0, 4 and 4
    // give 4. Zero means that no task of the node asks for the resource.
    UiLink<Task> *tc = nullptr;
    for (Task *t = node->getFirstTask(tc); t != nullptr; t = node->getNextTask(tc))
        if (uint64_t v = t->resourceReq(name)) return v;
    return 0;
}

// Both helpers stop at UINT64_MAX instead of wrapping. Adding 5 to UINT64_MAX - 1 would otherwise
// give 3, and a huge request would seem to fit. The test for a != 0 in sat_mul also keeps the
// division from dividing by zero.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) { return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b; }

// Free amount of a resource in the window: total - virtual use, 0 when
// the use is larger.
uint64_t free_of(CvResource *r) {
    // The amounts are unsigned, so the comparison has to come before the subtraction: a total of 4
    // with 6 in use gives 0 and not a number near UINT64_MAX.
    const uint64_t used = r->used().getVirtual();
    return r->total() > used ? r->total() - used : 0;
}

// Whether `need` more of the resource fits beside the requirement and what
// the step already holds of it.
bool resource_fits(CvResource *r, cmStep *step, uint64_t need) {
    // With a total of 10, virtual use 4, requirement 2, 1 already held by the step and a need of
    // 3, the free amount is 6 and the taken amount 6, so it fits; a need of 4 makes 7 and does
    // not.
    const uint64_t taken =
        sat_add(sat_add(r->used().getAmountRequirement(), r->amountUsedByStep(step->id())), need);
    return free_of(r) >= taken;
}

// A limit check of the form "max < virt + req + needs": false (with its
// line) when the limit, not negative, is overbooked.
bool over(int max, long long virt, long long req, long long needs) {
    // Returns true when the sum exceeds the limit. With max 4, virt 2 and req 1, a need of 1 gives
    // 4 and passes, while a need of 2 gives 5 and is over. A negative max means no limit, but 0 is
    // a real limit. The sum is formed in long long so that large int counts cannot overflow.
    return max >= 0 && static_cast<long long>(max) < virt + req + needs;
}

}  // namespace

// ---- the attempt ----------------------------------------------------------------------

bool Hard::schedule_step_using_preemption(cmStep *step) {
    // 1.
    JobStartPreemptCollection *jc = JobStartPreemptCollection::theInstance();
    dprintfx(D_PERF, "schedule_step_using_preemption: Entered\n");
    dprintfx(D_NEGOTIATE, "BF PR: schedule_step_using_preemption(%s)\n", sid(step));
    VirtualSpaceTable &vs = virtual_spaces();
    // The end of the window is shared state that this attempt changes for its own tests. Each
    // return goes through leave(), which puts the old value back; a plain return added later would
    // leave the changed window to the rest of the pass. The point number in the log tells which
    // exit was taken.
    const int savedLast = vs.rangeLast;
    auto leave = [&vs, savedLast](int point, bool result) {
        vs.rangeLast = savedLast;
        dprintfx(D_PERF, "schedule_step_using_preemption: Exiting(%d)\n", point);
        return result;
    };

    // 2.-3.
    if (step->_reservation_binding != 0) {
        dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. %s is bound to reservation; preemption disabled for it.\n",
                 sid(step));
        return leave(1, false);
    }
    if (!step->canPreempt()) {
        dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. %s has no preempt rules defined.\n", sid(step));
        return leave(2, false);
    }

    // 4.-5.
    StepScheduleResult::_current_schedule_phase = vs.rangeFirst == 0 ? 3 : 4;
    const bool preempted = step->state() == Step::PREEMPTED;
    dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. Will preemption help?\n");
    // Sets the window's last space for this step. The virtual amounts read from here on refer to
    // this window, so it has to be in place before the preemption space is built and probed.
    vs.rangeLast = computeLastInterferingVirtualSpace(step);
    const long now = static_cast<long>(time(nullptr));

    // 6.
    ClusterAvailabilityPreemptSpace space(this);
    // The space works for one step, so the step is set before initialize() and containerCount is
    // read only after it.
    space.setStep(step);
    space.initialize();
    if (space.containerCount == 0) {
        dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. There is nothing to be preempted.\n");
        return leave(3, false);
    }
    const int n = space.containerCount;

    // 7. The whole set first.
    JobSortHeuristic heuristic(step, space.containers);
    // Dereferencing an iterator at index i asks whether the step can be placed once containers 0
    // to i are released. Index n - 1 releases them all, so a failure here rules out every shorter
    // prefix and saves the sort and the bisection.
    if (!*ClusterAvailabilitySpaceIter(n - 1, &space)) {
        dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. If P_s is preempted, still no solution.\n");
        // Probing has changed the window's virtual amounts, so the failing exits after it call
        // reset() first. The successful path does not; it charges the containers back itself in
        // step 16.
        space.reset();
        return leave(4, false);
    }

    // 8. Every holder is released, so the new order changes nothing in
    // the window, and the placement found stands for index n - 1.
    dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. Preemption helps!!!!\n");
    heuristic.sort();

    // 9. The lowest prefix with a placement (the answers are monotone).
    int k = n - 1;
    // With n = 8 and placements from index 2 on: mid 3 succeeds (hi = 3), mid 1 fails (lo = 2),
    // mid 2 succeeds (hi = 2), so k = 2 and three containers are in the prefix. hi is at all times
    // an index that was tested with success, at first n - 1, so k needs no further probe. With n =
    // 1 the first test already settled k = 0.
    if (n >= 2) {
        int lo = 0, hi = n - 1;
        while (lo < hi) {
            const int mid = lo + (hi - lo) / 2;
            if (*ClusterAvailabilitySpaceIter(mid, &space))
                hi = mid;
            else
                lo = mid + 1;
        }
        k = lo;
    }

    // 10.
    if (space.bestAccumulator == nullptr || space.bestIndex != k) {
        // hi moves only on success, so the last successful probe is the one at k and the saved
        // placement must belong to it. A mismatch would assign the step a placement found with a
        // different set released, so the attempt is given up before anything is recorded.
        dprintfx(D_ALWAYS,
                 "BF PR: ERROR: Computational inconsistency at schedule_step_using_preemption(%s)\n",
                 sid(step));
        space.reset();
        return leave(5, false);
    }

    // 11.
    space.setCurrentIndex(ClusterAvailabilitySpaceIter(k, &space));

    // 12.
    promote(step);
    // A preempted step gets no new placement from the accumulator: only its resumption is
    // recorded, with the same time for preemption and resume. Any other step is assigned the
    // placement found at k, which the feasibility tests below then read from its nodes.
    if (preempted) {
        record(step, string("N/A"), now, now, 1, 1);
    } else {
        virtual_assign_step(step, space.bestAccumulator);
    }
    demote(step);

    // 13.
    for (int i = k + 1; i < n; ++i) space.containerAt(i)->active = false;

    // 14. The prefix.
    int toPreempt = k + 1;
    std::vector<cmStep *> victims;
    std::vector<cmStep *> topDogSteps;
    // Indexed by container. A coscheduled group may withdraw top dogs at later indexes and their
    // objects are deleted, so the walk must not touch the topDog pointer of a marked container
    // again.
    std::vector<bool> withdrawn(static_cast<size_t>(n), false);
    // A preempted step is resumed, so with SUSPEND it is tested only for preemptable consumable
    // resources; a step to be started is tested for all of them.
    const PRT::_backfill_preempt_method own = preempted ? PRT::SUSPEND : PRT::TERMINATE;
    for (int i = 0; i <= k; ++i) {
        ResourceUpdatingContainer *c = space.containerAt(i);
        const int type = c->type();
        if (type == ResourceUpdatingContainer::CMSTEP || type == ResourceUpdatingContainer::LIST) {
            // a.
            cmStep *candidate = nullptr;
            if (type == ResourceUpdatingContainer::CMSTEP) {
                candidate = static_cast<ResourceUpdatingCMStepContainer *>(c)->step;
            } else {
                ResourceUpdatingContainerList *list = static_cast<ResourceUpdatingContainerList *>(c);
                ResourceUpdatingContainer *first = list->members.empty() ? nullptr : list->members.front();
                if (first == nullptr || first->type() != ResourceUpdatingContainer::CMSTEP) {
                    dprintfx(
                        D_ALWAYS,
                        "BF PR: ERROR - schedule_step_using_preemption received LIST with RUC of unsupported "
                        "type=%d!\n",
                        first != nullptr ? first->type() : -1);
                    continue;
                }
                // For a list, the first member stands for the whole when the preempt rule is
                // looked up. Sharing, below, looks at each member, and one that shares a machine
                // with the step is enough.
                candidate = static_cast<ResourceUpdatingCMStepContainer *>(first)->step;
            }
            int kind = 1;
            step->getPreemptRuleForStep(candidate, kind);
            bool shares = false;
            for (cmStep *m : steps_of(c, "BF PR: ERROR - minimization is enabled only for CM_STEPs\n"))
                shares = shares || step->sharesMachinesWithStep(m) != 0;
            bool preempt_it = true;
            // When the rule yields kind 0 and machines are shared, the candidate is preempted
            // without a test. Otherwise it is tested, as long as another container would remain to
            // be preempted. With k = 4 the count starts at 5, so at most four candidates can be
            // kept.
            if (!(kind == 0 && shares) && toPreempt >= 2) {
                // One table serves the step's whole set and the candidate, so a machine used by
                // both is locked once and released once. The locks stay until the test has read
                // the amounts.
                Hashtable<string, cmMachine *> table(19, 0.75f);
                for (cmStep *m : set_of(step)) {
                    PRT::lockMachinesOf(m, &table, false);
                    // The registers start afresh for each candidate. One that was kept earlier is
                    // no longer in them but in the virtual amounts, where it was charged back.
                    PRT::initializeRequirementsOnResources(m, PRT::SUSPEND);
                }
                for (cmStep *m :
                     steps_of(c,
                              "BF PR: ERROR - minimization is enabled only for CM_STEPs. Should never "
                              "get here (1)!\n")) {
                    PRT::lockMachinesOf(m, &table, false);
                    // The candidate was released with the prefix. Its share is put into the
                    // requirement as if it kept running, and the test then asks whether the step
                    // still fits beside it.
                    PRT::increaseRequirementsOnResourcesBy(
                        m, static_cast<PRT::_backfill_preempt_method>(method_of(c)));
                    dprintfx(D_NEGOTIATE, "BF PR: req=%s, cur=%s\n", sid(m), sid(step));
                }
                const bool ok = test_schedule_with_requirements(step, own);
                PRT::unlockMachinesOf(&table);
                if (ok) {
                    // A kept candidate is charged to the window again at once, so that the next
                    // candidates are tested with it running. It then turns inactive, or step 16
                    // would charge it twice.
                    c->decreaseVirtualResources();
                    --toPreempt;
                    c->active = false;
                    dprintfx(D_FULLDEBUG, "PMPT LOG: step %s will not be preempted\n", sid(candidate));
                    preempt_it = false;
                }
            }
            if (preempt_it)
                for (cmStep *m :
                     steps_of(c,
                              "BF PR: ERROR - minimization is enabled only for CM_STEPs. Should never "
                              "get here (2)!\n")) {
                    victims.push_back(m);
                    dprintfx(D_FULLDEBUG, "PMPT LOG: step %s will be preempted\n", sid(m));
                }
        } else if (type == ResourceUpdatingContainer::STARTING_CMSTEP) {
            // b.
            StartingCMStepContainer *sc =
                static_cast<ResourceUpdatingStartingCMStepContainer *>(c)->startingContainer;
            cmStep *s = sc->step;
            // The reference keeps the step usable after the collection has dealt with its
            // container; the record, the log line and the unassignment below still need it.
            s->get_ref("schedule_step_using_preemption");
            jc->preemptStartingCMStep(sc);
            CV_STEP_WRITE_LOCK(s);
            record(s, step->id(), now, step->expectedEndTime(now), 2, 0);
            CV_STEP_UNLOCK(s);
            dprintfx(D_FULLDEBUG, "PMPT LOG: PREEMPT. starting step %s preempted by %s.\n", sid(s),
                     sid(step));
            c->active = false;
            // Only a step that is back in IDLE has its planned assignment undone.
            if (s->state() == Step::IDLE) {
                CV_STEP_WRITE_LOCK(s);
                virtual_unassign_step(s);
                CV_STEP_UNLOCK(s);
            }
            s->rel_ref("schedule_step_using_preemption");
        } else if (type == ResourceUpdatingContainer::TOPDOG && !withdrawn[static_cast<size_t>(i)]) {
            // c. A coscheduled job's top dogs go together, also those
            // after the prefix (which are still charged: they give their
            // planned use back first).
            TopDog *first = static_cast<ResourceUpdatingTopDogContainer *>(c)->topDog;
            // The group is complete before the first top dog is deleted, because matching reads
            // the job through `first`, which is itself a member. A top dog without a step or
            // without the coschedule flag goes alone.
            std::vector<int> group;
            if (first->step == nullptr || !coscheduled(first->step)) {
                group.push_back(i);
            } else {
                for (int j = 0; j < n; ++j) {
                    ResourceUpdatingContainer *o = space.containerAt(j);
                    if (withdrawn[static_cast<size_t>(j)] || o->type() != ResourceUpdatingContainer::TOPDOG)
                        continue;
                    TopDog *td = static_cast<ResourceUpdatingTopDogContainer *>(o)->topDog;
                    if (td->step != nullptr && td->step->cmjob() == first->step->cmjob()) group.push_back(j);
                }
            }
            for (int j : group) {
                ResourceUpdatingContainer *o = space.containerAt(j);
                withdrawn[static_cast<size_t>(j)] = true;
                // A member after the prefix still holds its planned use in the window, so it is
                // released here, while one inside the prefix already was. Both end up inactive,
                // which keeps step 16 from charging a withdrawn plan.
                if (j > k) {
                    o->active = true;
                    o->increaseVirtualResources();
                }
                o->active = false;
                TopDog *td = static_cast<ResourceUpdatingTopDogContainer *>(o)->topDog;
                cmStep *t = td->step;
                // The requesting step's lock is given up while the top dog's step is locked, and
                // the other way round, so the two are not held together here. Nothing read from
                // `step` under its lock before this point is protected across the gap.
                CV_STEP_UNLOCK(step);
                CV_STEP_READ_LOCK(t);
                promote(t);
                record(t, step->id(), now, step->expectedEndTime(now), 3, 0);
                demote(t);
                CV_STEP_UNLOCK(t);
                CV_STEP_READ_LOCK(step);
                dprintfx(D_NEGOTIATE, "PMPT LOG: PREEMPT. top-dog %s preempted by %s.\n", sid(t), sid(step));
                CV_STEP_UNLOCK(step);
                CV_STEP_READ_LOCK(t);
                // Taken before the TopDog object is deleted, since the step is used after it. The
                // reference is dropped below, or in step 19 for the steps whose start time is
                // computed again.
                t->get_ref("schedule_step_using_preemption");
                td->preempt();
                delete td;
                if (t->state() == Step::IDLE) {
                    promote(t);
                    virtual_unassign_single_step(t);
                    demote(t);
                }
                // A step that has both the coschedule flag and _coschedule_member set is not
                // queued for recomputation; its reference ends here.
                if (!(coscheduled(t) && t->_coschedule_member))
                    topDogSteps.push_back(t);
                else
                    t->rel_ref("schedule_step_using_preemption");
                CV_STEP_UNLOCK(t);
                CV_STEP_READ_LOCK(step);
            }
        }
    }

    // 15.
    dprintfx(D_NEGOTIATE,
             "BF PR: PREEMPT. |P_s|=%d, preempt=%d, binary search=%d, minimization=%d, savings=%d\n", n,
             toPreempt, k + 1, (k + 1) - toPreempt, n - toPreempt);

    // 16. The victims hold their resources until their preemption is
    // confirmed.
    for (int i = 0; i < n; ++i)
        if (space.containerAt(i)->active) space.containerAt(i)->decreaseVirtualResources();
    // The loop above has already charged the amounts, so the index goes back to -1, nothing
    // released, without another update. The updating form would charge the same containers again.
    space.setCurrentIndexNoUpdate(ClusterAvailabilitySpaceIter(-1, &space));

    // 17.
    std::vector<cmStep *> none;
    // `victims` may be empty when the prefix held only starting steps and top dogs or when other
    // candidates were kept; the step is handed over all the same.
    jc->addStartingCMStep(step, victims, none);

    // 18.
    for (cmStep *v : victims) {
        CV_STEP_WRITE_LOCK(v);
        // The resume time is only an estimate: the time at which the preempting step is expected
        // to end.
        record(v, step->id(), now, step->expectedEndTime(now), 0, 0);
        v->log_preempted_resources();
        CV_STEP_UNLOCK(v);
    }

    // 19.
    for (cmStep *t : topDogSteps) {
        // Runs after the victims are charged back and the step is handed over, so the top dogs are
        // planned again with both already settled. A failure is only logged and does not undo the
        // preemption.
        CV_STEP_UNLOCK(step);
        CV_STEP_READ_LOCK(t);
        if (compute_top_dog_start_time(t) != nullptr)
            dprintfx(D_NEGOTIATE, "BF PR: Future start time successfully recomputed for top-dog %s\n",
                     sid(t));
        else
            dprintfx(D_ALWAYS,
                     "BF PR: ERROR: After preempting top-dog %s, can't recompute its future start time!!\n",
                     sid(t));
        CV_STEP_UNLOCK(t);
        // Ends the reference taken when the top dog was withdrawn. It comes after the last use of
        // the step, including its name in the log lines.
        t->rel_ref("schedule_step_using_preemption");
        CV_STEP_READ_LOCK(step);
    }

    // 20.
    return leave(6, true);
}

// ---- feasibility against the tracker's requirements ---------------------------------------

bool Hard::test_schedule_with_requirements(cmStep *step,
                                           PreemptResourcesTracker::_backfill_preempt_method method) {
    // A coscheduled step without a job has no set to walk and is tested alone.
    if (!coscheduled(step) || step->cmjob() == nullptr)
        return do_test_schedule_with_requirements(step, method);
    std::vector<cmStep *> members = set_of(step);
    std::sort(members.begin(), members.end(), CmStepEndTimeLessThan);
    for (cmStep *m : members) {
        if (!do_test_schedule_with_requirements(m, method)) return false;
        // Each member that passes is added to the registers, so the next one is tested beside it:
        // with room for one more step under a user limit, the first member passes and the second
        // sees a requirement of 1 and fails. The registers stay raised on return, so a new test
        // has to begin with initialize.
        PRT::increaseRequirementsOnResourcesBy(m, method);
    }
    return true;
}

// Expects the requirement registers to be filled and the step's machines to be locked. Each limit
// is compared with virtual use plus requirement plus what the step needs, and the first one
// exceeded ends the test. The step's own nodes name the machines, so it must already have a
// placement; no other machines are tried.
bool Hard::do_test_schedule_with_requirements(cmStep *step,
                                              PreemptResourcesTracker::_backfill_preempt_method method) {
    auto fail = [](const char *fmt, auto... args) {
        dprintfx(D_NEGOTIATE, fmt, args...);
        return false;
    };

    // 1.
    if (checkStartClass(step, true) != 0) return false;

    // 2.-6.
    if (cmMachine *schedd = step->scheddMachine()) {
        // Tested only when the step has such a machine; without one this limit does not apply.
        ResourceAmount<int> &a = schedd->steps_scheduled;
        if (over(schedd->max_steps_scheduled, a.getVirtual(), a.getAmountRequirement(), 1))
            return fail(
                "PMPT LOG: test_schedule_with_requirements() - cmMachine::steps_scheduled overbooked (step "
                "needs 1 req=%d virt=%d max=%d)\n",
                a.getAmountRequirement(), a.getVirtual(), schedd->max_steps_scheduled);
    }
    // Each of the four records may be null, and its limits are then skipped here and in the later
    // checks.
    UserRec *u = step->_user_rec;
    GroupRec *g = step->_group_rec;
    AuxClassRec *uc = step->_uclass_rec;
    ClassRec *cls = step->_class_rec;
    if (u != nullptr &&
        over(u->max_steps_running, u->steps_running.getVirtual(), u->steps_running.getAmountRequirement(), 1))
        return fail(
            "PMPT LOG: test_schedule_with_requirements() - UserRec::steps_running overbooked (step needs 1 "
            "req=%d virt=%d max=%d)\n",
            u->steps_running.getAmountRequirement(), u->steps_running.getVirtual(), u->max_steps_running);
    if (g != nullptr &&
        over(g->maxjobs, g->steps_running.getVirtual(), g->steps_running.getAmountRequirement(), 1))
        return fail(
            "PMPT LOG: test_schedule_with_requirements() - GroupRec::steps_running overbooked (step needs 1 "
            "req=%d virt=%d max=%d)\n",
            g->steps_running.getAmountRequirement(), g->steps_running.getVirtual(), g->maxjobs);
    if (uc != nullptr && over(uc->max_steps_running, uc->steps_running.getVirtual(),
                              uc->steps_running.getAmountRequirement(), 1))
        return fail(
            "PMPT LOG: test_schedule_with_requirements() - AuxClassRec::steps_running (user) overbooked "
            "(step needs 1 req=%d virt=%d max=%d)\n",
            uc->steps_running.getAmountRequirement(), uc->steps_running.getVirtual(), uc->max_steps_running);
    if (cls != nullptr &&
        over(cls->maxjobs, cls->steps_running.getVirtual(), cls->steps_running.getAmountRequirement(), 1))
        return fail(
            "PMPT LOG: test_schedule_with_requirements() - ClassRec::steps_running overbooked (step needs 1 "
            "req=%d virt=%d max=%d)\n",
            cls->steps_running.getAmountRequirement(), cls->steps_running.getVirtual(), cls->maxjobs);

    // 7.
    int tasks = 0;
    {
        UiLink<Node> *nc = nullptr;
        for (Node *node = step->getFirstNode(nc); node != nullptr; node = step->getNextNode(nc))
            for (NodeMachineUsage *mu : node->machineUsages()) {
                // A usage count of 2 with 4 initiators makes 8 tasks on that machine; two such
                // machines give a total of 16. The total is compared with the user, group, class
                // and cluster amounts, while the machine checks below use the share of the one
                // machine.
                const int t = mu->count() * node->initiatorCount(0);
                dprintfx(
                    D_FULLDEBUG,
                    "PMPT LOG: test_schedule_with_requirements: step %s used to run %d tasks on machine %s\n",
                    sid(step), t, mu->machineName().chars());
                tasks += t;
            }
    }
    dprintfx(D_FULLDEBUG, "PMPT LOG: test_schedule_with_requirements(): step %s used to run %d tasks.\n",
             sid(step), tasks);

    // 8.
    if (u != nullptr && over(u->max_total_tasks, u->cur_total_tasks.getVirtual(),
                             u->cur_total_tasks.getAmountRequirement(), tasks))
        return fail(
            "PMPT LOG: test_schedule_with_requirements() - UserRec::cur_total_steps overbooked (step needs "
            "%d "
            "req=%d virt=%d max=%d)\n",
            tasks, u->cur_total_tasks.getAmountRequirement(), u->cur_total_tasks.getVirtual(),
            u->max_total_tasks);
    if (g != nullptr && over(g->max_total_tasks, g->cur_total_tasks.getVirtual(),
                             g->cur_total_tasks.getAmountRequirement(), tasks))
        return fail(
            "PMPT LOG: test_schedule_with_requirements() - GroupRec::cur_total_steps overbooked (step needs "
            "%d req=%d virt=%d max=%d)\n",
            tasks, g->cur_total_tasks.getAmountRequirement(), g->cur_total_tasks.getVirtual(),
            g->max_total_tasks);
    if (uc != nullptr && over(uc->max_total_tasks, uc->cur_total_tasks.getVirtual(),
                              uc->cur_total_tasks.getAmountRequirement(), tasks))
        return fail(
            "PMPT LOG: test_schedule_with_requirements() - AuxClassRec::cur_total_tasks (user) overbooked "
            "(step needs %d req=%d virt=%d max=%d)\n",
            tasks, uc->cur_total_tasks.getAmountRequirement(), uc->cur_total_tasks.getVirtual(),
            uc->max_total_tasks);
    if (cls != nullptr && over(cls->max_total_tasks, cls->cur_total_tasks.getVirtual(),
                               cls->cur_total_tasks.getAmountRequirement(), tasks))
        return fail(
            "PMPT LOG: test_schedule_with_requirements() - ClassRec::cur_total_steps overbooked (step needs "
            "%d "
            "req=%d virt=%d max=%d)\n",
            tasks, cls->cur_total_tasks.getAmountRequirement(), cls->cur_total_tasks.getVirtual(),
            cls->max_total_tasks);

    // 9.
    if (cls != nullptr) {
        // This amount counts what is left, not what is used, so over() does not fit and it serves
        // as the limit itself: with 8 available and a requirement of 3, 5 tasks fit and 6 do not.
        // A negative amount skips the check.
        const int avail = cls->num_init_avail.getVirtual();
        const int req = cls->num_init_avail.getAmountRequirement();
        if (avail >= 0 && static_cast<long long>(avail) < static_cast<long long>(req) + tasks)
            return fail(
                "PMPT LOG: test_schedule_with_requirements() - ClassRec::num_init_avail overbooked (step "
                "needs "
                "%d req=%d max=%d)\n",
                tasks, req, avail);
    }

    // 10.-11.
    const bool exclusive = exclusive_step(step);
    cm *p = cm::thecm;
    UiLink<Node> *nc = nullptr;
    for (Node *node = step->getFirstNode(nc); node != nullptr; node = step->getNextNode(nc)) {
        for (NodeMachineUsage *mu : node->machineUsages()) {
            // A usage whose machine is not a cmMachine or has lost its ON_SERVERPATH flag refuses
            // the whole step, since the placement cannot be changed here.
            cmMachine *m = dynamic_cast<cmMachine *>(mu->machine());
            if (m == nullptr || !m->testFlag(cmMachine::ON_SERVERPATH))
                return fail("PMPT LOG: test_schedule_with_requirements() - machine %s is not on serverpath\n",
                            mu->machineName().chars());
            const char *mn = m->name().chars();
            ResourceAmount<int> &sr = m->steps_running;
            // The limit per machine comes from the central manager object, so it is skipped when
            // there is none, when the limit is negative or when the machine does not enforce
            // resources.
            if (m->enforceResources() && p != nullptr && p->max_steps_running_per_machine >= 0 &&
                over(p->max_steps_running_per_machine, sr.getVirtual(), sr.getAmountRequirement(), 1))
                return fail(
                    "PMPT LOG: test_schedule_with_requirements() - machine::steps_running overbooked "
                    "(mach=%s "
                    "step needs 1 req=%d virt=%d max=%d)\n",
                    mn, sr.getAmountRequirement(), sr.getVirtual(), p->max_steps_running_per_machine);
            ResourceAmount<int> &ex = m->exclusive_use;
            // Three cases refuse: a candidate to be kept uses the machine exclusively, the step
            // wants it exclusively while any step is counted there, or the window already has an
            // exclusive use. With one kept candidate that shares the machine, an exclusive step
            // fails and a sharing one goes on.
            if (ex.getAmountRequirement() >= 1 ||
                (exclusive && sr.getVirtual() + sr.getAmountRequirement() > 0) || ex.getVirtual() > 0)
                return fail(
                    "PMPT LOG: test_schedule_with_requirements() - machine::exclusive overbooked (mach=%s "
                    "step "
                    "needs exclusive=%s req=%d virt=%d step_running_req=%d steps_running_virtual=%d)\n",
                    mn, exclusive ? "TRUE" : "FALSE", ex.getAmountRequirement(), ex.getVirtual(),
                    sr.getAmountRequirement(), sr.getVirtual());
            const int mtasks = mu->count() * node->initiatorCount(0);
            ResourceAmount<int> &tr = m->tasks_running;
            if (over(m->machine_max_starters, tr.getVirtual(), tr.getAmountRequirement(), mtasks))
                return fail(
                    "PMPT LOG: test_schedule_with_requirements() - machine::tasks_running overbooked "
                    "(mach=%s "
                    "step needs %d req=%d virt=%d max=%d)\n",
                    mn, mtasks, tr.getAmountRequirement(), tr.getVirtual(), m->machine_max_starters);
            if (cls != nullptr)
                if (RunClassRec *rc = m->get_runclass(cls))
                    if (over(rc->max, rc->count.getVirtual(), rc->count.getAmountRequirement(), mtasks))
                        return fail(
                            "PMPT LOG: test_schedule_with_requirements() - mach->rcr::count overbooked "
                            "(mach=%s "
                            "rcr=%s step needs %d req=%d virt=%d max=%d)\n",
                            mn, cls->name(), mtasks, rc->count.getAmountRequirement(), rc->count.getVirtual(),
                            rc->max);
            // testVirtual() reports through `failed` where the overlap lies; the value is used
            // only to name the reservation in the message.
            int failed = -1;
            if (!m->reservation_use.testVirtual(1, 1, failed))
                return fail("PMPT LOG: test_schedule_with_requirements() - overlap with %s\n",
                            m->getOverlapReservationID(failed).chars());
            // A step that still holds its adapters skips this test, so it does not compete with
            // its own use of them.
            if (!step->_adapters_held)
                for (NodeMachineUsage::AdapterEntry &e : mu->adapters())
                    if (e.adapter != nullptr &&
                        e.adapter->canServiceStartedJob(e.usage, 0, step->_mpl_id) <= 0)
                        return fail(
                            "PMPT LOG: test_schedule_with_requirements() - mach->adapters overbooked\n");
            if (cmCpuManager *cpu = dynamic_cast<cmCpuManager *>(m->_cpu_manager))
                for (CpuUsage *cu : mu->cpuUsages())
                    if (!cpu->test_schedule_with_requirements(cu))
                        return fail("PMPT LOG: test_schedule_with_requirements() - mach->cpus overbooked\n");
            UiLink<CvResource> *rc = nullptr;
            // The loop goes over all resources of the machine, not only those the step asks for.
            // With a need of 0 the step is still refused when requirement and own use exceed the
            // free amount, as when a kept candidate no longer fits.
            for (CvResource *r = m->resources().next(rc); r != nullptr; r = m->resources().next(rc)) {
                // Suspension gives back only preemptable resources. The others are still held by
                // the step, so testing them on resumption would ask for them twice.
                if (method == PRT::SUSPEND && r->kind() != CvResource::KIND_PREEMPTABLE) continue;
                // A negative task count is raised to 0 before the conversion to unsigned, where it
                // would become a huge need.
                if (!resource_fits(r, step,
                                   sat_mul(per_task(node, r->name().chars()), uint64_t(std::max(mtasks, 0)))))
                    return fail("PMPT LOG: test_schedule_with_requirements() - mach->cvres overbooked\n");
            }
        }
    }

    // 12.
    if (CvCluster *cl = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr) {
        // Without a configured cluster there are no cluster-wide resources to test.
        UiLink<CvResource> *rc = nullptr;
        for (CvResource *r = cl->resources().next(rc); r != nullptr; r = cl->resources().next(rc)) {
            if (method == PRT::SUSPEND && r->kind() != CvResource::KIND_PREEMPTABLE) continue;
            // The amount per task comes from the first node that asks for the resource and is
            // multiplied by the tasks of all nodes: 2 per task with 16 tasks needs 32.
            uint64_t per = 0;
            UiLink<Node> *c2 = nullptr;
            for (Node *node = step->getFirstNode(c2); node != nullptr && per == 0;
                 node = step->getNextNode(c2))
                per = per_task(node, r->name().chars());
            if (!resource_fits(r, step, sat_mul(per, uint64_t(std::max(tasks, 0)))))
                return fail("PMPT LOG: test_schedule_with_requirements() - cvres overbooked\n");
        }
    }

    // 13. A partition of the massively parallel machine is tested against
    // the machine's model; without the model it cannot be.
    if (step->jobType() == 4 && step->vqPartition() != nullptr) {
        cmVqMachine *vq = p != nullptr ? p->_vq_machine : nullptr;
        // Preset to a refusal, so that a missing model leaves it at 1 and the step is turned down.
        // The model's lock is held only around its own test.
        int rc = 1;
        if (vq != nullptr) {
            CV_WRITE_LOCK(&vq->lock, "vq_machine.lock");
            rc = vq->test_schedule_with_requirements(step, step->vqPartition(), false, 0, false);
            CV_UNLOCK(&vq->lock, "vq_machine.lock");
        }
        if (rc != 0) {
            dprintfx(D_NEGOTIATE,
                     "PMPT LOG VQ: test_schedule_with_requirements() - VelQuon resources overbooked\n");
            return false;
        }
    }

    // 14.
    dprintfx(D_NEGOTIATE, "PMPT LOG: test_schedule_with_requirements(%s) - There is solution.\n", sid(step));
    return true;
}
