// The starter table (see StarterTable.h).
#include "startd/starters/StarterTable.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/files/StatusFile.h"
#include "cvapi/model/Job.h"
#include "cvapi/streams/CvStream.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"
#include "startd/step/StartdStep.h"

// ---- StarterProcess -------------------------------------------------------------

void StarterProcess::initialize() { setsid(); }

void StarterProcess::childSignalMask(sigset_t &mask) {
    // The orders the daemon signals (vacate, remove, kill, terminate ...)
    // wait, blocked, until the starter takes them: one sent before its
    // handlers are in place would be lost (SIGTSTP to a process that leads
    // its own session is discarded) or would end or stop it.
    for (int sig : {SIGCONT, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGUSR1, SIGUSR2}) sigaddset(&mask, sig);
}

namespace {

Mutex g_retired_lock;
std::vector<StarterProcess *> g_retired;

}  // namespace

void StarterProcess::terminated() {
    StartdStep *step = _step;
    // What the starter left behind ends with it (process tracking).
    if (Startd::theStartd != nullptr) Startd::theStartd->process_tracking_end_job(pid());
    if (step != nullptr) step->reaper(status());
    if (Startd::theStartd != nullptr) Startd::theStartd->starterTable().starterEnded();
    // The process kept the step's job alive until now; this may end the
    // step, which retires this object.
    if (step != nullptr) step->relJobRef("StarterProcess");
    // The ended starter's own log files join the common starter log.
    if (Startd::theStartd != nullptr) Startd::theStartd->clean_starter_log(pid());
    _finished = 1;
}

void StarterTable::retire(StarterProcess *p) {
    if (p == nullptr) return;
    p->forgetStep();
    if (p->pid() <= 0) {
        delete p;
        return;
    }
    g_retired_lock.lock();
    g_retired.push_back(p);
    // Objects whose child was reaped and whose terminated() is over.
    for (size_t i = 0; i < g_retired.size();) {
        StarterProcess *q = g_retired[i];
        if (q != p && q->reaped() && q->finished()) {
            delete q;
            g_retired.erase(g_retired.begin() + (long)i);
        } else {
            i++;
        }
    }
    g_retired_lock.unlock();
}

void StarterTable::starterStarted() {
    _wait_mutex.lock();
    _live_starters++;
    _wait_mutex.unlock();
}

void StarterTable::starterEnded() {
    _wait_mutex.lock();
    if (_live_starters > 0) _live_starters--;
    _wait_cond.broadcast();
    _wait_mutex.unlock();
}

pid_t StarterProcess::exec_starter(const string &stepId, int recovery) {
    Startd *d = Startd::theStartd;
    const string program = d != nullptr ? d->starterProgram() : string("");
    ProcessStart *start = new ProcessStart();
    start->path = program;
    start->args.push_back(program);
    if (recovery) start->args.push_back(string("-r"));
    start->args.push_back(string("-p"));
    start->args.push_back(string("195"));
    start->args.push_back(string("-s"));
    start->args.push_back(stepId);
    start->args.push_back(string("-c"));
    start->args.push_back(string(d != nullptr ? d->commDirectory() : ""));
    if (d != nullptr && !d->coreDirectory().empty()) {
        start->args.push_back(string("-C"));
        start->args.push_back(d->coreDirectory());
    }
    setStart(start);
    std::vector<char *> argv;
    for (string &a : start->args) argv.push_back(const_cast<char *>(a.chars()));
    argv.push_back(nullptr);
    // Counted before the spawn: the child may be reaped before spawnv
    // returns.
    if (d != nullptr) d->starterTable().starterStarted();
    if (program.empty() || spawnv(nullptr, -1, nullptr, program.chars(), argv.data()) != 0) {
        dprintfx(D_ALWAYS, "Can't spawn new Starter Process, Step %s errno %d.\n", stepId.chars(), errno);
        if (d != nullptr) d->starterTable().starterEnded();
        return -1;
    }
    // Process tracking follows everything the starter starts; a starter it
    // cannot take (and that still runs) drains the node.
    if (d != nullptr && d->process_tracking_register_job(pid()) != 0 && !reaped()) d->startDrainThread();
    return pid();
}

// ---- StarterTable ---------------------------------------------------------------

StarterTable::StarterTable() : _lock(1, 0), _flags(0), _shutdown_active(0), _live_starters(0) {}

StarterTable::~StarterTable() {}

void StarterTable::lock(const char *who) {
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Attempting to lock starter table for write, value = %d\n", who, _lock.value());
    _lock.p();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Got starter table write lock, value = %d\n", who, _lock.value());
}

