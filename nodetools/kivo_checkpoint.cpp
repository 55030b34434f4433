// cv_kivo-checkpoint <jobid> <directory> [-k]: takes one checkpoint of the
// step under the checkpoint job id into the directory through the
// checkpoint library, then points the link "ckpt_current" beside the
// directory at it (a relative link holding the directory's last
// component). The directory is emptied first (or made, mode 0700, under a
// writable parent); inside it nothing is followed: a symbolic link is
// removed as a link, whatever it points to. The link is made under a
// temporary name and renamed over "ckpt_current", so that a crash leaves
// either the previous checkpoint current or the new one. A failed
// checkpoint leaves "ckpt_current" alone.
//
// Exit 0 done; 1 the library reported a failure; 2 a wrong command line;
// 3 the directory, the library or the link failed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "nodetools/kivo.h"

const char *const cmdName = "cv_kivo-checkpoint";

namespace {

// The directory part and the last component of a path (trailing slashes
// ignored): "/a/b/chk.2" gives "/a/b" and "chk.2".
void split(const std::string &path, std::string &parent, std::string &last) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
        parent = ".";
        last = p;
    } else {
        parent = slash == 0 ? "/" : p.substr(0, slash);
        last = p.substr(slash + 1);
    }
}

// Empties the directory open on `fd` (`shown` names it in messages);
// closes fd. Nothing is followed: entries are examined with lstat
// semantics and a link is unlinked itself.
void cleanDirAt(int fd, const std::string &shown) {
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        const int e = errno;
        close(fd);
        throw kivoError("cleanDir: Unable to open directory %s. errno=%d(%s).\n", shown.c_str(), e,
                        strerror(e));
    }
    dprintfx(D_STREAM, "cleanDir: Open directory %s.\n", shown.c_str());
    for (;;) {
        errno = 0;
        struct dirent *ent = readdir(d);
        if (ent == nullptr) break;
        const char *name = ent->d_name;
        dprintfx(D_STREAM, "cleanDir: readdir returns %s.\n", name);
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        const std::string path = shown + "/" + name;
        struct stat st;
        if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int e = errno;
            closedir(d);
            throw kivoError("cleanDir: Unable to stat file %s. errno=%d(%s).\n", path.c_str(), e,
                            strerror(e));
        }
        if (S_ISDIR(st.st_mode)) {
            dprintfx(D_STREAM, "cleanDir: %s is a directory.\n", path.c_str());
            const int sub = openat(dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                const int e = errno;
                closedir(d);
                throw kivoError("cleanDir: Unable to open directory %s. errno=%d(%s).\n", path.c_str(), e,
                                strerror(e));
            }
            try {
                cleanDirAt(sub, path);
            } catch (CvError *) {
                closedir(d);
                throw;
            }
            dprintfx(D_STREAM, "cleanDir: remove directory %s.\n", path.c_str());
            if (unlinkat(dirfd(d), name, AT_REMOVEDIR) != 0) {
                const int e = errno;
                closedir(d);
                throw kivoError("cleanDir: Unable to remove directory %s. errno=%d(%s).\n", path.c_str(), e,
                                strerror(e));
            }
        } else {
            dprintfx(D_STREAM, "cleanDir: remove file %s.\n", path.c_str());
            if (unlinkat(dirfd(d), name, 0) != 0) {
                const int e = errno;
                closedir(d);
                throw kivoError("cleanDir: Unable to remove file %s. errno=%d(%s).\n", path.c_str(), e,
                                strerror(e));
            }
        }
    }
    dprintfx(D_STREAM, "cleanDir: close directory %s.\n", shown.c_str());
    if (closedir(d) != 0) {
        const int e = errno;
        throw kivoError("cleanDir: Unable to close directory %s. errno=%d(%s).\n", shown.c_str(), e,
                        strerror(e));
    }
}

}  // namespace

void cleanDir(const char *directory) {
    if (directory == nullptr || *directory == '\0')
        throw kivoError("cleanDir: NULL or empty string passed in.\n");
    const int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        throw kivoError("cleanDir: Unable to open directory %s. errno=%d(%s).\n", directory, e, strerror(e));
    }
    cleanDirAt(fd, directory);
}

void verifyPath(const char *directory) {
    if (access(directory, W_OK) == 0) {
        cleanDir(directory);
        return;
    }
    const int e = errno;
    if (e != ENOENT)
        throw kivoError("Unable to access %s for write. errno=%d(%s).\n", directory, e, strerror(e));
    std::string parent, last;
    split(directory, parent, last);
    if (access(parent.c_str(), W_OK) != 0) {
        const int pe = errno;
        throw kivoError("Unable to access %s for write. errno=%d(%s).\n", parent.c_str(), pe, strerror(pe));
    }
    if (mkdir(directory, 0700) != 0) {
        const int me = errno;
        throw kivoError("Unable to create checkpoint directory %s.  errno=%d(%s).\n", directory, me,
                        strerror(me));
    }
}

void setCurrentLink(const char *directory) {
    std::string parent, last;
    split(directory, parent, last);
    const std::string current = parent + "/ckpt_current";
    const std::string tmp = parent + "/.ckpt_current." + std::to_string(getpid());
    unlink(tmp.c_str());
    if (symlink(last.c_str(), tmp.c_str()) != 0) {
        const int e = errno;
        throw kivoError("Unable to create ckpt_current symbolic link in %s. errno=%d(%s).\n", parent.c_str(),
                        e, strerror(e));
    }
    if (rename(tmp.c_str(), current.c_str()) != 0) {
        const int e = errno;
        unlink(tmp.c_str());
        throw kivoError("Unable to create ckpt_current symbolic link in %s. errno=%d(%s).\n", parent.c_str(),
                        e, strerror(e));
    }
}

int main(int argc, char **argv) {
    setupPrinters();
    if (argc != 3 && argc != 4) {
        reportFailure("Incorrect parameters passed (received %d args).\n", argc);
        return 2;
    }
    if (argv[1][0] == '\0') {
        reportFailure("First argument must be the jobid.\n");
        return 2;
    }
    if (argv[2][0] == '\0') {
        reportFailure("Second argument must be the checkpoint directory .\n");
        return 2;
    }
    const char *jobid = argv[1];
    const char *directory = argv[2];
    const char *option = argc == 4 && strcmp(argv[3], "-k") == 0 ? "-k" : nullptr;
    dprintfx(D_ALWAYS, "jobid is %s.\n", jobid);
    dprintfx(D_ALWAYS, "checkpoint directory is %s.\n", directory);
    if (option) dprintfx(D_ALWAYS, "option is %s.\n", option);
    try {
        verifyPath(directory);
        loadKivoLibrary();
    } catch (CvError *e) {
        reportError(e);
        return 3;
    }
    kivo_err_t *rc = kivo_func.kivo_checkpoint(jobid, directory, option, nullptr, nullptr);
    if (rc != nullptr) {
        reportFailure("kivo_checkpoint returns \"%s\" (%s)\n", rc->code ? rc->code : "",
                      rc->message ? rc->message : "");
        return 1;
    }
    try {
        setCurrentLink(directory);
    } catch (CvError *e) {
        reportError(e);
        return 3;
    }
    closeKivoLibrary();
    return 0;
}
