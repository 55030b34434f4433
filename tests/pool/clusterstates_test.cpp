// The states of the clusters of a scale-across set, with the real
// negotiators of clusters A (main), B and C (local) over their secure
// links: a local central manager that starts is marked up and one that
// shuts down is marked down; one killed and started again is reset (down,
// then up); one whose certificate the main cluster does not know is
// marked up once it is copied in and read again; a shutdown or reset
// notice naming another cluster than the one the link proved changes
// nothing; and a job queue daemon answers ClusterFailure and vacates the
// steps it names.
#include <signal.h>

#include "tests/support/capture_testutil.h"
#include "MultiClusterPool.h"
#include "cm/multicluster/ClusterStates.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

const char kMarkedUp[] = "Cluster B is marked UP.\n";
const char kMarkedDown[] = "Cluster B is marked DOWN.\n";

class ClusterStates : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!mc.ready()) GTEST_SKIP() << mc.why();
    }
    // Every cluster's files, the main one polling each second.
    void configure() { mc.writeConfigs("LOCAL_CM_POLLING_INTERVAL = 1\n"); }
    void start(const std::string &n) {
        mc.startNegotiator(n);
        ASSERT_TRUE(mc.waitNegotiator(n)) << log(n);
    }
    std::string log(const std::string &n) { return pool::read_file(mc.negotiator(n).log); }
    size_t mark(const std::string &n) { return pool::Pool::logSize(mc.negotiator(n)); }
    bool seen(const std::string &n, const std::string &text, size_t from = 0, int ms = 20000) {
        return pool::Pool::waitLog(mc.negotiator(n), text, ms, from);
    }

    pool::MultiClusterPool mc;
};

// B's start makes A mark it up; SIGTERM to B's negotiator sends its
// shutdown notice before it ends, and A marks B down; C stays up.
TEST_F(ClusterStates, StartMarksUpAndShutdownMarksDown) {
    mc.authorizeAll();
    configure();
    start("A");
    start("B");
    start("C");
    ASSERT_TRUE(seen("A", kMarkedUp)) << log("A");
    ASSERT_TRUE(seen("A", "Cluster C is marked UP.\n")) << log("A");
    const size_t from = mark("A");
    kill(mc.negotiator("B").pid, SIGTERM);
    ASSERT_TRUE(pool::Pool::waitExit(mc.negotiator("B"), 20000)) << log("B");
    EXPECT_TRUE(WIFEXITED(mc.negotiator("B").status) && WEXITSTATUS(mc.negotiator("B").status) == 0);
    // The notice was taken before B's negotiator was gone: A marks B down
    // although nothing else of B's could tell it.
    EXPECT_TRUE(seen("A", "SA: Starting thread to mark cluster B to DOWN state.\n", from))
        << log("A").substr(from);
    EXPECT_TRUE(seen("A", kMarkedDown, from)) << log("A").substr(from);
    EXPECT_EQ(log("A").find("Cluster C is marked DOWN."), std::string::npos) << log("A");
}

// A local central manager killed with SIGKILL sends no notice: A still
// has B up. When B starts again it announces itself, and A resets it:
// down, then up again.
TEST_F(ClusterStates, ALocalCentralManagerStartedAgainIsReset) {
    mc.authorizeAll();
    configure();
    start("A");
    start("B");
    ASSERT_TRUE(seen("A", kMarkedUp)) << log("A");
    kill(mc.negotiator("B").pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(mc.negotiator("B")));
    const size_t from = mark("A");
    start("B");
    ASSERT_TRUE(seen("A", "SA: Starting thread to reset cluster B state.\n", from)) << log("A").substr(from);
    ASSERT_TRUE(seen("A", kMarkedDown, from)) << log("A").substr(from);
    const size_t down = log("A").find(kMarkedDown, from);
    EXPECT_TRUE(seen("A", kMarkedUp, down)) << log("A").substr(from);
}

