// The partition an advance reservation on the Vel Quon machine holds: the
// placement of steps run in reservation mode (1) on the step the
// reservation is made for, or on a temporary step built from a c-node
// count or from the reservation's present partition. Nothing is created
// in the control system here; the caller keeps the description.
//
// Locks: the step's write lock around the placement, which takes
// "vq_machine.lock" and "vq_part_manager.lock" itself; the temporary
// partition entry named after a reservation is made and removed under
// those two locks, never held across the placement.
#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/Placement.h"
#include "cm/sched/Scheduler.h"
#include "cm/vq/cmVq.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/StepVars.h"

namespace {

const char *kSel = "RES: selectVelQuonResourcesForReservation: ";

// Yields null when there is no negotiator object or when its scheduler is of another type, so
// callers have to test the result.
Hard *backfill() {
    cm *p = cm::thecm;
    return p ? dynamic_cast<Hard *>(p->_scheduler) : nullptr;
}

// The reservation's partition under the reservation's id in the manager
// (true), or nothing (false, the entry removed again).
bool enter_reserved_partition(const string &name, cmReservation *existing) {
    cm *p = cm::thecm;
    cmVqMachine *m = p->_vq_machine;
    cmVqPartitionManager *pm = p->_vq_partition_manager;
    CV_WRITE_LOCK(&m->lock, "vq_machine.lock");
    CV_WRITE_LOCK(&pm->lock, "vq_part_manager.lock");
    // getPartition supplies the entry under the reservation's id and the reservation's partition
    // is copied into it, so the placement can find it by name. A failed copy removes the entry
    // before the locks go. The machine and the manager are not tested here; the caller has done
    // that.
    cmVqPartition *part = pm->getPartition(name);
    const bool ok = part->initializeFromVqPartition(existing->_vq_partition);
    if (!ok) {
        dprintfx(D_RESERVATION, "%sunable to initialize partition from existing reservation\n", kSel);
        pm->removePartition(name);
    }
    CV_UNLOCK(&pm->lock, "vq_part_manager.lock");
    CV_UNLOCK(&m->lock, "vq_machine.lock");
    return ok;
}

// Undoes enter_reserved_partition after the placement. It is called with the step's write lock
// held, and taking the machine's lock and then the manager's keeps the nesting order.
void remove_entry(const string &name) {
    cm *p = cm::thecm;
    CV_WRITE_LOCK(&p->_vq_machine->lock, "vq_machine.lock");
    CV_WRITE_LOCK(&p->_vq_partition_manager->lock, "vq_part_manager.lock");
    p->_vq_partition_manager->removePartition(name);
    CV_UNLOCK(&p->_vq_partition_manager->lock, "vq_part_manager.lock");
    CV_UNLOCK(&p->_vq_machine->lock, "vq_machine.lock");
}

// The count is passed apart from the list because the two can differ: for I/O nodes the caller
// gives the partition's ionodeCount, while the names printed are those in the list.
void log_list(const char *what, const Vector<string> &list, int count) {
    dprintfx(D_RESERVATION, "RES: %s = %d\n", what, count);
    for (int i = 0; i < list.size(); ++i) dprintfx(D_RESERVATION, "RES: %s\n", list[i].chars());
}

}  // namespace

void vqDescribeReservationPartition(cmReservation *r) {
    if (!r) return;
    cmVqPartition *p = r->_vq_partition;
    // The base class has a _vq_partition of its own, a string, which the pointer of the same name
    // in cmReservation hides. Going through the base pointer is what makes the assignment below
    // reach the string.
    Reservation *rec = r;
    rec->_vq_cnodes = p ? p->size : 0;
    rec->_vq_connection = p ? p->connection : 2;
    // Both lists are emptied before the null test, so a reservation that lost its partition does
    // not keep the old description. A shape is written when x is above 0, and otherwise stays
    // empty.
    rec->_vq_shape.clear();
    rec->_vq_bps.clear();
    rec->_vq_partition = p ? p->partitionId : string("");
    if (!p) return;
    if (p->shape.x() > 0) {
        rec->_vq_shape.insert(p->shape.x());
        rec->_vq_shape.insert(p->shape.y());
        rec->_vq_shape.insert(p->shape.z());
    }
    for (int i = 0; i < p->bpList.size(); ++i) rec->_vq_bps.insert(p->bpList[i]);
}

