// Machine groups: the group's name and id, the three likeness tests in
// their attribute order (the first difference decides and is the one
// traced), canGroup and isIn, membership with its counts, the pending set,
// iteration, the reference count and the internal checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cm_testutil.h"

#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmMachineGroup.h"
#include "cm/model/cmMachineSummary.h"
#include "cvapi/base/Printer.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/Resource.h"

namespace {

// The object is built on the first call by a function-local static and never deleted, so tests in
// the same process share one cm. The argument array is static too, so the pointers handed to
// initialize stay valid after the lambda returns. It ends in a null pointer, which the count of 1
// leaves out.
cm &theProcess() {
    static cm *p = [] {
        cm *c = new cm();
        static char arg0[] = "Corv_negotiator";
        static char *argv[] = {arg0, nullptr};
        c->initCommandTable();
        c->initialize(1, argv);
        return c;
    }();
    return *p;
}

// Reads a configuration that enforces consumable resources or not.
void readConfig(bool enforce) {
    const std::string &dir = cmtest::programDir("cm-mgroup");
    const std::string conf = dir + (enforce ? "/enforce.conf" : "/plain.conf");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // That has to happen before CvConfigTree::read opens it below.
    std::ofstream(conf) << "ADMIN_FILE = corv.admin\nLOG = " << dir << "\n"
                        << (enforce ? "ENFORCE_RESOURCE_USAGE = ConsumableCpus ConsumableMemory\n" : "");
    std::ofstream(dir + "/corv.admin")
        << "default: type = class\ndefault: type = user\ndefault: type = group\ndefault: type = machine\n";
    string why;
    // A failed ASSERT returns from this helper only. The calling test carries on with whatever
    // configuration is then in force.
    ASSERT_EQ(CvConfigTree::read(conf.c_str(), &why), 0) << why.chars();
}

// Collects trace output for as long as the object lives: the constructor installs it as the
// default printer and the destructor puts the former one back. Nested captures must therefore end
// in the reverse order of their creation, which block scope gives.
class CapturePrinter : public Printer {
  public:
    explicit CapturePrinter(dflags_t flags) : Printer(-1, flags) { previous = Printer::setDefPrinter(this); }
    ~CapturePrinter() override { Printer::setDefPrinter(previous); }
    std::string text() {
        std::lock_guard<std::mutex> g(mu);
        return out;
    }
    // Searches a copy made by text(), which takes the lock and lets it go again. Holding mu here
    // as well would lock a non-recursive mutex twice.
    bool has(const std::string &s) { return text().find(s) != std::string::npos; }
    size_t count(const std::string &s) {
        const std::string t = text();
        size_t n = 0;
        // The search resumes one character after the last hit, so overlapping matches count as
        // well: "aa" is found twice in "aaa".
        for (size_t at = t.find(s); at != std::string::npos; at = t.find(s, at + 1)) ++n;
        return n;
    }

  protected:
    void write_message(dflags_t, const char *text, size_t len) override {
        std::lock_guard<std::mutex> g(mu);
        std::string line(text, len);
        const size_t close = line.find("] ");
        // Cuts a leading time stamp and bracketed field so that tests can match the bare message.
        // "01/02 03:04:05 [7] hello" has its "] " at 17, and erasing 19 characters leaves "hello".
        // The length check comes first and makes line[2] a valid index. Lines without this shape
        // are kept whole.
        if (line.size() > 19 && line[2] == '/' && close != std::string::npos) line.erase(0, close + 2);
        out += line;
    }

  private:
    Printer *previous;
    std::mutex mu;
    std::string out;
};

// A machine whose not-yet-reported attributes the test sets.
class FakeMachine : public cmMachine {
  public:
    // The slots are, in order, resources, CPU, memory, virtual memory and large page memory, as
    // the overrides below read them. A test makes a machine differ by flipping one slot away from
    // its default here.
    int enforce[5] = {1, 1, 0, 0, 0};
    int rset = RSetReq::RSET_NONE;
    int smt = SMT_ENABLED;
    bool policy = true;
    int max_tasks = 4;
    int dstg_max_tasks = 1;
    std::vector<SummaryRunclass> classes{{"batch", 0, 2}};

