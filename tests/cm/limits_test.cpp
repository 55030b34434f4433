// User, group and class limits on queued steps: which steps cm::add_to_user
// queues and which it holds back, their release when room opens up, the
// rescans after a running limit is no longer reached, the ordering keys of
// a user's own steps, and step dependencies (true, false, not yet
// evaluable, and texts that try to splice terms into the statement).
//
// The limits come from a real administration file; each test case uses
// users, groups and classes of its own, since their records live as long
// as the process.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cm_testutil.h"

#include "cm/core/PeriodicTimers.h"
#include "cm/core/Queues.h"
#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/process/MachineQueue.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"

namespace {

// The nested block under lcls gives user lcu a limit that counts just inside that class, so it
// shows up on the class-user record and not on the user record. Names the tests use without a
// stanza here, such as lfree, lnolimit or lgrunuser, have no limit of their own in this text.
const char *const kAdmin =
    "default: type = class\n"
    "default: type = user\n"
    "default: type = group\n"
    "default: type = machine\n"
    "lq2: type = user\n    maxqueued = 2\n"
    "lq2r: type = user\n    maxqueued = 2\n"
    "lq0: type = user\n    maxqueued = 0\n"
    "lq0run: type = user\n    maxqueued = 0\n"
    "lidle1: type = user\n    maxidle = 1\n"
    "lrun1: type = user\n    maxjobs = 1\n"
    "lrun3: type = user\n    maxjobs = 3\n"
    "lg1: type = group\n    maxqueued = 1\n"
    "lgrun1: type = group\n    maxjobs = 1\n"
    "lcls: type = class\n"
    "    {\n"
    "        lcu: type = user\n"
    "            maxqueued = 1\n"
    "    }\n";

// The process is built by the first call and shared by every test in this file, so its queues and
// records carry over from one test to the next. The directory is a static inside the lambda
// because it has to outlive the call that configures from it.
cm &P() {
    static cm *p = [] {
        static cmtest::TempDir d("cm-limits");
        EXPECT_TRUE(cmtest::configureIn(d.path, kAdmin));
        cm *c = cmtest::newProcess();
        c->inactiveQueue.set_delay(3600);
        // The scheduler that came with the new process is deleted before its pointer is
        // overwritten, since nothing else here would release it.
        delete c->_scheduler;
        c->_scheduler = new HoldandDefer();
        return c;
    }();
    return *p;
}

// Holds the update-queues lock for the length of a scope, so it is given back even when a failed
// ASSERT leaves a test early.
struct QueuesLock {
    QueuesLock() { P().update_queues_lock.p(); }
    ~QueuesLock() { P().update_queues_lock.v(); }
};

using cmtest::unique_number;

// Each step a test makes is recorded with a reference of the fixture, so a test may keep using its
// pointer after the step has left the queues. TearDown ends whatever is still open, which keeps
// leftover steps from counting in the shared process during later tests.
class LimitsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Called for its effect: the configuration has to be in place before the first machine is
        // looked up.
        P();
        // A schedd name of its own per test gives each test its own schedd machine and order
        // queue, so the number of pending orders can be compared as an absolute value.
        schedd = "lschedd" + std::to_string(unique_number());
        exec = cmMachine::get_machine(string(("lexec" + std::to_string(unique_number())).c_str()), "test");
    }

    void TearDown() override {
        for (cmStep *s : steps) {
            // Steps that a test already brought to TERMINATED are skipped, so none is ended twice.
            // The reference is dropped last, because it is what keeps the step valid during
            // terminate_step.
            if (s->state() != Step::TERMINATED) cmtest::terminate_step(P(), s);
            s->rel_ref("test");
        }
        steps.clear();
        exec->rel_ref("test");
    }

    // Makes a job without steps and files it in the global job tree under its id. The owner picks
    // the user limit that will apply to its steps, so a test chooses its stanza through this
    // argument.
    cmJob *make_job(const char *owner) {
        cmJob *job = static_cast<cmJob *>(cm::allocJob());
        job->set_id(string(("l" + std::to_string(unique_number()) + ".job").c_str()));
        job->_owner = owner;
        job->_schedd_host = schedd.c_str();
        // Dated 100 seconds back so that a time stamped during the test is strictly later, even
        // within the same second. The release test compares queue dates with a strict
        // greater-than.
        job->_queue_date = static_cast<int>(time(nullptr)) - 100;
        string key = job->id();
        EXPECT_EQ(P().global_jobpath.enqueue(job, &key), 1);
        return job;
    }

    // Builds an idle step with one node and one task, but does not admit it. Between this call and
    // admit a test can still set priorities, flags, a machine or another state, which admission
    // then takes into account.
    cmStep *make_step(cmJob *job, const char *group, const char *cls, const char *name = "",
                      const char *dependency = "") {
        cmStep *s = static_cast<cmStep *>(cm::allocStep());
        // The count is read before addStep, so numbering starts at 0: the first two steps of
        // l7.job become l7.job.0 and l7.job.1.
        s->set_id(job->id() + "." + string(std::to_string(job->stepCount()).c_str()));
        s->set_name(name);
        StepVars *sv = s->stepVars();
        sv->_step_class = cls;
        sv->_group = group;
        sv->_dependency = dependency;
        Node *node = new Node();
        node->set_instances(1, 1);
        node->addTask(new Task());
        s->addNode(node);
        s->_state = Step::IDLE;
        job->addStep(s);
        // This reference belongs to the steps vector and is given back in TearDown.
        s->get_ref("test");
        steps.push_back(s);
        // Runs last, once the step has its job, class, group, dependency and node.
        s->initialize();
        return s;
    }

    void admit(cmStep *s) { cmtest::admit_step(P(), s); }

    // Takes a step from one state to another the way the queues need it: out under the old state,
    // changed, and in again under the new one. Releases and dependency decisions for other steps
    // happen within this call, so tests check them right after it. The queues lock is taken before
    // the step lock, and the hold case further down keeps the same order.
    void move(cmStep *s, int state, int completion_code = 0) {
        QueuesLock l;
        CV_STEP_WRITE_LOCK(s);
        P().dequeue_step(s);
        s->changeState(state);
        // Set before the step is filed again, because steps that depend on this one are decided
        // from its return code. A code passed with any other state is ignored.
        if (state == Step::COMPLETED) s->_completion_code = completion_code;
        P().enqueue_step(s);
        CV_STEP_UNLOCK(s);
    }

    std::string schedd;
    cmMachine *exec = nullptr;
    // Owns one "test" reference for each entry.
    std::vector<cmStep *> steps;
};

