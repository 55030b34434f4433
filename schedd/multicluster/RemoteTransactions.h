// Served transactions of multi-cluster work: remote jobs, commands, mail
// and their returns, moved and distributed jobs, cluster failures.
#ifndef SCHEDD_MULTICLUSTER_REMOTETRANSACTIONS_H
#define SCHEDD_MULTICLUSTER_REMOTETRANSACTIONS_H

#include "schedd/core/CmLink.h"
#include "schedd/multicluster/ClusterFailure.h"
#include "schedd/multicluster/CopyOutputFiles.h"
#include "schedd/multicluster/DistributeJob.h"
#include "schedd/multicluster/MoveJob.h"
#include "schedd/multicluster/RemoteCommands.h"
#include "schedd/multicluster/RemoteMail.h"
#include "schedd/multicluster/RemoteReception.h"

// 138 "ForwardRemoteJobCmd": another job queue daemon of this cluster
// hands a job for another cluster to this (outbound) one. Taken in as a job
// from a submitter (the arrival of 34, without its credential stage), then
// sent on; only a daemon identity may send it (others are refused unread).
class ForwardRemoteJobInboundTransaction : public InboundTransAction {
  public:
    ForwardRemoteJobInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int commandFilter() override;
    int do_command() override;
};

#endif
