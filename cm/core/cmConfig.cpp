// The negotiator's configuration: the start-up configuration step, the
// parameters, SIGHUP and reconfiguration.
//
// Lock order: "Configuration" (write) -> "serverpath" (write) -> "Update
// Queues lock" (write). init_params runs with all three held.
#include <cfloat>
#include <utility>
#include <vector>

#include "cm/core/DebugPrinters.h"
#include "cm/core/Queues.h"
#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/ClusterStates.h"
#include "cm/sched/Scheduler.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvProcessConfig.h"
#include "cvapi/config/Expr.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/process/DaemonNames.h"
#include "cvapi/threads/Semaphore.h"
#include "cm/fairshare/cmFairShare.h"
#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"

// Output switches of the library's printers.
int Terse = 0;
int Silent = 0;

namespace {
// Fair share is on while the cluster hands out shares: the library's
// settings (FairShare::isOn and the two numbers), taken from the cluster
// record that is installed now.
bool fair_share_on(CvCluster *cl) {
    FairShare::configure(cl);
    return FairShare::isOn;
}
}  // namespace

void cm::computeFairShareFigures(const char *caller) {
    CvCluster *cl = CvConfigTree::cluster();
    if (!fair_share_on(cl)) return;
    std::lock_guard<std::mutex> hold(cmFairShare::figures_lock);
    int total_shares = cl->fair_share_total_shares();
    double interval = cl->fair_share_interval();

    double old_cpu = cmFairShare::cpu_per_share;
    double total = 0.0;
    if (total_shares != 0) {
        total = cmFairShare::number_of_processors * interval * 1200.0;
        cmFairShare::cpu_per_share = total / total_shares;
    } else {
        cmFairShare::cpu_per_share = DBL_MAX;
    }
    if (cmFairShare::cpu_per_share != old_cpu)
        dprintfx(D_FAIRSHARE,
                 "FAIRSHARE: %s: cpu_per_share has changed from %.9g seconds to %.9g seconds; "
                 "total_effective_cpu = %.9g seconds.\n",
                 caller, old_cpu, cmFairShare::cpu_per_share.load(), total);

    double old_cnode = cmFairShare::cnode_seconds_per_share;
    double total_cnode = 0.0;
    if (total_shares != 0) {
        total_cnode = cmFairShare::number_of_VQ_cnodes * interval * 1200.0;
        cmFairShare::cnode_seconds_per_share = total_cnode / total_shares;
    } else {
        cmFairShare::cnode_seconds_per_share = DBL_MAX;
    }
    if (cmFairShare::cnode_seconds_per_share != old_cnode)
        dprintfx(D_FAIRSHARE,
                 "FAIRSHARE: %s: cnode_seconds_per_share has changed from %.9g seconds to %.9g seconds; "
                 "total_effective_cnode_seconds = %.9g seconds.\n",
                 caller, old_cnode, cmFairShare::cnode_seconds_per_share.load(), total_cnode);

    FairShare::printData(caller);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: number_of_processors=%d, cpu_per_share=%.9g seconds\n", caller,
             cmFairShare::number_of_processors, cmFairShare::cpu_per_share.load());
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: number_of_VQ_cnodes=%d, cnode_seconds_per_share=%.9g seconds\n",
             caller, cmFairShare::number_of_VQ_cnodes, cmFairShare::cnode_seconds_per_share.load());
}

int cm::config() {
    SemaphoreConfig &cfg = SemaphoreConfig::instance();
    CV_UNLOCK(cfg, SemaphoreConfig::name());
    CV_WRITE_LOCK(cfg, SemaphoreConfig::name());
    CV_WRITE_LOCK(serverpath.lock(), "serverpath");
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", "cm::config");
    update_queues_lock.p();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", "cm::config");

    init_params();
    computeFairShareFigures("cm::config");

    dprintfx(D_LOCKING, " LOCK: Released lock for config_lock in cm::config\n\n");
    update_queues_lock.v();
    CV_UNLOCK(serverpath.lock(), "serverpath");

    Terse = 1;
    Silent = 1;

    dprintfx(D_ALWAYS, "*************************************************\n");
    dprintfx(D_ALWAYS, "***       CORV_NEGOTIATOR STARTING UP        ***\n");
    dprintfx(D_ALWAYS, "*************************************************\n");
    dprintfx(D_ALWAYS, "\n");

    CV_UNLOCK(cfg, SemaphoreConfig::name());
    CV_READ_LOCK(cfg, SemaphoreConfig::name());
    return CvConfigTree::is_configured() ? 0 : -1;
}

