// The Vel Quon machine at the start of a pass (and of a reservation's
// selection): the scheduling model made current from the control system,
// its partitions and jobs reloaded, every machine-line step tied to its
// partition, the partitions of reservations and of steps being started
// charged, partitions going away credited, the reusable partitions weighed
// by the idle steps and given back to the pass, and the fair-share c-node
// count kept up to date.
//
// Locks, in this order when nested: a step's lock, "JobStartPreemptCollection",
// "vq_machine.lock", the manager's lock ("vq_manager.lock"), "vq_part_manager.lock";
// "global_steppath", "global_reservation_path.lock" and "idle_queue.lock" alone.
#include <cfloat>
#include <ctime>

#include "cm/core/cm.h"
#include "cm/fairshare/cmFairShare.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/Scheduler.h"
#include "cm/vq/cmVq.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/FairShare.h"
#include "cvapi/model/VirtualSpaces.h"

namespace {

const char *kFn = "void Hard::initializeVelQuonResources(string*)";

// The linear search makes a second insert of the same pointer a no-op and keeps first-seen order.
// The lists built with it are later charged or credited entry by entry, so a duplicate would count
// one partition's amounts twice.
void insert_once(std::vector<cmVqPartition *> &v, cmVqPartition *p) {
    for (cmVqPartition *q : v)
        if (q == p) return;
    v.push_back(p);
}

// Whether the job queue daemons have resent their steps since this
// negotiator started: one has reported and none is still sending.
bool steps_resent(cm *p) {
    bool up = false, sending = false;
    CV_READ_LOCK(p->update_machine_number_lock, "Update MachineNumber lock");
    for (int i = 0; i < p->_machines_by_index.size(); ++i) {
        cmMachine *m = p->_machines_by_index[i];
        // Null index slots and machines without SCHEDD_UP are passed over, so a daemon that is
        // down does not hold the answer back. With no daemon up the result is false: nobody has
        // reported yet.
        if (!m || !m->testFlag(cmMachine::SCHEDD_UP)) continue;
        up = true;
        if (m->testFlag(cmMachine::SEND_ALL_ACTIVE)) sending = true;
    }
    CV_UNLOCK(p->update_machine_number_lock, "Update MachineNumber lock");
    return up && !sending;
}

// Recomputes the shared fair-share figures under figures_lock, and returns early when the c-node
// total has not changed. A null machine counts as 0 c-nodes; base partitions of 8x8x8 on a machine
// with 4 of them give 8 * 8 * 8 * 4 = 2048.
void update_fair_share(cmVqMachine *m) {
    const int total = m ? m->bpSize.x() * m->bpSize.y() * m->bpSize.z() * m->bpCount() : 0;
    std::lock_guard<std::mutex> hold(cmFairShare::figures_lock);
    if (total == cmFairShare::number_of_VQ_cnodes) return;
    const int old_total = cmFairShare::number_of_VQ_cnodes;
    cmFairShare::number_of_VQ_cnodes = total;
    CvCluster *cl = CvConfigTree::cluster();
    if (!cl) return;
    // The settings the configuration installed.
    if (!FairShare::isOn) return;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: number_of_VQ_cnodes has been changed from %d to %d.\n", kFn,
             old_total, total);
    const double old = cmFairShare::cnode_seconds_per_share;
    const int shares = cl->fair_share_total_shares();
    // The cast makes the whole product a double, so a large machine with a long interval cannot
    // overflow an int. For example, total 2048 and interval 24 give 2048 * 24 * 1200 = 58982400,
    // and with 100 shares 589824 per share. Zero shares yield DBL_MAX instead of a division by
    // zero.
    const double effective = total * static_cast<double>(cl->fair_share_interval()) * 1200.0;
    const double per_share = shares != 0 ? effective / shares : DBL_MAX;
    cmFairShare::cnode_seconds_per_share = per_share;
    if (per_share != old)
        dprintfx(D_FAIRSHARE,
                 "FAIRSHARE: %s: cnode_seconds_per_share has changed from %.9g seconds to %.9g seconds; "
                 "total_effective_cnode_seconds = %.9g seconds.\n",
                 kFn, old, per_share, shares != 0 ? effective : 0.0);
}

}  // namespace

