// The accounting summary (see CvSummary.h).
#include "cvapi/api/CvSummary.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>

#include "cvapi/api/Formatters.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/base/Printer.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/HistoryRecord.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/NetProcess.h"

namespace {

// Reads job history records, filters them and totals them by owner, class, date, machine and other
// keys for printed tables. cvsummary turns each job into a CV_job through the caller's converter
// (format has that shape), keeps those that pass the Filter and, once the file has been read to
// its end, adds them to one shared Collected object. display_lists prints that object under the
// flags of the latest cvsummary call and frees it, so several files can be summed before one
// display. The date functions at the end stand apart: get_start_date turns a word into twelve
// digits, and time_cvt turns those into seconds.
const dflags_t kMsg = D_ALWAYS | D_NOHEADER | D_NLS;
// Calls with kMsg pass a message set and number ahead of the format; calls with kPlain pass the
// format directly.
const dflags_t kPlain = D_ALWAYS | D_NOHEADER;

// Microseconds become a fraction: 2 s 500000 us of user time and 1 s 250000 us of system time give
// 3.75.
double seconds_of(const Rusage &r, bool user_and_system = true) {
    double s = double(r.utime_sec) + double(r.utime_usec) / 1e6;
    if (user_and_system) s += double(r.stime_sec) + double(r.stime_usec) / 1e6;
    return s;
}

// The totals of one key of a section.
struct Totals {
    // A set, so a job with several records in the same row counts once under Jobs while steps
    // rises for each record.
    std::set<std::string> jobs;
    long steps = 0;
    double job_cpu = 0, starter_cpu = 0;
    // Throughput, over the steps that ran.
    long ran = 0;
    double queue_sum = 0, run_sum = 0, cpu_sum = 0;
    // These mean something only while ran is above 0; throughput_row checks that before reading
    // them.
    double queue_min = 0, run_min = 0, cpu_min = 0;
    double queue_max = 0, run_max = 0, cpu_max = 0;

