// The accounts that tests running children as another user rely on
// (created by scripts/install-deps): the job owner "corvtest" with its
// supplementary group "corvtestgrp", and the administrative user
// "corvane". Tests skip with the reason when not root or when an account
// is missing:
//
//   TestUser u;
//   if (!u.ok) GTEST_SKIP() << u.why;
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testutil {

struct TestUser {
    bool ok = false;
    std::string why;
    std::string name = "corvtest";
    std::string admin = "corvane";
    uid_t uid = 0, admin_uid = 0;
    gid_t gid = 0, admin_gid = 0, extra_gid = 0;
    std::string home;

    TestUser() {
        if (geteuid() != 0) {
            why = "needs root to switch users";
            return;
        }
        struct passwd *p = getpwnam(name.c_str());
        if (!p) {
            why = "no account corvtest (run scripts/install-deps)";
            return;
        }
        uid = p->pw_uid;
        gid = p->pw_gid;
        home = p->pw_dir;
        struct group *g = getgrnam("corvtestgrp");
        if (!g) {
            why = "no group corvtestgrp (run scripts/install-deps)";
            return;
        }
        extra_gid = g->gr_gid;
        struct passwd *a = getpwnam(admin.c_str());
        if (!a) {
            why = "no account corvane (run scripts/install-deps)";
            return;
        }
        admin_uid = a->pw_uid;
        admin_gid = a->pw_gid;
        ok = true;
    }
};

// 1 when the user uid/gid (no supplementary groups) may open `path` as
// `mode` asks (X_OK, R_OK): every directory above it must let the user
// through, which a clone in a private (0700) directory does not.
inline bool user_reaches(const std::string &path, uid_t uid, gid_t gid, int mode = X_OK) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
        _exit(access(path.c_str(), mode) == 0 ? 0 : 1);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) return false;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Makes the build's file `from` reachable at `to` by every user of
// `users` (uid, gid pairs): a symbolic link when they all reach `from`,
// else a copy with `from`'s mode (the build tree may sit in a private
// directory). The new entry replaces `to` in one rename, so that threads
// placing the same file at once each leave a whole one. Empty, or one
// line saying why it cannot be done.
inline std::string place_for_users(const std::string &from, const std::string &to,
                                   const std::vector<std::pair<uid_t, gid_t>> &users, int mode = X_OK) {
    bool all = true;
    for (const auto &u : users) all = all && user_reaches(from, u.first, u.second, mode);
    static int serial = 0;
    const std::string tmp = to + ".new." + std::to_string(getpid()) + "." +
                            std::to_string(__atomic_add_fetch(&serial, 1, __ATOMIC_SEQ_CST));
    if (all) {
        if (symlink(from.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), to.c_str()) != 0) {
            unlink(tmp.c_str());
            return "cannot link " + to + " to " + from;
        }
        return "";
    }
    struct stat st;
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0 || fstat(in, &st) != 0) {
        if (in >= 0) close(in);
        return "cannot read " + from;
    }
    int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = out >= 0;
    char buf[1 << 16];
    for (ssize_t n; ok && (n = read(in, buf, sizeof buf)) != 0;) ok = n > 0 && write(out, buf, n) == n;
    close(in);
    if (out >= 0) ok = fchmod(out, (st.st_mode & 0755) | 0444) == 0 && close(out) == 0 && ok;
    if (!ok || rename(tmp.c_str(), to.c_str()) != 0) {
        unlink(tmp.c_str());
        return "cannot copy " + from + " to " + to;
    }
    for (const auto &u : users)
        if (!user_reaches(to, u.first, u.second, mode))
            return "the build tree is private and uid " + std::to_string(u.first) + " cannot reach " + to +
                   " either";
    return "";
}

}  // namespace testutil
