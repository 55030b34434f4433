// A job queue daemon played by the test: a listener of its own on a free
// loopback port that takes the negotiator's orders, answers each as a job
// queue daemon does, and keeps what it was told. It speaks for the daemon
// to the negotiator through the daemon's machine (whose name resolves to
// 127.0.0.1).
//
//   FakeSchedd fake;                          // listening at once
//   fake.setJobs(job_bytes);                  // the answer to SendAllJobs
//   ... the negotiator sends orders ...
//   auto got = fake.waitOrders(2);            // the first two orders
//
// Answers: SendAllJobs (25, 181) the jobs set, then the end marker (the
// integer 9); ModifyJob (35) nothing; Purge
// (71, cvctl's CtlParms record: its operation and names kept) and
// DistributeJob (173, its job id kept as `step_id`) the int 0 (or the
// ack set with setDistributeAck);
// every other order the int 1 (a CkptOrder, 94, is kept with its checkpoint
// type, wait flag and reply port; a ModifyJob order with its step id and
// its type word, in `flags`). A spool move (156) is served as the
// receiving job queue daemon does, and its result sent to the command's
// return port.
//
// Reservations: the fake keeps a store of reservations by id, as a job
// queue daemon keeps its copies. SendAllReservations (131) is answered from
// the store (each reservation, then an integer element), and the
// negotiator's reply is read back into it (the ids kept in the order's
// `names`); ChangeReservation (124) stores the reservation it carries (an
// occurrence, "<id>.<n>", is only recorded); RemoveReservation (125) takes
// it out (its type in `kind`, HistoryPendingOccurrences in `pending`).
#ifndef TESTS_SUPPORT_FAKESCHEDD_H
#define TESTS_SUPPORT_FAKESCHEDD_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/Node.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvAuth.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/FileDesc.h"
#include "tests/support/DaemonConnection.h"
#include "tests/support/PeerListener.h"
#include "cvapi/model/Job.h"
#include "cvapi/process/ReturnData.h"
#include "cvapi/streams/NetFile.h"

namespace pool {

// A job as a job queue daemon sends it (the library's stream form, raw
// bytes): one node per step with one task of `tasks` instances, in class
// `cls` and group "staff", owned by `owner` (none when empty).
inline std::string job_bytes(const std::string &job_id, const std::vector<std::string> &step_ids,
                             const std::string &cls = "batch", int tasks = 1, const std::string &owner = "") {
    cmJob *job = new cmJob();
    job->set_id(string(job_id.c_str()));
    if (!owner.empty()) job->set_owner(string(owner.c_str()));
    for (const std::string &id : step_ids) {
        cmStep *s = new cmStep();
        s->set_id(string(id.c_str()));
        s->stepVars()->_step_class = cls.c_str();
        s->stepVars()->_group = "staff";
        Node *node = new Node();
        Task *t = new Task();
        t->set_num_tasks(tasks);
        node->addTask(t);
        s->addNode(node);
        job->addStep(s);
    }
    CvMemStream ms;
    ms.encode();
    Element *e = job;
    int ok = Element::route_encode(ms, e);
    delete job;
    return ok ? std::string(ms.data(), ms.size()) : std::string();
}

// The end of a list of jobs: the integer element 9.
inline std::string end_marker() {
    CvMemStream ms;
    ms.encode();
    Element *nine = Element::allocate_int(9);
    Element::route_encode(ms, nine);
    nine->deallocate();
    return std::string(ms.data(), ms.size());
}

class FakeSchedd {
  public:
    // One job moved to the fake (MoveSpoolJobsCmd, 156), as it read it.
    struct Moved {
        int last_job = -1;
        int api_port = 0;
        std::string original_host;
        std::string job_id;
        int interactive = 0;
        std::vector<std::string> executables;  // their bytes, in order
        int jcf_flag = -1;
        std::string jcf;
        int reply = 0;  // what the fake answered at the job
    };
    // One order as the fake read it.
    struct Order {
        int code = 0;
        std::string step_id;             // orders about a step
        int flags = 0;                   // JobFlags: the flag word
        int kind = -1;                   // JobTerminate: the terminate kind
        std::string requester;           // JobTerminate: who asked
        int64_t dispatch = 0;            // JobStart: the step's dispatch time
        int ckpt_type = 0;               // CkptOrder: the checkpoint type,
        int wait = -1;                   //   the wait flag
        int reply_port = -1;             //   and the port the requester waits on
        int operation = -1;              // Purge: the control operation
        std::vector<std::string> names;  // Purge: the machines; 131: the reply's ids
        std::vector<int> pending;        // RemoveReservation: HistoryPendingOccurrences
        int state = -1;                  // ChangeReservation: the reservation's state
    };

