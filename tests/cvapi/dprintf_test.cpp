/*
 * Sends messages through the logging calls and reads back the file, descriptor or string they
 * fill, to fix which messages are written, in what form and in what order. dprintfx names no
 * printer and goes to the process default, so the fixture installs its own printer for a test and
 * puts the former one back. Message texts come from the call or from a catalog, which is also
 * shared by the process and is dropped after a fixture test. The batch tests compare output that
 * is held back and joined with the text that separate calls would print.
 */
#include "cvapi/base/MsgCatalog.h"
#include "tests/support/capture_testutil.h"
#include "catalog_testutil.h"
#include "cvapi/base/Printer.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/base/dprintf.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Called while the printer may still have the file open, so it sees only what has been written
// out, not what a buffered printer holds. A missing file reads as empty.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The newlines are dropped. A last piece without a newline still counts as a line, while a final
// newline adds no empty one.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A temporary directory and a printer made the default for the test; the
// previous default comes back afterwards.
class LogTest : public ::testing::Test {
  protected:
    // No log file is opened here: a test that needs one picks init_log, with its flags, size limit
    // and truncation, or set_log_file, with the name alone.
    void SetUp() override {
        char tmpl[] = "/tmp/cv_dprintf_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        log = dir + "/TestLog";
        previous = Printer::setDefPrinter(&printer);
    }
    void TearDown() override {
        // The printer is a member and goes away with the fixture, so the default has to point
        // elsewhere first.
        Printer::setDefPrinter(previous);
        MsgCatalog::process().unload();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // An ASSERT that fails in here leaves this helper only; the test that called it runs on.
    void write_catalog(const std::string &source) {
        catalog = dir + "/corv.cat";
        ASSERT_TRUE(testutil::make_catalog(catalog, source));
        ASSERT_EQ(MsgCatalog::process().load(catalog.c_str()), 0);
    }

    std::string dir, log, catalog;
    Printer printer;
    Printer *previous = nullptr;
};

// Length of the log header "MM/DD HH:MM:SS.mmm [pid:tid] " at the start of
// `line`; 0 when the line does not start with one.
size_t header_length(const std::string &line) {
    // A 'd' stands for a digit and other characters for themselves. The shape ends at the bracket
    // because the two numbers after it vary in length.
    const char *shape = "dd/dd dd:dd:dd.ddd [";
    size_t i = 0;
    for (; shape[i]; ++i) {
        if (i >= line.size()) return 0;
        if (shape[i] == 'd' ? !isdigit((unsigned char)line[i]) : line[i] != shape[i]) return 0;
    }
    auto digits = [&](size_t &k) {
        size_t b = k;
        while (k < line.size() && isdigit((unsigned char)line[k])) ++k;
        return k > b;
    };
    // Tests the length before it reads the colon, and steps past the colon in the same condition.
    // With "[812:815] " i goes from 20 to 23, 24 and 27, and the result is 29.
    if (!digits(i) || i >= line.size() || line[i++] != ':') return 0;
    // compare accepts a start equal to the length, so a line that ends after the digits gives a
    // mismatch and not an exception.
    if (!digits(i) || line.compare(i, 2, "] ") != 0) return 0;
    return i + 2;
}

// The text after the header; "<no header>" when there is none.
std::string after_header(const std::string &line) {
    size_t n = header_length(line);
    return n ? line.substr(n) : "<no header>";
}

TEST_F(LogTest, HeaderPresentUnlessNoHeader) {
    ASSERT_EQ(printer.init_log(log.c_str(), D_ALWAYS, 0, 0), 0);
    dprintfx(D_ALWAYS, "first %d\n", 1);
    dprintfx(D_ALWAYS | D_NOHEADER, "raw %s\n", "text");
    // No newline is added to a message, so this half and the next make one line: four calls, three
    // lines.
    dprintfx(D_ALWAYS | D_NOHEADER, "first half ");
    dprintfx(D_ALWAYS | D_NOHEADER, "joined\n");
    std::vector<std::string> lines = lines_of(read_file(log));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(after_header(lines[0]), "first 1") << lines[0];
    // The header carries this process id.
    EXPECT_NE(lines[0].find("[" + std::to_string(getpid()) + ":"), std::string::npos);
    EXPECT_EQ(lines[1], "raw text");
    EXPECT_EQ(lines[2], "first half joined");
}

TEST_F(LogTest, OnlyEnabledCategoriesAreWritten) {
    ASSERT_EQ(printer.init_log(log.c_str(), D_ALWAYS | D_LOCKING | D_REFCOUNT, 0, 0), 0);
    const char *bad = reinterpret_cast<const char *>(1);  // crashes if formatted
    // The next four messages must be dropped on their flags alone, before the text is formatted,
    // as reading a string at address 1 would end the test.
    dprintfx(D_FULLDEBUG, "never %s\n", bad);
    dprintfx(D_STREAM | D_NOHEADER, "never %s\n", bad);
    dprintfx(D_NOHEADER | D_TERMLOG | D_NLS, "never %s\n", bad);  // no category at all
    dprintfx(D_NLS | D_MACHINE, 3, 4, "never %1$s\n", bad);
    dprintfx(D_LOCKING | D_NOHEADER, "locking\n");
    dprintfx(D_REFCOUNT | D_NOHEADER, "refcount above 32 bits\n");
    dprintfx(D_FULLDEBUG | D_LOCKING | D_NOHEADER, "any enabled bit\n");
    dprintfx(D_ALWAYS | D_NOHEADER, "always\n");
    EXPECT_EQ(read_file(log), "locking\nrefcount above 32 bits\nany enabled bit\nalways\n");

    struct Case {
        dflags_t flags;
        int set;
    } cases[] = {
        {D_ALWAYS, 1},   {D_LOCKING, 1},         {D_REFCOUNT, 1}, {D_FULLDEBUG, 0},
        {D_NOHEADER, 0}, {D_TERMLOG | D_NLS, 0}, {D_SANDBOX, 0},  {D_FULLDEBUG | D_ALWAYS, 1},
        {0, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(dprintf_flag_is_set(c.flags), c.set) << std::hex << c.flags;

    // Even D_ALWAYS is silent on a disabled printer.
    printer.disablePrint();
    EXPECT_EQ(dprintf_flag_is_set(D_ALWAYS), 0);
    dprintfx(D_ALWAYS, "disabled %s\n", bad);
    printer.enablePrint();
    // Still the four lines from above: the message sent while printing was off is lost, not kept
    // until enablePrint.
    EXPECT_EQ(lines_of(read_file(log)).size(), 4u);
}

TEST_F(LogTest, DebugFlagsFromText) {
    // Words may be parted by blanks or commas, the D_ prefix may be missing and case does not
    // count. Each call replaces the earlier flags, and D_ALWAYS is in the result even for an empty
    // text.
    EXPECT_EQ(printer.set_debug_flags("D_LOCKING fulldebug,D_REFCOUNT  D_SANDBOX"), 0);
    EXPECT_EQ(printer.debug_flags(), D_ALWAYS | D_LOCKING | D_FULLDEBUG | D_REFCOUNT | D_SANDBOX);
    EXPECT_EQ(printer.set_debug_flags("D_XDR D_NO_SUCH_FLAG"), -1);
    EXPECT_EQ(printer.debug_flags(), D_ALWAYS | D_XDR);  // known words applied
    EXPECT_EQ(printer.set_debug_flags(""), 0);
    EXPECT_EQ(printer.debug_flags(), D_ALWAYS);
    EXPECT_EQ(Printer::flag_by_name("D_PERF_DETAIL"), D_PERF_DETAIL);
    EXPECT_EQ(Printer::flag_by_name("schedd"), D_SCHEDD);
    EXPECT_EQ(Printer::flag_by_name("D_"), 0u);
}

TEST_F(LogTest, NlsUsesDefaultTextWithPositionalArguments) {
    ASSERT_EQ(printer.set_log_file(log.c_str()), 0);
    dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 1, 19,
             "%1$s: 2512-020 Internal error: %2$s (file: %3$s line: %4$d).\n", "cvq", "oops", "f.cpp", 12);
    // Arguments used in another order than given.
    dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 1, 1, "%2$s before %1$d\n", 7, "text");
    EXPECT_EQ(read_file(log),
              "cvq: 2512-020 Internal error: oops (file: f.cpp line: 12).\n"
              "text before 7\n");
}

TEST_F(LogTest, NlsUsesCatalogTextOnlyWhenItFits) {
    write_catalog(
        "$ test catalog\n$quote \"\n$set 99\n"
        "1 \"%2$s, then %1$d\\n\"\n"
        "2 \"%1$d %2$d\\n\"\n"  // reads argument 2 as an int: refused
        "3 \"count%n\\n\"\n"    // %n: refused
        "4 \"only %1$s\\n\"\n"  // drops a trailing argument: fine
        "5 \"skip %2$s\\n\"\n"  // leaves a gap: refused
        "6 \"tab\\tand quote \\\"x\\\"\\n\"\n");
    EXPECT_TRUE(MsgCatalog::process().loaded());
    EXPECT_NE(MsgCatalog::process().lookup(99, 6), nullptr);
    // Both a missing number in a known set and a missing set give null, and the printer then falls
    // back to the default text, as message 7 below shows.
    EXPECT_EQ(MsgCatalog::process().lookup(99, 7), nullptr);
    EXPECT_EQ(MsgCatalog::process().lookup(98, 1), nullptr);
    ASSERT_EQ(printer.set_log_file(log.c_str()), 0);
    const dflags_t f = D_ALWAYS | D_NOHEADER | D_NLS;
    dprintfx(f, 99, 1, "default %1$d %2$s\n", 5, "five");
    // Without the check the catalog's %2$d would take the pointer to "five" as an int. The default
    // text tells which types the arguments have, so it is the measure.
    dprintfx(f, 99, 2, "default %1$d %2$s\n", 5, "five");
    dprintfx(f, 99, 3, "default %1$d %2$s\n", 5, "five");
    dprintfx(f, 99, 4, "default %1$s %2$s\n", "a", "b");
    dprintfx(f, 99, 5, "default %1$d %2$s\n", 5, "five");
    dprintfx(f, 99, 6, "default\n");
    dprintfx(f, 99, 7, "not in the catalog %1$s\n", "x");
    EXPECT_EQ(read_file(log),
              "five, then 5\n"
              "default 5 five\n"
              "default 5 five\n"
              "only a\n"
              "default 5 five\n"
              "tab\tand quote \"x\"\n"
              "not in the catalog x\n");
}

// The candidate may read only arguments that the reference describes, with a matching type; order,
// width and precision are free. "%1$-16s|%2$5.2f" fits "%1$s %2$g" since f and g both take a
// double, and "%*d" fits "%d %d" because the star takes an int of its own. "%3$s" alone is
// refused: the C library needs the types of arguments 1 and 2 to reach the third.
TEST(MsgCatalogTest, FormatsCompatible) {
    struct Case {
        const char *candidate, *reference;
        int ok;
    } cases[] = {
        {"%1$s %2$d", "%s %d", 1},
        {"%2$d %1$s", "%1$s %2$d", 1},
        {"%s", "%1$s %2$d", 1},
        {"%1$d", "%1$s", 0},
        {"%1$ld", "%1$d", 0},
        {"%1$lld", "%1$lld", 1},
        {"%1$-16s|%2$5.2f", "%1$s %2$g", 1},
        {"%3$s", "%1$s %2$s %3$s", 0},
        {"%1$s %s", "%1$s %2$s", 0},  // mixed numbering
        {"%n", "%d", 0},
        {"%*d", "%d %d", 1},  // star width reads an int
        {"%*d", "%s %d", 0},
        {"100%% %1$s", "%1$s", 1},
        {"%m %1$s", "%1$s", 1},
        {"%s %s", "%s", 0},  // reads more than given
        {"%1$p", "%1$s", 1},
        {"%q", "%d", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MsgCatalog::formats_compatible(c.candidate, c.reference), c.ok)
            << c.candidate << " vs " << c.reference;
}

TEST_F(LogTest, CatalogFoundThroughEnvironment) {
    ASSERT_TRUE(testutil::make_catalog(dir + "/corv.cat", "$quote \"\n$set 1\n1 \"from catalog\\n\"\n"));
    // CV_CATALOG may name the directory that holds the catalog or the catalog file itself; both
    // forms must lead to the same path.
    setenv("CV_CATALOG", dir.c_str(), 1);
    EXPECT_EQ(std::string(MsgCatalog::locate("corv.cat").c_str()), dir + "/corv.cat");
    EXPECT_TRUE(MsgCatalog::locate("other.cat").empty());
    setenv("CV_CATALOG", (dir + "/corv.cat").c_str(), 1);
    EXPECT_EQ(std::string(MsgCatalog::locate("corv.cat").c_str()), dir + "/corv.cat");
    EXPECT_EQ(printer.catalog("corv.cat", "cvtest", 0), 0);
    // With the variable gone the catalog is no longer found, but the one already loaded stays in
    // use, as the last check shows.
    unsetenv("CV_CATALOG");
    EXPECT_TRUE(MsgCatalog::locate("corv.cat").empty());
    string out;
    EXPECT_EQ(dprintfToBuf(out, D_NOHEADER | D_NLS, 1, 1, "default\n"), "from catalog\n");
}

TEST_F(LogTest, RotatesAtMaximumSize) {
    const long long kMax = 400;
    ASSERT_EQ(printer.init_log(log.c_str(), D_ALWAYS, kMax, 0), 0);
    // 40 messages of 50 bytes: the file must rotate several times.
    for (int i = 0; i < 40; ++i) dprintfx(D_ALWAYS | D_NOHEADER, "message %04d %036d\n", i, 0);
    ASSERT_TRUE(file_exists(log + ".old"));
    std::string cur = read_file(log), old = read_file(log + ".old");
    EXPECT_LE((long long)cur.size(), kMax);
    EXPECT_LE((long long)old.size(), kMax);
    // The two files hold the newest messages, complete and in order.
    std::vector<std::string> lines = lines_of(old + cur);
    ASSERT_FALSE(lines.empty());
    // The two files must hold the end of the sequence, so the number of lines tells where it
    // starts: with 16 lines left, the first is message 24.
    int first = 40 - (int)lines.size();
    for (size_t k = 0; k < lines.size(); ++k) {
        char want[64];
        snprintf(want, sizeof want, "message %04d %036d", first + (int)k, 0);
        EXPECT_EQ(lines[k], want);
    }
    EXPECT_EQ(lines.back().substr(0, 12), "message 0039");

    // Reopening with truncation empties the file; without it appends.
    ASSERT_EQ(printer.init_log(log.c_str(), D_ALWAYS, 0, 1), 0);
    EXPECT_EQ(read_file(log), "");
    dprintfx(D_ALWAYS | D_NOHEADER, "a\n");
    ASSERT_EQ(printer.init_log(log.c_str(), D_ALWAYS, 0, 0), 0);
    dprintfx(D_ALWAYS | D_NOHEADER, "b\n");
    EXPECT_EQ(read_file(log), "a\nb\n");
    EXPECT_EQ(std::string(printer.log_file().c_str()), log);
}

TEST_F(LogTest, DumpingTheHeldMessagesSaysWhatItFound) {
    ASSERT_EQ(printer.init_log(log.c_str(), D_ALWAYS, 0, 1), 0);
    // Unbuffered: every message is in the file already.
    dprintfx(D_ALWAYS | D_NOHEADER, "one\n");
    // -3 tells that the printer is not buffered, -4 that it is but holds nothing, and 0 that held
    // messages were written.
    EXPECT_EQ(printer.dumpLogsToFile(), -3);
    EXPECT_EQ(read_file(log), "one\n");
    printer.set_buffered(4096);
    EXPECT_EQ(printer.dumpLogsToFile(), -4);
    dprintfx(D_ALWAYS | D_NOHEADER, "two\n");
    EXPECT_EQ(read_file(log), "one\n");
    EXPECT_EQ(printer.dumpLogsToFile(), 0);
    EXPECT_EQ(read_file(log), "one\ntwo\n");
    EXPECT_EQ(printer.dumpLogsToFile(), -4);
    printer.set_buffered(0);
}

TEST_F(LogTest, RotationCountsExistingFileSize) {
    // The temporary stream is closed at the end of the statement, so all 91 bytes are on disk when
    // init_log opens the file.
    std::ofstream(log) << std::string(90, 'x') << "\n";
    ASSERT_EQ(printer.init_log(log.c_str(), D_ALWAYS, 100, 0), 0);
    dprintfx(D_ALWAYS | D_NOHEADER, "0123456789\n");  // 91 + 11 > 100
    // The size is checked before writing: the old 91 bytes move aside whole and the message starts
    // a new file.
    EXPECT_EQ(read_file(log), "0123456789\n");
    EXPECT_EQ(read_file(log + ".old").size(), 91u);
}

TEST_F(LogTest, ConcurrentWritersNeverInterleave) {
    ASSERT_EQ(printer.init_log(log.c_str(), D_ALWAYS | D_THREAD, 0, 0), 0);
    const int kThreads = 8, kMessages = 1500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t]() {
            for (int i = 0; i < kMessages; ++i) {
                // Some messages exceed the inline message buffer.
                int pad = (i % 7 == 0) ? 1500 : (i % 50);
                // Each thread pads with its own letter, a to h, so that bytes from another thread
                // would show. Message 7 carries 1500 letters, message 8 only 8 and message 50
                // none.
                dprintfx(D_THREAD, "T%d %d %s|\n", t, i, std::string(pad, 'a' + t).c_str());
            }
        });
    }
    for (std::thread &th : threads) th.join();

    std::vector<std::string> lines = lines_of(read_file(log));
    ASSERT_EQ(lines.size(), (size_t)kThreads * kMessages);
    std::vector<int> next(kThreads, 0);
    for (const std::string &line : lines) {
        std::string body = after_header(line);
        int t = -1, i = -1, used = 0;
        // %n is not counted in the result, hence 2; it leaves in used the offset where the padding
        // starts.
        ASSERT_EQ(sscanf(body.c_str(), "T%d %d %n", &t, &i, &used), 2) << line.substr(0, 120);
        ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 120);
        ASSERT_EQ(i, next[t]) << "thread " << t;  // each thread's lines in order
        int pad = (i % 7 == 0) ? 1500 : (i % 50);
        ASSERT_EQ(body.substr((size_t)used), std::string(pad, 'a' + t) + "|");
        ++next[t];
    }
}

