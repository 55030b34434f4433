// A submitter of jobs to a running Corv_schedd, as the submit command does
// it: on one new authenticated connection per job, GetJobid (30) for a job
// number, then JobArrived (34) with the job; the answer tells whether the
// daemon acknowledged (stored) the job. Used by the pool tests and the
// arrival benchmark; needs only the library.
#ifndef TESTS_SUPPORT_SUBMITCLIENT_H
#define TESTS_SUPPORT_SUBMITCLIENT_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "cvapi/api/CvRequest.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Step.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetFile.h"
#include "cvapi/threads/Thread.h"

namespace submit {

struct Outcome {
    std::mutex m;
    std::condition_variable cv;
    int steps = 1;
    std::string host;  // host answered by 30 ("Drained" when drained)
    int jobid = -2;    // -2: no answer to 30
    int first = -2;    // the first answer of 34 (stored); -2: none
    int arrived = -2;  // the last answer of 34 (1: the job and its files taken); -2: none
    // Contents of the job's executables and of its job command file (empty:
    // none is sent); the number of executables to send before the
    // connection is dropped (-1: all).
    std::vector<std::string> executables{"#!/bin/sh\necho hello\n"};
    std::string jcf = "# @ queue\n";
    int cut_after = -1;
    // > 0: the job is sent under this number (and an id of its own) in
    // place of the one GetJobid answered.
    int force_number = 0;
    bool done = false;
    std::chrono::steady_clock::time_point t_jobid, t_done;
    std::string owner_claim;  // owner written into the job's body
    // The job's type (1: interactive, driven from the submitting host) and
    // the port its interactive process listens on.
    int kind = 0;
    int reply_port = 0;
    // A job for another cluster: its requested clusters (none: a job of
    // this cluster), a cluster_metric request, and the port where the
    // submitter waits for return data.
    struct Routing {
        std::vector<std::string> clusters;
        int metric = 0;
        int return_port = 0;
        std::vector<std::string> input_files;  // "local,remote" each
    } routing;
    std::string error_text;  // the text after a last answer of 2
    int arrive_code = 34;    // 138: the job is forwarded as a daemon forwards it
    // What the submitter exports after the last answer 1 of 34 (the
    // library's exchange): these credentials; with `export_fails` it was to
    // export them and could not (the record says -1).
    std::vector<std::string> exported;
    bool export_fails = false;
    // Changes the job before it is sent (none: the job as made).
    std::function<void(Job *)> shape;
    void finish() {
        std::lock_guard<std::mutex> g(m);
        t_done = std::chrono::steady_clock::now();
        done = true;
        cv.notify_all();
    }
};

// The job of a submitter: steps "<host>.<n>.<i>".
inline std::string job_bytes(const std::string &host, int n, int steps, const std::string &owner_claim,
                             bool twin_steps = false, int executables = 1, const std::string &own_id = "",
                             int kind = 0, int reply_port = 0, const Outcome::Routing *routing = nullptr,
                             const std::function<void(Job *)> *shape = nullptr) {
    Job *job = new Job();
    if (routing)
        for (const std::string &f : routing->input_files) job->clusterInputFiles().insert(string(f.c_str()));
    if (routing && !routing->clusters.empty()) {
        ClusterInfo *ci = new ClusterInfo();
        for (const std::string &c : routing->clusters) ci->_requested_clusters.insert(string(c.c_str()));
        ci->_metric_request = routing->metric;
        ci->_return_port = routing->return_port;
        job->setClusterInfo(ci);
    }
    std::string id = own_id.empty() ? host + "." + std::to_string(n) : own_id;
    job->set_id(string(id.c_str()));
    job->set_number(n);
    job->set_schedd_host(string(host.c_str()));
    job->set_submit_host(string(host.c_str()));
    if (!owner_claim.empty()) job->set_owner(string(owner_claim.c_str()));
    job->set_kind(kind);
    job->set_reply_port(reply_port);
    for (int i = 0; i < executables; ++i)
        job->executables()[i] = string(("/home/user/prog" + std::to_string(i)).c_str());
    for (int i = 0; i < steps; ++i) {
        JobStep *s = new JobStep();
        std::string sid = id + "." + std::to_string(twin_steps ? 0 : i);
        s->set_id(string(sid.c_str()));
        Node *node = new Node();
        node->addTask(new Task());
        s->addNode(node);
        job->addStep(s);
    }
    if (shape && *shape) (*shape)(job);
    CvMemStream ms;
    ms.encode();
    Element::route_encode(ms, job);
    std::string out(ms.data() ? ms.data() : "", ms.size());
    delete job;
    return out;
}

// Sends `bytes` as one file transfer (one record).
inline int send_bytes(CvStream &s, const std::string &bytes) {
    char tmpl[] = "/tmp/corvane-submit.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return 0;
    unlink(tmpl);
    if (write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
        close(fd);
        return 0;
    }
    lseek(fd, 0, SEEK_SET);
    FileDesc f(fd);
    s.encode();
    NetFile nf(tmpl, &f, &s);
    return nf.sendFile() >= 0;
}

class GetJobidOut : public OutboundTransAction {
  public:
    explicit GetJobidOut(std::shared_ptr<Outcome> o) : OutboundTransAction(30, STREAM), _o(std::move(o)) {
        setRetryLimit(0);
        setDestination(CV_KIND_SCHEDD);
    }
    int do_command() override {
        CvStream &s = *getStream();
        s.encode();
        int ok = s.endofrecord(true);  // the request has no body
        string host;
        int jobid = -2;
        if (ok) {
            s.decode();
            ok = s.route(host) && s.route(jobid);
            s.skiprecord();
        }
        {
            std::lock_guard<std::mutex> g(_o->m);
            if (ok) {
                _o->host = host.chars();
                _o->jobid = jobid;
            }
            _o->t_jobid = std::chrono::steady_clock::now();
        }
        if (!ok || jobid < 0) _o->finish();
        setStatus(ok ? 1 : 0);
        return 1;
    }
    void cancel() override { _o->finish(); }
    // Each submission is a process of its own: the senders of one test
    // program do not wait for one another.
    void set_thread_control() override { Thread::loseControl(); }

