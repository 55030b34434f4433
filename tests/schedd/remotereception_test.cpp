// Pieces of the reception of jobs from other clusters: the list that lets
// one reception per job identifier run, the user a received job runs as
// (mapped or not, always a user of this cluster other than root), and the
// hooks that mark a cluster's central manager up or down.
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/objects/Element.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/multicluster/RemoteReception.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"
#include "served_testutil.h"

namespace {

typedef RemoteJobInboundTransaction::InboundRemoteJobList Guard;

TEST(InboundRemoteJobListTest, OneReceptionPerIdentifier) {
    testutil::LogCapture log(D_LOCKING, true);
    string a("east.1"), b("east.2"), absent("east.9");
    EXPECT_TRUE(Guard::removeJob(absent));  // nothing there: still success
    std::atomic<int> stage{0};
    std::unique_ptr<Guard> first(new Guard(a));
    EXPECT_TRUE(Guard::contains(a));
    EXPECT_FALSE(Guard::tryAddJob(a));
    std::thread second([&] {
        stage = 1;
        Guard g(a);  // waits for the first
        stage = 2;
    });
    while (stage.load() < 1) std::this_thread::yield();
    {
        // Another identifier never waits.
        Guard other(b);
        EXPECT_EQ(Guard::count(), 2);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(stage.load(), 1) << "the second reception of east.1 ran beside the first";
    first.reset();
    second.join();
    EXPECT_EQ(stage.load(), 2);
    EXPECT_EQ(Guard::count(), 0);
    EXPECT_TRUE(
        log.saw("LOCK: (static bool RemoteJobInboundTransaction::InboundRemoteJobList::tryAddJob(string&)) "
                "Attempting to lock"));
    EXPECT_TRUE(log.saw(
        "Releasing lock on static bool RemoteJobInboundTransaction::InboundRemoteJobList::removeJob"));
}

// A configuration whose local cluster is "west", with or without a user
// mapper exit.
struct Config {
    explicit Config(bool mapper) {
        char t[] = "/tmp/schedd-reception.XXXXXX";
        dir = mkdtemp(t);
        std::ofstream(dir + "/corv.conf") << "ADMIN_FILE = corv.admin\nLOG = " << dir << "\n"
                                          << (mapper ? "CLUSTER_USER_MAPPER = /bin/true\n" : "");
        std::ofstream(dir + "/corv.admin")
            << "default: type = class\ndefault: type = user\ndefault: type = group\n"
               "default: type = machine\n"
               "west: type = cluster\n    local = true\n"
               "east: type = cluster\n";
        string why;
        EXPECT_EQ(CvConfigTree::read((dir + "/corv.conf").c_str(), &why), 0) << why.chars();
    }
    ~Config() {
        if (system(("rm -rf '" + dir + "'").c_str()) != 0) {
        }
    }
    std::string dir;
};

TEST(MapUserCredentialTest, TheJobRunsAsAUserOfThisCluster) {
    struct passwd *nb = getpwnam("nobody");
    if (!nb) GTEST_SKIP() << "this machine has no user nobody";
    const uid_t nobody_uid = nb->pw_uid;
    const gid_t nobody_gid = nb->pw_gid;
    struct Case {
        const char *what;
        bool mapper;
        int rc;
        const char *submitter, *mapped;
        const char *error;  // part of the error text; null: the job goes on
        const char *runs_as;
    } cases[] = {
        {"no mapper: the submitter's name", false, 0, "nobody", "", nullptr, "nobody"},
        {"no mapper: unknown here", false, 0, "no_such_user_h5", "",
         "2539-829 The mapped user name no_such_user_h5", nullptr},
        {"no mapper: root", false, 0, "root", "", "The user root of job east.1 is root on cluster west",
         nullptr},
        {"mapper rc 1: the submitter's name", true, 1, "nobody", "", nullptr, "nobody"},
        {"mapper rc 1: root stays refused", true, 1, "root", "", "is root on cluster west", nullptr},
        {"mapped", true, 0, "alice_elsewhere", "nobody", nullptr, "nobody"},
        {"mapped to an unknown name", true, 0, "alice_elsewhere", "no_such_user_h5",
         "cvsubmit: 2539-829 The mapped user name no_such_user_h5 for job east.1 is not a valid user on "
         "cluster west.",
         nullptr},
        {"mapped to root", true, 0, "alice_elsewhere", "root", "is root on cluster west", nullptr},
        {"mapper failed", true, -1, "nobody", "", "the mapper's own text", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Config conf(c.mapper);
        std::unique_ptr<LmDaemon> d(new LmDaemon(1));
        LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
        job->set_id(string("east.1"));
        job->setClusterInfo(new ClusterInfo());
        job->credential()->setUserName(string(c.submitter));
        job->credential()->setUid(4242);  // the sender's ids mean nothing here
        job->credential()->setGid(4242);
        job->get_ref("test");
        ScheddJob *sj = new ScheddJob(job);
        sj->get_ref("test");
        std::unique_ptr<string> err(
            d->mapUserCredential(sj, c.rc, string(c.mapped), string("the mapper's own text")));
        if (c.error) {
            ASSERT_TRUE(err);
            EXPECT_NE(std::string(err->chars()).find(c.error), std::string::npos) << err->chars();
        } else {
            EXPECT_FALSE(err) << err->chars();
            EXPECT_EQ(std::string(job->credential()->userName().chars()), c.runs_as);
            EXPECT_EQ(job->credential()->uid(), nobody_uid);
            EXPECT_EQ(job->credential()->gid(), nobody_gid);
            EXPECT_EQ(std::string(job->owner().chars()), c.runs_as);
        }
        sj->rel_ref("test");
        job->rel_ref("test");
    }
}

// A reception on a socket pair whose daemon end carries the identity the
// secure link gives a connection of cluster east from east's host.
struct FromEast : testutil::SocketPair {
    FromEast() {
        mine->set_peer_version(CV_PROTOCOL_VERSION);
        mine->set_route_flag(137u);
        CvIdentity id;
        id.set(CvIdentity::TLS, 0, 0, 0);
        id.setPeer("127.0.0.42", "127.0.0.42");
        id.setCluster(string("east"));
        cv_set_current_identity(&id);
        tx.reset(new RemoteJobInboundTransaction(mine, nullptr));
        cv_set_current_identity(nullptr);
    }
    ~FromEast() {
        if (runner.joinable()) runner.join();
    }
    // Sends the flag and the job; the first reply (-99 none).
    int send(Job &job) {
        runner = std::thread([this] {
            mine->decode();
            mine->skiprecord();
            tx->reExecute();
        });
        int distributing = 0;
        peer->encode();
        peer->route(distributing);
        Element::route_encode(*peer, &job);
        peer->endofrecord(true);
        int a = -99;
        peer->decode();
        peer->skiprecord();
        if (!peer->route(a)) return -99;
        runner.join();
        return a;
    }
    std::unique_ptr<RemoteJobInboundTransaction> tx;
    std::thread runner;
};

struct LinkConfig {
    LinkConfig() {
        char t[] = "/tmp/schedd-reception.XXXXXX";
        dir = mkdtemp(t);
        std::ofstream(dir + "/corv.conf") << "ADMIN_FILE = corv.admin\nLOG = " << dir << "\n";
        std::ofstream(dir + "/corv.admin")
            << "default: type = class\ndefault: type = user\ndefault: type = group\n"
               "default: type = machine\n"
               "west: type = cluster\n    local = true\n    inbound_hosts = "
            << own_host() << "\neast: type = cluster\n    outbound_hosts = 127.0.0.42\n";
        string why;
        EXPECT_EQ(CvConfigTree::read((dir + "/corv.conf").c_str(), &why), 0) << why.chars();
    }
    ~LinkConfig() {
        if (system(("rm -rf '" + dir + "'").c_str()) != 0) {
        }
    }
    static std::string own_host() {
        char h[256] = "";
        gethostname(h, sizeof h - 1);
        return h;
    }
    std::string dir;
};

TEST(RemoteJobReceptionTest, ADrainedDaemonRefusesAndKeepsNothing) {
    LinkConfig conf;
    std::unique_ptr<LmDaemon> d(new LmDaemon(1));
    struct Case {
        const char *what;
        int drain;
        int first;
    } cases[] = {{"draining", 1, 6}, {"drained", 2, 6}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        d->drainState = c.drain;
        Job job;
        job.set_id(string("east.12"));
        job.set_number(12);
        ClusterInfo *ci = new ClusterInfo();
        ci->_sending_cluster = "east";
        ci->_requested_clusters.insert(string("west"));
        job.setClusterInfo(ci);
        JobStep *st = new JobStep();
        st->set_id(string("east.12.0"));
        job.addStep(st);
        testutil::LogCapture log(D_ALWAYS, true);
        FromEast rx;
        EXPECT_EQ(rx.send(job), c.first);
        EXPECT_TRUE(log.saw("2539-844 The selected inbound Schedd")) << log.text();
        EXPECT_EQ(d->findJob(string("east.12")), nullptr);
        EXPECT_EQ(d->stepTreeCount(), 0);
        EXPECT_EQ(RemoteJobInboundTransaction::InboundRemoteJobList::count(), 0);
    }
    d->drainState = LmDaemon::DRAIN_AVAILABLE;
}

TEST(ClusterHooksTest, OnlyTheUpFlagMovesAndOnlyOnChange) {
    std::unique_ptr<LmDaemon> d(new LmDaemon(1));
    CvMCluster c(string("east"));
    c.setFlag(CvMCluster::MC_MAIN | CvMCluster::MC_SCALE_ACROSS);  // 0x3
    testutil::LogCapture log(D_LOCKING, true);
    d->startClusterUpThread(&c);
    EXPECT_TRUE(c.flagIsSet(0x7));
    EXPECT_EQ(c.set_cluster_up(true), 0);  // already up: no change
    d->startClusterUpThread(&c);
    EXPECT_TRUE(c.flagIsSet(0x7));
    d->startClusterDownThread(&c);
    EXPECT_TRUE(c.flagIsSet(0x3));
    EXPECT_FALSE(c.flagIsSet(CvMCluster::MC_MARKED_UP));
    EXPECT_EQ(c.set_cluster_up(false), 0);
    d->startClusterDownThread(&c);
    EXPECT_TRUE(c.flagIsSet(0x3));
    EXPECT_FALSE(c.flagIsSet(CvMCluster::MC_CONTACT_KNOWN));
    EXPECT_TRUE(
        log.saw("LOCK: (bool_t CvMCluster::set_cluster_up(Boolean)) Attempting to lock cluster_cm_lock for "
                "write."));
    EXPECT_TRUE(
        log.saw("LOCK: (bool_t CvMCluster::set_cluster_up(Boolean)) Releasing lock on cluster_cm_lock."));
}

}  // namespace

namespace {

// A moved step taken in here gets the flags it had before the move marked
// it: the saved copy without the mark, or (nothing saved) its own flags
// without the mark. The copy is forgotten either way.
TEST(MovedStepFlagsTest, TheStepGetsItsFlagsFromBeforeTheMove) {
    const struct {
        int flags, saved, want;
    } cases[] = {
        {0x2, 0x2, 0x0},                // idle, nothing else set before
        {0x2 | 0x8, 0x2 | 0x40, 0x40},  // the saved word wins over the current one
        {0x2 | 0x8000, 0, 0x8000},      // nothing saved: only the mark goes
        {0x10, 0, 0x10},                // no mark, nothing saved: unchanged
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        std::unique_ptr<LmStep> st(static_cast<LmStep *>(LmStep::createLmStep()));
        st->_flags = c.flags;
        st->stepVars()->seldomPart()._moved_flags = c.saved;
        LmDaemon::restoreMovedFlags(st.get());
        EXPECT_EQ(st->_flags, c.want);
        EXPECT_EQ(st->stepVars()->seldom()._moved_flags, 0);
    }
}

// The daemon of the cluster a moved job left: the one the move recorded,
// else the first inbound daemon the job passed.
TEST(MovedStepFlagsTest, TheAnswerNamesTheDaemonTheJobLeft) {
    ClusterInfo ci;
    EXPECT_STREQ(LmDaemon::movedFrom(&ci).chars(), "");
    ci._inbound_schedds.insert(string("a1"));
    ci._inbound_schedds.insert(string("b1"));
    EXPECT_STREQ(LmDaemon::movedFrom(&ci).chars(), "a1");
    ci._home_schedd = "a2";
    EXPECT_STREQ(LmDaemon::movedFrom(&ci).chars(), "a2");
    EXPECT_STREQ(LmDaemon::movedFrom(nullptr).chars(), "");
}

}  // namespace