// A child forked while other threads log through the process printer can
// log at once (it never inherits the printer's mutex locked).
TEST_F(LogTest, ForkWhileLogging) {
    Printer *proc = Printer::processPrinter();
    Printer::setDefPrinter(proc);
    ASSERT_EQ(proc->set_log_file(log.c_str()), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&stop]() {
            while (!stop.load()) dprintfx(D_ALWAYS | D_NOHEADER, "parent line\n");
        });
    for (int round = 0; round < 20; ++round) {
        // fork copies only the calling thread. A mutex that a writer held at that moment would
        // stay locked in the child with no thread left to release it, and the child's first
        // message would hang.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(10);  // a deadlock ends the child with SIGALRM
            dprintfx(D_ALWAYS | D_NOHEADER, "child line\n");
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
    }
    stop = true;
    for (std::thread &th : writers) th.join();
    // The process printer outlives the test, so it has to let go of a file whose directory
    // TearDown removes.
    proc->close_log_file();
    std::string text = read_file(log);
    size_t children = 0;
    for (size_t p = text.find("child line\n"); p != std::string::npos; p = text.find("child line\n", p + 1))
        ++children;
    EXPECT_EQ(children, 20u);
}

// Runs `body` with standard error redirected into `path`.
template <typename F>
void with_stderr_to(const std::string &path, F body) {
    fflush(stderr);
    int saved = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
    // An ASSERT that fails inside the body returns from the body only, so standard error is put
    // back all the same.
    body();
    // Flushed again before the switch back, so the body's buffered text still lands in the file.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
}

