// Changing a reservation in the negotiator: the checks of a change request
// against the reservation's state, the requester's rights, the times and
// the nodes (checkRequest), the limits of the new owner and group
// (checkLimits), the wait for a step submitted just before the request,
// and the whole change on real machines: what is chosen, what is applied,
// and what a failure leaves behind.
//
// Each case makes its reservations in the negotiator's trees and queues
// (ids of its own, an hour or more ahead so that no timer fires) and its
// machines; every other machine of the table is made busy before a change
// that chooses machines, so that only the case's own count.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/GroupRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/resv/ReservationCmd.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/Scheduler.h"
#include "tests/support/cm_testutil.h"
#include "cvapi/model/ChangeReservationParms.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/streams/CvMemStream.h"
#include "resv_testutil.h"

namespace {

// Made once for all cases. The advance of 10 in the configuration is in minutes and the set-up
// time in seconds; kAdvance and kSetup below repeat them in seconds (10 * 60 = 600, and 60) and
// must be changed along with them.
cm &P() {
    static cm *p = [] {
        cm *c = cmtest::newScheduledProcess("cm-resvchange",
                                            "SCHEDULER_TYPE = BACKFILL\nRESERVATION_MIN_ADVANCE_TIME = 10\n"
                                            "RESERVATION_SETUP_TIME = 60\nMAX_RESERVATIONS = 1000\n",
                                            new Hard());
        // This collection is a single instance apart from the process, so it has to be given the
        // same scheduler.
        JobStartPreemptCollection::theInstance()->setScheduler(static_cast<Hard *>(c->_scheduler));
        return c;
    }();
    return *p;
}

const int kAdvance = 600, kSetup = 60;

// A string whose chars() is null becomes "", since a std::string must not be built from null.
std::string S(const string &s) { return s.chars() != nullptr ? s.chars() : ""; }

// Keeps the order of the hosts, which many cases compare: it shows which machine was chosen first
// or added last.
std::vector<std::string> names(const Vector<string> &v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(S(v[i]));
    return out;
}

Vector<string> list(std::initializer_list<std::string> words) {
    Vector<string> v(0, 5);
    for (const std::string &w : words) v.insert(string(w.c_str()));
    return v;
}

// A change request from `who` (an administrator when `admin`), the
// requester the connection would give; a step looked up is found from the
// `found_at`-th look-up on.
struct Change : ChangeReservationInboundTransaction {
    // There is no stream and no connection behind the request; the cases set the fields directly,
    // as a request read from a stream would have.
    Change(const string &id, const std::string &requester, int administrator)
        : ChangeReservationInboundTransaction(nullptr, nullptr), who(requester), admin(administrator) {
        reservation_id = id;
        // A wait of 1 ms between look-ups keeps the case in which the step is not found short.
        step_wait_ms = 1;
    }
    void identifyRequester() override {
        requestor = who.c_str();
        isCVadmin = admin;
    }
    // With found_at = 3 the first two look-ups give null and the third asks the real table; the
    // default of 1 hides nothing. The count lets a case check how often the step was looked for.
    cmStep *lookupStep(const string &id) override {
        if (++lookups < found_at) return nullptr;
        return ChangeReservationInboundTransaction::lookupStep(id);
    }
    // The limits are checked just after an accepted request, since checkLimits works on what
    // checkRequest has filled in. The first refusal is the result.
    int checks() {
        const int rc = checkRequest();
        return rc != 0 ? rc : checkLimits();
    }
    std::string who;
    int admin;
    int lookups = 0;
    int found_at = 1;
};

// Each case gets users, groups, machines and ids with a number of its own, because the process and
// its tables are shared. What a case makes is recorded in the vectors below, and TearDown undoes
// it from there.
class ReservationChange : public ::testing::Test {
  protected:
    void SetUp() override {
        // Called before the user and group records are asked for, as these belong to the process.
        P();
        n = cmtest::unique_number();
        owner = "chowner" + std::to_string(n);
        group = "chgroup" + std::to_string(n);
        // A limit of 5 leaves room for the few reservations of a case, so a limit refuses a change
        // just where the case lowers it.
        user(owner)->max_reservations = 5;
        grouprec(group)->max_reservations = 5;
    }
    // The order matters: the reservations give up their machines first, then the steps leave the
    // machines, and last the machines leave the server path and are released.
    void TearDown() override {
        for (cmReservation *r : made) drop(r);
        for (cmStep *s : running) {
            // The list does not say which machine a step was put on, so it is removed from each of
            // the case's machines.
            for (cmMachine *m : machines) {
                CM_MACHINE_LOCK(m);
                m->machine_steps.remove(s);
                CM_MACHINE_UNLOCK(m);
            }
            s->rel_ref("test");
        }
        cmtest::offServerPath(P(), machines);
        for (cmMachine *m : machines) {
            // A case may leave a machine marked as held, by hand or by an active reservation; both
            // marks are cleared before the reference goes.
            m->reservation_use.setReal(0);
            m->reserved_by_id = "";
            m->rel_ref("test");
        }
    }

    // The cases use the result at once for names not seen before, so a record must come back for a
    // new name too. The record is shared: a limit written here is what checkLimits reads.
    static UserRec *user(const std::string &name) {
        return cm::do_get_user(const_cast<char *>(name.c_str()));
    }
    static GroupRec *grouprec(const std::string &name) {
        return cm::do_get_group(const_cast<char *>(name.c_str()));
    }

    // A free machine of this case on the server path.
    cmMachine *machine() {
        // The last argument falls by one with each machine (1000, 999, 998 ...), so among free
        // machines the one made first is preferred. The expected host lists rest on this.
        cmMachine *m =
            cmtest::backfillMachine(P(), "ch" + std::to_string(n) + "_" + std::to_string(machines.size()), 4,
                                    0, 1000.0f - static_cast<float>(machines.size()));
        // A machine counts as free at 0 and as held at 1; others_busy() and the cases set the same
        // field.
        CM_MACHINE_LOCK(m);
        m->reservation_use.setReal(0);
        CM_MACHINE_UNLOCK(m);
        machines.push_back(m);
        return m;
    }
    std::string name(int i) const { return S(machines[static_cast<size_t>(i)]->name()); }

