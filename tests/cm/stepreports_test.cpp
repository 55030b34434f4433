// The step reports of a job queue daemon, applied in their two halves: the
// transaction reads, answers and checks the report; the negotiator thread's
// pending work moves the step. One table of cases per report: the state
// before, the body, and the state after or the refusal logged.
#include <functional>
#include <memory>

#include "cm/core/Queues.h"
#include "cm/sched/Scheduler.h"
#include "cm/tx/NegotiatorCmd.h"
#include "cm/tx/ScheddOrders.h"
#include "tests/support/steporders_testutil.h"

namespace {

using namespace ordertest;

// The orders the negotiator queues meanwhile (taken over, never sent).
std::vector<OutboundTransAction *> &g_orders = OrderCatcher::orders();

struct RunRow {
    const char *what;
    int before;
    std::string tail;  // the body after the step id and dispatch time
    int after;
    const char *log;  // "" for none
};

class StepReports : public StepFixture {
  protected:
    void SetUp() override {
        StepFixture::SetUp();
        cm &p = P();
        saved_delay = p.Max_CM_cycle_delay;
        // Taps only post the cycle event: the test applies pending work.
        p.Max_CM_cycle_delay = 30;
        schedd->setFlag(cmMachine::SCHEDD_UP);
        catcher = new OrderCatcher();
    }
    void TearDown() override {
        delete catcher;
        P().Max_CM_cycle_delay = saved_delay;
        StepFixture::TearDown();
    }

    // Runs one report (its code and body) from `from` (the step's job queue
    // daemon when null) and applies the pending work. Answers the reply
    // bytes.
    template <class T>
    std::string report(int code, const std::string &body, cmMachine *from = nullptr, int version = 194) {
        CvMemStream st(body.data(), body.size());
        st.set_route_flag(0x23000000u | static_cast<unsigned>(code));
        st.set_peer_version(version);
        T *tx = new T(&st, from ? from : schedd);
        tx->get_ref(nullptr);
        tx->do_command();
        tx->rel_ref(nullptr);
        P().processPendingWork();
        return std::string(st.data() + body.size(), st.size() - body.size());
    }

    // Each row: an admitted step moved to `before`, the report with its
    // head (id, dispatch time) and tail, then the state after and a line
    // logged.
    template <class T>
    void table(int code, const std::vector<RunRow> &rows) {
        for (const RunRow &c : rows) {
            SCOPED_TRACE(c.what);
            cmStep *s = admitted(c.before);
            cmtest::LogCapture log(D_ALWAYS | D_FULLDEBUG, true);
            EXPECT_EQ(report<T>(code, head(s) + c.tail), one());
            EXPECT_EQ(s->state(), c.after) << Step::stateName(s->state());
            if (*c.log) {
                EXPECT_TRUE(log.saw(c.log)) << c.log;
            }
        }
    }

    static std::string one() { return Bytes().i(1).str(); }
    static std::string head(cmStep *s) {
        return Bytes().s(s->id().chars()).i(static_cast<int>(s->dispatch_time())).str();
    }

    int saved_delay = 0;
    OrderCatcher *catcher = nullptr;
};

}  // namespace

TEST_F(StepReports, Started) {
    const std::vector<RunRow> rows = {
        {"pending", Step::PENDING, "", Step::RUNNING, "CV: Step "},
        {"starting", Step::STARTING, "", Step::RUNNING, "RUNNING from Schedd"},
        {"already running", Step::RUNNING, "", Step::RUNNING,
         "not found in pending queue by JobStarted command."},
        {"idle", Step::IDLE, "", Step::IDLE, "not found in pending queue by JobStarted command."},
    };
    table<JobStartedCommand>(9, rows);
}

TEST_F(StepReports, Completed) {
    const std::vector<RunRow> rows = {
        {"running", Step::RUNNING, Bytes().i(7).str(), Step::COMPLETED, "COMPLETED from Schedd"},
        {"vacate pending", Step::VACATE_PENDING, Bytes().i(0).str(), Step::COMPLETED, ""},
        {"code missing", Step::RUNNING, "", Step::COMPLETED,
         "Cannot receive JobCompleted completion code for step"},
        {"idle", Step::IDLE, Bytes().i(0).str(), Step::IDLE,
         "found neither pending, starting, running, preempted, preempt pending, resume pending, nor remove "
         "pending by "
         "JobCompleted command."},
    };
    table<JobCompletedCommand>(10, rows);
}

