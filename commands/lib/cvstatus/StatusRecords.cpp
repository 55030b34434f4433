// cvstatus's machine records and listings (see StatusRecords.h).
#include "commands/lib/cvstatus/StatusRecords.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdFrame.h"
#include "commands/lib/cvstatus/StatusAdapters.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Resource.h"

namespace cvstatus {

// Turns a CvMachine into a flat record of printable values and prints such records as fixed-width
// tables or as raw lines. Records filled by CreateMachStatusShort go first through a Set_ routine
// that raises width flags; init_default_disp_recs then sets the column widths from those flags,
// the measuring calls widen the name columns, and header and rows printed after that line up. The
// flags and dispRecs are shared by the listings, so a widened column stays wide until the table is
// initialised again. The custom listings choose their columns by category code, and kCategories
// ties each code to its word and its row in dispRecs.
StatusFlags flags;
// Null until ProcessClusterResourceInfo builds it; CreateMachStatusShort hands it to
// CvResource::display in either state.
Vector<string> *schedule_by_resources_list = nullptr;
DISPLAY_RECORD dispRecs[DISP_RECS];

namespace {

char *copy(const char *s) { return copy_text(s); }

// Unlike replace_text, a null value becomes "", so a field filled through here is never null.
void replace(char *&field, const char *value) { replace_text(field, value ? value : ""); }

// The format must take exactly one long long, hence the "%lld" of the callers; narrower values
// widen on the way in.
string num(const char *format, long long v) {
    string s;
    s.sprintf(format, v);
    return s;
}

// One line of cells joined by one blank (15/6).
void print_line(const string &line) { dprintfx(CMD_MSG, 15, 6, "%1$s\n", line.chars()); }

// The caller keeps `first` because an empty line does not prove that no cell was added: an empty
// first cell must still be followed by its blank.
void add_cell(string &line, bool &first, const string &cell) {
    if (!first) line += " ";
    line += cell;
    first = false;
}

}  // namespace

char *copy_text(const char *s) {
    char *c = strdup(s ? s : "");
    if (!c) OutOfMemory();
    return c;
}

void replace_text(char *&field, const char *value) {
    // The old text goes before the new one is copied, so `value` must not point into the field's
    // own text. The field must be null or malloc'd, never uninitialised.
    free(field);
    field = value ? copy_text(value) : nullptr;
}

bool list_contains(const Vector<string> &list, const string &s) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == s) return true;
    return false;
}

// The code is the machine's drain state, except for 7, which CreateMachStatusShort puts in when
// the daemon is down. Codes without a case, such as 5 and 6, give "Unknown". The texts are
// literals and must not be freed.
const char *ScheddStateText(int code) {
    switch (code) {
        case 0:
            return "Avail";
        case 1:
            return "Drained";
        case 2:
            return "Draining";
        case 3:
            return "Flushed";
        case 4:
            return "Flushing";
        case 7:
            return "Down";
        default:
            return "Unknown";
    }
}

const char *ShortenState(const char *state) {
    static const struct {
        const char *state;
        const char *shortened;
    } kStates[] = {
        {"Avail", "Avail"},     {"Running", "Run"},        {"Busy", "Busy"},     {"Suspend", "Suspnd"},
        {"Killed", "Kill"},     {"Checkpointing", "Ckpt"}, {"Idle", "Idle"},     {"Down", "Down"},
        {"None", "None"},       {"Flush", "Flush"},        {"Drained", "Drned"}, {"Draining", "Drning"},
        {"Reserved", "Resrvd"},
    };
    if (!state) return "(\?\?\?)";
    for (const auto &s : kStates)
        if (strcasecmp(s.state, state) == 0) return s.shortened;
    return "(\?\?\?)";
}

// The limits sit just under the round numbers so that rounding cannot add a digit and overflow the
// five-wide LdAvg column: 99.996 under "%.2f" would print as 100.00, six characters, but it gets
// "%.1f" and prints as 100.0. Likewise 999.95 prints as 1000.
const char *p_ndec(double x) {
    if (x < 99.99) return "%.2f";
    if (x < 999.9) return "%.1f";
    return "%.0f";
}

