// cvchres: changes an advance reservation in place: its start (a new time
// or a shift), duration, machines (a count or a change of it, a host list,
// hosts added or removed, what a job step or a new job needs, a host file,
// Vel Quon c-nodes), users, groups, owner, owning group, modes, binding
// method, expiration and schedule, or only one occurrence of a recurring
// reservation. Each change option becomes one change record, in the order
// given; the list goes with the reservation id to the library's
// cv_change_reservation, which carries it to the central manager. The
// command prints the outcome and exits.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <vector>

#include "commands/lib/CmdArgs.h"
#include "commands/lib/CmdFrame.h"
#include "commands/lib/ReservationStart.h"
#include "cvapi/api/CvCommands.h"
#include "cvapi/api/CvGetOpt.h"
#include "cvapi/api/CvReservation.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/RecurringSchedule.h"

namespace cvchres {

// Set at the start of run to its local frame. ChangeList::add and the parsing helpers reach it
// through usage_exit or directly, so none of them may be used before that or after run has ended.
CmdFrame *frame;

// Node methods.
enum {
    // Means that no node option has been seen yet. The option loop compares against it to refuse a
    // second one, so no real method may have the value 0.
    NODE_NONE = 0,
    NODE_JOBSTEP = 1,
    NODE_NUMBER = 2,
    NODE_HOSTLIST = 3,
    NODE_JCF = 4,
    NODE_CNODES = 5,
    NODE_HOSTFILE = 6
};

// Change types of the records (see cv_change_reservation).
enum {
    // These numbers are written into the records that go to the library, so they cannot be
    // renumbered freely.
    CH_START = 0,
    CH_START_SHIFT = 1,
    CH_DURATION = 2,
    CH_DURATION_ADD = 3,
    CH_NODES = 4,
    CH_NODES_ADD = 5,
    // The three host types must stay consecutive in the order replace, add, delete, because run
    // adds 1 or 2 to this base for a "+" or "-".
    CH_HOSTS = 6,
    CH_HOSTS_ADD = 7,
    CH_HOSTS_DEL = 8,
    CH_JOBSTEP = 9,
    CH_JCF = 10,
    // Also a base: 12 adds and 13 deletes users, just as 15 and 16 do for groups after 14. The
    // unnamed numbers are therefore taken and must not be given to a new type.
    CH_USERS = 11,
    CH_GROUPS = 14,
    CH_SHARED = 17,
    CH_REMOVE_ON_IDLE = 18,
    CH_OWNER = 19,
    CH_GROUP = 20,
    CH_CNODES = 21,
    CH_HOSTFILE = 22,
    CH_BINDING = 23,
    CH_EXPIRATION = 24,
    CH_RECURRENCE = 25,
    CH_SINGLE = 26
};

// Printed between an option and its operand when the operand may carry a sign, as in " -t [ + | -
// ] start_time".
const CmdMsg kSigns[] = {{CV_CAT(1, 47, " [")},
                         {CV_CAT(1, 121, " +")},
                         {CV_CAT(1, 52, " |")},
                         {CV_CAT(1, 122, " -")},
                         {CV_CAT(1, 48, " ]")}};

// The brace opened here stays open until the end of usage(), which closes it after the -R item.
const CmdMsg kUsageHead[] = {
    {CV_CAT(1, 46, "Usage: %1$s")}, {CV_CAT(1, 49, " {")},  {CV_CAT(1, 53, " -?")}, {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 51, " -H")},         {CV_CAT(1, 52, " |")},  {CV_CAT(1, 54, " -v")}, {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 47, " [")},          {CV_CAT(1, 70, " -q")}, {CV_CAT(1, 48, " ]")},
};

// One usage item: " [", the option, the sign pieces when it takes a sign,
// its operand, " ]" (the brackets only when `bracketed`).
struct UsageItem {
    CmdMsg option;
    // Whether kSigns goes between option and operand. It affects only the printed help; the
    // parsing of signs is decided in run.
    bool sign;
    // A null text means that the option has no operand, as in kSingle.
    CmdMsg operand;
};

// The command name is passed along with each message, although only a text containing %1$s makes
// use of it.
void print_msg(const CmdMsg &m) { dprintfx(CMD_MSG, m.set, m.number, m.text, cmdName); }

