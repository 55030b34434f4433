// Accounting from the Machines window: the report settings behind the
// report window, the cvsummary line they make, and the cvacctmrg lines
// that merge the history files of the selected machines.
//
// The values are passed on as typed, word by word: every word is quoted,
// so that a date, a name or a file can never become shell text.
#include <cstdlib>
#include <cstring>

#include "corv_monitor/admin.h"
#include "cvapi/base/dprintf.h"

SummaryCommands Summary_Commands = {};

namespace {

void store(char **slot, const char *flag, const char *text) {
    free(*slot);
    *slot = nullptr;
    if (!text) return;
    std::string words = cmd_quote_words(text);
    if (words.empty()) return;
    *slot = strdup((std::string(flag) + words).c_str());
}

const char *or_empty(const char *t) { return t ? t : ""; }

}  // namespace

void cmdSetReportStart(const char *text) { store(&Summary_Commands.start, "-s ", text); }
void cmdSetReportStartTo(const char *text) { store(&Summary_Commands.start_to, "to ", text); }
void cmdSetReportEnd(const char *text) { store(&Summary_Commands.end, "-e ", text); }
void cmdSetReportEndTo(const char *text) { store(&Summary_Commands.end_to, "to ", text); }
void cmdSetReportInput(const char *text) { store(&Summary_Commands.input, "", text); }
void cmdSetReportUser(const char *text) { store(&Summary_Commands.user, "-u ", text); }
void cmdSetReportClass(const char *text) { store(&Summary_Commands.job_class, "-c ", text); }
void cmdSetReportCorVGroup(const char *text) { store(&Summary_Commands.group, "-g ", text); }
void cmdSetReportUnixGroup(const char *text) { store(&Summary_Commands.unix_group, "-G ", text); }
void cmdSetReportHost(const char *text) { store(&Summary_Commands.host, "-a ", text); }
void cmdSetReportType(const char *text) { store(&Summary_Commands.type, "-r ", text); }
void cmdSetReportSection(const char *text) { store(&Summary_Commands.section, "-d ", text); }
void cmdSetReportJobid(const char *text) { store(&Summary_Commands.jobid, "-j ", text); }
void cmdSetReportFormat(int format) { Summary_Commands.format = format; }

// The output file is one name, blanks and all: the shell writes the
// report into it.
void cmdSetReportOutput(const char *text) {
    free(Summary_Commands.output);
    Summary_Commands.output = nullptr;
    if (text && *text) Summary_Commands.output = strdup(("> " + cmd_quote(text)).c_str());
}

char *cmdReport() {
    SummaryCommands &s = Summary_Commands;
    const char *option = s.format == 0 ? "  " : s.format == 1 ? "-l" : s.format == 2 ? "-l -x" : nullptr;
    if (option) {
        free(s.format_option);
        s.format_option = strdup(option);
    }
    char **fields[] = {&s.format_option, &s.start,     &s.start_to, &s.end,        &s.end_to,
                       &s.user,          &s.job_class, &s.group,    &s.unix_group, &s.host,
                       &s.jobid,         &s.type,      &s.section,  &s.input,      &s.output};
    std::string line = "cvsummary";
    for (char **f : fields) line += std::string(" ") + or_empty(*f);
    for (char **f : fields) {
        free(*f);
        *f = nullptr;
    }
    return strdup(line.c_str());
}

void HostReportCb(Widget, XtPointer, XtPointer) {
    tkSetReportFields();
    char *line = cmdReport();
    xcorv_dprintf(D_FULLDEBUG, "The command to be called is %s\n", line);
    tkSystem(line);
    free(line);
    tkClose(nullptr, &report_data, nullptr);
}

namespace {

// " m1 m2 ... " part of the merges: each usable selected machine quoted
// and followed by a blank; false when none is left.
bool machine_words(std::string *words) {
    for (const std::string &m : cmd_selected_machines())
        if (cmd_name_usable(m.c_str())) *words += cmd_quote(m) + " ";
    return !words->empty();
}

void directory_words(std::string *line, const char *directory) {
    if (directory && *directory) *line += "-d " + cmd_quote(directory);
}

}  // namespace

char *cmdCollectAcctMrg(const char *directory) {
    std::string machines;
    if (!machine_words(&machines)) return nullptr;
    std::string line = "cvacctmrg -h " + machines;
    directory_words(&line, directory);
    return strdup(line.c_str());
}

char *cmdCollectAcctRes(const char *directory) {
    std::string line = "cvacctmrg -R ";
    std::string machines;
    bool selected = !cmd_selected_machines().empty();
    if (selected) {
        if (!machine_words(&machines)) return nullptr;
        line += " -h " + machines;
    }
    directory_words(&line, directory);
    xcorv_dprintf(D_FULLDEBUG, "The command to be called is %s\n", line.c_str());
    return strdup(line.c_str());
}

namespace {

void run_and_free(char *line) {
    if (!line) return;
    tkSystem(line);
    free(line);
}

// The prompt of both collect entries, after the selection check.
bool collect_selection() {
    if (!cmd_selected_machines().empty()) return true;
    xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                  CV_CAT(33, 147, "2539-033 No host selected for Collecting data.\n"));
    return false;
}

}  // namespace

void HostCollectCb(char *text, XtPointer) { run_and_free(cmdCollectAcctMrg(text)); }
void HostCollectResCb(char *text, XtPointer) { run_and_free(cmdCollectAcctRes(text)); }

void HostCollectData(Widget, XtPointer, XtPointer) {
    if (collect_selection())
        tkPrompt(toplevel, 95, "", HostCollectCb, tkAscio, nullptr,
                 xcorv_catgets(catd, CV_CAT(34, 58, "Collect Account Data")), 96);
}

void HostCollectResData(Widget, XtPointer, XtPointer) {
    if (collect_selection())
        tkPrompt(toplevel, 95, "", HostCollectResCb, tkAscio, nullptr,
                 xcorv_catgets(catd, CV_CAT(34, 132, "Collect Reservation Data")), 257);
}
