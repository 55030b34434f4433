// Dump files (see DumpFile.h).
#include "cvapi/base/DumpFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cvapi/base/dprintf.h"

// Anyone may have made the name first: the open never follows a link and
// never waits (a FIFO without a reader fails at once, one with a reader is
// refused below); only a plain file of the daemon's user with no other name
// is written, after it is emptied. Anything else is left as it is.
int cv_open_dump_file(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "Cannot open the dump file %s: %s\n", path, strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        dprintfx(D_ALWAYS, "Cannot open the dump file %s: it is not a plain file of user %d alone.\n", path,
                 static_cast<int>(geteuid()));
        close(fd);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ftruncate(fd, 0) != 0) {
        dprintfx(D_ALWAYS, "Cannot open the dump file %s: %s\n", path, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int cv_write_all(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 1;
}

void cv_dump_write(int fd, const char *text, size_t len) {
    if (fd >= 0) cv_write_all(fd, text, len);
}