    FakeSchedd()
        : _listener(0, [this](int code, CvConnStream &s) { return serve(code, s); }), port(_listener.port) {
        // Reservations decode with the negotiator's fields (its recurrence).
        if (Reservation::_allocFcn == nullptr)
            Reservation::_allocFcn = []() -> Reservation * { return new cmReservation(); };
    }

    // Files a reservation in the store (replacing one of the same id).
    void putReservation(Reservation *r) {
        CvMemStream ms;
        ms.encode();
        Element *e = r;
        if (!Element::route_encode(ms, e)) return;
        std::lock_guard<std::mutex> g(_m);
        _reservations[r->id().chars()] = std::string(ms.data(), ms.size());
    }
    // Takes reservation `id` out of the store (a daemon that lost its copy).
    void forgetReservation(const std::string &id) {
        std::lock_guard<std::mutex> g(_m);
        _reservations.erase(id);
    }
    // A copy of the stored reservation `id` (the caller's), null when none.
    Reservation *storedReservation(const std::string &id) {
        std::string bytes;
        {
            std::lock_guard<std::mutex> g(_m);
            auto it = _reservations.find(id);
            if (it == _reservations.end()) return nullptr;
            bytes = it->second;
        }
        CvMemStream ms(bytes.data(), bytes.size());
        ms.decode();
        Element *e = nullptr;
        if (!Element::route_decode(ms, e) || e == nullptr) return nullptr;
        Reservation *r = dynamic_cast<Reservation *>(e);
        if (r == nullptr) Element::free_decoded(e);
        return r;
    }
    FakeSchedd(const FakeSchedd &) = delete;
    FakeSchedd &operator=(const FakeSchedd &) = delete;

    // The answer to DistributeJob (173) from now on (0: taken; 1 the job
    // is not known, 2 it has no cluster record, 3 no multi-cluster here).
    void setDistributeAck(int ack) { _distribute_ack = ack; }
    // The job elements (raw bytes) that answer the next send-all request.
    void setJobs(const std::string &bytes) {
        std::lock_guard<std::mutex> g(_m);
        _jobs = bytes;
    }

    // The answer to the job record of a moved job of this id (1: taken;
    // 2, 3, 4: the receiver's refusals). Taken jobs are reported to the
    // command's port as transferred; refused ones with the refusal.
    void setMoveAnswer(const std::string &job_id, int reply) {
        std::lock_guard<std::mutex> g(_m);
        _move_answers[job_id] = reply;
    }
    std::vector<Moved> moved() {
        std::lock_guard<std::mutex> g(_m);
        return _moved;
    }

