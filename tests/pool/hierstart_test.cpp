// A step on seven execution daemons started through their tree: Corv_schedd
// takes the start order (3) from a central manager played by the test,
// sends it down the tree of seven Corv_startd (127.0.0.2 .. 127.0.0.8, fan-out
// 2), each starts a stand-in starter, and the statuses come back up the tree
// as one list per state change (158) until the step runs: one InitiateExec
// (64) to machine 0 and one "started" (9) to the central manager. A daemon
// that is down when the order comes makes the step be rejected naming it;
// a child that never reports makes its parent send what it has after the
// stalled-collection time; a top node restarted after the step ended asks
// its children for their statuses again.
//
// A parallel SavoPlex step on three of them, with a vipserver (cvvipserver)
// for each of its two networks: its first start takes an address of each
// network for every machine and one for its KYV process, and copies the VIP
// file into the owner's checkpoint directory as the owner; vacated it gives
// them back and started again from its checkpoint it takes the same ones;
// removed it gives them back.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CmPeer.h"
#include "tests/support/DaemonConnection.h"
#include "tests/support/PeerListener.h"
#include "ScheddPool.h"
#include "StartdPool.h"
#include "StartdTree.h"
#include "tests/support/SubmitClient.h"
#include "../TestUser.h"
#include "tests/support/VipServers.h"
#include "RoadPool.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/model/Step.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

const int kMachines = 7;

std::string standin() { return std::string(CV_BINARY_DIR) + "/tests/cv_standin_starter"; }

using pool::count_of;

class HierStartPool : public ::testing::Test {
  public:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        // 127.0.0.2 must be usable as a source address (loopback 127/8).
        if (!pool::StartdTree::addressUsable("127.0.0.2"))
            GTEST_SKIP() << "127.0.0.2 cannot be bound on this host";
        chmod(pool.dir.c_str(), 0711);
        collector.reset(new pool::FakePeer(pool.port("NEGOTIATOR_COLLECTOR_PORT")));
        negotiator.reset(
            new pool::PeerListener(pool.port("NEGOTIATOR_STREAM_PORT"), [this](int code, CvConnStream &s) {
                string id, machine;
                int dispatched = 0;
                if (code == 9 || code == 11) s.route(id);
                // A rejection names the machine that rejected the step.
                if (code == 11 && s.route(dispatched)) s.route(machine);
                s.skiprecord();
                {
                    std::lock_guard<std::mutex> g(m);
                    got.emplace_back(code, id.chars());
                    if (code == 11) rejectedBy.emplace_back(id.chars(), machine.chars());
                }
                s.encode();
                int one = 1;
                return s.route(one) && s.endofrecord(true);
            }));
        startd_port = pool::free_port();
        pool.writeScheddConfig(
            "SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD D_HIERARCHICAL D_PERF\n"
            "STARTD_DEBUG = D_STARTD D_FULLDEBUG D_HIERARCHICAL D_PERF\n"
            "POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 30\nHIERARCHICAL_FANOUT = 2\n"
            "HIERARCHICAL_TIMEOUT = 5\nSTARTD_STREAM_PORT = " +
            std::to_string(startd_port) + "\n" + extraConfig());
    }

    // Added to the configuration.
    virtual std::string extraConfig() { return ""; }

    // The job queue daemon, and the tree's daemons with their scripts.
    void startAll(const std::string &script, const std::vector<std::string> &scripts = {},
                  const std::vector<std::pair<std::string, std::string>> &env = {}) {
        schedd = pool.startSchedd("schedd", true, {"-f", "-c", pool.dir + "/comm"});
        ASSERT_NE(schedd, nullptr);
        tree.reset(new pool::StartdTree(pool, machines, startd_port));
        tree->start(standin(), script, scripts, env);
        for (int i = 0; i < machines; ++i) ASSERT_TRUE(tree->waitListening(i)) << pool::StartdTree::name(i);
        // The central manager releases the daemon's queues to it.
        ASSERT_TRUE(pool::Pool::waitLog(*schedd, "init_wakeup_timers:"));
        pool::DaemonConnection c(pool.scheddPort(), CV_PROTOCOL_VERSION, CV_KIND_CM);
        ASSERT_TRUE(c.send(118, "") && c.send(0, ""));
    }

    // Submits a job of one step and orders it started on every machine:
    // the step id, and the answer to the order in `answer`. `o` shapes the
    // job, `body` makes the order's body for the step id and machines.
    std::string submitAndStart(
        int &answer, std::shared_ptr<submit::Outcome> o = nullptr,
        std::function<std::string(const std::string &, const std::vector<std::string> &)> body = nullptr) {
        o = submit::submit_job_direct(pool.scheddPort(), jobSteps, o ? o->owner_claim : "", false, o);
        EXPECT_EQ(o->arrived, 1) << o->error_text;
        const std::string id = o->host + "." + std::to_string(o->jobid) + ".0";
        std::vector<std::string> names;
        for (int i = 0; i < machines; ++i) names.push_back(pool::StartdTree::name(i));
        pool::DaemonConnection c(pool.scheddPort(), CV_PROTOCOL_VERSION, CV_KIND_CM);
        answer = -100;
        EXPECT_TRUE(c.send(3, body ? body(id, names) : pool::start_order_body(id, names)));
        EXPECT_TRUE(c.readInt(answer));
        c.send(0, "");
        return id;
    }

    // Sends SIGUSR1 to machine i's stand-in of the step: its next pause
    // ends. False when the stand-in has not started.
    bool wakeStandin(int i, const std::string &id) {
        const std::string log = tree->standinLog(i, id);
        const size_t p = log.find("started ");
        return p != std::string::npos && kill(atoi(log.c_str() + p + 8), SIGUSR1) == 0;
    }

    int negotiatorGot(int code) {
        std::lock_guard<std::mutex> g(m);
        return int(std::count_if(got.begin(), got.end(),
                                 [&](const std::pair<int, std::string> &p) { return p.first == code; }));
    }
    std::string scheddLog() { return pool::read_file(schedd->log); }

    // Sends the central manager's terminate order (133) of `type` (0
    // remove, 1 vacate) for the step.
    int terminate(const std::string &id, int type = 0) {
        pool::DaemonConnection c(pool.scheddPort(), CV_PROTOCOL_VERSION, CV_KIND_CM);
        int answer = -100;
        EXPECT_TRUE(c.send(133, pool::order_body(id, "root", &type)));
        c.readInt(answer);
        c.send(0, "");
        return answer;
    }

    int machines = kMachines;  // the tree's size
    int jobSteps = 1;          // the submitted job's (the first is started)
    pool::ScheddPool pool;
    // What the played negotiator took: declared before it, so that they
    // outlive its connection threads.
    std::mutex m;
    std::vector<std::pair<int, std::string>> got;
    std::vector<std::pair<std::string, std::string>> rejectedBy;  // (step, machine) of each 11
    std::unique_ptr<pool::FakePeer> collector;
    std::unique_ptr<pool::PeerListener> negotiator;
    std::unique_ptr<pool::StartdTree> tree;
    pool::Daemon *schedd = nullptr;
    int startd_port = 0;
};

