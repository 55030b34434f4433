// Jobs that leave this cluster: the transactions that carry a job to a job
// queue daemon of another cluster (137), to an outbound job queue daemon
// of this one (138), or into this very daemon when it is the destination's
// chosen inbound daemon (remote-on-local); their retries and what becomes
// of the local copy.
//
// RemoteJobOutboundTransaction holds the job (one reference on its
// wrapper for the transaction's life), the candidate daemons (host names)
// and the command name that prefixes failure texts ("cvsubmit",
// "cvmovejob", "DistributeJob"). A failed send is tried again on the same
// daemon five times (six sends), then the next candidate gets a copy of
// the transaction; after the last one the submitting command is told
// (2539-837, result -2), the job's owner is mailed the same (the command
// may have stopped waiting) and the local copy is dropped. A scale-across
// distribution (distributing) tells the central manager instead (183) and
// never drops the job. A distribution the receiver accepted (first ack 1)
// but then did not take in is reported with retry 1: the central manager
// puts the cluster back to be sent again by its next distribution, until
// the copy arrives or the step goes.
//
// 137 SubmitRemoteJobOutboundTransaction, to an inbound daemon of the
// destination, over the secure link when the set asks for SSL (a peer of
// version 180 or more gets and sends the items in brackets):
//   [int distributing], the job, end of record;
//   read: int first ack (1 accepted; 0, 2-6 refusals, see the table in
//         RemoteJobs.cpp; 7 taken in before, followed by the identity the
//         receiver knows the job by), one record;
//   not distributing: the executables from the spool, one file transfer
//   each; then the job command file "job%06d.jcf" (one file transfer);
//   read: int second ack (0 refuses), one record;
//   not distributing: the cluster input files (the user proxies' per-file
//   exchange, UserProxy.h);
//   [read: int third ack (0 the receiver took the job in)].
// The submitting command hears "Job %s assigned to remote inbound Schedd
// %s." once the job is accepted, and every refusal or failure as a result
// (data kind 1, result -1). A first ack of 7 lets the copy here go when the
// receiver named the job's identity (the command hears it with result 0,
// the owner is mailed); without it the job is not sent (result -1, mail). The local copy (spool files and the job) goes
// once the exchange ended, whatever the receiver answered last.
//
// 138 ForwardRemoteJobOutboundTransaction, to an outbound daemon of this
// cluster, which takes it in as a job from a submitter:
//   the job, end of record; read: int ack (1); the executables; int 1, end
//   of record; the job command file; read: int ack (0 refuses).
// The local copy stays once the outbound daemon accepted it.
//
// RemoteOnLocalOutboundTransaction runs on this daemon's own local queue:
// the job is taken in here with the checks of a received remote job (the
// user lists of the destination's stanza, the owner's re-parse of the job
// command file, the cluster input files copied locally) and nothing crosses
// the wire.
#ifndef SCHEDD_MULTICLUSTER_REMOTEJOBS_H
#define SCHEDD_MULTICLUSTER_REMOTEJOBS_H

#include <vector>

#include "cvapi/base/cvstring.h"
#include "cvapi/process/TransAction.h"

class ClusterInfo;
class LmJob;
class MachineQueue;
class ScheddJob;

class RemoteJobOutboundTransaction : public OutboundTransAction {
  public:
    // The first ack of a receiver that holds the job already, taken in from
    // an earlier send of it, or that took it in and ended it (above the
    // values 0-6 an older sender knows, which reads it as a refusal). The
    // receiver names in the same record the identity the sender gave the
    // job (ClusterInfo's, remote_job_identity); an older sender skips it.
    enum { ATTEMPTS = 5, ACK_HELD_ALREADY = 7 };
    // `cluster`: the destination cluster (its inbound daemons are reached
    // over its link); empty for daemons of this cluster, on `port`.
    RemoteJobOutboundTransaction(int code, ScheddJob *job, const std::vector<string> &candidates,
                                 const string &cluster, int port, const string &command);
    // A new transaction for the same job, candidates and command (the
    // remote-on-local transaction a submission turns into).
    RemoteJobOutboundTransaction(int code, const RemoteJobOutboundTransaction &other);
    ~RemoteJobOutboundTransaction() override;

