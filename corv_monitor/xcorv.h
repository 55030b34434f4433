// The graphical front end xcorv (and its smaller build xcorv_so): plain
// functions over global records and static tables, on Motif.
//
// Name prefixes: tk for the toolkit layer, cmd for the command layer, Main,
// Job and Host for menu actions, xq_ for configuration access.
//
// Both builds compile the same sources; what tells them apart is data (the
// application class, the menu tables, one help topic and the launch
// command), chosen at start-up from `xcorv_build`.
#ifndef CORV_MONITOR_XCORV_H
#define CORV_MONITOR_XCORV_H

#include <X11/Intrinsic.h>
#include <Xm/Xm.h>

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// A catalog message written in a table or at a call: set, number, default
// text (the catalog's build script collects these).
#ifndef CV_CAT
#define CV_CAT(set, number, text) set, number, text
#endif

// ---- the two builds
enum XcorvBuild { XCORV_FULL = 0, XCORV_SO = 1 };
extern XcorvBuild xcorv_build;
// "xcorv" or "xcorv_so".
const char *xcorv_build_name();

// ---- catalogs (part of start-up): the process catalog and the C-locale one
struct XcorvCatalog;
extern XcorvCatalog *catd;
extern XcorvCatalog *catdc;
// Opens a catalog: "corv.cat" through CV_CATALOG, or a path.
XcorvCatalog *nls_init(const char *name, const char *program, int flags);
// The catalog's text for (set, number), or `def` when it has none.
const char *xcorv_catgets(XcorvCatalog *cat, int set, int number, const char *def)
    __attribute__((format_arg(4)));

// ---- application resources
struct UserOption {
    Boolean enabled;
    String command;
    Boolean parameter;
    String output;
};
struct ColumnResource {
    int len;
    String label;
};
enum { JOB_COLUMNS = 27, MACHINE_COLUMNS = 20, USER_OPTIONS = 10 };
struct AppData {
    Boolean debug;
    Boolean prompt;
    int job_sort;
    int job_sort_2nd;
    int job_filter;
    int job_refresh;
    String job_select_machine;
    String job_select_name;
    String job_select_group;
    int machine_sort;
    int machine_sort_2nd;
    int machine_refresh;
    Boolean logging;
    String logfile;
    String snapfile;
    String skelfile;
    int messageWindowMax;
    String holdhost;
    String queryhost;
    String removehost;
    String overridehost;
    String editCommand;
    String shellCommand;
    String XCluster;
    Boolean userJobPulldown;
    UserOption userJob[USER_OPTIONS];
    Boolean userMachinePulldown;
    UserOption userMachine[USER_OPTIONS];
    ColumnResource job_col[JOB_COLUMNS];
    ColumnResource mach_col[MACHINE_COLUMNS];
};
extern AppData app_data;

// One list column: its resource base name ("jobid", "mach_name" ...), the
// default width and label, whether it is right-aligned.
struct ColumnSpec {
    const char *base;
    int width;
    const char *label;
    int right;
};
extern const ColumnSpec job_columns[JOB_COLUMNS];
extern const ColumnSpec machine_columns[MACHINE_COLUMNS];

// The resource table (200 entries), built once from the data tables.
XtResource *xcorv_resources(int *count);
// The fallback resource lines (null-terminated).
extern const char *xcorv_fallbacks[];
// The command-line options (24 entries).
extern XrmOptionDescRec xcorv_options[];
int xcorv_option_count();

// ---- start-up (newmain.cpp)
extern const char *MyName;
extern char launch_args[256];
extern Widget toplevel;
extern XtAppContext AppContext;
extern char MyUserName[64];
extern std::string Startup_Dir;
extern Pixmap icon_pixmap;
extern char X_option[256];
extern Widget main_window;
extern char java_loc[4096];
int startup(int argc, char **argv);
[[noreturn]] void usage();
[[noreturn]] void reallyquit();
void xcorv_XtWarningHandler(String message);
// The sort and filter codes of a resource text; `valid` is set to 0 when
// the text is not in its table (the default is then answered).
int xcorv_sort_code(const char *text, int *valid);
int xcorv_filter_code(const char *text, int *valid);
void main_cvt_str_to_sort(XrmValue *args, Cardinal *nargs, XrmValue *from, XrmValue *to);
void main_cvt_str_to_filter(XrmValue *args, Cardinal *nargs, XrmValue *from, XrmValue *to);
int do_connect(const char *host, int port);
// The Java runtime search of start-up: the first directory of `dirs` that
// holds "java", else "java" when `which_ok`, else "".
std::string xcorv_find_java(const std::vector<std::string> &dirs, int which_ok);

