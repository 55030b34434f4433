// The negotiator's step: the state-change record, the completion of a
// received step, serialization through memory streams, the outbound
// transaction list and the saturated end-time sums.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cm_testutil.h"

#include "cm/core/cm.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/Printer.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/model/StepScheduleResult.h"
#include "cvapi/objects/ContextFactory.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/threads/Thread.h"

namespace {

using cmtest::theProcess;

// The stanzas are applied once per process. The default user has priority 7 and the group staff
// has 3, two different numbers that let a later test tell which source a step's priority came
// from.
void configureOnce() {
    static bool done = [] {
        static cmtest::TempDir d("cm-step");
        EXPECT_TRUE(cmtest::configureIn(d.path,
                                        "default: type = class\ndefault: type = user\npriority = 7\n"
                                        "default: type = group\ndefault: type = machine\n"
                                        "staff: type = group\npriority = 3\n"));
        return true;
    }();
    (void)done;
}

// Log lines without their header.
struct CapturePrinter : cmtest::LogCapture {
    explicit CapturePrinter(dflags_t flags) : LogCapture(flags, true) {}
};

// ---------------------------------------------------------------- state names

TEST(StepStates, CodesAndNamesAreShared) {
    // The array index is the state code, so the order matters: entry 0 is IDLE and entry 22 is
    // RESUME_PENDING.
    const char *log_names[] = {
        "IDLE",           "PENDING",          "STARTING",       "RUNNING",   "COMPLETE_PENDING",
        "REJECT_PENDING", "REMOVE_PENDING",   "VACATE_PENDING", "COMPLETED", "REJECTED",
        "REMOVED",        "VACATED",          "CANCELED",       "NOTRUN",    "TERMINATED",
        "UNEXPANDED",     "SUBMISSION_ERROR", "HOLD",           "DEFERRED",  "NOTQUEUED",
        "PREEMPTED",      "PREEMPT_PENDING",  "RESUME_PENDING"};
    for (int i = 0; i < Step::STATE_COUNT; ++i) EXPECT_STREQ(Step::stateName(i), log_names[i]) << i;
    EXPECT_STREQ(Step::stateDisplayName(Step::IDLE), "Idle");
    EXPECT_STREQ(Step::stateDisplayName(Step::NOTRUN), "Not Run");
    EXPECT_STREQ(Step::stateDisplayName(Step::RESUME_PENDING), "Resume Pending");
    // The codes -1 and 23 lie just outside the valid range of 0 to 22. Out-of-range codes give a
    // fixed text, "UNKNOWN" for the log names and "Unknown" for the display names, rather than
    // reading past the table.
    EXPECT_STREQ(Step::stateName(-1), "UNKNOWN");
    EXPECT_STREQ(Step::stateName(23), "UNKNOWN");
    EXPECT_STREQ(Step::stateDisplayName(99), "Unknown");
    // The loop ties names to numbers only. These two lines tie enumerators to numbers, so that a
    // shifted enumeration is caught as well.
    EXPECT_EQ(Step::TERMINATED, 14);
    EXPECT_EQ(Step::RESUME_PENDING, 22);
}

// ---------------------------------------------------------------- the record

TEST(StateChangeRecord, LogsOldCurrentNewThenShifts) {
    // In a changing row the oldest state drops out. For the first one, IDLE, PENDING and STARTING
    // are logged, and afterwards PENDING is the previous state and STARTING the current one. The
    // last row asks for the state the step already has.
    struct Row {
        int prev, cur, next;
        const char *line;  // null: no change
    } rows[] = {
        {Step::IDLE, Step::PENDING, Step::STARTING,
         "CV: Step r.1.0: state change IDLE(old)->PENDING(cur)->STARTING(new)\n"},
        {Step::RUNNING, Step::PREEMPT_PENDING, Step::PREEMPTED,
         "CV: Step r.1.0: state change RUNNING(old)->PREEMPT_PENDING(cur)->PREEMPTED(new)\n"},
        {Step::RUNNING, Step::COMPLETED, Step::TERMINATED,
         "CV: Step r.1.0: state change RUNNING(old)->COMPLETED(cur)->TERMINATED(new)\n"},
        {Step::IDLE, Step::HOLD, Step::HOLD, nullptr},
    };
    for (const Row &r : rows) {
        cmStep s;
        s.set_id("r.1.0");
        // The fields are set directly because changeState would log a line and shift the record
        // itself.
        s._prev_state = r.prev;
        s._state = r.cur;
        // The values 5 and -7 are markers: a real change would store the present time and a valid
        // state code, so finding them again proves that nothing was written.
        s._state_change_time = 5;
        s._state_at_change = -7;
        CapturePrinter log(D_ALWAYS);
        // Reading the clock before and after the call brackets the stored time, so the check holds
        // even if a second passes in between.
        const time_t before = time(nullptr);
        const int changed = s.changeState(r.next);
        const std::vector<std::string> lines = log.with("state change");
        if (r.line == nullptr) {
            EXPECT_EQ(changed, 0);
            EXPECT_TRUE(lines.empty());
            EXPECT_EQ(s.previousState(), r.prev) << "nothing stored";
            EXPECT_EQ(s.stateChangeTime(), 5);
            EXPECT_EQ(s.stateAtChange(), -7);
            continue;
        }
        EXPECT_EQ(changed, 1);
        // This has to be an ASSERT, as the next line reads element 0.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], r.line);
        EXPECT_EQ(s.previousState(), r.cur);
        EXPECT_EQ(s.state(), r.next);
        EXPECT_EQ(s.stateAtChange(), r.next);
        EXPECT_GE(s.stateChangeTime(), before);
        EXPECT_LE(s.stateChangeTime(), time(nullptr));
    }
}

// ---------------------------------------------------------------- initialize

Node *nodeWith(int instances, std::vector<int> task_counts) {
    // Each entry of task_counts becomes one Task with that many tasks, so {3, 2} gives a node of
    // two Task objects and five tasks. The instances figure is what run_mach_size adds up over the
    // nodes.
    Node *n = new Node();
    n->set_instances(1, instances);
    for (int c : task_counts) {
        Task *t = new Task();
        t->set_num_tasks(c);
        n->addTask(t);
    }
    return n;
}

// A received job with one step, filed in the job tree as the receiving
// code does before it completes the step.
struct ReceivedStep {
    explicit ReceivedStep(const std::string &job_id, int state = Step::IDLE) {
        theProcess();
        configureOnce();
        job = new cmJob();
        job->set_id(job_id.c_str());
        job->_owner = "alice";
        job->_schedd_host = "submit-host";
        // The date is set relative to the start of the process, so the step's _qdate comes out as
        // exactly 300 whenever the test runs.
        job->_queue_date = static_cast<int>(theProcess().startTime()) + 300;
        step = new cmStep();
        step->set_id((job_id + ".0").c_str());
        step->_state = state;
        // The group staff has a stanza of its own, while no stanza names the class batch or the
        // user alice. One fixture thus covers both a named record and the defaults.
        step->stepVars()->_group = "staff";
        step->stepVars()->_step_class = "batch";
        job->addStep(step);
        step->setJob(job);
        // This reference keeps the step alive through removeStep in the destructor.
        step->get_ref("test");
        string key = job->id();
        EXPECT_EQ(theProcess().global_jobpath.enqueue(job, &key), 1);
    }
    // The job is taken out of the tree first and the step is released last. In between, the step's
    // reference on its job keeps the job valid, so removeStep can still be called on it.
    ~ReceivedStep() {
        string key = job->id();
        theProcess().global_jobpath.dequeue(&key);
        job->removeStep(step);
        step->rel_ref("test");
    }
    cmJob *job;
    cmStep *step;
};

// A state that cannot stay as received is changed through one logged state change, and one that
// can stay is left without a line. The lines column holds that number, so a mapping made in two
// hops would fail even if it ended in the right state.
TEST(Initialize, MapsStatesThatCannotStayWithOneRecordEach) {
    struct Row {
        int arrived, now;
        size_t lines;
    } rows[] = {
        {Step::PENDING, Step::STARTING, 1},       {Step::COMPLETE_PENDING, Step::RUNNING, 1},
        {Step::REJECT_PENDING, Step::RUNNING, 1}, {Step::REMOVE_PENDING, Step::REMOVED, 1},
        {Step::UNEXPANDED, Step::IDLE, 1},        {Step::IDLE, Step::IDLE, 0},
        {Step::RUNNING, Step::RUNNING, 0},        {Step::HOLD, Step::HOLD, 0},
    };
    int n = 0;
    for (const Row &r : rows) {
        // Every row needs its own key in the job tree. The counter is appended to the text, which
        // gives "init-host.10", "init-host.11" and so on.
        ReceivedStep rs("init-host.1" + std::to_string(n++), r.arrived);
        CapturePrinter log(D_ALWAYS);
        rs.step->initialize();
        EXPECT_EQ(rs.step->state(), r.now) << Step::stateName(r.arrived);
        EXPECT_EQ(log.with("state change").size(), r.lines) << Step::stateName(r.arrived);
    }
}

TEST(Initialize, LinksRecordsCountsAndStamps) {
    ReceivedStep rs("init-host.2");
    // Three instances and two instances give the five entries expected in run_mach_size. Those
    // entries start as null, since no machine has been chosen yet.
    rs.step->addNode(nodeWith(3, {1}));
    rs.step->addNode(nodeWith(2, {4}));
    // This differs from the 7 in the default user stanza, so the check on _user_prio can tell that
    // the step's own value won.
    rs.step->stepVars()->_user_priority = 33;
    // The counter is static and other tests raise it too, so only the difference is checked. The
    // step takes the raised value as its own number.
    const unsigned before = cmStep::GlobalStepCnt;
    rs.step->initialize();
    cmStep *s = rs.step;

    // The machine is found from the job's _schedd_host; the step itself was given no host.
    ASSERT_NE(s->scheddMachine(), nullptr);
    EXPECT_STREQ(s->scheddMachine()->name().chars(), "submit-host");
    EXPECT_EQ(s->queue_machine(), s->scheddMachine());
    ASSERT_NE(s->_user_rec, nullptr);
    EXPECT_STREQ(s->_user_rec->name(), "alice");
    EXPECT_NE(s->_group_rec, nullptr);
    // No stanza describes the class batch, yet the step still gets its class record and the two
    // combined ones.
    EXPECT_NE(s->_class_rec, nullptr);
    EXPECT_NE(s->_uclass_rec, nullptr);
    EXPECT_NE(s->_gclass_rec, nullptr);
    EXPECT_EQ(s->cmjob(), rs.job);
    // The test never calls job_new: initialize counts the step in its job, as both a known and an
    // active step.
    EXPECT_EQ(rs.job->stepTotal(), 1);
    EXPECT_EQ(rs.job->activeSteps(), 1);
    EXPECT_EQ(s->run_mach_size, 5) << "one entry per possible machine";
    for (int i = 0; i < s->run_mach_size; ++i) EXPECT_EQ(s->run_mach[i], nullptr);
    EXPECT_EQ(s->step_vector.size(), 2);
    EXPECT_EQ(s->_queue_date, rs.job->_queue_date);
    EXPECT_EQ(s->_priority_date, rs.job->_queue_date);
    // _qdate counts from the start of the process: start + 300, less start, is 300.
    EXPECT_EQ(s->_qdate, 300);
    EXPECT_EQ(s->_last_enqueued_state, -1);
    EXPECT_TRUE(s->testCmFlag(cmStep::CM_ACTIVE_IN_JOB));
    EXPECT_FALSE(s->testCmFlag(cmStep::CM_JUST_ARRIVED)) << "only under BACKFILL";
    EXPECT_EQ(s->_step_count, before + 1);
    EXPECT_EQ(cmStep::GlobalStepCnt, before + 1);
    EXPECT_GT(s->_rescan_time, 0.0);
    EXPECT_EQ(s->_user_prio, 33) << "the step's own, not the user stanza's (7)";
    EXPECT_EQ(s->_group_prio, 3) << "the group's own stanza";
}

TEST(Initialize, TaskGeometryOrdersNodesByInitiators) {
    ReceivedStep rs("init-host.3");
    // The nodes have 2, 3 + 2 = 5 and 5 tasks, which matches the sizes of the three groups in the
    // geometry text below. The largest come first and a tie keeps the lower index first, which
    // gives 1, 2, 0.
    rs.step->addNode(nodeWith(1, {2}));
    rs.step->addNode(nodeWith(1, {3, 2}));
    rs.step->addNode(nodeWith(1, {5}));
    rs.step->_task_geometry = "{(0,1) (2,3,4,5,6) (7,8,9,10,11)}";
    CapturePrinter log(D_NEGOTIATE);
    rs.step->initialize();
    ASSERT_EQ(rs.step->_geometry_order.size(), 3);
    EXPECT_EQ(rs.step->_geometry_order[0], 1) << "first of the tie 5, 5";
    EXPECT_EQ(rs.step->_geometry_order[1], 2);
    EXPECT_EQ(rs.step->_geometry_order[2], 0);
    EXPECT_EQ(log.with("has task geometry").size(), 1u);
    EXPECT_EQ(log.with("End ordering").size(), 1u);
}

TEST(Initialize, MarksADependency) {
    ReceivedStep rs("init-host.4");
    // The text must be in place before initialize runs, because that call derives the flag from
    // it.
    rs.step->stepVars()->_dependency = "step0 == 0";
    rs.step->initialize();
    EXPECT_TRUE(rs.step->testFlag(cmStep::SF_HAS_DEPENDENCY));
}

// The job command file's rset value becomes the request the machine check
// compares with the machine's support type, under one numbering: the kind
// a machine cannot give is refused with the names of both kinds. (A step
// asking for none on a machine without sets is not checked at all.)
TEST(Initialize, TheRsetValueIsTheRequestTheMachineChecks) {
    // The request and name columns say what the step's text turns into. The machine column is the
    // support type set on the machine, and reason is the return value of the check, 0 for a pass
    // and -2 for a refusal.
    struct Row {
        const char *rset;
        RSetReq::RSetSupportType request;
        const char *name;
        int machine;
        int reason;
        const char *why;  // the refusal's text, null when the check passes
    } rows[] = {
        {"", RSetReq::RSET_NONE, "", RSetReq::RSET_MCM_AFFINITY, 0, nullptr},
        {"", RSetReq::RSET_NONE, "", RSetReq::RSET_USER_DEFINED, 0, nullptr},
        {"RSET_MCM_AFFINITY", RSetReq::RSET_MCM_AFFINITY, "", RSetReq::RSET_NONE, -2,
         "rset request type RSET_MCM_AFFINITY does not match with this machine's rset support type "
         "RSET_NONE"},
        {"rset_consumable_cpus", RSetReq::RSET_CONSUMABLE_CPUS, "", RSetReq::RSET_NONE, -2,
         "rset request type RSET_CONSUMABLE_CPUS does not match with this machine's rset support type "
         "RSET_NONE"},
        {"rset_consumable_cpus", RSetReq::RSET_CONSUMABLE_CPUS, "", RSetReq::RSET_MCM_AFFINITY, -2,
         "type RSET_CONSUMABLE_CPUS does not match with this machine's rset support type RSET_MCM_AFFINITY"},
        {"myset", RSetReq::RSET_USER_DEFINED, "myset", RSetReq::RSET_NONE, -2,
         "type RSET_USER_DEFINED does not match with this machine's rset support type RSET_NONE"},
        {"myset", RSetReq::RSET_USER_DEFINED, "myset", RSetReq::RSET_USER_DEFINED, 0, nullptr},
    };
    theProcess();
    for (const Row &r : rows) {
        // The trace puts the rset text and the machine's type into each failure message, since the
        // rows all run through the same lines.
        SCOPED_TRACE(std::string(r.rset) + " on " + enum_to_string(RSetReq::RSetSupportType(r.machine)));
        ReceivedStep rs("init-host.5");
        rs.step->stepVars()->seldomPart()._rset = r.rset;
        rs.step->initialize();
        // Empty text asks for no set, and the known kinds are recognized without regard to case,
        // as the lower-case rows show. Other text such as "myset" counts as user-defined, and only
        // then is the name kept.
        EXPECT_EQ(rs.step->_rset_req.support, r.request);
        EXPECT_STREQ(rs.step->_rset_req.name.chars(), r.name);

        cmMachine *m = new cmMachine();
        m->init("rset-machine");
        m->get_ref("test");
        m->setRsetSupportType(r.machine);
        EXPECT_EQ(m->get_rset_support_type(), r.machine);
        // The schedule result is state shared between calls, so it is cleared before and after
        // each row. Otherwise the refusal of one row could be read as the result of the next.
        StepScheduleResult::clear();
        // The machine has to be announced by name first, so that lastMachineResult has an entry
        // for it.
        StepScheduleResult::setupMachineScheduleResult(string("rset-machine"));
        std::vector<RSetUsage *> usages;
        // The start value -5 is neither of the two expected results, so the later checks on
        // rc_usage prove that the call wrote it: 0 after a refusal, INT_MAX when the check sets no
        // limit.
        int rc_usage = -5, extra = 0;
        EXPECT_EQ(m->checkRSetUsage(rs.step->_rset_req, 2, 2, usages, 1, rc_usage, extra, rs.step), r.reason);
        const StepScheduleResult::MachineResult &result = StepScheduleResult::lastMachineResult();
        if (r.why != nullptr) {
            EXPECT_EQ(result.code, 731);
            // The text is searched for, not compared, because some rows give only the end of the
            // sentence.
            EXPECT_NE(std::string(result.text.chars()).find(r.why), std::string::npos)
                << std::string(result.text.chars());
            EXPECT_EQ(rc_usage, 0);
        } else {
            EXPECT_EQ(result.code, 0) << std::string(result.text.chars());
            EXPECT_EQ(rc_usage, INT_MAX);
        }
        // Neither outcome adds a usage: a refusal stops short of it, and the passing rows leave
        // the list empty too.
        EXPECT_TRUE(usages.empty());
        StepScheduleResult::clear();
        m->rel_ref("test");
    }
}

// ---------------------------------------------------------------- fetch, insert

TEST(StepFetch, DispatchTimeWaitListAndUnknownCodes) {
    cmStep s;
    s.set_id("f.1.0");
    // The value does not fit in 32 bits, so a fetch that narrowed it on the way would return a
    // different number.
    s._dispatch_time = 123456789012LL;
    s._preempt_wait_list[0] = "x.1.0";
    s._preempt_wait_list[1] = "y.2.0";

    Element *e = s.fetch(CV_STEP_DISPATCH_TIME);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->to_int64(), 123456789012LL);
    // Fetched elements belong to the caller and are given back with deallocate, here and after
    // each fetch below that returns one.
    e->deallocate();

