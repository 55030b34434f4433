// The processor model from fixture trees of /sys and /proc: available
// CPUs, modules, cores, the SMT state and its switch, and the module of a
// network device.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <memory>

#include "tests/support/capture_testutil.h"
#include "cvapi/base/dprintf.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"
#include "startd/machine/Topology.h"
#include "startd/step/StartdStep.h"

namespace {

class TopologyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cvtopoXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        registerTopologyFactories();
        setTopologyRoot(string(root.c_str()));
        resetTopologyMissingLog();
        topo.reset(new CpuTopology(string("m1")));
        topo->setSmtState(SMT_NOT_SUPPORTED);
    }
    void TearDown() override {
        topo.reset();
        setTopologyRoot(string(""));
        std::string cmd = "rm -rf " + root;
        if (system(cmd.c_str()) != 0) {
        }
    }
    void mkdirs(const std::string &rel) {
        std::string p = root;
        size_t at = 0;
        while (at != std::string::npos) {
            at = rel.find('/', at + 1);
            p = root + "/" + rel.substr(0, at);
            mkdir(p.c_str(), 0755);
        }
    }
    void put(const std::string &rel, const std::string &text) {
        mkdirs(rel.substr(0, rel.rfind('/')));
        std::ofstream(root + "/" + rel) << text;
    }
    std::string get(const std::string &rel) {
        std::ifstream in(root + "/" + rel);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // A CPU directory: its physical_id ("" none) and online byte ("" none).
    void cpu(int n, const std::string &id, const std::string &online,
             const std::string &base = "sys/devices/system/cpu") {
        const std::string d = base + "/cpu" + std::to_string(n);
        mkdirs(d);
        if (!id.empty()) put(d + "/physical_id", id + "\n");
        if (!online.empty()) put(d + "/online", online);
    }
    void node(int n, const std::string &memtotal_kb, std::initializer_list<int> cpus) {
        const std::string d = "sys/devices/system/node/node" + std::to_string(n);
        put(d + "/meminfo", "Node " + std::to_string(n) + " MemTotal:       " + memtotal_kb + " kB\nNode " +
                                std::to_string(n) + " MemFree:        12 kB\n");
        for (int c : cpus) cpu(c, "", "1", d);
    }
    StartdLinuxCpuManager *cpus() { return dynamic_cast<StartdLinuxCpuManager *>(topo->cpuManager()); }
    StartdLinuxMcmManager *mcms() { return dynamic_cast<StartdLinuxMcmManager *>(topo->mcmManager()); }
    StartdLinuxPCoreManager *cores() { return dynamic_cast<StartdLinuxPCoreManager *>(topo->pcoreManager()); }
    static std::string text(const BitArray &b) { return b.to_string().chars(); }
    static BitArray set(std::initializer_list<int> l) {
        BitArray b(0);
        for (int c : l) b += c;
        return b;
    }

    // Two POWER8 cores of four threads each (CPU 0 always on), the
    // machine taking its SMT state at start-up as the daemon does: that
    // state.
    SmtStateType bootWithSmt(StartdMachine *m) {
        put("proc/device-tree/cpus/PowerPC,POWER8@0/reg", "");
        put("proc/device-tree/cpus/PowerPC,POWER8@8/reg", "");
        cpu(0, "0", "");
        for (int c = 1; c < 8; ++c) cpu(c, std::to_string(c), "1");
        SmtStateType boot = SMT_NOT_SUPPORTED;
        m->buildSmtOrigState(&boot);
        m->setSmtOrigState(boot);
        m->setSmtState(boot);
        m->evaluateConfig();
        return boot;
    }
    std::string root;
    std::unique_ptr<CpuTopology> topo;
};

TEST_F(TopologyTest, TheFactoriesMakeTheDaemonsManagers) {
    ASSERT_NE(cpus(), nullptr);
    ASSERT_NE(mcms(), nullptr);
    ASSERT_NE(cores(), nullptr);
    EXPECT_NE(dynamic_cast<StartdLinuxMcm *>(CvMcm::allocate()), nullptr);
}

