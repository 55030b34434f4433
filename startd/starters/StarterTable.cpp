// The starter table's entries, counts, visitor, display and the Hic table
// (see StarterTable.h).
#include "startd/starters/StarterTable.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/files/StatusFile.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/StepVars.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"
#include "startd/machine/StepCpus.h"
#include "startd/step/StartdStep.h"
#include "startd/step/SwitchTables.h"

namespace {

// Null until a configuration is loaded, so each user tests the result.
const CvCluster *cluster_config() {
    return CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
}

// BACKFILL (1) or the API scheduler (2): the schedulers that hand out
// adapter windows.
int windows_scheduler() {
    // Without a configuration the type counts as 0, and no adapter windows are handled. Type 2
    // satisfies both this test and api_scheduler().
    const CvCluster *c = cluster_config();
    const int t = c != nullptr ? c->scheduler_type() : 0;
    return t == 1 || t == 2;
}

int api_scheduler() {
    const CvCluster *c = cluster_config();
    return c != nullptr && c->scheduler_type() == 2;
}

int data_staging(StartdStep *step) {
    StepVars *v = step->stepVars();
    // Either of the two bits is enough. countSlots uses the answer to choose which counter the
    // step's slots go to.
    return v != nullptr && (v->_flags & (0x800 | 0x1000)) != 0;
}

// The step's starter slots (at least one).
int starter_count(StartdStep *step) { return step->taskCount > 0 ? step->taskCount : 1; }

// The step's switch tables (SwitchTables.h).
int load_switch_tables(StartdStep *step, string &why) { return startd_load_switch_tables(step, why); }
void clean_switch_tables(StartdStep *step) { startd_clean_switch_tables(step); }

// Exclusive CPUs for a step (StepCpus.h).
int cpu_affinity_set() { return step_cpus_on(); }
int reserve_cpu(const string &id) { return step_cpus_reserve(id); }
void recover_cpu(const string &id, int pid) { step_cpus_recover(id, pid); }
void clear_affinity(const string &id, int pid) { step_cpus_clear(id, pid); }

}  // namespace

StarterTable::StarterTable()
    : table_lock(1, 0),
      shutdown_count_lock(1, 0),
      shutdown_active_count(0),
      Global_Status(0),
      prestarted_starters_lock(1, 0),
      hic_table_lock(1, 0),
      _prestarter_thread_started(0) {}

// The list is swapped out under the lock, but the references are released after it: dropping a
// last one may run a step's clean-up, which must not find the table lock held.
StarterTable::~StarterTable() {
    static const char *const fn = "StarterTable::~StarterTable()";
    dprintfx(D_FULLDEBUG, "startd: starter table clean up begins, %d entries.\n", (int)step_list.size());
    lock(fn);
    std::vector<StartdStep *> steps;
    steps.swap(step_list);
    std::vector<StartdStep *> hic;
    hic.swap(hic_list);
    postPrestarter(POST_KILL);
    unlock(fn);
    for (StartdStep *s : steps) s->relJobRef(fn);
    for (StartdStep *s : hic) s->relJobRef(fn);
    dprintfx(D_FULLDEBUG, "startd: starter table clean up finished\n");
}

void StarterTable::lock(const char *who) {
    // The flag is tested first so that the semaphore's value is not fetched for a message nobody
    // wants.
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Attempting to lock starter table for write, value = %d\n", who,
                 table_lock.value());
    table_lock.p();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Got starter table write lock, value = %d\n", who, table_lock.value());
}

// Shared with other readers, for work that only looks at the list, such as snapshot(). unlock()
// gives back either kind of hold.
void StarterTable::readLock(const char *who) {
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Attempting to lock starter table for read, value = %d\n", who,
                 table_lock.value());
    table_lock.pr();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Got starter table read lock, value = %d\n", who, table_lock.value());
}

void StarterTable::unlock(const char *who) {
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Releasing lock on starter table, value = %d\n", who, table_lock.value());
    table_lock.v();
}

