// cvprio: sets (-p n) or moves (+n, -n) the user priority of job steps,
// through the central manager (Prio, 38), which decides by the requester's
// identity. The command line is read word by word: "-5" is a priority, not
// an option, and the job list comes last.
#include <cstring>

#include "commands/lib/CmdArgs.h"
#include "commands/lib/CmdFrame.h"
#include "commands/lib/JobControl.h"
#include "cvapi/api/CvJobControl.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/base/CvError.h"

namespace cvprio {

CmdFrame *frame;

#define CVPRIO_USAGE                                                                               \
    "%1$s: Usage: cvprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p " \
    "<priority>] "                                                                                 \
    "<joblist> }\n"

void usage() { dprintfx(CMD_MSG, 13, 1, CVPRIO_USAGE, cmdName); }

[[noreturn]] void usage_exit() {
    usage();
    frame->finish(1);
}

[[noreturn]] void extended_usage() {
    dprintfx(
        CMD_MSG, 13, 2,
        CVPRIO_USAGE
        "\nOptions:\n\n -?  Provides a short usage message.\n\n -H  Provides extended help information.\n\n "
        "-v  "
        "Outputs the name of the command, release number, service level,\n     service level date, and "
        "operating "
        "system used to build the command.\n\n -q  Specifies quiet mode: print no messages other than "
        "error\n  "
        "   messages.\n\n -X cluster_name\n\n     Indicates that the user priority of the job steps should "
        "be "
        "changed\n     in the remote cluster specified by cluster_name.\n\n +/- integer\n\n     Operates on "
        "the "
        "current priority of the job step, making it\n     higher(closer to execution) or lower (further "
        "from "
        "execution)\n     by adding or subtracting the value of integer.\n\n -p  priority\n\n     Is the new "
        "absolute value for priority. The valid range is\n     0-100 (inclusive) where 0 is the lowest "
        "possible "
        "priority and\n     100 is highest.\n\n joblist\n\n     Is a blank-delimited list of jobs of the "
        "form "
        "host.jobid.stepid .\n\n     host   : the name of machine to which the job was submitted.\n          "
        "   "
        " The default is the local machine.\n     jobid  : the job ID assigned to the job when it was "
        "submitted\n              using the cvsubmit command. jobid is required.\n     stepid : the step ID "
        "assigned to the job when it was submitted\n              using the cvsubmit command. The default is "
        "to "
        "include\n              all the steps of the job.\n\n",
        cmdName);
    frame->finish(0);
}

// -?, -H and -v end the command wherever they stand before the job list.
void common_option(const char *word) {
    if (word[0] != '-') return;
    if (word[1] == '?') {
        usage();
        frame->finish(0);
    }
    if (word[1] == 'H') extended_usage();
    if (word[1] == 'v') {
        print_version();
        frame->finish(0);
    }
}

int digits_only(const char *p) {
    if (!*p) return 0;
    for (; *p; ++p)
        if (*p < '0' || *p > '9') return 0;
    return 1;
}

int run(int argc, char **argv) {
    CmdFrame fr(*cmd_frame_spec("cvprio"));
    frame = &fr;
    fr.start(argc, argv, usage);
    if (argc < 2) usage_exit();
    common_option(argv[1]);

    CvPrioCommand *cmd = make_quietly(fr, [] { return new CvPrioCommand(string("cvprio")); });
    if (!cmd) InternalErrors();
    if (!cmd->verifyConfig()) {
        dprintfx(CMD_MSG, 1, 21, "%1$s: 2512-023 Could not obtain configuration data.\n", cmdName);
        fr.finish(1);
    }
    init_params();

    int quiet = 0, remote = 0, have_prio = 0, type = CvPrioParms::SET, value = 0;
    string cluster;
    PROC_ID none = {0, 0, nullptr};
    PROC_ID *ids = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char *w = argv[i];
        if (w[0] == '-' && (w[1] == '?' || w[1] == 'H' || w[1] == 'v')) common_option(w);
        if (w[0] == '-' && w[1] == 'X') {
            const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
            if (!v || v[0] == '-') {
                dprintfx(CMD_MSG, 5, 6,
                         "%1$s: 2512-284 The cluster must be provided for -X for this command.\n", cmdName);
                usage_exit();
            }
            if (strcmp(v, "all") == 0 || strcmp(v, "any") == 0) {
                dprintfx(CMD_MSG, 1, 141,
                         "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
                         cmdName, v);
                usage_exit();
            }
            cluster = v;
            remote = 1;
            ++i;
        } else if (w[0] == '-' && w[1] == 'o') {
            usage_exit();
        } else if (w[0] == '-' && w[1] == 'p') {
            if (have_prio || i + 1 >= argc || !digits_only(argv[i + 1])) usage_exit();
            int error = 0;
            value = atoi32x(argv[++i], &error);
            if (error) usage_exit();
            type = CvPrioParms::SET;
            have_prio = 1;
        } else if (w[0] == '-' && w[1] == 'q') {
            quiet = 1;
        } else if (w[0] == '-' || w[0] == '+') {
            if (have_prio) usage_exit();
            if (!w[1]) {
                dprintfx(
                    CMD_MSG, 13, 5,
                    "%1$s: 2512-244 Blank space is not allowed between + or - sign and priority adjustment "
                    "specification.\n",
                    cmdName);
                usage_exit();
            }
            if (!digits_only(w + 1)) usage_exit();
            int error = 0;
            value = atoi32x(w, &error);
            if (error) usage_exit();
            type = CvPrioParms::ADD;
            have_prio = 1;
        } else {
            char **cur = argv + i;
            if (!GetProcs(&cur, &ids)) fr.finish(1);
            break;
        }
    }
    const PROC_ID *first = ids ? ids : &none;
    if (first->cluster == 0 || !have_prio) usage_exit();

    char **steps = nullptr, **jobs = nullptr;
    if (!CreateSteplistJoblist(&steps, &jobs, ids)) usage_exit();
    CvPrioParms parms;
    int refused = setCvPrioParms(parms, type, value, steps, jobs);
    FreeNames(steps);
    FreeNames(jobs);
    FreeProcs(ids);
    if (refused) usage_exit();
    int rc = remote ? sendRemoteCommand(*cmd, &parms, cluster.chars())
                    : cmd->sendTransaction(&parms, CV_DAEMON_CM, nullptr);
    finish_if_unmatched(fr, rc, parms.step_list, parms.job_list);
    if (rc == CV_SEND_DELIVERED) {
        if (!quiet)
            dprintfx(CMD_MSG, 13, 3, "%1$s: Priority command has been sent to the central manager.\n",
                     cmdName);
        fr.finish(0);
    }
    if (rc == CV_SEND_NOT_ALLOWED)
        dprintfx(
            CMD_MSG, 1, 43,
            "%1$s: You are not authorized to issue this command. Only the owner of the job or the Corvane "
            "administrator may issue the %2$s command.\n",
            cmdName, cmdName);
    if (!quiet)
        dprintfx(CMD_MSG, 13, 4,
                 "%1$s: 2512-243 Priority command has not been sent to the central manager.\n", cmdName);
    fr.finish(1);
}

}  // namespace cvprio

int main(int argc, char **argv) { return cvprio::run(argc, argv); }
