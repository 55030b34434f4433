// Corv_startd's process object: the execution daemon of one machine.
//
// One instance, made by main and reachable through Startd::theStartd. The
// framework (CvNetProcess::main) calls initialize (the command line: -f -d
// -c -C -i <value> -v, the command table), config and init_params (the
// environment, the factories, the machine record, the execute and
// terminated directories), set_sigs and startThreads (the adapter report
// 120 to the collector, the timers, the stream, unix stream and unix
// datagram listeners; nothing listens on the datagram port).
//
// Timers (init_wakeup_timers, interval table in timerIntervals):
//   ContextTimer        POLLING_FREQUENCY: orphan check, run policy,
//                       sampling, machine report every POLLS_PER_UPDATE
//   JobAcctLimitTimer   limit check and accounting together, or
//   AcctTimer, LimitTimer  apart (JOB_ACCT_Q_POLICY, JOB_LIMIT_POLICY)
//   TerminatedJobTimer  3600000: sweep of the terminated directory
//   StatusTimer         2000: stalled status collections
//   PowerStatusUpdateTimer  10000 with an energy policy, else stopped
//
// Shutdown (SIGTERM, an orphaned daemon): "Startd::startShutdown" thread:
// SIGTERM to every starter, the shutdown report 27 to the collector, up to
// 60 seconds for the starters, the timers stopped, the framework's shutdown
// once the report went out or failed, then the Configuration lock taken
// (at most 10 seconds) and exit 0. SIGINT and SIGQUIT end the process at
// once with 1.
#ifndef STARTD_CORE_STARTD_H
#define STARTD_CORE_STARTD_H

#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "cvapi/process/NetProcess.h"
#include "cvapi/streams/ListenInfo.h"
#include "cvapi/threads/IntervalTimer.h"
#include "cvapi/threads/Semaphore.h"
#include "cvapi/model/RecurringSchedule.h"
#include "startd/power/StartdPower.h"
#include "startd/starters/StarterTable.h"

class Printer;
class StartdLinuxCpuAffinity;
struct rusage64;
struct timeval64;
struct zr_event_2_t;
class StartdMachine;
class Startd;
class HierarchicalCommunique;

// A timer whose action is one member of the process object.
class StartdTimer : public IntervalTimer {
  public:
    StartdTimer(const char *name, void (Startd::*action)()) : _name(name), _action(action) {}
    ~StartdTimer() override { stop_and_wait(); }
    // Stops the timer for good (later wake-ups run nothing) and waits for
    // a running action.
    void stop() { stop_and_wait(); }
    void IntervalAction() override;
    const char *name() const { return _name; }

  private:
    const char *_name;
    void (Startd::*_action)();
};

// The intervals init_wakeup_timers sets (milliseconds; 0 stops a timer).
struct StartdTimerIntervals {
    int context;
    int acct;
    int limit;
    int job_acct_limit;
    int terminated_job;
    int status;
    int power_status;
    int polls_per_update;  // the value the daemon keeps afterwards
};

class Startd : public CvNetProcess {
  public:
    static Startd *theStartd;

    explicit Startd(int kind);
    ~Startd() override;

    // ---- the framework's hooks
    // The framework's loop; once a shutdown has begun, its thread ends the
    // process after its last lines, so this waits for it.
    int main(int argc, char **argv) override;
    void initialize(int argc, char **argv) override;
    // The number of leading words of the command line the framework reads.
    static int commandWords(int argc, char **argv);
    int config() override;
    void init_params() override;
    void set_sigs() override;
    // The daemon's log, then the starter log printer (made once, set up
    // from STARTER_LOG and its settings every time).
    int init_printer(int level) override;
    int startThreads() override;
    void usage() override;
    const char *ownOptions() override { return "di:"; }
    int handleOption(char letter, const char *value) override;
    const char *usageOptions() override { return " [-d]"; }
    const char *myName() override;
    const char *myDebugName() override { return "startd_debug"; }
    const char *netprocessService() override;
    int netprocessStreamPort() override;
    int netprocessDgramPort() override;
    const char *netprocessUnixPath() override;
    const char *netprocessUnixDgramPath() override;
    int transactionOrigin() override { return 4; }
    CvConfig *allocateConfig() override;
    void cmRecovery(string cmName, int seconds) override;
    void check_orphan() override;
    void handleSigint() override;
    void handleSigquit() override;
    void handleSigterm() override;
    void handleSighup() override;
    // The reread: do_reconfig, ending the daemon (1) on a fatal setting.
    void reconfig();
    void do_reconfig();
    // A prolog or epilog that cannot be executed: at start-up a CvError
    // thrown; after a reread a line, a drain on its own thread and the mail
    // to the administrators (-1). 0 for an empty or executable program.
    int checkJobProgram(const char *which, const char *kind, const char *path, int at_start);
    void PrologErrorMail(const char *kind, const char *path);
    const string &switchTableAction() const { return _switch_table_action; }

