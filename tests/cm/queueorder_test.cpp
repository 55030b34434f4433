// The orderings of the negotiator's trees (each comparator's keys and
// tie-breakers, as tables) and the step scans.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cm_testutil.h"

#include "cm/core/PeriodicTimers.h"
#include "cm/core/QueueOrder.h"
#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/Printer.h"
#include "cvapi/config/CvConfigTree.h"

namespace {

using cmtest::theProcess;

// A configuration with default class, user and group stanzas, read once.
void configureOnce() {
    // The lambda runs on the first call only, so later calls cost nothing and the result stands
    // for the whole process. A failed read is reported in whichever test called first and is not
    // tried again.
    static bool done = [] {
        // Static, so that the directory outlives the lambda and the configuration read from it.
        static cmtest::TempDir d("cm-qo");
        EXPECT_TRUE(cmtest::configureIn(d.path, cmtest::kDefaultStanzas));
        return true;
    }();
    (void)done;
}

// Log lines without their header.
struct CapturePrinter : cmtest::LogCapture {
    explicit CapturePrinter(dflags_t flags) : LogCapture(flags, true) {}
};

typedef std::function<void(cmStep &)> StepSetup;

// Two steps that agree on every key unless a row's setup says otherwise.
struct StepPair {
    // Both steps get the same id as well, so a comparator that ends on the id still answers 0
    // until a row changes one side.
    StepPair() {
        a.set_id("h.1.0");
        b.set_id("h.1.0");
        a._sysprio = b._sysprio = 10;
        a._calculated_sysprio = b._calculated_sysprio = 10;
        a._priority_date = b._priority_date = 1000;
        a._queue_date = b._queue_date = 1000;
        a._step_count = b._step_count = 5;
        a._user_prio = b._user_prio = 0;
    }
    cmStep a, b;
};

// A setup may be nullptr, which leaves that step with the StepPair values. To show that one key
// outranks another, a row gives b the better value on the lower key and still expects a to win.
struct CompareRow {
    const char *what;
    StepSetup first;   // applied to a
    StepSetup second;  // applied to b
    int expected;      // sign of compare(a, b)
};

int sgn(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Each row gets a fresh StepPair, so no setup leaks into the next row. With exact set, the
// comparator must return -1, 0 or 1 itself; otherwise only the sign counts.
void run_rows(const std::vector<CompareRow> &rows, int (*cmp)(void *, void *), bool exact) {
    for (const CompareRow &r : rows) {
        StepPair p;
        if (r.first) r.first(p.a);
        if (r.second) r.second(p.b);
        const int ab = cmp(&p.a, &p.b);
        const int ba = cmp(&p.b, &p.a);
        if (exact)
            EXPECT_EQ(ab, r.expected) << r.what;
        else
            EXPECT_EQ(sgn(ab), r.expected) << r.what;
        // The swapped call must give the opposite sign. A tree searches by these answers, and a
        // comparator that put both steps first would make filed elements impossible to find.
        EXPECT_EQ(sgn(ba), -r.expected) << r.what << " (reversed)";
    }
}

// A job its job queue daemon stamped at arrival (the step that gets it
// holds the reference, as a filed step does).
cmJob *arrived(unsigned steps_before) {
    // The queue date is fixed, so two jobs made here differ only in the arrival count passed in.
    cmJob *j = new cmJob();
    j->set_queue_date(1000);
    j->set_arrival_step_count(steps_before);
    j->get_ref("test");
    return j;
}

// The configuration is read before the record is built. Each caller gets the same record, so a
// change made to it in one row would show in all the others.
UserRec *orderedUser() {
    configureOnce();
    static UserRec *u = [] {
        static char name[] = "favoured";
        UserRec *r = new UserRec(name);
        r->flags |= UserRec::USER_ORDERED;
        return r;
    }();
    return u;
}

// The counterpart of orderedUser, without the USER_ORDERED flag. The record is shared between
// tests, so a test that borrows it must not delete it.
UserRec *plainUser() {
    configureOnce();
    static UserRec *u = [] {
        static char name[] = "plain";
        return new UserRec(name);
    }();
    return u;
}

// The rows pin this sequence: ordered step, ordered user, higher _sysprio, earlier _priority_date,
// lower _step_count. For example, a flagged step with _sysprio 10 still goes before an unflagged
// one with 1000, so the answer is -1.
TEST(StepPrioCompare, KeysInOrderWithTheirTieBreakers) {
    // In the unsigned row 0x80000000 is 2147483648 and sorts after 1, giving 1. Read as a signed
    // int it would be negative and wrongly come first.
    const std::vector<CompareRow> rows = {
        {"all keys equal", nullptr, nullptr, 0},
        {"ordered step beats a higher SYSPRIO", [](cmStep &s) { s.setFlag(cmStep::SF_ORDERED); },
         [](cmStep &s) { s._sysprio = 1000; }, -1},
        {"two ordered steps fall to SYSPRIO",
         [](cmStep &s) {
             // With the flag on both sides it cancels out, and 1 against 2 puts b first, hence 1.
             s.setFlag(cmStep::SF_ORDERED);
             s._sysprio = 1;
         },
         [](cmStep &s) {
             s.setFlag(cmStep::SF_ORDERED);
             s._sysprio = 2;
         },
         1},
        {"ordered user beats a higher SYSPRIO", [](cmStep &s) { s._user_rec = orderedUser(); },
         [](cmStep &s) {
             s._user_rec = plainUser();
             s._sysprio = 1000;
         },
         -1},
        {"ordered step beats ordered user", [](cmStep &s) { s.setFlag(cmStep::SF_ORDERED); },
         [](cmStep &s) { s._user_rec = orderedUser(); }, -1},
        {"both users ordered: SYSPRIO decides",
         [](cmStep &s) {
             // Both steps point to the same ordered record, so the user key ties and 50 loses to
             // 60.
             s._user_rec = orderedUser();
             s._sysprio = 50;
         },
         [](cmStep &s) {
             s._user_rec = orderedUser();
             s._sysprio = 60;
         },
         1},
        {"higher effective SYSPRIO first", [](cmStep &s) { s._sysprio = 11; }, nullptr, -1},
        {"calculated SYSPRIO is not a key", [](cmStep &s) { s._calculated_sysprio = 99; }, nullptr, 0},
        {"earlier priority date first", [](cmStep &s) { s._priority_date = 999; }, nullptr, -1},
        {"the job queue date is not a key", [](cmStep &s) { s._queue_date = 1; }, nullptr, 0},
        {"lower step count first", [](cmStep &s) { s._step_count = 4; }, nullptr, -1},
        {"step count compares unsigned", [](cmStep &s) { s._step_count = 0x80000000u; },
         [](cmStep &s) { s._step_count = 1; }, 1},
        {"the id is not a key", [](cmStep &s) { s.set_id("a.1.0"); }, nullptr, 0},
    };
    run_rows(rows, step_prio_compare, true);
}

// The sequence here is ordered step, higher _user_prio, higher _calculated_sysprio, earlier
// _queue_date, lower arrival count, then id. A _user_prio of 2 against 0 wins even though the
// other step has a calculated value of 500 against 10.
TEST(StepUprioCompare, IgnoresTheEffectiveSysprio) {
    const std::vector<CompareRow> rows = {
        {"all keys equal, same id", nullptr, nullptr, 0},
        {"ordered step first", [](cmStep &s) { s.setFlag(cmStep::SF_ORDERED); },
         [](cmStep &s) { s._user_prio = 100; }, -1},
        {"higher user priority first", [](cmStep &s) { s._user_prio = 2; },
         [](cmStep &s) { s._calculated_sysprio = 500; }, -1},
        {"higher calculated SYSPRIO first", [](cmStep &s) { s._calculated_sysprio = 11; }, nullptr, -1},
        {"the effective SYSPRIO is not a key", [](cmStep &s) { s._sysprio = 500; }, nullptr, 0},
        {"earlier queue date first", [](cmStep &s) { s._queue_date = 10; }, nullptr, -1},
        {"the priority date is not a key", [](cmStep &s) { s._priority_date = 1; }, nullptr, 0},
        {"same queue date: the earlier arrival first", [](cmStep &s) { s._cm_job = arrived(3); },
         [](cmStep &s) { s._cm_job = arrived(9); }, -1},
        {"the arrival decides before the id",
         [](cmStep &s) {
             // The ids are chosen to disagree with the arrivals. By bytes "h.1000.0" sorts before
             // "h.999.0", because '1' is below '9', which would give -1; the arrival counts 1000
             // and 999 give 1, so the row fails if the id is consulted first.
             s.set_id("h.1000.0");
             s._cm_job = arrived(1000);
         },
         [](cmStep &s) {
             s.set_id("h.999.0");
             s._cm_job = arrived(999);
         },
         1},
        {"then the step id", [](cmStep &s) { s.set_id("h.1.1"); }, nullptr, 1},
        {"the step count is not a key", [](cmStep &s) { s._step_count = 1; }, nullptr, 0},
    };
    run_rows(rows, step_uprio_compare, true);
}

// An empty _preempting_step_id marks a step as user preempted, a filled one as system preempted.
// That split comes before every priority key: _sysprio 1 beats 900 when only the second step names
// a preempting step. Within one group the priority keys decide.
TEST(StepPreemptedPrioCompare, UserPreemptedBeforeSystemPreempted) {
    const std::vector<CompareRow> rows = {
        {"user preempted first despite a lower SYSPRIO", [](cmStep &s) { s._sysprio = 1; },
         [](cmStep &s) {
             s._preempting_step_id = "x.2.0";
             s._sysprio = 900;
         },
         -1},
        {"system preempted after a user-preempted one", [](cmStep &s) { s._preempting_step_id = "x.2.0"; },
         nullptr, 1},
        {"both user preempted: priority order", [](cmStep &s) { s._sysprio = 20; }, nullptr, -1},
        {"both system preempted: priority order",
         [](cmStep &s) {
             // Both sides name a preempting step, so they fall in the same group and the priority
             // date decides: 5 is earlier than 1000, hence -1.
             s._preempting_step_id = "x.2.0";
             s._priority_date = 5;
         },
         [](cmStep &s) { s._preempting_step_id = "x.3.0"; }, -1},
    };
    run_rows(rows, step_preempted_prio_compare, true);
}

TEST(StepPreemptedPrioCompare, TracesItsDecisionUnderFullDebug) {
    // The capture has to exist before the comparison runs, since it is the comparison that writes
    // the lines.
    CapturePrinter log(D_FULLDEBUG);
    StepPair p;
    p.a.set_id("u.1.0");
    p.b.set_id("s.1.0");
    p.b._preempting_step_id = "x.2.0";
    // The system-preempted step is passed first, so it is "step 1" in the message and its id is
    // logged first. The answer 1 sends it behind the other.
    EXPECT_EQ(step_preempted_prio_compare(&p.b, &p.a), 1);
    const std::vector<std::string> lines = log.lines();
    // An ASSERT, because the checks below index three lines and would read past the end of a
    // shorter vector.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "s.1.0 preemptingStepId is x.2.0\n");
    EXPECT_EQ(lines[1], "u.1.0 preemptingStepId is \n");
    EXPECT_EQ(lines[2],
              "Step 1 is system preempted and step 2 is user preempted, so put step 2 first, "
              "return 1 from step_preempted_prio_compare.\n");
}

// One table drives five comparators: step with step, step with key, the qsort form, job with job
// and job with key. They must agree, or a tree filed by one order could not be searched by
// another.
TEST(IdCompares, AnswerExactlyMinusOneZeroOrOneByBytes) {
    struct Row {
        const char *a, *b;
        int expected;
    } rows[] = {
        {"a.1.0", "a.1.0", 0},    {"a.1.0", "zzzz.9.9", -1},
        {"zzzz.9.9", "a.1.0", 1}, {"B.1.0", "a.1.0", -1},  // bytes, not letters
        {"a.1.10", "a.1.9", -1},  {"a.1", "a.1.0", -1},
    };
    // Ids are plain byte strings, with no numeric reading of their parts: "a.1.10" precedes
    // "a.1.9" because '1' is below '9', and "a.1" precedes "a.1.0" because it is a prefix of it.
    for (const Row &r : rows) {
        cmStep sa, sb;
        sa.set_id(r.a);
        sb.set_id(r.b);
        string key(r.b);
        EXPECT_EQ(step_compare(&sa, &sb), r.expected) << r.a << " " << r.b;
        EXPECT_EQ(step_id_compare(&sa, &key), r.expected) << r.a << " " << r.b;
        // qsort hands its comparator pointers to the array elements. The elements are themselves
        // cmStep pointers, so the arguments are pointers to pointers.
        cmStep *pa = &sa, *pb = &sb;
        EXPECT_EQ(step_compare_qsort(&pa, &pb), r.expected) << r.a << " " << r.b;
        cmJob ja, jb;
        ja.set_id(r.a);
        jb.set_id(r.b);
        EXPECT_EQ(job_compare(&ja, &jb), r.expected) << r.a << " " << r.b;
        EXPECT_EQ(job_id_compare(&ja, &key), r.expected) << r.a << " " << r.b;
    }
}

// Machines made for a test: filed in cm's table; released by the test.
struct TestMachine {
    // The process object must exist before init files the machine in its table. The reference
    // taken last belongs to this wrapper and is given back by the destructor, so the machine stays
    // usable for the wrapper's whole scope.
    explicit TestMachine(const char *name) : m(new cmMachine()) {
        theProcess();
        m->init(name);
        m->get_ref("test");
    }
    ~TestMachine() { m->rel_ref("test"); }
    cmMachine *operator->() { return m; }
    cmMachine *m;
};

TEST(MachineCompares, PriorityReservationRankingAndIndex) {
    TestMachine a("node-a"), b("node-b");
    // machprio: higher first; equal or not comparable: by name.
    a->machprio = 5.0f;
    b->machprio = 3.0f;
    EXPECT_EQ(machine_prio_compare(a.m, b.m), -1);
    EXPECT_EQ(machine_prio_compare(b.m, a.m), 1);
    b->machprio = 5.0f;
    // Only the sign is checked once the name decides, whereas a decision by machprio is checked
    // for exactly -1 or 1.
    EXPECT_LT(machine_prio_compare(a.m, b.m), 0);
    EXPECT_GT(machine_prio_compare(b.m, a.m), 0);
    EXPECT_EQ(machine_prio_compare(a.m, a.m), 0);
    // Each ordering comparison with a NaN is false, so neither machine counts as higher and the
    // names settle it, node-a before node-b.
    a->machprio = std::nanf("");
    EXPECT_LT(machine_prio_compare(a.m, b.m), 0) << "not comparable: by name";
    a->machprio = 5.0f;

    // The reservation order: already_reserved, RESprio, latest_end_time,
    // then machine priority.
    struct Row {
        const char *what;
        // The values come in pairs, a's before b's: already_reserved, RESprio, then
        // latest_end_time and machprio below.
        int ra, rb, pa, pb;
        int64_t ea, eb;
        float ma, mb;
        int expected;
    } rows[] = {
        {"already reserved beats every other key", 1, 0, 0, 4, 9999, 1, 0.0f, 9.0f, -1},
        {"higher RESprio first", 0, 0, 4, 3, 9999, 1, 0.0f, 9.0f, -1},
        {"earlier latest end first", 0, 0, 4, 4, 100, 200, 0.0f, 9.0f, -1},
        {"then machine priority", 0, 0, 4, 4, 100, 100, 2.0f, 1.0f, -1},
        {"then the name", 0, 0, 4, 4, 100, 100, 1.0f, 1.0f, -1},
    };
    // Each pass sets all eight values, so nothing carries over from the row before. In the first
    // row a wins by already_reserved alone, although b is better on RESprio (4 to 0), end time (1
    // to 9999) and machprio (9 to 0).
    for (const Row &r : rows) {
        a->already_reserved = r.ra;
        b->already_reserved = r.rb;
        a->RESprio = r.pa;
        b->RESprio = r.pb;
        a->latest_end_time = r.ea;
        b->latest_end_time = r.eb;
        a->machprio = r.ma;
        b->machprio = r.mb;
        EXPECT_EQ(sgn(RESmachine_prio_compare(a.m, b.m)), r.expected) << r.what;
        EXPECT_EQ(sgn(RESmachine_prio_compare(b.m, a.m)), -r.expected) << r.what;
    }

    // Higher machine_index first; the same index compares 0.
    ASSERT_LT(a->machine_index, b->machine_index);
    // The higher index goes first, so a, with the lower one, sorts after b and the answer is 1.
    EXPECT_EQ(machine_index_compare(a.m, b.m), 1);
    EXPECT_EQ(machine_index_compare(b.m, a.m), -1);
    EXPECT_EQ(machine_index_compare(a.m, a.m), 0);
}

// A scan without a function writes the tree to the log in its order: each
// step by its id, each machine with its priority and load average.
TEST(TreeScans, WithoutAFunctionLogEachElementInOrder) {
    TestMachine a("node-a"), b("node-b");
    a->machprio = 1.0f;
    b->machprio = 2.5f;
    a->set_load_average(0.75);
    b->set_load_average(1.5);
    // node-a is enqueued first but has priority 1.0 against 2.5, so the log must show node-b
    // first. This proves that the scan follows the tree and not the insertion.
    BTreeManager<cmMachine, cmMachine> machines(machine_prio_compare);
    ASSERT_EQ(machines.enqueue(a.m), 1);
    ASSERT_EQ(machines.enqueue(b.m), 1);
    // Held by the test, so that the trees' references are never the last.
    cmStep *s1 = new cmStep(), *s2 = new cmStep();
    s1->get_ref("test");
    s2->get_ref("test");
    string k1("h.2.0"), k2("h.1.0");
    s1->set_id(k1);
    s2->set_id(k2);
    // This tree compares an element with a string, not with another element, so enqueue is given
    // the step's id as a separate key and dequeue later finds the step by the same key.
    BTreeManager<cmStep, string> steps(step_id_compare);
    ASSERT_EQ(steps.enqueue(s1, &k1), 1);
    ASSERT_EQ(steps.enqueue(s2, &k2), 1);
    {
        // The block limits the capture to the two scans, so the text compared below holds nothing
        // from the setup or the cleanup.
        CapturePrinter cap(D_ALWAYS);
        machines.scan(nullptr);
        steps.scan(nullptr);
        EXPECT_EQ(cap.text(),
                  "\t\tmachine node-b   priority=2.500000   loadavg=1.500000\n"
                  "\t\tmachine node-a   priority=1.000000   loadavg=0.750000\n"
                  "\t\t\tFound step h.1.0\n"
                  "\t\t\tFound step h.2.0\n");
    }
    // Elements leave the trees while their keys are unchanged and the test still holds its
    // references; only then are the steps released.
    machines.dequeue(a.m);
    machines.dequeue(b.m);
    steps.dequeue(&k1);
    steps.dequeue(&k2);
    s1->rel_ref("test");
    s2->rel_ref("test");
}

TEST(NameCompares, RecordsAgainstTheirKeys) {
    configureOnce();
    static char cname[] = "batch";
    ClassRec *cls = new ClassRec(cname);
    UserRec *user = plainUser();
    static char gname[] = "staff";
    GroupRec *group = new GroupRec(gname);
    // Neither of these records is given a name of its own. They are built on cls, and the loop
    // expects both to compare as "batch".
    AuxClassRec aux(cls, step_uprio_compare);
    RunClassRec run(cls);
    const char *keys[] = {"batch", "plain", "staff", "a", "zz"};
    // The list holds each record's own name, plus "a", which sorts before all three, and "zz",
    // which sorts after them, so each comparator is seen to give all three signs.
    for (const char *k : keys) {
        // The key is cast because the comparators take non-const pointers. Only signs are
        // compared, as strcmp promises no particular magnitude.
        char *key = const_cast<char *>(k);
        EXPECT_EQ(sgn(class_name_compare(cls, key)), sgn(strcmp("batch", k))) << k;
        EXPECT_EQ(sgn(user_name_compare(user, key)), sgn(strcmp("plain", k))) << k;
        EXPECT_EQ(sgn(group_name_compare(group, key)), sgn(strcmp("staff", k))) << k;
        EXPECT_EQ(sgn(auxclass_name_compare(&aux, key)), sgn(strcmp("batch", k))) << k;
        EXPECT_EQ(sgn(runclass_name_compare(&run, key)), sgn(strcmp("batch", k))) << k;
    }
    // The user record is left alone because it belongs to plainUser and other tests use it.
    delete group;
    delete cls;
}

// A tree ordered by step_prio_compare hands its steps out in priority
// order, whatever the order of insertion.
TEST(StepPrioCompare, OrdersAWaitQueue) {
    // Each spec is placed by a different key: s.5.0 is ordered and leads despite -5, s.2.0 follows
    // with 50, s.3.0 has the earlier date 90, and s.1.0 precedes s.4.0 by its count, 1 against 4.
    struct Spec {
        const char *id;
        int sysprio;
        int date;
        unsigned count;
        bool ordered;
    } specs[] = {
        {"s.1.0", 10, 100, 1, false}, {"s.2.0", 50, 100, 2, false}, {"s.3.0", 10, 90, 3, false},
        {"s.4.0", 10, 100, 4, false}, {"s.5.0", -5, 100, 5, true},
    };
    std::vector<cmStep *> steps;
    BTreeManager<cmStep, cmStep> q(step_prio_compare);
    for (const Spec &s : specs) {
        cmStep *st = new cmStep();
        st->set_id(s.id);
        // All keys are set before the step is enqueued. The tree places and later finds a step by
        // these values, so they must not change while it is filed.
        st->_sysprio = s.sysprio;
        st->_priority_date = s.date;
        st->_step_count = s.count;
        if (s.ordered) st->setFlag(cmStep::SF_ORDERED);
        st->get_ref("test");
        steps.push_back(st);
    }
    // The steps go in as s.4.0, s.1.0, s.5.0, s.3.0, s.2.0, which matches neither the table nor
    // the expected result.
    for (int i : {3, 0, 4, 2, 1}) ASSERT_EQ(q.enqueue(steps[i]), 1);
    std::vector<std::string> order;
    // The path is the cursor of the walk: locate_first sets it and each locate_next moves it on,
    // until a null element ends the loop.
    BT_Path::Path path(0, 5);
    for (void *e = q.path().locate_first(path); e != nullptr; e = q.path().locate_next(path))
        order.push_back(static_cast<cmStep *>(e)->id().chars());
    EXPECT_EQ(order, (std::vector<std::string>{"s.5.0", "s.2.0", "s.3.0", "s.1.0", "s.4.0"}));
    for (cmStep *s : steps) {
        q.dequeue(s);
        s->rel_ref("test");
    }
}

// A scanner that accepts steps whose id is not in `refuse`.
class PickSteps : public ScanSteps {
  public:
    // With the default empty list every step is accepted.
    explicit PickSteps(std::vector<std::string> refuse = {}) : _refuse(std::move(refuse)) {}
    int check_step(cmStep *s) override {
        // Recorded before the decision, so seen also lists refused steps. A test can thus tell a
        // step that was refused from one that was never offered.
        seen.push_back(s->id().chars());
        for (const std::string &r : _refuse)
            if (r == s->id().chars()) return 0;
        return 1;
    }
    std::vector<std::string> seen;

  private:
    std::vector<std::string> _refuse;
};

std::vector<std::string> ids(Vector<cmStep *> &v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i]->id().chars());
    return out;
}