void cm::init_params() {
    CvNetProcess::init_params();
    raiseDaemonThreads();
    print_cmReservation("/tmp/CM.CvReservation");
    print_cmStep("/tmp/CM.CvStep");

    CvCluster *cl = CvConfigTree::cluster();
    if (!cl) {
        dprintfx(D_ALWAYS, "%s: no configuration was read; the negotiator runs with its defaults.\n",
                 "virtual void cm::init_params()");
        Max_CM_cycle_delay = 60;
        return;
    }

    Min_CM_cycle_delay = cl->min_cycle_delay();
    Max_CM_cycle_delay = cl->max_cycle_delay();
    if (Max_CM_cycle_delay < 0) {
        // A negative delay would run passes back to back without pause.
        int def = 60;
        dprintfx(D_ALWAYS, "Invalid Max_CM_cycle_delay = %d specified, default of %d will be used.\n",
                 Max_CM_cycle_delay, def);
        Max_CM_cycle_delay = def;
    }
    MAX_TOP_DOGS = cl->max_top_dogs();
    // Where the orders to job queue and execution daemons go (queues made
    // after this).
    cmMachine::ScheddStreamPort = cl->get_int(KW_SCHEDD_STREAM_PORT);
    cmMachine::StartdStreamPort = cl->get_int(KW_STARTD_STREAM_PORT);
    dprintfx(D_FULLDEBUG, "Min_CM_cycle_delay = %d\n", Min_CM_cycle_delay);
    dprintfx(D_FULLDEBUG, "Max_CM_cycle_delay = %d\n", Max_CM_cycle_delay);

    if (!_scheduler) {
        switch (cl->scheduler_type()) {
            case Scheduler::API:
                _api_scheduler = 1;
                _scheduler = new API_scheduler();
                dprintfx(D_ALWAYS, "The API scheduler will be used, the bitmap is currently %d bit long .n",
                         32);
                break;
            case Scheduler::BACKFILL: {
                _api_scheduler = 0;
                Hard *h = new Hard();
                _scheduler = h;
                JobStartPreemptCollection::theInstance()->setScheduler(h);
                dprintfx(D_ALWAYS,
                         "The BACKFILL scheduler will be used, the bitmap is currently %d bit long .\n", 32);
                _scheduler->scheduler_init();
                break;
            }
            default:
                _api_scheduler = 0;
                _scheduler = new HoldandDefer();
                dprintfx(D_ALWAYS, "The Hold_and_Defer scheduler will be used.\n");
                _scheduler->scheduler_init();
                break;
        }
    }

    int rescan = cl->rescan_queue_interval();
    if (rescan < Min_CM_cycle_delay) {
        dprintfx(D_ALWAYS, "Invalid Negotiator Rescan Queue Interval = %d specified, default will be used.\n",
                 rescan);
        rescan = 3 * Min_CM_cycle_delay;
    }
    _rescan_queue_interval = rescan;
    dprintfx(D_FULLDEBUG, "CM Rescan Queue Interval = %d\n", _rescan_queue_interval);

    int hold = cl->parallel_hold_interval();
    if (hold < Min_CM_cycle_delay) {
        hold = 5 * Min_CM_cycle_delay;
        dprintfx(D_ALWAYS, "Negotiator Parallel Hold Interval not specified, default of %d will be used.\n",
                 hold);
    }
    CV_WRITE_LOCK(assignedQueue.timer_lock(), "interval timer");
    assignedQueue.set_delay(hold);
    CV_UNLOCK(assignedQueue.timer_lock(), "interval timer");
    dprintfx(D_FULLDEBUG, "Negotiator Parallel Hold Interval = %d\n", hold);

    int remove_completed = cl->remove_completed_interval();
    CV_WRITE_LOCK(inactiveQueue.timer_lock(), "interval timer");
    inactiveQueue.set_delay(remove_completed);
    CV_UNLOCK(inactiveQueue.timer_lock(), "interval timer");
    dprintfx(D_FULLDEBUG, "CM Remove Completed Interval = %d\n", remove_completed);

    int reject_defer = cl->reject_defer_interval();
    CV_WRITE_LOCK(rejectQueue.timer_lock(), "interval timer");
    rejectQueue.set_delay(reject_defer);
    CV_UNLOCK(rejectQueue.timer_lock(), "interval timer");
    dprintfx(D_FULLDEBUG, "CM Reject Defer Interval = %d\n", reject_defer);

    _loadavg_increment = cl->loadavg_increment();
    dprintfx(D_FULLDEBUG, "CM Loadavg Increment = %f\n", _loadavg_increment);

    int machine_update = cl->machine_update_interval();
    MonitorMachines.update_interval(machine_update * 1000);
    dprintfx(D_FULLDEBUG, "Machine Update Interval = %d\n", machine_update);
    const int schedd_interval = cl->get_int(KW_SCHEDD_INTERVAL);
    schedd_report_interval = schedd_interval > 0 ? schedd_interval : 120;

    int sysprio = cl->recalculate_sysprio_interval();
    Rebalance.update_interval(sysprio * 1000);
    if (sysprio > 0) Rebalance.wakeup();
    dprintfx(D_FULLDEBUG, "CM Recalculate sysprio Interval = %d\n", sysprio);

    initClusterLinks();
    if (cl->scale_across_configured() && _scheduler != nullptr && _scheduler->kind() != Scheduler::BACKFILL)
        dprintfx(
            D_ALWAYS,
            "Scale-across steps are scheduled only by the BACKFILL scheduler: this negotiator starts none "
            "of them.\n");

    if (cl->scale_across_main()) {
        int polling = cl->local_cm_polling_interval();
        MonitorLocalCMs.update_interval(polling * 1000);
        dprintfx(D_FULLDEBUG, "Local CM polling Interval = %d\n", polling);
    } else {
        // Only the main cluster polls the local ones: a cluster that is no
        // longer main after a reread stops.
        MonitorLocalCMs.update_interval(0);
    }

    if (!cl->machprio()) {
        dprintfx(D_ALWAYS, "\"MACHPRIO\" expression not specified in config file\n");
        EXPR *e = scan("MACHPRIO = 0 - (LoadAvg)");
        cl->set_machprio(e);
    }
    if (!cl->sysprio()) {
        dprintfx(D_ALWAYS, "\"SYSPRIO\" expression not specified in config file\n");
        EXPR *e = scan("SYSPRIO = 0");
        cl->set_sysprio(e);
    }

    // Every machine the configuration describes is set up (again) from its
    // stanza; a machine met for the first time is made, and set up, by
    // get_machine. Machines known only from their reports are left alone.
    for (const string &name : cl->machines()) {
        if (cmMachine *m = cmMachine::find_machine(name, "virtual void cm::init_params()")) {
            CM_MACHINE_LOCK(m);
            m->cmInit(name);
            CM_MACHINE_UNLOCK(m);
            m->rel_ref("virtual void cm::init_params()");
        } else if (cmMachine *made = cmMachine::get_machine(name, "virtual void cm::init_params()")) {
            made->rel_ref("virtual void cm::init_params()");
        }
    }

    CvConfigTree::categories[0] = 2;

    if (cl->krp_enabled()) {
        max_steps_running_per_machine = 64;
        dprintfx(D_ALWAYS, "KRP(init_params): max_steps_running_per_machine is being set to %d.\n",
                 max_steps_running_per_machine);
    }

    if (cl->vq_enabled() && !_vq_manager) {
        _vq_manager = new cmVqManager();
        _vq_machine = new cmVqMachine();
        _vq_machine_copy = new cmVqMachine();
        _vq_partition_manager = new cmVqPartitionManager(_vq_machine);
        _vq_partition_manager->stepsResent = false;  // until the daemons resent their steps
        // A control system that cannot be loaded now is loaded again by
        // the next load of the machine (the active flag stays off).
        VqManager::initializeVq(_vq_machine);
        _vq_machine_copy->name = _vq_machine->name;
        CleanVqPartitions.update_interval(600000);
    }
    if (cl->vq_enabled()) setUpVqControlLog();
}

