// The hierarchical start order carries the step's whole job: while its
// sending thread encodes it, another step of the same job may be started
// (its nodes replaced under its own lock). The encoding reads every step
// under that step's lock, so it never walks a node list being replaced, and
// holds one step at a time: while it waits for a step that another thread
// holds, the steps it has read can be started.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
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

LmJob *job_of(int count, std::vector<LmStep *> &steps) {
    LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
    job->get_ref("test");
    job->set_id("host.1");
    job->set_owner("owner");
    for (int i = 0; i < count; ++i) {
        LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
        st->set_id(("host.1." + std::to_string(i)).c_str());
        for (int k = 0; k < 4; ++k) st->addNode(node_with_tasks(4));
        job->addStep(st);
        steps.push_back(st);
    }
    return job;
}

ScheddJobStartOrder *order_of(LmJob *job, LmStep *step) {
    ScheddJobStartOrder *order = new ScheddJobStartOrder(1);
    order->setStep(step);
    order->setJob(job);
    return order;
}

// Whether thread `tid` of this process sleeps (waits for a lock).
bool sleeping(long tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S';
}

TEST(StartOrder, AnotherStepStartedWhileTheOrderIsEncodedIsReadUnderItsLock) {
    std::vector<LmStep *> steps;
    LmJob *job = job_of(2, steps);
    ScheddJobStartOrder *order = order_of(job, steps[0]);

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

TEST(StartOrder, TheStepsReadBeforeABusyOneCanBeStartedWhileTheEncodingWaits) {
    std::vector<LmStep *> steps;
    LmJob *job = job_of(3, steps);
    ScheddJobStartOrder *order = order_of(job, steps[0]);
    // The last step is held, as by a writer waiting for the disk.
    CV_STEP_WRITE_LOCK(steps[2]);
    std::atomic<long> tid{0};
    std::thread encoder([&] {
        tid = syscall(SYS_gettid);
        CvMemStream s;
        s.encode();
        EXPECT_TRUE(order->encode(s));
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((tid == 0 || !sleeping(tid)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_TRUE(tid != 0 && sleeping(tid)) << "the encoding waits for the held step";
    // The start of the first step takes its lock meanwhile.
    std::future<void> start = std::async(std::launch::async, [&] {
        CV_STEP_WRITE_LOCK(steps[0]);
        CV_STEP_UNLOCK(steps[0]);
    });
    const bool started = start.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    CV_STEP_UNLOCK(steps[2]);
    encoder.join();
    start.wait();
    EXPECT_TRUE(started) << "the encoding held the first step while it waited for the last";
    delete order;
    job->rel_ref("test");
}

}  // namespace

namespace {

TEST(StartOrder, TheOrderCarriesTheJobAsTheLibraryEncodesIt) {
    std::vector<LmStep *> steps;
    LmJob *job = job_of(3, steps);
    ScheddJobStartOrder *order = order_of(job, steps[1]);
    CvMemStream ours, base;
    ours.encode();
    base.encode();
    ASSERT_TRUE(order->encode(ours));
    ASSERT_TRUE(order->JobStartOrder::encode(base));
    EXPECT_EQ(std::string(ours.data(), ours.size()), std::string(base.data(), base.size()));
    delete order;
    job->rel_ref("test");
}

}  // namespace
