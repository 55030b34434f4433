// The negotiator's processor managers on machines of given topologies: the
// CPU, core and module searches (what fits, what is refused and why), their
// bounds, the accounting of used CPUs and task counts per virtual space,
// and the managers' wire form through the allocation hooks.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cm/model/cmCpuManagers.h"
#include "cvapi/model/StepScheduleResult.h"
#include "cvapi/model/VirtualSpaces.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

BitArray cpus(int size, std::initializer_list<int> set) {
    BitArray b(size);
    for (int k : set) b.set(k);
    return b;
}

// The text form joins neighbours with a comma and writes longer runs as a range: CPUs 0, 1, 4, 5,
// 6 and 7 print as "0,1,4-7". The expected strings in the tests below depend on this form.
std::string text(const BitArray &b) { return b.to_string().chars(); }

// A machine: its topology (the managers come from the hooks, so they are
// the negotiator's), the settings the managers ask, and adapters per
// module for the adapter-affinity cases.
class TestMachine : public CpuTopology {
  public:
    // TestMachine(8, 2, 2, ...) has modules 0-3 and 4-7 and cores {0,1}, {2,3}, {4,5}, {6,7}.
    // Tests that need no modules or no cores pass 0 for mcms or threads.
    TestMachine(int ncpus, int mcms, int threads, bool consumable, SmtStateType smt)
        : CpuTopology(string("node1")) {
        buildRegular(ncpus, mcms, threads);
        setConsumableCpus(consumable);
        setSmtState(smt);
    }
    // These three casts are dereferenced unchecked, so the allocation hooks must be registered
    // before the managers are made; SetUpTestSuite does that. HooksMakeTheNegotiatorsManagers
    // tests the same casts against null.
    cmCpuManager &cpu() const { return *dynamic_cast<cmCpuManager *>(cpuManager()); }
    cmMcmManager &mcm() const { return *dynamic_cast<cmMcmManager *>(mcmManager()); }
    cmPCoreManager &pcore() const { return *dynamic_cast<cmPCoreManager *>(pcoreManager()); }
    // Marks CPUs used now (real and every space of the window).
    void use(const BitArray &b) {
        // Only the CPU manager is told of this use. Task counts of modules and cores do not move,
        // so a test that checks those calls the module or core manager itself.
        CpuUsage u(b);
        cpu().decreaseRealResources(&u);
    }

    // Stands in for the adapter check that the module search asks for. It counts the list and does
    // not follow the pointers in it, which lets a test put fake adapters on a module. The returned
    // count equals the number of usages appended, and the caller takes those over.
    int checkAffinityAdapterUsage(AdapterReq *, int limit, std::vector<CvAdapterUsage *> &usages,
                                  const std::list<CvSwitchAdapter *> &adapters, int) const override {
        // One adapter window per adapter pointer given to the module.
        int n = std::min<int>(static_cast<int>(adapters.size()), limit);
        for (int i = 0; i < n; ++i) usages.push_back(new CvAdapterUsage());
        return n;
    }
};

// Receives the usages a search builds and frees them when the test scope ends, since check_usage
// leaves them to its caller. It holds plain pointers, so pass it by reference: a copy would delete
// the same usages twice.
struct CpuUsages {
    ~CpuUsages() {
        for (CpuUsage *u : v) delete u;
    }
    std::vector<std::string> sets() const {
        std::vector<std::string> out;
        for (CpuUsage *u : v) out.push_back(text(u->cpuBArray()));
        return out;
    }
    std::vector<CpuUsage *> v;
};

// The same holder for the module search, whose results pair CPUs with an optional adapter usage.
struct RSetUsages {
    ~RSetUsages() {
        for (RSetUsage *u : v) delete u;
    }
    std::vector<std::string> sets() const {
        std::vector<std::string> out;
        // A usage without a CPU part shows as "-", so positions in the list still match the order
        // of the placed tasks.
        for (RSetUsage *u : v)
            out.push_back(u->cpuUsage() ? text(u->cpuUsage()->cpuBArray()) : std::string("-"));
        return out;
    }
    std::vector<RSetUsage *> v;
};

// The hooks are static and set once for the suite, while the virtual spaces and the schedule
// results are global state that tests change. Both are renewed before each test, and the spaces
// again afterwards so that a widened window does not leak into whatever runs next.
class Affinity : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // What the negotiator's constructor installs.
        CpuManager::registerAlloc(cmCpuManager::allocCpuMgr);
        McmManager::registerAlloc(cmMcmManager::allocMcmMgr);
        PCoreManager::registerAlloc(cmPCoreManager::allocPCoreMgr);
        // Modules and cores have hooks of their own. The manager hooks alone would not make the
        // elements cmMcm and cmPCore, which the element casts in the tests expect.
        CvMcm::registerAlloc(cmMcm::allocMcm);
        CvPCore::registerAlloc(cmPCore::allocPCore);
    }
    void SetUp() override {
        virtual_spaces().reset();
        StepScheduleResult::clear();
        StepScheduleResult::setupMachineScheduleResult("node1");
    }
    void TearDown() override { virtual_spaces().reset(); }
    // Reads the machine result stored last, so a test has to start a new one with
    // setupMachineScheduleResult before a search whose code it wants to see alone.
    static int lastCode() { return StepScheduleResult::lastMachineResult().code; }
    static std::string lastText() { return StepScheduleResult::lastMachineResult().text.chars(); }
};

// ---------------------------------------------------------------------------
// CPU manager

TEST_F(Affinity, HooksMakeTheNegotiatorsManagers) {
    TestMachine m(8, 2, 2, true, SMT_ENABLED);
    EXPECT_NE(dynamic_cast<cmCpuManager *>(m.cpuManager()), nullptr);
    EXPECT_NE(dynamic_cast<cmMcmManager *>(m.mcmManager()), nullptr);
    EXPECT_NE(dynamic_cast<cmPCoreManager *>(m.pcoreManager()), nullptr);
    McmManager::iterator it;
    for (CvMcm *x = m.mcmManager()->getFirstMCM(it); x; x = m.mcmManager()->getNextMCM(it))
        EXPECT_NE(dynamic_cast<cmMcm *>(x), nullptr);
    for (CvPCore *c : m.pcoreManager()->cores()) EXPECT_NE(dynamic_cast<cmPCore *>(c), nullptr);
    // No CPU has been given back yet, which the manager shows as -1.
    EXPECT_EQ(m.cpu().lastCpu(), -1);
    EXPECT_EQ(m.cpuManager()->sub_type(), 123);
    EXPECT_EQ(m.mcmManager()->sub_type(), 123);
    EXPECT_EQ(m.pcoreManager()->sub_type(), 153);
}

