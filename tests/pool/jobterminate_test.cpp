// The central manager's removal orders at a real Corv_schedd: JobTerminate
// (133) and JobRemove (6) from a central manager played by the test. An
// idle step is removed at once and its job leaves the store; a step the
// daemon does not hold is reported back as removed (8, the step id alone);
// a step on a machine gets the remove order (53) through the hierarchical
// message (103) to that machine's execution daemon, played by the test too.
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CmPeer.h"
#include "tests/support/DaemonConnection.h"
#include "tests/support/PeerListener.h"
#include "ScheddPool.h"
#include "tests/support/StartdPeers.h"
#include "tests/support/SubmitClient.h"
#include "cvapi/hier/HierarchicalCommunique.h"
#include "cvapi/hier/HierarchicalData.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

using pool::count_of;

using pool::order_body;

class JobTerminatePool : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        collector.reset(new pool::FakePeer(pool.port("NEGOTIATOR_COLLECTOR_PORT")));
        negotiator.reset(new pool::FakeNegotiator(pool.port("NEGOTIATOR_STREAM_PORT")));
        // The execution daemon of machine 127.0.0.1: each hierarchical
        // message answered, the job command it carries kept (-1 for a
        // start order).
        startd.reset(new pool::PeerListener(0, [this](int code, CvConnStream &s) {
            int command = -1;
            string step;
            if (code == HierarchicalCommunique::CODE) {
                cv_register_hier_types();
                HierarchicalCommunique hc(0, 0, 0);
                if (hc.route(s))
                    if (HierJobCmd *c = dynamic_cast<HierJobCmd *>(hc.data())) {
                        command = c->command();
                        step = c->stepId();
                    }
            }
            s.skiprecord();
            orders.add(command, step.chars());
            s.encode();
            int one = 1;
            return s.route(one) && s.endofrecord(true);
        }));
        pool.writeScheddConfig("SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD D_PERF\nSTARTD_STREAM_PORT = " +
                               std::to_string(startd->port) + "\n");
        schedd = pool.startScheddForCm();
        ASSERT_NE(schedd, nullptr);
    }

    std::string submit() {
        auto o = submit::submit_job_direct(pool.scheddPort(), 1);
        EXPECT_EQ(o->arrived, 1);
        return o->host + "." + std::to_string(o->jobid) + ".0";
    }

    // Sends one order as the central manager: its answer (-100 none).
    int order(int code, const std::string &body) {
        pool::DaemonConnection c(pool.scheddPort(), CV_PROTOCOL_VERSION, CV_KIND_CM);
        int answer = -100;
        EXPECT_TRUE(c.send(code, body));
        c.readInt(answer);
        c.send(0, "");
        return answer;
    }
    int terminate(const std::string &id, int type, const std::string &user = "alice") {
        return order(133, order_body(id, user, &type));
    }

    // The start order (3) for the step on machine 127.0.0.1.
    int start(const std::string &id) { return order(3, pool::start_order_body(id, {"127.0.0.1"})); }

    std::string log() { return pool::read_file(schedd->log); }

    pool::ScheddPool pool;
    pool::ReportLog orders;  // to the execution daemon
    std::unique_ptr<pool::FakePeer> collector;
    std::unique_ptr<pool::FakeNegotiator> negotiator;
    std::unique_ptr<pool::PeerListener> startd;
    pool::Daemon *schedd = nullptr;
};

TEST_F(JobTerminatePool, BadBodiesAreRefusedAndUnknownStepsReportedRemoved) {
    const std::string id = submit();
    const int remove = 0;
    const struct {
        const char *what;
        int code;
        std::string body;
        int answer;
    } cases[] = {
        {"empty step id", 133, order_body("", "alice", &remove), -1},
        {"empty step id (remove)", 6, order_body("", "alice", nullptr), -1},
        {"unknown step", 133, order_body("nowhere.7.0", "alice", &remove), 1},
        {"unknown step (remove)", 6, order_body("nowhere.8.0", "alice", nullptr), 1},
        {"an unknown type", 133,
         [&] {
             int seven = 7;
             return order_body(id, "alice", &seven);
         }(),
         1},
    };
    for (const auto &c : cases) EXPECT_EQ(order(c.code, c.body), c.answer) << c.what;
    EXPECT_TRUE(negotiator->got.waitFor(8, "nowhere.7.0"));
    EXPECT_TRUE(negotiator->got.waitFor(8, "nowhere.8.0"));
    // Nothing touched the submitted step: it is still idle and held by
    // the daemon, and no removal report named it.
    EXPECT_EQ(negotiator->got.count(8, id), 0);
    EXPECT_EQ(count_of(log(), "REMOVE_STEP: Step " + id + " starting remove."), 0);
    EXPECT_EQ(count_of(log(), "TERMINATE_STEP: Step " + id + " will be terminated by UNKNOWN."), 1);
}

