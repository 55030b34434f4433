// User commands against a running Corv_negotiator, sent by processes of
// two throwaway accounts (A owns the job, B does not) and by root, the
// administrator; a fake job queue daemon files A's job and records the
// orders the commands cause.
//
// A process of an account is this test program run again in its helper
// mode (UserCommandSender below): the fixture's process has threads, and
// a child it forks may do little but exec, so the API is used only in a
// fresh program. The request travels in the helper's environment.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/DaemonConnection.h"
#include "tests/support/FakeSchedd.h"
#include "PoolHarness.h"
#include "NegotiatorPeers.h"
#include "StartdPool.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvMemStream.h"

extern char **environ;

namespace {

// A query's reply: the ids of the jobs listed and the ending integer.
class QueryOut : public OutboundTransAction {
  public:
    QueryOut() : OutboundTransAction(31, STREAM) {
        setDestination(CV_KIND_CM);
        setRetryLimit(0);
        request.query_flags = QueryParms::QUERY_ALL;
    }
    int do_command() override {
        CvStream &s = *getStream();
        s.encode();
        if (!request.route(s) || !s.endofrecord(true)) return 0;
        s.decode();
        for (;;) {
            Element *e = nullptr;
            if (!Element::route_decode(s, e) || !e) break;
            if (e->type() == CV_INTEGER) {
                ending = e->to_int();
                e->deallocate();
                break;
            }
            if (Job *j = dynamic_cast<Job *>(e)) jobs.push_back(j->id().chars());
            delete e;
        }
        s.skiprecord();
        setStatus(1);
        return 1;
    }
    QueryParms request;
    std::vector<std::string> jobs;
    int ending = -9;
};

MachineQueue *negotiator_queue(int port) {
    MachineQueue *q = new MachineStreamQueue(nullptr, port);
    q->setHost("127.0.0.1");
    q->setTimeout(3000);
    return q;
}

// Sends the record as transaction `code`; the answer, -9 for none.
int send_command(int port, int code, CmdParms &rec) {
    MachineQueue *q = negotiator_queue(port);
    int answer = -9;
    if (!cv_user_command(q, code, &rec, &answer, 10000)) answer = -9;
    q->shutdown();
    q->rel_ref("test");
    return answer;
}

// A listing of all jobs; the caller releases it.
QueryOut *send_query(int port) {
    MachineQueue *q = negotiator_queue(port);
    QueryOut *tx = new QueryOut();
    tx->get_ref("test");
    q->enQueue(tx);
    q->waitIdle(10000);
    q->shutdown();
    q->rel_ref("test");
    return tx;
}

// A modify request: 0 when done, 100 - code for a refusal, 99 for no
// answer.
int send_modify(int port, CvModifyParms &rec) {
    MachineQueue *q = negotiator_queue(port);
    CvModifyReply reply;
    int got = cv_modify_command(q, &rec, &reply, 10000);
    q->shutdown();
    q->rel_ref("test");
    if (!got) return 99;
    return reply.rc == 0 ? 0 : 100 + (reply.codes.size() > 0 ? -reply.codes[0] : 0);
}

// The helper mode: the request is "<kind> <port> <code> <uid> <gid>
// <record type> <record bytes in hex>" in this variable.
const char kRequestVar[] = "CV_USERCMD_REQUEST";
const char kSenderTest[] = "UserCommandSender.SendsTheRequestOfItsEnvironment";
enum Kind { COMMAND = 'c', QUERY = 'q', MODIFY = 'm' };

CmdParms *make_record(int sub_type) {
    switch (sub_type) {
        case CV_CONTEXT:
            return new CmdParms();
        case CV_CANCEL_PARMS:
            return new CvCancelParms();
        case CV_HOLD_PARMS:
            return new CvHoldParms();
        case CV_START_PARMS:
            return new StartParms();
        case CV_MODIFY_PARMS:
            return new CvModifyParms();
        default:
            return nullptr;
    }
}

// Runs the helper in a child that takes the account's ids and sends the
// request (record: null for a query); the child's wait status, -1 when
// it could not be run. Everything is made ready before the fork: the
// child only points its output away and execs.
int run_as(const pool::ThrowawayUser &u, Kind kind, int port, int code, CmdParms *rec) {
    std::string bytes = "-";
    int sub_type = 0;
    if (rec) {
        CvMemStream s;
        if (!rec->route(s)) return -1;
        static const char digits[] = "0123456789abcdef";
        bytes.clear();
        for (size_t i = 0; i < s.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(s.data()[i]);
            bytes += digits[c >> 4];
            bytes += digits[c & 0xf];
        }
        if (bytes.empty()) bytes = "-";
        sub_type = rec->sub_type();
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    self[n] = '\0';
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string v = *e;
        // The helper runs its one test whole and writes no report of its own.
        if (v.rfind("GTEST_", 0) == 0 || v.rfind(std::string(kRequestVar) + "=", 0) == 0) continue;
        env.push_back(v);
    }
    std::ostringstream req;
    req << kRequestVar << "=" << static_cast<char>(kind) << " " << port << " " << code << " " << u.uid << " "
        << u.gid << " " << sub_type << " " << bytes;
    env.push_back(req.str());
    std::vector<char *> envp;
    for (std::string &v : env) envp.push_back(&v[0]);
    envp.push_back(nullptr);
    std::string filter = std::string("--gtest_filter=") + kSenderTest;
    char *argv[] = {self, &filter[0], nullptr};
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDOUT_FILENO);
        execve(self, argv, envp.data());
        _exit(127);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return st;
}

