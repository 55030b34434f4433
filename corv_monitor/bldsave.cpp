// The job builder's writer: the job it holds as a job command file, saved
// under a name the user picks or written to a temporary file that cvsubmit
// submits, and the Save and Submit buttons of the builder window.
//
// The file is composed in memory first and then written whole. A save goes
// to a temporary beside the target and is renamed over it only when every
// write, the flush to disk and the close succeeded, so a failed save never
// leaves a half-written job command file behind.
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "corv_monitor/builder.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/base/dprintf.h"

namespace {

// CV_CAT supplies the three arguments together, the set, the number and the default text, so
// callers write cat(CV_CAT(34, 46, "Save")).
const char *cat(int set, int number, const char *def) { return xcorv_catgets(catd, set, number, def); }

// Null and "" both count as not set. The writers below rely on this to leave a keyword out instead
// of writing it with no value.
bool set(const char *v) { return v && *v; }

bool is_yes(const char *v) { return v && strcasecmp(v, "yes") == 0; }

// Splits at spaces only. The loop also visits the terminating NUL, so the last word is stored by
// the same branch as the others. "a  b" gives a and b; null, "" and a value of blanks give no
// words.
std::vector<std::string> words(const char *values) {
    std::vector<std::string> out;
    std::string w;
    for (const char *c = values ? values : "";; ++c) {
        if (*c == ' ' || *c == '\0') {
            if (!w.empty()) out.push_back(w);
            w.clear();
            if (!*c) break;
        } else {
            w += *c;
        }
    }
    return out;
}

// The copy comes from malloc because its holders release it with free(), as replace_text and
// bld_compose_expression do; new[] must not be used here.
char *heap_copy(const std::string &s) {
    char *p = static_cast<char *>(malloc(s.size() + 1));
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// The form holds the operator, and a quote in it also decides how the term is closed. The words a
// and b with the name Feature and a quoted form give (Feature == "a") && (Feature == "b"); for
// Pool, whose form has no quote, 3 gives (Pool == 3). No words give an empty string.
std::string joined(const std::vector<std::string> &ws, const char *name, const char *form) {
    std::string out;
    for (const std::string &w : ws) {
        if (!out.empty()) out += " && ";
        out += std::string("(") + name + form + w + (strchr(form, '"') ? "\")" : ")");
    }
    return out;
}

// An empty text is stored as null, not as "", and the old value is freed, so the field must hold
// null or a malloc'd string.
void replace_text(char **field, const std::string &v) {
    free(*field);
    *field = v.empty() ? nullptr : heap_copy(v);
}

}  // namespace

// Two or more machines become one set instead of a chain of terms: "a b" gives (Machine == {"a"
// "b"} ). A single machine, and the words of the other names, go through joined(). The caller
// frees the result, which is "" when there are no words.
char *cmdStringToSet(const char *values, const char *name) {
    std::vector<std::string> ws = words(values);
    if (ws.size() > 1 && strcasecmp(name, "Machine") == 0) {
        std::string out = std::string("(") + name + " == {";
        for (size_t i = 0; i < ws.size(); ++i) out += (i ? " \"" : "\"") + ws[i] + "\"";
        return heap_copy(out + "} )");
    }
    return heap_copy(joined(ws, name, " == \""));
}

// The unquoted counterpart of cmdStringToSet, used for Pool numbers. The caller frees the result.
char *cmdStringToReqPref(const char *values, const char *name) {
    return heap_copy(joined(words(values), name, " == "));
}

// Builds the requirements expression when the flag is nonzero, otherwise the preferences. The
// terms come out in table order joined with &&, and the leading blank in a head is kept: an Arch
// of A and a memory of 512 give (Arch == "A") &&  (Memory >= 512) as requirements. The version is
// the one head whose operator differs, >= for a requirement and == for a preference.
std::string bld_compose_expression(const BuilderProc *p, int requirements) {
    bool req = requirements != 0;
    enum Form { SET, NUMBER, SIZE, TEXT };
    struct Piece {
        const char *value;
        Form form;
        const char *name;  // the set name, or the size's head
        const char *req_head, *prf_head;
    } pieces[] = {
        {req ? p->req_arch : p->prf_arch, SET, "Arch", nullptr, nullptr},
        {req ? p->req_opsys : p->prf_opsys, SET, "OpSys", nullptr, nullptr},
        {req ? p->req_disk : p->prf_disk, SIZE, nullptr, " (Disk >= ", "(Disk >= "},
        {req ? p->req_memory : p->prf_memory, SIZE, nullptr, " (Memory >= ", "(Memory >= "},
        {req ? p->req_large_memory : p->prf_large_memory, SIZE, nullptr,
         " (LargePageMemory >= ", "(LargePageMemory >= "},
        {req ? p->req_total_memory : p->prf_total_memory, SIZE, nullptr,
         " (TotalMemory >= ", "(TotalMemory >= "},
        {req ? p->req_machine : p->prf_machine, SET, "Machine", nullptr, nullptr},
        {req ? p->req_feature : p->prf_feature, SET, "Feature", nullptr, nullptr},
        {req ? p->req_pool : p->prf_pool, NUMBER, "Pool", nullptr, nullptr},
        {req ? p->req_version : p->prf_version, TEXT, nullptr, " (CV_Version >= \"", " (CV_Version == \""},
        {req ? p->req_connectivity : p->prf_connectivity, SIZE, nullptr,
         " (Connectivity >= ", " (Connectivity >= "},
        {req ? p->req_other : p->prf_other, SIZE, nullptr, " (", "("},
    };
    std::string out;
    for (const Piece &piece : pieces) {
        if (!set(piece.value)) continue;
        std::string part;
        // SET and NUMBER values are lists to be split into words. SIZE and TEXT values go in whole
        // between their head and the closing parenthesis, so the "other" field can hold a complete
        // expression.
        if (piece.form == SET || piece.form == NUMBER) {
            char *t = piece.form == SET ? cmdStringToSet(piece.value, piece.name)
                                        : cmdStringToReqPref(piece.value, piece.name);
            part = t;
            free(t);
        } else {
            part = std::string(req ? piece.req_head : piece.prf_head) + piece.value +
                   (piece.form == TEXT ? "\")" : ")");
        }
        // A value of blanks passes set() but splits into no words. Skipping it here keeps a stray
        // && out of the expression.
        if (part.empty()) continue;
        if (!out.empty()) out += " && ";
        out += part;
    }
    return out;
}

// Works on the step BuilderProcs points to, not on an argument, so that pointer has to be on the
// right step first. It joins the memory and the free requirement into vq_requirements; with
// neither set the field becomes null and its line is not written.
void set_vq_proc() {
    BuilderProc *p = BuilderProcs;
    if (!p) return;
    std::string v;
    if (set(p->vq_req_memory)) v = std::string("(Memory >= ") + p->vq_req_memory + ")";
    // The && goes in only when both halves exist, so one half alone stands without an operator.
    if (set(p->vq_req_memory) && set(p->vq_requirement)) v += " && ";
    if (set(p->vq_requirement)) v += std::string(" (") + p->vq_requirement + ")";
    replace_text(&p->vq_requirements, v);
}

namespace {

struct Keyword {
    const char *keyword, *value;
};

// Collects the whole job command file in one string, so nothing reaches a descriptor until every
// step has been composed.
struct Writer {
    std::string text;
    void line(const char *keyword, const char *value) {
        if (set(value)) text += std::string("# @ ") + keyword + " = " + value + "\n";
    }
    // Each line whose value is set, in the order given.
    void lines(std::initializer_list<Keyword> list) {
        for (const Keyword &k : list) line(k.keyword, k.value);
    }
    // Writes whatever number it is given, zero and negatives included. The test for a value that
    // stands for "not set" belongs to the caller, and that marker differs between fields.
    void number(const char *keyword, long value) {
        text += "# @ " + std::string(keyword) + " = " + std::to_string(value) + "\n";
    }
};

// The fields after the type of a network statement: usage, mode,
// communication level (only with mode US), instances, rCxt blocks, cut
// after the last one present.
std::string network_tail(const char *usage, const char *mode, const char *level, const char *instances,
                         const char *rcxt) {
    // The level counts only with mode US. With another mode its field stays a bare comma, even
    // when the step still holds a level.
    bool us = mode && strcasecmp(mode, "US") == 0;
    std::string fields[5] = {set(usage) ? std::string(",") + usage : ",",
                             set(mode) ? std::string(",") + mode : ",",
                             us && set(level) ? std::string(",") + level : ",",
                             set(instances) ? std::string(",instances=") + instances : ",",
                             set(rcxt) ? std::string(",rcxtblocks=") + rcxt : ","};
    // An absent field before the last present one keeps its comma, so later fields stay in
    // position. Mode US with level L alone gives ",,US,L"; usage shared, mode IP and 2 instances
    // give ",shared,IP,,instances=2". With nothing present the loop ends at -1 and the tail is
    // empty.
    bool present[5] = {set(usage), set(mode), us && set(level), set(instances), set(rcxt)};
    int last = 4;
    while (last >= 0 && !present[last]) --last;
    std::string out;
    for (int i = 0; i <= last; ++i) out += fields[i];
    return out;
}

void network_lines(Writer &w, const BuilderProc *p) {
    // When mpi_kemu is 1 a single MPI_KEMU statement is written, and the test below for mpi_kemu
    // == 0 then keeps a separate KEMU statement out.
    if (p->mpi_network && strcasecmp(p->mpi_network, "MPI") == 0)
        w.text +=
            std::string(p->mpi_kemu == 1 ? "# @ network.MPI_KEMU = " : "# @ network.MPI = ") +
            (p->mpi_type ? p->mpi_type : "") +
            network_tail(p->mpi_usage, p->mpi_mode, p->mpi_comm_level, p->mpi_instances, p->mpi_rcxtblocks) +
            "\n";
    if (p->kemu_network && strcmp(p->kemu_network, "KEMU") == 0 && p->mpi_kemu == 0)
        w.text += std::string("# @ network.KEMU = ") + (p->kemu_type ? p->kemu_type : "") +
                  network_tail(p->kemu_usage, p->kemu_mode, p->kemu_comm_level, p->kemu_instances,
                               p->kemu_rcxtblocks) +
                  "\n";
}

// A negative count means not set. A minimum of 2 and a maximum of 4 give "node = 2,4", the minimum
// alone "node = 2", the maximum alone "node = ,4", and neither writes no line. The newline comes
// from whichever branch ends the line.
void node_line(Writer &w, const BuilderProc *p) {
    bool wrote_min = p->min_nodes >= 0;
    if (wrote_min) w.text += "# @ node = " + std::to_string(p->min_nodes);
    if (p->max_nodes >= 0)
        w.text += (wrote_min ? "," : "# @ node = ,") + std::to_string(p->max_nodes) + "\n";
    else if (wrote_min)
        w.text += "\n";
}

void node_lines(Writer &w, const BuilderProc *p) {
    const char *type = config_info.scheduler_type;
    // A scheduler type that is not configured counts as not CV_DEFAULT, so the task and network
    // lines are written, but it does not count as backfill, so blocking and task_geometry are left
    // out.
    bool not_default = !(type && strcasecmp(type, "CV_DEFAULT") == 0);
    bool backfill = type && (strcasecmp(type, "BACKFILL") == 0 || strcasecmp(type, "GANG") == 0);
    // The node model decides which layout keywords appear, so values left over in the step from
    // another model are not written. Model 1 gives node with tasks_per_node, 2 gives node with
    // total_tasks, 3 gives blocking with total_tasks, and 4 gives task_geometry.
    switch (p->node_model) {
        case 1:
            node_line(w, p);
            if (not_default) w.line("tasks_per_node", p->tasks_per_node);
            break;
        case 2:
            if (p->min_nodes >= 0) w.number("node", p->min_nodes);
            if (not_default) w.line("total_tasks", p->total_tasks);
            break;
        case 3:
            if (backfill && p->blocking_type == 2)
                w.text += std::string("# @ blocking = ") + (p->blocking ? p->blocking : "") + "\n";
            if (backfill && p->blocking_type == 3) w.line("blocking", "unlimited");
            if (not_default) w.line("total_tasks", p->total_tasks);
            break;
        case 4:
            if (backfill) w.line("task_geometry", p->task_geometry);
            break;
        default:
            node_line(w, p);
            break;
    }
    if (not_default) network_lines(w, p);
}

void vq_lines(Writer &w, BuilderProc *p) {
    // Refreshes vq_requirements before it is written at the end. This reaches the step through
    // BuilderProcs, which bld_job_text has pointed at p.
    set_vq_proc();
    switch (p->vq_request) {
        case 1:
            if (p->vq_size >= 0) w.number("vq_size", p->vq_size);
            // A negative size means not set and is skipped quietly. Zero is written too, but it
            // opens the vq dialogue and raises found_errors, which cmdBuildJob tests before it
            // submits.
            if (p->vq_size == 0) {
                if (bld_ui.open_dialog) bld_ui.open_dialog("vq");
                found_errors = 1;
            }
            break;
        case 2:
            // The x dimension alone tells whether a shape was given: 4, 2 and 1 give "4x2x1", and
            // an x of 0 drops the line whatever y and z hold.
            if (p->vq_shape_x != 0)
                w.text += "# @ vq_shape = " + std::to_string(p->vq_shape_x) + "x" +
                          std::to_string(p->vq_shape_y) + "x" + std::to_string(p->vq_shape_z) + "\n";
            if (p->vq_rotate == 2)
                w.line("vq_rotate", "false");
            else if (p->vq_rotate == 1)
                w.line("vq_rotate", "true");
            break;
        case 3:
            w.line("vq_partition", p->vq_partition);
            break;
        default:
            break;
    }
    static const char *connections[] = {"torus", "mesh", "prefer_torus"};
    // The connection is kept as 1 to 3, hence the minus one for the array: 2 gives mesh. Requests
    // by partition do not get this line.
    if ((p->vq_request == 1 || p->vq_request == 2) && p->vq_connection >= 1 && p->vq_connection <= 3)
        w.line("vq_connection", connections[p->vq_connection - 1]);
    w.line("vq_requirements", p->vq_requirements);
}

// The lines of one step; true when it wrote its checkpoint-file lines.
bool step_lines(Writer &w, BuilderProc *p) {
    // Job type code 2 takes the vq lines. It gets neither the checkpoint keywords nor the node and
    // network lines, which belong to codes 1 and 3.
    bool vq = p->job_type_code == 2;
    w.lines({{"job_type", p->job_type},
             {"executable", p->executable},
             {"arguments", p->arguments},
             {"input", p->input},
             {"output", p->output},
             {"error", p->error}});
    for (int i = 0; i < p->cluster_output_count && p->cluster_output_files; ++i) {
        const char *e = p->cluster_output_files[i];
        // An entry of a single blank is treated like an empty one.
        if (set(e) && strcmp(e, " ") != 0) w.line("cluster_output_file", e);
    }
    for (int i = 0; i < p->cluster_input_count && p->cluster_input_files; ++i)
        w.text += std::string("# @ cluster_input_file = ") +
                  (p->cluster_input_files[i] ? p->cluster_input_files[i] : "") + "\n";
    w.lines({{"initialdir", p->initialdir}, {"notify_user", p->notify_user}});
    // Date and time share one statement, and either may stand alone. The blank is added before
    // each part, so a date by itself leaves nothing trailing.
    if (set(p->start_date) || set(p->start_time)) {
        w.text += "# @ startdate =";
        if (set(p->start_date)) w.text += std::string(" ") + p->start_date;
        if (set(p->start_time)) w.text += std::string(" ") + p->start_time;
        w.text += "\n";
    }
    if (p->user_priority >= 0) w.number("user_priority", p->user_priority);
    w.lines({{"image_size", p->image_size},
             {"class", p->class_name},
             {"hold", p->hold},
             {"account_no", p->account_no},
             {"environment", p->environment},
             {"env_copy", p->env_copy},
             {"shell", p->shell},
             {"group", p->group},
             {"step_name", p->step_name},
             {"dependency", p->dependency}});
    // Zero is the "not set" value here, unlike user_priority and the node counts, where a negative
    // value is.
    if (p->number != 0) w.number("number", p->number);
    w.line("comment", p->comment);
    static const char *notifications[] = {"always", "complete", "error", "never", "start"};
    // The range test guards the array index, so a value outside 0 to 4 writes no line. The same
    // pattern protects the checkpoint, large_page and affinity tables.
    if (p->notification >= 0 && p->notification <= 4) w.line("notification", notifications[p->notification]);
    static const char *checkpoints[] = {"no", "yes", "interval"};
    if (!vq && p->checkpoint >= 0 && p->checkpoint <= 2) w.line("checkpoint", checkpoints[p->checkpoint]);
    if (!vq) w.line("restart_from_ckpt", p->restart_from_ckpt);
    w.lines({{"restart", p->restart}, {"restart_on_same_nodes", p->restart_on_same_nodes}});
    // Unlike the optional keywords around it, coschedule is written for every step, as yes or as
    // no.
    w.text += p->coschedule ? "# @ coschedule = yes \n" : "# @ coschedule = no \n";
    w.lines({{"requirements", p->requirements},
             {"preferences", p->preferences},
             {"Cpu_Limit", p->cpu_limit},
             {"Core_Limit", p->core_limit},
             {"Data_Limit", p->data_limit},
             {"As_Limit", p->as_limit},
             {"Nproc_Limit", p->nproc_limit},
             {"Memlock_Limit", p->memlock_limit},
             {"Locks_Limit", p->locks_limit},
             {"Nofile_Limit", p->nofile_limit},
             {"File_Limit", p->file_limit},
             {"Stack_Limit", p->stack_limit},
             {"Rss_Limit", p->rss_limit},
             {"job_cpu_limit", p->job_cpu_limit},
             {"wall_clock_limit", p->wall_clock_limit},
             {"node_usage", p->node_usage},
             {"resources", p->resources}});
    if (p->job_type_code == 1 || p->job_type_code == 3) node_lines(w, p);
    if (vq) vq_lines(w, p);
    // The checkpoint file lines are wanted when checkpointing is not "no", or when the step
    // restarts from a checkpoint. The result goes back to bld_job_text even if the four values are
    // empty, and there it makes the whole file executable.
    bool ckpt_lines = !vq && (p->checkpoint != 0 || is_yes(p->restart_from_ckpt));
    if (ckpt_lines)
        w.lines({{"ckpt_file", p->ckpt_file},
                 {"ckpt_dir", p->ckpt_dir},
                 {"ckpt_execute_dir", p->ckpt_execute_dir},
                 {"ckpt_time_limit", p->ckpt_time_limit}});
    static const char *pages[] = {"Y", "M", "N"};
    if (p->large_page >= 1 && p->large_page <= 3) w.line("large_page", pages[p->large_page - 1]);
    w.lines({{"bulkxfer", p->bulkxfer}, {"rset", p->rset}});
    // The statement needs at least one option different from -1, otherwise it would be written
    // without a value.
    if (p->rset && strcasecmp(p->rset, "rset_mcm_affinity") == 0 &&
        (p->mcm_memory != -1 || p->mcm_sni != -1 || p->mcm_allocation != -1)) {
        static const char *memory[] = {" mcm_mem_req", " mcm_mem_pref", " mcm_mem_none"};
        static const char *sni[] = {" mcm_sni_req", " mcm_sni_pref", " mcm_sni_none"};
        static const char *allocation[] = {" mcm_distribute", " mcm_accumulate"};
        w.text += "# @ mcm_affinity_options =";
        // The three options share one run of numbers: memory uses 0 to 2, sni 3 to 5 and
        // allocation 6 to 7, so the base is subtracted before indexing. Values 1, 3 and 7 give "
        // mcm_mem_pref mcm_sni_req mcm_accumulate".
        if (p->mcm_memory >= 0 && p->mcm_memory <= 2) w.text += memory[p->mcm_memory];
        if (p->mcm_sni >= 3 && p->mcm_sni <= 5) w.text += sni[p->mcm_sni - 3];
        if (p->mcm_allocation >= 6 && p->mcm_allocation <= 7) w.text += allocation[p->mcm_allocation - 6];
        w.text += "\n";
    }
    w.line("smt", p->smt);
    return ckpt_lines;
}

// Tells whether the real user id has a password entry. ERANGE means the buffer was too small for
// the entry, so it doubles from 1024 bytes up to 1 MiB; past that the user counts as unknown.
bool user_known() {
    struct passwd pw, *found = nullptr;
    std::vector<char> buf(1024);
    int rc;
    while ((rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
           buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    return rc == 0 && found;
}

}  // namespace

// Composes the text and also updates the steps on the way: requirements, preferences and
// submit_host are replaced in each one. If executable is not null, it receives 1 when at least one
// step wrote its checkpoint-file lines. Errors are shown and flagged through found_errors, but the
// full text is still returned, so callers decide whether to use it.
std::string bld_job_text(int *executable) {
    if (!First_Proc) fresh_procs();
    // Remembered because the loop moves BuilderProcs along the list; it is put back before
    // returning, so the window stays on the step the user had.
    BuilderProc *shown = BuilderProcs;
    BuilderProc *first = First_Proc;
    // This check looks at the first step only, and it runs before the loop so the user is told
    // once per composition.
    if (first->job_type_code != 2 && is_yes(first->restart_from_ckpt) && !set(first->ckpt_file)) {
        if (bld_ui.open_dialog) bld_ui.open_dialog("ckpt");
        bld_ui.dialog(
            0, "ckpt", "error",
            bld_cat_text(CV_CAT(33, 262, "2539-182 When %1$s is specified, %2$s must also be specified."),
                         "Restart From Ckpt", "Ckpt File")
                .c_str(),
            230);
        found_errors = 1;
        saw_NO_CKPT_FILE = 1;
    }
    Writer w;
    w.text = "#!/bin/ksh\n";
    w.line("job_name", first->job_name);
    w.line("cluster_list", first->cluster_list);
    std::string host = cv_local_hostname().chars();
    int ckpt = 0;
    for (BuilderProc *p = first; p; p = p->next) {
        // Must come before step_lines: vq_lines calls set_vq_proc, which reads and writes the step
        // BuilderProcs points to.
        BuilderProcs = p;
        // For an unknown user the three fields keep their earlier values, and the step is still
        // written with them.
        if (user_known()) {
            replace_text(&p->requirements, bld_compose_expression(p, 1));
            replace_text(&p->preferences, bld_compose_expression(p, 0));
            replace_text(&p->submit_host, host);
        } else {
            xcorv_dprintf(D_ALWAYS, "Cannot find your userid in /etc/passwd.\n");
        }
        if (step_lines(w, p)) ckpt = 1;
        w.text += "# @ queue\n\n";
    }
    w.text += "\n";
    // The script follows the last queue statement. Its lines carry their own newlines, as lines_of
    // in bldscript.cpp leaves them, so none is added.
    if (first->script_lines)
        for (const std::string &l : *first->script_lines) w.text += l;
    BuilderProcs = shown;
    if (executable) *executable = ckpt;
    return w.text;
}

namespace {

void write_failed(const char *path) {
    bld_ui.dialog(0, nullptr, "error",
                  bld_cat_text(CV_CAT(1, 290, "2539-102 Unable to write to file %1$s."), path).c_str(), 0);
}

void open_failed(const char *path, int err) {
    bld_ui.dialog(
        0, nullptr, "error",
        bld_cat_text(CV_CAT(1, 289, "2539-101 Open failed for file %1$s, errno = %2$d."), path, err).c_str(),
        0);
}

// umask() can be read only by setting it, so the mask is cleared and put straight back. It belongs
// to the whole process: no file should be created between the two calls.
mode_t creation_mask() {
    mode_t m = umask(0);
    umask(m);
    return m;
}

// One write() may take just part of the text, so the loop goes on from where the last one stopped.
// An interrupted call is repeated; a return of 0 counts as failure, which keeps the loop from
// spinning.
bool write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The job into an open file; false when a write failed.
bool put_job(int fd, int *executable) {
    std::string text = bld_job_text(executable);
    return write_all(fd, text);
}

void written(const char *path, int quiet) {
    if (!quiet) xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 102, "File %s was written.\n"), path);
}

// Holds its own copy of the path, since the question is answered after cmdSaveJob has returned and
// the caller's string may be gone.
struct SaveAgain {
    std::string path;
};

// Must run exactly once per question, because it frees the data for either answer. The delete
// follows the save, which still uses the path. found_errors was cleared before the question, so
// this second call is not stopped by the same errors.
void save_answer(void *data, int yes) {
    SaveAgain *again = static_cast<SaveAgain *>(data);
    if (yes) cmdSaveJob(again->path.c_str(), 0);
    delete again;
}

// Where a save goes: the file a symbolic link names, else the path.
std::string save_target(const char *path) {
    struct stat st;
    // The rename would otherwise replace the link with a plain file and leave the file it names
    // unchanged. If the link cannot be resolved, the path itself is used.
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        char *real = realpath(path, nullptr);
        if (real) {
            std::string t = real;
            free(real);
            return t;
        }
    }
    return path;
}

// "job.cmd" gives ".", "/job.cmd" gives "/" and "/u/a/job.cmd" gives "/u/a".
std::string parent_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Writes into a descriptor the caller has opened and still has to close and check. The path serves
// just for messages. Returns 0, or -1 after the user has been told, so callers need not report
// that failure again.
int bld_save_to(int fd, const char *path, int quiet) {
    int executable = 0;
    if (!put_job(fd, &executable)) {
        write_failed(path);
        return -1;
    }
    // A private temporary: executable for its owner only.
    if (executable) fchmod(fd, 0777 & ~creation_mask() & 0700);
    written(path, quiet);
    return 0;
}

namespace {

// Writes the job over the file itself (no temporary beside it): for what
// is not a regular file, and for a file in a directory the user cannot
// write to.
void save_in_place(const std::string &target, const char *path, int quiet, bool regular) {
    // There is no O_CREAT because both callers have already found that the target exists. Opening
    // it, rather than replacing it, keeps its owner, and for a device or a pipe the node itself.
    int fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        open_failed(path, errno);
        return;
    }
    int executable = 0;
    bool ok = put_job(fd, &executable);
    // Only a regular file has its mode changed; a device or pipe keeps the one it has.
    if (ok && regular && executable) fchmod(fd, 0777 & ~creation_mask());
    // Some file systems report a failed write only at close, so the result counts towards success.
    if (close(fd) != 0) ok = false;
    if (!ok) {
        write_failed(path);
        return;
    }
    written(path, quiet);
}

}  // namespace

