// The fixture of the tests that start a negotiator in a pool of their own
// and talk to it over one stream queue: munged is started for each test
// (the test is skipped when it is not available), and the queue the test
// made is shut down after it.
#ifndef TESTS_POOL_NEGOTIATORPOOLTEST_H
#define TESTS_POOL_NEGOTIATORPOOLTEST_H

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PoolHarness.h"
#include "PoolPeers.h"
#include "cvapi/process/MachineQueue.h"

namespace pool {

class NegotiatorPoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
    }
    void TearDown() override { dropQueue(); }

    // The stream queue to the pool's negotiator, made on first use.
    MachineQueue *negotiatorQueue() {
        if (queue == nullptr) {
            queue = new MachineStreamQueue(nullptr, pool.port("NEGOTIATOR_STREAM_PORT"));
            queue->setHost("127.0.0.1");
        }
        return queue;
    }
    void dropQueue() {
        if (queue) {
            queue->shutdown();
            queue->rel_ref("test");
            queue = nullptr;
        }
    }

    // One JobNew of `body` on the queue: the negotiator's answer (-1 none,
    // -2 none in time).
    int sendJobNew(const std::string &body) { return sendRequest(7, body); }
    // The same for any request of a job queue daemon (`code`); one without
    // an answer (`answered` false) gives 0 once sent.
    int sendRequest(int code, const std::string &body, bool answered = true) {
        auto reply = std::make_shared<Reply>();
        negotiatorQueue()->enQueue(new JobNewOut(body, reply, code, answered));
        std::unique_lock<std::mutex> g(reply->m);
        if (!reply->cv.wait_for(g, std::chrono::seconds(10), [&] { return reply->done; })) return -2;
        return reply->value;
    }

    // A step report of a job queue daemon (`code`): the step id, then the
    // ints; the negotiator's answer.
    int sendStepReport(int code, const std::string &id, const std::vector<int> &ints) {
        return sendRequest(code, xdr_bytes([&](CvStream &s) {
                               string sid(id.c_str());
                               bool ok = s.route(sid) != 0;
                               for (int v : ints) {
                                   int x = v;
                                   ok = ok && s.route(x);
                               }
                               return ok;
                           }));
    }

    Pool pool;
    MachineQueue *queue = nullptr;
};

}  // namespace pool

#endif
