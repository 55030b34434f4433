// The job queue daemon's side of a command another cluster sends: the
// route header of its queries, how a query attempt ends by the answer the
// central manager gives and how many attempts each query makes, what the
// user mapper exit's end means, and the cvq -s child.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "../TestUser.h"
#include "tests/support/PeerListener.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/ClusterRecord.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/model/RemoteCmdParms.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvMungeDaemon.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/ReturnData.h"
#include "cvapi/threads/Process.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/multicluster/RemoteCommands.h"
#include "served_testutil.h"

namespace {

RemoteCmdParms *route(const char *target) {
    RemoteCmdParms *r = new RemoteCmdParms();
    r->orighostname = "nodeA1";
    r->origcluster = "A";
    r->localoutboundschedd = "gwA";
    r->remotecluster = "B";
    r->remoteinboundschedd = "gwB";
    r->targethostname = target;
    return r;
}

QueryParms *query(const char *target = "") {
    QueryParms *q = new QueryParms();
    q->query_flags = QueryParms::QUERY_ALL;
    q->remote_cmd_parms = route(target);
    return q;
}

TEST(RemoteQueryTest, TheRouteHeaderHasAFourthGroupForANamedHost) {
    std::unique_ptr<RemoteCmdParms> none(route("")), named(route("nodeB7"));
    EXPECT_EQ(std::string("[nodeA1]->[A:gwA]->[B:gwB]"), makeQueryDebugHeader(none.get()).chars());
    EXPECT_EQ(std::string("[nodeA1]->[A:gwA]->[B:gwB]->[nodeB7]"), makeQueryDebugHeader(named.get()).chars());
}

// One attempt against a central manager whose answer the test wrote in
// advance: `write` fills the answer record.
template <class T>
void attempt(T &tx, const std::function<void(CvStream &)> &write, int &status, int &rc) {
    testutil::SocketPair p;
    p.peer->encode();
    write(*p.peer);
    p.peer->endofrecord(true);
    // As a queue's fresh connection: its input side readied.
    p.mine->position();
    tx.setStream(p.mine);
    tx.setStatus(1);
    tx.do_command();
    status = tx.status();
    rc = tx.transaction_rc;
    tx.setStream(nullptr);
}

TEST(RemoteQueryTest, AnAttemptEndsByTheAnswerAndTheEndMarkerNeverMatters) {
    auto records = [](int n, int marker) {
        return [n, marker](CvStream &s) {
            for (int i = 0; i < n; ++i) {
                CvClusterRecord c;
                c.name = "B";
                c.serving_cm = "elsewhere";
                Element::route_encode(s, &c);
            }
            if (marker >= 0) {
                Element *end = Element::allocate_int(marker);
                Element::route_encode(s, end);
                end->deallocate();
            }
        };
    };
    const struct {
        const char *what;
        int records, marker;
        int status, rc;
    } cases[] = {
        {"two records, marker 1", 2, 1, 1, 0},
        {"none, marker 0", 0, 0, 1, 0},
        {"one, a job queue daemon's marker 9", 1, 9, 1, 0},
        {"cut before the marker", 2, -1, 0, -5},
    };
    for (const auto &c : cases) {
        QueryClustersCmdOutboundTransaction tx(query());
        int status = -1, rc = -1;
        attempt(tx, records(c.records, c.marker), status, rc);
        EXPECT_EQ(c.status, status) << c.what;
        EXPECT_EQ(c.rc, rc) << c.what;
        EXPECT_EQ(c.status == 0, std::string(tx.errorText.chars())
                                         .find("2539-859 The Cluster route from the central "
                                               "manager failed") != std::string::npos)
            << c.what << ": " << tx.errorText.chars();
    }
    // A multi-cluster answer with a negative count is a complete answer
    // with -5.
    QueryMClusterCmdOutboundTransaction mc(query());
    int status = -1, rc = -1;
    attempt(
        mc,
        [](CvStream &s) {
            int n = -1;
            s.route(n);
        },
        status, rc);
    EXPECT_EQ(1, status);
    EXPECT_EQ(-5, rc);
    EXPECT_NE(std::string(mc.errorText.chars()).find("2539-856"), std::string::npos);
}

TEST(RemoteQueryTest, EachQueryGivesUpAfterItsLastRetryWithTheCountAndMinusNine) {
    struct Case {
        const char *what;
        std::function<RemoteQueryOutboundTransaction *()> make;
        int attempts;
        int rc;
    };
    const Case cases[] = {
        {"machines", [] { return new QueryMachinesCmdOutboundTransaction(query()); }, 6, -9},
        {"clusters", [] { return new QueryClustersCmdOutboundTransaction(query()); }, 6, -9},
        {"classes", [] { return new QueryClassesCmdOutboundTransaction(query()); }, 6, -9},
        {"Vel Quon", [] { return new QueryVqCmdOutboundTransaction(query()); }, 6, -9},
        {"multi-cluster", [] { return new QueryMClusterCmdOutboundTransaction(query("nodeB7")); }, 6, -9},
        {"jobs", [] { return new QueryRemoteJobOutboundTransaction(query()); }, 4, -9},
    };
    for (const Case &c : cases) {
        std::unique_ptr<RemoteQueryOutboundTransaction> tx(c.make());
        for (int i = 1; i < c.attempts; ++i)
            EXPECT_EQ(OutboundTransAction::REINIT_AGAIN, tx->reInit(i)) << c.what << i;
        EXPECT_EQ(OutboundTransAction::REINIT_DROP, tx->reInit(c.attempts)) << c.what;
        EXPECT_EQ(c.rc, tx->transaction_rc) << c.what;
    }
    // The give-up message counts the attempts and keeps the earlier ones'.
    QueryMachinesCmdOutboundTransaction tx(query());
    int status = -1, rc = -1;
    attempt(
        tx, [](CvStream &) {}, status, rc);
    EXPECT_EQ(0, status);
    for (int i = 1; i <= 6; ++i) tx.reInit(i);
    const std::string text = tx.errorText.chars();
    EXPECT_NE(text.find("[nodeA1]->[A:gwA]->[B:gwB]: 2539-859 The Machine route"), std::string::npos) << text;
    EXPECT_NE(
        text.find(
            "2539-858 The remote Schedd tried to send the remote request to the central manager 6 times."),
        std::string::npos)
        << text;
    // A failed decode set -5: the give-up keeps it.
    EXPECT_EQ(-5, tx.transaction_rc);
}

TEST(UserMapperTest, TheReturnCodeByExitStatusAndSignal) {
    const struct {
        int status;
        int rc;
    } cases[] = {
        {0 << 8, 0},          {1 << 8, 1},    {128 << 8, 128},
        {129 << 8, -127},     {255 << 8, -1}, {SIGKILL, -1},  // a signal fails, whatever the exit printed
        {SIGTERM | 0x80, -1},
    };
    for (const auto &c : cases) EXPECT_EQ(c.rc, user_mapper_return_code(c.status)) << c.status;
}

class TestDaemon : public LmDaemon {
  public:
    TestDaemon() : LmDaemon(1) {}
};

int signal_thread() {
    static int once = (Thread::register_signal_handler(SIGCHLD, &Process::handle), Thread::running_count());
    return once;
}

struct ExitDir {
    std::string dir;
    ExitDir() {
        char t[] = "/tmp/schedd-remotecmd.XXXXXX";
        dir = mkdtemp(t);
        chmod(dir.c_str(), 0755);
        mkdir((dir + "/bin").c_str(), 0755);
    }
    ~ExitDir() { std::system(("rm -rf " + dir).c_str()); }
    void program(const std::string &path, const std::string &body) {
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
    }
    void configure(const std::string &mapper) {
        const std::string conf = dir + "/corv.conf";
        std::ofstream(conf) << "ADMIN_FILE = corv.admin\nLOG = " << dir << "\nRELEASEDIR = " << dir
                            << "\nCLUSTER_USER_MAPPER = " << mapper << "\nCLUSTER_EXIT_TIMEOUT = 2\n";
        std::ofstream(dir + "/corv.admin") << "default: type = class\ndefault: type = user\ndefault: type = "
                                              "group\ndefault: type = machine\n";
        string why;
        ASSERT_EQ(CvConfigTree::read(conf.c_str(), &why), 0) << why.chars();
    }
};

TEST(UserMapperTest, TheMappedNameOrTheFailureByHowTheExitEnds) {
    testutil::TestUser u;
    if (!u.ok) GTEST_SKIP() << u.why;
    signal_thread();
    ExitDir d;
    const std::string exit_path = d.dir + "/mapper";
    d.configure(exit_path);
    TestDaemon daemon;
    const struct {
        const char *what;
        const char *body;
        int result;
        const char *mapped;
        const char *text;
    } cases[] = {
        {"status 0", "echo \"$1-$2-$3\"\n", 0, "corvtest-A-1", ""},
        {"status 1 is a success", "echo mapped; echo more; exit 1\n", 0, "mapped", ""},
        {"status 255", "echo mapped; exit 255\n", -1, "", "2539-832 The user mapper program "},
        {"nothing printed", "exit 0\n", -1, "", "2539-831"},
        // The first failure is the one the caller hears.
        {"nothing printed, then status 255", "exit 255\n", -1, "", "2539-831"},
        {"an empty first line", "echo; echo second\n", 0, "", ""},
        {"a signal", "echo mapped; kill -9 $$\n", -1, "", "failed with rc = -1"},
        {"past its time-out", "echo mapped; sleep 30\n", -1, "",
         "did not end within 2 seconds and was killed"},
        {"much error output first",
         "i=0; while [ $i -lt 2000 ]; do echo errorline-errorline-errorline >&2; "
         "i=$((i+1)); done; echo big\n",
         0, "big", ""},
    };
    for (const auto &c : cases) {
        d.program(exit_path, c.body);
        string user("corvtest"), cluster("A"), mapped, message;
        const int rc = daemon.userMapperProcess(user, cluster, mapped, message);
        EXPECT_EQ(c.result, rc) << c.what << ": " << message.chars();
        EXPECT_EQ(std::string(c.mapped), mapped.chars()) << c.what;
        EXPECT_NE(std::string(message.chars()).find(c.text), std::string::npos)
            << c.what << ": " << message.chars();
    }
    // A path that cannot be run is not started.
    unlink(exit_path.c_str());
    string user("corvtest"), cluster("A"), mapped, message;
    EXPECT_EQ(-1, daemon.userMapperProcess(user, cluster, mapped, message));
    EXPECT_NE(std::string(message.chars())
                  .find("2539-826 The Schedd cannot access the cluster_user_mapper "
                        "installation exit"),
              std::string::npos)
        << message.chars();
}

TEST(CvqSummaryTest, CvqRunsWithEachIdentifierAsOneArgumentAndAllItsOutputComesBack) {
    testutil::TestUser u;
    if (!u.ok) GTEST_SKIP() << u.why;
    signal_thread();
    ExitDir d;
    d.configure("");
    TestDaemon daemon;
    string cluster("B"), output;
    string none("");
    // No cvq in the program directory.
    EXPECT_EQ(-1, daemon.cvqsProcess(none, cluster, output));
    EXPECT_NE(std::string(output.chars()).find("2539-834 The Schedd cannot access the Corvane cvq binary"),
              std::string::npos)
        << output.chars();
    // cvq prints its arguments, then more than a pipe holds on each output,
    // and fails: the result is 0 with everything, standard output first.
    d.program(d.dir + "/bin/cvq",
              "for a in \"$@\"; do echo \"arg:$a\"; done\n"
              "i=0; while [ $i -lt 3000 ]; do echo out-$i; echo err-$i >&2; i=$((i+1)); done; exit 3\n");
    string steps("nodeB7.3 nodeB7.4.0 ");
    output = "";
    EXPECT_EQ(0, daemon.cvqsProcess(steps, cluster, output));
    const std::string out = output.chars();
    EXPECT_EQ(0u, out.find("arg:-s\narg:nodeB7.3\narg:nodeB7.4.0\nout-0\n")) << out.substr(0, 200);
    EXPECT_NE(out.find("out-2999\nerr-0\n"), std::string::npos);
    EXPECT_EQ(out.size() - 9, out.rfind("err-2999\n"));
    // An identifier that would be an option is refused before cvq runs.
    string option("nodeB7.3 -f/etc/passwd ");
    output = "";
    EXPECT_EQ(-1, daemon.cvqsProcess(option, cluster, output));
    EXPECT_EQ(std::string::npos, std::string(output.chars()).find("arg:"));
    // An empty list runs cvq with -s alone.
    output = "";
    EXPECT_EQ(0, daemon.cvqsProcess(none, cluster, output));
    EXPECT_EQ(0u, std::string(output.chars()).find("arg:-s\nout-0\n"));
}

}  // namespace

