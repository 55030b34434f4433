// cvq's command line (see CvqOptions.h).
#include "commands/lib/cvq/CvqOptions.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdArgs.h"
#include "commands/lib/CmdFrame.h"
#include "commands/lib/CvqCategories.h"
#include "commands/lib/cvq/CvqGlobals.h"
#include "cvapi/api/CvGetOpt.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvCluster.h"

namespace {

// Ends the command with status `rc`. A current CmdFrame gets its finish call first; without one,
// or if that call returns, exit() ends the process. Callers rely on not coming back: many go on to
// use a pointer that they have just tested for null.
[[noreturn]] void finish(int rc) {
    if (CmdFrame *f = CmdFrame::current()) f->finish(rc);
    exit(rc);
}

// The short usage line cut into pieces, printed in this order by cvq_usage. Each option sits
// between its own " [" and " ]" pieces, and -d is nested inside the brackets of -x because it is
// accepted only together with -x. When adding an option, keep the brackets paired, and keep the
// command name piece first.
const CmdMsg kUsage[] = {
    {CV_CAT(1, 46, "Usage: %1$s")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 53, " -?")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 51, " -H")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 54, " -v")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 72, " -W")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 55, " -x")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 87, " -d")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 56, " -s")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 57, " -p")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 59, " -l")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 58, " -w")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 190, " -X {cluster_list | all}")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 60, " -j joblist | joblist")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 61, " -u userlist")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 62, " -h hostlist")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 63, " -c classlist")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 102, " -R")},
    {CV_CAT(42, 5, " reservationlist")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 64, " -f category_list")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 65, " -r category_list")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 86, " -b")},
    {CV_CAT(1, 48, " ]")},
};

// One entry of the extended usage: its texts, each followed by "\n\n"
// unless `tail` says otherwise.
struct UsageEntry {
    CmdMsg first;
    CmdMsg second;  // number 0: none
};

// Options whose help is one text, in print order. The options that take a list, and -b, are
// written out one by one in cvq_extended_usage. The texts are used as formats by say, so a literal
// percent sign in them must be doubled.
const UsageEntry kEntries[] = {
    {{CV_CAT(1, 68, " -?  Provides a short usage message.")}, {0, 0, nullptr}},
    {{CV_CAT(1, 67, " -H  Provides extended help information.")}, {0, 0, nullptr}},
    {{CV_CAT(
         1, 124,
         " -v  Outputs the name of the command, release number, service level,\n     service level date, and "
         "operating system used to build the command.")},
     {0, 0, nullptr}},
    {{CV_CAT(
         1, 73,
         " -W  Specifies that the width of columns in tabular output will be\n     increased to fit widest "
         "entry.")},
     {0, 0, nullptr}},
    {{CV_CAT(14, 444, " -x  Provides extended information about a selected job.")}, {0, 0, nullptr}},
    {{CV_CAT(14, 671,
             " -d  Displays the user-specified unfiltered job command\n     file keyword statements. You can "
             "only "
             "specify the -d flag\n     in combination with the -x flag.")},
     {0, 0, nullptr}},
    {{CV_CAT(14, 445,
             " -s  Provides information on why a selected list of jobs remain in\n     the Hold, NotQueued, "
             "Idle or "
             "Deferred state.")},
     {0, 0, nullptr}},
    {{CV_CAT(14, 837, " -p  Provides information on the step's preemption history\n")}, {0, 0, nullptr}},
    {{CV_CAT(14, 446,
             " -l  Specifies that a long listing be generated for each job for\n     which status is "
             "requested.")},
     {0, 0, nullptr}},
    {{CV_CAT(14, 820,
             " -w  Provides ORVOS KRP CPU and memory statistics (real, virtual and large page)\n     for "
             "running jobs "
             "only. This option only accepts a single hostname\n     and a single step id when used in "
             "conjunction "
             "with the -h flag.")},
     {0, 0, nullptr}},
};