// The rows fill this struct by position, so a new or moved field means changing every row of the
// table.
struct CpuCase {
    const char *what;
    int ncpus;
    bool consumable;
    std::vector<int> used;  // CPUs in use now
    int last_cpu;           // CPU given back last (-1: none)
    // CPUs per task, the fewest tasks that make the machine acceptable, the most tasks wanted, and
    // the time asked about: 0 respects the CPUs in use now, 1 ignores them as on an idle machine.
    int cpt, needed, limit, when;
    std::vector<int> mask;  // empty: no mask
    // This flag alone decides whether a mask is passed. An empty `mask` with the flag set is a
    // real mask that excludes every CPU, as in the second row.
    bool use_mask;
    int expect;
    std::vector<std::string> sets;  // the usages built
    int code;                       // machine result stored (0: none)
};

// With CPUs 0-5 used, CPUs 6 and 7 hold one task of 2 CPUs where 2 tasks are needed. Without a
// mask the search returns 0 and stores 826; under the mask 4-7 it returns 1, stores no code and
// builds no usages. A caller that passes a mask must therefore compare the count with `needed`
// itself.
TEST_F(Affinity, CpuSearchTable) {
    // Two rows show the effect of `consumable` on the same used CPUs 0-3: consumable CPUs leave
    // 4-7, which is 2 tasks of 2, while shared CPUs still give 4 tasks. With 0 CPUs per task
    // nothing is used up, so the limit of 3 sets the count and the three usages overlap
    // completely.
    const std::vector<CpuCase> cases = {
        {"no CPUs at all", 0, true, {}, -1, 1, 1, 4, 0, {}, false, 0, {}, 0},
        {"a mask that excludes every CPU", 8, true, {}, -1, 1, 1, 4, 0, {}, true, 0, {}, 0},
        {"shared CPUs: busy ones after the free ones, from CPU 0",
         8,
         false,
         {0, 1, 2, 3},
         -1,
         2,
         4,
         4,
         0,
         {},
         false,
         4,
         {"0,1", "2,3", "4,5", "6,7"},
         0},
        {"consumable CPUs: only the free ones",
         8,
         true,
         {0, 1, 2, 3},
         -1,
         2,
         1,
         4,
         0,
         {},
         false,
         2,
         {"4,5", "6,7"},
         0},
        {"consumable CPUs on an idle machine: use ignored",
         8,
         true,
         {0, 1, 2, 3},
         -1,
         2,
         1,
         4,
         1,
         {},
         false,
         4,
         {"0,1", "2,3", "4,5", "6,7"},
         0},
        {"no CPUs per task: each usage holds every offered CPU",
         4,
         true,
         {},
         -1,
         0,
         1,
         3,
         0,
         {},
         false,
         3,
         {"0-3", "0-3", "0-3"},
         0},
        {"too few tasks without a mask: 826",
         8,
         true,
         {0, 1, 2, 3, 4, 5},
         -1,
         2,
         2,
         4,
         0,
         {},
         false,
         0,
         {},
         826},
        {"too few tasks under a mask: the short count",
         8,
         true,
         {0, 1, 2, 3, 4, 5},
         -1,
         2,
         2,
         4,
         0,
         {4, 5, 6, 7},
         true,
         1,
         {},
         0},
        {"shared CPUs, fewer CPUs than one task needs", 8, false, {}, -1, 3, 1, 4, 0, {0, 1}, true, 0, {}, 0},
        {"a when that counts nothing", 8, true, {}, -1, 1, 1, 4, 2, {}, false, 0, {}, 826},
    };
    for (const CpuCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A new result per row, so that a row expecting code 0 does not see the 826 of the row
        // before it.
        StepScheduleResult::setupMachineScheduleResult("node1");
        TestMachine m(c.ncpus, 0, 0, c.consumable, SMT_NOT_SUPPORTED);
        if (!c.used.empty()) {
            BitArray u(c.ncpus);
            for (int k : c.used) u.set(k);
            m.use(u);
        }
        BitArray mask(c.ncpus);
        for (int k : c.mask) mask.set(k);
        CpuUsages got;
        // The mask has the machine's size even when it is empty; null, not an empty set, is what
        // means no restriction.
        int n = m.cpu().check_usage(c.cpt, c.needed, c.limit, got.v, c.use_mask ? &mask : nullptr, c.when);
        EXPECT_EQ(n, c.expect);
        EXPECT_EQ(got.sets(), c.sets);
        EXPECT_EQ(lastCode(), c.code);
    }
    StepScheduleResult::setupMachineScheduleResult("node1");
    // The 826 row once more, for its message: the search returned 0, but the text still reports
    // the one task that did fit on CPUs 6 and 7.
    TestMachine m(8, 0, 0, true, SMT_NOT_SUPPORTED);
    m.use(cpus(8, {0, 1, 2, 3, 4, 5}));
    CpuUsages got;
    m.cpu().check_usage(2, 2, 4, got.v, nullptr, 0);
    EXPECT_EQ(
        lastText(),
        "This machine cannot not meet the RSet/CPU request of this step. The number of tasks meeting the "
        "requirement = 1, needed = 2.");
}

TEST_F(Affinity, SharedCpusSpreadAfterTheCpuGivenBackLast) {
    TestMachine m(8, 0, 0, false, SMT_NOT_SUPPORTED);
    m.use(cpus(8, {0, 1, 2, 3, 4, 5, 6, 7}));
    CpuUsage back(cpus(8, {2, 3}));
    m.cpu().increaseRealResources(&back);
    // Giving back {2,3} leaves 3, the higher of the two, as the last CPU. The next search on
    // shared CPUs starts its walk over the busy ones after it.
    EXPECT_EQ(m.cpu().lastCpu(), 3);
    EXPECT_EQ(text(m.cpu().usedCpusBArray().real()), "0,1,4-7");
    CpuUsages got;
    // The free CPUs 2 and 3 make one task; the walk takes busy CPUs from 4
    // upward for the second and stops before coming back to CPU 3.
    EXPECT_EQ(m.cpu().check_usage(2, 2, 2, got.v, nullptr, 0), 2);
    EXPECT_EQ(got.sets(), (std::vector<std::string>{"2,3", "4,5"}));
}

