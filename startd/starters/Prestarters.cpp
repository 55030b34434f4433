// Prestarted starters (see StarterTable.h): the prestarter thread, its
// passes, the announcements (129) and the hand-over to a starting step.
//
// spawned_prestarters holds the starters not yet announced, in spawn
// order; available_prestarters those that announced themselves, in the
// order of their announcements. Both are guarded by
// prestarted_starters_lock ("Prestarted Starters Table"), which is never
// held while table_lock is taken. A starter unlinked from them still
// belongs to its waiting thread.
#include <signal.h>

#include <algorithm>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/threads/Thread.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"
#include "startd/starters/StarterTable.h"

namespace {

// Keeps a stock of idle starters ready, so that a starting step can take one instead of waiting
// for a new process. One thread, monitorPrestarters, sleeps on prestarter_event and trims, refills
// or kills the stock according to the code posted by postPrestarter. A new starter enters
// spawned_prestarters, makeAvailable moves it to available_prestarters when it announces itself,
// and getAvailableStarterProcess hands out the one waiting longest. Each hand-over posts an
// update, so the thread can replace what was taken.
const char *const kTable = "Prestarted Starters Table";

// Logs before and after the wait: an attempt without a matching "Got" line marks a thread still
// waiting for the table.
void lock_table(Semaphore &s, const char *fn) {
    dprintfx(D_LOCKING, "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n",
             fn, kTable, s.state(), s.shared_count());
    s.p();
    dprintfx(D_LOCKING, "%s : Got %s write lock.  state = %s, %d shared locks\n", fn, kTable, s.state(),
             s.shared_count());
}

void unlock_table(Semaphore &s, const char *fn) {
    dprintfx(D_LOCKING, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", fn, kTable,
             s.state(), s.shared_count());
    s.v();
}

// Unlinks every entry from the front and sends it SIGTERM.
void kill_all(std::vector<StarterProcess *> &list) {
    while (!list.empty()) {
        StarterProcess *p = list.front();
        list.erase(list.begin());
        p->kill(SIGTERM);
    }
}

}  // namespace

// The test and the post happen under the event's lock, so two posters cannot overwrite each other.
// A pending POST_UPDATE gives way to POST_KILL, but a pending POST_KILL stays when an update
// follows.
void StarterTable::postPrestarter(thread_post_code code) {
    prestarter_event.lock();
    // A pending code is kept, but a kill replaces a pending update or
    // reconfiguration: idle starters must end on a drain or a flush.
    if (!prestarter_event.posted() || (code == POST_KILL && prestarter_event.code() != POST_KILL))
        prestarter_event.do_post(code);
    prestarter_event.unlock();
}

// The free starter places, capped by the configured number and never below 0. With limits 4 and 2
// and 3 and 1 in use, 2 places are free: configured 5 gives 2, configured 1 gives 1. With 7 in use
// the sum is -1 and the target 0.
int StarterTable::prestarterTarget(int max_starters, int dstg_max, int in_use, int dstg_in_use,
                                   int configured) {
    int target = max_starters + dstg_max - (in_use + dstg_in_use);
    if (configured < target) target = configured;
    return target < 0 ? 0 : target;
}

// Unlinks the surplus and returns it; the caller has to signal it. Starters that have not
// announced themselves go first, and the newest of a list before older ones: 2 spawned and 2
// available with target 1 lose both spawned ones and the later available one. The target must not
// be negative, or back() would be called on an empty list.
std::vector<StarterProcess *> StarterTable::trimPrestarters(std::vector<StarterProcess *> &spawned,
                                                            std::vector<StarterProcess *> &available,
                                                            int target) {
    std::vector<StarterProcess *> out;
    while ((int)(spawned.size() + available.size()) > target) {
        std::vector<StarterProcess *> &from = !spawned.empty() ? spawned : available;
        out.push_back(from.back());
        from.pop_back();
    }
    return out;
}

int StarterTable::startPrestartersThread() {
    const int rc = Thread::start(Thread::default_attrs, &StarterTable::preStartersMain, this, 0,
                                 "StarterTable::preStartersMain");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new pre_starters thread. rc = %d\n", rc);
        // The daemon does not go on without this thread. The plain exit below serves when there is
        // no Startd object.
        if (Startd::theStartd != nullptr) Startd::theStartd->exit(1);
        ::exit(1);
    }
    _prestarter_thread_started = 1;
    return rc;
}

