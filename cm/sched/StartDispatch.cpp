// The start and resume dispatch of the job-start collection: a step the
// backfill scheduler may start now is checked against its planned machines,
// its planned use is made real (ASSIGN_STEP for a start,
// ASSIGN_SUSPENDED_STEP for a resume), it is put on the availability
// timeline as a running step, and it is started (cm::start_step) or, when it
// was preempted by suspension, resumed (JobResume to its job queue daemon,
// the step in RESUME_PENDING).
//
// Threads: the negotiator thread, inside a pass or while step reports are
// applied, with the step's lock held by the caller (one member of a
// coschedule set at a time).
#include <ctime>

#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/AvailabilitySpace.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/SavedWindow.h"
#include "cm/sched/Scheduler.h"
#include "cm/tx/ScheddOrders.h"
#include "cm/vq/cmVq.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/model/VirtualSpaces.h"

typedef PreemptResourcesTracker PRT;

namespace {

bool scale_across_main() {
    CvCluster *cl = CvConfigTree::cluster();
    return cl != nullptr && cl->multicluster() && cl->scale_across_main();
}

// The step's messages get a text, under the messages lock.
void add_message(cmStep *step, const string &text) {
    step->_messages_lock.p();
    step->_schedule_messages += text;
    step->_messages_lock.v();
}

// A Vel Quon step's partition made ready in the control system before its
// start: the scheduler's partitions in its way removed, its own defined,
// given its users and owner and booted (or, when it exists, given the
// job's owner as its only user). False when the start cannot go on; the
// planned placement is then removed and the step's messages say why.
bool prepare_partition(cmStep *step, Hard *scheduler) {
    cm *p = cm::thecm;
    cmVqPartitionManager *pm = p ? p->_vq_partition_manager : nullptr;
    cmVqMachine *m = p ? p->_vq_machine : nullptr;
    cmVqPartition *P = step->vqPartition();
    if (!P) {
        dprintfx(D_ALWAYS, "VQ: ERROR in %s: velquon step's partition is NULL!\n", __PRETTY_FUNCTION__);
        if (scheduler) scheduler->virtual_unassign_step(step);
        return false;
    }
    CV_WRITE_LOCK(&pm->lock, "vq_part_manager.lock");
    for (const string &name : step->_interfering_partitions) {
        cmVqPartition *q = pm->getPartition(name);
        if (q->createdByScheduler) q->removePartition();
    }
    step->_interfering_partitions.clear();
    const string owner = step->job() ? step->job()->owner() : string("");
    enum { OK, E1, E2, E3 } error = OK;
    if (P->existsInControlSystem) {
        if (P->createdByScheduler && P->setUser(owner) != 0) error = E1;
    } else if (P->addPartition(step) != 0) {
        error = E2;
    } else {
        bool ok = true;
        if (step->run()._vq_user_list.size() > 0) {
            ok = P->setUsersAndOwner(step->run()._vq_user_list, owner) == 0 && P->createPartition() == 0;
        } else {
            ok = P->createPartition() == 0 && P->addUser(owner) == 0;
        }
        if (!ok) {
            P->removePartition();
            error = E3;
        }
    }
    if (error != OK) {
        CV_UNLOCK(&pm->lock, "vq_part_manager.lock");
        if (scheduler) scheduler->virtual_unassign_step(step);
        switch (error) {
            case E1:
                dprintfx(D_ALWAYS, "VQ: ERROR adding user to partition. Step returned back to idle queue\n");
                add_message(step, string("Error adding user to partition. Step returned to idle.\n"));
                break;
            case E2:
                dprintfx(D_ALWAYS, "VQ: ERROR adding partition to DB. Step returned back to idle queue\n");
                add_message(step, string("Error adding partition to DB. Step returned to idle.\n"));
                break;
            default:
                dprintfx(D_ALWAYS,
                         "VQ: ERROR booting partition or adding user. Step returned back to idle queue\n");
                add_message(step, string("Error booting partition or adding user") + P->partitionId +
                                      ". Step returned to idle.\n");
                break;
        }
        return false;
    }
    // The id the control system knows it by, also when it took another.
    P->loadResources();
    CV_UNLOCK(&pm->lock, "vq_part_manager.lock");
    P->step = step;
    step->_vq_partition_id = P->partitionId;
    step->_vq_bps = P->bpList;
    step->_vq_ionodes = P->ionodeList;
    step->_vq_partition_state = P->partitionState;
    step->_vq_partition_size = P->size;
    if (P->partitionState == VQ_PARTITION_READY && m) {
        CV_WRITE_LOCK(&m->lock, "vq_machine.lock");
        m->initializeRequirementsOnResources(P);
        m->increaseRequirementsOnResourcesBy(P);
        if (P->reuseWeight > 0) m->decreaseVirtualResourcesByRequirements(P);
        m->increaseRealResourcesByRequirements(P);
        CV_UNLOCK(&m->lock, "vq_machine.lock");
    }
    step->noteVqPartitionShape(*P);
    return true;
}

}  // namespace