int64_t z_imax64(int64_t value, int64_t bound) {
    // Negative amounts collapse to -1 whatever their size, so -500 and -1 print alike.
    if (value < 0) return -1;
    return value < bound ? value : bound;
}

// ---- the record ---------------------------------------------------------------

void CreateMachStatusShort(CvMachine *m, MACH_STATUS_SHORT *r, const string &cluster_name) {
    // Each replace frees what the field held, so a new record must be zeroed before its first
    // fill; later fills may reuse it.
    replace(r->name, m->name().chars());
    // A daemon that is down overrides the stored drain state: a machine left at state 1 (Drained)
    // whose daemon has gone is shown through code 7, not as drained.
    const int schedd_code = m->scheddAvailability() == CvMachine::SCHEDD_DOWN ? 7 : m->_schedd_drain_state;
    r->schedd_avail = schedd_code != 7;
    r->startd_avail = m->startd_state() != "Down";
    // A machine whose master runs no job queue daemon has none: "None",
    // not "Down".
    const bool no_schedd = m->_schedd_runs_here == 0 && schedd_code == 7;
    // Only the text changes for a machine that runs no such daemon; schedd_avail remains 0 for it,
    // as for one that is down.
    replace(r->schedd_state, no_schedd ? "None" : ScheddStateText(schedd_code));

    r->total_jobs = m->_schedd_total_jobs;
    // Each counter is clamped before the sum, so a negative one cannot eat into the others:
    // pending -1 with running 3 gives 3 active jobs, not 2.
    auto nonneg = [](int v) { return v < 0 ? 0 : v; };
    r->active_jobs = nonneg(m->_schedd_pending) + nonneg(m->_schedd_remove_pending) +
                     nonneg(m->_schedd_running) + nonneg(m->_schedd_starting);
    r->running_tasks = m->startd_running();

    if (m->startd_state() == "Drain")
        replace(r->startd_state, r->running_tasks != 0 ? "Draining" : "Drained");
    else
        replace(r->startd_state, m->startd_state().chars());

    r->load_avg = m->load_average() < 0.0 ? 0.0 : m->load_average();
    // Idle times from 10000 up become 9999, the largest number that fits the four-wide Idle column
    // of the standard listing.
    r->keyboard_idle = m->keyboard_idle() >= 10000 ? 9999 : m->keyboard_idle();
    replace(r->arch, m->architecture().chars());
    replace(r->opsys, m->opsys().chars());
    r->virtual_memory = m->swap_space();
    r->memory = m->real_memory();
    r->disk = m->disk();
    // The policy travels as its text; a decoded machine builds it.
    if (!m->_run_policy) m->applyRunpolicyText();
    // The policy can still be null after the text has been applied; -1 then marks the absence of a
    // starter limit, apart from a real limit of 0.
    r->max_tasks = m->_run_policy ? m->_run_policy->max_starters : -1;
    r->cpus = m->cpus();
    r->custom_metric = m->custom_metric();

    // The consumable resources, each text once, in the machine's order.
    // (No machine of this system binds steps to multi-chip modules, so no
    // resource takes its text from a processor manager and there is no
    // module text.) RDMA on a machine with InfiniBand switch adapters is
    // left out, as in the long listing.
    const bool ib = isMachineHasIBswitchAdapters(m) != 0;
    Vector<string> texts(0, 5);
    UiLink<CvResource> *c = nullptr;
    for (CvResource *res = m->resources().next(c); res; res = m->resources().next(c)) {
        if (ib && strcasecmp(res->name().chars(), "RDMA") == 0) continue;
        string text;
        // The marks are bits that can come together. Each raises its own flag for the whole run,
        // and this happens before the duplicate test, so a repeated text still counts.
        const int marks = res->display(text, schedule_by_resources_list);
        if (marks & 1) flags.schedule_by_resources_flag1 = 1;
        if (marks & 2) flags.resources_from_startd = 1;
        if (marks & 4) flags.resource_generated = 1;
        bool seen = false;
        // Compares the finished texts, not the resource names: two resources of one name with
        // different displayed texts both stay.
        for (int i = 0; i < texts.size() && !seen; ++i) seen = texts[i] == text;
        if (!seen) texts.insert(text);
    }
    string joined;
    // A limit of 0 means no cut. Without W_option the joined text stops at 2048 characters,
    // wherever that falls: a text of 3000 keeps its first 2048, even if that splits a resource.
    const size_t limit = flags.W_option ? 0 : 2048;
    for (int i = 0; i < texts.size(); ++i) {
        if (i) joined += " ";
        joined += texts[i];
    }
    if (limit && static_cast<size_t>(joined.length()) > limit) joined = string(joined.chars(), limit);
    replace(r->consumable_resources, joined.chars());
    // Cleared on each fill, so that a reused record cannot show the module text of an earlier
    // machine.
    free(r->mcms);
    r->mcms = nullptr;

    free(r->cluster_name);
    r->cluster_name = copy(cluster_name.chars());
}

