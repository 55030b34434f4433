// A preempted step's use under the backfill scheduler goes out once and
// comes back once: the job queue daemon's preempted report gives it back,
// and the step takes it again when it resumes, through the resume dispatch
// or, resumed without it, when it reaches the running queues. A second
// preemption before the resume gives nothing back, and completion gives the
// use back once more, so every machine, record and cluster total ends where
// it began.
//
// Real cmMachine objects on the server path, a real step of two tasks on
// two machines holding one floating license per task, moved through the
// negotiator's queues as the step reports move it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/Scheduler.h"
#include "tests/support/cm_testutil.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Resource.h"
#include "cvapi/model/VirtualSpaces.h"

namespace {

typedef PreemptResourcesTracker PRT;

// Completed steps stay on the inactive queue for an hour: its timer would
// otherwise terminate them under the test, which terminates them itself.
cm &P() {
    static cm *p = [] {
        cm *c =
            cmtest::newScheduledProcess("cm-preemptretake", "FLOATING_RESOURCES = Licenses(8)\n", new Hard());
        c->inactiveQueue.set_delay(3600);
        return c;
    }();
    return *p;
}

Hard &H() { return *static_cast<Hard *>(P()._scheduler); }

// The totals a running step holds, by name, so that a difference says what.
struct Totals {
    std::vector<std::pair<std::string, long long>> v;
    bool operator==(const Totals &o) const { return v == o.v; }
};
std::ostream &operator<<(std::ostream &os, const Totals &t) {
    for (const auto &e : t.v) os << e.first << "=" << e.second << " ";
    return os;
}

class PreemptRetake : public ::testing::Test {
  protected:
    void SetUp() override {
        P();
        JobStartPreemptCollection::theInstance()->setScheduler(&H());
        n = cmtest::unique_number();
        for (int i = 0; i < 2; ++i) {
            m[i] = cmMachine::get_machine(
                string(("pr" + std::to_string(n) + "_" + std::to_string(i)).c_str()), "test");
            m[i]->get_ref("test");  // the server path's
            m[i]->machine_max_starters = 4;
            cmtest::onServerPath(P(), m[i]);
        }
        Hard::resetVirtualSpaces(1000);
    }
    void TearDown() override {
        cmtest::offServerPath(P(), {m[0], m[1]});
        for (cmMachine *x : m) x->rel_ref("test");
    }

    // A step of one task on each machine, one license per task, started
    // as the backfill scheduler starts it (the real charge of the start
    // dispatch) and filed running.
    cmStep *running_step() {
        cmJob *job = cmtest::newJob(P(), 'p', n);
        cmStep *s = cmtest::newStep(job, 0, 'p', n);
        s->stepVars()->_wall_clock_limit.set_hard(600);
        Node *node = cmtest::simpleNode(2, 2, 1);
        UiLink<Task> *tc = nullptr;
        node->getFirstTask(tc)->addResourceReq(string("Licenses"), 1);
        s->addNode(node);
        job->addStep(s);
        s->get_ref("test");
        s->initialize();
        for (cmMachine *x : m) x->get_runclass(s->_class_rec)->max = 4;
        cmtest::admit_step(P(), s);
        before = totals(s);
        {
            cmtest::UpdateQueuesLock l(P());
            CV_STEP_WRITE_LOCK(s);
            P().dequeue_step(s);
            for (cmMachine *x : m) {
                node->addMachine(x, 1);
                s->addMachine(x);
            }
            VirtualSpaceTable &vs = virtual_spaces();
            vs.rangeFirst = 0;
            vs.rangeLast = 0;
            PRT::lockMachinesOf(s, nullptr, false);
            PRT::decreaseRealResourcesBy(s, PRT::ASSIGN_STEP);
            PRT::unlockMachinesOf(s);
            s->changeState(Step::RUNNING);
            P().enqueue_step(s);
            CV_STEP_UNLOCK(s);
        }
        return s;
    }

