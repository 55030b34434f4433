// cvpreempt: preempts job steps by a method (-m), or resumes suspended
// ones (-r), chosen by a job list or by users and machines.
#include "commands/lib/CmdArgs.h"
#include "commands/lib/CmdFrame.h"
#include "commands/lib/JobControl.h"
#include "cvapi/api/CvCommands.h"
#include "cvapi/api/CvGetOpt.h"
#include "cvapi/api/CvPreempt.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/process/NetProcess.h"

namespace cvpreempt {

CmdFrame *frame;

#define CVPREEMPT_USAGE                                                                               \
    "Usage: cvpreempt -? | -H | -v | [-q] [-r | -m method]\n        { [-u userlist] [-h hostlist] | " \
    "[joblist] }\n"

const CmdMsg kLongUsage = {CV_CAT(
    39, 3,
    CVPREEMPT_USAGE
    "\nOptions:\n\n -?  Provides a short usage message.\n\n -H  Provides extended help information.\n\n"
    " -v  Outputs the name of the command, release number, service level,\n     service level date, and "
    "operating "
    "system used to build the command.\n\n -q  Specifies quiet mode: print no messages other than error "
    "messages.\n\n"
    " -r  Resumes the job steps; only for steps preempted with the suspend method.\n\n"
    " -m  The preemption method: su (suspend, the default), vc (vacate), rm (remove),\n     sh (system hold) "
    "or uh "
    "(user hold).\n\n -u  Preempts the jobs of the blank-separated users of <userlist>.\n\n"
    " -h  Preempts the jobs on the blank-separated machines of <hostlist>.\n\n"
    " joblist\n     Blank-separated job identifiers host.jobid.stepid; host defaults to the local\n     "
    "machine, stepid "
    "to every step of the job.\n\nNote: -h alone selects the invoking user's jobs on those machines unless "
    "-u is "
    "also given.\n")};

void usage() { dprintfx(CMD_MSG, 39, 2, CVPREEMPT_USAGE); }

[[noreturn]] void usage_exit() {
    usage();
    frame->finish(-1);
}

int run(int argc, char **argv) {
    CmdFrame fr(*cmd_frame_spec("cvpreempt"));
    frame = &fr;
    fr.start(argc, argv, usage);
    // -? ends this command with 1.
    {
        CvGetOpt first(argc, argv, "?");
        for (int c; (c = first.next()) != -1;)
            if (c == '?' && first.optopt() == 0) {
                usage();
                fr.finish(1);
            }
    }
    job_first_pass(fr, argc, argv, usage, kLongUsage);

    make_quietly(fr, [] { return ApiProcess::create(1); });
    if (!CvConfigTree::is_configured()) {
        dprintfx(CMD_MSG, 1, 21, "%1$s: 2512-023 Could not obtain configuration data.\n", cmdName);
        fr.finish(-1);
    }
    CvCluster *cluster = CvConfigTree::cluster();
    if (cluster && cluster->multicluster() && cluster->scale_across_main()) {
        dprintfx(CMD_MSG, 1, 169,
                 "%1$s: 2512-722 The request is ignored. The main scale-across cluster does not support this "
                 "command.\n",
                 cmdName);
        fr.finish(-1);
    }

    CV_PREEMPT_PARMS rec = {0, -1, nullptr, nullptr, nullptr};
    int quiet = 0, count = 0;
    CvGetOpt opt(argc, argv, "qrm:h^u^");
    for (int c; (c = opt.next()) != -1;) {
        switch (c) {
            case 'q':
                quiet = 1;
                break;
            case 'r':
                rec.resume = 1;
                ++count;
                break;
            case 'm':
                rec.method = preemptMethodEnum(opt.value());
                if (rec.method < 0) usage_exit();
                ++count;
                break;
            case 'u':
            case 'h':
            case '@': {
                char **l = opt.list();
                if (!l || !l[0]) {
                    CvGetOpt::freelist(l);
                    if (c != '@') usage_exit();
                    break;
                }
                char **cur = l;
                char **names = GetStrings(&cur);
                CvGetOpt::freelist(l);
                char **&to = c == 'u' ? rec.users : (c == 'h' ? rec.hosts : rec.jobs);
                FreeNames(to);
                to = names;
                ++count;
                break;
            }
            default:
                usage_exit();
        }
    }
    if (count == 0) usage_exit();

    CV_PREEMPT_PARMS *list[] = {&rec, nullptr};
    CvError *err = nullptr;
    int rc = cv_preempt_jobs(CV_API_VERSION, &err, list);
    FreeNames(rec.users);
    FreeNames(rec.hosts);
    FreeNames(rec.jobs);
    if (rc == 0) {
        if (!quiet) dprintfx(CMD_MSG, 1, 78, "%1$s: request has been sent to Corvane.\n", cmdName);
        fr.finish(0);
    }
    cv_error(err, 1);
    delete err;
    // The request went out, but matched nothing to act on: said, exit 1.
    if (rc == CV_PREEMPT_NOT_FOUND) fr.finish(1);
    if (!quiet) dprintfx(CMD_MSG, 1, 79, "%1$s: request has not been sent to Corvane.\n", cmdName);
    fr.finish(rc);
}

}  // namespace cvpreempt

int main(int argc, char **argv) { return cvpreempt::run(argc, argv); }
