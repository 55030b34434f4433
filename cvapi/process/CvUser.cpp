// Users, identities, limits and access tests (see CvUser.h).
#include "cvapi/process/CvUser.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Runs a reentrant database look-up `fn(buffer, size, &found)` (answering
// the call's error number), growing the buffer on ERANGE. 0 when found.
template <class Fn>
int with_buffer(Fn fn) {
    for (size_t size = 1024;; size *= 4) {
        std::vector<char> buf(size);
        bool found = false;
        int rc = fn(buf.data(), buf.size(), found);
        if (rc == ERANGE && size < (1u << 20)) continue;
        return rc == 0 && found ? 0 : -1;
    }
}

void copy(const struct passwd &p, CvPasswd &pw) {
    pw.name = p.pw_name;
    pw.uid = p.pw_uid;
    pw.gid = p.pw_gid;
    pw.dir = p.pw_dir ? p.pw_dir : "";
    pw.shell = p.pw_shell ? p.pw_shell : "";
}

void copy(const struct group &g, CvGroup &gr) {
    gr.name = g.gr_name;
    gr.gid = g.gr_gid;
}

}  // namespace

int cv_getpwnam(const char *name, CvPasswd &pw) {
    if (!name || !*name) return -1;
    return with_buffer([&](char *buf, size_t len, bool &found) {
        struct passwd p, *r = nullptr;
        int rc = getpwnam_r(name, &p, buf, len, &r);
        if ((found = rc == 0 && r)) copy(p, pw);
        return rc;
    });
}

int cv_getpwuid(uid_t uid, CvPasswd &pw) {
    return with_buffer([&](char *buf, size_t len, bool &found) {
        struct passwd p, *r = nullptr;
        int rc = getpwuid_r(uid, &p, buf, len, &r);
        if ((found = rc == 0 && r)) copy(p, pw);
        return rc;
    });
}

int cv_getgrgid(gid_t gid, CvGroup &gr) {
    return with_buffer([&](char *buf, size_t len, bool &found) {
        struct group g, *r = nullptr;
        int rc = getgrgid_r(gid, &g, buf, len, &r);
        if ((found = rc == 0 && r)) copy(g, gr);
        return rc;
    });
}

int cv_user_groups(const char *name, gid_t gid, std::vector<gid_t> &groups) {
    int n = 32;
    for (int round = 0; round < 8; ++round) {
        groups.assign(static_cast<size_t>(n), 0);
        int want = n;
        if (getgrouplist(name, gid, groups.data(), &want) >= 0) {
            groups.resize(static_cast<size_t>(want));
            return 0;
        }
        n = want > n ? want : n * 2;
    }
    groups.clear();
    return -1;
}

int cv_getUserID(const char *name, int &uid, int &gid) {
    CvPasswd pw;
    if (cv_getpwnam(name, pw) != 0) {
        uid = gid = -1;
        return -1;
    }
    uid = static_cast<int>(pw.uid);
    gid = static_cast<int>(pw.gid);
    return 0;
}

int cv_check_ids(uid_t uid, gid_t gid) {
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0) return -1;
    return (ru == uid && eu == uid && su == uid && rg == gid && eg == gid && sg == gid) ? 0 : -1;
}

int cv_linux_setpcred(uid_t uid, gid_t gid, string *error) {
    if (uid == static_cast<uid_t>(-1) || gid == static_cast<gid_t>(-1)) {
        if (error) *error = "no such user";
        return -1;
    }
    if (geteuid() != 0 && seteuid(0) != 0) {
        if (error) error->sprintf("seteuid(0): %s", strerror(errno));
        return -1;
    }
    CvPasswd pw;
    int grc = cv_getpwuid(uid, pw) == 0 ? initgroups(pw.name.chars(), gid) : setgroups(1, &gid);
    if (grc != 0) {
        if (error) error->sprintf("groups of uid %d: %s", static_cast<int>(uid), strerror(errno));
        return -1;
    }
    if (setresgid(gid, gid, gid) != 0) {
        if (error) error->sprintf("setresgid(%d): %s", static_cast<int>(gid), strerror(errno));
        return -1;
    }
    if (setresuid(uid, uid, uid) != 0) {
        if (error) error->sprintf("setresuid(%d): %s", static_cast<int>(uid), strerror(errno));
        return -1;
    }
    // The switch counts only when all the ids are the asked ones.
    if (cv_check_ids(uid, gid) != 0) {
        if (error)
            error->sprintf("the ids are not %d/%d after the switch", static_cast<int>(uid),
                           static_cast<int>(gid));
        errno = EPERM;
        return -1;
    }
    return 0;
}

int cv_linux_setrlimit64(int resource, int64_t soft, int64_t hard) {
    struct rlimit64 r;
    r.rlim_cur = soft < 0 || soft >= CV_RLIM_INFINITY ? RLIM64_INFINITY : static_cast<rlim64_t>(soft);
    r.rlim_max = hard < 0 || hard >= CV_RLIM_INFINITY ? RLIM64_INFINITY : static_cast<rlim64_t>(hard);
    return setrlimit64(static_cast<__rlimit_resource_t>(resource), &r);
}