// Guards against a search that runs, or allocates, in proportion to a limit that may be as large
// as an int holds. The exact count is left open: it has to be positive, at most 10002 and equal to
// the number of usages built.
TEST_F(Affinity, CpuSearchIsBoundedOnHugeLimits) {
    TestMachine m(64, 0, 0, false, SMT_NOT_SUPPORTED);
    CpuUsages got;
    // The steady clock keeps a change of the system time from failing the test.
    auto t0 = std::chrono::steady_clock::now();
    int n = m.cpu().check_usage(2, 1, 2147483647, got.v, nullptr, 0);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 2000);
    EXPECT_GT(n, 0);
    EXPECT_EQ(static_cast<size_t>(n), got.v.size());  // the count is backed by its usages
    EXPECT_LE(n, 10002);
    CpuUsages none;
    // With 0 CPUs per task the supply of CPUs can never end the search, so here the search's own
    // bound has to.
    int all = m.cpu().check_usage(0, 1, 2147483647, none.v, nullptr, 1);
    EXPECT_EQ(static_cast<size_t>(all), none.v.size());
    EXPECT_LE(all, 10002);
}

TEST_F(Affinity, CpuAccountingPerVirtualSpace) {
    VirtualSpaceTable &vs = virtual_spaces();
    vs.setSpaceCount(3);
    vs.rangeFirst = 0;
    vs.rangeLast = 2;
    TestMachine m(8, 0, 0, true, SMT_NOT_SUPPORTED);
    // The names speak of resources, not of use: "decrease" marks CPUs as used and "increase" gives
    // them back. For the requirement set it is the other way round: increaseRequirements adds CPUs
    // to the set and decreaseRequirements takes them out.
    cmCpuManager &c = m.cpu();
    CpuUsage a(cpus(8, {0, 1}));
    // A real decrease marks the real set and the spaces of the current window, here V0 to V2.
    c.decreaseRealResources(&a);
    for (int n = 0; n <= 2; ++n) EXPECT_EQ(text(c.usedCpusBArray().space(n)), "0,1") << n;
    EXPECT_FALSE(c.test_schedule_with_requirements(&a));

    // A step planned in V1 .. V2 only.
    vs.rangeFirst = 1;
    CpuUsage b(cpus(8, {4, 5}));
    // The requirement set gathers what a planned step would take, before any space is touched. It
    // has to be emptied first, or leftovers of an earlier plan would count against this one.
    c.initializeRequirementsOnResources();
    c.increaseRequirementsOnResources(&b);
    CpuUsage other(cpus(8, {6}));
    EXPECT_TRUE(c.test_schedule_with_requirements(&other));
    EXPECT_FALSE(c.test_schedule_with_requirements(&b));  // meets the requirement set
    // Moves the gathered set into the window V1 to V2 only, so V0 keeps "0,1" while V1 and V2
    // become "0,1,4,5".
    c.decreaseVirtualResourcesByRequirements();
    EXPECT_EQ(text(c.usedCpusBArray().space(0)), "0,1");
    EXPECT_EQ(text(c.usedCpusBArray().space(1)), "0,1,4,5");
    EXPECT_EQ(text(c.usedCpusBArray().space(2)), "0,1,4,5");
    // Taken in any space of the window: not schedulable.
    CpuUsage five(cpus(8, {5}));
    // Empties the requirement set, which still held 4 and 5. The refusal of CPU 5 below then comes
    // from the spaces and not from the requirements.
    c.initializeRequirementsOnResources();
    EXPECT_FALSE(c.test_schedule_with_requirements(&five));
    // The free CPUs of the window leave out what a later space uses.
    EXPECT_EQ(text(c.freeCpus()), "2,3,6,7");
    // The set was emptied above, so b has to go back in before the increase can release 4 and 5
    // from V1 and V2.
    c.increaseRequirementsOnResources(&b);
    c.increaseVirtualResourcesByRequirements();
    EXPECT_EQ(text(c.usedCpusBArray().space(1)), "0,1");
    c.decreaseRequirementsOnResources(&b);
    EXPECT_EQ(text(c.usedCpusBArray().requirement()), "");

    // A space made anew copies the one before it; V0 copies the real set.
    vs.rangeFirst = 0;
    // The window starts at V0 again, so the real decrease with {7} reaches the real set and all
    // three spaces.
    CpuUsage d(cpus(8, {7}));
    c.increaseRequirementsOnResources(&d);
    c.decreaseRealResourcesByRequirements();
    EXPECT_EQ(text(c.usedCpusBArray().real()), "0,1,7");
    // Clears V2 by hand so that the copy is visible: initializeVirtualResources(2) brings back
    // "0,1,7" from V1.
    c.usedCpusBArray().space(2).clear_all();
    c.initializeVirtualResources(2);
    EXPECT_EQ(text(c.usedCpusBArray().space(2)), "0,1,7");
    // Giving back {0,1} clears them from the real set and from the window, leaving 7 everywhere,
    // and makes CPU 1 the last one returned.
    c.increaseRealResources(&a);
    EXPECT_EQ(c.lastCpu(), 1);
    EXPECT_EQ(text(c.usedCpusBArray().real()), "7");
    for (int n = 0; n <= 2; ++n) EXPECT_EQ(text(c.usedCpusBArray().space(n)), "7") << n;
}

