// A parallel step of three tasks on one real Corv_startd with the real
// Corv_starter: the master starter fetches the whole job from the fake job
// queue daemon (88), writes the machine file and reports READY; on
// InitiateExec (64) it runs the master task, the tests' launcher
// (cv_parlaunch), which asks the daemon for the tasks (76 once per task,
// each by its id, or 130 once for a partition manager that reports its
// tasks' pids with 122); each task (cv_partask) prints what it was given
// on the passed socket, the launcher copies it to the step's output, and
// the step ends 11 with its machine file gone.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "tests/support/PeerListener.h"
#include "RealStarterPool.h"
#include "cvapi/hier/HierarchicalCommunique.h"
#include "cvapi/hier/HierarchicalData.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/StepVars.h"

namespace {

class ParallelPool : public RealStarterPool {
  protected:
    // A parallel step: the master task `master` with `args`, and a task of
    // `tasks` instances running `task`.
    Job *parallelJob(int number, const std::string &step, const std::string &args, int tasks, int flags = 0) {
        Job *job = pool::makeRunnableJob(pool.host, number, step, user.name, user.uid, user.gid,
                                         bin + "/cv_parlaunch", args, out, 1700000000);
        UiLink<Step> *c = nullptr;
        JobStep *js = dynamic_cast<JobStep *>(job->getFirstStep(c));
        js->set_stepType(1);
        js->stepVars()->_flags |= flags;
        js->stepVars()->_output = (step + ".out").c_str();
        js->stepVars()->_error = (step + ".err").c_str();
        UiLink<Node> *nc = nullptr;
        Node *n = js->getFirstNode(nc);
        Task *t = new Task();
        t->set_num_tasks(tasks);
        t->set_executable(string((bin + "/cv_partask").c_str()));
        n->addTask(t);
        return job;
    }

    // Whether the job queue daemon got a status of `step` of `state` or
    // later.
    bool stateCame(const std::string &step, int state) {
        return schedd->waitFor(
            [&](const std::vector<pool::Received> &v) {
                for (const pool::Received &r : v)
                    if (r.code == 63 && r.step == step && r.state >= state) return true;
                return false;
            },
            30000);
    }

    // Starts `job` (step `step`), waits for READY, sends InitiateExec and
    // waits for the step's end: the last state the job queue daemon got,
    // with its exit status in `exit_status`.
    int runToTheEnd(pool::Daemon &d, Job *job, const std::string &step, int *exit_status = nullptr) {
        job->get_ref("test");
        stream->setJob(job);
        int answer = startJob(job);
        job->rel_ref("test");
        if (answer != 1) return -1;
        if (!stateCame(step, 2) || !order(64, step, true) || !stateCame(step, 11)) {
            ADD_FAILURE() << pool::read_file(d.log);
            return -1;
        }
        int last = -1;
        for (const pool::Received &r : schedd->received())
            if (r.code == 63 && r.step == step) {
                last = r.state;
                if (exit_status) *exit_status = r.exit_status;
            }
        return last;
    }

