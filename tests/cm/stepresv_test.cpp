// Steps, machines and reservations: occurrence ids, the overlap of a
// running step with one reservation and with every reservation (one-time
// and recurring, with set-up occurrences and planned allocations), the
// step's own reservation, the machine's reservability (RESPrio), its
// readiness at a reservation's start (RESAvailability), its bound steps and
// its reservation path.
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cm_testutil.h"
#include "resv_testutil.h"

#include "cm/core/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/StartClassRec.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cvapi/base/Printer.h"
#include "cvapi/config/CvConfigTree.h"

namespace {

using cmtest::theProcess;

// Reads a configuration once; RESERVATION_PRIORITY is given per test by
// rereading with the value wanted.
void configure(const char *priority) {
    // Each directory lives (and is removed) with the program: the
    // configuration read from it stays the current one meanwhile.
    static std::vector<std::unique_ptr<cmtest::TempDir>> dirs;
    // The vector is static and grows by one with each call, so a directory made for one test is
    // still there when a later test runs. back() is the directory just added, and its path is
    // copied out before use.
    dirs.emplace_back(new cmtest::TempDir("cm-resv"));
    const std::string dir = dirs.back()->path;
    // A null priority leaves the keyword out of the configuration altogether, which is how
    // RESPrioOutcomes gets its case without one. A failed assertion returns from this helper
    // alone; the calling test carries on.
    ASSERT_TRUE(cmtest::configureIn(
        dir, cmtest::kDefaultStanzas,
        priority != nullptr ? std::string("RESERVATION_PRIORITY = ") + priority + "\n" : std::string()));
}

using CapturePrinter = cmtest::LogCapture;

cmMachine *machine(const char *name) {
    // The caller holds the "test" reference and gives it back with rel_ref("test") once the steps
    // that point at the machine have been released.
    cmMachine *m = new cmMachine();
    m->init(name);
    m->get_ref("test");
    return m;
}

// A running step on the given machines (machine list and run_mach).
cmStep *runningStep(const char *id, std::vector<cmMachine *> on, int end, const char *resv = "") {
    // The step is built by hand, without a job or a queue. `end` is an absolute time, and an empty
    // `resv` means bound to no reservation. An empty machine list is allowed: tests that look from
    // the machine's side insert the step in machine_steps themselves.
    cmStep *s = new cmStep();
    s->set_id(id);
    s->get_ref("test");
    s->set_state(Step::RUNNING);
    s->_expected_end_time = end;
    s->_reservation_id = resv;
    // One element more than there are machines, so an empty list still gives an array of one. For
    // a single machine run_mach_size is 2 while _machine_count ends at 1.
    s->run_mach = new cmMachine *[on.size() + 1];
    s->run_mach_size = static_cast<int>(on.size()) + 1;
    for (cmMachine *m : on) {
        s->addMachine(m);
        // _machine_count serves as write position and as count at once, so it has to be zero on a
        // new step for the first machine to land in run_mach[0].
        s->run_mach[s->_machine_count++] = m;
    }
    return s;
}

// Undoes runningStep. The reference goes last because it may be the last one, after which the step
// must not be touched.
void release(cmStep *s) {
    s->_machine_count = 0;
    s->clearMachines();
    s->rel_ref("test");
}

// Machines are given by name, so they need not exist as objects. The state stays as the
// constructor left it; a test that wants another sets _state before filing. The caller owns the
// "test" reference.
cmReservation *oneTime(const char *id, int64_t start, std::vector<const char *> machines) {
    cmReservation *r = new cmReservation(string(id));
    r->get_ref("test");
    r->_start_time = start;
    r->_duration = 3600;
    for (const char *m : machines) r->_machine_names.insert(string(m));
    return r;
}

// Files a reservation in cm's reservation tree (left there; the tests
// mark it COMPLETE when done so that later walks skip it).
void file(cmReservation *r) { ASSERT_EQ(theProcess().global_reservation_path.enqueue(r, &r->_id), 1); }

// An occurrence number is cut off only when it follows an "r" component and has digits: "h.12.r.0"
// gives 0, which differs from -1 for none, while "h.12.x.3" and "h.12.r." come back whole.
TEST(ReservationIds, CutOccurrenceId) {
    struct Case {
        const char *id, *base;
        int occ;
    } cases[] = {
        {"h.example.com.12.r", "h.example.com.12.r", -1},
        {"h.example.com.12.r.3", "h.example.com.12.r", 3},
        {"h.12.r.0", "h.12.r", 0},
        {"h.12.x.3", "h.12.x.3", -1},
        {"", "", -1},
        {"h.12.r.", "h.12.r.", -1},
    };
    for (const Case &c : cases) {
        // Starts at a value no case expects, so a call that left occ unwritten for an id without
        // an occurrence would fail.
        int occ = 99;
        string base = cut_occurrence_id(string(c.id), occ);
        EXPECT_STREQ(base.chars(), c.base) << c.id;
        EXPECT_EQ(occ, c.occ) << c.id;
    }
}

TEST(StepOverlap, OneTimeReservations) {
    theProcess();
    cmMachine *m1 = machine("ov-m1");
    cmMachine *m2 = machine("ov-m2");
    // Taken once, so that every start time in the table and the step's end are offsets from the
    // same instant even if the clock ticks during the test.
    const int64_t now = time(nullptr);
    cmStep *s = runningStep("ov-m1.1.0", {m1}, static_cast<int>(now + 1000));

    struct Case {
        const char *what;
        const char *rid;
        int64_t start;
        std::vector<const char *> machines;
        int state;
        const char *step_resv;
        // Seconds added to the step's end before comparing. With 1500 the end moves from now +
        // 1000 to now + 2500 and passes a start at now + 2000. With 2147483000 the sum no longer
        // fits a 32-bit int, and a wrapped, negative end would wrongly miss the reservation.
        int add_time;
        // `with` is the answer of overlapWith for this one reservation, `with_any` that of
        // overlapWithReservation over all filed ones. They part at the boundary: for a step ending
        // exactly at the start, now + 1000 on both sides, the first says true and the second
        // false.
        bool with, with_any;
    } cases[] = {
        {"shares a machine, starts before the end", "ov.1.r", now + 500, {"ov-m1"}, 0, "", 0, true, true},
        {"no machine in common", "ov.2.r", now + 500, {"ov-m2"}, 0, "", 0, false, false},
        {"starts after the end", "ov.3.r", now + 2000, {"ov-m1"}, 0, "", 0, false, false},
        {"add_time reaches it", "ov.4.r", now + 2000, {"ov-m1"}, 0, "", 1500, true, true},
        {"ends exactly at its start", "ov.5.r", now + 1000, {"ov-m1"}, 0, "", 0, true, false},
        {"ACTIVE_SHARED is ignored", "ov.6.r", now + 500, {"ov-m1"}, 3, "", 0, false, false},
        {"CANCEL is ignored", "ov.7.r", now + 500, {"ov-m1"}, 4, "", 0, false, false},
        {"the step's own reservation", "ov.8.r", now + 500, {"ov-m1"}, 2, "ov.8.r", 0, false, false},
        {"overflowing end saturates", "ov.9.r", now + 5000, {"ov-m1"}, 0, "", 2147483000, true, true},
    };
    for (const Case &c : cases) {
        cmReservation *r = oneTime(c.rid, c.start, c.machines);
        r->_state = c.state;
        file(r);
        s->_reservation_id = c.step_resv;
        EXPECT_EQ(s->overlapWith(r, c.add_time), c.with) << c.what;
        EXPECT_EQ(s->overlapWithReservation(c.add_time), c.with_any) << c.what;
        // The reservation stays in the tree, and overlapWithReservation walks the whole tree. Left
        // open, ov.1.r on ov-m1 would still be found in the next case, where no overlap is
        // expected.
        r->_state = cmReservation::COMPLETE;
        r->rel_ref("test");
    }
    // A step that is not running collides with nothing.
    cmReservation *r = oneTime("ov.10.r", now + 10, {"ov-m1"});
    file(r);
    // The reservation starts at now + 10 on the step's own machine, well before the step's end, so
    // the state alone turns the answer to false.
    s->set_state(Step::IDLE);
    EXPECT_FALSE(s->overlapWithReservation(0));
    r->_state = cmReservation::COMPLETE;
    r->rel_ref("test");
    release(s);
    m1->rel_ref("test");
    m2->rel_ref("test");
}

// A recurring reservation every 10000 s from now + 1000, lasting 3600 s,
// with its resources set up 2000 s ahead: occurrence 0 is set up on
// "rc-other"; later occurrences use the reservation's machines.
struct Recurring {
    // Kept as plain pointers that the tests change between checks. The constructor body reads
    // `now`, which its member initializer has already set by then.
    cmReservation *r;
    cmReservation *occ0;
    int64_t now = time(nullptr);
    explicit Recurring(const char *id, std::vector<const char *> machines) {
        r = oneTime(id, now + 1000, machines);
        cmtest::recur(r, 86400, -1);
        r->_setup_time = 2000;
        occ0 = new cmReservation(string(id) + ".0");
        occ0->_occurrence_id = 0;
        // Occurrence 0 starts with the reservation itself, at now + 1000. The set-up entry below
        // is filed under the same start time, which ties it to this occurrence.
        occ0->_start_time = r->_start_time;
        r->_current_occurrence = occ0;  // the reservation's reference
        Vector<string> setup(0, 5);
        setup.insert(string("rc-other"));
        r->addSetupResources(r->_start_time, &setup, string());
        r->_setup_partitions.push_back(nullptr);
    }
};

// planFor is a plain function that is called through a pointer and can capture nothing, so the
// plan it hands out travels through this global. It ignores its arguments and answers the same
// plan for each occurrence asked about.
ReservationAllocation *g_alloc = nullptr;
ReservationAllocation *planFor(cmReservation *, long) { return g_alloc; }

TEST(StepOverlap, RecurringOccurrences) {
    theProcess();
    cmMachine *m1 = machine("rc-m1");
    Recurring rec("rc.1.r", {"rc-m1"});
    file(rec.r);
    // Reaches only occurrence 0 (set up elsewhere): no overlap.
    cmStep *s = runningStep("rc-m1.1.0", {m1}, static_cast<int>(rec.now + 5000));
    // The end, now + 5000, lies past occurrence 0's start at now + 1000, and the reservation
    // itself names rc-m1. The answer is still false, because an occurrence that has been set up
    // counts with its set-up machines, here rc-other.
    EXPECT_FALSE(s->overlapWith(rec.r, 0));
    EXPECT_FALSE(s->overlapWithReservation(0));
    // Reaches occurrence 1 too, which shares rc-m1.
    {
        CapturePrinter cap(D_RESERVATION);
        // Adding 90000 s moves the end to now + 95000, beyond now + 1000 + 86400 = now + 87400,
        // where occurrence 1 starts. No set-up entry exists for that one, so the reservation's own
        // machine names decide.
        EXPECT_TRUE(s->overlapWith(rec.r, 90000));
        EXPECT_EQ(cap.count("overlaps with reservation rc.1.r occurrence id 1."), 1);
    }
    EXPECT_TRUE(s->overlapWithReservation(90000));

    // A cancelled occurrence 1 is skipped.
    rec.r->_cancelled_ids.insert(1);
    // Nothing else is in reach once 1 is cancelled: occurrence 0 sits on rc-other, and occurrence
    // 2 would start at now + 173800, after the extended end of now + 95000.
    EXPECT_FALSE(s->overlapWith(rec.r, 90000));
    rec.r->_cancelled_ids.clear();

    // A step bound to occurrence 1 of this reservation: occurrences from
    // its own on are skipped; bound to every occurrence: never overlaps.
    s->_reservation_id = "rc.1.r.1";
    // Occurrence 0 comes before the step's own and is still compared, but it is set up on
    // rc-other, so the result stays false.
    EXPECT_FALSE(s->overlapWith(rec.r, 90000));
    s->_reservation_id = "rc.1.r";
    EXPECT_FALSE(s->overlapWith(rec.r, 90000));
    EXPECT_FALSE(s->overlapWithReservation(90000));
    s->_reservation_id = "";

    // Occurrence 0 set up on the step's machine: an overlap at once.
    (*rec.r->_setup_machines[0])[0] = string("rc-m1");
    // With nothing added the end is now + 5000, so occurrence 0 alone is in reach and the changed
    // set-up machine is what makes the difference.
    EXPECT_TRUE(s->overlapWith(rec.r, 0));
    (*rec.r->_setup_machines[0])[0] = string("rc-other");

    // Not yet set up occurrences use the backfill plan when there is one.
    rec.r->_machine_names.clear();
    rec.r->_machine_names.insert(string("rc-elsewhere"));
    // A control before the plan is installed: with rc-elsewhere as the reservation's machine
    // nothing matches, so the true answer further down can come from the plan alone.
    EXPECT_FALSE(s->overlapWith(rec.r, 90000));
    ReservationAllocation alloc;
    alloc.machines.insert(string("rc-m1"));
    g_alloc = &alloc;
    reservation_in_resource_list = planFor;
    EXPECT_TRUE(s->overlapWith(rec.r, 90000));
    // The hook is global and `alloc` lives on this stack frame. Both pointers are cleared before
    // the test returns, or a later test would read a plan that is gone.
    reservation_in_resource_list = nullptr;
    g_alloc = nullptr;

    rec.r->_state = cmReservation::COMPLETE;
    release(s);
    m1->rel_ref("test");
}

TEST(StepReservation, GetReservationAndCurrentOccurrence) {
    cm &p = theProcess();
    cmStep *s = runningStep("gr.1.0", {}, 0);
    EXPECT_EQ(s->getReservation(), nullptr) << "no id: no lookup";
    s->_reservation_id = "gr.unknown.r";
    EXPECT_EQ(s->getReservation(), nullptr);

    cmReservation *one = oneTime("gr.1.r", time(nullptr), {});
    file(one);
    s->_reservation_id = "gr.1.r";
    // Counts are compared as differences from a value read just before the call, because filing
    // the reservation may hold references of its own.
    const int before = one->display_ref();
    cmReservation *got = s->getReservation();
    EXPECT_EQ(got, one);
    EXPECT_EQ(one->display_ref(), before + 1) << "answered with a reference";
    got->rel_ref("test");
    got = s->getCurrentReservation();
    EXPECT_EQ(got, one) << "a one-time reservation is its own occurrence";
    got->rel_ref("test");

    Recurring rec("gr.2.r", {});
    file(rec.r);
    s->_reservation_id = "gr.2.r";
    const int r_before = rec.r->display_ref();
    const int o_before = rec.occ0->display_ref();
    // The lookup takes a reference on the recurring reservation to reach its current occurrence.
    // What the caller receives, and has to release, is one reference on the occurrence.
    got = s->getCurrentReservation();
    EXPECT_EQ(got, rec.occ0);
    EXPECT_EQ(rec.r->display_ref(), r_before) << "the reservation's reference was given back";
    EXPECT_EQ(rec.occ0->display_ref(), o_before + 1);
    got->rel_ref("test");
    // A lower bound rather than an exact count, since the process is shared and reservations filed
    // by other tests remain in the tree.
    EXPECT_GE(p.global_reservation_path.count(), 2);
    one->_state = rec.r->_state = cmReservation::COMPLETE;
    one->rel_ref("test");
    s->_reservation_id = "";
    release(s);
}

TEST(MachineReservation, RESPrioOutcomes) {
    theProcess();
    configure(nullptr);
    cmMachine *m = machine("rp-m1");
    const int begin = 10000, end = 20000;

    // A static member, so it applies to all machines in the program. It is put back to -1 at the
    // end of the test.
    cmMachine::ForceReservationPermitted = 0;
    EXPECT_EQ(m->availableForReservation(begin, end, nullptr, 4), 0)
        << "idle, but reservations not permitted";
    EXPECT_EQ(m->RESprio, 0);
    cmMachine::ForceReservationPermitted = 1;
    EXPECT_EQ(m->availableForReservation(begin, end, nullptr, 4), 4) << "idle";
    EXPECT_EQ(m->RESprio, 4);

    // A real use count above zero marks the window as held and gives 1, although the machine has
    // no steps and is otherwise idle.
    m->reservation_use.increaseReal(1);
    EXPECT_EQ(m->availableForReservation(begin, end, nullptr, 4), 1)
        << "another reservation holds the window";
    m->reservation_use.decreaseReal(1);

    cmStep *at = runningStep("rp.1.0", {}, begin);
    m->machine_steps.insert(at);
    // The window is open at its lower edge: an end of 10000 against a begin of 10000 does not
    // block. The call also leaves the latest step end it saw in latest_end_time.
    EXPECT_EQ(m->availableForReservation(begin, end, nullptr, 4), 4) << "ends exactly at begin";
    EXPECT_EQ(m->latest_end_time, begin);

    // A step running past begin: 2, unless an administrator asks, the
    // cluster gives "high" and the step is preemptable.
    ClassRec *victim = theProcess().classpath.do_get(const_cast<char *>("rp_victim"));
    ClassRec *boss = theProcess().classpath.do_get(const_cast<char *>("rp_boss"));
    // Ends at 10001, one second into the window, which is the smallest overlap that can block.
    cmStep *past = runningStep("rp.2.0", {}, begin + 1);
    past->_class_rec = victim;
    m->machine_steps.insert(past);
    EXPECT_EQ(m->availableForReservation(begin, end, nullptr, 3), 2) << "not preemptable";
    // One preemption rule with one entry. The name, the class pointer and index 0 of the three
    // arrays describe the same entry and must be kept in step.
    PreemptClassRec *rules = new PreemptClassRec();
    rules->names.insert_last(new string("rp_victim"));
    rules->classes.insert_last(victim);
    rules->rule_kinds[0] = 0;
    rules->methods[0] = 0;
    rules->positions[0] = 0;
    boss->preempt_class = rules;
    EXPECT_EQ(m->availableForReservation(begin, end, nullptr, 3), 2) << "no RESERVATION_PRIORITY";
    configure("HIGH");
    EXPECT_EQ(m->availableForReservation(begin, end, nullptr, 3), 3);
    // Same configuration and same preemptable step as the line above; the last argument alone
    // drops from 3 to 2, and the answer falls back to 2.
    EXPECT_EQ(m->availableForReservation(begin, end, nullptr, 2), 2) << "only an administrator";

    // Steps bound to the reservation being placed never block it, in any
    // occurrence; the machine notes that the reservation holds it already.
    cmReservation *res = oneTime("rp.r1.r", begin, {"rp-m1"});
    // The reservation records its machines as bits by machine_index. This bit is what lets the
    // next call see that the machine already belongs to the reservation.
    res->_machine_bits.set(m->machine_index);
    past->_reservation_id = "rp.r1.r.2";
    m->already_reserved = 0;
    // The step runs past begin but is bound to rp.r1.r.2, an occurrence of the reservation being
    // placed, so it is left out and the machine rates as idle. The last argument is 2 and the
    // answer 4, so it is not an upper limit.
    EXPECT_EQ(m->availableForReservation(begin, end, res, 2), 4);
    EXPECT_EQ(m->already_reserved, 1);

    // The mark ends with the reservation that set it, and the reservation
    // order follows: another reservation's removal leaves it, its own
    // removal clears it, and the machine no longer ranks first.
    cmMachine *other = machine("rp-m2");
    // Level out the two values that would otherwise separate the machines, so that
    // already_reserved is what puts m ahead of the other.
    other->RESprio = m->RESprio = 4;
    other->latest_end_time = m->latest_end_time = 0;
    EXPECT_LT(RESmachine_prio_compare(m, other), 0);
    cmReservation *unrelated = oneTime("rp.r2.r", begin, {"rp-m1"});
    m->addReservation(unrelated);
    m->removeReservation(unrelated);
    EXPECT_EQ(m->already_reserved, 1);
    m->addReservation(res);
    m->removeReservation(res);
    EXPECT_EQ(m->already_reserved, 0);
    // With the mark gone the comparison must be antisymmetric, as a sort needs, and fall through
    // to the ordinary machine order.
    EXPECT_EQ(RESmachine_prio_compare(m, other), -RESmachine_prio_compare(other, m));
    EXPECT_EQ(RESmachine_prio_compare(m, other), machine_prio_compare(m, other));
    unrelated->rel_ref("test");
    other->rel_ref("test");

    // The class record belongs to the shared process and outlives the test, so the rule is taken
    // off it again; the pointer is cleared right after the delete so that nobody follows it.
    delete boss->preempt_class;
    boss->preempt_class = nullptr;
    configure(nullptr);
    cmMachine::ForceReservationPermitted = -1;
    // The machine's list holds plain entries for these steps, so they leave it before their
    // references are given up.
    m->machine_steps.remove(at);
    m->machine_steps.remove(past);
    release(at);
    release(past);
    res->rel_ref("test");
    m->rel_ref("test");
}

TEST(MachineReservation, PrepareForReservationUse) {
    theProcess();
    cmMachine *m = machine("pu-m1");
    m->set_startd_running(0);
    EXPECT_EQ(m->prepareForReservationUse(), 2) << "startd not configured";
    m->set_startd_running(1);
    // State names are matched with their exact spelling: "Drain" answers 5, while "drain" is no
    // known state and answers 0 like "Idle" and "Running".
    const std::pair<const char *, int> states[] = {{"Down", 2}, {"Suspend", 6}, {"Flush", 4}, {"Drain", 5},
                                                   {"Idle", 0}, {"Running", 0}, {"drain", 0}};
    for (const auto &st : states) {
        m->set_startd_state(string(st.first));
        EXPECT_EQ(m->prepareForReservationUse(), st.second) << st.first;
    }
    m->set_startd_state(string("Running"));
    cmStep *a = runningStep("pu.1.0", {}, 0);
    cmStep *b = runningStep("pu.2.0", {}, 0);
    m->machine_steps.insert(a);
    m->machine_steps.insert(b);
    {
        CapturePrinter cap(D_RESERVATION);
        EXPECT_EQ(m->prepareForReservationUse(), 3);
        // Two trace lines for two steps show that the walk goes on after the first blocking step,
        // although the answer is already settled.
        EXPECT_EQ(cap.count("is running nonpreemptable step"), 2) << "each such step is traced";
    }
    // Steps bound to existing reservations are acceptable.
    cmReservation *r = oneTime("pu.1.r", 0, {});
    file(r);
    a->_reservation_id = b->_reservation_id = "pu.1.r";
    const int refs = r->display_ref();
    EXPECT_EQ(m->prepareForReservationUse(), 0);
    EXPECT_EQ(r->display_ref(), refs) << "getReservation's references are given back";
    r->_state = cmReservation::COMPLETE;
    r->rel_ref("test");
    m->machine_steps.remove(a);
    m->machine_steps.remove(b);
    release(a);
    release(b);
    m->rel_ref("test");
}

TEST(MachineReservation, BoundStepsPathAndOverlapIds) {
    cm &p = theProcess();
    cmMachine *m = machine("bp-m1");
    EXPECT_FALSE(m->runningBoundSteps(string("bp.1.r")));
    cmStep *s = runningStep("bp.1.0", {}, 0, "bp.1.r.4");
    m->machine_steps.insert(s);
    EXPECT_TRUE(m->runningBoundSteps(string("bp.1.r"))) << "any occurrence is the reservation";
    // The step is bound to occurrence 4 and the question names occurrence 0. Both ids are cut down
    // to bp.1.r before they are compared.
    EXPECT_TRUE(m->runningBoundSteps(string("bp.1.r.0")));
    EXPECT_FALSE(m->runningBoundSteps(string("bp.2.r")));
    m->machine_steps.remove(s);
    release(s);

    // The reservation path.
    Vector<string> *empty = m->build_reservation_list();
    EXPECT_EQ(empty->size(), 0);
    delete empty;
    cmReservation *r1 = oneTime("bp.1.r", 0, {});
    cmReservation *r2 = oneTime("bp.2.r", 0, {});
    const int refs = r1->display_ref();
    m->addReservation(r1);
    m->addReservation(r2);
    {
        CapturePrinter cap(D_RESERVATION);
        // A second enqueue of the same reservation is refused with a trace line. The reference
        // count checked below shows that the refusal takes nothing and that the search for the
        // duplicate gives its reference back.
        m->addReservation(r1);
        EXPECT_EQ(
            cap.count("RES: ATTENTION: cmMachine::addReservation: reservation bp.1.r was already enqueued"),
            1);
        m->addReservation(nullptr);
        EXPECT_EQ(cap.count("cm_res==NULL"), 1);
    }
    EXPECT_EQ(r1->display_ref(), refs + 1) << "one reference for the path, none leaked by find";
    Vector<string> *ids = m->build_reservation_list();
    ASSERT_EQ(ids->size(), 2);
    std::vector<std::string> got = {(*ids)[0].chars(), (*ids)[1].chars()};
    // Sorted before comparing, so that the test does not depend on the order in which the path
    // lists its reservations.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"bp.1.r", "bp.2.r"}));
    delete ids;
    m->removeReservation(r1);
    EXPECT_EQ(r1->display_ref(), refs);
    {
        CapturePrinter cap(D_RESERVATION);
        m->removeReservation(r1);
        EXPECT_EQ(
            cap.count("RES: ATTENTION: cmMachine::removeReservation: reservation bp.1.r is not enqueued"), 1);
    }
    m->removeReservation(r2);
    EXPECT_EQ(m->reservation_path.count(), 0);

    // The reservation occupying the machine at a time slot.
    EXPECT_STREQ(m->getOverlapReservationID(-1).chars(), "");
    EXPECT_STREQ(m->getOverlapReservationID(0).chars(), "");
    // The machine is second in the list, so a look at the first name alone would miss it.
    cmReservation *act = oneTime("bp.3.r", 0, {"bp-other", "bp-m1"});
    ASSERT_EQ(p.active_reservation_path.enqueue(act), 1);
    EXPECT_STREQ(m->getOverlapReservationID(0).chars(), "bp.3.r");
    // Taken off the active path before its reference is released, because the path belongs to the
    // shared process and must not keep a finished test's reservation.
    EXPECT_EQ(p.active_reservation_path.dequeue(act), 1);
    EXPECT_STREQ(m->getOverlapReservationID(1000).chars(), "") << "beyond the last slot";
    r1->rel_ref("test");
    r2->rel_ref("test");
    act->rel_ref("test");
    m->rel_ref("test");
}

}  // namespace
