// Jobs that cluster "east" sends to cluster "west": west's real
// Corv_negotiator and Corv_schedd (its inbound job queue daemon), each with
// its own munged, key and certificate; the test plays east's outbound job
// queue daemon on the secure link (east's certificate, from east's host)
// and the submitting command's return-data port. The job owner is
// corvtest; west's cvuserproxy re-parses the job command file as that
// user. The central manager's order to distribute a scale-across job
// (173) reaches west's real job queue daemon from a central manager the
// test plays; east's inbound daemon, which gets the distributed copy, is
// played on east's link listener.
#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../TestUser.h"
#include "CmPeer.h"
#include "CommandRun.h"
#include "LinkPeer.h"
#include "MultiClusterPool.h"
#include "ReturnPort.h"
#include "tests/support/SubmitClient.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/NetRecordStream.h"

namespace {

// The spool files of queue key `key` (all of them when key < 0).
std::vector<std::string> spool_files(const std::string &spool, int key = -1) {
    std::vector<std::string> out;
    char prefix[32];
    snprintf(prefix, sizeof prefix, "job%06d.", key);
    if (DIR *d = opendir(spool.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            const bool spool_file = n.size() > 9 && n.compare(0, 3, "job") == 0 && isdigit(n[3]);
            if (spool_file && (key < 0 || n.compare(0, strlen(prefix), prefix) == 0)) out.push_back(n);
        }
        closedir(d);
    }
    return out;
}

// The queue key of the spool files of a received job (the first job*.jcf
// found): -1 when there is none.
int received_key(const std::string &spool) {
    for (const std::string &n : spool_files(spool)) {
        int key = -1;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".jcf") == 0 &&
            sscanf(n.c_str(), "job%d.jcf", &key) == 1)
            return key;
    }
    return -1;
}

// What the sender sends and how the exchange ended.
struct Send {
    std::string id = "eastsub.777";
    int number = 777;  // the sender's own queue key
    int version = CV_PROTOCOL_VERSION;
    int distributing = 0;
    std::string user = "corvtest";
    std::string sending = "east";  // the cluster the job's record names as its sender
    bool cluster_record = true;
    int request_kind = 0;       // 1: a job moved with cvmovejob
    int moved_flags = 0;        // the steps' flag word saved when the move began
    bool scale_across = false;  // a scale-across job
    std::string from;           // the sender's address ("" east's)
    std::string jcf = "# @ executable = /bin/true\n# @ queue\n";
    bool bad_executables = false;          // something other than a file transfer
    bool crash_after_executables = false;  // the daemon killed once they are in its spool
    bool stall = false;                    // nothing more after the first reply, until the daemon gave up
    std::function<void()> after_first;     // runs after the first reply
    std::string identity;                  // the identity the sender gives the job ("" none)
    int first = -9, second = -9, third = -9;
    std::string shown;  // the identity a first reply of 7 names
};

