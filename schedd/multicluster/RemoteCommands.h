// Commands and queries of users of one cluster performed by another one.
//
// The road of one request (the command waits on a port of its own):
//   command -> 135 RemoteCmd -> an outbound job queue daemon of its cluster
//     (this one writes the requester's authenticated user and uid, its own
//     cluster and its own name into the record, answers 0, and forwards);
//   -> 142 ScheddRemoteCmd over the link -> an inbound job queue daemon of
//     the other cluster (four sends per inbound host, then the next host);
//   -> there the user is mapped and the request performed: cancel, hold
//     and priority (38, 39, 40) and a modification (35) by its central
//     manager, a checkpoint (94) by the job's job queue daemon, the queries
//     by its central manager or a named job queue daemon, the summary of
//     cvq -s by this cluster's own cvq run as a child;
//   -> the answer (a ReturnData, ReturnData.h) as 136 RemoteReturnCmd back
//     to the outbound daemon, which relays it (136) to the command.
//
// Who may send what: 142 only over the link from a cluster this machine is
// an inbound host for, and only naming that cluster as the issuing one
// (the link's identity decides, never the record); 136 over the link or
// from this cluster's daemons; 141 only from this cluster. The record's
// digest (enCryptData) is checked wherever it arrives.
//
// Answers of the cluster that performs a request carry the code 135 in
// `cmd` and its result in `rc` (1 sent to the central manager, or the
// central manager's refusal; the mapping and checkpoint failures -9);
// failures on the way carry -9 in `cmd`.
#ifndef SCHEDD_MULTICLUSTER_REMOTECOMMANDS_H
#define SCHEDD_MULTICLUSTER_REMOTECOMMANDS_H

#include <vector>

#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/process/TransAction.h"

class CmdParms;
class QueryParms;
class RemoteCmdParms;
class ReturnData;

// 135: see above.
class RemoteCmdInboundTransaction : public InboundTransAction {
  public:
    RemoteCmdInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override;
};

// 136: see above.
class RemoteReturnInboundTransaction : public InboundTransAction {
  public:
    RemoteReturnInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int commandFilter() override;
    int do_command() override;
};

// 142, the receiving end: see above.
class ScheddRemoteCmdInboundTransaction : public InboundTransAction {
  public:
    ScheddRemoteCmdInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override;

    // Maps the command's user (cluster_user_mapper), then takes the local
    // uid from this cluster's password database: 0, or -1 when the
    // originator has been answered (unknown name 2539-847, root refused,
    // the exit failed 2539-832).
    static int RemoteCmdUserMapper(CmdParms *parms);
    // Maps each name of the user list of a cancel, hold or query record: 0,
    // or -1 when the originator has been answered (2539-848).
    static int RemoteCmdUserListMapper(CmdParms *parms);
};

// 141, this cluster's own users' query of the multi-cluster records.
class QueryMClusterCmdInboundTransaction : public InboundTransAction {
  public:
    QueryMClusterCmdInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int commandFilter() override;
    int do_command() override;
};

// The base of the sends that carry a parameter record (owned; deleted with
// the transaction): constructing it stores `code` as the record's command
// code and refills its digest.
class RemoteParmsOutboundTransaction : public OutboundTransAction {
  public:
    RemoteParmsOutboundTransaction(int code, CmdParms *parms);
    ~RemoteParmsOutboundTransaction() override;
    CmdParms *parms() const { return _parms; }
    RemoteCmdParms *remote() const;

  protected:
    // Hands the record over (a replacement carries it on).
    CmdParms *takeParms();
    CmdParms *_parms;
};

// 142 to an inbound job queue daemon of the other cluster.
class RemoteCmdOutboundTransaction : public RemoteParmsOutboundTransaction {
  public:
    enum { CODE = 142, MAX_RETRIES = 3 };
    // `hosts`: the other cluster's inbound job queue daemons in
    // configuration order; `index` the one this transaction goes to.
    RemoteCmdOutboundTransaction(CmdParms *parms, const std::vector<string> &hosts, int index = 0);
    int do_command() override;
    int reInit(int failures) override;
    // Queues the transaction on the queue of its host: 1, or 0 (answered).
    int queueIt();

    int retryCount = 0;
    int maxRetries = MAX_RETRIES;
    int hostIndex;
    std::vector<string> inboundScheddList;
};

// 38, 39, 40 to this cluster's central manager.
class UserCmdOutboundTransaction : public RemoteParmsOutboundTransaction {
  public:
    UserCmdOutboundTransaction(int code, CmdParms *parms);
    int do_command() override;
    int reInit(int failures) override;

    int retryCount = 0;
    int maxRetries = 3;
    int transaction_rc = 0;
};

// The sends of a record this cluster performs for another one that keep
// their own hold on it (see each): the record, the retries so far and
// their limit, and the exchange's result (0 completed, -1 a send or
// receive failed, -2 the central manager refused a modification).
class CmdRecordOutboundTransaction : public OutboundTransAction {
  public:
    CmdRecordOutboundTransaction(int code, int destination, CmdParms *p);

    CmdParms *parms;
    int retryCount = 0;
    int maxRetries = 3;
    int transaction_rc = 0;
};

