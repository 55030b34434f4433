// The negotiator's process object: construction, start-up, identity,
// signals and shutdown. Configuration is cmConfig.cpp, the negotiator loop
// cmLoop.cpp, the command table cmCommandTable.cpp.
#include "cm/core/cm.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "cm/core/CMnotifyTxOut.h"
#include "cm/model/cmCpuManagers.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/ClusterStates.h"
#include "cm/multicluster/MetaResources.h"
#include "cm/sched/Scheduler.h"
#include "cm/tx/ScheddOrders.h"
#include "cvapi/base/Printer.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvProcessConfig.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/objects/ContextFactory.h"
#include "cvapi/process/DaemonNames.h"
#include "cvapi/process/SslSecurity.h"
#include "cvapi/threads/Thread.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/resv/cmReservation.h"
#include "cm/fairshare/cmFairShare.h"

cm *cm::thecm = nullptr;

BTree cm::UserList(user_name_compare);
BTree cm::GroupList(group_name_compare);
BT_Path cm::userpath(&cm::UserList);
BT_Path cm::grouppath(&cm::GroupList);
BTree cm::HoldList(step_compare);
BTree cm::MinumumList(step_compare);
BTree cm::CompletedList(step_compare);
BT_Path cm::holdpath(&cm::HoldList);
BT_Path cm::minimumpath(&cm::MinumumList);
BT_Path cm::completedpath(&cm::CompletedList);

namespace {

// The library's lookup of a machine by name (a decoded node machine usage
// finds its machine this way): the negotiator's own machine, referenced
// for the caller, never a new one.
CvMachine *find_cm_machine(const string &name, const char *label) {
    return cmMachine::find_machine(name, label);
}

}  // namespace

cm::cm()
    : CvNetProcess(1),
      _start_time(0),
      _rescan_queue_interval(0),
      _loadavg_increment(0.0),
      cycle_requested(0),
      _machine_count(0),
      _scheduler(nullptr),
      Min_CM_cycle_delay(0),
      Max_CM_cycle_delay(0),
      _cumulative_dispatch_time(0.0),
      serverpath(machine_prio_compare, "serverpath"),
      global_steppath(step_id_compare, "global_steppath"),
      global_jobpath(job_id_compare),
      classpath(class_name_compare, "classpath"),
      immediate_steps_list(0, 5),
      new_jobs_list(0, 5),
      new_jobs_list_lock(1),
      _machines_by_index(0, 5),
      user_preempted_steppath(step_id_compare),
      sys_preempted_steppath(step_preempted_prio_compare, "Sys preempted path lock"),
      idle_steppath(step_prio_compare),
      global_wait_queue(step_prio_compare),
      _machine_groups(19, 0.75f),
      globalMachineGroup_lock(1),
      fastpath_queue(step_prio_compare),
      fastpath_arrived(0),
      _top_dogs(0, 5),
      _persistent_top_dogs(0, 5),
      _resource_allocations(0, 5),
      _future_allocations(0, 5),
      MAX_TOP_DOGS(1),
      _dispatch_cycle(0),
      _pending_fastpath_steps(0, 5),
      _pending_fastpath_codes(0, 5),
      _pending_steps(0, 5),
      _pending_codes(0, 5),
      pending_status_update_lock(1),
      reservation_machines(RESmachine_prio_compare),
      reservation_steps(step_compare),
      global_reservation_path(reservation_id_compare, "global_reservation_path.lock"),
      active_reservation_path(reservation_start_time_compare, "active_reservation_path.lock"),
      _fair_share_table(nullptr),
      max_steps_running_per_machine(2147483647),
      _scale_across_lock(1),
      _collector_listener(0, nullptr),
      _secure_listener(0, nullptr),
      update_queues_lock(1),
      update_machine_number_lock(1),
      _api_scheduler(0),
      _job_keys(65519),
      _last_job_key(-1),
      job_key_lock(1),
      _vq_manager(nullptr),
      _vq_machine(nullptr),
      _vq_machine_copy(nullptr),
      _vq_partition_manager(nullptr),
      _vq_log_read(nullptr),
      _vq_log_write(nullptr),
      _vq_log_stream(nullptr),
      _vq_log_fd(-1),
      _reconfig_requested(0),
      reconfig_lock(1),
      _scheduling_flags{1, 0},
      _scale_across_synchronized(false),
      _scale_across_sync_response_pending(false),
      _scale_across_cycle_states(&_scale_across_lock, &_scale_across_event, &_scale_across_timer, string()),
      _scale_across_idle_steps(19, 0.75f),
      _cluster_avail_start(0),
      _cluster_avail(nullptr),
      _cluster_avail_end(0) {
    thecm = this;
    _start_time = time(nullptr);
    cycle_requested = 0;

    // Multi-cluster messages, made by type code when decoded.
    register_meta_types();

    // Every step, job and machine made inside the negotiator is its own.
    Step::_allocFcn = cm::allocStep;
    Job::_allocFcn = cm::allocJob;
    Machine::_allocFcn = cm::alloccmMachine;
    Reservation::_allocFcn = []() -> Reservation * { return new cmReservation(); };
    Machine::_findFcn = find_cm_machine;
    Machine::_doFindFcn = cmMachine::do_find_cm_machine;
    Machine::MachineSync = &update_machine_number_lock;
    CpuManager::registerAlloc(cmCpuManager::allocCpuMgr);
    McmManager::registerAlloc(cmMcmManager::allocMcmMgr);
    PCoreManager::registerAlloc(cmPCoreManager::allocPCoreMgr);
    CvMcm::registerAlloc(cmMcm::allocMcm);
    CvPCore::registerAlloc(cmPCore::allocPCore);

    _scheduler = nullptr;
    _machine_count = 0;
    _cumulative_dispatch_time = 0.0;
    _fair_share_table = new cmFairShareHashtable("globalCMFairShareHashtable");
    _cluster_avail_start = 0;
    _cluster_avail = nullptr;
    _cluster_avail_end = 0;
    MAX_TOP_DOGS = 1;
}

