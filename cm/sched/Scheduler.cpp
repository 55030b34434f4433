#include "cm/sched/Scheduler.h"

#include <mutex>

#include "cvapi/base/dprintf.h"
#include "cm/core/cm.h"
#include "cvapi/threads/Semaphore.h"

Scheduler::Scheduler(int kind) : _kind(kind), _flag(1), _aux(nullptr), _bitmap_width(32), _last_change(0) {}

Scheduler::~Scheduler() {}

void Scheduler::scheduler_init() {}

void Scheduler::do_dispatching()
{
    dprintfx(D_NEGOTIATE, "Scheduler: dispatching pass (kind %d).\n", _kind);
}

void Scheduler::addMachine(int, cmMachine &) {}

void Scheduler::manage_wallclockqueue(cmStep *) {}

void Scheduler::inform_changes(cmMachine *)
{
    _last_change = time(nullptr);
}

// Called by the negotiator thread with the "Update Queues lock" held.
void Scheduler::processNewJobs(std::vector<cmJob *> *out)
{
    dprintfx(D_PERF_DETAIL, "processNewJobs: Entered\n");
    cm *p = cm::thecm;
    int n = 0;
    if (p) {
        CV_WRITE_LOCK(p->new_jobs_list_lock, "new_jobs_list");
        p->process_received_steps(&p->new_jobs_list);
        n = p->new_jobs_list.size();
        for (int i = 0; i < n; ++i) {
            cmJob *job = p->new_jobs_list[i];
            if (!job)
                continue;
            if (out)
                out->push_back(job);
            else
                job->rel_ref("void Scheduler::processNewJobs(std::vector<cmJob*>*)");
        }
        p->new_jobs_list.clear();
        CV_UNLOCK(p->new_jobs_list_lock, "new_jobs_list");
    }
    dprintfx(D_PERF_DETAIL, "processNewJobs: Exiting(%d)\n", n);
}

Hard::Hard() : Scheduler(BACKFILL) {}
Hard::~Hard() {}
void Hard::do_dispatching()
{
    Scheduler::do_dispatching();
}

HoldandDefer::HoldandDefer() : Scheduler(HOLD_AND_DEFER) {}
HoldandDefer::~HoldandDefer() {}
void HoldandDefer::scheduler_init() {}
void HoldandDefer::do_dispatching()
{
    Scheduler::do_dispatching();
}
void HoldandDefer::inform_changes(cmMachine *) {}

API_scheduler::API_scheduler() : Scheduler(API) {}
API_scheduler::~API_scheduler() {}
void API_scheduler::scheduler_init() {}
void API_scheduler::do_dispatching() {}
void API_scheduler::manage_wallclockqueue(cmStep *) {}
void API_scheduler::inform_changes(cmMachine *) {}

JobStartPreemptCollection *JobStartPreemptCollection::me = nullptr;

JobStartPreemptCollection::JobStartPreemptCollection() : _lock(new Semaphore(1)), _scheduler(nullptr) {}

JobStartPreemptCollection *JobStartPreemptCollection::theInstance()
{
    static std::once_flag once;
    std::call_once(once, [] { me = new JobStartPreemptCollection(); });
    return me;
}

DstgSchedHelper *DstgSchedHelper::me = nullptr;

DstgSchedHelper *DstgSchedHelper::instance()
{
    static std::once_flag once;
    std::call_once(once, [] { me = new DstgSchedHelper(); });
    return me;
}
