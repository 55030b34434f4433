// Jobs for another cluster at a running Corv_schedd of cluster "east": a
// submitter that waits for return data on a port of its own, the inbound
// job queue daemon of cluster "west" played by the test on its side of the
// secure link (east's and west's certificates made here), and the cluster
// metric exit as a small script.
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "CmPeer.h"
#include "CommandRun.h"
#include "LinkPeer.h"
#include "MailCapture.h"
#include "tests/support/PeerListener.h"
#include "ReturnPort.h"
#include "ScheddPool.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/process/ReturnData.h"
#include "cvapi/streams/NetFile.h"

namespace {

using pool::Answer;
using pool::ReturnPort;

// The certificates of the set: east (this cluster) and west.
struct SetKeys {
    pool::TestKeys east = pool::make_test_keys("east"), west = pool::make_test_keys("west");
};

// An inbound job queue daemon of "west" on its link listener (`link`, at
// 127.0.0.1), or a daemon of this cluster on a plain port: takes
// RemoteJobCmd (137), or the forward (138), as the receiving side of the
// exchange does, answering `first_ack` to the job. `port`: the link
// listener's port (0: a free one).
class FakeInbound {
  public:
    explicit FakeInbound(const SetKeys *link, int first_ack = 1, int port = 0) : _first(first_ack) {
        _link.reset(new pool::LinkServer("127.0.0.1", port ? port : pool::free_port(), link->west, link->east,
                                         [this](int code, CvConnStream &s) { return serve(code, s); }));
    }
    FakeInbound(int first_ack, int port, const char *address)
        : _first(first_ack),
          _l(new pool::PeerListener(
              port, [this](int code, CvConnStream &s) { return serve(code, s); }, address)) {}
    int port() const { return _link ? _link->port() : _l->port; }
    struct Got {
        int code = 0, distributing = -1;
        std::string job_id, destination, submitting_cluster;
        std::vector<std::string> requested;
        std::vector<std::string> files;  // the executables, then the job command file
        bool done = false;
        int jobs = 0;  // the jobs received so far
    };
    Got wait(int ms = 15000) {
        std::unique_lock<std::mutex> g(_m);
        _cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return _got.done; });
        return _got;
    }

  private:
    bool serve(int code, CvConnStream &s) {
        Got g;
        g.code = code;
        Element *e = nullptr;
        // The forward (138) carries no distributing flag.
        bool ok = (code == 138 || s.route(g.distributing)) && Element::route_decode(s, e);
        Job *job = ok ? dynamic_cast<Job *>(e) : nullptr;
        s.skiprecord();
        int files = 0;
        if (job) {
            g.job_id = job->id().chars();
            if (ClusterInfo *ci = job->clusterInfo()) {
                g.destination = ci->destination().chars();
                g.submitting_cluster = ci->_submitting_cluster.chars();
                for (int i = 0; i < ci->_requested_clusters.size(); ++i)
                    g.requested.push_back(ci->_requested_clusters[i].chars());
            }
            files = job->executables().size();
        }
        if (e) delete e;
        ok = job && pool::peer_reply(s, _first);
        if (ok && _first == 1) {
            for (int i = 0; ok && i <= files; ++i) {  // the executables and the job command file
                if (code == 138 && i == files) {      // the forward says a job command file follows
                    int flag = 0;
                    s.decode();
                    ok = s.position() && s.route(flag) && flag == 1;
                }
                std::string bytes;
                ok = ok && pool::peer_receive_file(s, bytes);
                if (ok) g.files.push_back(bytes);
            }
            ok = ok && pool::peer_reply(s, 1) && (code == 138 || pool::peer_reply(s, 0));
        }
        g.done = true;
        {
            std::lock_guard<std::mutex> lk(_m);
            g.jobs = _got.jobs + (job != nullptr ? 1 : 0);
            _got = g;
        }
        _cv.notify_all();
        return false;
    }
    int _first;
    std::mutex _m;
    std::condition_variable _cv;
    Got _got;
    std::unique_ptr<pool::PeerListener> _l;
    std::unique_ptr<pool::LinkServer> _link;
};

