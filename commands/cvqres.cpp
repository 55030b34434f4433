// cvqres: lists advance reservations, selected by owner, group, host, Vel
// Quon base partition or id, optionally within a time window, as columns,
// long blocks (-l) or raw lines (-r). The reservations come from the
// central manager through the library's reservation query (cv_query(7));
// the listings are in commands/lib/ResListing.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdArgs.h"
#include "commands/lib/CmdFrame.h"
#include "commands/lib/ReservationStart.h"
#include "commands/lib/ResListing.h"
#include "cvapi/api/CvGetOpt.h"
#include "cvapi/api/CvQueryFunctions.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/api/CvReservation.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"

namespace {

using namespace cvqres;

CmdFrame *frame;

const CmdMsg kUsage[] = {
    {CV_CAT(1, 46, "Usage: %1$s")}, {CV_CAT(1, 49, " {")},
    {CV_CAT(1, 53, " -?")},         {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 51, " -H")},         {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 54, " -v")},         {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 72, " -W")},         {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 47, " [")},          {CV_CAT(1, 59, " -l")},
    {CV_CAT(1, 52, " |")},          {CV_CAT(1, 97, " -r")},
    {CV_CAT(1, 48, " ]")},          {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 56, " -s")},         {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},          {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 99, " -u")},         {CV_CAT(1, 111, " userlist")},
    {CV_CAT(1, 48, " ]")},          {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 90, " -g")},         {CV_CAT(1, 112, " grouplist")},
    {CV_CAT(1, 48, " ]")},          {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 91, " -h")},         {CV_CAT(1, 117, " all")},
    {CV_CAT(1, 52, " |")},          {CV_CAT(1, 91, " -h")},
    {CV_CAT(1, 110, " hostlist")},  {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},          {CV_CAT(42, 13, " -B")},
    {CV_CAT(1, 117, " all")},       {CV_CAT(1, 52, " |")},
    {CV_CAT(42, 13, " -B")},        {CV_CAT(42, 14, " base_partition_list")},
    {CV_CAT(1, 48, " ]")},          {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 86, " -b")},         {CV_CAT(1, 104, " begin_time")},
    {CV_CAT(1, 48, " ]")},          {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 88, " -e")},         {CV_CAT(1, 106, " end_time")},
    {CV_CAT(1, 48, " ]")},          {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 102, " -R")},        {CV_CAT(42, 5, " reservationlist")},
    {CV_CAT(1, 48, " ]")},          {CV_CAT(1, 50, " }")},
};

void usage() { print_pieces(kUsage, sizeof kUsage / sizeof kUsage[0], 1); }

[[noreturn]] void usage_exit(int status) { reservation_usage_exit(*frame, usage, status); }

// One paragraph of the long usage: the option line's pieces, then its text.
struct Paragraph {
    CmdMsg option;
    CmdMsg operand;  // number 0: none
    CmdMsg text;
};

