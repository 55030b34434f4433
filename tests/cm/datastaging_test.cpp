// Data staging under the backfill scheduler, in process: real cmMachine
// objects on the server path and staging jobs (an inbound step numbered 0,
// the application step 1, an outbound step 2) admitted into the queues as
// received steps are. A step's turn is taken as the backfill pass takes it
// (the pass's locks, its inventory and timeline, then its closing stage):
// windows at the inbound step's expected end and the interval rule, the
// decisions for each kind of step, the host lists that tie the staging
// steps to the application's machines, and the dependencies that hold
// steps back until the steps they name have ended.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "cm/core/Queues.h"
#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Placement.h"
#include "cm/sched/SchedWindow.h"
#include "cm/sched/Scheduler.h"
#include "tests/support/cm_testutil.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/model/VirtualSpaces.h"

namespace {

cm &P() {
    static cm *p = [] {
        cm *c = cmtest::newBackfillProcess("cm-dstg");
        // Jobs whose steps have all ended stay: no timer terminates them
        // under the tests.
        c->inactiveQueue.set_delay(24 * 3600);
        return c;
    }();
    return *p;
}

Hard &H() { return *static_cast<Hard *>(P()._scheduler); }
DstgSchedHelper &D() { return *DstgSchedHelper::instance(); }

// The log of a scope. The capture is given back at the end of the scope but
// never freed: a sender thread of the process (the connection of a queued
// order) may still be writing a line to it then.
class Log {
  public:
    Log() : _c(new cmtest::LogCapture(D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG, true)) {}
    ~Log() { _c->restore(); }
    Log(const Log &) = delete;
    Log &operator=(const Log &) = delete;
    bool saw(const std::string &part) { return _c->saw(part); }
    std::string text() { return _c->text(); }

  private:
    cmtest::LogCapture *_c;
};

enum { IN = 0x800, APP = 0x400, OUT = 0x1000 };

// The locks, inventory and timeline of a backfill pass for its life; its
// closing stage at the end.
struct Pass {
    Pass() {
        P().serverpath.lock().p();
        P().update_queues_lock.p();
        time_t now = time(nullptr);
        H().initializeResources(now, H().free_init_machines, H().free_dstg_init_machines, H().num_domains,
                                false, nullptr);
        cm::getClusterAvailabilityVSpace();
    }
    ~Pass() {
        H().do_dispatching_post_process();
        P().serverpath.lock().v();
        P().update_queues_lock.v();
    }
    // The step's turn as the per-step dispatch gives it (its vector map
    // built first).
    int decide(cmStep *s) {
        JobStartPreemptCollection *jc = JobStartPreemptCollection::theInstance();
        CV_READ_LOCK(jc->lock(), "JobStartPreemptCollection");
        s->step_lock().pr_promote();
        H().create_vector_map(s);
        const int rc = D().checkScheduleDstgStep(s);
        CV_STEP_UNLOCK(s);
        CV_UNLOCK(jc->lock(), "JobStartPreemptCollection");
        return rc;
    }
    // The step planned in its window, its lock held as the decisions hold it.
    SchedWindowAllocation *plan(cmStep *s) {
        s->step_lock().pr_promote();
        SchedWindowAllocation *a = D().scheduleDstgStep(s);
        CV_STEP_UNLOCK(s);
        return a;
    }
};

std::vector<std::string> hosts(cmStep *s) {
    std::vector<std::string> out;
    for (int i = 0; i < s->hostListCount(); ++i) out.push_back(s->hostListEntry(i)->chars());
    return out;
}

// One step of a staging job.
struct Shape {
    int flags;
    int number;
    int instances;  // min and max
    int tasks;      // per instance
    int wall;
    int dstg_node;
    const char *depends;  // step numbers of the job, blank separated ("" none)
};

class DataStaging : public ::testing::Test {
  protected:
    void SetUp() override {
        P();
        n = cmtest::unique_number();
    }
    void TearDown() override {
        D().removeAllSchedWindows();
        // Under one hold of the "Update Queues lock": a job whose last step
        // ends is terminated by the inactive queue's timer, which takes it too.
        {
            cmtest::UpdateQueuesLock l(P());
            for (cmStep *s : steps) {
                CV_STEP_WRITE_LOCK(s);
                if (s->state() != Step::TERMINATED) {
                    P().dequeue_step(s);
                    s->changeState(Step::TERMINATED);
                    P().enqueue_step(s);
                }
                CV_STEP_UNLOCK(s);
            }
        }
        for (cmStep *s : steps) s->rel_ref("test");
        cmtest::offServerPath(P(), machines);
        for (cmMachine *m : machines) m->rel_ref("test");
    }