// Builds a job with one step that exists just for a placement. The ids are derived from the name:
// "fake_res_step" gives job "fake_res_step.0" and step "fake_res_step.0.0". The references taken
// on both are released by destroyVelQuonReservationStep, which has to be called once for each step
// made here.
cmStep *allocateVelQuonReservationStep(string &name, int duration) {
    cmJob *job = static_cast<cmJob *>(cm::allocJob());
    job->set_name(name);
    job->set_id(name + ".0");
    cmStep *step = static_cast<cmStep *>(cm::allocStep());
    step->set_id(job->id() + ".0");
    step->set_stepType(cmStep::JOB_TYPE_VELQUON);
    step->_job_type = cmStep::JOB_TYPE_VELQUON;
    StepVars *sv = step->stepVars();
    sv->_wall_clock_limit.set_hard(duration);
    sv->_wall_clock_limit.set_soft(duration);
    // The default class: the base partitions every job may use.
    sv->_step_class = "No_Class";
    step->_reservation_id = name;
    job->addStep(step);
    job->get_ref("allocateVelQuonReservationStep");
    step->get_ref("allocateVelQuonReservationStep");
    return step;
}

void destroyVelQuonReservationStep(cmStep *step) {
    if (!step) return;
    // The job is reached through the step, so its reference is released first, while the step is
    // still held.
    if (Job *job = step->job()) job->rel_ref("allocateVelQuonReservationStep");
    step->rel_ref("allocateVelQuonReservationStep");
}

// Places the step in reservation mode and returns the partition with a reference that the caller
// must release, or null if nothing fits. The step's limit and reservation id are changed for the
// placement and put back before the return. who_can_reserve is only logged.
cmVqPartition *selectVelQuonResourcesForReservation(cmStep *step, int begin, int end, cmReservation *existing,
                                                    int who_can_reserve) {
    if (!step) {
        dprintfx(D_RESERVATION, "%sInvalid input: cm_step == NULL\n", kSel);
        return nullptr;
    }
    if (step->jobType() != cmStep::JOB_TYPE_VELQUON) {
        dprintfx(D_RESERVATION, "%sInvalid input: %s is not a velquon step.\n", kSel, step->id().chars());
        return nullptr;
    }
    cm *p = cm::thecm;
    Hard *hard = backfill();
    if (!p || !p->_vq_machine || !p->_vq_partition_manager || !hard) {
        dprintfx(D_RESERVATION, "%sstep %s can not be scheduled - not enough velquon resources.\n", kSel,
                 step->id().chars());
        return nullptr;
    }
    dprintfx(D_RESERVATION, "%sLook for resources to run %s\n", kSel, step->id().chars());
    dprintfx(D_RESERVATION, "%swho_can_reserve = %d, begin_time = %d, end_time = %d\n", kSel, who_can_reserve,
             begin, end);
    if (existing)
        dprintfx(D_RESERVATION, "%sexisting_res->reservation_id = %s\n", kSel, existing->id().chars());
    // 3. The reservation's own partition, checked in its new window.
    const string name = step->stepVars()->seldom()._vq_partition;
    // True when the step asks for a partition named like the reservation itself. With reservation
    // "r.1" and a step requesting partition "r.1", a temporary entry of that name is made; a step
    // asking for a size leaves the manager's entries as they are.
    const bool entered = existing && existing->id() == name;
    if (entered && !enter_reserved_partition(name, existing)) return nullptr;

    CV_STEP_WRITE_LOCK(step);
    dprintfx(D_NEGOTIATE, "Computing resources for reservation.\n");
    StepVars *sv = step->stepVars();
    const int64_t savedLimit = sv->_wall_clock_limit.hard();
    const string savedReservation = step->_reservation_id;
    // The placement works with the step's wall clock limit, so it is set to the length of the
    // window: begin 1000 and end 4600 give 3600 seconds. The step's write lock keeps others from
    // seeing the borrowed values.
    sv->_wall_clock_limit.set_hard(end - begin);
    if (existing) step->_reservation_id = existing->id();
    Accumulator *acc = new Accumulator(1);
    cmVqPartition *chosen = nullptr;
    // A result other than -1 is not enough on its own: without a partition in the accumulator,
    // chosen stays null and the caller sees a failure.
    if (hard->schedule_velquon(step, acc, 1) == -1) {
        dprintfx(D_RESERVATION, "%sstep %s can not be scheduled - not enough velquon resources.\n", kSel,
                 step->id().chars());
    } else if (acc->partition) {
        chosen = acc->partition;
        // The caller's reference is taken before the accumulator's is released, so the count
        // cannot reach zero in between. The slot is then cleared, and the accumulator holds no
        // pointer to the partition when it is deleted.
        chosen->get_ref("selectVelQuonResourcesForReservation");
        if (!chosen->partitionId.empty() && chosen->size < 32 && chosen->ionodeList.size() > 0 &&
            !chosen->partitionIONodes.empty()) {
            cmVqIONode *ion = chosen->partitionIONodes[0];
            // For a partition below 32 c-nodes the first I/O node name is rewritten to include its
            // node card: card "A" and I/O node "B" become "A-B". The other names are left alone.
            chosen->ionodeList[0] = ion->nodeCardId + "-" + ion->ionodeId;
        }
        acc->partition->rel_ref("Accumulator");
        acc->partition = nullptr;
    }
    // 7.-8.
    if (entered) remove_entry(name);
    sv->_wall_clock_limit.set_hard(savedLimit);
    step->_reservation_id = savedReservation;
    delete acc;
    if (chosen) {
        dprintfx(D_RESERVATION, "%ssize = %d  shape = %dx%dx%d\n", kSel, chosen->size, chosen->shape.x(),
                 chosen->shape.y(), chosen->shape.z());
        dprintfx(D_RESERVATION, "%s%d VQ c-nodes have been selected - partition ID:%s.\n", kSel, chosen->size,
                 chosen->partitionId.chars());
        log_list("BPCount", chosen->bpList, chosen->bpList.size());
        log_list("wireCount", chosen->wireList, chosen->wireList.size());
        log_list("nodeCardCount", chosen->nodeCardList, chosen->nodeCardList.size());
        log_list("ionodeCount", chosen->ionodeList, chosen->ionodeCount);
        dprintfx(D_RESERVATION, "RES: switchCount = %d\n", (int)chosen->switchList.size());
    }
    CV_STEP_UNLOCK(step);
    return chosen;
}

