// Checkpoint updates between the starter and its execution daemon (93).
//
// The starter sends a CkptUpdateData (route 0x5400005d, the record as one
// object) for the request before a checkpoint (event 0), its start
// failure (4), failure (2) and end (3); a request is answered with one int,
// which lands in the record's accepted field. The same transaction also
// reaches the starter (StarterCkptUpdateInboundTransaction, StarterServed.h):
// the record's event picks the handler of StarterCkptUpdateData, and a
// request is answered with the accepted field.
#ifndef STARTER_TX_CKPTTRANSACTIONS_H
#define STARTER_TX_CKPTTRANSACTIONS_H

#include "cvapi/model/CkptUpdateData.h"
#include "starter/tx/StarterOutbound.h"

class StarterCkptUpdateOutboundTransaction : public StarterOutboundTransaction {
  public:
    // The record stays the caller's; the answer to a request is stored in
    // it.
    explicit StarterCkptUpdateOutboundTransaction(CkptUpdateData *data);
    int do_command() override;

  private:
    CkptUpdateData *_data;
};

// The record of updates the starter serves: each handler acts on the
// starter's own step and checkpoint state (CkptStatus.cpp).
class StarterCkptUpdateData : public CkptUpdateData {
  public:
    int processCkptStart(Step *step) override;
    int processCkptEnd(Step *step) override;
    int processCkptStartFail(Step *step) override;
    int requestCkpt(Step *step) override;
};

#endif