void FreeMachStatusShort(MACH_STATUS_SHORT *r) {
    if (!r) return;
    // Each text field of the record must be listed here; one added to the struct but not to this
    // list would leak.
    for (char *t : {r->name, r->schedd_state, r->startd_state, r->arch, r->opsys, r->consumable_resources,
                    r->cluster_name, r->mcms})
        free(t);
    // The record itself is freed too, so it must come from malloc or calloc and must not be used
    // after this call. FreeMachStatusLong differs: it leaves its record in place.
    free(r);
}

// ---- the column table -----------------------------------------------------------

void StatusTableLine(const int *rows, int n, bool separator) {
    string line, cell;
    const char *unit = catgets(catd, 15, 212, "-");
    for (int i = 0; i < n; ++i) {
        DISPLAY_RECORD *r = &dispRecs[rows[i]];
        if (separator) {
            print_separator(cell, r, unit);
        } else {
            // The text comes from the message catalog, with the built-in name as fallback. A
            // translated header can be wider than its column, so the row is widened before
            // printing. The header call should therefore come before the separator call, which
            // works from the same row.
            const char *h = catgets(catd, r->set, r->number, r->name);
            resize_disp_rec(r, h);
            print_with_width(cell, r, h, 0);
        }
        if (i) line += " ";
        line += cell;
    }
    print_line(line);
}

