// Corv_master on a machine of fake daemons: its options, start-up report and
// port check, the daemons' command lines and environment, restarts within
// RESTARTS_PER_HOUR (the counts decaying under CV_TEST_TIMER_DIVISOR),
// obituaries, signals and exit statuses. The rules the master computes
// (restart limits, heartbeat and timeout, folding of check results, the
// command table) are checked on the library as tables.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../TestUser.h"
#include "../pool/CommandRun.h"
#include "MasterPool.h"
#include "cvapi/hier/HierarchicalCommunique.h"
#include "cvapi/process/CommandDriver.h"
#include "cvapi/process/CommandTable.h"
#include "master/Master.h"
#include "master/CentralManager.h"
#include "master/DaemonProcess.h"
#include "master/MasterCommands.h"

using master_test::join;
using master_test::MasterPool;
using master_test::Start;

namespace {

// ---------------------------------------------------------------- rules

TEST(MasterRules, RestartsPerHourGiveTheLimitAndTheDecayInterval) {
    // The interval is one hour divided by the limit, so one count is forgiven per interval:
    // 3600000 / 3 gives 1200000 ms, and 3600000 / 120 gives 30000 ms. A configured 200 is capped
    // to 120 before the division. With 0 or a negative value the limit is 0 and there is nothing
    // to divide by, so the interval is the fixed 32767.
    struct Row {
        int configured, limit, interval_ms;
    } rows[] = {{200, 120, 30000}, {120, 120, 30000}, {3, 3, 1200000},
                {1, 1, 3600000},   {0, 0, 32767},     {-1, 0, 32767}};
    for (const Row &r : rows) {
        EXPECT_EQ(Master::limitRestartsPerHour(r.configured), r.limit) << r.configured;
        EXPECT_EQ(Master::restartInterval(r.configured), r.interval_ms) << r.configured;
    }
}

// The timeout counts heartbeats: 2 with a heartbeat of 300 gives 600 s, and 6 with 10 gives 60 s.
// The heartbeat is corrected before it is multiplied, so -5 with a timeout of 3 becomes 300 and
// gives 900 rather than a negative time. A timeout of 0 gives 1800 s.
TEST(MasterRules, HeartbeatAndTimeoutBelowOneTakeTheDefaults) {
    struct Row {
        int heartbeat, timeout, hb_seconds, timeout_seconds;
    } rows[] = {
        {0, 0, 300, 1800}, {300, 2, 300, 600}, {300, 0, 300, 1800}, {10, 6, 10, 60}, {-5, 3, 300, 900}};
    for (const Row &r : rows) {
        EXPECT_EQ(Master::heartbeatSeconds(r.heartbeat), r.hb_seconds) << r.heartbeat;
        EXPECT_EQ(Master::timeoutSeconds(r.timeout, r.heartbeat), r.timeout_seconds)
            << r.heartbeat << "/" << r.timeout;
    }
}

TEST(MasterRules, FoldingKeepsTheFirstNegativeElseZeroElseOne) {
    // The order of the answers matters among the negative ones: 1, -2, -1 folds to -2 because a
    // negative result is kept once it is there, and the smaller value has no priority. A 0 is
    // weaker than a negative, so 0, -1, 1 gives -1. No answers at all leave the starting 1.
    struct Row {
        std::vector<int> answers;
        int folded;
    } rows[] = {{{1, 1, 1}, 1},    {{1, 0, 1}, 0},    {{0, -1, 1}, -1},
                {{-1, 0, -2}, -1}, {{1, -2, -1}, -2}, {{}, 1}};
    for (const Row &r : rows) {
        // The fold has to start at 1, its neutral value. Started at 0, the row of three ones would
        // end as 0.
        int result = 1;
        for (int a : r.answers) result = Master::fold(result, a);
        // The lambda is called on the spot and runs only when the comparison fails, since the
        // streamed message is not evaluated otherwise. It turns the numbers into words because
        // join takes strings.
        EXPECT_EQ(result, r.folded) << join([&] {
            std::vector<std::string> w;
            for (int a : r.answers) w.push_back(std::to_string(a));
            return w;
        }());
    }
}

TEST(MasterRules, TheCommandTableHasItsThirteenEntriesInOrder) {
    CommandTable t;
    std::vector<int> order;
    // The second argument receives the codes in the sequence in which they are entered, which
    // differs from their numeric order: 36 comes first and 94 last. The table itself is indexed by
    // code, so the sequence can be checked through this list but not through the table.
    master_fill_command_table(t, &order);
    EXPECT_EQ(order, (std::vector<int>{36, 103, 102, 68, 67, 69, 66, 70, 71, 15, 51, 121, 94}));
    const std::vector<std::pair<int, std::string>> golden = {{15, "GetScheddListTx"},
                                                             {36, "ProtocolReset"},
                                                             {51, "RequestSchedType"},
                                                             {66, "CMtimeout"},
                                                             {67, "CMnotify"},
                                                             {68, "CMheartbeat"},
                                                             {69, "CMrequest"},
                                                             {70, "CMretiring"},
                                                             {71, "Control"},
                                                             {94, "CkptOrder"},
                                                             {102, "HierarchicalFailure"},
                                                             {103, "HierarchicalMessage"},
                                                             {121, "DisableSavelog"}};
    // The whole table is walked, not just the golden codes. An additional handler under some other
    // code would pass the checks by name below, but it raises this count above 13.
    int filled = 0;
    for (int code = 0; code < t.size(); ++code)
        if (t.handler(code)) ++filled;
    EXPECT_EQ(filled, 13);
    for (auto &g : golden) {
        EXPECT_STREQ(t.name(g.first), g.second.c_str()) << g.first;
        EXPECT_NE(t.handler(g.first), nullptr) << g.first;
    }
    // A name and a non-null handler would still match if two entries had their command classes
    // swapped. Comparing the handler's address with the driver instantiated for the expected class
    // rules that out for these four codes.
    EXPECT_EQ(t.handler(66), &CommandDriver<CMtimeoutCommand>::run);
    EXPECT_EQ(t.handler(67), &CommandDriver<CMnotifyCommandIn>::run);
    EXPECT_EQ(t.handler(102), &CommandDriver<HierarchicalFailureIn>::run);
    EXPECT_EQ(t.handler(103), &CommandDriver<HierarchicalMessageIn>::run);
}

// ---------------------------------------------------------------- the program

class MasterRun : public ::testing::Test {
  protected:
    // GTEST_SKIP in SetUp also keeps the test body from running, so the tests of this fixture need
    // no check for root of their own.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "Corv_master runs as root";
    }

