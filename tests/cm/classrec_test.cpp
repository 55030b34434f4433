// Class records: limits from the class stanza or the "default" one (and
// built-in defaults without any configuration), the START_CLASS and
// PREEMPT_CLASS rules, reconfiguration's rescans, the callbacks' argument
// checks, and the run-class records' effect on the class counters.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cm_testutil.h"

#include "cm/core/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/StartClassRec.h"
#include "cvapi/base/Printer.h"
#include "cvapi/config/CvConfigTree.h"

namespace {

// Made on first use and never deleted, so its destructor never runs at exit. Every test shares
// this one object, so class records made by one test are still in the tree for the next.
cm &theProcess() {
    static cm *p = new cm();
    return *p;
}

// Collects every message written while it is the default printer.
class CapturePrinter : public Printer {
  public:
    // The swap of the default printer happens here and is undone in the destructor, so captures
    // have to end in the reverse order of their creation. A capture must exist before the call
    // whose messages it is to see.
    explicit CapturePrinter(dflags_t flags) : Printer(2, flags) { _previous = Printer::setDefPrinter(this); }
    ~CapturePrinter() override { Printer::setDefPrinter(_previous); }
    bool has(const std::string &text) const { return _text.find(text) != std::string::npos; }
    int count(const std::string &text) const {
        int n = 0;
        // The search resumes one character after the start of the last match, so overlapping
        // matches count too: "aa" is found twice in "aaa".
        for (size_t at = _text.find(text); at != std::string::npos; at = _text.find(text, at + 1)) ++n;
        return n;
    }
    const std::string &text() const { return _text; }

  protected:
    // Pieces are joined by their given length with nothing put between them, so a message that
    // arrives in several writes is still found as one text.
    void write_message(dflags_t, const char *text, size_t len) override { _text.append(text, len); }

