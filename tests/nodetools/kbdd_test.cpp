// Corv_kbdd against a real X server: Xvfb on ":0" in a private mount and
// network namespace of the test's own (its socket directory a tmpfs of the
// namespace, its abstract socket the namespace's), the daemon run inside
// through nsenter, the execution daemon's datagram socket a recorder of
// the test (or a real Corv_startd). xdotool moves the pointer.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../pool/PoolHarness.h"
#include "NsHolder.h"
#include "cvapi/process/CvAuth.h"

namespace {

const std::string kKbdd = std::string(CV_BINARY_DIR) + "/nodetools/Corv_kbdd";

// The namespaces, held by Xvfb on :0 (`with_x`) or by a sleep with no X
// server at all.
std::unique_ptr<nstest::NsHolder> private_display(const std::string &dir, bool with_x, std::string &why) {
    if (!nstest::executable(kKbdd.c_str())) {
        why = "Corv_kbdd is not built (libxss-dev missing)";
        return nullptr;
    }
    for (const char *tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool"})
        if (!nstest::executable(tool)) {
            why = std::string(tool) + " is not installed (scripts/install-deps adds xvfb and xdotool)";
            return nullptr;
        }
    if (geteuid() != 0) {
        why = "the private X server needs root (a mount namespace)";
        return nullptr;
    }
    // The mount point of the namespace's own socket directory.
    mkdir("/tmp/.X11-unix", 01777);
    const std::string mount = "mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && ";
    std::unique_ptr<nstest::NsHolder> ns(
        with_x ? new nstest::NsHolder(mount + "exec /usr/bin/Xvfb :0 -nolisten tcp -nolock", true,
                                      dir + "/xvfb.out", "/tmp/.X11-unix/X0")
               : new nstest::NsHolder(mount + "touch /tmp/.X11-unix/none && exec sleep 100000", true,
                                      dir + "/sleep.out", "/tmp/.X11-unix/none"));
    why = ns->why;
    return ns;
}

// The execution daemon's unix datagram socket, recording what arrives.
class Recorder {
  public:
    explicit Recorder(const std::string &path) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        unlink(path.c_str());
        bound = bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
    }
    ~Recorder() { close(fd); }
    // The next datagram within `ms`, or "" (none).
    std::string next(int ms) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return "";
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }
    // Throws away what came so far.
    void drain() {
        while (!next(0).empty()) {
        }
    }
    int fd = -1;
    bool bound = false;
};

// The 12 bytes of a transaction header of code 28 and nothing after it.
std::string bodyless_xevent() {
    const uint32_t words[3] = {htonl(CV_CODE_RECORD_MAGIC), htonl(28), htonl(194)};
    return std::string(reinterpret_cast<const char *>(words), sizeof words);
}

class Kbdd : public ::testing::Test {
  protected:
    // The namespaces with or without an X server: "" when they stand.
    std::string namespaces(bool with_x) {
        std::string why;
        display = private_display(p.dir, with_x, why);
        return why;
    }

    void writeConfig(const std::string &extra) { p.writeConfig("KBDD_DEBUG = D_FULLDEBUG\n" + extra); }

    // Starts the daemon inside the namespace; its log is log/KbddLog.
    void startKbdd() {
        kbdd.log = p.dir + "/log/KbddLog";
        kbdd.pid = display->run({kKbdd, "-f", "-c", p.dir + "/comm"}, {{"CORV_CONFIG", p.dir + "/corv.conf"}},
                                p.dir + "/log/kbdd.out");
    }

    int xdotool(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {"/usr/bin/xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return display->runWait(argv, {{"DISPLAY", ":0"}}, p.dir + "/log/xdotool.out");
    }

    // Waits until `n` more polls have queried the server.
    bool waitPolls(int n) {
        return waitCount("screen saver idle time = ", logCount("screen saver idle time = ") + n);
    }

    // The log lines holding `what` so far.
    int logCount(const std::string &what) { return pool::count_of(pool::read_file(kbdd.log), what); }

    // Waits until `what` is in the log `n` times.
    bool waitCount(const std::string &what, int n, int ms = 20000) {
        for (int i = 0; i < ms / 20; ++i) {
            if (logCount(what) >= n) return true;
            usleep(20000);
        }
        return false;
    }

    // Ends the daemon with `sig`: its wait status (-1: it did not end).
    int stopKbdd(int sig) {
        kill(kbdd.pid, sig);
        const int status = nstest::wait_exit(kbdd.pid, 10000);
        if (status != -1) kbdd.pid = -1;
        return status;
    }

    // Milliseconds of the day of a log line's time stamp ("12/28 07:21:13.482 ...").
    static long stampMs(const std::string &line) {
        int mo, d, h, m, s, ms;
        if (sscanf(line.c_str(), "%d/%d %d:%d:%d.%d", &mo, &d, &h, &m, &s, &ms) != 6) return -1;
        return ((h * 60L + m) * 60L + s) * 1000L + ms;
    }

    // The time stamps of the log lines holding `what`.
    std::vector<long> stamps(const std::string &what) {
        std::vector<long> out;
        const std::string log = pool::read_file(kbdd.log);
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
            const size_t begin = log.rfind('\n', at);
            out.push_back(stampMs(log.substr(begin == std::string::npos ? 0 : begin + 1)));
        }
        return out;
    }

