// The scale-across side of a backfill pass. Until scale-across steps are
// scheduled across clusters, a main cluster asks no local cluster to
// synchronise, a local cluster never works under a main cluster's orders,
// and a scale-across step's turn places nothing (the pass gives it its
// reasons).
#include "cm/model/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "cvapi/base/dprintf.h"

void Hard::synchronizeWithLocalClusters(cmStep *step)
{
    (void)step;
    dprintfx(D_NEGOTIATE, "SA: No synchronization required in this dispatch cycle\n");
}

void Hard::unsynchronizeWithLocalClusters() {}
bool Hard::synchronizedWithMainCluster() { return false; }
void Hard::respondToMainWithSynchronization() {}
cmStep *Hard::getScaleAcrossSynchronizeStep() { return nullptr; }
void Hard::waitNextScaleAcrossSynchronizeStep() {}
void Hard::initializeScaleAcrossStepsMain() {}
void Hard::initializeScaleAcrossIdleStepHash() {}
void Hard::processScaleAcrossSynchronization(cmStep *step) { (void)step; }
void Hard::post_schedule_scale_across_step(cmStep *step) { (void)step; }
void Hard::schedule_scale_across_step(cmStep *step) { (void)step; }
