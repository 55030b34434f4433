// The checkpoint transactions every daemon shares: CkptOrder (94) and
// CkptUpdate (93).
//
// Served (a daemon derives its own class and writes do_command):
//   CkptOrderInboundTransaction::receiveData(parms)
//       reads one order from the stream into `parms` (the record on the
//       wire must be of the same sub-type: a CkptParms for a CkptParms or a
//       subclass that keeps sub-type 83, a SavoplexCkptParms for one) and
//       moves past its record. 0 on success, -1 when nothing usable came.
//   CkptUpdateInboundTransaction::receiveData(data)
//       the same for a CkptUpdateData (sub-type 84).
// A CkptOrder is never answered on its connection; a CkptUpdate is
// answered (one int, the record's _accepted) only for a request (event 0).
//
// Sent:
//   CkptUpdateOutboundTransaction(data, origin, destination)
//       one update record; holds a reference on `data` while queued. For a
//       request it reads the one-int answer into data->_accepted. Tried
//       again after a failure at most `retries` times (3 by default).
#ifndef CVAPI_MODEL_CKPTTRANSACTIONS_H
#define CVAPI_MODEL_CKPTTRANSACTIONS_H

#include "cvapi/model/CkptUpdateData.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/process/TransAction.h"

class CkptOrderInboundTransaction : public InboundTransAction {
  public:
    CkptOrderInboundTransaction(CvStream *stream, Machine *peer) : InboundTransAction(stream, peer) {}
    int receiveData(CkptParms *parms);
};

class CkptUpdateInboundTransaction : public InboundTransAction {
  public:
    CkptUpdateInboundTransaction(CvStream *stream, Machine *peer) : InboundTransAction(stream, peer) {}
    int receiveData(CkptUpdateData *data);
    // Writes the answer to a request (one int and the end of the record).
    // 1 when written.
    int sendResponse(int response);
};

class CkptUpdateOutboundTransaction : public OutboundTransAction {
  public:
    enum { CODE = 93, DEFAULT_RETRIES = 3 };
    CkptUpdateOutboundTransaction(CkptUpdateData *data, int origin, int destination);
    ~CkptUpdateOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override;
    CkptUpdateData *data() const { return _data; }

  private:
    CkptUpdateData *_data;
    int _retries;
};

#endif
