// The step's and tasks' states in the starter, without processes: how the
// master task's end decides the step's state and message, how a child's
// start-up failure is judged by the tasks already started, preemption
// across changes, the orders of a step already ended, and the switch
// windows kept in the status file.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include <vector>

#include "cvapi/model/Job.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Status.h"
#include "cvapi/files/StatusFile.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/SwitchTable.h"
#include "starter/StarterProcess.h"
#include "starter/jobmgr/SerialMgr.h"
#include "starter/jobmgr/StatusMgr.h"
#include "tests/support/capture_testutil.h"

namespace {

// A task process whose wait status (and CPU seconds) the test sets.
class EndedTask : public TaskProcess {
  public:
    // The status is the raw word waitpid would give, not an exit code: 3 << 8 is an exit with code
    // 3, a bare SIGSEGV is death by signal 11. No process stands behind the object.
    EndedTask(JobMgr *m, int kind, int status, int user_seconds = 0, int system_seconds = 0)
        : TaskProcess(m, kind) {
        _status = status;
        // Whole seconds alone are set here. The usage test expects microsecond sums of 0, so the
        // fields left alone must be zero from the base class.
        _usage.ru_utime.tv_sec = user_seconds;
        _usage.ru_stime.tv_sec = system_seconds;
    }
};

// A job of one step, one node and one task with as many instances as the test asks for. It is
// built by make() and not by SetUp(), because the tests need different task counts and the table
// tests build a new one for each row.
struct States : ::testing::Test {
    Job *job = nullptr;
    SerialMgr *mgr = nullptr;
    // Borrowed from mgr and gone with it; make() sets it again.
    StatusMgr *sm = nullptr;

