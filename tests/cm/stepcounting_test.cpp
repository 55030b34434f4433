// cmStep::increment_count and decrement_count: the totals of machines, run
// classes and records after a step is counted in and out, on both the
// BACKFILL path and the per-machine path of the other schedulers; the
// unaccounted-recovery list of machines whose execution daemon has not
// reported; and the end times rebuilt for a step found running.
//
// Steps are completed by cmStep::initialize against a real configuration,
// so that their user, group, class and user-class records are the
// negotiator's own (fresh names per test: every total starts at 0).
#include <gtest/gtest.h>

#include "cm_testutil.h"
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/Printer.h"
#include "cvapi/config/CvConfigTree.h"

namespace {

cm &P() {
    static cm *p = [] {
        static cmtest::TempDir d("cm-counting");
        EXPECT_TRUE(cmtest::configureIn(d.path, cmtest::kDefaultStanzas));
        cm *c = cmtest::newProcess();
        return c;
    }();
    return *p;
}

void use_scheduler(int kind) {
    cm &p = P();
    delete p._scheduler;
    if (kind == Scheduler::BACKFILL)
        p._scheduler = new Hard();
    else
        p._scheduler = new HoldandDefer();
}

// The log lines of one test (header stripped), for the categories given.
// Log lines without their header.
struct CapturePrinter : cmtest::LogCapture {
    explicit CapturePrinter(dflags_t flags) : LogCapture(flags, true) {}
};

int unique_number() {
    static int n = 0;
    return ++n;
}

// One node: (maximum instances, tasks of one instance).
typedef std::pair<int, int> NodeSpec;

class StepCounting : public ::testing::Test {
  protected:
    void SetUp() override {
        P();
        use_scheduler(Scheduler::HOLD_AND_DEFER);
        n = unique_number();
        for (int i = 0; i < 2; ++i)
            m[i] = cmMachine::get_machine(
                string(("cexec" + std::to_string(n) + "_" + std::to_string(i)).c_str()), "test");
    }
    void TearDown() override {
        for (cmStep *s : steps) s->rel_ref("test");
        for (cmMachine *x : m) x->rel_ref("test");
        use_scheduler(Scheduler::HOLD_AND_DEFER);
    }

    // A completed step of this test's user, group and class on `machines`
    // of m[], in `state`.
    cmStep *make_step(const std::vector<NodeSpec> &nodes, int state, std::vector<int> machines = {0, 1}) {
        cmJob *job = static_cast<cmJob *>(cm::allocJob());
        job->set_id(string(("c" + std::to_string(unique_number()) + ".job").c_str()));
        job->_owner = ("cuser" + std::to_string(n)).c_str();
        job->_schedd_host = ("cschedd" + std::to_string(n)).c_str();
        job->_queue_date = static_cast<int>(time(nullptr)) - 100;
        string key = job->id();
        EXPECT_EQ(P().global_jobpath.enqueue(job, &key), 1);

        cmStep *s = static_cast<cmStep *>(cm::allocStep());
        s->set_id(job->id() + ".0");
        s->stepVars()->_step_class = ("cclass" + std::to_string(n)).c_str();
        s->stepVars()->_group = ("cgroup" + std::to_string(n)).c_str();
        for (const NodeSpec &ns : nodes) {
            Node *node = new Node();
            node->set_instances(1, ns.first);
            Task *t = new Task();
            t->set_num_tasks(ns.second);
            node->addTask(t);
            s->addNode(node);
        }
        s->_state = Step::IDLE;
        job->addStep(s);
        s->get_ref("test");
        steps.push_back(s);
        s->initialize();
        s->_state = state;
        for (int i : machines) s->addMachine(m[i]);
        return s;
    }

    int uclass_tasks(cmStep *s) { return s->_uclass_rec->cur_total_tasks.getReal(); }
    int runclass_count(cmMachine *x, cmStep *s) {
        RunClassRec *rc =
            static_cast<RunClassRec *>(x->runclasses.find(const_cast<char *>(s->_class_rec->name())));
        return rc != nullptr ? rc->count.getReal() : 0;
    }
    bool on_unaccounted(cmMachine *x, cmStep *s) {
        UiLink<Step> *c = nullptr;
        for (Step *e = x->unaccounted_recovery_steps_list.next(c); e != nullptr;
             e = x->unaccounted_recovery_steps_list.next(c))
            if (e == s) return true;
        return false;
    }

