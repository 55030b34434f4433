// cvsubmit's command line, word by word.
#include "commands/lib/SubmitScan.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Runs the argument scanner on lists of words and compares what it returns with expected rows.
// scan() puts the program name in front of the words and hands them over as a C argument vector.
// One table checks which action is chosen and, for short usage, the exit code; the other checks
// the fields of a scan that ends in a submit.
cvsubmit::ScanResult scan(std::vector<std::string> words) {
    words.insert(words.begin(), "cvsubmit");
    std::vector<char *> argv;
    // The pointers lead into the strings of words, so the vector must be complete by now: a later
    // insert could move them. The strings die when this function returns, so a result that kept
    // pointers into argv would dangle.
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return cvsubmit::scan(static_cast<int>(words.size()), argv.data());
}

TEST(SubmitScanTest, UsageVersionAndExitCodes) {
    using namespace cvsubmit;
    struct Case {
        std::vector<std::string> words;
        ScanAction action;
        int exit;
    } cases[] = {
        {{"-X"}, SCAN_SHORT_USAGE, 0},
        {{"-X", "c1"}, SCAN_SHORT_USAGE, 1},
        {{"-X", "-q", "f"}, SCAN_SHORT_USAGE, 1},
        {{"a", "b"}, SCAN_SHORT_USAGE, 1},
        {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, SCAN_SHORT_USAGE, 1},
        {{"-p", "-v"}, SCAN_SHORT_USAGE, 1},  // -p hides -v, then -p is refused
        {{"f", "-vx"}, SCAN_VERSION, 0},
        {{"-q", "-H"}, SCAN_LONG_USAGE, 0},
        {{"f", "-?"}, SCAN_SHORT_USAGE, 0},
        {{}, SCAN_SHORT_USAGE, 1},
        {{"-q"}, SCAN_SHORT_USAGE, 1},
        {{"-z", "f"}, SCAN_SHORT_USAGE, 1},
        {{"f", "-X", "c1", "g"}, SCAN_SHORT_USAGE, 1},  // -X after the file
        {{"-X", "c1", "c2", "-z"}, SCAN_SHORT_USAGE, 1},
    };
    for (const Case &c : cases) {
        std::string what;
        for (const std::string &w : c.words) what += w + " ";
        SCOPED_TRACE(what);
        ScanResult r = scan(c.words);
        EXPECT_EQ(r.action, c.action);
        // The exit code is compared for short usage alone; the 0 in the version and long usage
        // rows is filler.
        if (c.action == SCAN_SHORT_USAGE) {
            EXPECT_EQ(r.exit_code, c.exit);
        }
    }
}

TEST(SubmitScanTest, WhatIsSubmitted) {
    using namespace cvsubmit;
    // After -X the last plain word becomes the file: c1 c2 -P gives file c2 and cluster c1. With
    // "-" the job comes from standard input, so c1 and c2 both stay clusters.
    struct Case {
        std::vector<std::string> words;
        std::string file, clusters;
        bool quiet, dump, use_stdin, scale, wait;
    } cases[] = {
        {{"f"}, "f", "", false, false, false, false, false},
        {{"-qux", "f"}, "f", "", true, false, false, false, false},
        {{"-X", "c1", "f", "-q"}, "f", "CV_CLUSTER_LIST=c1 ", true, false, false, false, false},
        {{"-X", "c1", "c2", "f"}, "f", "CV_CLUSTER_LIST=c1 c2 ", false, false, false, false, false},
        {{"-X", "c1", "c2", "-"}, "", "CV_CLUSTER_LIST=c1 c2 ", false, false, true, false, false},
        {{"-X", "c1", "c2", "-P"}, "c2", "CV_CLUSTER_LIST=c1 ", false, true, false, false, false},
        {{"-S", "-s", "-P", "f"}, "f", "", false, true, false, true, true},
        {{"f", "-"}, "f", "", false, false, true, false, false},
    };
    for (const Case &c : cases) {
        std::string what;
        for (const std::string &w : c.words) what += w + " ";
        SCOPED_TRACE(what);
        ScanResult r = scan(c.words);
        ASSERT_EQ(r.action, SCAN_SUBMIT);
        EXPECT_EQ(r.file, c.file);
        EXPECT_EQ(r.cluster_list, c.clusters);
        EXPECT_EQ(r.quiet, c.quiet);
        EXPECT_EQ(r.dump, c.dump);
        EXPECT_EQ(r.use_stdin, c.use_stdin);
        EXPECT_EQ(r.scale_across, c.scale);
        EXPECT_EQ(r.wait, c.wait);
    }
}

}  // namespace