TEST_F(LogTest, StderrBeforeLogFileAndTermlog) {
    std::string err = dir + "/stderr";
    with_stderr_to(err, [&]() {
        // The process printer writes to standard error until a file is set.
        Printer *proc = Printer::processPrinter();
        Printer::setDefPrinter(proc);
        // Holds only if a test that ran earlier has closed the log it gave this printer, as
        // ForkWhileLogging does.
        EXPECT_TRUE(proc->log_file().empty());
        dprintfx(D_ALWAYS | D_NOHEADER, "to stderr\n");
        Printer::setDefPrinter(&printer);
        // D_TERMLOG copies a log file message to standard error.
        ASSERT_EQ(printer.set_log_file(log.c_str()), 0);
        dprintfx(D_ALWAYS | D_NOHEADER | D_TERMLOG, "both\n");
        dprintfx(D_ALWAYS | D_NOHEADER, "file only\n");
        // Closing the log returns to standard error.
        printer.close_log_file();
        dprintfx(D_ALWAYS | D_NOHEADER, "stderr again\n");
    });
    EXPECT_EQ(read_file(err), "to stderr\nboth\nstderr again\n");
    EXPECT_EQ(read_file(log), "both\nfile only\n");
}

TEST_F(LogTest, DefaultPrinterCanBeSwappedAndSilenced) {
    std::string out = dir + "/out";
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    {
        Printer to_fd(fd, D_ALWAYS);
        EXPECT_EQ(Printer::setDefPrinter(&to_fd), &printer);
        EXPECT_EQ(Printer::defPrinter(), &to_fd);
        dprintfx(D_ALWAYS | D_NOHEADER, "to fd\n");
        // A null default is allowed: the flag test then answers 0 even for D_ALWAYS, and messages
        // are dropped. It also takes to_fd out of use before the block destroys it.
        EXPECT_EQ(Printer::setDefPrinter(nullptr), &to_fd);
        EXPECT_EQ(Printer::defPrinter(), nullptr);
        EXPECT_EQ(dprintf_flag_is_set(D_ALWAYS), 0);
        dprintfx(D_ALWAYS | D_NOHEADER, "nowhere\n");
        Printer::setDefPrinter(&printer);
    }
    // The printer did not close a descriptor it does not own.
    EXPECT_EQ(write(fd, "after\n", 6), 6);
    close(fd);
    EXPECT_EQ(read_file(out), "to fd\nafter\n");
}

