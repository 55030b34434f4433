// The negotiator's reservations inside one process (BACKFILL): the record's
// stream form and history lines, its machine set, the entry of restored
// reservations into the timer queues (mode resets), binding steps and its
// refusals, recurrences whose remaining occurrences are all cancelled, the
// steps waiting for a reservation that is made or restored, the
// window-end rule and the hand-over of a machine between two reservations,
// the conflict rules between a received and a held reservation, the
// received reservations the exchange refuses, and the plans of occurrences
// with resources of their own once cancelled or set up.
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cm_testutil.h"
#include "resv_testutil.h"
#include "tests/support/mail_testutil.h"

#include "cm/core/Queues.h"
#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/Scheduler.h"
#include "cm/tx/ScheddOrders.h"
#include "cm/vq/cmVq.h"
#include "cvapi/model/VirtualSpaces.h"
#include "cvapi/streams/CvMemStream.h"
#include "cm/model/AuxClassRec.h"
#include "cm/sched/AvailabilitySpace.h"
#include "common/BTreePath.h"

namespace {

// The directory is made on the first call and kept for the whole process, so the tests share it.
// P() names it to the mail program through CV_MAIL_CAPTURE_DIR, and a test that counts mails must
// compare with the number already there when it began.
cmtest::TempDir &mailDir() {
    static cmtest::TempDir d("cm-resv-mail");
    return d;
}

// Orders to job queue daemons are taken here, not sent.
std::vector<int> &orders() {
    static std::vector<int> codes;
    return codes;
}

// The order observer that P() installs. It owns the transaction it is given: it notes the
// transaction code in orders(), which must happen before the delete, and then frees the object.
// The codes pile up over the whole process, because nothing here empties the vector.
int take_order(cmMachine *, OutboundTransAction *tx, int) {
    orders().push_back(tx->transactionCode());
    delete tx;
    return 1;
}

// The one negotiator process that these tests share, built by the lambda on the first call. Some
// tests call P() only for that effect, before they touch machines or reservations. Whatever a test
// enters into the process's trees stays there for the next one, which is why the tests undo their
// entries at the end.
cm &P() {
    static cm *p = [] {
        // The capture directory and the order observer are set up before the process is built, so
        // mails and orders that arise while it is being built are caught as well.
        setenv("CV_MAIL_CAPTURE_DIR", mailDir().path.c_str(), 1);
        cm_set_order_observer(take_order);
        // The settings ask for BACKFILL and the scheduler handed over is a Hard. The timeline
        // tests depend on this pair: they cast p._scheduler to Hard and stop at once when the cast
        // gives null.
        return cmtest::newScheduledProcess("cm-resv",
                                           "SCHEDULER_TYPE = BACKFILL\nCORV_ADMIN = root\nMAIL_PROGRAM = " +
                                               std::string(CV_SOURCE_DIR) + "/tests/tools/capture-mail\n",
                                           new Hard());
    }();
    return *p;
}

// Appends a number that is unique in the process, so that ids and host names of one test do not
// meet those which another test left in the shared process.
std::string uniq(const char *stem) { return std::string(stem) + std::to_string(cmtest::unique_number()); }

// A one-time reservation of the schedd host "rh" (one reference, the
// test's).
cmReservation *reservation(const std::string &id, int64_t start, int duration) {
    // The set-up lead is 60 seconds, so set-up is due at start - 60: a start of now + 1000 gives
    // now + 940, and a start of now + 30 gives now - 30, which has already passed. The reservation
    // is not entered anywhere yet; a test that needs it in the process calls enqueue_reservation.
    // The reference is given back with rel_ref("test").
    cmReservation *r = new cmReservation(string(id.c_str()));
    r->get_ref("test");
    r->_schedd_host = "rh";
    r->_owner = "root";
    r->_start_time = start;
    r->_setup_time = 60;
    r->_duration = duration;
    return r;
}

// Takes r out of every tree and queue of the process again.
void forget(cmReservation *r) { cmtest::unqueueReservation(P(), r, true); }

// The timeline of a pass beginning now, under the locks a pass holds; and
// the end of it.
void openTimeline(cm &p, long now) {
    // Takes the serverpath lock first and update_queues_lock second; closeTimeline releases them
    // in the opposite order. Both stay held when this returns, so the tests enter their
    // reservations in a scope of their own with an UpdateQueuesLock that has ended before they
    // come here.
    p.serverpath.lock().p();
    p.update_queues_lock.p();
    Hard::resetVirtualSpaces(now);
    // The availability left from an earlier timeline is thrown away with it. The pointer is set to
    // null right after the delete, so nobody can follow or delete it a second time.
    delete p._cluster_avail;
    p._cluster_avail = nullptr;
}

// Takes the reservations' allocations off the timeline while both locks are still held, then lets
// the locks go, the last one taken first. It must follow an openTimeline on the same thread, and
// the reservations themselves may be released only afterwards.
void closeTimeline(cm &p, Hard *hard) {
    hard->clearReservationVirtualSpace();
    p.update_queues_lock.v();
    p.serverpath.lock().v();
}

// Runs the record through the stream form and returns the bytes. The string is built from pointer
// and length, because the encoded form is binary and may hold zero bytes that would cut a C string
// short.
std::string encoded(Reservation *r) {
    CvMemStream ms;
    ms.encode();
    Element *e = r;
    EXPECT_TRUE(Element::route_encode(ms, e));
    return std::string(ms.data(), ms.size());
}

// The opposite of encoded(). The pointer starts as null, so a decode that yields nothing returns
// null and the caller's dynamic_cast check catches it. The object returned belongs to the caller,
// who frees it with Element::free_decoded.
Element *decoded(const std::string &bytes) {
    CvMemStream ms(bytes.data(), bytes.size());
    ms.decode();
    Element *e = nullptr;
    EXPECT_TRUE(Element::route_decode(ms, e));
    return e;
}

// Fills a recurring reservation with values that differ from field to field, sends it through
// encoded() and decoded(), and compares the copy. Because the values differ, a field that is
// dropped, or read in another order than it was written, shows up as a mismatch.
TEST(ReservationRecord, TheNegotiatorsCopyTravelsWithItsRecurrenceAndCurrentOccurrence) {
    P();
    // 1800000000 is 08:00 UTC, and a step of 86400 seconds repeats it daily. That is where the
    // crontab text "0 8 * * *" expected below comes from, and why occurrence 1 starts at
    // 1800086400.
    cmReservation *r = reservation(uniq("wire.") + ".r", 1800000000, 600);
    cmtest::recur(r, 86400, 5);
    // SHARED is 1 and FIRM is 4, so the copy must come back with _flags equal to 5.
    r->_flags = Reservation::MODE_SHARED | Reservation::MODE_FIRM;
    r->_machine_names.insert("m1");
    r->_machine_names.insert("m2");
    r->_cancelled_ids.insert(2);
    r->_history_pending.insert(0);
    r->_history_pending.insert(1);
    r->insert_bound_step("a.1.0", 1);
    r->_expiration = 1800400000;
    r->_update_count = 7;
    // Starts the recurrence at occurrence 1 instead of 0, so that the occurrence number told to
    // the receiver cannot be mistaken for a zero that was merely left in place. The state and
    // start set next are the two other values told.
    ASSERT_EQ(r->createFirstOccurrence(1), 0);
    r->_current_occurrence->_state = Reservation::ACTIVE;
    r->_current_occurrence->_start_time = 1800086400;
    // Occurrence 2 on machines of its own, occurrence 3 on a partition.
    Vector<string> own(0, 5);
    own.insert(string("m3"));
    own.insert(string("m4"));
    // The resources of single occurrences are keyed by start time: 1800172800 is two days after
    // the first start and 1800259200 three days. An entry has either a machine list or a partition
    // name; the other one is passed as null or as an empty string.
    r->addSetupResources(1800172800, &own, string());
    r->addSetupResources(1800259200, nullptr, string("part1"));

    Element *e = decoded(encoded(r));
    cmReservation *c = dynamic_cast<cmReservation *>(e);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->id(), r->id());
    EXPECT_EQ(c->_schedd_host, string("rh"));
    EXPECT_EQ(c->_start_time, 1800000000);
    EXPECT_EQ(c->_setup_time, 60);
    EXPECT_EQ(c->_duration, 600);
    EXPECT_EQ(c->_flags, 5);
    EXPECT_EQ(c->_update_count, 7);
    EXPECT_EQ(c->_expiration, 1800400000);
    EXPECT_TRUE(c->_recurring);
    EXPECT_EQ(c->_machine_names.size(), 2);
    EXPECT_TRUE(c->isCancelledOccurrence(2));
    EXPECT_EQ(c->_history_pending.size(), 2);
    EXPECT_EQ(c->locate_bound_step("a.1.0"), 0);
    EXPECT_EQ(c->_bound_step_occurrences[0], 1);
    EXPECT_STREQ(c->_schedule.crontabText().chars(), "0 8 * * *");
    EXPECT_EQ(c->_schedule.firstTime(), 1800000000);
    EXPECT_EQ(c->_schedule.timeAtIndex(1), 1800086400);
    ASSERT_EQ(c->_setup_starts.size(), 2u);
    // The slot number follows the order in which the entries were added. The start three days on
    // was added second, so it is slot 1, and the same index must then find its machines and its
    // partition name in the parallel lists.
    EXPECT_EQ(c->setupIndex(1800259200), 1);
    ASSERT_NE(c->_setup_machines[0], nullptr);
    EXPECT_EQ(c->_setup_machines[0]->size(), 2);
    EXPECT_EQ((*c->_setup_machines[0])[1], string("m4"));
    EXPECT_EQ(c->_setup_machines[1], nullptr);
    EXPECT_EQ(c->_setup_partition_names[1], string("part1"));
    // On the receiving side the current occurrence is read from the three _told_current fields.
    // They must repeat the number, state and start that were set on the sender's
    // _current_occurrence object above.
    EXPECT_EQ(c->_told_current_oid, 1);
    EXPECT_EQ(c->_told_current_state, Reservation::ACTIVE);
    EXPECT_EQ(c->_told_current_start, 1800086400);
    Element::free_decoded(e);

