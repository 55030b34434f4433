// The negotiator resynchronises with a job queue daemon that comes (back)
// up: schedd_reset(22) on the daemon's machine sends SendAllJobs (25) to a
// fake daemon on a real socket, files the steps of its answer, terminates
// the step it no longer has, then sends EnableNegotiatorQueue (118).
#include <chrono>
#include <thread>

#include "tests/support/FakeSchedd.h"
#include "PoolHarness.h"
#include "tests/support/steporders_testutil.h"

namespace {

using namespace ordertest;

using pool::job_bytes;

class Resync : public StepFixture {
  protected:
    void SetUp() override {
        why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        StepFixture::SetUp();
        // The daemon's machine is the fake's address.
        schedd->rel_ref("test");
        schedd_name = "127.0.0.1";
        cmMachine::ScheddStreamPort = fake.port;
        schedd = cmMachine::get_machine(string(schedd_name.c_str()), "test");
    }

    cmStep *find(const std::string &id) {
        string key(id.c_str());
        return P().global_steppath.find_r(&key);
    }

    std::string why;
    pool::Pool pool;
    pool::FakeSchedd fake;
};

TEST_F(Resync, SendAllJobsFilesTheAnswerAndTerminatesWhatTheDaemonNoLongerHas) {
    cmJob *job = make_job();
    cmStep *kept = make_step(job);
    cmtest::admit_step(P(), kept);
    cmStep *gone = make_step(job);
    cmtest::admit_step(P(), gone);
    const std::string fresh_id = "fresh" + std::to_string(cmtest::unique_number()) + ".1";
    fake.setJobs(job_bytes(job->id().chars(), {kept->id().chars()}, cls) +
                 job_bytes(fresh_id, {fresh_id + ".0"}, cls));

    {
        cmtest::UpdateQueuesLock l(P());
        CM_MACHINE_LOCK(schedd);
        schedd->clearFlag(cmMachine::SCHEDD_UP | cmMachine::SEND_ALL_ACTIVE);
        schedd->schedd_reset(22);
        CM_MACHINE_UNLOCK(schedd);
    }
    std::vector<pool::FakeSchedd::Order> got = fake.waitOrders(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].code, 25);
    EXPECT_EQ(got[1].code, 118);

    EXPECT_EQ(gone->state(), Step::TERMINATED);
    EXPECT_NE(kept->state(), Step::TERMINATED);
    EXPECT_FALSE(kept->testCmFlag(cmStep::CM_VERIFY));
    cmStep *fresh = find(fresh_id + ".0");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->scheddMachine(), schedd);
    EXPECT_FALSE(schedd->testFlag(cmMachine::SEND_ALL_ACTIVE));
    {
        cmtest::UpdateQueuesLock l(P());
        CV_STEP_WRITE_LOCK(fresh);
        P().dequeue_step(fresh);
        fresh->changeState(Step::TERMINATED);
        P().enqueue_step(fresh);
        CV_STEP_UNLOCK(fresh);
    }
    fresh->rel_ref(nullptr);
}

}  // namespace