// The scan takes a reference for each step it puts in the vector, and this gives them back.
// Clearing the vector afterwards leaves no pointers to steps that may since have gone.
void release_all(Vector<cmStep *> &v) {
    for (int i = 0; i < v.size(); ++i) v[i]->rel_ref(nullptr);
    v.clear();
}

// The caller owns the "test" reference and must end with rel_ref("test"), after taking the step
// out of whatever holds it.
cmStep *newStep(const char *id) {
    cmStep *s = new cmStep();
    s->set_id(id);
    s->get_ref("test");
    return s;
}

TEST(ScanSteps, ByJobSkipsStepsNoLongerKnownAndTakesReferences) {
    cm &p = theProcess();
    cmJob *job = new cmJob();
    job->set_id("scan.7");
    cmStep *known = newStep("scan.7.0");
    cmStep *gone = newStep("scan.7.1");
    cmStep *refused = newStep("scan.7.2");
    // All three steps belong to the job, but only known and refused are later filed in
    // global_steppath. gone stands for a step that the job still lists and the step tree does not
    // have.
    job->addStep(known);
    job->addStep(gone);
    job->addStep(refused);
    job->get_ref("test");
    Vector<cmStep *> out(0, 5);
    string job_id("scan.7");
    PickSteps scanner({"scan.7.2"});

    // Not in the job tree: nothing.
    cm_scan_steps(&out, &job_id, &scanner);
    EXPECT_EQ(out.size(), 0);

    string k0("scan.7.0"), k2("scan.7.2");
    ASSERT_EQ(p.global_jobpath.enqueue(job, &job_id), 1);
    ASSERT_EQ(p.global_steppath.enqueue(known, &k0), 1);
    ASSERT_EQ(p.global_steppath.enqueue(refused, &k2), 1);
    cm_scan_steps(&out, &job_id, &scanner);
    EXPECT_EQ(ids(out), std::vector<std::string>{"scan.7.0"});
    // scan.7.1 is missing here, so the scan drops an unknown step before it calls check_step;
    // scan.7.2 was offered and turned down.
    EXPECT_EQ(scanner.seen, (std::vector<std::string>{"scan.7.0", "scan.7.2"}));
    // The job's, the tree's, the test's and the vector's reference.
    EXPECT_EQ(known->display_ref(), 4);
    EXPECT_EQ(refused->display_ref(), 3) << "a refused step keeps no reference";
    release_all(out);

    // These trees belong to the process and outlast the test. Entries left in them would reach
    // later tests, so they go before the references are released.
    p.global_steppath.dequeue(&k0);
    p.global_steppath.dequeue(&k2);
    p.global_jobpath.dequeue(&job_id);
    for (cmStep *s : {known, gone, refused}) {
        job->removeStep(s);
        s->rel_ref("test");
    }
    job->rel_ref("test");
}

