// The negotiator's processor managers: the subclasses of the library's
// CpuManager, McmManager, CvMcm, PCoreManager and CvPCore that the
// negotiator's constructor installs through the allocation hooks, so that
// the managers decoded from an execution daemon's machine report are these.
//
// They add the scheduling operations:
//   - the searches (check_usage): how many tasks of a node a machine can
//     bind to CPUs (cmCpuManager), to CPUs taken core by core
//     (cmPCoreManager) or within multi-chip modules with memory and adapter
//     affinity (cmMcmManager), building one usage per task;
//   - the accounting of what the placed tasks use, real and per virtual
//     space, with the requirement of the step under test (driven by the
//     preemption tracker and the step counting code).
//
// `when` is the caller's CvAdapter::_can_service_when: 0 now (current use
// counts), 1 on an idle machine (current use ignored for the count); other
// values count nothing.
//
// Results and ownership: the searches append what they build to the
// caller's vector; the caller deletes the usages (CpuUsage, RSetUsage). A
// refused search leaves the reasons in StepScheduleResult and returns 0 (or
// the module search's negative codes); every search is bounded (a little
// over 10000 iterations of each walk or combination loop).
//
// Locking: none of their own; the caller holds the owning machine's lock
// (shared for the searches, exclusive for the accounting) and runs on the
// negotiator thread, which owns the virtual-space table.
#ifndef CM_MODEL_CMCPUMANAGERS_H
#define CM_MODEL_CMCPUMANAGERS_H

#include <vector>

#include "cvapi/model/CpuManager.h"

class cmPCoreManager;

// 1 when "ConsumableCpus" is among the cluster's scheduling resources
// (SCHEDULE_BY_RESOURCES of the installed configuration).
bool cm_consumable_cpus_scheduled();

class cmCpuManager : public CpuManager {
  public:
    enum { MAX_ITERATIONS = 10000 };

    // last_cpu -1; the real used set and every space's set empty.
    cmCpuManager();
    ~cmCpuManager() override;
    static CpuManager *allocCpuMgr() { return new cmCpuManager(); }

    // How many tasks of cpus_per_task CPUs each can be bound, at most
    // `limit`; 0 when fewer than `needed` (machine result 826 stored),
    // except under a mask, where the short count is returned for the module
    // and core searches to combine. The usages built for them are appended
    // to `usages`. `mask` (may be null) restricts the CPUs considered.
    int check_usage(const int &cpus_per_task, const int &needed, const int &limit,
                    std::vector<CpuUsage *> &usages, const BitArray *mask, const int &when) const;
    // True when none of the usage's CPUs is used in a space of the current
    // window nor required, and the requirement meets no used CPU.
    bool test_schedule_with_requirements(CpuUsage *usage) const;

    // ---- requirement and accounting ("first" .. "last" is the window)
    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(CpuUsage *usage);
    void decreaseRequirementsOnResources(CpuUsage *usage);
    // The usage's CPUs become used: real and spaces 0 .. last.
    void decreaseRealResources(CpuUsage *usage);
    // last_cpu = the usage's highest CPU; its CPUs are freed in real and
    // spaces 0 .. last.
    void increaseRealResources(CpuUsage *usage);
    void decreaseRealResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();
    // Space i = a copy of space i - 1 (of the real set for i = 0).
    void initializeVirtualResources(int i);

    // Union of the used sets of the window's existing spaces.
    BitArray windowUsed() const;
    // The machine's CPUs minus windowUsed().
    BitArray freeCpus() const;
    int lastCpu() const { return last_cpu; }

  private:
    int last_cpu;
};

class cmMcm : public CvMcm {
  public:
    cmMcm() {}
    ~cmMcm() override {}
    static CvMcm *allocMcm() { return new cmMcm(); }

    // With "ConsumableCpus" scheduled: "Tasks Running = <real tasks>";
    // otherwise the text of the module's CPUs the machine's CPU manager has
    // in use.
    virtual operator string() const;

    // 1 when the usage's CPUs meet the module's (0 for null).
    bool meets(const CpuUsage *usage) const;

    // ---- task amount accounting (see McmManager forwarding)
    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(CpuUsage *usage);
    void decreaseRequirementsOnResources(CpuUsage *usage);
    void decreaseRealResources(CpuUsage *usage);
    void increaseRealResources(CpuUsage *usage);
    void decreaseRealResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();
    void initializeVirtualResources(int i);
};

class cmMcmManager : public McmManager {
  public:
    enum { MAX_ITERATIONS = 10000 };

    cmMcmManager() {}
    ~cmMcmManager() override {}
    static McmManager *allocMcmMgr() { return new cmMcmManager(); }

    // How many tasks of a node can be placed under the module request, one
    // RSetUsage per task appended to `usages` (only when `when` is 0).
    // Answers 0 (success; `met` = tasks placed, `pref_level` = minus the
    // tasks placed at a relaxed preference), -1 or -2 (failure; `met` 0,
    // `pref_level` the hint of the last combination), or 1 when the CPUs
    // suffice but the adapter requirement should try the next network.
    int check_usage(const McmReq &req, const int &needed, const int &limit, std::vector<RSetUsage *> &usages,
                    int when, int &met, int &pref_level) const;

    // ---- accounting, forwarded to every module in list order
    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(CpuUsage *usage);
    void decreaseRequirementsOnResources(CpuUsage *usage);
    void decreaseRealResources(CpuUsage *usage);
    void increaseRealResources(CpuUsage *usage);
    void decreaseRealResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();
    void initializeVirtualResources(int i);