// B's files are read again (SIGHUP) with B no longer taking part in the
// scale-across set: B tells A under its name, and A marks it down (A's
// polls then find that B does not allow scale-across jobs). Read again
// with B taking part: B announces itself and A resets it, down then up.
TEST_F(ClusterStates, AChangedPlaceInTheSetIsToldToTheMainCluster) {
    mc.authorizeAll();
    configure();
    start("A");
    start("B");
    ASSERT_TRUE(seen("A", kMarkedUp)) << log("A");
    const std::string admin = mc.pool("B").dir + "/corv.admin";
    const std::string taking_part = pool::read_file(admin);
    const std::string own = "B: type = cluster\n    local = true\n    allow_scale_across_jobs = true\n";
    const size_t at = taking_part.find(own);
    ASSERT_NE(at, std::string::npos) << taking_part;
    std::string apart = taking_part;
    apart.replace(at, own.size(),
                  "B: type = cluster\n    local = true\n    allow_scale_across_jobs = false\n");

    const struct {
        const std::string *file;
        const char *seen_at_main;
    } rereads[] = {
        {&apart, kMarkedDown},
        {&taking_part, "SA: Starting thread to reset cluster B state.\n"},
    };
    for (const auto &r : rereads) {
        SCOPED_TRACE(r.seen_at_main);
        pool::write_file(admin, *r.file);
        const size_t from = mark("A"), b_from = mark("B");
        kill(mc.negotiator("B").pid, SIGHUP);
        ASSERT_TRUE(seen("B", "Re reading config file\n", b_from)) << log("B").substr(b_from);
        EXPECT_TRUE(seen("A", r.seen_at_main, from)) << log("A").substr(from);
    }
    EXPECT_TRUE(seen("A", kMarkedUp, log("A").rfind("SA: Starting thread to reset cluster B state.\n")))
        << log("A");
}

// Only the main cluster polls the local ones: A's files read again
// without A as the main cluster, A stops polling.
TEST_F(ClusterStates, AClusterNoLongerMainStopsPolling) {
    mc.authorizeAll();
    configure();
    start("A");
    ASSERT_TRUE(seen("A", "SA: polling local CMs.\n")) << log("A");
    const std::string admin = mc.pool("A").dir + "/corv.admin";
    std::string text = pool::read_file(admin);
    const std::string main_line = "    main_scale_across_cluster = true\n";
    const size_t at = text.find(main_line);
    ASSERT_NE(at, std::string::npos) << text;
    text.erase(at, main_line.size());
    pool::write_file(admin, text);
    const size_t from = mark("A");
    kill(mc.negotiator("A").pid, SIGHUP);
    ASSERT_TRUE(seen("A", "Re reading config file\n", from)) << log("A").substr(from);
    // A poll already under way may still log; none after it.
    usleep(1500 * 1000);
    const size_t after = mark("A");
    EXPECT_FALSE(seen("A", "SA: polling local CMs.\n", after, 3000)) << log("A").substr(from);
}

// A does not know B's certificate: B's announcement is refused unread (the
// log names B's machine and why) and A's polls cannot reach B. Once B's
// certificate is copied into A's authorized directory and A has read it
// again (SIGHUP), the next poll finds B and A marks it up.
TEST_F(ClusterStates, AnUnknownCertificateCountsOnceCopiedInAndReadAgain) {
    mc.authorizeAll();
    ASSERT_EQ(unlink((mc.cluster("A").authorizedDir() + "/B.pem").c_str()), 0);
    configure();
    start("A");
    start("B");
    ASSERT_TRUE(seen("A", "Refused the secure connection from " + mc.cluster("B").address)) << log("A");
    EXPECT_NE(log("A").find("unknown certificate"), std::string::npos) << log("A");
    EXPECT_TRUE(seen("A", "SA: queue polling request for local CM, B.\n")) << log("A");
    EXPECT_EQ(log("A").find(kMarkedUp), std::string::npos) << log("A");
    EXPECT_EQ(log("A").find("reset cluster B"), std::string::npos) << "a refused peer runs no transaction";

    mc.authorize("A", "B");
    const size_t from = mark("A");
    kill(mc.negotiator("A").pid, SIGHUP);
    ASSERT_TRUE(seen("A", "authorized certificates read again", from)) << log("A").substr(from);
    EXPECT_TRUE(seen("A", kMarkedUp, from)) << log("A").substr(from);
}

// B's configuration names no central manager of A: B asks A's inbound job
// queue daemon over the link, learns the contact and announces its start,
// and A resets B (down when up, then up). Without that daemon, B gives up
// after its last attempt.
TEST_F(ClusterStates, ALocalClusterLearnsTheMainCentralManagerFromItsInboundSchedd) {
    mc.authorizeAll();
    mc.withoutCentralManager("B", "A");
    configure();
    start("A");
    start("B");
    EXPECT_TRUE(seen("B", "SA: The contact of the central manager of cluster A could not be learnt.\n"))
        << log("B");
    EXPECT_NE(log("B").find("Transaction 104 to cluster A failed 7 times. Giving up.\n"), std::string::npos)
        << log("B");
    kill(mc.negotiator("B").pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(mc.negotiator("B")));

    pool::Daemon &schedd = mc.startSchedd("A");
    ASSERT_TRUE(mc.waitListening("A", mc.cluster("A").secure_schedd_port)) << pool::read_file(schedd.log);
    const size_t from = mark("A");
    start("B");
    const std::string contact = "The central manager of cluster A is " + mc.cluster("A").address + ", port " +
                                std::to_string(mc.pool("A").port("NEGOTIATOR_STREAM_PORT")) + ".\n";
    EXPECT_TRUE(seen("B", contact)) << log("B");
    EXPECT_TRUE(pool::Pool::waitLog(schedd, "Cluster B asked for the central manager's contact"))
        << pool::read_file(schedd.log);
    EXPECT_TRUE(seen("A", "SA: Starting thread to reset cluster B state.\n", from)) << log("A").substr(from);
    EXPECT_TRUE(seen("A", kMarkedUp, from)) << log("A").substr(from);
}