    // A reservation of the owner starting `ahead` seconds from now, on the
    // hosts named, in `state`, entered as a new reservation is; a recurring
    // one (`period` 3600 or 86400) gets its first occurrence.
    cmReservation *reservation(const std::vector<std::string> &hosts, int64_t ahead = 7200,
                               int duration = 1800, int state = Reservation::WAITING, int period = 0) {
        // By default a waiting one-time reservation two hours ahead for half an hour. The host
        // names need no machine behind them: the cases that just check a request use names such as
        // "cha".
        string id;
        id.sprintf("chschedd.%d.r", cmtest::unique_number());
        cmReservation *r = new cmReservation(id);
        r->get_ref("test");
        r->_owner = owner.c_str();
        r->_group = group.c_str();
        r->_schedd_host = "chschedd";
        r->_start_time = time(nullptr) + ahead;
        r->_setup_time = kSetup;
        r->_duration = duration;
        r->_flags = Reservation::MODE_FIRM;
        r->_state = state;
        // recur() reads the start time and moves it back to the full minute, so it runs after the
        // start is set and before the reservation is initialized. A case that needs the exact
        // start must read it from the reservation and not compute it from `ahead`.
        if (period > 0) cmtest::recur(r, period, -1);
        Vector<string> v(0, 5);
        for (const std::string &h : hosts) v.insert(string(h.c_str()));
        r->addMachines(v);
        // Comes after the fields, schedule and hosts are set, and before the reservation enters
        // the queues where the process's threads can see it.
        r->initializeCM(nullptr, nullptr);
        {
            cmtest::UpdateQueuesLock l(P());
            EXPECT_TRUE(enqueue_reservation(r, false) || true);
        }
        // From here on TearDown drops the reservation; a case must not release it itself.
        made.push_back(r);
        return r;
    }
    // The reservation out of the trees and queues.
    void drop(cmReservation *r) {
        cmtest::UpdateQueuesLock l(P());
        // The occurrence of a recurring reservation is a record of its own with its own queue
        // entries, so it is taken out as well. A reservation without one has null there.
        for (cmReservation *x : {r->_current_occurrence, r}) {
            if (x == nullptr) continue;
            res_queue_out(P().reservationSetupQueue, x, "reservationsetupqueue");
            res_queue_out(P().reservationStartQueue, x, "reservationstartqueue");
            res_queue_out(P().reservationEndQueue, x, "reservationendqueue");
            P().active_reservation_path.dequeue(x);
        }
        // The planned allocations refer to the reservation and have to go before its reference is
        // released.
        static_cast<Hard *>(P()._scheduler)->removeReservationAllocationfromResourcesAllocationList(r);
        r->removeAllMachines();
        // The global path is keyed by id and takes the address of the key, hence the local copy.
        string key = r->id();
        P().global_reservation_path.dequeue(&key);
        r->rel_ref("test");
    }
    // Every machine of the table that is not this case's is busy.
    void others_busy() {
        // Machines of earlier cases stay in the table after their case, and so does any machine
        // made by the set-up. Without this, one of them could be chosen and change the counts. The
        // table can have empty slots.
        for (int i = 0; i < P()._machines_by_index.size(); ++i) {
            cmMachine *m = P()._machines_by_index[i];
            if (m != nullptr && std::find(machines.begin(), machines.end(), m) == machines.end())
                m->reservation_use.setReal(1);
        }
    }
    // A step bound to r that runs on the machine.
    void bound_step_on(cmMachine *m, cmReservation *r) {
        // The step is placed in the machine's list directly, without being dispatched. What
        // matters to the change is that a step with this reservation's id is on the machine.
        cmJob *job = cmtest::newJob(P(), 'c', n);
        cmStep *s = cmtest::newStep(job, 0, 'c', n);
        s->get_ref("test");
        s->_reservation_id = r->id();
        CM_MACHINE_LOCK(m);
        m->machine_steps.insert(s);
        CM_MACHINE_UNLOCK(m);
        running.push_back(s);
    }
    // The change under the negotiator's locks, the others' machines busy.
    int apply(Change &c) {
        // Done before each change, since a case may have made machines in between. The case's own
        // machines keep the marks it gave them.
        others_busy();
        return c.change();
    }

    // `machines` is in order of creation, which is the index that name(i) takes.
    int n = 0;
    std::string owner, group;
    std::vector<cmMachine *> machines;
    std::vector<cmReservation *> made;
    std::vector<cmStep *> running;
};

// ---- the checks ----------------------------------------------------------------------

TEST_F(ReservationChange, ChecksOfAWaitingOneTimeReservation) {
    // Each row sets fields on a fresh request and names the expected code. The reservation lasts
    // 1800 s on three hosts: a duration change of -1800 leaves 0 and is refused, +900 gives 2700
    // and passes, and adding INT_MAX leaves the range. A count change of -3 would leave no host. A
    // start 300 s ahead lies inside the advance of 600 s, which binds a user and not an
    // administrator.
    struct Case {
        const char *what;
        std::function<void(Change &)> set;
        int admin;
        int rc;
    } cases[] = {
        {"a change that asks for nothing is accepted", [](Change &) {}, 0, 0},
        {"a shift of the start", [](Change &c) { c.start_time_type = 1, c.start_time = 900; }, 0, 0},
        {"a new start in the past",
         [](Change &c) { c.start_time_type = 0, c.start_time = time(nullptr) - 60; }, 1, -2},
        {"a start within the advance by a user",
         [](Change &c) { c.start_time_type = 0, c.start_time = time(nullptr) + kAdvance / 2; }, 0, -2},
        {"a start within the advance by an administrator",
         [](Change &c) { c.start_time_type = 0, c.start_time = time(nullptr) + kAdvance / 2; }, 1, 0},
        {"a start past the 32-bit times",
         [](Change &c) { c.start_time_type = 0, c.start_time = int64_t(INT_MAX) + 100; }, 1, -18},
        {"a duration cut to nothing", [](Change &c) { c.duration_type = 3, c.duration = -1800; }, 0, -18},
        {"a duration longer by a quarter", [](Change &c) { c.duration_type = 3, c.duration = 900; }, 0, 0},
        {"a duration past the 32-bit ints", [](Change &c) { c.duration_type = 3, c.duration = INT_MAX; }, 0,
         -18},
        {"a negative expiration", [](Change &c) { c.expiration = -5; }, 0, -18},
        {"an empty user list", [](Change &c) { c.user_list_type = 11; }, 0, -18},
        {"an empty new owner", [](Change &c) { c.owner_change = 1; }, 1, -18},
        {"an empty new group", [](Change &c) { c.group_change = 1; }, 0, -18},
        {"the owner given to another user by a user",
         [](Change &c) { c.owner_change = 1, c.new_owner = "chother"; }, 0, -19},
        {"the owner given to another user by an administrator",
         [](Change &c) { c.owner_change = 1, c.new_owner = "chother"; }, 1, 0},
        {"a count of 0 nodes", [](Change &c) { c.resource_type = 4, c.number_of_nodes = 0; }, 0, -18},
        {"a change of 0 nodes changes nothing", [](Change &c) { c.resource_type = 5, c.number_of_nodes = 0; },
         0, 0},
        {"a change that leaves no node", [](Change &c) { c.resource_type = 5, c.number_of_nodes = -3; }, 0,
         -18},
        {"an empty host list", [](Change &c) { c.resource_type = 6; }, 0, -18},
        {"adding a host it has", [](Change &c) { c.resource_type = 7, c.node_list_input = list({"cha"}); }, 0,
         -18},
        {"deleting as many hosts as it has",
         [](Change &c) {
             // All three of its hosts: as with a count of -3, nothing would be left.
             c.resource_type = 8, c.node_list_input = list({"cha", "chb", "chc"});
         },
         0, -18},
        {"deleting a host it does not have",
         [](Change &c) { c.resource_type = 8, c.node_list_input = list({"chx"}); }, 0, -18},
        {"no step named", [](Change &c) { c.resource_type = 9; }, 0, -18},
        {"a step that does not exist",
         [](Change &c) { c.resource_type = 9, c.job_step = "chschedd.999999.0", c.found_at = 99; }, 0, -15},
        {"c-nodes without the machine line",
         [](Change &c) { c.resource_type = 21, c.number_of_vq_cnodes = 32; }, 0, -13},
        {"a job command file is not sent as such", [](Change &c) { c.resource_type = 10; }, 0, -18},
        {"a host file is not sent as such", [](Change &c) { c.resource_type = 22; }, 0, -18},
    };
    // One reservation serves all rows, because checking a request leaves the reservation as it is.
    cmReservation *r = reservation({"cha", "chb", "chc"});
    // The new owner gets room for reservations, so the row with the administrator is not refused
    // by a limit.
    user("chother")->max_reservations = 5;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // The checks write their results into the request, so none is used for two rows.
        Change c(r->id(), owner, k.admin);
        k.set(c);
        EXPECT_EQ(c.checks(), k.rc) << reservation_rc(c.return_code);
    }
    // Who may ask at all, and for a reservation that is there.
    Change stranger(r->id(), "chstranger", 0);
    // Neither the owner nor an administrator: even a request that changes nothing is refused. The
    // same requester as an administrator is accepted below.
    EXPECT_EQ(stranger.checks(), -19);
    Change admin(r->id(), "chstranger", 1);
    EXPECT_EQ(admin.checks(), 0);
    // Being an administrator does not help when the id names no reservation.
    Change none(string("chschedd.0.r"), owner, 1);
    EXPECT_EQ(none.checks(), -17);
}

