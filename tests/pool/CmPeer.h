// The central manager's side of a job queue daemon test: the negotiator's
// listener that keeps every report (its code and, for the step reports 8,
// 9 and 10, the step id) and answers each with int 1, and the body of the
// start order (3) for a step on the machines named.
#ifndef TESTS_POOL_CMPEER_H
#define TESTS_POOL_CMPEER_H

#include <algorithm>
#include <functional>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/PeerListener.h"
#include "cvapi/model/Step.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvMemStream.h"

namespace pool {

// Received (code, step id) pairs, kept in order; waits without fixed sleeps.
class ReportLog {
  public:
    void add(int code, const std::string &id) {
        std::lock_guard<std::mutex> g(_m);
        _got.emplace_back(code, id);
    }
    int count(int code, const std::string &id) {
        std::lock_guard<std::mutex> g(_m);
        return int(std::count(_got.begin(), _got.end(), std::make_pair(code, id)));
    }
    int count(int code) {
        std::lock_guard<std::mutex> g(_m);
        return int(std::count_if(_got.begin(), _got.end(),
                                 [&](const std::pair<int, std::string> &p) { return p.first == code; }));
    }
    // True once (code, id) came `n` times, within `ms`.
    bool waitFor(int code, const std::string &id, int n = 1, int ms = 10000) {
        for (int waited = 0; waited <= ms; waited += 50) {
            if (count(code, id) >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

  private:
    std::mutex _m;
    std::vector<std::pair<int, std::string>> _got;
};

class FakeNegotiator {
  public:
    // `own`: a handler that takes some codes itself (it answers 1 when it
    // did, with *keep telling whether the connection goes on; 0 leaves the
    // code to the default answer).
    typedef std::function<int(int code, CvConnStream &s, bool *keep)> Own;

    // `address`: where it listens (null: 127.0.0.1).
    explicit FakeNegotiator(int port, Own own = nullptr, const char *address = nullptr)
        : _own(std::move(own)),
          _listener(
              port,
              [this](int code, CvConnStream &s) {
                  bool keep = true;
                  if (_own && _own(code, s, &keep)) return keep;
                  string id;
                  if (code == 8 || code == 9 || code == 10) s.route(id);
                  s.skiprecord();
                  got.add(code, id.chars());
                  s.encode();
                  int one = 1;
                  return s.route(one) && s.endofrecord(true);
              },
              address) {}
    ReportLog got;

  private:
    Own _own;
    PeerListener _listener;
};

// The start order's body: the step id, then the step (type 1, dispatched
// at `dispatch`) on `machines` under the order's route flag.
// The body of a central manager's order about a step (133, 6 ...): the
// step id, the user name and, when `type` is given, the terminate type.
inline std::string order_body(const std::string &id, const std::string &user, const int *type) {
    CvMemStream ms;
    ms.encode();
    string sid(id.c_str()), u(user.c_str());
    ms.route(sid);
    ms.route(u);
    if (type) {
        int t = *type;
        ms.route(t);
    }
    return std::string(ms.data(), ms.size());
}

// The body of a start order for `step` as made by the test.
inline std::string start_order_bytes(const std::string &id, JobStep &step) {
    CvMemStream ms;
    ms.encode();
    string sid(id.c_str());
    ms.route(sid);
    ms.set_route_flag(0x32000003u);
    Element *e = &step;
    Element::route_encode(ms, e);
    return std::string(ms.data(), ms.size());
}

inline std::string start_order_body(const std::string &id, const std::vector<std::string> &machines,
                                    int64_t dispatch = 1700000000) {
    JobStep step;
    step.set_id(string(id.c_str()));
    step.set_dispatch_time(dispatch);
    step.set_stepType(1);
    for (const std::string &m : machines) step.addMachineStatus(m.c_str());
    return start_order_bytes(id, step);
}

}  // namespace pool

#endif
