// cvstatus's long listing (see StatusLong.h).
#include "commands/lib/cvstatus/StatusLong.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdFrame.h"
#include "commands/lib/cvstatus/StatusAdapters.h"
#include "commands/lib/cvstatus/StatusRecords.h"
#include "cvapi/api/Formatters.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/Expr.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/ClusterRecord.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Resource.h"

namespace cvstatus {

namespace {

void replace(char *&field, const char *value) { replace_text(field, value); }
void replace(char *&field, const string &value) { replace_text(field, value.chars()); }

// The expression's text, or null without one.
char *expression_text(const EXPR *e) {
    if (!e) return nullptr;
    char *t = FormatExpression2(e);
    if (!t) return nullptr;
    char *c = copy_text(t);
    delete[] t;
    return c;
}

// The text of the policy expression `name` as the execution daemon
// reported it (as configured), or null when it sent none or it does not
// parse.
char *policy_expression_text(const char *name, const string &text) {
    if (text.length() == 0) return nullptr;
    string statement(name);
    statement += " = (";
    statement += text;
    statement += ")";
    EXPR *e = scan(statement.chars());
    char *t = expression_text(e);
    free_expr(e);
    return t;
}

int unbounded(int v) { return v < 0 ? INT_MAX : v; }

string decimal(long long v) {
    string s;
    s.sprintf("%lld", v);
    return s;
}

}  // namespace

void FreeMachStatusLong(MACH_STATUS_LONG *r) {
    if (!r) return;
    for (char **f : {&r->name,
                     &r->state,
                     &r->opsys,
                     &r->arch,
                     &r->machine,
                     &r->start_expr,
                     &r->suspend_expr,
                     &r->continue_expr,
                     &r->vacate_expr,
                     &r->kill_expr,
                     &r->machine_mode,
                     &r->machprio,
                     &r->sysprio,
                     &r->configured_classes,
                     &r->available_classes,
                     &r->draining_classes,
                     &r->drained_classes,
                     &r->pool,
                     &r->fabric_connectivity,
                     &r->adapter,
                     &r->feature,
                     &r->consumable_resources,
                     &r->mcms,
                     &r->rset_support_type,
                     &r->subnet,
                     &r->schedd_state,
                     &r->running_steps,
                     &r->reservations,
                     &r->smt,
                     &r->power_mgmt_policy,
                     &r->power_mode}) {
        free(*f);
        *f = nullptr;
    }
}

void CreateMachStatusLong(CvMachine *m, MACH_STATUS_LONG *r, const string &cluster_name,
                          const CvClusterRecord *cluster) {
    (void)cluster_name;
    FreeMachStatusLong(r);
    // 1. and 2.: names and availability.
    replace(r->name, m->name());
    replace(r->machine, m->name());
    const int schedd_code = m->scheddAvailability() == CvMachine::SCHEDD_DOWN ? 7 : m->_schedd_drain_state;
    r->schedd_avail = schedd_code != 7;
    const string &raw_state = m->startd_state();
    r->startd_avail = raw_state != "Down";
    replace(r->schedd_state, ScheddStateText(schedd_code));
    r->running_tasks = m->startd_running();
    // 3. "Drain" is told apart by whether tasks still run.
    if (raw_state == "Drain")
        replace(r->state, r->running_tasks != 0 ? "Draining" : "Drained");
    else
        replace(r->state, raw_state);
    // 4.
    replace(r->arch, m->architecture());
    replace(r->opsys, m->opsys());
    // 5. The policy's expressions; SUSPEND, CONTINUE, VACATE and KILL
    // travel beside the run policy.
    if (!m->_run_policy) m->applyRunpolicyText();
    const CvRunpolicy *policy = m->_run_policy;
    if (policy) {
        r->start_expr = expression_text(policy->start());
        r->suspend_expr = policy_expression_text("SUSPEND", m->suspendText());
        r->continue_expr = policy_expression_text("CONTINUE", m->continueText());
        r->vacate_expr = policy_expression_text("VACATE", m->vacateText());
        r->kill_expr = policy_expression_text("KILL", m->killText());
        replace(r->machine_mode, m->machineModeText());
    }
    // 6.
    if (cluster) {
        if (!cluster->machprio.empty()) replace(r->machprio, cluster->machprio);
        if (!cluster->sysprio.empty()) replace(r->sysprio, cluster->sysprio);
    }
    // 7.
    r->virtual_memory = m->swap_space();
    r->memory = m->real_memory();
    r->entered_current_state = m->startd_enteredstate();
    r->disk = m->disk();
    r->tmp = m->tmp();
    r->free_real_memory = m->free_real_memory();
    r->pages_freed = m->pages_freed();
    r->pages_scanned = m->pages_scanned();
    r->pages_paged_in = m->pages_paged_in();
    r->pages_paged_out = m->pages_paged_out();
    r->large_page_size = m->large_page_size();
    r->large_page_count = m->large_page_count();
    r->large_page_free = m->large_page_free();
    r->total_memory = m->total_real_memory();
    r->keyboard_idle = m->keyboard_idle() >= 10000 ? 9999 : m->keyboard_idle();
    r->load_avg = m->load_average() < 0.0 ? 0.0 : m->load_average();
    // 8.
    string pool;
    for (int i = 0; i < m->pool_list().size(); ++i) pool += decimal(m->pool_list()[i]) + " ";
    replace(r->pool, pool);
    // 9. Resources, each text once. No machine of this system binds steps to
    // processor sets, so no resource takes its text from a CPU manager.
    const bool ib = isMachineHasIBswitchAdapters(m) != 0;
    Vector<string> texts(0, 5);
    UiLink<CvResource> *rc = nullptr;
    for (CvResource *res = m->resources().next(rc); res; res = m->resources().next(rc)) {
        if (ib && strcasecmp(res->name().chars(), "RDMA") == 0) continue;
        string text;
        const int marks = res->display(text, schedule_by_resources_list);
        if (marks & 1) flags.schedule_by_resources_flag1 = 1;
        if (marks & 2) flags.resources_from_startd = 1;
        if (marks & 4) flags.resource_generated = 1;
        if (!list_contains(texts, text)) texts.insert(text);
    }
    string resources;
    for (int i = 0; i < texts.size(); ++i) {
        const size_t more = static_cast<size_t>(texts[i].length()) + (i ? 1 : 0);
        if (static_cast<size_t>(resources.length()) + more > 2048) break;
        if (i) resources += " ";
        resources += texts[i];
    }
    replace(r->consumable_resources, resources);
    // 10. Only machines that bind to multi-chip modules have a module text.
    replace(r->rset_support_type, "RSET_NONE");
    // 11.
    Vector<string> adapters(0, 5);
    UiLink<CvAdapter> *ac = nullptr;
    for (CvAdapter *a = m->adapters().next(ac); a; a = m->adapters().next(ac)) {
        string line;
        a->describe(line);
        if (!list_contains(adapters, line)) adapters.insert(line);
    }
    r->adapter = VectorStringToChar3(&adapters, 1);
    // 12.
    string connectivity;
    MachineConnectivityInfo(m, connectivity);
    replace(r->fabric_connectivity, connectivity);
    // 13.
    string features;
    for (int i = 0; i < m->feature_list().size(); ++i) features += m->feature_list()[i] + " ";
    replace(r->feature, features);
    // 14.
    r->max_starters = policy ? policy->max_starters : 0;
    r->max_dstg_starters = policy ? unbounded(policy->max_dstg_starters) : 0;
    r->prestarted_starters = policy ? m->prestartedStarters() : 0;
    // 15.-17. The class lists. A machine whose execution daemon does not
    // report offers no class.
    const bool runs_startd = m->_startd_runs_here != 0 && !raw_state.empty() && raw_state != "Down";
    string configured, available, draining, drained;
    if (policy) {
        const int starters = unbounded(policy->max_starters);
        const int limit = runs_startd ? starters : 0;
        int in_use = 0;
        for (const CvRunclass &c : policy->runclasses) in_use += c.starters_inuse;
        int free_slots = 0;
        if (runs_startd && raw_state != "Suspend" && raw_state != "Drain" && raw_state != "Flush")
            free_slots = starters - in_use < 0 ? 0 : starters - in_use;
        for (const CvRunclass &c : policy->runclasses) {
            const int n = c.max_initiators < limit ? c.max_initiators : limit;
            if (n != 0) configured += c.name + "(" + decimal(n) + ") ";
            const bool is_drained = (c.flags & CvRunclass::FLAG_DRAINED) != 0;
            if (!is_drained) {
                int left = c.max_initiators - c.starters_inuse;
                if (left < 0) left = 0;
                const int k = left < free_slots ? left : free_slots;
                if (k != 0) available += c.name + "(" + decimal(k) + ") ";
            } else if (raw_state != "Down") {
                (c.starters_inuse > 0 ? draining : drained) += c.name + " ";
            }
        }
    }
    replace(r->configured_classes, configured);
    replace(r->available_classes, available);
    replace(r->draining_classes, draining);
    replace(r->drained_classes, drained);
    // 18. The steps running on the machine, each once.
    Vector<string> steps(0, 5);
    for (int i = 0; i < m->step_list().size(); ++i)
        if (!list_contains(steps, m->step_list()[i])) steps.insert(m->step_list()[i]);
    r->running_steps = VectorStringToChar3(&steps, 1);
    // 19.
    r->config_time_stamp = r->startd_avail ? m->startd_configtime() : 0;
    r->cpus = m->cpus();
    r->speed = m->machine_speed();
    r->custom_metric = m->custom_metric();
    r->schedd_running = m->_schedd_running;
    r->pending = m->_schedd_pending;
    r->starting = m->_schedd_starting;
    r->idle = m->_schedd_idle;
    r->unexpanded = m->_schedd_unexpanded;
    r->held = m->_schedd_held;
    r->removed = m->_schedd_removed;
    r->removed_pending = m->_schedd_remove_pending;
    r->completed = m->_schedd_completed;
    r->total_jobs = m->_schedd_total_jobs;
    r->time_stamp = m->statusTimeStamp();
    r->reservation_permitted = m->reservationPermittedValue();
    replace(r->subnet, m->subnet());
    r->master_mach_priority = m->master_node_exclusive() ? 1.0 : 0.0;
    // 20.
    const int smt = m->smtStateValue();
    replace(r->smt, smt == 1 ? "Enabled" : smt == 0 ? "Disabled" : "Not Supported");
    // 21.
    Vector<string> reservations = m->reservationIds();
    string joined;
    for (int i = 0; i < reservations.size(); ++i) {
        if (i) joined += " ";
        joined += reservations[i];
    }
    replace(r->reservations, joined);
    // 22.
    const string policy_text = m->powerPolicyText();
    replace(r->power_mgmt_policy, policy_text);
    replace(r->power_mode,
            strcasecmp(policy_text.chars(), "off") == 0 ? string("unknown") : m->powerModeText());
}

void DisplayLongFormat(const MACH_STATUS_LONG *r) {
    if (!r) {
        dprintfx(CMD_MSG, 15, 74,
                 "===============================================================================\n");
        return;
    }
    auto t = [](const char *s) { return s ? s : ""; };
    auto kb = [](int64_t v) { return decimal(v) + " kb"; };
    auto mb = [](int64_t v) { return decimal(v) + " mb"; };
    auto nonneg = [](int64_t v) { return v < 0 ? int64_t(0) : v; };
    const int64_t page = r->large_page_size < 0 ? 0 : r->large_page_size;
    const string large_size =
        r->large_page_size <= 0 ? string("undefined") : AbbreviatedByteFormat2(r->large_page_size);
    dprintfx(CMD_MSG, 15, 8, "Name                = %1$s\n", t(r->name));
    dprintfx(CMD_MSG, 15, 9, "Machine             = %1$s\n", t(r->machine));
    dprintfx(CMD_MSG, 15, 10, "Arch                = %1$s\n", t(r->arch));
    dprintfx(CMD_MSG, 15, 11, "OpSys               = %1$s\n", t(r->opsys));
    dprintfx(CMD_MSG, 15, 12, "SYSPRIO             = %1$s\n", t(r->sysprio));
    dprintfx(CMD_MSG, 15, 13, "MACHPRIO            = %1$s\n", t(r->machprio));
    dprintfx(CMD_MSG, 15, 116, "VirtualMemory       = %1$s\n", kb(nonneg(r->virtual_memory)).chars());
    dprintfx(CMD_MSG, 15, 117, "Disk                = %1$s\n", kb(r->disk).chars());
    dprintfx(CMD_MSG, 15, 16, "KeyboardIdle        = %1$d\n", r->keyboard_idle);
    dprintfx(CMD_MSG, 15, 118, "Tmp                 = %1$s\n", kb(r->tmp).chars());
    dprintfx(CMD_MSG, 15, 18, "LoadAvg             = %1$f\n", r->load_avg);
    dprintfx(CMD_MSG, 15, 19, "ConfiguredClasses   = %1$s\n", t(r->configured_classes));
    dprintfx(CMD_MSG, 15, 20, "AvailableClasses    = %1$s\n", t(r->available_classes));
    dprintfx(CMD_MSG, 15, 21, "DrainingClasses     = %1$s\n", t(r->draining_classes));
    dprintfx(CMD_MSG, 15, 22, "DrainedClasses      = %1$s\n", t(r->drained_classes));
    dprintfx(CMD_MSG, 15, 23, "Pool                = %1$s\n", t(r->pool));
    dprintfx(CMD_MSG, 15, 92, "FabricConnectivity  = %1$s\n", t(r->fabric_connectivity));
    dprintfx(CMD_MSG, 15, 24, "Adapter             = %1$s\n", t(r->adapter));
    dprintfx(CMD_MSG, 15, 25, "Feature             = %1$s\n", t(r->feature));
    dprintfx(CMD_MSG, 15, 26, "Max_Starters        = %1$d\n", r->max_starters);
    dprintfx(CMD_MSG, 15, 244, "Max_Dstg_Starters   = %1$d\n", r->max_dstg_starters);
    dprintfx(CMD_MSG, 15, 131, "Prestarted_Starters = %1$d\n", r->prestarted_starters);
    dprintfx(CMD_MSG, 15, 130, "Total Memory        = %1$s\n", mb(nonneg(r->total_memory)).chars());
    dprintfx(CMD_MSG, 15, 119, "Memory              = %1$s\n", mb(nonneg(r->memory)).chars());
    dprintfx(CMD_MSG, 15, 120, "FreeRealMemory      = %1$s\n", mb(r->free_real_memory).chars());
    dprintfx(CMD_MSG, 15, 127, "LargePageSize       = %1$s\n", large_size.chars());
    dprintfx(CMD_MSG, 15, 128, "LargePageMemory     = %1$s\n",
             AbbreviatedByteFormat2(page * nonneg(r->large_page_count)).chars());
    dprintfx(CMD_MSG, 15, 129, "FreeLargePageMemory = %1$s\n",
             AbbreviatedByteFormat2(page * nonneg(r->large_page_free)).chars());
    dprintfx(CMD_MSG, 15, 121, "PagesFreed          = %1$lld\n", static_cast<long long>(r->pages_freed));
    dprintfx(CMD_MSG, 15, 122, "PagesScanned        = %1$lld\n", static_cast<long long>(r->pages_scanned));
    dprintfx(CMD_MSG, 15, 123, "PagesPagedIn        = %1$lld\n", static_cast<long long>(r->pages_paged_in));
    dprintfx(CMD_MSG, 15, 124, "PagesPagedOut       = %1$lld\n", static_cast<long long>(r->pages_paged_out));
    dprintfx(CMD_MSG, 15, 98, "ConsumableResources = %1$s\n", t(r->consumable_resources));
    dprintfx(CMD_MSG, 15, 28, "ConfigTimeStamp     = %1$s\n", NLS_Time_r(r->config_time_stamp).chars());
    dprintfx(CMD_MSG, 15, 29, "Cpus                = %1$d\n", r->cpus);
    dprintfx(CMD_PLAIN, "RSetSupportType     = %s\n", t(r->rset_support_type));
    if (r->rset_support_type && strcmp(r->rset_support_type, "RSET_MCM_AFFINITY") == 0) {
        dprintfx(CMD_PLAIN, "Mcms                = ");
        dprintfx(CMD_PLAIN, "%s\n", t(r->mcms));
    }
    dprintfx(CMD_MSG, 15, 30, "Speed               = %1$f\n", r->speed);
    dprintfx(CMD_MSG, 15, 31, "Subnet              = %1$s\n", t(r->subnet));
    dprintfx(CMD_MSG, 15, 32, "MasterMachPriority  = %1$f\n", r->master_mach_priority);
    dprintfx(CMD_MSG, 15, 33, "CustomMetric        = %1$d\n", r->custom_metric);
    dprintfx(CMD_MSG, 15, 34, "StartdAvail         = %1$d\n", r->startd_avail);
    dprintfx(CMD_MSG, 15, 35, "State               = %1$s\n", t(r->state));
    dprintfx(CMD_MSG, 15, 36, "EnteredCurrentState = %1$s\n", NLS_Time_r(r->entered_current_state).chars());
    dprintfx(CMD_MSG, 15, 37, "START               = %1$s\n", t(r->start_expr));
    dprintfx(CMD_MSG, 15, 38, "SUSPEND             = %1$s\n", t(r->suspend_expr));
    dprintfx(CMD_MSG, 15, 39, "CONTINUE            = %1$s\n", t(r->continue_expr));
    dprintfx(CMD_MSG, 15, 40, "VACATE              = %1$s\n", t(r->vacate_expr));
    dprintfx(CMD_MSG, 15, 41, "KILL                = %1$s\n", t(r->kill_expr));
    dprintfx(CMD_MSG, 15, 82, "Machine Mode        = %1$s\n", t(r->machine_mode));
    dprintfx(CMD_MSG, 15, 230, "Running Tasks       = %1$d\n", r->running_tasks);
    dprintfx(CMD_MSG, 15, 43, "ScheddAvail         = %1$d\n", r->schedd_avail);
    dprintfx(CMD_MSG, 15, 44, "ScheddState         = %1$s\n", t(r->schedd_state));
    dprintfx(CMD_MSG, 15, 45, "ScheddRunning       = %1$d\n", r->schedd_running);
    dprintfx(CMD_MSG, 15, 46, "Pending             = %1$d\n", r->pending);
    dprintfx(CMD_MSG, 15, 47, "Starting            = %1$d\n", r->starting);
    dprintfx(CMD_MSG, 15, 48, "Idle                = %1$d\n", r->idle);
    dprintfx(CMD_MSG, 15, 49, "Unexpanded          = %1$d\n", r->unexpanded);
    dprintfx(CMD_MSG, 15, 50, "Held                = %1$d\n", r->held);
    dprintfx(CMD_MSG, 15, 51, "Removed             = %1$d\n", r->removed);
    dprintfx(CMD_MSG, 15, 52, "RemovedPending      = %1$d\n", r->removed_pending);
    dprintfx(CMD_MSG, 15, 53, "Completed           = %1$d\n", r->completed);
    dprintfx(CMD_MSG, 15, 54, "TotalJobs           = %1$d\n", r->total_jobs);
    dprintfx(CMD_MSG, 15, 132, "Running Steps       = %1$s\n", t(r->running_steps));
    dprintfx(CMD_MSG, 15, 133, "ReservationPermitted= %1$s\n", r->reservation_permitted ? "T" : "F");
    dprintfx(CMD_MSG, 15, 134, "Reservations        = %1$s\n", t(r->reservations));
    dprintfx(CMD_MSG, 15, 211, "SMT                 = %1$s\n", t(r->smt));
    dprintfx(CMD_MSG, 15, 246, "PowerMgmtPolicy     = %1$s\n", t(r->power_mgmt_policy));
    dprintfx(CMD_MSG, 15, 247, "Power Mode          = %1$s\n", t(r->power_mode));
    dprintfx(CMD_MSG, 15, 55, "TimeStamp           = %1$s\n", NLS_Time_r(r->time_stamp).chars());
}

}  // namespace cvstatus
