/*
 * Builds errors that hold their formatted text and a link to an older error, and checks what comes
 * out when such a chain is explained to a log, into a string or to the standard streams. explain
 * names no printer, so the fixture makes its own printer the process default, with a log in a
 * fresh directory that the tests read back. A chain is held by its newest error, and deleting that
 * one deletes the older ones too. The death tests at the end do without the fixture and judge a
 * child process by what it wrote.
 */
#include "cvapi/base/CvError.h"
#include "cvapi/base/MsgCatalog.h"
#include "catalog_testutil.h"
#include "cvapi/base/Printer.h"
#include "cvapi/base/cvexcept.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// A file that is missing reads as an empty string, just like an empty one.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class CvErrorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cv_error_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        log = dir + "/Log";
        previous = Printer::setDefPrinter(&printer);
        ASSERT_EQ(printer.init_log(log.c_str(), D_ALWAYS, 0, 0), 0);
    }
    void TearDown() override {
        // The default must point away from the member printer before the fixture is destroyed. The
        // catalog belongs to the process too, so it is dropped to keep its texts out of later
        // tests.
        Printer::setDefPrinter(previous);
        MsgCatalog::process().unload();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    std::string dir, log;
    Printer printer;
    Printer *previous = nullptr;
};

// A chain as the library builds it: a cause, wrapped twice.
CvError *make_chain() {
    CvError *cause = new CvError(D_ALWAYS | D_NOHEADER, 1, nullptr, "open %s failed, errno = %d\n",
                                 "/spool/job_queue", 13);
    // With D_NLS the catalog set and message number, 1 and 19, come before the default text.
    // Severity 0 sets this error apart from its two neighbours of severity 1, which the severity
    // test relies on.
    CvError *mid = new CvError(D_NLS | D_NOHEADER, 0, cause, 1, 19,
                               "%1$s: 2512-020 Internal error: %2$s (file: %3$s line: %4$d).\n",
                               "Corv_schedd", "queue", "JobQueue.cpp", 77);
    return new CvError(D_ALWAYS | D_NOHEADER, 1, mid, "%s: Cannot create job queue.\n",
                       "LmDaemon::createJobQueue");
}

TEST_F(CvErrorTest, BuiltLikeAMessage) {
    char arg[] = "transient";
    CvError e(D_NLS | D_NOHEADER | D_STREAM, 131, nullptr, 2, 7, "%2$s then %1$s\n", arg, "x");
    arg[0] = 'T';  // formatted at construction: later changes do not matter
    EXPECT_EQ(e.text(), "x then transient\n");
    EXPECT_EQ(e.flags(), D_NLS | D_NOHEADER | D_STREAM);
    EXPECT_EQ(e.severity(), 131);
    EXPECT_EQ(e.set(), 2);
    EXPECT_EQ(e.number(), 7);
    EXPECT_EQ(e.previous(), nullptr);
    CvError plain(D_ALWAYS, 1, nullptr, "plain %d\n", 5);
    EXPECT_EQ(plain.text(), "plain 5\n");
    EXPECT_EQ(plain.set(), -1);
}

TEST_F(CvErrorTest, CatalogTextWhenPresent) {
    std::string cat = dir + "/corv.cat";
    ASSERT_TRUE(
        testutil::make_catalog(cat, "$quote \"\n$set 19\n65 \"%1$s: virtual address %2$s (catalog).\\n\"\n"));
    ASSERT_EQ(MsgCatalog::process().load(cat.c_str()), 0);
    CvError e(D_NLS | D_NOHEADER, 1, nullptr, 19, 65,
              "%1$s: 2512-946 Unable to create interface for virtual address %2$s on %3$s.\n", "Corv_starter",
              "10.0.0.1", "eth0");
    // The catalog text leaves out %3$s, so "eth0" is passed but not printed.
    EXPECT_EQ(e.text(), "Corv_starter: virtual address 10.0.0.1 (catalog).\n");
}

TEST_F(CvErrorTest, ExplainWritesOldestFirst) {
    CvError *err = make_chain();
    EXPECT_EQ(err->count(), 3);
    err->explain(D_ALWAYS);
    const std::string want =
        "open /spool/job_queue failed, errno = 13\n"
        "Corv_schedd: 2512-020 Internal error: queue (file: JobQueue.cpp line: 77).\n"
        "LmDaemon::createJobQueue: Cannot create job queue.\n";
    EXPECT_EQ(read_file(log), want);
    EXPECT_EQ(std::string(err->explanation().c_str()), want);
    string text("prefix: ");
    err->explain(text);
    EXPECT_EQ(std::string(text.c_str()), "prefix: " + want);
    delete err;  // deletes the whole chain (checked by the leak sanitizer)
}