void print_item(const UsageItem &it) {
    print_msg(it.option);
    if (it.sign)
        for (const CmdMsg &m : kSigns) print_msg(m);
    if (it.operand.text != nullptr) print_msg(it.operand);
}

// These items serve both the short usage and the headers of the long help, so a change to one
// shows in both.
const UsageItem kStart = {{CV_CAT(1, 57, " -t")}, true, {CV_CAT(42, 2, " start_time")}};
const UsageItem kDuration = {{CV_CAT(1, 58, " -d")}, true, {CV_CAT(42, 3, " duration")}};
const UsageItem kNodes = {{CV_CAT(1, 59, " -n")}, true, {CV_CAT(42, 4, " number_of_nodes")}};
// The -h option has two items because the reserved word free takes no sign while a host list does.
const UsageItem kFree = {{CV_CAT(1, 60, " -h")}, false, {CV_CAT(42, 17, " free")}};
const UsageItem kHosts = {{CV_CAT(1, 60, " -h")}, true, {CV_CAT(1, 113, " hostlist")}};
const UsageItem kStep = {{CV_CAT(1, 61, " -j")}, false, {CV_CAT(1, 114, " jobstep")}};
const UsageItem kJcf = {{CV_CAT(1, 62, " -f")}, false, {CV_CAT(1, 115, " job_command_file")}};
const UsageItem kCnodes = {{CV_CAT(42, 15, " -c")}, false, {CV_CAT(42, 16, " number_of_vq_cnodes")}};
const UsageItem kHostFile = {{CV_CAT(1, 63, " -F")}, false, {CV_CAT(1, 116, " host_file")}};
const UsageItem kUsers = {{CV_CAT(1, 110, " -U")}, true, {CV_CAT(1, 111, " userlist")}};
const UsageItem kGroups = {{CV_CAT(1, 64, " -G")}, true, {CV_CAT(1, 112, " grouplist")}};
const UsageItem kShared = {{CV_CAT(1, 56, " -s")}, false, {CV_CAT(1, 117, " { yes | no }")}};
const UsageItem kIdle = {{CV_CAT(1, 65, " -i")}, false, {CV_CAT(1, 117, " { yes | no }")}};
const UsageItem kOwner = {{CV_CAT(1, 99, " -u")}, false, {CV_CAT(1, 108, " user")}};
const UsageItem kGroup = {{CV_CAT(1, 90, " -g")}, false, {CV_CAT(1, 118, " group")}};
const UsageItem kBinding = {{CV_CAT(1, 119, " -m")}, false, {CV_CAT(1, 120, " binding_method")}};
const UsageItem kSingle = {{CV_CAT(1, 96, " -o")}, false, {0, 0, nullptr}};
const UsageItem kExpiration = {{CV_CAT(1, 126, " -e")}, false, {CV_CAT(1, 127, " expiration")}};
const UsageItem kReservation = {{CV_CAT(1, 102, " -R")}, false, {CV_CAT(1, 123, " reservation")}};

void bracketed(const UsageItem &it) {
    dprintfx(CMD_MSG, 1, 47, " [");
    print_item(it);
    dprintfx(CMD_MSG, 1, 48, " ]");
}

void usage() {
    print_pieces(kUsageHead, sizeof kUsageHead / sizeof kUsageHead[0], 0);
    bracketed(kStart);
    bracketed(kDuration);
    // The node options: one bracket, the choices separated by " |".
    dprintfx(CMD_MSG, 1, 47, " [");
    // The choices exclude one another, as kNodeOptions enforces during parsing; a new node option
    // belongs in both arrays. Here -h appears twice, once for each of its forms.
    const UsageItem *nodes[] = {&kNodes, &kFree, &kHosts, &kStep, &kJcf, &kCnodes, &kHostFile};
    for (size_t i = 0; i < sizeof nodes / sizeof nodes[0]; ++i) {
        if (i > 0) dprintfx(CMD_MSG, 1, 52, " |");
        print_item(*nodes[i]);
    }
    dprintfx(CMD_MSG, 1, 48, " ]");
    for (const UsageItem *it :
         {&kUsers, &kGroups, &kShared, &kIdle, &kOwner, &kGroup, &kBinding, &kSingle, &kExpiration})
        bracketed(*it);
    // Printed without brackets because the reservation id is required; run refuses a command line
    // without it.
    print_item(kReservation);
    dprintfx(CMD_MSG, 1, 50, " }");
    dprintfx(CMD_PLAIN, "\n");
}

