// The command layer's set-up (the resources it takes over, the column
// widths and labels), the daemon lookups of the Machines window and the end
// of a submission.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "corv_monitor/lists.h"
#include "cvapi/base/Printer.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"

char *BuilderSkelFile = nullptr;
int Prompt = 1;
// These sort values, like the machine ones below, hold only until cmd_init replaces them with the
// resources' values, which it takes over without a range check.
int JobSortParametersPrimary = 0, JobSortParametersSecondary = 16;
int MachineSortParametersPrimary = 0, MachineSortParametersSecondary = 16;
// Widths after cmd_width_minimum has been applied, indexed like job_columns; valid once cmd_init
// has run.
int JobColumnLen[JOB_COLUMNS];
// Not copies: cmd_init stores the resources' own label pointers, so those strings must outlive the
// lists. An unset label is stored as "" and never as null.
const char *JobColumnLabel[JOB_COLUMNS];
int MachColumnLen[MACHINE_COLUMNS];
const char *MachColumnLabel[MACHINE_COLUMNS];
// Submissions still under way. cmdSubmit_Refresh counts it down and refreshes the job list when it
// reaches 0.
int cmd_Pending_Submits = 0;

namespace {

// The library's messages go where the front end's go.
class FrontEndPrinter : public Printer {
  public:
    FrontEndPrinter() : Printer(-1, D_ALWAYS) {}

  protected:
    // The text comes with a length, so it is copied by that length before being used as a C
    // string. It passes through "%s" so that percent signs in a message are not read as
    // conversions; anything beyond DPRINTF_BUFFER_SIZE - 1 characters is cut off. As long as the
    // routine or the buffer is not set, messages are dropped.
    void write_message(dflags_t, const char *text, size_t len) override {
        std::string t(text, len);
        if (ExternDprintfRoutine && ExternDprintfBuffer) {
            snprintf(ExternDprintfBuffer, DPRINTF_BUFFER_SIZE, "%s", t.c_str());
            ExternDprintfRoutine(ExternDprintfBuffer);
        }
    }
};

// Gives a strdup copy that is independent of the resource string; an unset resource stays null.
char *copy_host(const char *h) { return h ? strdup(h) : nullptr; }

}  // namespace

// Returns the width to use for a column, chosen by its base name. jobid is raised to at least 24
// and mach_name to at least 8, even from 0; columns not named here keep whatever width was given.
int cmd_width_minimum(const char *base, int width) {
    if (strcmp(base, "jobid") == 0) return width < 24 ? 24 : width;
    // For these columns 0 is a valid setting and is kept; any other width up to 10 becomes 11. So
    // 0 stays 0, 5 and 10 give 11, and 12 stays 12.
    for (const char *b : {"job_stime", "job_dh", "job_dd", "job_ds", "job_dc"})
        if (strcmp(base, b) == 0) return width == 0 ? 0 : (width <= 10 ? 11 : width);
    if (strcmp(base, "mach_name") == 0) return width < 8 ? 8 : width;
    return width;
}

