// A scale-across step at the real negotiator of main cluster A, with the
// central managers of local clusters B and C played by the test over the
// secure link (they answer A's polls, its synchronizations and its max
// sub-step orders with offers of one machine each) and A's job queue
// daemon played by a fake one: the job is distributed to B and C, the
// step starts on both once they reported it, and its start order names
// both; a local cluster that does not report the step times out, is
// marked down and keeps the step idle until it is back; a blocked step is
// split in whole blocks; with the local clusters busy the step becomes a
// top dog at their common free time and starts once they are free (also
// with B's real negotiator, its machine busy with a long job); and
// the clusters a request list names that cannot take the job each give
// one reason line.
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "CommandRun.h"
#include "tests/support/FakeSchedd.h"
#include "MultiClusterPool.h"
#include "NegotiatorPeers.h"
#include "PoolPeers.h"
#include "ScaleAcrossPeers.h"
#include "cm/multicluster/MetaResources.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/MachineQueue.h"

namespace {

class ScaleAcrossMain : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!mc.ready()) GTEST_SKIP() << mc.why();
        mc.authorizeAll();
    }
    void TearDown() override { pool::close_queue(queue); }
    // A's negotiator (its job queue daemon the fake), the locals polled
    // each second.
    void startMain(int timeout) {
        mc.writeConfigs(
            "SCHEDULER_TYPE = BACKFILL\nSCALE_ACROSS_SCHEDULING_TIMEOUT = " + std::to_string(timeout) +
                "\nLOCAL_CM_POLLING_INTERVAL = 1\nNEGOTIATOR_MIN_CYCLE_DELAY = 1\n"
                "NEGOTIATOR_MAX_CYCLE_DELAY = 2\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_TESSEL D_NEGOTIATE\n"
                "SCHEDD_STREAM_PORT = " +
                std::to_string(fake.port) + "\n",
            "SSL", "", "batch: type = class\n");
        mc.startNegotiator("A");
        ASSERT_TRUE(mc.waitNegotiator("A")) << log();
    }
    std::string log() { return pool::read_file(mc.negotiator("A").log); }
    size_t mark() { return pool::Pool::logSize(mc.negotiator("A")); }
    bool seen(const std::string &text, size_t from = 0, int ms = 30000) {
        return pool::Pool::waitLog(mc.negotiator("A"), text, ms, from);
    }
    size_t count(const std::string &text, size_t from = 0) {
        const std::string s = log();
        size_t k = 0;
        for (size_t at = s.find(text, from); at != std::string::npos; at = s.find(text, at + 1)) ++k;
        return k;
    }

    // A's job queue daemon reports job `id` with one scale-across step of
    // two nodes, one task each, asking for the clusters `wanted`.
    void submit(const std::string &id, const std::vector<std::string> &wanted) {
        pool::report_job(mc, queue, id, wanted);
    }
    // A DistributeFail (183) for step `step` and cluster `cluster` with
    // `reason`, as A's job queue daemon sends it: the answer.
    static std::string failBody(const std::string &step, const char *cluster, int reason) {
        return pool::xdr_bytes([&](CvStream &st) {
            string id(step.c_str()), name(cluster);
            int r = reason;
            return st.route(id) && st.route(r) && st.route(name);
        });
    }
    int distributeFail(const std::string &step, const char *cluster, int reason) {
        auto reply = std::make_shared<pool::Reply>();
        queue->enQueue(new pool::JobNewOut(failBody(step, cluster, reason), reply, 183));
        std::unique_lock<std::mutex> g(reply->m);
        reply->cv.wait_for(g, std::chrono::seconds(20), [&] { return reply->done; });
        return reply->value;
    }

    pool::MultiClusterPool mc;
    pool::FakeSchedd fake;
    MachineQueue *queue = nullptr;
};

