// cvrunscheduler as users run it: the program against a real negotiator,
// its options, and the ways a request fails.
#include <pwd.h>
#include <unistd.h>

#include <regex>

#include "CommandRun.h"
#include "PoolHarness.h"
#include "tests/TestUser.h"

namespace {

// Gives the login name of the effective user, which the tests put in CORV_ADMIN so that commands
// run under the same account count as an administrator's. An account without a passwd entry gives
// an empty name, and CORV_ADMIN is then written empty. The result is copied at once, because
// getpwuid returns storage that a later call may overwrite.
std::string me() {
    struct passwd *pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

const char *kUsage = "Usage: cvrunscheduler { -? | -H | -v | [-q ] }\n";
const char *kSent = "cvrunscheduler: request has been sent to Corvane.\n";
// After a failure this line follows the one that gives the reason, and -q does not suppress it.
const char *kNotSent = "cvrunscheduler: request has not been sent to Corvane.\n";

// Each test gets its own pool with munged started first. The negotiator is left to the test, since
// the administrators and the cycle interval differ from case to case. The skip in SetUp keeps the
// test body from running at all.
class RunSchedulerPool : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
    }
    // A negotiator that runs its cycles on demand unless `interval` says
    // otherwise.
    pool::Daemon &startNegotiator(const std::string &admins, int interval = 0) {
        // The configuration is written on each call, before the daemon starts. For example,
        // startNegotiator("somebody_else") gives NEGOTIATOR_MAX_CYCLE_DELAY = 0 and CORV_ADMIN =
        // somebody_else, while an interval of 30 makes the daemon refuse requests for a cycle.
        pool.writeConfig(
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\nNEGOTIATOR_MIN_CYCLE_DELAY = 0\n"
            "NEGOTIATOR_MAX_CYCLE_DELAY = " +
            std::to_string(interval) + "\nCORV_ADMIN = " + admins + "\n");
        pool::Daemon &d =
            pool.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog", {"-f", "-c", pool.dir + "/comm"});
        // An EXPECT is used because the ASSERT macros need a function that returns void. Waiting
        // for the port keeps the first command from meeting a daemon that does not listen yet.
        EXPECT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
        return d;
    }
    pool::Pool pool;
};

TEST_F(RunSchedulerPool, AnAdministratorsRequestStartsACycle) {
    pool::Daemon &d = startNegotiator(me());
    // With a negotiator interval of 0 the loop waits for requests.
    size_t before = pool::Pool::logSize(d);

    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{}, kSent},
        {{"-q"}, ""},
        {{"extra", "words"}, kSent},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        // The log is searched from its size before this command. Without that offset the second
        // and third cases would be satisfied by the lines the first one left.
        size_t from = pool::Pool::logSize(d);
        pool::CommandResult r = pool::run(pool, "cvrunscheduler", c.args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(pool::Pool::waitLog(d, "Posting event to do negotiation.\n", 10000, from));
        EXPECT_TRUE(pool::Pool::waitLog(d, "Dispatching.\n", 10000, from));
    }
    EXPECT_GT(pool::Pool::logSize(d), before);
}

TEST_F(RunSchedulerPool, TheCatalogNamedByCvCatalogGivesTheTexts) {
    pool::Daemon &d = startNegotiator(me());
    (void)d;
    const std::string cat = pool.dir + "/corv.cat";
    // Source text for gencat with messages 78 and 79 of set 1. With $quote the quotation marks
    // delimit each text, and the doubled backslash leaves an escape in the file that gencat turns
    // into a newline. Message 78 reads only the program name, while 79 also asks for a second
    // argument.
    pool::write_file(cat + ".msg",
                     "$quote \"\n$set 1\n78 \"%1$s: the scheduler will run now.\\n\"\n"
                     "79 \"%1$s: %2$s reads an argument it is not given.\\n\"\n");
    ASSERT_EQ(system(("gencat '" + cat + "' '" + cat + ".msg'").c_str()), 0);
    struct Case {
        std::string catalog;
        std::string out;
    } cases[] = {
        {cat, "cvrunscheduler: the scheduler will run now.\n"},
        {pool.dir, "cvrunscheduler: the scheduler will run now.\n"},  // the directory that holds corv.cat
        {pool.dir + "/nothing.cat", kSent},                           // no catalog: the defaults
        {std::string(CV_BINARY_DIR) + "/corv.cat", kSent},            // the build's own catalog
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.catalog);
        pool::CommandResult r = pool::run(pool, "cvrunscheduler", {}, "", "", {"CV_CATALOG=" + c.catalog});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
    }
    // A catalog text that would read an argument the call does not give is
    // not used: the not-sent line keeps its default.
    pool::Pool::stop(pool.daemons["negotiator"]);
    // The not-sent line is searched for rather than compared with the whole output, because the
    // reason for the failure is printed too, even with -q.
    pool::CommandResult r = pool::run(pool, "cvrunscheduler", {"-q"}, "", "", {"CV_CATALOG=" + cat});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(kNotSent), std::string::npos) << r.out;
}