    // Waits (at most ms) until n orders arrived; answers those received.
    std::vector<Order> waitOrders(size_t n, int ms = 10000) {
        std::unique_lock<std::mutex> g(_m);
        _cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return _orders.size() >= n; });
        return _orders;
    }
    std::vector<Order> orders() {
        std::lock_guard<std::mutex> g(_m);
        return _orders;
    }
    // The orders of `code` about step `id` received so far.
    int count(int code, const std::string &id) {
        int n = 0;
        for (const Order &o : orders()) n += o.code == code && o.step_id == id ? 1 : 0;
        return n;
    }
    // Waits (at most 15 s) until an order of `code` about step `id` arrived.
    bool waitOrder(int code, const std::string &id) {
        for (int waited = 0; waited < 15000; waited += 50) {
            if (count(code, id) > 0) return true;
            waitOrders(orders().size() + 1, 50);
        }
        return false;
    }
    // The dispatch time the start order of `id` carried (0: none).
    int dispatchOf(const std::string &id) {
        for (const Order &o : orders())
            if (o.code == 3 && o.step_id == id) return static_cast<int>(o.dispatch);
        return 0;
    }

  private:
    // The dispatch time of the step a start order carries (0 when it
    // cannot be read).
    static int64_t dispatch_of(CvConnStream &s) {
        cmStep *step = new cmStep();
        step->get_ref(nullptr);
        Element *e = step;
        const unsigned saved = s.route_flag();
        s.set_route_flag(0x32000000u | 3u);
        const int64_t when = Element::route_decode(s, e) && e == step ? step->dispatch_time() : 0;
        s.set_route_flag(saved);
        step->rel_ref(nullptr);
        return when;
    }

    static bool reply(CvConnStream &s, int n) {
        s.encode();
        return s.route(n) && s.endofrecord(true);
    }

    // A file transfer record into a string.
    static bool receive(CvConnStream &s, std::string &out) {
        s.decode();
        if (!s.position()) return false;
        int fd = memfd_create("moved", MFD_CLOEXEC);
        FileDesc f(fd);
        NetFile nf("moved", &f, &s);
        if (fd < 0 || nf.receiveFile() < 0) return false;
        out.resize(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
        return pread(fd, &out[0], out.size(), 0) == static_cast<ssize_t>(out.size());
    }

    // The receiving side of a spool move for one job, and its return
    // record to the command's port.
    bool serveMove(CvConnStream &s) {
        Moved m;
        string host;
        bool ok = s.route(m.last_job) && s.route(m.api_port) && s.route(host);
        s.skiprecord();
        m.original_host = host.chars();
        if (!ok || !reply(s, 1)) return false;
        s.decode();
        if (!s.position()) return false;
        s.decode();
        Element *e = nullptr;
        Job *job = Element::route_decode(s, e) ? dynamic_cast<Job *>(e) : nullptr;
        s.skiprecord();
        if (!job) {
            if (e) delete e;
            return reply(s, -1) && false;
        }
        m.job_id = job->id().chars();
        m.interactive = job->kind() == 1;
        const int n = job->executables().size();
        delete job;
        {
            std::lock_guard<std::mutex> g(_m);
            auto a = _move_answers.find(m.job_id);
            m.reply = a == _move_answers.end() ? 1 : a->second;
        }
        int rc = 0;
        std::string text;
        if (m.reply == 1) {
            if (!reply(s, 1)) return false;
            if (!m.interactive) {
                for (int i = 0; i < n; ++i) {
                    m.executables.emplace_back();
                    if (!receive(s, m.executables.back())) return false;
                }
                s.decode();
                if (!reply(s, 1) || !s.position()) return false;
                s.decode();
                if (!s.route(m.jcf_flag)) return false;
                s.skiprecord();
                if (m.jcf_flag && !receive(s, m.jcf)) return false;
            }
            if (!reply(s, 1)) return false;
            text = "The records for job " + m.job_id + " were successfully transferred.\n";
        } else {
            reply(s, m.reply);
            rc = m.reply == 3 ? -1 : -38;
            text =
                "cvmovespool: 2512-731 The Corv_schedd on host fake is already managing a job that has the "
                "same "
                "job identifier as job " +
                m.job_id + ".\n";
        }
        {
            std::lock_guard<std::mutex> g(_m);
            _moved.push_back(m);
        }
        ReturnData rd;
        rd._rc = rc;
        rd._datatype = 1;
        rd._cmd = 156;
        rd._flags = rc == 0 || m.reply == 3 ? 1 : 0;
        rd._messages = text.c_str();
        CvMemStream ms;
        ms.encode();
        Element *r = &rd;
        Element::route_encode(ms, r);
        DaemonConnection c(m.api_port, CV_PROTOCOL_VERSION, CV_KIND_SCHEDD);
        int ack = 0;
        c.send(136, std::string(ms.data(), ms.size())) && c.readInt(ack);
        _cv.notify_all();
        return true;
    }

    // One order: its body read, its answer written.
    bool serve(int code, CvConnStream &s) {
        if (code == 156) return serveMove(s);
        Order o;
        o.code = code;
        string id, text;
        int a = 0;
        switch (o.code) {
            case 3:
                if (s.route(id)) {
                    o.step_id = id.chars();
                    o.dispatch = dispatch_of(s);
                }
                break;
            case 109:  // the start of a local cluster's share of a scale-across step
            case 110:  // the start of a step that runs in other clusters
            case 173:  // DistributeJob: the job id, then its clusters
            case 5:
            case 65:
            case 95:
            case 96:
            case 126:
                if (s.route(id)) o.step_id = id.chars();
                break;
            case 35: {
                CvModifyParms rec;
                Element *e = &rec;
                if (Element::route_decode(s, e)) {
                    o.step_id = rec.step().chars();
                    o.flags = rec.modify_type();
                }
                break;
            }
            case 4:
                if (s.route(id) && s.route(a)) {
                    o.step_id = id.chars();
                    o.flags = a;
                }
                break;
            case 94: {
                CkptParms order;
                Element *e = &order;
                if (Element::route_decode(s, e) && e == &order) {
                    o.step_id = order.step_id.chars();
                    o.ckpt_type = order.ckpt_kind;
                    o.wait = order.flag;
                    o.reply_port = order.reply_port;
                }
                break;
            }
            case 71: {
                CtlParms parms;
                Element *e = &parms;
                if (Element::route_decode(s, e) && e == &parms) {
                    o.operation = parms.operation;
                    for (int i = 0; i < parms.names.size(); ++i) o.names.push_back(parms.names[i].chars());
                }
                break;
            }
            case 124: {
                Element *e = nullptr;
                if (Element::route_decode(s, e) && e != nullptr) {
                    if (Reservation *r = dynamic_cast<Reservation *>(e)) {
                        o.step_id = r->id().chars();
                        o.state = r->_state;
                        int occ = -1;
                        cut_occurrence_id(r->id(), occ);
                        if (occ < 0) putReservation(r);
                    }
                    Element::free_decoded(e);
                }
                break;
            }
            case 125: {
                Vector<int> pending(0, 5);
                if (s.route(id) && s.route(a) && s.route(o.kind) && s.route(pending)) {
                    o.step_id = id.chars();
                    for (int i = 0; i < pending.size(); ++i) o.pending.push_back(pending[i]);
                    std::lock_guard<std::mutex> g(_m);
                    _reservations.erase(o.step_id);
                }
                break;
            }
            case 133:
                if (s.route(id) && s.route(text) && s.route(a)) {
                    o.step_id = id.chars();
                    o.requester = text.chars();
                    o.kind = a;
                }
                break;
            default:
                break;
        }
        s.skiprecord();
        s.encode();
        bool ok = true;
        if (o.code == 25 || o.code == 181) {
            std::string body;
            {
                std::lock_guard<std::mutex> g(_m);
                body = _jobs;
            }
            body += end_marker();
            ok = s.route_bytes(const_cast<char *>(body.data()), static_cast<unsigned>(body.size())) &&
                 s.endofrecord(true);
        } else if (o.code == 131) {
            ok = exchangeReservations(s, o);
        } else if (o.code != 35) {
            int one = o.code == 71 ? 0 : o.code == 173 ? _distribute_ack.load() : 1;
            ok = s.route(one) && s.endofrecord(true);
        }
        {
            std::lock_guard<std::mutex> g(_m);
            _orders.push_back(o);
        }
        _cv.notify_all();
        return ok;
    }

    // The reservation exchange inside 131: the store out, the reply in.
    bool exchangeReservations(CvConnStream &s, Order &o) {
        std::string body;
        {
            std::lock_guard<std::mutex> g(_m);
            for (const auto &kv : _reservations) body += kv.second;
        }
        CvMemStream end;
        end.encode();
        Element *zero = Element::allocate_int(0);
        Element::route_encode(end, zero);
        zero->deallocate();
        body += std::string(end.data(), end.size());
        if (!s.route_bytes(const_cast<char *>(body.data()), static_cast<unsigned>(body.size())) ||
            !s.endofrecord(true))
            return false;
        s.decode();
        for (;;) {
            Element *e = nullptr;
            if (!Element::route_decode(s, e) || e == nullptr) return false;
            Reservation *r = dynamic_cast<Reservation *>(e);
            if (r == nullptr) {
                Element::free_decoded(e);
                break;
            }
            o.names.push_back(r->id().chars());
            putReservation(r);
            Element::free_decoded(e);
        }
        return s.skiprecord() != 0;
    }

    std::map<std::string, std::string> _reservations;  // id: the reservation's stream form
    std::mutex _m;
    std::condition_variable _cv;
    std::string _jobs;
    std::vector<Order> _orders;
    std::map<std::string, int> _move_answers;
    std::atomic<int> _distribute_ack{0};
    std::vector<Moved> _moved;
    PeerListener _listener;

  public:
    int port;
};

}  // namespace pool

#endif