// Replaces the target in one step: composes into a hidden temporary beside it, sets mode and
// owner, flushes, closes, then renames. The order matters, since after the rename readers see the
// new file under the real name. Null and empty paths are ignored.
void cmdSaveJob(const char *path, int quiet) {
    if (!path || !*path) return;
    if (!quiet && found_errors) {
        // Cleared before asking, so that a yes, which comes back here through save_answer, gets
        // past this test. With Prompt off the flag is dropped and the save goes ahead.
        found_errors = 0;
        if (Prompt) {
            if (bld_ui.question)
                bld_ui.question("verify",
                                cat(CV_CAT(34, 38,
                                           "Errors occurred during creation of cmd file.  Do you really want "
                                           "to save it?")),
                                cat(CV_CAT(34, 64, "Continue Save")), save_answer, new SaveAgain{path});
            return;
        }
    }
    mode_t mask = creation_mask();
    std::string target = save_target(path);
    struct stat st;
    bool exists = stat(target.c_str(), &st) == 0;
    // A rename would put a regular file in place of a device or pipe, so those are written
    // directly.
    if (exists && !S_ISREG(st.st_mode)) {
        save_in_place(target, path, quiet, false);
        return;
    }
    size_t slash = target.rfind('/');
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // The temporary shares the target's directory because rename() cannot cross file systems.
    // "/u/a/job.cmd" gives "/u/a/.job.cmd.XXXXXX", and mkstemp fills in the X's, which is why it
    // needs a writable, NUL-terminated buffer.
    std::string temp = parent_of(target) + "/." + base + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        // Kept now because access() may overwrite errno, and the message should give the reason
        // mkstemp failed.
        int err = errno;
        if (exists && access(target.c_str(), W_OK) == 0)
            save_in_place(target, path, quiet, true);
        else
            open_failed(path, err);
        return;
    }
    temp = name.data();
    int executable = 0;
    bool ok = put_job(fd, &executable);
    // mkstemp creates the file with mode 0600, so the intended mode has to be set explicitly. With
    // a umask of 022 a job with checkpoint lines gets 0755 and a new plain one 0644; an existing
    // plain one keeps its present bits.
    mode_t mode = executable ? (0777 & ~mask) : exists ? (st.st_mode & 07777) : (0666 & ~mask);
    if (ok && fchmod(fd, mode) != 0) ok = false;
    // The temporary belongs to whoever runs the builder, so a save by root would otherwise take
    // the file from its owner. A failure here does not fail the save.
    if (ok && exists && geteuid() == 0 && (st.st_uid != 0 || st.st_gid != getegid()))
        (void)!fchown(fd, st.st_uid, st.st_gid);
    // The data has to be on disk before the rename, or a crash could leave the real name on an
    // incomplete file.
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok && rename(temp.c_str(), target.c_str()) != 0) ok = false;
    if (!ok) {
        unlink(temp.c_str());
        write_failed(path);
        return;
    }
    written(path, quiet);
}

