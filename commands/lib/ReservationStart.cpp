// The reservation commands' start-up (see ReservationStart.h).
#include "commands/lib/ReservationStart.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "commands/lib/CmdArgs.h"
#include "commands/lib/JobControl.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/api/CvGetOpt.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvStanza.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/process/NetProcess.h"

// Helpers shared by the reservation commands: start-up, option checking, fault messages and
// explanations of request results. Start-up runs the first option pass, then creates the API
// process, and after that reads the configuration, so the cluster tests come last. Most option
// faults print a catalog message and pass through one usage-and-finish helper with status 1. After
// a request, one function reports the error and tells whether the reply was lost, and another
// turns the result code into a plain sentence, looking up the limit and the stanza that set it
// where that helps.
void reservation_command_start(CmdFrame &frame, int argc, char **argv, void (*usage)(), void (*long_usage)(),
                               bool refuse_scale_across_main) {
    option_first_pass(frame, argc, argv, usage, long_usage);
    make_quietly(frame, [] { return ApiProcess::create(1); });
    if (!CvConfigTree::is_configured()) {
        dprintfx(CMD_MSG, 1, 21, "%1$s: 2512-023 Could not obtain configuration data.\n", cmdName);
        frame.finish(1);
    }
    CvCluster *cluster = CvConfigTree::cluster();
    // All four conditions must hold before the command is refused: the caller asked for the check,
    // a cluster object exists, it is a multicluster with scale-across configured, and it is the
    // main one. Without a cluster object the check is passed over.
    if (refuse_scale_across_main && cluster && cluster->multicluster() &&
        cluster->scale_across_configured() && cluster->scale_across_main()) {
        dprintfx(CMD_MSG, 1, 169,
                 "%1$s: 2512-722 The request is ignored. The main scale-across cluster does not support this "
                 "command.\n",
                 cmdName);
        frame.finish(1);
    }
}

// The error object is handed to cv_error whatever the code is. True comes back for
// RESERVATION_API_NO_REPLY alone, where the request may or may not have been granted and the user
// is told what to check with; any other code, success included, gives false.
bool reservation_request_failed(CvError *err, int rc, const char *function, const char *check_with) {
    cv_error(err, 1);
    if (rc != RESERVATION_API_NO_REPLY) return false;
    dprintfx(
        CMD_MSG, 45, 29,
        "%1$s: 2512-874 %2$s returns %3$s. Please use %4$s to check whether the request has been granted.\n",
        cmdName, function, reservation_rc(rc), check_with);
    return true;
}

// Finds the max_reservations value that applies to a name and describes where it comes from. The
// named stanza wins over "default". For example, if user ann's stanza leaves the keyword out and
// the default stanza sets 5, *value is 5 and the text reads: set by the user stanza "default" of
// the admin file.
string reservation_limit_source(const char *name, int type, int *value) {
    const char *kind = type == CV_USER_STANZA ? "user" : "group";
    const string file = CvConfigTree::admin_file();
    for (const char *stanza : {name, "default"}) {
        // A null or empty name goes straight on to the default stanza.
        if (!stanza || !*stanza) continue;
        CvStanza *st = CvConfigTree::find_stanza(stanza, type);
        if (!st) continue;
        // A stanza can exist without setting the keyword, so the flag is tested and not the
        // number. Both are read before rel_ref gives the stanza back, and st is not used after
        // that.
        const int set = st->is_set(KW_MAX_USER_RESERVATIONS);
        if (set) *value = st->max_reservations();
        st->rel_ref("reservation_limit_source");
        if (set) return string("set by the ") + kind + " stanza \"" + stanza + "\" of " + file;
    }
    *value = 0;
    // Reached when neither stanza sets the keyword. The value is then what the default stanza
    // object reports, or 0 when there is no such object.
    CvStanza *st = CvConfigTree::get_stanza("default", type);
    if (st) {
        *value = st->max_reservations();
        st->rel_ref("reservation_limit_source");
    }
    return string("the built-in default; no ") + kind + " stanza of " + file + " sets it";
}

namespace {

// The user a request runs as, and that user's default group.
string invoking_user() {
    // getuid gives the real user id, so a set-user-id program still names the person who ran it. A
    // failed lookup yields an empty string.
    string me;
    if (getpwuid_cv(getuid(), me) != 0) return string();
    return me;
}

// Answers "No_Group" both when the user has no stanza and when the stanza's default group is
// empty, so the result is never empty.
string default_group_of(const string &user) {
    string g;
    CvStanza *st = CvConfigTree::get_stanza(user.chars(), CV_USER_STANZA);
    if (st) {
        g = st->get_string(KW_DEFAULT_GROUP);
        st->rel_ref("default_group_of");
    }
    return g.empty() ? string("No_Group") : g;
}

}  // namespace

