// An execution daemon played by the test, for the starter: a unix-domain
// listener at COMM/corv_startd_stream and a TCP listener on a free port,
// each optional, serving the starter's requests as the daemon does:
//   88   reads the step id; answers the int set with answer88 (0: no such
//        step), then, for a non-zero answer, the job of jobFor88 under
//        route 0x45000058 in a record of its own, and reads the starter's
//        int 1
//   129  reads the starter's pid
//   any other code: the handler set with onOther (it reads the body and
//        answers), else the record is skipped unanswered
// Every request is kept with the peer's uid (unix) or -1 (TCP).
//
// send128(path, job) plays the daemon giving a prestarted starter its job:
// the code record, the job under 0x45000080, and the starter's answer.
#ifndef TESTS_SUPPORT_FAKESTARTD_H
#define TESTS_SUPPORT_FAKESTARTD_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cvapi/model/Job.h"
#include "cvapi/model/Node.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvAuth.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/CvSocket.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/FileDesc.h"

namespace pool {

// A job of one serial step with one node, as the daemon sends it.
inline Job *starter_job(const std::string &job_id, int number, const std::string &step_id, int step_number,
                        int step_type = 0) {
    Job *job = new Job();
    job->set_id(string(job_id.c_str()));
    job->set_number(number);
    JobStep *s = new JobStep();
    s->set_id(string(step_id.c_str()));
    s->set_number(step_number);
    s->set_stepType(step_type);
    Node *n = new Node();
    n->addTask(new Task());
    s->addNode(n);
    job->addStep(s);
    return job;
}

class FakeStartd {
  public:
    struct Request {
        int code = 0;
        std::string step_id;
        int pid = 0;
        int uid = -1;
        int ack = -1;  // 88: the starter's int after the job
    };

    // unix_path empty: no unix listener; with_port: a TCP listener too.
    FakeStartd(const std::string &unix_path, bool with_port) {
        if (!unix_path.empty()) {
            _unix_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            snprintf(a.sun_path, sizeof a.sun_path, "%s", unix_path.c_str());
            unlink(unix_path.c_str());
            bind(_unix_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
            chmod(unix_path.c_str(), 0777);
            listen(_unix_fd, 16);
            _path = unix_path;
        }
        if (with_port) {
            _tcp_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int on = 1;
            setsockopt(_tcp_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            bind(_tcp_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
            socklen_t len = sizeof a;
            getsockname(_tcp_fd, reinterpret_cast<sockaddr *>(&a), &len);
            port = ntohs(a.sin_port);
            listen(_tcp_fd, 16);
        }
        _thread = std::thread([this] { acceptLoop(); });
    }
    ~FakeStartd() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
        if (_unix_fd >= 0) close(_unix_fd);
        if (_tcp_fd >= 0) close(_tcp_fd);
        if (!_path.empty()) unlink(_path.c_str());
        delete _job;
    }
    FakeStartd(const FakeStartd &) = delete;
    FakeStartd &operator=(const FakeStartd &) = delete;

    void answer88(int a) { _answer88 = a; }
    // The job that answers 88 (the fake owns it).
    void jobFor88(Job *job) {
        std::lock_guard<std::mutex> g(_job_m);
        delete _job;
        _job = job;
    }

    std::vector<Request> waitRequests(size_t n, int ms = 10000) {
        std::unique_lock<std::mutex> g(_m);
        _cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return _requests.size() >= n; });
        return _requests;
    }

    // Gives the starter listening at `path` its job (128); the starter's
    // answer, or -1 when none came.
    static int send128(const std::string &path, Job *job) {
        string err;
        int fd = cv_connect_unix(path.c_str(), SOCK_STREAM, 5000, &err);
        if (fd < 0) return -2;
        CvConnStream s(new FileDesc(fd));
        s.set_timeout(5000);
        s.encode();
        if (!cv_send_code_record(s, 0x45000080u, nullptr, 1)) return -3;
        s.set_route_flag(0x45000080u);
        Element *e = job;
        if (!Element::route_encode(s, e) || !s.endofrecord(true)) return -4;
        s.decode();
        s.position();
        int answer = -1;
        if (!s.route(answer)) return -1;
        return answer;
    }

    // Serves the codes other than 88 and 129 (set before the starter runs).
    void onOther(std::function<void(Request &, CvConnStream &)> handler) { _other = std::move(handler); }

    int port = 0;

  private:
    void acceptLoop() {
        std::vector<std::thread> conns;
        while (!_stop) {
            pollfd p[2];
            int n = 0;
            if (_unix_fd >= 0) p[n++] = {_unix_fd, POLLIN, 0};
            if (_tcp_fd >= 0) p[n++] = {_tcp_fd, POLLIN, 0};
            if (poll(p, n, 50) <= 0) continue;
            for (int i = 0; i < n; ++i) {
                if (!(p[i].revents & POLLIN)) continue;
                int c = accept(p[i].fd, nullptr, nullptr);
                if (c < 0) continue;
                bool tcp = p[i].fd == _tcp_fd;
                conns.emplace_back([this, c, tcp] { serve(c, tcp); });
            }
        }
        for (std::thread &t : conns) t.join();
    }

    void serve(int fd, bool tcp) {
        int uid = -1;
        if (!tcp) {
            struct ucred uc;
            socklen_t len = sizeof uc;
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) == 0) uid = static_cast<int>(uc.uid);
        }
        CvConnStream s(new FileDesc(fd));
        s.set_timeout(3000);
        bool first = true;
        while (!_stop) {
            if (!s.position()) return;
            s.decode();
            unsigned flag = 0;
            int version = 0;
            string cred;
            int crc = cv_read_code_record(s, flag, version, tcp && first, cred);
            if (crc != 1) return;
            first = false;
            Request r;
            r.uid = uid;
            r.code = static_cast<int>(flag & 0xffffff);
            if (r.code == 0) return;
            if (!s.position()) return;
            s.decode();
            if (r.code == 88) {
                string id;
                s.route(id);
                r.step_id = id.chars();
                s.skiprecord();
                s.encode();
                int a = _answer88;
                s.route(a);
                s.endofrecord(true);
                // The job is set by the test's thread, which starts the
                // starter that asks here: nothing else orders the two.
                std::unique_lock<std::mutex> job_held(_job_m);
                if (a != 0 && _job) {
                    s.set_route_flag(0x45000058u);
                    Element *e = _job;
                    Element::route_encode(s, e);
                    s.endofrecord(true);
                    s.decode();
                    s.position();
                    s.route(r.ack);
                    s.skiprecord();
                }
            } else if (r.code == 129) {
                s.route(r.pid);
                s.skiprecord();
            } else if (_other) {
                _other(r, s);
            } else {
                s.skiprecord();
            }
            {
                std::lock_guard<std::mutex> g(_m);
                _requests.push_back(r);
            }
            _cv.notify_all();
        }
    }

    int _unix_fd = -1;
    int _tcp_fd = -1;
    std::string _path;
    std::atomic<bool> _stop{false};
    std::atomic<int> _answer88{1};
    std::mutex _job_m;
    Job *_job = nullptr;  // under _job_m
    std::function<void(Request &, CvConnStream &)> _other;
    std::thread _thread;
    std::mutex _m;
    std::condition_variable _cv;
    std::vector<Request> _requests;
};

}  // namespace pool

#endif