class RemoteJobPool : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
    }
    // East is this cluster; west takes jobs through the fake on its link
    // listener at `west_port`; north has no inbound daemon for east. The
    // set speaks SSL between its clusters.
    void start(int west_port, const std::string &extra = "", const std::string &outbound = "") {
        const std::string keys = pool.dir + "/keys";
        mkdir(keys.c_str(), 0700);
        mkdir((keys + "/authorized_keys").c_str(), 0700);
        pool::write_file_mode(keys + "/cluster.key", set.east.key_pem, 0600);
        pool::write_file_mode(keys + "/cluster.crt", set.east.cert_pem, 0644);
        pool::write_file_mode(keys + "/authorized_keys/west.pem", set.west.cert_pem, 0644);
        pool.writeScheddConfig("SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD D_TESSEL\nCLUSTER_KEY_DIR = " + keys +
                               "\n" + extra);
        std::string admin = pool::read_file(pool.dir + "/corv.admin");
        const std::string ssl = "\n    multicluster_security = SSL\n    ssl_cipher_list = HIGH\n";
        admin += "east: type = cluster\n    local = true\n    outbound_hosts = " +
                 (outbound.empty() ? pool.host : outbound) + "\n    inbound_hosts = " + pool.host +
                 "\n    secure_schedd_port = " + std::to_string(pool::free_port()) + ssl +
                 "west: type = cluster\n    inbound_hosts = 127.0.0.1(east)\n    secure_schedd_port = " +
                 std::to_string(west_port) + ssl +
                 "north: type = cluster\n    inbound_hosts = 127.0.0.1(west)" + ssl;
        pool::write_file(pool.dir + "/corv.admin", admin);
        launch();
    }
    // Starts the daemon (again); answers where the log of this start begins.
    size_t launch() {
        const size_t from = d ? pool::Pool::logSize(*d) : 0;
        // The daemon listens on 127.0.0.1 only: another job queue daemon of
        // this cluster may take its port on 127.0.0.2.
        d = &pool.start("schedd", "schedd/Corv_schedd", "ScheddLog", {"-f"},
                        {{"CV_LISTEN_ADDRESS", "127.0.0.1"}});
        EXPECT_TRUE(pool::Pool::waitLog(*d, "init_wakeup_timers:", 10000, from));
        EXPECT_TRUE(pool::Pool::waitPort(pool.scheddPort()));
        return from;
    }
    std::string logSince(size_t from) {
        const std::string s = pool::read_file(d->log);
        return from < s.size() ? s.substr(from) : std::string();
    }
    std::shared_ptr<submit::Outcome> submit(const std::vector<std::string> &clusters, int metric = 0,
                                            int code = 34, bool export_fails = false) {
        auto o = std::make_shared<submit::Outcome>();
        o->arrive_code = code;
        o->export_fails = export_fails;
        o->executables = {"#!/bin/sh\necho far away\n", "second\n"};
        o->jcf = "# @ executable = far\n# @ queue\n";
        o->routing.clusters = clusters;
        o->routing.metric = metric;
        o->routing.return_port = ret.port();
        submit::submit_job(pool.scheddPort(), 1, 10000, "", false, o);
        return o;
    }
    // The job files left in the spool.
    std::vector<std::string> spoolJobFiles() {
        std::vector<std::string> out;
        DIR *dir = opendir((pool.dir + "/spool").c_str());
        if (!dir) return out;
        while (dirent *e = readdir(dir))
            if (strncmp(e->d_name, "job0", 4) == 0) out.push_back(e->d_name);
        closedir(dir);
        return out;
    }
    bool waitSpoolEmpty() {
        for (int i = 0; i < 100; ++i) {
            if (spoolJobFiles().empty()) return true;
            usleep(50000);
        }
        return false;
    }
    bool waitTerminated(const std::string &id) {
        return pool::Pool::waitLog(*d, "TERMINATE_JOB: Job " + id + " is terminating.\n", 10000);
    }
    SetKeys set;
    pool::ScheddPool pool;
    pool::Daemon *d = nullptr;
    ReturnPort ret;
};

