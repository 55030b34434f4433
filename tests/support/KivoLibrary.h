// The checkpoint library for the tests: the checkpoint programs load it
// from the fixed path /usr/lib64/libkivo.so, which the tests never write.
// A test that needs it runs itself again inside a private mount namespace
// whose /usr/lib64 is a bind-mounted copy of the real one with the
// stand-in library (or its build without kivo_checkpoint) as libkivo.so:
//
//   TEST(Kivo, Something) {
//       KIVO_LIBRARY(kivotest::kStandin);   // from here on inside
//       ...
//   }
//
// Outside, the macro runs the test's own program with a filter for this
// test under unshare, and the test passes when that run does. Without
// root the test skips, saying why.
#ifndef TESTS_SUPPORT_KIVOLIBRARY_H
#define TESTS_SUPPORT_KIVOLIBRARY_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kivotest {

const std::string kStandin = std::string(CV_BINARY_DIR) + "/nodetools/ckpt/libkivo_standin.so";
const std::string kStandinNoCkpt = std::string(CV_BINARY_DIR) + "/nodetools/ckpt/libkivo_standin_nockpt.so";

// The library this process runs with ("" outside a namespace).
inline std::string inside() {
    const char *v = getenv("CV_TEST_KIVO_LIBRARY");
    return v ? v : "";
}

// Runs the current test again inside the namespace with `library`: the
// child's wait status, or -1 with `why` when it cannot be run.
inline int rerun(const std::string &library, std::string &why) {
    if (geteuid() != 0) {
        why = "the checkpoint library is mounted in a private mount namespace, which needs root";
        return -1;
    }
    if (access("/usr/bin/unshare", X_OK) != 0) {
        why = "/usr/bin/unshare is not installed";
        return -1;
    }
    if (access(library.c_str(), R_OK) != 0) {
        why = library + " is not built";
        return -1;
    }
    char tmpl[] = "/tmp/cvkivo.XXXXXX";
    if (!mkdtemp(tmpl)) {
        why = "no temporary directory";
        return -1;
    }
    const std::string dir = tmpl;
    const std::string lib64 = dir + "/lib64";
    const std::string copy = "cp -a /usr/lib64 '" + lib64 + "' && cp '" + library + "' '" + lib64 +
                             "/libkivo.so' && chmod 0755 '" + dir + "' '" + lib64 + "' '" + lib64 +
                             "/libkivo.so'";
    if (system(copy.c_str()) != 0) {
        why = "the copy of /usr/lib64 cannot be made";
        return -1;
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        why = "the test's own program is not known";
        return -1;
    }
    self[n] = '\0';
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + t->test_suite_name() + "." + t->name();
    pid_t pid = fork();
    if (pid == 0) {
        setenv("CV_TEST_KIVO_LIBRARY", library.c_str(), 1);
        execl("/usr/bin/unshare", "unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
              "mount --bind \"$1\" /usr/lib64 && exec \"$0\" \"$2\"", self, lib64.c_str(), filter.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    const std::string rm = "rm -rf '" + dir + "'";
    if (system(rm.c_str()) != 0) {
    }
    return status;
}

}  // namespace kivotest

#define KIVO_LIBRARY(library)                                                \
    do {                                                                     \
        if (kivotest::inside().empty()) {                                    \
            std::string why_;                                                \
            const int status_ = kivotest::rerun((library), why_);            \
            if (!why_.empty()) GTEST_SKIP() << why_;                         \
            ASSERT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 0)     \
                << "the test failed in its namespace (its output is above)"; \
            return;                                                          \
        }                                                                    \
        ASSERT_EQ(kivotest::inside(), (library));                            \
    } while (0)

#endif