void StarterTable::unlock(const char *who) {
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Releasing lock on starter table, value = %d\n", who, _lock.value());
    _lock.v();
}

StartdStep *StarterTable::find(const char *stepId, const char *tag) {
    static const char *const fn = "StartdStep* StarterTable::getEntry(const string&)";
    StartdStep *found = nullptr;
    lock(fn);
    for (StartdStep *s : _steps)
        if (s->id() == stepId) {
            found = s;
            found->getJobRef(tag);
            break;
        }
    unlock(fn);
    return found;
}

void StarterTable::addHicEntry(StartdStep *step) {
    static const char *const tag = "void StarterTable::addHicEntry(StartdStep*)";
    if (step == nullptr) return;
    step->getJobRef(tag);
    step->Flags |= StartdStep::FLAG_IN_HIC_TABLE;
    StartdStep *older = nullptr;
    CV_WRITE_LOCK(_hic_lock, "Hic table");
    for (size_t i = 0; i < _hic.size(); i++)
        if (_hic[i]->id() == step->id()) {
            older = _hic[i];
            _hic.erase(_hic.begin() + (long)i);
            break;
        }
    _hic.push_back(step);
    CV_UNLOCK(_hic_lock, "Hic table");
    if (older != nullptr) older->relJobRef(tag);
}

StartdStep *StarterTable::getHicEntry(const char *stepId, const char *tag) {
    StartdStep *found = nullptr;
    CV_READ_LOCK(_hic_lock, "Hic table");
    for (StartdStep *s : _hic)
        if (s->id() == stepId) {
            found = s;
            found->getJobRef(tag);
            break;
        }
    CV_UNLOCK(_hic_lock, "Hic table");
    return found;
}

void StarterTable::removeHicEntry(const char *stepId) { removeHicEntry(stepId, nullptr); }

void StarterTable::removeHicEntry(StartdStep *step) {
    if (step != nullptr) removeHicEntry(step->id().chars(), step);
}

void StarterTable::removeHicEntry(const char *stepId, StartdStep *only) {
    StartdStep *gone = nullptr;
    CV_WRITE_LOCK(_hic_lock, "Hic table");
    for (size_t i = 0; i < _hic.size(); i++)
        if (_hic[i]->id() == stepId && (only == nullptr || _hic[i] == only)) {
            gone = _hic[i];
            _hic.erase(_hic.begin() + (long)i);
            gone->Flags &= ~StartdStep::FLAG_IN_HIC_TABLE;
            break;
        }
    CV_UNLOCK(_hic_lock, "Hic table");
    if (gone != nullptr) gone->relJobRef("void StarterTable::removeHicEntry(const char*)");
}

StartdStep *StarterTable::findWithHic(const char *stepId, const char *tag) {
    StartdStep *s = find(stepId, tag);
    return s != nullptr ? s : getHicEntry(stepId, tag);
}

int StarterTable::startersInUse() {
    lock(__PRETTY_FUNCTION__);
    const int n = (int)(_steps.size() - _preempted.size());
    unlock(__PRETTY_FUNCTION__);
    return n;
}

int StarterTable::count() {
    lock(__PRETTY_FUNCTION__);
    const int n = (int)_steps.size();
    unlock(__PRETTY_FUNCTION__);
    return n;
}

std::vector<StartdStep *> StarterTable::snapshot(const char *tag) {
    lock(__PRETTY_FUNCTION__);
    std::vector<StartdStep *> copy = _steps;
    for (StartdStep *s : copy) s->getJobRef(tag);
    unlock(__PRETTY_FUNCTION__);
    return copy;
}

int StarterTable::addEntry(StartdStep *step) {
    Startd *d = Startd::theStartd;
    StartdMachine *m = d != nullptr ? d->localMachine() : nullptr;
    int reason = 0;
    lock(__PRETTY_FUNCTION__);
    for (StartdStep *s : _steps) {
        if (s == step || s->id() == step->id()) {
            unlock(__PRETTY_FUNCTION__);
            return -2;
        }
        if (step->jobKey() != -1 && s->jobKey() == step->jobKey()) reason = 14;
    }
    if (reason == 0) {
        step->getJobRef("StarterTable::addEntry");
        _steps.push_back(step);
        if (d != nullptr && step->status != nullptr) d->incrJobCount(step->status->state());
    }
    const int n = (int)(_steps.size() - _preempted.size());
    unlock(__PRETTY_FUNCTION__);
    if (reason != 0) {
        step->rejectJob(reason, string(""));
        return -2;
    }
    if (m != nullptr) {
        m->lock(__PRETTY_FUNCTION__);
        m->set_startd_running(n);
        m->unlock(__PRETTY_FUNCTION__);
    }
    return 1;
}

