// The job queue daemon of a machine: coming up (schedd_up, scheddInfo,
// schedd_reset and the send-all exchange with check_schedd and
// verify_steps), going down (schedd_down, machine_down), and the initiator
// accounting of the machine as an execution machine (set_initiators,
// check_initiators).
//
// Lock order: "Update Queues lock" -> machine_lock -> "classpath".
// schedd_up and scheddInfo release machine_lock before they take the
// "Update Queues lock" and test the state again afterwards. schedd_down
// never holds machine_lock while it walks schedd_steppath, and handles each
// step under its own write lock with the tree's lock released.
#include <ctime>

#include "cm/core/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/ScaleAcrossStates.h"
#include "cm/sched/Scheduler.h"
#include "cm/tx/ScheddOrders.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"

namespace {

void lock_update_queues(cm *p, const char *fn) {
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", fn);
    p->update_queues_lock.p();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", fn);
}

void unlock_update_queues(cm *p, const char *fn) {
    p->update_queues_lock.v();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", fn);
}

// Every step of the tree with a reference, in order (under the tree's lock).
void collect_step(cmStep *step, void *out, void *) {
    step->get_ref(nullptr);
    static_cast<std::vector<cmStep *> *>(out)->push_back(step);
}

void show_usergroup(cm *p, const char *title) {
    if (!dprintf_flag_is_set(D_QUEUE)) return;
    dprintfx(D_QUEUE, "\n");
    dprintfx(D_QUEUE, "%s", title);
    p->show_queues_usergroup();
    dprintfx(D_QUEUE, "\n");
}

bool is_dstg(const RunClassRec *rec) { return rec->class_rec != nullptr && rec->class_rec->data_stage; }

// The surplus rule shared by set_initiators and check_initiators: max is 0
// for a class that offers no initiators now; the draining count is the
// starters in use above max when the class is closed, drained or draining.
int apply_runclass(RunClassRec *rec, const CvRunclass &rc) {
    rec->max = rc.offersNone() ? 0 : rc.max_initiators;
    const int surplus = rec->max - rc.starters_inuse;
    int draining = 0;
    if (surplus < 0 &&
        (rc.flags & (CvRunclass::FLAG_CLOSED | CvRunclass::FLAG_DRAINING | CvRunclass::FLAG_DRAINED)))
        draining = -surplus;
    rec->avail = surplus >= 0 ? surplus : 0;
    return draining;
}

}  // namespace

// ---- coming up -------------------------------------------------------------------

void cmMachine::schedd_up() {
    CM_MACHINE_LOCK(this);
    setFlag(TRANSACTION_SEEN);
    if (testFlag(SCHEDD_CONNECTED)) {
        CM_MACHINE_UNLOCK(this);
        return;
    }
    if (_schedd_state != SCHEDD_STATE_AVAIL) {
        set_connected(1);
        CM_MACHINE_UNLOCK(this);
        return;
    }
    CM_MACHINE_UNLOCK(this);

    cm *p = cm::thecm;
    lock_update_queues(p, __PRETTY_FUNCTION__);
    CM_MACHINE_LOCK(this);
    if (!testFlag(SCHEDD_CONNECTED)) {
        set_connected(1);
        if (_schedd_state == SCHEDD_STATE_AVAIL) schedd_reset(22);
    }
    unlock_update_queues(p, __PRETTY_FUNCTION__);
    CM_MACHINE_UNLOCK(this);
}

void cmMachine::note_protocol_version(int version) {
    if (version <= 0) return;
    CV_WRITE_LOCK(_protocol_lock, "protocol lock");
    _last_known_version = version;
    CV_UNLOCK(_protocol_lock, "protocol lock");
}

