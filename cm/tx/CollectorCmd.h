// Daemon state reports that arrive on the collector port (and the job queue
// daemons' reset and shutdown reports). Every class here derives from
// InboundColTransAction, except the administrator's machine clean-up, the
// master's runs-here report and the local orders that apply the machine
// reports later. The bodies are in CollectorCmd.cpp.
#ifndef CM_TX_COLLECTORCMD_H
#define CM_TX_COLLECTORCMD_H

#include "cvapi/process/TransAction.h"

struct datum;
class cmMachine;

// The base of the daemons' state reports.
//
// Who: only a Corvane daemon (the connection's authenticated identity is
// root, the CORV_USER account or an administrator; cm_peer_is_daemon)
// reports machine state; anyone else is refused by commandFilter.
// Which machine: the one the listener hands the transaction, else the
// machine of the authenticated peer host (found, or made unless
// CONFIGURED_MACHINES_ONLY is set and the host has no machine stanza, which
// refuses the report). A name written inside a report never picks the
// machine. The machine is resolved only after the identity check, so a
// refused peer makes no machine record. The transaction holds a reference.
// log_trans_start sets TRANSACTION_SEEN on that machine.
class InboundColTransAction : public InboundTransAction {
  public:
    InboundColTransAction(CvStream *s, Machine *m);
    ~InboundColTransAction() override;
    int commandFilter() override;
    void log_trans_start() override;

  protected:
    cmMachine *reporter() const { return _reporter; }
    // The reporter's name for log lines (the peer host without one).
    const char *reporterName() const;
    // Reads the report buffer (one datum, at most CvStream::MAX_DATUM_LEN
    // bytes) into a new datum; null when it cannot be read (status 0).
    datum *receiveReport();

    cmMachine *_reporter;  // a reference; null until commandFilter
};

// Machine report of a job queue daemon applied at once (23, "ScheddInfo").
// In:  the machine object (one element), one record.  Out: nothing.
// Runs in the connection thread holding the thread control; the status is
// cmMachine::scheddInfo's result.
class ScheddInfoCommand : public InboundColTransAction {
  public:
    ScheddInfoCommand(CvStream *s, Machine *m) : InboundColTransAction(s, m) {}
    int do_command() override;
};

// Machine report of a job queue daemon (19, "ScheddInfo").
// In:  datum (the encoded machine object), one record.
// Out: for a peer of version 130 or later, int the fair-share interval
//      (0 when fair share is off), end of record; nothing for older peers.
// The report is applied by a ScheddInfoLocalTransaction on the machine's
// local queue. Gives up the thread control.
class ScheddInfoInboundTransaction : public InboundColTransAction {
  public:
    ScheddInfoInboundTransaction(CvStream *s, Machine *m) : InboundColTransAction(s, m) {}
    void set_thread_control() override;
    int do_command() override;
};

// Reset of a job queue daemon (22 "ScheddReset", 180 "RemoteScheddReset").
// In: an empty record. Out: nothing. A fenced daemon's reset is discarded;
// otherwise, under the Update Queues lock and then the machine lock, the
// daemon is marked active (22 also connected) and resynchronised
// (cmMachine::schedd_reset: 131, 25 or 181, then 118 or 182 to the daemon).
class ScheddResetCommand : public InboundColTransAction {
  public:
    ScheddResetCommand(CvStream *s, Machine *m) : InboundColTransAction(s, m) {}
    // 180 comes over the main cluster's secure link (its job queue daemon
    // of a scale-across set); 22 as every report.
    int commandFilter() override;
    int do_command() override;
};

// Shutdown of a job queue daemon (24). In: an empty record. Out: nothing.
// The machine is disconnected and its daemon taken down when it was up.
class ScheddShutdownCommand : public InboundColTransAction {
  public:
    ScheddShutdownCommand(CvStream *s, Machine *m) : InboundColTransAction(s, m) {}
    int do_command() override;
};

// Machine report of an execution daemon (20, "StartdInfo").
// In:  datum (the encoded machine object), one record.  Out: nothing.
// The report is applied by a StartdInfoLocalTransaction on the machine's
// local queue. Gives up the thread control.
class StartdInfoInboundTransaction : public InboundColTransAction {
  public:
    StartdInfoInboundTransaction(CvStream *s, Machine *m) : InboundColTransAction(s, m) {}
    void set_thread_control() override;
    int do_command() override;
};

