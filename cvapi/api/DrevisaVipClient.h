// The client of a SavoPlex vipserver: the address server of one physical
// network (nodetools/cvvipserver), which hands out the virtual IP
// addresses of parallel SavoPlex steps and remembers which step holds
// each.
//
//   DrevisaVipClient *c = CvConfigTree::this_cluster->findVipserver(net);
//   c->get_ref("me");
//   try { c->status(nullptr, nullptr); c->get(4, addresses, "h.1.0"); }
//   catch (CvError *e) { e->explain(D_ALWAYS); delete e; }
//   c->rel_ref("me");
//
// Every request is one connection to the vipserver's host and port (the
// configuration's SAVOPLEX_VIPSERVER_PORT), authenticated with this
// process's MUNGE credential; the vipserver serves daemon identities only.
// A request that cannot be made or that the vipserver refuses throws a
// CvError (the caller deletes it) that names the network, the host and
// the reason.
//
// Wire form (after the code record, whose code is the request's):
//   1 status   body: nothing            reply: rc, free count, held addresses
//   2 netmask  body: nothing            reply: rc, netmask
//   3 get      body: count, step id     reply: rc, addresses
//   4 release  body: addresses, step id reply: rc, count released
//   5 use      body: addresses, step id reply: rc
// Address lists travel as an int count and that many strings; every reply
// is one record that ends with the refusal text (empty when rc is 0).
// rc 0 is success; anything else is a refusal and changes nothing.
#ifndef CVAPI_API_DREVISAVIPCLIENT_H
#define CVAPI_API_DREVISAVIPCLIENT_H

#include <atomic>

#include "common/SimpleVector.h"
#include "cvapi/base/cvstring.h"

class CvError;
class CvStream;

enum CvVipRequest {
    CV_VIP_STATUS = 1,
    CV_VIP_NETMASK = 2,
    CV_VIP_GET = 3,
    CV_VIP_RELEASE = 4,
    CV_VIP_USE = 5
};
// Bound on the addresses of one list on the wire.
enum { CV_VIP_MAX_ADDRESSES = 65536 };
// Routes an address list (count, then the strings; a decoded list is
// appended to `list`): 1, or 0 on a stream failure or a count out of
// bounds.
int cv_vip_route_list(CvStream &s, SimpleVector<string> &list);

class DrevisaVipClient {
  public:
    DrevisaVipClient(const string &network, const string &host, int port);
    virtual ~DrevisaVipClient();
    DrevisaVipClient(const DrevisaVipClient &) = delete;
    DrevisaVipClient &operator=(const DrevisaVipClient &) = delete;

    // Shared by whoever found it; the last rel_ref deletes it. A client
    // starts with one reference (its owner's).
    virtual int get_ref(const char *tag);
    virtual int rel_ref(const char *tag);

    // Each throws a CvError* on failure.
    // The vipserver answers: its free addresses (when `free_count` is not
    // null) and the addresses it has handed out (appended to `held`).
    int status(int *free_count, SimpleVector<string> *held);
    // The netmask of the network's addresses, in `buffer` and answered.
    string getVipserverNetmask(string &buffer);
    // Reserves `count` addresses for the step, appended to `addresses` in
    // order; none when the vipserver has fewer free.
    int get(int count, SimpleVector<string> &addresses, const char *stepId);
    // Gives back those of `addresses` that the step holds (others stay
    // with whoever holds them); answers how many were released.
    int release(const SimpleVector<string> &addresses, const char *stepId);
    // Reserves the listed addresses for the step again (a restart): all or
    // none, refused when another step holds one or one is not the
    // network's.
    int use(const SimpleVector<string> &addresses, const char *stepId);

    const string &network() const { return _network; }
    const string &host() const { return _host; }
    int port() const { return _port; }

  private:
    string _network;
    string _host;
    int _port;
    std::atomic<int> _refs;
};

#endif
