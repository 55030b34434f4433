// The process framework with a small test daemon on free loopback ports:
// transactions through a MachineQueue reach their handler with the
// sender's identity and their replies come back on the same connection,
// several of them in order over one connection; unknown codes and refused
// filters close the connection with a log line; a busy port is reported;
// datagrams are served; SIGHUP reaches handleSighup in the signal thread;
// -v prints the version line; the main loop runs the hooks in order.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <regex>

#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/CvSocket.h"
#include "cvapi/process/TransActionCounter.h"
#include "cvapi/streams/FileDesc.h"
#include "tests/support/process_testutil.h"

using namespace cvtest;

namespace {

// Runs a daemon inside the test process, with munged, a log capture and free ports. Members are
// destroyed in reverse order, so dir_ outlasts the others that work in it.
class ProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (munge_.start(dir_.path.c_str()) != 0) GTEST_SKIP() << munge_.error().chars();
        // The recorder is shared by the tests in this process, so what an earlier one left is
        // cleared before the daemon can add to it.
        recorder().clear();
        log_.reset(new LogCapture(dir_.path));
        // Must be set before startHere, which opens the ports.
        daemon_.with_dgram = true;
        ASSERT_EQ(daemon_.startHere(), 0);
        ASSERT_GT(daemon_.port, 0);
    }
    void TearDown() override {
        // Undoes the flags that the filter test sets, even if a failed assertion ended that test
        // early.
        Printer::defPrinter()->set_debug_flags(static_cast<dflags_t>(D_ALWAYS));
        daemon_.shutdown(0);
        // Connection threads may still write log lines, so they are waited for before the capture
        // is released.
        daemon_.waitForConnections(5000);
        log_.reset();
    }
    // Returns a new queue aimed at the daemon's stream port. The caller holds a reference and
    // gives it back with rel_ref("owner").
    MachineQueue *queue() {
        MachineQueue *q = new MachineStreamQueue(nullptr, daemon_.port);
        q->setHost("127.0.0.1");
        q->setRetryDelay(20);
        q->setTimeout(10000);
        return q;
    }

    TempDir dir_;
    CvMungeDaemon munge_;
    std::unique_ptr<LogCapture> log_;
    TestDaemon daemon_;
};

TEST_F(ProcessTest, QueuedTransactionsRunInOrderOverOneConnectionWithTheSendersIdentity) {
    MachineQueue *q = queue();
    // The counter covers the whole process and keeps earlier tests' connections, so only the
    // difference counts.
    long before = TransActionCounter::processCounter().getCount(TransActionCounter::CONNECTIONS);
    std::vector<EchoOutboundTransaction *> txs;
    q->drain();  // hold them back so that all leave in one burst
    for (int i = 0; i < 5; ++i) {
        EchoOutboundTransaction *tx = new EchoOutboundTransaction(i * 10, ("t" + std::to_string(i)).c_str());
        // The extra reference keeps the transaction alive once the queue has finished with it, so
        // that its reply can still be read. It is dropped at the end of the test.
        tx->get_ref("test");
        txs.push_back(tx);
        ASSERT_EQ(q->enQueue(tx), 1);
    }
    EXPECT_EQ(q->pending(), 5);
    q->unBlockQueue();
    ASSERT_EQ(q->waitIdle(10000), 1);

    std::vector<Seen> seen = recorder().copy();
    ASSERT_EQ(seen.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(seen[i].value, i * 10);
        EXPECT_EQ(seen[i].text, "t" + std::to_string(i));
        EXPECT_EQ(seen[i].uid, geteuid());
        EXPECT_EQ(seen[i].code, CODE_ECHO);
        // The reply travelled back on the same stream.
        EXPECT_EQ(txs[i]->reply, i * 10 + 1);
        EXPECT_EQ(txs[i]->reply_uid, static_cast<int>(geteuid()));
        // No transaction had to be started over, so the burst went through at the first attempt.
        EXPECT_EQ(txs[i]->reinits, 0);
    }
    // The server counted one connection for the five transactions (the
    // sender's connection counts on the same process-wide counter).
    long after = TransActionCounter::processCounter().getCount(TransActionCounter::CONNECTIONS);
    // One accepted and one outgoing connection. A connection for each transaction would have given
    // 10.
    EXPECT_EQ(after - before, 2);
    for (auto *tx : txs) tx->rel_ref("test");
    q->rel_ref("owner");
}

