// A step's status queued for its job queue daemon or up its tree is sent
// later, on the queue's thread, while the step's starter may already report
// again: the queued report keeps the dispatch usage it was made with, and
// the step's next report (decoded into the step's own usage record) never
// changes, or frees, what the queued one sends. The reports of several
// steps go to the job queue daemon side by side, each step's on one lane.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Status.h"
#include "cvapi/process/CvMungeDaemon.h"
#include "cvapi/threads/Thread.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvMemStream.h"
#include "startd/core/Startd.h"
#include "startd/hier/FanIn.h"
#include "startd/step/StartdStep.h"
#include "startd/tx/StartdTransactions.h"

namespace {

// The step's status with a usage record of one event.
struct StepStatus {
    StepStatus() {
        DispatchUsage *u = new DispatchUsage();
        u->update_event(1, "started", 100);
        status.state(Status::RUNNING);
        status.dispatchUsage(u);
    }
    // The starter's next report, as the status update decodes it into the
    // step's record: the events are replaced.
    void nextReport() {
        DispatchUsage *read = new DispatchUsage();
        read->update_event(1, "started", 100);
        read->update_event(1, "completed", 200);
        read->assign(*status.dispatchUsage());
        delete read;
    }
    Status status;
};

int events_of(const Status &s) { return s.dispatchUsage() != nullptr ? s.dispatchUsage()->eventCount() : -1; }

TEST(StatusReports, AStatusQueuedUpTheTreeKeepsItsOwnUsage) {
    StepStatus step;
    HierarchicalStatusOutboundTransaction::Entry e;
    e.append(string("m1"), step.status);
    step.nextReport();
    ASSERT_EQ(events_of(step.status), 2);
    ASSERT_EQ(e.list.count(), 1);
    const Status &queued = *e.list.at(0).status;
    EXPECT_NE(queued.dispatchUsage(), step.status.dispatchUsage());
    EXPECT_EQ(events_of(queued), 1);
}

TEST(StatusReports, AStatusQueuedForTheJobQueueDaemonSendsTheUsageItWasMadeWith) {
    StepStatus step;
    SendStatusOutboundTransaction *tx =
        new SendStatusOutboundTransaction(string("h.1.0"), 1700000000, &step.status, 0);
    tx->get_ref("test");
    step.nextReport();
    ASSERT_EQ(events_of(step.status), 2);
    // What the transaction writes: the step id, the dispatch time, the
    // status (the acknowledgement it then reads is not there).
    CvMemStream out;
    tx->executeCommand(&out);
    const unsigned flag = tx->routeFlag();
    tx->rel_ref("test");
    CvMemStream in(out.data(), out.size());
    in.decode();
    in.set_route_flag(flag);
    string id;
    int dispatched = 0;
    ASSERT_TRUE(in.route(id) && in.route(dispatched));
    EXPECT_EQ(std::string(id.chars()), "h.1.0");
    Element *e = nullptr;
    ASSERT_TRUE(Element::route_decode(in, e));
    Status *sent = dynamic_cast<Status *>(e);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(events_of(*sent), 1);
    Element::free_decoded(e);
}

// The lane every report of a step takes: a step that reports up a tree of
// execution daemons shares lane 0 with the tree's collections; any other
// step (also the top node of a start with no children, as every step of one
// machine starts) takes the lane of its id.
TEST(StatusReports, AStepsReportsTakeTheLaneOfItsIdUnlessItReportsUpATree) {
    struct Case {
        int level, children;
        const char *parent;
        bool byId;
    } cases[] = {{-1, 0, "", true}, {0, 0, "", true},          {0, 0, "schedd.host", true},
                 {0, 3, "", false}, {1, 0, "top.node", false}, {2, 2, "mid.node", false}};
    for (const Case &c : cases) {
        StartdStep *step = new StartdStep(0);
        step->set_id(string("node.17.0"));
        step->hierLevel = c.level;
        step->childCount = c.children;
        step->parentName = c.parent;
        EXPECT_EQ(step->scheddLane(), c.byId ? Startd::scheddLane(step->id()) : 0)
            << c.level << " " << c.children << " " << c.parent;
        delete step;
    }
    // The ids of a run spread over every lane, one id always on one.
    std::vector<int> used(Startd::SCHEDD_LANES, 0);
    for (int j = 1; j <= 64; ++j) {
        const string id = string("node.") + string(j) + ".0";
        const int lane = Startd::scheddLane(id);
        ASSERT_GE(lane, 0);
        ASSERT_LT(lane, int(Startd::SCHEDD_LANES));
        EXPECT_EQ(Startd::scheddLane(id), lane);
        used[size_t(lane)] = 1;
    }
    for (int k = 0; k < Startd::SCHEDD_LANES; ++k) EXPECT_TRUE(used[size_t(k)]) << "lane " << k;
}

// A report that writes one record and waits for an answer that a stalled
// job queue daemon never sends; dropped when the connection ends.
class WaitingReport : public OutboundTransAction {
  public:
    WaitingReport() : OutboundTransAction(63, STREAM) {}
    int do_command() override {
        CvStream &s = *getStream();
        s.encode();
        int v = 1, r = 0;
        if (!s.route(v) || !s.endofrecord(true)) return 0;
        s.decode();
        if (!s.route(r)) setStatus(0);
        return status();
    }
    int reInit(int) override { return REINIT_DROP; }
};

// A job queue daemon that takes connections and never answers: the
// connections it has seen bytes on.
struct StalledScheddPort {
    StalledScheddPort() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) == 0 && listen(fd, 16) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~StalledScheddPort() {
        for (int c : conns) close(c);
        close(fd);
    }
    // Waits up to `ms` for `n` connections that each sent something.
    bool waitForTalking(size_t n, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (talking() < n && std::chrono::steady_clock::now() < end) {
            std::vector<pollfd> p(1, pollfd{fd, POLLIN, 0});
            for (int c : conns) p.push_back(pollfd{c, POLLIN, 0});
            if (poll(p.data(), p.size(), 20) <= 0) continue;
            if (p[0].revents & POLLIN) {
                const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    conns.push_back(c);
                    spoke.push_back(0);
                }
            }
            for (size_t i = 1; i < p.size(); ++i) {
                char b[4096];
                if ((p[i].revents & POLLIN) && recv(p[i].fd, b, sizeof b, MSG_DONTWAIT) > 0) spoke[i - 1] = 1;
            }
        }
        return talking() >= n;
    }
    size_t talking() const {
        size_t n = 0;
        for (int s : spoke) n += s;
        return n;
    }
    int fd = -1, port = 0;
    std::vector<int> conns, spoke;
};

