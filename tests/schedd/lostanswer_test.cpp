// A served transaction whose answer never reaches its peer (the peer
// closed the connection once its request was written) ends failed, so that
// its command driver counts the failure and lets the connection go; the
// same request answered ends well. For the orders between the clusters'
// daemons and from the central manager: ClusterFailure (187),
// RemoteMailCmd (139), ForwardMailCmd (149), MoveJob (143),
// RemoveMovedJobCmd (144), RemoveDuplicateRemoteJobCmd (148) and
// CopyOutputFilesCmd (58, here refused: no such job was sent away).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/Vector.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/MoveJobParms.h"
#include "cvapi/objects/Element.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/multicluster/ClusterFailure.h"
#include "schedd/multicluster/CopyOutputFiles.h"
#include "schedd/multicluster/MoveJob.h"
#include "schedd/multicluster/RemoteMail.h"
#include "served_testutil.h"

namespace {

// Sends seven kinds of request to inbound transactions, each once with a peer that reads the
// answer and once with a peer that has shut its socket, and compares the final status. A table row
// names the transaction type, its code and a function that writes the request body; ended_with
// does the rest for both runs. The cluster configuration is written to a scratch directory and
// read once for the suite, before any daemon is built, and the directory is deleted after the last
// daemon is gone.
struct Config {
    Config() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char t[] = "/tmp/schedd-lostanswer.XXXXXX";
        dir = mkdtemp(t);
        std::ofstream(dir + "/corv.conf") << "ADMIN_FILE = corv.admin\nLOG = " << dir << "\n";
        std::ofstream(dir + "/corv.admin") << "default: type = class\ndefault: type = user\n"
                                              "default: type = group\ndefault: type = machine\n"
                                              "main: type = cluster\n    local = true\n"
                                              "east: type = cluster\n    central_managers = localhost\n";
        string why;
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // read is recorded and the suite goes on.
        EXPECT_EQ(CvConfigTree::read((dir + "/corv.conf").c_str(), &why), 0) << why.chars();
    }
    ~Config() {
        // The empty branch only uses up the result of system; a failed cleanup does not fail the
        // test.
        if (system(("rm -rf '" + dir + "'").c_str()) != 0) {
        }
    }
    std::string dir;
};

// The daemon, its mails kept rather than sent.
class QuietDaemon : public LmDaemon {
  public:
    QuietDaemon() : LmDaemon(1) {}
    void sendRemoteMail(string &, string &, string &, string &, string *) override { ++mails; }
    int mails = 0;
};

void put_string(NetRecordStream &s, const char *v) {
    // route needs an object it can refer to, hence the local copy of the literal.
    string x(v);
    s.route(x);
}

void mail_body(NetRecordStream &s) {
    // The fields carry no names on the stream, so their order is the format; both mail requests
    // share it.
    for (const char *f : {"east", "u1", "sub.east", "h.1", "the body"}) put_string(s, f);
}

// One request, answered or not: the status the transaction ended with.
template <class T>
int ended_with(int code, const std::function<void(NetRecordStream &)> &body, bool peer_listens) {
    testutil::Served<T> tx(0, "127.0.0.1", code);
    tx.peer->encode();
    body(*tx.peer);
    // The whole request is flushed before the shutdown below, so the transaction can still read it
    // and only the answer is lost.
    tx.peer->endofrecord(true);
    // shutdown ends the connection in both directions but leaves the descriptor open, so the peer
    // stream still owns it.
    if (!peer_listens) ::shutdown(tx.peer->get_fd(), SHUT_RDWR);
    tx.run();
    // The answer is read only when the peer listens; after the shutdown there is none to read.
    if (peer_listens) tx.answer();
    tx.finish();
    return tx.tx->status();
}

class LostAnswer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { config = new Config(); }
    static void TearDownTestSuite() {
        delete config;
        config = nullptr;
    }
    void SetUp() override { d.reset(new QuietDaemon()); }
    void TearDown() override {
        // Waits at most 300 times 10 ms, about 3 seconds, for running threads to end before the
        // daemon is destroyed under them.
        for (int i = 0; i < 300 && Thread::running_count() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        d.reset();
    }
    static Config *config;
    std::unique_ptr<QuietDaemon> d;
};
Config *LostAnswer::config;

TEST_F(LostAnswer, AnOrderWhoseAnswerCannotBeSentEndsFailed) {
    struct Case {
        const char *name;
        // The function type hides the transaction class, so rows built on different ended_with
        // instances fit in one array.
        std::function<int(bool)> run;
    };
    const Case cases[] = {
        {"ClusterFailure",
         [](bool listens) {
             return ended_with<ClusterFailureInboundTransaction>(
                 187,
                 [](NetRecordStream &s) {
                     put_string(s, "east");
                     // No id is added, so the request names the cluster east and no jobs.
                     Vector<string> ids(0, 5);
                     ids.route(s);
                 },
                 listens);
         }},
        {"RemoteMailCmd",
         [](bool listens) { return ended_with<RemoteMailInboundTransaction>(139, mail_body, listens); }},
        {"ForwardMailCmd",
         [](bool listens) { return ended_with<ForwardMailInboundTransaction>(149, mail_body, listens); }},
        {"MoveJob",
         [](bool listens) {
             return ended_with<MoveJobInboundTransaction>(
                 143,
                 [](NetRecordStream &s) {
                     CvMoveJobParms p;
                     // No job is ever inserted into this daemon, so the answered run leaves no
                     // nohost.9 behind to change the second run.
                     p.job_id = "nohost.9";
                     p.cluster_name = "east";
                     Element::route_encode(s, &p);
                 },
                 listens);
         }},
        {"CopyOutputFilesCmd",
         [](bool listens) {
             return ended_with<CopyOutputFilesInboundTx>(
                 58,
                 [](NetRecordStream &s) {
                     Job job;
                     job.set_id("nohost.9");
                     ClusterInfo *ci = new ClusterInfo();
                     // main is the cluster the configuration marks as local.
                     ci->_submitting_cluster = "main";
                     job.setClusterInfo(ci);
                     Element::route_encode(s, &job);
                 },
                 listens);
         }},
        {"RemoveMovedJobCmd",
         [](bool listens) {
             return ended_with<RemoveMovedJobInboundTransaction>(
                 144,
                 [](NetRecordStream &s) {
                     put_string(s, "nohost.9");
                     int rc = 0;
                     s.route(rc);
                 },
                 listens);
         }},
        {"RemoveDuplicateRemoteJobCmd",
         [](bool listens) {
             return ended_with<RemoveDuplicateRemoteJobInboundTransaction>(
                 148, [](NetRecordStream &s) { put_string(s, "nohost.9"); }, listens);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both runs use the same daemon and the same body, so 1 against 0 can come only from the
        // peer's shutdown.
        EXPECT_EQ(c.run(true), 1);
        EXPECT_EQ(c.run(false), 0);
    }
}

}  // namespace
