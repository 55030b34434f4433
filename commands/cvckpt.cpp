// cvckpt: asks for a checkpoint of one running job step, waits for its
// outcome unless -r is given, and leaves the step running, terminates it
// (-k) or puts it on user hold (-u) after a successful checkpoint.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdFrame.h"
#include "commands/lib/JobControl.h"
#include "cvapi/api/CvCkpt.h"
#include "cvapi/api/CvCommands.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/process/NetProcess.h"

// The CV_CLUSTER_LIST entry of -X, alive while the variable is set.
string clusterName;

namespace cvckpt {

// Points at the CmdFrame local to run(), so that usage_exit() and long_usage() can end the command
// without being handed it. The address stays valid because run() leaves through finish() and not
// by returning.
CmdFrame *frame;

// Shared by the short and the long usage text through joining of adjacent string literals, so a
// change to the synopsis here reaches both.
#define CVCKPT_USAGE "Usage: cvckpt { -? | -H | -v | [-k|-u] [-r] [-q] [-X cluster_name] <jobstep> }\n"

// Prints and returns; ending the command is left to the caller, so run() can also hand this
// function to fr.start().
void usage() { dprintfx(CMD_MSG, 6, 23, CVCKPT_USAGE); }

[[noreturn]] void usage_exit() {
    usage();
    frame->finish(-1);
}

[[noreturn]] void long_usage() {
    dprintfx(
        CMD_MSG, 6, 24,
        CVCKPT_USAGE
        "\nOptions:\n\n -?  Provides a short usage message.\n\n -H  Provides extended help information.\n\n"
        " -v  Outputs the name of the command, release number, service level,\n     service level date, and "
        "operating system used to build the command.\n\n"
        " -k  Terminates the job step after a successful checkpoint.\n\n"
        " -u  Puts the job step on user hold after a successful checkpoint.\n\n"
        " -r  Returns without waiting for the checkpoint to complete; no success\n     or failure "
        "information is "
        "available to the command.\n\n"
        " -q  Specifies quiet mode: print no messages other than error messages.\n\n"
        " -X cluster_name\n     Checkpoints the job step in the named remote cluster.\n\n"
        " jobstep\n     The job step to checkpoint, host.jobid.stepid; host defaults to the local\n     "
        "machine, "
        "jobid and stepid are required.\n\n");
    frame->finish(0);
}

// Prints at most the error data's stated length of its message, and never
// past its end.
string bounded_message(const CV_CKPT_ERROR_DATA &ed) {
    // The sign test must come before the cast below: a negative length turned into size_t would
    // become a huge bound.
    if (!ed.error_msg || ed.error_msg_len <= 0) return string("");
    // strnlen stops at the terminator or at the stated length, whichever comes first. For "abc\n",
    // a stated length of 10 gives 4 and then "abc" once the line end is dropped, while a stated
    // length of 2 gives "ab".
    size_t len = strnlen(ed.error_msg, static_cast<size_t>(ed.error_msg_len));
    if (len > CV_CKPT_MAX_MESSAGE) len = CV_CKPT_MAX_MESSAGE;
    if (len > 0 && ed.error_msg[len - 1] == '\n') --len;  // the message's own line end
    return string(ed.error_msg, len);
}

// Turns the options into one request, checks that the configuration allows it, calls cv_ckpt() and
// maps the outcome to a message and an exit code. finish() does not return, so a failed check goes
// no further and the function needs no return statement.
int run(int argc, char **argv) {
    CmdFrame fr(*cmd_frame_spec("cvckpt"));
    frame = &fr;
    fr.start(argc, argv, usage);

    // calloc leaves the fields that are not set below at zero or null. bounded_message() relies on
    // this: if the call reports no text, error_msg is still null and the message comes out empty.
    CV_CKPT_ERROR_DATA *ed = static_cast<CV_CKPT_ERROR_DATA *>(calloc(1, sizeof(CV_CKPT_ERROR_DATA)));
    CV_CKPT_REQUEST *rec = static_cast<CV_CKPT_REQUEST *>(calloc(1, sizeof(CV_CKPT_REQUEST)));
    if (!ed || !rec) {
        dprintfx(CMD_MSG, 1, 11, "%1$s: 2512-010 Unable to allocate memory.\n", cmdName);
        fr.finish(-1);
    }
    rec->version = CV_API_VERSION;
    // Without options the step goes on running and the command waits; -k and -u replace the kind,
    // and -r clears wait.
    rec->ckpt_kind = CV_CKPT_CONTINUE;
    rec->wait = 1;
    rec->fixed = 2;
    rec->error_data = ed;

    int quiet = 0, remote = 0, k = 0, u = 0;
    // Silences getopt's own messages. An unknown letter, or -X as the last word with no value,
    // comes back as '?' and reaches the default case, which prints the usage.
    opterr = 0;
    for (int c; (c = getopt(argc, argv, "kurvq?HX:")) != -1;) {
        switch (c) {
            case 'k':
                // Both -k and -u test for the other one, so the clash is found in either order:
                // "-k -u" stops in the 'u' case, "-u -k" stops here. Repeating the same option is
                // harmless.
                if (u) {
                    dprintfx(CMD_MSG, 1, 35,
                             "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n",
                             cmdName, "-k", "-u");
                    usage_exit();
                }
                k = 1;
                rec->ckpt_kind = CV_CKPT_TERMINATE;
                break;
            case 'u':
                if (k) {
                    dprintfx(CMD_MSG, 1, 35,
                             "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n",
                             cmdName, "-u", "-k");
                    usage_exit();
                }
                u = 1;
                rec->ckpt_kind = CV_CKPT_HOLD;
                break;
            case 'r':
                rec->wait = 0;
                break;
            case 'q':
                quiet = 1;
                break;
            case 'v':
                print_version();
                fr.finish(0);
            case 'H':
                long_usage();
            case 'X':
                // A missing value has already been turned into '?' by getopt, so what this catches
                // in practice is an empty word, as in -X "".
                if (!optarg || !*optarg) {
                    dprintfx(CMD_MSG, 5, 6,
                             "%1$s: 2512-284 The cluster must be provided for -X for this command.\n",
                             cmdName);
                    usage_exit();
                }
                // The match is exact and case-sensitive: "all" is refused, a cluster called "all2"
                // passes.
                if (strcmp(optarg, "all") == 0 || strcmp(optarg, "any") == 0) {
                    dprintfx(CMD_MSG, 1, 141,
                             "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this "
                             "command.\n",
                             cmdName, optarg);
                    usage_exit();
                }
                // putenv keeps the pointer it is given and does not copy the text, so the string
                // has to outlive this block; a local string would leave the environment pointing
                // at freed memory.
                clusterName = string("CV_CLUSTER_LIST=") + optarg;
                putenv(const_cast<char *>(clusterName.chars()));
                remote = 1;
                break;
            default:
                usage_exit();
        }
    }
    // Exactly one word must remain after the options. For "cvckpt -k h.12.0" argc is 3 and optind
    // is 2, which leaves 1. The form of the step name is not checked here.
    if (argc - optind != 1) usage_exit();
    rec->step_id = strdup(argv[optind]);

    // Created after parsing, so a usage error ends the command before any process object exists.
    // The configuration tests that follow come after it.
    make_quietly(fr, [] { return ApiProcess::create(1); });
    if (!CvConfigTree::is_configured()) {
        dprintfx(CMD_MSG, 1, 21, "%1$s: 2512-023 Could not obtain configuration data.\n", cmdName);
        fr.finish(-1);
    }
    CvCluster *cluster = CvConfigTree::cluster();
    // A null cluster counts as no multicluster, so -X is then refused below.
    const int multicluster = cluster && cluster->multicluster();
    if (remote && !multicluster) {
        dprintfx(CMD_MSG, 15, 137, "%1$s: No multicluster environment found.\n", cmdName);
        fr.finish(-1);
    }
    // This refusal applies to a request without -X; naming a cluster passes the test even on the
    // main scale-across cluster.
    if (!remote && multicluster && cluster->scale_across_configured() && cluster->scale_across_main()) {
        dprintfx(CMD_MSG, 1, 169,
                 "%1$s: 2512-722 The request is ignored. The main scale-across cluster does not support this "
                 "command.\n",
                 cmdName);
        fr.finish(-1);
    }
    // Read on both platforms: where cv_is_ORVOS() is 0 it decides whether the command may run at
    // all, and in both cases it selects the form of the failure message further down.
    const int savoplex = cluster && cluster->get_bool(KW_SAVOPLEX_ENABLEMENT);
    if (cv_is_ORVOS() == 0) {
        if (!savoplex) {
            dprintfx(
                CMD_MSG, 26, 173,
                "%1$s: 2512-622 This command is not available since the value of the SAVOPLEX_ENABLEMENT "
                "configuration keyword is FALSE.\n",
                cmdName);
            fr.finish(-1);
        }
        if (remote) {
            dprintfx(CMD_MSG, 29, 50,
                     "%1$s: 2539-779 The -X option is unavailable when using checkpoint on Linux.\n",
                     cmdName);
            fr.finish(-1);
        }
    }

    // Announced before the call, because with wait set cv_ckpt() may not come back until the
    // checkpoint has ended.
    if (!quiet) {
        if (rec->wait)
            dprintfx(
                CMD_MSG, 6, 26,
                "%1$s: The %2$s command will wait for the results of the checkpoint operation on job step "
                "%3$s before returning.\n",
                cmdName, cmdName, rec->step_id);
        else
            dprintfx(
                CMD_MSG, 6, 25,
                "%1$s: The %2$s command will not wait for the checkpoint of job step %3$s to complete before "
                "returning.\n",
                cmdName, cmdName, rec->step_id);
    }

    int rc = cv_ckpt(rec);
    // Replaces the environment's pointer into clusterName, after the request has been made. The
    // array is static for the same reason that clusterName is global: putenv goes on using this
    // very storage.
    static char empty[] = "CV_CLUSTER_LIST=";
    putenv(empty);

    int exit_code;
    // Takes its own copy of the text, so it does not depend on error_msg, which is freed below.
    const string msg = bounded_message(*ed);
    if (rec->wait) {
        // When waiting, success needs both values to be 0. An rc of 0 with a nonzero result falls
        // through to the failure branch and ends with -1.
        if (rc == 0 && rec->result == 0) {
            if (!quiet)
                dprintfx(CMD_MSG, 6, 28, "%1$s: Checkpoint of job step %2$s completed successfully.\n",
                         cmdName, rec->step_id);
            exit_code = 0;
        } else if (rc == 1) {
            if (!quiet)
                dprintfx(CMD_MSG, 6, 29,
                         "Checkpoint of job step %1$s completed. No status information is available.\n",
                         rec->step_id);
            exit_code = 1;
        } else {
            // Failures are printed even with -q, which silences just the progress and completion
            // messages.
            if (savoplex)
                dprintfx(CMD_MSG, 6, 31,
                         "%1$s: 2512-754 Checkpoint FAILED for job step %2$s, with the following "
                         "error:\n%3$s\n",
                         cmdName, rec->step_id, msg.chars());
            else
                dprintfx(
                    CMD_MSG, 6, 18,
                    "%1$s: 2512-843 Checkpoint FAILED for job step %2$s, with the following "
                    "error: primary error code = %3$d, secondary error code = %4$08x/%5$08x, error msg len = "
                    "%6$d, error msg =\n%7$s\n",
                    cmdName, rec->step_id, ed->primary_error, ed->secondary_error[0], ed->secondary_error[1],
                    static_cast<int>(msg.length()), msg.chars());
            exit_code = -1;
        }
    } else if (rc == 0) {
        // Without waiting, an rc of 0 says that the request was started, not that the checkpoint
        // succeeded, so rec->result is not consulted.
        if (!quiet)
            dprintfx(CMD_MSG, 6, 27,
                     "%1$s: Sending request for checkpoint of job step %2$s to the schedd machine.\n",
                     cmdName, rec->step_id);
        exit_code = 0;
    } else {
        dprintfx(CMD_MSG, 6, 19,
                 "%1$s: Initialization of checkpoint for job step %2$s has been unsuccessful. \n %3$s \n",
                 cmdName, rec->step_id, msg.chars());
        exit_code = -1;
    }
    // The strings go before the structures that hold their pointers, and all of it before
    // finish(), which does not come back.
    free(rec->step_id);
    free(ed->error_msg);
    free(ed);
    free(rec);
    fr.finish(exit_code);
}

}  // namespace cvckpt

int main(int argc, char **argv) { return cvckpt::run(argc, argv); }
