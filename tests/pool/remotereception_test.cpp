// Jobs that cluster "east" sends to cluster "west": west's real
// Corv_negotiator and Corv_schedd (its inbound job queue daemon), each with
// its own munged, key and certificate; the test plays east's outbound job
// queue daemon on the secure link (east's certificate, from east's host)
// and the submitting command's return-data port. The job owner is
// corvtest; west's cvuserproxy re-parses the job command file as that
// user.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../TestUser.h"
#include "CommandRun.h"
#include "MultiClusterPool.h"
#include "ReturnPort.h"
#include "SubmitClient.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/StepVars.h"

namespace {

// The spool files of queue key `key` (all of them when key < 0).
std::vector<std::string> spool_files(const std::string &spool, int key = -1)
{
    std::vector<std::string> out;
    char prefix[32];
    snprintf(prefix, sizeof prefix, "job%06d.", key);
    if (DIR *d = opendir(spool.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            const bool spool_file = n.size() > 9 && n.compare(0, 3, "job") == 0 && isdigit(n[3]);
            if (spool_file && (key < 0 || n.compare(0, strlen(prefix), prefix) == 0))
                out.push_back(n);
        }
        closedir(d);
    }
    return out;
}

// The queue key of the spool files of a received job (the first job*.jcf
// found): -1 when there is none.
int received_key(const std::string &spool)
{
    for (const std::string &n : spool_files(spool)) {
        int key = -1;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".jcf") == 0 && sscanf(n.c_str(), "job%d.jcf", &key) == 1)
            return key;
    }
    return -1;
}

// What the sender sends and how the exchange ended.
struct Send {
    std::string id = "eastsub.777";
    int number = 777;           // the sender's own queue key
    int version = CV_PROTOCOL_VERSION;
    int distributing = 0;
    std::string user = "corvtest";
    std::string sending = "east";  // the cluster the job's record names as its sender
    bool cluster_record = true;
    int request_kind = 0;       // 1: a job moved with cvmovejob
    std::string from;           // the sender's address ("" east's)
    std::string jcf = "# @ executable = /bin/true\n# @ queue\n";
    bool bad_executables = false;  // something other than a file transfer
    bool crash_after_executables = false;  // the daemon killed once they are in its spool
    bool stall = false;  // nothing more after the first reply, until the daemon gave up
    std::function<void()> after_first;  // runs after the first reply
    int first = -9, second = -9, third = -9;
};

class ReceptionBase : public ::testing::Test {
protected:
    // The clusters in order (the first is the main scale-across cluster).
    explicit ReceptionBase(std::vector<std::string> order) : mc(order, 41) {}
    void SetUp() override
    {
        if (!mc.ready())
            GTEST_SKIP() << mc.why();
        if (!user.ok)
            GTEST_SKIP() << user.why;
        mc.authorizeAll();
        mc.writeConfigs("BIN = " + std::string(CV_BINARY_DIR) + "/nodetools\n"
                        "SCHEDD_DEBUG = D_FULLDEBUG D_TESSEL D_SCHEDD\n");
        // The user proxy reads the configuration as the job's owner.
        const std::string dir = mc.pool("west").dir;
        chmod(dir.c_str(), 0755);
        for (const char *f : {"/corv.conf", "/corv.admin"})
            chmod((dir + f).c_str(), 0644);
        mc.startNegotiator("west");
        ASSERT_TRUE(mc.waitNegotiator("west")) << pool::read_file(mc.negotiator("west").log);
        startSchedd();
    }
    void startSchedd()
    {
        mc.startSchedd("west");
        ASSERT_TRUE(mc.waitListening("west", mc.cluster("west").secure_schedd_port)) << log();
    }
    std::string log() { return pool::read_file(mc.schedd("west").log); }
    std::string spool() { return mc.pool("west").dir + "/spool"; }

