// cvq -s: why a job step does not run. The negotiator keeps its reasons on
// each step it considers (reason bits in the flag word, its messages, the
// time it last considered the step, a top dog's estimated start, the steps
// it waits to preempt); the analysis asks it for the listed steps and turns
// these into messages, step by step. Steps that are not waiting get a short
// statement of their state instead.
#ifndef COMMANDS_LIB_CVQ_CVQWHY_H
#define COMMANDS_LIB_CVQ_CVQWHY_H

class Step;
struct _cvq_step;

// Reason bits of the negotiator's flag word.
enum {
    CVQ_NEG_USER_MAXQUEUED = 0x20,
    CVQ_NEG_GROUP_MAXQUEUED = 0x40,
    CVQ_NEG_USER_CLASS_MAXQUEUED = 0x80,
    CVQ_NEG_USER_TASKS = 0x100,
    CVQ_NEG_GROUP_TASKS = 0x200,
    CVQ_NEG_CLASS_TASKS = 0x400,
    CVQ_NEG_USER_CLASS_TASKS = 0x800,
    CVQ_NEG_USER_CLASS_RUNNING = 0x2000,
    CVQ_NEG_CONSUMABLE_HOLD = 0x8000,
    // With a system hold: the job queue daemon could not write a spool
    // file of the step's job.
    CVQ_SPOOL_HOLD = 0x1000000,
    CVQ_NEG_SCHEDD_DOWN = 0x2000000,
    CVQ_NEG_CLASS_MAXJOBS = 0x4000000,
    CVQ_NEG_USER_MAXJOBS = 0x8000000,
    CVQ_NEG_GROUP_MAXJOBS = 0x10000000,
    CVQ_NEG_USER_GROUP_MAXQUEUED = 0x20000000,
    CVQ_NEG_DEPENDENCY = 0x40000000,
    CVQ_NEG_MAX_JOBS_SCHEDULED = static_cast<int>(0x80000000u)
};

// 1 while the local cluster's scheduler is the external API scheduler.
extern int scheduler_is_api;

// The whole analysis of the listed jobs (host.job) and steps
// (host.job.step); with `withLong` each step's long listing comes first.
// Ends the command with 1 when the negotiator cannot be read, else returns.
void Process_CVQDS_Query(char **jobs, int jobCount, char **steps, int stepCount, int withLong);

// An empty line and "===== EVALUATIONS FOR JOB STEP host.job.step =====".
void Print_CVQDS_SimpleBanner(_cvq_step *step);
// The negotiator's reason for the step's state (its first matching bit), a
// heap text the caller frees; "\n" when none applies (and for null).
char *GetNegotiatorMessage(Step *step);
// The state line and the negotiator's reasons: 1 when the step carries a
// reason, 0 when it carries none, -1 for null.
int NegotiatorFlagCheck(_cvq_step *step);
// The statements of the states that are not waiting.
void ShowNonWaitingDiag(_cvq_step *step);
void ShowDeferredDiag(_cvq_step *step);
// The consumable-resource hold statement: 1 when printed, else 0.
int PrintConsResModifyHold(_cvq_step *step);
// The statement of a system hold for a spool file: 1 when printed, else 0.
int PrintSpoolHold(_cvq_step *step);
// The analysis of one step record (banner, then its statement), as
// Process_CVQDS_Query prints it.
void cvq_why_step(_cvq_step *step);

#endif
