// The road of a parallel job over three machines, every program real:
// cvsubmit sends a job command file of job_type parallel (or MPICH), node
// = 3, to the job queue daemon; the negotiator places the step's node on
// the execution daemons of 127.0.0.2, 127.0.0.3 and 127.0.0.4 (one host,
// loopback addresses); the start order goes down their tree, each daemon
// starts Corv_starter, and only the first machine's starter runs the
// program as the master task: the tests' launcher (cv_parlaunch), which
// asks every machine of the machine file for its task (cv_partask). The
// step completes and the job leaves the queue.
//
// In the MPICH form the master starter reports its listening port to the
// job queue daemon, the daemon passes it to every machine of the step, and
// the slave starters report each task's end to the master starter, which
// stops the launcher once all tasks have ended.
//
// Preempted (cvpreempt, under either scheduler), the step stops on all
// three machines: each starter stops its processes and reports the step
// preempted, and resumed (cvpreempt -r), every task goes on and the step
// completes once. A step of two to three machines, one of them busy,
// starts on the two that are free, under either scheduler.
#include <arpa/inet.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RoadPool.h"
#include "StartdTree.h"

namespace {

const int kMachines = 3;

using pool::count_of;

class ParallelRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << "the road needs a throwaway user: " << user.why;
        // 127.0.0.2 must be usable as a source address (loopback 127/8).
        if (!pool::StartdTree::addressUsable("127.0.0.2"))
            GTEST_SKIP() << "127.0.0.2 cannot be bound on this host";
        pool.localStartd = false;
        const std::string why = pool.start(user,
                                           "STARTD_DEBUG = D_STARTD D_FULLDEBUG D_HIERARCHICAL\n"
                                           "STARTER_DEBUG = D_STARTER D_FULLDEBUG\n" +
                                               extraConfig());
        if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        bin = pool.dir + "/bin";
        struct passwd *admin = getpwnam("corvane");
        ASSERT_NE(admin, nullptr);
        for (const char *prog :
             {"tests/cv_parlaunch", "tests/cv_partask", "nodetools/cvspawn", "nodetools/cvspawn.stdio"}) {
            const std::string from = std::string(CV_BINARY_DIR) + "/" + prog;
            const std::string why =
                testutil::place_for_users(from, bin + from.substr(from.rfind('/')),
                                          {{admin->pw_uid, admin->pw_gid}, {user.uid, user.gid}});
            ASSERT_EQ(why, "");
        }
        // Each machine's log, execute and comm directories belong to the
        // administrative user, as the pool's own.
        tree.reset(new pool::StartdTree(pool, kMachines, pool.port("STARTD_STREAM_PORT")));
        ASSERT_EQ(tree->ownHomes(admin->pw_uid, admin->pw_gid), "");
        // A parallel step's master machine reports its end once its
        // children did or after the stalled-collection time (30 s divided
        // by 10 here): the slaves end only on the completion order that
        // follows.
        tree->start(bin + "/Corv_starter", "", {}, {{"CV_TEST_TIMER_DIVISOR", "10"}});
        for (int i = 0; i < kMachines; ++i) {
            ASSERT_TRUE(tree->waitListening(i)) << pool::StartdTree::name(i);
            ASSERT_TRUE(pool::Pool::waitLog(*pool.negotiator,
                                            "STARTD update for \"" + pool::StartdTree::name(i) + "\"", 20000))
                << pool::StartdTree::name(i);
        }
    }

    // Added to the pool's configuration.
    virtual std::string extraConfig() { return ""; }

    // The job command file of a step of `type` on every machine whose
    // master task is the launcher in `mode`.
    std::string jobFile(const std::string &name, const std::string &type, const std::string &mode) {
        const char *munge = getenv("CV_MUNGE_SOCKET");
        const std::string args = mode + " " + std::to_string(pool.port("STARTD_STREAM_PORT")) + " '" +
                                 (munge ? munge : "") + "' " + bin + "/cv_partask";
        return pool.jobFile(user, name + ".cmd",
                            "# @ job_type = " + type + "\n# @ node = " + std::to_string(kMachines) +
                                "\n# @ tasks_per_node = 1\n# @ executable = " + bin +
                                "/cv_parlaunch\n"
                                "# @ arguments = " +
                                args + "\n# @ output = " + name + ".out\n# @ error = " + name +
                                ".err\n# @ queue\n");
    }

    // Submits the job `name` (jobFile) and waits until it left the queue
    // completed: the step id in `step`, and what the step wrote. One
    // launcher ran: each machine answered it once, each task wrote a line.
    std::string runToCompletion(const std::string &name, const std::string &type, const std::string &mode,
                                std::string &step) {
        const std::string job = pool.submitAs(user, jobFile(name, type, mode));
        EXPECT_NE(job, "");
        step = job + ".0";
        if (job.empty() || !pool.waitJobGone(user, job, 120000)) {
            ADD_FAILURE() << "the job never left the queue";
            return "";
        }
        EXPECT_TRUE(pool::Pool::waitLog(*pool.negotiator,
                                        "Step " + step + " enqueued COMPLETED; completion code 0\n", 5000));
        const std::string out = pool::read_file(pool.jobs + "/" + name + ".out");
        for (int i = 0; i < kMachines; ++i)
            EXPECT_EQ(count_of(out, "answer " + pool::StartdTree::name(i) + " 0"), 1) << out;
        EXPECT_EQ(count_of(out, "partask step=" + step + " "), kMachines) << out;
        return out;
    }

    std::string starterLog(int i) { return pool::read_file(tree->home(i) + "/log/StarterLog"); }

    // An ended starter's own log reaches the machine's StarterLog once its
    // execution daemon has merged it, which may be after the step is gone.
    std::string starterLogWith(int i, const std::string &text) {
        pool::RoadPool::waitFile(tree->home(i) + "/log/StarterLog", text, 15000);
        return starterLog(i);
    }

    // Submits an MPICH step of every machine whose master task is the
    // script `body` ("<name>.sh" in the job directory, its output
    // "<name>.out"), which reaches the configuration and munged: the job.
    std::string submitMpichScript(const std::string &name, const std::string &body) {
        const char *munge = getenv("CV_MUNGE_SOCKET");
        const std::string master = pool.jobs + "/" + name + ".sh";
        pool::write_file(master, "#!/bin/sh\nCORV_CONFIG=" + pool.dir + "/corv.conf; export CORV_CONFIG\n" +
                                     "CV_MUNGE_SOCKET='" + (munge ? munge : "") +
                                     "'; export CV_MUNGE_SOCKET\n" + body);
        chmod(master.c_str(), 0755);
        if (chown(master.c_str(), user.uid, user.gid) != 0) {
        }
        return pool.submitAs(
            user,
            pool.jobFile(user, name + ".cmd",
                         "# @ job_type = MPICH\n# @ node = " + std::to_string(kMachines) +
                             "\n# @ tasks_per_node = 1\n# @ executable = " + master +
                             "\n# @ output = " + name + ".out\n# @ error = " + name + ".err\n# @ queue\n"));
    }

    void TearDown() override {
        if (HasFailure() && tree)
            for (int i = 0; i < kMachines; ++i)
                fprintf(stderr, "==== starters of %s\n%s\n", pool::StartdTree::name(i).c_str(),
                        starterLog(i).c_str());
    }

    pool::ThrowawayUser user{"p"};
    pool::RoadPool pool;
    std::unique_ptr<pool::StartdTree> tree;
    std::string bin;
};