    e = s.fetch(CV_STEP_PREEMPT_WAIT_LIST);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type(), CV_STRING_ARRAY);
    string text;
    e->to_string(text);
    EXPECT_NE(std::string(text.chars()).find("y.2.0"), std::string::npos);
    e->deallocate();

    CapturePrinter log(D_FULLDEBUG);
    // The code is cast from a number that names no specification. The answer is null and exactly
    // two log lines: the first names the unknown code, the second carries the message number and
    // reports the null element.
    EXPECT_EQ(s.fetch(static_cast<CV_Specification>(40999)), nullptr);
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("does not recognize specification UNKNOWN_SPECIFICATION(40999)"),
              std::string::npos);
    EXPECT_NE(lines[1].find("2539-568"), std::string::npos);
    EXPECT_NE(lines[1].find("is returning a NULL element for specification"), std::string::npos);
}

TEST(StepFetch, SysprioVariablesByNameWithoutRegardToCase) {
    cmStep s;
    // The fields are set directly, without initialize, so the values can come only from these
    // lines.
    s._qdate = 42;
    s._user_running_jobs = 3;
    s._group_used_vq_shares = 9;
    s._job_is_vel_quon = 1;
    s._user_hold_time = 600;
    // Two variables appear in two spellings each to show that case does not matter. UserQueuedJobs
    // was never set and gives an element holding 0.
    struct Row {
        const char *name;
        int value;
    } rows[] = {{"qdate", 42},
                {"QDATE", 42},
                {"UserRunningJobs", 3},
                {"userrunningjobs", 3},
                {"GroupUsedVqShares", 9},
                {"JobIsVelQuon", 1},
                {"UserHoldTime", 600},
                {"UserQueuedJobs", 0}};
    for (const Row &r : rows) {
        Element *e = s.fetch(r.name);
        ASSERT_NE(e, nullptr) << r.name;
        EXPECT_EQ(e->to_int(), r.value) << r.name;
        e->deallocate();
    }
    // An unknown name gives null, which is how a caller tells it from a known variable whose value
    // is 0.
    EXPECT_EQ(s.fetch("NoSuchVariable"), nullptr);
}