// The deferred application of a machine report, queued on the reporting
// machine's local queue so that one machine's reports apply in the order
// they arrived while the connection thread is already free. Each holds a
// reference on the machine and owns the report buffer (its bytes are freed
// by routing the buffer in the free direction once applied, or by the
// destructor). A buffer that does not decode as a whole machine record is
// logged and dropped before anything of it reaches the machine; the order
// is then not retried.
class MachineReportLocalTransaction : public OutboundTransAction {
  public:
    // Takes over `buffer` (a new datum with new[] bytes).
    MachineReportLocalTransaction(int code, cmMachine *machine, datum *buffer);
    ~MachineReportLocalTransaction() override;
    int reInit(int failures) override;

  protected:
    // Applies the buffer with `apply` (see apply_report in the .cpp): -1
    // when it does not decode, else apply's result; sets the status.
    int applyReport(int (cmMachine::*apply)(CvStream &));

    cmMachine *_cm_machine;
    datum *_buffer;
};

// SendAllAdapters (120): under "serverpath" (read) and the machine lock,
// the machine is marked pending in its group, the report decoded into it
// and the adapters it did not carry dropped. Gives up the thread control.
class SendAllAdaptersLocalTransaction : public MachineReportLocalTransaction {
  public:
    SendAllAdaptersLocalTransaction(cmMachine *machine, datum *buffer)
        : MachineReportLocalTransaction(120, machine, buffer) {}
    void set_thread_control() override;
    int do_command() override;
};

// StartdInfo (20); gives up the thread control.
class StartdInfoLocalTransaction : public MachineReportLocalTransaction {
  public:
    StartdInfoLocalTransaction(cmMachine *machine, datum *buffer)
        : MachineReportLocalTransaction(20, machine, buffer) {}
    void set_thread_control() override;
    int do_command() override;
};

// ScheddInfo (19); it runs holding the thread control (the default), as the
// job queue daemon's state may reset or take it down.
class ScheddInfoLocalTransaction : public MachineReportLocalTransaction {
  public:
    ScheddInfoLocalTransaction(cmMachine *machine, datum *buffer)
        : MachineReportLocalTransaction(19, machine, buffer) {}
    int do_command() override;
};

// Shutdown of an execution daemon (27). In: an empty record. Out: nothing.
// The execution daemon is marked not running, not up and "Down"; the steps
// on the machine are not touched.
class StartdShutdownCommand : public InboundColTransAction {
  public:
    StartdShutdownCommand(CvStream *s, Machine *m) : InboundColTransAction(s, m) {}
    int do_command() override;
};

// Adapter report of an execution daemon (120, "SendAllAdapters").
// In:  datum (the encoded machine object), one record.
// Out: for a peer of version 91 or later: int 17038, int element the
//      cluster's scheduler type, int 17080, int element its preemption
//      support, int 4001, end of record. The report is applied by a
//      SendAllAdaptersLocalTransaction on the machine's local queue. Gives
//      up the thread control.
class SendAllAdaptersInboundTransaction : public InboundColTransAction {
  public:
    SendAllAdaptersInboundTransaction(CvStream *s, Machine *m) : InboundColTransAction(s, m) {}
    void set_thread_control() override;
    int do_command() override;
};

// Power status of an execution daemon (189). In: int the power mode.
// Out: int 1 (-1 when the mode cannot be read), end of record. The mode and
// its text (cv_power_mode_name) are stored in the machine record. Gives up
// the thread control.
class PowerStatusInfoInboundTransaction : public InboundColTransAction {
  public:
    PowerStatusInfoInboundTransaction(CvStream *s, Machine *m) : InboundColTransAction(s, m) {}
    void set_thread_control() override;
    int do_command() override;
};

// Take machines down at an administrator's request (21). In: one string
// array element, the machine names. Out: nothing. Steps running on a named
// machine whose execution daemon is up get the machine in their down-host
// list, and their job queue daemons a MachineDownCommand. Only from
// daemons and administrators.
class CleanMachCommand : public InboundTransAction {
  public:
    CleanMachCommand(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    // The machines taken down are negotiated without them at once.
    ~CleanMachCommand() override;
    int commandFilter() override;
    int do_command() override;
};

// Which daemons the master runs on its machine (169). In: int
// startd-runs-here, int schedd-runs-here (-1 for a value that cannot be
// read). Out: nothing. Only from a daemon identity; the machine is the
// connection's peer host.
class SendCMDaemonsRunsHereInboundTransaction : public InboundTransAction {
  public:
    SendCMDaemonsRunsHereInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int commandFilter() override;
    int do_command() override;
};

#endif