TEST_F(ScaleAcrossMain, TheStepIsDistributedAndStartsOnBothLocalClusters) {
    pool::ScriptedLocal b(mc, "B", 1), c(mc, "C", 1);
    ASSERT_TRUE(b.ok() && c.ok());
    startMain(20);
    ASSERT_TRUE(seen("Cluster B is marked UP.")) << log();
    ASSERT_TRUE(seen("Cluster C is marked UP.")) << log();

    submit("localhost.1", {});
    ASSERT_TRUE(fake.waitOrder(173, "localhost.1")) << log();
    EXPECT_TRUE(seen("SA: Distribute: job localhost.1 to clusters B C \n")) << log();
    EXPECT_EQ(b.arrived("localhost.1.0"), 0);
    EXPECT_EQ(c.arrived("localhost.1.0"), 0);

    ASSERT_TRUE(seen("SA: Solution found for step localhost.1.0\n")) << log();
    for (const char *n : {"B", "C"})
        EXPECT_TRUE(seen(
            std::string("SA: MetaScheduler::assign_step_main() queue MetaOrderAssignResources to cluster ") +
            n + ", tasks/nodes [1/1], start_time_delta 0\n"))
            << log();
    // Each local cluster is ordered its node now and the start, with one
    // dispatch time for both.
    for (pool::ScriptedLocal *l : {&b, &c}) {
        EXPECT_EQ(l->waitFor("MetaOrderAssignResources localhost.1.0"),
                  "MetaOrderAssignResources localhost.1.0 1/1 0");
        EXPECT_NE(l->waitFor("MetaOrderStartStep localhost.1.0"), "");
    }
    EXPECT_EQ(b.waitFor("MetaOrderStartStep"), c.waitFor("MetaOrderStartStep"));
    EXPECT_NE(b.waitFor("MetaOrderStartStep"), "MetaOrderStartStep localhost.1.0 0");
    // The start order goes to the job's job queue daemon with both clusters.
    EXPECT_TRUE(fake.waitOrder(110, "localhost.1.0")) << log();
    EXPECT_TRUE(seen("SA: start_step() add cluster B to run clusters\n")) << log();
    EXPECT_TRUE(seen("SA: start_step() add cluster C to run clusters\n")) << log();
    // The synchronizations: the cycle, then the step, for each local.
    EXPECT_NE(b.waitFor("MetaOrderSynchronize localhost.1.0"), "");
    EXPECT_EQ(count("queue MetaOrderAssignResources to cluster B"), 1u) << "ordered once";
}

// C's central manager goes away after the job was distributed to it: A's
// wait for C's report times out, C is marked down and the step, which B
// alone cannot run, stays idle with C's and the scheduling reasons. Once C
// answers again A marks it up and waits for its report, and the step
// starts on B and C.
TEST_F(ScaleAcrossMain, ASilentLocalClusterTimesOutAndTheStepStartsOnceItIsBack) {
    pool::ScriptedLocal b(mc, "B", 1), c(mc, "C", 1);
    ASSERT_TRUE(b.ok() && c.ok());
    startMain(4);
    ASSERT_TRUE(seen("Cluster B is marked UP.")) << log();
    ASSERT_TRUE(seen("Cluster C is marked UP.")) << log();
    c.setSilent(true);

    submit("localhost.2", {});
    ASSERT_TRUE(fake.waitOrder(173, "localhost.2")) << log();
    EXPECT_EQ(b.arrived("localhost.2.0"), 0);
    EXPECT_TRUE(seen("SA: Distribute: step localhost.2.0 timeout waiting for StepArrived\n")) << log();
    EXPECT_TRUE(seen("Cluster C is marked DOWN.")) << log();
    EXPECT_TRUE(seen("SA: Distribute: Cluster C: cluster is down\n")) << log();
    EXPECT_TRUE(seen("SA: NO SOLUTION IN V0 :-(\n")) << log();
    EXPECT_EQ(count("SA: Solution found for step localhost.2.0"), 0u) << log();
    EXPECT_EQ(fake.count(110, "localhost.2.0"), 0);
    // Why the step does not run, as the negotiator tells cvq.
    ASSERT_TRUE(seen("SA: Hard::schedule_scale_across_step_main() DONE.\n",
                     log().rfind("Cluster C: cluster is down")))
        << log();
    const pool::CommandResult why = pool::run(mc.pool("A"), "cvq", {"-s", "localhost.2.0"}, "", "",
                                              {"CV_MACHINE_NAME=" + mc.cluster("A").address});
    EXPECT_NE(why.out.find("Cluster C: cluster is down"), std::string::npos) << why.out << why.err;
    EXPECT_NE(why.out.find("Not enough resources to start now."), std::string::npos) << why.out << why.err;

    // C answers again: A's poll marks it up and waits for C's report of the
    // step (the job queue daemons are told to send their jobs again).
    const size_t from = mark();
    c.setSilent(false);
    ASSERT_TRUE(seen("Cluster C is marked UP.", from)) << log().substr(from);
    ASSERT_TRUE(seen("SA: ScaleAcrossStepCluster::state(localhost.2.0, C) TIMEOUT->SENT\n", from))
        << log().substr(from);
    EXPECT_EQ(c.arrived("localhost.2.0"), 0);
    EXPECT_TRUE(seen("SA: Solution found for step localhost.2.0\n", from)) << log().substr(from);
    EXPECT_TRUE(fake.waitOrder(110, "localhost.2.0")) << log().substr(from);
}

