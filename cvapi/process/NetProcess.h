// The process framework: the base of every daemon's and command's process
// object.
//
//   class Negotiator : public CvNetProcess {
//   public:
//       Negotiator() : CvNetProcess(1) {}
//       void initialize(int argc, char **argv) override {
//           CvNetProcess::initialize(argc, argv);          // common options
//           commandTable()->setEntry(7, "JobNew", &CommandDriver<JobNewCommand>::run);
//       }
//       int netprocessStreamPort() override { return 9614; }
//       int startThreads() override { return startStreamConnectionThread() < 0 ? -1 : 0; }
//   };
//   int main(int argc, char **argv) {
//       Negotiator *p = new Negotiator;
//       p->main(argc, argv);                               // the process main loop
//       delete p;
//       return 0;
//   }
//
// The main loop, CvNetProcess::main(argc, argv), in the main thread, which
// holds the "Configuration" lock shared from the start until startThreads
// has returned:
//   1. makes the command table (190 entries, codes 0 to 189);
//   2. initialize(argc, argv): the library's reads the command line (see
//      "Start-up" below) and names the program for the log;
//   3. reads the configuration ($CORV_CONFIG, else /etc/corv.conf, and the
//      administration file it names);
//   4. checks the communication directory and takes the daemon's
//      single-instance lock in it;
//   5. config(); then init_params() unless config() ran it; set_sigs();
//      init_queues(); do_sec_setup(); startThreads();
//   6. waits until shutdown() is called and answers the exit code given to
//      shutdown. The caller deletes the object.
// CvSingleNetProcess::main runs the same steps in one thread.
//
// Start-up. A daemon either starts completely or refuses, before any
// listener opens where it can, with one line "<program>: cannot start:
// <reason>" on standard error (and in the log once the log is open) and
// exit status 1 (refuseStart):
//   - the command line: -f (recorded; the frame never forks, so a daemon
//     runs in the foreground either way), -c <directory> (communication
//     directory), -C <directory> (core directory), -v (the version line,
//     exit 0), words without '-' (the daemon name the master passes), and
//     the daemon's own letters (ownOptions, handleOption). An unknown
//     option, an option word longer than two characters or an option
//     without its value: usage() on standard error, exit 1;
//   - a configuration that cannot be read, or whose administration file
//     cannot be read, or that has a syntax fault the reader sees: the
//     daemon never runs on a part of its configuration;
//   - no communication directory (neither -c nor COMM), or one that is not
//     a directory (usesCommDirectory);
//   - a second daemon of the same kind on the same communication directory:
//     refused through an flock on "<dir>/<instanceLockName()>", held for the
//     daemon's life and holding its pid, before any socket file is touched;
//     the running daemon's unix sockets are never replaced or removed;
//   - a log file that cannot be opened at start-up (init_printer);
//   - a listener opened while startThreads runs that cannot be opened: the
//     message names the listener (InetListenInfo::label: "stream",
//     "collector", ...) and its port or path.
// A reread (SIGHUP) that fails keeps the installed configuration (logged).
//
// Threads. The listeners' accept threads, one thread per accepted
// connection, and one sender thread per outbound queue. Each of them holds
// the "Configuration" lock shared while it works (serving a transaction,
// sending one) and gives it up while it waits for a peer, so that a reread
// of the configuration, which takes the lock exclusively, never waits on an
// idle connection. Signal hooks run in the library's signal thread through
// registerSignal(sig); the library's handleSighup takes the lock
// exclusively around its reread.
//
// Listeners. Every connection is authenticated before a transaction runs
// (CvAuth.h); then the connection thread reads code records and calls the
// command table's handler for each, until the peer closes, sends the end
// of transmission (code 0), a handler answers 0, a filter refuses a
// transaction, or a code has no handler (logged, the connection is closed).
// A listener that cannot be opened is logged under D_ALWAYS and its start
// answers a negative value.
#ifndef CVAPI_PROCESS_NETPROCESS_H
#define CVAPI_PROCESS_NETPROCESS_H

