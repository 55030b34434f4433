// The job queue daemon's orders about one step to one peer: vacate (56),
// preempt (95), resume (96), wall-clock extension (35) and completion (89)
// to an execution daemon, and the step's new state (29) to the job's
// interactive process on its submitting host.
//
// Every order derives from OutboundStepTransAction. It holds a reference
// on its step for its whole life; while a machine queue holds it, it also
// sits on the step's list of active orders (ScheddStep::enqueued takes a
// reference on the order, ScheddStep::dequeued gives it back), so that
// the step's orders can be purged at once (ScheddStep::purgeTransActions):
// each is taken off its queue when it is not being sent, and cancelled.
// cancel() runs cancel_requeue() once, whoever calls it; an order that was
// cancelled or gave up acts on its step no more.
//
// Building: construct with the step and the machine index, then queue on
// that machine's queue to its execution daemon:
//   step->machineData[i]->queueStartd(new StartdVacateOutboundTransaction(step, i, daemon));
// The constructors set the daemon kinds and the retry limits.
//
// Retries (reInit): vacate counts its failures and after 3 forces the
// machine idle; completion after 5 forces the step's removal there; the
// interactive notice gives up after 2; preempt, resume and wall-clock
// extension give up after `orderRetries` (STARTD_ORDER_RETRIES).
//
// What the orders do to the step goes through LmDaemon's operations
// (rejectStep, forceIdle, purgeIdle, forceRemove, forceRemoveByMachine),
// virtual so that a test can watch them.
#ifndef SCHEDD_ORDERS_STEPORDERS_H
#define SCHEDD_ORDERS_STEPORDERS_H

#include <atomic>
#include <cstdint>

#include "cvapi/base/cvstring.h"
#include "cvapi/process/TransAction.h"

class LmDaemon;
class ScheddJob;
class ScheddMachine;
class ScheddStep;

class OutboundStepTransAction : public OutboundTransAction {
  public:
    // 1: failed sends are counted against the limit; 0: not counted.
    enum Requeue { NO_REQUEUE = 0, REQUEUE = 1 };

    OutboundStepTransAction(int code, SocketType socket, ScheddStep *step, Requeue mode);
    ~OutboundStepTransAction() override;

    int enqueued(MachineQueue *queue) override;
    void dequeued() override;
    // Runs cancel_requeue() the first time only.
    void cancel() override;
    // What the order reports of its own failure to the step (the base:
    // nothing).
    virtual void cancel_requeue();

    // The step's purge: off its queue when not in flight, then cancelled.
    void purgeFromStep();

    ScheddStep *step() const { return _step; }
    int failures() const { return _failures; }
    int limit() const { return _limit; }
    int requeueMode() const { return _requeue; }
    int cancelled() const { return _cancelled.load(); }

    // The most tries of the orders whose table answer is "again"
    // (preempt, resume, wall-clock extension); STARTD_ORDER_RETRIES.
    static int orderRetries;

  protected:
    // The step's id, and the name of the machine at `index` ("" when the
    // step has none there).
    const char *stepId() const;
    const char *machineName(int index) const;
    // Marks the order done with: later cancels do nothing.
    void giveUp() { _cancelled.store(1); }
    // The end of the request record, logged under D_STREAM.
    static int endRecord(CvStream &s);
    // The failure lines of a request ("<kw>: Step <id> cannot send <what>
    // to <machine>.  errno = <n>." and the end-of-record one); both set
    // the status to 0 and answer 0.
    int sendFailed(const char *kw, const char *what, const char *mach);
    int eorFailed(const char *kw, const char *mach);
    // Reads the one-int reply into `value` and skips its record; 0 when it
    // could not be read.
    int readReply(CvStream &s, int &value);

    ScheddStep *_step;  // a reference
    int _failures;
    int _limit;
    int _requeue;
    std::atomic<int> _cancelled{0};
};

// 56: vacate the step on one machine. Reply -1: the machine is taken as
// vacated and the step rejected there; three failed sends force the
// machine idle; cancelled: the machine is purged idle.
class StartdVacateOutboundTransaction : public OutboundStepTransAction {
  public:
    enum { CODE = 56, LIMIT = 3 };
    StartdVacateOutboundTransaction(ScheddStep *step, int machineIndex, LmDaemon *daemon);
    int do_command() override;
    int reInit(int failures) override;
    void cancel_requeue() override;
    int machineIndex() const { return _machine_index; }

  private:
    int _machine_index;
    LmDaemon *_daemon;
};

// 95 and 96: the step id, no reply.
class StartdPreemptOutboundTransaction : public OutboundStepTransAction {
  public:
    enum { CODE = 95 };
    StartdPreemptOutboundTransaction(ScheddStep *step, int machineIndex);
    int do_command() override;
    int reInit(int failures) override;

  protected:
    StartdPreemptOutboundTransaction(int code, ScheddStep *step, int machineIndex);
    int _machine_index;
};

class StartdResumeOutboundTransaction : public StartdPreemptOutboundTransaction {
  public:
    enum { CODE = 96 };
    StartdResumeOutboundTransaction(ScheddStep *step, int machineIndex);
};

// 35: the step id and the three increments, no reply.
class ExtendWallClockLimitsOutboundTransaction : public OutboundStepTransAction {
  public:
    enum { CODE = 35 };
    ExtendWallClockLimitsOutboundTransaction(ScheddStep *step, int64_t incSec, int incHard, int incSoft,
                                             const string &machine);
    int do_command() override;
    int reInit(int failures) override;

    int64_t inc_sec;
    int inc_hard;
    int inc_soft;
    string machine;
};

// 29: job id, step id and the step to the job's interactive process;
// the reply is read and not used. Holds a reference on the step's job.
class KyvEventOutboundTransaction : public OutboundStepTransAction {
  public:
    enum { CODE = 29, LIMIT = 2 };
    KyvEventOutboundTransaction(ScheddStep *step, LmDaemon &daemon);
    ~KyvEventOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override;

  protected:
    LmDaemon *_daemon;
    ScheddJob *_job;  // a reference
    int _sends_failed;
    int _send_limit;
};

// 89: the step id; reply 0 (the daemon does not know the step) forces the
// step's removal on the queue's machine, as do more than 5 failed sends.
class CompleteJobOutboundTransaction : public OutboundStepTransAction {
  public:
    enum { CODE = 89, LIMIT = 5 };
    CompleteJobOutboundTransaction(ScheddStep *step, int machineIndex, LmDaemon *daemon);
    int do_command() override;
    int reInit(int failures) override;

  private:
    LmDaemon *_daemon;
    int _machine_index;
    ScheddStep *_step_again;  // the same step, not referenced again
};

#endif
