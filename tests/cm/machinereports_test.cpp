// Machine reports and the job queue daemon side of machines: what counts as
// a change in a startd report, load-average adjustment and MACHPRIO, the
// availability tests, the initiator accounting, the orders a ScheddReset
// queues by the peer's version, the steps of a daemon that goes down, and
// the resource accounting of the schedulers.
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cm/core/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/fairshare/cmFairShare.h"
#include "cm/tx/ScheddOrders.h"
#include "cvapi/model/StepScheduleResult.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/Expr.h"
#include "cm/sched/Scheduler.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Resource.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvMemStream.h"

#include "tests/support/cm_testutil.h"

namespace {

// The single cm of the test program, built on first use. The lambda runs once, since a local
// static is initialised once even with several threads. The temporary directory is static too, so
// the configuration files outlive the lambda. Tests that change a setting of this process must put
// it back, because every later test sees the same object.
cm &theProcess() {
    static cm *p = [] {
        static cmtest::TempDir d("cm-mrep");
        EXPECT_TRUE(
            cmtest::configureIn(d.path, cmtest::kDefaultStanzas, "MACHPRIO = 100 - (10 * LoadAvg)\n"));
        cm *c = cmtest::newProcess();
        // Several tables below are worked out for this step of 0.5 per task: two tasks on a load
        // of 1.0 give 2.0, and a reported rise from 1.0 to 1.5 is just not a change. Another value
        // would shift their expected numbers.
        c->_loadavg_increment = 0.5;
        return c;
    }();
    return *p;
}

// A machine for the length of one test, held by a reference under the tag "test". The arrow
// operator passes through to the cmMachine, while calls and macros that need the bare pointer take
// the member m. A copy would share that pointer and release the same reference twice, so keep
// these as locals or behind a pointer.
struct TestMachine {
    explicit TestMachine(const char *name) : m(new cmMachine()) {
        // The shared process and its configuration must exist before init runs. The cmMachine
        // itself has already been constructed by the member initialiser at this point.
        theProcess();
        m->init(name);
        m->get_ref("test");
    }
    // The run policy comes from a plain new in the tests, so it is deleted here. The pointer is
    // cleared before the reference is dropped, so that nothing reached through the release finds a
    // deleted policy. CPU and module managers are not handled here: tests that lend them to a
    // machine clear those pointers themselves.
    ~TestMachine() {
        if (m->_run_policy != nullptr) {
            delete m->_run_policy;
            m->_run_policy = nullptr;
        }
        m->rel_ref("test");
    }
    cmMachine *operator->() { return m; }
    cmMachine *m;
};

// ---- orders --------------------------------------------------------------------

std::mutex g_orders_mu;
// Orders in the sequence they were queued, under g_orders_mu. The list is shared by all recorders,
// so two of them alive at once would mix their orders.
std::vector<int> g_orders;

// Stands in for the sending of an order. The sign tells the receiver apart: an order with code 25
// for the job queue daemon is kept as 25, one with code 50 for the other daemon as -50. The
// observer owns the transaction it is handed, so it is deleted once its code has been read.
int record_order(cmMachine *, OutboundTransAction *tx, int to_schedd) {
    std::lock_guard<std::mutex> g(g_orders_mu);
    g_orders.push_back(to_schedd ? tx->code() : -tx->code());
    delete tx;
    return 1;
}

// Installs record_order for a scope and puts the earlier observer back at the end. The list is
// emptied before the observer is installed, so orders left by an earlier test cannot show up in
// this one.
struct OrderRecorder {
    OrderRecorder() {
        std::lock_guard<std::mutex> g(g_orders_mu);
        g_orders.clear();
        prev = cm_set_order_observer(record_order);
    }
    ~OrderRecorder() { cm_set_order_observer(prev); }
    // Hands over the recorded orders and leaves the list empty, so that each call returns what was
    // queued since the one before. Tests use this to look at one step at a time, or to drop the
    // orders of a preparing step.
    std::vector<int> take() {
        std::lock_guard<std::mutex> g(g_orders_mu);
        std::vector<int> out;
        out.swap(g_orders);
        return out;
    }
    CmOrderObserver prev;
};

}  // namespace

// ---- update_from_context ------------------------------------------------------------

