// The distribution of a scale-across job on the main central manager's
// order (173) at a job queue daemon of the main cluster "c1": clusters c2
// (whose inbound job queue daemon the test plays on a loopback port), c3
// (no inbound host for c1) and names no stanza gives. The reports for the
// central manager are kept by the daemon object in place of being sent.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"
#include "tests/support/PeerListener.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvMungeDaemon.h"
#include "schedd/multicluster/ClusterFailure.h"
#include "schedd/multicluster/DistributeJob.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"
#include "cvapi/process/CommandDriver.h"
#include "schedd/multicluster/RemoteJobs.h"
#include "schedd/multicluster/RemoteReception.h"
#include "served_testutil.h"

namespace {

// A job queue daemon whose reports for the central manager are kept.
class KeepingDaemon : public LmDaemon {
  public:
    KeepingDaemon() : LmDaemon(1) {}
    ~KeepingDaemon() override {
        for (OutboundTransAction *t : kept) t->rel_ref("test");
    }
    int queueNegotiator(OutboundTransAction *tx) override {
        tx->get_ref("test");
        std::lock_guard<std::mutex> g(m);
        kept.push_back(tx);
        return 1;
    }
    std::vector<DistributeFailOutboundTransaction *> failures() {
        std::lock_guard<std::mutex> g(m);
        std::vector<DistributeFailOutboundTransaction *> out;
        for (OutboundTransAction *t : kept)
            if (auto *f = dynamic_cast<DistributeFailOutboundTransaction *>(t)) out.push_back(f);
        return out;
    }
    std::mutex m;
    std::vector<OutboundTransAction *> kept;
};

// c2's inbound job queue daemon: every 137 it gets (its distributing flag
// and job id), refused with 5 so that the sender ends at once.
class Inbound {
  public:
    Inbound() : _l(0, [this](int code, CvConnStream &s) { return serve(code, s); }) {}
    int port() const { return _l.port; }
    // Waits until `n` jobs came; what came.
    std::vector<std::pair<int, std::string>> wait(size_t n, int ms = 10000) {
        std::unique_lock<std::mutex> g(_m);
        _cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return _got.size() >= n; });
        return _got;
    }

  private:
    bool serve(int code, CvConnStream &s) {
        int distributing = -1;
        Element *e = nullptr;
        const bool ok = code == 137 && s.route(distributing) && Element::route_decode(s, e);
        Job *job = ok ? dynamic_cast<Job *>(e) : nullptr;
        {
            std::lock_guard<std::mutex> g(_m);
            _got.emplace_back(distributing, job ? job->id().chars() : "");
        }
        if (e) Element::free_decoded(e);
        _cv.notify_all();
        s.skiprecord();
        s.encode();
        int refused = 5;
        s.route(refused);
        s.endofrecord(true);
        return false;
    }
    std::mutex _m;
    std::condition_variable _cv;
    std::vector<std::pair<int, std::string>> _got;
    pool::PeerListener _l;
};

struct Config {
    explicit Config(int c2_port) {
        char t[] = "/tmp/schedd-distribute.XXXXXX";
        dir = mkdtemp(t);
        std::ofstream(dir + "/corv.conf") << "ADMIN_FILE = corv.admin\nLOG = " << dir << "\n";
        std::ofstream(dir + "/corv.admin")
            << "default: type = class\ndefault: type = user\ndefault: type = group\ndefault: type = machine\n"
               "c1: type = cluster\n    local = true\n    main_scale_across_cluster = true\n"
               "c2: type = cluster\n    allow_scale_across_jobs = true\n    inbound_hosts = 127.0.0.1\n"
               "    inbound_schedd_port = "
            << c2_port << "\nc3: type = cluster\n    inbound_hosts = 127.0.0.1(c9)\n";
        string why;
        EXPECT_EQ(CvConfigTree::read((dir + "/corv.conf").c_str(), &why), 0) << why.chars();
    }
    ~Config() {
        if (system(("rm -rf '" + dir + "'").c_str()) != 0) {
        }
    }
    std::string dir;
};

// A stored job of c1 with `steps` steps (and a cluster record unless
// told otherwise).
LmJob *store_job(LmDaemon &d, const char *id, int steps, bool record = true) {
    LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
    job->set_id(string(id));
    job->set_number(5);
    if (record) job->setClusterInfo(new ClusterInfo());
    for (int i = 0; i < steps; ++i) {
        LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
        st->set_id(string((std::string(id) + "." + std::to_string(i)).c_str()));
        st->stepVars()->_flags |= LmStep::SCALE_ACROSS;
        job->addStep(st);
    }
    EXPECT_EQ(d.insertJob(job, 0), 0);
    return job;
}

