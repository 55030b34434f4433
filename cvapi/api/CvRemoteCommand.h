// A command's request performed by another cluster of the multi-cluster set
// (-X naming another cluster).
//
//   ReturnData *answer = nullptr;
//   CvError *err = nullptr;
//   if (cv_remote_request(&parms, "B", 0, nullptr, &answer, &err) != 0) ... err says why
//   ... answer->_rc, answer->_messages; answer->rel_ref("cv_remote_request");
//
// The request leaves through an outbound job queue daemon of this cluster
// for that cluster (this machine's when it is one, else the first the
// local stanza names): the command opens a return port, fills the record's
// remote parameters (this cluster, the other one, this host and the port,
// the query's code and the host the request names, the user) and its user
// name and id (a checkpoint request that waits: its reply port, the
// return port), sets its code to 135 with its digest, and sends it as
// RemoteCmd (135) to that daemon, which answers 0 when it took it. Then it
// waits, at most REMOTE_CMD_TIMEOUT seconds, for the one answer that comes
// back as RemoteReturnCmd (136): a ReturnData of the kind that answers the
// request (ReturnData.h).
//
// Answers whose `cmd` is 135 come from the cluster that performed the
// request, with its result in `rc`; any other `cmd` (-9) is a failure on
// the way there, told in `messages`.
#ifndef CVAPI_API_CVREMOTECOMMAND_H
#define CVAPI_API_CVREMOTECOMMAND_H

#include "cvapi/base/CvError.h"
#include "cvapi/base/cvstring.h"

class CmdParms;
class CvReturnPort;
class ReturnData;

// 0 with *answer (one reference for the caller, label "cv_remote_request"),
// or a negative CvRequestResult with *err set.
int cv_remote_request(CmdParms *parms, const string &cluster, int queryCode, const char *targetHost,
                      ReturnData **answer, CvError **err);

// The other cluster CV_CLUSTER_LIST names ("" when the request stays
// here).
string cv_remote_cluster();

// How long a command waits for each answer from another cluster, in seconds
// (REMOTE_CMD_TIMEOUT, 300 when unset).
int cv_remote_cmd_timeout();

// A job another cluster refused after it took the job's first part is told
// to its command twice: by this cluster's outbound job queue daemon (a
// return record of type 1) and, with the reason, by the other cluster's
// inbound one (type 0) through the link, which usually comes later. After
// the first, this gives the texts of the other cluster's notices that come
// on `port` within `ms`, up to its final one.
string cv_late_remote_reason(CvReturnPort &port, int ms);
enum { CV_LATE_REASON_WAIT_MS = 5000 };

#endif