void cmd_init(AppData resources) {
    // Buffer and routine come first, since FrontEndPrinter discards messages until both are set;
    // what reading the configuration reports would otherwise be lost.
    ExternDprintfBuffer = DprintfBuffer;
    ExternDprintfRoutine = xravlin_dprintf;
    // Static, so a repeated call keeps the printer already installed and doesn't create another.
    static FrontEndPrinter *printer = nullptr;
    if (!printer) {
        printer = new FrontEndPrinter;
        printer->get_ref();
        Printer::setDefPrinter(printer);
    }
    DebugFlags |= D_FILES;

    CvConfigTree::read(CvConfigTree::default_config_path(), nullptr, nullptr, 1);
    init_params();

    // Set after init_params, so the resources have the last word on these hosts, including null
    // where a resource is unset.
    Override_Host = copy_host(resources.overridehost);
    Query_Host = copy_host(resources.queryhost);
    Remove_Host = copy_host(resources.removehost);
    Hold_Host = copy_host(resources.holdhost);
    Prompt = resources.prompt ? 1 : 0;
    JobSortParametersPrimary = resources.job_sort;
    JobSortParametersSecondary = resources.job_sort_2nd;
    MachineSortParametersPrimary = resources.machine_sort;
    MachineSortParametersSecondary = resources.machine_sort_2nd;
    BuilderSkelFile = copy_host(resources.skelfile);

    for (int i = 0; i < JOB_COLUMNS; ++i)
        JobColumnLen[i] = cmd_width_minimum(job_columns[i].base, resources.job_col[i].len);
    for (int i = 0; i < MACHINE_COLUMNS; ++i)
        MachColumnLen[i] = cmd_width_minimum(machine_columns[i].base, resources.mach_col[i].len);
    // Pairs of a table flag (0 jobs, 1 machines) and a column index. The indices are positions in
    // job_columns and machine_columns and must be changed when columns are moved there; a column
    // not listed here is adjusted without a message.
    static const struct {
        int machine, index;
    } reported[] = {{0, 0}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 15}, {1, 0}};
    for (const auto &r : reported) {
        int given = r.machine ? resources.mach_col[r.index].len : resources.job_col[r.index].len;
        int now = r.machine ? MachColumnLen[r.index] : JobColumnLen[r.index];
        const char *base = r.machine ? machine_columns[r.index].base : job_columns[r.index].base;
        // The resource still holds the width as given, so a difference means that
        // cmd_width_minimum raised it; a job_dd width of 5, for instance, is reported as reset to
        // 11.
        if (given != now) {
            std::string name = std::string(base) + "_len";
            xcorv_dprintf(
                D_ALWAYS | D_NOHEADER | D_NLS, catd,
                CV_CAT(33, 151,
                       "%1$s: 2539-038 value of %2$s is not valid, resetting from %3$ld to %4$ld.\n"),
                MyName, name.c_str(), long(given), long(now));
        }
    }
    // The empty string replaces a null label because the length check below calls strlen on each
    // label.
    for (int i = 0; i < JOB_COLUMNS; ++i)
        JobColumnLabel[i] = resources.job_col[i].label ? resources.job_col[i].label : "";
    for (int i = 0; i < MACHINE_COLUMNS; ++i)
        MachColumnLabel[i] = resources.mach_col[i].label ? resources.mach_col[i].label : "";
    for (int m = 0; m < 2; ++m) {
        int n = m ? MACHINE_COLUMNS : JOB_COLUMNS;
        for (int i = 0; i < n; ++i) {
            int w = m ? MachColumnLen[i] : JobColumnLen[i];
            const char *label = m ? MachColumnLabel[i] : JobColumnLabel[i];
            // Uses the adjusted widths, so it must follow the loops that fill them. A width of 0
            // is exempt; otherwise a label of 12 characters in a column of 8 is reported. The
            // stored label itself is left whole.
            if (w != 0 && int(strlen(label)) > w) {
                std::string name = std::string(m ? machine_columns[i].base : job_columns[i].base) + "_len";
                xcorv_dprintf(
                    D_ALWAYS | D_NOHEADER | D_NLS, catd,
                    CV_CAT(33, 98, "%1$s: The length of label %2$s is shortened to %3$ld (%4$s).\n"), MyName,
                    label, long(w), name.c_str());
            }
        }
    }
}

std::string cmd_job_header() { return format_proc_gui(nullptr); }

std::string cmd_machine_header() { return format_status_gui(nullptr); }

