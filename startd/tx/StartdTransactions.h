// The execution daemon's transactions.
//
// Served (the command table, Startd::initialize; 39 codes): the start order
// 3, the job-control orders (53 kill, 55 verify, 56 vacate, 89 complete,
// 95 preempt, 96 resume, 45 drain, 46 resume, 47 flush, 48 suspend, 50
// verify all, 85 and 86 class drain and resume, 67 new central manager, 80
// update request, 17 remove files), the starter's 63 status, 88 job request
// and 117 tasks ended, the connection hand-overs 76, 130 and 167, the
// queries 31, 82 and 97, the idle daemon's 28, the limit and accounting
// orders 35, 61 and 90 (LimitsInbound.cpp), the checkpoint order 94 and
// updates 93 (startd/ckpt/StartdCkpt.h), a starter's failed switch windows
// 92 (SwitchTableInbound.cpp) and a prestarted starter's readiness 129.
//
// Who may send (checked on the authenticated peer, never on names in the
// body):
//   - every InboundStartd class (the start order 3 and the orders): a
//     daemon (root or CORV_USER) or an administrator (CORV_ADMIN); but 90
//     only from the central manager, 35 from it or the step's job queue
//     daemon host;
//   - 63: a starter (root or CORV_USER on the unix socket); 88 and 117:
//     the step's own starter (its pid on the unix socket);
//   - 76, 130, 167: the step's owner, root or CORV_USER;
//   - 31, 82, 97: anyone, but a user sees only his own steps;
//   - 28: root or CORV_USER.
// Step ids from the network are checked (host.job.step of letters,
// digits, ".", "_" and "-") before they name a file.
// While the daemon shuts down every InboundStartd class is refused by its
// filter, but 63 and 117, so starters can still report their last states.
//
// Sent: 63 to the job queue daemon, 20 and 120 to the collector, 27 at
// shutdown, 66 to the master; to a step's starter 64, 75, 88, 89, 95, 96,
// 128, 156, 163 on the step's unix-stream queue.
#ifndef STARTD_TX_STARTDTRANSACTIONS_H
#define STARTD_TX_STARTDTRANSACTIONS_H

#include "cvapi/base/cvstring.h"
#include "cvapi/model/Status.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvStream.h"

class CommandTable;
class Job;
class Semaphore;
class CvLimit;
class StartdStep;

// Fills the daemon's command table.
void startd_fill_command_table(CommandTable &table);
// Its entries 35, 61 and 90 (startd/tx/LimitsInbound.cpp).
void startd_fill_limit_commands(CommandTable &table);

// ---- peer checks -------------------------------------------------------------------
// A daemon of this system (root, the daemon's own user or CORV_USER) or an
// administrator.
int startd_peer_is_daemon_or_admin(const CvIdentity &id);
// Root or CORV_USER.
int startd_peer_is_root_or_daemon_user(const CvIdentity &id);
// The step's own starter: a unix-domain peer whose pid is the step's
// starter process.
int startd_peer_is_starter(const CvIdentity &id, StartdStep *step);
// A starter reporting on its step (status, end of its tasks): the step's
// own starter on the unix socket, or root or CORV_USER over TCP, the route
// a starter takes once the daemon's unix socket failed it (a restarted
// daemon's socket may come back only after the starter gave it up).
int startd_peer_is_reporting_starter(const CvIdentity &id, StartdStep *step);
// The step's owner or root (or, for a step this cluster runs as another
// user, the owner the job has on the other clusters).
int startd_peer_is_owner_or_root(const CvIdentity &id, StartdStep *step);
// The peer connects from the machine `host` (this machine's addresses and
// the loopback count as one machine).
int startd_peer_is_host(const CvIdentity &id, const char *host);
// A daemon identity (MUNGE) from a configured central-manager machine.
int startd_peer_is_central_manager(const CvIdentity &id);

// ---- inbound bases -----------------------------------------------------------------

