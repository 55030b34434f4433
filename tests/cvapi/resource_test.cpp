// Consumable resources: the configuration form "name(amount)", what steps
// consume and give back, the cluster's floating resources and preemption
// mode read from a real configuration file, and giving back what a step
// holds on the machines of its nodes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/capture_testutil.h"

#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Resource.h"
#include "cvapi/model/Step.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

// ------------------------------------------------------------ configuration form

struct Parsed {
    // The parsed resources belong to this object and are deleted with it, so a test must not hand
    // one to a machine or cluster.
    std::vector<CvResource *> out;
    // Each entry ends up either in `out` or in this count, so the two add up to the number of
    // entries given.
    int refused = 0;
    explicit Parsed(const std::vector<const char *> &entries) {
        std::vector<string> e;
        for (const char *x : entries) e.push_back(string(x));
        // The last argument is the label that starts each log message, as in `test: resource "bad"
        // ...`.
        refused = cv_parse_resources(e, out, "test");
    }
    ~Parsed() {
        for (CvResource *r : out) delete r;
    }
};

// Each entry is parsed alone, so a refusal must show in three ways: a count of 1, no resource, and
// one message in the log.
TEST(ResourceParse, EntriesTable) {
    // Memory amounts are kept in megabytes. Kilobytes round up, 1025kb to 2, and the largest
    // 64-bit count of kilobytes gives 2^54, which a sum that added 1023 before dividing would miss
    // by wrapping. Gigabytes are multiplied by 1024: 18014398509481983gb, or 2^54 - 1, still fits
    // as 2^64 - 1024, while one more would reach 2^64 and is refused.
    struct Row {
        const char *entry;
        bool ok;
        const char *name;
        uint64_t amount;
        // ALL is accepted for ConsumableCpus only, in either case of letters, and leaves the
        // amount at 0; the flag is what tells it from a written 0. The name keeps the spelling of
        // the entry.
        bool all;
    } rows[] = {
        {"ConsumableCpus(4)", true, "ConsumableCpus", 4, false},
        {"ConsumableCpus(ALL)", true, "ConsumableCpus", 0, true},
        {"consumablecpus(all)", true, "consumablecpus", 0, true},
        {"ConsumableMemory(ALL)", false, "", 0, false},
        {"Licenses(ALL)", false, "", 0, false},
        {"Licenses(12)", true, "Licenses", 12, false},
        {"lic_a-1.b(0)", true, "lic_a-1.b", 0, false},
        {"ConsumableMemory(512)", true, "ConsumableMemory", 512, false},  // megabytes
        {"ConsumableMemory(512mb)", true, "ConsumableMemory", 512, false},
        {"ConsumableMemory(512M)", true, "ConsumableMemory", 512, false},
        {"ConsumableMemory(2gb)", true, "ConsumableMemory", 2048, false},
        {"ConsumableMemory(2G)", true, "ConsumableMemory", 2048, false},
        {"ConsumableMemory(1024kb)", true, "ConsumableMemory", 1, false},
        {"ConsumableMemory(1025kb)", true, "ConsumableMemory", 2, false},  // rounded up
        {"ConsumableMemory(1kb)", true, "ConsumableMemory", 1, false},
        {"ConsumableMemory(0kb)", true, "ConsumableMemory", 0, false},
        {"ConsumableVirtualMemory(3gb)", true, "ConsumableVirtualMemory", 3072, false},
        {"ConsumableLargePageMemory(1gb)", true, "ConsumableLargePageMemory", 1024, false},
        {"ConsumableMemory(18446744073709551615kb)", true, "ConsumableMemory", 18014398509481984ULL, false},
        {"ConsumableMemory(18014398509481983gb)", true, "ConsumableMemory", 18446744073709550592ULL, false},
        {"Licenses(18446744073709551615)", true, "Licenses", UINT64_MAX, false},
        // Refused.
        {"Licenses(2gb)", false, "", 0, false},  // units are for memory only
        {"ConsumableMemory(2tb)", false, "", 0, false},
        {"ConsumableMemory(2 gb)", false, "", 0, false},
        {"ConsumableMemory(18014398509481984gb)", false, "", 0, false},  // overflows
        {"Licenses(18446744073709551616)", false, "", 0, false},
        {"Licenses(99999999999999999999999)", false, "", 0, false},
        {"Licenses(-1)", false, "", 0, false},
        {"Licenses(+1)", false, "", 0, false},
        {"Licenses( 1)", false, "", 0, false},
        {"Licenses(0x10)", false, "", 0, false},
        {"Licenses(1.5)", false, "", 0, false},
        {"Licenses()", false, "", 0, false},
        {"Licenses(", false, "", 0, false},
        {"Licenses(4", false, "", 0, false},
        {"Licenses4)", false, "", 0, false},
        {"Licenses(4)x", false, "", 0, false},
        {"Licenses((4))", false, "", 0, false},
        {"(4)", false, "", 0, false},
        {"Lic enses(4)", false, "", 0, false},
        {"Lic$(4)", false, "", 0, false},
        {"Licenses", false, "", 0, false},
        {"", false, "", 0, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.entry);
        // A new capture for each row keeps the message counts below from adding up over the table.
        testutil::LogCapture log(D_ALWAYS, true);
        Parsed p({r.entry});
        EXPECT_EQ(p.refused, r.ok ? 0 : 1);
        if (!r.ok) {
            EXPECT_TRUE(p.out.empty());
            EXPECT_EQ(log.count("is not of the form name(amount); ignored."), 1);
            continue;
        }
        // Stops the test before `out[0]` is read from an empty vector.
        ASSERT_EQ(p.out.size(), 1u);
        EXPECT_STREQ(p.out[0]->name().chars(), r.name);
        EXPECT_EQ(p.out[0]->total(), r.amount);
        // Parsing sets the initial amount and the total alike; they part only when setTotal
        // changes the total later.
        EXPECT_EQ(p.out[0]->initial(), r.amount);
        EXPECT_EQ(p.out[0]->configuredAll(), r.all);
        EXPECT_EQ(p.out[0]->usedNow(), 0u);
        EXPECT_EQ(log.count("ignored"), 0);
    }

    // A name of 64 characters is the longest.
    testutil::LogCapture log(D_ALWAYS, true);
    // The limit is on the name alone, since the longer text passes with its `(1)` added. Both
    // strings are named variables because c_str() pointers are handed on and must stay valid until
    // Parsed has copied them.
    std::string longest = std::string(64, 'n') + "(1)", too_long = std::string(65, 'n') + "(1)";
    Parsed names({longest.c_str(), too_long.c_str()});
    EXPECT_EQ(names.refused, 1);
    EXPECT_EQ(names.out.size(), 1u);
}