    // Runs the master to its end (it must end within ms): its exit status.
    int runToEnd(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
                 int ms = 15000) {
        // Without -f the process waited for here is the one that reports and returns, while the
        // master goes on in the background. The status is then that of the start-up, and a test
        // that needs the master itself has to ask for masterPid.
        pool::Daemon &d = pool.startMaster(args, env);
        if (!pool::Pool::waitExit(d, ms)) return -1;
        // A death by signal is mapped as a shell does it, for example signal 11 to 139, so it
        // cannot be taken for an ordinary exit with 0 or 1. The -1 above stands for a program that
        // was still running when the time was up.
        return WIFEXITED(d.status) ? WEXITSTATUS(d.status) : 128 + WTERMSIG(d.status);
    }

    // Starts the master in the foreground and waits until the three daemons run.
    pool::Daemon &startRunning(std::vector<std::string> args = {"-f"},
                               std::vector<std::pair<std::string, std::string>> env = {}) {
        // The default -f matters: the master stays the very process that was started, so the
        // returned record's pid, log and status belong to it and can be used for signals and for
        // the exit status.
        pool::Daemon &d = pool.startMaster(args, env);
        // EXPECT is used because the ASSERT macros return without a value and do not compile in a
        // function that returns a reference. A failed start is therefore recorded, but the calling
        // test goes on.
        EXPECT_TRUE(pool.waitStarts("Corv_negotiator", 1) && pool.waitStarts("Corv_schedd", 1) &&
                    pool.waitStarts("Corv_startd", 1))
            << pool.out();
        return d;
    }

    // GoogleTest builds a new fixture object for each test, so the directory, start records and
    // mails of one test are not seen by another. Tests that loop over rows make a local MasterPool
    // per row for the same reason.
    MasterPool pool;
};

TEST_F(MasterRun, OptionWords) {
    pool.configure();
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string says;
    } rows[] = {
        {{"-x"}, 1, "Usage: Corv_master [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n"},
        {{"daemon"}, 1, "Usage: Corv_master"},
        {{"-f", "-n", "-t", "-d", "-q", "-q"}, 1, "Usage: Corv_master"},  // seven words
        {{"-xv"}, 1, "Usage:"},  // only the letter after the "-" counts
        {{"-Vq"}, 0, std::string(47, '*') + "\n"},
        {{"-vx"}, 0, "Corv_master      1.0.0.0"},
        {{"-f", "-C"}, 1, "Usage:"},
        {{"-v"}, 0, "Corv_master      1.0.0.0"},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(runToEnd(r.args), r.status) << join(r.args);
        EXPECT_NE(pool.out().find(r.says), std::string::npos) << join(r.args) << ": " << pool.out();
    }
    // This reads the output of the last row run, so {"-v"} has to stay at the end of the table.
    // With another row last, the count of one line would be checked against the wrong output.
    const std::string version = pool.out();
    EXPECT_EQ(std::count(version.begin(), version.end(), '\n'), 1) << "-v prints one line";
    // None of the option words above may lead to a start, neither the refused ones nor those that
    // print a version and end with 0.
    EXPECT_TRUE(pool.starts("Corv_schedd").empty());
}

TEST_F(MasterRun, NoDaemonsUnderMinusN) {
    pool.configure();
    pool::Daemon &m = pool.startMaster({"-f", "-n"});
    const std::string line = "NOT Starting \"" + MasterPool::bin("tests/cv_fakedaemon") +
                             "\" because the -n option was specified.";
    // The log line is waited for before anything is checked. The empty output and the missing
    // starts would prove nothing about a master that had not yet come to the point of starting its
    // daemons.
    ASSERT_TRUE(pool::Pool::waitLog(m, line));
    EXPECT_EQ(pool.out(), "") << "-n skips the start-up report";
    pool::Pool::stop(m);
    EXPECT_EQ(WEXITSTATUS(m.status), 0);
    size_t n = 0;
    const std::string log = pool::read_file(m.log);
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    EXPECT_EQ(n, 3u);
    EXPECT_TRUE(pool.starts("Corv_schedd").empty() && pool.starts("Corv_negotiator").empty());
}

// The versions are asked of the master program while its daemon runs on
// the same communication directory (cvctl version on a running machine):
// the question takes no lock, and the running master and its log go on.
TEST_F(MasterRun, VersionIsAnsweredWhileTheMasterRuns) {
    pool.configure();
    pool::Daemon &m = pool.startMaster({"-f", "-n"});
    ASSERT_TRUE(pool::Pool::waitLog(m, "because the -n option was specified."));
    pool::Daemon &v =
        pool.start("version", "master/Corv_master", "MasterLog", {"-V"}, {{"FAKEDAEMON_DIR", pool.fake}});
    ASSERT_TRUE(pool::Pool::waitExit(v, 15000));
    // The output file is named after the first argument of start. The name "version" keeps it
    // apart from the running master's output, although both processes work on the same pool
    // directory.
    const std::string out = pool::read_file(pool.dir + "/log/version.out");
    EXPECT_TRUE(WIFEXITED(v.status) && WEXITSTATUS(v.status) == 0) << out;
    EXPECT_EQ(out.find(std::string(47, '*') + "\n" + pool.host + "\nCorv_master      1.0.0.0"), 0u) << out;
    // Signal 0 delivers nothing and only asks whether the process exists. The check comes before
    // the stop below, after which it could no longer tell whether the question had ended the
    // master.
    EXPECT_EQ(kill(m.pid, 0), 0) << "the running master ended";
    EXPECT_NE(pool::read_file(m.log).find("because the -n option was specified."), std::string::npos)
        << "the running master's log was replaced";
    pool::Pool::stop(m);
    EXPECT_EQ(WEXITSTATUS(m.status), 0);
}

TEST_F(MasterRun, VersionOfEveryProgramStartsNothing) {
    pool.configure();
    EXPECT_EQ(runToEnd({"-V"}), 0) << pool.out();
    const std::string out = pool.out();
    // Position 0 is required, not just a hit: the line of stars, the host and the master's own
    // version must open the output, before the lines of the programs it asks.
    EXPECT_EQ(out.find(std::string(47, '*') + "\n" + pool.host + "\nCorv_master      1.0.0.0"), 0u) << out;
    // The five configured programs (idle daemon, negotiator, job queue
    // daemon, execution daemon, starter), then the commands of BIN, each
    // asked with -v.
    size_t n = 0;
    for (size_t at = out.find("cv_fakedaemon fake 1.0\n"); at != std::string::npos;
         at = out.find("cv_fakedaemon fake 1.0\n", at + 1))
        ++n;
    EXPECT_EQ(n, 5u) << out;
    EXPECT_NE(out.find("\ncvsubmit         1.0.0.0"), std::string::npos) << out;
    EXPECT_TRUE(pool.starts("Corv_schedd").empty());
}

