// Hierarchical messages: the tree layout, the failed subtree of a hop, the
// message and its payloads on a stream (and what a receiver refuses), the
// error list and the status lists that travel up the tree.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cvapi/hier/HierStatusList.h"
#include "cvapi/hier/HierarchicalCommunique.h"
#include "cvapi/hier/HierarchicalData.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Status.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

// Builds the machine list "m0" to "m<n-1>", so a name tells its own index in the tree and expected
// results can be written by hand.
std::vector<string> names(int n) {
    std::vector<string> v;
    for (int i = 0; i < n; ++i) v.push_back(string(("m" + std::to_string(i)).c_str()));
    return v;
}

TEST(HierTree, ChildrenByIndexStrideAndFanout) {
    // The wanted children of a node are index + j * stride for j from 1 to fanout, as long as they
    // stay below count. Node 1 with stride 3 and fanout 3 among 10 nodes gives 4 and 7; the next,
    // 10, is already outside.
    struct Case {
        int index, stride, fanout, count;
        std::vector<int> want;
    } cases[] = {
        {0, 1, 2, 7, {1, 2}}, {1, 2, 2, 7, {3, 5}},     {2, 2, 2, 7, {4, 6}},  {3, 4, 2, 7, {}},
        {6, 4, 2, 7, {}},     {0, 1, 3, 10, {1, 2, 3}}, {1, 3, 3, 10, {4, 7}}, {3, 3, 3, 10, {6, 9}},
        {0, 1, 1, 3, {1}},    {1, 1, 1, 3, {2}},        {0, 1, 2, 1, {}},      {0, 1, 2, 2, {1}},
    };
    for (const Case &c : cases) {
        std::vector<int> got;
        HierarchicalCommunique::children(c.index, c.stride, c.fanout, c.count, got);
        EXPECT_EQ(got, c.want) << c.index << "/" << c.stride << "/" << c.fanout << "/" << c.count;
    }
    // Every node of a tree is reached exactly once.
    for (int k = 1; k <= 4; ++k)
        for (int n = 1; n <= 40; ++n) {
            std::vector<int> seen(n, 0);
            // Each entry pairs a node with its stride. The root starts with stride 1 and is marked
            // by hand, because it is nobody's child.
            std::vector<std::pair<int, int>> todo{{0, 1}};
            seen[0] = 1;
            while (!todo.empty()) {
                auto [i, a] = todo.back();
                todo.pop_back();
                std::vector<int> kids;
                HierarchicalCommunique::children(i, a, k, n, kids);
                // A child's stride is its parent's times the fanout. For k 2 and n 7 the root
                // reaches 1 and 2, node 1 reaches 3 and 5, node 2 reaches 4 and 6, and stride 4
                // leads outside. Indexing seen[c] relies on children() staying below n.
                for (int c : kids) {
                    ++seen[c];
                    todo.push_back({c, a * k});
                }
            }
            for (int i = 0; i < n; ++i) EXPECT_EQ(seen[i], 1) << "k " << k << " n " << n << " node " << i;
        }
}

TEST(HierTree, AFailedHopReportsItsWholeSubtree) {
    HierarchicalCommunique m(2, 4, 1);
    m.destination(names(7));
    // The pointer is kept because failSubtree() records its errors in the payload, and that is
    // where the test reads them.
    HierJobCmd *cmd = new HierJobCmd();
    m.data(cmd);
    // Node 1 has stride 2, so its children are 3 and 5. Their stride is 4, and 3 + 4 is already
    // past the last index 6, which makes three errors. No fanout is set here, so the test depends
    // on the default one reaching both children.
    m.failSubtree(1, 2);
    struct Want {
        const char *machine;
        int code;
    } want[] = {{"m1", HIC_NOT_REACHED},
                {"m3", HIC_NOT_REACHED | HIC_ABOVE_FAILED},
                {"m5", HIC_NOT_REACHED | HIC_ABOVE_FAILED}};
    ASSERT_EQ(cmd->errorCount(), 3);
    for (int i = 0; i < 3; ++i) {
        string machine;
        int code = 0;
        ASSERT_TRUE(cmd->getErrorMachine(i, machine, code));
        EXPECT_STREQ(machine.chars(), want[i].machine);
        EXPECT_EQ(code, want[i].code);
    }
    string machine;
    int code;
    // An index equal to the count is past the end and gives false, so the variables behind it are
    // not looked at.
    EXPECT_FALSE(cmd->getErrorMachine(3, machine, code));
    string text;
    HierarchicalData::hicErrorString(HIC_NOT_REACHED, text);
    EXPECT_STREQ(text.chars(), "the node could not be reached");
    // When both bits are set the text speaks of the node above, not of the node itself.
    HierarchicalData::hicErrorString(HIC_NOT_REACHED | HIC_ABOVE_FAILED, text);
    EXPECT_STREQ(text.chars(), "a node above it could not be reached");
    // The delivery status sits above the low eight bits of the code: 128 << 8 comes back in the
    // text as 128.
    HierarchicalData::hicErrorString(HIC_DELIVERY_FAILED | (128 << 8), text);
    EXPECT_STREQ(text.chars(), "the delivery failed on the node (status 128)");
    // Unlike a process exit status, 0 does not count as success here.
    for (int st : {1, 2, 3, 16, 17}) EXPECT_TRUE(HierarchicalData::deliverySucceeded(st)) << st;
    for (int st : {0, 4, 8, 128, 256}) EXPECT_FALSE(HierarchicalData::deliverySucceeded(st)) << st;
}

