// The backfill scheduler tries one step (or every step of a coscheduled
// set) in the current window of virtual spaces: a preempted step only on
// the machines it holds, then the reservation end, the exclusive-node and
// global limits, and the machine selection over each network fabric in
// turn (cm/sched/NodeSelection.cpp). Nothing is started: the caller plans
// the accumulator for good (cm/sched/VirtualAssign.cpp) or drops it.
// Also here: the START_CLASS checks of the backfill scheduler and the gate
// that lets only the first member of a coscheduled set be dispatched.
//
// Negotiator thread, inside a pass or a reservation request. A coscheduled
// set is handled one member lock at a time (the caller's lock on the step
// released meanwhile); a member's machines are locked only around its
// tracker charge.
#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

#include "cm/core/cm.h"
#include "common/BTreeManager.h"
#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/StartClassRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/Placement.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/Scheduler.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/ClassRules.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/SchedulingReasons.h"
#include "cvapi/model/StepScheduleResult.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/model/VirtualSpaces.h"

namespace {

typedef PreemptResourcesTracker PRT;

const int kScaleAcross = 0x200;
// The _exclusive_use_kind of a step whose nodes must not be shared; do_schedule_step tests it
// before it compares the step's needs with the idle machines.
const int kNotShared = 3;

bool coscheduled(cmStep *s) { return (s->stepVars()->_flags & StepVars::SV_COSCHEDULE) != 0; }
bool scale_across(cmStep *s) { return (s->stepVars()->_flags & kScaleAcross) != 0; }

// A step that asks for user-space adapter windows needs one network fabric.
bool requires_fabric(cmStep *s) {
    UiLink<AdapterReq> *c = nullptr;
    for (AdapterReq *r = s->adapterReqs().next(c); r != nullptr; r = s->adapterReqs().next(c))
        if (r->mode() == AdapterReq::MODE_US) return true;
    return false;
}

const AdapterReq *first_adapter_req(cmStep *s) {
    UiLink<AdapterReq> *c = nullptr;
    return s->adapterReqs().next(c);
}

void promote(cmStep *s) { s->step_lock().promote(); }
void demote(cmStep *s) { s->step_lock().demote(); }

// The cluster's START_CLASS rule for "allclasses" (null when the
// configuration gives none), read once per installed configuration and
// thread: the machine test asks for it for every machine it looks at. An
// installed configuration is never freed, so its address tells a reread.
const CvStartClassRule *cluster_allclasses_rule() {
    thread_local const CvCluster *from = nullptr;
    thread_local std::unique_ptr<CvStartClassRule> rule;
    const CvCluster *cl = CvConfigTree::cluster();
    if (cl != from) {
        // Noted before the lookup, so the outcome is kept even when the cluster has no usable
        // rule. Without this every machine test under such a configuration would repeat the
        // search.
        from = cl;
        std::unique_ptr<CvStartClassRule> fresh(new CvStartClassRule);
        // A rule without names counts as no rule, so a caller that gets a non-null pointer has at
        // least one class to compare.
        if (cl != nullptr && cl->getCMStartclass("allclasses", *fresh) && !fresh->names.empty())
            rule = std::move(fresh);
        else
            rule.reset();
    }
    // The rule stays owned by this thread's cache. The pointer holds until a later call on the
    // same thread sees another configuration and replaces it, so it should be fetched for each use
    // and not stored.
    return rule.get();
}

}  // namespace

