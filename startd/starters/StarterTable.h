// The starter table: the steps this node runs, each with its starter
// process, and everything the steps share: the node-wide order state
// (Global_Status), the count of starter operations a shutdown waits for,
// the prestarted starters and the Hic table.
//
// Every step in the table holds one reference on its job, taken by
// addEntry and dropped by removeEntry. A step's starter slots (its starter
// count) are added to the run policy's starters in use (the data-staging
// ones for a data-staging step) when it enters and given back when it
// leaves; a class the configuration does not know is made for the step
// (FLAG_CLOSED, maximum 0) and goes with its last step.
//
// Locks: table_lock ("starter table") for the list only; an operation on
// many steps copies the list under it, a reference each, releases it and
// then locks each step on its own. It is never held while a step lock, the
// "Machine" lock or a status lock is taken. Global_Status is written under
// table_lock and read without it.
//
// Starter processes (StarterProcess.cpp): the command lines, the child's
// set-up, one waiting thread per starter and the end of a starter (what it
// left is killed, the step or the prestarted starter is told). Prestarted
// starters (Prestarters.cpp): one thread keeps
//   min(PRESTARTED_STARTERS, max + dstg max - in use), never below 0
// starters ready; they announce themselves with 129 and are handed to the
// next step that starts (128).
#ifndef STARTD_STARTERS_STARTERTABLE_H
#define STARTD_STARTERS_STARTERTABLE_H

#include <sys/types.h>

#include <atomic>
#include <vector>

#include "cvapi/base/cvstring.h"
#include "cvapi/threads/Event.h"
#include "cvapi/threads/Process.h"
#include "cvapi/threads/Semaphore.h"
#include "cvapi/threads/Timer.h"
#include "startd/usage/ProcessTable.h"

class CvRunpolicy;
class CvStream;
class StartdPerfData;
class StartdStep;

// The codes posted to the prestarter thread.
enum thread_post_code { POST_RECONFIG = 1, POST_UPDATE = 2, POST_KILL = 3 };

// One Corv_starter child of the daemon. Once spawned the object belongs to
// its waiting thread, which deletes it after the starter's end has been
// handled; the prestarter lists only point to it.
class StarterProcess : public Process {
  public:
    // `step` null: a prestarted starter. `checkpoint` 1: the child's
    // environment gets CHECKPOINT=yes.
    StarterProcess(StartdStep *step, int checkpoint);
    ~StarterProcess() override;

    // The child: the daemon's real ids (root) as its effective ones, a
    // session of its own.
    bool spawnSetup(SpawnSetup &setup) override;
    // The order signals stay blocked until the starter takes them.
    void childSignalMask(sigset_t &mask) override;

    // "-p 195 -s <step> -c <comm> [-C <core>]": the pid, or -1.
    int exec_starter(const string &step_id);
    // Prestarted: "-p 195 -c <comm> [-C <core>]"; always CHECKPOINT=yes.
    int exec_starter();
    // Recovery: "-r -p 195 -s <step> -c <comm> [-C <core>]".
    int exec_recover_starter(const string &step_id);
    // A prestarted starter takes a step: counted for the shutdown and
    // registered with process tracking. Its pid.
    int assignJobStep(const string &step_id, StartdStep *s = nullptr);
    void starterWait();
    static void reaper(void *process);
    // Removes "<comm>/.<pid>_startd_sun" when it is a socket.
    void deleteStarterUnixPath();

    // A signal to the starter `pid` of this daemon (through its pidfd, so
    // never to a process that reuses the pid): 0, or -1 when no such
    // starter runs.
    static int signalStarter(int pid, int sig);
    // 1 while `pid` is a starter of this daemon that has not been reaped.
    static int running(int pid);
    // Keeps a prestarted starter taken from the lists from being deleted
    // until assignJobStep (or release) lets it go.
    static void pin(StarterProcess *p);
    static void release(StarterProcess *p);
    // Builds the argument list of one kind of start (0 step, 1 prestarted,
    // 2 recovery) without spawning.
    static std::vector<string> commandLine(int kind, const string &step_id, const string &comm,
                                           const string &core);