TEST(StepInsert, DispatchTimeAndScaleAcrossValues) {
    cmStep s;
    // insert takes over the element it is given, so the test frees none of them.
    EXPECT_EQ(s.insert(CV_STEP_DISPATCH_TIME, Element::allocate_int64(5000)), 1);
    EXPECT_EQ(s.cmDispatchTime(), 5000);
    EXPECT_EQ(s.dispatch_time(), 5000);
    // The step holds two dispatch times. A nonzero value sets both, while a zero clears the one
    // behind dispatch_time() and leaves cmDispatchTime() at 5000.
    EXPECT_EQ(s.insert(CV_STEP_DISPATCH_TIME, Element::allocate_int64(0)), 1);
    EXPECT_EQ(s.cmDispatchTime(), 5000) << "a zero dispatch time keeps the negotiator's copy";
    EXPECT_EQ(s.dispatch_time(), 0);

    EXPECT_EQ(s._scale_across_step_data, nullptr);
    // The scale-across data does not exist until one of its values arrives. The first insert makes
    // it and the second fills in the other field of the same object, so the 64 tasks are still
    // there after the node count is stored.
    EXPECT_EQ(s.insert(CV_STEP_SCALE_ACROSS_TASKS, Element::allocate_int(64)), 1);
    ASSERT_NE(s._scale_across_step_data, nullptr);
    EXPECT_EQ(s.getScaleAcross()->_total_tasks, 64);
    EXPECT_EQ(s.insert(CV_STEP_SCALE_ACROSS_MACHINES, Element::allocate_int(4)), 1);
    EXPECT_EQ(s.getScaleAcross()->_total_nodes, 4);
    EXPECT_EQ(s.getScaleAcross()->_total_tasks, 64);
}

