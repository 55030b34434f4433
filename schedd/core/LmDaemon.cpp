// LmDaemon: construction, start-up order, signals, exit and teardown (see
// LmDaemon.h).
#include "schedd/dispatch/JobStart.h"
#include "schedd/core/LmDaemon.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "cvapi/base/Printer.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvProcessConfig.h"
#include "cvapi/model/FairShare.h"
#include "cvapi/process/DaemonNames.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/threads/Thread.h"
#include "schedd/completion/FairShareReport.h"
#include "schedd/multicluster/RemoteReception.h"
#include "schedd/multicluster/StepClusters.h"
#include "schedd/records/ReservationCopies.h"
#include "cvapi/queuefile/JobQueue.h"
#include "schedd/store/ScheddStore.h"

// Builds the daemon, starts its services, answers its signals and takes it apart. The constructor
// publishes the single instance and hooks the daemon's own classes into the library, which must
// happen before startThreads() reads the stored queues. startThreads() fills the trees first and
// opens the listeners afterwards. Fatal start-up errors and the ending signals all meet in
// shutdown(), while SIGHUP rereads the configuration under its write lock and lets the daemon go
// on.
LmDaemon *LmDaemon::theLmDaemon = nullptr;

// Registered with the library by the constructor, so that the machines it allocates are
// ScheddMachine objects.
Machine *LmDaemon::allocateMachine() { return new ScheddMachine(); }

namespace {

// The library's machine look-up: the daemon's machine of that name (made
// on first use), with a reference for the caller.
CvMachine *find_schedd_machine(const string &name, const char *label) {
    LmDaemon *d = LmDaemon::theLmDaemon;
    // Returns null when there is no daemon yet or the name is empty; callers have to expect it.
    if (d == nullptr || name.empty()) return nullptr;
    ScheddMachine *m = d->machineNamed(name);
    // The reference belongs to the caller, who must release it.
    if (m != nullptr) m->get_ref(label);
    return m;
}

}  // namespace

LmDaemon::LmDaemon(int kind)
    : CvNetProcess(kind),
      globalScheddTreeLock(1, 0),
      globalScheddReservationTreeLock(1, 0),
      count_lock(1, 0),
      ckpt_cleanup_lock(1, 0),
      scheddReservationTree(res_compare),
      fairShareTable(nullptr),
      scheddStepTree(ss_compare),
      scheddJobTree(sj_compare),
      jobQueueTimer(75),
      exitCode(0),
      drainState(DRAIN_AVAILABLE),
      jobHistoryFile(nullptr),
      reservationHistoryFile(nullptr),
      jobQueue(nullptr),
      reservationQueue(nullptr),
      fairShareQueue(nullptr),
      sendResetCM(false),
      scheddDrainedBeforeSpoolError(false),
      spoolError(false),
      spoolErrorLock(1, 0),
      stepCounters(),
      performanceCounters(),
      shuttingDown(0),
      switchTableCounter(0),
      switchTableLock(1, 0),
      resetCMLock(1, 0),
      cmStreamQueue(nullptr),
      _stream_port(9605),
      _status_port(9606) {
    // Set before the hooks below are installed, since find_schedd_machine() works through this
    // pointer.
    theLmDaemon = this;
    Machine::registerAlloc(allocateMachine);
    Machine::_findFcn = find_schedd_machine;
    // Jobs, steps and reservations made by the library from here on are the daemon's derived
    // classes. Registered later than the queue reads, these hooks would miss the restored records.
    Job::registerAlloc(LmJob::createLmJob);
    Step::registerAlloc(LmStep::createLmStep);
    Reservation::_allocFcn = ScheddReservation::allocate;
    schedd_install_hier_payloads();
    // Before anything is served: the receptions of remote jobs and the
    // cluster attribute records decoded here.
    RemoteJobInboundTransaction::InboundRemoteJobList::init();
    cv_register_cluster_attribute();
    fairShareTable = new FairShareHashtable("globalScheddFairShareHashtable");
    cmStreamQueue = new MachineStreamQueue(nullptr, 0);
    // The daemon's own reference, given back in the destructor.
    cmStreamQueue->get_ref("LmDaemon::LmDaemon");
    // Arrivals, status updates and their answers reach the negotiator one
    // after another: the connection waits a little for the next one.
    cmStreamQueue->setLinger(CM_QUEUE_LINGER_MS);
}

LmDaemon::~LmDaemon() {
    {
        // A job-end thread goes on with the daemon's queues and trees.
        std::unique_lock<std::mutex> g(_job_end_lock);
        // The predicate lets the destructor pass at once when no such thread is running, and go on
        // only when the last one has finished.
        _job_end_done.wait(g, [this] { return _job_end_threads == 0; });
    }
    if (cmStreamQueue) {
        // The queue is stopped before the reference is dropped. The count returned serves just the
        // trace; others may still hold the queue.
        cmStreamQueue->shutdown();
        int n = cmStreamQueue->rel_ref("LmDaemon::~LmDaemon");
        dprintfx(D_LOCKING, "%s: Machine Queue %s reference count decremented to %d\n",
                 "virtual LmDaemon::~LmDaemon()", "CM", n);
    }
    cmStreamQueue = nullptr;
    if (_local_queue) {
        _local_queue->shutdown();
        _local_queue->rel_ref("LmDaemon::~LmDaemon");
        _local_queue = nullptr;
    }
    if (localMachine) {
        localMachine->rel_ref("LmDaemon::updateCvMachine");
        localMachine = nullptr;
    }
    spoolJobList.destroy();
    closeHistoryFiles();
    for (IntervalTimer *t :
         {static_cast<IntervalTimer *>(&ckptCleanupTimer), static_cast<IntervalTimer *>(&jobQueueTimer),
          static_cast<IntervalTimer *>(&contextTimer)}) {
        t->update_interval(0);
        t->wait_till_inactive();
    }
    // Cleared only if it still points here, so that another instance's pointer is not lost.
    if (theLmDaemon == this) theLmDaemon = nullptr;
}

