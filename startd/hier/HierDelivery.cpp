// The hierarchical payloads delivered on this node (see HierDelivery.h).
#include "startd/hier/HierDelivery.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/files/StatusFile.h"
#include "cvapi/hier/HierarchicalCommunique.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Status.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/threads/Semaphore.h"
#include "cvapi/threads/Thread.h"
#include "startd/core/Startd.h"
#include "startd/hier/FanIn.h"
#include "startd/machine/StartdMachine.h"
#include "startd/starters/StarterTable.h"
#include "startd/step/StartdStep.h"
#include "startd/tx/StartdTransactions.h"

namespace {

const char *const kLocalTag =
    "LocalJobStartTransaction::LocalJobStartTransaction(Job*, Semaphore*, int&, HierarchicalCommunique&)";

// The local start that is routing the full job in this thread.
thread_local LocalJobStartTransaction *t_local_start = nullptr;

int local_start_filter(CvStream &, Element *e) { return t_local_start ? t_local_start->enableRoute(e) : 1; }

const char *local_name() {
    Startd *d = Startd::theStartd;
    return d && d->localMachine() ? d->localMachine()->name().chars() : "";
}

MachineQueue *local_queue() {
    static MachineQueue *q = [] {
        MachineQueue *m = new MachineLocalQueue();
        m->get_ref("StartdJobStartOrder::deliver");
        return m;
    }();
    return q;
}

// The start orders taken and not yet run on the local queue, by step id.
// A job command for the step that comes meanwhile (a remove that overtook
// the start on another connection) waits for the start, so that it finds
// the step rather than nothing.
std::mutex g_starts_lock;
std::condition_variable g_starts_done;
std::map<std::string, int> &pending_starts() {
    static auto *m = new std::map<std::string, int>;
    return *m;
}

void start_pending(const string &stepId) {
    std::lock_guard<std::mutex> g(g_starts_lock);
    ++pending_starts()[stepId.chars()];
}

void start_done(const string &stepId) {
    std::lock_guard<std::mutex> g(g_starts_lock);
    auto it = pending_starts().find(stepId.chars());
    if (it != pending_starts().end() && --it->second <= 0) pending_starts().erase(it);
    g_starts_done.notify_all();
}

// Waits (bounded) until no start order of the step waits on the local
// queue.
void wait_for_local_start(const string &stepId, const char *fn) {
    std::unique_lock<std::mutex> g(g_starts_lock);
    if (pending_starts().find(stepId.chars()) == pending_starts().end()) return;
    g.unlock();
    dprintfx(D_HIERARCHICAL, "%s: waiting for the start order of step %s to be taken.\n", fn, stepId.chars());
    const int released = Thread::releaseControlForBlock();
    g.lock();
    g_starts_done.wait_for(g, std::chrono::seconds(60),
                           [&] { return pending_starts().find(stepId.chars()) == pending_starts().end(); });
    g.unlock();
    Thread::regainControlAfterBlock(released);
}

void hic_read_lock(const char *fn) {
    Semaphore &hic = startd_hic_lock();
    dprintfx(D_LOCKING, "%s: Attempting to lock HIC for read, value = %d\n", fn, hic.value());
    hic.pr();
    dprintfx(D_LOCKING, "%s: Got HIC read lock, value = %d\n", fn, hic.value());
}

void hic_write_lock(const char *fn) {
    Semaphore &hic = startd_hic_lock();
    dprintfx(D_LOCKING, "%s: Attempting to lock HIC for write, value = %d\n", fn, hic.value());
    hic.p();
    dprintfx(D_LOCKING, "%s: Got HIC write lock, value = %d\n", fn, hic.value());
}

void hic_unlock(const char *fn) {
    Semaphore &hic = startd_hic_lock();
    dprintfx(D_LOCKING, "%s: Releasing lock on HIC , value = %d\n", fn, hic.value());
    hic.v();
}

int node_count(Job *job) {
    UiLink<Step> *c = nullptr;
    Step *s = job ? job->getFirstStep(c) : nullptr;
    return s ? s->nodeCount() : 0;
}

}  // namespace

// ---- the start order -----------------------------------------------------------