int cmMachine::scheddInfo(CvStream &stream) {
    dprintfx(D_FULLDEBUG, "SCHEDD update for \"%s\"\n", name().chars());
    CM_MACHINE_LOCK(this);
    stream.decode();
    int rc;
    if (_fenced) {
        CvMachine scratch;
        Element *e = &scratch;
        rc = Element::route_decode(stream, e);
    } else {
        // The machine keeps its own name (a key of the directory and of
        // the server path; see decode).
        Element *e = this;
        rc = Element::route_decode(stream, e);
    }
    if (!rc) {
        dprintfx(D_ALWAYS, "Cannot receive machine from schedd\n");
        CM_MACHINE_UNLOCK(this);
        return 0;
    }
    if (_fenced) {
        dprintfx(D_ALWAYS, "SCHEDD update for \"%s\" discarded. Schedd has been fenced.\n", name().chars());
        CM_MACHINE_UNLOCK(this);
        return rc;
    }
    _last_contact = time(nullptr);
    set_connected(1);
    // The report comes from a running daemon: one this negotiator holds
    // down (never heard up yet: a negotiator just started, a daemon the
    // administration file does not name) is available again unless it
    // reports itself down (a draining daemon is up too), so that its
    // report brings it up and resynchronises it.
    if (_schedd_state == SCHEDD_STATE_DOWN && _schedd_drain_state != CvMachine::SCHEDD_DOWN)
        _schedd_state = SCHEDD_STATE_AVAIL;

    const bool down_now = _schedd_state != SCHEDD_STATE_AVAIL && testFlag(SCHEDD_UP);
    const bool up_now = _schedd_state == SCHEDD_STATE_AVAIL && !testFlag(SCHEDD_UP);
    if (down_now || up_now) {
        cm *p = cm::thecm;
        CM_MACHINE_UNLOCK(this);
        lock_update_queues(p, __PRETTY_FUNCTION__);
        CM_MACHINE_LOCK(this);
        if (_schedd_state != SCHEDD_STATE_AVAIL && testFlag(SCHEDD_UP))
            schedd_down();
        else if (_schedd_state == SCHEDD_STATE_AVAIL && !testFlag(SCHEDD_UP))
            schedd_reset(22);
        unlock_update_queues(p, __PRETTY_FUNCTION__);
    }
    CM_MACHINE_UNLOCK(this);
    return rc;
}

void cmMachine::schedd_reset(int code, int startup, const string &cluster) {
    if (!testFlag(SCHEDD_UP)) dprintfx(D_ALWAYS, "Schedd on machine %s is up\n", name().chars());
    _schedd_state = SCHEDD_STATE_AVAIL;
    setFlag(SCHEDD_UP);
    _last_contact = time(nullptr);

    const bool remote = code == 180;
    // A negotiator that is just starting has heard no daemon yet: it takes
    // the daemon to speak its own protocol (one that does not serve the
    // reservation exchange answers so), so that reservations held only by
    // the daemon come back after a restart of the negotiator.
    CV_READ_LOCK(_protocol_lock, "protocol lock");
    const int version = _last_known_version > 0 || !startup ? _last_known_version : CV_PROTOCOL_VERSION;
    CV_UNLOCK(_protocol_lock, "protocol lock");
    OutboundTransAction *prepared = nullptr;
    if (code == 22) {
        if (version >= 133) {
            cm_queue_order(this, new SendAllReservationsOutboundTransaction(), 1);
            prepared = new EnableNegotiatorQueueOutboundTransaction(118);
        }
    }

    if (testFlag(SEND_ALL_ACTIVE)) {
        dprintfx(D_ALWAYS, "New Send All Command not queued for machine %s because one is already active.\n",
                 name().chars());
        if (prepared != nullptr) cm_queue_order(this, prepared, 1);
    } else {
        setFlag(SEND_ALL_ACTIVE);
        schedd_steppath.scan(set_verify_on);
        SendAllJobsCommand *all = new SendAllJobsCommand(remote ? 181 : 25);
        all->startup = startup;
        if (remote)
            cm_queue_cluster_order(this, all, cluster);
        else
            cm_queue_order(this, all, 1);
        if (prepared == nullptr) prepared = new EnableNegotiatorQueueOutboundTransaction(remote ? 182 : 118);
        // The remote release follows its send-all over the same cluster's
        // link, never on the daemon's own queue where it would hold back
        // the orders behind it.
        if (remote)
            cm_queue_cluster_order(this, prepared, cluster);
        else
            cm_queue_order(this, prepared, 1);
    }

    if (version < 90) {
        dprintfx(D_ALWAYS, "SendAllReservations will not be sent to backlevel Schedd on %s.\n",
                 name().chars());
        return;
    }
    if (code == 22 && version <= 132) cm_queue_order(this, new SendAllReservationsOutboundTransaction(), 1);
}

int cmMachine::check_schedd() {
    CM_MACHINE_LOCK(this);
    if (!testFlag(SCHEDD_UP)) {
        clearFlag(SEND_ALL_ACTIVE);
        schedd_steppath.scan(set_verify_off);
        CM_MACHINE_UNLOCK(this);
        return 0;
    }
    CM_MACHINE_UNLOCK(this);
    return 1;
}

void cmMachine::set_verify_on(cmStep *step, void *a, void *b) {
    if (step == nullptr || a != nullptr || b != nullptr)
        cvexcept("Invalid entry to set_verify_on (%p %p %p).", static_cast<void *>(step), a, b);
    CV_STEP_WRITE_LOCK(step);
    step->setCmFlag(cmStep::CM_VERIFY);
    CV_STEP_UNLOCK(step);
}

