// Corv_negotiator as a real process: start-up on free loopback ports, the
// notice to the master, SIGHUP rereads, SIGTERM.
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <mutex>

#include "PoolHarness.h"
#include "cvapi/process/CommandDriver.h"
#include "cvapi/process/CommandTable.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/streams/ListenInfo.h"

namespace {

struct Notices {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    uid_t uid = static_cast<uid_t>(-1);
    unsigned route = 0;
};

Notices &notices() {
    static Notices n;
    return n;
}

// What the master daemon sees of CM_Notify.
class NotifyInbound : public InboundTransAction {
  public:
    NotifyInbound(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override {
        std::lock_guard<std::mutex> g(notices().m);
        notices().count++;
        notices().uid = identity().uid();
        notices().route = routeFlag();
        notices().cv.notify_all();
        return 1;
    }
};

class FakeMaster : public CvNetProcess {
  public:
    FakeMaster() : CvNetProcess(1) {}
    // The listener reads `info` until it is stopped: here, before the
    // member goes and the base's destructor stops whatever is left.
    ~FakeMaster() override { stopListener(&info); }
    void set_sigs() override {}
    int serve(int port) {
        static char arg0[] = "fakemaster";
        static char *argv[] = {arg0, nullptr};
        initCommandTable();
        CvNetProcess::initialize(1, argv);
        commandTable()->setEntry(67, "CM_Notify", &CommandDriver<NotifyInbound>::run);
        info.port = port;
        return startStreamConnectionThread(&info);
    }
    InetListenInfo info;
};

class NegotiatorPool : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
    }
    pool::Daemon &startNegotiator() {
        return pool.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog",
                          {"-f", "-c", pool.dir + "/comm"});
    }
    pool::Pool pool;
};

TEST_F(NegotiatorPool, StartsListensNotifiesTheMasterAndStopsOnSigterm) {
    FakeMaster master;
    ASSERT_EQ(master.serve(pool.port("MASTER_STREAM_PORT")), pool.port("MASTER_STREAM_PORT"));

    pool.writeConfig(
        "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\nNEGOTIATOR_MIN_CYCLE_DELAY = 1\n"
        "NEGOTIATOR_MAX_CYCLE_DELAY = 30\nSCHEDULER_TYPE = BACKFILL\n");
    pool::Daemon &d = startNegotiator();

    ASSERT_TRUE(pool::Pool::waitLog(d, "***       CORV_NEGOTIATOR STARTING UP        ***"));
    EXPECT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
    EXPECT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_COLLECTOR_PORT")));
    std::string log = pool::read_file(d.log);
    for (const char *line : {"Min_CM_cycle_delay = 1\n", "Max_CM_cycle_delay = 30\n",
                             "The BACKFILL scheduler will be used, the bitmap is currently 32 bit long .\n",
                             "\"MACHPRIO\" expression not specified in config file\n",
                             "\"SYSPRIO\" expression not specified in config file\n",
                             "CM Rescan Queue Interval = ", "CM Loadavg Increment = "})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_TRUE(pool::Pool::waitLog(d, "Dispatching.\n"));

    {
        std::unique_lock<std::mutex> g(notices().m);
        ASSERT_TRUE(notices().cv.wait_for(g, std::chrono::seconds(10), [] { return notices().count > 0; }));
        EXPECT_EQ(notices().uid, geteuid());  // the credential names the negotiator's user
        EXPECT_EQ(notices().route & 0xFFFFFF, 67u);
        EXPECT_EQ(notices().route >> 28, 3u);  // sent by a central manager
    }

    kill(d.pid, SIGTERM);
    ASSERT_TRUE(pool::Pool::waitExit(d));
    ASSERT_TRUE(WIFEXITED(d.status));
    EXPECT_EQ(WEXITSTATUS(d.status), 0);
    EXPECT_NE(pool::read_file(d.log).find("Killed by SIGTERM\n"), std::string::npos);
    master.shutdown(0);
}

TEST_F(NegotiatorPool, SighupRereadsTheConfigurationInTheNegotiatorThread) {
    pool.writeConfig(
        "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\nNEGOTIATOR_MIN_CYCLE_DELAY = 1\n"
        "NEGOTIATOR_MAX_CYCLE_DELAY = 30\n");
    pool::Daemon &d = startNegotiator();
    ASSERT_TRUE(pool::Pool::waitLog(d, "Dispatching.\n"));

    pool.writeConfig(
        "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\nNEGOTIATOR_MIN_CYCLE_DELAY = 2\n"
        "NEGOTIATOR_MAX_CYCLE_DELAY = 40\n");
    size_t from = pool::Pool::logSize(d);
    kill(d.pid, SIGHUP);
    EXPECT_TRUE(pool::Pool::waitLog(d, "cm::handleSighup() requests NEGOTIATOR CYCLE\n", 10000, from));
    EXPECT_TRUE(pool::Pool::waitLog(d, "Reconfig is pending, perform the reconfig in the dispatch thread.\n",
                                    10000, from));
    EXPECT_TRUE(pool::Pool::waitLog(d, "Re reading config file\n", 10000, from));
    EXPECT_TRUE(pool::Pool::waitLog(d, "Max_CM_cycle_delay = 40\n", 10000, from));

    // An administration file without its "default" stanzas is not taken:
    // the negotiator keeps the configuration it has and says why.
    pool.writeConfig("NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\nNEGOTIATOR_MAX_CYCLE_DELAY = 50\n", "",
                     false);
    from = pool::Pool::logSize(d);
    kill(d.pid, SIGHUP);
    EXPECT_TRUE(pool::Pool::waitLog(d, "the current configuration stays", 10000, from));
    EXPECT_TRUE(pool::Pool::waitLog(d, "Max_CM_cycle_delay = 40\n", 10000, from));
    EXPECT_FALSE(pool::Pool::waitLog(d, "Max_CM_cycle_delay = 50\n", 300, from));
    EXPECT_EQ(waitpid(d.pid, nullptr, WNOHANG), 0) << "the negotiator must survive a bad reread";
}