    std::string jobBytes(const Send &s)
    {
        std::function<void(Job *)> shape = [&](Job *job) {
            job->credential()->setUserName(string(s.user.c_str()));
            job->set_owner(string(s.user.c_str()));
            if (ClusterInfo *ci = job->clusterInfo()) {
                ci->_submitting_cluster = "east";
                ci->_sending_cluster = string(s.sending.c_str());
                ci->_request_kind = s.request_kind;
            }
        };
        submit::Outcome::Routing r;
        if (s.cluster_record)
            r.clusters = {"west"};
        r.return_port = ret.port();
        return submit::job_bytes("127.0.0.1", s.number, 1, s.user, false, 1, s.id, 0, 0, &r, &shape);
    }

    // Runs the sender's side of 137 on a new connection; the replies in
    // `s` (-9: none came).
    void send(Send &s)
    {
        pool::TlsPeer peer(mc.cluster("east").keys);
        const std::string from = s.from.empty() ? mc.cluster("east").address : s.from;
        ASSERT_TRUE(peer.connect(mc.cluster("west").address, mc.cluster("west").secure_schedd_port, from));
        CvMemStream head;
        head.encode();
        if (s.version > 179)
            head.route(s.distributing);
        std::string body(head.data() ? head.data() : "", head.size());
        body += jobBytes(s);
        ASSERT_TRUE(peer.send(pool::code_record(137, CV_KIND_SCHEDD, CV_KIND_SCHEDD, s.version) +
                              pool::xdr_record(body)));
        if (!peer.readInt(s.first) || s.first != 1)
            return;
        if (s.after_first)
            s.after_first();
        // Executables that do not arrive are answered at once: the job
        // command file is not read.
        if (s.bad_executables) {
            if (peer.send(pool::xdr_record(std::string(3, 'x'))))
                peer.readInt(s.second);
            return;
        }
        if (s.stall) {
            EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("west"), "2539-838", 30000)) << log();
            return;
        }
        if (s.crash_after_executables) {
            ASSERT_TRUE(peer.send(pool::file_record("#!/bin/sh\n")));
            ASSERT_TRUE(pool::Pool::waitLog(mc.schedd("west"), "RECEIVE_EXECUTABLES: Received file")) << log();
            kill(mc.schedd("west").pid, SIGKILL);
            pool::Pool::waitExit(mc.schedd("west"));
            return;
        }
        std::string files;
        if (!s.distributing)
            files += pool::file_record("#!/bin/sh\n");
        files += pool::file_record(s.jcf);
        if (!peer.send(files) || !peer.readInt(s.second) || s.second != 1)
            return;
        if (s.version > 179)
            peer.readInt(s.third);
    }

    // cvq's output on west once it names `id` (or the last one after ~15 s).
    std::string cvqUntil(const std::string &id)
    {
        pool::CommandResult r;
        for (int i = 0; i < 75; ++i) {
            r = pool::run(mc.pool("west"), "cvq", {}, "", "", {"CV_MACHINE_NAME=" + mc.cluster("west").address});
            if (r.out.find(id) != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return r.out + r.err;
    }

    // The texts the submitting command heard, joined.
    std::string heard(int rc)
    {
        std::string all;
        for (const pool::Answer &a : ret.waitRc(rc))
            all += std::to_string(a.cmd) + "/" + std::to_string(a.rc) + ": " + a.text + "|";
        return all;
    }

    testutil::TestUser user;
    pool::MultiClusterPool mc;
    pool::ReturnPort ret;
};

// West is the main cluster.
class RemoteReception : public ReceptionBase {
protected:
    RemoteReception() : ReceptionBase({"west", "east"}) {}
};

// East is the main cluster, west one of its local clusters.
class DistributedReception : public ReceptionBase {
protected:
    DistributedReception() : ReceptionBase({"east", "west"}) {}
};

TEST_F(RemoteReception, AJobFromEastIsStoredUnderAKeyOfThisDaemonAndReachesTheNegotiator)
{
    Send s;
    send(s);
    ASSERT_EQ(s.first, 1) << log();
    ASSERT_EQ(s.second, 1) << log();
    EXPECT_EQ(s.third, 0) << log();
    const int key = received_key(spool());
    ASSERT_GT(key, 0) << log();
    EXPECT_NE(key, s.number);
    EXPECT_EQ(spool_files(spool(), key).size(), 2u);  // the executable and the job command file
    // cvq names a step by its job's host part and this daemon's key.
    const std::string shown = "eastsub." + std::to_string(key) + ".0";
    const std::string q = cvqUntil(shown);
    EXPECT_NE(q.find(shown + "              corvtest"), std::string::npos) << q << log();
    EXPECT_NE(heard(0).find("Job eastsub.777 has been submitted to cluster \"west\""), std::string::npos)
        << heard(0);

    // Sent again while stored: refused, the stored job left as it was.
    Send again;
    send(again);
    EXPECT_EQ(again.first, 3);
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("west"), "insertJob: ATTENTION Job eastsub.777 is a duplicate.\n"));
    EXPECT_NE(heard(-1).find("2539-841 The Schedd cannot insert job eastsub.777"), std::string::npos);
    EXPECT_EQ(spool_files(spool(), key).size(), 2u);
    EXPECT_EQ(received_key(spool()), key);

    // After a restart the job is still this daemon's.
    kill(mc.schedd("west").pid, SIGKILL);
    pool::Pool::waitExit(mc.schedd("west"));
    startSchedd();
    EXPECT_EQ(spool_files(spool(), key).size(), 2u) << log();
}

