// Mail across clusters at the job queue daemon (see RemoteMail.h).
#include "schedd/multicluster/RemoteMail.h"

#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/mail/MailTransactions.h"
#include "cvapi/mail/Mailer.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/model/Machine.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvStream.h"
#include "schedd/core/CmLink.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/multicluster/RemoteLink.h"

namespace {

// The most of a failed message the administrators' mail carries.
const int kMaxOriginal = 4095;

// Reads the five strings of a request: 1 when all came.
int read_mail(CvStream &s, MailRequest &mail, const char *fn) {
    // The record is skipped before the count is looked at, so a short request is also consumed to
    // its end and the stream stands ready for the answer. A request that breaks off after three
    // strings gives 3, is logged and returns 0.
    s.decode();
    const int n = mail.route(s);
    s.skiprecord();
    if (n == 5) return 1;
    dprintfx(D_ALWAYS, "%s: Error receiving the mail request (%d of its 5 fields read).\n", fn, n);
    return 0;
}

// Turns the stream round to sending, so it must come after the request has been read. It gives 1
// when both the value and the end of the record went out; the handlers use that as their status.
int answer(CvStream &s, int value) {
    s.encode();
    return s.route(value) && s.endofrecord(true);
}

}  // namespace

// Chooses the way by `cluster`: null, empty or this cluster's own name means the local mailer,
// another name means the RemoteMailer. Just the remote way passes `submitHost` on; the local mail
// is built from user, subject and message.
void LmDaemon::sendRemoteMail(string &user, string &submitHost, string &subject, string &message,
                              string *cluster) {
    static const char *const fn =
        "virtual void LmDaemon::sendRemoteMail(string&, string&, string&, string&, string*)";
    dprintfx(D_TESSEL,
             "(TESSEL) %s: Input - user = %s submitHost = %s subject = %s message of %d characters.\n", fn,
             user.chars(), submitHost.chars(), subject.chars(), message.length());
    // The null and length tests come first, since the name is dereferenced for the comparison with
    // the local cluster.
    if (cluster && cluster->length() > 0 && !isThisMyLocalCluster(*cluster)) {
        RemoteMailer m(*cluster);
        m.initialize(user, string(), subject);
        m.setSubmitHost(submitHost);
        m.append_text(message.chars());
        m.send();
        return;
    }
    LocalMailer m;
    m.initialize(user, string(), subject);
    m.append_text(message.chars());
    m.send();
}

void LmDaemon::sendLocalMailAdmin(string &cluster, string &, string &, string &message, string &failed) {
    // Without a configuration there is no cluster object to ask, and the recipient list stays
    // empty. Otherwise the names are joined with a blank after each.
    CvCluster *cl = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    string recipients;
    if (cl)
        for (const string &a : cl->administrators()) recipients += a + " ";
    string subject;
    subject.sprintf("An error occurred while trying to contact cluster %s.", cluster.chars());
    LocalMailer m;
    m.initialize(recipients, string(), subject);
    m.append_text(message.chars());
    m.append_text("\nOriginal message:\n");
    // A failed message of 5000 characters is cut to its first 4095; one of exactly 4095 goes in
    // whole.
    const string original =
        failed.length() > kMaxOriginal ? string(failed.chars(), size_t(kMaxOriginal)) : failed;
    m.append_text(original.chars());
    m.send();
}

// ---- 139 -----------------------------------------------------------------------------

int RemoteMailInboundTransaction::commandFilter() {
    // A cluster name comes back for a TLS peer with a configured cluster and for no other, so a
    // local connection gives "" and is refused. 0 lets the command run, 1 stops it.
    if (!schedd_link_cluster(identity()).empty()) return 0;
    dprintfx(D_ALWAYS,
             "(TESSEL) RemoteMailCmd from %s refused: it is taken over another cluster's link only.\n",
             identity().peerHost().chars());
    return 1;
}

