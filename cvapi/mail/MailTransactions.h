// Mail for a user of another cluster of the multi-cluster set, on its way
// between job queue daemons.
//
// A mail request is five strings, in this order: the cluster the recipient
// lives on, the recipient's user name there, the submitting host, the
// subject and the body. On the wire (ForwardMailCmd 149 and RemoteMailCmd
// 139 alike) the five strings are one record; the receiver answers one int
// (1) and ends its record.
//
// ForwardMailOutboundTransaction (149) hands a request to a job queue
// daemon of this cluster, which passes it on to the recipient's cluster
// (RemoteMailer's delivery). RemoteMailOutboundTransaction (139) carries it
// over the link to a job queue daemon of the recipient's cluster, trying
// each daemon of its list in turn: three sends to one daemon (two
// counters, the attempts on the current daemon and the daemons tried, and
// the limit 3), then the next; after the last the mail is given up: it is
// logged, and the process's administrator hook (sendLocalMailAdmin) gets
// the mail's body, so that the administrators here learn what the other
// cluster could not be given.
#ifndef CVAPI_MAIL_MAILTRANSACTIONS_H
#define CVAPI_MAIL_MAILTRANSACTIONS_H

#include <vector>

#include "cvapi/base/cvstring.h"
#include "cvapi/process/TransAction.h"

class CvStream;

struct MailRequest {
    string cluster, user, submitHost, subject, message;
    // Routes the five strings in order (each read or written whatever the
    // others did): the number routed.
    int route(CvStream &s);
};

class MailOutboundTransaction : public OutboundTransAction {
  public:
    MailOutboundTransaction(int code, const MailRequest &mail);
    int do_command() override;
    const MailRequest &mail() const { return _mail; }

  protected:
    MailRequest _mail;
};

class ForwardMailOutboundTransaction : public MailOutboundTransaction {
  public:
    enum { CODE = 149 };
    explicit ForwardMailOutboundTransaction(const MailRequest &mail) : MailOutboundTransaction(CODE, mail) {
        setRetryLimit(2);
    }
};

class RemoteMailOutboundTransaction : public MailOutboundTransaction {
  public:
    enum { CODE = 139, LIMIT = 3 };
    // `schedds`: the recipient cluster's job queue daemons, in order.
    RemoteMailOutboundTransaction(const MailRequest &mail, const std::vector<string> &schedds);
    int reInit(int failures) override;
    // The queue to daemon i of the list (over the link to the cluster).
    MachineQueue *queueOf(size_t i);

  private:
    std::vector<string> _schedds;
    int _tries = 0;   // sends to the current daemon
    int _daemon = 0;  // the current daemon's place in the list
    int _limit = LIMIT;
};

#endif
