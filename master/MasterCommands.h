// The transactions the master serves and sends.
//
// Served (the command table, entered in this order): 36 ProtocolReset,
// 103 HierarchicalMessage, 102 HierarchicalFailure (the library's classes),
// 68 CMheartbeat, 67 CMnotify, 69 CMrequest, 66 CMtimeout, 70 CMretiring,
// 71 Control, 15 GetScheddListTx, 51 RequestSchedType, 121 DisableSavelog,
// 94 CkptOrder.
//
// CMtimeout (66, a string: the central manager a daemon lost) and CMnotify
// (67, the negotiator's notice that it runs: an empty record) are read and
// logged, so the daemons' notices end. The central-manager, control,
// checkpoint and job-queue-list transactions are not served by this master
// yet: their request is read, the refusal logged, and nothing is answered.
//
// Sent: 169 SendCMDaemonsRunsHere to the negotiator (two ints: the
// execution daemon's and the job queue daemon's runs-here switch; no
// answer).
#ifndef MASTER_MASTERCOMMANDS_H
#define MASTER_MASTERCOMMANDS_H

#include <vector>

#include "cvapi/process/TransAction.h"

class CommandTable;

// Fills the master's entries of `table`; `order`, when given, receives the
// codes in the order they were entered.
void master_fill_command_table(CommandTable &table, std::vector<int> *order = nullptr);

// A transaction this master reads and logs without serving it.
class MasterUnservedCommand : public InboundTransAction {
  public:
    MasterUnservedCommand(CvStream *s, Machine *m, const char *what) : InboundTransAction(s, m), _what(what) {}
    int do_command() override;

  private:
    const char *_what;
};

#define MASTER_UNSERVED(CLASS, WHAT)                                                \
    class CLASS : public MasterUnservedCommand {                                    \
      public:                                                                       \
        CLASS(CvStream *s, Machine *m) : MasterUnservedCommand(s, m, WHAT) {}        \
    }

MASTER_UNSERVED(GetScheddListInboundTransaction, "GetScheddListTx");
MASTER_UNSERVED(MasterProtocolResetCommand, "ProtocolReset");
MASTER_UNSERVED(RequestSchedTypeInboundTransaction, "RequestSchedType");
MASTER_UNSERVED(CMheartbeatCommandIn, "CMheartbeat");
MASTER_UNSERVED(CMrequestCommandIn, "CMrequest");
MASTER_UNSERVED(CMretiringCommandIn, "CMretiring");
MASTER_UNSERVED(ControlCommand, "Control");
MASTER_UNSERVED(MasterCkptOrderInboundTransaction, "CkptOrder");
MASTER_UNSERVED(DisableSavelogCommandIn, "DisableSavelog");

// 66: a daemon lost its central manager.
class CMtimeoutCommand : public InboundTransAction {
  public:
    CMtimeoutCommand(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int commandFilter() override;
    int do_command() override;
};

// 67: the negotiator of this machine runs.
class CMnotifyCommandIn : public InboundTransAction {
  public:
    CMnotifyCommandIn(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int commandFilter() override;
    int do_command() override;
};

// 169 to the negotiator.
class SendCMDaemonsRunsHereOutboundTransaction : public OutboundTransAction {
  public:
    SendCMDaemonsRunsHereOutboundTransaction(int startd_here, int schedd_here);
    int do_command() override;

  private:
    int _startd_here;
    int _schedd_here;
};

#endif