#include <sys/types.h>

#include <atomic>
#include <vector>

#include "cvapi/base/cvstring.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/process/SingleThread.h"
#include "cvapi/threads/Event.h"
#include "cvapi/threads/Mutex.h"

class CommandTable;
class CvConfig;
class CvMachine;
class CvMCluster;
class CvStream;
class CvSwitchAdapter;
class InetListenInfo;
class ListenInfo;
class Machine;
class MachineQueue;
class Mailer;
class SslSecurity;
class OutboundTransAction;
class RemoteCmdParms;
class ReturnData;
class Step;
class UnixListenInfo;
struct CvListener;

// Texts of the version line.
#define CV_RELEASE_TEXT "1.0.0.0"
#define CV_BUILD_LEVEL_TEXT "corv1"
#define CV_SYSTEM_TEXT "Linux_x86_64"

class NetProcess {
  public:
    NetProcess();
    virtual ~NetProcess();
    NetProcess(const NetProcess &) = delete;
    NetProcess &operator=(const NetProcess &) = delete;

    // ---- virtual operations, in slot order
    // The process main loop (see above). Answers the exit code.
    virtual int main(int argc, char **argv);
    // Opens the listeners and starts the daemon's threads: 0, or negative
    // when the process cannot run.
    virtual int startThreads();
    virtual void listen();
    // Ends the process with `code` (shutdown first).
    virtual void exit(int code);
    virtual void initialize(int argc, char **argv);
    // Reads the configuration: 0, negative on failure.
    virtual int config();
    virtual void set_sigs();
    virtual void usage();
    virtual const char *myName();
    virtual const char *myDebugName();
    virtual const char *netprocessService();
    // Listener ports and paths; 0 / null: none.
    virtual int netprocessStreamPort();
    virtual int netprocessDgramPort();
    virtual const char *netprocessUnixPath();
    virtual const char *netprocessUnixDgramPath();
    // Told the result of each datagram listener's start.
    virtual void handleOpenReturn(int rc);

    // ---- listeners
    // TCP stream listener on netprocessStreamPort(): the bound port, or -1
    // when it cannot be opened (logged).
    int startStreamConnectionThread();
    // TCP stream listener described by `info` (not owned; it must live until
    // the process ends or stopListener). Port 0 binds a free port, which is
    // written back into info->port. Answers the port or -1.
    int startStreamConnectionThread(InetListenInfo *info);
    // The secure listener of `info` (SslSecurity.h; the process's SSL
    // environment must be set up): connections from other clusters, served
    // as cv_serve_tls_listener says. The bound port, or -1.
    int startSecureConnectionThread(InetListenInfo *info);
    // Unix-domain stream listener on netprocessUnixPath() (or info->path):
    // 0, or -1. An old socket file at the path is replaced.
    int startUnixConnectionThread();
    int startUnixConnectionThread(UnixListenInfo *info);
    // Opens the unix listener without a thread of its own: the
    // single-threaded dispatcher serves it (CvSingleNetProcess).
    int enableUnixConnection();
    int enableUnixConnection(UnixListenInfo *info);
    // A TCP listener served by the single-threaded dispatcher (no thread of
    // its own; connections carry MUNGE credentials as on every TCP
    // listener). Answers the bound port or -1.
    int enableStreamConnection(InetListenInfo *info);
    // UDP datagram listener on netprocessDgramPort() (or info->port): the
    // port, or -1; the result also goes to handleOpenReturn.
    int startDgramConnectionThread();
    int startDgramConnectionThread(InetListenInfo *info);
    // Unix-domain datagram listener on netprocessUnixDgramPath(): 0 or -1.
    int startUnixDgramConnectionThread();
    // Stops the listener of `info` (closes its socket; its thread ends).
    void stopListener(ListenInfo *info);

