// The job builder's record side: the step records and their list, and the
// setters through which every value reaches the shown step. What a setter
// shows or asks of the window goes through `bld_ui`.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "corv_monitor/builder.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"

// Head of the doubly linked step list. It also carries the data of the whole job, so whatever
// replaces the head has to take that data over with move_job_data.
BuilderProc *First_Proc = nullptr;
// The step the window shows, a pointer into the list and not a second list. Null means that no
// list has been set up yet; shown() then builds one.
BuilderProc *BuilderProcs = nullptr;
// Step_Num is the position of BuilderProcs counted from 1, and Total_Num_Steps is the length of
// the list. Code that moves the pointer or links a step has to adjust these in the same breath,
// since bld_go_to walks by the difference and trusts them not to run off the list.
int Step_Num = 1, Total_Num_Steps = 1;
// Raised to 1 by setters that meet a bad value. The code here does not lower it again, so a caller
// that wants a result for one pass has to clear it first.
int found_errors = 0;
// Latches, one per message: a dialog shows only while its latch is 0 and sets it, so several
// setters run in a row do not repeat the same dialog. bld_reset_latches arms them again.
int saw_XEMSG089 = 0, saw_XEMSG181 = 0, saw_XEMSG182 = 0, saw_XEMSG192 = 0, saw_XEMSG103 = 0,
    saw_XINFO125 = 0, saw_XEMSG117 = 0, saw_XEMSG118 = 0, saw_NO_CKPT_FILE = 0;
// Number of entries a step's cluster file array gets when it is first allocated.
// bld_store_cluster_rows raises the value when a dialogue needs more rows, so steps allocated
// later start with the larger size.
int cluster_infile_slots = 10, cluster_outfile_slots = 10;
int found_adapter = 0, conv_adapter = 0, conv_ztl_user = 0;

namespace {

void no_dialog(int, const char *, const char *, const char *, int) {}
std::string no_field(const char *) { return ""; }
void no_sensitize(const char *, int) {}
void no_action() {}
int no_net() { return 0; }
void no_files(int) {}
void no_list(const char *) {}

}  // namespace

BuilderUi bld_ui_none() {
    // The members are filled by position, so the order has to follow BuilderUi. The last two stay
    // null, and the setters here do not call them.
    return BuilderUi{no_dialog, no_field, no_sensitize, no_action, no_net,
                     no_files,  no_list,  nullptr,      nullptr};
}
BuilderUi bld_ui = bld_ui_none();

// Formats a catalog message into a string of exactly the needed length. The catalog's text is
// itself the format, so a translation has to keep the conversions of the default, such as %1$s,
// with the same types.
std::string bld_cat_text(int set, int number, const char *def, ...) {
    const char *fmt = xcorv_catgets(catd, set, number, def);
    va_list ap, copy;
    va_start(ap, def);
    // Measuring consumes an argument list, so the first vsnprintf works on a copy and ap is still
    // unread for the second.
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out(n > 0 ? size_t(n) : 0, '\0');
    // The size n + 1 leaves room for the terminating null, which lands on the string's own
    // terminator. A failed measurement gives a negative n, and the result is then empty.
    if (n > 0) vsnprintf(&out[0], size_t(n) + 1, fmt, ap);
    va_end(ap);
    return out;
}

