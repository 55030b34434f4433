// The starter table: the steps this node runs, each with its starter
// process. Every step in the table holds one reference on its job, taken by
// addEntry and dropped by removeEntry.
//
// This is the table's first form: no prestarted starters (every step gets a
// new Corv_starter), no CPU binding, no adapter windows, no process
// tracking module (stopping and continuing a step's processes signal the
// starter's process group). It adds, starts, reaps, removes, terminates,
// drains, suspends and kills.
//
// Lock "Starters Table" (write for every change and look-up; never held
// while a step's status is processed). Flags: Suspend, Flush, Drain; the
// machine's state text shows the strongest of them.
#ifndef STARTD_STARTERS_STARTERTABLE_H
#define STARTD_STARTERS_STARTERTABLE_H

#include <sys/types.h>

#include <vector>

#include "cvapi/base/cvstring.h"
#include "cvapi/threads/Mutex.h"
#include "cvapi/threads/Process.h"
#include "cvapi/threads/Semaphore.h"
#include "startd/usage/ProcessTable.h"

class CvStream;
class StartdPerfData;
class StartdStep;

// One Corv_starter child of the daemon.
class StarterProcess : public Process {
  public:
    explicit StarterProcess(StartdStep *step) : _step(step), _finished(0) {}
    // The child leads a session (and a process group) of its own, so that
    // its step's processes can be stopped, continued and, when the starter
    // dies, ended together. It starts with the order signals blocked; the
    // starter takes them once its handlers are in place.
    void initialize() override;
    void childSignalMask(sigset_t &mask) override;
    // The reaper: hands the wait status to the step (in the reaping thread).
    void terminated() override;
    // "-p 195 -s <step> -c <comm> [-C <core>]" (recovery: "-r" first).
    // The pid, or -1 after the log line.
    pid_t exec_starter(const string &stepId, int recovery);
    void forgetStep() { _step = nullptr; }
    // 1 once terminated() has done its work.
    int finished() const { return _finished; }

  private:
    StartdStep *_step;  // not owned
    volatile int _finished;
};

class StarterTable {
  public:
    enum { DRAIN = 0x1, FLUSH = 0x2, SUSPEND = 0x4 };
    enum { SHUTDOWN_WAIT_SECONDS = 60 };

    StarterTable();
    ~StarterTable();

    // 1 entered; -2 refused (the step was rejected with its reason: 2 the
    // machine forbids starts, 4 unknown or drained class, 14 duplicate job
    // key, 6 no starter left).
    int addEntry(StartdStep *step);
    // After a restart: rebuilds the step of an execute-directory status
    // file; a step whose starter still runs is asked for its status (75),
    // any other is reported as a failed recovery.
    void reconstruct_step(const char *status_file);
    // Enters a rebuilt step (no checks; a job reference).
    void insertReconStep(StartdStep *step);
    // Starts an entered step; refusals reject it.
    void start_job_request(StartdStep *step);
    // 0 started, 3 the starter could not be started.
    int jobStarts(StartdStep *step);
    // Removes an ended step (its finish(), then the job reference).
    void removeEntry(StartdStep *step);
    // The step with that id, with one reference on its job taken for the
    // caller (tag), or null.
    StartdStep *find(const char *stepId, const char *tag);
    int count();
    // The starters in use: the steps less the preempted ones whose slots
    // were given back.
    int startersInUse();

    // The Hic table: ended steps rebuilt from their terminated status files
    // whose status a hierarchical command or a re-collection from the
    // step's children still gathers (its own lock, "Hic table"). An entry
    // holds a reference on its step's job and flag 0x10000; it replaces an
    // older entry of the same step and leaves when the step's collected
    // status is sent up (the entry of that very step only), or with the
    // step's terminated files. getHicEntry answers the step with a reference
    // (tag), or null.
    void addHicEntry(StartdStep *step);
    StartdStep *getHicEntry(const char *stepId, const char *tag);
    void removeHicEntry(const char *stepId);
    void removeHicEntry(StartdStep *step);
    // A step of the starter table, else of the Hic table (the lookups of
    // the status fan-in from the step's children).
    StartdStep *findWithHic(const char *stepId, const char *tag);
    // Copies of the steps, each with a job reference (tag).
    std::vector<StartdStep *> snapshot(const char *tag);

    void drain(int drain_type);
    void resume();
    void suspend();
    void flush();
    int flags();
    void getGlobalStateInfo(string &state);
    // The performance record's counts of current steps: all of them and by
    // state (starters/JobCounts.cpp).
    void setCurrentJobCounts(StartdPerfData &data);
    void terminate_job(int code, const string &stepId);
    void kill_starters(int signal);
    void active_starters_wait();
    void cleanPrestarters() {}
    void vacateAll();
    void vacate_order(StartdStep *step);
    void receive_status(StartdStep *step);
    // Records a step event (kind 1) in the step's dispatch usage: with
    // detailed accounting with usage read from /proc for it, else without
    // usage. The caller holds neither the process table's nor the step's
    // lock.
    void recordAcctingEvent(StartdStep *step, const char *event);
    void preemptEntry(StartdStep *step);
    void unpreemptEntry(StartdStep *step);
    void evaluate_situation();
    void verifySteps();
    void pass_open_socket(CvStream &stream, const string &stepId, int command);
    void incrShutdownActiveCount();
    void decrShutdownActiveCount();
    // ---- usage, limits and accounting (startd/usage/StepUsage.cpp,
    // startd/starters/StarterLimits.cpp). The process table's lock is taken
    // after the table lock was released and before any step lock.
    // Every step's usage refreshed from one walk of /proc (`kind`, `name`:
    // the accounting event it records, 0 and null for none): 0, or -1 when
    // /proc could not be read. The caller holds no step lock.
    int calc_job_usage(int kind, const char *name);
    int calc_job_usage(StartdStep *step, int kind, const char *name);
    // An administrator's accounting event: every step's usage with it, only
    // with steps in the table and detailed accounting on.
    void job_usage(int kind, const char *name);
    // 1 when a step of the table has a job CPU limit.
    int jobLimits();
    // One cycle of job CPU limit checks (the usage refreshed first).
    void job_limit_check();
    // Every running step's accounting to its job queue daemon (or up the
    // step's tree).
    void send_acct_totals();
    // The step whose starter is `pid`, with a job reference (tag), or null.
    StartdStep *findByStarter(int pid, const char *tag);
    ProcessTable &processTable() { return process_table; }
    // The stalled status collections of hierarchically started steps: one
    // open for more than 30 seconds goes to the job queue daemon as it
    // stands (startd/hier/FanIn.cpp).
    void checkStatusUpdates();
    int startPrestartersThread() { return 0; }
    // Starter processes still alive (counted from their start to their
    // reaping, in or out of the table).
    int activeStarters();
    void starterStarted();
    void starterEnded();
    // Takes a starter process object the step no longer uses: deleted at
    // once when it is not running, else once it has been reaped.
    static void retire(StarterProcess *p);

  private:
    void removeHicEntry(const char *stepId, StartdStep *only);
    void lock(const char *who);
    void unlock(const char *who);

    Semaphore _lock;
    ProcessTable process_table;
    std::vector<StartdStep *> _steps;
    // Preempted steps whose starter slots were given back (BACKFILL only):
    // the starters in use are the steps less these.
    std::vector<StartdStep *> _preempted;
    std::vector<StartdStep *> _hic;
    Semaphore _hic_lock{1, 0};
    void changePreempted(StartdStep *step, int preempted);
    int _flags;
    int _shutdown_active;
    int _live_starters;
    Mutex _wait_mutex;
    Condition _wait_cond;
};

#endif