// 35 to this cluster's central manager; releases its record when
// destroyed.
class ModifyCmdOutboundTransaction : public CmdRecordOutboundTransaction {
  public:
    explicit ModifyCmdOutboundTransaction(CmdParms *parms);
    ~ModifyCmdOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override;
};

// 94 to the job queue daemon of the job; holds a reference on its record.
class CkptCmdOutboundTransaction : public CmdRecordOutboundTransaction {
  public:
    explicit CkptCmdOutboundTransaction(CmdParms *parms);
    ~CkptCmdOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override;
};

// The route of a query for its log lines: "[host]->[cluster:outbound]->
// [cluster:inbound]" and "->[target]" when the request names a host.
string makeQueryDebugHeader(const RemoteCmdParms *r);

// The queries another cluster asks of this one (the members below): one
// attempt per do_command, the answer as one reply record sent back.
class RemoteQueryOutboundTransaction : public OutboundTransAction {
  public:
    // `code` the query sent, `retries` the most retries, `target` the word
    // of the daemon asked in the messages.
    RemoteQueryOutboundTransaction(int code, QueryParms *parms, int retries, const char *target,
                                   const char *name);
    ~RemoteQueryOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override;

    QueryParms *parms;
    int retryCount = 0;
    int maxRetries;
    int transaction_rc = 0;
    string errorText;

  protected:
    // Reads the answer into `reply`: 1 complete (the reply goes back), 0
    // the attempt failed (logged, transaction_rc set as the member says).
    virtual int readAnswer(CvStream &s, ReturnData *reply) = 0;
    // A new empty reply of the member's kind.
    virtual ReturnData *newReply() = 0;
    // The give-up (and every other) answer of the member.
    virtual void sendReply(ReturnData *reply);
    // Formats a message of the family (the header and ": " first), logs it
    // and appends it to errorText.
    void message(const char *fn, const char *format, ...) __attribute__((format(printf, 3, 4)));
    // Decodes elements up to the integer end marker into `reply`'s list.
    int readElementList(CvStream &s, ReturnData *reply, const char *word);

    const char *_target;
    const char *_name;
    string _header;
};

#define CV_REMOTE_QUERY(Class)                                   \
    class Class : public RemoteQueryOutboundTransaction {        \
      public:                                                    \
        explicit Class(QueryParms *p);                           \
                                                                 \
      protected:                                                 \
        int readAnswer(CvStream &s, ReturnData *reply) override; \
        ReturnData *newReply() override;                         \
    }
CV_REMOTE_QUERY(QueryMachinesCmdOutboundTransaction);
CV_REMOTE_QUERY(QueryClustersCmdOutboundTransaction);
CV_REMOTE_QUERY(QueryVqCmdOutboundTransaction);
CV_REMOTE_QUERY(QueryMClusterCmdOutboundTransaction);
#undef CV_REMOTE_QUERY

class QueryClassesCmdOutboundTransaction : public RemoteQueryOutboundTransaction {
  public:
    explicit QueryClassesCmdOutboundTransaction(QueryParms *p);
    int reInit(int failures) override;

  protected:
    int readAnswer(CvStream &s, ReturnData *reply) override;
    ReturnData *newReply() override;
};

class QueryRemoteJobOutboundTransaction : public RemoteQueryOutboundTransaction {
  public:
    explicit QueryRemoteJobOutboundTransaction(QueryParms *p);
    int do_command() override;
    int reInit(int failures) override;

  protected:
    int readAnswer(CvStream &s, ReturnData *reply) override;
    ReturnData *newReply() override;
    void sendReply(ReturnData *reply) override;
};

// The result of the user mapper exit from its wait status: the exit status
// read as a signed byte (129 to 255 are -127 to -1, 128 stays 128); a
// signal (or a kill after its time-out) is -1, a failure.
int user_mapper_return_code(int waitStatus);

// A program the daemon runs for a command of another cluster (the user
// mapper exit, cvq -s): as the administrative user, from its argument
// vector (no shell), standard input closed, both outputs read to their
// end, killed after `timeoutSeconds`.
struct ScheddExitRun {
    int started = 0;  // 0: the child could not be started (errno in error)
    int error = 0;
    int timedOut = 0;  // 1: killed at its time-out
    int status = 0;    // the wait status
    string out;        // all of standard output
    string err;        // all of standard error
};
void schedd_run_exit(const std::vector<string> &args, int timeoutSeconds, ScheddExitRun &run);
// The time-out of such programs (CLUSTER_EXIT_TIMEOUT).
int schedd_exit_timeout();
// An installation exit run as schedd_run_exit does; a child that could not
// be started is logged for `fn`. 1 when it was started.
int schedd_run_installation_exit(const char *fn, const std::vector<string> &args, int timeoutSeconds,
                                 ScheddExitRun &run);

// The cluster metric exit's answer in its standard output: the text of
// the first 8192 bytes up to the first newline.
string metric_answer(const string &out);
// 1 when the exit may choose `chosen` for a job that requested
// `requested`: one of them, or, for the single name "any", a configured
// cluster other than this one.
int metric_choice_allowed(const Vector<string> &requested, const string &chosen);

#endif