// A bad entry is skipped without ending the parse: of five entries three are kept and two are
// counted, and the good ones close up in their original order.
TEST(ResourceParse, AListKeepsTheGoodEntriesInOrderAndCountsTheBad) {
    testutil::LogCapture log(D_ALWAYS, true);
    Parsed p({"Licenses(3)", "bad", "ConsumableCpus(ALL)", "Licenses(2gb)", "ConsumableMemory(1gb)"});
    EXPECT_EQ(p.refused, 2);
    ASSERT_EQ(p.out.size(), 3u);
    EXPECT_STREQ(p.out[0]->name().chars(), "Licenses");
    EXPECT_STREQ(p.out[1]->name().chars(), "ConsumableCpus");
    EXPECT_STREQ(p.out[2]->name().chars(), "ConsumableMemory");
    EXPECT_EQ(p.out[2]->total(), 1024u);
    EXPECT_EQ(log.count("test: resource \"bad\" is not of the form name(amount); ignored."), 1);
    // The message quotes the whole entry, so it can be found in the configuration even when only
    // its unit is wrong.
    EXPECT_EQ(log.count("\"Licenses(2gb)\""), 1);
}

// ------------------------------------------------------------ accounting

TEST(ResourceUse, ConsumeAndGiveBack) {
    CvResource r(string("Licenses"), 10);
    EXPECT_EQ(r.available(), 10u);
    // Amounts taken by the same step gather under its id: 3 and 2 make one holding of 5. With 4
    // for b.1.0 that is 9 in use, 1 available and two steps holding, since taking 0 leaves no
    // record.
    r.consume(3, "a.1.0");
    r.consume(2, "a.1.0");
    r.consume(4, "b.1.0");
    r.consume(0, "c.1.0");  // nothing: no record
    EXPECT_EQ(r.usedNow(), 9u);
    EXPECT_EQ(r.available(), 1u);
    EXPECT_EQ(r.amountUsedByStep("a.1.0"), 5u);
    EXPECT_EQ(r.amountUsedByStep("b.1.0"), 4u);
    EXPECT_EQ(r.amountUsedByStep("c.1.0"), 0u);
    EXPECT_EQ(r.stepsHolding(), 2);
    EXPECT_STREQ(r.usageString().chars(), "Licenses(9/10)");

    // Returns what the step held and forgets it, so a repeated release gives 0 and cannot take
    // from the share of b.1.0, which stays at 4.
    EXPECT_EQ(r.deleteUsage("a.1.0"), 5u);
    EXPECT_EQ(r.deleteUsage("a.1.0"), 0u);  // once only
    EXPECT_EQ(r.usedNow(), 4u);
    EXPECT_EQ(r.amountUsedByStep("a.1.0"), 0u);
    EXPECT_EQ(r.amountUsedByStep("b.1.0"), 4u);
    EXPECT_EQ(r.deleteUsage("nobody"), 0u);
    EXPECT_EQ(r.usedNow(), 4u);

    // More used than there is: nothing available, never a wrapped amount.
    r.consume(20, "c.1.0");
    // Consuming is not refused for want of room: 4 + 20 gives 24 of 10. Callers that must stay
    // within the total have to look at available() first.
    EXPECT_EQ(r.usedNow(), 24u);
    EXPECT_EQ(r.available(), 0u);
    // Changing the total leaves the usage alone, so the room reappears by itself: 30 - 24 = 6.
    r.setTotal(30);
    EXPECT_EQ(r.available(), 6u);
    EXPECT_EQ(r.deleteUsage("c.1.0"), 20u);
    EXPECT_EQ(r.deleteUsage("b.1.0"), 4u);
    EXPECT_EQ(r.usedNow(), 0u);
    EXPECT_EQ(r.stepsHolding(), 0);
}

