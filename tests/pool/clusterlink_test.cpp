// The secure link between the central managers of a multi-cluster set, at
// a running Corv_negotiator of cluster A: a peer proven by an authorized
// certificate runs the codes other clusters may send, and only those; a
// peer whose certificate is not authorized, that cannot prove its key, or
// whose names do not agree runs nothing and is named in the log; the
// authorized certificates are read again at SIGHUP; the codes of other
// clusters are refused on the ordinary port; and a set that does not ask
// for SSL, or whose key is not safe, gets no link at all.
#include <sys/stat.h>

#include "tests/support/mail_testutil.h"
#include "MultiClusterPool.h"
#include "PoolPeers.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/SslSecurity.h"

namespace {

const char kRefusedLink[] = "Refused the secure connection from 127.0.0.1 on ";

class ClusterLink : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!mc.ready()) GTEST_SKIP() << mc.why();
    }
    // Starts A's negotiator and waits until it serves both ports.
    void startA() {
        mc.startNegotiator("A");
        ASSERT_TRUE(mc.waitNegotiator("A")) << log();
    }
    std::string log() { return pool::read_file(mc.negotiator("A").log); }
    int securePort() { return mc.cluster("A").secure_cm_port; }
    // One PollingLocalCM (an empty body) from `peer`: true with the
    // answer's first int when the transaction ran.
    bool poll(pool::TlsPeer &peer, int &answer) {
        if (!peer.connect(mc.cluster("A").address, securePort())) return false;
        return peer.send(pool::code_record(184) + pool::xdr_record("")) && peer.readInt(answer);
    }

    // B is the main cluster: A, a local one, answers the polls of B (a
    // local central manager answers a poll of the main cluster only).
    pool::MultiClusterPool mc{{"B", "A", "C"}};
};

TEST_F(ClusterLink, AnAuthorizedClusterRunsItsCodesAndNothingElse) {
    mc.authorizeAll();
    mc.writeConfigs();
    startA();
    pool::TlsPeer b(mc.cluster("B").keys);
    int answer = 0;
    ASSERT_TRUE(poll(b, answer)) << log();
    ASSERT_TRUE(pool::Pool::waitLog(mc.negotiator("A"), "Secure connection from cluster B (127.0.0.1) on "))
        << log();
    // On the same connection, a code that only this cluster's own daemons
    // send: refused, and the connection ends.
    ASSERT_TRUE(b.send(pool::code_record(7) + pool::xdr_record("")));
    EXPECT_TRUE(b.closedByPeer()) << log();
    EXPECT_TRUE(pool::Pool::waitLog(mc.negotiator("A"),
                                    "Refused transaction 7 from cluster B (127.0.0.1) on port " +
                                        std::to_string(securePort()) + ": another cluster may not send it."))
        << log();
}

TEST_F(ClusterLink, RefusedPeersRunNoTransactionAndAreNamedInTheLog) {
    // A authorizes B, a certificate of "Z" under C's name, and a cluster Y
    // that the configuration does not know.
    pool::TestKeys z = pool::make_test_keys("Z");
    pool::TestKeys y = pool::make_test_keys("Y");
    pool::TestKeys other_b = pool::make_test_keys("B");  // made under B's name with another key
    mc.authorize("A", "B");
    mc.authorize("A", "C", "C", z.cert_pem);
    mc.authorize("A", "Y", "Y", y.cert_pem);
    mc.writeConfigs();
    startA();
    struct Case {
        const char *what;
        std::unique_ptr<pool::TlsPeer> peer;
        const char *reason;
    };
    std::vector<Case> cases;
    cases.push_back({"a certificate nobody authorized",
                     std::make_unique<pool::TlsPeer>(pool::make_test_keys("X")), "unknown certificate"});
    cases.push_back(
        {"B's name, another key", std::make_unique<pool::TlsPeer>(other_b), "unknown certificate"});
    cases.push_back({"B's certificate, signed with another key",
                     std::make_unique<pool::TlsPeer>(mc.cluster("B").keys, other_b), "key not proven"});
    cases.push_back({"the authorized file C holds Z", std::make_unique<pool::TlsPeer>(z), "name mismatch"});
    cases.push_back(
        {"a cluster the configuration does not know", std::make_unique<pool::TlsPeer>(y), "name mismatch"});
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t from = pool::Pool::logSize(mc.negotiator("A"));
        int answer = 0;
        EXPECT_FALSE(poll(*c.peer, answer)) << answer;
        EXPECT_TRUE(c.peer->closedByPeer());
        EXPECT_TRUE(pool::Pool::waitLog(
            mc.negotiator("A"),
            std::string(kRefusedLink) + "port " + std::to_string(securePort()) + ": " + c.reason, 10000,
            from))
            << log().substr(from);
    }
    // None of them reached a handler: the first poll that does is B's.
    EXPECT_EQ(log().find("transaction 184"), std::string::npos) << log();
    pool::TlsPeer b(mc.cluster("B").keys);
    int answer = 0;
    EXPECT_TRUE(poll(b, answer)) << log();
}

