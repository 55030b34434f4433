// A local central manager of a scale-across set under its main cluster's
// orders: the synchronization state each Synchronize and UnSynchronize
// leaves (with their timers), the scheduling envelopes it takes or ignores,
// the role checks, the one answer per order, the step it serves by queue
// position, and the cycle wait its timer ends. The main cluster's side: no
// synchronization without locals, and a silent local timed out after at
// least a second.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cm_testutil.h"

#include "cm/core/cm.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/MetaCmd.h"
#include "cm/multicluster/MetaResources.h"
#include "cm/multicluster/ScaleAcrossStates.h"
#include "cm/sched/Scheduler.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/model/StepVars.h"

namespace {

using cmtest::LogCapture;

// The negotiator's synchronization: synchronized, on which step, answer owed.
struct State {
    bool synchronized;
    std::string on;
    bool pending;
    bool operator==(const State &o) const {
        return synchronized == o.synchronized && on == o.on && pending == o.pending;
    }
};

std::ostream &operator<<(std::ostream &o, const State &s) {
    return o << "{" << s.synchronized << ", '" << s.on << "', " << s.pending << "}";
}

// b is this cluster, a local one of main cluster a; neither central
// manager's contact is known, so nothing leaves the process.
class MetaSync : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        cmtest::theProcess();
        dir = new cmtest::TempDir("cm-metasync");
        ASSERT_TRUE(cmtest::configureIn(
            dir->path,
            std::string(cmtest::kDefaultStanzas) +
                "a: type = cluster\n    main_scale_across_cluster = true\n"
                "    allow_scale_across_jobs = true\n"
                "b: type = cluster\n    local = true\n    allow_scale_across_jobs = true\n"
                "c: type = cluster\n    allow_scale_across_jobs = true\n",
            "SCALE_ACROSS_SCHEDULING_TIMEOUT = 1\n"));
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        p = cm::thecm;
        a = CvMClusterDirectory::find(string("a"), "test");
        ASSERT_NE(a, nullptr);
        unsync();
    }
    void TearDown() override {
        unsync();
        for (cmStep *s : steps) {
            string id = s->id();
            p->global_steppath.dequeue(&id);
            s->rel_ref("test");
        }
        steps.clear();
        p->clearScaleAcrossIdleSteps();
        a->rel_ref("test");
    }

    // A scale-across step in the step tree (queue position `pos`).
    cmStep *step(const char *id, int pos = 0) {
        cmStep *s = new cmStep();
        s->set_id(id);
        s->get_ref("test");
        s->stepVars()->_flags |= StepVars::SV_SCALE_ACROSS;
        s->initializeScaleAcrossStepData();
        s->queuePosition = pos;
        string key = s->id();
        EXPECT_EQ(p->global_steppath.enqueue(s, &key), 1);
        steps.push_back(s);
        return s;
    }

    void order(MetaData *m) { order_from(m, a); }
    void order_from(MetaData *m, CvMCluster *from) {
        m->get_ref("test");
        MetaInboundTransaction::apply(m, from);
        m->rel_ref("test");
    }
    void sync(const char *id = "") {
        MetaOrderSynchronize *m = new MetaOrderSynchronize();
        m->_step_id = id;
        order(m);
    }
    void unsync() { order(new MetaOrderUnSynchronize()); }

    State state() {
        return State{p->_scale_across_synchronized, p->_scale_across_sync_step.chars(),
                     p->_scale_across_sync_response_pending};
    }
    bool cycle_timer() { return p->_scale_across_cycle_states.timer().armed() != 0; }
    static bool step_timer(cmStep *s) { return s->getScaleAcross()->_timer.armed() != 0; }

    static cmtest::TempDir *dir;
    cm *p = nullptr;
    CvMCluster *a = nullptr;
    std::vector<cmStep *> steps;
    Hard hard;
};
cmtest::TempDir *MetaSync::dir;

