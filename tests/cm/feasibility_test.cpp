// Whether a machine may take a step and whether the cluster-wide limits
// leave room for it: the machine test with its reasons (several can be
// recorded for one machine), the job-count quotas with their flag bits,
// the global size test with its bypass, and the query data the backfill
// scheduler writes on a step and on every step of a coscheduled set.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "cm/core/Queues.h"
#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/StartClassRec.h"
#include "cm/sched/Placement.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/TopDog.h"
#include "cvapi/model/VirtualSpaces.h"
#include "tests/support/cm_testutil.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/SchedulingReasons.h"

namespace {

// The static is built on the first call and then shared by every test in the program, so a setting
// changed on it outlives the test that changed it. It holds a pool of 4 Licenses, which the
// floating resource case counts on, and a Hard scheduler, which makes the later cast of
// scheduler() to Hard valid.
cm &P() {
    static cm *p =
        cmtest::newScheduledProcess("cm-feasible", "FLOATING_RESOURCES = Licenses(4)\n", new Hard());
    return *p;
}

// Substring search over the one static reason list. It finds texts left by earlier calls too, so a
// test has to clear the list before the call it wants to examine.
bool has_reason(const std::string &part) {
    for (const string &r : SchedulingReasons::reasons)
        if (std::string(r.chars()).find(part) != std::string::npos) return true;
    return false;
}

// Holds one reference, tagged "test", on each step and machine it hands out, and drops them in
// TearDown. The number n, fresh for each test, goes into the record names so that tests sharing
// the process do not meet each other's records.
class Feasibility : public ::testing::Test {
  protected:
    void SetUp() override {
        P();
        n = cmtest::unique_number();
        SchedulingReasons::reasons.clear();
    }
    void TearDown() override {
        for (cmStep *s : steps) s->rel_ref("test");
        for (cmMachine *m : machines) m->rel_ref("test");
    }
    // Builds a step ready for the scheduler. Without a job it gets a new one; passing the job of
    // an earlier step puts both in the same job. The node has min as both its minimum and maximum
    // instance count, so a test that wants a range must widen it afterwards.
    cmStep *step(cmJob *job = nullptr, int tasks = 1, int min = 1) {
        if (job == nullptr) job = cmtest::newJob(P(), 'q', n);
        cmStep *s = cmtest::newStep(job, static_cast<int>(steps.size()), 'q', n);
        // Gives the step a wall clock limit, since the quota test refuses a step without one
        // before it looks at any quota.
        s->stepVars()->_wall_clock_limit.set_hard(600);
        s->addNode(cmtest::simpleNode(min, min, tasks));
        job->addStep(s);
        s->get_ref("test");
        steps.push_back(s);
        // The lock object lives until the function returns, so initialize() runs entirely under
        // it.
        cmtest::UpdateQueuesLock l(P());
        s->initialize();
        return s;
    }
    // Names are qm, n, an underscore and the index in the machines vector, so the first machine
    // after the vector is emptied is again number 0. The reason texts expected by the tests rely
    // on this form.
    cmMachine *machine() {
        cmMachine *m = cmMachine::get_machine(
            string(("qm" + std::to_string(n) + "_" + std::to_string(machines.size())).c_str()), "test");
        // Swap and disk both start at 1048576, ample for a default step; a case then lowers the
        // supply or raises the demand. The disk reason quotes this very number.
        m->set_swap_space(1 << 20);
        m->set_disk(1 << 20);
        machines.push_back(m);
        return m;
    }
    int n = 0;
    std::vector<cmStep *> steps;
    std::vector<cmMachine *> machines;
};

TEST_F(Feasibility, TheMachineTestRecordsWhyAMachineCannotBeUsed) {
    // One bit per obstacle, so a case can combine several, and each bit is turned into a change of
    // the step or the machine in the loop below.
    enum {
        OFF_PATH = 1,
        SMALL_SWAP = 2,
        NOT_SHARED = 4,
        EXCLUSIVE = 8,
        START_FALSE = 16,
        LARGE_PAGE_M = 32,
        DISK = 64,
        REJECTED = 128,
        NO_ADAPTER = 256,
        RESERVED = 512,
        REAL_MEMORY = 1024,
        OTHER_NAME = 2048
    };
    struct Case {
        const char *what;
        int set;
        int result;
        std::vector<const char *> reasons;
    } const cases[] = {
        {"usable", 0, 0, {}},
        {"off the path and short of swap: two reasons",
         OFF_PATH | SMALL_SWAP,
         -1,
         {"is no longer available.", "Swap space (100 KB) of qm"}},
        {"not shared on a busy machine",
         NOT_SHARED,
         -1,
         {"is running steps. This step asks for not shared nodes."}},
        {"used exclusively", EXCLUSIVE, -1, {"is being used exclusively by another step."}},
        {"a reservation holds it", RESERVED, -1, {"because it would overlap with reservation"}},
        {"START false", START_FALSE, -1, {"could not be evaluated or evaluated to FALSE."}},
        {"large pages need the other algorithm",
         LARGE_PAGE_M,
         -1,
         {"unless vm_image_algorithm = free_paging_space_plus_free_real_memory."}},
        {"disk", DISK, -1, {"\tdisk space 1048576 does not meet required value"}},
        {"recently rejected", REJECTED, -1, {"was recently rejected by machine"}},
        {"rejected by a machine that goes by another name",
         REJECTED | OTHER_NAME,
         -1,
         {", whose execution daemon calls it qm.example: the names differ"}},
        {"no adapter for the requirement", NO_ADAPTER, -1, {"cannot meet the adapter requirement."}},
        {"swap and real memory together",
         REAL_MEMORY | SMALL_SWAP,
         -1,
         {"Sum of swap space (100 KB), and free real memory (1024 KB) of machine"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SchedulingReasons::reasons.clear();
        // Each case gets its own step and machine, so flags, counters and requirements set for one
        // case need no undoing before the next.
        cmStep *s = step();
        cmMachine *m = machine();
        if (c.set & OFF_PATH) m->setFlag(cmMachine::SERVERPATH_CHANGE);
        if (c.set & SMALL_SWAP) {
            m->set_swap_space(100);
            // 5000 is more than the 100 KB of swap. It also exceeds swap and real memory together,
            // 100 + 1024 = 1124 KB, so the combined case is refused as well.
            s->stepVars()->_image_size = 5000;
        }
        if (c.set & NOT_SHARED) {
            // The refusal needs both halves: a step that asks for nodes not shared, and a machine
            // that already has a step running.
            s->_exclusive_use_kind = 3;
            m->steps_running.setReal(1);
        }
        if (c.set & EXCLUSIVE) m->exclusive_use.setReal(1);
        if (c.set & RESERVED) m->reservation_use.setReal(1);
        if (c.set & START_FALSE) {
            m->_run_policy = new CvRunpolicy();
            m->_run_policy->set_start_text(string("FALSE"));
        }
        if (c.set & LARGE_PAGE_M) s->stepVars()->seldomPart()._large_page = 2;
        if (c.set & DISK) s->stepVars()->_disk = int64_t(1) << 30;
        if (c.set & OTHER_NAME) m->_reported_name = "qm.example";
        // The record points at the machine and belongs to the step's list; it is taken off and
        // deleted at the end of the pass.
        if (c.set & REJECTED) s->runPart()._rejections.insert_last(new RejectedStepMach(nullptr, m));
        // The machine was given no adapter at all, so any requirement fails. For the network "sn"
        // the answer is a plain -1, unlike the kz_single requirement tested further on.
        if (c.set & NO_ADAPTER)
            s->addAdapterReq(
                new AdapterReq(string("sn"), string("MPI"), AdapterReq::SHARED, AdapterReq::MODE_US, 1));
        // The value 1 appears as 1024 KB in the combined memory reason.
        m->set_free_real_memory(1);
        // Declared outside the if so that the setting object is still alive when check_machine
        // runs.
        std::unique_ptr<cmtest::ClusterSetting> algorithm;
        if (c.set & REAL_MEMORY)
            algorithm.reset(
                new cmtest::ClusterSetting(KW_VM_IMAGE_ALGORITHM, "free_paging_space_plus_free_real_memory"));
        EXPECT_EQ(P().scheduler()->check_machine(s, m, false), c.result);
        // The exact count matters as much as the texts: it shows that no further reason was
        // recorded, and none at all for the usable machine.
        EXPECT_EQ(SchedulingReasons::reasons.size(), c.reasons.size());
        for (const char *r : c.reasons) EXPECT_TRUE(has_reason(r)) << r;
        while (RejectedStepMach *r = s->runPart()._rejections.delete_first()) delete r;
    }
}

// A failed kz_single requirement gives 1 and a failed kz_all gives -1, and the later one in the
// list wins. So kz_all then kz_single gives 1, while the reverse order gives -1.
TEST_F(Feasibility, TheLastFailingAdapterRequirementDecidesAndReasonsAreListedOnce) {
    struct Case {
        std::vector<const char *> names;  // requirements, none served by the machine
        int result;
    } const cases[] = {{{"kz_single"}, 1}, {{"kz_all", "kz_single"}, 1}, {{"kz_single", "kz_all"}, -1}};
    for (const Case &c : cases) {
        cmStep *s = step();
        for (const char *name : c.names)
            s->addAdapterReq(
                new AdapterReq(string(name), string("MPI"), AdapterReq::SHARED, AdapterReq::MODE_US, 1));
        cmMachine *a = machine();
        cmMachine *b = machine();
        SchedulingReasons::reasons.clear();
        // Three calls on two machines: the repeated call on the first machine must add no second
        // text, which leaves two reasons in all.
        EXPECT_EQ(P().scheduler()->check_machine(s, a, true), c.result);
        EXPECT_EQ(P().scheduler()->check_machine(s, a, true), c.result);
        EXPECT_EQ(P().scheduler()->check_machine(s, b, true), c.result);
        // One text per machine, whatever the number of requirements and calls.
        EXPECT_EQ(SchedulingReasons::reasons.size(), 2u);
    }
    // A switch adapter that is not ready refuses; a ready one serves.
    cmStep *s = step();
    s->addAdapterReq(new AdapterReq(string("sn"), string("MPI"), AdapterReq::SHARED, AdapterReq::MODE_US, 1));
    cmMachine *m = machine();
    CvSwitchAdapter *sw = cmtest::addSwitchAdapter(m, "sw0", 2);
    EXPECT_EQ(P().scheduler()->check_machine(s, m, true), 0);
    // The same step and machine passed a moment ago, so the adapter's ready state is the only
    // thing that can explain the refusal.
    sw->setReady(0);
    SchedulingReasons::reasons.clear();
    EXPECT_EQ(P().scheduler()->check_machine(s, m, true), -1);
    EXPECT_TRUE(has_reason("cannot be used: adapter sw0 is not ready"));
}

// Most rows exhaust two limits at once, the one expected to refuse and one that is tested later.
// For instance, with both the daemon and the user at 0, only the daemon's bit 0x80000000 may
// appear. The wall clock row also has the daemon at 0 yet expects no bit, so that check comes
// before the quotas.
TEST_F(Feasibility, QuotasRefuseInOrderWithTheirBits) {
    struct Case {
        const char *what;
        int scheduler;
        int schedd, user, group, uclass, cls;  // limits reached (0) or not (-1)
        bool no_wall_clock;
        int result;
        int bit;
        const char *reason;
    } const cases[] = {
        {"room", Scheduler::BACKFILL, -1, -1, -1, -1, -1, false, 0, 0, nullptr},
        {"no wall clock limit", Scheduler::BACKFILL, 0, -1, -1, -1, -1, true, -1, 0,
         "Step is not scheduled because wall_clock_limit is not specified."},
        {"daemon before user", Scheduler::BACKFILL, 0, 0, -1, -1, -1, false, -1,
         static_cast<int>(0x80000000u), "max_jobs_scheduled=0 is exceeded on Schedd machine qschedd"},
        {"user before group", Scheduler::BACKFILL, -1, 0, 0, -1, -1, false, -1, 0x8000000,
         "maxjobs=0 is exceeded for user quser"},
        {"group before class-user", Scheduler::BACKFILL, -1, -1, 0, 0, -1, false, -1, 0x10000000,
         "maxjobs=0 is exceeded for group qgroup"},
        {"class-user under backfill", Scheduler::BACKFILL, -1, -1, -1, 0, 0, false, -1, 0x2000,
         "maxjobs=0 is exceeded for class-user qclass"},
        {"class-user not under the default", Scheduler::HOLD_AND_DEFER, -1, -1, -1, 0, 0, false, -1,
         0x4000000, "maxjobs=0 is exceeded for class qclass"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SchedulingReasons::reasons.clear();
        cmStep *s = step();
        if (c.no_wall_clock) s->stepVars()->_wall_clock_limit.set_hard(-1);
        s->scheddMachine()->max_steps_scheduled = c.schedd;
        s->_user_rec->max_steps_running = c.user;
        s->_group_rec->maxjobs = c.group;
        s->_uclass_rec->max_steps_running = c.uclass;
        s->_class_rec->maxjobs = c.cls;
        s->setFlag(0x100);  // not a quota bit: kept
        // A scheduler of its own for each row, because the class-user quota is applied under
        // backfill but passed over under the default kind, where the class quota refuses instead.
        Scheduler sched(c.scheduler);
        EXPECT_EQ(sched.check_global_quotas(s), c.result);
        // The mask covers all five quota bits, so equality proves that the expected bit is set and
        // the other four are not.
        EXPECT_EQ(s->flags() & (0x80000000 | 0x10000000 | 0x8000000 | 0x4000000 | 0x2000), c.bit);
        EXPECT_TRUE(s->testFlag(0x100));
        if (c.reason != nullptr) {
            EXPECT_TRUE(has_reason(c.reason)) << c.reason;
        }
        // Each pass sets all five limits itself; putting back -1 matters for whatever uses these
        // records after the last case.
        s->scheddMachine()->max_steps_scheduled = -1;
        s->_user_rec->max_steps_running = -1;
        s->_group_rec->maxjobs = -1;
        s->_uclass_rec->max_steps_running = -1;
        s->_class_rec->maxjobs = -1;
    }
}

TEST_F(Feasibility, APassingQuotaTestClearsStaleBitsOnlyOutsideBackfill) {
    for (int kind : {Scheduler::BACKFILL, Scheduler::HOLD_AND_DEFER}) {
        cmStep *s = step();
        s->setFlag(0x8000000 | 0x2000);
        Scheduler sched(kind);
        EXPECT_EQ(sched.check_global_quotas(s), 0);
        // Both bits are stale, as no limit is reached here. Backfill leaves them in place even
        // though the step passes; the default kind removes them.
        EXPECT_EQ(s->testFlag(0x8000000), kind == Scheduler::BACKFILL);
        EXPECT_EQ(s->testFlag(0x2000), kind == Scheduler::BACKFILL);
    }
    // A step whose job queue daemon went away is refused, its bits kept.
    cmStep *s = step();
    s->setFlag(cmStep::SF_SCHEDD_DOWN | 0x8000000);
    // The default kind is chosen on purpose: it clears the bits on a pass, so a bit that survives
    // shows that the refusal came before any clearing.
    Scheduler sched(Scheduler::HOLD_AND_DEFER);
    EXPECT_EQ(sched.check_global_quotas(s), -1);
    EXPECT_TRUE(s->testFlag(0x8000000));
}

// The step needs 2 tasks and can use 4. A limit below 2 makes the test return true, meaning
// bypass; a limit of 2 or more only lowers the task count. With 4 licences and 3 per task, 4 / 3 =
// 1 task fits, so the step is bypassed. A user total of 3 just narrows 4 to 3.
TEST_F(Feasibility, TheGlobalTestBypassesAStepThatCannotReachItsMinimum) {
    struct Case {
        const char *what;
        int inits;          // free class initiators
        int user_total;     // the user's max_total_tasks
        uint64_t licences;  // per task
        bool bypass;
        int max_tasks;
        const char *reason;
    } const cases[] = {
        {"room", 100, -1, 0, false, 4, nullptr},
        {"the user's total of 0", 100, 0, 0, true, 0, "max_total_tasks(0) exceeded for user quser"},
        {"class initiators", 1, -1, 0, true, 1, "Not enough class initiators to start step"},
        {"floating resources", 100, -1, 3, true, 1,
         "Floating resources allow 1 tasks now, 2 needed for this step."},
        {"a limit above the need narrows only", 100, 3, 0, false, 3, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SchedulingReasons::reasons.clear();
        // Minimum 2 instances of one task, at most 2 tasks per instance: 2 to 4 tasks.
        cmStep *s = step(nullptr, 1, 2);
        UiLink<Node> *nc = nullptr;
        Node *node = s->getFirstNode(nc);
        // Widens the range that step() created as 2 to 2, which gives the limits something to
        // narrow.
        node->set_instances(2, 4);
        if (c.licences != 0) {
            UiLink<Task> *tc = nullptr;
            node->getFirstTask(tc)->addResourceReq(string("Licenses"), c.licences);
        }
        // Plenty of nodes, so that only the limit named in the case can hold the step back.
        s->_class_rec->num_node_avail.setReal(100);
        s->_class_rec->num_init_avail.setReal(c.inits);
        s->_user_rec->max_total_tasks = c.user_total;
        int nodes = 0, tasks = 0;
        EXPECT_EQ(P().scheduler()->globalResource_check(s, nodes, tasks), c.bypass);
        EXPECT_EQ(tasks, c.max_tasks);
        if (c.reason != nullptr) {
            EXPECT_TRUE(has_reason(c.reason)) << c.reason;
        }
        // This general reason goes with every bypass, next to the specific one, and must be absent
        // when the step may go on.
        EXPECT_EQ(has_reason("Global resources could not meet the minimum nodes"), c.bypass);
        s->_user_rec->max_total_tasks = -1;
    }
}

TEST_F(Feasibility, QueryDataReachesEveryStepOfACoscheduledSet) {
    cmStep *a = step();
    // The second step joins the job of the first; the coschedule flag on both then makes them one
    // set. The third step has neither and serves as the control.
    cmStep *b = step(a->cmjob());
    for (cmStep *s : {a, b}) s->stepVars()->_flags |= StepVars::SV_COSCHEDULE;
    cmStep *alone = step();
    Hard *hard = static_cast<Hard *>(P().scheduler());

    a->_static_reasons = "static\n";
    a->setFlag(static_cast<int>(0x80000000u) | 0x100 | 0x8000000);
    b->setFlag(0x2000);
    CV_STEP_READ_LOCK(a);
    // The order matters: clearing comes first so that old data is gone, and the static reasons go
    // in before the message because the message is appended after them.
    hard->clearQueryData(a);
    hard->addStaticReasons(a);
    string text("dispatch\n");
    // The last argument chooses between appending (false) and replacing (true).
    hard->setQueryMessage(a, text, false);
    time_t when = 12345;
    hard->setConsideredAt(a, when);
    CV_STEP_UNLOCK(a);
    // Both members: the reason bits gone, 0x80000000 kept, the same text
    // (each member's own static reasons first) and time.
    EXPECT_EQ(a->flags() & (0x100 | 0x8000000 | 0x2000), 0);
    EXPECT_TRUE(a->testFlag(static_cast<int>(0x80000000u)));
    EXPECT_EQ(b->flags() & 0x2000, 0);
    EXPECT_STREQ(a->_schedule_messages.chars(), "static\ndispatch\n");
    EXPECT_STREQ(b->_schedule_messages.chars(), "dispatch\n");
    EXPECT_EQ(a->_considered_at, 12345);
    EXPECT_EQ(b->_considered_at, 12345);

    // Replacing; a step outside any set is written alone.
    string other("other\n");
    CV_STEP_READ_LOCK(b);
    // This time the call is made through the other member, and the first step changes too.
    // Replacing also drops its static reasons, so "static" is no longer in its text.
    hard->setQueryMessage(b, other, true);
    CV_STEP_UNLOCK(b);
    EXPECT_STREQ(a->_schedule_messages.chars(), "other\n");
    alone->_schedule_messages = "kept\n";
    CV_STEP_READ_LOCK(alone);
    hard->setQueryMessage(alone, text, false);
    CV_STEP_UNLOCK(alone);
    EXPECT_STREQ(alone->_schedule_messages.chars(), "kept\ndispatch\n");
    EXPECT_STREQ(b->_schedule_messages.chars(), "other\n");
}

// ---- node checks -----------------------------------------------------------------

class NodeChecks : public Feasibility {
  protected:
    // A machine with `starters` starters and `initiators` of the step's
    // class, `running` tasks running now and `reserved` more in the window.
    cmMachine *machine_for(cmStep *s, int starters, int initiators, int running, int reserved) {
        cmMachine *m = machine();
        m->machine_max_starters = starters;
        m->tasks_running.setReal(running);
        // Adds to the planned count on top of the running one: with 4 running and 1 reserved, the
        // starter reason reports 5 reserved.
        m->tasks_running.increaseVirtual(reserved);
        // A negative count skips the run class entirely, which is how a case gets a machine that
        // does not support the step's class.
        if (initiators >= 0) m->get_runclass(s->_class_rec)->max = initiators;
        return m;
    }
    // Asks whether the tasks the node needs fit on the machine: 0 if they do, -1 if something
    // other than an adapter refuses, 1 if only the adapter requirement fails. The allocation lives
    // just for the call, held by a single reference.
    int check(cmStep *s, cmMachine *m, bool adapters_only = false) {
        Machine_Allocation *a = new Machine_Allocation();
        a->machine = m;
        a->get_ref("test");
        UiLink<Node> *nc = nullptr;
        const int rc = P().scheduler()->check_resources(s->getFirstNode(nc), a, adapters_only);
        a->rel_ref("test");
        return rc;
    }
    // Asks how many tasks would fit rather than whether the needed ones do. The count comes back
    // through n, which hides the fixture's n here; the return value only tells whether the count
    // is usable.
    int slots(cmStep *s, cmMachine *m, int &n) {
        Machine_Allocation *a = new Machine_Allocation();
        a->machine = m;
        a->get_ref("test");
        UiLink<Node> *nc = nullptr;
        const int rc = P().scheduler()->get_free_machine_slots(s, s->getFirstNode(nc), a, n, false);
        a->rel_ref("test");
        return rc;
    }
};

// Each row puts both questions to one machine. With 8 starters, 5 counted and 4 needed, 4 + 5 = 9
// does not fit, yet 8 - 5 = 3 slots are free, so check gives -1 while slots succeeds with 3. A
// missing run class makes both fail.
TEST_F(NodeChecks, StartersClassesAndResourcesDecideWhatAMachineTakes) {
    struct Case {
        const char *what;
        int tasks;  // needed on the machine
        int starters, initiators, running, reserved;
        int resources_rc;
        int slots_rc;
        int slots;
        const char *reason;
    } const cases[] = {
        {"room", 2, 8, 8, 0, 0, 0, 0, 8, nullptr},
        {"starters: 4 + 5 > 8", 4, 8, 8, 4, 1, -1, 0, 3,
         "Machine qm%d_0 cannot be used: MAX_STARTERS = 8, 4 is in use, 5 is reserved, 4 is needed\n"},
        {"no run class", 1, 8, -1, 0, 0, -1, -1, 0, "Machine qm%d_0 does not support job class qclass%d.\n"},
        {"class initiators", 3, 8, 2, 0, 0, -1, 0, 2,
         "Machine qm%d_0 cannot be used: class initiators = 2 for class qclass%d, 0 is in use, 0 is "
         "reserved, 3 is "
         "needed\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The vector is emptied in each pass, so every machine has index 0; a fresh n is what
        // keeps the names apart.
        n = cmtest::unique_number();
        machines.clear();
        SchedulingReasons::reasons.clear();
        cmStep *s = step(nullptr, c.tasks);
        cmMachine *m = machine_for(s, c.starters, c.initiators, c.running, c.reserved);
        EXPECT_EQ(check(s, m), c.resources_rc);
        // Starts from a value that no row expects, so a count that was never written cannot pass
        // for a right answer.
        int free = -7;
        EXPECT_EQ(slots(s, m, free), c.slots_rc);
        if (c.slots_rc == 0) {
            EXPECT_EQ(free, c.slots);
        }
        if (c.reason != nullptr) {
            char text[512];
            // The number is passed twice because some texts name both machine and class; a format
            // with a single placeholder ignores the extra argument.
            snprintf(text, sizeof text, c.reason, n, n);
            EXPECT_TRUE(has_reason(text)) << text;
        }
        m->tasks_running.setReal(0);
        // Released by hand because the machine is then removed from the vector and TearDown no
        // longer sees it.
        m->rel_ref("test");
        machines.clear();
    }
}

TEST_F(NodeChecks, OnlyAdaptersAndAffinityCountWithAdaptersOnly) {
    cmStep *s = step(nullptr, 4);
    cmMachine *m = machine_for(s, 2, 8, 2, 0);
    // 2 starters with 2 tasks running leave no room for 4 more, so the full check refuses; the
    // adapters-only check does not count starters and accepts.
    EXPECT_EQ(check(s, m, false), -1);
    EXPECT_EQ(check(s, m, true), 0);
    // The adapter requirement alone stands in the way: 1.
    s->addAdapterReq(new AdapterReq(string("sn"), string("MPI"), AdapterReq::SHARED, AdapterReq::MODE_US, 1));
    CvSwitchAdapter *sw = cmtest::addSwitchAdapter(m, "sw0", 2);
    // With 8 starters, 2 + 4 = 6 now fits, which leaves the adapter with no windows as the sole
    // obstacle.
    m->machine_max_starters = 8;
    sw->setTotalWindows(0);
    EXPECT_EQ(check(s, m, false), 1);
    int free = 0;
    EXPECT_EQ(slots(s, m, free), 1);
    m->tasks_running.setReal(0);
}

TEST_F(NodeChecks, AMachineUsableDespiteAKzSingleFailureIsStillRefusedByTheAdapterTest) {
    cmStep *s = step();
    s->addAdapterReq(
        new AdapterReq(string("kz_single"), string("MPI"), AdapterReq::SHARED, AdapterReq::MODE_US, 1));
    cmMachine *m = machine_for(s, 8, 8, 0, 0);
    EXPECT_EQ(P().scheduler()->check_machine(s, m, false), 1);
    EXPECT_EQ(check(s, m), 1);
    int free = 0;
    EXPECT_EQ(slots(s, m, free), 1);
}

// Of the 4 tasks the rule allows, 1 is kept for the top dog, leaving 3. Two are already counted in
// V2, so a step with 2 tasks would make 4 and is refused.
TEST_F(NodeChecks, ATopDogKeepsItsStartClassRoom) {
    // The top dog's class allows 4 tasks of all classes; it is planned from
    // V2, and 2 tasks are counted from V2 to the end of the window.
    VirtualSpaceTable &vs = virtual_spaces();
    vs.setSpaceCount(3);
    vs.rangeFirst = 0;
    vs.rangeLast = 2;
    cmStep *dog = step();
    cmStep *s = step(nullptr, 2);
    cmMachine *m = machine_for(s, 8, 8, 0, 0);
    m->tasks_running.increaseVirtual(2, 2, 2);
    StartClassRec *rule = new StartClassRec();
    // The class name and its count are matched by their position in the two lists.
    rule->names.insert_last(new string("allclasses"));
    rule->counts.insert(4);
    StartClassRec *saved = dog->_class_rec->start_class;
    dog->_class_rec->start_class = rule;
    // The entry is on the stack, so it must be taken out of the machine's list before the test
    // ends.
    TopDog td;
    td.virtualSpace = 2;
    td.step = dog;
    td.amount.increaseVirtual(1, 2, 2);
    m->topdogs.insert_last(&td);
    SchedulingReasons::reasons.clear();
    EXPECT_EQ(check(s, m), -1);
    EXPECT_TRUE(has_reason("cannot be used due to START_CLASS allclasses constraints."));
    // One task fits: 1 + 2 <= 3.
    UiLink<Node> *nc = nullptr;
    UiLink<Task> *tc = nullptr;
    s->getFirstNode(nc)->getFirstTask(tc)->set_num_tasks(1);
    EXPECT_EQ(check(s, m), 0);
    m->topdogs.delete_elem(&td);
    // The class gets its own rule back before the temporary one is deleted; otherwise it would
    // keep a dangling pointer.
    dog->_class_rec->start_class = saved;
    delete rule;
    m->tasks_running.setReal(0);
    // The table is shared by the whole program, so the range and the space count are brought back
    // to a single space for later tests.
    vs.rangeLast = 0;
    vs.setSpaceCount(1);
}

}  // namespace

namespace {

// Last in the file: it makes the cluster a local cluster of a scale-across
// set for the rest of the program. A scale-across step may start here on
// part of its machines, unless its host list names them all.
TEST_F(Feasibility, OnALocalClusterAScaleAcrossStepWithAHostListNeedsAllItsMachines) {
    CvConfigTree::cluster()->add_cluster(string("fmain"), false, true);
    CvConfigTree::cluster()->add_cluster(string("flocal"), true, false);
    // Stops the test at once if the cluster did not take on the local role, as all the
    // expectations below depend on it.
    ASSERT_TRUE(CvConfigTree::cluster()->multicluster() && !CvConfigTree::cluster()->scale_across_main());
    for (const bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "with a host list" : "without");
        SchedulingReasons::reasons.clear();
        cmStep *s = step(nullptr, 1, 2);
        s->stepVars()->_flags |= StepVars::SV_SCALE_ACROSS;
        if (listed) {
            // Two hosts for a step of two instances, so the list names every machine it needs.
            ASSERT_TRUE(s->addHostList(string("fh1"), 0));
            ASSERT_TRUE(s->addHostList(string("fh2"), 1));
        }
        // One machine is available where the step asks for 2. Without a list the minimum drops to
        // 1, logged as 1/2, and the step may go on; with the list it stays 2/2 and the step is
        // bypassed.
        s->_class_rec->num_node_avail.setReal(1);
        s->_class_rec->num_init_avail.setReal(100);
        // Must exist before the call, since the min/max figures are read from the log and not from
        // the returned values.
        cmtest::LogCapture log(D_RESOURCE, true);
        int nodes = 0, tasks = 0;
        EXPECT_EQ(P().scheduler()->globalResource_check(s, nodes, tasks), listed);
        EXPECT_TRUE(log.saw(std::string("nodes required[min/max] = ") + (listed ? "2/2" : "1/2")));
        EXPECT_EQ(has_reason("Not enough machines to start step"), listed);
        // The total-task lines name the records as they are.
        EXPECT_TRUE(log.saw(std::string("globalResource_check:: UserRec ") + s->_user_rec->name() +
                            ", max_total_tasks = "));
    }
}

}  // namespace
