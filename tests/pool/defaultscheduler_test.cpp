// The default scheduler of a running Corv_negotiator over real sockets: an
// execution daemon's report (StartdInfo, 20) offers the test host with its
// run policy, a job queue daemon sends a job (JobNew, 7), and the job queue
// daemon (this test process, listening on its stream port) receives the
// start orders (JobStart, 3), acknowledges them, and the negotiator logs the
// step's change to Starting. A serial step starts on its machine; a
// parallel step of minimum 1 and maximum 2 on the one machine holds it and
// starts from the minimum queue in a cycle that finds nothing else to do.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NegotiatorPeers.h"
#include "NegotiatorPoolTest.h"
#include "PoolHarness.h"
#include "PoolPeers.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Node.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CommandDriver.h"
#include "cvapi/process/CommandTable.h"
#include "cvapi/process/CvAuth.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/CvSocket.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/ListenInfo.h"

namespace {

using pool::loopback_peer_name;
using pool::xdr_bytes;

// ---- the job queue daemon's side: start orders received --------------------

struct Orders {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> step_ids;
};

Orders &orders() {
    static Orders o;
    return o;
}

// JobStart as a job queue daemon serves it: the step id, the rest of the
// body (the step) skipped, ack 1.
class JobStartInbound : public InboundTransAction {
  public:
    JobStartInbound(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override {
        CvStream &s = *getStream();
        string id;
        if (!s.route(id)) return 0;
        s.skiprecord();
        s.encode();
        int ack = 1;
        if (!s.route(ack) || !s.endofrecord(true)) return 0;
        std::lock_guard<std::mutex> g(orders().m);
        orders().step_ids.push_back(id.chars());
        orders().cv.notify_all();
        return 1;
    }
};

class FakeSchedd : public CvNetProcess {
  public:
    FakeSchedd() : CvNetProcess(1) {}
    // The listener reads `info` until it is stopped: here, before the
    // member goes and the base's destructor stops whatever is left.
    ~FakeSchedd() override { stopListener(&info); }
    void set_sigs() override {}
    int serve(int port) {
        static char arg0[] = "fakeschedd";
        static char *argv[] = {arg0, nullptr};
        initCommandTable();
        CvNetProcess::initialize(1, argv);
        commandTable()->setEntry(3, "JobStart", &CommandDriver<JobStartInbound>::run);
        info.port = port;
        return startStreamConnectionThread(&info);
    }
    InetListenInfo info;
};

// ---- what the job queue daemon sends: JobNew -------------------------------

using pool::job_new_body;

// ---- what the execution daemon sends: StartdInfo ---------------------------

std::string startd_body(const std::string &name) {
    CvRunpolicy *policy = new CvRunpolicy();
    policy->max_starters = 4;
    policy->set_start_text(string("TRUE"));
    policy->runclasses.push_back(CvRunclass(string("batch"), 4, 0));
    return pool::datum_body(pool::machine_bytes(name, pool::Report(), policy));
}

// One report on the collector port as an execution daemon sends it.
bool send_report(int port, int code, const std::string &body) {
    string err;
    int fd = cv_connect_inet("127.0.0.1", port, SOCK_STREAM, 5000, &err);
    if (fd < 0) return false;
    CvConnStream s(new FileDesc(fd));
    s.set_timeout(15000);
    s.encode();
    unsigned magic = CV_CODE_RECORD_MAGIC;
    unsigned flag = (static_cast<unsigned>(CV_KIND_STARTD) << 28) |
                    (static_cast<unsigned>(CV_KIND_CM) << 24) | static_cast<unsigned>(code);
    int version = CV_PROTOCOL_VERSION;
    string cred;
    if (cv_munge_encode(cred, port, &err) != CV_AUTH_OK) return false;
    return s.route(magic) && s.route(flag) && s.route(version) && s.route(cred) && s.endofrecord(true) &&
           s.route_bytes(const_cast<char *>(body.data()), body.size()) && s.endofrecord(true);
}

class DefaultSchedulerPool : public pool::NegotiatorPoolTest {
  protected:
    // Waits until the job queue daemon has received `n` start orders.
    bool waitOrders(size_t n, int seconds = 15) {
        std::unique_lock<std::mutex> g(orders().m);
        return orders().cv.wait_for(g, std::chrono::seconds(seconds),
                                    [&] { return orders().step_ids.size() >= n; });
    }

    int send_job(const std::string &body) { return sendJobNew(body); }

    // The test's job queue daemon listening, and the negotiator started
    // under the default scheduler with these cycle delays and extra debug
    // flags.
    pool::Daemon &startNegotiator(const std::string &debug, int min_delay, int max_delay) {
        const int schedd_port = pool::free_port();
        EXPECT_EQ(schedd.serve(schedd_port), schedd_port);
        pool.writeConfig(
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE " + debug + "\nNEGOTIATOR_MIN_CYCLE_DELAY = " +
                std::to_string(min_delay) + "\nNEGOTIATOR_MAX_CYCLE_DELAY = " + std::to_string(max_delay) +
                "\nSCHEDULER_TYPE = CV_DEFAULT\nMACHPRIO = 100 - LoadAvg\nSCHEDD_STREAM_PORT = " +
                std::to_string(schedd_port) + "\n",
            "batch: type = class\n");
        pool::Daemon &d =
            pool.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog", {"-f", "-c", pool.dir + "/comm"});
        EXPECT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
        return d;
    }