void JobStartPreemptCollection::dispatchStartCMStepTransaction(cmStep *step) {
    cmJob *job = dynamic_cast<cmJob *>(step->job());
    if ((step->stepVars()->_flags & StepVars::SV_COSCHEDULE) == 0 || job == nullptr) {
        dispatchStartSingleCMStepTransaction(step);
        return;
    }
    UiLink<Step> *c = nullptr;
    for (JobStep *e = job->getFirstCoscheduleStep(c); e != nullptr; e = job->getNextCoscheduleStep(c)) {
        cmStep *member = dynamic_cast<cmStep *>(e);
        if (member == nullptr) continue;
        if (member != step) CV_STEP_WRITE_LOCK(member);
        dispatchStartSingleCMStepTransaction(member);
        if (member != step) CV_STEP_UNLOCK(member);
    }
}

void JobStartPreemptCollection::dispatchStartCMStepTransactionWithLocking(cmStep *step) {
    CV_STEP_WRITE_LOCK(step);
    dispatchStartCMStepTransaction(step);
    CV_STEP_UNLOCK(step);
}

void JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep *step) {
    step->_starting = 0;
    step->_preempt_wait_list.clear();
    step->_wait_list_mark = 1;
    const bool resume = step->state() == Step::PREEMPTED;
    const PRT::_backfill_preempt_method method = resume ? PRT::ASSIGN_SUSPENDED_STEP : PRT::ASSIGN_STEP;
    dprintfx(D_FULLDEBUG, "BF PR: dispatching %s order for %s\n", resume ? "resume" : "start",
             step->id().chars());

    if (_scheduler != nullptr && !_scheduler->verify_assigned_resources(step)) {
        dprintfx(D_ALWAYS, "BF PR: WARNING in %s - some resources of step %s are not available\n",
                 __FUNCTION__, step->id().chars());
        if (!resume) _scheduler->virtual_unassign_step(step);
        return;
    }

    // A Vel Quon step's partition is made ready first.
    cm *vqp = cm::thecm;
    const bool vq =
        step->jobType() == cmStep::JOB_TYPE_VELQUON && vqp && vqp->_vq_machine && vqp->_vq_partition_manager;
    if (vq && !resume && !prepare_partition(step, _scheduler)) return;

    VirtualSpaceTable &vs = virtual_spaces();
    SavedWindow saved;
    vs.rangeFirst = 0;
    vs.rangeLast = _scheduler != nullptr ? _scheduler->computeLastInterferingVirtualSpace(step) : 0;

    // The real charge. A resumed step takes back exactly what its
    // preemption gave back, once.
    PRT::lockMachinesOf(step, nullptr, false);
    if (vq) CV_WRITE_LOCK(&vqp->_vq_machine->lock, "vq_machine.lock");
    PRT::decreaseRealResourcesBy(step, method);
    if (vq) CV_UNLOCK(&vqp->_vq_machine->lock, "vq_machine.lock");
    PRT::unlockMachinesOf(step);
    if (resume) step->_resources_preempted = 0;
    step->_mpl_id = 0;

    cm *p = cm::thecm;
    if (p != nullptr && p->_cluster_avail != nullptr) {
        const long now = vs.timeOf(0);
        p->_cluster_avail->addResourceContainer(
            new ResourceUpdatingCMStepContainer(step, step->expectedEndTime(now), now, BF_TERMINATE));
    }

    if (resume) {
        if (p != nullptr) p->resume_step(step);
    } else if (p != nullptr) {
        p->start_step(step);
        if (!scale_across_main()) p->adjust_loadavg(step);
    }
}