// ---------------------------------------------------------------- round trips

Element *decode_all(const CvMemStream &out) {
    // Returns null when decoding fails; otherwise the caller gets an object without a reference
    // and has to destroy it. Bytes left in the stream would mean that writer and reader disagree
    // about the format, so they count as a failure too.
    CvMemStream in(out.data(), out.size());
    Element *e = nullptr;
    if (!Element::route_decode(in, e)) return nullptr;
    EXPECT_EQ(in.remaining(), 0u);
    return e;
}

TEST(StepRoundTrip, TravellingFieldsSurviveAMemoryStream) {
    theProcess();  // the step factory makes cmSteps
    cmStep s;
    s.set_id("rt.1.0");
    s._state = Step::RUNNING;
    s._waiting_queue_id = 2;
    s._waiting_queue_position = 17;
    s.set_dispatch_time(777);
    // This is set only to show that it does not arrive: the decoded step has an empty list.
    s._preempt_wait_list[0] = "never.sent";
    s.addNode(nodeWith(2, {3}));
    s.stepVars()->_step_class = "batch";

    CvMemStream out;
    ASSERT_EQ(s.route(out), 1);
    Element *e = decode_all(out);
    ASSERT_NE(e, nullptr);
    cmStep *back = dynamic_cast<cmStep *>(e);
    // The stream says only that this is a step. The cast checks that the factory made the
    // negotiator's own class, and the fields compared below need that class.
    ASSERT_NE(back, nullptr) << "decoded steps are the negotiator's";
    EXPECT_STREQ(back->id().chars(), "rt.1.0");
    EXPECT_EQ(back->state(), Step::RUNNING);
    EXPECT_EQ(back->_waiting_queue_id, 2);
    EXPECT_EQ(back->_waiting_queue_position, 17);
    EXPECT_EQ(back->dispatch_time(), 777);
    EXPECT_EQ(back->cmDispatchTime(), 777) << "40003 goes through cmStep::insert";
    EXPECT_EQ(back->_preempt_wait_list.size(), 0) << "the wait list is fetched, never encoded";
    EXPECT_EQ(back->nodeCount(), 1);
    EXPECT_STREQ(back->stepVars()->_step_class.chars(), "batch");
    // The step was never given a reference, so taking and dropping one destroys it.
    back->get_ref(nullptr);
    back->rel_ref(nullptr);
}