TEST_F(MetaSync, EachOrderLeavesItsSynchronizationState) {
    cmStep *s = step("b1.1.0");
    cmStep *t = step("b1.2.0");
    LogCapture log(D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG, true);

    sync("b1.1.0");  // no general synchronization yet: ignored
    EXPECT_EQ(state(), (State{false, "", false}));
    EXPECT_EQ(
        log.count("synchronization on step b1.1.0 requested, but no general synchonization established"), 1);
    EXPECT_FALSE(step_timer(s));

    sync();
    EXPECT_EQ(state(), (State{true, "", true}));
    EXPECT_TRUE(cycle_timer());
    EXPECT_EQ(log.count("SA: synchronization requested on [dispatch cycle]"), 1);
    EXPECT_EQ(log.count("SA: Timer started for . Will timeout in 1 seconds"), 1);

    sync("b1.1.0");
    EXPECT_EQ(state(), (State{true, "b1.1.0", true}));
    EXPECT_TRUE(step_timer(s));

    sync("b1.2.0");  // moves on: the previous step is let go
    EXPECT_EQ(state(), (State{true, "b1.2.0", true}));
    EXPECT_FALSE(step_timer(s));
    EXPECT_TRUE(step_timer(t));
    EXPECT_EQ(
        log.count("SA: unsynchronize the dispatch cycle on step b1.1.0, keep synchronization on step b1.2.0"),
        1);

    sync("b1.2.0");  // the same step again: its timer ends cancelled
    EXPECT_EQ(state(), (State{true, "b1.2.0", true}));
    EXPECT_FALSE(step_timer(t));

    sync("b1.2.0");
    sync("nosuch.1.0");  // unknown: nothing changes but the previous step's timer
    EXPECT_EQ(state(), (State{true, "b1.2.0", true}));
    EXPECT_FALSE(step_timer(t));
    EXPECT_EQ(log.count("SA: receive MetaOrderSynchronize for non-existing step nosuch.1.0 from a"), 1);

    unsync();
    EXPECT_EQ(state(), (State{false, "", false}));
    EXPECT_FALSE(cycle_timer());
    EXPECT_EQ(log.count("SA: unsynchronize the step b1.2.0"), 1);
    unsync();
    EXPECT_EQ(log.count("SA: unsynchronize the [dispatch cycle]"), 1);
}

TEST_F(MetaSync, SchedulingEnvelopesOnlyForTheSynchronizedStep) {
    cmStep *s = step("b2.1.0");
    step("b2.2.0");
    auto envelope = [&](const char *id, bool carry) {
        MetaOrderForScheduling *e = new MetaOrderForScheduling();
        e->_step_id = id;
        if (carry) e->setMetaData(new MetaOrderSchedulingAid());
        order(e);
    };
    const char *prefix = "SA: MetaInboundTransaction: ERROR - receive ForScheduling request ";
    struct Case {
        const char *sync_on;  // null: not synchronized
        const char *id;
        std::string line;
    } cases[] = {
        {nullptr, "b2.1.0", "for step b2.1.0 but not synchronized. Request ignored."},
        {"", "b2.1.0", "for step b2.1.0 but synchronized on [dispatch cycle]. Request ignored."},
        {"b2.2.0", "b2.1.0", "for step b2.1.0 but synchronized on different step b2.2.0. Request ignored."},
        {"", "", "but no step id received. Request ignored."},
    };
    for (const Case &c : cases) {
        unsync();
        if (c.sync_on != nullptr) {
            sync();
            if (*c.sync_on != '\0') sync(c.sync_on);
        }
        LogCapture log(D_NEGOTIATE, true);
        envelope(c.id, true);
        EXPECT_EQ(log.count(std::string(prefix) + c.line), 1) << c.line;
        EXPECT_TRUE(s->getScaleAcross()->_received.empty()) << c.line;
    }

    unsync();
    sync();
    sync("b2.1.0");
    ScaleAcrossStepData *d = s->getScaleAcross();
    d->_event.reset();
    envelope("b2.1.0", false);  // nothing carried: the waiter is still woken
    EXPECT_TRUE(d->_event.posted());
    EXPECT_TRUE(d->_received.empty());
    envelope("b2.1.0", true);
    ASSERT_EQ(d->_received.size(), 1u);
    MetaData *got = d->popMetaData(d->_scheduling_states);
    EXPECT_EQ(got->sub_type(), MetaOrderSchedulingAid::TYPE);
    EXPECT_EQ(got->originCluster(), a);
    got->rel_ref("test");
}