    // ---- the transaction frame
    CommandTable *commandTable() const { return _command_table; }
    // Peer machine of a connection, for the handlers' Machine* argument:
    // the hook's answer (no reference is taken), null without a hook.
    typedef Machine *(*PeerMachineHook)(const CvIdentity &peer);
    static void setPeerMachineHook(PeerMachineHook hook);
    static Machine *peerMachine(const CvIdentity &peer);

    // Serves one connected stream socket in the calling thread, as the
    // listeners do (the socket is closed at the end). `unix_domain`: the
    // peer is named by the kernel, else a MUNGE credential is required;
    // `port` is the listener port the credential must name.
    // `info`, when given, may refuse a peer or a transaction code through
    // its admission hook (ListenInfo.h).
    void serveConnection(int fd, int unix_domain, int port, const char *listener, ListenInfo *info = nullptr);

    // ---- process state
    static NetProcess *theNetProcess;
    const string &programName() const { return _program_name; }
    const string &daemonName() const { return _daemon_name; }
    int foreground() const { return _foreground; }
    const string &coreDirectory() const { return _core_dir; }
    void setCoreDir(const char *dir);
    // 1 once shutdown() was called.
    int shuttingDown() const { return _shutting_down.load(); }
    // Switches the effective uid (through root when needed) and back to the
    // one it replaced; calls nest. unsetEuid without a setEuid returns to
    // the real uid. 0, or -1 (errno) when the switch failed (a failed
    // setEuid is not to be undone).
    int setEuid(uid_t uid);
    int unsetEuid();

    // Waits until every connection thread has finished, at most `ms`
    // milliseconds: 1 when none is left.
    int waitForConnections(long ms);

    // One turn of the single-threaded dispatcher (SingleThread.h), waiting
    // at most timeout_ms. Answers the number of things served.
    int dispatchOnce(int timeout_ms);
    // For the dispatcher: the descriptors of the listeners opened without a
    // thread, and serving one pending connection on one of them (accepted
    // and served to its end in the calling thread).
    void dispatchListenerFds(std::vector<int> &fds);
    void serveDispatchListener(int listen_fd);

    // 1 while the main loop starts the process (until startThreads has
    // returned, or the single-threaded dispatcher runs): a listener that
    // cannot be opened then ends the process (refuseStart). The signal
    // thread reads it too (a shutdown during the start-up).
    int starting() const { return _starting.load(); }
    void startupDone() { _starting = 0; }

    // Ends a start-up that cannot go on: "<program>: cannot start: <reason>"
    // on standard error and, when the log is open, in the log; the unix
    // socket files this process made are removed; exit status 1.
    [[noreturn]] void refuseStart(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

    // The connections being served (shutdown interrupts them).
    void registerConnection(int fd);
    void unregisterConnection(int fd);

  protected:
    friend void cv_listener_thread(void *);

    void printVersion();
    int openListener(CvListener *l);
    int startListener(CvListener *l, int with_thread);
    // Ends every listener and interrupts every connection.
    void stopAllListeners();
    void serveDatagrams(CvListener *l);
    CommandTable *_command_table;
    string _program_name;        // base name of argv[0]
    string _program_path;        // argv[0]
    string _daemon_name;         // the first argument that is not an option
    string _comm_dir;            // -c
    string _core_dir;            // -C
    int _foreground;             // -f count
    std::atomic<int> _starting;  // see starting()
    int _argc;
    char **_argv;
    std::atomic<int> _shutting_down;
    int _exit_code;
    Event _shutdown_event;
    string _unix_path_storage;
    std::vector<uid_t> _saved_euids;  // setEuid's previous uids, innermost last

    mutable Mutex _listen_lock;  // guards the two vectors below and the count
    Condition _conn_cond;
    std::vector<CvListener *> _listeners;
    std::vector<int> _connections;  // descriptors being served
    int _active_connections;
    UnixListenInfo *_own_unix;
    UnixListenInfo *_own_unix_dgram;
    InetListenInfo *_own_stream;
    InetListenInfo *_own_dgram;
};

class CvNetProcess : public NetProcess {
  public:
    // `kind` is the daemon's choice and is kept (the negotiator passes 1).
    explicit CvNetProcess(int kind = 1);
    ~CvNetProcess() override;