    // A machine on the server path with `starters` starters, and as many
    // for staging steps.
    cmMachine *machine(int starters = 1) {
        cmMachine *m = cmtest::backfillMachine(
            P(), "ds" + std::to_string(n) + "_" + std::to_string(machines.size()), starters, starters,
            1000000.0f - static_cast<float>(n * 100 + static_cast<int>(machines.size())));
        machines.push_back(m);
        return m;
    }

    // A job of these steps, each initialized and admitted in order.
    std::vector<cmStep *> job(const std::vector<Shape> &shapes) {
        cmJob *j = cmtest::newJob(P(), 'd', n);
        std::vector<cmStep *> made;
        for (const Shape &sh : shapes) {
            cmStep *s = cmtest::newStep(j, sh.number, 'd', n);
            s->set_number(sh.number);
            s->stepVars()->_flags |= sh.flags;
            s->stepVars()->_wall_clock_limit.set_hard(sh.wall);
            Node *node = cmtest::simpleNode(sh.instances, sh.instances, sh.tasks);
            UiLink<Task> *tc = nullptr;
            node->getFirstTask(tc)->set_dstgNode(sh.dstg_node);
            s->addNode(node);
            s->_state = Step::IDLE;
            j->addStep(s);
            s->get_ref("test");
            steps.push_back(s);
            made.push_back(s);
        }
        for (size_t k = 0; k < shapes.size(); ++k) {
            std::string text;
            for (const std::string &w : split(shapes[k].depends))
                text += (text.empty() ? "" : " ") + std::string(made[std::stoul(w)]->id().chars());
            made[k]->stepVars()->seldomPart()._dstg_dependency = text.c_str();
        }
        for (cmStep *s : made) {
            cmtest::UpdateQueuesLock l(P());
            s->initialize();
        }
        for (cmStep *s : made) {
            for (cmMachine *m : machines) {
                CM_MACHINE_LOCK(m);
                m->get_runclass(s->_class_rec)->max = m->machine_max_starters;
                CM_MACHINE_UNLOCK(m);
            }
            cmtest::admit_step(P(), s);
            s->clearCmFlag(cmStep::CM_JUST_ARRIVED);
        }
        return made;
    }

    // Inbound 0, application 1 (waits for 0), outbound 2 (waits for 1).
    std::vector<cmStep *> staging(int app_instances = 1, int app_tasks = 1, int dstg_node = 1,
                                  int in_instances = 1) {
        return job({{IN, 0, in_instances, 1, 600, dstg_node, ""},
                    {APP, 1, app_instances, app_tasks, 600, 0, "0"},
                    {OUT, 2, 1, 1, 600, dstg_node, "1"}});
    }

    static std::vector<std::string> split(const char *text) {
        std::vector<std::string> out;
        std::string w;
        for (const char *c = text; *c != '\0'; ++c) {
            if (*c == ' ') {
                if (!w.empty()) out.push_back(w);
                w.clear();
            } else {
                w += *c;
            }
        }
        if (!w.empty()) out.push_back(w);
        return out;
    }

    static bool waitsNotQueued(cmStep *s) { return s->_uclass_rec->not_queued_queue.find(s) != nullptr; }

