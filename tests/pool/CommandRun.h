// Running the built command programs against a pool: each run is a child
// process with the pool's configuration (CORV_CONFIG), its munged
// (CV_MUNGE_SOCKET) and the build's message catalog (CV_CATALOG), as root or
// as an unprivileged user.
//
//   pool::CommandResult r = pool::run(p, "cvrunscheduler", {"-q"});
//   EXPECT_EQ(r.status, 0) << r.err;
//
//   testutil::TestUser u;                   // tests/TestUser.h
//   if (!u.ok) GTEST_SKIP() << u.why;
//   r = pool::run(p, "cvrunscheduler", {}, "", u.name);
#ifndef TESTS_POOL_COMMANDRUN_H
#define TESTS_POOL_COMMANDRUN_H

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "PoolHarness.h"
#include "tests/TestUser.h"

namespace pool {

struct CommandResult {
    int status = -1;  // exit status; -1 when the program did not exit (killed, not started)
    std::string out;  // standard output
    std::string err;  // standard error
    long ms = 0;      // how long it ran
};

// A command started by start_command and not yet collected.
struct RunningCommand {
    pid_t pid = -1;
    int out = -1, err = -1;
    std::chrono::steady_clock::time_point start;
    CommandResult result;  // holds the reason when the start failed (pid -1)
};

// Starts the command `program` (a name under commands/ of the build tree,
// a path relative to the build tree, or an absolute path) with `args`, `input` on its
// standard input, as `user` (empty: the caller's user). `env` adds
// NAME=value settings.
inline RunningCommand start_command(Pool &p, const std::string &program,
                                    const std::vector<std::string> &args = {}, const std::string &input = "",
                                    const std::string &user = "", const std::vector<std::string> &env = {}) {
    RunningCommand rc;
    CommandResult &r = rc.result;
    std::string path = program[0] == '/'
                           ? program
                           : std::string(CV_BINARY_DIR) + "/" +
                                 (program.find('/') == std::string::npos ? "commands/" + program : program);
    std::string catalog = std::string(CV_BINARY_DIR) + "/corv.cat";
    uid_t uid = 0;
    gid_t gid = 0;
    if (!user.empty()) {
        // Commands are started from several threads at once: the reentrant
        // lookup, into a record of this call's own.
        struct passwd pwd, *pw = nullptr;
        std::vector<char> buf(16384);
        if (getpwnam_r(user.c_str(), &pwd, buf.data(), buf.size(), &pw) != 0 || !pw) {
            r.err = "no user " + user;
            return rc;
        }
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        // The user reads the configuration and reaches munged's socket.
        chmod(p.dir.c_str(), 0755);
        // A build the user cannot reach (a clone in a private directory):
        // the program and the catalog are copied into the pool's directory.
        if (!testutil::user_reaches(path, uid, gid) || !testutil::user_reaches(catalog, uid, gid, R_OK)) {
            // (whatever the caller's umask; a copy already there is used).
            const std::string bin = p.dir + "/user-bin";
            mkdir(bin.c_str(), 0755);
            chmod(bin.c_str(), 0755);
            const std::string name = path.substr(path.rfind('/') + 1);
            std::string why;
            if (!testutil::user_reaches(bin + "/" + name, uid, gid))
                why = testutil::place_for_users(path, bin + "/" + name, {{uid, gid}});
            // cvsubmit -s runs the step-notification program beside it
            // when the configuration names no BIN.
            if (why.empty() && name == "cvsubmit" && !testutil::user_reaches(bin + "/cvstepnotify", uid, gid))
                why = testutil::place_for_users(std::string(CV_BINARY_DIR) + "/commands/cvstepnotify",
                                                bin + "/cvstepnotify", {{uid, gid}});
            if (why.empty() && !testutil::user_reaches(bin + "/corv.cat", uid, gid, R_OK))
                why = testutil::place_for_users(catalog, bin + "/corv.cat", {{uid, gid}}, R_OK);
            if (!why.empty()) {
                r.err = why;
                return rc;
            }
            path = bin + "/" + name;
            catalog = bin + "/corv.cat";
        }
    }
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
        r.err = "pipe failed";
        return rc;
    }
    rc.start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        setenv("CORV_CONFIG", (p.dir + "/corv.conf").c_str(), 1);
        setenv("CV_CATALOG", catalog.c_str(), 1);
        if (!p.munge.socketPath().empty()) setenv("CV_MUNGE_SOCKET", p.munge.socketPath().chars(), 1);
        unsetenv("CV_CLUSTER_LIST");
        for (const std::string &e : env) putenv(strdup(e.c_str()));
        if (!user.empty()) {
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
        }
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(path.c_str()));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
    }
    close(in[1]);
    rc.pid = pid;
    rc.out = out[0];
    rc.err = err[0];
    return rc;
}

// Collects a started command's output and exit status; SIGKILL after
// `timeout_ms` from its start.
inline CommandResult finish_command(RunningCommand &rc, int timeout_ms = 30000) {
    CommandResult &r = rc.result;
    if (rc.pid < 0) return r;
    pid_t pid = rc.pid;
    struct pollfd fds[2] = {{rc.out, POLLIN, 0}, {rc.err, POLLIN, 0}};
    int open_fds = 2;
    auto deadline = rc.start + std::chrono::milliseconds(timeout_ms);
    while (open_fds > 0) {
        long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (int i = 0; i < 2; ++i)
        if (fds[i].fd >= 0) close(fds[i].fd);
    int st = 0;
    waitpid(pid, &st, 0);
    r.ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - rc.start)
            .count());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    rc.pid = -1;
    return r;
}

// start_command and finish_command in one.
inline CommandResult run(Pool &p, const std::string &program, const std::vector<std::string> &args = {},
                         const std::string &input = "", const std::string &user = "",
                         const std::vector<std::string> &env = {}, int timeout_ms = 30000) {
    RunningCommand rc = start_command(p, program, args, input, user, env);
    return finish_command(rc, timeout_ms);
}

}  // namespace pool

#endif