// The amount in use and the holdings of the steps are kept apart and can disagree, and the amounts
// are unsigned. Each sum and difference therefore has to stop at its end of the range instead of
// wrapping.
TEST(ResourceUse, UsedNeverGoesBelowZeroNorWrapsAbove) {
    CvResource r(string("Licenses"), 10);
    r.consume(5, "a.1.0");
    // Someone set the amount lower behind the accounting's back: giving back
    // what the step holds stops at zero.
    r.used().setReal(2);
    // The return value comes from the step's record, 5, though only 2 were left to subtract. A
    // wrapped 2 - 5 would make the resource look full.
    EXPECT_EQ(r.deleteUsage("a.1.0"), 5u);
    EXPECT_EQ(r.usedNow(), 0u);
    EXPECT_EQ(r.available(), 10u);
    r.used().decreaseReal(7);
    EXPECT_EQ(r.usedNow(), 0u);

    // Near the top: `used` stops at the largest amount, and each step holds
    // what it really added.
    r.consume(UINT64_MAX - 1, "big.1.0");
    // Only 1 of the 5 fits below the largest amount, and that 1 is what gets recorded. With 5 on
    // record, the release further down would take 4 out of the share of big.1.0.
    r.consume(5, "small.1.0");
    EXPECT_EQ(r.usedNow(), UINT64_MAX);
    EXPECT_EQ(r.available(), 0u);
    EXPECT_EQ(r.amountUsedByStep("small.1.0"), 1u);
    r.consume(5, "late.1.0");  // full: nothing taken, nothing recorded
    EXPECT_EQ(r.amountUsedByStep("late.1.0"), 0u);
    EXPECT_EQ(r.stepsHolding(), 2);
    EXPECT_EQ(r.deleteUsage("small.1.0"), 1u);
    EXPECT_EQ(r.usedNow(), UINT64_MAX - 1);
    EXPECT_EQ(r.deleteUsage("big.1.0"), UINT64_MAX - 1);
    EXPECT_EQ(r.usedNow(), 0u);
}