    int reInit(int failures) override;
    // Hands a copy of the transaction to the next candidate: 2 when one was
    // queued, 0 when none is left.
    virtual int reQueueTx() { return 0; }
    // Drops the local copy of the job after the exchange (rc non-zero: it
    // failed): a failed move first gives the job back to its owning daemon;
    // a submission's spool files and job go.
    void cleanupJob(int rc);
    // The owner of a submission no daemon took, or that the other cluster
    // refused, is mailed why its job is gone: the command that sent it may
    // no longer wait for the answer. A move's job stays with its owning
    // daemon: no mail.
    void mailUnsent();
    // mailUnsent for a submission that is not a distribution.
    void mailUnsentSubmission();
    // Mails `text` to the owner of a submission (a move's owner hears from
    // its owning daemon).
    void mailOwner(const string &text);
    // A distribution tells the central manager that `cluster` did not take
    // the first step (183; `retry` 1: it may be tried again).
    void reportDistributeFail(const string &cluster, int retry);
    // A distribution the receiver did not take in after accepting it (the
    // job command file, its second or third ack), or whose second ack was
    // lost: logged, and reported with retry 1, so that the central manager
    // sends it again in its next distribution; nothing otherwise.
    void retryDistribution(const char *fn);

    // The queue of candidate i.
    MachineQueue *candidateQueue(int i);
    const string &peer() const { return _peer; }
    void setDistributing(int on, const string &cluster = string()) {
        _distributing = on;
        _distributionCluster = cluster;
    }
    int distributing() const { return _distributing; }
    // The first ack's meaning for the sender: the line logged (null when
    // none) and the retry value reported for a distribution.
    static const char *firstAckLine(int ack);
    static int firstAckRetry(int ack);

  protected:
    // The answer for the submitting command (return kind 1); none for a
    // distribution.
    void returnData(int dataType, int cmd, int rc, const string &text);
    // Sends the job's executables, then its job command file, from the
    // spool: 0, or -1 when an executable, -2 when the job command file,
    // -3 when the flag between them could not be sent.
    int sendSpoolFiles(CvStream &s, bool executables, bool withFlag);

    int _index = 0;
    std::vector<string> _candidates;
    string _cluster;
    int _port;
    ScheddJob *_sj;
    LmJob *_job;
    ClusterInfo *_info;
    string _command;
    string _returnMessage;
    string _jobName;
    string _peer;
    int _returnCode;
    int _distributing = 0;
    // 1 once an exchange ended (the peer answered, refused or the job's
    // end here was decided): never sent again, even when its connection
    // broke on the way.
    int _ended = 0;
    string _distributionCluster;
};

class SubmitRemoteJobOutboundTransaction : public RemoteJobOutboundTransaction {
  public:
    enum { CODE = 137 };
    SubmitRemoteJobOutboundTransaction(ScheddJob *job, const std::vector<string> &candidates,
                                       const string &cluster, const string &command)
        : RemoteJobOutboundTransaction(CODE, job, candidates, cluster, 0, command) {}
    int do_command() override;
    int reQueueTx() override;

  private:
    int exchange();
    int refused(int ack, const char *fn);
    int heldAlready(const char *fn, bool shown);
    void recordOutputs();
};

class ForwardRemoteJobOutboundTransaction : public RemoteJobOutboundTransaction {
  public:
    enum { CODE = 138 };
    ForwardRemoteJobOutboundTransaction(ScheddJob *job, const std::vector<string> &candidates, int port,
                                        const string &command)
        : RemoteJobOutboundTransaction(CODE, job, candidates, string(), port, command) {}
    int do_command() override;
    int reQueueTx() override;

  private:
    int exchange();
    void fail();
};

class RemoteOnLocalOutboundTransaction : public RemoteJobOutboundTransaction {
  public:
    enum { CODE = 137 };
    RemoteOnLocalOutboundTransaction(ScheddJob *job, const string &command, const string &local);
    RemoteOnLocalOutboundTransaction(const RemoteJobOutboundTransaction &from, const string &local);
    int do_command() override;
    // This daemon's own queue for it.
    static MachineQueue *localQueue();

  private:
    void failed(int dataType, const string &text);
    string _local;
};

// The job's identity as this daemon sends it to another cluster: the date
// and count of its arrival here and the FNV-1a sum of its job command file
// in `spool` ("<date>.<count>.<sum>", the sum 0 when the file cannot be
// read). A job of a number given again (a daemon started on an empty
// spool) differs from the earlier one by it.
string remote_job_identity(const LmJob *job, const string &spool);

// The name a job goes by in texts for the submitting command: its name, or
// its identifier when it has none.
string remote_job_label(const LmJob *job);

#endif
