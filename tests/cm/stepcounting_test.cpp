// cmStep::increment_count and decrement_count: the totals of machines, run
// classes and records after a step is counted in and out, on both the
// BACKFILL path and the per-machine path of the other schedulers; the
// adapter windows, consumable resources and processors a step takes and
// gives back (also around a preemption, and when a preempted step resumes
// and is counted in again); the unaccounted-recovery list of
// machines whose execution daemon has not reported; and the end times
// rebuilt for a step found running.
//
// Steps are completed by cmStep::initialize against a real configuration,
// so that their user, group, class and user-class records are the
// negotiator's own (fresh names per test: every total starts at 0).
#include <gtest/gtest.h>

#include "tests/support/cm_testutil.h"
#include "cvapi/base/CvError.h"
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
#include "cm/model/cmCpuManagers.h"
#include "cm/model/cmStep.h"
#include "cm/tx/UserCmd.h"
#include "cm/vq/cmVq.h"
#include "cvapi/base/Printer.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/model/Resource.h"
#include "cvapi/model/SchedulingReasons.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

cm &P() {
    static cm *p = [] {
        static cmtest::TempDir d("cm-counting");
        EXPECT_TRUE(
            cmtest::configureIn(d.path, cmtest::kDefaultStanzas, "FLOATING_RESOURCES = Licenses(4)\n"));
        cm *c = cmtest::newProcess();
        return c;
    }();
    return *p;
}

