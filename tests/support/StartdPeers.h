// The execution daemon's peers as tests and benchmarks play them (no test
// framework needed): a fake central-manager collector or job queue daemon
// (a loopback listener that takes the daemon's transactions, records them
// with their arrival time and answers as the real peer does; as a job queue
// daemon it also hands a starter the step's executable, 59), the client
// side of the start order (3) and the daemon's orders, and the job of a
// start order.
#ifndef TESTS_SUPPORT_STARTDPEERS_H
#define TESTS_SUPPORT_STARTDPEERS_H

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cvapi/hier/HierarchicalCommunique.h"
#include "cvapi/hier/HierarchicalData.h"
#include "cvapi/model/CkptUpdateData.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvAuth.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/CvSocket.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetFile.h"

namespace pool {

// CLOCK_MONOTONIC in nanoseconds.
inline int64_t monotonic_ns() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// One transaction a fake peer received.
struct Received {
    int code = 0;
    int64_t at_ns = 0;                // when it arrived (CLOCK_MONOTONIC)
    std::string step;                 // 63, 60: the step id
    int dispatch = 0;                 // 63: the dispatch time
    int state = -1;                   // 63, 60: the status's state code; 189: the power mode
    int exit_status = 0;              // 63
    int smt = -1;                     // 63, 60: the status's SMT state
    std::string machine;              // 20: the machine's name
    int custom_metric = -1;           // 20: the custom metric, when the report has it
    int64_t job_utime_us = -1;        // 60: the job's user time in microseconds
    std::vector<std::string> events;  // 60: the accounting events' names
    std::vector<std::string> messages;
};

// A loopback listener that serves the execution daemon's connections the
// way a collector or a job queue daemon does: reads each code record and
// the body of 20, 27, 60, 63, 93, 120, 189, answers 63 with `ack`, 60
// and 189 with 1, a checkpoint request (93, event 0) with 1 and 120 with
// scheduler type 0.
class FakePeer {
  public:
    explicit FakePeer(int port) : _port(port) {
        string err;
        int bound = 0;
        _fd = cv_open_inet_listener(port, SOCK_STREAM, &bound, &err);
        if (_fd >= 0) _thread = std::thread([this] { acceptLoop(); });
    }
    ~FakePeer() {
        {
            std::lock_guard<std::mutex> g(_m);
            _stop = true;
            _cv.notify_all();
        }
        if (_fd >= 0) {
            shutdown(_fd, SHUT_RDWR);
            close(_fd);
        }
        if (_thread.joinable()) _thread.join();
        for (std::thread &t : _conns)
            if (t.joinable()) t.join();
        if (_job) _job->rel_ref("FakePeer");
    }
    bool ok() const { return _fd >= 0; }
    void setAck(int a) { _ack = a; }
    // The first connection is served only once a later one has ended, or
    // after `ms`: a daemon that serves its connections side by side may
    // well take them in that order.
    void holdFirstConnection(int ms) { _hold_first_ms = ms; }
    // The answer to 120 as the central manager gives it: the scheduler
    // type (17038) and the preemption support (17080), ended by 4001 (by
    // default the older form, one int 0).
    void setSchedulerAnswer(int type, int preempt) {
        std::lock_guard<std::mutex> g(_m);
        _sched_type = type;
        _preempt_type = preempt;
        _tagged = 1;
    }
    // The file a starter's request for the step's executable (59) gets.
    void setExecutable(const std::string &path) {
        std::lock_guard<std::mutex> g(_m);
        _executable = path;
    }
    // The whole job that 88 (a parallel step's master starter) is answered
    // with; a reference is held.
    void setJob(Job *job) {
        std::lock_guard<std::mutex> g(_m);
        if (job) job->get_ref("FakePeer");
        if (_job) _job->rel_ref("FakePeer");
        _job = job;
    }

