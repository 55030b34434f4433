// Corv_startd in a pool: its reports to a fake collector (120, then 20; 27
// at shutdown), a step started from a start order (3) running the stand-in
// starter as its child and the owner's program under the owner's uid, the
// statuses reaching a fake job queue daemon (63: 2, 4, 11) and the step's
// files in <execute>/terminated, and the orders that stop, continue and
// kill a running step's starter.
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "StartdPoolTest.h"
#include "cvapi/files/StatusFile.h"

namespace {

TEST_F(StartdPoolTest, ReportsItsMachineAndShutsDownInOrder) {
    pool::Daemon &d = start();
    ASSERT_TRUE(collector->waitCode(120));
    ASSERT_TRUE(collector->waitCode(20));
    std::vector<pool::Received> got = collector->received();
    size_t first20 = 0, first120 = 0;
    for (size_t i = 0; i < got.size(); i++) {
        if (got[i].code == 20 && !first20) first20 = i + 1;
        if (got[i].code == 120 && !first120) first120 = i + 1;
    }
    EXPECT_LT(first120, first20) << "the adapter report goes first";
    EXPECT_EQ(got[first20 - 1].machine, pool.host);

    // SIGHUP: a new adapter report and at once a machine report.
    const int reports = collector->count(20);
    kill(d.pid, SIGHUP);
    EXPECT_TRUE(collector->waitFor([](const std::vector<pool::Received> &v) {
        int n = 0;
        for (const pool::Received &r : v) n += r.code == 120;
        return n >= 2;
    }));
    EXPECT_TRUE(collector->waitFor(
        [&](const std::vector<pool::Received> &v) {
            int n = 0;
            for (const pool::Received &r : v) n += r.code == 20;
            return n > reports;
        },
        3000))
        << "the machine report follows the reread at once (POLLS_PER_UPDATE is 30)";

    kill(d.pid, SIGTERM);
    ASSERT_TRUE(pool::Pool::waitExit(d));
    EXPECT_TRUE(WIFEXITED(d.status) && WEXITSTATUS(d.status) == 0) << d.status;
    std::string log = pool::read_file(d.log);
    size_t a = log.find("Received SIGTERM, killing child processes.");
    size_t b = log.find("Shutdown completed. Exiting now.");
    EXPECT_NE(a, std::string::npos);
    EXPECT_NE(b, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_EQ(collector->count(27), 1);
}

TEST_F(StartdPoolTest, RunsAStepAsItsOwnerAndReportsItsStates) {
    pool::ThrowawayUser u;
    if (!u.why.empty()) GTEST_SKIP() << u.why;
    mkdir((pool.dir + "/out").c_str(), 0777);
    chmod((pool.dir + "/out").c_str(), 0777);
    const std::string out = pool.dir + "/out/owner";
    const std::string step = pool.host + ".1.0";
    pool::Daemon &d = start("fetch\nreport 2\nrun id -u > " + out + "\nreport 4\nwait\nreport 11\nexit 0\n");
    ASSERT_EQ(startStep(step, u.uid, u.gid, u.name), 1);
    ASSERT_TRUE(schedd->waitCode(63, 11)) << pool::read_file(d.log);
    std::vector<int> states;
    for (const pool::Received &r : schedd->received())
        if (r.code == 63) {
            states.push_back(r.state);
            EXPECT_EQ(r.step, step);
            EXPECT_EQ(r.dispatch, 1700000000);
        }
    EXPECT_EQ(states, (std::vector<int>{2, 4, 11}));
    EXPECT_TRUE(schedd->waitCode(60)) << "the accounting of the ended step";
    EXPECT_EQ(pool::read_file(out), std::to_string(u.uid) + "\n") << "the owner's program runs as the owner";
    // The stand-in was the daemon's child, in a process group of its own.
    std::string standin_log = pool::read_file(pool.dir + "/comm/standin." + step + ".log");
    EXPECT_NE(standin_log.find("uid 0"), std::string::npos);
    const std::string term = pool.dir + "/execute/terminated/";
    EXPECT_TRUE(pool::Pool::waitLog(d, "exited with status 0"));
    struct stat st;
    EXPECT_EQ(stat((term + "job_status." + step).c_str(), &st), 0);
    EXPECT_NE(stat((pool.dir + "/execute/job_status." + step).c_str(), &st), 0);

    // The same order again, for the step that ended here: ignored.
    EXPECT_EQ(startStep(step, u.uid, u.gid, u.name), 2);
}

TEST_F(StartdPoolTest, StopsContinuesAndKillsARunningStep) {
    pool::ThrowawayUser u;
    if (!u.why.empty()) GTEST_SKIP() << u.why;
    const std::string step = pool.host + ".2.0";
    pool::Daemon &d = start("fetch\nreport 2\nreport 4\nrun exec sleep 60\npause\nexit 0\n");
    ASSERT_EQ(startStep(step, u.uid, u.gid, u.name), 1);
    ASSERT_TRUE(schedd->waitCode(63, 4));
    const int pid = starterPid(step);
    ASSERT_GT(pid, 1);

    // The order again: the same dispatch is ignored (2), another run of
    // the step id is refused (-1); the running starter stays alone.
    EXPECT_EQ(startStep(step, u.uid, u.gid, u.name), 2);
    {
        Job *job = pool::makeStartJob(pool.host, step, u.name, u.uid, u.gid, 1700000999);
        job->get_ref("test");
        pool::StartdClient c(startd_port);
        int answer = -100;
        ASSERT_TRUE(c.send(3, [&](CvStream &s) {
            Element *e = job;
            return Element::route_encode(s, e) != 0;
        }));
        ASSERT_TRUE(c.readInt(answer));
        EXPECT_EQ(answer, -1);
        job->rel_ref("test");
    }
    EXPECT_EQ(starterPid(step), pid);

    // The job's program, a child of the starter.
    ASSERT_TRUE(waitStandin(step, "run "));
    const std::string seen = pool::read_file(pool.dir + "/comm/standin." + step + ".log");
    const int job = atoi(seen.c_str() + seen.find("run ") + 4);
    ASSERT_GT(job, 1);

    // A preemption stops the job's processes, not the starter, which goes
    // on taking orders.
    const size_t before_preempt = pool::Pool::logSize(d);
    ASSERT_TRUE(order(95, step, false));
    ASSERT_TRUE(pool::Pool::waitLog(d, "stop: Suspended Starter"));
    bool stopped = false;
    for (int i = 0; i < 200 && !stopped; i++, usleep(20000)) stopped = pool::proc_state(job) == 'T';
    EXPECT_TRUE(stopped) << "the job's processes are stopped";
    EXPECT_TRUE(waitStandin(step, "order 95")) << "the stopped step's starter takes the preempt order";
    EXPECT_TRUE(pool::Pool::waitLog(d, "accounting event preempt_start recorded for step " + step));
    EXPECT_NE(pool::proc_state(pid), 'T') << "the starter itself is not stopped";
    // The preempted step's starter slot is free: the prestarter thread is
    // told, so that it may prepare another starter.
    EXPECT_TRUE(pool::Pool::waitLog(d, "POST_UPDATE event is posted", 5000, before_preempt))
        << pool::read_file(d.log);

    ASSERT_TRUE(order(96, step, false));
    ASSERT_TRUE(pool::Pool::waitLog(d, "resume: Resumed Starter"));
    EXPECT_TRUE(waitStandin(step, "order 96"));
    EXPECT_TRUE(pool::Pool::waitLog(d, "accounting event preempt_end recorded for step " + step));
    bool going = false;
    for (int i = 0; i < 200 && !going; i++, usleep(20000)) going = pool::proc_state(job) != 'T';
    EXPECT_TRUE(going) << "the job's processes continue";

    {
        // The job goes to the step's own starter only: another process on
        // the unix socket is answered 0.
        pool::StartdClient c(pool.dir + "/comm/corv_startd_stream");
        string id(step.c_str());
        int answer = -1;
        ASSERT_TRUE(c.send(88, [&](CvStream &s) { return s.route(id) != 0; }));
        ASSERT_TRUE(c.readInt(answer));
        EXPECT_EQ(answer, 0);
    }

    ASSERT_TRUE(order(53, step, true));
    EXPECT_TRUE(waitStandin(step, "signal 2")) << "a kill order is SIGINT to the starter";
    EXPECT_TRUE(schedd->waitCode(63, 13));
    EXPECT_TRUE(pool::Pool::waitLog(d, "Called kill_job(OK)"));
    kill(job, SIGKILL);  // the stand-in leaves its program behind
}

// A starter killed with SIGKILL gets one recovery starter ("-r"); when
// that one ends too, the step ends as vacated.
TEST_F(StartdPoolTest, ADeadStarterIsRecoveredOnceAndTheStepEndsVacated) {
    pool::ThrowawayUser u;
    if (!u.why.empty()) GTEST_SKIP() << u.why;
    const std::string step = pool.host + ".5.0";
    pool::Daemon &d = start("fetch\nreport 2\nreport 4\nrun sleep 30\npause\nexit 0\n");
    ASSERT_EQ(startStep(step, u.uid, u.gid, u.name), 1);
    ASSERT_TRUE(schedd->waitCode(63, 4));
    ASSERT_TRUE(waitStandin(step, "run "));
    const int pid = starterPid(step);
    ASSERT_GT(pid, 1);
    std::string slog = pool::read_file(pool.dir + "/comm/standin." + step + ".log");
    const int task = atoi(slog.c_str() + slog.find("run ") + 4);
    ASSERT_GT(task, 1);
    kill(pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitLog(d, "Starter " + std::to_string(pid) + " died on signal 9"));
    ASSERT_TRUE(pool::Pool::waitLog(d, "Starting Corv_starter in recovery mode"));
    ASSERT_TRUE(waitStandin(step, "recovery "));
    ASSERT_TRUE(schedd->waitCode(63, 15));
    bool why = false;
    for (const pool::Received &r : schedd->received())
        for (const std::string &m : r.messages)
            why |= m == "Starter terminated abnormally without reporting status.";
    EXPECT_TRUE(why);
    for (int i = 0; i < 100 && kill(task, 0) == 0; i++) usleep(20000);
    EXPECT_NE(kill(task, 0), 0) << "the dead starter's task was ended with it";
}

// A start order under a plain user's credential gets no reply and starts
// nothing; the daemon goes on serving.
TEST_F(StartdPoolTest, AStartOrderFromAUserIsRefused) {
    pool::ThrowawayUser u;
    if (!u.why.empty()) GTEST_SKIP() << u.why;
    pool::Daemon &d = start("fetch\nreport 2\nexit 0\n");
    const std::string step = pool.host + ".6.0";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(u.gid) != 0 || setuid(u.uid) != 0) _exit(3);
        Job *job = pool::makeStartJob(pool.host, step, u.name, u.uid, u.gid, 1700000000);
        pool::StartdClient c(startd_port);
        string cred;
        if (cv_munge_encode(cred, startd_port) != CV_AUTH_OK)
            _exit(4);  // this user cannot reach the test's munged
        bool sent = c.send(3, [&](CvStream &s) {
            Element *e = job;
            return Element::route_encode(s, e) != 0;
        });
        int answer = -100;
        _exit(sent && c.readInt(answer) ? 1 : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 4) GTEST_SKIP() << "the throwaway user cannot reach the test's munged";
    EXPECT_EQ(WEXITSTATUS(st), 0) << "no reply to a user's start order";
    EXPECT_TRUE(pool::Pool::waitLog(d, "not a daemon or an administrator"));
    struct stat sb;
    EXPECT_NE(stat((pool.dir + "/execute/job_status." + step).c_str(), &sb), 0) << "no status file";
    EXPECT_EQ(starterPid(step), 0) << "no starter";
    EXPECT_EQ(startStep(pool.host + ".7.0", u.uid, u.gid, u.name), 1) << "root is still served";
}

// With job energy accounting on, a step that has its machines to itself
// in slices starts with the line that its energy is not estimated; a step
// of any other node usage starts without it.
TEST_F(StartdPoolTest, ASliceNotSharedStepSaysItsEnergyIsNotEstimated) {
    pool::ThrowawayUser u;
    if (!u.why.empty()) GTEST_SKIP() << u.why;
    pool::Daemon &d = start("fetch\nreport 2\nreport 4\nreport 11\nexit 0\n", "ACCT = A_ON A_ENERGY\n");
    const std::string line = "ENERGY: Linux NOT support energy calculation of job!";
    const struct {
        int usage;
        bool said;
    } cases[] = {{0, false}, {3, false}, {4, true}};
    int n = 20;
    for (const auto &c : cases) {
        const std::string step = pool.host + "." + std::to_string(++n) + ".0";
        Job *job = pool::makeStartJob(pool.host, step, u.name, u.uid, u.gid, 1700000000);
        job->get_ref("test");
        UiLink<Step> *cur = nullptr;
        static_cast<JobStep *>(job->getFirstStep(cur))->_exclusive_use_kind = c.usage;
        const size_t from = pool::Pool::logSize(d);
        EXPECT_EQ(startJob(job), 1);
        job->rel_ref("test");
        ASSERT_TRUE(schedd->waitFor([&](const std::vector<pool::Received> &v) {
            for (const pool::Received &r : v)
                if (r.code == 63 && r.step == step && r.state == 11) return true;
            return false;
        })) << pool::read_file(d.log);
        const std::string seen = pool::read_file(d.log).substr(from);
        EXPECT_EQ(seen.find(line) != std::string::npos, c.said) << "node usage " << c.usage;
    }
}

// A daemon killed with SIGKILL and started again rebuilds the running step
// from its status file, asks its starter (75), and the step's final
// status still reaches the job queue daemon.
TEST_F(StartdPoolTest, ARestartedDaemonRebuildsARunningStep) {
    pool::ThrowawayUser u;
    if (!u.why.empty()) GTEST_SKIP() << u.why;
    const std::string step = pool.host + ".8.0";
    pool::Daemon *d = &start("fetch\nreport 2\nreport 4\npause\nreport 11\nexit 0\n");
    ASSERT_EQ(startStep(step, u.uid, u.gid, u.name), 1);
    ASSERT_TRUE(schedd->waitCode(63, 4));
    const int pid = starterPid(step);
    ASSERT_GT(pid, 1);
    kill(d->pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(*d));
    ASSERT_EQ(kill(pid, 0), 0) << "the starter outlives the daemon";

    d = &pool.start("startd", "startd/Corv_startd", "StartdLog", {"-f", "-c", pool.dir + "/comm"});
    ASSERT_TRUE(pool::Pool::waitPort(startd_port));
    // The step is rebuilt from its status file; its starter is asked for
    // the step's status (75).
    ASSERT_TRUE(pool::Pool::waitLog(
        *d, "starter " + std::to_string(pid) + " still runs; asking it for the step's status"));
    ASSERT_TRUE(waitStandin(step, "order 75"));
    kill(pid, SIGUSR1);  // the stand-in goes on: it reports 11
    ASSERT_TRUE(schedd->waitCode(63, 11)) << pool::read_file(d->log);
    struct stat st;
    EXPECT_TRUE(pool::Pool::waitLog(*d, "JOB_STATUS: Acknowledgement"));
    for (int i = 0; i < 100 && stat((pool.dir + "/execute/terminated/job_status." + step).c_str(), &st) != 0;
         i++)
        usleep(20000);
    EXPECT_EQ(stat((pool.dir + "/execute/terminated/job_status." + step).c_str(), &st), 0);
}

// A status file that holds the step only up to its starter's pid (the
// daemon died while writing it) makes the restarted daemon ask that starter
// for the step (88); the step still ends with its final status.
TEST_F(StartdPoolTest, ARestartedDaemonFetchesAStepItsFileDoesNotHold) {
    pool::ThrowawayUser u;
    if (!u.why.empty()) GTEST_SKIP() << u.why;
    const std::string step = pool.host + ".10.0";
    pool::Daemon *d = &start("fetch\nreport 2\nreport 4\npause\nreport 11\nexit 0\n");
    ASSERT_EQ(startStep(step, u.uid, u.gid, u.name), 1);
    ASSERT_TRUE(schedd->waitCode(63, 4));
    const int pid = starterPid(step);
    ASSERT_GT(pid, 1);
    kill(d->pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(*d));
    {
        // The records up to the starter's pid, nothing after them.
        StatusFile f(string((pool.dir + "/execute").c_str()), string(step.c_str()));
        ASSERT_EQ(f.remove(), 0);
        ASSERT_EQ(f.create(), 0);
        Status st;
        st.set_statusFile(&f);
        ASSERT_EQ(st.state(Status::RUNNING), 0);
        StatusRecords r;
        r.add(105, "");
        r.add(107, "127.0.0.1");
        r.add(108, "");
        r.add(0, int(u.uid));
        r.add(15, int64_t(-1));
        r.add(14, int64_t(-1));
        r.add(6, pid);
        ASSERT_EQ(f.save(r), 0);
        st.set_statusFile(nullptr);
    }
    d = &pool.start("startd", "startd/Corv_startd", "StartdLog", {"-f", "-c", pool.dir + "/comm"});
    ASSERT_TRUE(pool::Pool::waitPort(startd_port));
    ASSERT_TRUE(pool::Pool::waitLog(*d, "asking starter " + std::to_string(pid) + " for the step"));
    ASSERT_TRUE(waitStandin(step, "order 88"));
    kill(pid, SIGUSR1);  // the stand-in goes on: it reports 11
    ASSERT_TRUE(schedd->waitCode(63, 11)) << pool::read_file(d->log);
}

// A start order whose answer cannot reach the job queue daemon (it reset
// the connection) starts nothing and leaves no files.
TEST_F(StartdPoolTest, AStartOrderWhoseAnswerCannotBeSentStartsNothing) {
    pool::ThrowawayUser u;
    if (!u.why.empty()) GTEST_SKIP() << u.why;
    pool::Daemon &d = start("fetch\nreport 2\nexit 0\n");
    const std::string step = pool.host + ".9.0";
    Job *job = pool::makeStartJob(pool.host, step, u.name, u.uid, u.gid, 1700000000);
    job->get_ref("test");
    {
        pool::StartdClient c(startd_port);
        ASSERT_TRUE(c.send(3, [&](CvStream &s) {
            Element *e = job;
            return Element::route_encode(s, e) != 0;
        }));
        c.abandon();
    }
    job->rel_ref("test");
    ASSERT_TRUE(pool::Pool::waitLog(d, "JOB_START: Step " + step + " Can't send ack."));
    struct stat st;
    EXPECT_NE(stat((pool.dir + "/execute/job_status." + step).c_str(), &st), 0) << "no status file";
    EXPECT_NE(stat((pool.dir + "/execute/job_usage." + step).c_str(), &st), 0) << "no usage file";
    EXPECT_EQ(starterPid(step), 0) << "no starter";
    EXPECT_EQ(startStep(step, u.uid, u.gid, u.name), 1) << "the same order, answered, starts the step";
}

// A drained machine takes the start order and then rejects the step with
// its reason; SIGTERM with a step running ends its starter first and the
// daemon still exits 0.
TEST_F(StartdPoolTest, DrainRejectsAndShutdownEndsRunningStarters) {
    pool::ThrowawayUser u;
    if (!u.why.empty()) GTEST_SKIP() << u.why;
    pool::Daemon &d = start("fetch\nreport 2\nreport 4\npause\nexit 0\n");
    {
        pool::StartdClient c(startd_port);
        ASSERT_TRUE(c.send(45, [](CvStream &) { return true; }));
    }
    ASSERT_TRUE(pool::Pool::waitLog(d, "Got DRAIN command"));
    const std::string drained = pool.host + ".3.0";
    ASSERT_EQ(startStep(drained, u.uid, u.gid, u.name), 1);
    ASSERT_TRUE(schedd->waitCode(63, 12));
    bool reason = false;
    for (const pool::Received &r : schedd->received())
        for (const std::string &m : r.messages)
            reason |= m == pool.host + ": Startd machine suspended, drained or flushed.";
    EXPECT_TRUE(reason);

    {
        pool::StartdClient c(startd_port);
        ASSERT_TRUE(c.send(46, [](CvStream &) { return true; }));
    }
    ASSERT_TRUE(pool::Pool::waitLog(d, "@@@ ResumeStartd"));
    const std::string running = pool.host + ".4.0";
    ASSERT_EQ(startStep(running, u.uid, u.gid, u.name), 1);
    ASSERT_TRUE(schedd->waitCode(63, 4));
    kill(d.pid, SIGTERM);
    ASSERT_TRUE(pool::Pool::waitExit(d, 20000));
    EXPECT_TRUE(WIFEXITED(d.status) && WEXITSTATUS(d.status) == 0) << d.status;
    EXPECT_TRUE(waitStandin(running, "signal 15")) << "SIGTERM to the starter";
    std::string log = pool::read_file(d.log);
    EXPECT_EQ(log.find("Starting Corv_starter in recovery mode"), std::string::npos)
        << "no recovery while the daemon shuts down";
    EXPECT_NE(log.find("Shutdown completed. Exiting now."), std::string::npos);
}

}  // namespace

