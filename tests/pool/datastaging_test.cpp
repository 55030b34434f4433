// A job that stages its data, sent to a running Corv_negotiator
// (SCHEDULER_TYPE = BACKFILL, DSTG_TIME = JIT) over real sockets: an
// inbound staging step, the application step that waits for it and an
// outbound step that waits for the application step. An execution daemon
// at 127.0.0.2 reports one starter and one data-staging starter; the job queue daemon is this test
// (JobNew from 127.0.0.1, its orders taken by a fake on SCHEDD_STREAM_PORT,
// its step reports sent as a job queue daemon sends them). The steps start
// one at a time, each only after the job queue daemon reported the step
// before it completed. While they wait, cvq -s shows the negotiator's
// reasons for a staging step and its application step. A reconfiguration to DSTG_TIME = AT_SUBMIT while the
// application step is planned in a window drops the window, and the
// negotiator goes on scheduling.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CommandRun.h"
#include "tests/support/FakeSchedd.h"
#include "NegotiatorPeers.h"
#include "NegotiatorPoolTest.h"
#include "PoolHarness.h"
#include "PoolPeers.h"

namespace {

// One step of the staging job.
struct Staged {
    std::string id;
    int number;
    int flags;            // step-variable flags: 0x800 inbound, 0x400 application, 0x1000 outbound
    int dstg_node;        // of its task
    std::string depends;  // ids of the steps it waits for
};

// A machine record with one starter for the batch class and one for the
// data-staging class.
std::string staging_machine(const std::string &name) {
    CvRunpolicy *policy = new CvRunpolicy();
    policy->max_starters = 1;
    policy->max_dstg_starters = 1;
    policy->set_start_text(string("TRUE"));
    policy->runclasses.push_back(CvRunclass(string("batch"), 1, 0));
    policy->runclasses.push_back(CvRunclass(string("data_stage"), 1, 0));
    return pool::datum_body(pool::machine_bytes(name, pool::Report(), policy));
}

// JobNew's body for one job of these steps (one node of one task each, ten
// minutes of wall clock), then the end marker.
std::string staging_job(const std::string &id, const std::vector<Staged> &steps) {
    cmJob *job = new cmJob();
    job->set_id(string(id.c_str()));
    for (const Staged &sp : steps) {
        cmStep *s = new cmStep();
        s->set_id(string(sp.id.c_str()));
        s->set_number(sp.number);
        // The staging steps run in the data-staging class.
        s->stepVars()->_step_class = (sp.flags & (0x800 | 0x1000)) != 0 ? "data_stage" : "batch";
        s->stepVars()->_group = "staff";
        s->stepVars()->_wall_clock_limit.set_hard(600);
        s->stepVars()->_flags |= sp.flags;
        s->stepVars()->seldomPart()._dstg_dependency = sp.depends.c_str();
        Node *node = new Node();
        Task *t = new Task();
        t->set_dstgNode(sp.dstg_node);
        node->addTask(t);
        s->addNode(node);
        job->addStep(s);
    }
    std::string body = pool::xdr_bytes([&](CvStream &s) {
        Element *e = job;
        return Element::route_encode(s, e) != 0;
    });
    delete job;
    body += pool::xdr_bytes([&](CvStream &s) {
        Element *nine = Element::allocate_int(9);
        const int rc = Element::route_encode(s, nine);
        nine->deallocate();
        return rc != 0;
    });
    return body;
}

class DataStagingPool : public pool::NegotiatorPoolTest {
  protected:
    std::string settings(const std::string &dstg_time) {
        return "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE D_PERF\n"
               "NEGOTIATOR_MIN_CYCLE_DELAY = 1\nNEGOTIATOR_MAX_CYCLE_DELAY = 2\n"
               "SCHEDULER_TYPE = BACKFILL\nDSTG_TIME = " +
               dstg_time + "\nSCHEDD_STREAM_PORT = " + std::to_string(fake.port) + "\n";
    }