// After the step's turn the local cluster waits while the main cluster
// stays on the step: an order that still comes gets its empty answer, so
// that the main cluster does not wait for it until its time-out; the
// step's timer then frees the local cluster.
TEST_F(MetaSync, AnOrderAfterTheStepsTurnIsAnsweredEmpty) {
    cmStep *s = step("b6.1.0");
    sync();
    sync("b6.1.0");
    for (MetaData *inner : {static_cast<MetaData *>(new MetaOrderScheduleMaxSubStep()),
                            static_cast<MetaData *>(new MetaOrderSchedulingAid())}) {
        MetaOrderForScheduling *e = new MetaOrderForScheduling();
        e->_step_id = "b6.1.0";
        e->setMetaData(inner);
        order(e);
    }
    ASSERT_EQ(s->getScaleAcross()->_received.size(), 2u);
    LogCapture log(D_ALWAYS | D_FULLDEBUG, true);
    hard.waitScaleAcrossStepRelease(s);
    EXPECT_TRUE(s->getScaleAcross()->_received.empty());
    for (const char *type : {"MetaOrderScheduleMaxSubStep", "MetaOrderSchedulingAid"})
        EXPECT_EQ(log.count(std::string("SA: processing ") + type + " for b6.1.0"), 1) << type;
    // Both answers went to a (as far as this process can reach it).
    EXPECT_EQ(log.count("Cannot queue transaction 172 to the central manager of cluster a"), 2);
    EXPECT_EQ(log.count("SA: timed out waiting for orders on step b6.1.0. Releasing synchronization."), 1);
    EXPECT_FALSE(p->_scale_across_synchronized);
}

TEST_F(MetaSync, ALocalClusterSkipsResponsesAndUnknownSteps) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG, true);
    MetaResponseStepArrived *arrived = new MetaResponseStepArrived();
    arrived->_step_id = "b3.1.0";
    order(arrived);
    order(new MetaResponseSynchronize());
    EXPECT_EQ(log.count("SA: MetaInboundTransaction(): ERROR - LOCAL does not accept MetaResponses."), 2);
    EXPECT_EQ(
        log.count(
            "SA: MetaInboundTransaction: receive MetaResponseStepArrived for step b3.1.0 from cluster a"),
        1);

    // An order about a step that is not scale-across is as one about no step.
    cmStep *plain = new cmStep();
    plain->set_id("b3.2.0");
    plain->get_ref("test");
    string key = plain->id();
    ASSERT_EQ(p->global_steppath.enqueue(plain, &key), 1);
    steps.push_back(plain);
    sync();
    sync("b3.2.0");
    EXPECT_EQ(log.count("SA: receive MetaOrderSynchronize for non-existing step b3.2.0 from a"), 1);
    EXPECT_EQ(state(), (State{true, "", true}));
}

TEST_F(MetaSync, TwoOrdersBeforeTheAnswerGiveOneAnswer) {
    LogCapture log(D_FULLDEBUG, true);
    sync();
    sync();
    hard.respondToMainWithSynchronization();
    hard.respondToMainWithSynchronization();
    EXPECT_EQ(log.count("SA: LOCAL queued MetaResponseSynchronize() to main."), 1);
    EXPECT_EQ(log.count("SA: LOCAL is synchronized on [dispatch cycle]"), 2);
    EXPECT_FALSE(p->_scale_across_sync_response_pending);
    sync();
    hard.respondToMainWithSynchronization();
    EXPECT_EQ(log.count("SA: LOCAL queued MetaResponseSynchronize() to main."), 2);
}