class InboundStartd : public InboundTransAction {
  public:
    InboundStartd(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    // Refuses while the daemon shuts down and any peer but a daemon (root,
    // CORV_USER) or an administrator.
    int commandFilter() override;

  protected:
    static int shuttingDown();
    // Reads one string of the body (the step id): 1, or 0.
    int readString(string &s);
    // Writes one int and ends the record: 1, or 0.
    int reply(int v);
};

// 92: failed windows of a switch adapter, reported by a starter.
class SwitchTableFailureInboundTransaction : public InboundStartd {
  public:
    SwitchTableFailureInboundTransaction(CvStream *s, Machine *m);
    int commandFilter() override;
    int do_command() override;

  private:
    string _adapter;
    Vector<int> _windows;
};

// Sent by users: refused only while the daemon shuts down; who may act on
// the step is checked once its id is read.
class InboundUserCmd : public InboundStartd {
  public:
    InboundUserCmd(CvStream *s, Machine *m) : InboundStartd(s, m) {}
    int commandFilter() override;
};

// ---- outbound bases ----------------------------------------------------------------

// A transaction to one step's starter; holds a reference on the step's
// job while it lives.
class StartdOutboundTransaction : public OutboundTransAction {
  public:
    StartdOutboundTransaction(int code, int socketType, StartdStep *step);
    ~StartdOutboundTransaction() override;
    StartdStep *step() const { return _step; }

  protected:
    StartdStep *_step;
};

// Order with an empty body (64, 89, 95, 96), retried while `retries`
// lasts; `onGiveUp` runs when it cannot be delivered.
class StarterOrderOutboundTransaction : public StartdOutboundTransaction {
  public:
    StarterOrderOutboundTransaction(int code, StartdStep *step, int retries)
        : StartdOutboundTransaction(code, STREAM, step), _retries(retries) {}
    int do_command() override;
    int reInit(int failures) override;

  protected:
    virtual void onGiveUp() {}
    int _retries;
};

class InitiateExecOutboundTransaction : public StarterOrderOutboundTransaction {
  public:
    explicit InitiateExecOutboundTransaction(StartdStep *step)
        : StarterOrderOutboundTransaction(64, step, 0) {}

  protected:
    void onGiveUp() override;
};

class CompleteJobOutboundTransaction : public StarterOrderOutboundTransaction {
  public:
    explicit CompleteJobOutboundTransaction(StartdStep *step)
        : StarterOrderOutboundTransaction(89, step, 0) {}

  protected:
    void onGiveUp() override;
};

class PreemptOutboundTransaction : public StarterOrderOutboundTransaction {
  public:
    explicit PreemptOutboundTransaction(StartdStep *step) : StarterOrderOutboundTransaction(95, step, 3) {}
};

class UnpreemptOutboundTransaction : public StarterOrderOutboundTransaction {
  public:
    explicit UnpreemptOutboundTransaction(StartdStep *step) : StarterOrderOutboundTransaction(96, step, 3) {}
};

// 78: a limit the step passed, told to its starter (the type: 0/1 job CPU
// hard/soft, 2/3 wall clock hard/soft; the limit record copied). Retried
// three times, never while the daemon shuts down.
class JobLimitOutboundTransaction : public StartdOutboundTransaction {
  public:
    JobLimitOutboundTransaction(StartdStep *step, int type, const CvLimit &limit);
    ~JobLimitOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override;

  private:
    int _type;
    CvLimit *_limit;  // owned copy
    int _retries = 0;
};

// 90 to the central manager: the step's wall-clock limit of `type` (2 hard,
// 3 soft) ran out on its primary node.
class StepLimitOutboundTransaction : public OutboundTransAction {
  public:
    StepLimitOutboundTransaction(const string &stepId, int type);
    int do_command() override;

  private:
    string _step_id;
    int _type;
};

// 128: the job handed to a prestarted starter.
class JobStepOutboundTransaction : public StartdOutboundTransaction {
  public:
    explicit JobStepOutboundTransaction(StartdStep *step)
        : StartdOutboundTransaction(128, STREAM, step), _failures(0), _limit(3) {}
    int do_command() override;
    int reInit(int failures) override;

