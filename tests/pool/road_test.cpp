// The road of a job on one machine, with every program real: cvsubmit to
// the job queue daemon, the negotiator places the step, the execution
// daemon starts Corv_starter, the program runs as its user and writes its
// files, the step completes and cvq no longer lists the job. Then the
// same road with a failing program, the job queue daemon killed while a
// step runs, and a running job cancelled (its processes end with it).
// Last, preemption on the road: under the backfill scheduler a high job
// submitted while a low one holds the only starter preempts it, starts once
// the low step is preempted, and the low step resumes after it.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "MailCapture.h"
#include "RoadPool.h"
#include "cvapi/process/CvSocket.h"

namespace {

class Road : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << "the road needs a throwaway user: " << user.why;
        const std::string why = pool.start(user, settings(), throughMaster(), stanzas());
        if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }

    // 1: Corv_master starts the pool's daemons.
    virtual bool throughMaster() const { return false; }

    // What the pool's configuration and administration file add.
    virtual std::string settings() { return ""; }
    virtual std::string stanzas() { return ""; }

    // Submits the file as the user: the job id.
    std::string submit(const std::string &path) { return pool.submitAs(user, path); }

    static bool waitFile(const std::string &path, const std::string &text, int ms) {
        return pool::RoadPool::waitFile(path, text, ms);
    }

    static bool alive(int pid) { return pid > 0 && kill(pid, 0) == 0; }

    // A step that notes each run and then works a few seconds; once it runs,
    // `daemon` is killed with SIGKILL and started again by `restart`. The
    // job must complete, the step having run once.
    void killUnderARunningStep(const std::string &name, pool::Daemon *&daemon,
                               pool::Daemon &(pool::RoadPool::*restart)(), const char *port) {
        const std::string file = pool.jobFile(user, name + ".cmd",
                                              "# @ output = " + name + ".out\n# @ queue\necho run >> " +
                                                  name + "-runs.txt\nsleep 4\necho finished\n");
        const std::string job = submit(file);
        ASSERT_NE(job, "");
        ASSERT_TRUE(waitFile(pool.jobs + "/" + name + "-runs.txt", "run", 60000)) << "the step never ran";
        kill(daemon->pid, SIGKILL);
        ASSERT_TRUE(pool::Pool::waitExit(*daemon, 5000));
        (pool.*restart)();
        ASSERT_TRUE(pool::Pool::waitPort(pool.port(port)));
        const bool completed = pool.waitJobGone(user, job, 90000);
        if (!completed) {
            // A daemon that died on the way is the fault to look for first.
            for (pool::Daemon *d : {pool.negotiator, pool.schedd, pool.startd})
                if (pool::Pool::waitExit(*d, 0))
                    ADD_FAILURE() << d->log << ": the daemon ended with wait status " << d->status;
        }
        ASSERT_TRUE(completed) << "the job never completed after the restart";
        EXPECT_EQ(pool::read_file(pool.jobs + "/" + name + "-runs.txt"), "run\n") << "the step ran twice";
        EXPECT_EQ(pool::read_file(pool.jobs + "/" + name + ".out"), "finished\n");
    }

    // Submits a job `name` with the `keywords` whose step writes
    // `name`-ran.txt, works `seconds` and prints `name`-done into
    // `name`.out: its id once the step runs ("" when it did not within a
    // minute).
    std::string submitStarted(const std::string &name, const std::string &keywords, int seconds) {
        const std::string job = submit(pool.jobFile(user, name + ".cmd",
                                                    keywords + "# @ output = " + name +
                                                        ".out\n# @ queue\n"
                                                        "echo started > " +
                                                        name + "-ran.txt\nsleep " + std::to_string(seconds) +
                                                        "\necho " + name + "-done\n"));
        if (job.empty() || !waitFile(pool.jobs + "/" + name + "-ran.txt", "started", 60000)) return "";
        return job;
    }
    // Puts a program of `text` with `mode` in place of the pool's
    // step-notification program: its path.
    std::string replaceNotifier(const std::string &text, mode_t mode) {
        const std::string notifier = pool.dir + "/bin/cvstepnotify";
        EXPECT_EQ(unlink(notifier.c_str()), 0);
        pool::write_file(notifier, text);
        EXPECT_EQ(chmod(notifier.c_str(), mode), 0);
        return notifier;
    }
    // cvsubmit -s of a job `name` whose step writes `name`.out.
    pool::CommandResult submitAndWait(const std::string &name, int ms) {
        const std::string file =
            pool.jobFile(user, name + ".cmd", "# @ queue\necho ran > " + name + ".out\n");
        return pool::run(pool, "cvsubmit", {"-s", file}, "", user.name, {}, ms);
    }

    pool::ThrowawayUser user{"r"};
    pool::RoadPool pool;
};