// The order's body: the job id and the names.
void send_order(NetRecordStream *peer, const char *id, const std::vector<const char *> &names) {
    string sid(id);
    SimpleVector<string> v;
    for (const char *n : names) v.insert(string(n));
    Element *e = Element::allocate_array(CV_STRING_ARRAY, v);
    peer->encode();
    peer->route(sid);
    Element::route_encode(*peer, e);
    peer->endofrecord(true);
    e->deallocate();
}

std::vector<std::string> clusters_of(LmStep *st) {
    std::vector<std::string> out;
    LmStep::ClusterCursor c = nullptr;
    for (CvMCluster *m = st->firstStepCluster(c); m != nullptr; m = st->nextStepCluster(c))
        out.push_back(m->name().chars());
    return out;
}

class DistributeJobTest : public ::testing::Test {
  protected:
    void SetUp() override {
        conf.reset(new Config(inbound.port()));
        // The submissions carry this daemon's credential.
        if (munge.start(conf->dir.c_str()) != 0)
            GTEST_SKIP() << "munged is not available: " << munge.error().chars();
        d.reset(new KeepingDaemon());
        cv_set_administrators("root");
    }
    void TearDown() override {
        waitForSenders();
        d.reset();
        munge.stop();
        conf.reset();
        cv_set_administrators("");
    }
    // The submissions' senders log until they end: a test's own log
    // capture must outlive them.
    static void waitForSenders() {
        for (int i = 0; i < 1000 && Thread::running_count() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Declared after a test's log capture, waits for the senders before
    // the capture goes, however the test ends.
    struct SendersEnded {
        ~SendersEnded() { waitForSenders(); }
    };
    int order(const char *id, const std::vector<const char *> &names) {
        testutil::Served<DistributeJobInboundTransaction> tx(0, "127.0.0.1", 173);
        tx.run();
        send_order(tx.peer, id, names);
        const int a = tx.answer();
        tx.finish();
        return a;
    }
    Inbound inbound;
    CvMungeDaemon munge;
    std::unique_ptr<Config> conf;
    std::unique_ptr<KeepingDaemon> d;
};

TEST_F(DistributeJobTest, AnUnknownClusterIsReportedAndAConfiguredOneGetsTheJob) {
    LmJob *job = store_job(*d, "c1host.5", 2);
    testutil::LogCapture log(D_ALWAYS | D_FULLDEBUG, true);
    SendersEnded ended;
    EXPECT_EQ(order("c1host.5", {"unknown", "c2", "c3", "c2"}), 0);
    // One report per cluster that cannot take it: the first step's id,
    // reason 0.
    std::vector<DistributeFailOutboundTransaction *> f = d->failures();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_STREQ(f[0]->_cluster_name.chars(), "unknown");
    EXPECT_STREQ(f[1]->_cluster_name.chars(), "c3");
    for (auto *x : f) {
        EXPECT_STREQ(x->_step_id.chars(), "c1host.5.0");
        EXPECT_EQ(x->_reason, 0);
    }
    EXPECT_TRUE(log.saw("DistributeJob: The remote cluster \"unknown\" is not configured."));
    EXPECT_TRUE(
        log.saw("DistributeJob: 2512-259 No inbound_hosts are configured for the remote cluster \"c3\"."));
    // A name given twice: two submissions, one entry per step.
    const auto got = inbound.wait(2);
    ASSERT_EQ(got.size(), 2u);
    for (const auto &g : got) {
        EXPECT_EQ(g.first, 1) << "the submission is marked as a distribution";
        EXPECT_EQ(g.second, "c1host.5");
    }
    UiLink<Step> *c = nullptr;
    for (Step *st = job->getFirstStep(c); st != nullptr; st = job->getNextStep(c))
        EXPECT_EQ(clusters_of(static_cast<LmStep *>(st)), std::vector<std::string>{"c2"});
    EXPECT_STREQ(job->clusterInfo()->_sending_cluster.chars(), "c1");
    // The job stays the main cluster's whatever the local clusters answer.
    ScheddJob *sj = d->findJob(string("c1host.5"));
    ASSERT_NE(sj, nullptr);
    sj->rel_ref(nullptr);
}

TEST_F(DistributeJobTest, ResultsForTheJobAndTheCluster) {
    store_job(*d, "c1host.6", 0);         // no steps
    store_job(*d, "c1host.7", 1, false);  // no cluster record
    EXPECT_EQ(order("c1host.404", {"c2"}), 1);
    EXPECT_EQ(order("c1host.7", {"c2"}), 2);
    // A job without steps still goes; its failures are not reported.
    EXPECT_EQ(order("c1host.6", {"unknown", "c2"}), 0);
    EXPECT_TRUE(d->failures().empty());
    EXPECT_EQ(inbound.wait(1).size(), 1u);
    // An empty list changes nothing.
    EXPECT_EQ(order("c1host.6", {}), 0);
    EXPECT_TRUE(d->failures().empty());
}

// The order may come just after the step went on hold (the hold took its
// copies back): the held step is sent to no cluster and keeps none.
TEST_F(DistributeJobTest, AStepOnHoldIsNotSent) {
    LmJob *job = store_job(*d, "c1host.8", 1);
    UiLink<Step> *c = nullptr;
    LmStep *st = static_cast<LmStep *>(job->getFirstStep(c));
    st->_flags |= 0x10;  // the user's hold, as the central manager's flags set it
    ASSERT_TRUE(st->held());
    testutil::LogCapture log(D_ALWAYS | D_FULLDEBUG, true);
    SendersEnded ended;
    EXPECT_EQ(order("c1host.8", {"c2"}), 0);
    EXPECT_TRUE(clusters_of(st).empty());
    EXPECT_TRUE(log.saw("SA: Step c1host.8.0 is on hold: job c1host.8 is not sent to the local clusters."));
    waitForSenders();
    EXPECT_TRUE(inbound.wait(1, 200).empty());
    EXPECT_TRUE(d->failures().empty());
}

TEST_F(DistributeJobTest, OnlyTheCentralManagerMayOrderIt) {
    // A user's connection, and a daemon that is not the central manager.
    testutil::Served<DistributeJobInboundTransaction> user(4321, "127.0.0.1", 173);
    EXPECT_NE(user.tx->commandFilter(), 0);
    testutil::Served<DistributeJobInboundTransaction> elsewhere(0, "10.9.9.9", 173);
    EXPECT_NE(elsewhere.tx->commandFilter(), 0);
}

}  // namespace

namespace {

// The command driver of the two served classes and what the outbound one
// releases.
TEST_F(DistributeJobTest, TheDriverFiltersCountsAndReleases) {
    testutil::LogCapture log(D_ALWAYS | D_DAEMON, true);
    {
        // The order from a user's connection: filtered, not run, and the
        // connection stays.
        testutil::SocketPair sp;
        sp.mine->set_route_flag(173u);
        CvIdentity user;
        user.set(CvIdentity::MUNGE, 4321, 4321, 0);
        user.setPeer("127.0.0.1", "127.0.0.1");
        cv_set_current_identity(&user);
        EXPECT_EQ(CommandDriver<DistributeJobInboundTransaction>::run(*sp.mine, nullptr, nullptr), 1);
        cv_set_current_identity(nullptr);
        EXPECT_EQ(log.count("Filter prevented transaction from executing."), 1);
        EXPECT_EQ(log.count("SA: "), 0) << "the filtered order ran";
    }
    {
        // A reception whose job cannot be read: nothing answered, the
        // driver answers 0.
        testutil::SocketPair sp;
        sp.mine->set_route_flag(137u);
        sp.mine->set_peer_version(CV_PROTOCOL_VERSION);
        sp.peer->encode();
        int distributing = 0, junk = 12345;
        sp.peer->route(distributing);
        sp.peer->route(junk);
        sp.peer->endofrecord(true);
        sp.mine->decode();
        sp.mine->skiprecord();
        EXPECT_EQ(CommandDriver<RemoteJobInboundTransaction>::run(*sp.mine, nullptr, nullptr), 0);
        EXPECT_TRUE(log.saw("Cannot receive job from outbound Schedd")) << log.text();
    }
    {
        // A submission that holds the last reference on its job record
        // deletes it when it goes.
        LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
        job->set_id(string("c1host.9"));
        job->setClusterInfo(new ClusterInfo());
        job->get_ref("test");
        ScheddJob *sj = new ScheddJob(job);
        SubmitRemoteJobOutboundTransaction *tx = new SubmitRemoteJobOutboundTransaction(
            sj, {string("127.0.0.1")}, string("c2"), string("DistributeJob"));
        tx->setDistributing(1, string("c2"));
        EXPECT_EQ(sj->display_ref(), 1);
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
        EXPECT_EQ(log.count("Job c1host.9, jobRef count decremented to 0. Job deleted."), 1) << log.text();
        job->rel_ref("test");
    }
}

}  // namespace