void StarterTable::statusNudge() {
    Startd *d = Startd::theStartd;
    if (d != nullptr) d->promptReport();
}

// The pointer leads into the local machine's own object and no lock is taken here, whereas
// countSlots changes the same policy under the machine lock.
CvRunpolicy *StarterTable::runPolicy() {
    Startd *d = Startd::theStartd;
    return d != nullptr && d->localMachine() != nullptr ? &d->localMachine()->runpolicy() : nullptr;
}

// ---- entries ----------------------------------------------------------------------

int StarterTable::duplicateJobKey(int key) {
    // A key of -1 stands for no key, so any number of such steps may be in the table. The caller
    // holds the table lock; taking it here would block addEntry, which already has it.
    if (key == -1) return 0;
    for (StartdStep *s : step_list)
        if (s->jobKey() == key) return 1;
    return 0;
}

// Adds (sign 1) or takes away (sign -1) the step's slots in the machine's count and in its class.
// Callers must not hold the table lock, since it is taken here for the look at _preempted and
// released before the machine lock is taken.
void StarterTable::countSlots(StartdStep *step, int sign, int create, const char *who, int one_blank) {
    Startd *d = Startd::theStartd;
    StartdMachine *m = d != nullptr ? d->localMachine() : nullptr;
    if (m == nullptr) return;
    const int n = starter_count(step);
    // A preempted step holds no slots: it takes none when it enters and
    // gives none back when it leaves (preemptEntry gave them back).
    int counted = 1;
    // changePreempted passes a negative one_blank, which skips this test: it has already changed
    // _preempted itself, and its slots must move whatever the list now says.
    if (one_blank >= 0) {
        lock(who);
        counted = std::find(_preempted.begin(), _preempted.end(), step) == _preempted.end();
        unlock(who);
        if (counted && sign > 0 && step->status != nullptr && step->status->state() == Status::PREEMPTED) {
            // Kept as preempted: a resume counts it in.
            lock(who);
            _preempted.push_back(step);
            unlock(who);
            counted = 0;
        }
    }
    // From here on the value only picks one of the two message formats.
    one_blank = one_blank == -2 || one_blank == 1;
    m->lock(who);
    CvRunpolicy &rp = m->runpolicy();
    if (counted) {
        if (data_staging(step)) {
            // Data staging steps have a counter of their own and leave the machine's running count
            // alone. The floor of 0 keeps an unmatched release from making the count negative.
            rp.dstg_starters_inuse = std::max(0, rp.dstg_starters_inuse + sign * n);
            dprintfx(D_STARTD, "%s: The dstg_max_starters are (%d) and the dstg_starters in use are (%d).\n",
                     who, rp.max_dstg_starters, rp.dstg_starters_inuse);
        } else {
            m->set_startd_running(std::max(0, m->startd_running() + sign * n));
            dprintfx(D_STARTD,
                     one_blank ? "%s: The max_starters are (%d) and the starters in use are (%d).\n"
                               : "%s: The max_starters  are (%d) and the starters in use are (%d).\n",
                     who, rp.max_starters, m->startd_running());
        }
        m->setChangebit(25034);
    }
    if (!step->className.empty()) {
        CvRunclass *c = m->runclass(step->className.chars());
        // Only the paths that enter a step ask for a missing class to be made. It is made even if
        // the step counts no slots now, so that a resume, which does not create one, finds it.
        if (c == nullptr && create) {
            // A class this configuration does not know: made for the step,
            // gone with its last one.
            rp.runclasses.push_back(CvRunclass(step->className, 0, 0, CvRunclass::FLAG_CLOSED));
            // Taken after the push_back, which may move the vector's elements.
            c = &rp.runclasses.back();
        }
        if (c != nullptr && counted) {
            c->starters_inuse = std::max(0, c->starters_inuse + sign * n);
            if (sign < 0 && (c->flags & CvRunclass::FLAG_CLOSED) && c->max_initiators == 0 &&
                c->starters_inuse == 0) {
                // The name is copied because c points into the vector that remove_if shifts;
                // comparing with c->name would change the name sought halfway. After the erase c
                // must not be used.
                const string name = c->name;
                rp.runclasses.erase(std::remove_if(rp.runclasses.begin(), rp.runclasses.end(),
                                                   [&](const CvRunclass &r) { return r.name == name; }),
                                    rp.runclasses.end());
            } else if (sign < 0 && (c->flags & CvRunclass::FLAG_DRAINING) &&
                       c->starters_inuse <= c->max_initiators) {
                // A draining class is done once its use fits its limit: with max_initiators 2 and
                // 3 slots in use, the end of a one-slot step brings it to 2 and clears the flag.
                c->flags &= ~CvRunclass::FLAG_DRAINING;
            }
        }
    }
    m->unlock(who);
}