    // The lines of `output` that a task printed with these values.
    int taskLines(const std::string &output, const std::string &step, const std::string &file,
                  const std::string &total) {
        const std::regex line("partask step=" + step + " hostfile=" + file + " mode=644 lines=3 hosts=" +
                              pool.host + "," + pool.host + "," + pool.host + " total=" + total +
                              " pwd=" + out + " uid=" + std::to_string(user.uid) + " pid=[0-9]+\n");
        int n = 0;
        for (std::sregex_iterator i(output.begin(), output.end(), line), e; i != e; ++i) ++n;
        return n;
    }
};

TEST_F(ParallelPool, AThreeTaskStepRunsItsTasksOverPassedSocketsAndEndsCompleted) {
    stream->setExecutable(bin + "/cv_parlaunch");
    pool::Daemon &d = start(
        "",
        "STARTER_DEBUG = D_STARTER D_FULLDEBUG\nSCHEDD_STREAM_PORT = " + std::to_string(stream_port) + "\n",
        bin + "/Corv_starter");
    const char *munge = getenv("CV_MUNGE_SOCKET");
    const std::string m = munge ? munge : "";
    const std::string port = std::to_string(startd_port);
    struct Case {
        const char *mode;
        std::string args;
        int answers;  // the launcher's "answer <host> 0" lines
    };
    const std::vector<Case> cases = {
        {"76: one request per task, by its id", "76id " + port + " '" + m + "' " + bin + "/cv_partask", 3},
        {"130: one partition manager",
         "130 " + port + " '" + m + "' '" + bin + "/cv_partask --manager " + pool.dir + "/comm'", 1},
    };
    int number = 60;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string step = pool.host + "." + std::to_string(number) + ".0";
        Job *job = parallelJob(number++, step, c.args, 3);
        job->get_ref("test");
        stream->setJob(job);
        ASSERT_EQ(startJob(job), 1);
        job->rel_ref("test");
        ASSERT_TRUE(stateCame(step, 2)) << pool::read_file(d.log);
        EXPECT_GE(stream->count(88), 1) << "the whole job came from the job queue daemon";
        const std::string file = pool.dir + "/execute/" + step + ".machinefile";
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(pool::read_file(file), pool.host + "\n" + pool.host + "\n" + pool.host + "\n");
        ASSERT_TRUE(order(64, step, true));
        ASSERT_TRUE(stateCame(step, 11)) << pool::read_file(d.log);
        int last = -1;
        for (const pool::Received &r : schedd->received())
            if (r.code == 63 && r.step == step) last = r.state;
        EXPECT_EQ(last, 11);
        const std::string output = pool::read_file(out + "/" + step + ".out");
        int answers = 0;
        for (size_t p = 0; (p = output.find("answer " + pool.host + " 0\n", p)) != std::string::npos; ++p)
            ++answers;
        EXPECT_EQ(answers, c.answers) << output << pool::read_file(out + "/" + step + ".err");
        EXPECT_EQ(taskLines(output, step, file, ""), 3) << output;
        EXPECT_NE(stat(file.c_str(), &st), 0) << "the machine file goes with the step";
    }
    EXPECT_NE(
        pool::read_file(pool.dir + "/execute/../out/" + pool.host + ".61.0.out").find("manager reported=1"),
        std::string::npos)
        << "the partition manager's pids were taken (122)";
}

}  // namespace

namespace {

// The same three tasks as an MPICH step: the master starter's listen port
// goes to the job queue daemon (164), each task is asked for with 167;
// tasks that end normally are all counted and the launcher (the MPICH
// manager here) is stopped, its end by the signal recorded as exit status
// 0; tasks killed by signal 9 send the job queue daemon one 166.
TEST_F(ParallelPool, AnMpichStepStopsItsLauncherOrAsksOnceToEndTheStep) {
    stream->setExecutable(bin + "/cv_parlaunch");
    pool::Daemon &d = start(
        "",
        "STARTER_DEBUG = D_STARTER D_FULLDEBUG\nSCHEDD_STREAM_PORT = " + std::to_string(stream_port) + "\n",
        bin + "/Corv_starter");
    const char *munge = getenv("CV_MUNGE_SOCKET");
    const std::string lead = "167 " + std::to_string(startd_port) + " '" + (munge ? munge : "") + "' ";
    struct Case {
        const char *what;
        std::string args;
        int exit_status;  // of the master task, as the job queue daemon got it
        int tasks_lines;
        int terminate_requests;  // 166
        bool stopped;
    };
    const std::vector<Case> cases = {
        {"tasks end normally", lead + bin + "/cv_partask 30", 0, 3, 0, true},
        {"tasks killed by signal 9", lead + "'kill -9 $$' 2", 3 << 8, 0, 1, false},
    };
    int number = 70;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string step = pool.host + "." + std::to_string(number) + ".0";
        const int readies = stream->count(164), terminates = stream->count(166);
        int exit_status = -1;
        EXPECT_EQ(runToTheEnd(d, parallelJob(number++, step, c.args, 3, 0x40), step, &exit_status), 11);
        EXPECT_EQ(exit_status, c.exit_status);
        EXPECT_EQ(stream->count(164), readies + 1) << "the master's port went to the job queue daemon";
        EXPECT_EQ(stream->count(166), terminates + c.terminate_requests);
        const std::string output = pool::read_file(out + "/" + step + ".out");
        const std::string file = pool.dir + "/execute/" + step + ".machinefile";
        EXPECT_EQ(taskLines(output, step, file, "3"), c.tasks_lines) << output;
        EXPECT_EQ(output.find("not stopped") == std::string::npos, c.stopped) << output;
        struct stat st;
        EXPECT_NE(stat(file.c_str(), &st), 0) << "the machine file goes with the step";
    }
}

}  // namespace