// Prints one catalog message with cmdName as its first argument, so a text may use %1$s and no
// other argument. Messages that need an option letter as %2$s call dprintfx directly.
void say(int set, int number, const char *text) { dprintfx(CMD_MSG, set, number, text, cmdName); }
void blank2() { dprintfx(CMD_PLAIN, "\n\n"); }
void blank1() { dprintfx(CMD_PLAIN, "\n"); }

// ---- the conflict table --------------------------------------------------

enum Msg {
    M038,  // 2512-038 with the option read and the earlier one
    M267,  // -x with -s, -p, -r, -f
    M253,
    M285,
    M261,
    M273,
    M274,
    // M254_EARLIER and M254_SELF print the same text but name different options. With -c first and
    // the job list second, the earlier letter is named; with the job list first and -c second, the
    // option being read is named. Both orders therefore print -c.
    M254_EARLIER,
    M254_SELF,
    M039,
    M264,
    M286
};

// One group of earlier options that share a message. The letters are tried from left to right, and
// the first one that was given is the one reported.
struct Test {
    const char *earlier;  // option letters, tested in this order ('j': a job list)
    Msg msg;
};

struct Row {
    char option;  // 'j' for -j and bare words
    // Unfilled entries are zero, so a null `earlier` marks the end of a row. The longest rows fill
    // three of the four places; raise the size before a row needs more than four.
    Test tests[4];
};

// What each option refuses among the options read before it. Since only earlier options are looked
// at, a pair must stand in both rows to be caught in either order, and the message can depend on
// the order: -s then -c gives 2512-264, while -c then -s gives 2512-038. There is no row for -h,
// so -p followed by -h passes here and is refused by the job list checks at the end of
// cvq_read_options.
const Row kConflicts[] = {
    {'x', {{"srfp", M267}, {"w", M038}}},
    {'w', {{"lfspxrcRdb", M038}}},
    {'u', {{"s", M253}, {"p", M285}, {"w", M038}, {"j", M261}}},
    {'s', {{"buxrfcwdRp", M038}}},
    {'r', {{"lspxfwdb", M038}}},
    {'p', {{"buxrfcwdRhs", M038}}},
    {'l', {{"rfwdb", M038}}},
    {'j', {{"j", M273}, {"u", M274}, {"cR", M254_EARLIER}}},
    {'f', {{"lspxrwd", M038}}},
    {'d', {{"b", M038}, {"wlfsrucRp", M039}}},
    {'c', {{"s", M264}, {"p", M286}, {"wd", M038}, {"j", M254_SELF}}},
    {'b', {{"sprfwdl", M038}}},
    {'R', {{"bspwd", M038}, {"j", M254_SELF}}},
};

// Turns an option letter into "-x" form. Each letter has its own static buffer, so two calls in
// one dprintfx argument list, as in the 2512-038 message, do not overwrite each other. The mask
// keeps the index within the 128 entries.
const char *dash(char letter) {
    static char texts[128][3];
    unsigned char l = static_cast<unsigned char>(letter) & 0x7f;
    texts[l][0] = '-';
    texts[l][1] = static_cast<char>(l);
    texts[l][2] = '\0';
    return texts[l];
}

// Prints the message of a conflict and ends the command with status 1; it does not return.
// `option` is the letter being read and `earlier` the one it clashes with.
void refuse(Msg m, char option, char earlier) {
    int usage = 1;
    switch (m) {
        case M038:
            dprintfx(CMD_MSG, 1, 35,
                     "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", cmdName,
                     dash(option), dash(earlier));
            break;
        case M267:
            say(14, 338,
                "%1$s: 2512-267 The -x option is not compatible with the -s, -p, -r, or -f options.\n");
            break;
        case M253:
            say(14, 330, "%1$s: 2512-253 The -u option and the -s option are incompatible.\n");
            break;
        case M285:
            say(14, 349, "%1$s: 2512-285 The -u option and the -p option are incompatible.\n");
            break;
        case M261:
            say(14, 332,
                "%1$s: 2512-261 The -u option can not be used when a job list has already been specified.\n");
            break;
        case M273:
            say(14, 344, "%1$s: 2512-273 A job list can be specified only once.\n");
            break;
        case M274:
            say(14, 345,
                "%1$s: 2512-274 A job list can not be specified when a user list has also been specified.\n");
            // This is the one conflict reported without the short usage after it.
            usage = 0;
            break;
        case M254_EARLIER:
        case M254_SELF:
            dprintfx(CMD_MSG, 14, 643,
                     "%1$s: 2512-254 The %2$s option can not be used when a job list is also specified.\n",
                     cmdName, dash(m == M254_SELF ? option : earlier));
            break;
        case M039:
            dprintfx(
                CMD_MSG, 1, 36,
                "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
                cmdName, "-d", "-l, -s, -f, -c, -u, -w, -r, -p, -R or -b");
            break;
        case M264:
            say(14, 335, "%1$s: 2512-264 The -c option and the -s option are incompatible.\n");
            break;
        case M286:
            say(14, 350, "%1$s: 2512-286 The -c option and the -p option are incompatible.\n");
            break;
    }
    if (usage) cvq_usage(0);
    finish(1);
}