namespace {

void error_dialog(const char *over, const std::string &message, int help) {
    bld_ui.dialog(0, over, "error", message.c_str(), help);
}

// The copy comes from malloc because the step's text fields are released with free; memory from
// new would not match.
char *dup_text(const char *v) {
    if (!v) return nullptr;
    size_t n = strlen(v) + 1;
    char *p = static_cast<char *>(malloc(n));
    memcpy(p, v, n);
    return p;
}

// The field's old text goes; a present, non-empty text is stored as a copy.
void set_string(char **field, const char *v) {
    // The old text is released before v is read, so v must not point into *field.
    free(*field);
    *field = v && *v ? dup_text(v) : nullptr;
}

// The same, but an empty text is stored too.
void set_copy(char **field, const char *v) {
    // An empty v is kept as "" here, so a reader can tell a field that was set to nothing from one
    // that was not set at all, which is null.
    free(*field);
    *field = v ? dup_text(v) : nullptr;
}

bool empty(const char *v) { return !v || !*v; }

std::string lowered(const char *v) {
    std::string s = v ? v : "";
    for (char &c : s) c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Takes the leading decimal number and ignores what follows: "12abc" gives 12. Text without a
// number gives 0, the same as a real zero, so callers that care have to look at the text as well.
long int_value(const char *v) { return v ? strtol(v, nullptr, 10) : 0; }

// A field of the window that holds a number: true with its value.
bool field_number(const char *name, long *value) {
    std::string t = bld_ui.field(name);
    // A blank field is no number and leaves *value untouched, as does text without leading digits.
    // "12 nodes" counts as 12.
    size_t b = t.find_first_not_of(" \t");
    if (b == std::string::npos) return false;
    char *end = nullptr;
    long n = strtol(t.c_str() + b, &end, 10);
    if (end == t.c_str() + b) return false;
    *value = n;
    return true;
}

// Entry point to the list for the setters: after it both BuilderProcs and First_Proc are set,
// since fresh_procs assigns them together. That is why some functions call it only for its effect
// before they use First_Proc.
BuilderProc *shown() {
    if (!BuilderProcs) fresh_procs();
    return BuilderProcs;
}

}  // namespace

// ---------------------------------------------------------------- records

void Init_Proc(BuilderProc *p) {
// The field lists in the header drive both this reset and the release in bld_free_members, so a
// member added to the list is handled in both places. Text pointers are overwritten without being
// freed here; the record must be zeroed or already released, or its texts leak.
#define BLD_INIT_TEXT(f) p->f = nullptr;
#define BLD_INIT_INT(f, e) p->f = e;
    BLD_TEXT_FIELDS(BLD_INIT_TEXT)
    BLD_INT_FIELDS(BLD_INIT_INT)
#undef BLD_INIT_TEXT
#undef BLD_INIT_INT
    for (int i = 0; i < p->cluster_output_slots && p->cluster_output_files; ++i) {
        free(p->cluster_output_files[i]);
        p->cluster_output_files[i] = nullptr;
    }
    for (int i = 0; i < p->cluster_input_slots && p->cluster_input_files; ++i) {
        free(p->cluster_input_files[i]);
        p->cluster_input_files[i] = nullptr;
    }
    p->cluster_output_count = 0;
    p->cluster_input_count = 0;
}

BuilderProc *bld_new_proc() {
    // The zeroed memory matters: Init_Proc reads the cluster file pointers and slot counts before
    // anything has set them, and null with 0 makes its loops do nothing.
    BuilderProc *p = static_cast<BuilderProc *>(calloc(1, sizeof(BuilderProc)));
    Init_Proc(p);
    return p;
}

// Releases what the record owns except script_lines and returns it to its initial state, ready for
// use again. The script lines belong to the job, so bld_free_proc and fresh_procs delete them
// separately.
void bld_free_members(BuilderProc *p) {
#define BLD_FREE_TEXT(f) free(p->f);
    BLD_TEXT_FIELDS(BLD_FREE_TEXT)
#undef BLD_FREE_TEXT
    for (char **files : {p->cluster_output_files, p->cluster_input_files}) {
        // If both arrays are null this picks the output slots for each pass, which does no harm
        // because the loop also requires files to be non-null.
        int slots = files == p->cluster_output_files ? p->cluster_output_slots : p->cluster_input_slots;
        for (int i = 0; files && i < slots; ++i) free(files[i]);
        free(files);
    }
    // This has to come before Init_Proc, which would otherwise walk the arrays just freed.
    p->cluster_output_files = p->cluster_input_files = nullptr;
    p->cluster_output_slots = p->cluster_input_slots = 0;
    Init_Proc(p);
}

void bld_free_proc(BuilderProc *p) {
    if (!p) return;
    bld_free_members(p);
    delete p->script_lines;
    free(p);
}

namespace {

// The radio values a new step takes from another.
void take_radio_values(BuilderProc *to, const BuilderProc *from) {
    // Numbers are assigned, but texts go through set_string so that each step owns its own copy
    // and either one can be freed first.
    to->notification = from->notification;
    to->checkpoint = from->checkpoint;
    set_string(&to->restart, from->restart);
    set_string(&to->restart_from_ckpt, from->restart_from_ckpt);
    set_string(&to->restart_on_same_nodes, from->restart_on_same_nodes);
    to->coschedule = from->coschedule;
    to->job_type_code = from->job_type_code;
    set_string(&to->job_type, from->job_type);
}

// The job's own data, which only the first step carries (the job name,
// the cluster list and the script lines), goes from one step to another.
void move_job_data(BuilderProc *to, BuilderProc *from) {
    // The pointers change hands without a copy. Each source pointer is cleared, so freeing the old
    // step afterwards does not release data the new first step now holds.
    free(to->job_name);
    to->job_name = from->job_name;
    from->job_name = nullptr;
    free(to->cluster_list);
    to->cluster_list = from->cluster_list;
    from->cluster_list = nullptr;
    delete to->script_lines;
    to->script_lines = from->script_lines;
    from->script_lines = nullptr;
}

}  // namespace

// Makes a step that points back to from, which must not be null. The step is not yet in the list:
// from->next is unchanged, and the caller does the splicing, as bld_link_after_shown shows.
BuilderProc *create_next_proc(BuilderProc *from) {
    BuilderProc *p = bld_new_proc();
    take_radio_values(p, from);
    p->previous = from;
    p->next = nullptr;
    return p;
}

// Reduces the job to one empty step, reusing the head record and keeping its job type. It also
// creates the list when there is none, which is how shown() gets its first step.
void fresh_procs() {
    if (!First_Proc) First_Proc = bld_new_proc();
    BuilderProc *last = First_Proc;
    while (last->next) last = last->next;
    // Steps are freed from the tail towards the head. The previous link is read before the record
    // is freed, and the head itself is not freed.
    while (last != First_Proc) {
        BuilderProc *prev = last->previous;
        bld_free_proc(last);
        last = prev;
    }
    // The type is read before bld_free_members resets it and is put back by cmdSetJobType at the
    // end.
    int type = First_Proc->job_type_code;
    delete First_Proc->script_lines;
    First_Proc->script_lines = nullptr;
    First_Proc->next = First_Proc->previous = nullptr;
    bld_free_members(First_Proc);
    Total_Num_Steps = Step_Num = 1;
    // BuilderProcs must be set before cmdSetJobType, because that setter calls shown(), which
    // would enter fresh_procs again while the pointer is null.
    BuilderProcs = First_Proc;
    cmdSetJobType(type);
}

// Inserts a step after the shown one and shows it. With step 2 of 3 shown, the new step becomes 3,
// the old step 3 becomes 4 and the total is 4.
void bld_link_after_shown() {
    BuilderProc *cur = shown();
    BuilderProc *p = create_next_proc(cur);
    // The new step gets its forward link before cur->next is overwritten; the other way round the
    // rest of the list would be lost.
    p->next = cur->next;
    if (cur->next) cur->next->previous = p;
    cur->next = p;
    BuilderProcs = p;
    ++Step_Num;
    ++Total_Num_Steps;
}

// Puts a new step in front of the list and shows it. The job's own data moves to it, so the rule
// that the head carries them still holds, while the old head keeps its step values.
void bld_link_first() {
    shown();
    BuilderProc *p = bld_new_proc();
    take_radio_values(p, First_Proc);
    move_job_data(p, First_Proc);
    p->next = First_Proc;
    First_Proc->previous = p;
    First_Proc = p;
    BuilderProcs = p;
    Step_Num = 1;
    ++Total_Num_Steps;
}

// Removes the shown step and frees it. The step before it is shown next, or the new head if the
// first was removed: deleting step 3 of 4 shows step 2 of 3. A job keeps at least one step, so
// deleting the last remaining one only empties it.
void bld_unlink_shown() {
    BuilderProc *cur = shown();
    if (Total_Num_Steps <= 1) {
        fresh_procs();
        return;
    }
    if (cur == First_Proc) {
        First_Proc = cur->next;
        First_Proc->previous = nullptr;
        // This must happen before cur is freed below, since the job name, cluster list and script
        // lines would go with it.
        move_job_data(First_Proc, cur);
        BuilderProcs = First_Proc;
        Step_Num = 1;
    } else {
        cur->previous->next = cur->next;
        if (cur->next) cur->next->previous = cur->previous;
        BuilderProcs = cur->previous;
        --Step_Num;
    }
    --Total_Num_Steps;
    bld_free_proc(cur);
}

// Empties the shown step without taking it out of the list. The links are saved across the reset
// and put back, and the job type survives. The setters then give the radio values their starting
// choices and let the window follow where a setter calls bld_ui.
void bld_clear_shown() {
    BuilderProc *cur = shown();
    int type = cur->job_type_code;
    BuilderProc *next = cur->next, *prev = cur->previous;
    bld_free_members(cur);
    cur->next = next;
    cur->previous = prev;
    cmdSetJobType(type);
    cmdSetNotification(1);
    cmdSetCheckpoint(0);
    cmdSetRestart(0);
    cmdSetRestartCkpt(-1);
    cmdSetSameNodes(-1);
    cmdSetBlocking(1);
    cmdSetNodeModel(0);
    cmdSetCoschedule(0);
}

// Shows step n, counted from 1, by walking from the current step in either direction. A number
// outside 1 to Total_Num_Steps returns 0 and leaves the shown step alone.
int bld_go_to(int n) {
    shown();
    if (n < 1 || n > Total_Num_Steps) return 0;
    while (Step_Num > n) {
        BuilderProcs = BuilderProcs->previous;
        --Step_Num;
    }
    while (Step_Num < n) {
        BuilderProcs = BuilderProcs->next;
        ++Step_Num;
    }
    return 1;
}

// Call this before a new round of checks, so that each dialog can appear once more. found_errors
// is not a latch and keeps its value.
void bld_reset_latches() {
    saw_XEMSG089 = saw_XEMSG181 = saw_XEMSG182 = saw_XEMSG192 = saw_XEMSG103 = saw_XINFO125 = saw_XEMSG117 =
        saw_XEMSG118 = 0;
}

// ---------------------------------------------------------------- plain setters

#define BLD_DEFINE_PLAIN(name, field) \
    void name(const char *v) { set_string(&shown()->field, v); }
// The two lists differ only in how they treat empty text: a plain setter turns "" into null, a
// part setter stores it as "".
#define BLD_DEFINE_PART(name, field) \
    void name(const char *v) { set_copy(&shown()->field, v); }
BLD_PLAIN_SETTERS(BLD_DEFINE_PLAIN)
BLD_PART_SETTERS(BLD_DEFINE_PART)
#undef BLD_DEFINE_PLAIN
#undef BLD_DEFINE_PART

// ---------------------------------------------------------------- choice setters

void cmdSetNotification(int v) {
    if (v >= 0 && v <= 4) shown()->notification = v;
}

// The choice is stored before manage_ckpt is called, so the window's handler can already read the
// new value from the step. cmdSetRestartCkpt keeps the same order.
void cmdSetCheckpoint(int v) {
    shown()->checkpoint = v;
    bld_ui.manage_ckpt();
}

void cmdSetRestart(int v) { set_string(&shown()->restart, v ? "yes" : "no"); }

// Three states: -1 clears the field to null, meaning no choice was made, 0 stores "no" and any
// other value "yes". cmdSetSameNodes uses the same coding.
void cmdSetRestartCkpt(int v) {
    set_string(&shown()->restart_from_ckpt, v == -1 ? nullptr : v ? "yes" : "no");
    bld_ui.manage_ckpt();
}

void cmdSetSameNodes(int v) {
    set_string(&shown()->restart_on_same_nodes, v == -1 ? nullptr : v ? "yes" : "no");
}

// Keeps a number and a word for the same choice; code elsewhere here tests the number, for example
// 2 for VelQuon. A code outside 0 to 3 is stored too but leaves the word as it was.
void cmdSetJobType(int v) {
    static const char *names[] = {"serial", "parallel", "VelQuon", "MPICH"};
    BuilderProc *p = shown();
    if (v >= 0 && v <= 3) set_string(&p->job_type, names[v]);
    p->job_type_code = v;
}

void cmdSetNodeModel(int v) { shown()->node_model = v; }

// The radio numbers are not stored one to one: choice 1 becomes blocking_type 0, while 2 and 3 are
// kept as they are. Type 2 is the one for which cmdSetBlockingInteger insists on a value. Other
// numbers are ignored.
void cmdSetBlocking(int v) {
    if (v == 1)
        shown()->blocking_type = 0;
    else if (v == 2 || v == 3)
        shown()->blocking_type = v;
}

void cmdSetLargePage(int v) { shown()->large_page = v; }
void cmdSetNetMPI_KEMU(int v) { shown()->mpi_kemu = v; }

// One numbering covers both protocols: 0 and 1 belong to MPI, 2 and 3 to KEMU. Thus 3 stores
// usage[1], "not_shared", for KEMU.
void cmdSetNetUsage1(int v) {
    static const char *usage[] = {"shared", "not_shared"};
    if (v == 0 || v == 1)
        set_string(&shown()->mpi_usage, usage[v]);
    else if (v == 2 || v == 3)
        set_string(&shown()->kemu_usage, usage[v - 2]);
}

void cmdSetNetMode1(int v) {
    static const char *mode[] = {"IP", "US"};
    if (v == 0 || v == 1) {
        set_string(&shown()->mpi_mode, mode[v]);
        // Level and rCxt blocks can be edited only while the mode is US, which is choice 1 for MPI
        // and 3 for KEMU.
        bld_ui.sensitize("MPI_Level", v == 1);
        bld_ui.sensitize("MPI_RcxtBlocks", v == 1);
    } else if (v == 2 || v == 3) {
        set_string(&shown()->kemu_mode, mode[v - 2]);
        bld_ui.sensitize("KEMU_Level", v == 3);
        bld_ui.sensitize("KEMU_RcxtBlocks", v == 3);
    }
}

void cmdSetNetSClass1(int v) {
    static const char *level[] = {"low", "average", "high"};
    if (v >= 0 && v <= 2)
        set_string(&shown()->mpi_comm_level, level[v]);
    else if (v >= 3 && v <= 5)
        set_string(&shown()->kemu_comm_level, level[v - 3]);
}

// Three groups of radio buttons share the numbers 0 to 7, and the range decides which field is
// meant. The number is stored without subtracting the start of its group, so the second group
// holds 3 to 5 and the third 6 or 7.
void cmdSetMcm(int v) {
    BuilderProc *p = shown();
    if (v >= 0 && v <= 2)
        p->mcm_memory = v;
    else if (v >= 3 && v <= 5)
        p->mcm_sni = v;
    else if (v == 6 || v == 7)
        p->mcm_allocation = v;
}

void cmdSetCoschedule(int v) { shown()->coschedule = v; }
void cmdSetVQRequest(int v) { shown()->vq_request = v; }
void cmdSetVQConnection(int v) { shown()->vq_connection = v; }
void cmdSetVQRotate(int v) { shown()->vq_rotate = v; }

// ---------------------------------------------------------------- setters with checks

void cmdSetPriority(const char *v) {
    if (empty(v)) return;
    BuilderProc *p = shown();
    long n = int_value(v);
    if (n >= 1 && n <= 100) {
        p->user_priority = int(n);
        return;
    }
    if (n > 100) {
        xcorv_dprintf(
            D_ALWAYS | D_NLS, catd,
            CV_CAT(33, 177, "2539-069 The maximum value for user priority, 100, is used instead of %1$s\n"),
            v);
        p->user_priority = 100;
        return;
    }
    // int_value gives 0 for text without a number too, so a zero counts only if the text consists
    // of blanks, signs and zeros. "00" is accepted as 0, while "abc" goes on to the error message.
    if (n == 0 && strspn(v, " +-0") == strlen(v)) {
        p->user_priority = 0;
        return;
    }
    xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                  CV_CAT(33, 175, "2539-067 User priority, %1$s, is not valid.  It is ignored.\n"), v);
    // A negative stored priority means none was set. A bad value is an error only in that case;
    // otherwise the earlier priority stays in force.
    if (p->user_priority >= 0)
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 176, "2539-068 Previously set user priority value, %1$ld, is used.\n"),
                      long(p->user_priority));
    else
        found_errors = 1;
}