// A stalled report of one step holds back the later reports of that step
// only: another step's report, on its own lane, reaches the daemon while
// the first still waits for its answer.
TEST(StatusReports, AStepsReportGoesOnWhileAnotherStepsReportWaitsForItsAnswer) {
    // The queues' senders take the daemon-wide control as the daemon's
    // threads do: this thread holds none (an earlier test's transaction
    // may have left it here).
    Thread::loseControl();
    char t[] = "/tmp/cvlanesXXXXXX";
    const std::string dir = mkdtemp(t);
    CvMungeDaemon munge;
    if (munge.start(dir.c_str()) != 0) GTEST_SKIP() << munge.error().chars();
    {
        StalledScheddPort schedd;
        ASSERT_GT(schedd.port, 0);
        const std::string conf = dir + "/corv.conf";
        std::ofstream(conf) << "ADMIN_FILE = corv.admin\nLOG = " << dir
                            << "\nSCHEDD_STATUS_PORT = " << schedd.port << "\n";
        std::ofstream(dir + "/corv.admin") << "default: type = class\ndefault: type = user\ndefault: type "
                                              "= group\ndefault: type = machine\n";
        string why;
        ASSERT_EQ(CvConfigTree::read(conf.c_str(), &why), 0) << why.chars();
        Startd daemon(1);
        // Two steps on different lanes.
        const string first("node.1.0");
        string second;
        for (int j = 2; second.empty(); ++j) {
            const string id = string("node.") + string(j) + ".0";
            if (Startd::scheddLane(id) != Startd::scheddLane(first)) second = id;
        }
        ASSERT_EQ(daemon.queueSchedd("127.0.0.1", new WaitingReport(), nullptr, Startd::scheddLane(first)),
                  1);
        ASSERT_TRUE(schedd.waitForTalking(1, 10000));
        // The first step's next report waits behind its first.
        ASSERT_EQ(daemon.queueSchedd("127.0.0.1", new WaitingReport(), nullptr, Startd::scheddLane(first)),
                  1);
        ASSERT_EQ(daemon.queueSchedd("127.0.0.1", new WaitingReport(), nullptr, Startd::scheddLane(second)),
                  1);
        EXPECT_TRUE(schedd.waitForTalking(2, 10000)) << "the second step's report waited behind the first's";
        EXPECT_EQ(schedd.conns.size(), 2u);
    }
    munge.stop();
    if (std::system(("rm -rf " + dir).c_str()) != 0) {
    }
}

}  // namespace