// ---- which steps are queued ---------------------------------------------------

struct LimitCase {
    const char *what;
    const char *user, *group, *cls;
    bool first_runs;  // the first step is started before the others arrive
    // The reasons list is indexed by step number, so it must have at least this many entries.
    int steps;
    std::vector<int> reasons;  // per step: 0 queued, else the not-queued reasons
    // Used as booleans: 1 when the record must carry its at-limit mark after the last step was
    // admitted.
    int user_at_limit, group_at_limit, uclass_at_limit;
};

// In the maxidle row the first step is running when the others arrive and so is no longer idle.
// The second takes the one idle place and the third is held back with 0x20, yet the user's queued
// count is 2, since the running step still counts.
TEST_F(LimitsTest, AddToUserQueuesOrHoldsBackByTheLimits) {
    const LimitCase cases[] = {
        {"user maxqueued 2", "lq2", "lfree", "lfreecls", false, 3, {0, 0, 0x20}, 1, 0, 0},
        {"user maxqueued 0", "lq0", "lfree", "lfreecls", false, 1, {0x20}, 1, 0, 0},
        {"no limits", "lnolimit", "lfree", "lfreecls", false, 3, {0, 0, 0}, 0, 0, 0},
        {"user maxidle 1, one running", "lidle1", "lfree", "lfreecls", true, 3, {0, 0, 0x20}, 1, 0, 0},
        {"group maxqueued 1", "lgroupuser", "lg1", "lfreecls", false, 2, {0, 0x40}, 0, 1, 0},
        {"class-user maxqueued 1", "lcu", "lfree", "lcls", false, 2, {0, 0x80}, 0, 0, 1},
    };
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<cmStep *> made;
        // Several rows share the group lfree, and steps of earlier rows stay queued until
        // TearDown, so the group's count is checked as a difference. With two steps left by the
        // first row, the second starts from at least 2. User counts need no such base, because
        // each row has its own user.
        const int group_before = cm::do_get_group(const_cast<char *>(c.group))->steps_queued;
        for (int i = 0; i < c.steps; ++i) {
            cmStep *s = make_step(make_job(c.user), c.group, c.cls);
            if (i == 0 && c.first_runs) s->addMachine(exec);
            admit(s);
            // Started before the next step is admitted, so the limits see one running step and not
            // a second idle one.
            if (i == 0 && c.first_runs) move(s, Step::RUNNING);
            made.push_back(s);
        }
        int queued = 0;
        for (int i = 0; i < c.steps; ++i) {
            SCOPED_TRACE(i);
            cmStep *s = made[i];
            // Masked because the flag word also holds bits unrelated to the limits.
            const int reasons = s->flags() & cmStep::SF_NOTQUEUED_REASONS;
            EXPECT_EQ(reasons, c.reasons[i]);
            if (c.reasons[i] == 0) {
                ++queued;
                EXPECT_TRUE(s->isQueued());
                EXPECT_TRUE(s->_uclass_rec->queued_queue.find(s) != nullptr);
                EXPECT_TRUE(s->_gclass_rec->queued_queue.find(s) != nullptr);
            } else {
                // A held-back step has to be found in all three not-queued queues, by class-user,
                // group and class.
                EXPECT_FALSE(s->isQueued());
                EXPECT_EQ(s->state(), Step::NOTQUEUED);
                EXPECT_TRUE(s->_uclass_rec->not_queued_queue.find(s) != nullptr);
                EXPECT_TRUE(s->_gclass_rec->not_queued_queue.find(s) != nullptr);
                EXPECT_TRUE(s->_class_rec->not_queued_queue.find(s) != nullptr);
            }
        }
        // The steps of a row have the same user, group and class, so the records of the first one
        // stand for the whole row.
        UserRec *u = made[0]->_user_rec;
        GroupRec *g = made[0]->_group_rec;
        EXPECT_EQ(u->steps_queued, queued);
        EXPECT_EQ(g->steps_queued - group_before, queued);
        EXPECT_EQ((u->flags & UserRec::USER_AT_MAX) != 0, c.user_at_limit != 0);
        EXPECT_EQ((g->flags & GroupRec::GROUP_AT_MAX) != 0, c.group_at_limit != 0);
        EXPECT_EQ(made.back()->_uclass_rec->at_max != 0, c.uclass_at_limit != 0);
    }
}