JobStartOrder *StartdJobStartOrder::allocStartdJobStartOrder(int first) {
    return new StartdJobStartOrder(first);
}

int StartdJobStartOrder::decode(CV_Specification spec, CvStream &s) {
    static const char *const fn = "virtual int StartdJobStartOrder::decode(CV_Specification, CvStream&)";
    if (spec != CV_JOB_START_ORDER_BUFFER && spec != CV_JOB_START_ORDER_BUFFER_2)
        return JobStartOrder::decode(spec, s);
    const char *name = specification_to_string(spec);
    const char *jobId = _job ? _job->id().chars() : "";
    dprintfx(D_TESSEL, "%s: Routing %s for scale across job %s.\n", fn, name, jobId);
    // The buffer is bounded like every counted block of a stream.
    datum buffer{nullptr, 0};
    int rc = s.route(buffer);
    if (rc && buffer.dsize > CvStream::MAX_STRING_LEN) {
        // A buffer is bounded like a string.
        dprintfx(D_ALWAYS, "%s: The %s buffer of job %s is too long (%d bytes).\n", fn, name, jobId,
                 buffer.dsize);
        rc = 0;
    }
    if (rc && _job && buffer.dsize > 0) {
        CvMemStream ms(buffer.dptr, static_cast<size_t>(buffer.dsize));
        ms.decode();
        ms.set_route_flag(JOB_ROUTE_FLAG);
        dprintfx(D_TESSEL, "%s: Applying %s buffer to scale across job %s.\n", fn, name, jobId);
        // The buffer holds the whole job as this cluster's central manager
        // keeps it. It is read into a job of its own: read into the order's
        // job, its steps would be added beside the order's.
        Element *e = nullptr;
        rc = Element::route_decode(ms, e);
        Job *map = rc ? dynamic_cast<Job *>(e) : nullptr;
        if (!map) {
            rc = 0;
            dprintfx(D_ALWAYS, "%s: Cannot apply %s buffer to job %s.\n", fn, name, jobId);
        } else if (spec == CV_JOB_START_ORDER_BUFFER_2) {
            // The credential map: the user this cluster gave the job.
            const Credential *from = map->credentialIfAny();
            if (from && from->userName().length() > 0) {
                Credential *to = _job->credential();
                if (_unmapped_uid < 0) _unmapped_uid = static_cast<int>(to->uid());
                to->copyUser(*from);
                to->setFlags(from->flags());
                _job->set_owner(map->owner().length() > 0 ? map->owner() : from->userName());
                dprintfx(D_TESSEL, "%s: Scale across job %s runs as %s on this cluster.\n", fn, jobId,
                         from->userName().chars());
            }
        }
        // The job map carries the scheduling variables this cluster's
        // central manager keeps (priority, order): nothing this daemon
        // runs by; the step's own settings come with the order.
        if (e) Element::free_decoded(e);
    }
    delete[] buffer.dptr;
    return rc;
}

void StartdJobStartOrder::deliver(Semaphore *sem, int &status, HierarchicalCommunique &msg) {
    if (!_job) {
        // An order without its job cannot start anything.
        dprintfx(D_ALWAYS, "JOB_START: The hierarchical start order for step %s carries no job.\n",
                 stepId().chars());
        status = 4;
        if (sem) sem->v();
        return;
    }
    Startd *d = Startd::theStartd;
    LocalJobStartTransaction *tx =
        new LocalJobStartTransaction(_job, stepId(), sem, status, msg, _unmapped_uid);
    // The queue owns the transaction; its destruction posts the semaphore,
    // whether it ran or was refused.
    local_queue()->enQueue(tx, d ? d->localMachine() : nullptr);
}

// ---- 157 ------------------------------------------------------------------------

LocalJobStartTransaction::LocalJobStartTransaction(Job *job, const string &stepId, Semaphore *sem,
                                                   int &status, HierarchicalCommunique &msg, int unmappedUid)
    : OutboundTransAction(157, STREAM),
      _sem(sem),
      _job(job),
      _status(&status),
      _trimmed(nullptr),
      _msg(&msg),
      _step_id(stepId),
      _unmapped_uid(unmappedUid) {
    status = 1;
    if (_job) _job->get_ref(kLocalTag);
    start_pending(_step_id);
}