    int enforceResources() const override { return enforce[0]; }
    int enforceCpu() const override { return enforce[1]; }
    int enforceMemory() const override { return enforce[2]; }
    int enforceVMemory() const override { return enforce[3]; }
    int enforceLargePageMemory() const override { return enforce[4]; }
    int get_rset_support_type() const override { return rset; }
    int get_smt_state() const override { return smt; }
    bool hasRunPolicy() const override { return policy; }
    int get_max_tasks_per_machine() const override { return max_tasks; }
    int get_dstg_max_tasks_per_machine() const override { return dstg_max_tasks; }
    void summaryRunclasses(std::vector<const SummaryRunclass *> &out) const override {
        // Hands out pointers into the classes vector, so they hold only until that vector is
        // resized or the machine is destroyed.
        for (const SummaryRunclass &c : classes) out.push_back(&c);
    }
    void setLevel(const char *level) { _level = level; }
};

// A machine with one reference held by the test.
FakeMachine *newMachine(const char *name) {
    // Makes sure the process object exists before the machine is built; later calls just return
    // it.
    theProcess();
    FakeMachine *m = new FakeMachine();
    m->init(name);
    m->get_ref("test");
    // Every machine gets the same values from here on, so two fresh ones differ in name only and
    // should group. A test then changes just the attribute it is about.
    m->set_cpus(8);
    m->set_real_memory(16384);
    m->set_total_real_memory(16384);
    m->set_opsys("Linux");
    m->set_architecture("x86_64");
    m->set_startd_state("Idle");
    m->set_machine_speed(1.0);
    m->append_feature("fast");
    m->append_feature("gpu");
    m->append_pool(3);
    m->_machine_mode = "batch";
    m->addResource(new CvResource(string("ConsumableMemory"), 4096));
    return m;
}

// Releases the "test" reference of each machine it made when the scope ends. Tests declare it
// first, so it is destroyed last, after any printer capture. Groups must be dropped before that
// point, while their members are still held.
struct Machines {
    std::vector<FakeMachine *> all;
    FakeMachine *make(const char *name) {
        all.push_back(newMachine(name));
        return all.back();
    }
    ~Machines() {
        for (FakeMachine *m : all) m->rel_ref("test");
    }
};

// A group initialised from `first`, with one reference (the table's).
cmMachineGroup *groupOf(cmMachine *first) {
    cmMachineGroup *g = new cmMachineGroup();
    g->get_ref("table");
    // The order matters: init insists on a group without members, so the first machine can join
    // only after its summaries have been taken over.
    g->init(*first);
    g->addMachine(first);
    return g;
}

// Takes the machine out of its group and drops the table's reference.
void dropGroup(cmMachineGroup *g, std::vector<FakeMachine *> members) {
    // The extra reference keeps the group alive through the loop. It is given back before the
    // table's, so the release under "table" is the one that can destroy the group, and callers
    // must not touch g afterwards unless they hold a reference of their own.
    g->get_ref("drop");
    for (FakeMachine *m : members) g->delMachine(m);
    g->rel_ref("drop");
    g->rel_ref("table");
}

// The first group made in this process: id 1, "machGroup_1[<address>]".
TEST(MachineGroupInit, FirstGroupIdAndName) {
    // The numbers come from a counter that lives as long as the process, so this test has to run
    // before any other that initialises a group. A new group has id 0 and takes its number in
    // init, not in the constructor.
    Machines ms;
    FakeMachine *a = ms.make("mg-first");
    cmMachineGroup *g = new cmMachineGroup();
    EXPECT_STREQ(g->name().chars(), "UNKNOWN");
    EXPECT_EQ(g->id(), 0);
    g->init(*a);
    EXPECT_EQ(g->id(), 1);
    char expect[64];
    snprintf(expect, sizeof expect, "machGroup_1[%p]", static_cast<void *>(g));
    EXPECT_STREQ(g->name().chars(), expect);
    delete g;

    // Number 1 is not given out again although its group has been deleted.
    cmMachineGroup *h = new cmMachineGroup();
    h->init(*a);
    EXPECT_EQ(h->id(), 2);
    // Emptied and taken again: the same number and name.
    const std::string name = h->name().chars();
    h->init(*a);
    EXPECT_EQ(h->id(), 2);
    EXPECT_EQ(name, h->name().chars());
    // Getting 3 here shows that the second init of h used up no number.
    cmMachineGroup *k = new cmMachineGroup();
    k->init(*a);
    EXPECT_EQ(k->id(), 3);
    delete k;
    delete h;
}

TEST(MachineGroupInit, SummariesMoveFromTheFirstMachine) {
    Machines ms;
    FakeMachine *a = ms.make("mg-move");
    // Has the machine build its feature summary beforehand, so that init meets one that already
    // exists and must still leave the machine's pointer null.
    a->getFeatureListSummary();
    cmMachineGroup *g = new cmMachineGroup();
    g->init(*a);
    EXPECT_EQ(a->resource_list_summary, nullptr);
    EXPECT_EQ(a->adapter_summary, nullptr);
    EXPECT_EQ(a->mcm_mgr_summary, nullptr);
    EXPECT_EQ(a->feature_list_summary, nullptr);
    EXPECT_EQ(a->pool_list_summary, nullptr);
    EXPECT_EQ(a->runclass_summary, nullptr);
    EXPECT_EQ(g->getFeatureListSummary(), (FeatureListSummary_t{"fast", "gpu"}));
    EXPECT_EQ(g->getResourceListSummary().at("ConsumableMemory"), 4096u);
    // The pair is the class's two numbers as FakeMachine sets them by default: {"batch", 0, 2}
    // gives (0, 2).
    EXPECT_EQ(g->getRunclassSummary().at("batch"), std::make_pair(0, 2));
    // The machine builds new ones when asked again; they still compare equal.
    EXPECT_TRUE(sameSummary(a->getFeatureListSummary(), g->getFeatureListSummary()));
    delete g;
}

// One attribute that the tests compare, and how to make a machine differ
// in it. Listed in the order canGroup meets them: dynamic, static, config.
struct Attr {
    const char *trace;  // what the mismatch trace names
    // Chooses the tag expected in the trace: CMP_MACH_SUMM for a summary, CMP_MACH_ATTR for a
    // plain value.
    bool summary;
    std::function<void(FakeMachine *)> change;
};

// The position of a row is part of the test. A newly compared attribute belongs at the place where
// canGroup checks it, or the trace will name another row than the loop expects. The changes must
// also work together, because the first round applies all of them to one machine.
std::vector<Attr> attributesInOrder() {
    return {
        // dynamic
        {"get_max_tasks_per_machine()", false, [](FakeMachine *m) { m->max_tasks = 9; }},
        {"get_dstg_max_tasks_per_machine()", false, [](FakeMachine *m) { m->dstg_max_tasks = 9; }},
        {"getRunclassSummary()", true, [](FakeMachine *m) { m->classes[0].initiators = 7; }},
        {"getAdapterSummary()", true,
         [](FakeMachine *m) {
             CvAdapter *en = new CvAdapter();
             en->setAdapterName("en1");
             m->addAdapter(en);
         }},
        // static
        {"getResourceListSummary()", true,
         [](FakeMachine *m) { m->getResource("ConsumableMemory")->initial(1); }},
        {"get_smt_state()", false, [](FakeMachine *m) { m->smt = SMT_DISABLED; }},
        {"get_cpus()", false, [](FakeMachine *m) { m->set_cpus(16); }},
        {"getMcmMgrSummary()", true,
         [](FakeMachine *m) {
             // One MCM with id 0 that holds CPU 0. The base machine has no MCM manager, so the two
             // summaries cannot match.
             McmManager *mgr = new McmManager();
             CvMcm *mcm = new CvMcm();
             mcm->mcmId(0);
             mcm->cpuBArray().set(0);
             mgr->addMCM(mcm);
             m->_mcm_manager = mgr;  // the machine deletes it
         }},
        {"getPCoreMgrSiblingCnt()", false,
         [](FakeMachine *m) {
             // One core with CPUs 0 and 1, so the core has two siblings, where the base machine
             // has no core manager at all.
             PCoreManager *mgr = new PCoreManager();
             CvPCore *core = new CvPCore();
             core->coreId(0);
             core->cpuBArray().set(0);
             core->cpuBArray().set(1);
             mgr->addPCore(core);
             m->_pcore_manager = mgr;
         }},
        {"get_real_memory()", false, [](FakeMachine *m) { m->set_real_memory(1); }},
        {"get_large_page_size()", false, [](FakeMachine *m) { m->set_large_page_size(2048); }},
        {"get_large_page_count()", false, [](FakeMachine *m) { m->set_large_page_count(5); }},
        {"get_total_real_memory()", false, [](FakeMachine *m) { m->set_total_real_memory(1); }},
        {"check_state_avail()", false, [](FakeMachine *m) { m->set_startd_state("Down"); }},
        {"getFeatureListSummary()", true, [](FakeMachine *m) { m->append_feature("zzz"); }},
        {"getPoolListSummary()", true, [](FakeMachine *m) { m->append_pool(9); }},
        {"get_rset_support_type()", false, [](FakeMachine *m) { m->rset = RSetReq::RSET_MCM_AFFINITY; }},
        {"get_machine_speed()", false, [](FakeMachine *m) { m->set_machine_speed(1.0000001); }},
        {"get_master_node_exclusive()", false, [](FakeMachine *m) { m->set_master_node_exclusive(1); }},
        {"get_opsys()", false, [](FakeMachine *m) { m->set_opsys("Plan9"); }},
        {"get_architecture()", false, [](FakeMachine *m) { m->set_architecture("ppc64"); }},
        {"level()", false, [](FakeMachine *m) { m->setLevel("5.1"); }},
        {"get_machine_mode()", false, [](FakeMachine *m) { m->_machine_mode = "exclusive"; }},
        {"getSTARTExpr()", false,
         [](FakeMachine *m) {
             CvRunpolicy *policy = new CvRunpolicy();
             // Checks that the expression is accepted, since a rejected text would leave this row
             // without the difference it is meant to make. The result of hasRunPolicy does not
             // depend on this object, because FakeMachine overrides it.
             EXPECT_TRUE(policy->set_start_text(string("Memory > 100")));
             m->set_runpolicy(policy);  // the machine deletes it
         }},
        // config (only while the cluster enforces consumable resources)
        {"enforceResources()", false, [](FakeMachine *m) { m->enforce[0] = 0; }},
        {"enforceCpu()", false, [](FakeMachine *m) { m->enforce[1] = 0; }},
        {"enforceMemory()", false, [](FakeMachine *m) { m->enforce[2] = 1; }},
        {"enforceVMemory()", false, [](FakeMachine *m) { m->enforce[3] = 1; }},
        {"enforceLargePageMemory()", false, [](FakeMachine *m) { m->enforce[4] = 1; }},
    };
}

// For each attribute: a machine that differs in it and in every later one
// is refused, and the trace names exactly that attribute (the first
// difference decides) with rc 1.
TEST(MachineGroupTests, FirstDifferenceInAttributeOrderDecides) {
    // The last rows, the enforcement flags, are compared only under this configuration. The test
    // switches back at its end so that later tests do not inherit it.
    readConfig(true);
    const std::vector<Attr> attrs = attributesInOrder();
    for (size_t i = 0; i < attrs.size(); ++i) {
        SCOPED_TRACE(attrs[i].trace);
        Machines ms;
        FakeMachine *a = ms.make("mg-base");
        cmMachineGroup *g = groupOf(a);
        FakeMachine *b = ms.make("mg-cand");
        // Applies change i and all that follow. In the first round b differs in everything, in the
        // last round only in the last attribute. The attributes before i still match, so the
        // comparison has to get as far as i and stop there.
        for (size_t j = i; j < attrs.size(); ++j) attrs[j].change(b);
        {
            // The inner block ends the capture before the second candidate is tried, so the counts
            // below belong to this one call.
            CapturePrinter cap(D_ALWAYS | D_FULLDEBUG);
            EXPECT_FALSE(g->canGroup(b));
            const std::string tag = std::string(attrs[i].summary ? "CMP_MACH_SUMM(\"" : "CMP_MACH_ATTR(\"") +
                                    attrs[i].trace + "\")";
            EXPECT_TRUE(cap.has(tag)) << cap.text();
            // Exactly one mismatch line although later attributes differ too, which shows that the
            // comparison stops at the first difference.
            EXPECT_EQ(cap.count("CMP_MACH_"), 1u) << cap.text();
            EXPECT_TRUE(cap.has("rc = 1.\n")) << cap.text();
            EXPECT_TRUE(cap.has("? rc = false\n")) << cap.text();
        }
        // Only that attribute differing: refused too.
        FakeMachine *c = ms.make("mg-only");
        // Shows that attribute i is enough by itself to refuse a machine, without the later
        // differences that b carried.
        attrs[i].change(c);
        EXPECT_FALSE(g->canGroup(c));
        dropGroup(g, {a});
    }
    readConfig(false);
}

TEST(MachineGroupTests, MismatchTraceShowsBothValues) {
    readConfig(false);
    Machines ms;
    FakeMachine *a = ms.make("mg-val-a");
    cmMachineGroup *g = groupOf(a);
    FakeMachine *b = ms.make("mg-val-b");
    b->set_cpus(16);
    b->set_opsys("Plan9");
    CapturePrinter cap(D_ALWAYS | D_FULLDEBUG);
    // Calls the static test directly, so the dynamic attributes play no part. The candidate also
    // differs in its operating system, but the CPU count is compared earlier and is the one
    // traced.
    EXPECT_FALSE(g->isGroupable_static(b));
    // The candidate's value comes first and the group's second: 16 CPUs on mg-val-b against the 8
    // taken from mg-val-a.
    EXPECT_TRUE(cap.has("CMP_MACH_ATTR(\"get_cpus()\"),\t[16] vs. [8],\trc = 1.\n")) << cap.text();
    EXPECT_TRUE(cap.has("bool cmMachineGroup::isGroupable_static(cmMachine*), mg-val-b vs. " +
                        std::string(g->name().chars()) + "\n"))
        << cap.text();
    dropGroup(g, {a});
}

// Pairs that group.
TEST(MachineGroupTests, AlikeMachinesGroup) {
    readConfig(false);
    struct Row {
        const char *what;
        std::function<void(FakeMachine *)> change;
    } rows[] = {
        {"identical", [](FakeMachine *) {}},
        {"features in another order",
         [](FakeMachine *m) {
             // Empties the list that newMachine filled, then adds the same two names the other way
             // round. The summary must come out equal whatever the order.
             m->set_feature_list(nullptr);
             m->append_feature("gpu");
             m->append_feature("fast");
         }},
        {"equal speeds", [](FakeMachine *m) { m->set_machine_speed(1.0); }},
        {"enforcement differs, cluster not enforcing", [](FakeMachine *m) { m->enforce[1] = 0; }},
        {"RDMA is no consumable resource",
         [](FakeMachine *m) { m->addResource(new CvResource(string("RDMA"), 12)); }},
        {"free memory is not compared", [](FakeMachine *m) { m->set_free_real_memory(77); }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Machines ms;
        FakeMachine *a = ms.make("mg-alike-a");
        cmMachineGroup *g = groupOf(a);
        FakeMachine *b = ms.make("mg-alike-b");
        r.change(b);
        CapturePrinter cap(D_ALWAYS | D_FULLDEBUG);
        EXPECT_TRUE(g->canGroup(b)) << cap.text();
        // After a machine's name stands S, or E when its mode is exclusive. After a group's name
        // stand the count of all members and the count of exclusive ones, so 1:0 is one shared
        // machine.
        EXPECT_TRUE(cap.has("cmMachineGroup::can [\"mg-alike-b\":S] be grouped into [\"" +
                            std::string(g->name().chars()) + "\":1:0]? rc = true\n"))
            << cap.text();
        dropGroup(g, {a});
    }
}

// Adapters decide through the adapter summary: the same switch adapters
// group, one more adapter or another readiness does not, and the name of a
// switch adapter does not matter (only its network and readiness count).
TEST(MachineGroupTests, AdaptersDecideThroughTheAdapterSummary) {
    readConfig(false);
    auto sw = [](FakeMachine *m, const char *name, unsigned long long net, int ready) {
        CvSwitchAdapter *a = new CvSwitchAdapter();
        a->setAdapterName(name);
        a->setNetworkId(net);
        a->setReady(ready);
        m->addAdapter(a);
    };
    struct Row {
        const char *what;
        std::function<void(FakeMachine *)> other;
        bool groups;
    } rows[] = {
        {"the same adapters", [&](FakeMachine *m) { sw(m, "sn0", 5, 1); }, true},
        {"another name on the same network", [&](FakeMachine *m) { sw(m, "sn7", 5, 1); }, true},
        {"one more adapter",
         [&](FakeMachine *m) {
             sw(m, "sn0", 5, 1);
             CvAdapter *en = new CvAdapter();
             en->setAdapterName("en0");
             m->addAdapter(en);
         },
         false},
        {"the adapter is not ready", [&](FakeMachine *m) { sw(m, "sn0", 5, 0); }, false},
        {"another network", [&](FakeMachine *m) { sw(m, "sn0", 6, 1); }, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Machines ms;
        FakeMachine *a = ms.make("mg-adp-a");
        // The adapter has to be there before groupOf, because init takes the adapter summary at
        // that moment and candidates are compared with it.
        sw(a, "sn0", 5, 1);
        cmMachineGroup *g = groupOf(a);
        FakeMachine *b = ms.make("mg-adp-b");
        r.other(b);
        CapturePrinter cap(D_ALWAYS | D_FULLDEBUG);
        EXPECT_EQ(g->canGroup(b), r.groups) << cap.text();
        // The adapter mismatch must be traced exactly when the pair is refused. This rules out a
        // refusal that some other attribute caused.
        EXPECT_EQ(cap.has("CMP_MACH_SUMM(\"getAdapterSummary()\")"), !r.groups) << cap.text();
        dropGroup(g, {a});
    }
}

TEST(MachineGroupTests, SpeedMustBeExactlyEqualAndNaNNeverIs) {
    readConfig(false);
    Machines ms;
    FakeMachine *a = ms.make("mg-speed-a");
    cmMachineGroup *g = groupOf(a);
    FakeMachine *b = ms.make("mg-speed-b");
    // There is no tolerance. The value differs from 1.0 even in single precision, where it rounds
    // to 1 + 2^-23.
    b->set_machine_speed(1.0000001);
    EXPECT_FALSE(g->canGroup(b));
    // NaN compares unequal to every number, itself included, so a machine with such a speed can
    // match no group.
    b->set_machine_speed(std::nan(""));
    EXPECT_FALSE(g->canGroup(b));
    // With the speed put back the same machine groups, so the two refusals came from the speed
    // alone and left nothing behind on the machine.
    b->set_machine_speed(1.0);
    EXPECT_TRUE(g->canGroup(b));
    dropGroup(g, {a});
}

TEST(MachineGroupTests, NoRunPolicyFailsStaticAndDynamicWithoutTrace) {
    readConfig(false);
    Machines ms;
    FakeMachine *a = ms.make("mg-nopol-a");
    cmMachineGroup *g = groupOf(a);
    FakeMachine *b = ms.make("mg-nopol-b");
    // Without a run policy the dynamic and static tests fail before they compare anything, hence
    // no mismatch line. The configuration test does not ask for the policy and still passes.
    b->policy = false;
    CapturePrinter cap(D_ALWAYS | D_FULLDEBUG);
    EXPECT_FALSE(g->isGroupable_dynamic(b));
    EXPECT_FALSE(g->isGroupable_static(b));
    EXPECT_FALSE(g->canGroup(b));
    EXPECT_FALSE(cap.has("CMP_MACH_")) << cap.text();
    EXPECT_TRUE(g->isGroupable_config(b));
    dropGroup(g, {a});
}

// isIn repeats the dynamic and static tests but not the configuration
// test; canGroup compares the enforcement flags.
TEST(MachineGroupTests, IsInSkipsTheConfigurationTest) {
    readConfig(true);
    Machines ms;
    FakeMachine *a = ms.make("mg-isin-a");
    cmMachineGroup *g = groupOf(a);
    FakeMachine *b = ms.make("mg-isin-b");
    // canGroup has to be asked before addMachine, since it insists that the machine is in no group
    // yet.
    ASSERT_TRUE(g->canGroup(b));
    g->addMachine(b);
    b->enforce[2] = 1;
    // Drops the summaries the machine has cached, so that isIn judges it by its present state.
    b->cleanAllSummary();
    CapturePrinter cap(D_ALWAYS | D_FULLDEBUG);
    EXPECT_TRUE(g->isIn(b));
    EXPECT_TRUE(cap.has("cmMachineGroup::is [\"mg-isin-b\":S] in [\"" + std::string(g->name().chars()) +
                        "\":2:0]? rc = true\n"))
        << cap.text();
    // A newcomer with the same flag change is refused, while the member b was still accepted by
    // isIn.
    FakeMachine *c = ms.make("mg-isin-c");
    c->enforce[2] = 1;
    EXPECT_FALSE(g->canGroup(c));
    // A member whose hardware changed no longer belongs.
    b->set_cpus(2);
    EXPECT_FALSE(g->isIn(b));
    dropGroup(g, {a, b});
    readConfig(false);
}

TEST(MachineGroupMembers, AddDeleteCountsAndPending) {
    Machines ms;
    FakeMachine *a = ms.make("mg-mem-a");
    FakeMachine *x = ms.make("mg-mem-x");
    // The mode is set before the machine joins, so that the group counts it as exclusive on entry.
    x->_machine_mode = "exclusive";
    cmMachineGroup *g = groupOf(a);
    EXPECT_EQ(a->machineGroup(), g);
    EXPECT_TRUE(g->isGrouped(a));
    EXPECT_FALSE(g->isGrouped(x));

    {
        CapturePrinter cap(D_ALWAYS | D_FULLDEBUG);
        g->addMachine(x);
        EXPECT_TRUE(cap.has("add machine, [\"mg-mem-x\":E] to   group, [\"" + std::string(g->name().chars()) +
                            "\":2:1]\n"))
            << cap.text();
    }
    // Read after the first add, so it includes the group's own reference. The second add must not
    // take another, because removal gives back just one.
    const int refs = x->display_ref();
    g->addMachine(x);  // twice: nothing changes
    EXPECT_EQ(g->countAll(), 2);
    EXPECT_EQ(g->countExclusive(), 1);
    EXPECT_EQ(x->display_ref(), refs);

    // Pending: set twice, traced each time; only members.
    {
        CapturePrinter cap(D_ALWAYS | D_FULLDEBUG);
        g->setPending(x);
        g->setPending(x);
        EXPECT_EQ(cap.count("set machine, [\"mg-mem-x\":E], pending in group"), 2u) << cap.text();
    }
    EXPECT_TRUE(g->isPending(x));
    EXPECT_FALSE(g->isPending(a));
    g->unsetPending(x);
    EXPECT_FALSE(g->isPending(x));
    // Set again so that delMachine finds the pending bit still on and has to clear it.
    g->setPending(x);

    // Removing a pending member clears its pending bit and the counts.
    g->get_ref("caller");
    {
        CapturePrinter cap(D_ALWAYS | D_FULLDEBUG);
        g->delMachine(x);
        // The counts in the trace are those after the removal: 2:1 has become 1:0.
        EXPECT_TRUE(cap.has("del machine, [\"mg-mem-x\":E] from group, [\"" + std::string(g->name().chars()) +
                            "\":1:0]\n"))
            << cap.text();
    }
    EXPECT_FALSE(g->isGrouped(x));
    EXPECT_FALSE(g->isPending(x));
    EXPECT_EQ(x->machineGroup(), nullptr);
    EXPECT_EQ(x->display_ref(), refs - 1) << "the group's reference on the machine is gone";
    EXPECT_EQ(g->countAll(), 1);
    EXPECT_EQ(g->countExclusive(), 0);
    g->delMachine(x);  // not a member: nothing
    EXPECT_EQ(g->countAll(), 1);
    g->rel_ref("caller");
    dropGroup(g, {a});
}

// A group destroyed with members still in it lets each of them go: no
// machine is left naming a freed group or holding its reference.
TEST(MachineGroupMembers, DestructionReleasesLeftoverMembers) {
    Machines ms;
    FakeMachine *a = ms.make("mg-left-a");
    FakeMachine *b = ms.make("mg-left-b");
    // Taken before b joins. The count must be one higher while b is a member and back at this
    // value once the group is gone.
    const int refs = b->display_ref();
    cmMachineGroup *g = new cmMachineGroup();
    g->init(*a);
    g->addMachine(a);
    g->addMachine(b);
    EXPECT_EQ(b->display_ref(), refs + 1);
    CapturePrinter cap(D_ALWAYS | D_FULLDEBUG);
    // Deletes the group directly, as no reference was ever taken on it. The machines stay readable
    // afterwards because the test holds its own reference on each.
    delete g;
    EXPECT_EQ(a->machineGroup(), nullptr);
    EXPECT_EQ(b->machineGroup(), nullptr);
    EXPECT_EQ(b->display_ref(), refs);
    EXPECT_TRUE(cap.has("clean FeatureListSummary ")) << cap.text();
    EXPECT_TRUE(cap.has(" on machineGroup machGroup_")) << cap.text();
    EXPECT_TRUE(cap.has("destroy cmMachineGroup machGroup_")) << cap.text();
}

TEST(MachineGroupMembers, IterationVisitsEveryMemberOnce) {
    Machines ms;
    FakeMachine *a = ms.make("mg-it-0");
    cmMachineGroup *g = groupOf(a);
    std::set<cmMachine *> want{a};
    std::vector<FakeMachine *> members{a};
    for (int i = 1; i < 40; ++i) {  // past 32 bits and 19 buckets
        std::string n = "mg-it-" + std::to_string(i);
        FakeMachine *m = ms.make(n.c_str());
        g->addMachine(m);
        want.insert(m);
        members.push_back(m);
    }
    std::set<cmMachine *> seen;
    // The kept member list follows the table's order, also after a member
    // leaves.
    auto order = [g] {
        std::vector<cmMachine *> walked;
        // The iterator holds the position of the walk. getFirstMachine sets it, so it needs no
        // preparation, and a null machine ends the loop.
        cmMachineGroup::iterator i;
        for (cmMachine *m = g->getFirstMachine(i); m != nullptr; m = g->getNextMachine(i))
            walked.push_back(m);
        return walked;
    };
    // insert reports false for a machine already seen, which catches a repeat; the set comparison
    // below catches one left out.
    for (cmMachine *m : order()) EXPECT_TRUE(seen.insert(m).second);
    EXPECT_EQ(seen, want);
    EXPECT_EQ(g->countAll(), 40);
    EXPECT_EQ(g->machines(), order());
    // Takes a member out and puts it back, to check that the list and the table agree after each
    // step rather than only after a run of adds.
    g->delMachine(members[7]);
    EXPECT_EQ(g->machines(), order());
    EXPECT_EQ(g->machines().size(), 39u);
    g->addMachine(members[7]);
    EXPECT_EQ(g->machines(), order());
    // The table's reference is the last one dropGroup lets go: hold one of
    // our own to look at the emptied group.
    g->get_ref("look");
    dropGroup(g, members);
    EXPECT_TRUE(g->machines().empty());
    // The result 0 means this release destroyed the group, so g is not used after it.
    EXPECT_EQ(g->rel_ref("look"), 0);

    // A group that was never initialised can still be walked and simply yields no machine.
    cmMachineGroup empty;
    cmMachineGroup::iterator e;
    EXPECT_EQ(empty.getFirstMachine(e), nullptr);
}

TEST(MachineGroupRefs, CountTracesAndLastReleaseDestroys) {
    cmMachineGroup *g = new cmMachineGroup();
    // The +REF and -REF lines are expected below, so the capture asks for D_REFCOUNT along with
    // the other flags.
    CapturePrinter cap(D_ALWAYS | D_REFCOUNT | D_FULLDEBUG);
    EXPECT_EQ(g->get_ref("one"), 1);
    // A null label is allowed and appears in the trace as NULL.
    EXPECT_EQ(g->get_ref(nullptr), 2);
    EXPECT_EQ(g->display_ref(), 2);
    EXPECT_EQ(g->rel_ref("one"), 1);
    EXPECT_TRUE(cap.has("+REF(cmMachineGroup): UNKNOWN: count incremented to 1, label one.\n")) << cap.text();
    EXPECT_TRUE(cap.has("+REF(cmMachineGroup): UNKNOWN: count incremented to 2, label NULL.\n"))
        << cap.text();
    EXPECT_TRUE(cap.has("-REF(cmMachineGroup): UNKNOWN: count decremented to 1, label one.\n")) << cap.text();
    EXPECT_FALSE(cap.has("destroy cmMachineGroup"));
    // The last release returns 0 and also deletes the group, so only the captured text may be
    // looked at afterwards.
    EXPECT_EQ(g->rel_ref("last"), 0);
    EXPECT_TRUE(cap.has("destroy cmMachineGroup UNKNOWN\n")) << cap.text();
}

// The reference count is shared by the negotiator's threads.
TEST(MachineGroupRefs, ConcurrentReferencesBalance) {
    cmMachineGroup *g = new cmMachineGroup();
    // Keeps the count at 1 or more throughout, so that no release inside the threads can destroy
    // the group under the others.
    g->get_ref("keep");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([g] {
            // Four threads make 5000 pairs each, 20000 increments and as many decrements. One lost
            // update would leave the count at something other than 1 after the joins.
            for (int i = 0; i < 5000; ++i) {
                g->get_ref(nullptr);
                g->rel_ref(nullptr);
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(g->display_ref(), 1);
    EXPECT_EQ(g->rel_ref("keep"), 0);
}

TEST(MachineGroupDeathTest, InternalChecksEndTheProcess) {
    // In this style googletest starts the test program afresh for each death check instead of only
    // forking. A bare fork would carry over just the calling thread, which is risky in a process
    // that has had several.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Releases a reference that was never taken, so the count would drop from 0 to -1. The
    // statement runs in a child process, so what it leaves allocated does not reach the parent.
    EXPECT_DEATH(
        {
            cmMachineGroup *g = new cmMachineGroup();
            g->rel_ref("below zero");
        },
        "");
    // A group that was never initialised has no adapter summary to hand out. The expected text is
    // a regular expression matched against the child's error output.
    EXPECT_DEATH(
        {
            cmMachineGroup g;
            g.getAdapterSummary();
        },
        "_adapter_summary != nullptr");
    // init may be repeated only on an emptied group, and this one still has its first member.
    EXPECT_DEATH(
        {
            FakeMachine *a = newMachine("mg-death-a");
            cmMachineGroup *g = groupOf(a);
            g->init(*a);
        },
        "_countAll == 0");
    // A machine that already belongs to a group may not be offered to canGroup, not even to its
    // own group. The parentheses are escaped because the text is a regular expression.
    EXPECT_DEATH(
        {
            FakeMachine *a = newMachine("mg-death-b");
            cmMachineGroup *g = groupOf(a);
            g->canGroup(a);
        },
        "machineGroup\\(\\) == nullptr");
    // The opposite condition: isIn is meant for members, and b belongs to no group.
    EXPECT_DEATH(
        {
            FakeMachine *a = newMachine("mg-death-c");
            FakeMachine *b = newMachine("mg-death-d");
            cmMachineGroup *g = groupOf(a);
            g->isIn(b);
        },
        "machineGroup\\(\\) != nullptr");
    // Only a member can be pending, so setPending ends the process here, whereas delMachine
    // quietly ignores a machine that is not in the group.
    EXPECT_DEATH(
        {
            FakeMachine *a = newMachine("mg-death-e");
            FakeMachine *b = newMachine("mg-death-f");
            cmMachineGroup *g = groupOf(a);
            g->setPending(b);
        },
        "isGrouped");
}

}  // namespace