TEST(ScanSteps, ByMachineWalksItsJobQueueDaemonsSteps) {
    TestMachine m("scan-host");
    cmStep *s1 = newStep("scan-host.1.0");
    cmStep *s2 = newStep("scan-host.2.0");
    cmStep *s3 = newStep("scan-host.3.0");
    // Enqueued as 3, 1, 2 while the scan must return id order, with the refused second step left
    // out.
    for (cmStep *s : {s3, s1, s2}) ASSERT_EQ(m->schedd_steppath.enqueue(s), 1);
    Vector<cmStep *> out(0, 5);
    PickSteps scanner({"scan-host.2.0"});
    cm_scan_steps(&out, m.m, &scanner);
    EXPECT_EQ(ids(out), (std::vector<std::string>{"scan-host.1.0", "scan-host.3.0"}));
    release_all(out);
    for (cmStep *s : {s1, s2, s3}) {
        m->schedd_steppath.dequeue(s);
        s->rel_ref("test");
    }
}

// The search has to come first: it leaves the path at the place where the step belongs, and
// insert_element uses that place. A non-null result means an equal element is already filed. An
// ASSERT that fails here leaves only this helper, and the calling test goes on.
void path_insert(BT_Path &tree, cmStep *s) {
    BT_Path::Path path(0, 5);
    ASSERT_EQ(tree.locate_value(path, s), nullptr);
    ASSERT_TRUE(tree.insert_element(path, s));
}