TEST_F(MasterRun, StartsTheDaemonsReturnsAfterItsReportAndSigtermStopsAll) {
    // The command's return does not mean that the daemons run, only that the report is out. The
    // starts are therefore waited for below, before the start records are indexed; an index into
    // an empty list would be undefined.
    pool.configure();
    // Without -f the command returns once the master has reported.
    EXPECT_EQ(runToEnd({}), 0) << pool.out();
    EXPECT_NE(pool.out().find("Corv_master      1.0.0.0"), std::string::npos) << pool.out();
    EXPECT_NE(pool.out().find("CentralManager = " + pool.host + "\n"), std::string::npos) << pool.out();
    ASSERT_TRUE(pool.waitStarts("Corv_negotiator", 1) && pool.waitStarts("Corv_schedd", 1) &&
                pool.waitStarts("Corv_startd", 1));
    const int master = pool.masterPid();
    ASSERT_TRUE(MasterPool::alive(master));
    std::vector<int> pids;
    for (const char *n : {"Corv_negotiator", "Corv_schedd", "Corv_startd"}) {
        Start s = pool.starts(n)[0];
        // The daemons must be children of the process that stayed behind, not of the command that
        // has returned. Only a parent is told of its children's deaths, and the restarts depend on
        // that.
        EXPECT_EQ(s.ppid, master) << n;
        pids.push_back(s.pid);
    }
    EXPECT_TRUE(pool.starts("Corv_kbdd").empty()) << "no idle daemon unless KBDD_RUNS_HERE";
    kill(master, SIGTERM);
    // The daemons are checked after the master has gone and without a further wait. That is the
    // rule under test: the master may not end before the daemons it started have ended.
    EXPECT_TRUE(MasterPool::waitGone(master));
    for (int p : pids) EXPECT_FALSE(MasterPool::alive(p)) << p;
    EXPECT_NE(pool::read_file(pool.dir + "/log/MasterLog").find("Corv_master ends with status 0."),
              std::string::npos);
}

TEST_F(MasterRun, QuietReportAndSecondMasterRefused) {
    pool.configure();
    EXPECT_EQ(runToEnd({"-q"}), 0) << pool.out();
    EXPECT_EQ(pool.out(), "") << "-q prints neither the version nor the central manager";
    ASSERT_TRUE(pool.waitStarts("Corv_schedd", 1));
    // The master started by the line with -q is still in the background, and that is what makes
    // this second one fail. The count of one start below shows that the refusal comes before any
    // job queue daemon is started.
    EXPECT_EQ(runToEnd({"-f"}), 1);
    EXPECT_NE(pool.out().find("another Corv_master"), std::string::npos) << pool.out();
    EXPECT_EQ(pool.starts("Corv_schedd").size(), 1u);
}

TEST_F(MasterRun, CommandLinesEnvironmentAndDescriptors) {
    // The second row shows how the options are passed on: -d reaches the execution daemon but not
    // the negotiator, and the core dump directory follows -C before -c in one command line and
    // after it in the other. The comparison is of whole lines, so the order of the words counts.
    struct Row {
        std::vector<std::string> master_args;
        std::string extra;
        std::string negotiator, startd;
    } rows[] = {
        {{"-f"}, "", "Corv_negotiator -f -c COMM", "Corv_startd -f -c COMM"},
        {{"-f", "-d"},
         "NEGOTIATOR_COREDUMP_DIR = /var/tmp/cm\nSTARTD_COREDUMP_DIR = /var/tmp/sd\n",
         "Corv_negotiator -f -c COMM -C /var/tmp/cm",
         "Corv_startd -f -d -C /var/tmp/sd -c COMM"},
    };
    for (const Row &r : rows) {
        MasterPool p;
        p.configure(r.extra);
        pool::Daemon &m = p.startMaster(r.master_args, {{"CV_MACHINE_NAME", p.host}});
        ASSERT_TRUE(p.waitStarts("Corv_negotiator", 1) && p.waitStarts("Corv_startd", 1) &&
                    p.waitStarts("Corv_schedd", 1))
            << p.out();
        // COMM stands for the pool's communication directory, which is known only once the pool
        // exists. A row must contain the word: find would otherwise return npos, and replace would
        // throw out_of_range.
        auto expand = [&](std::string s) { return s.replace(s.find("COMM"), 4, p.dir + "/comm"); };
        EXPECT_EQ(join(p.starts("Corv_negotiator")[0].args), expand(r.negotiator));
        EXPECT_EQ(join(p.starts("Corv_startd")[0].args), expand(r.startd));
        Start s = p.starts("Corv_schedd")[0];
        EXPECT_EQ(join(s.args), "Corv_schedd -f -c " + p.dir + "/comm");
        EXPECT_TRUE(s.hasEnv("CORV_CONFIG=" + p.dir + "/corv.conf"));
        EXPECT_TRUE(s.hasEnv("CV_MACHINE_NAME=" + p.host));
        // Descriptors that the master has open, such as its log and sockets, must not reach a
        // daemon. An inherited listening socket would keep a port busy after the master had ended.
        // Hence exactly 0, 1 and 2, with standard input on /dev/null.
        EXPECT_EQ(s.fds.size(), 3u) << join(s.fds);
        // The guard is needed because the EXPECT above does not stop the test when the list is
        // empty, and fds[0] would then read past its end.
        EXPECT_EQ(s.fds.empty() ? "" : s.fds[0], "0 /dev/null");
        pool::Pool::stop(m);
        EXPECT_EQ(WEXITSTATUS(m.status), 0);
    }
}

