// Checkpoint orders (94) and updates (93) at the job queue daemon, each
// served on a real socket pair with the connection's identity, the order
// going on to an execution daemon and the updates to the negotiator and to
// the requester's return port played by the test over loopback: which
// orders are refused with which text (and the marks of a refused order),
// who may send what, and what each report does to the step.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"
#include "tests/support/PeerListener.h"
#include "../pool/PoolHarness.h"
#include "cvapi/api/CvReturnPort.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CkptUpdateData.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetRecordStream.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/records/CkptOrders.h"
#include "schedd/records/JobTerminate.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

template <class F>
bool wait_for(F f, int ms = 10000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// One served transaction of class T on a socket pair, the daemon's end
// carrying the identity (uid at addr); `body` writes the request's record.
template <class T>
void serve_with(uid_t uid, const char *addr, const std::function<bool(NetRecordStream &)> &body,
                int *answer = nullptr) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    CvConnStream *mine = new CvConnStream(new FileDesc(fds[0]));
    NetRecordStream *peer = new NetRecordStream(new FileDesc(fds[1]), true);
    mine->set_timeout(5000);
    peer->set_timeout(5000);
    mine->set_peer_version(CV_PROTOCOL_VERSION);
    CvIdentity id;
    id.set(CvIdentity::MUNGE, uid, 0, 0);
    id.setPeer(addr, addr);
    cv_set_current_identity(&id);
    std::unique_ptr<T> tx(new T(mine, nullptr));
    cv_set_current_identity(nullptr);
    peer->encode();
    ASSERT_TRUE(body(*peer) && peer->endofrecord(true));
    // The listener has read the code record: the body's record is next.
    // In a thread of its own, as a listener runs it: the thread control the
    // transaction takes is given up with the thread.
    std::thread([&] {
        mine->decode();
        mine->skiprecord();
        tx->reExecute();
    }).join();
    if (answer) {
        peer->decode();
        peer->skiprecord();
        *answer = -99;
        peer->route(*answer);
    }
    tx.reset();
    delete mine;
    delete peer;
}

// The same with the record `body` as the request.
template <class T>
void serve(uid_t uid, const char *addr, Element *body, int *answer = nullptr) {
    serve_with<T>(
        uid, addr, [body](NetRecordStream &s) { return Element::route_encode(s, body) != 0; }, answer);
}

// A peer daemon played by the test: keeps the orders (94) or updates (93)
// it gets; answers nothing, as the daemons do.
struct Peer {
    std::mutex m;
    struct Order {
        std::string step_id;
        int ckpt_kind, admin, origin;
    };
    std::vector<Order> orders;
    std::vector<std::pair<int, std::string>> updates;  // event, step
    pool::PeerListener listener{
        0, [this](int code, CvConnStream &s) {
            if (code == 94) {
                CkptParms *p = new CkptParms();
                Element *e = p;
                bool ok = Element::route_decode(s, e) && e == p;
                s.skiprecord();
                std::lock_guard<std::mutex> g(m);
                if (ok) orders.push_back({p->step_id.chars(), p->ckpt_kind, p->admin, p->origin});
                delete p;
                return ok;
            }
            if (code == 93) {
                CkptUpdateData u;
                Element *e = &u;
                bool ok = Element::route_decode(s, e);
                s.skiprecord();
                std::lock_guard<std::mutex> g(m);
                if (ok) updates.emplace_back(u._event, u._step_id.chars());
                return ok;
            }
            return false;
        }};
    size_t orderCount() {
        std::lock_guard<std::mutex> g(m);
        return orders.size();
    }
    size_t updateCount() {
        std::lock_guard<std::mutex> g(m);
        return updates.size();
    }
};

uid_t uid_of(const char *name) {
    struct passwd *p = getpwnam(name);
    return p ? p->pw_uid : uid_t(-1);
}