void use_scheduler(int kind) {
    cm &p = P();
    // The wall-clock queues' threads read the scheduler under this lock.
    cmtest::UpdateQueuesLock l(p);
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

// Counting in and out as the step queues do it: under the "Update Queues
// lock" (the tracker checks it in debug builds).
void count_in(cmStep *s) {
    cmtest::UpdateQueuesLock l(P());
    s->increment_count();
}
void count_out(cmStep *s) {
    cmtest::UpdateQueuesLock l(P());
    s->decrement_count();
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
        leave_wall_clock_queues();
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

    // A step counted in while it runs goes on the process's wall-clock
    // queues, and counting it out leaves it there (the negotiator takes it
    // off when the step ends). The fixture's steps leave them before they
    // are let go, and no action of those queues is still at work on one of
    // them afterwards: a step whose limit has passed would otherwise fall
    // due in a later test, be acted on after it was freed, and be logged
    // while that test puts in or takes out its log capture.
    void leave_wall_clock_queues() {
        cm &p = P();
        {
            cmtest::UpdateQueuesLock l(p);
            for (cmStep *s : steps) {
                p.wallClockHardQueue.dequeue(s);
                p.wallClockSoftQueue.dequeue(s);
            }
        }
        p.wallClockHardQueue.wait_till_inactive();
        p.wallClockSoftQueue.wait_till_inactive();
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

        count_in(s);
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

        count_out(s);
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
    count_in(s);
    EXPECT_EQ(m[0]->tasks_running.getReal(), 2);
    EXPECT_EQ(m[1]->tasks_running.getReal(), 5);
    EXPECT_EQ(s->_user_rec->cur_total_tasks.getReal(), 7);
    count_out(s);
    EXPECT_EQ(m[0]->tasks_running.getReal(), 0);
    EXPECT_EQ(m[1]->tasks_running.getReal(), 0);
    EXPECT_EQ(s->_user_rec->cur_total_tasks.getReal(), 0);
}

// A step that leaves its machines (vacated back to idle, as the step
// queues do it) keeps none of them on its nodes: placed again on another
// machine, it is counted there only, under either scheduler.
TEST_F(StepCounting, AStepThatLeavesItsMachinesIsCountedOnlyWhereItIsPlacedNext) {
    for (int kind : {Scheduler::HOLD_AND_DEFER, Scheduler::BACKFILL}) {
        SCOPED_TRACE(kind == Scheduler::BACKFILL ? "BACKFILL" : "default");
        use_scheduler(kind);
        cmStep *s = make_step({{1, 3}}, Step::RUNNING, {0});
        UiLink<Node> *nc = nullptr;
        Node *node = s->getFirstNode(nc);
        ASSERT_NE(node, nullptr);
        // Placed as the scheduler places it: the node's usage of the machine.
        node->addMachine(m[0], 1);
        count_in(s);
        EXPECT_EQ(m[0]->tasks_running.getReal(), 3);
        s->_state = Step::IDLE;
        count_out(s);
        s->removeMachines();
        s->_machine_count = 0;
        EXPECT_TRUE(node->machineUsages().empty());
        EXPECT_EQ(s->machineListCount(), 0);

        node->addMachine(m[1], 1);
        s->addMachine(m[1]);
        s->_state = Step::RUNNING;
        count_in(s);
        EXPECT_EQ(m[0]->tasks_running.getReal(), 0) << "the machine it left";
        EXPECT_EQ(m[1]->tasks_running.getReal(), 3);
        EXPECT_EQ(s->_user_rec->cur_total_tasks.getReal(), 3);
        count_out(s);
        s->removeMachines();
        EXPECT_EQ(m[1]->tasks_running.getReal(), 0);
        EXPECT_EQ(s->_user_rec->cur_total_tasks.getReal(), 0);
    }
}

TEST_F(StepCounting, BackfillLeavesAStepWithoutRealResourcesAlone) {
    use_scheduler(Scheduler::BACKFILL);
    cmStep *s = make_step({{2, 3}}, Step::RUNNING);
    count_in(s);
    s->clearCmFlag(cmStep::CM_CONSUMES_REAL_RESOURCES);
    m[0]->machine_steps.insert(s);
    {
        CapturePrinter cap(D_JOB | D_NEGOTIATE);
        count_out(s);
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
    count_out(s);
    EXPECT_EQ(m[0]->tasks_running.getReal(), 0);
    EXPECT_EQ(m[0]->machine_steps.find(s), nullptr);
}

// Under BACKFILL the tracker charges the step once, however often it is
// counted in before it is counted out, and counting out gives everything back.
TEST_F(StepCounting, UnderBackfillARunningStepCompletedLeavesEveryTotalAsItWas) {
    use_scheduler(Scheduler::BACKFILL);
    cmStep *s = make_step({{2, 3}}, Step::RUNNING);
    auto totals = [&] {
        std::string t;
        for (cmMachine *x : m)
            t += std::to_string(x->steps_running.getReal()) + "/" +
                 std::to_string(x->tasks_running.getReal()) + "/" + std::to_string(runclass_count(x, s)) +
                 " ";
        t += std::to_string(s->_user_rec->steps_running.getReal()) + "/" +
             std::to_string(s->_user_rec->cur_total_tasks.getReal()) + " ";
        t += std::to_string(s->_group_rec->cur_total_tasks.getReal()) + " ";
        t += std::to_string(s->_class_rec->steps_running.getReal()) + "/" +
             std::to_string(s->_class_rec->cur_total_tasks.getReal()) + " ";
        t += std::to_string(s->_uclass_rec->steps_running.getReal()) + "/" + std::to_string(uclass_tasks(s)) +
             " ";
        t += std::to_string(s->scheddMachine()->steps_scheduled.getReal());
        return t;
    };
    const std::string before = totals();
    {
        CapturePrinter cap(D_NEGOTIATE);
        count_in(s);
        EXPECT_EQ(cap.count(std::string("BF PR: VR -R..V0(") + s->id().chars() + " by TERMINATE)\n"), 1);
    }
    const std::string counted = totals();
    EXPECT_EQ(counted, "1/3/3 1/3/3 0/6 6 0/6 1/6 0");
    {
        CapturePrinter cap(D_NEGOTIATE);
        count_in(s);
        EXPECT_EQ(cap.count("BF PR: VR -R..V"), 0) << "charged already";
    }
    EXPECT_EQ(totals(), counted);
    count_out(s);
    EXPECT_EQ(totals(), before);
    EXPECT_EQ(s->_adapters_held, 0);
    count_out(s);
    EXPECT_EQ(totals(), before) << "given back once";
}

TEST_F(StepCounting, AStepPreemptedBeforeLeavingIsNotCountedOutTwice) {
    use_scheduler(Scheduler::BACKFILL);
    cmStep *s = make_step({{2, 3}}, Step::RUNNING);
    count_in(s);
    EXPECT_EQ(m[0]->tasks_running.getReal(), 3);
    // The preemption gives the step's use back.
    s->preempt_used_resources();
    EXPECT_EQ(s->_resources_preempted, 1);
    count_out(s);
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
    count_in(s);
    EXPECT_FALSE(on_unaccounted(m[0], s));
    EXPECT_TRUE(on_unaccounted(m[1], s));
    EXPECT_EQ(s->display_ref(), refs + 1);
    // Counting in again (a second report) does not list it twice.
    count_out(s);
    EXPECT_FALSE(on_unaccounted(m[1], s));
    EXPECT_EQ(s->display_ref(), refs);
    EXPECT_EQ(m[1]->unaccounted_recovery_steps_list.count(), 0);
}

TEST_F(StepCounting, VelQuonStepDataIsResetWhenCountedOut) {
    use_scheduler(Scheduler::BACKFILL);
    cmStep *s = make_step({{2, 3}}, Step::RUNNING);
    s->_job_type = cmStep::JOB_TYPE_VELQUON;
    s->_vq_step_size = 512;
    // The partition the step ran in, as the partition manager's table keeps
    // it (the table's reference is the test's).
    cmVqPartition *part = new cmVqPartition(nullptr);
    part->get_ref("test");
    part->partitionId = "CVcount01";
    part->step = s;
    s->vqPartition(part);
    EXPECT_EQ(part->display_ref(), 2);
    count_in(s);
    EXPECT_EQ(s->run()._vq_counted, 1);
    count_out(s);
    EXPECT_EQ(s->run()._vq_counted, 0);
    EXPECT_EQ(s->_vq_step_size, 0);
    EXPECT_EQ(s->vqPartition(), nullptr);
    // The partition lives on without the step: free to be reused, and it no
    // longer names a step that may be gone.
    EXPECT_EQ(part->step, nullptr);
    EXPECT_EQ(part->display_ref(), 1);
    part->rel_ref("test");
}

// ---- adapters, consumable resources and processors ---------------------------------

// m[0] has a switch adapter sn0 of 8 windows, ConsumableCpus(8) and
// ConsumableMemory(1000), 4 CPUs (one module, cores of two CPUs) and has
// reported. Something else already holds window 5 of sn0, 10 of its memory
// and one of the cluster's Licenses(4): what the tests' steps give back
// must leave that alone.
class StepUse : public StepCounting {
  protected:
    void SetUp() override {
        StepCounting::SetUp();
        x = m[0];
        sn0 = cmtest::addSwitchAdapter(x, "sn0", 8);
        sn0->get_ref("test");  // a report without it drops the machine's reference
        x->addResource(new CvResource(string("ConsumableCpus"), 8));
        x->addResource(new CvResource(string("ConsumableMemory"), 1000));
        topo.buildRegular(4, 1, 2);
        x->_cpu_manager = topo.cpuManager();
        x->_mcm_manager = topo.mcmManager();
        x->_pcore_manager = topo.pcoreManager();
        ASSERT_NE(dynamic_cast<cmCpuManager *>(x->_cpu_manager), nullptr);
        x->setFlag(cmMachine::PROCESSORS_COUNTED);
        other = cmtest::windowUsage(sn0, 5);
        other->get_ref("test");
        CvError *e = sn0->recordUsage(*other);
        ASSERT_EQ(e, nullptr);
        x->getResource("ConsumableMemory")->consume(10, string("other.step"));
        licenses()->consume(1, string("other.step"));
        before = use();
    }
    void TearDown() override {
        sn0->releaseUsage(*other, 0);
        other->rel_ref("test");
        sn0->rel_ref("test");
        licenses()->deleteUsage(string("other.step"));
        x->_cpu_manager = nullptr;
        x->_mcm_manager = nullptr;
        x->_pcore_manager = nullptr;
        StepCounting::TearDown();
    }

    static CvResource *licenses() { return CvConfigTree::cluster()->getResource("Licenses"); }

    // A step of one node of one task asking ConsumableCpus(2),
    // ConsumableMemory(100) and Licenses(1), placed on m[0] with a usage of
    // window 3 of sn0 and CPUs 0 and 1.
    cmStep *placed_step(int state) {
        cmStep *s = make_step({{1, 1}}, state, {0});
        UiLink<Node> *nc = nullptr;
        Node *node = s->getFirstNode(nc);
        UiLink<Task> *tc = nullptr;
        Task *t = node->getFirstTask(tc);
        t->addResourceReq(string("ConsumableCpus"), 2);
        t->addResourceReq(string("ConsumableMemory"), 100);
        t->addResourceReq(string("Licenses"), 1);
        NodeMachineUsage *u = node->addMachine(x, 1);
        u->addAdapter(sn0, cmtest::windowUsage(sn0, 3));
        u->addCpuUsage(cmtest::cpuUsage(4, {0, 1}));
        return s;
    }

    // What is taken of everything the step may use, as one text.
    std::string use() {
        std::string t;
        t += "w3=" + std::to_string(sn0->windowHeld(3, 0)) + " w5=" + std::to_string(sn0->windowHeld(5, 0));
        t += " uses=" + std::to_string(sn0->useCount());
        t += " cpus=" + std::string(x->_cpu_manager->usedCpusBArray().real().to_string().chars());
        t += " mcm=" + std::to_string(x->_mcm_manager->mcms().front()->tasks().getReal());
        t += " core0=" + std::to_string(x->_pcore_manager->cores().front()->tasks().getReal());
        t += " ccpus=" + std::to_string(x->getResource("ConsumableCpus")->usedNow());
        t += " cmem=" + std::to_string(x->getResource("ConsumableMemory")->usedNow());
        t += " lic=" + std::to_string(licenses()->usedNow());
        t += " tasks=" + std::to_string(x->tasks_running.getReal());
        return t;
    }

    CpuTopology topo{string("use-topo")};
    cmMachine *x = nullptr;
    CvSwitchAdapter *sn0 = nullptr;
    CvAdapterUsage *other = nullptr;
    std::string before;
};

TEST_F(StepUse, CountingInTakesWindowsResourcesAndCpusAndCountingOutGivesThemBack) {
    struct Case {
        const char *what;
        int scheduler;
        int state;
    } cases[] = {
        {"default RUNNING", Scheduler::HOLD_AND_DEFER, Step::RUNNING},
        {"default STARTING", Scheduler::HOLD_AND_DEFER, Step::STARTING},
        {"backfill RUNNING", Scheduler::BACKFILL, Step::RUNNING},
        {"backfill PREEMPT_PENDING", Scheduler::BACKFILL, Step::PREEMPT_PENDING},
    };
    ASSERT_EQ(before, "w3=0 w5=1 uses=1 cpus= mcm=0 core0=0 ccpus=0 cmem=10 lic=1 tasks=0");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        use_scheduler(c.scheduler);
        cmStep *s = placed_step(c.state);
        {
            CapturePrinter cap(D_NEGOTIATE | D_ALWAYS);
            count_in(s);
            if (c.scheduler == Scheduler::BACKFILL) {
                // The tracker charges the step's whole use at once.
                EXPECT_TRUE(cap.saw(std::string("BF PR: VR -R..V0(") + s->id().chars() + " by TERMINATE)\n"));
            } else {
                EXPECT_TRUE(cap.saw(std::string("Increment_count:step ") + s->id().chars() +
                                    " uses adapters, adapterReqCount is 0 adapterCount is 1  \n"));
                EXPECT_TRUE(cap.saw(std::string("Increment_count:step ") + s->id().chars() +
                                    " has adapter sn0, window: 3, exclusive: 0\n"));
                EXPECT_TRUE(cap.saw("startd already updated, decreasing resources.\n"));
            }
        }
        EXPECT_EQ(use(), "w3=1 w5=1 uses=2 cpus=0,1 mcm=1 core0=1 ccpus=2 cmem=110 lic=2 tasks=1");
        EXPECT_EQ(x->getResource("ConsumableMemory")->amountUsedByStep(s->id()), 100u);
        count_out(s);
        EXPECT_EQ(use(), before);
        // The usage leaves the node's usage of the machine.
        UiLink<Node> *nc = nullptr;
        EXPECT_TRUE(s->getFirstNode(nc)->findMachineUsage(x)->adapters().empty());
        EXPECT_EQ(x->getResource("ConsumableMemory")->stepsHolding(), 1) << "scrubbed";
    }
}

TEST_F(StepUse, APreemptionGivesBackOnceAndKeepAdapterKeepsTheWindow) {
    struct Case {
        const char *what;
        int scheduler;
        const char *mode;
        const char *after_preempt;
        int keeps;
    } cases[] = {
        {"default FULL", Scheduler::HOLD_AND_DEFER, "FULL",
         "w3=0 w5=1 uses=1 cpus= mcm=0 core0=0 ccpus=0 cmem=10 lic=1 tasks=0", 0},
        {"default KEEP_ADAPTER", Scheduler::HOLD_AND_DEFER, "KEEP_ADAPTER",
         "w3=1 w5=1 uses=1 cpus= mcm=0 core0=0 ccpus=0 cmem=10 lic=1 tasks=0", 1},
        {"backfill FULL", Scheduler::BACKFILL, "FULL",
         "w3=0 w5=1 uses=1 cpus= mcm=0 core0=0 ccpus=0 cmem=10 lic=1 tasks=0", 0},
        {"backfill KEEP_ADAPTER", Scheduler::BACKFILL, "KEEP_ADAPTER",
         "w3=1 w5=1 uses=1 cpus= mcm=0 core0=0 ccpus=0 cmem=10 lic=1 tasks=0", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmtest::PreemptionSupport mode(c.mode);
        use_scheduler(c.scheduler);
        cmStep *s = placed_step(Step::RUNNING);
        count_in(s);
        // The preemption as it happens: at once outside BACKFILL, on the
        // job queue daemon's report under it; the MPL id is -1 after it.
        if (c.scheduler == Scheduler::BACKFILL) {
            s->preempt_used_resources();
            s->_mpl_id = -1;
        } else {
            s->preempt();
        }
        EXPECT_EQ(use(), c.after_preempt);
        EXPECT_EQ(s->run()._keeps_adapter_windows, c.keeps);
        count_out(s);
        EXPECT_EQ(use(), before);
        EXPECT_EQ(x->steps_running.getReal(), 0);
        EXPECT_EQ(s->_user_rec->cur_total_tasks.getReal(), 0);
        EXPECT_EQ(s->run()._keeps_adapter_windows, 0);
    }
}

TEST_F(StepUse, AResourceThatIsNotPreemptableStaysWithAPreemptedStepUntilItIsCountedOut) {
    CvResource *mem = x->getResource("ConsumableMemory");
    mem->setKind(CvResource::KIND_CONSUMABLE);
    cmStep *s = placed_step(Step::RUNNING);
    count_in(s);
    s->preempt();
    EXPECT_EQ(mem->amountUsedByStep(s->id()), 100u);
    EXPECT_EQ(x->getResource("ConsumableCpus")->amountUsedByStep(s->id()), 0u);
    EXPECT_EQ(licenses()->amountUsedByStep(s->id()), 0u);
    count_out(s);
    EXPECT_EQ(use(), before);
}

TEST_F(StepUse, AStepCountedInWhilePreemptedHoldsItsWindowOnlyUnderKeepAdapter) {
    struct Case {
        const char *what;
        int scheduler;
        const char *mode;
        const char *counted;
    } cases[] = {
        {"default FULL", Scheduler::HOLD_AND_DEFER, "FULL",
         "w3=0 w5=1 uses=1 cpus=0,1 mcm=1 core0=1 ccpus=2 cmem=110 lic=2 tasks=0"},
        {"default KEEP_ADAPTER", Scheduler::HOLD_AND_DEFER, "KEEP_ADAPTER",
         "w3=1 w5=1 uses=2 cpus=0,1 mcm=1 core0=1 ccpus=2 cmem=110 lic=2 tasks=0"},
        // Under BACKFILL the preemption's release follows at once.
        {"backfill FULL", Scheduler::BACKFILL, "FULL",
         "w3=0 w5=1 uses=1 cpus= mcm=0 core0=0 ccpus=0 cmem=10 lic=1 tasks=0"},
        {"backfill KEEP_ADAPTER", Scheduler::BACKFILL, "KEEP_ADAPTER",
         "w3=1 w5=1 uses=1 cpus= mcm=0 core0=0 ccpus=0 cmem=10 lic=1 tasks=0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmtest::PreemptionSupport mode(c.mode);
        use_scheduler(c.scheduler);
        cmStep *s = placed_step(Step::PREEMPTED);
        count_in(s);
        EXPECT_EQ(use(), c.counted);
        count_out(s);
        EXPECT_EQ(use(), before);
    }
}

TEST_F(StepUse, ARefusedAdapterUsageIsExplainedAndTakesNothing) {
    cmStep *s = placed_step(Step::RUNNING);
    UiLink<Node> *nc = nullptr;
    NodeMachineUsage *u = s->getFirstNode(nc)->findMachineUsage(x);
    u->addAdapter(sn0, cmtest::windowUsage(sn0, 5));  // held by the other usage
    {
        CapturePrinter cap(D_ALWAYS);
        count_in(s);
        EXPECT_TRUE(cap.saw("Window 5 of adapter sn0 is already in use at MPL 0."));
    }
    EXPECT_EQ(use(), "w3=1 w5=1 uses=2 cpus=0,1 mcm=1 core0=1 ccpus=2 cmem=110 lic=2 tasks=1");
    count_out(s);
    EXPECT_EQ(use(), before) << "the other usage keeps window 5";
}

// A step whose tasks use an adapter exclusively takes a window for each of
// them; another step cannot use the adapter until the step is counted out.
TEST_F(StepUse, TheTasksOfAStepShareTheAdapterItUsesExclusively) {
    CvSwitchAdapter *sn1 = cmtest::addSwitchAdapter(x, "sn1", 4);
    cmStep *s = placed_step(Step::RUNNING);
    UiLink<Node> *nc = nullptr;
    NodeMachineUsage *u = s->getFirstNode(nc)->findMachineUsage(x);
    for (int w : {0, 1}) {
        CvAdapterUsage *t = cmtest::windowUsage(sn1, w);
        t->_exclusive = 1;
        u->addAdapter(sn1, t);
    }
    count_in(s);
    EXPECT_TRUE(sn1->windowHeld(0, 0));
    EXPECT_TRUE(sn1->windowHeld(1, 0));
    EXPECT_EQ(sn1->useCount(), 2);
    CvAdapterUsage *intruder = cmtest::windowUsage(sn1, 2);
    intruder->get_ref("test");
    intruder->_owner = "another.step";
    CvError *e = sn1->recordUsage(*intruder);
    EXPECT_NE(e, nullptr) << "the adapter is the step's alone";
    delete e;
    count_out(s);
    EXPECT_EQ(sn1->useCount(), 0);
    EXPECT_EQ(sn1->heldWindows(), 0);
    e = sn1->recordUsage(*intruder);
    EXPECT_EQ(e, nullptr);
    delete e;
    sn1->releaseUsage(*intruder, 0);
    intruder->rel_ref("test");
    EXPECT_EQ(use(), before);
}

TEST_F(StepUse, RequirementsAreTasksTimesInstancesWithoutOverflow) {
    struct Case {
        const char *what;
        int tasks, instances;
        uint64_t memory_per_task;
        uint64_t expect_memory;  // held by the step on the machine
    } cases[] = {
        {"3 tasks x 2 instances", 3, 2, 100, 600},
        {"a product past 64 bits is held as the largest amount", 2, 2, UINT64_MAX / 2, UINT64_MAX - 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = make_step({{c.instances, c.tasks}}, Step::RUNNING, {0});
        UiLink<Node> *nc = nullptr;
        Node *node = s->getFirstNode(nc);
        UiLink<Task> *tc = nullptr;
        node->getFirstTask(tc)->addResourceReq(string("ConsumableMemory"), c.memory_per_task);
        node->addMachine(x, c.instances);
        count_in(s);
        EXPECT_EQ(x->tasks_running.getReal(), c.tasks * c.instances);
        // What is left of the used amount's room is what it takes.
        EXPECT_EQ(x->getResource("ConsumableMemory")->amountUsedByStep(s->id()), c.expect_memory);
        count_out(s);
        EXPECT_EQ(use(), before);
    }
}

// A step's way through the step queues: preempted (preempt_hold, the
// preempt command's move) one or more times, then resumed on the machines
// it holds or vacated, and finally terminated. Outside BACKFILL preempt()
// gives the step's use back at once; a resumed step is counted in again, so
// that while it runs the machine is as busy as before the preemption and
// after it every total, window, resource and processor is where it started.
// Under BACKFILL preempt() gives nothing back (the job queue daemon's report
// does), and the resume takes nothing more.
class StepResume : public StepUse {
  protected:
    void move(cmStep *s, int state) {
        cmtest::UpdateQueuesLock l(P());
        CV_STEP_WRITE_LOCK(s);
        P().dequeue_step(s);
        s->changeState(state);
        P().enqueue_step(s);
        CV_STEP_UNLOCK(s);
    }
    void preempt(cmStep *s) {
        cmtest::UpdateQueuesLock l(P());
        CV_STEP_WRITE_LOCK(s);
        s->preempt_hold();
        CV_STEP_UNLOCK(s);
    }
    // The totals of m[0], of the step's run class there and of its records,
    // and the four running amounts (user/group/class/job queue daemon).
    std::string totals(cmStep *s) {
        RunClassRec *rc =
            static_cast<RunClassRec *>(x->runclasses.find(const_cast<char *>(s->_class_rec->name())));
        std::string t;
        t += "steps=" + std::to_string(x->steps_running.getReal());
        t += " excl=" + std::to_string(x->exclusive_use.getReal());
        t += " rc=" + std::to_string(rc != nullptr ? rc->count.getReal() : 0);
        t += " rcpre=" + std::to_string(rc != nullptr ? rc->preempted : 0);
        t += " user=" + std::to_string(s->_user_rec->cur_total_tasks.getReal());
        t += " group=" + std::to_string(s->_group_rec->cur_total_tasks.getReal());
        t += " class=" + std::to_string(s->_class_rec->cur_total_tasks.getReal());
        t += " uclass=" + std::to_string(s->_uclass_rec->cur_total_tasks.getReal()) + "/" +
             std::to_string(s->_uclass_rec->steps_running.getReal());
        t += " run=" + std::to_string(s->_user_rec->steps_running.getReal()) + "/" +
             std::to_string(s->_group_rec->steps_running.getReal()) + "/" +
             std::to_string(s->_class_rec->steps_running.getReal()) + "/" +
             std::to_string(s->scheddMachine()->steps_scheduled.getReal());
        return t;
    }
};

TEST_F(StepResume, AResumedStepIsCountedInOnceAgainAndCountedOutExactly) {
    const char *const kCounted = "w3=1 w5=1 uses=2 cpus=0,1 mcm=1 core0=1 ccpus=2 cmem=110 lic=2 tasks=1";
    const char *const kReleased = "w3=0 w5=1 uses=1 cpus= mcm=0 core0=0 ccpus=0 cmem=10 lic=1 tasks=0";
    const char *const kReleasedKept = "w3=1 w5=1 uses=1 cpus= mcm=0 core0=0 ccpus=0 cmem=10 lic=1 tasks=0";
    const char *const kRunning = "steps=1 excl=1 rc=1 rcpre=0 user=1 group=1 class=1 uclass=0/0 run=1/1/1/1";
    const char *const kRunningBackfill =
        "steps=1 excl=1 rc=1 rcpre=0 user=1 group=1 class=1 uclass=1/1 run=1/1/1/1";
    // Released outside BACKFILL: the records keep the step's tasks.
    const char *const kPreempted =
        "steps=0 excl=0 rc=0 rcpre=1 user=1 group=1 class=1 uclass=0/0 run=0/0/0/0";
    const char *const kVacating = "steps=0 excl=0 rc=0 rcpre=1 user=1 group=1 class=1 uclass=0/0 run=1/1/1/1";
    struct Case {
        const char *what;
        int scheduler;
        const char *mode;
        bool counted_preempted;  // counted in while PREEMPTED (found so after a restart)
        int preemptions;
        int then;                   // RESUME_PENDING (then RUNNING) or VACATE_PENDING
        const char *preempted_use;  // after each preemption
        const char *preempted_totals;
        const char *resumed_use;  // after the resume (or the vacate)
        const char *resumed_totals;
    } cases[] = {
        {"default FULL, one preemption", Scheduler::HOLD_AND_DEFER, "FULL", false, 1, Step::RESUME_PENDING,
         kReleased, kPreempted, kCounted, kRunning},
        {"default FULL, two preemptions", Scheduler::HOLD_AND_DEFER, "FULL", false, 2, Step::RESUME_PENDING,
         kReleased, kPreempted, kCounted, kRunning},
        {"default KEEP_ADAPTER, two preemptions", Scheduler::HOLD_AND_DEFER, "KEEP_ADAPTER", false, 2,
         Step::RESUME_PENDING, kReleasedKept, kPreempted, kCounted, kRunning},
        {"default, vacated after the preemption: not counted in again", Scheduler::HOLD_AND_DEFER, "FULL",
         false, 1, Step::VACATE_PENDING, kReleased, kPreempted, kReleased, kVacating},
        // Counted in as PREEMPTED: processors and resources, no totals, no
        // window (FULL); the preemption gives back what it holds, and the
        // resume counts all of it, the records' totals too.
        {"default, counted in while preempted, preempted again", Scheduler::HOLD_AND_DEFER, "FULL", true, 1,
         Step::RESUME_PENDING, kReleased,
         "steps=0 excl=0 rc=0 rcpre=0 user=0 group=0 class=0 uclass=0/0 run=0/0/0/0", kCounted, kRunning},
        {"backfill: preempt() gives nothing back, the resume takes nothing more", Scheduler::BACKFILL, "FULL",
         false, 2, Step::RESUME_PENDING, kCounted,
         "steps=1 excl=1 rc=1 rcpre=0 user=1 group=1 class=1 uclass=1/1 run=1/1/1/1", kCounted,
         kRunningBackfill},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmtest::PreemptionSupport mode(c.mode);
        use_scheduler(c.scheduler);
        cmStep *s = placed_step(Step::IDLE);
        s->_exclusive_use_kind = 3;
        cmtest::admit_step(P(), s);
        const std::string idle = totals(s);
        ASSERT_EQ(idle, "steps=0 excl=0 rc=0 rcpre=0 user=0 group=0 class=0 uclass=0/0 run=0/0/0/0");
        move(s, c.counted_preempted ? Step::PREEMPTED : Step::RUNNING);
        if (!c.counted_preempted) {
            EXPECT_EQ(use(), kCounted);
            EXPECT_EQ(totals(s), c.scheduler == Scheduler::BACKFILL ? kRunningBackfill : kRunning);
        }
        for (int i = 0; i < c.preemptions; ++i) {
            SCOPED_TRACE("preemption " + std::to_string(i + 1));
            preempt(s);
            EXPECT_EQ(s->state(), Step::PREEMPT_PENDING);
            EXPECT_EQ(use(), c.preempted_use);
            EXPECT_EQ(totals(s), c.preempted_totals);
        }
        move(s, c.then);
        EXPECT_EQ(use(), c.resumed_use);
        EXPECT_EQ(totals(s), c.resumed_totals);
        if (c.then == Step::RESUME_PENDING) {
            EXPECT_EQ(s->_resources_preempted, 0);
            // The resumed report: RUNNING, nothing counted a second time.
            move(s, Step::RUNNING);
            EXPECT_EQ(use(), kCounted);
            EXPECT_EQ(totals(s), c.resumed_totals);
            EXPECT_NE(x->machine_steps.find(s), nullptr);
        }
        cmtest::terminate_step(P(), s);
        EXPECT_EQ(use(), before);
        EXPECT_EQ(totals(s), idle);
        EXPECT_EQ(sn0->heldWindows(), 1) << "only the other usage's window";
        EXPECT_EQ(x->getResource("ConsumableMemory")->amountUsedByStep(s->id()), 0u);
        EXPECT_EQ(licenses()->amountUsedByStep(s->id()), 0u);
    }
}

// A step preempted for another step and resumed by an external
// scheduler's Start command: the command gives its machine's preempted
// initiators back and takes the machine's totals, the window and the
// consumable resources again itself, the count-in of its queue entry the
// rest; each once, as a resume through the queues does, and the count-out
// gives everything back.
TEST_F(StepResume, TheStartCommandResumesAPreemptedStepOnItsMachineOnce) {
    const char *const kCounted = "w3=1 w5=1 uses=2 cpus=0,1 mcm=1 core0=1 ccpus=2 cmem=110 lic=2 tasks=1";
    const char *const kRunning = "steps=1 excl=1 rc=1 rcpre=0 user=1 group=1 class=1 uclass=0/0 run=1/1/1/1";
    for (const char *mode : {"FULL", "KEEP_ADAPTER"}) {
        SCOPED_TRACE(mode);
        cmtest::PreemptionSupport keep(mode);
        use_scheduler(Scheduler::HOLD_AND_DEFER);
        cmStep *s = placed_step(Step::IDLE);
        s->_exclusive_use_kind = 3;
        cmtest::admit_step(P(), s);
        const std::string idle = totals(s);
        const int initiators = x->preempted_initiators;
        move(s, Step::RUNNING);
        s->_preempting_step_id = "other.1.0";
        preempt(s);
        move(s, Step::PREEMPTED);
        ASSERT_EQ(x->preempted_initiators, initiators + 1);
        CapturePrinter log(D_ALWAYS | D_FULLDEBUG);
        Vector<cmMachine *> none(0, 5);
        StartCommand cmd(nullptr, nullptr);
        int rc;
        {
            cmtest::UpdateQueuesLock l(P());
            CV_STEP_WRITE_LOCK(s);
            rc = cmd.start_step(s, &none);
            CV_STEP_UNLOCK(s);
        }
        log.restore();
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(s->state(), Step::RESUME_PENDING);
        EXPECT_EQ(x->preempted_initiators, initiators);
        EXPECT_EQ(use(), kCounted);
        EXPECT_EQ(totals(s), kRunning);
        const std::string sid = s->id().chars(), mname = x->name().chars();
        EXPECT_EQ(log.count("decrement_preempted_initiators: preempted_initiators decremented to " +
                            std::to_string(initiators) + " on machine " + mname),
                  1);
        EXPECT_EQ(
            log.count("Machine " + mname + " reassigned to step " + sid + " as machine 0 with 1 processors"),
            1);
        EXPECT_EQ(log.count("StartCommand::reassign_step: step " + sid +
                            " has adapter sn0, window: 3, exclusive: 0"),
                  1);
        EXPECT_EQ(
            log.count("runclass_rec->count 1, cm_machine->steps_running 1, cm_machine->tasks_running 1,"), 1);
        move(s, Step::RUNNING);
        EXPECT_EQ(use(), kCounted);
        EXPECT_EQ(totals(s), kRunning);
        cmtest::terminate_step(P(), s);
        EXPECT_EQ(use(), before);
        EXPECT_EQ(totals(s), idle);
        EXPECT_EQ(x->getResource("ConsumableMemory")->amountUsedByStep(s->id()), 0u);
        EXPECT_EQ(licenses()->amountUsedByStep(s->id()), 0u);
    }
}

TEST_F(StepResume, AStepKeptOnItsMachinesWhileIdleKeepsThePreemptionsMarkUntilItRunsAgain) {
    // Returned to IDLE while it waits to be started: it keeps its machines
    // and stays counted, so the mark stays too and the start counts it in.
    const char *const kCounted = "w3=1 w5=1 uses=2 cpus=0,1 mcm=1 core0=1 ccpus=2 cmem=110 lic=2 tasks=1";
    cmStep *s = placed_step(Step::IDLE);
    cmtest::admit_step(P(), s);
    const std::string idle = totals(s);
    move(s, Step::RUNNING);
    preempt(s);
    s->_starting = 1;
    move(s, Step::IDLE);
    EXPECT_EQ(s->firstAssignedMachine(), x);
    EXPECT_EQ(s->_resources_preempted, 1);
    s->_starting = 0;
    move(s, Step::PENDING);
    EXPECT_EQ(use(), kCounted);
    EXPECT_EQ(totals(s), "steps=1 excl=0 rc=1 rcpre=0 user=1 group=1 class=1 uclass=0/0 run=1/1/1/1");
    cmtest::terminate_step(P(), s);
    EXPECT_EQ(use(), before);
    EXPECT_EQ(totals(s), idle);
}

// The execution daemon's first report of a machine that has not reported:
// the CPUs of the steps on its unaccounted list leave the managers then.
int first_report(cmMachine *x) {
    CvMachine report(x->name());
    report.set_cpus(4);
    report.set_startd_state("Down");
    report.set_startd_configtime(1000);
    report.set_startd_microsec_time(1);
    CvMemStream st;
    Element *e = &report;
    EXPECT_TRUE(Element::route_encode(st, e));
    return x->startdInfo(st);
}

TEST_F(StepUse, AMachineNotYetReportedCountsTheCpusOnlyAtItsFirstReport) {
    for (bool report_first : {true, false}) {
        SCOPED_TRACE(report_first ? "reported while counted" : "counted out before the report");
        x->clearFlag(cmMachine::PROCESSORS_COUNTED);
        cmStep *s = placed_step(Step::RUNNING);
        count_in(s);
        EXPECT_TRUE(on_unaccounted(x, s));
        EXPECT_EQ(use(), "w3=1 w5=1 uses=2 cpus= mcm=0 core0=0 ccpus=2 cmem=110 lic=2 tasks=1");
        if (report_first) {
            ASSERT_NE(first_report(x), 0);
            EXPECT_TRUE(x->testFlag(cmMachine::PROCESSORS_COUNTED));
            EXPECT_FALSE(on_unaccounted(x, s));
            EXPECT_EQ(use(), "w3=1 w5=1 uses=2 cpus=0,1 mcm=1 core0=1 ccpus=2 cmem=110 lic=2 tasks=1");
        }
        count_out(s);
        EXPECT_FALSE(on_unaccounted(x, s));
        EXPECT_EQ(use(), before);
        if (!report_first) {
            ASSERT_NE(first_report(x), 0);
            EXPECT_EQ(use(), before) << "a step no longer listed is not counted by the report";
        }
    }
}

TEST_F(StepUse, AStepReportedWithOnlyItsMachineListIsDealtOnceAndCountedOutExactly) {
    // No machine usages: the machines are dealt to the nodes, and the
    // usages go again with the count.
    cmStep *s = make_step({{1, 2}, {1, 5}}, Step::RUNNING);
    UiLink<Task> *tc = nullptr;
    UiLink<Node> *nc = nullptr;
    s->getFirstNode(nc)->getFirstTask(tc)->addResourceReq(string("ConsumableMemory"), 7);
    count_in(s);
    EXPECT_EQ(x->getResource("ConsumableMemory")->amountUsedByStep(s->id()), 14u);
    EXPECT_EQ(licenses()->amountUsedByStep(s->id()), 0u);
    EXPECT_EQ(s->getFirstNode(nc)->machineUsages().size(), 1u);
    count_out(s);
    EXPECT_EQ(use(), before);
    EXPECT_TRUE(s->getFirstNode(nc)->machineUsages().empty());
    EXPECT_EQ(m[1]->tasks_running.getReal(), 0);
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
        s->runPart()._time_preempted = c.preempted;
        s->runPart()._time_in_ckpt = c.ckpt;
        s->_expected_end_time = s->_start_end_time = s->_soft_limit_end_time = 77;
        s->_soft_limit_passed = 0;
        count_in(s);
        EXPECT_EQ(s->_expected_end_time, c.expect_end);
        EXPECT_EQ(s->_start_end_time, c.expect_end);
        EXPECT_EQ(s->_soft_limit_end_time, c.expect_soft_end);
        EXPECT_EQ(s->_soft_limit_passed, c.soft_passed);
        count_out(s);
    }
}

}  // namespace

namespace {

// Last in the file: it turns the cluster into the main cluster of a
// scale-across set for the rest of the program.
TEST_F(StepCounting, OnTheMainScaleAcrossClusterAStepIsCountedOutOnItsFirstMachine) {
    CvConfigTree::cluster()->add_cluster(string("main"), true, true);
    ASSERT_TRUE(CvConfigTree::cluster()->multicluster() && CvConfigTree::cluster()->scale_across_main());
    use_scheduler(Scheduler::BACKFILL);
    cmStep *s = make_step({{2, 3}}, Step::RUNNING);
    s->stepVars()->_flags |= StepVars::SV_SCALE_ACROSS;
    s->initializeScaleAcrossStepData();
    s->getScaleAcross()->_total_tasks = 6;
    for (cmMachine *x : m) x->machine_steps.insert(s);
    count_in(s);
    const int avail = s->_class_rec->num_init_avail.getReal();
    count_out(s);
    EXPECT_EQ(s->_user_rec->cur_total_tasks.getReal(), 0);
    EXPECT_EQ(s->_group_rec->cur_total_tasks.getReal(), 0);
    EXPECT_EQ(s->_class_rec->cur_total_tasks.getReal(), 0);
    EXPECT_EQ(s->_uclass_rec->cur_total_tasks.getReal(), 0);
    EXPECT_EQ(s->_class_rec->num_init_avail.getReal(), avail + 6);
    EXPECT_EQ(m[0]->machine_steps.find(s), nullptr);
    EXPECT_NE(m[1]->machine_steps.find(s), nullptr);
    EXPECT_EQ(s->firstAssignedMachine(), nullptr);
}

// The main cluster's class initiators bound the steps it runs itself, not
// a scale-across step, whose tasks run on the local clusters.
TEST_F(StepCounting, OnTheMainScaleAcrossClusterOnlyItsOwnStepsNeedItsClassInitiators) {
    if (!CvConfigTree::cluster()->scale_across_main())
        CvConfigTree::cluster()->add_cluster(string("main"), true, true);
    ASSERT_TRUE(CvConfigTree::cluster()->multicluster() && CvConfigTree::cluster()->scale_across_main());
    use_scheduler(Scheduler::BACKFILL);
    for (const bool spread : {false, true}) {
        SCOPED_TRACE(spread ? "scale-across" : "its own");
        SchedulingReasons::reasons.clear();
        cmStep *s = make_step({{2, 1}}, Step::IDLE);
        if (spread) s->stepVars()->_flags |= StepVars::SV_SCALE_ACROSS;
        s->stepVars()->_wall_clock_limit.set_hard(600);
        s->_class_rec->num_node_avail.setReal(100);
        s->_class_rec->num_init_avail.setReal(0);
        int nodes = 0, tasks = 0;
        const bool bypass = P().scheduler()->globalResource_check(s, nodes, tasks);
        std::string reasons;
        for (const string &r : SchedulingReasons::reasons) reasons += r.chars();
        EXPECT_EQ(bypass, !spread) << reasons;
        EXPECT_EQ(reasons.find("Not enough class initiators") != std::string::npos, !spread) << reasons;
    }
}

}  // namespace
