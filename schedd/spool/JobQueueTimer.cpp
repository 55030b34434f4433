// Compression of the queue files (JobQueueTimer).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cvapi/base/dprintf.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/LmJob.h"

// Compresses queue files that hold too much empty space and adapts the time between examinations
// to what it finds. The timer's action passes its interval in milliseconds to examine, which walks
// the registered queues and returns the next interval. The threshold is a percentage of empty
// space, kept within 10 to 90.
JobQueueTimer::JobQueueTimer(int t) : threshold(t < 10 ? 10 : (t > 90 ? 90 : t)) {}

JobQueueTimer::~JobQueueTimer() {
    // The timer's action walks the queue list, so it must have ended before the entries are
    // deleted.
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
        dprintfx(
            D_SPOOL,
            "%s: Considering %s for compression. Data size %lld, File size %lld, Efficiency %d, Empty %d, "
            "Threshhold %d.\n",
            fn, q->name(), data, file, E, empty, T);
        if (empty > T && file > 20000) {
            dprintfx(D_SPOOL, "%s: JobQueue efficiency, %d, is less than %d -- compression being performed\n",
                     fn, E, 100 - T);
            q->compress();
            dprintfx(D_SPOOL, "%s: JobQueue changed from %lld bytes to %lld\n", fn, file, q->fileSize());
            // With T = 50, an efficiency of 40 compresses but keeps the interval; 20 is below 25,
            // so 7200000 ms becomes 4800000, never less than an hour.
            if (E < (100 - T) / 2) {
                long long n = static_cast<long long>(I / 3.0 * 2);
                N = static_cast<int>(n < 3600000 ? 3600000 : n);
            }
        } else if (empty < T / 2) {
            ++clean;
        }
    }
    // One queue that is not clean prevents the longer interval, so this cannot undo a shortening
    // made above.
    if (!queues.empty() && clean == queues.size())
        N = I > 1431655763 ? 2147483647 : static_cast<int>(I * 0.5 * 3.0);
    if (N != I)
        dprintfx(D_SPOOL, "%s: JobQueue compression interval being changed from %d to %d\n", fn, I, N);
    dprintfx(D_SPOOL, "%s: Queues will be re-examined in %d seconds.\n", fn, N / 1000);
    return N;
}

void JobQueueTimer::IntervalAction() {
    int I = interval();
    int N = examine(I);
    if (N != I) update_interval(N);
}
