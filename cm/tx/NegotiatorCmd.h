// Reports from job queue daemons: new jobs, step state reports, spool moves.
// Every class here derives from InboundScheddTransAction. The bodies of
// JobNew and RecurringJobArrived are in NegotiatorCmd.cpp; the command-table
// rows are in cm/core/cmCommandTable.cpp.
#ifndef CM_TX_NEGOTIATORCMD_H
#define CM_TX_NEGOTIATORCMD_H

#include "cvapi/process/TransAction.h"

class cmJob;
class cmMachine;
class cmStep;
template <class T>
class Vector;

// The base of the transactions from job queue daemons.
//
// The sender's machine: the one the listener names, else the machine of the
// authenticated peer host, found or made by commandFilter once the peer is
// let in (the transaction holds a reference).
// log_trans_start marks the sender's job queue daemon up, unless it is
// fenced; a multi-cluster report (174 to 179) marks instead the main
// cluster up when it is not yet (its thread). The destructor asks
// the negotiator thread for a pass when a handler requested one.
class InboundScheddTransAction : public InboundTransAction {
  public:
    InboundScheddTransAction(CvStream *s, Machine *m);
    ~InboundScheddTransAction() override;
    void log_trans_start() override;
    // Only a job queue daemon reports jobs and steps: the connection's
    // authenticated identity must be root, the CORV_USER account or an
    // administrator (cm_peer_is_daemon). Otherwise any user could file or
    // change steps in the negotiator.
    int commandFilter() override;

    // New jobs (JobNew 7, RecurringJobArrived 171), in the connection thread:
    //   request  the jobs as object elements (type 17, sub-type 30), ended by
    //            an integer element (type 29), one record
    //   reply    171 from an up daemon: int occurrence number of the last job
    //            (-1 without jobs); then int 1 when every job was taken, int 0
    //            when the request could not be read, a job was refused, or the
    //            sender's daemon is not up (its jobs are dropped); end of
    //            record
    // Accepted jobs go to the negotiator's new-jobs list (or, under the
    // external API scheduler, straight into the queues). Sets the status to
    // 0 when the request could not be read or the reply not written.
    virtual void receive_steps(bool recurring);

  protected:
    cmMachine *sender() const { return _sender; }

  private:
    cmMachine *_sender;  // a reference; null only without any peer host
};

// The occurrence a recurring job arrives for: the current occurrence of the
// reservation its first step names, while that occurrence waits (its id and
// number), else the next one ("<reservation id>.<number + 1>"). Every step
// of the job takes the occurrence's id as its reservation id (empty when
// the reservation is unknown or has no current occurrence) and forgets its
// requested one. Answers the occurrence number (-1: none).
int cm_recurring_occurrence(cmJob *job);

// 1 when the authenticated peer may speak for a daemon of the cluster.
int cm_peer_is_daemon(const CvIdentity &peer);
// 1 for the daemons' account alone (root, CORV_USER), without
// administrators.
int cm_peer_is_daemon_account(const CvIdentity &peer);
// 1 when the peer is the main cluster of this cluster's multi-cluster set,
// as its secure link proved (a peer of kind TLS naming that cluster).
int cm_peer_is_main_cluster(const CvIdentity &peer);

// JobNew (7): jobs submitted on the sender's machine.
class JobNewCommand : public InboundScheddTransAction {
  public:
    JobNewCommand(CvStream *s, Machine *m) : InboundScheddTransAction(s, m) {}
    void set_thread_control() override;
    int do_command() override;
};

// RecurringJobArrived (171): the next run of a job bound to a recurring
// reservation; the reply names the occurrence the job was given.
class RecurringJobArrivedCommand : public InboundScheddTransAction {
  public:
    RecurringJobArrivedCommand(CvStream *s, Machine *m) : InboundScheddTransAction(s, m) {}
    void set_thread_control() override;
    int do_command() override;
};

// The step reports (StepReports.cpp). do_command runs in the connection
// thread: it reads the report, answers int 1, finds and checks the step,
// sets its reported state and queues a pending status update. The static
// do_work applies the update in the negotiator thread, called by
// cm::processPendingStatusUpdate with the "Update Queues lock" held; it
// takes the step's write lock itself.

// JobStarted (9, remote 175): the step started; PENDING or STARTING -> RUNNING.
class JobStartedCommand : public InboundScheddTransAction {
  public:
    JobStartedCommand(CvStream *s, Machine *m) : InboundScheddTransAction(s, m) {}
    void set_thread_control() override;
    int do_command() override;
    static void do_work(cmStep *step);
};

// JobRejected (11, remote 174): an execution machine refused the step; it goes back
// to IDLE and the machine is kept from it for the reject-defer interval.
class JobRejectedCommand : public InboundScheddTransAction {
  public:
    JobRejectedCommand(CvStream *s, Machine *m) : InboundScheddTransAction(s, m) {}
    void set_thread_control() override;
    int do_command() override;
    static void do_work(cmStep *step);
};

