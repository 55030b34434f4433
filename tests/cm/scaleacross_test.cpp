// Scale-across distribution states: state names and their log lines, the
// synchronized clusters of a step in a dispatch cycle, and the wait for the
// local clusters' answers (all answered, none pending, timer expiry).
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cm_testutil.h"

#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/ScaleAcrossStates.h"
#include "cvapi/base/Printer.h"
#include "cvapi/model/StepVars.h"

namespace {

using CapturePrinter = cmtest::LogCapture;

// Clusters c0 .. c3, kept for the whole test program.
CvMCluster *cluster(int i) {
    // The array is built on the first call and its clusters are not released, so the same index
    // gives the same pointer in every test. Tables and expected vectors can therefore be compared
    // by address. The index must be 0 to 3, as nothing checks it.
    static CvMCluster *all[4] = {new CvMCluster(string("c0")), new CvMCluster(string("c1")),
                                 new CvMCluster(string("c2")), new CvMCluster(string("c3"))};
    return all[i];
}

// Sets one cluster's state as a caller outside the table has to: state() is called between the
// lock and unlock of the table's own lock. That matters in AnswersEndTheWait, where a second
// thread calls put() while the main thread waits on the same table.
void put(ScaleAcrossClusterStates &t, int i, ScaleAcross::ArrivalState state) {
    CV_WRITE_LOCK(t.lock(), "_scale_across_lock");
    t.state(cluster(i), state);
    CV_UNLOCK(t.lock(), "_scale_across_lock");
}

TEST(ScaleAcrossStates, NamesAndLogLines) {
    // stateName() takes a plain int, so a number outside the enumeration can reach it: 9 gives
    // NOT_FOUND, the same text as 4.
    const std::pair<int, const char *> names[] = {{0, "NOT_SENT"}, {1, "SENT"},      {2, "RECEIVED"},
                                                  {3, "TIMEOUT"},  {4, "NOT_FOUND"}, {9, "NOT_FOUND"}};
    for (const auto &n : names) EXPECT_STREQ(ScaleAcross::stateName(n.first), n.second) << n.first;

    ScaleAcrossClusterStates t;
    t.setName(string("job.1.0"));
    CapturePrinter cap(D_FULLDEBUG);
    put(t, 0, ScaleAcross::SENT);
    // The table had no entry for c0, and that absence is logged as the old state NOT_FOUND.
    EXPECT_TRUE(cap.saw("SA: ScaleAcrossStepCluster::state(job.1.0, c0) NOT_FOUND->SENT\n"));
    EXPECT_TRUE(t.isPending());
    t.timeout();
    EXPECT_TRUE(cap.saw("SA: ScaleAcrossStepCluster::state(job.1.0, c0) SENT->TIMEOUT\n"));
    EXPECT_FALSE(t.isPending());
    // resetAll() keeps the entries and sets them back, so c0 goes from TIMEOUT to NOT_SENT. It
    // adds none, so c1, which was not put in this table, still reads NOT_FOUND. Removing entries
    // is left to clear().
    t.resetAll();
    EXPECT_EQ(t.stateOf(cluster(0)), ScaleAcross::NOT_SENT);
    EXPECT_EQ(t.stateOf(cluster(1)), ScaleAcross::NOT_FOUND);
    t.clear();
    EXPECT_EQ(t.count(), 0);
}

TEST(ScaleAcrossStates, SynchronizedClustersFollowTheCycleOrder) {
    ScaleAcrossClusterStates step, cycle;
    put(step, 0, ScaleAcross::RECEIVED);
    put(step, 1, ScaleAcross::RECEIVED);
    put(step, 2, ScaleAcross::TIMEOUT);
    // The order of these four puts is what the result must follow: c1, c2, c3, c0. Of these, c2
    // drops out because the step has it as TIMEOUT and c3 because the step has no entry for it,
    // which leaves c1, then c0. The c3 at the front of the expected vector is the one that was
    // there before the call.
    put(cycle, 1, ScaleAcross::RECEIVED);
    put(cycle, 2, ScaleAcross::RECEIVED);
    put(cycle, 3, ScaleAcross::RECEIVED);
    put(cycle, 0, ScaleAcross::RECEIVED);
    std::vector<CvMCluster *> out = {cluster(3)};  // appended to, not replaced
    scale_across_synchronized_clusters(step, cycle, out);
    EXPECT_EQ(out, (std::vector<CvMCluster *>{cluster(3), cluster(1), cluster(0)}));
}

TEST(ScaleAcrossWait, NothingPendingReturnsAtOnceAndRearms) {
    ScaleAcrossClusterStates t;
    put(t, 0, ScaleAcross::RECEIVED);
    t.event().do_post(5);  // a stale post must not survive the wait
    CapturePrinter cap(D_FULLDEBUG);
    // No timer is enabled and no thread will post, so the call can return only because no entry is
    // SENT.
    scale_across_wait_for_distribute(t, "s.1.0");
    EXPECT_TRUE(cap.saw("SA: Distribute: step s.1.0 all StepArrived responses received\n"));
    EXPECT_TRUE(cap.saw("SA: Distribute: step s.1.0 is ready\n"));
    EXPECT_EQ(t.event().posted(), 0);
    EXPECT_EQ(t.timer().armed(), 0);
}

TEST(ScaleAcrossWait, AnswersEndTheWait) {
    ScaleAcrossClusterStates t;
    put(t, 0, ScaleAcross::SENT);
    put(t, 1, ScaleAcross::SENT);
    // The timer is set long enough that the answers, not an expiry, should end the wait. It is
    // armed before the wait starts, and the wait is expected to cancel it.
    ASSERT_EQ(t.timer().enable(60000, t.event()), 1);
    std::thread answers([&] {
        for (int i = 0; i < 2; ++i) {
            // The new state is stored before the event is posted. The other way round, the waiter
            // could wake on the last post, still find c1 SENT, and go back to sleep with nothing
            // but the timer left to wake it.
            put(t, i, ScaleAcross::RECEIVED);
            // Looking at posted() and posting happen under one hold of the event's lock, so a
            // second answer that comes before the waiter has woken adds no second post.
            t.event().lock();
            if (!t.event().posted()) t.event().do_post(1);
            t.event().unlock();
        }
    });
    // The answering thread is already running, so its state lines may be logged before the capture
    // starts. The check below therefore looks for the line of the wait itself.
    CapturePrinter cap(D_FULLDEBUG);
    scale_across_wait_for_distribute(t, "s.2.0");
    // The wait may end as soon as both states are RECEIVED, while the thread still has its last
    // post to make. The join keeps t alive until the thread is done with it. A late post may also
    // remain on the event, so posted() is not checked here.
    answers.join();
    EXPECT_TRUE(cap.saw("all StepArrived responses received"));
    EXPECT_EQ(t.stateOf(cluster(0)), ScaleAcross::RECEIVED);
    EXPECT_EQ(t.stateOf(cluster(1)), ScaleAcross::RECEIVED);
    EXPECT_EQ(t.timer().armed(), 0) << "the wait cancels the timer";
}

TEST(ScaleAcrossWait, TimerExpiryTurnsSentIntoTimeout) {
    ScaleAcrossClusterStates t;
    put(t, 0, ScaleAcross::SENT);
    put(t, 1, ScaleAcross::RECEIVED);
    // Nobody answers for c0, so this short timer is what ends the wait. Only the SENT entry may
    // change; c1 has answered and must stay RECEIVED.
    ASSERT_EQ(t.timer().enable(50, t.event()), 1);
    CapturePrinter cap(D_FULLDEBUG);
    scale_across_wait_for_distribute(t, "s.3.0");
    EXPECT_TRUE(cap.saw("SA: Distribute: step s.3.0 timeout waiting for StepArrived\n"));
    EXPECT_EQ(t.stateOf(cluster(0)), ScaleAcross::TIMEOUT);
    EXPECT_EQ(t.stateOf(cluster(1)), ScaleAcross::RECEIVED);
    EXPECT_EQ(t.event().posted(), 0);
}

// The post operations by the cluster's state: the state they leave, the
// line they log, and the event posted in every case (never an entry added).
TEST(ScaleAcrossStates, PostOperationsByState) {
    // The values are used as indexes into ops below, so both lists must keep the same order.
    enum Op { POST, RETRY, FAILURE };
    // As a starting state it means that put() is skipped for c0, not that NOT_FOUND is stored in
    // an entry.
    const ScaleAcross::ArrivalState NONE = ScaleAcross::NOT_FOUND;  // no entry
    // With null_cluster set, the operation is called with a null pointer while c0 still has an
    // entry in the state before. The field after is then c0's untouched state, and the plain
    // wake-up line is expected.
    const struct {
        Op op;
        ScaleAcross::ArrivalState before;
        bool null_cluster;
        ScaleAcross::ArrivalState after;
        const char *line;
    } cases[] = {
        {POST, ScaleAcross::SENT, false, ScaleAcross::RECEIVED, "SA: post(), wake up t.1.0\n"},
        {POST, ScaleAcross::TIMEOUT, false, ScaleAcross::RECEIVED,
         "SA: post(), wake up t.1.0 after timeout\n"},
        {POST, ScaleAcross::RECEIVED, false, ScaleAcross::RECEIVED,
         "SA: post(), wake up t.1.0, cluster state RECEIVED is not STATE_SENT or STATE_TIMEOUT.\n"},
        {POST, ScaleAcross::NOT_SENT, false, ScaleAcross::NOT_SENT,
         "SA: post(), wake up t.1.0, cluster state NOT_SENT is not STATE_SENT or STATE_TIMEOUT.\n"},
        {POST, NONE, false, NONE,
         "SA: post(), wake up t.1.0, cluster state NOT_FOUND is not STATE_SENT or STATE_TIMEOUT.\n"},
        {POST, ScaleAcross::SENT, true, ScaleAcross::SENT, "SA: post(), wake up t.1.0\n"},
        {RETRY, ScaleAcross::SENT, false, ScaleAcross::NOT_SENT, "SA: postRetry(), wake up t.1.0\n"},
        {RETRY, ScaleAcross::TIMEOUT, false, ScaleAcross::NOT_SENT,
         "SA: postRetry(), wake up t.1.0 after timeout\n"},
        {RETRY, ScaleAcross::RECEIVED, false, ScaleAcross::RECEIVED,
         "SA: postRetry(), wake up t.1.0, cluster state RECEIVED is not STATE_SENT or STATE_TIMEOUT.\n"},
        {RETRY, NONE, false, NONE,
         "SA: postRetry(), wake up t.1.0, cluster state NOT_FOUND is not STATE_SENT or STATE_TIMEOUT.\n"},
        {RETRY, ScaleAcross::SENT, true, ScaleAcross::SENT, "SA: postRetry(), wake up t.1.0\n"},
        {FAILURE, ScaleAcross::SENT, false, ScaleAcross::TIMEOUT, "SA: postFailure(), wake up t.1.0\n"},
        {FAILURE, ScaleAcross::TIMEOUT, false, ScaleAcross::TIMEOUT,
         "SA: postFailure(), wake up t.1.0 after timeout\n"},
        {FAILURE, ScaleAcross::NOT_SENT, false, ScaleAcross::NOT_SENT,
         "SA: postFailure(), wake up t.1.0, cluster state NOT_SENT is not STATE_SENT or STATE_TIMEOUT.\n"},
        {FAILURE, ScaleAcross::SENT, true, ScaleAcross::SENT, "SA: postFailure(), wake up t.1.0\n"},
    };
    const char *const ops[] = {"post", "postRetry", "postFailure"};
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(ops[tc.op]) + " from " + ScaleAcross::stateName(tc.before) +
                     (tc.null_cluster ? " (no cluster)" : ""));
        // Three null pointers still leave the table with a lock and an event that work, as the
        // calls on t below show. A step's record instead has its tables share the lock, event and
        // timer of the step.
        ScaleAcrossClusterStates t(nullptr, nullptr, nullptr, string("t.1.0"));
        put(t, 1, ScaleAcross::SENT);  // another cluster, never touched
        if (tc.before != NONE) put(t, 0, tc.before);
        // One entry (c1) when the case starts from NONE, otherwise two.
        const int entries = t.count();
        // Capturing starts after the puts, because they log state lines of their own, which would
        // make the last check of the loop see a change that the operation did not make.
        CapturePrinter cap(D_FULLDEBUG);
        CvMCluster *c = tc.null_cluster ? nullptr : cluster(0);
        // The post operations change states, so the caller holds the table's write lock around
        // them, just as put() does around state().
        CV_WRITE_LOCK(t.lock(), "_scale_across_lock");
        if (tc.op == POST)
            t.post(c);
        else if (tc.op == RETRY)
            t.postRetry(c);
        else
            t.postFailure(c);
        CV_UNLOCK(t.lock(), "_scale_across_lock");
        cap.restore();
        EXPECT_TRUE(cap.saw(tc.line));
        EXPECT_EQ(t.stateOf(cluster(0)), tc.after);
        EXPECT_EQ(t.stateOf(cluster(1)), ScaleAcross::SENT);
        EXPECT_EQ(t.count(), entries) << "a post never adds an entry";
        EXPECT_EQ(t.event().posted(), 1);
        // A state line must appear exactly when the state changed: postRetry() from SENT logs
        // SENT->NOT_SENT, while postFailure() from TIMEOUT leaves TIMEOUT and logs none.
        EXPECT_EQ(cap.saw("ScaleAcrossStepCluster::state"), tc.before != tc.after);
    }
}

