// Job check, purge and fair-share orders served by the job queue daemon.
//
//   72 JobCheck (any client of the library): job id (string), submission
//      time (int); answer int 0 when this daemon holds the job with that
//      submission time, -1 otherwise (also when a field does not arrive),
//      end of record.
//   71 Purge (cvctl purge): one CtlParms element; answer int 1 as soon as
//      it is decoded (none when it is not), end of record. Then only for a
//      Corvane administrator, judged by the connection's identity (a record
//      naming another user than the connection's is refused and logged):
//      for each host of the record, every transaction queued to that
//      machine is dropped and the steps queued on it are vacated.
//  155 FairShareOrderCmd (the central manager only): order int (0 reset, 1
//      restore), for a restore the table's name (string) and its records
//      (FairShareHashtable::routeFastPath); answer int 0 (-1 when the order
//      does not arrive), end of record. A reset empties the daemon's
//      fair-share table; a restore replaces its contents with the received
//      table's when the name and the table arrived whole. Other orders are
//      only acknowledged.
#ifndef SCHEDD_RECORDS_CONTROLORDERS_H
#define SCHEDD_RECORDS_CONTROLORDERS_H

#include "cvapi/process/TransAction.h"
#include "schedd/core/CmLink.h"

class CtlParms;

class JobCheckInboundTransaction : public InboundTransAction {
  public:
    JobCheckInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override;
};

class ControlInboundTransaction : public InboundTransAction {
  public:
    ControlInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    ~ControlInboundTransaction() override;
    int do_command() override;

  private:
    CtlParms *_parms = nullptr;
};

class FairShareOrderInboundTransaction : public InboundCmTransAction {
  public:
    FairShareOrderInboundTransaction(CvStream *s, Machine *m) : InboundCmTransAction(s, m) {}
    int do_command() override;

  private:
    int _order = -1;
};

#endif