// A machine like this one: no device tree, no physical_id, cpu0 without an
// online switch, entries beside the CPUs that are not CPUs.
TEST_F(TopologyTest, AnX86MachineOffersItsOnlineCpusAndLogsMissingFilesOnce) {
    cpu(0, "", "");
    cpu(1, "", "1");
    cpu(2, "", "0");
    cpu(3, "", "1");
    mkdirs("sys/devices/system/cpu/cpufreq");
    mkdirs("sys/devices/system/cpu/cpuidle");
    put("sys/devices/system/cpu/cpu7x/online", "1");
    testutil::LogCapture log(D_ALWAYS | D_STARTD | D_FULLDEBUG, true);
    EXPECT_EQ(cpus()->evaluate(), 1);
    EXPECT_TRUE(cpus()->availCpusBArray() == set({0, 1, 3})) << text(cpus()->availCpusBArray());
    EXPECT_EQ(log.count("AFNT : available cpus "), 1);
    EXPECT_EQ(log.count("Cannot open file"), 4) << "one per CPU without physical_id";
    EXPECT_EQ(cores()->findNumCores(), 0);
    EXPECT_EQ(cores()->findNumCpus(), 0);
    EXPECT_EQ(cores()->findSmtState(), SMT_NOT_SUPPORTED);
    // Nothing to switch: TRUE, and no CPU is written.
    EXPECT_EQ(cores()->disableSMT(), 1);
    EXPECT_EQ(get("sys/devices/system/cpu/cpu1/online"), "1");
    const int before = log.count("Cannot open file");
    EXPECT_EQ(cpus()->evaluate(), 0) << "nothing changed";
    EXPECT_EQ(log.count("Cannot open file"), before) << "later polls add no line";
    EXPECT_EQ(log.count("AFNT : available cpus "), 2);
}

// 2 cores of 4 threads: the switch writes the secondary threads only.
TEST_F(TopologyTest, TwoCoresOfFourThreadsSwitchSmtOnTheirSecondaryThreads) {
    put("proc/device-tree/cpus/PowerPC,POWER8@0/reg", "");
    put("proc/device-tree/cpus/PowerPC,POWER8@8/reg", "");
    put("proc/device-tree/cpus/memory@0/reg", "");
    cpu(0, "0", "");
    for (int c = 1; c < 8; ++c) cpu(c, std::to_string(c), "1");
    topo->setSmtState(SMT_ENABLED);
    EXPECT_EQ(cores()->findNumCores(), 2);
    EXPECT_EQ(cores()->findNumCpus(), 8);
    EXPECT_EQ(cores()->findSmtState(), SMT_ENABLED);
    ASSERT_EQ(cpus()->evaluate(), 1);
    EXPECT_EQ(cores()->evaluate(), 1);
    ASSERT_EQ(cores()->coreCount(), 2);
    EXPECT_TRUE(cores()->cores()[0]->cpuBArray() == set({0, 1, 2, 3}));
    EXPECT_TRUE(cores()->cores()[1]->cpuBArray() == set({4, 5, 6, 7}));
    EXPECT_EQ(dynamic_cast<StartdLinuxPCore *>(cores()->cores()[1])->threads, 4);

    EXPECT_EQ(cores()->disableSMT(), 1);
    for (int c : {1, 2, 3, 5, 6, 7})
        EXPECT_EQ(get("sys/devices/system/cpu/cpu" + std::to_string(c) + "/online"), "0") << c;
    EXPECT_EQ(get("sys/devices/system/cpu/cpu4/online"), "1") << "a core's first thread stays";
    EXPECT_FALSE(std::ifstream(root + "/sys/devices/system/cpu/cpu0/online").good()) << "cpu0 is not written";
    EXPECT_EQ(cores()->findSmtState(), SMT_DISABLED);
    // Offline threads leave the available set; a core keeps what it had.
    EXPECT_EQ(cpus()->evaluate(), 1);
    EXPECT_TRUE(cpus()->availCpusBArray() == set({0, 4}));
    EXPECT_EQ(cores()->enableSMT(), 1);
    EXPECT_EQ(cores()->findSmtState(), SMT_ENABLED);

    // A core that disappears is deleted and reported as a change.
    std::string cmd = "rm -rf '" + root + "/proc/device-tree/cpus/PowerPC,POWER8@8'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(cores()->evaluate(), 1);
    EXPECT_EQ(cores()->coreCount(), 1);
}

TEST_F(TopologyTest, ACpuWithoutIdCountsByItsNameOnlyWhenOnline) {
    cpu(0, "0", "");
    cpu(3, "", "1");
    cpu(5, "", "0");
    // With SMT supported the name is not used.
    topo->setSmtState(SMT_ENABLED);
    cpus()->evaluate();
    EXPECT_TRUE(cpus()->availCpusBArray() == set({0})) << text(cpus()->availCpusBArray());
    topo->setSmtState(SMT_NOT_SUPPORTED);
    cpus()->evaluate();
    EXPECT_TRUE(cpus()->availCpusBArray() == set({0, 3})) << text(cpus()->availCpusBArray());
}

