// The default scheduler in process: the hold of a parallel step over its
// machines (assigned queue, minimum queue, the start), every total a step
// touches before, during and after it runs, the order of the step tests of
// the default negotiation, the defer of a run class, the minimum queue's
// start in a cycle without candidates, the end times of a start, and a
// requirement of any length. Start orders go to a job queue daemon queue
// that is shut, so that they are dropped without a connection.
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "cm/core/Queues.h"
#include "cm/core/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/sched/Placement.h"
#include "cm/sched/Scheduler.h"
#include "tests/support/cm_testutil.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/Resource.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/model/StepVars.h"

namespace {

cm &P() {
    static cm *p = [] {
        cm *c = cmtest::newScheduledProcess("cm-defaultsched", "FLOATING_RESOURCES = Licenses(4)\n",
                                            new HoldandDefer());
        c->inactiveQueue.set_delay(3600);
        c->assignedQueue.set_delay(3600);
        c->_rescan_queue_interval = 60;
        return c;
    }();
    return *p;
}

bool has(cmtest::LogCapture &log, const char *part) { return log.count(part) > 0; }

std::string all(cmtest::LogCapture &log) {
    std::string out;
    for (const std::string &l : log.lines()) out += l;
    return out;
}

bool on_assigned_queue(cmStep *s) {
    struct Find {
        static int fn(Context *e, void *want, void *found) {
            if (e == want) *static_cast<bool *>(found) = true;
            return 0;
        }
    };
    bool found = false;
    P().assignedQueue.scan(Find::fn, s, &found);
    return found;
}

bool on_minimum_queue(cmStep *s) {
    BT_Path::Path path(0, 5);
    return cm::minimumpath.locate_value(path, s) == s;
}

// One node: (minimum, maximum) instances, tasks per instance.
struct Shape {
    int min;
    int max;
    int tasks;
};

class DefaultScheduler : public ::testing::Test {
  protected:
    void SetUp() override {
        P();
        n = cmtest::unique_number();
    }
    void TearDown() override {
        cm &p = P();
        for (cmStep *s : steps)
            if (s->scheddMachine() != nullptr) cmtest::dropScheddOrders(s->scheddMachine());
        for (cmStep *s : steps) {
            if (s->state() != Step::TERMINATED) cmtest::terminate_step(p, s);
            s->rel_ref("test");
        }
        cmtest::offServerPath(p, machines);
        for (cmMachine *m : machines) m->rel_ref("test");
    }

    // An idle step of this test's user, group and class, queued as a
    // received step is.
    cmStep *step(Shape shape, const std::string &tag = "0", bool admit = true) {
        cmJob *job = cmtest::newJob(P(), 'd', n);
        job->_queue_date = static_cast<int>(time(nullptr)) - 100;
        cmStep *s = cmtest::newStep(job, 0, 'd', n);
        s->set_id(job->id() + "." + tag.c_str());
        s->addNode(cmtest::simpleNode(shape.min, shape.max, shape.tasks));
        s->_state = Step::IDLE;
        job->addStep(s);
        s->get_ref("test");
        steps.push_back(s);
        {
            cmtest::UpdateQueuesLock l(P());
            s->initialize();
        }
        // The orders for the job queue daemon are held on its queues (no
        // daemon runs): a sender that failed to reach it would take a
        // started step back to IDLE at any moment after its start.
        cmtest::holdScheddOrders(s->scheddMachine());
        if (admit) cmtest::admit_step(P(), s);
        return s;
    }

    // A machine on the server path that runs the class of `s` with `max`
    // initiators (priority: later machines come later on the path).
    cmMachine *machine(cmStep *s, int max = 4) {
        cm &p = P();
        const std::string name = "dexec" + std::to_string(n) + "_" + std::to_string(machines.size());
        cmMachine *m = cmMachine::get_machine(string(name.c_str()), "test");
        CM_MACHINE_LOCK(m);
        m->get_runclass(s->_class_rec)->max = max;
        m->machine_max_starters = 8;
        m->set_swap_space(1 << 20);
        m->set_disk(1 << 20);
        m->machprio = 1000.0f - static_cast<float>(machines.size());
        m->new_machprio = m->machprio;
        CM_MACHINE_UNLOCK(m);
        cmtest::onServerPath(p, m);
        machines.push_back(m);
        return m;
    }

    RunClassRec *runclass(cmMachine *m, cmStep *s) {
        return static_cast<RunClassRec *>(m->runclasses.find(const_cast<char *>(s->_class_rec->name())));
    }

