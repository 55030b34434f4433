// Jobs that leave this cluster: the transactions that carry a job to a job
// queue daemon of another cluster (137) or to an outbound job queue daemon
// of this one (138), their retries and what becomes of the local copy.
//
// RemoteJobOutboundTransaction holds the job (one reference on its
// wrapper for the transaction's life), the candidate daemons (host names,
// all on one port) and the command name that prefixes failure texts
// ("cvsubmit", "cvmovejob"). A failed send is tried again on the same
// daemon five times (six sends), then the next candidate gets a copy of
// the transaction; after the last one the submitting command is told
// (2539-837, result -2) and the local copy is dropped.
//
// 137 SubmitRemoteJobOutboundTransaction, to an inbound daemon of the
// destination (a peer of version 180 or more gets and sends the items in
// brackets):
//   [int distributing (0)], the job, end of record;
//   read: int first ack (1 accepted; 0, 2-6 refusals, see the table in
//         RemoteJobs.cpp), one record;
//   the executables from the spool, one file transfer each, then the job
//   command file "job%06d.jcf" (one file transfer);
//   read: int second ack (0 refuses), one record;
//   [read: int third ack (0 the receiver took the job in)].
// The submitting command hears "Job %s assigned to remote inbound Schedd
// %s." once the job is accepted; the local copy (spool files and the job)
// goes once the exchange ended, whatever the receiver answered last.
//
// 138 ForwardRemoteJobOutboundTransaction, to an outbound daemon of this
// cluster, which takes it in as a job from a submitter:
//   the job, end of record; read: int ack (1); the executables; int 1, end
//   of record; the job command file; read: int ack (0 refuses).
// The local copy stays once the outbound daemon accepted it.
//
// Queues: one per daemon host and port (the "multi-cluster queue" of that
// daemon), kept for the process's life.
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
    enum { ATTEMPTS = 5 };
    RemoteJobOutboundTransaction(int code, ScheddJob *job, const std::vector<string> &candidates, int port,
                                 const string &command);
    ~RemoteJobOutboundTransaction() override;

    int reInit(int failures) override;
    // Hands a copy of the transaction to the next candidate: 2 when one was
    // queued, 0 when none is left.
    virtual int reQueueTx() { return 0; }
    // Drops the local copy of the job after the exchange (rc non-zero: it
    // failed): for a submission the spool files and the job go.
    void cleanupJob(int rc);

    // The daemon candidate i, on this transaction's port.
    MachineQueue *candidateQueue(int i);
    const string &peer() const { return _peer; }

  protected:
    // The answer for the submitting command (return kind 1).
    void returnData(int dataType, int cmd, int rc, const string &text);
    // Sends the job's executables, then its job command file, from the
    // spool: 0, or -1 with errno when an executable (-1) or the job command
    // file (-2) could not be sent.
    int sendSpoolFiles(CvStream &s, bool withFlag);

    int _index = 0;
    std::vector<string> _candidates;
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
};

class SubmitRemoteJobOutboundTransaction : public RemoteJobOutboundTransaction {
  public:
    enum { CODE = 137 };
    SubmitRemoteJobOutboundTransaction(ScheddJob *job, const std::vector<string> &candidates, int port,
                                       const string &command)
        : RemoteJobOutboundTransaction(CODE, job, candidates, port, command) {}
    int do_command() override;
    int reQueueTx() override;
};

class ForwardRemoteJobOutboundTransaction : public RemoteJobOutboundTransaction {
  public:
    enum { CODE = 138 };
    ForwardRemoteJobOutboundTransaction(ScheddJob *job, const std::vector<string> &candidates, int port,
                                        const string &command)
        : RemoteJobOutboundTransaction(CODE, job, candidates, port, command) {}
    int do_command() override;
    int reQueueTx() override;

  private:
    void fail();
};

// The name a job goes by in texts for the submitting command: its name, or
// its identifier when it has none.
string remote_job_label(const LmJob *job);

#endif