TEST_F(TopologyTest, AConfiguredCountLimitsTheAvailableCpus) {
    for (int c = 0; c < 6; ++c) cpu(c, "", c == 0 ? "" : "1");
    struct Case {
        const char *name;
        BitArray configured;
        int count;
        BitArray want;
    } cases[] = {
        {"count 2, a set of 3: the two lowest", set({1, 3, 5}), 2, set({0, 1})},
        {"count 2, a set of 2: that set", set({3, 5}), 2, set({3, 5})},
        {"no limit", set({3}), -1, set({0, 1, 2, 3, 4, 5})},
    };
    for (Case &c : cases) {
        cpus()->configuredCpus(c.configured);
        cpus()->configuredCount(c.count);
        cpus()->evaluate();
        EXPECT_TRUE(cpus()->availCpusBArray() == c.want) << c.name << ": " << text(cpus()->availCpusBArray());
    }
}

TEST_F(TopologyTest, ModulesFollowTheNodesAndTheirMemory) {
    for (int c = 0; c < 4; ++c) cpu(c, "", c == 0 ? "" : "1");
    node(0, "1024", {0, 1});
    node(1, "2048", {2, 3});
    ASSERT_EQ(cpus()->evaluate(), 1);
    EXPECT_EQ(mcms()->evaluate(), 1);
    ASSERT_EQ(mcms()->mcmCount(), 2);
    CvMcm *m0 = mcms()->getMCM(0), *m1 = mcms()->getMCM(1);
    ASSERT_TRUE(m0 != nullptr && m1 != nullptr);
    EXPECT_TRUE(m0->cpuBArray() == set({0, 1}));
    EXPECT_TRUE(m1->cpuBArray() == set({2, 3}));
    EXPECT_EQ(mcms()->evaluate(), 0) << "unchanged";

    // A node without memory: its CPUs leave the machine's available set,
    // the module's own set is left as it was.
    put("sys/devices/system/node/node1/meminfo", "Node 1 MemTotal:       0 kB\n");
    EXPECT_EQ(mcms()->evaluate(), 0);
    EXPECT_TRUE(cpus()->availCpusBArray() == set({0, 1})) << text(cpus()->availCpusBArray());
    EXPECT_TRUE(mcms()->getMCM(1)->cpuBArray() == set({2, 3}));

    // A node that disappears: its module goes, and that is a change.
    std::string cmd = "rm -rf " + root + "/sys/devices/system/node/node1";
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(mcms()->evaluate(), 1);
    EXPECT_EQ(mcms()->mcmCount(), 1);
    EXPECT_EQ(mcms()->getMCM(0)->getPhysicalId(), 0);
}

TEST_F(TopologyTest, TheModuleOfANetworkDeviceComesFromItsAssociativity) {
    auto assoc = [&](const std::string &dev, std::initializer_list<int32_t> cells) {
        put("sys/class/net/" + dev + "/device/devspec", " /pci@800000020000" + dev + " \n");
        mkdirs("proc/device-tree/pci@800000020000" + dev);
        std::ofstream f(root + "/proc/device-tree/pci@800000020000" + dev + "/norrex,associativity",
                        std::ios::binary);
        for (int32_t c : cells) f.write(reinterpret_cast<const char *>(&c), sizeof c);
    };
    assoc("eth0", {4, 0, 0, 7, 1});
    assoc("eth1", {2, 0, 5});
    testutil::LogCapture log(D_ALWAYS | D_STARTD, true);
    EXPECT_EQ(mcms()->getDeviceMcmId("eth0"), 7);
    EXPECT_EQ(mcms()->getDeviceMcmId("eth1"), -1);
    EXPECT_EQ(log.count("The MCM id is not found in associativity_vector ("), 1);
    EXPECT_EQ(mcms()->getDeviceMcmId("eth9"), -1);
    EXPECT_EQ(mcms()->getDeviceMcmId("../../etc"), -1);
}

