// Central-manager failover between the masters of the cluster, and the
// transactions that carry it.
//
// The central-manager list of the configuration is ordered: the first is
// the primary, the others alternates by precedence. The primary's master
// runs the negotiator and sends a heartbeat (68, a datagram) to every
// candidate below it each CENTRAL_MANAGER_HEARTBEAT_INTERVAL seconds. A
// stand-by alternate checks every CENTRAL_MANAGER_TIMEOUT heartbeats:
// each check that finds the machine it follows silent moves it one place
// down the list; when that machine is the one just above it, it becomes
// the active central manager (starts its negotiator in slot 0, sends the
// heartbeats, mails the administrators, asks the negotiator for the
// active job queue daemons). Hearing a higher candidate again, an active
// alternate sends it 70 (retiring), stops its negotiator and stands by.
//
// Every master keeps the last known central manager, writes it into
// "Corv_CM" in its log directory and passes it (67) to its execution and
// job queue daemons.
//
// Served: 66 CMtimeout (a string: the central manager a local daemon
// lost; only from this machine's daemons), 67 CMnotify (a string, or
// nothing from the local negotiator), 68 CMheartbeat, 69 CMrequest, 70
// CMretiring (no body; only from the masters of configured machines), 36
// ProtocolReset (relayed to the local daemons), 15 GetScheddListTx (the
// public active job queue daemons as one string array, round robin).
// Sent: 67 (one retry, none while shutting down), 68 (a failed datagram
// is sent once more on a stream), 69 (never retried), 70, 14 (the active
// job queue daemons, from the negotiator; never retried), 36.
#ifndef MASTER_CENTRALMANAGER_H
#define MASTER_CENTRALMANAGER_H

#include "cvapi/base/cvstring.h"
#include "cvapi/process/TransAction.h"

// ---- served

// 67-70: only from the master of a configured machine.
class MasterPeerCommand : public InboundTransAction {
  public:
    MasterPeerCommand(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int commandFilter() override;
    // The sending machine's name: the configured machine the peer is.
    string senderName();

  protected:
    // Logs the arrival (two formats taking the sender's name), reads the
    // empty body; the sender's name.
    string arrival(const char *received, const char *marker);
};

class CMtimeoutCommand : public InboundTransAction {
  public:
    CMtimeoutCommand(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int commandFilter() override;
    int do_command() override;
};

class CMnotifyCommandIn : public MasterPeerCommand {
  public:
    CMnotifyCommandIn(CvStream *s, Machine *m) : MasterPeerCommand(s, m) {}
    int commandFilter() override;
    int do_command() override;
};

class CMheartbeatCommandIn : public MasterPeerCommand {
  public:
    CMheartbeatCommandIn(CvStream *s, Machine *m) : MasterPeerCommand(s, m) {}
    int do_command() override;
};

class CMrequestCommandIn : public MasterPeerCommand {
  public:
    CMrequestCommandIn(CvStream *s, Machine *m) : MasterPeerCommand(s, m) {}
    int do_command() override;
};

class CMretiringCommandIn : public MasterPeerCommand {
  public:
    CMretiringCommandIn(CvStream *s, Machine *m) : MasterPeerCommand(s, m) {}
    int do_command() override;
};

class MasterProtocolResetCommand : public InboundTransAction {
  public:
    MasterProtocolResetCommand(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int commandFilter() override;
    int do_command() override;
};

class GetScheddListInboundTransaction : public InboundTransAction {
  public:
    GetScheddListInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    int commandFilter() override;
    int do_command() override;
};

// ---- sent

class CMnotifyStreamCommandOut : public OutboundTransAction {
  public:
    explicit CMnotifyStreamCommandOut(const string &cm);
    void set_thread_control() override;
    int do_command() override;
    int reInit(int failures) override;

  private:
    int _retries;
    string _cm;
};

class CMheartbeatCommandOut : public OutboundTransAction {
  public:
    CMheartbeatCommandOut(const string &machine, int socketType);
    int do_command() override;
    int reInit(int failures) override;

  private:
    string _machine;
};

class CMrequestCommandOut : public OutboundTransAction {
  public:
    CMrequestCommandOut() : OutboundTransAction(69, STREAM) {}
    int do_command() override;
    int reInit(int) override { return REINIT_DROP; }
};

class CMretiringCommandOut : public OutboundTransAction {
  public:
    CMretiringCommandOut() : OutboundTransAction(70, STREAM) {}
    int do_command() override;
};

class GetActiveScheddsOutboundTransaction : public OutboundTransAction {
  public:
    GetActiveScheddsOutboundTransaction() : OutboundTransAction(14, STREAM) { setDestination(CV_KIND_CM); }
    int do_command() override;
    int reInit(int) override { return REINIT_DROP; }
};

class OutProtocolResetCommand : public OutboundTransAction {
  public:
    OutProtocolResetCommand(int number, const string &machine);
    int do_command() override;

  private:
    int _number;
    string _machine;
};

#endif
