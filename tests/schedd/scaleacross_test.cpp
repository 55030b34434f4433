// Scale-across dispatch on the main cluster: the main cluster's order (110)
// and each local cluster's machines (109) in either order, a cluster the
// order leaves out, a message from a cluster that is not configured, a
// second message from one cluster, differing dispatch times, the time-out,
// and the job maps (108).
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"
#include "served_testutil.h"
#include "common/Vector.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetRecordStream.h"
#include "cvapi/threads/Event.h"
#include "cvapi/threads/Thread.h"
#include "cvapi/threads/Timer.h"
#include "schedd/completion/ScaleAcross.h"
#include "schedd/store/ScheddStore.h"
#include "tests/support/PeerListener.h"
#include "tests/pool/PoolHarness.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/LmJob.h"

namespace {

// `cm_port`: the port of east's central manager (0: a free port nobody
// listens on, so that nothing this test sends reaches a real negotiator).
void read_config(const std::string &settings, int cm_port = 0) {
    if (cm_port == 0) cm_port = pool::free_port();
    // The configuration's directory, removed when the program ends.
    static struct Dir {
        std::string path;
        ~Dir() {
            if (system(("rm -rf '" + path + "'").c_str()) != 0) {
            }
        }
    } made{[] {
        char t[] = "/tmp/schedd-scaleacross.XXXXXX";
        return std::string(mkdtemp(t));
    }()};
    const std::string &dir = made.path;
    const std::string conf = dir + "/corv.conf";
    std::ofstream(conf) << "ADMIN_FILE = corv.admin\nLOG = " << dir << "\n" << settings;
    std::ofstream(dir + "/corv.admin")
        << "default: type = class\ndefault: type = user\ndefault: type = group\n"
           "default: type = machine\n"
           "main: type = cluster\n    local = true\n"
           "    main_scale_across_cluster = true\n"
           "east: type = cluster\n    central_managers = localhost\n"
        << "    central_manager_port = " << cm_port << "\n"
        << "west: type = cluster\n    central_managers = localhost\n"
           "    central_manager_port = "
        << cm_port
        << "\n"
           "north: type = cluster\n    central_managers = 192.0.2.10\n";
    string why;
    ASSERT_EQ(CvConfigTree::read(conf.c_str(), &why), 0) << why.chars();
}

// A served transaction on a socket pair: the daemon's end runs `tx`, the
// test writes the request on `peer` and reads the answer.
struct Pair : testutil::SocketPair {
    void serve(InboundTransAction &tx) {
        daemon = std::thread([this, &tx] {
            mine->decode();
            mine->skiprecord();
            tx.do_command();
        });
    }
    int answer() {
        int a = -99;
        peer->decode();
        peer->skiprecord();
        peer->route(a);
        daemon.join();
        return a;
    }
    std::thread daemon;
};

// A daemon whose start of a step is recorded (the start orders are the
// dispatch part's).
class SaDaemon : public LmDaemon {
  public:
    SaDaemon() : LmDaemon(1) {}
    int initiateStepStart(ScheddStep *step, LmStep *) override {
        ++starts;
        requeueStep(step, Step::PENDING);
        return 1;
    }
    int starts = 0;
};

struct Fixture {
    explicit Fixture(int cm_port = 0, int timeout = 1) {
        // The library's timer thread runs for good once a timer was armed:
        // the threads the test waits for are those above it.
        Timer t;
        Event e;
        t.enable(60000, e);
        t.cancel();
        baseline = Thread::running_count();
        read_config("SCALE_ACROSS_CLUSTER_TIMEOUT = " + std::to_string(timeout) + "\n", cm_port);
        LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
        job->set_id("sa.1");
        LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
        st->set_id("sa.1.0");
        st->stepVars()->_flags |= StepVars::SV_SCALE_ACROSS | StepVars::SV_RESTART;
        st->set_dispatch_time(500);
        for (const char *c : {"east", "west"}) st->addStepCluster(new CvMCluster(string(c)));
        job->addStep(st);
        EXPECT_EQ(d->insertJob(job, 0), 0);
        s = d->findStep(string("sa.1.0"), "test");
    }
    ~Fixture() {
        for (int i = 0; i < 300 && Thread::running_count() > baseline; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (s) s->rel_stepRef("test");
        log.restore();
    }
    // 110 with the clusters chosen: its answer.
    int dispatch(const std::vector<std::string> &chosen) {
        Vector<string> names(0, 5);
        for (const std::string &c : chosen) names.insert(string(c.c_str()));
        CvMemStream unused;
        s->Lock("test");
        int r = d->dispatchScaleAcross(unused, s, s->step, names);
        s->UnLock("test");
        return r;
    }
    // 109 from `cluster` with its machines and dispatch time: the answer.
    int resources(const std::string &cluster, const std::vector<std::string> &machines, int when,
                  const char *stepId = "sa.1.0") {
        Pair p;
        CvIdentity id;
        id.set(CvIdentity::MUNGE, 0, 0, 0);
        id.setPeer("127.0.0.1", "127.0.0.1");
        cv_set_current_identity(&id);
        LocalResourcesInboundTransaction tx(p.mine, nullptr);
        cv_set_current_identity(nullptr);
        p.serve(tx);
        string sid(stepId), cl(cluster.c_str());
        LmStep sent;
        sent.set_id(sid);
        for (const std::string &m : machines) sent.addMachineStatus(m.c_str());
        p.peer->encode();
        p.peer->route(sid);
        p.peer->route(cl);
        p.peer->route(when);
        p.peer->set_route_flag(0x3200006du);
        Element::route_encode(*p.peer, &sent);
        p.peer->endofrecord(true);
        return p.answer();
    }
    int machines_of(const char *cluster) {
        LmStep::ClusterCursor c = nullptr;
        if (!s->step->stepCluster(string(cluster), c)) return -1;
        LmClusterAttribute *a = s->step->clusterAttribute(c);
        return a ? a->machines.count() : -1;
    }
    testutil::LogCapture log{D_ALWAYS | D_SCHEDD | D_TESSEL, true};
    std::unique_ptr<SaDaemon> d{new SaDaemon()};
    ScheddStep *s = nullptr;
    int baseline = 0;
};

TEST(ScaleAcrossTest, OrderFirstThenBothClustersMachines) {
    Fixture f;
    EXPECT_EQ(f.dispatch({"east", "west"}), 1);
    EXPECT_EQ(f.log.count("Dispatching step sa.1.0 on cluster east."), 1);
    EXPECT_EQ(f.resources("east", {"e1", "e2"}, 500), 1);
    EXPECT_EQ(f.s->step->state(), Step::IDLE);
    // A second message from the same cluster is refused and changes nothing.
    EXPECT_EQ(f.resources("east", {"e3"}, 500), -1);
    EXPECT_EQ(f.machines_of("east"), 2);
    // The last cluster's machines complete the set: the answer is the start's.
    EXPECT_EQ(f.resources("west", {"w1", "w1"}, 500), 1);
    EXPECT_EQ(f.machines_of("west"), 1);
    EXPECT_EQ(f.d->starts, 1);
    EXPECT_EQ(f.s->step->state(), Step::PENDING);
    EXPECT_EQ(f.log.count("All clusters are ready to start step sa.1.0."), 1);
    EXPECT_EQ(f.log.count("Unable to queue command (114) to central manager."), 1);
    // The collection's timer was cancelled: no vacate comes of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(f.log.count("timed out waiting for resources"), 0);
}

TEST(ScaleAcrossTest, MachinesFirstThenTheOrderWithOneCluster) {
    Fixture f;
    EXPECT_EQ(f.resources("east", {"e1"}, 500), 1);
    EXPECT_EQ(f.resources("west", {"w1"}, 500), 1);
    EXPECT_EQ(f.d->starts, 0);
    // The order leaves west out: west is removed from the step and told.
    EXPECT_EQ(f.dispatch({"east"}), 1);
    EXPECT_EQ(f.log.count("Removing cluster west from step sa.1.0."), 1);
    EXPECT_EQ(f.machines_of("west"), -1);
    EXPECT_EQ(f.d->starts, 1);
    EXPECT_EQ(f.s->step->state(), Step::PENDING);
}

TEST(ScaleAcrossTest, RefusalsDifferingTimesAndTheTimeOut) {
    {
        Fixture f;
        // A cluster that is not configured: refused, nothing recorded.
        EXPECT_EQ(f.resources("elsewhere", {"x1"}, 500), -1);
        EXPECT_EQ(
            f.log.count("Transaction received from cluster elsewhere, which is not a configured cluster."),
            1);
        // A configured cluster's name from a machine that is not its
        // central manager: refused the same way.
        EXPECT_EQ(f.resources("north", {"x1"}, 500), -1);
        EXPECT_EQ(
            f.log.count("Transaction for cluster north from 127.0.0.1 refused: the sender is not a central "
                        "manager of that cluster."),
            1);
        EXPECT_EQ(f.machines_of("east"), 0);
        // Another dispatch time from one cluster: the step is vacated.
        EXPECT_EQ(f.dispatch({"east", "west"}), 1);
        EXPECT_EQ(f.resources("east", {"e1"}, 500), 1);
        EXPECT_EQ(f.resources("west", {"w1"}, 499), -1);
        EXPECT_EQ(f.log.count("Dispatch time ("), 1);
        EXPECT_EQ(f.d->starts, 0);
        EXPECT_EQ(f.log.count("Unable to queue command (12) to central manager."), 1);
    }
    {
        Fixture f;
        // One cluster never answers: the time-out vacates the step.
        EXPECT_EQ(f.dispatch({"east", "west"}), 1);
        EXPECT_EQ(f.resources("east", {"e1"}, 500), 1);
        for (int i = 0; i < 300 && f.log.count("Step sa.1.0 timed out waiting for resources.") == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(f.log.count("Step sa.1.0 timed out waiting for resources."), 1);
        EXPECT_EQ(f.d->starts, 0);
        f.s->Lock("test");
        EXPECT_EQ(f.s->step->state(), Step::IDLE);
        f.s->UnLock("test");
        // A step that is not idle takes no machines.
        f.s->Lock("test");
        f.d->requeueStep(f.s, Step::RUNNING);
        f.s->UnLock("test");
        EXPECT_EQ(f.resources("west", {"w1"}, 500), -1);
        EXPECT_EQ(f.log.count("Step sa.1.0 is not ready to receive resources. Step is in RUNNING state."), 1);
    }
}

// 108 with the maps given (empty: its flag 0): the answer.
// 108 naming `cluster`, over the secure link of `from` (the named cluster
// unless given).
int job_map(const std::string &cluster, const std::string &job, const std::string &jobMap,
            const std::string &credMap, const std::string &from = "") {
    Pair p;
    CvIdentity link;
    link.set(CvIdentity::TLS, 0, 0, 0);
    link.setPeer("127.0.0.1", "127.0.0.1");
    link.setCluster(string((from.empty() ? cluster : from).c_str()));
    cv_set_current_identity(&link);
    SendJobMapInboundTransaction tx(p.mine, nullptr);
    cv_set_current_identity(nullptr);
    p.serve(tx);
    p.peer->encode();
    string cl(cluster.c_str()), id(job.c_str());
    p.peer->route(cl);
    p.peer->route(id);
    for (const std::string *m : {&jobMap, &credMap}) {
        int flag = m->empty() ? 0 : 1;
        p.peer->route(flag);
        if (flag) {
            datum d{const_cast<char *>(m->data()), int(m->size())};
            p.peer->route(d);
        }
    }
    p.peer->endofrecord(true);
    return p.answer();
}

TEST(ScaleAcrossTest, JobMapsAreKeptPerCluster) {
    Fixture f;
    auto attr = [&](const char *cluster) {
        LmStep::ClusterCursor c = nullptr;
        f.s->step->stepCluster(string(cluster), c);
        return f.s->step->clusterAttribute(c);
    };
    EXPECT_EQ(job_map("east", "sa.1", "JOBMAP", "CRED"), 1);
    ASSERT_NE(attr("east"), nullptr);
    ASSERT_TRUE(attr("east")->hasJobMap());
    EXPECT_EQ(std::string(attr("east")->jobMap->dptr, attr("east")->jobMap->dsize), "JOBMAP");
    // No job map: the attribute keeps none; no credential map: the earlier stays.
    EXPECT_EQ(job_map("east", "sa.1", "", ""), 1);
    EXPECT_FALSE(attr("east")->hasJobMap());
    ASSERT_NE(attr("east")->credentialMap, nullptr);
    EXPECT_EQ(std::string(attr("east")->credentialMap->dptr, attr("east")->credentialMap->dsize), "CRED");
    // A map in the name of another cluster than the link's changes nothing.
    EXPECT_EQ(job_map("east", "sa.1", "FORGED", "FORGED", "west"), 0);
    EXPECT_FALSE(attr("east")->hasJobMap());
    EXPECT_EQ(std::string(attr("east")->credentialMap->dptr, attr("east")->credentialMap->dsize), "CRED");
    EXPECT_EQ(f.log.count("SA: Job map for job sa.1 names cluster east but comes from west: refused."), 1);
    // A cluster the step does not list, a job the daemon does not know.
    EXPECT_EQ(job_map("north", "sa.1", "JOBMAP", ""), 0);
    EXPECT_EQ(job_map("east", "nosuch.1", "JOBMAP", ""), 0);
    EXPECT_EQ(f.log.count("SA: Step sa.1.0 does not contain a cluster entry for north."), 1);
    EXPECT_EQ(f.log.count("SA: Job nosuch.1 not found to receive data from cluster east."), 1);
}

// What the main cluster tells a cluster whose machines it cannot take: a
// step it does not know is removed there (176), a step that is not idle
// has that cluster's negotiator reset its view of this daemon (180).
TEST(ScaleAcrossTest, AClusterIsToldOfAnUnknownStepAndOfAStepNotIdle) {
    pool::Pool p;
    std::string why = p.startMunge();
    if (!why.empty()) GTEST_SKIP() << "munged does not start: " << why;
    std::mutex m;
    std::vector<std::string> got;  // "<code> <step id>", the id only for 176
    pool::PeerListener cm(0, [&](int code, CvConnStream &s) {
        string id;
        if (code == 176) s.route(id);
        s.skiprecord();
        {
            std::lock_guard<std::mutex> g(m);
            got.push_back(std::to_string(code) +
                          (code == 176 ? std::string(" ") + id.chars() : std::string()));
        }
        s.encode();
        int one = 1;
        return s.route(one) && s.endofrecord(true);
    });
    auto wait_for = [&](size_t n) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard<std::mutex> g(m);
                if (got.size() >= n) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    Fixture f(cm.port);
    EXPECT_EQ(f.resources("east", {"e1"}, 500, "nosuch.1.0"), -1);
    ASSERT_TRUE(wait_for(1));
    f.s->Lock("test");
    f.d->requeueStep(f.s, Step::PENDING);
    f.s->UnLock("test");
    EXPECT_EQ(f.resources("east", {"e1"}, 500), -1);
    ASSERT_TRUE(wait_for(2));
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(got, (std::vector<std::string>{"176 nosuch.1.0", "180"}));
}

// Every cluster of a scale-across step records the state the step was
// given; a held step going back to Idle leaves its clusters.
TEST(ScaleAcrossTest, EachClusterRecordsTheStepsStateAndAHeldIdleStepLeavesThem) {
    Fixture f;
    ASSERT_NE(f.s, nullptr);
    f.s->Lock("test");
    f.d->requeueStep(f.s, Step::PENDING);
    LmStep::ClusterCursor c = nullptr;
    int seen = 0;
    for (CvMCluster *m = f.s->step->firstStepCluster(c); m != nullptr; m = f.s->step->nextStepCluster(c)) {
        ASSERT_NE(f.s->step->clusterAttribute(c), nullptr);
        EXPECT_EQ(f.s->step->clusterAttribute(c)->state, Step::PENDING);
        ++seen;
    }
    EXPECT_EQ(seen, 2);
    f.s->step->_flags |= 0x10;  // user hold
    f.d->requeueStep(f.s, Step::IDLE);
    EXPECT_EQ(f.s->step->stepClusterCount(), 0);
    f.s->UnLock("test");
}

// A drain on the scale-across main cluster withdraws the scale-across steps
// that are not under way from every local cluster; a step under way keeps
// its clusters.
TEST(ScaleAcrossTest, ADrainOnTheMainClusterWithdrawsTheIdleStepsOnly) {
    struct Case {
        const char *what;
        int state;     // the step's state before the drain
        int clusters;  // the clusters it keeps
    } cases[] = {
        {"idle", Step::IDLE, 0},
        {"pending", Step::PENDING, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        ASSERT_NE(f.s, nullptr);
        if (c.state != Step::IDLE) {
            f.s->Lock("test");
            f.d->requeueStep(f.s, c.state);
            f.s->UnLock("test");
        }
        ASSERT_EQ(f.s->step->stepClusterCount(), 2);
        f.d->drainCommand(true);
        EXPECT_EQ(f.s->step->stepClusterCount(), c.clusters);
        EXPECT_EQ(f.log.count("Remove scale-across step sa.1.0 from all local clusters."),
                  c.clusters == 0 ? 1 : 0);
    }
}

// A step sent back to Idle while its clusters' machines were still being
// collected (the central manager vacated it) ends that collection's timer,
// so the next dispatch's collection is timed afresh rather than by what is
// left of the earlier one.
TEST(ScaleAcrossTest, AStepBackToIdleEndsItsCollectionsTimer) {
    Fixture f(0, 600);
    ASSERT_NE(f.s, nullptr);
    EXPECT_EQ(f.dispatch({"east", "west"}), 1);
    EXPECT_EQ(f.resources("east", {"e1"}, 500), 1);
    EXPECT_EQ(LmDaemon::saTimerArmed(f.s->step), 1);
    f.s->Lock("test");
    f.d->requeueStep(f.s, Step::IDLE);
    f.s->UnLock("test");
    EXPECT_EQ(LmDaemon::saTimerArmed(f.s->step), 0);
    // The next dispatch waits for its clusters under a timer of its own.
    EXPECT_EQ(f.dispatch({"east", "west"}), 1);
    EXPECT_EQ(LmDaemon::saTimerArmed(f.s->step), 1);
    EXPECT_EQ(f.log.count("timed out waiting for resources"), 0);
    f.s->Lock("test");
    f.d->requeueStep(f.s, Step::IDLE);
    f.s->UnLock("test");
    EXPECT_EQ(LmDaemon::saTimerArmed(f.s->step), 0);
}

}  // namespace
