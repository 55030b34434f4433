// MetaCmd between the central managers of a scale-across set, at running
// negotiators of main cluster A and local cluster B, with test peers that
// hold A's or B's certificate: the answer and the extra record of old
// peers, the refusal of a cluster without scale-across, the role checks,
// and B's synchronization on A's dispatch cycle and on a step it holds,
// with its one answer per order, its release, its own time-out, and its
// answer given up (and A marked down) when A takes no connection.
#include <sys/stat.h>

#include <sstream>

#include "MultiClusterPool.h"
#include "NegotiatorPeers.h"
#include "PoolPeers.h"
#include "ScaleAcrossPeers.h"
#include "cm/multicluster/MetaResources.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/MachineQueue.h"

namespace {

// The body of a MetaCmd: the messages in the list's fast form.
std::string meta_record(std::vector<MetaData *> messages) { return pool::meta_body(messages); }

MetaData *synchronize(const char *step = "") {
    MetaOrderSynchronize *m = new MetaOrderSynchronize();
    m->_step_id = step;
    return m;
}

// A code record from a central manager of protocol version `version`.
std::string code_record_of_version(int code, int version) {
    CvMemStream ms;
    ms.encode();
    int magic = static_cast<int>(CV_CODE_RECORD_MAGIC);
    int flag = static_cast<int>((static_cast<unsigned>(CV_KIND_CM) << 28) |
                                (static_cast<unsigned>(CV_KIND_CM) << 24) | static_cast<unsigned>(code));
    ms.route(magic);
    ms.route(flag);
    ms.route(version);
    return pool::xdr_record(std::string(ms.data(), ms.size()));
}

class MetaCmd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!mc.ready()) GTEST_SKIP() << mc.why();
        mc.authorizeAll();
        configure(30);
    }
    // Backfill, the scale-across time-out, the negotiator's decisions in
    // its log, and a class for the jobs.
    void configure(int timeout) {
        mc.writeConfigs(
            "SCHEDULER_TYPE = BACKFILL\nSCALE_ACROSS_SCHEDULING_TIMEOUT = " + std::to_string(timeout) +
                "\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_TESSEL D_NEGOTIATE\n",
            "SSL", "", "batch: type = class\n");
    }
    // A first MetaCmd from A, so that B marks A up (B answers only a
    // cluster that is up).
    void introduceA() {
        ASSERT_EQ(send("A", "B", {new MetaOrderUnSynchronize()}), 0) << log("B");
        ASSERT_TRUE(waitLog("B", "Cluster A is marked UP.")) << log("B");
    }
    void start(const std::string &n) {
        mc.startNegotiator(n);
        ASSERT_TRUE(mc.waitNegotiator(n)) << log(n);
    }
    std::string log(const std::string &n) { return pool::read_file(mc.negotiator(n).log); }
    bool waitLog(const std::string &n, const std::string &text, int ms = 20000, size_t from = 0) {
        return pool::Pool::waitLog(mc.negotiator(n), text, ms, from);
    }
    size_t count(const std::string &n, const std::string &text) {
        const std::string s = log(n);
        size_t k = 0;
        for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++k;
        return k;
    }
    // One MetaCmd to `to` from a peer holding `as`'s certificate: its
    // answer (-2 when there was none).
    int send(const std::string &as, const std::string &to, std::vector<MetaData *> messages) {
        pool::TlsPeer peer(mc.cluster(as).keys);
        int ack = -2;
        if (peer.connect(mc.cluster(to).address, mc.cluster(to).secure_cm_port) &&
            peer.send(pool::code_record(172) + meta_record(messages)))
            peer.readInt(ack);
        return ack;
    }

    pool::MultiClusterPool mc{{"A", "B"}};
};

TEST_F(MetaCmd, AnEnvelopeWithoutSynchronizationIsAcknowledgedAndIgnored) {
    start("B");
    MetaOrderForScheduling *env = new MetaOrderForScheduling();
    env->_step_id = "S";
    MetaOrderScheduleMaxSubStep *order = new MetaOrderScheduleMaxSubStep();
    order->_proposed_start_time_deltas.insert(0);
    order->_proposed_start_time_deltas.insert(600);
    env->setMetaData(order);
    EXPECT_EQ(send("A", "B", {env}), 0) << log("B");
    EXPECT_TRUE(
        waitLog("B", "SA: MetaInboundTransaction: receive MetaOrderForScheduling for step S from cluster A"))
        << log("B");
    EXPECT_TRUE(
        waitLog("B", "receive ForScheduling request for step S but not synchronized. Request ignored."))
        << log("B");
}

