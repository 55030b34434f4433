// The CPU affinity table over a machine of the test's own (the CPUID and
// affinity seams), and once over this machine's kernel.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "startd/machine/CpuAffinity.h"

namespace {

// A machine of `cpus` CPUs in packages of `per_package` (vendor "Genu",
// or another one), of which the daemon may run on `allowed`.
struct FakeMachine {
    cpu_set_t allowed;
    int current = 0;  // the CPU the daemon is bound to
    int per_package = 1;
    uint32_t vendor = 0x756e6547u;  // "Genu"
    std::map<pid_t, cpu_set_t> bound;
    std::set<pid_t> refuse;  // processes the kernel will not bind
};
FakeMachine *fake = nullptr;

void fake_cpuid(int32_t leaf, int32_t *eax, int32_t *ebx) {
    *eax = 0;
    if (leaf == 0) {
        *ebx = (int32_t)fake->vendor;
        return;
    }
    *ebx = (int32_t)(((uint32_t)fake->current << 24) | ((uint32_t)fake->per_package << 16));
}

int fake_get(pid_t pid, cpu_set_t *mask) {
    if (pid == 0) {
        *mask = fake->allowed;
        return 0;
    }
    auto it = fake->bound.find(pid);
    if (it == fake->bound.end()) return -1;
    *mask = it->second;
    return 0;
}

int fake_set(pid_t pid, const cpu_set_t *mask) {
    if (CPU_COUNT(mask) == 0) return -1;
    if (pid == 0) {
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, mask)) {
                if (!CPU_ISSET(i, &fake->allowed)) return -1;
                fake->current = i;
                break;
            }
        return 0;
    }
    if (fake->refuse.count(pid)) return -1;
    fake->bound[pid] = *mask;
    return 0;
}

cpu_set_t cpus(std::initializer_list<int> l) {
    cpu_set_t m;
    CPU_ZERO(&m);
    for (int c : l) CPU_SET(c, &m);
    return m;
}

class AffinityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake = &machine;
        StartdLinuxCpuAffinity::cpuid = fake_cpuid;
        StartdLinuxCpuAffinity::getAffinityCall = fake_get;
        StartdLinuxCpuAffinity::setAffinityCall = fake_set;
    }
    void TearDown() override {
        StartdLinuxCpuAffinity::cpuid = saved_cpuid;
        StartdLinuxCpuAffinity::getAffinityCall = saved_get;
        StartdLinuxCpuAffinity::setAffinityCall = saved_set;
        fake = nullptr;
    }
    void machineOf(std::initializer_list<int> allowed, int per_package) {
        machine.allowed = cpus(allowed);
        machine.per_package = per_package;
    }
    FakeMachine machine;
    decltype(StartdLinuxCpuAffinity::cpuid) saved_cpuid = StartdLinuxCpuAffinity::cpuid;
    decltype(StartdLinuxCpuAffinity::getAffinityCall) saved_get = StartdLinuxCpuAffinity::getAffinityCall;
    decltype(StartdLinuxCpuAffinity::setAffinityCall) saved_set = StartdLinuxCpuAffinity::setAffinityCall;
};

TEST_F(AffinityTest, LogicalGivesEachStarterALogicalCpuOfItsOwn) {
    machineOf({0, 1, 2, 3}, 1);
    StartdLinuxCpuAffinity a;
    a.setMode("LOGICAL");
    EXPECT_EQ(a.reserveCpu("h.1.0"), 3);
    EXPECT_EQ(a.cpuCount(), 4);
    auto e = a.entries();
    ASSERT_EQ(e.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        cpu_set_t want = cpus({i});
        EXPECT_EQ(e[i].lcpu, i);
        EXPECT_TRUE(CPU_EQUAL(&e[i].mask, &want)) << i;
        EXPECT_EQ(e[i].pid, 0);
    }
    EXPECT_EQ(a.reserveCpu("h.2.0"), 2);
    EXPECT_EQ(a.setAffinity("h.1.0", 101), 0);
    EXPECT_EQ(a.setAffinity("h.2.0", 102), 0);
    cpu_set_t zero = cpus({0}), one = cpus({1});
    EXPECT_TRUE(CPU_EQUAL(&machine.bound[101], &zero));
    EXPECT_TRUE(CPU_EQUAL(&machine.bound[102], &one));
    // The daemon's own mask is back after the build.
    EXPECT_EQ(machine.current, 0);
    EXPECT_EQ(a.reserveCpu("h.3.0"), 1);
    EXPECT_EQ(a.reserveCpu("h.4.0"), 0);
    EXPECT_EQ(a.reserveCpu("h.5.0"), -1);
    // A second reservation of a step takes nothing more.
    EXPECT_EQ(a.reserveCpu("h.4.0"), 0);
    EXPECT_EQ(std::string(a.printCpuMask(cpus({1})).chars()), "00010");
}