int cv_linux_getrlimit64(int resource, int64_t *soft, int64_t *hard) {
    struct rlimit64 r;
    if (getrlimit64(static_cast<__rlimit_resource_t>(resource), &r) != 0) return -1;
    auto conv = [](rlim64_t v) {
        return v == RLIM64_INFINITY || v >= static_cast<rlim64_t>(CV_RLIM_INFINITY) ? CV_RLIM_INFINITY
                                                                                    : static_cast<int64_t>(v);
    };
    if (soft) *soft = conv(r.rlim_cur);
    if (hard) *hard = conv(r.rlim_max);
    return 0;
}

int cv_accessx(const char *path, int mode, int who) {
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    int m = 0;
    if (mode & 4) m |= R_OK;
    if (mode & 2) m |= W_OK;
    if (mode & 1) m |= X_OK;
    if (m == 0) m = F_OK;
    return faccessat(AT_FDCWD, path, m, who == 0 ? AT_EACCESS : 0);
}

int checkParentDirectory(const char *path, mode_t) {
    if (!path || !*path) return ENOENT;
    if (faccessat(AT_FDCWD, path, F_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) return 0;
    string dir(path);
    const char *slash = strrchr(path, '/');
    dir =
        slash ? (slash == path ? string("/") : string(path, static_cast<size_t>(slash - path))) : string(".");
    if (faccessat(AT_FDCWD, dir.chars(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
    return 0;
}

namespace {

// Sets name=value in the vector, replacing an existing entry.
void set_var(std::vector<string> &vars, const char *name, const string &value, bool add) {
    size_t len = strlen(name);
    for (string &v : vars) {
        if (strncmp(v.chars(), name, len) == 0 && v.chars()[len] == '=') {
            v = string(name) + "=" + value;
            return;
        }
    }
    if (add) vars.push_back(string(name) + "=" + value);
}

// cvsetpenv and cvsetpenv_fd: the program is argv[0], or the open file
// `program_fd` when it is not negative.
int set_identity_and_exec(int program_fd, const char *user, int flags, char **env, char **argv) {
    if (!argv || !argv[0]) {
        errno = EINVAL;
        return -1;
    }
    CvPasswd pw;
    if (cv_getpwnam(user, pw) != 0) {
        errno = ENOENT;
        return -1;
    }
    if (pw.uid == 0) {
        errno = EPERM;
        return -1;
    }
    // A child whose set-up made it the user already keeps that identity.
    bool already = cv_check_ids(pw.uid, pw.gid) == 0;
    if ((flags & CV_SETPENV_IDENTITY) && !already) {
        if (geteuid() != 0 && seteuid(0) != 0) return -1;
        if (initgroups(pw.name.chars(), pw.gid) != 0) return -1;
        if (setresgid(pw.gid, pw.gid, pw.gid) != 0) return -1;
        if (setresuid(pw.uid, pw.uid, pw.uid) != 0) return -1;
        if (cv_check_ids(pw.uid, pw.gid) != 0) {
            errno = EPERM;
            return -1;
        }
    } else if (!already && (getuid() == 0 || geteuid() == 0)) {
        // Never exec a user's program with root left in the process.
        errno = EPERM;
        return -1;
    }
    std::vector<string> vars;
    bool user_environ = false;
    if (env)
        for (char **e = env; *e; ++e) {
            // The marker asks for the user's own login environment; it is
            // not passed on.
            if (strcmp(*e, CV_SETPENV_USER_ENVIRON) == 0) {
                user_environ = true;
                continue;
            }
            vars.push_back(*e);
        }
    if ((flags & CV_SETPENV_LOGIN_VARS) || user_environ) {
        set_var(vars, "USER", pw.name, true);
        set_var(vars, "HOME", pw.dir, true);
        set_var(vars, "SHELL", pw.shell, true);
        set_var(vars, "LOGNAME", pw.name, user_environ);
    }
    if (user_environ) {
        bool has_path = false;
        for (string &v : vars) has_path = has_path || strncmp(v.chars(), "PATH=", 5) == 0;
        if (!has_path) vars.push_back(string("PATH=/usr/local/bin:/usr/bin:/bin"));
    }
    std::vector<char *> envp;
    for (string &v : vars) envp.push_back(const_cast<char *>(v.chars()));
    envp.push_back(nullptr);
    if (program_fd >= 0)
        fexecve(program_fd, argv, envp.data());
    else
        execve(argv[0], argv, envp.data());
    return -1;
}

}  // namespace

int cvsetpenv(const char *user, int flags, char **env, char **argv) {
    return set_identity_and_exec(-1, user, flags, env, argv);
}

int cvsetpenv_fd(int program_fd, const char *user, int flags, char **env, char **argv) {
    if (program_fd < 0) {
        errno = EBADF;
        return -1;
    }
    return set_identity_and_exec(program_fd, user, flags, env, argv);
}
