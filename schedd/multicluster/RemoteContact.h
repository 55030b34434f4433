// RemoteCMContact (104) at an inbound job queue daemon: another cluster
// whose configuration names no central manager of this cluster asks for
// its contact (cvapi/process/RemoteCMContact.h has the exchange). Taken
// only over the link; the asking cluster is the one the link proved, and
// it must be a cluster this daemon is inbound for (else the answer is 2).
// A cluster whose configuration names no central manager answers 3.
#ifndef SCHEDD_MULTICLUSTER_REMOTECONTACT_H
#define SCHEDD_MULTICLUSTER_REMOTECONTACT_H

#include "cvapi/process/TransAction.h"

class RemoteCMContactInboundTransaction : public InboundTransAction {
  public:
    RemoteCMContactInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override;
};

#endif