  private:
    std::string _text;
    Printer *_previous;
};

struct TempDir : cmtest::TempDir {
    TempDir() : cmtest::TempDir("classrec-test") {}
};

// The default stanza's max_top_dogs of 3 differs from the built-in 1, so a test can tell which
// source a limit came from. The batch stanza sets all three limits, while parallel sets none of
// them and shows the fallback for each keyword.
const char kAdmin[] =
    "default: type = class\n"
    "    maxjobs = -1\n"
    "    max_top_dogs = 3\n"
    "    max_total_tasks = -1\n"
    "default: type = user\n"
    "default: type = group\n"
    "default: type = machine\n"
    "batch: type = class\n"
    "    maxjobs = 100\n"
    "    max_total_tasks = 7\n"
    "    max_top_dogs = 2\n"
    "parallel: type = class\n"
    "    master_node_requirement = true\n";

// The entries cover the special names: allclasses in two spellings, data_stage in exact and in
// mixed case, a list holding nothing but data_stage, and two classes that name each other.
const char kRules[] =
    "START_CLASS[batch] = (batch < 2) && (allclasses < 4) except small, tiny\n"
    "START_CLASS[allonly] = (AllClasses < 3)\n"
    "PREEMPT_CLASS[batch] = ALL:small data_stage ENOUGH{vacate}:allclasses Data_Stage\n"
    "PREEMPT_CLASS[dsonly] = ALL:data_stage\n"
    "PREEMPT_CLASS[ping] = ALL:pong\n"
    "PREEMPT_CLASS[pong] = ENOUGH{userhold}:ping\n";

// Each stream is a temporary that closes at the end of its statement, so both files are complete
// on disk when the caller rereads them. The rules are written every time, because a reread takes
// them from the file again.
void write_config(const TempDir &d, const char *admin) {
    std::ofstream(d.path + "/corv.conf") << "ADMIN_FILE = corv.admin\nLOG = " << d.path << "\n" << kRules;
    std::ofstream(d.path + "/corv.admin") << admin;
}

// Installs the configuration once for the tests that need one.
const TempDir &configured() {
    static TempDir dir;
    // Being static, this runs once however many tests call in, and it must follow dir, whose path
    // it uses. The result is checked on every call, so a failed installation is reported in each
    // test that depends on it.
    static const bool installed = cmtest::configureIn(dir.path, kAdmin, kRules);
    EXPECT_TRUE(installed);
    return dir;
}

// Uses do_get, which makes the record when the class has none yet; do_find only looks. Tests that
// must prove a record exists or is absent therefore call do_find directly.
ClassRec *get_class(const char *name) { return theProcess().classpath.do_get(const_cast<char *>(name)); }

// Runs first (before any configuration is installed in this program): a
// class met without a configuration gets built-in limits and a log line, and
// the negotiator goes on.
TEST(ClassRecNoConfiguration, BuiltInDefaultsAndALogLine) {
    if (CvConfigTree::is_configured()) GTEST_SKIP() << "a configuration is installed already (shuffled run)";
    CapturePrinter log(D_ALWAYS);
    ClassRec rec(const_cast<char *>("orphan"));
    EXPECT_TRUE(log.has("ClassRec: Class stanza is NULL.\n"));
    EXPECT_EQ(rec.maxjobs, -1);
    EXPECT_EQ(rec.max_total_tasks, -1);
    EXPECT_EQ(rec.max_top_dogs, 1);
    EXPECT_EQ(rec.flags, 0);
    EXPECT_EQ(rec.start_class, nullptr);
    EXPECT_EQ(rec.preempt_class, nullptr);
    // With no stanza to read, reconfig has to log and return just as the constructor did; the two
    // messages differ in their prefix, so neither can satisfy the other's check.
    ClassRec::reconfig(&rec, nullptr, nullptr);
    EXPECT_TRUE(log.has("ClassRec::reconfig: Class stanza is NULL.\n"));
}

TEST(ClassRec, LimitsComeFromTheClassStanzaElseTheDefaultOne) {
    configured();
    struct Row {
        const char *name;
        int maxjobs, max_top_dogs, max_total_tasks, flags, data_stage;
    } rows[] = {
        {"batch", 100, 2, 7, 0, 0},
        {"parallel", -1, 3, -1, ClassRec::CLASS_MASTER_NODE, 0},  // unset keywords: the default stanza
        {"nosuch", -1, 3, -1, 0, 0},                              // no stanza: the default stanza
        {"Data_Stage", -1, 3, -1, 0, 1},                          // the data-staging class, any case
        {"data_stage2", -1, 3, -1, 0, 0},
    };
    for (const Row &r : rows) {
        // A new capture for each row, set up before the record is built because the constructor
        // writes the line checked below. Text from an earlier row cannot satisfy a later one.
        CapturePrinter log(D_FULLDEBUG);
        // Built directly instead of through get_class, so the counters and queues checked below
        // are those of a new record, untouched by other tests.
        ClassRec rec(const_cast<char *>(r.name));
        EXPECT_STREQ(rec.name(), r.name);
        EXPECT_EQ(rec.maxjobs, r.maxjobs) << r.name;
        EXPECT_EQ(rec.max_top_dogs, r.max_top_dogs) << r.name;
        EXPECT_EQ(rec.max_total_tasks, r.max_total_tasks) << r.name;
        EXPECT_EQ(rec.flags, r.flags) << r.name;
        EXPECT_EQ(rec.data_stage, r.data_stage) << r.name;
        EXPECT_EQ(rec.top_dogs, 0);
        EXPECT_EQ(rec.domain, 0);
        EXPECT_EQ(rec.waiting_queue.count(), 0);
        EXPECT_EQ(rec.not_queued_queue.count(), 0);
        EXPECT_EQ(rec.num_init_avail.amountConnotation(), AMOUNT_AVAILABLE);
        EXPECT_EQ(rec.num_node_avail.amountConnotation(), AMOUNT_AVAILABLE);
        EXPECT_EQ(rec.steps_running.amountConnotation(), AMOUNT_USED);
        EXPECT_EQ(rec.cur_total_tasks.amountConnotation(), AMOUNT_USED);
        EXPECT_TRUE(log.has("Classrec " + std::string(r.name) +
                            ", max_total_tasks = " + std::to_string(r.max_total_tasks) + "\n"));
        // Even "nosuch" must not log this: a missing stanza falls back to the default one, and the
        // message belongs to the case where neither exists.
        EXPECT_FALSE(log.has("Class stanza is NULL"));
    }
}

TEST(ClassRec, StartClassRuleIsCopiedWithAllclassesAndExcludedNames) {
    configured();
    ClassRec *batch = get_class("batch");
    ASSERT_NE(batch->start_class, nullptr);
    const StartClassRec *sc = batch->start_class;
    // Only the two comparisons count as entries, in the order of the text: batch with 2,
    // allclasses with 4. The names after "except" go to the separate excluded list.
    ASSERT_EQ(sc->count(), 2);
    EXPECT_STREQ(sc->name(0)->chars(), "batch");
    // The rule names its own class, and the entry must point at this very record, not at a second
    // one of the same name.
    EXPECT_EQ(sc->classRec(0), batch);
    EXPECT_EQ(sc->limit(0), 2);
    EXPECT_STREQ(sc->name(1)->chars(), "allclasses");
    EXPECT_EQ(sc->classRec(1), nullptr);
    EXPECT_EQ(sc->limit(1), 4);
    ASSERT_EQ(sc->excluded.count(), 2);
    EXPECT_STREQ(sc->excluded.first()->element->chars(), "small");
    // The result of find is an index into the entries, or -1. "small" gives -1 although the rule
    // mentions it, because it is excluded and not limited.
    EXPECT_EQ(sc->find("allclasses"), 1);
    EXPECT_EQ(sc->find("small"), -1);

    // "AllClasses" counts as allclasses for start classes: no record.
    ClassRec *all = get_class("allonly");
    ASSERT_NE(all->start_class, nullptr);
    EXPECT_EQ(all->start_class->count(), 1);
    EXPECT_EQ(all->start_class->classRec(0), nullptr);
    EXPECT_EQ(all->start_class->limit(0), 3);
    // A lookup with do_get would create the record and hide the mistake; do_find shows that
    // reading the rule put no class called AllClasses into the tree.
    EXPECT_EQ(theProcess().classpath.do_find(const_cast<char *>("AllClasses")), nullptr);

    EXPECT_EQ(get_class("parallel")->start_class, nullptr);
}

TEST(ClassRec, PreemptClassRuleSkipsExactDataStageAndLinksClassesMadeLater) {
    configured();
    ClassRec *batch = get_class("batch");
    ASSERT_NE(batch->preempt_class, nullptr);
    const PreemptClassRec *pc = batch->preempt_class;
    // The rule lists four names, and the exact "data_stage" at position 1 is dropped. The three
    // left keep their places in the text, which is why the positions run 0, 2, 3 and not 0, 1, 2.
    ASSERT_EQ(pc->count(), 3);
    const char *names[] = {"small", "allclasses", "Data_Stage"};
    // Kind 0 is ALL and 1 is ENOUGH; method 0 means none was given and 1 is vacate. Data_Stage has
    // no keyword of its own and takes ENOUGH{vacate} from the entry before it.
    const int kinds[] = {0, 1, 1}, methods[] = {0, 1, 1}, positions[] = {0, 2, 3};
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(pc->name(i)->chars(), names[i]);
        EXPECT_EQ(pc->ruleKind(i), kinds[i]) << i;
        EXPECT_EQ(pc->method(i), methods[i]) << i;
        EXPECT_EQ(pc->position(i), positions[i]) << i;
    }
    EXPECT_EQ(pc->classRec(1), nullptr) << "allclasses has no record";
    // "small" gets its record when the class is first met.
    ClassRec *small = get_class("small");
    EXPECT_EQ(pc->classRec(0), small);

