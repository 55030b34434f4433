// The parallel machine at the start of a backfill pass: the scheduling
// model is made current from the control system (built the first time,
// refreshed in place, built again when the machine changed; a control
// system that failed is loaded again) and the drain file read into it.
// The partitions and the control system's jobs are not loaded yet.
#include "cm/core/cm.h"
#include "cm/sched/Scheduler.h"
#include "cm/vq/cmVq.h"
#include "cvapi/config/CvConfigTree.h"

void Hard::initializeVelQuonResources(string *reservationId)
{
    (void)reservationId;
    cm *p = cm::thecm;
    CvCluster *cl = CvConfigTree::cluster();
    if (!p || !p->_vq_manager || !p->_vq_machine || !cl || !cl->vq_enabled())
        return;
    CV_WRITE_LOCK(&p->_vq_machine->lock, "vq_machine.lock");
    if (p->_vq_manager->loadResources(p->_vq_machine, VQ_SETUP_SCHEDULING) == 0)
        p->_vq_manager->readBPDrainFile(p->_vq_machine);
    CV_UNLOCK(&p->_vq_machine->lock, "vq_machine.lock");
}
