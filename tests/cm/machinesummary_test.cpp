// Machine summaries: what each summary holds, the module-record order, the
// comparisons, building on first request, cleaning, and the internal
// checks.
#include <gtest/gtest.h>

#include "tests/support/cm_testutil.h"

#include <mutex>
#include <string>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmMachineSummary.h"
#include "cvapi/base/Printer.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/Resource.h"

namespace {

using cmtest::theProcess;

// Log lines without their header.
struct CapturePrinter : cmtest::LogCapture {
    explicit CapturePrinter(dflags_t flags) : LogCapture(flags, true) {}
};

// Replaces the two hooks the run class summary reads, so a test can set the answers without
// building a run policy. The flag and the classes are independent: classes may be present while
// the policy flag is false, which shows that the flag alone can empty the summary.
class FakeMachine : public cmMachine {
  public:
    bool policy = false;
    std::vector<SummaryRunclass> classes;
    bool null_class = false;

    bool hasRunPolicy() const override { return policy; }
    // Hands out pointers into the classes vector, so classes must not change while the caller
    // still uses them. The null entry, if asked for, comes after the real ones.
    void summaryRunclasses(std::vector<const SummaryRunclass *> &out) const override {
        for (const SummaryRunclass &c : classes) out.push_back(&c);
        if (null_class) out.push_back(nullptr);
    }
};

// Keeps a machine alive for one scope through a counted reference; the destructor gives that
// reference back instead of deleting the machine.
struct Held {
    // The comma operator makes theProcess() run before the machine is constructed. The name is set
    // before the reference is taken.
    explicit Held(const char *name) : m((theProcess(), new FakeMachine())) {
        m->init(name);
        m->get_ref("test");
    }
    ~Held() { m->rel_ref("test"); }
    FakeMachine *operator->() { return m; }
    FakeMachine *m;
};

// A switch adapter (count 0: its holder takes the first reference).
CvSwitchAdapter *switchAdapter(const char *name, unsigned long long net, int ready) {
    CvSwitchAdapter *a = new CvSwitchAdapter();
    a->setAdapterName(name);
    a->setNetworkId(net);
    a->setReady(ready);
    return a;
}

// Switch adapters a module lists (not owned by the module).
struct ModuleAdapters {
    // Gives back the one reference make() took on each adapter. Declare this object before the
    // machine whose modules list the adapters: locals are destroyed in reverse order, so the
    // machine goes first and its modules do not outlive the adapters they point to.
    ~ModuleAdapters() {
        for (CvSwitchAdapter *a : all) a->rel_ref("test");
    }
    CvSwitchAdapter *make(const char *name, unsigned long long net) {
        all.push_back(switchAdapter(name, net, 1));
        all.back()->get_ref("test");
        return all.back();
    }
    std::vector<CvSwitchAdapter *> all;
};

// Builds a module with the given number of processors set. Ids start at id * 100, so module 0 with
// 4 processors gets 0 to 3 and module 1 with 2 gets 100 and 101; the sets stay apart for up to 100
// processors per module.
CvMcm *module(int id, int cpus, std::vector<CvSwitchAdapter *> adapters) {
    CvMcm *m = new CvMcm();
    m->mcmId(id);
    for (int i = 0; i < cpus; ++i) m->cpuBArray().set(id * 100 + i);
    for (CvSwitchAdapter *a : adapters) m->adapters().push_back(a);
    return m;
}

TEST(ResourceListSummary, RdmaLeftOutLaterNameWins) {
    Held only_rdma("ms-rdma"), none("ms-none"), two("ms-two");
    only_rdma->addResource(new CvResource(string("RDMA"), 4));
    EXPECT_TRUE(only_rdma->getResourceListSummary().empty());
    // A machine whose only resource is left out must compare equal to one with no resources at
    // all.
    EXPECT_TRUE(sameSummary(only_rdma->getResourceListSummary(), none->getResourceListSummary()));

    for (auto r : std::vector<std::pair<const char *, uint64_t>>{
             {"ConsumableMemory", 100}, {"RDMA", 1}, {"ConsumableCpus", 8}, {"ConsumableMemory", 200}})
        two->addResource(new CvResource(string(r.first), r.second));
    // The configured amount counts, not what a report bounded it to now.
    two->getResource("ConsumableCpus")->setTotal(2);
    // The capture has to stand before the first request, because that call builds the summary and
    // writes the lines checked below.
    CapturePrinter cap(D_ALWAYS | D_FULLDEBUG);
    const ResourceListSummary_t &s = two->getResourceListSummary();
    EXPECT_EQ(s, (ResourceListSummary_t{{"ConsumableCpus", 8}, {"ConsumableMemory", 200}}));
    EXPECT_TRUE(cap.has("Summary ResourceList on machine ms-two.\n"));
    EXPECT_TRUE(cap.has("\tConsumableCpus(8)\n"));
}

TEST(AdapterSummary, ManagerMembersCountedPerNetwork) {
    AdapterSummary_t sum;
    // The counter writes straight into sum, and the name given here becomes the part before the
    // arrow in the log line.
    AdapterMgrSum count(sum, "aggr0");
    CapturePrinter cap(D_ALWAYS | D_FULLDEBUG);
    count.count("sn0", 7, true);
    count.count("sn1", 7, false);
    count.count("sn2", 9, true);
    // The size is checked before indexing, since operator[] on a map would add a missing network
    // and hide the error. In each pair the first number counts ready adapters and the second those
    // not ready: network 7 got one of each, giving (1, 1).
    EXPECT_EQ(sum.networks.size(), 2u);
    EXPECT_EQ(sum.networks[7], std::make_pair(1, 1));
    EXPECT_EQ(sum.networks[9], std::make_pair(1, 0));
    EXPECT_TRUE(cap.has("\taggFabric aggr0->sn1, netId = 7, isReady = F\n")) << cap.text();

    CvSwitchAdapter *a = switchAdapter("sn3", 11, 1);
    // The adapter starts at count 0, so the test takes a reference for the time the counter looks
    // at it and releases it at the end.
    a->get_ref("test");
    EXPECT_EQ(count(a), 1) << "the traversal goes on";
    EXPECT_EQ(sum.networks[11], std::make_pair(1, 0));
    a->rel_ref("test");
}

// The machine's adapters: plain and striped ones by name (sorted), switch
// adapters and a manager's members counted per network, ready or not.
TEST(AdapterSummary, NamesAndNetworksOfTheMachinesAdapters) {
    Held m("ms-adapters");
    CvAdapter *en = new CvAdapter();
    en->setAdapterName("en0");
    CvStripedAdapter *st = new CvStripedAdapter();
    st->setAdapterName("bond0");
    // The striped adapter shares network 7 with the switch adapters on purpose. It belongs to the
    // names only; if it were counted too, network 7 would no longer read (1, 1).
    st->setNetworkId(7);
    CvAdapterManager *mgr = new CvAdapterManager();
    mgr->setAdapterName("aggr0");
    mgr->setNetworkId(7);
    // The members sit on network 9 while their manager is on 7, so the result tells whether the
    // manager or its members were counted.
    mgr->addMember(switchAdapter("m1", 9, 1));
    mgr->addMember(switchAdapter("m2", 9, 1));
    m->addAdapter(en);
    m->addAdapter(switchAdapter("sn0", 7, 1));
    m->addAdapter(st);
    m->addAdapter(switchAdapter("sn1", 7, 0));
    m->addAdapter(mgr);
    CapturePrinter cap(D_ALWAYS | D_FULLDEBUG);
    const AdapterSummary_t &s = m->getAdapterSummary();
    EXPECT_EQ(s.names, (std::vector<string>{"bond0", "en0"}));
    ASSERT_EQ(s.networks.size(), 2u) << "the manager itself is not counted, its members are";
    EXPECT_EQ(s.networks.at(7), std::make_pair(1, 1)) << "one ready, one not";
    EXPECT_EQ(s.networks.at(9), std::make_pair(2, 0));
    EXPECT_TRUE(cap.has("Summary Adapter on machine ms-adapters.\n")) << cap.text();
    EXPECT_TRUE(cap.has("\tnonSwitchAdp/striped bond0\n")) << cap.text();
    EXPECT_TRUE(cap.has("\tgeneralSwitchFabric sn1, netId = 7, isReady = F\n")) << cap.text();
    EXPECT_TRUE(cap.has("\taggFabric aggr0->m2, netId = 9, isReady = T\n")) << cap.text();
}

TEST(AdapterSummary, MachineWithoutAdaptersIsEmpty) {
    Held m("ms-adp");
    const AdapterSummary_t &s = m->getAdapterSummary();
    EXPECT_TRUE(s.names.empty());
    EXPECT_TRUE(s.networks.empty());
}

TEST(McmMgrSummary, PortsPerNetworkAndSortedRecords) {
    ModuleAdapters ports;
    CvSwitchAdapter *a1 = ports.make("a1", 5), *a2 = ports.make("a2", 5), *a3 = ports.make("a3", 5);
    CvSwitchAdapter *b1 = ports.make("b1", 6);
    Held m("ms-mcm");
    McmManager *mgr = new McmManager();
    // The adapter on network 6 stands between those on network 5, so ports must be gathered by
    // network and not by neighbouring entries: 5 gets three, 6 gets one.
    mgr->addMCM(module(0, 4, {a1, b1, a2, a3}));
    // A module without adapters still yields a record, with an empty port map. It is added last
    // but has fewer processors, so sorting must move it to the front.
    mgr->addMCM(module(1, 2, {}));
    m->_mcm_manager = mgr;  // the machine deletes it
    CapturePrinter cap(D_ALWAYS | D_FULLDEBUG);
    const McmMgrSummary_t &s = m->getMcmMgrSummary();
    // An assertion that stops the test here, because the lines below index both records.
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].numCpus, 2) << "sorted by processor count";
    EXPECT_TRUE(s[0].numPorts.empty());
    EXPECT_EQ(s[1].numCpus, 4);
    EXPECT_EQ(s[1].numPorts, (std::map<unsigned long long, int>{{5, 3}, {6, 1}}));
    // a3 is the third adapter on network 5, so the line naming it carries the count 3.
    EXPECT_TRUE(cap.has("\tCvMcmSummary m1 <numCpus, netId, numPorts> = <4, 5, 3>, adpName = a3\n"))
        << cap.text();
}

