// cvrmres: cancels advance reservations, or occurrences of recurring ones,
// named by id (or the word "all") or chosen by owner, group, machine or Vel
// Quon base partition, for recurring reservations optionally within a
// period. The request goes to the central manager through the library's
// cv_remove_reservation_xtnd; the command prints one result line.
#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdArgs.h"
#include "commands/lib/CmdFrame.h"
#include "commands/lib/ReservationStart.h"
#include "cvapi/api/CvCommands.h"
#include "cvapi/api/CvGetOpt.h"
#include "cvapi/api/CvReservation.h"
#include "cvapi/model/CmdRecords.h"

namespace cvrmres {

CmdFrame *frame;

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
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 86, " -b")},
    {CV_CAT(1, 104, " begin_time")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 88, " -e")},
    {CV_CAT(1, 106, " end_time ")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 49, " {")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 99, " -u")},
    {CV_CAT(1, 111, " userlist")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 90, " -g")},
    {CV_CAT(1, 112, " grouplist")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 91, " -h")},
    {CV_CAT(1, 117, " all")},
    {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 91, " -h")},
    {CV_CAT(1, 110, " hostlist")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(42, 13, " -B")},
    {CV_CAT(1, 117, " all")},
    {CV_CAT(1, 52, " |")},
    {CV_CAT(42, 13, " -B")},
    {CV_CAT(42, 14, " base_partition_list")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 102, " -R")},
    {CV_CAT(1, 49, " {")},
    {CV_CAT(1, 117, " all")},
    {CV_CAT(1, 52, " |")},
    {CV_CAT(42, 5, " reservationlist")},
    {CV_CAT(1, 50, " }")},
    {CV_CAT(1, 50, " }")},
    {CV_CAT(1, 50, " }")},
};

void usage() { print_pieces(kUsage, sizeof kUsage / sizeof kUsage[0], 1); }

[[noreturn]] void usage_exit(int status) { reservation_usage_exit(*frame, usage, status); }

void long_usage() {
    usage();
    dprintfx(CMD_PLAIN, "\n");
    reservation_common_options();
    reservation_option_help(
        {{CV_CAT(1, 86, " -b")}, {CV_CAT(1, 104, " begin_time")}},
        {CV_CAT(48, 8,
                "     Specifies a begin time using the format [mm/dd[/[cc]yy] ]HH:MM.\n     For a recurring "
                "reservation, occurrences that are active at or after the specified begin time will be "
                "canceled.")});
    reservation_option_help(
        {{CV_CAT(1, 88, " -e")}, {CV_CAT(1, 106, " end_time ")}},
        {CV_CAT(48, 9,
                "     Specifies an end time using the format [mm/dd[/[cc]yy] ]HH:MM.\n     For a recurring "
                "reservation, occurrences that are active at or before the specified end time will be "
                "canceled.")});
    reservation_option_help(
        {{CV_CAT(1, 99, " -u")}, {CV_CAT(1, 111, " userlist")}},
        {CV_CAT(
            48, 2,
            "     Specifies a blank-delimited list of user IDs.\n     Reservations owned by each of these "
            "users will be canceled.")});
    reservation_option_help(
        {{CV_CAT(1, 90, " -g")}, {CV_CAT(1, 112, " grouplist")}},
        {CV_CAT(
            48, 3,
            "     Specifies a blank-delimited list of Corvane groups.\n     Reservations owned by each of "
            "these groups will be canceled.")});
    dprintfx(CMD_MSG, 1, 91, " -h");
    dprintfx(CMD_MSG, 1, 117, " all");
    dprintfx(CMD_PLAIN, "\n");
    reservation_option_help(
        {{CV_CAT(1, 91, " -h")}, {CV_CAT(1, 110, " hostlist")}},
        {CV_CAT(48, 4,
                "     Specifies a blank-delimited list of machines or all machines.\n     Reservations to be "
                "canceled use one or more of these machines.")});
    dprintfx(CMD_MSG, 42, 13, " -B");
    dprintfx(CMD_MSG, 1, 117, " all");
    dprintfx(CMD_PLAIN, "\n");
    reservation_option_help(
        {{CV_CAT(42, 13, " -B")}, {CV_CAT(42, 12, " base_partition_list")}},
        {CV_CAT(48, 6,
                "     Specifies a blank-delimited list of Vel Quon BPs or all BPs.\n     Reservations to be "
                "canceled use one or more of these Vel Quon BPs.")});
    dprintfx(CMD_MSG, 1, 102, " -R");
    dprintfx(CMD_MSG, 42, 5, " reservationlist");
    dprintfx(CMD_MSG, 1, 52, " |");
    dprintfx(CMD_MSG, 1, 117, " all");
    dprintfx(CMD_PLAIN, "\n");
    dprintfx(CMD_MSG, 48, 7,
             "     Specifies a blank-delimited list of reservation IDs\n     to be canceled. A Corvane "
             "administrator "
             "can specify the\n     reserved word \"all\" to cancel all reservations in the system.\n     "
             "Non-administrators can specify the reserved word \"all\" to\n     cancel all of the "
             "reservations that "
             "they own. Input for the\n     reservation IDs must be in the form [host.]rid[.r] where:");
    dprintfx(CMD_PLAIN, "\n");
    reservation_id_parts();
    reservation_paragraph_end();
}

