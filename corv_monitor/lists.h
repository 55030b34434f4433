// The job and machine lists of the front end: the records the queries
// fill, their lines, sorting and selection, the refresh and select menus
// and the toolkit windows made from field tables.
#ifndef CORV_MONITOR_LISTS_H
#define CORV_MONITOR_LISTS_H

#include <cstdint>

#include "corv_monitor/xcorv.h"

// ---- the job list (joblist.cpp)
struct CkptLimits {
    int hard;
    int soft;
};
struct AccountBlock {
    char *account_no;
    char *unix_group;
};
struct RunMachine {
    char *name;
};
// One listed job step; every text and sub-record is the record's own.
struct Proc {
    int version;
    int job_number;
    int step_number;
    char *schedd_host;
    char *owner;
    int q_date;
    int dispatch_time;
    int started_time;
    int completion_time;
    int hold_until;
    int state;
    int completion_code;
    int flags;  // 0x4 favoured, 0x8 system hold, 0x10 user hold
    int user_priority;
    int q_sysprio;
    int64_t step_image_size;
    char *job_name;
    char *step_name;
    char *group;
    char *class_name;
    CkptLimits *ckpt_limits;
    int checkpointing;
    AccountBlock *account_block;
    int nw;
    int nh;
    RunMachine *run_machine;
    char *ckpt_file;
    char *step_type;
    char *reservation_id;
    int checkpointable;
    char *requested_cluster;
    char *submitting_user;
    char *scheduling_cluster;
    char *submitting_cluster;
    char *sending_cluster;
};
enum { PROC_VERSION = 10, JOB_LINE_SIZE = 1024, STEP_NAME_COPY = 100 };
extern Proc **cmd_ProcList;
extern char **cmd_ProcStrings;
extern int cmd_Nprocs, proc_max, string_max;
void cmdJobList();
// After a failed job or machine query with DCE on: says when the user's
// credentials have expired or expire within five minutes.
void cmd_dce_credential_warning();
int cmd_get_proc_from_obj(void *job, void *step, Proc *record);
void cmd_free_qproc(Proc *record);
int cmdJobAccess(Proc *record, int type);
int name_in_list(const char *name, char **list, int count);
// The job line of `record`, or the header for null (a buffer of this
// file, valid until the next call).
char *format_proc_gui(Proc *record);
// The state column's text and whether the Running On column shows the
// first machine.
const char *proc_state_text(const Proc *record, int *running_on);
// The id column of width `width` for host, job number and step name.
std::string proc_id_column(const char *host, int job, const char *step, int width);

// ---- the machine list (machinelist.cpp)
struct StatusLine {
    char *name;
    int cpus;
    char *schedd_state;
    int schedd_avail;
    int schedd_running;
    int schedd_jobq;
    int startd_running;
    int priority;
    char *startd_state;
    int startd_avail;
    double load_avg;
    int kbd_idle;
    char *arch;
    char *opsys;
    int mt;
    int nfw;
    int64_t free_disk;
    int64_t memory;
    int64_t swap;
    int custom;
    char *local_cluster;
};
enum { MACHINE_LINE_SIZE = 256, MACHINE_COLUMN_SIZE = 112 };
extern StatusLine **cmd_WholeStatusList, **cmd_StatusList;
extern char **cmd_AllStatusStrings, **cmd_StatusStrings;
extern int cmd_NallMachines, cmd_Nmachines;
extern int HostSelectionParameters, oldHostSelectionParameters;
extern char *HostOpSysSelectionString, *HostArchSelectionString;
void cmdStatusList();
int cmd_get_statusline_from_obj(void *machine, StatusLine *record);
StatusLine *dummy_status_line(const char *name);
void free_gui_status_line(StatusLine *record);
int status_compare(const void *a, const void *b);
char *format_status_gui(StatusLine *record);
// Whether the machine selection `code` lists the record (a placeholder
// only for 1 and 8).
int host_selected(const StatusLine *record, int code, int placeholder);
// The query creation of the machine list, replaceable by tests (null: the
// library's).
extern void *(*cmd_machine_query_create)(int type);