TEST_F(StepReports, CompletionCodeIsKeptAnd1000WhenUnreadable) {
    cmStep *a = admitted(Step::RUNNING);
    report<JobCompletedCommand>(10, head(a) + Bytes().i(7).str());
    EXPECT_EQ(a->_completion_code, 7);
    cmStep *b = admitted(Step::RUNNING);
    report<JobCompletedCommand>(10, head(b));
    EXPECT_EQ(b->_completion_code, 1000);
}

TEST_F(StepReports, Rejected) {
    const std::vector<RunRow> rows = {
        {"running", Step::RUNNING, Bytes().s("nosuchhost").str(), Step::IDLE, "IDLE from Schedd"},
        {"pending", Step::PENDING, Bytes().s("nosuchhost").str(), Step::IDLE, ""},
        {"idle", Step::IDLE, Bytes().s("x").str(), Step::IDLE,
         "found to be not pending or running by JobRejected command."},
    };
    table<JobRejectedCommand>(11, rows);
}

// The rejection is filed against the machine named, or, when the name is
// none of the step's and the step asks for one task, its first machine.
TEST_F(StepReports, ARejectionIsFiledAgainstTheStepsMachine) {
    for (const char *name : {"", "elsewhere"}) {
        SCOPED_TRACE(name);
        cmStep *s = admitted(Step::RUNNING);
        std::string machine = *name ? name : exec->name().chars();
        cmtest::LogCapture log(D_ALWAYS | D_PROC, true);
        report<JobRejectedCommand>(11, head(s) + Bytes().s(machine.c_str()).str());
        EXPECT_EQ(s->state(), Step::IDLE);
        ASSERT_EQ(s->run()._rejections.count(), 1);
        UiLink<RejectedStepMach> *c = nullptr;
        EXPECT_EQ(s->runPart()._rejections.next(c)->machine(), exec);
        EXPECT_TRUE(log.saw("Adding rejected_step_mach to rejectqueue for step "));
        EXPECT_EQ(s->run()._rejecting_machine.length(), 0);
        // Rejected again at once, by the same machine: filed again, and
        // the negotiator goes on.
        s->addMachine(exec);
        move(s, Step::RUNNING);
        report<JobRejectedCommand>(11, head(s) + Bytes().s(machine.c_str()).str());
        EXPECT_EQ(s->state(), Step::IDLE);
    }
}

// A rejection of a step dispatched before its job queue daemon lost
// contact (an order to it failed, or it told of a restart) is that
// daemon's finding, after its restart, that the machine never got the
// step: the step is idle again and the machine is not barred. Any other
// rejection is filed against the machine.
TEST_F(StepReports, ARejectionAfterTheDaemonLostContactBarsNoMachine) {
    const time_t dispatched = time(nullptr) - 20;
    const struct {
        const char *what;
        int64_t lost_at;
        int filed;
    } rows[] = {
        {"contact never lost", 0, 1},
        {"lost before the dispatch", dispatched - 5, 1},
        {"lost in the dispatch's second", dispatched, 0},
        {"lost after the dispatch", dispatched + 5, 0},
    };
    for (const auto &c : rows) {
        SCOPED_TRACE(c.what);
        cmStep *s = admitted(Step::PENDING);
        s->dispatched(dispatched);
        schedd->_schedd_lost_at = c.lost_at;
        cmtest::LogCapture log(D_ALWAYS | D_FULLDEBUG | D_PROC, true);
        report<JobRejectedCommand>(11, head(s) + Bytes().s(exec->name().chars()).str());
        EXPECT_EQ(s->state(), Step::IDLE);
        EXPECT_EQ(s->run()._rejections.count(), c.filed);
        EXPECT_EQ(log.saw("the machine is not barred"), c.filed == 0);
    }
    schedd->_schedd_lost_at = 0;
}

