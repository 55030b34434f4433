// MoveJob (143) at the negotiator: who may move a job, which jobs may
// move (by the states and marks of their steps), the order to the job's
// job queue daemon, and what a move that cannot reach that daemon leaves.
#include <functional>

#include "cm/multicluster/MetaCmd.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/MoveJobParms.h"
#include "tests/support/steporders_testutil.h"

namespace {

using namespace ordertest;

enum Who { OWNER = 5252, ADMIN = 5353 };

class MoveJobTest : public StepFixture {
  protected:
    void SetUp() override {
        StepFixture::SetUp();
        user = std::to_string(OWNER);
        cv_set_administrators(std::to_string(ADMIN).c_str());
        catcher = new OrderCatcher();
    }
    void TearDown() override {
        delete catcher;
        StepFixture::TearDown();
    }

  public:
    using StepFixture::admitted;
    using StepFixture::exec;
    using StepFixture::make_step;
    using StepFixture::move;
    // The reply to a move of `job` requested by `who` (-9: none).
    int requestMove(const std::string &job, Who who) {
        CvMoveJobParms rec;
        rec.job_id = job.c_str();
        rec.cluster_name = "B";
        CvMemStream out;
        out.encode();
        EXPECT_TRUE(rec.route(out));
        std::string body(out.data(), out.size());
        CvMemStream st(body.data(), body.size());
        run_as(new MoveJobInboundTransaction(&st, nullptr), who);
        std::string reply(st.data() + body.size(), st.size() - body.size());
        CvMemStream in(reply.data(), reply.size());
        int v = -9;
        return in.route(v) ? v : -9;
    }
    // The MoveJob orders the job queue daemons received.
    std::vector<MoveJobOutboundTransaction *> orders() {
        std::vector<MoveJobOutboundTransaction *> v;
        for (OutboundTransAction *tx : OrderCatcher::orders())
            if (MoveJobOutboundTransaction *m = dynamic_cast<MoveJobOutboundTransaction *>(tx))
                v.push_back(m);
        return v;
    }
    bool moving(cmStep *s) { return s->testFlag(cmStep::SF_SYSTEM_HOLD_2); }

    OrderCatcher *catcher = nullptr;
};

TEST_F(MoveJobTest, WhichJobsMayMoveByTheStatesAndMarksOfTheirSteps) {
    struct Case {
        const char *what;
        std::function<cmJob *(MoveJobTest *)> make;
        Who who;
        int reply;
        const char *logged;  // the refusal told to the command ("" none)
        bool marked;         // the job's steps are marked and the daemon ordered
    };
    auto two = [](MoveJobTest *t, int second) {
        cmStep *a = t->admitted();
        cmStep *b = t->make_step(a->cmjob());
        cmtest::admit_step(P(), b);
        if (second != Step::IDLE) {
            b->addMachine(t->exec);
            t->move(b, second);
        }
        return a->cmjob();
    };
    const Case cases[] = {
        {"an idle job, by an administrator", [&](MoveJobTest *t) { return two(t, Step::IDLE); }, ADMIN, 0, "",
         true},
        {"by its owner", [&](MoveJobTest *t) { return two(t, Step::IDLE); }, OWNER, -1,
         "Corvane administrator must issue MoveJob command", false},
        {"a held job",
         [](MoveJobTest *t) {
             cmStep *s = t->admitted();
             cmtest::UpdateQueuesLock l(P());
             CV_STEP_WRITE_LOCK(s);
             P().dequeue_step(s);
             s->setFlag(cmStep::SF_USER_HOLD);
             P().enqueue_step(s);
             CV_STEP_UNLOCK(s);
             return s->cmjob();
         },
         ADMIN, 0, "", true},
        {"one step running", [&](MoveJobTest *t) { return two(t, Step::RUNNING); }, ADMIN, 0,
         "2512-383 Cannot move job ", false},
        {"an interactive job",
         [](MoveJobTest *t) {
             cmJob *j = t->admitted()->cmjob();
             j->set_kind(1);
             return j;
         },
         ADMIN, 0, "2512-385 Cannot move job ", false},
        {"a scale-across job that is a distributed copy",
         [](MoveJobTest *t) {
             cmStep *s = t->admitted();
             s->stepVars()->_flags |= 0x200 | 0x2000;
             return s->cmjob();
         },
         ADMIN, 0, "2512-390 Cannot move job ", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OrderCatcher::clear();
        cmJob *job = c.make(this);
        cmtest::LogCapture cap(D_ALWAYS);
        EXPECT_EQ(c.reply, requestMove(job->id().chars(), c.who));
        cap.restore();
        if (*c.logged) {
            EXPECT_TRUE(cap.saw(c.logged));
        }
        UiLink<Step> *l = nullptr;
        for (Step *st = job->getFirstStep(l); st; st = job->getNextStep(l))
            EXPECT_EQ(c.marked, moving(static_cast<cmStep *>(st))) << st->id().chars();
        EXPECT_EQ(c.marked ? 1u : 0u, orders().size());
    }
    // A job no step belongs to.
    EXPECT_EQ(-2, requestMove("nowhere.77", ADMIN));
}

TEST_F(MoveJobTest, ASecondMoveIsRefusedAndAnUndeliverableOrderGivesTheStepsBack) {
    schedd->setFlag(cmMachine::SCHEDD_UP);  // its job queue daemon runs
    cmStep *s = admitted();
    const std::string job = s->cmjob()->id().chars();
    ASSERT_EQ(0, requestMove(job, ADMIN));
    ASSERT_TRUE(moving(s));
    ASSERT_EQ(1u, orders().size());
    MoveJobOutboundTransaction *order = orders()[0];
    EXPECT_EQ(143, order->code());

    cmtest::LogCapture cap(D_ALWAYS);
    EXPECT_EQ(0, requestMove(job, ADMIN));
    cap.restore();
    EXPECT_TRUE(cap.saw("2512-388 Cannot move job "));
    EXPECT_EQ(1u, orders().size()) << "no second order";

    // While the daemon is up three more attempts; then 2512-021 and the step
    // is idle and schedulable again, so a new move is taken.
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(OutboundTransAction::REINIT_AGAIN, order->reInit(i)) << i;
    cmtest::LogCapture gave(D_ALWAYS);
    EXPECT_EQ(OutboundTransAction::REINIT_DROP, order->reInit(4));
    gave.restore();
    EXPECT_TRUE(gave.saw("cannot connect to the schedd on " + schedd_name));
    EXPECT_FALSE(moving(s));
    EXPECT_EQ(Step::IDLE, s->state());
    OrderCatcher::clear();
    EXPECT_EQ(0, requestMove(job, ADMIN));
    EXPECT_TRUE(moving(s));
    ASSERT_EQ(1u, orders().size());

    // A daemon that is down: no retry at all.
    schedd->clearFlag(cmMachine::SCHEDD_UP);
    EXPECT_EQ(OutboundTransAction::REINIT_DROP, orders()[0]->reInit(1));
    EXPECT_FALSE(moving(s));
}

}  // namespace
