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

#include "commands/lib/CmdFrame.h"
#include "cvapi/base/CvError.h"

void reservation_command_start(CmdFrame &frame, int argc, char **argv, void (*usage)(), void (*long_usage)(),
                               bool refuse_scale_across_main);

// The head of the long usage after the short usage: "Options:", then the
// paragraphs of -?, -H, -v and -q, each followed by an empty line.
void reservation_common_options();

// The long usage's lines on the parts of a job step id (host, jobid,
// stepid), without the last newline.
void reservation_jobstep_parts();

// The end of a reservation request the library could not complete: its
// messages (cv_error), then for -5 (sent, outcome unknown) 2512-874 naming
// `function`, the code's name and `check_with`. Answers whether the result
// was -5.
bool reservation_request_failed(CvError *err, int rc, const char *function, const char *check_with);

#endif
