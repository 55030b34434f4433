// Placing one step in the backfill window: Hard::schedule_step and its
// machine-selection methods (by nodes, packing, blocking, host list, task
// geometry) over real cmMachine objects on the server path, and the virtual
// assignment that records a placement on the step and undoes it.
//
// Each case makes its own machines (fresh names, MACHPRIO in the order they
// are made) and steps; the step's task vector map is set directly so that
// a case decides which machines can serve which node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/StartClassRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Placement.h"
#include "cm/sched/Scheduler.h"
#include "tests/support/cm_testutil.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/SchedulingReasons.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/model/VirtualSpaces.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"

namespace {

// Made on the first call and kept for the whole program. Class records, queues and configuration
// changed by one test are therefore seen by the next, which is why tests use fresh names and put
// back what they alter.
cm &P() {
    // The cluster's START_CLASS rule for "allclasses" limits the tasks of
    // class "ssguard" on each machine.
    static cm *p =
        cmtest::newScheduledProcess("cm-stepsched", "START_CLASS[allclasses] = (ssguard < 2)\n", new Hard());
    return *p;
}

// The static_cast holds because P() hands a Hard to the process it makes; another scheduler type
// there would make each use of H() undefined.
Hard &H() { return *static_cast<Hard *>(P()._scheduler); }

// Captures from construction on. Tests declare it after their set-up, so that lines written while
// machines and steps are made do not enter the counts.
struct Log : cmtest::LogCapture {
    Log() : LogCapture(D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG | D_LOCKING, true) {}
};

// Matches any part of a reason, so callers may pass just a prefix. The list is static and shared,
// and a reason from an earlier case would satisfy the search unless the list was cleared first.
bool has_reason(const std::string &part) {
    for (const string &r : SchedulingReasons::reasons)
        if (std::string(r.chars()).find(part) != std::string::npos) return true;
    return false;
}

class StepScheduling : public ::testing::Test {
  protected:
    void SetUp() override {
        P();
        // Goes into the names of the machines and jobs, so that a test does not meet objects left
        // over from another one.
        n = cmtest::unique_number();
        SchedulingReasons::reasons.clear();
        Hard::resetVirtualSpaces(1000);
        // Held for the whole test body, since the scheduling methods are called here directly and
        // not from a pass that would hold it. TearDown gives it back first.
        P().update_queues_lock.p();
    }
    void TearDown() override {
        P().update_queues_lock.v();
        for (cmStep *s : steps) {
            // Steps go before machines because they still point at them. Within a step, dispatch
            // data and machine list are cleared while the fixture's reference keeps the step
            // alive.
            s->removeDispatchData();
            s->clearMachines();
            s->rel_ref("test");
        }
        // The machines leave the server path before the references drop, so the path does not keep
        // entries for machines of a finished test.
        cmtest::offServerPath(P(), machines);
        for (cmMachine *m : machines) m->rel_ref("test");
    }

    // A machine on the server path with `starters` starters (and as many
    // initiators of this case's class), after the machines made before it.
    cmMachine *machine(int starters) {
        cmMachine *m = cmMachine::get_machine(
            string(("ss" + std::to_string(n) + "_" + std::to_string(machines.size())).c_str()), "test");
        m->set_swap_space(1 << 20);
        m->set_disk(1 << 20);
        m->machine_max_starters = starters;
        // Each machine ranks just below the one made before it. With n = 7 the third machine gets
        // 1000000 - (700 + 2) = 999298. The factor of 100 keeps the ranges of two cases apart as
        // long as a case makes at most 100 machines.
        m->machprio = 1000000.0f - static_cast<float>(n * 100 + static_cast<int>(machines.size()));
        m->new_machprio = m->machprio;
        machines.push_back(m);
        cmtest::onServerPath(P(), m);
        // The bit maps cover every machine index (as the task vector map
        // makes them).
        while (m->machineIndex() >= H().NumberOfBits) H().NumberOfBits += 32;
        return m;
    }

    // A step of this case's class whose node i has min[i]..max[i] instances
    // of `tasks` tasks; every node may use every machine of the case.
    cmStep *step(const std::vector<std::pair<int, int>> &nodes, int tasks = 1, cmJob *job = nullptr,
                 const char *cls = nullptr) {
        // Make the machines first: the initiator limits and the allowed-machine bits below are set
        // for the machines that exist at this moment, and one made later would get neither.
        if (job == nullptr) job = cmtest::newJob(P(), 's', n);
        // The step number is its position in the fixture's list, which also keeps steps put into
        // the same job apart.
        cmStep *s = cmtest::newStep(job, static_cast<int>(steps.size()), 's', n);
        if (cls != nullptr) s->stepVars()->_step_class = cls;
        s->stepVars()->_wall_clock_limit.set_hard(600);
        for (const auto &mm : nodes) s->addNode(cmtest::simpleNode(mm.first, mm.second, tasks));
        job->addStep(s);
        s->get_ref("test");
        steps.push_back(s);
        // Comes after the class name, the wall clock limit and the nodes have been set; the class
        // record is used from here on.
        s->initialize();
        // As many initiators as starters, so the class limit on a machine is never tighter than
        // the starter count a case was written for.
        for (cmMachine *m : machines) m->get_runclass(s->_class_rec)->max = m->machine_max_starters;
        allow_all(s);
        // What the pass counts of the class: machines and initiators free.
        s->_class_rec->num_node_avail.setReal(100);
        s->_class_rec->num_node_avail.resetVirtual(0);
        s->_class_rec->num_init_avail.setReal(1000);
        s->_class_rec->num_init_avail.resetVirtual(0);
        // No task limit by default. A case that wants one sets it after step() returns, or it
        // would be overwritten here.
        s->max_cluster_tasks = Scheduler::NO_LIMIT;
        s->max_cluster_tasks_virtual = Scheduler::NO_LIMIT;
        return s;
    }

    void allow_all(cmStep *s) {
        const int width = H().NumberOfBits;
        // At least one entry, even for a step without nodes.
        s->step_vector.resize(std::max(1, s->nodeCount()));
        for (int i = 0; i < s->step_vector.size(); ++i) {
            // As wide as the scheduler's maps at this moment. machine() has already raised
            // NumberOfBits in steps of 32 until each index fits; index 64, for instance, needs 96
            // bits.
            s->step_vector[i] = new BitVector(width);
            for (cmMachine *m : machines)
                if (m->machineIndex() < width) s->step_vector[i]->set(m->machineIndex());
        }
    }

    // The step tried in the window as the pass tries it (its lock held).
    static Accumulator *try_step(cmStep *s) {
        // Returns null when the step cannot be placed; otherwise the caller deletes the result.
        // The lock covers the attempt alone and is given back before the result is looked at.
        CV_STEP_READ_LOCK(s);
        Accumulator *acc = H().schedule_step(s, 0);
        CV_STEP_UNLOCK(s);
        return acc;
    }

    Accumulator *fresh(cmStep *s) {
        // The state at the start of a first attempt, for tests that call one selection method
        // directly: no machine checked, reusable or unusable yet. There is one history row per
        // node number, and 64 is more than any case needs.
        Accumulator *acc = new Accumulator(64);
        for (int i = 0; i < 64; ++i) {
            acc->checkHistory[i] = new BitVector(H().NumberOfBits);
            acc->reusable[i] = new BitVector(H().NumberOfBits);
        }
        acc->unusable = new BitVector(H().NumberOfBits);
        (void)s;
        return acc;
    }

