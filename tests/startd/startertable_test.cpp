// The starter table on its own, inside a daemon object with a machine
// record of the test's: the node-wide order state and the state text it
// gives, the drain rules, the starter slots and class counts that entries
// take and give back, the prestarted starters' target and trimming, and
// the reject codes of the start path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <string>
#include <vector>
#include <memory>

#include "tests/support/capture_testutil.h"
#include "tests/support/process_testutil.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Status.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"
#include "startd/starters/StarterTable.h"
#include "startd/step/StartdStep.h"

namespace {

// A daemon object whose machine record allows `max` starters.
// The members go in reverse order: the daemon first, its timers stopped for
// good (a context update woken by a step's rejection may still be due), then
// the machine they use.
struct Node {
    std::unique_ptr<StartdMachine> owned{new StartdMachine()};
    StartdMachine *machine = owned.get();
    Startd daemon{1};
    explicit Node(int max = 4) {
        machine->runpolicy().max_starters = max;
        daemon.setLocalMachine(machine);
    }
    StarterTable &table() { return daemon.starterTable(); }
    // Under the machine's lock, as a reconfiguration sets it: the context
    // update that a rejection wakes reads the record meanwhile.
    bool setStart(const char *text) {
        machine->lock("test");
        const bool ok = machine->runpolicy().set_start_text(string(text));
        machine->unlock("test");
        return ok;
    }
    int inUse() { return machine->startd_running(); }
    CvRunclass *cls(const char *name) { return machine->runclass(name); }
};

// A pending step of its own job, `slots` starters of class `cls`.
struct TestStep {
    Job *job = new Job();
    StartdStep *step = new StartdStep(0);
    Status status;
    TestStep(const char *id, int key, const char *cls = "", int slots = 1) {
        job->get_ref("test");
        step->set_id(string(id));
        job->addStep(step);
        step->set_jobKey(key);
        step->className = cls;
        step->taskCount = slots;
        status.state(Status::PENDING);
        step->status = &status;
    }
    ~TestStep() {
        step->status = nullptr;
        job->rel_ref("test");
    }
};

TEST(StarterTableState, TheStateTextTakesTheStrongestOrder) {
    Node n;
    struct Case {
        unsigned bits;
        const char *text;
    } cases[] = {{0x700, "Suspend"}, {0x300, "Flush"}, {0x200, "Drain"}, {0x2200, "Drain"}, {0, "Idle"}};
    for (const Case &c : cases) {
        n.table().Global_Status = c.bits;
        string state("Idle");
        n.table().getGlobalStateInfo(state);
        EXPECT_STREQ(state.chars(), c.text) << std::hex << c.bits;
        EXPECT_EQ(n.table().startdStateOk(), c.bits == 0 ? 1 : 0) << std::hex << c.bits;
    }
}

TEST(StarterTableState, DrainRules) {
    // Before the daemon: its ContextTimer, woken by the drain, may log
    // until the daemon is gone.
    testutil::LogCapture log(D_ALWAYS | D_FULLDEBUG, true);
    Node n;
    StarterTable &t = n.table();
    int bad = 0;
    StarterTable::badAdaptersHook = [] { return 0; };
    // A switch-table drain: with no bad adapter and resume-on-recovery on,
    // nothing changes; with it off, 0x2200.
    StarterTable::resumeOnAdapterRecovery = 1;
    t.drain(1);
    EXPECT_EQ(t.flags(), 0u);
    StarterTable::resumeOnAdapterRecovery = 0;
    t.drain(1);
    EXPECT_EQ(t.flags(), 0x2200u);
    // An ordinary drain replaces it: adapter recovery no longer resumes.
    t.drain(0);
    EXPECT_EQ(t.flags(), 0x200u);
    EXPECT_NE(log.text().find("Already drained. DRAIN command ignored."), std::string::npos);
    t.resume();
    EXPECT_EQ(t.flags(), 0u);
    // A bad adapter drains even with resume-on-recovery on.
    StarterTable::resumeOnAdapterRecovery = 1;
    StarterTable::badAdaptersHook = [] { return 1; };
    t.drain(1);
    EXPECT_EQ(t.flags(), 0x2200u);
    // Suspend, flush and drain together; one resume lifts them all.
    t.flush();
    t.suspend();
    EXPECT_EQ(t.flags(), 0x2700u);
    t.resume();
    EXPECT_EQ(t.flags(), 0u);
    StarterTable::badAdaptersHook = nullptr;
    StarterTable::resumeOnAdapterRecovery = 0;
    (void)bad;
}

TEST(StarterTableState, AKillPostIsNeverLost) {
    Node n;
    StarterTable &t = n.table();
    t.postPrestarter(POST_UPDATE);
    t.postPrestarter(POST_RECONFIG);
    EXPECT_EQ(t.prestarter_event.code(), POST_UPDATE) << "a pending code is kept";
    t.drain(0);
    EXPECT_EQ(t.prestarter_event.code(), POST_KILL) << "a drain's kill replaces a pending update";
    t.postPrestarter(POST_UPDATE);
    EXPECT_EQ(t.prestarter_event.code(), POST_KILL);
}

TEST(StarterTableEntries, SlotsAndClassesComeAndGo) {
    Node n(4);
    StarterTable &t = n.table();
    n.machine->runpolicy().runclasses.push_back(CvRunclass(string("small"), 2, 0));
    TestStep a("h.1.0", 7, "small", 2), b("h.2.0", 7, "small"), c("h.3.0", -1, "unknown"),
        d("h.4.0", -1, "unknown"), e("h.5.0", -1, "small");
    e.status.state(Status::PREEMPTED);
    EXPECT_EQ(t.addEntry(a.step), 1);
    EXPECT_EQ(n.inUse(), 2);
    EXPECT_EQ(n.cls("small")->starters_inuse, 2);
    // Another step of the same job key is refused and not entered.
    EXPECT_EQ(t.addEntry(b.step), -2);
    EXPECT_EQ(b.status.state(), Status::REJECTED);
    EXPECT_EQ(t.count(), 1);
    EXPECT_EQ(n.inUse(), 2);
    // Key -1 is never a duplicate; an unknown class is made for the step.
    EXPECT_EQ(t.addEntry(c.step), 1);
    EXPECT_EQ(t.addEntry(d.step), 1);
    ASSERT_NE(n.cls("unknown"), nullptr);
    EXPECT_EQ(n.cls("unknown")->max_initiators, 0);
    EXPECT_EQ(n.cls("unknown")->starters_inuse, 2);
    // A preempted step is in the table but takes no slots.
    EXPECT_EQ(t.addEntry(e.step), 1);
    EXPECT_EQ(t.count(), 4);
    EXPECT_EQ(n.inUse(), 4);
    EXPECT_EQ(n.cls("small")->starters_inuse, 2);

    StartdStep *byId = t.getEntry(string("h.3.0"));
    EXPECT_EQ(byId, c.step);
    if (byId) byId->relJobRef("StarterTable::getEntry");
    c.step->StarterPid = 4242;
    StartdStep *byPid = t.getEntry(4242);
    EXPECT_EQ(byPid, c.step);
    if (byPid) byPid->relJobRef("StarterTable::getEntry");
    EXPECT_EQ(t.getEntry(4243), nullptr);
    c.step->StarterPid = 0;

    t.removeEntry(c.step);
    EXPECT_NE(n.cls("unknown"), nullptr) << "the class stays while a step of it is in use";
    t.removeEntry(d.step);
    EXPECT_EQ(n.cls("unknown"), nullptr) << "the made class goes with its last step";
    t.removeEntry(e.step);
    EXPECT_EQ(n.inUse(), 2) << "the preempted step gave nothing back";
    t.removeEntry(a.step);
    EXPECT_EQ(n.inUse(), 0);
    EXPECT_EQ(n.cls("small")->starters_inuse, 0);
    EXPECT_NE(n.cls("small"), nullptr) << "a configured class stays";
    EXPECT_EQ(t.count(), 0);
    EXPECT_EQ(t.ActiveJobCount(), 0);
}

TEST(StarterTableEntries, TraverseStopsAndCountsTheActiveStates) {
    Node n;
    StarterTable &t = n.table();
    TestStep a("h.1.0", -1), b("h.2.0", -1), c("h.3.0", -1);
    for (TestStep *s : {&a, &b, &c}) ASSERT_EQ(t.addEntry(s->step), 1);
    a.step->State = StartdStep::STARTD_JOB_PENDING;
    b.step->State = StartdStep::STARTD_JOB_SUSPENDED;
    c.step->State = StartdStep::STARTD_JOB_RUNNING;
    EXPECT_EQ(t.ActiveJobCount(), 2) << "pending and running count, suspended does not";
    struct Until : StarterTable::StepFunctor {
        StartdStep *stop;
        int calls = 0;
        int operator()(StartdStep *s) override {
            calls++;
            return s != stop;
        }
    } f;
    f.stop = b.step;
    EXPECT_EQ(t.traverse(f), b.step);
    EXPECT_EQ(f.calls, 2);
    f.stop = nullptr;
    f.calls = 0;
    EXPECT_EQ(t.traverse(f), nullptr);
    EXPECT_EQ(f.calls, 3);
    for (TestStep *s : {&a, &b, &c}) t.removeEntry(s->step);
}

TEST(StarterTablePrestarters, TheTarget) {
    struct Case {
        int max, dstg, in_use, dstg_in_use, configured, target;
    } cases[] = {
        {4, 0, 1, 0, 5, 3},  // the free slots
        {4, 0, 1, 0, 2, 2},  // the configured number
        {4, 0, 1, 0, 0, 0},  // none configured
        {4, 2, 6, 1, 5, 0},  // in use above the limits: never below 0
        {4, 2, 1, 1, 9, 4},  // data-staging slots count too
    };
    for (const Case &c : cases)
        EXPECT_EQ(StarterTable::prestarterTarget(c.max, c.dstg, c.in_use, c.dstg_in_use, c.configured),
                  c.target)
            << c.max << " " << c.dstg << " " << c.in_use << " " << c.dstg_in_use << " " << c.configured;
}

TEST(StarterTablePrestarters, TrimmingTakesTheNewestSpawnedFirst) {
    std::vector<StarterProcess *> all;
    for (int i = 0; i < 5; i++) all.push_back(new StarterProcess(nullptr, 0));
    std::vector<StarterProcess *> spawned = {all[0], all[1], all[2]}, available = {all[3], all[4]};
    std::vector<StarterProcess *> gone = StarterTable::trimPrestarters(spawned, available, 1);
    ASSERT_EQ(gone.size(), 4u);
    EXPECT_EQ(gone[0], all[2]);
    EXPECT_EQ(gone[1], all[1]);
    EXPECT_EQ(gone[2], all[0]);
    EXPECT_EQ(gone[3], all[4]) << "then the newer of the announced ones";
    ASSERT_EQ(available.size(), 1u);
    EXPECT_EQ(available[0], all[3]);
    EXPECT_TRUE(spawned.empty());
    EXPECT_TRUE(StarterTable::trimPrestarters(spawned, available, 0).size() == 1u && available.empty());
    for (StarterProcess *p : all) delete p;
}

TEST(StarterTableStarts, CommandLines) {
    using V = std::vector<string>;
    auto words = [](const V &v) {
        std::string s;
        for (const string &w : v) s += std::string(s.empty() ? "" : " ") + w.chars();
        return s;
    };
    EXPECT_EQ(words(StarterProcess::commandLine(0, string("h.1.0"), string("/c"), string(""))),
              "Corv_starter -p 195 -s h.1.0 -c /c");
    EXPECT_EQ(words(StarterProcess::commandLine(1, string(""), string("/c"), string("/core"))),
              "Corv_starter -p 195 -c /c -C /core");
    EXPECT_EQ(words(StarterProcess::commandLine(2, string("h.1.0"), string("/c"), string("/core"))),
              "Corv_starter -r -p 195 -s h.1.0 -c /c -C /core");
}

// The reject code of each refusal on the start path.
TEST(StarterTableStarts, RejectCodes) {
    Node n;
    StarterTable &t = n.table();
    n.machine->runpolicy().runclasses.push_back(CvRunclass(string("closed"), 2, 0, CvRunclass::FLAG_DRAINED));
    // Drained: 2, the class not even looked at.
    {
        TestStep s("h.1.0", -1, "nosuch");
        ASSERT_EQ(t.addEntry(s.step), 1);
        t.Global_Status = StarterTable::DRAIN;
        EXPECT_EQ(t.start_job_request(s.step), 2);
        t.Global_Status = 0;
        EXPECT_EQ(s.status.state(), Status::REJECTED);
        t.removeEntry(s.step);
    }
    // A drained class: 4.
    {
        TestStep s("h.2.0", -1, "closed");
        ASSERT_EQ(t.addEntry(s.step), 1);
        EXPECT_EQ(t.start_job_request(s.step), 4);
        t.removeEntry(s.step);
    }
    // PVM and NQS steps: 16 and 17, before the START expression (false
    // here) is tried.
    ASSERT_TRUE(n.setStart("1 == 0"));
    for (int type : {2, 3}) {
        TestStep s("h.3.0", -1);
        s.step->set_stepType(type);
        ASSERT_EQ(t.addEntry(s.step), 1);
        EXPECT_EQ(t.jobStarts(s.step), type == 2 ? 16 : 17);
        t.removeEntry(s.step);
    }
    {
        TestStep s("h.4.0", -1);
        ASSERT_EQ(t.addEntry(s.step), 1);
        EXPECT_EQ(t.jobStarts(s.step), 5) << "START is false";
        s.status.state(Status::COMPLETED);
        EXPECT_EQ(t.jobStarts(s.step), 3) << "already terminated";
        t.removeEntry(s.step);
    }
    ASSERT_TRUE(n.setStart(""));
}

// A checkpointing step is rejected with 20 where the configuration turns
// checkpointing off; with it on (the default) or for a step that does not
// checkpoint the start goes on (to the START expression, false here).
TEST(StarterTableStarts, ACheckpointingStepIs20WhereCheckpointingIsOff) {
    struct Case {
        const char *setting;  // CKPT_ENABLED line, "" for none
        int checkpoint;       // the step's checkpoint setting
        int code;
    };
    const Case cases[] = {
        {"CKPT_ENABLED = false\n", 3, 20},
        {"CKPT_ENABLED = false\n", 5, 20},
        {"CKPT_ENABLED = false\n", 2, 5},
        {"CKPT_ENABLED = true\n", 3, 5},
        {"", 3, 5},
    };
    for (const Case &c : cases) {
        cvtest::TempDir d;
        const std::string conf = d.path + "/corv.conf";
        std::ofstream(conf) << "ADMIN_FILE = corv.admin\nLOG = " << d.path << "\n" << c.setting;
        std::ofstream(d.path + "/corv.admin") << "default: type = class\ndefault: type = user\ndefault: type "
                                                 "= group\ndefault: type = machine\n";
        string why;
        ASSERT_EQ(CvConfigTree::read(conf.c_str(), &why), 0) << why.chars();
        Node n;
        StarterTable &t = n.table();
        ASSERT_TRUE(n.setStart("1 == 0"));
        TestStep s("h.5.0", -1);
        s.step->stepVars()->_checkpoint = c.checkpoint;
        ASSERT_EQ(t.addEntry(s.step), 1);
        EXPECT_EQ(t.jobStarts(s.step), c.code) << c.setting << " checkpoint " << c.checkpoint;
        t.removeEntry(s.step);
    }
}

StarterTable *g_table = nullptr;
StartdStep *g_removed = nullptr;

TEST(StarterTableStarts, AStepRemovedDuringTheEnergyWaitEndsWith7) {
    Node n;
    StarterTable &t = n.table();
    TestStep s("h.1.0", -1);
    ASSERT_EQ(t.addEntry(s.step), 1);
    g_table = &t;
    // The wait runs with no lock held: another thread's removal of the
    // step (its lock free) goes through.
    StarterTable::energyWaitHook = [](StartdStep *step) {
        g_removed = step;
        g_table->removeEntry(step);
    };
    SemaphoreConfig::instance().pr();
    EXPECT_EQ(t.jobStarts(s.step), 7);
    SemaphoreConfig::instance().v();
    StarterTable::energyWaitHook = nullptr;
    EXPECT_EQ(g_removed, s.step);
    EXPECT_EQ(t.count(), 0);
}

TEST(StarterTableStarts, AStartDuringShutdownIs3WithoutTheStepLock) {
    Node n;
    StarterTable &t = n.table();
    TestStep s("h.1.0", -1);
    ASSERT_EQ(t.addEntry(s.step), 1);
    n.daemon.setShuttingDownForTest();
    // Held here: a start that took it would never return.
    CV_STEP_WRITE_LOCK(s.step);
    EXPECT_EQ(t.jobStarts(s.step), 3);
    CV_STEP_UNLOCK(s.step);
    t.removeEntry(s.step);
}

// /proc's start time of a process (clock ticks since boot), and its
// state letter (0 when gone).
unsigned long long start_ticks(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t p = all.rfind(')');
    if (p == std::string::npos) return 0;
    const char *q = all.c_str() + p + 2;
    for (int item = 2; item < 21 && q; item++) {
        q = strchr(q, ' ');
        if (q) q++;
    }
    return q ? strtoull(q, nullptr, 10) : 0;
}

char state_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t p = all.rfind(')');
    return p == std::string::npos || p + 2 >= all.size() ? 0 : all[p + 2];
}

