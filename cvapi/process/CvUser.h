// Users, identities, limits and access tests of a process.
//
//   cv_getpwnam(name, pw), cv_getpwuid(uid, pw), cv_getgrgid(gid, gr)
//        the password or group entry: 0, or -1 when there is none (the
//        lookup buffer grows as the database asks)
//   cv_user_groups(name, gid, groups)
//        the user's group list (the gid first); 0 or -1
//   cv_getUserID(name, uid, gid)
//        the uid and gid of a user: 0, or -1 with both set to -1
//   cv_check_ids(uid, gid)
//        0 when the real, effective and saved uids are uid and the gids gid
//   cv_linux_setpcred(uid, gid, &error)
//        the process's groups (initgroups of the user of uid), real,
//        effective and saved gid and uid become the given ones, checked
//        with getresuid/getresgid afterwards; 0, or -1 with the reason in
//        *error (may be null)
//   cv_linux_setrlimit64(resource, soft, hard), cv_linux_getrlimit64
//        setrlimit/getrlimit in 64 bits; values at or above
//        CV_RLIM_INFINITY mean no limit
//   cv_accessx(path, mode, who)
//        access test of `path` for `mode` (4 read, 2 write, 1 search or
//        execute, 0 existence) with the effective ids (who 0) or the real
//        ids (who 1): 0, or -1 with errno
//   cvsetpenv(user, flags, env, argv)
//        in a child that is about to run a program for `user`: the user's
//        groups, gids and uids (real, effective, saved), checked afterwards,
//        uid 0 refused; with CV_SETPENV_LOGIN_VARS the environment's USER,
//        HOME and SHELL entries (added when missing) take the values of the
//        password entry, LOGNAME as well when present; then execve of argv[0]
//        with argv and the environment (no shell). An entry
//        "USRENVIRON:" in env is not passed on: it gives the program the
//        user's login environment from the password entry (USER, LOGNAME,
//        HOME, SHELL; PATH /usr/local/bin:/usr/bin:/bin unless env has one)
//        besides the other entries. Returns only on failure: -1 with
//        errno (EPERM for root or a failed check, ENOENT for an unknown
//        user).
//   cvsetpenv_fd(fd, user, flags, env, argv)
//        the same, but runs the program open at fd (fexecve; argv[0] is
//        only its name): a program opened and checked while the process
//        could still reach and judge it, run once it is the user.
#ifndef CVAPI_PROCESS_CVUSER_H
#define CVAPI_PROCESS_CVUSER_H

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "cvapi/base/cvstring.h"

struct CvPasswd {
    string name;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    string dir;
    string shell;
};

struct CvGroup {
    string name;
    gid_t gid = static_cast<gid_t>(-1);
};

int cv_getpwnam(const char *name, CvPasswd &pw);
int cv_getpwuid(uid_t uid, CvPasswd &pw);
int cv_getgrgid(gid_t gid, CvGroup &gr);
int cv_user_groups(const char *name, gid_t gid, std::vector<gid_t> &groups);
int cv_getUserID(const char *name, int &uid, int &gid);
int cv_check_ids(uid_t uid, gid_t gid);
int cv_linux_setpcred(uid_t uid, gid_t gid, string *error);

const int64_t CV_RLIM_INFINITY = 0x7FFFFFFFFFFFFFFFLL;
int cv_linux_setrlimit64(int resource, int64_t soft, int64_t hard);
int cv_linux_getrlimit64(int resource, int64_t *soft, int64_t *hard);

int cv_accessx(const char *path, int mode, int who);

// 0 when a file may be opened for writing at `path` with the effective ids:
// it exists (the open itself decides), or its directory grants write and
// search; else the error number (ENOENT for a missing directory, EACCES).
// `mode` is the mode a new file would get (not looked at).
int checkParentDirectory(const char *path, mode_t mode);

enum { CV_SETPENV_IDENTITY = 0x1, CV_SETPENV_LOGIN_VARS = 0x8 };
#define CV_SETPENV_USER_ENVIRON "USRENVIRON:"
int cvsetpenv(const char *user, int flags, char **env, char **argv);
int cvsetpenv_fd(int program_fd, const char *user, int flags, char **env, char **argv);

#endif
