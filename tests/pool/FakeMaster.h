// The master daemon played by the test: a listener on the pool's
// MASTER_STREAM_PORT that keeps what the daemons send it (CMtimeout 66 with
// the central manager's name), and the orders a master sends to the job
// queue daemon (CM_Notify 67, drain 45, resume 46, flush 47) as a daemon
// identity of this machine.
//
// Control (71), as cvctl sends it: the CtlParms record is decoded and kept
// with the sender's MUNGE identity; the answer is 0, or -1 when that
// identity is not one of the administrators the fake was given (the
// record's own user name does not count). The process must know the
// pool's munged (cv_munge_set_socket).
#ifndef TESTS_POOL_FAKEMASTER_H
#define TESTS_POOL_FAKEMASTER_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/DaemonConnection.h"
#include "tests/support/PeerListener.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvAuth.h"
#include "cvapi/streams/CvMemStream.h"

namespace pool {

// A string as raw XDR bytes (the body of 67 and 66).
inline std::string xdr_string(const std::string &text) {
    CvMemStream ms;
    ms.encode();
    string s(text.c_str());
    ms.route(s);
    return std::string(ms.data(), ms.size());
}

// An int as raw XDR bytes.
inline std::string xdr_int(int v) {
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
        // Control: the record and who sent it.
        int operation = -1;
        std::vector<std::string> names;
        std::string record_user;  // the user name the record carries
        std::string sender;       // the connection's MUNGE identity ("" when none)
        int answer = 0;
    };

    // `address`: the loopback address of the machine played (127.0.0.1
    // when null); `admins`: the identities whose Control is accepted.
    explicit FakeMaster(int port, const char *address = nullptr, std::vector<std::string> admins = {"root"})
        : _admins(std::move(admins)),
          _listener(port,
                    PeerListener::CredentialHandler([this](int code, CvConnStream &s, const string &cred) {
                        return serve(code, s, cred);
                    }),
                    address) {}

    int port() const { return _listener.port; }

    // Everything received so far.
    std::vector<Received> received() {
        std::lock_guard<std::mutex> g(_m);
        return _got;
    }
    FakeMaster(const FakeMaster &) = delete;
    FakeMaster &operator=(const FakeMaster &) = delete;

    // Waits (at most ms) for a transaction of `code`; true when one came.
    bool waitFor(int code, Received *out = nullptr, int ms = 10000) {
        std::unique_lock<std::mutex> g(_m);
        bool ok = _cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
            for (const Received &r : _got)
                if (r.code == code) return true;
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
    static bool order(int schedd_port, int code, const std::string &body = "") {
        DaemonConnection c(schedd_port, CV_PROTOCOL_VERSION, CV_KIND_MASTER);
        return c.send(code, body) && c.send(0, "");
    }

  private:
    bool serve(int code, CvConnStream &s, const string &cred) {
        Received r;
        r.code = code;
        string text;
        if (code == 66 && s.route(text)) r.text = text.chars();
        if (code == 71) return control(r, s, cred);
        s.skiprecord();
        {
            std::lock_guard<std::mutex> g(_m);
            _got.push_back(r);
        }
        _cv.notify_all();
        return true;
    }

    bool control(Received &r, CvConnStream &s, const string &cred) {
        CtlParms parms;
        Element *e = &parms;
        const bool decoded = Element::route_decode(s, e) && e == &parms;
        s.skiprecord();
        if (!decoded) return false;  // no answer, as the master does
        CvIdentity id;
        if (!cred.empty() && cv_munge_decode(cred.chars(), _listener.port, id) == CV_AUTH_OK)
            r.sender = id.userName().chars();
        r.operation = parms.operation;
        for (int i = 0; i < parms.names.size(); ++i) r.names.push_back(parms.names[i].chars());
        r.record_user = parms.user_name.chars();
        r.answer = -1;
        for (const std::string &a : _admins)
            if (!r.sender.empty() && a == r.sender) r.answer = 0;
        // Kept before the answer goes out: the sender may look at what was
        // received as soon as it has its answer.
        {
            std::lock_guard<std::mutex> g(_m);
            _got.push_back(r);
        }
        _cv.notify_all();
        s.encode();
        return s.route(r.answer) && s.endofrecord(true);
    }

    std::mutex _m;
    std::condition_variable _cv;
    std::vector<Received> _got;
    std::vector<std::string> _admins;
    PeerListener _listener;
};

}  // namespace pool

#endif