void cm::handleSighup() {
    // The delay is the configuration's: a reconfiguration in the
    // negotiation thread may be writing it now.
    SemaphoreConfig &cfg = SemaphoreConfig::instance();
    CV_READ_LOCK(cfg, SemaphoreConfig::name());
    const int delay = Max_CM_cycle_delay;
    CV_UNLOCK(cfg, SemaphoreConfig::name());
    if (delay < 1)
        reconfig();
    else
        setReconfigFlag(true);
    if (delay >= 1) {
        dprintfx(D_NEGOTIATE, "cm::handleSighup() requests NEGOTIATOR CYCLE\n");
        postCycleEvent();
    }
}

void cm::setReconfigFlag(bool value) {
    CV_WRITE_LOCK(reconfig_lock, "reconfig_lock");
    _reconfig_requested = value ? 1 : 0;
    CV_UNLOCK(reconfig_lock, "reconfig_lock");
}

bool cm::needsReconfig() {
    CV_READ_LOCK(reconfig_lock, "reconfig_lock");
    bool r = _reconfig_requested != 0;
    CV_UNLOCK(reconfig_lock, "reconfig_lock");
    return r;
}

bool cm::performPendingReconfig() {
    if (!needsReconfig()) return false;
    dprintfx(D_NEGOTIATE, "Reconfig is pending, perform the reconfig in the dispatch thread.\n");
    SemaphoreConfig &cfg = SemaphoreConfig::instance();
    CV_UNLOCK(cfg, SemaphoreConfig::name());
    reconfig();
    CV_READ_LOCK(cfg, SemaphoreConfig::name());
    setReconfigFlag(false);
    return true;
}

