// The hierarchical start order carries the step's whole job: while its
// sending thread encodes it, another step of the same job may be started
// (its nodes replaced under its own lock). The encoding reads every step
// under that step's lock, so it never walks a node list being replaced.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cvapi/model/Node.h"
#include "cvapi/model/Step.h"
#include "cvapi/streams/CvMemStream.h"
#include "schedd/dispatch/JobStart.h"
#include "schedd/store/LmJob.h"

namespace {

Node *node_with_tasks(int tasks) {
    Node *n = new Node();
    for (int i = 0; i < tasks; ++i) n->addTask(new Task());
    return n;
}

TEST(StartOrder, AnotherStepStartedWhileTheOrderIsEncodedIsReadUnderItsLock) {
    LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
    job->get_ref("test");
    job->set_id("host.1");
    job->set_owner("owner");
    std::vector<LmStep *> steps;
    for (int i = 0; i < 2; ++i) {
        LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
        st->set_id(("host.1." + std::to_string(i)).c_str());
        for (int k = 0; k < 4; ++k) st->addNode(node_with_tasks(4));
        job->addStep(st);
        steps.push_back(st);
    }
    ScheddJobStartOrder *order = new ScheddJobStartOrder(1);
    order->setStep(steps[0]);
    order->setJob(job);

    std::atomic<bool> stop{false};
    // The start of the second step: its nodes replaced by the order's.
    std::thread starter([&] {
        while (!stop.load()) {
            CV_STEP_WRITE_LOCK(steps[1]);
            for (Node *n : steps[1]->detachNodes()) delete n;
            for (int k = 0; k < 4; ++k) steps[1]->addNode(node_with_tasks(4));
            CV_STEP_UNLOCK(steps[1]);
        }
    });
    size_t first = 0;
    bool same = true;
    for (int i = 0; i < 3000; ++i) {
        CvMemStream s;
        s.encode();
        ASSERT_TRUE(order->encode(s));
        if (i == 0)
            first = s.size();
        else
            same = same && s.size() == first;
    }
    stop = true;
    starter.join();
    EXPECT_TRUE(same) << "every encoding holds the same whole job";
    delete order;
    job->rel_ref("test");
}

}  // namespace