    void TearDown() override {
        if (kbdd.pid > 0) {
            kill(kbdd.pid, SIGKILL);
            waitpid(kbdd.pid, nullptr, 0);
        }
        if (HasFailure()) fprintf(stderr, "==== KbddLog\n%s\n", pool::read_file(kbdd.log).c_str());
    }

    pool::Pool p;
    std::unique_ptr<nstest::NsHolder> display;
    pool::Daemon kbdd;
};

#define NAMESPACES(with_x)                          \
    do {                                            \
        const std::string why = namespaces(with_x); \
        if (!why.empty()) GTEST_SKIP() << why;      \
    } while (0)

TEST_F(Kbdd, PointerMovesSendABodylessXEventAndAnIdleDisplaySendsNothing) {
    NAMESPACES(true);
    writeConfig("POLLING_FREQUENCY = 1\n");
    Recorder startd(p.dir + "/comm/corv_startd_dgram");
    ASSERT_TRUE(startd.bound);
    startKbdd();
    ASSERT_TRUE(pool::Pool::waitLog(kbdd, "Connection completed on ':0'\n"));
    // Idle: after a poll that saw a whole interval without input (the
    // server's start may count as input once), two more polls send nothing.
    ASSERT_TRUE(waitPolls(2));
    startd.drain();
    const int busy = logCount("Not idle");
    ASSERT_TRUE(waitPolls(2));
    EXPECT_EQ(startd.next(0), "");
    EXPECT_EQ(logCount("Not idle"), busy);
    // A pointer move: the next poll finds input and sends the header of
    // transaction 28 and nothing else.
    ASSERT_EQ(xdotool({"mousemove", "17", "23"}), 0);
    const std::string d = startd.next(15000);
    EXPECT_EQ(d, bodyless_xevent());
    EXPECT_TRUE(pool::Pool::waitLog(kbdd, "Not idle\n"));
}

TEST_F(Kbdd, TheExecutionDaemonHearsAPointerMoveWithinOnePollingInterval) {
    NAMESPACES(true);
    p.ports["STARTD_STREAM_PORT"] = pool::free_port();
    writeConfig("POLLING_FREQUENCY = 2\nSTARTD_DEBUG = D_STARTD\n");
    pool::Daemon &startd =
        p.start("startd", "startd/Corv_startd", "StartdLog", {"-f", "-c", p.dir + "/comm"});
    ASSERT_TRUE(pool::Pool::waitLog(startd, "CORV_STARTD STARTING UP"));
    for (int i = 0; i < 500 && access((p.dir + "/comm/corv_startd_dgram").c_str(), F_OK) != 0; ++i)
        usleep(20000);
    startKbdd();
    ASSERT_TRUE(waitPolls(2));
    const size_t from = pool::Pool::logSize(startd);
    ASSERT_TRUE(waitPolls(1));
    EXPECT_EQ(pool::read_file(startd.log).find("X_EVENT_NOTIFICATION", from), std::string::npos);
    ASSERT_EQ(xdotool({"mousemove", "40", "41"}), 0);
    EXPECT_TRUE(pool::Pool::waitLog(startd, "X_EVENT_NOTIFICATION: Starting.\n", 10000, from));
    EXPECT_TRUE(pool::Pool::waitLog(startd, "X_EVENT_NOTIFICATION: Completed.\n", 10000, from));
}

TEST_F(Kbdd, WithoutAnXServerItTriesOnTheFirstPollAndThenEveryPollsPerUpdatePolls) {
    NAMESPACES(false);
    writeConfig("POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 3\n");
    Recorder startd(p.dir + "/comm/corv_startd_dgram");
    startKbdd();
    ASSERT_TRUE(waitCount("Attempting to connect to X server on ':0'", 3));
    EXPECT_GE(logCount("Connection failed on ':0'"), 3);
    EXPECT_GE(logCount("Could not open display"), 3);
    // Three polls of at least a second each lie between two attempts.
    const std::vector<long> t = stamps("Attempting to connect");
    for (size_t i = 1; i < t.size(); ++i) EXPECT_GE(t[i] - t[i - 1], 2900) << "attempt " << i;
    EXPECT_EQ(startd.next(0), "");
}

