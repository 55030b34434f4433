// The job builder: one job of one or more steps, each step one BuilderProc
// record, filled from the builder window's fields, choices and dialogs
// through the cmdSet* setters, which check the values, report problems and
// remember the doubt (found_errors) for a later save or submit.
//
// The record, the step list and the setters (bldproc.cpp) know nothing of
// the window: what a setter shows or asks of the window goes through
// `bld_ui`, which the window (builder.cpp) fills and tests replace.
#ifndef CORV_MONITOR_BUILDER_H
#define CORV_MONITOR_BUILDER_H

#include <string>
#include <vector>

#include "corv_monitor/xcorv.h"

struct EXPR;

// The text fields of a step: absent (null) or a heap copy (malloc).
// clang-format off
#define BLD_TEXT_FIELDS(X)                                                                                       \
    X(executable) X(arguments) X(environment) X(input) X(output) X(error) X(initialdir) X(requirements)          \
    X(preferences) X(submit_host) X(notify_user) X(job_name) X(step_name) X(dependency) X(shell) X(group)        \
    X(class_name) X(comment) X(account_no) X(parallel_path) X(ckpt_dir) X(ckpt_file) X(restart_from_ckpt)        \
    X(restart_on_same_nodes) X(rset) X(ckpt_execute_dir) X(vq_partition) X(vq_requirements) X(req_arch)          \
    X(req_opsys) X(req_disk) X(req_memory) X(req_large_memory) X(req_total_memory) X(req_machine)                \
    X(req_feature) X(req_pool) X(req_version) X(req_connectivity) X(req_other) X(prf_arch) X(prf_opsys)         \
    X(prf_disk) X(prf_memory) X(prf_large_memory) X(prf_total_memory) X(prf_machine) X(prf_feature)             \
    X(prf_pool) X(prf_version) X(prf_connectivity) X(prf_other) X(start_date) X(start_time) X(hold) X(restart)  \
    X(cpu_limit) X(file_limit) X(stack_limit) X(rss_limit) X(data_limit) X(as_limit) X(nproc_limit)              \
    X(memlock_limit) X(locks_limit) X(nofile_limit) X(core_limit) X(job_cpu_limit) X(wall_clock_limit)           \
    X(job_type) X(node_usage) X(tasks_per_node) X(total_tasks) X(task_geometry) X(blocking) X(mpi_network)       \
    X(mpi_type) X(mpi_usage) X(mpi_mode) X(mpi_comm_level) X(mpi_instances) X(mpi_rcxtblocks) X(kemu_network)   \
    X(kemu_type) X(kemu_usage) X(kemu_mode) X(kemu_comm_level) X(kemu_instances) X(kemu_rcxtblocks)              \
    X(resources) X(ckpt_time_limit) X(image_size) X(bulkxfer) X(env_copy) X(cluster_list) X(vq_req_memory)      \
    X(vq_requirement) X(smt)
// clang-format on

// The integer fields with their empty values.
// clang-format off
#define BLD_INT_FIELDS(X)                                                                                        \
    X(notification, 0) X(user_priority, -1) X(number, 0) X(large_page, 0) X(mcm_allocation, -1)                 \
    X(mcm_memory, -1) X(mcm_sni, -1) X(vq_size, 0) X(vq_shape_x, 0) X(vq_shape_y, 0) X(vq_shape_z, 0)          \
    X(vq_connection, 0) X(vq_rotate, 0) X(coschedule, 0) X(checkpoint, 0) X(job_type_code, 0) X(min_nodes, -1) \
    X(max_nodes, -1) X(blocking_type, 0) X(node_model, 0) X(vq_request, 0) X(mpi_kemu, 0)
// clang-format on

struct BuilderProc {
#define BLD_DECLARE_TEXT(f) char *f;
#define BLD_DECLARE_INT(f, empty) int f;
    BLD_TEXT_FIELDS(BLD_DECLARE_TEXT)
    BLD_INT_FIELDS(BLD_DECLARE_INT)
#undef BLD_DECLARE_TEXT
#undef BLD_DECLARE_INT
    // "local,remote" entries; the arrays have room for `*_slots` entries.
    int cluster_output_count, cluster_output_slots;
    char **cluster_output_files;
    int cluster_input_count, cluster_input_slots;
    char **cluster_input_files;
    // First step only: the job command file's other lines, each ending in
    // a newline.
    std::vector<std::string> *script_lines;
    BuilderProc *next, *previous;
};

