// Job lists and the performance record for central managers: SendAllJobs
// (25) with its count and the fair-share data, RemoteSendAllJobs (181)
// refused outside a multi-cluster set, RefetchJobs (116) and the record of
// DaemonInfo (82), over real socket pairs.
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"
#include "cvapi/model/FairShare.h"
#include "cvapi/model/PerfData.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/objects/Element.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/streams/CvMemStream.h"
#include "schedd/multicluster/StepClusters.h"
#include "schedd/core/CmLink.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/LmJob.h"
#include "served_testutil.h"

namespace {

LmJob *make_job(const char *id, int state) {
    LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
    job->set_id(id);
    job->set_owner("owner");
    LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
    st->set_id((std::string(id) + ".0").c_str());
    st->set_state(state);
    job->addStep(st);
    return job;
}

// The jobs of a SendAllJobs answer, up to its integer element: their ids
// and that element's value (-1 when none came).
std::vector<std::string> read_jobs(NetRecordStream *peer, int &count) {
    std::vector<std::string> ids;
    count = -1;
    peer->decode();
    peer->skiprecord();
    for (;;) {
        Element *e = nullptr;
        if (!Element::route_decode(*peer, e) || !e) break;
        if (e->type() == 29) {
            count = e->to_int();
            Element::free_decoded(e);
            break;
        }
        if (Job *j = dynamic_cast<Job *>(e)) ids.push_back(j->id().chars());
        Element::free_decoded(e);
    }
    return ids;
}

class JobListsTest : public testutil::DaemonTest {
  protected:
    void SetUp() override {
        DaemonTest::SetUp();
        on = FairShare::on();
    }
    void TearDown() override {
        FairShare::setOn(on);
        DaemonTest::TearDown();
    }
    // A SendAllJobs order served: the jobs' ids, the count it ended with
    // and the daemon's start time after it.
    std::vector<std::string> sendAllJobs(int &count, int *started = nullptr) {
        testutil::Served<SendAllJobsInboundTransaction> tx(0, "127.0.0.1", 25);
        tx.run();
        tx.peer->encode();
        tx.peer->endofrecord(true);
        count = -2;
        std::vector<std::string> ids = read_jobs(tx.peer, count);
        int at = -1;
        EXPECT_TRUE(tx.peer->route(at)) << "no start time after the count";
        if (started) *started = at;
        tx.finish();
        return ids;
    }
    bool on = false;
};

// Every job in key order, then the integer element of their number and the
// daemon's start time; the fair-share table goes to the central manager when fair share is on, and
// waits when it is off.
TEST_F(JobListsTest, SendAllJobsEndsWithTheCountAndHandsOnTheFairShareData) {
    struct Case {
        std::vector<const char *> jobs;
        bool fairShare;
        const char *line;
    } cases[] = {
        {{}, true, "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = 1"},
        {{"j.2", "j.1"}, false, "FAIRSHARE: wait_to_be_sent is set to true in"},
    };
    for (const Case &c : cases) {
        for (const char *j : c.jobs) ASSERT_EQ(d->insertJob(make_job(j, Step::IDLE), 0), 0);
        FairShare::setOn(c.fairShare);
        testutil::LogCapture log(D_ALWAYS | D_FAIRSHARE, true);
        int count = 0, started = 0;
        d->startedAt = 1767100000;
        std::vector<std::string> ids = sendAllJobs(count, &started);
        EXPECT_EQ(count, int(c.jobs.size()));
        EXPECT_EQ(started, 1767100000);
        EXPECT_EQ(ids.size(), c.jobs.size());
        if (ids.size() == 2) {
            EXPECT_EQ(ids, (std::vector<std::string>{"j.1", "j.2"}));
        }
        EXPECT_EQ(log.count(c.line), 1) << c.line;
    }
}

// A job this daemon holds only on its way to another cluster is not the
// central manager's: the list leaves it out, and the count says so.
TEST_F(JobListsTest, SendAllJobsLeavesOutAJobOnItsWayToAnotherCluster) {
    ASSERT_EQ(d->insertJob(make_job("j.1", Step::IDLE), 0), 0);
    LmJob *leaving = make_job("j.2", Step::IDLE);
    leaving->leavingCluster = true;
    ASSERT_EQ(d->insertJob(leaving, 0), 0);
    int count = 0;
    std::vector<std::string> ids = sendAllJobs(count);
    EXPECT_EQ(ids, (std::vector<std::string>{"j.1"}));
    EXPECT_EQ(count, 1);
}

// Another cluster's central manager gets only the scale-across jobs with a
// part in it: the first step scale-across and that cluster on its list.
// Each job is followed by its job map and credential map marks for that
// cluster (41503, 41504 with their blocks; 0 without one).
TEST_F(JobListsTest, RemoteSendAllJobsSendsThatClustersScaleAcrossJobsWithTheirMaps) {
    CvMCluster *c2 = new CvMCluster(string("c2")), *c3 = new CvMCluster(string("c3"));
    struct Made {
        const char *id;
        bool scaleAcross;
        CvMCluster *first, *second;  // the clusters of the first and a second step
        const char *jobMap, *credentialMap;
    } made[] = {
        {"sa.1", true, c2, nullptr, "wm", nullptr},
        {"sa.2", true, c3, c2, nullptr, nullptr},  // c2 only on a later step
        {"sa.3", false, c2, nullptr, nullptr, nullptr},
        {"sa.4", true, c2, nullptr, nullptr, "cm1"},
        {"sa.5", true, nullptr, nullptr, nullptr, nullptr},
    };
    for (const Made &j : made) {
        LmJob *job = make_job(j.id, Step::IDLE);
        UiLink<Step> *c = nullptr;
        LmStep *first = static_cast<LmStep *>(job->getFirstStep(c));
        if (j.scaleAcross) first->stepVars()->_flags |= LmStep::SCALE_ACROSS;
        if (j.first) {
            LmClusterAttribute *a = first->addStepCluster(j.first);
            if (j.jobMap) a->setJobMap(j.jobMap, int(strlen(j.jobMap)));
            if (j.credentialMap) a->setCredentialMap(j.credentialMap, int(strlen(j.credentialMap)));
        }
        if (j.second) {
            LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
            st->set_id((std::string(j.id) + ".1").c_str());
            st->set_state(Step::IDLE);
            st->addStepCluster(j.second);
            job->addStep(st);
        }
        ASSERT_EQ(d->insertJob(job, 0), 0);
    }
    testutil::LogCapture log(D_ALWAYS | D_TESSEL, true);
    CvMemStream out;
    EXPECT_EQ(d->remoteSendAllJobs(out, string("c2")), 2);
    CvMemStream in(out.data(), out.size());
    in.decode();
    std::vector<std::string> ids, maps;
    for (int i = 0; i < 2; ++i) {
        Element *e = nullptr;
        ASSERT_TRUE(Element::route_decode(in, e) && e) << i;
        if (Job *j = dynamic_cast<Job *>(e)) ids.push_back(j->id().chars());
        Element::free_decoded(e);
        for (int want : {41503, 41504}) {
            int mark = -1;
            ASSERT_TRUE(in.route(mark));
            if (mark == 0) {
                maps.push_back("-");
                continue;
            }
            EXPECT_EQ(mark, want);
            datum block{nullptr, 0};
            ASSERT_TRUE(in.route(block));
            maps.push_back(std::string(block.dptr, size_t(block.dsize)));
            delete[] block.dptr;
        }
    }
    EXPECT_EQ(in.remaining(), 0u);
    EXPECT_EQ(ids, (std::vector<std::string>{"sa.1", "sa.4"}));
    EXPECT_EQ(maps, (std::vector<std::string>{"wm", "-", "-", "cm1"}));
    EXPECT_EQ(log.count("Routing job sa.1 to cluster c2."), 1);
    EXPECT_EQ(log.count("Routing job sa.2 to cluster"), 0);
    EXPECT_EQ(log.count("Routing job sa.3 to cluster"), 0);
    c2->rel_ref("test");
    c3->rel_ref("test");
}

// Outside a multi-cluster set no one may ask for the jobs of a cluster;
// RefetchJobs is answered 1 and changes nothing, and a body that cannot be
// read gets no answer.
TEST_F(JobListsTest, RemoteOrdersOutsideAMultiClusterSet) {
    testutil::LogCapture log(D_ALWAYS | D_FULLDEBUG, true);
    {
        testutil::Served<SendAllJobsInboundTransaction> tx(0, "127.0.0.1", 181);
        EXPECT_NE(tx.tx->commandFilter(), 0);
    }
    EXPECT_EQ(log.count("the peer is not the central manager of a configured remote cluster"), 1);
    {
        testutil::Served<RefetchJobsInboundTx> tx(0, "127.0.0.1", 116);
        tx.run();
        int flag = 0;
        tx.peer->encode();
        tx.peer->route(flag);
        tx.peer->endofrecord(true);
        EXPECT_EQ(tx.answer(), 1);
        tx.finish();
    }
    EXPECT_EQ(log.count("Multi-cluster environment is not configured."), 1);
    {
        testutil::Served<RefetchJobsInboundTx> tx(0, "127.0.0.1", 116);
        tx.run();
        int flag = 1;  // the list that should follow does not
        tx.peer->encode();
        tx.peer->route(flag);
        tx.peer->endofrecord(true);
        tx.finish();
        EXPECT_EQ(tx.tx->status(), 0);
    }
    EXPECT_EQ(log.count("Error encountered receiving cluster list."), 1);
}

// The performance record counts Idle and state-15 steps together.
TEST_F(JobListsTest, ThePerformanceRecordCountsTheSteps) {
    ASSERT_EQ(d->insertJob(make_job("p.1", Step::IDLE), 0), 0);
    ASSERT_EQ(d->insertJob(make_job("p.2", Step::UNEXPANDED), 0), 0);
    ASSERT_EQ(d->insertJob(make_job("p.3", Step::RUNNING), 0), 0);
    testutil::Served<DaemonInfoInboundTransaction> tx(0, "127.0.0.1", 82);
    tx.run();
    QueryParms q;
    q.query_flags = QueryParms::QUERY_PERF;
    Element *e = &q;
    tx.peer->encode();
    Element::route_encode(*tx.peer, e);
    tx.peer->endofrecord(true);
    ScheddPerfData r;
    tx.peer->decode();
    tx.peer->skiprecord();
    ASSERT_EQ(r.decode(*tx.peer), 1);
    tx.finish();
    EXPECT_EQ(r.idleSteps, 2);
    EXPECT_EQ(r.runningSteps, 1);
    EXPECT_EQ(r.pendingSteps, 0);
    EXPECT_EQ(r.totalSteps, 3);
}

}  // namespace