// A step of 10 tasks with blocking factor 4, B offering a node of 6 tasks
// and C one of 4: two whole blocks, one on each, and the remainder of 2 on
// B's node beside its block.
TEST_F(ScaleAcrossMain, ABlockedStepIsSplitInWholeBlocksBetweenTheLocalClusters) {
    pool::ScriptedLocal b(mc, "B", 1, 6), c(mc, "C", 1, 4);
    ASSERT_TRUE(b.ok() && c.ok());
    startMain(20);
    ASSERT_TRUE(seen("Cluster B is marked UP.")) << log();
    ASSERT_TRUE(seen("Cluster C is marked UP.")) << log();
    pool::report_job(mc, queue, "localhost.5", {}, 10, 4);
    ASSERT_TRUE(fake.waitOrder(173, "localhost.5")) << log();
    EXPECT_EQ(b.arrived("localhost.5.0"), 0);
    EXPECT_EQ(c.arrived("localhost.5.0"), 0);
    ASSERT_TRUE(seen("SA: MetaScheduler::schedule_by_blocking(tasks_requested = 10, blocking_factor = 4)\n"))
        << log();
    EXPECT_TRUE(seen("SA: solution found w/ 2 clusters\n")) << log();
    EXPECT_TRUE(seen("SA: Solution found for step localhost.5.0\n")) << log();
    EXPECT_EQ(b.waitFor("MetaOrderAssignResources localhost.5.0"),
              "MetaOrderAssignResources localhost.5.0 6/1 0");
    EXPECT_EQ(c.waitFor("MetaOrderAssignResources localhost.5.0"),
              "MetaOrderAssignResources localhost.5.0 4/1 0");
    EXPECT_TRUE(fake.waitOrder(110, "localhost.5.0")) << log();
}