// Encodes a message as a hop sends it to node `index`.
std::string encoded(HierarchicalCommunique &m) {
    CvMemStream ms;
    ms.encode();
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in
    // a function that returns one.
    EXPECT_TRUE(m.route(ms));
    // The length is passed explicitly since the encoded bytes can hold zeros. The copy outlives
    // the local stream.
    return std::string(ms.data(), ms.size());
}

TEST(HierMessage, PayloadsTravelWithTheirFields) {
    // Both tests that decode a whole message call this first: the receiver starts without a
    // payload and has to make one of the right type from the bytes.
    cv_register_hier_types();
    HierarchicalCommunique m(2, 4, 0);
    m.destination(names(7));
    m.originator(string("schedd-host"));
    m.fanout(2);
    HierJobCmd *cmd = new HierJobCmd();
    cmd->set(string("h.1.0"), 56, 1700000000);
    cmd->setNotOrdered({string("m6")});
    m.data(cmd);
    // Index 1, stride 2, level 1, parent m0. With fanout 2 among 7 nodes this place has the
    // children 3 and 5, which childCount() must find again on the receiving side.
    m.place(1, 2, 1, string("m0"));
    const std::string bytes = encoded(m);
    CvMemStream in(bytes.data(), bytes.size());
    in.decode();
    // Built with zeros, so the origin 2 and the kind 4 checked below can come from nowhere but the
    // stream.
    HierarchicalCommunique back(0, 0, 0);
    ASSERT_TRUE(back.route(in));
    EXPECT_EQ(back.origin(), 2);
    EXPECT_EQ(back.destinationKind(), 4);
    EXPECT_STREQ(back.originator().chars(), "schedd-host");
    EXPECT_EQ(back.index(), 1);
    EXPECT_EQ(back.level(), 1);
    EXPECT_STREQ(back.parent().chars(), "m0");
    EXPECT_EQ(back.childCount(), 2);  // m3 and m5
    HierJobCmd *got = dynamic_cast<HierJobCmd *>(back.data());
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got->stepId().chars(), "h.1.0");
    EXPECT_EQ(got->command(), 56);
    EXPECT_EQ(got->dispatchTime(), 1700000000);
    ASSERT_NE(got->notOrdered(), nullptr);
    EXPECT_STREQ((*got->notOrdered())[0].chars(), "m6");
    // Cut anywhere, the message fails cleanly.
    for (size_t cut = 0; cut < bytes.size(); cut += 3) {
        CvMemStream part(bytes.data(), cut);
        part.decode();
        HierarchicalCommunique half(0, 0, 0);
        EXPECT_FALSE(half.route(part)) << cut;
    }
    // A place outside the list is refused.
    m.place(7, 1, 0, string());
    const std::string outside = encoded(m);
    CvMemStream in2(outside.data(), outside.size());
    in2.decode();
    HierarchicalCommunique refused(0, 0, 0);
    EXPECT_FALSE(refused.route(in2));
}