TEST_F(Kbdd, ItsTwoSettingsTakeIntegersAndFallBackToTheDefaults) {
    NAMESPACES(false);
    struct Case {
        const char *config;
        const char *frequency;  // the "Set POLLING_FREQENCY" line
        const char *polls;      // the "Set POLLS_PER_UPDATE" line
        const char *invalid;    // the complaint, or null for none
    } cases[] = {
        {"", "Set POLLING_FREQENCY to 5\n", "Set POLLS_PER_UPDATE to 24\n", nullptr},
        {"POLLING_FREQUENCY = 7\nPOLLS_PER_UPDATE = 3\n", "Set POLLING_FREQENCY to 7\n",
         "Set POLLS_PER_UPDATE to 3\n", nullptr},
        {"POLLING_FREQUENCY = often\n", "Set POLLING_FREQENCY to 5\n", "Set POLLS_PER_UPDATE to 24\n",
         "Invalid \"POLLING_FEQUENCY\": often. Using default.\n"},
        {"POLLS_PER_UPDATE = many\n", "Set POLLING_FREQENCY to 5\n", "Set POLLS_PER_UPDATE to 24\n",
         "Invalid \"POLLS_PER_UPDATE\": many. Using default.\n"},
        {"POLLS_PER_UPDATE =\n", "Set POLLING_FREQENCY to 5\n", "Set POLLS_PER_UPDATE to 24\n", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config);
        unlink((p.dir + "/log/KbddLog").c_str());
        writeConfig(c.config);
        startKbdd();
        ASSERT_TRUE(pool::Pool::waitLog(kbdd, "CORV_KBDD STARTING UP"));
        const std::string log = pool::read_file(kbdd.log);
        EXPECT_NE(log.find(c.frequency), std::string::npos);
        EXPECT_NE(log.find(c.polls), std::string::npos);
        if (c.invalid)
            EXPECT_NE(log.find(c.invalid), std::string::npos);
        else
            EXPECT_EQ(log.find("Invalid"), std::string::npos);
        // SIGTERM and SIGINT, in turn, end it with 0.
        const bool term = &c - cases < 3;
        const int status = stopKbdd(term ? SIGTERM : SIGINT);
        ASSERT_NE(status, -1);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_NE(pool::read_file(kbdd.log).find(term ? "Received SIGTERM. Exiting Keybdd.\n"
                                                      : "Received SIGINT. Exiting Keybdd.\n"),
                  std::string::npos);
    }
}

TEST_F(Kbdd, SighupRereadsUnderTheWriteLockEvenWhileTheXServerHangs) {
    NAMESPACES(true);
    writeConfig("POLLING_FREQUENCY = 1\nKBDD_DEBUG = D_FULLDEBUG D_LOCKING\n");
    startKbdd();
    ASSERT_TRUE(waitCount("screen saver idle time = ", 1));
    // A stopped server: the next query waits on it, without the
    // Configuration lock.
    ASSERT_EQ(kill(display->pid, SIGSTOP), 0);
    const int polls = logCount("screen saver idle time = ");
    usleep(2500000);
    EXPECT_EQ(logCount("screen saver idle time = "), polls) << "the query did not wait on the stopped server";
    writeConfig("POLLING_FREQUENCY = 10\nKBDD_DEBUG = D_FULLDEBUG D_LOCKING\n");
    kill(kbdd.pid, SIGHUP);
    const bool reread = pool::Pool::waitLog(kbdd, "Set POLLING_FREQENCY to 10\n", 10000);
    kill(display->pid, SIGCONT);
    ASSERT_TRUE(reread);
    const std::string log = pool::read_file(kbdd.log);
    const size_t hup = log.find("SIGHUP received: rereading config files.\n");
    ASSERT_NE(hup, std::string::npos);
    const size_t got = log.find("Got Configuration write lock", hup);
    EXPECT_NE(got, std::string::npos);
    EXPECT_LT(got, log.find("Set POLLING_FREQENCY to 10\n", hup));
    // SIGQUIT ends it with 0, as SIGTERM does.
    const int status = stopKbdd(SIGQUIT);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(pool::Pool::waitLog(kbdd, "Received SIGQUIT. Exiting Keybdd.\n"));
}

}  // namespace
