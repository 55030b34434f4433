// Corv_starter's process object: one Starter per process, made by main and
// reachable through Starter::theStarter.
//
// Life of a step starter (started by the execution daemon with -p 195,
// -s <step id>, -c <communication directory>, maybe -C <core dir>, -r):
// options, configuration and checks (config), main listener, the job step
// requested with 88 (startThreads), the job manager made and started
// (processJob), then the dispatcher until the job manager ends the process
// with Starter::exit. A prestarted starter has no -s: it offers itself with
// 129 and waits for its job (128), checking every POLLING_FREQUENCY seconds
// whether its execution daemon is still there.
//
// Exit codes of the start-up: 0 orphaned, or SIGINT/SIGQUIT/SIGTERM before
// a job manager exists; 1 -v; 2 no protocol value; 3 protocol value not an
// integer; 4 protocol value not 195; 5 usage; 6 a step id that is empty or
// not of the form host.job.step; 7 job data not received or incomplete;
// 8 availability (129) not sent; 9 communication directory differs from
// COMM; 10 the administrative identity cannot be taken (the starter never
// goes on as root); 1 also when the configuration cannot be read at all.
//
// Identity: real uid root, effective uid and gid the administrative user's
// (CORV_USER), whose supplementary groups the process takes as well. The
// process runs with umask 077 and gives every file it makes an explicit
// mode.
//
// Listeners: the main one (COMM/.<pid>_startd_sun) and the pass-open-socket
// one (COMM/.<pid>_pos_sun) admit only root and CORV_USER; the child
// listener (COMM/.<step id>_child_sun) also the job's owner, who may send
// only 87, 122, 151, 188 and 31 there. Refusals are logged and nothing
// runs.
#ifndef STARTER_STARTER_H
#define STARTER_STARTER_H

#include <sys/types.h>

#include "cvapi/base/cvstring.h"
#include "cvapi/model/Step.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/streams/ListenInfo.h"
#include "cvapi/threads/Semaphore.h"
#include "cvapi/threads/Timer.h"

class Job;
class JobMgr;
class OutboundTransAction;
class Starter;
class CvIdentity;

// Posted by the orphan timer; runs the owner's orphan check.
class OrphanTimerEvent : public SynchronizationEvent {
  public:
    explicit OrphanTimerEvent(Starter *owner = nullptr) : _owner(owner) {}
    void post_ready() override;
    Starter *_owner;
};

// Every step decoded in the starter.
class StarterStep : public JobStep {
  public:
    static Step *createStarterStep();
    // 1 at once while the starter's own step request (88, route
    // 0x54000058) decodes the step; the library's check otherwise.
    int verify_content() override;
};

class Starter : public CvSingleNetProcess {
  public:
    typedef int return_code;
    enum { PROTOCOL_VERSION = 195 };
    enum {
        EXIT_ORPHANED = 0,
        EXIT_VERSION = 1,
        EXIT_NO_PROTOCOL = 2,
        EXIT_PROTOCOL_NOT_INT = 3,
        EXIT_PROTOCOL_MISMATCH = 4,
        EXIT_USAGE = 5,
        EXIT_BAD_STEP_ID = 6,
        EXIT_NO_JOB = 7,
        EXIT_NOT_AVAILABLE = 8,
        EXIT_COMM_MISMATCH = 9,
        EXIT_NO_IDENTITY = 10
    };
    // Request outcome values.
    enum { OUTCOME_NONE = 0, OUTCOME_FAILED = 1, OUTCOME_TRY_PORT = 2 };

    explicit Starter(int kind);
    ~Starter() override;

    static Starter *theStarter;
    static string step_id;

