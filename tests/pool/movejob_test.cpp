// Moving a waiting job of cluster A to cluster B with cvmovejob: A's real
// negotiator and job queue daemon (its outbound one for B); B's inbound
// job queue daemon is absent (B unreachable) or a listener that takes the
// connection and never answers (the move under way). The end of a move
// (RemoveMovedJob 144) and a duplicate remote job (148) are sent to A's
// job queue daemon as this cluster's daemons send them; mail is captured.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../TestUser.h"
#include "tests/support/mail_testutil.h"
#include "CommandRun.h"
#include "FakeMaster.h"
#include "MultiClusterPool.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/ReturnData.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/CvStream.h"

namespace {

// A job queue daemon's 144 or a central manager's 148: the job id, for 144
// the result; the answer is read.
class JobEndTx : public OutboundTransAction {
  public:
    JobEndTx(int code, const std::string &id, int result)
        : OutboundTransAction(code, STREAM), _id(id.c_str()), _rc(result) {
        setDestination(CV_KIND_SCHEDD);
        setRetryLimit(0);
    }
    int do_command() override {
        CvStream &s = *getStream();
        s.encode();
        bool ok = s.route(_id) && (code() != 144 || s.route(_rc)) && s.endofrecord(true);
        s.decode();
        ok = ok && s.route(answer);
        s.skiprecord();
        setStatus(ok ? 1 : 0);
        return ok;
    }
    int answer = 0;

  private:
    string _id;
    int _rc;
};

// A listener that takes connections and never answers.
struct Silent {
    int fd = -1;
    std::vector<int> conns;
    std::thread t;
    std::atomic<bool> stop{false};
    Silent(const std::string &address, int port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd, 8);
        t = std::thread([this] {
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 50) > 0) {
                    int c = accept(fd, nullptr, nullptr);
                    if (c >= 0) conns.push_back(c);
                }
            }
        });
    }
    ~Silent() {
        stop = true;
        t.join();
        for (int c : conns) ::close(c);
        ::close(fd);
    }
};