TEST_F(JobTerminatePool, AnIdleStepIsRemovedAtOnceAndItsJobLeavesTheStore) {
    const std::string id = submit();
    EXPECT_EQ(terminate(id, 0), 1);
    EXPECT_TRUE(negotiator->got.waitFor(8, id));
    EXPECT_TRUE(pool::Pool::waitLog(
        *schedd, "TERMINATE_JOB: Job " + id.substr(0, id.rfind('.')) + " is terminating."));
    EXPECT_EQ(orders.count(-1, "") + orders.count(53, id), 0);
    // The job is gone (its end runs in a thread of its own, which logs the
    // line above before the store lets the job go): the same order then
    // names a step the daemon does not hold, and is answered 1 with another
    // removal report. Before, it finds the step removed and sends nothing.
    const std::string gone = "TERMINATE_STEP: No ScheddStep found for step " + id + ".";
    for (int i = 0; i < 100 && count_of(log(), gone) == 0; ++i) {
        EXPECT_EQ(terminate(id, 0), 1);
        if (count_of(log(), gone) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(count_of(log(), gone), 1);
    EXPECT_TRUE(negotiator->got.waitFor(8, id, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(negotiator->got.count(8, id), 2);
    // ... and a restarted daemon does not bring it back.
    pool::ScheddPool::kill9(*schedd);
    schedd = pool.startSchedd("schedd", true, {"-f", "-c", pool.dir + "/comm"});
    ASSERT_NE(schedd, nullptr);
    const std::vector<std::string> restored = pool.restoredSteps(*schedd);
    EXPECT_EQ(std::count(restored.begin(), restored.end(), id), 0);
}

TEST_F(JobTerminatePool, AStepOnAMachineGetsTheRemoveOrderAndWaitsForIt) {
    const std::string id = submit();
    ASSERT_EQ(start(id), 1);
    ASSERT_TRUE(orders.waitFor(-1, ""));  // the start order came
    EXPECT_EQ(terminate(id, 0, "bob"), 1);
    EXPECT_TRUE(orders.waitFor(53, id));
    EXPECT_TRUE(pool::Pool::waitLog(*schedd, "->REMOVE_PENDING(new)"));
    // The step is not removed before its machine says so: no removal
    // report yet, and a second cancel starts nothing new.
    EXPECT_EQ(negotiator->got.count(8, id), 0);
    EXPECT_EQ(order(6, order_body(id, "bob", nullptr)), 1);
    EXPECT_TRUE(pool::Pool::waitLog(
        *schedd, "REMOVE_STEP: Cannot remove step " + id + ", remove already in progress."));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(orders.count(53, id), 1);
}

}  // namespace

namespace {

// Vacate with a hold (types 2 and 3) of a step on its machine: the step
// goes to Vacate Pending and the vacate order (56, down the tree)
// reaches its machine; the step is not removed.
TEST_F(JobTerminatePool, AVacateWithAHoldOrdersTheMachineAndKeepsTheStep) {
    const struct {
        int type;
        const char *name;
    } cases[] = {{2, "VACATE_AND_USER_HOLD"}, {3, "VACATE_AND_SYSTEM_HOLD"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = submit();
        ASSERT_EQ(start(id), 1);
        EXPECT_TRUE(pool::Pool::waitLog(*schedd, "CV: Step " + id + ": state change IDLE"));
        EXPECT_EQ(terminate(id, c.type), 1);
        EXPECT_TRUE(
            pool::Pool::waitLog(*schedd, "TERMINATE_STEP: Step " + id + " will be terminated by " + c.name));
        EXPECT_TRUE(pool::Pool::waitLog(*schedd, "->VACATE_PENDING(new)"));
        EXPECT_TRUE(orders.waitFor(56, id)) << "no vacate order reached the machine";
        EXPECT_EQ(negotiator->got.count(8, id), 0) << "a vacated step is not removed";
    }
}

}  // namespace
