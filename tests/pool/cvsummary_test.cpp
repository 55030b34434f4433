// cvsummary over history files written by the library's history writer:
// the reports by section, the selections, the long form, the local history
// file of the configuration, and damaged files.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "../TestUser.h"
#include "CommandRun.h"
#include "tests/support/HistoryJobs.h"
#include "PoolHarness.h"

namespace {

using pool::HistoryStepSpec;

// mktime reads the fields as local time, and tm_isdst = -1 lets it work out daylight saving
// itself. The reports are checked by local calendar day, so a time built as UTC could fall on
// another day in some zones. The fields are offset: 2024, 3, 5 is stored as tm_year 124, tm_mon 2,
// tm_mday 5.
int local_time(int y, int mo, int d, int h, int mi) {
    struct tm tm = {};
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi;
    tm.tm_isdst = -1;
    return int(mktime(&tm));
}

// The line of `text` that begins with `name` followed by a blank, or "".
std::string row(const std::string &text, const std::string &after, const std::string &name) {
    // The search starts at the first occurrence of `after` and runs to the end of the text, not to
    // the end of that section. A missing heading and a missing row both give "". Comparing the
    // name with its trailing blank keeps "bob" from matching a longer name such as "bobby".
    size_t from = text.find(after);
    if (from == std::string::npos) return "";
    std::istringstream in(text.substr(from));
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, name.size() + 1, name + " ") == 0) return line;
    return "";
}

// Splits at runs of blanks, so the checks don't depend on column widths. In a resource report row
// index 0 is the name, 1 the jobs, 2 the steps and 3 the job CPU time. An empty line gives an
// empty vector.
std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
}

// Each test gets its own pool directory and one history file holding both jobs. The jobs stay
// allocated until TearDown because some tests write them, or only the first of them, to further
// files.
class Summary : public ::testing::Test {
  protected:
    void SetUp() override {
        // This only names the local history file. The tests that need it write it themselves as
        // spool/history under the pool directory; the others pass `file` as an argument.
        p.writeConfig("HISTORY = $(SPOOL)/history\n");
        // alice: one job of two steps in batch on 03/05/2024; bob: one step in
        // small on 03/07/2024, and one of his steps never ran.
        jobs.push_back(
            pool::history_job("sub.example.com.1", "alice", local_time(2024, 3, 5, 10, 0),
                              {{"sub.example.com.1.0", "batch", "node01", local_time(2024, 3, 5, 10, 1),
                                local_time(2024, 3, 5, 10, 11), 30},
                               {"sub.example.com.1.1", "batch", "node02", local_time(2024, 3, 5, 10, 3),
                                local_time(2024, 3, 5, 10, 5), 10, "grpA", "acct1"}}));
        // The second step has no machine and a start time of 0, which is how a step that never ran
        // is built here. It has an end time, one minute after the job's submission.
        jobs.push_back(pool::history_job("sub.example.com.2", "bob", local_time(2024, 3, 7, 9, 0),
                                         {{"sub.example.com.2.0", "small", "node02",
                                           local_time(2024, 3, 7, 9, 30), local_time(2024, 3, 7, 9, 40), 60},
                                          {"sub.example.com.2.1", "small", nullptr, 0,
                                           local_time(2024, 3, 7, 9, 1), 0, "No_Group", "", 10}},
                                         "wheel"));
        file = p.dir + "/globalhist.1";
        pool::write_file(file, pool::history_bytes(jobs));
    }
    // The vector holds plain pointers, so the jobs have to be released explicitly.
    void TearDown() override { pool::release_jobs(jobs); }

    pool::CommandResult summary(std::vector<std::string> args) { return pool::run(p, "cvsummary", args); }

    pool::Pool p;
    std::vector<Job *> jobs;
    std::string file;
};

