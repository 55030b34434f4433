// Compression of the queue files (JobQueueTimer), and the daemon's two
// other timers and its history files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cvapi/base/dprintf.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/LmJob.h"

JobQueueTimer::JobQueueTimer(int t) : threshold(t < 10 ? 10 : (t > 90 ? 90 : t)) {}

JobQueueTimer::~JobQueueTimer() {
    stop_and_wait();
    for (QueueFigures *q : queues) delete q;
    queues.clear();
}

int JobQueueTimer::examine(int I) {
    static const char *const fn = "virtual void JobQueueTimer::IntervalAction()";
    const int T = threshold;
    int N = I;
    size_t clean = 0;
    for (QueueFigures *q : queues) {
        int E = q->efficiency();
        int empty = 100 - E;
        long long file = q->fileSize();
        long long data = q->dataSize();
        dprintfx(D_SPOOL,
                 "%s: Considering %s for compression. Data size %lld, File size %lld, Efficiency %d, Empty %d, "
                 "Threshhold %d.\n",
                 fn, q->name(), data, file, E, empty, T);
        if (empty > T && file > 20000) {
            dprintfx(D_SPOOL, "%s: JobQueue efficiency, %d, is less than %d -- compression being performed\n", fn, E,
                     100 - T);
            q->compress();
            dprintfx(D_SPOOL, "%s: JobQueue changed from %lld bytes to %lld\n", fn, file, q->fileSize());
            if (E < (100 - T) / 2) {
                long long n = static_cast<long long>(I / 3.0 * 2);
                N = static_cast<int>(n < 3600000 ? 3600000 : n);
            }
        } else if (empty < T / 2) {
            ++clean;
        }
    }
    if (!queues.empty() && clean == queues.size())
        N = I > 1431655763 ? 2147483647 : static_cast<int>(I * 0.5 * 3.0);
    if (N != I) dprintfx(D_SPOOL, "%s: JobQueue compression interval being changed from %d to %d\n", fn, I, N);
    dprintfx(D_SPOOL, "%s: Queues will be re-examined in %d seconds.\n", fn, N / 1000);
    return N;
}

void JobQueueTimer::IntervalAction() {
    int I = interval();
    int N = examine(I);
    if (N != I) update_interval(N);
}

// ---- history files -------------------------------------------------------------

HistoryFile::HistoryFile(const char *path, const char *lock_name)
    : _path(path), _lock_name(lock_name), _lock(1, 0), _fd(-1) {
    CV_WRITE_LOCK(_lock, _lock_name.chars());
    open();
    CV_UNLOCK(_lock, _lock_name.chars());
}

HistoryFile::~HistoryFile() {
    CV_WRITE_LOCK(_lock, _lock_name.chars());
    close();
    CV_UNLOCK(_lock, _lock_name.chars());
}

int HistoryFile::open() {
    if (LmDaemon::theLmDaemon && LmDaemon::theLmDaemon->shuttingDown) return -1;
    const int mode = 0660;
    dprintfx(D_FULLDEBUG, "%s: Attempting to open %s with permission %03o\n", "int HistoryFile::open()", _path.chars(),
             mode);
    bool created = true;
    _fd = ::open(_path.chars(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (_fd < 0 && errno == EEXIST) {
        created = false;
        _fd = ::open(_path.chars(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    }
    if (_fd < 0) {
        dprintfx(D_ALWAYS, "Cannot open history file %s. errno = %d\n", _path.chars(), errno);
        return -1;
    }
    struct stat st;
    if (fstat(_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        dprintfx(D_ALWAYS, "Cannot open history file %s. errno = %d\n", _path.chars(), EINVAL);
        ::close(_fd);
        _fd = -1;
        return -1;
    }
    if (created && (st.st_mode & 07777) != mode) fchmod(_fd, mode);
    return 0;
}

void JobHistoryFile::append(Step *step) {
    if (!step) return;
    CV_WRITE_LOCK(_lock, _lock_name.chars());
    LmStep *ls = dynamic_cast<LmStep *>(step);
    dprintfx(D_SCHEDD, "HISTORY: Step %s (%s) is due in the job history file %s.\n", step->id().chars(),
             ls ? Step::stateName(ls->state()) : "UNKNOWN", _path.chars());
    CV_UNLOCK(_lock, _lock_name.chars());
}

void HistoryFile::close() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
}
