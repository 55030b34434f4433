// The checks of a make-reservation request in the negotiator: the request's
// fields, its job step and its start (checkRequest), then the cluster's,
// the owner's and the group's limits and a recurring request's expiration
// and self-overlap (checkLimits), and the machines a recurring request
// takes for each occurrence. Each case fills the transaction as the
// job queue daemon's request would and runs the checks in their order.
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <functional>
#include <string>

#include "cm/core/cm.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/resv/ReservationCmd.h"
#include "cm/resv/cmReservation.h"
#include "tests/support/cm_testutil.h"
#include "resv_testutil.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/StepVars.h"

namespace {

// Ten minutes of advance, a minute of set-up.
cm &P() {
    static cm *p = cmtest::newScheduledProcess(
        "cm-resvmake",
        "SCHEDULER_TYPE = BACKFILL\nRESERVATION_MIN_ADVANCE_TIME = 10\nRESERVATION_SETUP_TIME = 60\n"
        "MAX_RESERVATIONS = 100\n",
        new Hard());
    return *p;
}

const int kAdvance = 600, kSetup = 60;

struct Request : MakeReservationInboundTransaction {
    Request() : MakeReservationInboundTransaction(nullptr, nullptr) {
        const int n = cmtest::unique_number();
        _owner = ("mkuser" + std::to_string(n)).c_str();
        _cv_group = ("mkgroup" + std::to_string(n)).c_str();
        _schedd_host = "mkschedd";
        _submit_host = "mkschedd";
        _number = n;
        _id.sprintf("mkschedd.%d.r", n);
        _start = time(nullptr) + 3600;
        _duration = 1800;
        _type = 4;
        _nodes = 1;
        _mode = 0;
        // The owner and the group may make reservations unless a case says
        // otherwise.
        user()->max_reservations = 5;
        group()->max_reservations = 5;
    }
    UserRec *user() { return cm::do_get_user(const_cast<char *>(_owner.chars())); }
    GroupRec *group() { return cm::do_get_group(const_cast<char *>(_cv_group.chars())); }
    int checks() {
        int rc = checkRequest();
        return rc != 0 ? rc : checkLimits();
    }
};

class MakeReservationChecks : public ::testing::Test {
  protected:
    void SetUp() override { P(); }
};

TEST_F(MakeReservationChecks, RequestFieldsModesAndTypes) {
    struct Case {
        const char *what;
        std::function<void(Request &)> set;
        int rc;
    } cases[] = {
        {"a plain request passes", [](Request &) {}, 0},
        {"mode 15 passes", [](Request &r) { r._mode = 15; }, 0},
        {"mode 16 is not valid", [](Request &r) { r._mode = 16; }, -18},
        {"a negative mode is not valid", [](Request &r) { r._mode = -1; }, -18},
        {"a duration of 0 is not valid", [](Request &r) { r._duration = 0; }, -18},
        {"no start is not valid", [](Request &r) { r._start = 0; }, -18},
        {"no owner", [](Request &r) { r._owner = ""; }, -18},
        {"no submitting host", [](Request &r) { r._submit_host = ""; }, -18},
        {"no machines asked for", [](Request &r) { r._nodes = 0; }, -18},
        {"an empty host list", [](Request &r) { r._type = 6; }, -18},
        {"no job step named", [](Request &r) { r._type = 9; }, -18},
        {"a job step that does not exist",
         [](Request &r) {
             r._type = 9;
             r._job_step = "mkschedd.999999.0";
         },
         -15},
        {"c-nodes without the machine line",
         [](Request &r) {
             r._type = 21;
             r._vq_cnodes = 8;
         },
         -13},
        {"an unknown type passes the checks", [](Request &r) { r._type = 7; }, 0},
        {"a start past the 32-bit times", [](Request &r) { r._start = int64_t(INT_MAX) + 10; }, -18},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Request r;
        c.set(r);
        EXPECT_EQ(r.checks(), c.rc) << reservation_rc(r._rc);
    }
}

TEST_F(MakeReservationChecks, TheStartAtTheAdvanceBoundAndTheSetUp) {
    // The bound is measured from the clock at the check: a case whose
    // second changed meanwhile is tried again.
    struct Case {
        const char *what;
        int offset;  // from now
        int rc;
    } cases[] = {
        {"exactly the advance ahead", kAdvance, 0},
        {"a second less", kAdvance - 1, -2},
        {"in the past", -10, -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int rc = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            Request r;
            const time_t before = time(nullptr);
            r._start = before + c.offset;
            rc = r.checkRequest();
            if (time(nullptr) == before) break;
        }
        EXPECT_EQ(rc, c.rc);
    }
}

TEST_F(MakeReservationChecks, ARepeatedIdIsMarkedDuplicate) {
    Request r;
    cmReservation *existing = new cmReservation(r._id);
    existing->get_ref("test");
    existing->_owner = "someone";
    {
        cmtest::UpdateQueuesLock l(P());
        string key = r._id;
        ASSERT_EQ(P().global_reservation_path.enqueue(existing, &key), 1);
    }
    EXPECT_EQ(r.checkRequest(), -18);
    EXPECT_TRUE(r._duplicate);
    {
        cmtest::UpdateQueuesLock l(P());
        string key = r._id;
        P().global_reservation_path.dequeue(&key);
    }
    existing->rel_ref("test");
}

TEST_F(MakeReservationChecks, TheNamedJobStep) {
    const int tag = cmtest::unique_number();
    cmJob *job = cmtest::newJob(P(), 'k', tag);
    cmStep *plain = cmtest::newStep(job, 0, 'k', tag);
    cmStep *cosched = cmtest::newStep(job, 1, 'k', tag);
    cmStep *across = cmtest::newStep(job, 2, 'k', tag);
    cosched->stepVars()->_flags |= StepVars::SV_COSCHEDULE;
    across->stepVars()->_flags |= StepVars::SV_SCALE_ACROSS;
    for (cmStep *s : {plain, cosched, across}) {
        cmtest::join_and_admit(P(), job, s);
    }
    const std::string owner = job->owner().chars();
    struct Case {
        const char *what;
        cmStep *step;
        std::string requester;
        int admin;
        int rc;
    } cases[] = {
        {"the owner's step", plain, owner, 0, 0},
        {"another user's step", plain, "intruder", 0, -19},
        {"an administrator may name any step", plain, "intruder", 1, 0},
        {"a coscheduled step", cosched, owner, 0, -32},
        {"a scale-across step", across, owner, 0, -41},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Request r;
        r._type = 9;
        r._job_step = c.step->id();
        r._owner = c.requester.c_str();
        r._admin = c.admin;
        EXPECT_EQ(r.checkRequest(), c.rc);
    }
}

TEST_F(MakeReservationChecks, Limits) {
    struct Case {
        const char *what;
        std::function<void(Request &)> set;
        int rc;
    } cases[] = {
        {"a user who may make none", [](Request &r) { r.user()->max_reservations = 0; }, -7},
        {"a user at the limit",
         [](Request &r) {
             r.user()->max_reservations = 2;
             r.user()->cur_total_reservations = 2;
         },
         -7},
        {"a group at the limit",
         [](Request &r) {
             r.group()->max_reservations = 1;
             r.group()->cur_total_reservations = 1;
         },
         -6},
        {"longer than the user may", [](Request &r) { r.user()->max_reservation_duration = 1799; }, -20},
        {"exactly as long as the group may", [](Request &r) { r.group()->max_reservation_duration = 1800; },
         0},
        {"longer than the group may", [](Request &r) { r.group()->max_reservation_duration = 600; }, -20},
        {"neither user nor group limited",
         [](Request &r) {
             r.user()->max_reservations = -1;
             r.group()->max_reservations = -1;
         },
         -19},
        {"only the user unlimited", [](Request &r) { r.user()->max_reservations = -1; }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Request r;
        c.set(r);
        EXPECT_EQ(r.checks(), c.rc) << reservation_rc(r._rc);
    }
    // The cluster's limit.
    Request r;
    const int before = cmReservation::cur_total_reservations;
    cmReservation::cur_total_reservations = 100;
    EXPECT_EQ(r.checks(), -1);
    cmReservation::cur_total_reservations = before;
}

TEST_F(MakeReservationChecks, RecurringExpirationAndSelfOverlap) {
    // Hourly; an occurrence of the request starts at its first time.
    struct Case {
        const char *what;
        const char *crontab;
        int duration;
        int64_t user_limit, group_limit;  // max_reservation_expiration, seconds
        int64_t expiration_after;         // 0: none given
        int rc;
        int64_t want_expiration;  // after the first start; -1 never
    } cases[] = {
        {"no limits: never expires", "30 * * * *", 1800, -1, -1, 0, 0, -1},
        {"the tighter limit sets the expiration", "30 * * * *", 1800, 86400, 7200, 0, 0, 7200},
        {"one limit set is kept", "30 * * * *", 1800, -1, 7200, 0, 0, 7200},
        {"an expiration beyond the user's limit", "30 * * * *", 1800, 3600, -1, 7200, -37, 0},
        {"an expiration beyond the group's limit", "30 * * * *", 1800, -1, 3600, 7200, -37, 0},
        {"an occurrence reaching into the next set-up", "30 * * * *", 3600 - kSetup + 1, -1, -1, 0, -39, 0},
        {"an occurrence ending at the next set-up", "30 * * * *", 3600 - kSetup, -1, -1, 0, 0, -1},
        {"overlap does not matter when it expires first", "30 * * * *", 3600, -1, -1, 1800, 0, 1800},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Request r;
        r._duration = c.duration;
        r.user()->max_reservation_expiration = c.user_limit;
        r.group()->max_reservation_expiration = c.group_limit;
        // The request as checkRequest leaves it: its schedule, its first
        // occurrence far enough ahead, the set-up time.
        r._recurring = true;
        ASSERT_TRUE(r._schedule.initialize(c.crontab, time(nullptr) + 2 * 3600));
        r._start = r._schedule.firstTime();
        r._setup = kSetup;
        if (c.expiration_after != 0) r._expiration = r._start + c.expiration_after;
        EXPECT_EQ(r.checkLimits(), c.rc) << reservation_rc(r._rc);
        if (c.rc == 0) {
            EXPECT_EQ(r._expiration, c.want_expiration < 0 ? -1 : r._start + c.want_expiration);
        }
    }
}

// The job case of a request by job step: the named step asks for the
// reservation made with its job ("MAKERES"), so every step of the job that
// asks for it is bound (a Vel Quon step only to a reservation with a
// partition); a step that asks for nothing stays as it is.
TEST_F(MakeReservationChecks, MakeresBindsTheStepsOfTheJobThatAskForIt) {
    const int tag = cmtest::unique_number();
    cmJob *job = cmtest::newJob(P(), 'b', tag);
    cmStep *steps[4];
    for (int i = 0; i < 4; ++i) {
        steps[i] = cmtest::newStep(job, i, 'b', tag);
        steps[i]->stepVars()->_wall_clock_limit.set_hard(600);
        cmtest::join_and_admit(P(), job, steps[i]);
    }
    steps[0]->_requested_reservation_id = "MAKERES";
    steps[1]->_requested_reservation_id = "MAKERES";
    steps[3]->_requested_reservation_id = "MAKERES";
    steps[3]->_job_type = cmStep::JOB_TYPE_VELQUON;

    Request r;
    r._type = 9;
    r._job_step = steps[0]->id();
    r._owner = job->owner();
    r.user()->max_reservations = 5;
    ASSERT_EQ(r.checks(), 0) << reservation_rc(r._rc);
    {
        cmtest::UpdateQueuesLock l(P());
        EXPECT_EQ(r.makeReservation(), 0);
    }
    for (int i : {0, 1}) {
        EXPECT_EQ(std::string(steps[i]->_reservation_id.chars()), std::string(r._id.chars())) << i;
        EXPECT_EQ(steps[i]->_reservation_binding, 4) << i;  // firm: the request named no binding
        EXPECT_EQ(steps[i]->_requested_reservation_id.length(), 0) << i;
    }
    EXPECT_EQ(steps[2]->_reservation_id.length(), 0);
    EXPECT_EQ(steps[3]->_reservation_id.length(), 0);
    EXPECT_EQ(
        std::string(steps[3]->_schedule_messages.chars()),
        "The requested reservation ID of this job step is MAKERES. This Vel Quon step cannot be bound to "
        "non-VQ reservation " +
            std::string(r._id.chars()) + ".\n");
    cmReservation *made = find_reservation(r._id);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->_flags, Reservation::MODE_FIRM);
    made->rel_ref("find_reservation");
}

// A recurring request that meets a waiting one-time reservation plans it
// in the availability model for the walk; clearing the model frees that
// plan, and the request itself frees nothing of it again.
TEST_F(MakeReservationChecks, TheWalkPlansOfAMetReservationAreFreedOnce) {
    Request r;
    r._recurring = true;
    ASSERT_TRUE(r._schedule.initialize("30 * * * *", time(nullptr) + 2 * 3600));
    r._start = r._schedule.firstTime();
    r._setup = kSetup;
    r._expiration = r._start + 4 * 3600;
    string id;
    id.sprintf("mkschedd.%d.r", cmtest::unique_number());
    cmReservation *met = new cmReservation(id);
    met->get_ref("test");
    met->_start_time = r._start + 3600;
    met->_setup_time = kSetup;
    met->_duration = 600;
    met->_state = Reservation::WAITING;
    string key = id;
    {
        cmtest::UpdateQueuesLock l(P());
        ASSERT_EQ(P().global_reservation_path.enqueue(met, &key), 1);
        JobStartPreemptCollection *jspc = JobStartPreemptCollection::theInstance();
        CV_WRITE_LOCK(jspc->lock(), "JobStartPreemptCollection");
        EXPECT_EQ(r.prepareResourceSpaceForSelectResources(), 0);
        EXPECT_EQ(r._horizon, met->endTime());
        reservation_backfill()->clearReservationVirtualSpace();
        CV_UNLOCK(jspc->lock(), "JobStartPreemptCollection");
        P().global_reservation_path.dequeue(&key);
    }
    met->rel_ref("test");
}

}  // namespace