TEST_F(RunSchedulerPool, RefusalsAreReportedAndExitOne) {
    struct Case {
        const char *what;
        std::string admins;
        int interval;
        const char *line;
        const char *log;
    } cases[] = {
        {"not an administrator", "somebody_else", 0,
         "cvrunscheduler: 2512-997 Only a Corvane administrator may ask for a scheduling cycle.\n",
         "has no permissions to issue RunScheduler command\n"},
        {"cycles on a timer", me(), 30,
         "cvrunscheduler: 2512-996 The central manager runs its scheduling cycles on a timer (its negotiator "
         "interval is not 0) and refused the request.\n",
         "Negotiator interval must be zero to issue RunScheduler command\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pool::Daemon &d = startNegotiator(c.admins, c.interval);
        // Both runs must print the same two lines: quiet mode hides the success message but not a
        // refusal.
        for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"-q"}}) {
            pool::CommandResult r = pool::run(pool, "cvrunscheduler", args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, std::string(c.line) + kNotSent);
        }
        EXPECT_TRUE(pool::Pool::waitLog(d, c.log));
        // Checked after the refusal has reached the log, so that a missing event is not just a log
        // read too early.
        EXPECT_EQ(pool::read_file(d.log).find("Posting event to do negotiation"), std::string::npos);
        // The next case starts its own negotiator in the same pool and on the same port, so this
        // one has to end first.
        pool::Pool::stop(d);
    }
}

TEST_F(RunSchedulerPool, AnotherUserIsRefusedByItsCredential) {
    testutil::TestUser user;
    if (!user.ok) GTEST_SKIP() << user.why;
    pool::Daemon &d = startNegotiator(me());
    // The command runs as the test user while CORV_ADMIN names the account of the test itself. The
    // log line checked below must carry the test user's name.
    pool::CommandResult r = pool::run(pool, "cvrunscheduler", {}, "", user.name);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, std::string("cvrunscheduler: 2512-997 Only a Corvane administrator may ask for a "
                                 "scheduling cycle.\n") +
                         kNotSent);
    EXPECT_TRUE(pool::Pool::waitLog(d, user.name + " has no permissions to issue RunScheduler command\n"));
}

TEST_F(RunSchedulerPool, UnreachableDaemonsAreNamedAndTheCommandEndsQuickly) {
    // Started and stopped again, so that the configuration exists but nobody listens on the port:
    // the connection is refused at once instead of running into a timeout.
    pool::Daemon &d = startNegotiator(me());
    pool::Pool::stop(d);
    pool::CommandResult r = pool::run(pool, "cvrunscheduler");
    EXPECT_EQ(r.status, 1);
    EXPECT_LT(r.ms, 5000);
    std::string want = "cvrunscheduler: 2512-990 Cannot connect to Corv_negotiator on host " + pool.host +
                       " port " + std::to_string(pool.port("NEGOTIATOR_STREAM_PORT")) +
                       ": Connection refused.\n" + kNotSent;
    EXPECT_EQ(r.out, want);

    // The negotiator is still down here, yet the credential error is the one expected, so it has
    // to be reported ahead of the closed port.
    pool.munge.stop();
    r = pool::run(pool, "cvrunscheduler", {"-q"}, "", "", {"CV_MUNGE_SOCKET=" + pool.dir + "/munge.socket"});
    EXPECT_EQ(r.status, 1);
    // A position of 0 means that the output starts with this text. What follows on the line is
    // only searched for the socket path.
    EXPECT_EQ(
        r.out.find("cvrunscheduler: 2512-991 Cannot make a MUNGE credential for Corv_negotiator on host " +
                   pool.host + " port " + std::to_string(pool.port("NEGOTIATOR_STREAM_PORT")) +
                   " (is munged running?): "),
        0u)
        << r.out;
    EXPECT_NE(r.out.find(pool.dir + "/munge.socket"), std::string::npos) << "the socket is named: " << r.out;
    EXPECT_NE(r.out.find(kNotSent), std::string::npos);
    // Two newlines: one line for the reason and one for the not-sent notice.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
}

TEST_F(RunSchedulerPool, OptionsOfTheFrame) {
    pool.writeConfig();
    // An -? wins over what comes before it, so "-p 5 -?" exits 0, while "-p 5" alone prints the
    // same usage text and exits 1. The last case shows that the ASCII check comes before -v is
    // acted on.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // empty: see the version test below
    } cases[] = {
        {{"-?"}, 0, kUsage},
        {{"-q", "-?"}, 0, kUsage},
        {{"-p", "5", "-?"}, 0, kUsage},
        {{"-p", "5"}, 1, kUsage},
        {{"-x", "1"}, 1, kUsage},
        {{"-z"}, 1, kUsage},
        {{"-H", "-q"},
         0,
         std::string(kUsage) + "\nOptions:\n\n -?  Provides a short usage message.\n\n"
                               " -H  Provides extended help information.\n\n"
                               " -v  Outputs the name of the command, release number, service "
                               "level,\n     service level date, and operating system used to "
                               "build the command.\n\n"
                               " -q  Specifies quiet mode: print no messages other than error "
                               "messages.\n\n"},
        {{"-v", "caf\xc3\xa9"},
         1,
         "cvrunscheduler: 2512-297 The arguments of this command contain characters not in the ASCII "
         "character "
         "set. Exiting.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        pool::CommandResult r = pool::run(pool, "cvrunscheduler", c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    pool::CommandResult v = pool::run(pool, "cvrunscheduler", {"-q", "-v"});
    EXPECT_EQ(v.status, 0);
    // Only the form of the release and the build date is checked. The day is two characters wide
    // and may be padded with a blank, so "Dec  7 2026" and "Dec 27 2026" both match.
    EXPECT_TRUE(std::regex_match(
        v.out, std::regex("cvrunscheduler   \\S+  \\S+  \\w{3} [ 0-9]\\d \\d{4}  \\S+  194\n")))
        << v.out;
}

}  // namespace