void cmdSetNumber(const char *v) {
    if (!empty(v)) shown()->number = int(int_value(v));
}

void cmdSetImageSize(const char *v) {
    if (!empty(v)) set_string(&shown()->image_size, v);
}

void cmdSetWorkdir(const char *v) {
    // realpath must run before chdir below: a relative v is resolved against the current
    // directory, and after the change it would be looked up inside itself. If the path cannot be
    // resolved, the text is stored as given. The resolved name is allocated by realpath and freed
    // here once set_string has copied it.
    char *real = !empty(v) ? realpath(v, nullptr) : nullptr;
    set_string(&shown()->initialdir, real ? real : v);
    free(real);
    // This moves the whole process, so relative names used later start from the new directory. A
    // failure is only logged, and the step keeps its value.
    if (!empty(v) && chdir(v) != 0)
        xcorv_dprintf(D_FULLDEBUG, "Cannot change the working directory to %s.\n", v);
}

void cmdSetJobName(const char *v) {
    shown();
    // The message depends on whether a name exists already, so it is chosen before the name is
    // replaced. The name goes to the first step whichever step is shown.
    if (First_Proc->job_name)
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 100, "Resetting Job Name to %1$s\n"), v ? v : "");
    else
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 101, "Setting Job Name to %1$s\n"), v ? v : "");
    set_string(&First_Proc->job_name, v);
}

