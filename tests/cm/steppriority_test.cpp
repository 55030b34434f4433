// cmStep's system priority over its SYSPRIO inputs, the fair-share inputs
// from the negotiator's fair-share table, the wall-clock arithmetic (what a
// step still needs, when it ends, whether it ends by a time, how much it
// used) and the top-dog data.
#include <gtest/gtest.h>

#include "tests/support/cm_testutil.h"
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "cm/core/cm.h"
#include "cm/fairshare/cmFairShare.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/sched/TopDog.h"
#include "cvapi/base/Printer.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/Expr.h"
#include "cvapi/model/FairShare.h"
#include "cvapi/model/VirtualSpaces.h"

namespace {

// Both statics are set up on the first call and shared by every later one. The configuration is
// applied inside the temporary directory before the object is made, and the directory lives as a
// static too, so it stays until the program exits. The object is never deleted, so whatever one
// test leaves in it the next test sees.
cm &P() {
    static cm *p = [] {
        static cmtest::TempDir d("cm-prio");
        EXPECT_TRUE(cmtest::configureIn(d.path, cmtest::kDefaultStanzas));
        cm *c = cmtest::newProcess();
        return c;
    }();
    return *p;
}

// The log lines of one test (header stripped), for the categories given.
// Log lines without their header.
struct CapturePrinter : cmtest::LogCapture {
    explicit CapturePrinter(dflags_t flags) : LogCapture(flags, true) {}
};

// Numbers start at 1 and are never reused within a run. SetUp and make_step draw from the same
// counter, so job numbers may skip but user, group and job names from different tests cannot
// collide in the shared object.
int unique_number() {
    static int n = 0;
    return ++n;
}

// The expression is handed to the cluster configuration and not freed here. When the text does not
// parse, ASSERT_NE returns from this helper only: the caller carries on with the expression that
// was installed before.
void set_sysprio(const char *text) {
    EXPR *e = scan(text);
    ASSERT_NE(e, nullptr) << text;
    CvConfigTree::cluster()->set_sysprio(e);
}

// The fair-share figures of one test, put back afterwards.
struct Figures {
    // The initializer list copies the current globals before the body overwrites them, so the
    // order matters. Instances may nest: they are destroyed in reverse order, and an inner one
    // puts back the figures of the one around it.
    Figures(bool on_, double cps_, double cnps_)
        : on(FairShare::isOn), cps(cmFairShare::cpu_per_share), cnps(cmFairShare::cnode_seconds_per_share) {
        FairShare::isOn = on_;
        cmFairShare::cpu_per_share = cps_;
        cmFairShare::cnode_seconds_per_share = cnps_;
    }
    ~Figures() {
        FairShare::isOn = on;
        cmFairShare::cpu_per_share = cps;
        cmFairShare::cnode_seconds_per_share = cnps;
    }
    bool on;
    double cps, cnps;
};

// Gives a test its own user and group names and keeps the steps it makes alive until TearDown.
// SYSPRIO sits in the shared cluster configuration, so TearDown sets it back to 0 and no
// expression carries over into the next test.
class StepPriority : public ::testing::Test {
  protected:
    void SetUp() override {
        P();
        n = unique_number();
        user = "puser" + std::to_string(n);
        group = "pgroup" + std::to_string(n);
    }
    void TearDown() override {
        // Drops the reference make_step took under the same label.
        for (cmStep *s : steps) s->rel_ref("test");
        set_sysprio("SYSPRIO = 0");
    }

    // Makes a job holding one step with one node and one task. Owner, class, group and node are
    // filled in before initialize() runs, because the tests use the step's _user_rec and
    // _group_rec straight afterwards. In a fresh run the first test draws 1 for its user and 2 for
    // its job, which gives the step id p2.job.0.
    cmStep *make_step() {
        cmJob *job = static_cast<cmJob *>(cm::allocJob());
        job->set_id(string(("p" + std::to_string(unique_number()) + ".job").c_str()));
        job->_owner = user.c_str();
        job->_schedd_host = "pschedd";
        job->_queue_date = static_cast<int>(time(nullptr)) - 100;
        string key = job->id();
        EXPECT_EQ(P().global_jobpath.enqueue(job, &key), 1);
        cmStep *s = static_cast<cmStep *>(cm::allocStep());
        s->set_id(job->id() + ".0");
        s->stepVars()->_step_class = "pclass";
        s->stepVars()->_group = group.c_str();
        Node *node = new Node();
        node->addTask(new Task());
        s->addNode(node);
        job->addStep(s);
        // This reference lets a test use the bare pointer until TearDown releases it.
        s->get_ref("test");
        steps.push_back(s);
        s->initialize();
        return s;
    }