  private:
    int _failures;
    int _limit;
};

// 75: is the starter of a step rebuilt after a restart still there?
class PingOutboundTransaction : public StartdOutboundTransaction {
  public:
    PingOutboundTransaction(StartdStep *step, Semaphore *done);
    ~PingOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override;

  private:
    void reportAgain();
    Semaphore *_done;
};

// 88: the job fetched back from a starter that survived a restart.
class SendJobOutboundTransaction : public StartdOutboundTransaction {
  public:
    SendJobOutboundTransaction(StartdStep *step, Semaphore *done);
    ~SendJobOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override;

  private:
    Semaphore *_done;
};

// 163: the MPICH master's port and host.
class SendMasterPortOutboundTransaction : public StartdOutboundTransaction {
  public:
    SendMasterPortOutboundTransaction(StartdStep *step, int port, const string &host)
        : StartdOutboundTransaction(163, STREAM, step), _port(port), _host(host) {}
    int do_command() override;
    int reInit(int failures) override;

  private:
    int _port;
    string _host;
};

// 156: the new job queue daemon host after a spool move.
class MoveSpoolJobsOutboundTransaction : public StartdOutboundTransaction {
  public:
    MoveSpoolJobsOutboundTransaction(StartdStep *step, const string &host)
        : StartdOutboundTransaction(156, STREAM, step), _host(host) {}
    int do_command() override;
    int reInit(int failures) override;

  private:
    string _host;
};

// 63 to the step's job queue daemon.
class SendStatusOutboundTransaction : public OutboundTransAction {
  public:
    // `status` is copied (null: a report that sends nothing).
    SendStatusOutboundTransaction(const string &stepId, int64_t dispatchTime, Status *status, int removed);
    ~SendStatusOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override;
    int acknowledgement() const { return _ack; }

  private:
    string _step_id;
    int64_t _dispatch_time;
    Status *_status;  // owned copy
    int _ack;
    int _removed;
};

// 60 to the step's job queue daemon: a step's accounting, periodic while
// it runs and final when it ended; an acknowledgement of -1 is negative,
// any other positive. Only the final one is sent again (a bounded number of
// times), and nothing while the daemon shuts down.
class AcctUpdateCommand : public OutboundTransAction {
  public:
    enum { kFinalRetries = 5 };
    AcctUpdateCommand(const string &stepId, Status *status);
    ~AcctUpdateCommand() override;
    int do_command() override;
    int reInit(int failures) override;

  private:
    string _step_id;
    Status *_status;  // owned
};

// 20: the machine report, encoded once at construction.
class SendContextOutboundTransaction : public OutboundTransAction {
  public:
    SendContextOutboundTransaction();
    ~SendContextOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override;
    int encoded() const { return _ok; }
    // The encoded machine record.
    const datum &buffer() const { return _buffer; }

  private:
    datum _buffer;
    int _ok;
    int _retries;
};

// 120: the machine with its adapters, at start-up and on a new central
// manager.
class SendAllAdaptersOutboundTransaction : public OutboundTransAction {
  public:
    SendAllAdaptersOutboundTransaction();
    ~SendAllAdaptersOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override { return failures <= 3 ? REINIT_AGAIN : REINIT_DROP; }

  private:
    datum _buffer;
};

// 27: the shutdown report; releases the shutdown thread's lock when it
// went out or failed.
class StartdShutdownOutboundTransaction : public OutboundTransAction {
  public:
    explicit StartdShutdownOutboundTransaction(Semaphore *sync);
    ~StartdShutdownOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override;
    void cancel() override { release(); }
    void purge() override { release(); }

  private:
    void release();
    Semaphore *_sync;
};

// 66: the central manager does not answer (to the master).
class CMtimeoutOutboundTransaction : public OutboundTransAction {
  public:
    explicit CMtimeoutOutboundTransaction(const string &cm) : OutboundTransAction(66, STREAM), _cm(cm) {}
    int do_command() override;
    int reInit(int failures) override { return REINIT_DROP; }

  private:
    string _cm;
};

#endif