// Called with status 1 for a faulty command line and with 0 when no change was asked for. Callers
// do not guard against its return.
[[noreturn]] void usage_exit(int status) { reservation_usage_exit(*frame, usage, status); }

// One option's header line and its paragraph.
void option_help(const UsageItem &header, const CmdMsg &text) {
    print_item(header);
    dprintfx(CMD_PLAIN, "\n");
    print_msg(text);
    reservation_paragraph_end();
}

// Explains the options in the order of the short usage. Options whose text is a single message go
// through option_help; the others are written out piece by piece.
void long_usage() {
    usage();
    reservation_common_options();
    option_help(
        kStart,
        {CV_CAT(50, 14,
                "     Specifies a new start time for the reservation. With + or -, the\n     start time is "
                "postponed or moved closer by the given number of\n     minutes. Otherwise, for a one-time "
                "reservation, the new time is in\n     the format [mm/dd[/[cc]yy] ]HH:MM, using a 24-hour "
                "clock; for a\n     recurring reservation it is a crontab string 'minute hour\n     "
                "day_of_month month day_of_week', optionally followed by the start\n     time of the first "
                "occurrence in the one-time format.")});
    option_help(
        kDuration,
        {CV_CAT(
            50, 2,
            "     Specifies a new duration for the reservation in minutes. With + or\n     -, the duration "
            "is increased or decreased by the given number of\n     minutes.")});
    option_help(
        kNodes,
        {CV_CAT(50, 3,
                "     Specifies a new number of nodes for the reservation. With + or -,\n     the number of "
                "reserved nodes is increased or decreased by the\n     given number.")});
    // Only the header is printed, because the paragraph under the next header explains free
    // together with the host list.
    print_item(kFree);
    dprintfx(CMD_PLAIN, "\n");
    option_help(
        kHosts,
        {CV_CAT(
            50, 4,
            "     Specifies a blank-delimited list of machines that replaces the\n     reserved machines. "
            "With +, the listed machines are added; with -,\n     they are removed. The first character "
            "of a host name cannot be +\n     or -. The reserved word free reserves every machine "
            "available for\n     the reservation that has an active Corv_startd; the change succeeds\n"
            "     if at least one node can be included.")});
    // Written out by hand because the description of the job step parts comes in the middle of the
    // paragraph, which option_help cannot do.
    print_item(kStep);
    dprintfx(CMD_PLAIN, "\n");
    dprintfx(CMD_MSG, 50, 5,
             "     Specifies a new request to reserve the nodes or VQ c-nodes that the\n     job step can "
             "run on. The "
             "name of the job step should be in the form\n     [host.]jobid.stepid where:");
    dprintfx(CMD_PLAIN, "\n");
    reservation_jobstep_parts();
    dprintfx(CMD_PLAIN, "\n");
    dprintfx(CMD_MSG, 42, 8, "              The stepid is required.");
    reservation_paragraph_end();
    option_help(
        kJcf,
        {CV_CAT(
            50, 6,
            "     Specifies a new job command file that is submitted. Its first job\n     step decides what "
            "to reserve. All its job steps are bound to the\n     reservation or, if the change fails, "
            "placed in the NotQueued state.")});
    // The header is built in place instead of taken from kCnodes because the help shows the
    // operand under another name, num_vq_cnodes.
    option_help(
        {{CV_CAT(42, 15, " -c")}, false, {CV_CAT(44, 16, " num_vq_cnodes")}},
        {CV_CAT(44, 14,
                "     Specifies the number of compute nodes to reserve in the Vel Quon\n     system. The "
                "shape is "
                "not guaranteed; the allocated size is no\n     smaller than requested and as close to it as "
                "possible.")});
    option_help(
        kHostFile,
        {CV_CAT(
            44, 16,
            "     Specifies a file of machines, relative to the current directory\n     unless a full path "
            "is given, one host name a line, that replaces\n     all the reserved machines. Blank lines "
            "and comment lines starting\n     with '#' are allowed. The change succeeds if at least one "
            "node can\n     be included.")});
    option_help(
        kUsers,
        {CV_CAT(
            50, 7,
            "     Specifies a new blank-delimited list of users who can use the\n     reservation. With + "
            "or -, the listed users are added or removed.")});
    option_help(
        kGroups,
        {CV_CAT(50, 8,
                "     Specifies a new blank-delimited list of Corvane groups whose users\n     can use the "
                "reservation. With + or -, the listed groups are added\n     or removed.")});
    option_help(kShared,
                {CV_CAT(50, 12, "     SHARED mode is enabled by the reserved word yes and disabled by no.")});
    option_help(
        kIdle,
        {CV_CAT(50, 13,
                "     REMOVE_ON_IDLE mode is enabled by the reserved word yes and disabled\n     by no.")});
    option_help(kOwner, {CV_CAT(50, 9, "     Specifies a new user ID that will own the reservation.")});
    option_help(kGroup,
                {CV_CAT(50, 10, "     Specifies a new Corvane group that will own the reservation.")});
    option_help(
        kBinding,
        {CV_CAT(44, 18,
                "     Specifies the binding method: firm uses firm binding by default\n     but allows soft "
                "binding; soft uses soft binding by default but\n     allows firm binding.")});
    option_help(kSingle, {CV_CAT(44, 15,
                                 "     Changes only a single occurrence of a recurring reservation: the\n    "
                                 " active occurrence if "
                                 "it is active, else the next one.")});
    option_help(kExpiration,
                {CV_CAT(44, 19,
                        "     Specifies the expiration date of a recurring reservation in the\n     format "
                        "[mm/dd[/[cc]yy]HH:MM, using a 24-hour clock.")});
    // The host, rid and r parts are a message of their own inside the paragraph, so this option
    // does not go through option_help either.
    print_item(kReservation);
    dprintfx(CMD_PLAIN, "\n");
    dprintfx(CMD_MSG, 50, 11,
             "     Specifies the ID of the reservation to change, in the form\n     [host.]rid[.r] where:");
    dprintfx(CMD_PLAIN, "\n");
    dprintfx(
        CMD_MSG, 42, 19,
        "     host - The name of the schedd machine to which the reservation\n            was submitted. The "
        "default is the local machine.\n     rid  - The ID assigned to the reservation when it was created.\n"
        "            The rid is required.\n     r    - Indicates that this is a reservation ID. r is "
        "optional.");
    reservation_paragraph_end();
    dprintfx(CMD_MSG, 44, 13,
             "     Note: a time-out may occur while the command waits for the central\n     manager to "
             "answer. The "
             "request may still succeed; issue cvqres to\n     find out.");
    dprintfx(CMD_PLAIN, "\n");
}