// Called before the option takes effect, so a refused option leaves `o` unchanged. An option
// without a row passes.
void check_conflicts(const CvqOptions &o, char option) {
    for (const Row &r : kConflicts) {
        if (r.option != option) continue;
        for (const Test &t : r.tests) {
            if (!t.earlier) break;
            for (const char *e = t.earlier; *e; ++e) {
                // A job list can come from bare words, which do not set given['j'], so the letter
                // j is tested through job_list instead.
                bool hit = *e == 'j' ? o.job_list != 0 : o.given[static_cast<unsigned char>(*e)] != 0;
                // refuse ends the command, so only the first clash is reported. For -s followed by
                // -x, the row of x tries "srfp" first, finds s and prints 2512-267.
                if (hit) refuse(t.msg, option, *e);
            }
        }
        return;
    }
}

// The list of the current item, null when it has no words.
[[noreturn]] void list_error(int set, int number, const char *text) {
    // Prints the message alone, without the usage, and ends with status 1. A missing -u, -c, -h or
    // -R list goes through cvq_usage(1) instead, which shows the usage as well.
    say(set, number, text);
    finish(1);
}

// The names of a -u, -c or -R list into *names: `none` and the usage when
// the option has no list, `bad` when the list routine counts no name.
void read_names(CvGetOpt &opt, char ***names, int *count, const CmdMsg &none, const CmdMsg &bad) {
    char **l = TakeList(opt);
    if (!l) {
        say(none.set, none.number, none.text);
        // Does not return when given 1, so `l` is not null below.
        cvq_usage(1);
    }
    // The list routine is given the address of `cur` and may move it, so `l` keeps the start of
    // the list for freelist.
    char **cur = l;
    // A repeated option replaces the earlier names and does not add to them: after "-u a -u b"
    // only the second list counts.
    FreeNames(*names);
    *names = GetStrings2(&cur, count);
    CvGetOpt::freelist(l);
    if (!*names || *count == 0) list_error(bad.set, bad.number, bad.text);
}

// Reads a job list from -j or from bare words and splits it into step names and job names in `o`.
// A missing list, a parse failure, a count of zero and a failed split all end the command with the
// same 2512-275 message.
void read_job_list(CvGetOpt &opt, CvqOptions &o) {
    char **l = TakeList(opt);
    if (!l)
        list_error(14, 346, "%1$s: 2512-275 An error was detected while processing the list of job names.\n");
    char **cur = l;
    PROC_ID *ids = nullptr;
    int count = 0;
    int ok = GetProcs2(&cur, &ids, &count);
    CvGetOpt::freelist(l);
    if (!ok || count == 0) {
        FreeProcs(ids);
        list_error(14, 346, "%1$s: 2512-275 An error was detected while processing the list of job names.\n");
    }
    // From here `o` holds the ids; the failure path above frees them itself because they have not
    // been handed over yet.
    o.ids = ids;
    if (!CreateSteplistJoblist2(&o.steps, &o.jobs, ids, &o.step_count, &o.job_count) ||
        (o.step_count == 0 && o.job_count == 0))
        list_error(14, 346, "%1$s: 2512-275 An error was detected while processing the list of job names.\n");
    // A side with no entries is freed and set to null, so a null pointer and a count of 0 always
    // go together after this function. Both sides cannot be empty, since that was refused just
    // above.
    if (o.step_count == 0) {
        FreeNames(o.steps);
        o.steps = nullptr;
    }
    if (o.job_count == 0) {
        FreeNames(o.jobs);
        o.jobs = nullptr;
    }
    // Set last, after the whole list was accepted. The conflict table reads this flag, so a second
    // job list is refused with 2512-273, and so is a later -u, with 2512-261.
    o.job_list = 1;
}

