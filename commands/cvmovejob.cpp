// cvmovejob: moves one job of a multi-cluster set to another cluster
// (-C cluster_name -j job_id), through the library's MoveJob request.
#include <unistd.h>

#include "commands/lib/CmdFrame.h"
#include "cvapi/api/CvCommands.h"
#include "cvapi/api/CvMoveJob.h"

namespace cvmovejob {

const CmdMsg kUsage[] = {
    {CV_CAT(1, 46, "Usage: %1$s")}, {CV_CAT(1, 49, " {")},
    {CV_CAT(1, 53, " -?")},         {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 51, " -H")},         {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 54, " -v")},         {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 131, " -C")},        {CV_CAT(1, 133, " cluster_name")},
    {CV_CAT(1, 93, " -j")},         {CV_CAT(1, 132, " job_id")},
    {CV_CAT(1, 50, " }")},
};

void usage() { print_pieces(kUsage, sizeof kUsage / sizeof kUsage[0], 1); }

[[noreturn]] void long_usage(CmdFrame &frame) {
    usage();
    print_common_options(1);
    dprintfx(CMD_MSG, 1, 131, " -C");
    dprintfx(CMD_MSG, 1, 133, " cluster_name");
    dprintfx(CMD_MSG, 54, 1, "\n\n     Specifies a single cluster name that the job will be moved to.");
    dprintfx(CMD_PLAIN, "\n\n");
    dprintfx(CMD_MSG, 1, 93, " -j");
    dprintfx(CMD_MSG, 1, 132, " job_id");
    dprintfx(CMD_MSG, 54, 2, "\n\n     Specifies a job id to be moved.\n.");
    dprintfx(CMD_PLAIN, "\n\n");
    frame.finish(0);
}

int run(int argc, char **argv) {
    CmdFrame frame(*cmd_frame_spec("cvmovejob"));
    frame.start(argc, argv, usage);

    const char *cluster = nullptr, *job = nullptr;
    opterr = 0;  // an unknown letter gets the usage, not getopt's own line
    for (int c; (c = getopt(argc, argv, "v?HC:j:")) != -1;) {
        switch (c) {
            case 'v':
                print_version();
                frame.finish(0);
            case 'H':
                long_usage(frame);
            case 'C':
                cluster = optarg;
                break;
            case 'j':
                job = optarg;
                break;
            default:  // also -q, and an option without its value
                usage();
                frame.finish(1);
        }
    }
    if (!cluster || !job) {
        usage();
        frame.finish(1);
    }

    CV_MOVE_JOB_REQUEST rec = {const_cast<char *>(cluster), const_cast<char *>(job)};
    CV_MOVE_JOB_REQUEST *list[] = {&rec, nullptr};
    CvError *err = nullptr;
    Printer::setDefPrinter(frame.err());
    int rc = cv_move_job(CV_API_VERSION, &err, list);
    frame.useOut();
    cv_error(err, 1);
    delete err;
    frame.finish(rc == 0 ? 0 : 1);
}

}  // namespace cvmovejob

int main(int argc, char **argv) { return cvmovejob::run(argc, argv); }
