// The heartbeat of an interactive job: the job's process on its submitting
// host listens at the job's reply port while it drives the job. The daemon
// checks every interval that the port still takes a connection (three tries,
// 1 and 2 seconds apart); when it no longer does, the whole job is
// completed in a thread of its own ("forceCompleteThread").
//
// Intervals: one unit (API_HEARTBEAT_UNIT, 60000 ms) for the first 14
// checks, two units from the 15th beat, five from the 30th and ten from the
// 42nd on; a timer without a job id waits 60 units and never connects. The
// timer only connects to the submitting host the job recorded at arrival.
#ifndef SCHEDD_COMPLETION_HEARTBEAT_H
#define SCHEDD_COMPLETION_HEARTBEAT_H

#include "cvapi/base/cvstring.h"
#include "cvapi/threads/IntervalTimer.h"

class ScheddJob;

class HeartbeatTimer : public IntervalTimer {
  public:
    explicit HeartbeatTimer(ScheddJob *job);
    ~HeartbeatTimer() override { stop_and_wait(); }
    void IntervalAction() override;
    // 1 when one of the three tries connected.
    int connectToAPI();
    // Thread body: completes the job (arg: a ForceComplete, deleted here).
    static void forceCompleteThread(void *arg);
    // The interval (ms) after the check that made the beat count `beat`,
    // or 0 when the interval stays as it is.
    static int intervalForBeat(int beat, int unit);
    // The unit of the intervals (ms).
    static int unit();
    // 1 when the submitting machine was found: heartbeating takes place.
    int heartbeating() const { return _machine_known; }
    int beats() const { return _beat; }

    // Delays between the tries, ms (1000 and 2000).
    int retryDelayMs[2] = {1000, 2000};

  private:
    string _job_id;
    long _submission_time;
    int _reply_port;
    string _host;
    int _machine_known;
    int _beat;
};

// The heartbeat of a job the store has just made (interactive jobs only;
// started at one unit), and its end: the interval set to 0 and a wait
// until the action is over (stopHeartbeat), or the timer deleted with the
// job's wrapper (destroyHeartbeat).
void startHeartbeat(ScheddJob *job);
void stopHeartbeat(ScheddJob *job);
void destroyHeartbeat(ScheddJob *job);

#endif