TEST_F(MasterRun, ABusyNegotiatorPortStopsTheStart) {
    pool.configure();
    const int port = pool.port("NEGOTIATOR_STREAM_PORT");
    // The test itself holds the negotiator's port, so the master's check finds it in use although
    // no daemon runs. The socket must stay open until the master has ended, and it is closed
    // before the comparisons so that a failing one does not leave it open.
    const int fd = pool::listen_on(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(runToEnd({}), 1);
    close(fd);
    // The text is compared as a whole. Its paragraph about listening on every address belongs here
    // because this master is started without CV_MACHINE_NAME.
    EXPECT_EQ(pool.out(),
              "Corvane daemons are already running on this machine or the ports they require are already "
              "in use.\nThe following daemons must be killed, or the corresponding ports made available, "
              "before startup can continue:\n\tCorv_negotiator, port " +
                  std::to_string(port) +
                  "\nThis machine listens on every address of the host (no CV_MACHINE_NAME or "
                  "CV_LISTEN_ADDRESS is set): another machine of this host that listens on any of them takes "
                  "these ports from it.\nCorvane not started.\n");
    EXPECT_TRUE(pool.starts("Corv_negotiator").empty() && pool.starts("Corv_schedd").empty());
}

TEST_F(MasterRun, ObituariesForAnExitAndASignalNoneForSigkillOrWhenNotPublished) {
    struct Row {
        std::string mode;
        std::string first_line;  // empty: no obituary
        std::string extra = "";
    } rows[] = {
        {"exit 3", "\"Corv_schedd (configured as " + MasterPool::bin("tests/cv_fakedaemon") +
                       ")\" on \"HOST\" exited "
                       "with status 3.\n"},
        {"signal 11", "\"Corv_schedd\" on \"HOST\" died due to signal 11\n"},
        {"signal 9", ""},
        {"exit 3", "", "PUBLISH_OBITUARIES = false\n"},
    };
    for (const Row &r : rows) {
        MasterPool p;
        p.configure("RESTARTS_PER_HOUR = 10\n" + r.extra);
        p.modes("Corv_schedd", {r.mode});
        pool::Daemon &m = p.startMaster({"-f"}, {{"CV_MACHINE_NAME", p.host}});
        // Dead, then started again at once.
        ASSERT_TRUE(p.waitStarts("Corv_schedd", 2)) << r.mode;
        if (r.first_line.empty()) {
            // Any mail would have gone before the restart.
            EXPECT_TRUE(p.mail.mails().empty()) << r.mode;
        } else {
            ASSERT_TRUE(p.mail.wait(1)) << r.mode;
            std::string line = r.first_line;
            line.replace(line.find("HOST"), 4, p.host);
            // Exactly one mail is required, so a single death may not be reported twice. ASSERT
            // also protects the access to the first element below.
            ASSERT_EQ(p.mail.mails().size(), 1u);
            const std::string mail = p.mail.mails()[0];
            EXPECT_NE(mail.find("Subject: Corvane Problem"), std::string::npos) << mail;
            EXPECT_NE(mail.find(line), std::string::npos) << mail;
            // The dead daemon's log lines follow, between two lines that name
            // the daemon.
            const size_t head = mail.find(
                             "***** The last 20 lines of the \"Corv_schedd\" logfile follow: *****\n\n"),
                         died = mail.find("Corv_schedd started pid " +
                                          std::to_string(p.starts("Corv_schedd")[0].pid)),
                         tail = mail.find(
                             "\n ***** End of the last 20 lines of the \"Corv_schedd\" logfile *****\n\n");
            EXPECT_NE(head, std::string::npos) << mail;
            EXPECT_NE(tail, std::string::npos) << mail;
            EXPECT_NE(died, std::string::npos) << mail;
            // Finding the three texts is not enough. Their positions must rise, which shows that
            // the dead daemon's line with its own pid lies between the head and the end of the
            // quoted log.
            EXPECT_LT(head, died) << mail;
            EXPECT_LT(died, tail) << mail;
        }
        EXPECT_TRUE(MasterPool::alive(p.starts("Corv_schedd")[1].pid));
        pool::Pool::stop(m);
        EXPECT_EQ(WEXITSTATUS(m.status), 0) << r.mode;
    }
}

TEST_F(MasterRun, RestartsPastTheHourlyLimitEndTheMasterWithOne) {
    // A limit of n allows the first start and n restarts, and the death after that ends the
    // master. With 3 there are four starts and four deaths. With 0 the first death is already one
    // too many, and -1 is treated as 0.
    struct Row {
        std::string rph;
        std::vector<std::string> deaths;
        size_t starts;
    } rows[] = {
        {"0", {"exit 1"}, 1},
        {"-1", {"exit 1"}, 1},
        {"1", {"exit 1", "exit 1"}, 2},
        {"3", {"exit 1", "exit 1", "exit 1", "exit 1"}, 4},
    };
    for (const Row &r : rows) {
        MasterPool p;
        p.configure("RESTARTS_PER_HOUR = " + r.rph + "\n");
        p.modes("Corv_schedd", r.deaths);
        pool::Daemon &m = p.startMaster();
        ASSERT_TRUE(pool::Pool::waitExit(m, 15000)) << r.rph;
        EXPECT_EQ(WEXITSTATUS(m.status), 1) << r.rph << " wait status " << m.status;
        EXPECT_EQ(p.starts("Corv_schedd").size(), r.starts) << r.rph;
        // The mail about the limit is sent once, at the death that ends the master, whatever the
        // number of deaths before it.
        EXPECT_EQ(p.mailsWith("exceeded").size(), 1u) << r.rph;
        EXPECT_EQ(p.mailsWith("exited with status 1").size(), 1u)
            << "one obituary, for the first death: " << r.rph;
        auto m_text = p.mailsWith("exceeded");
        if (!m_text.empty()) {
            // The mail names the limit in force, not the configured word: the row with -1 must
            // read "exceeded 0 restarts/hour". The limit is therefore computed with the master's
            // own function instead of being taken from the row.
            EXPECT_NE(m_text[0].find("has exceeded " +
                                     std::to_string(Master::limitRestartsPerHour(std::stoi(r.rph))) +
                                     " restarts/hour for [Corv_schedd]\nCorvane will be terminated.\n"),
                      std::string::npos)
                << m_text[0];
        }
        // Every daemon was stopped.
        for (const char *n : {"Corv_negotiator", "Corv_startd"})
            for (const Start &s : p.starts(n)) EXPECT_FALSE(MasterPool::alive(s.pid)) << n;
    }
}

// A daemon that fails at start is started again at once after its first
// death, then after pauses that double, each of which the master says: its
// fourth start comes no sooner than 250 + 500 ms after the master's. The
// daemon that then runs is kept, the master with it.
TEST_F(MasterRun, RestartsOfADaemonThatKeepsDyingAreSpacedByAGrowingPause) {
    pool.configure("RESTARTS_PER_HOUR = 10\n");
    // Three deaths stay well below the limit of 10, so only the pauses hold the restarts back. The
    // fourth start finds no mode left in the list and keeps running.
    pool.modes("Corv_schedd", {"exit 1", "exit 1", "exit 1"});
    // The clock is read before the master starts, so the measured time includes the start-up and
    // can only be longer than the two pauses. A slow machine cannot make the lower bound of 750 ms
    // fail.
    const auto before = std::chrono::steady_clock::now();
    pool::Daemon &m = startRunning({"-f"});
    ASSERT_TRUE(pool.waitStarts("Corv_schedd", 4, 15000));
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before)
                  .count(),
              750);
    for (const char *line :
         {"Corv_schedd: 2 deaths not yet forgiven (RESTARTS_PER_HOUR = 10): it is started again "
          "in 250 ms.\n",
          "Corv_schedd: 3 deaths not yet forgiven (RESTARTS_PER_HOUR = 10): it is started again "
          "in 500 ms.\n"})
        EXPECT_TRUE(pool::Pool::waitLog(m, line, 5000)) << line;
    // A further restart would have time to show here. The count of four afterwards means that the
    // daemon was left alone once it stayed up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(pool.starts("Corv_schedd").size(), 4u);
    EXPECT_TRUE(MasterPool::alive(pool.starts("Corv_schedd")[3].pid));
    EXPECT_TRUE(MasterPool::alive(m.pid));
    EXPECT_TRUE(pool.mailsWith("exceeded").empty());
}