void cmdFindCM() {
    ConfigInfo &c = config_info;
    // Past this check the list has at least one entry, which the messages below rely on when they
    // name cm_list[0].
    if (c.cm_count == 0) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 185, "2539-077 Cannot find a central manager\n"));
        return;
    }
    const char *connected = CM_connected ? CM_connected : c.central_manager;
    xcorv_dprintf(D_FULLDEBUG, "status: Attempting to connect with Central Manager at %s\n", connected);
    int fd = do_connect(connected, int(c.cm_port));
    // One past the last index stands for "not in the list"; the position < c.cm_count test below
    // keeps it from being used as an index.
    int position = c.cm_count;
    if (fd >= 0) {
        for (int i = 0; i < c.cm_count; ++i)
            if (strcmp(c.cm_list[i], connected) == 0) {
                position = i;
                break;
            }
    } else {
        // When the preferred host doesn't answer, the configured ones are tried in list order, up
        // to the first that accepts.
        for (int i = 0; i < c.cm_count; ++i) {
            xcorv_dprintf(D_FULLDEBUG, "status: Attempting to connect with Central Manager at %s\n",
                          c.cm_list[i]);
            fd = do_connect(c.cm_list[i], int(c.cm_port));
            if (fd > 0) {
                position = i;
                break;
            }
        }
    }
    if (fd < 0) {
        xcorv_dprintf(
            D_ALWAYS | D_NLS, catd,
            CV_CAT(33, 184,
                   "XEMSG076 Central manager is defined on %s. Cannot connect to Corvane Central Manager.\n"),
            c.cm_list[0]);
        return;
    }
    // Entry 0 is the defined central manager and later entries are alternates: position 2 names
    // cm_list[0] as unusable and cm_list[2] as serving.
    if (position == 0)
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 103, "Central manager is running on %1$s.\n"),
                      c.cm_list[0]);
    else if (position < c.cm_count) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 104, "The Central Manager is defined on %1$s, but is unusable\n"),
                      c.cm_list[0]);
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 105, "Alternate Central Manager is serving from %s\n"), c.cm_list[position]);
    }
    // The connection only proved that the daemon answers; no data is sent over it.
    close(fd);
}

void cmdFindSchedd() {
    ConfigInfo &c = config_info;
    if (c.schedd_host_count == 0) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 107, "Cannot find any machines running a Schedd host.\n"));
        return;
    }
    xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 106, "Corvane Schedd hosts are defined on\n"));
    for (int i = 0; i < c.schedd_host_count; ++i)
        xcorv_dprintf(D_ALWAYS | D_NOHEADER, "\t%s\n", c.schedd_hosts[i]);
}

void cmdFindScheduler() {
    // A null and an empty scheduler type are both treated as unknown.
    if (config_info.scheduler_type && *config_info.scheduler_type)
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 293, "The %1$s scheduler is in use.\n"),
                      config_info.scheduler_type);
    else
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 294, "Cannot determine which scheduler is in use.\n"));
}

namespace {

// Frees the record, the holder array and the array's first string; a null first string is fine for
// free. All three must come from malloc or its kin, and the record must not be used afterwards.
void release_record(CompletionRecord *record) {
    if (record->holder) {
        free(record->holder[0]);
        free(record->holder);
    }
    free(record);
}

}  // namespace

// Takes ownership of the record. Refreshing only at 0 spares the job list a refresh per
// submission: with three pending, the first two calls just count down and the third refreshes. The
// check before the decrement keeps the count from going negative.
void cmdSubmit_Refresh(CompletionRecord *record) {
    if (cmd_Pending_Submits > 0) --cmd_Pending_Submits;
    if (cmd_Pending_Submits == 0) JobRefresh(nullptr, nullptr, nullptr);
    release_record(record);
}

// Removes the file named in the record, then finishes like cmdSubmit_Refresh. The removal has to
// come first, as the refresh frees the name. The name is quoted because it becomes part of a
// command line, and -f makes a file that is already gone no error.
void cmdSubmit_Cleanup(CompletionRecord *record) {
    if (record->holder && record->holder[0]) {
        std::string line = "rm -f " + cmd_quote(record->holder[0]);
        tkSystem(line.c_str(), nullptr);
    }
    cmdSubmit_Refresh(record);
}