TEST_F(MetaSync, TheSynchronizedStepIsServedByQueuePosition) {
    cmStep *high = step("b4.1.0", 1);
    cmStep *mid = step("b4.2.0", 2);
    cmStep *low = step("b4.3.0", 3);
    for (cmStep *s : {high, mid, low}) {
        s->get_ref("test");
        p->_scale_across_idle_steps.insert(s->id(), s);
    }
    sync();
    sync("b4.2.0");
    LogCapture log(D_FULLDEBUG, true);
    EXPECT_EQ(hard.getScaleAcrossSynchronizeStep(), mid);
    EXPECT_EQ(hard.getNextScaleAcrossSynchronizeStep(low), mid);
    EXPECT_EQ(hard.getNextScaleAcrossSynchronizeStep(high), nullptr);
    EXPECT_EQ(hard.getNextScaleAcrossSynchronizeStep(mid), mid);
    EXPECT_EQ(log.count("which is above current step b4.3.0"), 1);
    EXPECT_EQ(log.count("which is below current step b4.1.0"), 1);
    EXPECT_EQ(log.count("SA: synchronizing on step b4.2.0 queue_position 2 which is the current step"), 1);

    // A step this cluster does not hold idle releases the synchronization.
    step("b4.4.0", 4);
    sync("b4.4.0");
    EXPECT_EQ(hard.getScaleAcrossSynchronizeStep(), nullptr);
    EXPECT_EQ(log.count("SA: ERROR: can not proceed under synchronization: step b4.4.0 not found. Releasing "
                        "synchronization."),
              1);
    EXPECT_FALSE(p->_scale_across_synchronized);
}

TEST_F(MetaSync, WithoutUnSynchronizeTheCycleTimerFreesTheLocal) {
    sync();
    LogCapture log(D_NEGOTIATE | D_FULLDEBUG, true);
    // As the end of a cycle waits: a wake-up by the order's own post only
    // makes it wait again, until the one-second timer.
    for (int i = 0; i < 10 && hard.synchronizedWithMainCluster(); ++i)
        hard.waitNextScaleAcrossSynchronizeStep();
    EXPECT_GE(log.count("SA: synchronize requested on [dispatch cycle]"), 1);
    EXPECT_EQ(log.count("SA: timed out waiting for synchronize order"), 1);
    EXPECT_FALSE(p->_scale_across_synchronized);
    hard.waitNextScaleAcrossSynchronizeStep();
    EXPECT_EQ(log.count("SA: unsynchronize [dispatch cycle]"), 1);
}

TEST_F(MetaSync, MainWaitsAtLeastASecondForItsLocals) {
    {
        LogCapture log(D_NEGOTIATE, true);
        hard.synchronizeWithLocalClusters(nullptr);
        EXPECT_EQ(log.count("SA: No synchronization required in this dispatch cycle"), 1);
        EXPECT_FALSE(p->_scale_across_synchronized);
        hard.unsynchronizeWithLocalClusters();
        EXPECT_EQ(log.count("unsynchronize_cluster"), 0);
    }
    // A local that is up but never answers (its contact is not known here).
    a->set_cluster_up(true);
    CV_WRITE_LOCK(p->_scale_across_lock, "_scale_across_lock");
    p->_scale_across_cycle_states.state(a, ScaleAcross::NOT_SENT);
    CV_UNLOCK(p->_scale_across_lock, "_scale_across_lock");
    LogCapture log(D_NEGOTIATE | D_FULLDEBUG, true);
    hard.synchronizeWithLocalClusters(nullptr);
    EXPECT_EQ(log.count("SA:     synchronizing with cluster a on [dispatch cycle]"), 1);
    EXPECT_EQ(log.count("SA: Timer started for . Will timeout in 1 seconds"), 1);
    EXPECT_EQ(log.count("SA: Synchronize: timeout waiting for synchronize responses"), 1);
    EXPECT_EQ(p->_scale_across_cycle_states.stateOf(a), ScaleAcross::TIMEOUT);
    EXPECT_TRUE(p->_scale_across_synchronized);
    hard.unsynchronizeWithLocalClusters();  // nobody answered: nobody is released
    EXPECT_EQ(log.count("unsynchronize_cluster"), 0);
    EXPECT_FALSE(p->_scale_across_synchronized);
    CV_WRITE_LOCK(p->_scale_across_lock, "_scale_across_lock");
    p->_scale_across_cycle_states.clear();
    CV_UNLOCK(p->_scale_across_lock, "_scale_across_lock");
}