int RemoteMailInboundTransaction::do_command() {
    static const char *const fn = "RemoteMailInboundTransaction";
    CvStream &s = *getStream();
    dprintfx(D_TESSEL, "(TESSEL) RemoteMailInboundTransaction: Receiving RemoteMailCmd.\n");
    dprintfx(D_PERF, "@@@ RemoteMailCmd\n");
    MailRequest mail;
    const int whole = read_mail(s, mail, fn);
    dprintfx(D_TESSEL,
             "(TESSEL) RemoteMailInboundTransaction: Received cluster %s, user %s, submitHost %s, subject "
             "%s, a message "
             "of %d characters from the link of cluster %s.\n",
             mail.cluster.chars(), mail.user.chars(), mail.submitHost.chars(), mail.subject.chars(),
             mail.message.length(), schedd_link_cluster(identity()).chars());
    // The answer says whether the request was read whole, not whether the mail was delivered: it
    // goes out before the mailer is started. When the answer cannot be sent, the status becomes 0,
    // but a mail that was read whole is still delivered below.
    const int answered = answer(s, whole);
    if (!answered)
        dprintfx(D_ALWAYS,
                 "(TESSEL) RemoteMailInboundTransaction: Error sending ack to remote inbound Schedd.\n");
    setStatus(answered);
    if (!whole) return 0;
    // The null cluster forces local delivery. Passing `mail.cluster` instead could send a mail
    // that came over a link out to a cluster again.
    LmDaemon::theLmDaemon->sendRemoteMail(mail.user, mail.submitHost, mail.subject, mail.message, nullptr);
    return 0;
}

// ---- 149 -----------------------------------------------------------------------------

int ForwardMailInboundTransaction::commandFilter() {
    // The counterpart of the filter for 139: this command is the step inside the cluster, so the
    // peer must be one of its daemons, and a link from another cluster is no substitute.
    if (schedd_peer_is_daemon(identity())) return 0;
    dprintfx(D_ALWAYS, "(TESSEL) ForwardMailCmd from %s (%s) refused: not a daemon of this cluster.\n",
             identity().peerHost().chars(), identity().userName().chars());
    return 1;
}

int ForwardMailInboundTransaction::do_command() {
    static const char *const fn = "virtual int ForwardMailInboundTransaction::do_command()";
    CvStream &s = *getStream();
    dprintfx(D_TESSEL, "%s: Receiving ForwardMailCmd.\n", fn);
    MailRequest mail;
    const int whole = read_mail(s, mail, fn);
    // Answered before the remote daemons are looked up, so the sender does not learn of a failed
    // lookup or a full stop at the queue; those cases end here.
    const int answered = answer(s, whole);
    if (!answered) dprintfx(D_ALWAYS, "%s: Error sending ack to remote inbound Schedd.\n", fn);
    setStatus(answered);
    if (!whole) return 0;
    SimpleVector<CvMachine *> list;
    const int rc = getRemoteScheddList(mail.cluster, list);
    std::vector<string> hosts;
    // The names are copied into strings of our own because the machines are released right after
    // the loop.
    for (int i = 0; i < list.size(); ++i) hosts.push_back(list[i]->name());
    cv_release_machines(list, fn);
    // A failed lookup and a cluster without daemons end alike: the mail is dropped, although the
    // request was answered with 1.
    if (rc != 0 || hosts.empty()) return 0;
    RemoteMailOutboundTransaction *tx = new RemoteMailOutboundTransaction(mail, hosts);
    dprintfx(D_TESSEL,
             "(TESSEL) RemoteMailOutboundTransaction: user = %s, submitHost = %s , message of %d characters "
             "and subject "
             "= %s\n",
             mail.user.chars(), mail.submitHost.chars(), mail.message.length(), mail.subject.chars());
    // The transaction is queued to the first host; it was given the whole host list, so that it
    // can turn to the others later.
    MachineQueue *q = tx->queueOf(0);
    if (!q || !q->enQueue(tx)) {
        // With no queue nobody else has taken the transaction, so it is deleted here.
        if (!q) delete tx;
        dprintfx(D_ALWAYS, "%s: The mail for %s of cluster %s cannot be queued.\n", fn, mail.user.chars(),
                 mail.cluster.chars());
    }
    return 0;
}
