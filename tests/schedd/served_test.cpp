// Transactions the job queue daemon serves at the end of a dispatch and for
// a running step's processes: the machine-failure order's answers, the
// whole-job completion from an API client, the starter's job step and the
// MPICH terminate request, each over a real socket pair.
#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"
#include "served_testutil.h"
#include "cvapi/model/Status.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetRecordStream.h"
#include "cvapi/threads/Thread.h"
#include "schedd/completion/Served.h"
#include "schedd/core/CmLink.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

// Builds a job whose steps are numbered from 0 ("f.1" gives "f.1.0"), each listing the same
// machines in the order given. With zero steps the job is empty. The queue date is fixed at 5000,
// which the completion test relies on when it sends 5000 as the matching submission time and 4999
// as a wrong one.
LmJob *make_job(const char *id, int steps, const std::vector<std::string> &machines,
                const char *owner = "owner") {
    LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
    job->set_id(id);
    job->set_owner(owner);
    job->set_queue_date(5000);
    for (int i = 0; i < steps; ++i) {
        LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
        st->set_id((std::string(id) + "." + std::to_string(i)).c_str());
        for (const std::string &m : machines) st->addMachineStatus(m.c_str());
        job->addStep(st);
    }
    return job;
}

// Each test gets a daemon of its own, so jobs inserted by one test are not seen by another.
class ServedTest : public ::testing::Test {
  protected:
    void SetUp() override { d.reset(new LmDaemon(1)); }
    void TearDown() override {
        // Waits at most 3 seconds (300 rounds of 10 ms) for the running threads to end before the
        // daemon is destroyed, since a thread still at work could use it. When the time is up the
        // teardown goes on without failing the test.
        for (int i = 0; i < 300 && Thread::running_count() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        d.reset();
    }
    std::unique_ptr<LmDaemon> d;
};

// Calls updateStatusObjects directly, with no request on a socket, so the fields that the order
// would carry are filled in by hand. All cases share one step.
TEST_F(ServedTest, MachineFailureAnswers) {
    testutil::LogCapture log(D_ALWAYS | D_SCHEDD, true);
    ASSERT_EQ(d->insertJob(make_job("f.1", 1, {"m0", "m1", "m2"}), 0), 0);
    ScheddStep *s = d->findStep(string("f.1.0"), "test");
    ASSERT_NE(s, nullptr);
    // The answer covers the whole list. Failing m0 and m2 while all three run gives 1 and leaves
    // m1 RUNNING. Statuses COMPLETED, IDLE and NONE cannot fail, so nothing changes and the answer
    // is -2. One name outside the step gives -1, and even m1, which is running and listed beside
    // it, keeps its state.
    struct Case {
        std::vector<int> codes;           // m0, m1, m2 before
        std::vector<std::string> failed;  // the order's list
        int answer;
        std::vector<int> after;
    } cases[] = {
        {{Status::RUNNING, Status::RUNNING, Status::RUNNING},
         {"m0", "m2"},
         1,
         {Status::FAILED, Status::RUNNING, Status::FAILED}},
        {{Status::COMPLETED, Status::IDLE, Status::NONE},
         {"m0", "m1", "m2"},
         -2,
         {Status::COMPLETED, Status::IDLE, Status::NONE}},
        {{Status::RUNNING, Status::RUNNING, Status::RUNNING},
         {"m1", "elsewhere"},
         -1,
         {Status::RUNNING, Status::RUNNING, Status::RUNNING}},
    };
    for (const Case &c : cases) {
        // Puts the shared step back to the case's starting point, because an earlier case may have
        // left FAILED states and a message behind. The codes are matched to machines by position,
        // so s->machines must hold m0, m1, m2 in that order.
        for (size_t i = 0; i < 3; ++i) {
            Status *st = s->step->machineStatus(s->machines[i].chars());
            st->state(c.codes[i]);
            st->clearMessages();
        }
        CvMemStream unused;
        // The identity is current only while the transaction is constructed, and is reset before
        // this local object goes out of scope, so no pointer to it is left behind.
        CvIdentity id;
        id.set(CvIdentity::MUNGE, 0, 0, 0);
        cv_set_current_identity(&id);
        MachineFailureInboundTransaction tx(&unused, nullptr);
        cv_set_current_identity(nullptr);
        tx.stepId = s->stepId;
        tx.step = s;
        for (const std::string &m : c.failed) tx.machines.push_back(string(m.c_str()));
        EXPECT_EQ(tx.updateStatusObjects(), c.answer);
        // The reference on the step belongs to the test, which took it with findStep and gives it
        // back once after the loop. The transaction must not still hold the pointer when it is
        // destroyed at the end of each round.
        tx.step = nullptr;
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(s->step->machineStatus(s->machines[i].chars())->state(), c.after[i])
                << c.answer << " " << i;
        if (c.answer == 1) {
            // Only the last failed machine carries the message, naming both.
            Status *m0 = s->step->machineStatus("m0"), *m2 = s->step->machineStatus("m2");
            EXPECT_EQ(m0->messageCount(), 0);
            ASSERT_EQ(m2->messageCount(), 1);
            EXPECT_EQ(std::string(m2->message(0).chars()),
                      "The following machines failed while attempting to run the job step:\n\tm0\n\tm2\n");
            EXPECT_EQ(m2->unprocessed(), 0);
            EXPECT_EQ(m2->prevState(), Status::RUNNING);
        }
    }
    EXPECT_EQ(log.count("MACH_FAILURE: Machine elsewhere, is not allocated to job step f.1.0."), 1);
    s->rel_stepRef("test");
}

// Sends the order as a peer would: the step's id, then the array of machine names, in one record.
// m1 is set RUNNING beforehand because that is a state the order turns into FAILED.
TEST_F(ServedTest, MachineFailureOverTheWire) {
    testutil::LogCapture log(D_ALWAYS | D_SCHEDD, true);
    ASSERT_EQ(d->insertJob(make_job("w.1", 1, {"m0", "m1"}), 0), 0);
    ScheddStep *s = d->findStep(string("w.1.0"), "test");
    s->step->machineStatus("m1")->state(Status::RUNNING);
    testutil::Served<MachineFailureInboundTransaction> tx(0, "127.0.0.1", 2);
    tx.run();
    tx.peer->encode();
    Element *id = Element::allocate_string("w.1.0");
    SimpleVector<string> names;
    names.insert(string("m1"));
    Element *list = Element::allocate_array(55, names);
    ASSERT_TRUE(Element::route_encode(*tx.peer, id) && Element::route_encode(*tx.peer, list) &&
                tx.peer->endofrecord(true));
    // The test allocated both elements and frees them once the record is sent.
    Element::free_elem(id);
    Element::free_elem(list);
    EXPECT_EQ(tx.answer(), 1);
    tx.finish();
    EXPECT_EQ(s->step->machineStatus("m1")->state(), Status::FAILED);
    EXPECT_EQ(log.count("MACH_FAILURE: Received 1 failed machines:"), 1);
    s->rel_stepRef("test");
}

TEST_F(ServedTest, CompleteJobFromAnApiClient) {
    testutil::LogCapture log(D_ALWAYS | D_SCHEDD, true);
    ASSERT_EQ(d->insertJob(make_job("a.1", 1, {}, "12345"), 0), 0);
    ASSERT_EQ(d->insertJob(make_job("a.2", 1, {}, "12345"), 0), 0);
    ASSERT_EQ(d->insertJob(make_job("a.3", 1, {}, "12345"), 0), 0);
    // The order of the cases matters: the third completes a.1, so the same request right after it
    // no longer finds the job. The first is refused for its uid although its time is right, and
    // the second for its time although its uid is the owner's. For a.2 the peer's version is 79,
    // so no time is sent and none can be compared.
    struct Case {
        uid_t uid;
        const char *job;
        int version;
        int when;  // sent from version 80 on
        int answer;
        const char *line;
    } cases[] = {
        {54321, "a.1", 194, 5000, -1,
         "CompleteJobCmd from 54321 (127.0.0.1) refused: the peer does not own the job."},
        {12345, "a.1", 194, 4999, -1, "CompleteJobCmd: found wrong job with id=a.1"},
        {12345, "a.1", 194, 5000, 0, "CompleteJobCmd: Received job id a.1 submission time"},
        {12345, "a.1", 194, 5000, -1, "CompleteJobCmd: Cannot find ScheddJob for job a.1."},
        {12345, "a.2", 79, 0, 0, "CompleteJobCmd: Received job id a.2 from API."},
        {0, "a.3", 194, 0, 0, "CompleteJobCmd: Received job id a.3 submission time"},
        {0, "nosuch.9", 194, 0, -1, "CompleteJobCmd: Cannot find ScheddJob for job nosuch.9."},
    };
    for (const Case &c : cases) {
        testutil::Served<CompleteJobInboundTransaction> tx(c.uid, "127.0.0.1", 89, c.version);
        tx.run();
        tx.peer->encode();
        string job(c.job);
        int when = c.when;
        ASSERT_TRUE(tx.peer->route(job));
        // The request has to match the version given to the transaction: 79 ends after the job id,
        // 194 carries the time as well.
        if (c.version >= 80) {
            ASSERT_TRUE(tx.peer->route(when));
        }
        ASSERT_TRUE(tx.peer->endofrecord(true));
        EXPECT_EQ(tx.answer(), c.answer) << c.job << " " << c.uid;
        tx.finish();
        // The log gathers lines over all the cases, and several of them name a.1, so the line is
        // required at least once rather than exactly once.
        EXPECT_GE(log.count(c.line), 1) << c.line;
        // Lets the threads of this case end, for up to 3 seconds, so that their work does not run
        // into the next case.
        for (int i = 0; i < 300 && Thread::running_count() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST_F(ServedTest, TheStarterGetsOnlyItsStep) {
    testutil::LogCapture log(D_ALWAYS | D_SCHEDD, true);
    ASSERT_EQ(d->insertJob(make_job("s.1", 3, {"localhost"}), 0), 0);
    // Only the first case meets every condition: uid 0, an address that belongs to the step's
    // machine localhost, and a step that exists. The job has steps s.1.0 to s.1.2, so s.1.7 is
    // unknown.
    struct Case {
        uid_t uid;
        const char *addr;
        const char *step;
        int answer;
    } cases[] = {
        {0, "127.0.0.1", "s.1.1", 1},
        {0, "127.0.0.1", "s.1.7", 0},
        {12345, "127.0.0.1", "s.1.1", 0},  // not a daemon
        {0, "10.1.2.3", "s.1.1", 0},       // not one of the step's machines
    };
    for (const Case &c : cases) {
        testutil::Served<SendJobStepInboundTransaction> tx(c.uid, c.addr, 88);
        tx.run();
        tx.peer->encode();
        string id(c.step);
        ASSERT_TRUE(tx.peer->route(id) && tx.peer->endofrecord(true));
        EXPECT_EQ(tx.answer(), c.answer) << c.step << " " << c.addr;
        if (c.answer == 1) {
            // After an answer of 1 the job follows in a record of its own, so the flag is set and
            // the stream moved on to that record before decoding. A refused request is followed by
            // no job, and the test sends no acknowledgement for it.
            tx.peer->set_route_flag(0x25000058u);
            Element *e = nullptr;
            tx.peer->skiprecord();
            ASSERT_TRUE(Element::route_decode(*tx.peer, e));
            Job *job = dynamic_cast<Job *>(e);
            ASSERT_NE(job, nullptr);
            // The job sent holds one step although the stored job has three, and it is the one
            // asked for.
            ASSERT_EQ(job->stepCount(), 1);
            UiLink<Step> *cur = nullptr;
            EXPECT_EQ(std::string(job->getFirstStep(cur)->id().chars()), "s.1.1");
            // The daemon waits for this acknowledgement; without it the transaction would log that
            // it cannot receive the ack, which the last check rules out.
            tx.peer->encode();
            int one = 1;
            ASSERT_TRUE(tx.peer->route(one) && tx.peer->endofrecord(true));
            // job points into the same object as e, so neither may be used after this.
            Element::free_decoded(e);
        }
        tx.finish();
    }
    EXPECT_EQ(log.count("SEND_JOB_STEP: Cannot find the data for step s.1.7."), 1);
    EXPECT_EQ(log.count("SEND_JOB_STEP: cannot receive ack"), 0);
}

TEST_F(ServedTest, MpichTerminateAddsTheTextAndRemovesTheStep) {
    testutil::LogCapture log(D_ALWAYS | D_SCHEDD, true);
    ASSERT_EQ(d->insertJob(make_job("t.1", 2, {"localhost"}), 0), 0);
    ScheddStep *s = d->findStep(string("t.1.0"), "test");
    // The step is locked around the change of state, then set up with an earlier message and a
    // running machine.
    s->Lock("test");
    d->requeueStep(s, Step::RUNNING);
    s->UnLock("test");
    s->step->messages = string("before;");
    s->step->machineStatus("localhost")->state(Status::RUNNING);
    testutil::Served<MpichTerminateStepInboundTransaction> tx(0, "127.0.0.1", 166);
    tx.run();
    tx.peer->encode();
    string id("t.1.0"), text(" the master task failed");
    ASSERT_TRUE(tx.peer->route(id) && tx.peer->route(text) && tx.peer->endofrecord(true));
    // No answer is read here; finish comes before the checks so that the transaction's effects on
    // the step can be examined.
    tx.finish();
    // The text is appended as it was sent, with no separator added: the space comes from the
    // request itself.
    EXPECT_EQ(std::string(s->step->messages.chars()), "before; the master task failed");
    EXPECT_EQ(s->step->state(), Step::REMOVE_PENDING);
    // The order goes to the single machine of t.1.0; the job's second step gets none under this
    // id.
    EXPECT_EQ(log.count("sendHierJobCmd: transaction 53 for step t.1.0 to 1 execution daemons."), 1);
    s->rel_stepRef("test");
}

}  // namespace
