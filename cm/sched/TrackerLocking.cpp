// The resource tracker's machine marks, machine locks, locking wrappers and
// reservation charges (see PreemptResourcesTracker.h).
//
// Lock order wherever several are taken: the step's lock (read for the
// plain step forms, write for the extra forms: the starting step, then its
// preempt-pending steps), then the machines' locks in node order and,
// within a node, machine-list order (list or tree order for reservations);
// released in reverse order. A machine that serves several nodes of one
// step is locked once: its lock is not recursive. The step forms then take
// the machine-line lock ("vq_machine.lock", write) on a cluster with the
// machine line, for the whole charge: it reaches the step's partition.
//
// A reservation or allocation with a partition charges the partition's
// components in the machine line's model (the Vel Quon machine), under the
// model's lock taken after the machines' locks; on a cluster without the
// model it charges nothing and still locks and releases its machines.
#include <algorithm>

#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/vq/cmVq.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/VirtualSpaces.h"

typedef PreemptResourcesTracker PRT;

namespace {

const char *const kMachineLock = "cm_machine";

void lock_machine(cmMachine *m, const char *fn) { cv_lock_write(m->machine_lock, kMachineLock, fn); }
void unlock_machine(cmMachine *m, const char *fn) { cv_lock_release(m->machine_lock, kMachineLock, fn); }

// The machines of the reservation's reserved-machine tree, in tree order.
std::vector<cmMachine *> reserved_machines(cmReservation *r) {
    std::vector<cmMachine *> out;
    for (void *e = r->machines.path().locate_first(); e != nullptr; e = r->machines.path().locate_next())
        out.push_back(static_cast<cmMachine *>(e));
    return out;
}

// The reservation occupancy amount of each machine charged with exactly 1.
void charge_occupancy(const std::vector<cmMachine *> &machines, bool take, bool real) {
    for (cmMachine *m : machines) {
        m->reservation_use.resetRequirement();
        if (m->reservation_use.getAmountRequirement() < 1) m->reservation_use.increaseRequirement(1);
        if (real) {
            if (take)
                m->reservation_use.decreaseRealResourcesByRequirements();
            else
                m->reservation_use.increaseRealResourcesByRequirements();
        } else if (take) {
            m->decreaseVirtualResourcesByRequirements(RESERVED_MACHINE);
        } else {
            m->increaseVirtualResourcesByRequirements(RESERVED_MACHINE);
        }
    }
}

// The machine-line lock for writing, after the machines' locks, on a
// cluster with the machine line (a step's charge reaches its partition).
void lock_line(cmVqMachine *vq) {
    if (vq != nullptr) CV_WRITE_LOCK(&vq->lock, "vq_machine.lock");
}
void unlock_line(cmVqMachine *vq) {
    if (vq != nullptr) CV_UNLOCK(&vq->lock, "vq_machine.lock");
}

void with_step_lock(cmStep *step, bool write, void (*charge)(cmStep *, PRT::_backfill_preempt_method),
                    PRT::_backfill_preempt_method method) {
    if (write)
        CV_STEP_WRITE_LOCK(step);
    else
        CV_STEP_READ_LOCK(step);
    PRT::lockMachinesOf(step, nullptr, false);
    cmVqMachine *vq = PRT::machineLine();
    lock_line(vq);
    charge(step, method);
    unlock_line(vq);
    PRT::unlockMachinesOf(step);
    CV_STEP_UNLOCK(step);
}

void take_virtual(cmStep *s, PRT::_backfill_preempt_method m) {
    PRT::decreaseVirtualResourcesBy(s, m, false);
}
void give_virtual(cmStep *s, PRT::_backfill_preempt_method m) {
    PRT::increaseVirtualResourcesBy(s, m, false);
}

void extra_locked(StartingCMStepContainer *c, PRT::_backfill_preempt_method method, cmStep *held, bool take) {
    cmStep *s = c->step;
    if (s != held) CV_STEP_WRITE_LOCK(s);
    c->lock_p_steps(held);
    PRT::lockMachinesOf(s, nullptr, false);
    cmVqMachine *vq = PRT::machineLine();
    lock_line(vq);
    if (take)
        PRT::decreaseVirtualResourcesByExtra(c, method);
    else
        PRT::increaseVirtualResourcesByExtra(c, method);
    unlock_line(vq);
    PRT::unlockMachinesOf(s);
    c->unlock_p_steps(held);
    if (s != held) CV_STEP_UNLOCK(s);
}

// The reserved partition's components charged (take) or given back, in the
// real amounts (real) or the current window; nothing without the model.
void charge_partition(cmVqPartition *partition, bool take, bool real) {
    cmVqMachine *vq = PRT::machineLine();
    if (vq == nullptr) return;
    CV_WRITE_LOCK(&vq->lock, "vq_machine.lock");
    if (real) {
        if (take)
            vq->decreaseRealResourcesByReservedPartition(partition);
        else
            vq->increaseRealResourcesByReservedPartition(partition);
    } else if (take) {
        vq->decreaseVirtualResourcesByReservedPartition(partition);
    } else {
        vq->increaseVirtualResourcesByReservedPartition(partition);
    }
    CV_UNLOCK(&vq->lock, "vq_machine.lock");
}

void allocation_locked(ReservationAllocation *a, bool take) {
    const VirtualSpaceTable &vs = virtual_spaces();
    dprintfx(D_NEGOTIATE, take ? "BF PR: VR -V%d..%d(%s)\n" : "BF PR: VR +V%d..%d(%s)\n", vs.rangeFirst,
             vs.rangeLast, a->reservation_id.chars());
    PRT::lockMachinesOf(a->machine_list);
    if (a->partition == nullptr) {
        if (take)
            PRT::decreaseVirtualResourcesBy(a->machine_list);
        else
            PRT::increaseVirtualResourcesBy(a->machine_list);
    } else {
        charge_partition(a->partition, take, false);
    }
    PRT::unlockMachinesOf(a->machine_list);
}

void reservation_real(cmReservation *r, bool take) {
    if (r == nullptr || virtual_spaces().rangeLast < 0) return;
    const std::vector<cmMachine *> list = reserved_machines(r);
    dprintfx(D_NEGOTIATE, take ? "BF PR: VR -R..V%d(%s)\n" : "BF PR: VR +R..V%d(%s)\n",
             virtual_spaces().rangeLast, r->id().chars());
    PRT::lockMachinesOf(list);
    if (r->_vq_partition == nullptr)
        charge_occupancy(list, take, true);
    else
        charge_partition(r->_vq_partition, take, true);
    PRT::unlockMachinesOf(list);
}

}  // namespace