    // Overwrites job and mgr without freeing them, so a second call in one test needs a TearDown()
    // before it.
    void make(int tasks) {
        job = new Job();
        // Pairs with the rel_ref("test") in TearDown(); the job is not deleted directly.
        job->get_ref("test");
        job->set_id("node7.42");
        JobStep *s = new JobStep();
        s->set_id("node7.42.0");
        // These four numbers are the ones the SIGXCPU and SIGXFSZ messages are expected to quote.
        s->stepVars()->_cpu_limit.set_soft(10);
        s->stepVars()->_cpu_limit.set_hard(20);
        s->stepVars()->_file_limit.set_soft(1000);
        s->stepVars()->_file_limit.set_hard(2000);
        Node *n = new Node();
        Task *t = new Task();
        t->set_num_tasks(tasks);
        t->set_executable("/bin/prog");
        n->addTask(t);
        s->addNode(n);
        job->addStep(s);
        // The tree down to the task is finished before the manager is made from it; the tests then
        // find their instances, as many as asked for, in taskInstances().
        mgr = new SerialMgr(job);
        sm = mgr->statusMgr();
        sm->stepInitialization();
    }
    // The manager goes before the job it was made from. The table tests also call this by hand
    // after a row and then null both pointers, since gtest runs it once more at the end of the
    // test and would otherwise free them twice.
    void TearDown() override {
        delete mgr;
        if (job) job->rel_ref("test");
    }
    Status *status() { return sm->statusRec(); }
    // Joined without a separator, so a search finds its text whichever message holds it.
    std::string messages() {
        std::string all;
        for (int i = 0; i < status()->messageCount(); ++i) all += status()->message(i).chars();
        return all;
    }
};

TEST_F(States, TheMasterTasksEndDecidesTheStepsStateAndMessage) {
    struct Case {
        // Raw wait status, so the row with 3 << 8 expects 768 back from exitStatus() while its
        // message speaks of code 3.
        int wait_status;
        // Tells the two SIGXCPU rows apart: with 1 the step ends REMOVED and says nothing, with 0
        // it ends COMPLETED with the soft limit message.
        int soft_flag;
        int step_state;
        int task_state;
        const char *message;  // null: none
        // Compared only where a message is expected; in the other rows the 0 is not looked at.
        int level;
    } cases[] = {
        {0, 0, Status::COMPLETED, TaskInstance::ENDED, "exited normally and returned an exit code of 0", 1},
        {3 << 8, 0, Status::COMPLETED, TaskInstance::ENDED, "exited normally and returned an exit code of 3",
         1},
        {SIGKILL, 0, Status::COMPLETED, TaskInstance::ENDED, nullptr, 0},
        {SIGUSR1, 0, Status::COMPLETED, TaskInstance::ENDED, nullptr, 0},
        {SIGXCPU, 1, Status::REMOVED, TaskInstance::REMOVED, nullptr, 0},
        {SIGXCPU, 0, Status::COMPLETED, TaskInstance::ENDED,
         "Soft cpu limit exceeded. Soft limit 10, Hard limit 20", 2},
        {SIGXFSZ, 0, Status::COMPLETED, TaskInstance::ENDED,
         "Soft file limit exceeded. Soft limit 1000, Hard limit 2000", 2},
        {SIGSEGV, 0, Status::COMPLETED, TaskInstance::ENDED,
         "The program, /bin/prog, terminated with a signal 11", 2},
    };
    // A step that has ended keeps its terminated state, so a row cannot reuse the step of the row
    // before.
    for (const Case &k : cases) {
        make(1);
        sm->setupComplete();
        TaskInstance *ti = mgr->taskInstances()[0];
        sm->masterRunning(ti);
        EXPECT_EQ(Status::RUNNING, status()->state());
        // Has to be set before masterTaskCompleted(), where the outcome is decided.
        sm->softLimitFlag = k.soft_flag;
        EndedTask p(mgr, StarterProcess::MASTER_TASK, k.wait_status);
        // Links the process to its instance, whose state is checked below.
        p._instance = ti;
        sm->masterTaskCompleted(&p);
        EXPECT_EQ(k.step_state, status()->state()) << k.wait_status;
        EXPECT_EQ(k.task_state, ti->state()) << k.wait_status;
        EXPECT_EQ(k.wait_status, status()->exitStatus());
        if (k.message) {
            EXPECT_NE(std::string::npos, messages().find(k.message)) << messages();
            EXPECT_EQ(k.level, status()->messageLevel());
        } else {
            EXPECT_EQ(0, status()->messageCount()) << messages();
        }
        TearDown();
        job = nullptr;
        mgr = nullptr;
    }
}

// The job's usage is what its tasks used, added up; a helper the starter
// ran and reaped for itself (here a child that spends CPU) is not the job's.
TEST_F(States, TheJobsUsageAddsUpItsTasksAndLeavesOutTheStartersHelpers) {
    // The helper burns CPU time and is then reaped, so its time counts among this process's
    // children. A sum taken from the usage of reaped children would contain it; one taken from the
    // tasks' own figures does not.
    const pid_t helper = fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
        // clock() counts CPU time and not elapsed time, so the loop really uses about 0.2 seconds
        // however busy the machine is.
        const clock_t until = clock() + CLOCKS_PER_SEC / 5;
        while (clock() < until) {
        }
        // Leaves without the exit handlers and buffered output that the child copied from the test
        // program.
        _exit(0);
    }
    ASSERT_EQ(waitpid(helper, nullptr, 0), helper);
    make(2);
    sm->setupComplete();
    sm->taskStarted(mgr->taskInstances()[0]);
    sm->masterRunning(mgr->taskInstances()[1]);
    EndedTask task(mgr, StarterProcess::TASK, 0, 2, 1);
    task._instance = mgr->taskInstances()[0];
    sm->taskCompleted(&task);
    EndedTask master(mgr, StarterProcess::MASTER_TASK, 0, 3, 0);
    master._instance = mgr->taskInstances()[1];
    sm->masterTaskCompleted(&master);
    const Rusage &u = status()->jobRusage();
    // 2 from the task and 3 from the master; the system time is 1 + 0.
    EXPECT_EQ(u.utime_sec, 5);
    // The helper's fifth of a second would show up here as roughly 200000.
    EXPECT_EQ(u.utime_usec, 0);
    EXPECT_EQ(u.stime_sec, 1);
    EXPECT_EQ(u.stime_usec, 0);
}