    // Only data_stage entries: no rule at all.
    EXPECT_EQ(get_class("dsonly")->preempt_class, nullptr);
}

TEST(ClassRec, MutualPreemptRulesBuildBothRecordsAndKeepTheTreeInOrder) {
    configured();
    // Building ping leads to pong, whose rule leads back to ping. The build has to end, and each
    // side has to link to the record in the tree.
    ClassRec *ping = get_class("ping");  // names pong, which names ping
    ClassRec *pong = get_class("pong");
    ASSERT_NE(ping->preempt_class, nullptr);
    ASSERT_NE(pong->preempt_class, nullptr);
    EXPECT_EQ(ping->preempt_class->classRec(0), pong);
    EXPECT_EQ(pong->preempt_class->classRec(0), ping);
    EXPECT_EQ(pong->preempt_class->method(0), 4);
    // Every record is found again by name: nothing was inserted out of order.
    const char *names[] = {"batch", "allonly", "small", "dsonly", "ping", "pong"};
    // All records are made first and only then looked up with do_find. A single loop with do_get
    // could make a second record in place of a misplaced one and still pass.
    for (const char *n : names) get_class(n);
    for (const char *n : names) {
        ClassRec *r = theProcess().classpath.do_find(const_cast<char *>(n));
        ASSERT_NE(r, nullptr) << n;
        EXPECT_STREQ(r->name(), n);
    }
    BTreePath walk(&theProcess().classpath.tree());
    std::string prev;
    for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next()) {
        std::string n = static_cast<ClassRec *>(e)->name();
        // The strict comparison catches duplicates as well as wrong order. Starting from an empty
        // prev lets the first name pass, since any non-empty name sorts after it.
        EXPECT_LT(prev, n);
        prev = n;
    }
}