// ---- the change list

// Room for 256 entries: at most 255 records and the terminator.
const int kListSlots = 256;

// Owns the records and the data they point to. The array is handed to the library without a count,
// so its end is marked by a null slot.
struct ChangeList {
    CV_CHANGE_RECORD *slots[kListSlots] = {};
    int count = 0;

    // A second release finds count at 0 and does nothing, so run can release the list by hand
    // before finish, which does not come back to run this destructor.
    ~ChangeList() { release(); }
    void release() {
        for (int i = 0; i < count; ++i) {
            // The type decides how the data is freed: name lists are arrays of strings and need
            // FreeNames, everything else is one malloc block. A record stored with the wrong kind
            // of data would be freed wrongly here.
            CV_CHANGE_RECORD *r = slots[i];
            if (is_list(r->type))
                FreeNames(static_cast<char **>(r->data));
            else
                free(r->data);
            free(r);
            slots[i] = nullptr;
        }
        count = 0;
    }
    static bool is_list(int type) {
        // Covers types 6 to 8 for hosts and 11 to 16 for users and groups. Type 9, a job step,
        // lies between the ranges and is a plain text. A new list type has to be added here as
        // well.
        return (type >= CH_HOSTS && type <= CH_HOSTS_DEL) || (type >= CH_USERS && type <= CH_GROUPS + 2);
    }

