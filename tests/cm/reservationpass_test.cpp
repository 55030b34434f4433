// The backfill pass over the active reservations inside one process: the
// bound steps waiting in each are dispatched inside it, then SHARED and
// REMOVE_ON_IDLE decide what becomes of it; the occurrence gate of a step
// bound to a recurring reservation; the reservation-end test of a
// firm-bound step.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cm_testutil.h"

#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/Scheduler.h"
#include "cm/tx/ScheddOrders.h"
#include "cvapi/model/SchedulingReasons.h"
#include "cvapi/model/VirtualSpaces.h"

namespace {

// Codes of the orders sent, in the order sent. The list lives as long as the process, so a test
// that counts orders clears it first.
std::vector<int> &sent() {
    static std::vector<int> codes;
    return codes;
}

// Takes over the order: the code is read before the delete, since tx is gone afterwards.
int keep_order(cmMachine *, OutboundTransAction *tx, int) {
    sent().push_back(tx->transactionCode());
    delete tx;
    return 1;
}

// Built once, on first use, and shared by the tests here, so each test must take its own
// reservations out again.
cm &process() {
    static cm *p = [] {
        // The observer is set before the process is made, so even an order sent while it starts up
        // would land in sent().
        cm_set_order_observer(keep_order);
        cm *made = cmtest::newScheduledProcess("cm-resvpass",
                                               "SCHEDULER_TYPE = BACKFILL\nCORV_ADMIN = root\n", new Hard());
        // The reservations' job queue daemon, whom their orders go to.
        cmMachine::get_machine(string("ph"), "test");
        return made;
    }();
    return *p;
}

// Relies on process() having been made with a Hard; with another scheduler type the cast would
// yield null.
Hard &hard() { return *dynamic_cast<Hard *>(process()._scheduler); }

// The "ph" prefix matches the machine made in process() and the _schedd_host set in active(); the
// unique number keeps ids from colliding in the global path.
std::string fresh_id() { return "ph." + std::to_string(cmtest::unique_number()) + ".r"; }

// An active reservation in the process's trees and queues (one reference,
// the test's).
cmReservation *active(int mode, int64_t start, int duration) {
    // The reservation is filled in completely, state included, before it is enqueued. The caller
    // ends its life with forget() and then rel_ref("test").
    cm &p = process();
    cmReservation *r = new cmReservation(string(fresh_id().c_str()));
    r->get_ref("test");
    r->_schedd_host = "ph";
    r->_owner = "root";
    r->_start_time = start;
    r->_setup_time = 60;
    r->_duration = duration;
    // MODE_FIRM is set in each reservation made here, so a mode of 0 means neither SHARED nor
    // REMOVE_ON_IDLE, not flags of zero.
    r->_flags = mode | Reservation::MODE_FIRM;
    r->_state = Reservation::ACTIVE;
    cmtest::UpdateQueuesLock l(p);
    enqueue_reservation(r, false);
    return r;
}

// Undoes the enqueue of active(). It also runs for a reservation that the pass has cancelled and
// already taken out of the active path. The caller's reference stays and is released afterwards.
void forget(cmReservation *r) {
    cm &p = process();
    cmtest::UpdateQueuesLock l(p);
    res_queue_out(p.reservationStartQueue, r, "reservationstartqueue");
    res_queue_out(p.reservationEndQueue, r, "reservationendqueue");
    res_queue_out(p.reservationRemoveQueue, r, "reservationremovequeue");
    p.active_reservation_path.dequeue(r);
    string key = r->id();
    p.global_reservation_path.dequeue(&key);
}

// A job of one step, "pj<n>.0", bound to the reservation id given. The tests use binding 4 for
// firm and 8 for soft. The step enters no queue here; the caller puts it where the case needs it
// and releases the "test" reference.
cmStep *bound_step(const std::string &rid, int binding, int wall = 60) {
    cmJob *job = new cmJob();
    job->set_id(string(("pj" + std::to_string(cmtest::unique_number())).c_str()));
    job->set_owner("root");
    cmStep *s = new cmStep();
    s->set_id(job->id() + ".0");
    s->get_ref("test");
    job->addStep(s);
    s->_cm_job = job;
    s->_reservation_id = string(rid.c_str());
    s->_reservation_binding = binding;
    // Hard and soft limit are equal, so the end time computed for the step is the same whichever
    // of the two is read.
    s->stepVars()->_wall_clock_limit.set_hard(wall);
    s->stepVars()->_wall_clock_limit.set_soft(wall);
    return s;
}

// Asks the tree and not _state, so a test can check the two separately.
bool is_active(cmReservation *r) { return process().active_reservation_path.find(r) != nullptr; }

// Each row makes a fresh reservation, runs one pass and compares the result, the state, the orders
// sent and the log. A waiting step blocks sharing, a waiting or running step blocks removal, and
// when both modes would apply the removal wins.
TEST(ReservationPass, SharedAndRemoveOnIdleDecideByTheBoundSteps) {
    cm &p = process();
    const int64_t now = time(nullptr);
    const int S = Reservation::MODE_SHARED, I = Reservation::MODE_REMOVE_ON_IDLE;
    const struct {
        const char *what;
        int mode;
        bool waiting, running;
        int state_after;
        // What do_dispatching_reservation returns: true in the rows where the reservation was
        // shared or cancelled.
        bool freed;
        int changes_sent;
        int removes_sent;  // to the daemon, which keeps a copy of each reservation
    } cases[] = {
        {"SHARED with only running steps is shared", S, false, true, Reservation::ACTIVE_SHARED, true, 1, 0},
        {"SHARED with a waiting step stays", S, true, false, Reservation::ACTIVE, false, 0, 0},
        {"REMOVE_ON_IDLE with a running step stays", I, false, true, Reservation::ACTIVE, false, 0, 0},
        {"REMOVE_ON_IDLE and idle is cancelled", I, false, false, Reservation::CANCEL, true, 0, 1},
        {"both and idle is cancelled, not shared", S | I, false, false, Reservation::CANCEL, true, 0, 1},
        {"neither mode: nothing happens", 0, false, false, Reservation::ACTIVE, false, 0, 0},
    };
    for (const auto &c : cases) {
        // Started 10 s ago and lasting an hour, so its end cannot come during the case.
        cmReservation *r = active(c.mode, now - 10, 3600);
        ASSERT_TRUE(is_active(r)) << c.what;
        // Read after the enqueue, so the comparison below counts just the updates made by the
        // pass.
        const int updates = r->_update_count;
        cmStep *w = nullptr, *run = nullptr;
        if (c.waiting) {
            // Just arrived: the pass inside the reservation leaves it.
            w = bound_step(r->id().chars(), 4);
            w->setCmFlag(cmStep::CM_JUST_ARRIVED);
            r->reswaitpath.enqueue(w);
        }
        if (c.running) {
            // The step is put in the running path by hand and runs on no machine; being in that
            // path is what makes the reservation count as in use.
            run = bound_step(r->id().chars(), 4);
            run->_state = Step::RUNNING;
            r->resrunningstepspath.enqueue(run);
        }
        // Cleared after the enqueue, so the counts below cover the pass alone.
        sent().clear();
        cmtest::LogCapture log(D_RESERVATION | D_NEGOTIATE | D_ALWAYS);
        bool freed;
        {
            cmtest::UpdateQueuesLock l(p);
            // A deadline of 0 does not stop the pass; the next test shows that 1 does.
            long deadline = 0;
            freed = hard().do_dispatching_reservation(deadline);
        }
        EXPECT_EQ(freed, c.freed) << c.what;
        EXPECT_EQ(r->_state, c.state_after) << c.what;
        // Code 124 is counted as the change order and 125 as the remove order.
        EXPECT_EQ(std::count(sent().begin(), sent().end(), 124), c.changes_sent) << c.what;
        EXPECT_EQ(std::count(sent().begin(), sent().end(), 125), c.removes_sent) << c.what;
        // The count rises by one exactly in the rows that leave ACTIVE: sharing and cancelling are
        // one update each, and a pass that decides nothing adds none.
        EXPECT_EQ(r->_update_count, updates + (c.state_after == Reservation::ACTIVE ? 0 : 1)) << c.what;
        const bool cancelled = c.state_after == Reservation::CANCEL;
        EXPECT_EQ(is_active(r), !cancelled) << c.what;
        // For the row with both modes this shows that the sharing branch was not entered on the
        // way to the removal.
        if (cancelled) {
            EXPECT_EQ(log.count("with REMOVE_ON_IDLE mode set is now idle and will be removed."), 1)
                << c.what;
            EXPECT_EQ(log.count("has no more schedulable steps and will be shared."), 0) << c.what;
        }
        // The dispatch inside the reservation is entered just when a step waits there. A running
        // step does not count, hence "with 1 steps" or no line at all.
        EXPECT_EQ(log.count("RES: Calling do_dispatching for reservation " + std::string(r->id().chars()) +
                            " with 1 steps"),
                  c.waiting ? 1 : 0)
            << c.what;
        // Each step sits in one of the two paths, or possibly in none after the pass, and is
        // dequeued from both. It leaves before its last test reference and the reservation go.
        for (cmStep *s : {w, run}) {
            if (s == nullptr) continue;
            r->reswaitpath.dequeue(s);
            r->resrunningstepspath.dequeue(s);
            s->rel_ref("test");
        }
        forget(r);
        r->rel_ref("test");
    }
}

// The reservation is idle with REMOVE_ON_IDLE, which the test above shows being cancelled. Here it
// must stay ACTIVE, so what stops the pass is the deadline.
TEST(ReservationPass, APassedDeadlineStopsBeforeTheNextReservation) {
    cm &p = process();
    cmReservation *r = active(Reservation::MODE_REMOVE_ON_IDLE, time(nullptr) - 10, 3600);
    cmtest::LogCapture log(D_ALWAYS | D_NEGOTIATE | D_RESERVATION);
    {
        cmtest::UpdateQueuesLock l(p);
        long deadline = 1;  // long past
        EXPECT_FALSE(hard().do_dispatching_reservation(deadline));
    }
    EXPECT_EQ(r->_state, Reservation::ACTIVE);
    EXPECT_GE(log.count("reservation steps"), 1);
    forget(r);
    r->rel_ref("test");
}

// The number after the reservation's id names the occurrence a step waits for. With "ph.7.r" at
// occurrence 2, a firm step naming "ph.7.r.3" waits because 3 is still to come, while ".2" and
// ".1" may run. A soft step is not held back unless it is a recurring step.
TEST(ReservationPass, TheOccurrenceGate) {
    // The process must exist before the reservations and steps are made.
    process();
    cmReservation *rec = new cmReservation(string(fresh_id().c_str()));
    rec->get_ref("test");
    // The gate is handed the reservation as an argument, so these two are not enqueued and need no
    // forget(), just the release of their references.
    rec->_recurring = true;
    rec->_occurrence_id = 2;  // C
    cmReservation *once = new cmReservation(string(fresh_id().c_str()));
    once->get_ref("test");
    const std::string base = rec->id().chars();
    const struct {
        const char *what;
        cmReservation *inside;
        std::string step_rid;
        int binding;
        bool recurring_step;
        bool may_run;
    } cases[] = {
        {"firm, occurrence 3 named, 2 now: waits", rec, base + ".3", 4, false, false},
        {"soft, occurrence 3 named, 2 now: runs", rec, base + ".3", 8, false, true},
        {"a recurring step counts as firm", rec, base + ".3", 8, true, false},
        {"occurrence 2 named: runs", rec, base + ".2", 4, false, true},
        {"occurrence 1 named: runs", rec, base + ".1", 4, true, true},
        {"no occurrence named: runs", rec, base, 4, false, true},
        {"a one-time reservation: runs", once, base + ".3", 4, false, true},
        {"outside a reservation: runs", nullptr, base + ".3", 4, false, true},
    };
    for (const auto &c : cases) {
        cmStep *s = bound_step(c.step_rid, c.binding);
        s->_recurring_step = c.recurring_step;
        EXPECT_EQ(hard().arrivedOccurrenceDispatchingTime(s, c.inside), c.may_run) << c.what;
        s->rel_ref("test");
    }
    rec->rel_ref("test");
    once->rel_ref("test");
}

// The reservation has 300 s left: a wall clock limit of 100 s fits and one of 1000 s does not, but
// only a firm binding to a named reservation makes that count.
TEST(ReservationPass, AFirmBoundStepMustEndWithItsReservation) {
    cm &p = process();
    const int64_t now = time(nullptr);
    cmReservation *r = active(0, now - 100, 400);  // ends in 300 s
    // Taken after active() and released before forget(), which both take the queues lock
    // themselves. The release below runs in the reverse order.
    p.serverpath.lock().p();
    p.update_queues_lock.p();
    // The same clock reading places the reservation and starts the virtual spaces, so the 300 s do
    // not drift between the two.
    Hard::resetVirtualSpaces(now);
    const struct {
        const char *what;
        int binding, wall;
        bool bound, fits;
    } cases[] = {
        {"firm, ends in time", 4, 100, true, true},
        {"firm, outlasts the reservation", 4, 1000, true, false},
        {"soft, outlasts it", 8, 1000, true, true},
        {"not bound", 4, 1000, false, true},
    };
    for (const auto &c : cases) {
        // The unbound row keeps binding 4 and leaves the reservation id empty: without an id the
        // binding has no effect.
        cmStep *s = bound_step(c.bound ? std::string(r->id().chars()) : std::string(), c.binding, c.wall);
        // The reasons are shared by the whole process; one left from the row before would be found
        // again in the next.
        SchedulingReasons::reasons.clear();
        EXPECT_EQ(hard().stepWCLLessThanReservationDuration(s, 0), c.fits) << c.what;
        // The reasons are joined so that the text is found in whichever entry holds it. It must be
        // there exactly when the step does not fit.
        string all;
        for (const string &t : SchedulingReasons::reasons) all += t;
        EXPECT_EQ(std::string(all.chars()).find("Step end time is beyond its reservation's end time.") !=
                      std::string::npos,
                  !c.fits)
            << c.what;
        s->rel_ref("test");
    }
    SchedulingReasons::reasons.clear();
    p.update_queues_lock.v();
    p.serverpath.lock().v();
    forget(r);
    r->rel_ref("test");
}

// The reservation a refused machine is told it would overlap: the first
// active reservation (by start, then id) naming it, the same whether asked
// by walking the active reservations or through a lookup made once for a
// machine walk; a lookup sees the reservations as they were at its first
// question, and once it ends the walk sees changes again.
TEST(ReservationPass, AMachineOverlapsTheFirstActiveReservationNamingIt) {
    const int64_t now = time(nullptr);
    cmReservation *late = active(0, now - 10, 3600);
    cmReservation *early = active(0, now - 20, 3600);
    cmReservation *tie = active(0, now - 10, 3600);  // `late`'s start: the id decides
    // Ids compare as text and not as numbers: "ph.10.r" comes before "ph.9.r". The order of
    // creation therefore does not tell which of the two is first.
    cmReservation *first_of_tie = strcmp(late->id().chars(), tie->id().chars()) < 0 ? late : tie;
    const std::string tag = std::to_string(cmtest::unique_number());
    auto name = [&](const char *m) { return string((std::string("ov") + m + tag).c_str()); };
    // Machine "b" is in all three, "c" in early and tie, "f" in late and tie, "a" and "d" in one
    // each, and "e" in none, so each rule of the order decides at least one row.
    for (const char *m : {"a", "b", "f"}) late->_machine_names.insert(name(m));
    for (const char *m : {"b", "c"}) early->_machine_names.insert(name(m));
    for (const char *m : {"f", "c", "d", "b"}) tie->_machine_names.insert(name(m));
    const struct {
        const char *machine;
        cmReservation *expected;  // null: none
    } rows[] = {{"a", late}, {"b", early}, {"c", early}, {"d", tie}, {"f", first_of_tie}, {"e", nullptr}};
    std::vector<cmMachine *> machines;
    for (const auto &r : rows) machines.push_back(cmMachine::get_machine(name(r.machine), "test"));
    auto expected = [](cmReservation *r) { return std::string(r != nullptr ? r->id().chars() : ""); };
    for (size_t i = 0; i < machines.size(); ++i)
        EXPECT_EQ(std::string(machines[i]->getOverlapReservationID(0).chars()), expected(rows[i].expected))
            << rows[i].machine << " walked";
    {
        // While this object lives, the same call answers from the lookup. The second round asks
        // again what has already been answered.
        cmMachine::OverlapLookup lookup;
        for (int round = 0; round < 2; ++round)
            for (size_t i = 0; i < machines.size(); ++i)
                EXPECT_EQ(std::string(machines[i]->getOverlapReservationID(0).chars()),
                          expected(rows[i].expected))
                    << rows[i].machine << " looked up, round " << round;
        // A lookup made inside another must not read the reservations anew: "e" now belongs to
        // `late`, yet the answer stays empty. machines.back() is "e", the last row.
        cmMachine::OverlapLookup nested;
        late->_machine_names.insert(name("e"));
        EXPECT_EQ(std::string(machines.back()->getOverlapReservationID(0).chars()), "")
            << "as at the first question";
    }
    EXPECT_EQ(std::string(machines.back()->getOverlapReservationID(0).chars()), expected(late))
        << "walked again";

    // Later spaces: the reservation of the first allocation at the space,
    // asked directly or through a lookup.
    cm &p = process();
    VirtualSpaceTable &vs = virtual_spaces();
    // The count is shared by the process and is put back at the end. With 4, the spaces 1 to 3
    // asked below exist.
    const int saved_count = vs.spaceCount;
    vs.setSpaceCount(4);
    // Space 2 holds two allocations and `late` is inserted first, so it is the answer there,
    // whatever the ids of `late` and `tie` are.
    const struct {
        cmReservation *r;
        int space;
    } planned[] = {{late, 2}, {early, 1}, {tie, 2}};
    std::vector<ReservationAllocation *> made;
    for (const auto &a : planned) {
        ReservationAllocation *x = new ReservationAllocation(a.r);
        x->virtualSpace = a.space;
        p._resource_allocations.insert(x);
        made.push_back(x);
    }
    // Indexed by space. The loop starts at 1, so the first entry is a filler; space 3 has no
    // allocation and gives an empty id.
    const std::string at[] = {"", expected(early), expected(late), ""};
    for (int round = 0; round < 2; ++round) {
        // Made before the first question of round 1 and ended with the round; round 0 has none and
        // walks the list.
        std::unique_ptr<cmMachine::OverlapLookup> lookup(round == 1 ? new cmMachine::OverlapLookup : nullptr);
        for (int k = 1; k < 4; ++k)
            for (int twice = 0; twice < 2; ++twice)
                EXPECT_EQ(std::string(machines[0]->getOverlapReservationID(k).chars()), at[k])
                    << "V" << k << (round == 1 ? " looked up" : " walked");
    }
    // The list holds plain pointers owned by this test, so each entry is taken out before its
    // object is deleted. The search stops at the removal, which changes the list being walked.
    for (ReservationAllocation *x : made) {
        for (int i = 0; i < p._resource_allocations.size(); ++i)
            if (p._resource_allocations[i] == x) {
                p._resource_allocations.remove(i);
                break;
            }
        delete x;
    }
    // Restored after the planned allocations are gone, so none is left naming a space beyond the
    // old count.
    vs.setSpaceCount(saved_count);
    for (cmMachine *m : machines) m->rel_ref("test");
    for (cmReservation *r : {late, early, tie}) {
        forget(r);
        r->rel_ref("test");
    }
}

}  // namespace
