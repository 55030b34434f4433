// Helpers for tests of a daemon's start-up: run the real program until it
// ends, hold a port as another daemon would, and check that a refused start
// ended with status 1 and one line on standard error.
//
//   pool::Pool p;
//   p.writeConfig();
//   pool::BusyPort busy(p.port("NEGOTIATOR_STREAM_PORT"));
//   pool::expect_refused(p, "cm/Corv_negotiator", "NegotiatorLog", {"-f", "-c", p.dir + "/comm"},
//                        "Cannot listen on stream port");
#ifndef TESTS_POOL_STARTUPHARNESS_H
#define TESTS_POOL_STARTUPHARNESS_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <functional>

#include "PoolHarness.h"

namespace pool {

// A listening TCP socket on every address of `port`, as a daemon holds it
// (fd -1 when the port could not be taken).
struct BusyPort {
    int fd = -1;
    explicit BusyPort(int port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(port));
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~BusyPort() {
        if (fd >= 0) close(fd);
    }
    BusyPort(const BusyPort &) = delete;
    BusyPort &operator=(const BusyPort &) = delete;
};

// The non-empty lines of a text.
inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        if (!l.empty()) out.push_back(l);
    return out;
}

// The inode of a path (not followed through a link); 0 when there is none.
inline ino_t inode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Starts `program` (relative to the build tree) under `name` and waits for
// it to end: its standard output and error, or "(still running)" when it
// did not end within 10 s (it is stopped then). `*status` is the wait
// status, -1 when it had to be stopped.
inline std::string run_to_exit(Pool &p, const std::string &program, const std::string &logname,
                               const std::string &name, std::vector<std::string> args, int *status) {
    Daemon &d = p.start(name, program, logname, std::move(args));
    if (!Pool::waitExit(d, 10000)) {
        Pool::stop(d);
        *status = -1;
        p.daemons.erase(name);
        return "(still running)";
    }
    *status = d.status;
    p.daemons.erase(name);
    return read_file(p.dir + "/log/" + name + ".out");
}

// A start that must be refused: status 1 within 5 s, and exactly one line
// on standard error, which holds `want`. Answers that line.
inline std::string expect_refused(Pool &p, const std::string &program, const std::string &logname,
                                  std::vector<std::string> args, const std::string &want) {
    int status = 0;
    auto begun = std::chrono::steady_clock::now();
    std::string err = run_to_exit(p, program, logname, "refused", std::move(args), &status);
    auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_TRUE(status != -1 && WIFEXITED(status)) << err;
    if (status != -1 && WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    }
    EXPECT_LT(took, std::chrono::seconds(5));
    std::vector<std::string> got = lines_of(err);
    EXPECT_EQ(got.size(), 1u) << err;
    std::string line = got.empty() ? std::string() : got[0];
    EXPECT_NE(line.find(want), std::string::npos) << "got: " << err << "\n wanted: " << want;
    return line;
}

// One start that must be refused, for a pool of type P: `setup` writes the
// configuration, may hold ports (the BusyPorts are deleted after the run)
// and answers the arguments; `says` is the text the one line holds.
template <class P>
struct RefusalCase {
    const char *what;
    std::function<std::vector<std::string>(P &, std::vector<BusyPort *> &)> setup;
    std::function<std::string(P &)> says;
};

// Runs every case in a fresh pool, `prepare`d first (its own ports).
template <class P>
void expect_all_refused(const std::vector<RefusalCase<P>> &cases, const std::string &program,
                        const std::string &logname, const std::function<void(P &)> &prepare = nullptr) {
    for (const RefusalCase<P> &c : cases) {
        SCOPED_TRACE(c.what);
        P p;
        if (prepare) prepare(p);
        std::vector<BusyPort *> busy;
        std::vector<std::string> args = c.setup(p, busy);
        bool held = true;
        for (BusyPort *b : busy) held = held && b->fd >= 0;
        EXPECT_TRUE(held) << "a port to hold was taken";
        if (held) expect_refused(p, program, logname, args, c.says(p));
        for (BusyPort *b : busy) delete b;
    }
}

}  // namespace pool

#endif