void cm::reconfig() {
    SemaphoreConfig &cfg = SemaphoreConfig::instance();
    CV_WRITE_LOCK(cfg, SemaphoreConfig::name());
    CV_WRITE_LOCK(serverpath.lock(), "serverpath");
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", "cm::reconfig");
    update_queues_lock.p();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", "cm::reconfig");

    if (FairShare::isOn && _fair_share_table) _fair_share_table->update_ALL("void cm::reconfig()");

    CvCluster *before = CvConfigTree::cluster();
    const int old_dstg_time = before != nullptr ? before->dstg_time() : CV_DSTG_JIT;
    // This cluster's place in a scale-across set before the files are read
    // again: the main cluster hears of a change of it.
    const bool was_local = before != nullptr && before->isScaleAcrossLocal();
    string old_local_name;
    if (was_local) {
        if (CvMCluster *me = before->getMCluster()) {
            old_local_name = me->name();
            me->rel_ref("void cm::reconfig()");
        }
    }
    dprintfx(D_ALWAYS, "Re reading config file\n");
    // The new files are taken only when they read completely and carry
    // every required stanza; otherwise the running configuration stays.
    CvProcessConfig *pc = dynamic_cast<CvProcessConfig *>(theConfig());
    if (pc) {
        string why;
        if (pc->reread(&why) != 0)
            dprintfx(D_ALWAYS,
                     "The configuration files were not taken (%s); the current configuration stays.\n",
                     why.chars());
    }
    // The machines stay: every machine the negotiator knows belongs to the
    // configuration now in force (a machine stanza added by the reread
    // makes its machine when it first reports).
    // Each machine's limit of the steps its job queue daemon has scheduled
    // is noted before the stanzas are read again.
    std::vector<std::pair<cmMachine *, int> > scheduled_limits;
    int kept = 0;
    CV_READ_LOCK(update_machine_number_lock, "Update MachineNumber lock");
    for (int i = 0; i < _machines_by_index.size(); ++i)
        if (cmMachine *m = _machines_by_index[i]) {
            m->make_current();
            m->get_ref("void cm::reconfig()");
            scheduled_limits.emplace_back(m, m->max_steps_scheduled);
            ++kept;
        }
    CV_UNLOCK(update_machine_number_lock, "Update MachineNumber lock");
    init_params();
    // The other clusters' central managers whose contact is not known yet
    // are asked for it, also those the reread added.
    cm_request_remote_cm_contacts();
    tellMainOfLocalRole(was_local, old_local_name);
    computeFairShareFigures("cm::reconfig");

    // Staging no longer just in time: the windows go.
    CvCluster *after = CvConfigTree::cluster();
    if (old_dstg_time == CV_DSTG_JIT && after != nullptr && after->dstg_time() == CV_DSTG_AT_SUBMIT) {
        DstgSchedHelper *dstg = DstgSchedHelper::instance();
        dprintfx(D_FULLDEBUG,
                 "DSTG: JIT was changed to AT_SUBMIT upon reconfig. Current number of SchedWindows = %d\n",
                 dstg->countOfSchedWindows());
        dstg->removeAllSchedWindows();
    }

    CV_UNLOCK(serverpath.lock(), "serverpath");

    // The records take their new limits: users, groups, then classes.
    UserRec::reconfig_all();
    GroupRec::reconfig_all();
    classpath.scan(ClassRec::reconfig);

    // With MACHINE_AUTHENTICATE the negotiator serves only the machines of
    // the administration file: one that is up and no longer listed there
    // is taken for down, and no step is placed on it any more.
    CvCluster *now_cl = CvConfigTree::cluster();
    const bool confined = now_cl != nullptr && now_cl->get_bool(KW_MACHINE_AUTHENTICATE);
    std::vector<cmMachine *> removed;
    // A job queue daemon whose limit was raised (or lifted) so that more of
    // its steps may run now: its steps are looked at again. One that is
    // fenced now is taken for down.
    for (const auto &ml : scheduled_limits) {
        cmMachine *m = ml.first;
        CM_MACHINE_LOCK(m);
        const int limit = m->max_steps_scheduled;
        const int scheduled = m->steps_scheduled.getReal();
        CvStanza *own = CvConfigTree::find_stanza(m->name().chars(), CV_MACHINE);
        if (own != nullptr) own->rel_ref("void cm::reconfig()");
        if (confined && own == nullptr &&
            (m->testFlag(cmMachine::STARTD_UP) || m->testFlag(cmMachine::SCHEDD_UP)))
            removed.push_back(m);
        // A machine that now serves (or no longer serves) only the master
        // tasks of parallel steps: its classes are looked at again.
        CvStanza *st = CvConfigTree::get_stanza(m->name().chars(), CV_MACHINE);
        const int exclusive = st != nullptr && st->master_node_exclusive() ? 1 : 0;
        if (st != nullptr) st->rel_ref("void cm::reconfig()");
        if (exclusive != (m->master_node_exclusive() != 0 ? 1 : 0)) {
            for (void *e = m->runclasses.first(); e != nullptr; e = m->runclasses.next())
                static_cast<RunClassRec *>(e)->clearScanMarks();
            m->set_master_node_exclusive(exclusive);
        }
        CM_MACHINE_UNLOCK(m);
        if (ml.second >= 0 && limit != ml.second && (limit < 0 || scheduled < limit)) {
            dprintfx(D_NEGOTIATE, "Rescanning all steps for schedd %s\n", m->name().chars());
            m->schedd_steppath.scan(cm::set_rescan_on, nullptr, nullptr);
        }
        CM_MACHINE_LOCK(m);
        if (m->_fenced && m->testFlag(cmMachine::SCHEDD_UP)) m->schedd_down();
        CM_MACHINE_UNLOCK(m);
    }
    for (cmMachine *m : removed) {
        dprintfx(D_ALWAYS, "Machine %s is no longer in the administration file; it is taken for down.\n",
                 m->name().chars());
        CM_MACHINE_LOCK(m);
        m->machine_down();
        CM_MACHINE_UNLOCK(m);
    }
    for (const auto &ml : scheduled_limits) ml.first->rel_ref("void cm::reconfig()");

    // The API scheduler's steps that hold machines while they wait for more
    // give them back, are filed again under the new limits and are looked
    // at again.
    if (scheduler() != nullptr && scheduler()->kind() == Scheduler::API) requeue_assigned_steps();

    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", "cm::reconfig");
    update_queues_lock.v();
    CV_UNLOCK(cfg, SemaphoreConfig::name());
    dprintfx(D_ALWAYS, "The configuration was reread; the %d machines known are kept.\n", kept);
}