// The first scrub runs while the step still holds 1. Were that record dropped, a later deleteUsage
// would find nothing and the amount would stay in use for good.
TEST(ResourceUse, ScrubDropsOnlyEmptyRecords) {
    CvResource r(string("Licenses"), 10);
    r.consume(1, "a.1.0");
    r.scrub();
    EXPECT_EQ(r.stepsHolding(), 1);
    r.deleteUsage("a.1.0");
    r.scrub();
    EXPECT_EQ(r.stepsHolding(), 0);
}

TEST(ResourceUse, AResourceAndARequirementRoundTrip) {
    // The total is changed afterwards so that it differs from the initial amount; a form that
    // carried only one of the two would show up as 4096 or 2048 in both places.
    CvResource r(string("ConsumableMemory"), 4096);
    r.setKind(CvResource::KIND_CONSUMABLE);
    r.setTotal(2048);
    CvMemStream m;
    // A new stream takes route() as writing. Two objects are written one after the other, and
    // after m.decode() they have to be read in the same order.
    ASSERT_EQ(1, r.route(m));
    CvResourceReq q(string("Licenses"), UINT64_MAX);
    ASSERT_EQ(1, q.route(m));
    m.decode();
    Element *e = nullptr;
    ASSERT_EQ(1, Element::route_decode(m, e));
    CvResource *back = dynamic_cast<CvResource *>(e);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->name().chars(), "ConsumableMemory");
    EXPECT_EQ(back->initial(), 4096u);
    EXPECT_EQ(back->total(), 2048u);
    EXPECT_EQ(back->kind(), int(CvResource::KIND_CONSUMABLE));
    delete back;
    // `e` still holds the address of the resource just deleted; it is cleared so that the second
    // decode starts from null like the first.
    e = nullptr;
    ASSERT_EQ(1, Element::route_decode(m, e));
    CvResourceReq *qb = dynamic_cast<CvResourceReq *>(e);
    ASSERT_NE(qb, nullptr);
    EXPECT_EQ(qb->amount(), UINT64_MAX);
    // Objects made by route_decode are the caller's, so each one is deleted after its checks.
    delete qb;
}

// ------------------------------------------------------------ task requirements

TEST(TaskRequirements, PerTaskAmountsAddUpOverTheNode) {
    // A requirement is stated per task instance, and the node multiplies it by the task's number
    // of instances. The master counts once: 1 + 4 * 5 = 21 Licenses.
    Node n;
    Task *master = new Task();
    master->set_task_type(Task::TASK_MASTER);
    master->addResourceReq("Licenses", 1);
    n.addTask(master);
    Task *workers = new Task();
    workers->set_num_tasks(4);
    workers->addResourceReq("Licenses", 2);
    workers->addResourceReq("ConsumableMemory", 100);
    workers->addResourceReq("Licenses", 3);  // adds to the first
    n.addTask(workers);
    EXPECT_EQ(workers->resourceReq("Licenses"), 5u);
    // Three calls leave two requirements, because the second one for Licenses is added to the
    // first, 2 + 3 = 5.
    EXPECT_EQ(workers->resourceReqs().count(), 2);
    EXPECT_EQ(n.resourceRequirement("Licenses"), 1u + 4u * 5u);
    EXPECT_EQ(n.resourceRequirement("ConsumableMemory"), 400u);
    EXPECT_EQ(n.resourceRequirement("Nothing"), 0u);

    // Sums stop at the largest amount.
    workers->addResourceReq("Licenses", UINT64_MAX);
    // 5 plus the largest amount stays at the largest amount. The node's sum below then multiplies
    // this by 4 and adds the master's 1, and must stop there as well.
    EXPECT_EQ(workers->resourceReq("Licenses"), UINT64_MAX);
    EXPECT_EQ(n.resourceRequirement("Licenses"), UINT64_MAX);
    Task *more = new Task();
    more->set_num_tasks(3);
    // Here the product overflows, not the sum: three times this amount would wrap to 2^63 - 3, a
    // value large enough to pass for a real one, so the multiplication needs its own stop.
    more->addResourceReq("ConsumableMemory", UINT64_MAX / 2);
    n.addTask(more);
    EXPECT_EQ(n.resourceRequirement("ConsumableMemory"), UINT64_MAX);

    // The requirements travel with the task.
    CvMemStream m;
    ASSERT_EQ(1, workers->route(m));
    m.decode();
    Element *e = nullptr;
    ASSERT_EQ(1, Element::route_decode(m, e));
    Task *back = dynamic_cast<Task *>(e);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->num_tasks(), 4);
    // An amount that stopped at the top arrives whole, so the wire form has to carry all 64 bits.
    EXPECT_EQ(back->resourceReq("Licenses"), UINT64_MAX);
    EXPECT_EQ(back->resourceReq("ConsumableMemory"), 100u);
    delete back;
}

