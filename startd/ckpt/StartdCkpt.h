// Checkpoints in the execution daemon: the orders (CkptOrder, 94) it takes
// and forwards, the progress reports (CkptUpdate, 93) it serves, and the
// step's checkpoint timers. The daemon never checkpoints anything itself:
// the step's starter does, or, for an interactive SavoPlex step, the master
// of the machine the step's job was submitted from (the machine of its
// parallel launcher), which runs cv_kivo-checkpoint as the job's owner.
//
// Who may send: 94 only a daemon identity (root or CORV_USER; never an
// administrator's own command, which goes through the job queue daemon);
// 93 only the step's own starter (its pid on the unix socket) or a daemon
// identity over TCP (a master). Refusals are logged and not answered.
//
// A step's checkpoint cycle: idle (mark 0, the interval timer armed for a
// step that checkpoints at intervals) -> pending (mark 1 after an order or
// an interval; interval timer stopped) -> running (start report: the time
// limit timers armed, the wall-clock timers held) -> idle again on an end
// report (interval doubled up to the maximum) or a start failure.
//
// Deadlines are 64-bit seconds since the epoch; a negative (unlimited)
// limit never fires. CV_TEST_TIMER_DIVISOR shortens the delays (not the
// figures logged and reported).
//
// Timer queues: one each for the intervals, the soft and the hard limits,
// on the library's timer thread. Their entries are the steps themselves; a
// due entry is acted on only while its step is still in the starter table.
// A step leaves every queue before its deadlines change and when it is
// destroyed.
#ifndef STARTD_CKPT_STARTDCKPT_H
#define STARTD_CKPT_STARTDCKPT_H

#include <cstdint>

#include "cvapi/model/CkptParms.h"
#include "cvapi/model/CkptTransactions.h"
#include "cvapi/threads/TimeDelayQueue.h"

class StartdStep;

// An order record of this daemon: the defaults of a new order (kind 1,
// flag 1, limits -1/-1, reply port -1, authority 0).
class StartdCkptParms : public CkptParms {
  public:
    explicit StartdCkptParms(CmdType type = CMD_FROM_COMMAND);
    // Tells the requester (the job queue daemon of origin_host) that the
    // checkpoint did not start: a CkptUpdate with event 4 and `text`.
    void sendStartError(const string &text);
    // The order could not be delivered to the starter or the master.
    void ckptOrderFailure() override;
};

// 94 to a starter (kind 5), a master (9) or a job queue daemon (2). Holds a
// reference on the record it sends and on the order it stands for (the
// one whose ckptOrderFailure runs when the queue gives up; the record
// itself when null). The receiver answers nothing.
class StartdCkptOrderOutboundTransaction : public OutboundTransAction {
  public:
    enum { CODE = 94, RETRIES = 2 };
    StartdCkptOrderOutboundTransaction(CkptParms *record, int destination, StartdCkptParms *order = nullptr);
    ~StartdCkptOrderOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override;
    void cancel() override;
    CkptParms *record() const { return _record; }

  private:
    CkptParms *_record;
    StartdCkptParms *_order;
};

// A progress report as this daemon serves it; the accounting event to
// record once the step lock is released (0 none, 1 checkpoint_start, 2
// checkpoint_end), and whether the report goes on to the job queue
// daemon then (after one second for a failure).
class StartdCkptUpdateData : public CkptUpdateData {
  public:
    int processCkptStart(Step *step) override;
    int processCkptEnd(Step *step) override;
    int processCkptStartFail(Step *step) override;
    int requestCkpt(Step *step) override;

    int acctEvent = 0;
    int forwardToSchedd = 0;
    string scheddHost;
};

class StartdCkptOrderInboundTransaction : public CkptOrderInboundTransaction {
  public:
    StartdCkptOrderInboundTransaction(CvStream *s, Machine *m) : CkptOrderInboundTransaction(s, m) {}
    int commandFilter() override;
    int do_command() override;
};

class StartdCkptUpdateInboundTransaction : public CkptUpdateInboundTransaction {
  public:
    StartdCkptUpdateInboundTransaction(CvStream *s, Machine *m) : CkptUpdateInboundTransaction(s, m) {}
    int commandFilter() override;
    int do_command() override;
};

// ---- the timer queues

class CkptTimerQueue : public TimeDelayQueue {
  public:
    enum Kind { INTERVAL = 0, SOFT = 1, HARD = 2 };
    explicit CkptTimerQueue(Kind kind);
    ~CkptTimerQueue() override;
    int64_t get_timestamp(Context *entry) override;
    int process(Context *entry) override;
    Kind kind() const { return _kind; }

  private:
    Kind _kind;
};

// The daemon's three queues (made on first use).
CkptTimerQueue &ckpt_queue(CkptTimerQueue::Kind kind);

// Queue order: the earlier deadline first, equal deadlines by step id.
int ckptIntervalCompare(Context *a, Context *b);
int ckptSoftDateCompare(Context *a, Context *b);
int ckptHardDateCompare(Context *a, Context *b);
int ckpt_deadline_compare(int64_t a, const char *aid, int64_t b, const char *bid);

// The next interval of a step: the minimum at first, then twice the last
// one; the maximum when that lies above the maximum or below the minimum.
int ckpt_next_interval(int last, int minimum, int maximum);
// now + seconds (shortened by CV_TEST_TIMER_DIVISOR); INT64_MAX (never)
// for a negative number of seconds.
int64_t ckpt_deadline(int64_t now, int seconds);
// The machine's minimum and maximum checkpoint interval (seconds).
int ckpt_min_interval();
int ckpt_max_interval();

// Preemption is active: process tracking on and a preemption support
// other than none.
int ckpt_preemption_active();
// An interactive parallel SavoPlex step past its soft checkpoint time
// limit: the master of its launcher machine is told to abort the running
// checkpoint (`limit` gives the limit's values). Under the step lock.
void ckpt_abort_at_master(StartdStep *step, const CvLimit &limit);
// 1 when the checkpoints of the step are its launcher's master's.
int ckpt_through_master(StartdStep *step);

#endif