// ---------------------------------------------------------------- the builder window's Save

namespace {

// State of one open question, shared by the button callback, the popdown callback and the timer.
// done means the answer has been delivered, and settling means the timer is queued; together they
// give one answer and one delete.
struct Asked {
    void (*answer)(void *, int);
    void *data;
    bool done, settling;
    Widget shell;
};

// Serves both OK and Cancel; the callback reason tells them apart.
void asked(Widget, XtPointer client, XtPointer call) {
    Asked *a = static_cast<Asked *>(client);
    if (a->done) return;
    a->done = true;
    a->answer(a->data, static_cast<XmAnyCallbackStruct *>(call)->reason == XmCR_OK);
}

// Runs from the timer, after the button callbacks of the same event. It delivers the missing
// Cancel, then destroys the dialogue and frees the state, so nothing may use the Asked after this.
void asked_settle(XtPointer client, XtIntervalId *) {
    Asked *a = static_cast<Asked *>(client);
    if (!a->done) {
        a->done = true;
        a->answer(a->data, 0);
    }
    XtDestroyWidget(a->shell);
    delete a;
}

// The dialogue goes down on OK and Cancel (before their callbacks run) and
// when the window manager closes it: once the event is over, a question
// still unanswered is a Cancel, so nothing it holds (a submit file) is
// left behind.
void asked_down(Widget shell, XtPointer client, XtPointer) {
    Asked *a = static_cast<Asked *>(client);
    // A second popdown before the timer runs must not queue another one, which would use the state
    // after it was freed.
    if (a->settling) return;
    a->settling = true;
    a->shell = shell;
    XtAppAddTimeOut(XtWidgetToApplicationContext(shell), 0, asked_settle, a);
}

}  // namespace

