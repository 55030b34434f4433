// The negotiator's orders to job queue daemons (the start order is in
// JobStartCommand.h; the core's orders 2, 50, 65, 90, 116 and 148 are in
// cm/core/CoreTransactions.h).
//
// Every order is a stream transaction with the delivery settings 3, 2. A
// body is written field by field while the stream holds; "ack" is one int
// read back, the rest of the reply record skipped; "must be 1" makes any
// other ack a failure (status 0), after which the queue asks reInit
// whether to send the order again (1 unless stated).
//
//   code  order                                      body                          reply
//   5     JobPrioCommand (step)                      step id, user priority        ack, must be 1
//   4     JobFlagsCommand (step)                     step id, flags & 0x1ffd01f;   ack, must be 1
//                                                    peer version >= 160: user-hold  (the number of
//                                                    seconds, user-hold start;       steps, below)
//                                                    >= 161: system-hold start
//   133   JobTerminateCommand (step)                 step id, requester, kind      ack, must be 1
//   35    ModifyJobOutboundTransaction               the user's modify request     none
//   95    PreemptJobOutboundTransaction              step id, preempting step id   ack, must be 1
//   96    ResumeJobOutboundTransaction               step id                       ack, must be 1
//   126   JobBindOutboundTransaction                 step id, reservation id,      ack, not judged
//                                                    binding method
//   25    SendAllJobsCommand (181: remote)           181: the local cluster name   the daemon's jobs
//   118   EnableNegotiatorQueueOutboundTransaction   nothing                       ack, not judged
//         (182: remote)
//   131   SendAllReservationsOutboundTransaction     the reservation exchange      (ReservationSync.cpp)
//
// Times travel as ints (wire_time). Orders about a step (the first three)
// hold a reference on it and sit on its list of pending orders while
// queued (OutboundStepTransAction).
//
// Resynchronisation (cmMachine::schedd_reset queues 25 then 118): the
// send-all order reads the daemon's jobs, marks them re-sent and, while
// the daemon is still up, files them and terminates every step of that
// daemon that was not re-sent (cmMachine::verify_steps). Its reInit and
// that of the enable order send again only while the daemon is up.
//
// Start orders (cm_queue_start_order) are served ahead of the hold,
// release and priority orders (JobFlags, JobPrio) about other steps that
// wait at the end of the queue to the job queue daemon: a start order goes
// in just behind the last queued order that is not one of those, or that
// is about its own step. It passes no other kind of order and no other
// start order (start orders keep their order among themselves, as every
// other kind does), and never an order about its step (a release then a
// start of one step arrive in that order). So a step started after a
// release of many steps waits for the start orders before it, not for the
// releases of the others.
//
// A start order about a step with no other order on its way goes on the
// least busy of the machine's start lanes instead; any later order about
// that step (a priority change, a hold, a cancel, another start) goes on
// the same lane behind it while one of the step's orders is there, so
// that a step's orders reach the daemon in the order they were made.
//
// cm_queue_order(machine, tx, to_schedd) puts an order on the machine's
// queue to its job queue daemon (to_schedd; the step's start lane, above,
// for an order about a step that has one) or execution daemon, and gives
// the order the machine when it has none. A test may install an observer
// that sees each order first and may take it over (answer 1: the observer
// owns the order and nothing is queued).
#ifndef CM_TX_SCHEDDORDERS_H
#define CM_TX_SCHEDDORDERS_H

#include <cstdint>
#include <vector>

#include "cm/tx/OutboundStepTransAction.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/process/TransAction.h"

class CvStream;
class Element;
class cmMachine;

// ---- what every order's body uses
// The host of the machine whose queue runs the order ("" when none).
const char *order_peer_host(OutboundTransAction *tx);
// The peer's protocol version: the stream's when it knows one, else the
// last version the order's machine reported, else our own.
int order_peer_version(OutboundTransAction *tx);
// Ends the request record (flushed), traced under D_STREAM.
int order_end_record(CvStream &s);
// Reads the one-int reply into *ack (-1 first) and skips the rest of its
// record. 1 when the int was read.
int order_read_ack(CvStream &s, int *ack);
// The local cluster's name for the multi-cluster orders ("" when this
// cluster has no record of its own).
string order_local_cluster_name();
// A time as local date text, without the newline.
string order_time_text(int64_t when);
// Times travel as ints: a 64-bit time saturated into 0..2147483647.
int wire_time(int64_t t);
// Hold times travel as 32-bit words of unsigned seconds: saturated into
// 0..4294967295, so that one past 2038 keeps its value.
int wire_hold_time(int64_t t);

class JobPrioCommand : public OutboundStepTransAction {
  public:
    enum { CODE = 5 };
    explicit JobPrioCommand(cmStep *step);
    int do_command() override;
};

// A flags order may carry further steps of the first step's job (a hold or
// release of many steps): after the first step's fields, the count of the
// others, then each one's fields in the same form. The daemon answers the
// number of steps it took; one that takes only the first (it reads one step
// an order and skips the rest of the record) answers 1, and the others are
// then sent one order each, right behind this one, ahead of everything
// queued after it. The order sits on the pending list of each of its steps
// while it is queued.
class JobFlagsCommand : public OutboundStepTransAction {
  public:
    enum { CODE = 4 };
    enum : unsigned { FLAGS_SENT = 0x1ffd01fu };
    explicit JobFlagsCommand(cmStep *step);
    ~JobFlagsCommand() override;
    int do_command() override;
    int enqueued(MachineQueue *queue) override;
    void dequeued() override;