// A step that is not in the tree is passed over, so cleanup also works when an insertion failed.
// When found, the path marks the element to delete.
void path_remove(BT_Path &tree, cmStep *s) {
    BT_Path::Path path(0, 5);
    if (tree.locate_value(path, s) != nullptr) tree.delete_element(path);
}

// The expected result follows the walk: running steps, pending steps, held ones, completed ones.
// all.5.0 must be absent because its machine is not current. The whole vector is compared, so a
// step left behind in these places by another test would make this one fail.
TEST(ScanSteps, AllWalksCurrentMachinesThenHoldAndCompletedQueues) {
    theProcess();
    TestMachine m("scan-all");
    m->make_current();
    TestMachine stale("scan-stale");
    cmStep *run = newStep("all.1.0");
    cmStep *pend = newStep("all.2.0");
    cmStep *held = newStep("all.3.0");
    cmStep *done = newStep("all.4.0");
    cmStep *elsewhere = newStep("all.5.0");
    cmStep *refused = newStep("all.6.0");
    ASSERT_EQ(m->running_steps.insert(run), 1);
    ASSERT_EQ(m->running_steps.insert(refused), 1);
    ASSERT_EQ(m->pending_steps.insert(pend), 1);
    ASSERT_EQ(stale->running_steps.insert(elsewhere), 1);
    path_insert(cm::holdpath, held);
    path_insert(cm::completedpath, done);
    // A reconfiguration since the stale machine was made leaves it behind.
    CvConfig::next_config_count();
    // This must follow the new configuration count. It brings m up to that count while the stale
    // machine keeps the old one, which is what excludes it from the scan.
    m->make_current();

    Vector<cmStep *> out(0, 5);
    PickSteps scanner({"all.6.0"});
    cm_scan_steps(&out, &scanner);
    EXPECT_EQ(ids(out), (std::vector<std::string>{"all.1.0", "all.2.0", "all.3.0", "all.4.0"}));
    // Two references, newStep's and the vector's: being in running_steps adds none. The refused
    // step has newStep's alone.
    EXPECT_EQ(run->display_ref(), 2);
    EXPECT_EQ(refused->display_ref(), 1);
    release_all(out);

    // As the running list holds no reference of its own, steps must leave it before the test's
    // reference goes, or it would keep pointers to released steps.
    m->running_steps.remove(run);
    m->running_steps.remove(refused);
    m->pending_steps.remove(pend);
    stale->running_steps.remove(elsewhere);
    path_remove(cm::holdpath, held);
    path_remove(cm::completedpath, done);
    for (cmStep *s : {run, pend, held, done, elsewhere, refused}) s->rel_ref("test");
}

