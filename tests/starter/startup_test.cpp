// Corv_starter's command line and start-up checks as a real program: each
// command line ends with its exit code and its log line; -v prints the
// version line; a mismatching communication directory ends with 9 after
// the three lines of the administrators' mail; a step id that could name
// another file is refused.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "starter_testutil.h"

using namespace startertest;

namespace {

struct Case {
    const char *what;
    std::vector<std::string> args;  // "@COMM" is replaced by the comm directory
    int code;
    const char *log;  // a text the log holds, or null (no log expected)
};

TEST(StarterStartup, CommandLinesEndWithTheirExitCodes) {
    Install in;
    const Case cases[] = {
        {"no protocol", {}, 2, "Startd protocol version was not passed. Exiting"},
        {"protocol not a number",
         {"-p", "195x"},
         3,
         "Non-numeric startd protocol version\"195x\" was passed"},
        {"protocol mismatch",
         {"-p", "194", "-c", "@COMM"},
         4,
         "Startd protocol version \"194\" does not match starter protocol version \"195\". Exiting"},
        {"unknown option", {"-x"}, 5, nullptr},
        {"option longer than two characters", {"-vx"}, 5, nullptr},
        {"-v wins over what follows", {"-v", "-p", "1"}, 1, nullptr},
        {"other communication directory", {"-p", "195", "-c", "/tmp"}, 9, "Starter processes cannot run on"},
        {"step id with a slash",
         {"-p", "195", "-c", "@COMM", "-s", "node1.2/../x.0"},
         6,
         "is not valid. Exiting"},
        {"the value after -s is taken even with a dash",
         {"-p", "195", "-s", "-c"},
         6,
         "Step id \"-c\" is not valid"},
        {"step id without step number", {"-p", "195", "-s", "node1.7"}, 6, "is not valid. Exiting"},
    };
    for (const Case &k : cases) {
        std::vector<std::string> args;
        for (const std::string &a : k.args) {
            args.push_back(a == "@COMM" ? in.comm() : a);
        }
        pid_t pid = -1;
        int st = in.run(args, &pid);
        ASSERT_TRUE(WIFEXITED(st)) << k.what;
        EXPECT_EQ(k.code, WEXITSTATUS(st)) << k.what;
        if (k.log) {
            EXPECT_NE(std::string::npos, read_file(in.log_of(pid)).find(k.log)) << k.what;
        }
    }
}

TEST(StarterStartup, VersionLineEndsIn194) {
    Install in;
    std::string out = in.dir + "/version.out";
    int st = in.run({"-v"}, nullptr, out);
    EXPECT_EQ(1, WEXITSTATUS(st));
    std::string line = read_file(out);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(0u, line.find("Corv_starter"));
    EXPECT_NE(std::string::npos, line.find("  194\n"));
}

TEST(StarterStartup, CommMismatchLogsTheThreeMailLines) {
    Install in;
    pid_t pid = -1;
    int st = in.run({"-p", "195", "-c", "/nonexistent/comm"}, &pid);
    EXPECT_EQ(9, WEXITSTATUS(st));
    std::string log = read_file(in.log_of(pid));
    EXPECT_NE(std::string::npos,
              log.find("The communication directory, \"/nonexistent/comm\",  in use by startd on"));
    EXPECT_NE(std::string::npos, log.find("specified by the \"COMM\" keyword in the configuration file."));
    EXPECT_NE(std::string::npos,
              log.find("Either the \"COMM\" keyword in the configuration file must be changed"));
    EXPECT_NE(std::string::npos, log.find("Starter exiting"));
}

}  // namespace