LocalJobStartTransaction::~LocalJobStartTransaction() {
    start_done(_step_id);
    if (_trimmed) _trimmed->rel_ref("virtual LocalJobStartTransaction::~LocalJobStartTransaction()");
    if (_job) _job->rel_ref(kLocalTag);
    if (_sem) _sem->v();
}

void LocalJobStartTransaction::set_thread_control() { Thread::loseControl(); }

int LocalJobStartTransaction::enableRoute(Element *e) { return routesTo(e, local_name()); }

int LocalJobStartTransaction::routesTo(Element *e, const char *local) {
    switch (e->sub_type()) {
        case CV_MACHINE: {
            Machine *m = dynamic_cast<Machine *>(e);
            if (!m || m->name() != local) return 0;
            dprintfx(D_STARTD, "JOB_START: Comparing local machine %s with %s.\n", local, m->name().chars());
            return 1;
        }
        case CV_MACHINE_STATUS: {
            // The step's status on each machine: only this machine's.
            MachineStatus *m = dynamic_cast<MachineStatus *>(e);
            if (!m || m->machineName() != local) return 0;
            dprintfx(D_STARTD, "JOB_START: Comparing local machine %s with %s.\n", local,
                     m->machineName().chars());
            return 1;
        }
        case CV_NODE: {
            Node *n = dynamic_cast<Node *>(e);
            if (n)
                for (NodeMachineUsage *u : n->machineUsages()) {
                    if (u->machineName() == local) {
                        dprintfx(D_STARTD, "JOB_START: Step is received on node  %s.\n", local);
                        return 1;
                    }
                    dprintfx(D_STARTD,
                             "JOB_START: Local machine is %s, the first machine in the node object is %s.\n",
                             local, u->machineName().chars());
                }
            dprintfx(D_STARTD, "JOB_START: Node type is not received.\n");
            return 0;
        }
        default:
            return 1;
    }
}

