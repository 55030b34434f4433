// cvsummary's command line (see SummaryArgs.h).
#include "commands/lib/SummaryArgs.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdFrame.h"
#include "cvapi/api/CvSummary.h"

namespace {

// Parses the summary command's options into a SummaryArgs that the caller passes in, and returns a
// code telling it to go on, show help or version, or stop. Report and section words are looked up
// in tables and their bits are combined over repeated options. Date options may take further words
// from argv by moving getopt's own index. Defaults are filled in after the option loop, and the
// words left over become the files.
struct Word {
    const char *word;
    int bits;
};

// Combined words are sums of the single bits: throughput is 4 + 8 + 16 = 28, and all is 31. A new
// bit must be added to "all" as well.
const Word kReports[] = {{"all", 31},          {"resource", 2},       {"throughput", 28},
                         {"avgthroughput", 4}, {"minthroughput", 16}, {"maxthroughput", 8},
                         {"numeric", 1}};
const Word kSections[] = {{"all", 2047},  {"user", 1},       {"group", 2},     {"class", 4},
                          {"account", 8}, {"unixgroup", 16}, {"day", 32},      {"week", 64},
                          {"month", 128}, {"jobid", 256},    {"jobname", 512}, {"allocated", 1024}};

// Case is ignored. A null or unknown word gives -1, which no table entry uses, so callers test for
// a negative value.
template <size_t N>
int bits_of(const Word (&table)[N], const char *word) {
    for (const Word &w : table)
        if (word && strcasecmp(w.word, word) == 0) return w.bits;
    return -1;
}

// The slot owns a malloc'd copy, so it must hold null or an earlier copy on entry. When an option
// is repeated, the last value wins.
void keep(const char *&slot, const char *value) {
    free(const_cast<char *>(slot));
    slot = strdup(value);
}

// One date of a range into limit: 0 for "all", else the converted date.
// SUMMARY_ARGS_OK or SUMMARY_ARGS_USAGE (the message printed).
int read_date(const char *word, const char *start_text, int &limit) {
    // Unlike the report and section words, "all" must be in lower case here.
    if (strcmp(word, "all") == 0) {
        limit = 0;
        return SUMMARY_ARGS_OK;
    }
    string datetime = start_text;
    if (get_start_date(word, word, "date", datetime, cmdName) != 0) return SUMMARY_ARGS_USAGE;
    int t = time_cvt(datetime, "date", cmdName);
    if (t < 0) {
        dprintfx(CMD_MSG, 16, 81,
                 "%1$s: 2512-125 Unable to convert \"%2$s = %3$s\" to a valid date/time format.\n", cmdName,
                 "date", datetime.chars());
        return SUMMARY_ARGS_USAGE;
    }
    limit = t;
    return SUMMARY_ARGS_OK;
}

// -s (index 0) or -e (index 2) with its first date in optarg; a following
// "to" and the last date are taken from argv.
int read_range(int argc, char **argv, int index, int *limits) {
    int rc = read_date(optarg, "000000000000", limits[index]);
    if (rc != SUMMARY_ARGS_OK) return rc;
    // The option string's leading "+" makes getopt stop at the first plain word, so "to" and its
    // date must be stepped over here for later options to be read. Without "to", the range's
    // second limit is left as it was.
    if (optind < argc && strcmp(argv[optind], "to") == 0) {
        ++optind;
        if (optind >= argc || !argv[optind][0]) {
            dprintfx(CMD_MSG, 16, 5, "%1$s: 2512-312 Missing date for -s or -e flag\n", cmdName);
            return SUMMARY_ARGS_USAGE;
        }
        const char *last = argv[optind++];
        rc = read_date(last, "000000235959", limits[index + 1]);
        if (rc != SUMMARY_ARGS_OK) return rc;
        // A last date of "all" is stored as 0 and would compare below any first date, so it is
        // exempt from the order check.
        if (limits[index] > limits[index + 1] && limits[index + 1] != 0) {
            dprintfx(CMD_MSG, 16, 6, "%1$s: 2512-313 The date range specified is not valid.\n", cmdName);
            return SUMMARY_ARGS_USAGE;
        }
    }
    return SUMMARY_ARGS_OK;
}

}  // namespace