// B and C are busy with long jobs: they offer their machines only from
// 300 seconds on and say so in their scheduling aids. A finds that start,
// keeps the step as a top dog there, orders both to assign their part for
// it and tells cvq; each cycle the step is searched again, and once the
// long jobs are gone it starts now on both.
TEST_F(ScaleAcrossMain, WithTheLocalClustersBusyTheStepIsATopDogUntilTheyAreFree) {
    pool::ScriptedLocal b(mc, "B", 1), c(mc, "C", 1);
    ASSERT_TRUE(b.ok() && c.ok());
    pool::ScriptedLocal::Future busy;
    busy.free_at = 300;
    busy.releases = {300, 600};
    b.setFuture(busy);
    busy.releases = {300};
    c.setFuture(busy);
    startMain(20);
    ASSERT_TRUE(seen("Cluster B is marked UP.")) << log();
    ASSERT_TRUE(seen("Cluster C is marked UP.")) << log();
    submit("localhost.6", {});
    ASSERT_TRUE(fake.waitOrder(173, "localhost.6")) << log();
    EXPECT_EQ(b.arrived("localhost.6.0"), 0);
    EXPECT_EQ(c.arrived("localhost.6.0"), 0);

    ASSERT_TRUE(seen("SA: schedule_scale_across_top_dog_main(localhost.6.0): Solution found for top-dog.\n"))
        << log();
    EXPECT_TRUE(seen("SA: NO SOLUTION IN V0 :-(\n")) << log();
    EXPECT_TRUE(seen("SA: Aggregate: 2 releases, 0 consumes\n")) << log();
    EXPECT_TRUE(seen("SA: TD n_search(begin=0, end=1, n=4) returns 0\n")) << log();
    // B is asked for both of its releases, C only for the first: its
    // answer there holds for 600 as well.
    EXPECT_EQ(b.waitFor("MetaOrderScheduleMaxSubStep localhost.6.0 300"),
              "MetaOrderScheduleMaxSubStep localhost.6.0 300 600");
    EXPECT_EQ(c.waitFor("MetaOrderScheduleMaxSubStep localhost.6.0 300"),
              "MetaOrderScheduleMaxSubStep localhost.6.0 300");
    for (pool::ScriptedLocal *l : {&b, &c})
        EXPECT_EQ(l->waitFor("MetaOrderAssignResources localhost.6.0"),
                  "MetaOrderAssignResources localhost.6.0 1/1 300");
    EXPECT_EQ(b.count("MetaOrderStartStep localhost.6.0"), 0);
    EXPECT_EQ(fake.count(110, "localhost.6.0"), 0);
    ASSERT_TRUE(seen("SA: Hard::schedule_scale_across_step_main() DONE.\n",
                     log().rfind("Solution found for top-dog.")))
        << log();
    const pool::CommandResult why = pool::run(mc.pool("A"), "cvq", {"-s", "localhost.6.0"}, "", "",
                                              {"CV_MACHINE_NAME=" + mc.cluster("A").address});
    EXPECT_NE(why.out.find("This step is top-dog."), std::string::npos) << why.out << why.err;
    EXPECT_NE(why.out.find("Considered at: "), std::string::npos) << why.out << why.err;
    EXPECT_NE(why.out.find("Will start by: "), std::string::npos) << why.out << why.err;
    // The next cycle gives the top dog up to search again.
    EXPECT_TRUE(
        seen("SA: schedule_scale_across_step_main(localhost.6.0) step is TOP_DOG. Since will reschedule it, "
             "releasing resources.\n"))
        << log();
    EXPECT_EQ(count("expected to find TopDog object"), 0u) << log();
    EXPECT_EQ(count("VR ERROR"), 0u) << log();

    const size_t from = mark();
    b.setFuture({});
    c.setFuture({});
    EXPECT_TRUE(seen("SA: Solution found for step localhost.6.0\n", from)) << log().substr(from);
    EXPECT_NE(b.waitFor("MetaOrderStartStep localhost.6.0"), "");
    EXPECT_NE(c.waitFor("MetaOrderStartStep localhost.6.0"), "");
    EXPECT_TRUE(fake.waitOrder(110, "localhost.6.0")) << log().substr(from);
}

