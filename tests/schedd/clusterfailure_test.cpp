// Cluster failures: ClusterFailure (187) from the main cluster's central
// manager answered 1, the cluster's up mark cleared, the named steps
// vacated (an unknown one logged and skipped), a body that cannot be read
// answered with nothing; and the report of a failed distribution (183): its
// body in order, the reason unchanged, and the give-up after six sends.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"
#include "common/Vector.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/multicluster/ClusterFailure.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"
#include "served_testutil.h"

namespace {

// A configuration with this cluster "main" and the other cluster "east".
struct Config {
    Config() {
        char t[] = "/tmp/schedd-clusterfailure.XXXXXX";
        dir = mkdtemp(t);
        std::ofstream(dir + "/corv.conf") << "ADMIN_FILE = corv.admin\nLOG = " << dir << "\n";
        std::ofstream(dir + "/corv.admin")
            << "default: type = class\ndefault: type = user\ndefault: type = group\n"
               "default: type = machine\n"
               "main: type = cluster\n    local = true\n"
               "    main_scale_across_cluster = true\n"
               "east: type = cluster\n    central_managers = localhost\n";
        string why;
        EXPECT_EQ(CvConfigTree::read((dir + "/corv.conf").c_str(), &why), 0) << why.chars();
    }
    ~Config() {
        if (system(("rm -rf '" + dir + "'").c_str()) != 0) {
        }
    }
    std::string dir;
};

class ClusterFailureTest : public testutil::DaemonTest {
  protected:
    static void SetUpTestSuite() { config = new Config(); }
    static void TearDownTestSuite() {
        delete config;
        config = nullptr;
    }
    static Config *config;
};
Config *ClusterFailureTest::config;

// Writes a 187 body on the peer's end.
void send_failure(NetRecordStream *peer, const char *cluster, std::initializer_list<const char *> ids) {
    string name(cluster);
    Vector<string> v(0, 5);
    for (const char *id : ids) v.insert(string(id));
    peer->encode();
    peer->route(name);
    v.route(*peer);
    peer->endofrecord(true);
}

TEST_F(ClusterFailureTest, AnsweredOneClearsTheUpMarkAndVacatesTheSteps) {
    CvMCluster *east = CvConfigTree::cluster()->getRemoteCluster(string("east"));
    ASSERT_NE(east, nullptr);
    east->set_cluster_up(true);
    testutil::LogCapture log(D_ALWAYS | D_SCHEDD, true);
    {
        testutil::Served<ClusterFailureInboundTransaction> tx(0, "127.0.0.1", 187);
        tx.run();
        send_failure(tx.peer, "east", {"nohost.4.0", "nohost.5.0"});
        EXPECT_EQ(tx.answer(), 1);
        tx.finish();
    }
    EXPECT_EQ(east->flagIsSet(CvMCluster::MC_MARKED_UP), 0);
    EXPECT_EQ(log.count("Received cluster name east from Central Manager on 127.0.0.1.\n"), 1);
    // The vacating runs in a thread of its own, one step after the other.
    for (int i = 0; i < 500 && log.count("Could not find corresponding ScheddStep for nohost.5.0.\n") == 0;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(log.count("Could not find corresponding ScheddStep for nohost.4.0.\n"), 1);
    EXPECT_EQ(log.count("Could not find corresponding ScheddStep for nohost.5.0.\n"), 1);
    east->rel_ref("test");
}

// A step this daemon holds that ran on the failed cluster is vacated: a
// restartable one waits to run again, another one ends; a step the list
// does not name keeps running.
TEST_F(ClusterFailureTest, TheNamedStepsThisDaemonHoldsAreVacated) {
    struct Made {
        const char *id;
        bool restart;
        bool named;
    } made[] = {{"cf.1", true, true}, {"cf.2", false, true}, {"cf.3", true, false}};
    for (const Made &m : made) {
        LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
        job->set_id(m.id);
        job->set_owner("owner");
        LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
        st->set_id((std::string(m.id) + ".0").c_str());
        st->set_state(Step::RUNNING);
        if (m.restart) st->stepVars()->_flags |= StepVars::SV_RESTART;
        job->addStep(st);
        ASSERT_EQ(d->insertJob(job, 0), 0);
    }
    testutil::LogCapture log(D_ALWAYS | D_SCHEDD, true);
    {
        testutil::Served<ClusterFailureInboundTransaction> tx(0, "127.0.0.1", 187);
        tx.run();
        send_failure(tx.peer, "east", {"cf.1.0", "cf.2.0"});
        EXPECT_EQ(tx.answer(), 1);
        tx.finish();
    }
    for (int i = 0; i < 500 && log.count("Found corresponding ScheddStep for cf.2.0.\n") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 300 && Thread::running_count() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto state = [&](const char *id) {
        ScheddStep *s = d->findStep(string(id), "test");
        const int st = s && s->step ? s->step->state() : -1;
        if (s) s->rel_stepRef("test");
        return st;
    };
    EXPECT_EQ(state("cf.1.0"), Step::IDLE) << Step::stateName(state("cf.1.0"));
    EXPECT_NE(state("cf.2.0"), Step::RUNNING);
    EXPECT_NE(state("cf.2.0"), Step::IDLE) << "a step that may not run again is not queued again";
    EXPECT_EQ(state("cf.3.0"), Step::RUNNING);
}

// A cluster that is not configured changes no state; an empty step list is
// answered as well; a body that cannot be read gets no answer.
TEST_F(ClusterFailureTest, UnknownClusterEmptyListAndBrokenBody) {
    testutil::LogCapture log(D_ALWAYS | D_SCHEDD, true);
    {
        testutil::Served<ClusterFailureInboundTransaction> tx(0, "127.0.0.1", 187);
        tx.run();
        send_failure(tx.peer, "nowhere", {});
        EXPECT_EQ(tx.answer(), 1);
        tx.finish();
    }
    {
        testutil::Served<ClusterFailureInboundTransaction> tx(0, "127.0.0.1", 187);
        tx.run();
        string name("east");  // the list that should follow does not
        tx.peer->encode();
        tx.peer->route(name);
        tx.peer->endofrecord(true);
        tx.finish();
        EXPECT_EQ(tx.tx->status(), 0);
    }
    EXPECT_EQ(log.count("Error receiving transaction from Central Manager on 127.0.0.1.\n"), 1);
}

TEST_F(ClusterFailureTest, DistributeFailBodyAndRetries) {
    // Both ends as the framework has them; the sender's positioned as the
    // queue does before each code record.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    CvConnStream sending(new FileDesc(fds[0]));
    CvConnStream cm(new FileDesc(fds[1]));
    sending.set_timeout(5000);
    cm.set_timeout(5000);
    sending.position();
    DistributeFailOutboundTransaction tx(string("h.7.0"), string("east"), 1);
    tx.setStream(&sending);
    std::thread sender([&] { tx.do_command(); });
    string id, cluster;
    int reason = -1;
    cm.decode();
    EXPECT_TRUE(cm.position() && cm.route(id) && cm.route(reason) && cm.route(cluster));
    EXPECT_STREQ(id.chars(), "h.7.0");
    EXPECT_EQ(reason, 1) << "the reason travels unchanged";
    EXPECT_STREQ(cluster.chars(), "east");
    int ack = 0;
    cm.encode();
    cm.route(ack);
    cm.endofrecord(true);
    sender.join();
    tx.setStream(nullptr);
    EXPECT_EQ(tx.status(), 1);

    testutil::LogCapture log(D_ALWAYS, true);
    for (int failures = 1; failures <= 5; ++failures)
        EXPECT_EQ(tx.reInit(failures), OutboundTransAction::REINIT_AGAIN) << failures;
    EXPECT_EQ(tx.reInit(6), OutboundTransAction::REINIT_DROP);
    EXPECT_EQ(
        log.count("Sched tried to report failue of distribution of job h.7.0 to central manager 6 times. "
                  "Giving up.\n"),
        1);
}

}  // namespace