TEST(ClassRecRules, ParserTable) {
    // Parentheses around a comparison and spaces around the operators are optional, but "&&"
    // between comparisons is not. A limit of 0 is accepted, a negative one is refused, and
    // 99999999999 is refused because it does not fit a 32-bit int.
    struct Row {
        const char *text;
        bool ok;
        std::vector<std::string> names;
        std::vector<int> counts;
        std::vector<std::string> excluded;
    } rows[] = {
        {"(a < 1)", true, {"a"}, {1}, {}},
        {"a < 1 && (b<20)&&(allclasses < 0)", true, {"a", "b", "allclasses"}, {1, 20, 0}, {}},
        {"(allclasses < 5) except x y,z", true, {"allclasses"}, {5}, {"x", "y", "z"}},
        {"", false, {}, {}, {}},
        {"(a < 1", false, {}, {}, {}},
        {"(a <= 1)", false, {}, {}, {}},
        {"(a < -1)", false, {}, {}, {}},
        {"(a < 99999999999)", false, {}, {}, {}},
        {"(a < 1) &&", false, {}, {}, {}},
        {"(a < 1) (b < 2)", false, {}, {}, {}},
        {"(a < 1) except", false, {}, {}, {}},
        {"(a < 1) || (b < 2)", false, {}, {}, {}},
    };
    for (const Row &r : rows) {
        CvStartClassRule rule;
        string why;
        EXPECT_EQ(cv_parse_start_class(r.text, rule, &why), r.ok ? 1 : 0) << r.text;
        if (!r.ok) {
            EXPECT_FALSE(why.empty()) << r.text;
            // A refused text must leave nothing behind, even when its start was valid: "(a < 1)
            // &&" holds one complete comparison before it fails, yet no name may remain for a
            // caller to apply.
            EXPECT_TRUE(rule.names.empty()) << r.text;
            continue;
        }
        ASSERT_EQ(rule.names.size(), r.names.size()) << r.text;
        for (size_t i = 0; i < r.names.size(); ++i) {
            EXPECT_STREQ(rule.names[i].chars(), r.names[i].c_str());
            EXPECT_EQ(rule.counts[i], r.counts[i]);
        }
        ASSERT_EQ(rule.excluded.size(), r.excluded.size()) << r.text;
        for (size_t i = 0; i < r.excluded.size(); ++i)
            EXPECT_STREQ(rule.excluded[i].chars(), r.excluded[i].c_str());
    }

    // A keyword holds for all names up to the next keyword, so in the second row b shares the ALL
    // of a. Keywords and methods are read in any case, and the methods number remove as 2 and
    // SystemHold as 3.
    struct PRow {
        const char *text;
        bool ok;
        std::vector<std::string> names;
        std::vector<int> kinds, methods;
    } prows[] = {
        {"ALL:a", true, {"a"}, {0}, {0}},
        {"all:a, b enough{remove}:c", true, {"a", "b", "c"}, {0, 0, 1}, {0, 0, 2}},
        {"ENOUGH{SystemHold}:x ALL{vacate}:y", true, {"x", "y"}, {1, 0}, {3, 1}},
        {"ALL:enough", true, {"enough"}, {0}, {0}},  // a class may be named like a keyword
        {"", false, {}, {}, {}},
        {"a b", false, {}, {}, {}},
        {"ALL:", false, {}, {}, {}},
        {"ALL{kill}:a", false, {}, {}, {}},
        {"ALL{suspend:a", false, {}, {}, {}},
        {"ALL:a ; b", false, {}, {}, {}},
    };
    for (const PRow &r : prows) {
        CvPreemptClassRule rule;
        string why;
        EXPECT_EQ(cv_parse_preempt_class(r.text, rule, &why), r.ok ? 1 : 0) << r.text;
        if (!r.ok) {
            EXPECT_TRUE(rule.names.empty()) << r.text;
            continue;
        }
        ASSERT_EQ(rule.names.size(), r.names.size()) << r.text;
        for (size_t i = 0; i < r.names.size(); ++i) {
            EXPECT_STREQ(rule.names[i].chars(), r.names[i].c_str()) << r.text;
            EXPECT_EQ(rule.kinds[i], r.kinds[i]) << r.text;
            EXPECT_EQ(rule.methods[i], r.methods[i]) << r.text;
        }
    }
}