// state() logs every change but NOT_SENT to NOT_SENT, adds an entry (old
// state NOT_FOUND) with a reference on the cluster, and clear() gives the
// references back.
TEST(ScaleAcrossStates, StateAddsEntriesThatHoldTheirCluster) {
    // A new cluster starts with one reference, which belongs to the test, so there is no get_ref()
    // to match the rel_ref() at the end. A fresh cluster also lets the counts be checked as exact
    // numbers.
    CvMCluster *c = new CvMCluster(string("east"));
    ScaleAcrossClusterStates t(nullptr, nullptr, nullptr, string("s.9.0"));
    CapturePrinter cap(D_FULLDEBUG);
    t.state(c, ScaleAcross::NOT_SENT);
    EXPECT_TRUE(cap.saw("SA: ScaleAcrossStepCluster::state(s.9.0, east) NOT_FOUND->NOT_SENT\n"));
    // One reference is the test's and one is the table entry's.
    EXPECT_EQ(c->ref_count(), 2);
    t.state(c, ScaleAcross::NOT_SENT);
    // The single line counted is the earlier NOT_FOUND->NOT_SENT.
    EXPECT_EQ(cap.count("ScaleAcrossStepCluster::state"), 1) << "NOT_SENT to NOT_SENT is silent";
    t.state(c, ScaleAcross::SENT);
    EXPECT_EQ(t.count(), 1);
    EXPECT_EQ(c->ref_count(), 2) << "one entry, one reference";
    t.clear();
    EXPECT_EQ(c->ref_count(), 1);
    EXPECT_FALSE(t.isPending()) << "an empty table is not pending";
    put(t, 0, ScaleAcross::TIMEOUT);
    put(t, 1, ScaleAcross::RECEIVED);
    EXPECT_FALSE(t.isPending()) << "TIMEOUT and RECEIVED are not pending";
    c->rel_ref("test");
}