void PreemptResourcesTracker::markMachinesOf(cmStep *step) {
    for (const cmStep::Placement &p : step->placements()) p.machine->preempt_mark = 1;
}

void PreemptResourcesTracker::unmarkMachinesOf(cmStep *step) {
    for (const cmStep::Placement &p : step->placements()) p.machine->preempt_mark = 0;
}

void PreemptResourcesTracker::lockMachinesOf(cmStep *step, Hashtable<string, cmMachine *> *table,
                                             bool coscheduled) {
    if (table == nullptr && coscheduled) return;
    for (cmStep *s : chargedSteps(step, coscheduled)) {
        for (cmMachine *m : machinesOf(s)) {
            if (table == nullptr) {
                lock_machine(m, __PRETTY_FUNCTION__);
                continue;
            }
            if (table->contains(m->name())) continue;
            lock_machine(m, __PRETTY_FUNCTION__);
            table->insert(m->name(), m);
        }
    }
}

void PreemptResourcesTracker::unlockMachinesOf(cmStep *step) {
    for (cmMachine *m : machinesOf(step)) unlock_machine(m, __PRETTY_FUNCTION__);
}

void PreemptResourcesTracker::unlockMachinesOf(Hashtable<string, cmMachine *> *table) {
    if (table == nullptr) return;
    for (auto it = table->begin(); it != table->end(); ++it) unlock_machine(it.value(), __PRETTY_FUNCTION__);
}

void PreemptResourcesTracker::lockMachinesOf(const std::vector<cmMachine *> &machines) {
    for (cmMachine *m : machines) lock_machine(m, __PRETTY_FUNCTION__);
}

void PreemptResourcesTracker::unlockMachinesOf(const std::vector<cmMachine *> &machines) {
    for (cmMachine *m : machines) unlock_machine(m, __PRETTY_FUNCTION__);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep *step,
                                                                    _backfill_preempt_method method) {
    with_step_lock(step, false, take_virtual, method);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep *step,
                                                                    _backfill_preempt_method method) {
    with_step_lock(step, false, give_virtual, method);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer *c,
                                                                         _backfill_preempt_method method,
                                                                         cmStep *held) {
    extra_locked(c, method, held, true);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer *c,
                                                                         _backfill_preempt_method method,
                                                                         cmStep *held) {
    extra_locked(c, method, held, false);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer *c,
                                                                         cmStep *held) {
    extra_locked(c, static_cast<_backfill_preempt_method>(c->method), held, true);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer *c,
                                                                         cmStep *held) {
    extra_locked(c, static_cast<_backfill_preempt_method>(c->method), held, false);
}

void PreemptResourcesTracker::decreaseVirtualResourcesBy(const std::vector<cmMachine *> &machines) {
    const VirtualSpaceTable &vs = virtual_spaces();
    if (vs.rangeFirst > vs.rangeLast) return;
    charge_occupancy(machines, true, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesBy(const std::vector<cmMachine *> &machines) {
    const VirtualSpaceTable &vs = virtual_spaces();
    if (vs.rangeFirst > vs.rangeLast) return;
    charge_occupancy(machines, false, false);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(ReservationAllocation *allocation) {
    allocation_locked(allocation, true);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(ReservationAllocation *allocation) {
    allocation_locked(allocation, false);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmReservation *r) {
    if (r == nullptr) return;
    const VirtualSpaceTable &vs = virtual_spaces();
    dprintfx(D_NEGOTIATE, "BF PR: VR -V%d..%d(%s)\n", vs.rangeFirst, vs.rangeLast, r->id().chars());
    const std::vector<cmMachine *> list = reserved_machines(r);
    lockMachinesOf(list);
    if (r->_vq_partition == nullptr)
        decreaseVirtualResourcesBy(list);
    else
        charge_partition(r->_vq_partition, true, false);
    unlockMachinesOf(list);
}

void PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(cmReservation *r) {
    reservation_real(r, true);
}

void PreemptResourcesTracker::increaseRealResourcesWithLockingBy(cmReservation *r) {
    reservation_real(r, false);
}
