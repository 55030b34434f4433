// The execution daemon's housekeeping services: the configuration error
// number kept per thread, the energy existence test, the performance data
// answer with its counters, and the kernel-extension mail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/capture_testutil.h"
#include "tests/support/mail_testutil.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/mail/Mailer.h"
#include "cvapi/model/PerfData.h"
#include "cvapi/process/TransActionCounter.h"
#include "cvapi/streams/CvMemStream.h"
#include "startd/core/Startd.h"

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the chosen name over the six X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char t[] = "/tmp/cvhousekeepXXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() {
        // A removal that fails is passed over: the result is tested, but the test that used the
        // directory does not fail for it.
        if (std::system(("rm -rf " + path).c_str()) != 0) {
        }
    }
};

TEST(StartdHousekeeping, TheConfigurationErrorNumberIsEachThreadsOwn) {
    Startd daemon(1);
    // A thread that has stored nothing yet reads -1. The new thread below has to see the same -1,
    // although this one has stored 5 by then.
    EXPECT_EQ(daemon.cfgErrno(), -1);
    daemon.cfgErrno(5);
    int other_before = 0, other_after = 0;
    std::thread t([&] {
        other_before = daemon.cfgErrno();
        daemon.cfgErrno(7);
        other_after = daemon.cfgErrno();
    });
    // The two results are plain ints written by the other thread. They may be read only after the
    // join, which orders its writes before the checks.
    t.join();
    EXPECT_EQ(other_before, -1);
    EXPECT_EQ(other_after, 7);
    EXPECT_EQ(daemon.cfgErrno(), 5);
}

TEST(StartdHousekeeping, StatFileTellsFoundMissingAndFailed) {
    TempDir d;
    const std::string file = d.path + "/power";
    // The stream is a temporary that closes at the end of the statement, so the file exists in
    // full before it is asked about. The last case uses it as if it were a directory: that stat
    // fails with errno 20, ENOTDIR on Linux, and gives -1, while a name that is merely absent
    // gives 0.
    std::ofstream(file) << "1\n";
    testutil::LogCapture log(D_ALWAYS | D_STARTD, true);
    Startd daemon(1);
    struct Case {
        std::string path;
        int rc;
        const char *line;
    } cases[] = {
        {d.path, 1, nullptr},
        {file, 1, nullptr},
        {d.path + "/missing", 0, "ENERGY: Can't find directory or file "},
        {file + "/below", -1, "ENERGY: stat for filepath failed, rc = -1, errno = 20"},
    };
    for (const Case &c : cases) {
        // The capture keeps the lines of the earlier cases, so a case compares the count before
        // and after its own call. Cases without a line check the return value alone.
        const int before = c.line ? log.count(c.line) : 0;
        EXPECT_EQ(daemon.stat_file(c.path.c_str()), c.rc) << c.path;
        if (c.line) {
            EXPECT_EQ(log.count(c.line), before + 1) << c.path;
        }
    }
    log.restore();
}