// Rows are addressed by position throughout: 0 to 9 are the standard listing, 15 and 16 the
// machine resources, 17 to 19 the floating resources, and 20 to 38 the custom categories.
// Inserting a row in the middle shifts the numbers that kCategories and the kRows arrays rely on.
void init_default_disp_recs() {
    struct Row {
        const char *name;
        int set, number, width, wide;
        // Null for a column with a single width; otherwise the flag that selects `wide`.
        const int *flag;
    };
    const Row rows[DISP_RECS] = {
        {CV_CAT_HEADER("Name", 15, 213), 25, 0, nullptr},
        {CV_CAT_HEADER("Schedd", 15, 214), 6, 0, nullptr},
        {CV_CAT_HEADER("InQ", 15, 215), 4, 6, &flags.ShortFormat_wide},
        {CV_CAT_HEADER("Act", 15, 216), 3, 6, &flags.ShortFormat_wide},
        {CV_CAT_HEADER("Startd", 15, 217), 6, 0, nullptr},
        {CV_CAT_HEADER("Run", 15, 218), 3, 6, &flags.ShortFormat_wide},
        {CV_CAT_HEADER("LdAvg", 15, 219), 5, 0, nullptr},
        {CV_CAT_HEADER("Idle", 15, 220), 4, 0, nullptr},
        {CV_CAT_HEADER("Arch", 15, 221), 9, 0, nullptr},
        {CV_CAT_HEADER("OpSys", 15, 222), 9, 0, nullptr},
        {CV_CAT_HEADER("Name", 15, 213), 12, 0, nullptr},
        {CV_CAT_HEADER("Base Partitions", 15, 223), 13, 0, nullptr},
        {CV_CAT_HEADER("c-nodes", 15, 224), 10, 0, nullptr},
        {CV_CAT_HEADER("InQ", 15, 215), 3, 0, nullptr},
        {CV_CAT_HEADER("Run", 15, 218), 3, 0, nullptr},
        {CV_CAT_HEADER("Machine", 15, 225), 30, 0, nullptr},
        {CV_CAT_HEADER("Consumable Resource(Available, Total)", 15, 226), -49, 0, nullptr},
        {CV_CAT_HEADER("Floating Resource", 15, 227), 30, 0, nullptr},
        {CV_CAT_HEADER("Available", 15, 228), 13, 20, &flags.F_resource_larger},
        {CV_CAT_HEADER("Total", 15, 229), 13, 20, &flags.F_resource_larger},
        {CV_CAT_HEADER("Name", 15, 56), 25, 0, nullptr},
        {CV_CAT_HEADER("ScA", 15, 57), 4, 0, nullptr},
        {CV_CAT_HEADER("StA", 15, 58), 4, 0, nullptr},
        {CV_CAT_HEADER("Schedd", 15, 59), 8, 0, nullptr},
        {CV_CAT_HEADER("Startd", 15, 60), 8, 0, nullptr},
        {CV_CAT_HEADER("InQ", 15, 61), 7, 0, nullptr},
        {CV_CAT_HEADER("Act", 15, 62), 7, 0, nullptr},
        {CV_CAT_HEADER("Run", 15, 63), 7, 0, nullptr},
        {CV_CAT_HEADER("LdAvg", 15, 64), 7, 11, &flags.F_FORMAT_load_avg_large},
        {CV_CAT_HEADER("Idle", 15, 65), 5, 0, nullptr},
        {CV_CAT_HEADER("OpSys", 15, 66), 8, 0, nullptr},
        {CV_CAT_HEADER("Arch", 15, 67), 8, 0, nullptr},
        {CV_CAT_HEADER("FreeVMemory", 15, 68), 12, 20, &flags.F_FORMAT_virt_mem_64},
        {CV_CAT_HEADER("Memory", 15, 69), 12, 20, &flags.F_FORMAT_real_mem_64},
        {CV_CAT_HEADER("FreeDisk", 15, 70), 12, 20, &flags.F_FORMAT_exe_disk_64},
        {CV_CAT_HEADER("MaxT", 15, 71), 5, 0, nullptr},
        {CV_CAT_HEADER("Cpus", 15, 72), 5, 0, nullptr},
        {CV_CAT_HEADER("CustMetric", 15, 73), 12, 0, nullptr},
        {CV_CAT_HEADER("ClusterName", 15, 149), 12, 0, nullptr},
    };
    for (int i = 0; i < DISP_RECS; ++i) {
        const Row &r = rows[i];
        // Flags are read at this moment, so raising one later changes no width. With
        // ShortFormat_wide set, InQ in row 2 gets 6 instead of 4. Measuring must follow this call,
        // since it sets every row afresh.
        set_disp_rec(&dispRecs[i], r.name, r.set, r.number, r.flag && *r.flag ? r.wide : r.width);
    }
}

// ---- the standard listing ------------------------------------------------------

void Set_ShortFormat_Flags(MACH_STATUS_SHORT **records, int count) {
    if (count <= 0 || !records || !records[0]) return;
    // Stops at the count or at the first null record, whichever comes first.
    for (int i = 0; i < count && records[i]; ++i) {
        const MACH_STATUS_SHORT *r = records[i];
        // The limits are the largest numbers that fit the narrow widths: 9999 for InQ at 4, and
        // 999 for Act and Run at 3. One machine with 1000 running tasks widens all three columns,
        // as they share one flag, so the scan can end there.
        if (r->total_jobs > 9999 || r->active_jobs > 999 || r->running_tasks > 999) {
            flags.ShortFormat_wide = 1;
            return;
        }
    }
}

namespace {

// The header of the given rows, each widened to its header text.
void print_header(const int *rows, int n) {
    string line, cell;
    bool first = true;
    for (int i = 0; i < n; ++i) {
        DISPLAY_RECORD *r = &dispRecs[rows[i]];
        const char *h = catgets(catd, r->set, r->number, r->name);
        resize_disp_rec(r, h);
        print_with_width(cell, r, h, 0);
        add_cell(line, first, cell);
    }
    print_line(line);
}

}  // namespace

