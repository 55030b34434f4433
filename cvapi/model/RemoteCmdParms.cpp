// The origin of a forwarded request (see RemoteCmdParms.h).
#include "cvapi/model/RemoteCmdParms.h"

CV_FIELD_TABLE(RemoteCmdParms, Context, CV_FIELD(RemoteCmdParms, origcluster, CV_REMOTE_ORIG_CLUSTER, "OrigCluster"),
               CV_FIELD(RemoteCmdParms, orighostname, CV_REMOTE_ORIG_HOST, "OrigHost"),
               CV_FIELD(RemoteCmdParms, origsocketport, CV_REMOTE_ORIG_PORT, "OrigPort"),
               CV_FIELD(RemoteCmdParms, localoutboundschedd, CV_REMOTE_LOCAL_OUTBOUND_SCHEDD, "LocalOutboundSchedd"),
               CV_FIELD(RemoteCmdParms, remoteinboundschedd, CV_REMOTE_REMOTE_INBOUND_SCHEDD, "RemoteInboundSchedd"),
               CV_FIELD(RemoteCmdParms, origusername, CV_REMOTE_ORIG_USER, "OrigUser"))

RemoteCmdParms *RemoteCmdParms::copy() const {
    RemoteCmdParms *r = new RemoteCmdParms();
    r->origcluster = origcluster;
    r->orighostname = orighostname;
    r->origsocketport = origsocketport;
    r->localoutboundschedd = localoutboundschedd;
    r->remoteinboundschedd = remoteinboundschedd;
    r->origusername = origusername;
    return r;
}
