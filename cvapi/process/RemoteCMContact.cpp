// Contact requests to another cluster's inbound job queue daemons (see
// RemoteCMContact.h).
#include "cvapi/process/RemoteCMContact.h"

#include "cvapi/base/dprintf.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/ReturnData.h"
#include "cvapi/streams/CvStream.h"

RemoteOutboundTransaction::RemoteOutboundTransaction(int code, CvMCluster *target)
    : OutboundTransAction(code, STREAM), _target(target)
{
    setDestination(CV_KIND_SCHEDD);
    setRetryLimit(-1);  // reInit decides
    if (_target != nullptr) _target->get_ref("RemoteOutboundTransaction");
}

RemoteOutboundTransaction::~RemoteOutboundTransaction()
{
    if (_target != nullptr) _target->rel_ref("RemoteOutboundTransaction");
}

int RemoteOutboundTransaction::reInit(int)
{
    if (++retries <= maxRetries) return REINIT_AGAIN;
    dprintfx(D_ALWAYS, "(TESSEL) Transaction %d to cluster %s failed %d times. Giving up.\n", code(),
             _target != nullptr ? _target->name().chars() : "", retries);
    transactionFailed();
    return REINIT_DROP;
}

void RemoteOutboundTransaction::transactionFailed() {}

MachineQueue *RemoteOutboundTransaction::firstInboundQueue() const
{
    if (_target == nullptr || _inbound.empty()) return nullptr;
    return cv_cluster_schedd_queue(_target->name(), _inbound.front());
}

RemoteCMContactOutboundTransaction::RemoteCMContactOutboundTransaction(CvMCluster *target, const string &req)
    : RemoteOutboundTransaction(CODE, target), requester(req)
{
    if (_target != nullptr) _inbound = CvMClusterUsage::hostsFor(_target->usage()->inbound_hosts, requester);
}

int RemoteCMContactOutboundTransaction::do_command()
{
    CvStream *s = getStream();
    const char *name = _target != nullptr ? _target->name().chars() : "";
    string host;
    int port = 0;
    answer = -1;
    s->encode();
    int ok = s->route(requester) && s->route(second) && s->route(third) && s->endofrecord(true);
    if (ok) {
        s->decode();
        ok = s->route(answer) && s->route(host) && s->route(port);
        s->skiprecord();
    }
    if (!ok) {
        dprintfx(D_ALWAYS, "(TESSEL) RemoteCMContact: No answer from the inbound Schedd of cluster %s.\n", name);
        setStatus(0);
        return 0;
    }
    setStatus(1);
    if (answer != ANSWER_CONTACT || host.empty() || port <= 0 || port > 65535) {
        dprintfx(D_ALWAYS, "(TESSEL) RemoteCMContact: The inbound Schedd of cluster %s refused the contact request "
                           "(answer %d).\n",
                 name, answer);
        transactionFailed();
        return 1;
    }
    _target->setCMContact(host, port);
    _target->setFlag(CvMCluster::MC_CONTACT_KNOWN);
    dprintfx(D_TESSEL, "(TESSEL) RemoteCMContact: The central manager of cluster %s is %s, port %d.\n", name,
             host.chars(), port);
    return 1;
}