// Call it with DISPLAY_MEASURE for the records first, then once for the header, then with
// DISPLAY_ROW per record. A name measured after the header has been printed would push later rows
// out of line with it.
void DisplayShortFormat(int kind, MACH_STATUS_SHORT *r) {
    static const int kRows[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    if (kind == DISPLAY_HEADER) {
        print_header(kRows, 10);
        return;
    }
    if (!r) return;
    if (kind == DISPLAY_MEASURE) {
        resize_disp_rec(&dispRecs[0], r->name ? r->name : "");
        return;
    }
    if (kind != DISPLAY_ROW) return;
    string load;
    // The format is chosen from the unbounded load, and the value printed is bounded by 99999,
    // which takes five characters under "%.0f".
    load.sprintf(p_ndec(r->load_avg), p_dmax(r->load_avg, 99999.0));
    const struct {
        string text;
        int right;
    } cells[] = {
        {r->name ? r->name : "", 0},
        {ShortenState(r->schedd_state), 0},
        {num("%lld", p_imax(r->total_jobs, 999999)), 1},
        {num("%lld", p_imax(r->active_jobs, 999999)), 1},
        {ShortenState(r->startd_state), 0},
        {num("%lld", p_imax(r->running_tasks, 999999)), 1},
        {load, 0},
        {num("%lld", p_imax(r->keyboard_idle, 9999)), 1},
        {r->arch ? r->arch : "", 0},
        {r->opsys ? r->opsys : "", 0},
    };
    string line, cell;
    bool first = true;
    // Cell i goes into row i of dispRecs, so the order of `cells` must match rows 0 to 9 and the
    // header's kRows.
    for (int i = 0; i < 10; ++i) {
        print_with_width(cell, &dispRecs[i], cells[i].text.chars(), cells[i].right);
        add_cell(line, first, cell);
    }
    print_line(line);
}

// ---- the custom listings ---------------------------------------------------------

namespace {

// Each code is a distinct value by which the listings find a column. A new category needs a code
// here, an entry in kCategories, a row in dispRecs and a case in both f_cell and r_cell.
enum {
    CAT_N = 0x1,
    CAT_SCA = 0x2,
    CAT_STA = 0x4,
    CAT_SCS = 0x8,
    CAT_STS = 0x10,
    CAT_INQ = 0x20,
    CAT_ACT = 0x40,
    CAT_R = 0x80,
    CAT_L = 0x100,
    CAT_I = 0x200,
    CAT_O = 0x400,
    CAT_A = 0x800,
    CAT_V = 0x2000,
    CAT_M = 0x4000,
    CAT_D = 0x8000,
    CAT_MT = 0x10000,
    CAT_CPU = 0x20000,
    CAT_CM = 0x40000,
    CAT_X = 0x80000,
};

// The word, its code and its row of the column table.
const struct {
    const char *word;
    unsigned code;
    // Index into dispRecs; it must agree with the order in init_default_disp_recs.
    int row;
} kCategories[] = {
    {"n", CAT_N, 20},     {"sca", CAT_SCA, 21}, {"sta", CAT_STA, 22}, {"scs", CAT_SCS, 23},
    {"sts", CAT_STS, 24}, {"inq", CAT_INQ, 25}, {"act", CAT_ACT, 26}, {"r", CAT_R, 27},
    {"l", CAT_L, 28},     {"i", CAT_I, 29},     {"o", CAT_O, 30},     {"a", CAT_A, 31},
    {"v", CAT_V, 32},     {"m", CAT_M, 33},     {"d", CAT_D, 34},     {"mt", CAT_MT, 35},
    {"cpu", CAT_CPU, 36}, {"cm", CAT_CM, 37},   {"X", CAT_X, 38},
};
const int kCategoryCount = sizeof kCategories / sizeof kCategories[0];

// The table handed to the shared category reader (the columns it carries
// are not used: the rows of dispRecs are).
const CmdCategory *category_rows() {
    // Static because kStatusCategories keeps the pointer after this call returns. The rows are
    // filled once, on the first call.
    static CmdCategory rows[kCategoryCount];
    static bool made = false;
    if (!made) {
        for (int i = 0; i < kCategoryCount; ++i)
            rows[i] = {kCategories[i].word, kCategories[i].code, {nullptr, 0, 0, 0}};
        made = true;
    }
    return rows;
}

// Finds the table row by a linear search, for example 0x100 (CAT_L) gives row 28. An unknown code
// gives -1, which callers must test before indexing dispRecs.
int row_of(int code) {
    for (const auto &c : kCategories)
        if (static_cast<int>(c.code) == code) return c.row;
    return -1;
}

// The 64-bit amount of the formatted listing: whole when its column is wide,
// else as a 32-bit int (negative shows -1).
string amount_cell(int64_t v, int wide) {
    if (wide) return num("%lld", z_imax64(v, INT64_MAX));
    // The cast to int keeps only the low 32 bits, so Set_F_FORMAT_Flags must have seen the record
    // first. Without its flag, 4294967297 would print as 1.
    return num("%lld", z_imax(static_cast<int>(v), 2147483647));
}

string load_cell(double load, int large) {
    string s;
    // Only loads above 999.99 go to exponent form, even when the column is wide: 1234.5 prints as
    // 1.23e+03, while 3.5 beside it stays 3.50.
    s.sprintf(large && load > 999.99 ? "%.2e" : "%.2f", load);
    return s;
}

// The formatted cell: states are shortened and most numbers bounded to suit their columns. The
// amounts and the load depend on flags that must be set before the first row is printed.
string f_cell(int code, const MACH_STATUS_SHORT *r) {
    switch (code) {
        case CAT_N:
            return r->name ? r->name : "";
        case CAT_SCA:
            return num("%lld", r->schedd_avail);
        case CAT_STA:
            return num("%lld", r->startd_avail);
        case CAT_SCS:
            return ShortenState(r->schedd_state);
        case CAT_STS:
            return ShortenState(r->startd_state);
        case CAT_INQ:
            return num("%lld", p_imax(r->total_jobs, 999999));
        case CAT_ACT:
            return num("%lld", p_imax(r->active_jobs, 999999));
        case CAT_R:
            return num("%lld", p_imax(r->running_tasks, 999999));
        case CAT_L:
            return load_cell(r->load_avg, flags.F_FORMAT_load_avg_large);
        case CAT_I:
            return num("%lld", p_imax(r->keyboard_idle, 9999));
        case CAT_O:
            return r->opsys ? r->opsys : "";
        case CAT_A:
            return r->arch ? r->arch : "";
        case CAT_V:
            return amount_cell(r->virtual_memory, flags.F_FORMAT_virt_mem_64);
        case CAT_M:
            return amount_cell(r->memory, flags.F_FORMAT_real_mem_64);
        case CAT_D:
            return amount_cell(r->disk, flags.F_FORMAT_exe_disk_64);
        case CAT_MT:
            return num("%lld", z_imax(r->max_tasks, 9999));
        case CAT_CPU:
            return num("%lld", z_imax(r->cpus, 9999));
        case CAT_CM:
            return num("%lld", r->custom_metric);
        case CAT_X:
            return r->cluster_name ? r->cluster_name : "";
        default:
            return "";
    }
}

// The raw cell for the same codes: full state texts, and numbers neither bounded nor cut to 32
// bits. The load is the exception, as it goes through load_cell with `large` fixed at 1, whatever
// the flags say.
string r_cell(int code, const MACH_STATUS_SHORT *r) {
    switch (code) {
        case CAT_N:
            return r->name ? r->name : "";
        case CAT_SCA:
            return num("%lld", r->schedd_avail);
        case CAT_STA:
            return num("%lld", r->startd_avail);
        case CAT_SCS:
            return r->schedd_state ? r->schedd_state : "";
        case CAT_STS:
            return r->startd_state ? r->startd_state : "";
        case CAT_INQ:
            return num("%lld", r->total_jobs);
        case CAT_ACT:
            return num("%lld", r->active_jobs);
        case CAT_R:
            return num("%lld", r->running_tasks);
        case CAT_L:
            return load_cell(r->load_avg, 1);
        case CAT_I:
            return num("%lld", r->keyboard_idle);
        case CAT_O:
            return r->opsys ? r->opsys : "";
        case CAT_A:
            return r->arch ? r->arch : "";
        case CAT_V:
            return num("%lld", r->virtual_memory);
        case CAT_M:
            return num("%lld", r->memory);
        case CAT_D:
            return num("%lld", r->disk);
        case CAT_MT:
            return num("%lld", r->max_tasks);
        case CAT_CPU:
            return num("%lld", r->cpus);
        case CAT_CM:
            return num("%lld", r->custom_metric);
        case CAT_X:
            return r->cluster_name ? r->cluster_name : "";
        default:
            return "";
    }
}

}  // namespace

// Built during static initialisation; category_rows reads only kCategories, whose constant
// contents are ready by then.
const CmdCategoryTable kStatusCategories = {category_rows(), kCategoryCount};

int CheckUserFormat(const char *word, int *codes, int count, int *code) {
    // The leading :: picks the shared reader, not this wrapper of the same name, which only
    // supplies the category table.
    return ::CheckUserFormat(kStatusCategories, word, codes, count, code);
}

void Set_F_FORMAT_Flags(MACH_STATUS_SHORT **records, int count) {
    if (count <= 0 || !records || !records[0]) return;
    // 2147483648, the first amount that a 32-bit int cannot hold; 2147483647 still fits the narrow
    // form.
    const int64_t big = int64_t(1) << 31;
    // All records are scanned without an early exit, because four independent flags may each be
    // raised by a different machine. Run this before init_default_disp_recs, which turns the flags
    // into widths.
    for (int i = 0; i < count && records[i]; ++i) {
        const MACH_STATUS_SHORT *r = records[i];
        if (r->virtual_memory >= big) flags.F_FORMAT_virt_mem_64 = 1;
        if (r->memory >= big) flags.F_FORMAT_real_mem_64 = 1;
        if (r->disk >= big) flags.F_FORMAT_exe_disk_64 = 1;
        if (r->load_avg > 999.99 || r->load_avg < -999.99) flags.F_FORMAT_load_avg_large = 1;
    }
}

void DisplayUser_F_Format(int kind, const int *codes, int n, MACH_STATUS_SHORT *r) {
    if (!codes) return;
    if (kind == DISPLAY_HEADER) {
        int rows[32];
        int k = 0;
        for (int i = 0; i < n && k < 32; ++i) {
            const int row = row_of(codes[i]);
            if (row >= 0) rows[k++] = row;
        }
        print_header(rows, k);
        return;
    }
    if (!r) return;
    if (kind == DISPLAY_MEASURE) {
        for (int i = 0; i < n; ++i) {
            // Only the machine and cluster names are measured; the other columns rely on their
            // table widths and flags.
            if (codes[i] == CAT_N) resize_disp_rec(&dispRecs[20], r->name ? r->name : "");
            if (codes[i] == CAT_X) resize_disp_rec(&dispRecs[38], r->cluster_name ? r->cluster_name : "");
        }
        return;
    }
    if (kind != DISPLAY_ROW) return;
    string line, cell;
    bool first = true;
    for (int i = 0; i < n; ++i) {
        const int row = row_of(codes[i]);
        if (row < 0) {
            add_cell(line, first, "");
            continue;
        }
        print_with_width(cell, &dispRecs[row], f_cell(codes[i], r).chars(), 0);
        add_cell(line, first, cell);
    }
    print_line(line);
}

void DisplayUser_R_Format(const int *codes, int n, MACH_STATUS_SHORT *r) {
    if (!codes || !r) return;
    string line;
    for (int i = 0; i < n; ++i) {
        // The separator depends on position, not content, so an empty field keeps its place: name,
        // empty architecture and 4 cpus give node1!!4.
        if (i) line += "!";
        line += r_cell(codes[i], r);
    }
    print_line(line);
}

int Name_Comp(const void *a, const void *b) {
    // The sorted array holds pointers to records, so each argument points to a pointer and needs
    // the extra dereference.
    const MACH_STATUS_SHORT *x = *static_cast<MACH_STATUS_SHORT *const *>(a);
    const MACH_STATUS_SHORT *y = *static_cast<MACH_STATUS_SHORT *const *>(b);
    const char *keys[3][2] = {{x->arch, y->arch}, {x->opsys, y->opsys}, {x->name, y->name}};
    for (auto &k : keys) {
        if (!k[0] || !k[1]) continue;
        // Byte order, so upper case sorts before lower case. A later key counts only when the
        // earlier ones tie: two machines of equal architecture and system are ordered by name.
        const int c = strcmp(k[0], k[1]);
        if (c) return c;
    }
    return 0;
}

}  // namespace cvstatus