    Totals totals(cmStep *s) {
        Totals t;
        auto add = [&](const std::string &what, long long v) { t.v.emplace_back(what, v); };
        for (int i = 0; i < 2; ++i) {
            const std::string p = "m" + std::to_string(i) + ".";
            add(p + "tasks_running", m[i]->tasks_running.getReal());
            add(p + "steps_running", m[i]->steps_running.getReal());
            add(p + "runclass", m[i]->get_runclass(s->_class_rec)->count.getReal());
        }
        add("class.steps_running", s->_class_rec->steps_running.getReal());
        add("class.cur_total_tasks", s->_class_rec->cur_total_tasks.getReal());
        add("user.steps_running", s->_user_rec->steps_running.getReal());
        add("user.cur_total_tasks", s->_user_rec->cur_total_tasks.getReal());
        add("group.steps_running", s->_group_rec->steps_running.getReal());
        add("uclass.steps_running", s->_uclass_rec->steps_running.getReal());
        add("schedd.steps_scheduled", s->scheddMachine()->steps_scheduled.getReal());
        add("licenses.used",
            static_cast<long long>(CvConfigTree::cluster()->getResource("Licenses")->usedNow()));
        return t;
    }

    // The step moved to `state` as its report moves it (under the "Update
    // Queues lock" and its lock).
    void move(cmStep *s, int state) { cmtest::move_step(P(), s, state); }

    // The job queue daemon's preempted report under BACKFILL: the step
    // stays in the preempted queue and gives its use back.
    void preempted_report(cmStep *s) {
        cmtest::UpdateQueuesLock l(P());
        CV_STEP_WRITE_LOCK(s);
        s->changeState(Step::PREEMPTED);
        s->preempt_used_resources();
        CV_STEP_UNLOCK(s);
    }

    int n = 0;
    cmMachine *m[2] = {nullptr, nullptr};
    Totals before;
};

TEST_F(PreemptRetake, APreemptedStepsUseGoesOutAndComesBackOnce) {
    enum Resume { DISPATCH, REPORT };
    struct Case {
        const char *what;
        Resume how;
        bool preemptedTwice;  // the preempted report a second time before the resume
    } const cases[] = {
        {"resumed by the resume dispatch", DISPATCH, false},
        {"resumed without the dispatch (its report alone)", REPORT, false},
        {"preempted twice, resumed by the dispatch", DISPATCH, true},
        {"preempted twice, resumed without the dispatch", REPORT, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        n = cmtest::unique_number();
        cmStep *s = running_step();
        const Totals running = totals(s);
        ASSERT_FALSE(running == before) << "the start took its share";

        move(s, Step::PREEMPT_PENDING);
        preempted_report(s);
        EXPECT_EQ(s->_resources_preempted, 1);
        const Totals preempted = totals(s);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(preempted.v[i], before.v[i]) << "its machines are free";
        EXPECT_EQ(preempted.v.back(), before.v.back()) << "its licenses are back";
        if (c.preemptedTwice) {
            preempted_report(s);
            EXPECT_EQ(totals(s), preempted) << "a second preemption gives nothing back";
        }

        if (c.how == DISPATCH) {
            cmtest::UpdateQueuesLock l(P());
            CV_STEP_WRITE_LOCK(s);
            JobStartPreemptCollection::theInstance()->dispatchStartSingleCMStepTransaction(s);
            CV_STEP_UNLOCK(s);
            EXPECT_EQ(s->state(), Step::RESUME_PENDING);
            EXPECT_EQ(s->_resources_preempted, 0);
            EXPECT_EQ(totals(s), running) << "taken back by the dispatch";
        }
        move(s, Step::RUNNING);
        EXPECT_EQ(s->_resources_preempted, 0);
        EXPECT_EQ(totals(s), running) << "taken back exactly once";

        move(s, Step::COMPLETED);
        EXPECT_EQ(totals(s), before) << "the completion gives it back once";
        cmtest::terminate_step(P(), s);
        s->rel_ref("test");
    }
}

}  // namespace
