// The transactions the starter serves, each run by its command-table
// handler on one end of a socket pair while the test plays the sender on
// the other: what is read, what is answered byte for byte, what reaches
// the job manager, and what is refused.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cvapi/model/Job.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/process/CommandTable.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/streams/FileDesc.h"
#include "starter/Starter.h"
#include "starter/StarterCommands.h"
#include "starter/jobmgr/SerialMgr.h"
#include "tests/support/capture_testutil.h"

namespace {

// The overrides store their arguments or count the call and do nothing else, so an order such as
// 64 can be served without any task being started.
class Recorder : public SerialMgr {
  public:
    explicit Recorder(Job *job) : SerialMgr(job) {}
    std::vector<int> pids;
    int pid_calls = 0, initiates = 0, completes = 0;
    std::string master_host;
    // Starts at a value that no case sends, so a port that arrived can be told from none; limit
    // below does the same.
    int master_port = -1;
    unsigned task = 0, code = 0;
    int limit = -1;
    void initiateExecOrder() override { ++initiates; }
    void completeOrder() override { ++completes; }
    void updateTaskPids(int *p, int n) override {
        ++pid_calls;
        // Copies the ids, because the array belongs to the caller. A count of 0 leaves an empty
        // vector.
        pids.assign(p, p + n);
    }
    void setMasterHostPort(string host, int port) override {
        master_host = host.chars();
        master_port = port;
    }
    void processTaskStatus(unsigned t, unsigned c, string, int l) override {
        task = t;
        code = c;
        limit = l;
    }
};

// The bytes a sender writes as one record body.
typedef void (*BodyFn)(CvStream &);

// Each test gets a starter, a job with one step and a filled command table. run() then calls a
// handler from the table just as if its request had come in over a connection.
struct Served : ::testing::Test {
    Starter *st = nullptr;
    Recorder *mgr = nullptr;
    Job *job = nullptr;
    CommandTable table;

    void SetUp() override {
        st = new Starter(2);
        job = new Job();
        // The test's own reference keeps the job alive for the manager; it is given back in
        // TearDown only after the manager is deleted.
        job->get_ref("test");
        job->set_id("node7.42");
        JobStep *s = new JobStep();
        s->set_id("node7.42.0");
        Node *n = new Node();
        Task *t = new Task();
        // Four task instances set the limit for 122: a count of 3 passes the check, while a count
        // of 5 is refused.
        t->set_num_tasks(4);
        n->addTask(t);
        s->addNode(n);
        job->addStep(s);
        mgr = new Recorder(job);
        st->setJobMgr(mgr);
        starter_fill_command_table(table);
    }
    void TearDown() override {
        st->setJobMgr(nullptr);
        delete mgr;
        job->rel_ref("test");
        delete st;
    }

