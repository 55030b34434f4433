// The job queue daemon's link to its central manager.
//
// Who may send what. Orders that change jobs (the InboundCmTransAction
// classes: 3, 4, 5, 6, 25, 35, 95, 96, 116, 131, 133, 143, 173, 187) run only
// when the connection's authenticated identity is a daemon's (root, the
// CORV_USER account, the uid this daemon runs as, or an administrator) and
// the connection comes from the current central manager, compared by
// address: the loopback addresses and this machine's own addresses are one
// machine. A name written inside a request never decides.
//
// Transactions (all on stream connections, each record closed by an end of
// record):
//   19 SendCvMachineOutboundTransaction  -> collector port: one datum, the
//      local machine record encoded under 0x23000013; answer: int, the
//      central manager's fair-share interval (0: fair share off there).
//      Never retried: the next tick sends a fresh report.
//   22 ResetCMOutboundTransaction        -> negotiator port: the daemon's
//      notice that it started carries its start time (int, seconds); a
//      request to be asked for its jobs again is an empty record. A
//      negotiator that reads no body takes both alike.
//   66 CMtimeoutOutboundTransaction      -> the local master: string, the
//      central manager's name.
//   67 CMnotifyInboundTransaction        <- the local master: string, the
//      new central manager's name; no answer. Only from a daemon identity
//      on this machine; runs under the Configuration write lock.
//   82 DaemonInfoInboundTransaction      <- daemons and administrators: one
//      QueryParms element; with QUERY_PERF the answer is the performance
//      record (ScheddPerfData, cvapi/model/PerfData.h) and an end of
//      record.
//   118/182 EnableNegotiatorQueueInboundTransaction <- the central manager
//      (118) or a configured remote cluster's central manager (182): empty
//      record; answer int 1. Releases the queues to the negotiator.
//   25/181 SendAllJobsInboundTransaction <- the central manager (25, held
//      by the filter) or the central manager of a configured remote
//      cluster (181, refused without a multi-cluster set); 181's body is
//      the asking cluster's name. The queues to the negotiator (for 181:
//      to that cluster's) are held back, then every stored job (181: every
//      job with steps for that cluster; no machine element travels), one
//      element each under the route flag 0x23000019 (0x230000b5), then the
//      integer element of the number of jobs, the daemon's start time (int,
//      seconds; skipped with the rest of the record by a negotiator that
//      does not read it) and an end of record. With
//      fair share on, 25 also queues the daemon's fair-share table (153).
//   116 RefetchJobsInboundTx              <- the central manager: int list
//      flag, with 1 a Vector<string> of cluster names; each named (flag
//      0: each up) remote cluster whose contact is known gets a reset
//      (180), a named one that was down is marked up and contacted first;
//      answer int 1 (none when the body cannot be read). Job lists and
//      the performance record are in records/JobLists.cpp.
#ifndef SCHEDD_CORE_CMLINK_H
#define SCHEDD_CORE_CMLINK_H

#include <vector>

#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvStream.h"

class CvMachine;
class QueryParms;
class CvMCluster;
class ScheddStep;
class Status;

// 1 for a daemon identity (see above).
int schedd_peer_is_daemon(const CvIdentity &peer);
// The configured remote cluster the peer's secure link proved (one
// reference), or null: another cluster's request is taken only over its
// link, never by the address it comes from or a name it writes.
CvMCluster *schedd_proven_cluster(const CvIdentity &peer);
// 1 for root, the CORV_USER account or this daemon's own user (a daemon
// identity that is not only an administrator's).
int schedd_peer_is_daemon_account(const CvIdentity &peer);
// 1 when the peer connects from this machine (a loopback address or one of
// the addresses of this machine's own host name).
int schedd_peer_is_local(const CvIdentity &peer);
// 1 when the numeric address `addr` belongs to the machine named `host`
// (with the loopback rule above). An empty host matches nothing.
int schedd_address_is_host(const string &addr, const string &host);

// What the report's answer does to the fair-share settings.
struct FairShareAnswer {
    enum Effect { UNCHANGED, TURNED_ON, TURNED_OFF, KEPT_ON };
    Effect effect;
    int interval_changed;  // 1 when the interval took the answer's value
    int send_data;         // 1 when fair share is on now (data may go out)
};
// Applies the answer (`received` 0: none could be read) to FairShare's
// process-wide settings, with the answer's warnings logged.
FairShareAnswer apply_fair_share_answer(int received, int value, const char *fn);

