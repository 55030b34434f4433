// cvq's program globals: what its options set, its step totals, and the
// state of the cluster loop. The listings read them. The names of the
// exported ones are fixed (the library's command code finds them by name
// in the program's dynamic symbols).
#ifndef COMMANDS_LIB_CVQ_CVQGLOBALS_H
#define COMMANDS_LIB_CVQ_CVQGLOBALS_H

#include "common/SimpleVector.h"
#include "cvapi/base/cvstring.h"

struct CVQ_STATUS_LINE;

extern "C" {
extern const char *MyName;
extern int Cmd_Debug;
extern int W_option;
extern int X_option;
extern char *LogDir;
extern void *MyMachine;
extern char *User_Name;
extern int UserIsAdministrator;
extern char **Host_List;
extern int Host_List_len;
extern int TotalJobSteps_cvqx;
extern int WaitingJobSteps_cvqx;
extern int PendingJobSteps_cvqx;
extern int RunningJobSteps_cvqx;
extern int HeldJobSteps_cvqx;
extern int PreemptedJobSteps_cvqx;
}
extern string UserName;
extern string Central_Manager;

extern int schedd_query;
extern int query_main;
extern int query_all_jobs;
extern int first_trip;
extern int keep_looping;
extern int cluster_index;
extern string cluster_name;
extern string local_cluster_name;
extern char *activeCM;

// The rows of one answer of the standard and -b listings, held for sorting.
extern SimpleVector<CVQ_STATUS_LINE *> query_status_lines;
extern SimpleVector<string> cluster_list;

// Query option words.
enum {
    CVQ_OPT_PLAIN = 0x1,
    CVQ_OPT_X = 0x2,
    CVQ_OPT_S = 0x4,
    CVQ_OPT_W = 0x40,
    CVQ_OPT_B = 0x80,
    CVQ_OPT_P = 0x100
};
// Listing kinds.
enum { CVQ_KIND_LONG = 1, CVQ_KIND_STANDARD = 2, CVQ_KIND_F = 4, CVQ_KIND_R = 8, CVQ_KIND_JCF = 64 };

#endif
