// The backfill pass of a running Corv_negotiator (SCHEDULER_TYPE =
// BACKFILL) over real sockets: two execution daemons at 127.0.0.2 and
// 127.0.0.3 report one starter each, a job queue daemon (this test, JobNew
// from 127.0.0.1; its orders taken by a fake listening on
// SCHEDD_STREAM_PORT) sends an hour-long step, which starts on one machine;
// then a step that needs both machines and a one-minute step: the first
// becomes a top dog at the end of the running step, the short one is
// backfilled on the free machine in the same cycle.
//
// Preemption (PREEMPTION_SUPPORT = FULL, PREEMPT_CLASS[high] = ALL:low): one
// machine with one starter runs a low step; a high step preempts it: the
// job queue daemon is told to preempt the low step (95) and gets no start
// order for the high one until it reports the low step preempted; after
// the high step completes, one resume order (96) resumes the low step. The
// negotiator's inventories (DaemonInfo, 82) agree with what runs at each
// stage.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "CommandRun.h"
#include "tests/support/FakeSchedd.h"
#include "NegotiatorPeers.h"
#include "NegotiatorPoolTest.h"
#include "PoolHarness.h"
#include "PoolPeers.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/process/MachineQueue.h"

namespace {

using pool::StepShape;

class BackfillPassPool : public pool::NegotiatorPoolTest {
  protected:
    // A BACKFILL negotiator with `settings` and the administration file
    // `admin`, its orders to the fake job queue daemon, its collector port
    // open.
    pool::Daemon &startNegotiator(const std::string &settings, const std::string &admin) {
        pool.writeConfig(
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE D_PERF\n"
            "NEGOTIATOR_MIN_CYCLE_DELAY = 1\nNEGOTIATOR_MAX_CYCLE_DELAY = 2\n"
            "SCHEDULER_TYPE = BACKFILL\n" +
                settings + "SCHEDD_STREAM_PORT = " + std::to_string(fake.port) + "\n",
            admin);
        pool::Daemon &d =
            pool.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog", {"-f", "-c", pool.dir + "/comm"});
        EXPECT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_COLLECTOR_PORT")));
        return d;
    }

    // A BACKFILL negotiator with the Vel Quon machine of `machine` (a
    // machine file), one execution machine reported and one step started on
    // it: a pass has run.
    pool::Daemon &startVelQuonPass(const std::string &machine) {
        const std::string file = pool.dir + "/velquon.machine";
        pool::write_file(file, machine);
        pool::Daemon &d = startNegotiator("VELQUON_ENABLED = true\nVELQUON_CONTROL_FILE = " + file + "\n",
                                          "batch: type = class\n");
        const int port = pool.port("NEGOTIATOR_COLLECTOR_PORT");
        EXPECT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
        const std::string name = pool::peer_name("127.0.0.2");
        EXPECT_TRUE(pool::report_from("127.0.0.2", port, pool::startd_body(name, pool::Report(), 1)));
        EXPECT_TRUE(pool::Pool::waitLog(d, "grouping machine " + name + " exiting.\n"));
        EXPECT_EQ(send_job("client.1", {{"client.1.0", 1, 1, 60}}), 1);
        EXPECT_TRUE(waitStart("client.1.0")) << pool::read_file(d.log);
        return d;
    }

    // JobNew for one job: the negotiator's answer (-2 none in time).
    int send_job(const std::string &id, const std::vector<StepShape> &steps) {
        return sendJobNew(pool::job_new_body(id, steps));
    }

    // The start orders (JobStart, 3) the job queue daemon received, by step.
    std::vector<std::string> started() {
        std::vector<std::string> ids;
        for (const pool::FakeSchedd::Order &o : fake.orders())
            if (o.code == 3) ids.push_back(o.step_id);
        return ids;
    }