namespace {

// A word of a fixed list, lowered; a refused word leaves the field.
bool set_word(char **field, const char *v, std::initializer_list<const char *> allowed) {
    // Empty text clears the field and counts as accepted, so callers print no message for it.
    if (empty(v)) {
        set_string(field, nullptr);
        return true;
    }
    std::string w = lowered(v);
    for (const char *a : allowed)
        if (w == a) {
            // The lowered word is stored, not what was typed: "YES" ends up as "yes", and later
            // comparisons need not care about case.
            set_string(field, w.c_str());
            return true;
        }
    return false;
}

}  // namespace

void cmdSetBulkXfer(const char *v) {
    if (!set_word(&shown()->bulkxfer, v, {"yes", "no"}))
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 309, "2539-125 %1$s is not a valid Bulk Transfer option. It is ignored.\n"),
                      v);
}

void cmdSetCopyEnv(const char *v) {
    if (!set_word(&shown()->env_copy, v, {"all", "master"}))
        xcorv_dprintf(
            D_ALWAYS | D_NLS, catd,
            CV_CAT(33, 310, "2539-126 %1$s is not a valid Copy Environment option. It is ignored.\n"), v);
}

void cmdSetNodeUsage(const char *v) {
    if (!set_word(&shown()->node_usage, v, {"shared", "not_shared", "slice_not_shared"})) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 205, "2539-097 Node Usage, %1$s, is not valid.  It is ignored.\n"), v);
        // Unlike the other word setters here, a refused node usage also counts as an error of the
        // job.
        found_errors = 1;
    }
}

void cmdSetSMT(const char *v) {
    if (!set_word(&shown()->smt, v, {"yes", "no", "as_is"}))
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 393, "2539-125 %1$s is not a valid SMT option. It is ignored.\n"), v);
}

void cmdSetRset(const char *v) {
    set_string(&shown()->rset, v);
    // The MCM options button is usable only for this one resource set. The comparison ignores
    // case, but the text is stored as typed.
    bld_ui.sensitize("MCMopts_Choice", v && strcasecmp(v, "rset_mcm_affinity") == 0);
}