// checkRequest does more than accept: it works out the new times, the host lists and the counts
// that the change then uses, and turns requests without effect into "not asked".
TEST_F(ReservationChange, WhatAChangeTouches) {
    cmReservation *r = reservation({"cha", "chb", "chc"});
    // Nothing is flagged for change, while the set-up time is still filled in.
    Change empty(r->id(), owner, 0);
    ASSERT_EQ(empty.checkRequest(), 0);
    EXPECT_EQ(empty.change_time_period, 0);
    EXPECT_EQ(empty.change_machine_resources, 0);
    EXPECT_EQ(empty.setup_time, kSetup);

    Change shift(r->id(), owner, 0);
    shift.start_time_type = 1;
    shift.start_time = -900;
    ASSERT_EQ(shift.checkRequest(), 0);
    // The window needed runs from the set-up to the end. A shift of -900 moves both ends by 900 s
    // and leaves the start 6300 s ahead, still outside the advance. The hosts are flagged too,
    // since they must be free in the new window.
    EXPECT_EQ(shift.new_start_time, r->_start_time - 900);
    EXPECT_EQ(shift.begin_time, r->_start_time - 900 - kSetup);
    EXPECT_EQ(shift.end_time, r->_start_time - 900 + r->_duration);
    EXPECT_EQ(shift.change_machine_resources, 1);

    // Deleting A and C of A, B and C leaves B.
    Change del(r->id(), owner, 0);
    del.resource_type = 8;
    del.node_list_input = list({"cha", "chc"});
    ASSERT_EQ(del.checkRequest(), 0);
    EXPECT_EQ(names(del.new_node_list), (std::vector<std::string>{"chb"}));
    EXPECT_EQ(del.number_to_delete, 2);

    // A new host list: what is new is added, what is left out deleted.
    Change hosts(r->id(), owner, 0);
    // From A, B, C to B, D: D is added, A and C are deleted, B stays, and 2 hosts are wanted in
    // total.
    hosts.resource_type = 6;
    hosts.node_list_input = list({"chb", "chd"});
    ASSERT_EQ(hosts.checkRequest(), 0);
    EXPECT_EQ(hosts.number_to_add, 1);
    EXPECT_EQ(hosts.number_to_delete, 2);
    EXPECT_EQ(hosts.number_to_select, 2);

    Change zero(r->id(), owner, 0);
    zero.resource_type = 5;
    ASSERT_EQ(zero.checkRequest(), 0);
    // A change by 0 nodes is reset to -1, the value for no resource change, so the later steps do
    // not look for machines.
    EXPECT_EQ(zero.resource_type, -1);
    EXPECT_EQ(zero.change_machine_resources, 0);

    // The owner to itself is no change and needs no administrator.
    Change same(r->id(), owner, 0);
    same.owner_change = 1;
    same.new_owner = owner.c_str();
    ASSERT_EQ(same.checkRequest(), 0);
    // The same value -1 marks the owner as not changed.
    EXPECT_EQ(same.owner_change, -1);
}