TEST_F(ClusterLink, ACertificateCopiedInCountsAfterSighup) {
    mc.writeConfigs();
    startA();
    pool::TlsPeer b(mc.cluster("B").keys);
    int answer = 0;
    EXPECT_FALSE(poll(b, answer));
    EXPECT_TRUE(pool::Pool::waitLog(
        mc.negotiator("A"),
        std::string(kRefusedLink) + "port " + std::to_string(securePort()) + ": unknown certificate"))
        << log();
    mc.authorize("A", "B");
    const size_t from = pool::Pool::logSize(mc.negotiator("A"));
    kill(mc.negotiator("A").pid, SIGHUP);
    ASSERT_TRUE(pool::Pool::waitLog(mc.negotiator("A"), "authorized certificates read again", 10000, from))
        << log();
    EXPECT_TRUE(poll(b, answer)) << log();
}

TEST_F(ClusterLink, AKeyMadeReadableByOthersEndsTheLinksAtSighup) {
    mc.authorizeAll();
    mc.writeConfigs();
    startA();
    pool::TlsPeer b(mc.cluster("B").keys);
    int answer = 0;
    ASSERT_TRUE(poll(b, answer)) << log();
    chmod((mc.cluster("A").keyDir() + "/cluster.key").c_str(), 0644);
    const size_t from = pool::Pool::logSize(mc.negotiator("A"));
    kill(mc.negotiator("A").pid, SIGHUP);
    ASSERT_TRUE(
        pool::Pool::waitLog(mc.negotiator("A"), "Multi-cluster processing will be disabled.", 10000, from))
        << log();
    EXPECT_NE(log().find("may be read by others than its owner (mode 0644", from), std::string::npos)
        << log();
    std::vector<std::string> mails;
    for (int i = 0; i < 500 && mails.empty(); ++i) {
        mails = testutil::captured_mails(mc.mailDir("A"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(mails.size(), 1u);
    pool::TlsPeer again(mc.cluster("B").keys);
    EXPECT_FALSE(poll(again, answer));
    EXPECT_TRUE(pool::Pool::waitLog(mc.negotiator("A"),
                                    std::string(kRefusedLink) + "port " + std::to_string(securePort()) +
                                        ": the secure link is not set up",
                                    10000, from))
        << log();
}

TEST_F(ClusterLink, TheCodesOfOtherClustersAreRefusedOnTheOrdinaryPort) {
    mc.authorizeAll();
    mc.writeConfigs();
    startA();
    // A's own munged vouches for the sender, as for any of A's daemons.
    setenv("CV_MUNGE_SOCKET", mc.pool("A").munge.socketPath().chars(), 1);
    string cred;
    ASSERT_EQ(cv_munge_encode(cred, mc.pool("A").port("NEGOTIATOR_STREAM_PORT")), CV_AUTH_OK);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(mc.pool("A").port("NEGOTIATOR_STREAM_PORT")));
    inet_pton(AF_INET, mc.cluster("A").address.c_str(), &a.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
    CvMemStream ms;
    ms.encode();
    int magic = static_cast<int>(CV_CODE_RECORD_MAGIC);
    int flag = (CV_KIND_CM << 28) | (CV_KIND_CM << 24) | 186;
    int version = CV_PROTOCOL_VERSION;
    ASSERT_TRUE(ms.route(magic) && ms.route(flag) && ms.route(version) && ms.route(cred));
    string name("B");
    CvMemStream body;
    body.encode();
    ASSERT_TRUE(body.route(name));
    const std::string bytes = pool::xdr_record(std::string(ms.data(), ms.size())) +
                              pool::xdr_record(std::string(body.data(), body.size()));
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_TRUE(pool::Pool::waitLog(mc.negotiator("A"), "Refused transaction 186 from ")) << log();
    EXPECT_NE(log().find("it is taken from another cluster's secure link only."), std::string::npos) << log();
    char c;
    EXPECT_EQ(read(fd, &c, 1), 0);  // closed unanswered
    close(fd);
    unsetenv("CV_MUNGE_SOCKET");
}

TEST_F(ClusterLink, AGatewayJobQueueDaemonServesItsSslListenerForItsOwnCodesOnly) {
    mc.authorizeAll();
    mc.writeConfigs();
    pool::Daemon &d = mc.startSchedd("A");
    ASSERT_TRUE(mc.waitListening("A", mc.cluster("A").secure_schedd_port)) << pool::read_file(d.log);
    // A proven cluster, but a code that is not on the daemon's row.
    pool::TlsPeer b(mc.cluster("B").keys);
    ASSERT_TRUE(b.connect(mc.cluster("A").address, mc.cluster("A").secure_schedd_port));
    ASSERT_TRUE(b.send(pool::code_record(34, CV_KIND_SCHEDD, CV_KIND_SCHEDD) + pool::xdr_record("")));
    EXPECT_TRUE(b.closedByPeer());
    EXPECT_TRUE(pool::Pool::waitLog(d, "Refused transaction 34 from cluster B (127.0.0.1) on port " +
                                           std::to_string(mc.cluster("A").secure_schedd_port) +
                                           ": another cluster may not send it."))
        << pool::read_file(d.log);
    // A peer without an authorized certificate is named.
    pool::TlsPeer x(pool::make_test_keys("X"));
    x.connect(mc.cluster("A").address, mc.cluster("A").secure_schedd_port);
    x.send(pool::code_record(137, CV_KIND_SCHEDD, CV_KIND_SCHEDD));
    EXPECT_TRUE(x.closedByPeer());
    EXPECT_TRUE(pool::Pool::waitLog(d, std::string(kRefusedLink) + "port " +
                                           std::to_string(mc.cluster("A").secure_schedd_port) +
                                           ": unknown certificate"))
        << pool::read_file(d.log);
}

// What B's central manager does, in this process: B's configuration and
// keys, A's record of B's directory.
TEST_F(ClusterLink, AClusterRecordSendsToItsCentralManagerOverTheLinkOnly) {
    mc.authorizeAll();
    mc.writeConfigs();
    // In B's files, cluster C's central manager is where A's is: a link
    // to "C" then reaches a peer that proves to be A.
    pool::MultiClusterPool::Cluster &c = mc.cluster("C");
    const std::string c_address = c.address;
    const int c_port = c.secure_cm_port;
    c.address = mc.cluster("A").address;
    c.secure_cm_port = mc.cluster("A").secure_cm_port;
    mc.writeConfig("B");
    c.address = c_address;
    c.secure_cm_port = c_port;
    startA();
    string why;
    ASSERT_EQ(CvConfigTree::read((mc.pool("B").dir + "/corv.conf").c_str(), &why,
                                 mc.cluster("B").address.c_str(), 1),
              0)
        << why.chars();
    SslSecurity ssl;
    ASSERT_EQ(ssl.initializeSsl("SSL", "HIGH"), 0);
    CvMCluster *a = CvConfigTree::cluster()->getRemoteCluster("A");
    ASSERT_NE(a, nullptr);

    // A process that follows the clusters' states sends to A only while A
    // is marked up; forceQueueCM sends anyway.
    CvMCluster::setFollowsClusterStates(1);
    a->set_cluster_up(false);
    auto refused = std::make_shared<pool::Reply>();
    EXPECT_EQ(a->queueCM(new pool::JobNewOut("", refused, 184)), 0);
    auto reply = std::make_shared<pool::Reply>();
    ASSERT_EQ(a->forceQueueCM(new pool::JobNewOut("", reply, 184)), 1);
    {
        std::unique_lock<std::mutex> g(reply->m);
        ASSERT_TRUE(reply->cv.wait_for(g, std::chrono::seconds(10), [&] { return reply->done; })) << log();
        EXPECT_NE(reply->value, -1) << log();  // A's answer came back over the link
    }
    EXPECT_TRUE(pool::Pool::waitLog(
        mc.negotiator("A"),
        "Secure connection from cluster B (127.0.0.1) on port " + std::to_string(securePort())))
        << log();
    a->set_cluster_up(true);
    auto sent = std::make_shared<pool::Reply>();
    EXPECT_EQ(a->queueCM(new pool::JobNewOut("", sent, 184)), 1);
    {
        std::unique_lock<std::mutex> g(sent->m);
        EXPECT_TRUE(sent->cv.wait_for(g, std::chrono::seconds(10), [&] { return sent->done; })) << log();
    }
    CvMCluster::setFollowsClusterStates(0);
    a->rel_ref("test");

    // A peer that proves another cluster's name than the one meant gets
    // nothing: the transaction is never sent.
    MachineQueue *q = new MachineStreamQueue(nullptr, mc.cluster("A").secure_cm_port);
    q->setHost(mc.cluster("A").address.c_str());
    q->setSecureLink("C");
    const size_t from = pool::Pool::logSize(mc.negotiator("A"));
    auto never = std::make_shared<pool::Reply>();
    q->enQueue(new pool::JobNewOut("", never, 184));
    EXPECT_TRUE(q->waitIdle(20000));
    EXPECT_FALSE(never->done);
    EXPECT_EQ(log().find("Secure connection from cluster B", from), std::string::npos) << log();
    q->shutdown();
    q->rel_ref("test");
}

TEST_F(ClusterLink, AnUnsafeConfigurationGetsNoLinkAndTheAdministratorsAreTold) {
    struct Case {
        const char *what;
        std::string security;
        mode_t key_mode;
        std::string key_text;  // empty: the real key
        const char *reason;
    };
    const Case cases[] = {
        {"the set does not ask for SSL", "", 0600, "", "is \"\", not SSL"},
        {"the private key may be read by others", "SSL", 0640, "",
         "may be read by others than its owner (mode 0640"},
        {"the private key cannot be read", "SSL", 0600, "not a key\n", "cannot be read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pool::MultiClusterPool one({"A", "B"}, 31);
        ASSERT_TRUE(one.ready()) << one.why();
        one.authorizeAll();
        const std::string key = one.cluster("A").keyDir() + "/cluster.key";
        if (!c.key_text.empty()) pool::write_file(key, c.key_text);
        chmod(key.c_str(), c.key_mode);
        one.writeConfigs("", c.security);
        pool::Daemon &d = one.startNegotiator("A");
        ASSERT_TRUE(one.waitListening("A", one.pool("A").port("NEGOTIATOR_STREAM_PORT")))
            << pool::read_file(d.log);
        EXPECT_TRUE(pool::Pool::waitLog(d, c.reason)) << pool::read_file(d.log);
        EXPECT_TRUE(
            pool::Pool::waitLog(d,
                                "virtual void cm::init_params(): Unable to initialize the SSL security "
                                "environment. Multi-cluster processing will be disabled."))
            << pool::read_file(d.log);
        // The mail of the administrators, and no listener in the clear.
        std::vector<std::string> mails;
        for (int i = 0; i < 500 && mails.empty(); ++i) {
            mails = testutil::captured_mails(one.mailDir("A"));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_NE(mails[0].find("Corvane is unable to initialize the SSL security environment on machine "),
                  std::string::npos)
            << mails[0];
        EXPECT_FALSE(one.waitListening("A", one.cluster("A").secure_cm_port, 200));
    }
}

}  // namespace
