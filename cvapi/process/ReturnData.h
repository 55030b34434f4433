// Answers to a command that waits on a port of its own (a submitting
// command waiting for what became of a job it sent to another cluster):
// the ReturnData record and transaction 136, RemoteReturnCmd, which
// carries one to the command.
//
// RemoteReturnDataOutboundTransaction: the record (one reference, taken by
// the constructor), end of record; then reads one int (1: the command
// decoded it). Three sends at most.
//
// sendSubmitReturnData(job, type, dataType, cmd, rc, text): the answer for
// the command that submitted `job`, sent to the job's submitting host (the
// host the job arrived from) at the port its cluster information names.
// Nothing is sent (and 0 is answered) for a job without cluster
// information, without a submitting host, or with a port outside 1-65535;
// 1 when queued. One queue per host and port is kept for the process's
// life, so the answers of one command arrive in order.
#ifndef CVAPI_PROCESS_RETURNDATA_H
#define CVAPI_PROCESS_RETURNDATA_H

#include "cvapi/objects/Context.h"
#include "cvapi/process/TransAction.h"

class Job;
class MachineQueue;

class ReturnData : public Context {
  public:
    CV_FIELDS(ReturnData);

    ReturnData();
    ~ReturnData() override {}

    int sub_type() const override { return CV_RETURN_DATA; }
    const char *type_name() const override { return "ReturnData"; }
    Element *fetch(const char *name) override { return Context::fetch(name); }
    Element *fetch(CV_Specification spec) override { return Context::fetch(spec); }

    int _rc = 1;
    string _desthostname;
    int _socketport = -1;
    int _type = 0;
    int _datatype = 0;
    int _cmd = -1;
    int _flags = 0;
    int _timestamp = 0;
    string _messages;
};

class RemoteReturnDataOutboundTransaction : public OutboundTransAction {
  public:
    enum { CODE = 136, RETRIES = 2 };
    explicit RemoteReturnDataOutboundTransaction(ReturnData *rd);
    ~RemoteReturnDataOutboundTransaction() override;
    int do_command() override;
    ReturnData *data() const { return _rd; }

  private:
    ReturnData *_rd;
};

int sendSubmitReturnData(Job *job, int type, int dataType, int cmd, int rc, const string &text);

// sendMoveSpoolReturnData(job, dataType, rc, text, port, host, final): a
// job queue daemon's word on a job moved to it from another spool
// (MoveSpoolJobsCmd, 156), for the moving command listening at host:port.
// `final` (the record's flags, 1 or 0) marks the record that ends the job's
// move with its transfer done; a record whose flag is 0 reports a failure
// whatever its result code. 0 (nothing sent) without a host or with a port
// outside 1-65535, 1 when queued.
int sendMoveSpoolReturnData(Job *job, int dataType, int rc, const string &text, int port, const string &host,
                            int final);

// The process's stream queue to the daemon or command at host:port
// (`service` names it in traces), made on first use and kept for the
// process's life: transactions to one peer go out in order on it. The
// caller does not release it. The time-outs (milliseconds) are those of the
// caller that makes the queue.
MachineQueue *cv_peer_queue(const char *service, const string &host, int port, int connectTimeout = 10000,
                            int timeout = 60000);

#endif