    // ---- switch adapters (core/Adapters.cpp)
    // The machine's switch adapters from its adapter stanzas (those with
    // adapter_windows), the driver's directory and the starter table's
    // hooks; at every configuration.
    void configureSwitchAdapters();
    void describeMachine(const char *host);
    void adapterFailure(CvSwitchAdapter *adapter) override;
    void adapterRecovery(CvSwitchAdapter *adapter) override;
    // Once per latch (cleared by a resume): the mail (with an adapter), the
    // ACTION_ON_SWITCH_TABLE_ERROR program on a thread of its own, the drain
    // when DRAIN_ON_SWITCH_TABLE_ERROR is set.
    void handleSWTBLerror(CvSwitchAdapter *adapter);
    void swtblErrorMail(CvSwitchAdapter *adapter);
    static void drainStartdOnSWTBLerror(void *self);
    void restoreWindows();
    void reviewWindows();
    int badAdapterCount();
    int switchTableErrorLatch() const { return _switch_table_error_mail; }
    // ---- dynamic adapter changes (core/AdapterEvents.cpp)
    void set_reconfig_adapters() override;
    void clear_reconfig_adapters() override;
    int get_reconfig_adapters() override;
    void set_dynamic_adapters() override;
    void clear_dynamic_adapters() override;
    int get_dynamic_adapters() override;
    // At every poll: a subscription when the machine has a dynamic record,
    // a reconfiguration when one is due and adapters are dynamic.
    void setup_gnz_subscription();
    void checkReconfigAdapters();
    static void reconfigAdapters();
    // Whether the reread running now is one for adapter changes (it keeps
    // process tracking and the prestarted starters as they are).
    static int adapterRereadRunning();
    static void gnz_subscription(void *self);
    void do_gnz_subscription();
    static void gnz_callback_adapter_changed(void *session, zr_event_2_t *event, void *arg);
    static void gnz_callback_opstate_changed(void *session, zr_event_2_t *event, void *arg);
    static void process_adapter_events_thread(void *);
    static void process_adapter_events();
    // A thread for persistent changes started and not yet at work.
    static int adapterEventsActive();
    // The action's program and arguments: 1 for a program (an absolute
    // path, then its arguments separated by blanks), 0 for none (empty or
    // NONE), -1 for a program that is not an absolute path.
    static int parseSwitchTableAction(const string &setting, std::vector<std::string> &argv);
    // Runs it (execv, no shell), its output going to the log; killed after
    // `seconds`. Its exit status, or -1.
    static int runSwitchTableAction(const std::vector<std::string> &argv, int seconds);

    // ---- timers
    // The interval table for the four configured values (POLLING_FREQUENCY
    // and the two policies in seconds, POLLS_PER_UPDATE a count; 0 takes the
    // defaults, logged as invalid); `polls_per_update` is the value kept so
    // far, `detail` the detail-accounting flag, `power` the energy policy.
    static StartdTimerIntervals timerIntervals(int polling, int polls, int acct_policy, int limit_policy,
                                               int polls_per_update, int detail, int power);
    void init_wakeup_timers();
    // Clears every timer's interval and waits for running actions; with
    // `for_good` later wake-ups run nothing either (the daemon's end).
    void cancelAllTimers(bool for_good = false);
    StartdTimer &contextTimer() { return _context_timer; }
    // Set the poll counter to 0 and, unless shutting down, wake the
    // ContextTimer: the next tick sends the machine report.
    void promptReport();
    // Wakes the ContextTimer unless the machine suppresses immediate updates
    // or the daemon shuts down.
    void wakeContext();

    // ---- timer actions
    void contextTick();
    void acctTick();
    void limitTick();
    void jobAcctLimitTick();
    void terminatedJobTick();
    void statusTick();
    void powerTick() { updatePowerStatus(); }
    void updateContext();

    // ---- shutdown
    void sigShutdown();
    static void startShutdown(void *self);
    void shutdownDaemon();
    int shuttingDownFlag() const { return _shutting_down_flag.load(); }
    // The starter shutdown lock ("shutdown_lock"): shared while a step
    // starts or a starter operation ends, exclusive while the daemon shuts
    // down.
    Semaphore &shutdownLock() { return shutdown_lock; }
    // Takes the Configuration lock exclusively for the end of the shutdown,
    // waiting at most `ms`: 1 when held (never released: the process
    // ends), 0 when a transaction kept its hold that long (the lock is then
    // released again as soon as it is granted).
    static int takeConfigurationForShutdown(long ms);
    enum { kShutdownConfigWaitMs = 10000 };