// The numbered stages depend on their order: steps are tied to partitions loaded before them, and
// charges are made on a machine model already reloaded. reservationId may be null; when it is set,
// the reservation of that id is left out of the charge, so its own partition does not stand in the
// way of a new selection. The caller must not hold the locks taken here, except the collection
// lock when _vq_collection_held is set.
void Hard::initializeVelQuonResources(string *reservationId) {
    cm *p = cm::thecm;
    CvCluster *cl = CvConfigTree::cluster();
    if (!p || !cl || !cl->vq_enabled()) return;
    // 1.
    JobStartPreemptCollection *jspc = JobStartPreemptCollection::theInstance();
    cmVqManager *mgr = p->_vq_manager;
    cmVqMachine *m = p->_vq_machine;
    cmVqPartitionManager *pm = p->_vq_partition_manager;
    if (!mgr || !m || !pm) {
        dprintfx(D_ALWAYS, "VQ: ERROR - VelQuon is enabled but not configured properly.\n");
        // The early exits still refresh the fair-share count, so it follows the machine even when
        // the rest of the setup is skipped. m may be null here, which sets the count to 0.
        update_fair_share(m);
        return;
    }
    dprintfx(D_PERF_DETAIL, "initializeVelQuonResources: Entered\n");
    // 4.
    CV_WRITE_LOCK(&m->lock, "vq_machine.lock");
    const int loaded = mgr->loadResources(m, VQ_SETUP_SCHEDULING);
    CV_UNLOCK(&m->lock, "vq_machine.lock");
    // A failed load stops before any step, partition or reservation is touched, so the later
    // stages do not run on a model that was not loaded.
    if (loaded != 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR on loading VelQuon resources (code=%d)\n", loaded);
        update_fair_share(m);
        dprintfx(D_PERF_DETAIL, "initializeVelQuonResources: Exiting(%d)\n", __LINE__);
        return;
    }
    // 5.
    CV_WRITE_LOCK(&m->lock, "vq_machine.lock");
    mgr->readBPDrainFile(m);
    mgr->cleanPartitionData(m);
    CV_UNLOCK(&m->lock, "vq_machine.lock");

    // 6. The machine-line steps.
    std::vector<cmStep *> steps;
    Vector<string> ids;
    CV_READ_LOCK(p->global_steppath.lock(), "global_steppath");
    BTreeManager<cmStep, string>::Path path(0, 5);
    p->global_steppath.do_scan(
        path,
        [](cmStep *s, void *a, void *) {
            if (s->jobType() != cmStep::JOB_TYPE_VELQUON) return;
            // The reference is taken while the tree is locked, because the steps are used long
            // after that lock is dropped. Each one is given back at the end of the tying loop.
            s->get_ref("Hard::initializeVelQuonResources");
            static_cast<std::vector<cmStep *> *>(a)->push_back(s);
        },
        &steps);
    CV_UNLOCK(p->global_steppath.lock(), "global_steppath");
    Vector<int> dbJobs, jobStates;
    for (cmStep *s : steps) {
        // ids, dbJobs and jobStates run parallel to steps: index i means the same step in all
        // four. The -1 marks a step without a job id and is tested again when the step is tied, so
        // neither the order nor the length may change in between.
        ids.insert(s->id());
        dbJobs.insert(-1);
        jobStates.insert(0);
    }

    // 7.
    CV_READ_LOCK(&m->lock, "vq_machine.lock");
    // The partition manager is locked for writing inside the machine's lock, in the nesting order
    // given at the top. steps_resent takes the machine-number lock as well while both are held.
    CV_WRITE_LOCK(&pm->lock, "vq_part_manager.lock");
    pm->loadPartitions();
    // Once true it stays: later daemons' steps are tied as they come.
    if (!pm->stepsResent) pm->stepsResent = steps_resent(p);
    CV_UNLOCK(&pm->lock, "vq_part_manager.lock");
    CV_UNLOCK(&m->lock, "vq_machine.lock");

    // 8.
    CV_WRITE_LOCK(&mgr->lock, "vq_manager.lock");
    mgr->loadJobs(ids, dbJobs, jobStates);
    CV_UNLOCK(&mgr->lock, "vq_manager.lock");

    // 9. Each step tied to its partition again.
    for (size_t i = 0; i < steps.size(); ++i) {
        cmStep *s = steps[i];
        CV_STEP_WRITE_LOCK(s);
        CV_WRITE_LOCK(&pm->lock, "vq_part_manager.lock");
        cmVqPartition *part = s->vqPartition();
        bool tie = true;
        // A pointer to a partition known to the control system is dropped and looked up again by
        // id below, so a step whose id no longer leads to a partition ends up with none. A planned
        // partition has nothing to look up, so its link stays and the step is skipped.
        if (part && part->existsInControlSystem)
            s->vqPartition(nullptr);
        else if (part)
            tie = false;  // planned only: kept as it is
        part = nullptr;
        // A step that ended keeps the id it ran on: only running ones are tied.
        if (tie && !s->_vq_partition_id.empty() && s->isRunningLike()) {
            const string id = s->_vq_partition_id;
            part = pm->findPartition(id);
            dprintfx(D_FULLDEBUG,
                     "VQ: step's assigned partition id = %s; it is %sin the cmVqPartitionManager\n",
                     id.chars(), part ? "" : "not ");
            if (!part) {
                // An id the manager does not hold gets a new entry, which is then loaded. If the
                // load fails the entry is removed again, so that no empty partition stays behind
                // under that id, and the step remains untied.
                part = pm->getPartition(id);
                if (part->loadResources() != 0) {
                    dprintfx(
                        D_FULLDEBUG,
                        "VQ: ERROR in %s: cannot load step's %s partition %s. Maybe it is not in database.\n",
                        kFn, s->id().chars(), id.chars());
                    dprintfx(D_FULLDEBUG, "VQ: partition %s was not found in database.\n", id.chars());
                    pm->removePartition(id);
                    part = nullptr;
                }
            }
            if (part) {
                // The step keeps its own copy of state, size and shape beside the pointer. The
                // link is set in both directions, step to partition and partition to step, while
                // both the step and the manager are locked.
                s->_vq_partition_state = part->partitionState;
                s->_vq_partition_size = part->size;
                s->noteVqPartitionShape(*part);
                s->vqPartition(part);
                part->step = s;
                if (dbJobs[(int)i] != -1) {
                    s->_vq_db_job_id = dbJobs[(int)i];
                    s->_vq_db_job_state = rm_to_VqJobState_t(jobStates[(int)i]);
                }
                dprintfx(D_FULLDEBUG, "VQ: step %s assigned to partition %s\n", s->id().chars(), id.chars());
            }
        }
        CV_UNLOCK(&pm->lock, "vq_part_manager.lock");
        CV_STEP_UNLOCK(s);
        // Released after the step's lock is dropped, since this may be the last reference and the
        // lock belongs to the step.
        s->rel_ref("Hard::initializeVelQuonResources");
    }

    // 10. The partitions reservations hold.
    std::vector<cmVqPartition *> reserved;
    CV_READ_LOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
    {
        // The scan callback captures nothing, so the output list and the id to skip travel through
        // its void pointer. The struct lives on this stack frame, which is enough because the scan
        // ends before the block does.
        struct Walk {
            std::vector<cmVqPartition *> *reserved;
            string *skip;
        } w{&reserved, reservationId};
        BTreeManager<cmReservation, string>::Path rpath(0, 5);
        p->global_reservation_path.do_scan(
            rpath,
            [](cmReservation *r, void *a, void *) {
                Walk *w = static_cast<Walk *>(a);
                if (w->skip && r->id() == *w->skip) return;
                // A recurring reservation holds its partition through its
                // current occurrence (the record itself stays WAITING),
                // unless that occurrence is left out of scheduling for now.
                cmReservation *at = r;
                if (r->isRecurring() && !r->_is_occurrence) {
                    at = r->_current_occurrence;
                    if (!at || !r->_include_first_occurrence) return;
                }
                dprintfx(D_RESERVATION, "%s: %s reservation: %s\n", kFn,
                         r->isRecurring() ? "Recurring" : "One time", r->id().chars());
                // An occurrence holds its own partition (an alternative
                // set may have been chosen for its start).
                if ((at->_state == cmReservation::SETUP || at->_state == cmReservation::ACTIVE) &&
                    at->_vq_partition) {
                    insert_once(*w->reserved, at->_vq_partition);
                    dprintfx(D_FULLDEBUG, "VQ: reservation %s assigned to partition %s\n", at->id().chars(),
                             at->_vq_partition->partitionId.chars());
                }
            },
            &w);
    }
    CV_UNLOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");

    // 11. The busy partitions charged.
    CV_WRITE_LOCK(&m->lock, "vq_machine.lock");
    CV_READ_LOCK(&mgr->lock, "cmVqManager.lock");
    CV_READ_LOCK(&pm->lock, "vq_part_manager.lock");
    mgr->setupPartitionData(pm);
    pm->reinitTerminatingAndAvailablePartitions();
    CV_UNLOCK(&pm->lock, "vq_part_manager.lock");
    CV_UNLOCK(&mgr->lock, "cmVqManager.lock");
    CV_UNLOCK(&m->lock, "vq_machine.lock");

    // 12. Without reuse every reusable partition is freed.
    if (!cl->vq_partition_reuse()) {
        std::vector<cmVqPartition *> reusable;
        CV_READ_LOCK(&pm->lock, "vq_part_manager.lock");
        pm->getReusablePartitions(reusable);
        // References are taken under the manager's lock so the partitions stay alive once it is
        // released. destroyPartition is then called without that lock, which is retaken briefly to
        // record each id as terminating.
        for (cmVqPartition *r : reusable) r->get_ref(kFn);
        CV_UNLOCK(&pm->lock, "vq_part_manager.lock");
        for (cmVqPartition *r : reusable) {
            r->destroyPartition();
            CV_WRITE_LOCK(&pm->lock, "vq_part_manager.lock");
            pm->addTerminatingAndAvailablePartition(r->partitionId);
            CV_UNLOCK(&pm->lock, "vq_part_manager.lock");
            r->rel_ref(kFn);
        }
    }

    // 13. The steps being started and the partitions in their way.
    std::vector<cmStep *> starting;
    std::vector<cmVqPartition *> freeing;
    // When the flag is set the caller already holds the collection lock and it is not taken a
    // second time. The same flag is tested at the unlock, so it must not change in between.
    if (!_vq_collection_held) CV_READ_LOCK(&jspc->lock(), "JobStartPreemptCollection");
    CV_WRITE_LOCK(&m->lock, "vq_machine.lock");
    for (StartingCMStepContainer *c : jspc->startingList) {
        cmStep *s = c->step;
        if (!s || s->jobType() != cmStep::JOB_TYPE_VELQUON || !s->vqPartition()) continue;
        starting.push_back(s);
        for (const string &name : s->_interfering_partitions) {
            CV_READ_LOCK(&pm->lock, "vq_part_manager.lock");
            cmVqPartition *q = pm->findPartition(name);
            CV_UNLOCK(&pm->lock, "vq_part_manager.lock");
            if (!q) continue;
            // A ready partition in the way of a starting step is destroyed here, and its state is
            // then reloaded because the next test depends on it. One that is already free holds
            // nothing to give back and is not added to the credits.
            if (q->partitionState == VQ_PARTITION_READY) {
                q->destroyPartition();
                q->loadResources();  // its state now
                CV_WRITE_LOCK(&pm->lock, "vq_part_manager.lock");
                pm->addTerminatingAndAvailablePartition(q->partitionId);
                CV_UNLOCK(&pm->lock, "vq_part_manager.lock");
            }
            if (q->partitionState != VQ_PARTITION_FREE) insert_once(freeing, q);
        }
    }
    // 14.
    CV_READ_LOCK(&pm->lock, "vq_part_manager.lock");
    // The ids recorded earlier are resolved to partitions; an id the manager no longer knows is
    // skipped. insert_once matters here because an interfering partition destroyed above is in
    // both lists.
    for (const string &name : pm->terminatingAndAvailablePartitions)
        if (cmVqPartition *q = pm->findPartition(name)) insert_once(freeing, q);
    for (cmVqPartition *q : freeing) {
        // Weight 1 lies below the 2 that the prescheduling gives a reusable partition no idle step
        // wants.
        q->reuseWeight = 1;
        q->update_reuse_weights();
    }
    CV_UNLOCK(&pm->lock, "vq_part_manager.lock");

    // 15. The present: partitions going away are free, those being booted
    // in use, the reserved ones taken from the real amounts.
    std::vector<cmVqPartition *> credit;
    for (cmVqPartition *q : freeing) {
        bool ofStarting = false;
        for (cmStep *s : starting)
            if (s->vqPartition() == q) ofStarting = true;
        // A partition of a starting step is charged below, so it must not be credited too. With
        // freeing = {A, B} and a step starting on B, the credit list is {A}, and B is charged.
        if (!ofStarting) credit.push_back(q);
    }
    VirtualSpaceTable &vs = virtual_spaces();
    const int first = vs.rangeFirst, last = vs.rangeLast;
    // The table is shared, so the range is saved, narrowed to slot 0 for the present, and put back
    // afterwards. Without the restore, later virtual amounts would be worked out for the present
    // alone.
    vs.rangeFirst = vs.rangeLast = 0;
    m->initializeRequirementsOnResources(nullptr);
    for (cmVqPartition *q : credit) {
        m->increaseRequirementsOnResourcesBy(q);
        dprintfx(D_NEGOTIATE, "VQ: +V0..0(vq_part=%s)\n", q->partitionId.chars());
    }
    m->increaseVirtualResourcesByRequirements(nullptr);
    // The requirements are cleared between the two rounds; otherwise the partitions just credited
    // would be subtracted again together with those of the starting steps.
    m->initializeRequirementsOnResources(nullptr);
    for (cmStep *s : starting) {
        m->increaseRequirementsOnResourcesBy(s->vqPartition());
        dprintfx(D_NEGOTIATE, "VQ: -V0..0(step=%s,vq_part=%s)\n", s->id().chars(),
                 s->vqPartition()->partitionId.chars());
    }
    m->decreaseVirtualResourcesByRequirements(nullptr);
    vs.rangeFirst = first;
    vs.rangeLast = last;
    for (cmVqPartition *q : reserved) m->decreaseRealResourcesByReservedPartition(q);
    CV_UNLOCK(&m->lock, "vq_machine.lock");
    if (!_vq_collection_held) CV_UNLOCK(&jspc->lock(), "JobStartPreemptCollection");

    // 16.
    preschedule_velquon_reusable_partitions(p->idle_steppath);
    CV_WRITE_LOCK(&m->lock, "vq_machine.lock");
    CV_READ_LOCK(&pm->lock, "vq_part_manager.lock");
    pm->increaseVirtualByReusablePartitions();
    CV_UNLOCK(&pm->lock, "vq_part_manager.lock");
    CV_UNLOCK(&m->lock, "vq_machine.lock");
    if (dprintf_flag_is_set(D_NEGOTIATE)) PreemptResourcesTracker::printVelQuonInventory();

    // 17.
    update_fair_share(m);
    dprintfx(D_PERF_DETAIL, "initializeVelQuonResources: Exiting(%d)\n", __LINE__);
}
