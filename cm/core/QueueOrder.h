// Orderings of the negotiator's trees and the step scans of cm.
//
// Every comparator has the B-tree form int f(void *element, void *other):
// negative when the element orders first, 0 when equal, positive when it
// orders after. Trees that are searched by key call it with the key as the
// second argument (a string* step or job id, a C string name). The step,
// job and machine comparisons answer exactly -1, 0 or 1; the name
// comparisons (and the name tie-break of machine_prio_compare) answer the
// byte-wise string comparison's own value (strcmpx).
//
// They are pure: no locks, no allocation except the two D_FULLDEBUG-only
// traces of step_preempted_prio_compare. The tree that calls them is
// locked by its owner.
#ifndef CM_CORE_QUEUEORDER_H
#define CM_CORE_QUEUEORDER_H

// ---- steps (cmStep, cmStep) unless a key is named
// System priority: ordered step first, then a step of an ordered user,
// higher effective SYSPRIO, earlier _priority_date, lower _step_count.
int step_prio_compare(void *a, void *b);
// User-preempted (empty preemptingStepId) before system-preempted, then
// step_prio_compare.
int step_preempted_prio_compare(void *a, void *b);
// User priority: ordered step first, higher user priority, higher
// calculated SYSPRIO, earlier job queue date, then step_compare.
int step_uprio_compare(void *a, void *b);
// Step id.
int step_compare(void *a, void *b);
// Step id with a string* key.
int step_id_compare(void *step, void *id);
// For qsort over an array of cmStep* (arguments point at the pointers).
int step_compare_qsort(const void *pa, const void *pb);

// ---- jobs
// Job id with a string* key.
int job_id_compare(void *job, void *id);
// Job id of two jobs.
int job_compare(void *a, void *b);

// ---- machines (cmMachine, cmMachine)
// Higher machprio first; equal (or not comparable) by name.
int machine_prio_compare(void *a, void *b);
// already_reserved higher first, RESprio higher first, latest_end_time
// earlier first, then machine_prio_compare.
int RESmachine_prio_compare(void *a, void *b);
// Higher machine_index first.
int machine_index_compare(void *a, void *b);

// ---- records with a C string key (the name)
int user_name_compare(void *user, void *name);
int group_name_compare(void *group, void *name);
int class_name_compare(void *cls, void *name);
// A per-class record (AuxClassRec) or a run-class record (RunClassRec)
// by the name of its class record.
int auxclass_name_compare(void *rec, void *name);
int runclass_name_compare(void *rec, void *name);

// ---- reservations
int reservation_id_compare(void *reservation, void *id);
int reservation_start_time_compare(void *a, void *b);
int reservation_compare(void *a, void *b);

// ---- step scans -----------------------------------------------------------
// Each appends to `out` the steps that the scanner's check_step accepts,
// with a counted reference (no tag) that the caller releases. The member
// forms cm::scan_steps(...) forward to these.
class ScanSteps;
class UserRec;
class cmMachine;
class cmStep;
class string;
template <class T>
class Vector;

// All steps of every current machine's running and pending queues, the
// class queues and class not-queued queues, the deferred queue, holdpath
// and completedpath (not the preempted queues). Takes the "Update Queues
// lock" itself.
void cm_scan_steps(Vector<cmStep *> *out, ScanSteps *scanner);
// The steps of one user: each per-class record in class-name order, its
// queued then its not-queued queue. Caller holds the "Update Queues lock".
void cm_scan_steps(Vector<cmStep *> *out, UserRec *user, ScanSteps *scanner);
// The steps whose job queue daemon runs on `machine` (its schedd_steppath,
// under that tree's lock).
void cm_scan_steps(Vector<cmStep *> *out, cmMachine *machine, ScanSteps *scanner);
// The steps of one job still in global_steppath.
void cm_scan_steps(Vector<cmStep *> *out, string *job_id, ScanSteps *scanner);

#endif