TEST(UpdateFromContext, WhatCountsAsAChange) {
    // Growth has to exceed 5120 to count: swap from 1000 to 6121 is a change, to 6120 is not, and
    // then last_swap_space stays at 1000 so that later growth is measured from there. A load must
    // rise by more than the increment, but a fall counts at once unless adjustments are pending. A
    // pending one is used up instead, as in the row that goes from 2 to 1, and the adjusted load
    // is kept.
    struct Row {
        const char *what;
        int config_changed;
        long last_swap, swap, last_disk, disk;
        float adjusted;
        double reported;
        int adjustments;
        int expect;
        float expect_adjusted;
        long expect_last_swap;
        int expect_adjustments;
    } rows[] = {
        {"nothing moved", 0, 1000, 1000, 500, 500, 1.0f, 1.0, 0, 0, 1.0f, 1000, 0},
        {"configuration changed", 1, 1000, 1000, 500, 500, 1.0f, 1.2, 0, 1, 1.2f, 1000, 0},
        {"swap grew by 5121", 0, 1000, 6121, 500, 500, 1.0f, 1.0, 0, 1, 1.0f, 6121, 0},
        {"swap grew by 5120", 0, 1000, 6120, 500, 500, 1.0f, 1.0, 0, 0, 1.0f, 1000, 0},
        {"swap shrank a lot", 0, 90000, 1000, 500, 500, 1.0f, 1.0, 0, 0, 1.0f, 90000, 0},
        {"disk grew by 5121", 0, 1000, 1000, 500, 5621, 1.0f, 1.0, 0, 1, 1.0f, 1000, 0},
        {"load rose above the increment", 0, 1000, 1000, 500, 500, 1.0f, 1.6, 0, 1, 1.6f, 1000, 0},
        {"load rose by the increment only", 0, 1000, 1000, 500, 500, 1.0f, 1.5, 0, 0, 1.0f, 1000, 0},
        {"load fell, no adjustments", 0, 1000, 1000, 500, 500, 2.0f, 1.0, 0, 1, 1.0f, 1000, 0},
        {"load fell while adjusted", 0, 1000, 1000, 500, 500, 2.0f, 1.0, 2, 0, 2.0f, 1000, 1},
        {"change while adjusted keeps the adjustment", 1, 1000, 1000, 500, 500, 2.0f, 1.8, 1, 1, 2.0f, 1000,
         0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // update_from_context writes the last swap value, the adjusted load and the adjustment
        // count, so each row needs a machine of its own.
        TestMachine m("ufc-machine");
        // The last_ members play the part of the previous report and the setters that of the new
        // one; update_from_context compares the two.
        m->last_swap_space = r.last_swap;
        m->set_swap_space(r.swap);
        m->last_disk = r.last_disk;
        m->set_disk(r.disk);
        m->adjusted_loadavg = r.adjusted;
        // The reported load is compared with adjusted_loadavg, set just above, and not with the
        // previously reported load. With 1.0, 1.5 and 0.5 the sums are exact in binary, so the row
        // on the limit does not depend on rounding.
        m->set_load_average(r.reported);
        m->loadavg_adjustments = r.adjustments;
        EXPECT_EQ(m->update_from_context(r.config_changed), r.expect);
        EXPECT_FLOAT_EQ(m->adjusted_loadavg, r.expect_adjusted);
        EXPECT_EQ(m->last_swap_space, r.expect_last_swap);
        EXPECT_EQ(m->loadavg_adjustments, r.expect_adjustments);
    }
}

// ---- load average and MACHPRIO ------------------------------------------------------

TEST(MachinePriority, AdjustLoadavgEvaluatesMachprioOnTheAdjustedLoad) {
    TestMachine m("prio-machine");
    m->set_load_average(1.0);
    // No adjustment yet: base is the reported load; increment 0.5 per task.
    m->adjust_loadavg(2);
    // The reported 1.0 plus two tasks at 0.5 each gives 2.0.
    EXPECT_FLOAT_EQ(m->adjusted_loadavg, 2.0f);
    // The count goes up by one per call, not per task: placing two tasks at once is one
    // adjustment, to be used up by one later report.
    EXPECT_EQ(m->loadavg_adjustments, 1);
    EXPECT_FLOAT_EQ(m->machprio, 80.0f);  // 100 - 10 * 2.0
    EXPECT_FLOAT_EQ(m->new_machprio, 80.0f);
    // MACHPRIO refers to LoadAvg, so the adjusted load has to stand in for the reported one while
    // the expression is evaluated: the priority of 80 comes from 2.0, yet the machine still
    // answers 1.0 afterwards.
    EXPECT_DOUBLE_EQ(m->load_average(), 1.0) << "the reported load is restored";

    // A second placement builds on the adjusted value.
    m->adjust_loadavg(1);
    // The base is now 2.0, not the reported 1.0: one more task makes 2.5, and the priority 100 -
    // 10 * 2.5 = 75.
    EXPECT_FLOAT_EQ(m->adjusted_loadavg, 2.5f);
    EXPECT_EQ(m->loadavg_adjustments, 2);
    EXPECT_FLOAT_EQ(m->machprio, 75.0f);

    // Reports consume the adjustments one by one.
    m->set_load_average(1.0);
    // The reported 1.0 is below the adjusted 2.5, so each call takes the path of a fall with
    // adjustments pending and uses up one of them: 2, then 1, then 0. A third call would find none
    // left and take over the lower load.
    m->update_from_context(0);
    m->update_from_context(0);
    EXPECT_EQ(m->loadavg_adjustments, 0);
}

// evaluate_machprio returns 0 on success and delivers the value through its argument. The rows set
// the adjusted load alone, which shows that this is the load it works with. The result is not cut
// off at zero: a load of 12 gives 100 - 120 = -20.
TEST(MachinePriority, ValuesOfTheExpression) {
    struct Row {
        double load;
        float expect;
    } rows[] = {{0.0, 100.0f}, {0.25, 97.5f}, {3.0, 70.0f}, {12.0, -20.0f}};
    TestMachine m("prio-values");
    for (const Row &r : rows) {
        m->adjusted_loadavg = static_cast<float>(r.load);
        float v = 0.0f;
        ASSERT_EQ(m->evaluate_machprio(v), 0);
        EXPECT_FLOAT_EQ(v, r.expect) << "load " << r.load;
    }
}

// ---- availability -----------------------------------------------------------------

TEST(Availability, StartdStates) {
    // State names are compared exactly, case included: "Idle" is available and "idle" is not. An
    // empty state, as before a first report, counts as not available, while a busy machine still
    // does.
    struct Row {
        const char *state;
        int avail;
    } rows[] = {{"Idle", 1}, {"Running", 1}, {"Busy", 1}, {"Down", 0}, {"Drained", 0}, {"idle", 0}, {"", 0}};
    TestMachine m("state-machine");
    for (const Row &r : rows) {
        m->set_startd_state(r.state);
        EXPECT_EQ(m->check_state_avail(), r.avail) << r.state;
    }
}

// Three conditions must hold together: a starter limit above 0, verified initiators, and a START
// expression that evaluates to true. The test breaks one at a time and restores the others, so
// that every 0 has a single cause.
TEST(Availability, ServerAvailNeedsStartersVerifiedInitiatorsAndStart) {
    TestMachine m("server-avail");
    m->_run_policy = new CvRunpolicy();
    m->machine_max_starters = 2;
    m->clearFlag(cmMachine::INITIATORS_UNVERIFIED);
    // The starters and the flag are already in order here, so the missing expression alone makes
    // the machine unavailable. A START that cannot be evaluated counts as a refusal.
    EXPECT_EQ(m->check_server_avail(), 0) << "no START expression cannot be evaluated";

    // The expression is evaluated anew on each check, against the load of the moment: 1.0 < 2
    // admits the machine and 3.0 < 2 does not, with no other call in between.
    m->_run_policy->set_start(scan("START = LoadAvg < 2"));
    m->set_load_average(1.0);
    EXPECT_EQ(m->check_server_avail(), 1);
    m->set_load_average(3.0);
    EXPECT_EQ(m->check_server_avail(), 0);

    // Back to a load that START accepts, so that the next two refusals come from the flag and from
    // the starter limit.
    m->set_load_average(1.0);
    m->setFlag(cmMachine::INITIATORS_UNVERIFIED);
    EXPECT_EQ(m->check_server_avail(), 0);
    m->clearFlag(cmMachine::INITIATORS_UNVERIFIED);
    m->machine_max_starters = 0;
    EXPECT_EQ(m->check_server_avail(), 0);
}

// ---- initiators --------------------------------------------------------------------

TEST(Initiators, DrainedClassCountsItsStartersAsDraining) {
    // Run classes are given here as name, maximum, starters in use and flags. The first has 4 - 1
    // = 3 starters left. The drained one offers none, although its maximum is 5, but its 3 running
    // starters still count towards the machine's total until they end.
    TestMachine m("init-drain");
    m->_run_policy = new CvRunpolicy();
    m->_run_policy->max_starters = 10;
    m->_run_policy->runclasses.push_back(CvRunclass("mr_small", 4, 1, 0));
    m->_run_policy->runclasses.push_back(CvRunclass("mr_drained", 5, 3, CvRunclass::FLAG_DRAINED));
    m->set_initiators();

    // The class records live in the process-wide classpath, not on the machine, and set_initiators
    // has to run before they can be looked up. The class names differ from test to test, so that
    // no test finds counts left by another. The cast is there because find takes a non-const
    // pointer.
    ClassRec *drained = theProcess().classpath.find(const_cast<char *>("mr_drained"));
    ASSERT_NE(drained, nullptr);
    RunClassRec *rec = m->get_runclass(drained);
    EXPECT_EQ(rec->max, 0);
    EXPECT_EQ(rec->avail, 0);
    ClassRec *small = theProcess().classpath.find(const_cast<char *>("mr_small"));
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(m->get_runclass(small)->avail, 3);
    // 4 offered by mr_small, plus 3 draining starters, within the limit 10.
    EXPECT_EQ(m->machine_max_starters, 7);

    // The total is worked out afresh on each call and not added to the former one: 4 + 3 = 7
    // again, now cut to the limit of 5.
    m->_run_policy->max_starters = 5;
    m->set_initiators();
    EXPECT_EQ(m->machine_max_starters, 5) << "bounded by the run policy's starter limit";
}

// With no run classes there is nothing to compare the starters with. The check then leaves both
// flags set, which by the availability test above keeps the machine from being used.
TEST(Initiators, NoRunClassesNeverAccounted) {
    TestMachine m("init-none");
    m->_run_policy = new CvRunpolicy();
    m->check_initiators();
    EXPECT_TRUE(m->testFlag(cmMachine::INITIATORS_UNACCOUNTED));
    EXPECT_TRUE(m->testFlag(cmMachine::INITIATORS_UNVERIFIED));
}

// The run policy reports how many starters are in use; the negotiator must be able to explain them
// by the runs it counts plus the preempted initiators. Here 2 are in use and none counted, so the
// machine stays unaccounted until preempted_initiators reaches 2.
TEST(Initiators, AccountedWhenCountsExplainTheStartersInUse) {
    TestMachine m("init-ok");
    m->_run_policy = new CvRunpolicy();
    m->_run_policy->max_starters = 4;
    m->_run_policy->runclasses.push_back(CvRunclass("mr_acct", 4, 2, 0));
    m->set_initiators();
    m->check_initiators();
    EXPECT_TRUE(m->testFlag(cmMachine::INITIATORS_UNACCOUNTED)) << "2 starters in use, none counted";

    m->preempted_initiators = 2;  // suspended steps explain them
    m->check_initiators();
    EXPECT_FALSE(m->testFlag(cmMachine::INITIATORS_UNACCOUNTED));
    EXPECT_FALSE(m->testFlag(cmMachine::INITIATORS_UNVERIFIED));

    // Coming back from down: jobs unverified until the preempted count covers the starters.
    m->setFlag(cmMachine::JOBS_UNVERIFIED);
    // One preempted initiator leaves one of the two starters unexplained. The machine then goes
    // back to unverified, although the preceding check had passed it, and JOBS_UNVERIFIED stays
    // until the numbers meet.
    m->preempted_initiators = 1;
    m->check_initiators();
    EXPECT_TRUE(m->testFlag(cmMachine::INITIATORS_UNVERIFIED));
    EXPECT_TRUE(m->testFlag(cmMachine::JOBS_UNVERIFIED));
    m->preempted_initiators = 2;
    m->check_initiators();
    EXPECT_FALSE(m->testFlag(cmMachine::JOBS_UNVERIFIED));
}

// Back from down with runs the negotiator still counts on the machine (their
// job queue daemon still has them there): the machine is verified by its
// report and taken back on the server path while they run; a starter in use
// beyond them keeps it out until that run has ended.
TEST(Initiators, BackFromDownVerifiedOnceItsRunsAreAccountedFor) {
    TestMachine m("init-adopted");
    m->_run_policy = new CvRunpolicy();
    m->_run_policy->max_starters = 4;
    m->_run_policy->runclasses.push_back(CvRunclass("mr_adopt", 4, 3, 0));
    m->set_initiators();
    ClassRec *cls = theProcess().classpath.find(const_cast<char *>("mr_adopt"));
    ASSERT_NE(cls, nullptr);
    RunClassRec *rec = m->get_runclass(cls);
    ASSERT_NE(rec, nullptr);
    // Two runs are still counted as real use of the class while the report speaks of 3 starters.
    // Preempted initiators are left alone in this test, so the class counts have to do the
    // explaining: 2 against 3 fails, 2 against 2 passes.
    rec->count.setReal(2);
    m->setFlag(cmMachine::JOBS_UNVERIFIED);
    m->check_initiators();
    EXPECT_TRUE(m->testFlag(cmMachine::JOBS_UNVERIFIED)) << "3 starters in use, 2 counted";
    EXPECT_TRUE(m->testFlag(cmMachine::INITIATORS_UNVERIFIED));

    // The stale run has ended: the machine's next report shows 2 in use.
    m->_run_policy->runclasses[0].starters_inuse = 2;
    // The check reads the starters in use straight from the run policy, so the changed number
    // takes effect without another set_initiators. All three flags fall in the same call.
    m->check_initiators();
    EXPECT_FALSE(m->testFlag(cmMachine::JOBS_UNVERIFIED));
    EXPECT_FALSE(m->testFlag(cmMachine::INITIATORS_UNVERIFIED));
    EXPECT_FALSE(m->testFlag(cmMachine::INITIATORS_UNACCOUNTED));
}

// ---- job queue daemon: ScheddReset orders -----------------------------------------------

TEST(ScheddReset, QueueingOrderByPeerVersion) {
    // Code 22 depends on the version of the peer. In these rows versions 133 and 140 get 131 ahead
    // of 25 and 118, versions 90 and 132 get it after them, and version 89 does not get it. Code
    // 180 has a sequence of its own, and code 23 leaves out 131 even at version 140. The rows sit
    // on both sides of each limit.
    struct Row {
        int code, version;
        std::vector<int> expect;
    } rows[] = {
        {22, 140, {131, 25, 118}}, {22, 133, {131, 25, 118}}, {22, 132, {25, 118, 131}},
        {22, 90, {25, 118, 131}},  {22, 89, {25, 118}},       {180, 140, {181, 182}},
        {180, 100, {181, 182}},    {23, 140, {25, 118}},
    };
    cm &p = theProcess();
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.code) + " v" + std::to_string(r.version));
        OrderRecorder rec;
        TestMachine m("reset-machine");
        m->_last_known_version = r.version;
        // schedd_reset is called with both locks held: the queue lock is taken first, then the
        // machine's, and they are released in reverse. Code that takes the two together has to
        // keep this order, or two threads could wait for each other.
        p.update_queues_lock.p();
        CM_MACHINE_LOCK(m.m);
        m->schedd_reset(r.code);
        CM_MACHINE_UNLOCK(m.m);
        p.update_queues_lock.v();
        EXPECT_EQ(rec.take(), r.expect);
        // The reset itself marks the daemon up, starts the send-all exchange and sets the state to
        // 0. A machine starts out in state 7, so the 0 is the work of the call.
        EXPECT_TRUE(m->testFlag(cmMachine::SCHEDD_UP | cmMachine::SEND_ALL_ACTIVE));
        EXPECT_EQ(m->_schedd_state, 0);
    }
}

