// A step's machines with its status on each: the wire form (40130, one
// machine status record per machine) byte for byte, the machine objects the
// pairs hold (the process's own where it keeps a directory), their
// references, and the reordering the job queue daemon does at a start.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cvapi/model/Machine.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/Step.h"
#include "cvapi/queuefile/JobQueue.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

std::string hex_of(CvMemStream &s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const char *p = s.data();
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string bytes_of_hex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// A step as a job queue file holds one: two machines, each with a state,
// the first with an exit status and a message.
void fill(JobStep &step) {
    step.set_id("h.7.0");
    step.set_number(0);
    Status *a = step.addMachineStatus("m1.example");
    a->state(Status::RUNNING);
    a->exitStatus(3);
    a->setMessage("started", Status::MSG_INFO);
    step.addMachineStatus("m2.example")->state(Status::PENDING);
}

// The form stored queue files and every peer read: it must not change.
const char kGolden[] =
    "000000110000003200009c410000002500000005682e372e3000000000009c4300000026000000000000000000009cc20000"
    "00110000004500010d89000000250000000a6d312e6578616d706c65000000010d8a000000110000003a0000e2910000001d"
    "000000040000e2920000001d000000000000e2930000001d000000000000e2940000001d000000030000e2950000001d0000"
    "00000000e2960000001d000000000000e29700000037000000010000000773746172746564000000e2980000003800000001"
    "000000000000e2990000001d000000000000e29a0000001d000000000000e29b00000011000000410000fde9000000260000"
    "0000000000000000fdea0000002600000000000000000000fdeb0000002600000000000000000000fdec0000002600000000"
    "000000000000fded0000002600000000000000000000fdee0000002600000000000000000000fdef00000026000000000000"
    "00000000fdf00000002600000000000000000000fdf10000002600000000000000000000fdf2000000260000000000000000"
    "0000fdf30000002600000000000000000000fdf40000002600000000000000000000fdf50000002600000000000000000000"
    "fdf60000002600000000000000000000fdf70000002600000000000000000000fdf80000002600000000000000000000fdf9"
    "0000002600000000000000000000fdfa0000002600000000000000000000fdfb000000260000000000000000000000000000"
    "e29c00000011000000410000fde90000002600000000000000000000fdea0000002600000000000000000000fdeb00000026"
    "00000000000000000000fdec0000002600000000000000000000fded0000002600000000000000000000fdee000000260000"
    "0000000000000000fdef0000002600000000000000000000fdf00000002600000000000000000000fdf10000002600000000"
    "000000000000fdf20000002600000000000000000000fdf30000002600000000000000000000fdf400000026000000000000"
    "00000000fdf50000002600000000000000000000fdf60000002600000000000000000000fdf7000000260000000000000000"
    "0000fdf80000002600000000000000000000fdf90000002600000000000000000000fdfa0000002600000000000000000000"
    "fdfb000000260000000000000000000000000000e29e0000001b00000000000000000000e29f0000001b0000000000000000"
    "000000000000000000009cc2000000110000004500010d89000000250000000a6d322e6578616d706c65000000010d8a0000"
    "00110000003a0000e2910000001d000000010000e2920000001d000000000000e2930000001d000000000000e2940000001d"
    "000000000000e2950000001d000000000000e2960000001d000000000000e29700000037000000000000e298000000380000"
    "00000000e2990000001d000000000000e29a0000001d000000000000e29b00000011000000410000fde90000002600000000"
    "000000000000fdea0000002600000000000000000000fdeb0000002600000000000000000000fdec00000026000000000000"
    "00000000fded0000002600000000000000000000fdee0000002600000000000000000000fdef000000260000000000000000"
    "0000fdf00000002600000000000000000000fdf10000002600000000000000000000fdf20000002600000000000000000000"
    "fdf30000002600000000000000000000fdf40000002600000000000000000000fdf50000002600000000000000000000fdf6"
    "0000002600000000000000000000fdf70000002600000000000000000000fdf80000002600000000000000000000fdf90000"
    "002600000000000000000000fdfa0000002600000000000000000000fdfb000000260000000000000000000000000000e29c"
    "00000011000000410000fde90000002600000000000000000000fdea0000002600000000000000000000fdeb000000260000"
    "0000000000000000fdec0000002600000000000000000000fded0000002600000000000000000000fdee0000002600000000"
    "000000000000fdef0000002600000000000000000000fdf00000002600000000000000000000fdf100000026000000000000"
    "00000000fdf20000002600000000000000000000fdf30000002600000000000000000000fdf4000000260000000000000000"
    "0000fdf50000002600000000000000000000fdf60000002600000000000000000000fdf70000002600000000000000000000"
    "fdf80000002600000000000000000000fdf90000002600000000000000000000fdfa0000002600000000000000000000fdfb"
    "000000260000000000000000000000000000e29e0000001b00000000000000000000e29f0000001b00000000000000000000"
    "00000000000000000000";

// A process-wide machine directory for the tests that install one.
std::map<std::string, CvMachine *> g_directory;
CvMachine *find_in_directory(const string &name, const char *label) {
    CvMachine *&m = g_directory[name.chars()];
    if (m == nullptr) {
        m = new CvMachine(name);
        m->get_ref("directory");
    }
    m->get_ref(label);
    return m;
}

struct DirectoryScope {
    DirectoryScope() { Machine::_findFcn = find_in_directory; }
    ~DirectoryScope() {
        Machine::_findFcn = nullptr;
        for (auto &e : g_directory) e.second->rel_ref("directory");
        g_directory.clear();
    }
};

TEST(StepMachines, WireFormIsByteForByteTheStoredOne) {
    JobStep step;
    fill(step);
    CvMemStream s;
    ASSERT_TRUE(step.route(s));
    EXPECT_EQ(hex_of(s), kGolden);

    // Read back: the same machines in order, with their statuses; and
    // written again, the same bytes.
    const std::string bytes = bytes_of_hex(kGolden);
    CvMemStream in(bytes.data(), bytes.size());
    in.decode();
    Element *e = nullptr;
    ASSERT_TRUE(Element::route_decode(in, e));
    Step *back = dynamic_cast<Step *>(e);
    ASSERT_NE(back, nullptr);
    StepMachineCursor c;
    CvMachine *m = back->getFirstMachine(c);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name().chars(), "m1.example");
    EXPECT_EQ(Step::statusAt(c)->state(), Status::RUNNING);
    EXPECT_EQ(Step::statusAt(c)->exitStatus(), 3);
    EXPECT_EQ(Step::statusAt(c)->messageCount(), 1);
    m = back->getNextMachine(c);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name().chars(), "m2.example");
    EXPECT_EQ(Step::statusAt(c)->state(), Status::PENDING);
    EXPECT_EQ(back->getNextMachine(c), nullptr);
    CvMemStream again;
    ASSERT_TRUE(back->route(again));
    EXPECT_EQ(hex_of(again), kGolden);
    Element::free_decoded(e);
}