struct Fixture {
    testutil::LogCapture log{D_ALWAYS | D_SCHEDD | D_CKPT, true};
    pool::Pool p;
    std::string skip;
    Peer startd, cm;
    std::unique_ptr<LmDaemon> d;
    std::vector<ScheddStep *> held;
    std::string logged() {
        std::string all;
        for (const std::string &l : log.lines()) all += l + "\n";
        return all;
    }
    // The owner of the jobs, and a user who is not.
    std::string owner = "nobody", other = "daemon";

    Fixture() {
        skip = p.startMunge();
        if (!skip.empty()) return;
        if (uid_of(owner.c_str()) == uid_t(-1) || uid_of(other.c_str()) == uid_t(-1)) {
            skip = "the accounts nobody and daemon are needed";
            return;
        }
        const std::string conf = p.dir + "/ckpt.conf";
        std::ofstream(conf) << "ADMIN_FILE = ckpt.admin\nLOG = " << p.dir
                            << "\nSTARTD_STREAM_PORT = " << startd.listener.port << "\n";
        std::ofstream(p.dir + "/ckpt.admin") << "default: type = class\ndefault: type = user\n"
                                                "default: type = group\ndefault: type = machine\n";
        string why;
        if (CvConfigTree::read(conf.c_str(), &why) != 0) skip = why.chars();
        d.reset(new LmDaemon(1));
        d->setCentralManager("127.0.0.1");
        MachineQueue *q = new MachineStreamQueue(nullptr, cm.listener.port);
        q->setHost("127.0.0.1");
        d->cmStreamQueue = q;
        ScheddMachine::startdRetryDelayMs = 10;
        ScheddMachine::startdStreamPort = startd.listener.port;
    }
    ~Fixture() {
        for (ScheddStep *s : held) s->rel_stepRef("test");
        for (int i = 0; i < 300 && Thread::running_count() > 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (d && d->cmStreamQueue) {
            d->cmStreamQueue->shutdown();
            d->cmStreamQueue->rel_ref("test");
            d->cmStreamQueue = nullptr;
        }
        log.restore();
        d.reset();
    }
    // A running step on the machine 127.0.0.1 that checkpoints.
    ScheddStep *step(const char *id, int state = Step::RUNNING) {
        LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
        job->set_id(id);
        job->set_owner(owner.c_str());
        job->credential()->setUserName(owner.c_str());
        LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
        const std::string sid = std::string(id) + ".0";
        st->set_id(sid.c_str());
        st->set_state(state);
        st->stepVars()->_checkpoint = 3;
        st->stepVars()->_flags |= StepVars::SV_RESTART;
        st->addMachineStatus("127.0.0.1");
        job->addStep(st);
        if (d->insertJob(job, 0) != 0) return nullptr;
        ScheddStep *s = d->findStep(string(sid.c_str()), "test");
        if (s) {
            s->createMachineList();
            held.push_back(s);
        }
        return s;
    }
    // An order of `kind` for the step from `uid`, its requester waiting on
    // `port` (-1: nobody waits). Answers the daemon's one-int answer.
    int order(const char *stepId, int kind, uid_t uid, int port, int origin = CkptParms::ORIGIN_USER,
              const char *addr = "127.0.0.1") {
        CkptParms r;
        r.step_id = stepId;
        r.ckpt_kind = kind;
        r.reply_port = port;
        r.origin = origin;
        int answer = 0;
        serve<ScheddCkptOrderInboundTransaction>(uid, addr, &r, &answer);
        return answer;
    }
    void update(const char *stepId, int event, int rc, uid_t uid = 0, const char *addr = "127.0.0.1",
                int start = 100) {
        CkptUpdateData u;
        u._step_id = stepId;
        u._event = event;
        u._return_code = rc;
        u._start_time = start;
        u._error_text = rc ? "it failed\n" : "";
        serve<ScheddCkptUpdateInboundTransaction>(uid, addr, &u);
    }
};

// What the requester on `port` hears next about the step: its event and
// text, or (-1, "") when nothing comes within `ms`.
std::pair<int, std::string> heard(CvReturnPort &port, int ms = 5000) {
    CkptUpdateData u;
    if (port.wait(93, &u, ms) != 1) return {-1, ""};
    return {u._event, u._error_text.chars()};
}

TEST(CkptOrdersTest, ARunningStepsOrderIsQueuedToItsFirstMachineAndMarksTheStep) {
    Fixture f;
    if (!f.skip.empty()) GTEST_SKIP() << f.skip;
    ScheddStep *s = f.step("h.1");
    ASSERT_NE(s, nullptr);
    CvReturnPort port;
    EXPECT_EQ(f.order("h.1.0", CkptParms::CKPT_AND_CONTINUE, uid_of(f.owner.c_str()), port.port()), 1);
    ASSERT_TRUE(wait_for([&] { return f.startd.orderCount() == 1; })) << f.logged();
    EXPECT_EQ(f.startd.orders[0].ckpt_kind, CkptParms::CKPT_AND_CONTINUE);
    EXPECT_EQ(f.startd.orders[0].admin, 0);
    EXPECT_EQ(f.log.count("h.1.0 Queuing checkpoint order to Startd on machine 127.0.0.1."), 1);
    EXPECT_EQ(s->step->ckpting, 1);
    EXPECT_EQ(s->step->ckptRequester, port.port());
    EXPECT_EQ(s->step->ckptOrderType, CkptParms::CKPT_AND_CONTINUE);
    EXPECT_STREQ(s->step->ckptRequesterHost.chars(), "127.0.0.1");

    // A second order while the first is out: refused, the marks stay.
    CvReturnPort second;
    f.order("h.1.0", CkptParms::CKPT_AND_HOLD, uid_of(f.owner.c_str()), second.port());
    std::pair<int, std::string> got = heard(second);
    EXPECT_EQ(got.first, CkptUpdateData::START_FAILURE);
    EXPECT_NE(got.second.find("is ignored, a checkpoint is pending or already in progress."),
              std::string::npos);
    EXPECT_EQ(s->step->ckptRequester, port.port());
    EXPECT_EQ(s->step->ckptOrderType, CkptParms::CKPT_AND_CONTINUE);
    EXPECT_EQ(s->step->ckpting, 1);

    // An administrator's order carries the administrator mark.
    ScheddStep *t = f.step("h.2");
    f.order("h.2.0", CkptParms::CKPT_AND_CONTINUE, 0, -1);
    ASSERT_TRUE(wait_for([&] { return f.startd.orderCount() == 2; }));
    EXPECT_EQ(f.startd.orders[1].admin, 1);
    EXPECT_EQ(t->step->ckptRequester, -1);
}

// The abort a removal waits for: the daemon's own order (kind 6) to the
// step's first machine, which the execution daemon does not answer. The
// sender reads nothing back, so a second abort on the same queue follows
// at once instead of after the stream's time-out.
TEST(CkptOrdersTest, AnAbortGoesToTheFirstMachineUnansweredAndMarksTheStepForRemoval) {
    Fixture f;
    if (!f.skip.empty()) GTEST_SKIP() << f.skip;
    ScheddStep *a = f.step("r.1"), *b = f.step("r.2");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (ScheddStep *s : {a, b}) {
        s->Lock("test");
        s->step->ckpting = 1;
        EXPECT_EQ(schedd_queue_ckpt_abort(s), 1);
        EXPECT_EQ(s->step->removeAfterCkpt, 1);
        s->UnLock("test");
    }
    ASSERT_TRUE(wait_for([&] { return f.startd.orderCount() == 2; }, 60000)) << f.logged();
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(f.startd.orders[i].step_id, i == 0 ? "r.1.0" : "r.2.0");
        EXPECT_EQ(f.startd.orders[i].ckpt_kind, CkptParms::CKPT_ABORT);
        EXPECT_EQ(f.startd.orders[i].origin, CkptParms::ORIGIN_SCHEDD);
    }
    EXPECT_EQ(f.log.count("r.1.0 Queuing checkpoint abort order to Startd on machine 127.0.0.1."), 1);
    EXPECT_EQ(f.log.count("CKPT_ORDER: Step r.2.0, CKPT_ABORT order sent to the Startd on 127.0.0.1."), 1)
        << f.logged();