// While SEND_ALL_ACTIVE is set, a second reset does not queue 25 again. What remains depends on
// the version: 131 and 118 at 133, 131 alone at 132, and nothing at 89.
TEST(ScheddReset, SecondResetWhileSendAllActive) {
    struct Row {
        int version;
        std::vector<int> expect;
    } rows[] = {{133, {131, 118}}, {132, {131}}, {89, {}}};
    cm &p = theProcess();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.version);
        OrderRecorder rec;
        TestMachine m("reset-twice");
        m->_last_known_version = r.version;
        p.update_queues_lock.p();
        CM_MACHINE_LOCK(m.m);
        m->schedd_reset(22);
        // Drops the orders of the first reset, so that the comparison below sees those of the
        // second alone. Both resets happen under one hold of the locks, so no thread that needs
        // these locks can end the exchange between them.
        rec.take();
        m->schedd_reset(22);
        CM_MACHINE_UNLOCK(m.m);
        p.update_queues_lock.v();
        EXPECT_EQ(rec.take(), r.expect);
    }
}

TEST(ScheddUp, FirstContactResetsOnceAndConnects) {
    OrderRecorder rec;
    TestMachine m("schedd-up");
    // Version 100 lies between 90 and 132, so the reset is expected to queue 131 last. The state
    // is set to 0 by hand because a new machine begins in state 7, for which the second half of
    // the test shows that no reset takes place.
    m->_last_known_version = 100;
    m->_schedd_state = 0;
    m->schedd_up();
    EXPECT_TRUE(
        m->testFlag(cmMachine::SCHEDD_CONNECTED | cmMachine::SCHEDD_UP | cmMachine::TRANSACTION_SEEN));
    EXPECT_EQ(rec.take(), (std::vector<int>{25, 118, 131}));
    m->schedd_up();
    EXPECT_TRUE(rec.take().empty()) << "a connected daemon is not reset again";

    TestMachine d("schedd-up-down");
    d->schedd_up();  // state 7: connected but not reset
    EXPECT_TRUE(d->testFlag(cmMachine::SCHEDD_CONNECTED));
    EXPECT_FALSE(d->testFlag(cmMachine::SCHEDD_UP));
    EXPECT_TRUE(rec.take().empty());
}

// check_schedd answers whether the daemon is up, and clears the send-all mark when it is not. This
// matters for the next contact: with the mark still set, a reset would leave out order 25, as the
// test of the second reset shows.
TEST(CheckSchedd, DownDaemonEndsTheSendAllExchange) {
    TestMachine m("check-schedd");
    m->setFlag(cmMachine::SEND_ALL_ACTIVE | cmMachine::SCHEDD_UP);
    EXPECT_EQ(m->check_schedd(), 1);
    EXPECT_TRUE(m->testFlag(cmMachine::SEND_ALL_ACTIVE));
    m->clearFlag(cmMachine::SCHEDD_UP);
    EXPECT_EQ(m->check_schedd(), 0);
    EXPECT_FALSE(m->testFlag(cmMachine::SEND_ALL_ACTIVE));
}

// A fenced machine still reads its report and answers with success, so the sender sees no failure,
// but nothing of it is taken over: the 64 CPUs do not arrive and the daemon does not become
// connected.
TEST(ScheddInfo, FencedReportIsReadAndDiscarded) {
    TestMachine m("fenced-schedd");
    CvMachine report(string("fenced-schedd"));
    report.set_cpus(64);
    CvMemStream s;
    Element *e = &report;
    ASSERT_TRUE(Element::route_encode(s, e));
    m->_fenced = 1;
    EXPECT_NE(m->scheddInfo(s), 0);
    EXPECT_NE(m->cpus(), 64);
    EXPECT_FALSE(m->testFlag(cmMachine::SCHEDD_CONNECTED));
}

// ---- startd reports -------------------------------------------------------------------

TEST(StartdInfo, FirstReportMarksUpAndQueuesVerifyJobsWhenAsked) {
    OrderRecorder rec;
    TestMachine m("startd-first");
    // This flag asks for one verification on the first contact. The report clears it, queues the
    // order recorded as -50 and marks the jobs unverified until the answer can be compared.
    m->setFlag(cmMachine::VERIFY_STARTD);
    CvMachine report(string("startd-first"));
    report.set_cpus(8);
    report.set_load_average(0.75);
    report.set_startd_state("Down");  // not available: stays off the path
    report.set_startd_configtime(0);
    CvMemStream s;
    Element *e = &report;
    ASSERT_TRUE(Element::route_encode(s, e));
    // The processor total is static and shared by all machines of the test program, so the tests
    // compare it with a value read beforehand and not with a fixed number.
    const int before = cmFairShare::number_of_processors;
    EXPECT_NE(m->startdInfo(s), 0);
    EXPECT_TRUE(
        m->testFlag(cmMachine::STARTD_UP | cmMachine::PROCESSORS_COUNTED | cmMachine::JOBS_UNVERIFIED));
    EXPECT_FALSE(m->testFlag(cmMachine::VERIFY_STARTD));
    // No placement is pending on a new machine, so the reported load becomes the adjusted one
    // directly.
    EXPECT_FLOAT_EQ(m->adjusted_loadavg, 0.75f);
    EXPECT_EQ(m->last_startd_configtime, 0) << "configuration time 0 is taken as a change (-1, then stored)";
    EXPECT_EQ(rec.take(), (std::vector<int>{-50}));
    EXPECT_EQ(cmFairShare::number_of_processors, before + 8);

    // A second identical report counts the processors no more.
    CvMemStream s2;
    // The machine carries PROCESSORS_COUNTED by now. The same 8 CPUs must not be added again, or
    // the total would grow with every report; with VERIFY_STARTD cleared there is no second order
    // either.
    ASSERT_TRUE(Element::route_encode(s2, e));
    EXPECT_NE(m->startdInfo(s2), 0);
    EXPECT_EQ(cmFairShare::number_of_processors, before + 8);
    EXPECT_TRUE(rec.take().empty());
}

// Machines report at once, each under its own machine's lock: every
// machine's processors are counted, none lost to another's report.
TEST(StartdInfo, FirstReportsOfManyMachinesAtOnceCountEveryProcessor) {
    OrderRecorder rec;
    theProcess();
    const int threads = 4, per_thread = 25, cpus = 3;
    // Everything is built before the first thread starts. The machines are held by pointer because
    // a growing vector would otherwise copy TestMachine objects, and the destructors of the copies
    // would release the same reference again.
    std::vector<std::unique_ptr<TestMachine>> machines;
    std::vector<std::unique_ptr<CvMemStream>> reports;
    for (int i = 0; i < threads * per_thread; ++i) {
        const std::string name = "startd-many-" + std::to_string(i);
        machines.emplace_back(new TestMachine(name.c_str()));
        CvMachine report(string(name.c_str()));
        report.set_cpus(cpus);
        report.set_startd_state("Down");
        reports.emplace_back(new CvMemStream());
        Element *e = &report;
        ASSERT_TRUE(Element::route_encode(*reports.back(), e));
    }
    const int before = cmFairShare::number_of_processors;
    std::vector<std::thread> running;
    std::atomic<int> accepted{0};
    // Each thread works on a slice of its own: thread 1 handles the indexes 25 to 49. No machine
    // or stream is touched by two threads, which leaves the shared processor total as the thing
    // under contention.
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            for (int i = t * per_thread; i < (t + 1) * per_thread; ++i)
                if ((*machines[i])->startdInfo(*reports[i]) != 0) ++accepted;
        });
    for (std::thread &t : running) t.join();
    // The results are read after the joins, when no thread can still add to them. With 4 * 25 =
    // 100 machines of 3 CPUs the total must rise by exactly 300; a lost update would leave it
    // lower.
    EXPECT_EQ(accepted.load(), threads * per_thread);
    EXPECT_EQ(cmFairShare::number_of_processors, before + threads * per_thread * cpus);
}

// The stream holds a bare integer where a machine is expected. A return of 0 means that the report
// could not be decoded, and the machine must then not be marked as up.
TEST(StartdInfo, UndecodableReportReturnsZero) {
    TestMachine m("startd-bad");
    CvMemStream s;
    int junk = 12345;
    s.route(junk);
    EXPECT_EQ(m->startdInfo(s), 0);
    EXPECT_FALSE(m->testFlag(cmMachine::STARTD_UP));
}

// ---- resource accounting ---------------------------------------------------------------