// Returns at once; the answer function is called later with data and 1 or 0, once. Data must
// therefore stay valid until then, and the answer function is the place to release it.
void bld_ask(const char *name, const char *message, const char *button, void (*answer)(void *, int),
             void *data) {
    Asked *a = new Asked{answer, data, false, false, nullptr};
    Widget d = tkQuestionDialogue(job_build_window, name, nullptr, message, asked, a, asked, a);
    XmString label = XmStringCreateLocalized(const_cast<char *>(button));
    XtVaSetValues(d, XmNokLabelString, label, nullptr);
    // The widget keeps its own copy of the label, so this one can be freed here.
    XmStringFree(label);
    // The popdown callback is a resource of the shell, which is the parent of the message box.
    XtAddCallback(XtParent(d), XmNpopdownCallback, asked_down, a);
}

namespace {

void really_save(Widget, XtPointer, XtPointer) {
    if (keep_fileid) cmdSaveJob(keep_fileid, 0);
}

void check_for_file(char *name, XtPointer) {
    if (!name || !*name) return;
    free(keep_fileid);
    // The name is kept in a global because the overwrite question is answered later, in
    // really_save; it also becomes the default for the next Save.
    keep_fileid = strdup(name);
    if (access(name, R_OK) == 0)
        tkWarningDialogue(job_build_window, "attention", cat(CV_CAT(34, 101, "Attention")),
                          cat(CV_CAT(34, 33, "Attention! File already exists.  Overwrite it?")), really_save,
                          nullptr, nullptr, nullptr, 0);
    else
        cmdSaveJob(keep_fileid, 0);
}

}  // namespace