namespace {

void nodes_order_dialog() {
    error_dialog("nodes",
                 bld_cat_text(CV_CAT(33, 197, "2539-089 Min # of Nodes must be less than Max # of Nodes.")),
                 199);
    // Latch and error flag are raised together with the dialog; the caller tests the latch before
    // it calls.
    saw_XEMSG089 = 1;
    found_errors = 1;
}

}  // namespace

namespace {

// Minimum (is_min) or maximum nodes; the other end of the range is read
// from the step and from the window's field.
void set_node_count(const char *v, bool is_min) {
    BuilderProc *p = shown();
    // A reference into the step, so one body serves both ends of the range. Empty text stores -1,
    // which marks the end as not set.
    int &mine = is_min ? p->min_nodes : p->max_nodes;
    int other = is_min ? p->max_nodes : p->min_nodes;
    if (empty(v)) {
        mine = -1;
        return;
    }
    long n = int_value(v);
    if (n < 1) {
        if (is_min)
            xcorv_dprintf(
                D_ALWAYS | D_NLS, catd,
                CV_CAT(33, 199, "2539-091 Minimum number of nodes, %1$s, is not valid.  It is ignored.\n"),
                v);
        else
            xcorv_dprintf(
                D_ALWAYS | D_NLS, catd,
                CV_CAT(33, 200, "2539-092 Maximum number of nodes, %1$s, is not valid.  It is ignored.\n"),
                v);
        found_errors = 1;
        // A zero, or text without a number, is reported and still recorded as 0; a negative number
        // leaves the previous count in place.
        if (n == 0) mine = 0;
        return;
    }
    long f = 0;
    // Checks the order against the stored other end first and then against the number in the
    // window, and both must disagree. A new minimum of 8 with a stored maximum of 4 raises the
    // dialog if the field also says 4, but not if it now says 16. An unset maximum of -1 passes
    // the first test, so the field decides. Equal counts are in order.
    bool out_of_order = is_min ? !(other >= n) : !(other <= n);
    if (p->node_model == 1 && other != 0 && out_of_order &&
        field_number(is_min ? "max_nodes" : "min_nodes", &f) && (is_min ? f < n : f > n) && !saw_XEMSG089)
        nodes_order_dialog();
    // The count is stored even after the dialog; the error flag tells the caller that the range
    // does not fit.
    mine = int(n);
}

}  // namespace

void cmdSetMinNode(const char *v) { set_node_count(v, true); }
void cmdSetMaxNode(const char *v) { set_node_count(v, false); }

void cmdSetTasksPerNode(const char *v) {
    BuilderProc *p = shown();
    if (empty(v)) {
        set_string(&p->tasks_per_node, nullptr);
        return;
    }
    long n = int_value(v);
    if (n < 1) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 201, "2539-093 Tasks Per Node, %1$s, is not valid.  It is ignored.\n"), v);
        found_errors = 1;
        // As with the node counts, zero or text without a number is reported and kept as typed,
        // while a negative number leaves the old text.
        if (n == 0) set_string(&p->tasks_per_node, v);
        return;
    }
    set_string(&p->tasks_per_node, v);
}

namespace {

void blocking_needs_tasks_dialog() {
    error_dialog(
        "nodes",
        bld_cat_text(CV_CAT(33, 262, "2539-182 When %1$s is specified, %2$s must also be specified."),
                     "Blocking", "Total Tasks"),
        219);
    saw_XEMSG182 = 1;
    found_errors = 1;
}

void blocking_exceeds_dialog(long blocking, const char *tasks) {
    error_dialog(
        "nodes",
        bld_cat_text(
            CV_CAT(33, 261, "2539-181 The value for blocking (%1$d) exceeds the number of tasks (%2$s)."),
            int(blocking), tasks),
        220);
    saw_XEMSG181 = 1;
    found_errors = 1;
}

}  // namespace

void cmdSetTotalTasks(const char *v) {
    BuilderProc *p = shown();
    if (empty(v)) {
        set_string(&p->total_tasks, nullptr);
        // Under node model 3, blocking is given in terms of the total number of tasks, so clearing
        // the total raises the dialog.
        if (p->node_model == 3 && !saw_XEMSG182) blocking_needs_tasks_dialog();
        return;
    }
    long n = int_value(v);
    if (n < 1) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 202, "2539-094 Total Tasks, %1$s, is not valid.  It is ignored.\n"), v);
        found_errors = 1;
        if (n == 0) set_string(&p->total_tasks, v);
        return;
    }
    set_string(&p->total_tasks, v);
    // The blocking model compares the total with the blocking field and stops there; the node
    // fields are checked only for the other models.
    if (p->node_model == 3) {
        long blocking = 0;
        if (field_number("blocking", &blocking) && blocking > n && !saw_XEMSG181)
            blocking_exceeds_dialog(blocking, v);
        return;
    }
    long min_f = 0, max_f = 0;
    bool has_min = field_number("min_nodes", &min_f), has_max = field_number("max_nodes", &max_f);
    if (!has_min && !has_max) return;
    // The greatest node count asked for, taken from the window. With minimum 2 and maximum 8 it is
    // 8, so 4 tasks are reported as too few. Without a maximum the minimum is used. The total has
    // been stored already and stays.
    long nodes = has_max ? std::max(has_min ? min_f : 1, max_f) : min_f;
    if (n < nodes) {
        xcorv_dprintf(
            D_ALWAYS | D_NLS, catd,
            CV_CAT(33, 206, "2539-098 The number of nodes (%1$d) exceeds the number of tasks (%2$s).\n"),
            int(nodes), v);
        found_errors = 1;
    }
}