TEST(Resources, RequirementsByRole) {
    TestMachine m("res-roles");
    // Requirements are amounts still to be applied, so lowering them from 0 gives negative
    // numbers. On an executing machine this takes one step, the 3 tasks and the one staging task.
    // Exclusive use is different: it stays at 0 unless it was raised before, as the next lines do.
    m->decreaseRequirementsOnResources(EXEC_MACHINE, nullptr, 3, 1, nullptr, 1);
    EXPECT_EQ(m->steps_running.getAmountRequirement(), -1);
    EXPECT_EQ(m->tasks_running.getAmountRequirement(), -3);
    EXPECT_EQ(m->dstg_tasks_running.getAmountRequirement(), -1);
    EXPECT_EQ(m->exclusive_use.getAmountRequirement(), 0) << "exclusive use only lowered from above 0";
    m->exclusive_use.increaseRequirement(1);
    m->decreaseRequirementsOnResources(EXEC_MACHINE, nullptr, 0, 1, nullptr, 0);
    EXPECT_EQ(m->exclusive_use.getAmountRequirement(), 0);
    // The role selects the counters: for the scheduling machine it is steps_scheduled that drops,
    // while the reserved role below finds reservation_use at 0 and leaves it there.
    m->decreaseRequirementsOnResources(SCHEDD_MACHINE, nullptr, 0, 0, nullptr, 0);
    EXPECT_EQ(m->steps_scheduled.getAmountRequirement(), -1);
    m->decreaseRequirementsOnResources(RESERVED_MACHINE, nullptr, 0, 0, nullptr, 0);
    EXPECT_EQ(m->reservation_use.getAmountRequirement(), 0);
}

TEST(Resources, RealDecreaseTakesTheIdleMachineOnce) {
    TestMachine m("res-idle");
    m->machine_max_starters = 4;
    // The idle count is shared by all machines, so the test works with differences from the values
    // found here.
    ResourceAmount<int> &idle = cmMachine::idleMachines();
    const int before = idle.getReal();
    const int before_v0 = idle.getVirtual(0);

    // A requirement of 2 becomes 2 tasks in real use. The first real use turns an idle machine
    // into a partly used one, so the shared count drops by one in both the real amount and space
    // 0, whatever the number of tasks.
    m->tasks_running.increaseRequirement(2);
    m->decreaseRealResourcesByRequirements(EXEC_MACHINE);
    EXPECT_EQ(m->tasks_running.getReal(), 2);
    EXPECT_EQ(idle.getReal(), before - 1);
    EXPECT_EQ(idle.getVirtual(0), before_v0 - 1);

    // Already partly used: no idle change.
    m->decreaseRealResourcesByRequirements(EXEC_MACHINE);
    // Applying a requirement does not use it up: the same 2 are added once more, giving 4. That is
    // why the requirement is reset before the next amount is set.
    EXPECT_EQ(m->tasks_running.getReal(), 4);
    EXPECT_EQ(idle.getReal(), before - 1);

    // Virtual increase that frees the last starter in V0 raises that space's count.
    m->tasks_running.resetRequirement();
    // All 4 tasks are taken out of virtual space 0, so the machine is unused there and counts as
    // idle in that space again. With a smaller amount some tasks would remain and the count would
    // not move. The real amounts are not touched by the virtual call.
    m->tasks_running.increaseRequirement(4);
    m->increaseVirtualResourcesByRequirements(EXEC_MACHINE);
    EXPECT_EQ(m->tasks_running.getVirtual(0), 0);
    EXPECT_EQ(idle.getVirtual(0), before_v0);
}

TEST(Resources, RSetTypesWithoutManagers) {
    TestMachine m("res-rset");
    std::vector<RSetUsage *> usages;
    // The outputs start from values that no check is expected to leave, so an argument that was
    // not written would be noticed.
    int rc_usage = -5, extra = 0;

    RSetReq none;
    none.support = RSetReq::RSET_NONE;
    m->setRsetSupportType(RSetReq::RSET_USER_DEFINED);
    // A request for no resource set fits a machine of any support type. The answer of 0 means no
    // objection, and the number of tasks that fit is the largest int, in other words no limit from
    // this side.
    EXPECT_EQ(m->checkRSetUsage(none, 4, 4, usages, 0, rc_usage, extra), 0);
    EXPECT_EQ(rc_usage, 2147483647);

    RSetReq core;
    core.support = RSetReq::RSET_NONE;
    // A core request turns the same RSET_NONE into a real demand. This machine has no managers to
    // satisfy it, so the answer is -2, no task fits, and the reason is left in lastMachineResult,
    // where the caller can fetch it.
    core.pcore.mode = PCoreReq::PCORE_CORES_PER_TASK;
    core.pcore.per_task = 1;
    m->setRsetSupportType(RSetReq::RSET_CONSUMABLE_CPUS);
    EXPECT_EQ(m->checkRSetUsage(core, 3, 3, usages, 0, rc_usage, extra), -2);
    EXPECT_EQ(rc_usage, 0);
    EXPECT_EQ(StepScheduleResult::lastMachineResult().code, 826);

    RSetReq mismatch;
    mismatch.support = RSetReq::RSET_MCM_AFFINITY;
    // The request asks for module affinity and the machine is set to user-defined sets. The two
    // types differ, so it is refused with a reason of its own, 731.
    m->setRsetSupportType(RSetReq::RSET_USER_DEFINED);
    EXPECT_EQ(m->checkRSetUsage(mismatch, 1, 1, usages, 0, rc_usage, extra), -2);
    EXPECT_EQ(StepScheduleResult::lastMachineResult().code, 731);
    // A refusal adds no usages, so there is nothing to delete here; successful checks elsewhere
    // hand the entries to the caller.
    EXPECT_TRUE(usages.empty());
}

// A core-affinity request refused by a machine without consumable CPUs
// explains itself to the step under test, whose messages a query reports.
TEST(Resources, ARefusedCoreAffinityRequestTellsTheStepWhy) {
    TestMachine m("res-core");
    m->setRsetSupportType(0);
    cmStep *s = new cmStep();
    s->set_id("res-core.1.0");
    s->get_ref("test");
    RSetReq core;
    core.support = static_cast<decltype(core.support)>(0);  // module affinity, as the machine's type 0
    core.pcore.mode = PCoreReq::PCORE_CORES_PER_TASK;
    core.pcore.per_task = 1;
    std::vector<RSetUsage *> usages;
    int rc_usage = -5, extra = 0;
    // Passing the step makes the difference to the test above: the reason is then also written as
    // text into its messages. The figures in that text come from this call, with 3 tasks requested
    // and 0 that fit. The support types agree here, so the core part alone causes the refusal.
    EXPECT_EQ(m->checkRSetUsage(core, 3, 3, usages, 0, rc_usage, extra, s), -2);
    EXPECT_EQ(rc_usage, 0);
    EXPECT_EQ(StepScheduleResult::lastMachineResult().code, 807);
    const std::string text =
        "The \" processor core affinity \"  requirement of this job step cannot be satisfied on this machine "
        "because of  the following reason : \" ConsumableCpus is not configured on machine res-core \".  The "
        "resource requirement can be satisfied for only 0 of the 3 tasks requested.\n";
    // The whole text is compared, doubled spaces and final newline included, so any change in the
    // wording or spacing of the message has to be made here as well.
    EXPECT_EQ(std::string(s->_schedule_messages.chars()), text);
    s->rel_ref("test");
}

TEST(Resources, StepRequirements) {
    // Three outcomes are told apart on a machine with 8 CPUs. No requirement, or one that holds,
    // gives 0. One that is false, such as 8 >= 16, gives -9. One that cannot be evaluated because
    // of an unknown name gives -8.
    TestMachine m("res-req");
    m->set_cpus(8);
    cmStep *s = new cmStep();
    s->set_id("res-req.1.0");
    s->get_ref("test");
    EXPECT_EQ(m->checkStepRequirements(s), 0) << "no requirements";
    s->stepVars()->_requirements = "Cpus >= 4";
    EXPECT_EQ(m->checkStepRequirements(s), 0);
    s->stepVars()->_requirements = "Cpus >= 16";
    EXPECT_EQ(m->checkStepRequirements(s), -9);
    s->stepVars()->_requirements = "NoSuchName == 3";
    EXPECT_EQ(m->checkStepRequirements(s), -8);
    s->rel_ref("test");
    // No CPU manager was installed on this machine, and -1 stands for that case.
    EXPECT_EQ(m->getPCoreMgrSiblingCnt(), -1);
}

// ---- job queue daemon down ------------------------------------------------------------

TEST(ScheddDown, StepsThatNeedNoRequeueKeepTheirQueuesAndGetTheMark) {
    TestMachine m("schedd-down");
    // The rows cover steps that are running, about to start or being vacated, and an idle one that
    // is in no queue. In all of them the daemon's going down must set the mark and leave the state
    // as it was.
    struct Row {
        const char *id;
        int state;
        bool queued;
    } rows[] = {
        {"schedd-down.1.0", Step::RUNNING, true},
        {"schedd-down.2.0", Step::PENDING, true},
        {"schedd-down.3.0", Step::VACATE_PENDING, true},
        {"schedd-down.4.0", Step::IDLE, false},
    };
    std::vector<cmStep *> steps;
    for (const Row &r : rows) {
        cmStep *s = new cmStep();
        s->set_id(r.id);
        s->get_ref("test");
        s->set_state(r.state);
        if (r.queued) s->setCmFlag(cmStep::QUEUED_STEP);
        m->schedd_steppath.enqueue(s);
        steps.push_back(s);
    }
    // The daemon has to be up first, so that the call is a true change from up to down. It is made
    // with the machine's lock held.
    m->setFlag(cmMachine::SCHEDD_UP);
    CM_MACHINE_LOCK(m.m);
    m->schedd_down();
    CM_MACHINE_UNLOCK(m.m);
    // State 7 is what a machine also starts with, so a daemon that went down and one never heard
    // from look alike to the next report.
    EXPECT_EQ(m->_schedd_state, 7);
    EXPECT_FALSE(m->testFlag(cmMachine::SCHEDD_UP));
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_TRUE(steps[i]->testFlag(cmStep::SF_SCHEDD_DOWN)) << rows[i].id;
        EXPECT_EQ(steps[i]->state(), rows[i].state) << rows[i].id;
    }
    // Each step leaves the machine's path before its reference is released; the other way round
    // the path could hold a step that is already gone.
    for (cmStep *s : steps) {
        m->schedd_steppath.dequeue(s);
        s->rel_ref("test");
    }
}