int LocalJobStartTransaction::do_command() {
    static const char *const fn = "virtual int LocalJobStartTransaction::do_command()";
    Startd *d = Startd::theStartd;
    dprintfx(D_ALWAYS, "JOB_START: Received start order using Hierarchical Communication.\n");
    UiLink<Step> *c = nullptr;
    if (!_job->getFirstStep(c)) {
        dprintfx(D_ALWAYS, "JOB_START: The Job received has no steps.\n");
        *_status = 4;
        return 0;
    }
    dprintfx(D_HIERARCHICAL, "The Step node count in full Job is %d.\n", node_count(_job));
    CvMemStream out;
    out.encode();
    out.set_route_flag(JobStartOrder::JOB_ROUTE_FLAG);
    out.set_peer_version(CV_PROTOCOL_VERSION);
    hic_read_lock(fn);
    int outcome = -100;
    StartdStep *step = nullptr;
    t_local_start = this;
    Element *full = _job;
    const int routed = Element::route_encode(out, full);
    t_local_start = nullptr;
    if (!routed) {
        dprintfx(D_ALWAYS, "JOB_START: Job cannot be send to buffer.\n");
        *_status = 4;
    } else {
        dprintfx(D_HIERARCHICAL, "Buffering the Job Object is completed successfully.\n");
        CvMemStream in(out.data(), out.size());
        in.decode();
        in.set_route_flag(JobStartOrder::JOB_ROUTE_FLAG);
        in.set_peer_version(CV_PROTOCOL_VERSION);
        if (_trimmed) _trimmed->rel_ref(fn);
        _trimmed = nullptr;
        Element *e = nullptr;
        if (!Element::route_decode(in, e) || !dynamic_cast<Job *>(e)) {
            if (e) Element::free_decoded(e);
            dprintfx(D_ALWAYS, "Rebuilding the Job from buffer is failed.\n");
            *_status = 4;
        } else {
            _trimmed = static_cast<Job *>(e);
            _trimmed->get_ref(fn);
            dprintfx(D_HIERARCHICAL, "Rebuild the trimmed Job Object  from buffer Stream.\n");
            // The step the order starts; the job brings its other steps too.
            c = nullptr;
            for (Step *st = _trimmed->getFirstStep(c); st != nullptr && !step; st = _trimmed->getNextStep(c))
                if (_step_id.empty() || st->id() == _step_id) step = dynamic_cast<StartdStep *>(st);
            if (!step) {
                dprintfx(D_ALWAYS, "JOB_START: The job received does not hold step %s.\n", _step_id.chars());
                *_status = 4;
            } else {
                step->unmappedOwnerUid = _unmapped_uid;
                // This daemon and the step's starter keep the job with this
                // step alone.
                std::vector<Step *> others;
                c = nullptr;
                for (Step *st = _trimmed->getFirstStep(c); st != nullptr; st = _trimmed->getNextStep(c))
                    if (st != step) others.push_back(st);
                for (Step *st : others) _trimmed->removeStep(st);
            }
        }
    }
    if (step && !Startd::validStepId(step->id().chars())) {
        dprintfx(D_ALWAYS, "JOB_START: refused step id \"%s\".\n", step->id().chars());
        *_status = 4;
        step = nullptr;
    }
    if (step) {
        step->getJobRef(fn);
        char b[64];
        dprintfx(D_HIERARCHICAL, "The Step node count in trimmed Job is %d.\n", step->nodeCount());
        dprintfx(D_STARTD, "JOB_START: Step %s (dispatched at %s) received from schedd.\n",
                 step->id().chars(), Startd::timeText(step->dispatch_time(), b, sizeof b));
        if (step->jobKey() != -1)
            dprintfx(D_STARTD, "JOB_START: Step %s, is assigned job key %d.\n", step->id().chars(),
                     step->jobKey());
        step->parentName = _msg->parent();
        dprintfx(D_HIERARCHICAL, "The Step is received from node (%s) Hierarchically.\n",
                 step->parentName.chars());
        step->childCount = _msg->childCount();
        dprintfx(D_HIERARCHICAL, "The Job is sent to  (%d) children  Hierarchically.\n", step->childCount);
        step->hierLevel = _msg->level();
        dprintfx(D_HIERARCHICAL, "My current level in Hierarchical Tree is (%d).\n", step->hierLevel);
        // The child list: this node first, then its children in the
        // order the message reaches them.
        std::vector<int> kids;
        HierarchicalCommunique::children(_msg->index(), _msg->stride(), _msg->fanout(),
                                         _msg->destinationCount(), kids);
        step->allChildren(_msg->destinationAt(_msg->index()));
        for (int k : kids) {
            step->allChildren(_msg->destinationAt(k));
            dprintfx(D_HIERARCHICAL, "The children (%s) is added to children list.\n",
                     _msg->destinationAt(k).chars());
        }
        outcome = step->initialize() == 1 ? 0 : step->accept_start_job_request();
        if (outcome == 1 && d) outcome = d->starterTable().addEntry(step);
    }
    hic_unlock(fn);
    if (step) {
        if (outcome == 1 && d)
            d->starterTable().start_job_request(step);
        else if (outcome == -1)
            *_status = 256;
        else if (outcome == 0)
            *_status = 128;
        step->relJobRef(fn);
    }
    return 0;
}

// ---- job commands -----------------------------------------------------------------

HierJobCmd *StartdJobCmd::allocStartdJobCmd() { return new StartdJobCmd(); }

string StartdJobCmd::terminatedPath() const {
    Startd *d = Startd::theStartd;
    string p = d ? d->terminatedDir() : string();
    p += "/job_status.";
    p += stepId();
    return p;
}