// The pauses by count: none for the first death, then doubling from 250 ms
// up to 10 s.
TEST(MasterRestartPause, DoublesFromAQuarterSecondUpToTenSeconds) {
    // From the second death on the pause is 250 ms times 2 to the power of count - 2: count 7
    // gives 250 x 32 = 8000. Count 8 would give 16000 and is cut to 10000. The row with 120, the
    // highest restart limit, shows that the doubling does not overflow at large counts.
    const struct {
        int count;
        long ms;
    } rows[] = {{0, 0}, {1, 0}, {2, 250}, {3, 500}, {4, 1000}, {7, 8000}, {8, 10000}, {120, 10000}};
    for (const auto &r : rows) EXPECT_EQ(restartPauseMs(r.count), r.ms) << r.count;
}

TEST_F(MasterRun, RestartCountsDecayOnTheRestartTimer) {
    // One restart an hour: the count falls every 3600000 ms, here every 360.
    pool.configure("RESTARTS_PER_HOUR = 1\n");
    pool.modes("Corv_schedd", {"exit 2"});
    pool::Daemon &m = startRunning({"-f"}, {{"CV_TEST_TIMER_DIVISOR", "10000"}});
    ASSERT_TRUE(pool.waitStarts("Corv_schedd", 2));
    // The timer has run after the death: the count is back at 0.
    const size_t from = pool::Pool::logSize(m);
    // Two runs of the timer are awaited, both logged after the restart was seen. The second search
    // begins at the log's size after the first hit, because searching again from the old position
    // would find the same line once more.
    ASSERT_TRUE(pool::Pool::waitLog(m, "Entering RestartTimer::IntervalAction", 10000, from));
    ASSERT_TRUE(
        pool::Pool::waitLog(m, "Entering RestartTimer::IntervalAction", 10000, pool::Pool::logSize(m)));
    // A second death is forgiven like the first: a restart and an obituary.
    kill(pool.starts("Corv_schedd")[1].pid, SIGSEGV);
    ASSERT_TRUE(pool.waitStarts("Corv_schedd", 3));
    ASSERT_TRUE(pool.mail.wait(2));
    EXPECT_EQ(pool.mailsWith("died due to signal 11").size(), 1u);
    EXPECT_TRUE(pool.mailsWith("exceeded").empty());
    EXPECT_TRUE(MasterPool::alive(m.pid));
}

TEST_F(MasterRun, SighupFollowsTheConfigurationSigintRestartsEveryDaemon) {
    pool.configure();
    pool::Daemon &m = startRunning();
    // SIGINT: every daemon stopped and started again.
    kill(m.pid, SIGINT);
    ASSERT_TRUE(pool.waitStarts("Corv_negotiator", 2) && pool.waitStarts("Corv_schedd", 2) &&
                pool.waitStarts("Corv_startd", 2));
    for (const char *n : {"Corv_negotiator", "Corv_schedd", "Corv_startd"}) {
        EXPECT_FALSE(MasterPool::alive(pool.starts(n)[0].pid)) << n;
        // The names are compared through std::string because n is a const char pointer, and == on
        // two pointers would compare addresses. The line in the daemon's own log shows that it
        // ended in an orderly way and was not simply killed.
        EXPECT_NE(pool::read_file(pool.logOf(n == std::string("Corv_negotiator") ? "NEGOTIATOR"
                                             : n == std::string("Corv_schedd")   ? "SCHEDD"
                                                                                 : "STARTD"))
                      .find(std::string(n) + " ends"),
                  std::string::npos)
            << n << " got SIGTERM";
    }
    EXPECT_TRUE(pool.mail.mails().empty()) << "a stop is no death";
    // SIGHUP after STARTD_RUNS_HERE became false: the execution daemon
    // stops, the others reread.
    pool.configure("STARTD_RUNS_HERE = false\n");
    // Index 1 is the process started after SIGINT. The configuration is rewritten before SIGHUP is
    // sent; in the reverse order the master could read the old file and keep the execution daemon.
    const int startd = pool.starts("Corv_startd")[1].pid;
    kill(m.pid, SIGHUP);
    EXPECT_TRUE(MasterPool::waitGone(startd));
    // The record is built only to hand waitLog the path of a log. These daemons are children of
    // the master and not of the test, so there is no pid to give and -1 takes its place.
    EXPECT_TRUE(pool::Pool::waitLog(pool::Daemon{-1, pool.logOf("SCHEDD")}, "Corv_schedd hup"));
    EXPECT_TRUE(pool::Pool::waitLog(pool::Daemon{-1, pool.logOf("NEGOTIATOR")}, "Corv_negotiator hup"));
    EXPECT_EQ(pool.starts("Corv_startd").size(), 2u);
    pool::Pool::stop(m);
    EXPECT_EQ(WEXITSTATUS(m.status), 0);
}

