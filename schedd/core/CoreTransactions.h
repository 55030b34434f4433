// Transactions of the daemon's core: drain, flush and resume (45, 46, 47),
// the central-manager link (67, 82, 118, 182), clearing a job queue key
// (152), and the library's hierarchical failure notice (102).
#ifndef SCHEDD_CORE_CORETRANSACTIONS_H
#define SCHEDD_CORE_CORETRANSACTIONS_H

#include "cvapi/hier/HierarchicalCommunique.h"
#include "schedd/core/CmLink.h"
#include "schedd/core/Drain.h"

// 152 "ClearJobQueueKeyCmd": one int, the key; clears that key of the job
// queue file (a key of 0 or less clears nothing). No reply. Only daemons
// (the identity this daemon runs as, or root) and administrators may send
// it: it removes a stored job.
class ClearJobQueueKeyInboundTransaction : public InboundTransAction {
  public:
    ClearJobQueueKeyInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override;
};

#endif