// Returns an accumulator chain the caller owns, or null when the step or its set does not fit. A
// single step gives the one accumulator of do_schedule_step, a set gives one per member, linked
// through next in member order. The caller must hold the step's lock. For a set that lock is
// dropped and taken again for read, so whatever the caller read from the step before the call may
// have changed. Mode 0 is the backfill pass and mode 1 a reservation request, which leaves the
// interference range and the global limits out.
Accumulator *Hard::schedule_step(cmStep *step, int mode) {
    dprintfx(D_PERF, "schedule_step: Entered\n");
    VirtualSpaceTable &vs = virtual_spaces();
    const int savedLast = vs.rangeLast;
    cmJob *job = step->cmjob();
    if (!coscheduled(step) || job == nullptr) {
        // This moves vs.rangeLast to suit the one step, and do_schedule_step then works in that
        // range. The saved value is put back afterwards, or the next step tried in this window
        // would inherit this step's range.
        if (mode == 0) calculateInterfereTime(step, 0);
        Accumulator *acc = do_schedule_step(step, mode);
        if (mode == 0) vs.rangeLast = savedLast;
        dprintfx(D_PERF, "schedule_step: Exiting(%d)\n", 1);
        return acc;
    }

    // 1.-2.
    const PRT::_backfill_preempt_method method =
        step->_state == Step::PREEMPTED ? PRT::SUSPEND : PRT::TERMINATE;
    // Read while the step's lock is still held and then used for the whole set. The charge and its
    // undo must use the same method and make the same choice about planning, even if the step's
    // state changes while it is unlocked.
    const bool preempted = step->_state == Step::PREEMPTED;
    CV_STEP_UNLOCK(step);

    // 3. Member by member; all but the last are planned so that the
    // following members see their use.
    std::vector<cmStep *> members;
    {
        UiLink<Step> *c = nullptr;
        for (JobStep *js = job->getFirstCoscheduleStep(c); js != nullptr; js = job->getNextCoscheduleStep(c))
            members.push_back(static_cast<cmStep *>(js));
    }
    Accumulator *head = nullptr, *tail = nullptr;
    std::vector<cmStep *> planned;
    bool failed = false;
    for (size_t k = 0; k < members.size(); ++k) {
        cmStep *m = members[k];
        dprintfx(D_NEGOTIATE, "schedule_step: looking at coschedule step %s\n", m->id().chars());
        CV_STEP_READ_LOCK(m);
        if (mode == 0) calculateInterfereTime(m, 0);
        Accumulator *acc = do_schedule_step(m, mode);
        if (acc == nullptr) {
            CV_STEP_UNLOCK(m);
            dprintfx(D_NEGOTIATE, "schedule_step: coschedule step %s can not be scheduled\n",
                     m->id().chars());
            // Leaving the loop is not yet a return: members planned before this one still carry
            // temporary charges, and the undo loop below has to run for them first.
            failed = true;
            break;
        }
        if (head == nullptr)
            head = acc;
        else
            tail->next = acc;
        tail = acc;
        // The last member has no follower that needs to see its use, so it is never charged. In a
        // set of A, B and C, A is charged before B is tried, A and B before C, and planned ends as
        // A and B.
        if (k + 1 < members.size()) {
            // The plan must be on the step before the charge, because the tracker calls below get
            // only the step and not the accumulator. A preempted step already holds its machines,
            // so it is charged without being planned.
            if (!preempted) virtual_assign_single_step(m, acc);
            PRT::lockMachinesOf(m, nullptr, false);
            PRT::decreaseVirtualResourcesBy(m, method, false);
            PRT::unlockMachinesOf(m);
            planned.push_back(m);
        }
        CV_STEP_UNLOCK(m);
    }

    // 4. The temporary charges and plans undone.
    for (cmStep *m : planned) {
        CV_STEP_READ_LOCK(m);
        // Later members have moved rangeLast since this one was charged and may have inserted
        // virtual spaces, which shifts the indexes. The range is therefore computed afresh for
        // this member; giving back over another range would leave some spaces charged or credit
        // others too much.
        if (mode == 0) vs.rangeLast = computeLastInterferingVirtualSpace(m);
        PRT::lockMachinesOf(m, nullptr, false);
        PRT::increaseVirtualResourcesBy(m, method, false);
        PRT::unlockMachinesOf(m);
        if (!preempted) {
            // The step is held only for read here. The lock is raised to write just while the plan
            // is removed, and lowered again so that the unlock below releases the kind of lock
            // this loop took. The charge is given back first, while the step still names its
            // machines.
            promote(m);
            virtual_unassign_single_step(m);
            demote(m);
        }
        CV_STEP_UNLOCK(m);
    }

    // 5.-6.
    CV_STEP_READ_LOCK(step);
    vs.rangeLast = savedLast;
    if (failed) {
        // The members tried so far may have left reasons of their own. They are replaced by one
        // that speaks for the whole set, since a set starts together or not at all.
        SchedulingReasons::reasons.clear();
        SchedulingReasons::addReason(
            string("Not enough resources to start all job steps in the set of coscheduled job steps.\n"));
        delete head;
        dprintfx(D_PERF, "schedule_step: Exiting(%d)\n", 2);
        return nullptr;
    }
    dprintfx(D_PERF, "schedule_step: Exiting(%d)\n", 3);
    return head;
}