// A change of the master-node requirement rescans the class once; a
// reconfiguration that leaves it unchanged does not.
TEST(ClassRec, ReconfigRescansOnlyWhenTheMasterNodeRequirementChanges) {
    const TempDir &d = configured();
    ClassRec *par = get_class("parallel");
    ClassRec *batch = get_class("batch");
    ASSERT_TRUE(par->flags & ClassRec::CLASS_MASTER_NODE);
    // Clears CLASS_RESCAN on both records, so that a rescan flag seen later can only come from the
    // reconfiguration under test.
    ClassRec::set_scan_off(par, nullptr, nullptr);
    ClassRec::set_scan_off(batch, nullptr, nullptr);

    std::string admin = kAdmin;
    // The lengths 30 and 13 are those of the texts searched for and must change with them. The
    // search for "maxjobs = 100" hits the batch stanza, since the default stanza has -1.
    admin.replace(admin.find("master_node_requirement = true"), 30, "master_node_requirement = false");
    admin.replace(admin.find("maxjobs = 100"), 13, "maxjobs = 50");
    write_config(d, admin.c_str());
    string why;
    ASSERT_EQ(CvConfigTree::reread(&why), 0) << why.chars();
    {
        CapturePrinter log(D_FULLDEBUG);
        // Passes every record in the tree to reconfig, after the reread has put the new stanzas in
        // place; in the other order the records would pick up the old values again.
        theProcess().classpath.scan(ClassRec::reconfig);
        EXPECT_TRUE(log.has("ClassRec::reconfig:: class name = parallel\n"));
        EXPECT_TRUE(log.has("Classrec::reconfig batch, max_total_tasks = 7\n"));
    }
    EXPECT_FALSE(par->flags & ClassRec::CLASS_MASTER_NODE);
    EXPECT_TRUE(par->flags & ClassRec::CLASS_RESCAN);
    // The limit of batch went from 100 to 50 in the same pass, which shows that a changed limit
    // alone does not ask for a rescan.
    EXPECT_FALSE(batch->flags & ClassRec::CLASS_RESCAN);
    EXPECT_EQ(batch->maxjobs, 50);
    ASSERT_NE(batch->preempt_class, nullptr) << "rules are read again";

    // Without clearing the flag again, the one set by the first pass would still be there and the
    // check below could not tell whether the second pass set it.
    ClassRec::set_scan_off(par, nullptr, nullptr);
    theProcess().classpath.scan(ClassRec::reconfig);
    EXPECT_FALSE(par->flags & ClassRec::CLASS_RESCAN) << "no change, no rescan";

    // Puts the first configuration back, because configured() installs it only once and tests that
    // run later in this process expect its values.
    write_config(d, kAdmin);
    ASSERT_EQ(CvConfigTree::reread(&why), 0) << why.chars();
    theProcess().classpath.scan(ClassRec::reconfig);
    EXPECT_TRUE(par->flags & (ClassRec::CLASS_MASTER_NODE | ClassRec::CLASS_RESCAN));
    EXPECT_EQ(batch->maxjobs, 100);
}

