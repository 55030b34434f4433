// Writing a job of several steps to the job queue file while other threads
// change its other steps under their locks: every step is read under its
// lock or, when another thread holds it for writing, as it was last
// written; nothing waits for a lock another storing thread holds.
#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cvapi/model/Node.h"
#include "cvapi/model/Step.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/queuefile/JobQueue.h"
#include "schedd/store/LmJob.h"

namespace {

Node *node_with_tasks(int tasks) {
    Node *n = new Node();
    for (int i = 0; i < tasks; ++i) n->addTask(new Task());
    return n;
}

// A change of a step that is whole only once both texts and the nodes are
// set: a reader without the lock sees the texts differ, or walks freed
// nodes.
void change_step(LmStep *st, const std::string &text, int nodes) {
    st->stepVars()->_output = text.c_str();
    for (Node *n : st->detachNodes()) delete n;
    for (int k = 0; k < nodes; ++k) st->addNode(node_with_tasks(2));
    st->stepVars()->_error = text.c_str();
}

std::string text_of(int i) { return "/tmp/out." + std::string(static_cast<size_t>(30 + i % 70), 'x'); }

// Another thread that changes a step under its write lock and keeps the
// lock until it is let go (or destroyed).
class Holder {
  public:
    Holder(LmStep *st, const char *text, int nodes)
        : _thread([this, st, text, nodes] {
              CV_STEP_WRITE_LOCK(st);
              change_step(st, text, nodes);
              _held = true;
              while (!_done) std::this_thread::yield();
              CV_STEP_UNLOCK(st);
          }) {
        while (!_held) std::this_thread::yield();
    }
    ~Holder() { letGo(); }
    void letGo() {
        _done = true;
        if (_thread.joinable()) _thread.join();
    }

  private:
    std::atomic<bool> _held{false}, _done{false};
    std::thread _thread;
};

struct StoredStep {
    std::string output, error;
    int nodes = -1;
};

class StoreLocks : public ::testing::Test {
  protected:
    void SetUp() override {
        Job::registerAlloc(LmJob::createLmJob);
        Step::registerAlloc(LmStep::createLmStep);
        char tmpl[] = "/tmp/corvane-storelocks.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        queue = new JobQueue((dir + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr);
        const int number = queue->getCluster();
        job = static_cast<LmJob *>(LmJob::createLmJob());
        job->get_ref("test");
        job->set_id(("host." + std::to_string(number)).c_str());
        job->set_number(number);
        job->set_owner("owner");
        for (int i = 0; i < 3; ++i) {
            LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
            st->set_id(("host.1." + std::to_string(i)).c_str());
            change_step(st, "first", 2);
            job->addStep(st);
            steps.push_back(st);
        }
        ASSERT_EQ(queue->store(job, 1), 0);
    }
    void TearDown() override {
        if (job) job->rel_ref("test");
        delete queue;
        if (system(("rm -rf '" + dir + "'").c_str()) != 0) {
        }
    }

    // The steps of the job's record as it stands in the queue.
    std::vector<StoredStep> stored() {
        std::vector<StoredStep> out;
        queue->forEachRecord([&](int, const std::string &bytes) {
            CvMemStream ms(bytes.data(), bytes.size());
            ms.set_route_flag(JobQueue::ROUTE_FLAG);
            ms.decode();
            Element *e = nullptr;
            if (!Element::route_decode(ms, e)) {
                delete e;
                return;
            }
            Job *j = dynamic_cast<Job *>(e);
            UiLink<Step> *c = nullptr;
            for (Step *t = j ? j->getFirstStep(c) : nullptr; t != nullptr; t = j->getNextStep(c)) {
                LmStep *st = static_cast<LmStep *>(t);
                out.push_back(
                    {st->stepVars()->_output.chars(), st->stepVars()->_error.chars(), st->nodeCount()});
            }
            delete e;
        });
        return out;
    }