namespace {

// The outbound job queue daemon of cluster A, played by the test: every
// answer (RemoteReturnCmd 136) that reaches it.
struct ReturnSink {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<int, std::string>> got;  // rc, text
    pool::PeerListener listener{0, [this](int code, CvConnStream &s) { return serve(code, s); }};

    bool serve(int code, CvConnStream &s) {
        Element *e = nullptr;
        ReturnData *rd = nullptr;
        if (code == 136 && Element::route_decode(s, e)) rd = dynamic_cast<ReturnData *>(e);
        s.skiprecord();
        int ack = rd ? 1 : 0;
        s.encode();
        const bool ok = s.route(ack) && s.endofrecord(true);
        if (rd) {
            std::lock_guard<std::mutex> g(m);
            got.push_back({rd->_rc, rd->_messages.chars()});
        }
        if (e) e->deallocate();
        cv.notify_all();
        return ok;
    }
    // The next answer (false when none came within `ms`).
    bool next(int &rc, std::string &text, int ms = 10000) {
        std::unique_lock<std::mutex> g(m);
        if (!cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return !got.empty(); })) return false;
        rc = got.front().first;
        text = got.front().second;
        got.erase(got.begin());
        return true;
    }
};

// Cluster B's job queue daemon, which performs a cancel of cluster A: the
// answer to A by what B's central manager replied, and after the last
// attempt.
class UserCmdAnswers : public ::testing::Test {
  protected:
    void SetUp() override {
        char t[] = "/tmp/schedd-usercmd.XXXXXX";
        dir = mkdtemp(t);
        mkdir((dir + "/munge").c_str(), 0700);
        if (munge.start((dir + "/munge").c_str()) != 0) GTEST_SKIP() << munge.error().chars();
        setenv("CV_MUNGE_SOCKET", munge.socketPath().chars(), 1);
        std::ofstream(dir + "/corv.conf") << "ADMIN_FILE = corv.admin\nLOG = " << dir << "\n";
        std::ofstream(dir + "/corv.admin")
            << "default: type = class\ndefault: type = user\ndefault: type = group\ndefault: type = machine\n"
            << "A: type = cluster\n    inbound_hosts = 127.0.0.1\n    outbound_hosts = 127.0.0.1\n"
            << "    inbound_schedd_port = " << sink.listener.port << "\n"
            << "B: type = cluster\n    local = true\n    inbound_hosts = 127.0.0.1\n    outbound_hosts = "
               "127.0.0.1\n";
        string why;
        ASSERT_EQ(CvConfigTree::read((dir + "/corv.conf").c_str(), &why), 0) << why.chars();
        daemon.reset(new TestDaemon());
    }
    void TearDown() override {
        daemon.reset();
        unsetenv("CV_MUNGE_SOCKET");
        munge.stop();
        std::system(("rm -rf " + dir).c_str());
    }
    static CmdParms *cancel() {
        CvCancelParms *p = new CvCancelParms();
        p->remote_cmd_parms = route("");
        p->remote_cmd_parms->orighostname = "127.0.0.1";
        p->remote_cmd_parms->origsocketport = 4711;
        p->remote_cmd_parms->localoutboundschedd = "127.0.0.1";
        return p;
    }

