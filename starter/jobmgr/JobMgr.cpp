// The job manager's frame (see JobMgr.h).
#include "starter/jobmgr/JobMgr.h"

#include <unistd.h>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/Job.h"
#include "starter/StarterProcess.h"
#include "starter/jobmgr/MpichMgr.h"
#include "starter/jobmgr/ParallelMgr.h"
#include "starter/jobmgr/SerialMgr.h"
#include "starter/tx/StarterOutbound.h"

JobMgr::JobMgr(Job *job) : _job(job), _ue_prolog(nullptr) {
    if (_job) _job->get_ref("JobMgr");
    UiLink<Step> *cursor = nullptr;
    Step *first = _job ? _job->getFirstStep(cursor) : nullptr;
    _env.initEnv(first);
}

JobMgr::~JobMgr() {
    dropUePrologProcess();
    if (_job) _job->rel_ref("JobMgr");
}

JobMgr *JobMgr::create(Kind kind, Job *job) {
    switch (kind) {
        case PARALLEL:
            return new ParallelMgr(job);
        case MPICH:
            return new MpichMgr(job);
        default:
            return new SerialMgr(job);
    }
}

void JobMgr::dropUePrologProcess() {
    delete _ue_prolog;
    _ue_prolog = nullptr;
}

void JobMgr::runSlaveTask(int fd, int) {
    // No task manager takes descriptors yet: the descriptor is closed.
    if (fd >= 0) close(fd);
}

void JobMgr::startupFailure(const char *message, const char *path) {
    StartupFailureOutboundTransaction::sendToParent(message, path);
    _exit(1);
}