// B's files name no central manager of A and A's inbound job queue
// daemon is not there yet: B gives up asking. Once the daemon runs, B's
// files read again (SIGHUP) make B ask once more, and it learns A's
// contact (A's negotiator is not running, so no poll of A's asks for it).
TEST_F(ClusterStates, AReadAgainAsksForTheContactsStillUnknown) {
    mc.authorizeAll();
    mc.withoutCentralManager("B", "A");
    configure();
    start("B");
    ASSERT_TRUE(seen("B", "SA: The contact of the central manager of cluster A could not be learnt.\n"))
        << log("B");
    pool::Daemon &schedd = mc.startSchedd("A");
    ASSERT_TRUE(mc.waitListening("A", mc.cluster("A").secure_schedd_port)) << pool::read_file(schedd.log);
    const size_t from = mark("B");
    kill(mc.negotiator("B").pid, SIGHUP);
    ASSERT_TRUE(seen("B", "Re reading config file\n", from)) << log("B").substr(from);
    const std::string contact = "The central manager of cluster A is " + mc.cluster("A").address + ", port " +
                                std::to_string(mc.pool("A").port("NEGOTIATOR_STREAM_PORT")) + ".\n";
    EXPECT_TRUE(seen("B", contact, from)) << log("B").substr(from);
}

// A's configuration names no central manager of B: A's job queue daemon
// (of the main cluster) asks B's inbound job queue daemon over the link at
// its start and learns the contact, so that its reports of B's share of a
// scale-across step have somewhere to go.
TEST_F(ClusterStates, TheMainJobQueueDaemonLearnsACentralManagerItsStanzaDoesNotName) {
    mc.authorizeAll();
    mc.withoutCentralManager("A", "B");
    configure();
    ASSERT_EQ(mc.startNegotiatorAndSchedd("B"), "");
    pool::Daemon &schedd = mc.startSchedd("A");
    EXPECT_TRUE(pool::Pool::waitLog(schedd, "SA: Asking an inbound Schedd of cluster B (" +
                                                mc.cluster("B").address + ") for its central manager.\n"))
        << pool::read_file(schedd.log);
    const std::string contact = "The central manager of cluster B is " + mc.cluster("B").address + ", port " +
                                std::to_string(mc.pool("B").port("NEGOTIATOR_STREAM_PORT")) + ".\n";
    EXPECT_TRUE(pool::Pool::waitLog(schedd, contact)) << pool::read_file(schedd.log);
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("B"), "Cluster A asked for the central manager's contact"))
        << pool::read_file(mc.schedd("B").log);
}

// A contact request is answered to the cluster the link proved, whatever
// name it carries.
TEST_F(ClusterStates, AContactRequestIsAnsweredToTheClusterTheLinkProved) {
    mc.authorizeAll();
    configure();
    pool::Daemon &schedd = mc.startSchedd("A");
    ASSERT_TRUE(mc.waitListening("A", mc.cluster("A").secure_schedd_port)) << pool::read_file(schedd.log);
    pool::TlsPeer b(mc.cluster("B").keys);
    ASSERT_TRUE(b.connect(mc.cluster("A").address, mc.cluster("A").secure_schedd_port))
        << pool::read_file(schedd.log);
    CvMemStream ms;
    ms.encode();
    string name("C"), empty;
    int minus = -1;
    ms.route(name);
    ms.route(empty);
    ms.route(minus);
    ASSERT_TRUE(b.send(pool::code_record(104, CV_KIND_CM, CV_KIND_SCHEDD) +
                       pool::xdr_record(std::string(ms.data(), ms.size()))));
    int answer = -1;
    ASSERT_TRUE(b.readInt(answer)) << pool::read_file(schedd.log);
    EXPECT_EQ(answer, 0);
    // Answered to the cluster the link proved, whatever the request named.
    EXPECT_TRUE(pool::Pool::waitLog(schedd, "The link of cluster B sent a contact request naming cluster C"))
        << pool::read_file(schedd.log);
    EXPECT_TRUE(pool::Pool::waitLog(
        schedd, "Cluster B asked for the central manager's contact: " + mc.cluster("A").address))
        << pool::read_file(schedd.log);
}