// Local cluster B with its real negotiator: its one machine runs an
// hour-long job of its own. A finds nothing now, B's scheduling aid names
// the job's end, B offers its machine for that start, and A keeps the step
// as a top dog there; B plans its part as a top dog at that time (C,
// played, is busy until then as well). B starts first, so that A's first
// poll makes each of them mark the other up.
TEST_F(ScaleAcrossMain, ARealLocalClusterBusyWithALongJobKeepsItsPartAsATopDog) {
    pool::ScriptedLocal c(mc, "C", 1);
    ASSERT_TRUE(c.ok());
    pool::ScriptedLocal::Future busy;
    busy.free_at = 3000;
    busy.releases = {3000};
    c.setFuture(busy);
    mc.writeConfigs(
        "SCHEDULER_TYPE = BACKFILL\nSCALE_ACROSS_SCHEDULING_TIMEOUT = 20\nLOCAL_CM_POLLING_INTERVAL = 1\n"
        "NEGOTIATOR_MIN_CYCLE_DELAY = 1\nNEGOTIATOR_MAX_CYCLE_DELAY = 2\n"
        "NEGOTIATOR_DEBUG = D_FULLDEBUG D_TESSEL D_NEGOTIATE\nSCHEDD_STREAM_PORT = " +
            std::to_string(fake.port) + "\n",
        "SSL", "", "batch: type = class\n");
    pool::Daemon &b = mc.startNegotiator("B");
    ASSERT_TRUE(mc.waitNegotiator("B")) << pool::read_file(b.log);
    mc.startNegotiator("A");
    ASSERT_TRUE(mc.waitNegotiator("A")) << log();
    ASSERT_TRUE(seen("Cluster B is marked UP.")) << log();
    ASSERT_TRUE(seen("Cluster C is marked UP.")) << log();
    ASSERT_TRUE(pool::Pool::waitLog(b, "Cluster A is marked UP.", 30000)) << pool::read_file(b.log);
    // B's machine and its job of an hour, under B's credentials.
    setenv("CV_MUNGE_SOCKET", mc.pool("B").munge.socketPath().chars(), 1);
    const std::string machine = pool::peer_name("127.0.0.52");
    ASSERT_TRUE(pool::report_from("127.0.0.52", mc.pool("B").port("NEGOTIATOR_COLLECTOR_PORT"),
                                  pool::startd_body(machine, pool::Report(), 1),
                                  mc.cluster("B").address.c_str()));
    ASSERT_TRUE(pool::Pool::waitLog(b, "add machine, [\"" + machine + "\":S] to", 30000))
        << pool::read_file(b.log);
    MachineQueue *to_b = new MachineStreamQueue(nullptr, mc.pool("B").port("NEGOTIATOR_STREAM_PORT"));
    to_b->setHost(mc.cluster("B").address.c_str());
    // The credential is the process's: B's again for each JobNew to B.
    auto job_to_b = [&](const std::string &id, const pool::StepShape &step) {
        setenv("CV_MUNGE_SOCKET", mc.pool("B").munge.socketPath().chars(), 1);
        auto reply = std::make_shared<pool::Reply>();
        to_b->enQueue(new pool::JobNewOut(pool::job_new_body(id, {step}), reply));
        std::unique_lock<std::mutex> g(reply->m);
        reply->cv.wait_for(g, std::chrono::seconds(20), [&] { return reply->done; });
    };
    job_to_b("b.1", {"b.1.0", 1, 1, 3600});
    ASSERT_TRUE(fake.waitOrder(3, "b.1.0")) << pool::read_file(b.log);

    // The scale-across job: A distributes it, B's job queue daemon files
    // B's copy and C reports its own.
    submit("localhost.9", {"B", "C"});
    ASSERT_TRUE(fake.waitOrder(173, "localhost.9")) << log();
    job_to_b("localhost.9", {"localhost.9.0", 2, 2, 600, "batch",
                             StepVars::SV_SCALE_ACROSS | StepVars::SV_DISTRIBUTED_COPY});
    EXPECT_EQ(c.arrived("localhost.9.0"), 0);

    const std::string found =
        "SA: schedule_scale_across_top_dog_main(localhost.9.0): Solution found for top-dog.\n";
    EXPECT_TRUE(seen(found, 0, 60000)) << log() << "\n----- B -----\n" << pool::read_file(b.log);
    EXPECT_TRUE(pool::Pool::waitLog(
        b, "SA: MetaOrderAssignResources(localhost.9.0) SCALE_ACROSS_TOP_DOG in V", 30000))
        << pool::read_file(b.log);
    EXPECT_TRUE(seen("SA: Local cluster B: 1 releases, 0 consumes, max_top_dogs reached = false\n")) << log();
    // The start is the expected end of B's job (its hour and a few seconds
    // of margin), after C's 3000 s.
    const std::string assigned = c.waitFor("MetaOrderAssignResources localhost.9.0 1/1 ");
    ASSERT_NE(assigned, "") << log();
    const int start = std::stoi(assigned.substr(assigned.rfind(' ') + 1));
    EXPECT_GT(start, 3000) << assigned;
    EXPECT_LE(start, 3700) << assigned;
    EXPECT_EQ(fake.count(110, "localhost.9.0"), 0);
    to_b->shutdown();
    to_b->rel_ref("test");
}