// ---- printing (xqdprintf.cpp)
extern unsigned long long DebugFlags;
extern FILE *DebugFP;
extern char *ExternDprintfBuffer;
extern void (*ExternDprintfRoutine)(const char *);
enum { DPRINTF_BUFFER_SIZE = 24832 };
extern char DprintfBuffer[DPRINTF_BUFFER_SIZE];
void xcorv_dprintf(unsigned long long flags, ...);
void xravlin_dprintf(const char *text);
void MainDebugSet(Widget w, XtPointer flag, XtPointer call);

// ---- toolkit layer (motif.cpp)
struct MessageArea {
    Widget text = nullptr;
    int maximum = 0;
    int logging = 0;
    int length = 0;
    std::string log_path;
    FILE *log_file = nullptr;
};
extern MessageArea message_area;
extern Widget job_status, machine_status;
extern Widget job_header, machine_header;
extern Widget admin_menu_array[2];
extern Widget help_window, details_window, errdetails_window;
extern int *cmd_SelectedItems;
extern int cmd_N_SelectedItems;

// Menu tables.
enum MenuKind { MI_PUSH = 0, MI_CASCADE = 1, MI_SEP = 2, MI_TOGGLE = 3 };
struct MenuItem {
    unsigned flags;
    const char *name;
    int kind;
    XtCallbackProc callback;
    intptr_t data;
    const MenuItem *submenu;
};
struct MenuBarEntry {
    unsigned flags;
    const char *name;
    char mnemonic;
    const MenuItem *items;
    XtCallbackProc callback;
};
enum {
    MENU_HELP = 4,
    MENU_ADMIN = 8,
    MENU_USER_JOB = 16,
    MENU_USER_MACHINE = 32,
    MC_GANG = 0x400,
    MC_BACKFILL = 0x800,
    MC_BACKFILL_GANG = 0xc00,
    MC_API = 0x2000,
    MC_API_GANG = 0x2400,
    MC_API_BACKFILL = 0x2800,
    MC_NOT_DEFAULT = 0x2c00,
    MC_SCHED_MASK = 0x2c00,
    MC_MULTICLUSTER = 0x4000,
    MC_JAVA = 0x1000,
    MC_RESOURCE_USE = 0x200,
    MC_NOT_XCLUSTER = 0x8000,
    MC_VELQUON = 0x10000
};
// What decides the menus: the configuration and the resources.
struct MenuContext {
    const char *scheduler_type;  // "BACKFILL", "API", "GANG", "CV_DEFAULT" ...
    int multicluster;            // a local cluster of a multi-cluster set is named
    int java;                    // the reservations window is installed
    int task_guide;              // the task guide is installed
    int resource_use;
    int xcluster;  // the XCluster resource is set
    int velquon;
};
// 1 when an entry with these condition bits is created.
int menu_entry_created(unsigned flags, const MenuContext &c);
// 1 when a created entry is sensitive.
int menu_entry_sensitive(unsigned flags, const MenuContext &c);
extern const MenuBarEntry *job_menu_items, *machine_menu_items, *message_menu_items;
extern const MenuBarEntry builder_menu_items[];
extern const MenuItem DebugMenu1[], DebugMenu2[];
// Chooses the tables of the build.
void xcorv_select_menus();
// The menu context of the running program (filled from the configuration
// on first use).
MenuContext &xcorv_menu_context();

Widget tkBuildMainWindow(const char *name, Widget shell);
Widget tkBuildStatusWindow(const char *name, const char *title, const char *header, Widget parent,
                           const MenuBarEntry *menu, int header_help, int title_help, int menu_help);
