// Transactions of the scale-across collection and of a scale-across job's
// maps, served on the scale-across main cluster:
//
//   109 LocalResourcesInboundTransaction <- a local cluster's central
//       manager: the step id, the cluster's name (string), the dispatch time
//       that cluster gives the step (int), then the step under the route
//       flag 0x3200006d carrying the cluster's machines; answer: one int,
//       -1 refused, 1 recorded, or the start's result when this message
//       completed the set. Only daemon identities may send it, and only the
//       names of configured clusters are taken.
//   108 SendJobMapInboundTransaction <- the central manager: the cluster's
//       name, the job id, the job map flag (int) and, when not 0, the job
//       map (opaque bytes), the credential map flag and, when not 0, the
//       credential map; answer: int 1 stored, 0 no such job, cluster entry
//       or cluster attribute. From a local cluster's central manager over
//       that cluster's secure link (the link proves the name the map must
//       carry), else only from this cluster's central manager.
#ifndef SCHEDD_COMPLETION_SCALEACROSS_H
#define SCHEDD_COMPLETION_SCALEACROSS_H

#include <vector>

#include "cvapi/base/cvstring.h"
#include "cvapi/process/TransAction.h"
#include "schedd/core/CmLink.h"

class CvMachine;

class LocalResourcesInboundTransaction : public InboundTransAction {
  public:
    LocalResourcesInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int commandFilter() override;
    int do_command() override;
    // The machines the message delivered (no references held).
    std::vector<CvMachine *> machines;
};

class SendJobMapInboundTransaction : public InboundCmTransAction {
  public:
    SendJobMapInboundTransaction(CvStream *s, Machine *m) : InboundCmTransAction(s, m) {}
    int commandFilter() override;
    int do_command() override;
};

#endif
