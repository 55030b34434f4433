// cvcheckpriv as the test user: which file fails decides the exit status,
// relative names are below the directory and absolute ones ignore it, a
// missing output file is created with the user's umask, a permission error
// is not retried, a passing trouble (EIO) is waited out a second at a time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/TestUser.h"

namespace {

// Runs the program `path` (cvcheckpriv) as the user with umask 022: the
// wait status.
int run_as(const testutil::TestUser &u, const std::string &path, const std::vector<std::string> &args) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(u.gid) != 0 || setuid(u.uid) != 0) _exit(99);
        umask(022);
        std::vector<char *> argv{const_cast<char *>(path.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(98);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return st;
}

TEST(CvCheckPriv, TheFirstFileThatCannotBeOpenedDecides) {
    testutil::TestUser u;
    if (!u.ok) GTEST_SKIP() << u.why;
    char d[] = "/tmp/checkpriv.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(d));
    std::string dir = d;
    ASSERT_EQ(0, chown(d, u.uid, u.gid));
    // The program where the user reaches it, also from a private clone.
    const std::string program = dir + "/cvcheckpriv";
    std::string why = testutil::place_for_users(std::string(CV_BINARY_DIR) + "/nodetools/cvcheckpriv",
                                                program, {{u.uid, u.gid}});
    if (!why.empty()) GTEST_SKIP() << why;
    std::string secret = dir + "/secret";
    FILE *f = fopen(secret.c_str(), "w");
    fclose(f);
    chmod(secret.c_str(), 0600);  // root's, unreadable for the user
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {"all three fine", {dir, "/etc/hostname", "out", "err"}, 0},
        {"unreadable input", {dir, "secret", "out", "err"}, 255},
        {"output in a directory the user cannot write", {dir, "/etc/hostname", "/root/x.out", "err"}, 254},
        {"error file not writable", {dir, "/etc/hostname", "out", "/etc/hostname"}, 253},
        {"input checked first", {dir, "secret", "/root/x.out", "/etc/hostname"}, 255},
        // Absolute names ignore the directory, here one the user cannot write.
        {"absolute output and error", {"/root", "/etc/hostname", dir + "/abs.out", dir + "/abs.err"}, 0},
        {"too few arguments", {dir, "in"}, 2},
    };
    for (const Case &k : cases) {
        auto t0 = std::chrono::steady_clock::now();
        int st = run_as(u, program, k.args);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_TRUE(WIFEXITED(st)) << k.what;
        EXPECT_EQ(k.code, WEXITSTATUS(st)) << k.what;
        EXPECT_LT(s, 5.0) << k.what << ": a permission error is not waited out";
    }
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/out").c_str(), &st)) << "a relative name is below the directory";
    EXPECT_EQ(u.uid, st.st_uid);
    EXPECT_EQ(0644u, st.st_mode & 0777) << "0666 less the user's umask";
    EXPECT_EQ(0, access((dir + "/abs.out").c_str(), F_OK)) << "an absolute output name is used unchanged";
    EXPECT_EQ(0, access((dir + "/abs.err").c_str(), F_OK)) << "an absolute error name is used unchanged";
    std::string cmd = "rm -rf " + dir;
    if (system(cmd.c_str()) != 0) {
    }
}

// An open that fails with EIO is tried again a second later: two failures
// cost two seconds and the file then opens; an input that opens at once
// costs none.
TEST(CvCheckPriv, APassingTroubleIsWaitedOutASecondAtATime) {
    char d[] = "/tmp/checkpriv.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(d));
    const std::string dir = d;
    const std::string input = dir + "/passing.in";
    FILE *f = fopen(input.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    for (const int failures : {0, 2}) {
        SCOPED_TRACE(failures);
        const auto t0 = std::chrono::steady_clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            setenv("LD_PRELOAD", CV_EIO_OPEN_SHIM, 1);
            setenv("CV_EIO_PATH", "passing.in", 1);
            setenv("CV_EIO_COUNT", std::to_string(failures).c_str(), 1);
            const std::string program = std::string(CV_BINARY_DIR) + "/nodetools/cvcheckpriv";
            execl(program.c_str(), program.c_str(), dir.c_str(), "passing.in", "out", "err", (char *)nullptr);
            _exit(98);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(0, WEXITSTATUS(st)) << "the input opens in the end";
        EXPECT_GE(s, failures * 1.0) << "a second after each failed attempt";
        EXPECT_LT(s, failures + 10.0) << "not every attempt";
    }
    const std::string cmd = "rm -rf " + dir;
    if (system(cmd.c_str()) != 0) {
    }
}

}  // namespace