TEST_F(Road, AJobRunsAsItsUserWritesItsFilesAndLeavesTheQueue) {
    const std::string file = pool.jobFile(user, "hello.cmd",
                                          "# @ output = hello.out\n# @ error = hello.err\n# @ queue\n"
                                          "echo \"hello from $(id -un) in $(pwd), step $CORV_STEP_ID\"\n"
                                          "echo to-stderr >&2\n");
    const std::string job = submit(file);
    ASSERT_NE(job, "");
    ASSERT_TRUE(pool.waitJobGone(user, job, 60000)) << "the job never left the queue";
    const std::string out = pool::read_file(pool.jobs + "/hello.out");
    EXPECT_EQ(out, "hello from " + user.name + " in " + pool.jobs + ", step " + job + ".0\n");
    EXPECT_EQ(pool::read_file(pool.jobs + "/hello.err"), "to-stderr\n");
    struct stat st;
    ASSERT_EQ(stat((pool.jobs + "/hello.out").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid);
    // The completion reached the negotiator with the program's wait status.
    EXPECT_TRUE(pool::Pool::waitLog(*pool.negotiator,
                                    "Step " + job + ".0 enqueued COMPLETED; completion code 0\n", 5000));
    // The job queue daemon kept the SMT state the execution machine found
    // on itself at start-up and reported with the step.
    const std::string boot = "Got the SMT original boot state = ";
    const std::string startd = pool::read_file(pool.startd->log);
    const size_t at = startd.find(boot);
    ASSERT_NE(at, std::string::npos) << startd;
    const std::string smt =
        startd.substr(at + boot.size(), startd.find('.', at + boot.size()) - at - boot.size());
    EXPECT_NE(pool::read_file(pool.schedd->log).find("Step " + job + ".0 runs on "), std::string::npos);
    EXPECT_NE(pool::read_file(pool.schedd->log).find(" with SMT state " + smt + ".\n"), std::string::npos)
        << smt;
}

// The job queue daemon configures the user environment prolog: its mark
// travels with the step, and the starter runs the program as the job's
// owner; a variable it names reaches the job.
class RoadUserProlog : public Road {
  protected:
    std::string settings() override {
        const std::string prolog = pool.dir + "/ueprolog";
        pool::write_file(prolog, "#!/bin/sh\necho \"env ROAD_UE=seen-by-$(id -un)\"\n");
        chmod(prolog.c_str(), 0755);
        return "JOB_USER_PROLOG = " + prolog + "\n";
    }
};

TEST_F(RoadUserProlog, TheJobQueueDaemonsSettingLetsTheUserEnvironmentPrologRunBeforeTheJob) {
    const std::string file =
        pool.jobFile(user, "ue.cmd", "# @ output = ue.out\n# @ queue\necho \"ROAD_UE=$ROAD_UE\"\n");
    const std::string job = submit(file);
    ASSERT_NE(job, "");
    ASSERT_TRUE(pool.waitJobGone(user, job, 60000)) << "the job never left the queue";
    EXPECT_EQ(pool::read_file(pool.jobs + "/ue.out"), "ROAD_UE=seen-by-" + user.name + "\n")
        << pool::read_file(pool.dir + "/log/StarterLog");
    EXPECT_EQ(pool::read_file(pool.dir + "/log/StarterLog").find("not configured on schedd"),
              std::string::npos);
}

// The machine's prolog and epilog and the task see the step's variables:
// the prolog its step variables, the task those with its user's, the
// epilog also the prolog's and the task's full wait statuses.
class RoadPrologEpilog : public Road {
  protected:
    std::string settings() override {
        envs = pool.dir + "/envs";
        mkdir(envs.c_str(), 0777);
        chmod(envs.c_str(), 0777);
        std::string conf;
        for (const char *which : {"prolog", "epilog"}) {
            const std::string path = pool.dir + "/" + which;
            pool::write_file(path, "#!/bin/sh\nenv > " + envs + "/" + which + ".env\nid -un > " + envs + "/" +
                                       which + ".user\n");
            chmod(path.c_str(), 0755);
            conf += std::string(which[0] == 'p' ? "JOB_PROLOG" : "JOB_EPILOG") + " = " + path + "\n";
        }
        return conf;
    }
    std::string envs;
};

TEST_F(RoadPrologEpilog, TheStepsProgramsGetTheStepsVariablesAndTheEpilogTheExitStatuses) {
    const std::string file = pool.jobFile(
        user, "envjob.cmd", "# @ job_name = envjob\n# @ output = envjob.out\n# @ queue\nenv\nexit 3\n");
    const std::string job = submit(file);
    ASSERT_NE(job, "");
    ASSERT_TRUE(pool.waitJobGone(user, job, 60000)) << "the job never left the queue";
    ASSERT_TRUE(waitFile(envs + "/epilog.env", "CORV_JOB_STEP_EXIT_CODE=", 20000))
        << pool::read_file(pool.dir + "/log/StarterLog");
    auto lines = [](const std::string &text) {
        std::vector<std::string> out;
        size_t from = 0;
        for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
            out.push_back(text.substr(from, nl - from));
        return out;
    };
    auto has = [&](const std::string &text, const std::string &entry) {
        for (const std::string &l : lines(text))
            if (l == entry) return true;
        return false;
    };
    const std::string step = "CORV_STEP_ID=" + job + ".0";
    const std::vector<std::string> every = {
        "CORVBATCH=yes",
        step,
        "CORV_JOB_NAME=envjob",
        "CORV_STEP_OWNER=" + user.name,
        "CORV_STEP_INITDIR=" + pool.jobs,
        "CORV_STEP_TYPE=SERIAL",
        "CORV_COMM_DIR=" + pool.dir + "/comm",
        "CORV_STARTD_PORT=" + std::to_string(pool.port("STARTD_STREAM_PORT")),
        "CORV_PROCESSOR_LIST=localhost "};
    const std::string prolog = pool::read_file(envs + "/prolog.env"),
                      task = pool::read_file(pool.jobs + "/envjob.out"),
                      epilog = pool::read_file(envs + "/epilog.env");
    for (const std::string &e : every) {
        EXPECT_TRUE(has(prolog, e)) << e << "\n" << prolog;
        EXPECT_TRUE(has(task, e)) << e << "\n" << task;
        EXPECT_TRUE(has(epilog, e)) << e << "\n" << epilog;
    }
    EXPECT_TRUE(has(task, "USER=" + user.name)) << task;
    EXPECT_TRUE(has(epilog, "CORV_PROLOG_EXIT_CODE=0")) << epilog;
    EXPECT_TRUE(has(epilog, "CORV_JOB_STEP_EXIT_CODE=768")) << "exit 3 as a wait status\n" << epilog;
    EXPECT_FALSE(has(task, "CORV_JOB_STEP_EXIT_CODE=768")) << task;
    // Both run as the administrative user (CORV_USER), not as root.
    EXPECT_EQ(pool::read_file(envs + "/prolog.user"), "corvane\n");
    EXPECT_EQ(pool::read_file(envs + "/epilog.user"), "corvane\n");
}

// The submitter's umask reaches the task: the output file and a file the
// job makes get 0666 less it, whatever the daemons' own umask.
TEST_F(Road, TheSubmittersUmaskGivesTheModesOfTheJobsFiles) {
    struct Case {
        mode_t mask;
        mode_t mode;
        const char *shown;  // what umask prints in the job
    } cases[] = {{077, 0600, "0077"}, {022, 0644, "0022"}, {002, 0664, "0002"}};
    std::vector<std::string> ids;
    for (const Case &c : cases) {
        const std::string n = std::to_string(c.mask);
        const std::string file = pool.jobFile(
            user, "umask" + n + ".cmd",
            "# @ output = umask" + n + ".out\n# @ queue\numask\necho data > made" + n + ".txt\n");
        const mode_t old = umask(c.mask);
        ids.push_back(submit(file));
        umask(old);
        ASSERT_NE(ids.back(), "");
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        const Case &c = cases[i];
        const std::string n = std::to_string(c.mask);
        SCOPED_TRACE("umask " + n);
        ASSERT_TRUE(pool.waitJobGone(user, ids[i], 60000)) << "the job never left the queue";
        EXPECT_EQ(pool::read_file(pool.jobs + "/umask" + n + ".out"), std::string(c.shown) + "\n");
        for (const std::string &f : {"umask" + n + ".out", "made" + n + ".txt"}) {
            struct stat st;
            ASSERT_EQ(stat((pool.jobs + "/" + f).c_str(), &st), 0) << f;
            EXPECT_EQ(st.st_mode & 0777, c.mode) << f;
        }
    }
}

// "hold = user": cvq lists the step H, it does not run, and it runs once
// its owner releases it.
TEST_F(Road, AJobSubmittedOnUserHoldIsListedHeldAndRunsOnlyAfterItsRelease) {
    const std::string file =
        pool.jobFile(user, "held.cmd", "# @ hold = user\n# @ output = held.out\n# @ queue\necho ran\n");
    const std::string job = submit(file);
    ASSERT_NE(job, "");
    ASSERT_TRUE(pool::Pool::waitLog(*pool.negotiator, "Step " + job + ".0 enqueued", 30000));
    const std::regex held(job + "\\.0 +" + user.name.substr(0, 10) + " +[0-9/]+ [0-9:]+ H ");
    // Listed held over several scheduling cycles (a second each), and not run.
    for (int i = 0; i < 4; ++i) {
        pool::CommandResult q = pool::run(pool, "cvq", {}, "", user.name);
        EXPECT_TRUE(std::regex_search(q.out, held)) << q.out << q.err;
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    EXPECT_EQ(pool::read_file(pool.negotiator->log).find("Step " + job + ".0: state change HOLD(old)"),
              std::string::npos)
        << "a held step was placed";
    struct stat st;
    EXPECT_NE(stat((pool.jobs + "/held.out").c_str(), &st), 0) << "the held job ran";
    pool::CommandResult r = pool::run(pool, "cvhold", {"-r", job}, "", user.name);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "cvhold: Release command has been sent to the central manager.\n");
    ASSERT_TRUE(pool.waitJobGone(user, job, 60000)) << "the released job never ran";
    EXPECT_EQ(pool::read_file(pool.jobs + "/held.out"), "ran\n");
}

TEST_F(Road, AFailingProgramsExitCodeReachesTheCompletion) {
    const std::string file =
        pool.jobFile(user, "fail.cmd", "# @ output = fail.out\n# @ queue\necho failing\nexit 3\n");
    const std::string job = submit(file);
    ASSERT_NE(job, "");
    ASSERT_TRUE(pool.waitJobGone(user, job, 60000));
    EXPECT_EQ(pool::read_file(pool.jobs + "/fail.out"), "failing\n");
    // Exit code 3 reaches the completion: wait status 3 << 8.
    EXPECT_TRUE(pool::Pool::waitLog(*pool.negotiator,
                                    "Step " + job + ".0 enqueued COMPLETED; completion code 768\n", 5000));
}

// Requirements naming several machines, in the set form the job builder
// writes: the step runs on the machine of the set.
TEST_F(Road, AStepWhoseRequirementsNameASetOfMachinesRunsOnTheMachineOfTheSet) {
    const std::string file = pool.jobFile(user, "set.cmd",
                                          "# @ requirements = (Machine == {\"elsewhere\" \"" + pool.host +
                                              "\"} )\n# @ output = set.out\n# @ queue\necho ran\n");
    const std::string job = submit(file);
    ASSERT_NE(job, "");
    ASSERT_TRUE(pool.waitJobGone(user, job, 60000)) << "the step never ran";
    EXPECT_EQ(pool::read_file(pool.jobs + "/set.out"), "ran\n");
}

// The owner's mail on the road: a step whose notification is "always"
// and whose program exits 3 leaves one mail to its owner with the full
// completion report, and its Globus state log, which the step's
// environment names, holds the owner's lines of its states.
class RoadMail : public Road {
  protected:
    std::string settings() override {
        capture.reset(new pool::MailCapture(pool.dir));
        return "MAIL_PROGRAM = " + std::string(CV_SOURCE_DIR) + "/tests/tools/capture-mail\n";
    }
    std::unique_ptr<pool::MailCapture> capture;
};

TEST_F(RoadMail, AnAlwaysNotifiedStepMailsItsOwnerTheCompletionReport) {
    const std::string globus = pool.jobs + "/globus.log";
    const std::string file = pool.jobFile(user, "mail.cmd",
                                          "# @ notification = always\n# @ output = mail.out\n"
                                          "# @ environment = GLOBUS_NOTIFY_USER=YES; GLOBUS_LOG=" +
                                              globus + "\n# @ queue\necho mailed\nexit 3\n");
    const std::string job = submit(file);
    ASSERT_NE(job, "");
    ASSERT_TRUE(pool.waitJobGone(user, job, 60000));
    // The starter tells of the start itself; the job queue daemon's report
    // is the one mail with the completion.
    std::vector<std::string> mails;
    for (int i = 0; i < 500 && mails.empty(); ++i) {
        for (const std::string &m : capture->mails())
            if (m.find("This job step was dispatched") != std::string::npos) mails.push_back(m);
        if (mails.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(mails.size(), 1u);
    const std::string &m = mails[0];
    EXPECT_NE(m.find("ARGS:\n-oi\n" + user.name + "\n--\n"), std::string::npos) << m;
    for (const char *line : {"This job step was dispatched to run 1 time(s).\n",
                             "\nSubmitted at: ", "\nStarted at: ", "\nCompleted at: ", "Corvane Job Step: "})
        EXPECT_NE(m.find(line), std::string::npos) << line << "\n" << m;
    EXPECT_TRUE(std::regex_search(m, std::regex("\n {15}Real Time: +[0-9]+ [0-9]{2}:[0-9]{2}:[0-9]{2}\n")))
        << m;
    // The state log: the owner's file, the last line the completion with
    // exit code 3.
    struct stat st;
    ASSERT_EQ(stat(globus.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid);
    const std::string log = pool::read_file(globus);
    EXPECT_NE(log.find(";" + job + ".0;2;"), std::string::npos) << log;
    EXPECT_NE(log.find(";" + job + ".0;8;3\n"), std::string::npos) << log;
}

// A cancel and the owner's mail: a step cancelled before it ran mails no
// one, though its monitor program (the step-notification program of
// cvsubmit -s) still hears of the removal; a running step whose
// notification is "always" mails its owner who cancelled it and when.
TEST_F(RoadMail, ACancelledStepMailsItsOwnerOnlyWhenItWasRunning) {
    const std::string held = pool.jobFile(
        user, "held.cmd",
        "# @ hold = user\n# @ notification = always\n# @ output = held.out\n# @ queue\necho ran\n");
    pool::RunningCommand waiting = pool::start_command(pool, "cvsubmit", {"-s", held}, "", user.name);
    std::string idle;
    const std::regex listed("\n([^ \n]+\\.0) +" + user.name.substr(0, 10) + " +[0-9/]+ [0-9:]+ H ");
    for (int i = 0; i < 300 && idle.empty(); ++i) {
        std::smatch m;
        const std::string q = "\n" + pool::run(pool, "cvq", {}, "", user.name).out;
        if (std::regex_search(q, m, listed))
            idle = m[1];
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_NE(idle, "") << "the held step is not listed";
    pool::CommandResult c = pool::run(pool, "cvcancel", {idle}, "", user.name);
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    pool::CommandResult w = pool::finish_command(waiting, 60000);
    EXPECT_EQ(w.status, 0) << "the monitor program was not told of the removal\n" << w.out << w.err;

    const std::string job = submitStarted("cancelled", "# @ notification = always\n", 120);
    ASSERT_NE(job, "") << "the step never ran";
    c = pool::run(pool, "cvcancel", {job + ".0"}, "", user.name);
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    ASSERT_TRUE(pool.waitJobGone(user, job, 30000));
    std::vector<std::string> mails;
    for (int i = 0; i < 500 && mails.empty(); ++i) {
        for (const std::string &m : capture->mails())
            if (m.find("Corvane Job Step: " + job + ".0\n") != std::string::npos) mails.push_back(m);
        if (mails.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(std::regex_search(
        mails[0], std::regex("\nThe job step was canceled by " + user.name + " at: [^\n]+\n\nExited at: ")))
        << mails[0];
    for (const std::string &m : capture->mails())
        EXPECT_EQ(m.find("Job Step: " + idle + "\n"), std::string::npos) << "the held step was mailed:\n"
                                                                         << m;
}

// Under BACKFILL every step needs a wall-clock limit: a step that gives
// none takes its class's and runs; one whose class has none either ends
// Not Run, and its owner learns why from the mail of its notification.
class RoadBackfill : public RoadMail {
  protected:
    std::string settings() override { return RoadMail::settings() + "SCHEDULER_TYPE = BACKFILL\n"; }
    std::string stanzas() override { return "limited: type = class\n    wall_clock_limit = 600, 500\n"; }
};

TEST_F(RoadBackfill, AStepWithoutALimitRunsUnderItsClasssLimit) {
    const std::string job = submitStarted("limited", "# @ class = limited\n", 3);
    ASSERT_NE(job, "") << "the step never ran";
    pool::CommandResult l = pool::run(pool, "cvq", {"-l", job + ".0"}, "", user.name);
    EXPECT_NE(l.out.find("Wall Clk Hard Limit: 600 seconds (00:10:00)"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("Wall Clk Soft Limit: 500 seconds (00:08:20)"), std::string::npos) << l.out;
    ASSERT_TRUE(pool.waitJobGone(user, job, 60000));
    EXPECT_EQ(pool::read_file(pool.jobs + "/limited.out"), "limited-done\n");
}

TEST_F(RoadBackfill, AStepWithNoLimitAnywhereEndsNotRunAndItsMailSaysWhy) {
    const std::string job =
        submit(pool.jobFile(user, "unlimited.cmd",
                            "# @ notification = error\n# @ output = unlimited.out\n# @ queue\n"
                            "echo ran\n"));
    ASSERT_NE(job, "");
    std::string mail;
    for (int i = 0; i < 300 && mail.empty(); ++i) {
        for (const std::string &m : capture->mails())
            if (m.find(job + ".0") != std::string::npos) mail = m;
        if (mail.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(mail, "") << "the owner was not told";
    EXPECT_NE(
        mail.find("2544-851 Wall_clock_limit not specified, but is required when using this scheduler."),
        std::string::npos)
        << mail;
    ASSERT_TRUE(pool.waitJobGone(user, job, 30000));
    EXPECT_EQ(pool::read_file(pool.jobs + "/unlimited.out"), "");
}

TEST_F(Road, TheJobQueueDaemonKilledWhileAStepRunsLosesNothingAndRunsNothingTwice) {
    killUnderARunningStep("schedd", pool.schedd, &pool::RoadPool::startSchedd, "SCHEDD_STREAM_PORT");
}

// Fair share on: the usage of the job's step is kept in the job queue
// daemon's fair-share queue file, and a daemon killed and started again
// reads it back, so that its next report goes on from it.
class RoadFairShare : public Road {
  protected:
    std::string settings() override {
        return "FAIR_SHARE_TOTAL_SHARES = 100\nSCHEDD_INTERVAL = 2\nSCHEDD_DEBUG = D_FAIRSHARE\n";
    }
};

TEST_F(RoadFairShare, TheJobQueueDaemonKilledKeepsItsFairShareUsage) {
    // The job queue daemon turns fair share on when the central manager's
    // answer to its report says so.
    ASSERT_TRUE(pool::Pool::waitLog(*pool.schedd, "Turn on Fair Share Scheduling on this Schedd", 20000));
    const std::string job =
        submit(pool.jobFile(user, "fs.cmd", "# @ output = fs.out\n# @ queue\necho ran\n"));
    ASSERT_NE(job, "");
    ASSERT_TRUE(pool.waitJobGone(user, job, 60000)) << "the job never completed";
    ASSERT_TRUE(pool::Pool::waitLog(*pool.schedd, "completeStep: step " + job + ".0 used", 10000));
    // The usage is stored before it is sent to the central manager: once
    // the send after the step's line is done, the kill cannot come before
    // the store.
    const std::string log = pool::read_file(pool.schedd->log);
    const size_t used = log.find("completeStep: step " + job + ".0 used");
    ASSERT_NE(used, std::string::npos);
    ASSERT_TRUE(pool::Pool::waitLog(*pool.schedd, "has been sent successfully to the CM.", 20000, used));
    kill(pool.schedd->pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(*pool.schedd, 5000));
    pool.startSchedd();
    ASSERT_TRUE(pool::Pool::waitPort(pool.port("SCHEDD_STREAM_PORT")));
    // The owner's record and the "No_Group" or the user's group's.
    EXPECT_TRUE(pool::Pool::waitLog(*pool.schedd, "2 fair-share records read from", 15000))
        << pool::read_file(pool.schedd->log);
}

// The starter goes on without its daemon; the restarted daemon rebuilds the
// step from its status file and hears the end from the starter.
TEST_F(Road, TheExecutionDaemonKilledWhileAStepRunsRebuildsItAndTheStepCompletesOnce) {
    killUnderARunningStep("startd", pool.startd, &pool::RoadPool::startStartd, "STARTD_STREAM_PORT");
}

TEST_F(Road, SubmitAndWaitReturnsOnceEveryStepHasRun) {
    // cvsubmit -s names the cvstepnotify of BIN (placed where the user
    // reaches it), which the job queue daemon runs as the job's owner.
    const std::string file =
        pool.jobFile(user, "wait.cmd",
                     "# @ executable = /bin/true\n# @ step_name = first\n# @ queue\n"
                     "# @ step_name = second\n# @ dependency = (first == 0)\n# @ queue\n");
    pool::CommandResult r = pool::run(pool, "cvsubmit", {"-s", file}, "", user.name, {}, 60000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string job = pool::RoadPool::submittedId(r);
    ASSERT_NE(job, "");
    // Both steps had completed when the command returned.
    EXPECT_TRUE(pool::Pool::waitLog(*pool.negotiator, "Step " + job + ".0 enqueued COMPLETED", 100));
    EXPECT_TRUE(pool::Pool::waitLog(*pool.negotiator, "Step " + job + ".1 enqueued COMPLETED", 100));
}

// A one-host cluster named as the README says: its machine stanza is the
// host name, and no program is told a name (no CV_MACHINE_NAME). The
// execution daemon calls itself by the host name, and the negotiator knows
// it by the same name although its address (127.0.0.1) resolves back to
// "localhost": the job runs on it.
class RoadByHostName : public Road {
  protected:
    void SetUp() override {
        char h[256] = {0};
        gethostname(h, sizeof h - 1);
        bool loopback = false;
        for (const std::string &a : cv_host_addresses(h)) loopback = loopback || a.rfind("127.", 0) == 0;
        if (!loopback) GTEST_SKIP() << "the host name " << h << " does not resolve to a loopback address";
        host = h;
        pool.host = host;
        unsetenv("CV_MACHINE_NAME");
        Road::SetUp();
    }
    std::string host;
};

TEST_F(RoadByHostName, AJobRunsOnTheMachineItsStanzaNamesAfterTheHost) {
    const std::string job =
        submit(pool.jobFile(user, "named.cmd", "# @ output = named.out\n# @ queue\necho ran\n"));
    ASSERT_NE(job, "");
    EXPECT_EQ(job.rfind(host + ".", 0), 0u) << job;
    ASSERT_TRUE(pool.waitJobGone(user, job, 60000)) << "the job never ran";
    EXPECT_EQ(pool::read_file(pool.jobs + "/named.out"), "ran\n");
    pool::CommandResult st = pool::run(pool, "cvstatus", {"-r", "%n"});
    EXPECT_EQ(st.out, host + "\n") << st.err;
}

// cvsubmit -s takes the step-notification program from BIN; one that the
// job's owner cannot run would never report: the command says so at once
// and submits nothing, instead of waiting for ever.
TEST_F(Road, SubmitAndWaitSaysSoWhenItsOwnerCannotRunTheNotifier) {
    const std::string notifier = replaceNotifier("#!/bin/sh\nexit 0\n", 0700);
    pool::CommandResult r = submitAndWait("unwaited", 20000);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("cvsubmit: 2512-100 The step-notification program " + notifier +
                         " cannot be run (Permission denied)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("2512-051 This job has not been submitted"), std::string::npos) << r.err;
}

// A notifier the user may run but whose exec fails at the job queue
// daemon (its interpreter is missing): the job runs and leaves the queue,
// no notice comes, and cvsubmit -s ends with a message instead of waiting
// for ever.
TEST_F(Road, SubmitAndWaitEndsWithAMessageWhenTheNotifierDoesNotRun) {
    const std::string notifier = replaceNotifier("#!/no/such/interpreter\n", 0755);
    pool::CommandResult r = submitAndWait("unnoticed", 90000);
    const std::string job = pool::RoadPool::submittedId(r);
    ASSERT_NE(job, "") << r.out << r.err;
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err)
                  .find("cvsubmit: 2512-101 The job " + job +
                        " has left the queue, but the step-notification program " + notifier +
                        " did not report the end of 1 of its steps; see the job queue daemon's log."),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(pool::read_file(pool.jobs + "/unnoticed.out"), "ran\n");
}

TEST_F(Road, AJobCancelledWhileItRunsIsRemovedAndItsProcessesAreGone) {
    const std::string file =
        pool.jobFile(user, "long.cmd",
                     "# @ output = long.out\n# @ queue\nsleep 120 &\necho $! > sleeper.pid\n"
                     "echo $$ > shell.pid\nwait\necho not-cancelled\n");
    const std::string job = submit(file);
    ASSERT_NE(job, "");
    ASSERT_TRUE(waitFile(pool.jobs + "/sleeper.pid", "\n", 60000)) << "the step never ran";
    ASSERT_TRUE(waitFile(pool.jobs + "/shell.pid", "\n", 5000));
    const int sleeper = atoi(pool::read_file(pool.jobs + "/sleeper.pid").c_str());
    const int shell = atoi(pool::read_file(pool.jobs + "/shell.pid").c_str());
    ASSERT_TRUE(alive(sleeper));
    pool::CommandResult c = pool::run(pool, "cvcancel", {job + ".0"}, "", user.name);
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    ASSERT_TRUE(pool.waitJobGone(user, job, 30000)) << "the cancelled job stayed in the queue";
    for (int i = 0; i < 100 && (alive(sleeper) || alive(shell)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(alive(sleeper)) << "the job's process outlived its cancel";
    EXPECT_FALSE(alive(shell));
    EXPECT_EQ(pool::read_file(pool.jobs + "/long.out").find("not-cancelled"), std::string::npos);
    EXPECT_TRUE(pool::Pool::waitLog(*pool.schedd, "REMOVE_STEP: Step " + job + ".0 starting remove.", 5000));
}

// The same road on daemons that Corv_master started: they are its
// children (the execution daemon does not take itself for an orphan), the
// job runs, and SIGTERM to the master stops them all.
class RoadThroughMaster : public Road {
  protected:
    bool throughMaster() const override { return true; }

    int pidOf(const char *daemon) {
        return atoi(pool::read_file(pool.dir + "/comm/" + daemon + ".pid").c_str());
    }
    static int parentOf(int pid) {
        const std::string stat = pool::read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) return -1;
        int ppid = -1;
        sscanf(stat.c_str() + close + 1, " %*c %d", &ppid);
        return ppid;
    }
};

TEST_F(RoadThroughMaster, TheMastersDaemonsRunAJobAndSigtermStopsThemAll) {
    const std::string file =
        pool.jobFile(user, "master.cmd", "# @ output = master.out\n# @ queue\necho \"run by $(id -un)\"\n");
    const std::string job = submit(file);
    ASSERT_NE(job, "");
    ASSERT_TRUE(pool.waitJobGone(user, job, 60000)) << "the job never left the queue";
    EXPECT_EQ(pool::read_file(pool.jobs + "/master.out"), "run by " + user.name + "\n");
    std::vector<int> pids;
    for (const char *d : {"Corv_negotiator", "Corv_schedd", "Corv_startd"}) {
        const int pid = pidOf(d);
        EXPECT_EQ(parentOf(pid), pool.master->pid) << d;
        pids.push_back(pid);
    }
    EXPECT_EQ(pool::read_file(pool.startd->log).find("has been orphaned"), std::string::npos);
    kill(pool.master->pid, SIGTERM);
    ASSERT_TRUE(pool::Pool::waitExit(*pool.master, 30000));
    EXPECT_TRUE(WIFEXITED(pool.master->status) && WEXITSTATUS(pool.master->status) == 0)
        << pool.master->status;
    for (int pid : pids) EXPECT_FALSE(alive(pid)) << pid;
    // A clean stop leaves no lock file behind.
    for (const char *d : {"Corv_master", "Corv_negotiator", "Corv_schedd", "Corv_startd"})
        EXPECT_NE(access((pool.dir + "/comm/" + d + ".pid").c_str(), F_OK), 0) << d;
}

// cvctl reconfig: the master passes it on, the negotiator rereads its
// files and keeps every machine it knew, listed by cvstatus, while the job
// goes on; a machine stanza the reread added does not push it out.
TEST_F(RoadThroughMaster, AReconfigurationKeepsEveryMachineTheNegotiatorKnew) {
    const std::string file =
        pool.jobFile(user, "long.cmd",
                     "# @ output = long.out\n# @ queue\necho started > started.txt\nsleep 8\necho done\n");
    const std::string job = submit(file);
    ASSERT_NE(job, "");
    ASSERT_TRUE(waitFile(pool.jobs + "/started.txt", "started", 60000)) << "the step never ran";
    pool::CommandResult before = pool::run(pool, "cvstatus", {"-r", "%n"});
    ASSERT_EQ(before.out, "localhost\n") << before.err;
    pool::write_file(pool.dir + "/corv.admin",
                     pool::read_file(pool.dir + "/corv.admin") + "node77: type = machine\n");
    const size_t from = pool::Pool::logSize(*pool.negotiator);
    pool::CommandResult r = pool::run(pool, "cvctl", {"reconfig"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(pool::Pool::waitLog(*pool.negotiator, "The configuration was reread", 20000, from));
    pool::CommandResult after = pool::run(pool, "cvstatus", {"-r", "%n"});
    EXPECT_EQ(after.out, "localhost\n") << after.err;
    ASSERT_TRUE(pool.waitJobGone(user, job, 60000)) << "the job never completed after the reconfiguration";
    EXPECT_EQ(pool::read_file(pool.jobs + "/long.out"), "done\n");
}

// An administration file that lost its central manager's stanza is not
// taken: cvctl reconfig says the master refused it (exit 1), the master's
// log says why, and the negotiator keeps running on the configuration in
// force (a command started meanwhile reads the file as it is, and finds
// no central manager); with the file mended the next reconfig is taken
// and jobs run.
TEST_F(RoadThroughMaster, AConfigurationWithoutTheCentralManagerIsRefused) {
    const std::string admin = pool::read_file(pool.dir + "/corv.admin");
    const size_t at = admin.find("central_manager = true");
    ASSERT_NE(at, std::string::npos) << admin;
    std::string broken = admin;
    broken.replace(at, strlen("central_manager = true"), "central_manager = false");
    pool::write_file(pool.dir + "/corv.admin", broken);
    const size_t from = pool::Pool::logSize(*pool.master);
    pool::CommandResult r = pool::run(pool, "cvctl", {"reconfig"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("refused the reconfig: it cannot take the configuration files as they are"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_TRUE(pool::Pool::waitLog(*pool.master,
                                    "The reconfig command was refused: the administration file " + pool.dir +
                                        "/corv.admin names no central manager",
                                    10000, from));
    // A signal to the negotiator rereads the same files: refused there too.
    const size_t cm_from = pool::Pool::logSize(*pool.negotiator);
    kill(atoi(pool::read_file(pool.dir + "/comm/Corv_negotiator.pid").c_str()), SIGHUP);
    EXPECT_TRUE(pool::Pool::waitLog(*pool.negotiator, "names no central manager", 10000, cm_from));
    EXPECT_TRUE(alive(atoi(pool::read_file(pool.dir + "/comm/Corv_negotiator.pid").c_str())));
    pool::write_file(pool.dir + "/corv.admin", admin);
    r = pool::run(pool, "cvctl", {"reconfig"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string file =
        pool.jobFile(user, "after.cmd", "# @ output = after.out\n# @ queue\necho after\n");
    const std::string job = submit(file);
    ASSERT_NE(job, "");
    ASSERT_TRUE(pool.waitJobGone(user, job, 60000)) << "no job ran after the refused reconfiguration";
}

// One starter; a BACKFILL negotiator whose class high may suspend class low.
class PreemptRoad : public Road {
  protected:
    std::string settings() override {
        return "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\nSCHEDULER_TYPE = BACKFILL\nPREEMPTION_SUPPORT = "
               "FULL\n"
               "PREEMPT_CLASS[high] = ALL:low\nMAX_STARTERS = 1\n";
    }
    std::string stanzas() override { return "low: type = class\nhigh: type = class\n"; }

    // cvq's line of a step, as the user ("" when it does not list it).
    std::string cvqLine(const std::string &step) {
        pool::CommandResult q = pool::run(pool, "cvq", {}, "", user.name);
        const size_t at = q.out.find(step + " ");
        return at == std::string::npos ? "" : q.out.substr(at, q.out.find('\n', at) - at);
    }
    bool waitCvq(const std::string &step, const std::string &state, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            if (cvqLine(step).find(state) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    // A running low step that an administrator makes non-preemptable
    // (cvmodify -p nopreempt) is left running when a high step arrives,
    // also by a negotiator killed and started again after the change
    // (`restart`); the high step starts once the low one has ended.
    void madeNonPreemptableKeepsRunning(bool restart, int seconds) {
        const std::string low =
            submitStarted("low", "# @ class = low\n# @ wall_clock_limit = 600\n", seconds);
        ASSERT_NE(low, "") << "the low step never ran";
        // cvq -l from the negotiator and -x -l from the job queue daemon show
        // the mark before and after the change.
        auto preemptable = [&](const std::vector<std::string> &args) {
            std::vector<std::string> a = args;
            a.push_back(low + ".0");
            pool::CommandResult l = pool::run(pool, "cvq", a, "", user.name);
            const size_t at = l.out.find("        Preemptable: ");
            return at == std::string::npos ? l.out + l.err : l.out.substr(at, l.out.find('\n', at) - at);
        };
        EXPECT_EQ(preemptable({"-l"}), "        Preemptable: yes");
        EXPECT_EQ(preemptable({"-x", "-l"}), "        Preemptable: yes");
        pool::CommandResult r = pool::run(pool, "cvmodify", {"-p", "nopreempt", low + ".0"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(preemptable({"-l"}), "        Preemptable: no");
        // The job queue daemon takes the change after the negotiator.
        std::string from_schedd;
        for (int i = 0; i < 50 && (from_schedd = preemptable({"-x", "-l"})) != "        Preemptable: no"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(from_schedd, "        Preemptable: no");
        if (restart) {
            // A negotiator started again learns the step from the job queue
            // daemon's resent jobs, the mark with it.
            kill(pool.negotiator->pid, SIGKILL);
            ASSERT_TRUE(pool::Pool::waitExit(*pool.negotiator, 5000));
            pool.negotiator = &pool.Pool::start("negotiator", "cm/Corv_negotiator", "NegotiatorLog",
                                                {"-f", "-c", pool.dir + "/comm"});
            ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
            std::string again;
            for (int i = 0; i < 100 && (again = preemptable({"-l"})).rfind("        Preemptable: ", 0) != 0;
                 ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(again, "        Preemptable: no") << "after the negotiator's restart";
        }
        const size_t from = pool::Pool::logSize(*pool.negotiator);
        const std::string high = submit(
            pool.jobFile(user, "high.cmd",
                         "# @ class = high\n# @ wall_clock_limit = 300\n# @ output = high.out\n# @ queue\n"
                         "echo high-done\n"));
        ASSERT_NE(high, "");
        // The high step is tried and finds nothing it may preempt.
        ASSERT_TRUE(pool::Pool::waitLog(*pool.negotiator,
                                        "BF PR: PREEMPT. There is nothing to be preempted.\n", 30000, from))
            << pool::read_file(pool.negotiator->log).substr(from);
        EXPECT_NE(cvqLine(low + ".0").find(" R "), std::string::npos) << cvqLine(low + ".0");
        ASSERT_TRUE(pool.waitJobGone(user, low, 60000)) << "the low job never completed";
        ASSERT_TRUE(pool.waitJobGone(user, high, 60000)) << "the high job never ran after the low one";
        const std::string log = pool::read_file(pool.negotiator->log).substr(from);
        EXPECT_EQ(log.find("CV: Step " + low + ".0: state change RUNNING(old)->PREEMPT_PENDING"),
                  std::string::npos)
            << log;
        EXPECT_NE(pool::read_file(pool.jobs + "/low.out").find("low-done"), std::string::npos);
    }
};

TEST_F(PreemptRoad, AHighJobPreemptsTheLowOneStartsAfterItsPreemptionAndTheLowOneResumes) {
    const std::string low = submitStarted("low", "# @ class = low\n# @ wall_clock_limit = 600\n", 30);
    ASSERT_NE(low, "") << "the low step never ran";
    const size_t from = pool::Pool::logSize(*pool.negotiator);
    const std::string high =
        submit(pool.jobFile(user, "high.cmd",
                            "# @ class = high\n# @ wall_clock_limit = 300\n# @ output = high.out\n# @ queue\n"
                            "echo high-done\nsleep 8\n"));
    ASSERT_NE(high, "");
    ASSERT_TRUE(pool::Pool::waitLog(
        *pool.negotiator, "BF PR: PREEMPT. |P_s|=1, preempt=1, binary search=1, minimization=0, savings=0\n",
        30000, from))
        << pool::read_file(pool.negotiator->log).substr(from);
    ASSERT_TRUE(waitCvq(high + ".0", " R ", 60000)) << "the high step never ran: " << cvqLine(low + ".0");
    EXPECT_NE(cvqLine(low + ".0").find(" E "), std::string::npos) << cvqLine(low + ".0");

    // The high step had no start order before the low one was preempted.
    const std::string log = pool::read_file(pool.negotiator->log).substr(from);
    const size_t preempted =
        log.find("CV: Step " + low + ".0: state change RUNNING(old)->PREEMPT_PENDING(cur)->PREEMPTED(new)");
    const size_t started = log.find("Sent JobStart (3) to schedd on localhost for step " + high + ".0");
    ASSERT_NE(preempted, std::string::npos) << log;
    ASSERT_NE(started, std::string::npos) << log;
    EXPECT_LT(preempted, started);

    // After the high job, the low one resumes and completes.
    ASSERT_TRUE(pool.waitJobGone(user, high, 90000)) << "the high job never completed";
    ASSERT_TRUE(pool.waitJobGone(user, low, 120000)) << "the low job never completed after its resume";
    EXPECT_NE(pool::read_file(pool.jobs + "/low.out").find("low-done"), std::string::npos);
}

TEST_F(PreemptRoad, ALowJobMadeNonPreemptableKeepsRunning) { madeNonPreemptableKeepsRunning(false, 12); }

TEST_F(PreemptRoad, ALowJobMadeNonPreemptableKeepsRunningAfterANegotiatorRestart) {
    madeNonPreemptableKeepsRunning(true, 30);
}

}  // namespace