// Removed, then removed again, then once more: REMOVED, CANCELED, and the
// step is found already completed. Each is answered.
TEST_F(StepReports, RemovedTwiceIsCanceledThenAlreadyCompleted) {
    cmStep *s = admitted(Step::IDLE);
    const struct {
        int after;
        const char *log;
    } rounds[] = {
        {Step::REMOVED, "->REMOVED(new)"},
        {Step::CANCELED, "->CANCELED(new)"},
        {Step::CANCELED, "found already completed by JobRemoved command."},
    };
    for (const auto &r : rounds) {
        cmtest::LogCapture log(D_ALWAYS, true);
        EXPECT_EQ(report<JobRemovedCommand>(8, head(s)), one());
        EXPECT_EQ(s->state(), r.after);
        EXPECT_TRUE(log.saw(r.log)) << r.log;
    }
    EXPECT_NE(s->_completion_time, 0);
}

TEST_F(StepReports, Removed) {
    const std::vector<RunRow> rows = {
        {"running", Step::RUNNING, "", Step::REMOVED, "->REMOVED(new)"},
        {"remove pending ends canceled", Step::REMOVE_PENDING, "", Step::CANCELED, "->CANCELED(new)"},
        {"completed", Step::COMPLETED, "", Step::COMPLETED, "found already completed by JobRemoved command."},
    };
    table<JobRemovedCommand>(8, rows);
}

TEST_F(StepReports, Vacated) {
    const std::vector<RunRow> rows = {
        {"running", Step::RUNNING, Bytes().i(0).str(), Step::IDLE, "IDLE from Schedd"},
        {"pending", Step::PENDING, Bytes().i(0).str(), Step::IDLE, ""},
        {"idle", Step::IDLE, Bytes().i(0).str(), Step::IDLE,
         "found neither pending, starting, running, vacate pending preempt pending, preempted, nor resume "
         "pending by "
         "JobVacated command."},
        {"completed", Step::COMPLETED, Bytes().i(1).str(), Step::COMPLETED, "by JobVacated command."},
    };
    table<JobVacatedCommand>(12, rows);
}

// Vacated with the hold flag: the step is idle again on user hold (the
// queues keep a held idle step as HOLD) and exactly one JobFlags order with
// the user-hold bit goes to its job queue daemon. A hold request still
// pending is carried out by a later vacate without the flag.
TEST_F(StepReports, HoldAndVacatePutsTheStepOnUserHoldAndSendsOneFlagsOrder) {
    cmStep *s = admitted(Step::RUNNING);
    cmtest::LogCapture log(D_ALWAYS | D_FULLDEBUG, true);
    EXPECT_EQ(report<JobVacatedCommand>(12, head(s) + Bytes().i(1).str()), one());
    EXPECT_TRUE(log.saw("Got JobHoldAndVacate command for "));
    EXPECT_TRUE(s->testFlag(cmStep::SF_USER_HOLD));
    EXPECT_EQ(s->state(), Step::HOLD);
    EXPECT_EQ(s->run()._hold_and_vacate, 0);
    ASSERT_EQ(g_orders.size(), 1u);
    JobFlagsCommand *flags = dynamic_cast<JobFlagsCommand *>(g_orders[0]);
    ASSERT_NE(flags, nullptr);
    ExchangeStream st(Bytes().i(1).str());
    EXPECT_EQ(flags->executeCommand(&st), 1);
    CvMemStream in(st.sent.data(), st.sent.size());
    string id;
    int bits = 0;
    ASSERT_TRUE(in.route(id) && in.route(bits));
    EXPECT_EQ(std::string(id.chars()), std::string(s->id().chars()));
    EXPECT_NE(bits & 0x10, 0);

    // A request left on a step is not dropped by a second vacate without
    // the flag: the step still goes on user hold, with its one order.
    cmStep *t = admitted(Step::RUNNING);
    t->runPart()._hold_and_vacate = 1;
    report<JobVacatedCommand>(12, head(t) + Bytes().i(0).str());
    EXPECT_EQ(t->state(), Step::HOLD);
    EXPECT_TRUE(t->testFlag(cmStep::SF_USER_HOLD));
    EXPECT_EQ(t->run()._hold_and_vacate, 0);
    EXPECT_EQ(g_orders.size(), 2u);
}