// 40123 and 40124 are read (by insert) but never written.
TEST(StepRoundTrip, ScaleAcrossValuesAreReadButNotSent) {
    theProcess();
    CvMemStream out;
    // The stream is written by hand, since the encoder never produces these two values. It holds
    // the context marker, the step type, pairs of code and value, and a closing 0.
    int t = CV_CONTEXT, st = CV_STEP;
    ASSERT_TRUE(out.route(t) && out.route(st));
    Element *id = Element::allocate_string("sa.1.0");
    int code = CV_STEP_ID;
    // Each variable is its code followed by the element that carries the value.
    ASSERT_TRUE(out.route(code) && id->route(out));
    id->deallocate();
    for (int c :
         {static_cast<int>(CV_STEP_SCALE_ACROSS_MACHINES), static_cast<int>(CV_STEP_SCALE_ACROSS_TASKS)}) {
        Element *v = Element::allocate_int(c == CV_STEP_SCALE_ACROSS_MACHINES ? 3 : 48);
        ASSERT_TRUE(out.route(c) && v->route(out));
        v->deallocate();
    }
    // A code of 0 ends the list of variables.
    int end = 0;
    ASSERT_TRUE(out.route(end));

    Element *e = decode_all(out);
    cmStep *back = dynamic_cast<cmStep *>(e);
    ASSERT_NE(back, nullptr);
    ASSERT_NE(back->_scale_across_step_data, nullptr);
    EXPECT_EQ(back->_scale_across_step_data->_total_nodes, 3);
    EXPECT_EQ(back->_scale_across_step_data->_total_tasks, 48);

    // Encoding the decoded step again is the proof that the values are not sent: the second copy
    // has no scale-across data at all.
    CvMemStream again;
    ASSERT_EQ(back->route(again), 1);
    Element *e2 = decode_all(again);
    cmStep *twice = dynamic_cast<cmStep *>(e2);
    ASSERT_NE(twice, nullptr);
    EXPECT_EQ(twice->_scale_across_step_data, nullptr);
    back->get_ref(nullptr);
    back->rel_ref(nullptr);
    twice->get_ref(nullptr);
    twice->rel_ref(nullptr);
}

