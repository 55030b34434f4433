// Mail between the clusters' job queue daemons (see MailTransactions.h).
#include "cvapi/mail/MailTransactions.h"

#include "cvapi/base/dprintf.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/process/ReturnData.h"
#include "cvapi/streams/CvStream.h"

int MailRequest::route(CvStream &s) {
    int n = 0;
    n += s.route(cluster) ? 1 : 0;
    n += s.route(user) ? 1 : 0;
    n += s.route(submitHost) ? 1 : 0;
    n += s.route(subject) ? 1 : 0;
    n += s.route(message) ? 1 : 0;
    return n;
}

MailOutboundTransaction::MailOutboundTransaction(int code, const MailRequest &mail)
    : OutboundTransAction(code, STREAM), _mail(mail) {
    setDestination(CV_KIND_SCHEDD);
}

int MailOutboundTransaction::do_command() {
    CvStream &s = *getStream();
    s.encode();
    if (_mail.route(s) != 5 || !s.endofrecord(true)) {
        dprintfx(D_ALWAYS, "%s: Error sending the mail for %s of cluster %s (transaction %d).\n",
                 __PRETTY_FUNCTION__, _mail.user.chars(), _mail.cluster.chars(), transactionCode());
        setStatus(0);
        return 0;
    }
    int ack = 0;
    s.decode();
    if (!s.route(ack)) {
        dprintfx(D_ALWAYS, "%s: No acknowledgement of the mail for %s of cluster %s (transaction %d).\n",
                 __PRETTY_FUNCTION__, _mail.user.chars(), _mail.cluster.chars(), transactionCode());
        setStatus(0);
        return 0;
    }
    s.skiprecord();
    setStatus(1);
    return 1;
}

RemoteMailOutboundTransaction::RemoteMailOutboundTransaction(const MailRequest &mail,
                                                             const std::vector<string> &schedds)
    : MailOutboundTransaction(CODE, mail), _schedds(schedds) {
    setRetryLimit(-1);  // reInit decides
}

MachineQueue *RemoteMailOutboundTransaction::queueOf(size_t i) {
    return i < _schedds.size() ? cv_cluster_schedd_queue(_mail.cluster, _schedds[i]) : nullptr;
}

int RemoteMailOutboundTransaction::reInit(int) {
    if (++_tries < _limit) return REINIT_AGAIN;
    for (size_t next = size_t(_daemon) + 1; next < _schedds.size(); ++next) {
        MachineQueue *q = queueOf(next);
        if (!q) continue;
        RemoteMailOutboundTransaction *tx = new RemoteMailOutboundTransaction(_mail, _schedds);
        tx->_daemon = int(next);
        if (q->enQueue(tx)) return REINIT_DROPPED;
    }
    dprintfx(D_ALWAYS,
             "(TESSEL) RemoteMailOutboundTransaction: The mail for %s of cluster %s (%d characters) could "
             "not be delivered to any job queue daemon of that cluster.\n",
             _mail.user.chars(), _mail.cluster.chars(), _mail.message.length());
    // The administrators here get what could not be delivered there.
    if (CvNetProcess *p = CvNetProcess::theCvNetProcess) {
        string cluster = _mail.cluster, unused, unused2, failed = _mail.message, text;
        text.sprintf(
            "The mail for user %s of cluster %s (subject \"%s\") could not be delivered to any job queue "
            "daemon of cluster %s.\n",
            _mail.user.chars(), _mail.cluster.chars(), _mail.subject.chars(), _mail.cluster.chars());
        p->sendLocalMailAdmin(cluster, unused, unused2, text, failed);
    }
    return REINIT_DROP;
}
