// The orders to job queue daemons: each body byte for byte, the ack rule,
// and the retry answers of the resynchronisation orders.
#include <functional>

#include "cm/tx/ScheddOrders.h"
#include "cvapi/objects/Element.h"
#include "tests/support/steporders_testutil.h"

namespace {

using namespace ordertest;

// Runs orders for the job queue daemon against an ExchangeStream that already holds the daemon's
// reply, and compares the bytes sent with a body put together separately by Bytes. What an order
// writes depends on the step's fields and on the stream's peer version, so both are set before
// executeCommand. An order is held with get_ref while the test questions it and is not touched
// after rel_ref. Queueing is played by hand through enqueued and dequeued, and the step's count of
// active transactions shows the effect. The last tests check how 64-bit times are narrowed to 32
// bits.
class ScheddOrders : public StepFixture {};

// One order and what it must put on the wire. The expected body is a function and not a fixed
// string, because the step gets its id and fields later, inside the loop; make and body are both
// given that same step.
struct BodyCase {
    const char *what;
    std::function<OutboundTransAction *(cmStep *)> make;
    int peer_version;  // of the stream (0: not known)
    std::function<std::string(cmStep *)> body;
    // Compared through routeFlag and not as part of the body: the order that enables the queue
    // expects an empty body and still has a flag to check.
    unsigned route_flag;
};

// Returns an owning copy, so the c_str() taken from it is valid to the end of the full expression
// that builds the body.
std::string id_of(cmStep *s) { return s->id().chars(); }

TEST_F(ScheddOrders, BodiesAreWrittenByteForByte) {
    // The flags order has three rows because its body grows with the peer. For 159 it is the id
    // and the flags, for 160 the hold time and the start of the user hold follow, and for 161 the
    // start of the system hold too. Neighbouring versions are used so that a limit moved by one is
    // noticed.
    const BodyCase cases[] = {
        {"priority", [](cmStep *s) { return new JobPrioCommand(s); }, 0,
         [](cmStep *s) { return Bytes().s(id_of(s).c_str()).i(42).str(); }, 0x32000005u},
        {"flags to version 159", [](cmStep *s) { return new JobFlagsCommand(s); }, 159,
         [](cmStep *s) { return Bytes().s(id_of(s).c_str()).i(0x10).str(); }, 0x32000004u},
        {"flags to version 160", [](cmStep *s) { return new JobFlagsCommand(s); }, 160,
         [](cmStep *s) { return Bytes().s(id_of(s).c_str()).i(0x10).i(300).i(1700000000).str(); },
         0x32000004u},
        {"flags to version 161", [](cmStep *s) { return new JobFlagsCommand(s); }, 161,
         [](cmStep *s) { return Bytes().s(id_of(s).c_str()).i(0x10).i(300).i(1700000000).i(-1).str(); },
         0x32000004u},
        {"remove", [](cmStep *s) { return new JobTerminateCommand(s, string("alice"), 0); }, 0,
         [](cmStep *s) { return Bytes().s(id_of(s).c_str()).s("alice").i(0).str(); }, 0x32000085u},
        {"vacate and hold", [](cmStep *s) { return new JobTerminateCommand(s, string("bob"), 2); }, 0,
         [](cmStep *s) { return Bytes().s(id_of(s).c_str()).s("bob").i(2).str(); }, 0x32000085u},
        {"preempt", [](cmStep *s) { return new PreemptJobOutboundTransaction(s->id(), string("other.1.0")); },
         0, [](cmStep *s) { return Bytes().s(id_of(s).c_str()).s("other.1.0").str(); }, 0x3200005fu},
        {"resume", [](cmStep *s) { return new ResumeJobOutboundTransaction(s->id()); }, 0,
         [](cmStep *s) { return Bytes().s(id_of(s).c_str()).str(); }, 0x32000060u},
        {"bind", [](cmStep *s) { return new JobBindOutboundTransaction(s->id(), string("h.3.r"), 4); }, 0,
         [](cmStep *s) { return Bytes().s(id_of(s).c_str()).s("h.3.r").i(4).str(); }, 0x3200007eu},
        {"enable the queue", [](cmStep *) { return new EnableNegotiatorQueueOutboundTransaction(118); }, 0,
         [](cmStep *) { return std::string(); }, 0x32000076u},
        {"modify",
         [](cmStep *) { return new ModifyJobOutboundTransaction(Element::allocate_string("job.1 wall")); }, 0,
         [](cmStep *) {
             // The element's own routine does the encoding here, so this row checks that the order
             // sends the coded element with nothing before or after it; it does not pin the bytes
             // of the coding.
             CvMemStream ms;
             ms.encode();
             Element *e = Element::allocate_string("job.1 wall");
             Element::route_encode(ms, e);
             e->deallocate();
             return std::string(ms.data(), ms.size());
         },
         0x32000023u},
    };
    for (const BodyCase &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = bare_step("b1.4.0");
        // The fields are set for each row, whether or not its order uses them, so a body that
        // takes in one field too many fails the comparison.
        s->_user_prio = 42;
        s->setFlag(cmStep::SF_USER_HOLD | 0x40000000);  // only the bits the daemon keeps travel
        s->_user_hold_time = 300;
        s->_user_hold_start = 1700000000;
        // 1 << 40 is above 4294967295 and is clipped to it; the same 32 bits read as a signed int
        // are the -1 that the version 161 row expects. Cutting off the high bits instead would
        // give 0.
        s->_system_hold_start = int64_t(1) << 40;  // narrowed with saturation (all 32 bits set)
        OutboundTransAction *tx = c.make(s);
        tx->get_ref(nullptr);
        EXPECT_EQ(tx->routeFlag(), c.route_flag);
        // The reply has to be in the stream beforehand, since executeCommand writes the body and
        // reads the ack in one call. The single integer 1 is the answer that orders which judge
        // their ack accept.
        ExchangeStream st(Bytes().i(1).str());
        st.set_peer_version(c.peer_version);
        EXPECT_EQ(tx->executeCommand(&st), 1);
        EXPECT_EQ(st.sent, c.body(s));
        // All rows share this pair of values, so an order with delivery answers of its own needs a
        // column in the table.
        EXPECT_EQ(tx->deliveryFirst(), 3);
        EXPECT_EQ(tx->deliverySecond(), 2);
        tx->rel_ref(nullptr);
        s->rel_ref("test");
    }
}

// Orders that judge their ack fail on anything but 1 and on no reply;
// the others take any ack and fail only without one.
TEST_F(ScheddOrders, AckRules) {
    // Vacate is the same class as remove with another last argument, and has its own row because
    // the log text follows that argument: 0 names JOB_REMOVE, 1 names JOB_VACATE.
    const struct {
        const char *what;
        std::function<OutboundTransAction *(cmStep *)> make;
        bool judged;
        const char *no_reply_log;
    } cases[] = {
        {"priority", [](cmStep *s) { return new JobPrioCommand(s); }, true,
         "Error receiving JOB_PRIO ack from"},
        {"flags", [](cmStep *s) { return new JobFlagsCommand(s); }, true,
         "Error receiving JOB_FLAGS ack from"},
        {"remove", [](cmStep *s) { return new JobTerminateCommand(s, string("u"), 0); }, true,
         "Error receiving JOB_REMOVE ack from"},
        {"vacate", [](cmStep *s) { return new JobTerminateCommand(s, string("u"), 1); }, true,
         "Error receiving JOB_VACATE ack from"},
        {"preempt", [](cmStep *s) { return new PreemptJobOutboundTransaction(s->id(), string("")); }, true,
         "Error receiving Preempt command ack from"},
        {"resume", [](cmStep *s) { return new ResumeJobOutboundTransaction(s->id()); }, true,
         "Error receiving Resume command ack from"},
        {"bind", [](cmStep *s) { return new JobBindOutboundTransaction(s->id(), string("r"), 8); }, false,
         "Error receiving ack from Schedd. ack=-1."},
        {"enable", [](cmStep *) { return new EnableNegotiatorQueueOutboundTransaction(182); }, false,
         "Failed to receive acknowledgement from"},
    };
    cmStep *s = admitted(Step::IDLE);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The empty string stands for a daemon that sends nothing: the stream is then built
        // without any bytes, and reading the ack fails.
        for (const char *reply : {"1", "0", ""}) {
            OutboundTransAction *tx = c.make(s);
            tx->get_ref(nullptr);
            cmtest::LogCapture log(D_ALWAYS, true);
            ExchangeStream st(*reply ? Bytes().i(reply[0] - '0').str() : std::string());
            // Reply 1 succeeds for each order. Reply 0 gives 0 for a judged order such as
            // priority, but 1 for bind, which needs just some ack. With no reply the result is 0
            // for both kinds.
            int expected = *reply == '1' || (*reply && !c.judged) ? 1 : 0;
            EXPECT_EQ(tx->executeCommand(&st), expected) << "reply '" << reply << "'";
            if (!*reply) {
                EXPECT_TRUE(log.saw(c.no_reply_log)) << c.no_reply_log;
            }
            tx->rel_ref(nullptr);
        }
    }
}

