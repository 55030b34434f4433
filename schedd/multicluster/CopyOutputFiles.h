// CopyOutputFilesCmd (58): the cluster output files of a job that ran in
// this cluster go home to the job queue daemons of the cluster it was
// submitted on.
//
// Wire form (one record stream):
//   sender: the job, end of record;
//   receiver: int 1 (it takes the files) or 2 (it does not), one record;
//   the output files, one after the other, through the two user proxies'
//   per-file exchange (UserProxy.h);
//   receiver: int 1 when every file was written, one record.
//
// CopyOutputFilesOutboundTx (the sender) runs on the queue of a job queue
// daemon of the submitting cluster, over that cluster's link: six sends to
// one daemon, then the next. It holds the job's write lock for the whole
// exchange, reads the files as the owner (cvuserproxy -r), and mails the
// owner on the submitting cluster what became of them: copied, not all
// copied (also when the receiver answers 2: nothing is sent then), or no
// daemon reached. The job ends here afterwards (its spool, staged copies
// and queue record go).
//
// CopyOutputFilesInboundTx (the receiver) takes the files only for a job
// this daemon sent away with output files (RemoteOutputs.h), only over the
// link of the cluster it was sent to, and writes them to the recorded
// local paths as the recorded owner (never root): the carried job's paths
// and credential are never used. Its record goes once the files are in.
#ifndef SCHEDD_MULTICLUSTER_COPYOUTPUTFILES_H
#define SCHEDD_MULTICLUSTER_COPYOUTPUTFILES_H

#include <vector>

#include "cvapi/base/cvstring.h"
#include "cvapi/process/TransAction.h"

class ClusterInfo;
class LmJob;
class MachineQueue;
class ScheddJob;

class CopyOutputFilesOutboundTx : public OutboundTransAction {
  public:
    enum { CODE = 58, RETRIES = 5 };
    // `schedds`: the submitting cluster's job queue daemons, in order.
    CopyOutputFilesOutboundTx(ScheddJob *job, const std::vector<string> &schedds);
    ~CopyOutputFilesOutboundTx() override;
    int do_command() override;
    int reInit(int failures) override;
    // The job's end here: spool and copies cleared, the job terminated.
    int cleanupJob();
    MachineQueue *queueOf(size_t i);

  private:
    int exchange();
    void mailOwner(const string &text);

    int _retries = 0;
    // 1 once the exchange ended (the job's end here decided): never sent
    // again, even when its connection broke on the way.
    int _ended = 0;
    size_t _index = 0;
    std::vector<string> _schedds;
    ScheddJob *_sj;
    LmJob *_job;
    ClusterInfo *_info;
    string _message;
    string _jobId;
    string _peer;
};

class CopyOutputFilesInboundTx : public InboundTransAction {
  public:
    CopyOutputFilesInboundTx(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int commandFilter() override;
    int do_command() override;
};

// The output files of a job of another cluster that ended here: the copy
// home queued (1), or, when no daemon of that cluster is known, the owner
// mailed and the job ended here (0).
int schedd_send_output_files_home(ScheddJob *job);

#endif
