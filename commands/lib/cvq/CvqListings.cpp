// cvq's listings (see CvqListings.h).
#include "commands/lib/cvq/CvqListings.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands/lib/CmdFrame.h"
#include "commands/lib/CvqCategories.h"
#include "commands/lib/StepStatus.h"
#include "commands/lib/cvq/CvqGlobals.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/VelQuon.h"
#include "cvapi/api/CvReservation.h"
#include "cvapi/api/Formatters.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/base/dprintf.h"

// Turns job and step records into the rows of the standard, -x, -b, -f, -r and preemption
// listings. Except for -r, they share this column table, which init_default_disp_recs must fill
// first. Callers choose the work by type: 8 fits column widths to the data, 1 prints headings, 2
// separators and 4 a row, so the widths must be settled before the headings appear. Standard and
// -b rows are held in query_status_lines until DisplayQueryStatusLines sorts, prints and frees
// them; the other listings print each row at once.
DISPLAY_RECORD dispRecs[CVQ_DISP_RECS];

namespace {

// Slots of the column table.
enum {
    STD_FIRST = 0,   // 0..6
    PMPT_FIRST = 7,  // 7..11
    X_FIRST = 12,    // 12..19
    B_FIRST = 20,    // 20..27
    F_FIRST = 28     // 28..59, slot 35 empty
};

// The text is passed as an argument and not as the format, so a percent sign in a job or class
// name is printed as it stands.
void line(const string &text) { dprintfx(CMD_MSG, 15, 6, "%1$s\n", text.chars()); }

// The name stored in the record is the fallback that catgets returns when the catalogue has no
// such message.
const char *header(const DISPLAY_RECORD &r) { return catgets(catd, r.set, r.number, r.name); }

// Heading or separator of the columns [first, first + n).
void heading(const int *slots, int n) {
    string out;
    for (int i = 0; i < n; ++i) {
        DISPLAY_RECORD &r = dispRecs[slots[i]];
        const char *h = header(r);
        // The column is fitted to its heading before the cell is made, since a translated heading
        // can be longer than the default one.
        resize_disp_rec(&r, h);
        string cell;
        print_with_width(cell, &r, h, 0);
        if (i) out += " ";
        out += cell;
    }
    line(out);
}

// Print this after the heading, which can still change the widths the separator is drawn to.
void separator(const int *slots, int n, const char *unit) {
    string out;
    for (int i = 0; i < n; ++i) {
        string cell;
        print_separator(cell, &dispRecs[slots[i]], unit);
        if (i) out += " ";
        out += cell;
    }
    line(out);
}

string no_domain(const char *name) {
    string s(name ? name : "");
    trim_domain(s);
    return s;
}

// A time in local time: month, day, hour, minute (and the year between
// day and hour when `year`), by `format`. The text of the last minute asked
// for is kept: the rows of a listing mostly fall in a few minutes, and each
// row would convert and format its date again.
string local_date(int64_t t, const char *format, bool year) {
    // The starting value cannot equal a real minute, because dividing by 60 never gets near
    // INT64_MIN, so the first call always converts.
    thread_local int64_t last_minute = INT64_MIN;
    thread_local const char *last_format = nullptr;
    thread_local string last;
    // Rounds down for times before the epoch too. Plain division would put -1 and 1 both in minute
    // 0; here -1 and -60 fall in minute -1, and -61 in minute -2.
    const int64_t minute = t >= 0 ? t / 60 : (t - 59) / 60;
    // The format is compared by address, which suits the literals used here. The year flag is not
    // part of the comparison, so a given format must always come with the same flag.
    if (minute == last_minute && format == last_format) return last;
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    localtime_r(&tt, &tm);
    string s;
    if (year)
        s.sprintf(format, tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
    else
        s.sprintf(format, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    last_minute = minute;
    last_format = format;
    last = s;
    return s;
}

// "%2d/%-2d %02d:%02d" of the standard listing.
string submitted(int64_t t) { return local_date(t, "%2d/%-2d %02d:%02d", false); }

// The "Running On" cell (standard and -x), and the -f/-r host column.
string running_on(_cvq_step *step, int active, int idle, bool keep_domain) {
    // Only the first machine is looked at. An active step shows its name, an idle one that already
    // has a machine shows "(alloc)", and anything else is blank.
    if (step->machine_count > 0 && step->machines && step->machines[0] && step->machines[0]->name &&
        *step->machines[0]->name) {
        if (active) return keep_domain ? string(step->machines[0]->name) : no_domain(step->machines[0]->name);
        if (idle) return string("(alloc)");
    }
    return string();
}

const int kStdSlots[] = {0, 1, 2, 3, 4, 5, 6};
const int kXSlots[] = {12, 13, 14, 15, 16, 17, 18, 19};
const int kBSlots[] = {20, 21, 22, 23, 24, 25, 26, 27};
const int kPmptSlots[] = {7, 8, 9, 10, 11};

string text_of(const char *t) { return string(t ? t : ""); }

// Two letters of a Vel Quon step's control-system job state and of its
// partition's state; empty when the state is not known.
string vq_job_code(const _cvq_step *step) {
    // A negative state means not known. It must be caught before the cast, as it has no name to
    // shorten.
    if (step->vq_job_state < 0) return string();
    return string(enum_to_string((vq_job_state_t)step->vq_job_state)).substr(0, 2);
}

string vq_partition_code(const _cvq_step *step) {
    if (step->vq_partition_state < 0) return string();
    return string(enum_to_string((vq_partition_state_t)step->vq_partition_state)).substr(0, 2);
}

// Whether the -b row shows the step's partition: a step that is not idle
// and has been given one.
bool shows_partition(const _cvq_step *step, int idle) {
    return !idle && step->vq_partition && *step->vq_partition;
}

// The column slot of a -f / -r category code; -1 when none.
int category_slot(int code) {
    for (int i = 0; i < cvq::CATEGORY_COUNT; ++i)
        if (static_cast<int>(cvq::kCategories[i].code) == code) return i < 7 ? F_FIRST + i : F_FIRST + 1 + i;
    return -1;
}

const char *word_of(int code) {
    for (int i = 0; i < cvq::CATEGORY_COUNT; ++i)
        if (static_cast<int>(cvq::kCategories[i].code) == code) return cvq::kCategories[i].word;
    // The empty word matches none of the tests in category_cell, so an unknown code yields an
    // empty cell.
    return "";
}

// The states for which the completion date column is filled; elsewhere it stays blank even if a
// date is stored.
bool completed_state(int state) {
    return state == Step::COMPLETED || state == Step::REJECTED || state == Step::REMOVED ||
           state == Step::CANCELED || state == Step::NOTRUN || state == Step::TERMINATED;
}
// Narrower than completed_state: rejected and not-run steps show a completion date but no
// completion code.
bool code_state(int state) {
    return state == Step::COMPLETED || state == Step::REMOVED || state == Step::CANCELED ||
           state == Step::TERMINATED;
}

// The cell of a category for step: the -f form (raw 0) or the -r form.
string category_cell(_cvq_step *step, int code, int raw, bool *widen) {
    // The cell is chosen by the category's word, not its code. widen is set for columns of
    // free-length text, and Display_F_Format then fits the column to the text under -W. Both forms
    // share the tests, so a new category needs its short and its raw text here.
    const std::string w = word_of(code);
    _cvq_job *job = step->job;
    int active = 0, idle = 0;
    string s;
    *widen = false;
    if (w == "jn") {
        *widen = true;
        return text_of(job ? job->job_name : nullptr);
    }
    if (w == "sn") {
        *widen = true;
        return text_of(step->step_name);
    }
    if (w == "id") {
        *widen = true;
        // The -f id is shortened to fit 24 characters, while -r prints host, job and step numbers
        // in full.
        if (!raw) return CreateIdString(step, 24, 18, 5);
        s.sprintf("%s.%d.%d", step->host ? step->host : "", step->job_number, step->step_number);
        return s;
    }
    if (w == "o") {
        *widen = true;
        return text_of(job ? job->owner : nullptr);
    }
    if (w == "st") {
        const char *t = GetStepStatus(step->state, step->flags, raw ? 8 : 4, &active, &idle,
                                      step->preempting_step ? *step->preempting_step : string());
        return string(t ? t : "");
    }
    if (w == "dq")
        return raw ? cvq_raw_date(job ? job->queue_date : 0) : cvq_short_date(job ? job->queue_date : 0);
    if (w == "dd") return raw ? cvq_raw_date(step->dispatch_time) : cvq_short_date(step->dispatch_time);
    if (w == "dc") {
        // Both conditions are needed: the state must be a finished one and the date must be set.
        if (!completed_state(step->state) || step->completion_date < 1) return string();
        return raw ? cvq_raw_date(step->completion_date) : cvq_short_date(step->completion_date);
    }
    if (w == "dh") return raw ? cvq_raw_date(step->hold_until) : cvq_short_date(step->hold_until);
    if (w == "cc") {
        if (!code_state(step->state)) return string();
        s.sprintf("%d", raw ? step->completion_code : z_imax(step->completion_code, 999));
        return s;
    }
    if (w == "p") {
        s.sprintf("%d", raw ? step->user_priority : z_imax(step->user_priority, 999));
        return s;
    }
    if (w == "is") {
        // Up to eleven digits are printed as they are. Larger sizes switch to an exponent in the
        // -f form, so 123456789012 becomes 1.235e+11; the raw form keeps all digits.
        if (raw || step->image_size <= 99999999999LL)
            s.sprintf("%lld", static_cast<long long>(step->image_size));
        else
            s.sprintf("%.3e", static_cast<double>(step->image_size));
        return s;
    }
    if (w == "jt") {
        // Types not listed here, among them the type 4 that the partition columns test for, leave
        // the cell empty.
        switch (step->step_type) {
            case 0:
                return string(raw ? "Serial" : "SER");
            case 1:
                return string(raw ? (step->mpich ? "MPICH Parallel" : "General Parallel") : "PAR");
            case 2:
                return string("PVM3");
            default:
                return string();
        }
    }
    if (w == "nh") {
        if (raw)
            s.sprintf("%d", step->machine_count > 0 ? step->machine_count : 0);
        else
            s.sprintf("%d", z_imax(step->machine_count, 9999));
        return s;
    }
    if (w == "nw") {
        s.sprintf("%d", raw ? step->user_space_windows : z_imax(step->user_space_windows, 9999));
        return s;
    }
    if (w == "c") {
        *widen = true;
        return text_of(step->class_name);
    }
    if (w == "gl") {
        *widen = true;
        return text_of(step->group_name);
    }
    if (w == "gu") {
        *widen = true;
        return text_of(job ? job->unix_group : nullptr);
    }
    if (w == "a") {
        *widen = true;
        return text_of(step->account);
    }
    if (w == "h") {
        *widen = true;
        // Called only for the active and idle flags that running_on needs; the status text is
        // ignored. The raw form keeps the domain in the host name.
        GetStepStatus(step->state, step->flags, 2, &active, &idle,
                      step->preempting_step ? *step->preempting_step : string());
        return running_on(step, active, idle, raw != 0);
    }
    if (w == "R") {
        *widen = true;
        if (!step->reservation_id) return string();
        // The column shows the id shortened the way reservation ids are
        // (its number kept, the host cut), whole with -W; -r keeps it whole.
        if (raw) return string(step->reservation_id);
        return trunc_reservation_id(string(step->reservation_id), W_option ? 0 : 24);
    }
    if (w == "X" || w == "Xs" || w == "Xk" || w == "Xu" || w == "Xf") {
        *widen = true;
        if (!job) return string();
        if (w == "X") return text_of(job->scheduling_cluster);
        if (w == "Xs") return text_of(job->submitting_cluster);
        if (w == "Xk") return text_of(job->requested_cluster);
        if (w == "Xu") return text_of(job->submitting_user);
        return text_of(job->sending_cluster);
    }
    if (w == "fj") return string((step->flags & CVQ_FAVORED) ? "Yes" : "No");
    // Machine-line columns: the partition of a Vel Quon step, its state and
    // the control system's job state (two letters each), its c-nodes.
    if (w == "VB") {
        *widen = true;
        return step->step_type == 4 ? text_of(step->vq_partition) : string();
    }
    // The remaining columns apply to type 4 steps only, so others leave them blank.
    if (step->step_type != 4) return string();
    if (w == "VQ") return vq_job_code(step);
    if (w == "PT") return vq_partition_code(step);
    // A size of 0 falls through to the empty text at the end instead of printing a zero.
    if (w == "VS" && step->vq_size != 0) return s.sprintf("%d", step->vq_size);
    return string();
}

}  // namespace

// Must run before any heading or row. It also resets widths that an earlier listing changed.
void init_default_disp_recs() {
    const struct {
        // The slot is written out instead of being taken from the row's position, and must agree
        // with the slot ranges at the top.
        int slot;
        const char *name;
        // Message number within set 14 for the translated heading. Slots with the same heading,
        // such as the three Id columns, share a number but have their own widths.
        int number;
        int width;
    } rows[] = {
        {0, "Id", 768, 24},
        {1, "Owner", 769, 10},
        {2, "Submitted", 770, 11},
        {3, "ST", 771, 2},
        {4, "PRI", 772, 3},
        {5, "Class", 773, 12},
        {6, "Running On", 774, -11},
        {7, "Event", 838, 5},
        {8, "Time", 833, 11},
        {9, "Preemptor", 834, 64},
        {10, "Preemptor End", 835, 14},
        {11, "ST", 836, 2},
        {12, "Id", 768, 17},
        {13, "Owner", 769, 9},
        {14, "Submitted", 770, 11},
        {15, "ST", 771, 2},
        {16, "PRI", 772, 3},
        {17, "Class", 773, 8},
        {18, "Running On", 774, 10},
        {19, "Job CPU", 775, 13},
        {20, "Id", 768, 24},
        {21, "Owner", 769, 10},
        {22, "Submitted", 770, 11},
        {23, "CV", 776, 2},
        {24, "VQ", 777, 2},
        {25, "PT", 778, 2},
        {26, "Partition", 779, -16},
        {27, "Size", 780, -6},
    };
    // Blanks the whole table first, so slots that get no column, such as 35, hold a defined empty
    // record.
    for (DISPLAY_RECORD &r : dispRecs) set_disp_rec(&r, nullptr, 0, 0, 0);
    for (const auto &r : rows) set_disp_rec(&dispRecs[r.slot], r.name, 14, r.number, r.width);
    // The -f / -r columns: those of the category table.
    for (int i = 0; i < cvq::CATEGORY_COUNT; ++i) {
        const DISPLAY_RECORD &c = cvq::kCategories[i].column;
        set_disp_rec(&dispRecs[i < 7 ? F_FIRST + i : F_FIRST + 1 + i], c.name, c.set, c.number, c.width);
    }
}

// Keeps at most n characters, with n limited to the range 0 to 4095: "abcdef" with 3 gives "abc",
// and a negative n gives empty text. Null also gives empty text.
string trunc_string(const char *text, int n) {
    if (!text) return string();
    if (n > 4095) n = 4095;
    if (n < 0) n = 0;
    if (strlen(text) < static_cast<size_t>(n)) return string(text);
    return string(std::string(text, static_cast<size_t>(n)).c_str());
}

// Joins the host without its domain and "job.step", shortening them to width unless -W is set.
// host_max and id_max are the shares each part gets when both are too long; when only one is, it
// takes the space the other leaves. A null step gives ".0.0".
string CreateIdString(_cvq_step *step, int width, int host_max, int id_max) {
    std::string host = no_domain(step && step->host ? step->host : "").chars();
    std::string id =
        std::to_string(step ? step->job_number : 0) + "." + std::to_string(step ? step->step_number : 0);
    const int hl = static_cast<int>(host.size()), il = static_cast<int>(id.size());
    // Reaching width is already too long because the dot needs one place: with width 24, parts of
    // 18 and 5 fit exactly.
    if (!W_option && hl + il >= width) {
        // The last kept character becomes "-" to mark the cut. The limit is raised to at least 1
        // so there is a character to replace.
        auto cut = [](std::string &s, int n) {
            if (n < 1) n = 1;
            if (static_cast<int>(s.size()) > n) s.resize(static_cast<size_t>(n));
            s.back() = '-';
        };
        // With 24, 18 and 5, a 20-character host and the id 1234.0 become 18 characters and
        // "1234-", which with the dot fill 24.
        if (hl > host_max && il > id_max) {
            cut(host, host_max);
            cut(id, id_max);
        } else if (il > id_max) {
            // Here only the id is over its share: a 17-character host leaves 24 - 17 - 1 = 6
            // places for it.
            cut(id, width - hl - 1);
        } else {
            // The id is short and stays whole: with the id 7.0 a 22-character host is cut to 24 -
            // 3 - 1 = 20.
            cut(host, width - il - 1);
        }
    }
    return string((host + "." + id).c_str());
}

// option selects the columns: -x and -b have eight each, the standard listing seven. Types 1 and 2
// do not touch step, so it may be null for them.
void DisplayStepStandard(int type, _cvq_step *step, int option) {
    const int *slots = option == CVQ_OPT_X ? kXSlots : option == CVQ_OPT_B ? kBSlots : kStdSlots;
    const int n = option == CVQ_OPT_X ? 8 : option == CVQ_OPT_B ? 8 : 7;
    if (type == 1) {
        heading(slots, n);
        return;
    }
    if (type == 2) {
        separator(slots, n, option == CVQ_OPT_B ? catgets(catd, 14, 784, "_") : catgets(catd, 14, 783, "-"));
        return;
    }
    if (!step || !step->job) return;
    // The -b listing covers type 4 steps only. The others are dropped for the width pass as well,
    // so they cannot widen its columns.
    if (option == CVQ_OPT_B && step->step_type != 4) return;
    const char *owner = step->job->owner ? step->job->owner : "";
    const char *cls = step->class_name ? step->class_name : "";
    auto make_id = [&] {
        // The limits follow the Id column widths: 12 + 1 + 4 = 17 for -x and 18 + 1 + 5 = 24
        // otherwise.
        return option == CVQ_OPT_X ? CreateIdString(step, 17, 12, 4) : CreateIdString(step, 24, 18, 5);
    };
    // Leaves before the status and date are worked out, as the standard columns fitted here do not
    // depend on them.
    if (type == 8 && option != CVQ_OPT_X && option != CVQ_OPT_B) {
        // The widths of the id, owner and class columns.
        resize_disp_rec(&dispRecs[slots[0]], make_id().chars());
        resize_disp_rec(&dispRecs[slots[1]], owner);
        resize_disp_rec(&dispRecs[slots[5]], cls);
        return;
    }
    int active = 0, idle = 0;
    // Also sets active and idle, which the partition and running-on cells below depend on, so it
    // has to come first.
    string st = GetStepStatus(step->state, step->flags, 2, &active, &idle,
                              step->preempting_step ? *step->preempting_step : string());
    if (type == 8 && option == CVQ_OPT_B) {
        // The widths of the id, owner and partition columns.
        resize_disp_rec(&dispRecs[slots[0]], make_id().chars());
        resize_disp_rec(&dispRecs[slots[1]], owner);
        // A partition the row will not show is measured as empty text, so a hidden name does not
        // widen the column.
        resize_disp_rec(&dispRecs[slots[6]], shows_partition(step, idle) ? step->vq_partition : "");
        return;
    }
    string when = submitted(step->job->queue_date);
    string on;
    // A scale-across step shows that word in place of a machine, and only while active; it never
    // shows "(alloc)".
    if (step->cluster_option && strcasecmp(step->cluster_option, "scale_across") == 0)
        on = active ? "scale_across" : "";
    else
        on = running_on(step, active, idle, false);
    string id = make_id();
    string pri(step->user_priority);

    std::vector<string> cells;
    if (option == CVQ_OPT_B) {
        string vq, pt, partition, size;
        if (shows_partition(step, idle)) {
            vq = vq_job_code(step);
            pt = vq_partition_code(step);
            partition = step->vq_partition;
            size.sprintf("%d", step->vq_size);
        }
        // The cells must stand in the order of the slot list, since the row loop pairs them by
        // index.
        cells = {id, string(owner), when, st, vq, pt, partition, size};
    } else {
        cells = {id, string(owner), when, st, pri, string(cls), on};
        if (option == CVQ_OPT_X) {
            string cpu;
            if (step->usage_data) {
                const rusage64 &u = step->usage_data->step_rusage;
                // User and system time are added as a double: 2 s 600000 and 1 s 700000 give 3 +
                // 1.3 = 4.3 seconds.
                double secs = static_cast<double>(u.utime_sec + u.stime_sec) +
                              static_cast<double>(u.utime_usec + u.stime_usec) / 1000000.0;
                // Padded and cut to exactly 13 characters, the width of the Job CPU column. The
                // text for a step without usage data is 13 characters long as well.
                cpu.sprintf("%-13.13s", format_time(secs).chars());
            } else {
                cpu = "none recorded";
            }
            cells.push_back(cpu);
        }
    }
    if (type == 8) {  // -x: the id, owner, class and running-on columns
        resize_disp_rec(&dispRecs[slots[0]], cells[0].chars());
        resize_disp_rec(&dispRecs[slots[1]], cells[1].chars());
        resize_disp_rec(&dispRecs[slots[5]], cells[5].chars());
        resize_disp_rec(&dispRecs[slots[6]], cells[6].chars());
        return;
    }
    if (type != 4) return;
    string row;
    for (int i = 0; i < n; ++i) {
        string cell;
        print_with_width(cell, &dispRecs[slots[i]], cells[static_cast<size_t>(i)].chars(), 0);
        if (i) row += " ";
        row += cell;
    }
    // -x rows appear at once in the order the steps are given, while the others wait for sorting.
    if (option == CVQ_OPT_X) {
        line(row);
        return;
    }
    CVQ_STATUS_LINE *l = static_cast<CVQ_STATUS_LINE *>(calloc(1, sizeof(CVQ_STATUS_LINE)));
    if (!l) OutOfMemory();
    // The sort keys are copied into the line together with the finished text, so the step record
    // can be freed before the rows are printed.
    l->rank = StepSortRank(step->state);
    l->q_sysprio = step->q_sysprio;
    l->queue_date = step->job->queue_date;
    l->text = strdup(row.chars());
    if (!l->text) OutOfMemory();
    // The list now holds the line and its text; DisplayQueryStatusLines frees both.
    query_status_lines.insert(l);
}

// Higher rank comes first, then higher q_sysprio, then the earlier queue date. With equal rank,
// priority 50 precedes 10 whatever the dates. Returns 0 only if all three keys match.
int cvq_compare_status_lines(const CVQ_STATUS_LINE *a, const CVQ_STATUS_LINE *b) {
    if (a->rank != b->rank) return a->rank > b->rank ? -1 : 1;
    if (a->q_sysprio != b->q_sysprio) return a->q_sysprio > b->q_sysprio ? -1 : 1;
    if (a->queue_date != b->queue_date) return a->queue_date < b->queue_date ? -1 : 1;
    return 0;
}

void DisplayQueryStatusLines() {
    const int n = query_status_lines.size();
    if (n <= 0) return;
    std::vector<CVQ_STATUS_LINE *> rows;
    rows.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) rows.push_back(query_status_lines[i]);
    // The stable sort keeps rows with equal keys in the order they were inserted.
    std::stable_sort(rows.begin(), rows.end(), [](const CVQ_STATUS_LINE *a, const CVQ_STATUS_LINE *b) {
        return cvq_compare_status_lines(a, b) < 0;
    });
    for (CVQ_STATUS_LINE *r : rows) dprintfx(CMD_MSG, 15, 6, "%1$s\n", r->text);
    // Line and text came from calloc and strdup, so both go back through free, the text first
    // because the line holds its pointer.
    for (CVQ_STATUS_LINE *r : rows) {
        free(r->text);
        free(r);
    }
    // Drops the pointers just freed and lets the next answer start with an empty list.
    query_status_lines.clear();
}

// A time below 1 counts as not set and gives a blank cell instead of a date at the epoch.
string cvq_short_date(int64_t t) { return t < 1 ? string() : local_date(t, "%02d/%02d %02d:%02d", false); }

string cvq_raw_date(int64_t t) { return t < 1 ? string() : local_date(t, "%02d/%02d/%04d %02d:%02d", true); }

// Works on the caller's list of category codes, in that order. Type 8 goes through the same loop
// as type 4 but prints nothing, so it serves to settle the widths before the headings.
void Display_F_Format(int type, _cvq_step *step, int *codes, int count) {
    if (type == 1 || type == 2) {
        string out;
        for (int i = 0; i < count; ++i) {
            int slot = category_slot(codes[i]);
            DISPLAY_RECORD *r = slot >= 0 ? &dispRecs[slot] : nullptr;
            string cell;
            if (r && type == 1) {
                const char *h = header(*r);
                resize_disp_rec(r, h);
                print_with_width(cell, r, h, 0);
            } else if (r) {
                print_separator(cell, r, catgets(catd, 14, 783, "-"));
            }
            // An unknown code still gets its separating space around an empty cell, in headings
            // and rows alike.
            if (i) out += " ";
            out += cell;
        }
        line(out);
        return;
    }
    if (!step) return;
    string out;
    for (int i = 0; i < count; ++i) {
        int slot = category_slot(codes[i]);
        bool widen = false;
        string text = category_cell(step, codes[i], 0, &widen);
        DISPLAY_RECORD *r = slot >= 0 ? &dispRecs[slot] : nullptr;
        // Without -W the columns keep the width they have and only free-length texts could ask for
        // more, so both conditions must hold.
        if (r && widen && W_option) resize_disp_rec(r, text.chars());
        // The width pass stops here for each cell, after the resize and before any text is built.
        if (type != 4) continue;
        string cell;
        if (r) print_with_width(cell, r, text.chars(), 0);
        if (i) out += " ";
        out += cell;
    }
    if (type == 4) line(out);
}

// Uses no column table: cells are written unpadded, and empty ones keep their place so that
// readers can count fields. The cells a, empty and c give "a!!c".
void Display_R_Format(_cvq_step *step, int *codes, int count) {
    if (!step) return;
    string out;
    for (int i = 0; i < count; ++i) {
        bool widen = false;
        out += category_cell(step, codes[i], 1, &widen);
        out += "!";
    }
    // Removes only the "!" after the last cell. If that cell is empty, the one before it stays, so
    // "a!!" becomes "a!".
    if (out.length() > 0) out = string(std::string(out.chars(), out.length() - 1).c_str());
    line(out);
}

// The history holds one record per line with fields parted by "#", and each record becomes a row
// of five columns. Type 8 does nothing here, so these columns are fitted to their headings only.
void DisplayStepPmpt(int type, _cvq_step *step, int) {
    if (type == 1) {
        heading(kPmptSlots, 5);
        return;
    }
    if (type == 2) {
        separator(kPmptSlots, 5, catgets(catd, 14, 783, "-"));
        return;
    }
    if (type != 4 || !step || !step->job) return;
    std::string history = step->preempt_history ? step->preempt_history->chars() : "";
    size_t at = 0;
    while (at < history.size()) {
        size_t nl = history.find('\n', at);
        std::string record = history.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        // Steps past the newline, or to the end when the last record has none, which ends the
        // loop.
        at = nl == std::string::npos ? history.size() : nl + 1;
        if (record.empty()) continue;
        std::vector<std::string> fields;
        size_t f = 0;
        // The field is stored before the end test, so the last one, which no "#" follows, is kept.
        // "a##c" gives three fields, the middle one empty.
        for (;;) {
            size_t hash = record.find('#', f);
            fields.push_back(record.substr(f, hash == std::string::npos ? std::string::npos : hash - f));
            if (hash == std::string::npos) break;
            f = hash + 1;
        }
        string row;
        // Always five cells: missing fields are filled with blanks and any beyond the fifth are
        // ignored.
        for (int i = 0; i < 5; ++i) {
            string cell;
            const std::string v =
                static_cast<size_t>(i) < fields.size() ? fields[static_cast<size_t>(i)] : "";
            print_with_width(cell, &dispRecs[kPmptSlots[i]], v.c_str(), 0);
            if (i) row += " ";
            row += cell;
        }
        line(row);
    }
    // Called once per step after its rows, and also when the step has no history.
    NewLine();
}