// A peer below version 192 sends no hold flag; one below 6 no dispatch
// time: the report is read by the peer's version.
TEST_F(StepReports, FieldsFollowThePeersVersion) {
    cmStep *a = admitted(Step::RUNNING);
    EXPECT_EQ(report<JobVacatedCommand>(12, head(a), nullptr, 191), one());
    EXPECT_EQ(a->state(), Step::IDLE);
    cmStep *b = admitted(Step::PENDING);
    EXPECT_EQ(report<JobStartedCommand>(9, Bytes().s(b->id().chars()).str(), nullptr, 5), one());
    EXPECT_EQ(b->state(), Step::RUNNING);
}

// What every report refuses alike: an unreadable report (no reply), an
// unknown step, another dispatch of the step, and a report under a local
// code from a machine that is not the step's job queue daemon.
TEST_F(StepReports, RefusedReports) {
    cmStep *s = admitted(Step::PENDING);
    s->dispatched(1700000000);
    {
        cmtest::LogCapture log(D_ALWAYS, true);
        EXPECT_EQ(report<JobStartedCommand>(9, ""), "");
        EXPECT_TRUE(log.saw("Cannot receive stepid for JobStarted command"));
    }
    {
        cmtest::LogCapture log(D_ALWAYS, true);
        EXPECT_EQ(report<JobStartedCommand>(9, Bytes().s(s->id().chars()).str()), "");
        EXPECT_TRUE(log.saw("Cannot receive dispatch_time for step "));
    }
    {
        cmtest::LogCapture log(D_ALWAYS, true);
        EXPECT_EQ(report<JobStartedCommand>(9, Bytes().s("no.such.0").i(0).str()), one());
        EXPECT_TRUE(log.saw("Step no.such.0 not found by JobStarted command."));
    }
    {
        cmtest::LogCapture log(D_ALWAYS, true);
        EXPECT_EQ(report<JobStartedCommand>(9, Bytes().s(s->id().chars()).i(1600000000).str()), one());
        EXPECT_TRUE(log.saw("dispatch time, "));
        EXPECT_TRUE(log.saw(", differs from dispatch time in command, "));
        EXPECT_EQ(s->state(), Step::PENDING);
    }
    cmMachine *other = cmMachine::get_machine(
        string(("ointruder" + std::to_string(cmtest::unique_number())).c_str()), "test");
    for (int code : {9, 114}) {
        cmtest::LogCapture log(D_ALWAYS, true);
        std::string body = code == 9 ? head(s) : Bytes().s(s->id().chars()).str();
        std::string reply = code == 9 ? report<JobStartedCommand>(code, body, other)
                                      : report<JobStartingInboundTransaction>(code, body, other);
        EXPECT_EQ(reply, one());
        EXPECT_TRUE(log.saw("ignored: the step's job queue daemon is on "));
        EXPECT_EQ(s->state(), Step::PENDING);
    }
    // The remote form comes from a daemon of another cluster.
    EXPECT_EQ(report<JobStartedCommand>(175, head(s), other), one());
    EXPECT_EQ(s->state(), Step::RUNNING);
    other->rel_ref("test");
}

TEST_F(StepReports, Starting) {
    const struct {
        const char *what;
        int before;
        int after;
        const char *log;
    } rows[] = {
        {"pending", Step::PENDING, Step::STARTING, "STARTING from Schedd"},
        {"resume pending", Step::RESUME_PENDING, Step::STARTING, ""},
        {"starting", Step::STARTING, Step::STARTING,
         "not found in pending or resume pending state by JobStarting command."},
        {"running", Step::RUNNING, Step::RUNNING,
         "not found in pending or resume pending state by JobStarting command."},
    };
    for (const auto &c : rows) {
        SCOPED_TRACE(c.what);
        cmStep *s = admitted(c.before);
        cmtest::LogCapture log(D_ALWAYS, true);
        EXPECT_EQ(report<JobStartingInboundTransaction>(114, Bytes().s(s->id().chars()).str()), one());
        EXPECT_EQ(s->state(), c.after);
        if (*c.log) {
            EXPECT_TRUE(log.saw(c.log));
        }
    }
}

