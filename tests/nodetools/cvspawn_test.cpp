// cvspawn and cvspawn.stdio on their command lines: what they make of the
// host, the options and the command (their debug lines show it), the kill
// shortcut, and the argument errors. No execution daemon answers here: a
// start ends in message 2512-942 and status 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../pool/PoolHarness.h"
#include "NsHolder.h"
#include "SpawnWire.h"

namespace {

struct Spawn {
    int code = -1;
    std::string out, err;
};

Spawn spawn(const std::string &dir, const std::string &prog, const std::vector<std::string> &args,
            std::vector<std::pair<std::string, std::string>> env) {
    std::vector<std::string> argv = {prog};
    argv.insert(argv.end(), args.begin(), args.end());
    env.insert(env.begin(), {"CORV_CONFIG", dir + "/no.conf"});
    const int status = nstest::run_clean(std::string(CV_BINARY_DIR) + "/nodetools/" + prog, argv, env,
                                         dir + "/spawn.out", dir + "/spawn.err");
    Spawn s;
    s.code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    s.out = pool::read_file(dir + "/spawn.out");
    s.err = pool::read_file(dir + "/spawn.err");
    return s;
}

const std::string kNoDaemon =
    ": 2512-942 A communication error occurred while trying to connect to Corv_startd on ";

TEST(Cvspawn, TheHostTheOptionsAndTheCommandWords) {
    struct Case {
        std::vector<std::string> args;
        const char *host;     // the host started on, null: nothing started
        const char *command;  // the command text
        const char *user;     // the debug line of -l, null: none
    } cases[] = {
        {{"node2", "-l", "bob", "-n", "date"}, "node2", "date ", "bob"},
        {{"-q", "node2", "-n", "date", "-x", "y"}, "node2", "date -x y ", nullptr},
        {{"node2", "date", "-l", "bob"}, "node2", "date -l bob ", nullptr},
        // Only the program kill is not started.
        {{"node2", "killall", "prog"}, "node2", "killall prog ", nullptr},
        {{"skillet", "date"}, "skillet", "date ", nullptr},
        {{"node2", "-n", "kill", "-9", "12"}, nullptr, nullptr, nullptr},
        {{"node2", "/bin/kill", "12"}, nullptr, nullptr, nullptr},
    };
    pool::Pool p;
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const Spawn s =
            spawn(p.dir, "cvspawn", c.args, {{"CORV_STEP_ID", "node7.42.0"}, {"CVSPAWN_DEBUG", "1"}});
        EXPECT_EQ(s.code, 0) << s.err;
        if (!c.host) {
            EXPECT_EQ(s.out, "");
            EXPECT_EQ(s.err, "");
            continue;
        }
        EXPECT_EQ(s.out, std::string("cvspawn") + kNoDaemon + c.host + ".\n");
        EXPECT_NE(s.err.find(std::string("cvspawn - DEBUG - host: ") + c.host + " \n\tstep_id: node7.42.0\n"),
                  std::string::npos)
            << s.err;
        EXPECT_NE(s.err.find(std::string("cvspawn - DEBUG - COMMAND: ") + c.command + "\n"),
                  std::string::npos)
            << s.err;
        EXPECT_EQ(s.err.find("username: ") != std::string::npos, c.user != nullptr) << s.err;
        if (c.user) {
            EXPECT_NE(s.err.find(std::string("cvspawn - DEBUG - username: ") + c.user + "\n"),
                      std::string::npos);
        }
        EXPECT_NE(s.err.find("cvspawn - DEBUG - exiting!\n"), std::string::npos);
    }
}

