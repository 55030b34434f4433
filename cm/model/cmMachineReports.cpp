// What execution daemons report about their machines (StartdInfo, 20): the
// report is decoded into the machine and its differences become scheduling
// consequences (availability, initiators, load average and MACHPRIO, the
// server path, a negotiation cycle, first-report accounting). Also the
// load-average bookkeeping between reports and the two availability tests
// of the server path.
//
// Lock order in startdInfo: "serverpath" (read) -> machine_lock; the global
// reservation path's lock (read) is taken and released inside machine_lock;
// reservations are told of the machine only after both are released.
#include <strings.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <vector>

#include "cm/core/cm.h"
#include "cm/fairshare/cmFairShare.h"
#include "cm/model/cmCpuManagers.h"
#include "cm/model/cmMachineGroup.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/Scheduler.h"
#include "cm/core/CoreTransactions.h"
#include "cm/tx/ScheddOrders.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/Expr.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/FairShare.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Resource.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"

namespace {

void request_cycle(const char *text) {
    dprintfx(D_NEGOTIATE, "%s", text);
    cm *p = cm::thecm;
    if (p != nullptr && p->maxCycleDelay() > 0) p->postCycleEvent();
}

// First successful report: the machine's processors join fair share. The
// reports of several machines come at once, each under its own machine's
// lock; the fair-share settings are those the configuration installed
// (they change only with the configuration held exclusively).
void add_processors(cmMachine *m) {
    std::lock_guard<std::mutex> hold(cmFairShare::figures_lock);
    const int old_total = cmFairShare::number_of_processors;
    cmFairShare::number_of_processors += m->cpus();
    CvCluster *cl = CvConfigTree::cluster();
    if (cl == nullptr) return;
    if (!FairShare::isOn) return;
    dprintfx(
        D_FAIRSHARE,
        "FAIRSHARE: %s: number_of_processors has been changed from %d to %d; Machine %s has %d processors.\n",
        "int cmMachine::startdInfo(CvStream&)", old_total, cmFairShare::number_of_processors,
        m->name().chars(), m->cpus());
    const double old_cpu = cmFairShare::cpu_per_share;
    const int total_shares = cl->fair_share_total_shares();
    const double total =
        cmFairShare::number_of_processors * static_cast<double>(cl->fair_share_interval()) * 1200.0;
    const double cpu = total_shares != 0 ? total / total_shares : 1.7976931348623157e308;
    cmFairShare::cpu_per_share = cpu;
    if (cpu != old_cpu)
        dprintfx(D_FAIRSHARE,
                 "FAIRSHARE: %s: cpu_per_share has changed from %.9g seconds to %.9g seconds; "
                 "total_effective_cpu = %.9g seconds.\n",
                 "static void cmFairShare::addProcessors(int, const String&, const char*)", old_cpu, cpu,
                 total_shares != 0 ? total : 0.0);
}

// Memory limits count the real memory: the configuration has no setting
// that makes them count the total real memory.
const bool kMemoryLimitsCountTotal = false;

void inform_changes(cmMachine *m) {
    cm *p = cm::thecm;
    if (p != nullptr && p->scheduler() != nullptr) p->scheduler()->inform_changes(m);
}

// Whether the cluster's ENFORCE_RESOURCE_USAGE names `resource`.
int cluster_enforces(const char *resource) {
    CvCluster *cl = CvConfigTree::cluster();
    if (cl == nullptr) return 0;
    for (const string &r : cl->get_list(KW_ENFORCE_RESOURCE_USAGE))
        if (strcasecmp(r.chars(), resource) == 0) return 1;
    return 0;
}

// A reported amount as an unsigned bound (a negative report bounds at 0).
uint64_t as_bound(int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }

// What a switch adapter looked like before the report: its window count
// and connectivity, with a reference so that the adapter outlives a report
// that drops it from the machine.
struct AdapterState {
    AdapterState(CvSwitchAdapter *a, cmMachine *m)
        : adapter(a), machine(m), windows(a->windowCount(0)), connectivity(a->windowConnectivity()) {
        adapter->get_ref(kAdapterStateTag);
    }
    ~AdapterState() { adapter->rel_ref(kAdapterStateTag); }
    AdapterState(const AdapterState &) = delete;
    AdapterState &operator=(const AdapterState &) = delete;