    // ---- the starter log
    // Appends the log files of the ended starter `pid` ("<STARTER_LOG>.<pid>.old",
    // then "<STARTER_LOG>.<pid>") to the common starter log and removes them.
    void clean_starter_log(int pid);
    // Without process tracking (startd/step/StepControl.cpp): the processes
    // of the starter's step (not the starter) signalled through /proc. 0 on
    // success.
    int process_tracking_signal(int starterPid, int sig);
    // Process tracking (startd/usage/ProcessTracking.cpp): every operation
    // answers 0 at once when PROCESS_TRACKING is off. Start-up failures end
    // the daemon (1); job commands answer 0 or -1.
    int processTrackingOn();
    int process_tracking_start();
    int process_tracking_query_load();
    int process_tracking_load();
    int process_tracking_version_check();
    int process_tracking_register_startd();
    int process_tracking_register_job(int starterPid);
    int process_tracking_suspend_job(int starterPid, int ignore_state);
    int process_tracking_resume_job(int starterPid, int ignore_state);
    int process_tracking_set_state(int starterPid, int state);
    int process_tracking_get_starter_list();
    // The starter ended: what is left of its step is ended with it.
    void process_tracking_end_job(int starterPid);
    int send_process_tracking_cmd(const char *command, int retries);
    // CPU scaling by the machine factor (startd/usage/CpuScale.cpp).
    int limitsUnFactor(int value);
    void cpuscaleTimeval(timeval64 *tv);
    void cpuscaleRusage(rusage64 *r);
    float getMachineFactor();
    // Detailed accounting (ACCT holds A_DETAIL): usage read at every step
    // event, administrator events honoured, the accounting timer runs.
    static int detailAccounting();
    // One file: looked for `tries` times, 100 ms apart; merged when found.
    void clean_starter_pid(const string &path, int tries);
    // The common starter log's path (empty: none).
    string starterLogPath();

    // ---- small services
    void xEvent();
    void incrJobCount(int code);
    // The six job counters, by status code 1, 11, 13, 15, 12, 5.
    int jobCount(int code);
    void drainStartd();
    static void drainStartdThread(void *self);
    // drainStartd on a "Startd::drainStartd" thread; the daemon ends (1)
    // when the thread cannot start.
    void startDrainThread();
    static void removeJob(void *stepId);
    int check_for_multiple_startd() { return 0; }
    void *getStepFromPID(int) { return nullptr; }
    void handleIOerror();
    void ioErrorMail();
    // Another version of the kernel extension is loaded: mails the
    // administrators to reboot the node (core/Housekeeping.cpp, as the
    // three below).
    void KE_ErrorMail();
    // The calling thread's configuration error number (-1 until set).
    void cfgErrno(int value);
    int cfgErrno();
    // 1 when `path` exists, 0 when it does not, -1 for another stat error.
    int stat_file(const char *path);
    // The answer to a performance data request: the StartdPerfData record
    // and the end of the record. 1 when written.
    int performanceDataRequest(CvStream &stream);
    void delete_status_files(const string &stepId);
    void cleanup_dir(const char *path, unsigned uid);
    void cleanup_file(const char *path, unsigned uid);
    void cleanup_execute_dir();
    void check_terminated_dir(int minutes);
    // At start-up: rebuilds the steps of the execute directory's status
    // files, removes leftovers, then handles the terminated directory.
    void rebuildSteps();
    // An execute or terminated directory that cannot be read or made: the
    // start is refused, a running daemon ends (1).
    [[noreturn]] void sweepDirectoryFailed(const char *what, const string &dir, int err);
    // Rebuilds an ended step from its terminated status file and reports
    // its final status again (1); a step that cannot be rebuilt or has not
    // ended is reported vacated and its files removed (0). Under the HIC
    // lock held shared. `from_hic`: a hierarchical job command asks, which
    // collects this node's status itself; otherwise the step's children are
    // asked again (a verify down the tree) and the status goes up once they
    // answered. `schedd_host` (null: none) replaces the job's job queue
    // daemon host (flag 0x20000).
    int reconstruct_terminated_step(const char *path, int from_hic, const char *schedd_host);
    // Sends a rebuilt step's message to its children (the thread that
    // forwards it is started). The steps are rebuilt before the daemon
    // listens, and the children answer on its stream port: until the port
    // is open the messages are held, and sent once it is.
    void sendToChildren(HierarchicalCommunique *m);
    // 1 for a regular file owned by root or CORV_USER that neither group
    // nor others may write: only such a status file is rebuilt.
    static int trustedStatusFile(const char *path);
    // Mail to the administrators (CORV_ADMIN): 0 sent, -1 not.
    // `withLogTail`: the tail of the daemon's log follows the body.
    int mailAdministrators(const char *subject, const string &body, int withLogTail = 0);