// The main cluster stays synchronized on a step after its turn, so a local
// cluster's answer that came too late for that turn waits on the step. The
// next exchange drops it: it is no offer for now.
TEST_F(MetaSync, AnAnswerLeftFromAnEarlierExchangeIsNoOffer) {
    CvMCluster *c = CvMClusterDirectory::find(string("c"), "test");
    ASSERT_NE(c, nullptr);
    cmStep *s = step("m2.1.0");
    ScaleAcrossStepData *d = s->getScaleAcross();
    MetaResponseMaxSubStep *late = new MetaResponseMaxSubStep();
    late->_max_sub_steps.insert_last(new MetaResourceAllocation());
    late->setOriginCluster(c);
    late->get_ref("test");
    CV_WRITE_LOCK(s->_scale_across_lock, "_scale_across_lock");
    d->pushMetaData(late);
    CV_UNLOCK(s->_scale_across_lock, "_scale_across_lock");
    LogCapture log(D_NEGOTIATE | D_FULLDEBUG, true);
    // c is asked afresh (its contact is unknown here: it cannot answer).
    std::vector<CvMCluster *> clusters{c};
    EXPECT_FALSE(hard.schedule_scale_across_now_main(s, clusters));
    EXPECT_EQ(log.count("SA: drop MetaResponseMaxSubStep for m2.1.0: it came after its exchange ended"), 1);
    EXPECT_EQ(log.count("SA: save MetaResponseMaxSubStep for later processing"), 0);
    for (ClusterMetaResourceAllocations *e : d->_cluster_resources.entries()) EXPECT_TRUE(e->_offers.empty());
    EXPECT_TRUE(d->_received.empty());
    d->_cluster_resources.clear();
    CV_WRITE_LOCK(s->_scale_across_lock, "_scale_across_lock");
    d->_scheduling_states.clear();
    CV_UNLOCK(s->_scale_across_lock, "_scale_across_lock");
    c->rel_ref("test");
}

// On a step, the clusters that hold it get the step's order and the other
// synchronized ones the dispatch cycle's; those that answered are released
// at the end.
TEST_F(MetaSync, MainSynchronizesTheClustersThatHoldTheStepOnIt) {
    CvMCluster *c = CvMClusterDirectory::find(string("c"), "test");
    ASSERT_NE(c, nullptr);
    cmStep *s = step("m1.1.0");
    CV_WRITE_LOCK(s->_scale_across_lock, "_scale_across_lock");
    s->getScaleAcross()->_arrival_states.state(a, ScaleAcross::RECEIVED);
    CV_UNLOCK(s->_scale_across_lock, "_scale_across_lock");
    CV_WRITE_LOCK(p->_scale_across_lock, "_scale_across_lock");
    p->_scale_across_cycle_states.state(c, ScaleAcross::RECEIVED);
    p->_scale_across_cycle_states.state(a, ScaleAcross::RECEIVED);
    CV_UNLOCK(p->_scale_across_lock, "_scale_across_lock");
    LogCapture log(D_NEGOTIATE | D_FULLDEBUG, true);
    hard.synchronizeWithLocalClusters(s);
    EXPECT_EQ(log.count("SA: Synchronize with locals on m1.1.0"), 1);
    EXPECT_EQ(log.count("SA:     synchronizing with cluster c on [dispatch cycle]"), 1);
    EXPECT_EQ(log.count("SA:     synchronizing with cluster a on m1.1.0"), 1);
    // Neither answers (no contact here): both time out after a second.
    EXPECT_EQ(p->_scale_across_cycle_states.stateOf(a), ScaleAcross::TIMEOUT);
    EXPECT_EQ(p->_scale_across_cycle_states.stateOf(c), ScaleAcross::TIMEOUT);
    EXPECT_STREQ(p->_scale_across_sync_step.chars(), "m1.1.0");

    // c answers a later synchronization: it alone is released.
    CV_WRITE_LOCK(p->_scale_across_lock, "_scale_across_lock");
    p->_scale_across_cycle_states.state(c, ScaleAcross::RECEIVED);
    CV_UNLOCK(p->_scale_across_lock, "_scale_across_lock");
    hard.unsynchronizeWithLocalClusters();
    EXPECT_EQ(log.count("SA: unsynchronize_cluster[0] = c"), 1);
    EXPECT_EQ(log.count("unsynchronize_cluster"), 1);
    CV_WRITE_LOCK(p->_scale_across_lock, "_scale_across_lock");
    p->_scale_across_cycle_states.clear();
    CV_UNLOCK(p->_scale_across_lock, "_scale_across_lock");
    c->rel_ref("test");
}

}  // namespace