TEST_F(RemoteReception, RefusalsKeepNothing)
{
    struct Case {
        const char *what;
        std::function<void(Send &)> shape;
        int first, second;
        const char *text;  // what the submitting command hears ("" nothing)
        int cmd;
    } cases[] = {
        {"no cluster record", [](Send &s) { s.cluster_record = false; }, 2, -9, "", 0},
        {"not from east's outbound host", [](Send &s) { s.from = "127.0.0.1"; }, 5, -9,
         "cvsubmit: 2539-845 The selected inbound Schedd 127.0.0.41 is not configured to receive remote jobs from "
         "cluster east.",
         34},
        {"a record that names another sender", [](Send &s) { s.sending = "north"; }, 5, -9, "2539-845", 34},
        {"executables that do not arrive", [](Send &s) { s.bad_executables = true; }, 1, 0,
         "cvsubmit: 2539-838 The remote Schedd 127.0.0.41 cannot receive the executables", 34},
        {"a root job", [](Send &s) { s.user = "root"; }, 1, 0, "is root on cluster west", 34},
        {"a moved root job", [](Send &s) {
             s.user = "root";
             s.request_kind = 1;
         },
         1, 0, "cvmovejob: The user root", 143},
        {"a distributed copy to a main cluster", [](Send &s) { s.distributing = 1; }, 5, -9, "", 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ret.clear();
        Send s;
        s.id = "eastsub." + std::to_string(800 + n);
        s.number = 800 + n++;
        c.shape(s);
        send(s);
        EXPECT_EQ(s.first, c.first) << log();
        EXPECT_EQ(s.second, c.second) << log();
        if (*c.text) {
            const std::vector<pool::Answer> got = ret.waitRc(-1);
            ASSERT_FALSE(got.empty());
            EXPECT_NE(got.back().text.find(c.text), std::string::npos) << got.back().text;
            EXPECT_EQ(got.back().cmd, c.cmd);
        }
        EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("west"), "RemoteJobCmd: job " + s.id + " is received."));
        EXPECT_TRUE(spool_files(spool()).empty()) << log();
    }
    // Nothing of them reached the negotiator.
    const std::string q = pool::run(mc.pool("west"), "cvq", {}, "", "",
                                    {"CV_MACHINE_NAME=" + mc.cluster("west").address})
                              .out;
    EXPECT_EQ(q.find("eastsub."), std::string::npos) << q;
}

TEST_F(RemoteReception, AnOlderPeerAndAMovedJob)
{
    // Version 179: no distributing flag is read, no third reply is sent.
    Send old;
    old.id = "eastsub.901";
    old.version = 179;
    send(old);
    EXPECT_EQ(old.first, 1) << log();
    EXPECT_EQ(old.second, 1) << log();
    EXPECT_EQ(old.third, -9);
    EXPECT_NE(cvqUntil("eastsub.1.0").find("eastsub.1.0"), std::string::npos) << log();
    // A moved job is told of as a move.
    ret.clear();
    Send moved;
    moved.id = "eastsub.902";
    moved.request_kind = 1;
    send(moved);
    EXPECT_EQ(moved.third, 0) << log();
    const std::vector<pool::Answer> got = ret.waitRc(0);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().cmd, 143);
}