void long_usage() {
    static const Paragraph kParagraphs[] = {
        {{CV_CAT(1, 59, " -l")},
         {0, 0, nullptr},
         {CV_CAT(52, 1, "     Specifies that a long listing be generated for each reservation.")}},
        {{CV_CAT(1, 97, " -r")},
         {0, 0, nullptr},
         {CV_CAT(52, 2,
                 "     Specifies raw mode: one line per reservation, with the fields\n     separated by an "
                 "exclamation point (!).")}},
        {{CV_CAT(1, 56, " -s")},
         {0, 0, nullptr},
         {CV_CAT(52, 3,
                 "     Specifies that short host names be displayed in the host and job\n     step lists.")}},
        {{CV_CAT(1, 99, " -u")},
         {CV_CAT(1, 111, " userlist")},
         {CV_CAT(52, 4,
                 "     Specifies a blank-delimited list of users. The reservations owned\n     by these "
                 "users are "
                 "displayed.")}},
        {{CV_CAT(1, 90, " -g")},
         {CV_CAT(1, 112, " grouplist")},
         {CV_CAT(
             52, 5,
             "     Specifies a blank-delimited list of Corvane groups. The reservations\n     owned by these "
             "groups are displayed.")}},
        {{CV_CAT(1, 91, " -h")},
         {CV_CAT(1, 110, " hostlist")},
         {CV_CAT(52, 6,
                 "     Specifies a blank-delimited list of machines. The reservations\n     that use these "
                 "machines "
                 "are displayed. The reserved word all\n     selects the reservations of all machines.")}},
        {{CV_CAT(42, 13, " -B")},
         {CV_CAT(42, 14, " base_partition_list")},
         {CV_CAT(52, 30,
                 "     Specifies the reserved word all or a blank-delimited list of base\n     partitions of "
                 "the Vel "
                 "Quon system. The reservations that use them\n     are displayed.")}},
        {{CV_CAT(1, 86, " -b")},
         {CV_CAT(1, 104, " begin_time")},
         {CV_CAT(52, 7,
                 "     Displays the reservations active at or after the begin time.\n     Together with -e "
                 "it gives "
                 "a window. The format is\n     [mm/dd[/[cc]yy] ]HH:MM, using a 24-hour clock. Without a "
                 "time\n     "
                 "reservations of any time are displayed.")}},
        {{CV_CAT(1, 88, " -e")},
         {CV_CAT(1, 106, " end_time")},
         {CV_CAT(52, 8,
                 "     Displays the reservations active at or before the end time.\n     Together with -b it "
                 "gives "
                 "a window. The format is\n     [mm/dd[/[cc]yy] ]HH:MM, using a 24-hour clock. Without a "
                 "time\n     "
                 "reservations of any time are displayed.")}},
    };
    usage();
    print_options_head(0, 0, 1);
    dprintfx(
        CMD_MSG, 1, 73,
        " -W  Specifies that the width of columns in tabular output will be\n     increased to fit widest "
        "entry.");
    dprintfx(CMD_PLAIN, "\n\n");
    for (const Paragraph &p : kParagraphs) {
        dprintfx(CMD_MSG, p.option.set, p.option.number, p.option.text);
        if (p.operand.text != nullptr) dprintfx(CMD_MSG, p.operand.set, p.operand.number, p.operand.text);
        dprintfx(CMD_PLAIN, "\n");
        dprintfx(CMD_MSG, p.text.set, p.text.number, p.text.text);
        dprintfx(CMD_PLAIN, "\n\n");
    }
    dprintfx(CMD_MSG, 1, 102, " -R");
    dprintfx(CMD_MSG, 42, 5, " reservationlist");
    dprintfx(CMD_PLAIN, "\n");
    dprintfx(CMD_MSG, 52, 9,
             "     Specifies a blank-delimited list of reservation IDs to be\n     displayed. Input for the "
             "reservation IDs must be in the form\n     [host.]rid[.r] where:");
    dprintfx(CMD_PLAIN, "\n");
    reservation_id_parts();
    dprintfx(CMD_PLAIN, "\n");
}

[[noreturn]] void not_compatible(const char *later, const char *others) {
    dprintfx(CMD_MSG, 1, 36,
             "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
             cmdName, later, others);
    usage_exit(1);
}

[[noreturn]] void time_fault(int set) {
    if (set == 49)
        dprintfx(CMD_MSG, 49, 4,
                 "%1$s: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
                 cmdName);
    else
        dprintfx(CMD_MSG, 43, 30,
                 "%1$s: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
                 cmdName);
    usage_exit(1);
}

// A -b or -e time: one or two words joined by one blank.
time_t option_time(CvGetOpt &opt) {
    char **words = opt.list();
    int n = 0;
    for (char **w = words; w && *w; ++w) ++n;
    if (n > 2) {
        CvGetOpt::freelist(words);
        usage_exit(1);
    }
    string text;
    for (int i = 0; i < n; ++i) {
        if (i > 0) text += " ";
        text += words[i];
    }
    CvGetOpt::freelist(words);
    text.strip();
    if (n == 0 || text.empty()) time_fault(43);
    const int64_t t = cvt_dateTime_to_utc(text.chars(), cmdName);
    if (t < 0) time_fault(43);
    return static_cast<time_t>(t);
}

// A list option's names: `missing` prints the message of an option
// without words (then the usage), `failed` that of no name collected.
char **list_option(CvGetOpt &opt, void (*missing)(), void (*failed)()) {
    if (opt.listsize() < 1) {
        missing();
        usage_exit(1);
    }
    int count = 0;
    char **names = reservation_collect(opt, &count);
    if (names == nullptr || count < 1) {
        FreeNames(names);
        failed();
        frame->finish(1);
    }
    return names;
}