    std::vector<Received> received() {
        std::lock_guard<std::mutex> g(_m);
        return _got;
    }
    // Waits until `pred` holds for the received list (true), at most ms.
    bool waitFor(const std::function<bool(const std::vector<Received> &)> &pred, int ms = 10000) {
        std::unique_lock<std::mutex> g(_m);
        return _cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return pred(_got); });
    }
    // The count of transactions of that code (with that state, for 63).
    bool waitCode(int code, int state = -1, int ms = 10000) {
        return waitFor(
            [&](const std::vector<Received> &v) {
                for (const Received &r : v)
                    if (r.code == code && (state < 0 || r.state == state)) return true;
                return false;
            },
            ms);
    }
    int count(int code) {
        int n = 0;
        for (const Received &r : received()) n += r.code == code;
        return n;
    }

  private:
    void acceptLoop() {
        while (!_stop) {
            int c = accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (_stop) return;
                continue;
            }
            std::lock_guard<std::mutex> g(_m);
            const size_t n = _conns.size();
            _conns.emplace_back([this, c, n] {
                if (n == 0 && _hold_first_ms > 0) {
                    std::unique_lock<std::mutex> h(_m);
                    _cv.wait_for(h, std::chrono::milliseconds(_hold_first_ms),
                                 [this] { return _later_ended || _stop; });
                }
                serve(c);
                if (n > 0) {
                    std::lock_guard<std::mutex> h(_m);
                    _later_ended = true;
                    _cv.notify_all();
                }
            });
        }
    }
    void add(const Received &r) {
        std::lock_guard<std::mutex> g(_m);
        _got.push_back(r);
        _cv.notify_all();
    }
    void serve(int fd) {
        CvConnStream s(new FileDesc(fd));
        s.set_timeout(10000);
        bool first = true;
        while (!_stop) {
            s.decode();
            if (!s.position()) return;
            unsigned flag = 0;
            int version = 0;
            string cred;
            int rc = cv_read_code_record(s, flag, version, first ? 1 : 0, cred);
            if (rc == 0 && s.skiprecord())  // an empty body record
                rc = cv_read_code_record(s, flag, version, first ? 1 : 0, cred);
            if (rc != 1 || !s.position()) return;
            first = false;
            Received r;
            r.code = int(flag & 0xFFFFFF);
            r.at_ns = monotonic_ns();
            if (r.code == 0) return;
            s.decode();
            if (r.code == 20 || r.code == 120) {
                datum d{nullptr, 0};
                if (!s.route(d)) return;
                CvMemStream ms(d.dptr, size_t(d.dsize));
                ms.decode();
                Element *e = nullptr;
                if (Element::route_decode(ms, e) && e) {
                    if (CvMachine *m = dynamic_cast<CvMachine *>(e)) {
                        r.machine = m->name().chars();
                        r.custom_metric = m->custom_metric();
                    }
                    delete e;
                }
                delete[] d.dptr;
                if (r.code == 120) {
                    s.encode();
                    int type = 0, preempt = 0, tagged = 0;
                    {
                        std::lock_guard<std::mutex> g(_m);
                        type = _sched_type;
                        preempt = _preempt_type;
                        tagged = _tagged;
                    }
                    if (!tagged) {
                        s.route(type);
                    } else {
                        for (int pair : {17038, 17080}) {
                            int code = pair;
                            s.route(code);
                            Element *e = Element::allocate_int(pair == 17038 ? type : preempt);
                            Element::route_encode(s, e);
                            e->deallocate();
                        }
                        int end = 4001;
                        s.route(end);
                    }
                    s.endofrecord(true);
                }
            } else if (r.code == 59) {
                string id;
                if (!s.route(id)) return;
                s.skiprecord();
                r.step = id.chars();
                std::string path;
                {
                    std::lock_guard<std::mutex> g(_m);
                    path = _executable;
                }
                FileDesc *f = path.empty() ? nullptr : FileDesc::open(path.c_str(), O_RDONLY);
                int found = f != nullptr;
                s.encode();
                if (!s.route(found) || !s.endofrecord(true)) {
                    delete f;
                    return;
                }
                if (f) {
                    NetFile nf(path.c_str(), f, &s);
                    nf.sendFile();
                    delete f;
                }
            } else if (r.code == 88) {
                string id;
                if (!s.route(id)) return;
                s.skiprecord();
                r.step = id.chars();
                std::lock_guard<std::mutex> g(_m);
                int found = _job != nullptr;
                s.encode();
                if (!s.route(found) || !s.endofrecord(true)) return;
                if (_job) {
                    s.set_route_flag(0x25000058u);
                    Element *e = _job;
                    if (!Element::route_encode(s, e) || !s.endofrecord(true)) return;
                    int ack = 0;
                    s.decode();
                    if (s.position() && s.route(ack)) s.skiprecord();
                }
            } else if (r.code == 93) {
                // A checkpoint report: the event in `state`, the return
                // code in `exit_status`, the start time in `dispatch`, the
                // text in `messages`; a request is granted.
                CkptUpdateData u;
                Element *e = &u;
                if (!Element::route_decode(s, e)) return;
                s.skiprecord();
                r.step = u._step_id.chars();
                r.state = u._event;
                r.exit_status = u._return_code;
                r.dispatch = u._start_time;
                r.messages.push_back(u._error_text.chars());
                if (u._event == 0) {
                    s.encode();
                    int one = 1;
                    s.route(one);
                    s.endofrecord(true);
                }
            } else if (r.code == 189) {
                // A power status: the mode in `state`, answered with 1.
                int mode = 0;
                if (!s.route(mode)) return;
                s.skiprecord();
                r.state = mode;
                s.encode();
                int ack = 1;
                s.route(ack);
                s.endofrecord(true);
            } else if (r.code == 63 || r.code == 60) {
                string id;
                int dispatch = 0;
                if (!s.route(id) || (r.code == 63 && !s.route(dispatch))) return;
                Status st;
                Element *e = &st;
                if (!Element::route_decode(s, e)) return;
                r.step = id.chars();
                r.dispatch = dispatch;
                r.state = st.state();
                r.exit_status = st.exitStatus();
                r.smt = st.smtState();
                for (int i = 0; i < st.messageCount(); i++) r.messages.push_back(st.message(i).chars());
                if (DispatchUsage *du = st.dispatchUsage()) {
                    r.job_utime_us = du->jobUsage().utime_sec * 1000000 + du->jobUsage().utime_usec;
                    UiLink<EventUsage> *cur = nullptr;
                    for (EventUsage *ev = du->firstEvent(cur); ev != nullptr; ev = du->nextEvent(cur))
                        r.events.push_back(ev->name.chars());
                }
                if (r.code == 63) {
                    // The second, empty record of the report.
                    s.skiprecord();
                    s.encode();
                    int ack = _ack;
                    s.route(ack);
                    s.endofrecord(true);
                } else {
                    // The accounting's acknowledgement.
                    s.skiprecord();
                    s.encode();
                    int ack = 1;
                    s.route(ack);
                    s.endofrecord(true);
                }
            }
            add(r);
        }
    }

    int _port;
    int _fd = -1;
    std::atomic<bool> _stop{false};
    std::atomic<int> _ack{1};
    std::atomic<int> _hold_first_ms{0};
    bool _later_ended = false;  // under _m
    int _sched_type = 0, _preempt_type = 0, _tagged = 0;
    std::thread _thread;
    std::vector<std::thread> _conns;
    std::mutex _m;
    std::condition_variable _cv;
    std::vector<Received> _got;
    std::string _executable;
    Job *_job = nullptr;
};

