// cvstatus's usage texts and option conflicts (see StatusFlow.h).
#include "commands/lib/cvstatus/StatusFlow.h"

#include <cstdlib>

#include "commands/lib/CmdFrame.h"
#include "cvapi/base/dprintf.h"

namespace cvstatus {

// Prints cvstatus's usage texts and ends the command. The paths out of here all run through
// finish(), which lets the current command frame, if there is one, do its own finishing and then
// exits, so none of these functions returns to its caller. flagIncompatibility() prints the
// conflict and goes on to usage(), which adds the short text; extended_usage() prints the long
// text by itself. The exit status tells them apart: 0 after the extended help, 1 after an option
// conflict, and the caller's choice for usage().
void finish(int rc) {
    if (CmdFrame *f = CmdFrame::current()) f->finish(rc);
    // Reached without a frame, and also when the frame's finish() returns, so that the process
    // ends with rc either way.
    exit(rc);
}

namespace {

// Only prints, leaving the choice of output and the exit to usage(). The synopsis is a separate
// copy of the one that opens the extended text, so a new or changed option has to be entered in
// both places.
void short_usage() {
    dprintfx(CMD_MSG, 15, 104,
             "%1$s: Usage: cvstatus [-?] [-H] [-v] [-W] [-R] [-F] [-M] [-l] [-a] [-C] [-b] [-B "
             "{base_partition_list | all}] [-P {partition_list | all}] [-X {cluster_list | all}] [-f "
             "category_list] [-r category_list] [-h hostlist | hostlist]\n",
             cmdName);
}

}  // namespace

// The status is passed through unchanged: usage(1) follows an option conflict, while a caller that
// was simply asked for help can pass 0.
void usage(int status) {
    // Comes before the text because it is meant to affect where the frame sends what follows; with
    // no current frame the text is printed all the same.
    if (CmdFrame *f = CmdFrame::current()) f->useOut();
    short_usage();
    finish(status);
}

// Asking for help is not an error, so the status is fixed at 0 and, unlike usage(), takes no
// argument.
void extended_usage() {
    if (CmdFrame *f = CmdFrame::current()) f->useOut();
    // The whole help is one format string with cmdName as its only argument. A literal percent
    // sign must therefore be doubled: "%%sca" is printed as "%sca", the form the user types. A
    // single one would be read as a conversion with no argument to match it.
    dprintfx(CMD_MSG, 15, 105,
             "%1$s: Usage: cvstatus [-?] [-H] [-v] [-W] [-R] [-F] [-M] [-l] [-a] [-C] [-b] [-B "
             "{base_partition_list | all}] [-P {partition_list | all}] [-X {cluster_list | all}] [-f "
             "category_list] [-r category_list] [-h hostlist | hostlist]\n"
             "\n"
             "                Options:\n"
             "\n"
             "                -?  Provides a short usage message.\n"
             "\n"
             "                -H  Provides extended help information.\n"
             "\n"
             "                -v  Outputs the name of the command, release number, service level,\n"
             "                service level date, and operating system used to build the command.\n"
             "\n"
             "                -W  Specifies that the width of columns in tabular output will be\n"
             "                increased to fit widest entry.\n"
             "\n"
             "                -R  Displays status of consumable resources associated with\n"
             "                selected machines.\n"
             "\n"
             "                -F  Displays status of floating consumable resources associated with\n"
             "                the Corvane cluster.\n"
             "\n"
             "                -M  Displays status of MCMs associated with the selected machines.\n"
             "                -l  Specifies that a long listing be generated for each machine for\n"
             "                which status is requested.\n"
             "\n"
             "                -a  Displays status of the the actual physical adapters on each machine.\n"
             "\n"
             "                -C  Displays cluster information defined in the administration file.\n"
             "\n"
             "                -b  Displays status information for the VelQuon system.\n"
             "\n"
             "                -B  Displays status information for the specified base partitions in the Vel "
             "Quon system.\n"
             "\n"
             "                -P  Displays status information for the specified partitions in the Vel Quon "
             "system.\n"
             "\n"
             "                -X  List of clusters (or all) where cvstatus is to be executed.\n"
             "\n"
             "                -f category_list\n"
             "\n"
             "                Specifies that a short listing consisting of fields specified in\n"
             "                category list be generated for each machine for which status is\n"
             "                requested. Each category that you specify must be preceded by\n"
             "                a percent sign. This flag allows you to create a customized\n"
             "                version of the standard cvstatus listing. The category list is a\n"
             "                blank delimited list and can be any combinations and permutations\n"
             "                of the following categories:\n"
             "\n"
             "                %%n     Machine Name\n"
             "                %%sca   Schedd Availability\n"
             "                %%sta   Startd Availability\n"
             "                %%scs   State of the schedd daemon\n"
             "                %%sts   State of the startd daemon\n"
             "                %%inq   Number of jobs in the queue that are\n"
             "                scheduled from this machine\n"
             "                %%act   Number of jobs that the schedd has dispatched\n"
             "                %%r     Number of jobs running on this machine\n"
             "                %%l     Berkeley one-minute load average\n"
             "                %%i     Number of seconds since keyboard or mouse\n"
             "                activity was detected\n"
             "                %%o     OpSys. Operating System\n"
             "                %%a     Arch. Hardware Architecture\n"
             "                %%v     Free virtual memory. Available swap space\n"
             "                %%d     Available disk space in Corvane execute directory\n"
             "                %%m     Physical memory\n"
             "                %%mt    Maximum number of Corvane tasks allowed\n"
             "                %%cpu   Number of CPUs on this machine\n"
             "                %%cm    CustomMetric\n"
             "\n"
             "                %%X     ClusterName\n"
             "\n"
             "                -r category_list\n"
             "\n"
             "                Specifies that a short raw listing consisting of fields\n"
             "                specified in category list be generated for each machine for which\n"
             "                status is requested. The supported categories of -r option are the\n"
             "                same as those associated with the -f option.\n"
             "\n"
             "                hostlist\n"
             "\n"
             "                Is a blank-delimited list of machine names.\n"
             "\n"
             "                NOTE: -C is mutually exclusive from -l, -f, -r, -F, -R, -M, -a options.\n"
             "\n"
             "                NOTE: -l, -f, -r, -F, -R, -M options are mutually exclusive.\n"
             "\n",
             cmdName);
    finish(0);
}

// The list is printed as the caller wrote it; nothing here checks the letter against it. For
// example, 'C' with the list "-l -f" gives "The -C option is not compatible with any of the
// following options: -l -f."
void flagIncompatibility(char letter, const char *list) {
    // Printed before usage() calls useOut(), so the error message goes out under the frame's
    // earlier output setting and only the usage text after it under the new one.
    dprintfx(CMD_MSG, 1, 36,
             "%1$s: 2512-039 The -%2$c option is not compatible with any of the following options: %3$s.\n",
             cmdName, letter, list);
    // Does not return, so the caller needs no code to stop after a conflict.
    usage(1);
}

}  // namespace cvstatus
