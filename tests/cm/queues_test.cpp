// The negotiator's step queues by state: where cm::enqueue_step files a step
// of each state and that cm::dequeue_step takes it out again, the four
// running amounts through a step's life, the preempted queues and their
// counters, the waiting-queue numbering of job queries, completion and
// termination, and the fatal checks of broken queue invariants.
//
// Steps are made as the negotiator makes them: a job in the job tree, a
// step completed by cmStep::initialize with a real configuration, filed in
// the step tree and its job queue daemon's step tree, then admitted with
// cm::add_to_user and cm::enqueue_step under the "Update Queues lock".
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cm_testutil.h"

#include "cm/core/Queues.h"
#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/multicluster/ScaleAcrossStates.h"
#include "cm/sched/TopDog.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"

namespace {

// Only defaults and one class are configured here. The users, groups and classes that the tests
// use get their names at run time, so none of them has an entry of its own.
const char *const kAdmin =
    "default: type = class\n"
    "default: type = user\n"
    "default: type = group\n"
    "default: type = machine\n"
    "fast: type = class\n";

// One process object and one configuration for the whole program, as in
// the daemon. Completed jobs stay on the inactive queue for an hour, so
// that its timer never terminates a test's steps under it.
cm &P() {
    // The initializer of a function-local static runs once, on the first call. The process object
    // is never deleted, so queues, counters and records persist from one test to the next, and
    // tests must not assume that shared queues start out empty.
    static cm *p = [] {
        EXPECT_TRUE(cmtest::configureIn(cmtest::programDir("cm-queues"), kAdmin));
        cm *c = cmtest::newProcess();
        c->inactiveQueue.set_delay(3600);
        return c;
    }();
    return *p;
}

// Replaces the scheduler of the shared process object. The old one is deleted first, so no pointer
// to it may be kept across a call. Steps already filed stay where they are, which lets the table
// tests switch schedulers between cases.
void use_scheduler(int kind) {
    cm &p = P();
    delete p._scheduler;
    switch (kind) {
        case Scheduler::BACKFILL:
            p._scheduler = new Hard();
            break;
        case Scheduler::API:
            p._scheduler = new API_scheduler();
            break;
        // HOLD_AND_DEFER lands here, and so does any kind not listed above.
        default:
            p._scheduler = new HoldandDefer();
            break;
    }
}

// Scope guard for the queues lock. The tests take it before a step or machine lock and let it go
// after that lock, and new code should keep this order. As a destructor does the release, an
// ASSERT that leaves the scope early still frees the queues lock.
struct QueuesLock {
    QueuesLock() { P().update_queues_lock.p(); }
    ~QueuesLock() { P().update_queues_lock.v(); }
};

using cmtest::unique_number;

// The steps of one test: made, admitted and moved as the negotiator does;
// whatever is left is terminated at the end of the test.
class QueuesTest : public ::testing::Test {
  protected:
    // The fresh number gives every test its own user, group, class, daemon and machine names. That
    // is why tests can expect exact counts such as steps_queued == 1 although the process object
    // is shared. The scheduler is reset because the previous test may have left another one
    // installed.
    void SetUp() override {
        P();
        use_scheduler(Scheduler::HOLD_AND_DEFER);
        const int n = unique_number();
        user = "quser" + std::to_string(n);
        group = "qgroup" + std::to_string(n);
        cls = "qclass" + std::to_string(n);
        schedd = "qschedd" + std::to_string(n);
        exec = cmMachine::get_machine(string(("qexec" + std::to_string(n)).c_str()), "test");
    }

    // The reference taken when a step was made keeps the pointer valid here even if the test
    // already terminated the step. State is therefore read first, termination follows where
    // needed, and the reference is given up last.
    void TearDown() override {
        for (cmStep *s : steps) {
            if (s->state() != Step::TERMINATED) cmtest::terminate_step(P(), s);
            s->rel_ref("test");
        }
        steps.clear();
        if (exec != nullptr) exec->rel_ref("test");
    }

    // All jobs of one test share its owner and job queue daemon, so the counters of that user and
    // daemon add up over the jobs. Each job gets its own number in its id, which keeps the key in
    // the job tree unique.
    cmJob *make_job() {
        cmJob *job = static_cast<cmJob *>(cm::allocJob());
        job->set_id(string(("q" + std::to_string(unique_number()) + ".job").c_str()));
        job->_owner = user.c_str();
        job->_schedd_host = schedd.c_str();
        // The queue date lies 100 seconds back, so the job counts as queued before the test began.
        job->_queue_date = static_cast<int>(time(nullptr)) - 100;
        string key = job->id();
        EXPECT_EQ(P().global_jobpath.enqueue(job, &key), 1);
        return job;
    }

    // A step of the test's user, group and class, completed by initialize.
    cmStep *make_step(cmJob *job, const char *name = "", const char *dependency = "",
                      const char *step_class = nullptr) {
        cmStep *s = static_cast<cmStep *>(cm::allocStep());
        // The step number is the job's step count before addStep, so the first step of job q7.job
        // becomes q7.job.0 and the second q7.job.1. The patterns of the death tests rely on that
        // form.
        s->set_id(job->id() + "." + string(std::to_string(job->stepCount()).c_str()));
        s->set_name(name);
        StepVars *sv = s->stepVars();
        sv->_step_class = step_class != nullptr ? step_class : cls.c_str();
        sv->_group = group.c_str();
        sv->_dependency = dependency;
        Node *node = new Node();
        // One instance of a node with two tasks: this is where the 2 preempted initiators expected
        // further down come from.
        node->set_instances(1, 1);
        Task *t = new Task();
        t->set_num_tasks(2);
        node->addTask(t);
        s->addNode(node);
        s->_state = Step::IDLE;
        job->addStep(s);
        // The test's own reference lets it inspect the step after termination has taken it out of
        // the trees. TearDown releases it through the steps vector, so these two lines belong
        // together.
        s->get_ref("test");
        steps.push_back(s);
        // Comes last because it works on the class, group, dependency and nodes set above.
        // Anything a test changes on the step afterwards has to be in place before admit, or be
        // initialized separately.
        s->initialize();
        return s;
    }

    // Files a completed step as a newly received one.
    void admit(cmStep *s) { cmtest::admit_step(P(), s); }

    cmStep *admitted(cmJob *job, const char *name = "") {
        cmStep *s = make_step(job, name);
        admit(s);
        return s;
    }

    // dequeue, state change, enqueue; answers enqueue_step's result.
    int move(cmStep *s, int state) {
        // The state is changed between the two calls because dequeue_step may itself reset it: a
        // HOLD, DEFERRED or NOTQUEUED step comes out as IDLE. The result is 0 when the step was
        // filed normally, and 1 when it was discarded or had already been completed. The step may
        // be TERMINATED on return, and the caller's reference keeps it usable for the unlock.
        QueuesLock l;
        CV_STEP_WRITE_LOCK(s);
        P().dequeue_step(s);
        s->changeState(state);
        const int rc = P().enqueue_step(s);
        CV_STEP_UNLOCK(s);
        return rc;
    }