TEST(Cvspawn, ArgumentErrorsAndTheVersion) {
    pool::Pool p;
    const std::string error =
        "cvspawn.stdio: Error processing arguments to cvspawn.stdio.  Cannot continue!\n";
    struct Case {
        std::vector<std::string> args;
        bool step;  // CORV_STEP_ID set
        int code;
        std::string err;
    } cases[] = {
        {{}, true, 1, error},
        {{"node2", "-x", "date"}, true, 255, error},
        {{"node2", "-l"}, true, 255, error},
        {{"node2", "date"}, false, 255, "cvspawn.stdio: CORV_STEP_ID is not set! Cannot continue!\n"},
        // The missing step is told before a wrong option.
        {{"node2", "-x", "date"}, false, 255, "cvspawn.stdio: CORV_STEP_ID is not set! Cannot continue!\n"},
        // A command too long to start that is kill starts nothing either.
        {{"node2", "kill", std::string(8191, 'a')}, true, 0, ""},
        {{"node2", std::string(8191, 'a')}, true, 255, error},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err + " " + std::to_string(c.args.size()));
        std::vector<std::pair<std::string, std::string>> env;
        if (c.step) env.push_back({"CORV_STEP_ID", "node7.42.0"});
        const Spawn s = spawn(p.dir, "cvspawn.stdio", c.args, env);
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(s.err, c.err);
        EXPECT_EQ(s.out, "");
    }
    // The longest command that fits (8191 characters with its blanks).
    const Spawn fits =
        spawn(p.dir, "cvspawn.stdio", {"node2", std::string(8190, 'a')}, {{"CORV_STEP_ID", "s"}});
    EXPECT_EQ(fits.code, 0);
    EXPECT_EQ(fits.out, "cvspawn.stdio" + kNoDaemon + "node2.\n");
    const Spawn v = spawn(p.dir, "cvspawn", {"-v"}, {});
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out.rfind("cvspawn ", 0), 0u) << v.out;
    EXPECT_NE(v.out.find("  194\n"), std::string::npos) << v.out;
}

// An execution daemon (and the starter it hands the connection to) that
// answers one task start as scripted: the first int, and after the
// command (unless the first int ended it) the last one, then `output`.
class ScriptedDaemon {
  public:
    ScriptedDaemon(int first, int last, const std::string &output) {
        port = pool::free_port();
        fd = pool::listen_on(port);
        server = std::thread([this, first, last, output] {
            int c = accept(fd, nullptr, nullptr);
            if (c < 0) return;
            // The code record and the step id; then the command.
            const bool ok = record(c) && record(c) && answer(c, first);
            if (ok && (first == 0 || first == 1) && record(c) && answer(c, last) && last == 0)
                (void)!write(c, output.data(), output.size());
            close(c);
        });
    }
    ~ScriptedDaemon() {
        shutdown(fd, SHUT_RDWR);
        close(fd);
        server.join();
    }
    static bool record(int c) { return spawnwire::record(c); }
    static bool answer(int c, int v) { return spawnwire::answer(c, v); }
    int fd = -1;
    int port = 0;
    std::thread server;
};

TEST(Cvspawn, EachAnswerOfTheDaemonHasItsMessageAndAStartedTaskItsOutput) {
    pool::Pool p;
    const std::string why = p.startMunge();
    if (!why.empty()) GTEST_SKIP() << why;
    struct Case {
        int first, last;
        const char *prog;
        std::string out;
    } cases[] = {
        {-8, 0, "cvspawn", "cvspawn: 2512-944 The step to start was not found on 127.0.0.1.\n"},
        {-9, 0, "cvspawn.stdio",
         "cvspawn.stdio: 2512-945 The step running on 127.0.0.1 has already terminated.\n"},
        {0, -7, "cvspawn", "cvspawn: 2512-943 All tasks have already started on 127.0.0.1.\n"},
        {1, -9, "cvspawn", "cvspawn: 2512-945 The step running on 127.0.0.1 has already terminated.\n"},
        {1, 0, "cvspawn.stdio", "the task's output\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        ScriptedDaemon d(c.first, c.last, "the task's output\n");
        p.ports["STARTD_STREAM_PORT"] = d.port;
        p.writeConfig();
        const Spawn s = spawn(p.dir, c.prog, {"127.0.0.1", "hostname"},
                              {{"CORV_STEP_ID", "node7.42.0"},
                               {"CORV_CONFIG", p.dir + "/corv.conf"},
                               {"CV_MUNGE_SOCKET", p.munge.socketPath().chars()}});
        EXPECT_EQ(s.code, 0) << s.err;
        EXPECT_EQ(s.out, c.out) << s.err;
    }
}

}  // namespace
