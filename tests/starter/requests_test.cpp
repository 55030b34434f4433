// The starter's requests and channels in one process: the retry hook's
// counts and lines on a unix route (outcome 2) and on a port (outcome 1),
// the eleven attempts of 117, 168 after a normal and a signalled end, the
// bytes of 129, and descriptors passed with SCM_RIGHTS.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "cvapi/model/Job.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetFile.h"
#include "cvapi/streams/CvMemStream.h"
#include "starter/Starter.h"
#include "starter/jobmgr/SerialMgr.h"
#include "starter/tx/StarterOutbound.h"
#include "tests/support/capture_testutil.h"

namespace {

// A job manager that records what reaches it.
class RecordingMgr : public SerialMgr {
  public:
    // The manager has no job behind it; the tests look only at what the overrides below record.
    RecordingMgr() : SerialMgr(nullptr) {}
    int removes = 0;
    // Holds -1 until a descriptor arrives, so a value of 0 or more means that the starter passed
    // one on. Whoever reads it then has to close it.
    int slave_fd = -1;
    int slave_command = 0;
    void removeOrder() override { ++removes; }
    void runSlaveTask(int fd, int command) override {
        slave_fd = fd;
        slave_command = command;
    }
};

// Gives each test its own Starter with a RecordingMgr set as its job manager, so a test can see
// both the outcome kept by the starter and the calls that reach the manager.
struct StarterFixture : ::testing::Test {
    Starter *st = nullptr;
    RecordingMgr *mgr = nullptr;
    void SetUp() override {
        st = new Starter(2);
        mgr = new RecordingMgr();
        st->setJobMgr(mgr);
    }
    void TearDown() override {
        // The manager is detached before it is deleted, so that the starter holds no pointer to a
        // dead object while it is destroyed in turn.
        st->setJobMgr(nullptr);
        delete mgr;
        delete st;
    }
    // Sends tx synchronously on `q`, with no pause between attempts.
    void send(MachineQueue *q, OutboundTransAction *tx) {
        // This reference is taken first and given back last, which keeps q valid through enQueue
        // and shutdown. Callers pass a new queue and must not use it after send, since the release
        // may have been the last one.
        q->get_ref("test");
        // The callers count log lines and read the outcome as soon as send returns, so all the
        // attempts have to be over by then.
        q->setSynchronous(1);
        q->setRetryDelay(1);
        // Cleared before the transaction is queued, so that the outcome checked afterwards can
        // only come from this send and not from an earlier case.
        st->setRequestOutcome(Starter::OUTCOME_NONE);
        q->enQueue(tx);
        q->shutdown();
        q->rel_ref("test");
    }
};

// The number of attempts is the first try plus the retries: 3 retries give 4 attempts for 88, and
// 10 give 11 for 117. The outcome depends on the route and not on the transaction: 88 ends in
// OUTCOME_TRY_PORT on a path and in OUTCOME_FAILED on a port.
TEST_F(StarterFixture, RetryCountsAndOutcomesByRoute) {
    struct Case {
        const char *what;
        int code;  // 88 (3 retries) or 117 (10)
        bool unix_route;
        int attempts;
        int outcome;
        const char *route;
    } cases[] = {
        {"88 on a unix route", 88, true, 4, Starter::OUTCOME_TRY_PORT, "path /nonexistent/startd_socket"},
        {"117 on a unix route", 117, true, 11, Starter::OUTCOME_TRY_PORT, "path /nonexistent/startd_socket"},
        {"88 on a port", 88, false, 4, Starter::OUTCOME_FAILED, "port 1"},
        {"63 on a unix route", 63, true, 4, Starter::OUTCOME_TRY_PORT, "path /nonexistent/startd_socket"},
    };
    for (const Case &k : cases) {
        // A new capture for each case, so that the exact counts below do not include lines of the
        // case before.
        testutil::LogCapture log(D_ALWAYS);
        // Neither route is meant to lead anywhere: the path lies in a directory that does not
        // exist, and port 1 of the local host normally has no listener. Every attempt therefore
        // fails at the connection.
        MachineQueue *q =
            k.unix_route ? static_cast<MachineQueue *>(new MachineStreamQueue("/nonexistent/startd_socket"))
                         : new MachineStreamQueue(nullptr, 1);
        // Only the port route needs a host; a unix path names its end by itself.
        if (!k.unix_route) q->setHost("127.0.0.1");
        OutboundTransAction *tx = nullptr;
        // Stays null except for code 88, and deleting null at the end of the case does nothing.
        // The job must outlive send, because the transaction was built with a pointer to it.
        Job *job = nullptr;
        if (k.code == 88) {
            job = new Job();
            tx = new SendJobStepOutboundTransaction(job, string("node1.1.0"), CV_KIND_STARTD);
        } else if (k.code == 63) {
            tx = new StarterStatusOutboundTransaction(nullptr, nullptr);
        } else {
            tx = new UserTasksTerminatedOutboundTransaction(string("node1.1.0"));
        }
        send(q, tx);
        EXPECT_EQ(k.attempts, log.count("outbound transaction failed, retry_count=")) << k.what;
        for (int i = 1; i <= k.attempts; ++i) {
            string want;
            // The full stop is part of the search text: without it "retry_count=1" would also be
            // found in the lines for 10 and 11, and the count of exactly one would fail for 117.
            want.sprintf("retry_count=%d.", i);
            EXPECT_EQ(1, log.count(want.chars())) << k.what << " " << i;
        }
        // Giving up is logged once for the whole transaction, not once per attempt.
        EXPECT_EQ(1, log.count("Failed to transmit")) << k.what;
        if (k.code == 63) {
            // The step status names itself "Status" in each retry and
            // "status" when it gives up.
            EXPECT_EQ(4, log.count("Status outbound transaction failed, retry_count=")) << log.text();
            EXPECT_EQ(1, log.count("Failed to transmit status outbound transaction to path")) << log.text();
        }
        EXPECT_TRUE(log.has(std::string("outbound transaction to ") + k.route + ".")) << k.what << log.text();
        EXPECT_EQ(k.outcome, st->requestOutcome()) << k.what;
        delete job;
    }
}

// The statuses are in the form that wait gives: 0 is exit code 0, 1 << 8 (256) is exit code 1, 9
// is an end by signal 9, and 0x80 | 11 (139) is signal 11 with the core dump bit set. The two
// normal ends get a single attempt and no further action; the two signalled ones get three
// attempts and then one removeOrder.
TEST_F(StarterFixture, TaskStatusIsRetriedOnlyForASignalledTask) {
    struct Case {
        int status;
        int attempts;
        int removes;
    } cases[] = {{0, 1, 0}, {1 << 8, 1, 0}, {9, 3, 1}, {0x80 | 11, 3, 1}};
    for (const Case &k : cases) {
        testutil::LogCapture log(D_ALWAYS);
        // The manager lives through all the cases, so its count has to start again for each.
        mgr->removes = 0;
        send(new MachineStreamQueue("/nonexistent/master_starter"),
             new SendTaskStatusOutboundTransaction(3, k.status, 0));
        EXPECT_EQ(k.attempts, log.count("Task Status Outbound transaction failed, retry_count=")) << k.status;
        // One expected number serves two checks, because the line about giving up and the call to
        // removeOrder occur together or not at all.
        EXPECT_EQ(k.removes, log.count("Failed to transmit Task Status outbound transaction to path"))
            << k.status;
        EXPECT_EQ(k.removes, mgr->removes) << k.status;
    }
}

TEST_F(StarterFixture, AvailabilityWritesThePidAndReadsNothing) {
    AvailableStarterOutboundTransaction tx;
    CvMemStream s;
    // The command runs directly on a memory stream, without a queue or a peer, so the bytes it
    // wrote can be inspected afterwards.
    tx.executeCommand(&s);
    // The exact size shows that the pid is the whole message, with nothing before or after it.
    ASSERT_EQ(4u, s.size());
    // Puts the int together from the highest byte down: 00 00 12 34 gives 0x1234, which is 4660.
    // The casts to unsigned char keep a byte of 0x80 or more from being extended with its sign and
    // spoiling the higher bits.
    int pid = (static_cast<unsigned char>(s.data()[0]) << 24) |
              (static_cast<unsigned char>(s.data()[1]) << 16) |
              (static_cast<unsigned char>(s.data()[2]) << 8) | static_cast<unsigned char>(s.data()[3]);
    EXPECT_EQ(getpid(), pid);
    EXPECT_EQ(0x54000081u, tx.routeFlag());
}

// Sends one message with `data` and, when fd >= 0, the descriptor.
void send_fd(int sock, const char *data, size_t len, int fd) {
    // The data must hold at least one byte, because a stream socket carries a descriptor only
    // along with real data. The cast is needed as iov_base is not const; sendmsg only reads from
    // it.
    struct iovec iov = {const_cast<char *>(data), len};
    // The cmsghdr member is never used by name. It gives the char buffer the alignment that the
    // CMSG macros need when they treat the buffer as a header.
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control;
    memset(&control, 0, sizeof control);
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // With a negative fd the control fields stay zero and the message goes out as plain data.
    if (fd >= 0) {
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof control.buf;
        struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        // The kernel gives the receiver a new descriptor for the same open file, while the
        // sender's own stays open. Both have to be closed.
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    // A failed ASSERT returns from this helper only; the calling test goes on after it.
    ASSERT_GE(sendmsg(sock, &msg, 0), 0);
}

TEST_F(StarterFixture, PassedDescriptorsReachTheJobManagerOnlyWhenValid) {
    struct Case {
        const char *what;
        // A std::string built with an explicit length, because the check bytes are zeros: made
        // from the bare literal, "\0\0xyz" would end at its first byte and be empty.
        std::string data;
        bool socket_fd;  // pass a socket (else a pipe end)
        bool reaches;
        const char *logged;
    } cases[] = {
        {"a socket with the check bytes", std::string("\0\0xyz", 5), true, true,
         "receiveOpenSocket: Received fd"},
        {"data starting with 1", std::string("\x01\0xyz", 5), true, false, "Check data is invalid"},
        {"a pipe is not a socket", std::string("\0\0", 2), false, false, "Can't receive open fd"},
    };
    for (const Case &k : cases) {
        testutil::LogCapture log(D_ALWAYS | D_STARTER);
        mgr->slave_fd = -1;
        // sv is the channel the message travels on, while passed is the pair whose first end is
        // sent through it.
        int sv[2], passed[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        if (k.socket_fd)
            ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, passed));
        else
            ASSERT_EQ(0, pipe(passed));
        // The socket's buffer holds the message until it is received, so sending and receiving can
        // follow each other on one thread.
        send_fd(sv[0], k.data.data(), k.data.size(), passed[0]);
        st->receiveOpenSocket(sv[1], 76);
        EXPECT_EQ(k.reaches, mgr->slave_fd >= 0) << k.what;
        EXPECT_TRUE(log.has(k.logged)) << k.what << log.text();
        if (mgr->slave_fd >= 0) {
            EXPECT_EQ(76, mgr->slave_command);
            // The descriptor works: what one end writes the other reads.
            ASSERT_EQ(2, write(passed[1], "hi", 2));
            char b[2];
            EXPECT_EQ(2, read(mgr->slave_fd, b, 2));
            close(mgr->slave_fd);
        }
        // Sending passed[0] did not close it here, so it is closed in addition to the descriptor
        // the manager got.
        for (int fd : {sv[0], sv[1], passed[0], passed[1]}) close(fd);
    }
}

// The host part may itself contain dots, so the job and step numbers are the last two parts:
// "node7.example.com.123.0" is host node7.example.com, job 123, step 0. Empty parts, a slash, a
// space, a leading or trailing dot and a missing or non-numeric number are all refused.
TEST(StarterStepId, OnlyHostJobStepOfSafeCharacters) {
    struct Case {
        const char *id;
        int ok;
    } cases[] = {{"node7.123.0", 1},   {"node7.example.com.123.0", 1},
                 {"n_o-de.1.2", 1},    {"", 0},
                 {"node7.123", 0},     {"node7..123.0", 0},
                 {"../../etc.1.0", 0}, {"node/7.1.0", 0},
                 {"node7.1.0.", 0},    {"node7.x.0", 0},
                 {"node 7.1.0", 0},    {".node.1.0", 0}};
    for (const Case &k : cases) EXPECT_EQ(k.ok, Starter::validStepId(k.id)) << k.id;
}

// The text is in seconds and the result in milliseconds, so "3" gives 3000. Zero, negative,
// non-numeric and too large values fall back to 5000.
TEST(StarterOrphanWatch, PeriodFromPollingFrequency) {
    struct Case {
        const char *text;
        // The type is long because 4294968 seconds are 4294968000 ms, just above 2^32
        // (4294967296); cut to 32 bits, the result would be 704.
        long ms;
    } cases[] = {{"5", 5000},
                 {"3", 3000},
                 {"0", 5000},
                 {"-2", 5000},
                 {"x", 5000},
                 {"4294968", 4294968000L},
                 {"99999999999999999999", 5000}};
    for (const Case &k : cases) {
        testutil::LogCapture log(D_ALWAYS);
        EXPECT_EQ(k.ms, Starter::orphanPeriodFor(k.text)) << k.text;
        // "5" gives 5000 as a proper value, so the line about the default is expected only from
        // the other texts that end at 5000.
        if (k.ms == 5000 && strcmp(k.text, "5") != 0) {
            EXPECT_TRUE(log.has("The \"POLLING_FEQUENCY\" value")) << k.text;
            EXPECT_TRUE(log.has("Using default 5000 milliseconds.")) << k.text;
        }
    }
}

}  // namespace