class MoveJob : public ::testing::Test {
  public:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemons and the users' commands";
        if (!u1.ok) GTEST_SKIP() << u1.why;
        if (!mc.ready()) GTEST_SKIP() << mc.why();
        mc.authorizeAll();
        for (const std::string &n : mc.names()) chmod(mc.pool(n).dir.c_str(), 0755);
        mc.writeConfigs("REMOTE_CMD_TIMEOUT = 10\n");
        mc.startNegotiator("A");
        ASSERT_TRUE(mc.waitNegotiator("A")) << log();
        mc.startSchedd("A");
        ASSERT_TRUE(mc.waitListening("A", mc.cluster("A").schedd_port)) << schedd_log();
    }
    std::string log() { return pool::read_file(mc.negotiator("A").log); }
    std::string schedd_log() { return pool::read_file(mc.schedd("A").log); }
    pool::CommandResult run(const std::string &cmd, const std::vector<std::string> &args,
                            const std::string &user) {
        return pool::run(mc.pool("A"), cmd, args, "", user, {"CV_MACHINE_NAME=" + mc.cluster("A").address});
    }
    // A job of u1 on A that waits there (no execution daemon): its id.
    std::string submit() {
        const std::string path = mc.pool("A").dir + "/job.cmd";
        pool::write_file(path,
                         "# @ executable = /bin/sleep\n# @ arguments = 600\n# @ initialdir = /tmp\n"
                         "# @ notification = never\n# @ queue\n");
        if (chown(path.c_str(), u1.uid, u1.gid) != 0) {
        }
        pool::CommandResult r = run("cvsubmit", {path}, u1.name);
        EXPECT_EQ(r.status, 0) << r.out << r.err << schedd_log();
        const std::string key = "The job \"";
        const size_t p = r.out.find(key);
        if (p == std::string::npos) return "";
        const size_t b = p + key.size();
        const std::string id = r.out.substr(b, r.out.find('"', b) - b);
        EXPECT_TRUE(pool::Pool::waitLog(mc.negotiator("A"), "Step " + id + ".0 enqueued", 20000)) << log();
        return id;
    }
    bool listed(const std::string &id) {
        pool::CommandResult r = run("cvq", {}, "");
        return r.out.find(id + ".0") != std::string::npos;
    }
    // 144 or 148 to A's job queue daemon from this cluster's daemon account;
    // the answer (-99: none).
    int tell(int code, const std::string &id, int result = 0) {
        setenv("CV_MUNGE_SOCKET", mc.pool("A").munge.socketPath().chars(), 1);
        JobEndTx *tx = new JobEndTx(code, id, result);
        tx->get_ref("test");
        MachineQueue *q = new MachineStreamQueue(nullptr, mc.cluster("A").schedd_port);
        q->setHost(mc.cluster("A").address.c_str());
        q->enQueue(tx);
        EXPECT_TRUE(q->waitIdle(20000));
        q->shutdown();
        q->rel_ref("test");
        unsetenv("CV_MUNGE_SOCKET");
        const int a = tx->status() ? tx->answer : -99;
        tx->rel_ref("test");
        return a;
    }
    // The negotiator queues job `id`'s step to be scheduled (its log from
    // `from` on).
    bool queuedAgain(const std::string &id, size_t from) {
        return pool::Pool::waitLog(mc.negotiator("A"), "Step " + id + ".0 enqueued globalwait IDLE", 20000,
                                   from);
    }
    // A second move of job `id` is refused as one under way.
    void refusedAsUnderWay(const std::string &id) {
        pool::CommandResult again = run("cvmovejob", {"-j", id, "-C", "B"}, "");
        EXPECT_EQ(again.status, 1);
        EXPECT_NE(again.out.find("2512-388 Cannot move job " + id +
                                 " because the job is already in the process of being moved."),
                  std::string::npos)
            << again.out << again.err << log();
    }
    std::vector<std::string> mails() { return testutil::captured_mails(mc.mailDir("A")); }

    testutil::TestUser u1;
    pool::MultiClusterPool mc{{"A", "B"}, 51};
};

// A move of a new job of u1 by an administrator, under way: B's inbound
// ports take the connection and never answer, the command waits in a
// thread of its own (the caller joins `mover`); `sent` once A's job queue
// daemon sets the job on its way to B.
struct Underway {
    explicit Underway(MoveJob &t)
        : b(t.mc.cluster("B").address, t.mc.cluster("B").schedd_port),
          bs(t.mc.cluster("B").address, t.mc.cluster("B").secure_schedd_port),
          id(t.submit()) {
        if (id.empty()) return;
        mover = std::thread([this, &t] { first = t.run("cvmovejob", {"-j", id, "-C", "B"}, ""); });
        sent = pool::Pool::waitLog(t.mc.schedd("A"), "Received request to send job to cluster B", 20000);
    }
    ~Underway() {
        if (mover.joinable()) mover.join();
    }
    Silent b, bs;
    std::string id;
    pool::CommandResult first;
    std::thread mover;
    bool sent = false;
};

// A user's move is refused by the negotiator and touches nothing. An
// administrator's move to an unreachable B fails and says so; the job
// stays on A, idle and schedulable, and a second move is taken again (not
// refused as one under way).
TEST_F(MoveJob, AUsersMoveIsRefusedAndAFailedMoveLeavesTheJobToBeMovedAgain) {
    const std::string id = submit();
    ASSERT_FALSE(id.empty());
    pool::CommandResult r = run("cvmovejob", {"-j", id, "-C", "B"}, u1.name);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(
        pool::Pool::waitLog(mc.negotiator("A"), "Corvane administrator must issue MoveJob command", 5000))
        << log();
    EXPECT_EQ(schedd_log().find("Sending MoveJob"), std::string::npos);

    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const size_t from = pool::Pool::logSize(mc.negotiator("A"));
        r = run("cvmovejob", {"-j", id, "-C", "B"}, "");
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("2539-837 The job"), std::string::npos) << r.out << r.err << schedd_log();
        EXPECT_EQ(r.out.find("2512-388"), std::string::npos) << r.out;
        EXPECT_TRUE(listed(id));
        // The release from hold that ends the failed move schedules the
        // step again.
        EXPECT_TRUE(queuedAgain(id, from)) << log().substr(from);
    }
}