// Prints one explanatory line for the result codes it knows and nothing for others. For a new
// request that hit a user or group limit, the line also gives the number and its source; otherwise
// those two codes get the general wording from the switch.
void reservation_explain_result(int rc, bool new_request, const char *group) {
    const char *why = nullptr;
    if (new_request && (rc == RESERVATION_USER_LIMIT_EXCEEDED || rc == RESERVATION_GROUP_LIMIT_EXCEEDED)) {
        const bool of_user = rc == RESERVATION_USER_LIMIT_EXCEEDED;
        const string u = invoking_user();
        // The group given with the request comes first; a null or empty one falls back to the
        // invoking user's default group.
        const string name = of_user ? u : (group && *group ? string(group) : default_group_of(u));
        int value = 0;
        const string source =
            reservation_limit_source(name.chars(), of_user ? CV_USER_STANZA : CV_GROUP_STANZA, &value);
        dprintfx(CMD_PLAIN,
                 "%s: The %s %s owns as many reservations as max_reservations allows: max_reservations = %d, "
                 "%s (-1 is no limit).\n",
                 cmdName, of_user ? "user" : "group", name.chars(), value, source.chars());
        return;
    }
    switch (rc) {
        case RESERVATION_LIMIT_EXCEEDED:
            why = "The cluster has as many reservations as its MAX_RESERVATIONS keyword allows";
            break;
        case RESERVATION_GROUP_LIMIT_EXCEEDED:
            why =
                "The reservation's group owns as many reservations as the max_reservations keyword of its "
                "group "
                "stanza allows";
            break;
        case RESERVATION_USER_LIMIT_EXCEEDED:
            why =
                "The user owns as many reservations as the max_reservations keyword of the user's stanza "
                "allows";
            break;
        case RESERVATION_TOO_CLOSE:
            why =
                "The reservation would begin too soon: its set-up (RESERVATION_SETUP_TIME) must begin no "
                "sooner than "
                "RESERVATION_MIN_ADVANCE_TIME minutes from now, and not in the past";
            break;
        case RESERVATION_TOO_LONG:
            why =
                "The duration is longer than the max_reservation_duration keyword of the user's or the "
                "group's stanza "
                "allows";
            break;
        case RESERVATION_EXPIRE_TOO_LONG:
            why =
                "The expiration is later than the max_reservation_expiration keyword of the user's or the "
                "group's "
                "stanza allows";
            break;
        case RESERVATION_NO_PERMISSION:
            why = "Only the owner of a reservation or a Corvane administrator may do this";
            break;
        default:
            // Codes without an explanation leave here, so why is set whenever the print below is
            // reached.
            return;
    }
    dprintfx(CMD_PLAIN, "%s: %s.\n", cmdName, why);
}

void reservation_common_options() { print_options_head(1, 0, 1); }

void reservation_jobstep_parts() {
    // The text ends without a newline, so the caller must finish the line.
    dprintfx(CMD_MSG, 42, 7,
             "     host   - The name of the schedd machine to which the job was\n              submitted. "
             "The default "
             "is the local machine.\n     jobid  - The job ID assigned to the job when it was submitted. "
             "The\n      "
             "        jobid is required.\n     stepid - The step ID assigned to the job step when it was "
             "submitted.");
}

// Accepts an optional sign followed by decimal digits up to the end, within the range of int.
// "+15" gives 15 and "010" gives 10, while "-", "12a" and " 5" are refused. On failure *value is
// left untouched.
bool reservation_whole_number(const char *text, long *value) {
    if (text == nullptr || *text == '\0') return false;
    const char *p = text;
    if (*p == '+' || *p == '-') ++p;
    if (*p == '\0') return false;
    // strtol alone would skip leading blanks and stop quietly at the first bad character; this
    // scan refuses both cases beforehand.
    for (const char *q = p; *q; ++q)
        if (!isdigit(static_cast<unsigned char>(*q))) return false;
    // strtol sets errno on overflow but does not clear it on success, so an old value must be
    // removed first. Where long is wider than int, 3000000000 converts without error and the
    // INT_MAX test rejects it.
    errno = 0;
    const long v = strtol(text, nullptr, 10);
    if (errno != 0 || v > INT_MAX || v < INT_MIN) return false;
    *value = v;
    return true;
}

// Joins the words with one blank, or copies the first when the second is null. The result comes
// from strdup, so the caller owns it and releases it with free.
char *reservation_join_words(const char *first, const char *second) {
    string text(first);
    if (second != nullptr) {
        text += " ";
        text += second;
    }
    char *out = strdup(text.chars());
    if (out == nullptr) cvexcept("Can not malloc enough memory in command %s\n", cmdName);
    return out;
}

void reservation_usage_exit(CmdFrame &frame, void (*usage)(), int status) {
    usage();
    frame.finish(status);
}

// The first newline ends the open line and the second leaves a blank one.
void reservation_paragraph_end() { dprintfx(CMD_PLAIN, "\n\n"); }