    int main(int argc, char **argv) override;
    int startThreads() override;
    void exit(int code) override;
    // Reads the common daemon options (see NetProcess.h). A daemon that
    // overrides initialize calls this first.
    void initialize(int argc, char **argv) override;
    int config() override;
    // Registers SIGHUP, SIGINT, SIGTERM and SIGPIPE with registerSignal.
    void set_sigs() override;
    void usage() override;
    const char *myName() override;
    const char *myDebugName() override;

    // ---- virtual operations after NetProcess's, in slot order
    // Makes the command table when there is none; answers it.
    virtual CommandTable *initCommandTable();
    // Points the default printer at the log (form_logfilename and the
    // get_* settings below); 0, or -1 when the file cannot be opened.
    virtual int init_printer(int level);
    virtual void form_logfilename(string &name);
    virtual const char *get_debugflags();
    virtual long long get_max_log_size();
    virtual long long get_max_logbuffer_size();
    virtual int get_trunc_on_open();
    virtual void init_cm();
    virtual void init_cm_recovery();
    // The library's parameters: log, administrators, MUNGE socket. Daemons
    // that override it call this first.
    virtual void init_params();
    virtual void init_spool();
    virtual void init_execute();
    virtual void init_queues();
    virtual void do_sec_setup();
    // Sender kind in the route flag of this process's outbound
    // transactions (CvProcessKind); 0 here.
    virtual int transactionOrigin();
    virtual const char *myDCEName();
    virtual const char *commDirectory();
    virtual void adapterFailure(CvSwitchAdapter *);
    virtual void adapterRecovery(CvSwitchAdapter *);
    virtual CvConfig *allocateConfig();
    virtual void set_reconfig_adapters();
    virtual void clear_reconfig_adapters();
    virtual int get_reconfig_adapters();
    virtual void set_dynamic_adapters();
    virtual void clear_dynamic_adapters();
    virtual int get_dynamic_adapters();
    virtual int switchTableIndex();
    virtual void drainNegotiator();
    virtual void cmRecovery(string name, int seconds);
    virtual int statusUpdateAck(int code, Step *step);
    virtual void check_orphan();
    virtual void init_userid();
    // Queue a transaction to the central manager's stream port (negotiator)
    // or its collector port. Non-zero when queued; the queue owns `tx`
    // either way.
    virtual int queueNegotiator(OutboundTransAction *tx);
    virtual int queueCollector(OutboundTransAction *tx);
    virtual void sendRemoteMail(string &, string &, string &, string &, string *);
    virtual void sendLocalMailAdmin(string &, string &, string &, string &, string &);
    virtual void startClusterDownThread(CvMCluster *);
    virtual void startClusterUpThread(CvMCluster *);
    virtual void handleSighup();
    virtual void handleSigint();
    virtual void handleSigterm();
    virtual void handleSigquit();
    virtual void handleSigtstp();
    virtual void handleSigusr1();
    virtual void handleSigusr2();
    virtual void handleSigcont();
    virtual void handleSigpipe();
    // Re-aims the central-manager queues at the current central manager.
    virtual void reset_cm_queues();

    // ---- start-up hooks (see "Start-up" above and README.md)
    // The daemon's own option letters, one character each, a ':' after a
    // letter that takes a value: "d" for -d, "i:" for -i <value>. None here.
    virtual const char *ownOptions();
    // Called for each of the daemon's own options, in command-line order,
    // while initialize reads the command line; `value` is null for a letter
    // without value. 0: taken; any other answer: usage().
    virtual int handleOption(char letter, const char *value);
    // The daemon's own options as the usage line shows them, each with a
    // blank before it: " [-d] [-i <value>]". Empty here.
    virtual const char *usageOptions();
    // File name, in the communication directory, of the lock that keeps a
    // second daemon of this kind off the directory; null: no lock (daemons
    // that run many at a time on one directory, such as the starter).
    // Here: "<myName()>.pid".
    virtual const char *instanceLockName();
    // 1 (here) when the daemon needs a communication directory: start-up
    // refuses without one.
    virtual int usesCommDirectory();