TEST_F(MasterRun, SigtermWaitsForADaemonThatIgnoresIt) {
    pool.configure();
    pool.modes("Corv_startd", {"ignoreterm"});
    pool::Daemon &m = startRunning();
    // The signal is held back until the execution daemon has logged its start. Before that it
    // might not yet ignore SIGTERM, would end at once, and the test would have nothing to wait
    // for.
    ASSERT_TRUE(pool::Pool::waitLog(m, "Corv_startd started"));
    kill(m.pid, SIGTERM);
    ASSERT_TRUE(pool::Pool::waitLog(m, "Received SIGTERM"));
    const int startd = pool.starts("Corv_startd")[0].pid;
    // The job queue daemon's end shows that the master has passed SIGTERM on. Only then do the 300
    // ms below say that the master waits for the remaining daemon, rather than that it has not
    // begun to stop.
    ASSERT_TRUE(MasterPool::waitGone(pool.starts("Corv_schedd")[0].pid));
    EXPECT_FALSE(pool::Pool::waitExit(m, 300)) << "the master must wait for the execution daemon";
    // SIGKILL cannot be ignored. The death by signal comes during a stop, so it must lead neither
    // to a restart nor to a mail, and the master still ends with 0.
    kill(startd, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(m));
    EXPECT_EQ(WEXITSTATUS(m.status), 0);
    EXPECT_EQ(pool.starts("Corv_startd").size(), 1u) << "a stopped daemon is not restarted";
    EXPECT_TRUE(pool.mail.mails().empty());
}

TEST_F(MasterRun, FailedChecksAllLogAndEndWithOne) {
    // The first row breaks two rules at once and expects both messages, so a failed check must not
    // keep the later ones from running. The texts of a row may appear in any order, since each is
    // searched for on its own.
    struct Row {
        std::string extra;
        std::vector<std::pair<std::string, std::string>> env;
        std::vector<std::string> says;
        std::string machine = "";  // in this machine's stanza
    } rows[] = {
        {"MASTER = /nonexistent/Corv_master\n",
         {{"MALLOCTYPE", "buckets"}},
         {"Corvane daemons cannot be run with environment variable MALLOCTYPE set",
          "MASTER=/nonexistent/Corv_master: cannot execute"}},
        {"SECURITY_MECHANISM = dce\n", {}, {"does not support DCE security", "Corvane will be terminated."}},
        {"SAVOPLEX_ENABLEMENT = true\n", {}, {"SavoPlex software is not installed"}},
        {"MACHINE_AUTHENTICATE = true\n",
         {{"CV_MACHINE_NAME", "elsewhere"}},
         {"this host not in machine list"}},
        {"CORV_ADMIN =\n", {}, {"CORV_ADMIN not specified in config file"}},
        {"SCHEDD = /nonexistent/Corv_schedd\n",
         {},
         {"Corv_schedd=/nonexistent/Corv_schedd: cannot execute.", "Corvane will be terminated."}},
        {"START_DAEMONS = false\n", {}, {"START_DAEMONS flag was set to False.  Exiting."}},
        {"",
         {},
         {"2512-049 Version 1.0.0.0 of Corvane for Linux does not support PVM.\n",
          "The pvm_root keyword can not be used in this version of Corvane.\n",
          "Corvane will be terminated.\n"},
         "    pvm_root = /opt/pvm3\n"},
    };
    for (const Row &r : rows) {
        MasterPool p;
        p.configure(r.extra, r.machine);
        pool::Daemon &m = p.startMaster({"-f", "-t"}, r.env);
        ASSERT_TRUE(pool::Pool::waitExit(m, 15000)) << r.extra;
        EXPECT_EQ(WEXITSTATUS(m.status), 1) << r.extra << " wait status " << m.status << p.out();
        for (const std::string &s : r.says)
            EXPECT_NE(p.out().find(s), std::string::npos) << r.extra << ": " << s << "\n" << p.out();
        // The failed check must come before any start, also where the fault lies elsewhere than in
        // the job queue daemon's own path.
        EXPECT_TRUE(p.starts("Corv_schedd").empty()) << r.extra;
    }
}

TEST_F(MasterRun, HeartbeatAndTimeoutOfZeroAreWarnedAndTheMasterRuns) {
    pool.configure("CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 0\nCENTRAL_MANAGER_TIMEOUT = 0\n");
    // Values below one are not failed checks: the master warns, takes the defaults and starts its
    // daemons, which startRunning waits for. The warning names both the value given, 0, and the
    // one used, 1800.
    pool::Daemon &m = startRunning({"-f", "-t"});
    EXPECT_NE(pool.out().find("WARNING: Value specified for CENTRAL_MANAGER_HEARTBEAT_INTERVAL"),
              std::string::npos)
        << pool.out();
    EXPECT_NE(pool.out().find("WARNING: Value specified for CENTRAL_MANAGER_TIMEOUT (0)"), std::string::npos);
    EXPECT_NE(pool.out().find("is invalid. Default value (1800) will be used."), std::string::npos);
    pool::Pool::stop(m);
    EXPECT_EQ(WEXITSTATUS(m.status), 0);
}

}  // namespace