TEST(McmMgrSummary, RecordOrder) {
    auto rec = [](int cpus, std::map<unsigned long long, int> ports) {
        CvMcmSummary r;
        r.numCpus = cpus;
        r.numPorts = ports;
        return r;
    };
    struct Row {
        CvMcmSummary a, b;
        bool less;  // a orders before b (b never before a in these rows)
    } rows[] = {
        {rec(2, {{9, 9}}), rec(4, {}), true},                // fewer processors first
        {rec(4, {{1, 2}}), rec(4, {{2, 1}}), true},          // the network id decides
        {rec(4, {{1, 1}}), rec(4, {{1, 2}}), true},          // then the port count
        {rec(4, {{1, 1}}), rec(4, {{1, 1}, {2, 1}}), true},  // a prefix first
        {rec(4, {{1, 1}}), rec(4, {{1, 1}}), false},         // equal
    };
    // Both directions are checked, so the equal row proves that neither record orders before the
    // other, as sorting requires of a less-than.
    for (const Row &r : rows) {
        EXPECT_EQ(r.a < r.b, r.less);
        EXPECT_FALSE(r.b < r.a);
    }
}

TEST(ListSummaries, SortedSoOrderDoesNotMatter) {
    Held a("ms-feat-a"), b("ms-feat-b");
    // The two machines receive the same features, and below the same pools, in opposite order.
    a->append_feature("zeta");
    a->append_feature("alpha");
    b->append_feature("alpha");
    b->append_feature("zeta");
    EXPECT_EQ(a->getFeatureListSummary(), (FeatureListSummary_t{"alpha", "zeta"}));
    EXPECT_TRUE(sameSummary(a->getFeatureListSummary(), b->getFeatureListSummary()));
    a->append_pool(7);
    a->append_pool(2);
    b->append_pool(2);
    b->append_pool(7);
    EXPECT_EQ(a->getPoolListSummary(), (PoolListSummary_t{2, 7}));
    EXPECT_TRUE(sameSummary(a->getPoolListSummary(), b->getPoolListSummary()));
}