    // Appends a record; a full list refuses the command line (the record's
    // data is released with the list).
    void add(int type, void *data) {
        CV_CHANGE_RECORD *r = static_cast<CV_CHANGE_RECORD *>(malloc(sizeof *r));
        // The lines below use r without a further check, so they count on cvexcept not returning.
        if (r == nullptr) cvexcept("Can not malloc enough memory in command %s\n", cmdName);
        r->type = type;
        r->data = data;
        // The last slot is kept for the terminator. With 255 records stored, count is 255 and the
        // next record is refused. That record is not in the list yet, so release would not find it
        // and it is freed here.
        if (count >= kListSlots - 1) {
            if (is_list(type))
                FreeNames(static_cast<char **>(data));
            else
                free(data);
            free(r);
            usage_exit(1);
        }
        slots[count++] = r;
    }
    void add_int(int type, long value) {
        // Numbers travel as a heap block of their own so that release can free them in the same
        // way as texts.
        int *p = static_cast<int *>(malloc(sizeof(int)));
        if (p == nullptr) cvexcept("Can not malloc enough memory in command %s\n", cmdName);
        *p = static_cast<int>(value);
        add(type, p);
    }
    // Stores a joined copy, not the caller's pointer, so the option value may change or go away
    // while the record lives on.
    void add_text(int type, const char *text) { add(type, reservation_join_words(text, nullptr)); }
};

// Each row holds the letter, the name for messages, the method and the names of the other options
// it excludes. A new node option needs its own row and a mention in the last column of the others.
const ReservationNodeOption kNodeOptions[] = {
    {'n', "-n", NODE_NUMBER, "-h, -j, -f, -c, -F"},  {'h', "-h", NODE_HOSTLIST, "-n, -j, -f, -c, -F"},
    {'j', "-j", NODE_JOBSTEP, "-n, -h, -f, -c, -F"}, {'f', "-f", NODE_JCF, "-n, -h, -j, -c, -F"},
    {'c', "-c", NODE_CNODES, "-n, -h, -j, -f, -F"},  {'F', "-F", NODE_HOSTFILE, "-n, -j, -f, -c, -h"},
};

// The result is null for a letter that is not a node option, and run uses that as its test.
const ReservationNodeOption *node_option(int letter) {
    return reservation_node_option(kNodeOptions, sizeof kNodeOptions / sizeof kNodeOptions[0], letter);
}

// The words of the current list item (an empty vector when none).
std::vector<std::string> words_of(CvGetOpt &opt) {
    std::vector<std::string> out;
    // The words are copied into strings so that the library's list can be freed here at once, and
    // callers have nothing to release.
    char **words = opt.list();
    for (char **w = words; w && *w; ++w) out.push_back(*w);
    CvGetOpt::freelist(words);
    return out;
}

// True only if the sign is the whole word, so "+" passes and "+5" does not.
bool is_sign(const std::string &w) { return w == "+" || w == "-"; }
// True for "+" as well as "+5". Callers use it to choose between a change by an amount and a new
// absolute value.
bool starts_signed(const std::string &w) { return !w.empty() && (w[0] == '+' || w[0] == '-'); }

// A signed number of -t, -d or -n: "+"/"-" as a word of its own before the
// number (negated for "-"), or the number alone with its own sign. The
// number must be a whole number and the last word, else the short usage.
long signed_number(const std::vector<std::string> &w) {
    // The words "-" and "30" give -30, as does the single word "-30", while "30" gives 30. The
    // caller must have checked that there is at least one word, because w[0] is read straight
    // away.
    long v = 0;
    if (is_sign(w[0])) {
        if (w.size() != 2 || !reservation_whole_number(w[1].c_str(), &v)) usage_exit(1);
        return w[0] == "-" ? -v : v;
    }
    if (w.size() != 1 || !reservation_whole_number(w[0].c_str(), &v)) usage_exit(1);
    return v;
}