    // One history line per pending occurrence, each self-delimited.
    string h;
    // Occurrences 0 and 1 are pending in _history_pending, so two lines are expected, each closed
    // by a newline. A line begins with the occurrence id and the owner, separated by exclamation
    // marks; finding the first one at position 0 also proves that nothing is written before it.
    r->getHistory(h);
    const std::string text = h.chars();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_EQ(text.find(std::string(r->id().chars()) + ".0!root!"), 0u) << text;
    EXPECT_NE(text.find("\n" + std::string(r->id().chars()) + ".1!"), std::string::npos) << text;
    r->rel_ref("test");
}

// The mode is a set of bits, and the text joins the names of the bits that are set: 3 is 1 + 2,
// "SHARED REMOVE_ON_IDLE", and 9 is 1 + 8, "SHARED SOFT". No bit at all reads "DEFAULT". A state
// number outside the known ones must give "UNKNOWN" instead of reading past the names.
TEST(ReservationRecord, ModeTextsNameEveryBit) {
    const struct {
        int mode;
        const char *text;
    } cases[] = {{0, "DEFAULT"}, {1, "SHARED"}, {2, "REMOVE_ON_IDLE"}, {3, "SHARED REMOVE_ON_IDLE"},
                 {4, "FIRM"},    {8, "SOFT"},   {9, "SHARED SOFT"}};
    for (const auto &c : cases) EXPECT_STREQ(reservation_mode(c.mode), c.text) << c.mode;
    EXPECT_STREQ(reservation_state(5), "COMPLETE");
    EXPECT_STREQ(reservation_state(9), "UNKNOWN");
}

// The reservation pass dispatches a reservation's waiting steps in the
// order its waiting tree walks them: the scheduling order of the step
// queues (system priority, then the older priority date, then arrival),
// whatever order they were bound in.
TEST(ReservationRecord, BoundStepsWaitInSchedulingOrder) {
    P();
    // The reservation is only a holder for the waiting tree here: it is not entered in the
    // process. Its start lies far ahead, so no step could be due.
    cmReservation *r = reservation(uniq("wo.") + ".r", time(nullptr) + 100000, 60);
    struct Case {
        const char *name;
        int sysprio;
        int priority_date;
        unsigned arrival;
    };
    // In the order they are bound; the expected walk is by `want`.
    const Case cases[] = {
        {"low", 10, 100, 1},        {"high-late", 50, 300, 2}, {"high-early", 50, 200, 5},
        {"mid-second", 30, 100, 4}, {"mid-first", 30, 100, 3},
    };
    // Priority 50 goes before 30 and 30 before 10. Within 50 the date 200 beats 300, although that
    // step arrived fifth and the other second. Within 30 the dates are equal, so arrival 3 goes
    // before arrival 4. The binding order differs from this walk, so a tree that kept insertion
    // order would fail.
    const char *const want[] = {"high-early", "high-late", "mid-first", "mid-second", "low"};
    std::vector<cmStep *> steps;
    for (const Case &c : cases) {
        cmStep *s = new cmStep();
        // The case name is put after the last dot of the id, and the walk below cuts it out again
        // at that dot. The sort keys must be set before the enqueue, since the tree places a step
        // by the values it has at that moment.
        s->set_id(string(uniq("wo-step").c_str()) + "." + c.name);
        s->get_ref("test");
        s->_sysprio = c.sysprio;
        s->_priority_date = c.priority_date;
        s->_step_count = c.arrival;
        ASSERT_TRUE(r->reswaitpath.enqueue(s)) << c.name;
        steps.push_back(s);
    }
    std::vector<std::string> walked;
    BTreePath walk(&r->reswaitpath.tree());
    for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next()) {
        const std::string id = static_cast<cmStep *>(e)->id().chars();
        walked.push_back(id.substr(id.rfind('.') + 1));
    }
    EXPECT_EQ(walked, std::vector<std::string>(std::begin(want), std::end(want)));
    // The steps leave the tree before their test reference is released, so the tree does not keep
    // a pointer to a step that may be gone.
    for (cmStep *s : steps) {
        EXPECT_TRUE(r->reswaitpath.dequeue(s));
        s->rel_ref("test");
    }
    r->rel_ref("test");
}

// A reservation keeps its machines in several places: the names, the machine list, the bit set
// and, on the machine's side, reservation_path. The test checks that adding, adding twice and
// replacing move them together, and that a name without a machine record enters the names alone.
TEST(ReservationMachines, TheSetKeepsOneEntryPerMachineAndNamesOfUnknownOnes) {
    P();
    const std::string name = uniq("rm-host");
    cmMachine *m = cmMachine::get_machine(string(name.c_str()), "test");
    cmReservation *r = reservation(uniq("ms.") + ".r", time(nullptr) + 100000, 60);
    r->addMachine(m);
    r->addMachine(m);
    EXPECT_EQ(r->_machine_names.size(), 1);
    EXPECT_EQ(r->machines.count(), 1);
    EXPECT_EQ(r->_machine_bits.ones(), 1);
    EXPECT_EQ(m->reservation_path.count(), 1);

    Vector<string> names(0, 5);
    // No machine record exists for this name. The name is kept, so the count of names goes to 2,
    // while the machine list stays at 1; code that walks the machines must not expect one for each
    // name.
    names.insert("unknown-machine.invalid");
    r->addMachines(names);
    EXPECT_EQ(r->_machine_names.size(), 2);
    EXPECT_EQ(r->machines.count(), 1);

    // An occurrence never enters its machines' own reservation paths.
    cmReservation *occ = new cmReservation(string("occ.r.0"));
    occ->get_ref("test");
    // This flag must be set before addMachine, because it is what keeps the occurrence out of the
    // machine's reservation_path: the count there stays 1, from the recurring reservation itself.
    occ->_is_occurrence = true;
    occ->addMachine(m);
    EXPECT_EQ(m->reservation_path.count(), 1);
    occ->removeAllMachines();
    occ->rel_ref("test");

    // Replacing with an empty list removes everything: the known machine, the unknown name, the
    // bit and the entry on the machine's side. After that the machine no longer points to r, and r
    // can be released.
    SimpleVector<cmMachine *> none(0, 5);
    r->replaceMachines(&none);
    EXPECT_EQ(r->_machine_names.size(), 0);
    EXPECT_EQ(r->machines.count(), 0);
    EXPECT_EQ(r->_machine_bits.ones(), 0);
    EXPECT_EQ(m->reservation_path.count(), 0);
    r->rel_ref("test");
    m->rel_ref("test");
}

