// The server path: cm's ordered set of the machines that may take work now
// (key: MACHPRIO, higher first; equal keys by name). update_serverpath only
// evaluates and marks, under machine_lock; the membership change runs on a
// short thread of its own, because it needs "serverpath" for writing, which
// must be taken before machine_lock (startdInfo already holds "serverpath"
// for reading when it calls update_serverpath).
//
// At most one thread per pending change: a thread is started only when no
// move is pending (SERVERPATH_CHANGE clear and new_machprio == machprio);
// the running thread uses the values present when it gets its locks. The
// thread holds a reference on the machine while it runs.
#include <cerrno>
#include <cstring>

#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/sched/Scheduler.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/threads/Thread.h"

void (*cmMachine::release_assigned)(cmMachine *machine) = nullptr;

namespace {

const float kUnevaluable = -1000000000.0f;
const char *const kThreadTag = "static void cmMachine::start_update_serverpath(void*)";

void log_server_list(cmMachine *m, void *, void *) {
    dprintfx(D_MACHINE | D_NOHEADER, "\t%s\tprio %f\tloadavg %f\n", m->name().chars(),
             static_cast<double>(m->machprio), m->load_average());
}

}  // namespace

void cmMachine::update_serverpath() {
    const bool start_thread = !testFlag(SERVERPATH_CHANGE) && new_machprio == machprio;

    int available = 0;
    if (testFlag(STARTD_UP) && check_state_avail() == 1) {
        float value = 0.0f;
        if (evaluate_machprio(value) < 0) {
            dprintfx(D_ALWAYS, "Cannot evaluate \"MACHPRIO\"for machine %s\n", name().chars());
            new_machprio = kUnevaluable;
        } else {
            new_machprio = value;
            dprintfx(D_FULLDEBUG, "machine %s has new MACHPRIO %f\n", name().chars(),
                     static_cast<double>(new_machprio));
        }
        available = check_server_avail();
    }

    if (testFlag(ON_SERVERPATH)) {
        dprintfx(D_ALWAYS, "machine %s previously on server path \n", name().chars());
        if (available) {
            clearFlag(SERVERPATH_CHANGE);
            if (new_machprio == machprio) return;
        } else {
            setFlag(SERVERPATH_CHANGE);
        }
    } else {
        dprintfx(D_ALWAYS, "machine %s previously not on server path \n", name().chars());
        machprio = new_machprio;
        if (!available) {
            clearFlag(SERVERPATH_CHANGE);
            return;
        }
        cm *p = cm::thecm;
        if (p != nullptr && p->scheduler() != nullptr) p->scheduler()->inform_changes(this);
        setFlag(SERVERPATH_CHANGE);
    }

    if (!start_thread) return;

    dprintfx(D_ALWAYS, "update server path thread with machine %s \n", name().chars());
    get_ref(kThreadTag);
    const int rc = Thread::start(Thread::default_attrs, start_update_serverpath, this,
                                 Thread::START_WITH_CONTROL, "update_serverpath");
    if (rc < 0) {
        if (rc != -99)
            dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                     "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)",
                     Thread::running_count(), strerror(-rc));
        cvexcept("Cannot start thread for start_update_serverpath. rc = %d", rc);
    }
    if (dprintf_flag_is_set(D_THREAD))
        dprintfx(D_THREAD, "%s: Allocated new thread, running thread count = %d\n",
                 "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)",
                 Thread::running_count());
}

void cmMachine::start_update_serverpath(void *machine) {
    cmMachine *m = static_cast<cmMachine *>(machine);
    m->do_update_serverpath();
    m->rel_ref(kThreadTag);
}

void cmMachine::do_update_serverpath() {
    cm *p = cm::thecm;
    if (p == nullptr) return;
    BTreeManager<cmMachine, cmMachine> &path = p->serverpath;
    CV_WRITE_LOCK(path.lock(), "serverpath");
    CM_MACHINE_LOCK(this);

    if (testFlag(SERVERPATH_CHANGE) || new_machprio != machprio) {
        // Take it out under its current key (machprio does not change
        // while the machine is in the tree).
        bool was_on = false;
        if (path.do_find(this) != nullptr) {
            path.do_dequeue(this);
            if (!testFlag(ON_SERVERPATH))
                cvexcept("Machine %s on serverpath and ON_SERVERPATH=OFF.", name().chars());
            rel_ref(nullptr);  // the reference do_find took
            clearFlag(ON_SERVERPATH);
            dprintfx(D_MACHINE, "Deleting machine %s from server list \n", name().chars());
            machprio = new_machprio;
            was_on = true;
        } else if (new_machprio != machprio) {
            cvexcept("Invalid state for machine %s, not on server list and %f != %f.", name().chars(),
                     static_cast<double>(machprio), static_cast<double>(new_machprio));
        }

        const bool joining = testFlag(SERVERPATH_CHANGE);
        if ((was_on && !joining) || (!was_on && joining)) {
            if (testFlag(ON_SERVERPATH) || path.do_find(this) != nullptr)
                cvexcept("Machine %s already in server list.", name().chars());
            path.do_enqueue(this);
            setFlag(ON_SERVERPATH);
            dprintfx(D_MACHINE, "Adding machine %s to server list with priority %f\n", name().chars(),
                     static_cast<double>(machprio));
            if (joining) {
                dprintfx(D_ALWAYS, "set machine rescan in machine %s \n", name().chars());
                if (p->scheduler() != nullptr) p->scheduler()->inform_changes(this);
                clearRunClassScanMarks();
                dprintfx(D_NEGOTIATE, "do_update_server_path requests NEGOTIATOR CYCLE\n");
                if (p->maxCycleDelay() > 0) p->postCycleEvent();
            }
        }
        clearFlag(SERVERPATH_CHANGE);
    }

    const bool off = !testFlag(ON_SERVERPATH);
    CM_MACHINE_UNLOCK(this);
    if (dprintf_flag_is_set(D_MACHINE)) {
        dprintfx(D_MACHINE, "\n");
        dprintfx(D_MACHINE, "Server list reordered\n");
        path.do_scan(log_server_list);
        dprintfx(D_MACHINE, "\n");
    }
    if (off && release_assigned != nullptr) release_assigned(this);
    CV_UNLOCK(path.lock(), "serverpath");
}