TEST_F(LimitsTest, RunningStepIsCountedQueuedWhateverTheLimit) {
    cmStep *s = make_step(make_job("lq0run"), "lfree", "lfreecls");
    s->addMachine(exec);
    // Set directly and not through move(), so the step is already running when it is admitted. An
    // idle step under maxqueued 0 would be held back, as the lq0 row shows. This user is separate
    // from lq0, so the count of 1 is absolute.
    s->_state = Step::RUNNING;
    admit(s);
    EXPECT_TRUE(s->isQueued());
    EXPECT_EQ(s->_user_rec->steps_queued, 1);
    EXPECT_TRUE(s->scheddMachine()->inRunning(s));
}

// With maxqueued 2, a and b fill the limit and c waits. When a completes, c takes its place in the
// same call, and the count stays at 2, now made up of b and c.
TEST_F(LimitsTest, HeldBackStepIsReleasedWhenAQueuedStepCompletes) {
    cmStep *a = make_step(make_job("lq2r"), "lfree", "lfreecls");
    cmStep *b = make_step(make_job("lq2r"), "lfree", "lfreecls");
    cmStep *c = make_step(make_job("lq2r"), "lfree", "lfreecls");
    for (cmStep *s : {a, b, c}) admit(s);
    ASSERT_EQ(c->state(), Step::NOTQUEUED);
    ASSERT_EQ(c->flags() & cmStep::SF_NOTQUEUED_USER, cmStep::SF_NOTQUEUED_USER);
    const int old_queue_date = c->_queue_date;

    move(a, Step::COMPLETED);

    EXPECT_EQ(c->state(), Step::IDLE);
    EXPECT_TRUE(c->isQueued());
    EXPECT_EQ(c->flags() & cmStep::SF_NOTQUEUED_REASONS, 0);
    EXPECT_TRUE(c->_class_rec->waiting_queue.find(c) != nullptr);
    EXPECT_TRUE(c->_class_rec->not_queued_queue.find(c) == nullptr);
    // A released step is dated anew, and its priority date follows, so the time it was held back
    // does not count as waiting time in the queue.
    EXPECT_GT(c->_queue_date, old_queue_date);
    EXPECT_EQ(c->_priority_date, c->_queue_date);
    EXPECT_EQ(c->_user_rec->steps_queued, 2);
}