// EXPECT_DEATH runs its statement in a child process and matches the text against what the child
// writes to standard error. The parent therefore goes on after each abort, and the step is still
// valid for the next call and for the release at the end.
TEST(ScheddDown, VerifyCallbacksRejectMisuse) {
    EXPECT_DEATH(cmMachine::set_verify_on(nullptr, nullptr, nullptr), "Invalid entry to set_verify_on");
    int x = 0;
    cmStep *s = new cmStep();
    s->get_ref("test");
    EXPECT_DEATH(cmMachine::add_verify_steps(s, nullptr, nullptr), "Invalid entry to add_verify_steps");
    EXPECT_DEATH(cmMachine::set_verify_off(s, &x, nullptr), "Invalid entry to set_verify_off");
    s->rel_ref("test");
}

// Reports from both daemons are taken over under another name: the 2 CPUs arrive, while the
// machine keeps the name it was created with. The name sent by the execution daemon is stored
// apart in _reported_name and replaces nothing.
TEST(StartdInfo, ReportCannotRenameTheMachine) {
    // The job queue daemon's report below brings it up: its orders are
    // recorded, not sent.
    OrderRecorder rec;
    TestMachine m("startd-name");
    CvMachine report(string("someone-else"));
    report.set_cpus(2);
    report.set_startd_state("Down");
    CvMemStream s;
    Element *e = &report;
    ASSERT_TRUE(Element::route_encode(s, e));
    EXPECT_NE(m->startdInfo(s), 0);
    EXPECT_STREQ(m->name().chars(), "startd-name");
    EXPECT_EQ(m->cpus(), 2);
    // The name the daemon goes by is kept, for the reason a user reads.
    EXPECT_STREQ(m->_reported_name.chars(), "someone-else");

    CvMemStream s2;
    ASSERT_TRUE(Element::route_encode(s2, e));
    EXPECT_NE(m->scheddInfo(s2), 0);
    EXPECT_STREQ(m->name().chars(), "startd-name");
}

TEST(ScheddInfo, StateDecidesResetOrDown) {
    OrderRecorder rec;
    TestMachine m("schedd-info");
    // Version 95 leads to the order 25, 118, 131 in the first reset below.
    m->_last_known_version = 95;
    CvMachine report(string("schedd-info"));
    Element *e = &report;

    // Available and not up yet: the daemon is reset.
    m->_schedd_state = 0;
    CvMemStream s1;
    ASSERT_TRUE(Element::route_encode(s1, e));
    EXPECT_NE(m->scheddInfo(s1), 0);
    EXPECT_TRUE(m->testFlag(cmMachine::SCHEDD_UP | cmMachine::SCHEDD_CONNECTED));
    EXPECT_EQ(rec.take(), (std::vector<int>{25, 118, 131}));
    EXPECT_GT(m->_last_contact, 0);

    // Up and reporting a state other than available: the daemon goes down.
    m->_schedd_state = 3;
    // The reported state 3 is not kept as such: going down sets the state to 7. Nothing is queued,
    // as no orders are sent to a daemon that is leaving.
    report._schedd_drain_state = 3;
    CvMemStream s2;
    ASSERT_TRUE(Element::route_encode(s2, e));
    EXPECT_NE(m->scheddInfo(s2), 0);
    EXPECT_FALSE(m->testFlag(cmMachine::SCHEDD_UP));
    EXPECT_EQ(m->_schedd_state, 7);
    EXPECT_TRUE(rec.take().empty());

    // Taken for down (with its machine) and reporting available again: it
    // is reset (the first send-all is still active: only the reservations
    // are asked for again).
    report._schedd_drain_state = 0;
    CvMemStream s3;
    ASSERT_TRUE(Element::route_encode(s3, e));
    EXPECT_NE(m->scheddInfo(s3), 0);
    EXPECT_TRUE(m->testFlag(cmMachine::SCHEDD_UP));
    EXPECT_EQ(m->_schedd_state, 0);
    EXPECT_EQ(rec.take(), (std::vector<int>{131}));
}

TEST(ScheddInfo, ADaemonHeldDownIsBroughtUpByItsReport) {
    OrderRecorder rec;
    TestMachine m("schedd-heard");
    m->_last_known_version = CV_PROTOCOL_VERSION;
    // The test rests on this starting state, so it is asserted and not set. A report has to be
    // able to lift a machine out of it, since no other event does so here.
    ASSERT_EQ(m->_schedd_state, 7);  // never heard up
    CvMachine report(string("schedd-heard"));
    report._schedd_drain_state = 2;  // draining: up all the same
    Element *e = &report;
    CvMemStream s1;
    ASSERT_TRUE(Element::route_encode(s1, e));
    EXPECT_NE(m->scheddInfo(s1), 0);
    EXPECT_TRUE(m->testFlag(cmMachine::SCHEDD_UP));
    // The reported 2 is not copied to the machine: the reset leaves the state at 0. A report of 7,
    // as in the second half, leads to no reset and no orders.
    EXPECT_EQ(m->_schedd_state, 0);
    // The reservation exchange first, then its jobs.
    EXPECT_EQ(rec.take(), (std::vector<int>{131, 25, 118}));

    // A daemon that reports itself down stays down.
    TestMachine d("schedd-down-report");
    report._schedd_drain_state = 7;
    CvMemStream s2;
    ASSERT_TRUE(Element::route_encode(s2, e));
    EXPECT_NE(d->scheddInfo(s2), 0);
    EXPECT_FALSE(d->testFlag(cmMachine::SCHEDD_UP));
    EXPECT_TRUE(rec.take().empty());
}

TEST(StartdInfo, IdenticalSecondReportRequestsNoCycle) {
    cm &p = theProcess();
    // The delay belongs to the shared process, so it is saved here and put back at the end.
    const int saved = p.Max_CM_cycle_delay;
    p.Max_CM_cycle_delay = 5;
    TestMachine m("startd-twice");
    CvMachine report(string("startd-twice"));
    report.set_startd_state("Down");
    report.set_startd_configtime(1000);
    report.set_startd_microsec_time(7);
    report.set_load_average(1.0);
    Element *e = &report;

    // The event keeps its posted state until it is reset, so it is cleared before each report.
    // What posted() says then concerns that one report.
    p.cycle_event.reset();
    CvMemStream s1;
    ASSERT_TRUE(Element::route_encode(s1, e));
    EXPECT_NE(m->startdInfo(s1), 0);
    EXPECT_NE(p.cycle_event.posted(), 0) << "the startd came up";
    EXPECT_EQ(m->last_startd_configtime, 1000);

    p.cycle_event.reset();
    CvMemStream s2;
    // The same object is encoded again, with the same configuration time, microseconds and load. A
    // request for a cycle here would mean that unchanged machines keep the negotiator busy.
    ASSERT_TRUE(Element::route_encode(s2, e));
    EXPECT_NE(m->startdInfo(s2), 0);
    EXPECT_EQ(p.cycle_event.posted(), 0) << "nothing changed";

    // The load moves by more than the increment: a change again.
    report.set_load_average(2.0);
    CvMemStream s3;
    ASSERT_TRUE(Element::route_encode(s3, e));
    EXPECT_NE(m->startdInfo(s3), 0);
    EXPECT_NE(p.cycle_event.posted(), 0);
    p.cycle_event.reset();
    p.Max_CM_cycle_delay = saved;
}

TEST(Resources, FutureUsedCpusCountOnlyWhenNotPlacingNow) {
    VirtualSpaceTable &vs = virtual_spaces();
    // Two virtual spaces, 0 for now and 1 for later, make up the window that the check looks at.
    // The table is shared by the process and is reset at the end of the test.
    vs.setSpaceCount(2);
    vs.rangeFirst = 0;
    vs.rangeLast = 1;
    TestMachine m("res-mcm");  // first: installs the negotiator's managers
    CpuTopology topo(string("res-mcm"));
    topo.buildRegular(4, 1, 0);
    topo.setConsumableCpus(true);
    topo.setSmtState(SMT_ENABLED);
    m->_cpu_manager = topo.cpuManager();
    m->_mcm_manager = topo.mcmManager();
    m->setRsetSupportType(0);
    // CPUs 2 and 3 are taken in the later space only.
    m->_cpu_manager->usedCpusBArray().space(1).set(2);
    m->_cpu_manager->usedCpusBArray().space(1).set(3);

    RSetReq req;
    req.support = static_cast<RSetReq::RSetSupportType>(0);
    req.cpus_per_task = 1;
    std::vector<RSetUsage *> usages;
    int rc_usage = -5, extra = 0;
    // The argument after the usages decides which spaces count. With 0 a CPU must be free over the
    // whole window: 2 and 3 are taken in space 1, so 2 of the 4 remain for 3 tasks and the answer
    // is -1. With 1, as below, the present alone counts, all 4 are free and the 3 tasks fit.
    EXPECT_EQ(m->checkRSetUsage(req, 3, 3, usages, 0, rc_usage, extra), -1)
        << "2 free over the window, 3 needed";
    EXPECT_EQ(rc_usage, 0);
    EXPECT_EQ(m->checkRSetUsage(req, 3, 3, usages, 1, rc_usage, extra), 0) << "only the CPUs of now count";
    EXPECT_EQ(rc_usage, 3);
    for (RSetUsage *u : usages) delete u;

    // The topology is declared after the machine and so is destroyed before it. Clearing the
    // pointers keeps the machine from ending its life with managers obtained from a topology that
    // is gone.
    m->_cpu_manager = nullptr;
    m->_mcm_manager = nullptr;
    vs.reset();
}

// ---- adapters and consumable resources in reports ------------------------------------

