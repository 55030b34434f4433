// Mail across the clusters of a multi-cluster set, at the job queue
// daemon.
//
// LmDaemon::sendRemoteMail(user, submitHost, subject, message, cluster):
// for another cluster's user through the RemoteMailer (149 to a job queue
// daemon of this cluster, MailTransactions.h), else by the local mailer.
// LmDaemon::sendLocalMailAdmin tells the local administrators that a
// cluster could not be contacted (the failed message's first 4095
// characters).
//
// 149 ForwardMailCmd (from a daemon of this cluster only): the five strings
// of the mail request; answered 1; the mail goes on as RemoteMailCmd 139 to
// the first job queue daemon of the recipient's cluster (failing over the
// cluster's other daemons). A cluster without daemons drops it.
//
// 139 RemoteMailCmd (over another cluster's link only): the five strings;
// answered 1; the mail is delivered here to the named user.
//
// A request whose strings cannot all be read sends no mail and is
// answered 0. The logs give the body's length, never the body.
#ifndef SCHEDD_MULTICLUSTER_REMOTEMAIL_H
#define SCHEDD_MULTICLUSTER_REMOTEMAIL_H

#include "cvapi/process/TransAction.h"

class RemoteMailInboundTransaction : public InboundTransAction {
  public:
    RemoteMailInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int commandFilter() override;
    int do_command() override;
};

class ForwardMailInboundTransaction : public InboundTransAction {
  public:
    ForwardMailInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int commandFilter() override;
    int do_command() override;
};

#endif