TEST_F(AffinityTest, PhysicalGivesEachStarterAPackage) {
    machineOf({0, 1, 2, 3, 4, 5, 6, 7}, 4);
    StartdLinuxCpuAffinity a;
    a.setMode("PHYSICAL");
    EXPECT_EQ(a.reserveCpu("h.1.0"), 1);
    auto e = a.entries();
    ASSERT_EQ(e.size(), 2u);
    cpu_set_t low = cpus({0, 1, 2, 3}), high = cpus({4, 5, 6, 7});
    EXPECT_EQ(e[0].lcpu, 0);
    EXPECT_EQ(e[1].lcpu, 4);
    EXPECT_EQ(e[0].pcpu, 0);
    EXPECT_EQ(e[1].pcpu, 1);
    EXPECT_TRUE(CPU_EQUAL(&e[0].mask, &low));
    EXPECT_TRUE(CPU_EQUAL(&e[1].mask, &high));
    EXPECT_EQ(a.reserveCpu("h.2.0"), 0);
    EXPECT_EQ(a.reserveCpu("h.3.0"), -1);
    EXPECT_EQ(a.setAffinity("h.2.0", 202), 0);
    EXPECT_TRUE(CPU_EQUAL(&machine.bound[202], &low));
}

TEST_F(AffinityTest, AnUnknownVendorFailsThePhysicalTable) {
    machineOf({0, 1, 2, 3}, 2);
    machine.vendor = 0x12345678u;
    StartdLinuxCpuAffinity a;
    a.setMode("PHYSICAL");
    EXPECT_EQ(a.reserveCpu("h.1.0"), -1);
    EXPECT_EQ(a.cpuCount(), -1);
    EXPECT_EQ(a.availableCount(), -1);
    EXPECT_TRUE(a.entries().empty());
    EXPECT_EQ(a.setAffinity("h.1.0", 101), -2);
    // No table: nothing to give back, and the count stays negative.
    EXPECT_EQ(a.availableCount(), -1);
}

// Only the CPUs the daemon may run on are units, whatever their numbers.
TEST_F(AffinityTest, TheTableCoversTheDaemonsAllowedCpusOnly) {
    machineOf({0, 2, 5, 7}, 1);
    StartdLinuxCpuAffinity a;
    a.setMode("LOGICAL");
    EXPECT_EQ(a.reserveCpu("h.1.0"), 3);
    auto e = a.entries();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].lcpu, 0);
    EXPECT_EQ(e[1].lcpu, 2);
    EXPECT_EQ(e[2].lcpu, 5);
    EXPECT_EQ(e[3].lcpu, 7);
    // The mask text reaches the highest CPU of the table.
    EXPECT_EQ(std::string(a.printCpuMask(cpus({7})).chars()), "10000000");
}

TEST_F(AffinityTest, EachReservationIsCountedBackOnce) {
    machineOf({0, 1}, 1);
    StartdLinuxCpuAffinity a;
    a.setMode("LOGICAL");
    ASSERT_EQ(a.reserveCpu("h.1.0"), 1);
    ASSERT_EQ(a.setAffinity("h.1.0", 101), 0);
    // The step's removal and its starter's end both clear: only the first
    // finds the entry.
    EXPECT_EQ(a.clearAffinity("h.1.0", 101), 2);
    EXPECT_EQ(a.clearAffinity("UNSPEC", 101), -1);
    EXPECT_EQ(a.availableCount(), 2);

    // A bound step that is rejected later: its reservation goes back with
    // its process, not twice.
    ASSERT_EQ(a.reserveCpu("h.2.0"), 1);
    ASSERT_EQ(a.setAffinity("h.2.0", 102), 0);
    EXPECT_EQ(a.releaseCpu("h.2.0"), 1);
    EXPECT_EQ(a.clearAffinity("h.2.0", 102), 2);

    // A reserved step rejected before its start gives it back once.
    ASSERT_EQ(a.reserveCpu("h.3.0"), 1);
    EXPECT_EQ(a.releaseCpu("h.3.0"), 2);
    EXPECT_EQ(a.releaseCpu("h.3.0"), 2);
}

