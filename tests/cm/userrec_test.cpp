// User, group and class-user records: limits from their stanzas (with the
// "default" fallbacks, and built-in defaults without any configuration),
// the max-queued tests, the counters' log texts, the admission passes' final
// test and reconfiguration's reload and rescan rule.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cm_testutil.h"

#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/Printer.h"
#include "cvapi/config/CvConfigTree.h"

namespace {

// Built on the first call and shared by each later one. The object is not deleted, so its
// destructor does not run at exit; callers here ignore the return value and only need the
// construction to have happened.
cm &theProcess() {
    static cm *p = new cm();
    return *p;
}

using CapturePrinter = cmtest::LogCapture;

// The values differ between stanzas so that a wrong lookup shows up: alice has maxqueued 5 at the
// top level, while batch's default sub-stanza gives 50, and her maxjobs is 8 at the top level but
// 4 in batch. Her maxidle is 2 in both places, so that key alone cannot tell the two apart.
// Changing a number here means changing the tables in the tests below.
const char kAdmin[] =
    "default: type = class\n"
    "default: type = machine\n"
    "batch: type = class\n"
    "    {\n"
    "        alice: type = user\n"
    "            maxidle = 2\n"
    "            maxjobs = 4\n"
    "        default: type = user\n"
    "            maxqueued = 50\n"
    "            max_total_tasks = 9\n"
    "    }\n"
    "default: type = user\n"
    "    maxjobs = -1\n"
    "    maxqueued = -1\n"
    "    maxidle = -1\n"
    "alice: type = user\n"
    "    maxjobs = 8\n"
    "    maxqueued = 5\n"
    "    maxidle = 2\n"
    "    max_total_tasks = 16\n"
    "    max_reservations = 3\n"
    "    max_reservation_duration = 600\n"
    "    max_reservation_expiration = 86400\n"
    "    fair_shares = 10\n"
    "default: type = group\n"
    "    maxqueued = 7\n"
    "physics: type = group\n"
    "    maxjobs = 0\n"
    "    maxidle = 1\n"
    "    fair_shares = 100\n"
    "    max_reservations = 2\n";

// Installs the text once per process and leaves it in place, so every test that needs stanzas can
// call this first, in whatever order the tests run.
void configure() {
    // Static, so the directory object lives until the program exits and not just until the first
    // test returns. It must be declared before the flag below, whose initializer uses its path.
    static cmtest::TempDir dir("userrec-test");
    static const bool installed = cmtest::configureIn(dir.path, kAdmin);
    // Checked on each call, not only the first, so a failed installation is reported in every test
    // that depends on it.
    EXPECT_TRUE(installed);
}

// Lets string literals go to constructors that want a plain char pointer. Writing through the
// result would be undefined behaviour, so it suits only callees that read the name.
char *cs(const char *s) { return const_cast<char *>(s); }

// Runs before any configuration is installed in this program: names never
// seen in a configuration give records with built-in limits and a log
// line, never the end of the negotiator.
TEST(RecordsNoConfiguration, BuiltInDefaultsAndLogLines) {
    // The configuration installed by configure() stays for the rest of the process, and with it
    // the NULL stanza lines expected below would not appear. Under a shuffled order this test can
    // therefore only skip.
    if (CvConfigTree::is_configured()) GTEST_SKIP() << "a configuration is installed already (shuffled run)";
    theProcess();
    // Opened before the first record is made, because the constructors themselves write the lines
    // looked for.
    CapturePrinter log(D_ALWAYS);
    UserRec u(cs("nobody"));
    EXPECT_TRUE(log.has("UserRec: User stanza is NULL.\n"));
    // Without a stanza, the limits on steps and tasks fall back to -1, meaning unlimited, while
    // shares and reservations fall back to 0, so such a user gets no reservations.
    EXPECT_EQ(u.max_steps_running, -1);
    EXPECT_EQ(u.max_steps_queued, -1);
    EXPECT_EQ(u.max_steps_idle, -1);
    EXPECT_EQ(u.max_total_tasks, -1);
    EXPECT_EQ(u.fair_shares, 0);
    EXPECT_EQ(u.max_reservations, 0);
    GroupRec g(cs("nogroup"));
    EXPECT_TRUE(log.has("GroupRec: Group stanza is NULL.\n"));
    EXPECT_EQ(g.maxjobs, -1);
    EXPECT_EQ(g.maxqueued, -1);
    EXPECT_EQ(g.maxidle, -1);
    EXPECT_EQ(g.fair_shares, 0);
    ClassRec c(cs("noclass"));
    // The class-user record is made on this first request, which is when its stanza is looked up
    // and the missing class is logged.
    AuxClassRec *uc = u.get_uclass(&c);
    EXPECT_TRUE(log.has("Cannot find the class stanza in AuxClassRec::initialize.\n"));
    EXPECT_EQ(uc->user, &u);
    EXPECT_EQ(uc->max_steps_queued, -1);
    EXPECT_EQ(uc->max_steps_idle, -1);
    // A result of 1 means the owner may queue more. With both limits at -1 the test passes even
    // when dependent steps count.
    EXPECT_EQ(uc->test_maxqueued(1), 1);
    // Reloading has to cope with a missing stanza as well; it writes a line of its own, with a
    // different prefix from the constructor's.
    u.reconfig();
    EXPECT_TRUE(log.has("cm::reconfig: User stanza is NULL.\n"));
}

// Alice reads her own stanza, and bob falls back to the default user one. That stanza sets just
// maxjobs, maxqueued and maxidle, so bob's remaining values are the built-in ones: -1 for tasks,
// duration and expiration, 0 for reservations and shares.
TEST(UserRec, LimitsComeFromTheUserStanzaElseTheDefaultOne) {
    configure();
    struct Row {
        const char *name;
        int running, queued, idle, tasks, resv, duration;
        long long expiration;
        int shares;
    } rows[] = {
        {"alice", 8, 5, 2, 16, 3, 600, 86400, 10},
        {"bob", -1, -1, -1, -1, 0, -1, -1, 0},  // no stanza of its own
    };
    for (const Row &r : rows) {
        // Both expected lines come from the constructor, so the capture has to exist before the
        // record does.
        CapturePrinter log(D_FULLDEBUG | D_RESERVATION);
        UserRec u(cs(r.name));
        EXPECT_STREQ(u.name(), r.name);
        EXPECT_EQ(u.max_steps_running, r.running) << r.name;
        EXPECT_EQ(u.max_steps_queued, r.queued) << r.name;
        EXPECT_EQ(u.max_steps_idle, r.idle) << r.name;
        EXPECT_EQ(u.max_total_tasks, r.tasks) << r.name;
        EXPECT_EQ(u.max_reservations, r.resv) << r.name;
        EXPECT_EQ(u.max_reservation_duration, r.duration) << r.name;
        EXPECT_EQ(u.max_reservation_expiration, r.expiration) << r.name;
        EXPECT_EQ(u.fair_shares, r.shares) << r.name;
        // A new record starts with all of these at zero. The flags are part of the sum, so the
        // at-limit mark starts clear too.
        EXPECT_EQ(u.steps_queued + u.dependent_steps_queued + u.running_steps + u.step_count + u.flags +
                      u.cur_total_reservations + u.sys_preempted_steps_queued + u.user_preempted_steps_queued,
                  0);
        EXPECT_EQ(u.steps_running.amountConnotation(), AMOUNT_USED);
        EXPECT_TRUE(log.has("UserRec::UserRec for user " + std::string(r.name) +
                            ", max_total_tasks = " + std::to_string(r.tasks) + "\n"));
        EXPECT_TRUE(log.has("RES: UserRec " + std::string(r.name) +
                            ": max_reservations = " + std::to_string(r.resv) +
                            ", max_reservation_duration = " + std::to_string(r.duration) +
                            ", max_reservation_expiration = " + std::to_string(r.expiration) + " seconds\n"));
        // Bob has no stanza, yet finding the default one counts as success, so the NULL message
        // must stay away for him as well.
        EXPECT_FALSE(log.has("stanza is NULL"));
    }
}

// Fallback works key by key, not stanza by stanza: physics has its own stanza but still takes
// maxqueued 7 from the default group. Its maxjobs of 0 must survive as 0, a real limit, and not be
// taken for an unset value, which would read -1 as it does for chemistry.
TEST(GroupRec, LimitsComeFromTheGroupStanzaElseTheDefaultOne) {
    configure();
    struct Row {
        const char *name;
        int maxjobs, maxqueued, maxidle, shares, resv;
    } rows[] = {
        {"physics", 0, 7, 1, 100, 2},  // maxqueued inherited from the default group
        {"chemistry", -1, 7, -1, 0, 0},
    };
    for (const Row &r : rows) {
        CapturePrinter log(D_FULLDEBUG);
        GroupRec g(cs(r.name));
        EXPECT_EQ(g.maxjobs, r.maxjobs) << r.name;
        EXPECT_EQ(g.maxqueued, r.maxqueued) << r.name;
        EXPECT_EQ(g.maxidle, r.maxidle) << r.name;
        EXPECT_EQ(g.fair_shares, r.shares) << r.name;
        EXPECT_EQ(g.max_reservations, r.resv) << r.name;
        EXPECT_TRUE(
            log.has("GroupRec::GroupRec for group " + std::string(r.name) + ", max_total_tasks = -1\n"));
    }
}

// Alice in batch mixes two sub-stanzas: idle 2 and running 4 are her own, queued 50 and tasks 9
// come from the class's default user. Her top-level stanza plays no part, or queued would be 5 and
// tasks 16.
TEST(AuxClassRec, ClassUserLimitsComeFromTheSubstanzaChain) {
    configure();
    // The configuration has no stanza for "other", and its default class holds no user
    // sub-stanzas, so all four limits end at -1.
    ClassRec batch(cs("batch")), other(cs("other"));
    UserRec alice(cs("alice")), bob(cs("bob"));
    struct Row {
        UserRec *user;
        ClassRec *cls;
        int queued, idle, running, tasks;
    } rows[] = {
        {&alice, &batch, 50, 2, 4, 9},    // own sub-stanza, the rest from the class's default one
        {&bob, &batch, 50, -1, -1, 9},    // the class's default sub-stanza
        {&alice, &other, -1, -1, -1, -1}  // the default class's default sub-stanza
    };
    for (const Row &r : rows) {
        AuxClassRec *uc = r.user->get_uclass(r.cls);
        ASSERT_NE(uc, nullptr);
        // Asking again must return the same object, since the counters live in it and a second
        // record would split the counts.
        EXPECT_EQ(r.user->get_uclass(r.cls), uc) << "one record per class";
        EXPECT_EQ(uc->user, r.user);
        EXPECT_EQ(uc->class_rec, r.cls);
        EXPECT_EQ(uc->max_steps_queued, r.queued) << r.user->name() << "/" << r.cls->name();
        EXPECT_EQ(uc->max_steps_idle, r.idle) << r.user->name() << "/" << r.cls->name();
        EXPECT_EQ(uc->max_steps_running, r.running) << r.user->name() << "/" << r.cls->name();
        EXPECT_EQ(uc->max_total_tasks, r.tasks) << r.user->name() << "/" << r.cls->name();
    }
    // Four lookups were made for alice, two per class, but only two records exist.
    EXPECT_EQ(alice.uclasses.count(), 2);
    // first() restarts the walk and next() continues it, so these two lines depend on their order.
    // The records come back in the order they were first requested.
    EXPECT_STREQ(alice.uclasses.first()->className(), "batch");
    EXPECT_STREQ(alice.uclasses.next()->className(), "other");

    // Class-group records stay unlimited and have no user.
    GroupRec physics(cs("physics"));
    AuxClassRec *gc = physics.get_gclass(&batch);
    EXPECT_EQ(physics.get_gclass(&batch), gc);
    EXPECT_EQ(gc->user, nullptr);
    // The physics group does have limits of its own, such as maxidle 1, but they stay on the group
    // record and are not copied into its class records.
    EXPECT_EQ(gc->max_steps_queued, -1);
    EXPECT_EQ(gc->max_steps_idle, -1);
    EXPECT_EQ(gc->max_steps_running, -1);
    // An empty string, not a null pointer, so the name can be printed or compared without a check
    // for a missing user.
    EXPECT_STREQ(gc->userName(), "");
}

// The three limit tests: queued steps (less the dependent ones unless they
// count) against maxqueued, idle steps against maxidle; negative limits
// never hold back, 0 holds back everything.
TEST(LimitTests, UserGroupAndClassUserTables) {
    configure();
    struct Row {
        // The comparison is strict: a count equal to its limit fails. With maxqueued 2, two queued
        // and one dependent, d = 0 tests 2 - 1 = 1 < 2 and passes, while d = 1 tests 2 < 2 and
        // fails. Idle steps are not stored for users and groups but derived, as queued less
        // running less both kinds of preempted steps.
        int maxqueued, maxidle;
        int queued, dependent, running, sys_pre, user_pre;
        int d;
        int pass;
    } rows[] = {
        {-1, -1, 100, 0, 0, 0, 0, 0, 1}, {0, -1, 0, 0, 0, 0, 0, 0, 0},
        {0, -1, 0, 0, 0, 0, 0, 1, 0},    {2, -1, 1, 0, 0, 0, 0, 0, 1},
        {2, -1, 2, 0, 0, 0, 0, 0, 0},    {2, -1, 2, 1, 0, 0, 0, 0, 1},  // the dependent one left out
        {2, -1, 2, 1, 0, 0, 0, 1, 0},                                   // ... unless dependents count
        {-1, 1, 3, 0, 1, 0, 0, 0, 0},                                   // idle 2 >= 1
        {-1, 3, 3, 0, 1, 0, 0, 0, 1},                                   // idle 2 < 3
        {-1, 1, 3, 0, 1, 1, 0, 0, 0},  // preempted steps are not idle: 3-1-1 = 1 >= 1
        {-1, 2, 3, 0, 0, 1, 1, 0, 1},  // idle 3-1-1 = 1 < 2
    };
    ClassRec batch(cs("batch"));
    for (const Row &r : rows) {
        UserRec u(cs("carol"));
        // Set after construction, so each row overrides whatever the stanzas gave and the outcome
        // depends on the row alone.
        u.max_steps_queued = r.maxqueued;
        u.max_steps_idle = r.maxidle;
        u.steps_queued = r.queued;
        u.dependent_steps_queued = r.dependent;
        u.running_steps = r.running;
        u.sys_preempted_steps_queued = r.sys_pre;
        u.user_preempted_steps_queued = r.user_pre;
        EXPECT_EQ(u.test_maxqueued(r.d), r.pass) << "user row " << (&r - rows);
        // The test is not a pure query: a failure also sets the at-limit mark on the record. A
        // fresh record per row keeps one row's mark out of the next.
        EXPECT_EQ((u.flags & UserRec::USER_AT_MAX) != 0, r.pass == 0) << "user row " << (&r - rows);

        GroupRec g(cs("geology"));
        // Needed even for the unlimited rows, because the default group stanza would otherwise
        // leave maxqueued at 7.
        g.maxqueued = r.maxqueued;
        g.maxidle = r.maxidle;
        g.steps_queued = r.queued;
        g.dependent_steps_queued = r.dependent;
        g.running = r.running;
        g.sys_preempted_steps_queued = r.sys_pre;
        g.user_preempted_steps_queued = r.user_pre;
        EXPECT_EQ(g.test_maxqueued(r.d), r.pass) << "group row " << (&r - rows);
        EXPECT_EQ((g.flags & GroupRec::GROUP_AT_MAX) != 0, r.pass == 0) << "group row " << (&r - rows);
    }

    // Class-user records keep an idle count of their own, so these rows give it directly. Five
    // queued steps with one idle pass a maxidle of 2; with two idle they fail.
    struct AuxRow {
        int maxqueued, maxidle, queued, dependent, idle, d, pass;
    } aux[] = {
        {-1, -1, 9, 0, 9, 0, 1}, {0, -1, 0, 0, 0, 0, 0}, {2, -1, 2, 1, 0, 0, 1},
        {2, -1, 2, 1, 0, 1, 0},  {-1, 2, 5, 0, 1, 0, 1}, {-1, 2, 5, 0, 2, 0, 0},
    };
    UserRec u(cs("carol"));
    for (const AuxRow &r : aux) {
        AuxClassRec rec(&batch, step_uprio_compare);
        // A record built directly, not through get_uclass(), has to be given its user by hand.
        rec.user = &u;
        rec.max_steps_queued = r.maxqueued;
        rec.max_steps_idle = r.maxidle;
        rec.steps_queued = r.queued;
        rec.dependent_steps_queued = r.dependent;
        rec.steps_idle = r.idle;
        EXPECT_EQ(rec.test_maxqueued(r.d), r.pass) << "class-user row " << (&r - aux);
        // Here the mark is a field of its own and not a bit in a flags word as on users and
        // groups.
        EXPECT_EQ(rec.at_max != 0, r.pass == 0);
    }
}

TEST(LimitTests, TestLinesNameTheRecordAndItsCounts) {
    configure();
    CapturePrinter log(D_QUEUE);
    UserRec u(cs("dave"));
    u.max_steps_queued = 4;
    u.max_steps_idle = 3;
    u.steps_queued = 4;
    u.dependent_steps_queued = 1;
    u.running_steps = 1;
    // This call has to leave the mark clear, since the line of the following call still shows (0).
    // The idle figure printed is 4 queued - 1 running = 3 in both modes.
    u.test_maxqueued(0);
    EXPECT_TRUE(
        log.has("test_maxqueued(0): user dave (0): 4 queued (4 max), 1 dependent, 3 idle, (3 max).\n"))
        << log.text();
    // With dependents counted, 4 queued against a maximum of 4 fails. The number in brackets is
    // the mark as it stood before the call, which is why this line still says 0 and only the
    // repeated call shows 1.
    u.test_maxqueued(1);  // fails: the mark shows in the next line
    u.test_maxqueued(1);
    EXPECT_TRUE(
        log.has("test_maxqueued(1): user dave (0): 4 queued (4 max), 1 dependent, 3 idle, (3 max).\n"));
    EXPECT_TRUE(
        log.has("test_maxqueued(1): user dave (1): 4 queued (4 max), 1 dependent, 3 idle, (3 max).\n"));

    GroupRec g(cs("geo"));
    // Replaces the 7 from the default group. The idle limit is left alone and prints as -1,
    // because that stanza does not set one.
    g.maxqueued = 5;
    g.steps_queued = 2;
    g.test_maxqueued(1);
    EXPECT_TRUE(
        log.has("test_maxqueued(1): group geo (0): 2 queued (5 max), 0 dependent, 2 idle (-1 max).\n"));

    ClassRec batch(cs("batch"));
    AuxClassRec rec(&batch, step_uprio_compare);
    rec.user = &u;
    rec.max_steps_queued = 1;
    rec.steps_queued = 1;
    rec.steps_idle = 1;
    // One queued step against a maximum of 1 fails, yet the line shows (0): here too the old mark
    // is printed before the new one is stored.
    rec.test_maxqueued(0);
    EXPECT_TRUE(log.has(
        "test_maxqueued(0): class batch user dave (0): 1 queued (1 max) 0 dependent 1 idle (-1 max).\n"));
}

TEST(AuxClassRec, CountersLogTheirNewValues) {
    configure();
    CapturePrinter log(D_QUEUE);
    ClassRec batch(cs("batch"));
    UserRec u(cs("erin"));
    // Taken through get_uclass() so that the record knows its user; the log texts join class and
    // user name as batch-erin.
    AuxClassRec *rec = u.get_uclass(&batch);
    struct Row {
        // Each row calls one counter method on the same record and then reads one field, so the
        // rows build on each other and cannot be reordered. The last plain decrement takes
        // steps_queued from 0 to -1: the counters are not held at zero.
        void (AuxClassRec::*op)();
        const char *text;
        int AuxClassRec::*field;
        int value;
    } rows[] = {
        {&AuxClassRec::incrementStepsIdle, "class-user batch-erin steps_idle incremented to 1.\n",
         &AuxClassRec::steps_idle, 1},
        {&AuxClassRec::incrementStepsIdle, "class-user batch-erin steps_idle incremented to 2.\n",
         &AuxClassRec::steps_idle, 2},
        {&AuxClassRec::decrementStepsIdle, "class-user batch-erin steps_idle decremented to 1.\n",
         &AuxClassRec::steps_idle, 1},
        {&AuxClassRec::incrementStepsQueued, "class-user batch-erin steps_queued incremented to 1.\n",
         &AuxClassRec::steps_queued, 1},
        {&AuxClassRec::decrementStepsQueued, "class-user batch-erin steps_queued decremented to 0.\n",
         &AuxClassRec::steps_queued, 0},
        {&AuxClassRec::decrementStepsQueued, "class-user batch-erin steps_queued decremented to -1.\n",
         &AuxClassRec::steps_queued, -1},
        {&AuxClassRec::incrementDependentStepsQueued,
         "class-user batch-erin dependent_steps_queued incremented to 1.\n",
         &AuxClassRec::dependent_steps_queued, 1},
        {&AuxClassRec::decrementDependentStepsQueued,
         "class-user batch-erin dependent_steps_queued decremented to 0.\n",
         &AuxClassRec::dependent_steps_queued, 0},
    };
    for (const Row &r : rows) {
        (rec->*r.op)();
        // The texts are all different, so a match in the shared capture cannot come from an
        // earlier row.
        EXPECT_EQ(rec->*r.field, r.value) << r.text;
        EXPECT_TRUE(log.has(r.text)) << r.text;
    }
}

// With nothing held back, the passes end with the final test: the at-limit
// mark tells whether the owner is still at a limit counting its dependent
// steps too.
TEST(AdmissionPasses, WithNothingHeldBackTheMarkFollowsTheTestWithDependents) {
    configure();
    struct Row {
        // In the second row the entry test leaves out the dependent step, 2 - 1 = 1 < 2, so the
        // pass goes ahead; the final test counts it, 2 < 2 fails, and the mark stays. The third
        // row already fails at entry.
        int maxqueued, queued, dependent;
        bool marked;
    } rows[] = {
        {2, 1, 0, false},  // below
        {2, 2, 1, true},   // below without dependents, at the limit with them
        {2, 2, 0, true},   // at the limit: the pass returns at once, marked
        {-1, 9, 9, false},
    };
    ClassRec batch(cs("batch"));
    for (const Row &r : rows) {
        CapturePrinter log(D_FULLDEBUG);
        UserRec u(cs("frank"));
        // Gives the user one class record to look through, with no held-back steps in it.
        u.get_uclass(&batch);
        // Starting marked makes the unmarked rows meaningful: the pass itself has to clear the
        // bit.
        u.flags = UserRec::USER_AT_MAX;
        u.max_steps_queued = r.maxqueued;
        u.steps_queued = r.queued;
        u.dependent_steps_queued = r.dependent;
        u.check_maxqueued_user();
        EXPECT_EQ((u.flags & UserRec::USER_AT_MAX) != 0, r.marked) << &r - rows;
        // This line is written only once the entry test has passed, so it tells an early return
        // from a full pass that ends marked. In the third row, 2 - 0 < 2 is false and the line
        // must be missing.
        EXPECT_EQ(log.has("User frank queued "), r.queued - r.dependent < r.maxqueued || r.maxqueued < 0);

        GroupRec g(cs("gamma"));
        g.get_gclass(&batch);
        g.flags = r.marked ? 0 : GroupRec::GROUP_AT_MAX;  // starts opposite to the outcome
        g.maxqueued = r.maxqueued;
        g.steps_queued = r.queued;
        g.dependent_steps_queued = r.dependent;
        g.check_maxqueued_group();
        EXPECT_EQ((g.flags & GroupRec::GROUP_AT_MAX) != 0, r.marked) << &r - rows;

        AuxClassRec rec(&batch, step_uprio_compare);
        rec.user = &u;
        // Starts marked for the same reason as the user above; the record's own counters are
        // tested, not those of the user it points to.
        rec.at_max = 1;
        rec.max_steps_queued = r.maxqueued;
        rec.steps_queued = r.queued;
        rec.dependent_steps_queued = r.dependent;
        rec.check_maxqueued();
        EXPECT_EQ(rec.at_max != 0, r.marked) << &r - rows;
    }
}

// Held-back steps whose dependency cannot be evaluated yet: the passes pick
// them in system-priority order across the owner's class records, count
// each as a queued dependent step without moving it, clear its held-back
// bits (so the next look passes it over) and stamp its release date.
class HeldSteps : public ::testing::Test {
  protected:
    // The configuration comes first because the records read their limits when they are built.
    // Gina gets -1 throughout from the default user, and the group gets maxqueued 7 from the
    // default group.
    void SetUp() override {
        configure();
        theProcess();
        batch = new ClassRec(cs("batch"));
        other = new ClassRec(cs("other"));
        user = new UserRec(cs("gina"));
        group = new GroupRec(cs("gamma"));
    }
    // Order matters: each step leaves both queues while the class records holding them still
    // exist, and only then is it deleted. The user and group go before the two classes, because
    // their class records point to those classes.
    void TearDown() override {
        for (cmStep *s : steps) {
            s->_uclass_rec->not_queued_queue.remove(s);
            s->_gclass_rec->not_queued_queue.remove(s);
            delete s;
        }
        delete user;
        delete group;
        delete batch;
        delete other;
    }
    // A held-back step of the user and group in `cls` whose dependency names
    // nothing that exists.
    cmStep *held(const char *id, ClassRec *cls, int sysprio) {
        cmStep *s = new cmStep();
        s->set_id(string(id));
        s->_user_rec = user;
        s->_group_rec = group;
        s->_class_rec = cls;
        s->_uclass_rec = user->get_uclass(cls);
        s->_gclass_rec = group->get_gclass(cls);
        s->_sysprio = sysprio;
        // The number of steps made so far, so steps get 0, 1, 2 in order of creation.
        s->_step_count = static_cast<unsigned>(steps.size());
        s->stepVars()->_dependency = "no_such_step_name == 0";
        // Only the user's reason is set, yet the group and class-user passes are expected to pick
        // these steps up as well.
        s->setFlag(cmStep::SF_NOTQUEUED_USER | cmStep::SF_HAS_DEPENDENCY);
        // One step sits in two queues at once, that of the user's class record and that of the
        // group's, so whatever the passes do must hold for both.
        EXPECT_EQ(s->_uclass_rec->not_queued_queue.insert(s), 1);
        EXPECT_EQ(s->_gclass_rec->not_queued_queue.insert(s), 1);
        // Checks the precondition of the tests below: if the dependency could be evaluated, the
        // passes would not take the path under test.
        EXPECT_FALSE(s->dependencyCanBeEvaluated());
        // The vector owns the step from here on, and TearDown() frees it.
        steps.push_back(s);
        return s;
    }
    ClassRec *batch = nullptr, *other = nullptr;
    UserRec *user = nullptr;
    GroupRec *group = nullptr;
    std::vector<cmStep *> steps;
};

TEST_F(HeldSteps, UserPassCountsThemInPriorityOrderThenClearsItsMark) {
    // The lower priority is inserted first and in the class whose record is made first, so neither
    // insertion order nor class order would give the expected result by accident.
    cmStep *low = held("h.1.0", batch, 5);
    cmStep *high = held("h.2.0", other, 10);
    // Leaves room for one more after both steps are counted, so the mark can be cleared at the
    // end.
    user->max_steps_queued = 3;
    user->flags = UserRec::USER_AT_MAX;
    CapturePrinter log(D_QUEUE | D_FULLDEBUG);
    // Taken before the pass, so any release date stamped during it cannot be smaller.
    const time_t before = time(nullptr);
    user->check_maxqueued_user();

    const std::string &t = log.text();
    const size_t first = t.find("Step h.2.0 dependency cannot be evaluated yet.\n");
    const size_t second = t.find("Step h.1.0 dependency cannot be evaluated yet.\n");
    ASSERT_NE(first, std::string::npos) << t;
    ASSERT_NE(second, std::string::npos) << t;
    EXPECT_LT(first, second) << "the higher system priority goes first";
    EXPECT_TRUE(log.has("\tFound max queued step h.2.0\n"));
    EXPECT_TRUE(log.has("user gina steps_queued incremented to 2.\n"));
    EXPECT_TRUE(log.has("user gina dependent_steps_queued incremented to 2.\n"));
    // Counting a step raises the totals of the user, the group and the class-user record together,
    // whichever of them started the pass.
    EXPECT_TRUE(log.has("group gamma steps_queued incremented to 1.\n"));
    EXPECT_TRUE(log.has("group gamma dependent_steps_queued incremented to 2.\n"));
    EXPECT_TRUE(log.has("class-user other-gina dependent_steps_queued incremented to 1.\n"));

    EXPECT_EQ(user->steps_queued, 2);
    EXPECT_EQ(user->dependent_steps_queued, 2);
    EXPECT_EQ(group->steps_queued, 2);
    EXPECT_EQ(group->dependent_steps_queued, 2);
    // The user's total of 2 is spread over two class records, one step in each.
    EXPECT_EQ(low->_uclass_rec->steps_queued, 1);
    EXPECT_EQ(high->_uclass_rec->dependent_steps_queued, 1);
    for (cmStep *s : {low, high}) {
        // Since the step stays in its queue, the cleared bits are the only thing checked here that
        // separates a counted step from a waiting one.
        EXPECT_FALSE(s->testFlag(cmStep::SF_NOTQUEUED_REASONS)) << s->id().chars();
        EXPECT_GE(s->_release_date, before);
        EXPECT_NE(s->_uclass_rec->not_queued_queue.find(s), nullptr) << "it stays where it was";
    }
    EXPECT_FALSE(user->flags & UserRec::USER_AT_MAX) << "2 of 3 counting dependents";

    // A second pass finds nothing left to count.
    user->check_maxqueued_user();
    // Had the steps been picked again, this would read 4.
    EXPECT_EQ(user->steps_queued, 2);
}

TEST_F(HeldSteps, UserPassStopsAtTheLimitCountingDependents) {
    held("h.1.0", batch, 5);
    cmStep *high = held("h.2.0", other, 10);
    cmStep *low = steps[0];
    // After the first step the user has 1 queued and 1 dependent. Leaving dependents out would
    // give 0 < 1 and let the second step in; counting them gives 1 < 1, which fails, so the pass
    // stops there and the mark remains.
    user->max_steps_queued = 1;
    user->flags = UserRec::USER_AT_MAX;
    user->check_maxqueued_user();
    EXPECT_FALSE(high->testFlag(cmStep::SF_NOTQUEUED_REASONS));
    EXPECT_TRUE(low->testFlag(cmStep::SF_NOTQUEUED_USER)) << "the user is full counting its dependent step";
    EXPECT_EQ(user->steps_queued, 1);
    EXPECT_TRUE(user->flags & UserRec::USER_AT_MAX);
}

TEST_F(HeldSteps, GroupPassLogsTheOwnersCountsTheClassUserPassDoesNot) {
    held("h.1.0", batch, 5);
    held("h.2.0", batch, 7);
    {
        CapturePrinter log(D_QUEUE | D_FULLDEBUG);
        AuxClassRec *uc = user->get_uclass(batch);
        uc->at_max = 1;
        // Both steps fit, as gina's limit in batch is the 50 from the class's default user.
        uc->check_maxqueued();
        EXPECT_EQ(uc->steps_queued, 2);
        EXPECT_EQ(uc->dependent_steps_queued, 2);
        EXPECT_EQ(uc->at_max, 0);
        // The user's count does rise here; only its log line is left out, which the next check
        // confirms.
        EXPECT_EQ(user->steps_queued, 2);
        EXPECT_FALSE(log.has("user gina steps_queued incremented")) << log.text();
        EXPECT_TRUE(log.has("Step h.2.0 dependency cannot be evaluated yet.\n"));
        // In the record's own queue order (user priority, then the step id
        // here), not by system priority.
        EXPECT_LT(log.text().find("Step h.1.0"), log.text().find("Step h.2.0"));
    }
    // The one step not yet counted when the group pass starts, as the other two had their bits
    // cleared by the class-user pass.
    held("h.3.0", other, 1);
    // A separate capture, so the missing user lines of the first pass and the expected ones of
    // this pass are not mixed.
    CapturePrinter log(D_QUEUE | D_FULLDEBUG);
    group->flags = GroupRec::GROUP_AT_MAX;
    group->check_maxqueued_group();
    // The 2 already queued shows that the class-user pass had counted its steps on the group as
    // well. One more makes 3, still under 7, so the mark is cleared.
    EXPECT_TRUE(log.has("Group gamma queued 2 & running 0 steps, maximum 7 queued & -1 idle.\n"))
        << log.text();
    EXPECT_TRUE(log.has("group gamma steps_queued incremented to 3.\n"));
    EXPECT_TRUE(log.has("user gina dependent_steps_queued incremented to 3.\n"));
    EXPECT_EQ(group->steps_queued, 3);
    EXPECT_FALSE(group->flags & GroupRec::GROUP_AT_MAX);
}

// Reconfiguration reloads the limits and rescans when a running limit that
// was set changes so that more steps may run.
TEST(Reconfig, ReloadsLimitsAndRescansOnlyWhenARunningLimitOpensUp) {
    configure();
    struct Row {
        const char *user;  // alice: maxjobs 8; bob: the default, -1
        // No second configuration is installed: the old limit is planted on the record and
        // reconfig() reads the same stanza again. For alice, 2 becomes 8 with 2 running, which
        // opens room; 9 becomes 8 with 8 running, which opens none.
        int old_limit, running;
        bool rescan;
    } rows[] = {
        {"alice", 2, 2, true},    // raised while 2 run
        {"alice", 9, 8, false},   // lowered to 8 while 8 run
        {"alice", -1, 0, false},  // was unlimited
        {"alice", 8, 0, false},   // unchanged
        {"bob", 5, 5, true},      // lifted
    };
    ClassRec batch(cs("batch"));
    for (const Row &r : rows) {
        UserRec u(cs(r.user));
        AuxClassRec *uc = u.get_uclass(&batch);
        // A value no stanza contains, so it can only disappear through a reload; the 99 below does
        // the same for the user's own limit.
        uc->max_steps_queued = 1234;
        u.max_steps_running = r.old_limit;
        u.max_steps_queued = 99;
        u.running_steps = r.running;
        // Opened after the records are built, so what it holds comes from reconfig() and not from
        // the constructors.
        CapturePrinter log(D_FULLDEBUG | D_NEGOTIATE | D_RESERVATION);
        u.reconfig();
        EXPECT_EQ(log.has("Rescanning all steps for user " + std::string(r.user) + "\n"), r.rescan)
            << &r - rows;
        EXPECT_NE(u.max_steps_queued, 99);
        EXPECT_NE(uc->max_steps_queued, 1234) << "class-user limits reloaded too";
        EXPECT_TRUE(log.has("reconfig:: UserRec " + std::string(r.user) + ", max_steps_queued="));
        EXPECT_TRUE(log.has("reconfig:: AuxClassRec user " + std::string(r.user) +
                            " class batch, max_steps_queued="));
        EXPECT_TRUE(log.has("RES: cm::reconfig: UserRec " + std::string(r.user) + ", max_reservations = "));
    }
    GroupRec g(cs("physics"));
    g.maxjobs = 3;  // the stanza says 0: lowered, no rescan
    // The stanza gives 1, so this planted value shows that the idle limit is reloaded even when no
    // rescan follows.
    g.maxidle = 77;
    CapturePrinter log(D_FULLDEBUG | D_NEGOTIATE);
    g.reconfig();
    EXPECT_EQ(g.maxjobs, 0);
    EXPECT_EQ(g.maxidle, 1);
    EXPECT_FALSE(log.has("Rescanning all steps for group"));
    EXPECT_TRUE(
        log.has("reconfig:: GroupRec physics, max_steps_queued=7, max_steps_idle=1, max_steps_running=0, "
                "max_total_tasks=-1\n"));
}

}  // namespace