// The helper's side: the exit code for the request in `text` (120 when
// the account's ids cannot be taken, 122 for a request it cannot read).
int send_request(const char *text) {
    std::istringstream in(text);
    char kind = 0;
    int port = 0, code = 0, sub_type = 0;
    long uid = -1, gid = -1;
    std::string hex;
    if (!(in >> kind >> port >> code >> uid >> gid >> sub_type >> hex)) return 122;
    std::unique_ptr<CmdParms> rec;
    if (kind != QUERY) {
        std::string bytes;
        if (hex.size() % 2) return 122;
        for (size_t i = 0; i < hex.size(); i += 2)
            bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        rec.reset(make_record(sub_type));
        if (!rec) return 122;
        CvMemStream s(bytes.data(), bytes.size());
        if (!rec->route(s)) return 122;
    }
    if (setgid(static_cast<gid_t>(gid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0) return 120;
    switch (kind) {
        case COMMAND: {
            const int answer = send_command(port, code, *rec);
            return answer == -9 ? 121 : answer & 0xff;
        }
        case QUERY: {
            // A child cannot hand back the listing: it reports the ending
            // integer and whether the job was listed.
            QueryOut *r = send_query(port);
            const int v = (r->ending & 0x3) | (r->jobs.size() == 1 ? 0x4 : 0);
            r->rel_ref("test");
            return v;
        }
        case MODIFY: {
            CvModifyParms *m = dynamic_cast<CvModifyParms *>(rec.get());
            return m ? send_modify(port, *m) : 122;
        }
        default:
            return 122;
    }
}

class UserCommandsPool : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run commands as other users";
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        // The accounts reach munged's socket in the pool's directory.
        chmod(pool.dir.c_str(), 0711);
        ASSERT_TRUE(a.why.empty()) << a.why;
        ASSERT_TRUE(b.why.empty()) << b.why;
        pool.writeConfig(
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE D_JOB\nNEGOTIATOR_MIN_CYCLE_DELAY = 1\n"
            "NEGOTIATOR_MAX_CYCLE_DELAY = 60\nSCHEDULER_TYPE = " +
                schedulerType() +
                "\nCORV_ADMIN = root\n"
                "SCHEDD_STREAM_PORT = " +
                std::to_string(fake.port) + "\n",
            "batch: type = class\n");
        d = &pool.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog",
                        {"-f", "-c", pool.dir + "/comm"});
        ASSERT_TRUE(pool::Pool::waitPort(port()));
        ASSERT_TRUE(pool::Pool::waitLog(*d, "Dispatching.\n"));
    }
    int port() { return pool.port("NEGOTIATOR_STREAM_PORT"); }
    virtual std::string schedulerType() const { return "API"; }

    // Sends the record from this process (root); the answer, -9 for none.
    int as_root(int code, CmdParms &rec) { return send_command(port(), code, rec); }
    // The same from a process of the account; the answer, -9 for none.
    int as_user(const pool::ThrowawayUser &u, int code, CmdParms &rec) {
        const int st = run_as(u, COMMAND, port(), code, &rec);
        if (!WIFEXITED(st)) return -10;
        int v = WEXITSTATUS(st);
        return v == 121 ? -9 : static_cast<signed char>(v);
    }
    QueryOut *query(const pool::ThrowawayUser *u) {
        if (!u) return send_query(port());
        // Queries from A run as A and come back as the ending integer and
        // whether the job was listed.
        const int st = run_as(*u, QUERY, port(), 0, nullptr);
        QueryOut *r = new QueryOut();
        r->get_ref("test");
        int v = WIFEXITED(st) ? WEXITSTATUS(st) : 0xff;
        r->ending = v & 0x3;
        if (v & 0x4) r->jobs.push_back("listed");
        return r;
    }
    // A modify request from a process of the account (root: null): the
    // answer's rc and first code as the child's exit code, 100 - code for
    // a refusal, 99 for none.
    int modify_as(const pool::ThrowawayUser *u, int type, Element *value, const std::string &step) {
        CvModifyParms rec;
        rec.set(type, value, string(step.c_str()));
        if (!u) return send_modify(port(), rec);
        const int st = run_as(*u, MODIFY, port(), 0, &rec);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    void file_job(const char *job, const char *step, const std::string &owner) {
        pool::DaemonConnection c(port(), CV_PROTOCOL_VERSION, CV_KIND_SCHEDD);
        ASSERT_TRUE(c.send(7, pool::job_bytes(job, {step}, "batch", 1, owner) + pool::end_marker()));
        int v = -1;
        c.send(0, "");
        ASSERT_TRUE(c.readInt(v));
        ASSERT_EQ(v, 1);
        ASSERT_TRUE(pool::Pool::waitLog(*d, "Step " + std::string(step) + " added to global_steppath.\n"));
    }
    int count(int code) {
        int n = 0;
        for (const auto &o : fake.orders()) n += o.code == code;
        return n;
    }

    pool::ThrowawayUser a{"a"}, b{"b"};
    pool::FakeSchedd fake;
    pool::Pool pool;
    pool::Daemon *d = nullptr;
};