    // Waits (at most 15 s) until the step's start order arrived.
    bool waitStart(const std::string &id) { return fake.waitOrder(3, id); }
    int count(int code, const std::string &id) { return fake.count(code, id); }
    bool waitOrder(int code, const std::string &id) { return fake.waitOrder(code, id); }
    int dispatchOf(const std::string &id) { return fake.dispatchOf(id); }
    int report(int code, const std::string &id, const std::vector<int> &ints) {
        return sendStepReport(code, id, ints);
    }

    // DaemonInfo (82): the negotiator's inventories written to its log.
    void daemonInfo() {
        QueryParms q;
        q.query_flags = QueryParms::QUERY_PERF;
        ASSERT_EQ(sendRequest(82, pool::xdr_bytes([&](CvStream &s) {
                                  Element *e = &q;
                                  return Element::route_encode(s, e) != 0;
                              }),
                              false),
                  0);
    }

    // The inventories of one DaemonInfo after `from`: the last analysis
    // line arrived, and no analysis disagreed with what runs.
    ::testing::AssertionResult inventoryClean(pool::Daemon &d, size_t from) {
        if (!pool::Pool::waitLog(d, "BF PR: inventory, virtual space = V", 10000, from))
            return ::testing::AssertionFailure() << "no inventory";
        const std::string log = pool::read_file(d.log).substr(from);
        if (log.find("BF PR: Analysis for machine ") == std::string::npos ||
            log.find("BF PR: global_step_path:\n") == std::string::npos)
            return ::testing::AssertionFailure() << "no analysis or step path";
        if (log.find("ERROR!!!") != std::string::npos) return ::testing::AssertionFailure() << log;
        return ::testing::AssertionSuccess();
    }

    pool::FakeSchedd fake;
};

TEST_F(BackfillPassPool, ABlockedStepBecomesATopDogAndAShortStepStartsBesideItInTheSameCycle) {
    pool::Daemon &d = startNegotiator("MACHPRIO = 100 - LoadAvg\n", "batch: type = class\n");
    const int port = pool.port("NEGOTIATOR_COLLECTOR_PORT");
    ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));

    for (const char *address : {"127.0.0.2", "127.0.0.3"}) {
        const std::string name = pool::peer_name(address);
        ASSERT_TRUE(pool::report_from(address, port, pool::startd_body(name, pool::Report(), 1)));
        ASSERT_TRUE(pool::Pool::waitLog(d, "grouping machine " + name + " exiting.\n"));
    }

    // An hour on one machine.
    ASSERT_EQ(send_job("client.1", {{"client.1.0", 1, 1, 3600}}), 1);
    ASSERT_TRUE(waitStart("client.1.0")) << pool::read_file(d.log);

    // Both machines for ten minutes, and one machine for a minute.
    const size_t from = pool::Pool::logSize(d);
    ASSERT_EQ(send_job("client.2", {{"client.2.0", 2, 2, 600}, {"client.2.1", 1, 1, 60}}), 1);
    ASSERT_TRUE(waitStart("client.2.1")) << pool::read_file(d.log).substr(from);
    ASSERT_TRUE(pool::Pool::waitLog(d, "TD: cm::thecm->countOfTopDogs() = 1.\n", 10000, from));

    const std::string log = pool::read_file(d.log).substr(from);
    const size_t top_dog = log.find("BF PR: TopDog = client.2.0, now = ");
    ASSERT_NE(top_dog, std::string::npos) << log;
    EXPECT_NE(log.find(", future = ", top_dog), std::string::npos);
    // The cycle that made the top dog, from its start line to its end.
    const size_t begun = log.rfind("CV: Enter Hard::do_dispatching(). NOW = ", top_dog);
    ASSERT_NE(begun, std::string::npos);
    const size_t cycle_at = log.find("Cycle ", begun + 40) + 6;
    const std::string cycle = log.substr(cycle_at, log.find(' ', cycle_at) - cycle_at);
    const size_t ended = log.find(" Cycle " + cycle + " End.\n", top_dog);
    ASSERT_NE(ended, std::string::npos) << "cycle " << cycle;
    const size_t short_started = log.find("CV: Step client.2.1: state change IDLE(old)->", begun);
    ASSERT_NE(short_started, std::string::npos) << log;
    EXPECT_LT(short_started, ended) << "the short step starts in the top dog's cycle";
    const size_t counted = log.rfind("TD: cm::thecm->countOfTopDogs() = 1.\n", ended);
    EXPECT_TRUE(counted != std::string::npos && counted > top_dog);
    EXPECT_NE(log.rfind("CV: Do_hard_dispatching_time = ", ended + 10), std::string::npos);

    // The top dog itself was never started.
    for (const std::string &id : started()) EXPECT_NE(id, "client.2.0");

    // Every cycle ends with the top-dog count and the pass's time.
    const std::string all = pool::read_file(d.log);
    size_t at = 0;
    int cycles = 0;
    while ((at = all.find("CV: Enter Hard::do_dispatching(). NOW = ", at)) != std::string::npos) {
        const size_t end = all.find("CV: Do_hard_dispatching_time = ", at);
        if (end == std::string::npos) break;  // the cycle running now
        const size_t next = all.find("CV: Enter Hard::do_dispatching(). NOW = ", at + 1);
        EXPECT_TRUE(next == std::string::npos || end < next);
        const size_t count = all.find("TD: cm::thecm->countOfTopDogs() = ", at);
        EXPECT_TRUE(count != std::string::npos && count < end) << "cycle at " << at;
        ++cycles;
        at = end;
    }
    EXPECT_GE(cycles, 2);
}