Widget tkBuildMessageArea(const char *name, const char *title, Widget parent, const MenuBarEntry *menu,
                          int help, int menu_help);
Widget tkBuildMenubar(Widget parent, const MenuBarEntry *table, int help);
Widget tkBuildPulldownMenu(Widget parent, const char *name, char mnemonic, const MenuItem *items, int help);
Boolean check_site_active(int job, const char *widget_name);
void tkSensitizeAdmin(Boolean on);
void tkHeaderReset(Widget scrollbar);
void header_syncCB(Widget w, XtPointer client, XtPointer call);

void tkSetAttachment(Widget w, int top, XtPointer top_arg, int right, XtPointer right_arg, int bottom,
                     XtPointer bottom_arg, int left, XtPointer left_arg);
Widget tkBuildShell(const char *name, XtCallbackProc close);
void tkSetCloseCallback(Widget shell, XtCallbackProc cb);
struct ActionItem {
    const char *label;
    int close;
    XtCallbackProc callback;
    XtPointer data;
    int message;
};
// The left and right positions of button i of n in an action area (the
// right one -1 for the last button, attached to the form).
void tkActionPositions(int i, int n, int *left, int *right);
Widget tkCreate_Custom_Dialogue(Widget parent, const char *name, const ActionItem *actions, int n,
                                int new_shell);
Widget tkCreate_Scrolled_Dialogue(Widget parent, const char *name, const ActionItem *actions, int n,
                                  int new_shell);
Widget tkCreate_Action_Area(Widget pane, const ActionItem *actions, int n);
void tkDialog_Popdown(Widget w, XtPointer, XtPointer);
Widget tkTopShell(Widget w);
void tkClose(Widget w, XtPointer window_global, XtPointer call);
void tkDestroy(Widget w, XtPointer window_global, XtPointer call);
void tkRaise(Widget w, XtPointer window_global, XtPointer call);
void tkDeiconify(Widget w, XtPointer window_global, XtPointer call);
void tkToggleSet(Widget toggle, Boolean state, Boolean notify);
void center_me(Widget reference, Widget w);
typedef void (*PromptHandler)(char *text, XtPointer data);
Widget tkPrompt(Widget parent, int prompt, const char *initial, PromptHandler handler, XtCallbackProc checker,
                XtPointer checker_data, const char *title, int help);
Widget tkFsbPrompt(Widget parent, int prompt, const char *initial, PromptHandler handler,
                   XtCallbackProc checker, XtPointer checker_data, const char *title, int help);
// The directory mask a file prompt opens with for an initial path.
std::string tkFsbMask(const char *path);
Widget tkQuestionDialogue(Widget parent, const char *name, const char *title, const char *message,
                          XtCallbackProc yes, XtPointer yes_data, XtCallbackProc no, XtPointer no_data);
Widget tkErrorDialogue(Widget parent, const char *name, const char *title, const char *message,
                       XtCallbackProc ok, XtPointer ok_data, XtCallbackProc cancel, XtPointer cancel_data,
                       int help);
Widget tkWarningDialogue(Widget parent, const char *name, const char *title, const char *message,
                         XtCallbackProc ok, XtPointer ok_data, XtCallbackProc cancel, XtPointer cancel_data,
                         int help);
Widget tkInformationDialogue(Widget parent, const char *name, const char *title, const char *message,
                             XtCallbackProc ok, XtPointer ok_data, int help);
Widget tkCreateChoicesBox(Widget parent, const char *list_label, const char *name, const char *title,
                          int count, XmString *items, XtCallbackProc ok, XtCallbackProc nomatch, int help,
                          int must_match, XtCallbackProc apply, int apply_flag, XtPointer data);

