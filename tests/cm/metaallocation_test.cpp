// Allocation records of scale-across placement: totals and node counts,
// the two sort orders, the text form, and a local cluster's conversions
// between its placement and an offer (createMap) and from an order back to
// a placement (trim), with the shapes they refuse.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cm/multicluster/MetaResources.h"
#include "cm/sched/Placement.h"
#include "cvapi/model/StepVars.h"
#include "tests/support/cm_testutil.h"

namespace {

// Returns a raw heap object. Groups put in an allocation's list are not deleted by these tests,
// while groups kept in a plain vector must be deleted by hand.
TaskNodeAllocation *group(int count, int tasks, int set) {
    TaskNodeAllocation *g = new TaskNodeAllocation();
    g->_node_count = count;
    g->_tasks_per_node = tasks;
    g->_node_set_id = set;
    return g;
}

// Groups of an allocation as (node count, tasks per node, set id, machines).
std::vector<std::vector<int>> groups_of(MetaResourceAllocation &a) {
    std::vector<std::vector<int>> out;
    // The cursor has to start null: next() then yields the first entry, moves the cursor on with
    // each call, and answers null at the end.
    ContextList<TaskAllocation>::cursor_t c = nullptr;
    for (TaskAllocation *t = a._task_allocations.next(c); t != nullptr; t = a._task_allocations.next(c)) {
        // The cast is unchecked, so this helper may only be given allocations whose entries are
        // all TaskNodeAllocation objects. A list with a plain TaskAllocation in it, as the first
        // test builds, must not come here.
        TaskNodeAllocation *g = static_cast<TaskNodeAllocation *>(t);
        out.push_back({g->_node_count, g->_tasks_per_node, g->_node_set_id, g->_machine_allocations.size()});
    }
    return out;
}

std::vector<std::string> names_in(UiList<Machine_Allocation> &list) {
    std::vector<std::string> out;
    UiLink<Machine_Allocation> *c = nullptr;
    for (Machine_Allocation *m = list.next(c); m != nullptr; m = list.next(c))
        out.push_back(m->machine->name().chars());
    return out;
}

TEST(MetaAllocation, TotalsNodeCountsAndSortOrders) {
    MetaResourceAllocation empty;
    EXPECT_EQ(empty.getNodeCount(), 0);
    EXPECT_EQ(empty.computeTotalTasks(), 0);

    MetaResourceAllocation a;
    a._task_allocations.insert_last(group(2, 4, 4));
    a._task_allocations.insert_last(new TaskAllocation());  // not a node group: not counted
    a._task_allocations.insert_last(group(1, 2, 2));
    EXPECT_EQ(a.getNodeCount(), 3);
    // 2 nodes x 4 tasks plus 1 node x 2 tasks makes 10; the plain TaskAllocation between the two
    // groups adds neither nodes nor tasks.
    EXPECT_EQ(a.computeTotalTasks(), 10);

    MetaResourceAllocation b;
    b._task_allocations.insert_last(group(3, 4, 4));
    std::vector<MetaResourceAllocation *> offers = {&a, &b};
    std::sort(offers.begin(), offers.end(), MetaResourceAllocation_TotalTasks_GreaterThan);
    // b totals 3 x 4 = 12 against 10 for a, so the larger offer moves to the front although it was
    // listed second.
    EXPECT_EQ(offers.front(), &b);

    TaskNodeAllocation *g1 = group(1, 1, 1), *g2 = group(1, 8, 8), *g3 = group(1, 3, 3);
    std::vector<TaskNodeAllocation *> gs = {g1, g2, g3};
    std::sort(gs.begin(), gs.end(), TaskNodeAllocation_TasksPerNode_GreaterThan);
    // Tasks per node 8, 3, 1: descending. The comparison is by pointer, so it shows which objects
    // moved, not just equal values.
    EXPECT_EQ(gs, (std::vector<TaskNodeAllocation *>{g2, g3, g1}));
    for (TaskNodeAllocation *g : gs) delete g;
}

// Machines, a step and the placement a local cluster computed for it.
class LocalPlacement : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char *n : {"m1", "m2", "m3", "m4"}) {
            cmMachine *m = new cmMachine();
            m->init(n);
            // The reference taken here under the tag "test" is the one TearDown gives back; the
            // two must stay paired, and the same holds for the step below.
            m->get_ref("test");
            machines.push_back(m);
        }
        step = new cmStep();
        step->set_id("h.7.0");
        step->get_ref("test");
    }
    void TearDown() override {
        step->rel_ref("test");
        for (cmMachine *m : machines) m->rel_ref("test");
    }
    // Appends a placement of `tasks` tasks on machine `i` to node `node`.
    void place(Accumulator &acc, int node, int i, int tasks) {
        Machine_Allocation *m = new Machine_Allocation();
        // i is a zero-based index into machines, so 0 stands for m1 and 3 for m4. node indexes
        // runlist and must stay below the node count the Accumulator was built with.
        m->machine = machines[static_cast<size_t>(i)];
        m->num_tasks = tasks;
        m->get_ref("test");
        acc.runlist[node].insert_last(m);
    }

    std::vector<cmMachine *> machines;
    cmStep *step = nullptr;
};