void StartdJobCmd::deliver(Semaphore *sem, int &status, HierarchicalCommunique &) {
    static const char *const fn =
        "virtual void StartdJobCmd::deliver(Semaphore*, int&, HierarchicalCommunique&)";
    Startd *d = Startd::theStartd;
    dprintfx(D_HIERARCHICAL, "H_JOBCMD: received transaction from schedd for step %s.\n", stepId().chars());
    if (!Startd::validStepId(stepId().chars())) {
        dprintfx(D_ALWAYS, "H_JOBCMD: refused step id \"%s\".\n", stepId().chars());
        status = 8;
        if (sem) sem->v();
        return;
    }
    wait_for_local_start(stepId(), fn);
    hic_write_lock(fn);
    _step = d ? d->starterTable().find(stepId().chars(), fn) : nullptr;
    // A step rebuilt from its terminated status file is found in the Hic
    // table.
    if (!_step && d) _step = d->starterTable().getHicEntry(stepId().chars(), fn);
    hic_unlock(fn);
    if (_step) _step->lastCommandTime = static_cast<int>(time(nullptr));
    status = 3;
    // The guard of each command: when the step is known, its collection is
    // cleared and the status it now expects from its children set, under
    // its childrenStatusLock; a command to skip runs no local action.
    auto guard = [&](bool skip, int expected, int verify) {
        if (!_step) return true;
        _step->childrenStatusLock.p();
        if (!skip) {
            _step->cleanHierarchicalStatus();
            if (expected >= 0) _step->expectedState = expected;
            if (verify) _step->verifyPending = 1;
        }
        _step->childrenStatusLock.v();
        return !skip;
    };
    switch (command()) {
        case 17:
            dprintfx(D_HIERARCHICAL, "H_RMFILES: received transaction from schedd for step %s.\n",
                     stepId().chars());
            if (_step) {
                dprintfx(
                    D_HIERARCHICAL,
                    "H_RMFILES: Remove Status file transaction  is received but step object is found %s.\n",
                    stepId().chars());
                hic_write_lock(fn);
                guard(false, -1, 0);
                hic_unlock(fn);
            }
            rmStartdFiles();
            break;
        case 53:
            dprintfx(D_HIERARCHICAL, "H_KILL: received transaction from schedd for step %s.\n",
                     stepId().chars());
            if (guard(_step && (_step->expectedState == Status::REMOVED || _step->isTerminated()),
                      Status::REMOVED, 0))
                killJob(status);
            break;
        case 55:
            dprintfx(D_HIERARCHICAL, "H_VERIFY: received transaction from schedd for step %s.\n",
                     stepId().chars());
            if (guard(_step && _step->verifyPending == 1, Status::NONE, 1)) verifyJob(status);
            break;
        case 56:
            dprintfx(D_HIERARCHICAL, "H_VACATE: received transaction from schedd for step %s.\n",
                     stepId().chars());
            if (guard(_step && _step->isTerminated(), Status::VACATED, 0)) vacateJob(status);
            break;
        case 89:
            dprintfx(D_HIERARCHICAL, "H_COMPLETE: received transaction from schedd for step %s.\n",
                     stepId().chars());
            if (guard(_step && (_step->expectedState == Status::COMPLETED ||
                                (_step->status && _step->status->isTerminated())),
                      Status::COMPLETED, 0))
                completeJob(status);
            break;
        case 95:
        case 96: {
            const bool preempt = command() == 95;
            dprintfx(D_HIERARCHICAL,
                     preempt ? "H_PREEMPT: received transaction from schedd for step %s.\n"
                             : "H_RESUME: received transaction from schedd for step %s.\n",
                     stepId().chars());
            if (!_step) {
                dprintfx(D_ALWAYS,
                         preempt ? "H_PREEMPT_JOB: Unable to locate job data for step %s.\n"
                                 : "H_RESUME_JOB: Unable to locate job data for step %s.\n",
                         stepId().chars());
                break;
            }
            // A step that has ended or is being ended is left as it is:
            // its collection, the state its children are expected to
            // report, its accounting and its run.
            CV_STEP_WRITE_LOCK(_step);
            const bool qualifies = _step->preemptable();
            CV_STEP_UNLOCK(_step);
            if (!qualifies) {
                dprintfx(D_ALWAYS,
                         preempt ? "Step %s is either terminated or in the process of termination. Skipping "
                                   "preemption.\n"
                                 : "Step %s is either terminated or in the process of termination. Skipping "
                                   "unpreemption.\n",
                         stepId().chars());
                break;
            }
            guard(false, preempt ? Status::PREEMPTED : Status::NONE, 0);
            CV_STEP_WRITE_LOCK(_step);
            int resumed = 0;
            if (preempt) {
                dprintfx(D_STARTD | D_HIERARCHICAL, "H_PREEMPT_JOB: Received preempt order for step %s.\n",
                         stepId().chars());
                _step->preempt();
            } else {
                dprintfx(D_HIERARCHICAL, "H_RESUME_JOB: Received resume order for step %s.\n",
                         stepId().chars());
                resumed = _step->unpreempt();
            }
            CV_STEP_UNLOCK(_step);
            if (d) {
                d->starterTable().recordAcctingEvent(_step, preempt ? "preempt_start" : "preempt_end");
                if (!preempt && resumed) d->starterTable().vacate_order(_step);
            }
            break;
        }
        case 161:
            dprintfx(D_HIERARCHICAL, "H_REMOVE: received transaction from schedd for step %s.\n",
                     stepId().chars());
            guard(false, -1, 0);
            removeStep();
            break;
        default:
            dprintfx(D_HIERARCHICAL, "H_JOBCMD: received unknown command code from schedd for step %s.\n",
                     stepId().chars());
            break;
    }
    // The local action may just have rebuilt the ended step.
    if (!_step && d) {
        hic_write_lock(fn);
        _step = d->starterTable().getHicEntry(stepId().chars(), fn);
        hic_unlock(fn);
    }
    if (_step) {
        if (notOrdered()) {
            _step->childrenStatusLock.p();
            _step->anyChildrenFailed(notOrdered());
            _step->childrenStatusLock.v();
        }
        _step->relJobRef(fn);
        _step = nullptr;
    }
    if (sem) sem->v();
}