// Input checkers: the judgement of one change (start position, inserted
// text) and the modify-verify callbacks over it.
typedef int (*CheckerRule)(int start, const char *text, int length, intptr_t data);
int tkDgtoRule(int start, const char *text, int length, intptr_t data);
int tkDgtListoRule(int start, const char *text, int length, intptr_t data);
int tkDgtUnitoRule(int start, const char *text, int length, intptr_t data);
int tkDgtMaxoRule(int start, const char *text, int length, intptr_t data);
int tkDgtxoRule(int start, const char *text, int length, intptr_t data);
int tk123Rule(int start, const char *text, int length, intptr_t data);
int tkNameRule(int start, const char *text, int length, intptr_t data);
int tkAscioRule(int start, const char *text, int length, intptr_t data);
void tkDgto(Widget w, XtPointer data, XtPointer call);
void tkDgtListo(Widget w, XtPointer data, XtPointer call);
void tkDgtUnito(Widget w, XtPointer data, XtPointer call);
void tkDgtMaxo(Widget w, XtPointer data, XtPointer call);
void tkDgtxo(Widget w, XtPointer data, XtPointer call);
void tk123(Widget w, XtPointer data, XtPointer call);
void tkName(Widget w, XtPointer data, XtPointer call);
void tkAscio(Widget w, XtPointer data, XtPointer call);

void tkListRefresh(Widget list, char **lines, int count);
void tkListSelectAll(Widget list);
void tkListDeselectAll(Widget list);
void tkGetSelectedItems(Widget list, char **lines);
void tkTextRefresh(Widget text, char **lines);
// The trim of the Messages window: how many leading characters of
// `contents` go before `add` more characters are appended under
// `maximum` (0: none).
int tkTrimLength(const char *contents, int length, int add, int maximum);
int tkAddText(MessageArea *area, const char *text, int position);
void tkClearText(Widget w, XtPointer area, XtPointer call);
char *tkGetText(Widget text);
void tkHelp(Widget w, XtPointer topic, XtPointer call);
// The first line of a help panel (leading blanks and tabs skipped).
std::string tkHelpFirstLine(const char *panel);
void tkStringsPopup(char **lines, const char *title, int help);
// A scrolled read-only text of 80 columns (and `rows` rows when positive),
// unmanaged; and the same attached to all sides of a dialogue's work area,
// both managed.
Widget tkCreateReadOnlyText(Widget parent, int rows);
Widget tkCreateTextWindowText(Widget work, int rows);

// ---- running commands (runner.cpp)
// A word from outside, single-quoted for the shell (' as '\'').
std::string cmd_quote(const std::string &word);
// A command line split into words; `shell` is set when it has shell parts
// (then it runs through /bin/sh), `detached` when it ends in "&" (which is
// removed from `line`).
struct ParsedCommand {
    std::vector<std::string> argv;
    int shell = 0;
    int detached = 0;
    std::string line;
};
ParsedCommand cmd_parse_line(const char *command);
struct CompletionRecord {
    void (*callback)(CompletionRecord *);
    char **holder;  // the caller's: the submitted file's name
};
// 0 when the command could not be started (said in Messages; the
// completion record is then not called).
int tkSystem(const char *command, CompletionRecord *completion = nullptr);
// A line started with its standard output on the answered stream
// (standard error stays the front end's); null when it cannot start.
// tk_capture_close closes the stream and waits for the child.
FILE *tk_capture_open(const char *command, pid_t *pid);
void tk_capture_close(FILE *fp, pid_t pid);
void tkSystemInputReadCb(XtPointer client, int *fd, XtInputId *id);
void tkSystemSubmitErrorCb(XtPointer client, int *fd, XtInputId *id);
void tkErrStringsPopup(char **lines, const char *title, int help);
void tkPopen(const char *command);
void tkPopenOutputCb(XtPointer client, int *fd, XtInputId *id);
void tkPopenStringsPopup(char **lines, const char *title, int help);
// Children and pipes the runner still follows (0: nothing runs).
int tkRunning();
// Installs the SIGCHLD handler (self-pipe) and its reader in the main loop.
void xcorv_install_sigchld(XtAppContext app);
void sigChldHandler(int sig);
enum { SUBMIT_ERROR_SLOTS = 10 };
extern char *errdetail_lines[SUBMIT_ERROR_SLOTS + 1];

