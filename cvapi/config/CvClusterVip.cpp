// The cluster's vipserver clients (see CvCluster::findVipserver).
#include <cstring>
#include <mutex>

#include "cvapi/api/DrevisaVipClient.h"
#include "cvapi/config/CvCluster.h"

// The first entry that matches wins, and malformed ones are skipped: "net1:hostA" serves "net1",
// while ":hostA" and "net1:" serve nobody. One lock spans the search and the creation, so two
// threads asking for the same network cannot each make a client for it.
DrevisaVipClient *CvCluster::findVipserver(const string &network) {
    const int port = vipserver_port();
    if (port <= 0 || network.empty()) return nullptr;
    string host;
    for (const string &entry : get_list(KW_SAVOPLEX_VIPSERVERS)) {
        const char *e = entry.chars();
        const char *colon = strchr(e, ':');
        if (!colon || colon == e || !colon[1]) continue;
        if (string(e, static_cast<size_t>(colon - e)) == network) {
            host = colon + 1;
            break;
        }
    }
    if (host.empty()) return nullptr;
    std::lock_guard<std::mutex> g(_vip_lock);
    for (DrevisaVipClient *c : _vip_clients)
        if (c->network() == network) return c;
    DrevisaVipClient *c = new DrevisaVipClient(network, host, port);
    _vip_clients.push_back(c);
    return c;
}
