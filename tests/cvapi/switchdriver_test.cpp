// A step's switch tables made from its placement's windows, and the
// stand-in switch driver's loads, unloads and cleans of one adapter's
// entries, with the failures its control file asks for (an adapter that
// itself failed answers below 0 and keeps the windows as bad).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cvapi/base/CvError.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/SwitchTable.h"

namespace {

// Copies the elements into a std::vector, which gtest can compare and print. The cast lets a const
// Vector be indexed through the non-const operator; the elements are only read.
std::vector<int> ints(const Vector<int> &v) {
    std::vector<int> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(const_cast<Vector<int> &>(v)[i]);
    return out;
}

// Makes an adapter on the heap. One test hands it to a machine with addAdapter(), the others keep
// it in a unique_ptr.
CvSwitchAdapter *new_switch(const char *name, int network, int id, int windows) {
    CvSwitchAdapter *a = new CvSwitchAdapter();
    a->setAdapterName(name);
    a->setNetworkType("switch");
    a->setNetworkId(network);
    a->setAdapterId(id);
    a->setTotalWindows(windows);
    return a;
}

TEST(SwitchTableBuild, OneTablePerProtocolAndNetworkWithAnEntryPerUserSpaceWindow) {
    // Two machines, each with its switch adapter (ids 1 and 2, network 7):
    // the placement serves MPI in user space on both and MPI over IP.
    CvMachine *m[2] = {new CvMachine(string("a")), new CvMachine(string("b"))};
    // The test holds its own reference on each machine until its last line, so both stay alive
    // through the checks.
    for (CvMachine *x : m) x->get_ref("test");
    JobStep step;
    step.set_id("a.1.0");
    Node *n = new Node();
    n->addTask(new Task());
    step.addNode(n);
    AdapterReq us(string("switch"), string("MPI"), AdapterReq::SHARED, AdapterReq::MODE_US, 1);
    AdapterReq kemu(string("switch"), string("KEMU"), AdapterReq::SHARED, AdapterReq::MODE_US, 1);
    AdapterReq ip(string("switch"), string("MPI"), AdapterReq::SHARED, AdapterReq::MODE_IP, 1);
    for (int i = 0; i < 2; ++i) {
        CvSwitchAdapter *a = new_switch("sw0", 7, i + 1, 4);
        m[i]->addAdapter(a);
        NodeMachineUsage *u = n->addMachine(m[i], 1);
        // Windows are handed out in order: us takes 0 and 1 on each adapter, ip takes none, and so
        // kemu gets window 2 on the second adapter. If ip used up a window, the KEMU check below
        // would find 3.
        ASSERT_EQ(a->service(us, u, 2, nullptr, 0, 0), nullptr);
        ASSERT_EQ(a->service(ip, u, 1, nullptr, 0, 0), nullptr);
        if (i == 1) {
            ASSERT_EQ(a->service(kemu, u, 1, nullptr, 0, 0), nullptr);
        }
    }
    step.buildSwitchTable();
    // Built twice, the step keeps one set.
    step.buildSwitchTable();
    ASSERT_EQ(step.switchTables().count(), 2);
    // A null link starts the walk and next() moves it on. The checks depend on the order, MPI
    // before KEMU.
    UiLink<CvSwitchTable> *c = nullptr;
    CvSwitchTable *mpi = step.switchTables().next(c);
    CvSwitchTable *k = step.switchTables().next(c);
    EXPECT_STREQ(mpi->tableProtocol().chars(), "MPI");
    EXPECT_EQ(ints(mpi->networkIds()), std::vector<int>{7});
    // The two lists run in parallel with one entry per window: (1,0), (1,1), (2,0), (2,1).
    // windowsOf(2) picks the windows whose adapter id is 2.
    EXPECT_EQ(ints(mpi->adapterIds()), (std::vector<int>{1, 1, 2, 2}));
    EXPECT_EQ(ints(mpi->windowIds()), (std::vector<int>{0, 1, 0, 1}));
    EXPECT_EQ(ints(mpi->windowsOf(2)), (std::vector<int>{0, 1}));
    EXPECT_STREQ(k->tableProtocol().chars(), "KEMU");
    EXPECT_EQ(ints(k->adapterIds()), std::vector<int>{2});
    EXPECT_EQ(ints(k->windowIds()), std::vector<int>{2});
    // A table of one adapter id gives it every window.
    CvSwitchTable one;
    // The lists differ in length here, so they cannot be paired by position: the single id 3
    // stands for both windows, and an id that is not listed gets none.
    one.adapterIds().insert(3);
    one.windowIds().insert(5);
    one.windowIds().insert(6);
    EXPECT_EQ(ints(one.windowsOf(3)), (std::vector<int>{5, 6}));
    EXPECT_TRUE(ints(one.windowsOf(1)).empty());
    for (CvMachine *x : m) x->rel_ref("test");
}

// Gives each test its own directory for the driver's files, one adapter and one table. control()
// writes the failures the driver is to produce, windows() reads back the state it recorded in its
// file, and bad() asks the adapter object which windows it holds as bad.
class SwitchDriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp() writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/cv_swdrv.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        CvSwitchDriver::setDirectory(string((dir + "/adapters").c_str()));
        adapter.reset(new_switch("sw0", 7, 2, 8));
        step.set_id("h.1.0");
        // Windows 0 and 1 on adapter 2, window 0 on adapter 1.
        table.setProtocol(string("MPI"));
        table.networkIds().insert(7);
        // The lists pair by position: (1,0), (2,0), (2,1). The adapter under test has id 2 and so
        // owns the last two entries.
        for (int id : {1, 2, 2}) table.adapterIds().insert(id);
        for (int w : {0, 0, 1}) table.windowIds().insert(w);
    }
    void TearDown() override {
        // The directory is set through a static call and outlives the fixture, so it is changed
        // before the tree is removed.
        CvSwitchDriver::setDirectory(string(""));
        std::string cmd = "rm -rf " + dir;
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string windows() {
        std::ifstream in(dir + "/adapters/sw0.windows");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void control(const std::string &lines) { std::ofstream(dir + "/adapters/sw0.control") << lines; }
    std::vector<int> bad() {
        SimpleVector<int> b(0, 5);
        adapter->windowIds().badWindows(b);
        std::vector<int> out;
        for (int i = 0; i < b.size(); ++i) out.push_back(b[i]);
        return out;
    }

    std::string dir;
    std::unique_ptr<CvSwitchAdapter> adapter;
    JobStep step;
    CvSwitchTable table;
};

TEST_F(SwitchDriverTest, AnAdapterLoadsItsOwnEntriesAndUnloadsOrCleansThemWindowByWindow) {
    string error;
    ASSERT_EQ(adapter->loadSwitchTable(step, table, error), 0) << error.chars();
    // The entry of adapter 1 must not be loaded here. Searching for a run of lines leaves the rest
    // of the file open.
    EXPECT_NE(windows().find("0 loaded h.1.0\n1 loaded h.1.0\n2 free -\n"), std::string::npos) << windows();
    ASSERT_EQ(adapter->unloadWindow(step, 1, error), 0);
    EXPECT_NE(windows().find("0 loaded h.1.0\n1 free -\n"), std::string::npos) << windows();
    // An unload names the step, a clean only the window: here it frees a window that is still
    // loaded.
    ASSERT_EQ(adapter->cleanWindow(0, error), 0);
    EXPECT_NE(windows().find("0 free -\n1 free -\n"), std::string::npos) << windows();
    EXPECT_TRUE(bad().empty());
}

TEST_F(SwitchDriverTest, AFailureOfTheAdapterItselfAnswersBelowZeroAndKeepsItsWindowsAsBad) {
    // A "fail" line makes the named operation answer above 0 and marks no window. A "broken" line
    // makes it answer below 0 and marks the windows concerned: both windows of a load, but only
    // window 1 for the clean of window 1.
    struct Case {
        const char *control;
        int load, unload, clean;  // the answers' signs
        std::vector<int> bad;
    } cases[] = {
        {"fail load 1 no room\n", 1, 0, 0, {}},
        {"broken load 0 link lost\n", -1, 0, 0, {0, 1}},
        {"fail unload 0 busy\nbroken clean 0 gone\n", 0, 1, -1, {1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.control);
        // The rows share one adapter, so the bad windows 0 and 1 of the second row would otherwise
        // show up in the third.
        adapter->windowIds().resetBadWindows();
        control(c.control);
        string error;
        const int load = adapter->loadSwitchTable(step, table, error);
        EXPECT_EQ(load > 0 ? 1 : load < 0 ? -1 : 0, c.load) << error.chars();
        const int unload = adapter->unloadWindow(step, 1, error);
        EXPECT_EQ(unload > 0 ? 1 : unload < 0 ? -1 : 0, c.unload);
        const int clean = adapter->cleanWindow(1, error);
        EXPECT_EQ(clean > 0 ? 1 : clean < 0 ? -1 : 0, c.clean);
        EXPECT_EQ(bad(), c.bad);
        if (c.load == 1) {
            EXPECT_EQ(adapter->requiresAllTables(), 1);
        }
        // The unload and clean above touch window 1 only; window 0 is freed here for the next
        // row's load.
        adapter->cleanWindow(0, error);
    }
}

// The daemon polls its adapters' status all the while: a poll that takes
// nothing from the control file leaves it as it stands, so a failure
// written for the next load, however the poll falls beside the writing,
// is met by that load.
TEST_F(SwitchDriverTest, AStatusPollBesideTheWritingOfTheControlFileLosesNoLine) {
    std::atomic<bool> done(false);
    std::thread poll([&] {
        // The poller has an adapter object of its own with the same name, so the two threads meet
        // at the driver's files and not in one object.
        std::unique_ptr<CvSwitchAdapter> same(new_switch("sw0", 7, 2, 8));
        string error;
        while (!done) {
            same->refreshStatus(error);
            std::this_thread::yield();
        }
    });
    // Misses are counted and judged after the join. A fatal assertion inside the loop would leave
    // the function with the thread still joinable, and its destructor would end the program.
    int missed = 0, first = -1;
    for (int i = 0; i < 400; ++i) {
        // The stream is a temporary inside control() and is closed before control() returns, so
        // the line is written out before the load starts.
        control("fail load 1 window 0 is busy\n");
        string error;
        if (adapter->loadSwitchTable(step, table, error) != 1) {
            if (first < 0) first = i;
            ++missed;
            // A load that met no failure has taken its windows; they are freed so that one miss
            // does not spoil the rounds after it.
            adapter->cleanWindow(0, error);
            adapter->cleanWindow(1, error);
        } else {
            EXPECT_STREQ(error.chars(), "window 0 is busy");
        }
    }
    // Must come before the join, as the poller runs until it sees the flag.
    done = true;
    poll.join();
    EXPECT_EQ(missed, 0) << "the first load that met no failure: " << first;
}

}  // namespace