TEST(RunclassSummary, EmptyWithoutRunPolicy) {
    Held m("ms-rc");
    m->classes = {{"batch", 1, 4}};
    EXPECT_TRUE(m->getRunclassSummary().empty()) << "no run policy";
    // The empty summary was stored by the first request; without cleaning, the next request would
    // return it again despite the policy flag.
    m->cleanAllSummary();
    m->policy = true;
    CapturePrinter cap(D_ALWAYS | D_FULLDEBUG);
    EXPECT_EQ(m->getRunclassSummary(), (RunclassSummary_t{{"batch", {1, 4}}}));
    EXPECT_TRUE(cap.has("\trunpolicy, <batch, 1, 4>\n"));
}

// A machine's reported run policy: its run classes (flags, configured
// initiators) make the run class summary, and its starter limits are the
// tasks per machine that machine groups compare; without one, none.
TEST(RunclassSummary, AReportedRunPolicyGivesItsClassesAndLimits) {
    theProcess();
    // A plain machine, not the fake, so the real run policy hooks are exercised.
    cmMachine *m = new cmMachine();
    m->init("ms-policy");
    m->get_ref("test");
    EXPECT_TRUE(m->getRunclassSummary().empty());
    // With no run policy both limits read -1.
    EXPECT_EQ(m->get_max_tasks_per_machine(), -1);
    EXPECT_EQ(m->get_dstg_max_tasks_per_machine(), -1);
    m->cleanAllSummary();

    CvRunpolicy *policy = new CvRunpolicy();
    policy->max_starters = 6;
    policy->max_dstg_starters = 1;
    // Each summary entry pairs the flags with the second argument, the initiators: "short" gives
    // the drained flag and 2, "batch" gives 0 and 4. The third argument does not appear in the
    // summary, and the entries come out by name.
    policy->runclasses = {CvRunclass(string("short"), 2, 0, CvRunclass::FLAG_DRAINED),
                          CvRunclass(string("batch"), 4, 1)};
    m->set_runpolicy(policy);
    EXPECT_EQ(m->getRunclassSummary(),
              (RunclassSummary_t{{"batch", {0, 4}}, {"short", {CvRunclass::FLAG_DRAINED, 2}}}));
    EXPECT_EQ(m->get_max_tasks_per_machine(), 6);
    EXPECT_EQ(m->get_dstg_max_tasks_per_machine(), 1);
    m->rel_ref("test");
}