// An active reservation may grow, lose a named host or last longer. What would move its start or
// choose its hosts anew gives -21, as does giving up nodes by count. The requests come from an
// administrator, so a refusal is due to the state and not to missing rights.
TEST_F(ReservationChange, StatesThatRefuseChanges) {
    // Started 60 s ago with about two hours left. It has two hosts, so deleting one still leaves a
    // host.
    cmReservation *active = reservation({"cha", "chb"}, -60, 7200, Reservation::ACTIVE);
    struct Case {
        const char *what;
        std::function<void(Change &)> set;
        int rc;
    } cases[] = {
        {"hosts added", [](Change &c) { c.resource_type = 7, c.node_list_input = list({"chc"}); }, 0},
        {"a host deleted", [](Change &c) { c.resource_type = 8, c.node_list_input = list({"cha"}); }, 0},
        {"nodes added", [](Change &c) { c.resource_type = 5, c.number_of_nodes = 2; }, 0},
        {"nodes deleted", [](Change &c) { c.resource_type = 5, c.number_of_nodes = -1; }, -21},
        {"a new count", [](Change &c) { c.resource_type = 4, c.number_of_nodes = 3; }, -21},
        {"a new host list", [](Change &c) { c.resource_type = 6, c.node_list_input = list({"chc"}); }, -21},
        {"a job step", [](Change &c) { c.resource_type = 9, c.job_step = "x"; }, -21},
        {"c-nodes", [](Change &c) { c.resource_type = 21, c.number_of_vq_cnodes = 8; }, -21},
        {"a shift of the start", [](Change &c) { c.start_time_type = 1, c.start_time = 600; }, -21},
        {"a new start", [](Change &c) { c.start_time_type = 0, c.start_time = time(nullptr) + 7200; }, -21},
        {"a longer duration", [](Change &c) { c.duration_type = 3, c.duration = 600; }, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Change c(active->id(), owner, 1);
        k.set(c);
        EXPECT_EQ(c.checkRequest(), k.rc) << reservation_rc(c.return_code);
    }
    // A reservation already being shared refuses a request for the shared mode. The state is set
    // by hand and put back afterwards.
    Change shared(active->id(), owner, 1);
    shared.shared_mode = 1;
    active->_state = Reservation::ACTIVE_SHARED;
    EXPECT_EQ(shared.checkRequest(), -21);
    active->_state = Reservation::ACTIVE;

    // In these two states even a request that asks for nothing is refused, though a waiting
    // reservation accepts it.
    for (int state : {Reservation::CANCEL, Reservation::COMPLETE}) {
        cmReservation *over = reservation({"cha"}, 7200, 1800, state);
        Change c(over->id(), owner, 1);
        EXPECT_EQ(c.checkRequest(), -21) << reservation_state(state);
    }
}

// The whole reservation takes its start from its schedule, so a start time is accepted just for a
// single occurrence. A single occurrence in turn has no schedule, owner or expiration of its own
// to change.
TEST_F(ReservationChange, RecurringTimes) {
    cmtest::ScopedLogCapture log(D_ALWAYS);
    // Recurs every 3600 s with a set-up of 60 s, so an occurrence may last up to 3600 - 60 = 3540
    // s. The row with exactly that passes; those with 3600 and 3601 get -39.
    cmReservation *hourly = reservation({"cha"}, 7200, 1800, Reservation::WAITING, 3600);
    // The rows and the checks at the end use the occurrence, so the case stops here without one.
    ASSERT_NE(hourly->_current_occurrence, nullptr);
    struct Case {
        const char *what;
        std::function<void(Change &)> set;
        int rc;
    } cases[] = {
        {"a shift of the whole reservation's start",
         [](Change &c) { c.start_time_type = 1, c.start_time = -900; }, -18},
        {"an absolute start of the whole reservation",
         [](Change &c) { c.start_time_type = 0, c.start_time = time(nullptr) + 9000; }, -18},
        {"a shift of its next occurrence",
         [](Change &c) { c.single_occurrence = true, c.start_time_type = 1, c.start_time = 300; }, 0},
        {"a new schedule for one occurrence",
         [](Change &c) {
             c.single_occurrence = true;
             c.has_recurrence = true;
             c.recurrence.initialize("0 * * * *");
         },
         -18},
        {"an occurrence reaching into the next", [](Change &c) { c.duration_type = 2, c.duration = 3600; },
         -39},
        {"an occurrence ending at the next one's set-up",
         [](Change &c) { c.duration_type = 2, c.duration = 3600 - kSetup; }, 0},
        {"one occurrence reaching into the next",
         [](Change &c) { c.single_occurrence = true, c.duration_type = 2, c.duration = 3601; }, -39},
        {"the owner of one occurrence", [](Change &c) { c.single_occurrence = true, c.owner_change = 1; },
         -18},
        {"the expiration of one occurrence",
         [](Change &c) { c.single_occurrence = true, c.expiration = time(nullptr) + 86400; }, -18},
        {"an expiration in the past", [](Change &c) { c.expiration = 1000; }, -18},
        {"an expiration before the next start",
         [](Change &c) { c.expiration = time(nullptr) + kAdvance + 1; }, -18},
    };
    // The expiration of 601 s from now lies in the future and past the advance, but before the
    // first start about two hours ahead, and so is refused.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Change c(hourly->id(), owner, 1);
        k.set(c);
        EXPECT_EQ(c.checkRequest(), k.rc) << reservation_rc(c.return_code);
    }
    // The shift is shown without its sign.
    EXPECT_TRUE(log->saw("Can not use +/-900 to change Recurring reservation start time."));

    // One occurrence: the record changed is the occurrence's.
    Change one(hourly->id(), owner, 0);
    one.single_occurrence = true;
    one.start_time_type = 1;
    one.start_time = 300;
    ASSERT_EQ(one.checkRequest(), 0);
    // The request's record is switched to the occurrence while the recurring reservation is kept
    // beside it; the new start is counted from the occurrence's own start.
    EXPECT_EQ(one.reservation, hourly->_current_occurrence);
    EXPECT_EQ(one.recurring_reservation, hourly);
    EXPECT_EQ(one.new_start_time, hourly->_current_occurrence->_start_time + 300);
}

