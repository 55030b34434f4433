// Corv_negotiator's start-up as a user meets it: every way of starting it
// that cannot work ends within seconds with exit status 1 and one line on
// standard error that names the cause, and a daemon already running on the
// same ports or directory is left untouched.
#include <sys/un.h>

#include <functional>

#include "StartupHarness.h"

namespace {

using pool::BusyPort;
using pool::inode_of;
using pool::lines_of;

// The tests run the real Corv_negotiator in throwaway pool directories and judge it from outside,
// by its exit status, standard error, log, ports and the socket and lock files in its
// communication directory. One test walks a table of starts that cannot work, each in a fresh
// pool; another checks the version option; the last keeps one negotiator serving while further
// ones are refused, then stops it and starts again. The path helpers take the pool as an argument
// because the table's pools are not the fixture's.
std::string comm_of(pool::Pool &p) { return p.dir + "/comm"; }
std::string socket_of(pool::Pool &p) { return comm_of(p) + "/corv_negotiator_stream"; }

// Answers the output of the run and stores the raw wait status, which callers must take apart with
// WIFEXITED and WEXITSTATUS.
std::string run_to_exit(pool::Pool &p, const std::string &name, std::vector<std::string> args, int *status) {
    return pool::run_to_exit(p, "cm/Corv_negotiator", "NegotiatorLog", name, std::move(args), status);
}

class NegotiatorStartup : public ::testing::Test {
  protected:
    std::string comm() { return comm_of(pool); }
    std::string socketPath() { return socket_of(pool); }