// Has to name each slot that keep() fills; free accepts null for a slot that is still empty.
SummaryArgs::~SummaryArgs() {
    for (const char *p : {user, job_class, group, unixgroup, job, allocated}) free(const_cast<char *>(p));
}

int summary_report_bits(const char *word) { return bits_of(kReports, word); }
int summary_section_bits(const char *word) { return bits_of(kSections, word); }

int summary_parse_args(int argc, char **argv, SummaryArgs &args) {
    // These are getopt's globals; resetting the index to 1 starts the scan at the first argument
    // even if getopt ran before.
    opterr = 0;  // an unknown letter gets the usage, not getopt's own line
    optind = 1;
    for (int c; (c = getopt(argc, argv, "+H?vxlg:G:u:c:a:j:r:d:e:s:")) != -1;) {
        switch (c) {
            case 'H':
                // Help and version end the parse at once, so a bad option further left is reported
                // first and words to the right are not looked at.
                return SUMMARY_ARGS_HELP;
            case 'v':
                return SUMMARY_ARGS_VERSION;
            case 'x':
                args.extended |= 1;
                break;
            case 'l':
                args.long_flag = 1;
                break;
            case 'u':
                keep(args.user, optarg);
                break;
            case 'c':
                keep(args.job_class, optarg);
                break;
            case 'g':
                keep(args.group, optarg);
                break;
            case 'G':
                keep(args.unixgroup, optarg);
                break;
            case 'j':
                keep(args.job, optarg);
                break;
            case 'a': {
                keep(args.allocated, optarg);
                char domain[64];
                getDomain(domain, sizeof domain);
                args.allocated_full = optarg;
                // The typed name is kept as it is, and the full name gets the domain only if it
                // has no dot: "n1" with domain "d.e" becomes "n1.d.e".
                if (domain[0] && !strchr(optarg, '.')) args.allocated_full += string(".") + domain;
                break;
            }
            case 'r': {
                int b = summary_report_bits(optarg);
                if (b < 0) {
                    dprintfx(
                        CMD_MSG, 16, 4,
                        "%1$s: 2512-311 %2$s is not a valid option for the -r flag.\nValid options are: all, "
                        "resource, throughput, avgthroughput,\n minthroughput, maxthroughput, numeric.\n",
                        cmdName, optarg);
                    return SUMMARY_ARGS_FAILED;
                }
                // Bits add up: "-r resource -r numeric" gives 2 | 1 = 3.
                args.report_flags |= b;
                break;
            }
            case 'd': {
                int b = summary_section_bits(optarg);
                if (b < 0) {
                    dprintfx(
                        CMD_MSG, 16, 7,
                        "%1$s: 2512-318 %2$s is not a valid option for the -d flag.\nValid options are: all, "
                        "user, "
                        "group, class, account, unixgroup, day, week,\n month, jobid, jobname, allocated.\n",
                        cmdName, optarg);
                    return SUMMARY_ARGS_FAILED;
                }
                args.section_flags |= b;
                break;
            }
            case 's':
            case 'e': {
                // -s fills limits 0 and 1, -e fills 2 and 3.
                int rc = read_range(argc, argv, c == 's' ? 0 : 2, args.limits);
                if (rc != SUMMARY_ARGS_OK) return rc;
                break;
            }
            default:
                return SUMMARY_ARGS_USAGE;  // an unknown letter, or a value missing
        }
    }
    // Defaults apply only when no word was given, so "-r numeric" leaves 1 without the resource
    // bit. The section default 15 is user, group, class and account (1 + 2 + 4 + 8).
    if (args.report_flags == 0) args.report_flags = 2;
    if (args.section_flags == 0) args.section_flags = 15;
    // An empty first word means no files are taken, even if more words follow.
    if (optind < argc && argv[optind][0])
        for (int i = optind; i < argc; ++i) args.files.push_back(string(argv[i]));
    return SUMMARY_ARGS_OK;
}