TEST_F(RemoteJobPool, AJobForAClusterWithoutAKnownInboundDaemonIsAnsweredMinusFourAndDropped) {
    start(1);
    struct Case {
        const char *cluster;
        const char *text;
    } cases[] = {
        {"north", "2512-259 No inbound_hosts are configured for the remote cluster \"north\""},
        {"south", "The cluster \"south\" is not configured"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cluster);
        auto o = submit({c.cluster});
        ASSERT_EQ(o->first, 1);
        ASSERT_EQ(o->arrived, 1);
        std::vector<Answer> got = ret.waitRc(-4);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().rc, -4);
        EXPECT_EQ(got.back().datatype, 1);
        EXPECT_NE(got.back().text.find(c.text), std::string::npos) << got.back().text;
        EXPECT_TRUE(waitSpoolEmpty());
        ret.clear();
    }
    // The daemon was never told of them and goes on taking jobs of its own.
    EXPECT_EQ(pool::read_file(d->log).find("JOB_NEW: Job"), std::string::npos);
    auto local = submit({});
    EXPECT_EQ(local->arrived, 1);
}

TEST_F(RemoteJobPool, ARemoteJobThatClaimsAStoredJobsNumberLeavesThatJobsFilesAlone) {
    start(1);
    auto local = submit({});
    ASSERT_EQ(local->arrived, 1);
    char jcf[64];
    snprintf(jcf, sizeof jcf, "/spool/job%06d.jcf", local->jobid);
    ASSERT_EQ(pool::read_file_when(pool.dir + jcf, local->jcf), local->jcf);
    // A job for another cluster under the stored job's number, dropped.
    auto o = std::make_shared<submit::Outcome>();
    o->force_number = local->jobid;
    o->routing.clusters = {"north"};
    o->routing.return_port = ret.port();
    submit::submit_job(pool.scheddPort(), 1, 10000, "", false, o);
    ASSERT_EQ(o->arrived, 1);
    ASSERT_FALSE(ret.waitRc(-4).empty());
    EXPECT_TRUE(pool::Pool::waitLog(*d, "Getting new job queue key"));
    usleep(200000);
    EXPECT_EQ(pool::read_file(pool.dir + jcf), local->jcf);
}

TEST_F(RemoteJobPool, AJobForWestGoesToItsInboundDaemonWithItsFilesAndLeavesHere) {
    FakeInbound west(&set);
    start(west.port());
    auto o = submit({"west"});
    ASSERT_EQ(o->first, 1);
    ASSERT_EQ(o->arrived, 1);
    const std::string id = o->host + "." + std::to_string(o->jobid);
    FakeInbound::Got g = west.wait();
    ASSERT_TRUE(g.done);
    EXPECT_EQ(g.code, 137);
    EXPECT_EQ(g.distributing, 0);
    EXPECT_EQ(g.job_id, id);
    EXPECT_EQ(g.destination, "west");
    ASSERT_EQ(g.files.size(), 3u);
    EXPECT_EQ(g.files[0], o->executables[0]);
    EXPECT_EQ(g.files[1], o->executables[1]);
    EXPECT_EQ(g.files[2], o->jcf);
    std::vector<Answer> got = ret.waitRc(0);
    bool outbound = false, inbound = false;
    for (int tries = 0; tries < 50 && !(outbound && inbound); ++tries) {
        for (const Answer &a : got) {
            outbound = outbound ||
                       a.text.find("assigned to local outbound Schedd " + pool.host) != std::string::npos;
            inbound =
                inbound || (a.cmd == 137 &&
                            a.text.find("assigned to remote inbound Schedd 127.0.0.1") != std::string::npos);
        }
        if (!(outbound && inbound)) {
            usleep(100000);
            got = ret.waitRc(0, 0);
        }
    }
    EXPECT_TRUE(outbound);
    EXPECT_TRUE(inbound);
    EXPECT_TRUE(waitTerminated(id));
    EXPECT_TRUE(waitSpoolEmpty());
}