// ---- text lists and the job command runner (jobrun.cpp)
// A text list is a null-terminated array of owned texts; add_string keeps
// its count and capacity in the two globals (one list is built at a time).
extern int cmd_Next_FormattedProc, cmd_Max_FormattedProc;
enum { FORMAT_LINE_SIZE = 25088, CAPTURE_PIECE = 80, CAPTURE_LONG_PIECE = 1023 };
int add_string(char ***list, char *text);
char *format_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Runs `line` captured and appends its output to `list` in pieces of at
// most `piece` characters; answers the list (null: nothing printed).
char **cmd_capture(const char *line, int piece, char **list);
// The quoted identifier of a listed step ("host.job.step") or its job.
struct Proc;
std::string cmd_step_id(const Proc *record);
std::string cmd_job_id(const Proc *record);
// The record of the index-th selected line (null when gone).
Proc *cmd_selected_proc(int index);
// Access levels: 1 owner, 2 administrator, 3 class or group administrator
// or owner, 4 class or group administrator; 1 when granted, else the
// refusal is in Messages.
int check_status(int level, int index);
char **cmdSendJobCommand(const char *base, int add_steps, int need_valid, int capture, int level);
char **cmdSendJob1by1Command(const char *base, int per_step, int need_selection, int capture, int level);
char **cmdSendJob1by1(const char *base, int per_job, int need_selection, int capture, int level);
// A name from the cluster that may go into a command line: 1, or 0 after
// a message when it begins with "-" (it would be read as an option).
int cmd_name_usable(const char *name);
// The record of the index-th selected Machines line (null when gone or its
// name is not usable).
struct StatusLine;
StatusLine *cmd_selected_machine(int index);

// ---- detail texts from command output (details.cpp): text lists of the
// selected job steps or machines, null when the command printed nothing
char **cmdJobDetails();
char **cmdJobResUse(const char *host);
char **cmdFormatExStatus(int long_form);
char **cmdHostStatusLong();
char **cmdMachineAdapters();
char **cmdMachineMCMs();
char **cmdHostFloatingResources();
char **cmdHostResources();
char **cmdHostStatusX();
char **cmdHostClusters();
char **cmdHostVersion();
char **cmdClassDetails(const char *class_name);
// The Vel Quon views: `base` and the cluster option, captured.
char **cmdMachineVQ(const char *base);

// ---- Jobs-window actions (job.cpp)
// JobRefresh once, `seconds` from now; the refreshes so started and not
// yet done, and their cancel.
void job_refresh_later(int seconds);
void job_refresh_cancel();
char **cmdJobStatusReport(const char *host);
char **cmdJobStatusVQ(int flag);
extern int JobOrderUserSelection;
void cmdJobOrderUser(const char *users, int selection);
void cmdJobOrderProc(int value);
// The halves after a confirmation, prompt or choice.
void jobReallyCancel(Widget, XtPointer, XtPointer);
void jobReallySetPriority(Widget, XtPointer, XtPointer);
void jobReallyHold(Widget, XtPointer, XtPointer);
void jobReallyModify(Widget, XtPointer, XtPointer);
void JobBindCb(Widget, XtPointer, XtPointer);
void JobMoveCb(Widget, XtPointer, XtPointer);
void jobResUse_cb(Widget, XtPointer, XtPointer);
void JobPrioSelectCb(char *text, XtPointer);
void JobModCpusSelectCb(char *text, XtPointer);
void JobModMemorySelectCb(char *text, XtPointer);
void JobModClassSelectCb(char *text, XtPointer);
void JobModAccountSelectCb(char *text, XtPointer);
void JobModExtWCSelectCb(char *text, XtPointer);
void JobModQSysprioCb(char *text, XtPointer);
void JobModVqSizeSelectCb(char *text, XtPointer);
void JobModVqShapeSelectCb(char *text, XtPointer);
void JobModVqConnectionSelectCb(char *text, XtPointer);
void JobModVqRotateSelectCb(char *text, XtPointer);
void JobModVqPartitionSelectCb(char *text, XtPointer);
void JobModVqRequirementSelectCb(char *text, XtPointer);
void JobOrderUserCb(char *text, XtPointer);

// The cluster chosen in the builder's submit dialogue (null or empty: none).
extern char *submit_cluster;
void cmdSubmit(const char *path, int quiet, int plain);