    string step_id;
    int checkpoint;
    StartdStep *step;

  private:
    int spawn(int kind, const string &id);
    void adopt(StartdStep *s);
    Semaphore _ended;
    std::vector<string> _args;
};

class StarterTable {
  public:
    // Global_Status bits.
    enum { FLUSH = 0x100, DRAIN = 0x200, SUSPEND = 0x400, SWITCH_DRAIN = 0x2000 };
    enum { SHUTDOWN_WAIT_SECONDS = 60 };

    // The visitor of traverse: non-zero goes on, 0 stops.
    class StepFunctor {
      public:
        virtual ~StepFunctor() {}
        virtual int operator()(StartdStep *step) = 0;
    };

    StarterTable();
    ~StarterTable();

    // ---- entries (StarterTable.cpp)
    // 1 entered; -2 refused (the step was rejected: 14 duplicate job key,
    // 10 adapter windows, 25 no CPU) or already in the table.
    int addEntry(StartdStep *step);
    // Enters a step its running starter sent back after a restart (as a
    // started step: slots, class, adapter windows, its CPUs again) and
    // processes its status; 0 when the step was not entered (shutting
    // down, or it cannot be set up).
    int insertStep(StartdStep *step);
    // Enters a rebuilt step whose starter is gone (a job reference, its
    // slots and class; it holds no CPUs or windows, its failed recovery
    // ends it).
    void insertReconStep(StartdStep *step);
    void reconstruct_step(const char *status_file);
    void removeEntry(StartdStep *step);
    int duplicateJobKey(int key);
    // The step with that id (or whose starter is `pid`), with one reference
    // on its job taken for the caller (tag), or null.
    StartdStep *getEntry(const string &id, const char *tag = "StarterTable::getEntry");
    StartdStep *getEntry(int pid, const char *tag = "StarterTable::getEntry");
    StartdStep *find(const char *stepId, const char *tag) { return getEntry(string(stepId), tag); }
    int count();
    // The starters in use of the run policy (ordinary ones).
    int startersInUse();
    int ActiveJobCount();
    void setCurrentJobCounts(StartdPerfData &data);
    StartdStep *traverse(StepFunctor &f);
    void display_table();
    // Copies of the steps, each with a job reference (tag).
    std::vector<StartdStep *> snapshot(const char *tag);
    CvRunpolicy *runPolicy();
    void preemptEntry(StartdStep *step);
    void unpreemptEntry(StartdStep *step);
    // The status nudge: the next poll reports at once.
    static void statusNudge();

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

    // ---- the shutdown count
    void incrShutdownActiveCount();
    void decrShutdownActiveCount();
    int shutdownActiveCount();

    // ---- starting a step (StepStarts.cpp)
    // 0 handed to a starter, else the reject code (the step is rejected).
    int start_job_request(StartdStep *step);
    int startdStateOk();
    // 0 started, else a reject code (not sent).
    int jobStarts(StartdStep *step);
    // A test's replacement for the energy gate of a start: when set it runs in
    // the gate's place, while the start holds no lock (null: the machine's
    // power policy decides).
    static void (*energyWaitHook)(StartdStep *step);
    // Whether the threads that start steps hold the Configuration lock
    // (transaction threads do; a test's thread does not).
    static int startsHoldConfiguration;

    // ---- node-wide orders (NodeOrders.cpp)
    // The number of bad switch adapters (null: none) and the cluster's
    // resume-on-adapter-recovery setting, which decide a drain of type 1.
    static int (*badAdaptersHook)();
    static int resumeOnAdapterRecovery;
    // Resumes a table drained by a switch-table error and nothing else
    // (Global_Status exactly 0x2200) when the setting asks for it.
    void resumeStartdOnAdapterRecovery();
    void drain(int drain_type);
    void flush();
    void suspend();
    void resume();
    void vacateAll();
    void vacate_order(StartdStep *step);
    void kill_starters(int signal);
    void terminate_job(int code, const string &stepId);
    void evaluate_situation();
    // The stalled status collections of hierarchically started steps: one
    // open for more than 30 seconds goes up as it stands (FanIn.cpp).
    void checkStatusUpdates();
    void verifySteps();
    void receive_status(StartdStep *step);
    unsigned flags() const { return Global_Status.load(); }
    void getGlobalStateInfo(string &state);
    // Records a step event (kind 1) in the step's dispatch usage: with
    // detailed accounting with usage read from /proc for it, else without
    // usage. The caller holds neither the process table's nor the step's
    // lock.
    void recordAcctingEvent(StartdStep *step, const char *event);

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
    StartdStep *findByStarter(int pid, const char *tag) { return getEntry(pid, tag); }
    ProcessTable &processTable() { return process_table; }