// ---- the step list
extern BuilderProc *First_Proc;
extern BuilderProc *BuilderProcs;  // the step shown; every setter works on it
extern int Step_Num, Total_Num_Steps;
extern int found_errors;
extern int saw_XEMSG089, saw_XEMSG181, saw_XEMSG182, saw_XEMSG192, saw_XEMSG103, saw_XINFO125, saw_XEMSG117,
    saw_XEMSG118, saw_NO_CKPT_FILE;
// The rows of the cluster file dialogues (and the first room of a step's
// cluster file arrays).
extern int cluster_infile_slots, cluster_outfile_slots;
// Adapter clauses of the requirements being read, and the conversions.
extern int found_adapter, conv_adapter, conv_ztl_user;

// A new zero-filled step, initialised.
BuilderProc *bld_new_proc();
void Init_Proc(BuilderProc *p);
// Releases what a step owns (not its links, not its script lines) and
// initialises it.
void bld_free_members(BuilderProc *p);
void bld_free_proc(BuilderProc *p);
// A new step that takes the radio values of `from`; previous = from.
BuilderProc *create_next_proc(BuilderProc *from);
// The first step alone, emptied, with its job type stored again; also
// creates the first step when there is none.
void fresh_procs();
// The record side of the step operations (the window clears and shows).
void bld_link_after_shown();  // Add a Step
void bld_link_first();        // Add a First Step
void bld_unlink_shown();      // the delete, after its question
void bld_clear_shown();       // Clear Fields
// Moves the shown step to step n (1-based); 0 when n is out of range.
int bld_go_to(int n);
void bld_reset_latches();

// ---- what the setters ask of the window
struct BuilderUi {
    // A dialogue: kind 0 error ("Error"), 1 information ("Information");
    // `over` is the dialog opened first ("nodes", "ckpt", "vq",
    // "requirements", "preferences", "resources", "network", "tgeometry";
    // null: the builder window).
    void (*dialog)(int kind, const char *over, const char *name, const char *message, int help);
    // The text of a field of the window ("min_nodes", "max_nodes",
    // "total_tasks", "blocking"); "" when it is empty or not built.
    std::string (*field)(const char *name);
    // Makes a part of the window usable or not: "MCMopts_Choice",
    // "MPI_Level", "MPI_RcxtBlocks", "KEMU_Level", "KEMU_RcxtBlocks".
    void (*sensitize)(const char *what, int on);
    // The checkpoint rules after a checkpoint value changed.
    void (*manage_ckpt)();
    // 1 when a network statement is set in the Network dialog.
    int (*net_set)();
    // The main field and the cluster file dialogue follow the step's
    // entries (0 input, 1 output; plus 2 when the first entry was removed
    // and the others moved up): the dialogue's first row, or all its rows.
    void (*cluster_files_changed)(int output);
    // The submit window's cluster choice follows the job's cluster list.
    void (*cluster_list_changed)(const char *list);
    // Opens a dialog of the builder ("ckpt", "vq"); may be null.
    void (*open_dialog)(const char *name);
    // A question dialogue over the builder window, `button` on its OK;
    // `answer` gets `data` and 1 (OK) or 0 (Cancel). May be null: no
    // answer comes.
    void (*question)(const char *name, const char *message, const char *button,
                     void (*answer)(void *data, int yes), void *data);
};
extern BuilderUi bld_ui;
// The builder's do-nothing defaults (no window).
BuilderUi bld_ui_none();

// A catalog text with its arguments (growable, never cut).
std::string bld_cat_text(int set, int number, const char *def, ...) __attribute__((format(printf, 3, 4)));

