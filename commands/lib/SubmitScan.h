// cvsubmit's reading of its command line (the options are read by hand:
// only the second character of an option word counts).
#ifndef COMMANDS_LIB_SUBMITSCAN_H
#define COMMANDS_LIB_SUBMITSCAN_H

#include <string>

namespace cvsubmit {

enum ScanAction {
    SCAN_SUBMIT,      // go on and submit
    SCAN_VERSION,     // print the version line, exit 0
    SCAN_LONG_USAGE,  // long usage, exit 0
    SCAN_SHORT_USAGE  // short usage, exit with `exit_code`
};

struct ScanResult {
    ScanAction action = SCAN_SUBMIT;
    int exit_code = 0;
    bool quiet = false, dump = false, scale_across = false, wait = false, use_stdin = false, cluster = false;
    std::string file;          // the job command file named on the line
    std::string cluster_list;  // "CV_CLUSTER_LIST=" and each name with one blank, with -X
};

// Reads argv[1] .. argv[argc - 1].
ScanResult scan(int argc, char **argv);

}  // namespace cvsubmit

#endif