// Shared by -f and -r, which differ only in the kind bit that the caller sets. A missing list, a
// result of -1 and an empty result all end the command with 2512-271; the count is stored in `o`
// only after that test.
void read_categories(CvGetOpt &opt, CvqOptions &o) {
    char **l = TakeList(opt);
    int count = 0;
    if (!l)
        list_error(
            14, 342,
            "%1$s: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n");
    char **cur = l;
    int rc = cvq::GetUserFormatList(&cur, o.categories, &count);
    CvGetOpt::freelist(l);
    if (rc == -1 || count == 0)
        list_error(
            14, 342,
            "%1$s: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n");
    o.category_count = count;
}

}  // namespace

void cvq_short_usage() { cvq_usage(0); }

// With a non-zero `exit_after` it ends the command with status 1 and does not return. With 0 it
// returns, and the caller chooses the status: refuse then ends with 1, the -? option with 0.
void cvq_usage(int exit_after) {
    print_pieces(kUsage, sizeof kUsage / sizeof kUsage[0], 1);
    if (exit_after) finish(1);
}

// Prints the short usage, then the text of each option, and ends the command with status 0, so
// callers need no exit of their own after it.
void cvq_extended_usage() {
    cvq_usage(0);
    blank1();
    say(1, 66, "Options:");
    blank2();
    for (const UsageEntry &e : kEntries) {
        say(e.first.set, e.first.number, e.first.text);
        blank2();
    }
    say(1, 190, " -X {cluster_list | all}");
    say(14, 682,
        "     List of clusters (or all) where cvq is to be executed.\n     This option must come after the "
        "joblist "
        "if both are to be used.\n\n");
    say(1, 60, " -j joblist | joblist");
    say(14, 447,
        "     Is a blank-delimited list of job steps of the form \n     host.jobid.stepid where:\n\n     "
        "host   - "
        "name of the machine to which the job was submitted\n              (delimited by dot). Defaults to "
        "the "
        "local machine.\n     jobid  - job ID assigned to the job when it was submitted\n              using "
        "the "
        "cvsubmit command.\n     stepid - step ID assigned to the job step when it was submitted\n           "
        "   "
        "using the cvsubmit command. Default is to include all\n              steps of the job.");
    blank2();
    say(1, 61, " -u userlist");
    say(14, 448,
        "     Is a blank-delimited list of users. When used with -h option,\n     only the user's jobs "
        "monitored on "
        "the machines in the hostlist\n     are queried. When used alone, only the user's jobs monitored \n  "
        "   on "
        "the schedd host are queried.");
    blank2();
    say(1, 62, " -h hostlist");
    say(14, 449,
        "     Is a blank-delimited list of machines. If the -s flag is not\n     specified, all jobs "
        "monitored on the "
        "machines in the hostlist\n     are queried. If the -s flag is specified, the list of machines\n     "
        "is "
        "considered when determining why a job remains in Idle state.\n     When used with -u option, the "
        "userlist "
        "is used to further select\n     jobs for querying.");
    blank2();
    say(1, 63, " -c classlist");
    say(14, 450,
        "     Is a blank-delimited list of classes. If -s option is specified,\n     this option is ignored. "
        "When used "
        "with -h option, only the classes\n     specified on the machines in the hostlist are queried. "
        "When\n     "
        "used alone, only the classes specified on the schedd host\n     are queried.");
    blank2();
    say(1, 102, " -R");
    say(42, 5, " reservationlist");
    say(14, 634,
        "     Specifies a blank-delimited list of reservation IDs.\n     Input for the reservation IDs take "
        "the form "
        "[host.]rid[.r] where:");
    blank2();
    say(42, 19,
        "     host - Is the name of the schedd machine to which the reservation\n            was submitted. "
        "The "
        "default is the local machine.\n     rid  - Is the ID assigned to the reservation when it was "
        "created.\n     "
        "       A reservation ID is required.\n     r    - Indicates that this is a reservation ID. "
        "Optional.");
    blank2();
    say(1, 64, " -f category_list");
    // The category names are written with %% because the text is used as a format: %%jn is printed
    // as %jn.
    say(14, 451,
        "     Specifies that a listing consisting of fields specified in\n     category_list be generated "
        "for each job "
        "for which status is\n     requested. The category_list is a blank delimited list and can be\n     "
        "any "
        "combinations and permutations of the following categories:\n\n     %%jn    Job Name\n     %%sn    "
        "Step "
        "Name\n     %%id    Step ID\n     %%o     Owner\n     %%st    Status\n     %%dq    Queue Date\n     "
        "%%dd   "
        " Dispatch Date\n     %%dc    Completion Date\n     %%dh    Hold Date\n     %%cc    Completion "
        "Code\n     "
        "%%p     User Priority\n     %%is    Virtual Image Size\n     %%jt    Job Type "
        "(serial/parallel/pvm)\n     "
        "%%nh    Number of hosts allocated to job\n     %%c     Class\n     %%gl    Corvane Group\n     %%gu "
        "   "
        "Unix Group\n     %%a     Account Number\n     %%h     Host (First hostname if more than one host "
        "allocated "
        "to job)");
    // The text before ends without a newline, so this one only closes its last line and %R
    // continues the same table. The texts from %X to %VS bring their own newline, which is why the
    // blank1 after them leaves an empty line.
    blank1();
    say(14, 635, "     %%R     Reservation ID");
    blank1();
    say(14, 685, "     %%X     Scheduling Cluster\n");
    say(14, 686, "     %%Xs    Submitting Cluster\n");
    say(14, 698, "     %%Xf    Sending Cluster\n");
    say(14, 687, "     %%Xk    Requested Cluster\n");
    say(14, 690, "     %%Xu    Submitting User\n");
    say(14, 782, "     %%fj    Favored Job\n");
    say(14, 802, "     %%VQ    VQ Job State\n");
    say(14, 803, "     %%PT    VQ Partition State\n");
    say(14, 804, "     %%VB    VQ Partition Name\n");
    say(14, 805, "     %%VS    Number of VQ Compute Nodes\n");
    blank1();
    say(1, 65, " -r category_list");
    say(14, 452,
        "     Specifies that a raw listing consisting of fields\n     specified in category_list be "
        "generated for "
        "each machine for which\n     status is requested. The supported categories of -r option are the\n   "
        "  "
        "same as those associated with the -f option.\n\n     NOTE: -f, -r, -l options are mutually "
        "exclusive.");
    blank1();
    say(1, 86, " -b");
    say(14, 721,
        "     Displays a summary listing of jobs with jobtype=velquon that includes Vel Quon information\n\n "
        "    "
        "NOTE: -f, -r, -w, -d and -l options are mutually exclusive with -b.");
    blank2();
    finish(0);
}