    int n = 0;
    cmMachine *m[2] = {nullptr, nullptr};
    std::vector<cmStep *> steps;
};

// ---- the totals, in and out ------------------------------------------------------

struct CountCase {
    const char *what;
    int scheduler;
    int state;
    int exclusive_kind;
    int sv_flags;         // step-variables flags (0x800: data staging)
    int tasks;            // expected per machine after increment_count
    int exclusive;        // expected exclusive_use after increment_count
    bool uclass;          // the user-class totals move too
    int mpl_after;        // MPL id after increment_count
    bool preempted_mark;  // _resources_preempted after increment_count
    int running;          // the user's running-steps amount after increment_count
    int uclass_running;   // the user-class's running-steps amount after increment_count
};

TEST_F(StepCounting, TotalsAfterIncrementAndBackToZeroAfterDecrement) {
    // One node of up to two instances, three tasks each, on two machines.
    const CountCase cases[] = {
        {"default RUNNING", Scheduler::HOLD_AND_DEFER, Step::RUNNING, 0, 0, 3, 0, false, -1, false, 0, 0},
        {"default STARTING exclusive", Scheduler::HOLD_AND_DEFER, Step::STARTING, 3, 0, 3, 1, false, -1,
         false, 0, 0},
        {"default PENDING data staging", Scheduler::HOLD_AND_DEFER, Step::PENDING, 0, 0x800, 3, 0, false, -1,
         false, 0, 0},
        {"default PREEMPTED not counted", Scheduler::HOLD_AND_DEFER, Step::PREEMPTED, 4, 0, 0, 0, false, -1,
         false, 0, 0},
        // Under BACKFILL the queues count the four running amounts of a
        // running step; a step preempted pending keeps its share here.
        {"backfill RUNNING exclusive", Scheduler::BACKFILL, Step::RUNNING, 4, 0, 3, 1, true, 0, false, 0, 1},
        {"backfill PREEMPT_PENDING", Scheduler::BACKFILL, Step::PREEMPT_PENDING, 0, 0, 3, 0, true, -1, false,
         1, 1},
        {"backfill PREEMPTED released", Scheduler::BACKFILL, Step::PREEMPTED, 3, 0, 0, 0, false, -1, true, 0,
         0},
    };
    for (const CountCase &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        steps.clear();
        SetUp();
        use_scheduler(c.scheduler);
        cmStep *s = make_step({{2, 3}}, c.state);
        s->_exclusive_use_kind = c.exclusive_kind;
        s->stepVars()->_flags |= c.sv_flags;
        const bool dstg = (c.sv_flags & 0x800) != 0;
        // The queues file the step on its machines before counting it.
        for (cmMachine *x : m) {
            x->machine_steps.insert(s);
            x->append_step(s->id());
        }

        s->increment_count();
        EXPECT_EQ(s->_machine_count, 2);
        EXPECT_EQ(s->_primary_machine, m[0]);
        EXPECT_TRUE(s->testCmFlag(cmStep::CM_CONSUMES_REAL_RESOURCES) || c.tasks == 0);
        for (cmMachine *x : m) {
            EXPECT_EQ((dstg ? x->dstg_tasks_running : x->tasks_running).getReal(), c.tasks);
            EXPECT_EQ((dstg ? x->tasks_running : x->dstg_tasks_running).getReal(), 0);
            EXPECT_EQ(x->steps_running.getReal(), c.tasks > 0 ? 1 : 0);
            EXPECT_EQ(runclass_count(x, s), c.tasks);
            EXPECT_EQ(x->exclusive_use.getReal(), c.exclusive);
        }
        EXPECT_EQ(s->_user_rec->cur_total_tasks.getReal(), 2 * c.tasks);
        EXPECT_EQ(s->_group_rec->cur_total_tasks.getReal(), 2 * c.tasks);
        EXPECT_EQ(s->_class_rec->cur_total_tasks.getReal(), 2 * c.tasks);
        EXPECT_EQ(uclass_tasks(s), c.uclass ? 2 * c.tasks : 0);
        EXPECT_EQ(s->_uclass_rec->steps_running.getReal(), c.uclass_running);
        EXPECT_EQ(s->_mpl_id, c.mpl_after);
        EXPECT_EQ(s->_resources_preempted != 0, c.preempted_mark);
        EXPECT_EQ(s->_user_rec->steps_running.getReal(), c.running);
        EXPECT_EQ(s->_group_rec->steps_running.getReal(), c.running);
        EXPECT_EQ(s->_class_rec->steps_running.getReal(), c.running);
        EXPECT_EQ(s->scheddMachine()->steps_scheduled.getReal(), c.running);

        s->decrement_count();
        EXPECT_FALSE(s->testCmFlag(cmStep::CM_CONSUMES_REAL_RESOURCES));
        EXPECT_EQ(s->firstAssignedMachine(), nullptr);
        EXPECT_EQ(s->_resources_preempted, 0);
        for (cmMachine *x : m) {
            EXPECT_EQ(x->tasks_running.getReal(), 0);
            EXPECT_EQ(x->dstg_tasks_running.getReal(), 0);
            EXPECT_EQ(x->steps_running.getReal(), 0);
            EXPECT_EQ(runclass_count(x, s), 0);
            EXPECT_EQ(x->exclusive_use.getReal(), 0);
            EXPECT_EQ(x->machine_steps.find(s), nullptr);
            if (!c.preempted_mark) {
                EXPECT_EQ(x->step_list().size(), 0);
            }
            EXPECT_FALSE(on_unaccounted(x, s));
        }
        // The four running amounts are the step queues' to lower.
        EXPECT_EQ(s->_user_rec->steps_running.getReal(), c.running);
        EXPECT_EQ(s->_user_rec->cur_total_tasks.getReal(), 0);
        EXPECT_EQ(s->_group_rec->cur_total_tasks.getReal(), 0);
        EXPECT_EQ(s->_class_rec->cur_total_tasks.getReal(), 0);
        EXPECT_EQ(uclass_tasks(s), 0);
        EXPECT_EQ(s->_uclass_rec->steps_running.getReal(), 0);
    }
}

TEST_F(StepCounting, NodesTakeTheirMachinesInNodeOrder) {
    // Two single-instance nodes of 2 and 5 tasks: the first machine is the
    // first node's, the second the second node's.
    cmStep *s = make_step({{1, 2}, {1, 5}}, Step::RUNNING);
    s->increment_count();
    EXPECT_EQ(m[0]->tasks_running.getReal(), 2);
    EXPECT_EQ(m[1]->tasks_running.getReal(), 5);
    EXPECT_EQ(s->_user_rec->cur_total_tasks.getReal(), 7);
    s->decrement_count();
    EXPECT_EQ(m[0]->tasks_running.getReal(), 0);
    EXPECT_EQ(m[1]->tasks_running.getReal(), 0);
    EXPECT_EQ(s->_user_rec->cur_total_tasks.getReal(), 0);
}

TEST_F(StepCounting, BackfillLeavesAStepWithoutRealResourcesAlone) {
    use_scheduler(Scheduler::BACKFILL);
    cmStep *s = make_step({{2, 3}}, Step::RUNNING);
    s->increment_count();
    s->clearCmFlag(cmStep::CM_CONSUMES_REAL_RESOURCES);
    m[0]->machine_steps.insert(s);
    {
        CapturePrinter cap(D_JOB | D_NEGOTIATE);
        s->decrement_count();
        const std::string line = std::string("void cmStep::decrement_count(): Step ") + s->id().chars() +
                                 " does not consume real resources. No action taken.\n";
        ASSERT_EQ(cap.lines().size(), 1u);
        EXPECT_EQ(cap.lines()[0], line);
    }
    EXPECT_EQ(m[0]->tasks_running.getReal(), 3);
    EXPECT_EQ(s->_user_rec->cur_total_tasks.getReal(), 6);
    EXPECT_NE(m[0]->machine_steps.find(s), nullptr);
    EXPECT_EQ(s->firstAssignedMachine(), m[0]);
    // Once flagged again, it is counted out.
    s->setCmFlag(cmStep::CM_CONSUMES_REAL_RESOURCES);
    s->decrement_count();
    EXPECT_EQ(m[0]->tasks_running.getReal(), 0);
    EXPECT_EQ(m[0]->machine_steps.find(s), nullptr);
}

TEST_F(StepCounting, AStepPreemptedBeforeLeavingIsNotCountedOutTwice) {
    use_scheduler(Scheduler::BACKFILL);
    cmStep *s = make_step({{2, 3}}, Step::RUNNING);
    s->increment_count();
    EXPECT_EQ(m[0]->tasks_running.getReal(), 3);
    // The preemption gives the step's use back.
    s->preempt_used_resources();
    EXPECT_EQ(s->_resources_preempted, 1);
    s->decrement_count();
    for (cmMachine *x : m) {
        EXPECT_EQ(x->tasks_running.getReal(), 0);
        EXPECT_EQ(x->steps_running.getReal(), 0);
        EXPECT_EQ(runclass_count(x, s), 0);
    }
    EXPECT_EQ(s->_user_rec->cur_total_tasks.getReal(), 0);
    EXPECT_EQ(s->_uclass_rec->cur_total_tasks.getReal(), 0);
    EXPECT_EQ(s->_uclass_rec->steps_running.getReal(), 0);
}

TEST_F(StepCounting, UnreportedMachinesKeepTheStepForTheirFirstReport) {
    m[0]->setFlag(cmMachine::PROCESSORS_COUNTED);
    cmStep *s = make_step({{2, 3}}, Step::RUNNING);
    const int refs = s->display_ref();
    s->increment_count();
    EXPECT_FALSE(on_unaccounted(m[0], s));
    EXPECT_TRUE(on_unaccounted(m[1], s));
    EXPECT_EQ(s->display_ref(), refs + 1);
    // Counting in again (a second report) does not list it twice.
    s->decrement_count();
    EXPECT_FALSE(on_unaccounted(m[1], s));
    EXPECT_EQ(s->display_ref(), refs);
    EXPECT_EQ(m[1]->unaccounted_recovery_steps_list.count(), 0);
}

TEST_F(StepCounting, VelQuonStepDataIsResetWhenCountedOut) {
    use_scheduler(Scheduler::BACKFILL);
    cmStep *s = make_step({{2, 3}}, Step::RUNNING);
    s->_job_type = cmStep::JOB_TYPE_VELQUON;
    s->_vq_step_size = 512;
    s->increment_count();
    EXPECT_EQ(s->_vq_counted, 1);
    s->decrement_count();
    EXPECT_EQ(s->_vq_counted, 0);
    EXPECT_EQ(s->_vq_step_size, 0);
    EXPECT_EQ(s->vqPartition(), nullptr);
}

// ---- end times of a step found running ------------------------------------------

struct EndCase {
    const char *what;
    int64_t dispatch;
    int64_t hard;
    int64_t soft;
    int64_t preempted, ckpt;  // the two accumulated delays
    int expect_end;           // 77: left as it was
    int expect_soft_end;      // 77: left as it was
    int soft_passed;
};

TEST_F(StepCounting, EndTimesAreRebuiltWithSaturation) {
    const int64_t now = time(nullptr);
    const EndCase cases[] = {
        {"hard limit", 1000, 3600, -1, 0, 0, 4600, 77, 0},
        {"no hard limit", 1000, -1, -1, 0, 0, 77, 77, 0},
        {"accumulated delays", 1000, 3600, -1, 100, 50, 4750, 77, 0},
        {"overflow", 2147483000, 3600, 1000, 0, 0, 2147483647, 2147483647, 0},
        {"soft end passed", 1000, 3600, 60, 0, 0, 4600, 1060, 1},
        {"soft end ahead", now, 7200, 3600, 0, 0, static_cast<int>(now + 7200), static_cast<int>(now + 3600),
         0},
    };
    for (const EndCase &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = make_step({{1, 1}}, Step::RUNNING, {0});
        s->set_dispatch_time(c.dispatch);
        s->stepVars()->_wall_clock_limit.set_hard(c.hard);
        s->stepVars()->_wall_clock_limit.set_soft(c.soft);
        s->_time_preempted = c.preempted;
        s->_time_in_ckpt = c.ckpt;
        s->_expected_end_time = s->_start_end_time = s->_soft_limit_end_time = 77;
        s->_soft_limit_passed = 0;
        s->increment_count();
        EXPECT_EQ(s->_expected_end_time, c.expect_end);
        EXPECT_EQ(s->_start_end_time, c.expect_end);
        EXPECT_EQ(s->_soft_limit_end_time, c.expect_soft_end);
        EXPECT_EQ(s->_soft_limit_passed, c.soft_passed);
        s->decrement_count();
    }
}

}  // namespace