    // A BACKFILL negotiator staging just in time, with one execution
    // machine of one starter.
    pool::Daemon &startPool() {
        pool.writeConfig(settings("JIT"), "batch: type = class\ndata_stage: type = class\n");
        pool::Daemon &d =
            pool.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog", {"-f", "-c", pool.dir + "/comm"});
        EXPECT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_COLLECTOR_PORT")));
        EXPECT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
        const std::string name = pool::peer_name("127.0.0.2");
        EXPECT_TRUE(
            pool::report_from("127.0.0.2", pool.port("NEGOTIATOR_COLLECTOR_PORT"), staging_machine(name)));
        EXPECT_TRUE(pool::Pool::waitLog(d, "grouping machine " + name + " exiting.\n"));
        return d;
    }

    std::vector<Staged> staging(const std::string &job) {
        return {{job + ".0", 0, 0x800, 1, ""},
                {job + ".1", 1, 0x400, 0, job + ".0"},
                {job + ".2", 2, 0x1000, 1, job + ".1"}};
    }

    int count(int code, const std::string &id) { return fake.count(code, id); }
    bool waitStart(const std::string &id) { return fake.waitOrder(3, id); }
    int dispatchOf(const std::string &id) { return fake.dispatchOf(id); }
    int report(int code, const std::string &id, const std::vector<int> &ints) {
        return sendStepReport(code, id, ints);
    }

    // Two more passes begin after `from`.
    void twoPasses(pool::Daemon &d) {
        for (int i = 0; i < 2; ++i) {
            const size_t at = pool::Pool::logSize(d);
            ASSERT_TRUE(pool::Pool::waitLog(d, "CV: Enter Hard::do_dispatching(). NOW = ", 10000, at));
        }
    }

    // The step's job queue daemon reports it running: true once the
    // negotiator has it running. The report may come before the negotiator
    // heard the acknowledgement of its start order (the step then goes from
    // pending to running, not through starting).
    bool reportRunning(pool::Daemon &d, const std::string &id) {
        return report(9, id, {dispatchOf(id)}) == 1 &&
               pool::Pool::waitLog(d, "Step " + id + " enqueued RUNNING\n");
    }

    // The step started running and then completed, as its job queue daemon
    // reports it.
    void runToCompletion(pool::Daemon &d, const std::string &id) {
        ASSERT_TRUE(reportRunning(d, id)) << pool::read_file(d.log);
        ASSERT_EQ(report(10, id, {dispatchOf(id), 0}), 1);
        ASSERT_TRUE(pool::Pool::waitLog(d, "Step " + id + " enqueued COMPLETED"));
    }

