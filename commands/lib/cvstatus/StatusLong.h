// cvstatus's long listing (-l): one block of "label = value" lines per
// machine, from a record filled from the machine, its run policy and the
// cluster's record. The record's texts are malloc'd copies it owns (null
// prints as an empty value); filling frees what the previous machine left.
#ifndef COMMANDS_LIB_CVSTATUS_STATUSLONG_H
#define COMMANDS_LIB_CVSTATUS_STATUSLONG_H

#include <cstdint>

#include "cvapi/base/cvstring.h"

class CvClusterRecord;
class CvMachine;

namespace cvstatus {

struct MACH_STATUS_LONG {
    char *name;
    int running_tasks;
    int schedd_avail;
    int startd_avail;
    char *state;
    char *opsys;
    char *arch;
    char *machine;
    char *start_expr;
    char *suspend_expr;
    char *continue_expr;
    char *vacate_expr;
    char *kill_expr;
    char *machine_mode;
    char *machprio;
    char *sysprio;
    int64_t virtual_memory;
    int entered_current_state;
    int64_t disk;
    int keyboard_idle;
    int64_t tmp;
    double load_avg;
    int64_t free_real_memory;
    int64_t pages_freed;
    int64_t pages_scanned;
    int64_t pages_paged_in;
    int64_t pages_paged_out;
    int64_t large_page_size;
    int64_t large_page_count;
    int64_t large_page_free;
    int64_t total_memory;
    char *configured_classes;
    char *available_classes;
    char *draining_classes;
    char *drained_classes;
    char *pool;
    char *fabric_connectivity;
    char *adapter;
    char *feature;
    char *consumable_resources;
    char *mcms;
    char *rset_support_type;
    int64_t memory;
    int max_starters;
    int max_dstg_starters;
    int prestarted_starters;
    int config_time_stamp;
    int cpus;
    double speed;
    char *subnet;
    double master_mach_priority;
    int custom_metric;
    int schedd_running;
    int pending;
    int starting;
    int idle;
    int unexpanded;
    int held;
    int removed;
    int removed_pending;
    int completed;
    int total_jobs;
    char *schedd_state;
    int time_stamp;
    char *running_steps;
    char *reservations;
    int reservation_permitted;
    char *smt;
    char *power_mgmt_policy;
    char *power_mode;
};

// Fills `record` for `machine`; `cluster` (may be null) gives MACHPRIO and
// SYSPRIO.
void CreateMachStatusLong(CvMachine *machine, MACH_STATUS_LONG *record, const string &cluster_name,
                          const CvClusterRecord *cluster);
// Frees the record's texts (the record itself stays).
void FreeMachStatusLong(MACH_STATUS_LONG *record);
// Null: the separator line; else the record's block of 70 lines.
void DisplayLongFormat(const MACH_STATUS_LONG *record);

}  // namespace cvstatus

#endif