TEST_F(LogTest, FailedOpenKeepsOutput) {
    ASSERT_EQ(printer.set_log_file(log.c_str()), 0);
    // A failed open returns -1 and leaves the former log in place, both for a missing directory
    // and for a null name.
    EXPECT_EQ(printer.set_log_file((dir + "/no/such/dir/log").c_str()), -1);
    EXPECT_EQ(printer.set_log_file(nullptr), -1);
    dprintfx(D_ALWAYS | D_NOHEADER, "still here\n");
    EXPECT_EQ(read_file(log), "still here\n");
}

TEST_F(LogTest, DprintfToBuf) {
    string buf("previous text that is replaced");
    // Written whatever categories are enabled.
    dprintfToBuf(buf, D_NOHEADER | D_FULLDEBUG, "Class %s does not allow %d.\n", "small", 3);
    EXPECT_EQ(buf, "Class small does not allow 3.\n");
    dprintfToBuf(buf, D_ALWAYS | D_NOHEADER | D_NLS, 14, 5, "%2$s:%1$s\n", "b", "a");
    EXPECT_EQ(buf, "a:b\n");
    dprintfToBuf(buf, D_ALWAYS, "with header");
    EXPECT_EQ(after_header(buf.chars()), "with header");
    std::string longtext(5000, 'z');
    dprintfToBuf(buf, D_NOHEADER, "%s", longtext.c_str());
    EXPECT_EQ(buf.length(), 5000);
}

