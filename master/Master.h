// Corv_master: the daemon that starts, watches, restarts and stops the other
// daemons of one machine.
//
// Start-up (hooks in the order the process frame calls them):
//   program entry   forks unless the first argument begins with "-f"; the
//                   parent waits on a pipe until the child has written its
//                   start-up report (exit 0), or gives the child's own
//                   status when it ends first (Master::waitForStartup)
//   main            root check (a set-user-id start by another user runs
//                   on the system configuration and a clean environment,
//                   and only for a real user named in CORV_ADMIN)
//   initialize      options, the command table
//   config          init_environ, init_params (the checks), then the
//                   start-up report (write_to_stderr) and the log
//   startThreads    the two listeners, then the daemons (moveDaemons)
//
// Locks, in this order: "Configuration", "shutting_down_lock",
// "daemon_list_lock", a daemon's own lock. A thread never waits for a
// daemon's end while it holds one of the last three.
//
// Exit status: 0 after SIGTERM, SIGQUIT and the stop order; 1 when a check
// fails, a daemon cannot be started, a daemon dies more often than
// RESTARTS_PER_HOUR allows, or a start-up step refuses.
#ifndef MASTER_MASTER_H
#define MASTER_MASTER_H

#include <time.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "cvapi/base/cvstring.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/threads/IntervalTimer.h"
#include "cvapi/threads/Mutex.h"
#include "cvapi/threads/Semaphore.h"

class CtlParms;
class DaemonProcess;
class FileSystemIntervalTimer;
class Mailer;
class MachineQueue;
class OutboundTransAction;

// The central-manager failover timer (stand-by checks, heartbeats).
class CMRTimer : public IntervalTimer {
  public:
    CMRTimer() : lastHeartbeatSent(0), lastCheck(0), now(0) {}
    ~CMRTimer() override { stop_and_wait(); }
    void IntervalAction() override;

    int lastHeartbeatSent;
    int lastCheck;
    time_t now;
};

// On the active central manager: asks the negotiator for the active job
// queue daemons, at 5000 ms doubling up to 600000 ms.
class ScheddHostTimer : public IntervalTimer {
  public:
    ScheddHostTimer() {}
    ~ScheddHostTimer() override { stop_and_wait(); }
    int lock_needed() override { return 1; }
    void IntervalAction() override;
    // The period after `ms`: doubled while at most 599999, capped at 600000.
    static int nextPeriod(int ms);
};

// Decrements the daemons' restart counts every restartDecrementInterval.
class RestartTimer : public IntervalTimer {
  public:
    RestartTimer() {}
    ~RestartTimer() override { stop_and_wait(); }
    void IntervalAction() override;
};

// quietmode: -q (no version line and no central-manager line).
extern int quietmode;

