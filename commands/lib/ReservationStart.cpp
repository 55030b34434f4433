// The reservation commands' start-up (see ReservationStart.h).
#include "commands/lib/ReservationStart.h"

#include "commands/lib/JobControl.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/process/NetProcess.h"

void reservation_command_start(CmdFrame &frame, int argc, char **argv, void (*usage)(), void (*long_usage)(),
                               bool refuse_scale_across_main)
{
    option_first_pass(frame, argc, argv, usage, long_usage);
    make_quietly(frame, [] { return ApiProcess::create(1); });
    if (!CvConfigTree::is_configured()) {
        dprintfx(CMD_MSG, 1, 21, "%1$s: 2512-023 Could not obtain configuration data.\n", cmdName);
        frame.finish(1);
    }
    CvCluster *cluster = CvConfigTree::cluster();
    if (refuse_scale_across_main && cluster && cluster->multicluster() && cluster->scale_across_configured() &&
        cluster->scale_across_main()) {
        dprintfx(CMD_MSG, 1, 169,
                 "%1$s: 2512-722 The request is ignored. The main scale-across cluster does not support this "
                 "command.\n",
                 cmdName);
        frame.finish(1);
    }
}

bool reservation_request_failed(CvError *err, int rc, const char *function, const char *check_with)
{
    cv_error(err, 1);
    if (rc != RESERVATION_API_NO_REPLY)
        return false;
    dprintfx(CMD_MSG, 45, 29,
             "%1$s: 2512-874 %2$s returns %3$s. Please use %4$s to check whether the request has been granted.\n",
             cmdName, function, reservation_rc(rc), check_with);
    return true;
}

void reservation_common_options() { print_options_head(1, 0, 1); }

void reservation_jobstep_parts()
{
    dprintfx(CMD_MSG, 42, 7,
             "     host   - The name of the schedd machine to which the job was\n              submitted. The default "
             "is the local machine.\n     jobid  - The job ID assigned to the job when it was submitted. The\n      "
             "        jobid is required.\n     stepid - The step ID assigned to the job step when it was submitted.");
}