// An object where the scale-across counts expect a number: the step is
// refused and the object it carried is freed with it.
class CountedObject : public Context {
  public:
    // live counts the existing objects of this class, so an object made during decoding and never
    // freed shows up as a difference.
    CountedObject() { ++live; }
    ~CountedObject() override { --live; }
    int sub_type() const override { return kType; }
    static const int kType = 977;
    static int live;
};
int CountedObject::live = 0;

TEST(StepRoundTrip, AnObjectInANumberFieldIsRefusedAndFreed) {
    theProcess();
    // The decoder has to be able to build this type. Without the allocator the object itself could
    // not be made, and the refusal would say nothing about the field that expected a number.
    context_factory().add_context_allocator(CountedObject::kType,
                                            []() -> Context * { return new CountedObject(); });
    for (int c :
         {static_cast<int>(CV_STEP_SCALE_ACROSS_MACHINES), static_cast<int>(CV_STEP_SCALE_ACROSS_TASKS)}) {
        SCOPED_TRACE(c);
        CvMemStream out;
        int t = CV_CONTEXT, st = CV_STEP, code = c, end = 0;
        ASSERT_TRUE(out.route(t) && out.route(st) && out.route(code));
        CountedObject carried;
        ASSERT_EQ(carried.route(out), 1);
        ASSERT_TRUE(out.route(end));
        // The count is taken after carried exists, so it includes that object. Equality after the
        // decoding means that the copy made from the stream is gone again.
        const int before = CountedObject::live;
        CvMemStream in(out.data(), out.size());
        Element *e = nullptr;
        // A value of the wrong kind makes the decoding of the whole step fail, not just that one
        // field.
        EXPECT_EQ(Element::route_decode(in, e), 0);
        EXPECT_EQ(CountedObject::live, before);
    }
}