    FakeSchedd schedd;
};

TEST_F(DefaultSchedulerPool, TheJobQueueDaemonReceivesTheStartOrdersOfASerialAndAHeldParallelStep) {
    pool::Daemon &d = startNegotiator("D_PROC", 1, 2);
    ASSERT_TRUE(pool::Pool::waitLog(d, "The Hold_and_Defer scheduler will be used.\n"));
    const std::string peer = loopback_peer_name(pool.host);
    ASSERT_TRUE(send_report(pool.port("NEGOTIATOR_COLLECTOR_PORT"), 20, startd_body(peer)));
    ASSERT_TRUE(pool::Pool::waitLog(d, "Count of available servers is 1\n"));

    ASSERT_EQ(send_job(job_new_body("client.1", {{"client.1.0", 1, 1}, {"client.1.1", 1, 2}})), 1);

    ASSERT_TRUE(waitOrders(2)) << "start orders received: " << orders().step_ids.size();
    {
        std::lock_guard<std::mutex> g(orders().m);
        std::vector<std::string> ids = orders().step_ids;
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<std::string>{"client.1.0", "client.1.1"}));
    }
    for (const std::string &line :
         {"Machine " + peer + " assigned to step client.1.0 as processor 1.\n",
          "Machine " + peer + " assigned to step client.1.1 as processor 1.\n",
          std::string("CV: Step client.1.0: state change IDLE(old)->PENDING(cur)->STARTING(new)\n"),
          std::string("CV: Step client.1.1: state change IDLE(old)->PENDING(cur)->STARTING(new)\n"),
          std::string("Do_negotiations time = ")})
        EXPECT_TRUE(pool::Pool::waitLog(d, line)) << line;

    // The parallel step held its one machine on the minimum queue and was
    // started by a cycle in which no machine found a candidate.
    const std::string log = pool::read_file(d.log);
    const size_t held = log.find("Machine " + peer + " assigned to step client.1.1 as processor 1.\n");
    const size_t started =
        log.find("CV: Step client.1.1: state change IDLE(old)->PENDING(cur)->STARTING(new)\n", held);
    ASSERT_NE(held, std::string::npos);
    EXPECT_NE(log.find("Machine " + peer + " already assigned to step client.1.1;", held), std::string::npos);
    EXPECT_NE(started, std::string::npos);
    EXPECT_TRUE(d.pid > 0 && waitpid(d.pid, nullptr, WNOHANG) == 0);
}

// A machine takes one step per cycle; a cycle that started one asks for
// the next at once. The first cycle that sees the job comes at the minimum
// delay (12 s) after the start-up pass; the four free starters then take
// four steps in cycles that follow it at once, not 12 s apart (which would
// take until 48 s).
TEST_F(DefaultSchedulerPool, ACycleThatStartedAStepRunsTheNextAtOnce) {
    pool::Daemon &d = startNegotiator("", 12, 24);
    ASSERT_TRUE(pool::Pool::waitLog(d, "The Hold_and_Defer scheduler will be used.\n"));
    const std::string peer = loopback_peer_name(pool.host);
    ASSERT_TRUE(send_report(pool.port("NEGOTIATOR_COLLECTOR_PORT"), 20, startd_body(peer)));
    ASSERT_EQ(send_job(job_new_body("client.2", {{"client.2.0", 1, 1},
                                                 {"client.2.1", 1, 1},
                                                 {"client.2.2", 1, 1},
                                                 {"client.2.3", 1, 1},
                                                 {"client.2.4", 1, 1}})),
              1);
    ASSERT_TRUE(waitOrders(4, 36)) << "start orders received: " << orders().step_ids.size();
    const std::string log = pool::read_file(d.log);
    for (int i = 0; i < 4; ++i) {
        const std::string id = "client.2." + std::to_string(i);
        EXPECT_NE(log.find("Machine " + peer + " assigned to step " + id + " as processor 1.\n"),
                  std::string::npos)
            << id;
    }
    // One step per cycle, each cycle asking for the next.
    size_t asks = 0;
    for (size_t at = log.find("cm::do_negotiations requests NEGOTIATOR CYCLE"); at != std::string::npos;
         at = log.find("cm::do_negotiations requests NEGOTIATOR CYCLE", at + 1))
        ++asks;
    EXPECT_GE(asks, 4u);
    // The fifth finds the machine busy.
    EXPECT_TRUE(pool::Pool::waitLog(d, "Machine " + peer + " is busy: steps_running(real, virt)=(4, 4)"));
}

}  // namespace