// A consumption that a run from 100 s would reach (B's top dog at 800 s,
// the step's run being 605 s) cuts the release times into the regions
// {100} and {200, 300}: the first region's only start is tested and
// refused (B and C are busy until 200 s), and the search of the second
// finds 200.
TEST_F(ScaleAcrossMain, AConsumptionInsideTheRunCutsARegionAndTheSearchGoesOnInTheNext) {
    pool::ScriptedLocal b(mc, "B", 1), c(mc, "C", 1);
    ASSERT_TRUE(b.ok() && c.ok());
    pool::ScriptedLocal::Future busy;
    busy.free_at = 200;
    busy.releases = {100, 200, 300};
    busy.consumes = {800};
    b.setFuture(busy);
    busy.releases = {200};
    busy.consumes = {};
    c.setFuture(busy);
    startMain(20);
    ASSERT_TRUE(seen("Cluster B is marked UP.")) << log();
    ASSERT_TRUE(seen("Cluster C is marked UP.")) << log();
    submit("localhost.8", {});
    ASSERT_TRUE(fake.waitOrder(173, "localhost.8")) << log();
    EXPECT_EQ(b.arrived("localhost.8.0"), 0);
    EXPECT_EQ(c.arrived("localhost.8.0"), 0);
    ASSERT_TRUE(seen("SA: schedule_scale_across_top_dog_main(localhost.8.0): Solution found for top-dog.\n"))
        << log();
    for (const char *line : {"SA: Region  0: first_release_time_delta =  100, last_release_time_delta =  100 "
                             "[consume_time_delta =  800]\n",
                             "SA: Region  1: first_release_time_delta =  200, last_release_time_delta =  300 "
                             "[consume_time_delta = "
                             "1000000000]\n",
                             "SA: TD solution not found for step localhost.8.0\n",
                             "SA: Binary search region with first_release_time_delta =  200, "
                             "last_release_time_time_delta =  300\n",
                             "SA: TD n_search(begin=1, end=2, n=4) returns 1\n"})
        EXPECT_TRUE(seen(line)) << line << log();
    for (pool::ScriptedLocal *l : {&b, &c})
        EXPECT_EQ(l->waitFor("MetaOrderAssignResources localhost.8.0"),
                  "MetaOrderAssignResources localhost.8.0 1/1 200");
}

// Every local cluster at its MAX_TOP_DOGS limits: an empty aid with the
// limit flag from each, no search, and the reasons say why.
TEST_F(ScaleAcrossMain, AtEveryLocalClustersTopDogLimitTheStepTellsWhy) {
    pool::ScriptedLocal b(mc, "B", 1), c(mc, "C", 1);
    ASSERT_TRUE(b.ok() && c.ok());
    pool::ScriptedLocal::Future full;
    full.free_at = 1000000;
    full.flags = 1;
    b.setFuture(full);
    c.setFuture(full);
    startMain(20);
    ASSERT_TRUE(seen("Cluster B is marked UP.")) << log();
    ASSERT_TRUE(seen("Cluster C is marked UP.")) << log();
    submit("localhost.7", {});
    ASSERT_TRUE(fake.waitOrder(173, "localhost.7")) << log();
    EXPECT_EQ(b.arrived("localhost.7.0"), 0);
    EXPECT_EQ(c.arrived("localhost.7.0"), 0);
    const std::string text =
        "SA: schedule_scale_across_top_dog_main(localhost.7.0): MAX_TOP_DOGS limit reached on all "
        "local clusters.\nNot enough resources for this step as top-dog.\n.\n";
    ASSERT_TRUE(seen(text)) << log();
    EXPECT_TRUE(seen("SA: Local cluster C: 0 releases, 0 consumes, max_top_dogs reached = true\n")) << log();
    ASSERT_TRUE(seen("SA: Hard::schedule_scale_across_step_main() DONE.\n", log().rfind(text))) << log();
    EXPECT_EQ(count("SA: Binary search region"), 0u) << "no search";
    const pool::CommandResult why = pool::run(mc.pool("A"), "cvq", {"-s", "localhost.7.0"}, "", "",
                                              {"CV_MACHINE_NAME=" + mc.cluster("A").address});
    for (const char *line :
         {"This step can not become a top-dog on cluster B. MAX_TOP_DOGS limit reached on this "
          "cluster.",
          "This step can not become a top-dog on cluster C. MAX_TOP_DOGS limit reached on this "
          "cluster.",
          "MAX_TOP_DOGS limit reached on all local clusters.",
          "Not enough resources for this step as top-dog."})
        EXPECT_NE(why.out.find(line), std::string::npos) << line << "\n" << why.out << why.err;
    EXPECT_EQ(why.out.find("This step is top-dog."), std::string::npos) << why.out;
}

