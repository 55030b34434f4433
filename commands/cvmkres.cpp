// cvmkres: makes an advance reservation, one-time or recurring, of a
// number of machines, a host list or file, what a job step (or the first
// step of a job command file submitted for it) needs, or a number of Vel
// Quon c-nodes. The request goes to the local job queue daemon through the
// library's cv_make_reservation; the command prints the new reservation's
// id or why it was not made.
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "commands/lib/CmdArgs.h"
#include "commands/lib/CmdFrame.h"
#include "commands/lib/ReservationStart.h"
#include "cvapi/api/CvCommands.h"
#include "cvapi/api/CvGetOpt.h"
#include "cvapi/api/CvReservation.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/RecurringSchedule.h"

namespace cvmkres {

// Points at the CmdFrame that lives inside run, so it is usable only after run has assigned it.
// The fault helpers below take no frame of their own and end the command through this pointer.
CmdFrame *frame;

// Node methods, in the order of the options' table.
enum {
    // Means that no node option has been seen yet, which is how run tells a first node option from
    // a second. These numbers stay inside the command and the request carries different ones:
    // NODE_NUMBER is 2 here but goes out as data_type 4.
    NODE_NONE = 0,
    NODE_JOBSTEP = 1,
    NODE_NUMBER = 2,
    NODE_HOSTLIST = 3,
    NODE_JCF = 4,
    NODE_CNODES = 5,
    NODE_HOSTFILE = 6
};

// Printed in table order, each piece being a message set, a message number and a text. Bars and
// brackets are entries of their own that repeat the same set and number, so a new option needs its
// own row for every bar or bracket around it.
const CmdMsg kUsage[] = {
    {CV_CAT(1, 46, "Usage: %1$s")},
    {CV_CAT(1, 49, " {")},
    {CV_CAT(1, 53, " -?")},
    {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 51, " -H")},
    {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 54, " -v")},
    {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 70, " -q")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 57, " -t")},
    {CV_CAT(42, 2, " start_time")},
    {CV_CAT(1, 58, " -d")},
    {CV_CAT(42, 3, " duration")},
    {CV_CAT(1, 49, " {")},
    {CV_CAT(1, 59, " -n")},
    {CV_CAT(42, 4, " number_of_nodes")},
    {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 60, " -h")},
    {CV_CAT(42, 17, " free")},
    {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 60, " -h")},
    {CV_CAT(1, 113, " hostlist")},
    {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 61, " -j")},
    {CV_CAT(1, 114, " jobstep")},
    {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 62, " -f")},
    {CV_CAT(1, 115, " job_command_file")},
    {CV_CAT(1, 52, " |")},
    {CV_CAT(42, 15, " -c")},
    {CV_CAT(42, 16, " number_of_vq_cnodes")},
    {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 63, " -F")},
    {CV_CAT(1, 116, " host_file")},
    {CV_CAT(1, 50, " }")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 99, " -U")},
    {CV_CAT(1, 111, " userlist")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 64, " -G")},
    {CV_CAT(1, 112, " grouplist")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 56, " -s")},
    {CV_CAT(1, 117, " { yes | no }")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 65, " -i")},
    {CV_CAT(1, 117, " { yes | no }")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 90, " -g")},
    {CV_CAT(1, 118, " group")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 119, " -m")},
    {CV_CAT(1, 120, " binding_method")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 121, " -e")},
    {CV_CAT(1, 122, " expiration")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 50, " }")},
};

// The piece count comes from the array itself, so rows can be added or dropped without a second
// change here.
void usage() { print_pieces(kUsage, sizeof kUsage / sizeof kUsage[0], 1); }

// Does not return, so the option cases in run can call it without a break or a fallback value
// after it.
[[noreturn]] void usage_exit(int status) { reservation_usage_exit(*frame, usage, status); }