// Returns 1 when the step is entered and set up, otherwise -2. A -2 for a known step or job key
// leaves the table as it was. A -2 from the switch tables or the CPUs comes after the step was
// listed and counted, and removeEntry is what takes that back.
int StarterTable::addEntry(StartdStep *step) {
    static const char *const fn = "int StarterTable::addEntry(StartdStep*)";
    Startd *d = Startd::theStartd;
    int duplicate = 0;
    lock(fn);
    for (StartdStep *s : step_list)
        if (s == step || s->id() == step->id()) {
            // The same step again: nothing to enter.
            unlock(fn);
            return -2;
        }
    // Tested under the same hold of the lock as the push_back, so two steps with one key cannot
    // both get in. The rejection itself waits until the lock is released.
    if (duplicateJobKey(step->jobKey())) {
        duplicate = 1;
    } else {
        // This reference belongs to the table; removeEntry or the destructor releases it.
        step->getJobRef(fn);
        step_list.push_back(step);
    }
    unlock(fn);
    if (duplicate) {
        step->rejectJob(14, string(""));
        return -2;
    }
    countSlots(step, 1, 1, fn);
    if (d != nullptr && step->status != nullptr) d->incrJobCount(step->status->state());
    if (windows_scheduler()) {
        string why;
        if (load_switch_tables(step, why) != 0) {
            dprintfx(D_ALWAYS, "Load switch table failed for step %s, reason %s.\n", step->id().chars(),
                     why.chars());
            step->rejectJob(10, why);
            return -2;
        }
        if (api_scheduler()) step->setupWallClock();
    }
    if (cpu_affinity_set()) {
        const int rc = reserve_cpu(step->id());
        // Only -1 rejects the step; any other result lets it go on.
        if (rc == -1) {
            step->rejectJob(25, string(""));
            return -2;
        }
        // A step rebuilt after a restart already has a running starter, so its CPUs are tied to
        // that pid again.
        if (step->StarterPid > 0) recover_cpu(step->id(), step->StarterPid);
    }
    return 1;
}

// The result says that the step was taken on, not that addEntry accepted it: a step rejected there
// is counted for the shutdown and has its status processed as well.
int StarterTable::insertStep(StartdStep *step) {
    Startd *d = Startd::theStartd;
    int added = 0;
    // A share of the shutdown lock covers both the flag test and the count. A shutdown, which
    // takes the lock alone, therefore sees either no step or one already in the count it waits
    // for.
    if (d != nullptr) d->shutdownLock().pr();
    // While shutting down, initialize() is not even called.
    if ((d == nullptr || !d->shuttingDownFlag()) && step->initialize() == 0) {
        addEntry(step);
        incrShutdownActiveCount();
        added = 1;
    }
    if (d != nullptr) d->shutdownLock().v();
    if (added) {
        // Done after the shutdown lock is released, because decrShutdownActiveCount takes a share
        // of that lock itself.
        step->statusLock.p();
        step->processStatus();
        step->statusLock.v();
    }
    return added;
}

// Enters a step without the job key test, the switch tables or the CPU reservation of addEntry.
// Slots are counted only if the step was not yet listed, so a second call changes nothing.
void StarterTable::insertReconStep(StartdStep *step) {
    static const char *const fn = "void StarterTable::insertReconStep(StartdStep*)";
    lock(fn);
    const int known = std::find(step_list.begin(), step_list.end(), step) != step_list.end();
    if (!known) {
        step->getJobRef(fn);
        step_list.push_back(step);
    }
    unlock(fn);
    if (!known) countSlots(step, 1, 1, fn);
}

