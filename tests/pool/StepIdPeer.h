// A peer played by a test for transactions whose request starts with a
// step id (orders to an execution daemon, step reports to a central
// manager): on a loopback port it keeps "<code> <step id>" for each
// request and answers one int (`answer`), nothing for the codes in
// `silent`, or closes the connection without an answer (kClose).
#ifndef TESTS_POOL_STEPIDPEER_H
#define TESTS_POOL_STEPIDPEER_H

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/PeerListener.h"

namespace pool {

class StepIdPeer {
  public:
    enum { kClose = 1000 };
    explicit StepIdPeer(int answer, std::set<int> silent = {})
        : _answer(answer),
          _silent(std::move(silent)),
          _listener(0, [this](int code, CvConnStream &s) { return serve(code, s); }) {}
    int port() const { return _listener.port; }
    std::vector<std::string> got() {
        std::lock_guard<std::mutex> g(_mu);
        return _got;
    }
    int count() { return static_cast<int>(got().size()); }
    bool waitFor(size_t n) {
        for (int i = 0; i < 500 && got().size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return got().size() >= n;
    }

  private:
    bool serve(int code, CvConnStream &s) {
        string id;
        if (!s.route(id)) return false;
        s.skiprecord();
        {
            std::lock_guard<std::mutex> g(_mu);
            _got.push_back(std::to_string(code) + " " + id.chars());
        }
        if (_answer == kClose) return false;
        if (_silent.count(code)) return true;
        s.encode();
        int a = _answer;
        bool ok = s.route(a) && s.endofrecord(true);
        s.decode();
        return ok;
    }
    int _answer;
    std::set<int> _silent;
    std::mutex _mu;
    std::vector<std::string> _got;
    PeerListener _listener;
};

}  // namespace pool

#endif