TEST_F(LocalPlacement, OfferOfAStepPlacedByNodesGroupsByTheNodesInitiators) {
    // simpleNode takes the minimum and maximum instances and then the tasks per node, so this node
    // wants exactly two machines with four tasks each.
    step->addNode(cmtest::simpleNode(2, 2, 4));
    step->addNode(cmtest::simpleNode(1, 1, 2));
    Accumulator acc(2);
    place(acc, 0, 0, 1);  // the node's count wins over the placement's
    place(acc, 0, 1, 1);
    place(acc, 1, 2, 9);
    MetaResourceAllocation *offer = MetaResourceAllocation::createMap(step, &acc);
    ASSERT_NE(offer, nullptr);
    // createMap hands back the same object it records in the accumulator. The single reference
    // belongs to the accumulator, so the test must not release the offer itself.
    EXPECT_EQ(acc.meta_allocation, offer);
    EXPECT_EQ(offer->display_ref(), 1);  // the accumulator's
    // Node 0 has m1 and m2 at 4 tasks, giving {2, 4, 4, 2}; node 1 has m3 at 2 tasks, giving {1,
    // 2, 2, 1}. The set id equals the tasks per node, and the 1 and 9 given to place() show up
    // nowhere.
    EXPECT_EQ(groups_of(*offer), (std::vector<std::vector<int>>{{2, 4, 4, 2}, {1, 2, 2, 1}}));
    EXPECT_EQ(offer->computeTotalTasks(), 10);
    EXPECT_EQ(offer->getNodeCount(), 3);
}

TEST_F(LocalPlacement, OfferOfABlockedStepGroupsEqualTaskCountsAcrossNodes) {
    step->stepVars()->_blocking = 2;
    // The 7 tasks per node are a decoy: with blocking set, the groups must come from the task
    // counts of the placements, so a 7 in the result would mean the wrong source was used.
    step->addNode(cmtest::simpleNode(1, 1, 7));
    step->addNode(cmtest::simpleNode(1, 1, 7));
    Accumulator acc(2);
    place(acc, 0, 0, 2);
    place(acc, 0, 1, 3);
    place(acc, 1, 2, 2);
    MetaResourceAllocation *offer = MetaResourceAllocation::createMap(step, &acc);
    ASSERT_NE(offer, nullptr);
    // m1 on node 0 and m3 on node 1 both run 2 tasks and share one group, {2, 2, 2, 2}, across the
    // node border; m2 with 3 tasks forms its own. The groups stand in the order in which their
    // task counts first appear.
    EXPECT_EQ(groups_of(*offer), (std::vector<std::vector<int>>{{2, 2, 2, 2}, {1, 3, 3, 1}}));
}