// timeout() turns the SENT clusters into TIMEOUT and has each treated as
// down: one that is up gets the cluster-down thread, which clears its mark;
// a table without SENT entries changes nothing and reports nothing.
TEST(ScaleAcrossStates, TimeoutReportsTheSilentClustersDown) {
    cmtest::theProcess();
    CvMCluster *up = new CvMCluster(string("up-one"));
    CvMCluster *quiet = new CvMCluster(string("answered"));
    // Both clusters get the same flags, so the state in the table, SENT against RECEIVED, is the
    // only thing that decides which of them is marked down.
    up->setFlag(CvMCluster::MC_MARKED_UP | CvMCluster::MC_CONTACT_KNOWN);
    quiet->setFlag(CvMCluster::MC_MARKED_UP | CvMCluster::MC_CONTACT_KNOWN);
    ScaleAcrossClusterStates t(nullptr, nullptr, nullptr, string("s.8.0"));
    CV_WRITE_LOCK(t.lock(), "_scale_across_lock");
    t.state(up, ScaleAcross::SENT);
    t.state(quiet, ScaleAcross::RECEIVED);
    CV_UNLOCK(t.lock(), "_scale_across_lock");

    CapturePrinter cap(D_FULLDEBUG | D_TESSEL);
    t.timeout();
    EXPECT_TRUE(cap.saw("SA: ScaleAcrossStepCluster::state(s.8.0, up-one) SENT->TIMEOUT\n"));
    EXPECT_TRUE(cap.saw("SA: Starting thread to mark cluster up-one to DOWN state.\n"));
    // The mark is cleared by another thread some time after timeout() returns, so the test polls
    // for it: at most 1000 sleeps of 10 ms, about 10 seconds, and it stops as soon as the flag is
    // gone. If the time runs out, the next check fails.
    for (int i = 0; i < 1000 && up->flagIsSet(CvMCluster::MC_MARKED_UP); ++i) usleep(10000);
    EXPECT_EQ(up->flagIsSet(CvMCluster::MC_MARKED_UP), 0);
    EXPECT_EQ(quiet->flagIsSet(CvMCluster::MC_MARKED_UP), 1);
    EXPECT_EQ(t.stateOf(quiet), ScaleAcross::RECEIVED);

    // By now up is TIMEOUT and quiet is RECEIVED, so a second call must start no second thread;
    // both counts below stay at 1 from the first call.
    t.timeout();  // nothing SENT any more
    EXPECT_EQ(cap.count("Starting thread to mark cluster"), 1);
    EXPECT_EQ(cap.count("->TIMEOUT"), 1);
    cap.restore();
    // The thread gives its reference back when it ends.
    for (int i = 0; i < 1000 && up->ref_count() > 2; ++i) usleep(10000);
    // The test's reference and the table entry's remain. clear() gives back the second and
    // rel_ref() the first.
    EXPECT_EQ(up->ref_count(), 2);
    t.clear();
    up->rel_ref("test");
    quiet->rel_ref("test");
}