// The machine record's model and a step's SMT switch with its restore.
TEST_F(TopologyTest, TheMachineTracksSmtAndAStepSwitchesItWithRestore) {
    // The daemon goes before its machine (its timers stopped for good).
    std::unique_ptr<StartdMachine> owned(new StartdMachine());
    StartdMachine *m = owned.get();
    Startd daemon(1);
    daemon.setLocalMachine(m);
    EXPECT_EQ(bootWithSmt(m), SMT_ENABLED);
    EXPECT_EQ(m->cpus(), 8);
    EXPECT_EQ(m->pcoreManager()->coreCount(), 2);
    EXPECT_TRUE(m->changebit(25155) && m->changebit(25164));

    StartdStep step(0);
    EXPECT_EQ(step.disableSMT(), 0);
    EXPECT_EQ(m->smtState(), SMT_DISABLED);
    EXPECT_EQ(get("sys/devices/system/cpu/cpu5/online"), "0");
    EXPECT_EQ(step.enableSMT(), 0);
    EXPECT_EQ(m->smtState(), SMT_ENABLED);

    // One CPU cannot be switched: the others are put back.
    std::string cmd = "rm -f " + root + "/sys/devices/system/cpu/cpu6/online && mkdir " + root +
                      "/sys/devices/system/cpu/cpu6/online";
    ASSERT_EQ(system(cmd.c_str()), 0);
    {
        testutil::LogCapture log(D_ALWAYS | D_FULLDEBUG, true);
        EXPECT_EQ(step.disableSMT(), -1);
        EXPECT_EQ(log.count("Try restoring the SMT state to SMT_ENABLED after above failure."), 1);
    }
    EXPECT_EQ(m->smtState(), SMT_ENABLED);
    for (int c : {1, 2, 3, 5, 7})
        EXPECT_EQ(get("sys/devices/system/cpu/cpu" + std::to_string(c) + "/online"), "1") << c;

    // SMT switched from outside is noticed at the next evaluation.
    cmd = "rmdir " + root + "/sys/devices/system/cpu/cpu6/online";
    ASSERT_EQ(system(cmd.c_str()), 0);
    put("sys/devices/system/cpu/cpu6/online", "0");
    testutil::LogCapture log(D_FULLDEBUG, true);
    m->evaluateConfig();
    EXPECT_EQ(m->smtState(), SMT_DISABLED);
    EXPECT_EQ(log.count("SMT state changed to SMT_DISABLED from SMT_ENABLED outside of Corvane!"), 1);
    EXPECT_TRUE(m->changebit(25163));
}

// A parallel step's SMT request switches SMT only when the step has its
// machines to itself, and the step's end (or a failed start) puts the
// machine back in its start-up state.
TEST_F(TopologyTest, ANotSharedParallelStepsSmtRequestIsAppliedAndSettledBack) {
    std::unique_ptr<StartdMachine> owned(new StartdMachine());
    StartdMachine *m = owned.get();
    Startd daemon(1);
    daemon.setLocalMachine(m);
    ASSERT_EQ(bootWithSmt(m), SMT_ENABLED);
    struct Case {
        int type, usage, request;
        StartdStep::SmtWhen end;
        SmtStateType during;
        const char *line;  // logged at the start and at the end when `both`
        bool both;
    } cases[] = {
        // not_shared, SMT off: off while it runs, on again at its end.
        {1, 3, 0, StartdStep::SMT_SETTLE, SMT_DISABLED,
         "f: SMT is not requested for step s. SMT original state=SMT_ENABLED. SMT state=SMT_DISABLED.",
         false},
        // slice_not_shared, SMT off, the start failed.
        {1, 4, 0, StartdStep::SMT_RESTORE, SMT_DISABLED,
         "f: Restore SMT original state for step s. SMT original state=SMT_ENABLED, smt_state=SMT_DISABLED.",
         false},
        // Shared: the request is ignored.
        {1, 2, 0, StartdStep::SMT_SETTLE, SMT_ENABLED,
         "f: node_usage is not specified to not_shared for the SMT request for step s. The SMT request is "
         "ignored.",
         true},
        {1, 0, 0, StartdStep::SMT_SETTLE, SMT_ENABLED,
         "f: node_usage is not specified to not_shared for the SMT request for step s. The SMT request is "
         "ignored.",
         true},
        // As is, and a serial step: nothing changes.
        {1, 3, 2, StartdStep::SMT_SETTLE, SMT_ENABLED,
         "f: SMT is requested to be AS IS for step s. SMT original state=SMT_ENABLED, smt_state=SMT_ENABLED.",
         true},
        {0, 3, 0, StartdStep::SMT_SETTLE, SMT_ENABLED, nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.usage) + " " +
                     std::to_string(c.request));
        StartdStep step(0);
        step.set_id(string("s"));
        step.set_stepType(c.type);
        step._exclusive_use_kind = c.usage;
        step.stepVars()->_smt_required = c.request;
        testutil::LogCapture log(D_ALWAYS | D_FULLDEBUG, true);
        step.smtRequest("f", StartdStep::SMT_APPLY);
        EXPECT_EQ(m->smtState(), c.during);
        step.smtRequest("f", c.end);
        EXPECT_EQ(m->smtState(), SMT_ENABLED);
        if (c.line != nullptr) {
            EXPECT_EQ(log.count(c.line), c.both ? 2 : 1) << c.line;
        }
    }
}

}  // namespace
