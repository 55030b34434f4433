// cvfs: the fair-share command. Without options (or with -u and -g) it
// shows the central manager's fair-share state: the total shares, the
// interval and, per user and group, the allocated and used shares. -s saves
// a snapshot of the historic CPU data into a directory of the central
// manager; -r resets fair share, clearing the data or restoring a snapshot.
#include <ctime>

#include "commands/lib/CmdArgs.h"
#include "commands/lib/CmdFrame.h"
#include "cvapi/api/CvClassQuery.h"
#include "cvapi/api/CvCommands.h"
#include "cvapi/api/CvGetOpt.h"
#include "cvapi/api/CvQueryFunctions.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/api/Formatters.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/QueryParms.h"

namespace cvfs {

// The synopsis is cut into separate catalog messages, and the array order is the order on the
// screen. The same piece may recur: message 52, the bar, stands between alternatives, and 47 and
// 48 open and close the brackets. The last two pieces close first the -g group and then the outer
// bracket, so a new option must go in before them.
const CmdMsg kUsage[] = {
    {CV_CAT(1, 46, "Usage: %1$s")},  {CV_CAT(1, 47, " [")},         {CV_CAT(1, 53, " -?")},
    {CV_CAT(1, 52, " |")},           {CV_CAT(1, 51, " -H")},        {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 54, " -v")},          {CV_CAT(1, 52, " |")},         {CV_CAT(1, 56, " -s")},
    {CV_CAT(1, 75, " savedir")},     {CV_CAT(1, 52, " |")},         {CV_CAT(1, 97, " -r")},
    {CV_CAT(1, 76, " [savedfile]")}, {CV_CAT(1, 52, " |")},         {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 99, " -u")},          {CV_CAT(1, 111, " userlist")}, {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},           {CV_CAT(1, 90, " -g")},        {CV_CAT(1, 112, " grouplist")},
    {CV_CAT(1, 48, " ]")},           {CV_CAT(1, 48, " ]")},
};

// The piece count is worked out from the array size, so a change to kUsage needs no second edit
// here.
void usage() { print_pieces(kUsage, sizeof kUsage / sizeof kUsage[0], 1); }

// Callers depend on this not returning: several switch cases below end in it without a break and
// would otherwise run on into the next case.
[[noreturn]] void usage_exit(CmdFrame &frame, int status) {
    usage();
    frame.finish(status);
}

[[noreturn]] void extended_usage(CmdFrame &frame) {
    usage();
    dprintfx(CMD_PLAIN, "\n");
    dprintfx(CMD_MSG, 1, 66, "Options:");
    dprintfx(CMD_PLAIN, "\n\n");
    dprintfx(CMD_MSG, 1, 68, " -?  Provides a short usage message.");
    dprintfx(CMD_PLAIN, "\n\n");
    dprintfx(CMD_MSG, 1, 67, " -H  Provides extended help information.");
    dprintfx(CMD_PLAIN, "\n\n");
    dprintfx(
        CMD_MSG, 1, 124,
        " -v  Displays the name of the command, release number, service level,\n     service level date, and "
        "lowest level of the operating system to\n     run this release.");
    dprintfx(CMD_PLAIN, "\n\n");
    // The option headings reuse the set 1 messages of the short usage, so both texts spell them
    // alike; the long descriptions come from set 57.
    dprintfx(CMD_MSG, 1, 56, " -s");
    dprintfx(CMD_MSG, 1, 75, " savedir");
    dprintfx(
        CMD_MSG, 57, 1,
        "     Saves a snapshot of the historic CPU data in the specified directory.\n     The central "
        "manager "
        "must be able to write to the savedir directory.\n     The directory does not need to be accessible "
        "on the node where the\n     command is issued.");
    dprintfx(CMD_PLAIN, "\n\n");
    dprintfx(CMD_MSG, 1, 97, " -r");
    dprintfx(CMD_MSG, 1, 76, " [savedfile]");
    dprintfx(
        CMD_MSG, 57, 2,
        "     Resets fair share scheduling by either clearing all historic CPU data,\n     or restoring fair "
        "share scheduling to a state corresponding to a file\n     previously saved by the cvfs -s command. "
        "The savedfile file must be\n     readable by the central manager. A full path name should be "
        "specified\n     for the file. The file does not need to be accessible on the node where\n     the "
        "command is issued.");
    dprintfx(CMD_PLAIN, "\n\n");
    dprintfx(CMD_MSG, 1, 99, " -u");
    dprintfx(CMD_MSG, 1, 111, " userlist");
    dprintfx(CMD_MSG, 57, 3,
             "     Is a blank-delimited list of users. Fair share allocation and\n     utilization "
             "information for "
             "these users will be displayed.");
    dprintfx(CMD_PLAIN, "\n\n");
    dprintfx(CMD_MSG, 1, 90, " -g");
    dprintfx(CMD_MSG, 1, 112, " grouplist");
    dprintfx(CMD_MSG, 57, 4,
             "     Is a blank-delimited list of Corvane groups. Fair share allocation\n     and utilization "
             "information for these groups will be displayed.");
    dprintfx(CMD_PLAIN, "\n\n");
    frame.finish(0);
}