class ReceptionBase : public ::testing::Test {
  protected:
    // The clusters in order (the first is the main scale-across cluster).
    // `playedCm`: the test plays west's central manager (cm) in place of
    // its negotiator.
    explicit ReceptionBase(std::vector<std::string> order, bool playedCm = false)
        : mc(order, 41), _playedCm(playedCm) {}
    void SetUp() override {
        if (!mc.ready()) GTEST_SKIP() << mc.why();
        if (!user.ok) GTEST_SKIP() << user.why;
        mc.authorizeAll();
        // D_DAEMON: the command driver's lines (a filtered order). The
        // jobs' class takes scale-across jobs too.
        mc.writeConfigs("BIN = " + std::string(CV_BINARY_DIR) +
                            "/nodetools\n"
                            "SCHEDD_DEBUG = D_FULLDEBUG D_TESSEL D_SCHEDD" +
                            std::string(_playedCm ? " D_DAEMON" : "") + "\n",
                        "SSL", "", "No_Class: type = class\n    allow_scale_across = true\n");
        // The user proxy reads the configuration as the job's owner.
        const std::string dir = mc.pool("west").dir;
        chmod(dir.c_str(), 0755);
        for (const char *f : {"/corv.conf", "/corv.admin"}) chmod((dir + f).c_str(), 0644);
        if (_playedCm) {
            cm.reset(new pool::FakeNegotiator(
                mc.pool("west").port("NEGOTIATOR_STREAM_PORT"),
                [this](int code, CvConnStream &st, bool *keep) { return takeFailure(code, st, keep); },
                mc.cluster("west").address.c_str()));
        } else {
            mc.startNegotiator("west");
            ASSERT_TRUE(mc.waitNegotiator("west")) << pool::read_file(mc.negotiator("west").log);
        }
        startSchedd();
    }
    // A DistributeFail (183) at the played central manager: kept, answered 1.
    int takeFailure(int code, CvConnStream &st, bool *keep) {
        if (code != 183) return 0;
        string step, cluster;
        int reason = -1;
        const bool ok = st.route(step) && st.route(reason) && st.route(cluster);
        st.skiprecord();
        {
            std::lock_guard<std::mutex> g(failuresLock);
            failures.push_back(std::string(step.chars()) + " " + cluster.chars() + " " +
                               std::to_string(reason));
        }
        *keep = ok && pool::peer_reply(st, 1);
        return 1;
    }
    std::vector<std::string> failuresSoFar() {
        std::lock_guard<std::mutex> g(failuresLock);
        return failures;
    }
    void startSchedd() {
        mc.startSchedd("west");
        ASSERT_TRUE(mc.waitListening("west", mc.cluster("west").secure_schedd_port)) << log();
    }
    std::string log() { return pool::read_file(mc.schedd("west").log); }
    std::string spool() { return mc.pool("west").dir + "/spool"; }

    std::string jobBytes(const Send &s) {
        std::function<void(Job *)> shape = [&](Job *job) {
            job->credential()->setUserName(string(s.user.c_str()));
            job->set_owner(string(s.user.c_str()));
            if (ClusterInfo *ci = job->clusterInfo()) {
                ci->_submitting_cluster = "east";
                ci->_sending_cluster = string(s.sending.c_str());
                ci->_request_kind = s.request_kind;
                ci->_job_identity = string(s.identity.c_str());
                if (s.request_kind == 1) ci->_home_schedd = "easthome";
            }
            UiLink<Step> *c = nullptr;
            for (Step *st = job->getFirstStep(c); st != nullptr; st = job->getNextStep(c)) {
                StepVars *sv = static_cast<JobStep *>(st)->stepVars();
                sv->seldomPart()._moved_flags = s.moved_flags;
                if (s.scale_across) {
                    sv->_flags |= StepVars::SV_SCALE_ACROSS;
                    sv->seldomPart()._cluster_option = "scale_across";
                }
            }
        };
        submit::Outcome::Routing r;
        if (s.cluster_record) r.clusters = {"west"};
        r.return_port = ret.port();
        return submit::job_bytes("127.0.0.1", s.number, 1, s.user, false, 1, s.id, 0, 0, &r, &shape);
    }