void StartdJobCmd::verifyJob(int &status) {
    status = 8;
    bool stale = false;
    if (_step) {
        if (_step->lockedDispatchTime() == dispatchTime())
            status = 3;
        else
            stale = true;
    } else {
        StatusFile f(terminatedPath());
        int64_t recorded = 0;
        if (f.fileExists() == 1 && f.restore(StartdStep::REC_DISPATCH_TIME, recorded) == 0 &&
            recorded == dispatchTime())
            status = 17;
    }
    if (status == 3) {
        _step->statusLock.p();
        _step->processStatus();
        _step->statusLock.v();
    } else if (status == 17) {
        if (Startd::theStartd)
            Startd::theStartd->reconstruct_terminated_step(terminatedPath().chars(), 1, nullptr);
    } else {
        char b[64];
        dprintfx(D_ALWAYS, "VERIFY_JOB: Step %s (dispatched at %s) not found.\n", stepId().chars(),
                 Startd::timeText(dispatchTime(), b, sizeof b));
        if (stale && Startd::theStartd) Startd::theStartd->starterTable().terminate_job(0, stepId());
    }
}

void StartdJobCmd::vacateJob(int &status) {
    dprintfx(D_HIERARCHICAL, "H_VACATE_JOB: Received vacate order for step %s.\n", stepId().chars());
    Startd *d = Startd::theStartd;
    if (_step) {
        if (d) d->starterTable().vacate_order(_step);
        return;
    }
    dprintfx(D_ALWAYS, "H_VACATE_JOB: Step %s can not be found in the Starter table.\n", stepId().chars());
    StatusFile f(terminatedPath());
    if (f.fileExists() != 1)
        status = 8;
    else if (d)
        d->reconstruct_terminated_step(terminatedPath().chars(), 1, nullptr);
}

void StartdJobCmd::completeJob(int &status) {
    Startd *d = Startd::theStartd;
    if (!_step) {
        StatusFile f(terminatedPath());
        if (f.fileExists() != 1) {
            status = 8;
            dprintfx(D_ALWAYS, "H_COMPLETE_JOB: Unable to locate job data for step %s.\n", stepId().chars());
        } else {
            status = 16;
            dprintfx(D_ALWAYS, "H_COMPLETE_JOB: Step %s has already terminated.\n", stepId().chars());
            if (d) d->reconstruct_terminated_step(terminatedPath().chars(), 1, nullptr);
        }
        return;
    }
    _step->unixStreamQueue()->enQueue(new CompleteJobOutboundTransaction(_step),
                                      d ? d->localMachine() : nullptr);
}