// ------------------------------------------------------------ the cluster

const char *kMinimalAdmin =
    "default: type = class\n"
    "default: type = user\n"
    "default: type = group\n";

// Each test gets its own directory under /tmp, removed with its contents afterwards. The
// configuration is read from real files, and a test may call read() several times to follow a
// reread.
class ClusterResources : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/cv_resource_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void write(const std::string &name, const std::string &text) {
        // Truncating makes a second write replace the file; otherwise keywords of an earlier
        // read() in the same test would still be there.
        std::ofstream f(dir + "/" + name, std::ios::trunc);
        f << text;
    }
    // Reads a configuration whose global file holds `conf`; the cluster.
    CvCluster *read(const std::string &conf) {
        // The admin file is given by its bare name and is written beside corv.conf. `conf` follows
        // on its own line, so it may hold several keywords, each ended by a newline.
        write("corv.conf", "ADMIN_FILE = corv.admin\n" + conf);
        write("corv.admin", kMinimalAdmin);
        string why;
        const std::string path = dir + "/corv.conf";
        // EXPECT is used because ASSERT can only stand in a function returning void. After a
        // failed read the test goes on, which is why callers check the pointer.
        EXPECT_EQ(CvConfigTree::read(path.c_str(), &why, "node01.example.com"), 0) << why.chars();
        // The cluster is reached through a global that belongs to the configuration, so callers do
        // not delete it. Take the pointer, and those of its resources, anew after each read.
        return CvConfigTree::this_cluster;
    }
    std::string dir;
};

// Five entries leave three resources in file order: `bad(x)` is refused and the second LicA is
// dropped. This differs from CvMachine::addResource, where a later resource of the same name
// changes the amounts.
TEST_F(ClusterResources, FloatingResourcesComeFromTheFile) {
    testutil::LogCapture log(D_ALWAYS, true);
    CvCluster *c = read("FLOATING_RESOURCES = LicA(5) LicB(2) bad(x) LicA(9) ConsumableMemory(1gb)\n");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->resources().count(), 3);
    // A null cursor starts the walk at the first resource, and each next() moves it on.
    UiLink<CvResource> *cur = nullptr;
    CvResource *r = c->resources().next(cur);
    EXPECT_STREQ(r->name().chars(), "LicA");
    EXPECT_EQ(r->total(), 5u);  // the first entry of a name holds
    r = c->resources().next(cur);
    EXPECT_STREQ(r->name().chars(), "LicB");
    EXPECT_EQ(r->total(), 2u);
    r = c->resources().next(cur);
    EXPECT_EQ(r->total(), 1024u);
    EXPECT_NE(c->getResource("LicB"), nullptr);
    EXPECT_EQ(c->getResource("bad"), nullptr);
    // A null name finds nothing, as does the name of a refused entry; callers get null in both
    // cases.
    EXPECT_EQ(c->getResource(nullptr), nullptr);
    EXPECT_EQ(log.count("FLOATING_RESOURCES: resource \"bad(x)\" is not of the form name(amount); ignored."),
              1);

    // A reread without the keyword: no floating resources.
    c = read("SCHEDULER_TYPE = backfill\n");
    ASSERT_NE(c, nullptr);
    // Reading again replaces the list instead of adding to it, so removing the keyword removes the
    // resources.
    EXPECT_EQ(c->resources().count(), 0);
}

