// The contact of this cluster's central manager for another cluster (see
// RemoteContact.h).
#include "schedd/multicluster/RemoteContact.h"

#include <memory>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/process/RemoteCMContact.h"
#include "cvapi/streams/CvStream.h"
#include "schedd/multicluster/RemoteLink.h"

// Reads one request record and sends back one record of answer code, host and port. Host and port
// stay empty and 0 unless a contact is found, so a refusal has the same shape as a success and the
// asker can read the three fields either way.
int RemoteCMContactInboundTransaction::do_command() {
    static const char *const fn = "RemoteCMContactInboundTransaction::do_command";
    CvStream &s = *getStream();
    string named, second;
    int third = 0;
    s.decode();
    // A request that cannot be read in full gets no answer record at all, only the log line.
    if (!s.route(named) || !s.route(second) || !s.route(third)) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Cannot receive the contact request from %s.\n", fn,
                 identity().peerHost().chars());
        return 0;
    }
    s.skiprecord();
    const string issuer = schedd_link_cluster(identity());
    int answer = RemoteCMContactOutboundTransaction::ANSWER_CONTACT;
    string host;
    int port = 0;
    // An empty issuer means the link gave no cluster; it is refused before the inbound check is
    // asked about it.
    if (issuer.empty() || !amIInboundMachine(issuer)) {
        dprintfx(D_ALWAYS,
                 "(TESSEL) %s: This machine is not an inbound Schedd for cluster %s; the contact request "
                 "from %s is refused.\n",
                 fn, issuer.empty() ? named.chars() : issuer.chars(), identity().peerHost().chars());
        answer = RemoteCMContactOutboundTransaction::ANSWER_NOT_INBOUND;
    } else {
        // A differing name is only logged, since the decision above rests on the issuer alone.
        if (named != issuer)
            dprintfx(D_ALWAYS,
                     "(TESSEL) %s: The link of cluster %s sent a contact request naming cluster %s; it is "
                     "answered to cluster %s.\n",
                     fn, issuer.chars(), named.chars(), issuer.chars());
        CvMCluster *me = CvMClusterDirectory::local(fn);
        // The shared pointer keeps the usage record alive after the cluster's reference is
        // released on the next line.
        std::shared_ptr<const CvMClusterUsage> u = me ? me->usage() : nullptr;
        if (me) me->rel_ref(fn);
        if (!u || u->central_managers.empty() || u->cm_port <= 0) {
            answer = RemoteCMContactOutboundTransaction::ANSWER_NO_CM;
        } else {
            // Only the first configured manager is given: with hosts a and b, the answer names a.
            host = u->central_managers.front();
            port = u->cm_port;
        }
        dprintfx(D_TESSEL, "(TESSEL) %s: Cluster %s asked for the central manager's contact: %s, port %d.\n",
                 fn, issuer.chars(), host.chars(), port);
    }
    s.encode();
    if (!s.route(answer) || !s.route(host) || !s.route(port) || !s.endofrecord(true))
        dprintfx(D_ALWAYS, "(TESSEL) %s: Cannot send the contact answer to %s.\n", fn,
                 identity().peerHost().chars());
    return 0;
}
