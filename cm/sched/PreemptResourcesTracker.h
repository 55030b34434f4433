// PreemptResourcesTracker: counts one step's share on every record that
// limits scheduling and applies it to the real amounts (the step starts,
// resumes or is found running) or to the virtual amounts of the current
// window (the backfill scheduler plans a step into the future, or pretends
// running steps are preempted).
//
// The tracker keeps no data: the share is accumulated in the requirement
// of each ResourceAmount it touches (the step's machines: steps, tasks,
// data-staging tasks, exclusive use, run-class counts, consumable
// resources, adapters, processor managers; its user, group, class-user and
// class records; its job queue daemon's machine; the cluster-wide
// resources; its top dog; its Vel Quon partition), then applied through
// each amount's own operations. A charge is always initialize, increase (or
// decrease), apply; the applying operations apply every machine, adapter
// (key "machine:adapter") and record at most once per call.
//
// How much is counted depends on the preempt method:
//   SUSPEND                what a suspended step gives up and takes back
//   TERMINATE              everything the step holds
//   ASSIGN_STEP            a step being started (no user, group, class or
//                          job queue daemon step counts)
//   ASSIGN_SUSPENDED_STEP  a suspended step being resumed (the same, with
//                          preemptable consumable resources only)
// Adapters count for every method under adapter preemption (isAdptPmpt),
// otherwise only for TERMINATE (and, when lowering, ASSIGN_STEP).
//
// Locks. Callers hold the write locks of the step's machines for the whole
// sequence (lockMachinesOf ... unlockMachinesOf, or the locking wrappers,
// which also take the step's lock and, on a cluster with the machine line,
// the machine-line lock "vq_machine.lock": a step's partition is charged
// with it). Every charge
// runs under the "Update Queues lock" (the pass holds it; step reports are
// applied under it): the user, group, class and cluster-wide records are
// not locked otherwise. Debug builds check it.
// initializeVirtualResourcesFromVirtualSpace takes its own locks
// ("classpath" for reading, each machine's lock in turn).
//
// The step's _cm_flags 0x20 (resources charged) is set by every real charge
// and _adapters_held by the real charge of its adapters; step accounting
// clears them when it gives the step's use back.
#ifndef CM_SCHED_PREEMPTRESOURCESTRACKER_H
#define CM_SCHED_PREEMPTRESOURCESTRACKER_H

#include <vector>

#include "cm/sched/ResourceAllocation.h"
#include "common/Hashtable.h"
#include "common/ResourceAmount.h"
#include "cvapi/base/cvstring.h"

class cmMachine;
class cmReservation;
class cmStep;
class cmVqMachine;
class ReservationAllocation;
class StartingCMStepContainer;

class PreemptResourcesTracker {
  public:
    enum _backfill_preempt_method { SUSPEND = 0, TERMINATE = 1, ASSIGN_STEP = 2, ASSIGN_SUSPENDED_STEP = 3 };

    // "SUSPEND" ... "ASSIGN_SUSPENDED_STEP", "UNDEFINED" for any other value.
    static const char *toString(_backfill_preempt_method method);

    // ---- the requirement registers
    static void initializeRequirementsOnResources(cmStep *step, _backfill_preempt_method method);
    static void increaseRequirementsOnResourcesBy(cmStep *step, _backfill_preempt_method method);
    static void decreaseRequirementsOnResourcesBy(cmStep *step, _backfill_preempt_method method);

    // ---- applying them
    static void decreaseRealResourcesByRequirements(cmStep *step, _backfill_preempt_method method);
    static void decreaseVirtualResourcesByRequirements(cmStep *step, _backfill_preempt_method method,
                                                       int virtuallyPreempted, bool coscheduled);
    static void increaseVirtualResourcesByRequirements(cmStep *step, _backfill_preempt_method method,
                                                       int virtuallyPreempted, bool coscheduled);

    // ---- three-step forms: initialize, increase, apply
    static void decreaseRealResourcesBy(cmStep *step, _backfill_preempt_method method);
    static void decreaseVirtualResourcesBy(cmStep *step, _backfill_preempt_method method, bool coscheduled);
    static void increaseVirtualResourcesBy(cmStep *step, _backfill_preempt_method method, bool coscheduled);