  private:
    std::shared_ptr<Outcome> _o;
};

// Sends the job numbered by the GetJobid before it on the same connection;
// `twin_steps` gives every step the same id.
class JobArrivedOut : public OutboundTransAction {
  public:
    JobArrivedOut(std::shared_ptr<Outcome> o, bool twin_steps = false)
        : OutboundTransAction(o->arrive_code, STREAM), _o(std::move(o)), _twins(twin_steps) {
        setRetryLimit(0);
        setDestination(CV_KIND_SCHEDD);
    }
    int do_command() override {
        std::string host;
        int n, steps;
        std::string claim;
        {
            std::lock_guard<std::mutex> g(_o->m);
            host = _o->host;
            n = _o->jobid;
            steps = _o->steps;
            claim = _o->owner_claim;
        }
        if (n < 0) {
            setStatus(1);
            return 1;
        }
        std::vector<std::string> files;
        std::string jcf;
        int cut, forced, kind, reply_port;
        Outcome::Routing routing;
        std::function<void(Job *)> shape;
        {
            std::lock_guard<std::mutex> g(_o->m);
            routing = _o->routing;
            shape = _o->shape;
            kind = _o->kind;
            reply_port = _o->reply_port;
            files = _o->executables;
            jcf = _o->jcf;
            cut = _o->cut_after;
            forced = _o->force_number;
        }
        std::string body =
            forced > 0 ? job_bytes(host, forced, steps, claim, _twins, static_cast<int>(files.size()),
                                   host + ".other" + std::to_string(n), kind, reply_port, &routing, &shape)
                       : job_bytes(host, n, steps, claim, _twins, static_cast<int>(files.size()), "", kind,
                                   reply_port, &routing, &shape);
        CvStream &s = *getStream();
        s.encode();
        int ok = s.route_bytes(const_cast<char *>(body.data()), static_cast<unsigned>(body.size())) &&
                 s.endofrecord(true);
        int first = -2, last = -2;
        if (ok) {
            s.decode();
            if (s.route(first)) s.skiprecord();
        }
        if (first == 1) {
            ok = 1;
            for (size_t i = 0; ok && i < files.size(); ++i) {
                if (cut >= 0 && int(i) >= cut) {
                    ok = 0;  // the submitter goes away in the middle
                    break;
                }
                ok = send_bytes(s, files[i]);
            }
            if (ok) {
                s.encode();
                int flag = jcf.empty() ? 0 : 1;
                ok = s.route(flag) && s.endofrecord(true);
                if (ok && flag) ok = send_bytes(s, jcf);
            }
            if (ok) {
                s.decode();
                if (s.route(last)) s.skiprecord();
            }
            if (last == 1 && _o->arrive_code == 34) {
                Credential c;
                std::vector<std::string> exported;
                bool fails;
                {
                    std::lock_guard<std::mutex> g(_o->m);
                    exported = _o->exported;
                    fails = _o->export_fails;
                }
                for (const std::string &e : exported) c.exportedCreds().insert(string(e.c_str()));
                if (fails) c.setFlags(Credential::CRED_FETCH_DCE);
                c.sendExportedCreds(s);
            }
            string text;
            if (last == 2 && s.route(text)) {
                std::lock_guard<std::mutex> g(_o->m);
                _o->error_text = text.chars();
            }
        } else {
            last = first;
        }
        {
            std::lock_guard<std::mutex> g(_o->m);
            _o->first = first;
            _o->arrived = last;
        }
        _o->finish();
        setStatus(1);
        return 1;
    }
    void cancel() override { _o->finish(); }
    void set_thread_control() override { Thread::loseControl(); }