TEST_F(RemoteJobPool, AJobForwardedByAnotherDaemonOfThisClusterIsSentOn) {
    FakeInbound west(&set);
    start(west.port());
    auto o = submit({"west"}, 0, 138);
    ASSERT_EQ(o->first, 1);
    ASSERT_EQ(o->arrived, 1);
    FakeInbound::Got g = west.wait();
    ASSERT_TRUE(g.done);
    EXPECT_EQ(g.code, 137);
    EXPECT_EQ(g.job_id, o->host + "." + std::to_string(o->jobid));
    ASSERT_EQ(g.files.size(), 3u);
    EXPECT_EQ(g.files[2], o->jcf);
    EXPECT_FALSE(ret.waitRc(0).empty());  // its submitter hears of it where it was recorded
    EXPECT_TRUE(waitSpoolEmpty());
}

TEST_F(RemoteJobPool, AnInboundDaemonThatRefusesTheJobLeavesNoCopyHere) {
    FakeInbound west(&set, 6);  // drained
    start(west.port());
    auto o = submit({"west"});
    ASSERT_EQ(o->arrived, 1);
    FakeInbound::Got g = west.wait();
    EXPECT_TRUE(g.done);
    EXPECT_TRUE(g.files.empty());
    const std::string id = o->host + "." + std::to_string(o->jobid);
    EXPECT_TRUE(waitTerminated(id));
    EXPECT_TRUE(pool::Pool::waitLog(*d, "Remote Schedd 127.0.0.1 is in the drained state.\n"));
    EXPECT_TRUE(waitSpoolEmpty());
}

TEST_F(RemoteJobPool, AnInboundDaemonThatCannotBeReachedIsTriedSixTimesThenTheCommandIsTold) {
    start(pool::free_port());  // nothing listens there
    auto o = submit({"west"});
    ASSERT_EQ(o->arrived, 1);
    const std::string id = o->host + "." + std::to_string(o->jobid);
    std::vector<Answer> got = ret.waitRc(-2, 30000);
    ASSERT_FALSE(got.empty());
    EXPECT_NE(got.back().text.find("2539-837 The job " + id + " failed to connect to the remote Schedd."),
              std::string::npos)
        << got.back().text;
    EXPECT_EQ(got.back().cmd, 34);
    EXPECT_NE(
        pool::read_file(d->log).find("Failed to send remote job " + id + " to Schedd on 127.0.0.1, 6 times."),
        std::string::npos);
    EXPECT_TRUE(waitTerminated(id));
    EXPECT_TRUE(waitSpoolEmpty());
}

// A job the daemon took while west could not be reached is in its job
// queue file: a kill and a restart send it on once west is up, without
// this cluster's central manager ever hearing of it. Once west took it, or
// refused it for good (its owner mailed), nothing of it stays, and the
// next restart sends nothing. The parameter: west's answer to the job sent
// after the restart (1 takes it, 6 drained).
class RemoteJobRestart : public RemoteJobPool, public ::testing::WithParamInterface<int> {};

