// Where a request that another cluster forwarded came from: the
// originating cluster, the host and port on which its command waits, its
// user, the job queue daemon of that cluster that sent the request out
// (the local outbound one) and the one of this cluster that took it in
// (the remote inbound one). Records that answer such a request carry a
// copy, so that the answer finds its way back.
//
// Wire form (sub-type 182): 92050 cluster, 92051 host, 92052 port, 92053
// local outbound job queue daemon, 92054 remote inbound job queue daemon,
// 92055 user.
#ifndef CVAPI_MODEL_REMOTECMDPARMS_H
#define CVAPI_MODEL_REMOTECMDPARMS_H

#include "cvapi/objects/Context.h"

class RemoteCmdParms : public Context {
  public:
    CV_FIELDS(RemoteCmdParms);

    RemoteCmdParms() : origsocketport(-1) {}
    ~RemoteCmdParms() override {}
    int sub_type() const override { return CV_REMOTE_CMD_PARMS; }
    const char *type_name() const override { return "RemoteCmdParms"; }

    // A new record with the same fields.
    RemoteCmdParms *copy() const;

    string origcluster;
    string orighostname;
    int origsocketport;
    string localoutboundschedd;
    string remoteinboundschedd;
    string origusername;
};

#endif