// A flags order about several steps of a job: each step's fields in the
// form of one step's order, the count of the others after the first. The
// answer counts the steps taken; a daemon that took the first alone (1)
// gets the others one order each; any other answer is a failure.
TEST_F(ScheddOrders, AFlagsOrderCarriesTheStepsOfAJob) {
    cmJob *job = make_job();
    cmStep *s[3];
    for (int i = 0; i < 3; ++i) {
        s[i] = make_step(job);
        cmtest::admit_step(P(), s[i]);
        s[i]->setFlag(cmStep::SF_USER_HOLD);
        // Each field of each step gets a value of its own (10 to 12, 20 to 22, 30 to 32), so
        // fields swapped within a step or between steps change the expected bytes.
        s[i]->_user_hold_time = 10 + i;
        s[i]->_user_hold_start = 20 + i;
        s[i]->_system_hold_start = 30 + i;
    }
    // Appends one step's part of the body. It is used for the first step and for the others alike,
    // which holds the order to one form for all of them at a given version.
    auto fields = [&](Bytes &b, int i, int version) {
        b.s(id_of(s[i]).c_str()).i(0x10);
        if (version >= 160) b.i(10 + i).i(20 + i);
        if (version >= 161) b.i(30 + i);
    };
    // A reply of 3 means that all three steps were taken. A reply of 1 still counts as success,
    // and the two remaining steps go out singly. A reply of 2 does not tell which step was left
    // out; it gives 0 and nothing is sent after it.
    const struct {
        const char *reply;
        int version;
        int result;
        int singles;  // orders sent after it, one step each
    } cases[] = {{"3", 161, 1, 0}, {"3", 159, 1, 0}, {"1", 161, 1, 2}, {"2", 161, 0, 0}, {"", 161, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("reply '") + c.reply + "' to version " + std::to_string(c.version));
        // Made anew for each case because the count below is of this case's orders alone: the row
        // with reply 2 expects none right after the row with reply 1 has caught two.
        OrderCatcher catcher;
        JobFlagsCommand *tx = new JobFlagsCommand(s[0]);
        tx->get_ref(nullptr);
        tx->setMachine(schedd);
        tx->addStep(s[1]);
        tx->addStep(s[2]);
        tx->addStep(s[1]);  // once is enough
        EXPECT_EQ(tx->stepCount(), 3);
        // Queueing the one order must put it on the list of each step it carries, not just on that
        // of the step it was built with.
        tx->enqueued(nullptr);
        for (cmStep *one : s) EXPECT_EQ(one->activeTransactionCount(), 1);
        ExchangeStream st(*c.reply ? Bytes().i(c.reply[0] - '0').str() : std::string());
        st.set_peer_version(c.version);
        EXPECT_EQ(tx->executeCommand(&st), c.result);
        // The whole body is expected whatever the reply, as it is written before the answer is
        // read. At version 161 that is five values for the first step, the count 2, then five
        // values for each of the other two; at 159 each step has two values.
        Bytes want;
        fields(want, 0, c.version);
        want.i(2);
        fields(want, 1, c.version);
        fields(want, 2, c.version);
        EXPECT_EQ(st.sent, want.str());
        // Fatal on a wrong count, because the loop below indexes the caught orders up to this
        // number.
        ASSERT_EQ(static_cast<int>(OrderCatcher::orders().size()), c.singles);
        for (int i = 0; i < c.singles; ++i) {
            JobFlagsCommand *one = dynamic_cast<JobFlagsCommand *>(OrderCatcher::orders()[i]);
            ASSERT_NE(one, nullptr);
            // The daemon took s[0], so the single orders start one further on: the first is about
            // s[1], the second about s[2].
            EXPECT_EQ(one->step(), s[i + 1]);
            EXPECT_EQ(one->stepCount(), 1);
        }
        // Takes the order off all three steps again. The count must reach 0 even where single
        // orders were caught, so those do not stand on the steps' lists here.
        tx->dequeued();
        for (cmStep *one : s) EXPECT_EQ(one->activeTransactionCount(), 0);
        tx->rel_ref(nullptr);
    }
}