void cmdSetBlockingInteger(const char *v) {
    BuilderProc *p = shown();
    if (!empty(v)) {
        long tasks = 0;
        // The raw text is kept next to the number to tell an empty field from one that holds other
        // text. Only an empty one brings up the dialog that asks for total tasks.
        std::string tasks_text = bld_ui.field("total_tasks");
        bool has_tasks = field_number("total_tasks", &tasks);
        // A word such as "unlimited" has the value 0 here, so it does not exceed any positive
        // number of tasks.
        if (has_tasks && tasks < int_value(v) && !saw_XEMSG181)
            blocking_exceeds_dialog(int_value(v), tasks_text.c_str());
        if (!has_tasks && tasks_text.find_first_not_of(" \t") == std::string::npos && !saw_XEMSG182)
            blocking_needs_tasks_dialog();
    } else if (p->blocking_type == 2 && !saw_XEMSG192) {
        error_dialog("nodes",
                     bld_cat_text(CV_CAT(33, 272, "2539-192 A value is required for Blocking Integer.")),
                     221);
        saw_XEMSG192 = 1;
        found_errors = 1;
    }
    set_string(&p->blocking, v);
}

void cmdSetTaskGeometry(const char *v) {
    BuilderProc *p = shown();
    // A geometry that fails the check is not stored, and the step keeps the one it had.
    if (build_check_geometry(p, v, 0) == 0) set_string(&p->task_geometry, v);
}

// Builds the full checkpoint path. An absolute file stands alone, and an absolute dir is put
// before the file. Otherwise the path starts from the class's checkpoint directory or, without
// one, from the step's initialdir. With initialdir /home/u, dir ck and file a, and no class
// directory, the result is /home/u/ck/a. An empty file gives an empty path. BuilderProcs is tested
// directly, so no list is created by asking.
std::string cmdCheckCkptFileDir(const char *dir, const char *file) {
    if (empty(file)) return "";
    if (file[0] == '/') return file;
    auto joined = [](std::string d, const char *f) {
        // Adds a slash only if d does not end in one; with an empty f it just closes a directory
        // name.
        if (d.empty() || d.back() != '/') d += '/';
        return d + f;
    };
    if (dir && dir[0] == '/') return joined(dir, file);
    std::string lead;
    const char *cls = BuilderProcs ? BuilderProcs->class_name : nullptr;
    if (CvStanza *s = cls ? CvConfigTree::find_stanza(cls, CV_CLASS_STANZA) : nullptr) {
        const char *d = s->get_string(KW_CKPT_DIR);
        // The text is copied into lead before rel_ref is called, after which s is not used again.
        lead = d ? d : "";
        s->rel_ref("cmdCheckCkptFileDir");
    }
    if (lead.empty() && BuilderProcs && BuilderProcs->initialdir) lead = BuilderProcs->initialdir;
    std::string path = lead.empty() ? std::string() : joined(lead, "");
    if (!empty(dir)) path = joined(path + dir, "");
    return path + file;
}

namespace {

void check_ckpt_path() {
    BuilderProc *p = shown();
    std::string path = cmdCheckCkptFileDir(p->ckpt_dir, p->ckpt_file);
    // A path with "$(" may still grow when macros are expanded, so it is announced from 246
    // characters on; a path without macros is reported from 256 on. At 250 characters only the one
    // with a macro raises a dialog.
    if (path.find("$(") != std::string::npos && path.size() > 245 && !saw_XINFO125) {
        bld_ui.dialog(
            1, "ckpt", "info",
            bld_cat_text(CV_CAT(33, 292,
                                "The length of the ckpt file full path name may exceed 255 characters after "
                                "macros are expanded: %1$s."),
                         path.c_str())
                .c_str(),
            238);
        saw_XINFO125 = 1;
        found_errors = 1;
    } else if (path.size() > 255 && !saw_XEMSG103) {
        error_dialog("ckpt",
                     bld_cat_text(CV_CAT(33, 291,
                                         "2539-103 The length of the ckpt file full path name exceeds 255 "
                                         "characters: %1$s."),
                                  path.c_str()),
                     239);
        saw_XEMSG103 = 1;
        found_errors = 1;
    }
}

// Words of a text lowered and split at blanks and parentheses that are
// "adapter".
int adapter_words(const char *v) {
    // Lowering first makes the count independent of case: "(Adapter == x) && (adapter == y)" gives
    // 2. Only whole words count, so "adapters" does not.
    std::string s = lowered(v);
    int n = 0;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find_first_of(" \t()", i);
        if (j == std::string::npos) j = s.size();
        if (s.compare(i, j - i, "adapter") == 0 && j - i == 7) ++n;
        i = j + 1;
    }
    return n;
}

}  // namespace

void cmdSetCkptFile(const char *v) {
    set_string(&shown()->ckpt_file, v);
    if (!empty(v)) check_ckpt_path();
}

void cmdSetCkptDir(const char *v) {
    set_string(&shown()->ckpt_dir, v);
    if (!empty(v)) check_ckpt_path();
}

void cmdSetRequirement(const char *v) {
    BuilderProc *p = shown();
    // The old expression goes first, so a refused one leaves the field empty instead of keeping
    // the previous text.
    set_string(&p->req_other, nullptr);
    found_adapter = adapter_words(v);
    if (found_adapter > 1) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 215,
                             "2539-136  Adapter can only occur once in a valid Requirements line.  The "
                             "Requirements line is ignored.\n"));
        return;
    }
    // An adapter can be asked for here or through the Network window, but not both; net_set tells
    // whether the latter is in use.
    if (found_adapter == 1 && bld_ui.net_set()) {
        error_dialog(
            "requirements",
            bld_cat_text(CV_CAT(33, 233, "2539-154  Cannot set both Adapter Requirement and Network.")), 198);
        return;
    }
    set_string(&p->req_other, v);
}

void cmdSetPreference(const char *v) {
    BuilderProc *p = shown();
    set_string(&p->prf_other, nullptr);
    if (adapter_words(v) > 0) {
        error_dialog(
            "preferences",
            bld_cat_text(CV_CAT(34, 209, "2539-130 Adapter preference is not supported.  It is ignored.")),
            194);
        return;
    }
    set_string(&p->prf_other, v);
}

// The protocol's own name is the value stored, so a non-null field means that the protocol is
// switched on. The name must match exactly, and other names are ignored. Empty text switches both
// off, whereas cmdClearNet switches off just the one named.
void cmdSetNet(const char *v) {
    BuilderProc *p = shown();
    if (empty(v)) {
        set_string(&p->mpi_network, nullptr);
        set_string(&p->kemu_network, nullptr);
    } else if (strcmp(v, "MPI") == 0) {
        set_string(&p->mpi_network, v);
    } else if (strcmp(v, "KEMU") == 0) {
        set_string(&p->kemu_network, v);
    }
}

