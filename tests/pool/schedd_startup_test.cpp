// Corv_schedd's start-up through the process frame: a start that cannot
// work ends with status 1 and one line naming the cause, and a job queue
// daemon already serving is left alone.
#include "ScheddPool.h"
#include "StartupHarness.h"

namespace {

const char *kSchedd = "schedd/Corv_schedd";

// Table-driven: each case prepares a fresh way to fail and returns the daemon's arguments, and a
// second function builds the expected line from the pool, since its directory and ports are known
// only at run time.
TEST(ScheddStartup, EveryStartThatCannotWorkEndsWithOneLineAndStatusOne) {
    const std::vector<pool::RefusalCase<pool::ScheddPool>> cases = {
        {"an unknown option",
         [](pool::ScheddPool &p, std::vector<pool::BusyPort *> &) {
             // The configuration is written here too, so that the option is the only thing wrong
             // with this start.
             p.writeScheddConfig();
             return std::vector<std::string>{"-f", "-x"};
         },
         [](pool::ScheddPool &) { return std::string("Corv_schedd: Usage: Corv_schedd [-f] [-v]"); }},
        {"no administration file",
         [](pool::ScheddPool &p, std::vector<pool::BusyPort *> &) {
             p.writeScheddConfig();
             // The order matters: the file is removed after the configuration is written, so that
             // opening it fails with the "No such file or directory" expected below.
             unlink((p.dir + "/corv.admin").c_str());
             return std::vector<std::string>{"-f"};
         },
         [](pool::ScheddPool &p) {
             return "Corv_schedd: cannot start: the configuration was not read: cannot open " + p.dir +
                    "/corv.admin: No such file or directory";
         }},
        {"a busy stream port",
         [](pool::ScheddPool &p, std::vector<pool::BusyPort *> &busy) {
             p.writeScheddConfig();
             // Made on the heap and handed out through busy, because a local object would end with
             // this function, before the daemon tries to bind the port.
             busy.push_back(new pool::BusyPort(p.port("SCHEDD_STREAM_PORT")));
             return std::vector<std::string>{"-f"};
         },
         [](pool::ScheddPool &p) {
             return "Corv_schedd: cannot start: Cannot listen on stream port " +
                    std::to_string(p.port("SCHEDD_STREAM_PORT")) + ": bind: Address already in use";
         }},
        {"a busy status port",
         [](pool::ScheddPool &p, std::vector<pool::BusyPort *> &busy) {
             p.writeScheddConfig();
             busy.push_back(new pool::BusyPort(p.port("SCHEDD_STATUS_PORT")));
             return std::vector<std::string>{"-f"};
         },
         [](pool::ScheddPool &p) {
             return "Corv_schedd: cannot start: Cannot listen on status port " +
                    std::to_string(p.port("SCHEDD_STATUS_PORT")) + ": bind: Address already in use";
         }},
        {"no communication directory",
         [](pool::ScheddPool &p, std::vector<pool::BusyPort *> &) {
             // An empty value for COMM leaves the daemon without a communication directory.
             p.writeScheddConfig("COMM =\n");
             return std::vector<std::string>{"-f"};
         },
         [](pool::ScheddPool &) {
             return std::string("Corv_schedd: cannot start: no communication directory");
         }},
    };
    pool::expect_all_refused<pool::ScheddPool>(cases, kSchedd, "ScheddLog");
}

TEST(ScheddStartup, ASecondJobQueueDaemonOnTheSameDirectoryIsRefused) {
    pool::ScheddPool p;
    std::string why = p.startMunge();
    if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
    p.writeScheddConfig();
    pool::Daemon *first = p.startSchedd();
    ASSERT_NE(first, nullptr);
    pid_t pid = first->pid;
    // Both daemons share the ports as well as the directory, so this line also shows that the
    // directory is checked first; otherwise the busy stream port would be named.
    pool::expect_refused(p, kSchedd, "ScheddLog", {"-f"},
                         "Corv_schedd: cannot start: another Corv_schedd (pid " + std::to_string(pid) +
                             ") runs on the communication directory " + p.dir + "/comm");
    // With WNOHANG, 0 means that the child is still running; its pid would mean that it has ended.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
    // A live process could still have lost its listeners, so both ports are tried.
    EXPECT_TRUE(pool::can_connect(p.scheddPort()));
    EXPECT_TRUE(pool::can_connect(p.port("SCHEDD_STATUS_PORT")));
}

}  // namespace
