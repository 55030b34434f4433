// The job-control family: cvcancel and cvhold share one main program and
// differ by a row of JobControlFamily (catalog sets, option string, their
// own options, the request, the report lines).
#ifndef COMMANDS_LIB_JOBCONTROL_H
#define COMMANDS_LIB_JOBCONTROL_H

enum JobControlKind { JC_CANCEL = 0, JC_HOLD = 1 };

struct CmdMsg;
class CmdFrame;

// The first option pass of the job-control and favour commands ("?Hv"):
// -? short usage, -H `long_usage`, -v the version line, each ending the
// command with 0; other words are passed over.
void job_first_pass(CmdFrame &frame, int argc, char **argv, void (*usage)(), const CmdMsg &long_usage);

// The whole run of cvcancel (JC_CANCEL) or cvhold (JC_HOLD); never returns.
[[noreturn]] void job_control_main(JobControlKind kind, int argc, char **argv);

#endif