void cmMachine::set_verify_off(cmStep *step, void *a, void *b) {
    if (step == nullptr || a != nullptr || b != nullptr)
        cvexcept("Invalid entry to set_verify_off (%p %p %p).", static_cast<void *>(step), a, b);
    CV_STEP_WRITE_LOCK(step);
    step->clearCmFlag(cmStep::CM_VERIFY);
    CV_STEP_UNLOCK(step);
}

void cmMachine::add_verify_steps(cmStep *step, void *vector, void *b) {
    if (step == nullptr || vector == nullptr || b != nullptr)
        cvexcept("Invalid entry to add_verify_steps (%p %p %p).", static_cast<void *>(step), vector, b);
    CV_STEP_WRITE_LOCK(step);
    if (step->testCmFlag(cmStep::CM_VERIFY)) {
        SimpleVector<cmStep *> &v = *static_cast<SimpleVector<cmStep *> *>(vector);
        v[v.size()] = step;
        step->get_ref(nullptr);
    }
    CV_STEP_UNLOCK(step);
}

void cmMachine::verify_steps() {
    cm *p = cm::thecm;
    Vector<cmStep *> *steps = new Vector<cmStep *>(0, 5);
    schedd_steppath.scan(add_verify_steps, static_cast<SimpleVector<cmStep *> *>(steps));

    JobStartPreemptCollection *coll = nullptr;
    if (p->scheduler() != nullptr && p->scheduler()->kind() == Scheduler::BACKFILL) {
        coll = JobStartPreemptCollection::theInstance();
        CV_WRITE_LOCK(coll->lock(), "JobStartPreemptCollection");
    }
    for (int i = 0; i < steps->size(); ++i) {
        cmStep *step = (*steps)[i];
        CV_STEP_WRITE_LOCK(step);
        if (step->testCmFlag(cmStep::CM_VERIFY)) {
            p->dequeue_step(step);
            // changeState logs and keeps the bookkeeping; a step already
            // Terminated is requeued without a second record.
            step->changeState(Step::TERMINATED);
            // The backfill scheduler lets go of what it kept for the step
            // (a persistent top dog, a start waiting for its preemptions).
            StartingCMStepContainer *kept =
                coll != nullptr ? coll->terminateSuccessEventHandler(step) : nullptr;
            p->enqueue_step(step);
            if (coll != nullptr) coll->postTerminateSuccessEventHandler(step, kept);
        }
        CV_STEP_UNLOCK(step);
        step->rel_ref(nullptr);
    }
    if (coll != nullptr) CV_UNLOCK(coll->lock(), "JobStartPreemptCollection");
    CM_MACHINE_LOCK(this);
    clearFlag(SEND_ALL_ACTIVE);
    CM_MACHINE_UNLOCK(this);
    delete steps;
}

// ---- going down ------------------------------------------------------------------

void cmMachine::schedd_down() {
    if (testFlag(SCHEDD_UP)) dprintfx(D_ALWAYS, "Schedd on machine %s is down\n", name().chars());
    _schedd_state = SCHEDD_STATE_DOWN;
    clearFlag(SCHEDD_UP);
    CM_MACHINE_UNLOCK(this);

    cm *p = cm::thecm;
    show_usergroup(p, "User and group queues before remove from system queues\n");

    // The walk: the steps in order, each with a reference, so that the
    // tree's lock need not be held while a step is requeued.
    std::vector<cmStep *> steps;
    schedd_steppath.scan(collect_step, &steps);
    const bool backfill = p->scheduler() != nullptr && p->scheduler()->kind() == Scheduler::BACKFILL;
    for (cmStep *step : steps) {
        // The job-start collection's lock comes before a step's.
        JobStartPreemptCollection *coll = nullptr;
        if (backfill && step->_scale_across_step_data != nullptr) {
            coll = JobStartPreemptCollection::theInstance();
            CV_WRITE_LOCK(coll->lock(), "JobStartPreemptCollection");
        }
        CV_STEP_WRITE_LOCK(step);
        step->setFlag(cmStep::SF_SCHEDD_DOWN);
        const int st = step->state();
        const bool stays =
            st == Step::PENDING || st == Step::STARTING || st == Step::RUNNING || st == Step::VACATE_PENDING;
        if (step->isQueued() && !stays) {
            if (ScaleAcrossStepData *sa = step->_scale_across_step_data) {
                dprintfx(D_FULLDEBUG, "Release resources held for scale-across step %s\n",
                         step->id().chars());
                if (coll != nullptr)
                    coll->postTerminateSuccessEventHandler(step, coll->terminateSuccessEventHandler(step));
                sa->_cluster_resources.clear();
            }
            dprintfx(D_FULLDEBUG, "Moving step %s because schedd is down.\n", step->id().chars());
            p->dequeue_step(step);
            p->enqueue_step(step);
            CV_STEP_UNLOCK(step);
        } else {
            CV_STEP_UNLOCK(step);
            dprintfx(D_FULLDEBUG, "Schedd is down for step %s, but no need to requeue step.\n",
                     step->id().chars());
        }
        if (coll != nullptr) CV_UNLOCK(coll->lock(), "JobStartPreemptCollection");
        step->rel_ref(nullptr);
    }

    show_usergroup(p, "User and group queues after remove from system queues\n");
    CM_MACHINE_LOCK(this);
}

