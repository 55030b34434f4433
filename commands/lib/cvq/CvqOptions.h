// cvq's command line: the option letters and their lists, the table of
// options that exclude one another (tested in command-line order), the
// checks once all options are read, and the two usage texts.
//
// Every refusal prints its message (and the short usage where the message
// calls for it) and ends the command with exit code 1 through the frame.
#ifndef COMMANDS_LIB_CVQ_CVQOPTIONS_H
#define COMMANDS_LIB_CVQ_CVQOPTIONS_H

#include "cvapi/api/ProcId.h"
#include "cvapi/base/cvstring.h"

class CmdFrame;

struct CvqOptions {
    int option = 0;  // query option word (CVQ_OPT_*)
    int kind = 0;    // listing kind (CVQ_KIND_*)
    // Job list: the step texts (host.job.step) and job texts (host.job).
    PROC_ID *ids = nullptr;
    char **steps = nullptr;
    int step_count = 0;
    char **jobs = nullptr;
    int job_count = 0;
    char **users = nullptr;
    int user_count = 0;
    char **classes = nullptr;
    int class_count = 0;
    char **reservations = nullptr;
    int reservation_count = 0;
    char **hosts = nullptr;  // completed by adjustHostName (typed, with -X)
    int host_count = 0;
    int categories[32] = {};
    int category_count = 0;
    int job_list = 0;     // a job list was given
    int given[128] = {};  // option letters given
};

// The short usage; with a non-zero argument exits 1 after it.
void cvq_usage(int exit_after);
void cvq_short_usage();
// The extended usage, then exit 0.
[[noreturn]] void cvq_extended_usage();

// The first pass over the words with "?Hv": -? short usage, -H extended
// usage, -v version line; each exits 0.
void cvq_first_pass(int argc, char **argv);

// The main option pass and the checks after it. Sets the globals the
// options name (W_option, X_option, Cmd_Debug, query_all_jobs, Host_List).
void cvq_read_options(int argc, char **argv, CvqOptions &o);

// The full form of a reservation id [host.]rid[.r]: host.rid.r with the
// host completed (the local machine when absent); -1 for an id that is no
// reservation id, else 0.
int cvq_form_full_rid(const char *text, string &full);

#endif