  public:
    // Public because the prepare functions of the membership table are free functions that reach
    // the fixture through a pointer. Call it before the step moves to a state that needs a
    // machine.
    void give_machine(cmStep *s) { s->addMachine(exec); }

    // A new step of a new job, running on the test's machine.
    cmStep *running_step() {
        // The machine is assigned before the move, since a step that reaches RUNNING without one
        // is discarded instead of queued.
        cmStep *s = make_step(make_job());
        give_machine(s);
        admit(s);
        move(s, Step::RUNNING);
        return s;
    }

  protected:
    std::string user, group, cls, schedd;
    cmMachine *exec = nullptr;
    std::vector<cmStep *> steps;
};

// ---- where a step is --------------------------------------------------------

enum Where {
    // One bit per queue, so that a single comparison checks both where a step is and where it is
    // not. An ordinary idle step, for example, is in two places at once: CLASS_QUEUE |
    // GLOBAL_WAIT.
    CLASS_QUEUE = 1 << 0,
    CLASS_NOT_QUEUED = 1 << 1,
    FASTPATH = 1 << 2,
    GLOBAL_WAIT = 1 << 3,
    HOLD_QUEUE = 1 << 4,
    DEFERRED_QUEUE = 1 << 5,
    PENDING_QUEUE = 1 << 6,
    RUNNING_QUEUE = 1 << 7,
    COMPLETED_QUEUE = 1 << 8,
    SYS_PREEMPTED = 1 << 9,
    USER_PREEMPTED = 1 << 10,
};

// Scan callback that looks for one step by address. It sets the caller's int to 1 on a match and
// never clears it, so the caller must start from 0.
int in_deferred_cb(Context *e, void *step, void *found) {
    if (e == step) *static_cast<int *>(found) = 1;
    return 0;
}

// Probes each queue in turn, whatever the step's state, and returns the mask of those that hold
// it. A result of 0 means that none of these queues has the step. It takes no lock and leaves the
// queues as they are, so it can be called before and after any move.
int where(cmStep *s) {
    cm &p = P();
    int w = 0;
    if (s->_class_rec->waiting_queue.find(s)) w |= CLASS_QUEUE;
    if (s->_class_rec->not_queued_queue.find(s)) w |= CLASS_NOT_QUEUED;
    if (p.fastpath_queue.find(s) != nullptr) {
        w |= FASTPATH;
        // The lookups followed by rel_ref hand out a reference with the step. It is dropped at
        // once, or each call of where() would leave the step's reference count one higher.
        s->rel_ref(nullptr);
    }
    if (p.global_wait_queue.find(s) != nullptr) {
        w |= GLOBAL_WAIT;
        s->rel_ref(nullptr);
    }
    // The same path object serves both tree lookups. Their results are compared with s itself, so
    // another step found in its place does not count.
    BT_Path::Path path(0, 5);
    if (cm::holdpath.locate_value(path, s) == s) w |= HOLD_QUEUE;
    if (cm::completedpath.locate_value(path, s) == s) w |= COMPLETED_QUEUE;
    int deferred = 0;
    p.deferredQueue.scan(in_deferred_cb, s, &deferred);
    if (deferred) w |= DEFERRED_QUEUE;
    cmMachine *qm = s->queue_machine();
    if (qm->inPending(s)) w |= PENDING_QUEUE;
    if (qm->inRunning(s)) w |= RUNNING_QUEUE;
    if (p.sys_preempted_steppath.find(s) != nullptr) {
        w |= SYS_PREEMPTED;
        s->rel_ref(nullptr);
    }
    // This queue is searched by step id, while the system-preempted one takes the step itself. The
    // key needs a named variable because its address is passed.
    string key = s->id();
    if (p.user_preempted_steppath.find(&key) != nullptr) {
        w |= USER_PREEMPTED;
        s->rel_ref(nullptr);
    }
    return w;
}

// ---- state to queue membership ----------------------------------------------

struct MembershipCase {
    const char *what;
    void (*prepare)(QueuesTest *t, cmStep *s);  // before admission
    int target;                                 // state moved to after admission (-1: stay)
    int scheduler;
    // May differ from the target or the initial state, because enqueue_step picks the final one:
    // an IDLE step with the user hold flag ends up in HOLD.
    int state_after_enqueue;
    int where_after_enqueue;
    // Steps filed as HOLD, DEFERRED or NOTQUEUED come out as IDLE, so that the next enqueue_step
    // decides afresh. The other states in the table survive the dequeue unchanged.
    int state_after_dequeue;
};

void nothing(QueuesTest *, cmStep *) {}
void fast(QueuesTest *, cmStep *s) { s->_fastpath = 1; }
void user_hold(QueuesTest *, cmStep *s) { s->setFlag(cmStep::SF_USER_HOLD); }
void system_hold(QueuesTest *, cmStep *s) { s->setFlag(cmStep::SF_SYSTEM_HOLD_8000); }
// Computed when the case runs, not when the table is built. An hour is far enough ahead that the
// date cannot arrive during the test.
void start_in_an_hour(QueuesTest *, cmStep *s) { s->stepVars()->_start_date = time(nullptr) + 3600; }
void started_an_hour_ago(QueuesTest *, cmStep *s) { s->stepVars()->_start_date = time(nullptr) - 3600; }
void names_reservation(QueuesTest *, cmStep *s) { s->_reservation_id = "r1.res"; }
// Names the same reservation as the case above, but with binding 8 the step is queued like one
// without a reservation: IDLE rather than NOTQUEUED under backfill.
void reservation_as_unreserved(QueuesTest *, cmStep *s) {
    s->_reservation_id = "r1.res";
    s->_reservation_binding = 8;
}
void has_machine(QueuesTest *t, cmStep *s) { t->give_machine(s); }
// The preempting step id decides the queue: with it set the step goes to the system-preempted
// queue, and without it, as in the has_machine rows, to the user-preempted one. The id is just a
// name here, as no such step is made.
void system_preempted(QueuesTest *t, cmStep *s) {
    t->give_machine(s);
    s->_preempting_step_id = "other.1.0";
}

// The "user hold" row, traced: the flag is set on an IDLE step, admission files it as HOLD in the
// hold queue alone, target -1 leaves it there, and the dequeue returns it to IDLE. Rows that move
// to a pending, running or preempted state use a prepare function that assigns a machine. The
// preempted rows also run under backfill.
const MembershipCase kMembership[] = {
    {"queued idle step", nothing, -1, Scheduler::HOLD_AND_DEFER, Step::IDLE, CLASS_QUEUE | GLOBAL_WAIT,
     Step::IDLE},
    {"fast-path idle step", fast, -1, Scheduler::HOLD_AND_DEFER, Step::IDLE, CLASS_QUEUE | FASTPATH,
     Step::IDLE},
    {"user hold", user_hold, -1, Scheduler::HOLD_AND_DEFER, Step::HOLD, HOLD_QUEUE, Step::IDLE},
    {"system hold", system_hold, -1, Scheduler::HOLD_AND_DEFER, Step::HOLD, HOLD_QUEUE, Step::IDLE},
    {"start date ahead", start_in_an_hour, -1, Scheduler::HOLD_AND_DEFER, Step::DEFERRED, DEFERRED_QUEUE,
     Step::IDLE},
    {"start date past", started_an_hour_ago, -1, Scheduler::HOLD_AND_DEFER, Step::IDLE,
     CLASS_QUEUE | GLOBAL_WAIT, Step::IDLE},
    // The reservation does not exist: the step waits on the orphan path,
    // no longer queued.
    {"names a missing reservation (backfill)", names_reservation, -1, Scheduler::BACKFILL, Step::NOTQUEUED,
     CLASS_NOT_QUEUED, Step::IDLE},
    {"reservation with binding 8", reservation_as_unreserved, -1, Scheduler::BACKFILL, Step::IDLE,
     CLASS_QUEUE | GLOBAL_WAIT, Step::IDLE},
    {"reservation without backfill", names_reservation, -1, Scheduler::HOLD_AND_DEFER, Step::IDLE,
     CLASS_QUEUE | GLOBAL_WAIT, Step::IDLE},
    {"pending", has_machine, Step::PENDING, Scheduler::HOLD_AND_DEFER, Step::PENDING, PENDING_QUEUE,
     Step::PENDING},
    {"starting", has_machine, Step::STARTING, Scheduler::HOLD_AND_DEFER, Step::STARTING, PENDING_QUEUE,
     Step::STARTING},
    {"running", has_machine, Step::RUNNING, Scheduler::HOLD_AND_DEFER, Step::RUNNING, RUNNING_QUEUE,
     Step::RUNNING},
    {"vacate pending", has_machine, Step::VACATE_PENDING, Scheduler::HOLD_AND_DEFER, Step::VACATE_PENDING,
     RUNNING_QUEUE, Step::VACATE_PENDING},
    {"resume pending", has_machine, Step::RESUME_PENDING, Scheduler::HOLD_AND_DEFER, Step::RESUME_PENDING,
     PENDING_QUEUE, Step::RESUME_PENDING},
    {"user preempted", has_machine, Step::PREEMPTED, Scheduler::BACKFILL, Step::PREEMPTED, USER_PREEMPTED,
     Step::PREEMPTED},
    {"system preempted", system_preempted, Step::PREEMPT_PENDING, Scheduler::BACKFILL, Step::PREEMPT_PENDING,
     SYS_PREEMPTED, Step::PREEMPT_PENDING},
    {"completed", nothing, Step::COMPLETED, Scheduler::HOLD_AND_DEFER, Step::COMPLETED, COMPLETED_QUEUE,
     Step::COMPLETED},
    {"removed", nothing, Step::REMOVED, Scheduler::HOLD_AND_DEFER, Step::REMOVED, COMPLETED_QUEUE,
     Step::REMOVED},
    {"canceled", nothing, Step::CANCELED, Scheduler::HOLD_AND_DEFER, Step::CANCELED, COMPLETED_QUEUE,
     Step::CANCELED},
    {"not run", nothing, Step::NOTRUN, Scheduler::HOLD_AND_DEFER, Step::NOTRUN, COMPLETED_QUEUE,
     Step::NOTRUN},
    {"remove pending", nothing, Step::REMOVE_PENDING, Scheduler::HOLD_AND_DEFER, Step::REMOVE_PENDING,
     COMPLETED_QUEUE, Step::REMOVE_PENDING},
};

// Runs every row through a full cycle of enqueue, dequeue and enqueue. The mask is compared three
// times, so a step left behind in a queue, or filed in one too many, shows up at the point where
// it happens.
TEST_F(QueuesTest, EachStateFilesTheStepInItsQueuesAndDequeueTakesItOut) {
    for (const MembershipCase &c : kMembership) {
        SCOPED_TRACE(c.what);
        use_scheduler(c.scheduler);
        cmStep *s = make_step(make_job());
        // Has to run between make_step and admit: enqueue_step reads these flags, dates and ids
        // when it chooses the state and the queue.
        c.prepare(this, s);
        admit(s);
        if (c.target >= 0) {
            EXPECT_EQ(move(s, c.target), 0);
        }
        EXPECT_EQ(s->state(), c.state_after_enqueue);
        EXPECT_EQ(where(s), c.where_after_enqueue);
        // The state is noted as it stands after enqueue_step's own changes, so a held step is
        // remembered as HOLD and not as the IDLE it arrived with.
        EXPECT_EQ(s->_last_enqueued_state, c.state_after_enqueue);

        {
            QueuesLock l;
            CV_STEP_WRITE_LOCK(s);
            P().dequeue_step(s);
            CV_STEP_UNLOCK(s);
        }
        EXPECT_EQ(s->state(), c.state_after_dequeue);
        EXPECT_EQ(where(s), 0);
        // Back where it was, so that the test's end can terminate it.
        {
            QueuesLock l;
            CV_STEP_WRITE_LOCK(s);
            // The result is not checked, because it differs by row: a step already completed
            // answers 1 on a repeated enqueue. Flags and dates are still set, so a held step turns
            // from IDLE into HOLD again and reaches the same queue.
            P().enqueue_step(s);
            CV_STEP_UNLOCK(s);
        }
        EXPECT_EQ(where(s), c.where_after_enqueue);
    }
}

TEST_F(QueuesTest, QueuedStepOfADownJobQueueDaemonIsUnqueuedAndNotQueued) {
    cmStep *s = admitted(make_job());
    ASSERT_TRUE(s->isQueued());
    // The user is new to this test, so the count is exactly 1 here and must be back at 0 once the
    // step is no longer queued.
    UserRec *u = s->_user_rec;
    EXPECT_EQ(u->steps_queued, 1);

    {
        QueuesLock l;
        CV_STEP_WRITE_LOCK(s);
        P().dequeue_step(s);
        // The flag changes while the step is out of all queues and both locks are held.
        // enqueue_step then sees an IDLE step of a daemon that is down and files it as NOTQUEUED.
        s->setFlag(cmStep::SF_SCHEDD_DOWN);
        P().enqueue_step(s);
        CV_STEP_UNLOCK(s);
    }
    EXPECT_EQ(s->state(), Step::NOTQUEUED);
    EXPECT_FALSE(s->isQueued());
    EXPECT_EQ(where(s), CLASS_NOT_QUEUED);
    EXPECT_EQ(u->steps_queued, 0);
    // The record for this user and class keeps queued and not-queued steps in separate queues. The
    // step must have changed sides, not be in both.
    EXPECT_TRUE(s->_uclass_rec->not_queued_queue.find(s) != nullptr);
    EXPECT_TRUE(s->_uclass_rec->queued_queue.find(s) == nullptr);
}

TEST_F(QueuesTest, AHeldQueuedStepLeavesTheQueuedCountsAndComesBackWhenReleased) {
    cmStep *s = admitted(make_job());
    UserRec *u = s->_user_rec;
    ASSERT_EQ(u->steps_queued, 1);
    {
        QueuesLock l;
        CV_STEP_WRITE_LOCK(s);
        P().dequeue_step(s);
        s->setFlag(cmStep::SF_USER_HOLD);
        P().enqueue_step(s);
        CV_STEP_UNLOCK(s);
    }
    EXPECT_EQ(s->state(), Step::HOLD);
    EXPECT_FALSE(s->isQueued());
    EXPECT_EQ(u->steps_queued, 0);
    // A held step counts neither as queued nor as idle, so both numbers have to drop from 1 to 0.
    EXPECT_EQ(s->_uclass_rec->steps_idle, 0);

    // The hold ends: the step becomes IDLE again and is queued afresh.
    {
        QueuesLock l;
        CV_STEP_WRITE_LOCK(s);
        P().dequeue_step(s);
        s->clearFlag(cmStep::SF_USER_HOLD);
        // While held, the step sat in the not-queued queues of its user-class and group-class
        // records. It is taken out by hand before add_to_user files it afresh, or it would still
        // be listed there as not queued.
        s->_uclass_rec->not_queued_queue.remove(s);
        s->_gclass_rec->not_queued_queue.remove(s);
        // Must precede enqueue_step, as at first admission. It is this call that brings the step
        // back into the queued counts, from 0 to 1.
        P().add_to_user(s);
        P().enqueue_step(s);
        CV_STEP_UNLOCK(s);
    }
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_TRUE(s->isQueued());
    EXPECT_EQ(where(s), CLASS_QUEUE | GLOBAL_WAIT);
    EXPECT_EQ(u->steps_queued, 1);
    EXPECT_EQ(s->_uclass_rec->steps_idle, 1);
}

// ---- the four running amounts -------------------------------------------------

struct Amounts {
    // The first four are the running amounts that have to move together. The last two are plain
    // counts of running steps, which follow the RUNNING and VACATE_PENDING states more narrowly.
    int scheduled, user, group, cls, user_running, group_running;
};

// Takes a snapshot by value, so a later move does not alter one already taken. It also works for a
// terminated step as long as the caller holds a reference.
Amounts amounts(cmStep *s) {
    return Amounts{s->scheddMachine()->steps_scheduled.getReal(),
                   s->_user_rec->steps_running.getReal(),
                   s->_group_rec->steps_running.getReal(),
                   s->_class_rec->steps_running.getReal(),
                   s->_user_rec->running_steps,
                   s->_group_rec->running};
}

struct AmountStep {
    // The state to move to. The two numbers below are differences from the snapshot taken after
    // admission, not from the previous entry in the path.
    int state;
    int counted;  // the four running amounts
    int running;  // the user's and the group's running counts
};

struct AmountCase {
    const char *what;
    int scheduler;
    std::vector<AmountStep> path;
};

// The resumed case shows what is guarded: through RUNNING, RESUME_PENDING and RUNNING again the
// amounts stay at 1, 1, 1 and must not reach 2, while the running counts go 1, 0, 1.
// PREEMPT_PENDING depends on the scheduler: it keeps its share under backfill and loses it under
// the default one.
TEST_F(QueuesTest, TheFourRunningAmountsRiseAndFallTogether) {
    const AmountCase cases[] = {
        {"default scheduler: start, run, complete",
         Scheduler::HOLD_AND_DEFER,
         {{Step::PENDING, 1, 0}, {Step::STARTING, 1, 0}, {Step::RUNNING, 1, 1}, {Step::COMPLETED, 0, 0}}},
        {"default scheduler: run, vacate, idle again",
         Scheduler::HOLD_AND_DEFER,
         {{Step::RUNNING, 1, 1}, {Step::VACATE_PENDING, 1, 1}, {Step::IDLE, 0, 0}}},
        {"default scheduler: a preempt pending step is not counted",
         Scheduler::HOLD_AND_DEFER,
         {{Step::RUNNING, 1, 1}, {Step::PREEMPT_PENDING, 0, 0}}},
        {"backfill: a preempt pending step keeps its share",
         Scheduler::BACKFILL,
         {{Step::RUNNING, 1, 1}, {Step::PREEMPT_PENDING, 1, 0}, {Step::REMOVED, 0, 0}}},
        {"backfill: resumed step counted once",
         Scheduler::BACKFILL,
         {{Step::RUNNING, 1, 1},
          {Step::RESUME_PENDING, 1, 0},
          {Step::RUNNING, 1, 1},
          {Step::COMPLETED, 0, 0}}},
        {"removal in progress",
         Scheduler::HOLD_AND_DEFER,
         {{Step::RUNNING, 1, 1}, {Step::REMOVE_PENDING, 0, 0}}},
    };
    for (const AmountCase &c : cases) {
        SCOPED_TRACE(c.what);
        use_scheduler(c.scheduler);
        cmStep *s = make_step(make_job());
        give_machine(s);
        admit(s);
        // The cases share one user, group, class and daemon, so amounts are measured from this
        // point rather than from zero.
        const Amounts base = amounts(s);
        for (const AmountStep &a : c.path) {
            SCOPED_TRACE(Step::stateName(a.state));
            move(s, a.state);
            const Amounts now = amounts(s);
            EXPECT_EQ(now.scheduled - base.scheduled, a.counted);
            EXPECT_EQ(now.user - base.user, a.counted);
            EXPECT_EQ(now.group - base.group, a.counted);
            EXPECT_EQ(now.cls - base.cls, a.counted);
            EXPECT_EQ(now.user_running - base.user_running, a.running);
            EXPECT_EQ(now.group_running - base.group_running, a.running);
        }
        // A finished or idle step holds no machines any more.
        if (s->state() == Step::COMPLETED || s->state() == Step::REMOVED || s->state() == Step::IDLE) {
            EXPECT_EQ(s->_machine_count, 0);
        }
    }
}

TEST_F(QueuesTest, RunningStepRecordsItsMachineAndIsCountedAsQueued) {
    cmStep *s = make_step(make_job(), "first");
    give_machine(s);
    admit(s);
    move(s, Step::RUNNING);
    EXPECT_EQ(s->firstAssignedMachine(), exec);
    EXPECT_EQ(s->_machine_count, 1);
    string where_it_runs;
    // The step's name forms the attribute's name: a step called "first" records its machine in the
    // job as "machine.first". An unnamed step would give nothing to look up here.
    EXPECT_EQ(cm_queues::job_attribute_text(s->cmjob(), "machine.first", &where_it_runs), 1);
    EXPECT_EQ(std::string(where_it_runs.chars()), std::string(exec->name().chars()));
    // Queued means admitted to the user's quota here, not waiting: a running step still counts, so
    // steps_queued remains 1.
    EXPECT_TRUE(s->isQueued());
    EXPECT_EQ(s->_user_rec->steps_queued, 1);
}

TEST_F(QueuesTest, PendingOrRunningStepWithoutMachinesIsDiscarded) {
    for (int state : {Step::PENDING, Step::RUNNING, Step::PREEMPTED}) {
        SCOPED_TRACE(Step::stateName(state));
        // PREEMPTED is tried under backfill, the scheduler whose preempted queues are tested
        // throughout this suite.
        use_scheduler(state == Step::PREEMPTED ? Scheduler::BACKFILL : Scheduler::HOLD_AND_DEFER);
        cmStep *s = admitted(make_job());
        // Taken after admission, so it includes this step. The discard must lower it by exactly
        // one.
        const int total = s->_user_rec->step_count;
        move(s, state);
        EXPECT_EQ(s->state(), Step::TERMINATED);
        string key = s->id();
        EXPECT_EQ(P().global_steppath.find(&key), nullptr);
        EXPECT_EQ(s->_user_rec->step_count, total - 1);
        // Steps of earlier iterations belong to the same user but were discarded as well, so
        // nothing may remain queued.
        EXPECT_EQ(s->_user_rec->steps_queued, 0);
        EXPECT_EQ(where(s), 0);
    }
}

// A step's running report that arrives without the machines of an earlier
// count: the step is discarded, the negotiator goes on.
TEST_F(QueuesTest, RunningReportThatLostItsMachinesIsDiscardedNotFatal) {
    cmStep *s = make_step(make_job());
    give_machine(s);
    admit(s);
    move(s, Step::RUNNING);
    // Taken while the step is RUNNING and already counted, which is why the checks below expect
    // one less rather than an unchanged value.
    const Amounts base = amounts(s);
    {
        QueuesLock l;
        CV_STEP_WRITE_LOCK(s);
        P().dequeue_step(s);
        // Removed after the dequeue, so enqueue_step meets a RUNNING step without machines. It
        // answers 1 and terminates the step, and the earlier count must still be given back
        // although the machines are gone.
        s->removeMachines();  // the report named no machines
        EXPECT_EQ(P().enqueue_step(s), 1);
        CV_STEP_UNLOCK(s);
    }
    EXPECT_EQ(s->state(), Step::TERMINATED);
    EXPECT_EQ(amounts(s).scheduled, base.scheduled - 1);
    EXPECT_EQ(amounts(s).user_running, base.user_running - 1);
}

// ---- preempted queues -----------------------------------------------------------

TEST_F(QueuesTest, PreemptedCountersFallOnlyForTheQueueThatHeldTheStep) {
    use_scheduler(Scheduler::BACKFILL);
    struct Case {
        const char *what;
        const char *preempting;
        int where_queued;
    } const cases[] = {
        {"preempted by a user", "", USER_PREEMPTED},
        {"preempted by another step", "big.1.0", SYS_PREEMPTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = make_step(make_job());
        give_machine(s);
        // Set before admission and left alone through both moves, so it still decides the queue
        // when the step reaches PREEMPTED.
        s->_preempting_step_id = c.preempting;
        admit(s);
        move(s, Step::RUNNING);
        move(s, Step::PREEMPTED);
        UserRec *u = s->_user_rec;
        GroupRec *g = s->_group_rec;
        const bool by_user = c.where_queued == USER_PREEMPTED;
        EXPECT_EQ(where(s), c.where_queued);
        EXPECT_EQ(u->user_preempted_steps_queued, by_user ? 1 : 0);
        EXPECT_EQ(g->user_preempted_steps_queued, by_user ? 1 : 0);
        EXPECT_EQ(u->sys_preempted_steps_queued, by_user ? 0 : 1);
        EXPECT_EQ(g->sys_preempted_steps_queued, by_user ? 0 : 1);
        // The step has one node with two tasks in one instance, hence 2 initiators on the machine,
        // whoever did the preempting.
        EXPECT_EQ(exec->preempted_initiators, 2);

        // Resuming takes the step out of its preempted queue. The counter of the queue that held
        // it falls from 1 to 0, and the other must stay at 0 rather than drop to -1.
        move(s, Step::RUNNING);
        EXPECT_EQ(where(s), RUNNING_QUEUE);
        EXPECT_EQ(u->user_preempted_steps_queued, 0);
        EXPECT_EQ(g->user_preempted_steps_queued, 0);
        EXPECT_EQ(u->sys_preempted_steps_queued, 0);
        EXPECT_EQ(g->sys_preempted_steps_queued, 0);
        EXPECT_EQ(exec->preempted_initiators, 0);
        // Completion lets go of the machine, so the next case starts with the same machine free of
        // preempted initiators.
        move(s, Step::COMPLETED);
    }
}

// A preempted step holds, on every machine, the tasks of every node there:
// the node's initiators times the instances the node runs on that machine.
TEST_F(QueuesTest, PreemptedInitiatorsCountEveryNodeAndInstance) {
    use_scheduler(Scheduler::BACKFILL);
    // The daemon's name is unique to the test, so this second machine is too. The reference taken
    // here is released on the test's last line.
    cmMachine *other = cmMachine::get_machine(string((schedd + "-other").c_str()), "test");
    struct Usage {
        int machine;  // 0 exec, 1 other
        int instances;
    };
    struct NodeSpec {
        int tasks;
        std::vector<Usage> usages;
    };
    struct Case {
        const char *what;
        std::vector<NodeSpec> nodes;
        // Expected rise per machine, the sum of tasks times instances over the nodes there. In the
        // last case exec gets 1*2 + 4*1 = 6 and other gets 4*1 = 4.
        int want_exec, want_other;
    } const cases[] = {
        {"one node, one instance", {{2, {{0, 1}}}}, 2, 0},
        {"one node, three instances on one machine", {{2, {{0, 3}}}}, 6, 0},
        {"two nodes on two machines", {{2, {{0, 1}}}, {3, {{1, 1}}}}, 2, 3},
        {"one node over two machines", {{2, {{0, 1}, {1, 2}}}}, 2, 4},
        {"two nodes sharing a machine", {{1, {{0, 2}}}, {4, {{0, 1}, {1, 1}}}}, 6, 4},
    };
    cmMachine *machines[2] = {exec, other};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmJob *job = make_job();
        // Built by hand because make_step gives one node and no machines per node. The order has
        // to match make_step: nodes first, then addStep, the test's reference, and initialize at
        // the end.
        cmStep *s = static_cast<cmStep *>(cm::allocStep());
        s->set_id(job->id() + ".0");
        StepVars *sv = s->stepVars();
        sv->_step_class = cls.c_str();
        sv->_group = group.c_str();
        // Two nodes may share a machine, but the step should list it once. Each node still records
        // its own instances, and the sum relies on that.
        bool listed[2] = {false, false};
        for (const NodeSpec &n : c.nodes) {
            Node *node = new Node();
            // The range of 1 to 4 leaves room for the largest case, in which a node runs three
            // instances.
            node->set_instances(1, 4);
            Task *t = new Task();
            t->set_num_tasks(n.tasks);
            node->addTask(t);
            s->addNode(node);
            for (const Usage &u : n.usages) {
                node->addMachine(machines[u.machine], u.instances);
                if (!listed[u.machine]) s->addMachine(machines[u.machine]);
                listed[u.machine] = true;
            }
        }
        s->_state = Step::IDLE;
        job->addStep(s);
        s->get_ref("test");
        steps.push_back(s);
        s->initialize();
        admit(s);
        move(s, Step::RUNNING);
        // Measured while RUNNING, so that the differences show just what preemption adds. The move
        // back to RUNNING must return both machines to exactly these values.
        const int base_exec = exec->preempted_initiators, base_other = other->preempted_initiators;
        move(s, Step::PREEMPTED);
        EXPECT_EQ(exec->preempted_initiators - base_exec, c.want_exec);
        EXPECT_EQ(other->preempted_initiators - base_other, c.want_other);
        move(s, Step::RUNNING);
        EXPECT_EQ(exec->preempted_initiators, base_exec);
        EXPECT_EQ(other->preempted_initiators, base_other);
        move(s, Step::COMPLETED);
    }
    other->rel_ref("test");
}

// After a job queue daemon sent all its jobs, the steps of that daemon it
// no longer sent (still marked for verification) are terminated, whatever
// their state; the steps it sent again stay as they are.
TEST_F(QueuesTest, VerifyStepsTerminatesOnlyTheStepsTheDaemonDidNotSendAgain) {
    struct Case {
        const char *what;
        int state;
        bool marked;
        int want;
    } const cases[] = {
        {"idle, not sent again", Step::IDLE, true, Step::TERMINATED},
        {"running, not sent again", Step::RUNNING, true, Step::TERMINATED},
        {"idle, sent again", Step::IDLE, false, Step::IDLE},
        {"running, sent again", Step::RUNNING, false, Step::RUNNING},
    };
    std::vector<cmStep *> made;
    cmMachine *daemon = nullptr;
    for (const Case &c : cases) {
        cmStep *s = make_step(make_job());
        give_machine(s);
        admit(s);
        // An admitted step is already IDLE, so only the running rows need a move.
        if (c.state != Step::IDLE) move(s, c.state);
        // The mark stands for a step the daemon has not sent again. Unmarked steps play the part
        // of those that were.
        if (c.marked) s->setCmFlag(cmStep::CM_VERIFY);
        // All steps of a test share one daemon, so the last assignment serves for every row and a
        // single verify_steps call covers all four steps.
        daemon = s->scheddMachine();
        made.push_back(s);
    }
    ASSERT_NE(daemon, nullptr);
    daemon->setFlag(cmMachine::SEND_ALL_ACTIVE);
    {
        QueuesLock l;
        // Called with the queues lock held but no step lock. The flag set above says that a full
        // send is in progress, and verify_steps has to clear it once it is finished.
        daemon->verify_steps();
    }
    for (size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(made[i]->state(), cases[i].want);
    }
    EXPECT_FALSE(daemon->testFlag(cmMachine::SEND_ALL_ACTIVE));
}

// What the backfill scheduler keeps for a step is let go when the step's
// job queue daemon no longer has it (it was not sent again: terminated),
// and, for a scale-across step, when the daemon goes down while the step
// waits (the offers of its clusters go with it).
TEST_F(QueuesTest, AStepItsJobQueueDaemonLostIsLetGoByTheBackfillScheduler) {
    use_scheduler(Scheduler::BACKFILL);
    cmStep *lost = admitted(make_job());
    TopDog *td = new TopDog(lost);
    // The entry is made and owned by the test and put into the process's list directly.
    // Terminating the step should take it out of that list but not delete it, as the test does so
    // itself below.
    td->persistent = true;
    P()._persistent_top_dogs.insert(td);
    cmMachine *daemon = lost->scheddMachine();
    lost->setCmFlag(cmStep::CM_VERIFY);
    daemon->setFlag(cmMachine::SEND_ALL_ACTIVE);
    {
        QueuesLock l;
        daemon->verify_steps();
    }
    EXPECT_EQ(lost->state(), Step::TERMINATED);
    bool listed = false;
    SimpleVector<TopDog *> &persistent = P()._persistent_top_dogs;
    for (int i = 0; i < persistent.size(); ++i)
        if (persistent[i] == td) {
            // If the entry is still listed, it is removed before the check reports the failure.
            // Otherwise the shared process object would keep a pointer to the entry deleted below.
            listed = true;
            persistent.fast_remove(i);
            break;
        }
    EXPECT_FALSE(listed) << "a terminated step stays a persistent top dog";
    delete td;

    cmStep *sa = make_step(make_job());
    sa->stepVars()->_flags |= StepVars::SV_SCALE_ACROSS;
    // make_step already ran initialize before the scale-across flag was set, so this part of the
    // step's data has to be set up separately, and before admission.
    sa->initializeScaleAcrossStepData();
    admit(sa);
    ASSERT_TRUE(sa->isQueued());
    CvMCluster *west = new CvMCluster(string("west"));
    // Gives the step one cluster offer, so that the empty list expected at the end proves a
    // removal.
    sa->getScaleAcross()->_cluster_resources.do_get(west);
    west->rel_ref("test");
    daemon = sa->scheddMachine();
    {
        QueuesLock l;
        CM_MACHINE_LOCK(daemon);
        // The daemon is marked as up first, so that schedd_down sees a change from up to down. The
        // machine lock is taken inside the queues lock and held across the call.
        daemon->setFlag(cmMachine::SCHEDD_UP);
        daemon->schedd_down();
        CM_MACHINE_UNLOCK(daemon);
    }
    EXPECT_EQ(sa->state(), Step::NOTQUEUED);
    EXPECT_TRUE(sa->getScaleAcross()->_cluster_resources.entries().empty());
}

TEST_F(QueuesTest, LookingInTheWrongPreemptedQueueChangesNoCounter) {
    use_scheduler(Scheduler::BACKFILL);
    cmStep *s = running_step();
    move(s, Step::PREEMPTED);  // user preempted
    UserRec *u = s->_user_rec;
    // These functions are called directly and not through move, so the test holds the lock itself.
    // The guard ends with the test body, before TearDown terminates the step.
    QueuesLock l;
    // Answers 0 when the step is not in this queue. The counter must then be left alone, or it
    // would fall to -1 while the step is still counted in the other queue.
    EXPECT_EQ(P().dequeue_systempreempted(s), 0);
    EXPECT_EQ(u->sys_preempted_steps_queued, 0);
    EXPECT_EQ(u->user_preempted_steps_queued, 1);
    EXPECT_EQ(P().dequeue_userpreempted(s), 1);
    EXPECT_EQ(u->user_preempted_steps_queued, 0);
    // A second removal finds nothing, so it answers 0 and the counter stays at 0.
    EXPECT_EQ(P().dequeue_userpreempted(s), 0);
    EXPECT_EQ(u->user_preempted_steps_queued, 0);
    P().enqueue_userpreempted(s);  // back, for the test's end
}

// ---- waiting-queue numbering ------------------------------------------------------

TEST_F(QueuesTest, JobQueriesSeeWaitQueuePositionsInPriorityOrder) {
    cmJob *job = make_job();
    cmStep *a = make_step(job);
    cmStep *b = make_step(job);
    cmStep *c = make_step(job);
    // The priorities 10, 30 and 20 are out of step with the order of creation, so the expected
    // order b, c, a can come only from the priority.
    a->_sysprio = 10;
    b->_sysprio = 30;
    c->_sysprio = 20;
    for (cmStep *s : {a, b, c}) s->_calculated_sysprio = s->_sysprio;  // user order agrees: no key swaps
    for (cmStep *s : {a, b, c}) admit(s);

    P().update_queue_info();
    EXPECT_EQ(b->_waiting_queue_id, QUEUE_DIRTY_GLOBAL_WAIT);
    // The global wait queue belongs to the whole process, so the first position is only known to
    // be at least 1. The other two are checked relative to it.
    const int first = b->_waiting_queue_position;
    EXPECT_GE(first, 1);
    EXPECT_EQ(c->_waiting_queue_position, first + 1);
    EXPECT_EQ(a->_waiting_queue_position, first + 2);
    EXPECT_EQ(a->_waiting_queue_id, QUEUE_DIRTY_GLOBAL_WAIT);

    // A second query without changes renumbers nothing.
    a->_waiting_queue_position = 99;
    P().update_queue_info();
    // The 99 is a planted value: a renumbering would overwrite it with first + 2. That it survives
    // shows that the second query found no change in the queue and skipped the work.
    EXPECT_EQ(a->_waiting_queue_position, 99);

    // Leaving the wait queue clears the position.
    move(a, Step::COMPLETED);
    EXPECT_EQ(a->_waiting_queue_id, 0);
    EXPECT_EQ(a->_waiting_queue_position, 0);
}

// ---- completion and termination -----------------------------------------------------

// Under the default scheduler a finished step's machines have every class
// scanned afresh: the rescan mark, the run stamp and the defer stamp all go.
TEST_F(QueuesTest, CompletionClearsEveryScanMarkOfTheMachinesRunClasses) {
    use_scheduler(Scheduler::HOLD_AND_DEFER);
    cmStep *s = running_step();
    // The machine is locked while its run class is looked up and the marks are planted, and
    // unlocked before move, which takes the queues and step locks.
    exec->lock("test");
    RunClassRec *rc = exec->get_runclass(s->_class_rec);
    ASSERT_NE(rc, nullptr);
    rc->flags |= RunClassRec::RUNCLASS_RESCAN;
    // The values 5.0 and 7 only need to differ from zero, so that clearing them is visible.
    rc->run_stamp = 5.0;
    rc->defer_stamp = 7;
    exec->unlock("test");
    move(s, Step::COMPLETED);
    EXPECT_EQ(rc->flags & RunClassRec::RUNCLASS_RESCAN, 0);
    EXPECT_EQ(rc->run_stamp, 0.0);
    EXPECT_EQ(rc->defer_stamp, 0);
}

TEST_F(QueuesTest, CompletedTwiceChangesNothingTheSecondTime) {
    cmStep *s = admitted(make_job());
    EXPECT_EQ(move(s, Step::COMPLETED), 0);
    ASSERT_EQ(where(s), COMPLETED_QUEUE);
    cmJob *job = s->cmjob();
    // Read after the first completion has lowered it. The repeated enqueues must not lower it
    // again, or the job would seem to have fewer active steps than it has.
    const int active = job->activeSteps();

    // Enqueued again as it stands, and taken out and put back (a later
    // report of the same completion): the step stays where its state says.
    {
        QueuesLock l;
        CV_STEP_WRITE_LOCK(s);
        // The answer is 1, unlike the 0 of the first completion: the step is already finished, so
        // the completion work is not repeated. The same holds below after a dequeue, so it does
        // not depend on the step still being in the queue.
        EXPECT_EQ(P().enqueue_step(s), 1);
        EXPECT_EQ(where(s), COMPLETED_QUEUE);
        P().dequeue_step(s);
        EXPECT_EQ(P().enqueue_step(s), 1);
        CV_STEP_UNLOCK(s);
    }
    EXPECT_EQ(where(s), COMPLETED_QUEUE);
    EXPECT_EQ(job->activeSteps(), active);
}

TEST_F(QueuesTest, AStepFinishedTwiceDoesNotEndTheNegotiator) {
    cmStep *s = admitted(make_job());
    move(s, Step::REMOVED);
    // Taken after the removal, which already ended the step for its job. The later COMPLETED may
    // change the state but not this count.
    const int active = s->cmjob()->activeSteps();
    move(s, Step::COMPLETED);  // a completion report after the removal
    EXPECT_EQ(where(s), COMPLETED_QUEUE);
    EXPECT_EQ(s->cmjob()->activeSteps(), active);
}

TEST_F(QueuesTest, NamedStepRecordsItsReturnCode) {
    // The completion code is read like a wait status: 0x0300 carries exit code 3 in its high byte,
    // and 0x0009 carries 9 in its low bits. The value 1001 is recorded whole; as a wait status its
    // high byte would have given 3.
    struct Case {
        int completion_code;
        int rc;
    } const cases[] = {{0x0300, 3}, {0, 0}, {1001, 1001}, {0x0009, 9}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.completion_code);
        // Every case makes a new job, so the lookup of "stepA" below cannot return the code of an
        // earlier case.
        cmStep *s = admitted(make_job(), "stepA");
        {
            QueuesLock l;
            CV_STEP_WRITE_LOCK(s);
            P().dequeue_step(s);
            s->changeState(Step::COMPLETED);
            // Set after the state change but before enqueue_step, because the return code is
            // recorded from it when the completed step is filed. This is why the test does not use
            // move.
            s->_completion_code = c.completion_code;
            P().enqueue_step(s);
            CV_STEP_UNLOCK(s);
        }
        // None of the cases expects -1, so a lookup that leaves rc untouched is noticed.
        int rc = -1;
        EXPECT_EQ(cm_queues::job_attribute_int(s->cmjob(), "stepA", &rc), 1);
        EXPECT_EQ(rc, c.rc);
        EXPECT_NE(s->_completion_time, 0);
    }
}