    // A step without a machine has nothing to wait for: not queued.
    ScheddStep *c = f.step("r.3");
    ASSERT_NE(c, nullptr);
    c->Lock("test");
    c->step->setMachines({});
    c->step->ckpting = 1;
    EXPECT_EQ(schedd_queue_ckpt_abort(c), 0);
    EXPECT_EQ(c->step->removeAfterCkpt, 0);
    c->UnLock("test");
}

TEST(CkptOrdersTest, RefusedOrdersAreAnsweredWithTheirReasonAndLeaveNoMarks) {
    Fixture f;
    if (!f.skip.empty()) GTEST_SKIP() << f.skip;
    struct Case {
        const char *what;
        int state;
        int checkpoint;
        bool coschedule;
        int kind;
        bool owner;
        int origin;
        const char *text;
    } cases[] = {
        {"another user", Step::RUNNING, 3, false, CkptParms::CKPT_AND_CONTINUE, false, CkptParms::ORIGIN_USER,
         "User daemon is not authorized to checkpoint the job."},
        // The record's origin is not believed: a user's connection is a user.
        {"a user claiming to be an execution daemon", Step::RUNNING, 3, false, CkptParms::CKPT_AND_FLUSH,
         false, CkptParms::ORIGIN_STARTD, "User daemon is not authorized to checkpoint the job."},
        {"a user claiming to be the daemon", Step::RUNNING, 3, false, CkptParms::CKPT_AND_CONTINUE, false,
         CkptParms::ORIGIN_SCHEDD, "User daemon is not authorized to checkpoint the job."},
        {"not checkpointing", Step::RUNNING, 2, false, CkptParms::CKPT_AND_CONTINUE, true,
         CkptParms::ORIGIN_USER, "is ignored because checkpointing is not enabled for the job step."},
        {"hold of a coschedule step", Step::RUNNING, 3, true, CkptParms::CKPT_AND_HOLD, true,
         CkptParms::ORIGIN_USER,
         "is ignored because the checkpoint and hold option is not allowed for a coschedule step."},
        {"idle", Step::IDLE, 3, false, CkptParms::CKPT_AND_CONTINUE, true, CkptParms::ORIGIN_USER,
         "is ignored because the job step is not running, current state = IDLE."},
        // The user checks come first: an unauthorised user hears that.
        {"idle, another user", Step::IDLE, 3, false, CkptParms::CKPT_AND_CONTINUE, false,
         CkptParms::ORIGIN_USER, "User daemon is not authorized to checkpoint the job."},
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string id = "r." + std::to_string(++n);
        ScheddStep *s = f.step(id.c_str(), c.state);
        ASSERT_NE(s, nullptr);
        s->step->stepVars()->_checkpoint = c.checkpoint;
        if (c.coschedule) s->step->stepVars()->_flags |= StepVars::SV_COSCHEDULE;
        CvReturnPort port;
        f.order((id + ".0").c_str(), c.kind, uid_of(c.owner ? f.owner.c_str() : f.other.c_str()), port.port(),
                c.origin);
        std::pair<int, std::string> got = heard(port);
        EXPECT_EQ(got.first, CkptUpdateData::START_FAILURE) << c.what;
        EXPECT_NE(got.second.find(c.text), std::string::npos) << c.what << ": " << got.second;
        EXPECT_EQ(s->step->ckpting, 0) << c.what;
        EXPECT_EQ(s->step->ckptRequester, -1) << c.what;
        EXPECT_EQ(s->step->ckptOrderType, 0) << c.what;
    }
    // An order for a step the daemon does not hold.
    CvReturnPort port;
    f.order("nowhere.9.0", CkptParms::CKPT_AND_CONTINUE, uid_of(f.owner.c_str()), port.port());
    EXPECT_NE(
        heard(port).second.find("Request to checkpoint job step nowhere.9.0 is ignored, job step not found."),
        std::string::npos);
    // Abort refusals are never answered.
    f.step("a.1");
    f.order("a.1.0", CkptParms::CKPT_ABORT, uid_of(f.owner.c_str()), port.port());
    f.order("nowhere.9.0", CkptParms::CKPT_ABORT, uid_of(f.owner.c_str()), port.port());
    EXPECT_EQ(heard(port, 300).first, -1);
    EXPECT_EQ(f.log.count("a.1.0 Request to abort checkpoint is ignored, job step is not checkpointing."), 1);
    EXPECT_EQ(f.startd.orderCount(), 0u);
}

