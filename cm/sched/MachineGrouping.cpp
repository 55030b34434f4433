// Keeping a machine in a machine group that matches it, after each report
// of its execution daemon (BACKFILL only): it stays in its group while it
// still belongs there, else it joins another matching group, the group it
// left is reused for it when that became empty and nothing else matches,
// or a new group is made; groups left empty leave the table.
//
// Locks, in this order only: the machine's lock, the table lock
// ("globalMachineGroup_lock", never nested with itself), one group's lock.
// The group the machine leaves is kept alive meanwhile by a reference of
// its own. Called by cmMachine::startdInfo after it released the machine.
#include <algorithm>
#include <set>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmMachineGroup.h"
#include "cm/sched/Scheduler.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"

namespace {

const char *const kFn = "void Hard::groupMachine(cmMachine*)";

void group_lock(cmMachineGroup *g) {
    dprintfx(D_LOCKING, "%s: Requesting lock for machine group %p.\n", kFn, static_cast<void *>(g));
    g->lock.p();
    dprintfx(D_LOCKING, "%s: Acquired lock for machine group %p.\n", kFn, static_cast<void *>(g));
}

void group_lock_shared(cmMachineGroup *g) {
    dprintfx(D_LOCKING, "%s: Requesting shared lock for machine group %p.\n", kFn, static_cast<void *>(g));
    g->lock.pr();
    dprintfx(D_LOCKING, "%s: Acquired shared lock for machine group %p.\n", kFn, static_cast<void *>(g));
}

void group_unlock(cmMachineGroup *g) {
    g->lock.v();
    dprintfx(D_LOCKING, "%s: Released lock for machine group %p.\n", kFn, static_cast<void *>(g));
}

void add_to(cmMachineGroup *g, cmMachine *m) {
    group_lock(g);
    g->addMachine(m);
    group_unlock(g);
}

}  // namespace

void Hard::groupMachine(cmMachine *machine) {
    cm *p = cm::thecm;
    if (p == nullptr || machine == nullptr) return;
    dprintfx(D_PERF, "grouping machine %s entered \n", machine->name().chars());
    CM_MACHINE_LOCK(machine);
    Hashtable<int, cmMachineGroup *> &table = p->_machine_groups;
    Semaphore &table_lock = p->globalMachineGroup_lock;

    cmMachineGroup *old = machine->machineGroup();
    std::set<int> tried;
    bool placed = false;
    if (old != nullptr) {
        if (old->isIn(machine)) {
            // 1. Still a member: only its pending mark goes.
            group_lock(old);
            old->unsetPending(machine);
            group_unlock(old);
            machine->cleanAllSummary();
            CM_MACHINE_UNLOCK(machine);
            dprintfx(D_PERF, "grouping machine %s exiting.\n", machine->name().chars());
            return;
        }
        old->get_ref("Hard::groupMachine, 1_isIn, begin of mg reuse protection..");
        group_lock(old);
        old->delMachine(machine);
        group_unlock(old);
        tried.insert(old->id());
    }

    // 2. Another group that matches.
    CV_READ_LOCK(table_lock, "globalMachineGroup_lock, canGroup others?");
    for (auto it = table.begin(); it != table.end() && !placed; ++it) {
        cmMachineGroup *g = it.value();
        if (g == nullptr || (old != nullptr && it.key() == old->id())) continue;
        tried.insert(it.key());
        if (g->canGroup(machine)) {
            add_to(g, machine);
            placed = true;
        }
    }
    CV_UNLOCK(table_lock, "globalMachineGroup_lock, canGroup others?");

    // 3. The group left behind: out of the table when empty; a candidate
    // for reuse when nothing took the machine.
    cmMachineGroup *reuse = nullptr;
    int reuse_id = -1;
    if (old != nullptr) {
        CV_WRITE_LOCK(table_lock, "globalMachineGroup_lock, current group reusable?");
        group_lock_shared(old);
        const int count = old->countAll();
        const int id = old->id();
        group_unlock(old);
        cmMachineGroup **listed = table.lookup(id);
        if (count == 0 && listed != nullptr && *listed == old) {
            table.erase(id);
            // Still held by the reference of step 1.
            if (!placed) {
                reuse = old;
                reuse_id = id;
            }
            old->rel_ref("Hard::groupMachine, 2.2_regroup, remove from global machine group path.");
        }
        CV_UNLOCK(table_lock, "globalMachineGroup_lock, current group reusable?");
    }

    // 4. A group made meanwhile by another report, the emptied group, or a
    // new one.
    if (!placed) {
        CV_WRITE_LOCK(table_lock, "globalMachineGroup_lock, try reuse/new.");
        std::vector<int> candidates;
        for (auto it = table.begin(); it != table.end(); ++it)
            if (tried.count(it.key()) == 0) candidates.push_back(it.key());
        std::sort(candidates.begin(), candidates.end());
        for (int id : candidates) {
            cmMachineGroup **g = table.lookup(id);
            if (g == nullptr || *g == nullptr)
                cvexcept(
                    "Assertion failed: machine group %d not in the machine group table, file %s, line %d\n",
                    id, __FILE__, __LINE__);
            if ((*g)->canGroup(machine)) {
                add_to(*g, machine);
                placed = true;
                break;
            }
        }
        if (!placed) {
            cmMachineGroup *g = nullptr;
            if (reuse != nullptr && reuse->id() == reuse_id && reuse->countAll() == 0)
                g = reuse;
            else
                g = new cmMachineGroup();
            // The signature is the machine's (a reused group takes it anew).
            g->init(*machine);
            add_to(g, machine);
            table.insert(g->id(), g);
            g->get_ref(
                "Hard::groupMachine, 2.2_regroup, new/reuse a mg, add it to/back global machine group path.");
        }
        CV_UNLOCK(table_lock, "globalMachineGroup_lock, try reuse/new.");
    }

    // 5.-6.
    if (old != nullptr) old->rel_ref("Hard::groupMachine, 2_group, end of mg reuse protection.");
    machine->cleanAllSummary();
    CM_MACHINE_UNLOCK(machine);
    dprintfx(D_PERF, "grouping machine %s exiting.\n", machine->name().chars());
}