// The last name used wins; otherwise an Executable of "a.out" gives "a.out.cmd". With neither
// there is no suggestion, not a bare ".cmd".
std::string bld_save_default() {
    if (keep_fileid && *keep_fileid) return keep_fileid;
    std::string exe = bld_field_text("Executable");
    return exe.empty() ? "" : exe + ".cmd";
}

void Build_Dialogue_Save(Widget, XtPointer, XtPointer) {
    std::string name = bld_save_default();
    press_enter();
    tkFsbPrompt(job_build_window, 78, name.c_str(), check_for_file, nullptr, nullptr,
                cat(CV_CAT(34, 46, "Save")), 90);
}

// ---------------------------------------------------------------- submitting

namespace {

// Owns the strdup'd name and frees it for either answer. After a no the temporary file has no
// further use and is removed here; after a yes it is left for the submit.
void submit_answer(void *data, int yes) {
    char *name = static_cast<char *>(data);
    if (yes)
        bldReallySubmit(name);
    else
        unlink(name);
    free(name);
}

}  // namespace

// The file goes to cvsubmit quietly and plainly: no cluster option (the
// job's own cluster list is inside), removed once cvsubmit has ended.
void bldReallySubmit(const char *name) {
    if (name && *name) cmdSubmit(name, 1, 1);
}