// Tries one step in the window already set in the virtual space table, which it reads but does not
// change. The cheap refusals come first and the machine search last. The returned accumulator
// belongs to the caller, and null means no placement. For a later member of a set, schedule_step
// must have charged the earlier ones, or the same resources would be offered twice.
Accumulator *Hard::do_schedule_step(cmStep *step, int mode) {
    dprintfx(D_PERF, "do_schedule_step: Entered\n");
    const VirtualSpaceTable &vs = virtual_spaces();
    const char *sid = step->id().chars();
    auto leave = [](int point, Accumulator *acc) {
        dprintfx(D_PERF, "do_schedule_step: Exiting(%d)\n", point);
        return acc;
    };

    // 1. A preempted step resumes where it is, or not at all.
    if (step->_state == Step::PREEMPTED) {
        PRT::lockMachinesOf(step, nullptr, false);
        PRT::initializeRequirementsOnResources(step, PRT::SUSPEND);
        // The requirements must be initialized just before this test, which reads them, and the
        // machine locks cover both steps. On success the accumulator is only a non-null yes: no
        // machine is selected, as the step goes back to those it holds.
        const bool fits = do_test_schedule_with_requirements(step, PRT::SUSPEND);
        PRT::unlockMachinesOf(step);
        return leave(1, fits ? new Accumulator(1) : nullptr);
    }

    // 2. A firm-bound step that would outlast its reservation.
    if (!stepWCLLessThanReservationDuration(step, 0)) return leave(2, nullptr);

    // 3. Exclusive nodes.
    if (mode == 0 && step->stepVars()->_blocking == 0 && step->_exclusive_use_kind == kNotShared) {
        // The least number of machines the step can do with, summed over its nodes. With minimum
        // instances of 2 and 3 it needs 5, so 4 idle machines refuse it here without any machine
        // search. A scale-across step is let through, because a partial placement is acceptable
        // for it later on.
        int needed = 0;
        UiLink<Node> *nc = nullptr;
        for (Node *n = step->getFirstNode(nc); n != nullptr; n = step->getNextNode(nc))
            needed += n->minInstances();
        const int available = idle_machines.getVirtual();
        if (available < needed && !scale_across(step)) {
            StepScheduleResult::storeGlobalScheduleResult(
                725, "Not enough %s to start step %s, available = %d, needed = %d\n", "idle machines", sid,
                available, needed);
            string text;
            dprintfToBuf(
                text, 2,
                "Not enough %s to start step %s which specified \"node_usage = not_shared\", available = %d, "
                "needed = %d\n",
                "idle machines", sid, available, needed);
            SchedulingReasons::addReason(text);
            dprintfx(D_NEGOTIATE, "do_schedule_step: %s", text.chars());
            return leave(3, nullptr);
        }
    }

    // 4. Global limits.
    int maxNodes = NO_LIMIT, maxTasks = NO_LIMIT;
    // A true result means a global limit forbids the step. Otherwise maxNodes and maxTasks may
    // have been lowered, and the step's task cap for this attempt is the smaller of maxTasks and
    // its own limit.
    if (mode == 0 && globalResource_check(step, maxNodes, maxTasks)) return leave(4, nullptr);
    step->max_cluster_tasks_virtual = std::min(maxTasks, step->max_cluster_tasks);

    // 5. The fabrics.
    std::vector<uint64_t> fabrics;
    if (CvCluster *cl = CvConfigTree::cluster()) {
        cl->initResolveResources();
        cl->get_networkid_list_copy(fabrics);
    }
    int F = static_cast<int>(fabrics.size());
    dprintfx(D_NEGOTIATE, "schedule_step:: num_fabrics = %d.\n", F);
    // Decides how many attempts the loop makes. A step without user-space windows needs one, as
    // the network does not matter to it, and so does one whose first adapter request names
    // "kz_all". Any other step gets one attempt per fabric; with an empty fabric list that is
    // none, and the result is null.
    const bool fabricNeeded = requires_fabric(step);
    const AdapterReq *first = first_adapter_req(step);
    if (fabricNeeded && first != nullptr && first->networkName() != nullptr &&
        strcmpx(first->networkName(), "kz_all") == 0)
        F = 1;
    if (!fabricNeeded) F = 1;

    // 6.-7.
    ++step_count;
    Accumulator *previous = nullptr, *placed = nullptr;
    for (int j = 0; j < F; ++j) {
        int total = 0, nodes = 0;
        UiLink<Node> *nc = nullptr;
        // Room for the largest placement possible. A node with 4 instances and 2 initiators adds
        // 8, and one with 2 instances and no initiators adds 2, giving 10. The size is never below
        // the number of nodes, because the check history is indexed by node.
        for (Node *n = step->getFirstNode(nc); n != nullptr; n = step->getNextNode(nc), ++nodes)
            total += n->maxInstances() * std::max(1, n->initiatorCount());
        Accumulator *acc = new Accumulator(std::max(total, nodes));
        if (j == 0) {
            for (int i = 0; i < nodes; ++i) {
                acc->checkHistory[i] = new BitVector(NumberOfBits);
                acc->reusable[i] = new BitVector(NumberOfBits);
            }
            acc->unusable = new BitVector(NumberOfBits);
        } else {
            // Later fabrics go on with the machine checks already made, so the search does not
            // start from nothing. The vectors are swapped and not copied: no two accumulators ever
            // hold the same one, and deleting the previous accumulator cannot take away what the
            // new one uses.
            CV_ASSERT(previous != nullptr);
            for (int i = 0; i < nodes; ++i) {
                std::swap(acc->checkHistory[i], previous->checkHistory[i]);
                std::swap(acc->reusable[i], previous->reusable[i]);
                dprintfx(
                    D_FULLDEBUG,
                    "%s: inherit machine resource check state for Node %d: checkHistory[%d], reusable[%d]\n",
                    "do_schedule_step", i, acc->checkHistory[i]->count(), acc->reusable[i]->count());
            }
            std::swap(acc->unusable, previous->unusable);
            dprintfx(D_FULLDEBUG, "%s: inherit machine resource check state: unusable[%d]\n",
                     "do_schedule_step", acc->unusable->count());
            delete previous;
            previous = nullptr;
        }
        // The starting fabric rotates from one step to the next and each is tried once. With 3
        // fabrics and step_count at 7 the indexes are 1, 2 and 0. An empty list gives fabric 0.
        const uint64_t fabric = fabrics.empty() ? 0 : fabrics[static_cast<size_t>((step_count + j) % F)];
        acc->fabric = fabric;
        CvSwitchAdapter::_use_fabric_global = static_cast<int>(fabric);
        dprintfx(D_NEGOTIATE, "Attempting fabric number %llu [%d] for step %s.\n",
                 static_cast<unsigned long long>(fabric), j, sid);

        const int blocking = step->stepVars()->_blocking;
        const bool hostList = step->hostListCount() > 0;
        const bool geometry = step->_task_geometry.length() > 0;
        int rc = 1;
        const char *method = "schedule_by_nodes";
        // Blocking decides before the host list, and the host list before the task geometry. Only
        // a step with none of the three is placed by nodes.
        if (!hostList && !geometry && blocking == 0) {
            rc = schedule_by_nodes(step, acc, fabric, mode);
        } else if (blocking != 0 && blocking != 1) {
            method = "schedule_by_blocking";
            rc = schedule_by_blocking(step, acc, fabric, mode);
        } else if (blocking == 1) {
            method = "schedule_by_packing";
            rc = schedule_by_packing(step, acc, fabric, mode);
        } else if (hostList) {
            method = "schedule_by_hostlist";
            rc = schedule_by_hostlist(step, acc, fabric, mode);
        } else if (geometry) {
            method = "schedule_by_task_geometry";
            rc = schedule_by_task_geometry(step, acc, fabric, mode);
        }
        dprintfx(D_FULLDEBUG, "%s: %s returns %d.\n", "do_schedule_step", method, rc);
        if (rc == 0) {
            placed = acc;
            break;
        }
        dprintfx(D_NEGOTIATE, "%s: Get partial accumulator for step %s when cVS=%d, maximum tasks = %d.\n",
                 "do_schedule_step", sid, vs.rangeFirst, acc->taskCount());
        // A scale-across step may take a partial placement, so one task is enough to keep this
        // accumulator and stop trying fabrics.
        if (scale_across(step) && acc->taskCount() > 0) {
            placed = acc;
            break;
        }
        previous = acc;
        // Only a result of 1 lets the next fabric be tried; any other failure ends the search. The
        // accumulator was handed to previous just above, so the delete after the loop frees it on
        // this path too. After a success previous is null.
        if (rc != 1) break;
    }
    // 8.
    delete previous;

    // 9.
    if (placed != nullptr) {
        if (mode == 1) {
            dprintfx(D_RESERVATION | D_NEGOTIATE,
                     "AR: Hard::schedule_step: Machines with enough resources to run step %s have been "
                     "selected.\n",
                     sid);
        } else if (vs.rangeFirst != 0) {
            dprintfx(D_NEGOTIATE, "Step %s can start in FUTURE, V%d..%d\n", sid, vs.rangeFirst, vs.rangeLast);
        } else {
            dprintfx(D_NEGOTIATE, "Step %s can start NOW, virtual space V%d..%d\n", sid, vs.rangeFirst,
                     vs.rangeLast);
            // The old text told why the step had to wait, which no longer holds once it can start
            // now. A start in a future window or a reservation request leaves the text in place.
            step->_messages_lock.p();
            step->_schedule_messages = "";
            step->_messages_lock.v();
        }
    }
    return leave(10, placed);
}