namespace {

// Last in the file: it turns the cluster into the main cluster of a
// scale-across set for the rest of the program.
TEST_F(StepCounting, OnTheMainScaleAcrossClusterAStepIsCountedOutOnItsFirstMachine)
{
    CvConfigTree::cluster()->add_cluster(string("main"), true, true);
    ASSERT_TRUE(CvConfigTree::cluster()->multicluster() && CvConfigTree::cluster()->scale_across_main());
    use_scheduler(Scheduler::BACKFILL);
    cmStep *s = make_step({{2, 3}}, Step::RUNNING);
    s->stepVars()->_flags |= StepVars::SV_SCALE_ACROSS;
    s->initializeScaleAcrossStepData();
    s->getScaleAcross()->_total_tasks = 6;
    for (cmMachine *x : m)
        x->machine_steps.insert(s);
    s->increment_count();
    const int avail = s->_class_rec->num_init_avail.getReal();
    s->decrement_count();
    EXPECT_EQ(s->_user_rec->cur_total_tasks.getReal(), 0);
    EXPECT_EQ(s->_group_rec->cur_total_tasks.getReal(), 0);
    EXPECT_EQ(s->_class_rec->cur_total_tasks.getReal(), 0);
    EXPECT_EQ(s->_uclass_rec->cur_total_tasks.getReal(), 0);
    EXPECT_EQ(s->_class_rec->num_init_avail.getReal(), avail + 6);
    EXPECT_EQ(m[0]->machine_steps.find(s), nullptr);
    EXPECT_NE(m[1]->machine_steps.find(s), nullptr);
    EXPECT_EQ(s->firstAssignedMachine(), nullptr);
}

}  // namespace
