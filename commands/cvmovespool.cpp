// cvmovespool: hands the jobs of a job queue daemon's spool directory (-d,
// by default the current directory) to the job queue daemon of another
// machine (-h), and reports each job that was not moved.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commands/lib/CmdFrame.h"
#include "cvapi/api/CvCommands.h"
#include "cvapi/api/CvGetOpt.h"
#include "cvapi/api/CvMoveSpool.h"
#include "cvapi/base/cvstring.h"

namespace cvmovespool {

CmdFrame *frame;

const CmdMsg kUsage[] = {
    {CV_CAT(1, 46, "Usage: %1$s")}, {CV_CAT(1, 49, " {")},          {CV_CAT(1, 53, " -?")},
    {CV_CAT(1, 52, " |")},          {CV_CAT(1, 51, " -H")},         {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 54, " -v")},         {CV_CAT(1, 52, " |")},          {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 87, " -d")},         {CV_CAT(1, 160, " directory")}, {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 91, " -h")},         {CV_CAT(1, 159, " hostname")},  {CV_CAT(1, 50, " }")},
};

void usage() { print_pieces(kUsage, sizeof kUsage / sizeof kUsage[0], 1); }

[[noreturn]] void long_usage() {
    usage();
    print_common_options(0);
    dprintfx(CMD_MSG, 1, 87, " -d");
    dprintfx(CMD_MSG, 1, 160, " directory");
    dprintfx(CMD_MSG, 1, 161, "\n\n     Specifies a directory name.");
    dprintfx(CMD_PLAIN, "\n\n");
    dprintfx(CMD_MSG, 1, 91, " -h");
    dprintfx(CMD_MSG, 1, 159, " hostname");
    dprintfx(CMD_MSG, 1, 162, "\n\n     Specifies a single hostname.");
    dprintfx(CMD_PLAIN, "\n\n");
    frame->finish(0);
}

}  // namespace cvmovespool

// The library's report on each job: what it says on standard output for a
// transferred job; for one that was not, its reason on standard error and
// the job's line on standard output. Leaves the standard-error printer the
// default.
int cv_print_job_status(char *job, int status, CvError *error) {
    using cvmovespool::frame;
    if (status == 0) {
        frame->useOut();
        cv_error(error, 1);
    } else {
        Printer::setDefPrinter(frame->err());
        cv_error(error, 2);
        frame->useOut();
        dprintfx(CMD_MSG, 58, 4, "The records for job %1$s were not transferred.\n", job);
    }
    Printer::setDefPrinter(frame->err());
    return 0;
}

namespace cvmovespool {

int run(int argc, char **argv) {
    CmdFrame fr(*cmd_frame_spec("cvmovespool"));
    frame = &fr;
    fr.start(argc, argv, usage);

    string host, dir;
    int have_host = 0, have_dir = 0;
    CvGetOpt opt(argc, argv, "?Hqvh:d:");
    for (int c; (c = opt.next()) != -1;) {
        switch (c) {
            case '?':
                usage();
                fr.finish(opt.optopt() == 0 ? 0 : 1);
            case 'H':
                long_usage();
            case 'v':
                print_version();
                fr.finish(0);
            case 'q':
                break;
            case 'h':
                have_host = opt.value() != nullptr;
                if (have_host) host = opt.value();
                break;
            case 'd':
                have_dir = opt.value() != nullptr;
                if (have_dir) dir = opt.value();
                break;
            default:
                usage();
                fr.finish(1);
        }
    }
    if (!have_host || host.empty()) {
        usage();
        fr.finish(1);
    }
    if (!have_dir) {
        char buf[4096];
        if (!getcwd(buf, sizeof buf)) {
            char text[128];
            const char *t = strerror_r(errno, text, sizeof text);
            dprintfx(CMD_MSG, 2, 57, "%1$s: 2512-090 The getcwd function failed with error %2$s.\n", cmdName,
                     t);
            fr.finish(1);
        }
        dir = buf;
    }
    dprintfx(CMD_MSG, 58, 1, "The job spool records in %1$s are being moved to %2$s.\n", dir.chars(),
             host.chars());

    char *hosts[] = {const_cast<char *>(host.chars()), nullptr};
    CV_MOVE_SPOOL_REQUEST rec = {hosts, const_cast<char *>(dir.chars()), 0};
    CV_MOVE_SPOOL_REQUEST *list[] = {&rec, nullptr};
    CvError *err = nullptr;
    rec.flags = 0;
    Printer::setDefPrinter(fr.err());
    int rc = cv_move_spool(CV_API_VERSION, list, cv_print_job_status, &err);
    fr.useOut();
    if (rc != 0)
        cv_error(err, 1);
    else
        dprintfx(CMD_MSG, 58, 3, "The transfer is complete.\n");
    delete err;
    fr.finish(rc == 0 ? 0 : 1);
}

}  // namespace cvmovespool

int main(int argc, char **argv) { return cvmovespool::run(argc, argv); }