    // ---- starter processes (StarterProcess.cpp)
    // `known`: the step the starter was started for or given (kept alive
    // by the starter), found when the table no longer holds it.
    void reaper(int pid, int status, StartdStep *known = nullptr);
    int removeStarterProcess(int pid);
    void pass_open_socket(CvStream &stream, const string &stepId, int code);
    void active_starters_wait();
    // A process seen in a walk: its pid and its start (clock ticks since
    // boot).
    struct KnownProcess {
        int pid;
        unsigned long long start;
    };
    // The processes a dead starter left, each checked again before it is
    // killed (its start not later than `ended`, in clock ticks since boot):
    // the processes in `known`, while their pid still names the process
    // seen (the same start), and every process of the starter's session.
    static int killLeftovers(int starter, unsigned long long ended, const std::vector<KnownProcess> &known);

    // ---- prestarted starters (Prestarters.cpp)
    int startPrestartersThread();
    static void preStartersMain(void *table);
    void monitorPrestarters();
    void updatePrestarters(thread_post_code code);
    void cleanPrestarters();
    void makeAvailable(int pid);
    StarterProcess *getAvailableStarterProcess();
    // Posts `code` unless a code is pending (a POST_KILL replaces a pending
    // POST_UPDATE or POST_RECONFIG: it is never lost).
    void postPrestarter(thread_post_code code);
    // The target of one pass.
    static int prestarterTarget(int max_starters, int dstg_max, int in_use, int dstg_in_use, int configured);
    // Trims the two lists to `target` (spawned newest first, then
    // available newest first): the processes to be sent SIGTERM, in order.
    static std::vector<StarterProcess *> trimPrestarters(std::vector<StarterProcess *> &spawned,
                                                         std::vector<StarterProcess *> &available,
                                                         int target);

    // ---- fields, in declaration order
    Semaphore table_lock;
    Semaphore shutdown_count_lock;
    int shutdown_active_count;
    Timer shutdown_wait_timer;
    Event shutdown_wait_event;
    std::atomic<unsigned> Global_Status;
    std::vector<StartdStep *> step_list;
    ProcessTable process_table;
    std::vector<StarterProcess *> spawned_prestarters;
    std::vector<StarterProcess *> available_prestarters;
    Event prestarter_event;
    Semaphore prestarted_starters_lock;
    std::vector<StartdStep *> hic_list;
    Semaphore hic_table_lock;

  private:
    void removeHicEntry(const char *stepId, StartdStep *only);
    void lock(const char *who);
    void readLock(const char *who);
    void unlock(const char *who);
    // Adds (sign 1) or gives back (-1) the step's starter slots and its
    // class's, under the Machine lock; `create` makes a missing class.
    // `mode` 0 or 1: a step the table keeps as preempted is left out (1:
    // the log line with one blank); -1 and -2: counted all the same (-2:
    // one blank).
    void countSlots(StartdStep *step, int sign, int create, const char *who, int mode = 0);
    void changePreempted(StartdStep *step, int preempted);
    // Under table_lock: Global_Status gets the bits `set` (0: cleared), the
    // status nudge when asked, and a copy of the steps (a reference each).
    std::vector<StartdStep *> orderSnapshot(unsigned set, int nudge, const char *fn, const char *tag);
    // Steps whose slots were given back by preemptEntry.
    std::vector<StartdStep *> _preempted;
    int _prestarter_thread_started;
};

#endif