// The orders about a step sit on its list while a queue holds them.
TEST_F(ScheddOrders, AStepOrderIsOnTheStepsListWhileQueued) {
    cmStep *s = admitted(Step::IDLE);
    JobPrioCommand *tx = new JobPrioCommand(s);
    tx->get_ref(nullptr);
    // Neither building the order nor taking a reference puts it on the list; enqueued does that,
    // and dequeued undoes it while the order is still alive.
    EXPECT_EQ(s->activeTransactionCount(), 0);
    tx->enqueued(nullptr);
    EXPECT_EQ(s->activeTransactionCount(), 1);
    tx->dequeued();
    EXPECT_EQ(s->activeTransactionCount(), 0);
    tx->rel_ref(nullptr);
}

// The resynchronisation orders are sent again only while the daemon is up.
TEST_F(ScheddOrders, ResynchronisationRetriesOnlyWhileTheDaemonIsUp) {
    for (bool up : {true, false}) {
        SCOPED_TRACE(up ? "up" : "down");
        cmStep *s = admitted(Step::IDLE);
        // Cleared first, so that the mark found after reInit can only come from the resend.
        s->clearCmFlag(cmStep::CM_VERIFY);
        if (up)
            schedd->setFlag(cmMachine::SCHEDD_UP);
        else
            schedd->clearFlag(cmMachine::SCHEDD_UP);
        SendAllJobsCommand *all = new SendAllJobsCommand(25);
        EnableNegotiatorQueueOutboundTransaction *en = new EnableNegotiatorQueueOutboundTransaction(118);
        all->setMachine(schedd);
        en->setMachine(schedd);
        all->get_ref(nullptr);
        en->get_ref(nullptr);
        cmtest::LogCapture log(D_ALWAYS, true);
        EXPECT_EQ(all->reInit(1), up ? 1 : 0);
        EXPECT_EQ(en->reInit(1), up ? 1 : 0);
        // Resending marks the daemon's steps for verification again.
        EXPECT_EQ(s->testCmFlag(cmStep::CM_VERIFY), up);
        EXPECT_TRUE(log.saw(up ? "Resending SendAllJobs to " : "Canceling SendAllJobs because schedd on "));
        EXPECT_TRUE(log.saw(up ? "Resending EnableNegotiatorQueueOutboundTransaction to "
                               : "Canceling EnableNegotiatorQueueOutboundTransaction because schedd on "));
        all->rel_ref(nullptr);
        en->rel_ref(nullptr);
    }
}