// wait() sleeps until a post, and any number of posts before it wakes make
// one wake-up; it re-arms the event for the next wait.
TEST(ScaleAcrossStates, WaitWakesOnceForManyPosts) {
    ScaleAcrossClusterStates t(nullptr, nullptr, nullptr, string("w.1.0"));
    put(t, 0, ScaleAcross::SENT);
    put(t, 1, ScaleAcross::SENT);
    ASSERT_EQ(t.timer().enable(120000, t.event()), 1);
    // Both posts are made before anybody waits. The event has to remember them, or wait() would
    // sleep until the timer expires. Each post() also turns its cluster from SENT to RECEIVED,
    // which is why nothing is pending afterwards.
    CV_WRITE_LOCK(t.lock(), "_scale_across_lock");
    t.post(cluster(0));
    t.post(cluster(1));
    CV_UNLOCK(t.lock(), "_scale_across_lock");
    CapturePrinter cap(D_FULLDEBUG);
    t.wait();
    // The line goes on with the time left, which shrinks between enable() and the logging. Only
    // its first digit is matched, as 120 thousand and 119 thousand both begin with 1.
    EXPECT_TRUE(cap.saw("SA: wait(), waiting for a post() to w.1.0. Will timeout in 1"));
    EXPECT_TRUE(cap.saw("SA: wait(), woke up w.1.0\n"));
    EXPECT_EQ(t.event().posted(), 0) << "re-armed";
    EXPECT_EQ(t.timer().armed(), 1) << "a post is told from an expiry by the timer";
    EXPECT_FALSE(t.isPending());
    // Unlike scale_across_wait_for_distribute(), wait() leaves the timer running, so its caller
    // has to cancel it.
    t.timer().cancel();
}