void cmdClearNet(const char *v) {
    if (v && strcmp(v, "MPI") == 0)
        set_string(&shown()->mpi_network, nullptr);
    else if (v && strcmp(v, "KEMU") == 0)
        set_string(&shown()->kemu_network, nullptr);
}

namespace {

// "*MPI_Not_Shared" -> protocol 0 and "Not_Shared"; -1 for another name.
int toggle_choice(const char *v, std::string *value) {
    if (!v) return -1;
    // A leading star is skipped. The value begins after the first underscore, so later underscores
    // belong to it, and it ends at the first blank.
    const char *s = *v == '*' ? v + 1 : v;
    int protocol = strncmp(s, "MPI_", 4) == 0 ? 0 : strncmp(s, "KEMU_", 5) == 0 ? 1 : -1;
    const char *u = strchr(s, '_');
    if (protocol < 0 || !u) return -1;
    *value = std::string(u + 1).substr(0, strcspn(u + 1, " "));
    return protocol;
}

}  // namespace

void cmdSetNetUsage(const char *v) {
    std::string value;
    int protocol = toggle_choice(v, &value);
    if (protocol < 0) return;
    // Lowering turns the button name's "Not_Shared" into "not_shared", the spelling
    // cmdSetNetUsage1 stores.
    value = lowered(value.c_str());
    set_string(protocol == 0 ? &shown()->mpi_usage : &shown()->kemu_usage, value.c_str());
}

void cmdSetNetMode(const char *v) {
    std::string value;
    int protocol = toggle_choice(v, &value);
    if (protocol < 0) return;
    for (char &c : value) c = char(toupper(static_cast<unsigned char>(c)));
    set_string(protocol == 0 ? &shown()->mpi_mode : &shown()->kemu_mode, value.c_str());
    bool us = value != "IP";
    bld_ui.sensitize(protocol == 0 ? "MPI_Level" : "KEMU_Level", us);
    bld_ui.sensitize(protocol == 0 ? "MPI_RcxtBlocks" : "KEMU_RcxtBlocks", us);
}

void cmdSetNetSClass(const char *v) {
    std::string value;
    int protocol = toggle_choice(v, &value);
    if (protocol < 0) return;
    value = lowered(value.c_str());
    BuilderProc *p = shown();
    const char *mode = protocol == 0 ? p->mpi_mode : p->kemu_mode;
    if (mode && strcmp(mode, "US") != 0)
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 277,
                             "2539-195  Cannot set communication level with a communication mode of IP. It "
                             "is ignored.\n"));
    set_string(protocol == 0 ? &p->mpi_comm_level : &p->kemu_comm_level, value.c_str());
}

namespace {

void set_instances(char **field, const char *v) {
    if (empty(v)) {
        set_string(field, nullptr);
        return;
    }
    // Either the word max in any case or a number of at least 1; the text is stored as typed.
    if (strcasecmp(v, "max") == 0 || int_value(v) >= 1) {
        set_string(field, v);
        return;
    }
    xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                  CV_CAT(33, 302, "2539-108 Instances, %1$s, is not valid.  It is ignored.\n"), v);
    found_errors = 1;
}

void set_rcxtblocks(char **field, const char *mode, const char *v) {
    if (empty(v)) {
        set_string(field, nullptr);
        return;
    }
    // The mode has to be set before the blocks: an unset mode is refused like IP. This case prints
    // a message but does not raise found_errors, unlike a number below 1.
    if (!mode || strcmp(mode, "US") != 0) {
        xcorv_dprintf(
            D_ALWAYS | D_NLS, catd,
            CV_CAT(33, 321,
                   "2539-111 Cannot set rCxt Blocks with a communication mode of IP. It is ignored.\n"));
        return;
    }
    if (int_value(v) < 1) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 320, "2539-110 rCxt Blocks, %1$s, is not valid.  It is ignored.\n"), v);
        found_errors = 1;
        return;
    }
    set_string(field, v);
}

// A cluster file array of a step, allocated on first use.
char **&cluster_files(BuilderProc *p, int output, int **count, int **slots) {
    *count = output ? &p->cluster_output_count : &p->cluster_input_count;
    *slots = output ? &p->cluster_output_slots : &p->cluster_input_slots;
    // A reference to the step's own pointer, so bld_store_cluster_rows can reallocate the array
    // and have the step see the new address.
    char **&files = output ? p->cluster_output_files : p->cluster_input_files;
    if (!files) {
        **slots = output ? cluster_outfile_slots : cluster_infile_slots;
        // One entry more than the slots is allocated and zeroed, so a null entry follows even a
        // full array.
        files = static_cast<char **>(calloc(size_t(**slots) + 1, sizeof(char *)));
    }
    return files;
}

void set_cluster_file(const char *v, int output) {
    BuilderProc *p = shown();
    int *count = nullptr, *slots = nullptr;
    char **&files = cluster_files(p, output, &count, &slots);
    // Empty text or a single blank removes the first file and moves the others up: of three
    // entries, the second and third become the first and second.
    if (empty(v) || strcmp(v, " ") == 0) {
        if (*count > 0) {
            free(files[0]);
            for (int i = 1; i < *count; ++i) files[i - 1] = files[i];
            // After the shift the last two places hold the same pointer; clearing the last keeps
            // one owner for each text.
            files[*count - 1] = nullptr;
            --*count;
            // Bit 1 tells the window that an entry was removed, and bit 0 says whether the output
            // or the input files are meant.
            bld_ui.cluster_files_changed(output | 2);
            return;
        }
    } else {
        set_string(&files[0], v);
        // Only the first entry is replaced here, so the count changes only when the list was
        // empty.
        if (*count == 0) *count = 1;
    }
    bld_ui.cluster_files_changed(output);
}

}  // namespace