// Both ends of a transaction connection send small records at once: the
// accepted socket and the outbound queue's socket have TCP_NODELAY set.
int nodelay_of(int fd) {
    // Gives the option's value, or -1 when it cannot be read. Callers test for > 0, so a failed
    // query counts as not set.
    int on = 0;
    socklen_t len = sizeof on;
    return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 ? on : -1;
}

class NoDelayInbound : public InboundTransAction {
  public:
    NoDelayInbound(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    // Reads the one integer of the request, whose value does not matter, then answers 1 or 0 for
    // its own end of the connection.
    int do_command() override {
        CvStream &s = *getStream();
        int v = 0;
        s.decode();
        if (!s.route(v)) return 0;
        int on = nodelay_of(s.get_fd()) > 0 ? 1 : 0;
        s.encode();
        s.route(on);
        // Ends the record and sends it at once, since the other end is waiting for the reply.
        s.endofrecord(true);
        return 1;
    }
};

class NoDelayOutbound : public OutboundTransAction {
  public:
    NoDelayOutbound() : OutboundTransAction(77, STREAM) {}
    // Checks its own socket, sends a small request and reads what the daemon found for the
    // accepted one. Returning 0 reports a broken exchange.
    int do_command() override {
        CvStream &s = *getStream();
        mine = nodelay_of(s.get_fd()) > 0 ? 1 : 0;
        int v = 1;
        s.encode();
        if (!s.route(v) || !s.endofrecord(true)) return 0;
        s.decode();
        if (!s.route(theirs)) return 0;
        // Leaves the stream at the end of the reply, ready for a transaction that follows on the
        // same connection.
        s.skiprecord();
        return 1;
    }
    // -1 shows that the exchange never got this far, as opposed to 0 for an option that is off.
    int mine = -1, theirs = -1;
};

TEST_F(ProcessTest, BothEndsOfAConnectionSendWithoutDelay) {
    // The handler has to be in the table before the transaction is queued. The unknown-code test
    // expects 77 to have no handler, so this entry must not outlast the fixture's daemon.
    daemon_.commandTable()->setEntry(77, "NoDelay", &CommandDriver<NoDelayInbound>::run);
    MachineQueue *q = queue();
    NoDelayOutbound *tx = new NoDelayOutbound();
    tx->get_ref("test");
    ASSERT_EQ(q->enQueue(tx), 1);
    ASSERT_EQ(q->waitIdle(10000), 1);
    EXPECT_EQ(tx->mine, 1);
    EXPECT_EQ(tx->theirs, 1);
    tx->rel_ref("test");
    q->rel_ref("owner");
}

TEST_F(ProcessTest, UnknownCodeIsLoggedAndClosesTheConnection) {
    MachineQueue *q = queue();
    EchoOutboundTransaction *tx =
        new EchoOutboundTransaction(1, "x", OutboundTransAction::STREAM, CODE_UNKNOWN);
    tx->get_ref("test");
    // With no retries allowed the queue gives the transaction up after the first closed
    // connection, and cancels it once.
    tx->setRetryLimit(0);
    q->enQueue(tx);
    ASSERT_EQ(q->waitIdle(10000), 1);
    EXPECT_EQ(tx->reply, -1);
    EXPECT_EQ(tx->cancelled, 1);
    EXPECT_EQ(recorder().count(), 0u);
    EXPECT_TRUE(log_->contains("No handler for transaction code 77")) << log_->text();
    tx->rel_ref("test");
    q->rel_ref("owner");
}

TEST_F(ProcessTest, FilterRefusalIsLoggedTheHandlerDoesNotRunAndTheConnectionCloses) {
    MachineQueue *q = queue();
    EchoOutboundTransaction *tx =
        new EchoOutboundTransaction(1, "x", OutboundTransAction::STREAM, CODE_FILTERED);
    tx->get_ref("test");
    tx->setRetryLimit(0);
    // This one keeps its default retry limit and waits behind the refused transaction, to show
    // that the queue carries on after the connection closes.
    EchoOutboundTransaction *next = new EchoOutboundTransaction(5, "after");
    next->get_ref("test");
    Printer::defPrinter()->set_debug_flags(D_DAEMON);  // the refusal's category
    q->enQueue(tx);
    q->enQueue(next);
    ASSERT_EQ(q->waitIdle(10000), 1);
    EXPECT_EQ(tx->reply, -1);
    EXPECT_TRUE(
        log_->contains(std::string(dprintf_command()) + ": Filter prevented transaction from executing."))
        << log_->text();
    // The transaction behind it went out on a new connection.
    std::vector<Seen> seen = recorder().copy();
    // A single entry proves that the filtered handler did not run; the value 5 below shows whose
    // entry it is.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].value, 5);
    EXPECT_EQ(next->reply, 6);
    tx->rel_ref("test");
    next->rel_ref("test");
    q->rel_ref("owner");
}

TEST_F(ProcessTest, DatagramIsServedWithTheSendersIdentity) {
    ASSERT_GT(daemon_.dgram_port, 0);
    MachineQueue *q = new MachineDgramQueue(nullptr, daemon_.dgram_port);
    q->setHost("127.0.0.1");
    // No extra reference is taken, because the test does not touch the transaction after handing
    // it over.
    q->enQueue(new EchoOutboundTransaction(3, "dgram", OutboundTransAction::DGRAM));
    ASSERT_EQ(q->waitIdle(10000), 1);
    // An idle queue only means that the datagram has left. The handler may run later, so its entry
    // is awaited before copy()[0] is read.
    ASSERT_TRUE(recorder().wait_for(1));
    Seen s = recorder().copy()[0];
    EXPECT_EQ(s.value, 3);
    EXPECT_EQ(s.text, "dgram");
    EXPECT_EQ(s.uid, geteuid());
    EXPECT_EQ(s.method, CvIdentity::MUNGE);
    q->rel_ref("owner");
}

TEST_F(ProcessTest, BusyPortIsLoggedAndReported) {
    InetListenInfo again(daemon_.port);
    // The fixture's daemon is already listening on this port, so the second listen has to fail and
    // return -1.
    EXPECT_EQ(daemon_.startStreamConnectionThread(&again), -1);
    EXPECT_TRUE(log_->contains("Cannot listen on stream port " + std::to_string(daemon_.port)))
        << log_->text();
}

TEST_F(ProcessTest, SeveralTransactionsOnOneRawConnectionAndEndOfTransmission) {
    int fd = cv_connect_inet("127.0.0.1", daemon_.port, SOCK_STREAM, 5000, nullptr);
    ASSERT_GE(fd, 0);
    CvConnStream s(new FileDesc(fd));
    s.set_timeout(5000);
    string cred;
    // The credential is made for the daemon's port.
    ASSERT_EQ(cv_munge_encode(cred, daemon_.port), CV_AUTH_OK);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(s.position());
        // Only the first code record carries the credential. The later ones pass null and rely on
        // the identity already established for this connection.
        ASSERT_TRUE(cv_send_code_record(s, CODE_ECHO, i == 0 ? &cred : nullptr, 1));
        s.encode();
        int v = 100 + i;
        string t = "raw";
        ASSERT_TRUE(s.route(v) && s.route(t) && s.endofrecord(true));
        s.decode();
        int r = 0, uid = -1;
        string user;
        ASSERT_TRUE(s.route(r) && s.route(uid) && s.route(user)) << i;
        EXPECT_EQ(r, 101 + i);
        // Alternate between skipping the rest of the reply and not: the
        // server side and this side both keep their place.
        if (i % 2 == 0) s.skiprecord();
    }
    // Moves past the end of the last reply, as before each earlier code record.
    ASSERT_TRUE(s.position());
    ASSERT_TRUE(cv_send_code_record(s, 0, nullptr, 1));  // end of transmission
    ASSERT_TRUE(recorder().wait_for(3));
    // Code 0 ends the conversation, so the daemon's side finishes although this end is still open.
    EXPECT_TRUE(daemon_.waitForConnections(5000));
}