TEST(HierMessage, AStartOrderCarriesItsJob) {
    cv_register_hier_types();
    HierarchicalCommunique m(2, 4, 1);
    m.destination(names(1));
    JobStartOrder *order = new JobStartOrder(1);
    Job *job = new Job();
    job->set_id(string("h.2"));
    JobStep *step = new JobStep();
    step->set_id(string("h.2.0"));
    step->set_dispatch_time(1700000001);
    step->addMachineStatus("m0")->state(Status::PENDING);
    job->addStep(step);
    order->setJob(job);
    order->setStepId(string("h.2.0"));
    m.data(order);
    // The root's place: index 0 and an empty parent name.
    m.place(0, 1, 0, string());
    const std::string bytes = encoded(m);
    CvMemStream in(bytes.data(), bytes.size());
    in.decode();
    HierarchicalCommunique back(0, 0, 0);
    ASSERT_TRUE(back.route(in));
    JobStartOrder *got = dynamic_cast<JobStartOrder *>(back.data());
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got->stepId().chars(), "h.2.0");
    ASSERT_NE(got->job(), nullptr);
    UiLink<Step> *c = nullptr;
    Step *s = got->job()->getFirstStep(c);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->dispatch_time(), 1700000001);
    // The machine status added to the step must survive two levels of nesting, inside the step and
    // inside the job.
    EXPECT_NE(s->machineStatus("m0"), nullptr);
}

TEST(HierStatusListTest, RoundTripAndRefusals) {
    HierStatusList l;
    l.findOrAdd("b", false)->state(Status::READY);
    l.findOrAdd("a", true)->state(Status::RUNNING);
    EXPECT_EQ(l.count(), 2);
    // "a" stands first although it was added second.
    EXPECT_STREQ(l.at(0).machine.chars(), "a");
    // Asking for a name that is already listed gives its existing entry, with the state untouched.
    EXPECT_EQ(l.findOrAdd("b", true)->state(), Status::READY);
    CvMemStream ms;
    ms.encode();
    ASSERT_TRUE(l.route(ms));
    const std::string bytes(ms.data(), ms.size());
    {
        CvMemStream in(bytes.data(), bytes.size());
        in.decode();
        HierStatusList back;
        ASSERT_TRUE(back.route(in));
        ASSERT_EQ(back.count(), 2);
        EXPECT_EQ(back.find("a")->state(), Status::RUNNING);
        EXPECT_EQ(back.find("b")->state(), Status::READY);
        EXPECT_EQ(back.find("c"), nullptr);
    }
    // Cut anywhere, the list fails cleanly.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        CvMemStream in(bytes.data(), cut);
        in.decode();
        HierStatusList back;
        EXPECT_FALSE(back.route(in)) << cut;
    }
    // A count below 0 or above the bound is refused before anything is read.
    for (int n : {-1, int(HierStatusList::MAX_ENTRIES) + 1}) {
        CvMemStream out;
        out.encode();
        // Nothing but the count is written, so no entries follow it.
        out.route(n);
        CvMemStream in(out.data(), out.size());
        in.decode();
        HierStatusList back;
        EXPECT_FALSE(back.route(in)) << n;
        EXPECT_EQ(back.count(), 0);
    }
}

TEST(HierErrors, TheErrorListTravelsAndIsBounded) {
    HierJobCmd a;
    a.addError(string("m1"), HIC_NOT_REACHED);
    a.addError(string("m3"), HIC_NOT_REACHED | HIC_ABOVE_FAILED);
    CvMemStream ms;
    ms.encode();
    // The same routeErrors() writes or reads depending on whether the stream was set to encode or
    // decode.
    ASSERT_TRUE(a.routeErrors(ms));
    CvMemStream in(ms.data(), ms.size());
    in.decode();
    HierJobCmd b;
    ASSERT_TRUE(b.routeErrors(in));
    ASSERT_EQ(b.errorCount(), 2);
    string m;
    int code;
    b.getErrorMachine(1, m, code);
    EXPECT_STREQ(m.chars(), "m3");
    EXPECT_EQ(code, HIC_NOT_REACHED | HIC_ABOVE_FAILED);
    CvMemStream big;
    big.encode();
    // One more than the bound is the smallest count that has to be refused.
    int n = HierarchicalData::MAX_ERRORS + 1;
    big.route(n);
    CvMemStream in2(big.data(), big.size());
    in2.decode();
    HierJobCmd c;
    EXPECT_FALSE(c.routeErrors(in2));
}

}  // namespace
