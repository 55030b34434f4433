// The vipserver client (see DrevisaVipClient.h).
#include "cvapi/api/DrevisaVipClient.h"

#include "cvapi/api/CvRequest.h"
#include "cvapi/base/CvError.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvStream.h"

namespace {

// One request and its reply.
class VipRequest : public OutboundTransAction {
  public:
    explicit VipRequest(int code) : OutboundTransAction(code, STREAM) { setRetryLimit(0); }
    // Sends the body for this code as one record, then reads the reply in wire order: rc, the part
    // that belongs to the code, the refusal text. Both switches must match the vipserver's layout
    // field for field, since a field left out would shift the ones after it.
    int do_command() override {
        CvStream &s = *getStream();
        s.encode();
        int ok = 1;
        switch (code()) {
            case CV_VIP_GET:
                ok = s.route(count) && s.route(step);
                break;
            // Release and use send the same body, so only the request code tells them apart.
            case CV_VIP_RELEASE:
            case CV_VIP_USE:
                ok = cv_vip_route_list(s, addresses) && s.route(step);
                break;
            default:
                break;
        }
        if (!ok || !s.endofrecord(true)) return fail();
        s.decode();
        if (!s.route(rc)) return fail();
        // This part is read whatever rc is, so a refusal must carry it too. Use has none and goes
        // straight on to the refusal text.
        switch (code()) {
            case CV_VIP_STATUS:
                ok = s.route(value) && cv_vip_route_list(s, reply);
                break;
            case CV_VIP_NETMASK:
                ok = s.route(text);
                break;
            case CV_VIP_GET:
                ok = cv_vip_route_list(s, reply);
                break;
            case CV_VIP_RELEASE:
                ok = s.route(value);
                break;
            default:
                break;
        }
        if (!ok || !s.route(why)) return fail();
        s.skiprecord();
        return status();
    }
    int fail() {
        setStatus(0);
        return 0;
    }

    int count = 0;
    string step;
    SimpleVector<string> addresses;
    // Starts non-zero so that a request whose reply was never read cannot pass for a success in
    // exchange.
    int rc = -1;
    int value = 0;
    string text;
    SimpleVector<string> reply;
    string why;
};

const char *request_name(int code) {
    switch (code) {
        case CV_VIP_STATUS:
            return "status";
        case CV_VIP_NETMASK:
            return "netmask";
        case CV_VIP_GET:
            return "get";
        case CV_VIP_RELEASE:
            return "release";
        case CV_VIP_USE:
            return "use";
    }
    return "unknown";
}

}  // namespace

// One routine serves both directions: when encoding, n goes out as the list's size; when decoding,
// the count received replaces it. A decode that fails midway leaves the strings already read in
// the list.
int cv_vip_route_list(CvStream &s, SimpleVector<string> &list) {
    int n = list.size();
    if (!s.route(n)) return 0;
    if (s.isDecoding()) {
        // Checked before any string is read, so a bad count cannot drive the loop: 65536 is
        // accepted, 65537 or -1 is not.
        if (n < 0 || n > CV_VIP_MAX_ADDRESSES) return 0;
        for (int i = 0; i < n; ++i) {
            string a;
            if (!s.route(a)) return 0;
            list.insert(a);
        }
        return 1;
    }
    for (int i = 0; i < n; ++i)
        if (!s.route(list[i])) return 0;
    return 1;
}

DrevisaVipClient::DrevisaVipClient(const string &network, const string &host, int port)
    : _network(network), _host(host), _port(port), _refs(1) {}

DrevisaVipClient::~DrevisaVipClient() {}

int DrevisaVipClient::get_ref(const char *tag) {
    // The count is kept in a local so that the logged and returned value is the one this call
    // produced, even if another thread changes _refs meanwhile.
    const int n = ++_refs;
    dprintfx(D_REFCOUNT, "%s: vipserver client of network %s referenced, count %d.\n", tag ? tag : "",
             _network.chars(), n);
    return n;
}

int DrevisaVipClient::rel_ref(const char *tag) {
    const int n = --_refs;
    // Logged before the delete below because the message reads _network. From the initial 1, a
    // get_ref makes 2 and two rel_ref calls make 1, then 0, which deletes the client; the local n
    // can still be returned after that.
    dprintfx(D_REFCOUNT, "%s: vipserver client of network %s released, count %d.\n", tag ? tag : "",
             _network.chars(), n);
    if (n == 0) delete this;
    return n;
}

namespace {

// Sends `r` to the client's vipserver; throws on a failed exchange or a
// refusal.
void exchange(DrevisaVipClient *c, VipRequest &r) {
    CvDaemonAddress a;
    a.daemon_name = "the vipserver";
    a.host = c->host();
    a.port = c->port();
    CvError *err = nullptr;
    const int rc = cv_send_request_to(&r, a, &err);
    // The exchange itself failed. Any error object handed back is turned into text and deleted
    // here, and the new CvError belongs to whoever catches it.
    if (rc != CV_REQUEST_OK) {
        string t;
        if (err) {
            err->explain(t);
            delete err;
        }
        throw new CvError(
            D_ALWAYS, 1, nullptr, "The %s request to the vipserver of network %s on %s port %d failed: %s\n",
            request_name(r.code()), c->network().chars(), c->host().chars(), c->port(), t.strip().chars());
    }
    // The exchange worked but the vipserver said no. Throwing here means the callers below copy
    // results out only after a success.
    if (r.rc != 0)
        throw new CvError(D_ALWAYS, 1, nullptr,
                          "The vipserver of network %s on %s port %d refused the %s request (%d): %s\n",
                          c->network().chars(), c->host().chars(), c->port(), request_name(r.code()), r.rc,
                          r.why.chars());
}

}  // namespace

int DrevisaVipClient::status(int *free_count, SimpleVector<string> *held) {
    VipRequest r(CV_VIP_STATUS);
    exchange(this, r);
    if (free_count) *free_count = r.value;
    if (held)
        for (int i = 0; i < r.reply.size(); ++i) held->insert(r.reply[i]);
    return 0;
}

string DrevisaVipClient::getVipserverNetmask(string &buffer) {
    VipRequest r(CV_VIP_NETMASK);
    exchange(this, r);
    buffer = r.text;
    return buffer;
}

int DrevisaVipClient::get(int count, SimpleVector<string> &addresses, const char *stepId) {
    VipRequest r(CV_VIP_GET);
    r.count = count;
    r.step = stepId ? stepId : "";
    exchange(this, r);
    // Appends after what the caller already has: with 2 addresses in the list and 4 in the reply,
    // the list ends with 6 and the answer is 4.
    for (int i = 0; i < r.reply.size(); ++i) addresses.insert(r.reply[i]);
    return r.reply.size();
}

int DrevisaVipClient::release(const SimpleVector<string> &addresses, const char *stepId) {
    VipRequest r(CV_VIP_RELEASE);
    r.addresses = addresses;
    r.step = stepId ? stepId : "";
    exchange(this, r);
    return r.value;
}

int DrevisaVipClient::use(const SimpleVector<string> &addresses, const char *stepId) {
    VipRequest r(CV_VIP_USE);
    r.addresses = addresses;
    r.step = stepId ? stepId : "";
    exchange(this, r);
    // The answer is 0 whenever the call returns, as a refusal arrives only as the exception from
    // exchange.
    return 0;
}