// The rows run in order and leave their limits behind, so a later row sets again what it depends
// on. A limit of 0 allows none and -1 means no limit.
TEST_F(ReservationChange, Limits) {
    cmReservation *r = reservation({"cha"});
    // Names of this case alone, so the limits written to their records touch no other case.
    const std::string other = "chnew" + std::to_string(n), othergroup = "chnewgroup" + std::to_string(n);
    struct Case {
        const char *what;
        std::function<void(Change &)> set;
        int rc;
    } cases[] = {
        {"to a user who may own none",
         [&](Change &c) {
             // The owner change itself is allowed to the administrator; the refusal comes from the
             // new owner's limit of 0.
             user(other)->max_reservations = 0;
             c.owner_change = 1, c.new_owner = other.c_str();
         },
         -7},
        {"to a user and group who may both own any",
         [&](Change &c) {
             // With no limit on either the user or the group the change is refused as well, with a
             // code different from that of a limit reached.
             user(other)->max_reservations = -1;
             grouprec(othergroup)->max_reservations = -1;
             c.owner_change = 1, c.new_owner = other.c_str();
             c.group_change = 1, c.new_group = othergroup.c_str();
         },
         -19},
        {"to a group at its limit",
         [&](Change &c) {
             // The owner is not changed here, so just the group's limit counts.
             grouprec(othergroup)->max_reservations = 0;
             c.group_change = 1, c.new_group = othergroup.c_str();
         },
         -6},
        {"longer than the owner may",
         [&](Change &c) {
             // The new total is compared and not the added part: 1800 + 60 = 1860 is over 1800.
             user(owner)->max_reservation_duration = 1800;
             c.duration_type = 3, c.duration = 60;
         },
         -20},
        {"longer than the group may",
         [&](Change &c) {
             // The owner's limit from the row before is lifted, so what refuses 1001 s is the
             // group's 1000.
             user(owner)->max_reservation_duration = -1;
             grouprec(group)->max_reservation_duration = 1000;
             c.duration_type = 2, c.duration = 1001;
         },
         -20},
        {"a shorter start is not a duration change",
         [&](Change &c) {
             // The reservation's 1800 s are already over this limit, yet a shift of the start
             // passes: the duration is checked just when the request changes it.
             grouprec(group)->max_reservation_duration = 1000;
             c.start_time_type = 1, c.start_time = 60;
         },
         0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Change c(r->id(), owner, 1);
        k.set(c);
        EXPECT_EQ(c.checks(), k.rc) << reservation_rc(c.return_code);
    }
}

// With two limits the smaller counts: 15 days are within the group's 20 but over the user's 10. If
// one of the two is -1 the other no longer counts, so 15 days pass although the group allows 3.
TEST_F(ReservationChange, TheExpirationLimitOfARecurringReservation) {
    cmReservation *daily = reservation({"cha"}, 7200, 1800, Reservation::WAITING, 86400);
    struct Case {
        const char *what;
        int64_t user_limit, group_limit;
        int64_t after_first;
        int rc;
    } cases[] = {
        {"within both limits", 10 * 86400, 20 * 86400, 5 * 86400, 0},
        {"beyond the smaller limit", 10 * 86400, 20 * 86400, 15 * 86400, -37},
        {"one without a limit lifts it", -1, 3 * 86400, 15 * 86400, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        user(owner)->max_reservation_expiration = k.user_limit;
        grouprec(group)->max_reservation_expiration = k.group_limit;
        Change c(daily->id(), owner, 1);
        // The limit is measured from the first occurrence of the schedule, so the request is built
        // from there and not from the current time.
        c.expiration = daily->_schedule.firstTime() + k.after_first;
        EXPECT_EQ(c.checks(), k.rc) << reservation_rc(c.return_code);
    }
    user(owner)->max_reservation_expiration = -1;
    grouprec(group)->max_reservation_expiration = -1;
}

// A step may be submitted just before the request that names it, so the look-up is repeated for a
// while before the step counts as missing. Once found, it must belong to the requester, unless an
// administrator asks, and must not be coscheduled.
TEST_F(ReservationChange, TheNamedStepIsWaitedForAndChecked) {
    cmJob *job = cmtest::newJob(P(), 'w', n);
    cmStep *plain = cmtest::newStep(job, 0, 'w', n);
    cmStep *cosched = cmtest::newStep(job, 1, 'w', n);
    // Set before the step is admitted, so it enters the queues already coscheduled.
    cosched->stepVars()->_flags |= StepVars::SV_COSCHEDULE;
    for (cmStep *s : {plain, cosched}) {
        cmtest::join_and_admit(P(), job, s);
    }
    // The owner is taken from the job before the reservation is made, because reservation() copies
    // this member. Step and reservation then have the same owner, who needs a limit as in SetUp.
    owner = S(cm_job_owner(job));
    user(owner)->max_reservations = 5;
    cmReservation *r = reservation({"cha"});

    Change third(r->id(), owner, 0);
    third.resource_type = 9;
    third.job_step = plain->id();
    third.found_at = 3;
    // The result is the number of the look-up that found the step.
    EXPECT_EQ(third.waitForStep(), 3);
    EXPECT_EQ(third.lookups, 3);

    Change never(r->id(), owner, 0);
    never.resource_type = 9;
    never.job_step = plain->id();
    never.found_at = 99;
    EXPECT_EQ(never.waitForStep(), 0);
    // The wait gives up after ten look-ups and returns 0. The check that follows looks once more,
    // still finds nothing and answers -15.
    EXPECT_EQ(never.lookups, 10);
    EXPECT_EQ(never.checkRequest(), -15);

    struct Case {
        const char *what;
        int admin;
        cmStep *step;
        const char *requester;  // null: the owner
        int rc;
    } cases[] = {
        {"the owner's step", 0, plain, nullptr, 0},
        {"another user's step, by an administrator", 1, plain, "chstranger", 0},
        {"a coscheduled step", 0, cosched, nullptr, -32},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Change c(r->id(), k.requester != nullptr ? std::string(k.requester) : owner, k.admin);
        c.resource_type = 9;
        c.job_step = k.step->id();
        EXPECT_EQ(c.checkRequest(), k.rc);
    }
    // Owning the reservation is not owning the step.
    r->_owner = "chresowner";
    Change foreign(r->id(), "chresowner", 0);
    foreign.resource_type = 9;
    foreign.job_step = plain->id();
    // This requester passes as owner of the reservation and is refused because of the step.
    EXPECT_EQ(foreign.checkRequest(), -19);
    r->_owner = owner.c_str();
    // Both steps were admitted to the process's queues, so they are terminated before the
    // references are released.
    for (cmStep *s : {plain, cosched}) {
        cmtest::terminate_step(P(), s);
        s->rel_ref("test");
    }
}

// ---- the change on machines ----------------------------------------------------------

TEST_F(ReservationChange, ADurationChangeKeepsItsFreeHosts) {
    // The third machine is free as well and must not be taken: the reservation's own hosts are
    // still good for the longer window, and 1800 + 1800 gives 3600 s.
    machine();
    machine();
    machine();
    cmReservation *r = reservation({name(0), name(1)});
    Change c(r->id(), owner, 0);
    c.duration_type = 3;
    c.duration = 1800;
    ASSERT_EQ(apply(c), 0) << reservation_rc(c.return_code);
    EXPECT_EQ(r->_duration, 3600);
    EXPECT_EQ(names(r->_machine_names), (std::vector<std::string>{name(0), name(1)}));
    EXPECT_EQ(S(r->_owner), owner);
}

TEST_F(ReservationChange, AShiftOfTheStartMovesTheReservationWithItsHosts) {
    machine();
    cmReservation *r = reservation({name(0)});
    // Read before the change, which overwrites it.
    const int64_t start = r->_start_time;
    Change c(r->id(), owner, 0);
    c.start_time_type = 1;
    c.start_time = 900;
    ASSERT_EQ(apply(c), 0) << reservation_rc(c.return_code);
    EXPECT_EQ(r->_start_time, start + 900);
    EXPECT_EQ(names(r->_machine_names), (std::vector<std::string>{name(0)}));
    // Taken by another reservation for the new window, the host is not
    // available: nothing changes.
    machines[0]->reservation_use.setReal(1);
    Change busy(r->id(), owner, 0);
    busy.start_time_type = 1;
    busy.start_time = 900;
    // The refusal comes before anything is applied, so the start is still that of the first shift.
    EXPECT_EQ(apply(busy), -13);
    EXPECT_EQ(r->_start_time, start + 900);
}

// Hosts are added all or none. With one free machine left, a request for two is refused and does
// not take that one.
TEST_F(ReservationChange, AddingNodesTakesFreeOnesOrNone) {
    machine();
    machine();
    cmMachine *taken = machine();
    cmReservation *r = reservation({name(0)});
    // Marked by hand; others_busy() leaves the case's own machines alone, so the mark holds
    // through each change below.
    taken->reservation_use.setReal(1);
    Change two(r->id(), owner, 0);
    two.resource_type = 5;
    two.number_of_nodes = 2;
    EXPECT_EQ(apply(two), -13);
    EXPECT_EQ(names(r->_machine_names), (std::vector<std::string>{name(0)}));

    Change one(r->id(), owner, 0);
    one.resource_type = 5;
    one.number_of_nodes = 1;
    ASSERT_EQ(apply(one), 0) << reservation_rc(one.return_code);
    // The new host goes behind the ones the reservation already had.
    EXPECT_EQ(names(r->_machine_names), (std::vector<std::string>{name(0), name(1)}));

    // Named hosts: a busy one refuses the change.
    Change busy(r->id(), owner, 0);
    busy.resource_type = 7;
    busy.node_list_input = list({name(2)});
    EXPECT_EQ(apply(busy), -13);
    EXPECT_EQ(r->_machine_names.size(), 2);
}

// Hosts to give up are looked for from the end of the list, passing over those with a step bound
// to the reservation. Of 0, 1, 2, 3 with a step on 3, a change of -2 takes 2 and then 1, which
// leaves 0 and 3.
TEST_F(ReservationChange, RemovingNodesTakesTheLastOnesWithoutBoundSteps) {
    for (int i = 0; i < 4; ++i) machine();
    cmReservation *r = reservation({name(0), name(1), name(2), name(3)});
    bound_step_on(machines[3], r);
    Change two(r->id(), owner, 0);
    two.resource_type = 5;
    two.number_of_nodes = -2;
    ASSERT_EQ(apply(two), 0) << reservation_rc(two.return_code);
    EXPECT_EQ(names(r->_machine_names), (std::vector<std::string>{name(0), name(3)}));

    // Too few without bound steps: nothing is removed.
    bound_step_on(machines[0], r);
    Change one(r->id(), owner, 0);
    one.resource_type = 5;
    one.number_of_nodes = -1;
    // Both remaining hosts now have a bound step, so not even one can be given up.
    EXPECT_EQ(apply(one), -19);
    EXPECT_EQ(names(r->_machine_names), (std::vector<std::string>{name(0), name(3)}));
}

TEST_F(ReservationChange, DeletingHosts) {
    machine();
    machine();
    const std::string unknown = "chgone" + std::to_string(n);
    // The third host is just a name, as when a machine has left the pool while a reservation still
    // lists it.
    cmReservation *r = reservation({name(0), name(1), unknown});
    bound_step_on(machines[1], r);
    Change running(r->id(), owner, 0);
    running.resource_type = 8;
    running.node_list_input = list({name(1)});
    // Naming the host does not get round the rule for bound steps: it is refused, and the list
    // keeps its three hosts.
    EXPECT_EQ(apply(running), -19);
    EXPECT_EQ(r->_machine_names.size(), 3);

    // A host without a machine record goes by its name.
    Change gone(r->id(), owner, 0);
    gone.resource_type = 8;
    gone.node_list_input = list({name(0), unknown});
    ASSERT_EQ(apply(gone), 0) << reservation_rc(gone.return_code);
    EXPECT_EQ(names(r->_machine_names), (std::vector<std::string>{name(1)}));
}

TEST_F(ReservationChange, ANewCountAndANewHostList) {
    for (int i = 0; i < 3; ++i) machine();
    // Starts with the machine of the lowest rank, so the result shows that keeping an own host
    // comes before rank.
    cmReservation *r = reservation({name(2)});
    Change count(r->id(), owner, 0);
    count.resource_type = 4;
    count.number_of_nodes = 2;
    // Of the two other free machines, 0 ranks before 1 and is the one added.
    ASSERT_EQ(apply(count), 0) << reservation_rc(count.return_code);
    // Its own host first, then by rank.
    EXPECT_EQ(names(r->_machine_names), (std::vector<std::string>{name(2), name(0)}));

    Change hosts(r->id(), owner, 0);
    hosts.resource_type = 6;
    hosts.node_list_input = list({name(1)});
    ASSERT_EQ(apply(hosts), 0) << reservation_rc(hosts.return_code);
    // The list replaces the hosts: 2 and 0 are given up, and 1, which was not held before, is
    // taken.
    EXPECT_EQ(names(r->_machine_names), (std::vector<std::string>{name(1)}));

    Change unknown(r->id(), owner, 0);
    unknown.resource_type = 6;
    unknown.node_list_input = list({"chnosuchhost"});
    // The code differs from the -13 of a known host that is busy, and the hosts stay as they were.
    EXPECT_EQ(apply(unknown), -11);
    EXPECT_EQ(names(r->_machine_names), (std::vector<std::string>{name(1)}));
}

// A change of an active reservation that fails after the preparation
// leaves its machines held as they were and its planned allocations where
// they were.
TEST_F(ReservationChange, AFailureRestoresAnActiveReservation) {
    machine();
    machine();
    cmReservation *r = reservation({name(0), name(1)}, -60, 7200, Reservation::ACTIVE);
    // Checks the starting point: entering the reservation as ACTIVE has marked its machines as
    // held under its id, so the same values after the failure mean something.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(machines[i]->reservation_use.getReal(), 1);
        ASSERT_EQ(S(machines[i]->reserved_by_id), S(r->id()));
    }
    // A planned allocation of its own, as an occurrence keeps one.
    ReservationAllocation *own = nullptr;
    {
        // The list of allocations is shared with the scheduler, so it is changed under the queues
        // lock. The start a day later sets this one apart from the reservation's present window.
        cmtest::UpdateQueuesLock l(P());
        own = new ReservationAllocation(r);
        own->explicit_alloc = true;
        own->startTime = static_cast<long>(r->_start_time + 86400);
        P()._resource_allocations.insert(own);
    }
    Change c(r->id(), owner, 1);
    // Five more nodes are asked for and none is free, so the request passes the checks and fails
    // at the choice of machines.
    c.resource_type = 5;
    c.number_of_nodes = 5;
    EXPECT_EQ(apply(c), -13);
    // Hold and holder are checked separately: a machine marked as held under an empty or foreign
    // id would not be this reservation's.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(name(i));
        EXPECT_EQ(machines[i]->reservation_use.getReal(), 1);
        EXPECT_EQ(S(machines[i]->reserved_by_id), S(r->id()));
    }
    EXPECT_EQ(names(r->_machine_names), (std::vector<std::string>{name(0), name(1)}));
    EXPECT_TRUE(r->_include_first_occurrence);
    // Nothing may remain set aside once the change is over, whether it failed or not.
    EXPECT_EQ(change_resource_list().size(), 0);
    {
        // Looks for the very object inserted above and not one like it. It is deleted just when
        // found, after it is out of the list, so the list keeps no pointer to it.
        cmtest::UpdateQueuesLock l(P());
        SimpleVector<ResourceAllocation *> &list = P()._resource_allocations;
        int at = -1;
        for (int i = 0; i < list.size(); ++i)
            if (list[i] == own) at = i;
        EXPECT_GE(at, 0);
        if (at >= 0) {
            list.remove(at);
            delete own;
        }
    }
    // Its own machines count as free for it: one more is added.
    machine();
    Change more(r->id(), owner, 1);
    more.resource_type = 5;
    more.number_of_nodes = 1;
    ASSERT_EQ(apply(more), 0) << reservation_rc(more.return_code);
    EXPECT_EQ(names(r->_machine_names), (std::vector<std::string>{name(0), name(1), name(2)}));
    // The added machine is held at once as well, because the reservation is already active.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(machines[i]->reservation_use.getReal(), 1) << name(i);
}

