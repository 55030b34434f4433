// The reports of a scale-across step to the central managers of its other
// clusters: the remote codes, the general report only to a cluster that is
// up with a known contact, the completion and reject reports to each
// cluster regardless, and the local report after them.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cvapi/model/CvMCluster.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"
#include "tests/pool/StepIdPeer.h"
#include "tests/pool/PoolHarness.h"

namespace {

// A central manager played by the test: it answers each report with 1.
struct FakeCM : pool::StepIdPeer {
    FakeCM() : pool::StepIdPeer(1) {}
};

TEST(RemoteReportsTest, AScaleAcrossStepIsReportedToItsClustersFirst) {
    pool::Pool p;
    std::string why = p.startMunge();
    if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
    FakeCM east_cm, west_cm;
    CvMCluster *east = new CvMCluster(string("east"));
    CvMCluster *west = new CvMCluster(string("west"));
    east->setCMContact(string("127.0.0.1"), east_cm.port());
    west->setCMContact(string("127.0.0.1"), west_cm.port());
    east->setFlag(CvMCluster::MC_MARKED_UP | CvMCluster::MC_CONTACT_KNOWN);
    west->setFlag(CvMCluster::MC_MARKED_UP);  // no contact known yet

    std::unique_ptr<LmDaemon> d(new LmDaemon(1));
    LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
    job->set_id("sa.9");
    LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
    st->set_id("sa.9.0");
    st->stepVars()->_flags |= LmStep::SCALE_ACROSS;
    st->addStepCluster(east);
    st->addStepCluster(west);
    job->addStep(st);
    ASSERT_EQ(d->insertJob(job, 0), 0);
    ScheddStep *s = d->findStep(string("sa.9.0"), "test");
    ASSERT_NE(s, nullptr);

    struct Case {
        int state;
        const char *east_line;  // what east's central manager gets
        const char *west_line;  // what west's gets (null: nothing)
    } cases[] = {
        {Step::PENDING, "179 sa.9.0", nullptr},        {Step::RUNNING, "175 sa.9.0", nullptr},
        {Step::REMOVED, "176 sa.9.0", nullptr},        {Step::VACATED, "177 sa.9.0", nullptr},
        {Step::PREEMPTED, nullptr, nullptr},  // no remote code
        {Step::COMPLETED, "178 sa.9.0", "178 sa.9.0"}, {Step::REJECTED, "174 sa.9.0", "174 sa.9.0"},
    };
    std::vector<std::string> east_want, west_want;
    for (const Case &c : cases) {
        SCOPED_TRACE(Step::stateName(c.state));
        // The completion and reject reports go to west too, once it is
        // contacted (its flags are not read for them).
        if (c.state == Step::COMPLETED) west->setFlag(CvMCluster::MC_CONTACT_KNOWN);
        if (c.state == Step::COMPLETED)
            d->tellCMCompleted(s, c.state, 0);
        else if (c.state == Step::REJECTED)
            d->tellCMRejected(s, c.state, string("node1"));
        else
            d->tellCM(s, c.state);
        if (c.east_line) east_want.push_back(c.east_line);
        if (c.west_line) west_want.push_back(c.west_line);
        EXPECT_TRUE(east_cm.waitFor(east_want.size()));
        EXPECT_TRUE(west_cm.waitFor(west_want.size()));
    }
    EXPECT_EQ(east_cm.got(), east_want);
    EXPECT_EQ(west_cm.got(), west_want);
    s->rel_stepRef("test");
    d.reset();
    east->rel_ref("test");
    west->rel_ref("test");
}

}  // namespace
