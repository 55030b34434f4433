// The start order: its body byte for byte, what its ack changes, how a
// failed send is retried and how the start is given up.
#include <chrono>
#include <thread>

#include "cm/tx/JobStartCommand.h"
#include "cvapi/process/MachineQueue.h"
#include "tests/support/steporders_testutil.h"
#include "tests/pool/PoolHarness.h"

namespace {

using namespace ordertest;

// The step as the start order routes it.
std::string step_bytes(cmStep *s, int code) {
    CvMemStream ms;
    ms.encode();
    ms.set_route_flag(0x32000000u | static_cast<unsigned>(code));
    EXPECT_TRUE(s->route(ms));
    return std::string(ms.data(), ms.size());
}

std::string ack(int v) { return Bytes().i(v).str(); }

struct BodyCase {
    const char *what;
    int code;
    std::vector<const char *> clusters;  // added with addRunCluster
    int64_t dispatch_time;
    std::string (*expected_head)(const char *id, int64_t dispatch_time);
};

std::string head_3(const char *id, int64_t) { return Bytes().s(id).str(); }
std::string head_109(const char *id, int64_t when) {
    // No local cluster record: an empty name. Times saturate into an int.
    int t = when < 0 ? 0 : (when > 2147483647 ? 2147483647 : static_cast<int>(when));
    return Bytes().s(id).s("").i(t).str();
}
std::string head_110_empty(const char *id, int64_t) { return Bytes().s(id).i(0).i(5).str(); }
std::string head_110_two(const char *id, int64_t) {
    return Bytes().s(id).i(2).i(5).s("east").s("west").str();
}

TEST(StartOrderBody, IsWrittenByteForByte) {
    P();
    const BodyCase cases[] = {
        {"ordinary start", 3, {}, 1700000000, head_3},
        {"local resources", 109, {}, 1700000000, head_109},
        {"local resources, time past an int", 109, {}, int64_t(5000000000), head_109},
        {"local resources, no time", 109, {}, 0, head_109},
        {"scale-across without run clusters", 110, {}, 0, head_110_empty},
        {"scale-across with two run clusters", 110, {"east", "west"}, 0, head_110_two},
    };
    for (const BodyCase &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = bare_step("h1.2.0", Step::PENDING);
        s->set_dispatch_time(c.dispatch_time);
        JobStartCommand *tx = new JobStartCommand(s, c.code);
        tx->get_ref("test");
        for (const char *cl : c.clusters) tx->addRunCluster(string(cl));
        EXPECT_EQ(tx->routeFlag(), 0x32000000u | static_cast<unsigned>(c.code));
        const std::string expected = c.expected_head("h1.2.0", c.dispatch_time) + step_bytes(s, c.code);
        ExchangeStream st(ack(1));
        EXPECT_EQ(tx->executeCommand(&st), 1);
        EXPECT_TRUE(st.sent == expected)
            << "sent " << st.sent.size() << " bytes, expected " << expected.size();
        // The route flag is the order's only while the step is written.
        EXPECT_EQ(st.route_flag(), 0u);
        EXPECT_EQ(std::string(s->_job_key_text.chars()), std::to_string(s->jobKey()));
        tx->rel_ref("test");
        s->rel_ref("test");
    }
}

struct AckCase {
    int code;
    int before;
    const char *reply;  // "1", "0" or "" (no reply)
    int status;
    int after;
};

TEST(StartOrderAck, OnlyAStartAckedWithOneMovesAPendingStepToStarting) {
    P();
    const AckCase cases[] = {
        {3, Step::PENDING, "1", 1, Step::STARTING},  {3, Step::PENDING, "0", 1, Step::PENDING},
        {3, Step::PENDING, "", 0, Step::PENDING},    {3, Step::STARTING, "1", 1, Step::STARTING},
        {3, Step::RUNNING, "1", 1, Step::RUNNING},   {109, Step::PENDING, "1", 1, Step::PENDING},
        {110, Step::PENDING, "1", 1, Step::PENDING},
    };
    for (const AckCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " from " + Step::stateName(c.before) + " ack '" + c.reply +
                     "'");
        cmtest::LogCapture log(D_ALWAYS | D_FULLDEBUG, true);
        cmStep *s = bare_step("a1.1.0", c.before);
        JobStartCommand *tx = new JobStartCommand(s, c.code);
        tx->get_ref("test");
        ExchangeStream st(*c.reply ? ack(c.reply[0] - '0') : std::string());
        EXPECT_EQ(tx->executeCommand(&st), c.status);
        EXPECT_EQ(s->state(), c.after);
        if (c.after != c.before) {
            EXPECT_EQ(s->previousState(), c.before);
            EXPECT_EQ(s->stateAtChange(), c.after);
            EXPECT_TRUE(log.saw("CV: Step a1.1.0: state change"));
        }
        if (c.status == 0) {
            EXPECT_TRUE(
                log.saw(std::string("Error receiving ") + JobStartCommand::codeName(c.code) + " ack from"));
        } else {
            EXPECT_TRUE(log.saw(std::string("Received ack=") + c.reply));
        }
        tx->rel_ref("test");
        s->rel_ref("test");
    }
}