// A message formatted as the C library formats it, whether the buffer
// formats it by itself (the plain and numbered %s and %d) or hands it on.
template <class... A>
void formats_as_snprintf(const char *fmt, A... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    // Must be larger than the longest message tried, 3000 + 10 + 3000 characters and the closing
    // null, or snprintf would cut the text to compare with.
    std::vector<char> want(8192);
    snprintf(want.data(), want.size(), fmt, args...);
    string got;
    dprintfToBuf(got, D_NOHEADER, fmt, args...);
#pragma GCC diagnostic pop
    EXPECT_STREQ(got.chars(), want.data()) << "format: " << fmt;
}

TEST(LogBufferFormat, SameTextAsTheCLibrary) {
    // A null text the compiler cannot see (printed "(null)").
    static const char *volatile null_text = nullptr;
    const char *none = null_text;
    const std::string wide(3000, 'w');
    formats_as_snprintf("");
    formats_as_snprintf("no conversion at all\n");
    formats_as_snprintf("100%% sure, %d%%", 7);
    formats_as_snprintf("%s|%s|%s", "a", "", none);
    // The smallest int is written as -2147483647 - 1 because 2147483648 does not fit an int before
    // the minus applies.
    formats_as_snprintf("%d %d %d %d", 0, -1, 2147483647, -2147483647 - 1);
    formats_as_snprintf("%ld %lld %lld", -5L, 9223372036854775807LL, -9223372036854775807LL - 1);
    formats_as_snprintf("===== Job Step %1$s.%2$d.%3$d =====\n", "host", 12, 0);
    formats_as_snprintf("%1$s: %2$lld bytes, %3$s\n", "cvq", -42LL, none);
    formats_as_snprintf("%1$s and then %2$s", wide.c_str(), wide.c_str());
    // Those the C library formats: numbers out of order or used twice,
    // widths, flags, precision, other conversions, plain and numbered mixed.
    formats_as_snprintf("%2$s:%1$s", "b", "a");
    formats_as_snprintf("%1$s %1$s", "twice");
    formats_as_snprintf("[%5d] [%-6s] [%06d] [%.2s]", 42, "ab", -7, "abcdef");
    formats_as_snprintf("%f %c %x %u %lu", 1.5, 'q', 255, 4000000000u, 18000000000000000000UL);
    formats_as_snprintf("%s %2$d", "x", 3);
    formats_as_snprintf("%1$s %%%2$d%%", "pct", 50);
    // Texts and arguments of every short length, where the copy of a piece
    // changes its way (0 to 3, 4 to 7, 8 to 15, 16 to 32, longer).
    for (size_t len = 0; len <= 40; ++len) {
        // The text grows while the argument shrinks, so both pass through every length from 0 to
        // 40, and the number runs from -20 to 20. At len 3 the format is "ttt%s|ttt%dttt" with 37
        // letters and -17.
        const std::string text(len, 't'), arg(40 - len, 'a');
        const std::string fmt = text + "%s|" + text + "%d" + text;
        formats_as_snprintf(fmt.c_str(), arg.c_str(), static_cast<int>(len) - 20);
    }
}