void reservation_start_time_fault(CmdFrame &frame, void (*usage)()) {
    dprintfx(
        CMD_MSG, 43, 30,
        "%1$s: 2512-846 Either the start time was not specified or the time format is not valid.\n     For a "
        "one-time reservation, the start time must be specified using the format:\n     [mm/dd[/[cc]yy] "
        "]HH:MM.\n\n     For a recurring reservation, the start time must be specified\n     using the "
        "crontab "
        "format of 'minute hour day_of_month month day_of_week'.\n",
        cmdName);
    reservation_usage_exit(frame, usage, 1);
}

void reservation_missing_value(CmdFrame &frame, void (*usage)(), const char *option) {
    dprintfx(CMD_MSG, 43, 27,
             "%1$s: 2512-872 The argument for the %2$s option is missing or missing a blank.\n", cmdName,
             option);
    reservation_usage_exit(frame, usage, 1);
}

// article chooses between two default wordings under the same message number. The word is passed
// twice because the format uses it as both its second and third argument.
void reservation_missing_word(CmdFrame &frame, void (*usage)(), const char *word, const char *option,
                              bool article) {
    if (article)
        dprintfx(CMD_MSG, 43, 3,
                 "%1$s: 2512-848 No %2$s was specified. A %3$s is required with the %4$s option.\n", cmdName,
                 word, word, option);
    else
        dprintfx(CMD_MSG, 43, 3,
                 "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n", cmdName,
                 word, word, option);
    reservation_usage_exit(frame, usage, 1);
}

void reservation_node_option_conflict(CmdFrame &frame, void (*usage)(), const char *option,
                                      const char *others) {
    dprintfx(CMD_MSG, 1, 36,
             "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: "
             "%3$s.\n",
             cmdName, option, others);
    reservation_usage_exit(frame, usage, 1);
}

void reservation_expiration_fault(CmdFrame &frame, void (*usage)()) {
    dprintfx(CMD_MSG, 51, 5,
             "%1$s: 2512-776 Either the expiration time was not specified or the time format is not valid.\n "
             "    The "
             "time should be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
             cmdName);
    reservation_usage_exit(frame, usage, 1);
}

// Sets *count to 0 first, so a null list gives null with a count of zero.
char **reservation_collect(char **words, int *count) {
    *count = 0;
    if (words == nullptr) return nullptr;
    // GetStrings2 takes the address of the pointer, so it works on a copy and words keeps the head
    // of the list.
    char **cursor = words;
    return GetStrings2(&cursor, count);
}

// The list taken from the option parser is freed here; the caller receives just the collected
// names and their count.
char **reservation_collect(CvGetOpt &opt, int *count) {
    char **words = opt.list();
    char **names = reservation_collect(words, count);
    CvGetOpt::freelist(words);
    return names;
}

// Returns the first entry with this letter, or null if there is none. The pointer leads into the
// caller's table and is valid as long as that table.
const ReservationNodeOption *reservation_node_option(const ReservationNodeOption *table, int count,
                                                     int letter) {
    for (int i = 0; i < count; ++i)
        if (table[i].letter == letter) return &table[i];
    return nullptr;
}

// Letters other than 'h' and 'U' get the group-name message. Unlike the other fault helpers, this
// one accepts a null usage and then finishes without printing it.
void reservation_list_fault(CmdFrame &frame, char option, void (*usage)()) {
    if (option == 'h')
        dprintfx(CMD_MSG, 14, 333,
                 "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n",
                 cmdName);
    else if (option == 'U')
        dprintfx(CMD_MSG, 14, 334,
                 "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n",
                 cmdName);
    else
        dprintfx(CMD_MSG, 43, 4,
                 "%1$s: 2512-849 Encountered one or more errors while processing the list of group names.\n",
                 cmdName);
    if (usage != nullptr) usage();
    frame.finish(1);
}

void reservation_id_parts() {
    // Like the job step text, this ends without a newline.
    dprintfx(CMD_MSG, 42, 19,
             "     host - Is the name of the schedd machine to which the reservation\n            was "
             "submitted. The "
             "default is the local machine.\n     rid  - Is the ID assigned to the reservation when it was "
             "created.\n            A reservation ID is required.\n     r    - Indicates that this is a "
             "reservation "
             "ID. Optional.\n     oid - Is the occurrence ID of a recurring reservation. Optional.");
}

// Prints the header messages in order, a newline, the option's text and the paragraph end. Each
// message gets cmdName as its sole argument, so its text may refer to no other.
void reservation_option_help(std::initializer_list<CmdMsg> header, const CmdMsg &text) {
    for (const CmdMsg &m : header) dprintfx(CMD_MSG, m.set, m.number, m.text, cmdName);
    dprintfx(CMD_PLAIN, "\n");
    dprintfx(CMD_MSG, text.set, text.number, text.text, cmdName);
    reservation_paragraph_end();
}