    // ---- services
    // Stops the listeners, interrupts the connections, stops the process's
    // own queues and wakes main(), which answers `code`. Returns; the
    // caller decides whether to end the process.
    void shutdown(int code = 0);
    // At the very end of a clean stop: removes the instance lock's file,
    // while it is still this process's, and lets the lock go (once, whichever
    // thread asks first).
    void releaseInstanceLock();
    // Makes the signal thread call this process's hook for `sig`.
    int registerSignal(int sig);
    // Appends the last `lines` lines of the log (`path`; null: this
    // process's log file) to the mail, between the lines
    //   "***** The last %d lines of the \"%s\" logfile follow: *****\n\n"
    //   "\n ***** End of the last %d lines of the \"%s\" logfile *****\n\n"
    // (catalog set 20, numbers 35 and 36; the count and the log's path). The
    // file is read directly, at most its last TAIL_LOG_BYTES; only a regular
    // file is read. A log that cannot be read puts "Can't open %s\n" into
    // the mail in place of the lines (also logged) and answers -1; else 0.
    enum { TAIL_LOG_LINES = 20, TAIL_LOG_BYTES = 64 * 1024 };
    static int tailLogIntoMail(Mailer &mail, int lines = TAIL_LOG_LINES, const char *path = nullptr);
    // Queue to the master daemon's stream port on this machine.
    int queueStreamMaster(OutboundTransAction *tx);
    // Queue to the execution daemon of this machine (the starter's
    // requests): synchronous, the transaction has run to its end (sent, or
    // dropped by its retry hook) when the call returns. The route is the
    // daemon's unix socket (COMM/StartdUnixStreamFileName) until
    // disableLocalStartdQueue, then its stream port on this machine's host
    // name. Answers what MachineQueue::enQueue answers.
    int queueLocalStartd(OutboundTransAction *tx);
    void disableLocalStartdQueue();
    MachineQueue *localStartdQueue();
    // The central manager: host name and ports of the queues above.
    void setCentralManager(const char *host);
    // A copy: a central manager's notice may change the name meanwhile.
    string centralManagerName() const {
        _queue_lock.lock();
        string name = _cm_name;
        _queue_lock.unlock();
        return name;
    }
    int negotiatorPort() const { return _negotiator_port; }
    int collectorPort() const { return _collector_port; }
    int masterPort() const { return _master_port; }
    MachineQueue *negotiatorQueue();
    MachineQueue *collectorQueue();
    MachineQueue *masterQueue();
    // The name of the process's user, looked up when first asked.
    const string &getProcessUidName() const;
    uid_t processUid() const { return _uid; }
    gid_t processGid() const { return _gid; }
    // The daemons on a step's road (negotiator, job queue and execution
    // daemons, starter) call this once the configuration is read: when
    // they run as root, their threads take the raised priority of
    // DAEMON_NICE (Thread::set_daemon_nice), so that a machine busy with
    // jobs does not keep them waiting for a processor. The programs they
    // start begin at the normal priority. Answers the nice value taken (0:
    // none).
    int raiseDaemonThreads();
    CvConfig *theConfig() const { return _config; }
    // The SSL security environment of a multi-cluster gateway, or null
    // (SslSecurity.h). The process owns it: setting another one deletes the
    // one it had.
    SslSecurity *sslSecurity() const { return _ssl_security; }
    void setSslSecurity(SslSecurity *ssl);
    // Sets the environment up for the cluster's multi-cluster record
    // `record` (its multicluster_security and ssl_cipher_list) on the first
    // call, rereads its keys on later ones: 0 when it is in effect. When
    // the set-up or a reread fails, the environment is dropped (a secure
    // listener then refuses every peer), "<fn>: Unable to
    // initialize the SSL security environment. Multi-cluster processing
    // will be disabled." is logged, the administrators are mailed
    // (sendSslFailureMail) and the cluster's multi-cluster processing is
    // switched off; -1.
    int initClusterSsl(const char *fn, CvMCluster *record);
    // The security of this process's links to other clusters: with more
    // than one cluster in the set and a multicluster_security other than
    // SSL, the clusters would speak in the clear, so it takes the failure
    // path of initClusterSsl (with a line naming the setting) and answers
    // -1; SSL asked for: initClusterSsl; one cluster alone: 0.
    int initClusterLinkSecurity(const char *fn, CvMCluster *record);
    // The administrators' notice that SSL cannot be set up (with the tail
    // of the log).
    void sendSslFailureMail();
    // The administrators, each followed by a blank (mail recipients).
    static string adminRecipients();