    // Whether the adapter changed since (a connectivity that is not a
    // number on either side counts as changed); logs the change.
    bool changed(CvSwitchAdapter *now) const {
        static const char *const fn =
            "Boolean cmMachine::startdInfo(CvStream&)::AdapterState::changed(CvSwitchAdapter*)";
        const int w = now->windowCount(0);
        if (w != windows) {
            dprintfx(D_NEGOTIATE, "%s: Adapter window count of %s on %s has changed from %d to %d\n", fn,
                     now->adapterName().chars(), machine->name().chars(), windows, w);
            return true;
        }
        const double c = now->windowConnectivity();
        if (!(c == connectivity)) {
            dprintfx(D_NEGOTIATE, "%s: Adapter window connectivity of %s on %s has changed from %f to %f\n",
                     fn, now->adapterName().chars(), machine->name().chars(), connectivity, c);
            return true;
        }
        return false;
    }

    static constexpr const char *kAdapterStateTag = "int cmMachine::startdInfo(CvStream&)";
    CvSwitchAdapter *adapter;
    cmMachine *machine;
    int windows;
    double connectivity;
};

// Steps counted on the machine before its first report: the processors
// their nodes hold here leave the managers now.
void account_recovery_step(cmMachine *m, Step *s) {
    // The step's own core requirement, as when it is counted in and out.
    cmStep *step = dynamic_cast<cmStep *>(s);
    if (step == nullptr) return;
    UiLink<Node> *c = nullptr;
    for (Node *n = s->getFirstNode(c); n != nullptr; n = s->getNextNode(c))
        step->moveProcessors(m, n->findMachineUsage(m), true);
}

// Consumable resources against what the execution daemon reported.
void bound_resources(cmMachine *m) {
    const int ncpus = m->cpus();
    CvResource *cpus = m->getResource("ConsumableCpus");
    if (cpus != nullptr && cpus->configuredAll()) {
        dprintfx(D_FULLDEBUG,
                 "KRP(startdInfo): The ALL reserved word was specified. Setting initial resource value for "
                 "ConsumableCpus to %d.\n",
                 ncpus);
        dprintfx(D_FULLDEBUG,
                 "KRP(startdInfo): ConsumableCpus(ALL) initial value= %d , Startd Reported value =%d \n",
                 static_cast<int>(cpus->initial()), ncpus);
        if (cpus->initial() != as_bound(ncpus)) inform_changes(m);
        cpus->setAmounts(as_bound(ncpus));
        cpus->setChanged(1);
        m->consumable_cpus_initial = ncpus;
    }

    if (!cmMachine::clusterEnforcesResources() || !m->enforceResources()) return;

    if (m->enforceCpu() && cpus != nullptr) {
        const uint64_t reported = static_cast<uint64_t>(static_cast<unsigned int>(ncpus));
        const uint64_t initial = static_cast<uint64_t>(static_cast<unsigned int>(m->consumable_cpus_initial));
        const uint64_t bound = reported < initial ? reported : initial;
        if (cpus->total() != bound) {
            dprintfx(
                D_FULLDEBUG,
                "KRP(startdInfo): ConsumableCpus current value %d is different with the actual available "
                "value Startd reported. Resetting to %d.\n",
                static_cast<int>(cpus->total()), static_cast<int>(bound));
            inform_changes(m);
            cpus->setChanged(1);
            cpus->setAmounts(bound);
        }
    }

    if (m->enforceMemory()) {
        if (CvResource *mem = m->getResource("ConsumableMemory")) {
            const uint64_t bound =
                as_bound(kMemoryLimitsCountTotal ? m->total_real_memory() : m->real_memory());
            if (mem->initial() > bound) {
                dprintfx(
                    D_FULLDEBUG,
                    "KRP(startdInfo): ConsumableMemory initial value %lld is greater than Startd reported "
                    "value. Resetting to %lld.\n",
                    static_cast<long long>(mem->initial()), static_cast<long long>(bound));
                mem->initial(bound);
                mem->setChanged(1);
            }
        }
    }

    if (m->enforceVMemory()) {
        if (CvResource *vmem = m->getResource("ConsumableVirtualMemory")) {
            const uint64_t real = as_bound(m->total_real_memory());
            uint64_t bound = real;
            if (m->swap_space() >= 1) {
                const uint64_t swap = as_bound(m->swap_space()) / 1024;
                bound = real + swap < real ? UINT64_MAX : real + swap;
                dprintfx(
                    D_FULLDEBUG, "KRP(startdInfo): total real memory+large page(%lld) swap space(%lld) \n",
                    static_cast<long long>(m->total_real_memory()), static_cast<long long>(m->swap_space()));
            } else {
                dprintfx(D_FULLDEBUG, "KRP(startdInfo): total real memory+large page(%lld)\n",
                         static_cast<long long>(m->total_real_memory()));
            }
            dprintfx(
                D_FULLDEBUG,
                "KRP(startdInfo): ConsumableVirtualMemory initial_vmemory=%lld, max consumable vmem=%lld \n",
                static_cast<long long>(vmem->initial()), static_cast<long long>(bound));
            if (vmem->initial() > bound) {
                dprintfx(D_FULLDEBUG,
                         "KRP(startdInfo): ConsumableVirtualMemory initial value %lld is greater than Startd "
                         "reported value.  Resetting to %lld.\n",
                         static_cast<long long>(vmem->initial()), static_cast<long long>(bound));
                vmem->initial(bound);
                vmem->setChanged(1);
            }
        }
    }

    if (m->enforceLargePageMemory()) {
        if (CvResource *lp = m->getResource("ConsumableLargePageMemory")) {
            const uint64_t count = as_bound(m->large_page_count());
            const uint64_t size = as_bound(m->large_page_size());
            // (count x size) / 2^20; a product past 64 bits saturates.
            const uint64_t bound =
                size != 0 && count > UINT64_MAX / size ? (UINT64_MAX >> 20) : (count * size) >> 20;
            dprintfx(D_FULLDEBUG,
                     "KRP(startdInfo): ConsumableLargePageMemory initial lpmemory=%lld, max consumable "
                     "lpmem=%lld \n",
                     static_cast<long long>(lp->initial()), static_cast<long long>(bound));
            if (lp->initial() > bound) {
                dprintfx(
                    D_FULLDEBUG,
                    "KRP(startdInfo): ConsumableLargePageMemory initial value %lld is greater than Startd "
                    "reported value.  Resetting to %lld.\n",
                    static_cast<long long>(lp->initial()), static_cast<long long>(bound));
                lp->initial(bound);
                lp->setChanged(1);
            }
        }
    }
}

// Scan callback: a reservation naming the machine, with a reference.
void collect_reservation(cmReservation *r, void *me, void *out) {
    cmMachine *m = static_cast<cmMachine *>(me);
    for (int i = 0; i < r->_machine_names.size(); ++i) {
        if (r->_machine_names[i] == m->name()) {
            r->get_ref("int cmMachine::startdInfo(CvStream&)");
            static_cast<std::vector<cmReservation *> *>(out)->push_back(r);
            return;
        }
    }
}

}  // namespace