    int n = 0;
    std::string user, group;
    std::vector<cmStep *> steps;
};

// ---- SYSPRIO --------------------------------------------------------------------

struct SysprioCase {
    const char *expr;
    int expected;
};

// The inputs are all different, so a mixed-up variable shows in the result: 3 * 100 + 11 = 311,
// and 5 + 2 * 10 + 13 * 100 = 1325. Variable names match whatever their case, a negative result is
// kept as it is, and an expression with an unknown variable gives 0, not the 1 that is added to
// it.
TEST_F(StepPriority, SysprioIsEvaluatedOverTheStepsInputs) {
    cmStep *s = make_step();
    s->_user_rec->steps_queued = 7;
    s->_user_rec->steps_running.setReal(3);
    s->_user_rec->step_count = 11;
    s->_group_rec->steps_queued = 5;
    s->_group_rec->steps_running.setReal(2);
    s->_group_rec->total_steps = 13;
    s->_qdate = 250;
    s->_user_hold_time = 42;
    s->_job_type = cmStep::JOB_TYPE_VELQUON;
    const SysprioCase cases[] = {
        {"SYSPRIO = UserQueuedJobs", 7},
        {"SYSPRIO = UserRunningJobs * 100 + UserTotalJobs", 311},
        {"SYSPRIO = groupqueuedjobs + GROUPRUNNINGJOBS * 10 + GroupTotalJobs * 100", 1325},
        {"SYSPRIO = 0 - QDate", -250},
        {"SYSPRIO = UserHoldTime", 42},
        {"SYSPRIO = JobIsVelQuon", 1},
        {"SYSPRIO = UserTotalShares + GroupUsedShares + UserUsedVqShares", 0},  // fair share off
        {"SYSPRIO = NoSuchVariable + 1", 0},                                    // undecidable
    };
    for (const SysprioCase &c : cases) {
        SCOPED_TRACE(c.expr);
        set_sysprio(c.expr);
        EXPECT_EQ(s->calculate_sysprio(), c.expected);
    }
    // Counts are read from the records at each call.
    set_sysprio("SYSPRIO = UserQueuedJobs");
    s->_user_rec->steps_queued = 9;
    EXPECT_EQ(s->calculate_sysprio(), 9);
    // JobIsVelQuon is never reset.
    s->_job_type = cmStep::JOB_TYPE_SERIAL;
    // The calls above ran while the job type was still JOB_TYPE_VELQUON, and the value 1 outlives
    // the change to serial.
    set_sysprio("SYSPRIO = JobIsVelQuon");
    EXPECT_EQ(s->calculate_sysprio(), 1);
}

// The expression stays the same for both calls, so the flag alone decides between the stored 77
// and the computed 5.
TEST_F(StepPriority, AFixedPriorityIgnoresSysprio) {
    cmStep *s = make_step();
    s->_sysprio = 77;
    s->setFlag(cmStep::SF_SYSPRIO_FIXED);
    set_sysprio("SYSPRIO = 5");
    EXPECT_EQ(s->calculate_sysprio(), 77);
    s->clearFlag(cmStep::SF_SYSPRIO_FIXED);
    EXPECT_EQ(s->calculate_sysprio(), 5);
}

// ---- fair share ----------------------------------------------------------------------

struct ShareCase {
    const char *what;
    bool on;
    double cps, cnps;
    int user_used, user_vq, group_used, group_vq, user_total, group_total;
};

// Usage is divided by the rate and the half is dropped: 1005 / 10 gives 100, 505 / 10 gives 50,
// 2005 / 10 gives 200 and 205 / 10 gives 20. With fair share off, or with both rates 0, even the
// total shares read 0 although the records hold 30 and 60. One rate above 0 is enough to bring the
// totals back.
TEST_F(StepPriority, FairShareValuesComeFromTheTableOnlyWhenOnAndPriced) {
    cmStep *s = make_step();
    s->_user_rec->fair_shares = 30;
    s->_group_rec->fair_shares = 60;
    // Usage of the user and the group as a job queue daemon reports it;
    // the table prices it with the rates of the time it arrives.
    const long now = time(nullptr);
    // Must be in force before receiveNewData, and stays so until the test ends; the figures set
    // for a single case nest inside it.
    Figures at_merge(true, 10.0, 10.0);
    FairShareHashtable *data = new FairShareHashtable("data");
    FairShareData *u = new FairShareData(string(user.c_str()), 1005.0, now, FairShare::USER, 0, 505.0);
    FairShareData *g = new FairShareData(string(group.c_str()), 2005.0, now, FairShare::GROUP, 0, 205.0);
    data->insert(u->fsKey(), u, "test");
    data->insert(g->fsKey(), g, "test");
    ASSERT_NE(P()._fair_share_table, nullptr);
    P()._fair_share_table->receiveNewData("pschedd", data, "test");
    // The cases below still find the usage after this, so the figures must not depend on this
    // table staying alive.
    delete data;

    const ShareCase cases[] = {
        {"off", false, 10.0, 10.0, 0, 0, 0, 0, 0, 0},
        {"on, no rate", true, 0.0, 0.0, 0, 0, 0, 0, 0, 0},
        {"on, both rates", true, 10.0, 10.0, 100, 50, 200, 20, 30, 60},
        {"on, node rate only", true, 0.0, 10.0, -1, 50, -1, 20, 30, 60},  // -1: not checked
    };
    for (const ShareCase &c : cases) {
        SCOPED_TRACE(c.what);
        Figures f(c.on, c.cps, c.cnps);
        // No case expects 99, so a field that the call fails to write shows up, also where 0 is
        // expected.
        s->_user_used_shares = s->_group_used_shares = s->_user_total_shares = 99;
        CapturePrinter cap(D_FAIRSHARE);
        s->get_fair_share_values();
        // One line is logged when shares are worked out and none when the call gives zeros, so a
        // non-zero user total doubles as the sign that a line is due.
        EXPECT_EQ(cap.count_prefix("FAIRSHARE: "), c.user_total != 0 ? 1 : 0);
        if (c.user_used >= 0) {
            EXPECT_EQ(s->_user_used_shares, c.user_used);
        }
        if (c.group_used >= 0) {
            EXPECT_EQ(s->_group_used_shares, c.group_used);
        }
        EXPECT_EQ(s->_user_used_vq_shares, c.user_vq);
        EXPECT_EQ(s->_group_used_vq_shares, c.group_vq);
        EXPECT_EQ(s->_user_total_shares, c.user_total);
        EXPECT_EQ(s->_group_total_shares, c.group_total);
    }
    // And SYSPRIO sees them.
    Figures f(true, 10.0, 10.0);
    set_sysprio("SYSPRIO = UserTotalShares - UserUsedShares + GroupUsedVqShares");
    // Comes to -50: use beyond the user's shares pulls the priority below zero.
    EXPECT_EQ(s->calculate_sysprio(), 30 - 100 + 20);
}

// ---- wall clock ------------------------------------------------------------------------

struct RemainingCase {
    const char *what;
    int state;
    int64_t hard;
    int fudge;
    int end;
    int64_t preempted_at;
    long expected;
};

// The result is the limit plus the fudge plus 5 seconds: 600 + 120 + 5 = 725. An unlimited step's
// -1 goes into the sum as a plain number, giving 4. A preempted or resuming step counts what was
// left when it was preempted instead of its limit: 5000 - 4000 + 120 + 5 = 1125. A huge limit is
// cut to 2147483647 before the 5 is added, so the result can exceed 32 bits.
TEST_F(StepPriority, ExpectedWallClockRemaining) {
    cmStep *s = make_step();
    const RemainingCase cases[] = {
        {"running", Step::RUNNING, 600, 0, 0, 0, 605},
        {"running, fudge", Step::RUNNING, 600, 120, 0, 0, 725},
        {"unlimited", Step::RUNNING, -1, 0, 0, 0, 4},
        {"unlimited, fudge", Step::IDLE, -1, 120, 0, 0, 124},
        {"preempted", Step::PREEMPTED, 600, 120, 5000, 4000, 1125},
        {"resuming", Step::RESUME_PENDING, 600, 0, 5000, 4900, 105},
        {"huge limit", Step::IDLE, INT64_C(1) << 40, 0, 0, 0, 2147483647L + 5},
    };
    for (const RemainingCase &c : cases) {
        SCOPED_TRACE(c.what);
        s->_state = c.state;
        s->stepVars()->_wall_clock_limit.set_hard(c.hard);
        s->_top_dog_fudge = c.fudge;
        s->_expected_end_time = c.end;
        s->runPart()._preemption_time = c.preempted_at;
        EXPECT_EQ(s->expectedWallClockRemaining(), c.expected);
    }
}

// The step needs 605 seconds. Starting at the maximum less 605 it ends exactly on 2147483647; one
// second later the sum would pass it and is held there. Adjusting an end time follows the same
// rule: 2147483600 + 100 stays at the maximum, while 1000 + 100 is simply 1100.
TEST_F(StepPriority, EndTimesSaturate) {
    cmStep *s = make_step();
    s->_state = Step::RUNNING;
    s->stepVars()->_wall_clock_limit.set_hard(600);
    s->_top_dog_fudge = 0;
    EXPECT_EQ(s->expectedEndTime(1000), 1605);
    EXPECT_EQ(s->expectedEndTime(2147483647L - 605), 2147483647L);
    EXPECT_EQ(s->expectedEndTime(2147483647L - 604), 2147483647L);
    EXPECT_EQ(s->expectedEndTime(2147483647L), 2147483647L);

    s->_expected_end_time = 2147483647 - 47;
    s->adj_expected_end_time(100);
    EXPECT_EQ(s->_expected_end_time, 2147483647);
    s->_soft_limit_end_time = 1000;
    s->adj_soft_limit_end_time(100);
    EXPECT_EQ(s->_soft_limit_end_time, 1100);
}

// With the first space at 1000 and 605 seconds needed, the step ends at 1605. The bound is
// inclusive: 1605 is accepted and 1604 is not.
TEST_F(StepPriority, WillEndByPlansFromTheWindowsFirstSpace) {
    cmStep *s = make_step();
    s->_state = Step::IDLE;
    s->stepVars()->_wall_clock_limit.set_hard(600);
    s->_top_dog_fudge = 0;
    VirtualSpaceTable &vs = virtual_spaces();
    const int first = vs.rangeFirst;
    // The table is shared with other tests, so the old time is put back at the end. The checks in
    // between are EXPECTs, which do not return early and so cannot skip that.
    const long saved = vs.times[vs.slot(first)];
    vs.times[vs.slot(first)] = 1000;
    EXPECT_EQ(s->willEndBy(1605), 1);
    EXPECT_EQ(s->willEndBy(1604), 0);
    vs.times[vs.slot(first)] = 2147483647L - 100;
    EXPECT_EQ(s->willEndBy(LONG_MAX), 0);  // past the last time, whatever t is
    vs.times[vs.slot(first)] = saved;
}

struct UsedCase {
    const char *what;
    int state;
    int in_ckpt;
    int64_t ckpt_start, preempted_at;
    int end_from_now;  // end = now + this, unless absolute_end
    int absolute_end;
    int64_t expected;  // INT64_MIN: hard - end_from_now
};

// Time used is the limit less what remains up to the expected end. What remains is counted from
// now for a running step, from the preemption time for a preempted one, 3600 - (5000 - 4000) =
// 2600, and from the checkpoint's start during a checkpoint, 3600 - (5000 - 4500) = 3100. Idle and
// completed steps give 0; the completed case follows one that left 3100, so that 0 has to be
// written.
TEST_F(StepPriority, WallClockUsed) {
    cmStep *s = make_step();
    s->stepVars()->_wall_clock_limit.set_hard(3600);
    const UsedCase cases[] = {
        {"idle", Step::IDLE, 0, 0, 0, 600, 0, 0},
        {"running", Step::RUNNING, 0, 0, 0, 600, 0, INT64_MIN},
        {"preempted", Step::PREEMPTED, 0, 0, 4000, 0, 5000, 2600},
        {"in checkpoint", Step::RUNNING, 1, 4500, 0, 0, 5000, 3100},
        {"completed", Step::COMPLETED, 0, 0, 0, 0, 5000, 0},
    };
    for (const UsedCase &c : cases) {
        SCOPED_TRACE(c.what);
        s->_state = c.state;
        s->runPart()._in_checkpoint = c.in_ckpt;
        s->runPart()._ckpt_start_time = c.ckpt_start;
        s->runPart()._preemption_time = c.preempted_at;
        // Read before the call, so the clock inside it can only be equal or later. A later clock
        // means less time remaining and more used: 3000 becomes 3001.
        const int64_t before = time(nullptr);
        s->_expected_end_time =
            c.absolute_end != 0 ? c.absolute_end : static_cast<int>(before + c.end_from_now);
        s->updateWallClockUsed();
        if (c.expected == INT64_MIN) {
            // The clock may tick once during the call.
            EXPECT_GE(s->_wall_clock_used, 3600 - c.end_from_now);
            EXPECT_LE(s->_wall_clock_used, 3600 - c.end_from_now + 1);
        } else {
            EXPECT_EQ(s->_wall_clock_used, c.expected);
        }
    }
}

// ---- top dog ---------------------------------------------------------------------------

TEST_F(StepPriority, TopDogDataKeepsOnlyAPersistentTopDog) {
    cmStep *s = make_step();
    TopDog dog;  // holds no reference: the step is not given to it
    TopDog *t = &dog;
    CapturePrinter cap(D_NEGOTIATE);
    const std::string sid = s->id().chars();
    dog.startTime = 5000;
    // Printing compares the new start time with the one the step has stored, so it has to come
    // before setTopDogData. At this point the step has no mark, and the line calls it a new top
    // dog.
    s->printTopDogData(t);
    // A top dog that is not persistent leaves its mark and start time on the step, but no pointer
    // to itself.
    s->setTopDogData(t);
    EXPECT_EQ(s->_top_dog_mark, 1);
    EXPECT_EQ(s->_top_dog, nullptr);
    EXPECT_EQ(s->_top_dog_start_time, 5000);
    dog.startTime = 4000;
    s->printTopDogData(t);
    dog.persistent = true;
    s->setTopDogData(t);
    EXPECT_EQ(s->_top_dog, t);
    EXPECT_EQ(s->_top_dog_start_time, 4000);
    s->printTopDogData(t);
    // The step still stores 4000 from the last setTopDogData, so 4100 is reported as 100 seconds
    // later.
    dog.startTime = 4100;
    s->printTopDogData(t);
    const char *const prefixes[] = {
        "TD: Step %s is a new top dog. Start time is ",
        "TD: Step %s remains a top dog, start time decreased by 1000 seconds. Start time is ",
        "TD: Step %s remains a top dog, no change in start time. Start time is ",
        "TD: Step %s remains a top dog, start time increased by 100 seconds. Start time is ",
    };
    std::vector<std::string> td;
    for (const std::string &l : cap.lines())
        if (l.compare(0, 4, "TD: ") == 0) td.push_back(l);
    // An ASSERT, because the loop below indexes four entries.
    ASSERT_EQ(td.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        std::string want = prefixes[i];
        want.replace(want.find("%s"), 2, sid);
        // Only the start of the line is compared, since the time text after it depends on the
        // local time zone.
        EXPECT_EQ(td[i].compare(0, want.size(), want), 0) << td[i];
        EXPECT_EQ(td[i].back(), '\n');  // ctime's own newline
    }
    // The step outlives this test's body, as TearDown releases it later, while the top dog is a
    // local variable. Clearing removes the pointer before it would dangle.
    s->clearTopDogData();
    EXPECT_EQ(s->_top_dog_mark, 0);
    EXPECT_EQ(s->_top_dog, nullptr);
    EXPECT_EQ(s->_top_dog_start_time, 0);
}

}  // namespace