    pool::FakeSchedd fake;
};

TEST_F(DataStagingPool, TheStepsOfAStagingJobStartOneAfterTheOtherEachOnlyOnceTheOneBeforeHasEnded) {
    pool::Daemon &d = startPool();
    ASSERT_EQ(sendJobNew(staging_job("client.1", staging("client.1"))), 1);

    // The inbound step alone: the application step is planned at its end.
    ASSERT_TRUE(waitStart("client.1.0")) << pool::read_file(d.log);
    ASSERT_TRUE(pool::Pool::waitLog(d, "DSTG: Creating SchedWindow for client.1.1 with start time="));
    twoPasses(d);
    EXPECT_EQ(count(3, "client.1.1"), 0);
    EXPECT_EQ(count(3, "client.1.2"), 0);

    // While it runs, the application step stays planned in its window.
    ASSERT_TRUE(reportRunning(d, "client.1.0")) << pool::read_file(d.log);
    size_t from = pool::Pool::logSize(d);
    ASSERT_TRUE(pool::Pool::waitLog(d, "DSTG: Attempting to schedule client.1.1\n", 10000, from));
    twoPasses(d);
    EXPECT_EQ(count(3, "client.1.1"), 0) << "not before the inbound step ends";

    // The inbound step completes: the application step starts, then the
    // outbound step after it.
    ASSERT_EQ(report(10, "client.1.0", {dispatchOf("client.1.0"), 0}), 1);
    ASSERT_TRUE(waitStart("client.1.1")) << pool::read_file(d.log).substr(from);
    twoPasses(d);
    EXPECT_EQ(count(3, "client.1.2"), 0) << "not before the application step ends";
    from = pool::Pool::logSize(d);
    runToCompletion(d, "client.1.1");
    ASSERT_TRUE(waitStart("client.1.2")) << pool::read_file(d.log).substr(from);
    runToCompletion(d, "client.1.2");

    // In that order, one start order each.
    std::vector<std::string> order;
    for (const pool::FakeSchedd::Order &o : fake.orders())
        if (o.code == 3) order.push_back(o.step_id);
    EXPECT_EQ(order, (std::vector<std::string>{"client.1.0", "client.1.1", "client.1.2"}));
}

TEST_F(DataStagingPool, TheJobQueryTellsWhyAStagingStepAndItsApplicationStepWait) {
    pool::Daemon &d = startPool();
    ASSERT_EQ(sendJobNew(staging_job("client.1", staging("client.1"))), 1);
    ASSERT_TRUE(waitStart("client.1.0")) << pool::read_file(d.log);
    ASSERT_EQ(report(9, "client.1.0", {dispatchOf("client.1.0")}), 1);
    // A second staging job finds the data-staging starter taken.
    ASSERT_EQ(sendJobNew(staging_job("client.2", staging("client.2"))), 1);

    const struct {
        const char *step;
        std::vector<std::string> texts;
    } cases[] = {
        {"client.2.0",
         {"This step is an inbound data staging step. It can only be scheduled after (client.2.1) can be "
          "scheduled.\n",
          "This step has been scheduled to start at "}},
        {"client.1.1",
         {"This application step is dependent on completion of the inbound data staging step client.1.0.\n",
          "This step has been scheduled to start at "}},
    };
    for (const auto &c : cases) {
        pool::CommandResult r;
        bool all = false;
        // The texts come with the negotiator's next pass over the step.
        for (int i = 0; i < 100 && !all; ++i) {
            r = pool::run(pool, "cvq", {"-s", c.step});
            all = true;
            for (const std::string &t : c.texts) all = all && r.out.find(t) != std::string::npos;
            if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(all) << c.step << "\n" << r.out << r.err;
    }
    EXPECT_EQ(count(3, "client.2.0"), 0);
}

TEST_F(DataStagingPool, AReconfigurationToAtSubmitDropsTheWindowsAndSchedulingGoesOn) {
    pool::Daemon &d = startPool();
    ASSERT_EQ(sendJobNew(staging_job("client.1", staging("client.1"))), 1);
    ASSERT_TRUE(waitStart("client.1.0")) << pool::read_file(d.log);
    ASSERT_EQ(report(9, "client.1.0", {dispatchOf("client.1.0")}), 1);
    ASSERT_TRUE(pool::Pool::waitLog(d, "DSTG: Total SchedWindows = 1.\n"));

    pool.writeConfig(settings("AT_SUBMIT"), "batch: type = class\ndata_stage: type = class\n");
    const size_t from = pool::Pool::logSize(d);
    ASSERT_EQ(kill(d.pid, SIGHUP), 0);
    ASSERT_TRUE(pool::Pool::waitLog(
        d, "DSTG: JIT was changed to AT_SUBMIT upon reconfig. Current number of SchedWindows = 1\n", 15000,
        from))
        << pool::read_file(d.log).substr(from);
    twoPasses(d);
    const std::string after = pool::read_file(d.log).substr(from);
    EXPECT_EQ(after.find("DSTG: Total SchedWindows = "), std::string::npos) << "no window is made again";

    // The negotiator still schedules: the inbound step's end lets the
    // application step, then the outbound step start.
    ASSERT_EQ(report(10, "client.1.0", {dispatchOf("client.1.0"), 0}), 1);
    ASSERT_TRUE(waitStart("client.1.1")) << pool::read_file(d.log).substr(from);
    runToCompletion(d, "client.1.1");
    ASSERT_TRUE(waitStart("client.1.2")) << pool::read_file(d.log).substr(from);
}

}  // namespace