void no_users() {
    dprintfx(CMD_MSG, 14, 329,
             "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n",
             cmdName);
}
void bad_users() {
    dprintfx(CMD_MSG, 14, 334,
             "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n",
             cmdName);
}
void no_groups() {
    dprintfx(CMD_MSG, 43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
             cmdName, "grouplist", "grouplist", "-g");
}
void bad_groups() {
    dprintfx(CMD_MSG, 43, 4,
             "%1$s: 2512-849 Encountered one or more errors while processing the list of group names.\n",
             cmdName);
}
void no_hosts() {
    dprintfx(CMD_MSG, 14, 328,
             "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n",
             cmdName);
}
void bad_hosts() {
    dprintfx(CMD_MSG, 14, 333,
             "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n",
             cmdName);
}
void no_bps() {
    dprintfx(CMD_MSG, 45, 3,
             "%1$s: 2512-877 A base_partition_list was not specified. A base_partition_list is required with "
             "the -B "
             "option.\n",
             cmdName);
}
void bad_bps() {
    dprintfx(
        CMD_MSG, 45, 4,
        "%1$s: 2512-878 Encountered one or more errors while processing the list of base partition names.\n",
        cmdName);
}
void no_ids() {
    dprintfx(CMD_MSG, 43, 3,
             "%1$s: 2512-848 No %2$s was specified. A %3$s is required with the %4$s option.\n", cmdName,
             "reservationlist", "reservationlist", "-R");
}
void bad_ids() {
    dprintfx(CMD_MSG, 14, 642,
             "%1$s: 2512-252 Encountered one or more errors while processing the list of reservation IDs.\n",
             cmdName);
}

void no_status() {
    dprintfx(CMD_MSG, 52, 29, "%1$s: There is currently no reservation status to report.\n", cmdName);
}

