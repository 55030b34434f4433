// JobNew (7) sent over a real socket to a running Corv_negotiator, as a job
// queue daemon sends it: the job's steps end up on the negotiator's queues,
// and requests that are malformed, cut short or that clash with known steps
// are refused or dropped while the negotiator goes on serving.
#include <sys/wait.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NegotiatorPoolTest.h"
#include "PoolHarness.h"
#include "PoolPeers.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cvapi/model/Node.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/CvStream.h"

namespace {

struct StepShape {
    std::string id;
    std::string cls = "batch";
};

// Whether job_element stamps its job as a job queue daemon does when it
// takes the job in (its queue date and place in line).
bool g_stamp_arrival = false;

// A job of the given steps, in the library's stream form, as raw bytes
// (each step a whole object; the bytes are a multiple of 4).
std::string job_element(const std::string &id, const std::vector<StepShape> &steps) {
    cmJob *job = new cmJob();
    job->set_id(string(id.c_str()));
    for (const StepShape &sp : steps) {
        cmStep *s = new cmStep();
        s->set_id(string(sp.id.c_str()));
        s->stepVars()->_step_class = sp.cls.c_str();
        s->stepVars()->_group = "staff";
        s->stepVars()->_wall_clock_limit.set_hard(600);
        Node *node = new Node();
        node->addTask(new Task());
        s->addNode(node);
        job->addStep(s);
    }
    if (g_stamp_arrival) job->stampArrival();
    CvMemStream ms;
    ms.encode();
    EXPECT_TRUE(Element::route_encode(ms, job));
    delete job;
    return std::string(ms.data(), ms.size());
}

std::string end_marker() {
    CvMemStream ms;
    ms.encode();
    Element *nine = Element::allocate_int(9);
    EXPECT_TRUE(Element::route_encode(ms, nine));
    nine->deallocate();
    return std::string(ms.data(), ms.size());
}

std::string string_element(const char *text) {
    CvMemStream ms;
    ms.encode();
    Element *e = Element::allocate_string(text);
    EXPECT_TRUE(Element::route_encode(ms, e));
    e->deallocate();
    return std::string(ms.data(), ms.size());
}

class JobNewPool : public pool::NegotiatorPoolTest {
  protected:
    pool::Daemon &start(const char *scheduler, const char *debug = "D_FULLDEBUG D_QUEUE D_JOB D_NEGOTIATE") {
        pool.writeConfig(std::string("NEGOTIATOR_DEBUG = ") + debug +
                             "\nNEGOTIATOR_MIN_CYCLE_DELAY = 1\nNEGOTIATOR_MAX_CYCLE_DELAY = 30\n"
                             "SCHEDULER_TYPE = " +
                             scheduler + "\n",
                         "batch: type = class\n");
        pool::Daemon &d =
            pool.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog", {"-f", "-c", pool.dir + "/comm"});
        EXPECT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
        EXPECT_TRUE(pool::Pool::waitLog(d, "Dispatching.\n"));
        negotiatorQueue();
        return d;
    }

    // Sends one request and answers the negotiator's reply (-1: none).
    // After a refusal the negotiator closes the connection; the next
    // request goes on a new one rather than race the close.
    int send(const std::string &body) {
        const int answer = sendJobNew(body);
        if (answer == -2) return answer;
        if (answer != 1) dropQueue();
        return answer;
    }