TEST_P(RemoteJobRestart, AJobWaitingToBeSentSurvivesAKillAndReachesWestOnce) {
    const int first_ack = GetParam();
    pool::MailCapture mail(pool.dir);
    const int west_port = pool::free_port();
    start(west_port);
    auto o = submit({"west"});
    ASSERT_EQ(o->arrived, 1);
    const std::string id = o->host + "." + std::to_string(o->jobid);
    // The submitter heard that the job was taken; west was tried.
    std::vector<Answer> got = ret.waitRc(0);
    ASSERT_FALSE(got.empty());
    EXPECT_NE(got.front().text.find("assigned to local outbound Schedd"), std::string::npos)
        << got.front().text;
    ASSERT_TRUE(pool::Pool::waitLog(*d, "transaction 137 to ", 10000, pool.logStart(*d)));
    pool::ScheddPool::kill9(*d);

    size_t from = launch();
    EXPECT_TRUE(pool::Pool::waitLog(
        *d, "Job " + id + " is waiting to be sent to cluster west; it is sent again.\n", 10000, from));
    EXPECT_FALSE(pool.restoredSteps(*d).empty());
    // The central manager gets none of it.
    {
        pool::DaemonConnection cm(pool.scheddPort(), CV_PROTOCOL_VERSION, CV_KIND_CM);
        ASSERT_TRUE(cm.send(25, ""));
        EXPECT_TRUE(pool::Pool::waitLog(*d, "SendAllJobs completed, sent 0 jobs.\n", 10000, from));
        cm.send(0, "");
    }
    EXPECT_EQ(logSince(from).find("JOB_NEW: Job"), std::string::npos);

    FakeInbound west(&set, first_ack, west_port);
    FakeInbound::Got g = west.wait(30000);
    ASSERT_TRUE(g.done);
    EXPECT_EQ(g.job_id, id);
    EXPECT_EQ(g.destination, "west");
    if (first_ack == 1) {
        ASSERT_EQ(g.files.size(), 3u);
        EXPECT_EQ(g.files[0], o->executables[0]);
        EXPECT_EQ(g.files[1], o->executables[1]);
        EXPECT_EQ(g.files[2], o->jcf);
    } else {
        EXPECT_TRUE(g.files.empty());
        bool mailed = false;
        for (int i = 0; i < 100 && !mailed; ++i) {
            for (const std::string &m : mail.mails())
                mailed = mailed ||
                         (m.find(id) != std::string::npos &&
                          m.find(" was not sent to cluster west; it has been removed") != std::string::npos);
            if (!mailed) usleep(50000);
        }
        EXPECT_TRUE(mailed);
    }
    EXPECT_TRUE(pool::Pool::waitLog(*d, "TERMINATE_JOB: Job " + id + " is terminating.\n", 10000, from));
    EXPECT_TRUE(waitSpoolEmpty());

    pool::ScheddPool::kill9(*d);
    from = launch();
    EXPECT_TRUE(pool.restoredSteps(*d).empty());
    EXPECT_EQ(logSince(from).find("it is sent again"), std::string::npos);
    usleep(500000);
    EXPECT_EQ(west.wait(0).jobs, 1);
}

INSTANTIATE_TEST_SUITE_P(WestAnswers, RemoteJobRestart, ::testing::Values(1, 6));