    // ---- search helpers (public for the tests)
    typedef std::vector<std::vector<CpuUsage *>> CpuUsageLists;
    typedef std::vector<std::vector<CvAdapterUsage *>> AdapterUsageLists;

    // "memory/adapter affinity(cpu & adapter)", "(cpu)", "(adp)" or plain.
    static string determineLackingResource(const McmReq &req, const std::vector<int> &cpu_counts,
                                           const std::vector<int> &adp_counts);
    static bool getNextSingleMcmCombination(const std::vector<int> &all_ids, std::vector<int> &combination);
    static bool getNextMultiMcmCombination(std::vector<int> &all_ids, std::vector<int> &combination);

  private:
    void createSingleMcmUsages(std::vector<int> &cpu_counts, CpuUsageLists &cpu_usages,
                               std::vector<int> &adp_counts, AdapterUsageLists &adp_usages, const McmReq &req,
                               int limit, int when) const;
    int checkSingleMcmUsages(const std::vector<int> &cpu_counts, const std::vector<int> &adp_counts,
                             const std::vector<int> &combination, const McmReq &req) const;
    int check_createMultiMcmsUsages(std::vector<CpuUsage *> &multi, const BitArray &taken,
                                    const std::vector<int> &combination, const McmReq &req, int limit,
                                    int when) const;
    int collectMcmUsages(std::vector<RSetUsage *> &usages, std::vector<int> &cpu_counts,
                         CpuUsageLists &cpu_usages, std::vector<CpuUsage *> &multi, BitArray &taken,
                         std::vector<int> &adp_counts, AdapterUsageLists &adp_usages,
                         const std::vector<int> &combination, const McmReq &req, int n, int when) const;
    static void deleteSingleMcmUsages(CpuUsageLists &cpu_usages, AdapterUsageLists &adp_usages);
    // Position of a module id in the module list, -1 when none.
    int indexOf(int id) const;
    // The CPU count the core part of a request asks per task through the
    // plain CPU search, and the one-task searches that both the quick path
    // and the multi-module search share.
    int countOneModule(const McmReq &req, int limit, std::vector<CpuUsage *> &list, const BitArray *mask,
                       int when, bool core_search) const;
};

class cmPCore : public CvPCore {
  public:
    cmPCore() {}
    ~cmPCore() override {}
    static CvPCore *allocPCore() { return new cmPCore(); }

    // With "ConsumableCpus" scheduled: "Tasks Running = <real tasks>";
    // otherwise the text of the core's CPUs the CPU manager has in use.
    virtual operator string() const;

    bool meets(const CpuUsage *usage) const;

    // ---- task amounts; the bound amount moves only for a strict core
    // request (mode not 0 and no fallback). The usage is not looked at:
    // the manager chose the cores by their CPUs.
    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(CpuUsage *usage, const PCoreReq &req);
    void decreaseRequirementsOnResources(CpuUsage *usage, const PCoreReq &req);
    void decreaseRealResources(CpuUsage *usage, const PCoreReq &req);
    void increaseRealResources(CpuUsage *usage, const PCoreReq &req);
    void decreaseRealResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();
    void initializeVirtualResources(int i);
};

class cmPCoreManager : public PCoreManager {
  public:
    enum { MAX_ITERATIONS = 10000 };

    cmPCoreManager() {}
    ~cmPCoreManager() override {}
    static PCoreManager *allocPCoreMgr() { return new cmPCoreManager(); }

    // How many tasks can be bound under the core request (0 when fewer than
    // `needed`; machine result 802, 807 or 826 stored and `usages` left
    // empty of what this call built). `met` is written only when the cores
    // run short (result 807 "not enough processor cores ...").
    int check_usage(const PCoreReq &req, int needed, int limit, std::vector<CpuUsage *> &usages,
                    const BitArray *mask, int when, int &met) const;
    // The CPUs that give each usable core exactly c CPUs (its lowest free
    // ones; all of its CPUs with `when` 1).
    BitArray getCpusPerPCoreMask(const int &c, const int &when) const;

    // ---- accounting: the usage forms go to the cores whose CPUs meet the
    // usage (nothing for null), the others to every core
    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(CpuUsage *usage, const PCoreReq &req);
    void decreaseRequirementsOnResources(CpuUsage *usage, const PCoreReq &req);
    void decreaseRealResources(CpuUsage *usage, const PCoreReq &req);
    void increaseRealResources(CpuUsage *usage, const PCoreReq &req);
    void decreaseRealResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();
    void initializeVirtualResources(int i);
};

// k-combinations of a sequence in sequence order (used with module ids and
// with core pointers). The combination [comb_first, comb_last) of k
// elements of [first, last) is advanced in place; 0 when it was the last.
template <class It, class CIt>
int next_combination(It first, It last, CIt comb_first, CIt comb_last, int k) {
    if (k <= 0 || comb_first == comb_last) return 0;
    It p = first;
    while (p != last && !(*p == *comb_first)) ++p;
    if (p == last) return 0;
    if (last - p <= k) return 0;
    if (k == 1) {
        *comb_first = *(p + 1);
        return 1;
    }
    if (next_combination(p + 1, last, comb_first + 1, comb_last, k - 1)) return 1;
    for (int i = 0; i < k; ++i) *(comb_first + i) = *(p + 1 + i);
    return 1;
}

#endif