    // Fails the three retries and the last attempt of `tx`: whether the
    // sink then got an answer (in answer and text).
    template <class T>
    bool giveUp(T &tx, int &answer, std::string &text) {
        for (int i = 1; i <= 3; ++i) EXPECT_EQ(OutboundTransAction::REINIT_AGAIN, tx.reInit(i)) << i;
        EXPECT_EQ(OutboundTransAction::REINIT_DROP, tx.reInit(4));
        return sink.next(answer, text);
    }

    std::string dir;
    CvMungeDaemon munge;
    ReturnSink sink;
    std::unique_ptr<TestDaemon> daemon;
};

TEST_F(UserCmdAnswers, TheAnswerByTheCentralManagersReplyAndAfterTheLastAttempt) {
    const std::string sent = "The remote command has been sent to the central manager in cluster B.\n";
    const struct {
        int reply;
        int rc;
        const char *text;
    } cases[] = {
        {0, 1, sent.c_str()},
        // Refusals keep the central manager's result, which the command
        // prints as it would a local one.
        {-1, -1, ""},
        {-2, -2, ""},
        {-3, -3, ""},
        {-4, -4, ""},
        // A reply no central manager gives is a refusal, never "sent".
        {1, -1, ""},
        {7, -1, ""},
        {-12, -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        UserCmdOutboundTransaction tx(39, cancel());
        int status = -1, rc = -1;
        attempt(
            tx,
            [&](CvStream &s) {
                int v = c.reply;
                s.route(v);
            },
            status, rc);
        EXPECT_EQ(1, status);
        EXPECT_EQ(0, rc);
        int answer = 0;
        std::string text;
        ASSERT_TRUE(sink.next(answer, text));
        EXPECT_EQ(c.rc, answer);
        EXPECT_EQ(c.text, text);
    }

    // No reply: the attempt failed and nothing is answered yet; three more
    // attempts, then 2539-849 with -9.
    UserCmdOutboundTransaction tx(39, cancel());
    int status = -1, rc = 0;
    attempt(
        tx, [](CvStream &) {}, status, rc);
    EXPECT_EQ(0, status);
    EXPECT_EQ(-1, rc);
    int answer = 0;
    std::string text;
    ASSERT_TRUE(giveUp(tx, answer, text));
    EXPECT_EQ(-9, answer);
    EXPECT_EQ(
        "RemoteCmd: 2539-849 The Schedd failed to send the remote command to the central manager in cluster "
        "B.\n",
        text);
    EXPECT_FALSE(sink.next(answer, text, 500)) << "one answer only: " << text;
}

TEST_F(UserCmdAnswers, AJobQueryThatGivesUpTellsTheCommandWhy) {
    // The queue to A's outbound daemon sends in the caller's thread: the
    // reply goes out as it stands when it is handed over.
    cv_peer_queue("Corv_schedd", "127.0.0.1", sink.listener.port)->setSynchronous(1);
    QueryParms *q = query();
    q->remote_cmd_parms->orighostname = "127.0.0.1";
    q->remote_cmd_parms->origsocketport = 4711;
    q->remote_cmd_parms->localoutboundschedd = "127.0.0.1";
    q->remote_cmd_parms->queryorigcmd = 31;
    QueryRemoteJobOutboundTransaction tx(q);
    int answer = 0;
    std::string text;
    const bool answered = giveUp(tx, answer, text);
    cv_peer_queue("Corv_schedd", "127.0.0.1", sink.listener.port)->setSynchronous(0);
    ASSERT_TRUE(answered);
    EXPECT_EQ(-9, answer);
    EXPECT_EQ(
        "[127.0.0.1]->[A:127.0.0.1]->[B:gwB]: 2539-858 The remote Schedd tried to send the remote request to "
        "the Schedd or CM 4 times. Giving up.\n",
        text);
}

}  // namespace