TEST_F(ProcessTest, SighupReachesHandleSighupInTheSignalThread) {
    // Must come before the kill: the default action of SIGHUP would end the test process.
    ASSERT_EQ(daemon_.registerSignal(SIGHUP), 0);
    kill(getpid(), SIGHUP);
    std::unique_lock<std::mutex> g(daemon_.sig_m);
    ASSERT_TRUE(
        daemon_.sig_cv.wait_for(g, std::chrono::seconds(10), [&] { return daemon_.sighup_seen == 1; }));
    EXPECT_EQ(daemon_.sighup_thread, "signal thread");
}

// ---- the main loop and the common options, in child processes

class HookOrderDaemon : public CvNetProcess {
  public:
    HookOrderDaemon() : CvNetProcess(1) {}
    // Gathers one letter for each step reached, so a single string comparison checks both the
    // order and the number of calls.
    std::string order;
    void initialize(int argc, char **argv) override {
        // T is added only if the command table is already filled when initialize begins; otherwise
        // a dash takes its place.
        order += commandTable() && commandTable()->size() == 190 ? "T" : "-";
        CvNetProcess::initialize(argc, argv);
        order += "I";
    }
    int config() override {
        order += "C";
        return 0;  // does not run init_params: the loop does
    }
    void init_params() override {
        // The letter follows the base call, so a hook run from inside the base version would show
        // up ahead of it.
        CvNetProcess::init_params();
        order += "P";
    }
    void set_sigs() override { order += "S"; }
    int startThreads() override {
        order += "R";
        // Asks for the end before the loop has begun to wait; main then returns this 3.
        shutdown(3);
        return 0;
    }
};