// A cluster that stopped being a local cluster of its scale-across set
// tells the main cluster under the name it had, so that the main cluster
// marks it down; one that became local announces itself, and the main
// cluster resets it. Nothing waits for either notice.
void cm::tellMainOfLocalRole(bool was_local, const string &old_local_name) {
    static const char *const fn = "void cm::tellMainOfLocalRole(bool, const string&)";
    CvCluster *cl = CvConfigTree::cluster();
    if (cl == nullptr || cl->isScaleAcrossMain()) return;
    const bool is_local = cl->isScaleAcrossLocal() != 0;
    if (is_local == was_local) return;
    if (is_local) {
        dprintfx(D_TESSEL, "SA: This cluster became a local cluster of its scale-across set.\n");
        requestMainCMContact();
        return;
    }
    CvMCluster *main = cl->getMainCluster();
    if (main == nullptr) return;
    dprintfx(D_TESSEL, "SA: Cluster %s is no longer a local cluster of its scale-across set; telling %s.\n",
             old_local_name.chars(), main->name().chars());
    cm_force_queue_cm(main, new LocalCMShutdownOutboundTransaction(old_local_name, nullptr));
    main->rel_ref(fn);
}

// Caller holds the "Update Queues lock".
void cm::requeue_assigned_steps() {
    static const char *const fn = "void cm::requeue_assigned_steps()";
    std::vector<cmStep *> held;
    assignedQueue.scan(
        [](Context *entry, void *out, void *) {
            cmStep *step = static_cast<cmStep *>(static_cast<Step *>(entry));
            step->get_ref("void cm::requeue_assigned_steps()");
            static_cast<std::vector<cmStep *> *>(out)->push_back(step);
            return 0;
        },
        &held, nullptr);
    for (cmStep *step : held) {
        CV_STEP_WRITE_LOCK(step);
        dequeue_step(step);
        enqueue_step(step);
        cm_queues::mark_for_rescan(step);
        CV_STEP_UNLOCK(step);
        step->rel_ref(fn);
    }
}

