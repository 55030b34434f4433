// A pool with a negotiator only, where the test plays the job queue daemon
// (FakeSchedd) and the execution daemon: its machine is reported, a job is
// sent (JobNew), the negotiator's start order is acknowledged and the step
// is reported started (JobStarted, 9) as a job queue daemon reports it, so
// that the negotiator holds a step that runs on the reported machine.
#ifndef TESTS_POOL_CVQRUNNINGPOOL_H
#define TESTS_POOL_CVQRUNNINGPOOL_H

#include <memory>
#include <string>

#include "tests/support/FakeSchedd.h"
#include "PoolHarness.h"
#include "PoolPeers.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/process/CvSocket.h"
#include "cvapi/process/MachineQueue.h"

namespace pool {

// One request on `port` as a daemon of `origin` kind speaking protocol
// `version` sends it: the code record, then `body` and the end of the
// record; the int answered (-1 when none).
inline int send_daemon_request(int port, int origin, int code, int version, const std::string &body) {
    string err;
    int fd = cv_connect_inet("127.0.0.1", port, SOCK_STREAM, 5000, &err);
    if (fd < 0) return -1;
    CvConnStream s(new FileDesc(fd));
    s.set_timeout(15000);
    s.encode();
    unsigned magic = CV_CODE_RECORD_MAGIC;
    unsigned flag = (static_cast<unsigned>(origin) << 28) | (static_cast<unsigned>(CV_KIND_CM) << 24) |
                    static_cast<unsigned>(code);
    string cred;
    if (cv_munge_encode(cred, port, &err) != CV_AUTH_OK) return -1;
    if (!(s.route(magic) && s.route(flag) && s.route(version) && s.route(cred) && s.endofrecord(true) &&
          s.route_bytes(const_cast<char *>(body.data()), body.size()) && s.endofrecord(true)))
        return -1;
    s.decode();
    int answer = -1;
    if (!s.route(answer)) return -1;
    return answer;
}

class CvqRunningPool {
  public:
    // Empty when the pool holds the running step `step_id`; the reason
    // otherwise.
    std::string start(const std::string &step_id) {
        std::string why = pool.startMunge();
        if (!why.empty()) return why;
        pool.writeConfig(
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\nNEGOTIATOR_MIN_CYCLE_DELAY = 1\n"
            "NEGOTIATOR_MAX_CYCLE_DELAY = 2\n"
            "SCHEDULER_TYPE = CV_DEFAULT\nMACHPRIO = 100 - LoadAvg\nSCHEDD_STREAM_PORT = " +
                std::to_string(fake.port) + "\n",
            "batch: type = class\n");
        Daemon &cm =
            pool.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog", {"-f", "-c", pool.dir + "/comm"});
        if (!Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT"))) return "the negotiator did not start";
        machine = loopback_peer_name(pool.host);
        CvRunpolicy *policy = new CvRunpolicy();
        policy->max_starters = 4;
        policy->set_start_text(string("TRUE"));
        policy->runclasses.push_back(CvRunclass(string("batch"), 4, 0));
        const std::string report = datum_body(machine_bytes(machine, Report(), policy));
        if (send_daemon_request(pool.port("NEGOTIATOR_COLLECTOR_PORT"), CV_KIND_STARTD, 20,
                                CV_PROTOCOL_VERSION, report) < -1 ||
            !Pool::waitLog(cm, "Count of available servers is 1\n"))
            return "the machine was not taken";
        const std::string job_id = step_id.substr(0, step_id.rfind('.'));
        std::string body = job_bytes(job_id, {step_id}, "batch", 1, "root") + end_marker();
        MachineQueue *queue = new MachineStreamQueue(nullptr, pool.port("NEGOTIATOR_STREAM_PORT"));
        queue->setHost("127.0.0.1");
        auto reply = std::make_shared<Reply>();
        queue->enQueue(new JobNewOut(body, reply));
        {
            std::unique_lock<std::mutex> g(reply->m);
            reply->cv.wait_for(g, std::chrono::seconds(10), [&] { return reply->done; });
        }
        queue->shutdown();
        queue->rel_ref("test");
        if (reply->value != 1) return "the job was not taken";
        std::vector<FakeSchedd::Order> got = fake.waitOrders(1);
        if (got.empty() || got[0].code != 3 || got[0].step_id != step_id) return "no start order";
        // JobStarted as a job queue daemon of protocol 5 reports it (no
        // dispatch time follows the step id).
        std::string started = xdr_bytes([&](CvStream &s) {
            string id(step_id.c_str());
            return s.route(id) != 0;
        });
        send_daemon_request(pool.port("NEGOTIATOR_STREAM_PORT"), CV_KIND_SCHEDD, 9, 5, started);
        if (!Pool::waitLog(
                cm, "CV: Step " + step_id + ": state change PENDING(old)->STARTING(cur)->RUNNING(new)\n") &&
            !Pool::waitLog(cm, "->RUNNING(new)\n", 1000))
            return "the step was not reported running";
        return "";
    }

    Pool pool;
    FakeSchedd fake;
    std::string machine;
};

}  // namespace pool

#endif