    int n = 0;
    std::vector<cmMachine *> machines;
    std::vector<cmStep *> steps;
};

// ---- the start of a window ------------------------------------------------------------------

TEST_F(DataStaging, TheIntervalRuleMovesAStartOnlyStrictlyWithinTheIntervalOfAnotherWindow) {
    std::vector<cmStep *> j = staging();
    cmStep *I = j[0], *A = j[1];
    // The inbound step waits in a window far ahead: the application step's
    // earliest start is the inbound step's end from there.
    const long ahead = static_cast<long>(time(nullptr)) + 100000;
    SchedWindow *iw = new SchedWindow(I, ahead);
    ASSERT_TRUE(D().insertSchedWindowInList(iw, I));
    const long t = I->expectedEndTime(ahead);
    ASSERT_EQ(D().getEarliestStartTime(A), t);

    // Another step's window allocation of this pass starts at t + offset.
    std::vector<cmStep *> other = staging();
    SchedWindow *ow = new SchedWindow(other[1], 0);
    ow->get_ref("test");
    const struct {
        const char *interval;
        long offset;  // of the other allocation's start from t
        long start;   // expected start, from t
        const char *line;
    } cases[] = {
        {"300", -100, 200, "Modified by minInterval to: "},
        {"300", 100, 100, "Moved to existing window at: "},
        {"300", 0, 0, "Start time for new SchedWindowAllocation: "},
        {"300", 300, 0, "Start time for new SchedWindowAllocation: "},
        {"300", -300, 0, "Start time for new SchedWindowAllocation: "},
        {"0", -100, 0, "Start time for new SchedWindowAllocation: "},
        {"0", 100, 0, "Start time for new SchedWindowAllocation: "},
    };
    cmtest::ClusterSetting jit(KW_DSTG_TIME, "JIT");
    bool first = true;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.interval) + " " + std::to_string(c.offset));
        cmtest::ClusterSetting interval(KW_DSTG_MIN_SCHEDULING_INTERVAL, c.interval);
        ow->start = t + c.offset;
        Pass pass;
        SchedWindowAllocation *o = new SchedWindowAllocation(ow);
        P()._resource_allocations.insert(o);
        const int spaces = virtual_spaces().spaceCount;
        Log log;
        // No machine: the planning fails and leaves no virtual space; the
        // window stays.
        EXPECT_EQ(pass.plan(A), nullptr);
        EXPECT_EQ(virtual_spaces().spaceCount, spaces);
        ASSERT_NE(A->_sched_window, nullptr);
        EXPECT_GE(D().findSchedWindowInList(A), 0);
        if (first) {
            // The first planning takes the earliest start unchanged.
            EXPECT_TRUE(log.saw("DSTG: Creating SchedWindow for " + std::string(A->id().chars()) +
                                " with start time=" + std::to_string(t) + "."));
            EXPECT_EQ(A->_sched_window->start, t);
            first = false;
            delete o;
            continue;
        }
        EXPECT_EQ(A->_sched_window->start, t + c.start);
        EXPECT_TRUE(log.saw(c.line)) << log.text();
        EXPECT_TRUE(log.saw("DSTG: Unable to schedule step " + std::string(A->id().chars())));
        // The end stays as the window was made.
        EXPECT_EQ(A->_sched_window->end, t + A->expectedWallClockRemaining());
        delete o;
    }
    ow->rel_ref("test");
}

TEST_F(DataStaging, WithAtSubmitEveryStepIsScheduledTheOrdinaryWayAndNoWindowIsMade) {
    machine();
    cmtest::ClusterSetting at_submit(KW_DSTG_TIME, "AT_SUBMIT");
    std::vector<cmStep *> j = staging();
    // The application and the outbound step wait for the steps they name.
    EXPECT_TRUE(j[0]->isQueued());
    EXPECT_TRUE(waitsNotQueued(j[1]));
    EXPECT_TRUE(waitsNotQueued(j[2]));
    Pass pass;
    Log log;
    for (cmStep *s : j) EXPECT_EQ(pass.decide(s), 0);
    EXPECT_EQ(D().countOfSchedWindows(), 0);
    EXPECT_TRUE(log.saw("dstg_time is AT_SUBMIT"));
}

// ---- the inbound step ---------------------------------------------------------------------