TEST_F(LocalPlacement, TextFormLengthensTheCallersIndent) {
    step->addNode(cmtest::simpleNode(2, 2, 4));
    Accumulator acc(1);
    place(acc, 0, 0, 4);
    place(acc, 0, 1, 4);
    MetaResourceAllocation *offer = MetaResourceAllocation::createMap(step, &acc);
    ASSERT_NE(offer, nullptr);
    offer->_cluster_name = "east";
    offer->_start_time_delta = 600;
    offer->_index_start_time_delta = 300;
    // format takes the indent by reference and changes it, so it has to be a named variable; the
    // checks after the call read the changed value.
    string out, indent("  ");
    offer->format(out, indent);
    // The group lines start with the lengthened indent, and each machine line equals a tab, that
    // indent, and then the bracketed number and name. The machine numbers start at 1.
    EXPECT_STREQ(out.chars(),
                 "  >>>>>>>>>>>>>> MetaResourceAllocation <<<<<<<<<<<<<<<\n"
                 "  Cluster Name          = east\n"
                 "  Start time            = 600\n"
                 "  Index start time      = 300\n"
                 "  \t>>>NodeSetId    = 4\n"
                 "  \t>>>TasksPerNode = 4\n"
                 "  \t>>>NodeCount    = 2\n"
                 "\t  \t>>>>> [1] \"m1\" <<\n"
                 "\t  \t>>>>> [2] \"m2\" <<\n"
                 "\n");
    // The indent is not restored on return, so a caller that formats several allocations with one
    // variable gets a deeper indent each time.
    EXPECT_STREQ(indent.chars(), "  \t>>>");
    offer->format(out, indent);
    EXPECT_STREQ(indent.chars(), "  \t>>>\t>>>");
    // A search rather than a full comparison, because out still held the first text when the
    // second call was made.
    EXPECT_NE(std::string(out.chars()).find("  \t>>>\t>>>NodeSetId    = 4\n"), std::string::npos);
}

TEST_F(LocalPlacement, OrderCutsItsNodesFromTheOfferAndSkipsMissingOrShortSets) {
    step->addNode(cmtest::simpleNode(2, 2, 4));
    step->addNode(cmtest::simpleNode(2, 2, 2));
    Accumulator acc(2);
    // A value other than zero, so that the check after trim can tell a copied fabric from a
    // default one.
    acc.fabric = 3;
    place(acc, 0, 0, 4);
    place(acc, 0, 1, 4);
    place(acc, 1, 2, 2);
    place(acc, 1, 3, 2);
    ASSERT_NE(MetaResourceAllocation::createMap(step, &acc), nullptr);

    MetaResourceAllocation *order = new MetaResourceAllocation();
    order->get_ref("test");
    order->_task_allocations.insert_last(group(1, 4, 4));
    order->_task_allocations.insert_last(group(1, 9, 9));  // no such node set
    order->_task_allocations.insert_last(group(3, 2, 2));  // the offer has two
    // Asks for set 2 again after the request for three machines failed. It must still succeed,
    // which shows that the refused request used up none of the set's two machines.
    order->_task_allocations.insert_last(group(1, 2, 2));
    cmtest::LogCapture log(D_FULLDEBUG, true);
    // trim is called on the order and reads the offer stored in acc. The accumulator it returns is
    // a new one, which the caller deletes.
    Accumulator *got = order->trim(step, &acc);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->fabric, 3u);
    // The new accumulator refers to the order, not to the offer it was cut from.
    EXPECT_EQ(got->meta_allocation, order);
    EXPECT_EQ(names_in(got->runlist[0]), (std::vector<std::string>{"m1"}));
    // Set 2 came from node 1, whose machines are m3 and m4. One node was asked for, so the first
    // of the two is taken, and it lands on the same node index in the new runlist.
    EXPECT_EQ(names_in(got->runlist[1]), (std::vector<std::string>{"m3"}));
    // One machine at 4 tasks and one at 2 make 6; the two groups that were skipped contribute
    // nothing and do not make trim fail.
    EXPECT_EQ(got->taskCount(), 6);
    EXPECT_EQ(log.count("SA: CONFUSED! We did not find required node_set_id!"), 1);
    EXPECT_EQ(
        log.count("SA: CONFUSED! We did not find sufficient machine for node set id[2], req[3], has[2]!"), 1);
    EXPECT_EQ(log.count("SA: pick up mach_alloc, m1, from tnAlloc with node set id [4]."), 1);
    // Deleted before the order's reference is released, because its meta_allocation still points
    // at the order.
    delete got;
    order->rel_ref("test");
}

TEST_F(LocalPlacement, BlockedOrderSetsTheTasksOfEachPlacement) {
    step->stepVars()->_blocking = 2;
    step->addNode(cmtest::simpleNode(1, 1, 6));
    Accumulator acc(1);
    place(acc, 0, 0, 3);
    place(acc, 0, 1, 3);
    ASSERT_NE(MetaResourceAllocation::createMap(step, &acc), nullptr);
    MetaResourceAllocation *order = new MetaResourceAllocation();
    order->get_ref("test");
    // The set id 3 finds the offer's placements, which hold 3 tasks each, while the order wants
    // only 2 tasks per node. With blocking, the id and the task count of a group can therefore
    // differ.
    order->_task_allocations.insert_last(group(2, 2, 3));
    Accumulator *got = order->trim(step, &acc);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(names_in(got->runlist[0]), (std::vector<std::string>{"m1", "m2"}));
    // 2 machines x 2 tasks = 4. Keeping the offer's own counts would give 6.
    EXPECT_EQ(got->taskCount(), 4);
    delete got;
    order->rel_ref("test");
}