TEST(SummaryComparison, FirstDifferenceDecides) {
    // r1 is a prefix of r4, so this pair differs in length alone.
    ResourceListSummary_t r1{{"a", 1}}, r2{{"a", 2}}, r3{{"b", 1}}, r4{{"a", 1}, {"b", 1}};
    EXPECT_TRUE(sameSummary(r1, r1));
    EXPECT_FALSE(sameSummary(r1, r2));
    EXPECT_FALSE(sameSummary(r1, r3));
    EXPECT_FALSE(sameSummary(r1, r4));

    AdapterSummary_t a1, a2, a3, a4;
    a1.names = {"en0"};
    a1.networks[5] = {1, 0};
    a2 = a1;
    a2.names = {"en1"};
    a3 = a1;
    a3.networks[5] = {0, 1};  // same total, other readiness
    a4 = a1;
    a4.networks[6] = {1, 0};
    EXPECT_TRUE(sameSummary(a1, a1));
    EXPECT_FALSE(sameSummary(a1, a2));
    EXPECT_FALSE(sameSummary(a1, a3));
    EXPECT_FALSE(sameSummary(a1, a4));

    CvMcmSummary m1, m2;
    m1.numCpus = 4;
    m1.numPorts[5] = 1;
    m2 = m1;
    m2.numPorts[5] = 2;
    EXPECT_TRUE(sameSummary(McmMgrSummary_t{m1}, McmMgrSummary_t{m1}));
    EXPECT_FALSE(sameSummary(McmMgrSummary_t{m1}, McmMgrSummary_t{m2}));
    // The same record once and twice: the number of modules counts, not just their content.
    EXPECT_FALSE(sameSummary(McmMgrSummary_t{m1}, McmMgrSummary_t{m1, m1}));

    EXPECT_FALSE(sameSummary(FeatureListSummary_t{"a"}, FeatureListSummary_t{"a", "b"}));
    EXPECT_FALSE(sameSummary(PoolListSummary_t{1}, PoolListSummary_t{2}));
    // This pair differs in the second number only, the next one in the flags only.
    EXPECT_FALSE(sameSummary(RunclassSummary_t{{"c", {1, 2}}}, RunclassSummary_t{{"c", {1, 3}}}));
    EXPECT_FALSE(sameSummary(RunclassSummary_t{{"c", {1, 2}}}, RunclassSummary_t{{"c", {0, 2}}}));
    EXPECT_TRUE(sameSummary(RunclassSummary_t{{"c", {1, 2}}}, RunclassSummary_t{{"c", {1, 2}}}));
}

