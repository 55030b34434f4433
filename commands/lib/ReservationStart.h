// The start-up the reservation commands share, after the frame's printers
// and the argument check (CmdFrame::start):
//   - the first option pass over "?Hv": -? the short usage, -H the long
//     usage, -v the version line, each ending the command with 0; every
//     other word is passed over, so that these act before any other
//     option is looked at;
//   - the library's process object (a CvError it throws is explained, exit
//     1);
//   - 2512-023 and exit 1 without a configuration;
//   - with `refuse_scale_across_main`, 2512-722 and exit 1 on the main
//     cluster of a scale-across set.
#ifndef COMMANDS_LIB_RESERVATIONSTART_H
#define COMMANDS_LIB_RESERVATIONSTART_H

#include <initializer_list>

#include "commands/lib/CmdFrame.h"
#include "cvapi/base/CvError.h"

void reservation_command_start(CmdFrame &frame, int argc, char **argv, void (*usage)(), void (*long_usage)(),
                               bool refuse_scale_across_main);

// The short usage, then the command's end with `status`.
[[noreturn]] void reservation_usage_exit(CmdFrame &frame, void (*usage)(), int status);

// The end of a paragraph of the long usage: an empty line.
void reservation_paragraph_end();

// The head of the long usage after the short usage: "Options:", then the
// paragraphs of -?, -H, -v and -q, each followed by an empty line.
void reservation_common_options();

// The long usage's lines on the parts of a job step id (host, jobid,
// stepid), without the last newline.
void reservation_jobstep_parts();
// The same on the parts of a reservation id (host, rid, r, oid).
void reservation_id_parts();

// The end of a reservation request the library could not complete: its
// messages (cv_error), then for -5 (sent, outcome unknown) 2512-874 naming
// `function`, the code's name and `check_with`. Answers whether the result
// was -5.
bool reservation_request_failed(CvError *err, int rc, const char *function, const char *check_with);
// For a result that a limit or a rule of the configuration gave (the
// cluster's, a user's or a group's number of reservations, the advance
// time, the duration, the expiration, another owner's reservation), a line
// that names it and its keyword, printed after the result's own message;
// nothing for any other result.
// `new_request`: the result answers a new reservation of the invoking user
// (owned by `group`, null for the user's default group): a limit's line
// then gives the value in force and the stanza and file that set it.
void reservation_explain_result(int rc, bool new_request = false, const char *group = nullptr);
// The value of max_reservations for `name` (a user stanza, CV_USER_STANZA,
// or a group stanza, CV_GROUP_STANZA) and where it comes from: the name's
// own stanza, the type's "default" stanza, or the built-in default.
string reservation_limit_source(const char *name, int type, int *value);

// ---- option values the reservation commands read alike

class CvGetOpt;

// A whole number (an optional sign, then digits) that fits an int.
bool reservation_whole_number(const char *text, long *value);

// The words joined by one blank (malloc'd); `second` may be null. A
// shortage of memory is fatal (the command's name in the message).
char *reservation_join_words(const char *first, const char *second);

// 2512-846 (43/30), the short usage, exit 1.
[[noreturn]] void reservation_start_time_fault(CmdFrame &frame, void (*usage)());

// 2512-872 (43/27) naming the option, the short usage, exit 1.
[[noreturn]] void reservation_missing_value(CmdFrame &frame, void (*usage)(), const char *option);

// 2512-848 (43/3) naming the missing word and the option, in its form with
// "A" before the word when `article` is set, the short usage, exit 1.
[[noreturn]] void reservation_missing_word(CmdFrame &frame, void (*usage)(), const char *word,
                                           const char *option, bool article);

// 2512-039 (1/36): `option` is not compatible with `others`, the short
// usage, exit 1.
[[noreturn]] void reservation_node_option_conflict(CmdFrame &frame, void (*usage)(), const char *option,
                                                   const char *others);

// 2512-776 (51/5), the short usage, exit 1.
[[noreturn]] void reservation_expiration_fault(CmdFrame &frame, void (*usage)());

// A node option of a reservation command: its letter, its name, the node
// method it sets and the other node options it excludes (for 2512-039).
struct ReservationNodeOption {
    char letter;
    const char *name;
    int method;
    const char *others;
};
// The entry of `letter` in a table of `count` entries; null when none.
const ReservationNodeOption *reservation_node_option(const ReservationNodeOption *table, int count,
                                                     int letter);

// A list option that collected no name: 2512-262 for -h (host names),
// 2512-263 for -U (user names), 2512-849 for -G (group names); then the
// short usage when `usage` is given; exit 1.
[[noreturn]] void reservation_list_fault(CmdFrame &frame, char option, void (*usage)() = nullptr);

// One option of a long usage: its header pieces on one line, then its
// paragraph and an empty line.
void reservation_option_help(std::initializer_list<CmdMsg> header, const CmdMsg &text);

// The names from `words` on, collected with GetStrings2 (up to the first
// word that begins with "-"); null (and the count 0) when there were none.
char **reservation_collect(char **words, int *count);
// The same over the words of the current list option.
char **reservation_collect(CvGetOpt &opt, int *count);

#endif