// A scale-across step with its record, one reference ("test") for the
// caller.
cmStep *scaleAcrossStep(const char *id) {
    cmtest::theProcess();
    cmStep *step = new cmStep();
    step->set_id(id);
    // Unlike a new CvMCluster, a new step needs this get_ref(). The caller ends the step, and its
    // record with it, by rel_ref("test"), and must not use either afterwards.
    step->get_ref("test");
    step->stepVars()->_flags |= StepVars::SV_SCALE_ACROSS;
    step->initializeScaleAcrossStepData();
    return step;
}

// A step's record: both tables on the step's lock, event and timer, named
// after the step; the queue of messages first in, first out; the cluster
// resources one entry per cluster; everything given back with the record.
TEST(ScaleAcrossStepData, TablesQueueAndResources) {
    cmStep *step = scaleAcrossStep("sd.1.0");
    ScaleAcrossStepData *d = step->getScaleAcross();
    // Addresses are compared, not values: both tables must use the very same lock, so that one
    // hold of it covers the two of them.
    EXPECT_EQ(&d->_arrival_states.lock(), &step->_scale_across_lock);
    EXPECT_EQ(&d->_scheduling_states.lock(), &step->_scale_across_lock);
    EXPECT_EQ(&d->_arrival_states.event(), &d->_scheduling_states.event());
    EXPECT_EQ(&d->_arrival_states.timer(), &d->_timer);
    EXPECT_STREQ(d->_scheduling_states.name().chars(), "sd.1.0");

    // popMetaData() is called without the lock held, while pushMetaData() below is called with it
    // held. An empty queue gives a null pointer.
    EXPECT_EQ(d->popMetaData(d->_scheduling_states), nullptr);
    EXPECT_EQ(step->_scale_across_lock.value(), 1) << "an empty pop leaves the lock free";
    MetaData *first = new MetaData();
    MetaData *second = new MetaData();
    // The test's own references keep both messages alive after the queue and the record have let
    // go, so that their counts can still be read.
    first->get_ref("test");
    second->get_ref("test");
    CV_WRITE_LOCK(step->_scale_across_lock, "_scale_across_lock");
    // The reference named queue is taken before the push and travels with the message. Whoever
    // pops the message must release it, as is done for first; for second, which stays queued, the
    // record does so when it goes.
    for (MetaData *m : {first, second}) {
        m->get_ref("queue");
        d->pushMetaData(m);
    }
    CV_UNLOCK(step->_scale_across_lock, "_scale_across_lock");
    // The earlier pop named the scheduling table and this one names the arrival table, yet it gets
    // the message from the same queue.
    MetaData *got = d->popMetaData(d->_arrival_states);
    EXPECT_EQ(got, first);
    got->rel_ref("queue");

    CvMCluster *c = new CvMCluster(string("west"));
    // The first do_get() adds the cluster's entry and the second finds it again, so the pointer is
    // the same and there is one entry.
    ClusterMetaResourceAllocations *e = d->_cluster_resources.do_get(c);
    EXPECT_EQ(d->_cluster_resources.do_get(c), e);
    EXPECT_EQ(d->_cluster_resources.entries().size(), 1u);
    MetaResourceAllocation *offer = new MetaResourceAllocation();
    offer->get_ref("test");
    // A second reference goes with the pointer stored in _offers. The record gives it back, which
    // leaves the test's own and a count of 1.
    offer->get_ref("offer");
    e->_offers.push_back(offer);
    CV_WRITE_LOCK(step->_scale_across_lock, "_scale_across_lock");
    d->_arrival_states.state(c, ScaleAcross::SENT);
    CV_UNLOCK(step->_scale_across_lock, "_scale_across_lock");
    // Three holders: the test, the entry in _cluster_resources and the entry in _arrival_states.
    EXPECT_EQ(c->ref_count(), 3);
    // The timer is left armed, so the record is given back below while its timer is still running.
    ASSERT_EQ(d->_timer.enable(120000, d->_event), 1);

    step->rel_ref("test");  // the step and its record go
    EXPECT_EQ(c->ref_count(), 1);
    EXPECT_EQ(offer->display_ref(), 1);
    EXPECT_EQ(second->display_ref(), 1) << "the queued message was released";
    offer->rel_ref("test");
    second->rel_ref("test");
    first->rel_ref("test");
    c->rel_ref("test");
}