TEST_F(QueuesTest, TerminatedStepLeavesEveryQueueAndTheStepTree) {
    cmJob *job = make_job();
    cmStep *s = admitted(job);
    cmStep *other = admitted(job);
    UserRec *u = s->_user_rec;
    EXPECT_EQ(u->step_count, 2);
    move(s, Step::COMPLETED);
    // Termination goes through enqueue_step like any other state, but files the step nowhere. It
    // leaves the user's step count, the job, and both step trees.
    move(s, Step::TERMINATED);
    EXPECT_EQ(where(s), 0);
    string key = s->id();
    EXPECT_EQ(P().global_steppath.find(&key), nullptr);
    EXPECT_EQ(s->scheddMachine()->schedd_steppath.find(s), nullptr);
    EXPECT_TRUE(s->_uclass_rec->not_queued_queue.find(s) == nullptr);
    EXPECT_EQ(u->step_count, 1);
    // The job outlives its first step, since the other one still belongs to it.
    EXPECT_EQ(job->stepTotal(), 1);

    // The queued one is unqueued on its way out.
    EXPECT_EQ(u->steps_queued, 1);
    // Goes straight from queued to TERMINATED without completing first, so termination itself must
    // give back the queued count.
    move(other, Step::TERMINATED);
    EXPECT_EQ(u->steps_queued, 0);
    EXPECT_EQ(u->step_count, 0);
}