// DistributeFail from A's job queue daemon: reason 1 puts a cluster back
// to be sent again, any other reason counts it failed; one naming a
// cluster the step was not sent to, or coming from another machine than
// the step's daemon, changes nothing.
TEST_F(ScaleAcrossMain, DistributeFailIsTakenOnlyFromTheStepsOwnDaemonForAClusterItWasSentTo) {
    pool::ScriptedLocal b(mc, "B", 1), c(mc, "C", 1);
    ASSERT_TRUE(b.ok() && c.ok());
    startMain(20);
    ASSERT_TRUE(seen("Cluster B is marked UP.")) << log();
    ASSERT_TRUE(seen("Cluster C is marked UP.")) << log();
    submit("localhost.4", {});
    ASSERT_TRUE(fake.waitOrder(173, "localhost.4")) << log();
    const int port = mc.pool("A").port("NEGOTIATOR_STREAM_PORT");
    const std::string to = mc.cluster("A").address;
    ASSERT_TRUE(pool::report_from("127.0.0.29", port, failBody("localhost.4.0", "C", 2), to.c_str(), 183));
    EXPECT_TRUE(seen("SA: DistributeFailCmd for step localhost.4.0 from 127.0.0.29 ignored")) << log();
    auto fail = [&](const char *cluster, int reason) {
        return distributeFail("localhost.4.0", cluster, reason);
    };
    EXPECT_EQ(fail("A", 2), 1);
    EXPECT_TRUE(
        seen("SA: DistributeFailCmd for step localhost.4.0 ignored: the step was not sent to cluster A."))
        << log();
    EXPECT_EQ(fail("C", 2), 1);
    EXPECT_TRUE(seen("SA: ScaleAcrossStepCluster::state(localhost.4.0, C) SENT->TIMEOUT\n")) << log();
    EXPECT_EQ(fail("B", 1), 1);
    EXPECT_TRUE(seen("SA: ScaleAcrossStepCluster::state(localhost.4.0, B) SENT->NOT_SENT\n")) << log();
    // The next distribution sends the job to B again, not to C.
    EXPECT_TRUE(seen("SA: Distribute: job localhost.4 to clusters B \n")) << log();
    EXPECT_EQ(count("SA: ScaleAcrossStepCluster::state(localhost.4.0, C) TIMEOUT->"), 0u) << log();
}