int cmMachine::startdInfo(CvStream &stream) {
    cm *p = cm::thecm;
    dprintfx(D_FULLDEBUG | D_PERF, "STARTD update for \"%s\"\n", name().chars());
    if (p != nullptr) CV_READ_LOCK(p->serverpath.lock(), "serverpath");
    CM_MACHINE_LOCK(this);

    if (machine_group != nullptr) {
        CV_WRITE_LOCK(machine_group->lock, "machine group");
        machine_group->setPending(this);
        CV_UNLOCK(machine_group->lock, "machine group");
    }

    if (!testFlag(STARTD_UP) && testFlag(VERIFY_STARTD)) {
        cm_queue_order(this, new VerifyJobsOutboundTransaction(), 0);
        clearFlag(VERIFY_STARTD);
        setFlag(JOBS_UNVERIFIED);
    }

    // The switch adapters as they are before the report, and the SMT state.
    std::vector<AdapterState *> adapter_states;
    {
        UiLink<CvAdapter> *c = nullptr;
        for (CvAdapter *a = adapters().next(c); a != nullptr; a = adapters().next(c)) {
            CvSwitchAdapter *sw = a->isType(CV_SWITCH_ADAPTER) ? dynamic_cast<CvSwitchAdapter *>(a) : nullptr;
            adapter_states.push_back(sw != nullptr ? new AdapterState(sw, this) : nullptr);
        }
    }
    const int smt_before = get_smt_state();
    // Whether a job queue daemon and an execution daemon run here is the
    // master's to say (its notice 169): the execution daemon's report
    // carries both as unknown (-1), and must not undo what the master said,
    // or the machine's job queue daemon would show "Down" after each report
    // that follows the notice.
    const int startd_runs_here = _startd_runs_here;
    const int schedd_runs_here = _schedd_runs_here;

    stream.decode();
    // The machine keeps its own name: the name is a key of the directory
    // and of the server path, and a report must not move it there. The
    // name the daemon reports is decoded beside it (see decode).
    string reported;
    int rc;
    {
        ReportName report(this, reported);
        Element *self = this;
        rc = Element::route_decode(stream, self);
    }
    if (_startd_runs_here == -1) _startd_runs_here = startd_runs_here;
    if (_schedd_runs_here == -1) _schedd_runs_here = schedd_runs_here;
    const string &own_name = name();
    if (rc && !reported.empty() && strcasecmp(reported.chars(), own_name.chars()) != 0) {
        if (_reported_name != reported)
            dprintfx(
                D_ALWAYS,
                "The execution daemon of machine %s calls its machine %s: it rejects every step sent to %s. "
                "The machine stanza must carry the name %s (or CV_MACHINE_NAME must be %s there).\n",
                own_name.chars(), reported.chars(), own_name.chars(), reported.chars(), own_name.chars());
        _reported_name = reported;
    } else if (rc) {
        _reported_name = string();
    }
    std::vector<cmReservation *> reservations;

    if (!rc) {
        dprintfx(D_ALWAYS, "Cannot receive update info from startd at %s\n", name().chars());
        // Marks a broken report set must not keep adapters alive in the
        // next one's scrub.
        UiLink<CvAdapter> *c = nullptr;
        for (CvAdapter *a = adapters().next(c); a != nullptr; a = adapters().next(c)) a->_reported = 0;
    } else {
        _last_contact = time(nullptr);
        _last_startd_contact = _last_contact;
        scrubAdapterList();
        bool regroup = false;
        bool config_changed = false;

        if (!testFlag(STARTD_UP)) {
            setFlag(STARTD_UP);
            down_count = 0;
            loadavg_adjustments = 0;
            adjusted_loadavg = static_cast<float>(load_average());
            dprintfx(D_ALWAYS, "Marking startd available in machine object for %s\n", name().chars());
            regroup = true;
        }

        if (startd_configtime() == 0) {
            last_startd_configtime = -1;
            last_startd_microsec_time = -1;
        }
        // The run policy the report carries (its run classes, starter limits
        // and START) replaces the one before; a malformed one is ignored.
        const int policy = applyRunpolicyText();
        if (policy < 0)
            dprintfx(D_ALWAYS, "The run policy reported for machine %s is malformed and is ignored.\n",
                     name().chars());
        if (policy > 0 || startd_configtime() != last_startd_configtime ||
            startd_microsec_time() != last_startd_microsec_time) {
            last_startd_configtime = startd_configtime();
            last_startd_microsec_time = startd_microsec_time();
            config_changed = true;
            set_initiators();
            inform_changes(this);
        } else {
            for (AdapterState *st : adapter_states) {
                if (st != nullptr && st->changed(st->adapter)) {
                    inform_changes(this);
                    break;
                }
            }
        }

        if (testFlag(INITIATORS_UNVERIFIED) || testFlag(JOBS_UNVERIFIED)) check_initiators();

        if (update_from_context(config_changed ? 1 : 0) == 1) {
            regroup = true;
            clearRunClassScanMarks();
        }

        update_serverpath();

        if (regroup && !testFlag(SERVERPATH_CHANGE))
            request_cycle("StartdInfoInboundTx::do_command requests NEGOTIATOR CYCLE\n");

        if (!testFlag(PROCESSORS_COUNTED)) {
            if (p != nullptr) {
                CV_READ_LOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
                p->global_reservation_path.do_scan(collect_reservation, this, &reservations);
                CV_UNLOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
            }
            // Steps counted before this first report: their processors
            // leave the managers now, once.
            while (Step *s = unaccounted_recovery_steps_list.delete_first()) {
                account_recovery_step(this, s);
                s->rel_ref("unaccounted_recovery_steps_list");
            }
            setFlag(PROCESSORS_COUNTED);
            add_processors(this);
        }
    }

    bound_resources(this);
    if (get_smt_state() != smt_before) {
        dprintfx(D_FULLDEBUG, "smt status was changed on %s\n", name().chars());
        inform_changes(this);
    }

    for (AdapterState *st : adapter_states) delete st;
    CM_MACHINE_UNLOCK(this);
    if (p != nullptr) CV_UNLOCK(p->serverpath.lock(), "serverpath");

    // Under the backfill scheduler the machine joins the group of the
    // machines alike (the machine lock is free again here).
    if (rc && p != nullptr && p->scheduler() != nullptr && p->scheduler()->kind() == Scheduler::BACKFILL)
        static_cast<Hard *>(p->scheduler())->groupMachine(this);

    for (cmReservation *r : reservations) {
        r->addMachine(this);
        r->rel_ref("int cmMachine::startdInfo(CvStream&)");
    }
    return rc;
}

