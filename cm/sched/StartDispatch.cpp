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
    dprintfx(D_FULLDEBUG, "BF PR: dispatching %s order for %s\n", resume ? "resume" : "start", step->id().chars());

    if (_scheduler != nullptr && !_scheduler->verify_assigned_resources(step)) {
        dprintfx(D_ALWAYS, "BF PR: WARNING in %s - some resources of step %s are not available\n", __FUNCTION__,
                 step->id().chars());
        if (!resume) _scheduler->virtual_unassign_step(step);
        return;
    }

    VirtualSpaceTable &vs = virtual_spaces();
    SavedWindow saved;
    vs.rangeFirst = 0;
    vs.rangeLast = _scheduler != nullptr ? _scheduler->computeLastInterferingVirtualSpace(step) : 0;

    // The real charge. A resumed step takes back exactly what its
    // preemption gave back, once.
    PRT::lockMachinesOf(step, nullptr, false);
    PRT::decreaseRealResourcesBy(step, method);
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
        if (p != nullptr) p->dequeue_step(step);
        step->_preempting_step_id = "";
        if (step->state() != Step::RESUME_PENDING) step->changeState(Step::RESUME_PENDING);
        if (p != nullptr) p->enqueue_step(step);
        if (cmMachine *schedd = step->scheddMachine())
            cm_queue_order(schedd, new ResumeJobOutboundTransaction(step->id()), 1);
    } else if (p != nullptr) {
        p->start_step(step);
        if (!scale_across_main()) p->adjust_loadavg(step);
    }
}