TEST_F(ParallelRoad, AParallelJobRunsItsMasterTaskOnceAndATaskOnEveryMachine) {
    std::string step;
    const std::string out = runToCompletion("par", "parallel", "76", step);
    EXPECT_EQ(count_of(out, "uid=" + std::to_string(user.uid) + " "), kMachines) << out;
    // The master task's machine wrote the machine file of the three
    // machines, which its tasks name.
    const std::string file = tree->home(0) + "/execute/" + step + ".machinefile";
    EXPECT_NE(out.find("hostfile=" + file + " mode=644 lines=3 hosts="), std::string::npos) << out;
    // The tasks' machines, by the names their execution daemons run as.
    std::string processors = "processors=";
    for (int i = 0; i < kMachines; ++i) processors += pool::StartdTree::name(i) + " ";
    EXPECT_NE(out.find(processors + "|\n"), std::string::npos) << out;
    for (int i = 0; i < kMachines; ++i) {
        const std::string log = starterLogWith(i, "Launching PARALLEL job manager");
        EXPECT_NE(log.find("Launching PARALLEL job manager"), std::string::npos) << pool::StartdTree::name(i);
        struct stat st;
        EXPECT_NE(stat((tree->home(i) + "/execute/" + step + ".machinefile").c_str(), &st), 0)
            << "the machine file is removed at the end";
    }
}