int cmMachine::update_from_context(int config_changed) {
    dprintfx(D_MACHINE, "Updating from context for %s\n", name().chars());
    int changed = config_changed;
    if (swap_space() - last_swap_space >= 5121 || disk() - last_disk >= 5121) changed = 1;

    const float reported = static_cast<float>(load_average());
    const float adjusted = adjusted_loadavg;
    const float inc = cm::thecm != nullptr ? static_cast<float>(cm::thecm->loadavgIncrement()) : 0.0f;
    if ((adjusted - reported > inc && loadavg_adjustments == 0) || reported - adjusted > inc) {
        dprintfx(D_MACHINE, "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f\n",
                 name().chars(), reported, adjusted, inc);
        adjusted_loadavg = reported;
        changed = 1;
    } else {
        dprintfx(D_MACHINE,
                 "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f, NOT CHANGED\n",
                 name().chars(), reported, adjusted, inc);
    }

    if (changed == 1) {
        last_swap_space = swap_space();
        last_disk = disk();
        if (loadavg_adjustments == 0) adjusted_loadavg = reported;
    }
    if (loadavg_adjustments > 0) loadavg_adjustments -= 1;
    return changed;
}

int cmMachine::evaluate_machprio(float &out) {
    CvCluster *cl = CvConfigTree::cluster();
    const EXPR *e = cl != nullptr ? cl->machprio() : nullptr;
    const double reported = load_average();
    set_load_average(adjusted_loadavg);
    float value = 0.0f;
    const int rc = evaluate_float(e, &value, this, nullptr, nullptr);
    set_load_average(reported);
    if (rc < 0) return -1;
    out = value;
    return 0;
}

