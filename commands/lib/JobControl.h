// The job-control family: cvcancel and cvhold share one main program and
// differ by a row of JobControlFamily (catalog sets, option string, their
// own options, the request, the report lines).
#ifndef COMMANDS_LIB_JOBCONTROL_H
#define COMMANDS_LIB_JOBCONTROL_H

enum JobControlKind { JC_CANCEL = 0, JC_HOLD = 1 };

#include <functional>

#include "commands/lib/CmdFrame.h"
#include "cvapi/base/CvError.h"
#include "cvapi/base/cvstring.h"
#include "common/Vector.h"

struct CmdMsg;

// The first option pass of the job-control and favour commands ("?Hv"):
// -? short usage, -H `long_usage`, -v the version line, each ending the
// command with 0; other words are passed over.
void job_first_pass(CmdFrame &frame, int argc, char **argv, void (*usage)(), const CmdMsg &long_usage);
// The same with the long usage printed by `long_usage`.
void option_first_pass(CmdFrame &frame, int argc, char **argv, void (*usage)(),
                       const std::function<void()> &long_usage);

// The security check of the administrators' group: with DCE security or
// the DORUM mechanism, a group keyword left empty ends the command with
// 2512-191 (exit 1). Answers the group (empty when neither applies) and
// sets *mechanism to "DCE", "DORUM" or "".
string admin_group_check(CmdFrame &frame, string *mechanism = nullptr);

// Runs `make` (the set-up of the command's request object) with the
// printers quiet, so that the library's own set-up lines are not the
// command's. A CvError it throws is explained and ends the command with 1.
template <class Make>
auto make_quietly(CmdFrame &frame, Make make) -> decltype(make()) {
    frame.useQuiet();
    try {
        auto made = make();
        frame.useOut();
        return made;
    } catch (CvError *e) {
        frame.useOut();
        e->explain(1);
        frame.finish(1);
    }
}

// A request the central manager took but that matched nothing it could
// change (CV_SEND_NOT_FOUND, CV_SEND_UNCHANGED): says so for the
// identifiers the record named and ends the command with 1. Any other
// result returns.
void finish_if_unmatched(CmdFrame &frame, int result, const Vector<string> &steps,
                         const Vector<string> &jobs);

// The refusal of a command that only administrators may issue (send
// result -1): 2512-193 where the DORUM mechanism names a group, else
// 2512-025.
void say_admin_refusal(const string &group);

// The whole run of cvcancel (JC_CANCEL) or cvhold (JC_HOLD); never returns.
[[noreturn]] void job_control_main(JobControlKind kind, int argc, char **argv);

#endif