// ---- setters: plain
typedef void (*BldTextSetter)(const char *v);
typedef void (*BldIntSetter)(int v);
// clang-format off
#define BLD_PLAIN_SETTERS(X)                                                                                     \
    X(cmdSetExecutable, executable) X(cmdSetParameters, arguments) X(cmdSetStdin, input)                       \
    X(cmdSetStdout, output) X(cmdSetStderr, error) X(cmdSetEnvironment, environment) X(cmdSetShell, shell)     \
    X(cmdSetGroup, group) X(cmdSetClass, class_name) X(cmdSetStepName, step_name)                              \
    X(cmdSetDependency, dependency) X(cmdSetComment, comment) X(cmdSetNotifyUser, notify_user)                 \
    X(cmdSetAccountNo, account_no) X(cmdSetStartDate, start_date) X(cmdSetStartTime, start_time)               \
    X(cmdSetHold, hold) X(cmdSetResources, resources) X(cmdSetParPath, parallel_path)                          \
    X(cmdSetSubmitHost, submit_host) X(cmdSetCpuLimit, cpu_limit) X(cmdSetFileLimit, file_limit)               \
    X(cmdSetStackLimit, stack_limit) X(cmdSetRssLimit, rss_limit) X(cmdSetDataLimit, data_limit)               \
    X(cmdSetAsLimit, as_limit) X(cmdSetNprocLimit, nproc_limit) X(cmdSetMemlockLimit, memlock_limit)           \
    X(cmdSetLocksLimit, locks_limit) X(cmdSetNofileLimit, nofile_limit) X(cmdSetCoreLimit, core_limit)         \
    X(cmdSetJobCPULimit, job_cpu_limit) X(cmdSetWallClockLimit, wall_clock_limit)                              \
    X(cmdSetCkptExecDir, ckpt_execute_dir) X(cmdSetCkptLimit, ckpt_time_limit) X(cmdSetMPINetType, mpi_type)  \
    X(cmdSetKEMUNetType, kemu_type)
// clang-format on
// clang-format off
#define BLD_PART_SETTERS(X)                                                                                      \
    X(cmdSetReqArchitecture, req_arch) X(cmdSetReqOpSys, req_opsys) X(cmdSetReqDisk, req_disk)                 \
    X(cmdSetReqMemory, req_memory) X(cmdSetReqLargeMemory, req_large_memory)                                   \
    X(cmdSetReqTotalMemory, req_total_memory) X(cmdSetReqMachine, req_machine)                                 \
    X(cmdSetReqFeature, req_feature) X(cmdSetReqPool, req_pool) X(cmdSetReqCV_Version, req_version)            \
    X(cmdSetReqConnectivity, req_connectivity) X(cmdSetPrfArchitecture, prf_arch) X(cmdSetPrfOpSys, prf_opsys) \
    X(cmdSetPrfDisk, prf_disk) X(cmdSetPrfMemory, prf_memory) X(cmdSetPrfLargeMemory, prf_large_memory)        \
    X(cmdSetPrfTotalMemory, prf_total_memory) X(cmdSetPrfMachine, prf_machine)                                 \
    X(cmdSetPrfFeature, prf_feature) X(cmdSetPrfPool, prf_pool) X(cmdSetPrfCV_Version, prf_version)            \
    X(cmdSetPrfConnectivity, prf_connectivity)
// clang-format on
#define BLD_DECLARE_SETTER(name, field) void name(const char *v);
BLD_PLAIN_SETTERS(BLD_DECLARE_SETTER)
BLD_PART_SETTERS(BLD_DECLARE_SETTER)
#undef BLD_DECLARE_SETTER

// ---- setters: choices
void cmdSetNotification(int v);
void cmdSetCheckpoint(int v);
void cmdSetRestart(int v);
void cmdSetRestartCkpt(int v);
void cmdSetSameNodes(int v);
void cmdSetJobType(int v);
void cmdSetNodeModel(int v);
void cmdSetBlocking(int v);
void cmdSetLargePage(int v);
void cmdSetNetMPI_KEMU(int v);
void cmdSetNetUsage1(int v);
void cmdSetNetMode1(int v);
void cmdSetNetSClass1(int v);
void cmdSetMcm(int v);
void cmdSetCoschedule(int v);
void cmdSetVQRequest(int v);
void cmdSetVQConnection(int v);
void cmdSetVQRotate(int v);