// Type 11 replaces the user list, 12 adds to it and 13 deletes from it; 14, 15 and 16 do the same
// for groups.
TEST_F(ReservationChange, UsersModesAndBinding) {
    cmReservation *r = reservation({"cha"});
    r->_users = list({"u1", "u2"});
    Change add(r->id(), owner, 0);
    add.user_list_type = 12;
    // "u1" is already in the list and must not appear twice; "u3" goes to the end.
    add.user_list = list({"u3", "u1"});
    add.shared_mode = 1;
    add.binding_method = 8;
    ASSERT_EQ(apply(add), 0) << reservation_rc(add.return_code);
    EXPECT_EQ(names(r->_users), (std::vector<std::string>{"u1", "u2", "u3"}));
    // The binding replaces the old one: FIRM is gone and SOFT is set, while the shared mode comes
    // on top.
    EXPECT_EQ(r->_flags, Reservation::MODE_SHARED | Reservation::MODE_SOFT);

    Change del(r->id(), owner, 0);
    del.user_list_type = 13;
    del.user_list = list({"u2"});
    // A mode of 0 clears the flag, which is different from not asking. The binding is not named in
    // this request and stays SOFT.
    del.shared_mode = 0;
    del.remove_on_idle_mode = 1;
    ASSERT_EQ(apply(del), 0);
    EXPECT_EQ(names(r->_users), (std::vector<std::string>{"u1", "u3"}));
    EXPECT_EQ(r->_flags, Reservation::MODE_REMOVE_ON_IDLE | Reservation::MODE_SOFT);

    Change repl(r->id(), owner, 0);
    repl.user_list_type = 11;
    repl.user_list = list({"u9"});
    ASSERT_EQ(apply(repl), 0);
    EXPECT_EQ(names(r->_users), (std::vector<std::string>{"u9"}));

    // Groups the same way; the last change is the administrator's.
    r->_groups = list({"g1"});
    // Taken before the group changes, as the lower bound for the modify time checked at the end.
    const int64_t before = time(nullptr);
    Change groups(r->id(), "chadmin", 1);
    groups.group_list_type = 15;
    groups.group_list = list({"g2"});
    ASSERT_EQ(apply(groups), 0);
    EXPECT_EQ(names(r->_groups), (std::vector<std::string>{"g1", "g2"}));
    Change fewer(r->id(), "chadmin", 1);
    fewer.group_list_type = 16;
    fewer.group_list = list({"g1"});
    ASSERT_EQ(apply(fewer), 0);
    EXPECT_EQ(names(r->_groups), (std::vector<std::string>{"g2"}));
    Change other(r->id(), "chadmin", 1);
    other.group_list_type = 14;
    other.group_list = list({"g7", "g8"});
    ASSERT_EQ(apply(other), 0);
    EXPECT_EQ(names(r->_groups), (std::vector<std::string>{"g7", "g8"}));
    EXPECT_EQ(S(r->_modified_by), "chadmin");
    EXPECT_GE(r->_modify_time, before);
}