TEST_F(MetaCmd, AListThatCannotBeReadIsNotAnsweredAndAppliesNothing) {
    start("B");
    // A Synchronize, then an envelope whose carried type (159) is no message.
    CvMemStream ms;
    ms.encode();
    std::vector<int> head = {0, 0, 0, 2, CV_INTEGER, 0, MetaOrderSynchronize::TYPE};
    for (int v : head) ms.route(v);
    string empty, step("S");
    ms.route(empty);
    std::vector<int> second = {CV_INTEGER, 0, MetaOrderForScheduling::TYPE};
    for (int v : second) ms.route(v);
    ms.route(step);
    int bad = 159;
    ms.route(bad);
    pool::TlsPeer peer(mc.cluster("A").keys);
    ASSERT_TRUE(peer.connect(mc.cluster("B").address, mc.cluster("B").secure_cm_port));
    ASSERT_TRUE(peer.send(pool::code_record(172) + pool::xdr_record(std::string(ms.data(), ms.size()))));
    int ack = 0;
    EXPECT_FALSE(peer.readInt(ack)) << ack;
    EXPECT_TRUE(waitLog("B", "the carried message type 159 is no meta message")) << log("B");
    EXPECT_TRUE(waitLog("B", "unable to receive the MetaData ContextList")) << log("B");
    EXPECT_EQ(count("B", "SA: synchronization requested"), 0u) << log("B");
}

TEST_F(MetaCmd, APeerOfVersion180GetsOneMoreEmptyRecord) {
    start("B");
    for (int version : {180, 181}) {
        SCOPED_TRACE(version);
        pool::TlsPeer peer(mc.cluster("A").keys);
        ASSERT_TRUE(peer.connect(mc.cluster("B").address, mc.cluster("B").secure_cm_port));
        const std::string tx =
            code_record_of_version(172, version) + meta_record({new MetaOrderUnSynchronize()});
        ASSERT_TRUE(peer.send(tx));
        int ack = -2;
        ASSERT_TRUE(peer.readInt(ack));
        EXPECT_EQ(ack, 0);
        if (version == 180) {
            std::string extra = "not read";
            ASSERT_TRUE(peer.readRecord(extra));
            EXPECT_TRUE(extra.empty());
        } else {
            // The next answer on the connection is the next transaction's.
            ASSERT_TRUE(peer.send(tx));
            ack = -2;
            ASSERT_TRUE(peer.readInt(ack));
            EXPECT_EQ(ack, 0);
        }
    }
}

TEST_F(MetaCmd, EachRoleTakesOnlyItsOwnKindOfMessage) {
    start("A");
    start("B");
    EXPECT_EQ(send("B", "A", {synchronize()}), 0);
    EXPECT_TRUE(waitLog("A", "SA: MetaInboundTransaction(): ERROR - MAIN does not accept MetaOrders."))
        << log("A");
    EXPECT_EQ(send("A", "B", {new MetaResponseSynchronize(), new MetaResponseStepArrived()}), 0);
    EXPECT_TRUE(
        waitLog("B", "SA: MetaInboundTransaction: receive MetaResponseStepArrived for [dispatch cycle]"))
        << log("B");
    EXPECT_EQ(count("B", "SA: MetaInboundTransaction(): ERROR - LOCAL does not accept MetaResponses."), 2u);
    EXPECT_EQ(count("A", "SA: synchronization requested"), 0u);
}

TEST_F(MetaCmd, ASynchronizedCycleAnswersOnceAndEndsAtUnSynchronize) {
    start("A");
    start("B");
    introduceA();
    const size_t from = pool::Pool::logSize(mc.negotiator("B"));
    EXPECT_EQ(send("A", "B", {synchronize(), synchronize()}), 0);
    EXPECT_TRUE(waitLog("B", "SA: synchronization requested on [dispatch cycle]", 20000, from)) << log("B");
    EXPECT_TRUE(waitLog("B", "Will timeout in 30 seconds", 20000, from)) << log("B");
    EXPECT_TRUE(waitLog("B", "CV: Enter Hard::do_dispatching()", 20000, from)) << log("B");
    EXPECT_TRUE(waitLog("B", "SA: LOCAL queued MetaResponseSynchronize() to main.", 20000, from)) << log("B");
    EXPECT_TRUE(
        waitLog("A",
                "SA: MetaInboundTransaction: receive MetaResponseSynchronize for [dispatch cycle] from "
                "cluster B"))
        << log("A");

    EXPECT_EQ(send("A", "B", {new MetaOrderUnSynchronize()}), 0);
    EXPECT_TRUE(waitLog("B", "SA: unsynchronize the [dispatch cycle]", 20000, from)) << log("B");
    EXPECT_TRUE(waitLog("B", "Cycle 1 End.", 20000, from)) << log("B");
    EXPECT_EQ(count("B", "SA: timed out waiting for synchronize order"), 0u) << log("B");
    EXPECT_EQ(count("B", "SA: LOCAL queued MetaResponseSynchronize() to main."), 1u) << log("B");
    EXPECT_EQ(count("A", "receive MetaResponseSynchronize"), 1u) << log("A");
}