// ---------------------------------------------------------------- from schedd

class RoutedTx : public OutboundTransAction {
  public:
    // The route flag is chosen per object, so a test can make the current transaction look as if
    // it came from a given sender.
    explicit RoutedTx(unsigned flag) : OutboundTransAction(133, STREAM), _flag(flag) {}
    unsigned routeFlag() override { return _flag; }
    int do_command() override { return 1; }
    // Counts the calls, so a test can tell a purge from a plain removal and notice a second one.
    void purge() override { ++purged; }
    int purged = 0;

  private:
    unsigned _flag;
};

TEST(VerifyContent, RecordsTheStateOnlyForReportsFromTheJobQueueDaemon) {
    cmStep s;
    s.set_id("v.1.0");
    // The state and the recorded state differ on purpose, so a copy from one to the other can be
    // seen.
    s._state = Step::RUNNING;
    s._state_at_change = Step::IDLE;
    RoutedTx other(0x31000010u), schedd(cmStep::ROUTE_FROM_SCHEDD);
    // Both objects live on the stack. A reference held for the whole test keeps a get and release
    // inside the calls from bringing the count to 0 and deleting them.
    other.get_ref(nullptr);
    schedd.get_ref(nullptr);
    Thread *me = Thread::current();
    // verify_content learns who sent the step from the current thread's transaction. The old one
    // is put back at the end, because the thread outlives the two local objects.
    void *saved = me->transaction();

    CapturePrinter log(D_ALWAYS);
    me->set_transaction(&other);
    // The result is 1 for either sender; only the recorded state and the log line depend on the
    // route flag.
    EXPECT_EQ(s.verify_content(), 1);
    EXPECT_EQ(s.stateAtChange(), Step::IDLE);
    me->set_transaction(&schedd);
    EXPECT_EQ(s.verify_content(), 1);
    EXPECT_EQ(s.stateAtChange(), Step::RUNNING);
    me->set_transaction(saved);
    const std::vector<std::string> lines = log.with("from Schedd");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "CV: Step v.1.0: RUNNING from Schedd\n");
}

// ---------------------------------------------------------------- transactions

TEST(StepTransactions, ListHoldsReferencesAndPurgesOutsideTheLock) {
    cmStep s;
    s.set_id("t.1.0");
    RoutedTx *a = new RoutedTx(0), *b = new RoutedTx(0), *stranger = new RoutedTx(0);
    // The test's references keep all three objects readable after the step has dropped its own.
    for (RoutedTx *t : {a, b, stranger}) t->get_ref("test");

    s.enqueued(a);
    s.enqueued(b);
    EXPECT_EQ(s.activeTransactionCount(), 2);
    // One reference is the test's and one is the step's list.
    EXPECT_EQ(a->display_ref(), 2);

    // The release has to depend on finding the entry. Without that, the stranger would lose the
    // test's reference and be destroyed.
    s.dequeued(stranger);
    EXPECT_EQ(stranger->display_ref(), 1) << "a transaction not listed is left alone";
    s.dequeued(a);
    EXPECT_EQ(a->display_ref(), 1);
    EXPECT_EQ(s.activeTransactionCount(), 1);

    CapturePrinter log(D_FULLDEBUG);
    // Only b is still listed. It is purged once and its count goes from 2 to 1, while a was
    // dequeued earlier and gets no purge.
    s.purgeTransActions();
    EXPECT_EQ(b->purged, 1);
    EXPECT_EQ(a->purged, 0);
    EXPECT_EQ(b->display_ref(), 1);
    EXPECT_EQ(s.activeTransactionCount(), 0);
    EXPECT_EQ(log.with("purging 1 transactions before terminating").size(), 1u);
    s.purgeTransActions();  // empty: nothing at all
    EXPECT_EQ(log.with("purging").size(), 1u);
    for (RoutedTx *t : {a, b, stranger}) t->rel_ref("test");
}

// ---------------------------------------------------------------- terminate

std::vector<std::string> g_orders;

// The hook is a plain function without a context argument, so the calls are collected in a global
// list, each as the step id, the reason and the kind.
OutboundTransAction *recordOrder(cmStep *step, const string &reason, int kind) {
    g_orders.push_back(std::string(step->id().chars()) + " " + reason.chars() + " " + std::to_string(kind));
    return nullptr;  // nothing to send in a unit test
}