    // The configuration must be written before this call. The daemon counts as serving only when
    // both ports, the start-up line and the socket file are there. The checks are EXPECT, since
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    pool::Daemon &startServing() {
        pool::Daemon &d = pool.start("first", "cm/Corv_negotiator", "NegotiatorLog", {"-f", "-c", comm()});
        EXPECT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
        EXPECT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_COLLECTOR_PORT")));
        EXPECT_TRUE(pool::Pool::waitLog(d, "CORV_NEGOTIATOR STARTING UP"));
        // An inode of 0 means that there is no such file. After about five seconds the loop gives
        // up silently, so the caller has to check the inode itself.
        for (int i = 0; i < 500 && inode_of(socketPath()) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return d;
    }

    pool::Pool pool;
};

TEST_F(NegotiatorStartup, EveryStartThatCannotWorkEndsWithOneLineAndStatusOne) {
    // The directory and ports differ from pool to pool, so a case cannot hold its arguments or
    // expected text as constants; both are functions called with the pool of that case.
    struct Case {
        const char *what;
        // Prepares the pool; answers the arguments.
        std::function<std::vector<std::string>(pool::Pool &, std::vector<BusyPort *> &)> setup;
        // The text the one line of standard error holds.
        std::function<std::string(pool::Pool &)> says;
        bool in_log;  // the log is open by then and holds the line too
    };
    // Arguments and configuration of a start with nothing wrong in them. The cases with a busy
    // port or a blocked socket path put one obstacle in front of it, so the refusal can only come
    // from that.
    auto ordinary = [](pool::Pool &t, std::vector<BusyPort *> &) {
        t.writeConfig();
        return std::vector<std::string>{"-f", "-c", comm_of(t)};
    };
    // Shared by the five option cases. Even -h, which asks for the usage, counts here as a start
    // that cannot work.
    auto usage = [](pool::Pool &) {
        return std::string(
            "Corv_negotiator: Usage: Corv_negotiator [-f] [-v] [-c <directory>] [-C <directory>]");
    };
    // The cases run from the options through the configuration and the directories to the
    // listeners. Only the listener cases expect the line in the log as well, since the earlier
    // refusals come before the log is open.
    const Case cases[] = {
        {"an unknown option",
         [](pool::Pool &t, std::vector<BusyPort *> &) {
             t.writeConfig();
             return std::vector<std::string>{"-x"};
         },
         usage, false},
        {"-h",
         [](pool::Pool &t, std::vector<BusyPort *> &) {
             t.writeConfig();
             return std::vector<std::string>{"-h"};
         },
         usage, false},
        {"-? after good options",
         [](pool::Pool &t, std::vector<BusyPort *> &) {
             t.writeConfig();
             // Good options in front must not get the daemon going: the bad one at the end still
             // refuses the whole command line.
             return std::vector<std::string>{"-f", "-c", comm_of(t), "-?"};
         },
         usage, false},
        {"a doubled letter",
         [](pool::Pool &t, std::vector<BusyPort *> &) {
             t.writeConfig();
             return std::vector<std::string>{"-ff"};
         },
         usage, false},
        {"-c without its directory",
         [](pool::Pool &t, std::vector<BusyPort *> &) {
             t.writeConfig();
             return std::vector<std::string>{"-f", "-c"};
         },
         usage, false},
        {"no configuration file",
         [](pool::Pool &t, std::vector<BusyPort *> &) {
             // writeConfig is left out on purpose, so the pool directory exists but corv.conf does
             // not.
             return std::vector<std::string>{"-f", "-c", comm_of(t)};
         },
         [](pool::Pool &t) {
             return "Corv_negotiator: cannot start: the configuration was not read: cannot open " + t.dir +
                    "/corv.conf: No such file or directory";
         },
         false},
        {"no administration file",
         [](pool::Pool &t, std::vector<BusyPort *> &) {
             t.writeConfig();
             // corv.conf itself stays readable here, so the message must name the second file and
             // not the first.
             unlink((t.dir + "/corv.admin").c_str());
             return std::vector<std::string>{"-f", "-c", comm_of(t)};
         },
         [](pool::Pool &t) {
             return "the configuration was not read: cannot open " + t.dir +
                    "/corv.admin: No such file or directory";
         },
         false},
        {"an administration file that is a directory",
         [](pool::Pool &t, std::vector<BusyPort *> &) {
             // Opening a directory for reading succeeds on Linux, so this case needs a refusal of
             // its own, "not a regular file", and not an error from open.
             t.writeConfig("ADMIN_FILE = " + t.dir + "/spool\n");
             return std::vector<std::string>{"-f", "-c", comm_of(t)};
         },
         [](pool::Pool &t) {
             return "the configuration was not read: cannot read " + t.dir + "/spool: not a regular file";
         },
         false},
        {"an unclosed $(",
         [](pool::Pool &t, std::vector<BusyPort *> &) {
             t.writeConfig("HISTORY = $(SPOOL/history\n");
             return std::vector<std::string>{"-f", "-c", comm_of(t)};
         },
         [](pool::Pool &t) {
             int line = static_cast<int>(lines_of(pool::read_file(t.dir + "/corv.conf")).size());
             return t.dir + "/corv.conf, line " + std::to_string(line) + ": \"$(\" is not closed by \")\"";
         },
         false},
        {"a continuation on the last line",
         [](pool::Pool &t, std::vector<BusyPort *> &) {
             // The backslash asks for a next line, but the file ends there. The check stops at
             // "line ", so it does not pin the number.
             t.writeConfig("CORV_ADMIN = root \\\n");
             return std::vector<std::string>{"-f", "-c", comm_of(t)};
         },
         [](pool::Pool &t) { return t.dir + "/corv.conf, line "; }, false},
        {"no communication directory",
         [](pool::Pool &t, std::vector<BusyPort *> &) {
             // An empty value counts as not set, and with no -c among the arguments the daemon has
             // no other source for the directory.
             t.writeConfig("COMM =\n");
             return std::vector<std::string>{"-f"};
         },
         [](pool::Pool &t) {
             return "Corv_negotiator: cannot start: no communication directory: COMM is not set in " + t.dir +
                    "/corv.conf and -c was not given";
         },
         false},
        {"a communication directory that does not exist",
         [](pool::Pool &t, std::vector<BusyPort *> &) {
             // $(HOME_DIR) stands for the pool's directory, as the expected path shows, so the
             // message must give the expanded name.
             t.writeConfig("COMM = $(HOME_DIR)/nowhere\n");
             return std::vector<std::string>{"-f"};
         },
         [](pool::Pool &t) {
             return "the communication directory " + t.dir +
                    "/nowhere (COMM) cannot be used: No such file or directory";
         },
         false},
        {"a log directory that does not exist",
         [](pool::Pool &t, std::vector<BusyPort *> &) {
             // The log that cannot be opened cannot hold the complaint either, so standard error
             // is the only place for it.
             t.writeConfig("NEGOTIATOR_LOG = $(HOME_DIR)/nolog/NegotiatorLog\n");
             return std::vector<std::string>{"-f", "-c", comm_of(t)};
         },
         [](pool::Pool &t) {
             return "Corv_negotiator: cannot start: the log file " + t.dir +
                    "/nolog/NegotiatorLog cannot be opened: No such file or directory";
         },
         false},
        {"a busy stream port",
         [ordinary](pool::Pool &t, std::vector<BusyPort *> &busy) {
             // The port is taken before the daemon starts, and the loop below holds it through
             // busy until the daemon has been refused.
             busy.push_back(new BusyPort(t.port("NEGOTIATOR_STREAM_PORT")));
             return ordinary(t, busy);
         },
         [](pool::Pool &t) {
             return "Corv_negotiator: cannot start: Cannot listen on stream port " +
                    std::to_string(t.port("NEGOTIATOR_STREAM_PORT")) + ": bind: Address already in use";
         },
         true},
        {"a busy collector port",
         [ordinary](pool::Pool &t, std::vector<BusyPort *> &busy) {
             busy.push_back(new BusyPort(t.port("NEGOTIATOR_COLLECTOR_PORT")));
             return ordinary(t, busy);
         },
         [](pool::Pool &t) {
             return "Corv_negotiator: cannot start: Cannot listen on collector port " +
                    std::to_string(t.port("NEGOTIATOR_COLLECTOR_PORT")) + ": bind: Address already in use";
         },
         true},
        {"a unix socket path taken by a file",
         [ordinary](pool::Pool &t, std::vector<BusyPort *> &busy) {
             // The daemon must refuse and not clear away a file that is no socket. The file may
             // stay: the check at the end of the loop objects only to a socket.
             pool::write_file(socket_of(t), "not a socket\n");
             return ordinary(t, busy);
         },
         [](pool::Pool &t) {
             return "Corv_negotiator: cannot start: Cannot listen on unix socket " + socket_of(t) +
                    ": path exists and is not a socket";
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new pool for each case keeps a broken configuration, a removed file or an old log from
        // reaching the next one.
        pool::Pool p;
        std::vector<BusyPort *> busy;
        std::vector<std::string> args = c.setup(p, busy);
        // If the test could not take the port itself, the refusal would prove nothing about a busy
        // port.
        for (BusyPort *b : busy) ASSERT_GE(b->fd, 0);
        std::string want = c.says(p);
        pool::expect_refused(p, "cm/Corv_negotiator", "NegotiatorLog", args, want);
        // Released only after the daemon has ended, since a port freed earlier would let it start.
        for (BusyPort *b : busy) delete b;
        if (c.in_log) {
            std::string log = pool::read_file(p.dir + "/log/NegotiatorLog");
            EXPECT_NE(log.find(want), std::string::npos) << log;
        }
        // A refused daemon leaves no socket of its own behind.
        struct stat st;
        // lstat looks at the path itself without following a link. No file at all is equally good,
        // so a failed call passes.
        if (lstat(socket_of(p).c_str(), &st) == 0) {
            EXPECT_FALSE(S_ISSOCK(st.st_mode));
        }
    }
}

TEST_F(NegotiatorStartup, VersionIsPrintedAndExitsZero) {
    pool.writeConfig();
    int status = 0;
    std::string out = run_to_exit(pool, "version", {"-v"}, &status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // rfind with position 0 tests for a prefix: it gives 0 only when the output begins with that
    // text.
    EXPECT_EQ(out.rfind("Corv_negotiator ", 0), 0u) << out;
    EXPECT_NE(out.find("  194\n"), std::string::npos) << out;
}

// A second negotiator is refused, whether it shares the first one's
// directory or only its ports, and the first one keeps serving with its
// own socket file.
TEST_F(NegotiatorStartup, ARunningNegotiatorIsNeverDisturbedByASecondOne) {
    // The first negotiator has to serve here, so munge is started for it; the refused starts in
    // the table above do without.
    std::string why = pool.startMunge();
    if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
    pool.writeConfig();
    pool::Daemon &first = startServing();
    // The inode tells the socket files apart: if a second daemon removed the file and bound a new
    // one under the same name, the path would look unchanged but the number would normally differ.
    ino_t sock = inode_of(socketPath());
    ASSERT_NE(sock, 0u);
    std::string lock = pool::read_file(comm() + "/Corv_negotiator.pid");
    EXPECT_EQ(lock, std::to_string(first.pid) + "\n");

    std::string other = pool.dir + "/comm2";
    mkdir(other.c_str(), 0700);
    // The expected texts tell which guard stops the newcomer. On a shared directory it is the
    // lock, which names the first daemon's pid; with a directory of its own it gets past that and
    // fails at the stream port.
    struct Second {
        const char *what;
        std::vector<std::string> args;
        std::string says;
    } seconds[] = {
        {"the same directory",
         {"-f", "-c", comm()},
         "Corv_negotiator: cannot start: another Corv_negotiator (pid " + std::to_string(first.pid) +
             ") runs on the communication directory " + comm()},
        {"the same directory through COMM",
         {"-f"},
         "another Corv_negotiator (pid " + std::to_string(first.pid)},
        {"another directory, the same ports",
         {"-f", "-c", other},
         "Cannot listen on stream port " + std::to_string(pool.port("NEGOTIATOR_STREAM_PORT"))},
    };
    for (const Second &s : seconds) {
        SCOPED_TRACE(s.what);
        // All three run on the fixture's pool, and so with the configuration and ports of the
        // daemon that is already serving.
        pool::expect_refused(pool, "cm/Corv_negotiator", "NegotiatorLog", s.args, s.says);
        // The first one is untouched: alive, same socket file, same lock.
        EXPECT_EQ(waitpid(first.pid, nullptr, WNOHANG), 0);
        EXPECT_EQ(inode_of(socketPath()), sock);
        EXPECT_EQ(pool::read_file(comm() + "/Corv_negotiator.pid"), std::to_string(first.pid) + "\n");
        EXPECT_TRUE(pool::can_connect(pool.port("NEGOTIATOR_STREAM_PORT")));
    }
    // The one that used another directory left nothing there but its lock.
    EXPECT_EQ(inode_of(other + "/corv_negotiator_stream"), 0u);

    // Still serving: a unix-domain connection is accepted.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroed first, so every byte after the path is null. snprintf cuts a path that is too long
    // for sun_path, and the connect below would then fail.
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", socketPath().c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0) << strerror(errno);
    close(fd);

    // Once the first has ended, the directory is free again.
    pool::Pool::stop(first);
    // A clean stop takes both the socket and the lock file away, so a start that follows finds no
    // trace of the earlier daemon.
    EXPECT_EQ(inode_of(socketPath()), 0u);
    EXPECT_EQ(inode_of(comm() + "/Corv_negotiator.pid"), 0u) << "the lock file goes with a clean stop";
    // The same arguments that were refused above must work now, which shows that the directory and
    // both ports are free.
    pool::Daemon &again = pool.start("again", "cm/Corv_negotiator", "NegotiatorLog", {"-f", "-c", comm()});
    EXPECT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_COLLECTOR_PORT")));
    EXPECT_TRUE(pool::Pool::waitLog(again, "CORV_NEGOTIATOR STARTING UP"));
    // A result of 0 means that the new daemon is still running after its start-up line, not one
    // that logged it and then ended.
    EXPECT_EQ(waitpid(again.pid, nullptr, WNOHANG), 0);
}

}  // namespace
