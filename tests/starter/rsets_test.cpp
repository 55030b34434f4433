// Resource sets on the machine that runs a step: the named CPU sets of the
// library (made, refused, bound to a real process, freed), and the job
// manager giving each task instance the CPUs its placement chose, binding
// the processes the tasks report and freeing the sets at the clean-up.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cvapi/model/CpuManager.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/objects/BitArray.h"
#include "cvapi/process/CvCpuSet.h"
#include "starter/jobmgr/ParallelMgr.h"
#include "starter/jobmgr/StatusMgr.h"
#include "starter/jobmgr/TaskInstance.h"

namespace {

// The CPUs the process (0: this one) may run on, in ascending order; {-1}
// when the system does not say.
std::vector<int> affinity_of(pid_t pid) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    std::vector<int> cpus;
    if (sched_getaffinity(pid, sizeof(mask), &mask) != 0) return {-1};
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &mask)) cpus.push_back(c);
    return cpus;
}

std::vector<int> allowed_cpus() { return affinity_of(0); }

// A child that waits to be killed.
struct Sleeper {
    Sleeper() {
        pid = fork();
        if (pid == 0) {
            pause();
            _exit(0);
        }
    }
    ~Sleeper() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid;
};

TEST(CpuSets, MadeRefusedBoundAndFreed) {
    const std::vector<int> cpus = allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    ASSERT_GE(cpus.front(), 0);
    const std::vector<int> one = {cpus.back()};
    struct Row {
        const char *what;
        const char *name;
        std::vector<int> cpus;
        int rc;
    } rows[] = {
        {"a set of one CPU", "t.1", one, 0},
        {"the same name again", "t.1", {cpus.front()}, -1},
        {"no name", "", one, -1},
        {"no CPU", "t.2", {}, -1},
        {"a CPU id below 0", "t.3", {-1}, -1},
        {"a CPU id beyond what a process can be bound to", "t.4", {CPU_SETSIZE}, -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(CvCpuSet::allocCpuSet(string(r.name), r.cpus), r.rc);
    }
    EXPECT_EQ(CvCpuSet::cpus(string("t.1")), one) << "the first set keeps its CPUs";
    EXPECT_TRUE(CvCpuSet::cpus(string("t.2")).empty());

    Sleeper child;
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(CvCpuSet::attach(string("t.1"), child.pid), 0);
    EXPECT_EQ(affinity_of(child.pid), one);
    EXPECT_EQ(affinity_of(0), cpus) << "only the attached process is bound";
    EXPECT_EQ(CvCpuSet::attach(string("no.such.set"), child.pid), -1);

    EXPECT_EQ(CvCpuSet::freeCpuSet(string("t.1")), 0);
    EXPECT_EQ(CvCpuSet::freeCpuSet(string("t.1")), -1) << "freed once";
    EXPECT_EQ(CvCpuSet::attach(string("t.1"), child.pid), -1) << "a freed set binds nothing";
    EXPECT_EQ(CvCpuSet::allocCpuSet(string("t.1"), {cpus.front()}), 0) << "a freed name is free again";
    EXPECT_EQ(CvCpuSet::freeCpuSet(string("t.1")), 0);
}

// A parallel step with one node on this machine running two tasks, placed
// on the CPUs of `placed` (one usage per task; empty: placed without sets).
Job *placed_job(const std::vector<std::vector<int>> &placed) {
    Job *job = new Job();
    job->get_ref("test");
    job->set_id("node9.7");
    job->credential()->setUid(getuid());
    JobStep *s = new JobStep();
    s->set_id("node9.7.0");
    s->set_stepType(1);
    Node *node = new Node();
    NodeMachineUsage *u = node->addMachine(new CvMachine(JobMgr::localMachineName()), 2);
    for (const std::vector<int> &cpus : placed) {
        BitArray b(CPU_SETSIZE);
        for (int c : cpus) b.set(c);
        u->addCpuUsage(new CpuUsage(b));
    }
    Task *t = new Task();
    t->set_num_tasks(2);
    t->set_executable("/bin/task");
    node->addTask(t);
    s->addNode(node);
    job->addStep(s);
    return job;
}

TEST(TaskResourceSets, EachTaskIsBoundToItsPlacedCpusUntilTheCleanUp) {
    const std::vector<int> cpus = allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    ASSERT_GE(cpus.front(), 0);
    const std::vector<int> first = {cpus.front()}, second = {cpus.back()};
    Job *job = placed_job({first, second});
    {
        ParallelMgr m(job);
        m.setupTaskProcessAttrs();
        StatusMgr *st = m.statusMgr();
        EXPECT_EQ(st->rsetFlag, 1);
        EXPECT_STREQ(st->rsetList().chars(), "node9.7.0.0 node9.7.0.1 ");
        EXPECT_EQ(CvCpuSet::cpus(string("node9.7.0.0")), first);
        EXPECT_EQ(CvCpuSet::cpus(string("node9.7.0.1")), second);

        // The tasks report their processes: each is bound to its own set.
        Sleeper a, b;
        ASSERT_GT(a.pid, 0);
        ASSERT_GT(b.pid, 0);
        int pids[2] = {static_cast<int>(a.pid), static_cast<int>(b.pid)};
        m.updateTaskPids(pids, 2);
        EXPECT_EQ(affinity_of(a.pid), first);
        EXPECT_EQ(affinity_of(b.pid), second);

        m.cleanupTaskProcessAttrs();
        EXPECT_TRUE(CvCpuSet::cpus(string("node9.7.0.0")).empty()) << "freed at the clean-up";
        EXPECT_TRUE(CvCpuSet::cpus(string("node9.7.0.1")).empty());
    }
    job->rel_ref("test");

    // Placed without sets: nothing is made, recorded or bound.
    job = placed_job({});
    {
        ParallelMgr m(job);
        m.setupTaskProcessAttrs();
        EXPECT_EQ(m.statusMgr()->rsetFlag, 0);
        EXPECT_STREQ(m.statusMgr()->rsetList().chars(), "");
        Sleeper a;
        int pids[1] = {static_cast<int>(a.pid)};
        m.updateTaskPids(pids, 1);
        EXPECT_EQ(affinity_of(a.pid), cpus);
        m.cleanupTaskProcessAttrs();
    }
    job->rel_ref("test");
}

}  // namespace