void StarterTable::insertReconStep(StartdStep *step) {
    lock(__PRETTY_FUNCTION__);
    step->getJobRef("StarterTable::addEntry");
    _steps.push_back(step);
    unlock(__PRETTY_FUNCTION__);
}

void StarterTable::reconstruct_step(const char *status_file) {
    static const char *const tag = "StarterTable::reconstruct_step";
    Startd *d = Startd::theStartd;
    if (d == nullptr) return;
    StartdStep *step = new StartdStep(0);
    Job *job = new Job();
    job->get_ref(tag);
    job->addStep(step);
    if (!step->reconstruct(status_file, d->executeDir().chars())) {
        if (step->starterAlive()) {
            // The file does not hold the whole step yet: its starter does.
            dprintfx(D_ALWAYS, "Step %s: asking starter %d for the step.\n", step->id().chars(), step->StarterPid);
            step->fetchJob();
        } else {
            dprintfx(D_ALWAYS, "Step %s cannot be rebuilt from its status file; its files are removed.\n",
                     step->id().chars());
            step->delete_files();
        }
        job->rel_ref(tag);
        return;
    }
    StatusFile named(d->executeDir(), step->id());
    string jid = named.host();
    jid += ".";
    jid += named.jobNumber();
    job->set_id(jid);
    insertReconStep(step);
    if (step->starterAlive()) {
        dprintfx(D_ALWAYS, "Step %s: starter %d still runs; asking it for the step's status.\n", step->id().chars(),
                 step->StarterPid);
        step->Flags |= StartdStep::FLAG_STARTER_STARTED;
        step->queueDeferredStatus();
    } else {
        step->failedRecovery();
    }
    job->rel_ref(tag);
}

void StarterTable::start_job_request(StartdStep *step) {
    Startd *d = Startd::theStartd;
    StartdMachine *m = d != nullptr ? d->localMachine() : nullptr;
    int reason = 0;
    if (flags() & (DRAIN | FLUSH | SUSPEND)) reason = 2;
    if (reason == 0 && m != nullptr) {
        m->lock(__PRETTY_FUNCTION__);
        CvRunpolicy &rp = m->runpolicy();
        if (!rp.runclasses.empty()) {
            CvRunclass *c = m->runclass(step->className.chars());
            if (c == nullptr || c->offersNone()) reason = 4;
        }
        if (reason == 0 && rp.max_starters >= 0 && m->startd_running() > rp.max_starters) reason = 6;
        m->unlock(__PRETTY_FUNCTION__);
    }
    if (reason == 0 && m != nullptr && !m->jobMatch(step)) reason = 5;
    if (reason != 0) {
        step->rejectJob(reason, string(""));
        return;
    }
    if (jobStarts(step) != 0) step->rejectJob(3, string(""));
    if (d != nullptr && m != nullptr && !m->suppressUpdates()) d->promptReport();
}

int StarterTable::jobStarts(StartdStep *step) {
    CV_STEP_WRITE_LOCK(step);
    const int pid = step->start_job();
    CV_STEP_UNLOCK(step);
    return pid > 0 ? 0 : 3;
}

void StarterTable::removeEntry(StartdStep *step) {
    Startd *d = Startd::theStartd;
    bool held = false;
    lock(__PRETTY_FUNCTION__);
    for (size_t i = 0; i < _steps.size(); i++)
        if (_steps[i] == step) {
            _steps.erase(_steps.begin() + (long)i);
            held = true;
            break;
        }
    auto pre = std::find(_preempted.begin(), _preempted.end(), step);
    if (pre != _preempted.end()) _preempted.erase(pre);
    const int n = (int)(_steps.size() - _preempted.size());
    unlock(__PRETTY_FUNCTION__);
    if (!held) return;
    CV_STEP_WRITE_LOCK(step);
    step->finish();
    CV_STEP_UNLOCK(step);
    StartdMachine *m = d != nullptr ? d->localMachine() : nullptr;
    if (m != nullptr) {
        m->lock(__PRETTY_FUNCTION__);
        m->set_startd_running(n);
        m->unlock(__PRETTY_FUNCTION__);
    }
    _wait_mutex.lock();
    _wait_cond.broadcast();
    _wait_mutex.unlock();
    if (d != nullptr) d->promptReport();
    step->relJobRef("StarterTable::removeEntry");
}

