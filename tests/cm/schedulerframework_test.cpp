// The scheduler framework: the scheduling domains of the classes over the
// server path, the start-class limits of a rule, the most tasks the
// cluster-wide limits allow a step (with its reasons), the wall-clock
// queues by state, and the two halves of the adapter test with the default
// negotiation's own adapter test.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/StartClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/sched/Placement.h"
#include "cm/sched/Scheduler.h"
#include "tests/support/cm_testutil.h"
#include "cvapi/model/Adapter.h"

namespace {

// Checks what the schedulers decide from machines, classes, limits and adapters, by setting up
// that state directly and calling one scheduler method at a time. P() builds the process object on
// its first call and hands the same one to all tests, so the server path, the class records and
// the wall-clock queues live on from test to test. For this reason tests take their machines off
// the path, put limits back to -1 and empty the queues they filled. The StepsOfATest fixture makes
// initialized steps that are in no queue, and the tests then set limits, states or adapters on
// them.
cm &P() {
    static cm *p = cmtest::newScheduledProcess("cm-schedframe", "FLOATING_RESOURCES = Licenses(4)\n",
                                               new HoldandDefer());
    return *p;
}

// Looks the class up under the write lock of the class path and returns the bare pointer after
// unlocking. The domain test calls this with the server path locked, which makes the class path
// the inner of the two locks; code that takes both in the other order could deadlock with it.
ClassRec *class_rec(const std::string &name) {
    cm &p = P();
    CV_WRITE_LOCK(p.classpath.lock(), "classpath");
    ClassRec *c = p.classpath.do_get(const_cast<char *>(name.c_str()));
    CV_UNLOCK(p.classpath.lock(), "classpath");
    return c;
}

// ---- domains --------------------------------------------------------------------

TEST(SchedulerFramework, DomainsAreNumberedInOneGreedyPassOverTheServerPath) {
    cm &p = P();
    // In the second row ca and cb first get a domain each, and then a machine with both gives them
    // one number, yet num_domains stays 2. The count is therefore of the domains opened during the
    // pass, not of the different numbers left at its end.
    struct Case {
        const char *what;
        std::vector<std::vector<const char *>> machines;  // classes per machine, in server-path order
        int domains;
        std::vector<std::pair<const char *, const char *>> same;  // classes that share a number
    } const cases[] = {
        {"no shared class", {{"ca"}, {"cb"}}, 2, {}},
        {"a later machine of both keeps two", {{"ca"}, {"cb"}, {"ca", "cb"}}, 2, {{"ca", "cb"}}},
        {"a shared class joins", {{"ca", "cb"}, {"cb"}}, 1, {{"ca", "cb"}}},
        {"machines without classes add none", {{}, {"ca"}}, 1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<cmMachine *> ms;
        CV_WRITE_LOCK(p.serverpath.lock(), "serverpath");
        for (size_t i = 0; i < c.machines.size(); ++i) {
            // The name holds the row and the position, as in dom1_2, so no row is handed a machine
            // from an earlier one with that machine's classes.
            cmMachine *m = cmMachine::get_machine(
                string(("dom" + std::to_string(&c - cases) + "_" + std::to_string(i)).c_str()), "test");
            for (const char *cls : c.machines[i]) m->get_runclass(class_rec(cls))->max = 1;
            // Priorities fall by one per machine (100, 99, 98), in line with the order in which
            // the row lists them. The result depends on that order: with the machine of both
            // classes first, the second row would open a single domain.
            m->machprio = 100.0f - float(i);
            p.serverpath.do_enqueue(m);
            ms.push_back(m);
        }
        // Released before scheduler_init, so that its pass over the server path does not run
        // inside this thread's own write lock.
        CV_UNLOCK(p.serverpath.lock(), "serverpath");
        Scheduler s(Scheduler::BACKFILL);
        s.scheduler_init();
        EXPECT_EQ(s.num_domains, c.domains);
        for (const auto &pair : c.same)
            EXPECT_EQ(class_rec(pair.first)->domain, class_rec(pair.second)->domain);
        CV_WRITE_LOCK(p.serverpath.lock(), "serverpath");
        for (cmMachine *m : ms) {
            // The reference named test is kept until the end of the loop body, so the machine is
            // still there for the dequeue and for the removal of its classes.
            m->rel_ref(nullptr);
            p.serverpath.do_dequeue(m);
            // Both names are tried on each machine, and a machine without the class is skipped
            // through the null result. The record is taken out of the list before it is deleted,
            // so the list is not left with a pointer to freed memory.
            for (const char *cls : {"ca", "cb"}) {
                RunClassRec *rc = static_cast<RunClassRec *>(m->runclasses.find(const_cast<char *>(cls)));
                if (rc != nullptr) {
                    m->runclasses.remove(const_cast<char *>(cls));
                    delete rc;
                }
            }
            m->rel_ref("test");
        }
        CV_UNLOCK(p.serverpath.lock(), "serverpath");
    }
}

TEST(SchedulerFramework, TheDefaultAndApiSchedulersChangeNothingOnAMachineChange) {
    P();
    cmMachine *m = cmMachine::get_machine(string("informed"), "test");
    // 5 cannot be mistaken for a current time, so finding it again shows that neither scheduler
    // wrote the stamp.
    m->change_stamp = 5;
    HoldandDefer d;
    API_scheduler a;
    EXPECT_EQ(d.domainChangedTime(), 1);
    d.inform_changes(m);
    a.inform_changes(m);
    EXPECT_EQ(m->change_stamp, 5);
    EXPECT_EQ(d.domainChangedTime(), 1);
    Scheduler base(Scheduler::BACKFILL);
    base.inform_changes(m);
    // The base class stamps the machine with the current time. A margin of two seconds is allowed
    // because the clock may move on between the stamp and this call.
    EXPECT_GE(m->change_stamp, static_cast<int>(time(nullptr)) - 2);
    // The scheduler's own time must equal the machine's stamp exactly, so one reading of the clock
    // has to serve both.
    EXPECT_EQ(base.domainChangedTime(), m->change_stamp);
    EXPECT_EQ(base.NumberOfBits, 32);
    m->rel_ref("test");
}

// ---- start classes ---------------------------------------------------------------

TEST(SchedulerFramework, StartClassLimitsForAllClassesAndTheClass) {
    ClassRec *cls = class_rec("startcls");
    // INT_MAX stands for no limit. The result tells whether an entry applied, which the rule's
    // mere presence does not: a rule for another class alone gives false and leaves both limits at
    // INT_MAX.
    struct Case {
        const char *what;
        std::vector<std::pair<const char *, int>> entries;  // none: no rule
        bool rule;
        bool matched;
        int all, own;
    } const cases[] = {
        {"no rule", {}, false, false, INT_MAX, INT_MAX},
        {"allclasses", {{"allclasses", 3}}, true, true, 3, INT_MAX},
        {"AllClasses, as the configuration may spell it", {{"AllClasses", 3}}, true, true, 3, INT_MAX},
        {"ALLCLASSES", {{"ALLCLASSES", 1}}, true, true, 1, INT_MAX},
        {"the class", {{"startcls", 2}}, true, true, INT_MAX, 2},
        {"neither", {{"other", 1}}, true, false, INT_MAX, INT_MAX},
        {"a later entry wins", {{"startcls", 1}, {"startcls", 4}}, true, true, INT_MAX, 4},
        {"both", {{"allclasses", 2}, {"other", 9}, {"startcls", 5}}, true, true, 2, 5},
    };
    Scheduler s(Scheduler::HOLD_AND_DEFER);
    for (const Case &c : cases) {
        StartClassRec rule;
        for (const auto &e : c.entries) {
            // Names and counts are parallel lists, the count of an entry standing at the place of
            // its name, so the two are filled in the same step.
            rule.names.insert_last(new string(e.first));
            rule.counts.insert(e.second);
        }
        // Started at 0, which no row expects, so the test also shows that both outputs are written
        // when there is no rule or no match.
        int all = 0, own = 0;
        EXPECT_EQ(s.getStartClassConstraints(c.rule ? &rule : nullptr, cls, all, own), c.matched) << c.what;
        EXPECT_EQ(all, c.all) << c.what;
        EXPECT_EQ(own, c.own) << c.what;
    }
}

// ---- cluster-wide task maximum -----------------------------------------------------

class StepsOfATest : public ::testing::Test {
  protected:
    // The process must exist before a step is made. The number goes into the names of jobs and
    // machines, which keeps one test from finding those of another.
    void SetUp() override {
        P();
        n = cmtest::unique_number();
    }
    void TearDown() override {
        // Gives back the reference that step() took on each step; the steps are therefore valid up
        // to the end of the test body.
        for (cmStep *s : steps) s->rel_ref("test");
    }
    // An initialized (not queued) step of `nodes` nodes of minimum `min`
    // and one task of `tasks` instances each.
    cmStep *step(int nodes, int min, int tasks, uint64_t licences = 0) {
        // The order counts: nodes and their resource requests first, then the step is added to its
        // job, and initialize comes last, when the step is complete.
        cmJob *job = cmtest::newJob(P(), 'f', n);
        cmStep *s = cmtest::newStep(job, 0, 'f', n);
        for (int i = 0; i < nodes; ++i) {
            Node *node = cmtest::simpleNode(min, min, tasks);
            if (licences != 0) {
                UiLink<Task> *tc = nullptr;
                node->getFirstTask(tc)->addResourceReq(string("Licenses"), licences);
            }
            s->addNode(node);
        }
        job->addStep(s);
        s->get_ref("test");
        steps.push_back(s);
        // Held until the function returns, so initialize runs under the lock that guards changes
        // to the queues.
        cmtest::UpdateQueuesLock l(P());
        s->initialize();
        return s;
    }
    int n = 0;
    std::vector<cmStep *> steps;
};

TEST_F(StepsOfATest, TheClusterWideLimitsCapTheTasksAndSayWhy) {
    // -1 means no limit, and the result is the smallest limit that applies: 8, 5 and 6 give 5, and
    // the reason names the group. A limit of 30 is returned as it is but gives no reason, as the
    // step wants 8 tasks. The process has 4 floating Licenses, so 2 per task allow 4 / 2 = 2
    // tasks. A job limit of 0 gives 0 even beside a task limit of 9.
    struct Case {
        const char *what;
        int user_tasks, group_tasks, class_tasks, uclass_tasks;
        int user_jobs, class_jobs;
        uint64_t licences;  // per task
        int scheduler;
        int max;
        const char *reason;  // a line of the reason text (null: none)
    } const cases[] = {
        {"unlimited", -1, -1, -1, -1, -1, -1, 0, Scheduler::HOLD_AND_DEFER, INT_MAX, nullptr},
        {"the user's tasks", 3, -1, -1, -1, -1, -1, 0, Scheduler::HOLD_AND_DEFER, 3,
         "max_total_tasks = 3 for user fuser"},
        {"the smallest of them", 8, 5, 6, -1, -1, -1, 0, Scheduler::HOLD_AND_DEFER, 5,
         "max_total_tasks = 5 for group fgroup"},
        {"a limit above the need says nothing", 30, -1, -1, -1, -1, -1, 0, Scheduler::HOLD_AND_DEFER, 30,
         nullptr},
        {"the class-user limit only under backfill", -1, -1, -1, 2, -1, -1, 0, Scheduler::HOLD_AND_DEFER,
         INT_MAX, nullptr},
        {"the class-user limit under backfill", -1, -1, -1, 2, -1, -1, 0, Scheduler::BACKFILL, 2,
         "max_total_tasks = 2 for class fclass"},
        {"class maxjobs 0", -1, -1, -1, -1, -1, 0, 0, Scheduler::HOLD_AND_DEFER, 0,
         "maxjob = 0 for class fclass"},
        {"user maxjobs 0 beats a task limit", 9, -1, -1, -1, 0, -1, 0, Scheduler::HOLD_AND_DEFER, 0,
         "maxjob = 0 for user fuser"},
        {"floating resources", -1, -1, -1, -1, -1, -1, 2, Scheduler::HOLD_AND_DEFER, 2,
         "Floating consumable resources can only support 2 tasks"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Two nodes of minimum 2, two tasks each: 8 tasks wanted.
        cmStep *s = step(2, 2, 2, c.licences);
        s->_user_rec->max_total_tasks = c.user_tasks;
        s->_group_rec->max_total_tasks = c.group_tasks;
        s->_class_rec->max_total_tasks = c.class_tasks;
        s->_uclass_rec->max_total_tasks = c.uclass_tasks;
        s->_user_rec->max_steps_running = c.user_jobs;
        s->_class_rec->maxjobs = c.class_jobs;
        // Emptied so that the text compared below comes from this call alone; rows without a
        // reason expect it to stay empty.
        s->_static_reasons = "";
        Scheduler sched(c.scheduler);
        cmtest::LogCapture log(D_RESERVATION | D_NEGOTIATE, true);
        EXPECT_EQ(sched.getMaxTasksPossibleOnCluster(s), c.max);
        const std::string why = s->_static_reasons.chars();
        if (c.reason != nullptr)
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        else
            EXPECT_EQ(why, "");
        // One log line per call, in the unlimited row too. The text contains the method's
        // signature, so a changed return type or parameter has to be followed here.
        EXPECT_EQ(log.count("AR: int Scheduler::getMaxTasksPossibleOnCluster(cmStep*): step "), 1);
        // The expected texts name the same user, group and class for each step, so their records
        // can serve other steps as well, and a limit left behind could cap those.
        s->_user_rec->max_total_tasks = -1;
        s->_user_rec->max_steps_running = -1;
        s->_group_rec->max_total_tasks = -1;
        s->_class_rec->max_total_tasks = -1;
        s->_class_rec->maxjobs = -1;
    }
}

TEST_F(StepsOfATest, TheWallClockQueuesFollowTheState) {
    // A limit of -1 means that there is none, and the step is then kept out of that queue. Pending
    // and running steps are queued, a starting one is not, even with both limits set.
    struct Case {
        int64_t hard, soft;
        int state;
        bool hard_queued, soft_queued;
    } const cases[] = {
        {600, 300, Step::PENDING, true, true},    {600, -1, Step::RUNNING, true, false},
        {-1, 300, Step::RUNNING, false, true},    {-1, -1, Step::RUNNING, false, false},
        {600, 300, Step::STARTING, false, false},
    };
    HoldandDefer sched;
    for (const Case &c : cases) {
        cmStep *s = step(1, 1, 1);
        s->stepVars()->_wall_clock_limit.set_hard(c.hard);
        s->stepVars()->_wall_clock_limit.set_soft(c.soft);
        s->_state = c.state;
        // Far ahead: the queues must not come due under the test.
        s->_expected_end_time = static_cast<int>(time(nullptr)) + 3600;
        s->_soft_limit_end_time = s->_expected_end_time;
        sched.manage_wallclockqueue(s);
        // Taken off by the states that leave the queues.
        const bool hard = P().wallClockHardQueue.dequeue(s) != 0;
        const bool soft = P().wallClockSoftQueue.dequeue(s) != 0;
        EXPECT_EQ(hard, c.hard_queued) << c.hard << "/" << c.soft << " in " << c.state;
        EXPECT_EQ(soft, c.soft_queued) << c.hard << "/" << c.soft << " in " << c.state;
        // The check above removed the step, so it is put back; otherwise the completed state would
        // find nothing to take off, and the last check would pass without proving anything.
        if (hard) P().wallClockHardQueue.enqueue(s);
        s->_state = Step::COMPLETED;
        sched.manage_wallclockqueue(s);
        EXPECT_EQ(P().wallClockHardQueue.dequeue(s), 0);
    }
    // The API scheduler keeps no wall-clock queues.
    API_scheduler api;
    cmStep *s = step(1, 1, 1);
    s->stepVars()->_wall_clock_limit.set_hard(600);
    s->_state = Step::RUNNING;
    // The same running step with a hard limit would be queued by HoldandDefer, so the empty queue
    // is due to the scheduler and not to the step.
    api.manage_wallclockqueue(s);
    EXPECT_EQ(P().wallClockHardQueue.dequeue(s), 0);
}

// ---- adapter tests ------------------------------------------------------------------

TEST_F(StepsOfATest, TheAdapterTestCountsTasksAndClearsTheAdaptersNotNeeded) {
    // Three windows give 3 tasks. With two requirements and two adapters the first adapter serves
    // both, and the second is left with none. A requirement for the network ib finds no adapter
    // and gives 0, unless the step's use is already real: then the scheduler sets no limit and
    // returns INT_MAX. In second_cleared, -1 means that it is not checked.
    struct Case {
        const char *what;
        std::vector<const char *> networks;  // one user-space requirement per entry
        int adapters;                        // switch adapters of 3 windows on "sn"
        bool real;                           // the step's use is already real
        int result;
        int second_cleared;  // 1: the second adapter's allocation is empty
    } const cases[] = {
        {"no requirement, no adapter", {}, 0, false, INT_MAX, -1},
        {"one requirement", {"sn"}, 1, false, 3, -1},
        {"two served by the first adapter", {"sn", "sn"}, 2, false, 3, 1},
        {"another network", {"ib"}, 1, false, 0, -1},
        {"use already real", {"ib"}, 1, true, INT_MAX, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = step(1, 1, 1);
        for (const char *net : c.networks)
            s->addAdapterReq(
                new AdapterReq(string(net), string("MPI"), AdapterReq::SHARED, AdapterReq::MODE_US, 1));
        if (c.real) s->setCmFlag(cmStep::CM_CONSUMES_REAL_RESOURCES);
        cmMachine *m = cmMachine::get_machine(
            string(("adp" + std::to_string(n) + std::to_string(&c - cases)).c_str()), "test");
        std::vector<CvSwitchAdapter *> as;
        for (int i = 0; i < c.adapters; ++i)
            as.push_back(cmtest::addSwitchAdapter(m, ("sw" + std::to_string(i)).c_str(), 3));
        // Held by a reference of the test, because the adapter allocations are read from it after
        // the call, and released before the machine it points to.
        Machine_Allocation *a = new Machine_Allocation();
        a->machine = m;
        a->get_ref("test");
        UiLink<Node> *nc = nullptr;
        Node *node = s->getFirstNode(nc);
        HoldandDefer sched;
        EXPECT_EQ(sched.check_adapter_usage(s, node, a, 0, 2), c.result);
        // Also guards the index: a second adapter exists just in the row that sets this to 1.
        if (c.second_cleared == 1) {
            EXPECT_EQ(a->getAdapterAllocation(*as[0])->satisfiedCount(), 2);
            EXPECT_EQ(a->getAdapterAllocation(*as[1])->satisfiedCount(), 0);
        }
        // The default negotiation's own test asks the adapters whatever the
        // step's use.
        if (!c.real) {
            // Asked with the allocation that the scheduler's test has already worked on, and it
            // must come to the same number. The row with real use is left out, as there the two
            // tests differ.
            EXPECT_EQ(P().check_adapter_usage(s, node, a, 0, 2), c.result);
        }
        a->rel_ref("test");
        m->rel_ref("test");
    }
}

TEST_F(StepsOfATest, TheDefaultAdapterTestJoinsTheAdaptersErrors) {
    cmStep *s = step(1, 1, 1);
    s->addAdapterReq(new AdapterReq(string("sn"), string("MPI"), AdapterReq::SHARED, AdapterReq::MODE_US, 1));
    cmMachine *m = cmMachine::get_machine(string(("down" + std::to_string(n)).c_str()), "test");
    // Both adapters are on the right network with free windows, so not being ready is the one
    // thing that rules them out.
    cmtest::addSwitchAdapter(m, "swa", 3)->setReady(0);
    cmtest::addSwitchAdapter(m, "swb", 3)->setReady(0);
    Machine_Allocation *a = new Machine_Allocation();
    a->machine = m;
    a->get_ref("test");
    UiLink<Node> *nc = nullptr;
    cmtest::LogCapture log(D_NEGOTIATE | D_ALWAYS, true);
    EXPECT_EQ(P().check_adapter_usage(s, s->getFirstNode(nc), a, 0, 2), 0);
    EXPECT_EQ(log.count("Adapter swa is not ready."), 1);
    EXPECT_EQ(log.count("Adapter swb is not ready."), 1);
    // Each adapter's error appears once, but the closing line appears once for both together: the
    // errors are gathered over all adapters before the refusal is logged.
    EXPECT_EQ(log.count("cannot service adapter requirements for step."), 1);
    a->rel_ref("test");
    m->rel_ref("test");
}

TEST_F(StepsOfATest, TheStartedHalfAsksTheAdaptersTheStepRunsOn) {
    cmStep *s = step(1, 1, 1);
    s->addAdapterReq(new AdapterReq(string("sn"), string("MPI"), AdapterReq::SHARED, AdapterReq::MODE_US, 1));
    // The state is what makes the scheduler ask the held adapters at time 0; a step that has not
    // started would be tested as a new placement.
    s->_state = Step::RUNNING;
    cmMachine *m = cmMachine::get_machine(string(("run" + std::to_string(n)).c_str()), "test");
    CvSwitchAdapter *sw = cmtest::addSwitchAdapter(m, "swr", 2);
    UiLink<Node> *nc = nullptr;
    Node *node = s->getFirstNode(nc);
    NodeMachineUsage *u = node->addMachine(m, 1);
    // The step holds window 0 through its machine usage, but the use is not recorded on the
    // adapter. Both windows are therefore free to a new placement, which gives the 2 at time 1,
    // while the held adapter answers 1 at time 0.
    u->addAdapter(sw, cmtest::windowUsage(sw, 0));
    Machine_Allocation *a = new Machine_Allocation();
    a->machine = m;
    a->get_ref("test");
    HoldandDefer sched;
    // Now (0) a running step asks the adapters it holds; for the service
    // times 1 to 3 the placement is tested as a new one (two free windows).
    struct Case {
        int ready;
        int when;
        int result;
    } const cases[] = {{1, 0, 1}, {0, 0, 0}, {1, 1, 2}, {0, 3, 0}};
    for (const Case &c : cases) {
        // Set in each row, since the rows share the adapter and one that is not ready would
        // otherwise spoil the next.
        sw->setReady(c.ready);
        EXPECT_EQ(sched.check_adapter_usage(s, node, a, c.when, 2), c.result)
            << c.ready << " when " << c.when;
    }
    a->rel_ref("test");
    // The usages refer to the machine and its adapter, so they are cleared from the node before
    // the machine is released.
    node->clearMachineUsages();
    m->rel_ref("test");
}

// Whether the adapters could serve a step at all (service time 1, the task
// vector map and node selection's first look) does not count what other
// steps use: a machine whose windows are all taken, or whose adapter another
// step holds exclusively, stays usable for a step that waits for it. Now (0)
// that use counts.
TEST_F(StepsOfATest, AtServiceTimeOneTheAdaptersCountWhatTheyHaveNotWhatIsFree) {
    // At time 1 user space still gets 2, the number of windows the adapter has. IP takes no
    // window, so nothing bounds it there and the answer is INT_MAX, while another step's exclusive
    // use brings it down to 0 at time 0.
    struct Case {
        const char *what;
        int mode;
        bool other_exclusive;  // the other step's use is exclusive
        int now, at_all;
    } const cases[] = {
        {"user space, both windows taken", AdapterReq::MODE_US, false, 0, 2},
        {"user space, taken exclusively", AdapterReq::MODE_US, true, 0, 2},
        {"IP, the adapter taken exclusively", AdapterReq::MODE_IP, true, 0, INT_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = step(1, 1, 1);
        s->addAdapterReq(new AdapterReq(string("sn"), string("MPI"), AdapterReq::SHARED, c.mode, 1));
        cmMachine *m = cmMachine::get_machine(
            string(("full" + std::to_string(n) + "_" + std::to_string(&c - cases)).c_str()), "test");
        CvSwitchAdapter *sw = cmtest::addSwitchAdapter(m, "swf", 2);
        std::vector<CvAdapterUsage *> others;
        for (int w = 0; w < 2; ++w) {
            CvAdapterUsage *u = cmtest::windowUsage(sw, w);
            // The owner is a step other than the one tested, so these windows count as taken by
            // somebody else.
            u->_owner = "other.1.0";
            u->_exclusive = c.other_exclusive ? 1 : 0;
            u->get_ref("test");
            // recordUsage returns null when the use was accepted. The test stops otherwise,
            // because the expected 0 at time 0 depends on both windows being taken.
            ASSERT_EQ(sw->recordUsage(*u), nullptr);
            others.push_back(u);
        }
        UiLink<Node> *nc = nullptr;
        Node *node = s->getFirstNode(nc);
        HoldandDefer sched;
        for (int when : {0, 1}) {
            // A new allocation for each time, so that what the test at time 0 left in it cannot
            // influence the answer at time 1.
            Machine_Allocation *a = new Machine_Allocation();
            a->machine = m;
            a->get_ref("test");
            EXPECT_EQ(sched.check_adapter_usage(s, node, a, when, 2), when == 0 ? c.now : c.at_all)
                << "when " << when;
            EXPECT_EQ(P().check_adapter_usage(s, node, a, when, 2), when == 0 ? c.now : c.at_all)
                << "when " << when;
            a->rel_ref("test");
        }
        for (CvAdapterUsage *u : others) {
            // Taken off the adapter first, while the usage is still held and the machine still
            // exists; the references are dropped after that.
            sw->releaseUsage(*u, 0);
            u->rel_ref("test");
        }
        m->rel_ref("test");
    }
}

}  // namespace
