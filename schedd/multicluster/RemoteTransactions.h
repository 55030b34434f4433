// Served transactions of multi-cluster work: remote jobs, commands, mail
// and their returns, moved and distributed jobs, cluster failures. Their
// bodies come with the multi-cluster part of the daemon; until then each
// is a stand-in (see StandInTransaction.h).
#ifndef SCHEDD_MULTICLUSTER_REMOTETRANSACTIONS_H
#define SCHEDD_MULTICLUSTER_REMOTETRANSACTIONS_H

#include "schedd/core/CmLink.h"
#include "schedd/core/StandInTransaction.h"

SCHEDD_STAND_IN(CopyOutputFilesInboundTx);
SCHEDD_STAND_IN(RemoteCmdInboundTransaction);
SCHEDD_STAND_IN(RemoteReturnInboundTransaction);
SCHEDD_STAND_IN(RemoteJobInboundTransaction);
SCHEDD_STAND_IN(ForwardRemoteJobInboundTransaction);
SCHEDD_STAND_IN(RemoteMailInboundTransaction);
SCHEDD_STAND_IN(QueryMClusterCmdInboundTransaction);
SCHEDD_STAND_IN(ScheddRemoteCmdInboundTransaction);
SCHEDD_CM_STAND_IN(MoveJobInboundTransaction);
SCHEDD_STAND_IN(RemoveMovedJobInboundTransaction);
SCHEDD_STAND_IN(RemoveDuplicateRemoteJobInboundTransaction);
SCHEDD_STAND_IN(ForwardMailInboundTransaction);
SCHEDD_CM_STAND_IN(DistributeJobInboundTransaction);
SCHEDD_CM_STAND_IN(ClusterFailureInboundTransaction);

#endif