TEST_F(MetaCmd, AStepSynchronizationRunsAPassOverTheStepBHolds) {
    start("A");
    start("B");
    introduceA();
    // B's job queue daemon, played by the test, reports a scale-across job.
    setenv("CV_MUNGE_SOCKET", mc.pool("B").munge.socketPath().chars(), 1);
    MachineQueue *q = new MachineStreamQueue(nullptr, mc.pool("B").port("NEGOTIATOR_STREAM_PORT"));
    q->setHost(mc.cluster("B").address.c_str());
    auto reply = std::make_shared<pool::Reply>();
    q->enQueue(new pool::JobNewOut(
        pool::job_new_body("bhost.1", {{"bhost.1.0", 1, 1, 600, "batch", StepVars::SV_SCALE_ACROSS}}),
        reply));
    ASSERT_TRUE(waitLog("B", "SA: LOCAL is not synchronized")) << log("B");
    q->shutdown();
    q->rel_ref("test");

    const size_t from = pool::Pool::logSize(mc.negotiator("B"));
    EXPECT_EQ(send("A", "B", {synchronize()}), 0);
    ASSERT_TRUE(waitLog("B", "SA: synchronize requested on [dispatch cycle]", 20000, from)) << log("B");
    EXPECT_EQ(send("A", "B", {synchronize("bhost.1.0")}), 0);
    EXPECT_TRUE(waitLog("B", "SA: synchronization requested on step bhost.1.0", 20000, from)) << log("B");
    EXPECT_TRUE(waitLog(
        "B", "SA: LOCAL is synchronized, step bhost.1.0 is scale-across. Will wait for orders from main.",
        20000, from))
        << log("B");
    EXPECT_TRUE(waitLog("B", "which is the current step", 20000, from)) << log("B");
    EXPECT_EQ(send("A", "B", {new MetaOrderUnSynchronize()}), 0);
    EXPECT_TRUE(waitLog("B", "SA: unsynchronize the step bhost.1.0", 20000, from)) << log("B");
    // One turn for the step under its synchronization, not one per pass.
    EXPECT_EQ(count("B", "SA: synchronizing on step bhost.1.0 queue_position"), 1u) << log("B");
    EXPECT_TRUE(waitLog("A", "receive MetaResponseSynchronize for [dispatch cycle] from cluster B"))
        << log("A");
}

TEST_F(MetaCmd, WithoutTheMainClusterTheLocalFreesItselfAndGivesUpItsAnswer) {
    configure(3);
    start("B");  // A takes no connection
    introduceA();
    EXPECT_EQ(send("A", "B", {synchronize()}), 0);
    EXPECT_TRUE(waitLog("B", "SA: timed out waiting for synchronize order")) << log("B");
    EXPECT_TRUE(waitLog(
        "B", ": Could not send MetaOutboundTransaction to CM on " + mc.cluster("A").address + ".", 60000))
        << log("B");
    EXPECT_TRUE(waitLog("B", "Cluster A is marked DOWN.")) << log("B");
    // Four tries of the answer: the queue gave it up after the fourth.
    bool four = false;
    std::istringstream lines(log("B"));
    for (std::string l; std::getline(lines, l);)
        four = four || (l.find("transaction 172 to ") != std::string::npos &&
                        l.find("dropped after 4 failed attempt(s).") != std::string::npos);
    EXPECT_TRUE(four) << log("B");
}

// A cluster of the set that takes no scale-across jobs refuses every MetaCmd.
TEST(MetaCmdRefusal, AClusterWithoutScaleAcrossAppliesNothing) {
    pool::MultiClusterPool mc({"A", "C"}, 31);
    if (!mc.ready()) GTEST_SKIP() << mc.why();
    mc.authorizeAll();
    mc.writeConfigs("NEGOTIATOR_DEBUG = D_FULLDEBUG D_TESSEL D_NEGOTIATE\n");
    const std::string admin = mc.pool("C").dir + "/corv.admin";
    std::string text = pool::read_file(admin);
    const std::string own = "C: type = cluster\n    local = true\n    allow_scale_across_jobs = true\n";
    ASSERT_NE(text.find(own), std::string::npos) << text;
    text.replace(text.find(own), own.size(), "C: type = cluster\n    local = true\n");
    pool::write_file(admin, text);
    mc.startNegotiator("C");
    ASSERT_TRUE(mc.waitNegotiator("C"));
    pool::TlsPeer peer(mc.cluster("A").keys);
    ASSERT_TRUE(peer.connect(mc.cluster("C").address, mc.cluster("C").secure_cm_port));
    ASSERT_TRUE(peer.send(pool::code_record(172) + meta_record({synchronize()})));
    int ack = 0;
    ASSERT_TRUE(peer.readInt(ack));
    EXPECT_EQ(ack, -1);
    const pool::Daemon &c = mc.negotiator("C");
    EXPECT_TRUE(
        pool::Pool::waitLog(c,
                            "SA: MetaInboundTransaction(): ERROR - Non-scale-across cluster does not accept "
                            "MetaTransactions."))
        << pool::read_file(c.log);
    EXPECT_EQ(pool::read_file(c.log).find("SA: synchronization requested"), std::string::npos);
}

}  // namespace