// JobVacated (12, remote 177): the step left its machines -> IDLE; with the
// hold-and-vacate flag (peers above 191) it is also put on user hold and the
// job queue daemon is told its flags (JobFlags 4).
class JobVacatedCommand : public InboundScheddTransAction {
  public:
    JobVacatedCommand(CvStream *s, Machine *m) : InboundScheddTransAction(s, m) {}
    void set_thread_control() override;
    int do_command() override;
    static void do_work(cmStep *step);
};

// JobRemoved (8, remote 176): the step was removed -> REMOVED; a second report,
// or one for a REMOVE_PENDING step, ends in CANCELED.
class JobRemovedCommand : public InboundScheddTransAction {
  public:
    JobRemovedCommand(CvStream *s, Machine *m) : InboundScheddTransAction(s, m) {}
    void set_thread_control() override;
    int do_command() override;
    static void do_work(cmStep *step);
};

// JobCompleted (10, remote 178): the step ended with a completion code -> COMPLETED.
class JobCompletedCommand : public InboundScheddTransAction {
  public:
    JobCompletedCommand(CvStream *s, Machine *m) : InboundScheddTransAction(s, m) {}
    void set_thread_control() override;
    int do_command() override;
    static void do_work(cmStep *step);
};

// PreemptedJob (98): PREEMPT_PENDING -> PREEMPTED (not for data-staging steps).
class JobPreemptedInboundTransaction : public InboundScheddTransAction {
  public:
    JobPreemptedInboundTransaction(CvStream *s, Machine *m) : InboundScheddTransAction(s, m) {}
    void set_thread_control() override;
    int do_command() override;
    static void do_work(cmStep *step);
};

// ResumedJob (99): RESUME_PENDING -> RUNNING; under BACKFILL the wall-clock
// end times move later by the time spent preempted.
class JobResumedInboundTransaction : public InboundScheddTransAction {
  public:
    JobResumedInboundTransaction(CvStream *s, Machine *m) : InboundScheddTransAction(s, m) {}
    void set_thread_control() override;
    int do_command() override;
    static void do_work(cmStep *step);
};

// StartingJob (114, remote 179): PENDING or RESUME_PENDING -> STARTING.
class JobStartingInboundTransaction : public InboundScheddTransAction {
  public:
    JobStartingInboundTransaction(CvStream *s, Machine *m) : InboundScheddTransAction(s, m) {}
    void set_thread_control() override;
    int do_command() override;
    static void do_work(cmStep *step);
};

// A job's spool moved from a fenced job queue daemon to the sender's (156).
// In: string job id, string former daemon host, string new daemon host.
// Out: int (cm_move_spool_job), end of record.
class MoveSpoolJobsInboundTransaction : public InboundScheddTransAction {
  public:
    MoveSpoolJobsInboundTransaction(CvStream *s, Machine *m) : InboundScheddTransAction(s, m) {}
    int do_command() override;
};

// The move itself: 1 moved (the job and its steps now belong to the new
// daemon's machine and queues), 2 job unknown, 3 no machine record of the
// new host, 4 the former daemon is known and not fenced (or the new daemon
// is not the sender's own machine), 5 the new daemon is fenced. `sender`
// (the reporting machine) is only compared; no reference is taken on it.
int cm_move_spool_job(const string &job_id, const string &orig_host, const string &new_host,
                      cmMachine *sender, const char *fn);

// A step reached its wall-clock limit (90, from an execution daemon).
// In: string step id, int limit type (2 hard, else soft). Out: int 1 when
// the step is known, else 0; end of record. The limit order goes to the
// execution daemon of the step's first machine (kind 2 hard, 3 soft; a
// soft limit also marks the step). Only from the daemons' account.
class StepLimitInboundTransaction : public InboundTransAction {
  public:
    StepLimitInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m), _limit_type(0) {}
    int commandFilter() override;
    int do_command() override;

    string _step_id;
    int _limit_type;
    string _limit_name;
};

// Checkpoint progress of a step (93). In: one CkptUpdateData element.
// Out: nothing. Applied under the Update Queues lock and the step's write
// lock; a step that is not known is ignored. Only from the daemons' account.
// The sender's job queue daemon counts as heard from (unless fenced).
class CmCkptUpdateInboundTransaction : public InboundTransAction {
  public:
    CmCkptUpdateInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int commandFilter() override;
    int do_command() override;
    void log_trans_start() override;
};

class CkptUpdateData;
// What a checkpoint record changes in the step (the caller holds its lock).
void cm_apply_ckpt_update(cmStep *step, const CkptUpdateData &data);

#endif