// The static entry point a thread needs; its argument is the table that startPrestartersThread
// passed as this.
void StarterTable::preStartersMain(void *table) { static_cast<StarterTable *>(table)->monitorPrestarters(); }

void StarterTable::monitorPrestarters() {
    static const char *const fn = "void StarterTable::monitorPrestarters()";
    // The first pass runs without waiting for an event, so the stock is filled as soon as the
    // thread starts.
    int code = POST_UPDATE;
    for (;;) {
        Startd *d = Startd::theStartd;
        Semaphore *shutdown = d != nullptr ? &d->shutdownLock() : nullptr;
        if (shutdown != nullptr) {
            dprintfx(D_LOCKING, "%s: Attempting to get share of starter shutdown lock, value = %d\n", fn,
                     shutdown->value());
            // The share is taken before the table lock and held for the whole pass, so an
            // exclusive holder of the shutdown lock keeps starters from being spawned or killed
            // here meanwhile. The shutdown flag is read only once the share is held.
            shutdown->pr();
            dprintfx(D_LOCKING, "%s: Got share of shutdown lock, value = %d\n", fn, shutdown->value());
        }
        lock_table(prestarted_starters_lock, fn);
        int end = 0;
        if (d != nullptr && d->shuttingDownFlag()) {
            end = 1;
        } else if (code == POST_RECONFIG || code == POST_UPDATE) {
            dprintfx(D_STARTD, "%s: %s event is posted.\n", fn,
                     code == POST_UPDATE ? "POST_UPDATE" : "POST_RECONFIG");
            updatePrestarters((thread_post_code)code);
        }
        // Tested apart from the branches above, so a kill is carried out even when shutdown has
        // already begun.
        if (code == POST_KILL) {
            dprintfx(D_STARTD, "POST_KILL event is posted.\n");
            kill_all(available_prestarters);
            kill_all(spawned_prestarters);
        }
        unlock_table(prestarted_starters_lock, fn);
        if (shutdown != nullptr) {
            dprintfx(D_LOCKING, "%s: Releasing shutdown lock, value = %d\n", fn, shutdown->value());
            shutdown->v();
        }
        if (end) {
            lock_table(prestarted_starters_lock, fn);
            // Only unlinks the entries: they are neither signalled nor deleted here, because their
            // waiting threads still own them.
            spawned_prestarters.clear();
            available_prestarters.clear();
            unlock_table(prestarted_starters_lock, fn);
            dprintfx(D_STARTD, "The Prestarted Starters Monitor thread is exiting.\n");
            return;
        }
        code = prestarter_event.wait();
        prestarter_event.lock();
        // The code read is the one this pass takes (a kill may have
        // replaced it since the wake-up).
        code = prestarter_event.code();
        // Reset under the same lock as the read: a code posted earlier is the one just taken, and
        // a later one wakes the next wait, so none slips in between.
        prestarter_event.reset();
        prestarter_event.unlock();
    }
}