TEST_F(RemoteReception, TheSecondReceptionOfOneJobWaitsForTheFirst)
{
    Send second;
    std::future<void> later;
    Send first;
    first.after_first = [&] {
        // The first reception holds the identifier: the second waits.
        later = std::async(std::launch::async, [&] { send(second); });
        for (int i = 0; i < 500 && pool::count_of(log(), "RemoteJobCmd: job eastsub.777 is received.") < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(second.first, -9) << "the second reception did not wait";
    };
    send(first);
    EXPECT_EQ(first.second, 1) << log();
    later.wait();
    EXPECT_EQ(second.first, 3) << log();
}

TEST_F(RemoteReception, AStalledSenderDoesNotHoldTheJob)
{
    // Transactions may take two seconds here.
    pool::Pool::stop(mc.schedd("west"));
    mc.writeConfig("west", "BIN = " + std::string(CV_BINARY_DIR) + "/nodetools\nTRANSACTION_TIMEOUT = 2\n"
                   "SCHEDD_DEBUG = D_FULLDEBUG D_TESSEL D_SCHEDD\n");
    for (const char *f : {"/corv.conf", "/corv.admin"})
        chmod((mc.pool("west").dir + f).c_str(), 0644);
    startSchedd();
    Send stalled;
    stalled.stall = true;
    send(stalled);
    ASSERT_EQ(stalled.first, 1);
    EXPECT_TRUE(spool_files(spool()).empty()) << log();
    // The identifier and the job were let go: the next reception is taken.
    Send next;
    send(next);
    EXPECT_EQ(next.first, 1) << log();
}

TEST_F(RemoteReception, AReceptionKilledHalfWayLeavesNothingAfterARestart)
{
    Send s;
    s.crash_after_executables = true;
    send(s);
    ASSERT_EQ(s.first, 1);
    EXPECT_FALSE(spool_files(spool()).empty()) << "the executable was in the spool when the daemon died";
    startSchedd();
    ASSERT_TRUE(pool::Pool::waitLog(mc.schedd("west"), "init_wakeup_timers:")) << log();
    EXPECT_TRUE(spool_files(spool()).empty()) << log();
    const std::string q = pool::run(mc.pool("west"), "cvq", {}, "", "",
                                    {"CV_MACHINE_NAME=" + mc.cluster("west").address})
                              .out;
    EXPECT_EQ(q.find("eastsub."), std::string::npos) << q;
    // The job can be sent again.
    Send again;
    send(again);
    EXPECT_EQ(again.third, 0) << log();
}

TEST_F(DistributedReception, ADistributedCopyComesWithoutExecutablesAndGoesToTheNegotiatorOnly)
{
    Send s;
    s.id = "eastsub.950";
    s.distributing = 1;
    send(s);
    EXPECT_EQ(s.first, 1) << log();
    EXPECT_EQ(s.second, 1) << log();
    EXPECT_EQ(s.third, 0) << log();
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("west"), "SA: delete the distributing SA job eastsub.950")) << log();
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("west"), "JOB_NEW: Job eastsub.950 sent to the central manager"))
        << log();
    // Not this daemon's job: nothing of it in the job queue file, no
    // executable, no return data for the user.
    EXPECT_EQ(pool::count_of(log(), "Receiving executables."), 0);
    for (const std::string &f : spool_files(spool()))
        EXPECT_EQ(f.find(".ickpt."), std::string::npos) << f;
    EXPECT_TRUE(ret.waitRc(0, 500).empty());
    pool::Pool::stop(mc.schedd("west"));
    startSchedd();
    ASSERT_TRUE(pool::Pool::waitLog(mc.schedd("west"), "init_wakeup_timers:")) << log();
    EXPECT_EQ(pool::count_of(log(), "doScanQueueJob: Job eastsub.950"), 0) << "stored in the job queue file";
}

}  // namespace