// The loop tells its two waits apart: a wait that ran out goes straight to
// the next pass; one that a request cut short waits out the minimum delay
// first (the inner wait), then passes.
TEST_F(NegotiatorPool, ATimedOutWaitPassesAtOnceAnInterruptedOneWaitsTheMinimum) {
    pool.writeConfig(
        "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\nNEGOTIATOR_MIN_CYCLE_DELAY = 1\n"
        "NEGOTIATOR_MAX_CYCLE_DELAY = 2\n");
    pool::Daemon &d = startNegotiator();
    ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
    ASSERT_TRUE(pool::Pool::waitLog(d, "Dispatching event wait timed out.\n", 10000));
    // The loop line that follows each outcome of the outer wait.
    auto next_after = [&](const std::string &outcome) {
        std::string log = pool::read_file(d.log);
        size_t at = log.find(outcome);
        if (at == std::string::npos) return std::string("(none)");
        at += outcome.size();
        size_t pass = log.find("Dispatching.\n", at);
        size_t timer = log.find("Enabling dispatching timer for ", at);
        if (pass == std::string::npos && timer == std::string::npos) return std::string("(none)");
        return pass < timer ? std::string("pass") : std::string("inner wait");
    };
    ASSERT_TRUE(pool::Pool::waitLog(d, "Dispatching.\n", 10000, pool::read_file(d.log).find("timed out.\n")));
    EXPECT_EQ(next_after("Dispatching event wait timed out.\n"), "pass");

    // Cut the next outer wait short: the inner wait comes before the pass.
    size_t from = pool::Pool::logSize(d);
    ASSERT_TRUE(pool::Pool::waitLog(d, "Enabling dispatching timer for 2 seconds.\n", 10000, from));
    kill(d.pid, SIGHUP);
    ASSERT_TRUE(pool::Pool::waitLog(d, "Dispatching event wait was interrupted.\n", 10000, from));
    ASSERT_TRUE(pool::Pool::waitLog(d, "Dispatching.\n", 10000, pool::Pool::logSize(d)));
    EXPECT_EQ(next_after("Dispatching event wait was interrupted.\n"), "inner wait");
}

TEST_F(NegotiatorPool, ZeroMaximumDelayReconfiguresInTheSignalThreadAndNegativeIsRefused) {
    pool.writeConfig("NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\nNEGOTIATOR_MAX_CYCLE_DELAY = 0\n");
    pool::Daemon &d = startNegotiator();
    ASSERT_TRUE(pool::Pool::waitLog(d, "Max_CM_cycle_delay = 0\n"));
    // Signals are taken once the listeners are open (before that a SIGHUP
    // has its usual effect).
    ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));

    pool.writeConfig("NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\nNEGOTIATOR_MAX_CYCLE_DELAY = -5\n");
    size_t from = pool::Pool::logSize(d);
    kill(d.pid, SIGHUP);
    EXPECT_TRUE(pool::Pool::waitLog(d, "Re reading config file\n", 10000, from));
    // With no cycles the request is not left pending for the loop.
    EXPECT_FALSE(pool::Pool::waitLog(d, "Reconfig is pending", 200, from));
    EXPECT_TRUE(pool::Pool::waitLog(
        d, "Invalid Max_CM_cycle_delay = -5 specified, default of 60 will be used.\n", 10000, from));
    EXPECT_TRUE(pool::Pool::waitLog(d, "Max_CM_cycle_delay = 60\n", 10000, from));
}

TEST_F(NegotiatorPool, ConnectionWithoutCredentialIsRefused) {
    pool.writeConfig();
    pool::Daemon &d = startNegotiator();
    ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
    // A connection without a credential is refused before any transaction.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(pool.port("NEGOTIATOR_STREAM_PORT")));
    ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
    const unsigned char junk[] = {0x80, 0, 0, 4, 0, 0, 0, 7};
    ASSERT_EQ(write(fd, junk, sizeof junk), static_cast<ssize_t>(sizeof junk));
    char buf[16];
    EXPECT_LE(read(fd, buf, sizeof buf), 0);  // closed without an answer
    close(fd);
    EXPECT_TRUE(pool::Pool::waitLog(d, "Refused connection"));
}

// A code the negotiator does not serve reaches an entry without a handler:
// logged, and the connection closes.
class StartStepOut : public OutboundTransAction {
  public:
    StartStepOut() : OutboundTransAction(3, STREAM) { setRetryLimit(0); }
    int do_command() override {
        CvStream &s = *getStream();
        int v = 1;
        if (!s.route(v) || !s.endofrecord(true)) setStatus(0);
        return status();
    }
};

TEST_F(NegotiatorPool, UnservedCodeIsLoggedAndClosed) {
    pool.writeConfig();
    pool::Daemon &d = startNegotiator();
    ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
    MachineQueue *q = new MachineStreamQueue(nullptr, pool.port("NEGOTIATOR_STREAM_PORT"));
    q->setHost("127.0.0.1");
    q->enQueue(new StartStepOut());
    q->waitIdle(10000);
    EXPECT_TRUE(pool::Pool::waitLog(d, "No handler for transaction code 3"));
    q->shutdown();
    q->rel_ref("test");
}

}  // namespace