int StarterTable::flags() {
    lock(__PRETTY_FUNCTION__);
    const int f = _flags;
    unlock(__PRETTY_FUNCTION__);
    return f;
}

void StarterTable::drain(int drain_type) {
    if (drain_type != 0) return;
    dprintfx(D_ALWAYS, "Got DRAIN command%s.\n", "");
    lock(__PRETTY_FUNCTION__);
    const int was = _flags & DRAIN;
    _flags |= DRAIN;
    unlock(__PRETTY_FUNCTION__);
    if (was) {
        dprintfx(D_ALWAYS, "Already drained. DRAIN command ignored.\n");
        return;
    }
    if (Startd::theStartd) Startd::theStartd->promptReport();
}

void StarterTable::resume() {
    dprintfx(D_ALWAYS, "Got RESUME command.\n");
    lock(__PRETTY_FUNCTION__);
    const int was = _flags;
    _flags = 0;
    unlock(__PRETTY_FUNCTION__);
    // A suspended table continues every step that has a starter.
    if (was & SUSPEND) {
        for (StartdStep *s : snapshot("StarterTable::resume")) {
            if (s->StarterPid > 0) {
                CV_STEP_WRITE_LOCK(s);
                s->resume_order();
                CV_STEP_UNLOCK(s);
            }
            s->relJobRef("StarterTable::resume");
        }
        evaluate_situation();
    }
    if (Startd::theStartd) {
        Startd::theStartd->clearIoErrorMailFlag();
        Startd::theStartd->promptReport();
    }
}

void StarterTable::flush() {
    dprintfx(D_ALWAYS, "Got FLUSH command.\n");
    lock(__PRETTY_FUNCTION__);
    _flags |= FLUSH;
    unlock(__PRETTY_FUNCTION__);
    if (Startd::theStartd) Startd::theStartd->promptReport();
    for (StartdStep *s : snapshot("StarterTable::flush")) {
        CV_STEP_WRITE_LOCK(s);
        s->ckpt_and_vacate_order();
        CV_STEP_UNLOCK(s);
        s->relJobRef("StarterTable::flush");
    }
}

void StarterTable::suspend() {
    dprintfx(D_ALWAYS, "Got SUSPEND command.\n");
    lock(__PRETTY_FUNCTION__);
    _flags |= SUSPEND;
    unlock(__PRETTY_FUNCTION__);
    for (StartdStep *s : snapshot("StarterTable::suspend")) {
        CV_STEP_WRITE_LOCK(s);
        s->suspend_order();
        CV_STEP_UNLOCK(s);
        s->relJobRef("StarterTable::suspend");
    }
    if (Startd::theStartd) Startd::theStartd->promptReport();
}

void StarterTable::getGlobalStateInfo(string &state) {
    const int f = flags();
    if (f & SUSPEND)
        state = "Suspend";
    else if (f & FLUSH)
        state = "Flush";
    else if (f & DRAIN)
        state = "Drain";
}

void StarterTable::terminate_job(int code, const string &stepId) {
    dprintfx(D_ALWAYS, "terminate_job: termination ordered for step %s.\n", stepId.chars());
    StartdStep *s = find(stepId.chars(), "StarterTable::terminate_job");
    if (s == nullptr) {
        dprintfx(D_ALWAYS, "TERMINATE_JOB: Job %s can not be found in the Starters table or startd step list.\n",
                 stepId.chars());
        return;
    }
    s->kill_job(code);
    s->relJobRef("StarterTable::terminate_job");
}

void StarterTable::kill_starters(int signal) {
    for (StartdStep *s : snapshot("StarterTable::kill_starters")) {
        s->kill_starter(signal);
        s->relJobRef("StarterTable::kill_starters");
    }
}

int StarterTable::activeStarters() {
    _wait_mutex.lock();
    const int n = _live_starters;
    _wait_mutex.unlock();
    return n;
}

void StarterTable::active_starters_wait() {
    int n = activeStarters();
    if (n == 0) return;
    dprintfx(D_ALWAYS, "Attempt to shut down with %d active starters. Will wait up to %d seconds.\n", n,
             (int)SHUTDOWN_WAIT_SECONDS);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(SHUTDOWN_WAIT_SECONDS);
    while ((n = activeStarters()) > 0 && std::chrono::steady_clock::now() < end) {
        _wait_mutex.lock();
        _wait_cond.timedwait(_wait_mutex, 200);
        _wait_mutex.unlock();
    }
    if (n == 0)
        dprintfx(D_ALWAYS, "Queued work completed. Exiting now.\n");
    else
        dprintfx(D_ALWAYS, "Shutting down with %d active starters\n", n);
}

