// The job and step store of the job queue daemon: insertion and its
// refusals, look-ups and the references they hand out, deletion while a
// step is still held, step counters and job numbers.
#include <memory>
#include <string>
#include <vector>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/ReturnData.h"
#include "cvapi/threads/IntervalTimer.h"
#include "cvapi/threads/Thread.h"

#include "schedd/core/LmDaemon.h"
#include "cvapi/queuefile/JobQueue.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

LmJob *make_job(const std::string &id, std::vector<std::string> step_ids, int state = 0, int hold = 0) {
    LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
    job->set_id(id.c_str());
    for (const std::string &s : step_ids) {
        LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
        st->set_id(s.c_str());
        st->set_state(state);
        st->stepVars()->_hold_type = hold;
        job->addStep(st);
    }
    return job;
}

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override { d.reset(new LmDaemon(1)); }
    // A job whose steps all arrive ended leaves the store in a thread of
    // its own: it finishes before the daemon goes.
    void TearDown() override {
        for (int i = 0; i < 500 && Thread::running_count() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::unique_ptr<LmDaemon> d;
};

TEST_F(StoreTest, InsertionAndItsRefusals) {
    struct Case {
        const char *what;
        std::string id;
        std::vector<std::string> steps;
        int want;
    } cases[] = {
        {"a new job", "h.1", {"h.1.0", "h.1.1"}, 0},
        {"the same id again", "h.1", {"h.1.7"}, 1},
        {"two steps of one id", "h.2", {"h.2.0", "h.2.0"}, 1},
        {"a step id another job holds", "h.3", {"h.3.0", "h.1.1"}, 1},
        {"another new job", "h.4", {"h.4.0"}, 0},
    };
    for (const Case &c : cases) {
        LmJob *job = make_job(c.id, c.steps);
        job->get_ref("test");
        EXPECT_EQ(d->insertJob(job, 0), c.want) << c.what;
        job->rel_ref("test");  // refused jobs go here; stored ones stay
    }
    EXPECT_EQ(d->insertJob(nullptr, 0), 1);
    EXPECT_EQ(d->jobCount(), 2);
    EXPECT_EQ(d->stepTreeCount(), 3);
    // The refused job that reused h.1.1 changed nothing of the first.
    ScheddStep *s = d->findStep(string("h.1.1"), "test");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->step->job()->id(), string("h.1"));
    s->rel_stepRef("test");
    EXPECT_EQ(d->findStep(string("h.3.0"), "test"), nullptr);
    EXPECT_EQ(d->findStep(string("h.2.0"), "test"), nullptr);
}

TEST_F(StoreTest, FindingHandsOutOneReferenceAndDeletionOutlivesAHolder) {
    LmJob *job = make_job("h.5", {"h.5.0", "h.5.1"});
    ASSERT_EQ(d->insertJob(job, 1), 0);
    ScheddStep *s = d->findStep(string("h.5.0"), "holder");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->display_ref(), 2);  // the tree's and the holder's
    EXPECT_EQ(s->flags & ScheddStep::RESTORED, ScheddStep::RESTORED);
    ScheddJob *j = d->findJob(string("h.5"));
    ASSERT_NE(j, nullptr);
    int with_mine = j->display_ref();
    j->rel_ref(nullptr);
    EXPECT_EQ(j->display_ref(), with_mine - 1);
    EXPECT_EQ(d->findStep(string("h.9.9"), "test"), nullptr);

    d->deleteJob(job);
    EXPECT_EQ(d->findJob(string("h.5")), nullptr);
    EXPECT_EQ(d->findStep(string("h.5.1"), "test"), nullptr);
    // The holder's step and, through it, the job are still alive.
    EXPECT_EQ(s->display_ref(), 1);
    EXPECT_EQ(s->step->id(), string("h.5.0"));
    EXPECT_EQ(s->job->job->id(), string("h.5"));
    s->rel_stepRef("holder");  // the last reference: wrapper, job and steps go

    // A job that is not in the store: nothing changes.
    ASSERT_EQ(d->insertJob(make_job("h.6", {"h.6.0"}), 0), 0);
    LmJob *stranger = make_job("h.7", {"h.6.0"});
    d->deleteJob(stranger);
    EXPECT_EQ(d->jobCount(), 1);
    ScheddStep *kept = d->findStep(string("h.6.0"), "test");
    ASSERT_NE(kept, nullptr);
    kept->rel_stepRef("test");
    delete stranger;
}