namespace {

// A slave node of an MPICH step (its step holds no master task): READY
// without a machine file; the master's host and port come down as a
// hierarchical message (163 to the starter); a 167 request is answered
// with the master flag 0 and then 0; the task's end goes to the master
// starter (played here by a listener) as 168 with the task id and its
// wait status.
TEST_F(ParallelPool, AnMpichSlaveNodeSendsEachTaskEndToTheMasterStarter) {
    std::mutex m;
    std::vector<std::vector<int>> ends;  // task id, wait status, limit flag
    pool::PeerListener master(0, [&](int code, CvConnStream &s) {
        int task = -1, status = -1, limit = -1;
        if (code == 168 && s.route(task) && s.route(status) && s.route(limit)) {
            std::lock_guard<std::mutex> g(m);
            ends.push_back({task, status, limit});
        }
        s.skiprecord();
        return true;
    });
    pool::Daemon &d = start(
        "",
        "STARTER_DEBUG = D_STARTER D_FULLDEBUG\nSCHEDD_STREAM_PORT = " + std::to_string(stream_port) + "\n",
        bin + "/Corv_starter");
    const std::string step = pool.host + ".80.0";
    Job *job = parallelJob(80, step, "", 2, 0x40);
    // No master task on this node.
    UiLink<Step> *c = nullptr;
    Step *st = job->getFirstStep(c);
    UiLink<Node> *nc = nullptr;
    Node *n = st->getFirstNode(nc);
    UiLink<Task> *tc = nullptr;
    n->getFirstTask(tc)->set_task_type(Task::TASK_PLAIN);
    job->get_ref("test");
    ASSERT_EQ(startJob(job), 1);
    job->rel_ref("test");
    ASSERT_TRUE(stateCame(step, 2)) << pool::read_file(d.log);
    struct stat sb;
    EXPECT_NE(stat((pool.dir + "/execute/" + step + ".machinefile").c_str(), &sb), 0)
        << "a slave node has none";

    // The master's port, as the job queue daemon sends it down the tree.
    HierMasterPort *port = new HierMasterPort();
    port->_step_id = step.c_str();
    port->_port = master.port;
    port->_host = "127.0.0.1";
    ASSERT_TRUE(pool::send_down_the_tree(startd_port, pool.host, port));
    ASSERT_TRUE(pool::Pool::waitLog(d, "H_SENDPORT: StartdMasterPort::deliver is called."));

    auto ended = [&](size_t count) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            {
                std::lock_guard<std::mutex> g(m);
                if (ends.size() >= count || std::chrono::steady_clock::now() > end)
                    return ends.size() >= count;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    };
    // Two tasks asked for as the launcher would: one ends 3, one by signal 9.
    // The second is asked for once the first has ended (and is ready
    // again): it still gets a task of its own.
    size_t asked = 0;
    for (const char *command : {"exit 3", "kill -9 $$"}) {
        SCOPED_TRACE(command);
        pool::StartdClient cl(startd_port);
        string id(step.c_str());
        ASSERT_TRUE(cl.send(167, [&](CvStream &s) { return s.route(id) != 0; }));
        int flag = -1, answer = -100;
        ASSERT_TRUE(cl.readInt(flag));
        EXPECT_EQ(flag, 0) << "not the master node";
        ASSERT_TRUE(cl.sendRecord([&](CvStream &s) {
            string text(command);
            int stdio = 1;
            return s.route(text) && s.route(stdio);
        }));
        ASSERT_TRUE(cl.readInt(answer));
        EXPECT_EQ(answer, 0);
        ASSERT_TRUE(ended(++asked)) << pool::read_file(pool.dir + "/log/StarterLog");
    }
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(ends.size(), 2u) << pool::read_file(pool.dir + "/log/StarterLog");
    std::vector<int> statuses = {ends[0][1], ends[1][1]};
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{9, 3 << 8})) << "each task's wait status";
    EXPECT_NE(ends[0][0], ends[1][0]) << "two tasks";
}

}  // namespace