// Makes sure the timeline has boundaries where the step's interference begins and ends, then sets
// rangeLast from them. The insertions must come first, as they can change which index the last
// interfering space has. It works from rangeFirst, so the window must be chosen before the call.
void Hard::calculateInterfereTime(cmStep *step, int mode) {
    if (mode == 1) return;
    VirtualSpaceTable &vs = virtual_spaces();
    const long S = vs.timeOf(vs.rangeFirst);
    if (cmReservation *r = step->getCurrentReservation()) {
        int occurrence = -1;
        cut_occurrence_id(step->_reservation_id, occurrence);
        const string rid = r->id();
        if (step->_reservation_binding == 8) {
            dprintfx(D_RESERVATION, "%s: step %s soft bind to %s\n", "calculateInterfereTime",
                     step->id().chars(), rid.chars());
            // The step may run inside the reservation and past it, so the span is its full hard
            // limit. With S at 1000 and a limit of 600, the span 1000 to 1600 is tied to the
            // reservation.
            insert_reservation_virtual_space(S, S + step->stepVars()->_wall_clock_limit.hard(), rid,
                                             occurrence, 0);
        } else if (step->_reservation_binding == 4) {
            // Beyond the reservation's end, as far as any waiting step may run.
            const long E = static_cast<long>(r->_start_time) + r->_duration;
            const long T = S + longest_wall_clock_limit;
            // With a start of 500 and a duration of 1000, E is 1500. If S is 1000 and the longest
            // limit 2000, T is 3000 and the span 1500 to 3000 is inserted. When T does not pass E
            // there is nothing beyond the reservation to cover.
            if (E > 0 && T > 0 && E < T) insert_reservation_virtual_space(E, T, rid, occurrence, 0);
        } else {
            insert_reservation_virtual_space(S, S, string(""), -1, 0);
        }
        // Gives back the reference that came with getCurrentReservation. The reservation must not
        // be used after this, and the id was copied earlier.
        r->rel_ref("Hard::calculateInterfereTime");
    } else {
        insert_reservation_virtual_space(S, S + step->expectedWallClockRemaining(), string(""), -1, 0);
    }
    vs.rangeLast = computeLastInterferingVirtualSpace(step);
}