// ---- sorting and selection (sortselect.cpp)
typedef int (*ListCompare)(const void *, const void *);
enum { JOB_SORT_CODES = 19, MACHINE_SORT_CODES = 18, SORT_NONE = 16 };
extern const ListCompare job_compare[JOB_SORT_CODES];
extern const ListCompare machine_compare[MACHINE_SORT_CODES];
int dispatch_rank(int state);
// Sorts `records` by `primary`, then each run of equal primaries by
// `secondary` (the run sort of both lists).
void run_sort(void **records, int count, ListCompare primary, ListCompare secondary);
void cmdResortJobList(int primary, int secondary);
void cmdResortMachineList(int primary, int secondary);
struct QueryProc {
    int job;
    int step;  // below 0: the whole job
    char *host;
};
struct QueryParameters {
    int flags = 1;
    char **users = nullptr;
    char **hosts = nullptr;
    QueryProc *procs = nullptr;  // ended by job 0
};
extern QueryParameters QuParms;
extern char **QuParms_procstring;
extern char *JobGroupCompareString;
extern int JobSelectionParameters, oldJobSelectionParameters;
extern char *JobUserSelectionString, *JobHostSelectionString, *JobGroupSelectionString, *JobSelectionString;
int cmdParseQueryParms(const char *text);
void cmdShowQueryParms();
int regmatch(const char *text, const char *expression);
int regcheck(const char *expression);
char *convert_stepname(const char *text);
int cmdClassSelection(int mode, int *count, char ***list);
char *cmdGetGroupDefault(const char *user);
// The default group as configured for a user ("Unix_Group" in any case:
// the user's primary Unix group; null when it cannot be found).
char *group_default_of(const char *configured, const char *user);
void cmdResetSelectionCb(Widget w, XtPointer which, XtPointer call);
// The group expression of blank-separated names ("(^a$|^b$)"), or the
// text itself when it begins with "(".
std::string group_expression(const char *text);
// Blank-separated words of a text.
std::vector<std::string> split_words(const char *text);

// ---- refresh, select and sort (refresh.cpp)
void JobResetSelect();
void HostResetSelect();
void JobUserSelectCb(char *text, XtPointer = nullptr);
void JobHostSelectCb(char *text, XtPointer = nullptr);
void JobGroupSelectCb(char *text, XtPointer = nullptr);
void JobSelectCb(char *text, XtPointer = nullptr);
void HostOpSysSelectCb(char *text, XtPointer = nullptr);
void HostArchSelectCb(char *text, XtPointer = nullptr);
void JobSort(int key);
void JobSort2(int key);
void HostSort(int key);
void HostSort2(int key);
// The Show Sort messages of the current keys.
void job_show_sort(int primary, int secondary);
void machine_show_sort(int primary, int secondary);
// The query-creation failures in a row (the retry schedule of the
// machine list reads it).
extern int machine_query_first_failure;

// ---- toolkit windows (toolwin.cpp)
struct FieldRecord {
    const char *name;
    const char *choices;
    Widget widget;
    WidgetClass *widget_class;
    const char *callback_list;
    XtCallbackProc callback;
    XtPointer client_data;
    const Arg *args;
    int arg_count;
    FieldRecord **record_global;
    FieldRecord *kids;
    int help;
};
Widget add_widget(Widget parent, const char *name, FieldRecord *record);
Widget Create_Field(Widget parent, FieldRecord *record, Widget anchor, int layout, int narrow);
void call_callback(FieldRecord *record, long value);
void No_Callback(Widget, XtPointer, XtPointer);
void tkCreate_Report_Window();
void tkSetReportFields();
void tkCreate_JobSort_Window(int primary, int secondary);
void tkCreate_HostSort_Window(int primary, int secondary);
void tkSelectClass(Widget w, int which);
void tkLaunchDialog(Widget parent);
void cluster_launch_cb(Widget w, XtPointer, XtPointer);
// The command of the k-th launched copy (k from 1) for `cluster`, over a
// main window at x, y of width by height.
std::string launch_command(const char *cluster, int k, int x, int y, int width, int height);
extern Widget jobsort_window, hostsort_window, launch_window, fss_build_window, report_data;

#endif