namespace {

// An hourly request for one machine of two, each of which an existing
// reservation holds at one later occurrence: no machine is free for every
// occurrence, so the first occurrence takes one and the occurrence at which
// that one is held takes the other as its own; the occurrence at which the
// other is held keeps the first.
TEST_F(MakeReservationChecks, ARecurringRequestTakesOtherMachinesForTheOccurrencesItsOwnAreHeld) {
    const int n = cmtest::unique_number();
    std::vector<cmMachine *> two;
    for (int i = 0; i < 2; ++i) {
        cmMachine *m = cmMachine::get_machine(
            string(("mkalt" + std::to_string(n) + "_" + std::to_string(i)).c_str()), "test");
        CM_MACHINE_LOCK(m);
        m->machine_max_starters = 8;
        m->set_swap_space(1 << 20);
        m->set_disk(1 << 20);
        m->machprio = 1000.0f - static_cast<float>(i);
        m->new_machprio = m->machprio;
        m->reservation_use.setReal(0);
        m->_last_startd_contact = time(nullptr);  // it has reported
        CM_MACHINE_UNLOCK(m);
        two.push_back(m);
    }
    Request r;
    r._recurring = true;
    ASSERT_TRUE(r._schedule.initialize("30 * * * *", time(nullptr) + 2 * 3600));
    r._start = r._schedule.firstTime();
    r._setup = kSetup;
    r._duration = 600;
    r._expiration = r._start + 3 * 3600;
    // Machine i is held at occurrence i + 1.
    std::vector<cmReservation *> held;
    for (int i = 0; i < 2; ++i) {
        string id;
        id.sprintf("mkschedd.%d.r", cmtest::unique_number());
        cmReservation *x = new cmReservation(id);
        x->get_ref("test");
        x->_start_time = r._start + (i + 1) * 3600;
        x->_setup_time = kSetup;
        x->_duration = 600;
        x->_state = Reservation::WAITING;
        x->addMachine(two[static_cast<size_t>(i)]);
        held.push_back(x);
    }
    {
        cmtest::UpdateQueuesLock l(P());
        for (cmReservation *x : held) {
            string key = x->id();
            ASSERT_EQ(P().global_reservation_path.enqueue(x, &key), 1);
        }
        // Every other machine of the table is taken.
        std::vector<cmMachine *> others;
        for (int i = 0; i < P()._machines_by_index.size(); ++i) {
            cmMachine *m = P()._machines_by_index[i];
            if (m != nullptr && m != two[0] && m != two[1] && m->reservation_use.getReal() == 0) {
                m->reservation_use.setReal(1);
                others.push_back(m);
            }
        }
        JobStartPreemptCollection *jspc = JobStartPreemptCollection::theInstance();
        CV_WRITE_LOCK(jspc->lock(), "JobStartPreemptCollection");
        EXPECT_EQ(r.prepareResourceSpaceForSelectResources(), 0);
        EXPECT_EQ(r.selectMachines(), 0);
        ASSERT_NE(r._machines, nullptr);
        ASSERT_EQ(r._machines->size(), 1);
        const size_t own = (*r._machines)[0] == two[0] ? 0 : 1;
        ASSERT_EQ(r._alternates.size(), 1u);
        EXPECT_EQ(r._alternates[0].start, r._start + static_cast<int64_t>(own + 1) * 3600);
        ASSERT_EQ(r._alternates[0].names.size(), 1);
        EXPECT_EQ(r._alternates[0].names[0], two[1 - own]->name());
        reservation_backfill()->clearReservationVirtualSpace();
        CV_UNLOCK(jspc->lock(), "JobStartPreemptCollection");
        for (cmMachine *m : others) m->reservation_use.setReal(0);
        for (cmReservation *x : held) {
            string key = x->id();
            P().global_reservation_path.dequeue(&key);
        }
    }
    for (cmReservation *x : held) {
        x->removeAllMachines();
        x->rel_ref("test");
    }
    for (cmMachine *m : two) m->rel_ref("test");
}

}  // namespace