// Summaries are snapshots: a change shows only after cleanAllSummary().
TEST(SummaryLifecycle, SnapshotUntilCleaned) {
    Held m("ms-life");
    m->append_feature("one");
    // The address is kept to show that a later request returns the same stored object, not an
    // equal copy. It must not be read after cleaning.
    const FeatureListSummary_t *first = &m->getFeatureListSummary();
    m->append_feature("two");
    EXPECT_EQ(&m->getFeatureListSummary(), first);
    EXPECT_EQ(m->getFeatureListSummary().size(), 1u);

    // Builds the summaries not requested so far; a field stays null until its summary exists.
    m->doAllSummary();
    EXPECT_NE(m->resource_list_summary, nullptr);
    EXPECT_NE(m->adapter_summary, nullptr);
    EXPECT_NE(m->mcm_mgr_summary, nullptr);
    EXPECT_NE(m->pool_list_summary, nullptr);
    EXPECT_NE(m->runclass_summary, nullptr);
    {
        CapturePrinter cap(D_ALWAYS | D_FULLDEBUG);
        m->cleanAllSummary();
        EXPECT_TRUE(cap.has("clean FeatureListSummary ")) << cap.text();
        EXPECT_TRUE(cap.has(" on machine ms-life\n")) << cap.text();
        EXPECT_TRUE(cap.has("clean RunclassSummary ")) << cap.text();
    }
    EXPECT_EQ(m->feature_list_summary, nullptr);
    EXPECT_EQ(m->runclass_summary, nullptr);
    // Cleaning also resets these two cached values, the count to -1 and the text to empty.
    EXPECT_EQ(m->pcore_sibling_count, -1);
    EXPECT_STREQ(m->start_expr_text.chars(), "");
    // The first request after cleaning builds anew and now includes the feature added in between.
    EXPECT_EQ(m->getFeatureListSummary(), (FeatureListSummary_t{"one", "two"}));
}

TEST(SummaryDeathTest, BrokenEntriesEndTheProcess) {
    // In this style the child process runs the test binary again from the start instead of
    // continuing from a fork. It must be set before the first death check.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process, and the second argument must match its error output. That
    // text is the failed condition itself, so renaming the variable in the checked code breaks
    // this test. Keep commas outside parentheses out of the block, as braces do not shield them
    // from the macro.
    EXPECT_DEATH(
        {
            Held m("ms-null-rc");
            m->policy = true;
            m->null_class = true;
            m->getRunclassSummary();
        },
        "rc != nullptr");
    // The null adapter is accepted while the module is set up; the check fires when the module
    // summary is built.
    EXPECT_DEATH(
        {
            Held m("ms-null-adp");
            McmManager *mgr = new McmManager();
            CvMcm *mod = new CvMcm();
            mod->mcmId(0);
            mod->adapters().push_back(nullptr);
            mgr->addMCM(mod);
            m->_mcm_manager = mgr;
            m->getMcmMgrSummary();
        },
        "a != nullptr");
}

}  // namespace