    // assign_step of machine m to s under the locks the negotiation holds.
    int assign(cmMachine *m, cmStep *s, Vector<cmMachine *> &started) {
        Machine_Allocation *a = new Machine_Allocation();
        a->machine = m;
        a->get_ref("test");
        cmtest::UpdateQueuesLock l(P());
        CV_STEP_WRITE_LOCK(s);
        CM_MACHINE_LOCK(m);
        const int rc = P().assign_step(a, s, &started);
        CM_MACHINE_UNLOCK(m);
        CV_STEP_UNLOCK(s);
        a->rel_ref("test");
        return rc;
    }

    void start(cmStep *s) {
        cmtest::UpdateQueuesLock l(P());
        CV_STEP_WRITE_LOCK(s);
        P().start_step(s);
        CV_STEP_UNLOCK(s);
    }

    // Out of its queues, `state`, in again (a report of the step's end, or
    // a requeue).
    void requeue(cmStep *s, int state) { cmtest::move_step(P(), s, state); }

    int n = 0;
    std::vector<cmStep *> steps;
    std::vector<cmMachine *> machines;
};

// ---- the hold ---------------------------------------------------------------

TEST_F(DefaultScheduler, AParallelStepHoldsItsMachinesUntilItsMinimumOrMaximum) {
    struct After {
        int rc;         // assign_step's answer
        bool assigned;  // on the assigned queue
        bool minimum;   // on the minimum queue
        int started;    // machines whose load is to be raised
    };
    struct Case {
        const char *what;
        Shape shape;
        std::vector<After> steps;
    } const cases[] = {
        {"min 2 max 4",
         {2, 4, 1},
         {{0, true, false, 0}, {0, false, true, 2}, {0, false, true, 3}, {1, false, false, 4}}},
        {"min 2 max 2", {2, 2, 1}, {{0, true, false, 0}, {1, false, false, 2}}},
        {"min 1 max 4",
         {1, 4, 1},
         {{0, false, true, 1}, {0, false, true, 2}, {0, false, true, 3}, {1, false, false, 4}}},
        {"max 1", {1, 1, 1}, {{1, false, false, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = step(c.shape, std::to_string(&c - cases));
        std::vector<cmMachine *> ms;
        for (size_t i = 0; i < c.steps.size(); ++i) ms.push_back(machine(s));
        Vector<cmMachine *> started(0, 5);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const After &e = c.steps[i];
            EXPECT_EQ(assign(ms[i], s, started), e.rc) << "machine " << i;
            EXPECT_EQ(on_assigned_queue(s), e.assigned) << "machine " << i;
            EXPECT_EQ(on_minimum_queue(s), e.minimum) << "machine " << i;
            EXPECT_EQ(started.size(), e.started) << "machine " << i;
            EXPECT_TRUE(ms[i]->testFlag(cmMachine::STEP_ASSIGNED));
            EXPECT_EQ(s->machineListCount(), int(i + 1));
            // The hold: one initiator and one running step per machine.
            EXPECT_EQ(runclass(ms[i], s)->count.getReal(), 1);
            EXPECT_EQ(ms[i]->steps_running.getReal(), 1);
        }
        start(s);
        EXPECT_EQ(s->state(), Step::PENDING);
        requeue(s, Step::COMPLETED);
        for (cmMachine *m : ms) {
            EXPECT_EQ(runclass(m, s)->count.getReal(), 0);
            EXPECT_EQ(m->steps_running.getReal(), 0);
            EXPECT_EQ(m->tasks_running.getReal(), 0);
        }
    }
}

TEST_F(DefaultScheduler, AWaitingStepThatLosesItsMachinesGivesBackItsHold) {
    // On the assigned queue: requeued (as when its hold time passes), and
    // on the minimum queue: taken off it as well.
    for (Shape shape : {Shape{2, 2, 1}, Shape{1, 3, 1}}) {
        cmStep *s = step(shape, std::to_string(shape.min));
        cmMachine *m = machine(s);
        Vector<cmMachine *> started(0, 5);
        EXPECT_EQ(assign(m, s, started), 0);
        requeue(s, Step::IDLE);
        EXPECT_FALSE(on_assigned_queue(s));
        EXPECT_FALSE(on_minimum_queue(s));
        EXPECT_EQ(s->machineListCount(), 0);
        EXPECT_EQ(runclass(m, s)->count.getReal(), 0);
        EXPECT_EQ(m->steps_running.getReal(), 0);
        EXPECT_FALSE(s->testCmFlag(cmStep::CM_HOLDS_ASSIGNED));
    }
}

TEST_F(DefaultScheduler, AMachineLeavingTheServerPathReleasesTheStepsOnTheAssignedQueueOnly) {
    cmStep *waiting = step({2, 2, 1}, "0");
    cmStep *held = step({1, 2, 1}, "1");
    cmMachine *m = machine(waiting);
    CM_MACHINE_LOCK(m);
    m->get_runclass(held->_class_rec)->max = 4;
    CM_MACHINE_UNLOCK(m);
    Vector<cmMachine *> started(0, 5);
    EXPECT_EQ(assign(m, waiting, started), 0);
    EXPECT_EQ(assign(m, held, started), 0);
    waiting->_class_rec->flags &= ~ClassRec::CLASS_RESCAN;
    const double before = waiting->_rescan_time;
    P().release_assigned(m);
    EXPECT_EQ(waiting->machineListCount(), 0);
    EXPECT_FALSE(on_assigned_queue(waiting));
    EXPECT_GT(waiting->_rescan_time, before);
    EXPECT_TRUE(waiting->_class_rec->flags & ClassRec::CLASS_RESCAN);
    EXPECT_EQ(held->machineListCount(), 1);
    EXPECT_TRUE(on_minimum_queue(held));
    EXPECT_EQ(runclass(m, held)->count.getReal(), 1);
}

// ---- the IP adapter of a parallel step -------------------------------------------

TEST_F(DefaultScheduler, AParallelStepUsesTheIPAdapterOfItsHostAndGivesItBack) {
    // Each machine has two IP adapters: one answers to the machine's name,
    // the other to "alt<machine>". A node of three tasks.
    struct Case {
        const char *what;
        int type;                        // step type
        std::vector<std::string> hosts;  // host list ("@" stands for the machine)
        int index;                       // the node's host-list index
        int own, alt;                    // usages on the two adapters
    } const cases[] = {
        {"parallel, no host list", 1, {}, 0, 3, 0},
        {"parallel, host list entry", 1, {"@", "alt@"}, 1, 0, 3},
        {"parallel, index outside the host list", 1, {"alt@"}, 4, 3, 0},
        {"serial", 0, {}, 0, 0, 0},
    };
    for (const Case &c : cases) {
        for (bool holds : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (holds ? ", held then requeued" : ", started and completed"));
            const Shape shape = holds ? Shape{2, 2, 3} : Shape{1, 1, 3};
            cmStep *s = step(shape, std::to_string(&c - cases) + (holds ? "h" : "s"), false);
            s->set_stepType(c.type);
            cmMachine *m = machine(s);
            const std::string mname = m->name().chars();
            UiLink<Node> *nc = nullptr;
            Node *node = s->getFirstNode(nc);
            node->setHostListIndex(c.index);
            for (const std::string &h : c.hosts)
                s->addHostList(string((h == "@" ? mname : h == "alt@" ? "alt" + mname : h).c_str()));
            cmtest::admit_step(P(), s);
            CvAdapter *own = new CvAdapter(), *alt = new CvAdapter();
            own->setAdapterName(string("en0"));
            own->setInterfaceName(string(mname.c_str()));
            alt->setAdapterName(string("en1"));
            alt->setInterfaceName(string(("alt" + mname).c_str()));
            m->addAdapter(own);
            m->addAdapter(alt);

            Vector<cmMachine *> started(0, 5);
            EXPECT_EQ(assign(m, s, started), holds ? 0 : 1);
            EXPECT_EQ(own->useCount(), c.own);
            EXPECT_EQ(alt->useCount(), c.alt);
            NodeMachineUsage *u = node->findMachineUsage(m);
            ASSERT_NE(u, nullptr);
            ASSERT_EQ(int(u->adapters().size()), c.own + c.alt);
            for (const NodeMachineUsage::AdapterEntry &e : u->adapters()) {
                EXPECT_EQ(e.adapter, c.own > 0 ? own : alt);
                EXPECT_EQ(e.usage->_mode, AdapterReq::MODE_IP);
                EXPECT_EQ(e.usage->_window_id, -1);
                EXPECT_EQ(e.usage->_exclusive, 0);
                EXPECT_STREQ(e.usage->_owner.chars(), s->id().chars());
            }
            if (holds) {
                requeue(s, Step::IDLE);
            } else {
                start(s);
                // Counted in on the machine it held: still one use per task.
                EXPECT_EQ(own->useCount() + alt->useCount(), c.own + c.alt);
                requeue(s, Step::COMPLETED);
            }
            EXPECT_EQ(own->useCount(), 0);
            EXPECT_EQ(alt->useCount(), 0);
        }
    }
}

// ---- every total, once in and once out ------------------------------------------

TEST_F(DefaultScheduler, AStartedStepIsCountedInOnceAndOutOnce) {
    // Two instances of two tasks; each task asks for 100 of the machine's
    // memory and one licence of the cluster; the step asks for a user-space
    // window on each machine.
    cmStep *s = step({2, 2, 2}, "0", false);
    UiLink<Node> *nc = nullptr;
    UiLink<Task> *tc = nullptr;
    Task *t = s->getFirstNode(nc)->getFirstTask(tc);
    t->addResourceReq(string("ConsumableMemory"), 100);
    t->addResourceReq(string("Licenses"), 1);
    s->addAdapterReq(new AdapterReq(string("sn"), string("MPI"), AdapterReq::SHARED, AdapterReq::MODE_US, 1));
    cmtest::admit_step(P(), s);
    cmMachine *m[2] = {machine(s), machine(s)};
    CvSwitchAdapter *sw[2];
    for (int i = 0; i < 2; ++i) {
        m[i]->addResource(new CvResource(string("ConsumableMemory"), 1000));
        sw[i] = cmtest::addSwitchAdapter(m[i], ("sw" + std::to_string(i)).c_str(), 4);
    }
    CvResource *lic = CvConfigTree::cluster()->getResource("Licenses");

    struct Totals {
        const char *phase;
        int runclass, tasks, steps, windows;
        uint64_t memory, licences;
        int user_tasks, group_tasks, class_tasks, user_steps, class_steps, group_steps;
    };
    auto now = [&](const char *phase) {
        return Totals{phase,
                      runclass(m[0], s)->count.getReal(),
                      m[0]->tasks_running.getReal(),
                      m[0]->steps_running.getReal(),
                      sw[0]->heldWindows(),
                      m[0]->getResource("ConsumableMemory")->usedNow(),
                      lic->usedNow(),
                      s->_user_rec->cur_total_tasks.getReal(),
                      s->_group_rec->cur_total_tasks.getReal(),
                      s->_class_rec->cur_total_tasks.getReal(),
                      s->_user_rec->steps_running.getReal(),
                      s->_class_rec->steps_running.getReal(),
                      s->_group_rec->steps_running.getReal()};
    };
    const Totals expected[] = {
        {"before", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},    {"holding", 1, 0, 1, 1, 200, 4, 0, 0, 0, 0, 0, 0},
        {"pending", 2, 2, 1, 1, 200, 4, 4, 4, 4, 1, 1, 1}, {"running", 2, 2, 1, 1, 200, 4, 4, 4, 4, 1, 1, 1},
        {"completed", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    std::vector<Totals> seen;
    seen.push_back(now("before"));
    Vector<cmMachine *> started(0, 5);
    EXPECT_EQ(assign(m[0], s, started), 0);
    EXPECT_EQ(assign(m[1], s, started), 1);
    seen.push_back(now("holding"));
    start(s);
    seen.push_back(now("pending"));
    requeue(s, Step::RUNNING);
    seen.push_back(now("running"));
    requeue(s, Step::COMPLETED);
    seen.push_back(now("completed"));
    for (size_t i = 0; i < seen.size(); ++i) {
        const Totals &e = expected[i], &g = seen[i];
        SCOPED_TRACE(e.phase);
        EXPECT_EQ(g.runclass, e.runclass);
        EXPECT_EQ(g.tasks, e.tasks);
        EXPECT_EQ(g.steps, e.steps);
        EXPECT_EQ(g.windows, e.windows);
        EXPECT_EQ(g.memory, e.memory);
        EXPECT_EQ(g.licences, e.licences);
        EXPECT_EQ(g.user_tasks, e.user_tasks);
        EXPECT_EQ(g.group_tasks, e.group_tasks);
        EXPECT_EQ(g.class_tasks, e.class_tasks);
        EXPECT_EQ(g.user_steps, e.user_steps);
        EXPECT_EQ(g.class_steps, e.class_steps);
        EXPECT_EQ(g.group_steps, e.group_steps);
    }
    EXPECT_EQ(sw[1]->heldWindows(), 0);
    EXPECT_EQ(m[1]->getResource("ConsumableMemory")->usedNow(), 0u);
}

// No pass of the default scheduler resumes a preempted step: the cycle
// resumes a step released from its user's preemption on the machine it
// holds, once that machine has starters for its tasks again.
TEST_F(DefaultScheduler, AReleasedStepResumesOnItsMachineOnceItHasRoom) {
    cmStep *s = step({1, 1, 2});
    cmMachine *m = machine(s);
    Vector<cmMachine *> started(0, 5);
    ASSERT_EQ(assign(m, s, started), 1);
    start(s);
    requeue(s, Step::RUNNING);
    auto locked = [&](const std::function<void()> &f) {
        cmtest::UpdateQueuesLock l(P());
        CV_STEP_WRITE_LOCK(s);
        f();
        CV_STEP_UNLOCK(s);
    };
    locked([&] { s->preempt_hold(); });
    requeue(s, Step::PREEMPTED);
    EXPECT_EQ(m->tasks_running.getReal(), 0) << "a preempted step gives its starters back";
    auto cycle = [&] {
        cmtest::UpdateQueuesLock l(P());
        P().resume_preempted_steps();
    };
    cycle();
    EXPECT_EQ(s->state(), Step::PREEMPTED) << "a step its user keeps preempted stays so";
    locked([&] { s->preempt_unhold(); });
    // Another step took 7 of the machine's 8 starters: no room for its 2.
    m->tasks_running.increaseReal(7);
    cycle();
    EXPECT_EQ(s->state(), Step::PREEMPTED);
    m->tasks_running.decreaseReal(7);
    cycle();
    EXPECT_EQ(s->state(), Step::RESUME_PENDING);
    EXPECT_EQ(m->tasks_running.getReal(), 2) << "counted in again on its machine";
    EXPECT_EQ(P().sys_preempted_steppath.count(), 0);
}

// ---- the start --------------------------------------------------------------------

TEST_F(DefaultScheduler, StartEndTimesSaturateAndUnlimitedStepsStayOffTheWallClockQueues) {
    const time_t now = time(nullptr);
    struct Case {
        const char *what;
        int64_t hard, soft;
        bool hard_now;  // end near now + limit, else 2147483647
        bool queued;    // on the wall-clock queues
    } const cases[] = {
        {"ten minutes", 600, 300, true, true},
        {"past the int range", INT64_C(2147483647) - 5, INT64_C(3000000000), false, true},
        {"unlimited", -1, -1, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = step({1, 1, 1}, std::to_string(&c - cases), false);
        s->stepVars()->_wall_clock_limit.set_hard(c.hard);
        s->stepVars()->_wall_clock_limit.set_soft(c.soft);
        s->_expected_end_time = 17;
        s->_soft_limit_end_time = 18;
        s->_soft_limit_passed = 1;
        cmtest::admit_step(P(), s);
        cmMachine *m = machine(s);
        Vector<cmMachine *> started(0, 5);
        ASSERT_EQ(assign(m, s, started), 1);
        start(s);
        EXPECT_EQ(s->state(), Step::PENDING);
        EXPECT_EQ(s->_soft_limit_passed, 0);
        EXPECT_EQ(s->_dispatch_count, 1);
        EXPECT_GE(s->cmDispatchTime(), now);
        if (c.hard == -1) {
            EXPECT_EQ(s->_expected_end_time, 17);
            EXPECT_EQ(s->_soft_limit_end_time, 18);
        } else if (c.hard_now) {
            EXPECT_NEAR(s->_expected_end_time, now + c.hard, 2);
            EXPECT_NEAR(s->_soft_limit_end_time, now + c.soft, 2);
            EXPECT_EQ(s->_start_end_time, s->_expected_end_time);
        } else {
            EXPECT_EQ(s->_expected_end_time, 2147483647);
            EXPECT_EQ(s->_soft_limit_end_time, 2147483647);
        }
        cmtest::UpdateQueuesLock l(P());
        EXPECT_EQ(P().wallClockHardQueue.dequeue(s) != 0, c.queued);
        EXPECT_EQ(P().wallClockSoftQueue.dequeue(s) != 0, c.queued);
    }
}

// ---- the step tests of the negotiation ------------------------------------------

TEST_F(DefaultScheduler, TheStepTestsRunInOrderAndTheFirstFailingOneDecides) {
    struct Case {
        const char *what;
        int set;            // conditions, bits below
        int result;         // negotiate_steps' answer
        const char *first;  // the message of the deciding test
        const char *not_seen;
    };
    enum {
        STAMP = 1,
        REJECTED = 2,
        SCHEDD = 4,
        USER = 8,
        GROUP = 16,
        START = 32,
        MEMORY = 64,
        DISK = 128,
        REQ_FALSE = 256,
        REQ_UNKNOWN = 512,
        PREF_FALSE = 1024,
        SCHEDD_DOWN = 2048,
        SCALE_ACROSS = 4096
    };
    const Case cases[] = {
        {"stamp before rejection", STAMP | REJECTED, 0, "bypassed by machine", "was recently rejected"},
        // Only the backfill scheduler's synchronized passes place one.
        {"a scale-across step before rejection", SCALE_ACROSS | REJECTED, 0,
         "is a scale-across step, which only the BACKFILL scheduler schedules;", "was recently rejected"},
        {"a scale-across step that meets everything", SCALE_ACROSS, 0, "is a scale-across step",
         "assigned to step"},
        {"rejection before the daemon's limit", REJECTED | SCHEDD, 0, "was recently rejected",
         "Schedd on machine"},
        // A step whose job queue daemon went away waits: logged, skipped.
        {"daemon gone before its limit", SCHEDD_DOWN | SCHEDD, 0, "is not available.", "steps with maximum"},
        {"daemon before user", SCHEDD | USER, 0, "steps with maximum", "real steps"},
        {"user before group", USER | GROUP, 0, "User duser", "Group dgroup"},
        {"group before START", GROUP | START, 0, "Group dgroup", "Start expression"},
        {"START before memory", START | MEMORY, -1, "Start expression could not be evaluated",
         "large_page = M"},
        {"memory before disk", MEMORY | DISK, 0, "large_page = M", "disk space"},
        {"disk before requirements", DISK | REQ_UNKNOWN, 0, "disk space", "cannot yet be determined"},
        {"requirements undecided", REQ_UNKNOWN, -1, "Requirements cannot yet be determined",
         "Requirements FALSE"},
        {"requirements false", REQ_FALSE, 0, "Requirements FALSE", "cannot yet be determined"},
        {"preferences false in the preference pass", PREF_FALSE, 0, "Requirements FALSE", "bypassed"},
        {"everything met", 0, 1, "looking at step", "step skipped"},
    };
    cmStep *s = step({1, 1, 1});
    cmMachine *m = machine(s);
    cmMachine *schedd = s->scheddMachine();
    RunClassRec *rc = runclass(m, s);
    CvRunpolicy *policy = new CvRunpolicy();
    m->_run_policy = policy;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rc->run_stamp = (c.set & STAMP) ? s->_rescan_time + 1.0 : 0.0;
        while (RejectedStepMach *r = s->runPart()._rejections.delete_first()) delete r;
        if (c.set & REJECTED) s->runPart()._rejections.insert_last(new RejectedStepMach(nullptr, m));
        schedd->max_steps_scheduled = (c.set & SCHEDD) ? 0 : -1;
        if (c.set & SCHEDD_DOWN)
            s->setFlag(cmStep::SF_SCHEDD_DOWN);
        else
            s->clearFlag(cmStep::SF_SCHEDD_DOWN);
        s->_user_rec->max_steps_running = (c.set & USER) ? 0 : -1;
        s->_group_rec->maxjobs = (c.set & GROUP) ? 0 : -1;
        if (c.set & SCALE_ACROSS)
            s->stepVars()->_flags |= StepVars::SV_SCALE_ACROSS;
        else
            s->stepVars()->_flags &= ~StepVars::SV_SCALE_ACROSS;
        policy->set_start_text(string((c.set & START) ? "FALSE" : "TRUE"));
        s->stepVars()->seldomPart()._large_page = (c.set & MEMORY) ? 2 : 0;
        s->stepVars()->_disk = (c.set & DISK) ? (int64_t(1) << 30) : 0;
        s->stepVars()->_requirements = (c.set & REQ_UNKNOWN) ? "(NoSuchAttribute > 3)"
                                       : (c.set & REQ_FALSE) ? "(Disk < 0)"
                                                             : "";
        s->stepVars()->_preferences = (c.set & PREF_FALSE) ? "(Disk < 0)" : "";
        Machine_Allocation *a = new Machine_Allocation();
        a->machine = m;
        a->get_ref("test");
        cmStep *best = nullptr;
        cmtest::LogCapture log(D_PROC | D_NEGOTIATE | D_NOHEADER | D_ALWAYS, true);
        int result;
        {
            cmtest::UpdateQueuesLock l(P());
            CM_MACHINE_LOCK(m);
            result = P().negotiate_steps(a, rc, &s->_class_rec->waiting_queue, best, 1);
            CM_MACHINE_UNLOCK(m);
        }
        a->rel_ref("test");
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(best, c.result == 1 ? s : nullptr);
        EXPECT_TRUE(has(log, c.first)) << all(log);
        EXPECT_FALSE(has(log, c.not_seen)) << all(log);
    }
    // The skip-reason bits name the last limit met.
    EXPECT_EQ(s->flags() & (0x08000000 | 0x10000000), 0);
    s->_user_rec->max_steps_running = -1;
    s->_group_rec->maxjobs = -1;
}

TEST_F(DefaultScheduler, ARequirementOfAnyLengthIsEvaluatedWithoutBreakingTheCycle) {
    cmStep *s = step({1, 1, 1});
    cmMachine *m = machine(s);
    // 30,000 characters: a long chain of true comparisons.
    std::string req = "(Disk > 0)";
    while (req.size() < 30000) req += " && (Disk > 0)";
    s->stepVars()->_requirements = req.c_str();
    P().do_negotiations();
    EXPECT_EQ(s->state(), Step::PENDING);
    EXPECT_EQ(s->firstAssignedMachine(), m);
}

// The job builder names two machines or more as a set: the step goes to a
// machine of the set and to no other.
TEST_F(DefaultScheduler, ARequirementNamingASetOfMachinesPlacesTheStepOnAMember) {
    for (bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "the machine is in the set" : "the machine is not in the set");
        cmStep *s = step({1, 1, 1});
        cmMachine *m = machine(s);
        std::string req =
            std::string("(Machine == {\"elsewhere\" \"") + (listed ? m->name().chars() : "nowhere") + "\"} )";
        s->stepVars()->_requirements = req.c_str();
        cmtest::LogCapture log(D_NEGOTIATE | D_NOHEADER, true);
        P().do_negotiations();
        EXPECT_EQ(s->firstAssignedMachine(), listed ? m : nullptr) << all(log);
        EXPECT_FALSE(has(log, "cannot yet be determined")) << all(log);
    }
}

// ---- the cycle ----------------------------------------------------------------------

TEST_F(DefaultScheduler, ARunClassIsDeferredUntilStrictlyMoreThanTheRescanInterval) {
    cmStep *s = step({1, 1, 1});
    cmMachine *m = machine(s);
    RunClassRec *rc = runclass(m, s);
    const int interval = P().rescanQueueInterval();
    struct Case {
        int age;      // seconds since the defer stamp
        bool rescan;  // the class is scanned again
    } const cases[] = {{interval - 1, false}, {interval, false}, {interval + 1, true}, {interval + 30, true}};
    CvRunpolicy *policy = new CvRunpolicy();
    policy->set_start_text(string("FALSE"));  // nothing fits: the scan defers again
    m->_run_policy = policy;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.age);
        const long stamp = static_cast<long>(time(nullptr)) - c.age;
        rc->run_stamp = 1.0;
        rc->defer_stamp = stamp;
        rc->flags &= ~RunClassRec::RUNCLASS_RESCAN;
        s->_class_rec->flags &= ~ClassRec::CLASS_RESCAN;
        cmtest::LogCapture log(D_NEGOTIATE, true);
        P().do_negotiations();
        EXPECT_EQ(has(log, "defer time passed, will rescan all steps"), c.rescan);
        if (c.rescan) {
            EXPECT_GT(rc->run_stamp, 1.0);
            EXPECT_GE(rc->defer_stamp, static_cast<long>(time(nullptr)) - 2);
        } else {
            EXPECT_EQ(rc->run_stamp, 1.0);
            EXPECT_EQ(rc->defer_stamp, stamp);
        }
        EXPECT_TRUE(has(log, "Do_negotiations time = "));
    }
}

TEST_F(DefaultScheduler, TheMinimumQueueStartsOnlyInACycleWithoutCandidates) {
    // The held step and a serial step that still fits the second machine.
    cmStep *held = step({1, 3, 1}, "0");
    cmMachine *m0 = machine(held, 1);
    cmMachine *m1 = machine(held, 1);
    Vector<cmMachine *> started(0, 5);
    EXPECT_EQ(assign(m0, held, started), 0);
    ASSERT_TRUE(on_minimum_queue(held));
    cmStep *serial = step({1, 1, 1}, "1");

    // A cycle with a candidate (m1 goes to the serial step or to the held
    // step) starts nothing from the minimum queue.
    P().do_negotiations();
    EXPECT_EQ(held->state(), Step::IDLE);
    EXPECT_TRUE(on_minimum_queue(held));
    EXPECT_TRUE(held->machineListCount() == 2 || serial->state() == Step::PENDING);
    // The next finds no candidate (both run classes are full): the held
    // step starts with what it holds.
    P().do_negotiations();
    EXPECT_EQ(held->state(), Step::PENDING);
    EXPECT_FALSE(on_minimum_queue(held));
    EXPECT_EQ(held->firstAssignedMachine(), m0);
    // Exactly one start order.
    P().do_negotiations();
    EXPECT_EQ(held->_dispatch_count, 1);
    (void)m1;
}

// ---- memory of a waiting step ------------------------------------------------

// A step that only waits (queued, matched in every negotiation, never
// started) holds no run part: its preemption, checkpoint, report and
// order fields read the shared defaults. A step that is started beside it
// still goes through its negotiations as before.
TEST_F(DefaultScheduler, AStepThatOnlyWaitsHoldsNoRunPart) {
    // One initiator: one of the two steps starts, the other waits.
    cmStep *first = step({1, 1, 1}, "0");
    cmMachine *m = machine(first, 1);
    cmStep *second = step({1, 1, 1}, "1");
    for (int i = 0; i < 3; ++i) P().do_negotiations();
    cmStep *started = first->state() == Step::PENDING ? first : second;
    cmStep *waiting = started == first ? second : first;
    ASSERT_EQ(started->state(), Step::PENDING);
    EXPECT_EQ(started->firstAssignedMachine(), m);
    EXPECT_EQ(waiting->state(), Step::IDLE);
    EXPECT_FALSE(waiting->hasRunPart());
    EXPECT_EQ(waiting->run()._preempt_time, -1);
    EXPECT_EQ(waiting->run()._resume_time, -1);
    EXPECT_EQ(waiting->activeTransactionCount(), 0);
    EXPECT_EQ(waiting->hasPendingOrder(95), 0);
    requeue(waiting, Step::IDLE);
    EXPECT_FALSE(waiting->hasRunPart()) << "requeued";
}

// ---- reports that arrive while a pass runs ----------------------------------

// A start and a completion reported while a negotiation runs are filed by
// it between two machines: the machine the ended step left takes the next
// step in the same negotiation, once, and the ended step is counted out
// once and never matched again. A report of another kind (a vacate) waits
// for the negotiation's end, and so do the later reports of its step.
TEST_F(DefaultScheduler, AReportedEndFreesItsMachineForTheSameNegotiation) {
    cmStep *first = step({1, 1, 1}, "0");
    cmMachine *m = machine(first, 1);
    P().do_negotiations();
    ASSERT_EQ(first->state(), Step::PENDING);
    ASSERT_EQ(first->firstAssignedMachine(), m);
    cmStep *next = step({1, 1, 1}, "1");
    cmStep *later = step({1, 1, 1}, "2");
    UserRec *user = first->_user_rec;
    auto reported = [](cmStep *s, int code) {
        s->get_ref("void cm::processPendingStatusUpdate(cmStep*, AllCommands)");
        if (code == 10) s->_pending_completion_code = 0;
        P().pendingStatusUpdate(s, code);
    };
    reported(first, 9);
    reported(first, 10);
    {
        cmtest::LogCapture log(D_ALWAYS | D_NEGOTIATE, true);
        P().do_negotiations();
        const std::string text = all(log);
        const size_t filed = text.find("Filing 2 step reports during the scheduling pass.");
        ASSERT_NE(filed, std::string::npos) << text;
        EXPECT_LT(filed, text.find("Do_negotiations time = ")) << "filed before the negotiation ended";
    }
    EXPECT_TRUE(first->state() == Step::COMPLETED || first->state() == Step::TERMINATED)
        << Step::stateName(first->state());
    EXPECT_EQ(P().pendingStatusUpdates(), 0);
    EXPECT_EQ(next->state(), Step::PENDING) << "the freed machine, in the same negotiation";
    EXPECT_EQ(next->firstAssignedMachine(), m);
    EXPECT_EQ(later->state(), Step::IDLE);
    EXPECT_EQ(m->steps_running.getReal(), 1);
    EXPECT_EQ(runclass(m, first)->count.getReal(), 1);
    EXPECT_EQ(user->steps_running.getReal(), 1) << "one out, one in";

    // A vacate keeps the completion behind it until the negotiation ends.
    reported(next, 12);
    reported(next, 10);
    P().do_negotiations();
    EXPECT_EQ(next->state(), Step::PENDING);
    EXPECT_EQ(later->state(), Step::IDLE);
    EXPECT_EQ(P().pendingStatusUpdates(), 2);
    P().processPendingWork();
    EXPECT_EQ(next->state(), Step::IDLE) << "vacated; the completion after it is refused";
    EXPECT_EQ(P().pendingStatusUpdates(), 0);
    EXPECT_EQ(m->steps_running.getReal(), 0);
    EXPECT_EQ(user->steps_running.getReal(), 0);
}

}  // namespace