TEST_F(HierStartPool, TheOrderGoesDownTheTreeAndTheStatusesComeBackUpToRunning) {
    // The tasks run once InitiateExec came to machine 0: the test then
    // signals every stand-in (as a parallel step's master starts its
    // tasks), so that each state change comes up as one list.
    startAll("fetch\nreport 2\npause\nreport 4\npause\n");
    int answer = 0;
    const std::string id = submitAndStart(answer);
    EXPECT_EQ(answer, 1);
    // Each node has the order from the parent the layout gives.
    const char *parent[kMachines] = {"",          "127.0.0.2", "127.0.0.2", "127.0.0.3",
                                     "127.0.0.4", "127.0.0.3", "127.0.0.4"};
    for (int i = 0; i < kMachines; ++i) {
        EXPECT_TRUE(pool::Pool::waitLog(tree->daemon(i), std::string("The Step is received from node (") +
                                                             parent[i] + ") Hierarchically."))
            << pool::StartdTree::name(i);
        EXPECT_TRUE(tree->waitStandin(i, id, "started")) << pool::StartdTree::name(i);
    }
    EXPECT_TRUE(pool::Pool::waitLog(tree->daemon(0), "The Job is sent to  (2) children  Hierarchically."));
    EXPECT_TRUE(pool::Pool::waitLog(tree->daemon(3), "The Job is sent to  (0) children  Hierarchically."));
    // Every machine ready, in one list: exactly one InitiateExec, to
    // machine 0; then Running and the central manager told once.
    EXPECT_TRUE(pool::Pool::waitLog(*schedd, "InitiateExecOutbound sent to Startd on 127.0.0.2", 20000));
    EXPECT_TRUE(tree->waitStandin(0, id, "order 64"));
    for (int i = 0; i < kMachines; ++i) {
        const std::string log = tree->standinLog(i, id);
        size_t p = log.find("started ");
        ASSERT_NE(p, std::string::npos);
        kill(atoi(log.c_str() + p + 8), SIGUSR1);
    }
    EXPECT_TRUE(
        pool::Pool::waitLog(*schedd, "state change PENDING(old)->STARTING(cur)->RUNNING(new)", 20000) ||
        pool::Pool::waitLog(*schedd, "->RUNNING(new)", 20000));
    for (int i = 0; i < 100 && negotiatorGot(9) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(negotiatorGot(9), 1);
    const std::string log = scheddLog();
    EXPECT_EQ(count_of(log, "InitiateExecOutbound sent to Startd on"), 1);
    for (int i = 1; i < kMachines; ++i)
        EXPECT_EQ(count_of(tree->standinLog(i, id), "order 64"), 0) << pool::StartdTree::name(i);
    // The ready statuses came as one list of all seven machines from the
    // top node.
    EXPECT_EQ(count_of(log, "H_STATUS_UPDATE: Step " + id + " receiving status READY from Startd on machine"),
              kMachines);
    EXPECT_GE(count_of(log, "@@@ HierarchicalStatusCmd stepid " + id), 1);
    EXPECT_EQ(count_of(log, "STATUS_UPDATE: Step " + id + " receiving status") -
                  count_of(log, "H_STATUS_UPDATE: Step " + id + " receiving status"),
              0);
}

TEST_F(HierStartPool, ADaemonDownBeforeTheOrderRejectsTheStepNamingIt) {
    // The vacate orders of the rejection overtake the start order on some
    // machines; a node whose collection then misses a child's report sends
    // what it has after the stalled-collection time (30 s divided by 10
    // here).
    startAll("fetch\nreport 2\npause\n", {}, {{"CV_TEST_TIMER_DIVISOR", "10"}});
    // Machine 1 (127.0.0.3, the parent of 3 and 5) goes away.
    pool::Daemon &gone = tree->daemon(1);
    kill(gone.pid, SIGKILL);
    waitpid(gone.pid, nullptr, 0);
    gone.pid = -1;
    int answer = 0;
    const std::string id = submitAndStart(answer);
    EXPECT_EQ(answer, 1);
    EXPECT_TRUE(pool::Pool::waitLog(*schedd,
                                    "The Step (" + id +
                                        ") is being rejected due to error(the node could not "
                                        "be reached) on node (127.0.0.3).",
                                    20000));
    // The machines below it never had the order.
    for (int i : {3, 5}) EXPECT_EQ(tree->standinLog(i, id), "") << pool::StartdTree::name(i);
    EXPECT_TRUE(pool::Pool::waitLog(*schedd, "->REJECT_PENDING(new)", 10000));
    // The machines that had the order are vacated, those below the gone
    // one never held the step: it returns to Idle, and the negotiator
    // hears once that 127.0.0.3 rejected it.
    EXPECT_TRUE(pool::Pool::waitLog(*schedd, "REJECT_PENDING(cur)->IDLE(new)", 20000));
    for (int i = 0; i < 100 && negotiatorGot(11) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(rejectedBy.size(), 1u);
    EXPECT_EQ(rejectedBy[0].first, id);
    EXPECT_EQ(rejectedBy[0].second, "127.0.0.3");
}

TEST_F(HierStartPool, AChildThatNeverReportsIsForcedUpAfterTheStalledTime) {
    // Machine 3 (127.0.0.5, a child of 127.0.0.3) never reports; its
    // parent's stalled-collection time is shortened for the test (30 s
    // divided by 10).
    std::vector<std::string> scripts(kMachines);
    scripts[3] = "fetch\npause\n";
    startAll("fetch\nreport 2\npause\n", scripts, {{"CV_TEST_TIMER_DIVISOR", "10"}});
    int answer = 0;
    const std::string id = submitAndStart(answer);
    EXPECT_EQ(answer, 1);
    EXPECT_TRUE(pool::Pool::waitLog(
        tree->daemon(1), "Some child failed to update Hierarchical Status. Forcing Hierarchical update " + id,
        20000));
    // The partial list goes straight to the job queue daemon: machine 1
    // and 5 ready, machine 3 still pending.
    EXPECT_TRUE(
        pool::Pool::waitLog(*schedd, "receiving status READY from Startd on machine 127.0.0.7", 20000));
    EXPECT_EQ(count_of(scheddLog(), "receiving status READY from Startd on machine 127.0.0.5"), 0);
}

// A leaf of a running step is suspended on its own (its starter reports
// SUSPENDED, as the run policy's suspend makes it): nothing in the tree
// waits for that status, so it goes straight to the job queue daemon and
// no collection opens for it on the parent, which would hold it until the
// stalled-collection time (30 s here).
TEST_F(HierStartPool, ALeafsOwnSuspensionGoesStraightToTheJobQueueDaemon) {
    machines = 3;
    std::vector<std::string> scripts(machines);
    scripts[2] = "fetch\nreport 2\npause\nreport 4\npause\nreport 5\npause\n";
    startAll("fetch\nreport 2\npause\nreport 4\npause\n", scripts);
    int answer = 0;
    const std::string id = submitAndStart(answer);
    ASSERT_EQ(answer, 1);
    ASSERT_TRUE(tree->waitStandin(0, id, "order 64", 30000));
    auto signal = [&](int i) { ASSERT_TRUE(wakeStandin(i, id)) << pool::StartdTree::name(i); };
    for (int i = 0; i < machines; ++i) signal(i);
    const std::string running =
        "H_STATUS_UPDATE: Step " + id + " receiving status RUNNING from Startd on machine ";
    for (int i = 0; i < 400 && count_of(scheddLog(), running) < machines; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(count_of(scheddLog(), running), machines) << scheddLog();
    signal(2);
    const std::string direct = " STATUS_UPDATE: Step " + id +
                               " receiving status SUSPENDED from Startd on machine " +
                               pool::StartdTree::name(2) + ".";
    EXPECT_TRUE(pool::Pool::waitLog(*schedd, direct, 10000)) << scheddLog();
    EXPECT_EQ(count_of(scheddLog(), "H_STATUS_UPDATE: Step " + id + " receiving status SUSPENDED"), 0);
    const std::string top = pool::read_file(tree->daemon(0).log);
    // The leaf reported up twice: ready and running.
    EXPECT_EQ(count_of(top, "H_STATUS_RECEIVE: Status update from node (" + pool::StartdTree::name(2) +
                                ") is received for step  " + id + "."),
              2)
        << top;
    EXPECT_EQ(top.find("Some child failed to update Hierarchical Status"), std::string::npos) << top;
}

// The top node of a running step on three machines is killed while its
// collection of the ready statuses waits for one child; started again, it
// finds its starter still running and, its collection having been open,
// asks its children for their statuses again: the collection is built
// anew, its own status with the children's answers, and goes up without
// waiting for the stalled-collection time.
TEST_F(HierStartPool, ARestartedNodeWithAnOpenCollectionAsksItsChildrenAgain) {
    machines = 3;
    std::vector<std::string> scripts(machines);
    scripts[2] = "fetch\npause\n";
    startAll("fetch\nreport 2\npause\n", scripts);
    int answer = 0;
    const std::string id = submitAndStart(answer);
    ASSERT_EQ(answer, 1);
    pool::Daemon &top = tree->daemon(0);
    const std::string from1 = "H_STATUS_RECEIVE: Status update from node (" + pool::StartdTree::name(1) +
                              ") is received for step  " + id + ".";
    ASSERT_TRUE(pool::Pool::waitLog(top, from1, 20000));
    ASSERT_TRUE(tree->waitStandin(2, id, "fetch 1", 20000));
    kill(top.pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(top));
    const size_t before = pool::read_file(top.log).size();
    tree->restart(0);
    ASSERT_TRUE(tree->waitListening(0));
    pool::Daemon &again = tree->daemon(0);
    EXPECT_TRUE(pool::Pool::waitLog(again, "still runs; asking it for the step's status", 10000, before));
    for (int i = 1; i < machines; ++i)
        EXPECT_TRUE(pool::Pool::waitLog(
            again, "The child (" + pool::StartdTree::name(i) + ") is added to destination list.", 10000,
            before))
            << pool::StartdTree::name(i);
    EXPECT_TRUE(pool::Pool::waitLog(again, "H_STATUS_SEND: Status update to schedd (", 20000, before))
        << pool::read_file(again.log).substr(before);
    const std::string log = pool::read_file(again.log).substr(before);
    EXPECT_EQ(count_of(log, "Some child failed to update Hierarchical Status"), 0) << log;
}

// The top node's starter reports before it has fetched its job (its step
// carries no dispatch time): the top node's step keeps the dispatch time
// of its order, so that its child's report, which carries it, is still
// taken into the collection rather than refused and the collection left
// to stall.
TEST_F(HierStartPool, AStarterThatReportsBeforeItHasItsJobLeavesTheDispatchTimeOfItsStep) {
    machines = 2;
    std::vector<std::string> scripts(machines);
    scripts[0] = "report 4\npause\n";
    startAll("fetch\npause\n", scripts);
    int answer = 0;
    const std::string id = submitAndStart(answer);
    ASSERT_EQ(answer, 1);
    ASSERT_TRUE(tree->waitStandin(0, id, "report 4 answer 1", 30000)) << tree->standinLog(0, id);
    ASSERT_TRUE(tree->waitStandin(1, id, "fetch 1", 30000)) << tree->standinLog(1, id);
    EXPECT_EQ(terminate(id), 1);
    // Both ends come up: the child's through the top node.
    const std::string removed =
        "H_STATUS_UPDATE: Step " + id + " receiving status REMOVED from Startd on machine ";
    EXPECT_TRUE(pool::Pool::waitLog(*schedd, removed + "127.0.0.3", 60000)) << scheddLog();
    EXPECT_TRUE(pool::Pool::waitLog(*schedd, removed + "127.0.0.2", 60000)) << scheddLog();
    const std::string top = pool::read_file(tree->daemon(0).log);
    EXPECT_NE(top.find("H_STATUS_RECEIVE: Status update from node (127.0.0.3) is received for step  " + id),
              std::string::npos)
        << top;
    EXPECT_EQ(top.find("does not match the step dispatch time"), std::string::npos) << top;
}

}  // namespace

// The master's machine (the top node) ends the step on its own: its end
// and its accounting go straight to the job queue daemon, which orders the
// others to complete; their ends, which the tree now waits for, and their
// accounting come up the tree. Every machine's accounting arrives once.
TEST_F(HierStartPool, AnEndedStepsAccountingReachesTheJobQueueDaemonOncePerMachine) {
    startAll("fetch\nreport 2\npause\nreport 4\npause\nreport 11\nexit 0\n");
    int answer = 0;
    const std::string id = submitAndStart(answer);
    EXPECT_EQ(answer, 1);
    for (int i = 0; i < kMachines; ++i)
        ASSERT_TRUE(tree->waitStandin(i, id, "started")) << pool::StartdTree::name(i);
    ASSERT_TRUE(tree->waitStandin(0, id, "order 64"));
    auto signal = [&](int i) { ASSERT_TRUE(wakeStandin(i, id)) << pool::StartdTree::name(i); };
    for (int i = 0; i < kMachines; ++i) signal(i);
    ASSERT_TRUE(pool::Pool::waitLog(*schedd, "->RUNNING(new)", 20000));
    const std::string running =
        "H_STATUS_UPDATE: Step " + id + " receiving status RUNNING from Startd on machine ";
    for (int i = 0; i < 400 && count_of(scheddLog(), running) < kMachines; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The master's machine ends the step; the others end on the complete
    // order that its end brings about.
    signal(0);
    for (int i = 1; i < kMachines; ++i)
        EXPECT_TRUE(tree->waitStandin(i, id, "complete", 30000)) << pool::StartdTree::name(i);
    // The master's own accounting came directly.
    EXPECT_TRUE(pool::Pool::waitLog(
        *schedd, "ACCT_UPDATE: Step " + id + " received usage from Startd for 127.0.0.2.", 20000));
    EXPECT_TRUE(pool::Pool::waitLog(*schedd, "@@@ HierarchicalAcctCmd stepid " + id, 20000));
    // The inner node 1 sends once it has its own and its children's,
    // whichever comes last.
    const pool::Daemon &inner = tree->daemon(1);
    EXPECT_TRUE(pool::Pool::waitLog(inner, "H_ACCT_SEND: Accounting update to parent Startd at"));
    const std::string innerLog = pool::read_file(inner.log);
    EXPECT_EQ(count_of(innerLog, "H_ACCT_RECEIVE: Accounting update is received from all children.") +
                  count_of(innerLog,
                           "H_ACCT_UPDATE: Accounting update from local node is received and from all "
                           "children is received."),
              1)
        << innerLog;
    EXPECT_EQ(count_of(innerLog, "H_ACCT_SEND: Accounting update to parent Startd at"), 1);
    // Each machine's usage once: the master's in its own update, the
    // others' in the lists of the top node's two subtrees.
    const std::string each = "H_ACCT_UPDATE: Step " + id + " received usage from Startd for ";
    for (int i = 0; i < 200 && count_of(scheddLog(), each) < kMachines - 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const std::string log = scheddLog();
    EXPECT_EQ(count_of(log, "@@@ AcctUpdate stepid " + id), 1);
    EXPECT_EQ(count_of(log, each), kMachines - 1);
    for (int i = 0; i < kMachines; ++i)
        EXPECT_EQ(count_of(log, "Step " + id + " received usage from Startd for " +
                                    pool::StartdTree::name(i) + "."),
                  1)
            << pool::StartdTree::name(i);
    // The top node's ended step had left its starter table: each list from
    // a child was looked for in the table of rebuilt steps next.
    const std::string top = pool::read_file(tree->daemon(0).log);
    const int missed =
        count_of(top, "H_ACCT_RECEIVE: Could not find corresponding StartdStep for " + id + ".");
    EXPECT_GE(missed, 1) << top;
    EXPECT_EQ(count_of(top, "H_ACCT_RECEIVE: Found StartdStep for " + id + " in reconstructed  Table.") +
                  count_of(top, "H_ACCT_RECEIVE: Could not find StartdStep for " + id +
                                    " in reconstructed  Table."),
              missed)
        << top;
}

namespace {

// The lists (each begun by a line holding `list` in the daemon's log, on
// the thread that takes it) that hold a line with `status`: how many.
int lists_holding(const std::string &log, const std::string &list, const std::string &status) {
    std::map<std::string, int> current;  // thread -> its list number
    std::set<std::pair<std::string, int>> holding;
    int lists = 0;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(at, end - at);
        at = end + 1;
        const size_t open = line.find('[');
        const size_t close = line.find(']', open == std::string::npos ? 0 : open);
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string thread = line.substr(open + 1, close - open - 1);
        if (line.find(list) != std::string::npos)
            current[thread] = ++lists;
        else if (line.find(status) != std::string::npos && current.count(thread))
            holding.insert({thread, current[thread]});
    }
    return static_cast<int>(holding.size());
}

// A kill of a running step on three machines (a top node and two
// children): the terminate order goes down the tree as one hierarchical
// kill, every starter gets SIGINT once, and the three REMOVED statuses come
// back to the job queue daemon as one list; also when the daemon of a
// child was killed and started again while the step ran (it rebuilt the
// step from its status file and its running starter).
void killThroughTheTree(HierStartPool &t, bool restarted) {
    // A child whose two reports fall into one collection reports no more:
    // the next collection goes up after the stalled-collection time (30 s
    // divided by 10 here).
    t.machines = 3;
    t.startAll("fetch\nreport 2\nreport 4\npause\n", {}, {{"CV_TEST_TIMER_DIVISOR", "10"}});
    if (::testing::Test::HasFatalFailure()) return;
    int answer = 0;
    const std::string id = t.submitAndStart(answer);
    ASSERT_EQ(answer, 1);
    ASSERT_TRUE(pool::Pool::waitLog(*t.schedd, "->RUNNING(new)", 20000)) << t.scheddLog();
    // The step is running on every machine before the kill: a machine whose
    // RUNNING is still on its way (a parent holds a second round of
    // statuses until all its nodes reported again, or its hold ends) would
    // report it after the kill, in a list of its own.
    const auto allRunning = [&] {
        const std::string log = t.scheddLog();
        for (int i = 0; i < t.machines; ++i)
            if (log.find("H_STATUS_UPDATE: Step " + id + " receiving status RUNNING from Startd on machine " +
                         pool::StartdTree::name(i) + ".") == std::string::npos)
                return false;
        return true;
    };
    for (int i = 0; i < 1200 && !allRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(allRunning()) << t.scheddLog();
    if (restarted) {
        kill(t.tree->daemon(2).pid, SIGKILL);
        ASSERT_TRUE(pool::Pool::waitExit(t.tree->daemon(2)));
        t.tree->restart(2);
        ASSERT_TRUE(t.tree->waitListening(2));
        ASSERT_TRUE(pool::Pool::waitLog(t.tree->daemon(2), "still runs; asking it for the step's status"))
            << pool::read_file(t.tree->daemon(2).log);
    }
    const std::string lists = "@@@ HierarchicalStatusCmd stepid " + id;
    EXPECT_EQ(t.terminate(id), 1);
    const std::string removed =
        "H_STATUS_UPDATE: Step " + id + " receiving status REMOVED from Startd on machine";
    for (int i = 0; i < 400 && count_of(t.scheddLog(), removed) < t.machines; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string log = t.scheddLog();
    EXPECT_EQ(count_of(log, removed), t.machines) << log;
    // The restarted daemon's report of its rebuilt step may still be on its
    // way at the kill (its parent, already ending the step, then sends it
    // straight to the job queue daemon): only the lists of the REMOVED
    // statuses count.
    EXPECT_EQ(lists_holding(log, lists, removed), 1) << "one list of the three machines";
    for (int i = 0; i < t.machines; ++i) {
        EXPECT_TRUE(
            pool::Pool::waitLog(t.tree->daemon(i), "H_KILL_JOB: Received remove order for step " + id))
            << pool::StartdTree::name(i);
        EXPECT_EQ(count_of(t.tree->standinLog(i, id), "signal 2"), 1) << pool::StartdTree::name(i);
    }
}

TEST_F(HierStartPool, AKillGoesDownTheTreeAndItsStatusesComeBackAsOneList) {
    killThroughTheTree(*this, false);
}

TEST_F(HierStartPool, AKillReachesAStepRebuiltAfterItsDaemonRestarted) { killThroughTheTree(*this, true); }

// The job queue daemon killed while a step runs on three machines verifies
// the step when it starts again: the verify order goes down the tree as one
// hierarchical order, every daemon reports its starter's status again, and
// the three statuses come back as one list.
TEST_F(HierStartPool, AVerifyAfterTheJobQueueDaemonRestartedGoesDownTheTree) {
    machines = 3;
    startAll("fetch\nreport 2\nreport 4\npause\n", {}, {{"CV_TEST_TIMER_DIVISOR", "10"}});
    int answer = 0;
    const std::string id = submitAndStart(answer);
    ASSERT_EQ(answer, 1);
    ASSERT_TRUE(pool::Pool::waitLog(*schedd, "->RUNNING(new)", 20000)) << scheddLog();
    // The step may run before the last machine's RUNNING came up: the
    // daemon is killed only once every machine's RUNNING reached it and the
    // top node has no list left to deliver, else that list (rightly) comes
    // after the restart beside the verify's.
    const std::string running =
        "H_STATUS_UPDATE: Step " + id + " receiving status RUNNING from Startd on machine";
    for (int i = 0; i < machines; ++i)
        ASSERT_TRUE(pool::Pool::waitLog(*schedd, running + " " + pool::StartdTree::name(i) + ".", 20000))
            << scheddLog();
    auto undelivered = [&] {
        const std::string top = pool::read_file(tree->daemon(0).log);
        return count_of(top, "H_STATUS_SEND: Routing status to parent at") -
               count_of(top, "H_STATUS_SEND: Acknowledgement, 1, received from");
    };
    for (int i = 0; i < 400 && undelivered() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(undelivered(), 0) << pool::read_file(tree->daemon(0).log);
    kill(schedd->pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(*schedd));
    const size_t before = scheddLog().size();
    schedd = pool.startSchedd("schedd", true, {"-f", "-c", pool.dir + "/comm"});
    ASSERT_NE(schedd, nullptr);
    {
        pool::DaemonConnection c(pool.scheddPort(), CV_PROTOCOL_VERSION, CV_KIND_CM);
        ASSERT_TRUE(c.send(118, "") && c.send(0, ""));
    }
    ASSERT_TRUE(pool::Pool::waitLog(
        *schedd, "verifyJobStatus: Verifying status of step " + id + " with startd.", 20000, before));
    for (int i = 0; i < machines; ++i)
        EXPECT_TRUE(
            pool::Pool::waitLog(tree->daemon(i), "H_VERIFY: received transaction from schedd for step " + id))
            << pool::StartdTree::name(i);
    for (int i = 0; i < 400 && count_of(scheddLog().substr(before), running) < machines; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string log = scheddLog().substr(before);
    EXPECT_EQ(count_of(log, running), machines) << log;
    EXPECT_EQ(count_of(log, "@@@ HierarchicalStatusCmd stepid " + id), 1) << "one list of the three machines";
    // The verify reached each node once, from its parent.
    for (int i = 0; i < machines; ++i)
        EXPECT_EQ(count_of(pool::read_file(tree->daemon(i).log),
                           "H_VERIFY: received transaction from schedd for step " + id),
                  1)
            << pool::StartdTree::name(i);
}

// A parallel SavoPlex step on three machines with a vipserver for each of
// its two networks: the first start takes the addresses, writes the VIP
// file and copies it into the owner's checkpoint directory as the owner;
// the step's end gives every address back.
class SavoPlexStart : public HierStartPool {
  public:
    void SetUp() override {
        if (!user.ok) GTEST_SKIP() << user.why;
        machines = 3;
        HierStartPool::SetUp();
        if (IsSkipped()) return;
        for (const char *a : {"127.0.0.11", "127.0.0.12"})
            if (!pool::StartdTree::addressUsable(a)) GTEST_SKIP() << a << " cannot be bound on this host";
        // Every machine: en0 on the primary network net_a, ib0 on net_b.
        std::string admin = pool::read_file(pool.dir + "/corv.admin");
        for (int i = 0; i < machines; ++i) {
            const std::string m = pool::StartdTree::name(i), k = std::to_string(i + 1);
            admin += m + ": type = machine\n    adapter_stanzas = a" + k + "_en0 a" + k + "_ib0\n" + "a" + k +
                     "_en0: type = adapter\n    adapter_name = en0\n    interface_address = 192.168.0." + k +
                     "\n    interface_netmask = 255.255.255.0\n    network_type = net_a\n" + "a" + k +
                     "_ib0: type = adapter\n    adapter_name = ib0\n    interface_address = 172.16.0." + k +
                     "\n    interface_netmask = 255.255.0.0\n    network_type = net_b\n";
        }
        pool::write_file(pool.dir + "/corv.admin", admin);
        a.reset(new testutil::VipServer(pool.dir, "net_a", "127.0.0.11", vip_port, "10.1.0.1-10.1.0.20"));
        b.reset(new testutil::VipServer(pool.dir, "net_b", "127.0.0.12", vip_port, "10.2.0.1-10.2.0.20",
                                        "255.255.0.0"));
        ASSERT_TRUE(a->start()) << a->why;
        ASSERT_TRUE(b->start()) << b->why;
        // The owner's checkpoint directory.
        ckpt = pool.dir + "/ckpt";
        mkdir(ckpt.c_str(), 0755);
        ASSERT_EQ(chown(ckpt.c_str(), user.uid, user.gid), 0);
    }
    // Nothing here waits for a hop to fail: a hop may take the default
    // bound (under load a child may take several seconds to take the start
    // order, the tree's daemons sharing one credential daemon).
    std::string extraConfig() override {
        return "HIERARCHICAL_TIMEOUT = 30\nSAVOPLEX_VIPSERVER_PORT = " + std::to_string(vip_port) +
               "\nSAVOPLEX_VIPSERVERS = net_a:127.0.0.11 net_b:127.0.0.12\nSCHEDD_DEBUG = D_FULLDEBUG "
               "D_SCHEDD "
               "D_CKPT\n";
    }

    // The step as a restartable SavoPlex step that checkpoints into
    // `ckpt`/step1 (with `from_ckpt`, restarting from its checkpoint).
    void shapeStep(Step *s, bool from_ckpt = false) {
        JobStep *js = dynamic_cast<JobStep *>(s);
        if (!js) return;
        js->set_stepType(1);
        js->stepVars()->_flags |= 0x100 | 0x1 | (from_ckpt ? 0x2 : 0);
        js->stepVars()->_checkpoint = 3;
        js->stepVars()->seldomPart()._ckpt_dir = ckpt.c_str();
        js->stepVars()->seldomPart()._ckpt_file = "step1";
        js->_primary_network = "net_a";
    }
    // The start order: one node, a master task and a task of one instance
    // per machine, each machine with the usages en0 and ib0.
    std::string body(const std::string &id, const std::vector<std::string> &names, bool from_ckpt = false) {
        JobStep step;
        step.set_id(string(id.c_str()));
        step.set_dispatch_time(from_ckpt ? 1700000100 : 1700000000);
        shapeStep(&step, from_ckpt);
        for (const std::string &m : names) step.addMachineStatus(m.c_str());
        Node *n = new Node();
        Task *master = new Task();
        master->set_task_type(Task::TASK_MASTER);
        n->addTask(master);
        Task *t = new Task();
        t->set_num_tasks(1);
        n->addTask(t);
        step.addNode(n);
        std::vector<CvMachine *> made;
        for (const std::string &m : names) {
            CvMachine *cm = new CvMachine(string(m.c_str()));
            cm->get_ref("test");
            made.push_back(cm);
            NodeMachineUsage *u = n->addMachine(cm, 1);
            for (const char *ad : {"en0", "ib0"}) {
                CvAdapterUsage *au = new CvAdapterUsage();
                au->_adapter_name = ad;
                u->addAdapter(nullptr, au);
            }
        }
        const std::string bytes = pool::start_order_bytes(id, step);
        for (CvMachine *cm : made) cm->rel_ref("test");
        return bytes;
    }

    // Waits until the vipservers list `want_a` and `want_b`.
    bool waitHeld(const std::string &want_a, const std::string &want_b) {
        for (int i = 0; i < 300 && (a->stateFile() != want_a || b->stateFile() != want_b); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return a->stateFile() == want_a && b->stateFile() == want_b;
    }
    // Waits until no vipserver lists an address.
    bool waitReleased() { return waitHeld("", ""); }

    testutil::TestUser user;
    int vip_port = pool::free_port();
    std::unique_ptr<testutil::VipServer> a, b;
    std::string ckpt;
};

TEST_F(SavoPlexStart, EachMachineGetsAnAddressOfBothNetworksInTheOwnersVipFileAndTheEndGivesThemBack) {
    startAll("fetch\nreport 2\nreport 4\npause\n");
    auto o = std::make_shared<submit::Outcome>();
    o->owner_claim = user.name;
    o->arrive_code = 138;
    o->shape = [this](Job *job) {
        job->credential()->setUserName(string(user.name.c_str()));
        UiLink<Step> *c = nullptr;
        for (Step *s = job->getFirstStep(c); s; s = job->getNextStep(c)) shapeStep(s);
    };
    int answer = 0;
    const std::string id = submitAndStart(
        answer, o, [this](const std::string &i, const std::vector<std::string> &n) { return body(i, n); });
    EXPECT_EQ(answer, 1) << scheddLog();
    // The KYV address and one per machine of net_a, one per machine of net_b.
    const std::string netA =
        "10.1.0.1 " + id + "\n10.1.0.2 " + id + "\n10.1.0.3 " + id + "\n10.1.0.4 " + id + "\n";
    const std::string netB = "10.2.0.1 " + id + "\n10.2.0.2 " + id + "\n10.2.0.3 " + id + "\n";
    EXPECT_TRUE(waitHeld(netA, netB)) << a->stateFile() << b->stateFile() << scheddLog();
    const std::string vip = ckpt + "/step1/.ckpt_vip.dat";
    ASSERT_TRUE(pool::RoadPool::waitFile(vip, "\n", 20000)) << scheddLog();
    EXPECT_EQ(pool::read_file(vip).rfind("CV_API_VERSION::version=340\n", 0), 0u) << pool::read_file(vip);
    EXPECT_NE(pool::read_file(vip).find("STEP_KYV::virtual_ip=10.1.0.4\n"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(vip.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid);
    ASSERT_EQ(stat((ckpt + "/step1").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid);
    // The step went on to its machines.
    for (int i = 0; i < machines; ++i)
        EXPECT_TRUE(tree->waitStandin(i, id, "report 4", 30000))
            << pool::StartdTree::name(i) << "\n"
            << pool::read_file(tree->daemon(0).log) << pool::read_file(tree->daemon(i).log);

    // Vacated, the step gives every address back; started again from its
    // checkpoint, it takes the same ones from its VIP file.
    const std::string file = pool::read_file(vip);
    EXPECT_EQ(terminate(id, 1), 1);
    ASSERT_TRUE(waitReleased()) << a->stateFile() << b->stateFile() << scheddLog();
    ASSERT_TRUE(pool::Pool::waitLog(*schedd, "->IDLE(new)", 30000)) << scheddLog();
    pool::DaemonConnection c(pool.scheddPort(), CV_PROTOCOL_VERSION, CV_KIND_CM);
    std::vector<std::string> names;
    for (int i = 0; i < machines; ++i) names.push_back(pool::StartdTree::name(i));
    answer = -100;
    const size_t restarted = scheddLog().size();
    ASSERT_TRUE(c.send(3, body(id, names, true)));
    EXPECT_TRUE(c.readInt(answer));
    c.send(0, "");
    EXPECT_EQ(answer, 1) << scheddLog();
    EXPECT_TRUE(waitHeld(netA, netB)) << a->stateFile() << b->stateFile() << scheddLog();
    EXPECT_NE(scheddLog().find(id + ": Re-using addresses on network net_b on restart."), std::string::npos);
    EXPECT_EQ(pool::read_file(vip), file);

    // Removed once it runs again on every machine, the step gives every
    // address back.
    const std::string running = "is being updated to new state (RUNNING)";
    auto runs = [&] { return count_of(scheddLog().substr(restarted), running); };
    for (int i = 0; i < 600 && runs() < machines; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(runs(), machines) << scheddLog();
    EXPECT_EQ(terminate(id), 1);
    EXPECT_TRUE(waitReleased()) << a->stateFile() << b->stateFile() << scheddLog();
}

}  // namespace

namespace {

// The top node of a step on three machines is killed after the step was
// vacated everywhere, while the job queue daemon, down too, has not
// disposed of it: started again, the node rebuilds the ended step from its
// terminated status file and, as its collection was still open, asks its
// two children for their statuses again (a hierarchical verify); each child
// rebuilds its own ended step and reports it, and once the job queue daemon
// is back it has the three machines' statuses in one list.
TEST_F(HierStartPool, ARebuiltEndedStepAsksItsChildrenForTheirStatusesAgain) {
    machines = 3;
    // The vacate comes down the tree (each node then expects VACATED of
    // its children) while the starters hold their ends back, so that the
    // ends come up only once the job queue daemon is down.
    const std::string release = pool.dir + "/ends-released";
    startAll("fetch\nreport 2\nreport 4\nhold-ends " + release + "\npause\n", {},
             {{"CV_TEST_TIMER_DIVISOR", "10"}});
    int answer = 0;
    const std::string id = submitAndStart(answer);
    ASSERT_EQ(answer, 1);
    const std::string running =
        "H_STATUS_UPDATE: Step " + id + " receiving status RUNNING from Startd on machine";
    for (int i = 0; i < 400 && count_of(scheddLog(), running) < machines; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(count_of(scheddLog(), running), machines) << scheddLog();
    EXPECT_EQ(terminate(id, 1), 1);
    for (int i = 0; i < machines; ++i)
        ASSERT_TRUE(tree->waitStandin(i, id, "signal 20", 20000)) << pool::StartdTree::name(i);
    kill(schedd->pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(*schedd));
    { std::ofstream(release.c_str()) << "go\n"; }
    // The top node sent the collected end up (to the daemon that is down)
    // and moved the step's files to its terminated directory.
    const std::string ended = tree->home(0) + "/execute/terminated/job_status." + id;
    struct stat sb;
    for (int i = 0; i < 400 && stat(ended.c_str(), &sb) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(stat(ended.c_str(), &sb), 0) << pool::read_file(tree->daemon(0).log);
    pool::Daemon &top = tree->daemon(0);
    kill(top.pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(top));
    const size_t before = pool::read_file(top.log).size();
    std::vector<size_t> childBefore;
    for (int i = 1; i < machines; ++i) childBefore.push_back(pool::read_file(tree->daemon(i).log).size());
    tree->restart(0);
    ASSERT_TRUE(tree->waitListening(0));
    EXPECT_TRUE(pool::Pool::waitLog(tree->daemon(0), "Recontruct request is not from HIC .", 10000, before));
    for (int i = 1; i < machines; ++i) {
        EXPECT_TRUE(pool::Pool::waitLog(
            tree->daemon(0), "The child (" + pool::StartdTree::name(i) + ") is added to destination list.",
            10000, before));
        EXPECT_TRUE(pool::Pool::waitLog(tree->daemon(i),
                                        "H_VERIFY: received transaction from schedd for step " + id, 10000,
                                        childBefore[size_t(i - 1)]))
            << pool::StartdTree::name(i);
    }
    // The children's answers, with the node's own status, complete the
    // collection, which goes up again.
    pool::Daemon &again = tree->daemon(0);
    for (int i = 1; i < machines; ++i)
        EXPECT_TRUE(pool::Pool::waitLog(again,
                                        "H_STATUS_RECEIVE: Status update from node (" +
                                            pool::StartdTree::name(i) + ") is received for step  " + id,
                                        20000, before))
            << pool::StartdTree::name(i);
    EXPECT_TRUE(pool::Pool::waitLog(again, "H_STATUS_RECEIVE: Status updates from all children are received.",
                                    20000, before));
    EXPECT_TRUE(pool::Pool::waitLog(again, "H_STATUS_SEND: Status update to schedd (", 20000, before))
        << pool::read_file(again.log).substr(before);
    EXPECT_EQ(count_of(pool::read_file(again.log).substr(before), "is not from one of its children"), 0);
    // Its own status went into that collection: nothing had to be forced.
    EXPECT_EQ(count_of(pool::read_file(again.log).substr(before),
                       "Some child failed to update Hierarchical Status"),
              0)
        << pool::read_file(again.log).substr(before);
    // The collection's record went into the step's terminated status file:
    // nothing of the step is left in the execute directory to be taken for
    // a running step at the next start.
    EXPECT_NE(stat((tree->home(0) + "/execute/job_status." + id).c_str(), &sb), 0);
    // The job queue daemon back: the step completes on every machine.
    const size_t scheddBefore = scheddLog().size();
    schedd = pool.startSchedd("schedd", true, {"-f", "-c", pool.dir + "/comm"});
    ASSERT_NE(schedd, nullptr);
    {
        pool::DaemonConnection c(pool.scheddPort(), CV_PROTOCOL_VERSION, CV_KIND_CM);
        ASSERT_TRUE(c.send(118, "") && c.send(0, ""));
    }
    for (int i = 0; i < machines; ++i)
        EXPECT_TRUE(pool::Pool::waitLog(*schedd,
                                        "H_STATUS_UPDATE: Step " + id +
                                            " receiving status VACATED from Startd on machine " +
                                            pool::StartdTree::name(i) + ".",
                                        30000, scheddBefore))
            << pool::StartdTree::name(i);
}

}  // namespace

namespace {

// A restartable parallel step on three machines (a top node and its two
// children), vacated and started again: removed while the new start has
// not yet been reported by every machine.
class HierRestartRemove : public HierStartPool {
  public:
    static void restartable(Step *s) {
        if (JobStep *js = dynamic_cast<JobStep *>(s)) {
            js->set_stepType(1);
            js->stepVars()->_flags |= 0x1;
        }
    }
    std::string body(const std::string &id, const std::vector<std::string> &names, int64_t dispatch) {
        JobStep step;
        step.set_id(string(id.c_str()));
        step.set_dispatch_time(dispatch);
        restartable(&step);
        for (const std::string &m : names) step.addMachineStatus(m.c_str());
        return pool::start_order_bytes(id, step);
    }
    std::vector<std::string> names() {
        std::vector<std::string> n;
        for (int i = 0; i < machines; ++i) n.push_back(pool::StartdTree::name(i));
        return n;
    }
};

// The step vacated and started again; the second child's starter waits
// before it reports, and its daemon is down when the remove comes, so that
// the remove does not reach that machine's run (as when a remove overtakes
// the start order on its way down the tree): the job queue daemon takes the
// machine as removed there. Once the machine reports that run, it gets the
// remove order, and every machine ends the step. The job's second step,
// idle, keeps the removed step on the queue.
TEST_F(HierRestartRemove, AMachineWhoseRunTheRemoveMissedIsRemovedWhenItReports) {
    machines = 3;
    jobSteps = 2;
    startAll("fetch\nreport 2\nreport 4\npause\n", {}, {{"CV_TEST_TIMER_DIVISOR", "10"}});
    auto o = std::make_shared<submit::Outcome>();
    o->shape = [](Job *job) {
        UiLink<Step> *c = nullptr;
        for (Step *s = job->getFirstStep(c); s; s = job->getNextStep(c)) restartable(s);
    };
    int answer = 0;
    const std::string id = submitAndStart(
        answer, o,
        [this](const std::string &i, const std::vector<std::string> &n) { return body(i, n, 1700000000); });
    ASSERT_EQ(answer, 1) << scheddLog();
    const std::string runs =
        "H_STATUS_UPDATE: Step " + id + " receiving status RUNNING from Startd on machine ";
    for (int i = 0; i < machines; ++i)
        ASSERT_TRUE(pool::Pool::waitLog(*schedd, runs + pool::StartdTree::name(i) + ".", 60000))
            << scheddLog();
    EXPECT_EQ(terminate(id, 1), 1);
    ASSERT_TRUE(pool::Pool::waitLog(*schedd, "VACATE_PENDING(cur)->IDLE(new)", 60000)) << scheddLog();
    // The job queue daemon takes the step back once every machine reported
    // it vacated; each first run still writes the answer to that report and
    // its end after that, and what follows is the second run's.
    for (int i = 0; i < machines; ++i)
        ASSERT_TRUE(tree->waitStandin(i, id, "exit ", 60000)) << pool::StartdTree::name(i) << "\n"
                                                              << tree->standinLog(i, id);

    std::vector<size_t> before;
    for (int i = 0; i < machines; ++i) {
        pool::write_file(tree->home(i) + "/script", i == 2 ? "fetch\npause\nreport 2\nreport 4\npause\n"
                                                           : "fetch\nreport 2\nreport 4\npause\n");
        before.push_back(tree->standinLog(i, id).size());
    }
    auto second = [&](int i) { return tree->standinLog(i, id).substr(before[size_t(i)]); };
    auto waitSecond = [&](int i, const std::string &text) {
        for (int n = 0; n < 1200 && second(i).find(text) == std::string::npos; ++n)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return second(i).find(text) != std::string::npos;
    };
    const size_t restarted = scheddLog().size();
    {
        pool::DaemonConnection c(pool.scheddPort(), CV_PROTOCOL_VERSION, CV_KIND_CM);
        answer = -100;
        ASSERT_TRUE(c.send(3, body(id, names(), 1700000100)));
        EXPECT_TRUE(c.readInt(answer));
        c.send(0, "");
    }
    ASSERT_EQ(answer, 1) << scheddLog();
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(pool::Pool::waitLog(*schedd, runs + pool::StartdTree::name(i) + ".", 60000, restarted))
            << scheddLog().substr(restarted);
    ASSERT_TRUE(waitSecond(2, "fetch 1")) << second(2);

    pool::Daemon &down = tree->daemon(2);
    kill(down.pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(down));
    EXPECT_EQ(terminate(id), 1);
    ASSERT_TRUE(pool::Pool::waitLog(*schedd, "->REMOVED(new)", 60000, restarted))
        << scheddLog().substr(restarted);
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(waitSecond(i, "signal 2")) << pool::StartdTree::name(i) << "\n" << second(i);

    // The machine's daemon back, it finds its starter still running and
    // reports it (straight to the job queue daemon: nothing in the tree
    // waits for it): the remove order follows, and the job queue daemon's
    // refusal of the status ends that run too, whichever comes first (a
    // remove, SIGINT, or a kill, SIGQUIT).
    tree->restart(2);
    ASSERT_TRUE(tree->waitListening(2));
    EXPECT_TRUE(waitSecond(2, "exit")) << second(2) << "\n" << scheddLog().substr(restarted);
    EXPECT_TRUE(second(2).find("signal 2") != std::string::npos ||
                second(2).find("signal 3") != std::string::npos)
        << second(2);
    EXPECT_TRUE(waitSecond(2, "exit")) << second(2);
    // The job queue daemon notes the report after it answered it, and the
    // answer alone can end the run.
    EXPECT_TRUE(pool::Pool::waitLog(
        *schedd, "Step " + id + ": machine " + pool::StartdTree::name(2) + " reports", 60000, restarted))
        << scheddLog().substr(restarted);
    for (int i = 0; i < machines; ++i)
        EXPECT_TRUE(waitSecond(i, "exit")) << pool::StartdTree::name(i) << "\n" << second(i);
}

}  // namespace
