// The master daemon played by the test: a listener on the pool's
// MASTER_STREAM_PORT that keeps what the daemons send it (CMtimeout 66 with
// the central manager's name), and the orders a master sends to the job
// queue daemon (CM_Notify 67, drain 45, resume 46, flush 47) as a daemon
// identity of this machine.
#ifndef TESTS_POOL_FAKEMASTER_H
#define TESTS_POOL_FAKEMASTER_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "DaemonConnection.h"
#include "PeerListener.h"
#include "cvapi/streams/CvMemStream.h"

namespace pool {

// A string as raw XDR bytes (the body of 67 and 66).
inline std::string xdr_string(const std::string &text)
{
    CvMemStream ms;
    ms.encode();
    string s(text.c_str());
    ms.route(s);
    return std::string(ms.data(), ms.size());
}

// An int as raw XDR bytes.
inline std::string xdr_int(int v)
{
    CvMemStream ms;
    ms.encode();
    ms.route(v);
    return std::string(ms.data(), ms.size());
}

class FakeMaster {
public:
    struct Received {
        int code = 0;
        std::string text;  // CMtimeout: the central manager's name
    };

    explicit FakeMaster(int port) : _listener(port, [this](int code, CvConnStream &s) { return serve(code, s); })
    {
    }
    FakeMaster(const FakeMaster &) = delete;
    FakeMaster &operator=(const FakeMaster &) = delete;

    // Waits (at most ms) for a transaction of `code`; true when one came.
    bool waitFor(int code, Received *out = nullptr, int ms = 10000)
    {
        std::unique_lock<std::mutex> g(_m);
        bool ok = _cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
            for (const Received &r : _got)
                if (r.code == code)
                    return true;
            return false;
        });
        if (ok && out)
            for (const Received &r : _got)
                if (r.code == code) {
                    *out = r;
                    break;
                }
        return ok;
    }

    // One order to the job queue daemon on `schedd_port`, as the master
    // sends it (no answer is read).
    static bool order(int schedd_port, int code, const std::string &body = "")
    {
        DaemonConnection c(schedd_port, CV_PROTOCOL_VERSION, CV_KIND_MASTER);
        return c.send(code, body) && c.send(0, "");
    }

private:
    bool serve(int code, CvConnStream &s)
    {
        Received r;
        r.code = code;
        string text;
        if (code == 66 && s.route(text))
            r.text = text.chars();
        s.skiprecord();
        {
            std::lock_guard<std::mutex> g(_m);
            _got.push_back(r);
        }
        _cv.notify_all();
        return true;
    }

    std::mutex _m;
    std::condition_variable _cv;
    std::vector<Received> _got;
    PeerListener _listener;
};

}  // namespace pool

#endif