// Takes either a c-node count or an existing reservation that has a partition. An existing
// reservation without one is refused even when a count is given.
cmVqPartition *selectVelQuonResourcesForReservation(int cnodes, int begin, int end, cmReservation *existing,
                                                    int who_can_reserve) {
    if (!existing && cnodes <= 0) {
        dprintfx(D_RESERVATION, "%sInvalid input: number_of_cnodes = %d and existing_res == NULL\n", kSel,
                 cnodes);
        return nullptr;
    }
    if (existing && !existing->_vq_partition) {
        dprintfx(D_RESERVATION, "%sInvalid input: existing_res->getReservationVqPartition() == NULL\n", kSel);
        return nullptr;
    }
    if (cnodes > 0) dprintfx(D_RESERVATION, "%sLook to reserve at least %d c-nodes.\n", kSel, cnodes);
    dprintfx(D_RESERVATION, "%swho_can_reserve = %d, begin_time = %d, end_time = %d\n", kSel, who_can_reserve,
             begin, end);
    string name("fake_res_step");
    cmStep *step = allocateVelQuonReservationStep(name, end - begin);
    if (existing) {
        step->_reservation_id = existing->id();
        dprintfx(D_RESERVATION, "%sexisting_res->reservation_id = %s\n", kSel, existing->id().chars());
    }
    // Without a count the step requests the reservation's id as its partition, which is the match
    // that makes the other overload enter the temporary copy. With a count it requests a size, and
    // existing merely lends its reservation id.
    if (cnodes <= 0)
        step->stepVars()->seldomPart()._vq_partition = existing->id();
    else
        step->stepVars()->seldomPart()._vq_size = cnodes;
    cmVqPartition *chosen = selectVelQuonResourcesForReservation(step, begin, end, existing, who_can_reserve);
    // The temporary step can go at once: the chosen partition carries its own reference.
    destroyVelQuonReservationStep(step);
    return chosen;
}