    std::string dir;
    JobQueue *queue = nullptr;
    LmJob *job = nullptr;
    std::vector<LmStep *> steps;
};

// Who holds the second step while the first is written: the record shows
// the second as it stands, or as it was last written.
TEST_F(StoreLocks, AStepAnotherThreadIsChangingIsWrittenAsItWasLastWritten) {
    struct Case {
        const char *who;
        bool this_thread, other_thread, via_job;
        const char *expected;
    } cases[] = {
        {"nobody holds it", false, false, false, "changed"},
        {"this thread holds it", true, false, false, "changed"},
        {"this thread holds it, the whole job written", true, false, true, "changed"},
        {"another thread holds it", false, true, false, "first"},
        {"another thread holds it, the whole job written", false, true, true, "first"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.who);
        CV_STEP_WRITE_LOCK(steps[1]);
        change_step(steps[1], "first", 2);
        ASSERT_EQ(queue->update(*steps[1]), 0);
        CV_STEP_UNLOCK(steps[1]);

        std::unique_ptr<Holder> other;
        if (k.other_thread) {
            other.reset(new Holder(steps[1], "changed", 3));
        } else {
            if (k.this_thread) CV_STEP_WRITE_LOCK(steps[1]);
            change_step(steps[1], "changed", 3);
        }
        CV_STEP_WRITE_LOCK(steps[0]);
        ASSERT_EQ(k.via_job ? queue->update(*job) : queue->update(*steps[0]), 0);
        CV_STEP_UNLOCK(steps[0]);
        std::vector<StoredStep> s = stored();
        ASSERT_EQ(s.size(), 3u);
        EXPECT_EQ(s[1].output, k.expected);
        EXPECT_EQ(s[1].error, k.expected);
        EXPECT_EQ(s[1].nodes, std::string(k.expected) == "changed" ? 3 : 2);
        EXPECT_EQ(s[0].output, "first");
        other.reset();
        if (k.this_thread) CV_STEP_UNLOCK(steps[1]);
    }
    // Once its holder is done, the next write takes the change.
    ASSERT_EQ(queue->update(*steps[2]), 0);
    EXPECT_EQ(stored()[1].output, "changed");
}

// A run of changes to one step at a time, each written alone (the other
// steps as last written): every change is in the file once it is opened
// again; a change another step's writer has not written yet is left for
// that writer.
TEST_F(StoreLocks, StepsWrittenAloneOneAfterAnotherAreAllInTheReopenedFile) {
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 3; ++i) {
            CV_STEP_WRITE_LOCK(steps[i]);
            change_step(steps[i], "alone" + std::to_string(round), i + 1 + round);
            ASSERT_EQ(queue->updateAlone(*steps[i]), 0);
            CV_STEP_UNLOCK(steps[i]);
        }
    }
    change_step(steps[1], "unwritten", 4);
    CV_STEP_WRITE_LOCK(steps[0]);
    ASSERT_EQ(queue->updateAlone(*steps[0]), 0);
    CV_STEP_UNLOCK(steps[0]);
    delete queue;
    queue = new JobQueue((dir + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr);
    std::vector<StoredStep> s = stored();
    ASSERT_EQ(s.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s[i].output, "alone1");
        EXPECT_EQ(s[i].error, "alone1");
        EXPECT_EQ(s[i].nodes, i + 2);
    }
    // Its own write takes it.
    CV_STEP_WRITE_LOCK(steps[1]);
    ASSERT_EQ(queue->updateAlone(*steps[1]), 0);
    CV_STEP_UNLOCK(steps[1]);
    EXPECT_EQ(stored()[1].output, "unwritten");
}

// Three threads at once: two change and write their own step (each holding
// its lock while the other's write reads it), one changes the third step
// without writing. Every record read back holds whole steps, and nobody
// waits for another's lock for good.
TEST_F(StoreLocks, StepsChangedWhileTheirJobIsWrittenAreReadWhole) {
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread changer([&] {
        for (int i = 0; !stop; ++i) {
            CV_STEP_WRITE_LOCK(steps[2]);
            change_step(steps[2], text_of(i), 1 + i % 4);
            CV_STEP_UNLOCK(steps[2]);
        }
    });
    auto writer = [&](int own) {
        for (int i = 0; i < 150; ++i) {
            CV_STEP_WRITE_LOCK(steps[own]);
            change_step(steps[own], text_of(i + own), 1 + i % 3);
            EXPECT_EQ(queue->update(*steps[own]), 0);
            CV_STEP_UNLOCK(steps[own]);
            for (const StoredStep &s : stored())
                if (s.output != s.error) ++torn;
        }
    };
    std::thread first(writer, 0), second(writer, 1);
    first.join();
    second.join();
    stop = true;
    changer.join();
    EXPECT_EQ(torn.load(), 0);
    // Nobody holds a step now: the record takes each as it stands.
    ASSERT_EQ(queue->update(*job), 0);
    std::vector<StoredStep> s = stored();
    ASSERT_EQ(s.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s[i].output, steps[i]->stepVars()->_output.chars());
        EXPECT_EQ(s[i].nodes, steps[i]->nodeCount());
    }
}

// A queue reopened after a restart knows the forms of its jobs of several
// steps: a step held by another thread is written as it was stored.
TEST_F(StoreLocks, TheFormsOfStoredStepsAreKnownAfterTheQueueIsReopened) {
    delete queue;
    queue = new JobQueue((dir + "/job_queue").c_str(), O_RDWR, 0600, nullptr, nullptr);
    static std::vector<Job *> read;
    read.clear();
    ASSERT_EQ(queue->scan([](Job *j) { read.push_back(j); }), 1);
    job->rel_ref("test");
    job = static_cast<LmJob *>(read[0]);
    job->get_ref("test");
    steps.clear();
    UiLink<Step> *c = nullptr;
    for (Step *t = job->getFirstStep(c); t != nullptr; t = job->getNextStep(c))
        steps.push_back(static_cast<LmStep *>(t));
    ASSERT_EQ(steps.size(), 3u);

    Holder other(steps[2], "half", 4);
    EXPECT_EQ(queue->update(*steps[0]), 0);
    other.letGo();
    std::vector<StoredStep> s = stored();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[2].output, "first");
    EXPECT_EQ(s[2].nodes, 2);
}

// A later write of the bytes the caller last wrote is left out; a change
// is written.
TEST_F(StoreLocks, ALaterWriteOfTheBytesLastWrittenIsLeftOut) {
    std::string last;
    const long long first = queue->fileSize();
    ASSERT_EQ(queue->updateLater(*job, last), 0);
    const long long second = queue->fileSize();
    EXPECT_GT(second, first);
    EXPECT_FALSE(last.empty());
    ASSERT_EQ(queue->updateLater(*job, last), 0);
    EXPECT_EQ(queue->fileSize(), second);
    change_step(steps[1], "changed", 1);
    ASSERT_EQ(queue->updateLater(*job, last), 0);
    EXPECT_GT(queue->fileSize(), second);
    std::vector<StoredStep> now = stored();
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[1].output, "changed");
    EXPECT_EQ(now[1].nodes, 1);
}

}  // namespace