// The record holds the job counters in the order of their codes and the
// daemon's transaction counts; with no step running every state count is 0.
TEST(StartdHousekeeping, PerformanceDataCarriesTheCountersInOrder) {
    Startd daemon(1);
    const int codes[] = {1, 11, 11, 13, 13, 13, 15, 12, 5, 5, 7};
    for (int c : codes) daemon.incrJobCount(c);
    // This counter belongs to the whole process and other tests may have raised it. The checks
    // below therefore compare with its present values, or ask for at least 1, and expect no fixed
    // numbers.
    TransActionCounter &tc = TransActionCounter::processCounter();
    tc.incrData(TransActionCounter::FAILED_INBOUND);
    CvMemStream out;
    ASSERT_EQ(daemon.performanceDataRequest(out), 1);
    CvMemStream in(out.data(), out.size());
    in.decode();
    StartdPerfData got;
    ASSERT_EQ(got.decode(in), 1);
    // Nothing may be left over: a field written by the daemon but not read by the record's decode
    // would show here.
    EXPECT_EQ(in.remaining(), 0u);
    // The counts follow from how often a code is given above: 13 three times makes the 3, 11 and 5
    // twice make the 2s. They add up to ten for eleven calls, so one code given once has no place
    // here.
    const int want[StartdPerfData::JOB_COUNTERS] = {1, 2, 3, 1, 1, 2};
    for (int i = 0; i < StartdPerfData::JOB_COUNTERS; ++i) EXPECT_EQ(got.jobCounters[i], want[i]) << i;
    EXPECT_EQ(got.currentSteps, 0);
    for (int n : got.stepsByState) EXPECT_EQ(n, 0);
    // The record's order is not that of the counter's kinds: 4 and 5 come before 2 and 3, so
    // txCounts[2] is compared with kind 4 and txCounts[5] with kind 3.
    const int kinds[] = {0, 1, 4, 5, 2, 3};
    for (int i = 0; i < StartdPerfData::TX_COUNTS; ++i)
        EXPECT_EQ(got.txCounts[i], static_cast<int>(tc.getCount(kinds[i]))) << i;
    EXPECT_GE(got.txCounts[5], 1);
}

TEST(StartdHousekeeping, StepsAreCountedByEachStateBit) {
    StartdPerfData d;
    d.countStep(2);
    // A step with two bits set is one step but counts in both states: three calls make
    // currentSteps 3, while the state counts add up to 4.
    d.countStep(2 | 16);
    // 16384 is bit 14 and yet lands in slot 8, so a slot number is not simply the bit number.
    d.countStep(16384);
    EXPECT_EQ(d.currentSteps, 3);
    EXPECT_EQ(d.stepsByState[1], 2);  // running
    EXPECT_EQ(d.stepsByState[4], 1);  // suspended
    EXPECT_EQ(d.stepsByState[8], 1);  // terminating
    EXPECT_EQ(d.stepsByState[0], 0);
}

TEST(StartdHousekeeping, TheKernelExtensionMailGoesToTheAdministrators) {
    TempDir d;
    const std::string conf = d.path + "/corv.conf";
    std::ofstream(conf) << "ADMIN_FILE = corv.admin\nLOG = " << d.path << "\nCORV_ADMIN = ops root\n";
    std::ofstream(d.path + "/corv.admin")
        << "default: type = class\ndefault: type = user\ndefault: type = group\ndefault: type = machine\n";
    string why;
    ASSERT_EQ(CvConfigTree::read(conf.c_str(), &why), 0) << why.chars();
    const std::string mail = d.path + "/mail";
    mkdir(mail.c_str(), 0700);
    setenv("CV_MAIL_CAPTURE_DIR", mail.c_str(), 1);
    // The program and the variable are settings of the whole process. Both are undone right after
    // the mail is sent, before the checks, so that a failed ASSERT cannot leave them behind for
    // later tests.
    LocalMailer::setProgram((std::string(CV_SOURCE_DIR) + "/tests/tools/capture-mail").c_str());
    Startd daemon(1);
    daemon.KE_ErrorMail();
    LocalMailer::setProgram(nullptr);
    unsetenv("CV_MAIL_CAPTURE_DIR");
    std::vector<std::string> got = testutil::captured_mails(mail);
    ASSERT_EQ(got.size(), 1u);
    // The two names of CORV_ADMIN arrive as separate arguments, between the option and the closing
    // double dash.
    EXPECT_NE(got[0].find("ARGS:\n-oi\nops\nroot\n--\n"), std::string::npos) << got[0];
    EXPECT_NE(got[0].find("Subject: Corvane KE Problem\n"), std::string::npos) << got[0];
    EXPECT_NE(
        got[0].find("A different version of the Kernel Extension was detected.  You will need to reboot the "
                    "node,\""),
        std::string::npos)
        << got[0];
}

}  // namespace