// A list option's names with the sign of its first word: '+', '-' or 0.
// The sign is dropped from the first word, and a word that was only the
// sign is skipped; the names run up to the first word that begins with "-".
char **signed_names(const std::vector<std::string> &w, char *sign, int *count) {
    *sign = starts_signed(w[0]) ? w[0][0] : 0;
    // Works on a copy so that the caller's words stay whole. Both "+ a b" and "+a b" give the sign
    // '+' and the names a and b. A lone "+" leaves no names, which the caller catches by the
    // count.
    std::vector<std::string> rest(w);
    if (*sign) {
        if (rest[0].size() == 1)
            rest.erase(rest.begin());
        else
            rest[0].erase(0, 1);
    }
    // The collector expects a null-terminated array. The pointers lead into rest, which ends with
    // this function, so the names handed back have to be copies; the caller later gives them to
    // the change list or frees them.
    std::vector<char *> ptrs;
    for (std::string &s : rest) ptrs.push_back(&s[0]);
    ptrs.push_back(nullptr);
    return reservation_collect(ptrs.data(), count);
}

// -t without a sign: a one-time time (type 0), or a recurring schedule
// (type 25, then type 0 with the first occurrence when one is given).
void start_time(ChangeList &list, std::vector<std::string> w) {
    // A second word that begins with "-" is not part of the time.
    if (w.size() >= 2 && w[1][0] == '-') w.erase(w.begin() + 1);
    // A one-time start is at most a date and a time, so a third word is a fault. The caller has
    // made sure that there is a first word and that it carries no sign.
    if (w.size() >= 3) reservation_start_time_fault(*frame, usage);
    // A recurring schedule has to arrive as one quoted word. If the shell split the crontab string
    // into several words, the start time fault is reported.
    if (isRecurringReservation(w[0].c_str()) != 0) {
        if (w.size() != 1) reservation_start_time_fault(*frame, usage);
        string crontab, first;
        // Splits the word into the crontab part and an optional first occurrence. Both are
        // stripped before the tests below, so a part made up only of blanks counts as missing.
        if (parseCmdTimeInput(crontab, first, w[0].c_str()) != 0) reservation_start_time_fault(*frame, usage);
        crontab = crontab.strip();
        first = first.strip();
        // The crontab part is required. The first occurrence may be absent, but if it is there it
        // must contain a time, recognised by its colon.
        if (crontab.length() == 0 || (first.length() > 0 && strchr(first.chars(), ':') == nullptr))
            reservation_start_time_fault(*frame, usage);
        int code = 0;
        // Parsed only to learn from code whether the string is valid. The parsed form is freed at
        // once, since the record carries the text.
        CV_crontab_time *parsed = cvt_string_to_crontab(crontab.chars(), &code);
        free_crontab(parsed);
        if (code != 0) reservation_start_time_fault(*frame, usage);
        // The schedule goes in before its first occurrence. Records keep the order in which they
        // are added, and one -t can produce two of them.
        list.add_text(CH_RECURRENCE, crontab.chars());
        if (first.length() > 0) list.add_text(CH_START, first.chars());
        return;
    }
    list.add(CH_START, reservation_join_words(w[0].c_str(), w.size() > 1 ? w[1].c_str() : nullptr));
}