cm::~cm() {
    delete _scheduler;
    _scheduler = nullptr;
    _scale_across_cycle_states.clear();
    _scale_across_timer.cancel();
    clearScaleAcrossIdleSteps();
    _collector_listener.close();
    _secure_listener.close();
    if (Machine::MachineSync == &update_machine_number_lock) Machine::MachineSync = nullptr;
    if (thecm == this) thecm = nullptr;
}

Step *cm::allocStep() { return new cmStep(); }

Job *cm::allocJob() { return new cmJob(); }

Machine *cm::alloccmMachine() { return new cmMachine(); }

// ---- answers to the framework

const char *cm::myName() { return cmName; }

const char *cm::myDCEName() { return cmName_DCE; }

const char *cm::myDebugName() { return "cm_debug"; }

const char *cm::netprocessService() { return NegotiatorService; }

int cm::netprocessStreamPort() { return negotiatorPort() > 0 ? negotiatorPort() : 9614; }

const char *cm::netprocessUnixPath() {
    if (_unix_path.empty()) {
        _unix_path = commDirectory();
        _unix_path += "/";
        _unix_path += NegotiatorUnixStreamFileName;
    }
    return _unix_path.chars();
}

void cm::form_logfilename(string &name) { CvNetProcess::form_logfilename(name); }

const char *cm::get_debugflags() { return CvNetProcess::get_debugflags(); }

long long cm::get_max_log_size() { return CvNetProcess::get_max_log_size(); }

long long cm::get_max_logbuffer_size() { return CvNetProcess::get_max_logbuffer_size(); }

int cm::get_trunc_on_open() { return CvNetProcess::get_trunc_on_open(); }

void cm::init_cm() {}

void cm::init_cm_recovery() {}

int cm::transactionOrigin() { return 3; }

CvConfig *cm::allocateConfig() { return new CvConfigCM(); }

int cm::default_timer_interval() { return 60; }

void cm::incMachineIndex(cmMachine *m) {
    if (_scheduler && m) _scheduler->addMachine(m->machineIndex(), *m);
}

// ---- start-up

int cm::startCollectorConnectionThread() {
    _collector_listener.port = collectorPort() > 0 ? collectorPort() : 9612;
    _collector_listener.service = NegotiatorCollectorService;
    _collector_listener.label = "collector";
    return startStreamConnectionThread(&_collector_listener);
}

int cm::startThreads() {
    // A listener that cannot be opened here ends the start-up in the
    // library, with the listener and its port named.
    startStreamConnectionThread();
    startCollectorConnectionThread();
    startUnixConnectionThread();
    startSecureConnectionThread();

    queueStreamMaster(new CMnotifyTxOut());

    // The jobs the job queue daemons kept while this negotiator was not
    // running are learnt now, not at their next report.
    cm_resync_configured_schedds();

    CvCluster *cl = CvConfigTree::cluster();
    if (cl != nullptr && cl->isScaleAcrossLocal())
        requestMainCMContact();
    else if (cl != nullptr && cl->isScaleAcrossMain())
        cm_request_remote_cm_contacts();

    if (dprintf_flag_is_set(D_ACCOUNT)) ShowThreadCount.update_interval(300000);

    int rc = Thread::start(Thread::default_attrs, cm::negotiateThread, this, 1, "negotiateThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new negotiation thread. rc = %d.\n", rc);
        // A daemon that cannot negotiate is of no use; the master must see
        // the failure, so the exit status is not 0.
        shutdown(1);
    }
    return 0;
}

void cm::set_sigs() {
    registerSignal(SIGINT);
    registerSignal(SIGTERM);
    registerSignal(SIGHUP);
    registerSignal(SIGPIPE);
}

void cm::handleSigterm() {
    dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
    shutdown(0);
}

void cm::handleSigint() {
    dprintfx(D_ALWAYS, "Killed by SIGINT\n");
    shutdown(0);
}

int cm::main(int argc, char **argv) {
    const int rc = CvNetProcess::main(argc, argv);
    while (_ending.load()) pause();
    return rc;
}

// A local cluster of a scale-across set tells its main cluster that it
// goes, and waits until that was sent or given up. The notice goes also
// while this central manager has not seen MAIN up (MAIN need not have
// polled it since it started): it is given up at once when MAIN does not
// answer.
static void announce_shutdown_to_main() {
    CvCluster *cl = CvConfigTree::cluster();
    if (cl == nullptr || !cl->isScaleAcrossLocal()) return;
    CvMCluster *main = cl->getMainCluster();
    if (main == nullptr) return;
    Semaphore sent(0, 0);
    LocalCMShutdownOutboundTransaction *tx = new LocalCMShutdownOutboundTransaction(string(), &sent);
    if (cm_force_queue_cm(main, tx)) {
        sent.p();
        // The notice went through the secure link's pump: the process
        // does not end before the link has passed it on.
        SslSecurity::waitClientLinksEnded(5000);
    }
    main->rel_ref("cm::shutdown");
}

void cm::shutdown(int code) {
    if (_ending.exchange(1) == 0) {
        announce_shutdown_to_main();
        CvNetProcess::shutdown(code);
        stopListener(&_collector_listener);
        stopListener(&_secure_listener);
        Printer *p = Printer::defPrinter();
        if (p) p->disablePrint();
    }
    releaseInstanceLock();
    fflush(nullptr);
    ::_exit(code);
}