// NO_ADAPTER and KEEP_ADAPTER share mode 3, the only one here that preempts and keeps the windows.
// Letter case does not matter, and without the keyword the mode is that of NONE. The row with a
// null text stands for that case and writes just an empty line.
TEST_F(ClusterResources, AdapterModeOfEachPreemptionSupport) {
    struct Row {
        const char *text;
        int mode;
        int preempts, keeps_windows;
    } rows[] = {{"NONE", 1, 0, 0},         {"FULL", 2, 1, 0},         {"NO_ADAPTER", 3, 1, 1},
                {"KEEP_ADAPTER", 3, 1, 1}, {"keep_adapter", 3, 1, 1}, {nullptr, 1, 0, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text ? r.text : "(not given)");
        CvCluster *c =
            read(r.text ? std::string("PREEMPTION_SUPPORT = ") + r.text + "\n" : std::string("\n"));
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->adapter_mode(), r.mode);
        EXPECT_EQ(cv_preemption_enabled(c->adapter_mode()), r.preempts);
        EXPECT_EQ(cv_preemption_keeps_windows(c->adapter_mode()), r.keeps_windows);
    }
}

// Release works on the step's id and a kind: it goes through the cluster's resources and those of
// the machines of the step's nodes, and gives back what that id holds on resources of the kind,
// with 0 meaning any kind.
TEST_F(ClusterResources, ReleasingAStepsResourcesOfAKind) {
    CvCluster *c = read("FLOATING_RESOURCES = LicA(5) LicB(2)\n");
    ASSERT_NE(c, nullptr);
    CvResource *lic_a = c->getResource("LicA");
    CvResource *lic_b = c->getResource("LicB");
    ASSERT_TRUE(lic_a && lic_b);
    // Cluster and machine each get one resource of either kind, so a release by kind has something
    // to take and something to leave in both places.
    lic_a->setKind(CvResource::KIND_PREEMPTABLE);
    lic_b->setKind(CvResource::KIND_CONSUMABLE);

    CvMachine *m = new CvMachine(string("m1.example.com"));
    // The test's own reference keeps the machine alive after the step is deleted. With one more
    // for each of the two nodes the count is 3, and it must be back to 1 before the last rel_ref.
    m->get_ref("test");
    CvResource *cpus = new CvResource(string("ConsumableCpus"), 8);
    cpus->setKind(CvResource::KIND_CONSUMABLE);
    m->addResource(cpus);
    CvResource *mem = new CvResource(string("ConsumableMemory"), 4096);
    mem->setKind(CvResource::KIND_PREEMPTABLE);
    m->addResource(mem);

    JobStep *step = new JobStep();
    // This must be the id used in the consume calls below, since holdings are found by it.
    step->set_id("s.1.0");
    Node *n = new Node();
    step->addNode(n);
    n->addMachine(m, 2);
    // The step now reaches one machine by two ways, and what it holds there must still be given
    // back only once.
    Node *n2 = new Node();  // a second node on the same machine
    step->addNode(n2);
    n2->addMachine(m, 1);
    EXPECT_EQ(m->display_ref(), 3);

    // Each resource starts with 3 in use, 2 for the step and 1 for another. After the step's
    // release exactly 1 must remain, which shows both a missed and a doubled release.
    for (CvResource *r : {lic_a, lic_b, cpus, mem}) {
        r->consume(2, "s.1.0");
        r->consume(1, "other.1.0");
    }

    // The preemptable kind: the cluster's LicA and the machine's memory.
    c->releaseResources(step, CvResource::KIND_PREEMPTABLE);
    EXPECT_EQ(lic_a->amountUsedByStep("s.1.0"), 0u);
    EXPECT_EQ(mem->amountUsedByStep("s.1.0"), 0u);
    EXPECT_EQ(lic_b->amountUsedByStep("s.1.0"), 2u);
    EXPECT_EQ(cpus->amountUsedByStep("s.1.0"), 2u);
    for (CvResource *r : {lic_a, mem}) EXPECT_EQ(r->usedNow(), 1u);

    // Any kind: the rest; the other step keeps its share.
    c->releaseResources(step, 0);
    // Repeated on purpose: the second call finds no holdings and leaves the other step's 1 in use.
    c->releaseResources(step, 0);
    for (CvResource *r : {lic_a, lic_b, cpus, mem}) {
        EXPECT_EQ(r->amountUsedByStep("s.1.0"), 0u) << r->name().chars();
        EXPECT_EQ(r->amountUsedByStep("other.1.0"), 1u) << r->name().chars();
        EXPECT_EQ(r->usedNow(), 1u) << r->name().chars();
    }

    // One node on one machine: every kind of that machine, not the cluster's.
    cpus->consume(3, "s.1.0");
    lic_b->consume(1, "s.1.0");
    // No id is passed here; it is that of the step to which `n` was added.
    c->releaseResources(n, m, 0);
    EXPECT_EQ(cpus->amountUsedByStep("s.1.0"), 0u);
    EXPECT_EQ(lic_b->amountUsedByStep("s.1.0"), 1u);
    c->releaseResources(step, 0);
    c->scrubResourceList();
    m->scrubResourceList();
    // Scrubbing leaves one holder on each, other.1.0, whose record is not empty.
    EXPECT_EQ(lic_b->stepsHolding(), 1);
    EXPECT_EQ(cpus->stepsHolding(), 1);

    // Nothing to do without a step, a node or a machine.
    c->releaseResources(nullptr, 0);
    c->releaseResources(nullptr, m, 0);
    c->releaseResources(n, nullptr, 0);

    // Deleting the step also drops its nodes and the references they held on the machine.
    delete step;
    EXPECT_EQ(m->display_ref(), 1);
    // The cluster is not deleted by this test, so the other step's holdings on its resources are
    // given back by hand.
    for (CvResource *r : {lic_a, lic_b}) r->deleteUsage("other.1.0");
    m->rel_ref("test");
}