// A configuration and a communication directory for the main loop.
struct MainLoopDir {
    TempDir dir;
    std::string comm;
    // dir is declared before comm and so already exists when comm is built from its path.
    MainLoopDir() : comm(dir.path + "/comm") {
        mkdir(comm.c_str(), 0700);
        write_text(dir.path + "/corv.conf", "ADMIN_FILE = corv.admin\nCOMM = " + comm + "\n");
        write_text(dir.path + "/corv.admin",
                   "default: type = class\ndefault: type = user\ndefault: type = group\n");
        // The final 1 replaces a value that is already set. This has to happen before main reads
        // the configuration.
        setenv("CORV_CONFIG", (dir.path + "/corv.conf").c_str(), 1);
    }
    // ASSERT_ macros need a function returning void, and a failure leaves only this function, not
    // the test.
    static void write_text(const std::string &path, const std::string &text) {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
};

TEST(ProcessMain, HooksRunInOrderAndShutdownEndsTheLoopWithItsCode) {
    MainLoopDir where;
    HookOrderDaemon d;
    std::string comm = where.comm;
    // main takes writable strings, hence the arrays and the local copy of comm. The seven
    // arguments are followed by the usual null pointer.
    char a0[] = "hookd", a1[] = "schedd", a2[] = "-f", a3[] = "-c", a5[] = "-C", a6[] = "/tmp/core";
    char *argv[] = {a0, a1, a2, a3, &comm[0], a5, a6, nullptr};
    EXPECT_EQ(d.main(7, argv), 3);
    EXPECT_EQ(d.order, "TICPSR");
    // The daemon name comes from the first argument, while the lock file checked below is named
    // after the program, hookd.
    EXPECT_EQ(std::string(d.daemonName().chars()), "schedd");
    EXPECT_EQ(d.foreground(), 1);
    EXPECT_EQ(std::string(d.commDirectory()), comm);
    EXPECT_EQ(std::string(d.coreDirectory().chars()), "/tmp/core");
    // The single-instance lock names its holder.
    FILE *f = fopen((comm + "/hookd.pid").c_str(), "r");
    ASSERT_NE(f, nullptr);
    long pid = 0;
    EXPECT_EQ(fscanf(f, "%ld", &pid), 1);
    fclose(f);
    // The lock holds this process's own pid, so main ran here without moving to a child.
    EXPECT_EQ(pid, static_cast<long>(getpid()));
}

TEST(ProcessMain, VersionOptionPrintsTheVersionLineAndExitsZero) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // main ends the process for -v, so it runs in a child whose output and exit status can be
    // collected.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(pipefd[1], 1);
        HookOrderDaemon d;
        char a0[] = "/usr/sbin/Corv_test", a1[] = "-v";
        char *argv[] = {a0, a1, nullptr};
        d.main(2, argv);
        // If main did return, the child must not go on to run the remaining tests, and status 9
        // would fail the check in the parent.
        _exit(9);  // not reached
    }
    // The parent's copy of the write end has to be closed, or the read loop would never see end of
    // file.
    close(pipefd[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The program name is printed without its directory. The date varies, so only its shape is
    // matched; [ 0-9]{2} takes " 7" as well as "17".
    std::regex line("Corv_test        " CV_RELEASE_TEXT "  " CV_BUILD_LEVEL_TEXT
                    "  [A-Z][a-z]{2} [ 0-9]{2} [0-9]{4}  " CV_SYSTEM_TEXT "  194\n");
    EXPECT_TRUE(std::regex_match(out, line)) << "[" << out << "]";
}

}  // namespace
