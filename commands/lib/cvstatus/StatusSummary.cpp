// cvstatus's cluster summary (see StatusSummary.h).
#include "commands/lib/cvstatus/StatusSummary.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands/lib/CmdFrame.h"
#include "cvapi/api/CvQueryFunctions.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvStanza.h"
#include "cvapi/model/ClusterRecord.h"
#include "cvapi/model/Machine.h"

namespace cvstatus {

// Builds, prints and frees the cluster summary, with the architecture table's length and capacity
// kept in the shared summary object. CreateMachStatusSummary makes the list of expected machines,
// and UpdateMachStatusSummary then ticks off each record that answered or puts its name in
// not_listed. AppendToArchOpsysSummary adds machines one by one to the per-architecture counts.
// DisplaySummary comes after these, since it reads the present marks and takes the table's length
// from summary.cur_len. FreeMachStatusSummary and ResetArchOpsysSummary release the two structures
// separately.
SummaryState summary;

namespace {

const char kUnknownArch[] = "Unknown Arch";

char *copy(const char *s) { return copy_text(s); }

bool named(const Vector<string> &list, const string &name) { return list_contains(list, name); }

// The entry and its copied name are two separate heap blocks; ResetArchOpsysSummary frees both.
ARCH_OPSYS_SUMMARY *new_arch(const char *name, int machines, int jobs, int running) {
    ARCH_OPSYS_SUMMARY *a = static_cast<ARCH_OPSYS_SUMMARY *>(calloc(1, sizeof(ARCH_OPSYS_SUMMARY)));
    if (!a) OutOfMemory();
    a->name = copy(name);
    a->machines = machines;
    a->jobs = jobs;
    a->running_tasks = running;
    return a;
}

void line(const char *text) { dprintfx(CMD_MSG, 15, 6, "%1$s\n", text); }

}  // namespace

// The result is never null: without a cluster it is an array holding only the ending null, so the
// loops over it simply stop at once. The caller releases it with FreeMachStatusSummary.
MACH_STATUS_SUMMARY **CreateMachStatusSummary(const CvClusterRecord *cluster) {
    int capacity = 128;
    int n = 0;
    MACH_STATUS_SUMMARY **a = static_cast<MACH_STATUS_SUMMARY **>(calloc(capacity + 1, sizeof(*a)));
    if (!a) OutOfMemory();
    if (!cluster) return a;
    for (int i = 0; i < cluster->machine_list.size(); ++i) {
        const string &name = cluster->machine_list[i];
        int submit_only = 0;
        string entry_name = name;
        // For a remote cluster the submit-only mark comes from the cluster record's own list, as
        // the local configuration is consulted only for the local cluster.
        if (summary.cluster_is_remote) {
            submit_only = named(cluster->submit_only, name);
        } else {
            CvStanza *st = CvConfigTree::find_stanza(name.chars(), CV_MACHINE);
            if (!st) {
                if (flags.Cmd_Debug)
                    dprintfx(CMD_PLAIN, "Cannot locate machine %s in configuration file.\n", name.chars());
                continue;
            }
            // The stanza's own name replaces the one looked up, and it is this name that
            // UpdateMachStatusSummary later compares with the records.
            entry_name = st->name();
            submit_only = st->get_bool(KW_SUBMIT_ONLY) ? 1 : 0;
            // Balances the find_stanza above; the name and the flag have been read by now, so the
            // stanza is no longer needed.
            st->rel_ref("cvstatus");
        }
        if (n == capacity) {
            // Doubled, so that a pool of many machines is copied a few times only.
            const int more = capacity > 32 ? capacity : 32;
            MACH_STATUS_SUMMARY **b =
                static_cast<MACH_STATUS_SUMMARY **>(realloc(a, (capacity + more + 1) * sizeof(*a)));
            if (!b) OutOfMemory();
            a = b;
            // Slot number capacity is already null from the earlier allocation, so clearing starts
            // one past it. Growing from 128 to 256 gives 257 slots and clears 129 to 256, which
            // keeps the array null-ended.
            memset(a + capacity + 1, 0, more * sizeof(*a));
            capacity += more;
        }
        MACH_STATUS_SUMMARY *e = static_cast<MACH_STATUS_SUMMARY *>(calloc(1, sizeof(MACH_STATUS_SUMMARY)));
        if (!e) OutOfMemory();
        e->name = copy(entry_name.chars());
        e->submit_only = submit_only;
        a[n++] = e;
    }
    return a;
}

void FreeMachStatusSummary(MACH_STATUS_SUMMARY **entries) {
    if (!entries) return;
    for (MACH_STATUS_SUMMARY **p = entries; *p; ++p) {
        free((*p)->name);
        free(*p);
    }
    free(entries);
}

// Name comparison is exact, case included. The first matching entry takes the record's values and
// ends the search, so the insert after the loop is reached only for a name that no entry has.
void UpdateMachStatusSummary(const MACH_STATUS_SHORT *r, MACH_STATUS_SUMMARY **entries,
                             Vector<string> &not_listed) {
    if (!r || !r->name) return;
    for (MACH_STATUS_SUMMARY **p = entries; p && *p; ++p) {
        if (strcmp((*p)->name, r->name) != 0) continue;
        (*p)->present = 1;
        (*p)->schedd_avail = r->schedd_avail;
        (*p)->startd_avail = r->startd_avail;
        (*p)->total_jobs = r->total_jobs;
        (*p)->running_tasks = r->running_tasks;
        return;
    }
    not_listed.insert(string(r->name));
}

int AppendToArchOpsysSummary(const CvMachine *m, ARCH_OPSYS_SUMMARY ***table) {
    // The first call after the start or a reset creates the table, with the unknown entry already
    // in slot 0. Later calls rely on that slot being there.
    if (summary.first_trip) {
        *table =
            static_cast<ARCH_OPSYS_SUMMARY **>(calloc(summary.max_len + 1, sizeof(ARCH_OPSYS_SUMMARY *)));
        if (!*table) OutOfMemory();
        (*table)[0] = new_arch(kUnknownArch, 0, 0, 0);
        summary.cur_len = 1;
        summary.first_trip = 0;
    }
    ARCH_OPSYS_SUMMARY **t = *table;
    const int jobs = m->_schedd_total_jobs;
    const int running = m->startd_running();
    // Only a machine with neither value goes to entry 0. With just one of them known, the name
    // keeps the slash, such as "/" followed by the system, and gets an entry of its own.
    if (m->architecture().empty() && m->opsys().empty()) {
        t[0]->machines += 1;
        t[0]->jobs += jobs;
        t[0]->running_tasks += running;
        return 0;
    }
    string name = m->architecture();
    name += "/";
    name += m->opsys();
    for (int i = 0; i < summary.cur_len; ++i) {
        if (strcmp(t[i]->name, name.chars()) != 0) continue;
        t[i]->machines += 1;
        t[i]->jobs += jobs;
        t[i]->running_tasks += running;
        return 0;
    }
    // Full at max_len entries, the array grows by 32 and the new slots are cleared. The caller's
    // pointer must be replaced too, because realloc may move the block.
    if (summary.cur_len == summary.max_len) {
        ARCH_OPSYS_SUMMARY **b = static_cast<ARCH_OPSYS_SUMMARY **>(
            realloc(t, (summary.max_len + 32 + 1) * sizeof(ARCH_OPSYS_SUMMARY *)));
        if (!b) OutOfMemory();
        memset(b + summary.max_len + 1, 0, 32 * sizeof(ARCH_OPSYS_SUMMARY *));
        summary.max_len += 32;
        *table = t = b;
    }
    t[summary.cur_len++] = new_arch(name.chars(), 1, jobs, running);
    return 0;
}

// Works on summary.arch, so the table must have been built through that pointer. max_len keeps its
// grown value, and the next first call allocates that much.
void ResetArchOpsysSummary() {
    if (summary.arch) {
        for (int i = 0; i < summary.cur_len; ++i) {
            free(summary.arch[i]->name);
            free(summary.arch[i]);
        }
        free(summary.arch);
    }
    summary.arch = nullptr;
    summary.cur_len = 0;
    summary.first_trip = 1;
}

// Prints nothing when the scheduler type can't be fetched. The fetched text belongs to this
// function, which frees it.
void ProcessClusterSchedulerTypeInfo(const CvClusterRecord *cluster) {
    char *type = nullptr;
    if (cv_get_data(const_cast<CvClusterRecord *>(cluster), CV_DATA_CLUSTER_SCHEDULER, &type) != 0 || !type)
        return;
    if (cluster->vq_support)
        dprintfx(CMD_MSG, 15, 182, "The %1$s scheduler with Vel Quon support is in use\n\n", type);
    else
        dprintfx(CMD_MSG, 15, 126, "The %1$s scheduler is in use\n\n", type);
    free(type);
}

void GetScheduleByResourcesList(const CvClusterRecord *cluster) {
    // The previous list is deleted first, so repeated calls replace the names instead of adding to
    // them. Without a cluster the list ends up empty, not null.
    delete schedule_by_resources_list;
    schedule_by_resources_list = new Vector<string>(0, 5);
    if (!cluster) return;
    for (int i = 0; i < cluster->schedule_by_resources.size(); ++i)
        schedule_by_resources_list->insert(cluster->schedule_by_resources[i]);
}

void DisplaySummary(MACH_STATUS_SUMMARY **entries, ARCH_OPSYS_SUMMARY **table, Vector<string> &not_listed,
                    const string &cluster_name, const CvClusterRecord *cluster) {
    int machines = 0, jobs = 0, running = 0;
    for (int i = 0; table && i < summary.cur_len; ++i) {
        const ARCH_OPSYS_SUMMARY *a = table[i];
        // Entry 0 exists even if no machine lacked its architecture and system, so it is hidden
        // while its count is zero.
        if (strcmp(a->name, kUnknownArch) == 0 && a->machines == 0) continue;
        dprintfx(CMD_MSG, 15, 231, "%1$-22.22s  %2$5d machines  %3$5d  jobs  %4$5d  running tasks\n", a->name,
                 a->machines, a->jobs, a->running_tasks);
        machines += a->machines;
        jobs += a->jobs;
        running += a->running_tasks;
    }
    dprintfx(CMD_MSG, 15, 232, "Total Machines          %1$5d machines  %2$5d  jobs  %3$5d  running tasks\n",
             machines, jobs, running);
    NewLine();
    // The scheduler line is printed only when the first central manager is the one serving.
    if (summary.activeCM != summary.CentralManager) {
        dprintfx(CMD_MSG, 33, 104, "The Central Manager is defined on %1$s, but is unusable\n",
                 summary.CentralManager.chars());
        dprintfx(CMD_MSG, 33, 105, "Alternate Central Manager is serving from %s\n",
                 summary.activeCM.chars());
        NewLine();
    } else {
        dprintfx(CMD_MSG, 15, 77, "The Central Manager is defined on %1$s\n\n", summary.activeCM.chars());
        if (cluster) ProcessClusterSchedulerTypeInfo(cluster);
    }
    if (summary.negotiatorIntervalDisabled) line("Negotiator interval has been disabled.");
    if (!cluster_name.empty()) {
        dprintfx(CMD_MSG, 15, 150, "Cluster name is %1$s\n", cluster_name.chars());
        NewLine();
    }
    if (cluster && cluster->vq_support) {
        if (cluster->vq_active)
            dprintfx(CMD_MSG, 15, 180, "Vel Quon is present\n");
        else
            dprintfx(CMD_MSG, 15, 181, "Vel Quon is absent\n");
    }
    std::vector<const char *> marked, absent;
    for (MACH_STATUS_SUMMARY **p = entries; p && *p; ++p) {
        // A submit-only machine is listed as such whether or not it answered, and so never counts
        // as absent. The serving central manager is not reported absent either.
        if ((*p)->submit_only)
            marked.push_back((*p)->name);
        else if (!(*p)->present && summary.activeCM != (*p)->name)
            absent.push_back((*p)->name);
    }
    if (!marked.empty()) {
        if (marked.size() == 1)
            dprintfx(CMD_MSG, 15, 78, "The following machine is marked SUBMIT_ONLY\n");
        else
            dprintfx(CMD_MSG, 15, 79, "The following machines are marked SUBMIT_ONLY\n");
        for (const char *n : marked) line(n);
        NewLine();
    }
    if (!absent.empty()) {
        if (absent.size() == 1)
            dprintfx(CMD_MSG, 15, 80, "The following machine is absent\n");
        else
            dprintfx(CMD_MSG, 15, 81, "The following %1$d machines are marked absent\n",
                     static_cast<int>(absent.size()));
        for (const char *n : absent) line(n);
        NewLine();
    } else {
        dprintfx(CMD_MSG, 15, 2, "All machines on the machine_list are present.\n");
    }
    if (not_listed.size() > 0) {
        NewLine();
        if (not_listed.size() == 1) {
            dprintfx(CMD_MSG, 15, 83, "The following machine is present, but not on the machine_list.\n");
            line(not_listed[0].chars());
        } else {
            dprintfx(CMD_MSG, 15, 84,
                     "The following %1$d machines are present, but not on the machine_list.\n",
                     not_listed.size());
            for (int i = 0; i < not_listed.size(); ++i) line(not_listed[i].chars());
        }
    }
}

}  // namespace cvstatus
