// The port where a submitting command waits for what became of a job it
// sent to another cluster: every RemoteReturnCmd (136) that arrives is
// kept (result, data kind, command code, text, flags and, for the answer
// to a move, the job and the daemon that holds it) and answered 1.
#ifndef TESTS_POOL_RETURNPORT_H
#define TESTS_POOL_RETURNPORT_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/PeerListener.h"
#include "cvapi/process/ReturnData.h"

namespace pool {

struct Answer {
    int rc = 0, datatype = 0, cmd = 0;
    std::string text;
    int flags = 0;
    std::string movedJob, movedFrom;  // MoveReturnData only
};

// The submitting command's return-data port: every RemoteReturnCmd (136)
// it gets, answered 1.
class ReturnPort {
  public:
    ReturnPort() : _l(0, [this](int code, CvConnStream &s) { return serve(code, s); }) {}
    int port() const { return _l.port; }
    void clear() {
        std::lock_guard<std::mutex> g(_m);
        _got.clear();
    }
    // Waits (at most ms) until an answer with `rc` came; all answers so far.
    std::vector<Answer> waitRc(int rc, int ms = 10000) {
        std::unique_lock<std::mutex> g(_m);
        _cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
            for (const Answer &a : _got)
                if (a.rc == rc) return true;
            return false;
        });
        return _got;
    }

  private:
    bool serve(int code, CvConnStream &s) {
        Element *e = nullptr;
        ReturnData *rd = nullptr;
        if (code == 136 && Element::route_decode(s, e)) rd = dynamic_cast<ReturnData *>(e);
        s.skiprecord();
        int ack = rd ? 1 : 0;
        s.encode();
        bool ok = s.route(ack) && s.endofrecord(true);
        if (rd) {
            std::lock_guard<std::mutex> g(_m);
            Answer a;
            a.rc = rd->_rc;
            a.datatype = rd->_datatype;
            a.cmd = rd->_cmd;
            a.text = rd->_messages.chars();
            a.flags = rd->_flags;
            if (MoveReturnData *m = dynamic_cast<MoveReturnData *>(rd)) {
                a.movedJob = m->jobId.chars();
                a.movedFrom = m->scheddHost.chars();
            }
            _got.push_back(a);
        }
        if (e) delete e;
        _cv.notify_all();
        return ok;
    }
    std::mutex _m;
    std::condition_variable _cv;
    std::vector<Answer> _got;
    PeerListener _l;
};

}  // namespace pool

#endif