TEST(CkptOrdersTest, ReportsOfTheCheckpointReachTheNegotiatorAndTheRequester) {
    Fixture f;
    if (!f.skip.empty()) GTEST_SKIP() << f.skip;
    struct Case {
        const char *what;
        int kind;
        bool started;  // a start report first
        int event;     // the report of its outcome
        int rc;
        int toNegotiator;  // updates the negotiator gets in all
        bool restart;      // the restart flag set afterwards
        bool held;         // on user hold afterwards
    } cases[] = {
        {"a good end", CkptParms::CKPT_AND_CONTINUE, true, CkptUpdateData::END, 0, 2, true, false},
        {"a failed end", CkptParms::CKPT_AND_CONTINUE, true, CkptUpdateData::END, 3, 2, false, false},
        {"a failed hold still holds", CkptParms::CKPT_AND_HOLD, true, CkptUpdateData::END, 3, 2, false, true},
        {"a start failure after a start", CkptParms::CKPT_AND_CONTINUE, true, CkptUpdateData::START_FAILURE,
         1, 2, false, false},
        {"a start failure without a start", CkptParms::CKPT_AND_CONTINUE, false,
         CkptUpdateData::START_FAILURE, 1, 0, false, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string id = "u." + std::to_string(++n);
        const std::string sid = id + ".0";
        ScheddStep *s = f.step(id.c_str());
        ASSERT_NE(s, nullptr);
        CvReturnPort port;
        f.order(sid.c_str(), c.kind, uid_of(f.owner.c_str()), port.port());
        ASSERT_TRUE(wait_for([&] { return f.startd.orderCount() == size_t(n); })) << c.what;
        const size_t before = f.cm.updateCount();
        if (c.started) {
            f.update(sid.c_str(), CkptUpdateData::START, 0);
            // The requester hears nothing of a start.
            EXPECT_EQ(heard(port, 200).first, -1) << c.what;
            EXPECT_EQ(s->step->ckptStartTime, 100) << c.what;
        }
        f.update(sid.c_str(), c.event, c.rc);
        EXPECT_EQ(heard(port).first, c.event) << c.what;
        ASSERT_TRUE(wait_for([&] { return f.cm.updateCount() == before + size_t(c.toNegotiator); }))
            << c.what;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(f.cm.updateCount(), before + size_t(c.toNegotiator)) << c.what;
        EXPECT_EQ(s->step->ckpting, 0) << c.what;
        EXPECT_EQ(s->step->ckptRequester, -1) << c.what;
        EXPECT_EQ(s->step->ckptOrderType, 0) << c.what;
        EXPECT_EQ(s->step->ckptStartTime, c.event == CkptUpdateData::START_FAILURE ? 0 : 100) << c.what;
        EXPECT_EQ((s->step->stepVars()->_flags & 0x2) != 0, c.restart) << c.what;
        EXPECT_EQ((s->step->_flags & 0x10) != 0, c.held) << c.what;
        if (c.held) {
            // The hold began now; no user-hold seconds were added.
            EXPECT_EQ(s->step->holdTime(0), 0) << c.what;
            EXPECT_LE(std::llabs(s->step->holdTime(1) - static_cast<int64_t>(time(nullptr))), 60) << c.what;
        }
        if (c.rc) {
            EXPECT_NE(std::string(s->step->messages.chars()).find("it failed"), std::string::npos) << c.what;
        }
    }
    // After an end the step takes the next order.
    CvReturnPort port;
    f.order("u.1.0", CkptParms::CKPT_AND_CONTINUE, uid_of(f.owner.c_str()), port.port());
    EXPECT_TRUE(wait_for([&] { return f.startd.orderCount() == 6; }));
}

TEST(CkptOrdersTest, OnlyAnExecutionDaemonOfTheStepsMachinesReports) {
    Fixture f;
    if (!f.skip.empty()) GTEST_SKIP() << f.skip;
    ScheddStep *s = f.step("v.1");
    CvReturnPort port;
    f.order("v.1.0", CkptParms::CKPT_AND_CONTINUE, uid_of(f.owner.c_str()), port.port());
    ASSERT_TRUE(wait_for([&] { return f.startd.orderCount() == 1; }));
    // A user, and a daemon identity on another machine.
    f.update("v.1.0", CkptUpdateData::END, 0, uid_of(f.owner.c_str()));
    f.update("v.1.0", CkptUpdateData::END, 0, 0, "127.0.0.9");
    EXPECT_EQ(heard(port, 300).first, -1);
    EXPECT_EQ(s->step->ckpting, 1);
    EXPECT_EQ(f.log.count("CkptUpdate for step v.1.0 from"), 2);
    // The step ends before its checkpoint's outcome: the requester is told.
    s->Lock("test");
    f.d->tellCkptAPI(s);
    s->UnLock("test");
    std::pair<int, std::string> got = heard(port);
    EXPECT_EQ(got.first, CkptUpdateData::START_FAILURE);
    EXPECT_NE(got.second.find("Step v.1.0 terminated before checkpoint status could be determined."),
              std::string::npos);
    EXPECT_EQ(s->step->ckptRequester, -1);
}

// The removal (a terminate order from the negotiator) or the flush (an
// execution daemon's order of kind 5) of an interactive SavoPlex step
// whose checkpoint runs waits for the checkpoint's outcome: only then is
// the step removed or vacated, removal first when both wait. A batch
// step's flush is an order of its own; a step that does not checkpoint
// through SavoPlex is removed at once.
TEST(CkptOrdersTest, AnInteractiveSavoPlexStepIsVacatedOrRemovedOnceItsCheckpointIsOver) {
    Fixture f;
    if (!f.skip.empty()) GTEST_SKIP() << f.skip;
    const int kSavoPlex = 0x100;
    enum { NONE = -1 };
    struct Case {
        const char *what;
        bool interactive, savoplex;
        bool flush, remove;  // what arrives while the checkpoint runs
        int kind;            // the checkpoint's own order
        int event, rc;       // its outcome (NONE: no report)
        int before, after;   // the step's state before and after the report
    } cases[] = {
        {"a flush waits for a good end", true, true, true, false, CkptParms::CKPT_AND_CONTINUE,
         CkptUpdateData::END, 0, Step::RUNNING, Step::IDLE},
        {"a removal waits for a good end", true, true, false, true, CkptParms::CKPT_AND_CONTINUE,
         CkptUpdateData::END, 0, Step::RUNNING, Step::REMOVED},
        {"the removal wins over a flush", true, true, true, true, CkptParms::CKPT_AND_CONTINUE,
         CkptUpdateData::END, 0, Step::RUNNING, Step::REMOVED},
        {"a start failure ends the wait", true, true, true, false, CkptParms::CKPT_AND_CONTINUE,
         CkptUpdateData::START_FAILURE, 1, Step::RUNNING, Step::IDLE},
        {"a failed terminating checkpoint", true, true, false, true, CkptParms::CKPT_AND_TERMINATE,
         CkptUpdateData::END, 3, Step::RUNNING, Step::REMOVED},
        // The execution side ends the step itself after a good one.
        {"a good terminating checkpoint", true, true, true, false, CkptParms::CKPT_AND_TERMINATE,
         CkptUpdateData::END, 0, Step::RUNNING, Step::RUNNING},
        {"a batch step's flush goes out as an order", false, true, true, false, CkptParms::CKPT_AND_CONTINUE,
         CkptUpdateData::END, 0, Step::RUNNING, Step::RUNNING},
        {"no SavoPlex: removed at once", true, false, false, true, CkptParms::CKPT_AND_CONTINUE, NONE, 0,
         Step::REMOVED, Step::REMOVED},
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string id = "i." + std::to_string(++n);
        const std::string sid = id + ".0";
        ScheddStep *s = f.step(id.c_str());
        ASSERT_NE(s, nullptr);
        if (c.interactive) s->step->job()->set_kind(1);
        if (c.savoplex) s->step->stepVars()->_flags |= kSavoPlex;
        CvReturnPort port;
        const size_t orders = f.startd.orderCount() + 1;
        f.order(sid.c_str(), c.kind, uid_of(f.owner.c_str()), port.port());
        ASSERT_TRUE(wait_for([&] { return f.startd.orderCount() == orders; })) << c.what;
        EXPECT_EQ(s->step->ckpting, 1) << c.what;
        if (c.flush) {
            // From the execution daemon of the step's machine; nobody waits.
            f.order(sid.c_str(), CkptParms::CKPT_AND_FLUSH, 0, -1, CkptParms::ORIGIN_STARTD);
            EXPECT_EQ(s->step->vacateAfterCkpt, 1) << c.what;
        }
        if (c.remove) {
            int answer = 0;
            serve_with<JobTerminateInboundTransaction>(
                0, "127.0.0.1",
                [&](NetRecordStream &w) {
                    string step(sid.c_str()), user("root");
                    int type = TERMINATE_REMOVE;
                    return w.route(step) && w.route(user) && w.route(type);
                },
                &answer);
            EXPECT_EQ(answer, 1) << c.what;
        }
        // What the execution daemon gets meanwhile: an abort for a removal
        // that waits, the flush of a batch step, nothing else.
        const size_t more = (c.remove && c.savoplex ? 1 : 0) + (c.flush && !c.interactive ? 1 : 0);
        ASSERT_TRUE(wait_for([&] { return f.startd.orderCount() == orders + more; })) << c.what << f.logged();
        if (more) {
            std::lock_guard<std::mutex> g(f.startd.m);
            EXPECT_EQ(f.startd.orders.back().ckpt_kind,
                      c.remove ? CkptParms::CKPT_ABORT : CkptParms::CKPT_AND_FLUSH)
                << c.what;
        }
        EXPECT_EQ(s->step->state(), c.before) << c.what << ": " << Step::stateName(s->step->state());
        if (c.event != NONE) {
            f.update(sid.c_str(), CkptUpdateData::START, 0);
            EXPECT_EQ(s->step->state(), c.before) << c.what;
            f.update(sid.c_str(), c.event, c.rc);
            if (c.interactive) {
                EXPECT_EQ(heard(port).first, c.event) << c.what;
            }
        }
        EXPECT_EQ(s->step->state(), c.after) << c.what << ": " << Step::stateName(s->step->state());
        if (c.event != NONE) {
            EXPECT_EQ(s->step->ckpting, 0) << c.what;
        }
        if (c.after == Step::REMOVED) {
            EXPECT_EQ(s->step->removeAfterCkpt, 0) << c.what;
        }
        if (c.after == Step::IDLE) {
            EXPECT_EQ(s->step->vacateAfterCkpt, 0) << c.what;
        }
    }
}

// An order whose execution daemon cannot be reached is given up after
// three tries: a waiting requester hears why, the marks are cleared whether
// anybody waits or not (the step takes the next order), and an execution
// daemon's flush of a SavoPlex step goes on as a vacate without the
// checkpoint.
TEST(CkptOrdersTest, AnOrderThatCannotBeDeliveredIsGivenUpAfterThreeTries) {
    Fixture f;
    if (!f.skip.empty()) GTEST_SKIP() << f.skip;
    // A port bound but never listening: every connection is refused.
    const int dead = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(dead, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(dead, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(dead, reinterpret_cast<struct sockaddr *>(&a), &len);
    ScheddMachine::startdStreamPort = ntohs(a.sin_port);

    ScheddStep *s = f.step("d.1");
    ASSERT_NE(s, nullptr);
    CvReturnPort port;
    f.order("d.1.0", CkptParms::CKPT_AND_CONTINUE, uid_of(f.owner.c_str()), port.port());
    std::pair<int, std::string> got = heard(port, 20000);
    EXPECT_EQ(got.first, CkptUpdateData::START_FAILURE);
    EXPECT_NE(got.second.find(
                  "Request to checkpoint job step d.1.0 failed because the checkpoint order cannot be sent "
                  "to the Startd on node 127.0.0.1."),
              std::string::npos)
        << got.second;
    EXPECT_EQ(
        f.log.count("CKPT_ORDER: Step d.1.0 cannot contact Startd on 127.0.0.1. Giving up after 3 tries."), 1)
        << f.logged();
    ASSERT_TRUE(wait_for([&] { return s->step->ckpting == 0; }));
    EXPECT_EQ(s->step->ckptRequester, -1);
    EXPECT_EQ(s->step->ckptOrderType, 0);
    EXPECT_EQ(s->step->state(), Step::RUNNING);

    // Nobody waits: the marks are cleared all the same, and the next order
    // is taken (and given up in its turn).
    f.order("d.1.0", CkptParms::CKPT_AND_HOLD, uid_of(f.owner.c_str()), -1);
    ASSERT_TRUE(wait_for([&] { return f.log.count("Step d.1.0 cannot contact Startd") == 2; }, 20000))
        << f.logged();
    ASSERT_TRUE(wait_for([&] { return s->step->ckpting == 0; }));
    EXPECT_EQ(s->step->ckptOrderType, 0);
    EXPECT_EQ(s->step->_flags & 0x10, 0);
    CvReturnPort next;
    f.order("d.1.0", CkptParms::CKPT_AND_CONTINUE, uid_of(f.owner.c_str()), next.port());
    EXPECT_EQ(heard(next, 20000).second.find("is ignored"), std::string::npos);

    // An execution daemon's flush of a SavoPlex step: vacated at once.
    ScheddStep *v = f.step("d.2");
    ASSERT_NE(v, nullptr);
    v->step->stepVars()->_flags |= 0x100;
    f.order("d.2.0", CkptParms::CKPT_AND_FLUSH, 0, -1, CkptParms::ORIGIN_STARTD);
    ASSERT_TRUE(wait_for([&] { return v->step->state() != Step::RUNNING; }, 20000)) << f.logged();
    EXPECT_EQ(v->step->state(), Step::IDLE) << Step::stateName(v->step->state());
    EXPECT_EQ(v->step->vacateAfterCkpt, 0);
    // Not left checkpointing: once it runs again it takes orders.
    EXPECT_EQ(v->step->ckpting, 0);
    EXPECT_EQ(v->step->ckptOrderType, 0);
    EXPECT_EQ(f.log.count("Step d.2.0 cannot contact Startd on 127.0.0.1. Giving up after 3 tries."), 1);
    close(dead);
}

}  // namespace
