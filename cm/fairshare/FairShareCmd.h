// Fair-share data, orders and query: the negotiator's side of codes 153,
// 154 and 155 (command-table rows "sendFairShareData", "QueryFairShare",
// "FairShareOrder"), and the order it passes on to the job queue daemons
// (155 sent).
//
// 153 sendFairShareData (SendFairShareDataInboundTransaction)
//   In:  table name (string), the table's records (FairShareHashtable
//        fast form), end of record.
//   Out: ack (int): the fair-share interval in hours when fair share is on,
//        0 when it is off, -1 when the data could not be received or the
//        sender may not report usage; end of record.
//   Who: a Corvane daemon: root, the CORV_USER account, or an
//        administrator (anyone else could rewrite the usage of a machine's
//        users). Data that did not arrive whole is never merged.
//
// 154 QueryFairShare (QueryFairShareInboundTransaction)
//   In:  the query record (QueryParms: flags QUERY_ALL 1, QUERY_USER 8, QUERY_GROUP 16,
//        user list, group list).
//   Out: number_of_entries (int); when >= 0: current time, total shares,
//        interval (ints), names (Vector<string>), types, allocated, used and
//        used Vel Quon shares (Vector<int>); then the ending integer element
//        (1 administrator, 0 not) and the end of record. Refusals: -41 not an
//        administrator, -39 scheduler not BACKFILL, -40 fair share off.
//   Who: administrators.
//
// 155 FairShareOrder (FairShareOrderInboundTransaction)
//   In:  the request (CvFairShareParms: operation 1 SAVE, 0 RESET or
//        RESTORE; savedir; savefile).
//   Out: result (int), end of record: 0 done; -41 not an administrator,
//        -39 not BACKFILL, -40 fair share off (all three before the request
//        is read); -6 the request could not be read or names no known
//        operation; -43 the SAVE failed (the file at savefile is never
//        truncated or removed: the data go to a temporary file beside it
//        that replaces it only when complete; a symbolic link at savefile is
//        refused); -38 a contributing job queue daemon is down, or none is
//        up; -42 the RESTORE file cannot be read or is wrong.
//   Who: administrators (the connection's authenticated identity,
//        CORV_ADMIN).
//   RESET empties the global table at once and sends RESET (155) to every
//   contributing job queue daemon that is up. RESTORE reads the file into a
//   new table, sends it with a RESTORE order to the first daemon that is up
//   and RESET to the others; the global table keeps its records until that
//   daemon accepts the RESTORE, and is then emptied and filled with the
//   restored records in one step (applyRestoredData).
//
// 155 sent (FairShareOrderOutboundTransaction), to a job queue daemon
//   Out: order (int 0 RESET, 1 RESTORE); for RESTORE the table name
//        (string) and the records; end of record.
//   In:  ack (int, 0 accepted), the rest of the record skipped.
#ifndef CM_FAIRSHARE_FAIRSHARECMD_H
#define CM_FAIRSHARE_FAIRSHARECMD_H

#include <ctime>

#include "cm/fairshare/cmFairShare.h"
#include "cm/tx/UserCmd.h"
#include "common/Vector.h"
#include "cvapi/process/TransAction.h"

class SendFairShareDataInboundTransaction : public InboundTransAction {
  public:
    SendFairShareDataInboundTransaction(CvStream *s, Machine *m);
    ~SendFairShareDataInboundTransaction() override;
    int do_command() override;

    // 1 when the peer may report usage (root, CORV_USER, administrators).
    static int mayReportUsage(const CvIdentity &peer);

  private:
    string _machine_name;
    FairShareHashtable *_table;  // owned
};

class QueryFairShareInboundTransaction : public UserCommand {
  public:
    QueryFairShareInboundTransaction(CvStream *s, Machine *m);
    ~QueryFairShareInboundTransaction() override {}
    int do_command() override;

    // The stream's command word while the reply is sent (code 154).
    enum { COMMAND_WORD = 0x3800009a };

  private:
    int _query_flags;
    Vector<string> _users;
    Vector<string> _groups;
    long current_time;
    int fair_share_total_shares;
    int fair_share_interval;
    int number_of_entries;
    Vector<string> entry_names;
    Vector<int> entry_types;
    Vector<int> allocated_shares;
    Vector<int> used_shares;
    Vector<int> used_vq_shares;
};

class FairShareOrderInboundTransaction : public UserCommand {
  public:
    FairShareOrderInboundTransaction(CvStream *s, Machine *m);
    // Taps the negotiator thread, then deletes the request.
    ~FairShareOrderInboundTransaction() override;
    int do_command() override;

  private:
    // Sends the one reply.
    void reply(int result);
    // SAVE, RESET and RESTORE; each answers the result to send.
    int save(cmFairShareHashtable *table);
    int resetOrRestore(cmFairShareHashtable *table);

    CvFairShareParms *_request;  // owned
};

class FairShareOrderOutboundTransaction : public OutboundTransAction {
  public:
    // `order` FairShare::RESET or RESTORE; `table` (owned) the records a
    // RESTORE hands over (null for RESET); `machine` the job queue daemon's
    // machine name; `global` the table a confirmed RESTORE fills.
    FairShareOrderOutboundTransaction(int order, FairShareHashtable *table, const string &machine,
                                      cmFairShareHashtable *global);
    ~FairShareOrderOutboundTransaction() override;
    int do_command() override;

    int order() const { return _order; }
    const string &machineName() const { return _machine; }
    // The ack of the last attempt (-1 until one was read).
    int ack() const { return _ack; }

  private:
    int _order;
    FairShareHashtable *_table;
    string _machine;
    cmFairShareHashtable *_global;
    int _ack;
};

// Sends the ending integer of a list reply (the requester's administrator
// flag as an integer element) and ends the record. 1 or 0.
int fair_share_send_ending_integer(TransAction *tx, CvStream &s);

#endif