TEST_F(ParallelRoad, AnMpichJobsSlaveStartersReportTheirTasksToTheMasterStarter) {
    // The launcher ends 3 when the master starter does not stop it: the
    // completion code 0 says it was stopped once every task had ended.
    std::string step;
    runToCompletion("mpi", "MPICH", "167", step);
    // The master's port went to the job queue daemon and from it to the
    // slave machines; each slave starter sent its task's end to the
    // master starter, which counted it with its machine's name.
    EXPECT_NE(pool::read_file(pool.schedd->log).find("MPICH_READY: Received port"), std::string::npos);
    const std::string master = starterLogWith(0, "Launching MPICH job manager");
    EXPECT_NE(master.find("Launching MPICH job manager"), std::string::npos);
    for (int i = 1; i < kMachines; ++i) {
        const std::string name = pool::StartdTree::name(i);
        const std::string told = "Mpich Master Host Name is " + pool::StartdTree::name(0) + " , master_port";
        EXPECT_NE(starterLogWith(i, told).find(told), std::string::npos) << name;
        EXPECT_EQ(count_of(master, "exited on (" + name + ")"), 1) << name;
    }
}

// An MPICH step whose master task starts its tasks the way an MPICH
// program's manager does, through the remote-shell stand-ins: cvspawn
// (the task writes the step's own files) on its own machine and on the
// last one, cvspawn.stdio (the task's output comes back through it) on the
// second. Once every task has reported, the master starter stops the
// master task, which asks once more: the machine's ended task is ready
// again and starts; and once the step has gone, the machine no longer
// knows it.
TEST_F(ParallelRoad, AnMpichStepStartsItsTasksThroughCvspawnAndCvspawnStdio) {
    const std::string &j = pool.jobs;
    const std::string second = pool::StartdTree::name(1);
    const std::string job = submitMpichScript(
        "spawn", "trap '" + bin + "/cvspawn " + second + " -n hostname > " + j +
                     "/after.out 2>&1; echo \"status $?\" >> " + j + "/after.out; exit 0' TERM\n" + bin +
                     "/cvspawn " + pool::StartdTree::name(0) + " -n hostname &\n" + bin + "/cvspawn.stdio " +
                     second + " -l nobody -n hostname > " + j + "/stdio.out 2>&1\n" + bin + "/cvspawn " +
                     pool::StartdTree::name(2) + " hostname\nsleep 120 &\nwait\n");
    ASSERT_NE(job, "");
    ASSERT_TRUE(pool.waitJobGone(user, job, 120000)) << pool::read_file(j + "/spawn.err");
    EXPECT_TRUE(pool::Pool::waitLog(*pool.negotiator,
                                    "Step " + job + ".0 enqueued COMPLETED; completion code 0\n", 5000));
    const std::string host = pool::Pool::hostname();
    // Two tasks wrote the step's output file, the third's output came
    // back through cvspawn.stdio; the task started again at the end may
    // write its line before the step's end stops it.
    const int lines = count_of(pool::read_file(j + "/spawn.out"), host + "\n");
    EXPECT_TRUE(lines == 2 || lines == 3) << pool::read_file(j + "/spawn.out");
    EXPECT_EQ(pool::read_file(j + "/stdio.out"), host + "\n");
    // Asked again after every task had reported, the machine starts its
    // ended task again (no "All tasks have already started"); once the
    // step has gone, it knows the step no more.
    EXPECT_EQ(pool::read_file(j + "/after.out"), "status 0\n");
    const pool::CommandResult late = pool::run(pool, "nodetools/cvspawn", {second, "hostname"}, "", user.name,
                                               {"CORV_STEP_ID=" + job + ".0"});
    EXPECT_EQ(late.status, 0);
    EXPECT_EQ(late.out, "cvspawn: 2512-944 The step to start was not found on " + second + ".\n") << late.err;
}