// Enters one reservation per state as a restart would and checks which mode bits survive. With a
// lead of 60, a start of now + 30 means that set-up was due 30 seconds ago, so even a WAITING
// reservation loses its modes, while one that starts at now + 100000 keeps both.
TEST(ReservationTimers, RestoredReservationsLoseTheModesTheirStateNoLongerAllows) {
    cm &p = P();
    const int64_t now = time(nullptr);
    const int both = Reservation::MODE_SHARED | Reservation::MODE_REMOVE_ON_IDLE;
    const struct {
        const char *what;
        int state;
        int64_t start;  // the setup lead is 60
        bool reset;
        int mode_after;
        bool active;  // on active_reservation_path
    } cases[] = {
        {"WAITING, setup time to come", Reservation::WAITING, now + 100000, false, both, false},
        {"WAITING, setup time passed", Reservation::WAITING, now + 30, true, 0, false},
        {"SETUP", Reservation::SETUP, now + 30, true, 0, false},
        {"ACTIVE", Reservation::ACTIVE, now - 10, true, 0, true},
        {"ACTIVE_SHARED keeps SHARED", Reservation::ACTIVE_SHARED, now - 10, true, Reservation::MODE_SHARED,
         true},
        {"CANCEL enters no queue", Reservation::CANCEL, now + 100000, false, both, false},
    };
    // The mail directory may already hold mails of earlier tests, so the count before the loop is
    // the baseline. Four of the six rows reset a mode, hence four more mails are awaited at the
    // end.
    const size_t mails_before = testutil::captured_mails(mailDir().path).size();
    size_t resets = 0;
    for (const auto &c : cases) {
        cmReservation *r = reservation(uniq("rs.") + ".r", c.start, 100000);
        r->_state = c.state;
        r->_flags = both;
        bool reset;
        {
            cmtest::UpdateQueuesLock l(p);
            // The second argument says that the reservation is restored and not newly made, which
            // makes the mode check apply. The answer tells whether a mode was taken away; CANCEL
            // answers false and keeps its modes.
            reset = enqueue_reservation(r, true);
        }
        EXPECT_EQ(reset, c.reset) << c.what;
        EXPECT_EQ(r->_flags, c.mode_after) << c.what;
        cmReservation *in = find_reservation(r->id());
        EXPECT_EQ(in, r) << c.what;
        // A reservation that is found comes with a reference under the name "find_reservation",
        // which the caller has to give back.
        if (in != nullptr) in->rel_ref("find_reservation");
        EXPECT_EQ(p.active_reservation_path.find(r) != nullptr, c.active) << c.what;
        // The successful find on active_reservation_path above is paired with this release under a
        // null name; without it the reservation would outlive the test's own release.
        if (c.active) r->rel_ref(nullptr);
        resets += c.reset ? 1 : 0;
        forget(r);
        r->rel_ref("test");
    }
    // One mode-reset mail per reset, to the administrator and the owner.
    std::vector<std::string> mails;
    // Mails arrive some time after the reset, so the directory is polled, up to 500 times 10 ms,
    // or about five seconds. The loop ends early once the expected number is there, and the
    // assertion after it reports a timeout.
    for (int i = 0; i < 500; ++i) {
        mails = testutil::captured_mails(mailDir().path);
        if (mails.size() >= mails_before + resets) break;
        usleep(10000);
    }
    ASSERT_GE(mails.size(), mails_before + resets);
    bool seen = false;
    for (const std::string &m : mails)
        seen = seen || m.find("2544-808 Mode Reset For Reservation ") != std::string::npos;
    EXPECT_TRUE(seen);
}

// Drives the end of an occurrence by hand through processRecurringReservation and looks at what
// follows. With three occurrences, of which 1 and 2 are cancelled, nothing is left after 0, so the
// reservation becomes COMPLETE and its current occurrence stays number 0.
TEST(ReservationTimers, ARecurrenceWhoseRemainingOccurrencesAreCancelledIsCompletedAndRemoved) {
    cm &p = P();
    cmReservation *r = reservation(uniq("rc.") + ".r", time(nullptr) + 100000, 60);
    cmtest::recur(r, 3600, 3);
    r->_cancelled_ids.insert(1);
    r->_cancelled_ids.insert(2);
    {
        cmtest::UpdateQueuesLock l(p);
        ASSERT_FALSE(enqueue_reservation(r, false));
        ASSERT_NE(r->_current_occurrence, nullptr);
        EXPECT_EQ(r->_current_occurrence->id(), r->id() + ".0");
        // The end of occurrence 0: the next ones are all cancelled.
        processRecurringReservation(r->id() + ".0", false);
    }
    EXPECT_EQ(r->_state, Reservation::COMPLETE);
    EXPECT_EQ(r->_current_occurrence->_occurrence_id, 0);
    forget(r);
    r->rel_ref("test");

    // One with a later occurrence left makes it, skipping the cancelled one.
    cmReservation *s = reservation(uniq("rc.") + ".r", time(nullptr) + 100000, 60);
    // Four occurrences with only number 1 cancelled: the end of 0 must go on to number 2. Its
    // start is two periods after the first, 2 * 3600 = 7200 seconds, so a skipped occurrence still
    // uses up its hour.
    cmtest::recur(s, 3600, 4);
    s->_cancelled_ids.insert(1);
    {
        cmtest::UpdateQueuesLock l(p);
        ASSERT_FALSE(enqueue_reservation(s, false));
        processRecurringReservation(s->id() + ".0", false);
    }
    EXPECT_EQ(s->_state, Reservation::WAITING);
    EXPECT_EQ(s->_current_occurrence->id(), s->id() + ".2");
    EXPECT_EQ(s->_current_occurrence->_start_time, s->_start_time + 7200);
    forget(s);
    s->rel_ref("test");
}

// A step of job `owner` that asks for reservation `asked` (requested id).
cmStep *asking(const std::string &owner, const std::string &asked, int binding) {
    // Builds a job with one step and links them by hand, both through addStep and through _cm_job,
    // since the job is not admitted to the process. The binding is 0 when the step states none, 4
    // for firm and 8 for soft. The step returned carries one reference named "test".
    cmJob *job = new cmJob();
    job->set_id(string(uniq("bj").c_str()));
    job->set_owner(string(owner.c_str()));
    cmStep *s = new cmStep();
    s->set_id(job->id() + ".0");
    s->get_ref("test");
    job->addStep(s);
    s->_cm_job = job;
    s->_requested_reservation_id = string(asked.c_str());
    s->_reservation_binding = binding;
    return s;
}