TEST_F(CvErrorTest, ExplainHonoursCategoryAndSeverity) {
    CvError *err = make_chain();
    err->explain(D_NEGOTIATE);  // category off: nothing
    EXPECT_EQ(read_file(log), "");
    printer.set_debug_flags(D_ALWAYS | D_NEGOTIATE);
    err->explain(0, D_NEGOTIATE);  // only the severity 0 error
    EXPECT_EQ(read_file(log), "Corv_schedd: 2512-020 Internal error: queue (file: JobQueue.cpp line: 77).\n");
    delete err;

    // An error built without D_NOHEADER is explained with the log header.
    CvError h(D_ALWAYS, 1, nullptr, "with header\n");
    h.explain(D_ALWAYS);
    std::string all = read_file(log);
    // rfind starts at the character before the final newline and so finds the one that ends the
    // previous line; the text after it is the last line. Its last 12 characters are "with
    // header\n", and being longer than that shows a header without fixing its form.
    std::string last = all.substr(all.rfind('\n', all.size() - 2) + 1);
    EXPECT_NE(last, "with header\n");
    EXPECT_EQ(last.substr(last.size() - 12), "with header\n");
}

TEST_F(CvErrorTest, ChainJoinsNewerInFront) {
    CvError *a1 = new CvError(D_ALWAYS, 1, nullptr, "a1\n");
    CvError *a2 = new CvError(D_ALWAYS, 1, a1, "a2\n");
    CvError *b1 = new CvError(D_ALWAYS, 1, nullptr, "b1\n");
    CvError *b2 = new CvError(D_ALWAYS, 1, b1, "b2\n");
    // The second adapter's chain goes in front of the first's.
    EXPECT_EQ(b2->chain(a2), b2);
    // The links now run b2, b1, a2, a1, as a2 was hung behind b1. explanation starts at the oldest
    // end, which puts a1 first.
    EXPECT_EQ(b2->count(), 4);
    EXPECT_EQ(b2->explanation(), "a1\na2\nb1\nb2\n");
    EXPECT_EQ(b2->chain(nullptr), b2);
    EXPECT_EQ(b2->chain(b2), b2);  // never a loop
    EXPECT_EQ(b2->count(), 4);

    // unchain cuts behind the head and hands over the rest, b1, a2 and a1. From here there are two
    // chains, each needing its own delete.
    CvError *rest = b2->unchain();
    EXPECT_EQ(rest, b1);
    EXPECT_EQ(b2->count(), 1);
    delete b2;
    EXPECT_EQ(rest->count(), 3);
    delete rest;

    // A very long chain is explained completely and deleted without
    // recursion.
    CvError *longc = nullptr;
    for (int i = 0; i < 10000; ++i) longc = new CvError(D_ALWAYS, 1, longc, "%d\n", i);
    string all = longc->explanation();
    EXPECT_TRUE(all.starts_with("0\n1\n2\n"));
    EXPECT_TRUE(all.ends_with("9998\n9999\n"));
    EXPECT_EQ(longc->count(), 10000);
    delete longc;
}

TEST_F(CvErrorTest, CvErrorPrintsToStdoutOrStderr) {
    CvError *err = make_chain();
    std::string out = dir + "/out", errf = dir + "/err";
    // Text buffered earlier must go to the real outputs, not into the files that take their place.
    fflush(stdout);
    fflush(stderr);
    int s1 = dup(1), s2 = dup(2);
    int f1 = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int f2 = open(errf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(f1, 1);
    dup2(f2, 2);
    int n1 = cv_error(err, 1);
    int n2 = cv_error(err->previous()->previous(), 2);
    int n0 = cv_error(nullptr, 1);
    // The real outputs come back before the first EXPECT, so a failure is reported where it can be
    // seen. Nothing flushes stdout here, so cv_error has to have pushed its text out when it
    // returns.
    dup2(s1, 1);
    dup2(s2, 2);
    close(f1);
    close(f2);
    close(s1);
    close(s2);
    EXPECT_EQ(n1, 3);
    EXPECT_EQ(n2, 1);
    EXPECT_EQ(n0, 0);
    EXPECT_EQ(read_file(out), std::string(err->explanation().c_str()));
    EXPECT_EQ(read_file(errf), "open /spool/job_queue failed, errno = 13\n");
    delete err;
}

TEST(CvexceptDeathTest, EndsTheProcessWithTheMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(cvexcept("Step %s is not in queue %s\n", "node7.3.0", "idle"),
                 "Step node7.3.0 is not in queue idle");
    int three = 3;
    // The pattern leaves the line number open but names this source file, so renaming the file
    // breaks the match.
    EXPECT_DEATH(CV_ASSERT(three == 4), "three == 4.*cverror_test.cpp, line [0-9]+");
    CV_ASSERT(three == 3);  // a true condition does nothing
}

TEST(CvexceptDeathTest, MessageReachesTheLogFileToo) {
    // "fast" (fork without exec): the child must see the same temp path.
    GTEST_FLAG_SET(death_test_style, "fast");
    char tmpl[] = "/tmp/cv_except_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string log = std::string(tmpl) + "/Log";
    EXPECT_DEATH(
        {
            Printer::defPrinter()->set_log_file(log.c_str());
            cvexcept("fatal %d", 42);
        },
        "fatal 42");
    std::string text = read_file(log);
    // The format has no newline, yet the log must hold one behind the text.
    EXPECT_NE(text.find("fatal 42\n"), std::string::npos) << text;
    unlink(log.c_str());
    rmdir(tmpl);
}

}  // namespace