// A whole recurring reservation: when its hosts are free for every
// occurrence up to the conflicts seen, it keeps them and records no
// alternates; when another reservation takes a host for a later
// occurrence, that occurrence gets other hosts of its own.
TEST_F(ReservationChange, ARecurringReservationsLaterOccurrenceGetsOtherHosts) {
    machine();
    machine();
    cmReservation *hourly = reservation({name(0)}, 7200, 1800, Reservation::WAITING, 3600);
    // Read from the occurrence, since the start was moved to the full minute when the schedule was
    // made.
    const int64_t first = hourly->_current_occurrence->_start_time;
    Change free(hourly->id(), owner, 1);
    free.duration_type = 2;
    free.duration = 1200;
    ASSERT_EQ(apply(free), 0) << reservation_rc(free.return_code);
    EXPECT_EQ(hourly->_duration, 1200);
    EXPECT_EQ(names(hourly->_machine_names), (std::vector<std::string>{name(0)}));
    // No occurrence needs hosts of its own, so no alternates are kept.
    EXPECT_TRUE(hourly->_setup_starts.empty());
    ASSERT_NE(hourly->_current_occurrence, nullptr);
    // The new duration reaches the current occurrence too, not just the recurring record.
    EXPECT_EQ(hourly->_current_occurrence->_duration, 1200);

    // Another reservation holds the host during the second occurrence. It
    // is made that far ahead and then moved to the occurrence's start: made
    // to start now, its setup time would be past and the setup queue's
    // thread could set it up (and take the host) before the move.
    cmReservation *other = reservation({name(0)}, 7200 + 3600, 600);
    {
        cmtest::UpdateQueuesLock l(P());
        // The start is changed while the reservation is out of its set-up queue, and it is entered
        // again with the new time, all under one lock so that no thread sees a step in between.
        res_queue_out(P().reservationSetupQueue, other, "reservationsetupqueue");
        other->setReservationStartTime(first + 3600, 0);
        res_queue_in(P().reservationSetupQueue, other, "reservationsetupqueue");
    }
    Change taken(hourly->id(), owner, 1);
    taken.duration_type = 2;
    taken.duration = 1800;
    ASSERT_EQ(apply(taken), 0) << reservation_rc(taken.return_code);
    // The conflict lies in the second occurrence, so the hosts of the reservation as a whole stay
    // the same.
    EXPECT_EQ(names(hourly->_machine_names), (std::vector<std::string>{name(0)}));
    // One alternate is kept, for the start at first + 3600, and it names the free machine 1. The
    // two lists go together by index, and the size is asserted before either is read at 0.
    ASSERT_EQ(hourly->_setup_starts.size(), 1u);
    EXPECT_EQ(hourly->_setup_starts[0], first + 3600);
    ASSERT_NE(hourly->_setup_machines[0], nullptr);
    EXPECT_EQ(names(*hourly->_setup_machines[0]), (std::vector<std::string>{name(1)}));
}