// Decoding into the daemon's step: pairs take the process's own machine
// objects, one reference each, given back with the pair; an entry for a
// machine the step has updates its Status in place.
TEST(StepMachines, PairsHoldTheDirectoryMachinesAndGiveThemBack) {
    DirectoryScope scope;
    JobStep sent;
    fill(sent);
    // The sender's pairs already took the directory's machines.
    ASSERT_EQ(g_directory.size(), 2u);
    CvMachine *m1 = g_directory["m1.example"];
    CvMachine *m2 = g_directory["m2.example"];
    EXPECT_EQ(m1->display_ref(), 2);  // the directory and the sender's pair
    {
        JobStep mine;
        mine.set_id("h.7.0");
        Status *kept = mine.addMachineStatus("m2.example");
        EXPECT_EQ(m2->display_ref(), 3);
        Element *into = &mine;
        {
            CvMemStream s;
            ASSERT_TRUE(sent.route(s));
            s.decode();
            ASSERT_TRUE(Element::route_decode(s, into));
        }
        ASSERT_EQ(mine.machineStatusCount(), 2);
        EXPECT_EQ(mine.machineStatus("m2.example"), kept);
        EXPECT_EQ(kept->state(), Status::PENDING);
        StepMachineCursor c;
        EXPECT_EQ(mine.getFirstMachine(c), m2);  // the step's own order stays
        EXPECT_EQ(mine.getNextMachine(c), m1);
        EXPECT_EQ(Step::statusAt(c)->state(), Status::RUNNING);
        EXPECT_EQ(m1->display_ref(), 3);
        EXPECT_EQ(m2->display_ref(), 3);
    }
    EXPECT_EQ(m1->display_ref(), 2);
    EXPECT_EQ(m2->display_ref(), 2);
}