TEST(ClassRecDeathTest, CallbacksRefuseWrongArguments) {
    // Not null, but not a real object either. The callbacks must check their arguments before they
    // touch the record; otherwise the child process would die without the expected message and the
    // test would fail.
    ClassRec *rec = reinterpret_cast<ClassRec *>(0x10);
    int x = 0;
    EXPECT_DEATH(ClassRec::reconfig(nullptr, nullptr, nullptr), "Invalid entry to ClassRec::reconfig");
    EXPECT_DEATH(ClassRec::reconfig(rec, &x, nullptr), "Invalid entry to ClassRec::reconfig");
    EXPECT_DEATH(ClassRec::set_scan_off(rec, nullptr, &x), "Invalid entry to ClassRec::set_scan_off");
    EXPECT_DEATH(ClassRec::scan(rec, &x, nullptr), "Invalid entry to ClassRec::scan");
}

// ---- run-class records ------------------------------------------------------

class RunClassTest : public ::testing::Test {
  protected:
    // The table of virtual spaces is shared by the whole process, so it is reset both before and
    // after each test; a wider window left behind would change what later records hold.
    void SetUp() override { window(1, 0, 0); }
    void TearDown() override { window(1, 0, 0); }
    // Sets n spaces in their natural order with the window running from first to last, both
    // included. The order is filled after the count is set, because the loop goes by the table's
    // size.
    static void window(int n, int first, int last) {
        VirtualSpaceTable &vs = virtual_spaces();
        vs.setSpaceCount(n);
        for (int i = 0; i < vs.order.size(); ++i) vs.order[i] = i;
        vs.rangeFirst = first;
        vs.rangeLast = last;
    }
    // The class's counters now and in V0 .. V(n-1).
    static std::vector<int> nodes(const ClassRec &c, int n) {
        // The real amount comes first, so the value for Vi is at index i + 1. The same layout
        // holds for inits.
        std::vector<int> out{c.num_node_avail.getReal()};
        for (int i = 0; i < n; ++i) out.push_back(c.num_node_avail.getVirtual(i));
        return out;
    }
    static std::vector<int> inits(const ClassRec &c, int n) {
        std::vector<int> out{c.num_init_avail.getReal()};
        for (int i = 0; i < n; ++i) out.push_back(c.num_init_avail.getVirtual(i));
        return out;
    }
};