[[noreturn]] void time_format_exit() {
    dprintfx(CMD_MSG, 49, 4,
             "%1$s: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
             cmdName);
    usage_exit(1);
}

[[noreturn]] void no_list(const char *word, const char *option) {
    dprintfx(CMD_MSG, 43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
             cmdName, word, word, option);
    usage_exit(1);
}

[[noreturn]] void not_compatible() {
    dprintfx(CMD_MSG, 1, 36,
             "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
             cmdName, "-B", "-h");
    usage_exit(1);
}

// The names of a list option; null when it holds none.
char **names_of(CvGetOpt &opt) {
    int count = 0;
    char **names = reservation_collect(opt, &count);
    if (names != nullptr && count < 1) {
        FreeNames(names);
        names = nullptr;
    }
    return names;
}

// -b or -e: one or two words joined by one blank; the text (malloc'd) and
// its time.
char *time_words(CvGetOpt &opt, int64_t *when) {
    char **words = opt.list();
    int n = 0;
    for (char **w = words; w != nullptr && *w != nullptr; ++w) ++n;
    string text;
    for (int i = 0; i < n && n <= 2; ++i) {
        if (i > 0) text += " ";
        text += words[i];
    }
    CvGetOpt::freelist(words);
    if (n < 1 || n > 2) time_format_exit();
    text = text.strip();
    *when = cvt_dateTime_to_utc(text.chars(), cmdName);
    if (*when < 0 || strchr(text.chars(), ':') == nullptr) time_format_exit();
    char *out = strdup(text.chars());
    if (out == nullptr) OutOfMemory();
    return out;
}

