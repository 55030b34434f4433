// The parallel and MPICH managers without processes: how the master
// starter judges the tasks' ends (counted, or one request to end the step),
// when a slave starter sends them,
// which reported pids a task takes, the hosts of the machine file in task
// order and the file itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "cvapi/files/CkptCntlFile.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/CvConnStream.h"
#include "starter/StarterProcess.h"
#include "starter/jobmgr/MpichMgr.h"
#include "starter/jobmgr/StatusMgr.h"

namespace {

// The MPICH manager with its requests to end the step kept, not sent.
class KeptRequests : public MpichMgr {
  public:
    explicit KeptRequests(Job *job) : MpichMgr(job) {}
    void removeStep(const string &message) override {
        if (!sent) requests.push_back(message.chars());
        sent = true;
    }
    void setTasksTotal(int n) { _tasks_total = n; }
    std::vector<std::string> requests;
    bool sent = false;
};

// A parallel step: a master task and, per entry of `nodes`, a node on that
// machine running `tasks` instances.
Job *parallel_job(const std::vector<std::pair<std::string, int>> &nodes, int flags = 0x40) {
    Job *job = new Job();
    job->get_ref("test");
    job->set_id("node7.42");
    job->credential()->setUid(getuid());
    JobStep *s = new JobStep();
    s->set_id("node7.42.0");
    s->set_stepType(1);
    s->stepVars()->_flags = flags;
    Node *first = new Node();
    Task *master = new Task();
    master->set_task_type(Task::TASK_MASTER);
    master->set_executable("/bin/launcher");
    first->addTask(master);
    s->addNode(first);
    for (auto &n : nodes) {
        Node *node = new Node();
        CvMachine *m = new CvMachine(string(n.first.c_str()));
        node->addMachine(m, 1);
        Task *t = new Task();
        t->set_num_tasks(n.second);
        t->set_executable("/bin/task");
        node->addTask(t);
        s->addNode(node);
    }
    job->addStep(s);
    return job;
}

TEST(MpichTaskEnds, EachEndIsCountedOrAsksOnceToEndTheStep) {
    struct Case {
        const char *what;
        std::vector<int> statuses;  // wait statuses, in order
        int soft_limit;
        int reported;         // counted so far (0 again once all came)
        int complete;         // the manager was stopped
        const char *request;  // the one request's text (null: none)
    } cases[] = {
        {"three normal ends", {0, 0, 3 << 8}, 0, 0, 1, nullptr},
        {"cpu limit without the soft flag, file size limit", {SIGXCPU, SIGXFSZ, 0}, 0, 0, 1, nullptr},
        {"cpu limit with the soft flag", {SIGXCPU, 0}, 1, 1, 0, "is terminated due to Limits exceeded"},
        {"killed by signal 9, twice", {SIGKILL, SIGKILL, 0}, 0, 1, 0, "is terminated with a signal 9"},
        {"a core", {SIGSEGV | 0x80, 0}, 0, 1, 0, "core dumped"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Job *job = parallel_job({{"a", 3}});
        KeptRequests m(job);
        m.setTasksTotal(3);
        unsigned task = 0;
        for (int st : c.statuses)
            m.processTaskStatus(task++, static_cast<unsigned>(st), string("a"), c.soft_limit);
        EXPECT_EQ(m.tasksReported(), c.reported);
        EXPECT_EQ(m.mpichComplete(), c.complete);
        ASSERT_EQ(m.requests.size(), c.request ? 1u : 0u);
        if (c.request) {
            EXPECT_NE(m.requests[0].find(c.request), std::string::npos) << m.requests[0];
        }
        // Once stopped by the starter, the manager's end by a signal is no
        // failure; before, it stays what it was.
        EXPECT_EQ(m.masterExitStatus(SIGTERM), c.complete ? 0 : SIGTERM);
        job->rel_ref("test");
    }
}

// A slave starter's task ends, kept rather than sent over the network.
class KeptEnds : public MpichMgr {
  public:
    explicit KeptEnds(Job *job) : MpichMgr(job) {}
    void sendTaskEnd(int task, int status, int soft_limit) override {
        sent.push_back({task, status, soft_limit});
    }
    void end(int task, int status, int soft_limit) { reportTaskEnd(task, status, soft_limit); }
    std::vector<std::vector<int>> sent;
};

// A task can end before the master starter's address reaches its
// machine: its end waits for the address instead of being lost (the master
// would wait for it for ever); later ends go at once.
TEST(MpichTaskEnds, AnEndBeforeTheMastersAddressGoesWhenTheAddressComes) {
    Job *job = parallel_job({{"a", 2}});
    {
        KeptEnds m(job);
        m.end(0, 0, 0);
        m.end(1, 3 << 8, 1);
        EXPECT_TRUE(m.sent.empty());
        m.setMasterHostPort(string("127.0.0.2"), 41555);
        EXPECT_EQ(m.sent, (std::vector<std::vector<int>>{{0, 0, 0}, {1, 3 << 8, 1}}));
        m.end(2, SIGKILL, 0);
        ASSERT_EQ(m.sent.size(), 3u);
        EXPECT_EQ(m.sent[2], (std::vector<int>{2, SIGKILL, 0}));
        // The address again (a restarted master): nothing is sent twice.
        m.setMasterHostPort(string("127.0.0.2"), 41556);
        EXPECT_EQ(m.sent.size(), 3u);
    }
    job->rel_ref("test");
}

TEST(ParallelTasks, HostsInTaskOrderAndPidsOfTheJobsUserOnly) {
    Job *job = parallel_job({{"a", 2}, {"b", 1}, {"c", 2}}, 0);
    SimpleVector<string> hosts(0, 5);
    ParallelMgr::taskHosts(job, string("local"), hosts);
    std::vector<std::string> got;
    for (int i = 0; i < hosts.size(); ++i) got.push_back(hosts[i].chars());
    EXPECT_EQ(got, (std::vector<std::string>{"a", "a", "b", "c", "c"})) << "the master task has no line";

    ParallelMgr m(job);
    // The instances: the master (-1), then tasks 0 to 4.
    std::vector<int> ids;
    for (TaskInstance *t : m.taskInstances()) ids.push_back(t->id());
    EXPECT_EQ(ids, (std::vector<int>{-1, 0, 1, 2, 3, 4}));
    int pids[5] = {static_cast<int>(getpid()), 999999999, static_cast<int>(getpid()), -4,
                   static_cast<int>(getpid())};
    m.updateTaskPids(pids, 5);
    std::vector<int> kept;
    for (TaskInstance *t : m.taskInstances()) kept.push_back(t->pid());
    const int me = static_cast<int>(getpid());
    EXPECT_EQ(kept, (std::vector<int>{-1, me, -1, me, -1, me})) << "no process, or not the user's: not taken";
    job->rel_ref("test");
}

TEST(ParallelTasks, TheMachineFileIsMode0644AndNeverWrittenThroughALink) {
    char dir[] = "/tmp/corvane-machinefile.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    SimpleVector<string> hosts(0, 5);
    hosts.insert(string("a"));
    hosts.insert(string("b"));
    const mode_t old = umask(077);
    EXPECT_EQ(ParallelMgr::writeMachineFile(string((d + "/step.machinefile").c_str()), hosts), 2);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat((d + "/step.machinefile").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // An existing file is replaced, not appended to.
    hosts.clear();
    hosts.insert(string("c"));
    EXPECT_EQ(ParallelMgr::writeMachineFile(string((d + "/step.machinefile").c_str()), hosts), 1);
    EXPECT_EQ(stat((d + "/step.machinefile").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2);
    // A link in the file's place is refused; its target is left alone.
    ASSERT_EQ(symlink((d + "/target").c_str(), (d + "/link.machinefile").c_str()), 0);
    EXPECT_EQ(ParallelMgr::writeMachineFile(string((d + "/link.machinefile").c_str()), hosts), -1);
    EXPECT_NE(stat((d + "/target").c_str(), &st), 0);
    for (const char *f : {"/step.machinefile", "/link.machinefile"}) unlink((d + f).c_str());
    rmdir(dir);
}

// The master node's manager with the whole job at hand (as 88 brings it).
class WholeJob : public ParallelMgr {
  public:
    explicit WholeJob(Job *job) : ParallelMgr(job) {
        _full_job = job;
        job->get_ref("ParallelMgr");
    }
};

// The checkpoint control file: only for a checkpointed step with a
// blocking that does not restart; the task geometry groups the task ids
// by machine in the machine file's order.
TEST(ParallelCheckpoint, TheControlFileHoldsTheTaskGeometryWhenTheStepAsksForIt) {
    char dir[] = "/tmp/corvane-ckptcntl.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    struct Case {
        const char *what;
        int checkpoint, blocking, flags;
        const char *file;  // the checkpoint file named by the step
        bool made;
    } cases[] = {
        {"checkpointed with a blocking", 3, 1, 0, "ck", true},
        {"an absolute checkpoint file", 5, 4, 0, "ABS", true},
        {"a restart keeps the first run's", 3, 1, 0x2, "ck", false},
        {"checkpointing not enabled", 2, 1, 0, "ck", false},
        {"no blocking", 3, 0, 0, "ck", false},
        {"no checkpoint file named", 3, 1, 0, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Job *job = parallel_job({{"a", 2}, {"b", 1}, {"c", 2}}, c.flags);
        job->credential()->setGid(getgid());
        UiLink<Step> *sc = nullptr;
        StepVars *sv = dynamic_cast<JobStep *>(job->getFirstStep(sc))->stepVars();
        sv->_checkpoint = c.checkpoint;
        sv->_blocking = c.blocking;
        sv->seldomPart()._ckpt_dir = d.c_str();
        const std::string name = std::string(c.file) == "ABS" ? d + "/abs" : c.file;
        sv->seldomPart()._ckpt_file = name.c_str();
        const std::string path = (name[0] == '/' ? name : d + "/" + name) + ".cntl";
        WholeJob m(job);
        EXPECT_EQ(m.makeCkptCntlFile(), 0);
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (c.made)
            EXPECT_EQ(text, "step = node7.42.0\ntasks = 5\ntask_geometry = {(0,1) (2) (3,4)}\n");
        else
            EXPECT_EQ(text, "");
        unlink(path.c_str());
        job->rel_ref("test");
    }
    // A link in the file's place is not written through.
    CkptCntlFile f(string(d.c_str()), string("linked"));
    ASSERT_EQ(symlink((d + "/target").c_str(), (d + "/linked.cntl").c_str()), 0);
    string error;
    EXPECT_EQ(f.create("Corv_starter", error), 1);
    EXPECT_NE(
        std::string(error.chars()).find("Cannot create the checkpoint control file " + d + "/linked.cntl"),
        std::string::npos)
        << error.chars();
    struct stat st;
    EXPECT_NE(stat((d + "/target").c_str(), &st), 0);
    unlink((d + "/linked.cntl").c_str());
    rmdir(dir);
}

// Tasks of a parallel step that ended while the step goes on are ready to
// run again, and the step's state follows what its tasks are now: an MPICH
// step stays as it was while some run and others wait.
TEST(ParallelTasks, EndedTasksAreReadyAgainAndTheStepStateFollows) {
    struct Case {
        const char *what;
        bool mpich;
        std::vector<int> ended;  // indexes of the instances that end
        int step_state;
    } cases[] = {
        {"parallel, one task ended", false, {1}, Status::SOME_RUNNING},
        {"mpich, one task ended", true, {1}, Status::RUNNING},
        {"parallel, all ended", false, {0, 1, 2}, Status::READY},
        {"mpich, all ended", true, {0, 1, 2}, Status::READY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Job *job = parallel_job({{"a", 2}}, c.mpich ? 0x40 : 0);
        {
            ParallelMgr *m = c.mpich ? new MpichMgr(job) : new ParallelMgr(job);
            StatusMgr *sm = m->statusMgr();
            sm->stepInitialization();
            sm->setupComplete();
            std::vector<TaskInstance *> &all = m->taskInstances();
            ASSERT_EQ(all.size(), 3u);
            for (TaskInstance *t : all) sm->taskStarted(t);
            ASSERT_EQ(sm->state(), Status::RUNNING);
            for (int i : c.ended) sm->changeTaskState(all[static_cast<size_t>(i)], TaskInstance::ENDED);
            m->readyTasks();
            EXPECT_EQ(sm->state(), c.step_state);
            for (int i : c.ended) EXPECT_EQ(all[static_cast<size_t>(i)]->state(), TaskInstance::READY) << i;
            delete m;
        }
        job->rel_ref("test");
    }
}

// A task process with the wait status the test gives it.
class EndedTask : public TaskProcess {
  public:
    EndedTask(JobMgr *m, int status) : TaskProcess(m, StarterProcess::TASK) { _status = status; }
};

// One process started for every ready task: they run as a group and the
// process's end ends every one of them.
TEST(ParallelTasks, TasksStartedByOneProcessEndTogether) {
    Job *job = parallel_job({{"a", 3}}, 0);
    {
        ParallelMgr m(job);
        StatusMgr *sm = m.statusMgr();
        sm->stepInitialization();
        sm->setupComplete();
        std::vector<TaskInstance *> &all = m.taskInstances();
        sm->taskStarted(all[0]);  // the master task
        sm->allTasksStarted();
        EXPECT_EQ(sm->state(), Status::RUNNING);
        EndedTask p(&m, 0);
        p._instance = all[1];
        sm->taskCompleted(&p);
        for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i]->state(), TaskInstance::ENDED) << i;
        EXPECT_EQ(all[0]->state(), TaskInstance::RUNNING);
    }
    job->rel_ref("test");
}

// While one lives, the signal thread reaps no child: the test reaps the
// processes it started on its own thread, so that a task's end (which
// deletes its process and changes the manager) never runs under the
// test's feet. In the starter the dispatcher does this.
struct ReapedByTheTest {
    static void noWake() {}
    ReapedByTheTest() { Process::set_dispatched(&noWake); }
    ~ReapedByTheTest() { Process::set_dispatched(nullptr); }
    static bool reap(Process *p) {
        for (int i = 0; i < 10000; ++i) {
            if (Process::reap_if_live(p)) return true;
            usleep(1000);
        }
        return false;
    }
};

// A start request that names task id -1 starts one process for every
// ready task, whichever command brought it; a task id starts that task
// alone. The reply is 0 in both cases.
TEST(ParallelTasks, ARequestForTaskMinusOneStartsOneProcessForAllReadyTasks) {
    ReapedByTheTest reaping;
    struct Case {
        int command, task;
        size_t started;
    } cases[] = {{76, -1, 2}, {76, 1, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.task);
        Job *job = parallel_job({{"a", 2}}, 0);
        {
            ParallelMgr m(job);
            StatusMgr *sm = m.statusMgr();
            sm->stepInitialization();
            sm->setupComplete();
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            CvConnStream peer(new FileDesc(sv[1]));
            peer.encode();
            int id = c.task;
            string command("exit 0");
            ASSERT_TRUE(peer.route(id) && peer.route(command) && peer.endofrecord(true));
            m.runSlaveTask(sv[0], c.command);
            peer.decode();
            int reply = -99;
            ASSERT_TRUE(peer.position() && peer.route(reply));
            EXPECT_EQ(reply, 0);
            std::vector<TaskInstance *> &all = m.taskInstances();
            size_t started = 0;
            Process *proc = nullptr;
            for (size_t i = 1; i < all.size(); ++i)
                if (all[i]->process()) {
                    ++started;
                    proc = all[i]->process();
                }
            EXPECT_EQ(started, c.started);
            if (proc) {
                EXPECT_TRUE(ReapedByTheTest::reap(proc));
            }
        }
        job->rel_ref("test");
    }
}

// On a node without the master task, each process the MPICH manager asks
// for (167) is a task of its own: a task that ended before the next request
// is ready again, and the next request still takes a task that never ran;
// once every task has run, an ended one is taken again.
TEST(MpichTasks, EachStartTakesATaskThatHasNotRunBeforeOneReadyAgain) {
    ReapedByTheTest reaping;
    Job *job = parallel_job({{"a", 1}});
    UiLink<Step> *sc = nullptr;
    UiLink<Node> *nc = nullptr;
    UiLink<Task> *tc = nullptr;
    job->getFirstStep(sc)->getFirstNode(nc)->getFirstTask(tc)->set_task_type(Task::TASK_PLAIN);
    {
        MpichMgr m(job);
        StatusMgr *sm = m.statusMgr();
        sm->stepInitialization();
        sm->setupComplete();
        ASSERT_EQ(m.masterTask(), nullptr);
        std::vector<TaskInstance *> &all = m.taskInstances();
        ASSERT_EQ(all.size(), 2u);
        for (int expected : {0, 1, 0}) {
            SCOPED_TRACE(expected);
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            CvConnStream peer(new FileDesc(sv[1]));
            peer.encode();
            string command("exit 0");
            int stdio = 1;
            ASSERT_TRUE(peer.route(command) && peer.route(stdio) && peer.endofrecord(true));
            m.runSlaveTask(sv[0], 167);
            peer.decode();
            int flag = -99, reply = -99;
            ASSERT_TRUE(peer.position() && peer.route(flag));
            EXPECT_EQ(flag, 0);
            ASSERT_TRUE(peer.position() && peer.route(reply));
            ASSERT_EQ(reply, 0);
            TaskInstance *started = nullptr;
            for (TaskInstance *t : all)
                if (t->process()) started = t;
            ASSERT_NE(started, nullptr);
            EXPECT_EQ(started->id(), expected);
            // The task ends before the next request: it is ready again.
            StarterProcess *proc = started->process();
            ASSERT_TRUE(ReapedByTheTest::reap(proc));
            m.taskExit(proc);
            EXPECT_EQ(started->state(), TaskInstance::READY);
        }
    }
    job->rel_ref("test");
}

}  // namespace