// Returns to its caller instead of ending the command; run hands it to reservation_command_start
// together with usage. The paragraphs follow the order of the options in kUsage, and a new option
// belongs at the same place in both.
void long_usage() {
    usage();
    reservation_common_options();
    reservation_option_help(
        {{CV_CAT(1, 57, " -t")}, {CV_CAT(42, 2, " start_time")}},
        {CV_CAT(
            44, 17,
            "     Specifies the start time of the reservation. For a one-time\n     reservation the format "
            "is [mm/dd[/[cc]yy] ] HH:MM, using a 24-hour clock.\n     For a recurring reservation the "
            "format is the crontab format\n     'minute hour day_of_month month day_of_week', optionally "
            "followed by\n     the start time of the first occurrence in the one-time format.")});
    reservation_option_help({{CV_CAT(1, 58, " -d")}, {CV_CAT(42, 3, " duration")}},
                            {CV_CAT(44, 3, "     Specifies the duration of the reservation in minutes.")});
    reservation_option_help(
        {{CV_CAT(1, 59, " -n")}, {CV_CAT(42, 4, " number_of_nodes")}},
        {CV_CAT(
            44, 4,
            "     Specifies the number of nodes to reserve. To reserve c-nodes of\n     the Vel Quon system, "
            "use the -c option.")});
    // This heading has no paragraph of its own: the text under the hostlist heading that follows
    // explains the word free as well, so the two have to stay together.
    dprintfx(CMD_MSG, 1, 60, " -h");
    dprintfx(CMD_MSG, 42, 17, " free");
    dprintfx(CMD_PLAIN, "\n");
    reservation_option_help(
        {{CV_CAT(1, 60, " -h")}, {CV_CAT(1, 113, " hostlist")}},
        {CV_CAT(
            44, 5,
            "     Specifies a blank-delimited list of machines to reserve. To\n     reserve every node, the "
            "list must name them all; the request fails\n     if any one of them cannot be reserved. The "
            "reserved word free\n     reserves every machine available for the reservation that has an\n"
            "     active Corv_startd; the request succeeds if at least one node\n     can be included.")});
    // Printed piece by piece, not through reservation_option_help, because the paragraph is
    // interrupted by the list from reservation_jobstep_parts and then goes on with the stepid and
    // vel_quon sentences.
    dprintfx(CMD_MSG, 1, 61, " -j");
    dprintfx(CMD_MSG, 1, 114, " jobstep");
    dprintfx(CMD_PLAIN, "\n");
    dprintfx(
        CMD_MSG, 44, 6,
        "     Specifies a job step whose requirements decide what to reserve.\n     The job step must be in "
        "an idle-like state. The name of the job\n     step should be in the form [host.]jobid.stepid "
        "where:");
    dprintfx(CMD_PLAIN, "\n");
    reservation_jobstep_parts();
    dprintfx(CMD_PLAIN, "\n");
    dprintfx(CMD_MSG, 42, 8, "              The stepid is required.");
    dprintfx(CMD_PLAIN, "\n");
    dprintfx(CMD_MSG, 42, 18, "     A job step of type vel_quon reserves only Vel Quon c-nodes.");
    reservation_paragraph_end();
    reservation_option_help(
        {{CV_CAT(1, 62, " -f")}, {CV_CAT(1, 115, " job_command_file")}},
        {CV_CAT(
            44, 7,
            "     Specifies the full path of a job command file that is submitted.\n     Its first job "
            "step decides what to reserve. All its job steps\n     are bound to the reservation or, when "
            "the request fails, placed in\n     the NotQueued state. The ID of the new job is displayed.")});
    reservation_option_help(
        {{CV_CAT(42, 15, " -c")}, {CV_CAT(44, 16, " num_vq_cnodes")}},
        {CV_CAT(44, 14,
                "     Specifies the number of compute nodes to reserve in the Vel Quon\n     system. The "
                "shape is "
                "not guaranteed; the allocated size is no\n     smaller than requested and as close to it as "
                "possible.")});
    reservation_option_help(
        {{CV_CAT(1, 63, " -F")}, {CV_CAT(1, 116, " host_file")}},
        {CV_CAT(
            44, 15,
            "     Specifies a file of machines to reserve, relative to the current\n     directory unless a "
            "full path is given, one host name a line.\n     Blank lines and comment lines starting with "
            "'#' are allowed. The\n     request fails if any node cannot be reserved.")});
    reservation_option_help(
        {{CV_CAT(1, 99, " -U")}, {CV_CAT(1, 111, " userlist")}},
        {CV_CAT(44, 8, "     Specifies a blank-delimited list of users who can use the reservation.")});
    reservation_option_help(
        {{CV_CAT(1, 64, " -G")}, {CV_CAT(1, 112, " grouplist")}},
        {CV_CAT(44, 9,
                "     Specifies a blank-delimited list of Corvane groups whose users\n     can use the "
                "reservation.")});
    reservation_option_help(
        {{CV_CAT(1, 56, " -s")}, {CV_CAT(1, 117, " { yes | no }")}},
        {CV_CAT(44, 10,
                "     Specifies SHARED mode if yes.\n     The default is not to share the reservation.")});
    reservation_option_help(
        {{CV_CAT(1, 65, " -i")}, {CV_CAT(1, 117, " { yes | no }")}},
        {CV_CAT(
            44, 11,
            "     Specifies REMOVE_ON_IDLE mode if yes. The default is not to remove\n     the reservation "
            "automatically. With a recurring reservation only\n     the active occurrence is removed.")});
    reservation_option_help(
        {{CV_CAT(1, 90, " -g")}, {CV_CAT(1, 118, " group")}},
        {CV_CAT(44, 12, "     Specifies the Corvane group that will own the reservation.")});
    reservation_option_help(
        {{CV_CAT(1, 119, " -m")}, {CV_CAT(1, 120, " binding_method")}},
        {CV_CAT(44, 18,
                "     Specifies the binding method: firm uses firm binding by default\n     but allows soft "
                "binding; soft uses soft binding by default but\n     allows firm binding.")});
    reservation_option_help(
        {{CV_CAT(1, 121, " -e")}, {CV_CAT(1, 122, " expiration")}},
        {CV_CAT(44, 19,
                "     Specifies the expiration date of a recurring reservation in the\n     format "
                "[mm/dd[/[cc]yy]HH:MM, using a 24-hour clock.")});
    dprintfx(CMD_MSG, 44, 13,
             "     Note: a time-out may occur while the command waits for the central\n     manager to "
             "answer. The "
             "request may still succeed; issue cvqres to\n     find out.");
    dprintfx(CMD_PLAIN, "\n");
}