// ---- setters with checks
void cmdSetPriority(const char *v);
void cmdSetNumber(const char *v);
void cmdSetImageSize(const char *v);
void cmdSetWorkdir(const char *v);
void cmdSetJobName(const char *v);
void cmdSetBulkXfer(const char *v);
void cmdSetCopyEnv(const char *v);
void cmdSetNodeUsage(const char *v);
void cmdSetSMT(const char *v);
void cmdSetRset(const char *v);
void cmdSetMinNode(const char *v);
void cmdSetMaxNode(const char *v);
void cmdSetTasksPerNode(const char *v);
void cmdSetTotalTasks(const char *v);
void cmdSetBlockingInteger(const char *v);
void cmdSetTaskGeometry(const char *v);
void cmdSetCkptFile(const char *v);
void cmdSetCkptDir(const char *v);
void cmdSetRequirement(const char *v);
void cmdSetPreference(const char *v);
void cmdSetNet(const char *v);
void cmdClearNet(const char *v);
void cmdSetNetUsage(const char *v);
void cmdSetNetMode(const char *v);
void cmdSetNetSClass(const char *v);
void cmdSetMpiInstances(const char *v);
void cmdSetKemuInstances(const char *v);
void cmdSetMpiRcxtBlocks(const char *v);
void cmdSetKemuRcxtBlocks(const char *v);
void cmdSetClusterOut(const char *v);
void cmdSetClusterIn(const char *v);
void cmdSetCluster(const char *v);
void cmdSetVQSize(const char *v);
void cmdSetVQShape(const char *v);
void cmdSetVQPartition(const char *v);
void cmdSetVQReqMemory(const char *v);
void cmdSetVQRequirement(const char *v);
// The full checkpoint path of a directory and a file; "" when the file is
// absent or empty.
std::string cmdCheckCkptFileDir(const char *dir, const char *file);
// The rows of a cluster file dialogue (local, remote) into the shown step:
// 0, or the 1-based number of a row with only one of its paths.
int bld_store_cluster_rows(const std::vector<std::pair<std::string, std::string>> &rows, int output);

// The cluster selection's answer: the names of the toggles that are on,
// each followed by a blank; "any" alone when it is on.
std::string bld_cluster_choice(const std::vector<std::pair<std::string, bool>> &toggles);

// ---- checks and conversions of the dialogs
// The task geometry check: the catalog number of the first rule broken
// (0: acceptable) with its message in `message`.
int bld_geometry_problem(const char *text, std::string *message);
// 0 or -1; unless quiet, the first problem in an error dialog over the
// Nodes dialog, found_errors set.
int build_check_geometry(BuilderProc *step, const char *text, int quiet);
// The custom geometry editor's Save over its rows: 0 with the geometry
// text, or the catalog number of the problem with its message.
int bld_compose_geometry(const std::vector<std::string> &rows, std::string *geometry, std::string *message);

// Expression form check: 0, 4 (unsupported form) or 16 (unknown keyword);
// counts adapter clauses in found_adapter.
int display_requirements(const EXPR *expr);
// The keyword the builder can take apart, or null.
const char *bld_known_keyword(const char *lowered);
// mode 1 requirements, 0 preferences, 2 Vel Quon; show 1 also fills the
// dialog fields (through `bld_part_shown`).
// The help topics the builder's rows name, each once.
std::vector<int> bld_help_topics();
void build_parse_requirements(const EXPR *expr, int mode, int show);
// One operator of that walk: pops the value and the keyword (or the
// expression so far), acts on the keyword, pushes "(left op right)" and
// answers its text; with a null stack it empties the accumulators of the
// keywords that may come more than once and answers null.
struct ExprStack;
const char *build_CreateSubExpr(const char *op, ExprStack *stack, int mode, int show);
extern void (*bld_part_shown)(int mode, const char *keyword, const char *value);
char *build_strip_set(char *text);

// The resources statement from the dialog's rows (name as the row is
// named, text as typed): 0 with the statement, or -1 with the message.
int bld_compose_resources(const std::vector<std::pair<std::string, std::string>> &rows,
                          std::string *statement, std::string *message);
// Fills `values` (one per configured resource, in builder_info's order)
// from a statement; 0, or -1 after logging the first error.
int build_restore_resources(const char *statement, std::vector<std::string> *values);

// A network statement value into the step (protocol 0 MPI, 1 KEMU); with
// `show` the dialog follows through `bld_network_shown`.
void build_set_network(int protocol, const char *value, const char *file, int show);
extern void (*bld_network_shown)(int protocol, const char *what, const char *value);
// The requirements adapter's device ("tgw0" ...), "" for ztl_user, null
// when not recognised.
const char *bld_adapter_device(const char *adapter);
void build_adapter_to_network(const char *adapter);