namespace {

// Counts what the scheduler is told about machines, in place of cm's own
// scheduler for the scope.
struct InformRecorder : Scheduler {
    // The former scheduler is saved in the initialisers, before the body puts this object in its
    // place. The destructor restores it, so the recorder must not outlive the process object it
    // refers to.
    explicit InformRecorder(cm &p) : Scheduler(0), _p(p), _prev(p._scheduler) { _p._scheduler = this; }
    ~InformRecorder() override { _p._scheduler = _prev; }
    // The call is counted and not passed on: while the recorder is in place the replaced scheduler
    // hears nothing of the changes.
    void inform_changes(cmMachine *) override { ++count; }
    int take() {
        const int n = count;
        count = 0;
        return n;
    }
    int count = 0;
    cm &_p;
    Scheduler *_prev;
};

// Makes an adapter on the heap whose network is always the same, so that reports differ in name,
// window count and connectivity alone. The caller hands it on with addAdapter and does not delete
// it.
CvSwitchAdapter *reportedSwitch(const char *name, int windows, double connectivity) {
    CvSwitchAdapter *a = new CvSwitchAdapter();
    a->setAdapterName(name);
    a->setNetworkType("ib");
    a->setNetworkId(5);
    a->setTotalWindows(windows);
    a->setWindowConnectivity(connectivity);
    return a;
}

// Sends `report` to the machine as its execution daemon would.
int send(TestMachine &m, CvMachine &report) {
    // The report goes through encoding and decoding as it would between daemons, so a field that
    // is not routed would not reach the machine. A return of 0 means that the report was refused.
    CvMemStream s;
    Element *e = &report;
    EXPECT_TRUE(Element::route_encode(s, e));
    return m->startdInfo(s);
}

// A report of one configuration time (so that only adapters and load can
// count as changes).
struct Report {
    explicit Report(const char *name) : r(string(name)) {
        r.set_startd_state("Down");
        // With the configuration time held constant, repeated reports show no configuration
        // change. The first one to a new machine still counts as one, which is why tests drop or
        // expect one call to the scheduler for it.
        r.set_startd_configtime(1000);
        r.set_startd_microsec_time(1);
    }
    CvMachine r;
};

// The configuration of the tests below: every consumable resource
// enforced, and a machine stanza with resources.
void configureResources(const char *enforce) {
    // The process has to exist before the settings are written. Creating it configures as well,
    // and if that happened later it would replace what is set up here.
    theProcess();
    static cmtest::TempDir d("cm-mres");
    std::string settings = "MACHPRIO = 100 - (10 * LoadAvg)\n";
    // A null argument leaves the setting out, so nothing is enforced. The configuration holds for
    // the whole process, hence tests that enforce resources call this again with null when they
    // are done.
    if (enforce != nullptr) settings += std::string("ENFORCE_RESOURCE_USAGE = ") + enforce + "\n";
    ASSERT_TRUE(
        cmtest::configureIn(d.path,
                            std::string(cmtest::kDefaultStanzas) +
                                "res-conf: type = machine\n"
                                "    resources = ConsumableCpus(ALL) ConsumableMemory(2gb) Licenses(3)\n"
                                "res-few: type = machine\n"
                                "    resources = Licenses(5)\n",
                            settings));
}

const char *const kEnforceAll =
    "ConsumableCpus ConsumableMemory ConsumableVirtualMemory ConsumableLargePageMemory";

}  // namespace

TEST(StartdInfoAdapters, WindowCountOrConnectivityChangeIsLoggedAndTold) {
    cm &p = theProcess();
    InformRecorder sched(p);
    // The lines are format strings with one %s for the machine name, filled in further down. The
    // last row gives just the beginning of its message, which leaves open how a value that is not
    // a number is printed; such a value compares unequal to everything, so it counts as a change
    // from 0.5.
    struct Row {
        const char *what;
        int windows;
        double connectivity;
        const char *line;  // null: no change
    } rows[] = {
        {"nothing changed", 4, 0.5, nullptr},
        {"window count", 8, 0.5,
         "Boolean cmMachine::startdInfo(CvStream&)::AdapterState::changed(CvSwitchAdapter*): Adapter window "
         "count of sn0 on %s has changed from 4 to 8\n"},
        {"connectivity", 4, 0.25,
         "Boolean cmMachine::startdInfo(CvStream&)::AdapterState::changed(CvSwitchAdapter*): Adapter window "
         "connectivity of sn0 on %s has changed from 0.500000 to 0.250000\n"},
        {"connectivity not a number", 4, std::nan(""), "Adapter window connectivity of sn0 on %s"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh name for each row keeps the machines apart and ties the expected log line to the
        // machine of that row.
        const std::string name = "adp-change-" + std::to_string(cmtest::unique_number());
        TestMachine m(name.c_str());
        Report first(name.c_str());
        first.r.addAdapter(reportedSwitch("sn0", 4, 0.5));
        ASSERT_NE(send(m, first.r), 0);
        CvAdapter *mine = m->get_adapter_by_name("sn0");
        ASSERT_NE(mine, nullptr);
        EXPECT_EQ(mine->windowCount(0), 4);
        // Drops the news of the first report, whose configuration time was new. The log capture is
        // also opened after it, so both the count and the text below belong to the second report.
        sched.take();

        Report second(name.c_str());
        second.r.addAdapter(reportedSwitch("sn0", r.windows, r.connectivity));
        cmtest::LogCapture cap(D_ALWAYS | D_NEGOTIATE, true);
        ASSERT_NE(send(m, second.r), 0);
        // The pointer stays the same: a report changes the known adapter in place and does not
        // swap it for the decoded one, so pointers held elsewhere remain usable.
        EXPECT_EQ(m->get_adapter_by_name("sn0"), mine) << "the report updates the machine's adapter";
        EXPECT_EQ(mine->windowCount(0), r.windows);
        if (r.line == nullptr) {
            EXPECT_FALSE(cap.has("AdapterState::changed")) << cap.text();
            EXPECT_EQ(sched.take(), 0);
        } else {
            char expect[512];
            snprintf(expect, sizeof expect, r.line, name.c_str());
            EXPECT_TRUE(cap.has(expect)) << cap.text();
            EXPECT_EQ(cap.count("AdapterState::changed"), 1) << cap.text();
            EXPECT_EQ(sched.take(), 1);
        }
    }
}

// Both adapters change, sn0 from 4 to 2 and sn1 from 4 to 6, but the search for a change stops
// being reported after the first. One log line and one call to the scheduler are enough, since
// either adapter makes the machine worth looking at again.
TEST(StartdInfoAdapters, OnlyTheFirstChangedAdapterIsLogged) {
    cm &p = theProcess();
    InformRecorder sched(p);
    TestMachine m("adp-first");
    Report first("adp-first");
    first.r.addAdapter(reportedSwitch("sn0", 4, 1.0));
    first.r.addAdapter(reportedSwitch("sn1", 4, 1.0));
    ASSERT_NE(send(m, first.r), 0);
    sched.take();
    Report second("adp-first");
    second.r.addAdapter(reportedSwitch("sn0", 2, 1.0));
    second.r.addAdapter(reportedSwitch("sn1", 6, 1.0));
    cmtest::LogCapture cap(D_ALWAYS | D_NEGOTIATE, true);
    ASSERT_NE(send(m, second.r), 0);
    EXPECT_TRUE(cap.has("Adapter window count of sn0 on adp-first has changed from 4 to 2\n")) << cap.text();
    EXPECT_FALSE(cap.has("of sn1")) << cap.text();
    EXPECT_EQ(sched.take(), 1);
}

// An adapter the report no longer carries leaves the machine; the
// snapshot taken before the report keeps it alive until the report is
// handled (run under a memory checker to see no access after free).
TEST(StartdInfoAdapters, AdapterThatIsNoLongerReportedIsScrubbed) {
    TestMachine m("adp-gone");
    Report first("adp-gone");
    first.r.addAdapter(reportedSwitch("sn0", 4, 1.0));
    first.r.addAdapter(reportedSwitch("sn1", 4, 1.0));
    CvAdapter *en = new CvAdapter();
    en->setAdapterName("en0");
    first.r.addAdapter(en);
    ASSERT_NE(send(m, first.r), 0);
    ASSERT_EQ(m->adapters().count(), 3);

    Report second("adp-gone");
    second.r.addAdapter(reportedSwitch("sn1", 4, 1.0));
    ASSERT_NE(send(m, second.r), 0);
    // The second report names sn1 alone, so a switch adapter and a plain one both have to go.
    // Removal does not depend on the kind of adapter.
    EXPECT_EQ(m->adapters().count(), 1);
    EXPECT_EQ(m->get_adapter_by_name("sn0"), nullptr);
    EXPECT_EQ(m->get_adapter_by_name("en0"), nullptr);
    ASSERT_NE(m->get_adapter_by_name("sn1"), nullptr);

    // A broken report leaves the adapters and their marks as they were:
    // the next good report still decides.
    CvMemStream bad;
    int junk = 12345;
    bad.route(junk);
    EXPECT_EQ(m->startdInfo(bad), 0);
    EXPECT_EQ(m->adapters().count(), 1);
    Report third("adp-gone");
    // This report decodes properly and lists no adapters, so the last one is removed. The contrast
    // with the broken one just before is the point: an empty list is a statement, a failed decode
    // is not.
    ASSERT_NE(send(m, third.r), 0);
    EXPECT_EQ(m->adapters().count(), 0);
}

TEST(MachineConfig, ResourcesFromTheStanzaKeepTheirAccountingOnReconfiguration) {
    configureResources(nullptr);
    TestMachine m("res-conf");
    // The argument selects the stanza, whatever the machine itself is called. The tests rely on
    // this to apply the resources of one stanza to a machine of another name.
    m->cmInit(string("res-conf"));
    ASSERT_EQ(m->resources().count(), 3);
    CvResource *cpus = m->getResource("ConsumableCpus");
    ASSERT_NE(cpus, nullptr);
    EXPECT_TRUE(cpus->configuredAll());
    EXPECT_EQ(cpus->initial(), 0u) << "ALL before any report";
    // Memory is counted in megabytes: 2gb in the stanza becomes 2048.
    EXPECT_EQ(m->getResource("ConsumableMemory")->initial(), 2048u);
    CvResource *lic = m->getResource("Licenses");
    ASSERT_NE(lic, nullptr);
    // Two of the three licences are charged to a step, as a mark by which the later
    // reconfiguration can show that it kept the accounting.
    lic->consume(2, string("step.1"));

    // A report sets ALL to the CPU count.
    Report r("res-conf");
    r.r.set_cpus(12);
    ASSERT_NE(send(m, r.r), 0);
    EXPECT_EQ(cpus->initial(), 12u);
    EXPECT_EQ(cpus->total(), 12u);
    EXPECT_EQ(cpus->changed(), 1);
    EXPECT_EQ(m->consumable_cpus_initial, 12);

    // Reconfiguration: the same records, the same accounting, ALL still
    // the reported count.
    m->cmInit(string("res-conf"));
    // The records are updated and not made anew. The pointers stay the same, and the 2 licences
    // remain charged to their step; with a new record the usage would be lost while the step is
    // still running.
    EXPECT_EQ(m->getResource("Licenses"), lic);
    EXPECT_EQ(lic->usedNow(), 2u);
    EXPECT_EQ(lic->amountUsedByStep(string("step.1")), 2u);
    EXPECT_EQ(m->getResource("ConsumableCpus"), cpus);
    EXPECT_EQ(cpus->initial(), 12u);
    EXPECT_EQ(m->consumable_cpus_initial, 12);

    // Another machine's stanza on the same object: what it does not list goes.
    m->cmInit(string("res-few"));
    EXPECT_EQ(m->resources().count(), 1);
    EXPECT_EQ(m->getResource("ConsumableCpus"), nullptr);
    EXPECT_EQ(m->getResource("Licenses")->initial(), 5u);
    // The separate CPU figure on the machine has to fall to 0 along with the resource, or the
    // machine would go on claiming 12 consumable CPUs.
    EXPECT_EQ(m->consumable_cpus_initial, 0);
}

// The negotiator's parameter pass sets up every machine the configuration
// describes, making the ones it has not met yet; a machine met later (its
// first report) is set up when it is made.
TEST(MachineConfig, ConfiguredMachinesGetTheirStanzasResources) {
    cm &p = theProcess();
    configureResources(nullptr);
    // find_machine looks a machine up without making it and may return null, while get_machine,
    // used below, makes it when needed. Both hand out a reference under the given tag, which has
    // to be released under the same tag.
    cmMachine *before = cmMachine::find_machine(string("res-few"), "test");
    if (before != nullptr) before->rel_ref("test");
    p.init_params();
    cmMachine *m = cmMachine::find_machine(string("res-few"), "test");
    ASSERT_NE(m, nullptr) << "made by the parameter pass";
    ASSERT_NE(m->getResource("Licenses"), nullptr);
    EXPECT_EQ(m->getResource("Licenses")->initial(), 5u);
    m->getResource("Licenses")->consume(1, string("step.9"));
    p.init_params();
    EXPECT_EQ(m->getResource("Licenses")->usedNow(), 1u) << "a second pass keeps the accounting";
    // This machine stays known to the process after the test, so the charge of the imagined step
    // is taken back before the reference is released.
    m->getResource("Licenses")->deleteUsage(string("step.9"));
    m->rel_ref("test");

    cmMachine *late = cmMachine::get_machine(string("res-conf"), "test");
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->resources().count(), 3);
    late->rel_ref("test");
}