// The spool of a killed daemon that holds a job waiting to be sent, moved
// with cvmovespool to the daemon that takes its place: the new daemon
// sends the job on to west once its move ended, never as a job of this
// cluster (the central manager, which never knew it, gets it neither in
// its answer for all jobs).
TEST_F(RemoteJobPool, AJobWaitingToBeSentThatCvmovespoolMovesIsSentOnByItsNewDaemon) {
    pool::ReportLog moves;
    pool::FakeNegotiator cm(pool.port("NEGOTIATOR_STREAM_PORT"), [&](int code, CvConnStream &s, bool *keep) {
        if (code != 156) return 0;
        string id, from, to;
        s.route(id) && s.route(from) && s.route(to);
        s.skiprecord();
        moves.add(156, id.chars());
        s.encode();
        int unknown = 2;
        *keep = s.route(unknown) && s.endofrecord(true);
        return 1;
    });
    const int west_port = pool::free_port();
    start(west_port);
    auto o = submit({"west"});
    ASSERT_EQ(o->arrived, 1);
    const std::string id = o->host + "." + std::to_string(o->jobid);
    ASSERT_TRUE(pool::Pool::waitLog(*d, "transaction 137 to "));
    pool::ScheddPool::kill9(*d);
    const std::string old = pool.dir + "/old-spool";
    ASSERT_EQ(rename((pool.dir + "/spool").c_str(), old.c_str()), 0);
    ASSERT_EQ(mkdir((pool.dir + "/spool").c_str(), 0755), 0);
    const size_t from = launch();
    {
        pool::DaemonConnection c(pool.scheddPort(), CV_PROTOCOL_VERSION, CV_KIND_CM);
        EXPECT_TRUE(c.send(118, "") && c.send(0, ""));
    }

    pool::CommandResult r = pool::run(pool, "cvmovespool", {"-h", "127.0.0.1", "-d", old});
    EXPECT_NE(r.out.find("The records for job " + id + " were successfully transferred.\n"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_TRUE(moves.waitFor(156, id));
    {
        pool::DaemonConnection c(pool.scheddPort(), CV_PROTOCOL_VERSION, CV_KIND_CM);
        ASSERT_TRUE(c.send(25, ""));
        EXPECT_TRUE(pool::Pool::waitLog(*d, "SendAllJobs completed, sent 0 jobs.\n", 10000, from));
        c.send(0, "");
    }

    FakeInbound west(&set, 1, west_port);
    FakeInbound::Got g = west.wait(30000);
    ASSERT_TRUE(g.done) << logSince(from);
    EXPECT_EQ(g.job_id, id);
    ASSERT_EQ(g.files.size(), 3u);
    EXPECT_EQ(g.files[0], o->executables[0]);
    EXPECT_EQ(g.files[2], o->jcf);
    EXPECT_TRUE(pool::Pool::waitLog(*d, "TERMINATE_JOB: Job " + id + " is terminating.\n", 10000, from));
    EXPECT_TRUE(waitSpoolEmpty());
    EXPECT_EQ(logSince(from).find("JOB_NEW: Job"), std::string::npos);
}

TEST_F(RemoteJobPool, ARemoteJobWhoseCredentialsCannotBeForwardedIsDropped) {
    FakeInbound west(&set);
    start(west.port());
    auto o = submit({"west"}, 0, 34, true);
    ASSERT_EQ(o->arrived, 1);
    const std::string id = o->host + "." + std::to_string(o->jobid);
    std::vector<Answer> got = ret.waitRc(-1);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().text, "Unable to forward credentials for Job " + id + ".\n");
    EXPECT_EQ(got.back().cmd, 34);
    EXPECT_TRUE(waitSpoolEmpty());
    EXPECT_FALSE(west.wait(500).done);  // the job never left
}

TEST_F(RemoteJobPool, TheClusterMetricExitChoosesTheCluster) {
    FakeInbound west(&set);
    const std::string exits = pool.dir + "/exits";
    mkdir(exits.c_str(), 0777);
    chmod(exits.c_str(), 0777);
    chmod(pool.dir.c_str(), 0755);
    // Each argument arrives as one: the job id, the count, the clusters.
    // What it answers is in the file "mode". Lines after the answer are
    // ignored, also when they come once the daemon has read the answer.
    pool::write_file(exits + "/metric",
                     "#!/bin/sh\necho \"$1 $2 $3 $4\" > " + exits + "/args\ncase `cat " + exits +
                         "/mode` in\nwest) echo west; sleep 0.3; echo ignored ;;\nempty) echo ;;\n"
                         "fails) echo west; exit 1 ;;\nother) echo Z ;;\nhangs) exec sleep 600 ;;\nesac\n");
    chmod((exits + "/metric").c_str(), 0755);
    pool::write_file(exits + "/mode", "west\n");
    chmod((exits + "/mode").c_str(), 0644);
    start(west.port(), "CLUSTER_METRIC = " + exits + "/metric\nCLUSTER_EXIT_TIMEOUT = 2\n");
    auto o = submit({"north", "west"}, 1);
    ASSERT_EQ(o->arrived, 1);
    FakeInbound::Got g = west.wait();
    ASSERT_TRUE(g.done);
    EXPECT_EQ(g.destination, "west");
    const std::string id = o->host + "." + std::to_string(o->jobid);
    EXPECT_EQ(pool::read_file(exits + "/args"), id + " 2 north west\n");
    EXPECT_TRUE(waitTerminated(id));

    // An exit that answers no name, fails, chooses a cluster the job did
    // not ask for or never ends (killed at its time-out) fails the job.
    struct Case {
        const char *mode;
        const char *text;  // null: the exit could not be used (2539-827)
    } cases[] = {
        {"empty", "The cluster_metric installation exit returned NULL cluster name."},
        {"fails", nullptr},
        {"other", nullptr},
        {"hangs", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        pool::write_file(exits + "/mode", std::string(c.mode) + "\n");
        ret.clear();
        auto f = submit({"north", "west"}, 1);
        ASSERT_EQ(f->arrived, 1);
        std::vector<Answer> got = ret.waitRc(-1);
        ASSERT_FALSE(got.empty());
        const std::string text =
            c.text ? c.text
                   : "cvsubmit: 2539-827 The job " + f->host + "." + std::to_string(f->jobid) +
                         " requested cluster_metric decision, but an error occurred invoking "
                         "the cluster_metric installation exit.\n";
        EXPECT_NE(got.back().text.find(text), std::string::npos) << got.back().text;
        EXPECT_TRUE(waitTerminated(f->host + "." + std::to_string(f->jobid)));
        EXPECT_TRUE(waitSpoolEmpty());
    }
}

TEST_F(RemoteJobPool, AChosenClusterThisMachineDoesNotSendToGoesThroughAnOutboundDaemonOfThisCluster) {
    const std::string exits = pool.dir + "/exits";
    mkdir(exits.c_str(), 0755);
    chmod(pool.dir.c_str(), 0755);
    pool::write_file(exits + "/metric", "#!/bin/sh\necho west\n");
    chmod((exits + "/metric").c_str(), 0755);
    // The outbound daemon of east at 127.0.0.2, on the cluster's port.
    FakeInbound outbound(1, pool.scheddPort(), "127.0.0.2");
    start(1, "CLUSTER_METRIC = " + exits + "/metric\n", "127.0.0.2");
    auto o = submit({"north", "west"}, 1);
    ASSERT_EQ(o->arrived, 1);
    FakeInbound::Got g = outbound.wait();
    ASSERT_TRUE(g.done);
    EXPECT_EQ(g.code, 138);
    EXPECT_EQ(g.requested, std::vector<std::string>{"west"});
    EXPECT_EQ(g.submitting_cluster, "east");
    ASSERT_EQ(g.files.size(), 3u);
    EXPECT_EQ(g.files[0], o->executables[0]);
    EXPECT_EQ(g.files[2], o->jcf);
}

TEST_F(RemoteJobPool, AMetricRequestWithoutAnExitIsRefusedAsTheSubmissionItIs) {
    start(1);
    auto o = submit({"west"}, 1);
    ASSERT_EQ(o->arrived, 1);
    std::vector<Answer> got = ret.waitRc(-1);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().cmd, 34);
    EXPECT_NE(
        got.back().text.find("2539-828 The job " + o->host + "." + std::to_string(o->jobid) +
                             " requested cluster_metric decision, but the cluster is not configured for "
                             "CLUSTER_METRIC."),
        std::string::npos)
        << got.back().text;
    EXPECT_TRUE(waitSpoolEmpty());
}

}  // namespace