// Without a directory each pair holds a machine of its own, which goes
// with the pair.
TEST(StepMachines, WithoutADirectoryPairsOwnTheirMachines) {
    JobStep a, b;
    a.addMachineStatus("m1.example");
    b.addMachineStatus("m1.example");
    StepMachineCursor ca, cb;
    CvMachine *ma = a.getFirstMachine(ca), *mb = b.getFirstMachine(cb);
    ASSERT_NE(ma, nullptr);
    ASSERT_NE(mb, nullptr);
    EXPECT_NE(ma, mb);
    EXPECT_EQ(ma->display_ref(), 1);
    EXPECT_STREQ(ma->name().chars(), "m1.example");
}

// setMachines: the machines the negotiator gave a step, in its order; a
// machine the step had keeps its Status (the same record), others come new
// in state 0, the rest go.
TEST(StepMachines, SetMachinesKeepsStatusesInTheNewOrder) {
    struct Case {
        std::vector<std::string> before, after;
    } cases[] = {
        {{}, {"a", "b"}}, {{"a", "b", "c"}, {"c", "a"}}, {{"a"}, {"a"}}, {{"a", "b"}, {"x"}},
        {{"a", "b"}, {}},
    };
    DirectoryScope scope;
    for (const Case &k : cases) {
        JobStep step;
        std::map<std::string, Status *> had;
        for (const std::string &m : k.before) {
            had[m] = step.addMachineStatus(m.c_str());
            had[m]->state(Status::RUNNING);
        }
        std::vector<string> names;
        for (const std::string &m : k.after) names.push_back(string(m.c_str()));
        step.setMachines(names);
        ASSERT_EQ(step.machineStatusCount(), static_cast<int>(k.after.size()));
        StepMachineCursor c;
        size_t i = 0;
        for (CvMachine *m = step.getFirstMachine(c); m != nullptr; m = step.getNextMachine(c), ++i) {
            EXPECT_EQ(m->name().chars(), k.after[i]);
            EXPECT_EQ(m, g_directory[k.after[i]]);
            auto it = had.find(k.after[i]);
            if (it != had.end()) {
                EXPECT_EQ(Step::statusAt(c), it->second) << k.after[i];
            } else {
                EXPECT_EQ(Step::statusAt(c)->state(), 0) << k.after[i];
            }
        }
        for (const std::string &m : k.before) {
            if (std::find(k.after.begin(), k.after.end(), m) == k.after.end()) {
                EXPECT_EQ(g_directory[m]->display_ref(), 1) << m;  // the directory's alone
            }
        }
    }
}

// What earlier dispatches used is the step's own record: it is written to
// the job queue file and the history and read back from them, and never
// sent to the daemons the step goes to.
TEST(StepMachines, EarlierDispatchesTravelOnlyInTheStepsOwnRecords) {
    struct Case {
        unsigned flag;
        int kept;
    } cases[] = {{unsigned(JobQueue::ROUTE_FLAG), 1},
                 {unsigned(Step::HISTORY_ROUTE_FLAG), 1},
                 {0x23000003u, 0},
                 {0u, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flag);
        JobStep step;
        step.set_id("h.1.0");
        Status earlier;
        earlier.state(Status::VACATED);
        DispatchUsage *u = new DispatchUsage();
        u->jobUsage().utime_sec = 7;
        earlier.dispatchUsage(u);
        step.keepEarlierDispatch(string("m1.example"), earlier);
        step.addMachineStatus("m1.example")->state(Status::COMPLETED);
        CvMemStream s;
        s.set_route_flag(c.flag);
        ASSERT_TRUE(step.route(s));
        CvMemStream in(s.data(), s.size());
        in.set_route_flag(c.flag);
        in.decode();
        Element *e = nullptr;
        ASSERT_TRUE(Element::route_decode(in, e));
        Step *back = dynamic_cast<Step *>(e);
        ASSERT_NE(back, nullptr);
        ASSERT_EQ(back->earlierDispatchCount(), c.kept);
        if (c.kept) {
            MachineStatus *ms = back->earlierDispatch(0);
            EXPECT_STREQ(ms->machineName().chars(), "m1.example");
            EXPECT_EQ(ms->status()->state(), Status::VACATED);
            ASSERT_NE(ms->status()->dispatchUsage(), nullptr);
            EXPECT_EQ(ms->status()->dispatchUsage()->jobUsage().utime_sec, 7);
        }
        Element::free_decoded(e);
    }
}

}  // namespace