// Event identifiers of the error log.
enum {
    MASTER_ERR_STARTUP = 0x7E329831,
    MASTER_ERR_INFO = 0xAF2764D6,
    MASTER_ERR_DIED = 0xFDD5FA3A,
    MASTER_ERR_CM = 0xEF583C1A,
};
// Writes one event to the error log (the master's log, tagged with the
// identifier): "ERRLOG <id>: <text>".
void master_error_log(unsigned id, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

class Master : public CvNetProcess {
  public:
    enum daemon_index {
        CM_SLOT = 0,
        SCHEDD_SLOT = 1,
        STARTD_SLOT = 2,
        KBDD_SLOT = 3,
        GSMONITOR_SLOT = 4,
        SLOTS = 5
    };

    static int background;
    static Master *theMaster;

    explicit Master(int kind = 1);
    ~Master() override;

    // ---- the frame's hooks
    int main(int argc, char **argv) override;
    int startThreads() override;
    void exit(int status) override;
    void initialize(int argc, char **argv) override;
    int config() override;
    void set_sigs() override;
    void usage() override;
    const char *myName() override;
    const char *netprocessService() override;
    int netprocessStreamPort() override;
    int netprocessDgramPort() override;
    void handleOpenReturn(int rc) override;
    int init_printer(int level) override;
    void form_logfilename(string &name) override;
    const char *get_debugflags() override;
    long long get_max_log_size() override;
    long long get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    void init_params() override;
    int transactionOrigin() override;
    const char *myDCEName() override;
    const char *commDirectory() override;
    CvConfig *allocateConfig() override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    const char *ownOptions() override;
    const char *instanceLockName() override;
    int handleOption(char letter, const char *value) override;

    // ---- start-up
    void init_environ();
    void write_to_stderr();
    static int daemon_running(int port);
    void give_startup_errors(const char *name, int port);
    int run_corvrc();

    // ---- daemons
    // Entries 0 to 4: 1 for a daemon this machine runs.
    void runnableDaemons(std::vector<int> &runnable);
    int validateRunnableDaemons(std::vector<int> &runnable);
    // First negative answer, else 0 when any was 0, else 1.
    static int fold(int result, int answer);
    int startStopReconfig(std::vector<int> &runnable, std::vector<DaemonProcess *> &stopped);
    void moveDaemons();
    void decrementRestartCounts();
    void terminateDaemons();
    // SIGTERM to every checkpoint helper still running (MasterCkpt.cpp).
    void terminateUserProcesses();
    // Waits, at most `ms`, until the checkpoint helpers' end reports are
    // queued and sent.
    void waitUserProcessReports(long ms);
    // The daemon in a slot with a reference for the caller, or null.
    DaemonProcess *daemonInSlot(int slot);

    // ---- signals, shutdown, restart
    void shutdownCmd();
    // Begins the shutdown once; the process ends with `status`.
    void sigShutdown(int status = 0);
    static void startShutdown(void *self);
    static void sigintShutdownRestart(void *self);
    void reconfigCmd();
    static void reconfigThread(void *self);
    void restart_master();
    void shutdown();
    void stopTimers();
    int isShuttingDown();

    // ---- mail
    void obituary(int status, const string &name, const string &program, const string &logFile);
    void mail_to_admin(const char *subject, const char *text, int lines);
    void mail_exceeded_restarts_per_hour(const char *name);
    // CORV_ADMIN, each name followed by a blank; empty when none.
    string adminRecipients();

    // ---- the settings the daemons read
    int restartsPerHour() const { return _restartsPerHour; }
    int restartDecrementInterval() const { return _restartDecrementInterval; }
    int startdDebug() const { return _startdDebug; }
    int noDaemons() const { return _noDaemons; }
    int cmHeartbeat() const { return _cmHeartbeat; }
    int cmTimeout() const { return _cmTimeout; }
    const string &masterExecutable() const { return _masterExecutable; }
    // The local machine's name (the configuration's, or the last one it
    // gave): a copy, since each daemon's start thread asks for it.
    string machineName();

    // RESTARTS_PER_HOUR as the master uses it (at most 120) and the restart
    // timer's interval in milliseconds (3600000 / N, 32767 for 0 or less).
    static int limitRestartsPerHour(int n);
    static int restartInterval(int n);
    // CENTRAL_MANAGER_HEARTBEAT_INTERVAL and CENTRAL_MANAGER_TIMEOUT as
    // seconds (below 1: 300, and 6 heartbeats).
    static int heartbeatSeconds(int interval);
    static int timeoutSeconds(int timeout, int heartbeat);

    // ---- control orders to the daemons of this machine
    enum { DEST_SCHEDD = 1, DEST_STARTD = 2, DEST_BOTH = 3 };
    void sendDrainCommand(int destination);
    void sendResumeCommand(int destination);
    void sendFlushCommand();
    void sendSuspendCommand();
    void sendDrainClassCommand(int destination, CtlParms *parms);
    void sendResumeClassCommand(int destination, CtlParms *parms);
    void sendAcctEventCommand(CtlParms *parms);
    // The two class orders (`drain` 1: DrainClassCommand).
    void sendClassCommand(int destination, CtlParms *parms, int drain);
    void sendDumplogsCommand();
    // Answers the master's own logging state before the call (1 on).
    int enableLogs(int on);
    void enableSavelogs(int on);
    void enableAccounting(int on);
    void enableReservationAccounting(int on);
    // Queues `tx` to the daemon of `slot` (0 negotiator, 1 job queue
    // daemon, 2 execution daemon) when the slot holds a process; the caller
    // holds daemon_list_lock. Answers 1 when queued; `tx` is released
    // otherwise.
    int queueToSlot(int slot, OutboundTransAction *tx);
    // The daemon object in `slot`, without a reference (daemon_list_lock
    // held by the caller), or null.
    DaemonProcess *slotDaemon(int slot) const;
    int savelogMailArmed() const { return _savelogMailArmed; }
    void disarmSavelogMail() { _savelogMailArmed = 0; }
    // The outbound queue to this machine's execution daemon or job queue
    // daemon (created on first use).
    MachineQueue *localDaemonQueue(int slot);

    // ---- file-system monitor
    void start_fs_monitor();
    // The central-manager state and the file-system monitor from the
    // configuration (init_params).
    void initFailoverAndMonitor();

    // ---- central-manager failover
    struct CMRentry {
        string machineName;
        time_t heartbeatTime;
        int alive;
    };
    enum { CM_FLAG_PRIMARY = 0x1, CM_FLAG_ALTERNATE = 0x80 };
    // cmState: not a usable candidate, an alternate watching the central
    // manager (stand-by), or this machine's negotiator is the central manager.
    enum { CM_STATE_NONE = 0, CM_STATE_STANDBY = 1, CM_STATE_ACTIVE = 2 };
    void cmr_init();
    void free_cmr_list();
    void updateCMRentry(int index);
    void changeLastKnownCM(const string &name);
    void send_heartbeats();
    void check_on_cm(time_t now);
    void enter_CM_state();
    void exit_CM_state(int index);
    void startCentralManager();
    void stopCentralManager();
    void cm_request(const char *machine);
    void send_CM_requests();
    void cm_notify(const string &name);
    void cm_heartbeat(const string &name);
    void cm_retiring(const char *machine);
    void cm_timeout(const string &name);
    void sendCMnotifications();
    void sendLocalCMnotifications();
    void reset_protocol(const string &machine, int value);
    // The candidate named by a peer (its address or resolved name), or -1.
    int candidateIndex(const string &host, const string &address) const;
    // Queues to the master of `machine` (stream or datagram port).
    void queueToMaster(const string &machine, OutboundTransAction *tx, int dgram = 0);
    void cmrTick();
    void scheddHostTick();
    struct ActiveSchedd {
        string name;
        int isPublic;
    };
    std::vector<string> getActivePublicSchedds();
    void setActiveSchedds(const std::vector<ActiveSchedd> &list);
    int cmState() const { return _cmState; }
    int cmFlags() const { return _cmFlags; }
    int cmrIndex() const { return _cmrIndex; }
    int cmrCurrent() const { return _cmrCurrent; }
    const string &lastKnownCM() const { return _lastKnownCM; }
    std::vector<CMRentry> &cmrList() { return _cmrList; }
    time_t cmStateTime() const { return _cmStateTime; }
    // Path of the central-manager record file in `logdir`.
    static string cmRecordPath(const string &logdir);
    // Writes `name` into the record file of `logdir` (a new file, synced,
    // renamed over the old one): 0, or -1.
    static int write_cm_rec(const string &logdir, const string &name);
    static void remove_cm_rec(const string &logdir);
    // The name in the record file (at most 256 bytes), or empty.
    static string read_cm_rec(const string &logdir);

    // ---- the program entry's parent and child (main.cpp)
    // The parent: waits for the child's report on `fd`; answers the exit
    // status the command gives.
    static int waitForStartup(pid_t child, int fd);
    // The child: the pipe's writing end (close-on-exec).
    static void setStartupPipe(int fd);
    // Tells the waiting parent that start-up is done (once; not when a
    // shutdown has begun: the parent then gives the master's status).
    void freeParent();

  private:
    int shutdownHeldByMe();
    void startShutdownThread();
    void checkEnvironment();

    // Fields in the order of the master's data model.
    int _cmState;
    int _cmTimeout;
    int _cmHeartbeat;
    int _reconfigCount;
    Semaphore _daemonListLock;
    std::vector<DaemonProcess *> _daemons;
    RestartTimer _restartTimer;
    string _masterExecutable;
    string _masterLog;
    string _binDirectory;
    int _restartDecrementInterval;
    int _machineAuthenticate;
    int _versionAll;
    int _terminalLog;
    int _noDaemons;
    int _publishObituaries;
    int _restartsPerHour;
    int _startdDebug;
    int _obituaryLines;
    int _portsBusy;
    int _restarted;
    // Armed by a reread, disarmed by a command's thread: read by others.
    std::atomic<int> _savelogMailArmed;
    int _saveLogs;
    Mutex _localQueueLock;
    MachineQueue *_localQueues[3];
    FileSystemIntervalTimer *_fsMonitorTimer;

    // central-manager failover
    std::vector<CMRentry> _cmrList;
    int _cmrIndex;
    int _cmrCurrent;
    time_t _cmStateTime;
    int _cmFlags;
    int _cmrHeartbeatMode;
    int _cmrTimerInterval;
    string _lastKnownCM;
    string _cmrLogDir;
    CMRTimer _cmrTimer;
    ScheddHostTimer _scheddHostTimer;
    Semaphore _activeScheddLock;
    std::vector<ActiveSchedd> _activeSchedds;
    int _publicScheddIndex;
    Mutex _peerQueueLock;
    std::vector<std::pair<string, MachineQueue *>> _peerQueues;
    Semaphore *_listeningCount;
    Semaphore _shuttingDownLock;
    std::atomic<int> _shuttingDown;
    std::atomic<int> _exitCode;

    std::mutex _machine_name_lock;
    string _machine_name;  // under _machine_name_lock
    int _report_pending;   // 1 until config() has run the start-up report
    int _startup_errors_seen;
    string _comm_checked;
    std::atomic<int> _listener_failed;
};

#endif