// Sends single steps through enqueue_step_reservation and checks the three possible results: bound
// to the reservation, waiting in reservation_steps with a message, or left as it was. A step that
// is bound without stating a binding gets 8, soft; one that stated 4 keeps it.
TEST(ReservationBinding, RequestsAreBoundOrWaitInTheOrphanPath) {
    cm &p = P();
    cmReservation *r = reservation(uniq("bd.") + ".r", time(nullptr) + 100000, 600);
    // "friend" may use the reservation through this list, "root" as its owner. "stranger" is
    // neither and is therefore turned away in the table below.
    r->_users.insert("friend");
    {
        cmtest::UpdateQueuesLock l(p);
        enqueue_reservation(r, false);
    }
    const std::string rid = r->id().chars();
    const struct {
        const char *what;
        const char *owner;
        std::string asked;
        int binding;
        std::string bound_to;  // empty: not bound
        bool orphan;
        const char *message;
        int binding_after;
    } cases[] = {
        {"the owner", "root", rid, 0, rid, false, "is not active yet", 8},
        {"a user it names, firm", "friend", rid, 4, rid, false, "is not active yet", 4},
        {"an occurrence asked for", "root", rid + ".3", 0, rid + ".3", false, "is not active yet", 8},
        {"a user it does not name", "stranger", rid, 0, "", true, "has no permission to use reservation", 0},
        {"no such reservation", "root", rid + "x", 0, "", true, "does not exist", 0},
        {"soft-bound steps are left alone", "stranger", rid, 8, "", false, "", 8},
    };
    for (const auto &c : cases) {
        cmStep *s = asking(c.owner, c.asked, c.binding);
        enqueue_step_reservation(s);
        EXPECT_EQ(std::string(s->_reservation_id.chars()), c.bound_to) << c.what;
        EXPECT_EQ(p.reservation_steps.find(s) != nullptr, c.orphan) << c.what;
        // As with the active path, a hit in reservation_steps is paired with a release under a
        // null name.
        if (c.orphan) s->rel_ref(nullptr);
        EXPECT_NE(std::string(s->_schedule_messages.chars()).find(c.message), std::string::npos)
            << c.what << ": " << s->_schedule_messages.chars();
        EXPECT_EQ(s->_reservation_binding, c.binding_after) << c.what;
        // locate_bound_step gives an index, so 0 is a valid hit and a negative value means that
        // the step is not bound. The reservation's list must agree with the step's own
        // _reservation_id.
        EXPECT_EQ(r->locate_bound_step(s->id()) >= 0, !c.bound_to.empty()) << c.what;
        // The two calls undo the two possible results: the first takes the step out of the orphan
        // path, the second off the reservation's list. Both are made whatever the row expects, so
        // that the next row starts without traces of this one.
        dequeue_step_reservation(s);
        unbind_step(s);
        EXPECT_EQ(p.reservation_steps.find(s), nullptr) << c.what;
        s->rel_ref("test");
    }
    // A step that arrives bound is checked like one that asks.
    cmStep *bound = asking("stranger", "", 4);
    // The step has no request but a reservation id already set, as if bound elsewhere. The
    // permission check still applies: the stranger ends in the orphan path and not on the
    // reservation's list of bound steps.
    bound->_reservation_id = r->id();
    enqueue_step_reservation(bound);
    EXPECT_NE(p.reservation_steps.find(bound), nullptr);
    bound->rel_ref(nullptr);
    EXPECT_LT(r->locate_bound_step(bound->id()), 0);
    dequeue_step_reservation(bound);
    bound->rel_ref("test");
    forget(r);
    r->rel_ref("test");
}

// A step that waits Not Queued in the orphan path for a reservation (one
// it asks for, not made yet; or one it is bound to, that reaches a
// restarted negotiator after the step) is counted as queued again, Idle in
// its class queues and the reservation's waiting steps, once the
// reservation is entered.
TEST(ReservationBinding, AnOrphanIsQueuedAgainWhenItsReservationIsEntered) {
    cm &p = P();
    for (const bool restored : {false, true}) {
        const char *what = restored ? "bound, reservation restored" : "asking, reservation made";
        const std::string rid = uniq("or.") + ".r";
        // The two rounds use different job and user numbers, so the second does not meet the job
        // or the class records' counts of the first.
        cmJob *job = cmtest::newJob(p, 'o', restored ? 2 : 1);
        cmStep *s = cmtest::newStep(job, 0, 'o', restored ? 2 : 1);
        if (restored) {
            s->_reservation_id = string(rid.c_str());
            s->_reservation_binding = 4;
        } else {
            s->_requested_reservation_id = string(rid.c_str());
        }
        // Taken before the step is admitted, so that the time noted in _considered_at can be no
        // earlier than this value.
        const time_t before = time(nullptr);
        cmtest::join_and_admit(p, job, s);
        ASSERT_NE(p.reservation_steps.find(s), nullptr) << what;
        EXPECT_EQ(s->state(), Step::NOTQUEUED) << what;
        EXPECT_FALSE(s->isQueued()) << what;
        EXPECT_NE(std::string(s->_schedule_messages.chars()).find("does not exist"), std::string::npos)
            << what;
        EXPECT_GE(s->_considered_at, static_cast<long>(before)) << what;

        cmReservation *r = reservation(rid, time(nullptr) + 100000, 600);
        // The reservation gets the job's owner. With the default owner "root" the step would fail
        // the permission check and stay an orphan, and the test would say nothing about queueing
        // again.
        r->_owner = job->_owner;
        {
            cmtest::UpdateQueuesLock l(p);
            // Entering the reservation is the only trigger. The checks that follow look at the
            // step with no further call: it must have left the orphan path, be Idle and sit in
            // both the user's and the group's queue, and wait on the reservation.
            enqueue_reservation(r, restored);
        }
        EXPECT_EQ(p.reservation_steps.find(s), nullptr) << what;
        EXPECT_EQ(s->state(), Step::IDLE) << what;
        EXPECT_TRUE(s->isQueued()) << what;
        EXPECT_NE(s->_uclass_rec->queued_queue.find(s), nullptr) << what;
        EXPECT_NE(s->_gclass_rec->queued_queue.find(s), nullptr) << what;
        EXPECT_EQ(s->_uclass_rec->not_queued_queue.find(s), nullptr) << what;
        EXPECT_NE(r->reswaitpath.find(s), nullptr) << what;
        EXPECT_EQ(std::string(s->_reservation_id.chars()), rid) << what;
        EXPECT_NE(std::string(s->_schedule_messages.chars()).find("is not active yet"), std::string::npos)
            << what;

        cmtest::terminate_step(p, s);
        forget(r);
        r->rel_ref("test");
        s->rel_ref("test");
    }
}

TEST(ReservationWindow, WindowEndsAndMachineHandOver) {
    P();
    VirtualSpaceTable &vs = virtual_spaces();
    // The table is process-wide state that the scheduler uses too, so it is copied here and put
    // back after the window checks.
    const VirtualSpaceTable saved = vs;
    vs.reset();
    vs.setSpaceCount(3);
    vs.setTime(0, 100);
    vs.setTime(1, 200);
    vs.setTime(2, 300);
    const struct {
        int64_t t;
        int end;
    } cases[] = {{50, 0}, {100, 0}, {150, 0}, {200, 0}, {250, 1}, {300, 1}, {301, 2}, {2147483647, 2}};
    // The answer is the last space whose time lies strictly before t, and 0 when there is none.
    // With spaces at 100, 200 and 300, t = 200 still gives 0, 250 and 300 give 1, and 301 gives 2;
    // a t before the first space gives 0.
    for (const auto &c : cases) EXPECT_EQ(reservation_window_end(c.t), c.end) << c.t;
    vs = saved;

    // Two reservations back to back on one machine: the second takes it
    // (in its set-up) before the first gives it back. Whichever lets go
    // first, by its end or by a cancel in its set-up, the other still
    // holds the machine; the second release frees it.
    enum How { OLDER_ENDS, NEWER_ENDS, NEWER_CANCELLED };
    const struct {
        const char *what;
        How first;
    } orders[] = {{"the older ends first", OLDER_ENDS},
                  {"the newer is freed first", NEWER_ENDS},
                  {"the newer is cancelled in its set-up", NEWER_CANCELLED}};
    for (const auto &o : orders) {
        SCOPED_TRACE(o.what);
        cmMachine *m = cmMachine::get_machine(string(uniq("ho-host").c_str()), "test");
        cmReservation *a = reservation(uniq("ho.") + ".r", time(nullptr) - 10, 60);
        cmReservation *b = reservation(uniq("ho.") + ".r", time(nullptr) + 30, 60);
        a->addMachine(m);
        b->addMachine(m);
        // Status 1 takes the reservation's machines and 0 gives them back. After a and then b have
        // taken m, the later taker's id stands on the machine and the hand-over flag is set.
        Hard::change_reserved_machine_status(a, 1);
        EXPECT_EQ(m->reserved_by_id, a->id());
        Hard::change_reserved_machine_status(b, 1);
        EXPECT_TRUE(m->reservation_handover);
        EXPECT_EQ(m->reserved_by_id, b->id());
        // The reservation that has not let go yet. After the first release its id must stand on
        // the machine whichever side left: when b goes, the id has to return from b to a.
        cmReservation *still = o.first == OLDER_ENDS ? b : a;
        if (o.first == OLDER_ENDS)
            Hard::change_reserved_machine_status(a, 0);
        else if (o.first == NEWER_ENDS)
            Hard::change_reserved_machine_status(b, 0);
        else
            Hard::cancel_reservation(b);
        EXPECT_FALSE(m->reservation_handover);
        EXPECT_EQ(m->reserved_by_id, still->id());
        // Two takes and one release leave a use of 1, so the machine is still reserved. The second
        // release brings it to 0 and clears the id.
        EXPECT_EQ(m->reservation_use.getReal(), 1);
        Hard::change_reserved_machine_status(still, 0);
        EXPECT_EQ(m->reserved_by_id, string(""));
        EXPECT_EQ(m->reservation_use.getReal(), 0);
        a->removeAllMachines();
        b->removeAllMachines();
        a->rel_ref("test");
        b->rel_ref("test");
        m->rel_ref("test");
    }
}