// ------------------------------------------------------------ a machine's resources

TEST(MachineResources, TheListTravelsAndAReportKeepsTheAccounting) {
    CvMachine *m = new CvMachine(string("m1.example.com"));
    m->get_ref("test");
    m->addResource(new CvResource(string("ConsumableCpus"), 8));
    // A second resource of a known name serves only to bring new amounts: the one in the list
    // takes 16 and the ALL mark. The test therefore goes on with the pointer from getResource and
    // no longer touches `again`.
    CvResource *again = new CvResource(string("ConsumableCpus"), 16);
    again->setConfiguredAll(1);
    m->addResource(again);  // same name: the amounts of the one it has change
    ASSERT_EQ(m->resources().count(), 1);
    CvResource *cpus = m->getResource("ConsumableCpus");
    EXPECT_EQ(cpus->total(), 16u);
    EXPECT_TRUE(cpus->configuredAll());
    m->addResource(new CvResource(string("Licenses"), 3));
    // Taken before the machine is written, so that the 0 read from the copy proves the usage
    // stayed behind, and the 4 found at the end proves it outlived the decode.
    cpus->consume(4, "s.1.0");

    CvMemStream s;
    ASSERT_EQ(1, m->route(s));
    s.decode();
    Element *e = nullptr;
    ASSERT_EQ(1, Element::route_decode(s, e));
    CvMachine *back = dynamic_cast<CvMachine *>(e);
    ASSERT_NE(back, nullptr);
    // A decoded machine is counted like any other: the reference taken here is released at the end
    // instead of deleting the object.
    back->get_ref("test");
    ASSERT_EQ(back->resources().count(), 2);
    EXPECT_EQ(back->getResource("ConsumableCpus")->total(), 16u);
    EXPECT_EQ(back->getResource("Licenses")->total(), 3u);
    EXPECT_EQ(back->getResource("ConsumableCpus")->usedNow(), 0u);  // accounting does not travel
    back->rel_ref("test");

    // Decoded again into the machine itself: its accounting stays.
    CvMemStream again_s;
    ASSERT_EQ(1, m->route(again_s));
    again_s.decode();
    // The same call as for writing; the stream's direction now makes it read into the existing
    // machine. Resources are matched by name, so the list stays at two.
    ASSERT_EQ(1, m->route(again_s));
    EXPECT_EQ(m->resources().count(), 2);
    // The resource must be updated in place. Replacing it would leave this pointer dangling and
    // lose the record of the 4 held by s.1.0, which a later release could then no longer give
    // back.
    EXPECT_EQ(m->getResource("ConsumableCpus"), cpus);
    EXPECT_EQ(cpus->amountUsedByStep("s.1.0"), 4u);
    m->rel_ref("test");
}

}  // namespace
