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

int JobMgr::taskInstanceCount() {
    int n = 0;
    UiLink<Step> *sc = nullptr;
    Step *step = _job ? _job->getFirstStep(sc) : nullptr;
    UiLink<Node> *nc = nullptr;
    for (Node *node = step ? step->getFirstNode(nc) : nullptr; node; node = step->getNextNode(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = node->getFirstTask(tc); t; t = node->getNextTask(tc)) n += t->num_tasks() > 0 ? t->num_tasks() : 1;
    }
    return n;
}