  private:
    std::shared_ptr<Outcome> _o;
    bool _twins;
};

// One submission on a connection of its own. Answers once both replies are
// in, the connection failed, or `ms` passed.
inline std::shared_ptr<Outcome> submit_job(int port, int steps, int ms = 10000,
                                           const std::string &owner_claim = "", bool twin_steps = false,
                                           std::shared_ptr<Outcome> o = nullptr) {
    if (!o) o = std::make_shared<Outcome>();
    o->steps = steps;
    o->owner_claim = owner_claim;
    MachineQueue *q = new MachineStreamQueue(nullptr, port);
    q->setHost("127.0.0.1");
    q->setRetryDelay(50);
    q->setConnectTimeout(2000);
    q->setTimeout(ms);
    q->enQueue(new GetJobidOut(o));
    q->enQueue(new JobArrivedOut(o, twin_steps));
    {
        std::unique_lock<std::mutex> g(o->m);
        o->cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return o->done; });
    }
    q->shutdown();
    q->rel_ref("submit_job");
    return o;
}

// The same as a command program sends it: each transaction on a
// synchronous connection of its own (GetJobid, then JobArrived), in the
// calling thread.
inline std::shared_ptr<Outcome> submit_job_direct(int port, int steps, const std::string &owner_claim = "",
                                                  bool twin_steps = false,
                                                  std::shared_ptr<Outcome> o = nullptr) {
    if (!o) o = std::make_shared<Outcome>();
    o->steps = steps;
    o->owner_claim = owner_claim;
    CvDaemonAddress a;
    a.daemon_name = "Corv_schedd";
    a.host = "127.0.0.1";
    a.port = port;
    CvError *err = nullptr;
    GetJobidOut id(o);
    if (cv_send_request_to(&id, a, &err) == CV_REQUEST_OK && o->jobid > 0) {
        JobArrivedOut arrive(o, twin_steps);
        cv_send_request_to(&arrive, a, &err);
    }
    delete err;
    o->finish();
    return o;
}

}  // namespace submit

#endif
