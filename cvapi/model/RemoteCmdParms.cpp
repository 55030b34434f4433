// The origin of a forwarded request (see RemoteCmdParms.h).
#include "cvapi/model/RemoteCmdParms.h"

// Ties the fields of a forwarded request's origin to their wire codes and display names, and
// duplicates such a record. The table and copy() each name the same nine members, so a field added
// to the class has to be entered in both.
CV_FIELD_TABLE(
    RemoteCmdParms, Context, CV_FIELD(RemoteCmdParms, origcluster, CV_REMOTE_ORIG_CLUSTER, "OrigCluster"),
    CV_FIELD(RemoteCmdParms, remotecluster, CV_REMOTE_REMOTE_CLUSTER, "RemoteCluster"),
    CV_FIELD(RemoteCmdParms, orighostname, CV_REMOTE_ORIG_HOST, "OrigHost"),
    CV_FIELD(RemoteCmdParms, localoutboundschedd, CV_REMOTE_LOCAL_OUTBOUND_SCHEDD, "LocalOutboundSchedd"),
    CV_FIELD(RemoteCmdParms, remoteinboundschedd, CV_REMOTE_REMOTE_INBOUND_SCHEDD, "RemoteInboundSchedd"),
    CV_FIELD(RemoteCmdParms, origsocketport, CV_REMOTE_ORIG_PORT, "OrigPort"),
    CV_FIELD(RemoteCmdParms, queryorigcmd, CV_REMOTE_QUERY_ORIG_CMD, "QueryOrigCmd"),
    CV_FIELD(RemoteCmdParms, targethostname, CV_REMOTE_TARGET_HOST, "TargetHost"),
    CV_FIELD(RemoteCmdParms, origusername, CV_REMOTE_ORIG_USER, "OrigUser"))

RemoteCmdParms *RemoteCmdParms::copy() const {
    // The record is allocated here and handed to the caller, who then owns it. Context's own state
    // is not carried over: a field missing from the assignments below would keep its constructor
    // value, such as -1 for origsocketport.
    RemoteCmdParms *r = new RemoteCmdParms();
    r->origcluster = origcluster;
    r->remotecluster = remotecluster;
    r->orighostname = orighostname;
    r->localoutboundschedd = localoutboundschedd;
    r->remoteinboundschedd = remoteinboundschedd;
    r->origsocketport = origsocketport;
    r->queryorigcmd = queryorigcmd;
    r->targethostname = targethostname;
    r->origusername = origusername;
    return r;
}