void StartdJobCmd::killJob(int &status) {
    dprintfx(D_HIERARCHICAL, "H_KILL_JOB: Received remove order for step %s.\n", stepId().chars());
    Startd *d = Startd::theStartd;
    StatusFile f(d ? d->executeDir() : string(), stepId());
    if (f.fileExists() != 1) {
        status = 8;
        dprintfx(D_HIERARCHICAL, "H_KILL_JOB: Startd has no info on step %s.\n", stepId().chars());
    }
    if (d) d->starterTable().terminate_job(1, stepId());
}

void StartdJobCmd::rmStartdFiles() {
    dprintfx(D_HIERARCHICAL, "H_RM_STARTD_FILES: Received RmStartdFiles order for step %s.\n",
             stepId().chars());
    Startd *d = Startd::theStartd;
    if (_step && _step->lockedDispatchTime() == dispatchTime()) {
        char b[64];
        dprintfx(D_HIERARCHICAL,
                 "H_RM_STARTD_FILES: The Schedd has terminated job step %s (dispatched at %s). The job step "
                 "will be "
                 "removed from this node.\n",
                 stepId().chars(), Startd::timeText(dispatchTime(), b, sizeof b));
        if (d) d->starterTable().vacate_order(_step);
    }
    if (d) d->delete_status_files(stepId());
}

void StartdJobCmd::removeStep() {
    dprintfx(D_HIERARCHICAL, "H_REMOVE_STEP: Received Hierarchical Remove Step order for step %s.\n",
             stepId().chars());
    if (!_step || _step->lockedDispatchTime() != dispatchTime()) {
        char b[64];
        dprintfx(D_ALWAYS, "H_REMOVE_STEP: Unable to locate job data for step %s dispatched at %s.\n",
                 stepId().chars(), Startd::timeText(dispatchTime(), b, sizeof b));
        return;
    }
    Status *mine = _step->machineStatus(local_name());
    if (!mine) return;
    if (mine->isTerminated()) {
        dprintfx(D_HIERARCHICAL,
                 "H_REMOVE_STEP: The Schedd does not recognize terminated job step %s.  Files for this job "
                 "step will be "
                 "removed from the Corvane execute directory.\n",
                 stepId().chars());
        if (Startd::theStartd) Startd::theStartd->delete_status_files(stepId());
        return;
    }
    dprintfx(D_HIERARCHICAL,
             "H_REMOVE_STEP: The Schedd does not recognize job step %s. The job step will be removed from "
             "this node.\n",
             stepId().chars());
    int rc =
        Thread::start(Thread::default_attrs, Startd::removeJob, new string(stepId()), 0, "Startd::removeJob");
    // No peer's order ends this daemon: a removal that cannot start is
    // logged (the step's own end or the next order settles it).
    if (rc < 0) dprintfx(D_ALWAYS, "Cannot start new removeJob thread. rc = %d\n", rc);
}

// ---- the master port ---------------------------------------------------------------

HierMasterPort *StartdMasterPort::allocStartdMasterPort() { return new StartdMasterPort(); }

void StartdMasterPort::deliver(Semaphore *sem, int &status, HierarchicalCommunique &) {
    static const char *const fn =
        "virtual void StartdMasterPort::deliver(Semaphore*, int&, HierarchicalCommunique&)";
    Startd *d = Startd::theStartd;
    dprintfx(D_STARTD, "H_SENDPORT: StartdMasterPort::deliver is called.\n");
    wait_for_local_start(_step_id, fn);
    StartdStep *step = d ? d->starterTable().find(_step_id.chars(), fn) : nullptr;
    status = 3;
    if (step) {
        step->unixStreamQueue()->enQueue(new SendMasterPortOutboundTransaction(step, _port, _host),
                                         d->localMachine());
        step->relJobRef(fn);
    } else {
        dprintfx(D_ALWAYS, "H_SENDPORT: Unable to locate job data for step %s. Can't contact starter.\n",
                 _step_id.chars());
    }
    if (sem) sem->v();
}

void startd_install_hier_payloads() {
    JobStartOrder::_allocFcn = StartdJobStartOrder::allocStartdJobStartOrder;
    HierJobCmd::_allocFcn = StartdJobCmd::allocStartdJobCmd;
    HierMasterPort::_allocFcn = StartdMasterPort::allocStartdMasterPort;
    if (!Context::element_filter) Context::element_filter = local_start_filter;
}