// A delivery to B that keeps failing (reason 1 each time: a spool file
// gone, B's inbound daemons unreachable) is sent to B again three times;
// the fourth failure gives B up for the step, which is not sent there
// again. (C has failed for good first, so that the distribution waits for
// B alone.)
TEST_F(ScaleAcrossMain, ADeliveryThatKeepsFailingIsSentAgainThreeTimesThenGivenUp) {
    pool::ScriptedLocal b(mc, "B", 1), c(mc, "C", 1);
    ASSERT_TRUE(b.ok() && c.ok());
    startMain(120);
    ASSERT_TRUE(seen("Cluster B is marked UP.")) << log();
    ASSERT_TRUE(seen("Cluster C is marked UP.")) << log();
    submit("localhost.6", {});
    ASSERT_TRUE(fake.waitOrder(173, "localhost.6")) << log();
    ASSERT_TRUE(seen("SA: Distribute: job localhost.6 to clusters B C \n")) << log();
    EXPECT_EQ(distributeFail("localhost.6.0", "C", 2), 1);
    ASSERT_TRUE(seen("SA: ScaleAcrossStepCluster::state(localhost.6.0, C) SENT->TIMEOUT\n")) << log();
    const std::string again = "SA: Distribute: job localhost.6 to clusters B \n";
    for (size_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        const size_t from = mark();
        EXPECT_EQ(distributeFail("localhost.6.0", "B", 1), 1);
        ASSERT_TRUE(seen("SA: ScaleAcrossStepCluster::state(localhost.6.0, B) SENT->NOT_SENT\n", from))
            << log();
        ASSERT_TRUE(seen(again, from)) << log();
    }
    const size_t from = mark();
    EXPECT_EQ(distributeFail("localhost.6.0", "B", 1), 1);
    EXPECT_TRUE(seen(
        "SA: localhost.6.0 was sent to cluster B again 3 times without arriving; it is not sent again.\n",
        from))
        << log();
    EXPECT_TRUE(seen("SA: ScaleAcrossStepCluster::state(localhost.6.0, B) SENT->TIMEOUT\n", from)) << log();
    // Some more cycles: B is not sent the job again.
    const std::string cycle = "SA: No synchronization required in this dispatch cycle";
    const size_t cycles = count(cycle, from);
    for (int i = 0; i < 200 && count(cycle, from) < cycles + 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(count(cycle, from), cycles + 3) << log();
    EXPECT_EQ(count(again), 3u) << log();
}

// A job queue daemon that answers the distribution order with a refusal
// (here 3: no multi-cluster set on its side) has the clusters put back for
// the next distribution, three times; then they are given up and the
// order is not sent again cycle after cycle.
TEST_F(ScaleAcrossMain, ADistributionItsDaemonKeepsRefusingIsGivenUpAfterThreeResends) {
    pool::ScriptedLocal b(mc, "B", 1), c(mc, "C", 1);
    ASSERT_TRUE(b.ok() && c.ok());
    fake.setDistributeAck(3);
    startMain(120);
    ASSERT_TRUE(seen("Cluster B is marked UP.")) << log();
    ASSERT_TRUE(seen("Cluster C is marked UP.")) << log();
    submit("localhost.8", {});
    for (const char *n : {"B", "C"})
        ASSERT_TRUE(seen(std::string("SA: localhost.8.0 was sent to cluster ") + n +
                         " again 3 times without arriving; it is not sent again.\n"))
            << log();
    EXPECT_EQ(fake.count(173, "localhost.8"), 4) << log();
    const size_t from = mark();
    const std::string cycle = "SA: No synchronization required in this dispatch cycle";
    for (int i = 0; i < 200 && count(cycle, from) < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(count(cycle, from), 3u) << log();
    EXPECT_EQ(fake.count(173, "localhost.8"), 4) << log();
    EXPECT_EQ(b.arrived("localhost.8.0"), 0);
}

// A request list naming the main cluster, an unknown cluster and one that
// takes no scale-across jobs gives one reason line each; the job goes to
// the one local cluster asked for.
TEST(ScaleAcrossRequestList, EachClusterThatCannotTakeTheJobGivesOneReason) {
    pool::MultiClusterPool mc({"A", "B", "N"}, 41);
    if (!mc.ready()) GTEST_SKIP() << mc.why();
    mc.authorizeAll();
    pool::FakeSchedd fake;
    pool::ScriptedLocal b(mc, "B", 1);
    ASSERT_TRUE(b.ok());
    mc.writeConfigs(
        "SCHEDULER_TYPE = BACKFILL\nSCALE_ACROSS_SCHEDULING_TIMEOUT = 20\nLOCAL_CM_POLLING_INTERVAL = 1\n"
        "NEGOTIATOR_DEBUG = D_FULLDEBUG D_TESSEL D_NEGOTIATE\nSCHEDD_STREAM_PORT = " +
            std::to_string(fake.port) + "\n",
        "SSL", "", "batch: type = class\n");
    const std::string admin = mc.pool("A").dir + "/corv.admin";
    std::string text = pool::read_file(admin);
    const std::string n = "N: type = cluster\n    allow_scale_across_jobs = true\n";
    ASSERT_NE(text.find(n), std::string::npos) << text;
    text.replace(text.find(n), n.size(), "N: type = cluster\n");
    pool::write_file(admin, text);
    pool::Daemon &a = mc.startNegotiator("A");
    ASSERT_TRUE(mc.waitNegotiator("A"));
    ASSERT_TRUE(pool::Pool::waitLog(a, "Cluster B is marked UP.", 30000)) << pool::read_file(a.log);

    MachineQueue *q = nullptr;
    pool::report_job(mc, q, "localhost.3", {"A", "Q", "N", "B"});
    EXPECT_TRUE(fake.waitOrder(173, "localhost.3")) << pool::read_file(a.log);
    pool::close_queue(q);
    EXPECT_TRUE(
        pool::Pool::waitLog(a,
                            "SA: Distribute: Cluster A: the main cluster\nCluster Q: unknown cluster\n"
                            "Cluster N: does not allow scale-across jobs\n",
                            30000))
        << pool::read_file(a.log);
    EXPECT_TRUE(pool::Pool::waitLog(a, "SA: Distribute: job localhost.3 to clusters B \n", 30000))
        << pool::read_file(a.log);
}

}  // namespace