// ---- callbacks ------------------------------------------------------------------

TEST_F(QueuesTest, RescanMarksOnlyIdleStepsOtherThanTheOneExcepted) {
    cmJob *job = make_job();
    cmStep *idle = admitted(job);
    cmStep *except = admitted(job);
    cmStep *done = admitted(job);
    move(done, Step::COMPLETED);
    // An old, known time for all three, so that a refreshed stamp is any value above 1.0. The
    // class flag is cleared below for the same reason: it must be seen to come on.
    for (cmStep *s : {idle, except, done}) s->_rescan_time = 1.0;
    idle->_class_rec->flags &= ~ClassRec::CLASS_RESCAN;
    // The function is called directly with its callback arguments: the step visited, the step to
    // leave out, and a last one that has to be null, as the death test at the end shows.
    for (cmStep *s : {idle, except, done}) cm::set_rescan_on(s, except, nullptr);
    EXPECT_GT(idle->_rescan_time, 1.0);
    EXPECT_EQ(except->_rescan_time, 1.0);
    EXPECT_EQ(done->_rescan_time, 1.0);
    EXPECT_TRUE(idle->_class_rec->flags & ClassRec::CLASS_RESCAN);
}

TEST_F(QueuesTest, HoldCompletedAndMinimumPathsAnswerWhetherTheyChanged) {
    cmStep *s = make_step(make_job());
    // These paths answer 1 when the call changed something and 0 when it did not, so a duplicate
    // insert or a second removal is harmless and can be told apart.
    EXPECT_EQ(cm::enqueue_minimum(s), 1);
    EXPECT_EQ(cm::enqueue_minimum(s), 0);
    EXPECT_EQ(cm::dequeue_minimum(s), 1);
    EXPECT_EQ(cm::dequeue_minimum(s), 0);
    // The step has not been admitted, so it was never on the hold or completed path, and both
    // removals answer 0.
    EXPECT_EQ(cm::dequeue_hold(s), 0);
    EXPECT_EQ(cm::dequeue_completed(s), 0);
    admit(s);  // so that the test's end terminates a known step
}