    static bool alive(pool::Daemon &d) { return d.pid > 0 && waitpid(d.pid, nullptr, WNOHANG) == 0; }
};

// The external API scheduler admits received jobs in the transaction
// itself, so the queues are filled by the time the reply is written.
TEST_F(JobNewPool, AJobOfTwoStepsEndsUpOnTheQueues) {
    pool::Daemon &d = start("API");
    std::string body = job_element("client.1", {{"client.1.0"}, {"client.1.1"}}) + end_marker();
    EXPECT_EQ(send(body), 1);
    for (const char *line :
         {"Got JobNewCmd command from ", "Job client.1 is to be put in jobpath Btree\n",
          "Job client.1 added to jobpath.\n", "Step client.1.0 added to global_steppath.\n",
          "Step client.1.1 added to global_steppath.\n", "Adding new step client.1.0 to system\n",
          "Adding new step client.1.1 to system\n", "enqueue_step client.1.0.\n",
          "enqueue_step client.1.1.\n", "Queues after adding new step\n", "\t\tClass batch waiting queue\n",
          "\t\t\tFound step client.1.1\n"})
        EXPECT_TRUE(pool::Pool::waitLog(d, line)) << line;

    // The same job again is a duplicate: nothing new is queued.
    size_t from = pool::Pool::logSize(d);
    EXPECT_EQ(send(body), 1);
    EXPECT_TRUE(pool::Pool::waitLog(d, "Deleting duplicate job client.1 and its job steps", 10000, from));
    EXPECT_FALSE(pool::Pool::waitLog(d, "Adding new step client.1.0 to system\n", 200, from));
    EXPECT_TRUE(alive(d));
}

TEST_F(JobNewPool, MalformedRequestsAreRefusedAndTheNegotiatorGoesOn) {
    pool::Daemon &d = start("API");
    const std::string good = job_element("ok.1", {{"ok.1.0"}, {"ok.1.1"}});

    // An element that is not a job.
    size_t from = pool::Pool::logSize(d);
    EXPECT_EQ(send(good + string_element("not a job") + end_marker()), 0);
    EXPECT_TRUE(pool::Pool::waitLog(
        d, "Encountered unrecognized element type attempting to receive Job from schedd\n", 10000, from));
    // A job cut short by the end of its record.
    from = pool::Pool::logSize(d);
    EXPECT_EQ(send(good.substr(0, (good.size() / 2) & ~static_cast<size_t>(3))), 0);
    EXPECT_TRUE(pool::Pool::waitLog(d, "Cannot receive Job from schedd\n", 10000, from));
    // Nothing of a refused request was taken.
    EXPECT_FALSE(pool::Pool::waitLog(d, "Step ok.1.0 added to global_steppath.\n", 200));

    // A new job that reuses a step id the negotiator holds is dropped.
    EXPECT_EQ(send(good + end_marker()), 1);
    EXPECT_TRUE(pool::Pool::waitLog(d, "Step ok.1.0 added to global_steppath.\n"));
    from = pool::Pool::logSize(d);
    EXPECT_EQ(send(job_element("thief.1", {{"ok.1.0"}}) + end_marker()), 1);
    EXPECT_TRUE(pool::Pool::waitLog(d, "Job thief.1 is dropped", 10000, from));
    // A job whose steps share an id is dropped.
    from = pool::Pool::logSize(d);
    EXPECT_EQ(send(job_element("twice.1", {{"twice.1.0"}, {"twice.1.0"}}) + end_marker()), 1);
    EXPECT_TRUE(pool::Pool::waitLog(d, "Job twice.1 holds step id twice.1.0 more than once", 10000, from));

    // Still serving.
    EXPECT_EQ(send(job_element("after.1", {{"after.1.0"}}) + end_marker()), 1);
    EXPECT_TRUE(pool::Pool::waitLog(d, "Step after.1.0 added to global_steppath.\n"));
    EXPECT_TRUE(alive(d));
}

// Under BACKFILL every step must name a configured class: another is a
// refusal, not the end of the negotiator.
TEST_F(JobNewPool, AnUnconfiguredClassIsRefusedUnderBackfill) {
    pool::Daemon &d = start("BACKFILL");
    size_t from = pool::Pool::logSize(d);
    EXPECT_EQ(send(job_element("bad.1", {{"bad.1.0", "nosuch"}}) + end_marker()), 0);
    EXPECT_TRUE(pool::Pool::waitLog(d, "Step bad.1.0 class nosuch is not configured; job bad.1 is refused.\n",
                                    10000, from));
    EXPECT_EQ(send(job_element("good.1", {{"good.1.0"}}) + end_marker()), 1);
    EXPECT_TRUE(pool::Pool::waitLog(d, "Job good.1 is to be put in jobpath Btree\n"));
    EXPECT_TRUE(alive(d));
}

// Of two jobs of equal priority that arrive one after the other, the later
// sorts later in its user's queue, whatever their ids say as text
// ("q.1000" before "q.999"): the earlier job's step is not moved to make
// room for it.
TEST_F(JobNewPool, OfTwoEqualJobsTheLaterArrivalSortsLater) {
    pool::Daemon &d = start("API");
    g_stamp_arrival = true;
    EXPECT_EQ(send(job_element("q.999", {{"q.999.0"}}) + end_marker()), 1);
    ASSERT_TRUE(pool::Pool::waitLog(d, "enqueue_step q.999.0.\n"));
    size_t from = pool::Pool::logSize(d);
    EXPECT_EQ(send(job_element("q.1000", {{"q.1000.0"}}) + end_marker()), 1);
    g_stamp_arrival = false;
    ASSERT_TRUE(pool::Pool::waitLog(d, "enqueue_step q.1000.0.\n", 10000, from));
    EXPECT_FALSE(pool::Pool::waitLog(d, "dequeue_step q.999.0.\n", 200, from));
}

// The negotiator thread files a large batch of jobs; a job queue daemon's
// JobNew is answered meanwhile, not after the batch.
TEST_F(JobNewPool, AJobNewIsAnsweredWhileABatchIsFiled) {
    pool::Daemon &d = start("BACKFILL", "D_FULLDEBUG D_NEGOTIATE D_JOB");
    g_stamp_arrival = true;
    const int batch = 5000;
    std::string body;
    for (int i = 1; i <= batch; ++i)
        body += job_element("big." + std::to_string(i), {{"big." + std::to_string(i) + ".0"}});
    EXPECT_EQ(send(body + end_marker()), 1);
    ASSERT_TRUE(pool::Pool::waitLog(d, "Step big.1.0 added to global_steppath.\n", 20000));
    const std::string last = "Step big." + std::to_string(batch) + ".0 added to global_steppath.\n";
    EXPECT_EQ(send(job_element("small.1", {{"small.1.0"}}) + end_marker()), 1);
    g_stamp_arrival = false;
    EXPECT_EQ(pool::read_file(d.log).find(last), std::string::npos)
        << "answered only after the batch was filed";
    EXPECT_TRUE(pool::Pool::waitLog(d, last, 60000));
}

// Under the schedulers that run passes, the negotiator thread moves the
// received jobs into the queues before its next pass.
TEST_F(JobNewPool, TheNegotiatorThreadQueuesReceivedJobs) {
    for (const char *scheduler : {"BACKFILL", "CV_DEFAULT"}) {
        size_t from = pool::Pool::logSize(pool.daemons["negotiator"]);
        pool::Daemon &d = start(scheduler);
        EXPECT_EQ(send(job_element("loop.1", {{"loop.1.0"}, {"loop.1.1"}}) + end_marker()), 1);
        for (const char *line : {"Step loop.1.0 added to global_steppath.\n", "enqueue_step loop.1.0.\n",
                                 "enqueue_step loop.1.1.\n"})
            EXPECT_TRUE(pool::Pool::waitLog(d, line, 10000, from)) << scheduler << ": " << line;
        pool::Pool::stop(d);
        dropQueue();
    }
}

}  // namespace
