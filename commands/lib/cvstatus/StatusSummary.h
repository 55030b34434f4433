// The cluster summary under cvstatus's standard and -f listings: machines,
// jobs and running tasks per architecture and operating system, the
// totals, the central manager and its scheduler, and how the machines of
// the administration file compare with those that answered.
#ifndef COMMANDS_LIB_CVSTATUS_STATUSSUMMARY_H
#define COMMANDS_LIB_CVSTATUS_STATUSSUMMARY_H

#include "commands/lib/cvstatus/StatusRecords.h"
#include "common/Vector.h"
#include "cvapi/base/cvstring.h"

class CvClusterRecord;
class CvMachine;

namespace cvstatus {

// One machine of the administration file's machine list (a null-ended
// array of malloc'd entries: room for 128 at first, grown by 32).
struct MACH_STATUS_SUMMARY {
    char *name;
    int schedd_avail;
    int startd_avail;
    int submit_only;
    int total_jobs;
    int running_tasks;
    int present;  // the machine answered
};

// One architecture/operating-system pair; entry 0 is "Unknown Arch".
struct ARCH_OPSYS_SUMMARY {
    char *name;
    int machines;
    int jobs;
    int running_tasks;
};

// The state of the architecture table and the names the summary compares.
struct SummaryState {
    ARCH_OPSYS_SUMMARY **arch = nullptr;
    int cur_len = 0;
    int max_len = 128;
    int first_trip = 1;
    int cluster_is_remote = 0;
    int negotiatorIntervalDisabled = 0;
    string CentralManager;  // the first central manager
    string activeCM;        // the one serving
};
extern SummaryState summary;

// The machine-list entries of the cluster: every name of a remote cluster;
// of the local cluster, those the local configuration knows.
MACH_STATUS_SUMMARY **CreateMachStatusSummary(const CvClusterRecord *cluster);
void FreeMachStatusSummary(MACH_STATUS_SUMMARY **summary);
void UpdateMachStatusSummary(const MACH_STATUS_SHORT *record, MACH_STATUS_SUMMARY **entries,
                             Vector<string> &not_listed);
int AppendToArchOpsysSummary(const CvMachine *machine, ARCH_OPSYS_SUMMARY ***table);
// Frees the architecture table and starts it again (a new cluster).
void ResetArchOpsysSummary();
void DisplaySummary(MACH_STATUS_SUMMARY **entries, ARCH_OPSYS_SUMMARY **table, Vector<string> &not_listed,
                    const string &cluster_name, const CvClusterRecord *cluster);
void ProcessClusterSchedulerTypeInfo(const CvClusterRecord *cluster);
// schedule_by_resources_list becomes a copy of the cluster's names.
void GetScheduleByResourcesList(const CvClusterRecord *cluster);

}  // namespace cvstatus

#endif