TEST(ReservationSync, ConflictsAreDecidedByActivityThenByAge) {
    P();
    const int64_t now = time(nullptr);
    // Every reservation lasts 600 seconds. The received one starts at now + 1000 and ends at now +
    // 1600, so a held one that starts at now + 1599 shares a single second with it. State 2 is the
    // active one. An active held reservation wins although it is the younger, and an active
    // received one wins over an older held one; creation time counts only when activity does not
    // decide.
    const struct {
        const char *what;
        int64_t r_start, e_start;
        int r_state, e_state;
        int64_t r_created, e_created;
        const char *r_host;
        bool adopted;  // recover_reservation's answer
        bool e_loses;
    } cases[] = {
        {"no machine in common", now + 1000, now + 1000, 0, 0, 10, 20, "other", true, false},
        {"apart in time", now + 1000, now + 5000, 0, 0, 10, 20, "hx", true, false},
        {"overlap by one second, received older", now + 1000, now + 1599, 0, 0, 10, 20, "hx", true, true},
        {"overlap, held older", now + 1000, now + 1599, 0, 0, 20, 10, "hx", false, false},
        {"overlap, held active", now - 10, now - 10, 2, 2, 10, 20, "hx", false, false},
        {"overlap, received active", now - 10, now + 100, 2, 0, 20, 10, "hx", true, true},
    };
    for (const auto &c : cases) {
        cmReservation *r = reservation(uniq("cr.") + ".r", c.r_start, 600);
        cmReservation *e = reservation(uniq("ce.") + ".r", c.e_start, 600);
        r->_state = c.r_state;
        e->_state = c.e_state;
        r->_creation_time = c.r_created;
        e->_creation_time = c.e_created;
        r->_machine_names.insert(c.r_host);
        e->_machine_names.insert("hx");
        std::vector<cmReservation *> losers;
        // recover_reservation answers whether the received reservation r is taken. When r wins a
        // conflict, the held one is put into losers with a reference that the caller must release;
        // when r is refused, losers stays empty.
        EXPECT_EQ(recover_reservation(r, e, losers), c.adopted) << c.what;
        EXPECT_EQ(losers.size(), c.e_loses ? 1u : 0u) << c.what;
        for (cmReservation *l : losers) l->rel_ref("recover_reservation");
        r->rel_ref("test");
        e->rel_ref("test");
    }

    // A recurring one whose third occurrence meets a one-time one.
    cmReservation *rec = reservation(uniq("cq.") + ".r", now + 1000, 600);
    cmtest::recur(rec, 86400, 5);
    rec->_machine_names.insert("hx");
    rec->_creation_time = 10;
    // Starts two days and 100 seconds after the recurring one, so it falls inside the 600 seconds
    // of occurrence 2. The recurring reservation was created first, at 10 against 20, and the
    // one-time one loses.
    cmReservation *one = reservation(uniq("co.") + ".r", rec->_start_time + 2 * 86400 + 100, 600);
    one->_machine_names.insert("hx");
    one->_creation_time = 20;
    std::vector<cmReservation *> losers;
    EXPECT_TRUE(recover_reservation(rec, one, losers));
    ASSERT_EQ(losers.size(), 1u);
    losers[0]->rel_ref("recover_reservation");
    // Cancelling that occurrence removes the conflict.
    rec->_cancelled_ids.insert(2);
    // The reference of the earlier loser has already been released, so its pointer must leave the
    // vector before it is filled again.
    losers.clear();
    EXPECT_TRUE(recover_reservation(rec, one, losers));
    EXPECT_TRUE(losers.empty());
    rec->rel_ref("test");
    one->rel_ref("test");

    // An hourly one meets a one-time one three weeks ahead, hundreds of
    // occurrences later, whichever side was received; with no end to the
    // recurrence as with one.
    for (int count : {1000, 0}) {
        // Occurrence 500 begins 500 * 3600 seconds after the first, almost 21 days, and the
        // one-time reservation starts 100 seconds into it. A count of 0 stands for a recurrence
        // without an end. Swapping which side is received turns the answer round, because the
        // hourly one is the older and wins both times.
        for (bool received_recurs : {true, false}) {
            cmReservation *hourly = reservation(uniq("ch.") + ".r", now + 1000, 600);
            cmtest::recur(hourly, 3600, count);
            hourly->_machine_names.insert("hx");
            hourly->_creation_time = 10;
            cmReservation *later =
                reservation(uniq("cl.") + ".r", hourly->_start_time + 500 * 3600 + 100, 600);
            later->_machine_names.insert("hx");
            later->_creation_time = 20;
            std::vector<cmReservation *> found;
            cmReservation *r = received_recurs ? hourly : later;
            cmReservation *e = received_recurs ? later : hourly;
            // The recurring one was made first: a received one-time one loses.
            EXPECT_EQ(recover_reservation(r, e, found), received_recurs) << count;
            EXPECT_EQ(found.size(), received_recurs ? 1u : 0u) << count;
            for (cmReservation *l : found) l->rel_ref("recover_reservation");
            // Not when that occurrence is cancelled.
            hourly->_cancelled_ids.insert(500);
            found.clear();
            EXPECT_TRUE(recover_reservation(r, e, found)) << count;
            EXPECT_TRUE(found.empty()) << count;
            hourly->rel_ref("test");
            later->rel_ref("test");
        }
    }
}

// Two recurring reservations on one machine at the same hour each day:
// the winner is decided by the current occurrences before the search, and
// the losing side's text is logged.
TEST(ReservationSync, RecurringConflictsNameTheirLoser) {
    P();
    const int64_t now = time(nullptr);
    const struct {
        const char *what;
        int e_state;  // of the held one's current occurrence
        int64_t r_created, e_created;
        bool adopted;
        const char *text;
    } cases[] = {
        {"held one active", Reservation::ACTIVE, 10, 20, false, "is already active.\n"},
        {"held one older", Reservation::WAITING, 20, 10, false,
         "created earlier than newly received reservation.\n"},
        {"received one older", Reservation::WAITING, 10, 20, true, "Removing existing reservation"},
    };
    for (const auto &c : cases) {
        cmReservation *r = reservation(uniq("qr.") + ".r", now, 3600);
        cmReservation *e = reservation(uniq("qe.") + ".r", now, 3600);
        // Both get the same daily schedule, so they meet at their first start. They have no
        // occurrence object here: the number and the state of the current occurrence are given
        // through the _told_current fields, as for a reservation that came over the stream.
        for (cmReservation *x : {r, e}) {
            x->_recurring = true;
            ASSERT_TRUE(x->_schedule.initialize("0 9 * * *", now));
            x->_start_time = x->_schedule.firstTime();
            x->_machine_names.insert("hx");
            x->_told_current_oid = 0;
            x->_told_current_state = Reservation::WAITING;
        }
        e->_told_current_state = c.e_state;
        r->_creation_time = c.r_created;
        e->_creation_time = c.e_created;
        std::vector<cmReservation *> losers;
        cmtest::LogCapture log(D_ALWAYS | D_RESERVATION, true);
        EXPECT_EQ(recover_reservation(r, e, losers), c.adopted) << c.what;
        // Ends the capture before the checks, so that it covers recover_reservation alone. The
        // collected text can still be searched afterwards.
        log.restore();
        EXPECT_EQ(losers.size(), c.adopted ? 1u : 0u) << c.what;
        EXPECT_FALSE(log.with(c.text).empty()) << c.what;
        EXPECT_EQ(
            log.with("Discarding newly received reservation " + std::string(r->id().chars()) + ".").size(),
            c.adopted ? 0u : 1u)
            << c.what;
        // The one-time texts are not those of two recurring ones.
        EXPECT_TRUE(log.with("; discarding newly received reservation").empty()) << c.what;
        EXPECT_TRUE(log.with("overlaps existing reservation").empty()) << c.what;
        for (cmReservation *l : losers) l->rel_ref("recover_reservation");
        r->rel_ref("test");
        e->rel_ref("test");
    }
}

