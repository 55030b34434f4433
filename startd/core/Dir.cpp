// Recursive directory removal (see Dir.h).
#include "startd/core/Dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cvapi/base/dprintf.h"

namespace {

// The uid file accesses of this thread are checked against.
int fs_uid() { return (int)setfsuid((uid_t)-1); }

// Removes the entries of the open directory `dfd` (closed here); `path` is
// its name for the messages, `dev` the file system of the walk. 0 when
// every entry went.
int remove_entries(int dfd, const std::string &path, dev_t dev) {
    // On success the stream owns dfd, so closedir releases it on the later return paths. When
    // fdopendir fails, ownership stays here and dfd is closed by hand, after errno has gone into
    // the message.
    DIR *d = fdopendir(dfd);
    if (d == nullptr) {
        dprintfx(D_ALWAYS, "Unable to open %s, errno(%d)\n", path.c_str(), errno);
        close(dfd);
        return -1;
    }
    // One failure does not end the loop: it is remembered here so that the siblings still get
    // their turn, and turned into -1 at the end.
    int failed = 0;
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        const std::string full = path + "/" + e->d_name;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished between readdir and this query is already gone, which is what
            // the walk wants, so it does not count as a failure.
            if (errno == ENOENT) continue;
            dprintfx(D_ALWAYS, "Unable to fetch status on %s, errno(%d)\n", full.c_str(), errno);
            closedir(d);
            return -1;
        }
        int rc;
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev != dev) {
                // No system call failed here, so errno is set by hand for the shared failure
                // message below the branches.
                errno = EXDEV;
                rc = -1;
            } else {
                dprintfx(D_ALWAYS, "ruid(%d) euid(%d)\n", (int)getuid(), fs_uid());
                const int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0) {
                    dprintfx(D_ALWAYS, "Unable to open %s, errno(%d)\n", full.c_str(), errno);
                    rc = -1;
                } else {
                    // The callee owns sub and closes it. This level keeps its own descriptor open
                    // meanwhile, so a tree costs one descriptor per level of depth.
                    rc = remove_entries(sub, full, dev);
                    if (rc == 0) {
                        rc = unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR);
                        if (rc != 0)
                            dprintfx(D_ALWAYS, "Failed to remove %s, errno(%d)\n", full.c_str(), errno);
                    }
                    // The inner level logged its own failure.
                    if (rc != 0) errno = ENOTEMPTY;
                }
            }
        } else {
            rc = unlinkat(dirfd(d), e->d_name, 0);
        }
        if (rc != 0) {
            dprintfx(D_ALWAYS, "Failed to remove %s inode(%d), errno(%d)\n", full.c_str(), (int)st.st_ino,
                     errno);
            failed = 1;
        }
    }
    closedir(d);
    return failed ? -1 : 0;
}

// The calling thread's file-system identity, switched and restored.
class FsIdentity {
  public:
    FsIdentity(uid_t uid, gid_t gid) : _switched(false) {
        if (geteuid() != 0 || uid == 0) return;
        const int n = getgroups(0, nullptr);
        if (n > 0) {
            _groups.resize((size_t)n);
            if (getgroups(n, _groups.data()) < 0) _groups.clear();
        }
        // Per thread: the raw calls, not the library's process-wide ones.
        syscall(SYS_setgroups, 0, nullptr);
        // Under Linux, setfsuid from 0 to another uid also drops the file-related capabilities
        // from the thread's effective set, so permission checks really apply to uid. Going back to
        // 0 in restore() brings them back.
        setfsgid(gid);
        setfsuid(uid);
        _switched = true;
    }
    ~FsIdentity() { restore(); }
    void restore() {
        // May run twice: remove_dir calls it before the final rmdir, and the destructor calls it
        // again. The flag makes the second call do nothing, and also covers an early return of
        // remove_dir.
        if (!_switched) return;
        setfsuid(0);
        // The effective gid was not touched by setfsgid, so it still holds the daemon's value.
        setfsgid(getegid());
        syscall(SYS_setgroups, _groups.size(), _groups.empty() ? nullptr : _groups.data());
        _switched = false;
    }

  private:
    bool _switched;
    std::vector<gid_t> _groups;
};

int remove_dir(const char *path, FsIdentity *identity) {
    dprintfx(D_ALWAYS, "ruid(%d) euid(%d)\n", (int)getuid(), fs_uid());
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        // Saved first, because close may overwrite errno before it is logged.
        const int err = errno;
        if (fd >= 0) close(fd);
        dprintfx(D_ALWAYS, "Unable to open %s, errno(%d)\n", path, err);
        return -1;
    }
    if (remove_entries(fd, path, st.st_dev) != 0) return -1;
    if (identity != nullptr) identity->restore();
    if (rmdir(path) != 0) {
        dprintfx(D_ALWAYS, "Failed to remove %s, errno(%d)\n", path, errno);
        return -1;
    }
    return 0;
}

}  // namespace

int removeDir(const char *path) { return remove_dir(path, nullptr); }

int removeDirAs(const char *path, uid_t uid, gid_t gid) {
    FsIdentity id(uid, gid);
    return remove_dir(path, &id);
}