    // Runs `code` with the body the sender writes; answers the handler's
    // result and fills `reply` with the raw bytes written back.
    int run(int code, const std::function<void(CvStream &)> &body, std::string &reply) {
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        {
            // The writer gets a duplicate, so that sv[1] itself remains open for reading the reply
            // once this stream is gone.
            CvConnStream out(new FileDesc(dup(sv[1])));
            out.encode();
            // Without a body nothing at all is written, not even an empty record.
            if (body) {
                body(out);
                out.endofrecord(true);
            }
        }
        // Closes only the sending direction. A handler that reads more than was sent then meets
        // the end of the stream at once, as with the missing third id, while the reply can still
        // come back.
        shutdown(sv[1], SHUT_WR);
        int rc;
        {
            // This stream must be gone before the reply is read: the read loop below stops only at
            // the end of the stream, which comes when the handler's end is closed.
            CvConnStream in(new FileDesc(sv[0]));
            in.set_timeout(2000);
            in.position();
            rc = table.handler(code)(in, nullptr, nullptr);
        }
        // Lets a test use the same string for several runs without finding an earlier answer in
        // it.
        reply.clear();
        char b[4096];
        ssize_t n;
        while ((n = read(sv[1], b, sizeof b)) > 0) reply.append(b, static_cast<size_t>(n));
        close(sv[1]);
        return rc;
    }
};

// Puts the four-byte mark of record framing before the bytes: the top bit says that this is the
// last fragment, the other 31 bits hold the length, and the highest byte goes first. Four bytes of
// body get the mark 80 00 00 04.
std::string rec(const std::string &bytes) {
    uint32_t mark = 0x80000000u | static_cast<uint32_t>(bytes.size());
    std::string out;
    for (int sh = 24; sh >= 0; sh -= 8) out.push_back(static_cast<char>((mark >> sh) & 0xff));
    return out + bytes;
}

// Writes each int as four bytes with the highest first, the way the stream encodes it: 29 becomes
// 00 00 00 1d.
std::string ints(std::initializer_list<int> v) {
    std::string out;
    for (int x : v)
        for (int sh = 24; sh >= 0; sh -= 8) out.push_back(static_cast<char>((x >> sh) & 0xff));
    return out;
}

// The whole reply is eight bytes, 80 00 00 04 for the mark and 00 00 00 01 for the answer.
TEST_F(Served, PingAnswersOneIntInItsOwnRecord) {
    std::string reply;
    EXPECT_EQ(1, run(75, nullptr, reply));
    EXPECT_EQ(rec(ints({1})), reply);
}

// A request is taken whole or not at all. With a count of 3 and only two ids behind it, the
// manager is not called and no answer is written, and the same holds for a count below 0 or above
// the step's four instances.
TEST_F(Served, TaskPidsAreTakenUpToTheStepsTaskInstances) {
    struct Case {
        const char *what;
        std::vector<int> sent;  // the count, then the ids
        int calls;
        std::vector<int> pids;
        bool answered;
        const char *logged;
    } cases[] = {
        {"no ids", {0}, 1, {}, true, "Received task instance pids  from zuk."},
        {"two ids", {2, 4711, 4712}, 1, {4711, 4712}, true, " Task[0]=4711 Task[1]=4712 from zuk."},
        {"the third id missing", {3, 1, 2}, 0, {}, false, "Could not receive process id from zuk"},
        {"a negative count", {-1}, 0, {}, false, "Refused -1 task instance pids"},
        {"more ids than task instances", {5, 1, 2, 3, 4, 5}, 0, {}, false, "Refused 5 task instance pids"},
    };
    for (const Case &k : cases) {
        testutil::LogCapture log(D_ALWAYS | D_FULLDEBUG);
        // The manager is shared by the cases, so what the last one recorded is cleared first.
        mgr->pid_calls = 0;
        mgr->pids.clear();
        std::string reply;
        run(
            122,
            [&](CvStream &s) {
                for (int v : k.sent) {
                    // route takes an int it may change, and the values in the table are const.
                    int x = v;
                    s.route(x);
                }
            },
            reply);
        EXPECT_EQ(k.calls, mgr->pid_calls) << k.what;
        EXPECT_EQ(k.pids, mgr->pids) << k.what;
        EXPECT_EQ(k.answered ? rec(ints({1})) : std::string(), reply) << k.what;
        EXPECT_EQ(1, log.count(k.logged)) << k.what << log.text();
    }
}

TEST_F(Served, MoveSpoolTakesTheHostAndAnswersWhenTheStatusFileCannotTakeIt) {
    testutil::LogCapture log(D_ALWAYS);
    std::string reply;
    run(
        156,
        [](CvStream &s) {
            string h("newschedd");
            s.route(h);
        },
        reply);
    // The sender gets its 1 and the job its new host even though the status file could not be
    // updated; that failure shows only in the log.
    EXPECT_EQ(rec(ints({1})), reply);
    EXPECT_STREQ("newschedd", job->scheddHost().chars());
    // No execute directory here, so no status file to keep the host in.
    EXPECT_EQ(1, log.count("Error updating status file with new schedd host."));
}

TEST_F(Served, QueryOfASerialStepIsOnlyTheEndOfTheList) {
    std::string reply;
    run(
        31,
        [](CvStream &s) {
            QueryParms q;
            // route_encode takes the pointer itself by reference, so it needs a named variable and
            // not just the address of q.
            Element *e = &q;
            Element::route_encode(s, e);
        },
        reply);
    // These two ints are the entire reply, so nothing about the step comes before them.
    EXPECT_EQ(rec(ints({29, 9})), reply);
}

TEST_F(Served, OrdersReachTheManagerAndAreNotAnswered) {
    std::string reply;
    run(64, nullptr, reply);
    EXPECT_EQ(1, mgr->initiates);
    EXPECT_EQ("", reply);
    run(89, nullptr, reply);
    EXPECT_EQ(1, mgr->completes);
    EXPECT_EQ("", reply);
    run(
        163,
        [](CvStream &s) {
            // The port goes before the host on the wire, although setMasterHostPort takes them the
            // other way round.
            int p = 4242;
            string h("master7");
            s.route(p);
            s.route(h);
        },
        reply);
    EXPECT_EQ("master7", mgr->master_host);
    EXPECT_EQ(4242, mgr->master_port);
    EXPECT_EQ("", reply);
    run(
        168,
        [](CvStream &s) {
            // The order is task, code, limit; three different values make a mix-up of the fields
            // show.
            int t = 3, c = 9, l = 1;
            s.route(t);
            s.route(c);
            s.route(l);
        },
        reply);
    EXPECT_EQ(3u, mgr->task);
    EXPECT_EQ(9u, mgr->code);
    EXPECT_EQ(1, mgr->limit);
    EXPECT_EQ("", reply);
}

TEST_F(Served, TheJobGoesBackWithThePid) {
    std::string reply;
    run(88, nullptr, reply);
    // The job object, then the pid, in one record.
    ASSERT_GT(reply.size(), 12u);
    // The pid is the last int of the record. The handler runs inside the test process, so it is
    // the test's own.
    EXPECT_EQ(ints({getpid()}), reply.substr(reply.size() - 4));
    // Skips the four bytes of the record mark; the next eight are the first two ints of the
    // encoded job.
    EXPECT_EQ(ints({17, 30}), reply.substr(4, 8)) << "an object element of a job";
}

TEST_F(Served, BeforeAJobManagerExistsNothingRuns) {
    // Only detached, not deleted: the test still reads its counters below and puts it back at the
    // end.
    st->setJobMgr(nullptr);
    testutil::LogCapture log(D_ALWAYS);
    std::string reply;
    EXPECT_EQ(0, run(64, nullptr, reply));
    EXPECT_EQ(0, run(
                     122,
                     [](CvStream &s) {
                         // A count of 0 is a valid request, as the pids test shows, so the refusal
                         // here can come only from the missing manager.
                         int c = 0;
                         s.route(c);
                     },
                     reply));
    EXPECT_EQ("", reply);
    EXPECT_EQ(1, log.count("InitiateExecutable received before a job manager exists"));
    EXPECT_EQ(1, log.count("TaskInstancePidsUpdateCmd received before a job manager exists"));
    EXPECT_EQ(0, mgr->initiates);
    st->setJobMgr(mgr);
}

}  // namespace