int run(int argc, char **argv) {
    CmdFrame fr(*cmd_frame_spec("cvchres"));
    frame = &fr;
    fr.start(argc, argv, usage);
    reservation_command_start(fr, argc, argv, usage, long_usage, false);

    // Declared before the option loop because records are added as options are read, which keeps
    // them in command line order.
    ChangeList list;
    int method = NODE_NONE;
    bool quiet = false, seen_o = false, seen_e = false, seen_m = false, user_change = false,
         group_change = false;
    char *id = nullptr;

    // The marks after the letters decide how a value is read below: options with # or ^ may have
    // several words and go through words_of, those with a colon have one value from opt.value(),
    // and o and q have none. A changed mark needs a change in the matching case.
    CvGetOpt opt(argc, argv, "qt#d#n#h#j:f:c:U#G#s:i:u:g:m:oe^R:F:");
    for (int c; (c = opt.next()) != -1;) {
        // Checked before the switch, so a second node option is refused before its record is
        // added. The same option given twice is refused too, since method is already set.
        if (const ReservationNodeOption *o = node_option(c)) {
            if (method != NODE_NONE) reservation_node_option_conflict(fr, usage, o->name, o->others);
            method = o->method;
        }
        switch (c) {
            case 't': {
                std::vector<std::string> w = words_of(opt);
                if (w.empty()) reservation_start_time_fault(fr, usage);
                // "-t +30" and "-t + 30" both make a shift of 30 minutes, and "-t - 15" makes one
                // of -15. A first word without a sign is taken as a new time or schedule.
                if (starts_signed(w[0]))
                    list.add_int(CH_START_SHIFT, signed_number(w));
                else
                    start_time(list, w);
                break;
            }
            case 'd':
            case 'n': {
                std::vector<std::string> w = words_of(opt);
                if (w.empty()) reservation_missing_value(fr, usage, c == 'd' ? "-d" : "-n");
                // The sign is noted separately because the number alone does not show it: "-n 2"
                // and "-n +2" both give 2, but the first becomes type 4 and the second type 5.
                const bool sign = starts_signed(w[0]);
                const long v = signed_number(w);
                if (c == 'd')
                    list.add_int(sign ? CH_DURATION_ADD : CH_DURATION, v);
                else
                    list.add_int(sign ? CH_NODES_ADD : CH_NODES, v);
                break;
            }
            case 'c': {
                long v = 0;
                // The value has to be tested for null first, as the number check on the next line
                // reads it.
                if (opt.value() == nullptr) reservation_missing_value(fr, usage, "-c");
                if (!reservation_whole_number(opt.value(), &v)) usage_exit(1);
                list.add_int(CH_CNODES, v);
                break;
            }
            case 'h':
            case 'U':
            case 'G': {
                std::vector<std::string> w = words_of(opt);
                if (w.empty()) {
                    if (c == 'h') {
                        dprintfx(CMD_MSG, 14, 328,
                                 "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the "
                                 "-h option.\n",
                                 cmdName);
                        usage_exit(1);
                    }
                    reservation_missing_word(fr, usage, c == 'U' ? "userlist" : "grouplist",
                                             c == 'U' ? "-U" : "-G", false);
                }
                char sign = 0;
                int count = 0;
                char **names = signed_names(w, &sign, &count);
                // A lone sign, as in "-h +", gets this far with words but without names. The names
                // are not in the list yet, so they are freed here before the fault is reported.
                if (names == nullptr || count < 1) {
                    FreeNames(names);
                    reservation_list_fault(fr, static_cast<char>(c));
                }
                // The record type is the option's base plus the sign's offset. "-U + a b" gives 11
                // + 1 = 12, "-G - x" gives 14 + 2 = 16, and "-h a" stays at 6.
                const int base = c == 'h' ? CH_HOSTS : c == 'U' ? CH_USERS : CH_GROUPS;
                list.add(base + (sign == '+' ? 1 : sign == '-' ? 2 : 0), names);
                // Remembered for the check of -o after the loop, because -o may come before or
                // after this option.
                if (c == 'U') user_change = true;
                if (c == 'G') group_change = true;
                break;
            }
            case 'j':
            case 'f':
            case 'F':
                if (opt.value() == nullptr || *opt.value() == '\0')
                    reservation_missing_word(fr, usage,
                                             c == 'j'   ? "jobstep"
                                             : c == 'f' ? "job_command_file"
                                                        : "host_file",
                                             c == 'j'   ? "-j"
                                             : c == 'f' ? "-f"
                                                        : "-F",
                                             c == 'F');
                list.add_text(c == 'j' ? CH_JOBSTEP : c == 'f' ? CH_JCF : CH_HOSTFILE, opt.value());
                break;
            case 's':
            case 'i':
                if (opt.value() == nullptr) reservation_missing_value(fr, usage, c == 's' ? "-s" : "-i");
                // After this test the value can only be yes or no in some mix of upper and lower
                // case, so below everything that is not yes is stored as 0.
                if (strcasecmp(opt.value(), "yes") != 0 && strcasecmp(opt.value(), "no") != 0) usage_exit(1);
                list.add_int(c == 's' ? CH_SHARED : CH_REMOVE_ON_IDLE,
                             strcasecmp(opt.value(), "yes") == 0 ? 1 : 0);
                break;
            case 'u':
            case 'g':
                if (opt.value() == nullptr || *opt.value() == '\0')
                    reservation_missing_word(fr, usage, c == 'u' ? "user" : "group", c == 'u' ? "-u" : "-g",
                                             false);
                list.add_text(c == 'u' ? CH_OWNER : CH_GROUP, opt.value());
                (c == 'u' ? user_change : group_change) = true;
                break;
            case 'm':
                seen_m = true;
                if (opt.value() == nullptr) {
                    dprintfx(CMD_MSG, 43, 4, "%1$s: 2512-895 The binding method must be soft or firm.\n",
                             cmdName);
                    usage_exit(1);
                }
                if (strcasecmp(opt.value(), "firm") != 0 && strcasecmp(opt.value(), "soft") != 0) {
                    dprintfx(CMD_MSG, 43, 4, "%1$s: 2512-895 The binding method must be soft or firm..\n",
                             cmdName);
                    usage_exit(1);
                }
                // The value has been checked above, so whatever is not firm is soft here.
                list.add_int(CH_BINDING, strcasecmp(opt.value(), "firm") == 0 ? 4 : 8);
                break;
            case 'e': {
                seen_e = true;
                std::vector<std::string> w = words_of(opt);
                if (w.empty()) reservation_expiration_fault(fr, usage);
                // An expiration is a date and a time or a time alone, so more than two words
                // cannot be right.
                if (w.size() > 2) usage_exit(1);
                list.add(CH_EXPIRATION,
                         reservation_join_words(w[0].c_str(), w.size() > 1 ? w[1].c_str() : nullptr));
                break;
            }
            case 'o':
                seen_o = true;
                list.add_int(CH_SINGLE, 1);
                break;
            case 'R':
                if (opt.value() == nullptr || *opt.value() == '\0')
                    reservation_missing_word(fr, usage, "reservation", "-R", false);
                // With several -R options the last one counts and the earlier copy is freed. On
                // the first one id is still null, which free accepts.
                free(id);
                // A copy of its own, because the library receives the address of id and run frees
                // whatever it points to at the end.
                id = reservation_join_words(opt.value(), nullptr);
                break;
            case 'q':
                quiet = true;
                break;
            default:
                usage_exit(1);
        }
    }

    // Can only be tested after the loop, as -R may stand anywhere among the options.
    if (id == nullptr) {
        dprintfx(CMD_MSG, 43, 24, "%1$s: 2512-869 Reservation ID is required.\n", cmdName);
        usage_exit(1);
    }
    // A reservation id without any change is not treated as an error: the usage is shown and the
    // status is 0. The id is freed by hand because usage_exit does not return.
    if (list.count == 0) {
        free(id);
        usage_exit(0);
    }
    // Ends the array for the library. The index is within bounds because add never lets count go
    // beyond 255, the last slot.
    list.slots[list.count] = nullptr;
    if (seen_o && (seen_e || seen_m || user_change || group_change))
        dprintfx(CMD_MSG, 43, 23, "%1$s: 2512-868 Incompatible options specified.\n", cmdName);

    CvError *err = nullptr;
    const int rc = cv_change_reservation(CV_API_VERSION, &err, &id, list.slots);
    if (rc == 0) {
        if (!quiet) {
            // With -f, err goes to cv_error even though the request succeeded, so its contents
            // come before the confirmation. -q suppresses both.
            if (method == NODE_JCF) cv_error(err, 1);
            dprintfx(CMD_MSG, 50, 16,
                     "%1$s: The request to change reservation %2$s has been sent to Corvane.\n", cmdName, id);
        }
    } else if (!reservation_request_failed(err, rc, "cv_change_reservation()", "cvqres")) {
        // Invalid data points to a mistake on the command line, so the usage is printed ahead of
        // the failure message. Other results get only the message and the explanation after it.
        if (rc == RESERVATION_REQUEST_DATA_NOT_VALID) usage();
        dprintfx(CMD_MSG, 43, 22, "%1$s: 2512-867 Unable to complete the request. %2$s returns %3$s.\n",
                 cmdName, "cv_change_reservation()", reservation_rc(rc));
        reservation_explain_result(rc);
    }
    // Everything is released before finish, because the program ends there and the destructor of
    // list is not reached.
    delete err;
    free(id);
    list.release();
    fr.finish(rc < 0 ? 1 : 0);
}

}  // namespace cvchres

int main(int argc, char **argv) { return cvchres::run(argc, argv); }