int read_pid(int fd) {
    int pid = 0;
    return read(fd, &pid, sizeof pid) == (ssize_t)sizeof pid ? pid : 0;
}

// A dead starter's leftovers: what its session holds and what the caller
// knew as its descendants is killed; a process started after the starter
// ended (a pid reused) is not, though it is in the session, nor one whose
// pid the caller knew from a process that started at another time (its
// walk was older than the pid's reuse, as on a busy machine).
TEST(StarterTableLeftovers, OnlyWhatStartedBeforeTheEndIsKilled) {
    // The timers of the earlier tests' daemons end first: the children
    // forked here set up the threads' shared state again.
    ASSERT_TRUE(cvtest::library_threads_ended());
    int to_leader[2], from_leader[2];
    ASSERT_EQ(pipe(to_leader), 0);
    ASSERT_EQ(pipe(from_leader), 0);
    const pid_t outside = fork();
    if (outside == 0) {
        setsid();
        pause();
        _exit(0);
    }
    const pid_t reused = fork();
    if (reused == 0) {
        setsid();
        pause();
        _exit(0);
    }
    const pid_t leader = fork();
    if (leader == 0) {
        setsid();
        const pid_t early = fork();
        if (early == 0) {
            pause();
            _exit(0);
        }
        if (write(from_leader[1], &early, sizeof early) < 0) _exit(1);
        char go;
        if (read(to_leader[0], &go, 1) != 1) _exit(1);
        const pid_t late = fork();
        if (late == 0) {
            pause();
            _exit(0);
        }
        if (write(from_leader[1], &late, sizeof late) < 0) _exit(1);
        pause();
        _exit(0);
    }
    const int early = read_pid(from_leader[0]);
    ASSERT_GT(early, 1);
    unsigned long long ended = 0;
    for (int i = 0; i < 100 && (ended = start_ticks(early)) == 0; i++) usleep(10000);
    for (int i = 0; i < 100 && start_ticks(reused) == 0; i++) usleep(10000);
    ended = std::max({ended, start_ticks(outside), start_ticks(reused)});
    ASSERT_GT(ended, 0u);
    // The later process starts some ticks after the "end".
    usleep(100000);
    ASSERT_EQ(write(to_leader[1], "g", 1), 1);
    const int late = read_pid(from_leader[0]);
    ASSERT_GT(late, 1);
    for (int i = 0; i < 100 && start_ticks(late) == 0; i++) usleep(10000);
    ASSERT_GT(start_ticks(late), ended);

    EXPECT_EQ(
        StarterTable::killLeftovers(
            leader, ended, {{(int)outside, start_ticks(outside)}, {(int)reused, start_ticks(reused) - 1}}),
        2);
    for (int i = 0; i < 100 && state_of(early) != 'Z' && state_of(early) != 0; i++) usleep(10000);
    EXPECT_TRUE(state_of(early) == 'Z' || state_of(early) == 0) << "the session's process is killed";
    int st = 0;
    EXPECT_EQ(waitpid(outside, &st, 0), outside);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "the known descendant is killed";
    const char late_state = state_of(late);
    EXPECT_TRUE(late_state != 0 && late_state != 'Z') << "a process younger than the end is left alone";
    const char reused_state = state_of(reused);
    EXPECT_TRUE(reused_state != 0 && reused_state != 'Z') << "a process that took a known pid is left alone";
    kill(reused, SIGKILL);
    waitpid(reused, &st, 0);
    EXPECT_NE(state_of(leader), 'Z') << "the starter's own pid is never signalled";
    kill(-leader, SIGKILL);
    waitpid(leader, &st, 0);
    for (int fd : {to_leader[0], to_leader[1], from_leader[0], from_leader[1]}) close(fd);
}

}  // namespace