// The sending cluster is the one the link proved: a shutdown or reset
// notice that B's link carries but that names C is refused and logged, and
// C stays up; a name no configuration knows is ignored.
TEST_F(ClusterStates, ANoticeNamingAnotherClusterChangesNothing) {
    mc.authorizeAll();
    configure();
    start("A");
    start("C");
    ASSERT_TRUE(seen("A", "Cluster C is marked UP.\n")) << log("A");
    const size_t start = mark("A");
    const int port = mc.cluster("A").secure_cm_port;
    const struct {
        int code;
        const char *name;
        const char *logged;
    } cases[] = {
        {186, "C", "LocalCMShutdownCmd from "},
        {185, "C", "LocalCMResetCmd from "},
        {186, "nowhere", "Cluster nowhere is not configured.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " naming " + c.name);
        const size_t from = mark("A");
        pool::TlsPeer b(mc.cluster("B").keys);
        ASSERT_TRUE(b.connect(mc.cluster("A").address, port)) << log("A");
        ASSERT_TRUE(b.send(pool::code_record(c.code) + pool::string_record(c.name)));
        EXPECT_TRUE(seen("A", c.logged, from)) << log("A").substr(from);
        if (std::string(c.name) == "C") {
            EXPECT_TRUE(
                seen("A", "names cluster C, but the connection comes from cluster B; refused.\n", from))
                << log("A").substr(from);
        }
    }
    EXPECT_EQ(log("A").find("Cluster C is marked DOWN.", start), std::string::npos) << log("A").substr(start);
    EXPECT_EQ(log("A").find("reset cluster C", start), std::string::npos) << log("A").substr(start);
}

// A local central manager answers a poll of the main cluster only: C's
// poll gets no answer (and is logged), A's gets 1.
TEST_F(ClusterStates, OnlyTheMainClusterIsAnsweredAPoll) {
    mc.authorizeAll();
    configure();
    start("B");
    const int port = mc.cluster("B").secure_cm_port;
    pool::TlsPeer c(mc.cluster("C").keys);
    ASSERT_TRUE(c.connect(mc.cluster("B").address, port)) << log("B");
    ASSERT_TRUE(c.send(pool::code_record(184) + pool::xdr_record("")));
    EXPECT_TRUE(
        seen("B", "SA: PollingLocalCMCmd from localhost refused: it does not come from the main cluster.\n"))
        << log("B");
    pool::TlsPeer a(mc.cluster("A").keys);
    int answer = -1;
    ASSERT_TRUE(a.connect(mc.cluster("B").address, port)) << log("B");
    ASSERT_TRUE(a.send(pool::code_record(184) + pool::xdr_record("")));
    ASSERT_TRUE(a.readInt(answer)) << log("B");
    EXPECT_EQ(answer, 1) << "B is a local cluster";
}

// ClusterFailure from the central manager's machine, as A's negotiator
// sends it: answered 1, and each step it names that the daemon does not
// hold is logged.
TEST_F(ClusterStates, AJobQueueDaemonAnswersClusterFailure) {
    mc.authorizeAll();
    configure();
    pool::Daemon &schedd = mc.startSchedd("A");
    ASSERT_TRUE(mc.waitListening("A", mc.cluster("A").schedd_port)) << pool::read_file(schedd.log);
    setenv("CV_MUNGE_SOCKET", mc.pool("A").munge.socketPath().chars(), 1);
    // Never freed: the queue's sender thread may still look at the default
    // printer's flags after shutdown returns, as it drops its reference.
    testutil::LogCapture &cap = *new testutil::LogCapture(D_FULLDEBUG | D_ALWAYS);
    MachineQueue *q = new MachineStreamQueue(nullptr, mc.cluster("A").schedd_port);
    q->setHost(mc.cluster("A").address.c_str());
    q->enQueue(new ClusterDownOutboundTx(string("B"), {string("nohost.3.0")}));
    EXPECT_TRUE(q->waitIdle(20000));
    q->shutdown();
    q->rel_ref("test");
    cap.restore();
    unsetenv("CV_MUNGE_SOCKET");
    EXPECT_TRUE(cap.saw("Received ack=1 from MachineDown for cluster B\n"));
    EXPECT_TRUE(pool::Pool::waitLog(schedd, "Could not find corresponding ScheddStep for nohost.3.0.\n"))
        << pool::read_file(schedd.log);
}

}  // namespace