// A cancelled MPICH step: while its machines end it (the second machine's
// task ignores SIGTERM, so its starter still runs), the master task,
// stopped as well, asks that machine for a task again and hears that the
// step has ended there.
TEST_F(ParallelRoad, CvspawnToAMachineWhereTheCancelledStepEndsSaysItHasTerminated) {
    const std::string &j = pool.jobs;
    const std::string second = pool::StartdTree::name(1);
    const std::string spawn = bin + "/cvspawn ";
    const std::string job =
        submitMpichScript("cancel", "again() {\n  i=0\n  while [ $i -lt 100 ]; do\n    " + spawn + second +
                                        " hostname > " + j + "/ended.out 2>&1\n    grep -q 2512-945 " + j +
                                        "/ended.out && exit 0\n    i=$((i+1)); sleep 0.2\n" +
                                        "  done\n  exit 1\n}\ntrap again TERM\n" + spawn +
                                        pool::StartdTree::name(0) + " -n hostname &\n" + spawn + second +
                                        " \"trap '' TERM; echo up > " + j + "/slave.up; sleep 60\"\n" +
                                        spawn + pool::StartdTree::name(2) + " hostname\nsleep 120 &\nwait\n");
    ASSERT_NE(job, "");
    ASSERT_TRUE(pool::RoadPool::waitFile(j + "/slave.up", "up", 120000))
        << pool::read_file(j + "/cancel.err");
    const pool::CommandResult c = pool::run(pool, "cvcancel", {job + ".0"}, "", user.name);
    ASSERT_EQ(c.status, 0) << c.out << c.err;
    ASSERT_TRUE(pool.waitJobGone(user, job, 120000));
    EXPECT_EQ(pool::read_file(j + "/ended.out"),
              "cvspawn: 2512-945 The step running on " + second + " has already terminated.\n");
}

// A parallel step preempted on its three machines: the negotiator
// preempts it, the job queue daemon orders every machine, each machine's
// starter stops its processes and reports the step preempted; resumed,
// every process goes on and the step completes once. Under either
// scheduler: the default one resumes the step on the machines it holds
// in its next cycle.
class ParallelPreempt : public ParallelRoad, public ::testing::WithParamInterface<const char *> {
  protected:
    std::string extraConfig() override {
        return std::string(GetParam()) +
               "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\nSCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD\n";
    }

    // An executable file of the user's in the job directory.
    std::string script(const std::string &name, const std::string &text) {
        const std::string path = pool.jobs + "/" + name;
        pool::write_file(path, "#!/bin/sh\n" + text);
        chmod(path.c_str(), 0755);
        if (chown(path.c_str(), user.uid, user.gid) != 0) {
        }
        return path;
    }
    int pidIn(const std::string &name) { return atoi(pool::read_file(pool.jobs + "/" + name).c_str()); }
};

