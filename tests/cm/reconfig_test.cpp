// The negotiator's reconfiguration as a whole (cm::reconfig over files
// written again): a job queue daemon's max_jobs_scheduled and schedd_fenced
// are taken from the new files; when the new limit lets more of its steps
// run, its idle steps are looked at again by the default scheduler, and a
// daemon fenced now is taken for down. Under the API scheduler the steps
// holding machines while they wait for more give them back, are filed
// again and looked at again.
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cm_testutil.h"

#include "cm/core/Queues.h"
#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cvapi/config/CvConfigTree.h"

namespace {

// Timers that would act on their own during the test run seldom.
const char kSettings[] =
    "NEGOTIATOR_REMOVE_COMPLETED_INTERVAL = 3600\nMACHINE_UPDATE_INTERVAL = 3600\n"
    "NEGOTIATOR_PARALLEL_HOLD_INTERVAL = 3600\n";

std::string admin(int rsched_limit, bool fenced = false) {
    return std::string(cmtest::kDefaultStanzas) +
           "rsched: type = machine\n    max_jobs_scheduled = " + std::to_string(rsched_limit) + "\n" +
           (fenced ? "    schedd_fenced = true\n" : "");
}

cmtest::TempDir &dir() {
    static cmtest::TempDir d("cm-reconfig");
    return d;
}

cm &P() {
    static cm *p = [] {
        EXPECT_TRUE(cmtest::configureIn(dir().path, admin(1), kSettings));
        cm *c = cmtest::newProcess();
        delete c->_scheduler;
        c->_scheduler = new HoldandDefer();
        return c;
    }();
    return *p;
}

// Writes the files again with the job queue daemon's new limit and lets
// the negotiator take them.
void reconfigure(int rsched_limit, bool fenced = false) {
    ASSERT_TRUE(cmtest::configureIn(dir().path, admin(rsched_limit, fenced), kSettings));
    P().reconfig();
}

// An IDLE step of the job queue daemon rsched, admitted and queued; the
// caller holds a reference.
cmStep *idle_step(const char *job_id, Node *node) {
    cmJob *job = static_cast<cmJob *>(cm::allocJob());
    job->set_id(string(job_id));
    job->_owner = "ruser";
    job->_schedd_host = "rsched";
    job->_queue_date = static_cast<int>(time(nullptr)) - 100;
    string key = job->id();
    EXPECT_EQ(P().global_jobpath.enqueue(job, &key), 1);
    cmStep *step = static_cast<cmStep *>(cm::allocStep());
    step->set_id(job->id() + ".0");
    step->stepVars()->_step_class = "rclass";
    step->stepVars()->_group = "rgroup";
    step->addNode(node);
    step->_state = Step::IDLE;
    job->addStep(step);
    step->get_ref("test");
    step->initialize();
    cmtest::admit_step(P(), step);
    return step;
}

TEST(Reconfig, TheJobQueueDaemonsLimitAndFenceComeFromTheNewFiles) {
    P();
    reconfigure(1);
    cmMachine *schedd = cmMachine::get_machine(string("rsched"), "test");
    ASSERT_NE(schedd, nullptr);
    ASSERT_EQ(schedd->max_steps_scheduled, 1);

    cmStep *step = idle_step("rsched.1", cmtest::simpleNode(1, 1, 1));
    ASSERT_EQ(step->state(), Step::IDLE);

    struct Case {
        const char *what;
        int limit;
        bool rescanned;
    } const cases[] = {
        {"raised while nothing is scheduled", 3, true},
        {"unchanged", 3, false},
        {"lowered, still above what is scheduled", 2, true},
        {"lifted", -1, true},
        {"set where there was none", 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        step->_rescan_time = 1.0;
        reconfigure(c.limit);
        EXPECT_EQ(schedd->max_steps_scheduled, c.limit);
        EXPECT_EQ(step->_rescan_time > 1.0, c.rescanned);
    }

    // Fenced: its job queue daemon is down for the negotiator, and its
    // reports are thrown away until a reread lifts the fence.
    EXPECT_EQ(schedd->_fenced, 0);
    CM_MACHINE_LOCK(schedd);
    schedd->setFlag(cmMachine::SCHEDD_UP);
    CM_MACHINE_UNLOCK(schedd);
    reconfigure(2, true);
    EXPECT_EQ(schedd->_fenced, 1);
    EXPECT_FALSE(schedd->testFlag(cmMachine::SCHEDD_UP));
    EXPECT_TRUE(step->testFlag(cmStep::SF_SCHEDD_DOWN));
    EXPECT_EQ(step->state(), Step::NOTQUEUED);
    reconfigure(2);
    EXPECT_EQ(schedd->_fenced, 0);

    cmtest::terminate_step(P(), step);
    step->rel_ref("test");
    schedd->rel_ref("test");
}

// A machine removed from the administration file while it is up is taken
// for down by the reread when the negotiator serves only the machines the
// file lists (MACHINE_AUTHENTICATE); otherwise it stays up.
TEST(Reconfig, AnUpMachineRemovedFromTheFileIsTakenForDownOnlyUnderMachineAuthentication) {
    P();
    for (const bool confined : {true, false}) {
        SCOPED_TRACE(confined ? "MACHINE_AUTHENTICATE" : "any machine");
        const std::string settings =
            std::string(kSettings) + (confined ? "MACHINE_AUTHENTICATE = true\n" : "");
        const std::string with = admin(2) + "rgone: type = machine\n";
        ASSERT_TRUE(cmtest::configureIn(dir().path, with, settings));
        P().reconfig();
        cmMachine *m = cmMachine::get_machine(string("rgone"), "test");
        ASSERT_NE(m, nullptr);
        CM_MACHINE_LOCK(m);
        m->setFlag(cmMachine::STARTD_UP);
        CM_MACHINE_UNLOCK(m);
        // Still listed: it stays up.
        ASSERT_TRUE(cmtest::configureIn(dir().path, with, settings));
        P().reconfig();
        EXPECT_TRUE(m->testFlag(cmMachine::STARTD_UP));
        // Removed.
        ASSERT_TRUE(cmtest::configureIn(dir().path, admin(2), settings));
        P().reconfig();
        EXPECT_EQ(m->testFlag(cmMachine::STARTD_UP), !confined);
        CM_MACHINE_LOCK(m);
        m->clearFlag(cmMachine::STARTD_UP);
        CM_MACHINE_UNLOCK(m);
        m->rel_ref("test");
    }
    reconfigure(2);
}

// A machine whose stanza changes master_node_exclusive takes the new
// setting, and its classes are looked at again by the next negotiation;
// a reread that leaves the setting alone leaves their scan marks.
TEST(Reconfig, AMasterNodeExclusiveChangeForgetsTheMachinesClassScans) {
    P();
    auto files = [](bool exclusive) {
        ASSERT_TRUE(cmtest::configureIn(dir().path,
                                        admin(2) + "rmaster: type = machine\n    master_node_exclusive = " +
                                            (exclusive ? "true" : "false") + "\n",
                                        kSettings));
        P().reconfig();
    };
    files(false);
    cmMachine *m = cmMachine::get_machine(string("rmaster"), "test");
    ASSERT_NE(m, nullptr);
    ClassRec *cls = P().classpath.do_get(const_cast<char *>("rclass"));
    RunClassRec *rc = m->get_runclass(cls);
    ASSERT_NE(rc, nullptr);
    struct Case {
        const char *what;
        bool exclusive;
        bool forgotten;
    } const cases[] = {
        {"set", true, true},
        {"unchanged", true, false},
        {"cleared", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rc->flags = RunClassRec::RUNCLASS_RESCAN;
        rc->run_stamp = 5.0;
        rc->defer_stamp = 7;
        files(c.exclusive);
        EXPECT_EQ(m->master_node_exclusive(), c.exclusive ? 1 : 0);
        EXPECT_EQ(rc->run_stamp == 0.0, c.forgotten);
        EXPECT_EQ(rc->defer_stamp == 0, c.forgotten);
        EXPECT_EQ((rc->flags & RunClassRec::RUNCLASS_RESCAN) == 0, c.forgotten);
    }
    m->rel_ref("test");
    reconfigure(2);
}

// A step that holds a machine while it waits for more, as the API
// scheduler leaves it on the assigned queue.
TEST(Reconfig, UnderTheApiSchedulerAStepHoldingMachinesGivesThemBackAndIsRescanned) {
    P();
    reconfigure(2);
    cmMachine *exec = cmMachine::get_machine(string("rexec"), "test");
    cmStep *step = idle_step("rsched.2", cmtest::simpleNode(2, 2, 1));
    ASSERT_EQ(step->state(), Step::IDLE);

    for (int api = 0; api < 2; ++api) {
        SCOPED_TRACE(api ? "API scheduler" : "default scheduler");
        {
            cmtest::UpdateQueuesLock l(P());
            delete P()._scheduler;
            P()._scheduler = api ? static_cast<Scheduler *>(new API_scheduler()) : new HoldandDefer();
            step->addMachine(exec);
            step->_machine_count = 1;
            ASSERT_EQ(P().assignedQueue.enqueue(step), 1);
        }
        step->_rescan_time = 1.0;
        P().reconfig();
        {
            cmtest::UpdateQueuesLock l(P());
            EXPECT_EQ(P().assignedQueue.dequeue(step), api ? 0 : 1);
            EXPECT_EQ(step->_machine_count, api ? 0 : 1) << "the machines held";
            EXPECT_EQ(step->_rescan_time > 1.0, api == 1);
            EXPECT_EQ(step->state(), Step::IDLE);
            EXPECT_TRUE(step->isQueued());
            step->removeMachines();
            step->_machine_count = 0;
            delete P()._scheduler;
            P()._scheduler = new HoldandDefer();
        }
    }

    cmtest::terminate_step(P(), step);
    step->rel_ref("test");
    exec->rel_ref("test");
}

}  // namespace
