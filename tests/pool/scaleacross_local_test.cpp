// A scale-across step at the real negotiator of local cluster B, with one
// execution machine reported to it, B's job queue daemon played by a fake
// one and the main cluster A's central manager played by the test over the
// secure link: under A's synchronization on the step, B answers a max
// sub-step order for now with the offer of its machine, assigns the part
// A orders and starts it at A's dispatch time; it answers proposed future
// starts with one offer each, and an assignment whose start A moved uses
// the placement made for its index delta, planned as a top dog at the new
// start.
#include <condition_variable>
#include <mutex>
#include <regex>
#include <sstream>

#include "ClusterLinkPeer.h"
#include "tests/support/FakeSchedd.h"
#include "MultiClusterPool.h"
#include "NegotiatorPeers.h"
#include "PoolPeers.h"
#include "ScaleAcrossPeers.h"
#include "cm/multicluster/MetaResources.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/MachineQueue.h"

namespace {

const char kStep[] = "localhost.7.0";

// The main central manager as B's answers reach it: each MetaCmd
// acknowledged; the responses kept, one line each ("<type> <step>", a max
// sub-step with its offers as " <delta>:<index delta>:<nodes>/<tasks>").
class MainPeer {
  public:
    explicit MainPeer(pool::MultiClusterPool &mc)
        : _listener(mc.cluster("A").address, mc.cluster("A").secure_cm_port, mc.cluster("A").keys,
                    [this](int code, CvConnStream &s) { return serve(code, s); }) {}
    bool ok() const { return _listener.ok(); }

    // Waits (at most 30 s) for the `n`th kept line beginning with `prefix`.
    std::string waitFor(const std::string &prefix, int n = 1) {
        std::unique_lock<std::mutex> g(_m);
        std::string found;
        _cv.wait_for(g, std::chrono::seconds(30), [&] {
            int k = 0;
            for (const std::string &l : _got)
                if (l.compare(0, prefix.size(), prefix) == 0 && ++k == n) {
                    found = l;
                    return true;
                }
            return false;
        });
        return found;
    }

  private:
    bool serve(int code, CvConnStream &s) {
        if (code != 172) {  // B's start and shutdown notices: no answer
            s.skiprecord();
            return true;
        }
        register_meta_types();
        ContextList<MetaData> list(0, 0, true);
        const bool read = list.routeFastPath(s);
        s.skiprecord();
        s.encode();
        int ack = 0;
        if (!read || !s.route(ack) || !s.endofrecord(true)) return false;
        std::lock_guard<std::mutex> g(_m);
        ContextList<MetaData>::cursor_t c = nullptr;
        for (MetaData *m = list.next(c); m != nullptr; m = list.next(c)) {
            MetaData *inner = m;
            if (MetaResponseForScheduling *env = dynamic_cast<MetaResponseForScheduling *>(m))
                inner = env->_meta_data != nullptr ? env->_meta_data : m;
            std::ostringstream line;
            line << inner->type_name() << " " << m->_step_id.chars();
            if (MetaResponseMaxSubStep *r = dynamic_cast<MetaResponseMaxSubStep *>(inner)) {
                ContextList<MetaResourceAllocation>::cursor_t k = nullptr;
                for (MetaResourceAllocation *a = r->_max_sub_steps.next(k); a != nullptr;
                     a = r->_max_sub_steps.next(k))
                    line << " " << a->_start_time_delta << ":" << a->_index_start_time_delta << ":"
                         << a->getNodeCount() << "/" << a->computeTotalTasks();
            }
            _got.push_back(line.str());
        }
        _cv.notify_all();
        return true;
    }