// The rescan depends on the limit being reached before the step ends. With maxjobs 1 the single
// running step fills it, so its end makes the waiting step due again; with maxjobs 3 one running
// step leaves room for two more, and its end changes nothing for the others.
TEST_F(LimitsTest, EndOfARunningStepAtTheRunningLimitRescansTheOthers) {
    struct Case {
        const char *what;
        const char *user, *group;
        bool rescanned;
    } const cases[] = {
        {"user at maxjobs 1", "lrun1", "lfree", true},
        {"group at maxjobs 1", "lgrunuser", "lgrun1", true},
        {"user two below maxjobs 3", "lrun3", "lfree", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *running = make_step(make_job(c.user), c.group, "lfreecls");
        running->addMachine(exec);
        admit(running);
        move(running, Step::RUNNING);
        cmStep *waiting = make_step(make_job(c.user), c.group, "lfreecls");
        admit(waiting);
        // A marker value far in the past: if it has grown after the running step ends, the waiting
        // step was given a new rescan time.
        waiting->_rescan_time = 1.0;

        move(running, Step::COMPLETED);
        EXPECT_EQ(waiting->_rescan_time > 1.0, c.rescanned);
    }
}

// ---- the ordering keys of one user's steps --------------------------------------

TEST_F(LimitsTest, HigherUserPriorityTakesOverTheKeysOfAnOlderStep) {
    struct Case {
        const char *what;
        bool fixed;
    } const cases[] = {{"keys are exchanged", false}, {"fixed SYSPRIO keeps its keys", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new user for each case, so the two steps are compared with each other and not with
        // those of the previous case.
        const std::string user = "lprio" + std::to_string(unique_number());
        cmStep *older = make_step(make_job(user.c_str()), "lfree", "lfreecls");
        older->_user_prio = 5;
        older->_sysprio = older->_calculated_sysprio = 100;
        // Has to be set before the newer step arrives, because its admission is what triggers the
        // exchange.
        if (c.fixed) older->setFlag(cmStep::SF_SYSPRIO_FIXED);
        admit(older);
        cmStep *newer = make_step(make_job(user.c_str()), "lfree", "lfreecls");
        newer->_user_prio = 10;
        newer->_sysprio = newer->_calculated_sysprio = 50;
        // Read before the newer step is admitted, since the exchange swaps the step counts along
        // with the priorities. The newer step, with user priority 10 against 5, goes from 50 to
        // 100, and the older one drops from 100 to 50 and remembers 100 as its previous value.
        const unsigned older_count = older->_step_count;
        const unsigned newer_count = newer->_step_count;
        admit(newer);

        if (c.fixed) {
            EXPECT_EQ(older->_sysprio, 100);
            EXPECT_EQ(newer->_sysprio, 50);
        } else {
            EXPECT_EQ(newer->_sysprio, 100);
            EXPECT_EQ(older->_sysprio, 50);
            EXPECT_EQ(older->_prev_sysprio, 100);
            EXPECT_EQ(newer->_step_count, older_count);
            EXPECT_EQ(older->_step_count, newer_count);
        }
        // Both still where a queued idle step belongs, in the new order.
        for (cmStep *s : {older, newer}) {
            EXPECT_TRUE(s->_class_rec->waiting_queue.find(s) != nullptr);
            EXPECT_TRUE(s->_gclass_rec->queued_queue.find(s) != nullptr);
            cmStep *found = P().global_wait_queue.find(s);
            EXPECT_EQ(found, s);
            // The lookup in the global wait queue hands out a reference, which is returned here;
            // the finds on the class queues above need no such release.
            if (found != nullptr) found->rel_ref(nullptr);
        }
        EXPECT_EQ(older->_uclass_rec->steps_idle, 2);
    }
}

// ---- dependencies ------------------------------------------------------------------

TEST(Dependency, EvaluatesTheUsersTextAsOneExpression) {
    // This test has no fixture, so it sets up the process itself.
    P();
    cmJob *job = static_cast<cmJob *>(cm::allocJob());
    job->set_id("dep.job");
    job->get_ref("test");
    // Stands for a finished step: the name in a dependency text is compared with this value. No
    // value is set for "third", which makes terms using it undecided.
    cm_queues::set_job_attribute(job, "first", 0);
    cm_queues::set_job_attribute(job, "second", 3);
    // An undecided term does not always leave the whole text undecided. One true side settles an
    // "or" and one false side settles an "and", so "third == 0 || first == 0" is true and "first
    // == 1 && third == 0" is false.
    struct Case {
        const char *text;
        DependencyResult want;
    } const cases[] = {
        {"", DEPENDENCY_TRUE},
        {"   ", DEPENDENCY_TRUE},
        {"first == 0", DEPENDENCY_TRUE},
        {"FIRST == 0", DEPENDENCY_TRUE},
        {"first == 1", DEPENDENCY_FALSE},
        {"second >= 2 && first == 0", DEPENDENCY_TRUE},
        {"third == 0", DEPENDENCY_UNDECIDED},
        {"third == 0 || first == 0", DEPENDENCY_TRUE},
        {"first == 1 && third == 0", DEPENDENCY_FALSE},
        // Texts that would close the statement's parenthesis and splice in
        // terms of their own: refused, the dependency is false.
        {"first == 1) || (1 == 1", DEPENDENCY_FALSE},
        {"third == 0) || (TRUE", DEPENDENCY_FALSE},
        {"first == 0)", DEPENDENCY_FALSE},
        {"(first == 0", DEPENDENCY_FALSE},
        {"first = 0", DEPENDENCY_FALSE},
        {"first == 0 $", DEPENDENCY_FALSE},
        {"(first == 1) || (second == 3)", DEPENDENCY_TRUE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        string why;
        EXPECT_EQ(evaluate_dependency(c.text, job, nullptr, &why), c.want);
        // A text that is refused must come with an explanation, while one that merely compares
        // false need not. Skipping texts with "== 1" leaves five rows to check, among them "first
        // = 0" and "(first == 0".
        if (c.want == DEPENDENCY_FALSE && std::string(c.text).find("== 1") == std::string::npos) {
            EXPECT_GT(why.length(), 0);
        }
    }
    cm_queues::forget_job_attributes(job);
    // The same text was true while the value was set, so forgetting the attributes must return it
    // to undecided and not turn it false.
    EXPECT_EQ(evaluate_dependency("first == 0", job, nullptr), DEPENDENCY_UNDECIDED);
    job->rel_ref("test");
}

// Covers the three outcomes in one job: a dependency that becomes true, one that becomes false,
// and one refused at admission. The two open ones are decided when stepa completes, without being
// admitted again.
TEST_F(LimitsTest, DependentStepsWaitAndAreDecidedWhenTheirStepCompletes) {
    cmJob *job = make_job("ldep");
    MachineQueue *orders = nullptr;
    cmStep *first = make_step(job, "lfree", "lfreecls", "stepa");
    // The queue is reached through a step's schedd machine, so a first step must exist. It is
    // drained before any step is admitted, because the refused step already produces an order at
    // admission.
    orders = first->scheddMachine()->scheddQueue();
    orders->drain();  // keep the orders here, to count them
    cmStep *yes = make_step(job, "lfree", "lfreecls", "stepb", "stepa == 0");
    cmStep *no = make_step(job, "lfree", "lfreecls", "stepc", "stepa == 1");
    cmStep *spliced = make_step(job, "lfree", "lfreecls", "stepd", "stepa == 1) || (1 == 1");
    for (cmStep *s : {first, yes, no, spliced}) admit(s);
    UserRec *u = first->_user_rec;

    // Not yet evaluable: counted as queued dependent steps, not queued.
    for (cmStep *s : {yes, no}) {
        EXPECT_EQ(s->state(), Step::NOTQUEUED);
        EXPECT_FALSE(s->isQueued());
        EXPECT_TRUE(s->testFlag(cmStep::SF_HAS_DEPENDENCY));
        EXPECT_TRUE(s->_uclass_rec->not_queued_queue.find(s) != nullptr);
    }
    EXPECT_EQ(u->dependent_steps_queued, 2);
    // The first step plus the two open dependents; the refused step is not counted.
    EXPECT_EQ(u->steps_queued, 3);

    // The spliced text decides nothing of its own: false at once.
    EXPECT_EQ(spliced->state(), Step::NOTRUN);
    EXPECT_NE(std::string(spliced->_schedule_messages.chars()).find("2544-869"), std::string::npos);
    EXPECT_EQ(orders->pending(), 1);
    string where;
    // A step that is turned away also leaves an attribute behind under its name.
    EXPECT_EQ(cm_queues::job_attribute_text(job, "machine.stepd", &where), 1);

    // The step they wait on ends with return code 0.
    first->addMachine(exec);
    move(first, Step::RUNNING);
    move(first, Step::COMPLETED, 0);

    EXPECT_EQ(yes->state(), Step::IDLE);
    EXPECT_TRUE(yes->isQueued());
    EXPECT_FALSE(yes->testFlag(cmStep::SF_HAS_DEPENDENCY));
    EXPECT_TRUE(yes->_class_rec->waiting_queue.find(yes) != nullptr);

    EXPECT_EQ(no->state(), Step::NOTRUN);
    EXPECT_FALSE(no->isQueued());
    EXPECT_NE(
        std::string(no->_schedule_messages.chars()).find("2544-869 Step " + std::string(no->id().chars())),
        std::string::npos);
    // One order for stepd at admission and one for stepc now; the released stepb adds none.
    EXPECT_EQ(orders->pending(), 2);

    EXPECT_EQ(u->dependent_steps_queued, 0);
    EXPECT_EQ(u->steps_queued, 1);  // only the released step
    // The collected orders are discarded before the queue is unblocked, so they are not sent once
    // it works again.
    orders->purge();
    orders->unBlockQueue();
}

// A step whose dependency is still open is counted queued and dependent.
// Whichever way it leaves the not-queued queues (it ends undecided, it is
// turned away, it is held, it is filed again with a new priority), it is
// counted once at most: the counts of its user, group and class-user
// record come back to those of the other steps.
TEST_F(LimitsTest, AnOpenDependentStepIsCountedOnceWhereverItGoes) {
    enum Way { TERMINATED, NOTRUN, REMOVED, REFILED, HELD, HELD_AND_RELEASED };
    struct Case {
        const char *what;
        Way way;
        int queued, dependent;  // the user's counts after it, with one other queued step
    } const cases[] = {
        {"ends undecided", TERMINATED, 1, 0},
        {"turned away", NOTRUN, 1, 0},
        {"removed", REMOVED, 1, 0},
        {"filed again with a new priority", REFILED, 2, 1},
        {"held", HELD, 1, 0},
        {"held and released", HELD_AND_RELEASED, 2, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // User and group are new for each case, which lets the counts on all three records be
        // compared as absolute numbers.
        const std::string user = "ldepcount" + std::to_string(unique_number());
        const std::string group = "ldepgroup" + std::to_string(unique_number());
        cmJob *job = make_job(user.c_str());
        cmStep *first = make_step(job, group.c_str(), "lfreecls", "depfirst");
        cmStep *dep = make_step(job, group.c_str(), "lfreecls", "depsecond", "depfirst == 0");
        admit(first);
        admit(dep);
        UserRec *u = dep->_user_rec;
        GroupRec *g = dep->_group_rec;
        AuxClassRec *uc = dep->_uclass_rec;
        // The starting point for each way out: both steps count as queued and one of them as
        // dependent. Leaving for good must give 1 and 0, staying open must give 2 and 1.
        ASSERT_EQ(dep->state(), Step::NOTQUEUED);
        ASSERT_EQ(u->steps_queued, 2);
        ASSERT_EQ(u->dependent_steps_queued, 1);

        switch (c.way) {
            case TERMINATED:
                move(dep, Step::TERMINATED);
                break;
            case NOTRUN:
                move(dep, Step::NOTRUN);
                break;
            case REMOVED:
                move(dep, Step::REMOVED);
                break;
            // The braces limit the lifetime of the lock, which is released before the counts are
            // read, and keep the later case labels from jumping past its initialization.
            case REFILED: {
                QueuesLock l;
                RebalanceTimer timer;
                // One more than the value calculated now, so the stored priority differs and the
                // timer has a reason to file the step again.
                dep->_calculated_sysprio = dep->calculate_sysprio() + 1;
                timer.process_step(dep);
                break;
            }
            case HELD:
            case HELD_AND_RELEASED: {
                QueuesLock l;
                CV_STEP_WRITE_LOCK(dep);
                P().dequeue_step(dep);
                // Changed while the step is out of the queues. The flag alone makes enqueue_step
                // file it as HOLD; no state is set here.
                dep->setFlag(cmStep::SF_USER_HOLD);
                P().enqueue_step(dep);
                EXPECT_EQ(dep->state(), Step::HOLD);
                if (c.way == HELD_AND_RELEASED) {
                    P().dequeue_step(dep);
                    dep->clearFlag(cmStep::SF_USER_HOLD);
                    // The step leaves the class's not-queued queue before add_to_user judges it
                    // afresh. The dependency is still open, so it is counted again, from 1 and 0
                    // during the hold back to 2 and 1.
                    cm_queues::take_from_class_not_queued(dep);
                    P().add_to_user(dep);
                    P().enqueue_step(dep);
                    EXPECT_EQ(dep->state(), Step::NOTQUEUED);
                }
                CV_STEP_UNLOCK(dep);
                break;
            }
        }
        EXPECT_EQ(u->steps_queued, c.queued);
        EXPECT_EQ(u->dependent_steps_queued, c.dependent);
        EXPECT_EQ(g->steps_queued, c.queued);
        EXPECT_EQ(g->dependent_steps_queued, c.dependent);
        EXPECT_EQ(uc->steps_queued, c.queued);
        EXPECT_EQ(uc->dependent_steps_queued, c.dependent);

        // Both steps end: nothing stays counted.
        for (cmStep *s : {dep, first})
            if (s->state() != Step::TERMINATED) move(s, Step::TERMINATED);
        // A step counted twice would leave a remainder here, and one subtracted twice would miss
        // zero as well.
        EXPECT_EQ(u->steps_queued, 0);
        EXPECT_EQ(u->dependent_steps_queued, 0);
        EXPECT_EQ(g->steps_queued, 0);
        EXPECT_EQ(uc->dependent_steps_queued, 0);
    }
}

// A text that cannot be parsed could never be decided by a later completion, so the step is turned
// away at admission and leaves no count on its user.
TEST_F(LimitsTest, UnparseableDependencyIsFalseNotStuck) {
    cmJob *job = make_job("ldepbad");
    cmStep *s = make_step(job, "lfree", "lfreecls", "stepz", "((((");
    // Drained before admission, as turning the step away puts an order in this queue.
    s->scheddMachine()->scheddQueue()->drain();
    admit(s);
    EXPECT_EQ(s->state(), Step::NOTRUN);
    EXPECT_EQ(s->_user_rec->dependent_steps_queued, 0);
    EXPECT_EQ(s->_user_rec->steps_queued, 0);
    s->scheddMachine()->scheddQueue()->purge();
    s->scheddMachine()->scheddQueue()->unBlockQueue();
}

}  // namespace