TEST_F(DataStaging, AnInboundStepThatFitsStartsAfterItsApplicationStepIsPlannedAtItsEnd) {
    machine();
    std::vector<cmStep *> j = staging();
    cmStep *I = j[0], *A = j[1], *O = j[2];
    // At queuing only the outbound step waits (the other two are ordered by
    // the windows).
    EXPECT_TRUE(I->isQueued());
    EXPECT_TRUE(A->isQueued());
    EXPECT_TRUE(waitsNotQueued(O));
    // A window of the inbound step's own from an earlier pass goes at the
    // start.
    const long own_start = static_cast<long>(time(nullptr)) + 50;
    ASSERT_TRUE(D().insertSchedWindowInList(new SchedWindow(I, own_start), I));
    const long its_end = I->expectedEndTime(own_start);
    {
        Pass pass;
        Log log;
        EXPECT_EQ(pass.decide(I), DstgSchedHelper::DSTG_STARTED) << log.text();
        const std::string text = log.text();
        const size_t planned = text.find("DSTG: Creating SchedWindow for " + std::string(A->id().chars()));
        const size_t started = text.find("DSTG: Attempting to start " + std::string(I->id().chars()));
        ASSERT_NE(planned, std::string::npos) << text;
        ASSERT_NE(started, std::string::npos);
        EXPECT_LT(planned, started);
        ASSERT_NE(A->_sched_window, nullptr);
        // Planned at the inbound step's end (from its own window's start).
        EXPECT_EQ(A->_sched_window->start, its_end);
        EXPECT_NE(A->_sched_window->accumulator, nullptr);
        EXPECT_EQ(I->_sched_window, nullptr);
        EXPECT_LT(D().findSchedWindowInList(I), 0);
    }
    EXPECT_EQ(I->state(), Step::PENDING);
    EXPECT_EQ(A->state(), Step::IDLE);
    // dstgNode 1: the staging steps run on the application's master machine.
    EXPECT_EQ(hosts(I), std::vector<std::string>{machines[0]->name().chars()});
    EXPECT_EQ(hosts(O), std::vector<std::string>{machines[0]->name().chars()});
    EXPECT_EQ(hosts(A), std::vector<std::string>{machines[0]->name().chars()});
    // The application step's messages tell why it waits.
    EXPECT_NE(std::string(A->_schedule_messages.chars())
                  .find("This application step is dependent on completion of the inbound data staging step " +
                        std::string(I->id().chars()) + ".\n"),
              std::string::npos)
        << A->_schedule_messages.chars();
    EXPECT_NE(std::string(A->_schedule_messages.chars()).find("This step has been scheduled to start at "),
              std::string::npos);
    EXPECT_EQ(P()._resource_allocations.size(), 0) << "the closing stage deletes the window allocations";
    EXPECT_GE(D().findSchedWindowInList(A), 0) << "the window stays across passes";
}