// With a Vel Quon machine configured, the pass builds the machine's
// scheduling model and logs the wirings of its Y and Z sides.
TEST_F(BackfillPassPool, APassBuildsTheParallelMachinesModelAndLogsItsWirings) {
    pool::Daemon &d = startVelQuonPass("machine VQ1 1x4x2 8x8x8 calllog=0\n");
    EXPECT_TRUE(
        pool::Pool::waitLog(d,
                            "VQ: sizeToWirings[MESH][Y][1][2] = bp_mask: 1001 wire_mask: 0001 3 : 2 BPs "
                            "R030 R000 : 1 wires WY_R030-R000 \n"))
        << pool::read_file(d.log);
    EXPECT_TRUE(
        pool::Pool::waitLog(d,
                            "VQ: sizeToWirings[TORUS][Z][1][0] = bp_mask: 11 wire_mask: 11 0 1 : 2 BPs "
                            "R000 R001 : 2 wires WZ_R000-R001 WZ_R001-R000 \n"));
    // The model is built once: a later pass refreshes it.
    const std::string log = pool::read_file(d.log);
    EXPECT_EQ(log.find("VQ: sizeToWirings[MESH][Y][0][0]"), log.rfind("VQ: sizeToWirings[MESH][Y][0][0]"));
}

// The partitions of the control system, resolved in the scheduling model a
// pass built: cvstatus -P lists their sizes, shapes and I/O nodes.
TEST_F(BackfillPassPool, ThePartitionQueryResolvesInTheModelAPassBuilt) {
    pool::Daemon &d = startVelQuonPass(
        "machine VQ1 2x2x2 8x8x8 calllog=0\n"
        "partition P1 state=2 connection=1 groups=32 bps=R000,R100\n"
        "partition P2 small=1 groups=32 bps=R010 cards=N04:J00+J01\n");
    ASSERT_TRUE(pool::Pool::waitLog(d, "cmVqMachine::setupDataStructures() of VQ machine end"));
    pool::CommandResult r = pool::run(pool, "cvstatus", {"-P", "all"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const size_t p1 = r.out.find("Partition Id: P1\n"), p2 = r.out.find("Partition Id: P2\n");
    ASSERT_NE(p1, std::string::npos) << r.out << r.err;
    ASSERT_NE(p2, std::string::npos) << r.out;
    const std::string b1 = r.out.substr(p1, r.out.find("\n\n", p1) - p1);
    const std::string b2 = r.out.substr(p2, r.out.find("\n\n", p2) - p2);
    for (const char *line : {"  Connection: TORUS\n", "  Size: 1024\n", "  Shape: 2x1x1\n",
                             "  Number of IONodes: 64\n", "  Small Partitions: False\n"})
        EXPECT_NE(b1.find(line), std::string::npos) << line << b1;
    for (const char *line :
         {"  Size: 32\n", "  Number of IONodes: 2\n", "  Small Partitions: True\n", "  Node Card List: N04 "})
        EXPECT_NE(b2.find(line), std::string::npos) << line << b2;
}

// START_CLASS[single] = (allclasses < 1) keeps a machine to one step of
// the class at a time, however the rule spells the keyword.
class StartClassPool : public BackfillPassPool, public ::testing::WithParamInterface<const char *> {};

TEST_P(StartClassPool, ARuleForAllClassesKeepsTheClasssStepsApartOnAMachine) {
    pool::Daemon &d = startNegotiator("START_CLASS[single] = (" + std::string(GetParam()) + " < 1)\n",
                                      "single: type = class\n");
    const int port = pool.port("NEGOTIATOR_COLLECTOR_PORT");
    ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
    const std::string name = pool::peer_name("127.0.0.2");
    ASSERT_TRUE(pool::report_from("127.0.0.2", port, pool::startd_body(name, pool::Report(), 2, {"single"})));
    ASSERT_TRUE(pool::Pool::waitLog(d, "grouping machine " + name + " exiting.\n"));

    ASSERT_EQ(
        send_job("client.1", {{"client.1.0", 1, 1, 600, "single"}, {"client.1.1", 1, 1, 600, "single"}}), 1);
    ASSERT_TRUE(fake.waitOrder(3, "client.1.0") || fake.waitOrder(3, "client.1.1")) << pool::read_file(d.log);
    const std::string first = count(3, "client.1.0") > 0 ? "client.1.0" : "client.1.1";
    const std::string second = first == "client.1.0" ? "client.1.1" : "client.1.0";
    ASSERT_EQ(report(9, first, {dispatchOf(first)}), 1);
    ASSERT_TRUE(pool::Pool::waitLog(
        d, "CV: Step " + first + ": state change PENDING(old)->STARTING(cur)->RUNNING(new)"));
    // Two whole passes with the first running: the second is refused by the rule.
    size_t from = pool::Pool::logSize(d);
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(pool::Pool::waitLog(d, "CV: Do_hard_dispatching_time = ", 10000, from));
        from = pool::Pool::logSize(d);
    }
    EXPECT_EQ(count(3, second), 0) << "one step of the class at a time";
    EXPECT_NE(
        pool::read_file(d.log).find("because of the START_CLASS[single] constraint of 1 for \"allclasses\"."),
        std::string::npos);

    // The first ends: the second starts.
    ASSERT_EQ(report(10, first, {dispatchOf(first), 0}), 1);
    EXPECT_TRUE(waitStart(second)) << pool::read_file(d.log).substr(from);
}

INSTANTIATE_TEST_SUITE_P(Spellings, StartClassPool, ::testing::Values("allclasses", "AllClasses"));

TEST_F(BackfillPassPool,
       AHighStepStartsOnlyAfterTheLowStepItPreemptsIsReportedPreemptedAndTheLowResumesOnce) {
    pool::Daemon &d = startNegotiator("PREEMPTION_SUPPORT = FULL\nPREEMPT_CLASS[high] = ALL:low\n",
                                      "low: type = class\nhigh: type = class\n");
    const int port = pool.port("NEGOTIATOR_COLLECTOR_PORT");
    ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
    const std::string name = pool::peer_name("127.0.0.2");
    ASSERT_TRUE(
        pool::report_from("127.0.0.2", port, pool::startd_body(name, pool::Report(), 1, {"low", "high"})));
    ASSERT_TRUE(pool::Pool::waitLog(d, "grouping machine " + name + " exiting.\n"));

    // The low step runs for an hour on the one starter.
    ASSERT_EQ(send_job("client.1", {{"client.1.0", 1, 1, 3600, "low"}}), 1);
    ASSERT_TRUE(waitStart("client.1.0")) << pool::read_file(d.log);
    ASSERT_EQ(report(9, "client.1.0", {dispatchOf("client.1.0")}), 1);
    ASSERT_TRUE(pool::Pool::waitLog(
        d, "CV: Step client.1.0: state change PENDING(old)->STARTING(cur)->RUNNING(new)"));
    size_t from = pool::Pool::logSize(d);
    daemonInfo();
    EXPECT_TRUE(inventoryClean(d, from)) << "before the preemption";

    // The high step preempts it, and waits.
    from = pool::Pool::logSize(d);
    ASSERT_EQ(send_job("client.2", {{"client.2.0", 1, 1, 600, "high"}}), 1);
    ASSERT_TRUE(waitOrder(95, "client.1.0")) << pool::read_file(d.log).substr(from);
    ASSERT_TRUE(pool::Pool::waitLog(
        d, "BF PR: PREEMPT. |P_s|=1, preempt=1, binary search=1, minimization=0, savings=0\n", 10000, from));
    // Two more cycles: still no start order for the high step.
    const size_t after = pool::Pool::logSize(d);
    ASSERT_TRUE(pool::Pool::waitLog(d, "CV: Enter Hard::do_dispatching(). NOW = ", 10000, after));
    const size_t next = pool::Pool::logSize(d);
    ASSERT_TRUE(pool::Pool::waitLog(d, "CV: Enter Hard::do_dispatching(). NOW = ", 10000, next));
    EXPECT_EQ(count(3, "client.2.0"), 0) << "no start before the preemption is reported";
    from = pool::Pool::logSize(d);
    daemonInfo();
    EXPECT_TRUE(inventoryClean(d, from)) << "while the preemption is pending";

    // The preempted report lets the high step start.
    ASSERT_EQ(report(98, "client.1.0", {}), 1);
    ASSERT_TRUE(waitStart("client.2.0")) << pool::read_file(d.log).substr(from);
    EXPECT_EQ(count(96, "client.1.0"), 0);
    ASSERT_EQ(report(9, "client.2.0", {dispatchOf("client.2.0")}), 1);
    ASSERT_TRUE(pool::Pool::waitLog(
        d, "CV: Step client.2.0: state change PENDING(old)->STARTING(cur)->RUNNING(new)"));
    from = pool::Pool::logSize(d);
    daemonInfo();
    EXPECT_TRUE(inventoryClean(d, from)) << "while the low step is preempted";

    // The high step completes: one resume order for the low step.
    ASSERT_EQ(report(10, "client.2.0", {dispatchOf("client.2.0"), 0}), 1);
    ASSERT_TRUE(waitOrder(96, "client.1.0")) << pool::read_file(d.log).substr(from);
    ASSERT_EQ(report(99, "client.1.0", {}), 1);
    ASSERT_TRUE(pool::Pool::waitLog(
        d, "CV: Step client.1.0: state change PREEMPTED(old)->RESUME_PENDING(cur)->RUNNING(new)", 10000,
        from));
    const size_t resumed = pool::Pool::logSize(d);
    ASSERT_TRUE(pool::Pool::waitLog(d, "CV: Enter Hard::do_dispatching(). NOW = ", 10000, resumed));
    EXPECT_EQ(count(96, "client.1.0"), 1) << "resumed once";
    EXPECT_EQ(count(3, "client.1.0"), 1) << "started once";
    from = pool::Pool::logSize(d);
    daemonInfo();
    EXPECT_TRUE(inventoryClean(d, from)) << "after the resume";

    // Both end.
    ASSERT_EQ(report(10, "client.1.0", {dispatchOf("client.1.0"), 0}), 1);
    ASSERT_TRUE(pool::Pool::waitLog(
        d, "CV: Step client.1.0: state change RESUME_PENDING(old)->RUNNING(cur)->COMPLETED(new)", 10000,
        from));
    from = pool::Pool::logSize(d);
    daemonInfo();
    EXPECT_TRUE(inventoryClean(d, from)) << "after both ended";
}

}  // namespace
