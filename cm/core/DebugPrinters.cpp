#include "cm/core/DebugPrinters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cm/core/cm.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"

namespace {
int dump_wanted()
{
    return CvConfigTree::param_has_value_ic("print_btree_info", "true") ||
           CvConfigTree::param_has_value_ic("print_btree_info_cm", "true");
}

// The dump files have fixed names in a shared directory, where anyone may
// have made the name first. The open never follows a link and never waits
// (a FIFO without a reader fails at once, one with a reader is refused
// below); only a plain file of the daemon's user with no other name is
// written, after it is emptied. Anything else is left as it is.
int open_dump(const char *path)
{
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

void put(int fd, const char *text, size_t len)
{
    while (fd >= 0 && len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        text += n;
        len -= static_cast<size_t>(n);
    }
}

void put(int fd, const string &s)
{
    put(fd, s.chars(), static_cast<size_t>(s.length()));
}

template <class T>
void write_element(T *e, void *fdp, void *)
{
    string text;
    e->to_string(text);
    text += "\n";
    put(*static_cast<int *>(fdp), text);
}
}  // namespace

void print_cmStep(const char *path)
{
    if (!dump_wanted() || !cm::thecm)
        return;
    int fd = open_dump(path);
    // Steps that asked for a reservation that cannot take them; none are
    // kept until reservations arrive.
    put(fd, "\n\n", 2);
    cm *p = cm::thecm;
    CV_READ_LOCK(p->global_steppath.lock(), "global_steppath");
    p->global_steppath.do_scan(write_element<cmStep>, &fd, nullptr);
    if (fd >= 0 && close(fd) != 0)
        dprintfx(D_ALWAYS, "Cannot write the dump file %s: %s\n", path, strerror(errno));
    CV_UNLOCK(p->global_steppath.lock(), "global_steppath");
}

void print_cmReservation(const char *path)
{
    if (!dump_wanted() || !cm::thecm)
        return;
    int fd = open_dump(path);
    cm *p = cm::thecm;
    CV_READ_LOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
    p->global_reservation_path.do_scan(write_element<cmReservation>, &fd, nullptr);
    if (fd >= 0 && close(fd) != 0)
        dprintfx(D_ALWAYS, "Cannot write the dump file %s: %s\n", path, strerror(errno));
    CV_UNLOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
}