// ---- main-menu actions (action.cpp)
extern int Job_Refresh_Timeout, Host_Refresh_Timeout;
extern char *Query_Host, *Override_Host, *Remove_Host, *Hold_Host;
extern std::string Default_Log_File, Default_Snapshot_File;
void MainRefresh(Widget, XtPointer, XtPointer);
void MainAutoJob(Widget, XtPointer, XtPointer);
void MainAutoHost(Widget, XtPointer, XtPointer);
void set_job_refresh(char *text, XtPointer = nullptr);
void set_host_refresh(char *text, XtPointer = nullptr);
void Main_Init_Refresh_Times(int job_seconds, int machine_seconds);
void MainDebugQueryHost(Widget, XtPointer, XtPointer);
void MainDebugRemoveHost(Widget, XtPointer, XtPointer);
void MainDebugHoldHost(Widget, XtPointer, XtPointer);
void MainDebugOverrideHost(Widget, XtPointer, XtPointer);
void MainMessageLogging(Widget, XtPointer, XtPointer);
void message_logger(char *path, XtPointer = nullptr);
void MainMessageNoLogging(Widget, XtPointer, XtPointer);
void MainMessageScreenSave(Widget, XtPointer, XtPointer);
void snapshot_log(char *path, XtPointer = nullptr);
void Main_Init_Log(const char *logfile, const char *snapfile, Boolean logging);
void MainQuit(Widget, XtPointer, XtPointer);
void MainRestart(Widget, XtPointer, XtPointer);
void MainReserv(Widget, XtPointer, XtPointer);
void StartTG(Widget, XtPointer, XtPointer);
// Refreshes done so far.
extern int job_refresh_count, host_refresh_count;

// ---- configuration access (xqutil.cpp)
struct ConfigInfo {
    char *central_manager = nullptr;
    int cm_count = 0;
    char **cm_list = nullptr;
    unsigned cm_port = 0;
    char **status_machines = nullptr;
    int status_machine_count = 0;
    char *cm_record_dir = nullptr;
    unsigned name_service = 0;
    int is_administrator = 0;
    char *master_path = nullptr;
    int schedd_host_count = 0;
    char **schedd_hosts = nullptr;
    char *scheduler_type = nullptr;
    int dce_enabled = 0;
    char *dce_admin_group = nullptr;
    int resource_use = 0;
    char *security_mechanism = nullptr;
    unsigned consumable_cpus_mode = 0;
    char *local_cluster = nullptr;
    int cluster_count = 0;
    char *cluster_names[10] = {};
    unsigned velquon_enabled = 0;
    // The configured programs of the reservations window and the task
    // guide (empty: not installed).
    char *reservations_program = nullptr;
    char *task_guide_program = nullptr;
};
struct ThisUser {
    char *user_name = nullptr;
    int administrator = 0;
    int class_administrator = 0;
    int admin_class_count = 0;
    char **admin_classes = nullptr;
    int allowed_class_count = 0;
    char **allowed_classes = nullptr;
    int group_administrator = 0;
    int admin_group_count = 0;
    char **admin_groups = nullptr;
    int member_group_count = 0;
    char **member_groups = nullptr;
    char *dce_name = nullptr;
};
struct BuilderInfo {
    char *local_arch = nullptr;
    char *local_opsys = nullptr;
    char *default_class = nullptr;
    int feature_count = 0;
    char **features = nullptr;
    int pool_count = 0;
    char **pools = nullptr;
    int adapter_count = 0;
    char **adapters = nullptr;
    int resource_count = 0;
    char **resource_names = nullptr;
    int *resource_kinds = nullptr;
    int group_count = 0;
    char **groups = nullptr;
};
extern ConfigInfo config_info;
extern ThisUser this_user;
extern BuilderInfo builder_info;
extern char *Admin_File;
extern char *CM_connected;
extern int Is_Ravlin_Administrator;
extern unsigned NameService;
void init_params();
// The central manager the masters recorded in `dir` after a failover (a
// new heap text), or null when there is no record or it names no host.
char *read_cm_rec(const char *dir);
void set_user_info();
int xq_get_config(const char *user);
void xq_set_user_class(const char *user);
void xq_set_user_group(const char *user);
void xq_set_user_dce_name();
void xq_get_builder_config(const char *user);
// The default_group of the user's stanza of the administration file, else
// of its "default" user stanza; "" when neither names one.
std::string xq_user_default_group(const char *user);
int xq_userInList(const char *user, const std::vector<std::string> &include,
                  const std::vector<std::string> &exclude);