// Nodes fit for a job step: the reservation takes the machines the step
// would run on, and the steps of the job that ask for the reservation
// ("MAKERES") are bound to it; a Vel Quon step of the job is not and says
// why; a step that asks for nothing stays as it is.
TEST_F(ReservationChange, ByJobStepTheStepsMachinesAndTheJobsStepsBound) {
    // Four steps of one job: 0 and 1 ask for the reservation, 2 does not, and 3 asks but has the
    // Vel Quon type. Just 0 and 1 end up bound.
    machine();
    machine();
    cmJob *job = cmtest::newJob(P(), 's', n);
    std::vector<cmStep *> steps;
    for (int i = 0; i < 4; ++i) {
        cmStep *s = cmtest::newStep(job, i, 's', n);
        // 600 s fit into the reservation's 1800 s.
        s->stepVars()->_wall_clock_limit.set_hard(600);
        s->addNode(cmtest::simpleNode(1, 1, 1));
        cmtest::join_and_admit(P(), job, s);
        // Each machine must let steps of this class run, or none could be chosen for the step.
        // This is done after the step is admitted, as the class record is read from it.
        for (cmMachine *m : machines) {
            CM_MACHINE_LOCK(m);
            m->get_runclass(s->_class_rec)->max = 4;
            CM_MACHINE_UNLOCK(m);
        }
        steps.push_back(s);
    }
    for (int i : {0, 1, 3}) steps[static_cast<size_t>(i)]->_requested_reservation_id = "MAKERES";
    steps[3]->_job_type = cmStep::JOB_TYPE_VELQUON;
    // The owner must be set before reservation() copies it, so that the request may name the step.
    owner = S(cm_job_owner(job));
    user(owner)->max_reservations = 5;
    cmReservation *r = reservation({name(1)});

    Change c(r->id(), owner, 0);
    c.resource_type = 9;
    c.job_step = steps[0]->id();
    ASSERT_EQ(apply(c), 0) << reservation_rc(c.return_code);
    // The step needs one node, so the reservation has one host; which of the two machines it is,
    // is left open.
    EXPECT_EQ(names(r->_machine_names).size(), 1u);
    for (int i : {0, 1}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(S(steps[static_cast<size_t>(i)]->_reservation_id), S(r->id()));
        // Binding 4, since the reservation is firm. The request is cleared once it is met, so the
        // step does not ask again.
        EXPECT_EQ(steps[static_cast<size_t>(i)]->_reservation_binding, 4);
        EXPECT_EQ(steps[static_cast<size_t>(i)]->_requested_reservation_id.length(), 0);
    }
    EXPECT_EQ(steps[2]->_reservation_id.length(), 0);
    EXPECT_EQ(steps[3]->_reservation_id.length(), 0);
    // The step that cannot be bound is told why, while the change as a whole still succeeds.
    EXPECT_EQ(
        S(steps[3]->_schedule_messages),
        "The requested reservation ID of this job step is MAKERES. This Vel Quon step cannot be bound to "
        "non-VQ reservation " +
            S(r->id()) + ".\n");

    // A step that is no longer waiting cannot choose the machines.
    cmtest::move_step(P(), steps[2], Step::COMPLETED);
    Change running(r->id(), owner, 0);
    running.resource_type = 9;
    running.job_step = steps[2]->id();
    EXPECT_EQ(apply(running), -16);
    // Step 2 was moved on by hand and its state may differ from the others, so a step already
    // terminated is not terminated again; each reference is released either way.
    for (cmStep *s : steps) {
        if (s->state() != Step::TERMINATED) cmtest::terminate_step(P(), s);
        s->rel_ref("test");
    }
}

// ---- the transaction on its stream ---------------------------------------------------

// The request as the library sends it, the reply as the command reads it:
// the record read (the request's fields, a new schedule among them), the
// change applied and answered 0; a record that is no request is answered
// -5 and changes nothing.
TEST_F(ReservationChange, TheRequestIsReadAndAnsweredOnItsStream) {
    // With its host free, the longer duration in the request can be met.
    machine();
    cmReservation *r = reservation({name(0)});
    // Encodes the request into one stream, hands its bytes to the transaction through another and
    // reads the reply from there. Returns the code of the reply and the reservation id that the
    // transaction has read.
    auto run = [&](Element *request) {
        CvMemStream out;
        out.encode();
        EXPECT_TRUE(Element::route_encode(out, request));
        out.endofrecord(true);
        const std::string bytes(out.data(), out.size());
        CvMemStream in(bytes.data(), bytes.size());
        // The id starts out empty, so the one returned below can only have come from the stream.
        Change c(string(), owner, 0);
        c.setStream(&in);
        // do_command() is called directly and not through apply(), so the other machines are made
        // busy here.
        others_busy();
        c.do_command();
        c.setStream(nullptr);
        // The reply follows the request's bytes.
        EXPECT_GT(in.size(), bytes.size());
        // The reply is appended to the stream that carried the request, so reading starts at the
        // length of the request.
        CvMemStream answer(in.data() + bytes.size(), in.size() - bytes.size());
        answer.decode();
        // 99 is none of the codes expected here, so a reply that was not read cannot pass for
        // success.
        int code = 99;
        EXPECT_TRUE(answer.route(code));
        return std::make_pair(code, std::string(c.reservation_id.chars() ? c.reservation_id.chars() : ""));
    };
    CvChangeReservationParms req;
    req.reservation_id = r->id();
    req.duration_type = CvChangeReservationParms::DURATION_ADD;
    req.duration = 600;
    req.user_list_type = CvChangeReservationParms::RESERVATION_ADD_USERS;
    req.user_list = list({"chu1"});
    const auto done = run(&req);
    EXPECT_EQ(done.first, 0);
    EXPECT_EQ(done.second, S(r->id()));
    // 1800 + 600: the change was applied and not just answered.
    EXPECT_EQ(r->_duration, 2400);
    EXPECT_EQ(names(r->_users), (std::vector<std::string>{"chu1"}));

    // A record of another type, encoded the same way. The duration checked after it shows that the
    // refused request left the reservation alone.
    QueryParms other;
    EXPECT_EQ(run(&other).first, -5);
    EXPECT_EQ(r->_duration, 2400);
}

}  // namespace