TEST(StartdInfoResources, ReportedValuesBoundTheConsumables) {
    cm &p = theProcess();
    configureResources(kEnforceAll);
    InformRecorder sched(p);
    struct Row {
        const char *what;
        const char *resource;
        // The lower of the configured and the reported value is expected, in megabytes. Swap
        // arrives in kilobytes: 4096 * 1024 is 4096 MB, with 2048 MB of real memory 6144, below
        // the configured 9000. Large pages are 16 * 2 MB = 32. When the product of page count and
        // size does not fit 64 bits, the configured 100 stays, since a wrapped product would give
        // a meaningless bound.
        uint64_t configured;
        int cpus;
        int64_t real, total_real, swap, lp_count, lp_size;
        uint64_t expect_initial;
        const char *line;
    } rows[] = {
        {"memory above the real memory", "ConsumableMemory", 4096, 4, 1024, 2048, 0, 0, 0, 1024,
         "KRP(startdInfo): ConsumableMemory initial value 4096 is greater than Startd reported value. "
         "Resetting to "
         "1024.\n"},
        {"memory below the real memory", "ConsumableMemory", 512, 4, 1024, 2048, 0, 0, 0, 512, nullptr},
        {"virtual memory, no swap: the total real memory alone", "ConsumableVirtualMemory", 9000, 4, 1024,
         2048, 0, 0, 0, 2048, "KRP(startdInfo): total real memory+large page(2048)\n"},
        {"virtual memory with swap in kilobytes", "ConsumableVirtualMemory", 9000, 4, 1024, 2048, 4096 * 1024,
         0, 0, 6144,
         "KRP(startdInfo): ConsumableVirtualMemory initial value 9000 is greater than Startd reported value. "
         " "
         "Resetting to 6144.\n"},
        {"large pages", "ConsumableLargePageMemory", 100, 4, 1024, 2048, 0, 16, 2 * 1048576, 32,
         "KRP(startdInfo): ConsumableLargePageMemory initial lpmemory=100, max consumable lpmem=32 \n"},
        {"large pages whose product passes 64 bits", "ConsumableLargePageMemory", 100, 4, 1024, 2048, 0,
         INT64_MAX, INT64_MAX, 100, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string name = "res-bound-" + std::to_string(cmtest::unique_number());
        TestMachine m(name.c_str());
        // The resource is added directly, without a stanza, so each row can choose its own name
        // and configured amount.
        m->addResource(new CvResource(string(r.resource), r.configured));
        Report rep(name.c_str());
        rep.r.set_cpus(r.cpus);
        rep.r.set_real_memory(r.real);
        rep.r.set_total_real_memory(r.total_real);
        rep.r.set_swap_space(r.swap);
        rep.r.set_large_page_count(r.lp_count);
        rep.r.set_large_page_size(r.lp_size);
        cmtest::LogCapture cap(D_ALWAYS | D_FULLDEBUG, true);
        ASSERT_NE(send(m, rep.r), 0);
        CvResource *res = m->getResource(r.resource);
        EXPECT_EQ(res->initial(), r.expect_initial) << cap.text();
        // The changed mark is expected just where the bound altered the amount: 4096 cut to 1024
        // sets it, 512 under a bound of 1024 does not.
        EXPECT_EQ(res->changed(), r.expect_initial != r.configured ? 1 : 0);
        if (r.line != nullptr) {
            EXPECT_TRUE(cap.has(r.line)) << cap.text();
        }
        EXPECT_EQ(sched.take(), 1) << "the first report's configuration time only: memory bounds are no news";
    }
    configureResources(nullptr);
}

TEST(StartdInfoResources, ConsumableCpusAllAndTheCpuBound) {
    cm &p = theProcess();
    configureResources(kEnforceAll);
    InformRecorder sched(p);

    // ALL: the reported count, once told, then the same count is no news.
    {
        TestMachine m("res-all");
        // The machine res-all takes the stanza of res-conf, which asks for ConsumableCpus(ALL).
        // Before the first report the amount is 0, as the second log line below shows.
        m->cmInit(string("res-conf"));
        Report rep("res-all");
        rep.r.set_cpus(16);
        cmtest::LogCapture cap(D_ALWAYS | D_FULLDEBUG, true);
        ASSERT_NE(send(m, rep.r), 0);
        EXPECT_TRUE(
            cap.has("KRP(startdInfo): The ALL reserved word was specified. Setting initial resource value "
                    "for ConsumableCpus to 16.\n"))
            << cap.text();
        EXPECT_TRUE(
            cap.has("KRP(startdInfo): ConsumableCpus(ALL) initial value= 0 , Startd Reported value =16 \n"))
            << cap.text();
        EXPECT_EQ(m->getResource("ConsumableCpus")->total(), 16u);
        EXPECT_EQ(m->consumable_cpus_initial, 16);
        EXPECT_GE(sched.take(), 1);
        ASSERT_NE(send(m, rep.r), 0);
        EXPECT_EQ(sched.take(), 0) << "the same count again";
    }

    // A configured count: bounded by the reported one, and back up to the
    // configured one when the processors return.
    {
        TestMachine m("res-cpus");
        m->addResource(new CvResource(string("ConsumableCpus"), 8));
        // The configured count is set by hand, because the resource was added without going
        // through cmInit. It has to be known apart from initial(), which the bound overwrites with
        // 6.
        m->consumable_cpus_initial = 8;
        Report rep("res-cpus");
        rep.r.set_cpus(6);
        cmtest::LogCapture cap(D_ALWAYS | D_FULLDEBUG, true);
        ASSERT_NE(send(m, rep.r), 0);
        EXPECT_TRUE(
            cap.has("KRP(startdInfo): ConsumableCpus current value 8 is different with the actual available "
                    "value Startd reported. Resetting to 6.\n"))
            << cap.text();
        CvResource *cpus = m->getResource("ConsumableCpus");
        EXPECT_EQ(cpus->total(), 6u);
        EXPECT_EQ(cpus->initial(), 6u);
        EXPECT_EQ(sched.take(), 2) << "the first configuration time and the bound";
        rep.r.set_cpus(32);
        ASSERT_NE(send(m, rep.r), 0);
        // The result is the lower of 8 configured and 32 reported. If the bound were taken from
        // the lowered value of 6, the machine could not win back its processors.
        EXPECT_EQ(cpus->total(), 8u) << "never above the configured count";
        EXPECT_EQ(sched.take(), 1);
    }
    configureResources(nullptr);

    // Without enforcement nothing is bounded.
    {
        TestMachine m("res-free");
        m->addResource(new CvResource(string("ConsumableMemory"), 4096));
        Report rep("res-free");
        rep.r.set_real_memory(1024);
        // The report names 1024, well below the configured 4096, yet the amount stays: the
        // reported values act as a bound when enforcement is configured.
        ASSERT_NE(send(m, rep.r), 0);
        EXPECT_EQ(m->getResource("ConsumableMemory")->initial(), 4096u);
    }
}

// Gives the bits as text, so that a failed comparison prints them. The std::string returned holds
// its own copy of the characters and does not depend on the temporary.
std::string text(const BitArray &b) { return b.to_string().chars(); }

// A step counted on the machine before its first report: its processors
// leave the managers with that report, once.
TEST(StartdInfo, FirstReportTakesTheRecoveredStepsProcessors) {
    TestMachine m("recov-cpus");
    CpuTopology topo(string("recov-cpus"));
    topo.buildRegular(4, 1, 0);
    topo.setConsumableCpus(true);
    m->_cpu_manager = topo.cpuManager();
    m->_mcm_manager = topo.mcmManager();

    Step *s = new cmStep();
    // The tag names the list, because this reference belongs to the list entry and goes when the
    // machine takes the step off. The second reference, under "test", keeps the step alive beyond
    // that.
    s->get_ref("unaccounted_recovery_steps_list");
    Node *n = new Node();
    s->addNode(n);
    NodeMachineUsage *u = n->addMachine(m.m, 1);
    BitArray two(4);
    // CPUs 1 and 2 of the 4 are the ones the recovered step occupies. They are recorded on its
    // node's usage of this machine, while the manager knows nothing of them until the report
    // arrives.
    two.set(1);
    two.set(2);
    u->addCpuUsage(new CpuUsage(two));
    m->unaccounted_recovery_steps_list.insert_last(s);
    s->get_ref("test");

    Report rep("recov-cpus");
    rep.r.set_cpus(4);
    EXPECT_EQ(m->_cpu_manager->usedCpusBArray().real().ones(), 0);
    ASSERT_NE(send(m, rep.r), 0);
    EXPECT_EQ(text(m->_cpu_manager->usedCpusBArray().real()), text(two));
    EXPECT_EQ(m->unaccounted_recovery_steps_list.count(), 0);
    // The two CPUs are given back by hand, so that charging them again would show: after the next
    // report the manager must still count 0, since the step has left the list.
    m->_cpu_manager->usedCpusBArray().real() -= two;
    ASSERT_NE(send(m, rep.r), 0);
    EXPECT_EQ(m->_cpu_manager->usedCpusBArray().real().ones(), 0) << "once";

    s->rel_ref("test");
    m->_cpu_manager = nullptr;
    m->_mcm_manager = nullptr;
}

// ---- adapters on the machine side of placement ----------------------------------------

TEST(MachineAdapters, HasAdapterComparesTypeNameAndNetwork) {
    TestMachine m("has-adp");
    CvSwitchAdapter *sn = reportedSwitch("sn0", 4, 1.0);
    m->addAdapter(sn);
    CvAdapter *en = new CvAdapter();
    en->setAdapterName("en0");
    en->setNetworkType("ether");
    m->addAdapter(en);

    struct Row {
        const char *what;
        CvAdapter *probe;
        int expect;
    };
    // The probes are local objects, compared and not added to the machine. Each differs from a
    // stored adapter in one respect: other_net in the network type, plain_sn in the kind of
    // adapter, with name and network the same. A null probe matches nothing.
    CvSwitchAdapter same_sn;
    same_sn.setAdapterName("sn0");
    same_sn.setNetworkType("ib");
    CvSwitchAdapter other_net;
    other_net.setAdapterName("sn0");
    other_net.setNetworkType("ether");
    CvAdapter plain_sn;  // same name and network, not a switch adapter
    plain_sn.setAdapterName("sn0");
    plain_sn.setNetworkType("ib");
    CvAdapter same_en;
    same_en.setAdapterName("en0");
    same_en.setNetworkType("ether");
    Row rows[] = {
        {"the same switch adapter", &same_sn, 1},
        {"another network", &other_net, 0},
        {"another kind", &plain_sn, 0},
        {"the same plain adapter", &same_en, 1},
        {"none", nullptr, 0},
    };
    for (const Row &r : rows) EXPECT_EQ(m->hasAdapter(r.probe), r.expect) << r.what;
}

TEST(MachineAdapters, AffinityUsageSumsTheSwitchAdaptersUpToTheInstances) {
    TestMachine m("aff-adp");
    CvSwitchAdapter *a = reportedSwitch("sn0", 2, 1.0);
    CvSwitchAdapter *b = reportedSwitch("sn1", 3, 1.0);
    CvSwitchAdapter *c = reportedSwitch("sn2", 4, 1.0);
    m->addAdapter(a);
    m->addAdapter(b);
    m->addAdapter(c);

    AdapterReq us(string("ib"), string("MPI"), AdapterReq::SHARED, AdapterReq::MODE_US, 1);
    AdapterReq other(string("ether"), string("MPI"), AdapterReq::SHARED, AdapterReq::MODE_US, 1);
    // Windows are added up adapter by adapter in list order until the instances are covered, and
    // each adapter counts in full. For 4 instances sn0 gives 2 and sn1 makes it 5, so sn2 is not
    // asked. With sn2 first, 5 instances take 4 + 2 = 6. The result can therefore exceed the
    // number asked for, and a lower one means that the list was not enough.
    struct Row {
        const char *what;
        AdapterReq *req;
        int instances;
        std::list<CvSwitchAdapter *> list;
        int expect;
        size_t usages;
    } rows[] = {
        {"no request", nullptr, 4, {a, b, c}, 0, 0},
        {"the first adapter serves them all", &us, 2, {a, b, c}, 2, 2},
        {"two adapters, then stop", &us, 4, {a, b, c}, 5, 5},
        {"every adapter and still short", &us, 20, {a, b, c}, 9, 9},
        {"in list order", &us, 5, {c, a}, 6, 6},
        {"another network", &other, 2, {a, b}, 0, 0},
        {"an empty list", &us, 2, {}, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<CvAdapterUsage *> usages;
        EXPECT_EQ(m->checkAffinityAdapterUsage(r.req, r.instances, usages, r.list, 0), r.expect);
        // One usage is made per window counted, so the list has as many entries as the result
        // says. They belong to the caller, who deletes them.
        EXPECT_EQ(usages.size(), r.usages);
        for (CvAdapterUsage *u : usages) delete u;
    }
}

// The machine has every switch adapter cache its free windows of a space;
// the affinity check of that space hands out the cached windows.
TEST(MachineAdapters, CacheUsableWindowsReachesEverySwitchAdapter) {
    TestMachine m("cache-adp");
    CvSwitchAdapter *a = reportedSwitch("sn0", 2, 1.0);
    m->addAdapter(a);
    CvAdapter *en = new CvAdapter();
    en->setAdapterName("en0");
    m->addAdapter(en);
    m->cacheUsableWindows(1);
    // The adapter now has 6 windows, but 2 were there when the cache was filled. An answer of 2
    // for 6 instances therefore proves that the check used the cached windows 0 and 1 and did not
    // ask the adapter anew. The plain adapter en0 is there to be passed over.
    a->setTotalWindows(6);  // more windows than were cached
    AdapterReq us(string("ib"), string("MPI"), AdapterReq::SHARED, AdapterReq::MODE_US, 1);
    std::vector<CvAdapterUsage *> usages;
    EXPECT_EQ(m->checkAffinityAdapterUsage(&us, 6, usages, {a}, 0), 2) << "the cached windows of space 1";
    ASSERT_EQ(usages.size(), 2u);
    EXPECT_EQ(usages[0]->_window_id, 0);
    EXPECT_EQ(usages[1]->_window_id, 1);
    for (CvAdapterUsage *u : usages) delete u;
}

// An adapter requirement of several instances per task drops the
// adapter-affinity option of the module request: a module's adapters are
// not asked, so a machine whose modules list no adapters still fits.
TEST(Resources, SeveralAdapterInstancesDropTheAdapterAffinity) {
    // The table of virtual spaces is shared by the process, so the test starts from its default
    // and not from what another test may have set.
    virtual_spaces().reset();
    TestMachine m("res-sni");
    CpuTopology topo(string("res-sni"));
    topo.buildRegular(4, 2, 0);
    topo.setConsumableCpus(true);
    topo.setSmtState(SMT_ENABLED);
    m->_cpu_manager = topo.cpuManager();
    m->_mcm_manager = topo.mcmManager();
    m->setRsetSupportType(0);

    // With one instance per task the affinity option holds: the modules list no adapters, so the
    // answer is -1 and no task fits. From two instances on the option is dropped, and both tasks
    // fit on the 4 CPUs.
    struct Row {
        int instances_per_task;
        int expect_reason;
        int expect_rc_usage;
    } rows[] = {{1, -1, 0}, {2, 0, 2}, {3, 0, 2}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.instances_per_task);
        AdapterReq adp(string("ib"), string("MPI"), AdapterReq::SHARED, AdapterReq::MODE_US,
                       r.instances_per_task);
        // The request is built anew for each row, so that an option dropped in one row cannot
        // carry over to the next. It holds a pointer to the adapter requirement, which is declared
        // first and so outlives it.
        RSetReq req;
        req.support = static_cast<RSetReq::RSetSupportType>(0);
        req.cpus_per_task = 1;
        req.mcm.sni_affinity = McmReq::mcm_sni_req;
        req.mcm.setAdpReq(&adp);
        std::vector<RSetUsage *> usages;
        int rc_usage = -5, extra = 0;
        EXPECT_EQ(m->checkRSetUsage(req, 2, 2, usages, 1, rc_usage, extra), r.expect_reason);
        EXPECT_EQ(rc_usage, r.expect_rc_usage);
        for (RSetUsage *u : usages) delete u;
    }
    m->_cpu_manager = nullptr;
    m->_mcm_manager = nullptr;
}