// A new usage starts without references, so the first get_ref returns 1. The string names the
// holder. The release that brings the count to 0 frees the object, so u must not be used after it.
TEST_F(Affinity, CpuUsageReferenceCount) {
    CpuUsage *u = new CpuUsage(cpus(4, {1}));
    EXPECT_EQ(u->get_ref("a"), 1);
    EXPECT_EQ(u->get_ref("b"), 2);
    EXPECT_EQ(u->rel_ref("b"), 1);
    {
        RSetUsage r;
        // The RSetUsage takes a reference of its own, which raises the count from 1 to 2, and its
        // destructor drops it again at the end of the block.
        r.setCpuUsage(u);
        EXPECT_EQ(u->display_ref(), 2);
    }
    EXPECT_EQ(u->display_ref(), 1);
    EXPECT_EQ(u->rel_ref("a"), 0);  // freed
    // Releasing a reference that nobody holds ends the process. The death test runs the statement
    // in a child, so the test program itself goes on.
    EXPECT_DEATH(
        {
            CpuUsage *w = new CpuUsage();
            w->rel_ref("none");
        },
        "");
}

// ---------------------------------------------------------------------------
// Core manager

struct CoreCase {
    // More than a label: the loop compares it with "a mask without CPUs" to decide whether to pass
    // an empty mask, so renaming that row changes what it tests.
    const char *what;
    int ncpus, threads;
    bool consumable;
    SmtStateType smt;
    std::vector<int> used;
    PCoreReq req;
    int needed, limit, when;
    // The count returned need not match the number of sets: the idle row without consumable CPUs
    // returns its limit, 6, and builds no usage, although one task of 4 cores fills the whole
    // machine.
    int expect;
    std::vector<std::string> sets;
    int code;
    const char *reason;  // a text the stored message holds
};

// `mode` says whether per_task counts cores or CPUs. `cpc` and `threads` are 0 when the request
// does not set them. A `fallback` of 1 makes the request soft, which lets it run on plain CPUs
// when the machine has no cores.
PCoreReq core_req(int mode, int per_task, int cpc, int fallback, int threads) {
    PCoreReq r;
    r.mode = mode;
    r.per_task = per_task;
    r.cpus_per_core = cpc;
    r.fallback = fallback;
    r.parallel_threads = threads;
    return r;
}

// With SMT off a requested CPU costs a whole core: 2 CPUs per task take 2 cores, 4 logical CPUs,
// so 8 CPUs hold the tasks "0-3" and "4-7". With SMT on the same request fits in one core and 4
// tasks are placed. A core with one busy CPU is not whole: with CPU 2 used, core {2,3} drops out
// and 3 tasks remain.
TEST_F(Affinity, CoreSearchTable) {
    const int CORES = PCoreReq::PCORE_CORES_PER_TASK, CPUS = PCoreReq::PCORE_CPUS_PER_TASK;
    // When CPUs 1, 3, 5 and 7 are used, every core has one free thread. Two cores could hold 3
    // CPUs if idle but now offer 2, so the search goes on to three cores and finds "0,2,4"; CPU 6
    // alone cannot hold a second task. Five parallel threads exceed the 2 x 2 = 4 CPUs of two
    // cores, hence 802. A soft request with CPUs per core is refused with 807 like the strict one
    // when SMT is off.
    const std::vector<CoreCase> cases = {
        {"SMT off: 2 CPUs per task become 2 whole cores",
         8,
         2,
         true,
         SMT_DISABLED,
         {},
         core_req(CPUS, 2, 0, 0, 0),
         1,
         2,
         0,
         2,
         {"0-3", "4-7"},
         0,
         ""},
        {"SMT on: 2 CPUs per task from one core",
         8,
         2,
         true,
         SMT_ENABLED,
         {},
         core_req(CPUS, 2, 0, 0, 0),
         1,
         4,
         0,
         4,
         {"0,1", "2,3", "4,5", "6,7"},
         0,
         ""},
        {"one whole core per task",
         8,
         2,
         true,
         SMT_ENABLED,
         {2},
         core_req(CORES, 1, 0, 0, 0),
         1,
         4,
         0,
         3,
         {"0,1", "4,5", "6,7"},
         0,
         ""},
        {"1 CPU per core on SMT: one thread of each core",
         8,
         2,
         true,
         SMT_ENABLED,
         {},
         core_req(CORES, 2, 1, 0, 0),
         1,
         2,
         0,
         2,
         {"0,2", "4,6"},
         0,
         ""},
        {"CPUs per core on SMT off, strict",
         8,
         2,
         true,
         SMT_DISABLED,
         {},
         core_req(CORES, 1, 2, 0, 0),
         1,
         2,
         0,
         0,
         {},
         807,
         "SMT is not enabled on this machine"},
        {"CPUs per core on SMT off, soft",
         8,
         2,
         true,
         SMT_DISABLED,
         {},
         core_req(CORES, 1, 2, 1, 0),
         1,
         2,
         0,
         0,
         {},
         807,
         "SMT is not enabled on this machine"},
        {"no SMT support, strict",
         8,
         2,
         true,
         SMT_NOT_SUPPORTED,
         {},
         core_req(CORES, 1, 0, 0, 0),
         1,
         2,
         0,
         0,
         {},
         807,
         "SMT is not support on this machine"},
        {"3 CPUs per core",
         8,
         2,
         true,
         SMT_ENABLED,
         {},
         core_req(CORES, 1, 3, 0, 0),
         1,
         2,
         0,
         0,
         {},
         807,
         "The number of cpus per core requested cannot be met"},
        {"5 parallel threads on 2 cores with SMT",
         8,
         2,
         true,
         SMT_ENABLED,
         {},
         core_req(CORES, 2, 0, 0, 5),
         1,
         2,
         0,
         0,
         {},
         802,
         "Parallel Threads"},
        {"a mask without CPUs",
         8,
         2,
         true,
         SMT_ENABLED,
         {},
         core_req(CORES, 1, 0, 0, 0),
         1,
         2,
         0,
         0,
         {},
         826,
         "processor core affinity"},
        {"soft request without cores: plain CPUs",
         8,
         0,
         true,
         SMT_ENABLED,
         {},
         core_req(CORES, 1, 0, 1, 0),
         2,
         3,
         0,
         3,
         {"0,1", "2,3", "4,5"},
         0,
         ""},
        {"strict request without enough cores",
         8,
         2,
         true,
         SMT_ENABLED,
         {0, 2, 4},
         core_req(CORES, 1, 0, 0, 0),
         2,
         4,
         0,
         0,
         {},
         807,
         "not enough processor cores available on this machine"},
        {"k grows when no k cores hold a task",
         8,
         2,
         true,
         SMT_ENABLED,
         {1, 3, 5, 7},
         core_req(CPUS, 3, 0, 0, 0),
         1,
         2,
         0,
         1,
         {"0,2,4"},
         0,
         ""},
        {"idle machine without consumable CPUs: the limit",
         8,
         2,
         false,
         SMT_ENABLED,
         {0, 1, 2, 3},
         core_req(CORES, 4, 0, 0, 0),
         1,
         6,
         1,
         6,
         {},
         0,
         ""},
    };
    for (const CoreCase &c : cases) {
        SCOPED_TRACE(c.what);
        StepScheduleResult::setupMachineScheduleResult("node1");
        TestMachine m(c.ncpus, 0, c.threads, c.consumable, c.smt);
        if (!c.used.empty()) {
            BitArray u(c.ncpus);
            for (int k : c.used) u.set(k);
            m.use(u);
        }
        CpuUsages got;
        BitArray empty(c.ncpus);
        // A value the search would not produce, which shows whether `met` was written at all.
        int met = -7;
        const bool mask = std::string(c.what) == "a mask without CPUs";
        int n = m.pcore().check_usage(c.req, c.needed, c.limit, got.v, mask ? &empty : nullptr, c.when, met);
        EXPECT_EQ(n, c.expect);
        EXPECT_EQ(got.sets(), c.sets);
        EXPECT_EQ(lastCode(), c.code);
        EXPECT_NE(lastText().find(c.reason), std::string::npos) << lastText();
        // `met` is set by the refusal for too few free cores: CPUs 0, 2 and 4 each spoil a core,
        // leaving core {6,7}, so 1 of the 2 needed. The other rows leave it as it was, so a caller
        // must give it a value beforehand.
        if (c.code == 807 && std::string(c.reason) == "not enough processor cores available on this machine")
            EXPECT_EQ(met, 1);  // the one free core
        else
            EXPECT_EQ(met, -7);
    }
}