// Ends in one of four ways. An unreadable file leads to a request to a live starter or, without
// one, to the removal of the step's files. A readable one leads to a full entry with a live
// starter, or to failedRecovery() without one.
void StarterTable::reconstruct_step(const char *status_file) {
    static const char *const tag = "StarterTable::reconstruct_step";
    Startd *d = Startd::theStartd;
    if (d == nullptr) return;
    StartdStep *step = new StartdStep(0);
    Job *job = new Job();
    // This reference holds the new job, and the step with it, until the function ends; each way
    // out after this point releases it.
    job->get_ref(tag);
    job->addStep(step);
    if (!step->reconstruct(status_file, d->executeDir().chars())) {
        if (step->starterAlive()) {
            // The file does not hold the whole step yet: its starter does.
            dprintfx(D_ALWAYS, "Step %s: asking starter %d for the step.\n", step->id().chars(),
                     step->StarterPid.load());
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
    // The job's id is put together from the parts of the step's id, as host, dot and job number.
    string jid = named.host();
    jid += ".";
    jid += named.jobNumber();
    job->set_id(jid);
    if (step->starterAlive()) {
        // Entered as a started step is: its adapter windows and the CPUs
        // its starter runs on are taken again, so that no new step gets
        // them.
        addEntry(step);
        dprintfx(D_ALWAYS, "Step %s: starter %d still runs; asking it for the step's status.\n",
                 step->id().chars(), step->StarterPid.load());
        CV_STEP_WRITE_LOCK(step);
        // Set before the status is asked for, so that the step already counts as started when the
        // answer is handled.
        step->Flags |= StartdStep::FLAG_STARTER_STARTED;
        CV_STEP_UNLOCK(step);
        step->queueDeferredStatus();
    } else {
        // Entered first, so that the recovery works on a step that is in the table with its slots
        // counted, and removeEntry can give them back. No windows or CPUs are taken, as no starter
        // uses them.
        insertReconStep(step);
        step->failedRecovery();
    }
    job->rel_ref(tag);
}

// May be called more than once for a step. The CPUs are cleared and finish() is called each time,
// but only the call that finds the step in the list gives back its slots, tables and reference.
void StarterTable::removeEntry(StartdStep *step) {
    static const char *const fn = "void StarterTable::removeEntry(StartdStep*)";
    Startd *d = Startd::theStartd;
    // Needs the pid the step still names, so it comes before finish().
    if (cpu_affinity_set()) clear_affinity(step->id(), step->StarterPid);
    int held = 0;
    lock(fn);
    auto it = std::find(step_list.begin(), step_list.end(), step);
    if (it != step_list.end()) {
        step_list.erase(it);
        held = 1;
    }
    unlock(fn);
    CV_STEP_WRITE_LOCK(step);
    step->finish();
    CV_STEP_UNLOCK(step);
    if (!held) return;
    // Has to run while _preempted still lists the step. A preempted step of 4 slots gave them back
    // at its preemption; erased from the list first, it would give back 4 more that belong to
    // other steps.
    countSlots(step, -1, 0, fn);
    lock(fn);
    auto pre = std::find(_preempted.begin(), _preempted.end(), step);
    if (pre != _preempted.end()) _preempted.erase(pre);
    unlock(fn);
    if (windows_scheduler()) {
        const CvCluster *c = cluster_config();
        // A step marked stopped keeps its switch tables, except in adapter mode 3, where they are
        // cleaned in either case.
        if (!step->stopped || (c != nullptr && c->adapter_mode() == 3)) clean_switch_tables(step);
    }
    // The table's reference goes last; nothing below touches the step, which may no longer exist.
    step->relJobRef(fn);
    StartdMachine *m = d != nullptr ? d->localMachine() : nullptr;
    if (m == nullptr || !m->suppressUpdates()) statusNudge();
    postPrestarter(POST_UPDATE);
}

// The caller gets its own job reference and releases it with the same tag. It is taken under the
// table lock, so the step cannot leave and be deleted between the find and the return.
StartdStep *StarterTable::getEntry(const string &id, const char *tag) {
    static const char *const fn = "StartdStep* StarterTable::getEntry(const string&)";
    StartdStep *found = nullptr;
    lock(fn);
    for (StartdStep *s : step_list)
        if (s->id() == id) {
            found = s;
            found->getJobRef(tag);
            break;
        }
    unlock(fn);
    return found;
}

StartdStep *StarterTable::getEntry(int pid, const char *tag) {
    static const char *const fn = "StartdStep* StarterTable::getEntry(int)";
    StartdStep *found = nullptr;
    // Steps without a starter hold no positive pid, so a search for 0 could otherwise return one
    // of them.
    if (pid <= 0) return nullptr;
    lock(fn);
    for (StartdStep *s : step_list)
        if (s->StarterPid == pid) {
            found = s;
            found->getJobRef(tag);
            break;
        }
    unlock(fn);
    return found;
}

int StarterTable::count() {
    lock(__PRETTY_FUNCTION__);
    const int n = (int)step_list.size();
    unlock(__PRETTY_FUNCTION__);
    return n;
}

// Counts slots, not steps: one step of 4 tasks counts 4, while data staging and preempted steps
// count nothing.
int StarterTable::startersInUse() {
    Startd *d = Startd::theStartd;
    return d != nullptr && d->localMachine() != nullptr ? d->localMachine()->startd_running() : 0;
}

// The caller must call relJobRef once for each entry, also for those it skips. The shared lock is
// enough because the list is only copied, and it is released before any step lock is taken.
std::vector<StartdStep *> StarterTable::snapshot(const char *tag) {
    readLock(__PRETTY_FUNCTION__);
    std::vector<StartdStep *> copy = step_list;
    for (StartdStep *s : copy) s->getJobRef(tag);
    unlock(__PRETTY_FUNCTION__);
    return copy;
}

// ---- counts, visitor, display ------------------------------------------------------

int StarterTable::ActiveJobCount() {
    static const char *const fn = "int StarterTable::ActiveJobCount()";
    if (step_list.empty()) return 0;
    int n = 0;
    lock(fn);
    for (StartdStep *s : step_list) {
        dprintfx(D_FULLDEBUG, "ENERGY: step: %s state is %d, %d\n", s->id().chars(),
                 s->status != nullptr ? s->status->state() : 0, s->State);
        // The step's own State decides here; the state in its status is only logged. A value not
        // listed counts as not active.
        switch (s->State) {
            case 1:
            case 2:
            case 3:
            case 6:
            case 8:
            case 20:
            case 21:
            case 22:
            case 2048:
                n++;
                break;
            default:
                break;
        }
    }
    unlock(fn);
    return n;
}

// The functor runs with no table lock held, so it may itself call methods that take it. It returns
// 0 to stop the walk. The pointer returned names the step that stopped it and carries no
// reference; null means all steps were visited.
StartdStep *StarterTable::traverse(StepFunctor &f) {
    static const char *const tag = "StarterTable step list traversal";
    std::vector<StartdStep *> copy = snapshot(tag);
    StartdStep *stopped_at = nullptr;
    size_t i = 0;
    for (; i < copy.size(); i++) {
        const int go_on = f(copy[i]);
        copy[i]->relJobRef(tag);
        if (!go_on) {
            stopped_at = copy[i];
            // Steps past the one already released, so that the last loop releases each remaining
            // reference exactly once.
            i++;
            break;
        }
    }
    for (; i < copy.size(); i++) copy[i]->relJobRef(tag);
    return stopped_at;
}

void StarterTable::display_table() {
    static const char *const tag = "void StarterTable::display_table()";
    dprintfx(D_ALWAYS, "Starter Table: \n");
    for (StartdStep *s : snapshot(tag)) {
        CV_STEP_READ_LOCK(s);
        Job *j = s->job();
        // Kept in a local so that the characters stay valid through the print call.
        string host = s->scheddHost();
        dprintfx(D_ALWAYS | D_NOHEADER,
                 "StarterPid = %d, ClientMachine = %s, user = %s, State = %d, Flags = %d, sid = %s, "
                 "StateTimer = %d\n",
                 s->StarterPid.load(), host.empty() ? "None" : host.chars(),
                 j != nullptr && j->credential() != nullptr ? j->credential()->userName().chars() : "",
                 s->State, s->Flags, s->id().empty() ? "None" : s->id().chars(), s->StateTimer);
        CV_STEP_UNLOCK(s);
        s->relJobRef(tag);
    }
}

// A preempted step (BACKFILL only) gives its starter slots back, so that
// the preempting step can start; a resumed one takes them again.
void StarterTable::preemptEntry(StartdStep *step) { changePreempted(step, 1); }

void StarterTable::unpreemptEntry(StartdStep *step) { changePreempted(step, 0); }

// Each step gives its slots back once however often its preempted status
// is reported, and takes them again once.
void StarterTable::changePreempted(StartdStep *step, int preempted) {
    static const char *const fn_p = "void StarterTable::preemptEntry(StartdStep*)";
    static const char *const fn_u = "void StarterTable::unpreemptEntry(StartdStep*)";
    const CvCluster *c = cluster_config();
    // Under any other scheduler type a preemption leaves slots and CPUs alone.
    if (c == nullptr || c->scheduler_type() != 1) return;
    const char *fn = preempted ? fn_p : fn_u;
    lock(fn);
    auto it = std::find(_preempted.begin(), _preempted.end(), step);
    const int held = std::find(step_list.begin(), step_list.end(), step) != step_list.end();
    int changed = 0;
    // Only a step still in the table is recorded. _preempted holds no reference, and removeEntry,
    // which cleans it, would not come again for a step that has left.
    if (preempted && it == _preempted.end() && held) {
        _preempted.push_back(step);
        changed = 1;
    } else if (!preempted && it != _preempted.end()) {
        _preempted.erase(it);
        changed = 1;
    }
    unlock(fn);
    // A repeated report ends here, before any count moves: a step of 4 slots reported preempted
    // twice gives back 4, not 8.
    if (!changed) return;
    step_cpus_preempted(step, preempted);
    countSlots(step, preempted ? -1 : 1, 0, fn, preempted ? -1 : -2);
    statusNudge();
}

// ---- the shutdown count ------------------------------------------------------------

void StarterTable::incrShutdownActiveCount() {
    // The first number is read under a separate hold of the lock, so with two increments at once
    // the line may not show a step of one.
    dprintfx(D_ALWAYS, "shutdown_active_count increasing from %d ", shutdownActiveCount());
    shutdown_count_lock.p();
    const int now = ++shutdown_active_count;
    shutdown_count_lock.v();
    dprintfx(D_ALWAYS | D_NOHEADER, "to %d\n", now);
}

void StarterTable::decrShutdownActiveCount() {
    static const char *const fn = "void StarterTable::decrShutdownActiveCount()";
    Startd *d = Startd::theStartd;
    if (d != nullptr) {
        dprintfx(D_LOCKING, "%s: Attempting to get share of starter shutdown lock, value = %d\n", fn,
                 d->shutdownLock().value());
        // A share is enough to keep the shutdown flag and the count consistent.
        // active_starters_wait lets go of the lock while it waits; otherwise the last starter's
        // end could never get in here to wake it.
        d->shutdownLock().pr();
        dprintfx(D_LOCKING, "%s: Got share of shutdown lock, value = %d\n", fn, d->shutdownLock().value());
    }
    shutdown_count_lock.p();
    // The count stays at 0 when there is nothing left to take away.
    if (shutdown_active_count > 0) {
        dprintfx(D_ALWAYS, "shutdown_active_count decreasing from %d ", shutdown_active_count);
        shutdown_active_count--;
        dprintfx(D_ALWAYS | D_NOHEADER, "to %d\n", shutdown_active_count);
    }
    const int left = shutdown_active_count;
    shutdown_count_lock.v();
    // Read while the share is still held, together with the count in left; the post below then
    // works from these two values alone.
    const int down = d != nullptr && d->shuttingDownFlag();
    if (d != nullptr) {
        dprintfx(D_LOCKING, "%s: Releasing shutdown lock, value = %d\n", fn, d->shutdownLock().value());
        d->shutdownLock().v();
    }
    if (down && left <= 0) {
        dprintfx(D_ALWAYS, "decrShutdownActiveCount cancelling wait now.\n");
        shutdown_wait_event.lock();
        // The wait timer may have posted the event already, so this is tested under the event's
        // own lock and the event is not posted twice.
        if (!shutdown_wait_event.posted()) shutdown_wait_event.do_post(0);
        shutdown_wait_event.unlock();
    }
}

int StarterTable::shutdownActiveCount() {
    shutdown_count_lock.p();
    const int n = shutdown_active_count;
    shutdown_count_lock.v();
    return n;
}

// ---- the Hic table -------------------------------------------------------------------

void StarterTable::addHicEntry(StartdStep *step) {
    static const char *const tag = "void StarterTable::addHicEntry(StartdStep*)";
    if (step == nullptr) return;
    step->getJobRef(tag);
    // The step lock is released before the Hic table lock is taken, so the two are not held
    // together.
    CV_STEP_WRITE_LOCK(step);
    step->Flags |= StartdStep::FLAG_IN_HIC_TABLE;
    CV_STEP_UNLOCK(step);
    StartdStep *older = nullptr;
    CV_WRITE_LOCK(hic_table_lock, "Hic table");
    for (size_t i = 0; i < hic_list.size(); i++)
        if (hic_list[i]->id() == step->id()) {
            older = hic_list[i];
            hic_list.erase(hic_list.begin() + (long)i);
            break;
        }
    hic_list.push_back(step);
    CV_UNLOCK(hic_table_lock, "Hic table");
    // Released outside the table lock, as it may be the older step's last reference.
    if (older != nullptr) older->relJobRef(tag);
}

// The step returned carries a reference that the caller releases; null means the id is not in the
// table.
StartdStep *StarterTable::getHicEntry(const char *stepId, const char *tag) {
    StartdStep *found = nullptr;
    CV_READ_LOCK(hic_table_lock, "Hic table");
    for (StartdStep *s : hic_list)
        if (s->id() == stepId) {
            found = s;
            found->getJobRef(tag);
            break;
        }
    CV_UNLOCK(hic_table_lock, "Hic table");
    return found;
}

void StarterTable::removeHicEntry(const char *stepId) { removeHicEntry(stepId, nullptr); }

// Removes this very object only. If a newer step with the same id has taken its place, that entry
// stays.
void StarterTable::removeHicEntry(StartdStep *step) {
    if (step != nullptr) removeHicEntry(step->id().chars(), step);
}

void StarterTable::removeHicEntry(const char *stepId, StartdStep *only) {
    StartdStep *gone = nullptr;
    CV_WRITE_LOCK(hic_table_lock, "Hic table");
    for (size_t i = 0; i < hic_list.size(); i++)
        if (hic_list[i]->id() == stepId && (only == nullptr || hic_list[i] == only)) {
            gone = hic_list[i];
            hic_list.erase(hic_list.begin() + (long)i);
            break;
        }
    CV_UNLOCK(hic_table_lock, "Hic table");
    // Only the call that took the entry out goes on, so the flag is cleared and the table's
    // reference released once. The release comes last, since the step may be gone after it.
    if (gone == nullptr) return;
    CV_STEP_WRITE_LOCK(gone);
    gone->Flags &= ~StartdStep::FLAG_IN_HIC_TABLE;
    CV_STEP_UNLOCK(gone);
    gone->relJobRef("void StarterTable::removeHicEntry(const char*)");
}
