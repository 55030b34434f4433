// cvrunscheduler: asks the central manager to run a scheduling cycle now
// (RunScheduler, 134). Administrators only; the central manager must run
// its cycles on demand (negotiator interval 0).
#include <unistd.h>

#include "commands/lib/CmdFrame.h"
#include "cvapi/api/CvCommands.h"

namespace cvrunscheduler {

const CmdMsg kUsage[] = {
    {CV_CAT(1, 46, "Usage: %1$s")}, {CV_CAT(1, 49, " {")}, {CV_CAT(1, 53, " -?")}, {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 51, " -H")},         {CV_CAT(1, 52, " |")}, {CV_CAT(1, 54, " -v")}, {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 47, " [")},          {CV_CAT(1, 70, "-q")}, {CV_CAT(1, 48, " ]")},  {CV_CAT(1, 50, " }")},
};

void usage() { print_pieces(kUsage, sizeof kUsage / sizeof kUsage[0], 1); }

[[noreturn]] void extended_usage(CmdFrame &frame) {
    usage();
    print_common_options(1);
    frame.finish(0);
}

int run(int argc, char **argv) {
    CmdFrame frame(*cmd_frame_spec("cvrunscheduler"));
    frame.start(argc, argv, usage);

    int quiet = 0;
    opterr = 0;  // an unknown letter gets the usage, not getopt's own line
    for (int c; (c = getopt(argc, argv, "qv?Hx:c:m:W:C:a:p:")) != -1;) {
        switch (c) {
            case 'q':
                quiet = 1;
                break;
            case 'v':
                print_version();
                frame.finish(0);
            case 'H':
                extended_usage(frame);
            default:  // the letters with values, and any unknown letter
                usage();
                frame.finish(1);
        }
    }

    CvError *err = nullptr;
    if (cv_run_scheduler(CV_API_VERSION, &err) == 0) {
        if (!quiet) dprintfx(CMD_MSG, 1, 78, "%1$s: request has been sent to Corvane.\n", cmdName);
        frame.finish(0);
    }
    cv_error(err, 1);
    delete err;
    dprintfx(CMD_MSG, 1, 79, "%1$s: request has not been sent to Corvane.\n", cmdName);
    frame.finish(1);
}

}  // namespace cvrunscheduler

int main(int argc, char **argv) { return cvrunscheduler::run(argc, argv); }