TEST_P(ParallelPreempt, AStepOnThreeMachinesIsSuspendedOnAllThreeAndResumes) {
    const std::string &j = pool.jobs;
    const char *munge = getenv("CV_MUNGE_SOCKET");
    // Each machine's task notes its pid and waits for the file "go".
    const std::string task = script("ptask.sh", "echo $$ > " + j + "/ptask.$1.tmp && mv " + j +
                                                    "/ptask.$1.tmp " + j + "/ptask.$1.pid\nwhile [ ! -e " +
                                                    j + "/go ]; do sleep 0.2; done\necho done > " + j +
                                                    "/ptask.$1.done\necho task $1 done\n");
    // The master task asks every machine for its task at once: one
    // launcher per machine, each with a machine file of that machine.
    const std::string master = script(
        "pmaster.sh",
        "echo $$ > " + j + "/pmaster.pid\nfor h in $(sort -u \"$CORV_HOSTFILE\"); do\n  echo \"$h\" > " + j +
            "/hosts.$h\n  CORV_HOSTFILE=" + j + "/hosts.$h " + bin + "/cv_parlaunch 76 " +
            std::to_string(pool.port("STARTD_STREAM_PORT")) + " '" + (munge ? munge : "") + "' \"" + task +
            " $h\" > " + j + "/launch.$h.out 2>&1 &\ndone\nwait\necho finished\n");
    const std::string job = pool.submitAs(
        user,
        pool.jobFile(user, "pre.cmd",
                     "# @ job_type = parallel\n# @ node = " + std::to_string(kMachines) +
                         "\n# @ tasks_per_node = 1\n# @ wall_clock_limit = 00:10:00\n# @ executable = " +
                         master + "\n# @ output = pre.out\n# @ error = pre.err\n# @ queue\n"));
    ASSERT_NE(job, "");
    const std::string step = job + ".0";
    std::vector<int> pids;
    for (int i = 0; i < kMachines; ++i) {
        const std::string name = "ptask." + pool::StartdTree::name(i) + ".pid";
        ASSERT_TRUE(pool::RoadPool::waitFile(j + "/" + name, "\n", 120000))
            << "no task on " << pool::StartdTree::name(i) << "\n"
            << pool::read_file(j + "/pre.err");
        pids.push_back(pidIn(name));
    }
    pids.push_back(pidIn("pmaster.pid"));

    pool::CommandResult r = pool::run(pool, "cvpreempt", {step});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (int pid : pids)
        EXPECT_TRUE(pool::wait_proc_stopped(pid, true, 60000))
            << pid << " was not stopped: " << pool::proc_state(pid);
    // Every machine reports the step preempted; then the step is.
    for (int i = 0; i < kMachines; ++i)
        EXPECT_TRUE(pool::Pool::waitLog(*pool.schedd,
                                        "Step " + step +
                                            " receiving status PREEMPTED from Startd on machine " +
                                            pool::StartdTree::name(i) + ".",
                                        30000))
            << pool::StartdTree::name(i);
    EXPECT_TRUE(pool::Pool::waitLog(*pool.schedd, "PREEMPT_PENDING(cur)->PREEMPTED(new)", 30000));
    r = pool::run(pool, "cvq", {});
    EXPECT_NE(r.out.find("1 job step(s) in queue, 0 waiting, 0 pending, 0 running, 0 held, 1 preempted"),
              std::string::npos)
        << r.out << r.err;

    // The tasks may go on now, but stay stopped until the resume.
    pool::write_file(j + "/go", "");
    for (int pid : pids) EXPECT_EQ(pool::proc_state(pid), 'T') << pid;
    r = pool::run(pool, "cvpreempt", {"-r", step});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (int i = 0; i < kMachines; ++i)
        EXPECT_TRUE(
            pool::RoadPool::waitFile(j + "/ptask." + pool::StartdTree::name(i) + ".done", "done", 60000))
            << "the task on " << pool::StartdTree::name(i) << " did not go on";
    EXPECT_TRUE(pool::Pool::waitLog(*pool.schedd, "Got RESUME command for step " + step, 30000));
    ASSERT_TRUE(pool.waitJobGone(user, job, 120000)) << "the resumed step never completed";
    EXPECT_TRUE(pool::Pool::waitLog(*pool.negotiator,
                                    "Step " + step + " enqueued COMPLETED; completion code 0\n", 10000));
    EXPECT_EQ(pool::read_file(j + "/pre.out"), "finished\n");
    for (int i = 0; i < kMachines; ++i) {
        const std::string name = pool::StartdTree::name(i);
        // Each machine's starter stopped its processes and went on (its
        // log joins the machine's once it ended).
        EXPECT_TRUE(pool::RoadPool::waitFile(tree->home(i) + "/log/StarterLog",
                                             "Received UNPREEMPT JOB command.", 20000))
            << name;
        const std::string log = starterLog(i);
        EXPECT_EQ(count_of(log, "Sending PREEMPTED status to Startd"), 1) << name;
        EXPECT_EQ(count_of(log, "Received UNPREEMPT JOB command."), 1) << name;
        const std::string out = pool::read_file(j + "/launch." + name + ".out");
        EXPECT_EQ(count_of(out, "answer " + name + " 0"), 1) << out;
        EXPECT_EQ(count_of(out, "task " + name + " done"), 1) << out;
    }
}

