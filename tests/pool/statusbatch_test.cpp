// Status lists of several steps in one message (158) at a real Corv_schedd:
// the test plays the central manager (start orders, the reports it gets)
// and the execution daemon of machine 127.0.0.1, which sends the lists.
// The daemon answers each list in order and applies them in order; a step
// whose RUNNING and COMPLETED come in one message ends once; a message sent
// again whole (its answer lost) takes no machine back on the start road.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "CmPeer.h"
#include "tests/support/DaemonConnection.h"
#include "tests/support/PeerListener.h"
#include "ScheddPool.h"
#include "tests/support/StartdPeers.h"
#include "tests/support/SubmitClient.h"
#include "cvapi/hier/HierStatusList.h"
#include "cvapi/model/Status.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

const char kMachine[] = "127.0.0.1";

using pool::count_of;

// One step's list as the execution daemon sends it: the machine's status.
struct Report {
    std::string step;
    int state;
};

class StatusBatchPool : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        collector.reset(new pool::FakePeer(pool.port("NEGOTIATOR_COLLECTOR_PORT")));
        negotiator.reset(new pool::FakeNegotiator(pool.port("NEGOTIATOR_STREAM_PORT")));
        // The execution daemon takes every order and answers 1.
        startd.reset(new pool::PeerListener(0, [](int, CvConnStream &s) {
            s.skiprecord();
            s.encode();
            int one = 1;
            return s.route(one) && s.endofrecord(true);
        }));
        pool.writeScheddConfig("SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD\nSTARTD_STREAM_PORT = " +
                               std::to_string(startd->port) + "\n");
        schedd = pool.startScheddForCm();
        ASSERT_NE(schedd, nullptr);
    }

    // A submitted step, started on the machine.
    std::string started() {
        auto o = submit::submit_job_direct(pool.scheddPort(), 1);
        EXPECT_EQ(o->arrived, 1);
        const std::string id = o->host + "." + std::to_string(o->jobid) + ".0";
        pool::DaemonConnection c(pool.scheddPort(), CV_PROTOCOL_VERSION, CV_KIND_CM);
        int answer = -100;
        EXPECT_TRUE(c.send(3, pool::start_order_body(id, {kMachine})));
        EXPECT_TRUE(c.readInt(answer));
        EXPECT_EQ(answer, 1) << id;
        c.send(0, "");
        EXPECT_TRUE(pool::Pool::waitLog(
            *schedd, "CV: Step " + id + ": state change IDLE(old)->IDLE(cur)->PENDING(new)"));
        return id;
    }

    // Sends the reports as one 158 message, in order: the answers.
    std::vector<int> send(const std::vector<Report> &reports) {
        std::vector<HierStepStatuses *> lists;
        for (const Report &r : reports) {
            HierStepStatuses *l = new HierStepStatuses();
            l->stepId = r.step.c_str();
            l->list.findOrAdd(kMachine, false)->state(r.state);
            lists.push_back(l);
        }
        CvMemStream first;
        first.encode();
        lists[0]->list.route(first);
        CvMemStream head;
        head.encode();
        head.route(lists[0]->stepId);
        head.route(lists[0]->dispatch);
        std::string body(head.data(), head.size());
        body.append(first.data(), first.size());
        pool::DaemonConnection c(pool.port("SCHEDD_STATUS_PORT"), CV_PROTOCOL_VERSION, CV_KIND_STARTD);
        std::vector<int> answers;
        std::vector<HierStepStatuses *> more(lists.begin() + 1, lists.end());
        if (c.send(158, body) && cv_route_more_step_statuses(*c.stream(), more)) {
            CvConnStream &s = *c.stream();
            s.decode();
            int a = 0;
            for (size_t i = 0; i < lists.size() && s.route(a); ++i) answers.push_back(a);
            s.skiprecord();
        }
        c.send(0, "");
        for (HierStepStatuses *l : lists) delete l;
        return answers;
    }

    // The statuses the daemon took, as "<step> <state>", in log order.
    std::vector<std::string> taken(const std::vector<std::string> &steps) {
        std::vector<std::string> out;
        const std::string log = pool::read_file(schedd->log), key = "H_STATUS_UPDATE: Step ";
        for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
            const size_t id = at + key.size(), sp = log.find(' ', id);
            const std::string step = log.substr(id, sp - id);
            if (std::find(steps.begin(), steps.end(), step) == steps.end()) continue;
            const std::string what = " receiving status ";
            if (log.compare(sp, what.size(), what) != 0) continue;
            const size_t st = sp + what.size();
            out.push_back(step + " " + log.substr(st, log.find(' ', st) - st));
        }
        return out;
    }

    std::string log() { return pool::read_file(schedd->log); }

    pool::ScheddPool pool;
    std::unique_ptr<pool::FakePeer> collector;
    std::unique_ptr<pool::FakeNegotiator> negotiator;
    std::unique_ptr<pool::PeerListener> startd;
    pool::Daemon *schedd = nullptr;
};