// Negative times become 0 and the top is 2147483647. The last row tells clipping from cutting: the
// low 32 bits of 1 << 40 are all zero, so a plain cast would give 0.
TEST(WireTime, IsSaturatedIntoAnInt) {
    const struct {
        int64_t in;
        int out;
    } cases[] = {
        {0, 0}, {-5, 0}, {1700000000, 1700000000}, {2147483647, 2147483647}, {int64_t(1) << 40, 2147483647}};
    for (const auto &c : cases) EXPECT_EQ(wire_time(c.in), c.out) << c.in;
}

// Hold times are unsigned on the wire: past 2038 they keep their bits.
TEST(WireTime, HoldTimesAreSaturatedIntoAnUnsignedWord) {
    const struct {
        int64_t in;
        uint32_t out;
    } cases[] = {{0, 0},
                 {-5, 0},
                 {1700000000, 1700000000u},
                 {2147483648LL, 2147483648u},
                 {4102444800LL, 4102444800u},
                 {4294967295LL, 4294967295u},
                 {int64_t(1) << 40, 4294967295u}};
    // The cast compares the bits as an unsigned word. As a signed int 2147483648 would read as
    // -2147483648, and the clipped 4294967295 as -1.
    for (const auto &c : cases) EXPECT_EQ(static_cast<uint32_t>(wire_hold_time(c.in)), c.out) << c.in;
}

}  // namespace