class StartOrderRetry : public StepFixture {};

struct RetryCase {
    const char *what;
    bool distributed;
    bool schedd_up;
    int failures;     // the queue's count, this failure included
    int still_state;  // RUNNING: the step is no longer pending when given up
    int result;
    int state_after;
    const char *log;
};

TEST_F(StartOrderRetry, RetriesWhileUpAndADistributedCopyAtMostFiveTimes) {
    cm &p = P();
    const int saved = p.Max_CM_cycle_delay;
    p.Max_CM_cycle_delay = 30;
    const RetryCase cases[] = {
        {"first failure, daemon up", false, true, 1, Step::PENDING, 1, Step::PENDING,
         "will retry. Retry count = 1."},
        {"fifth failure, daemon up", false, true, 5, Step::PENDING, 1, Step::PENDING,
         "will retry. Retry count = 5."},
        {"sixth failure, daemon up", false, true, 6, Step::PENDING, 1, Step::PENDING,
         "will retry. Retry count = 6."},
        {"fortieth failure, daemon up", false, true, 40, Step::PENDING, 1, Step::PENDING,
         "will retry. Retry count = 40."},
        {"daemon down", false, false, 1, Step::PENDING, 0, Step::IDLE,
         "because schedd is down.  Job Start will not be retried."},
        {"distributed copy, daemon down", true, false, 5, Step::PENDING, 1, Step::PENDING,
         "will retry. Retry count = 5."},
        {"distributed copy, sixth failure", true, false, 6, Step::PENDING, 0, Step::IDLE,
         ", 6 times, Giving up."},
        {"given up when no longer pending", false, false, 1, Step::RUNNING, 0, Step::RUNNING,
         "is not pending when JobStart command aborted."},
    };
    for (const RetryCase &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = admitted(c.still_state);
        if (c.distributed) s->stepVars()->_flags |= 0x2000;
        s->dispatched(time(nullptr));
        if (c.schedd_up)
            schedd->setFlag(cmMachine::SCHEDD_UP);
        else
            schedd->clearFlag(cmMachine::SCHEDD_UP);
        JobStartCommand *tx = new JobStartCommand(s, 3);
        tx->get_ref("test");
        cmtest::LogCapture log(D_ALWAYS | D_TESSEL | D_NEGOTIATE, true);
        for (int i = 0; i < c.failures; ++i) tx->incrRetryCount();
        EXPECT_EQ(tx->reInit(tx->retryCount()), c.result);
        EXPECT_TRUE(log.saw(c.log));
        EXPECT_EQ(s->state(), c.state_after);
        if (c.state_after == Step::IDLE && c.still_state == Step::PENDING) {
            EXPECT_EQ(s->dispatch_time(), 0);
            EXPECT_EQ(s->previousState(), Step::PENDING);
            EXPECT_TRUE(s->isQueued());
            EXPECT_TRUE(log.saw("requests NEGOTIATOR CYCLE"));
        }
        if (c.still_state != Step::PENDING) {
            EXPECT_NE(s->dispatch_time(), 0);
        }
        tx->rel_ref("test");
    }
    p.Max_CM_cycle_delay = saved;
}

TEST_F(StartOrderRetry, WithoutACycleDelayGivingUpRequestsNoCycle) {
    cm &p = P();
    const int saved = p.Max_CM_cycle_delay;
    p.Max_CM_cycle_delay = 0;
    cmStep *s = admitted(Step::PENDING);
    schedd->clearFlag(cmMachine::SCHEDD_UP);
    JobStartCommand *tx = new JobStartCommand(s, 3);
    tx->get_ref("test");
    cmtest::LogCapture log(D_ALWAYS | D_NEGOTIATE, true);
    tx->incrRetryCount();
    EXPECT_EQ(tx->reInit(1), 0);
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_FALSE(log.saw("requests NEGOTIATOR CYCLE"));
    p.Max_CM_cycle_delay = saved;
    tx->rel_ref("test");
}