TEST_F(Summary, ReportsEveryJobUnderItsUserAndClass) {
    // Leverage is job CPU divided by starter CPU. For alice that is (30 + 10) / 2 = 20.0, for bob
    // 60 / 1 = 60.0, and for the total 100 / 3 = 33.3, so the total is worked out from the sums
    // and is not an average of the rows.
    pool::CommandResult r = summary({file});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Name, Jobs, Steps, Job Cpu, Starter Cpu, Leverage.
    EXPECT_EQ(words(row(r.out, "Resource report by User", "alice")),
              (std::vector<std::string>{"alice", "1", "2", "00:00:40", "00:00:02", "20.0"}))
        << r.out;
    EXPECT_EQ(words(row(r.out, "Resource report by User", "bob")),
              (std::vector<std::string>{"bob", "1", "2", "00:01:00", "00:00:01", "60.0"}));
    EXPECT_EQ(words(row(r.out, "Resource report by User", "TOTAL")),
              (std::vector<std::string>{"TOTAL", "2", "4", "00:01:40", "00:00:03", "33.3"}));
    EXPECT_EQ(words(row(r.out, "Resource report by Class", "batch"))[2], "2");
    EXPECT_EQ(words(row(r.out, "Resource report by Class", "small"))[1], "1");
    // Only alice's second step carries grpA and acct1, so group and account are counted by step:
    // one step here, though her job has two.
    EXPECT_EQ(words(row(r.out, "Resource report by Group", "grpA"))[2], "1");
    EXPECT_EQ(words(row(r.out, "Resource report by Account", "acct1"))[2], "1");
    // The default sections only.
    EXPECT_EQ(r.out.find("by UnixGroup"), std::string::npos);
    EXPECT_EQ(r.out.find("throughput"), std::string::npos);
}

