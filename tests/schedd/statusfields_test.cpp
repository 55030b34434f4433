// What a machine's status brings to its step beside the state: its
// messages, joined into the step's message text as they stand, whether the
// reporting machine runs the step's master task, and the SMT state the
// machine runs the step in.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/model/Status.h"
#include "cvapi/streams/CvMemStream.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/dispatch/StatusUpdates.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

TEST(StepMessagesTest, AMachinesMessagesAreJoinedAsTheyStand) {
    testutil::LogCapture log(D_ALWAYS | D_SCHEDD, true);
    std::unique_ptr<LmDaemon> d(new LmDaemon(1));
    LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
    job->set_id("msg.1");
    LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
    st->set_id("msg.1.0");
    st->addMachineStatus("m1")->setMessage(string("m1: The program exited normally.\n"), 1);
    st->machineStatus("m1")->setMessage(string("m1: Soft cpu limit exceeded.\n"), 2);
    st->addMachineStatus("m2");
    job->addStep(st);
    ASSERT_EQ(d->insertJob(job, 0), 0);
    ScheddStep *s = d->findStep(string("msg.1.0"), "test");
    ASSERT_NE(s, nullptr);
    s->step->messages = string("before\n");
    struct Case {
        int index;
        const char *text;  // the step's messages afterwards
        int none;          // "No messages found" lines written so far
    } cases[] = {
        {0, "before\nm1: The program exited normally.\nm1: Soft cpu limit exceeded.\n", 0},
        {1, "before\nm1: The program exited normally.\nm1: Soft cpu limit exceeded.\n", 1},  // no messages
        {-1, "before\nm1: The program exited normally.\nm1: Soft cpu limit exceeded.\n", 2},
        {7, "before\nm1: The program exited normally.\nm1: Soft cpu limit exceeded.\n",
         3},  // no such machine
    };
    for (const Case &c : cases) {
        d->setStepMessages(s, c.index);
        EXPECT_EQ(std::string(s->step->messages.chars()), c.text) << c.index;
        EXPECT_EQ(log.count("setStepMessages: No messages found within the status object."), c.none)
            << c.index;
    }
    s->rel_stepRef("test");
    log.restore();
}

Node *node_on(Step *step, int task_type, std::initializer_list<const char *> machines) {
    Node *n = new Node();
    Task *t = new Task();
    t->set_task_type(task_type);
    n->addTask(t);
    for (const char *m : machines) n->addMachine(new CvMachine(string(m)), 1);
    step->addNode(n);
    return n;
}

TEST(MasterTaskTest, AnyMachineOfTheMasterTasksNodeRunsIt) {
    // Left to the end of the test program (steps are reference counted).
    LmStep *parallel = static_cast<LmStep *>(LmStep::createLmStep());
    node_on(parallel, Task::TASK_PLAIN, {"m1"});
    node_on(parallel, Task::TASK_MASTER, {"m2", "m3"});
    LmStep *plain = static_cast<LmStep *>(LmStep::createLmStep());
    node_on(plain, Task::TASK_PLAIN, {"m1", "m2"});
    struct Case {
        LmStep *step;
        const char *machine;
        bool runs;
    } cases[] = {
        {parallel, "m1", false},                          // the first machine, but of a plain task
        {parallel, "m2", true},  {parallel, "m3", true},  // not the node's first machine
        {parallel, "m4", false}, {plain, "m1", false},    // no master task at all
    };
    for (const Case &c : cases) EXPECT_EQ(runsMasterTask(c.step, c.machine), c.runs) << c.machine;
}

// The SMT state of each usage of the step's nodes, in node order.
std::vector<int> smt_states(Step *step) {
    std::vector<int> out;
    UiLink<Node> *c = nullptr;
    for (Node *n = step->getFirstNode(c); n != nullptr; n = step->getNextNode(c))
        for (NodeMachineUsage *u : n->machineUsages()) out.push_back(u->smtState());
    return out;
}

TEST(SmtRecordTest, TheReportedStateIsKeptOnTheMachinesUsagesAndTravelsWithTheStep) {
    testutil::LogCapture log(D_ALWAYS | D_FULLDEBUG, true);
    std::unique_ptr<LmDaemon> d(new LmDaemon(1));
    LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
    job->set_id("smt.1");
    LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
    st->set_id("smt.1.0");
    st->addMachineStatus("m1");
    st->addMachineStatus("m2");
    job->addStep(st);
    ASSERT_EQ(d->insertJob(job, 0), 0);
    ScheddStep *s = d->findStep(string("smt.1.0"), "test");
    ASSERT_NE(s, nullptr);
    // Where the step was placed.
    node_on(st, Task::TASK_MASTER, {"m1", "m2"});
    node_on(st, Task::TASK_PLAIN, {"m2"});
    EXPECT_EQ(smt_states(st), (std::vector<int>{-1, -1, -1}));
    struct Case {
        const char *machine;
        int smt;
        std::vector<int> after;  // m1 and m2 of the first node, m2 of the second
    } cases[] = {
        {"m2", SMT_ENABLED, {-1, 1, 1}},  // every node's usage of the machine
        {"m1", SMT_NOT_SUPPORTED, {2, 1, 1}},
        {"m2", SMT_DISABLED, {2, 0, 0}},  // a later report replaces the state
        {"m9", SMT_ENABLED, {2, 0, 0}},   // a machine the step does not use
    };
    for (const Case &c : cases) {
        d->updateSmtStatus(s, string(c.machine), c.smt);
        EXPECT_EQ(smt_states(st), c.after) << c.machine;
    }
    EXPECT_EQ(log.count("Step smt.1.0 runs on m2 with SMT state SMT_DISABLED."), 1);
    EXPECT_EQ(log.count("runs on m9"), 0);
    // The step written and read back (as the job queue file keeps it)
    // keeps what was recorded.
    CvMemStream out;
    out.encode();
    Element *e = st;
    ASSERT_TRUE(Element::route_encode(out, e));
    CvMemStream in(out.data(), out.size());
    in.decode();
    Element *back = nullptr;
    ASSERT_TRUE(Element::route_decode(in, back));
    ASSERT_NE(dynamic_cast<Step *>(back), nullptr);
    EXPECT_EQ(smt_states(dynamic_cast<Step *>(back)), (std::vector<int>{2, 0, 0}));
    s->rel_stepRef("test");
    log.restore();
}

}  // namespace