// While a move is under way (B's inbound daemon does not answer), a second
// move is refused as one under way. Its end with 0 removes the job and
// mails the owner; with -1 (another job) the job is released and stays.
TEST_F(MoveJob, TheEndOfAMoveRemovesTheJobOrGivesItBack) {
    Underway u(*this);
    const std::string &id = u.id;
    ASSERT_FALSE(id.empty());
    const bool sent = u.sent;
    if (sent) {
        refusedAsUnderWay(id);

        const std::string other = submit();
        // An end for a job whose move is not under way changes nothing.
        EXPECT_EQ(tell(144, other, -1), 1);
        EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("A"), "Job " + other + " is not being moved", 10000))
            << schedd_log();

        EXPECT_EQ(tell(144, id, 0), 1);
        for (int i = 0; i < 200 && listed(id); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(listed(id)) << schedd_log();
        bool mailed = false;
        for (int i = 0; i < 100 && !mailed; ++i) {
            for (const std::string &m : mails())
                mailed = mailed || (m.find("Your job has been moved to cluster B.") != std::string::npos &&
                                    m.find("The job will be cancelled on cluster A.") != std::string::npos);
            if (!mailed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(mailed) << schedd_log();

        // A duplicate of a job that another cluster already holds: removed,
        // and the owner told why.
        // (The central manager holds the job of that name and hears nothing
        // of this removal.)
        EXPECT_EQ(tell(148, other), 1);
        EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("A"), "CLEAR_SPOOL: Job " + other + " removing", 20000))
            << schedd_log();
        bool told = false;
        for (int i = 0; i < 100 && !told; ++i) {
            for (const std::string &m : mails())
                told = told || m.find("but there is already a job with the same name on that cluster.") !=
                                   std::string::npos;
            if (!told) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(told) << schedd_log();
    }
    u.mover.join();
    EXPECT_TRUE(sent) << schedd_log();
    EXPECT_NE(u.first.status, 0);
}

// The marks of a move are on disk before the job leaves: a job queue
// daemon killed while the move is under way and started again still holds
// the job as being moved, and the move's end removes it.
TEST_F(MoveJob, AMoveUnderWaySurvivesARestartOfTheJobQueueDaemon) {
    Underway u(*this);
    const std::string &id = u.id;
    ASSERT_FALSE(id.empty());
    const bool sent = u.sent;
    if (sent) {
        kill(mc.schedd("A").pid, SIGKILL);
        EXPECT_TRUE(pool::Pool::waitExit(mc.schedd("A")));
        mc.startSchedd("A");
        ASSERT_TRUE(mc.waitListening("A", mc.cluster("A").schedd_port)) << schedd_log();
        EXPECT_TRUE(listed(id));
        EXPECT_EQ(tell(144, id, 0), 1);
        EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("A"), "Job " + id + " moved to B.", 20000)) << schedd_log();
    }
    u.mover.join();
    EXPECT_TRUE(sent) << schedd_log();
}

// A move whose order cannot reach the job's job queue daemon (killed):
// the command is told the daemon cannot be reached, and the job's step is
// given back to scheduling, so that a move once the daemon is back is not
// refused as one under way.
TEST_F(MoveJob, AnOrderThatCannotReachTheJobQueueDaemonGivesTheJobBack) {
    const std::string id = submit();
    ASSERT_FALSE(id.empty());
    kill(mc.schedd("A").pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(mc.schedd("A")));
    const size_t from = pool::Pool::logSize(mc.negotiator("A"));
    pool::CommandResult r = run("cvmovejob", {"-j", id, "-C", "B"}, "");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("2512-021 Cannot connect to Corv_schedd on host " + mc.cluster("A").address),
              std::string::npos)
        << r.out << r.err << log().substr(from);
    EXPECT_TRUE(queuedAgain(id, from)) << log().substr(from);
}