bool whole_number(const char *text, long *value) { return reservation_whole_number(text, value); }

// The result is heap memory that the caller gives back with free, as run does for start_time and
// expiration. The second word may be null when the whole text is in the first.
char *joined(const char *first, const char *second) { return reservation_join_words(first, second); }

// Serves a -t that cannot be read, a crontab text that cannot be converted and a command line with
// no -t at all.
[[noreturn]] void start_time_fault() { reservation_start_time_fault(*frame, usage); }

// Ends with status 1 and no usage text. A missing -d gets the same message after the option loop,
// but leaves through usage_exit instead.
[[noreturn]] void too_short() {
    dprintfx(CMD_MSG, 43, 2, "%1$s: 2512-847 Duration of at least %2$ld minute(s) must be specified.\n",
             cmdName, 1L);
    frame->finish(1);
}

[[noreturn]] void missing_value(const char *option) { reservation_missing_value(*frame, usage, option); }

[[noreturn]] void missing_word(const char *word, const char *option, bool article) {
    reservation_missing_word(*frame, usage, word, option, article);
}

// The caller owns the returned list and releases it with FreeNames. A null list or a count below 1
// is treated by run as a fault.
char **collect(CvGetOpt &opt, int *count) { return reservation_collect(opt, count); }

// A row ties an option letter to its method and to the rival options named in the conflict
// message. A new node option needs a row here, its letter in the option string, a case in both
// switches of run, and its name in the other rows' lists and in the message for a missing method.
const ReservationNodeOption kNodeOptions[] = {
    {'n', "-n", NODE_NUMBER, "-h, -j, -f -c, -F"},   {'h', "-h", NODE_HOSTLIST, "-n, -j, -f, -c, -F"},
    {'j', "-j", NODE_JOBSTEP, "-n, -h, -f, -c, -F"}, {'f', "-f", NODE_JCF, "-n, -h, -j, -c, -F"},
    {'c', "-c", NODE_CNODES, "-n, -h, -j, -f, -F"},  {'F', "-F", NODE_HOSTFILE, "-n, -j, -f, -c, -h"},
};