void cmMachine::adjust_loadavg(int n) {
    const float base = loadavg_adjustments > 0 ? adjusted_loadavg : static_cast<float>(load_average());
    const double inc = cm::thecm != nullptr ? cm::thecm->loadavgIncrement() : 0.0;
    adjusted_loadavg = base + static_cast<float>(n * inc);
    loadavg_adjustments += 1;

    float value = 0.0f;
    if (evaluate_machprio(value) < 0) {
        dprintfx(D_ALWAYS, "Cannot evaluate \"MACHPRIO\" for machine %s\n", name().chars());
        machprio = -1000000000.0f;
        new_machprio = -1000000000.0f;
    } else {
        machprio = value;
        dprintfx(D_ALWAYS, "MACHPRIO for machine %s is %f\n", name().chars(), static_cast<double>(machprio));
        new_machprio = machprio;
    }
}

int cmMachine::check_state_avail() {
    const string &state = startd_state();
    dprintfx(D_MACHINE, "Machine %s with state %s in check_state_avail\n", name().chars(), state.chars());
    return (state == "Idle" || state == "Running" || state == "Busy") ? 1 : 0;
}

int cmMachine::check_server_avail() {
    if (machine_max_starters <= 0 || testFlag(INITIATORS_UNVERIFIED)) return 0;
    int result = 1;
    const EXPR *start = _run_policy != nullptr ? _run_policy->start() : nullptr;
    if (evaluate_bool(start, &result, this, nullptr, nullptr) < 0) {
        dprintfx(D_ALWAYS, "Machine %s - start expression cannot be evaluated\n", name().chars());
        return 0;
    }
    dprintfx(D_MACHINE, "%s: %s START expression evaluates to %s\n", "bool_t cmMachine::check_server_avail()",
             name().chars(), result ? "TRUE" : "FALSE");
    return result ? 1 : 0;
}

// ---- enforcement of consumable resources -------------------------------------------

int cmMachine::clusterEnforcesResources() {
    CvCluster *cl = CvConfigTree::cluster();
    return cl != nullptr && !cl->get_list(KW_ENFORCE_RESOURCE_USAGE).empty() ? 1 : 0;
}

int cmMachine::enforceResources() const { return 1; }
int cmMachine::enforceCpu() const { return cluster_enforces("ConsumableCpus"); }
int cmMachine::enforceMemory() const { return cluster_enforces("ConsumableMemory"); }
int cmMachine::enforceVMemory() const { return cluster_enforces("ConsumableVirtualMemory"); }
int cmMachine::enforceLargePageMemory() const { return cluster_enforces("ConsumableLargePageMemory"); }