    // Answers to a command of a user that another cluster's job queue
    // daemon waits for (ReturnData.h).
    // sendCmdReturnData: an answer built from the forwarded request's
    // `remote` record (its host and port, clusters and job queue daemons)
    // with the answer type (0: from the cluster that performs the request,
    // through the issuing cluster's outbound job queue daemon; 1: from that
    // outbound daemon itself, straight to the command; 2: from this
    // cluster's central manager, straight to the command), data type, command
    // code, result and text. sendReturnData: a built answer (one reference
    // held by the call) sent as RemoteReturnCmd 136 to the job queue daemon
    // `localOutboundSchedd` of cluster `origCluster`, which relays it to the
    // command. 1 when queued, 0 when there is no place to send it.
    int sendCmdReturnData(RemoteCmdParms *remote, int type, int dataType, int cmd, int rc,
                          const string &text);
    int sendReturnData(ReturnData *rd, const string &origCluster, const string &localOutboundSchedd);

    static CvNetProcess *theCvNetProcess;

  protected:
    static void signalDispatch(int sig);

    // Start-up steps 3 and 4 of the main loop (see above); they refuse the
    // start when they fail.
    void readStartupConfiguration();
    // The failure path of initClusterSsl (see there): -1.
    int clusterSslFailed(const char *fn);
    void checkCommDirectory();
    void lockInstance();

    int _kind;
    int _params_done;
    CvConfig *_config;
    mutable string _uid_name;
    uid_t _uid;
    gid_t _gid;
    string _home;
    string _cm_name;
    CvMachine *_cm_machine;
    SslSecurity *_ssl_security = nullptr;  // owned
    int _negotiator_port;
    int _collector_port;
    int _master_port;
    mutable Mutex _queue_lock;  // guards the three queue pointers and _cm_name
    MachineQueue *_negotiator_queue;
    MachineQueue *_collector_queue;
    MachineQueue *_master_queue;
    MachineQueue *_startd_queue;  // the local execution daemon
    int _startd_unix_disabled;
    std::atomic<int> _instance_lock_fd;  // the single-instance lock, held until the clean stop
    string _instance_lock_name;
};

// Single-threaded processes (starter, user proxy, commands): the listeners
// opened with enableUnixConnection are served by the dispatcher in the
// thread that runs it; outbound queues send synchronously inside enQueue.
class CvSingleNetProcess : public CvNetProcess {
  public:
    explicit CvSingleNetProcess(int kind = 1);
    ~CvSingleNetProcess() override;

    int main(int argc, char **argv) override;
    // None: single-threaded processes (the starter) run many at a time on
    // one communication directory.
    const char *instanceLockName() override;

    // Static signal handlers routed to the process's hooks.
    static void sigHandler(int sig);
};

// Process object of the command programs and the front end.
class ApiProcess : public CvSingleNetProcess {
  public:
    ApiProcess();
    ~ApiProcess() override;
    // The one instance (created on first use with the configuration read).
    static ApiProcess *create(int read_config);
    static ApiProcess *theApiProcess;
    const char *myName() override;
    int transactionOrigin() override;
};

#endif
