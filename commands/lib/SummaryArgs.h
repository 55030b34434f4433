// cvsummary's command line turned into the settings of the library's
// summary calls (cvapi/api/CvSummary.h).
#ifndef COMMANDS_LIB_SUMMARYARGS_H
#define COMMANDS_LIB_SUMMARYARGS_H

#include <vector>

#include "cvapi/base/cvstring.h"

struct SummaryArgs {
    // Copies of the option values (null when the option is absent).
    const char *user = nullptr, *job_class = nullptr, *group = nullptr, *unixgroup = nullptr, *job = nullptr,
               *allocated = nullptr;
    string allocated_full;  // the -a value with the local domain
    int extended = 2;       // -x adds 1
    int long_flag = 0;
    int report_flags = 0;          // 0 at the end becomes 2 (resource)
    int section_flags = 0;         // 0 at the end becomes 15
    int limits[4] = {0, 0, 0, 0};  // first and last queue date, first and last completion date
    std::vector<string> files;     // the words after the options
    ~SummaryArgs();
};

enum {
    SUMMARY_ARGS_OK = 0,
    SUMMARY_ARGS_VERSION,  // -v
    SUMMARY_ARGS_HELP,     // -H
    SUMMARY_ARGS_USAGE,    // the short usage is due, exit 1
    SUMMARY_ARGS_FAILED    // a message was printed (after the short usage where one is due), exit 1
};

// The -r and -d words (without regard to case): their bits, or -1.
int summary_report_bits(const char *word);
int summary_section_bits(const char *word);

// Reads the options (getopt "H?vxlg:G:u:c:a:j:r:d:e:s:", stopping at the
// first word that is not an option) into args. The messages of bad -r, -d
// and date values are printed here (with the short usage where it is due).
int summary_parse_args(int argc, char **argv, SummaryArgs &args);

#endif
