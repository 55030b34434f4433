// A serial step run by Corv_starter as the test user, from the start order
// to its final status: the task's identity, limits, umask, directory,
// environment and files; the statuses and the end of the user's tasks the
// execution daemon receives; a prolog that fails, a job of root, an output
// directory the user cannot write; the kill and vacate orders and the exit
// timer for a task that ignores SIGTERM.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "tests/starter/StepRun.h"

using namespace steprun;

namespace {

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body,
// after the StepRun is made and before it is used. Inside a loop it ends the whole test, not just
// the current row.
#define SKIP_UNLESS_READY(r) \
    if (!(r).skip.empty()) GTEST_SKIP() << (r).skip

// Writes a space after the last number too: {2, 4, 11} becomes "2 4 11 ", and the expected texts
// must end the same way. An empty list gives an empty text.
std::string states_text(const std::vector<int> &v) {
    std::string s;
    for (int x : v) s += std::to_string(x) + " ";
    return s;
}

TEST(SerialStep, RunsAsItsUserWithItsLimitsFilesAndEnvironmentToItsExitCode) {
    StepRun r;
    SKIP_UNLESS_READY(r);
    StepVars &sv = r.vars();
    sv._cpu_limit.set_soft(100);
    sv._cpu_limit.set_hard(200);
    sv._file_limit.set_soft(1048576);
    sv._file_limit.set_hard(2097152);
    sv._notification = 2;  // mail when the step starts
    // Only the group's write place is filled, which is the mask 020. It is checked twice below: in
    // the umask the task prints and in the mode of its output file.
    r.step()->set_umaskText("----W----");
    // The shell's $$ gives each run of the mail program a file of its own, so two mails would not
    // overwrite each other; the name has to be searched for later.
    std::string mail = r.program("mail", "cat > " + r.seen + "/mail.$$\n");
    Daemon &d = r.start("MAIL_PROGRAM = " + mail + "\n");
    ASSERT_TRUE(r.waitExit(d)) << pool::read_file(d.log);
    std::string log = pool::read_file(d.log);
    ASSERT_TRUE(WIFEXITED(d.status)) << log;
    EXPECT_EQ(0, WEXITSTATUS(d.status)) << log;

    // 11 is the completed state although the task exits with 3: a nonzero exit code of the program
    // does not make the step fail.
    EXPECT_EQ("2 4 11 ", states_text(r.states())) << log;
    std::vector<Report> reps = r.reports();
    // back() on an empty list is undefined, hence an assertion that stops the test here.
    ASSERT_FALSE(reps.empty());
    EXPECT_TRUE(StepRun::has(reps.back().messages, "exited normally and returned an exit code of 3"));
    EXPECT_EQ(3, WEXITSTATUS(reps.back().exit_status));
    // The end of the user's tasks comes before the final status.
    std::vector<int> codes = r.startdCodes();
    // Three codes at least, so that the first, the last but one and the last are different
    // entries.
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(88, codes.front());
    // The last but one is looked at, because 63 is sent for earlier states as well and its first
    // position would say nothing about the end.
    EXPECT_EQ(117, codes[codes.size() - 2]) << "117 just before the last 63";
    EXPECT_EQ(63, codes.back());
    EXPECT_EQ(std::vector<int>{59}, r.scheddCodes()) << "the executable only: the credential needs no fetch";
    // Every report, also those after the executable was made as the user,
    // comes from the administrative user.
    for (auto &q : r.fake.waitRequests(0, 0)) EXPECT_EQ(static_cast<int>(r.user.admin_uid), q.uid) << q.code;

    // The task's own view of itself.
    std::string out = pool::read_file(r.work + "/out");
    EXPECT_NE(std::string::npos,
              out.find("uid=" + std::to_string(r.user.uid) + " gid=" + std::to_string(r.user.gid)))
        << out;
    EXPECT_NE(std::string::npos, out.find("umask=0020")) << out;
    EXPECT_NE(std::string::npos, out.find("cwd=" + r.work)) << out;
    EXPECT_NE(std::string::npos, out.find("CORV_STEP_ID=" + r.stepId)) << out;
    EXPECT_NE(std::string::npos, out.find("CORVBATCH=yes")) << out;
    EXPECT_NE(std::string::npos, out.find("CORV_STEP_TYPE=SERIAL")) << out;
    EXPECT_NE(std::string::npos, out.find("USER=" + r.user.name)) << out;
    // The step's limits, as the kernel shows them for the task.
    auto limit_line = [&](const std::string &name) {
        // A missing name gives an empty line, so the expectation fails with a readable text;
        // substr with npos would throw instead.
        size_t at = out.find(name);
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    };
    // The run of blanks is the column layout of the kernel's limits table, soft value first and
    // hard value second.
    EXPECT_NE(std::string::npos, limit_line("Max cpu time").find("100                  200"))
        << limit_line("Max cpu time");
    EXPECT_NE(std::string::npos, limit_line("Max file size").find("1048576              2097152"))
        << limit_line("Max file size");
    // The test sets no core limit, and the task is expected to get 0 for both values.
    EXPECT_NE(std::string::npos, limit_line("Max core file size").find("0                    0"));
    // Descriptors: 0 from /dev/null, 1 the output file, 2 the error file,
    // nothing of the starter's (its sockets and log) left open.
    EXPECT_NE(std::string::npos, out.find("0 -> /dev/null")) << out;
    EXPECT_NE(std::string::npos, out.find("1 -> " + r.work + "/out")) << out;
    EXPECT_NE(std::string::npos, out.find("2 -> " + r.work + "/err")) << out;
    // An inherited socket would be listed as "socket:[...]" among the task's descriptors, an
    // inherited log under its file name.
    EXPECT_EQ(std::string::npos, out.find("socket:")) << out;
    EXPECT_EQ(std::string::npos, out.find("StarterLog")) << out;

    struct stat st;
    ASSERT_EQ(0, stat((r.work + "/out").c_str(), &st));
    EXPECT_EQ(r.user.uid, st.st_uid);
    // Made by the privilege check before the task: 0666 less the umask.
    EXPECT_EQ(0646u, st.st_mode & 0777);
    // The file did exist while the task ran, as descriptor 2 pointed to it, so its absence now
    // means that it was taken away afterwards.
    EXPECT_NE(0, access((r.work + "/err").c_str(), F_OK)) << "an empty error file is removed";
    // The run directory: made for the user, closed to others, holding the
    // fetched executable.
    std::string run = r.p.dir + "/execute/" + r.stepId;
    // lstat and not stat, so that a symbolic link to a directory does not pass for the directory
    // itself.
    ASSERT_EQ(0, lstat(run.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(r.user.uid, st.st_uid);
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ASSERT_EQ(0, stat((run + "/task").c_str(), &st));
    EXPECT_EQ(r.user.uid, st.st_uid);
    // Compares the whole content, so a fetch cut short would be noticed too.
    EXPECT_EQ(task_script(), pool::read_file(run + "/task"));

    // The start-up mail went to the owner.
    std::string mails = pool::read_file(r.seen + "/" + [&] {
        std::string name;
        // If the directory cannot be opened the name stays empty, and the searches of the mail
        // text below are left to report it.
        if (DIR *dir = opendir(r.seen.c_str())) {
            while (dirent *e = readdir(dir))
                if (std::string(e->d_name).rfind("mail.", 0) == 0) name = e->d_name;
            closedir(dir);
        }
        return name;
    }());
    EXPECT_NE(std::string::npos, mails.find("Your job step, \"" + r.stepId + "\" has started.")) << mails;
    EXPECT_NE(std::string::npos, mails.find("NonParallel")) << mails;
    // Three stages the log names.
    EXPECT_NE(std::string::npos, log.find("Prolog not run, no program was specified."));
    EXPECT_NE(std::string::npos, log.find("Epilog not run, no program was specified."));
    EXPECT_NE(std::string::npos,
              log.find("cvcheckpriv program exited, termsig = 0, coredump = 0, retcode = 0"));
}

TEST(SerialStep, AFailingPrologEndsTheStepRemovedAndTheEpilogSeesItsStatus) {
    StepRun r;
    SKIP_UNLESS_READY(r);
    std::string prolog = r.program("prolog", "exit 1\n");
    // The uid is appended after the environment on a line of its own, which the check below finds
    // by its newline.
    std::string epilog =
        r.program("epilog", "env > " + r.seen + "/epilog.env\nid -u >> " + r.seen + "/epilog.env\n");
    Daemon &d = r.start("JOB_PROLOG = " + prolog + "\nJOB_EPILOG = " + epilog + "\n");
    ASSERT_TRUE(r.waitExit(d)) << pool::read_file(d.log);
    std::string log = pool::read_file(d.log);
    EXPECT_EQ(0, WEXITSTATUS(d.status)) << log;
    // 13 is the sole state sent: the step goes to its end without having reported 2 or 4.
    EXPECT_EQ("13 ", states_text(r.states())) << log;
    EXPECT_TRUE(StepRun::has(r.reports().back().messages,
                             "The prolog program, " + prolog + ", exited with an exit status of 1."));
    EXPECT_TRUE(r.scheddCodes().empty()) << "neither credentials nor the executable are fetched";
    std::string env = pool::read_file(r.seen + "/epilog.env");
    // The epilog gets the raw wait status of the prolog and not its exit code: 1 << 8 is 256,
    // while the message to the user says 1.
    EXPECT_NE(std::string::npos, env.find("CORV_PROLOG_EXIT_CODE=256")) << env;
    EXPECT_NE(std::string::npos, env.find(std::to_string(r.user.admin_uid) + "\n"))
        << "the epilog runs as "
           "the administrative user";
    EXPECT_NE(0, access((r.work + "/out").c_str(), F_OK)) << "the task never ran";
}

TEST(SerialStep, AJobOfRootIsRejectedWithoutAProlog) {
    StepRun r;
    SKIP_UNLESS_READY(r);
    // Has to come before start(), which hands the job over.
    r.job()->credential()->fillFromUser("root");
    // One program serves as prolog and as epilog, so the absence of a single marker file shows
    // that neither ran.
    std::string prolog = r.program("prolog", "touch " + r.seen + "/prolog.ran\n");
    Daemon &d = r.start("JOB_PROLOG = " + prolog + "\nJOB_EPILOG = " + prolog + "\n");
    ASSERT_TRUE(r.waitExit(d)) << pool::read_file(d.log);
    EXPECT_EQ(0, WEXITSTATUS(d.status));
    EXPECT_EQ("12 ", states_text(r.states())) << pool::read_file(d.log);
    EXPECT_TRUE(StepRun::has(r.reports().back().messages, "Cannot run a job for root, uid=0, gid=0."));
    EXPECT_NE(0, access((r.seen + "/prolog.ran").c_str(), F_OK)) << "neither prolog nor epilog";
}

TEST(SerialStep, AProgramThatCannotBeStartedIsReportedByItsChildAndRejectsTheStep) {
    StepRun r;
    SKIP_UNLESS_READY(r);
    // The task is run through the user's shell, so a missing shell lets the step get as far as the
    // child and fail there, at the point where the program would be executed.
    r.vars()._shell = "/no/such/shell";
    Daemon &d = r.start();
    ASSERT_TRUE(r.waitExit(d)) << pool::read_file(d.log);
    std::string log = pool::read_file(d.log);
    EXPECT_EQ(0, WEXITSTATUS(d.status)) << log;
    EXPECT_NE(std::string::npos, log.find("Receiving startup failure message from child starter.")) << log;
    std::vector<int> states = r.states();
    ASSERT_FALSE(states.empty());
    // Only the last state is fixed here; the states before it are not part of what this test
    // promises.
    EXPECT_EQ(Status::REJECTED, states.back()) << states_text(states);
    EXPECT_TRUE(StepRun::has(r.reports().back().messages, "Cannot exec process for program."));
    EXPECT_TRUE(StepRun::has(r.reports().back().messages, "stat check of command \"/no/such/shell\""));
}

// An executable left in the step's run directory by an earlier run ends
// the step with 2512-939 before anything is said of the directory.
TEST(SerialStep, AnExecutableLeftByAnEarlierRunRejectsTheStepFirst) {
    StepRun r;
    SKIP_UNLESS_READY(r);
    const std::string run = r.p.dir + "/execute/" + r.stepId;
    // Made by hand before the starter runs. Both the directory and the program in it are left
    // over, so two complaints would be possible and the test can tell which one is made.
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    pool::write_file(run + "/task", "#!/bin/sh\n");
    Daemon &d = r.start();
    ASSERT_TRUE(r.waitExit(d)) << pool::read_file(d.log);
    std::string log = pool::read_file(d.log);
    EXPECT_EQ("12 ", states_text(r.states())) << log;
    EXPECT_TRUE(StepRun::has(r.reports().back().messages, "2512-939 The staged executable")) << log;
    // The complaint about the directory must be missing: the check for the staged executable comes
    // first and ends the step.
    EXPECT_EQ(log.find("already exists from a previous run"), std::string::npos) << log;
}

// A checkpointable step that names a checkpoint execute directory runs its
// program fetched into <that directory>/<step id>, made as the user, where
// a restart finds it again; without one it runs the program where it is.
TEST(SerialStep, ACheckpointableStepIsStagedInItsCheckpointExecuteDirectoryOnly) {
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "checkpoint execute directory" : "none");
        StepRun r;
        SKIP_UNLESS_READY(r);
        r.vars()._checkpoint = 3;
        // In the pass without a directory the program is run where it lies, by the user, who
        // therefore needs the right to execute it.
        chmod((r.p.dir + "/task").c_str(), 0755);
        const std::string exec = r.p.dir + "/ckptexec";
        mkdir(exec.c_str(), 0755);
        // The step's own directory is made inside this one with the user's rights, so the user has
        // to own it.
        if (chown(exec.c_str(), r.user.uid, r.user.gid) != 0) {
        }
        // Left unset in the second pass; the directory exists in both, so it is the setting that
        // decides and not the directory's presence.
        if (named) r.vars().seldomPart()._ckpt_execute_dir = exec.c_str();
        Daemon &d = r.start();
        ASSERT_TRUE(r.waitExit(d)) << pool::read_file(d.log);
        const std::string log = pool::read_file(d.log);
        EXPECT_EQ("2 4 11 ", states_text(r.states())) << log;
        const std::string run = exec + "/" + r.stepId;
        // For step S this is ckptexec/S/task when the directory is named and the submitted file
        // itself when it is not.
        const std::string program = named ? run + "/task" : r.p.dir + "/task";
        EXPECT_NE(std::string::npos, log.find("-c exec " + program + " dump\"")) << log;
        // The ordinary execute directory stays unused in both passes.
        EXPECT_NE(0, access((r.p.dir + "/execute/" + r.stepId).c_str(), F_OK)) << log;
        struct stat st;
        if (named) {
            // 59 is the fetch of the executable, which is needed only where a copy is staged.
            EXPECT_EQ(std::vector<int>{59}, r.scheddCodes());
            ASSERT_EQ(0, lstat(run.c_str(), &st)) << log;
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(r.user.uid, st.st_uid);
            EXPECT_EQ(0700u, st.st_mode & 0777);
            EXPECT_NE(std::string::npos, log.find("run_dir = " + run)) << log;
            EXPECT_EQ(task_script(), pool::read_file(run + "/task"));
        } else {
            EXPECT_TRUE(r.scheddCodes().empty()) << "nothing to fetch";
            EXPECT_NE(0, access(run.c_str(), F_OK));
        }
    }
}

TEST(SerialStep, AnOutputDirectoryTheUserCannotWriteRejectsTheStep) {
    StepRun r;
    SKIP_UNLESS_READY(r);
    std::string closed = r.p.dir + "/closed";
    // With mode 0755 and root as owner the user can enter and read the directory but cannot create
    // a file in it.
    mkdir(closed.c_str(), 0755);  // root's
    r.vars()._output = (closed + "/out").c_str();
    Daemon &d = r.start();
    ASSERT_TRUE(r.waitExit(d)) << pool::read_file(d.log);
    std::string log = pool::read_file(d.log);
    EXPECT_EQ("12 ", states_text(r.states())) << log;
    EXPECT_TRUE(StepRun::has(r.reports().back().messages, "Cannot open stdout file.")) << log;
    // The file must not exist even empty: the opening has to be tried with the user's rights,
    // since root would have succeeded.
    EXPECT_NE(0, access((closed + "/out").c_str(), F_OK));
}

// Ends a sleeping task in eight ways and compares three things: the state reported, the signal in
// the wait status and the log line that names the receiver of the signal. The signal sent to the
// starter is an order and is mostly not the one the task gets: SIGINT, SIGHUP and SIGUSR2 all
// reach it as SIGTERM.
TEST(SerialStep, EachOrderGivesTheTaskItsSignalAndTheStepItsFinalState) {
    struct Case {
        int sig;  // to the starter; 0: the complete order (89), -1 and -2: a hard and a soft job CPU limit (78)
        int final_state;
        int task_signal;
        const char *message;  // null: none
    } cases[] = {
        {SIGQUIT, Status::REMOVED, SIGQUIT, "Received kill order, step will be terminated."},
        {SIGINT, Status::REMOVED, SIGTERM, "Received remove order, step will be terminated."},
        {SIGHUP, Status::REJECTED, SIGTERM, "Received reject order, step will be terminated."},
        {SIGTERM, Status::VACATED, SIGTERM, "Received vacate order, step will be terminated."},
        {SIGUSR2, Status::VACATED, SIGTERM, "Received flush order, step will be terminated."},
        {0, Status::COMPLETED, SIGTERM, nullptr},
        {-1, Status::REMOVED, SIGKILL, "Hard JOB_CPU limit exceeded. Soft limit 50, Hard limit 60"},
        {-2, Status::REMOVED, SIGXCPU, "Soft JOB_CPU limit exceeded. Soft limit 50, Hard limit 60"},
    };
    // Each row has a StepRun of its own, because an ended step takes no further orders.
    for (const Case &k : cases) {
        StepRun r;
        SKIP_UNLESS_READY(r);
        // Keeps the task alive until the order arrives; otherwise it would exit by itself and the
        // step would complete.
        r.task()->set_arguments("sleep");
        Daemon &d = r.start();
        ASSERT_TRUE(r.waitState(4)) << pool::read_file(d.log);
        // Waiting for state 4 is not enough for the signal checks: the task itself has to be
        // running as well before the order is sent.
        r.waitTaskStarted();
        if (k.sig > 0) {
            kill(d.pid, k.sig);
        } else if (k.sig == 0) {
            ASSERT_TRUE(r.sendOrder(d, 89));
        } else {
            // The order carries 0 for the hard limit and 1 for the soft one, so row -1 sends 0 and
            // row -2 sends 1.
            const int limit_kind = k.sig == -1 ? 0 : 1;
            ASSERT_TRUE(r.sendOrder(d, 78, [limit_kind](CvStream &s) {
                // A copy, because the captured value is const inside the lambda while route() is
                // given a variable it can work on in both directions.
                int kind = limit_kind;
                s.route(kind);
                CvLimit l(CvLimit::LIMIT_JOB_CPU);
                l.set_soft(50);
                l.set_hard(60);
                // The limit is written after its kind, through a pointer to its base type. It
                // lives on the stack, so the encoding has to be finished before the lambda
                // returns.
                Element *e = &l;
                Element::route_encode(s, e);
            }));
        }
        ASSERT_TRUE(r.waitExit(d)) << pool::read_file(d.log);
        std::string log = pool::read_file(d.log);
        EXPECT_EQ(0, WEXITSTATUS(d.status)) << log;
        // An order adds one state and no more: the kill order, for example, gives "2 4 13 ".
        EXPECT_EQ("2 4 " + std::to_string(k.final_state) + " ", states_text(r.states())) << k.sig << log;
        Report last = r.reports().back();
        // WTERMSIG means something only for a process that died of a signal, so this is checked
        // along with it.
        EXPECT_TRUE(WIFSIGNALED(last.exit_status)) << k.sig;
        EXPECT_EQ(k.task_signal, WTERMSIG(last.exit_status)) << k.sig;
        if (k.message) {
            EXPECT_TRUE(StepRun::has(last.messages, k.message)) << k.sig;
        }
        // A soft limit signals the program itself, not through termination.
        const std::string sent =
            k.sig == -2 ? "Sending signal 24 to the program process"
                        : "Sending signal " + std::to_string(k.task_signal) + " to the serial process";
        // Signal 24 is SIGXCPU on Linux. The hard limit goes the usual way with 9 to the serial
        // process; the soft limit goes to the program process.
        EXPECT_NE(std::string::npos, log.find(sent)) << k.sig;
    }
}

TEST(SerialStep, SuspendStopsTheTasksGroupAndResumeContinuesItWithoutAStatus) {
    StepRun r;
    SKIP_UNLESS_READY(r);
    r.task()->set_arguments("sleep");
    Daemon &d = r.start();
    ASSERT_TRUE(r.waitState(4)) << pool::read_file(d.log);
    r.waitTaskStarted();
    // The pid is read from the log, so the line must have been written before the file is read
    // below.
    ASSERT_TRUE(Pool::waitLog(d, "Main task program started (pid="));
    std::string log = pool::read_file(d.log);
    size_t at = log.find("Main task program started (pid=");
    // atoi stops at the first character after the digits, so the rest of the line does no harm.
    int task = atoi(log.c_str() + at + strlen("Main task program started (pid="));
    // 0 would mean that no number was read, and 1 is the system's first process; neither can be
    // the task.
    ASSERT_GT(task, 1);
    auto task_state = [&] {
        // The second field of this file is the command name in parentheses, which may itself hold
        // blanks or parentheses. The state is therefore taken two places after the last closing
        // one: in "812 (sh) T 1" that is the T.
        std::string stat = pool::read_file("/proc/" + std::to_string(task) + "/stat");
        size_t close_paren = stat.rfind(')');
        // '?' stands for a process whose entry could not be read.
        return close_paren == std::string::npos ? '?' : stat[close_paren + 2];
    };
    // SIGUSR1 to the starter is the suspend order and SIGCONT below the resume order; the test
    // does not signal the task itself.
    kill(d.pid, SIGUSR1);
    char seen = '?';
    // Looks up to 250 times, 20 ms apart, which is about 5 seconds, since the starter acts on the
    // order in its own time.
    for (int i = 0; i < 250 && (seen = task_state()) != 'T'; ++i) usleep(20000);
    EXPECT_EQ('T', seen) << "the task's group is stopped";
    kill(d.pid, SIGCONT);
    for (int i = 0; i < 250 && (seen = task_state()) == 'T'; ++i) usleep(20000);
    EXPECT_NE('T', seen) << "and continued";
    EXPECT_EQ("2 4 ", states_text(r.states())) << "neither sends a status";
    // The sleeping task would outlast the test; the kill order ends it, and 13 is the one state
    // added since the start.
    kill(d.pid, SIGQUIT);
    ASSERT_TRUE(r.waitExit(d)) << pool::read_file(d.log);
    EXPECT_EQ("2 4 13 ", states_text(r.states()));
}

TEST(SerialStep, TheUserEnvironmentProgramsRunAsTheUserAndThePrologsLinesReachTheTask) {
    StepRun r;
    SKIP_UNLESS_READY(r);
    // Three lines for three cases: a value with a blank in it, a line that is no command, and the
    // uid, which the script's own shell fills in when the prolog runs.
    std::string prolog = r.program(
        "ueprolog", "echo 'env FOO=bar baz'\necho 'not a command'\necho \"env UID_SEEN=$(id -u)\"\n");
    // Writes $FOO, which nothing but the prolog sets, so the file also shows that the epilog
    // receives what the prolog added.
    std::string epilog = r.program("ueepilog", "echo \"uid=$(id -u) foo=$FOO\" > " + r.work + "/ue.epilog\n");
    r.step()->set_uePrologConfigured(1);  // the job queue daemon has them too
    Daemon &d = r.start("JOB_USER_PROLOG = " + prolog + "\nJOB_USER_EPILOG = " + epilog + "\n");
    ASSERT_TRUE(r.waitExit(d)) << pool::read_file(d.log);
    std::string log = pool::read_file(d.log);
    EXPECT_EQ("2 4 11 ", states_text(r.states())) << log;
    std::string out = pool::read_file(r.work + "/out");
    // The value reaches the task with its blank; a split at blanks would leave just "bar".
    EXPECT_NE(std::string::npos, out.find("FOO=bar baz")) << out;
    EXPECT_NE(std::string::npos, out.find("UID_SEEN=" + std::to_string(r.user.uid))) << out;
    // The odd line is logged and passed over: the step still ends in 11, and the env line after it
    // still takes effect.
    EXPECT_NE(std::string::npos, log.find("Unknown command from user environment prolog: not a command"));
    EXPECT_EQ("uid=" + std::to_string(r.user.uid) + " foo=bar baz\n", pool::read_file(r.work + "/ue.epilog"));
}

TEST(SerialStep, WithoutTheJobQueueDaemonsMarkNeitherUserEnvironmentProgramRuns) {
    StepRun r;
    SKIP_UNLESS_READY(r);
    // Leaves two traces if it runs, a file and a variable for the task; both are looked for at the
    // end.
    std::string prolog = r.program("ueprolog", "touch " + r.work + "/ue.prolog\necho 'env FOO=bar'\n");
    std::string epilog = r.program("ueepilog", "touch " + r.work + "/ue.epilog\n");
    // Checks the starting condition, without which the rest would prove nothing about a missing
    // mark.
    ASSERT_EQ(0, r.step()->uePrologConfigured()) << "a step carries no mark unless it is given one";
    Daemon &d = r.start("JOB_USER_PROLOG = " + prolog + "\nJOB_USER_EPILOG = " + epilog + "\n");
    ASSERT_TRUE(r.waitExit(d)) << pool::read_file(d.log);
    std::string log = pool::read_file(d.log);
    EXPECT_EQ("2 4 11 ", states_text(r.states())) << "the step runs all the same" << log;
    EXPECT_NE(std::string::npos, log.find("User environment prolog not run as not configured on schedd"))
        << log;
    EXPECT_NE(0, access((r.work + "/ue.prolog").c_str(), F_OK)) << "the prolog did not run";
    EXPECT_NE(0, access((r.work + "/ue.epilog").c_str(), F_OK)) << "nor the epilog: it is not owed";
    EXPECT_EQ(std::string::npos, pool::read_file(r.work + "/out").find("FOO=bar"));
}

// The lost step's state decides how it ends: one still pending is rejected, a running one is
// vacated, and a completed one keeps its state and gets no message. The epilogs depend on the
// records in the status file alone, so the completed step still has its epilog run.
TEST(SerialStep, ARecoveryStarterEndsTheLostStepAndRunsTheEpilogItStillOwed) {
    struct Case {
        int state;           // the step's state on this machine as the daemon has it
        int epilog_owed;     // record 8 left by the lost starter
        int ue_epilog_owed;  // record 9
        int final_state;
        const char *message;
    } cases[] = {
        {Status::PENDING, 0, 0, Status::REJECTED, "The job step is rejected."},
        {Status::RUNNING, 1, 0, Status::VACATED, "The job step is vacated."},
        {Status::RUNNING, 0, 1, Status::VACATED, "The job step is vacated."},
        {Status::COMPLETED, 1, 0, Status::COMPLETED, nullptr},
    };
    for (const Case &k : cases) {
        StepRun r;
        SKIP_UNLESS_READY(r);
        // The state is kept per machine, so it is entered under the name of the host on which the
        // starter runs.
        r.step()->addMachineStatus(r.p.host.c_str())->state(k.state);
        std::string exec = r.p.dir + "/execute";
        StatusFile f{string(exec.c_str()), string(r.stepId.c_str())};
        // Made by the execution daemon when the step started.
        ASSERT_EQ(0, f.create());
        // Written before the start, as the recovering starter learns from these two records what
        // the lost one still had to do.
        ASSERT_EQ(0, f.save(8, k.epilog_owed));
        ASSERT_EQ(0, f.save(9, k.ue_epilog_owed));
        if (chown(f.path().chars(), r.user.admin_uid, r.user.admin_gid) != 0) {
        }
        std::string epilog = r.program("epilog", "touch " + r.seen + "/epilog.ran\n");
        std::string ue_epilog = r.program("ueepilog", "id -u > " + r.work + "/ue.epilog\n");
        // The last argument asks for recovery; the 0 before it is the place where the exit timer
        // test passes its shortening factor.
        Daemon &d = r.start("JOB_EPILOG = " + epilog + "\nJOB_USER_EPILOG = " + ue_epilog + "\n", 0, true);
        ASSERT_TRUE(r.waitExit(d)) << pool::read_file(d.log);
        std::string log = pool::read_file(d.log);
        EXPECT_EQ(0, WEXITSTATUS(d.status)) << log;
        EXPECT_NE(std::string::npos, log.find("Starter is running in recovery mode.")) << log;
        // One state is reported, the final one; the 2 and 4 of a normal run do not appear.
        EXPECT_EQ(std::to_string(k.final_state) + " ", states_text(r.states())) << k.state << log;
        if (k.message) {
            EXPECT_TRUE(StepRun::has(r.reports().back().messages, k.message)) << k.state;
        }
        // Compares in both directions: the marker must exist when the epilog is owed and must be
        // missing when it is not.
        EXPECT_EQ(k.epilog_owed == 1, access((r.seen + "/epilog.ran").c_str(), F_OK) == 0) << k.state;
        if (k.ue_epilog_owed) {
            // The owner's credentials are fetched again for it; it runs as the owner.
            EXPECT_EQ(std::vector<int>{81}, r.scheddCodes());
            EXPECT_EQ(std::to_string(r.user.uid) + "\n", pool::read_file(r.work + "/ue.epilog"));
        } else {
            // With no user epilog owed there is no work for the owner, and so no credentials are
            // fetched.
            EXPECT_TRUE(r.scheddCodes().empty());
            EXPECT_NE(0, access((r.work + "/ue.epilog").c_str(), F_OK));
        }
    }
}

TEST(SerialStep, ATaskIgnoringAVacateDiesOfSignal9AtTheExitTimer) {
    StepRun r;
    SKIP_UNLESS_READY(r);
    // Makes the task ignore SIGTERM, so the signal of the vacate order does not end it and the
    // timer has to.
    r.task()->set_arguments("ignoreterm");
    // The two-minute timer shortened 200 times for the test.
    Daemon &d = r.start("", 200);
    ASSERT_TRUE(r.waitState(4)) << pool::read_file(d.log);
    r.waitTaskStarted();
    kill(d.pid, SIGTERM);
    // The second SIGTERM waits until the first has been handled. Ordinary signals are not queued,
    // so two sent close together could arrive as one and the second order would never be seen.
    ASSERT_TRUE(Pool::waitLog(d, "Received vacate order"));
    kill(d.pid, SIGTERM);
    ASSERT_TRUE(r.waitExit(d)) << pool::read_file(d.log);
    std::string log = pool::read_file(d.log);
    EXPECT_EQ(0, WEXITSTATUS(d.status)) << log;
    // 15 is the vacated state: it comes from the order, although the task in the end dies of
    // SIGKILL. The second order adds no state.
    EXPECT_EQ("2 4 15 ", states_text(r.states())) << log;
    Report last = r.reports().back();
    EXPECT_EQ(SIGKILL, WTERMSIG(last.exit_status));
    // With the factor of 200 the two minutes shrink to 0.6 seconds.
    EXPECT_NE(std::string::npos, log.find("Timer waiting for all processes to terminated has expired."));
    EXPECT_NE(std::string::npos,
              log.find("Vacate order is being ignored, step is already in a terminated state"))
        << "a second vacate changes nothing";
}

// The start-up mail of a job of this cluster goes to its owner here; that of
// a job submitted on another cluster goes back to its submitting user there,
// at the job's submitting host.
TEST(SerialStep, TheStartUpMailGoesBackToTheClusterTheJobWasSubmittedOn) {
    struct Case {
        const char *what;
        const char *cluster;    // the job's submitting cluster ("" none)
        const char *user;       // its submitting user there
        std::string recipient;  // the mail program's argument
    } cases[] = {
        {"a job of this cluster", "", "", ""},
        {"a job from another cluster", "far", "farbob", "farbob@far-host.example"},
        {"no user recorded there", "far", "", "@far-host.example"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StepRun r;
        SKIP_UNLESS_READY(r);
        r.vars()._notification = 2;  // mail when the step starts
        // Set in the first row as well, where it must have no effect: a submitting host alone does
        // not send the mail elsewhere.
        r.job()->set_submit_host("far-host.example");
        // Without a cluster the job gets no ClusterInfo at all, which is what marks it as one of
        // this cluster.
        if (*c.cluster) {
            ClusterInfo *ci = new ClusterInfo();
            ci->_submitting_cluster = c.cluster;
            ci->_move_user = c.user;
            r.job()->setClusterInfo(ci);
        }
        std::string mail =
            r.program("mail", "echo \"$@\" > " + r.seen + "/args\ncat > " + r.seen + "/mail\n");
        Daemon &d = r.start("MAIL_PROGRAM = " + mail + "\n");
        ASSERT_TRUE(r.waitExit(d)) << pool::read_file(d.log);
        // The owner's name here, or the submitting user's there.
        const std::string to = c.recipient.empty()     ? r.user.name
                               : c.recipient[0] == '@' ? r.user.name + c.recipient
                                                       : c.recipient;
        // In the third row the recipient begins with '@', so the owner's name here is put before
        // it: user "bob" would give "bob@far-host.example".
        EXPECT_EQ(pool::read_file(r.seen + "/args"), "-oi " + to + "\n");
        const std::string text = pool::read_file(r.seen + "/mail");
        // The address stands in the mail's header as well as on the command line, and the two must
        // agree.
        EXPECT_NE(std::string::npos, text.find("To: " + to + "\n")) << text;
        EXPECT_NE(std::string::npos, text.find("Your job step, \"" + r.stepId + "\" has started.")) << text;
    }
}

}  // namespace