TEST_F(Summary, SelectionsNarrowTheRecords) {
    // Each selection must keep one user and drop the other, so the values are ones that separate
    // them. node01 ran only alice's first step, for example, while node02 ran steps of both users
    // and could not serve here.
    struct Case {
        std::vector<std::string> args;
        const char *present;
        const char *absent;
    } cases[] = {
        {{"-u", "bob"}, "bob", "alice"},
        {{"-c", "batch"}, "alice", "bob"},
        {{"-G", "wheel"}, "bob", "alice"},
        {{"-a", "node01"}, "alice", "bob"},
        {{"-j", "sub.example.com.2"}, "bob", "alice"},
        {{"-s", "03/05/2024", "to", "03/05/2024"}, "alice", "bob"},
        {{"-s", "03/06/2024", "to", "all"}, "bob", "alice"},
        {{"-e", "03/07/2024"}, "bob", "alice"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        // The file goes last, after the option's own words; a date range takes three of them, as
        // in 03/05/2024 to 03/05/2024. That range covers the whole day, since alice's steps start
        // after 10:00 on it.
        args.push_back(file);
        pool::CommandResult r = summary(args);
        ASSERT_EQ(r.status, 0) << c.args[0] << r.out << r.err;
        EXPECT_NE(row(r.out, "by User", c.present), "") << c.args[0] << r.out;
        EXPECT_EQ(row(r.out, "by User", c.absent), "") << c.args[0] << r.out;
    }
    // With -a node02 alice's second step alone counts for her.
    pool::CommandResult r = summary({"-a", "node02", "-d", "allocated", file});
    ASSERT_EQ(r.status, 0) << r.err;
    // The two steps are sub.example.com.1.1 and sub.example.com.2.0. The selection works on steps,
    // not whole jobs, so node01 gets no row although another step of the same job ran there.
    EXPECT_EQ(words(row(r.out, "Resource report by Allocated", "node02"))[2], "2") << r.out;
    EXPECT_EQ(row(r.out, "Resource report by Allocated", "node01"), "");
}

TEST_F(Summary, ThroughputAndDateSections) {
    // Both -r and -d may be repeated, and the values add up. Naming report types replaces the
    // default ones, which is why no resource report may appear below.
    pool::CommandResult r = summary({"-r", "throughput", "-r", "numeric", "-d", "day", "-d", "month", file});
    ASSERT_EQ(r.status, 0) << r.err;
    // alice's steps waited 60 and 180 seconds and ran 600 and 120.
    EXPECT_EQ(words(row(r.out, "Average throughput by Day", "03/05/2024")),
              (std::vector<std::string>{"03/05/2024", "1", "2", "00:02:00", "00:06:00", "20"}))
        << r.out;
    // Index 3 is the waiting time and index 4 the run time. The averages above are (60 + 180) / 2
    // = 120 and (600 + 120) / 2 = 360 seconds; the maximum wait is 180 and the minimum run 120.
    EXPECT_EQ(words(row(r.out, "Maximum throughput by Day", "03/05/2024"))[3], "00:03:00");
    EXPECT_EQ(words(row(r.out, "Minimum throughput by Day", "03/05/2024"))[4], "00:02:00");
    // bob's step that never ran counts as a step of the resource report only.
    EXPECT_EQ(words(row(r.out, "Average throughput by Day", "03/07/2024"))[2], "1");
    EXPECT_NE(row(r.out, "Average throughput by Month", "03/2024"), "");
    EXPECT_EQ(r.out.find("Resource report"), std::string::npos);
}

TEST_F(Summary, LongFormListsEachRecordAndNoReports) {
    pool::CommandResult r = summary({"-l", "-x", "-u", "alice", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Step Id: sub.example.com.1.0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Step Id: sub.example.com.1.1"), std::string::npos);
    EXPECT_NE(r.out.find("Machine: node02"), std::string::npos);
    // The long form must obey -u as well: no step of bob's job may be listed.
    EXPECT_EQ(r.out.find("sub.example.com.2"), std::string::npos);
    EXPECT_EQ(r.out.find("Resource report"), std::string::npos);
}

TEST_F(Summary, FilesAreSummedAndTheLocalFileIsTheDefault) {
    // The local history file of the configuration.
    pool::write_file(p.dir + "/spool/history", pool::history_bytes({jobs[0]}));
    // With no file argument the command reads the file named by HISTORY, which holds alice's job
    // alone, hence a total of two steps.
    pool::CommandResult r = summary({});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(words(row(r.out, "Resource report by User", "TOTAL"))[2], "2") << r.out;
    r = summary({file, p.dir + "/spool/history"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Jobs are told apart by their id and steps are counted by record, so reading the same job
    // from two files gives 1 job but 2 + 2 = 4 steps.
    EXPECT_EQ(words(row(r.out, "Resource report by User", "alice"))[1], "1");  // one job, seen twice
    EXPECT_EQ(words(row(r.out, "Resource report by User", "alice"))[2], "4");
}

// A user who may not read this machine's history is told whose summary
// it is, beside the reason.
TEST_F(Summary, AUserWhoMayNotReadTheHistoryIsToldWhoseSummaryItIs) {
    const std::string history = p.dir + "/spool/history";
    pool::write_file(history, pool::history_bytes({jobs[0]}));
    // The file is closed to other users while its directory stays open to them, so the refusal
    // comes from the file itself and not from the path to it.
    chmod(history.c_str(), 0600);
    chmod((p.dir + "/spool").c_str(), 0755);
    // The user must exist for both runs below, so it is declared at test scope. The test is
    // skipped where no such user can be had.
    testutil::TestUser u;
    if (!u.ok) GTEST_SKIP() << u.why;
    pool::CommandResult r = pool::run(p, "cvsummary", {}, "", u.name);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("cvsummary: 2512-921 The history file cannot be summarised: "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("cvsummary: This user may not read the history file " + history +
                         ": the summary of this machine's history is for the Corvane administrators and the "
                         "accounts that may read that file.\n"),
              std::string::npos)
        << r.out;
    // A file the user may read but that is damaged says nothing of readers.
    const std::string damaged = p.dir + "/damaged";
    pool::write_file(damaged, "# not a history file\n");
    // Readable by everyone, so the contents are the only reason left for the failure.
    chmod(damaged.c_str(), 0644);
    r = pool::run(p, "cvsummary", {damaged}, "", u.name);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("may not read"), std::string::npos) << r.out;
}

TEST_F(Summary, ADamagedFileFailsWithItsOffsetAndStopsTheCommand) {
    std::string bytes = pool::history_bytes(jobs);
    // The history bytes of the first job alone are the leading part of the bytes of both, so this
    // length is the offset at which bob's first record begins.
    std::string good = pool::history_bytes({jobs[0]});
    std::string damaged = p.dir + "/damaged";
    // alice's two records, then bob's first record cut in its middle.
    pool::write_file(damaged, bytes.substr(0, good.size() + 20));
    pool::CommandResult r = summary({damaged, file});
    EXPECT_EQ(r.status, 1);
    // The offset reported is the start of the damaged record, not the place 20 bytes further on
    // where the data ends.
    EXPECT_NE(r.out.find(damaged + ": damaged history record at byte offset " + std::to_string(good.size())),
              std::string::npos)
        << r.out << r.err;
    // The intact file named second is not summarised, and alice's two good records before the
    // damage produce no report either.
    EXPECT_EQ(r.out.find("Resource report"), std::string::npos);

    r = summary({p.dir + "/missing"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("missing"), std::string::npos) << r.out;
    // Not a history file at all.
    pool::write_file(damaged, "# not a history file\n");
    r = summary({damaged});
    EXPECT_EQ(r.status, 1);
    // Here the very first record is unreadable, so the offset is 0.
    EXPECT_NE(r.out.find("byte offset 0"), std::string::npos) << r.out;
}

}  // namespace