TEST_F(RunClassTest, TakingTheLastFreeInitiatorLowersNodesAndInitiators) {
    configured();
    window(2, 0, 1);
    ClassRec cls(const_cast<char *>("batch"));
    cls.num_node_avail.setReal(1);
    cls.num_init_avail.setReal(2);
    RunClassRec rc(&cls);
    rc.max = 2;
    rc.count.setReal(1);  // one in use: one free
    // With max 2 and one in use, one initiator is free, and this requirement takes it. The class
    // then has none left on the machine, so its node count drops from 1 to 0, while its initiators
    // drop by the requirement, from 2 to 1.
    rc.count.increaseRequirement(1);
    // Three entries: one for the real amount and one for each of the two virtual spaces. The
    // machine keeps 3 starters, so the lost node can only be due to the class being full.
    std::vector<int> before{4, 4, 4}, after{3, 3, 3};
    rc.decreaseRealResourcesByRequirements(before, after);
    EXPECT_EQ(rc.count.getReal(), 2);
    EXPECT_EQ(nodes(cls, 2), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(inits(cls, 2), (std::vector<int>{1, 1, 1}));
}

TEST_F(RunClassTest, TheMachineRunningOutOfStartersCountsAsAFullClass) {
    configured();
    window(1, 0, 0);
    ClassRec cls(const_cast<char *>("batch"));
    cls.num_node_avail.setReal(1);
    cls.num_init_avail.setReal(5);
    RunClassRec rc(&cls);
    rc.max = 8;
    rc.count.increaseRequirement(1);             // 8 free before, 7 after
    // The node is lost although the class still has 7 initiators free, because no starter is left
    // to run them. The initiators still fall only by the requirement, from 5 to 4.
    std::vector<int> before{1, 1}, after{0, 0};  // the machine's last starter goes
    rc.decreaseRealResourcesByRequirements(before, after);
    EXPECT_EQ(nodes(cls, 1), (std::vector<int>{0, 0}));
    EXPECT_EQ(inits(cls, 1), (std::vector<int>{4, 4}));
}

TEST_F(RunClassTest, DrainedClassOrZeroRequirementMovesNothing) {
    configured();
    window(3, 1, 2);
    ClassRec cls(const_cast<char *>("batch"));
    cls.num_node_avail.setReal(3);
    cls.num_init_avail.setReal(9);
    std::vector<int> before{5, 5, 5, 5}, after{4, 4, 4, 4};
    // The first two rows are drained classes, with max 0, and the last asks for nothing. All rows
    // share one ClassRec, so a change made by any of them would also show in the rows after it.
    struct Row {
        int max, requirement;
    } rows[] = {{0, 1}, {0, 3}, {4, 0}};
    for (const Row &r : rows) {
        RunClassRec rc(&cls);
        rc.max = r.max;
        rc.count.increaseRequirement(r.requirement);
        rc.decreaseRealResourcesByRequirements(before, after);
        // The virtual calls take one entry per space in the window, here V1 and V2. For the
        // increase the two lists are swapped, since the machine's amount then rises from 4 to 5.
        std::vector<int> b2{5, 5}, a2{4, 4};
        rc.decreaseVirtualResourcesByRequirements(b2, a2);
        rc.increaseVirtualResourcesByRequirements(a2, b2);
        EXPECT_EQ(nodes(cls, 3), (std::vector<int>{3, 3, 3, 3})) << r.max << "/" << r.requirement;
        EXPECT_EQ(inits(cls, 3), (std::vector<int>{9, 9, 9, 9})) << r.max << "/" << r.requirement;
    }
}

TEST_F(RunClassTest, VirtualChangesTouchTheWindowOnlyAndGiveBackWhatTheyTook) {
    configured();
    window(4, 2, 2);
    ClassRec cls(const_cast<char *>("batch"));
    cls.num_node_avail.setReal(1, 3);
    cls.num_init_avail.setReal(3, 3);
    RunClassRec rc(&cls);
    rc.max = 3;
    rc.count.increaseRequirement(3);  // takes every initiator in V2
    // Equal values above zero keep the machine out of the decision, so only the class's own free
    // count, 3 before and 0 after, takes the node away in V2.
    std::vector<int> before{10}, after{10};
    rc.decreaseVirtualResourcesByRequirements(before, after);
    EXPECT_EQ(rc.count.getVirtual(2), 3);
    EXPECT_EQ(nodes(cls, 4), (std::vector<int>{1, 1, 1, 0, 1}));
    EXPECT_EQ(inits(cls, 4), (std::vector<int>{3, 3, 3, 0, 3}));
    // The exact reverse: the free count in V2 goes from 0 back to 3, so the node counts again and
    // the three initiators return.
    rc.increaseVirtualResourcesByRequirements(before, after);
    EXPECT_EQ(rc.count.getVirtual(2), 0);
    EXPECT_EQ(nodes(cls, 4), (std::vector<int>{1, 1, 1, 1, 1}));
    EXPECT_EQ(inits(cls, 4), (std::vector<int>{3, 3, 3, 3, 3}));
    // Free is max less the count in use, 3 - 0 in V2 once everything is given back. The real
    // figure is 3 as well, because the virtual calls never changed the real count.
    EXPECT_EQ(rc.freeVirtual(2), 3);
    EXPECT_EQ(rc.freeReal(), 3);
}

}  // namespace