namespace {

// Plays the job queue daemon's side of 59 on a socket: reads the step id,
// answers `answer`, then (when it is 1) sends `content` as a file.
std::thread schedd_side(int fd, int answer, const std::string &content, std::string *got_id) {
    // Captures by value, so the thread has its own copy of content and of the got_id pointer. The
    // string got_id points to must outlive the thread and may be read only after join.
    return std::thread([=] {
        CvConnStream s(new FileDesc(fd));
        s.set_timeout(5000);
        s.decode();
        s.position();
        string id;
        s.route(id);
        *got_id = id.chars();
        s.encode();
        // The captured answer is const inside the lambda, and route needs an int it can change,
        // since the same call also decodes.
        int a = answer;
        s.route(a);
        // Ends the record and pushes the answer out, as the other side has to see it before it
        // knows whether a file follows.
        s.endofrecord(true);
        if (answer == 1) {
            char t[] = "/tmp/exe.XXXXXX";
            int f = mkstemp(t);
            // Without the full content the later comparison would mean nothing, so the whole test
            // program stops here.
            if (write(f, content.data(), content.size()) != (ssize_t)content.size()) abort();
            close(f);
            FileDesc *in = FileDesc::open(t, O_RDONLY);
            // Uses the same stream as the answer, so the file follows it on the one connection.
            NetFile nf(t, in, &s);
            nf.sendFile();
            delete in;
            unlink(t);
        }
    });
}

TEST_F(StarterFixture, TheExecutableArrivesIntoAFreshFileOrTheOpenFailureIsTold) {
    char dir[] = "/tmp/exe-target.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string target = std::string(dir) + "/a.out";
    // A longer stale file: nothing of it may stay behind.
    {
        // The peer sends 18 bytes, so 4982 bytes of 'z' would be left at the end if the old
        // content were merely overwritten.
        std::string stale(5000, 'z');
        int f = open(target.c_str(), O_WRONLY | O_CREAT, 0700);
        ASSERT_EQ((ssize_t)stale.size(), write(f, stale.data(), stale.size()));
        close(f);
    }
    struct Case {
        const char *what;
        std::string path;
        int answer;
        int status;
        int open_failed;
    } cases[] = {
        {"received", target, 1, 1, 0},
        {"no executable at the job queue daemon", target, 0, 0, 0},
        {"the local file cannot be made", std::string(dir) + "/no/such/dir/a.out", 1, 0, 1},
    };
    for (const Case &k : cases) {
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        std::string got_id;
        std::thread peer = schedd_side(sv[1], k.answer, "#!/bin/sh\necho hi\n", &got_id);
        JobStep step;
        step.set_id("node7.42.0");
        string error;
        GetExecutableOutboundTransaction tx(mgr, &step, string(""), string(k.path.c_str()), &error);
        CvConnStream s(new FileDesc(sv[0]));
        s.set_timeout(5000);
        // The transaction runs on this thread while the peer runs on its own: each side waits for
        // what the other sends, so one thread could not play both.
        int status = tx.executeCommand(&s);
        // When the local file cannot be opened, the peer may still be busy sending it. Shutting
        // the socket down in both directions ends that, so that join returns.
        if (k.open_failed) shutdown(sv[0], SHUT_RDWR);
        peer.join();
        EXPECT_EQ("node7.42.0", got_id) << k.what;
        EXPECT_EQ(k.status, status) << k.what;
        // Status 0 alone does not say why there is no file: it stands both for a daemon without
        // the executable and for a local open failure. openFailed tells the two apart.
        EXPECT_EQ(k.open_failed, tx.openFailed()) << k.what;
        if (k.open_failed) {
            EXPECT_NE(nullptr, strstr(error.chars(), "Cannot open file")) << error.chars();
            EXPECT_NE(nullptr, strstr(error.chars(), "in mode 101.")) << error.chars();
        }
        if (k.status == 1) {
            std::ifstream in(target);
            std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ("#!/bin/sh\necho hi\n", body) << "the file holds exactly what was sent";
        }
    }
    std::string cmd = std::string("rm -rf ") + dir;
    // A failed removal does not fail the test; the result is tested only so that it does not go
    // unused.
    if (system(cmd.c_str()) != 0) {
    }
}

}  // namespace
