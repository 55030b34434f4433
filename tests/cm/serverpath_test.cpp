// The server path: the outcome of update_serverpath and its thread for each
// combination of membership, availability and MACHPRIO change; one thread
// per pending change; ordering by MACHPRIO then name; assignments released
// when a machine leaves.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/Expr.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/threads/Thread.h"

#include "tests/support/cm_testutil.h"

namespace {

cm &theProcess() {
    static cm *p = [] {
        static cmtest::TempDir d("cm-spath");
        EXPECT_TRUE(
            cmtest::configureIn(d.path, cmtest::kDefaultStanzas, "MACHPRIO = 100 - (10 * LoadAvg)\n"));
        cm *c = cmtest::newProcess();
        c->Max_CM_cycle_delay = 5;
        return c;
    }();
    return *p;
}

std::atomic<int> g_released{0};
void count_release(cmMachine *) { g_released.fetch_add(1); }

// A machine that an execution daemon reported: up, Idle, with starters and
// a START expression that follows `start_ok`.
struct PathMachine {
    explicit PathMachine(const std::string &name) : m(new cmMachine()) {
        theProcess();
        m->init(name.c_str());
        m->get_ref("test");
        m->_run_policy = new CvRunpolicy();
        m->_run_policy->set_start(scan("START = CustomMetric == 1"));
        m->machine_max_starters = 2;
        m->clearFlag(cmMachine::INITIATORS_UNVERIFIED);
        m->set_startd_state("Idle");
        m->setFlag(cmMachine::STARTD_UP);
        setStart(true);
    }
    ~PathMachine() {
        // Off the path before the machine goes.
        if (m->testFlag(cmMachine::ON_SERVERPATH)) {
            m->set_startd_state("Down");
            report();
            settle();
        }
        m->rel_ref("test");
    }
    void setStart(bool ok) { m->set_custom_metric(ok ? 1 : 0); }
    void setLoad(float load) { m->adjusted_loadavg = load; }
    // update_serverpath as a report calls it.
    void report() {
        CM_MACHINE_LOCK(m);
        m->update_serverpath();
        CM_MACHINE_UNLOCK(m);
    }
    // Waits until no move is pending and the thread (if any) is done: the
    // thread holds "serverpath" for writing until it ends.
    bool settle() {
        cm &p = theProcess();
        for (int i = 0; i < 5000; ++i) {
            CV_READ_LOCK(p.serverpath.lock(), "serverpath");
            CM_MACHINE_LOCK(m);
            const bool done = !m->testFlag(cmMachine::SERVERPATH_CHANGE) && m->machprio == m->new_machprio;
            CM_MACHINE_UNLOCK(m);
            CV_UNLOCK(p.serverpath.lock(), "serverpath");
            if (done) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    bool inTree() {
        cm &p = theProcess();
        CV_READ_LOCK(p.serverpath.lock(), "serverpath");
        cmMachine *f = p.serverpath.do_find(m);
        if (f != nullptr) f->rel_ref(nullptr);
        CV_UNLOCK(p.serverpath.lock(), "serverpath");
        return f == m;
    }
    cmMachine *operator->() { return m; }
    cmMachine *m;
};

std::vector<std::string> pathNames() {
    cm &p = theProcess();
    std::vector<std::string> out;
    CV_READ_LOCK(p.serverpath.lock(), "serverpath");
    p.serverpath.do_scan(
        [](cmMachine *m, void *v, void *) {
            static_cast<std::vector<std::string> *>(v)->push_back(m->name().chars());
        },
        &out);
    CV_UNLOCK(p.serverpath.lock(), "serverpath");
    return out;
}

}  // namespace

// The custom metric stands in for a START condition the test can flip; the
// START expression reads it under this name.
TEST(ServerPath, OutcomeTable) {
    struct Row {
        const char *what;
        bool start_on;   // before: on the path
        bool available;  // now
        bool change;     // MACHPRIO changes
        bool on_after;
        int released;  // release_assigned calls
        bool cycle;    // negotiation cycle requested
    } rows[] = {
        {"off, not available", false, false, false, false, 0, false},
        {"off, not available, new prio", false, false, true, false, 0, false},
        {"off, available: joins", false, true, false, true, 0, true},
        {"off, available, new prio: joins", false, true, true, true, 0, true},
        {"on, available, same prio: stays", true, true, false, true, 0, false},
        {"on, available, new prio: moves", true, true, true, true, 0, false},
        {"on, not available: leaves", true, false, false, false, 1, false},
        {"on, not available, new prio: leaves", true, false, true, false, 1, false},
    };
    cm &p = theProcess();
    cmMachine::release_assigned = count_release;
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        PathMachine m("sp-row-" + std::to_string(n++));
        m.setLoad(1.0f);
        if (r.start_on) {
            m.report();
            ASSERT_TRUE(m.settle());
            ASSERT_TRUE(m->testFlag(cmMachine::ON_SERVERPATH));
            EXPECT_FLOAT_EQ(m->machprio, 90.0f);
        }
        p.cycle_event.reset();
        g_released = 0;

        m.setStart(r.available);
        if (r.change) m.setLoad(2.0f);
        m.report();
        ASSERT_TRUE(m.settle());

        EXPECT_EQ(m->testFlag(cmMachine::ON_SERVERPATH), r.on_after);
        EXPECT_EQ(m.inTree(), r.on_after) << "flag and tree agree";
        EXPECT_FALSE(m->testFlag(cmMachine::SERVERPATH_CHANGE));
        const float expect = r.change ? 80.0f : 90.0f;
        EXPECT_FLOAT_EQ(m->machprio, expect);
        EXPECT_FLOAT_EQ(m->machprio, m->new_machprio);
        EXPECT_EQ(g_released.load(), r.released);
        EXPECT_EQ(p.cycle_event.posted() != 0, r.cycle);
    }
    cmMachine::release_assigned = nullptr;
}

TEST(ServerPath, NeverAvailableStartsNoThread) {
    PathMachine m("sp-never");
    m.setStart(false);
    const int before = Thread::running_count();
    for (int i = 0; i < 3; ++i) m.report();
    EXPECT_EQ(Thread::running_count(), before);
    EXPECT_FALSE(m->testFlag(cmMachine::ON_SERVERPATH | cmMachine::SERVERPATH_CHANGE));
    EXPECT_FLOAT_EQ(m->machprio, m->new_machprio);
}

TEST(ServerPath, TwoChangesBeforeTheThreadRunsStartOneThread) {
    cm &p = theProcess();
    PathMachine m("sp-twice");
    m.setLoad(1.0f);
    m.report();
    ASSERT_TRUE(m.settle());
    ASSERT_TRUE(m->testFlag(cmMachine::ON_SERVERPATH));

    // Hold the path so that the thread cannot move the machine yet.
    CV_WRITE_LOCK(p.serverpath.lock(), "serverpath");
    const int before = Thread::running_count();
    m.setLoad(2.0f);
    m.report();
    m.setLoad(3.0f);
    m.report();
    const int started = Thread::running_count() - before;
    CV_UNLOCK(p.serverpath.lock(), "serverpath");
    EXPECT_EQ(started, 1);
    ASSERT_TRUE(m.settle());
    EXPECT_FLOAT_EQ(m->machprio, 70.0f) << "the thread uses the latest value";
    EXPECT_TRUE(m.inTree());
}

TEST(ServerPath, OrderedByPriorityThenName) {
    PathMachine b("sp-order-b");
    PathMachine a("sp-order-a");
    PathMachine c("sp-order-c");
    b.setLoad(1.0f);
    a.setLoad(1.0f);
    c.setLoad(0.5f);
    for (PathMachine *m : {&b, &a, &c}) {
        m->report();
        ASSERT_TRUE(m->settle());
    }
    std::vector<std::string> names = pathNames();
    std::vector<std::string> mine;
    for (const std::string &n : names)
        if (n.rfind("sp-order-", 0) == 0) mine.push_back(n);
    EXPECT_EQ(mine, (std::vector<std::string>{"sp-order-c", "sp-order-a", "sp-order-b"}));

    // c's load rises: it moves behind the others.
    c.setLoad(4.0f);
    c.report();
    ASSERT_TRUE(c.settle());
    mine.clear();
    for (const std::string &n : pathNames())
        if (n.rfind("sp-order-", 0) == 0) mine.push_back(n);
    EXPECT_EQ(mine, (std::vector<std::string>{"sp-order-a", "sp-order-b", "sp-order-c"}));
}

TEST(ServerPath, MachineDownLeavesThePath) {
    PathMachine m("sp-down");
    m.setLoad(0.0f);
    m.report();
    ASSERT_TRUE(m.settle());
    ASSERT_TRUE(m.inTree());
    CM_MACHINE_LOCK(m.m);
    m->machine_down();
    CM_MACHINE_UNLOCK(m.m);
    ASSERT_TRUE(m.settle());
    EXPECT_FALSE(m.inTree());
    EXPECT_FALSE(m->testFlag(cmMachine::STARTD_UP));
    EXPECT_STREQ(m->startd_state().chars(), "Down");
}