TEST(RejectedStepMach, HoldsAReferenceOnItsStepForItsLifetime) {
    // Uses no fixture, so the step is not in the steps vector and this test must balance the
    // references by itself.
    P();
    cmStep *s = static_cast<cmStep *>(cm::allocStep());
    s->set_id("rej.1.0");
    s->get_ref("test");
    {
        RejectedStepMach *r = new RejectedStepMach(s, nullptr);
        // One reference is the test's and one belongs to the new object. Back at 1 after the
        // object is gone means that its destructor gave its own up.
        EXPECT_EQ(s->display_ref(), 2);
        EXPECT_EQ(r->_due_sec, 0);
        EXPECT_EQ(r->_due_usec, 0);
        // The object starts without a reference of its own, so taking one and dropping it brings
        // the count to zero and triggers the deletion.
        r->get_ref(nullptr);
        r->rel_ref(nullptr);  // deletes it
    }
    EXPECT_EQ(s->display_ref(), 1);
    s->rel_ref("test");
}

// ---- broken invariants end the process, naming the step and the queue -----------

class QueuesDeathTest : public QueuesTest {};

TEST_F(QueuesDeathTest, BrokenInvariantsNameTheStepAndTheQueue) {
    // In this style each death statement runs in a child that starts the test program anew. The
    // steps made inside the statements therefore never reach this process, and its queues and
    // TearDown are unaffected. The step number can vary as well, so the patterns accept any
    // digits.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            cmStep *s = admitted(make_job());
            P().enqueue_globalwait(s);
        },
        "Step q[0-9]+\\.job\\.0 already in global wait queue\\.");
    // Hold is a state that enqueue_step assigns itself when an IDLE step has a hold flag. A step
    // that arrives already in HOLD is a broken invariant.
    EXPECT_DEATH(
        {
            cmStep *s = make_step(make_job());
            s->changeState(Step::HOLD);
            P().enqueue_step(s);
        },
        "Step q[0-9]+\\.job\\.0 cannot be enqueued hold\\.");
    // The first call takes the step out of the one queue that held it. dequeue_preempted then
    // finds it in neither queue while its state still says PREEMPTED, and that is fatal. Looking
    // in a single queue, by contrast, just answers 0.
    EXPECT_DEATH(
        {
            use_scheduler(Scheduler::BACKFILL);
            cmStep *s = make_step(make_job());
            give_machine(s);
            admit(s);
            move(s, Step::RUNNING);
            move(s, Step::PREEMPTED);
            P().dequeue_userpreempted(s);
            P().dequeue_preempted(s);
        },
        "Step q[0-9]+\\.job\\.0 not found in systempreempted or userpreempted queues\\.");
    EXPECT_DEATH(cm::set_queue_info(nullptr, nullptr, nullptr), "Invalid entry to set_queue_info");
    // The last argument must be null. A pointer there means that the callback was called with
    // arguments meant for another one.
    EXPECT_DEATH(
        {
            cmStep *s = make_step(make_job());
            int x = 0;
            cm::set_rescan_on(s, nullptr, &x);
        },
        "Invalid entry to set_rescan_on");
}

}  // namespace