const char *LmDaemon::myName() { return scheddName; }

const char *LmDaemon::netprocessService() { return ScheddService; }

int LmDaemon::netprocessStreamPort() { return _stream_port; }

const char *LmDaemon::myDCEName() { return "Corv_schedd_DCE"; }

CvConfig *LmDaemon::allocateConfig() { return new CvConfigSchedd(); }

int LmDaemon::transactionOrigin() { return 2; }

int LmDaemon::switchTableIndex() {
    switchTableLock.p();
    // Read and incremented under one lock, so that two callers never get the same number: the
    // first gets 0, the next 1.
    int n = switchTableCounter++;
    switchTableLock.v();
    return n;
}

int LmDaemon::startThreads() {
    serving = 1;
    // Milliseconds, not seconds: a daemon killed and started again within
    // one second is another start, whose jobs the negotiator must fetch.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t ms = int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    // The remainder lies between 0 and 2147483646, so the value fits an int and is at least 1.
    // Example: a remainder of 0 gives 1, and 2147483646 gives 2147483647. The values start over
    // after 2147483647 ms, a little under 25 days, so a larger one does not prove a later start.
    startedAt = static_cast<int>(ms % 2147483647) + 1;
    // Both queues are read before a listener opens, so that the first request already finds the
    // restored reservations and jobs.
    readReservationQueue();
    readJobQueue();
    dprintfx(D_FAIRSHARE, "FAIRSHARE: fairShareQueue = %x, &fairShareQueue = %x\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(fairShareQueue)),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(&fairShareQueue)));
    schedd_read_fair_share_queue(fairShareQueue, fairShareTable);
    int rc = 0;
    // A port of 0 or less means no stream listener and is no error. A failure is only noted in rc,
    // so the other listeners are still tried and the start-up steps below still run before the
    // daemon ends.
    if (netprocessStreamPort() > 0 && startStreamConnectionThread() < 0) rc = -1;
    if (startStatusConnectionThread() < 0) rc = -1;
    if (sslSecurity() != nullptr && startSslConnectionThread() < 0) rc = -1;
    requestRemoteCMContacts();
    init_wakeup_timers();
    Thread::synchronize();
    resetCM(true);
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: a listener of %s cannot be opened; the daemon ends.\n",
                 "virtual int LmDaemon::startThreads()", myName());
        // This is LmDaemon::exit(), not the C library's: it goes through the ordered shutdown and
        // does not come back.
        exit(1);
    }
    resendRestoredLeavingJobs();
    return 0;
}

void LmDaemon::set_sigs() {
    registerSignal(SIGQUIT);
    registerSignal(SIGINT);
    registerSignal(SIGTERM);
    registerSignal(SIGHUP);
    // Left to its default action, SIGPIPE would end the daemon when it writes to a connection the
    // peer has closed.
    registerSignal(SIGPIPE);
}

void LmDaemon::exit(int code) {
    // Stored first, because shutdown() takes no argument and passes this member to _exit().
    exitCode = code;
    shutdown();
}

void LmDaemon::handleSigterm() {
    dprintfx(D_SCHEDD, "SIGTERM occurred, exiting.\n");
    // Tells shutdown() to take the Configuration lock for writing, which exit() leaves as it is.
    // exitCode is not touched, so a plain SIGTERM ends with the constructor's 0.
    _shutdown_takes_config = 1;
    shutdown();
}

void LmDaemon::handleSigquit() {
    dprintfx(D_SCHEDD, "SIGQUIT occurred, exiting.\n");
    _shutdown_takes_config = 1;
    shutdown();
}

void LmDaemon::handleSigint() {
    dprintfx(D_SCHEDD, "SIGINT occurred, exiting.\n");
    _shutdown_takes_config = 1;
    shutdown();
}

void LmDaemon::handleSighup() {
    static const char *const fn = "virtual void LmDaemon::handleSighup()";
    dprintfx(D_SCHEDD, "SIGHUP occurred. Rereading configuration files.\n");
    SemaphoreConfig &cfg = SemaphoreConfig::instance();
    dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n", fn,
             cfg.state());
    // Held until the end of the reread, so that no holder of a read lock sees settings that are
    // half old and half new.
    cfg.p();
    dprintfx(D_LOCKING, "%s: Got Configuration write lock, (Current state is %s)\n", fn, cfg.state());
    // Runs before the reread, while the old settings are still in force.
    if (FairShare::isOn && fairShareTable) fairShareTable->update_all(fn, 0);
    CvProcessConfig *pc = dynamic_cast<CvProcessConfig *>(theConfig());
    // Without a process configuration, or before the first one is loaded, the reread is left out
    // but the steps below still run.
    if (pc && CvConfigTree::is_configured()) {
        string why;
        pc->reread(&why);
    }
    // Follows the reread so that it works from the new values.
    init_params();
    // Tested again, since the reread may have switched fair share on or off.
    if (FairShare::isOn) FairShare::printData("Schedd::reconfig");
    print_Reservation("/tmp/SCHEDD.CvReservation");
    print_Step("/tmp/SCHEDD.CvStep");
    // The timers are set up again before the lock is released, so that they match the
    // configuration just read.
    init_wakeup_timers();
    cfg.v();
    dprintfx(D_LOCKING,
             "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n", fn,
             cfg.state(), cfg.shared_count());
}
