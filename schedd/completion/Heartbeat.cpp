// The heartbeat of an interactive job (see Heartbeat.h).
#include "schedd/completion/Heartbeat.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/process/CvSocket.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/ScheddStore.h"

namespace {

// Checks at growing intervals that an interactive job's submitting host still accepts a
// connection, and has the job completed when it does not. Each timer action runs one check of up
// to three tries; a failed check hands a heap-allocated ForceComplete to a new thread, which calls
// the daemon and frees it. The start, stop and destroy functions tie the timer to its ScheddJob,
// and an interval of 0 is what marks a timer as stopped.
struct ForceComplete {
    string jobId;
    long submissionTime;
};

}  // namespace

int HeartbeatTimer::unit() { return schedd_config_int("API_HEARTBEAT_UNIT", 60000, 10, 60000); }

// Matches exact beats only, so the count must go up one at a time or a step is missed. With a unit
// of 60000, beat 15 gives 120000, beat 16 gives 0 and the interval stays.
int HeartbeatTimer::intervalForBeat(int beat, int unit) {
    switch (beat) {
        case 15:
            return 2 * unit;
        case 30:
            return 5 * unit;
        case 42:
            return 10 * unit;
        default:
            return 0;
    }
}

// Each early return leaves _machine_known at 0, which keeps the timer from being started. The beat
// starts at 1, so beat 15 is reached after the 14th check.
HeartbeatTimer::HeartbeatTimer(ScheddJob *sj)
    : _submission_time(0), _reply_port(-1), _machine_known(0), _beat(1) {
    if (!sj) {
        dprintfx(D_ALWAYS,
                 "heartbeatAPI: NULL ScheddJob received as input. Heartbeating will not take place.\n");
        return;
    }
    LmJob *job = sj->job;
    if (!job) {
        dprintfx(D_ALWAYS,
                 "heartbeatAPI: Unable to obtain job from ScheddJob. Heartbeating will not take place.\n");
        return;
    }
    _job_id = job->id();
    _submission_time = job->queueDate();
    _reply_port = job->replyPort();
    _host = job->submitHost();
    // Room for one address is enough: the lookup only shows that the host resolves, and
    // connectToAPI connects by host name again.
    struct sockaddr_storage addr[1];
    socklen_t len[1];
    // Only the host the job came from at arrival is ever contacted.
    if (_host.length() == 0 ||
        cv_resolve_inet(_host.chars(), _reply_port, SOCK_STREAM, addr, len, 1, nullptr) <= 0) {
        dprintfx(
            D_ALWAYS,
            "heartbeatAPI: Unable to obtain machine for %s. Heartbeating will not take place for job %s.\n",
            _host.chars(), _job_id.chars());
        return;
    }
    _machine_known = 1;
}

void HeartbeatTimer::IntervalAction() {
    if (interval() == 0) return;
    const int u = unit();
    if (_job_id.length() == 0) {
        update_interval(60 * u);
        return;
    }
    if (!_machine_known) return;
    connectToAPI();
    ++_beat;
    int next = intervalForBeat(_beat, u);
    // 0 means no change here and must not reach update_interval, where it would stop the timer.
    if (next == 0) return;
    if (_beat == 15) dprintfx(D_FULLDEBUG, "HeartbeatTimer: Updating heartbeat interval to 2 minutes.\n");
    if (_beat == 30) dprintfx(D_FULLDEBUG, "HeartbeatTimer: Updating heartbeat interval to 5 minutes.\n");
    if (_beat == 42)
        dprintfx(D_FULLDEBUG, "HeartbeatTimer: Setting heartbeat interval to maximum of 10 minutes.\n");
    update_interval(next);
}

int HeartbeatTimer::connectToAPI() {
    // The tries and the waits between them give up the daemon-wide control.
    int released = Thread::releaseControlForBlock();
    int ok = 0;
    for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
        string err;
        // Without a positive port the try counts as failed, and the waits still take place.
        int fd = _reply_port > 0 ? cv_connect_inet(_host.chars(), _reply_port, SOCK_STREAM, 5000, &err) : -1;
        if (fd >= 0) {
            // Nothing is sent; being able to connect is the whole test.
            close(fd);
            ok = 1;
            break;
        }
        // There are two delays for three tries: this keeps the index in range and avoids a wait
        // after the last try.
        if (attempt < 2) {
            int delay = retryDelayMs[attempt];
            dprintfx(D_DAEMON | D_NLS, 28, 21, "%1$s: Delaying %2$d seconds and retrying ...\n",
                     "connectToAPI", (delay + 999) / 1000);
            // Milliseconds to microseconds, 1000 to 1000000; the message above rounds up to whole
            // seconds, so 1500 would show as 2.
            usleep(static_cast<useconds_t>(delay) * 1000);
        }
    }
    Thread::regainControlAfterBlock(released);
    if (ok) return 1;
    dprintfx(D_ALWAYS, "HEARTBEAT: API Process not responding. Job %s submission time %s is being removed.\n",
             _job_id.chars(), schedd_time_text(_submission_time).chars());
    // Holds copies of the id and time, so the thread does not need the timer. The thread owns it
    // once started; when the start fails it is deleted here.
    ForceComplete *arg = new ForceComplete{_job_id, _submission_time};
    int rc = Thread::start(Thread::default_attrs, forceCompleteThread, arg, 0, "forceCompleteThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "HEARTBEAT: Cannot start thread to force completion of job %s.  rc = %d\n",
                 _job_id.chars(), rc);
        delete arg;
    } else {
        dprintfx(D_SCHEDD, "HEARTBEAT: Thread TI-%d successfully started to force completion of job %s.\n",
                 rc, _job_id.chars());
    }
    return 0;
}

void HeartbeatTimer::forceCompleteThread(void *p) {
    ForceComplete *arg = static_cast<ForceComplete *>(p);
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->completeJobCommand(arg->jobId, arg->submissionTime);
    delete arg;
}

// ---- the job's timer -------------------------------------------------------------

void startHeartbeat(ScheddJob *job) {
    // A job that already has a timer is left alone, so a second call does nothing.
    if (!job || !job->job || job->job->kind() != 1 || job->heartbeatTimer) return;
    HeartbeatTimer *t = new HeartbeatTimer(job);
    // Attached even when the host was not found, so that destroyHeartbeat can free it; such a
    // timer just gets no interval.
    job->heartbeatTimer = t;
    if (t->heartbeating()) t->update_interval(HeartbeatTimer::unit());
}

void stopHeartbeat(ScheddJob *job) {
    HeartbeatTimer *t = job ? static_cast<HeartbeatTimer *>(job->heartbeatTimer) : nullptr;
    if (!t) return;
    // Set before the wait, so that an action beginning afterwards returns at once.
    t->update_interval(0);
    t->wait_till_inactive();
}

void destroyHeartbeat(ScheddJob *job) {
    HeartbeatTimer *t = job ? static_cast<HeartbeatTimer *>(job->heartbeatTimer) : nullptr;
    if (!t) return;
    // Cleared first, so the job does not point to a timer being deleted; the destructor itself
    // stops the timer and waits.
    job->heartbeatTimer = nullptr;
    delete t;
}