TEST(PrinterBatch, MessagesKeepTheirOrderAndGoOutTogether) {
    testutil::LogCapture cap(D_ALWAYS, true);
    Printer *p = Printer::defPrinter();
    dprintfx(D_ALWAYS | D_NOHEADER, "before\n");
    p->beginBatch();
    dprintfx(D_ALWAYS | D_NOHEADER, "%1$s one\n", "line");
    dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 14, 9, "===== Job Step %1$s.%2$d.%3$d =====\n", "h", 1, 0);
    dprintfx(D_ALWAYS, "with a header\n");  // what the batch holds goes first
    dprintfx(D_ALWAYS | D_NOHEADER, "after the header\n");
    p->print_text(D_NOHEADER, "as text\n");
    dprintfx(D_ALWAYS | D_NOHEADER, "flushed\n");
    p->flush();
    dprintfx(D_ALWAYS | D_NOHEADER, "last of the batch\n");
    dprintfx(D_ALWAYS | D_NOHEADER, "and its end\n");
    p->endBatch();
    dprintfx(D_ALWAYS | D_NOHEADER, "after\n");
    // Each element is one piece of output. Messages without a header are held and joined; a
    // message with a header, print_text, flush and endBatch push out what is held. So the first
    // two batch messages share an element, "flushed" stands alone, and outside the batch each
    // message is its own piece.
    const std::vector<std::string> want = {"before\n",
                                           "line one\n===== Job Step h.1.0 =====\n",
                                           "with a header\n",
                                           "after the header\n",
                                           "as text\n",
                                           "flushed\n",
                                           "last of the batch\nand its end\n",
                                           "after\n"};
    EXPECT_EQ(cap.lines(), want);
}

