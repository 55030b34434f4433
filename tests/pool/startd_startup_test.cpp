// Corv_startd's start-up through the process frame: its own options, and
// every start that cannot work ending with status 1 and one line naming
// the cause, with an execution daemon already serving left alone.
#include "StartdPool.h"
#include "StartupHarness.h"

namespace {

const char *kStartd = "startd/Corv_startd";
const char *kUsage = "Corv_startd: Usage: Corv_startd [-f] [-v] [-d] [-c <directory>]";

std::string comm_of(pool::Pool &p) { return p.dir + "/comm"; }

// The pool's configuration with the execution daemon's own ports.
void write_startd_config(pool::Pool &p, const std::string &extra = "") {
    p.writeConfig("STARTD_STREAM_PORT = " + std::to_string(p.port("STARTD_STREAM_PORT")) + "\n" + extra);
}

pool::Pool &with_startd_port(pool::Pool &p) {
    p.ports["STARTD_STREAM_PORT"] = pool::free_port();
    return p;
}

TEST(StartdStartup, EveryStartThatCannotWorkEndsWithOneLineAndStatusOne) {
    auto plain = [](pool::Pool &p) {
        write_startd_config(p);
        return std::vector<std::string>{"-f", "-c", comm_of(p)};
    };
    const std::vector<pool::RefusalCase<pool::Pool>> cases = {
        {"an unknown option",
         [plain](pool::Pool &p, std::vector<pool::BusyPort *> &) {
             std::vector<std::string> a = plain(p);
             a.push_back("-x");
             return a;
         },
         [](pool::Pool &) { return std::string(kUsage); }},
        {"a doubled letter",
         [](pool::Pool &p, std::vector<pool::BusyPort *> &) {
             write_startd_config(p);
             return std::vector<std::string>{"-ff"};
         },
         [](pool::Pool &) { return std::string(kUsage); }},
        {"-i without its value",
         [](pool::Pool &p, std::vector<pool::BusyPort *> &) {
             write_startd_config(p);
             return std::vector<std::string>{"-f", "-i"};
         },
         [](pool::Pool &) { return std::string(kUsage); }},
        {"no administration file",
         [plain](pool::Pool &p, std::vector<pool::BusyPort *> &) {
             std::vector<std::string> a = plain(p);
             unlink((p.dir + "/corv.admin").c_str());
             return a;
         },
         [](pool::Pool &p) {
             return "Corv_startd: cannot start: the configuration was not read: cannot open " + p.dir +
                    "/corv.admin: No such file or directory";
         }},
        {"a busy stream port",
         [plain](pool::Pool &p, std::vector<pool::BusyPort *> &busy) {
             busy.push_back(new pool::BusyPort(p.port("STARTD_STREAM_PORT")));
             return plain(p);
         },
         [](pool::Pool &p) {
             return "Corv_startd: cannot start: Cannot listen on stream port " +
                    std::to_string(p.port("STARTD_STREAM_PORT")) + ": bind: Address already in use";
         }},
        {"an execute directory that is a file",
         [](pool::Pool &p, std::vector<pool::BusyPort *> &) {
             write_startd_config(p, "EXECUTE = $(HOME_DIR)/execfile\n");
             pool::write_file(p.dir + "/execfile", "not a directory\n");
             return std::vector<std::string>{"-f", "-c", comm_of(p)};
         },
         [](pool::Pool &p) {
             return "Corv_startd: cannot start: Cannot open execute dir, " + p.dir +
                    "/execfile, errno = 20. Exiting.";
         }},
        {"a unix socket path taken by a file",
         [plain](pool::Pool &p, std::vector<pool::BusyPort *> &) {
             pool::write_file(comm_of(p) + "/corv_startd_stream", "not a socket\n");
             return plain(p);
         },
         [](pool::Pool &p) {
             return "Corv_startd: cannot start: Cannot listen on unix socket " + comm_of(p) +
                    "/corv_startd_stream: path exists and is not a socket";
         }},
    };
    pool::expect_all_refused<pool::Pool>(cases, kStartd, "StartdLog",
                                         [](pool::Pool &p) { with_startd_port(p); });
}

TEST(StartdStartup, ASecondExecutionDaemonOnTheSameDirectoryIsRefused) {
    pool::Pool p;
    with_startd_port(p);
    std::string why = p.startMunge();
    if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
    write_startd_config(p);
    // A collector to take its reports, so that it also stops at once.
    pool::FakePeer collector(p.port("NEGOTIATOR_COLLECTOR_PORT"));
    ASSERT_TRUE(collector.ok());
    // -d and -i <value> are the daemon's own options: taken, not refused.
    pool::Daemon &first = p.start("first", kStartd, "StartdLog", {"-f", "-d", "-i", "7", "-c", comm_of(p)});
    ASSERT_TRUE(pool::Pool::waitPort(p.port("STARTD_STREAM_PORT")));
    std::string sock = comm_of(p) + "/corv_startd_stream";
    for (int i = 0; i < 500 && pool::inode_of(sock) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ino_t before = pool::inode_of(sock);
    ASSERT_NE(before, 0u);
    pool::expect_refused(p, kStartd, "StartdLog", {"-f", "-c", comm_of(p)},
                         "Corv_startd: cannot start: another Corv_startd (pid " + std::to_string(first.pid) +
                             ") runs on the communication directory " + comm_of(p));
    EXPECT_EQ(waitpid(first.pid, nullptr, WNOHANG), 0);
    EXPECT_EQ(pool::inode_of(sock), before);
    EXPECT_TRUE(pool::can_connect(p.port("STARTD_STREAM_PORT")));
    pool::Pool::stop(first);
}

TEST(StartdStartup, ADirectoryOptionAsTheLastWordStoresNothingAndStarts) {
    struct Case {
        const char *what;
        const char *last;
    } cases[] = {{"-c as the last word", "-c"}, {"-C as the last word", "-C"}};
    for (const Case &c : cases) {
        pool::Pool p;
        with_startd_port(p);
        std::string why = p.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        write_startd_config(p);
        pool::FakePeer collector(p.port("NEGOTIATOR_COLLECTOR_PORT"));
        ASSERT_TRUE(collector.ok());
        pool::Daemon &d = p.start("last", kStartd, "StartdLog", {"-f", "-c", comm_of(p), c.last});
        EXPECT_TRUE(pool::Pool::waitPort(p.port("STARTD_STREAM_PORT"))) << c.what;
        EXPECT_EQ(waitpid(d.pid, nullptr, WNOHANG), 0) << c.what;
        pool::Pool::stop(d);
    }
}

}  // namespace
