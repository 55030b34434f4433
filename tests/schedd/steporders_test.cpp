// The job queue daemon's orders about one step: their bodies byte for
// byte, what each reply does to the step, how failed sends are retried and
// given up, the purge of a step's orders, and the orders sent through the
// machines' real queues to an execution daemon played by the test that
// answers -1 or 0, closes early, or is not there at all.
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"
#include "tests/support/exchange_testutil.h"
#include "cvapi/model/Status.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/orders/StepOrders.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"
#include "tests/pool/StepIdPeer.h"
#include "tests/pool/PoolHarness.h"

namespace {

// A daemon that records what the orders ask of it.
class WatchedDaemon : public LmDaemon {
  public:
    WatchedDaemon() : LmDaemon(1) {}
    // The overrides note the request and do not call the base class, so the step stays as the
    // order left it and the test sees only the order's own effect.
    void rejectStep(ScheddStep *s, int i) override { note("rejectStep", s, i); }
    void forceIdle(ScheddStep *s, int i) override { note("forceIdle", s, i); }
    void forceRemove(ScheddStep *s, int i) override { note("forceRemove", s, i); }
    void forceRemoveByMachine(ScheddStep *s, CvMachine *m) override {
        std::lock_guard<std::mutex> g(mu);
        // The machine is given as an object here and not as an index, so its name is noted, or
        // "null" without one.
        calls.push_back("forceRemoveByMachine " + std::string(s->stepId.chars()) + " " +
                        std::string(m ? m->name().chars() : "null"));
    }
    void purgeIdle(ScheddStep *s, int i) override { note("purgeIdle", s, i); }

