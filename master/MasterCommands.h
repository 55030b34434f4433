// The transactions the master serves and sends.
//
// Served (the command table, entered in this order): 36 ProtocolReset,
// 103 HierarchicalMessage, 102 HierarchicalFailure (the library's classes),
// 68 CMheartbeat, 67 CMnotify, 69 CMrequest, 66 CMtimeout, 70 CMretiring
// (CentralManager.h), 71 Control, 15 GetScheddListTx, 51 RequestSchedType,
// 121 DisableSavelog (MasterControl.h), 94 CkptOrder (MasterCkpt.h).
//
// Sent: 93 CkptUpdate to execution daemons (MasterCkpt.h), 169 SendCMDaemonsRunsHere to the negotiator (two ints: the
// execution daemon's and the job queue daemon's runs-here switch; no
// answer).
#ifndef MASTER_MASTERCOMMANDS_H
#define MASTER_MASTERCOMMANDS_H

#include <vector>

#include "cvapi/process/TransAction.h"

class CommandTable;
class CvIdentity;

// Root, an administrator or the daemons' own user (CORV_USER).
int master_peer_is_daemon(const CvIdentity &peer);
// A peer on this machine: a unix-socket peer, or one whose address is this
// machine's (CV_MACHINE_NAME's address when set, else a loopback or own
// address).
int master_peer_is_local(const CvIdentity &peer);

// Fills the master's entries of `table`; `order`, when given, receives the
// codes in the order they were entered.
void master_fill_command_table(CommandTable &table, std::vector<int> *order = nullptr);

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