    // "<machine position>:<tasks>" for each allocation of node 0's run list.
    std::vector<std::string> placed(Accumulator *acc, int node = 0) {
        std::vector<std::string> out;
        // A null cursor makes next() start at the head of the list; each call moves it on, and a
        // null result ends the walk.
        UiLink<Machine_Allocation> *c = nullptr;
        for (Machine_Allocation *a = acc->runlist[node].next(c); a != nullptr;
             a = acc->runlist[node].next(c)) {
            // Stays -1 for a machine that is not one of this case's, so a stray allocation shows
            // up as "-1:..." in the comparison. "1:2" reads as two tasks on the second machine
            // made.
            int pos = -1;
            for (size_t k = 0; k < machines.size(); ++k)
                if (machines[k] == a->machine) pos = static_cast<int>(k);
            out.push_back(std::to_string(pos) + ":" + std::to_string(a->num_tasks));
        }
        return out;
    }

    int n = 0;
    // The position here is the number placed() prints, and it enters the machine's name and
    // MACHPRIO. Reordering the vector would change what the expected lists mean.
    std::vector<cmMachine *> machines;
    std::vector<cmStep *> steps;
};

// ---- packing and blocking -----------------------------------------------------------

TEST_F(StepScheduling, PackingFillsTheMachinesWithTheMostRoomFirst) {
    struct Case {
        const char *what;
        std::vector<int> slots;
        int tasks;
        // With a limit of 6 the first machine gets 6 of its 8 slots and packing stops there with
        // 1.
        int limit;  // max_cluster_tasks_virtual
        int rc;
        // What the run list holds afterwards, also on failure: with two machines of 2 slots and 10
        // tasks the four placed tasks remain listed. With slots 4, 8, 8 the first machine is
        // passed over in spite of its higher MACHPRIO, since the others have more room.
        std::vector<std::string> placed;
    } const cases[] = {
        {"10 on 8, 8, 4", {8, 8, 4}, 10, Scheduler::NO_LIMIT, 0, {"0:8", "1:2"}},
        {"most room first", {4, 8, 8}, 10, Scheduler::NO_LIMIT, 0, {"1:8", "2:2"}},
        {"the cluster limit", {8, 8, 4}, 10, 6, 1, {"0:6"}},
        {"not enough slots", {2, 2}, 10, Scheduler::NO_LIMIT, 1, {"0:2", "1:2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        n = cmtest::unique_number();
        // The previous case's machines leave the server path, or their free slots would be packed
        // as well and spoil the expected lists.
        cmtest::offServerPath(P(), machines);
        machines.clear();
        SchedulingReasons::reasons.clear();
        for (int s : c.slots) machine(s);
        cmStep *s = step({{c.tasks, c.tasks}});
        s->stepVars()->_blocking = 1;
        // Set on the virtual limit directly, because schedule_by_packing is called here without
        // schedule_step before it.
        s->max_cluster_tasks_virtual = c.limit;
        Accumulator *acc = fresh(s);
        EXPECT_EQ(H().schedule_by_packing(s, acc, 0, 0), c.rc);
        EXPECT_EQ(placed(acc), c.placed);
        if (c.rc != 0) {
            EXPECT_TRUE(has_reason("Not enough resources to run all tasks.\n"));
        }
        delete acc;
    }
}

TEST_F(StepScheduling, BlockingGivesEachMachineOneBlockPerRoundThenTheRemainder) {
    struct Case {
        const char *what;
        std::vector<int> slots;
        int tasks, block;
        int rc;
        // Ten tasks in blocks of 4 make two blocks and a remainder of 2. The third machine has 3
        // slots, too few for a block but enough for the remainder. Twelve tasks go one block to
        // each machine, though each has room for two.
        std::vector<std::string> placed;
        const char *remainderOn;  // machine position of the remainder block, or null
    } const cases[] = {
        {"10 by 4: 4, 4, then the remainder of 2", {8, 8, 3}, 10, 4, 0, {"0:4", "1:4", "2:2"}, "2"},
        {"a machine with room for 3 takes no block of 4", {3, 8, 8}, 10, 4, 0, {"1:4", "2:4", "0:2"}, "0"},
        {"blocks spread before a second one", {8, 8, 8}, 12, 4, 0, {"0:4", "1:4", "2:4"}, nullptr},
        {"not enough room", {3, 3}, 8, 4, 1, {}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        n = cmtest::unique_number();
        cmtest::offServerPath(P(), machines);
        machines.clear();
        for (int s : c.slots) machine(s);
        cmStep *s = step({{c.tasks, c.tasks}});
        s->stepVars()->_blocking = c.block;
        Accumulator *acc = fresh(s);
        // Opened after the step and the accumulator are ready, so the count of remainder lines
        // belongs to the one call below.
        Log log;
        EXPECT_EQ(H().schedule_by_blocking(s, acc, 0, 0), c.rc);
        EXPECT_EQ(placed(acc), c.placed);
        const auto lines = log.with("Assigning remainder block of");
        if (c.remainderOn != nullptr) {
            ASSERT_EQ(lines.size(), 1u);
            cmMachine *on = machines[static_cast<size_t>(std::stoi(c.remainderOn))];
            // The count of 2 is written into the text because both cases that leave a remainder
            // have 10 tasks and blocks of 4.
            const std::string want =
                "schedule_by_blocking : Assigning remainder block of 2 tasks to machine " +
                std::string(on->name().chars()) + ", index = " + std::to_string(on->machineIndex()) + "\n";
            EXPECT_EQ(lines[0], want);
        } else {
            EXPECT_TRUE(lines.empty());
        }
        delete acc;
    }
}

// ---- by node count -------------------------------------------------------------------

TEST_F(StepScheduling, ByNodesFillsEachNodeToItsMaximumAndSaysWhetherAnotherFabricHelps) {
    // One set of machines serves all the cases. That works because schedule_by_nodes records its
    // choice in the accumulator and does not charge the machines: each case again finds all three
    // free.
    for (int i = 0; i < 3; ++i) machine(4);
    struct Case {
        const char *what;
        std::vector<std::pair<int, int>> nodes;
        int rc;
        // Machines chosen per node. A node takes one machine per instance, so a maximum of 4 ends
        // at the 3 that exist. A minimum of 4 cannot be met, and the run list stays empty with -1,
        // which says that another fabric would not help.
        std::vector<int> perNode;
    } const cases[] = {
        {"one node of 2", {{2, 2}}, 0, {2}},
        {"min 1 max 4 takes what there is", {{1, 4}}, 0, {3}},
        {"two nodes", {{1, 1}, {2, 2}}, 0, {1, 2}},
        {"more than the bit maps hold", {{4, 4}}, -1, {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SchedulingReasons::reasons.clear();
        cmStep *s = step(c.nodes);
        Accumulator *acc = fresh(s);
        EXPECT_EQ(H().schedule_by_nodes(s, acc, 0, 0), c.rc);
        for (size_t i = 0; i < c.perNode.size(); ++i)
            EXPECT_EQ(acc->runlist[i].count(), c.perNode[i]) << "node " << i;
        if (c.rc != 0) {
            EXPECT_TRUE(has_reason("Not enough machines to start step "));
        }
        delete acc;
    }
}

TEST_F(StepScheduling, AMachineRefusedForEveryNodeIsNotTriedAgainOnTheNextFabric) {
    cmMachine *good = machine(4);
    cmMachine *full = machine(4);
    cmStep *s = step({{2, 2}});
    full->tasks_running.setReal(4);  // no starter left
    Accumulator *acc = fresh(s);
    // The step needs two machines and the full one failed for want of a starter, which no other
    // fabric changes. The answer is therefore -1 and not a request for another attempt.
    EXPECT_EQ(H().schedule_by_nodes(s, acc, 0, 0), -1) << "one machine reusable, two needed";
    EXPECT_TRUE(acc->reusable[0]->test(good->machineIndex()));
    EXPECT_FALSE(acc->reusable[0]->test(full->machineIndex()));
    EXPECT_EQ(H().reuse_check(s, acc, 0, full), -1) << "checked, not reusable";
    EXPECT_EQ(H().reuse_check(s, acc, 0, good), 1) << "checked and reusable";
    // The unusable mark outranks the history: the machine's reusable bit is still set from before,
    // yet the answer changes from 1 to -2.
    acc->unusable->set(good->machineIndex());
    EXPECT_EQ(H().reuse_check(s, acc, 0, good), -2);
    // Back to zero, undoing the load placed on the machine by hand.
    full->tasks_running.setReal(0);
    delete acc;
}

TEST_F(StepScheduling, ANodeWithPreferredMachinesIsCompletedByThePreferencePass) {
    // "Cpus >= 2" prefers the machines with two CPUs; node 0 wants 1 to 4.
    struct Case {
        const char *what;
        std::vector<int> cpus;
        // With CPUs 1, 1, 2, 2 the walk takes machines 2 and 3 and sets 0 and 1 aside; the
        // preference pass then adds those two. When the walk alone reaches the maximum of 4, no
        // pass is run.
        std::vector<int> order;  // machine positions in node 0's run list
        int passes;              // preference passes run
    } const cases[] = {
        {"two preferred of four: they come first, the others after", {1, 1, 2, 2}, {2, 3, 0, 1}, 1},
        {"four preferred: the walk alone fills the node", {2, 2, 2, 2}, {0, 1, 2, 3}, 0},
        {"none preferred: the pass takes them in order", {1, 1, 1, 1}, {0, 1, 2, 3}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        n = cmtest::unique_number();
        cmtest::offServerPath(P(), machines);
        machines.clear();
        for (int cpus : c.cpus) machine(4)->set_cpus(cpus);
        cmStep *s = step({{1, 4}});
        s->stepVars()->_preferences = "Cpus >= 2";
        Accumulator *acc = fresh(s);
        // Takes in reservation messages, which the Log helper leaves out; the line announcing the
        // preference pass is looked for among them.
        cmtest::LogCapture log(D_RESERVATION | D_NEGOTIATE, true);
        EXPECT_EQ(H().schedule_by_nodes(s, acc, 0, 0), 0);
        std::vector<int> order;
        // Keeps the part before the colon: "2:1" becomes 2, the machine's position.
        for (const std::string &p : placed(acc)) order.push_back(std::stoi(p.substr(0, p.find(':'))));
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(acc->taskCount(), 4);
        // Machines set aside for lack of preference must all have been used, since each case needs
        // its four machines to reach the maximum.
        EXPECT_EQ(acc->non_pref_list[0].count(), 0);
        EXPECT_EQ(log.count("AR: Hard::schedule_by_nodes: step " + std::string(s->id().chars()) +
                            ": whatfor==0: calling preference_nodes"),
                  c.passes);
        delete acc;
    }
}

TEST_F(StepScheduling, AStepBeyondItsTaskLimitInNormalSchedulingIsNotPlacedAndTheNegotiatorGoesOn) {
    machine(4);
    machine(4);
    cmStep *s = step({{2, 2}});
    // The real limit is lowered, not the virtual one that step() left at NO_LIMIT. The message
    // below names a virtual limit of 1, so schedule_step carries the value over before it places
    // anything.
    s->max_cluster_tasks = 1;
    Log log;
    // Two tasks are wanted under a limit of 1. After the first machine the assigned count has
    // reached the limit, and the node is left one machine short.
    Accumulator *acc = try_step(s);
    EXPECT_EQ(acc, nullptr);
    EXPECT_EQ(log.count("Hard::schedule_by_nodes: assigned_tasks(1) exceeded max_cluster_tasks_virtual(1)."),
              1);
    EXPECT_EQ(log.count("Normal step will not be able to come here if not for RES."), 1);
    EXPECT_EQ(log.count("schedule_by_nodes returns -1."), 1) << "no other fabric tried";
    EXPECT_TRUE(has_reason("Not enough machines to start step "));
}

// ---- one step in the window -----------------------------------------------------------

TEST_F(StepScheduling, APlacedStepSaysWhenItCanStart) {
    machine(4);
    machine(4);
    cmStep *s = step({{2, 2}});
    Log log;
    Accumulator *acc = try_step(s);
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(acc->runlist[0].count(), 2);
    // The step fits beside what runs at present, so the range of virtual spaces starts and ends at
    // 0.
    EXPECT_EQ(log.count("Step " + std::string(s->id().chars()) + " can start NOW, virtual space V0..0"), 1);
    delete acc;
}

TEST_F(StepScheduling, ANotSharedStepShortOfIdleMachinesFailsBeforeAnyMachineIsLookedAt) {
    machine(4);
    machine(4);
    cmStep *s = step({{2, 2}});
    s->_exclusive_use_kind = 3;
    // The idle count is set to 1 by hand although both machines are in fact free, so a refusal has
    // to come from the count and not from the machines.
    H().idle_machines.setReal(1);
    H().idle_machines.resetVirtual(0);
    Log log;
    Accumulator *acc = try_step(s);
    EXPECT_EQ(acc, nullptr);
    EXPECT_TRUE(has_reason("Not enough idle machines to start step " + std::string(s->id().chars()) +
                           " which specified \"node_usage = not_shared\", available = 1, needed = 2\n"));
    // No machine was examined, which shows that the check precedes the walk over the machines.
    EXPECT_EQ(log.count("is looking at Machine"), 0);
}

TEST_F(StepScheduling, APreemptedStepResumesWhereItIsOrNotAtAll) {
    cmMachine *m = machine(4);
    machine(4);
    struct Case {
        const char *what;
        // Four tasks fill all four starters of the step's machine. The second machine stays empty
        // in both cases, so a null result means the step was not moved there.
        int running;  // tasks running on its machine meanwhile
        bool fits;
    } const cases[] = {{"room to resume", 0, true}, {"its machine is full", 4, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = step({{1, 1}});
        UiLink<Node> *nc = nullptr;
        // Gives the step a machine it already holds, as a preempted step has one, before the state
        // is changed.
        s->getFirstNode(nc)->addMachine(m, 1);
        s->_state = Step::PREEMPTED;
        m->tasks_running.setReal(c.running);
        m->tasks_running.resetVirtual(0);
        Accumulator *acc = try_step(s);
        if (c.fits) {
            ASSERT_NE(acc, nullptr);
            EXPECT_EQ(acc->runlist[0].count(), 0) << "never new machines";
        } else {
            EXPECT_EQ(acc, nullptr);
        }
        // The accumulator is null in the case that does not fit, and deleting a null pointer does
        // nothing.
        delete acc;
        m->tasks_running.setReal(0);
        m->tasks_running.resetVirtual(0);
    }
}

// ---- virtual assignment ----------------------------------------------------------------

TEST_F(StepScheduling, AVirtualAssignmentIsRecordedOnTheStepAndUndoneCompletely) {
    cmMachine *m = machine(8);
    cmStep *s = step({{6, 6}});
    s->stepVars()->_blocking = 1;
    Accumulator *acc = fresh(s);
    ASSERT_EQ(H().schedule_by_packing(s, acc, 0, 0), 0);
    ASSERT_EQ(placed(acc), std::vector<std::string>({"0:6"}));
    // The virtual count before the plan, to be compared after it has been undone.
    const int running = m->tasks_running.getVirtual();

    Log log;
    CV_STEP_READ_LOCK(s);
    // The run list holds a single allocation of six tasks. Assigning it adds the machine to the
    // node six times, but these adds gather in one usage with a count of 6, and the step lists the
    // machine once.
    H().virtual_assign_step(s, acc);
    UiLink<Node> *nc = nullptr;
    Node *node = s->getFirstNode(nc);
    EXPECT_EQ(s->machineListCount(), 1);
    ASSERT_EQ(node->machineUsages().size(), 1u) << "one usage for the machine";
    EXPECT_EQ(node->machineUsages()[0]->count(), 6) << "the machine added six times";
    std::vector<std::string> offsets;
    // Each line ends in a number and a newline. The substring starts after the last blank and
    // drops the newline, so a line ending in " 5\n" yields "5".
    for (const std::string &l : log.with("task offset "))
        offsets.push_back(l.substr(l.rfind(' ') + 1, l.size() - l.rfind(' ') - 2));
    EXPECT_EQ(offsets, std::vector<std::string>({"0", "1", "2", "3", "4", "5"}));
    EXPECT_EQ(log.count("Hard::virtual_assign_single_step: Requesting lock for machine " +
                        std::string(m->name().chars())),
              1)
        << "locked once";
    EXPECT_EQ(H().verify_assigned_resources(s), 1);

    // Undoing the plan is done under the write lock. The read lock is promoted and then demoted
    // again, so that the unlock below matches the lock that was taken.
    s->step_lock().promote();
    H().virtual_unassign_step(s);
    s->step_lock().demote();
    CV_STEP_UNLOCK(s);
    EXPECT_EQ(s->machineListCount(), 0);
    EXPECT_TRUE(node->machineUsages().empty());
    EXPECT_EQ(m->tasks_running.getVirtual(), running);
    delete acc;
}

TEST_F(StepScheduling, AMachineServingTwoNodesIsLockedOnceInNodeAndListOrder) {
    cmMachine *a = machine(8);
    cmMachine *b = machine(8);
    cmStep *s = step({{2, 2}, {1, 1}});
    Accumulator *acc = fresh(s);
    // Node 0 on b then a, node 1 on a again.
    for (auto where : std::vector<std::pair<int, cmMachine *>>{{0, b}, {0, a}, {1, a}}) {
        // The allocations are made by hand so that the same machine serves both nodes, in an order
        // the selection methods would not choose by themselves.
        Machine_Allocation *alloc = new Machine_Allocation();
        alloc->machine = where.second;
        alloc->get_ref("test");
        acc->runlist[where.first].insert_last(alloc);
        // The selection methods would have kept this count; with hand-made allocations the test
        // has to raise it once for each task.
        acc->incrementTaskCount(1);
    }
    Log log;
    CV_STEP_READ_LOCK(s);
    H().virtual_assign_step(s, acc);
    std::vector<std::string> locked;
    // Each line ends with the machine name, a full stop and a newline, and the cut keeps the last
    // two. The expected names carry them as well.
    for (const std::string &l : log.with("Hard::virtual_assign_single_step: Requesting lock for machine "))
        locked.push_back(l.substr(l.rfind(' ') + 1));
    // Machine a has the higher MACHPRIO, yet b comes first: the order is that of the run list. The
    // second allocation on a, for node 1, finds it already locked and asks for no further lock.
    EXPECT_EQ(locked, std::vector<std::string>(
                          {std::string(b->name().chars()) + ".\n", std::string(a->name().chars()) + ".\n"}));
    EXPECT_EQ(log.count("Hard::virtual_assign_single_step: Released lock for machine "), 2);
    EXPECT_EQ(a->machine_lock.value(), 1) << "given back";
    EXPECT_EQ(b->machine_lock.value(), 1);
    // One entry each for b, a and a again, whereas only two locks were taken.
    EXPECT_EQ(s->machineListCount(), 3) << "one entry per allocation";
    s->step_lock().promote();
    H().virtual_unassign_step(s);
    s->step_lock().demote();
    CV_STEP_UNLOCK(s);
    EXPECT_EQ(s->machineListCount(), 0);
    delete acc;
}

TEST_F(StepScheduling, UnassigningAStepWithoutMachinesLeavesItEmpty) {
    machine(4);
    cmStep *s = step({{1, 1}});
    // No plan precedes the call, so the write lock is taken directly instead of by promotion.
    CV_STEP_WRITE_LOCK(s);
    H().virtual_unassign_single_step(s);
    CV_STEP_UNLOCK(s);
    EXPECT_EQ(s->machineListCount(), 0);
    UiLink<Node> *nc = nullptr;
    EXPECT_TRUE(s->getFirstNode(nc)->machineUsages().empty());
}

// ---- fabrics ----------------------------------------------------------------------------

// The first fabric each try attempts ("Attempting fabric number <f> [0]").
std::vector<std::string> first_attempts(cmtest::LogCapture &log) {
    // Attempts within one try are numbered from 0, so keeping the [0] lines gives one entry per
    // try. The text up to that mark is kept, fabric number included, for comparison.
    std::vector<std::string> out;
    for (const std::string &l : log.with("Attempting fabric number "))
        if (l.find(" [0] ") != std::string::npos) out.push_back(l.substr(0, l.find(" [0] ")));
    return out;
}

TEST_F(StepScheduling, FabricAttemptsRotateAcrossStepsAndKzAllTriesOne) {
    machine(4);
    // Each call makes a new step. The user-space requirement is what makes it need a fabric; the
    // machine has no switch adapter, so these tests look at the attempts and not at a placement.
    auto user_space_step = [&](const char *network) {
        cmStep *s = step({{1, 1}});
        s->addAdapterReq(
            new AdapterReq(string(network), string("MPI"), AdapterReq::SHARED, AdapterReq::MODE_US, 1));
        return s;
    };
    {
        // No network ids: a step that needs a fabric makes no attempt.
        SCOPED_TRACE("empty network-id list");
        std::vector<uint64_t> ids;
        CvConfigTree::cluster()->get_networkid_list_copy(ids);
        // This block has to run before network ids are added below, and it relies on no earlier
        // test having added any. The assertion stops the test if that does not hold.
        ASSERT_TRUE(ids.empty());
        cmStep *s = user_space_step("sn");
        Log log;
        Accumulator *acc = try_step(s);
        EXPECT_EQ(acc, nullptr);
        EXPECT_EQ(log.count("Attempting fabric number"), 0);
    }
    // These ids stay in the shared cluster configuration after the test.
    for (uint64_t id : {101ULL, 102ULL, 103ULL}) CvConfigTree::cluster()->add_network_id(id);
    {
        SCOPED_TRACE("three fabrics");
        Log log;
        for (int k = 0; k < 3; ++k) {
            cmStep *s = user_space_step("sn");
            delete try_step(s);
        }
        std::vector<std::string> first = first_attempts(log);
        ASSERT_EQ(first.size(), 3u);
        // The three tries must start on three different fabrics. Which one is first is left open,
        // because steps tried earlier in the program may have moved the rotation on.
        EXPECT_NE(first[0], first[1]);
        EXPECT_NE(first[1], first[2]);
        EXPECT_NE(first[0], first[2]);
    }
    {
        SCOPED_TRACE("kz_all first");
        cmStep *s = user_space_step("kz_all");
        Log log;
        // Placement fails here too, but with kz_all a failed attempt is not repeated on the other
        // two fabrics, so a single attempt line is expected.
        delete try_step(s);
        EXPECT_EQ(log.count("Attempting fabric number"), 1);
        EXPECT_EQ(log.count("schedule_step:: num_fabrics = 3."), 1);
    }
}

// ---- coscheduled sets --------------------------------------------------------------------

TEST_F(StepScheduling, ACoscheduledSetWhoseLastMemberDoesNotFitLeavesNothingBehind) {
    std::vector<cmMachine *> ms = {machine(4), machine(4)};
    cmJob *job = cmtest::newJob(P(), 's', n);
    std::vector<cmStep *> set;
    // All three belong to one job. Each instance takes a machine of its own, so 1 and 2 fit on the
    // two machines, while 9 cannot.
    for (int need : {1, 2, 9}) {
        cmStep *s = step({{need, need}}, 1, job);
        s->stepVars()->_flags |= StepVars::SV_COSCHEDULE;
        set.push_back(s);
    }
    // Every amount a member's plan and charge touch: its machines' and its
    // records' (user, group, class-user, class, job queue daemon).
    auto amounts = [&] {
        std::vector<int> a;
        for (cmMachine *m : ms) {
            for (ResourceAmount<int> *r :
                 {static_cast<ResourceAmount<int> *>(&m->tasks_running), &m->steps_running,
                  &m->dstg_tasks_running, &m->exclusive_use, &m->get_runclass(set[0]->_class_rec)->count})
                a.push_back(r->getVirtual());
        }
        cmStep *s = set[0];
        for (ResourceAmount<int> *r :
             {&s->_user_rec->steps_running, &s->_user_rec->cur_total_tasks, &s->_group_rec->steps_running,
              &s->_group_rec->cur_total_tasks, &s->_uclass_rec->steps_running,
              &s->_uclass_rec->cur_total_tasks, &s->_class_rec->steps_running,
              &s->_class_rec->cur_total_tasks, &s->_class_rec->num_init_avail, &s->_class_rec->num_node_avail,
              &s->scheddMachine()->steps_scheduled})
            a.push_back(r->getVirtual());
        return a;
    };
    const std::vector<int> before = amounts();
    Log log;
    CV_STEP_READ_LOCK(set[0]);
    // One call for the first member tries the whole set. The test locks that step alone, and the
    // call has to deal with the other members.
    Accumulator *acc = H().schedule_step(set[0], 0);
    CV_STEP_UNLOCK(set[0]);
    EXPECT_EQ(acc, nullptr);
    EXPECT_EQ(log.count("schedule_step: coschedule step " + std::string(set[2]->id().chars()) +
                        " can not be scheduled"),
              1);
    EXPECT_EQ(log.count("BF PR: virtual_assign_single_step("), 2) << "the first two were planned meanwhile";
    // The first two members were charged before the third failed. Equal lists mean that each
    // charge was taken back, on the machines as well as on the shared records.
    EXPECT_EQ(amounts(), before);
    for (cmStep *s : set) {
        EXPECT_EQ(s->machineListCount(), 0) << s->id().chars();
        UiLink<Node> *nc = nullptr;
        EXPECT_TRUE(s->getFirstNode(nc)->machineUsages().empty()) << s->id().chars();
    }
    // A single reason is left for the set, so whatever kept the last member out is not reported
    // beside it.
    ASSERT_EQ(SchedulingReasons::reasons.size(), 1u);
    EXPECT_STREQ(SchedulingReasons::reasons[0].chars(),
                 "Not enough resources to start all job steps in the set of coscheduled job steps.\n");
}

TEST_F(StepScheduling, OnlyTheFirstMemberOfACoscheduledSetInTheQueueIsDispatched) {
    machine(4);
    cmJob *job = cmtest::newJob(P(), 's', n);
    cmStep *a = step({{1, 1}}, 1, job);
    cmStep *b = step({{1, 1}}, 1, job);
    for (cmStep *s : {a, b}) s->stepVars()->_flags |= StepVars::SV_COSCHEDULE;
    BTreeManager<cmStep, cmStep> &queue = P().idle_steppath;
    // Looked up rather than assumed, because the text expected below applies just when a member of
    // the set is not in the queue.
    const bool aQueued = on_path(queue, a), bQueued = on_path(queue, b);
    if (!aQueued || !bQueued) {
        // Steps made here are not admitted to the queues: the gate refuses
        // with the not-in-the-same-queue text.
        EXPECT_FALSE(H().isStepPrimaryCoSchedule(a, queue));
        EXPECT_NE(std::string(a->_schedule_messages.chars()).find("is not in the same queue."),
                  std::string::npos);
    }
    EXPECT_TRUE(b->_coschedule_member);
    EXPECT_FALSE(H().isStepPrimaryCoSchedule(b, queue)) << "a later member is not dispatched by itself";
    // This step has its own job and lacks the coschedule flag. It passes without being in the
    // queue, so the queue check concerns coscheduled steps alone.
    cmStep *alone = step({{1, 1}});
    EXPECT_TRUE(H().isStepPrimaryCoSchedule(alone, queue));
}

// ---- START_CLASS -------------------------------------------------------------------------

// The entry for all classes is taken in any letter case, as the
// configuration reader takes it ("AllClasses" names no class).
class StartClassSpelling : public StepScheduling, public ::testing::WithParamInterface<const char *> {};

TEST_P(StartClassSpelling, StartClassBlocksWhenRunningPlusTheRequirementReachesTheLimit) {
    cmMachine *m = machine(8);
    cmStep *s = step({{1, 1}});
    StartClassRec *rule = new StartClassRec();
    rule->names.insert_last(new string(GetParam()));
    // The entry for all classes has no class record behind it, so its class pointer is null and it
    // is recognised by its name.
    rule->classes.insert_last(nullptr);
    rule->counts[0] = 2;
    // The class record is shared through the process, so its own rule is kept here and put back
    // before the temporary one is deleted.
    StartClassRec *saved = s->_class_rec->start_class;
    s->_class_rec->start_class = rule;
    struct Case {
        int running, req;
        bool withRequirement;
        // Refusal starts when the count reaches the limit of 2, not when it passes it. With the
        // requirement asked for, 1 running plus 1 required makes 2 and is refused; 0 plus 1
        // passes. Without it, 1 running passes whatever is required.
        int rc;
    } const cases[] = {
        {1, 0, false, 0}, {2, 0, false, -1}, {1, 1, true, -1}, {1, 1, false, 0}, {0, 1, true, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.running) + " running, requirement " + std::to_string(c.req));
        SchedulingReasons::reasons.clear();
        m->tasks_running.setReal(c.running);
        m->tasks_running.resetVirtual(0);
        // increaseRequirement adds to what is there, so the amount is cleared first to make it
        // exactly the case's value.
        m->tasks_running.resetRequirement();
        m->tasks_running.increaseRequirement(c.req);
        EXPECT_EQ(H().checkStartClass(s, m, c.withRequirement), c.rc);
        if (c.rc != 0) {
            // The message quotes the rule as "allclasses" in small letters, whatever spelling the
            // parameter used. The requirement is shown as 0 when it was not part of the check.
            char want[512];
            snprintf(want, sizeof want,
                     "Step %s cannot run on machine %s because of the START_CLASS[%s] constraint of 2 for "
                     "\"allclasses\". Total tasks running = %d, req = %d.\n",
                     s->id().chars(), m->name().chars(), s->_class_rec->name(), c.running,
                     c.withRequirement ? c.req : 0);
            EXPECT_TRUE(has_reason(want)) << want;
        }
    }
    m->tasks_running.setReal(0);
    m->tasks_running.resetVirtual(0);
    m->tasks_running.resetRequirement();
    s->_class_rec->start_class = saved;
    delete rule;
}

INSTANTIATE_TEST_SUITE_P(Spellings, StartClassSpelling,
                         ::testing::Values("allclasses", "AllClasses", "ALLCLASSES"));

TEST_F(StepScheduling, TheClustersAllclassesRuleLimitsEveryOtherClassOnTheMachine) {
    cmMachine *m = machine(8);
    ClassRec *guard = P().classpath.do_get(const_cast<char *>("ssguard"));
    // The rule counts the tasks of ssguard on this machine, not those of the step's own class. The
    // reference lets each case set that count directly.
    ResourceAmount<int> &count = m->get_runclass(guard)->count;
    struct Case {
        const char *what;
        const char *cls;  // the step's class (null: the case's own)
        int running, req;
        bool withRequirement;
        int rc;
    } const cases[] = {
        {"below the limit", nullptr, 1, 0, false, 0},
        {"at the limit", nullptr, 2, 0, false, -1},
        {"the requirement reaches it", nullptr, 1, 1, true, -1},
        {"the requirement not asked", nullptr, 1, 1, false, 0},
        {"the entry naming the step's own class is skipped", "ssguard", 5, 0, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SchedulingReasons::reasons.clear();
        cmStep *s = step({{1, 1}}, 1, nullptr, c.cls);
        // Without a rule of its own, a refusal can come only from the cluster's rule.
        ASSERT_EQ(s->_class_rec->start_class, nullptr) << "no rule of its own";
        count.setReal(c.running);
        count.resetVirtual(0);
        count.resetRequirement();
        count.increaseRequirement(c.req);
        EXPECT_EQ(H().checkStartClass(s, m, c.withRequirement), c.rc);
        if (c.rc != 0) {
            char want[512];
            snprintf(want, sizeof want,
                     "Step %s cannot run on machine %s because of the START_CLASS[\"allclasses\"] constraint "
                     "of 2 for "
                     "class ssguard. Class ssguard tasks running = %d, req = %d.\n",
                     s->id().chars(), m->name().chars(), c.running, c.withRequirement ? c.req : 0);
            ASSERT_EQ(SchedulingReasons::reasons.size(), 1u);
            EXPECT_STREQ(SchedulingReasons::reasons[0].chars(), want);
            // Asking again refuses again but adds no second copy of the same reason.
            EXPECT_EQ(H().checkStartClass(s, m, c.withRequirement), -1);
            EXPECT_EQ(SchedulingReasons::reasons.size(), 1u) << "each reason once";
        }
    }
    count.setReal(0);
    count.resetVirtual(0);
    count.resetRequirement();
}

// ---- adapters of a planned step ------------------------------------------------------------

// A switch adapter that notes whether the requirement it serves is marked.
struct MarkWatchingAdapter : CvSwitchAdapter {
    CvError *service(AdapterReq &req, NodeMachineUsage *usage, int count, CvAdapter_Allocation *alloc, int a,
                     int b) override {
        marks.push_back(req.kzAllMarked());
        return CvSwitchAdapter::service(req, usage, count, alloc, a, b);
    }
    std::vector<bool> marks;
};

TEST_F(StepScheduling, AKzAllRequirementIsMarkedOnlyForTheLengthOfEachServeCall) {
    cmMachine *m = machine(4);
    MarkWatchingAdapter *adapter = new MarkWatchingAdapter();
    adapter->setAdapterName(string("ssw0"));
    adapter->setNetworkType(string("sn"));
    // Enough for all the cases together; each serves the requirement twice.
    adapter->setTotalWindows(16);
    m->addAdapter(adapter);
    struct Case {
        const char *what;
        const char *network;
        bool classAsks;  // the step flag from the class stanza
        bool marked;
    } const cases[] = {
        {"kz_all, the class asks", "kz_all", true, true},
        {"kz_all, the class does not ask", "kz_all", false, false},
        {"another network, the class asks", "sn", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = step({{1, 1}}, 2);
        AdapterReq *req =
            new AdapterReq(string(c.network), string("MPI"), AdapterReq::SHARED, AdapterReq::MODE_US, 1);
        s->addAdapterReq(req);
        if (c.classAsks) s->setFlag(cmStep::SF_MARK_KZ_ALL);
        Machine_Allocation *alloc = new Machine_Allocation();
        alloc->machine = m;
        alloc->get_ref("test");
        // Records by hand that this adapter satisfies the requirement, which a selection method
        // would otherwise have noted. virtual_assign_adapters serves what is recorded here.
        alloc->getAdapterAllocation(*adapter)->addSatisfiedReq(req);
        UiLink<Node> *nc = nullptr;
        Node *node = s->getFirstNode(nc);
        NodeMachineUsage *usage = node->addMachine(m, 1);
        // One adapter serves all three cases, so the marks of the previous case are dropped.
        adapter->marks.clear();
        H().virtual_assign_adapters(s, node, alloc, usage, 2, 0);
        // Two tasks make two initiators and so two calls. The mark needs both conditions: the
        // kz_all network and the flag from the class. Either one alone leaves it off.
        EXPECT_EQ(adapter->marks, std::vector<bool>(2, c.marked)) << "one serve call per initiator";
        EXPECT_FALSE(req->kzAllMarked()) << "cleared after the call";
        // Gives the windows back, so the next case starts with an adapter as free as this one did.
        // Entries without an adapter or a usage have nothing to release.
        for (NodeMachineUsage::AdapterEntry &e : usage->adapters())
            if (e.adapter != nullptr && e.usage != nullptr) e.adapter->releaseUsage(*e.usage, 0);
        alloc->rel_ref("test");
    }
}

TEST_F(StepScheduling, AParallelStepWithoutAdapterRequirementsGetsOneIPUsePerInitiator) {
    cmMachine *m = machine(4);
    // The two adapters differ in interface name: one carries the machine's name, the other that of
    // a host-list entry. Which of them is used shows where the name was taken from.
    CvAdapter *byName = new CvAdapter();
    byName->setAdapterName(string("ssen0"));
    byName->setInterfaceName(m->name());
    m->addAdapter(byName);
    CvAdapter *byHost = new CvAdapter();
    byHost->setAdapterName(string("ssen1"));
    byHost->setInterfaceName(string("ss-hostlist-if"));
    m->addAdapter(byHost);
    struct Case {
        const char *what;
        const char *hostEntry;  // null: no host list
        CvAdapter *on;
    } const cases[] = {{"no host list: the machine's name", nullptr, byName},
                       {"the host-list entry's interface", "ss-hostlist-if", byHost}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = step({{1, 1}}, 3);
        // The step has no adapter requirement at all. Being parallel is what makes
        // virtual_assign_adapters generate one for each of its three initiators.
        s->_job_type = cmStep::JOB_TYPE_PARALLEL;
        UiLink<Node> *nc = nullptr;
        Node *node = s->getFirstNode(nc);
        if (c.hostEntry != nullptr) {
            s->addHostList(string(c.hostEntry));
            // Points the node at the first host-list entry, added on the line above.
            node->setHostListIndex(0);
        }
        Machine_Allocation *alloc = new Machine_Allocation();
        alloc->machine = m;
        alloc->get_ref("test");
        NodeMachineUsage *usage = node->addMachine(m, 1);
        Log log;
        H().virtual_assign_adapters(s, node, alloc, usage, 3, 0);
        EXPECT_EQ(log.count("Adapter req't generated for step " + std::string(s->id().chars()) +
                            "; adding adapter, Shared, IP, protocol NOT SPECIFIED, tasks 1"),
                  3);
        int uses = 0;
        for (NodeMachineUsage::AdapterEntry &e : usage->adapters()) {
            EXPECT_EQ(e.adapter, c.on);
            ASSERT_NE(e.usage, nullptr);
            EXPECT_EQ(e.usage->_mode, AdapterReq::MODE_IP);
            // An IP use takes no adapter window, so its window id stays at -1.
            EXPECT_EQ(e.usage->_window_id, -1);
            e.adapter->releaseUsage(*e.usage, 0);
            ++uses;
        }
        EXPECT_EQ(uses, 3);
        alloc->rel_ref("test");
    }
}

TEST_F(StepScheduling, AnAssignedMachineOffTheServerPathMakesTheAssignmentUnusable) {
    cmMachine *a = machine(4);
    cmMachine *b = machine(4);
    cmStep *s = step({{2, 2}});
    UiLink<Node> *nc = nullptr;
    Node *node = s->getFirstNode(nc);
    node->addMachine(a, 1);
    node->addMachine(b, 1);
    EXPECT_EQ(H().verify_assigned_resources(s), 1);
    // The node still lists the machine, but the server path no longer does. One such machine is
    // enough to turn the whole answer from 1 to 0.
    cmtest::offServerPath(P(), {b});
    Log log;
    EXPECT_EQ(H().verify_assigned_resources(s), 0);
    EXPECT_EQ(log.count("BF PR: verify_assigned_resources: machine " + std::string(b->name().chars()) +
                        " is not on server path"),
              1);
    // Back on the path, so that TearDown finds each of the fixture's machines where machine() put
    // it.
    cmtest::onServerPath(P(), b);
}

// ---- host list, master node, task geometry ---------------------------------------------

TEST_F(StepScheduling, AHostListStepGetsExactlyItsHosts) {
    cmMachine *m0 = machine(4);
    cmMachine *m1 = machine(4);
    struct Case {
        const char *what;
        std::vector<std::string> hosts;
        const char *mode;  // of m1
        int rc;
        const char *reason;  // with %s for the missing host or m1
    } const cases[] = {
        {"both hosts", {"m0", "m1"}, "batch", 0, nullptr},
        {"an unknown host", {"m0", "nohost"}, "batch", -1, "Machine %s in hostlist is not in the cluster.\n"},
        {"a batch step on an interactive machine",
         {"m0", "m1"},
         "interactive",
         -1,
         "cannot run on machine %s, machine mode is interactive"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SchedulingReasons::reasons.clear();
        // Set anew for each case, because the same two machines serve all of them.
        m1->_machine_mode = c.mode;
        cmStep *s = step({{1, 1}, {1, 1}});
        std::string named;
        int k = 0;
        UiLink<Node> *nc = nullptr;
        for (Node *node = s->getFirstNode(nc); node != nullptr; node = s->getNextNode(nc), ++k) {
            const std::string h = c.hosts[static_cast<size_t>(k)];
            // "m0" and "m1" stand for the names of the real machines. Any other word gets the
            // test's number appended, so that it cannot match a machine of the cluster.
            const std::string name = h == "m0"   ? m0->name().chars()
                                     : h == "m1" ? m1->name().chars()
                                                 : h + std::to_string(n);
            // The second host is the one that causes trouble in the failing cases, so its name is
            // what the expected reason must carry.
            if (k == 1) named = h == "nohost" ? name : std::string(m1->name().chars());
            s->addHostList(string(name.c_str()));
            // Node k is tied to host-list entry k, and a node may be placed on that host alone,
            // whatever the MACHPRIO order says.
            node->setHostListIndex(k);
        }
        Accumulator *acc = fresh(s);
        EXPECT_EQ(H().schedule_by_hostlist(s, acc, 0, 0), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(placed(acc, 0), std::vector<std::string>({"0:1"}));
            EXPECT_EQ(placed(acc, 1), std::vector<std::string>({"1:1"}));
        }
        if (c.reason != nullptr) {
            char want[512];
            snprintf(want, sizeof want, c.reason, named.c_str());
            EXPECT_TRUE(has_reason(want)) << want;
        }
        delete acc;
    }
    m1->_machine_mode = "batch";
}

TEST_F(StepScheduling, AHostListStepShortOnlyOfAdaptersMayTryAnotherFabric) {
    // A second fabric attempt: both hosts passed the resource check on the
    // first one (checked and reusable), and now their adapters have no
    // window left. A host checked and found unusable before fails otherwise.
    cmMachine *m0 = machine(4);
    cmMachine *m1 = machine(4);
    // Adapters with no windows: the machines pass on everything but the adapter.
    cmtest::addSwitchAdapter(m0, "ssh0", 0);
    cmtest::addSwitchAdapter(m1, "ssh1", 0);
    struct Case {
        const char *what;
        // Trying another fabric pays off when each failed node failed for its adapter. Two
        // failures, both of that kind, answer 1; with one of the two unusable for another reason
        // the answer is -1.
        bool secondReusable;
        int rc;
        const char *line;
    } const cases[] = {
        {"both short of adapters", true, 1, "There are 2 Node types failed(2 due to adapter resource)"},
        {"one short of adapters, one unusable", false, -1,
         "There are 2 Node types failed(1 due to adapter resource)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = step({{1, 1}, {1, 1}});
        s->addAdapterReq(
            new AdapterReq(string("sn"), string("MPI"), AdapterReq::SHARED, AdapterReq::MODE_US, 1));
        int k = 0;
        UiLink<Node> *nc = nullptr;
        for (Node *node = s->getFirstNode(nc); node != nullptr; node = s->getNextNode(nc), ++k) {
            s->addHostList((k == 0 ? m0 : m1)->name());
            node->setHostListIndex(k);
        }
        Accumulator *acc = fresh(s);
        for (int j = 0; j < 2; ++j) {
            cmMachine *m = j == 0 ? m0 : m1;
            // Fills in what a first attempt would have left behind: row j belongs to node j, the
            // checked bit is set for its host, and the reusable bit is set unless the case calls
            // the host unusable.
            acc->checkHistory[j]->set(m->machineIndex());
            if (j == 0 || c.secondReusable) acc->reusable[j]->set(m->machineIndex());
        }
        Log log;
        EXPECT_EQ(H().schedule_by_hostlist(s, acc, 0, 0), c.rc);
        EXPECT_EQ(log.count(c.line), 1);
        // The hosts were already checked, so the second attempt must read the history and not run
        // the check again.
        EXPECT_EQ(log.count("is marked checked for step"), 0) << "no new check marks";
        EXPECT_EQ(acc->runlist[0].count() + acc->runlist[1].count(), 0);
        delete acc;
    }
}

TEST_F(StepScheduling, AMasterNodeExclusiveMachineIsNodeZerosMasterAtTheFrontOfItsRunList) {
    machine(4);
    cmMachine *master = machine(4);
    // The second machine made, so by MACHPRIO it would come after machine 0. Its place at the
    // front of node 0's list is due to the master role.
    master->set_master_node_exclusive(1);
    machine(4);
    cmStep *s = step({{1, 2}, {1, 1}});
    // The class record outlives the step, so its flags are saved and restored around the call.
    const int savedFlags = s->_class_rec->flags;
    s->_class_rec->flags |= ClassRec::CLASS_MASTER_NODE;
    Accumulator *acc = fresh(s);
    EXPECT_EQ(H().schedule_by_nodes(s, acc, 0, 0), 0);
    EXPECT_EQ(placed(acc, 0), std::vector<std::string>({"1:1", "0:1"}));
    // Node 0 takes its maximum of two machines, the master and machine 0, which leaves machine 2
    // for node 1.
    EXPECT_EQ(placed(acc, 1), std::vector<std::string>({"2:1"}));
    EXPECT_EQ(acc->master, 0);
    s->_class_rec->flags = savedFlags;
    master->set_master_node_exclusive(0);
    delete acc;
}

TEST_F(StepScheduling, TaskGeometryRowsFillInOrderWithSlotsMovedDownAndRowZeroForTheMaster) {
    struct Case {
        const char *what;
        bool masterClass;
        // A value of 1 means the machine cannot serve row 0. In the first case machine 0 is looked
        // at first, waits in a slot, and moves down to row 1 once machine 1 has filled row 0.
        std::vector<int> qualified;   // per machine: the first row position it serves
        std::vector<bool> exclusive;  // per machine: master-node exclusive
        int rc;
        // With a master class row 0 is kept for a master-node exclusive machine, so machine 0 goes
        // straight to row 1. Without an exclusive machine row 0 stays empty and the call fails,
        // although row 1 was filled.
        std::vector<std::vector<int>> rows;  // machine positions per row
        int moves;                           // machines moved down from the slots
    } const cases[] = {
        {"a machine fit for a later row waits, then moves down",
         false,
         {1, 0},
         {false, false},
         0,
         {{1}, {0}},
         1},
        {"row 0 only for the master-node exclusive machine", true, {0, 0}, {false, true}, 0, {{1}, {0}}, 0},
        {"no master-node exclusive machine: row 0 stays empty",
         true,
         {0, 0},
         {false, false},
         -1,
         {{}, {0}},
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        n = cmtest::unique_number();
        cmtest::offServerPath(P(), machines);
        machines.clear();
        for (size_t k = 0; k < c.qualified.size(); ++k)
            machine(4)->set_master_node_exclusive(c.exclusive[k] ? 1 : 0);
        cmStep *s = step({{1, 1}, {1, 1}});
        // Rows are filled in the order this list gives, here the order of their numbers.
        s->_geometry_order[0] = 0;
        s->_geometry_order[1] = 1;
        // Indexed by machine index and not by position in the case, so it has to be as long as the
        // bit maps are wide.
        s->node_qualified.resize(H().NumberOfBits);
        for (size_t k = 0; k < machines.size(); ++k)
            s->node_qualified[machines[k]->machineIndex()] = c.qualified[k];
        const int savedFlags = s->_class_rec->flags;
        if (c.masterClass) s->_class_rec->flags |= ClassRec::CLASS_MASTER_NODE;
        Accumulator *acc = fresh(s);
        Log log;
        EXPECT_EQ(H().schedule_by_task_geometry(s, acc, 0, 0), c.rc);
        for (int r = 0; r < 2; ++r) {
            std::vector<int> got;
            for (const std::string &p : placed(acc, r)) got.push_back(std::stoi(p.substr(0, p.find(':'))));
            EXPECT_EQ(got, c.rows[static_cast<size_t>(r)]) << "row " << r;
        }
        // Counts the machines that reached their row by way of a slot; a machine placed in its row
        // at once leaves no such line.
        EXPECT_EQ(log.count("Move_top_row_down: Moving one row down"), c.moves);
        s->_class_rec->flags = savedFlags;
        for (cmMachine *m : machines) m->set_master_node_exclusive(0);
        delete acc;
    }
}

TEST_F(StepScheduling, ATaskGeometryRowKeepsAtMostItsBoundOfSlotsAndTheOldestStay) {
    for (int i = 0; i < 6; ++i) machine(4);
    cmStep *s = step({{1, 1}, {1, 1}, {1, 1}, {1, 1}});
    // Row r stands at position r, so `seq` and the row number are the same in this test.
    for (int r = 0; r < 4; ++r) s->_geometry_order[r] = r;
    struct Case {
        int top_row, seq;
    } const cases[] = {{0, 2}, {1, 2}, {0, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE("top row " + std::to_string(c.top_row) + ", seq " + std::to_string(c.seq));
        Accumulator *acc = fresh(s);
        // Set by hand as if the rows above it had been filled; the nearer it is to the row in
        // question, the fewer slots that row may keep.
        acc->top_row = c.top_row;
        for (cmMachine *m : machines) {
            Machine_Allocation *a = new Machine_Allocation();
            a->machine = m;
            a->get_ref("test");
            H().process_secondary_nodes(s, acc, a, 1, c.seq);
            // Released straight after the call: the slots are checked below through their own
            // machine pointer, not through this allocation.
            a->rel_ref("test");
        }
        const int r = s->_geometry_order[c.seq];
        // The cases give 2 - 0 + 2 = 4, 2 - 1 + 2 = 3 and 3 - 0 + 2 = 5. Six machines are offered
        // each time, so at least one is turned away.
        const int bound = c.seq - c.top_row + 2;
        EXPECT_EQ(acc->num_slot[r], bound);
        int k = 0;
        // Walks the chain from its head and expects the machines in the order they were offered. A
        // later machine is dropped instead of pushing out an earlier one, and the chain's length
        // has to agree with num_slot.
        for (Slot *slot = acc->slots[r]; slot != nullptr; slot = slot->link, ++k)
            EXPECT_EQ(slot->machine, machines[static_cast<size_t>(k)]) << "slot " << k;
        EXPECT_EQ(k, bound);
        delete acc;
    }
}

}  // namespace