TEST_F(AffinityTest, AFailedBindingFreesItsEntryAndGivesTheReservationBack) {
    machineOf({0, 1}, 1);
    StartdLinuxCpuAffinity a;
    a.setMode("LOGICAL");
    ASSERT_EQ(a.reserveCpu("h.1.0"), 1);
    machine.refuse.insert(101);
    EXPECT_EQ(a.setAffinity("h.1.0", 101), -1);
    EXPECT_EQ(a.availableCount(), 2);
    for (auto &e : a.entries()) EXPECT_EQ(e.pid, 0);
    // Every entry taken: the empty mask fails and the count comes back.
    ASSERT_EQ(a.reserveCpu("h.2.0"), 1);
    ASSERT_EQ(a.reserveCpu("h.3.0"), 0);
    ASSERT_EQ(a.setAffinity("h.2.0", 102), 0);
    ASSERT_EQ(a.setAffinity("h.3.0", 103), 0);
    ASSERT_EQ(a.reserveCpu("h.4.0"), -1);
    EXPECT_EQ(a.clearAffinity("h.3.0", 103), 1);
    ASSERT_EQ(a.reserveCpu("h.5.0"), 0);
    ASSERT_EQ(a.setAffinity("h.5.0", 105), 0);
    // A step that reserved nothing and finds every entry taken.
    EXPECT_EQ(a.setAffinity("h.6.0", 106), -1);
    EXPECT_EQ(a.availableCount(), 0);
}

TEST_F(AffinityTest, ARestartedDaemonFindsTheRunningStartersEntry) {
    machineOf({0, 1, 2, 3}, 1);
    StartdLinuxCpuAffinity a;
    a.setMode("LOGICAL");
    ASSERT_EQ(a.reserveCpu("h.1.0"), 3);
    machine.bound[300] = cpus({2});
    EXPECT_EQ(a.recoverCpu("h.1.0", 300), 3);
    auto e = a.entries();
    EXPECT_EQ(e[2].pid, 300);
    EXPECT_EQ(e[0].pid, 0);
    // The next starter takes the lowest free CPU, and the recovered one's
    // end gives its reservation back.
    ASSERT_EQ(a.reserveCpu("h.2.0"), 2);
    ASSERT_EQ(a.setAffinity("h.2.0", 301), 0);
    cpu_set_t zero = cpus({0});
    EXPECT_TRUE(CPU_EQUAL(&machine.bound[301], &zero));
    EXPECT_EQ(a.clearAffinity("UNSPEC", 300), 3);
}

TEST_F(AffinityTest, OtherSettingsBindNothing) {
    machineOf({0, 1}, 1);
    StartdLinuxCpuAffinity a;
    a.setMode("NONE");
    EXPECT_EQ(a.reserveCpu("h.1.0"), -1);
    EXPECT_EQ(a.availableCount(), -1);
    EXPECT_EQ(a.setAffinity("h.1.0", 101), -2);
    EXPECT_TRUE(machine.bound.empty());
}

// The real kernel: a child is bound to the first CPU this process may use.
TEST(AffinityKernel, AStarterIsBoundWithSchedSetaffinity) {
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    int first = -1;
    for (int i = 0; i < CPU_SETSIZE && first < 0; ++i)
        if (CPU_ISSET(i, &mine)) first = i;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    StartdLinuxCpuAffinity a;
    a.setMode("LOGICAL");
    EXPECT_EQ(a.reserveCpu("h.1.0"), CPU_COUNT(&mine) - 1);
    EXPECT_EQ(a.setAffinity("h.1.0", child), 0);
    cpu_set_t got;
    ASSERT_EQ(sched_getaffinity(child, sizeof got, &got), 0);
    EXPECT_EQ(CPU_COUNT(&got), 1);
    EXPECT_TRUE(CPU_ISSET(first, &got));
    cpu_set_t after;
    ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&after, &mine));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

}  // namespace