// ---- the job command file: writing, submitting, viewing (bldsave.cpp,
// bldscript.cpp)
// "(Name == \"w\")" forms of a blank-separated list (Machine: one set);
// "(Name == w)" forms. Heap texts (free).
char *cmdStringToSet(const char *values, const char *name);
char *cmdStringToReqPref(const char *values, const char *name);
// The shown step's vq_requirements from its two parts.
void set_vq_proc();
// The requirements (1) or preferences (0) expression of a step's parts;
// "" when no part is set.
std::string bld_compose_expression(const BuilderProc *p, int requirements);
// The whole job as a job command file; `executable` is set when a step
// wrote its checkpoint-file lines.
std::string bld_job_text(int *executable);
// quiet 0: the user's Save; 1: an internal save.
void cmdSaveJob(const char *path, int quiet);
// Writes the job into a file opened for it; 0, or -1 after 2539-102.
int bld_save_to(int fd, const char *path, int quiet);
// The builder's Submit: a fresh /tmp/RAV<pid>.<n>.cmd, submitted and removed.
void cmdBuildJob();
// Creates the next free /tmp/RAV<pid>.<n>.cmd (0600, never through a
// link): its name, the open file in *fd (-1 after 2539-101).
std::string bld_submit_file(int *fd);
// Hands a written submit file to cvsubmit, which removes it at the end.
void bldReallySubmit(const char *name);
// A typed text (through the script temporary) or a file as lines, each
// with its newline; null-terminated heap array (free_strings), or null.
char **cmdReadScriptFile(const char *path, const char *text, int length);
char **cmdViewJob(const char *path);
// The script temporary, open for the run and without a name (-1 until the
// first typed text).
int bld_script_fd();
// Closes the script window when it is open (the builder's Close).
void bld_close_script();

// The builder window (builder.cpp).
extern Widget job_build_window;
// The text of a main field of the window ("Executable"); "" when not built.
std::string bld_field_text(const char *row);
// What Save offers: the last file, else "<Executable>.cmd", else "".
std::string bld_save_default();
void Build_Dialogue_Save(Widget, XtPointer, XtPointer);
// The builder window's question dialogue (bld_ui.question): every way it
// closes answers once, a close by the window manager as Cancel.
void bld_ask(const char *name, const char *message, const char *button, void (*answer)(void *data, int yes),
             void *data);
void Build_Dialogue_Submit(Widget, XtPointer, XtPointer);
void bldManageCkpt();
int press_enter();
void Builder_Clear();
void Set_Fields();
void set_toggles();
void set_default_toggles();
// The question of what the requirements adapter "ztl_user" becomes.
void build_confirm_ztl_user();

// ---- the job command file reader (bldread.cpp)
// The last file saved or opened; the default of Save and Restore.
extern char *keep_fileid;
// The first step's script lines from a file: 1, or 0 when it cannot be read.
int cmdGetScript(const char *path);
// What the window does around a read.
struct BuilderReadUi {
    void (*clear)();                     // empties the window's fields before a read
    void (*shown)(int defaults);         // shows the shown step and collects its fields
    void (*ztl_user)();                  // asks what the requirements adapter "ztl_user" becomes
    void (*error)(const char *message);  // an error dialogue over the builder window
};
extern BuilderReadUi bld_read_ui;
BuilderReadUi bld_read_ui_none();
// The keyword index over the library's keytab: the code of a job command
// file keyword (lower case) or of an NQS option (nqs 1); unknown keywords
// get RAVLIN_KEYTAB_SIZE + 100.
int build_keyword_code(const char *keyword, int nqs);
int build_ravlin_kwd_compare(const void *a, const void *b);
// defaults 0: the job becomes the file's (one step per "queue"); 1: the
// skeleton's keywords fill the shown step. 1 on success, 0 on failure.
int build_restore(const char *path, int defaults);
// The skeleton file of the skelfile resource into the shown step: 1, or 0
// (after 2539-144) when there is none or it cannot be read.
int bld_read_skeleton();
// The cluster selection over `parent`; its OK hands the chosen list on.
void bld_open_cluster_select(Widget parent, void (*answer)(const char *));
// The builder's Submit button after the job's cluster list changed.
void bldJobSubmitCluster(const char *list);
// The Submit a Job window's title after its cluster choice changed.
void bldSubmitCluster(const char *list);
void build_chdir(const char *path);
// The builder's Open: the file read, remembered in keep_fileid; an error
// dialogue when it cannot be read.
void read_input_file(const char *path);

#endif