TEST(PrinterBatch, ALongBatchIsWrittenInBlocks) {
    testutil::LogCapture cap(D_ALWAYS);
    std::string all;
    Printer::defPrinter()->beginBatch();
    for (int i = 0; i < 5000; ++i) {
        dprintfx(D_ALWAYS | D_NOHEADER, "%1$s line %2$d of the batch\n", "a long", i);
        all += "a long line " + std::to_string(i) + " of the batch\n";
    }
    Printer::defPrinter()->endBatch();
    EXPECT_EQ(cap.text(), all);
    // The 5000 lines come to 148890 bytes. More than one piece shows that the batch does not hold
    // them all to the end, and fewer than ten that they do not go out one by one.
    EXPECT_GT(cap.lines().size(), 1u);
    EXPECT_LT(cap.lines().size(), 10u);
}

// A batch keeps each format it has split, and still prints every message
// as its texts are now: a format in writable memory rewritten between two
// messages, a catalog loaded or dropped in the middle of the batch.
TEST_F(LogTest, ABatchPrintsEachMessageAsItsTextsAreNow) {
    static const char *volatile null_text = nullptr;
    const char *none = null_text;
    testutil::LogCapture cap(D_ALWAYS);
    Printer *p = Printer::defPrinter();
    char rewritten[64];
    std::string want;
    p->beginBatch();
    for (int round = 0; round < 2; ++round) {
        dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 14, 9, "===== Job Step %1$s.%2$d.%3$d =====\n", "h", round,
                 0);
        dprintfx(D_ALWAYS | D_NOHEADER, "100%% sure, %d%%|%ld|%lld|%s|\n", 7, -5L, -9223372036854775807LL - 1,
                 none);
        dprintfx(D_ALWAYS | D_NOHEADER, "[%5d] [%-6s] %x\n", 42, "ab", 255);
        // The same array holds another format in the second round: "round 0: %s\n", then "%s,
        // round 1\n". A split kept under the address alone would print the first one again.
        snprintf(rewritten, sizeof rewritten, round == 0 ? "round %d: %%s\n" : "%%s, round %d\n", round);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        dprintfx(D_ALWAYS | D_NOHEADER, rewritten, "x");
#pragma GCC diagnostic pop
        want += "===== Job Step h." + std::to_string(round) + ".0 =====\n";
        want += "100% sure, 7%|-5|-9223372036854775808|(null)|\n";
        want += "[   42] [ab    ] ff\n";
        want += round == 0 ? "round 0: x\n" : "x, round 1\n";
    }
    // Loaded while the batch is open: step 2 has to take the catalog's text, and step 3, after the
    // unload, the default again, although the same format was split before.
    write_catalog("$quote \"\n$set 14\n9 \"Step %1$s.%2$d.%3$d from the catalog\\n\"\n");
    dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 14, 9, "===== Job Step %1$s.%2$d.%3$d =====\n", "h", 2, 0);
    MsgCatalog::process().unload();
    dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 14, 9, "===== Job Step %1$s.%2$d.%3$d =====\n", "h", 3, 0);
    p->endBatch();
    want += "Step h.2.0 from the catalog\n===== Job Step h.3.0 =====\n";
    EXPECT_EQ(cap.text(), want);
}

