// cvsummary's command line: the word tables, the date ranges with "to",
// and what is left for history files.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "commands/lib/CmdFrame.h"
#include "commands/lib/SummaryArgs.h"
#include "tests/support/capture_testutil.h"

namespace {

// Feeds whole command lines to summary_parse_args and checks the return code, the filled argument
// object and the printed messages. parse() sets the global command name, starts a log capture and
// then runs the parser, so that whatever it prints ends up in the returned record. The tests
// compare that record with tables of expected flags, time limits and left-over words. Expected
// times are built with local_time(), in the time zone of the machine that runs the test.
struct Parsed {
    int rc;
    // Made with new in parse() and deleted by the test once its checks are done, for refused
    // command lines too.
    SummaryArgs *args;
    std::string printed;
};

Parsed parse(std::vector<std::string> words) {
    cmdName = "cvsummary";
    words.insert(words.begin(), "cvsummary");
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    // The capture has to exist before the parser runs, or the messages would be missed.
    testutil::LogCapture cap(D_ALWAYS, true);
    Parsed p;
    p.args = new SummaryArgs();
    // argv ends in a null pointer that is not an argument, hence the size less one.
    p.rc = summary_parse_args(int(argv.size() - 1), argv.data(), *p.args);
    p.printed = cap.text();
    return p;
}

// struct tm counts years from 1900 and months from 0, so 2024, 3, 5 is stored as 124, 2, 5.
int local_time(int y, int mo, int d, int h, int mi, int s) {
    struct tm tm = {};
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
    // A negative value lets mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    return int(mktime(&tm));
}

TEST(SummaryArgs, ReportAndSectionWords) {
    // The first row shows the defaults, 2 and 15. Words given with a flag replace its default and
    // add up among themselves: week and allocated give 64 + 1024 = 1088, with none of the bits of
    // 15 left. Case does not matter, as ALL and Resource show.
    struct Case {
        std::vector<std::string> words;
        int report, section;
    } cases[] = {
        {{}, 2, 15},
        {{"-r", "throughput", "-r", "numeric"}, 29, 15},
        {{"-d", "ALL"}, 2, 2047},
        {{"-r", "Resource", "-d", "week", "-d", "allocated"}, 2, 64 | 1024},
        {{"-r", "all", "-d", "jobname"}, 31, 512},
    };
    for (const Case &c : cases) {
        Parsed p = parse(c.words);
        EXPECT_EQ(p.rc, SUMMARY_ARGS_OK);
        EXPECT_EQ(p.args->report_flags, c.report);
        EXPECT_EQ(p.args->section_flags, c.section);
        delete p.args;
    }
    Parsed bad = parse({"-r", "fast"});
    EXPECT_EQ(bad.rc, SUMMARY_ARGS_FAILED);
    EXPECT_NE(bad.printed.find("2512-311 fast is not a valid option for the -r flag."), std::string::npos);
    delete bad.args;
    bad = parse({"-d", "year"});
    EXPECT_EQ(bad.rc, SUMMARY_ARGS_FAILED);
    EXPECT_NE(bad.printed.find("2512-318 year is not a valid option for the -d flag."), std::string::npos);
    delete bad.args;
}

TEST(SummaryArgs, DateRanges) {
    const int day_start = local_time(2024, 3, 5, 0, 0, 0);
    const int day_end = local_time(2024, 3, 5, 23, 59, 59);
    // limits holds the lower and upper bound of -s, then those of -e; 0 means no bound. A date
    // after "to" stands for its last second, a date before it for its first. Rows that are refused
    // leave limits and files unchecked, and a null message means that the printed text is not
    // looked at.
    struct Case {
        std::vector<std::string> words;
        int rc;
        int limits[4];
        std::vector<std::string> files;
        const char *message;
    } cases[] = {
        // The same day from its first to its last second.
        {{"-s", "03/05/2024", "to", "03/05/2024"}, SUMMARY_ARGS_OK, {day_start, day_end, 0, 0}, {}, nullptr},
        {{"-e", "03/05/24", "to", "03/05/2024"}, SUMMARY_ARGS_OK, {0, 0, day_start, day_end}, {}, nullptr},
        {{"-s", "all", "to", "03/05/2024", "all"}, SUMMARY_ARGS_OK, {0, day_end, 0, 0}, {"all"}, nullptr},
        {{"-s", "03/05/2024", "to", "all"}, SUMMARY_ARGS_OK, {day_start, 0, 0, 0}, {}, nullptr},
        // Without "to" the next word is a history file.
        {{"-e", "03/05/2024", "hist.1"}, SUMMARY_ARGS_OK, {0, 0, day_start, 0}, {"hist.1"}, nullptr},
        {{"-s", "1700000000"}, SUMMARY_ARGS_OK, {1700000000, 0, 0, 0}, {}, nullptr},
        {{"-s", "03/06/2024", "to", "03/05/2024"}, SUMMARY_ARGS_USAGE, {}, {}, "2512-313"},
        {{"-s", "03/05/2024", "to"}, SUMMARY_ARGS_USAGE, {}, {}, "2512-312"},
        {{"-s", "03/05/2024", "to", ""}, SUMMARY_ARGS_USAGE, {}, {}, "2512-312"},
        {{"-s", "02/30/2024"}, SUMMARY_ARGS_USAGE, {}, {}, "2512-125"},
        {{"-s", "3/5/2024x"}, SUMMARY_ARGS_USAGE, {}, {}, "2512-125"},
        {{"-s"}, SUMMARY_ARGS_USAGE, {}, {}, nullptr},
        {{"-q"}, SUMMARY_ARGS_USAGE, {}, {}, nullptr},
    };
    for (const Case &c : cases) {
        Parsed p = parse(c.words);
        std::string what = c.words.empty() ? "" : c.words[0] + " " + (c.words.size() > 1 ? c.words[1] : "");
        EXPECT_EQ(p.rc, c.rc) << what << p.printed;
        if (c.rc == SUMMARY_ARGS_OK) {
            for (int i = 0; i < 4; ++i) EXPECT_EQ(p.args->limits[i], c.limits[i]) << what << " limit " << i;
            // Stops here on a wrong count, so the loop below cannot index past the end of the
            // parsed files.
            ASSERT_EQ(p.args->files.size(), c.files.size()) << what;
            for (size_t i = 0; i < c.files.size(); ++i) EXPECT_EQ(p.args->files[i], c.files[i].c_str());
        }
        if (c.message) {
            EXPECT_NE(p.printed.find(c.message), std::string::npos) << what << p.printed;
        }
        delete p.args;
    }
}

TEST(SummaryArgs, ValuesAreKeptAndRepeatsReplaceThem) {
    Parsed p = parse({"-x", "-u", "alice", "-u", "bob", "-c", "batch", "-G", "staff", "-j", "h.3", "-a",
                      "node01", "f1", "f2"});
    ASSERT_EQ(p.rc, SUMMARY_ARGS_OK);
    EXPECT_STREQ(p.args->user, "bob");
    EXPECT_STREQ(p.args->job_class, "batch");
    EXPECT_STREQ(p.args->unixgroup, "staff");
    EXPECT_STREQ(p.args->job, "h.3");
    EXPECT_STREQ(p.args->allocated, "node01");
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(std::string(p.args->allocated_full.chars()).rfind("node01", 0), 0u);
    EXPECT_EQ(p.args->extended, 3);
    EXPECT_EQ(p.args->long_flag, 0);
    // node01 was taken as the value of -a, so f1 and f2 are what remains.
    ASSERT_EQ(p.args->files.size(), 2u);
    delete p.args;
}

}  // namespace