// A parallel step of two to three machines while one of the three runs
// another step: the default scheduler holds the two free machines, and
// in a cycle that finds nothing more to give starts the step on them;
// BACKFILL places it on the two at once. The step runs its tasks on the
// two machines and completes.
class ParallelMinimum : public ParallelPreempt {
  protected:
    std::string extraConfig() override { return ParallelPreempt::extraConfig() + "MAX_STARTERS = 1\n"; }
};

TEST_P(ParallelMinimum, AStepOfTwoToThreeMachinesStartsOnTheTwoThatAreFree) {
    const std::string &j = pool.jobs;
    const std::string busy = pool::StartdTree::name(kMachines - 1);
    // The blocker runs on the last machine until the file "go" is there.
    const std::string blocker =
        pool.submitAs(user, pool.jobFile(user, "block.cmd",
                                         "# @ requirements = (Machine == \"" + busy +
                                             "\")\n# @ wall_clock_limit = 00:10:00\n"
                                             "# @ output = block.out\n# @ queue\necho $$ > block.pid\n"
                                             "while [ ! -e go ]; do sleep 0.2; done\n"));
    ASSERT_NE(blocker, "");
    ASSERT_TRUE(pool::RoadPool::waitFile(j + "/block.pid", "\n", 120000)) << "the blocker never ran";
    const char *munge = getenv("CV_MUNGE_SOCKET");
    const std::string args = "76 " + std::to_string(pool.port("STARTD_STREAM_PORT")) + " '" +
                             (munge ? munge : "") + "' " + bin + "/cv_partask";
    const std::string job = pool.submitAs(
        user, pool.jobFile(user, "two.cmd",
                           "# @ job_type = parallel\n# @ node = 2,3\n# @ tasks_per_node = 1\n"
                           "# @ wall_clock_limit = 00:10:00\n# @ executable = " +
                               bin +
                               "/cv_parlaunch\n"
                               "# @ arguments = " +
                               args + "\n# @ output = two.out\n# @ error = two.err\n# @ queue\n"));
    ASSERT_NE(job, "");
    ASSERT_TRUE(pool.waitJobGone(user, job, 120000))
        << "the step never ran beside the blocker: " << pool::run(pool, "cvq", {"-l", job + ".0"}).out;
    const std::string out = pool::read_file(j + "/two.out");
    for (int i = 0; i < kMachines - 1; ++i)
        EXPECT_EQ(count_of(out, "answer " + pool::StartdTree::name(i) + " 0"), 1) << out;
    EXPECT_EQ(count_of(out, "answer " + busy + " "), 0) << out;
    EXPECT_EQ(count_of(out, "partask step=" + job + ".0 "), kMachines - 1) << out;
    pool::write_file(j + "/go", "");
    EXPECT_TRUE(pool.waitJobGone(user, blocker, 60000));
}

INSTANTIATE_TEST_SUITE_P(Schedulers, ParallelMinimum, ::testing::Values("", "SCHEDULER_TYPE = BACKFILL\n"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(*i.param ? "Backfill" : "Default");
                         });

INSTANTIATE_TEST_SUITE_P(Schedulers, ParallelPreempt, ::testing::Values("", "SCHEDULER_TYPE = BACKFILL\n"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(*i.param ? "Backfill" : "Default");
                         });

}  // namespace
