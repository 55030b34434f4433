// The negotiator's step queues by state, and the limits on queued steps.
//
// Every step the negotiator knows sits in the queues its state code calls
// for. cm::enqueue_step files a step under its current state code and
// cm::dequeue_step takes it out of whatever that code put it in; a change of
// state is always dequeue, state-change record, enqueue, made by the caller
// under the "Update Queues lock" and the step's write lock. The operations
// themselves take no queue-level lock (the BTreeManager members lock
// themselves per insertion and removal).
//
//   IDLE, QUEUED_STEP          class queue; fastpath or global wait queue
//                              unless tied to a reservation
//   NOTQUEUED                  class not-queued queue
//   HOLD                       cm::holdpath
//   DEFERRED                   the deferred queue
//   PENDING, STARTING,         pending queue of the first machine; the four
//   RESUME_PENDING             running amounts
//   RUNNING, VACATE_PENDING    running queue of the first machine; the four
//                              running amounts; user and group running counts
//   PREEMPTED, PREEMPT_PENDING system- or user-preempted queue; preempted
//                              initiators; under BACKFILL the running amounts
//   REMOVE_PENDING, COMPLETED, cm::completedpath
//   REMOVED, CANCELED, NOTRUN
//   TERMINATED                 none (it leaves global_steppath)
//
// The four running amounts (ResourceAmount<int>, raised and lowered by one
// together): steps_scheduled of the step's job queue daemon machine,
// steps_running of its user and of its group, and the class's running
// amount.
//
// Which user-class and group-class queue (queued or not queued) a step is in
// is decided by the limits (cm::add_to_user, Limits.cpp): a step counts as
// queued in its user, group and user-class record from add_to_user until
// cm::unqueue_step.
//
// Broken invariants (a step already in a queue it enters, missing from the
// queue its state names) end the process through cvexcept with a message
// naming the step and the queue. They are states of our own bookkeeping:
// callers must never let a peer's report reach them unchecked (a report is
// matched to a known step and state before it is applied).
#ifndef CM_CORE_QUEUES_H
#define CM_CORE_QUEUES_H

#include "common/cmContext.h"
#include "cvapi/base/cvstring.h"

class OutboundTransAction;
class cmJob;
class cmMachine;
class cmStep;

// Bits of cm's queue_dirty_flags word: the wait queue whose waiting-queue
// positions must be renumbered before the next job query reports them. The
// bit is also the queue identifier that job queries show.
enum {
    QUEUE_DIRTY_SYSTEM_PREEMPTED = 0x1,
    QUEUE_DIRTY_GLOBAL_WAIT = 0x2,
    QUEUE_DIRTY_FASTPATH = 0x4,
};

// RejectedStepMach: a step paired with the machine that refused it, kept on
// the reject queue until the reject-defer interval has passed and at the
// front of the step's list of rejections.
//
// The record holds a counted reference on the step (no caller tag), taken
// at construction and released by the destructor; the machine is not owned.
// The due time is 0 until the reject queue stamps it.
class RejectedStepMach : public cmContext {
  public:
    RejectedStepMach(cmStep *step, cmMachine *machine);
    ~RejectedStepMach() override;
    RejectedStepMach(const RejectedStepMach &) = delete;
    RejectedStepMach &operator=(const RejectedStepMach &) = delete;

    cmStep *step() const { return _step; }
    cmMachine *machine() const { return _machine; }

    cmStep *_step;
    cmMachine *_machine;
    long _due_sec;
    long _due_usec;
};

// ---- reservation side of the queues ---------------------------------------
// Called first by every cm::enqueue_step and cm::dequeue_step. For a step
// that names no reservation (neither a reservation id nor a requested one)
// or whose binding method is 8 they do nothing. Whatever they do, they leave
// a step's reservation state consistent for the queue code: a queued IDLE
// step that cannot go to its reservation is set to NOTQUEUED.
void enqueue_step_reservation(cmStep *step);
void dequeue_step_reservation(cmStep *step);
// Takes the step off the negotiator's orphan path (steps whose reservation
// cannot take them); 1 when it was there.
int remove_orphan_step(cmStep *step);

