// LocalMailer over the sendmail(1) interface, with the capture program of
// tests/tools standing in for the mail program.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/mail_testutil.h"
#include "tests/support/capture_testutil.h"

#include "cvapi/mail/Mailer.h"
#include "cvapi/process/NetProcess.h"

namespace {

class MailerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-mail.XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("CV_MAIL_CAPTURE_DIR", dir.c_str(), 1);
        unsetenv("CV_MAIL_CAPTURE_STATUS");
        LocalMailer::setProgram((std::string(CV_SOURCE_DIR) + "/tests/tools/capture-mail").c_str());
    }
    void TearDown() override {
        LocalMailer::setProgram(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    // Every captured mail, as text.
    std::vector<std::string> mails() { return testutil::captured_mails(dir); }
    std::string dir;
};

TEST_F(MailerTest, MessageGoesOnStandardInputAndRecipientsAsArguments) {
    LocalMailer m;
    EXPECT_EQ(m.initialize("root, alice  bob", "", "Corvane Problem\n"), 3);
    m.append_line("Cannot access the spool file system, %s, on machine %s.\n", "/var/spool", "node1");
    EXPECT_EQ(m.send(), 0);
    std::vector<std::string> got = mails();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0],
              "ARGS:\n-oi\nroot\nalice\nbob\n--\n"
              "To: root, alice, bob\nSubject: Corvane Problem\n\n"
              "Cannot access the spool file system, /var/spool, on machine node1.\n");
}

// Texts that come from outside (user names, subjects) cannot become options
// of the mail program, nor extra headers.
TEST_F(MailerTest, OptionLikeRecipientsAndHeaderBreaksAreRefused) {
    struct Case {
        const char *recipients;
        const char *subject;
        int kept;
        const char *expect;  // the captured mail, or null: nothing sent
    } cases[] = {
        {"-C/tmp/evil alice", "s", 1, "ARGS:\n-oi\nalice\n--\nTo: alice\nSubject: s\n\n"},
        {"-oQ/tmp", "s", 0, nullptr},
        {"", "s", 0, nullptr},
        {"bob", "hi\nBcc: eve", 1, "ARGS:\n-oi\nbob\n--\nTo: bob\nSubject: hi Bcc: eve\n\n"},
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        LocalMailer m;
        EXPECT_EQ(m.initialize(c.recipients, "", c.subject), c.kept) << c.recipients;
        int rc = m.send();
        std::vector<std::string> got = mails();
        if (c.expect == nullptr) {
            EXPECT_EQ(rc, -1) << c.recipients;
            EXPECT_TRUE(got.empty()) << c.recipients;
        } else {
            EXPECT_EQ(rc, 0) << c.recipients;
            ASSERT_EQ(got.size(), 1u) << c.recipients;
            EXPECT_EQ(got[0], c.expect);
        }
    }
}

// The log says what went wrong in words: the program's exit code, or that
// the program could not be run at all (never a raw wait status).
TEST_F(MailerTest, AFailingOrMissingProgramIsReported) {
    testutil::LogCapture log(D_ALWAYS);
    setenv("CV_MAIL_CAPTURE_STATUS", "75", 1);
    LocalMailer m;
    m.initialize("root", "", "x");
    EXPECT_EQ(m.send(), -1);
    EXPECT_TRUE(log.saw("did not take the mail \"x\" (it exited with 75)"));
    unsetenv("CV_MAIL_CAPTURE_STATUS");
    // A program that is not there: said so, not as a raw wait status.
    LocalMailer::setProgram((dir + "/no-such-program").c_str());
    EXPECT_EQ(m.send(), -1);
    EXPECT_TRUE(log.saw("the mail program " + dir + "/no-such-program could not be run (it was not found)"));
    LocalMailer::setProgram(dir.c_str());
    EXPECT_EQ(m.send(), -1);
    EXPECT_TRUE(log.saw("the mail program " + dir + " could not be run (Permission denied)"));
    EXPECT_FALSE(log.saw("status 32512"));
}

// The tail of a log in an administrators' mail: the last lines, read from
// the file itself, framed; a log that cannot be read (missing, not a
// regular file) is named in the mail instead, which still goes out.
TEST_F(MailerTest, TheTailOfTheLogGoesIntoTheMail) {
    auto numbered = [](int from, int to) {
        std::string t;
        for (int i = from; i <= to; ++i) t += "line " + std::to_string(i) + "\n";
        return t;
    };
    const std::string big(3 * CvNetProcess::TAIL_LOG_BYTES, 'x');
    struct Case {
        const char *what;
        std::string log;  // the log's contents
        int lines;
        std::string tail;  // the lines expected between the frames
    } cases[] = {
        {"short", numbered(1, 5), 20, numbered(1, 5)},
        {"long", numbered(1, 45), 20, numbered(26, 45)},
        {"three", numbered(1, 45), 3, numbered(43, 45)},
        {"no last line end", "a\nb\nc", 2, "b\nc\n"},
        {"empty", "", 20, ""},
        // A log larger than the part read: a line cut by the limit is left
        // out, the last lines still come.
        {"huge", big + "\n" + numbered(1, 3), 20, numbered(1, 3)},
    };
    const std::string log = dir + "/ScheddLog";
    for (const Case &c : cases) {
        std::ofstream(log, std::ios::trunc) << c.log;
        LocalMailer m;
        m.initialize("root", "", "Corvane Problem\n");
        m.append_line("Something failed.\n\n");
        EXPECT_EQ(CvNetProcess::tailLogIntoMail(m, c.lines, log.c_str()), 0) << c.what;
        const std::string n = std::to_string(c.lines);
        EXPECT_EQ(std::string(m.body().chars()),
                  "Something failed.\n\n***** The last " + n + " lines of the \"" + log +
                      "\" logfile follow: *****\n\n" + c.tail + "\n ***** End of the last " + n +
                      " lines of the \"" + log + "\" logfile *****\n\n")
            << c.what;
    }

    // Missing, a FIFO (never waited on), a directory.
    for (int kind = 0; kind < 3; ++kind) {
        TearDown();
        SetUp();
        std::string path = dir + "/missing";
        if (kind == 1) {
            path = dir + "/fifo";
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else if (kind == 2) {
            path = dir;
        }
        LocalMailer m;
        m.initialize("root", "", "Corvane Problem\n");
        EXPECT_EQ(CvNetProcess::tailLogIntoMail(m, 20, path.c_str()), -1) << path;
        EXPECT_EQ(std::string(m.body().chars()), "Can't open " + path + "\n");
        EXPECT_EQ(m.send(), 0);
        std::vector<std::string> got = mails();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_NE(got[0].find("Can't open " + path + "\n"), std::string::npos);
    }
}

}  // namespace