std::string bld_submit_file(int *fd) {
    std::string name;
    *fd = -1;
    // O_EXCL without following a link: a name that exists in any form,
    // a dangling symbolic link included, is passed over.
    for (int n = 0; n < 100000; ++n) {
        name = "/tmp/RAV" + std::to_string(getpid()) + "." + std::to_string(n) + ".cmd";
        *fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name already in use leads to another try. Other errors, such as a full file
        // system, would repeat for each number, so they end the loop and are reported below.
        if (*fd >= 0 || errno != EEXIST) break;
    }
    if (*fd < 0) open_failed(name.c_str(), errno);
    return name;
}

// Writes the temporary, closes it, and submits only after both succeeded, since cvsubmit opens the
// file by name. Each path that does not submit removes the file, except the question, which hands
// that duty to submit_answer.
void cmdBuildJob() {
    int fd;
    std::string name = bld_submit_file(&fd);
    if (fd < 0) return;
    int rc = bld_save_to(fd, name.c_str(), 1);
    // bld_save_to has already reported its own failure, so the message appears here only when
    // close is the first thing to fail.
    if (close(fd) != 0 && rc == 0) {
        write_failed(name.c_str());
        rc = -1;
    }
    if (rc != 0) {
        unlink(name.c_str());
        return;
    }
    if (found_errors) {
        // Cleared so the errors asked about here do not raise a second question at the next save.
        found_errors = 0;
        if (bld_ui.question) {
            // The question outlives this function, so it gets its own copy of the name.
            bld_ui.question("verify",
                            cat(CV_CAT(34, 37,
                                       "Errors occurred during creation of cmd file.  Continue submit with "
                                       "errors?")),
                            cat(CV_CAT(34, 63, "Continue Submit")), submit_answer, strdup(name.c_str()));
        } else {
            unlink(name.c_str());
        }
        return;
    }
    bldReallySubmit(name.c_str());
}

void Build_Dialogue_Submit(Widget, XtPointer, XtPointer) {
    press_enter();
    cmdBuildJob();
}