TEST_F(States, AStartFailureAfterMoreThanOneStartedTaskRemovesRatherThanRejects) {
    struct Case {
        // The limit lies between 1 and 2: with one task started the failure still rejects, with
        // two it removes.
        int started;
        int result;
        int task_state;
    } cases[] = {{0, Status::REJECTED, TaskInstance::REJECTED},
                 {1, Status::REJECTED, TaskInstance::REJECTED},
                 {2, Status::REMOVED, TaskInstance::REMOVED}};
    for (const Case &k : cases) {
        // Three instances, so that the failing one, index 2, is never among those started, even in
        // the row with two.
        make(3);
        sm->setupComplete();
        for (int i = 0; i < k.started; ++i) sm->taskStarted(mgr->taskInstances()[i]);
        // One or two of three tasks give SOME_RUNNING; the full number would give RUNNING, as the
        // next test shows with two of two.
        EXPECT_EQ(k.started == 0 ? Status::READY : Status::SOME_RUNNING, status()->state());
        TaskInstance *failing = mgr->taskInstances()[2];
        EndedTask p(mgr, StarterProcess::TASK, 255 << 8);
        p._instance = failing;
        EXPECT_EQ(k.result, sm->processStartupFailed(&p, string("cannot exec"))) << k.started;
        EXPECT_EQ(k.task_state, failing->state()) << k.started;
        TearDown();
        job = nullptr;
        mgr = nullptr;
    }
}

TEST_F(States, AnErrorAfterTwoStartedTasksVacatesTheStep) {
    make(2);
    sm->setupComplete();
    sm->taskStarted(mgr->taskInstances()[0]);
    sm->taskStarted(mgr->taskInstances()[1]);
    EXPECT_EQ(Status::RUNNING, status()->state());
    // REJECTED is what the caller asks for, but with two tasks already started the step and its
    // tasks end as VACATED.
    mgr->stepError(string("broken\n"), Status::REJECTED);
    EXPECT_EQ(Status::VACATED, status()->state());
    EXPECT_EQ(TaskInstance::VACATED, mgr->taskInstances()[0]->state());
}

TEST_F(States, WhilePreemptedAChangeOnlyMovesTheStateToReturnTo) {
    make(1);
    sm->setupComplete();
    sm->masterRunning(mgr->taskInstances()[0]);
    sm->stepPreempt();
    EXPECT_EQ(Status::PREEMPTED, status()->state());
    // Kept aside while the step is preempted: the visible state stays, and stepUnpreempt() then
    // returns to SOME_RUNNING and not to the RUNNING from before the preemption.
    sm->changeStepState(Status::SOME_RUNNING);
    EXPECT_EQ(Status::PREEMPTED, status()->state());
    sm->stepUnpreempt();
    EXPECT_EQ(Status::SOME_RUNNING, status()->state());
    // A kill while preempted leaves the kill's state, the tasks removed.
    sm->stepPreempt();
    mgr->killOrder();
    EXPECT_EQ(Status::REMOVED, status()->state());
    EXPECT_EQ(TaskInstance::REMOVED, mgr->taskInstances()[0]->state());
}

TEST_F(States, OrdersOfAnEndedStepAreLoggedAndIgnored) {
    make(1);
    sm->setupComplete();
    testutil::LogCapture log(D_ALWAYS | D_STARTER);
    // There is no process to wait for, so the step is REMOVED by the time the call returns and the
    // orders below meet an ended step.
    mgr->killOrder();
    ASSERT_EQ(Status::REMOVED, status()->state());
    EXPECT_NE(std::string::npos, messages().find("Received kill order, step will be terminated."));
    mgr->vacateOrder();
    mgr->removeOrder();
    mgr->rejectOrder("again");
    mgr->flushOrder();
    mgr->completeOrder();
    mgr->suspendOrder();
    mgr->resumeOrder();
    EXPECT_EQ(Status::REMOVED, status()->state());
    // The names are spelled as the log spells them; a count of exactly 1 also catches an order
    // logged twice.
    for (const char *order : {"Vacate", "Remove", "Reject", "Flush", "Complete", "Suspend", "Resume"})
        EXPECT_EQ(1, log.count(std::string(order) +
                               " order is being ignored, step is already in a terminated state "
                               "(REMOVED)."))
            << order;
    // With no process left the kill went straight to the end of the step.
    EXPECT_EQ(1, log.count("Terminating step with no active processes"));
}

TEST_F(States, SuspendAndResumeWithoutProcessesKeepTheStateToReturnTo) {
    make(1);
    sm->setupComplete();
    sm->masterRunning(mgr->taskInstances()[0]);
    mgr->suspendOrder();
    EXPECT_EQ(Status::SUSPENDED, status()->state());
    mgr->resumeOrder();
    EXPECT_EQ(Status::RUNNING, status()->state());
}

}  // namespace