int run(int argc, char **argv) {
    CmdFrame fr(*cmd_frame_spec("cvrmres"));
    frame = &fr;
    fr.start(argc, argv, usage);
    reservation_command_start(fr, argc, argv, usage, long_usage, false);

    int quiet = 0;
    bool seen_b = false, seen_e = false, seen_h = false, seen_B = false, seen_R = false;
    int64_t begin = 0, end = 0;
    char *begin_text = nullptr, *end_text = nullptr;
    char **users = nullptr, **groups = nullptr, **hosts = nullptr, **bps = nullptr, **ids = nullptr;

    CvGetOpt opt(argc, argv, "qb^e^u^g^h^B^R^");
    for (int c; (c = opt.next()) != -1;) {
        switch (c) {
            case 'b':
            case 'e': {
                char *&text = c == 'b' ? begin_text : end_text;
                free(text);
                text = time_words(opt, c == 'b' ? &begin : &end);
                (c == 'b' ? seen_b : seen_e) = true;
                break;
            }
            case 'u':
            case 'g': {
                if (opt.listsize() < 1) no_list(c == 'u' ? "userlist" : "grouplist", c == 'u' ? "-u" : "-g");
                char **&into = c == 'u' ? users : groups;
                FreeNames(into);
                into = names_of(opt);
                if (into == nullptr) reservation_list_fault(fr, c == 'u' ? 'U' : 'G', usage);
                break;
            }
            case 'h':
                if (opt.listsize() < 1) {
                    dprintfx(CMD_MSG, 14, 328,
                             "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h "
                             "option.\n",
                             cmdName);
                    usage_exit(1);
                }
                FreeNames(hosts);
                hosts = names_of(opt);
                if (hosts == nullptr) reservation_list_fault(fr, 'h', usage);
                if (seen_B) not_compatible();
                seen_h = true;
                break;
            case 'B':
                if (opt.listsize() < 1) {
                    dprintfx(CMD_MSG, 45, 3,
                             "%1$s: 2512-877 A base_partition_list was not specified. A base_partition_list "
                             "is required "
                             "with the -B option.\n",
                             cmdName);
                    usage_exit(1);
                }
                FreeNames(bps);
                bps = names_of(opt);
                if (bps == nullptr) {
                    dprintfx(CMD_MSG, 45, 4,
                             "%1$s: 2512-878 Encountered one or more errors while processing the list of "
                             "base partition "
                             "names.\n",
                             cmdName);
                    fr.finish(1);
                }
                if (seen_h) not_compatible();
                seen_B = true;
                break;
            case 'R': {
                if (seen_R) usage_exit(1);
                seen_R = true;
                if (opt.listsize() < 1) no_list("reservationlist", "-R");
                ids = names_of(opt);
                if (ids == nullptr) no_list("reservationlist", "-R");
                if (strcmp(ids[0], "all") == 0) {
                    if (ids[1] != nullptr) usage_exit(1);
                    break;
                }
                for (char **w = ids; *w != nullptr; ++w) {
                    const int type = parseReservationIdType(*w);
                    if (type == RESERVATION_ID_NOT_VALID ||
                        (type == RESERVATION_ID_OCCURRENCE && (seen_b || seen_e))) {
                        dprintfx(CMD_MSG, 47, 6,
                                 "%1$s: 2512-885 The ID of an existing reservation to which job steps are "
                                 "bound must be "
                                 "in the format [host.]rid[r[.oid]].\n",
                                 cmdName);
                        usage_exit(1);
                    }
                }
                break;
            }
            case 'q':
                quiet = 1;
                break;
            default:
                usage_exit(1);
        }
    }
    if ((seen_b && !seen_e) || (seen_b && seen_e && end <= begin)) time_format_exit();
    if (users == nullptr && groups == nullptr && !seen_h && !seen_B && !seen_R && !seen_b && !seen_e)
        usage_exit(1);

    CV_REMOVE_RESERVATION_PARAM rec;
    int rc = cv_init_remove_reservation_param(CV_API_VERSION, &rec);
    if (rc != 0)
        dprintfx(CMD_MSG, 45, 22, "%1$s: 2512-867 Unable to complete the request. %2$s returns %3$s.\n",
                 cmdName, "cv_remove_reservation()", reservation_rc(rc));
    rec.ids = ids;
    rec.users = users;
    rec.groups = groups;
    rec.hosts = hosts;
    rec.bps = bps;
    rec.begin_time = begin_text;
    rec.end_time = end_text;
    CvError *err = nullptr;
    rc = cv_remove_reservation_xtnd(CV_API_VERSION, &err, &rec);
    if (rc != 0) {
        if (!reservation_request_failed(err, rc, "cv_remove_reservation()", "cvqres")) {
            dprintfx(CMD_MSG, 45, 22, "%1$s: 2512-867 Unable to complete the request. %2$s returns %3$s.\n",
                     cmdName, "cv_remove_reservation()", reservation_rc(rc));
            reservation_explain_result(rc);
        }
    } else if (!quiet) {
        dprintfx(CMD_MSG, 48, 1,
                 "%1$s: The request to remove reservations has been sent to the central manager.\n", cmdName);
    }
    delete err;
    FreeNames(ids);
    FreeNames(users);
    FreeNames(groups);
    FreeNames(hosts);
    FreeNames(bps);
    free(begin_text);
    free(end_text);
    fr.finish(rc < 0 ? 1 : 0);
}

}  // namespace cvrmres

int main(int argc, char **argv) { return cvrmres::run(argc, argv); }