// A negotiator killed while a move is under way learns the move again
// from the job queue daemon's jobs (the daemon is told of the new
// negotiator as its master tells it): the step stays held (a second move
// is refused as one under way), and the move's failure at the other end
// gives the job back to this cluster's scheduling.
TEST_F(MoveJob, AMoveUnderWaySurvivesARestartOfTheNegotiator) {
    Underway u(*this);
    const std::string &id = u.id;
    ASSERT_FALSE(id.empty());
    const bool sent = u.sent;
    if (sent) {
        kill(mc.negotiator("A").pid, SIGKILL);
        ASSERT_TRUE(pool::Pool::waitExit(mc.negotiator("A")));
        const size_t from = pool::Pool::logSize(mc.negotiator("A"));
        mc.startNegotiator("A");
        ASSERT_TRUE(mc.waitNegotiator("A")) << log();
        const std::string &address = mc.cluster("A").address;
        setenv("CV_MUNGE_SOCKET", mc.pool("A").munge.socketPath().chars(), 1);
        {
            pool::DaemonConnection master(mc.cluster("A").schedd_port, CV_PROTOCOL_VERSION, CV_KIND_MASTER,
                                          address.c_str(), address.c_str());
            EXPECT_TRUE(master.send(67, pool::xdr_string(address)) && master.send(0, ""));
        }
        unsetenv("CV_MUNGE_SOCKET");
        const std::string step = "Step " + id + ".0 enqueued ";
        EXPECT_TRUE(pool::Pool::waitLog(mc.negotiator("A"), step + "HOLD", 30000, from))
            << log().substr(from);
        EXPECT_EQ(log().find(step + "globalwait IDLE", from), std::string::npos) << log().substr(from);

        refusedAsUnderWay(id);

        EXPECT_EQ(tell(144, id, -1), 1);
        EXPECT_TRUE(queuedAgain(id, from)) << log().substr(from) << schedd_log();
        EXPECT_TRUE(listed(id));
    }
    u.mover.join();
    EXPECT_TRUE(sent) << schedd_log();
}

// The other cluster's answer that it took the moved job in, over the
// link: A's job queue daemon (here the job's owner) ends the move and the
// job goes.
TEST_F(MoveJob, AMoveAnswerOverTheLinkEndsTheMove) {
    ASSERT_TRUE(mc.waitListening("A", mc.cluster("A").secure_schedd_port)) << schedd_log();
    Underway u(*this);
    const std::string &id = u.id;
    ASSERT_FALSE(id.empty());
    const bool sent = u.sent;
    if (sent) {
        MoveReturnData answer;
        answer._rc = 0;
        answer._cmd = 143;
        answer._flags = 1;
        answer._type = 0;
        answer._messages = "taken in\n";
        answer.jobId = id.c_str();
        answer.scheddHost = mc.cluster("A").address.c_str();
        CvMemStream body;
        body.encode();
        ASSERT_EQ(1, Element::route_encode(body, &answer));
        pool::TlsPeer peer(mc.cluster("B").keys);
        ASSERT_TRUE(peer.connect(mc.cluster("A").address, mc.cluster("A").secure_schedd_port))
            << schedd_log();
        ASSERT_TRUE(peer.send(pool::code_record(136, CV_KIND_SCHEDD, CV_KIND_SCHEDD) +
                              pool::xdr_record(std::string(body.data(), body.size()))));
        int ack = -99;
        EXPECT_TRUE(peer.readInt(ack)) << schedd_log();
        EXPECT_EQ(ack, 1);
        EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("A"), "Job " + id + " moved to B.", 20000)) << schedd_log();
        for (int i = 0; i < 200 && listed(id); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(listed(id)) << schedd_log();
    }
    u.mover.join();
    EXPECT_TRUE(sent) << schedd_log();
}

}  // namespace