// An interactive job's heartbeat stops when the job leaves the store, even
// while a thread still holds the job: the API process it beats for is no
// longer the daemon's to watch.
TEST_F(StoreTest, DeletionStopsTheHeartbeatOfAJobStillHeld) {
    LmJob *job = make_job("h.8", {"h.8.0"});
    job->set_kind(1);
    ASSERT_EQ(d->insertJob(job, 0), 0);
    ScheddJob *held = d->findJob(string("h.8"));
    ASSERT_NE(held, nullptr);
    ASSERT_NE(held->heartbeatTimer, nullptr);
    IntervalTimer *beat = static_cast<IntervalTimer *>(held->heartbeatTimer);
    beat->update_interval(60000);
    ASSERT_EQ(beat->interval(), 60000);
    d->deleteJob(job);
    EXPECT_EQ(d->findJob(string("h.8")), nullptr);
    EXPECT_EQ(beat->interval(), 0) << "the heartbeat of a deleted job still runs";
    held->rel_ref(nullptr);
}

// The queue to an interactive job's process goes with the job: a daemon
// that runs many of them keeps no queue per ended one.
TEST_F(StoreTest, TheQueueToAJobsProcessGoesWithTheJob) {
    LmJob *job = make_job("h.9", {"h.9.0"});
    job->set_submit_host(string("api-host"));
    job->set_reply_port(40123);
    ASSERT_EQ(d->insertJob(job, 0), 0);
    MachineQueue *q = cv_peer_queue("API", string("api-host"), 40123);
    q->get_ref("test");
    EXPECT_EQ(q->display_ref(), 2);
    d->deleteJob(job);
    EXPECT_EQ(q->display_ref(), 1) << "the queue outlived its job";
    EXPECT_NE(cv_peer_queue("API", string("api-host"), 40123), q);
    cv_drop_peer_queue("API", string("api-host"), 40123);
    q->rel_ref("test");
}

TEST_F(StoreTest, StepCountersByStateAndHold) {
    struct Case {
        int state, hold;
        LmDaemon::Counter counter;  // C_COUNT: none
        bool held;
    } cases[] = {
        {Step::IDLE, 0, LmDaemon::C_IDLE, false},
        {Step::IDLE, 1, LmDaemon::C_IDLE, true},
        {Step::RUNNING, 2, LmDaemon::C_RUNNING, true},
        {Step::REJECTED, 0, LmDaemon::C_COUNT, false},
        {Step::COMPLETED, 1, LmDaemon::C_COMPLETED, false},
        {Step::UNEXPANDED, 2, LmDaemon::C_UNEXPANDED, true},
        {Step::HOLD, 1, LmDaemon::C_COUNT, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::vector<int> before(LmDaemon::C_COUNT);
        for (int i = 0; i < LmDaemon::C_COUNT; ++i) before[i] = d->stepCount(LmDaemon::Counter(i));
        std::string id = "c." + std::to_string(++n);
        // Inserted as restored: a new job whose steps all arrive ended
        // would leave the store (and the counters) in a thread of its own,
        // under the checks; the counting is the same.
        ASSERT_EQ(d->insertJob(make_job(id, {id + ".0"}, c.state, c.hold), 1), 0);
        for (int i = 0; i < LmDaemon::C_COUNT; ++i) {
            int want = before[i] + ((i == c.counter) ? 1 : 0) + ((i == LmDaemon::C_HELD && c.held) ? 1 : 0);
            EXPECT_EQ(d->stepCount(LmDaemon::Counter(i)), want) << "state " << c.state << " counter " << i;
        }
    }
}

TEST_F(StoreTest, JobNumbersNeedAJobQueue) {
    EXPECT_EQ(d->createCluster(), -1);
    char tmpl[] = "/tmp/corvane-store.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    d->setSpoolDirectory(dir.c_str());
    CvError *err = d->createJobQueue();
    ASSERT_EQ(err, nullptr);
    int a = d->createCluster(), b = d->createCluster();
    EXPECT_GT(a, 0);
    EXPECT_EQ(b, a + 1);
    d.reset();
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
}

TEST_F(StoreTest, NotificationOfAJob) {
    struct Case {
        std::vector<int> settings;
        int want;
    } cases[] = {{{}, 0}, {{1, 3}, 0}, {{3, 0}, 1}, {{2}, 1}};
    for (const Case &c : cases) {
        LmJob *job = make_job("n.1", {});
        for (int v : c.settings) {
            LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
            st->stepVars()->_notification = v;
            job->addStep(st);
        }
        EXPECT_EQ(job->jobNotification(), c.want);
        delete job;
    }
}

}  // namespace