// The clusters a start order names are those of the step's last start: a
// step that ended (terminated, or given up before it ran) keeps none of
// them, so a later start cannot name a cluster it was not ordered to.
TEST(ScaleAcrossStepData, AnEndedStepKeepsNoRunClusters) {
    cmStep *step = scaleAcrossStep("rc.1.0");
    ScaleAcrossStepData *d = step->getScaleAcross();
    d->_run_clusters.push_back(string("west"));
    d->_run_clusters.push_back(string("east"));

    JobStartPreemptCollection *coll = JobStartPreemptCollection::theInstance();
    // The collection's lock is taken before the step's lock, and they are given back in reverse
    // order. Both are held across the two handler calls, because the container returned by the
    // first is handed to the second.
    CV_WRITE_LOCK(coll->lock(), "JobStartPreemptCollection");
    CV_STEP_WRITE_LOCK(step);
    StartingCMStepContainer *kept = coll->terminateSuccessEventHandler(step);
    coll->postTerminateSuccessEventHandler(step, kept);
    CV_STEP_UNLOCK(step);
    CV_UNLOCK(coll->lock(), "JobStartPreemptCollection");

    // The record is still there to be read, since the test's reference on the step is released
    // only at the end.
    EXPECT_TRUE(d->_run_clusters.empty());
    EXPECT_EQ(step->_scale_across_lock.value(), 1) << "the handler leaves the lock free";
    step->rel_ref("test");
}

TEST(OldestVersion, LowestDaemonVersionOfTheStepsMachines) {
    // Built on the first run and kept until the program ends. The argument string and argv are
    // static as well, so pointers to them stay valid after the lambda returns.
    static cm *p = [] {
        cm *c = new cm();
        static char arg0[] = "Corv_negotiator";
        static char *argv[] = {arg0, nullptr};
        c->initCommandTable();
        c->initialize(1, argv);
        return c;
    }();
    (void)p;
    // The step starts at 180. Going through the machines, 190 does not lower it, 170 does, and 185
    // does not lower it again, so the one line expected names ov-v1 and goes from 180 to 170. The
    // lowest value sits in the middle, so taking the first or last machine's version would fail.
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
    EXPECT_TRUE(
        cap.saw("The Oldest CV version of Step is 180  and the CV verison  on the machine (ov-v1) assigned "
                "to Step is 170.\n"));
    s->updateOldestCVVersion();
    EXPECT_EQ(s->_oldest_peer_version, 170) << "never raised";
    // The machines leave the step before the test's references on them are released, so the step
    // does not list a machine that may already be gone.
    s->clearMachines();
    s->rel_ref("test");
    for (cmMachine *m : ms) m->rel_ref("test");
}

}  // namespace