TEST_F(UserCommandsPool, OwnersAndAdministratorsActOthersAreRefused) {
    // The daemon (root) files A's job.
    {
        pool::DaemonConnection c(port(), CV_PROTOCOL_VERSION, CV_KIND_SCHEDD);
        ASSERT_TRUE(c.send(
            7, pool::job_bytes("own.1", {"own.1.0", "own.1.1"}, "batch", 1, a.name) + pool::end_marker()));
        int v = -1;
        c.send(0, "");
        ASSERT_TRUE(c.readInt(v));
        ASSERT_EQ(v, 1);
    }
    ASSERT_TRUE(pool::Pool::waitLog(*d, "Step own.1.1 added to global_steppath.\n"));

    // B may not remove A's step; nothing reaches the daemon.
    CvCancelParms rm;
    rm.step_list.insert(string("own.1.0"));
    EXPECT_EQ(as_user(b, 39, rm), -1);
    // A may.
    EXPECT_EQ(as_user(a, 39, rm), 0);
    std::vector<pool::FakeSchedd::Order> got = fake.waitOrders(1);
    ASSERT_EQ(count(133), 1);
    for (const auto &o : got)
        if (o.code == 133) {
            EXPECT_EQ(o.step_id, "own.1.0");
            EXPECT_EQ(o.requester, a.name);
            EXPECT_EQ(o.kind, 0);
        }

    // A system hold: refused for A, done for the administrator.
    CvHoldParms sys;
    sys.request_type = CvHoldParms::SYSTEM_HOLD;
    sys.step_list.insert(string("own.1.1"));
    EXPECT_EQ(as_user(a, 40, sys), CmdParms::REPLY_NEEDS_ADMIN);
    EXPECT_EQ(count(4), 0);
    EXPECT_EQ(as_root(40, sys), 0);
    got = fake.waitOrders(2);
    bool flagged = false;
    for (const auto &o : got)
        if (o.code == 4 && o.step_id == "own.1.1") flagged = (o.flags & 0x8) != 0;
    EXPECT_TRUE(flagged);

    // Queries list A's job; the ending integer tells the administrator.
    QueryOut *qa = query(&a);
    EXPECT_EQ(qa->ending, 0);
    EXPECT_EQ(qa->jobs.size(), 1u);
    qa->rel_ref("test");
    QueryOut *qr = query(nullptr);
    EXPECT_EQ(qr->ending, 1);
    ASSERT_EQ(qr->jobs.size(), 1u);
    EXPECT_EQ(qr->jobs[0], "own.1");
    qr->rel_ref("test");

    // RunScheduler: not an administrator -7; the negotiator runs on a
    // timer, -4.
    CmdParms run;
    EXPECT_EQ(as_user(a, 134, run), -7);
    EXPECT_EQ(as_root(134, run), -4);
}