TEST_F(StepReports, PreemptedAndResumed) {
    const struct {
        const char *what;
        int code;
        int before;
        int dstg;  // step-variable data-staging bits
        int after;
        int reported;
        const char *log;
    } rows[] = {
        {"preempt pending", 98, Step::PREEMPT_PENDING, 0, Step::PREEMPTED, Step::PREEMPTED,
         "state changed to preempted"},
        {"data staging", 98, Step::PREEMPT_PENDING, 0x800, Step::PREEMPT_PENDING, Step::PREEMPTED,
         "cannot be preempted since it is data stage step."},
        {"already preempted", 98, Step::PREEMPTED, 0, Step::PREEMPTED, Step::PREEMPTED,
         "not found in preempt pending state by JobPreempted command."},
        {"resume pending", 99, Step::RESUME_PENDING, 0, Step::RUNNING, Step::RUNNING, "RUNNING from Schedd"},
        {"running", 99, Step::RUNNING, 0, Step::RUNNING, Step::RUNNING,
         "not found in resume pending state by JobResumed command."},
    };
    for (const auto &c : rows) {
        SCOPED_TRACE(c.what);
        cmStep *s = admitted(c.before);
        s->stepVars()->_flags |= c.dstg;
        cmtest::LogCapture log(D_ALWAYS | D_FULLDEBUG, true);
        std::string body = Bytes().s(s->id().chars()).str();
        std::string reply = c.code == 98 ? report<JobPreemptedInboundTransaction>(98, body)
                                         : report<JobResumedInboundTransaction>(99, body);
        EXPECT_EQ(reply, one());
        EXPECT_EQ(s->state(), c.after) << Step::stateName(s->state());
        EXPECT_EQ(s->stateAtChange(), c.reported);
        EXPECT_TRUE(log.saw(c.log)) << c.log;
        s->stepVars()->_flags &= ~c.dstg;
    }
}

// A step preempted and resumed 600 seconds later keeps its wall-clock time
// under BACKFILL: both end times move 600 seconds later; under the default
// scheduler they stay.
TEST_F(StepReports, UnderBackfillAResumeMovesTheWallClockEndsByTheTimeSpentPreempted) {
    cm &p = P();
    for (bool backfill : {true, false}) {
        SCOPED_TRACE(backfill ? "BACKFILL" : "default");
        Scheduler *saved = p._scheduler;
        Hard hard;
        if (backfill) p._scheduler = &hard;
        cmStep *s = admitted(Step::RESUME_PENDING);
        s->runPart()._preempt_time = time(nullptr) - 600;
        s->_expected_end_time = 1800000000;
        s->_soft_limit_end_time = 1700000000;
        EXPECT_EQ(report<JobResumedInboundTransaction>(99, Bytes().s(s->id().chars()).str()), one());
        EXPECT_EQ(s->state(), Step::RUNNING);
        const int moved = backfill ? 600 : 0;
        EXPECT_NEAR(s->_expected_end_time, 1800000000 + moved, 2);
        EXPECT_NEAR(s->_soft_limit_end_time, 1700000000 + moved, 2);
        p._scheduler = saved;
    }
}

// The step's own orders are the transactions' classes.
TEST(StepOrderFactories, TerminateAndPreemptMakeTheirOrders) {
    P();
    cmStep *s = bare_step("f1.1.0");
    s->_preempting_step_id = "big.2.0";
    ASSERT_NE(cmStep::terminate_order_factory, nullptr);
    ASSERT_NE(cmStep::preempt_order_factory, nullptr);
    OutboundTransAction *t = cmStep::terminate_order_factory(s, string("root"), 3);
    JobTerminateCommand *term = dynamic_cast<JobTerminateCommand *>(t);
    ASSERT_NE(term, nullptr);
    EXPECT_EQ(term->_kind, 3);
    EXPECT_EQ(std::string(term->_requester.chars()), "root");
    OutboundTransAction *q = cmStep::preempt_order_factory(s, string("why"));
    PreemptJobOutboundTransaction *pre = dynamic_cast<PreemptJobOutboundTransaction *>(q);
    ASSERT_NE(pre, nullptr);
    EXPECT_EQ(std::string(pre->_preempting_step_id.chars()), "big.2.0");
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
    q->get_ref(nullptr);
    q->rel_ref(nullptr);
    s->rel_ref("test");
}