void cmdSetMpiInstances(const char *v) { set_instances(&shown()->mpi_instances, v); }
void cmdSetKemuInstances(const char *v) { set_instances(&shown()->kemu_instances, v); }
void cmdSetMpiRcxtBlocks(const char *v) { set_rcxtblocks(&shown()->mpi_rcxtblocks, shown()->mpi_mode, v); }
void cmdSetKemuRcxtBlocks(const char *v) { set_rcxtblocks(&shown()->kemu_rcxtblocks, shown()->kemu_mode, v); }
void cmdSetClusterOut(const char *v) { set_cluster_file(v, 1); }
void cmdSetClusterIn(const char *v) { set_cluster_file(v, 0); }

// The cluster file dialogue's rows into the shown step: "local,remote"
// entries of the complete rows; 0, or the row number of an incomplete row.
int bld_store_cluster_rows(const std::vector<std::pair<std::string, std::string>> &rows, int output) {
    BuilderProc *p = shown();
    int *count = nullptr, *slots = nullptr;
    char **&files = cluster_files(p, output, &count, &slots);
    // Two more than the rows given, so the array has spare entries beyond what this call can fill.
    int need = int(rows.size()) + 2;
    if (*slots < need) {
        files = static_cast<char **>(realloc(files, (size_t(need) + 1) * sizeof(char *)));
        // realloc leaves the added part undefined, and set_string frees whatever an entry holds,
        // so the new entries have to be null first. The loop includes index need because one extra
        // entry is allocated.
        for (int i = *slots; i <= need; ++i) files[i] = nullptr;
        *slots = need;
        int &global = output ? cluster_outfile_slots : cluster_infile_slots;
        if (global < need) global = need;
    }
    *count = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
        const std::string &l = rows[r].first, &rm = rows[r].second;
        if (l.empty() && rm.empty()) continue;
        // Rows are counted from 1 with blank ones included: if row 2 is blank and row 3 has only
        // one path, the result is 3.
        if (l.empty() || rm.empty()) return int(r) + 1;
        set_string(&files[*count], (l + "," + rm).c_str());
        ++*count;
    }
    // Drops entries left over from a longer list, so that everything from the count on is null.
    for (int i = *count; i < *slots; ++i) {
        free(files[i]);
        files[i] = nullptr;
    }
    return 0;
}

void cmdSetCluster(const char *v) {
    shown();
    xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 312, "Setting cluster list to %1$s\n"), v ? v : "");
    // The cluster list belongs to the job, so it goes to the first step even if another step is
    // shown.
    set_string(&First_Proc->cluster_list, v);
    bld_ui.cluster_list_changed(v);
}

void cmdSetVQSize(const char *v) {
    BuilderProc *p = shown();
    // The size counts only for a VelQuon step (type 2) that requests by size (1). cmdSetVQShape
    // and cmdSetVQPartition test for requests 2 and 3 in the same way, so the job type and the
    // request must be set before these values.
    if (p->job_type_code != 2 || p->vq_request != 1 || empty(v)) return;
    // Only pure digits are taken as a number: "-4" and "12a" become 0, as does a number too large
    // for int. The 0 is stored and raises the dialog below.
    long n = strspn(v, "0123456789") == strlen(v) ? int_value(v) : 0;
    if (n > INT_MAX) n = 0;
    p->vq_size = int(n);
    if (n <= 0 && !saw_XEMSG118) {
        error_dialog(
            "vq", bld_cat_text(CV_CAT(33, 328, "2539-118 The Vel Quon Size, %1$s, is not valid."), v), 304);
        saw_XEMSG118 = 1;
        found_errors = 1;
    }
}

void cmdSetVQShape(const char *v) {
    BuilderProc *p = shown();
    if (p->job_type_code != 2 || p->vq_request != 2) return;
    std::string parts[3];
    std::string s = v ? v : "";
    int k = 0;
    for (char c : s) {
        if (c == 'x' || c == 'X') {
            // Stops at a third x before k could index past parts[2]. "4x4x8" gives 4, 4 and 8;
            // "4x4" leaves the third part empty, which reads as 0 and raises the dialog.
            if (++k > 2) break;
            continue;
        }
        parts[k] += c;
    }
    int dims[3];
    for (int i = 0; i < 3; ++i) dims[i] = int(int_value(parts[i].c_str()));
    xcorv_dprintf(D_FULLDEBUG, "x=%s y=%s z=%s ; X=%d Y=%d Z=%d.\n", parts[0].c_str(), parts[1].c_str(),
                  parts[2].c_str(), dims[0], dims[1], dims[2]);
    p->vq_shape_x = dims[0];
    p->vq_shape_y = dims[1];
    p->vq_shape_z = dims[2];
    if (!(dims[0] > 0 && dims[1] > 0 && dims[2] > 0) && !saw_XEMSG117) {
        error_dialog(
            "vq",
            bld_cat_text(CV_CAT(33, 327, "2539-117 The Vel Quon Shape, %1$s, is not valid."), s.c_str()),
            305);
        saw_XEMSG117 = 1;
        found_errors = 1;
    }
}

void cmdSetVQPartition(const char *v) {
    BuilderProc *p = shown();
    if (p->job_type_code == 2 && p->vq_request == 3) set_string(&p->vq_partition, v);
}

void cmdSetVQReqMemory(const char *v) {
    // The call to shown() in the condition guarantees that BuilderProcs is set when the second
    // half uses it.
    if (shown()->job_type_code == 2) set_copy(&BuilderProcs->vq_req_memory, v);
}

void cmdSetVQRequirement(const char *v) {
    if (shown()->job_type_code == 2) set_copy(&BuilderProcs->vq_requirement, v);
}

// Joins the names of the switched-on toggles, each followed by a blank, so two choices give "c1 c2
// " with a trailing blank. "any" replaces all others wherever it stands in the list, and no choice
// gives an empty string.
std::string bld_cluster_choice(const std::vector<std::pair<std::string, bool>> &toggles) {
    std::string chosen;
    for (const auto &t : toggles) {
        if (!t.second) continue;
        if (t.first == "any") return "any";
        chosen += t.first + " ";
    }
    return chosen;
}