// A null result tells run that the letter is not a node option, so letters such as -t or -d pass
// by the conflict check.
const ReservationNodeOption *node_option(int letter) {
    return reservation_node_option(kNodeOptions, sizeof kNodeOptions / sizeof kNodeOptions[0], letter);
}

// Works in stages: read and check each option, check what the options mean together, fill the
// request, send it, report. It has no return statement, since the normal path and the faults alike
// end in finish.
int run(int argc, char **argv) {
    CmdFrame fr(*cmd_frame_spec("cvmkres"));
    // Assigned before any option is read, because usage_exit and the other fault helpers
    // dereference it.
    frame = &fr;
    fr.start(argc, argv, usage);
    reservation_command_start(fr, argc, argv, usage, long_usage, true);

    int method = NODE_NONE, quiet = 0, recurring = 0;
    bool seen_t = false, seen_d = false, seen_e = false, seen_m = false;
    long duration = 0, nodes = 0, cnodes = 0;
    string first_word, second_word, crontab_text, first_text;
    const char *node_value = nullptr;
    char **hosts = nullptr, **users = nullptr, **groups = nullptr;
    const char *group = nullptr;
    string e_first, e_second;
    int e_words = 0;
    // Null means that the option was not given. The texts are kept as typed and turned into mode
    // bits only after the loop.
    const char *shared = nullptr, *remove_on_idle = nullptr, *binding = nullptr;

    // A letter followed by ^ takes a list of words, read with opt.list or collect; one followed by
    // a colon takes a single value, read with opt.value; q stands alone. The mark here has to
    // match the way the case below reads its argument.
    CvGetOpt opt(argc, argv, "qt^d:n:h^j:f:c:U^G^s:i:g:F:e^m:");
    for (int c; (c = opt.next()) != -1;) {
        if (const ReservationNodeOption *o = node_option(c)) {
            // Just one node option is allowed, and the same letter twice counts as two: with -n 4
            // -n 8, method is already NODE_NUMBER when the second -n arrives.
            if (method != NODE_NONE) reservation_node_option_conflict(fr, usage, o->name, o->others);
            method = o->method;
        }
        switch (c) {
            case 'n':
            case 'c': {
                // Both counts go through the same checks; only the variable that receives the
                // number and the option named in the message differ.
                long *into = c == 'n' ? &nodes : &cnodes;
                if (opt.value() == nullptr) missing_value(c == 'n' ? "-n" : "-c");
                if (!whole_number(opt.value(), into)) usage_exit(1);
                // The smallest count accepted is 1. A count of 0 gets this message and status 1
                // without the usage text.
                if (*into <= 0) {
                    dprintfx(CMD_MSG, 43, 7,
                             "%1$s: 2512-852 The minimum number of nodes that may be reserved is %2$ld.\n",
                             cmdName, 1L);
                    fr.finish(1);
                }
                break;
            }
            case 'h': {
                if (opt.listsize() < 1) {
                    dprintfx(CMD_MSG, 14, 328,
                             "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h "
                             "option.\n",
                             cmdName);
                    usage_exit(1);
                }
                int count = 0;
                hosts = collect(opt, &count);
                if (hosts == nullptr || count < 1) reservation_list_fault(fr, 'h');
                break;
            }
            case 'j':
            case 'f':
            case 'F':
                // An empty argument, as a script passes for an unset quoted variable, is refused
                // like a missing one, so node_value is a non-empty text once set.
                if (opt.value() == nullptr || *opt.value() == '\0')
                    missing_word(c == 'j'   ? "jobstep"
                                 : c == 'f' ? "job_command_file"
                                            : "host_file",
                                 c == 'j'   ? "-j"
                                 : c == 'f' ? "-f"
                                            : "-F",
                                 true);
                node_value = opt.value();
                break;
            case 't': {
                seen_t = true;
                char **words = opt.list();
                int n = 0;
                // The test of w itself covers a null list, which then counts as zero words just
                // like an empty one.
                for (char **w = words; w && *w; ++w) ++n;
                if (n == 0) {
                    CvGetOpt::freelist(words);
                    start_time_fault();
                }
                // Negative means that the text is neither kind, zero a one-time start and positive
                // a recurring one. Only the first word is looked at, so the number of words is
                // checked separately below.
                const int kind = isRecurringReservation(words[0]);
                bool bad = kind < 0;
                if (kind > 0) {
                    recurring = 1;
                    // Splits the one argument into the crontab part and the optional first
                    // occurrence. After stripping, the crontab part must not be empty, and a first
                    // occurrence must contain a colon: a bare 03/16 is refused, while 03/16 08:00
                    // passes this test.
                    if (parseCmdTimeInput(crontab_text, first_text, words[0]) != 0) bad = true;
                    crontab_text = crontab_text.strip();
                    first_text = first_text.strip();
                    if (crontab_text.length() == 0 ||
                        (first_text.length() > 0 && strchr(first_text.chars(), ':') == nullptr))
                        bad = true;
                } else {
                    // A later -t replaces an earlier one. Clearing these keeps the texts of an
                    // earlier recurring -t from surviving into a one-time request.
                    recurring = 0;
                    crontab_text = "";
                    first_text = "";
                }
                if (!bad) {
                    first_word = words[0];
                    second_word = n > 1 ? words[1] : "";
                    // A one-time start has one or two words: 03/16 14:30 gives first_word 03/16
                    // and second_word 14:30, and a third word is a fault. A recurring start must
                    // arrive as one quoted argument, so a second word there is a fault too.
                    if ((kind == 0 && n > 2) || (kind > 0 && n > 1)) bad = true;
                }
                // Released after the last use of words but before the fault is raised, because
                // start_time_fault does not return.
                CvGetOpt::freelist(words);
                if (bad) start_time_fault();
                break;
            }
            case 'd':
                seen_d = true;
                if (opt.value() == nullptr) missing_value("-d");
                if (!whole_number(opt.value(), &duration)) usage_exit(1);
                if (duration < 1) too_short();
                break;
            case 'e': {
                seen_e = true;
                char **words = opt.list();
                // Counted afresh, so that a repeated -e is judged by its own words. The count is
                // also used after the loop to decide whether e_second joins the expiration: 12/31
                // 18:00 gives 2, and three words are refused.
                e_words = 0;
                for (char **w = words; w && *w; ++w) ++e_words;
                if (e_words >= 1) e_first = words[0];
                e_second = e_words >= 2 ? words[1] : "";
                CvGetOpt::freelist(words);
                if (e_words < 1 || e_words > 2) reservation_expiration_fault(fr, usage);
                break;
            }
            case 'U':
            case 'G': {
                if (opt.listsize() < 1)
                    missing_word(c == 'U' ? "userlist" : "grouplist", c == 'U' ? "-U" : "-G", c == 'U');
                int count = 0;
                // A reference to the list pointer, so one piece of code serves both options. The
                // earlier list is released first, which makes the last -U or -G win instead of
                // adding to the one before.
                char **&into = c == 'U' ? users : groups;
                FreeNames(into);
                into = collect(opt, &count);
                if (into == nullptr || count < 1) reservation_list_fault(fr, static_cast<char>(c));
                break;
            }
            case 'g':
                if (opt.value() == nullptr || *opt.value() == '\0') missing_word("group", "-g", false);
                group = opt.value();
                break;
            case 's':
            case 'i':
                if (opt.value() == nullptr) missing_value(c == 's' ? "-s" : "-i");
                // Since nothing but yes or no gets past this, in either case of letters, the later
                // code need only test for yes.
                if (strcasecmp(opt.value(), "yes") != 0 && strcasecmp(opt.value(), "no") != 0) usage_exit(1);
                (c == 's' ? shared : remove_on_idle) = opt.value();
                break;
            case 'm':
                seen_m = true;
                // Only firm and soft pass, so the mode can later be chosen by testing for firm
                // alone.
                if (opt.value() == nullptr ||
                    (strcasecmp(opt.value(), "firm") != 0 && strcasecmp(opt.value(), "soft") != 0)) {
                    dprintfx(CMD_MSG, 43, 4, "%1$s: 2512-895 The binding method must be soft or firm.\n",
                             cmdName);
                    usage_exit(1);
                }
                binding = opt.value();
                break;
            case 'q':
                quiet = 1;
                break;
            default:
                usage_exit(1);
        }
    }
    // Required options are checked after the loop because they may come in any order.
    if (!seen_t) start_time_fault();
    if (!seen_d) {
        dprintfx(CMD_MSG, 43, 2, "%1$s: 2512-847 Duration of at least %2$ld minute(s) must be specified.\n",
                 cmdName, 1L);
        usage_exit(1);
    }
    // Has to wait until the whole command line is read: -e may stand before the -t that makes the
    // reservation recurring.
    if (seen_e && !recurring) {
        dprintfx(CMD_MSG, 51, 6,
                 "%1$s: 2512-777 The expiration time cannot be set for a one-time reservation.\n", cmdName);
        usage_exit(1);
    }

    CV_RESERVATION_PARMS rec;
    CvError *err = nullptr;
    // Comes before any field is filled. Fields such as users, groups and group are set below only
    // when their option was given, and otherwise keep what this call left in them. Its error
    // object is dropped, so that err is null again for the reservation call.
    cv_init_reservation_param(CV_API_VERSION, &err, &rec);
    delete err;
    err = nullptr;
    CV_crontab_time *schedule = nullptr;
    if (recurring) {
        int code = 0;
        schedule = cvt_string_to_crontab(crontab_text.chars(), &code);
        // Either a null schedule or a nonzero code counts as failure; a schedule is used only when
        // both signs are good.
        if (schedule == nullptr || code != 0) start_time_fault();
        if (first_text.length() > 0) {
            // The first occurrence has to fall on a time the schedule itself produces. A crontab
            // for 08:00 with a first occurrence at 09:00 is the kind of mismatch this turns away.
            // The check needs the converted schedule, so it cannot be made while -t is being read.
            if (compareFirstOccurrence(first_text.chars(), schedule) != 0) {
                dprintfx(CMD_MSG, 51, 7,
                         "%1$s: 2512-778 The start time specified for the first occurrence of a reservation "
                         "does not "
                         "correspond to a time that the reservation is to occur.\n",
                         cmdName);
                free_crontab(schedule);
                usage_exit(1);
            }
            // Set only when a first occurrence was given; otherwise start_time stays as the
            // initialisation left it and the schedule alone describes the times.
            rec.start_time = joined(first_text.chars(), nullptr);
        }
        rec.recurrence = schedule;
    } else {
        rec.start_time = joined(first_word.chars(), second_word.length() > 0 ? second_word.chars() : nullptr);
    }
    if (seen_e) rec.expiration = joined(e_first.chars(), e_words > 1 ? e_second.chars() : nullptr);

    rec.duration = static_cast<int>(duration);
    // Declared outside the switch because rec.data points at it for -n and -c, so it must still
    // exist when cv_make_reservation runs.
    int count_value = 0;
    // data_type and data must be set as a pair, since data may be the address of an int, a list of
    // names or a text. With -c 16, count_value becomes 16, data_type 21 and data the address of
    // count_value.
    switch (method) {
        case NODE_JOBSTEP:
            rec.data_type = 9;
            rec.data = const_cast<char *>(node_value);
            break;
        case NODE_NUMBER:
            count_value = static_cast<int>(nodes);
            rec.data_type = 4;
            rec.data = &count_value;
            break;
        case NODE_HOSTLIST:
            rec.data_type = 6;
            rec.data = hosts;
            break;
        case NODE_JCF:
            rec.data_type = 10;
            rec.data = const_cast<char *>(node_value);
            break;
        case NODE_CNODES:
            count_value = static_cast<int>(cnodes);
            rec.data_type = 21;
            rec.data = &count_value;
            break;
        case NODE_HOSTFILE:
            rec.data_type = 22;
            rec.data = const_cast<char *>(node_value);
            break;
        // Reached when no node option was given, as method is then still NODE_NONE.
        default:
            dprintfx(CMD_MSG, 45, 1,
                     "%1$s: 2512-875 The method for reserving nodes and the associated data must be "
                     "specified using one "
                     "of the following options: %2$s.\n",
                     cmdName, "-j, -n, -h, -f, -c, -F");
            usage_exit(1);
    }
    // Built from separate bits: 1 for -s yes, 2 for -i yes, and exactly one of 4 for firm or 8 for
    // soft. With -s yes -m soft the result is 1 + 8 = 9; with none of the three options it is 4.
    rec.mode = 0;
    if (shared && strcasecmp(shared, "yes") == 0) rec.mode |= 1;
    if (remove_on_idle && strcasecmp(remove_on_idle, "yes") == 0) rec.mode |= 2;
    // The request only borrows the lists and the group text; this function still owns users and
    // groups and releases them itself at the end.
    if (users) rec.users = users;
    if (groups) rec.groups = groups;
    if (group) rec.group = const_cast<char *>(group);
    // Testing seen_m first matters: without -m, binding is null and must not reach strcasecmp.
    rec.mode |= (!seen_m || strcasecmp(binding, "firm") == 0) ? 4 : 8;

    const int rc = cv_make_reservation(CV_API_VERSION, &err, &rec);
    if (rc == 0) {
        // With -q both the new id and anything in err are left unsaid on success. Failures are
        // reported whether or not -q was given.
        if (!quiet) {
            dprintfx(CMD_MSG, 44, 1, "%1$s: The reservation %2$s has been successfully made.\n", cmdName,
                     rec.ids && rec.ids[0] ? rec.ids[0] : "");
            cv_error(err, 1);
        }
    } else if (!reservation_request_failed(err, rc, "cv_make_reservation()", "cvqres")) {
        dprintfx(CMD_MSG, 45, 2,
                 "%1$s: 2512-876 The reservation has not been created. cv_make_reservation() "
                 "returns %2$s.\n",
                 cmdName, reservation_rc(rc));
        reservation_explain_result(rc, true, group);
    }
    delete err;
    // Each piece goes back the way it came: the texts from joined through free, the ids through
    // cv_free_reservation_ids, the lists from collect through FreeNames. rec keeps pointers to
    // them, so it must not be used after this point.
    free(rec.start_time);
    free(rec.expiration);
    cv_free_reservation_ids(&rec);
    free_crontab(schedule);
    FreeNames(hosts);
    FreeNames(users);
    FreeNames(groups);
    // The status is 1 for a negative result code and 0 otherwise.
    fr.finish(rc < 0 ? 1 : 0);
}

}  // namespace cvmkres

int main(int argc, char **argv) { return cvmkres::run(argc, argv); }