// One CPU per core with 0 and 5 used: core {0,1} offers 1, {2,3} offers 2, {4,5} offers 4 and
// {6,7} offers 6.
TEST_F(Affinity, CpusPerCoreMaskTakesTheLowestFreeThreads) {
    TestMachine m(8, 0, 2, true, SMT_ENABLED);
    m.use(cpus(8, {0, 5}));
    EXPECT_EQ(text(m.pcore().getCpusPerPCoreMask(1, 0)), "1,2,4,6");
    // Two CPUs per core leave out cores {0,1} and {4,5}, which have one free thread each, rather
    // than offering a part of them.
    EXPECT_EQ(text(m.pcore().getCpusPerPCoreMask(2, 0)), "2,3,6,7");
    // The second argument is the `when` of the searches: 1 ignores the CPUs in use, so all eight
    // come back.
    EXPECT_EQ(text(m.pcore().getCpusPerPCoreMask(2, 1)), "0-7");
}

TEST_F(Affinity, CoreCombinationSearchIsBounded) {
    // 40 cores with one free thread each and a task that needs 41 CPUs: no
    // combination fits; the search gives up after its bound.
    TestMachine m(80, 0, 2, true, SMT_ENABLED);
    BitArray odd(80);
    // Marks one thread of each core used, which leaves 40 free CPUs. Idle, 21 cores would hold the
    // task, and the ways to choose 21 out of 40 alone number about 131 thousand million, so trying
    // them all is out of the question.
    for (int k = 1; k < 80; k += 2) odd.set(k);
    m.use(odd);
    CpuUsages got;
    int met = -1;
    auto t0 = std::chrono::steady_clock::now();
    int n = m.pcore().check_usage(core_req(PCoreReq::PCORE_CPUS_PER_TASK, 41, 0, 0, 0), 1, 1, got.v, nullptr,
                                  0, met);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(got.v.empty());
    EXPECT_EQ(lastCode(), 807);
    EXPECT_LT(ms, 5000);
}

TEST_F(Affinity, CoreAccountingMovesTheBoundAmountOnlyForStrictRequests) {
    VirtualSpaceTable &vs = virtual_spaces();
    vs.setSpaceCount(2);
    vs.rangeLast = 1;
    TestMachine m(8, 0, 2, true, SMT_ENABLED);
    cmPCoreManager &pm = m.pcore();
    // One CPU on each of two cores: the accounting raises a core's count by one when the usage
    // touches it, however few of its CPUs are taken.
    CpuUsage u(cpus(8, {1, 2}));  // cores 0 and 1
    const PCoreReq strict = core_req(PCoreReq::PCORE_CORES_PER_TASK, 1, 0, 0, 0);
    const PCoreReq soft = core_req(PCoreReq::PCORE_CORES_PER_TASK, 1, 0, 1, 0);
    // Both calls raise the task count, to 2 in all, but only the strict one raises the bound
    // count, to 1. The release has to pass the same kind of request, or the bound count would no
    // longer match.
    pm.decreaseRealResources(&u, strict);
    pm.decreaseRealResources(&u, soft);
    std::vector<CvPCore *> cores = pm.cores();
    EXPECT_EQ(cores[0]->tasks().getReal(), 2);
    EXPECT_EQ(cores[0]->boundTasks().getReal(), 1);
    EXPECT_EQ(cores[1]->tasks().getVirtual(1), 2);
    EXPECT_EQ(cores[2]->tasks().getReal(), 0);
    pm.increaseRealResources(&u, strict);
    EXPECT_EQ(cores[1]->tasks().getReal(), 1);
    EXPECT_EQ(cores[1]->boundTasks().getReal(), 0);
    pm.decreaseRealResources(nullptr, strict);  // nothing
    EXPECT_EQ(cores[0]->tasks().getReal(), 1);

    pm.initializeRequirementsOnResources();
    pm.increaseRequirementsOnResources(&u, strict);
    // Narrows the window to V1 after the requirement was gathered. Applying it lifts V1 from 1
    // task to 2 and its bound count from 0 to 1, while V0 stays at 1.
    vs.rangeFirst = 1;
    pm.decreaseVirtualResourcesByRequirements();
    EXPECT_EQ(cores[0]->tasks().getVirtual(0), 1);
    EXPECT_EQ(cores[0]->tasks().getVirtual(1), 2);
    EXPECT_EQ(cores[0]->boundTasks().getVirtual(1), 1);
    pm.increaseVirtualResourcesByRequirements();
    EXPECT_EQ(cores[0]->tasks().getVirtual(1), 1);
    pm.initializeVirtualResources(1);
    EXPECT_EQ(cores[3]->tasks().getVirtual(1), 0);
    EXPECT_EQ(std::string(static_cast<string>(*dynamic_cast<cmPCore *>(cores[0])).chars()), "");
}

