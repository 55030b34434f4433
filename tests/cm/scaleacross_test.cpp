// Scale-across distribution states: state names and their log lines, the
// synchronized clusters of a step in a dispatch cycle, and the wait for the
// local clusters' answers (all answered, none pending, timer expiry).
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cm_testutil.h"

#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/MetaResources.h"
#include "cvapi/base/Printer.h"

namespace {

using CapturePrinter = cmtest::LogCapture;

// Distinct cluster handles (the table never looks inside them).
int slots[4];
CvMCluster *cluster(int i) { return reinterpret_cast<CvMCluster *>(&slots[i]); }

void put(ScaleAcrossClusterStates &t, int i, int state)
{
    CV_WRITE_LOCK(t.lock(), "_scale_across_lock");
    t.setState(t.entry(cluster(i), string(("c" + std::to_string(i)).c_str()), true), state);
    CV_UNLOCK(t.lock(), "_scale_across_lock");
}

TEST(ScaleAcrossStates, NamesAndLogLines)
{
    const std::pair<int, const char *> names[] = {{0, "NOT_SENT"}, {1, "SENT"},      {2, "RECEIVED"},
                                                  {3, "TIMEOUT"},  {4, "NOT_FOUND"}, {9, "NOT_FOUND"}};
    for (const auto &n : names)
        EXPECT_STREQ(StepCluster::stateName(n.first), n.second) << n.first;

    ScaleAcrossClusterStates t;
    t.setOwnerName(string("job.1.0"));
    CapturePrinter cap(D_FULLDEBUG);
    put(t, 0, StepCluster::SENT);
    EXPECT_TRUE(cap.saw("SA: ScaleAcrossStepCluster::state(job.1.0, c0) NOT_FOUND->SENT\n"));
    EXPECT_TRUE(t.isPending());
    t.timeout();
    EXPECT_TRUE(cap.saw("SA: ScaleAcrossStepCluster::state(job.1.0, c0) SENT->TIMEOUT\n"));
    EXPECT_FALSE(t.isPending());
    t.resetAll();
    EXPECT_EQ(t.stateOf(cluster(0)), StepCluster::NOT_SENT);
    EXPECT_EQ(t.stateOf(cluster(1)), StepCluster::NOT_FOUND);
    t.clear();
    EXPECT_EQ(t.count(), 0);
}

TEST(ScaleAcrossStates, SynchronizedClustersFollowTheCycleOrder)
{
    ScaleAcrossClusterStates step, cycle;
    put(step, 0, StepCluster::RECEIVED);
    put(step, 1, StepCluster::RECEIVED);
    put(step, 2, StepCluster::TIMEOUT);
    put(cycle, 1, StepCluster::RECEIVED);
    put(cycle, 2, StepCluster::RECEIVED);
    put(cycle, 3, StepCluster::RECEIVED);
    put(cycle, 0, StepCluster::RECEIVED);
    std::vector<CvMCluster *> out = {cluster(3)};  // appended to, not replaced
    scale_across_synchronized_clusters(step, cycle, out);
    EXPECT_EQ(out, (std::vector<CvMCluster *>{cluster(3), cluster(1), cluster(0)}));
}

TEST(ScaleAcrossWait, NothingPendingReturnsAtOnceAndRearms)
{
    ScaleAcrossClusterStates t;
    put(t, 0, StepCluster::RECEIVED);
    t.event().do_post(5);  // a stale post must not survive the wait
    CapturePrinter cap(D_FULLDEBUG);
    scale_across_wait_for_distribute(t, "s.1.0");
    EXPECT_TRUE(cap.saw("SA: Distribute: step s.1.0 all StepArrived responses received\n"));
    EXPECT_TRUE(cap.saw("SA: Distribute: step s.1.0 is ready\n"));
    EXPECT_EQ(t.event().posted(), 0);
    EXPECT_EQ(t.timer().armed(), 0);
}

TEST(ScaleAcrossWait, AnswersEndTheWait)
{
    ScaleAcrossClusterStates t;
    put(t, 0, StepCluster::SENT);
    put(t, 1, StepCluster::SENT);
    ASSERT_EQ(t.timer().enable(60000, t.event()), 1);
    std::thread answers([&] {
        for (int i = 0; i < 2; ++i) {
            put(t, i, StepCluster::RECEIVED);
            t.event().lock();
            if (!t.event().posted())
                t.event().do_post(1);
            t.event().unlock();
        }
    });
    CapturePrinter cap(D_FULLDEBUG);
    scale_across_wait_for_distribute(t, "s.2.0");
    answers.join();
    EXPECT_TRUE(cap.saw("all StepArrived responses received"));
    EXPECT_EQ(t.stateOf(cluster(0)), StepCluster::RECEIVED);
    EXPECT_EQ(t.stateOf(cluster(1)), StepCluster::RECEIVED);
    EXPECT_EQ(t.timer().armed(), 0) << "the wait cancels the timer";
}

TEST(ScaleAcrossWait, TimerExpiryTurnsSentIntoTimeout)
{
    ScaleAcrossClusterStates t;
    put(t, 0, StepCluster::SENT);
    put(t, 1, StepCluster::RECEIVED);
    ASSERT_EQ(t.timer().enable(50, t.event()), 1);
    CapturePrinter cap(D_FULLDEBUG);
    scale_across_wait_for_distribute(t, "s.3.0");
    EXPECT_TRUE(cap.saw("SA: Distribute: step s.3.0 timeout waiting for StepArrived\n"));
    EXPECT_EQ(t.stateOf(cluster(0)), StepCluster::TIMEOUT);
    EXPECT_EQ(t.stateOf(cluster(1)), StepCluster::RECEIVED);
    EXPECT_EQ(t.event().posted(), 0);
}

TEST(OldestVersion, LowestDaemonVersionOfTheStepsMachines)
{
    static cm *p = [] {
        cm *c = new cm();
        static char arg0[] = "Corv_negotiator";
        static char *argv[] = {arg0, nullptr};
        c->initCommandTable();
        c->initialize(1, argv);
        return c;
    }();
    (void)p;
    const int versions[] = {190, 170, 185};
    std::vector<cmMachine *> ms;
    cmStep *s = new cmStep();
    s->set_id("ov.1.0");
    s->get_ref("test");
    s->_oldest_peer_version = 180;
    for (int i = 0; i < 3; ++i) {
        cmMachine *m = new cmMachine();
        m->init(("ov-v" + std::to_string(i)).c_str());
        m->get_ref("test");
        m->_last_known_version = versions[i];
        s->addMachine(m);
        ms.push_back(m);
    }
    CapturePrinter cap(D_NEGOTIATE);
    s->updateOldestCVVersion();
    EXPECT_EQ(s->_oldest_peer_version, 170);
    EXPECT_TRUE(cap.saw("The Oldest CV version of Step is 180  and the CV verison  on the machine (ov-v1) assigned to Step is 170.\n"));
    s->updateOldestCVVersion();
    EXPECT_EQ(s->_oldest_peer_version, 170) << "never raised";
    s->clearMachines();
    s->rel_ref("test");
    for (cmMachine *m : ms)
        m->rel_ref("test");
}

}  // namespace
