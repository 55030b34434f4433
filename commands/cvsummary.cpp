// cvsummary: reports on the accounting records of finished jobs, read from
// history files (the local one when none is named), by user, group, class,
// account and the other sections of -d, in the reports of -r. The command
// turns its command line into the library's summary calls (one per file)
// and has the library print what they collected.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdFrame.h"
#include "commands/lib/SummaryArgs.h"
#include "cvapi/api/CvSummary.h"

namespace cvsummary_cmd {

void usage() {
    dprintfx(CMD_MSG, 16, 8,
             "%1$s: Usage: cvsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] [-e "
             "<MM/DD/YYYY> to "
             "<MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] [-r <report>] [-j <jobname>] [-d "
             "<section>] [-c <class>] [-u <user>] [<filelist>]\n",
             cmdName);
    dprintfx(CMD_MSG, 16, 10, "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n");
}

[[noreturn]] void extended_usage(CmdFrame &frame) {
    dprintfx(CMD_MSG, 16, 8,
             "%1$s: Usage: cvsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] [-e "
             "<MM/DD/YYYY> to "
             "<MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] [-r <report>] [-j <jobname>] [-d "
             "<section>] [-c <class>] [-u <user>] [<filelist>]\n",
             cmdName);
    NewLine();
    dprintfx(
        CMD_MSG, 16, 9,
        "Options:\n\n -?  Provides a short usage message.\n\n -H  Provides extended help information.\n\n -v "
        " "
        "Outputs the name of the command, release number, service level,\n     service level date, and "
        "operating "
        "system used to build the command.\n\n -x  Provides extended information. This option is meaningful "
        "only when used\n     with the -l option. You must enable the recording of accounting data\n     in "
        "order to collect information with the -x flag. To do this, specify\n     ACCT = A_ON A_DETAIL in "
        "your "
        "Corv_config file.\n\n -l  Specifies that the long form of output is displayed.\n\n -s  Specifies "
        "the "
        "range of start date (queue date) for accounting data to be\n     included in this report. The "
        "format "
        "for entering date is either\n     MM/DD/YYYY (where MM is month, DD is day, YYYY is year), or is a "
        "string\n     of digits representing the number of seconds since 1970. The default is\n     to "
        "report "
        "all the data in the report.\n\n -e  Specifies the range of end date (completion date) for "
        "accounting "
        "data\n     to be included in this report. The format for entering date is either\n     MM/DD/YYYY "
        "(where MM is month, DD is day, YYYY is year), or is a string\n     of digits representing the "
        "number "
        "of seconds since 1970. The default is\n     to report all the data in the report.\n\n -u user\n\n   "
        "  "
        "Specifies the user ID for whom accounting data is reported.\n\n -c class\n\n     Specifies the "
        "class "
        "for which the accounting data is reported.\n\n -g group\n\n     Specifies the Corvane group for "
        "which "
        "the accounting data is \n     reported.\n\n -G unixgroup\n\n     Specifies the UNIX group for which "
        "the accounting data is reported.\n\n -a allocated\n\n     Specifies the hostname that was allocated "
        "to run the job(s). You can\n     specify host in short or long form.\n\n -r report\n\n     "
        "Specifies "
        "the report type. You can choose one or more of the following:\n\n        resource       : Provides "
        "CPU usage for all submitted jobs, including\n                         those that did not run. This "
        "is the default.\n        avgthroughput  : Provides average queue time, run time, and CPU time\n     "
        "   "
        "                 for jobs that ran for at least some period of time.\n        maxthroughput  : "
        "Provides "
        "maximum queue time, run time, and CPU time\n                         for jobs that ran for at least "
        "some period of time.\n        minthroughput  : Provides minimum queue time, run time, and CPU "
        "time\n   "
        "                      for jobs that ran for at least some period of time.\n        throughput     : "
        "Selects all throughput reports.\n        numeric        : Reports CPU times in seconds rather than "
        "hours,\n                         minutes and seconds.\n\n -d section\n\n     Specifies the category "
        "(data section) for which you want to generate a\n     report. You can specify one or more of the "
        "following : user, group,\n     unixgroup, class, account, day, week, month, jobid, jobname, "
        "allocated, "
        "all.\n\n -j host.jobid\n\n     Specifies the job for which accounting data is reported. host is "
        "the\n  "
        "   name of the machine to which the job was submitted. The default is the\n     local machine. "
        "jobid is "
        "the job ID assigned to the job when it was\n     submitted using the cvsubmit command. The entire "
        "host.jobid string is\n     required.\n\n filelist\n\n     Is a blank-delimited list of files "
        "containing the accounting data. \n     If not specified, the default is the local history file on "
        "the "
        "machine \n     from which the command was issued. \n     The command cvacctmrg can be used to "
        "combine "
        "history files \n     on different schedd machines into a single history file.\n\n");
    dprintfx(CMD_MSG, 16, 10, "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n");
    frame.finish(0);
}

int run(int argc, char **argv) {
    CmdFrame frame(*cmd_frame_spec("cvsummary"));
    frame.start(argc, argv, usage);

    SummaryArgs args;
    int rc = summary_parse_args(argc, argv, args);
    switch (rc) {
        case SUMMARY_ARGS_OK:
            break;
        case SUMMARY_ARGS_VERSION:
            print_version();
            frame.finish(0);
        case SUMMARY_ARGS_HELP:
            extended_usage(frame);
        case SUMMARY_ARGS_USAGE:
            usage();
            frame.finish(1);
        default:
            frame.finish(1);  // the message is printed
    }

    auto call = [&](const char *file) {
        return ::cvsummary(file, format, args.extended, args.group, args.unixgroup, args.user, args.job_class,
                           args.allocated, args.allocated_full, args.job, args.report_flags,
                           args.section_flags, args.limits, CV_SUMMARY_VERSION, args.long_flag);
    };
    if (args.files.empty()) {
        if (call("") < 0) frame.finish(1);
    } else {
        for (const string &f : args.files)
            if (call(f.chars()) < 0) frame.finish(1);
    }
    if (!args.long_flag) display_lists();
    frame.finish(0);
}

}  // namespace cvsummary_cmd

int main(int argc, char **argv) { return cvsummary_cmd::run(argc, argv); }