TEST_F(LocalPlacement, SecondNodeTakesTheRequirementStatesOfTheFirst) {
    Node *first = cmtest::simpleNode(1, 1, 4);
    Node *second = cmtest::simpleNode(1, 1, 2);
    UiLink<Task> *c = nullptr;
    first->getFirstTask(c)->addResourceReq(string("ConsumableCpus"), 1);
    // The state is set by hand on the first node's requirement only, so a resolved state on the
    // second node can only have come from there.
    first->getFirstTask(c)->resourceReqs().first()->element->set_state(CvResourceReq::REQ_RESOLVED);
    second->getFirstTask(c)->addResourceReq(string("ConsumableCpus"), 1);
    // The first node has no requirement of this name, so there is no state to take over for it.
    second->getFirstTask(c)->addResourceReq(string("ConsumableMemory"), 1);
    step->addNode(first);
    step->addNode(second);
    Accumulator acc(2);
    place(acc, 0, 0, 4);  // the offer's placement has nothing on node 1
    ASSERT_NE(MetaResourceAllocation::createMap(step, &acc), nullptr);

    MetaResourceAllocation *order = new MetaResourceAllocation();
    order->get_ref("test");
    // Set 4 is what node 0 offered, but 2 tasks per node is what the second node asks for, so the
    // machine m1 is filed under runlist[1].
    order->_task_allocations.insert_last(group(1, 2, 4));  // fewer tasks: the second node
    Accumulator *got = order->trim(step, &acc);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(names_in(got->runlist[1]), (std::vector<std::string>{"m1"}));
    Task *t2 = second->getFirstTask(c);
    EXPECT_EQ(t2->resourceReqs().first()->element->state(), CvResourceReq::REQ_RESOLVED);
    // The memory requirement keeps REQ_NONE: only the requirement that both nodes share takes over
    // the first node's state.
    EXPECT_EQ(t2->resourceReqs().last()->element->state(), CvResourceReq::REQ_NONE);
    delete got;
    order->rel_ref("test");
}

TEST_F(LocalPlacement, UnsupportedShapesAndAMissingOfferAreRefused) {
    step->addNode(cmtest::simpleNode(1, 1, 2));
    Accumulator acc(1);
    place(acc, 0, 0, 2);
    MetaResourceAllocation order;
    order._task_allocations.insert_last(group(1, 2, 2));
    {
        // The inner braces end this capture before the loop below starts its own.
        cmtest::LogCapture log(D_ALWAYS, true);
        EXPECT_EQ(order.trim(step, &acc), nullptr);  // no offer yet
        EXPECT_EQ(log.count("step h.7.0 has no offer"), 1);
    }
    struct Shape {
        const char *what;
        bool hosts;
    } shapes[] = {{"host list", true}, {"task geometry", false}};
    for (const Shape &s : shapes) {
        cmStep *odd = new cmStep();
        odd->set_id("h.8.0");
        odd->get_ref("test");
        odd->addNode(cmtest::simpleNode(1, 1, 2));
        if (s.hosts)
            odd->addHostList(string("m1"));
        else
            odd->_task_geometry = "{(0,1)}";
        cmtest::LogCapture log(D_ALWAYS, true);
        EXPECT_EQ(MetaResourceAllocation::createMap(odd, &acc), nullptr) << s.what;
        EXPECT_EQ(acc.meta_allocation, nullptr) << s.what;
        // Puts a real offer into acc from the plain step. Without it trim would refuse for want of
        // an offer, and the check on the shape would prove nothing.
        ASSERT_NE(MetaResourceAllocation::createMap(step, &acc), nullptr);
        EXPECT_EQ(order.trim(odd, &acc), nullptr) << s.what;
        // One line comes from createMap and one from trim, both called with the odd step inside
        // this capture.
        EXPECT_EQ(log.count("SHOULD NOT COME HERE in 14Q: phase 1 scale across support"), 2) << s.what;
        // Clears the offer so that the next round's check for a null meta_allocation after the
        // refused createMap starts from null again.
        acc.setMetaResourceAllocation(nullptr);
        odd->rel_ref("test");
    }
}

}  // namespace
