// Learning the contact of another cluster's central manager from one of
// that cluster's inbound job queue daemons (code 104), for a cluster whose
// stanza names no central manager.
//
// RemoteOutboundTransaction: a transaction to another cluster's inbound
// job queue daemons: the target cluster (one reference), the daemons its
// settings name for this cluster (inboundSchedds, in file order), a retry
// counter and limit. reInit asks for another attempt while the failures do
// not exceed the limit; then it calls transactionFailed() and gives up.
//
// RemoteCMContactOutboundTransaction (104), over the link between the
// clusters:
//   request: string  the requesting cluster's name
//            string  a second name (empty)
//            int     -1
//   answer:  int     0 the contact follows; otherwise refused (2: the
//                    daemon does not take this cluster, 3: its cluster
//                    names no central manager)
//            string  the central manager's host
//            int     the central manager's stream port
// An answer of 0 with a host sets the target's contact and its flag
// MC_CONTACT_KNOWN. A refusal ends the request (no retry, counted as
// failed: transactionFailed). The receiver takes the requesting cluster
// from the link's identity, never from the request.
#ifndef CVAPI_PROCESS_REMOTECMCONTACT_H
#define CVAPI_PROCESS_REMOTECMCONTACT_H

#include <vector>

#include "cvapi/base/cvstring.h"
#include "cvapi/process/TransAction.h"

class CvMCluster;
class MachineQueue;

class RemoteOutboundTransaction : public OutboundTransAction {
  public:
    // Takes a reference on `target` (may be null: no daemons).
    RemoteOutboundTransaction(int code, CvMCluster *target);
    ~RemoteOutboundTransaction() override;

    int reInit(int failures) override;
    // The request is given up (after its last attempt, or refused).
    virtual void transactionFailed();

    // The queue to the first inbound daemon (over the link when the set
    // asks for it), or null.
    MachineQueue *firstInboundQueue() const;

    CvMCluster *target() const { return _target; }
    const std::vector<string> &inboundSchedds() const { return _inbound; }

    int retries = 0;
    int maxRetries = 6;

  protected:
    CvMCluster *_target;
    std::vector<string> _inbound;
};

class RemoteCMContactOutboundTransaction : public RemoteOutboundTransaction {
  public:
    enum { CODE = 104 };
    enum { ANSWER_CONTACT = 0, ANSWER_NOT_INBOUND = 2, ANSWER_NO_CM = 3 };
    // `requester`: this cluster's name.
    RemoteCMContactOutboundTransaction(CvMCluster *target, const string &requester);
    // A request made by cv_request_remote_cm_contact ends its target's
    // request under way.
    ~RemoteCMContactOutboundTransaction() override;
    int do_command() override;

    string requester;
    string second;
    int third = -1;
    int answer = -1;  // the last answer read (-1 none)

  private:
    friend void cv_request_remote_cm_contact(CvMCluster *,
                                             RemoteCMContactOutboundTransaction *(*)(CvMCluster *,
                                                                                     const string &));
    bool _under_way = false;
};

// Makes the request for a target and this cluster's name.
typedef RemoteCMContactOutboundTransaction *(*RemoteCMContactMaker)(CvMCluster *target,
                                                                    const string &requester);

// Asks the first inbound job queue daemon of `c` that serves this cluster
// for the contact of c's central manager, with the request `make` builds
// (a plain RemoteCMContactOutboundTransaction without one); nothing for
// this cluster's own record, a cluster whose contact is known, or one with
// a request under way (at most one per cluster at a time).
void cv_request_remote_cm_contact(CvMCluster *c, RemoteCMContactMaker make = nullptr);
// The same for every other cluster of the set.
void cv_request_remote_cm_contacts(RemoteCMContactMaker make = nullptr);

#endif