// The Unix-group test is a parameter so that tables can give it.
int xq_userInGroup(const char *user, const char *group, const std::vector<std::string> &include,
                   const std::vector<std::string> &exclude,
                   int (*in_unix_group)(const char *user, const char *group));
int xq_user_in_unix_group(const char *user, const char *group);
char *xq_ScheddStateToChar(int code);
// Seconds the user's DCE credentials have left.
long xq_get_dce_cred_life();
// Whether the user has the administrators' rights that the daemons grant
// the answer of `query`: under DORUM the front end opens its menus to
// every user at start, and the machine query narrows them to these.
int xq_get_administrator(void *query);
// The classes of a machine object's run policy into a list grown by 10:
// for 116 the drained or draining ones, else the others. 0, or 4 when the
// machine has no run policy or no classes.
int xq_GetClasses(void *machine, const char *name, int which, char ***list, int *count, int *capacity);
void *xq_malloc(size_t size);
char *xq_strdup(const char *text);

// ---- command layer (command.cpp)
extern char *BuilderSkelFile;
extern int Prompt;
extern int JobSortParametersPrimary, JobSortParametersSecondary;
extern int MachineSortParametersPrimary, MachineSortParametersSecondary;
extern int JobColumnLen[JOB_COLUMNS];
extern const char *JobColumnLabel[JOB_COLUMNS];
extern int MachColumnLen[MACHINE_COLUMNS];
extern const char *MachColumnLabel[MACHINE_COLUMNS];
extern int cmd_Pending_Submits;
void cmd_init(AppData resources);
// The minimum rule of a column width: the width in effect.
int cmd_width_minimum(const char *base, int width);
void cmdFindCM();
void cmdFindSchedd();
void cmdFindScheduler();
void cmdSubmit_Refresh(CompletionRecord *record);
void cmdSubmit_Cleanup(CompletionRecord *record);
// The header line of the job and the machine list.
std::string cmd_job_header();
std::string cmd_machine_header();

// ---- utilities (util.cpp)
void gui_list_realloc(void *array_address, int index, int *capacity, int step, size_t size);
// (free_strings is the library's, cvapi/api/CvClassQuery.h)
void free_strings(char **array);
void gsub(char *text, char from, char to);
char *get_int_value(const char *text);
char *get_unit_value(char *text);
const char *status_shorten(const char *state);