// Returns 0 when the step's class may start on the machine, or -1 with a scheduling reason added.
// The first limit reached fills text, which ends both loops and skips the cluster rule. With
// withRequirement the amount now set as requirement on the machine is counted too, so it must have
// been initialized for this step beforehand.
int Hard::checkStartClass(cmStep *step, cmMachine *machine, bool withRequirement) {
    ClassRec *C = step->_class_rec;
    if (C == nullptr) return 0;
    StartClassRec *rule = C->start_class;
    const char *sid = step->id().chars();
    const char *mname = machine->name().chars();
    string text;
    // 1. The class's own rule.
    for (int i = 0; rule != nullptr && i < rule->count() && text.length() == 0; ++i) {
        const string *name = rule->name(i);
        if (name == nullptr) continue;
        const int N = rule->limit(i);
        if (stricmp(name->chars(), "allclasses") == 0) {
            // Tasks of the excluded classes do not count towards the limit. With 10 tasks on the
            // machine, 3 of them in excluded classes, and no requirement, T is 7: a limit of 8
            // passes and a limit of 7 refuses.
            int excluded = 0;
            for (UiLink<string> *c = rule->excluded.first(); c != nullptr; c = c->next) {
                RunClassRec *rc = static_cast<RunClassRec *>(
                    machine->runclasses.find(const_cast<char *>(c->element->chars())));
                if (rc != nullptr) excluded += rc->count.getVirtual();
            }
            const int req = withRequirement ? machine->tasks_running.getAmountRequirement() : 0;
            const int T = machine->tasks_running.getVirtual() + req - excluded;
            if (T >= N)
                dprintfToBuf(
                    text, 2,
                    "Step %s cannot run on machine %s because of the START_CLASS[%s] constraint of %d for "
                    "\"allclasses\". Total tasks running = %d, req = %d.\n",
                    sid, mname, C->name(), N, T - req, req);
        } else {
            RunClassRec *rc =
                static_cast<RunClassRec *>(machine->runclasses.find(const_cast<char *>(name->chars())));
            // A class the machine does not have can run no tasks there, so its limit cannot be
            // reached.
            if (rc == nullptr) continue;
            const int req = withRequirement ? rc->count.getAmountRequirement() : 0;
            const int R = rc->count.getVirtual() + req;
            if (R >= N)
                dprintfToBuf(text, 2,
                             "Step %s cannot run on machine %s because of the START_CLASS[%s] constraint of "
                             "%d for class "
                             "%s. Class %s tasks running = %d, req = %d.\n",
                             sid, mname, C->name(), N, name->chars(), name->chars(), R - req, req);
        }
    }
    // 2. The cluster's rule for "allclasses": each other class's tasks.
    if (text.length() == 0) {
        const CvStartClassRule *all = cluster_allclasses_rule();
        for (size_t i = 0; all != nullptr && i < all->names.size() && text.length() == 0; ++i) {
            const string &name = all->names[i];
            // Each class is held to its own count and they are not added up. With limits of 2 and
            // 3 for two classes, 1 and 2 running tasks pass, although 3 tasks run in all. The
            // step's own class is left out.
            if (strcmpx(name.chars(), C->name()) == 0) continue;
            RunClassRec *rc =
                static_cast<RunClassRec *>(machine->runclasses.find(const_cast<char *>(name.chars())));
            if (rc == nullptr) continue;
            const int N = all->counts[i];
            const int req = withRequirement ? rc->count.getAmountRequirement() : 0;
            const int R = rc->count.getVirtual() + req;
            if (R >= N)
                dprintfToBuf(
                    text, 2,
                    "Step %s cannot run on machine %s because of the START_CLASS[\"allclasses\"] constraint "
                    "of %d for class %s. Class %s tasks running = %d, req = %d.\n",
                    sid, mname, N, name.chars(), name.chars(), R - req, req);
        }
    }
    if (text.length() == 0) return 0;
    SchedulingReasons::addReason(text);
    dprintfx(D_NEGOTIATE, "%s", text.chars());
    return -1;
}