void StarterTable::vacateAll() {
    for (StartdStep *s : snapshot("StarterTable::vacateAll")) {
        vacate_order(s);
        s->relJobRef("StarterTable::vacateAll");
    }
}

void StarterTable::vacate_order(StartdStep *step) {
    CV_STEP_WRITE_LOCK(step);
    step->vacate_order(SIGTSTP);
    CV_STEP_UNLOCK(step);
}

void StarterTable::receive_status(StartdStep *step) { step->receive_status(); }

namespace {

int backfill() {
    const CvCluster *c = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    return c != nullptr && c->scheduler_type() == 1;
}

}  // namespace

// A preempted step under the BACKFILL scheduler gives its starter slot and
// its class's back, so that the preempting step can start; a resumed one
// takes them again.
void StarterTable::preemptEntry(StartdStep *step) { changePreempted(step, 1); }

void StarterTable::unpreemptEntry(StartdStep *step) { changePreempted(step, 0); }

void StarterTable::changePreempted(StartdStep *step, int preempted) {
    if (!backfill()) return;
    Startd *d = Startd::theStartd;
    StartdMachine *m = d != nullptr ? d->localMachine() : nullptr;
    lock(__PRETTY_FUNCTION__);
    auto it = std::find(_preempted.begin(), _preempted.end(), step);
    const int held = std::find(_steps.begin(), _steps.end(), step) != _steps.end();
    int changed = 0;
    if (preempted && it == _preempted.end() && held) {
        _preempted.push_back(step);
        changed = 1;
    } else if (!preempted && it != _preempted.end()) {
        _preempted.erase(it);
        changed = 1;
    }
    const int running = (int)(_steps.size() - _preempted.size());
    unlock(__PRETTY_FUNCTION__);
    if (!changed || m == nullptr) return;
    m->lock(__PRETTY_FUNCTION__);
    m->set_startd_running(running);
    if (CvRunclass *c = m->runclass(step->className.chars())) c->starters_inuse += preempted ? -1 : 1;
    dprintfx(D_STARTD, "%s: The max_starters are (%d) and the starters in use are (%d).\n", __PRETTY_FUNCTION__,
             m->runpolicy().max_starters, running);
    m->unlock(__PRETTY_FUNCTION__);
    if (d != nullptr) d->promptReport();
}

void StarterTable::evaluate_situation() {
    std::vector<StartdStep *> steps = snapshot("StarterTable::evaluate_situation");
    std::vector<StartdStep *> kill, vacate;
    for (StartdStep *s : steps) {
        if (s->StarterPid <= 0) continue;
        CV_STEP_WRITE_LOCK(s);
        s->evaluate_situation();
        if (s->Flags & StartdStep::FLAG_KILL_MARK) kill.push_back(s);
        if (s->Flags & StartdStep::FLAG_VACATE_MARK) vacate.push_back(s);
        CV_STEP_UNLOCK(s);
    }
    for (StartdStep *s : kill) s->kill_job(0);
    for (StartdStep *s : vacate) vacate_order(s);
    for (StartdStep *s : steps) s->relJobRef("StarterTable::evaluate_situation");
}

void StarterTable::verifySteps() {
    for (StartdStep *s : snapshot("StarterTable::verifySteps")) {
        if (s->StarterPid > 0) {
            s->statusLock.p();
            s->processStatusAlways();
            s->statusLock.v();
        }
        s->relJobRef("StarterTable::verifySteps");
    }
}

void StarterTable::pass_open_socket(CvStream &stream, const string &stepId, int command) {
    StartdStep *s = find(stepId.chars(), "StarterTable::pass_open_socket");
    if (s == nullptr) {
        dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s cannot find starter process.\n", stepId.chars());
        stream.skiprecord();
        stream.encode();
        int rc = -8;
        stream.route(rc);
        stream.endofrecord(true);
        return;
    }
    s->pass_open_socket(stream, command);
    s->relJobRef("StarterTable::pass_open_socket");
}

void StarterTable::incrShutdownActiveCount() {
    lock(__PRETTY_FUNCTION__);
    _shutdown_active++;
    unlock(__PRETTY_FUNCTION__);
}

void StarterTable::decrShutdownActiveCount() {
    lock(__PRETTY_FUNCTION__);
    if (_shutdown_active > 0) _shutdown_active--;
    unlock(__PRETTY_FUNCTION__);
}