    // ---- a starting step's share less what its preempt-pending steps free
    static void decreaseVirtualResourcesByExtra(StartingCMStepContainer *c, _backfill_preempt_method method);
    static void increaseVirtualResourcesByExtra(StartingCMStepContainer *c, _backfill_preempt_method method);
    static void decreaseVirtualResourcesByExtra(StartingCMStepContainer *c);
    static void increaseVirtualResourcesByExtra(StartingCMStepContainer *c);

    // Fills the amounts of `space` from the space before it (from the real
    // amounts for space 0) on every counter of the cluster.
    static void initializeVirtualResourcesFromVirtualSpace(const int &space);

    // ---- marks and machine locks (TrackerLocking.cpp)
    static void markMachinesOf(cmStep *step);
    static void unmarkMachinesOf(cmStep *step);
    // Write-locks the step's machines, each distinct machine once, in node
    // and machine-list order; with a table, only machines not yet in it
    // (which it then holds). Without a table a coscheduled request locks
    // nothing.
    static void lockMachinesOf(cmStep *step, Hashtable<string, cmMachine *> *table, bool coscheduled);
    static void unlockMachinesOf(cmStep *step);
    static void unlockMachinesOf(Hashtable<string, cmMachine *> *table);
    static void lockMachinesOf(const std::vector<cmMachine *> &machines);
    static void unlockMachinesOf(const std::vector<cmMachine *> &machines);

    // ---- locking wrappers
    static void decreaseVirtualResourcesWithLockingBy(cmStep *step, _backfill_preempt_method method);
    static void increaseVirtualResourcesWithLockingBy(cmStep *step, _backfill_preempt_method method);
    static void decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer *c,
                                                           _backfill_preempt_method method, cmStep *held);
    static void increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer *c,
                                                           _backfill_preempt_method method, cmStep *held);
    static void decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer *c, cmStep *held);
    static void increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer *c, cmStep *held);

    // ---- reservations: each machine's reservation occupancy amount
    static void decreaseVirtualResourcesBy(const std::vector<cmMachine *> &machines);
    static void increaseVirtualResourcesBy(const std::vector<cmMachine *> &machines);
    static void decreaseVirtualResourcesWithLockingBy(ReservationAllocation *allocation);
    static void increaseVirtualResourcesWithLockingBy(ReservationAllocation *allocation);
    static void decreaseVirtualResourcesWithLockingBy(cmReservation *reservation);
    static void decreaseRealResourcesWithLockingBy(cmReservation *reservation);
    static void increaseRealResourcesWithLockingBy(cmReservation *reservation);

    // ---- inventories in the log (TrackerInventory.cpp); nothing changes
    // Every counter the tracker charges, the virtual spaces, the planned
    // allocations (D_ALWAYS).
    static void printInventory();
    // Per machine, counts recomputed from the steps against its real
    // amounts; true when any disagrees (D_ALWAYS, "ERROR!!!" lines).
    static bool printAnalysis();
    // Every step with "s" (starting), "p" (preempt pending) or "r".
    static void printGlobalStepPath();
    // One step's machines, tasks and windows (only under D_NEGOTIATE).
    static void printMachineList(cmStep *step);
    static void printVelQuonInventory();
    static void printVelQuonPartitionInventory();
    // Real, then ",v" per virtual space of the table (padded: "%2d" and
    // ", %2d"); the unsigned form always padded.
    static string resourceAmountToString(ResourceAmount<int> &amount, int padded);
    static string resourceAmountToString(ResourceAmount<unsigned long> &amount);

    // The steps a charge covers: the coscheduled set (the job's steps that
    // carry the coschedule flag) when the step carries it and `coscheduled`
    // is true, else the step alone.
    static std::vector<cmStep *> chargedSteps(cmStep *step, bool coscheduled);
    // The distinct machines of the step's nodes, in node and list order.
    static std::vector<cmMachine *> machinesOf(cmStep *step);
    // The machine line's model when the cluster has the machine line (its
    // step's partition is then charged with the step), else null.
    static cmVqMachine *machineLine();
    // Debug builds: a fatal check that the "Update Queues lock" is held.
    static void assertQueuesLocked(const char *fn);
};

#endif