    // ---- hooks
    int startThreads() override;
    void exit(int status) override;
    void initialize(int argc, char **argv) override;
    int config() override;
    void set_sigs() override;
    void usage() override;
    const char *myName() override;
    const char *netprocessUnixPath() override;
    int init_printer(int level) override;
    void form_logfilename(string &name) override;
    const char *get_debugflags() override;
    long long get_max_log_size() override;
    long long get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    void init_userid() override;
    void check_orphan() override;
    const char *myDCEName() override;
    CvConfig *allocateConfig() override;
    void set_reconfig_adapters() override { _reconfig_adapters = 1; }
    int get_reconfig_adapters() override { return _reconfig_adapters; }
    void clear_reconfig_adapters() override { _reconfig_adapters = 0; }
    void set_dynamic_adapters() override { _dynamic_adapters = 1; }
    int get_dynamic_adapters() override { return _dynamic_adapters; }
    void clear_dynamic_adapters() override { _dynamic_adapters = 0; }
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    void handleSigtstp() override;
    void handleSigusr1() override;
    void handleSigusr2() override;
    void handleSigcont() override;
    // The frame's checks that do not fit the starter: its options are its
    // own, and the communication directory is compared in config().
    int usesCommDirectory() override { return 0; }

    // ---- the step
    void processJob();
    void assignJob(Job *job);
    void enableOrphanTimer();
    void reportCommDirError();
    int setCorVUid();
    void shutdown() { CvNetProcess::shutdown(0); }
    static void setCoreDumpHandlers();

    // ---- the connection to the execution daemon (StarterConnection.cpp)
    return_code enqueueToStartd(OutboundTransAction *tx);
    int enableBaseUnixSocket(string &error);
    static void baseUnixSocketReady(void *listener);
    void startBaseUnixConnection(UnixListenInfo *listener);
    void receiveOpenSocket(int fd, int command);
    int childListenSocket(Step *step, string &error);
    int enableMasterListenSocket(InetListenInfo *info);

    // ---- fields
    JobMgr *jobMgr() const { return _job_mgr; }
    void setJobMgr(JobMgr *m) { _job_mgr = m; }
    Job *job() const { return _job; }
    int recovery() const { return _recovery; }
    const string &childSocketPath() const { return _child_socket_path; }
    const string &unixSocketPath() const { return _unix_socket_path; }
    int requestOutcome() const { return _request_outcome; }
    void setRequestOutcome(int o) { _request_outcome = o; }
    // The administrative user's home directory.
    const string &adminHome() const { return _admin_home; }
    // A job limit the execution daemon reported (78): kinds 0, 2, 4 are
    // hard limits, 1, 3, 5 soft ones; any other is ignored.
    void jobLimitExceeded(int kind);
    // The configured COMM directory.
    string configuredComm() const;

    // A step id names files and sockets: host.job.step, with letters,
    // digits, '.', '_' and '-' only (the host part itself may hold dots).
    static int validStepId(const char *id);
    // The orphan period for a POLLING_FREQUENCY text: seconds x 1000 in 64
    // bits; 5000 (logged) for 0, a value that is not a number, negative or
    // above the timer's range.
    static long orphanPeriodFor(const char *text);
    // Admission of the three listeners (see above).
    static int admitDaemon(const CvIdentity &peer, int code, void *arg);
    static int admitChild(const CvIdentity &peer, int code, void *arg);

  protected:
    void readPollingFrequency();

    Timer _orphan_timer;
    OrphanTimerEvent _orphan_event;
    JobMgr *_job_mgr;
    Job *_job;
    string _protocol_version;
    string _step_id;
    string _log_file_name;
    int _recovery;
    UnixListenInfo _child_listener;
    UnixListenInfo _pos_listener;
    string _child_socket_path;
    string _unix_socket_path;
    int _request_outcome;
    int _reconfig_adapters;
    int _dynamic_adapters;
    long _orphan_period_ms;
    uid_t _admin_uid;
    gid_t _admin_gid;
    string _admin_name;
    string _admin_group;
    string _admin_home;
};

// The core-dump signal handler (SIGSEGV, SIGABRT, SIGILL).
void coredump_handler(int sig);

#endif
