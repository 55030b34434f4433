// cvsubmit's command line (see SubmitScan.h).
#include "commands/lib/SubmitScan.h"

#include <cstring>
#include <vector>

namespace cvsubmit {

namespace {

// Reads the submit command line by hand in two passes and returns the action, flags, job file and
// cluster list in one result. The first pass looks only for the words that ask for the version or
// a usage, so they win over errors elsewhere on the line. The second pass takes flags and one file
// name until -X, whose cluster list ends the parse. A line that names neither a file nor standard
// input gets the short usage.
bool is_option(const char *w) { return w[0] == '-'; }

// "-" alone, or "-" followed by a blank or a newline.
bool is_stdin_word(const char *w) { return w[0] == '-' && (w[1] == '\0' || w[1] == ' ' || w[1] == '\n'); }

// Builds a fresh result, so flags gathered before the error are dropped.
ScanResult usage(int code) {
    ScanResult r;
    r.action = SCAN_SHORT_USAGE;
    r.exit_code = code;
    return r;
}

}  // namespace

ScanResult scan(int argc, char **argv) {
    // Pre-scan: -v, -H, -? anywhere; "-p" hides the word after it.
    for (int i = 1; i < argc; ++i) {
        const char *w = argv[i];
        // Only the first two characters are compared, so "-version" counts too; the leftmost match
        // of the three wins.
        if (strncmp(w, "-v", 2) == 0) {
            ScanResult r;
            r.action = SCAN_VERSION;
            return r;
        }
        if (strncmp(w, "-H", 2) == 0) {
            ScanResult r;
            r.action = SCAN_LONG_USAGE;
            return r;
        }
        if (strncmp(w, "-?", 2) == 0) return usage(0);
        if (strcmp(w, "-p") == 0) ++i;
    }
    // Tested after the first pass, so -v among ten words still gives the version.
    if (argc - 1 > 9) return usage(1);

    ScanResult r;
    bool have_file = false;
    for (int i = 1; i < argc; ++i) {
        const char *w = argv[i];
        // An empty word is no option either and counts as the file name.
        if (!is_option(w)) {
            if (have_file) return usage(1);
            r.file = w;
            have_file = true;
            continue;
        }
        // Must precede the switch, where a lone "-" would reach the default case and end in the
        // usage.
        if (is_stdin_word(w)) {
            r.use_stdin = true;
            continue;
        }
        switch (w[1]) {
            case 'P':
                r.dump = true;
                continue;
            case 'S':
                r.scale_across = true;
                continue;
            case 'q':
                r.quiet = true;
                continue;
            case 's':
                r.wait = true;
                continue;
            case 'X':
                break;
            default:
                return usage(1);
        }
        // -X: the cluster list ends the parse.
        r.cluster = true;
        r.cluster_list = "CV_CLUSTER_LIST=";
        // With -X the file has to follow the clusters, so one named earlier is refused.
        if (have_file) return usage(1);
        std::vector<std::string> clusters;
        int next = i + 1;
        if (next >= argc) return usage(0);
        // The option after -X is not read and the list stays empty; only a "-" earlier on the line
        // then passes the final check.
        if (is_option(argv[next])) break;
        // A single last word is a cluster, not a file, so standard input must have been chosen
        // before -X.
        if (next == argc - 1) {
            clusters.push_back(argv[next]);
        } else {
            std::vector<std::string> collected{argv[next]};
            for (int k = next + 1; k < argc; ++k) {
                const char *x = argv[k];
                // The last plain word is the job file: "-X a b job" gives clusters a and b and
                // file job.
                if (k == argc - 1 && !is_option(x)) {
                    clusters = collected;
                    r.file = x;
                    have_file = true;
                    collected.clear();
                    break;
                }
                if (is_option(x)) {
                    if (is_stdin_word(x)) {
                        r.use_stdin = true;
                        clusters = collected;
                    } else if (x[1] == 'q' || x[1] == 'P') {
                        (x[1] == 'q' ? r.quiet : r.dump) = true;
                        // The word before -q or -P is the file only if a cluster remains: "-X a
                        // job -q" gives cluster a and file job, while "-X a -q" names no file.
                        // Words after this option are not read.
                        if (collected.size() >= 2) {
                            r.file = collected.back();
                            have_file = true;
                            collected.pop_back();
                        }
                        clusters = collected;
                    } else {
                        return usage(1);
                    }
                    collected.clear();
                    break;
                }
                collected.push_back(x);
            }
            if (!collected.empty()) clusters = collected;
        }
        for (const std::string &c : clusters) r.cluster_list += c + " ";
        break;
    }
    if (!have_file && !r.use_stdin) return usage(1);
    return r;
}

}  // namespace cvsubmit