TEST(Terminate, RemoveOfARemovePendingStepStillPurgesAndOrders) {
    cm &p = theProcess();
    ReceivedStep rs("term-host.1");
    rs.step->initialize();
    p.update_queues_lock.p();
    // The state is set after initialize, which would have turned a received REMOVE_PENDING into
    // REMOVED. The queues lock taken above is held from here until the step has been dequeued.
    rs.step->changeState(Step::REMOVE_PENDING);
    ASSERT_EQ(p.enqueue_step(rs.step), 0);
    // This transaction stands for work still on its way out when the removal comes; terminate has
    // to purge it and drop the step's reference.
    RoutedTx *pending = new RoutedTx(0);
    pending->get_ref("test");
    rs.step->enqueued(pending);

    // The list is global, so it is emptied before the call whose entries are compared.
    g_orders.clear();
    cmStep::terminate_order_factory = recordOrder;
    // Starting from 0 shows that terminate itself asks for a new negotiation cycle.
    p.cycle_requested = 0;
    // Capturing starts after the changeState above, so its line is not counted among those of
    // terminate.
    CapturePrinter log(D_ALWAYS);
    string reason("alice");
    rs.step->terminate(reason, cmStep::TERMINATE_REMOVE);
    // The hook is static and would otherwise send the orders of later tests to recordOrder.
    cmStep::terminate_order_factory = nullptr;

    EXPECT_EQ(rs.step->state(), Step::REMOVE_PENDING);
    EXPECT_EQ(log.with("state change").size(), 0u) << "already REMOVE_PENDING";
    EXPECT_EQ(pending->purged, 1);
    EXPECT_EQ(rs.step->activeTransactionCount(), 0);
    EXPECT_EQ(p.cycle_requested.load(), 1);
    // Exactly one order goes out although the state did not change. Its last field is
    // TERMINATE_REMOVE, which is 0.
    EXPECT_EQ(g_orders, std::vector<std::string>{"term-host.1.0 alice 0"});

    // The step leaves the queue while the lock is still held and before the fixture destroys it.
    p.dequeue_step(rs.step);
    p.update_queues_lock.v();
    pending->rel_ref("test");
}

// ---------------------------------------------------------------- end times

TEST(EndTimes, SumsAreSixtyFourBitAndSaturate) {
    // The expected value is the sum clamped to the range of int. For example, 2147483600 + 3600 is
    // 2147487200, above 2147483647, so it gives INT_MAX. In the INT64_MAX and INT64_MIN rows even
    // the 64-bit sum would overflow, so the additions themselves have to saturate and not just the
    // final conversion.
    struct Row {
        int64_t a, b, c, d;
        int expected;
    } rows[] = {
        {1000, 3600, 0, 0, 4600},
        {2147483600LL, 3600, 0, 0, INT_MAX},
        {2147483647LL, 2147483647LL, 2147483647LL, 2147483647LL, INT_MAX},
        {INT64_MAX, 1, 0, 0, INT_MAX},
        {1000, 3600, 120, 30, 4750},
        {-100, 50, 0, 0, -50},
        {INT64_MIN, -1, 0, 0, INT_MIN},
    };
    for (const Row &r : rows)
        EXPECT_EQ(cmStep::endTimeSum(r.a, r.b, r.c, r.d), r.expected) << r.a << "+" << r.b;

    cmStep s;
    // The start is 2147483600. Adding 100 passes the largest int by 53, and without the clamp the
    // end time would turn negative.
    s._expected_end_time = INT_MAX - 47;
    s.adj_expected_end_time(100);
    EXPECT_EQ(s._expected_end_time, INT_MAX);
    s._soft_limit_end_time = 1000;
    s.adj_soft_limit_end_time(500);
    EXPECT_EQ(s._soft_limit_end_time, 1500);
    // A time already at the limit stays there even when the largest possible amount is added.
    s._soft_limit_end_time = INT_MAX;
    s.adj_soft_limit_end_time(INT_MAX);
    EXPECT_EQ(s._soft_limit_end_time, INT_MAX);
}

TEST(StepSmallOperations, SchedulableAndFirstMachine) {
    // A step can be scheduled only when it is idle or preempted and is not already being started.
    // The third row is idle with starting set to 1 and is turned down for that reason alone.
    struct Row {
        int state, starting;
        bool expected;
    } rows[] = {{Step::IDLE, 0, true},     {Step::PREEMPTED, 0, true}, {Step::IDLE, 1, false},
                {Step::RUNNING, 0, false}, {Step::HOLD, 0, false},     {Step::PREEMPT_PENDING, 0, false}};
    for (const Row &r : rows) {
        cmStep s;
        s._state = r.state;
        s._starting = r.starting;
        EXPECT_EQ(s.isSchedulable(), r.expected) << Step::stateName(r.state) << " " << r.starting;
    }
    cmStep s;
    // A step without machines gives null, so callers have to check the result.
    EXPECT_EQ(s.firstAssignedMachine(), nullptr);
    // The two negations cancel out: the line passes when dependencyCanBeEvaluated returns true.
    EXPECT_FALSE(s.dependencyCanBeEvaluated() == false) << "no dependency: always evaluable";
}

}  // namespace