namespace {

// The windows a table loaded on one adapter are what a restarted starter
// finds again in the status file, and nothing once the tables went.
TEST(SwitchWindows, TheLoadedWindowsOfEachAdapterComeBackFromTheStatusFile) {
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X's.
    char tmpl[] = "/tmp/cv_swstat.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const string dir(tmpl);
    JobStep step;
    step.set_id("node7.42.0");
    StatusFile file(dir, step.id());
    ASSERT_EQ(file.create(), StatusFile::OK);
    CvSwitchTable mpi, kemu;
    // Adapter and window ids are paired by position: 1 with 4, 2 with 5, 2 with 6. The repeated 2
    // is therefore wanted.
    for (int id : {1, 2, 2}) mpi.adapterIds().insert(id);
    for (int w : {4, 5, 6}) mpi.windowIds().insert(w);
    kemu.adapterIds().insert(2);
    kemu.windowIds().insert(9);
    {
        StatusMgr sm(&step, &file, nullptr);
        // Loaded on adapter 2, the table contributes 5 and 6; window 4 belongs to adapter 1 and is
        // left out, which is why that list stays empty below.
        sm.switchTableLoaded(&mpi, 2);
        sm.switchTableLoaded(&kemu, 2);
        // A flag and not a count: two tables are loaded.
        EXPECT_EQ(sm.tableLoaded, 1);
        EXPECT_EQ(sm.adapterWindowList(2).size(), 3);
        EXPECT_EQ(sm.adapterWindowList(1).size(), 0);
    }
    std::vector<int> restored;
    {
        // A new manager on the same file plays the restarted starter; what it knows can come only
        // from restore().
        StatusMgr again(&step, &file, nullptr);
        ASSERT_EQ(again.restore(), 0);
        EXPECT_EQ(again.tableLoaded, 1);
        SimpleVector<int> &w = again.adapterWindowList(2);
        // Copied out, as the list belongs to a manager that ends with this block.
        for (int i = 0; i < w.size(); ++i) restored.push_back(w[i]);
        again.switchTableUnloaded();
    }
    // 5 and 6 from the first table, then 9 from the second, in the order of loading.
    EXPECT_EQ(restored, (std::vector<int>{5, 6, 9}));
    // A third manager shows that the unloading reached the file and not just the memory of the
    // second.
    StatusMgr after(&step, &file, nullptr);
    ASSERT_EQ(after.restore(), 0);
    EXPECT_EQ(after.tableLoaded, 0);
    EXPECT_EQ(after.adapterWindowList(2).size(), 0);
    // The file goes first, since rmdir takes only an empty directory.
    file.remove();
    rmdir(tmpl);
}

// The virtual interfaces mounted for a step come back to a restarted
// starter, every one of them, so that its clean-up can take them down.
TEST(VirtualInterfaces, TheMountedInterfacesComeBackFromTheStatusFile) {
    char tmpl[] = "/tmp/cv_vifstat.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const string dir(tmpl);
    JobStep step;
    step.set_id("node7.42.0");
    StatusFile file(dir, step.id());
    ASSERT_EQ(file.create(), StatusFile::OK);
    {
        StatusMgr sm(&step, &file, nullptr);
        // Two calls, so that a record which kept just the latest name would be noticed.
        sm.vipInterfaceMounted(string("ib0:1"));
        sm.vipInterfaceMounted(string("ib0:2"));
    }
    std::vector<std::string> restored;
    {
        StatusMgr again(&step, &file, nullptr);
        ASSERT_EQ(again.restore(), 0);
        EXPECT_EQ(again.vipMounted, 1);
        for (int i = 0; i < again.vipInterfaces.size(); ++i)
            restored.push_back(again.vipInterfaces[i].chars());
        // Must clear the names in the file too; the manager made below reads them afresh.
        again.vipInterfacesUnmounted();
    }
    EXPECT_EQ(restored, (std::vector<std::string>{"ib0:1", "ib0:2"}));
    StatusMgr after(&step, &file, nullptr);
    ASSERT_EQ(after.restore(), 0);
    EXPECT_EQ(after.vipMounted, 0);
    EXPECT_EQ(after.vipInterfaces.size(), 0);
    file.remove();
    rmdir(tmpl);
}

}  // namespace