void cmMachine::machine_down() {
    dprintfx(D_ALWAYS, "Schedd on %s no longer available.\n", name().chars());
    set_connected(0);
    _schedd_state = SCHEDD_STATE_DOWN;
    _last_contact = time(nullptr);
    startd_down();
    if (testFlag(SCHEDD_UP)) schedd_down();
}

void cmMachine::startd_down() {
    if (!testFlag(STARTD_UP)) return;
    clearFlag(STARTD_UP);
    set_startd_state("Down");
    dprintfx(D_ALWAYS, "Startd on machine %s is down\n", name().chars());
    update_serverpath();
}

// ---- initiators ------------------------------------------------------------------

void cmMachine::set_initiators() {
    dprintfx(D_MACHINE, "Updating initiators for %s\n", name().chars());
    for (void *e = runclasses.first(); e != nullptr; e = runclasses.next())
        static_cast<RunClassRec *>(e)->max = 0;

    cm *p = cm::thecm;
    int draining_total = 0;
    CV_WRITE_LOCK(p->classpath.lock(), "classpath");
    if (_run_policy != nullptr) {
        for (const CvRunclass &rc : _run_policy->runclasses) {
            ClassRec *cls = p->classpath.do_get(const_cast<char *>(rc.name.chars()));
            RunClassRec *rec = get_runclass(cls);
            if (rec == nullptr) continue;
            const int draining = apply_runclass(rec, rc);
            draining_total += draining;
            rec->clearScanMarks();
            dprintfx(D_ALWAYS, "machine %s,  class %s, count = %i, inuse = %i, draining = %i\n",
                     name().chars(), rc.name.chars(), rec->max, rc.starters_inuse, draining);
        }
    }
    CV_UNLOCK(p->classpath.lock(), "classpath");

    std::vector<RunClassRec *> unused;
    for (void *e = runclasses.first(); e != nullptr; e = runclasses.next()) {
        RunClassRec *rec = static_cast<RunClassRec *>(e);
        if (rec->max == 0 && rec->count.getReal() == 0 && rec->preempted == 0) unused.push_back(rec);
    }
    for (RunClassRec *rec : unused) {
        runclasses.remove(const_cast<char *>(rec->class_rec->name()));  // keyed by class name
        delete rec;
    }

    machine_max_starters = 0;
    machine_max_dstg_starters = 0;
    for (void *e = runclasses.first(); e != nullptr; e = runclasses.next()) {
        RunClassRec *rec = static_cast<RunClassRec *>(e);
        dprintfx(D_MACHINE, "\t\tclass %s   max=%d   count=%d\n",
                 rec->class_rec != nullptr ? rec->class_rec->name() : "", rec->max, rec->count.getReal());
        if (is_dstg(rec))
            machine_max_dstg_starters += rec->max;
        else
            machine_max_starters += rec->max;
    }
    const int limit = _run_policy != nullptr ? _run_policy->max_starters : 0;
    const int dstg_limit = _run_policy != nullptr ? _run_policy->max_dstg_starters : 0;
    machine_max_starters += draining_total;
    if (machine_max_starters > limit) machine_max_starters = limit;
    noteStartersChange(this);
    if (machine_max_dstg_starters > dstg_limit) machine_max_dstg_starters = dstg_limit;

    if (machine_max_dstg_starters != 0) {
        dprintfx(D_MACHINE, "Max data staging starters is %d\n", machine_max_dstg_starters);
        dprintfx(D_MACHINE, "Draining staging starters is %d\n", 0);
    }
    dprintfx(D_MACHINE, "Max starters is %d\n", machine_max_starters);
    dprintfx(D_MACHINE, "Draining starters is %d\n", draining_total);
}