// Partitions of the Vel Quon machine overlap when they share compute
// nodes, not only when they are the same record; a reservation that names a
// partition the model has no record of has none to compare (-1).
TEST(ReservationSync, PartitionsOverlapBySharedComponents) {
    P();
    const int64_t now = time(nullptr);
    // Makes a partition on one base partition: a single node card with size 32, or, without a
    // card, the whole base partition with size 512. The reference named "test" belongs to this
    // test and is released after the last row.
    auto partition = [](const char *bp, const char *card) {
        cmVqPartition *q = new cmVqPartition(nullptr);
        q->get_ref("test");
        q->bpList.insert(bp);
        if (card != nullptr) q->nodeCardList.insert(card);
        q->size = card != nullptr ? 32 : 512;
        return q;
    };
    cmVqPartition *n00 = partition("R000", "N00");
    cmVqPartition *n00too = partition("R000", "N00");
    cmVqPartition *n01 = partition("R000", "N01");
    cmVqPartition *whole = partition("R000", nullptr);
    cmVqPartition *other = partition("R001", nullptr);
    const struct {
        const char *what;
        cmVqPartition *a, *b;
        int overlap;
    } cases[] = {
        {"one record", n00, n00, 1},
        {"the same node card", n00, n00too, 1},
        {"other node cards", n00, n01, 0},
        {"a card of a whole base partition", n01, whole, 1},
        {"other base partitions", whole, other, 0},
        {"named but not known", nullptr, n00, -1},
    };
    for (const auto &c : cases) {
        cmReservation *a = reservation(uniq("pa.") + ".r", now + 1000, 600);
        cmReservation *b = reservation(uniq("pb.") + ".r", now + 1000, 600);
        a->_vq_partition = c.a;
        // cmReservation has a _vq_partition of its own, a pointer to the record, which hides the
        // member of the same name in Reservation, the partition's name. The cast reaches the name,
        // so this row has a name without a record and must answer -1.
        if (c.a == nullptr) static_cast<Reservation *>(a)->_vq_partition = "CV00000000000001";
        b->_vq_partition = c.b;
        EXPECT_EQ(overlap_resource(a, a->_start_time, b, b->_start_time), c.overlap) << c.what;
        // The same partition records serve several rows, so the pointers are cleared before the
        // reservations are released and the records stay with the test.
        a->_vq_partition = nullptr;
        b->_vq_partition = nullptr;
        a->rel_ref("test");
        b->rel_ref("test");
    }
    for (cmVqPartition *q : {n00, n00too, n01, whole, other}) q->rel_ref("test");
}

// Two recurring reservations: hours of the day that never meet are no
// conflict; schedules that first meet beyond the year's walk conflict only
// when they drift against each other without an expiration and share a
// machine.
TEST(ReservationSync, TwoRecurringReservationsBeyondTheWalksHorizon) {
    P();
    // Crontab hours are local times. Fixing the zone to UTC makes "0 9" and "0 15" the same hours
    // on whatever host runs the test, free of daylight saving changes. The setting stays in force
    // for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
    const int64_t now = time(nullptr);
    // 29 February falls on a Monday only in some leap years, for example 2044, so no meeting is
    // found within a year and the drift rule has to decide. The 1st and the 15th can never be the
    // same day, so that pair does not drift. The Mondays that expire after 450 days, and those on
    // another machine, are no conflict either.
    const struct {
        const char *what;
        const char *a;
        const char *b;
        const char *b_host;
        int64_t b_expiration;  // from now, -1 none
        bool conflict;
    } cases[] = {
        {"daily, other hours", "0 9 * * *", "0 15 * * *", "hx", -1, false},
        {"daily against Mondays, same hour", "0 9 * * *", "0 9 * * 1", "hx", -1, true},
        {"29 February against Mondays", "0 9 29 2 *", "0 9 * * 1", "hx", -1, true},
        {"the same, Mondays expiring", "0 9 29 2 *", "0 9 * * 1", "hx", 450 * 86400LL, false},
        {"the same, other machines", "0 9 29 2 *", "0 9 * * 1", "hy", -1, false},
        {"the 1st against the 15th", "0 9 1 * *", "0 9 15 * *", "hx", -1, false},
    };
    for (const auto &c : cases) {
        cmReservation *a = reservation(uniq("ha.") + ".r", now, 3600);
        cmReservation *b = reservation(uniq("hb.") + ".r", now, 3600);
        a->_recurring = b->_recurring = true;
        ASSERT_TRUE(a->_schedule.initialize(c.a, now));
        ASSERT_TRUE(b->_schedule.initialize(c.b, now));
        a->_start_time = a->_schedule.firstTime();
        b->_start_time = b->_schedule.firstTime();
        b->_expiration = c.b_expiration < 0 ? -1 : now + c.b_expiration;
        a->_machine_names.insert("hx");
        b->_machine_names.insert(string(c.b_host));
        std::vector<cmReservation *> losers;
        // Neither has a current occurrence: a conflict makes the received
        // one lose.
        EXPECT_EQ(!recover_reservation(a, b, losers), c.conflict) << c.what;
        EXPECT_TRUE(losers.empty()) << c.what;
        a->rel_ref("test");
        b->rel_ref("test");
    }
}

// Hands process_reservations one received reservation at a time and looks it up afterwards.
// Refused are another daemon's reservation, a duration of 0, and one that is over: a start of now
// - 1000 plus 600 seconds ended 400 seconds ago. A recurrence is refused when hour 25 makes it
// unreadable, or when 30 February leaves it without a first time.
TEST(ReservationSync, ReceivedReservationsThatCannotBeTakenAreRefused) {
    P();
    const int64_t now = time(nullptr);
    const std::string sender = uniq("sync-host");
    cmMachine *m = cmMachine::get_machine(string(sender.c_str()), "test");
    const struct {
        const char *what;
        const char *host;  // empty: the sender
        int duration;
        int64_t start;
        const char *crontab;  // null: one-time
        bool adopted;
    } cases[] = {
        {"from its owner", "", 600, now + 100000, nullptr, true},
        {"another daemon's", "someone-else", 600, now + 100000, nullptr, false},
        {"a duration of 0", "", 0, now + 100000, nullptr, false},
        {"already over", "", 600, now - 1000, nullptr, false},
        {"a recurrence that cannot be read", "", 600, now + 100000, "0 25 * * *", false},
        {"a recurrence with no first time", "", 600, now + 100000, "0 0 30 2 *", false},
        {"a recurring one from its owner", "", 600, now + 100000, "0 9 * * *", true},
    };
    for (const auto &c : cases) {
        cmReservation *r = reservation(uniq("rx.") + ".r", c.start, c.duration);
        r->_schedd_host = *c.host ? string(c.host) : string(sender.c_str());
        // The result of initialize is not checked here, because two rows are meant to carry a
        // schedule that fails; the refusal has to come from process_reservations.
        if (c.crontab != nullptr) {
            r->_recurring = true;
            r->_schedule.initialize(c.crontab, static_cast<time_t>(c.start));
        }
        std::vector<Reservation *> list{r};
        // The list gets a reference of its own beside the test's. Whatever is in the list after
        // the call is released under the name "process_reservations", and the test's reference
        // keeps r alive for the lookup and the comparison that follow.
        r->get_ref("syncReservations");
        process_reservations(list, string(sender.c_str()));
        for (Reservation *x : list) x->rel_ref("process_reservations");
        cmReservation *held = find_reservation(r->id());
        EXPECT_EQ(held != nullptr, c.adopted) << c.what;
        if (held != nullptr) {
            // The negotiator holds another object than the one received, so the two are released
            // separately: held after it is taken out of the trees, r with the test's reference.
            EXPECT_NE(held, r);
            forget(held);
            held->rel_ref("find_reservation");
        }
        r->rel_ref("test");
    }
    m->rel_ref("test");
}