class InboundCmTransAction : public InboundTransAction {
  public:
    InboundCmTransAction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    // 0 when the peer is a daemon identity connecting from the current
    // central manager; otherwise non-zero (logged with the reason).
    int commandFilter() override;
};

// Machine failure (2) from the central manager: a string element, the step
// id, and an array element of the failed machines' names, then an end of
// record; answer: one int, 1 the statuses were changed and stored, 0 they
// were changed but could not be stored (undone), -1 the step or a listed
// machine is not the step's, -2 no listed machine needed a change. From a
// daemon identity on the central manager; on the scale-across main
// cluster also on a central manager of a configured cluster. The body is in
// completion/MachineFailure.cpp.
class MachineFailureInboundTransaction : public InboundCmTransAction {
  public:
    MachineFailureInboundTransaction(CvStream *s, Machine *m) : InboundCmTransAction(s, m) {}
    ~MachineFailureInboundTransaction() override;
    int commandFilter() override;
    int do_command() override;
    // Marks the statuses of the listed machines failed (code 14) and
    // stores the step: the answer above.
    int updateStatusObjects();

    string stepId;
    ScheddStep *step = nullptr;
    std::vector<string> machines;
    std::vector<Status *> changed;
    string lastChanged;  // the machine whose status carries the message

  private:
    void undo();
};

// The Configuration lock traded from the thread's read hold to a write hold
// for a transaction's body, and back (drain, flush, resume, CM_Notify).
void schedd_config_write_hold(const char *fn);
void schedd_config_read_hold(const char *fn);

class CMnotifyInboundTransaction : public InboundTransAction {
  public:
    CMnotifyInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int commandFilter() override;
    int do_command() override;
    void log_trans_start() override;
    void log_trans_end() override;
    const string &cmName() const { return _cm_name; }

  private:
    string _cm_name;
};

class DaemonInfoInboundTransaction : public InboundTransAction {
  public:
    DaemonInfoInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m), _request(nullptr) {}
    ~DaemonInfoInboundTransaction() override;
    int commandFilter() override;
    int do_command() override;

  private:
    QueryParms *_request;
};

class EnableNegotiatorQueueInboundTransaction : public InboundTransAction {
  public:
    EnableNegotiatorQueueInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int commandFilter() override;
    int do_command() override;
};

class SendAllJobsInboundTransaction : public InboundCmTransAction {
  public:
    SendAllJobsInboundTransaction(CvStream *s, Machine *m) : InboundCmTransAction(s, m) {}
    int commandFilter() override;
    void log_trans_start() override;
    int do_command() override;
    int enableRoute(Element *e) override;
    // The route flag the jobs travel under.
    enum { JOBS_ROUTE_FLAG = 0x23000019 };

  private:
    // Machines whose element may travel with 181's jobs (none).
    std::vector<string> _machines;
};

class RefetchJobsInboundTx : public InboundCmTransAction {
  public:
    RefetchJobsInboundTx(CvStream *s, Machine *m) : InboundCmTransAction(s, m) {}
    int do_command() override;
};

class ResetCMOutboundTransaction : public OutboundTransAction {
  public:
    // 22 to this cluster's central manager; 180 (RemoteScheddReset) to
    // another cluster's. `started`: the daemon's start time when the order
    // tells that it started, else 0 (nothing is sent).
    explicit ResetCMOutboundTransaction(int code = 22, int started = 0);
    int do_command() override;

  private:
    int _started;
};

class CMtimeoutOutboundTransaction : public OutboundTransAction {
  public:
    explicit CMtimeoutOutboundTransaction(const string &cm_name);
    int do_command() override;

  private:
    string _cm_name;
};

class SendCvMachineOutboundTransaction : public OutboundTransAction {
  public:
    enum { REPORT_ROUTE_FLAG = 0x23000013 };
    // Encodes `machine` now (not owned): the report holds the machine as
    // it is at construction.
    explicit SendCvMachineOutboundTransaction(CvMachine *machine);
    ~SendCvMachineOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override;
    int encoded() const { return _buffer.dptr != nullptr; }

  private:
    CvMachine *_cv_machine;
    datum _buffer;  // new[] bytes
};

#endif