// Through a real queue whose daemon never answers: the order is sent
// again for as long as the daemon is up, and given up, the step idle
// again, once it is marked down.
TEST_F(StartOrderRetry, AQueuedStartIsRetriedWhileTheDaemonIsUpAndGivenUpOnceItIsDown) {
    cmStep *s = admitted(Step::PENDING);
    s->dispatched(time(nullptr));
    schedd->setFlag(cmMachine::SCHEDD_UP);
    cmtest::LogCapture log(D_ALWAYS | D_TESSEL, true);
    MachineQueue *q = new MachineStreamQueue(nullptr, pool::free_port());
    q->setHost("127.0.0.1");
    q->setRetryDelay(1);
    q->enQueue(new JobStartCommand(s, 3), schedd);
    for (int i = 0; i < 1000 && log.count("will retry. Retry count = ") < 10; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(log.count("will retry. Retry count = "), 10);
    EXPECT_EQ(log.count("Giving up."), 0);
    EXPECT_EQ(s->state(), Step::PENDING);

    CM_MACHINE_LOCK(schedd);
    schedd->clearFlag(cmMachine::SCHEDD_UP);
    CM_MACHINE_UNLOCK(schedd);
    for (int i = 0; i < 500 && s->state() == Step::PENDING; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 500 && s->activeTransactionCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_EQ(s->dispatch_time(), 0);
    EXPECT_EQ(log.count("because schedd is down.  Job Start will not be retried."), 1);
    EXPECT_EQ(s->activeTransactionCount(), 0);
    q->shutdown();
    q->rel_ref("test");
}

// The job queue daemon does not take orders (its queues are held back): a
// start order waits on a start lane, and every later order about its step
// (a priority change, a hold, another start) waits on that lane behind it,
// so that the daemon gets them in the order they were made. An order about
// a step with nothing on a lane goes on the main queue, and a start order
// about a step with nothing on its way on a start lane.
class StartLanes : public StepFixture {};

TEST_F(StartLanes, ALaterOrderAboutAStepWaitsBehindItsStartOrderOnItsLane) {
    schedd->setFlag(cmMachine::SCHEDD_UP);
    std::vector<MachineQueue *> held = schedd->startLanes(true);
    held.push_back(schedd->scheddQueue());
    for (MachineQueue *q : held) q->drain();
    cmStep *s = admitted(Step::PENDING);
    cmStep *other = admitted(Step::IDLE);
    s->dispatched(time(nullptr));

    JobStartCommand *start = new JobStartCommand(s, JobStartCommand::CODE);
    start->get_ref("test");
    ASSERT_EQ(cm_queue_start_order(schedd, start), 1);
    MachineQueue *lane = start->queue();
    ASSERT_NE(lane, nullptr);
    EXPECT_NE(lane, schedd->scheddQueue());
    EXPECT_EQ(schedd->startLaneOf(s), lane);

    JobPrioCommand *prio = new JobPrioCommand(s);
    JobFlagsCommand *hold = new JobFlagsCommand(s);
    JobStartCommand *again = new JobStartCommand(s, JobStartCommand::CODE);
    JobPrioCommand *elsewhere = new JobPrioCommand(other);
    for (OutboundTransAction *tx : std::vector<OutboundTransAction *>{prio, hold, again, elsewhere})
        tx->get_ref("test");
    ASSERT_EQ(cm_queue_order(schedd, prio, 1), 1);
    ASSERT_EQ(cm_queue_order(schedd, hold, 1), 1);
    ASSERT_EQ(cm_queue_start_order(schedd, again), 1);
    ASSERT_EQ(cm_queue_order(schedd, elsewhere, 1), 1);
    // In the order made, on the start order's lane; the other step's order
    // on the main queue.
    EXPECT_EQ(prio->queue(), lane);
    EXPECT_EQ(hold->queue(), lane);
    EXPECT_EQ(again->queue(), lane);
    EXPECT_EQ(lane->pending(), 4);
    EXPECT_EQ(elsewhere->queue(), schedd->scheddQueue());
    EXPECT_EQ(schedd->startLaneOf(other), nullptr);
    EXPECT_EQ(schedd->startLanesPending(), 4);

    for (MachineQueue *q : held) {
        q->purge();
        q->unBlockQueue();
    }
    EXPECT_EQ(s->activeTransactionCount(), 0);
    EXPECT_EQ(schedd->startLaneOf(s), nullptr);
    for (OutboundTransAction *tx : std::vector<OutboundTransAction *>{start, prio, hold, again, elsewhere})
        tx->rel_ref("test");
}

}  // namespace
