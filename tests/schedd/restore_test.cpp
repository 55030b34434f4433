// What the start-up does with each stored job: every step is inserted as
// restored and examined by its state; machines whose status was still to
// be processed get it processed; completed and removed steps have their
// files removed on their machines.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/StepVars.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/multicluster/StepClusters.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

struct StepShape {
    const char *id;
    int state;
    std::vector<std::pair<const char *, int>> machines;  // name, unprocessed mark
};

LmJob *make_job(const char *id, const std::vector<StepShape> &steps) {
    LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
    job->set_id(id);
    for (const StepShape &sh : steps) {
        LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
        st->set_id(sh.id);
        st->set_state(sh.state);
        for (auto &m : sh.machines) st->addMachineStatus(m.first)->set_unprocessed(m.second);
        job->addStep(st);
    }
    return job;
}

TEST(RestoreTest, StoredStepsAreExaminedByTheirState) {
    testutil::LogCapture log(D_ALWAYS | D_SCHEDD, true);
    std::unique_ptr<LmDaemon> d(new LmDaemon(1));
    LmJob *job = make_job("r.1", {{"r.1.0", Step::RUNNING, {{"m1", 0}, {"m2", 1}}},
                                  {"r.1.1", Step::COMPLETED, {{"m3", 0}, {"m4", 0}}},
                                  {"r.1.2", Step::IDLE, {}},
                                  {"r.1.3", Step::HOLD, {{"m5", 0}}}});
    job->get_ref("test");
    d->doScanQueueJob(job);
    struct Line {
        const char *text;
        int count;
    } lines[] = {
        {"doScanQueueJob: Job r.1 of  restored.", 1},
        {"doScanQueueJob: Step r.1.0 is marked RUNNING.", 1},
        {"verifyJobStatus: Verifying status of step r.1.0 with startd.", 1},
        {"doScanQueueJob: Step r.1.1 is marked COMPLETED.", 1},
        {"sendHierJobCmd: transaction 17 for step r.1.1 to 2 execution daemons.", 1},
        {"doScanQueueJob: Step r.1.2 is marked IDLE.", 1},
        {"doScanQueueJob: Step r.1.3 is marked HOLD.", 1},
        {"verifyJobStatus: Step r.1.1", 0},
        {"verifyJobStatus: Step r.1.3", 0},
        {"sendHierJobCmd: transaction 17 for step r.1.3", 0},
        {"doScanQueueJob: Thread TI-", 1},
    };
    for (const Line &l : lines) EXPECT_EQ(log.count(l.text), l.count) << l.text;
    // Only m2 had a status to process, in its own thread.
    const char *m2 = "JOB_STATUS: Step r.1.0 has current state (RUNNING).  Server (m2) is being updated";
    for (int i = 0; i < 200 && log.count(m2) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(log.count(m2), 1);
    EXPECT_EQ(log.count("Server (m1) is being updated"), 0);
    // Every step restored carries the mark; the machines are the step's.
    ScheddStep *s = d->findStep(string("r.1.0"), "test");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->flags & ScheddStep::RESTORED, ScheddStep::RESTORED);
    EXPECT_EQ(s->machineCount(), 2);
    EXPECT_EQ(s->enqueueStep(1, Status::RUNNING), Status::RUNNING);
    EXPECT_EQ(s->step->machineStatus("m2")->state(), Status::RUNNING);
    EXPECT_EQ(s->enqueueStep(2, Status::RUNNING), 17);
    s->rel_stepRef("test");

    // The same job read back a second time: not inserted again, its steps
    // examined as the store holds them.
    LmJob *twice = make_job("r.1", {{"r.1.0", Step::IDLE, {}}});
    twice->get_ref("test");
    d->doScanQueueJob(twice);
    EXPECT_EQ(log.count("insertJob: ATTENTION Job r.1 is a duplicate."), 1);
    EXPECT_EQ(log.count("doScanQueueJob: Step r.1.0 is marked RUNNING."), 2);
    twice->rel_ref("test");
    job->rel_ref("test");
    log.restore();
}

// A scale-across step ended before the stop: its files are removed down
// each cluster's machines, one order per cluster.
TEST(RestoreTest, AnEndedScaleAcrossStepHasItsFilesRemovedInEachCluster) {
    typedef AttributedSet<CvMachine, Status>::AttributedAssociation Share;
    testutil::LogCapture log(D_ALWAYS | D_SCHEDD, true);
    std::unique_ptr<LmDaemon> d(new LmDaemon(1));
    LmJob *job = make_job("r.2", {{"r.2.0", Step::REMOVED, {{"e1", 0}, {"e2", 0}, {"w1", 0}}},
                                  {"r.2.1", Step::COMPLETED, {{"e3", 0}}}});
    std::vector<Context *> held;
    UiLink<Step> *sc = nullptr;
    LmStep *st = static_cast<LmStep *>(job->getFirstStep(sc));
    st->stepVars()->_flags |= StepVars::SV_SCALE_ACROSS;
    for (const auto &cl : std::vector<std::pair<const char *, std::vector<const char *>>>{
             {"east", {"e1", "e2"}}, {"west", {"w1"}}}) {
        CvMCluster *c = new CvMCluster(string(cl.first));
        c->get_ref("test");
        held.push_back(c);
        LmClusterAttribute *a = st->addStepCluster(c);
        for (const char *name : cl.second) {
            CvMachine *m = new CvMachine(string(name));
            m->get_ref("test");
            held.push_back(m);
            a->machines.getList().insert_last(new Share(*m));
        }
    }
    job->get_ref("test");
    d->doScanQueueJob(job);
    EXPECT_EQ(log.count("sendHierJobCmd: transaction 17 for step r.2.0 to 2 execution daemons."), 1);
    EXPECT_EQ(log.count("sendHierJobCmd: transaction 17 for step r.2.0 to 1 execution daemons."), 1);
    EXPECT_EQ(log.count("sendHierJobCmd: transaction 17 for step r.2.0 to 3 execution daemons."), 0);
    // A plain step's machines take one order.
    EXPECT_EQ(log.count("sendHierJobCmd: transaction 17 for step r.2.1 to 1 execution daemons."), 1);
    job->rel_ref("test");
    d.reset();
    for (Context *e : held) e->rel_ref("test");
    log.restore();
}

}  // namespace
