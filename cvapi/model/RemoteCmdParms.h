// Where a request that another cluster forwarded came from and where it
// goes: the originating cluster, the cluster that is to perform it, the
// host and port on which its command waits, the job queue daemon of the
// originating cluster that sent the request out (the local outbound one)
// and the one of the performing cluster that took it in (the remote
// inbound one), the query the user issued, the host the request names and
// the user. Records that answer such a request carry a copy, so that the
// answer finds its way back.
//
// Wire form (sub-type 182), in this order: 92050 originating cluster, 92056
// performing cluster, 92051 host, 92053 local outbound job queue daemon,
// 92054 remote inbound job queue daemon, 92052 port, 92057 query code,
// 92058 target host, 92055 user.
#ifndef CVAPI_MODEL_REMOTECMDPARMS_H
#define CVAPI_MODEL_REMOTECMDPARMS_H

#include "cvapi/objects/Context.h"

class RemoteCmdParms : public Context {
  public:
    CV_FIELDS(RemoteCmdParms);

    RemoteCmdParms() : origsocketport(-1), queryorigcmd(0) {}
    ~RemoteCmdParms() override {}
    int sub_type() const override { return CV_REMOTE_CMD_PARMS; }
    const char *type_name() const override { return "RemoteCmdParms"; }

    // A new record with the same fields.
    RemoteCmdParms *copy() const;

    string origcluster;          // origClusterName
    string remotecluster;        // remoteClusterName
    string orighostname;         // origHostName
    string localoutboundschedd;  // localOutboundSchedd
    string remoteinboundschedd;  // remoteInboundSchedd
    int origsocketport;          // socketPort
    int queryorigcmd;            // queryOrigCmd: the query's code (0: no query)
    string targethostname;       // targetHostName: empty when none
    string origusername;
};

#endif