// ---------------------------------------------------------------------------
// Module manager

McmReq *module_req(RSetReq &r, int mem, int sni, int dist, int cpt) {
    // The CPUs per task belong to the whole request and the affinities to its module part. The
    // returned pointer refers into r, so r has to outlive it.
    r.cpus_per_task = cpt;
    r.mcm.mem_affinity = mem;
    r.mcm.sni_affinity = sni;
    r.mcm.task_distribution = dist;
    return &r.mcmReq();
}

std::vector<std::vector<int>> module_ids(const RSetUsages &u) {
    std::vector<std::vector<int>> out;
    // A usage without CPUs gives an empty list and keeps its place, so the lists line up with the
    // tasks.
    for (RSetUsage *r : u.v) out.push_back(r->cpuUsage() ? r->cpuUsage()->mcmIds() : std::vector<int>());
    return out;
}

TEST_F(Affinity, ModulesAreFilledOneAfterTheOther) {
    TestMachine m(8, 2, 0, true, SMT_NOT_SUPPORTED);
    RSetReq r;
    const McmReq *q = module_req(r, McmReq::mcm_mem_none, McmReq::mcm_sni_none, McmReq::mcm_accumulate, 1);
    RSetUsages got;
    // Unlike the CPU and core searches, this one returns a status, 0 when the request is met. The
    // number of tasks comes back in `met`, and `pref` tells how far preferences were relaxed.
    int met = -1, pref = -1;
    EXPECT_EQ(m.mcm().check_usage(*q, 1, 6, got.v, 0, met, pref), 0);
    EXPECT_EQ(met, 6);
    EXPECT_EQ(pref, 0);
    // Module 0 has CPUs 0-3 and takes four tasks of one CPU before module 1 gets the remaining
    // two.
    EXPECT_EQ(got.sets(), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
    EXPECT_EQ(module_ids(got), (std::vector<std::vector<int>>{{0}, {0}, {0}, {0}, {1}, {1}}));
}

TEST_F(Affinity, DistributionPutsOneTaskPerModuleInTurn) {
    // Modules 0-2, 3-5 and 6-8. With 6 and 7 used there are 3 + 3 + 1 = 7 free CPUs. The first
    // turn places a task in all three modules, and the next two turns skip module 2, which is
    // full.
    TestMachine m(9, 3, 0, true, SMT_NOT_SUPPORTED);
    m.use(cpus(9, {6, 7}));  // module 2 holds one free CPU
    RSetReq r;
    const McmReq *q = module_req(r, McmReq::mcm_mem_none, McmReq::mcm_sni_none, McmReq::mcm_distribute, 1);
    RSetUsages got;
    int met = -1, pref = -1;
    EXPECT_EQ(m.mcm().check_usage(*q, 1, 7, got.v, 0, met, pref), 0);
    EXPECT_EQ(met, 7);
    EXPECT_EQ(module_ids(got), (std::vector<std::vector<int>>{{0}, {1}, {2}, {0}, {1}, {0}, {1}}));
    // A machine that runs out stops when a whole turn places nothing.
    RSetUsages more;
    EXPECT_EQ(m.mcm().check_usage(*q, 1, 20, more.v, 0, met, pref), 0);
    EXPECT_EQ(met, 7);
}

TEST_F(Affinity, PreferredMemoryAffinitySpansModulesAndSaysSo) {
    TestMachine m(8, 2, 0, true, SMT_NOT_SUPPORTED);
    // CPUs 0, 1, 4 and 5 stay free. A task of 3 CPUs does not fit into either module, so it takes
    // both of module 0 and one of module 1.
    m.use(cpus(8, {2, 3, 6, 7}));  // two free CPUs per module
    RSetReq r;
    const McmReq *q = module_req(r, McmReq::mcm_mem_pref, McmReq::mcm_sni_none, McmReq::mcm_accumulate, 3);
    RSetUsages got;
    int met = -1, pref = 0;
    EXPECT_EQ(m.mcm().check_usage(*q, 1, 1, got.v, 0, met, pref), 0);
    EXPECT_EQ(met, 1);
    EXPECT_EQ(pref, -1);  // one task at a relaxed preference
    EXPECT_EQ(got.sets(), (std::vector<std::string>{"0,1,4"}));
    EXPECT_EQ(module_ids(got), (std::vector<std::vector<int>>{{0, 1}}));

    // The same as a requirement cannot be met: refused, nothing kept.
    StepScheduleResult::setupMachineScheduleResult("node1");
    RSetReq hard;
    const McmReq *h = module_req(hard, McmReq::mcm_mem_req, McmReq::mcm_sni_none, McmReq::mcm_accumulate, 3);
    RSetUsages none;
    // The requirement gives -2 and reports 0 tasks, where the preference above accepted the same
    // CPUs with pref at -1.
    EXPECT_EQ(m.mcm().check_usage(*h, 1, 1, none.v, 0, met, pref), -2);
    EXPECT_EQ(met, 0);
    EXPECT_TRUE(none.v.empty());
    EXPECT_EQ(lastCode(), 826);
    EXPECT_NE(lastText().find("memory/adapter affinity(cpu)"), std::string::npos) << lastText();
    EXPECT_NE(lastText().find("SMT_NOT_SUPPORTED"), std::string::npos);
}

TEST_F(Affinity, RequiredAdapterAffinityWithoutAdapters) {
    TestMachine m(8, 2, 0, true, SMT_NOT_SUPPORTED);
    AdapterReq plain(string("ethernet"));
    AdapterReq single(string("kz_single"));
    struct {
        AdapterReq *adapter;
        int rc;
        const char *log;
    } rows[] = {{&plain, -1, ""}, {&single, 1, ""}, {nullptr, -1, ""}};
    // No module has an adapter here, so all three requests are refused with the same code and
    // text, and CPUs that would fit do not count. The status does depend on the adapter asked for:
    // 1 for "kz_single", -1 for "ethernet" and for none.
    for (auto &row : rows) {
        StepScheduleResult::setupMachineScheduleResult("node1");
        RSetReq r;
        McmReq *q = module_req(r, McmReq::mcm_mem_none, McmReq::mcm_sni_req, McmReq::mcm_accumulate, 1);
        q->setAdpReq(row.adapter);
        RSetUsages got;
        int met = -1, pref = -1;
        EXPECT_EQ(m.mcm().check_usage(*q, 2, 4, got.v, 0, met, pref), row.rc);
        EXPECT_EQ(met, 0);
        EXPECT_TRUE(got.v.empty());
        EXPECT_EQ(lastCode(), 826);
        EXPECT_NE(lastText().find("memory/adapter affinity(adp)"), std::string::npos) << lastText();
    }
}

TEST_F(Affinity, RequiredAdapterAffinityPlacesTasksWhereTheAdaptersAre) {
    TestMachine m(8, 2, 0, true, SMT_NOT_SUPPORTED);
    // Module 1 has two adapter windows, module 0 none.
    CvSwitchAdapter *fake = reinterpret_cast<CvSwitchAdapter *>(&m);
    // The same pointer twice is enough, as the machine's adapter check counts entries without
    // looking at them.
    m.mcmManager()->getMCM(1)->adapters() = {fake, fake};
    RSetReq r;
    McmReq *q = module_req(r, McmReq::mcm_mem_none, McmReq::mcm_sni_req, McmReq::mcm_accumulate, 1);
    AdapterReq net(string("ethernet"));
    q->setAdpReq(&net);
    RSetUsages got;
    int met = -1, pref = -1;
    EXPECT_EQ(m.mcm().check_usage(*q, 1, 4, got.v, 0, met, pref), 0);
    // Module 1 has four free CPUs but two windows, and module 0 has CPUs but no window, so 2 of
    // the 4 wanted tasks are placed, on CPUs 4 and 5.
    EXPECT_EQ(met, 2);
    EXPECT_EQ(got.sets(), (std::vector<std::string>{"4", "5"}));
    for (RSetUsage *u : got.v) {
        ASSERT_NE(u->adapterUsage(), nullptr);
        EXPECT_EQ(u->adapterUsage()->display_ref(), 1);  // the placement's own reference only
    }
}

TEST_F(Affinity, IdleMachineWithoutRequiredAffinityIsCountedAtOnce) {
    TestMachine shared(8, 2, 0, false, SMT_NOT_SUPPORTED);
    RSetReq r;
    // Memory affinity is preferred, not required, so with when at 1 the search may count tasks
    // without placing them, and it builds no usages.
    const McmReq *q = module_req(r, McmReq::mcm_mem_pref, McmReq::mcm_sni_none, McmReq::mcm_accumulate, 2);
    RSetUsages got;
    int met = -1, pref = -1;
    EXPECT_EQ(shared.mcm().check_usage(*q, 1, 13, got.v, 1, met, pref), 0);
    // Shared CPUs set no bound of their own: 13 tasks of 2 CPUs are accepted on 8 CPUs because 13
    // is the limit.
    EXPECT_EQ(met, 13);
    EXPECT_TRUE(got.v.empty());
    TestMachine own(8, 2, 0, true, SMT_NOT_SUPPORTED);
    own.use(cpus(8, {0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(own.mcm().check_usage(*q, 1, 13, got.v, 1, met, pref), 0);
    EXPECT_EQ(met, 4);  // every CPU, use ignored, 2 per task
}

TEST_F(Affinity, ModuleAccountingAndText) {
    VirtualSpaceTable &vs = virtual_spaces();
    vs.setSpaceCount(2);
    vs.rangeLast = 1;
    TestMachine m(8, 2, 0, true, SMT_NOT_SUPPORTED);
    cmMcmManager &mm = m.mcm();
    // CPU 5 lies in module 1 (4-7), so module 0 stays at 0 tasks throughout.
    CpuUsage on1(cpus(8, {5}));
    mm.decreaseRealResources(&on1);
    CvMcm *m0 = mm.getMCM(0), *m1 = mm.getMCM(1);
    EXPECT_EQ(m0->tasks().getReal(), 0);
    EXPECT_EQ(m1->tasks().getReal(), 1);
    EXPECT_EQ(m1->tasks().getVirtual(1), 1);
    mm.initializeRequirementsOnResources();
    mm.increaseRequirementsOnResources(&on1);
    // Requirements add up even for the same usage: two of them on top of the one real task give 3,
    // and the release below leaves 2.
    mm.increaseRequirementsOnResources(&on1);
    mm.decreaseRealResourcesByRequirements();
    EXPECT_EQ(m1->tasks().getReal(), 3);
    mm.increaseRealResources(&on1);
    EXPECT_EQ(m1->tasks().getReal(), 2);
    m.use(cpus(8, {1, 5}));
    // The conversion to string lists the used CPUs of the module, which is why CPU 1, in module 0,
    // is absent. to_string gives the module's number and its full CPU range instead.
    EXPECT_EQ(std::string(static_cast<string>(*dynamic_cast<cmMcm *>(m1)).chars()), "5");
    EXPECT_EQ(std::string(m0->to_string().chars()), "MCM0 CPUs 0-3");
}

TEST_F(Affinity, CombinationsInSequenceOrder) {
    // The call rewrites `comb` in place with the next choice, so the loop stores a copy each time
    // and begins with the starting pair. Four values taken two at a time give 6 pairs.
    std::vector<int> all = {1, 2, 3, 4};
    std::vector<int> comb = {1, 2};
    std::vector<std::vector<int>> seen = {comb};
    while (next_combination(all.begin(), all.end(), comb.begin(), comb.end(), 2)) seen.push_back(comb);
    EXPECT_EQ(seen, (std::vector<std::vector<int>>{{1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}}));
    // The last combination of its size has no successor: {4} for size 1, and the full set for size
    // 4. The call then returns 0, which ends a loop.
    comb = {4};
    EXPECT_EQ(next_combination(all.begin(), all.end(), comb.begin(), comb.end(), 1), 0);
    comb = {1, 2, 3, 4};
    EXPECT_EQ(next_combination(all.begin(), all.end(), comb.begin(), comb.end(), 4), 0);

    // Multi-module walk: pairs, then the first three, then all.
    std::vector<int> ids = {2, 0, 1, 3};
    // {3} is the last single module, so the first step goes on to pairs. The ids are given out of
    // order, yet the walk begins with {0,1}; the six pairs fill positions 0 to 5 and the first
    // triple stands at 6.
    std::vector<int> c = {3};
    std::vector<std::vector<int>> walk;
    while (cmMcmManager::getNextMultiMcmCombination(ids, c)) walk.push_back(c);
    EXPECT_EQ(walk.front(), (std::vector<int>{0, 1}));
    EXPECT_EQ(walk[5], (std::vector<int>{2, 3}));
    EXPECT_EQ(walk[6], (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(walk.back(), (std::vector<int>{0, 1, 2, 3}));
    std::vector<int> single = {0};
    // The walk over single modules stops at the last id instead of going on to pairs.
    EXPECT_TRUE(cmMcmManager::getNextSingleMcmCombination({0, 1}, single));
    EXPECT_EQ(single, std::vector<int>{1});
    EXPECT_FALSE(cmMcmManager::getNextSingleMcmCombination({0, 1}, single));
}

TEST_F(Affinity, LackingResourceTexts) {
    RSetReq r;
    McmReq *q = module_req(r, McmReq::mcm_mem_req, McmReq::mcm_sni_req, 6, 1);
    // The two lists hold the CPU task counts and the adapter task counts. A resource is lacking
    // when no entry of its list is above 0: {0, 1} has CPUs somewhere, so just the adapters are
    // named.
    EXPECT_EQ(std::string(cmMcmManager::determineLackingResource(*q, {0, 0}, {0}).chars()),
              "memory/adapter affinity(cpu & adapter)");
    EXPECT_EQ(std::string(cmMcmManager::determineLackingResource(*q, {0, 1}, {0}).chars()),
              "memory/adapter affinity(adp)");
    EXPECT_EQ(std::string(cmMcmManager::determineLackingResource(*q, {0}, {2}).chars()),
              "memory/adapter affinity(cpu)");
    // The text names the CPUs only when memory affinity is required. With a preference, the same
    // counts give the text without a cause.
    q->mem_affinity = McmReq::mcm_mem_pref;
    EXPECT_EQ(std::string(cmMcmManager::determineLackingResource(*q, {0}, {2}).chars()),
              "memory/adapter affinity");
}

// ---------------------------------------------------------------------------
// Wire form

TEST_F(Affinity, ManagersTravelAndComeOutAsTheNegotiatorsOwn) {
    TestMachine m(12, 3, 2, true, SMT_ENABLED);
    // The three managers share one stream without separators of the test's own, so they have to be
    // read back in the order they were written: CPUs, modules, cores.
    CvMemStream out;
    ASSERT_TRUE(m.cpuManager()->route(out));
    ASSERT_TRUE(m.mcmManager()->route(out));
    ASSERT_TRUE(m.pcoreManager()->route(out));

    // allocate() goes through the registered hooks, so the receiving side gets the negotiator's
    // own types, as the casts below check.
    CpuManager *cpu = CpuManager::allocate();
    McmManager *mcm = McmManager::allocate();
    PCoreManager *pc = PCoreManager::allocate();
    {
        CvMemStream in(out.data(), out.size());
        // route_decode takes the pointer by reference, so an Element pointer is set to each
        // manager in turn. The data goes into the manager it points to, which the test keeps using
        // and deletes at the end.
        Element *e = cpu;
        ASSERT_TRUE(Element::route_decode(in, e));
        e = mcm;
        ASSERT_TRUE(Element::route_decode(in, e));
        e = pc;
        ASSERT_TRUE(Element::route_decode(in, e));
    }
    EXPECT_EQ(text(cpu->availCpusBArray()), "0-11");
    EXPECT_EQ(cpu->cpuCount(), 12);
    ASSERT_EQ(mcm->mcmCount(), 3);
    EXPECT_EQ(text(mcm->getMCM(2)->cpuBArray()), "8-11");
    EXPECT_NE(dynamic_cast<cmMcm *>(mcm->getMCM(1)), nullptr);
    ASSERT_EQ(pc->coreCount(), 6);
    EXPECT_EQ(text(pc->cores()[5]->cpuBArray()), "10,11");
    EXPECT_NE(dynamic_cast<cmPCore *>(pc->cores()[0]), nullptr);

    // Cut anywhere, the module list fails cleanly.
    CvMemStream mods;
    ASSERT_TRUE(m.mcmManager()->route(mods));
    // Steps through the encoded length four bytes at a time, beginning with an empty stream. No
    // prefix may pass as a complete list.
    for (size_t cut = 0; cut < mods.size(); cut += 4) {
        CvMemStream in(mods.data(), cut);
        McmManager *x = McmManager::allocate();
        Element *e = x;
        EXPECT_FALSE(Element::route_decode(in, e)) << cut;
        // After a failed decode the partly filled manager still belongs to the caller, so it is
        // deleted here.
        delete x;
    }
    delete cpu;
    delete mcm;
    delete pc;
}

TEST_F(Affinity, CpuSetsFromPeersAreBounded) {
    // The first value is the size of the set and the rest are CPU numbers, which must lie below
    // it: {4, 0, 3} is accepted, {4, 4} is not. A negative size, one above CV_MAX_MACHINE_CPUS and
    // a list without a size are refused too.
    struct {
        std::vector<int> values;
        bool ok;
    } rows[] = {
        {{4, 0, 3}, true}, {{4, 4}, false}, {{-1}, false}, {{CV_MAX_MACHINE_CPUS + 1}, false}, {{}, false}};
    for (auto &row : rows) {
        SimpleVector<int> v(0, 5);
        for (int x : row.values) v.insert(x);
        ElementIntArray arr(v);
        CvMemStream out;
        ASSERT_TRUE(Element::route_encode(out, &arr));
        CvMemStream in(out.data(), out.size());
        BitArray b;
        EXPECT_EQ(cv_decode_cpu_set(in, b) != 0, row.ok);
    }
}

}  // namespace
