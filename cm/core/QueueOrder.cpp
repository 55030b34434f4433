// Orderings of the negotiator's trees and the step scans (see QueueOrder.h).
#include "cm/core/QueueOrder.h"

#include <algorithm>
#include <vector>

#include "cm/resv/cmReservation.h"

#include "cm/core/PeriodicTimers.h"
#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/dprintf.h"

namespace {

// Decides the order of steps, jobs, machines, records and reservations, and collects steps from
// the negotiator's queues for a ScanSteps scanner. The comparisons take untyped pointers and
// answer negative, zero or positive; some compare two objects, others an object with a lookup key,
// and the argument types must match what the function casts to. The cm_scan_steps() overloads walk
// different sources but share one contract: check_step decides, and an accepted step is appended
// with a reference that the caller has to release.
inline int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

inline cmStep *as_step(void *p) { return static_cast<cmStep *>(p); }

inline cmMachine *as_machine(void *p) { return static_cast<cmMachine *>(p); }

inline bool ordered_step(const cmStep *s) { return s->testFlag(cmStep::SF_ORDERED); }

// A step without a user record counts as unmarked.
inline bool ordered_user(const cmStep *s) {
    return s->_user_rec != nullptr && (s->_user_rec->flags & UserRec::USER_ORDERED) != 0;
}

// -1 when only a has the mark, 1 when only b has it, 0 otherwise.
inline int mark_first(bool a, bool b) { return a == b ? 0 : (a ? -1 : 1); }

// Higher first.
template <class T>
inline int higher_first(T a, T b) {
    // Compares instead of subtracting, so large differences cannot overflow and unsigned values
    // cannot wrap.
    return a > b ? -1 : (a < b ? 1 : 0);
}

// Lower (earlier) first.
template <class T>
inline int lower_first(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

unsigned arrival_count(const cmStep *s) {
    return s->_cm_job != nullptr ? s->_cm_job->arrivalStepCount() : 0u;
}

}  // namespace

// ---- steps --------------------------------------------------------------------

int step_prio_compare(void *pa, void *pb) {
    const cmStep *a = as_step(pa);
    const cmStep *b = as_step(pb);
    // Each key counts only when all before it tie. With _sysprio 10 against 20, b comes first,
    // unless a alone has the ordered mark: then a leads whatever the priorities. Two different
    // steps can still compare equal here, as there is no final test on the id.
    int r = mark_first(ordered_step(a), ordered_step(b));
    if (r == 0) r = mark_first(ordered_user(a), ordered_user(b));
    if (r == 0) r = higher_first(a->_sysprio, b->_sysprio);
    if (r == 0) r = lower_first(a->_priority_date, b->_priority_date);
    if (r == 0) r = lower_first(a->_step_count, b->_step_count);
    return r;
}

int step_uprio_compare(void *pa, void *pb) {
    const cmStep *a = as_step(pa);
    const cmStep *b = as_step(pb);
    int r = mark_first(ordered_step(a), ordered_step(b));
    if (r == 0) r = higher_first(a->_user_prio, b->_user_prio);
    if (r == 0) r = higher_first(a->_calculated_sysprio, b->_calculated_sysprio);
    if (r == 0) r = lower_first(a->_queue_date, b->_queue_date);
    // Jobs that arrived within one second: their job queue daemon's count
    // of arrived steps says which came first (0 when not given).
    if (r == 0) r = lower_first(arrival_count(a), arrival_count(b));
    // The id settles what is left, so 0 comes back only for steps whose ids compare equal.
    if (r == 0) r = step_compare(pa, pb);
    return r;
}

int step_preempted_prio_compare(void *pa, void *pb) {
    const cmStep *a = as_step(pa);
    const cmStep *b = as_step(pb);
    const bool trace = dprintf_flag_is_set(D_FULLDEBUG);
    if (trace) {
        dprintfx(D_FULLDEBUG, "%s preemptingStepId is %s\n", a->id().chars(), a->preemptingStepId().chars());
        dprintfx(D_FULLDEBUG, "%s preemptingStepId is %s\n", b->id().chars(), b->preemptingStepId().chars());
    }
    // An empty preempting step id means the user preempted the step. Such steps go ahead of system
    // preempted ones whatever their priorities; step_prio_compare() decides only within the same
    // kind.
    const bool a_system = a->preemptingStepId().length() > 0;
    const bool b_system = b->preemptingStepId().length() > 0;
    if (a_system == b_system) {
        if (trace)
            dprintfx(D_FULLDEBUG, a_system ? "Both steps are system preempted, so use step_prio_compare.\n"
                                           : "Both steps are user preempted, so use step_prio_compare.\n");
        return step_prio_compare(pa, pb);
    }
    if (a_system) {
        if (trace)
            dprintfx(D_FULLDEBUG,
                     "Step 1 is system preempted and step 2 is user preempted, so put step 2 first, "
                     "return 1 from step_preempted_prio_compare.\n");
        return 1;
    }
    if (trace)
        dprintfx(D_FULLDEBUG,
                 "Step 1 is user preempted and step 2 is system preempted, so put step 1 first, "
                 "return -1 from step_preempted_prio_compare.\n");
    return -1;
}

int step_compare(void *pa, void *pb) {
    // The ids are kept in locals so that the text behind chars() stays valid during the
    // comparison.
    const string a = as_step(pa)->id();
    const string b = as_step(pb)->id();
    return sign(strcmpx(a.chars(), b.chars()));
}

// Compares a step with a bare id by the same text as step_compare(), so a tree sorted by that
// function can be searched by id. The step must be the first argument and the string the second.
int step_id_compare(void *step, void *id) {
    const string a = as_step(step)->id();
    return sign(strcmpx(a.chars(), static_cast<string *>(id)->chars()));
}

// qsort passes pointers to the array elements, which are themselves cmStep pointers, hence the
// extra dereference.
int step_compare_qsort(const void *pa, const void *pb) {
    return step_compare(*static_cast<cmStep *const *>(pa), *static_cast<cmStep *const *>(pb));
}

// ---- jobs ---------------------------------------------------------------------

int job_id_compare(void *job, void *id) {
    const string a = static_cast<cmJob *>(job)->id();
    return sign(strcmpx(a.chars(), static_cast<string *>(id)->chars()));
}

int job_compare(void *pa, void *pb) {
    const string a = static_cast<cmJob *>(pa)->id();
    const string b = static_cast<cmJob *>(pb)->id();
    return sign(strcmpx(a.chars(), b.chars()));
}

// ---- machines -------------------------------------------------------------------

int machine_prio_compare(void *pa, void *pb) {
    const cmMachine *a = as_machine(pa);
    const cmMachine *b = as_machine(pb);
    if (b->machprio > a->machprio) return 1;
    if (a->machprio > b->machprio) return -1;
    // The name breaks ties. This result is not reduced to -1, 0 or 1, so callers should test only
    // its sign.
    return strcmpx(a->name().chars(), b->name().chars());
}

// Machines with the higher already_reserved come first, then the higher RESprio, then the earlier
// latest_end_time. Only a tie on all three falls back to the ordinary machine order.
int RESmachine_prio_compare(void *pa, void *pb) {
    const cmMachine *a = as_machine(pa);
    const cmMachine *b = as_machine(pb);
    int r = higher_first(a->already_reserved, b->already_reserved);
    if (r == 0) r = higher_first(a->RESprio, b->RESprio);
    if (r == 0) r = lower_first(a->latest_end_time, b->latest_end_time);
    if (r == 0) r = machine_prio_compare(pa, pb);
    return r;
}

// Sorts downwards: index 7 against index 3 gives -1, so 7 comes first.
int machine_index_compare(void *pa, void *pb) {
    return higher_first(as_machine(pa)->machine_index, as_machine(pb)->machine_index);
}

// ---- records by name -----------------------------------------------------------

int user_name_compare(void *user, void *name) {
    return strcmpx(static_cast<UserRec *>(user)->name(), static_cast<const char *>(name));
}

int group_name_compare(void *group, void *name) {
    return strcmpx(static_cast<GroupRec *>(group)->name(), static_cast<const char *>(name));
}

int class_name_compare(void *cls, void *name) {
    return strcmpx(static_cast<ClassRec *>(cls)->name(), static_cast<const char *>(name));
}

int auxclass_name_compare(void *rec, void *name) {
    return strcmpx(static_cast<AuxClassRec *>(rec)->className(), static_cast<const char *>(name));
}

int runclass_name_compare(void *rec, void *name) {
    // A record without a class is compared as if its name were empty, so it can stay in the tree
    // without a null dereference.
    const ClassRec *cls = static_cast<RunClassRec *>(rec)->class_rec;
    return strcmpx(cls != nullptr ? cls->name() : "", static_cast<const char *>(name));
}

// ---- reservations -------------------------------------------------------------------

// A reservation against an id (the key of the reservations-by-id tree).
int reservation_id_compare(void *reservation, void *id) {
    return strcmpx(static_cast<cmReservation *>(reservation)->id().chars(),
                   static_cast<string *>(id)->chars());
}

// Reservations by start time, then by id, so that no two compare equal.
int reservation_start_time_compare(void *a, void *b) {
    cmReservation *ra = static_cast<cmReservation *>(a);
    cmReservation *rb = static_cast<cmReservation *>(b);
    // The times are compared directly because a time_t difference may not fit the int result.
    if (ra->_start_time != rb->_start_time) return ra->_start_time < rb->_start_time ? -1 : 1;
    return strcmpx(ra->id().chars(), rb->id().chars());
}

// Two reservations in id order, every occurrence of a recurring
// reservation comparing equal to the reservation itself.
int reservation_compare(void *a, void *b) {
    // A result of 0 does not mean the same object here; telling occurrences apart takes
    // reservation_id_compare() or reservation_start_time_compare().
    string ia = static_cast<cmReservation *>(a)->baseId();
    string ib = static_cast<cmReservation *>(b)->baseId();
    return strcmpx(ia.chars(), ib.chars());
}

// ---- step scans -------------------------------------------------------------------

namespace {

// Appends an accepted step with a reference (the scanners' update_step_list).
void offer(cmStep *step, Vector<cmStep *> *out, ScanSteps *scanner) {
    // Ignores null arguments, where ScanSteps::update_step_list() raises a fatal error.
    // offer_context() relies on this, since its cast gives null for an entry that is not a cmStep.
    if (step == nullptr || out == nullptr || scanner == nullptr) return;
    if (!scanner->check_step(step)) return;
    step->get_ref(nullptr);
    (*out)[out->size()] = step;
}

// Takes no lock itself, so the caller has to keep the tree from changing. The cursor is local,
// which keeps this walk's position apart from others.
void offer_path(BT_Path &path, Vector<cmStep *> *out, ScanSteps *scanner) {
    BT_Path::Path cursor(0, 5);
    for (void *e = path.locate_first(cursor); e != nullptr; e = path.locate_next(cursor))
        offer(static_cast<cmStep *>(e), out, scanner);
}

void offer_tree(cmMachineTree &tree, Vector<cmStep *> *out, ScanSteps *scanner) {
    BT_Path path(&tree.tree);
    offer_path(path, out, scanner);
}

void offer_queue(StepQueue &q, Vector<cmStep *> *out, ScanSteps *scanner) {
    BT_Path path(&q.tree());
    offer_path(path, out, scanner);
}

// Answers 1 for refused and skipped entries too, so the scan is not told about a refusal.
int offer_context(Context *entry, void *a, void *b) {
    offer(dynamic_cast<cmStep *>(entry), static_cast<Vector<cmStep *> *>(a), static_cast<ScanSteps *>(b));
    return 1;
}

void offer_schedd_step(cmStep *step, void *a, void *b) {
    offer(step, static_cast<Vector<cmStep *> *>(a), static_cast<ScanSteps *>(b));
}

}  // namespace

// Takes the Update Queues lock itself and holds it across all the queues, so steps cannot be
// refiled under it midway. check_step therefore runs with that lock held, and for the machine
// queues with the table's and the machine's lock as well, and must not request them again. Nothing
// drops duplicates: a step found in two queues is appended twice, with a reference for each.
void cm_scan_steps(Vector<cmStep *> *out, ScanSteps *scanner) {
    cm *p = cm::thecm;
    if (p == nullptr || out == nullptr || scanner == nullptr) return;
    const char *what = "scan_steps - all";
    // Room for every step at once: the queues hold no step that is not in
    // the step tree.
    CV_READ_LOCK(p->global_steppath.lock(), "global_steppath");
    // The count is read and the tree's lock released before the Update Queues lock is requested,
    // so the two are not held together.
    const int steps = p->global_steppath.count();
    CV_UNLOCK(p->global_steppath.lock(), "global_steppath");
    make_room(*out, steps);
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", what);
    p->update_queues_lock.p();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", what);

    // The running and pending queues of every current machine, in the
    // directory's name order (cm's machine table stands for the machine
    // directory; its lock for "MachineSync").
    CV_READ_LOCK(p->update_machine_number_lock, "Update MachineNumber lock");
    // No references are taken on these machines, because the table lock stays held until the last
    // one has been scanned.
    std::vector<cmMachine *> machines;
    for (int i = 0; i < p->_machines_by_index.size(); ++i) {
        cmMachine *m = p->_machines_by_index[i];
        if (m != nullptr && m->isCurrent()) machines.push_back(m);
    }
    std::sort(machines.begin(), machines.end(),
              [](cmMachine *a, cmMachine *b) { return strcmpx(a->name().chars(), b->name().chars()) < 0; });
    for (cmMachine *m : machines) {
        CM_MACHINE_LOCK(m);
        offer_tree(m->running_steps, out, scanner);
        offer_tree(m->pending_steps, out, scanner);
        CM_MACHINE_UNLOCK(m);
    }
    CV_UNLOCK(p->update_machine_number_lock, "Update MachineNumber lock");

    p->classpath.scan(ClassRec::scan, out, scanner);
    dprintfx(D_LOCKING, " LOCK: classpath released for scan_steps - all\n");
    p->deferredQueue.scan(offer_context, out, scanner);
    dprintfx(D_LOCKING, " LOCK: deferred released for scan_steps - all\n");
    offer_path(cm::holdpath, out, scanner);
    offer_path(cm::completedpath, out, scanner);

    p->update_queues_lock.v();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", what);
}

// Takes no lock itself, so the caller must protect the user's classes. The walk passes no cursor
// to first() and next(), so check_step must not start another walk of the same list.
void cm_scan_steps(Vector<cmStep *> *out, UserRec *user, ScanSteps *scanner) {
    if (user == nullptr || out == nullptr || scanner == nullptr) return;
    for (AuxClassRec *rec = user->uclasses.first(); rec != nullptr; rec = user->uclasses.next()) {
        offer_queue(rec->queued_queue, out, scanner);
        offer_queue(rec->not_queued_queue, out, scanner);
    }
}

void cm_scan_steps(Vector<cmStep *> *out, cmMachine *machine, ScanSteps *scanner) {
    if (machine == nullptr || out == nullptr || scanner == nullptr) return;
    machine->schedd_steppath.scan(offer_schedd_step, out, scanner);
}

void cm_scan_steps(Vector<cmStep *> *out, string *job_id, ScanSteps *scanner) {
    cm *p = cm::thecm;
    if (p == nullptr || job_id == nullptr || out == nullptr || scanner == nullptr) return;
    cmJob *job = p->global_jobpath.find_r(job_id);
    if (job == nullptr) return;
    UiLink<Step> *c = nullptr;
    for (Step *s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c)) {
        // Looks the step up by id in the global step tree and skips one that is not there. A found
        // step comes with a reference: an accepted step keeps it for the caller, a refused one
        // gives it back here.
        string id = s->id();
        cmStep *step = p->global_steppath.find_r(&id);
        if (step == nullptr) continue;
        if (scanner->check_step(step))
            (*out)[out->size()] = step;  // the lookup's reference stays with it
        else
            step->rel_ref(nullptr);
    }
    // Pairs with the reference from the job lookup, which keeps the job alive while its steps are
    // walked.
    job->rel_ref(nullptr);
}