// A line kept at its place prints what dprintfx of its text would: in a
// batch and outside one, and with the catalog of the moment.
TEST_F(LogTest, ALineKeptAtItsPlacePrintsAsDprintfx) {
    testutil::LogCapture cap(D_ALWAYS);
    Printer *p = Printer::defPrinter();
    // As a lambda, this makes the six calls below pass through a single CV_LINE, where anything
    // kept from one call meets the next.
    auto line = [](int round) {
        CV_LINE(D_ALWAYS | D_NOHEADER | D_NLS, CV_CAT(14, 9, "===== Job Step %1$s.%2$d.%3$d =====\n"), "h",
                round, 0);
    };
    auto plain = [](const char *text, long long n) {
        CV_LINE(D_ALWAYS | D_NOHEADER | D_NLS, CV_CAT(14, 1000, "%1$s|%2$lld|%3$s\n"), text, n, "");
    };
    line(0);
    p->beginBatch();
    line(1);
    line(2);
    // A null text must print as "(null)", the smallest long long in full, and the empty third text
    // as nothing.
    plain(nullptr, -9223372036854775807LL - 1);
    write_catalog("$quote \"\n$set 14\n9 \"Step %1$s.%2$d.%3$d from the catalog\\n\"\n");
    line(3);
    MsgCatalog::process().unload();
    line(4);
    p->endBatch();
    // The batch is over; a kept line must follow a catalog loaded now just the same.
    write_catalog("$quote \"\n$set 14\n9 \"Step %1$s.%2$d.%3$d from the catalog\\n\"\n");
    line(5);
    MsgCatalog::process().unload();
    EXPECT_EQ(cap.text(),
              "===== Job Step h.0.0 =====\n===== Job Step h.1.0 =====\n===== Job Step h.2.0 =====\n"
              "(null)|-9223372036854775808|\nStep h.3.0 from the catalog\n===== Job Step h.4.0 =====\n"
              "Step h.5.0 from the catalog\n");
}

TEST(DprintfCommandTest, ProgramName) {
    // A name must be there even before this test sets one.
    EXPECT_STRNE(dprintf_command(), "");
    dprintf_set_command("Corv_test");
    EXPECT_STREQ(dprintf_command(), "Corv_test");
}

}  // namespace

TEST_F(LogTest, CatalogThatGencatDidNotMakeIsRefusedAndTheOpenOneStays) {
    write_catalog("$quote \"\n$set 1\n1 \"kept\\n\"\n");
    std::ofstream(dir + "/text.cat") << "1 1 a text catalog\\n\n";
    // Neither a file in the wrong format nor a missing one may replace the catalog that is open:
    // both loads return -1, and set 1, message 1 still gives "kept".
    EXPECT_EQ(MsgCatalog::process().load((dir + "/text.cat").c_str()), -1);
    EXPECT_EQ(MsgCatalog::process().load((dir + "/missing.cat").c_str()), -1);
    string out;
    EXPECT_EQ(dprintfToBuf(out, D_NOHEADER | D_NLS, 1, 1, "default\n"), "kept\n");
}