    std::mutex _m;
    std::condition_variable _cv;
    std::vector<std::string> _got;
    pool::ClusterLinkListener _listener;
};

MetaData *synchronize(const char *step = "") {
    MetaOrderSynchronize *m = new MetaOrderSynchronize();
    m->_step_id = step;
    return m;
}

// An order for the step in its envelope.
MetaData *for_step(MetaData *order) {
    MetaOrderForScheduling *env = new MetaOrderForScheduling();
    env->_step_id = kStep;
    env->setMetaData(order);
    return env;
}

MetaData *max_sub_step(const std::vector<int> &deltas) {
    MetaOrderScheduleMaxSubStep *m = new MetaOrderScheduleMaxSubStep();
    for (int d : deltas) m->_proposed_start_time_deltas.insert(d);
    return for_step(m);
}

// An order of one node with one task, cut from the offer made at `index`.
MetaData *assign(int delta, int index) {
    MetaResourceAllocation *a = new MetaResourceAllocation();
    a->_start_time_delta = delta;
    a->_index_start_time_delta = index;
    TaskNodeAllocation *g = new TaskNodeAllocation();
    g->_node_count = 1;
    g->_tasks_per_node = 1;
    g->_node_set_id = 1;
    a->_task_allocations.insert_last(g);
    MetaOrderAssignResources *m = new MetaOrderAssignResources();
    m->setAllocation(a);
    return for_step(m);
}

class ScaleAcrossLocal : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!mc.ready()) GTEST_SKIP() << mc.why();
        mc.authorizeAll();
        mc.writeConfigs(
            "SCHEDULER_TYPE = BACKFILL\nSCALE_ACROSS_SCHEDULING_TIMEOUT = 20\n"
            "NEGOTIATOR_MIN_CYCLE_DELAY = 1\nNEGOTIATOR_MAX_CYCLE_DELAY = 2\n"
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_TESSEL D_NEGOTIATE\nSCHEDD_STREAM_PORT = " +
                std::to_string(fake.port) + "\n",
            "SSL", "", "batch: type = class\n");
        ASSERT_TRUE(a.ok());
        mc.startNegotiator("B");
        ASSERT_TRUE(mc.waitNegotiator("B")) << log();
        // A first MetaCmd from A, so that B marks A up and answers it.
        ASSERT_EQ(send({new MetaOrderUnSynchronize()}), 0) << log();
        ASSERT_TRUE(seen("Cluster A is marked UP.")) << log();
        // One execution machine with one starter of class batch.
        const std::string machine = pool::peer_name("127.0.0.52");
        ASSERT_TRUE(pool::report_from("127.0.0.52", mc.pool("B").port("NEGOTIATOR_COLLECTOR_PORT"),
                                      pool::startd_body(machine, pool::Report(), 1),
                                      mc.cluster("B").address.c_str()));
        ASSERT_TRUE(seen("add machine, [\"" + machine + "\":S] to")) << log();
        // B's job queue daemon files the distributed copy of the job; B
        // reports its arrival to A.
        setenv("CV_MUNGE_SOCKET", mc.pool("B").munge.socketPath().chars(), 1);
        queue = new MachineStreamQueue(nullptr, mc.pool("B").port("NEGOTIATOR_STREAM_PORT"));
        queue->setHost(mc.cluster("B").address.c_str());
        queue->enQueue(new pool::JobNewOut(
            pool::job_new_body("localhost.7", {{kStep, 2, 2, 600, "batch",
                                                StepVars::SV_SCALE_ACROSS | StepVars::SV_DISTRIBUTED_COPY}}),
            std::make_shared<pool::Reply>()));
        ASSERT_EQ(a.waitFor(std::string("MetaResponseStepArrived ") + kStep),
                  std::string("MetaResponseStepArrived ") + kStep)
            << log();
        // A synchronizes on the cycle, then on the step.
        ASSERT_EQ(send({synchronize()}), 0);
        ASSERT_NE(a.waitFor("MetaResponseSynchronize"), "") << log();
        ASSERT_EQ(send({synchronize(kStep)}), 0);
        ASSERT_NE(a.waitFor("MetaResponseSynchronize", 2), "") << log();
        ASSERT_TRUE(seen(std::string("SA: LOCAL is synchronized, step ") + kStep)) << log();
    }
    void TearDown() override { pool::close_queue(queue); }

    int send(const std::vector<MetaData *> &messages) {
        pool::TlsPeer peer(mc.cluster("A").keys);
        int ack = -2;
        if (peer.connect(mc.cluster("B").address, mc.cluster("B").secure_cm_port) &&
            peer.send(pool::code_record(172) + pool::meta_body(messages)))
            peer.readInt(ack);
        return ack;
    }
    std::string log() { return pool::read_file(mc.negotiator("B").log); }
    bool seen(const std::string &text, int ms = 30000) {
        return pool::Pool::waitLog(mc.negotiator("B"), text, ms);
    }

    pool::MultiClusterPool mc{{"A", "B"}, 51};
    pool::FakeSchedd fake;
    MainPeer a{mc};
    MachineQueue *queue = nullptr;
};

