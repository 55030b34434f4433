// The fan-in of a hierarchically started step (the completeness rule of its
// status collection) and the route filter that trims a start order's job
// to one node's share.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"
#include "tests/support/process_testutil.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Status.h"
#include "startd/core/Startd.h"
#include "startd/hier/HierDelivery.h"
#include "startd/step/StartdStep.h"

namespace {

// A node of a tree with `children` children (this node is "" in a test:
// no daemon object names the local machine).
StartdStep *tree_step(int children) {
    StartdStep *s = new StartdStep(0);
    // The test's own reference (a step without a job counts the job's on
    // itself).
    s->get_ref("test");
    s->set_id(string("h.1.0"));
    s->hierLevel = 1;
    s->parentName = "parent";
    s->childCount = children;
    s->allChildren(string(""));
    for (int i = 1; i <= children; ++i) s->allChildren(string(("c" + std::to_string(i)).c_str()));
    return s;
}

// A child's report as 158 counts it.
void child_reports(StartdStep *s, const char *child, int code) {
    Status st;
    st.state(code);
    s->hierStatusList.findOrAdd(child, false)->update(st);
    if (s->collectedState == Status::NONE) s->openHierarchicalStatus(code);
    if (s->countStatusReport(string(child)) && s->statusReportCount == s->childCount)
        s->sendHierarchicalStatus(0);
}

void own_report(StartdStep *s, int code) {
    Status st;
    st.state(code);
    s->updateHierarchicalStatus(st);
}

bool open(StartdStep *s) { return s->collectedState != Status::NONE; }

// A daemon whose starter table holds a node with one child, nothing of
// which leaves this host; its log captured meanwhile.
struct EnteredStep {
    testutil::LogCapture log{D_ALWAYS | D_HIERARCHICAL | D_STARTD, true};
    Startd daemon{1};
    StarterTable &table = daemon.starterTable();
    StartdStep *s = tree_step(1);
    bool entered = (s->parentName = "", table.addEntry(s) == 1);
};

TEST(FanIn, TheCompletenessRule) {
    testutil::LogCapture log(D_ALWAYS | D_HIERARCHICAL | D_STARTD, true);
    {
        // A leaf's own status closes its collection at once.
        StartdStep *s = tree_step(0);
        own_report(s, Status::READY);
        EXPECT_FALSE(open(s));
        s->rel_ref("test");
    }
    {
        // Both children before this node's own status: sent only then.
        StartdStep *s = tree_step(2);
        child_reports(s, "c1", Status::READY);
        child_reports(s, "c2", Status::READY);
        EXPECT_TRUE(open(s));
        EXPECT_EQ(s->statusReportCount, 1);
        own_report(s, Status::READY);
        EXPECT_FALSE(open(s));
        EXPECT_EQ(s->hierStatusList.count(), 0);
        s->rel_ref("test");
    }
    {
        // The same child twice is counted once.
        StartdStep *s = tree_step(2);
        own_report(s, Status::READY);
        child_reports(s, "c1", Status::READY);
        child_reports(s, "c1", Status::RUNNING);
        EXPECT_TRUE(open(s));
        EXPECT_EQ(s->statusReportCount, 1);
        EXPECT_EQ(s->hierStatusList.find("c1")->state(), Status::RUNNING);
        child_reports(s, "c2", Status::READY);
        EXPECT_FALSE(open(s));
        s->rel_ref("test");
    }
    {
        // A child declared failed before the collection opens counts from
        // its first report; one declared while it is open counts at once.
        StartdStep *s = tree_step(2);
        Vector<string> failed(0, 5);
        failed.insert(string("c2"));
        s->anyChildrenFailed(&failed);
        own_report(s, Status::READY);
        EXPECT_TRUE(open(s));
        child_reports(s, "c1", Status::READY);
        EXPECT_FALSE(open(s));
        s->rel_ref("test");
        s = tree_step(2);
        own_report(s, Status::READY);
        child_reports(s, "c1", Status::READY);
        EXPECT_TRUE(open(s));
        s->anyChildrenFailed(&failed);
        EXPECT_FALSE(open(s));
        // A child counted once, reported or declared failed: a failed child
        // that has reported already adds nothing.
        own_report(s, Status::RUNNING);
        child_reports(s, "c2", Status::RUNNING);
        s->anyChildrenFailed(&failed);
        EXPECT_TRUE(open(s));
        EXPECT_EQ(s->statusReportCount, 1);
        s->rel_ref("test");
    }
    {
        // This node's next state joins the open collection and goes up with
        // it: the child's next report, the only one still to come, then
        // goes up at once rather than waiting for this node again.
        StartdStep *s = tree_step(1);
        own_report(s, Status::READY);
        own_report(s, Status::RUNNING);
        child_reports(s, "c1", Status::READY);
        EXPECT_FALSE(open(s));
        child_reports(s, "c1", Status::RUNNING);
        EXPECT_FALSE(open(s));
        // Both in step again: the next collection waits for both.
        own_report(s, Status::REMOVED);
        EXPECT_TRUE(open(s));
        child_reports(s, "c1", Status::REMOVED);
        EXPECT_FALSE(open(s));
        s->rel_ref("test");
    }
    {
        // The same for a child ahead of this node; a node ahead by two
        // states is counted in the next two collections.
        StartdStep *s = tree_step(2);
        child_reports(s, "c1", Status::READY);
        child_reports(s, "c1", Status::RUNNING);
        child_reports(s, "c1", Status::REMOVED);
        child_reports(s, "c2", Status::READY);
        own_report(s, Status::READY);
        EXPECT_FALSE(open(s));
        own_report(s, Status::RUNNING);
        EXPECT_TRUE(open(s));
        child_reports(s, "c2", Status::RUNNING);
        EXPECT_FALSE(open(s));
        own_report(s, Status::REMOVED);
        child_reports(s, "c2", Status::REMOVED);
        EXPECT_FALSE(open(s));
        // A job command starts over: nothing is counted ahead.
        own_report(s, Status::READY);
        child_reports(s, "c1", Status::READY);
        child_reports(s, "c1", Status::RUNNING);
        s->cleanHierarchicalStatus();
        own_report(s, Status::RUNNING);
        child_reports(s, "c2", Status::RUNNING);
        EXPECT_TRUE(open(s));
        s->rel_ref("test");
    }
    {
        // A new job command cleans the collection but keeps its records.
        StartdStep *s = tree_step(1);
        own_report(s, Status::READY);
        s->cleanHierarchicalStatus();
        EXPECT_FALSE(open(s));
        EXPECT_EQ(s->hierStatusList.count(), 1);
        s->rel_ref("test");
    }
    {
        // A node below the top without a parent discards the collection.
        StartdStep *s = tree_step(0);
        s->parentName = "";
        own_report(s, Status::READY);
        EXPECT_EQ(log.count("H_STATUS_SEND: The parent node is NOT assigned."), 1);
        EXPECT_FALSE(open(s));
        s->rel_ref("test");
    }
    // The sender of the queue to "parent" gives its messages up and ends:
    // it logs through the capture and reads the daemon object, so it may
    // outlive neither the capture nor meet the next test's daemon.
    EXPECT_TRUE(cvtest::library_threads_ended());
    log.restore();
}

// An ended step rebuilt from its terminated status file waits in the Hic
// table while its status is collected, and leaves it when the collection
// goes up; a newer entry of the same step stays.
TEST(FanIn, ARebuiltStepLeavesTheHicTableWhenItsStatusGoesUp) {
    testutil::LogCapture log(D_ALWAYS | D_HIERARCHICAL | D_STARTD, true);
    Startd daemon(1);
    StarterTable &table = daemon.starterTable();
    auto rebuilt = [](int children) {
        StartdStep *s = tree_step(children);
        s->parentName = "";  // nothing leaves this host
        s->Flags |= StartdStep::FLAG_FROM_TERMINATED;
        return s;
    };
    auto in_table = [&table](StartdStep *s) {
        StartdStep *e = table.getHicEntry(s->id().chars(), "test");
        if (e != nullptr) e->relJobRef("test");
        return e == s;
    };
    {
        StartdStep *s = rebuilt(1);
        table.addHicEntry(s);
        own_report(s, Status::COMPLETED);
        EXPECT_TRUE(in_table(s)) << "the child has not reported yet";
        child_reports(s, "c1", Status::COMPLETED);
        EXPECT_FALSE(open(s));
        EXPECT_FALSE(in_table(s));
        EXPECT_EQ(s->Flags & StartdStep::FLAG_IN_HIC_TABLE, 0);
        s->rel_ref("test");
    }
    {
        StartdStep *older = rebuilt(0);
        table.addHicEntry(older);
        StartdStep *newer = rebuilt(1);
        table.addHicEntry(newer);
        older->Flags |= StartdStep::FLAG_IN_HIC_TABLE;
        own_report(older, Status::COMPLETED);
        EXPECT_FALSE(open(older));
        EXPECT_TRUE(in_table(newer));
        table.removeHicEntry(newer);
        EXPECT_FALSE(in_table(newer));
        older->rel_ref("test");
        newer->rel_ref("test");
    }
    log.restore();
}

// An ended step leaves the starter table with its own machine's final
// status: a list of its earlier state that a child's report completes after
// the step ended keeps it there, so that the final status finds it.
TEST(FanIn, AnEndedStepLeavesTheStarterTableWithItsOwnFinalStatus) {
    // The step has no status of its own here: it counts as ended.
    EnteredStep n;
    ASSERT_TRUE(n.entered);
    StarterTable &table = n.table;
    StartdStep *s = n.s;
    auto in_table = [&table, s]() {
        StartdStep *e = table.find(s->id().chars(), "test");
        if (e != nullptr) e->relJobRef("test");
        return e == s;
    };
    own_report(s, Status::RUNNING);
    child_reports(s, "c1", Status::RUNNING);
    EXPECT_FALSE(open(s));
    EXPECT_TRUE(in_table()) << "the list held the step's running state";
    own_report(s, Status::COMPLETED);
    EXPECT_TRUE(in_table());
    child_reports(s, "c1", Status::COMPLETED);
    EXPECT_FALSE(open(s));
    EXPECT_FALSE(in_table());
    s->rel_ref("test");
    n.log.restore();
}

// The tree's collection reads the step's flags (which status file it
// writes, whether the step leaves the tables) and its dispatch time while
// the usage collection marks and clears the step's flags under the step's
// lock: the collection reads them under that lock too. Under the thread
// sanitizer a read without it is reported.
TEST(FanIn, ACollectionReadsTheFlagsTheUsageCollectionWrites) {
    EnteredStep n;
    ASSERT_TRUE(n.entered);
    StartdStep *s = n.s;
    // A starter no process of the machine is: the walk matches none, and
    // clears the step's collected mark each time.
    s->StarterPid = 0x7ffffff0;
    std::atomic<bool> done{false};
    std::atomic<int> walks{0};
    std::thread usage([&] {
        while (!done) {
            n.table.calc_job_usage(0, nullptr);
            ++walks;
        }
    });
    int collections = 0;
    for (int i = 0; i < 200 || walks < 3; ++i) {
        s->childrenStatusLock.p();
        own_report(s, Status::RUNNING);
        child_reports(s, "c1", Status::RUNNING);
        collections += !open(s);
        s->childrenStatusLock.v();
    }
    done = true;
    usage.join();
    EXPECT_GE(collections, 200);
    s->StarterPid = 0;
    n.table.removeEntry(s);
    s->rel_ref("test");
    n.log.restore();
}

// The accounting collection follows the same rule over its own counted
// names; a send always closes it and drops its records.
TEST(FanIn, TheAccountingCompletenessRule) {
    testutil::LogCapture log(D_ALWAYS | D_HIERARCHICAL | D_STARTD, true);
    Status st;
    st.state(Status::COMPLETED);
    {
        StartdStep *s = tree_step(0);
        s->updateHierarchicalAcct(st);
        EXPECT_EQ(s->acctReportCount, -1);
        EXPECT_EQ(s->hierAcctList.count(), 0);
        s->rel_ref("test");
    }
    {
        StartdStep *s = tree_step(2);
        s->updateHierarchicalAcct(st);
        EXPECT_EQ(s->acctReportCount, 0);
        EXPECT_EQ(s->hierAcctList.count(), 1);
        s->updateHierarchicalAcct(st);
        EXPECT_EQ(log.count("H_ACCT_UPDATE: Accounting update from local node is received, again."), 1);
        EXPECT_EQ(s->countAcctReport(string("c1")), 1);
        EXPECT_EQ(s->countAcctReport(string("c1")), 0);
        Vector<string> failed(0, 5);
        failed.insert(string("c2"));
        s->anyChildrenFailed(&failed);
        EXPECT_EQ(s->acctReportCount, -1);
        EXPECT_EQ(s->hierAcctList.count(), 0);
        // The failed child opens the next collection already counted.
        s->updateHierarchicalAcct(st);
        EXPECT_EQ(s->acctReportCount, 1);
        EXPECT_EQ(s->countAcctReport(string("c2")), 0);
        s->rel_ref("test");
    }
    // The accounting went to "parent" too: its sender ends first.
    EXPECT_TRUE(cvtest::library_threads_ended());
    log.restore();
}

TEST(FanIn, TheStartOrderIsTrimmedToTheLocalMachine) {
    testutil::LogCapture log(D_STARTD, true);
    MachineStatus mine, other;
    mine.set_machineName(string("m2"));
    other.set_machineName(string("m1"));
    EXPECT_EQ(LocalJobStartTransaction::routesTo(&mine, "m2"), 1);
    EXPECT_EQ(LocalJobStartTransaction::routesTo(&other, "m2"), 0);
    // A node is routed when one of its machines is the local one: here the
    // third, after two lines naming the others.
    CvMachine *a = new CvMachine(string("m0")), *b = new CvMachine(string("m1")),
              *c = new CvMachine(string("m2"));
    for (CvMachine *m : {a, b, c}) m->get_ref("test");
    Node third;
    third.addMachine(a, 1);
    third.addMachine(b, 1);
    third.addMachine(c, 1);
    EXPECT_EQ(LocalJobStartTransaction::routesTo(&third, "m2"), 1);
    EXPECT_EQ(log.count("JOB_START: Local machine is m2, the first machine in the node object is "), 2);
    EXPECT_EQ(log.count("JOB_START: Step is received on node  m2."), 1);
    Node elsewhere, empty;
    elsewhere.addMachine(a, 1);
    EXPECT_EQ(LocalJobStartTransaction::routesTo(&elsewhere, "m2"), 0);
    EXPECT_EQ(LocalJobStartTransaction::routesTo(&empty, "m2"), 0);
    EXPECT_EQ(log.count("JOB_START: Node type is not received."), 2);
    // Everything else travels.
    Status st;
    EXPECT_EQ(LocalJobStartTransaction::routesTo(&st, "m2"), 1);
    log.restore();
    third.clearMachineUsages();
    elsewhere.clearMachineUsages();
    for (CvMachine *m : {a, b, c}) m->rel_ref("test");
}

}  // namespace