// A connection to the execution daemon's stream port as a job queue
// daemon opens it (the MUNGE credential on the first code record).
class StartdClient {
  public:
    explicit StartdClient(int port) : _port(port) {
        string err;
        int fd = cv_connect_inet("127.0.0.1", port, SOCK_STREAM, 5000, &err);
        if (fd >= 0) {
            _s = new CvConnStream(new FileDesc(fd));
            _s->set_timeout(15000);
        }
    }
    // The same over the daemon's unix socket (the kernel names the peer).
    explicit StartdClient(const std::string &path) : _port(0), _first(false) {
        string err;
        int fd = cv_connect_unix(path.c_str(), SOCK_STREAM, 5000, &err);
        if (fd >= 0) {
            _s = new CvConnStream(new FileDesc(fd));
            _s->set_timeout(15000);
        }
    }
    ~StartdClient() {
        if (_s) {
            send(0, [](CvStream &) { return true; });
            delete _s;
        }
    }
    bool ok() const { return _s != nullptr; }
    // The protocol version the code records name (0: this build's).
    void setVersion(int v) { _version = v; }
    // Sends transaction `code` whose body `body` routes (then ends the
    // record).
    bool send(int code, const std::function<bool(CvStream &)> &body) {
        if (!_s) return false;
        unsigned flag = (2u << 28) | (4u << 24) | unsigned(code);
        _s->encode();
        string cred;
        if (_first && cv_munge_encode(cred, _port) != CV_AUTH_OK) return false;
        if (_version == 0 ? !cv_send_code_record(*_s, flag, _first ? &cred : nullptr, 1)
                          : !codeRecord(flag, cred))
            return false;
        _first = false;
        if (code == 0) return true;
        _s->set_route_flag(flag);
        return body(*_s) && _s->endofrecord(true);
    }
    // Sends one record that `body` routes, without a code record ahead (the
    // next record of an exchange on a connection the daemon passed on).
    bool sendRecord(const std::function<bool(CvStream &)> &body) {
        if (!_s) return false;
        _s->encode();
        return body(*_s) && _s->endofrecord(true);
    }
    // Drops the connection at once (a reset, not an orderly close), the way
    // a peer that died looks.
    void abandon() {
        if (!_s) return;
        struct linger l = {1, 0};
        setsockopt(_s->get_fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        delete _s;
        _s = nullptr;
    }
    bool readInt(int &v) {
        _s->decode();
        _s->position();
        if (!_s->route(v)) return false;
        _s->skiprecord();
        return true;
    }

  private:
    // The code record as an older peer writes it: its own version.
    bool codeRecord(unsigned flag, string &cred) {
        unsigned magic = CV_CODE_RECORD_MAGIC;
        int version = _version;
        if (!_s->route(magic) || !_s->route(flag) || !_s->route(version)) return false;
        if (_first && !_s->route(cred)) return false;
        return _s->endofrecord(true);
    }

    int _port;
    bool _first = true;
    int _version = 0;
    CvConnStream *_s = nullptr;
};

// A checkpoint order (94) to the execution daemon at `port` as a job queue
// daemon sends it (refusals go back to the job queue daemon of 127.0.0.1):
// true when it was written.
// Seals: none, sealed as the job queue daemon seals its orders, or sealed
// and then changed on the way.
enum { ORDER_UNSEALED = 0, ORDER_SEALED = 1, ORDER_CHANGED_AFTER_SEALING = 2 };

inline bool send_ckpt_order(int port, const std::string &step, int kind, int cmd_type = 2, int authority = 0,
                            int64_t hard = -1, int64_t soft = -1, int seal = ORDER_UNSEALED) {
    StartdClient c(port);
    return c.send(94, [&](CvStream &s) {
        CkptParms p(cmd_type);
        p.step_id = step.c_str();
        p.origin_host = "127.0.0.1";
        p.ckpt_kind = kind;
        p.limit_authority = authority;
        p.ckpt_limit.set_hard(hard);
        p.ckpt_limit.set_soft(soft);
        if (seal != ORDER_UNSEALED) {
            p.command_code = 94;
            enCryptData(&p, p.encrypted_data);
        }
        if (seal == ORDER_CHANGED_AFTER_SEALING) p.ckpt_limit.set_hard(hard + 3600);
        Element *e = &p;
        return Element::route_encode(s, e) != 0;
    });
}

// A job of one step for this host, owned by `user`, as the job queue
// daemon sends it in a start order.
inline Job *makeStartJob(const std::string &host, const std::string &step_id, const std::string &user,
                         uid_t uid, gid_t gid, int64_t dispatched,
                         const std::string &schedd_host = "127.0.0.1") {
    Job *job = new Job();
    job->set_id(string((host + ".1").c_str()));
    job->set_schedd_host(string(schedd_host.c_str()));
    Credential *c = new Credential();
    c->setUserName(string(user.c_str()));
    c->setUid(uid);
    c->setGid(gid);
    job->setCredential(c);
    JobStep *step = new JobStep();
    step->set_id(string(step_id.c_str()));
    step->set_dispatch_time(dispatched);
    step->addMachineStatus(host.c_str())->state(Status::PENDING);
    job->addStep(step);
    return job;
}

// A job of one serial step whose one task runs `executable` with
// `arguments` in `iwd` (the start order of a real starter's step).
inline Job *makeRunnableJob(const std::string &host, int job_number, const std::string &step_id,
                            const std::string &user, uid_t uid, gid_t gid, const std::string &executable,
                            const std::string &arguments, const std::string &iwd, int64_t dispatched,
                            const std::string &schedd_host = "127.0.0.1") {
    Job *job = makeStartJob(host, step_id, user, uid, gid, dispatched, schedd_host);
    job->set_id(string((host + "." + std::to_string(job_number)).c_str()));
    job->set_number(job_number);
    UiLink<Step> *c = nullptr;
    JobStep *step = dynamic_cast<JobStep *>(job->getFirstStep(c));
    step->set_number(0);
    step->set_stepType(0);
    step->stepVars()->_iwd = iwd.c_str();
    Node *n = new Node();
    Task *t = new Task();
    t->set_task_type(Task::TASK_MASTER);
    t->set_executable(string(executable.c_str()));
    t->set_arguments(string(arguments.c_str()));
    n->addTask(t);
    step->addNode(n);
    return job;
}

// Sends `data` (a job command, a master port ...) to the execution daemon
// on `port` as the job queue daemon sends it down the tree, addressed to
// `host` alone (the top of a tree of one); the message takes `data`. True
// when it went out.
inline bool send_down_the_tree(int port, const std::string &host, HierarchicalData *data) {
    cv_register_hier_types();
    HierarchicalCommunique hc(2, 4, 1);
    hc.addDestination(string(host.c_str()));
    hc.data(data);
    hc.originator(string(host.c_str()));
    hc.place(0, 1, 0, string());
    StartdClient cl(port);
    int answer = -100;
    if (!cl.send(HierarchicalCommunique::CODE, [&](CvStream &s) { return hc.route(s) != 0; })) return false;
    cl.readInt(answer);
    return true;
}

}  // namespace pool

#endif