    // Returns a copy made under the lock, because a queue's thread may add a call while the test
    // compares.
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> g(mu);
        return calls;
    }
    // Looks every 10 ms, 500 times for the default 5000, and once more at the end. It is also true
    // when more than n calls came in, so the callers compare the whole list afterwards.
    bool waitFor(size_t n, int ms = 5000) {
        for (int i = 0; i < ms / 10; ++i) {
            if (seen().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return seen().size() >= n;
    }

  private:
    // Writes the call as text, such as "forceIdle h.7.0 1", where the last number is the index of
    // the machine in the step.
    void note(const char *what, ScheddStep *s, int i) {
        std::lock_guard<std::mutex> g(mu);
        calls.push_back(std::string(what) + " " + s->stepId.chars() + " " + std::to_string(i));
    }
    std::mutex mu;
    std::vector<std::string> calls;
};

// A job of one step on the given machines, stored in the daemon; the step
// with one reference for the test.
ScheddStep *stored_step(LmDaemon &d, const char *job_id, const std::vector<std::string> &machines) {
    LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
    job->set_id(job_id);
    job->set_submit_host(string("submit.example"));
    // The submit host and this port turn up again in the log lines of the interactive notice.
    job->set_reply_port(4711);
    LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
    std::string sid = std::string(job_id) + ".0";
    st->set_id(sid.c_str());
    // The order of the names fixes the indexes the orders use: with m0 and m1, index 1 is m1.
    for (const std::string &m : machines) st->addMachineStatus(m.c_str())->state(Status::RUNNING);
    job->addStep(st);
    EXPECT_EQ(d.insertJob(job, 0), 0);
    // The lookup takes a reference labelled "test", which the caller must give back with
    // rel_stepRef("test").
    ScheddStep *s = d.findStep(string(sid.c_str()), "test");
    EXPECT_NE(s, nullptr);
    return s;
}

using testutil::ExchangeStream;

// Builds expected bodies and replies with the same stream class the orders write through. The
// calls chain in wire order, so Bytes().s("h.7.0").i(60) is a step id followed by an int.
struct Bytes {
    CvMemStream ms;
    Bytes() { ms.encode(); }
    Bytes &i(int v) {
        ms.route(v);
        return *this;
    }
    Bytes &l(int64_t v) {
        ms.route(v);
        return *this;
    }
    Bytes &s(const char *v) {
        string t(v);
        ms.route(t);
        return *this;
    }
    std::string str() const { return std::string(ms.data() ? ms.data() : "", ms.size()); }
};

std::string int_reply(int v) { return Bytes().i(v).str(); }

// One exchange in the test's thread, as the queue runs it: the thread
// control the body takes is given back afterwards.
int run(OutboundTransAction *tx, CvStream *s) {
    int rc = tx->executeCommand(s);
    Thread::loseControl();
    return rc;
}

// Waits up to five seconds, 500 looks 10 ms apart, for a line that a queue's thread is going to
// log.
bool wait_line(testutil::LogCapture &log, const char *part) {
    for (int i = 0; i < 500; ++i) {
        if (log.saw(part)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class StepOrdersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        d.reset(new WatchedDaemon());
        step = stored_step(*d, "h.7", {"m0", "m1"});
    }
    void TearDown() override {
        // TearDown() runs before the fixture's members are destroyed, so the step's reference is
        // given back while the daemon still exists.
        if (step) step->rel_stepRef("test");
    }
    std::unique_ptr<WatchedDaemon> d;
    ScheddStep *step = nullptr;
};

// ---- bodies and replies -------------------------------------------------------------

TEST_F(StepOrdersTest, BodiesAndWhatTheRepliesDo) {
    struct Case {
        const char *what;
        // Makes a new order for each case, since the step and the daemon are also made anew.
        OutboundStepTransAction *(*make)(ScheddStep *, LmDaemon *);
        // Empty means that the other side sends no answer at all.
        std::string reply;
        unsigned route;
        std::string body;
        // What executeCommand() returns: 1 when the exchange was completed, whatever the answer
        // said, and 0 when an expected answer did not come.
        int status;
        std::vector<std::string> calls;
        int machine1_state;  // -1: unchanged
    };
    const std::string id = Bytes().s("h.7.0").str();
    std::vector<Case> cases = {
        {"vacate acked",
         [](ScheddStep *s, LmDaemon *d) -> OutboundStepTransAction * {
             return new StartdVacateOutboundTransaction(s, 1, d);
         },
         int_reply(1),
         0x24000038u,
         id,
         1,
         {},
         -1},
        {"vacate refused: the machine is off and the step rejected there",
         [](ScheddStep *s, LmDaemon *d) -> OutboundStepTransAction * {
             // A refusal is still a completed exchange, so the status is 1 as for an accepted
             // vacate. The difference lies in the effects: the step is rejected for index 1 and
             // the state of m1 goes to 0.
             return new StartdVacateOutboundTransaction(s, 1, d);
         },
         int_reply(-1),
         0x24000038u,
         id,
         1,
         {"rejectStep h.7.0 1"},
         0},
        {"vacate without a reply",
         [](ScheddStep *s, LmDaemon *d) -> OutboundStepTransAction * {
             // Without an answer the order fails with 0 and touches neither the daemon nor the
             // machine's state. What happens next is up to the retries tested below.
             return new StartdVacateOutboundTransaction(s, 1, d);
         },
         "",
         0x24000038u,
         id,
         0,
         {},
         -1},
        {"preempt reads no reply",
         [](ScheddStep *s, LmDaemon *) -> OutboundStepTransAction * {
             // The same empty reply that fails a vacate leaves this order at status 1, because it
             // does not wait for one.
             return new StartdPreemptOutboundTransaction(s, 0);
         },
         "",
         0x2400005Fu,
         id,
         1,
         {},
         -1},
        {"resume reads no reply",
         [](ScheddStep *s, LmDaemon *) -> OutboundStepTransAction * {
             return new StartdResumeOutboundTransaction(s, 0);
         },
         "",
         0x24000060u,
         id,
         1,
         {},
         -1},
        {"wall-clock extension",
         [](ScheddStep *s, LmDaemon *) -> OutboundStepTransAction * {
             // 5000000000 does not fit in 32 bits, so the body shows that the first number is sent
             // as 64 bits, with the two ints after it. The machine name is not part of the body.
             return new ExtendWallClockLimitsOutboundTransaction(s, int64_t(5000000000), 60, -1,
                                                                 string("m0"));
         },
         "",
         0x24000023u,
         Bytes().s("h.7.0").l(int64_t(5000000000)).i(60).i(-1).str(),
         1,
         {},
         -1},
        {"completion acked",
         [](ScheddStep *s, LmDaemon *d) -> OutboundStepTransAction * {
             return new CompleteJobOutboundTransaction(s, 1, d);
         },
         int_reply(1),
         0x24000059u,
         id,
         1,
         {},
         -1},
        {"completion of a step the daemon does not know",
         [](ScheddStep *s, LmDaemon *d) -> OutboundStepTransAction * {
             // Answer 0 is handled apart from a missing one: the status is 1 and the daemon is
             // asked to remove the step from the machine, passed as an object and not as index 1.
             return new CompleteJobOutboundTransaction(s, 1, d);
         },
         int_reply(0),
         0x24000059u,
         id,
         1,
         {"forceRemoveByMachine h.7.0 m1"},
         -1},
        {"completion without a reply",
         [](ScheddStep *s, LmDaemon *d) -> OutboundStepTransAction * {
             return new CompleteJobOutboundTransaction(s, 1, d);
         },
         "",
         0x24000059u,
         id,
         0,
         {},
         -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        d.reset(new WatchedDaemon());
        step->rel_stepRef("test");
        step = stored_step(*d, "h.7", {"m0", "m1"});
        OutboundStepTransAction *tx = c.make(step, d.get());
        // The test's reference keeps the order alive through the exchange, until the matching
        // rel_ref() at the end of the loop.
        tx->get_ref("test");
        EXPECT_EQ(tx->routeFlag(), c.route);
        ExchangeStream st(c.reply);
        EXPECT_EQ(run(tx, &st), c.status);
        EXPECT_TRUE(st.sent == c.body) << "sent " << st.sent.size() << " bytes, expected " << c.body.size();
        EXPECT_EQ(d->seen(), c.calls);
        if (c.machine1_state >= 0) {
            // Every case that expects a state uses index 1, hence m1.
            EXPECT_EQ(step->step->machineStatus("m1")->state(), c.machine1_state);
        }
        tx->rel_ref("test");
    }
}

TEST_F(StepOrdersTest, TheInteractiveNoticeCarriesJobStepAndTheStep) {
    KyvEventOutboundTransaction *tx = new KyvEventOutboundTransaction(step, *d);
    tx->get_ref("test");
    EXPECT_EQ(tx->routeFlag(), 0x2800001Du);
    CvMemStream want;
    want.encode();
    // The step's encoded form depends on the route flag, so the expected stream needs the same one
    // before the step is written to it.
    want.set_route_flag(0x2800001Du);
    string j("h.7"), s("h.7.0");
    want.route(j);
    want.route(s);
    ASSERT_TRUE(Element::route_encode(want, step->step));
    // The answer is neither 1, 0 nor -1, and the notice still ends with status 1.
    ExchangeStream st(int_reply(7));
    EXPECT_EQ(run(tx, &st), 1);
    EXPECT_TRUE(st.sent == std::string(want.data(), want.size()));
    // The notice holds the job while it lives.
    int refs = step->job->display_ref();
    tx->rel_ref("test");
    EXPECT_EQ(step->job->display_ref(), refs - 1);
}

// ---- retries -------------------------------------------------------------------------

TEST_F(StepOrdersTest, FailedSendsAreRetriedUpToEachOrdersLimit) {
    struct Case {
        const char *what;
        OutboundStepTransAction *(*make)(ScheddStep *, LmDaemon *);
        // Failure number tries is the last to be answered with REINIT_AGAIN; the next one drops
        // the order. The completion has 5 here, so its sixth failure gives up, as its log line
        // says.
        int tries;               // failures that are retried
        const char *retry_line;  // logged on each retried failure (null: none)
        const char *give_up_line;
        const char *call;  // asked of the daemon when given up (null: nothing)
    };
    const Case cases[] = {
        {"vacate",
         [](ScheddStep *s, LmDaemon *d) -> OutboundStepTransAction * {
             return new StartdVacateOutboundTransaction(s, 1, d);
         },
         3, "VACATE_FRGN_JOB: Step h.7.0 retrying vacate request to m1.",
         "VACATE_FRGN_JOB: Step h.7.0 cannot contact Startd on m1. Purging vacate request.",
         "forceIdle h.7.0 1"},
        {"completion",
         [](ScheddStep *s, LmDaemon *d) -> OutboundStepTransAction * {
             return new CompleteJobOutboundTransaction(s, 0, d);
         },
         5, nullptr, "COMPLETE_JOB: Step h.7.0 tried to send to Startd on m0 6 times. Giving up.",
         "forceRemove h.7.0 0"},
        {"interactive notice",
         [](ScheddStep *s, LmDaemon *d) -> OutboundStepTransAction * {
             return new KyvEventOutboundTransaction(s, *d);
         },
         2, "API_EVENT: Step h.7.0 cannot notify API on submit.example port 4711. Retrying notification.",
         "API_EVENT: Maximum retries exceeded for step h.7.0 on submit.example to port 4711. Cancelling "
         "notification.",
         nullptr},
        {"preempt",
         [](ScheddStep *s, LmDaemon *) -> OutboundStepTransAction * {
             return new StartdPreemptOutboundTransaction(s, 1);
         },
         3, nullptr, "PREEMPT_JOB: Step h.7.0 cannot contact Startd on m1. Giving up after 4 tries.",
         nullptr},
        {"resume",
         [](ScheddStep *s, LmDaemon *) -> OutboundStepTransAction * {
             return new StartdResumeOutboundTransaction(s, 0);
         },
         3, nullptr, "RESUME_JOB: Step h.7.0 cannot contact Startd on m0. Giving up after 4 tries.", nullptr},
        {"wall-clock extension",
         [](ScheddStep *s, LmDaemon *) -> OutboundStepTransAction * {
             return new ExtendWallClockLimitsOutboundTransaction(s, 10, 1, 1, string("m0"));
         },
         3, nullptr,
         "EXTEND_WALLCLOCK_LIMIT: Step h.7.0 cannot contact Startd on m0. Giving up after 4 tries.", nullptr},
    };
    const int saved = OutboundStepTransAction::orderRetries;
    // A static shared by all orders, so it is saved above and put back at the end. With 4, the
    // preempt, resume and wall-clock orders retry after three failures and give up on the fourth,
    // matching the "4 tries" in their lines.
    OutboundStepTransAction::orderRetries = 4;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        d.reset(new WatchedDaemon());
        step->rel_stepRef("test");
        step = stored_step(*d, "h.7", {"m0", "m1"});
        testutil::LogCapture log(D_ALWAYS | D_SCHEDD, true);
        OutboundStepTransAction *tx = c.make(step, d.get());
        tx->get_ref("test");
        // The failure count is handed to reInit() directly, with no queue and no connection, so
        // the limits are tested without waiting.
        for (int i = 1; i <= c.tries; ++i) EXPECT_EQ(tx->reInit(i), OutboundTransAction::REINIT_AGAIN) << i;
        if (c.retry_line) {
            // One line for each retried failure: three for the vacate, two for the interactive
            // notice.
            EXPECT_EQ(log.count(c.retry_line), c.tries);
        }
        // Nothing may be asked of the daemon while the order can still get through; the request
        // comes only with the failure that drops it.
        EXPECT_TRUE(d->seen().empty());
        EXPECT_EQ(tx->reInit(c.tries + 1), OutboundTransAction::REINIT_DROP);
        EXPECT_EQ(log.count(c.give_up_line), 1);
        std::vector<std::string> want;
        if (c.call) want.push_back(c.call);
        EXPECT_EQ(d->seen(), want);
        // Given up: the queue's cancel afterwards does nothing more.
        tx->cancel();
        EXPECT_EQ(d->seen(), want);
        tx->rel_ref("test");
    }
    OutboundStepTransAction::orderRetries = saved;
}

// ---- the step's list of orders ---------------------------------------------------

TEST_F(StepOrdersTest, PurgingCancelsEveryQueuedOrderAndEmptiesTheList) {
    // A queue to a port nobody listens on, with a long pause between tries:
    // the orders stay queued.
    testutil::LogCapture log(D_ALWAYS | D_SCHEDD, true);
    MachineQueue *q = new MachineStreamQueue(nullptr, pool::free_port());
    q->setHost("127.0.0.1");
    // Sixty seconds, far longer than the test takes, so after the first failure no second try gets
    // in the way.
    q->setRetryDelay(60000);
    int refs = step->display_ref();
    q->enQueue(new StartdVacateOutboundTransaction(step, 0, d.get()));
    q->enQueue(new StartdVacateOutboundTransaction(step, 1, d.get()));
    q->enQueue(new CompleteJobOutboundTransaction(step, 0, d.get()));
    // Queuing an order puts it on the step's list as well, and each one holds a reference on the
    // step while it lives.
    EXPECT_EQ(step->activeTransactionCount(), 3);
    EXPECT_EQ(step->display_ref(), refs + 3);
    // Waits until the first order has failed once. The queue is then in its long pause and not in
    // the middle of an exchange when the purge comes.
    ASSERT_TRUE(wait_line(log, "retrying vacate request to m0"));
    // The purge is called with the step locked, as in the idle test below, where requeueStep()
    // leads to it.
    step->Lock("test");
    step->purgeTransActions();
    step->UnLock("test");
    EXPECT_EQ(step->activeTransactionCount(), 0);
    EXPECT_EQ(q->pending(), 0);
    // Three orders are cancelled but only two calls are expected: a cancelled vacate asks for
    // purgeIdle with its machine index, a cancelled completion asks for nothing.
    std::vector<std::string> want = {"purgeIdle h.7.0 0", "purgeIdle h.7.0 1"};
    EXPECT_EQ(d->seen(), want);
    // Each order gave its step reference back when it went.
    EXPECT_EQ(step->display_ref(), refs);
    q->shutdown();
    q->rel_ref("test");
}

TEST_F(StepOrdersTest, AStepMovedToIdlePurgesItsOrders) {
    MachineQueue *q = new MachineStreamQueue(nullptr, pool::free_port());
    q->setHost("127.0.0.1");
    q->setRetryDelay(60000);
    testutil::LogCapture log(D_ALWAYS | D_SCHEDD, true);
    q->enQueue(new StartdVacateOutboundTransaction(step, 1, d.get()));
    ASSERT_TRUE(wait_line(log, "retrying vacate request to m1"));
    step->Lock("test");
    // The move to RUNNING leaves the order alone: the only purge line comes from the move to IDLE
    // and still finds 1 transaction.
    d->requeueStep(step, Step::RUNNING);
    d->requeueStep(step, Step::IDLE);
    step->UnLock("test");
    EXPECT_EQ(log.count("enqueueStep: Step h.7.0 being moved to IDLE state, purging 1 transactions."), 1);
    EXPECT_EQ(step->activeTransactionCount(), 0);
    EXPECT_EQ(d->seen(), std::vector<std::string>{"purgeIdle h.7.0 1"});
    q->shutdown();
    q->rel_ref("test");
}

// ---- through the machines' queues ------------------------------------------------------

// The execution daemon: preempt, resume and wall-clock orders get no reply.
struct FakeExecutionDaemon : pool::StepIdPeer {
    enum { kClose = pool::StepIdPeer::kClose };
    // The listed numbers are the low bytes of the route flags of the orders without a reply: 0x5F
    // is 95 for preempt, 0x60 is 96 for resume and 0x23 is 35 for the wall-clock extension.
    explicit FakeExecutionDaemon(int answer) : pool::StepIdPeer(answer, {95, 96, 35}) {}
    int orders() { return count(); }
    std::vector<std::string> ids() { return got(); }
};

class QueuedOrdersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = p.startMunge();
        // The exchanges through the real queues need munged. Where it cannot be started the tests
        // are skipped with the reason, not failed.
        if (!why.empty()) GTEST_SKIP() << "munged does not start: " << why;
        saved_port = ScheddMachine::startdStreamPort;
        saved_delay = ScheddMachine::startdRetryDelayMs;
        // A short pause between tries lets an order use up its three retries well within the five
        // seconds the tests wait.
        ScheddMachine::startdRetryDelayMs = 20;
        d.reset(new WatchedDaemon());
    }
    void TearDown() override {
        if (step) step->rel_stepRef("test");
        ScheddMachine::startdStreamPort = saved_port;
        ScheddMachine::startdRetryDelayMs = saved_delay;
    }
    // Needed besides waitFor(): an order can have made its call to the daemon and still be on the
    // step's list, and the checks should see the order gone.
    bool waitIdle() {
        for (int i = 0; i < 500; ++i) {
            if (step->activeTransactionCount() == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    pool::Pool p;
    std::unique_ptr<WatchedDaemon> d;
    ScheddStep *step = nullptr;
    int saved_port = 0, saved_delay = 0;
};

TEST_F(QueuedOrdersTest, AVacateRefusedWithMinusOneRejectsTheStepOnThatMachineOnce) {
    FakeExecutionDaemon startd(-1);
    // Set before the order is queued, because the machine's queue connects to this port.
    ScheddMachine::startdStreamPort = startd.port();
    step = stored_step(*d, "q.1", {"127.0.0.1"});
    step->machineData[0]->queueStartd(new StartdVacateOutboundTransaction(step, 0, d.get()));
    ASSERT_TRUE(d->waitFor(1));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(d->seen(), std::vector<std::string>{"rejectStep q.1.0 0"});
    // 56 is 0x38, the low byte of the vacate's route flag. A single entry shows that a refused
    // vacate is not sent again.
    EXPECT_EQ(startd.ids(), std::vector<std::string>{"56 q.1.0"});
    EXPECT_EQ(step->step->machineStatus("127.0.0.1")->state(), 0);
}

TEST_F(QueuedOrdersTest, AVacateThatCannotBeDeliveredForcesTheMachineIdleAfterThreeRetries) {
    // A daemon that closes without answering, then none at all.
    struct Case {
        const char *what;
        bool listening;
    } cases[] = {{"closes early", true}, {"not there", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        d.reset(new WatchedDaemon());
        // The first pass has no step yet; the second gives back the one from the pass before.
        if (step) step->rel_stepRef("test");
        std::unique_ptr<FakeExecutionDaemon> startd(
            c.listening ? new FakeExecutionDaemon(FakeExecutionDaemon::kClose) : nullptr);
        // Without a listener the port is one that was found free, so each attempt to connect
        // fails.
        ScheddMachine::startdStreamPort = startd ? startd->port() : pool::free_port();
        step = stored_step(*d, "q.2", {"127.0.0.1"});
        testutil::LogCapture log(D_ALWAYS | D_SCHEDD, true);
        step->machineData[0]->queueStartd(new StartdVacateOutboundTransaction(step, 0, d.get()));
        ASSERT_TRUE(d->waitFor(1));
        ASSERT_TRUE(waitIdle());
        EXPECT_EQ(d->seen(), std::vector<std::string>{"forceIdle q.2.0 0"});
        // Three retries follow the first try, so the vacate is sent four times before it is given
        // up. That is why the peer that closes early counts four orders and the missing-ack line
        // appears four times.
        EXPECT_EQ(log.count("VACATE_FRGN_JOB: Step q.2.0 retrying vacate request to 127.0.0.1."), 3);
        EXPECT_EQ(log.count("Purging vacate request."), 1);
        if (c.listening) {
            EXPECT_EQ(startd->orders(), 4);
            EXPECT_EQ(
                log.count(
                    "VACATE_FRGN_JOB: Step q.2.0 cannot receive ack from machine 127.0.0.1. Will requeue."),
                4);
        }
        log.restore();
    }
}

TEST_F(QueuedOrdersTest, ACompletionTheDaemonDoesNotKnowForcesTheRemovalThere) {
    FakeExecutionDaemon startd(0);
    ScheddMachine::startdStreamPort = startd.port();
    step = stored_step(*d, "q.3", {"127.0.0.1"});
    step->machineData[0]->queueStartd(new CompleteJobOutboundTransaction(step, 0, d.get()));
    // Queued behind the completion on the same machine, so it also shows that an answer of 0 does
    // not hold up the next order.
    step->machineData[0]->queueStartd(new StartdPreemptOutboundTransaction(step, 0));
    ASSERT_TRUE(d->waitFor(1));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(d->seen(), std::vector<std::string>{"forceRemoveByMachine q.3.0 127.0.0.1"});
    // The preempt order is off the queue once written; the daemon reads it
    // a moment later.
    for (int i = 0; i < 500 && startd.orders() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // 89 is 0x59 for the completion and 95 is 0x5F for the preempt; they arrive in the order they
    // were queued.
    EXPECT_EQ(startd.ids(), (std::vector<std::string>{"89 q.3.0", "95 q.3.0"}));
}

}  // namespace