// The names of a -u or -g list (GetStrings2 over the option's words); null
// when the option has none.
char **names_of(CvGetOpt &opt, int *count) {
    *count = 0;
    // GetStrings2 gets the address of a second pointer, so words still holds the start of the list
    // for freelist, whatever happens to cursor. The count is zeroed first, so a null return goes
    // with a count of 0.
    char **words = TakeList(opt);
    if (!words) return nullptr;
    char **cursor = words;
    char **names = GetStrings2(&cursor, count);
    CvGetOpt::freelist(words);
    return names;
}

// Parses the options, then takes one of two paths: a save or reset request, or a query printed as
// a table. Both paths end in frame.finish, which carries the exit status, so there is no return
// statement.
int run(int argc, char **argv) {
    CmdFrame frame(*cmd_frame_spec("cvfs"));
    frame.start(argc, argv, usage);

    // -r takes at most one word (its file); a list letter stops at the next
    // option word, so "-r -u x" is a reset with -u, not a file named "-u".
    // "-?" anywhere: the short usage (the parser reports the letter '?' as
    // an unknown one too, told apart by its empty optopt).
    {
        // This pass looks for a literal -? before anything is acted on, so "cvfs -s dir -?" prints
        // the usage and saves nothing. An unknown letter has a non-empty optopt and is left to the
        // second pass.
        CvGetOpt first(argc, argv, "?Hvs:r^u^g^");
        for (int c; (c = first.next()) != -1;)
            if (c == '?' && first.optopt() == 0) {
                usage();
                frame.finish(0);
            }
    }
    // The first parser has been read to its end, so the real pass needs a new one. Both option
    // strings must stay the same, or the two passes would split the words differently.
    CvGetOpt opt(argc, argv, "?Hvs:r^u^g^");
    if (opt.check_valid_optlist() != 0) usage_exit(frame, 1);
    bool save = false, reset = false, users_given = false, groups_given = false;
    const char *savedir = nullptr;
    char *savefile = nullptr;
    char **users = nullptr, **groups = nullptr;
    for (int c; (c = opt.next()) != -1;) {
        switch (c) {
            case '?':
                usage_exit(frame, 0);
            case 'H':
                extended_usage(frame);
            case 'v':
                print_version();
                frame.finish(0);
            case 's':
                // Each of -s, -r, -u and -g tests for conflicts with the options seen before it,
                // so the order typed doesn't matter: "-s d -u x" is refused at -u, "-u x -s d"
                // here.
                if (reset || users_given || groups_given || !opt.value()) usage_exit(frame, 1);
                save = true;
                savedir = opt.value();
                break;
            case 'r': {
                if (save || users_given || groups_given) usage_exit(frame, 1);
                reset = true;
                // The word is optional. With no words the count is 0 and savefile stays as it was,
                // null for a bare -r, which asks for a reset without a file.
                char **words = TakeList(opt);
                int n = 0;
                for (char **w = words; w && *w; ++w) ++n;
                if (n > 1) usage_exit(frame, 1);
                // The name is copied because the word list is released on the next line, while
                // savefile is needed until the request is made.
                if (n == 1) savefile = strdup(words[0]);
                CvGetOpt::freelist(words);
                break;
            }
            case 'u': {
                // -u and -g exclude save and reset but not each other, so "-u a -g b" is accepted.
                if (save || reset) usage_exit(frame, 1);
                users_given = true;
                // An empty list is caught first, with its own message and the usage. The later
                // test covers a list that had words but gave no names; it ends with status 1 and
                // no usage.
                if (opt.listsize() < 1) {
                    dprintfx(CMD_MSG, 14, 329,
                             "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u "
                             "option.\n",
                             cmdName);
                    usage_exit(frame, 1);
                }
                int n = 0;
                // A repeated -u replaces the earlier list: "-u a -u b" queries b alone. The old
                // names are released first so they don't leak.
                FreeNames(users);
                users = names_of(opt, &n);
                if (!users || n < 1) {
                    dprintfx(CMD_MSG, 14, 334,
                             "%1$s: 2512-263 Encountered one or more errors while processing the list of "
                             "user names.\n",
                             cmdName);
                    frame.finish(1);
                }
                break;
            }
            case 'g': {
                if (save || reset) usage_exit(frame, 1);
                groups_given = true;
                if (opt.listsize() < 1) {
                    dprintfx(CMD_MSG, 43, 3,
                             "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
                             cmdName, "grouplist", "grouplist", "-g");
                    usage_exit(frame, 1);
                }
                int n = 0;
                // As with -u, the last -g given wins and the previous list is released.
                FreeNames(groups);
                groups = names_of(opt, &n);
                if (!groups || n < 1) {
                    dprintfx(CMD_MSG, 43, 4,
                             "%1$s: 2512-849 Encountered one or more errors while processing the list of "
                             "group names.\n",
                             cmdName);
                    frame.finish(1);
                }
                break;
            }
            default:
                usage_exit(frame, 1);  // free words, unknown letters
        }
    }

    if (save || reset) {
        // The first field picks the action, and one flag is enough because save and reset can't
        // both be set. "-s /d" gives {1, "/d", null}, "-r f" gives {0, null, "f"} and a bare -r
        // gives {0, null, null}.
        CV_FAIR_SHARE_REQUEST request = {save ? 1 : 0, const_cast<char *>(savedir), savefile};
        CvError *err = nullptr;
        int rc = cv_fair_share(CV_API_VERSION, &err, &request);
        // Released before the result is examined, so the success and failure branches share it;
        // freeing null does nothing.
        free(savefile);
        if (rc == 0) {
            if (save)
                cv_error(err, 1);
            else
                dprintfx(CMD_MSG, 1, 78, "%1$s: request has been sent to Corvane.\n", cmdName);
            delete err;
            frame.finish(0);
        }
        cv_error(err, 1);
        delete err;
        // For these three codes the error text is followed by a pointer to the central manager's
        // log.
        if (rc == -43 || rc == -42 || rc == -38)
            dprintfx(CMD_MSG, 1, 155, "%1$s: Check the %2$s log for more information.\n", cmdName,
                     "central manager");
        frame.finish(1);
    }

    void *query = cv_query(CV_QUERY_FAIR_SHARE);
    if (!query) InternalErrors();
    int rc = 0;
    if (users) rc = cv_set_request(query, QueryParms::QUERY_USER, users, 0);
    if (groups) rc = cv_set_request(query, QueryParms::QUERY_GROUP, groups, 0);
    // With no names given, one request for everything replaces the per-list requests above.
    if (!users && !groups) rc = cv_set_request(query, QueryParms::QUERY_ALL, nullptr, 0);
    if (rc != 0) {
        cv_error(cv_query_error(query), 1);
        InternalErrors();
    }
    int obj_count = 0, err_code = 0;
    void *fs = cv_get_objs(query, CV_DAEMON_CM, nullptr, &obj_count, &err_code);
    // The names are kept until the fetch is over, since the query was set up from these arrays.
    FreeNames(users);
    FreeNames(groups);
    // The failing cases need no break because finish ends the program. A nonzero code not listed
    // here is reported as a failed connection.
    switch (err_code) {
        case 0:
            break;
        case -40:
            dprintfx(CMD_MSG, 1, 153, "%1$s: 2512-710 Support for fair share scheduling is not enabled.\n",
                     cmdName);
            frame.finish(1);
        case -39:
            dprintfx(CMD_MSG, 1, 80,
                     "%1$s: The scheduler in use does not support this function. This function is only "
                     "available under "
                     "the \"%2$s\" scheduler.\n",
                     cmdName, "BACKFILL");
            frame.finish(1);
        case -41:
            dprintfx(CMD_MSG, 1, 23,
                     "%1$s: 2512-025 Only the Corvane administrator is permitted to issue this command.\n",
                     cmdName);
            frame.finish(1);
        default:
            dprintfx(CMD_MSG, 1, 38, "%1$s: 2512-041 Failed to connect to Corvane.\n", cmdName);
            frame.finish(1);
    }
    // Just one fair-share object is expected. With no error and any other count, the command ends
    // quietly with status 0.
    if (obj_count != 1 || !fs) frame.finish(0);

    // Everything starts at zero or null, so an array that isn't filled in can be recognised before
    // the table is printed.
    int now = 0, total = 0, interval = 0, entries = 0;
    char **names = nullptr;
    int *types = nullptr, *allocated = nullptr, *used = nullptr, *vq_used = nullptr;
    cv_get_data(fs, CV_DATA_FS_CURRENT_TIME, &now);
    cv_get_data(fs, CV_DATA_FS_TOTAL_SHARES, &total);
    cv_get_data(fs, CV_DATA_FS_INTERVAL, &interval);
    cv_get_data(fs, CV_DATA_FS_ENTRIES, &entries);
    // These five arrays run in parallel: index i in each describes the same user or group. They
    // are released at the end of this function.
    cv_get_data(fs, CV_DATA_FS_NAMES, &names);
    cv_get_data(fs, CV_DATA_FS_TYPES, &types);
    cv_get_data(fs, CV_DATA_FS_ALLOCATED, &allocated);
    cv_get_data(fs, CV_DATA_FS_USED, &used);
    cv_get_data(fs, CV_DATA_FS_VQ_USED, &vq_used);
    dprintfx(CMD_PLAIN, "Current Time: %s\n", NLS_Time_r(time_t(now)).chars());
    dprintfx(CMD_PLAIN, "FAIR_SHARE_TOTAL_SHARES = %d\n", total);
    dprintfx(CMD_PLAIN, "FAIR_SHARE_INTERVAL = %d hours\n", interval);
    CvCluster *cl = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    // Without a configured cluster the flag is 0, and the table leaves out the VQ column.
    const int vq = cl ? (cl->get_bool(KW_VELQUON_ENABLED) ? 1 : 0) : 0;
    // All five arrays must be present, even vq_used when its column isn't shown; otherwise the
    // heading lines above are the whole output.
    if (names && types && allocated && used && vq_used && (vq == 0 || vq == 1)) {
        if (vq == 0)
            dprintfx(CMD_PLAIN,
                     "\nName                 Type  Allocated Shares Used Shares\n"
                     "-------------------- ----- ---------------- -----------\n");
        else
            dprintfx(CMD_PLAIN,
                     "\nName                 Type  Allocated Shares Used Shares VQ Used Shares\n"
                     "-------------------- ----- ---------------- ----------- --------------\n");
        // Stops at the entry count or at the first null name, whichever comes first. The field
        // widths 20, 5, 16, 11 and 14 match the dashes in the headings and must change with them;
        // a longer name isn't cut but pushes its row to the right.
        for (int i = 0; i < entries && names[i]; ++i) {
            // Type 0 is a user; any other value is shown as a group.
            const char *type = types[i] == 0 ? "user" : "group";
            if (vq == 0)
                dprintfx(CMD_PLAIN, "%-20s %-5s %16d %11d\n", names[i], type, allocated[i], used[i]);
            else
                dprintfx(CMD_PLAIN, "%-20s %-5s %16d %11d %14d\n", names[i], type, allocated[i], used[i],
                         vq_used[i]);
        }
    }
    free_strings(names);
    free(types);
    free(allocated);
    free(used);
    free(vq_used);
    // The fetched objects are released through the query, so this must come before the query
    // itself is deallocated.
    cv_free_objs(query);
    cv_deallocate(query);
    frame.finish(0);
}

}  // namespace cvfs

int main(int argc, char **argv) { return cvfs::run(argc, argv); }