// Applies the machine test to the machines in the step's current plan and stops at the first
// refusal, so one reason at most is added. A step with no planned machines passes with 0.
int Hard::checkStartClass(cmStep *step, bool withRequirement) {
    int rc = 0;
    UiLink<Node> *nc = nullptr;
    for (Node *n = step->getFirstNode(nc); n != nullptr; n = step->getNextNode(nc)) {
        for (NodeMachineUsage *u : n->machineUsages()) {
            cmMachine *m = dynamic_cast<cmMachine *>(u->machine());
            if (m == nullptr) continue;
            rc = checkStartClass(step, m, withRequirement);
            if (rc < 0) return rc;
        }
    }
    return rc;
}

// Lets a coscheduled set through once, by the member that is reached first. That member checks
// that the others are in the same queue and ready, and marks them, so that their own turn ends at
// the mark test. The mark is only set here, never cleared. A step outside a set passes at once.
bool Hard::isStepPrimaryCoSchedule(cmStep *step, BTreeManager<cmStep, cmStep> &queue) {
    dprintfx(D_PERF_DETAIL, "isStepPrimaryCoSchedule: Entered\n");
    cmJob *job = step->cmjob();
    if (!coscheduled(step) || job == nullptr) {
        dprintfx(D_PERF_DETAIL, "isStepPrimaryCoSchedule: Exiting(%d)\n", 1);
        return true;
    }
    if (step->_coschedule_member) {
        dprintfx(D_PERF_DETAIL, "isStepPrimaryCoSchedule: Exiting(%d)\n", 2);
        return false;
    }
    CV_STEP_WRITE_LOCK(step);
    bool ok = true;
    const char *sid = step->id().chars();
    UiLink<Step> *c = nullptr;
    for (JobStep *js = job->getFirstCoscheduleStep(c); js != nullptr; js = job->getNextCoscheduleStep(c)) {
        cmStep *m = static_cast<cmStep *>(js);
        dprintfx(D_LOCKING, "%s: Attempting to lock %s for read\n", "isStepPrimaryCoSchedule",
                 "idle_queue.lock");
        // The queue lock covers only the search. The found step serves as proof of presence, so
        // its reference is returned straight away.
        queue.lock().pr();
        typename BTreeManager<cmStep, cmStep>::Path walk(0, 5);
        cmStep *found = queue.do_find(walk, m);
        queue.lock().v();
        if (found != nullptr) found->rel_ref(nullptr);
        string text;
        const char *state = Step::stateName(m->_state);
        if (found == nullptr) {
            dprintfToBuf(text, 2,
                         "Step %s cannot be scheduled because coschedule step %s(state %s) is not in the "
                         "same queue.\n",
                         sid, m->id().chars(), state);
            ok = false;
        } else if (!m->isSchedulable()) {
            if (m->_state != Step::IDLE && m->_state != Step::PREEMPTED)
                dprintfToBuf(
                    text, 2,
                    "Step %s cannot be scheduled because coschedule step %s(state %s) is not in Idle or "
                    "Preempted state.\n",
                    sid, m->id().chars(), state);
            else if (m->_starting != 0)
                dprintfToBuf(
                    text, 2,
                    "Step %s cannot be scheduled because coschedule step %s(state %s) is waiting to be "
                    "started.\n",
                    sid, m->id().chars(), state);
            ok = false;
        }
        if (text.length() > 0) {
            dprintfx(D_NEGOTIATE, "%s", text.chars());
            step->_messages_lock.p();
            // The text is replaced, not appended, so when several members are unfit the step shows
            // the message of the last one.
            step->_schedule_messages = text;
            step->_messages_lock.v();
        }
        // Done for unfit sets as well, which is why the loop does not stop at the first bad
        // member: an unmarked one would pass the mark test and have the same set checked again.
        if (m != step) m->_coschedule_member = true;
    }
    if (!ok) step->_considered_at = virtual_spaces().timeOf(0);
    CV_STEP_UNLOCK(step);
    dprintfx(D_PERF_DETAIL, "isStepPrimaryCoSchedule: Exiting(%d)\n", ok ? 3 : 4);
    return ok;
}
