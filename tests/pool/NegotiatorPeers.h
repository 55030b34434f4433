// What the negotiator's pool tests play of its execution daemons and job
// queue daemons: the name the negotiator gives a peer at a loopback
// address, a StartdInfo (20) report sent from such an address, a machine
// record with a run policy, and the body of a job queue daemon's JobNew (7)
// for one job.
#ifndef TESTS_POOL_NEGOTIATORPEERS_H
#define TESTS_POOL_NEGOTIATORPEERS_H

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "PoolPeers.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvAuth.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/FileDesc.h"

namespace pool {

// One StartdInfo (20), or the request `code`, from a socket bound to
// `from`, to `to`:`port` (an answer is not read).
inline bool report_from(const char *from, int port, const std::string &body, const char *to = "127.0.0.1",
                        unsigned code = 20) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in src = {};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    struct sockaddr_in dst = {};
    dst.sin_family = AF_INET;
    inet_pton(AF_INET, to, &dst.sin_addr);
    dst.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&src), sizeof src) != 0 ||
        connect(fd, reinterpret_cast<struct sockaddr *>(&dst), sizeof dst) != 0) {
        if (fd >= 0) close(fd);
        return false;
    }
    CvConnStream s(new FileDesc(fd));
    s.set_timeout(15000);
    s.encode();
    unsigned magic = CV_CODE_RECORD_MAGIC;
    unsigned flag =
        (static_cast<unsigned>(CV_KIND_STARTD) << 28) | (static_cast<unsigned>(CV_KIND_CM) << 24) | code;
    int version = CV_PROTOCOL_VERSION;
    string cred, err;
    if (cv_munge_encode(cred, port, &err) != CV_AUTH_OK) return false;
    return s.route(magic) && s.route(flag) && s.route(version) && s.route(cred) && s.endofrecord(true) &&
           s.route_bytes(const_cast<char *>(body.data()), body.size()) && s.endofrecord(true);
}

// A machine record with a run policy of `starters` starters and as many
// initiators of each class of `classes` (a machine without a policy is
// never grouped).
inline std::string startd_body(const std::string &name, const Report &r, int starters = 4,
                               const std::vector<std::string> &classes = {"batch"}) {
    CvRunpolicy *policy = new CvRunpolicy();
    policy->max_starters = starters;
    policy->set_start_text(string("TRUE"));
    for (const std::string &c : classes)
        policy->runclasses.push_back(CvRunclass(string(c.c_str()), starters, 0));
    return datum_body(machine_bytes(name, r, policy));
}

// One step of a JobNew job: node minimum and maximum, wall clock limit,
// class, step-variable flags.
struct StepShape {
    std::string id;
    int min;
    int max;
    int wall = 600;
    std::string cls = "batch";
    int flags = 0;
};

// JobNew's body for `job` (deleted here): the job as one element, then the
// end marker.
inline std::string job_body_of(cmJob *job) {
    std::string body = xdr_bytes([&](CvStream &s) {
        Element *e = job;
        return Element::route_encode(s, e) != 0;
    });
    delete job;
    body += xdr_bytes([&](CvStream &s) {
        Element *nine = Element::allocate_int(9);
        const int rc = Element::route_encode(s, nine);
        nine->deallocate();
        return rc != 0;
    });
    return body;
}

// JobNew's body: the job's steps as one element, then the end marker.
inline std::string job_new_body(const std::string &id, const std::vector<StepShape> &steps) {
    cmJob *job = new cmJob();
    job->set_id(string(id.c_str()));
    for (const StepShape &sp : steps) {
        cmStep *s = new cmStep();
        s->set_id(string(sp.id.c_str()));
        s->stepVars()->_step_class = sp.cls.c_str();
        s->stepVars()->_group = "staff";
        s->stepVars()->_wall_clock_limit.set_hard(sp.wall);
        s->stepVars()->_flags |= sp.flags;
        Node *node = new Node();
        node->set_instances(sp.min, sp.max);
        node->addTask(new Task());
        s->addNode(node);
        job->addStep(s);
    }
    return job_body_of(job);
}

}  // namespace pool

#endif