// Handles -?, -H and -v, which end the command with status 0. It has to run before
// cvq_read_options, whose option string and switch do not know these letters. The first of them on
// the command line wins; anything else is passed over without a message.
void cvq_first_pass(int argc, char **argv) {
    CvGetOpt first(argc, argv, "?Hv");
    for (int c; (c = first.next()) != -1;) {
        // Only a '?' with an optopt of 0 is taken as a request for help. Any other '?' falls
        // through the tests below and the loop goes on.
        if (c == '?' && first.optopt() == 0) {
            cvq_usage(0);
            finish(0);
        }
        if (c == 'H') cvq_extended_usage();
        if (c == 'v') {
            print_version();
            finish(0);
        }
    }
}

// Builds the full form host.rid.r from [host.]rid[.r] and returns 0, or returns -1 and leaves
// `full` untouched. "12" and "12.r" get the local host name; "hosta.12" and "hosta.12.r" both get
// hosta as adjusted by adjustHostName.
int cvq_form_full_rid(const char *text, string &full) {
    if (!text || !*text) return -1;
    std::string t(text);
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        // Empty pieces between dots are kept, so that "12." and ".12" can be refused below for an
        // empty id and an empty host.
        size_t dot = t.find('.', at);
        parts.push_back(t.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    // The suffix is dropped only when something stands before it. A lone "r" stays as the id and
    // fails the digit test, and "12.r.r" loses one "r" and fails in the same way.
    if (parts.size() > 1 && parts.back() == "r") parts.pop_back();
    if (parts.empty()) return -1;
    const std::string rid = parts.back();
    parts.pop_back();
    if (rid.empty()) return -1;
    // The id stays text and is not converted, so its length cannot overflow a number. The cast
    // matters because isdigit is undefined for negative char values.
    for (char ch : rid)
        if (!isdigit(static_cast<unsigned char>(ch))) return -1;
    string host;
    if (parts.empty()) {
        host = cv_local_hostname();
    } else {
        std::string h;
        // The host may contain dots itself, so all pieces before the id are joined again.
        for (size_t i = 0; i < parts.size(); ++i) h += (i ? "." : "") + parts[i];
        if (h.empty()) return -1;
        host = h.c_str();
        adjustHostName(host);
    }
    full = host;
    full += ".";
    full += rid.c_str();
    full += ".r";
    return 0;
}

// Reads the options in command line order into `o` and a few globals, testing each against the
// earlier ones, and then checks what can be known only at the end: options that need each other,
// the defaults, and the limits of -w, -s and -p. On an error it prints a message or the usage and
// ends the command, so a return means that the combination was accepted.
void cvq_read_options(int argc, char **argv, CvqOptions &o) {
    CvGetOpt opt(argc, argv, "DX^j^h^u^c^xdspblr!%f!%wR^W");
    if (opt.check_valid_optlist() != 0) cvq_usage(1);
    CvCluster *local = CvConfigTree::cluster();
    // Second reading of the -h list, made by GetHosts and used instead of the GetHosts2 one when
    // -X is given. Both are kept until the end because -X may come after -h.
    char **typed_hosts = nullptr;
    for (int c; (c = opt.next()) != -1;) {
        // Bare words arrive as '@' and are treated as -j.
        const char letter = c == '@' ? 'j' : static_cast<char>(c);
        switch (c) {
            case 'x':
                check_conflicts(o, 'x');
                o.option |= CVQ_OPT_X;
                break;
            case 'd':
                check_conflicts(o, 'd');
                o.kind |= CVQ_KIND_JCF;
                break;
            case 's':
                check_conflicts(o, 's');
                o.option |= CVQ_OPT_S;
                break;
            case 'p':
                check_conflicts(o, 'p');
                o.option |= CVQ_OPT_P;
                break;
            case 'l':
                check_conflicts(o, 'l');
                o.kind |= CVQ_KIND_LONG;
                break;
            case 'w':
                check_conflicts(o, 'w');
                // Plain assignment loses nothing: the row of w has already refused -x, -s, -p and
                // -b, and their rows refuse an earlier -w. The option therefore stays exactly
                // CVQ_OPT_W, which the == tests below depend on.
                o.option = CVQ_OPT_W;
                break;
            case 'b':
                check_conflicts(o, 'b');
                o.option |= CVQ_OPT_B;
                break;
            case 'W':
                W_option = 1;
                break;
            case 'D':
                Cmd_Debug = 1;
                break;
            case 'X': {
                X_option = 1;
                char **l = TakeList(opt);
                char **cur = l;
                // With no words after -X, cluster_list is left as it is.
                if (l) GetClusters(&cur, local, cluster_list);
                CvGetOpt::freelist(l);
                // A null cluster is treated like one without multicluster support. The command
                // then ends with status 0, unlike the other refusals here.
                if (!local || !local->multicluster()) {
                    say(15, 137, "%1$s: No multicluster environment found.\n");
                    finish(0);
                }
                break;
            }
            case 'j':
            case '@':
                check_conflicts(o, 'j');
                read_job_list(opt, o);
                break;
            case 'u':
                check_conflicts(o, 'u');
                read_names(opt, &o.users, &o.user_count,
                           {CV_CAT(14, 329,
                                   "%1$s: 2512-251 No userlist was specified. A userlist is required with "
                                   "the -u option.\n")},
                           {CV_CAT(14, 334,
                                   "%1$s: 2512-263 Encountered one or more errors while processing the list "
                                   "of user names.\n")});
                break;
            case 'h': {
                char **l = TakeList(opt);
                if (!l) {
                    say(14, 328,
                        "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h "
                        "option.\n");
                    cvq_usage(1);
                }
                char **cur = l;
                FreeNames(o.hosts);
                FreeNames(typed_hosts);
                o.hosts = GetHosts2(&cur, &o.host_count);
                // The first routine may have moved `cur`, so the second one starts again from the
                // head of the list.
                cur = l;
                typed_hosts = GetHosts(&cur, 0);
                CvGetOpt::freelist(l);
                if (!o.hosts || o.host_count == 0)
                    list_error(14, 333,
                               "%1$s: 2512-262 Encountered one or more errors while processing the list of "
                               "host names.\n");
                break;
            }
            case 'c':
                check_conflicts(o, 'c');
                read_names(opt, &o.classes, &o.class_count,
                           {CV_CAT(14, 336,
                                   "%1$s: 2512-265 No class list was specified. A class list is required "
                                   "with the -c option.\n")},
                           {CV_CAT(14, 337,
                                   "%1$s: 2512-266 Encountered one or more errors while processing the list "
                                   "of class names.\n")});
                break;
            case 'R': {
                check_conflicts(o, 'R');
                read_names(opt, &o.reservations, &o.reservation_count,
                           {CV_CAT(14, 641,
                                   "%1$s: 2512-249 No reservation list was specified. A reservation list is "
                                   "required with the -R option.\n")},
                           {CV_CAT(14, 642,
                                   "%1$s: 2512-252 Encountered one or more errors while processing the list "
                                   "of reservation IDs.\n")});
                // Replaces each id with its full form. One malformed id ends the whole command,
                // even when the others are good.
                for (int i = 0; i < o.reservation_count; ++i) {
                    string full;
                    if (cvq_form_full_rid(o.reservations[i], full) < 0)
                        list_error(14, 642,
                                   "%1$s: 2512-252 Encountered one or more errors while processing the list "
                                   "of reservation IDs.\n");
                    // The old text may be freed only now, because `full` was built from it. The
                    // entries must come from malloc, as this free and the strdup below show.
                    free(o.reservations[i]);
                    o.reservations[i] = strdup(full.chars());
                    if (!o.reservations[i]) OutOfMemory();
                    if (Cmd_Debug) dprintfx(CMD_PLAIN, "relist[%d]=%s ", i, o.reservations[i]);
                }
                if (Cmd_Debug) dprintfx(CMD_PLAIN, "%s\n", "");
                break;
            }
            case 'f':
            case 'r':
                check_conflicts(o, letter);
                o.kind |= c == 'f' ? CVQ_KIND_F : CVQ_KIND_R;
                read_categories(opt, o);
                break;
            default:
                cvq_usage(1);
        }
        // Recorded after the option was handled, so its own conflict test saw only the options
        // before it.
        if (c != '@') o.given[static_cast<unsigned char>(letter)] = 1;
    }

    // The checks after the options.
    if (X_option && typed_hosts) {
        // Exactly one of the two host lists survives: the unused one is freed and o.hosts owns the
        // other. This must come before Host_List is set below, or Host_List would point to freed
        // memory.
        FreeNames(o.hosts);
        o.hosts = typed_hosts;
    } else {
        FreeNames(typed_hosts);
    }
    // The conflict table has no entry for -X, so this pair is tested here, where the order on the
    // command line does not matter.
    if (X_option && (o.option & (CVQ_OPT_X | CVQ_OPT_W))) {
        dprintfx(CMD_MSG, 1, 35, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n",
                 cmdName, "-X", "-x or -w");
        finish(1);
    }
    // Any selection by job, user, host, reservation or class turns off the query for all jobs.
    if (o.job_list || o.given['u'] || o.given['h'] || o.given['R'] || o.given['c']) query_all_jobs = 0;
    // Tested after the loop so that both "-d -x" and "-x -d" are accepted.
    if ((o.kind & CVQ_KIND_JCF) && !(o.option & CVQ_OPT_X)) {
        dprintfx(CMD_MSG, 14, 701, "%1$s: 2512-416 The %2$s option must be specified with the %3$s option.\n",
                 cmdName, "-d", "-x");
        finish(1);
    }
    if (o.option == 0) o.option = CVQ_OPT_PLAIN;
    // Depends on the option default set just above. With -s alone the kind becomes the long
    // listing; with no option at all it becomes the standard one.
    if (o.kind == 0) o.kind = o.option == CVQ_OPT_S ? CVQ_KIND_LONG : CVQ_KIND_STANDARD;
    if (o.given['h']) {
        // Shares the array with o.hosts and does not copy it, so o.hosts must not be freed while
        // Host_List is in use.
        Host_List = o.hosts;
        Host_List_len = o.host_count;
    }
    // The kind and option fields are built with |=, so each is checked here to hold exactly one
    // listed value. A new kind or option must be added to these arrays, or it ends in
    // InternalErrors.
    const int kinds[] = {CVQ_KIND_LONG, CVQ_KIND_STANDARD, CVQ_KIND_F, CVQ_KIND_R, CVQ_KIND_JCF};
    const int options[] = {CVQ_OPT_PLAIN, CVQ_OPT_X, CVQ_OPT_S, CVQ_OPT_W, CVQ_OPT_B, CVQ_OPT_P};
    bool kind_ok = false, option_ok = false;
    for (int k : kinds) kind_ok = kind_ok || o.kind == k;
    for (int v : options) option_ok = option_ok || o.option == v;
    if (!kind_ok || !option_ok) InternalErrors();
    if (CmdFrame *f = CmdFrame::current()) f->useOut();
    if ((o.option & CVQ_OPT_S) && !o.job_list) {
        say(14, 331, "%1$s: 2512-255 A job list must be specified if the -s option is used.\n");
        cvq_usage(1);
    }
    if ((o.option & CVQ_OPT_P) && !o.job_list) {
        say(14, 351, "%1$s: 2512-287 A job list must be specified if the -p option is used.\n");
        cvq_usage(1);
    }
    // A job list together with -h is accepted only for -s and -w.
    if (o.job_list && o.given['h'] && !(o.option & CVQ_OPT_S) && o.option != CVQ_OPT_W) {
        say(14, 348,
            "%1$s: 2512-277 The -h option is compatible with a job list only when the -s option is also "
            "specified.\n");
        cvq_usage(1);
    }
    // -w with -h needs exactly one host and one step. An empty host list was refused while reading
    // -h, so only more than one is tested. read_job_list guarantees at least one step or job, so
    // once job_count is 0 and step_count is not above 1, step_count is 1.
    if (o.option == CVQ_OPT_W && o.given['h']) {
        if (!o.job_list) {
            say(14, 462,
                "%1$s: 2512-278 A step id must be specified when the -w and -h options are specified.\n");
            cvq_usage(1);
        }
        if (o.host_count > 1) {
            say(14, 463, "%1$s: 2512-279 The -w option only supports a single hostname.\n");
            cvq_usage(1);
        }
        if (o.job_count > 0) {
            say(14, 462,
                "%1$s: 2512-278 A step id must be specified when the -w and -h options are specified.\n");
            cvq_usage(1);
        }
        if (o.step_count > 1) {
            say(14, 464, "%1$s: 2512-280 The combination of -w and -h only supports a single step id.\n");
            cvq_usage(1);
        }
    }
    if ((o.option & CVQ_OPT_P) && o.step_count == 0 && o.job_count == 0) {
        say(14, 352,
            "%1$s: 2512-288 A list of job names or step names must be specified when the -p option is "
            "specified.\n");
        cvq_usage(1);
    }
}