TEST_F(ScaleAcrossLocal, AnOfferForNowIsAssignedAndStartedAtTheMainClustersDispatchTime) {
    ASSERT_EQ(send({max_sub_step({0, 600})}), 0);
    // Now only: the further delta is not looked at.
    EXPECT_EQ(a.waitFor("MetaResponseMaxSubStep"),
              std::string("MetaResponseMaxSubStep ") + kStep + " 0:0:1/1")
        << log();
    MetaOrderStartStep *start = new MetaOrderStartStep();
    start->_dispatch_time = 1766900000;
    ASSERT_EQ(send({assign(0, 0), for_step(start)}), 0);
    EXPECT_TRUE(seen(std::string("SA: MetaOrderAssignResources(") + kStep + ") NOW\n")) << log();
    EXPECT_TRUE(seen(std::string("SA: MetaOrderStartStep(") + kStep + ") dispatch_time = 1766900000\n"))
        << log();
    // A moves on; B's share goes to its job queue daemon as a start on
    // local resources.
    ASSERT_EQ(send({new MetaOrderUnSynchronize()}), 0);
    EXPECT_TRUE(seen("SA: Hard::schedule_scale_across_step_local() DONE.\n")) << log();
    EXPECT_TRUE(fake.waitOrder(109, kStep)) << log();
    // The share carries the main cluster's dispatch time.
    EXPECT_TRUE(seen(std::string("step ") + kStep + " dispatch time is 1766900000\n")) << log();
    EXPECT_EQ(log().find("expected acc at T="), std::string::npos) << log();
}

TEST_F(ScaleAcrossLocal, AnAssignmentMovedByTheMainClusterUsesThePlacementOfItsIndexDelta) {
    ASSERT_EQ(send({max_sub_step({30, 90})}), 0);
    EXPECT_EQ(a.waitFor("MetaResponseMaxSubStep"),
              std::string("MetaResponseMaxSubStep ") + kStep + " 30:30:1/1 90:90:1/1")
        << log();
    // B's time origin, from the start time it gave the first delta.
    std::smatch m;
    const std::string text = log();
    ASSERT_TRUE(
        std::regex_search(text, m, std::regex("START_TIME_DELTA\\[0\\] = 30 maps to START_TIME = (\\d+)")))
        << text;
    const long origin = std::stol(m[1]) - 30;

    ASSERT_EQ(send({assign(45, 30)}), 0);
    EXPECT_TRUE(seen(std::string("SA: MetaOrderAssignResources(") + kStep + ") SCALE_ACROSS_TOP_DOG in V"))
        << log();
    const std::string after = log();
    EXPECT_NE(after.find(") SCALE_ACROSS_TOP_DOG in V"), std::string::npos);
    EXPECT_NE(after.find(" time " + std::to_string(origin + 45) + "\n"), std::string::npos) << after;
    EXPECT_NE(after.find("SA: pick up mach_alloc"), std::string::npos) << after;
    EXPECT_EQ(after.find("expected acc at T="), std::string::npos) << after;
}

}  // namespace