void cmMachine::check_initiators() {
    bool all_ok = true;
    int inuse = 0, count = 0, dstg_inuse = 0, dstg_count = 0;
    cm *p = cm::thecm;

    CV_WRITE_LOCK(p->classpath.lock(), "classpath");
    if (_run_policy != nullptr) {
        for (const CvRunclass &rc : _run_policy->runclasses) {
            ClassRec *cls = p->classpath.do_get(const_cast<char *>(rc.name.chars()));
            RunClassRec *rec = get_runclass(cls);
            if (rec == nullptr) continue;
            dprintfx(D_MACHINE, "cmMachine::check_initiators: class %s, max_count=%d,starter_inuse=%d\n",
                     rc.name.chars(), rc.max_initiators, rc.starters_inuse);
            const bool dstg = is_dstg(rec);
            const int used = rec->count.getReal();
            if (dstg) {
                dstg_inuse += rc.starters_inuse;
                dstg_count += used;
            } else {
                inuse += rc.starters_inuse;
                count += used;
            }
            apply_runclass(rec, rc);
            dprintfx(D_MACHINE, "\t\tclass %s   max=%d count=%d avail=%d\n", rc.name.chars(), rec->max, used,
                     rec->avail);
            if (rc.starters_inuse != used) {
                if (!dstg && preempted_initiators == 0) {
                    dprintfx(D_MACHINE, "Class %s initiators not accounted for.\n", rc.name.chars());
                    all_ok = false;
                } else if (dstg && dstg_preempted_initiators == 0) {
                    dprintfx(D_MACHINE, "Class %s dstg initiators not accounted for.\n", rc.name.chars());
                    all_ok = false;
                }
            }
            rec->avail = 0;
        }
    }
    CV_UNLOCK(p->classpath.lock(), "classpath");

    const int all_clear = INITIATORS_UNVERIFIED | INITIATORS_UNACCOUNTED | VERIFY_NOW;
    if (all_ok && _run_policy != nullptr && !_run_policy->runclasses.empty()) {
        dprintfx(
            D_FULLDEBUG,
            "cmMachine::check_initiator: total_dstg_starter_inuse=%d, total_dstg_runclass_count=%d, machine "
            "dstg preempt count=%d\n",
            dstg_inuse, dstg_count, dstg_preempted_initiators);
        // The machine is accounted for only when both kinds are: a
        // data-staging shortage is not cleared by the ordinary classes.
        const bool dstg_ok = dstg_count + dstg_preempted_initiators >= dstg_inuse;
        if (!dstg_ok) {
            dprintfx(D_ALWAYS, "All data stage initiators NOT accounted for; machine %s\n", name().chars());
            setFlag(INITIATORS_UNACCOUNTED);
        } else {
            dprintfx(D_ALWAYS, "All data stage initiators accounted for; machine %s\n", name().chars());
            clearFlag(all_clear);
        }
        dprintfx(
            D_FULLDEBUG,
            "cmMachine::check_initiator: total_starter_inuse=%d, total_runclass_count=%d, machine preempt "
            "count=%d\n",
            inuse, count, preempted_initiators);
        if (count + preempted_initiators >= inuse) {
            dprintfx(D_ALWAYS, "All initiators accounted for; machine %s\n", name().chars());
            if (dstg_ok) clearFlag(all_clear);
        } else {
            dprintfx(D_ALWAYS, "All initiators NOT accounted for; machine %s\n", name().chars());
            setFlag(INITIATORS_UNACCOUNTED);
        }
    } else {
        dprintfx(D_ALWAYS, "All initiators NOT accounted for; machine %s\n", name().chars());
        setFlag(INITIATORS_UNACCOUNTED);
    }

    // Back from down, the machine is verified once its own report shows no
    // starter in use that neither a step counted there nor a preempted one
    // explains: its stale runs have ended (the verify order has them
    // reported, and those the job queue daemons no longer have there are
    // ended), and a run the negotiator still counts there is taken as
    // its own rather than keeping the machine off the server path until
    // it ends.
    if (testFlag(JOBS_UNVERIFIED)) {
        if (count + preempted_initiators < inuse || dstg_count + dstg_preempted_initiators < dstg_inuse) {
            setFlag(INITIATORS_UNVERIFIED);
            dprintfx(
                D_ALWAYS,
                "Machine %s has not yet verified all jobs after being down, not yet added to server path\n",
                name().chars());
        } else {
            clearFlag(JOBS_UNVERIFIED);
        }
    }
}