    // Runs the sender's side of 137 on a new connection; the replies in
    // `s` (-9: none came).
    void send(Send &s) {
        pool::TlsPeer peer(mc.cluster("east").keys);
        const std::string from = s.from.empty() ? mc.cluster("east").address : s.from;
        ASSERT_TRUE(peer.connect(mc.cluster("west").address, mc.cluster("west").secure_schedd_port, from));
        CvMemStream head;
        head.encode();
        if (s.version > 179) head.route(s.distributing);
        std::string body(head.data() ? head.data() : "", head.size());
        body += jobBytes(s);
        ASSERT_TRUE(peer.send(pool::code_record(137, CV_KIND_SCHEDD, CV_KIND_SCHEDD, s.version) +
                              pool::xdr_record(body)));
        std::string first;
        if (!peer.readRecord(first) || first.size() < 4) return;
        const unsigned char *p = reinterpret_cast<const unsigned char *>(first.data());
        s.first =
            static_cast<int>((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]);
        // 7: the identity follows, an XDR string.
        if (s.first == 7 && first.size() >= 8) {
            const uint32_t n = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
            if (first.size() >= 8 + n) s.shown = first.substr(8, n);
        }
        if (s.first != 1) return;
        if (s.after_first) s.after_first();
        // Executables that do not arrive are answered at once: the job
        // command file is not read.
        if (s.bad_executables) {
            if (peer.send(pool::xdr_record(std::string(3, 'x')))) peer.readInt(s.second);
            return;
        }
        if (s.stall) {
            EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("west"), "2539-838", 30000)) << log();
            return;
        }
        if (s.crash_after_executables) {
            ASSERT_TRUE(peer.send(pool::file_record("#!/bin/sh\n")));
            ASSERT_TRUE(pool::Pool::waitLog(mc.schedd("west"), "RECEIVE_EXECUTABLES: Received file"))
                << log();
            kill(mc.schedd("west").pid, SIGKILL);
            pool::Pool::waitExit(mc.schedd("west"));
            return;
        }
        std::string files;
        if (!s.distributing) files += pool::file_record("#!/bin/sh\n");
        files += pool::file_record(s.jcf);
        if (!peer.send(files) || !peer.readInt(s.second) || s.second != 1) return;
        if (s.version > 179) peer.readInt(s.third);
    }

    // cvq's output on west once it names `id` (or the last one after ~15 s).
    std::string cvqUntil(const std::string &id) {
        pool::CommandResult r;
        for (int i = 0; i < 75; ++i) {
            r = pool::run(mc.pool("west"), "cvq", {}, "", "",
                          {"CV_MACHINE_NAME=" + mc.cluster("west").address});
            if (r.out.find(id) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return r.out + r.err;
    }

    // The texts the submitting command heard, joined.
    std::string heard(int rc) {
        std::string all;
        for (const pool::Answer &a : ret.waitRc(rc))
            all += std::to_string(a.cmd) + "/" + std::to_string(a.rc) + ": " + a.text + "|";
        return all;
    }

    testutil::TestUser user;
    pool::MultiClusterPool mc;
    pool::ReturnPort ret;
    std::mutex failuresLock;
    std::vector<std::string> failures;  // "step cluster reason"
    // Last, so that it goes first: its connection threads use the above.
    std::unique_ptr<pool::FakeNegotiator> cm;

  private:
    bool _playedCm;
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

// West is the main cluster; its central manager is the test's.
class DistributionOrder : public ReceptionBase {
  protected:
    DistributionOrder() : ReceptionBase({"west", "east"}, true) {}

    // The central manager's order 173 for job `id` and `names`, sent to
    // west's job queue daemon by this process's user; its result (-9: none
    // came, or `answer` false).
    int order(const std::string &id, const std::vector<std::string> &names, bool answer = true) {
        const int port = mc.cluster("west").schedd_port;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, mc.cluster("west").address.c_str(), &a.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(fd);
            return -9;
        }
        NetRecordStream s(new FileDesc(fd), true);
        s.set_timeout(20000);
        cv_munge_set_socket(mc.pool("west").munge.socketPath().chars());
        string cred;
        if (cv_munge_encode(cred, port) != CV_AUTH_OK) return -9;
        s.encode();
        const unsigned flag = (unsigned(CV_KIND_CM) << 28) | (unsigned(CV_KIND_SCHEDD) << 24) | 173u;
        string sid(id.c_str());
        SimpleVector<string> v;
        for (const std::string &n : names) v.insert(string(n.c_str()));
        Element *list = Element::allocate_array(CV_STRING_ARRAY, v);
        const bool sent = cv_send_code_record(s, flag, &cred) && s.route(sid) &&
                          Element::route_encode(s, list) && s.endofrecord(true);
        list->deallocate();
        int result = -9;
        s.decode();
        if (!sent || !answer || !s.skiprecord() || !s.route(result)) return -9;
        return result;
    }

    // East's inbound daemon on its link: each 137 kept (its distributing
    // flag and job id) and taken in (the job command file read, replies 1,
    // 1 and 0).
    void playEast() {
        east.reset(new pool::LinkServer(
            mc.cluster("east").address, mc.cluster("east").secure_schedd_port, mc.cluster("east").keys,
            mc.cluster("west").keys, [this](int code, CvConnStream &st) {
                int distributing = -1;
                Element *e = nullptr;
                const bool ok = code == 137 && st.route(distributing) && Element::route_decode(st, e);
                Job *job = ok ? dynamic_cast<Job *>(e) : nullptr;
                {
                    std::lock_guard<std::mutex> g(eastLock);
                    received.push_back(std::to_string(distributing) + " " + (job ? job->id().chars() : ""));
                }
                if (e) Element::free_decoded(e);
                st.skiprecord();
                std::string jcf;
                if (!ok || !pool::peer_reply(st, 1) || !pool::peer_receive_file(st, jcf)) return false;
                pool::peer_reply(st, 1);
                pool::peer_reply(st, 0);
                return false;
            }));
        ASSERT_TRUE(east->bound());
    }
    std::vector<std::string> receivedSoFar() {
        std::lock_guard<std::mutex> g(eastLock);
        return received;
    }

    std::unique_ptr<pool::LinkServer> east;
    std::mutex eastLock;
    std::vector<std::string> received;  // "distributing id"
};

TEST_F(RemoteReception, AJobFromEastIsStoredUnderAKeyOfThisDaemonAndReachesTheNegotiator) {
    Send s;
    s.identity = "1767000000.5.0badcafe";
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

    // Sent again while stored (its sender stopped before it let its copy
    // go): the sender hears that this daemon holds the job, by the
    // identity it gave it, and the stored job is left as it was, with no
    // refusal for the command.
    Send again;
    again.identity = s.identity;
    send(again);
    EXPECT_EQ(again.first, 7);
    EXPECT_EQ(again.shown, s.identity);
    EXPECT_TRUE(pool::Pool::waitLog(
        mc.schedd("west"),
        "Job eastsub.777 of cluster east was taken in here before; the sender is told so.\n"))
        << log();
    EXPECT_EQ(pool::count_of(log(), "is a duplicate"), 0) << log();
    EXPECT_EQ(heard(-1).find("2539-841"), std::string::npos);
    EXPECT_EQ(spool_files(spool(), key).size(), 2u);
    EXPECT_EQ(received_key(spool()), key);

    // A job of that identifier that is not known as the one stored (its
    // sender gives another identity, or none: a sender started on an empty
    // spool numbers its jobs from 1 again) is refused as a duplicate; the
    // stored job is left as it was.
    for (const char *other : {"1767000999.5.0badcafe", ""}) {
        SCOPED_TRACE(other);
        ret.clear();
        Send another;
        another.identity = other;
        send(another);
        EXPECT_EQ(another.first, 3) << log();
        EXPECT_NE(heard(-1).find("2539-841 The Schedd cannot insert job eastsub.777"), std::string::npos);
        EXPECT_EQ(spool_files(spool(), key).size(), 2u);
    }
    EXPECT_EQ(pool::count_of(log(), "is not known here as the job of that identifier held here"), 2) << log();

    // After a restart the job is still this daemon's.
    kill(mc.schedd("west").pid, SIGKILL);
    pool::Pool::waitExit(mc.schedd("west"));
    startSchedd();
    EXPECT_EQ(spool_files(spool(), key).size(), 2u) << log();
}

TEST_F(RemoteReception, RefusalsKeepNothing) {
    struct Case {
        const char *what;
        std::function<void(Send &)> shape;
        int first, second;
        const char *text;  // what the submitting command hears ("" nothing)
        int cmd;
    } cases[] = {
        {"no cluster record", [](Send &s) { s.cluster_record = false; }, 2, -9, "", 0},
        {"not from east's outbound host", [](Send &s) { s.from = "127.0.0.1"; }, 5, -9,
         "cvsubmit: 2539-845 The selected inbound Schedd 127.0.0.41 is not configured to receive remote jobs "
         "from "
         "cluster east.",
         34},
        {"a record that names another sender", [](Send &s) { s.sending = "north"; }, 5, -9, "2539-845", 34},
        {"executables that do not arrive", [](Send &s) { s.bad_executables = true; }, 1, 0,
         "cvsubmit: 2539-838 The remote Schedd 127.0.0.41 cannot receive the executables", 34},
        {"a root job", [](Send &s) { s.user = "root"; }, 1, 0, "is root on cluster west", 34},
        {"a moved root job",
         [](Send &s) {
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
    const std::string q =
        pool::run(mc.pool("west"), "cvq", {}, "", "", {"CV_MACHINE_NAME=" + mc.cluster("west").address}).out;
    EXPECT_EQ(q.find("eastsub."), std::string::npos) << q;
}

TEST_F(RemoteReception, AnOlderPeerAndAMovedJob) {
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
    // Held by its user before the move marked it (0x2): held here too.
    moved.moved_flags = 0x2 | 0x10;
    send(moved);
    EXPECT_EQ(moved.third, 0) << log();
    std::string q;
    for (int i = 0; i < 75 && q.find(" 1 held") == std::string::npos; ++i) {
        q = pool::run(mc.pool("west"), "cvq", {"-f", "%id", "%st"}, "", "",
                      {"CV_MACHINE_NAME=" + mc.cluster("west").address})
                .out;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const size_t at = q.find("eastsub.2.0 ");
    ASSERT_NE(at, std::string::npos) << q << log();
    EXPECT_NE(q.substr(at, q.find('\n', at) - at).find(" H"), std::string::npos) << q;
    const std::vector<pool::Answer> got = ret.waitRc(0);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().cmd, 143);
    // The answer of a move names the job and the daemon of the cluster it
    // left that still holds it (the move ends there).
    EXPECT_EQ(got.back().flags, 1);
    EXPECT_EQ(got.back().movedJob, "eastsub.902");
    EXPECT_EQ(got.back().movedFrom, "easthome");
    EXPECT_NE(got.back().text.find("Job eastsub.902 has been submitted to cluster \"west\""),
              std::string::npos);
}

TEST_F(RemoteReception, TheSecondReceptionOfOneJobWaitsForTheFirst) {
    Send second;
    second.identity = "1767000000.9.12345678";
    std::future<void> later;
    Send first;
    first.identity = second.identity;
    first.after_first = [&] {
        // The first reception holds the identifier: the second waits.
        later = std::async(std::launch::async, [&] { send(second); });
        for (int i = 0; i < 500 && pool::count_of(log(), "RemoteJobCmd: job eastsub.777 is received.") < 2;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(second.first, -9) << "the second reception did not wait";
    };
    send(first);
    EXPECT_EQ(first.second, 1) << log();
    later.wait();
    // By then the first took the job in: the second hears that it is held.
    EXPECT_EQ(second.first, 7) << log();
}

TEST_F(RemoteReception, AStalledSenderDoesNotHoldTheJob) {
    // Transactions may take two seconds here.
    pool::Pool::stop(mc.schedd("west"));
    mc.writeConfig("west", "BIN = " + std::string(CV_BINARY_DIR) +
                               "/nodetools\nTRANSACTION_TIMEOUT = 2\n"
                               "SCHEDD_DEBUG = D_FULLDEBUG D_TESSEL D_SCHEDD\n");
    for (const char *f : {"/corv.conf", "/corv.admin"}) chmod((mc.pool("west").dir + f).c_str(), 0644);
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

TEST_F(RemoteReception, AReceptionKilledHalfWayLeavesNothingAfterARestart) {
    Send s;
    s.crash_after_executables = true;
    send(s);
    ASSERT_EQ(s.first, 1);
    EXPECT_FALSE(spool_files(spool()).empty()) << "the executable was in the spool when the daemon died";
    startSchedd();
    ASSERT_TRUE(pool::Pool::waitLog(mc.schedd("west"), "init_wakeup_timers:")) << log();
    EXPECT_TRUE(spool_files(spool()).empty()) << log();
    const std::string q =
        pool::run(mc.pool("west"), "cvq", {}, "", "", {"CV_MACHINE_NAME=" + mc.cluster("west").address}).out;
    EXPECT_EQ(q.find("eastsub."), std::string::npos) << q;
    // The job can be sent again.
    Send again;
    send(again);
    EXPECT_EQ(again.third, 0) << log();
}

TEST_F(DistributedReception, ADistributedCopyComesWithoutExecutablesAndGoesToTheNegotiatorOnly) {
    Send s;
    s.id = "eastsub.950";
    s.distributing = 1;
    send(s);
    EXPECT_EQ(s.first, 1) << log();
    EXPECT_EQ(s.second, 1) << log();
    EXPECT_EQ(s.third, 0) << log();
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("west"), "SA: delete the distributing SA job eastsub.950"))
        << log();
    EXPECT_TRUE(
        pool::Pool::waitLog(mc.schedd("west"), "JOB_NEW: Job eastsub.950 sent to the central manager"))
        << log();
    // Not this daemon's job: nothing of it in the job queue file, no
    // executable, no return data for the user.
    EXPECT_EQ(pool::count_of(log(), "Receiving executables."), 0);
    for (const std::string &f : spool_files(spool())) EXPECT_EQ(f.find(".ickpt."), std::string::npos) << f;
    EXPECT_TRUE(ret.waitRc(0, 500).empty());
    pool::Pool::stop(mc.schedd("west"));
    startSchedd();
    ASSERT_TRUE(pool::Pool::waitLog(mc.schedd("west"), "init_wakeup_timers:")) << log();
    EXPECT_EQ(pool::count_of(log(), "doScanQueueJob: Job eastsub.950"), 0) << "stored in the job queue file";
}

// A scale-across job east submitted to west (the main cluster) is
// distributed on the central manager's order: a name no stanza gives is
// reported back (183, reason 0, the first step), east gets the copy over
// the link (137, distributing 1), and east is a cluster of the job's step
// (east's central manager is sent the job when it asks for its jobs,
// 181). The same order from a user is filtered.
TEST_F(DistributionOrder, TheOrderSendsACopyToEachClusterAndReportsTheOthers) {
    playEast();
    Send s;
    s.id = "eastsub.960";
    s.scale_across = true;
    send(s);
    ASSERT_EQ(s.third, 0) << log();
    ASSERT_TRUE(cm->got.waitFor(7, "")) << log();

    EXPECT_EQ(order("eastsub.960", {"unknown", "east"}), 0) << log();
    for (int i = 0; i < 200 && (receivedSoFar().empty() || failuresSoFar().empty()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(failuresSoFar(), std::vector<std::string>{"eastsub.960.0 unknown 0"}) << log();
    EXPECT_EQ(receivedSoFar(), std::vector<std::string>{"1 eastsub.960"}) << log();

    // East's central manager asks for the jobs that have a part in east.
    std::vector<std::unique_ptr<pool::LinkPump>> link;
    const int fd = pool::link_connect(mc.cluster("west").address, mc.cluster("west").secure_schedd_port,
                                      mc.cluster("east").keys, link);
    ASSERT_GE(fd, 0);
    {
        const std::string code = pool::code_record(181, CV_KIND_CM, CV_KIND_SCHEDD);
        ASSERT_EQ(write(fd, code.data(), code.size()), ssize_t(code.size()));
        NetRecordStream ask(new FileDesc(fd), true);
        ask.encode();
        string name("east");
        ASSERT_TRUE(ask.route(name) && ask.endofrecord(true));
        EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("west"), "RemoteSendAllJobs completed, sent 1 jobs."))
            << log();
    }

    // A user's order: filtered, nothing sent.
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(2);
        order("eastsub.960", {"unknown", "east"}, false);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("west"), "Filter prevented transaction from executing."))
        << log();
    EXPECT_EQ(failuresSoFar().size(), 1u);
    EXPECT_EQ(receivedSoFar().size(), 1u);
}

}  // namespace