namespace {

// The machine-wide orders on a running step: a suspend (48) stops its
// starter's order signals' target, the resume (46) continues a suspended
// table's step and clears the marks, and a flush (47) gives the step a
// checkpoint-and-vacate order: SIGUSR2 to its starter, which ends it 15.
TEST_F(StartdPoolTest, ResumeContinuesASuspendedStepAndFlushVacatesItWithSigusr2) {
    pool::ThrowawayUser u;
    if (!u.why.empty()) GTEST_SKIP() << u.why;
    // Each signal the stand-in takes ends one pause.
    pool::Daemon &d = start("fetch\nreport 2\nreport 4\npause\npause\npause\nexit 0\n");
    const std::string step = pool.host + ".6.0";
    ASSERT_EQ(startStep(step, u.uid, u.gid, u.name), 1);
    ASSERT_TRUE(schedd->waitCode(63, 4));
    auto control = [&](int code) {
        pool::StartdClient c(startd_port);
        return c.send(code, [](CvStream &) { return true; });
    };
    ASSERT_TRUE(control(48));
    ASSERT_TRUE(pool::Pool::waitLog(d, "Got SUSPEND command."));
    EXPECT_TRUE(waitStandin(step, "signal 10")) << "the suspend order is SIGUSR1 to the starter";
    ASSERT_TRUE(control(46));
    ASSERT_TRUE(pool::Pool::waitLog(d, "Got RESUME command."));
    EXPECT_TRUE(pool::Pool::waitLog(d, "Called resume_order()")) << "the suspended table's step is resumed";
    ASSERT_TRUE(control(47));
    ASSERT_TRUE(pool::Pool::waitLog(d, "Got FLUSH command."));
    EXPECT_TRUE(pool::Pool::waitLog(d, "Called ckpt_and_vacate_order() for step " + step + "."));
    EXPECT_TRUE(waitStandin(step, "signal 12")) << "the flush is SIGUSR2 to the starter";
    EXPECT_TRUE(schedd->waitCode(63, 15));
}

}  // namespace