// ---- dependencies ---------------------------------------------------------
// Outcome of a step's dependency text, evaluated in the context of the
// step's job and the step itself.
enum DependencyResult {
    DEPENDENCY_FALSE = 0,      // the dependency is decided false (or unparseable)
    DEPENDENCY_TRUE = 1,       // decided true (an empty text is true)
    DEPENDENCY_UNDECIDED = 2,  // names a step that has not finished yet
};

// Evaluates a user's dependency text. The text is parsed on its own first
// and must be one complete expression; only then is the statement
// "DEPENDENCY = (<text>)" built and evaluated, so that a text with an
// unbalanced ")" cannot close the parenthesis and splice further terms into
// the statement. A text that does not parse is DEPENDENCY_FALSE; `why`
// (when given) receives a one-line reason. Names resolve through the job's
// attributes (the return codes of its finished named steps, see
// cm_queues::set_job_attribute), then the job, then the step; null is
// allowed for either. A text of blanks only counts as no dependency.
DependencyResult evaluate_dependency(const char *text, cmJob *job, cmStep *step, string *why = nullptr);

// ---- shared by the queue and limit code (Queues*.cpp, Limits.cpp) -------
namespace cm_queues {

// Ends the process through cvexcept: the formatted message, then ", file
// %s, line %d".
[[noreturn]] void fatal(const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
#define CM_QUEUE_FATAL(...) ::cm_queues::fatal(__FILE__, __LINE__, __VA_ARGS__)

// (now in seconds - the negotiator's start time) x 1,000,000 + now's
// microseconds: the step rescan stamp.
double rescan_stamp();
// Sets the step's class rescan mark and its rescan time.
void mark_for_rescan(cmStep *step);

// The four running amounts of the step, raised or lowered by one.
void raise_running_amounts(cmStep *step);
void lower_running_amounts(cmStep *step);

// The scheduler in use (none counts as neither).
bool backfill_scheduler();
bool hold_and_defer_scheduler();

// A step waits on fastpath or the global wait queue (rather than on its
// reservation's queues) when it names no reservation or its binding
// method is 8.
bool wait_queue_step(const cmStep *step);

// The step has machines assigned (its machine list is not empty).
bool holds_machines(cmStep *step);

// Attributes of a job: the return codes of its finished named steps (by
// step name) and "machine.<step name>" texts. Kept per job id until the
// job's last step terminates. Names ignore letter case.
void set_job_attribute(cmJob *job, const char *name, int value);
void set_job_attribute(cmJob *job, const char *name, const char *value);
void forget_job_attributes(cmJob *job);
// 1 and the value when the job has the attribute.
int job_attribute_int(cmJob *job, const char *name, int *value);
int job_attribute_text(cmJob *job, const char *name, string *value);

// Removal from and insertion into the user-class and group-class queues of
// a step, ending the process with a message naming the step and the queue
// when the step is not where it must be (or already is where it goes).
void take_from_class_queued(cmStep *step);
// Also takes back the queued and dependent counts of a step counted as an
// open dependent one: whoever files it again counts it again.
void take_from_class_not_queued(cmStep *step);
// Takes one step counted as an open dependent one out of the queued and
// dependent counts of its user, group and user-class record; nothing for
// any other step.
void uncount_dependent(cmStep *step);
void put_into_class_not_queued(cmStep *step);

// Queues JobNotRun (65) for the step to its job queue daemon's machine.
void send_job_not_run(cmStep *step);
// Appends a text to the step's messages (what job queries show the user
// and JobNotRun carries).
void append_step_message(cmStep *step, const string &text);

}  // namespace cm_queues

#endif
