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

#include <vector>

#include "common/Vector.h"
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

// The answer kinds of a command another cluster performed. Each is a
// ReturnData with what the command asked for.
//
// ModifyReturnData (240): a modification's per-step results, filled only
// when the central manager refused it: step ids (171011), results
// (171012), error messages (171013).
class ModifyReturnData : public ReturnData {
  public:
    CV_FIELDS(ModifyReturnData);
    ModifyReturnData() : stepIds(0, 5), acks(0, 5), errorMessages(0, 5) {}
    int sub_type() const override { return CV_MODIFY_RETURN_DATA; }
    const char *type_name() const override { return "ModifyReturnData"; }

    Vector<string> stepIds;
    Vector<int> acks;
    Vector<string> errorMessages;
};

// The answer of the cluster that took in a moved job (cmd 143, flags 1):
// the job and the job queue daemon of the sending cluster that holds it
// (the move's end, RemoveMovedJob 144, goes there). Sub-type 360.
class MoveReturnData : public ReturnData {
  public:
    CV_FIELDS(MoveReturnData);
    MoveReturnData() {}
    int sub_type() const override { return CV_MOVE_RETURN_DATA; }
    const char *type_name() const override { return "MoveReturnData"; }

    string jobId;
    string scheddHost;
};

// A query's answer objects (171010, one element each, in order). The list
// holds one reference on every object (label "ReturnDataList").
class ReturnDataList : public ReturnData {
  public:
    CV_FIELDS(ReturnDataList);
    ReturnDataList() {}
    ~ReturnDataList() override;

    // Appends `e` (a Context: one reference taken; anything else is
    // deleted and not kept).
    void append(Element *e);
    // Drops every object.
    void clearObjects();
    const std::vector<Context *> &objects() const { return _objects; }

    int encodeObjects(CvStream &s, const CvField &f);
    int decodeObject(CvStream &s, const CvField &f);

  private:
    std::vector<Context *> _objects;
};

// The kinds by the query they answer: machines (241), cluster records
// (242), the multi-cluster records with the answering job queue daemon's
// version text (243, 171014), the Vel Quon machine (244), jobs (245).
class QmachineReturnData : public ReturnDataList {
  public:
    int sub_type() const override { return CV_QMACHINE_RETURN_DATA; }
    const char *type_name() const override { return "QmachineReturnData"; }
};
class QclusterReturnData : public ReturnDataList {
  public:
    int sub_type() const override { return CV_QCLUSTER_RETURN_DATA; }
    const char *type_name() const override { return "QclusterReturnData"; }
};
class QMclusterReturnData : public ReturnDataList {
  public:
    CV_FIELDS(QMclusterReturnData);
    int sub_type() const override { return CV_QMCLUSTER_RETURN_DATA; }
    const char *type_name() const override { return "QMclusterReturnData"; }
    string scheddVersion;
};
class QvqReturnData : public ReturnDataList {
  public:
    int sub_type() const override { return CV_QVQ_RETURN_DATA; }
    const char *type_name() const override { return "QvqReturnData"; }
};
class QJobReturnData : public ReturnDataList {
  public:
    int sub_type() const override { return CV_QJOB_RETURN_DATA; }
    const char *type_name() const override { return "QJobReturnData"; }
};

// A new answer of the kind that answers query `queryCode` (18, 31, 32,
// 141, 150; QclassReturnData for 119, QueryParms.h); null for another code.
ReturnData *cv_new_query_return_data(int queryCode);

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
// The answer of the cluster that took a moved job in (or could not): a
// MoveReturnData (type 0, cmd 143, flags 1) naming the job and the job
// queue daemon `homeSchedd` of the sending cluster that still holds it,
// sent as sendSubmitReturnData sends a type 0 answer. 1 when queued.
int sendMoveReturnData(Job *job, int dataType, int rc, const string &text, const string &homeSchedd);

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
// caller does not release it; cv_drop_peer_queue ends it. The time-outs (milliseconds) are those of the
// caller that makes the queue.
MachineQueue *cv_peer_queue(const char *service, const string &host, int port, int connectTimeout = 10000,
                            int timeout = 60000);
// Forgets the queue cv_peer_queue keeps for host:port, once the peer is
// known to be gone for good (an interactive job's process at the job's
// end): its transactions still queued go out, then the queue is freed.
// Nothing happens when there is none.
void cv_drop_peer_queue(const char *service, const string &host, int port);

// The queue to the job queue daemon on `host` of the set's cluster
// `cluster` (another cluster's gateway: over the secure link to its
// stanza's secure_schedd_port when the set asks for SSL, else its
// inbound_schedd_port), kept for the process's life; null when `cluster`
// is not a configured cluster or `host` is empty.
MachineQueue *cv_cluster_schedd_queue(const string &cluster, const string &host);

#endif