TEST(ScanSteps, AllVisitsTheMachinesByName) {
    theProcess();
    // Made in reverse name order: their numbers run against their names.
    TestMachine late("scan-order-zz");
    // Creation order and step ids both favour the late machine, which is made first and holds
    // order.1.0. Only a walk by machine name gives order.2.0 first.
    TestMachine early("scan-order-aa");
    late->make_current();
    early->make_current();
    cmStep *on_late = newStep("order.1.0");
    cmStep *on_early = newStep("order.2.0");
    ASSERT_EQ(late->running_steps.insert(on_late), 1);
    ASSERT_EQ(early->running_steps.insert(on_early), 1);

    Vector<cmStep *> out(0, 5);
    PickSteps scanner;
    cm_scan_steps(&out, &scanner);
    std::vector<std::string> got = ids(out);
    std::vector<std::string> mine;
    // The scan covers the whole process, so steps from elsewhere could appear in the result.
    // Keeping only ids that start with "order." preserves their relative order and ignores the
    // rest.
    for (const std::string &id : got)
        if (id.rfind("order.", 0) == 0) mine.push_back(id);
    EXPECT_EQ(mine, (std::vector<std::string>{"order.2.0", "order.1.0"}));
    release_all(out);

    late->running_steps.remove(on_late);
    early->running_steps.remove(on_early);
    for (cmStep *s : {on_late, on_early}) s->rel_ref("test");
}

}  // namespace