TEST_F(DataStaging, TheHostListsFollowTheApplicationStepsMachinesByTheStagingStepsDstgNode) {
    const struct {
        int dstg_node;
        int app_tasks;
        // For each, the machines (by index) of the host list.
        std::vector<int> app, in, out;
    } cases[] = {
        {1, 1, {0, 1}, {0}, {0}},
        {2, 1, {0, 1}, {0, 1}, {0, 1}},
        // The application step gets each machine as often as its tasks.
        {1, 2, {0, 0, 1, 1}, {0}, {0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dstg_node * 10 + c.app_tasks);
        n = cmtest::unique_number();
        cmtest::offServerPath(P(), machines);
        for (cmMachine *m : machines) m->rel_ref("test");
        machines.clear();
        machine(2);
        machine(2);
        // Two instances of the staging steps' nodes so that dstgNode 2 fits.
        std::vector<cmStep *> j = job({{IN, 0, 2, 1, 600, c.dstg_node, ""},
                                       {APP, 1, 2, c.app_tasks, 600, 0, "0"},
                                       {OUT, 2, 2, 1, 600, c.dstg_node, "1"}});
        // The inbound step asks for two machines but is left free to take
        // one; the decision plans the application step first.
        {
            Pass pass;
            Log log;
            pass.decide(j[0]);
            EXPECT_TRUE(
                log.saw("DSTG: Master machine name is " + std::string(machines[0]->name().chars()) + "\n"))
                << log.text();
        }
        const auto names = [&](const std::vector<int> &idx) {
            std::vector<std::string> out;
            for (int i : idx) out.push_back(machines[static_cast<size_t>(i)]->name().chars());
            return out;
        };
        EXPECT_EQ(hosts(j[1]), names(c.app));
        EXPECT_EQ(hosts(j[0]), names(c.in));
        EXPECT_EQ(hosts(j[2]), names(c.out));
        // The application step's nodes follow its host list, one each.
        EXPECT_EQ(j[1]->nodeCount(), static_cast<int>(c.app.size()));
        EXPECT_EQ(j[1]->_total_requested_tasks, static_cast<int>(c.app.size()));
        EXPECT_EQ(j[1]->run_mach_size, static_cast<int>(c.app.size()));
        D().removeAllSchedWindows();
    }
}

TEST_F(DataStaging, AnApplicationStepPlacedByPackingLeavesTheStagingStepsFree) {
    machine();
    std::vector<cmStep *> j = staging();
    j[1]->stepVars()->_blocking = 1;  // packing: no machine pairs, no master machine
    {
        Pass pass;
        Log log;
        EXPECT_EQ(pass.decide(j[0]), DstgSchedHelper::DSTG_STARTED) << log.text();
        EXPECT_TRUE(log.saw("the host lists are left unset"));
        EXPECT_FALSE(log.saw("DSTG: Master machine name is"));
    }
    for (cmStep *s : j) EXPECT_EQ(s->hostListCount(), 0) << s->id().chars();
    EXPECT_EQ(j[0]->state(), Step::PENDING);
}

TEST_F(DataStaging, AnInboundStepThatCanNeitherStartNorBePlannedDropsTheApplicationsAllocationOnly) {
    machine();
    // The inbound step needs two machines: never here.
    std::vector<cmStep *> j =
        job({{IN, 0, 2, 1, 600, 0, ""}, {APP, 1, 1, 1, 600, 0, "0"}, {OUT, 2, 1, 1, 600, 0, "1"}});
    cmStep *I = j[0], *A = j[1];
    Pass pass;
    Log log;
    EXPECT_EQ(pass.decide(I), DstgSchedHelper::DSTG_DONE_THIS_PASS);
    EXPECT_TRUE(log.saw("DSTG: Data staging step " + std::string(I->id().chars()) +
                        " could not be scheduled in the future"))
        << log.text();
    EXPECT_EQ(D().findSchedWindowAllocationInResourceList(A), nullptr);
    EXPECT_GE(D().findSchedWindowInList(A), 0);
    ASSERT_NE(A->_sched_window, nullptr);
    EXPECT_NE(A->_sched_window->accumulator, nullptr) << "its placement stays with the window";
    EXPECT_EQ(I->state(), Step::IDLE);
    EXPECT_NE(std::string(I->_schedule_messages.chars())
                  .find("This step is an inbound data staging step. It can only be scheduled after (" +
                        std::string(A->id().chars()) + ") can be scheduled.\n"),
              std::string::npos)
        << I->_schedule_messages.chars();
}

TEST_F(DataStaging, AnInboundStepWithoutApplicationStepIsScheduledTheOrdinaryWay) {
    machine();
    std::vector<cmStep *> j = job({{IN, 0, 1, 1, 600, 1, ""}, {OUT, 1, 1, 1, 600, 1, "0"}});
    Pass pass;
    Log log;
    EXPECT_EQ(pass.decide(j[0]), DstgSchedHelper::DSTG_SCHEDULE_ORDINARY);
    EXPECT_EQ(D().countOfSchedWindows(), 0);
    EXPECT_TRUE(log.saw("has no application step to plan"));
}

// ---- the application and other steps --------------------------------------------------------

TEST_F(DataStaging, TheApplicationStepFollowsItsInboundStepsStateAndANumberTwoIsOrdinary) {
    machine();
    // Its inbound step idle without a window: the application step loses
    // its own window and waits.
    std::vector<cmStep *> j = staging();
    cmStep *I = j[0], *A = j[1];
    ASSERT_TRUE(D().insertSchedWindowInList(new SchedWindow(A, static_cast<long>(time(nullptr)) + 600), A));
    {
        Pass pass;
        EXPECT_EQ(pass.decide(A), DstgSchedHelper::DSTG_DONE_THIS_PASS);
    }
    EXPECT_LT(D().findSchedWindowInList(A), 0);
    EXPECT_EQ(A->_sched_window, nullptr);

    // Its inbound step completed: ordinary.
    ASSERT_TRUE(D().insertSchedWindowInList(new SchedWindow(A, static_cast<long>(time(nullptr)) + 600), A));
    cmtest::move_step(P(), I, Step::COMPLETED);
    {
        Pass pass;
        EXPECT_EQ(pass.decide(A), DstgSchedHelper::DSTG_SCHEDULE_ORDINARY);
    }
    EXPECT_LT(D().findSchedWindowInList(A), 0);

    // An application step numbered 2 is ordinary, held back at queuing only
    // by its text.
    std::vector<cmStep *> k =
        job({{IN, 0, 1, 1, 600, 0, ""}, {0, 1, 1, 1, 600, 0, ""}, {APP, 2, 1, 1, 600, 0, "0"}});
    EXPECT_TRUE(waitsNotQueued(k[2]));
    EXPECT_FALSE(k[2]->isQueued());
    Pass pass;
    Log log;
    EXPECT_EQ(pass.decide(k[2]), DstgSchedHelper::DSTG_SCHEDULE_ORDINARY);
    EXPECT_TRUE(log.saw("will be scheduled now, or as TopDog."));
}

// ---- dependencies ---------------------------------------------------------------------------

TEST_F(DataStaging, DependencyTextsMatchAndLoseWholeIdsOnly) {
    const struct {
        const char *text, *id;
        bool depends;
        const char *after;
    } cases[] = {
        {"h.1.1 h.1.10", "h.1.1", true, "h.1.10"},
        {"h.1.10", "h.1.1", false, "h.1.10"},
        {"h.1.10 h.1.1", "h.1.1", true, "h.1.10"},
        {"  h.1.1  ", "h.1.1", true, ""},
        {"", "h.1.1", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DstgSchedHelper::dependsOn(string(c.text), string(c.id)), c.depends);
        string t(c.text);
        EXPECT_EQ(DstgSchedHelper::takeOutId(t, string(c.id)), c.depends);
        EXPECT_EQ(std::string(t.chars()), std::string(c.after));
    }
    EXPECT_TRUE(DstgSchedHelper::emptyText(string(" \t ")));
}

TEST_F(DataStaging, EndedStepsReleaseTheStepsThatWaitForThemInTurn) {
    std::vector<cmStep *> j = staging();
    cmStep *I = j[0], *A = j[1], *O = j[2];
    // An id the text does not hold changes nothing.
    O->stepVars()->seldomPart()._dstg_dependency =
        (std::string(A->id().chars()) + " " + A->id().chars() + "0").c_str();
    {
        cmtest::UpdateQueuesLock l(P());
        D().removeDstgDependency(O, I);
    }
    EXPECT_TRUE(waitsNotQueued(O));
    EXPECT_EQ(std::string(O->stepVars()->seldom()._dstg_dependency.chars()),
              std::string(A->id().chars()) + " " + A->id().chars() + "0");
    O->stepVars()->seldomPart()._dstg_dependency = A->id();

    // The inbound step completes: the application step's text empties; it
    // stays queued.
    cmtest::move_step(P(), I, Step::COMPLETED);
    {
        cmtest::UpdateQueuesLock l(P());
        CV_STEP_WRITE_LOCK(I);
        EXPECT_EQ(D().checkDstgDependentSteps(I), 1);
        CV_STEP_UNLOCK(I);
    }
    EXPECT_TRUE(DstgSchedHelper::emptyText(A->stepVars()->seldom()._dstg_dependency));
    EXPECT_TRUE(A->isQueued());
    EXPECT_TRUE(waitsNotQueued(O));

    // The application step ends: the outbound step is queued.
    cmtest::move_step(P(), A, Step::COMPLETED);
    {
        cmtest::UpdateQueuesLock l(P());
        Log log;
        CV_STEP_WRITE_LOCK(A);
        D().checkDstgDependentSteps(A);
        CV_STEP_UNLOCK(A);
        EXPECT_TRUE(log.saw("Removing dependency of outbound step"));
    }
    EXPECT_FALSE(waitsNotQueued(O));
    EXPECT_TRUE(O->isQueued());
    EXPECT_EQ(O->state(), Step::IDLE);
}

// The terminate orders made, by step, with their reasons (none is sent).
std::vector<std::pair<std::string, std::string>> &terminateOrders() {
    static std::vector<std::pair<std::string, std::string>> made;
    return made;
}

OutboundTransAction *recordTerminate(cmStep *step, const string &reason, int) {
    terminateOrders().push_back({step->id().chars(), reason.chars()});
    return nullptr;
}

TEST_F(DataStaging, AFailedInboundStepTakesTheStepsThatNameItAlongAndARemovedStepStaysOut) {
    // (A fourth step keeps the job from ending while the test looks at it.)
    std::vector<cmStep *> j = job({{IN, 0, 1, 1, 600, 0, ""},
                                   {APP, 1, 1, 1, 600, 0, "0"},
                                   {OUT, 2, 1, 1, 600, 0, "0 1"},
                                   {0, 3, 1, 1, 600, 0, ""}});
    cmStep *I = j[0], *A = j[1], *O = j[2];
    cmtest::move_step(P(), I, Step::REMOVED);
    terminateOrders().clear();
    cmStep::TerminateOrderFactory saved = cmStep::terminate_order_factory;
    cmStep::terminate_order_factory = recordTerminate;
    {
        cmtest::UpdateQueuesLock l(P());
        CV_STEP_WRITE_LOCK(I);
        D().checkDstgDependentSteps(I);
        CV_STEP_UNLOCK(I);
    }
    cmStep::terminate_order_factory = saved;
    for (cmStep *s : {A, O}) EXPECT_EQ(s->state(), Step::REMOVE_PENDING) << s->id().chars();
    const std::string reason = I->cmjob()->terminateReason().chars();
    EXPECT_NE(reason.find(std::string(I->id().chars()) + " ended REMOVED"), std::string::npos) << reason;
    EXPECT_EQ(terminateOrders(), (std::vector<std::pair<std::string, std::string>>{
                                     {A->id().chars(), reason}, {O->id().chars(), reason}}));

    // A step removed meanwhile is not queued again when its last id goes.
    std::vector<cmStep *> k = staging();
    cmtest::move_step(P(), k[2], Step::REMOVED);
    {
        cmtest::UpdateQueuesLock l(P());
        D().removeDstgDependency(k[2], k[1]);
    }
    EXPECT_EQ(k[2]->state(), Step::REMOVED);
    EXPECT_FALSE(k[2]->isQueued());

    // An ordinary job's step ending still writes the outbound line.
    std::vector<cmStep *> plain = job({{0, 0, 1, 1, 600, 0, ""}, {0, 1, 1, 1, 600, 0, ""}});
    cmtest::move_step(P(), plain[0], Step::COMPLETED);
    cmtest::UpdateQueuesLock l(P());
    Log log;
    D().checkDstgDependentSteps(plain[0]);
    EXPECT_TRUE(log.saw("DSTG: " + std::string(plain[0]->id().chars()) +
                        " state is COMPLETED. Removing dependency of outbound step"))
        << log.text();
}

TEST_F(DataStaging, AnApplicationStepQueuedUnderJustInTimeWaitsWhenStagingBecomesAtSubmit) {
    std::vector<cmStep *> j = staging();
    cmStep *A = j[1];
    ASSERT_TRUE(A->isQueued());
    cmtest::ClusterSetting at_submit(KW_DSTG_TIME, "AT_SUBMIT");
    {
        cmtest::UpdateQueuesLock l(P());
        CV_STEP_WRITE_LOCK(A);
        P().dequeue_step(A);
        cm_queues::take_from_class_queued(A);
        Log log;
        P().add_to_user(A);
        EXPECT_TRUE(log.saw("Unresolved dependent step " + std::string(A->id().chars()) + " was queued."));
        P().enqueue_step(A);
        CV_STEP_UNLOCK(A);
    }
    EXPECT_FALSE(A->isQueued());
    EXPECT_TRUE(waitsNotQueued(A));
    // The inbound step's end lets it go.
    cmtest::move_step(P(), j[0], Step::COMPLETED);
    cmtest::UpdateQueuesLock l(P());
    D().checkDstgDependentSteps(j[0]);
    EXPECT_TRUE(A->isQueued());
}

// ---- the library's host lists ---------------------------------------------------------------

TEST_F(DataStaging, AHostListIndexOutsideTheStepsTaskSlotsIsRefused) {
    cmStep *s = static_cast<cmStep *>(cm::allocStep());
    s->get_ref("test");
    s->addNode(cmtest::simpleNode(1, 2, 2));  // four slots
    Log log;
    EXPECT_TRUE(s->addHostList(string("a"), 3));
    EXPECT_FALSE(s->addHostList(string("b"), 4));
    EXPECT_FALSE(s->addHostList(string("b"), -1));
    EXPECT_TRUE(log.saw("host list index 4 is outside the step's 4 task slots"));
    EXPECT_EQ(s->hostListCount(), 4);
    EXPECT_TRUE(s->addHostList(string("c"), 0));
    s->expandHostList();
    EXPECT_EQ(hosts(s), (std::vector<std::string>{"c", "a"})) << "empty entries dropped";
    EXPECT_EQ(s->nodeCount(), 2);
    s->rel_ref("test");
}

}  // namespace