// A recurring reservation taken over from its job queue daemon keeps the
// partitions its occurrences chose instead of its own: each is found by
// name among the negotiator's partitions.
TEST(ReservationSync, AnAdoptedReservationTakesItsOccurrencesPartitions) {
    cm &p = P();
    const int64_t now = time(nullptr);
    const std::string sender = uniq("psync-host");
    cmMachine *m = cmMachine::get_machine(string(sender.c_str()), "test");
    // A partition manager that lives only in this test stands in for the process's own, so the set
    // of known partitions is exactly what the test put there. The saved pointer has to go back
    // before this local object ends.
    cmVqPartitionManager pm(nullptr);
    cmVqPartition *known = pm.getPartition(string("PSYNC1"));
    cmVqPartitionManager *saved = p._vq_partition_manager;
    p._vq_partition_manager = &pm;

    cmReservation *r = reservation(uniq("prx.") + ".r", now + 100000, 600);
    r->_schedd_host = string(sender.c_str());
    r->_recurring = true;
    r->_schedule.initialize("0 9 * * *", static_cast<time_t>(now + 100000));
    // The three lists run in parallel and must grow together: slot i holds a start, a machine list
    // and a partition name. The size is read before the push, so the starts are now + 200000, then
    // one and two days later.
    for (const char *name : {"PSYNC1", "PSYNC_UNKNOWN", ""}) {
        r->_setup_starts.push_back(now + 200000 + 86400 * static_cast<int64_t>(r->_setup_starts.size()));
        r->_setup_machines.push_back(nullptr);
        r->_setup_partition_names.insert(string(name));
    }
    std::vector<Reservation *> list{r};
    r->get_ref("syncReservations");
    process_reservations(list, string(sender.c_str()));
    for (Reservation *x : list) x->rel_ref("process_reservations");
    cmReservation *held = find_reservation(r->id());
    ASSERT_NE(held, nullptr);
    // The size is asserted before the slots are read. An unknown name and an empty one still take
    // up a slot, with a null pointer in it; leaving them out would shift the later partitions to
    // the wrong occurrence.
    ASSERT_EQ(held->_setup_partitions.size(), 3u);
    EXPECT_EQ(held->_setup_partitions[0], known);
    EXPECT_EQ(held->_setup_partitions[1], nullptr) << "a partition the negotiator does not know";
    EXPECT_EQ(held->_setup_partitions[2], nullptr) << "an entry without a partition";
    forget(held);
    held->rel_ref("find_reservation");
    p._vq_partition_manager = saved;
    r->rel_ref("test");
    m->rel_ref("test");
}

}  // namespace

namespace {

// Puts waiting reservations on the timeline for a window and checks which occurrences stand there,
// at which space, and until when. It also checks that a second insertion adds nothing, that a
// reservation can be left out by its id, and that clearing leaves just the first space.
TEST(ReservationWindow, WaitingOccurrencesStandOnTheTimelineFromTheirSetupTime) {
    cm &p = P();
    Hard *hard = dynamic_cast<Hard *>(p._scheduler);
    ASSERT_NE(hard, nullptr);
    const long now = static_cast<long>(time(nullptr));
    cmMachine *m = cmMachine::get_machine(string(uniq("tl-host").c_str()), "test");
    cmReservation *one = reservation(uniq("tl.") + ".r", now + 1000, 600);
    one->addMachine(m);
    cmReservation *daily = reservation(uniq("tl.") + ".r", now + 2000, 600);
    cmtest::recur(daily, 3600, 4);
    // Read back after recur, and not computed from now, so that the later lookups use the start
    // the reservation really has.
    const long d0 = static_cast<long>(daily->_start_time);
    daily->_cancelled_ids.insert(1);
    daily->addMachine(m);
    cmReservation *late = reservation(uniq("tl.") + ".r", 2147483000, 10000);
    late->addMachine(m);
    {
        cmtest::UpdateQueuesLock l(p);
        for (cmReservation *r : {one, daily, late}) enqueue_reservation(r, false);
    }

    openTimeline(p, now);
    // [now, now + 9500): the one-time reservation, and occurrences 0 and 2
    // of the hourly one (1 is cancelled); the late one is past the window.
    EXPECT_EQ(hard->insert_reservation_virtual_space(now, now + 9500, string(""), -1, 0), 3);
    ReservationAllocation *a = reservation_in_resource_list(one, now + 1000);
    ASSERT_NE(a, nullptr);
    // The space of an allocation lies at the beginning of set-up, 60 seconds before the start,
    // here now + 940. The lookup, however, goes by the start itself, and the end is start plus
    // duration, now + 1600.
    EXPECT_EQ(virtual_spaces().timeOf(a->virtualSpace), now + 1000 - 60);
    EXPECT_EQ(a->expectedEndTime(), now + 1600);
    EXPECT_NE(reservation_in_resource_list(daily, d0), nullptr);
    EXPECT_EQ(reservation_in_resource_list(daily, d0 + 3600), nullptr);
    // Occurrence 2 starts 7200 seconds after the first, at about now + 9200, just inside the
    // window of 9500. Occurrence 3, an hour later, is outside it.
    EXPECT_NE(reservation_in_resource_list(daily, d0 + 7200), nullptr);
    EXPECT_EQ(reservation_allocation_at_space(a->virtualSpace), a);
    // Already there: nothing new; a reservation left out adds nothing.
    EXPECT_EQ(hard->insert_reservation_virtual_space(now, now + 9500, string(""), -1, 0), 0);
    EXPECT_EQ(hard->insert_reservation_virtual_space(2147482000, 2147483600, late->id(), -1, 0), 0);
    EXPECT_EQ(hard->insert_reservation_virtual_space(2147482000, 2147483600, string(""), -1, 0), 1);
    ReservationAllocation *end = reservation_in_resource_list(late, 2147483000);
    ASSERT_NE(end, nullptr);
    // 2147483000 + 10000 would pass the largest 32-bit signed value, so the end is held at
    // 2147483647 and does not wrap round to a negative time.
    EXPECT_EQ(end->expectedEndTime(), 2147483647L);

    hard->clearReservationVirtualSpace();
    EXPECT_EQ(reservation_in_resource_list(one, now + 1000), nullptr);
    EXPECT_EQ(virtual_spaces().spaceCount, 1);
    // The locks are released by hand, in the same order as in closeTimeline, because the clearing
    // had to come earlier to be checked while they were held.
    p.update_queues_lock.v();
    p.serverpath.lock().v();
    for (cmReservation *r : {one, daily, late}) {
        forget(r);
        r->removeAllMachines();
        r->rel_ref("test");
    }
    m->rel_ref("test");
}

}  // namespace