    // Adds a further step (a reference is taken) before the order is queued.
    void addStep(cmStep *step);
    // Whether `step` is one of the order's steps.
    bool isAbout(const cmStep *step) const;
    // The number of steps the order carries.
    int stepCount() const { return 1 + static_cast<int>(_more.size()); }

  private:
    std::vector<cmStep *> _more;  // references
};

class JobTerminateCommand : public OutboundStepTransAction {
  public:
    enum { CODE = 133 };
    // kind: 0 remove, 1 vacate, 2 vacate and user hold, 3 vacate and
    // system hold.
    JobTerminateCommand(cmStep *step, const string &requester, int kind);
    int do_command() override;
    // "JOB_REMOVE" for kind 0, else "JOB_VACATE".
    const char *kindName() const { return _kind == 0 ? "JOB_REMOVE" : "JOB_VACATE"; }

    string _requester;
    int _kind;
};

class ModifyJobOutboundTransaction : public OutboundTransAction {
  public:
    enum { CODE = 35 };
    // Takes the request over (deleted with the order).
    explicit ModifyJobOutboundTransaction(Element *request);
    ~ModifyJobOutboundTransaction() override;
    int do_command() override;

    Element *_request;
};

class PreemptJobOutboundTransaction : public OutboundTransAction {
  public:
    enum { CODE = 95 };
    PreemptJobOutboundTransaction(const string &step_id, const string &preempting_step_id);
    int do_command() override;

    string _step_id;
    string _preempting_step_id;
};

class ResumeJobOutboundTransaction : public OutboundTransAction {
  public:
    enum { CODE = 96 };
    explicit ResumeJobOutboundTransaction(const string &step_id);
    int do_command() override;

    string _step_id;
};

class JobBindOutboundTransaction : public OutboundTransAction {
  public:
    enum { CODE = 126 };
    JobBindOutboundTransaction(const string &step_id, const string &reservation_id, int method);
    int do_command() override;

    string _step_id;
    string _reservation_id;
    int _method;
};

class SendAllJobsCommand : public OutboundTransAction {
  public:
    enum { CODE = 25, REMOTE_CODE = 181, STARTUP_ATTEMPTS = 3 };
    explicit SendAllJobsCommand(int code = CODE);
    int do_command() override;
    // Marks the daemon's steps for verification again and answers 1 while
    // the daemon is up; 0 once it is down. The order a starting negotiator
    // sends on its own (startup) gives up after STARTUP_ATTEMPTS failed
    // attempts and marks the daemon down: a daemon that was not running
    // reports itself (ScheddReset) when it starts.
    int reInit(int failures) override;

    int startup = 0;
};

// A starting (or restarted) negotiator learns the jobs of every configured
// job queue daemon host (schedd_host) as it does when such a daemon comes
// back: the resynchronisation (SendAllJobs, then EnableNegotiatorQueue) is
// queued to each one not heard from yet. Answers the number of daemons
// asked.
int cm_resync_configured_schedds();

class EnableNegotiatorQueueOutboundTransaction : public OutboundTransAction {
  public:
    enum { CODE = 118, REMOTE_CODE = 182 };
    explicit EnableNegotiatorQueueOutboundTransaction(int code = CODE);
    int do_command() override;
    // 1 while the daemon is up, else 0.
    int reInit(int failures) override;
};

// An order that ends an empty record and keeps the send result.
class CmEmptyOrder : public OutboundTransAction {
  public:
    CmEmptyOrder(int code, int to_schedd);
    ~CmEmptyOrder() override;
    int do_command() override;
};

// SendAllReservationsCmd (131): the reservation exchange with a job queue
// daemon that (re)connects (cm/resv/ReservationSync.cpp).
class SendAllReservationsOutboundTransaction : public OutboundTransAction {
  public:
    enum { CODE = 131 };
    SendAllReservationsOutboundTransaction();
    int do_command() override;
    // A failed exchange is not sent again: the next (re)connection of the
    // daemon starts a new one.
    int reInit(int failures) override {
        (void)failures;
        return 0;
    }
};

typedef int (*CmOrderObserver)(cmMachine *machine, OutboundTransAction *tx, int to_schedd);
// Installs the observer (null: none); answers the previous one.
CmOrderObserver cm_set_order_observer(CmOrderObserver fn);
// Queues `tx` (which the queue or the observer then owns).
int cm_queue_order(cmMachine *machine, OutboundTransAction *tx, int to_schedd);
// Queues the start order `order` (about its step) on the machine's queue
// to its job queue daemon, ahead as above; the queue owns it.
int cm_queue_start_order(cmMachine *machine, OutboundStepTransAction *order);
// Queues `tx` for the job queue daemon on `machine` of cluster `cluster`:
// for another cluster over the secure link to that daemon's secure port
// (the codes another cluster may send), else as cm_queue_order. A cluster
// whose daemon cannot be reached so drops the order (logged): 0 then.
int cm_queue_cluster_order(cmMachine *machine, OutboundTransAction *tx, const string &cluster);

class cm;
// The "Update Queues lock" held for a scope, with its traces naming `label`.
struct CmQueuesLock {
    CmQueuesLock(cm *proc, const char *label);
    ~CmQueuesLock();
    CmQueuesLock(const CmQueuesLock &) = delete;
    CmQueuesLock &operator=(const CmQueuesLock &) = delete;
    const char *label;
    cm *p;
};

#endif