    // ---- the daemon's world
    StarterTable &starterTable() { return _starter_table; }
    StartdMachine *localMachine() { return _machine; }
    // The CPU affinity table (made by config; null before).
    StartdLinuxCpuAffinity *cpuAffinity() { return _cpu_affinity; }
    // The machine's CPU affinity setting switches affinity on.
    int cpuAffinityOn();
    // Tests: a machine record of their own, the shutting-down mark.
    void setLocalMachine(StartdMachine *m) { _machine = m; }
    void setShuttingDownForTest() { _shutting_down_flag = 1; }
    const string &executeDir() const { return _execute_dir; }
    const string &terminatedDir() const { return _terminated_dir; }
    // The execute directory and with it the terminated directory below it.
    void setExecuteDir(const string &dir);
    string starterProgram();
    int pollCount() const { return _poll_count; }
    int pollsPerUpdate() const { return _polls_per_update; }
    void clearIoErrorMailFlag() { _io_error_mail = 0; }
    void clearSwitchTableErrorMailFlag() { _switch_table_error_mail = 0; }
    // The job queue daemon's port (for status reports).
    int scheddStreamPort();
    // Queues a report for the job queue daemon on `host`: on its status
    // port, or on its stream port when the daemon last spoke a protocol
    // version below 3. Non-zero when queued. With `before`, ahead of that
    // transaction while it waits in the queue.
    //
    // Each host and port has SCHEDD_LANES queues, each with a connection of
    // its own, so that the daemon files the reports of several steps side
    // by side instead of one after the other. Every report of one step goes
    // on one lane (`lane`, from scheddLane), and so keeps its order; lane 0
    // also carries what belongs to no one step and the reports of steps
    // started through a tree of execution daemons, which share collections.
    // A lane's connection stays open this long once its queue is empty.
    enum { SCHEDD_LANES = 8, SCHEDD_LINGER_MS = 200 };
    int queueSchedd(const char *host, OutboundTransAction *tx, OutboundTransAction *before = nullptr,
                    int lane = 0);
    // The lane of a step started directly (always the same for one id).
    static int scheddLane(const string &stepId);
    // 1 (the stream port) for a known version below 3, else 0 (the status
    // port).
    static int scheddQueueKind(int lastKnownVersion);
    // The machine of that name in the daemon's directory, made on first
    // use (no reference for the caller).
    static CvMachine *machineNamed(const char *name);
    // The machine a connection comes from (no reference for the caller):
    // the one an extra address of the peer is filed for, this daemon's own
    // for a local peer, else the directory's machine of the peer's name.
    static Machine *peerMachine(const CvIdentity &peer);

    // A dispatch time as local time text ("UNKNOWN" for 0), in buf.
    static const char *timeText(int64_t t, char *buf, size_t len);

    // Prestarted_Starters checked against the starter limits (below 0: 1;
    // above their sum: the sum), each change logged.
    static int checkPrestarted(int value, int max_starters, int dstg_max_starters);
    // 1 for a step id of the form host.job.step made of letters, digits,
    // ".", "_" and "-" (ids from the network name files).
    static int validStepId(const char *id);

    // The library's environment hook: PATH extended, room for more.
    static void init_environ();