namespace {

// A waiting reservation whose set-up should have begun before the pass
// (its set-up is late) stands on the timeline from V0, not from the past.
TEST(ReservationWindow, ALateSetUpStandsOnTheTimelineFromNow) {
    cm &p = P();
    Hard *hard = dynamic_cast<Hard *>(p._scheduler);
    ASSERT_NE(hard, nullptr);
    const long now = static_cast<long>(time(nullptr));
    cmMachine *m = cmMachine::get_machine(string(uniq("late-host").c_str()), "test");
    cmReservation *r = reservation(uniq("late.") + ".r", now + 30, 600);  // set-up from now - 30
    r->addMachine(m);
    {
        cmtest::UpdateQueuesLock l(p);
        enqueue_reservation(r, false);
    }
    // The capture is opened before the insertion, since the message about the replaced start time
    // is written during it.
    cmtest::LogCapture log(D_RESERVATION | D_NEGOTIATE | D_FULLDEBUG, true);
    openTimeline(p, now);
    EXPECT_EQ(hard->insert_reservation_virtual_space(now, now + 3600, string(""), -1, 0), 1);
    ReservationAllocation *a = reservation_in_resource_list(r, now + 30);
    ASSERT_NE(a, nullptr);
    // Set-up was due at now + 30 - 60 = now - 30, which lies before the first space. The
    // allocation is put at now instead, and the log line names both times.
    EXPECT_EQ(virtual_spaces().timeOf(a->virtualSpace), now);
    EXPECT_TRUE(log.saw("with fake start time, orig start time:" + std::to_string(now - 30) +
                        ", insert start time:" + std::to_string(now)));
    closeTimeline(p, hard);
    forget(r);
    r->removeAllMachines();
    r->rel_ref("test");
    m->rel_ref("test");
}

// Follows the pair of calls around the placing of one step: reservation_prepare_schedule_step
// opens the step's reservation, and reservation_post_schedule_step restores it. Three cases are
// run with the same step: a waiting reservation, an active one, and a firm binding for which
// nothing is opened.
TEST(ReservationWindow, ASoftBoundStepOpensItsReservationAroundItsPlacement) {
    cm &p = P();
    Hard *hard = dynamic_cast<Hard *>(p._scheduler);
    ASSERT_NE(hard, nullptr);
    const long now = static_cast<long>(time(nullptr));
    cmMachine *m = cmMachine::get_machine(string(uniq("op-host").c_str()), "test");
    cmReservation *waiting = reservation(uniq("op.") + ".r", now + 1000, 600);
    waiting->addMachine(m);
    cmReservation *active = reservation(uniq("op.") + ".r", now - 100, 600);
    active->_state = Reservation::ACTIVE;
    {
        cmtest::UpdateQueuesLock l(p);
        enqueue_reservation(waiting, false);
        enqueue_reservation(active, false);
    }
    openTimeline(p, now);
    // The answer of 1 is the waiting reservation; the active one holds its resources already and
    // adds no future allocation. The number of spaces is noted after this as the state to come
    // back to.
    ASSERT_EQ(hard->insert_reservation_virtual_space(now, now + 5000, string(""), -1, 0), 1);
    const int spaces = virtual_spaces().spaceCount;

    // A waiting reservation: its future allocation leaves the timeline for
    // the step and comes back after it.
    cmStep *s = asking("root", "", 8);
    s->_reservation_id = waiting->id();
    // These two variables carry the state from prepare to post: the allocations taken off the
    // timeline, and the active reservation that was opened. The same pair must be passed to both
    // calls, or the reservation would stay open after the step.
    SimpleVector<ResourceAllocation *> removed(0, 5);
    cmReservation *holder = nullptr;
    hard->reservation_prepare_schedule_step(s, nullptr, removed, holder);
    EXPECT_EQ(removed.size(), 1);
    EXPECT_EQ(holder, nullptr);
    EXPECT_EQ(reservation_in_resource_list(waiting, now + 1000), nullptr);
    // The space went together with its allocation, as nothing else stood at that time. The post
    // call has to bring back both, so the lookup and the count of spaces are compared again.
    EXPECT_EQ(virtual_spaces().spaceCount, spaces - 1);
    hard->reservation_post_schedule_step(removed, holder);
    EXPECT_NE(reservation_in_resource_list(waiting, now + 1000), nullptr);
    EXPECT_EQ(virtual_spaces().spaceCount, spaces);

    // An active one gives its real resources to the step meanwhile; a
    // firm-bound step outside a reservation opens nothing.
    s->_reservation_id = active->id();
    hard->reservation_prepare_schedule_step(s, nullptr, removed, holder);
    EXPECT_EQ(holder, active);
    // While the step is being placed the flag is off, which opens the active reservation's real
    // resources to it; the post call turns it on again and resets holder to null.
    EXPECT_FALSE(active->_include_first_occurrence);
    hard->reservation_post_schedule_step(removed, holder);
    EXPECT_EQ(holder, nullptr);
    EXPECT_TRUE(active->_include_first_occurrence);
    s->_reservation_binding = 4;
    hard->reservation_prepare_schedule_step(s, nullptr, removed, holder);
    EXPECT_EQ(holder, nullptr);
    EXPECT_EQ(removed.size(), 0);

    closeTimeline(p, hard);
    s->rel_ref("test");
    for (cmReservation *r : {waiting, active}) {
        forget(r);
        r->removeAllMachines();
        r->rel_ref("test");
    }
    m->rel_ref("test");
}

}  // namespace

namespace {

// Occurrences planned on resources of their own leave the timeline when
// they are cancelled (only the listed occurrences of a recurring
// reservation) and when their set-up makes them hold their machines.
TEST(ReservationWindow, OwnResourceOccurrencesLeaveTheTimelineWhenCancelledOrSetUp) {
    cm &p = P();
    Hard *hard = dynamic_cast<Hard *>(p._scheduler);
    ASSERT_NE(hard, nullptr);
    const long now = static_cast<long>(time(nullptr));
    cmMachine *m = cmMachine::get_machine(string(uniq("own-host").c_str()), "test");
    cmMachine *alt = cmMachine::get_machine(string(uniq("own-alt").c_str()), "test");
    Vector<string> alt_names(0, 5);
    alt_names.insert(alt->name());
    cmReservation *hourly = reservation(uniq("own.") + ".r", now + 2000, 600);
    cmtest::recur(hourly, 3600, 4);
    const long h0 = static_cast<long>(hourly->_start_time);
    hourly->addMachine(m);
    // Occurrences 1 and 2 of the hourly reservation are planned on alt, while the reservation
    // itself and its occurrence 0 stay on m. Only the planned ones become explicit allocations.
    hourly->addSetupResources(h0 + 3600, &alt_names, string());
    hourly->addSetupResources(h0 + 7200, &alt_names, string());
    cmReservation *one = reservation(uniq("own.") + ".r", now + 1000, 600);
    one->addMachine(m);
    one->addSetupResources(one->_start_time, &alt_names, string());
    {
        cmtest::UpdateQueuesLock l(p);
        for (cmReservation *r : {hourly, one}) enqueue_reservation(r, false);
    }

    openTimeline(p, now);
    // Two planned occurrences of the hourly reservation and one of the one-time reservation give
    // 3. The call after it brings the plans onto the timeline, as the lookups then show.
    EXPECT_EQ(add_explicit_allocations(hourly, now) + add_explicit_allocations(one, now), 3);
    hard->recover_alt_resource_reservation_occurrence(nullptr);
    ReservationAllocation *planned = reservation_in_resource_list(hourly, h0 + 7200);
    ASSERT_NE(planned, nullptr);
    EXPECT_TRUE(planned->explicit_alloc);
    // The plan names alt alone and not the reservation's own machine m, and it stands, like other
    // allocations, 60 seconds before its start.
    EXPECT_EQ(planned->machine_list, std::vector<cmMachine *>{alt});
    EXPECT_EQ(virtual_spaces().timeOf(planned->virtualSpace), h0 + 7200 - 60);

    // Occurrence 2 cancelled: its plan goes, occurrence 1's stays, and
    // neither comes back in the next pass.
    hourly->_cancelled_ids.insert(2);
    // With occurrence 2 listed here, the CANCEL that follows concerns that occurrence and leaves
    // the plan of occurrence 1 in place. The list is emptied afterwards and the state set back to
    // WAITING, as the next pass would find it.
    hourly->_history_pending.insert(2);
    hourly->setReservationStatus(Reservation::CANCEL);
    EXPECT_EQ(reservation_in_resource_list(hourly, h0 + 7200), nullptr);
    EXPECT_NE(reservation_in_resource_list(hourly, h0 + 3600), nullptr);
    hourly->_history_pending = Vector<int>(0, 5);
    hourly->setReservationStatus(Reservation::WAITING);
    hard->recover_alt_resource_reservation_occurrence(nullptr);
    EXPECT_EQ(reservation_in_resource_list(hourly, h0 + 7200), nullptr);
    EXPECT_NE(reservation_in_resource_list(hourly, h0 + 3600), nullptr);

    // Set up: the one-time reservation holds its machines now, and its plan
    // at its start is gone with its space, also from the next pass.
    const int spaces = virtual_spaces().spaceCount;
    // Makes sure the plan is there before the set-up, so that finding none afterwards really shows
    // its removal.
    ASSERT_NE(reservation_in_resource_list(one, one->_start_time), nullptr);
    one->setReservationStatus(Reservation::ACTIVE);
    // Becoming ACTIVE makes the reservation hold its machine, so a plan left at its start would
    // count the same occurrence twice. COMPLETE further down gives the machine back.
    EXPECT_EQ(m->reserved_by_id, one->id());
    EXPECT_EQ(reservation_in_resource_list(one, one->_start_time), nullptr);
    EXPECT_EQ(virtual_spaces().spaceCount, spaces - 1);
    hard->recover_alt_resource_reservation_occurrence(nullptr);
    EXPECT_EQ(reservation_in_resource_list(one, one->_start_time), nullptr);
    one->setReservationStatus(Reservation::COMPLETE);
    EXPECT_EQ(m->reserved_by_id, string(""));

    // No occurrence is listed as pending this time, so the CANCEL is for the whole reservation,
    // and the plan of occurrence 1, which outlived the first cancel, goes as well.
    hourly->setReservationStatus(Reservation::CANCEL);
    EXPECT_EQ(reservation_in_resource_list(hourly, h0 + 3600), nullptr);
    closeTimeline(p, hard);
    for (cmReservation *r : {hourly, one}) {
        forget(r);
        r->removeAllMachines();
        r->rel_ref("test");
    }
    alt->rel_ref("test");
    m->rel_ref("test");
}

}  // namespace
