// User commands against a running Corv_negotiator, sent by processes of
// two throwaway accounts (A owns the job, B does not) and by root, the
// administrator; a fake job queue daemon files A's job and records the
// orders the commands cause.
#include <sys/stat.h>
#include <sys/wait.h>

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
    int as_root(int code, CmdParms &rec) {
        MachineQueue *q = new MachineStreamQueue(nullptr, port());
        q->setHost("127.0.0.1");
        q->setTimeout(3000);
        int answer = -9;
        if (!cv_user_command(q, code, &rec, &answer, 10000)) answer = -9;
        q->shutdown();
        q->rel_ref("test");
        return answer;
    }
    // The same from a process of the account; the answer, -9 for none.
    int as_user(const pool::ThrowawayUser &u, int code, CmdParms &rec) {
        pid_t pid = fork();
        if (pid == 0) {
            if (setgid(u.gid) != 0 || setuid(u.uid) != 0) _exit(120);
            int answer = as_root(code, rec);
            _exit(answer == -9 ? 121 : answer & 0xff);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        if (!WIFEXITED(st)) return -10;
        int v = WEXITSTATUS(st);
        return v == 121 ? -9 : static_cast<signed char>(v);
    }
    QueryOut *query(const pool::ThrowawayUser *u) {
        // A child cannot hand back the listing: queries from A run as A
        // and report the ending integer and whether the job was listed.
        if (u) {
            pid_t pid = fork();
            if (pid == 0) {
                if (setgid(u->gid) != 0 || setuid(u->uid) != 0) _exit(120);
                QueryOut *r = query(nullptr);
                int code = (r->ending & 0x3) | (r->jobs.size() == 1 ? 0x4 : 0);
                _exit(code);
            }
            int st = 0;
            waitpid(pid, &st, 0);
            QueryOut *r = new QueryOut();
            r->get_ref("test");
            int v = WIFEXITED(st) ? WEXITSTATUS(st) : 0xff;
            r->ending = v & 0x3;
            if (v & 0x4) r->jobs.push_back("listed");
            return r;
        }
        MachineQueue *q = new MachineStreamQueue(nullptr, port());
        q->setHost("127.0.0.1");
        q->setTimeout(3000);
        QueryOut *tx = new QueryOut();
        tx->get_ref("test");
        q->enQueue(tx);
        q->waitIdle(10000);
        q->shutdown();
        q->rel_ref("test");
        return tx;
    }
    // A modify request from a process of the account (root: null): the
    // answer's rc and first code as the child's exit code, 100 - code for
    // a refusal, 99 for none.
    int modify_as(const pool::ThrowawayUser *u, int type, Element *value, const std::string &step) {
        CvModifyParms rec;
        rec.set(type, value, string(step.c_str()));
        auto send = [&] {
            MachineQueue *q = new MachineStreamQueue(nullptr, port());
            q->setHost("127.0.0.1");
            q->setTimeout(3000);
            CvModifyReply reply;
            int got = cv_modify_command(q, &rec, &reply, 10000);
            q->shutdown();
            q->rel_ref("test");
            if (!got) return 99;
            return reply.rc == 0 ? 0 : 100 + (reply.codes.size() > 0 ? -reply.codes[0] : 0);
        };
        if (!u) return send();
        pid_t pid = fork();
        if (pid == 0) {
            if (setgid(u->gid) != 0 || setuid(u->uid) != 0) _exit(120);
            _exit(send());
        }
        int st = 0;
        waitpid(pid, &st, 0);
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

}  // namespace
