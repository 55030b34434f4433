// Machine reports and the job queue daemon side of machines: what counts as
// a change in a startd report, load-average adjustment and MACHPRIO, the
// availability tests, the initiator accounting, the orders a ScheddReset
// queues by the peer's version, the steps of a daemon that goes down, and
// the resource accounting of the schedulers.
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>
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
#include "cvapi/model/CpuManager.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvMemStream.h"

#include "cm_testutil.h"

namespace {

cm &theProcess()
{
    static cm *p = [] {
        static cmtest::TempDir d("cm-mrep");
        EXPECT_TRUE(cmtest::configureIn(d.path, cmtest::kDefaultStanzas, "MACHPRIO = 100 - (10 * LoadAvg)\n"));
        cm *c = cmtest::newProcess();
        c->_loadavg_increment = 0.5;
        return c;
    }();
    return *p;
}

struct TestMachine {
    explicit TestMachine(const char *name) : m(new cmMachine())
    {
        theProcess();
        m->init(name);
        m->get_ref("test");
    }
    ~TestMachine()
    {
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
std::vector<int> g_orders;

int record_order(cmMachine *, OutboundTransAction *tx, int to_schedd)
{
    std::lock_guard<std::mutex> g(g_orders_mu);
    g_orders.push_back(to_schedd ? tx->code() : -tx->code());
    delete tx;
    return 1;
}

struct OrderRecorder {
    OrderRecorder()
    {
        std::lock_guard<std::mutex> g(g_orders_mu);
        g_orders.clear();
        prev = cm_set_order_observer(record_order);
    }
    ~OrderRecorder() { cm_set_order_observer(prev); }
    std::vector<int> take()
    {
        std::lock_guard<std::mutex> g(g_orders_mu);
        std::vector<int> out;
        out.swap(g_orders);
        return out;
    }
    CmOrderObserver prev;
};

}  // namespace

// ---- update_from_context ------------------------------------------------------------

TEST(UpdateFromContext, WhatCountsAsAChange)
{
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
        {"change while adjusted keeps the adjustment", 1, 1000, 1000, 500, 500, 2.0f, 1.8, 1, 1, 2.0f, 1000, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        TestMachine m("ufc-machine");
        m->last_swap_space = r.last_swap;
        m->set_swap_space(r.swap);
        m->last_disk = r.last_disk;
        m->set_disk(r.disk);
        m->adjusted_loadavg = r.adjusted;
        m->set_load_average(r.reported);
        m->loadavg_adjustments = r.adjustments;
        EXPECT_EQ(m->update_from_context(r.config_changed), r.expect);
        EXPECT_FLOAT_EQ(m->adjusted_loadavg, r.expect_adjusted);
        EXPECT_EQ(m->last_swap_space, r.expect_last_swap);
        EXPECT_EQ(m->loadavg_adjustments, r.expect_adjustments);
    }
}

// ---- load average and MACHPRIO ------------------------------------------------------

TEST(MachinePriority, AdjustLoadavgEvaluatesMachprioOnTheAdjustedLoad)
{
    TestMachine m("prio-machine");
    m->set_load_average(1.0);
    // No adjustment yet: base is the reported load; increment 0.5 per task.
    m->adjust_loadavg(2);
    EXPECT_FLOAT_EQ(m->adjusted_loadavg, 2.0f);
    EXPECT_EQ(m->loadavg_adjustments, 1);
    EXPECT_FLOAT_EQ(m->machprio, 80.0f);  // 100 - 10 * 2.0
    EXPECT_FLOAT_EQ(m->new_machprio, 80.0f);
    EXPECT_DOUBLE_EQ(m->load_average(), 1.0) << "the reported load is restored";

    // A second placement builds on the adjusted value.
    m->adjust_loadavg(1);
    EXPECT_FLOAT_EQ(m->adjusted_loadavg, 2.5f);
    EXPECT_EQ(m->loadavg_adjustments, 2);
    EXPECT_FLOAT_EQ(m->machprio, 75.0f);

    // Reports consume the adjustments one by one.
    m->set_load_average(1.0);
    m->update_from_context(0);
    m->update_from_context(0);
    EXPECT_EQ(m->loadavg_adjustments, 0);
}

TEST(MachinePriority, ValuesOfTheExpression)
{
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

TEST(Availability, StartdStates)
{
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

TEST(Availability, ServerAvailNeedsStartersVerifiedInitiatorsAndStart)
{
    TestMachine m("server-avail");
    m->_run_policy = new CvRunpolicy();
    m->machine_max_starters = 2;
    m->clearFlag(cmMachine::INITIATORS_UNVERIFIED);
    EXPECT_EQ(m->check_server_avail(), 0) << "no START expression cannot be evaluated";

    m->_run_policy->set_start(scan("START = LoadAvg < 2"));
    m->set_load_average(1.0);
    EXPECT_EQ(m->check_server_avail(), 1);
    m->set_load_average(3.0);
    EXPECT_EQ(m->check_server_avail(), 0);

    m->set_load_average(1.0);
    m->setFlag(cmMachine::INITIATORS_UNVERIFIED);
    EXPECT_EQ(m->check_server_avail(), 0);
    m->clearFlag(cmMachine::INITIATORS_UNVERIFIED);
    m->machine_max_starters = 0;
    EXPECT_EQ(m->check_server_avail(), 0);
}

// ---- initiators --------------------------------------------------------------------

TEST(Initiators, DrainedClassCountsItsStartersAsDraining)
{
    TestMachine m("init-drain");
    m->_run_policy = new CvRunpolicy();
    m->_run_policy->max_starters = 10;
    m->_run_policy->runclasses.push_back(CvRunclass("mr_small", 4, 1, 0));
    m->_run_policy->runclasses.push_back(CvRunclass("mr_drained", 5, 3, CvRunclass::FLAG_DRAINED));
    m->set_initiators();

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

    m->_run_policy->max_starters = 5;
    m->set_initiators();
    EXPECT_EQ(m->machine_max_starters, 5) << "bounded by the run policy's starter limit";
}

TEST(Initiators, NoRunClassesNeverAccounted)
{
    TestMachine m("init-none");
    m->_run_policy = new CvRunpolicy();
    m->check_initiators();
    EXPECT_TRUE(m->testFlag(cmMachine::INITIATORS_UNACCOUNTED));
    EXPECT_TRUE(m->testFlag(cmMachine::INITIATORS_UNVERIFIED));
}

TEST(Initiators, AccountedWhenCountsExplainTheStartersInUse)
{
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
    m->preempted_initiators = 1;
    m->check_initiators();
    EXPECT_TRUE(m->testFlag(cmMachine::INITIATORS_UNVERIFIED));
    EXPECT_TRUE(m->testFlag(cmMachine::JOBS_UNVERIFIED));
    m->preempted_initiators = 2;
    m->check_initiators();
    EXPECT_FALSE(m->testFlag(cmMachine::JOBS_UNVERIFIED));
}

// ---- job queue daemon: ScheddReset orders -----------------------------------------------

TEST(ScheddReset, QueueingOrderByPeerVersion)
{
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
        p.update_queues_lock.p();
        CM_MACHINE_LOCK(m.m);
        m->schedd_reset(r.code);
        CM_MACHINE_UNLOCK(m.m);
        p.update_queues_lock.v();
        EXPECT_EQ(rec.take(), r.expect);
        EXPECT_TRUE(m->testFlag(cmMachine::SCHEDD_UP | cmMachine::SEND_ALL_ACTIVE));
        EXPECT_EQ(m->_schedd_state, 0);
    }
}

TEST(ScheddReset, SecondResetWhileSendAllActive)
{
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
        rec.take();
        m->schedd_reset(22);
        CM_MACHINE_UNLOCK(m.m);
        p.update_queues_lock.v();
        EXPECT_EQ(rec.take(), r.expect);
    }
}

TEST(ScheddUp, FirstContactResetsOnceAndConnects)
{
    OrderRecorder rec;
    TestMachine m("schedd-up");
    m->_last_known_version = 100;
    m->_schedd_state = 0;
    m->schedd_up();
    EXPECT_TRUE(m->testFlag(cmMachine::SCHEDD_CONNECTED | cmMachine::SCHEDD_UP | cmMachine::TRANSACTION_SEEN));
    EXPECT_EQ(rec.take(), (std::vector<int>{25, 118, 131}));
    m->schedd_up();
    EXPECT_TRUE(rec.take().empty()) << "a connected daemon is not reset again";

    TestMachine d("schedd-up-down");
    d->schedd_up();  // state 7: connected but not reset
    EXPECT_TRUE(d->testFlag(cmMachine::SCHEDD_CONNECTED));
    EXPECT_FALSE(d->testFlag(cmMachine::SCHEDD_UP));
    EXPECT_TRUE(rec.take().empty());
}

TEST(CheckSchedd, DownDaemonEndsTheSendAllExchange)
{
    TestMachine m("check-schedd");
    m->setFlag(cmMachine::SEND_ALL_ACTIVE | cmMachine::SCHEDD_UP);
    EXPECT_EQ(m->check_schedd(), 1);
    EXPECT_TRUE(m->testFlag(cmMachine::SEND_ALL_ACTIVE));
    m->clearFlag(cmMachine::SCHEDD_UP);
    EXPECT_EQ(m->check_schedd(), 0);
    EXPECT_FALSE(m->testFlag(cmMachine::SEND_ALL_ACTIVE));
}

TEST(ScheddInfo, FencedReportIsReadAndDiscarded)
{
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

TEST(StartdInfo, FirstReportMarksUpAndQueuesVerifyJobsWhenAsked)
{
    OrderRecorder rec;
    TestMachine m("startd-first");
    m->setFlag(cmMachine::VERIFY_STARTD);
    CvMachine report(string("startd-first"));
    report.set_cpus(8);
    report.set_load_average(0.75);
    report.set_startd_state("Down");  // not available: stays off the path
    report.set_startd_configtime(0);
    CvMemStream s;
    Element *e = &report;
    ASSERT_TRUE(Element::route_encode(s, e));
    const int before = cmFairShare::number_of_processors;
    EXPECT_NE(m->startdInfo(s), 0);
    EXPECT_TRUE(m->testFlag(cmMachine::STARTD_UP | cmMachine::PROCESSORS_COUNTED | cmMachine::JOBS_UNVERIFIED));
    EXPECT_FALSE(m->testFlag(cmMachine::VERIFY_STARTD));
    EXPECT_FLOAT_EQ(m->adjusted_loadavg, 0.75f);
    EXPECT_EQ(m->last_startd_configtime, 0) << "configuration time 0 is taken as a change (-1, then stored)";
    EXPECT_EQ(rec.take(), (std::vector<int>{-50}));
    EXPECT_EQ(cmFairShare::number_of_processors, before + 8);

    // A second identical report counts the processors no more.
    CvMemStream s2;
    ASSERT_TRUE(Element::route_encode(s2, e));
    EXPECT_NE(m->startdInfo(s2), 0);
    EXPECT_EQ(cmFairShare::number_of_processors, before + 8);
    EXPECT_TRUE(rec.take().empty());
}

TEST(StartdInfo, UndecodableReportReturnsZero)
{
    TestMachine m("startd-bad");
    CvMemStream s;
    int junk = 12345;
    s.route(junk);
    EXPECT_EQ(m->startdInfo(s), 0);
    EXPECT_FALSE(m->testFlag(cmMachine::STARTD_UP));
}

// ---- resource accounting ---------------------------------------------------------------

TEST(Resources, RequirementsByRole)
{
    TestMachine m("res-roles");
    m->decreaseRequirementsOnResources(EXEC_MACHINE, nullptr, 3, 1, nullptr, 1);
    EXPECT_EQ(m->steps_running.getAmountRequirement(), -1);
    EXPECT_EQ(m->tasks_running.getAmountRequirement(), -3);
    EXPECT_EQ(m->dstg_tasks_running.getAmountRequirement(), -1);
    EXPECT_EQ(m->exclusive_use.getAmountRequirement(), 0) << "exclusive use only lowered from above 0";
    m->exclusive_use.increaseRequirement(1);
    m->decreaseRequirementsOnResources(EXEC_MACHINE, nullptr, 0, 1, nullptr, 0);
    EXPECT_EQ(m->exclusive_use.getAmountRequirement(), 0);
    m->decreaseRequirementsOnResources(SCHEDD_MACHINE, nullptr, 0, 0, nullptr, 0);
    EXPECT_EQ(m->steps_scheduled.getAmountRequirement(), -1);
    m->decreaseRequirementsOnResources(RESERVED_MACHINE, nullptr, 0, 0, nullptr, 0);
    EXPECT_EQ(m->reservation_use.getAmountRequirement(), 0);
}

TEST(Resources, RealDecreaseTakesTheIdleMachineOnce)
{
    TestMachine m("res-idle");
    m->machine_max_starters = 4;
    ResourceAmount<int> &idle = cmMachine::idleMachines();
    const int before = idle.getReal();
    const int before_v0 = idle.getVirtual(0);

    m->tasks_running.increaseRequirement(2);
    m->decreaseRealResourcesByRequirements(EXEC_MACHINE);
    EXPECT_EQ(m->tasks_running.getReal(), 2);
    EXPECT_EQ(idle.getReal(), before - 1);
    EXPECT_EQ(idle.getVirtual(0), before_v0 - 1);

    // Already partly used: no idle change.
    m->decreaseRealResourcesByRequirements(EXEC_MACHINE);
    EXPECT_EQ(m->tasks_running.getReal(), 4);
    EXPECT_EQ(idle.getReal(), before - 1);

    // Virtual increase that frees the last starter in V0 raises that space's count.
    m->tasks_running.resetRequirement();
    m->tasks_running.increaseRequirement(4);
    m->increaseVirtualResourcesByRequirements(EXEC_MACHINE);
    EXPECT_EQ(m->tasks_running.getVirtual(0), 0);
    EXPECT_EQ(idle.getVirtual(0), before_v0);
}

TEST(Resources, RSetTypesWithoutManagers)
{
    TestMachine m("res-rset");
    std::vector<RSetUsage *> usages;
    int rc_usage = -5, extra = 0;

    RSetReq user;
    user.support = RSetReq::RSET_USER_DEFINED;  // 3
    m->setRsetSupportType(2);
    EXPECT_EQ(m->checkRSetUsage(user, 4, 4, usages, 0, rc_usage, extra), 0);
    EXPECT_EQ(rc_usage, 2147483647);

    RSetReq core;
    core.support = RSetReq::RSET_USER_DEFINED;
    core.pcore.mode = PCoreReq::PCORE_CORES_PER_TASK;
    core.pcore.per_task = 1;
    m->setRsetSupportType(1);
    EXPECT_EQ(m->checkRSetUsage(core, 3, 3, usages, 0, rc_usage, extra), -2);
    EXPECT_EQ(rc_usage, 0);
    EXPECT_EQ(StepScheduleResult::lastMachineResult().code, 826);

    RSetReq mismatch;
    mismatch.support = RSetReq::RSET_MCM_AFFINITY;  // 1 on a machine of type 2
    m->setRsetSupportType(2);
    EXPECT_EQ(m->checkRSetUsage(mismatch, 1, 1, usages, 0, rc_usage, extra), -2);
    EXPECT_EQ(StepScheduleResult::lastMachineResult().code, 731);
    EXPECT_TRUE(usages.empty());
}

TEST(Resources, StepRequirements)
{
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
    EXPECT_EQ(m->getPCoreMgrSiblingCnt(), -1);
}

// ---- job queue daemon down ------------------------------------------------------------

TEST(ScheddDown, StepsThatNeedNoRequeueKeepTheirQueuesAndGetTheMark)
{
    TestMachine m("schedd-down");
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
        if (r.queued)
            s->setCmFlag(cmStep::QUEUED_STEP);
        m->schedd_steppath.enqueue(s);
        steps.push_back(s);
    }
    m->setFlag(cmMachine::SCHEDD_UP);
    CM_MACHINE_LOCK(m.m);
    m->schedd_down();
    CM_MACHINE_UNLOCK(m.m);
    EXPECT_EQ(m->_schedd_state, 7);
    EXPECT_FALSE(m->testFlag(cmMachine::SCHEDD_UP));
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_TRUE(steps[i]->testFlag(cmStep::SF_SCHEDD_DOWN)) << rows[i].id;
        EXPECT_EQ(steps[i]->state(), rows[i].state) << rows[i].id;
    }
    for (cmStep *s : steps) {
        m->schedd_steppath.dequeue(s);
        s->rel_ref("test");
    }
}

TEST(ScheddDown, VerifyCallbacksRejectMisuse)
{
    EXPECT_DEATH(cmMachine::set_verify_on(nullptr, nullptr, nullptr), "Invalid entry to set_verify_on");
    int x = 0;
    cmStep *s = new cmStep();
    s->get_ref("test");
    EXPECT_DEATH(cmMachine::add_verify_steps(s, nullptr, nullptr), "Invalid entry to add_verify_steps");
    EXPECT_DEATH(cmMachine::set_verify_off(s, &x, nullptr), "Invalid entry to set_verify_off");
    s->rel_ref("test");
}

TEST(StartdInfo, ReportCannotRenameTheMachine)
{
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

    CvMemStream s2;
    ASSERT_TRUE(Element::route_encode(s2, e));
    EXPECT_NE(m->scheddInfo(s2), 0);
    EXPECT_STREQ(m->name().chars(), "startd-name");
}

TEST(ScheddInfo, StateDecidesResetOrDown)
{
    OrderRecorder rec;
    TestMachine m("schedd-info");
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
    CvMemStream s2;
    ASSERT_TRUE(Element::route_encode(s2, e));
    EXPECT_NE(m->scheddInfo(s2), 0);
    EXPECT_FALSE(m->testFlag(cmMachine::SCHEDD_UP));
    EXPECT_EQ(m->_schedd_state, 7);
    EXPECT_TRUE(rec.take().empty());
}

TEST(StartdInfo, IdenticalSecondReportRequestsNoCycle)
{
    cm &p = theProcess();
    const int saved = p.Max_CM_cycle_delay;
    p.Max_CM_cycle_delay = 5;
    TestMachine m("startd-twice");
    CvMachine report(string("startd-twice"));
    report.set_startd_state("Down");
    report.set_startd_configtime(1000);
    report.set_startd_microsec_time(7);
    report.set_load_average(1.0);
    Element *e = &report;

    p.cycle_event.reset();
    CvMemStream s1;
    ASSERT_TRUE(Element::route_encode(s1, e));
    EXPECT_NE(m->startdInfo(s1), 0);
    EXPECT_NE(p.cycle_event.posted(), 0) << "the startd came up";
    EXPECT_EQ(m->last_startd_configtime, 1000);

    p.cycle_event.reset();
    CvMemStream s2;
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

TEST(Resources, FutureUsedCpusCountOnlyWhenNotPlacingNow)
{
    VirtualSpaceTable &vs = virtual_spaces();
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
    EXPECT_EQ(m->checkRSetUsage(req, 3, 3, usages, 0, rc_usage, extra), -1) << "2 free over the window, 3 needed";
    EXPECT_EQ(rc_usage, 0);
    EXPECT_EQ(m->checkRSetUsage(req, 3, 3, usages, 1, rc_usage, extra), 0) << "only the CPUs of now count";
    EXPECT_EQ(rc_usage, 3);
    for (RSetUsage *u : usages)
        delete u;

    m->_cpu_manager = nullptr;
    m->_mcm_manager = nullptr;
    vs.reset();
}