TEST_F(StatusBatchPool, SeveralStepsListsAreAnsweredAndAppliedInTheirOrder) {
    const std::string a = started(), b = started(), c = started();
    const struct {
        std::string step;
        int state;
        int answer;
    } table[] = {
        {a, Status::READY, 1},     {b, Status::READY, 1},
        {a, Status::RUNNING, 1},   {"nowhere.9.0", Status::READY, -1},
        {c, Status::READY, 1},     {b, Status::RUNNING, 1},
        {a, Status::COMPLETED, 1},
    };
    std::vector<Report> reports;
    std::vector<int> answers;
    std::vector<std::string> order;
    for (const auto &t : table) {
        reports.push_back({t.step, t.state});
        answers.push_back(t.answer);
        if (t.answer == 1) order.push_back(t.step + " " + Status::stateName(t.state));
    }
    EXPECT_EQ(send(reports), answers);
    // The list's last entry is applied last.
    ASSERT_TRUE(pool::Pool::waitLog(*schedd, "H_STATUS_UPDATE: Step " + a + " receiving status COMPLETED"));
    EXPECT_EQ(taken({a, b, c}), order);
    // Each step is where its last status put it.
    EXPECT_TRUE(negotiator->got.waitFor(10, a));
    EXPECT_TRUE(negotiator->got.waitFor(9, b));
    EXPECT_EQ(negotiator->got.count(9, c) + negotiator->got.count(10, c) + negotiator->got.count(10, b), 0);
}

TEST_F(StatusBatchPool, AStepWhoseRunningAndCompletedComeTogetherEndsOnce) {
    const std::string id = started();
    EXPECT_EQ(send({{id, Status::READY}, {id, Status::RUNNING}, {id, Status::COMPLETED}}),
              std::vector<int>({1, 1, 1}));
    EXPECT_TRUE(negotiator->got.waitFor(10, id));
    EXPECT_TRUE(pool::Pool::waitLog(*schedd, "->COMPLETED(new)"));
    EXPECT_EQ(negotiator->got.count(9, id), 1);
    EXPECT_EQ(negotiator->got.count(10, id), 1);
    EXPECT_EQ(count_of(log(), "Telling CM that step " + id + " is complete."), 1);
}

TEST_F(StatusBatchPool, AListSentAgainWholeTakesNoMachineBack) {
    const std::string id = started();
    const std::vector<Report> list = {{id, Status::PENDING}, {id, Status::READY}, {id, Status::RUNNING}};
    EXPECT_EQ(send(list), std::vector<int>({1, 1, 1}));
    ASSERT_TRUE(negotiator->got.waitFor(9, id));
    // The answer was lost: the same message again.
    EXPECT_EQ(send(list), std::vector<int>({1, 1, 1}));
    EXPECT_TRUE(pool::Pool::waitLog(*schedd, "H_STATUS_UPDATE: Step " + id + ": status READY from machine " +
                                                 std::string(kMachine) +
                                                 " comes after RUNNING and is ignored."));
    EXPECT_EQ(count_of(log(), "H_STATUS_UPDATE: Step " + id + ": status PENDING from machine " +
                                  std::string(kMachine) + " comes after RUNNING and is ignored."),
              1);
    // Still running, started once.
    EXPECT_EQ(send({{id, Status::COMPLETED}}), std::vector<int>({1}));
    EXPECT_TRUE(negotiator->got.waitFor(10, id));
    EXPECT_EQ(negotiator->got.count(9, id), 1);
}

}  // namespace