int run(int argc, char **argv) {
    CmdFrame fr(*cmd_frame_spec("cvqres"));
    frame = &fr;
    fr.start(argc, argv, usage);
    reservation_command_start(fr, argc, argv, usage, long_usage, false);
    CvCluster *cluster = CvConfigTree::cluster();
    vq_machine = cluster != nullptr && cluster->vq_enabled() ? 1 : 0;

    char **users = nullptr, **groups = nullptr, **hosts = nullptr, **bps = nullptr, **ids = nullptr;
    bool seen_l = false, seen_r = false;
    CvGetOpt opt(argc, argv, "lrsu^g^h^b^e^R^B^W");
    for (int c; (c = opt.next()) != -1;) {
        switch (c) {
            case 'l':
            case 'r':
                if ((c == 'l' && seen_r) || (c == 'r' && seen_l)) {
                    dprintfx(CMD_MSG, 1, 35,
                             "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n",
                             cmdName, c == 'l' ? "-l" : "-r", c == 'l' ? "-r" : "-l");
                    usage_exit(1);
                }
                (c == 'l' ? seen_l : seen_r) = true;
                query_mode |= c == 'l' ? QUERY_MODE_LONG : QUERY_MODE_RAW;
                break;
            case 's':
                s_option = 1;
                break;
            case 'W':
                W_option = 1;
                break;
            case 'u':
                FreeNames(users);
                users = list_option(opt, no_users, bad_users);
                break;
            case 'g':
                FreeNames(groups);
                groups = list_option(opt, no_groups, bad_groups);
                break;
            case 'h':
                // Either order names -B first, as cvrmres does.
                if (bps != nullptr) not_compatible("-B", "-h");
                FreeNames(hosts);
                hosts = list_option(opt, no_hosts, bad_hosts);
                break;
            case 'B':
                if (hosts != nullptr) not_compatible("-B", "-h");
                FreeNames(bps);
                bps = list_option(opt, no_bps, bad_bps);
                break;
            case 'R':
                R_option = 1;
                FreeNames(ids);
                ids = list_option(opt, no_ids, bad_ids);
                break;
            case 'b':
                b_option = 1;
                begin_time_int = option_time(opt);
                break;
            case 'e':
                e_option = 1;
                end_time_int = option_time(opt);
                break;
            case '@':
                break;  // words of no option select nothing
            default:
                usage_exit(1);
        }
    }
    if (R_option) {
        if ((b_option && !e_option) || (b_option && e_option && begin_time_int >= end_time_int))
            time_fault(49);
        if (b_option || e_option)
            for (char **p = ids; *p; ++p)
                if (parseReservationIdType(*p) == RESERVATION_ID_OCCURRENCE) {
                    bad_ids();
                    fr.finish(1);
                }
        if (users != nullptr || groups != nullptr || hosts != nullptr || bps != nullptr)
            not_compatible("-R", "-u, -g, -h, -B, -b, -e");
    }

    void *query = cv_query(CV_QUERY_RESERVATIONS);
    if (query == nullptr) InternalErrors();
    std::vector<char *> sent;
    if (bps != nullptr) {
        cv_set_request(query, 16384, bps, 0);
    } else if (R_option) {
        for (char **p = ids; *p; ++p) {
            int oid = -1;
            const string full = formFullRid(*p, oid);
            if (full.empty()) {
                dprintfx(
                    CMD_MSG, 43, 25,
                    "%1$s: 2512-870 Encountered one or more errors while processing the list of reservation "
                    "IDs.\n",
                    cmdName);
                fr.finish(1);
            }
            string with_oid = full;
            if (oid >= 0) {
                string n;
                n.sprintf(".%d", oid);
                with_oid += n;
            }
            reservationlist_with_oid.push_back(with_oid);
            sent.push_back(strdup(full.chars()));
        }
        std::sort(reservationlist_with_oid.begin(), reservationlist_with_oid.end(),
                  [](const string &a, const string &b) { return strcmp(a.chars(), b.chars()) < 0; });
        reservationlist_with_oid.erase(
            std::unique(reservationlist_with_oid.begin(), reservationlist_with_oid.end(),
                        [](const string &a, const string &b) { return a == b; }),
            reservationlist_with_oid.end());
        sent.push_back(nullptr);
        cv_set_request(query, 2048, sent.data(), 0);
    } else if (users != nullptr || groups != nullptr || hosts != nullptr) {
        if (users != nullptr) cv_set_request(query, 8, users, 0);
        if (groups != nullptr) cv_set_request(query, 16, groups, 0);
        if (hosts != nullptr) cv_set_request(query, 64, hosts, 0);
    } else {
        cv_set_request(query, 1, nullptr, 0);
    }
    for (char *s : sent) free(s);

    int count = 0, rc = 0;
    void *first = cv_get_objs(query, CV_DAEMON_CM, nullptr, &count, &rc);
    if (rc < 0) {
        cv_error(cv_query_error(query), 1);
        dprintfx(CMD_MSG, 15, 112,
                 "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                 cmdName, "Corv_negotiator",
                 cluster != nullptr && !cluster->central_managers().empty()
                     ? cluster->central_managers()[0].chars()
                     : "");
        cv_deallocate(query);
        fr.finish(1);
    }
    if (first == nullptr || count == 0) {
        no_status();
        cv_free_objs(query);
        cv_deallocate(query);
        fr.finish(0);
    }
    bool started = false;
    ObjectSource next = [&]() -> void * {
        if (!started) {
            started = true;
            return first;
        }
        return cv_next_obj(query);
    };
    if (R_option && e_option) query_mode = QUERY_MODE_LONG;
    if (query_mode == QUERY_MODE_LONG || query_mode == QUERY_MODE_RAW) {
        const int printed =
            query_mode == QUERY_MODE_LONG ? DisplayLongListing(next) : DisplayRawListing(next);
        if (printed == 0) no_status();
    } else {
        ResetStdRecords();
        if (W_option || R_option) {
            CollectStdRecords(next);
            if (R_option && res_rec_size == 0) {
                no_status();
            } else {
                DisplayStdHeading();
                DisplayStdRecords();
            }
        } else {
            DisplayStdHeading();
            CollectStdRecords(next);
            DisplayStdRecords();
        }
    }
    if (rc != 0) {
        cv_error(cv_query_error(query), 1);
        dprintfx(CMD_MSG, 45, 12, "%1$s: The reservation has not been created.\n", cmdName);
    }
    cv_free_objs(query);
    cv_deallocate(query);
    FreeNames(users);
    FreeNames(groups);
    FreeNames(hosts);
    FreeNames(bps);
    FreeNames(ids);
    fr.finish(rc < 0 ? 1 : 0);
}

}  // namespace

int main(int argc, char **argv) { return run(argc, argv); }