    void add(const CV_job &r) {
        jobs.insert(r.job_id.chars());
        ++steps;
        job_cpu += r.job_cpu;
        starter_cpu += r.starter_cpu;
        // A record that was never dispatched, or has no completion at or after its dispatch, still
        // counts in jobs, steps and CPU but must stay out of the throughput figures.
        if (r.dispatch_time <= 0 || r.completion_date < r.dispatch_time) return;
        double q = double(r.dispatch_time - r.queue_date);
        // A queue date later than the dispatch counts as no wait, so it cannot pull the sum below
        // zero.
        if (q < 0) q = 0;
        double run = double(r.completion_date - r.dispatch_time);
        double cpu = r.job_cpu;
        // The first record that ran sets both ends; starting from the initial zeros would pin
        // every minimum at 0.
        if (ran == 0) {
            queue_min = queue_max = q;
            run_min = run_max = run;
            cpu_min = cpu_max = cpu;
        } else {
            queue_min = std::min(queue_min, q), queue_max = std::max(queue_max, q);
            run_min = std::min(run_min, run), run_max = std::max(run_max, run);
            cpu_min = std::min(cpu_min, cpu), cpu_max = std::max(cpu_max, cpu);
        }
        ++ran;
        queue_sum += q, run_sum += run, cpu_sum += cpu;
    }
};

// A section: its keys in display order (the sort key first, the text shown
// second).
struct Section {
    int bit;
    const char *name;
    // The map orders by the first text of the pair. For months, "202412" sorts before "202501",
    // whereas the shown "12/2024" would sort after "01/2025".
    std::map<std::pair<std::string, std::string>, Totals> rows;
    // Kept apart from the rows because one record can enter several rows of a section, so adding
    // up the rows could count it twice.
    Totals all;
};

// All sections are filled whatever section_flags says; the flags only choose what display_lists
// prints.
struct Collected {
    Section sections[11] = {
        {CV_SECTION_USER, "User", {}, {}},           {CV_SECTION_GROUP, "Group", {}, {}},
        {CV_SECTION_UNIXGROUP, "UnixGroup", {}, {}}, {CV_SECTION_CLASS, "Class", {}, {}},
        {CV_SECTION_ACCOUNT, "Account", {}, {}},     {CV_SECTION_DAY, "Day", {}, {}},
        {CV_SECTION_WEEK, "Week", {}, {}},           {CV_SECTION_MONTH, "Month", {}, {}},
        {CV_SECTION_JOBID, "JobID", {}, {}},         {CV_SECTION_JOBNAME, "JobName", {}, {}},
        {CV_SECTION_ALLOCATED, "Allocated", {}, {}},
    };
    int report_flags = CV_REPORT_RESOURCE;
    int section_flags = 15;
};

// Made on first use by collected() and owned here until display_lists deletes it; the null
// afterwards makes the next summary start empty.
Collected *g_collected = nullptr;

Collected &collected() {
    if (!g_collected) g_collected = new Collected();
    return *g_collected;
}

// Returns the sort text and puts the display text in shown, both in local time. The sort text is
// year first with fixed widths, so that text order is date order.
std::string date_key(int64_t t, int kind, std::string &shown) {
    time_t tt = time_t(t);
    struct tm tm;
    localtime_r(&tt, &tm);
    if (kind == CV_SECTION_WEEK) {
        // Goes back to the Sunday that opens the week. Wednesday 15 May 2024 has tm_wday 3, so
        // three days come off, giving sort text 20240512 and shown text 05/12/2024.
        tt -= time_t(tm.tm_wday) * 86400;
        localtime_r(&tt, &tm);
    }
    char sort[32], text[32];
    if (kind == CV_SECTION_MONTH) {
        snprintf(sort, sizeof sort, "%04d%02d", tm.tm_year + 1900, tm.tm_mon + 1);
        snprintf(text, sizeof text, "%02d/%04d", tm.tm_mon + 1, tm.tm_year + 1900);
    } else {
        snprintf(sort, sizeof sort, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        snprintf(text, sizeof text, "%02d/%02d/%04d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
    }
    shown = text;
    return sort;
}

void collect(const CV_job &r) {
    Collected &c = collected();
    for (Section &s : c.sections) {
        // A list, because the allocated-machine section can yield several keys for one record; the
        // other sections yield one.
        std::vector<std::pair<std::string, std::string>> keys;
        auto plain = [&](const string &v) {
            std::string k = v.empty() ? std::string("(none)") : std::string(v.chars());
            keys.emplace_back(k, k);
        };
        switch (s.bit) {
            case CV_SECTION_USER:
                plain(r.owner);
                break;
            case CV_SECTION_GROUP:
                plain(r.group);
                break;
            case CV_SECTION_UNIXGROUP:
                plain(r.unix_group);
                break;
            case CV_SECTION_CLASS:
                plain(r.job_class);
                break;
            case CV_SECTION_ACCOUNT:
                plain(r.account);
                break;
            case CV_SECTION_JOBID:
                plain(r.job_id);
                break;
            case CV_SECTION_JOBNAME:
                plain(r.job_name);
                break;
            case CV_SECTION_DAY:
            case CV_SECTION_WEEK:
            case CV_SECTION_MONTH: {
                std::string shown;
                // Days, weeks and months go by when the job was queued, not by when it ran or
                // ended.
                std::string sort = date_key(r.queue_date, s.bit, shown);
                keys.emplace_back(sort, shown);
                break;
            }
            case CV_SECTION_ALLOCATED:
                // Each machine's row receives the whole record, not that machine's share: 100 CPU
                // seconds on two different machines show as 100 in both rows, but as 100 in TOTAL.
                for (const CV_job::Machine &m : r.machines) keys.emplace_back(m.name.chars(), m.name.chars());
                if (r.machines.empty()) keys.emplace_back("(none)", "(none)");
                break;
        }
        for (auto &k : keys) s.rows[k].add(r);
        // Outside the key loop, so that a record enters the section's total once however many rows
        // it went to.
        s.all.add(r);
    }
}

// With numeric set the time is a rounded count of seconds, otherwise the text of format_time.
string cpu_text(double seconds, int numeric) {
    string t;
    if (numeric)
        t.sprintf("%.0f", seconds);
    else
        t = format_time(seconds);
    return t;
}

struct Column {
    const char *header;
    int width;
};

// Each row must hold the name first and then one cell per column, so cols.size() + 1 strings;
// nothing here checks it.
void print_table(const char *title, const char *section, const std::vector<Column> &cols,
                 const std::vector<std::vector<string>> &rows) {
    // The name column is 20 wide or as wide as the longest name or heading. The other widths are
    // minimums: a longer cell is printed whole and pushes the rest of its line to the right.
    int name_width = 20;
    for (const auto &r : rows) name_width = std::max(name_width, int(r[0].length()));
    name_width = std::max(name_width, int(strlen(section)));
    dprintfx(kPlain, "\n%s by %s\n", title, section);
    string line, dashes;
    line.sprintf("%-*s", name_width, section);
    dashes = string(std::string(size_t(name_width), '-').c_str());
    for (const Column &c : cols) {
        string cell;
        cell.sprintf(" %*s", c.width, c.header);
        line += cell;
        dashes += string(" ") + string(std::string(size_t(c.width), '-').c_str());
    }
    dprintfx(kPlain, "%s\n%s\n", line.chars(), dashes.chars());
    for (const auto &r : rows) {
        string out;
        out.sprintf("%-*s", name_width, r[0].chars());
        for (size_t i = 0; i < cols.size(); ++i) {
            string cell;
            cell.sprintf(" %*s", cols[i].width, r[i + 1].chars());
            out += cell;
        }
        dprintfx(kPlain, "%s\n", out.chars());
    }
}

string num(long v) {
    string t;
    t.sprintf("%ld", v);
    return t;
}

// Leverage is job CPU over starter CPU: 90 s against 1.5 s gives 60.0. Without starter CPU there
// is nothing to divide by, and the text says so. The cells must keep the order of resource_cols in
// display_lists.
std::vector<string> resource_row(const char *name, const Totals &t, int numeric) {
    string leverage;
    if (t.starter_cpu > 0)
        leverage.sprintf("%.1f", t.job_cpu / t.starter_cpu);
    else
        leverage = "(undefined)";
    return {string(name),
            num(long(t.jobs.size())),
            num(t.steps),
            cpu_text(t.job_cpu, numeric),
            cpu_text(t.starter_cpu, numeric),
            leverage};
}

// The second count is ran, not steps, since the times cover only steps that ran. Waits of 10 s and
// 30 s average to 20 s; with none ran, all times stay 0. numeric affects the CPU cell alone.
std::vector<string> throughput_row(const char *name, const Totals &t, int kind, int numeric) {
    double q = 0, run = 0, cpu = 0;
    if (t.ran > 0) {
        if (kind == CV_REPORT_AVG_THROUGHPUT)
            q = t.queue_sum / double(t.ran), run = t.run_sum / double(t.ran), cpu = t.cpu_sum / double(t.ran);
        else if (kind == CV_REPORT_MAX_THROUGHPUT)
            q = t.queue_max, run = t.run_max, cpu = t.cpu_max;
        else
            q = t.queue_min, run = t.run_min, cpu = t.cpu_min;
    }
    return {string(name),   num(long(t.jobs.size())), num(t.ran),
            format_time(q), format_time(run),         cpu_text(cpu, numeric)};
}

// The settings of one call, for the filter.
struct Filter {
    // A null pointer means no condition on that field.
    const char *group, *unixgroup, *user, *job_class, *allocated, *job;
    string allocated_full;
    // Null, or four bounds: first and last queue date, then first and last completion date.
    const int *limits;
};

// The comparison is exact, including case; host names go through host_matches instead.
bool same(const char *want, const string &have) { return !want || strcmp(want, have.chars()) == 0; }

// Works on a copy because trim_domain changes its argument in place.
string short_name(const string &host) {
    string s = host;
    trim_domain(s);
    return s;
}

// Tries the name as given, then the full name if there is one, then both names as trim_domain
// leaves them, all without regard to case.
bool host_matches(const char *want, const string &full_want, const string &have) {
    if (strcasecmp(want, have.chars()) == 0) return true;
    if (!full_want.empty() && strcasecmp(full_want.chars(), have.chars()) == 0) return true;
    return strcasecmp(short_name(string(want)).chars(), short_name(have).chars()) == 0;
}

// "host.number": the number equal, and the host by name in any of its forms.
bool job_matches(const char *want, const string &id) {
    if (strcmp(want, id.chars()) == 0) return true;
    // The last dot is the divider because the host part may contain dots itself: "n1.lab.42"
    // splits into "n1.lab" and ".42". The numbers are compared as text, so "042" does not match
    // "42".
    const char *wd = strrchr(want, '.');
    const char *hd = strrchr(id.chars(), '.');
    if (!wd || !hd || strcmp(wd, hd) != 0) return false;
    string wh(want, size_t(wd - want)), hh(id.chars(), size_t(hd - id.chars()));
    return strcasecmp(short_name(wh).chars(), short_name(hh).chars()) == 0;
}

// Both bounds are inclusive, and a bound of 0 or less is open: first 100 with last 0 accepts
// everything from 100 on.
bool in_range(int64_t t, int first, int last) {
    if (first > 0 && t < first) return false;
    if (last > 0 && t > last) return false;
    return true;
}

// Every condition that was given must hold.
bool selected(const CV_job &r, const Filter &f) {
    if (!same(f.user, r.owner) || !same(f.group, r.group) || !same(f.unixgroup, r.unix_group) ||
        !same(f.job_class, r.job_class))
        return false;
    if (f.job && !job_matches(f.job, r.job_id)) return false;
    if (f.allocated) {
        // One matching machine is enough; a record without machines fails as soon as this
        // condition is given.
        bool any = false;
        for (const CV_job::Machine &m : r.machines)
            any |= host_matches(f.allocated, f.allocated_full, m.name);
        if (!any) return false;
    }
    if (f.limits) {
        if (!in_range(r.queue_date, f.limits[0], f.limits[1])) return false;
        // A record without a completion date (0) fails a lower bound here but passes when only an
        // upper bound is set.
        if (!in_range(r.completion_date, f.limits[2], f.limits[3])) return false;
    }
    return true;
}

string date_text(int64_t t) { return t > 0 ? NLS_Time_r(time_t(t)) : string("(none)"); }

void print_long(const CV_job &r, int extended) {
    string machines;
    for (const CV_job::Machine &m : r.machines) machines += m.name + " ";
    dprintfx(kPlain, "============================== Job %s ==============================\n",
             r.job_id.chars());
    dprintfx(kPlain, "           Job Id: %s\n", r.job_id.chars());
    dprintfx(kPlain, "         Job Name: %s\n", r.job_name.chars());
    dprintfx(kPlain, "          Step Id: %s\n", r.step_id.chars());
    dprintfx(kPlain, "            Owner: %s\n", r.owner.chars());
    dprintfx(kPlain, "            Class: %s\n", r.job_class.chars());
    dprintfx(kPlain, "            Group: %s\n", r.group.chars());
    dprintfx(kPlain, "       Unix Group: %s\n", r.unix_group.chars());
    dprintfx(kPlain, "          Account: %s\n", r.account.chars());
    dprintfx(kPlain, "      Submit Host: %s\n", r.submit_host.chars());
    dprintfx(kPlain, "            State: %s\n", Step::stateDisplayName(r.state));
    dprintfx(kPlain, "       Queue Date: %s\n", date_text(r.queue_date).chars());
    dprintfx(kPlain, "    Dispatch Date: %s\n", date_text(r.dispatch_time).chars());
    dprintfx(kPlain, "  Completion Date: %s\n", date_text(r.completion_date).chars());
    dprintfx(kPlain, "  Completion Code: %d\n", r.completion_code);
    dprintfx(kPlain, "          Job Cpu: %s\n", format_time(r.job_cpu).chars());
    dprintfx(kPlain, "      Starter Cpu: %s\n", format_time(r.starter_cpu).chars());
    dprintfx(kPlain, "        Allocated: %s\n", machines.chars());
    // Bit 1 of extended adds a line for each machine; the other bits have no effect here.
    if (extended & 1)
        for (const CV_job::Machine &m : r.machines)
            dprintfx(kPlain, "          Machine: %s  Job Cpu: %s  Starter Cpu: %s  Max Rss: %lld kb\n",
                     m.name.chars(), format_time(m.job_cpu).chars(), format_time(m.starter_cpu).chars(),
                     (long long)m.max_rss);
    dprintfx(kPlain, "\n");
}

// The local history file of the configuration; empty when there is none.
string local_history_file() {
    // The caller's default printer is put aside while the API process is set up and restored
    // afterwards, so later messages still go where the caller wants them.
    Printer *user_printer = Printer::setDefPrinter(nullptr);
    ApiProcess::create(1);
    Printer::setDefPrinter(user_printer);
    const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
    return ls ? string(ls->history_file()) : string();
}

}  // namespace

// Describes the first step of the job only. Returns 0 and leaves *out untouched for a null
// argument or a job without steps, else 1 with *out filled afresh.
int format(Job *job, CV_job *out) {
    if (!job || !out || job->stepCount() < 1) return 0;
    UiLink<Step> *c = nullptr;
    Step *step = job->getFirstStep(c);
    *out = CV_job();
    out->job_id = job->id();
    out->job_name = job->name();
    out->owner = job->owner();
    out->submit_host = job->submitHost();
    out->queue_date = job->queueDate();
    out->unix_group = job->credential()->groupName();
    out->step_id = step->id();
    // For any other kind of step the class, group and account stay empty, and the tables file it
    // under "(none)".
    if (JobStep *js = dynamic_cast<JobStep *>(step)) {
        StepVars *v = js->stepVars();
        out->job_class = v->_step_class;
        out->group = v->_group;
        out->account = v->_account;
    }
    out->state = cv_history_step_state(step);
    out->completion_date = cv_history_step_completion(step);
    out->completion_code = cv_history_step_completion_code(step);
    out->dispatch_time = step->dispatch_time();
    StepMachineCursor mc = nullptr;
    for (CvMachine *m = step->getFirstMachine(mc); m; m = step->getNextMachine(mc)) {
        Status *st = Step::statusAt(mc);
        CV_job::Machine use;
        use.name = m->name();
        // A machine without a status is still listed, with zero use, so the step shows up under
        // every machine it was given.
        if (st) {
            use.job_cpu = seconds_of(st->jobRusage());
            use.starter_cpu = seconds_of(st->starterRusage());
            use.max_rss = st->jobRusage().maxrss;
        }
        out->job_cpu += use.job_cpu;
        out->starter_cpu += use.starter_cpu;
        out->machines.push_back(use);
    }
    // What the step's earlier dispatches used counts too, on the machine
    // that used it.
    for (int i = 0; i < step->earlierDispatchCount(); ++i) {
        MachineStatus *ms = step->earlierDispatch(i);
        Status *st = ms->status();
        // An earlier dispatch without a status adds neither time nor a machine entry.
        if (!st) continue;
        const double job_cpu = seconds_of(st->jobRusage()), starter_cpu = seconds_of(st->starterRusage());
        CV_job::Machine *use = nullptr;
        for (CV_job::Machine &m : out->machines)
            if (m.name == ms->machineName()) use = &m;
        if (!use) {
            out->machines.push_back(CV_job::Machine());
            // The pointer is taken after push_back because growing the vector may move its
            // elements.
            use = &out->machines.back();
            use->name = ms->machineName();
        }
        use->job_cpu += job_cpu;
        use->starter_cpu += starter_cpu;
        // Memory is a peak, so the larger value stays, while CPU adds up: 10 s at 300 kb and 20 s
        // at 500 kb give 30 s at 500 kb.
        if (st->jobRusage().maxrss > use->max_rss) use->max_rss = st->jobRusage().maxrss;
        out->job_cpu += job_cpu;
        out->starter_cpu += starter_cpu;
    }
    return 1;
}

// Returns the number of records chosen, where 0 is no error, or -1 after printing a message. A
// failed call adds nothing to the totals.
int cvsummary(const char *file, CvSummaryFormat fmt, int extended, const char *group, const char *unixgroup,
              const char *user, const char *job_class, const char *allocated, const string &allocated_full,
              const char *job, int report_flags, int section_flags, const int *limits, int version,
              int long_flag) {
    const char *prog = dprintf_command();
    // Checked before the shared totals are touched, so a call with a wrong version or no converter
    // changes nothing.
    if (version != CV_SUMMARY_VERSION || !fmt) {
        dprintfx(kMsg, 16, 100,
                 "%1$s: 2512-920 The accounting summary was called with an interface it does not serve.\n",
                 prog);
        return -1;
    }
    // A null or empty file name means the history file of the local configuration.
    string path = file && *file ? string(file) : local_history_file();
    if (path.empty()) {
        dprintfx(kMsg, 1, 21, "%1$s: 2512-023 Could not obtain configuration data.\n", prog);
        return -1;
    }
    Collected &c = collected();
    // Totals add up over successive calls, but these flags are replaced, so the last call decides
    // what display_lists prints.
    c.report_flags = report_flags;
    c.section_flags = section_flags;
    Filter f{group, unixgroup, user, job_class, allocated, job, allocated_full, limits};

    // A damaged file adds nothing: its records are totalled only once the
    // whole file was read.
    std::vector<CV_job> chosen;
    CvHistoryReader reader(path.chars());
    Job *j = nullptr;
    int rc;
    while ((rc = reader.next(j)) == 1) {
        CV_job r;
        int ok = fmt(j, &r);
        // The reference from the reader is given back whether or not the conversion worked; from
        // here on only the record r may be used, not j.
        j->rel_ref("cvsummary");
        if (ok && selected(r, f)) chosen.push_back(r);
    }
    if (rc < 0) {
        dprintfx(kMsg, 16, 101, "%1$s: 2512-921 The history file cannot be summarised: %2$s.\n", prog,
                 reader.why().chars());
        // The reader's reason is already printed; this probe only finds out whether permission was
        // the cause, to add a plainer explanation. access fills errno only when it fails, hence
        // the order of the tests.
        if (access(path.chars(), R_OK) != 0 && errno == EACCES)
            dprintfx(
                D_ALWAYS | D_NOHEADER,
                "%s: This user may not read the history file %s: the summary of this machine's history is "
                "for the Corvane administrators and the accounts that may read that file.\n",
                prog, path.chars());
        return -1;
    }
    for (const CV_job &r : chosen) {
        if (long_flag) print_long(r, extended);
        collect(r);
    }
    return int(chosen.size());
}

// Prints one table for each selected pair of section and report, then drops the totals. With
// nothing collected, the tables chosen by the flags hold just the TOTAL line.
void display_lists() {
    Collected &c = collected();
    const int numeric = c.report_flags & CV_REPORT_NUMERIC;
    struct Kind {
        int bit;
        const char *title;
    } kinds[] = {{CV_REPORT_RESOURCE, "Resource report"},
                 {CV_REPORT_AVG_THROUGHPUT, "Average throughput"},
                 {CV_REPORT_MAX_THROUGHPUT, "Maximum throughput"},
                 {CV_REPORT_MIN_THROUGHPUT, "Minimum throughput"}};
    const std::vector<Column> resource_cols = {
        {"Jobs", 6}, {"Steps", 6}, {"Job Cpu", 14}, {"Starter Cpu", 14}, {"Leverage", 11}};
    const std::vector<Column> throughput_cols = {
        {"Jobs", 6}, {"Steps", 6}, {"Queue Time", 14}, {"Run Time", 14}, {"CPU Time", 14}};
    for (const Section &s : c.sections) {
        if (!(c.section_flags & s.bit)) continue;
        for (const Kind &k : kinds) {
            if (!(c.report_flags & k.bit)) continue;
            std::vector<std::vector<string>> rows;
            // The map already holds the rows in sort order; the second text of the key is the one
            // to show.
            for (const auto &row : s.rows)
                rows.push_back(k.bit == CV_REPORT_RESOURCE
                                   ? resource_row(row.first.second.c_str(), row.second, numeric)
                                   : throughput_row(row.first.second.c_str(), row.second, k.bit, numeric));
            rows.push_back(k.bit == CV_REPORT_RESOURCE ? resource_row("TOTAL", s.all, numeric)
                                                       : throughput_row("TOTAL", s.all, k.bit, numeric));
            print_table(k.title, s.name, k.bit == CV_REPORT_RESOURCE ? resource_cols : throughput_cols, rows);
        }
    }
    // References into the collected data, such as c, are dead after this.
    delete g_collected;
    g_collected = nullptr;
}

// ---- dates -------------------------------------------------------------------

namespace {

// Null and empty text count as not digits. The cast matters because isdigit is undefined for
// negative char values.
bool all_digits(const char *t) {
    if (!t || !*t) return false;
    for (; *t; ++t)
        if (!isdigit((unsigned char)*t)) return false;
    return true;
}

// month must be 1 to 12, since it indexes the table; both callers test it first. February has 29
// days in 2000 but 28 in 1900.
int days_in(int month, int year) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
    return d[month - 1];
}

// "MM/DD/YYYY" or "MM/DD/YY": 1 with the parts.
int parse_calendar(const char *w, int &month, int &day, int &year) {
    const char *p = w;
    int parts[3] = {0, 0, 0};
    int lens[3] = {0, 0, 0};
    // Reading stops after five digits, which keeps the numbers small; longer parts are then
    // refused by the separator or length tests below.
    for (int i = 0; i < 3; ++i) {
        while (isdigit((unsigned char)*p) && lens[i] < 5) parts[i] = parts[i] * 10 + (*p++ - '0'), ++lens[i];
        if (lens[i] == 0) return 0;
        if (i < 2 && *p++ != '/') return 0;
    }
    if (*p) return 0;
    if (lens[0] > 2 || lens[1] > 2 || (lens[2] != 2 && lens[2] != 4)) return 0;
    month = parts[0], day = parts[1], year = parts[2];
    // Two-digit years from 69 up fall in the 1900s, the rest in the 2000s: 69 is 1969 and 68 is
    // 2068.
    if (lens[2] == 2) year += year >= 69 ? 1900 : 2000;
    // The same hundred years that two digits can express. get_start_date stores only year % 100,
    // so 1942 would otherwise come back from time_cvt as 2042.
    if (year < 1969 || year > 2068 || month < 1 || month > 12 || day < 1 || day > days_in(month, year))
        return 0;
    return 1;
}

}  // namespace

// Accepts seconds since 1970 or a calendar date and writes "MMDDYYhhmmss" in local time. Returns
// 0, or 1 with a message and datetime left as it was.
int get_start_date(const char *word, const char *original, const char *name, string &datetime,
                   const char *prog) {
    const char *w = word ? word : "";
    char text[64];
    if (all_digits(w)) {
        // Ten digits at most keep atoll in range; the next test then limits the value to what an
        // int holds.
        if (strlen(w) > 10) goto bad;
        long long secs = atoll(w);
        if (secs > INT_MAX) goto bad;
        time_t t = time_t(secs);
        struct tm tm;
        localtime_r(&t, &tm);
        snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
        datetime = text;
        return 0;
    }
    {
        // These declarations sit in a block of their own because C++ forbids the earlier jumps to
        // bad from entering the scope of an initialised variable.
        int month, day, year;
        if (!parse_calendar(w, month, day, year)) goto bad;
        // A date word replaces only the date if datetime already holds twelve characters:
        // "010124083000" with 03/05/2024 becomes "030524083000". Otherwise the time is midnight.
        std::string time_of_day = datetime.length() == 12 ? std::string(datetime.chars() + 6) : "000000";
        snprintf(text, sizeof text, "%02d%02d%02d", month, day, year % 100);
        datetime = string((std::string(text) + time_of_day).c_str());
        return 0;
    }
bad:
    // Quotes the user's own spelling when original is given, since word may differ from it.
    dprintfx(kMsg, 16, 81, "%1$s: 2512-125 Unable to convert \"%2$s = %3$s\" to a valid date/time format.\n",
             prog ? prog : dprintf_command(), name ? name : "date", original ? original : w);
    return 1;
}

// Reads the twelve digits as local time and returns seconds since 1970, or -1: "030524083000" is 5
// March 2024, 08:30:00. The two unnamed arguments are ignored.
int time_cvt(const string &datetime, const char *, const char *) {
    const char *t = datetime.chars();
    if (datetime.length() != 12 || !all_digits(t)) return -1;
    auto two = [t](int at) { return (t[at] - '0') * 10 + (t[at + 1] - '0'); };
    int month = two(0), day = two(2), yy = two(4), hour = two(6), min = two(8), sec = two(10);
    int year = yy + (yy >= 69 ? 1900 : 2000);
    // The month is tested before days_in uses it. Lower bounds for the time are not needed, as
    // digits cannot give a negative number.
    if (month < 1 || month > 12 || day < 1 || day > days_in(month, year) || hour > 23 || min > 59 || sec > 59)
        return -1;
    struct tm tm = {};
    tm.tm_year = year - 1900, tm.tm_mon = month - 1, tm.tm_mday = day;
    tm.tm_hour = hour, tm.tm_min = min, tm.tm_sec = sec;
    // Lets mktime work out whether daylight saving applies; the 0 from the initialiser would claim
    // standard time and shift summer dates by an hour.
    tm.tm_isdst = -1;
    time_t v = mktime(&tm);
    // Moments before 1970 are refused too, although the two-digit year 69 is read as 1969.
    if (v == time_t(-1) || v < 0 || v > INT_MAX) return -1;
    return int(v);
}

// Writes what follows the first dot of the full host name: "n1.east.lab" gives "east.lab", and a
// name without a dot gives an empty string. snprintf cuts the text to len - 1 characters and
// always ends it.
void getDomain(char *buf, int len) {
    if (!buf || len <= 0) return;
    string full = cv_local_hostname();
    formFullHostname(full);
    const char *dot = strchr(full.chars(), '.');
    snprintf(buf, size_t(len), "%s", dot ? dot + 1 : "");
}