void cm::initClusterLinks() {
    static const char *const fn = "virtual void cm::init_params()";
    CvCluster *cl = CvConfigTree::cluster();
    if (!cl || !cl->multicluster_enabled()) return;
    // The negotiator speaks to other clusters for scale-across work; it then
    // sends to a cluster only while that cluster is marked up.
    CvMCluster::setFollowsClusterStates(cl->scale_across_configured());
    if (!cl->scale_across_configured()) return;
    CvMCluster *me = cl->getMCluster();
    if (!me) return;
    // Central managers of several clusters talk only over the secure link.
    initClusterLinkSecurity(fn, me);
    me->rel_ref(fn);
}

int cm::startSecureConnectionThread() {
    CvCluster *cl = CvConfigTree::cluster();
    CvMCluster *me = cl && cl->multicluster_enabled() ? cl->getMCluster() : nullptr;
    const int port = me ? me->usage()->secure_cm_port : 0;
    if (me) me->rel_ref("int cm::startSecureConnectionThread()");
    if (!sslSecurity()) return 0;
    if (port <= 0) {
        dprintfx(D_ALWAYS,
                 "%s: the cluster's secure_central_manager_port is not set; the other clusters' central "
                 "managers cannot reach this one.\n",
                 "int cm::startSecureConnectionThread()");
        return 0;
    }
    _secure_listener.port = port;
    _secure_listener.service = NegotiatorSecureService;
    _secure_listener.label = "secure";
    return NetProcess::startSecureConnectionThread(&_secure_listener);
}