// ---- the lists' refresh (refresh.cpp) and window actions (job.cpp,
// machine.cpp, builder.cpp)
void JobRefresh(Widget, XtPointer, XtPointer);
void HostRefresh(Widget, XtPointer, XtPointer);
// Selects or deselects every line of a list.
void tk_line_select(Widget list, XtPointer deselect);
#define XCORV_CALLBACK(name) void name(Widget, XtPointer, XtPointer)
XCORV_CALLBACK(BuildJob);
XCORV_CALLBACK(BuildSubmit);
XCORV_CALLBACK(JobCancel);
XCORV_CALLBACK(JobPriority);
XCORV_CALLBACK(JobHold);
XCORV_CALLBACK(JobModCpus);
XCORV_CALLBACK(JobModMemory);
XCORV_CALLBACK(JobModClass);
XCORV_CALLBACK(JobModAccount);
XCORV_CALLBACK(JobModVqConnection);
XCORV_CALLBACK(JobModVqPartition);
XCORV_CALLBACK(JobModVqRotate);
XCORV_CALLBACK(JobModVqShape);
XCORV_CALLBACK(JobModVqSize);
XCORV_CALLBACK(JobModVqRequirement);
XCORV_CALLBACK(JobCkpt);
XCORV_CALLBACK(JobBind);
XCORV_CALLBACK(JobUnBind);
XCORV_CALLBACK(JobExStatus);
XCORV_CALLBACK(JobDetails);
XCORV_CALLBACK(JobExDetails);
XCORV_CALLBACK(JobStatusReport);
XCORV_CALLBACK(JobResUse);
XCORV_CALLBACK(JobStatusVQ);
XCORV_CALLBACK(JobLineSelect);
XCORV_CALLBACK(JobSetSort);
XCORV_CALLBACK(JobShowSort);
XCORV_CALLBACK(JobSelect);
XCORV_CALLBACK(JobShowQueryParms);
XCORV_CALLBACK(JobOrderUser);
XCORV_CALLBACK(JobOrderProc);
XCORV_CALLBACK(JobModify);
XCORV_CALLBACK(JobModExtWC);
XCORV_CALLBACK(JobModQSysprio);
XCORV_CALLBACK(JobMove);
XCORV_CALLBACK(UserJobDefined);
XCORV_CALLBACK(HostDetails);
XCORV_CALLBACK(HostAdapter);
XCORV_CALLBACK(HostMCMs);
XCORV_CALLBACK(HostFloatingResources);
XCORV_CALLBACK(HostResources);
XCORV_CALLBACK(HostStatusX);
XCORV_CALLBACK(HostClusters);
XCORV_CALLBACK(HostFindCM);
XCORV_CALLBACK(HostFindSchedd);
XCORV_CALLBACK(HostFindScheduler);
XCORV_CALLBACK(HostVQInfo);
XCORV_CALLBACK(HostVQDetails);
XCORV_CALLBACK(HostVQBasePartitions);
XCORV_CALLBACK(HostVQPartitions);
XCORV_CALLBACK(HostLineSelect);
XCORV_CALLBACK(MachineSetSort);
XCORV_CALLBACK(MachineShowSort);
XCORV_CALLBACK(MachineSelect);
XCORV_CALLBACK(MachineShowQueryParms);
XCORV_CALLBACK(HostStartAll);
XCORV_CALLBACK(HostControl);
XCORV_CALLBACK(HostStopAll);
XCORV_CALLBACK(HostControlClass);
XCORV_CALLBACK(HostCapture);
XCORV_CALLBACK(HostCollectData);
XCORV_CALLBACK(HostCollectResData);
XCORV_CALLBACK(HostReportData);
XCORV_CALLBACK(HostMoveSpool);
XCORV_CALLBACK(HostVersion);
XCORV_CALLBACK(HostFairShareShowALL);
XCORV_CALLBACK(tkHostFairShareShowUG);
XCORV_CALLBACK(HostFairShareSave);
XCORV_CALLBACK(HostFairShareRestore);
XCORV_CALLBACK(HostFairShareReset);
XCORV_CALLBACK(UserMachineDefined);
XCORV_CALLBACK(BuildName);
XCORV_CALLBACK(BuildCluster);
XCORV_CALLBACK(BuildScript);
XCORV_CALLBACK(Build_Dialogue_Restore);
XCORV_CALLBACK(BuildView);
XCORV_CALLBACK(BuildNum);
XCORV_CALLBACK(BuildNewJob);
XCORV_CALLBACK(BuildAdd);
XCORV_CALLBACK(BuildAddFirst);
XCORV_CALLBACK(BuildDelete);
XCORV_CALLBACK(Build_Dialogue_Clear);
XCORV_CALLBACK(Build_Dialogue_Defaults);
XCORV_CALLBACK(BuildNext);
XCORV_CALLBACK(BuildPrevious);
XCORV_CALLBACK(BuildGet);
XCORV_CALLBACK(BuildLast);
// The body of UserJobDefined: entry n of the userJob pulldown.
void user_job_defined(intptr_t n);

// The help topics the catalog has a panel for.
std::vector<int> xcorv_help_topics();

// ---- the test probe (probe.cpp): on only when XCORV_TEST_PROBE names a socket
void xcorv_probe_start(XtAppContext app, Widget top);

// ---- bounded formatting
// vsnprintf into `buf` of `size`, cut (never overflowed); answers buf.
char *xcorv_format(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

#endif