// ModifyJob: the owner changes the account of its idle step and the job
// queue daemon is sent the request; another user and a wall-clock change
// by the owner are refused with their codes; an unknown step answers -15.
// Start under the API scheduler: an administrator starts the idle step on
// a machine the negotiator knows, charging the machine one task and one
// step, and the daemon receives JobStart; an
// unknown machine answers -10; a non-administrator -7.
TEST_F(UserCommandsPool, ModifyAndStartUnderTheApiScheduler) {
    file_job("mod.1", "mod.1.0", a.name);
    EXPECT_EQ(modify_as(&b, CvModifyParms::ACCOUNT_NO, Element::allocate_string("acct9"), "mod.1.0"), 114);
    EXPECT_EQ(modify_as(&a, CvModifyParms::WCLIMIT_ADD_MIN, Element::allocate_int(5), "mod.1.0"), 113);
    EXPECT_EQ(modify_as(nullptr, CvModifyParms::ACCOUNT_NO, Element::allocate_string("x"), "mod.9.0"), 115);
    EXPECT_EQ(count(35), 0);
    EXPECT_EQ(modify_as(&a, CvModifyParms::ACCOUNT_NO, Element::allocate_string("acct9"), "mod.1.0"), 0);
    bool forwarded = false;
    for (const auto &o : fake.waitOrders(1))
        forwarded =
            forwarded || (o.code == 35 && o.step_id == "mod.1.0" && o.flags == CvModifyParms::ACCOUNT_NO);
    EXPECT_TRUE(forwarded);
    EXPECT_TRUE(pool::Pool::waitLog(*d, "Modify ACCOUNT_NO to be acct9\n"));

    // A machine of the pool: its execution daemon reports from 127.0.0.1.
    const std::string machine = pool::peer_name("127.0.0.1", pool.host);
    ASSERT_TRUE(pool::report_from("127.0.0.1", pool.port("NEGOTIATOR_COLLECTOR_PORT"),
                                  pool::startd_body(machine, pool::Report())));
    ASSERT_TRUE(pool::Pool::waitLog(*d, "set machine rescan in machine " + machine + " \n"));

    StartParms start;
    start.step_id = "mod.1.0";
    start.machines.insert(string("nosuch.machine"));
    EXPECT_EQ(as_root(84, start), -10);
    EXPECT_TRUE(pool::Pool::waitLog(*d, "Cannot find machine nosuch.machine.\n"));
    start.machines.clear();
    start.machines.insert(string(machine.c_str()));
    EXPECT_EQ(as_user(a, 84, start), -7);
    EXPECT_EQ(count(3), 0);
    EXPECT_EQ(as_root(84, start), 0);
    EXPECT_TRUE(pool::Pool::waitLog(*d, "Started step mod.1.0\n"));
    // The placement charged the machine as it took it: one task, one step.
    EXPECT_TRUE(pool::Pool::waitLog(*d, "mach_list[0] = " + machine + " added to node\n"));
    EXPECT_TRUE(
        pool::Pool::waitLog(*d, "Runclass count 1, machine steps running 1, machine tasks running 1, "));
    bool started = false;
    for (const auto &o : fake.waitOrders(2)) started = started || (o.code == 3 && o.step_id == "mod.1.0");
    EXPECT_TRUE(started);
    // Started, the step is no longer idle: a second start is refused.
    EXPECT_EQ(as_root(84, start), -9);
}

// Under the negotiator's own backfill scheduler every Start is refused
// with -14, the administrator's too, and nothing is started.
class UserCommandsBackfillPool : public UserCommandsPool {
  protected:
    std::string schedulerType() const override { return "BACKFILL"; }
};

TEST_F(UserCommandsBackfillPool, EveryStartIsRefusedWhileTheNegotiatorSchedules) {
    file_job("bf.1", "bf.1.0", a.name);
    const std::string machine = pool::peer_name("127.0.0.1", pool.host);
    StartParms start;
    start.step_id = "bf.1.0";
    start.machines.insert(string(machine.c_str()));
    EXPECT_EQ(as_root(84, start), -14);
    EXPECT_EQ(as_user(a, 84, start), -14);
    EXPECT_TRUE(pool::Pool::waitLog(*d, "Internal scheduler on, can't start job.\n"));
    EXPECT_EQ(count(3), 0);
}

// The helper mode of this program, run by the tests above as a process of
// an account: it takes the account's ids, sends the request given in its
// environment and ends with the answer as its exit code. Run alone it
// does nothing.
TEST(UserCommandSender, SendsTheRequestOfItsEnvironment) {
    const char *request = getenv(kRequestVar);
    if (!request) GTEST_SKIP() << "run by the user command tests as a process of an account";
    const int code = send_request(request);
    fflush(stderr);
    _exit(code);
}

}  // namespace