// Must be called with prestarted_starters_lock held, as monitorPrestarters does. While drained or
// flushed it returns before trimming too; ending the idle starters is then the work of POST_KILL.
void StarterTable::updatePrestarters(thread_post_code code) {
    static const char *const fn = "void StarterTable::updatePrestarters(thread_post_code)";
    if (Global_Status.load() & (DRAIN | FLUSH)) {
        dprintfx(D_STARTD, "The Startd is Drain  or Flush state. No Prestarted Starters started.\n");
        return;
    }
    Startd *d = Startd::theStartd;
    StartdMachine *m = d != nullptr ? d->localMachine() : nullptr;
    int max = 0, dstg_max = 0, in_use = 0, dstg_in_use = 0, configured = 0;
    // Without a machine all figures stay 0, so the target is 0 and the whole stock is trimmed.
    if (m != nullptr) {
        // The figures are copied in one go under the machine's lock, so they belong together and
        // the lock is not held while processes are started.
        m->lock(fn);
        max = m->runpolicy().max_starters;
        dstg_max = m->runpolicy().max_dstg_starters;
        in_use = m->startd_running();
        dstg_in_use = m->runpolicy().dstg_starters_inuse;
        configured = m->runpolicy().prestarted_starters;
        m->unlock(fn);
    }
    dprintfx(
        D_STARTD,
        "%s: The max_starters(%d), dstg_max_starters(%d), Starters in use(%d), Dstg Starters in use(%d) and "
        "configured Prestarted Starters(%d).\n",
        fn, max, dstg_max, in_use, dstg_in_use, configured);
    const int target = prestarterTarget(max, dstg_max, in_use, dstg_in_use, configured);
    for (StarterProcess *p : trimPrestarters(spawned_prestarters, available_prestarters, target)) {
        dprintfx(D_STARTD, "The excess pre started starter( Pid = %d) is killed.\n", (int)p->pid());
        p->kill(SIGTERM);
    }
    // Comes after trimming and before spawning, so SIGHUP reaches neither the starters just ended
    // nor the new ones.
    if (code == POST_RECONFIG) {
        for (StarterProcess *p : available_prestarters) p->kill(SIGHUP);
        for (StarterProcess *p : spawned_prestarters) p->kill(SIGHUP);
    }
    while ((int)(spawned_prestarters.size() + available_prestarters.size()) < target) {
        // Created without a step; it gets one when it is handed to a starting step.
        StarterProcess *p = new StarterProcess(nullptr, 0);
        const int pid = p->exec_starter();
        if (pid <= 0) {
            // Not yet in a list, so it can be deleted at once. Returning ends the loop, which
            // would otherwise repeat a failing start without end; the next update or
            // reconfiguration tries again.
            delete p;
            dprintfx(D_STARTD, "Starter process could not be started.\n");
            return;
        }
        // Listed while the table lock is still held, so a starter that announces itself at once is
        // found: makeAvailable has to wait for the lock.
        spawned_prestarters.push_back(p);
        dprintfx(D_STARTD, "Starter process is started.\n");
    }
}

void StarterTable::cleanPrestarters() {
    static const char *const fn = "void StarterTable::cleanPrestarters()";
    dprintfx(D_STARTD, "cleanPrestarters is called to kill all idle Prestarted Starters.\n");
    lock_table(prestarted_starters_lock, fn);
    kill_all(available_prestarters);
    kill_all(spawned_prestarters);
    unlock_table(prestarted_starters_lock, fn);
    // The post also replaces a pending update, which would otherwise refill the lists just
    // emptied, and ends starters that a pass may have added since the unlock.
    postPrestarter(POST_KILL);
}

void StarterTable::makeAvailable(int pid) {
    static const char *const fn = "void StarterTable::makeAvailable(int)";
    int found = 0;
    lock_table(prestarted_starters_lock, fn);
    for (auto it = spawned_prestarters.begin(); it != spawned_prestarters.end(); ++it)
        if ((*it)->pid() == pid) {
            // Appended before the erase, which makes the iterator invalid; for the same reason the
            // loop stops here. A pid not in the list, such as one trimmed before it announced
            // itself, is only logged.
            available_prestarters.push_back(*it);
            spawned_prestarters.erase(it);
            found = 1;
            break;
        }
    unlock_table(prestarted_starters_lock, fn);
    if (!found) dprintfx(D_STARTD, "Starter(pid = %d) is not found in spawned_prestarters list.\n", pid);
}

StarterProcess *StarterTable::getAvailableStarterProcess() {
    static const char *const fn = "StarterProcess* StarterTable::getAvailableStarterProcess()";
    StarterProcess *p = nullptr;
    lock_table(prestarted_starters_lock, fn);
    if (!available_prestarters.empty()) {
        p = available_prestarters.front();
        // Once unlinked under the lock, the starter can no longer be trimmed or killed as idle,
        // nor handed out twice.
        available_prestarters.erase(available_prestarters.begin());
        // Its end waits until the start path has given it its step.
        StarterProcess::pin(p);
    }
    unlock_table(prestarted_starters_lock, fn);
    if (p == nullptr) {
        dprintfx(D_STARTD, "GETSTARTER: NO Pre Started Starter found.\n");
        return nullptr;
    }
    // Posted only after a successful hand-over and outside the table lock. Whether a replacement
    // is started depends on the target the thread then works out.
    postPrestarter(POST_UPDATE);
    return p;
}