    // ---- energy management (startd/power/)
    // The machine's energy settings read again and, when the policy is on,
    // dumped (never the password) and set up (init_params' last step).
    void init_power_params(int first);
    void init_power_management();
    // policy_enable read under power_management_lock.
    int powerPolicyOn();
    // The set-up's policy steps (the crontab parsed, checked, the running
    // window found, the first entry queued); the caller holds
    // power_management_lock. `run_mode_thread` is set when the mode thread
    // must run afterwards.
    void applyPowerPolicy(int count, int *run_mode_thread);
    // The machine's parsed crontab freed (power_management_lock held).
    void freePowerCrontab();
    // The policy event that follows a due one of `phase`: the end of the
    // window (0), the next window's start (1), nothing (2).
    void queueNextPolicyEvent(int phase);
    // The start path's energy gate with no lock held: 0 to go on, else the
    // reject code; `asked` is set when a change to normal was requested.
    int energyGate(StartdStep *step, int *asked);
    int verifyPowerConf();
    // The control point's URL, cached per configuration count; the caller
    // holds hcpurl_lock and does not free it. Null when the settings are
    // incomplete.
    char *PopulateHcpURL();
    // One library call through cvpowerop: operation 0 queries (0 normal, 1
    // saving), 1 changes (`value` 1 saving, 0 normal). -9 when nothing
    // answered in POWER_CIM_WAIT_TIME (the helper is killed) or the
    // arguments are bad, -199 when it ended without a result; results of
    // 128 and above are taken as status bytes (minus 256).
    int PowerModeOperation(char *url, char *cec, char *cec2, int operation, int value, int euid_held);
    void CleanupTimerQueue();
    static int CollectTimerQueueObjs(Context *entry, void *set, void *);
    int check_crontab();
    int check_power_time_range(time_t t);
    int check_curr_timerange(CV_crontab_time *crontab, int duration, time_t now);
    static int PowerWaitUntil(int what, int mode, int count);
    static void PowerModeThread(void *);
    static void ChangeModeThread(void *to_mode);
    // A mode change requested (to 2 saving or 1 normal): the counters and
    // pending_mode set, rolled back on failure. The result of the call, or
    // -1 for incomplete settings.
    int requestModeChange(int to_mode, int *failure_counter);
    void updatePowerStatus();
    void read_power_vars();
    int parse_power_vars(char *line, power_vars *vars);
    // The counters kept under mode_change_lock, each change logged; never
    // below 0.
    void powerCount(std::atomic<int> &counter, const char *what, int delta);
    // The energy clock (the wall clock moved by the test offset).
    static time_t powerNow();
    // Where the 189 reports go (null: the collector's queue); tests
    // collect them.
    static void (*powerStatusSink)(int power_status);

    void *phandle = nullptr;
    void *GetPowerMode = nullptr;
    void *ChangePowerMode = nullptr;
    string power_library_path;  // the file phandle was loaded from
    double power_factors[6] = {4.0, 11.7, 3477.6, 3.9, 7.2, 2639.0};
    std::atomic<int> pending_mode{0};
    std::atomic<int> mode_change_request{0};
    std::atomic<int> active_job_threads{0};
    std::atomic<int> failure_job_threads{0};
    int end_durr = 0;
    time_t last_end_time = 0;
    RecurringSchedule power_schedule;
    PowerPolicyQueue power_policy_queue;
    Semaphore power_lock{1, 0};
    Semaphore hcpurl_lock{1, 0};
    Semaphore mode_change_lock{1, 0};
    // updatePowerStatus's counts (one set per daemon).
    int power_failure_check = 0;
    int power_query_cnt = 10;
    int last_power_mode = 32;
    // PopulateHcpURL's cached URL and the configuration count it was made
    // for (-1: none).
    char *hcpurl = nullptr;
    int hcpurl_version = -1;

  private:
    Semaphore count_lock;
    StarterTable _starter_table;
    string _unix_path;
    string _unix_dgram_path;
    // Set at start and on a reconfiguration, read by the context timer.
    std::atomic<int> _polls_per_update;
    std::atomic<int> _poll_count;
    StartdTimer _context_timer;
    StartdTimer _acct_timer;
    StartdTimer _status_timer;
    StartdTimer _limit_timer;
    StartdTimer _job_acct_limit_timer;
    StartdTimer _terminated_job_timer;
    StartdTimer _power_status_timer;
    string _execute_dir;
    string _terminated_dir;
    string _switch_table_action;
    Semaphore shutdown_lock;
    std::atomic<int> _shutting_down_flag;
    // The parent the daemon started under (its master): the daemon is
    // orphaned once its parent is another process.
    pid_t _start_parent = getppid();
    int _job_counters[6];
    int _io_error_mail;
    int _switch_table_error_mail;
    int _first_config;
    int _drain_at_start;
    int _rebuilt;
    // The children's messages held until the stream port is open.
    Semaphore _held_lock{1, 0};
    bool _listening = false;
    std::vector<HierarchicalCommunique *> _held_messages;
    StartdMachine *_machine;
    StartdLinuxCpuAffinity *_cpu_affinity = nullptr;
    Semaphore bad_adapters_lock{1, 0};
    std::vector<CvSwitchAdapter *> _bad_adapters;  // one reference each
    Semaphore *_shutdown_sync;
    Printer *_starter_log;
    Semaphore _starter_log_lock;
};

#endif
