// What the pool tests play of the negotiator's peers: the name the
// negotiator gives a peer at 127.0.0.1, the XDR bytes of routed values, and
// a job queue daemon's JobNew (7) request with the one int it is answered.
#ifndef TESTS_POOL_POOLPEERS_H
#define TESTS_POOL_POOLPEERS_H

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/Machine.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvSocket.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/CvStream.h"

namespace pool {

// The name the daemons give a peer at `address` (as their listeners name
// it): the reverse lookup, else the address; but the pool's machine stanza
// `stanza` when it is not that name and resolves to the address, or when
// the address is 127.0.0.1 and the stanza is the host name.
inline std::string peer_name(const char *address, const std::string &stanza = "") {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<struct sockaddr *>(&a), sizeof a, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        snprintf(host, sizeof host, "%s", address);
    if (stanza.empty() || stanza == host) return host;
    if (cv_host_addresses(stanza.c_str()).count(address)) return stanza;
    // 127.0.0.1 is the host itself: by its name (the pools' daemons have
    // no CV_MACHINE_NAME) when the stanza is that name.
    char own[256] = {0};
    gethostname(own, sizeof own - 1);
    if (strcmp(address, "127.0.0.1") == 0 && stanza == own) return stanza;
    return host;
}

// The name of a peer at 127.0.0.1.
inline std::string loopback_peer_name(const std::string &stanza = "") {
    return peer_name("127.0.0.1", stanza);
}

// The XDR bytes of a routed value.
template <class F>
std::string xdr_bytes(F route) {
    CvMemStream ms;
    ms.encode();
    EXPECT_TRUE(route(ms));
    return std::string(ms.data(), ms.size());
}

// A machine record as an execution daemon encodes it.
struct Report {
    std::string state = "Idle";
    int cpus = 4;
    double load = 0.25;
    int configtime = 1234;
    std::string arch = "x86_64";
    std::string opsys = "Linux";
};

// The machine record of `name`, with the run policy `policy` when given
// (the record takes it).
inline std::string machine_bytes(const std::string &name, const Report &r, CvRunpolicy *policy = nullptr) {
    CvMachine m{string(name.c_str())};
    m.set_startd_state(string(r.state.c_str()));
    m.set_cpus(r.cpus);
    m.set_load_average(r.load);
    m.set_startd_configtime(r.configtime);
    m.set_startd_microsec_time(7);
    m.set_real_memory(4096);
    m.set_total_real_memory(4096);
    m.set_swap_space(8192);
    m.set_disk(100000);
    m.set_opsys(string(r.opsys.c_str()));
    m.set_architecture(string(r.arch.c_str()));
    if (policy != nullptr) m.set_runpolicy(policy);
    return xdr_bytes([&](CvStream &s) {
        Element *e = &m;
        return Element::route_encode(s, e) != 0;
    });
}

// One datum holding `bytes`: the body of a 19 or 20 report.
inline std::string datum_body(const std::string &bytes) {
    return xdr_bytes([&](CvStream &s) {
        datum d{const_cast<char *>(bytes.data()), static_cast<int>(bytes.size())};
        return s.route(d) != 0;
    });
}

// What the sender learns of one request.
struct Reply {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int value = -1;  // the int the negotiator answered; -1: none
};

// The body of one JobNew request (by default; `code` names another
// request of a job queue daemon, such as a step report): the bytes that
// follow the code record (for JobNew jobs as object elements, then the end
// marker), or a cut of them.
class JobNewOut : public OutboundTransAction {
  public:
    // `answered` false: the request has no answer (its reply value is 0
    // once it is sent).
    JobNewOut(std::string body, std::shared_ptr<Reply> reply, int code = 7, bool answered = true)
        : OutboundTransAction(code, STREAM),
          _body(std::move(body)),
          _reply(std::move(reply)),
          _answered(answered) {
        setRetryLimit(0);
        setDestination(CV_KIND_CM);
    }
    int do_command() override {
        CvStream &s = *getStream();
        s.encode();
        int ok = _body.empty() || s.route_bytes(const_cast<char *>(_body.data()), _body.size());
        ok = ok && s.endofrecord(true);
        int value = ok && !_answered ? 0 : -1;
        if (ok && _answered) {
            s.decode();
            if (s.route(value)) s.skiprecord();
        }
        {
            std::lock_guard<std::mutex> g(_reply->m);
            _reply->value = value;
            _reply->done = true;
        }
        _reply->cv.notify_all();
        setStatus(1);
        return 1;
    }

  private:
    std::string _body;
    std::shared_ptr<Reply> _reply;
    bool _answered;
};

}  // namespace pool

#endif