namespace {

// A user made for one test (removed after it), whose home is `home`.
struct HomeUser {
    std::string name, why;
    uid_t uid = 0;
    gid_t gid = 0;
    explicit HomeUser(const std::string &home) {
        // The remainder keeps the name at nine characters or fewer. It depends on the process id
        // alone, so two objects alive at once in one process would ask for the same user; the
        // previous one must be destroyed first.
        name = "cvmr" + std::to_string(getpid() % 100000);
        const std::string cmd = "useradd -M -N -d '" + home + "' -s /bin/sh " + name + " >/dev/null 2>&1";
        struct passwd *p = system(cmd.c_str()) == 0 ? getpwnam(name.c_str()) : nullptr;
        if (!p) {
            // The empty name tells the destructor that there is no user to delete, and the text in
            // why lets the test skip instead of fail.
            why = "useradd failed";
            name.clear();
            return;
        }
        // The ids are copied at once because getpwnam returns a pointer to storage that a later
        // call may overwrite.
        uid = p->pw_uid;
        gid = p->pw_gid;
    }
    ~HomeUser() {
        // The branch is empty on purpose: a failed userdel does not fail the test, and using the
        // result in a condition avoids the compiler's warning about an ignored return value.
        if (!name.empty() && system(("userdel " + name + " >/dev/null 2>&1").c_str()) != 0) {
        }
    }
};

// A central manager that runs neither a job queue daemon nor an execution
// daemon tells its negotiator (the real one) so with SendCMDaemonsRunsHere;
// the negotiator's CMnotify reaches the master.
TEST_F(MasterRun, AMachineWithoutJobQueueAndExecutionDaemonTellsTheNegotiator) {
    // An empty string means that munged runs; otherwise it holds the reason, which is shown with
    // the skip.
    const std::string why = pool.startMunge();
    if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
    pool.configure("SCHEDD_RUNS_HERE = false\nSTARTD_RUNS_HERE = false\nNEGOTIATOR = " +
                   MasterPool::bin("cm/Corv_negotiator") +
                   "\nNEGOTIATOR_LOG = $(LOG)/NegotiatorLog\n"
                   "NEGOTIATOR_DEBUG = D_PERF\n");
    pool::Daemon &m = pool.startMaster({"-f"}, {{"CV_MACHINE_NAME", pool.host}});
    const pool::Daemon negotiator{-1, pool.dir + "/log/NegotiatorLog"};
    EXPECT_TRUE(pool::Pool::waitLog(negotiator, "@@@ SendDaemonsRunsHere", 20000)) << pool.out();
    // Its notice that it runs (67) is taken, so it is not sent again.
    EXPECT_TRUE(pool::Pool::waitLog(
        m, "Notification received from local CM. Forwarding notifications to the cluster.", 20000));
    EXPECT_TRUE(pool.starts("Corv_schedd").empty() && pool.starts("Corv_startd").empty());
    pool::Pool::stop(m);
    EXPECT_EQ(WEXITSTATUS(m.status), 0);
}

// An execution machine that runs no job queue daemon says so too: cvstatus
// shows its job queue daemon as "None", not "Down", also after the
// execution daemon's reports that follow (one a second here).
TEST_F(MasterRun, AMachineWithoutAJobQueueDaemonIsShownWithNone) {
    const std::string why = pool.startMunge();
    if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
    pool.configure("SCHEDD_RUNS_HERE = false\nPOLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\nNEGOTIATOR = " +
                   MasterPool::bin("cm/Corv_negotiator") +
                   "\nNEGOTIATOR_LOG = $(LOG)/NegotiatorLog\nNEGOTIATOR_DEBUG = D_PERF\nSTARTD = " +
                   MasterPool::bin("startd/Corv_startd") + "\nSTARTD_LOG = $(LOG)/StartdLog\nEXECUTE = " +
                   pool.dir + "/execute\nSPOOL = " + pool.dir + "/spool\n");
    pool::Daemon &m = pool.startMaster({"-f"}, {{"CV_MACHINE_NAME", pool.host}});
    const pool::Daemon negotiator{-1, pool.dir + "/log/NegotiatorLog"};
    ASSERT_TRUE(pool::Pool::waitLog(negotiator, "@@@ SendDaemonsRunsHere", 20000)) << pool.out();
    EXPECT_TRUE(pool.starts("Corv_schedd").empty());
    ASSERT_TRUE(pool::Pool::waitLog(negotiator, "@@@ StartdInfo machine", 20000))
        << pool::read_file(pool.dir + "/log/StartdLog");
    // The negotiator logs the master's notice as it begins to read it, and
    // the execution daemon's report may be taken first: until the notice
    // is applied the job queue daemon shows "Down".
    pool::CommandResult r;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The wait ends early in two cases: the wanted answer has come, or cvstatus itself has failed,
    // which more attempts would only hide. The two checks after the loop tell these cases apart,
    // and also the one where 20 seconds ran out.
    do {
        r = pool::run(pool, "cvstatus", {"-r", "%n", "%scs"}, "", "", {"CV_MACHINE_NAME=" + pool.host});
        if (r.status != 0 || r.out == pool.host + "!None\n") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, pool.host + "!None\n") << r.err;
    // Two more reports of the execution daemon are taken: it stays "None".
    for (int i = 0; i < 2; ++i) {
        // The size is taken anew in both rounds so that a wait is met only by a report logged
        // after it began. Searched from the start, the log would already hold a matching line and
        // both waits would return at once.
        const size_t from = pool::Pool::logSize(negotiator);
        ASSERT_TRUE(pool::Pool::waitLog(negotiator, "@@@ StartdInfo machine", 20000, from));
    }
    const auto quiet = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    do {
        r = pool::run(pool, "cvstatus", {"-r", "%n", "%scs"}, "", "", {"CV_MACHINE_NAME=" + pool.host});
        EXPECT_EQ(r.out, pool.host + "!None\n") << r.err;
        // The loop watches for three seconds, about three reports at one a second, and asks
        // several times between them. It stops at the first wrong answer, so one change is
        // reported once and not on every later turn.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (r.out == pool.host + "!None\n" && std::chrono::steady_clock::now() < quiet);
    pool::Pool::stop(m);
}

// A host-named central manager listens on every address of the host, so a
// machine of the administration file named by a loopback address reaches
// this master itself: the negotiator's notice is not sent there, where it
// would come back as this machine's and be forwarded again without end.
TEST_F(MasterRun, ANoticeIsNotForwardedToAMachineWhoseAddressReachesThisMaster) {
    const std::string why = pool.startMunge();
    if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
    pool.configure(
        "NEGOTIATOR = " + MasterPool::bin("cm/Corv_negotiator") + "\nNEGOTIATOR_LOG = $(LOG)/NegotiatorLog\n",
        "127.0.0.3: type = machine\n");
    pool::Daemon &m = pool.startMaster({"-f"});
    ASSERT_TRUE(pool::Pool::waitLog(
        m, "Notification received from local CM. Forwarding notifications to the cluster.", 20000))
        << pool.out();
    EXPECT_TRUE(
        pool::Pool::waitLog(m, "Not notifying 127.0.0.3 that this machine is the central manager", 5000));
    // The negotiator's cycles go on; a notice that went round would be back by now.
    const pool::Daemon negotiator{-1, pool.dir + "/log/NegotiatorLog"};
    EXPECT_TRUE(pool::Pool::waitLog(negotiator, "CORV_NEGOTIATOR STARTING UP", 5000));
    const std::string log = pool::read_file(pool.dir + "/log/MasterLog");
    size_t n = 0;
    for (size_t at = log.find("Received CMnotify from machine"); at != std::string::npos;
         at = log.find("Received CMnotify from machine", at + 1))
        ++n;
    EXPECT_EQ(n, 1u) << log.substr(0, 4000);
    pool::Pool::stop(m);
    EXPECT_EQ(WEXITSTATUS(m.status), 0);
}

TEST_F(MasterRun, TheStartupScriptRunsOnlyWhenOnlyRootOrTheProductsUserCanChangeIt) {
    // What counts is who can write the file. Mode 0644 owned by root and 0600 owned by CORV_USER
    // leave writing to these two. 0664 lets the group write and 0602 lets others write, so the
    // script is refused although its owner is acceptable.
    struct Row {
        bool user_owned;
        mode_t mode;
        bool runs;
    } rows[] = {{false, 0644, true}, {true, 0600, true}, {false, 0664, false}, {true, 0602, false}};
    for (const Row &r : rows) {
        MasterPool p;
        const std::string home = p.dir + "/home";
        mkdir(home.c_str(), 0755);
        // The home directory is made beforehand because the user is added without creating one.
        // The object is declared after the pool and so destroyed before it, at the end of the
        // round, which frees the name for the next row.
        HomeUser u(home);
        if (!u.why.empty()) GTEST_SKIP() << u.why;
        // CORV_USER must be able to use the communication directory. Without this change of owner
        // the start could end at that check, before the script's result can be seen.
        ASSERT_EQ(chown((p.dir + "/comm").c_str(), u.uid, u.gid), 0);
        const std::string marker = p.dir + "/cvrc.out";
        pool::write_file(home + "/.cvrc", "echo ran >> '" + marker + "'\n");
        // The mode is set explicitly because the one a new file gets depends on the umask, and the
        // mode is what the row tests.
        ASSERT_EQ(chmod((home + "/.cvrc").c_str(), r.mode), 0);
        if (r.user_owned) {
            ASSERT_EQ(chown((home + "/.cvrc").c_str(), u.uid, u.gid), 0);
        }
        p.configure("CORV_USER = " + u.name + "\n");
        pool::Daemon &m = p.startMaster({"-f", "-t"});
        ASSERT_TRUE(p.waitStarts("Corv_schedd", 1)) << p.out();
        // The script appends, so a second run would leave "ran" twice and fail the comparison. An
        // empty text stands for a marker that was not written. It is read after the job queue
        // daemon has started, by which time the script must have had its turn.
        EXPECT_EQ(pool::read_file(marker), r.runs ? "ran\n" : "") << std::oct << r.mode;
        if (!r.runs) {
            EXPECT_NE(p.out().find(".cvrc is not run"), std::string::npos) << p.out();
        }
        pool::Pool::stop(m);
    }
}

TEST_F(MasterRun, ACommunicationDirectoryTheDaemonsUserCannotUseIsMailedAndEndsTheStart) {
    testutil::TestUser u;
    if (!u.ok) GTEST_SKIP() << u.why;
    // The directory is root's alone: CORV_USER (corvane) cannot use it.
    chmod((pool.dir + "/comm").c_str(), 0700);
    pool.configure("CORV_USER = " + u.admin + "\n");
    // The test runs as root, which could use the directory in spite of its mode. The failure with
    // errno 13, permission denied, therefore shows that access is judged for CORV_USER and not for
    // the user who starts the master.
    EXPECT_EQ(runToEnd({"-f"}), 1) << pool.out();
    const std::string out = pool.out();
    EXPECT_NE(out.find("Access is not permitted for all users to the communication directory " + pool.dir +
                       "/comm specified by the COMM configuration keyword. errno=13"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Corvane daemons cannot run on " + pool.host +
                       " with this communication directory access "
                       "problem."),
              std::string::npos);
    ASSERT_EQ(pool.mail.mails().size(), 1u);
    const std::string mail = pool.mail.mails()[0];
    EXPECT_NE(mail.find("Subject: Corvane Problem"), std::string::npos) << mail;
    EXPECT_NE(mail.find("The \"COMM\" keyword in the configuration file must be changed on " + pool.host),
              std::string::npos)
        << mail;
    EXPECT_NE(mail.find("Give " + u.admin + " (CORV_USER) read, write and search access to " + pool.dir +
                        "/comm (for example: chown " + u.admin + " " + pool.dir +
                        "/comm), or set COMM to a "
                        "directory that it has."),
              std::string::npos)
        << mail;
    EXPECT_TRUE(pool.starts("Corv_schedd").empty());
}

TEST_F(MasterRun, ASetUserIdStartByAnotherUserIgnoresTheCallersEnvironment) {
    testutil::TestUser u;
    if (!u.ok) GTEST_SKIP() << u.why;
    pool.configure();
    // A set-user-id copy of the program where the user can run it.
    char tmpl[] = "/tmp/corvane-suid.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    // mkdtemp makes the directory with mode 0700, so without this the other user could not reach
    // the copy in it. The copy belongs to root because the test writes it as root, and with mode
    // 04755 it runs with root's rights for whoever starts it.
    chmod(dir.c_str(), 0755);
    const std::string copy = dir + "/Corv_master";
    pool::write_file(copy, pool::read_file(MasterPool::bin("master/Corv_master")));
    ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
    const std::string out = dir + "/out";
    pid_t pid = fork();
    if (pid == 0) {
        // The output file is opened before the rights are given up, since the directory is
        // writable by root alone. Both streams go to it, so the refusal is caught on either one.
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        // The order is fixed: groups first, then the group id, the user id last. Once the user id
        // is no longer root's, the process may not change the others and would keep root's groups.
        // Status 99 marks a failure here and 127 a failed exec.
        if (setgroups(0, nullptr) != 0 || setgid(u.gid) != 0 || setuid(u.uid) != 0) _exit(99);
        setenv("CORV_CONFIG", (pool.dir + "/corv.conf").c_str(), 1);
        setenv("FAKEDAEMON_DIR", pool.fake.c_str(), 1);
        execl(copy.c_str(), "Corv_master", "-f", static_cast<char *>(nullptr));
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // The output is read before the directory that holds it is removed.
    const std::string said = pool::read_file(out);
    if (system(("rm -rf '" + dir + "'").c_str()) != 0) {
    }
    // A file system mounted without support for the bit runs the copy with the caller's own
    // rights, and the program then complains about the bit. This must be sorted out before the
    // checks below, which would otherwise fail for a reason outside the master.
    if (said.find("set-user-id bit") != std::string::npos)
        GTEST_SKIP() << "/tmp does not honour the set-user-id bit here";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st << said;
    EXPECT_NE(said.find("Corv_master: cannot start:"), std::string::npos) << said;
    // Neither the caller's configuration nor its daemons.
    EXPECT_EQ(said.find(pool.dir), std::string::npos) << said;
    EXPECT_TRUE(pool.starts("Corv_schedd").empty());
}

}  // namespace
