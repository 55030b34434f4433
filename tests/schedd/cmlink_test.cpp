// The job queue daemon's side of its link to the central manager: who may
// send the central manager's orders, CM_Notify and the drain family; what
// the report's fair-share answer does; when a silent central manager is
// reported; the drain states and their idle transitions; the report's
// machine record.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "cvapi/model/FairShare.h"
#include "cvapi/model/Machine.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvMemStream.h"
#include "schedd/core/CmLink.h"
#include "schedd/core/CoreTransactions.h"
#include "schedd/core/Drain.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/lifecycle/LifeCycleTransactions.h"
#include "schedd/store/ScheddStore.h"

namespace {

std::string own_host() {
    char h[256] = {0};
    gethostname(h, sizeof h - 1);
    return h;
}

// A transaction of class T as it arrives from (uid, address) with the
// route flag's code `code`.
template <class T>
struct Arrived {
    Arrived(uid_t uid, const char *addr, int code) {
        in.set_route_flag(static_cast<unsigned>(code));
        CvIdentity id;
        id.set(CvIdentity::MUNGE, uid, 0, 0);
        id.setPeer(addr, addr);
        cv_set_current_identity(&id);
        tx.reset(new T(&in, nullptr));
        cv_set_current_identity(nullptr);
    }
    CvMemStream in;
    std::unique_ptr<T> tx;
};

class CmLinkTest : public ::testing::Test {
  protected:
    void SetUp() override { d.reset(new LmDaemon(1)); }
    void TearDown() override {
        d.reset();
        cv_set_administrators("");
    }
    std::unique_ptr<LmDaemon> d;
};

TEST_F(CmLinkTest, CentralManagerOrdersNeedADaemonOnTheCentralManager) {
    cv_set_administrators("54321");
    const std::string me = own_host();
    struct Case {
        const char *what;
        std::string cm;
        uid_t uid;
        const char *addr;
        int code;
        bool runs;
    } cases[] = {
        {"root on the central manager", "10.9.8.7", 0, "10.9.8.7", 3, true},
        {"an administrator on the central manager", "10.9.8.7", 54321, "10.9.8.7", 3, true},
        {"an ordinary user on the central manager", "10.9.8.7", 12345, "10.9.8.7", 3, false},
        {"root on another machine", "10.9.8.7", 0, "10.9.8.6", 3, false},
        {"root here, the central manager elsewhere", "10.9.8.7", 0, "127.0.0.1", 3, false},
        {"loopback for the central manager localhost", "localhost", 0, "127.0.0.1", 3, true},
        {"loopback for this machine's own name", me, 0, "127.0.0.1", 3, true},
        {"no central manager known", "", 0, "127.0.0.1", 3, false},
    };
    for (const Case &c : cases) {
        d->setCentralManager(c.cm.c_str());
        Arrived<JobStartInboundTransaction> a(c.uid, c.addr, c.code);
        EXPECT_EQ(a.tx->commandFilter() == 0, c.runs) << c.what;
    }

    // Machine failure: a daemon on the central manager (this cluster is no
    // scale-across main cluster).
    d->setCentralManager("10.9.8.7");
    for (const auto &c : {std::make_tuple(0, "10.9.8.7", true), std::make_tuple(0, "10.9.8.6", false),
                          std::make_tuple(12345, "10.9.8.7", false)}) {
        Arrived<MachineFailureInboundTransaction> a(std::get<0>(c), std::get<1>(c), 2);
        EXPECT_EQ(a.tx->commandFilter() == 0, std::get<2>(c)) << "2 from " << std::get<1>(c);
    }

    // Send-all-jobs: 25 only from the central manager, 181 only from the
    // central manager of a configured remote cluster (none here: no
    // multi-cluster set); neither from an ordinary user.
    d->setCentralManager("10.9.8.7");
    struct SendAll {
        int code;
        uid_t uid;
        const char *addr;
        bool runs;
    } sendall[] = {
        {25, 0, "10.9.8.7", true},       {25, 0, "10.9.8.6", false},     {181, 0, "10.9.8.6", false},
        {181, 12345, "10.9.8.6", false}, {25, 12345, "10.9.8.7", false},
    };
    for (const SendAll &c : sendall) {
        Arrived<SendAllJobsInboundTransaction> a(c.uid, c.addr, c.code);
        EXPECT_EQ(a.tx->commandFilter() == 0, c.runs) << c.code << " from " << c.addr << " uid " << c.uid;
    }
}

TEST_F(CmLinkTest, MasterOrdersComeFromDaemonsAndCmNotifyOnlyFromThisMachine) {
    cv_set_administrators("54321");
    struct Case {
        uid_t uid;
        const char *addr;
        bool notify_runs;  // 67
        bool drain_runs;   // 45, 46, 47
    } cases[] = {
        {0, "127.0.0.1", true, true}, {54321, "127.0.0.1", true, true},  {12345, "127.0.0.1", false, false},
        {0, "10.9.8.6", false, true}, {12345, "10.9.8.6", false, false},
    };
    for (const Case &c : cases) {
        Arrived<CMnotifyInboundTransaction> n(c.uid, c.addr, 67);
        EXPECT_EQ(n.tx->commandFilter() == 0, c.notify_runs) << "67 uid " << c.uid << " from " << c.addr;
        Arrived<DrainInboundTransaction> dr(c.uid, c.addr, 45);
        EXPECT_EQ(dr.tx->commandFilter() == 0, c.drain_runs) << "45 uid " << c.uid << " from " << c.addr;
        Arrived<FlushInboundTransaction> fl(c.uid, c.addr, 47);
        EXPECT_EQ(fl.tx->commandFilter() == 0, c.drain_runs) << "47 uid " << c.uid << " from " << c.addr;
    }
}

TEST_F(CmLinkTest, CmNotifyFromAnOrdinaryUserLeavesTheCentralManagerAlone) {
    d->setCentralManager("10.9.8.7");
    CvMemStream body;
    body.encode();
    string name("10.9.8.6");
    ASSERT_TRUE(body.route(name));
    CvMemStream in(body.data(), body.size());
    in.decode();
    CvIdentity id;
    id.set(CvIdentity::MUNGE, 12345, 0, 0);
    id.setPeer("localhost", "127.0.0.1");
    cv_set_current_identity(&id);
    CMnotifyInboundTransaction tx(&in, nullptr);
    cv_set_current_identity(nullptr);
    ASSERT_NE(tx.commandFilter(), 0);
    EXPECT_EQ(std::string(d->centralManagerName().chars()), "10.9.8.7");
    // So a later order from that machine is still refused.
    Arrived<JobStartInboundTransaction> order(0, "10.9.8.6", 3);
    EXPECT_NE(order.tx->commandFilter(), 0);
}

TEST(FairShareAnswerTest, TheCentralManagersIntervalSwitchesFairShare) {
    const bool was_on = FairShare::on();
    const int was_interval = FairShare::interval();
    struct Case {
        const char *what;
        bool on_before;
        int interval_before;
        int received;
        int value;
        bool on_after;
        int interval_after;
        FairShareAnswer::Effect effect;
        int send_data;
    } cases[] = {
        {"0 switches it off", true, 24, 1, 0, false, 24, FairShareAnswer::TURNED_OFF, 0},
        {"0 while off", false, 24, 1, 0, false, 24, FairShareAnswer::UNCHANGED, 0},
        {"positive switches it on", false, 24, 1, 48, true, 48, FairShareAnswer::TURNED_ON, 1},
        {"positive keeps it on", true, 48, 1, 48, true, 48, FairShareAnswer::KEPT_ON, 1},
        {"negative keeps it on, and its data goes out", true, 24, 1, -1, true, 24, FairShareAnswer::UNCHANGED,
         1},
        {"negative keeps it off", false, 24, 1, -5, false, 24, FairShareAnswer::UNCHANGED, 0},
        {"no answer changes nothing", true, 24, 0, 0, true, 24, FairShareAnswer::UNCHANGED, 0},
    };
    for (const Case &c : cases) {
        FairShare::setOn(c.on_before);
        FairShare::setInterval(c.interval_before);
        FairShareAnswer a = apply_fair_share_answer(c.received, c.value, "test");
        EXPECT_EQ(FairShare::on(), c.on_after) << c.what;
        EXPECT_EQ(FairShare::interval(), c.interval_after) << c.what;
        EXPECT_EQ(a.effect, c.effect) << c.what;
        EXPECT_EQ(a.send_data, c.send_data) << c.what;
        EXPECT_EQ(a.interval_changed, c.interval_after != c.interval_before ? 1 : 0) << c.what;
    }
    FairShare::setOn(was_on);
    FairShare::setInterval(was_interval);
}

TEST(CmRecoveryTest, OnlySilenceBeyondTheThresholdIsReported) {
    struct Case {
        int threshold, seconds, due;
    } cases[] = {{1800, 1799, 0}, {1800, 1800, 0}, {1800, 1801, 1}, {2, 3, 1}, {2, 0, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(LmDaemon::cmRecoveryDue(c.threshold, c.seconds), c.due) << c.threshold << " " << c.seconds;

    // Without the local machine record nothing is sent: the silence stays.
    LmDaemon d(1);
    EXPECT_EQ(d.recoverCM("cm.example", d.cmTimeoutThreshold()), d.cmTimeoutThreshold());
    EXPECT_EQ(d.recoverCM("cm.example", d.cmTimeoutThreshold() + 1), d.cmTimeoutThreshold() + 1);
}

TEST_F(CmLinkTest, DrainFlushAndResumeStatesAndTheirIdleEnds) {
    enum Op { DRAIN, LOCAL_DRAIN, FLUSH, RESUME, IDLE_CHECK };
    struct Case {
        const char *what;
        int start;
        int busy;  // running steps at the time
        Op op;
        int state;
        bool before_spool_error;
    } cases[] = {
        {"drain while idle", 0, 0, DRAIN, 1, true},
        {"drain while busy", 0, 2, DRAIN, 2, true},
        {"local drain while idle", 0, 0, LOCAL_DRAIN, 1, false},
        {"flush while idle", 0, 0, FLUSH, 3, false},
        {"flush while busy", 0, 1, FLUSH, 4, false},
        {"resume of a drained daemon", 1, 0, RESUME, 0, false},
        {"resume of an available daemon", 0, 0, RESUME, 0, false},
        {"draining becomes drained once idle", 2, 0, IDLE_CHECK, 1, false},
        {"flushing stays flushing once idle", 4, 0, IDLE_CHECK, 4, false},
        {"flushing ends at the next flush", 4, 0, FLUSH, 3, false},
        {"draining stays while busy", 2, 1, IDLE_CHECK, 2, false},
        {"drained stays drained", 1, 0, IDLE_CHECK, 1, false},
    };
    for (const Case &c : cases) {
        d->drainState = c.start;
        d->scheddDrainedBeforeSpoolError = false;
        d->stepCounters[LmDaemon::C_RUNNING] = c.busy;
        switch (c.op) {
            case DRAIN:
                d->drainCommand(false);
                break;
            case LOCAL_DRAIN:
                d->drainCommand(true);
                break;
            case FLUSH:
                d->flushCommand();
                break;
            case RESUME:
                d->scheddDrainedBeforeSpoolError = true;
                d->resumeCommand();
                break;
            case IDLE_CHECK:
                d->checkDrainIdle();
                break;
        }
        EXPECT_EQ(d->drainState, c.state) << c.what;
        EXPECT_EQ(d->scheddDrainedBeforeSpoolError, c.before_spool_error) << c.what;
    }
    // Each kind of work in progress keeps the daemon from being idle; idle
    // and held steps do not.
    for (LmDaemon::Counter k : {LmDaemon::C_RUNNING, LmDaemon::C_PENDING, LmDaemon::C_STARTING,
                                LmDaemon::C_REMOVE_PENDING, LmDaemon::C_IDLE, LmDaemon::C_HELD}) {
        for (int &n : d->stepCounters) n = 0;
        d->stepCounters[k] = 1;
        const bool busy = k != LmDaemon::C_IDLE && k != LmDaemon::C_HELD;
        EXPECT_EQ(d->scheddIsIdle(), busy ? 0 : 1) << k;
    }
}

TEST_F(CmLinkTest, TheReportCarriesTheDaemonsValuesAndNothingOfTheExecutionDaemon) {
    d->stepCounters[LmDaemon::C_RUNNING] = 3;
    d->stepCounters[LmDaemon::C_IDLE] = 5;
    d->stepCounters[LmDaemon::C_HELD] = 2;
    d->drainState = LmDaemon::DRAIN_FLUSHING;
    d->updateCvMachine();
    ASSERT_NE(d->localMachine, nullptr);
    d->localMachine->set_startd_state("Busy");
    SendCvMachineOutboundTransaction tx(d->localMachine);
    ASSERT_TRUE(tx.encoded());

    // What the negotiator decodes into the machine it keeps.
    CvMachine kept;
    kept.set_startd_state("Idle");
    // Re-encode through the transaction's stream form: the buffer is what
    // went out; decode it as the negotiator does.
    CvMemStream out;
    out.encode();
    out.set_route_flag(SendCvMachineOutboundTransaction::REPORT_ROUTE_FLAG);
    Element *e = d->localMachine;
    ASSERT_TRUE(Element::route_encode(out, e));
    CvMemStream in(out.data(), out.size());
    in.decode();
    Element *target = &kept;
    ASSERT_TRUE(Element::route_decode(in, target));
    EXPECT_EQ(kept._schedd_running, 3);
    EXPECT_EQ(kept._schedd_idle, 5);
    EXPECT_EQ(kept._schedd_held, 2);
    EXPECT_EQ(kept._schedd_drain_state, 4);
    EXPECT_EQ(kept._schedd_total_jobs, 0);
    EXPECT_EQ(std::string(kept.startd_state().chars()), "Idle");
    EXPECT_EQ(std::string(schedd_drain_state_name(4)), "Flushing");
}

}  // namespace

namespace {

TEST(ShutdownReportTest, TheWaitEndsWhenTheReportIsDoneOrGivenUpOrAtItsBound) {
    struct Case {
        const char *what;
        int outcome;  // 0 never run, 1 given up (reInit), 2 destroyed unsent
        int done;
    } cases[] = {{"never sent", 0, 0}, {"given up", 1, 1}, {"purged with its queue", 2, 1}};
    for (const Case &c : cases) {
        auto done = ScheddShutdownOutboundTransaction::makeDone();
        auto *tx = new ScheddShutdownOutboundTransaction(done);
        tx->get_ref(nullptr);
        if (c.outcome == 1) {
            EXPECT_EQ(tx->reInit(1), OutboundTransAction::REINIT_DROP) << c.what;
        }
        if (c.outcome == 2) tx->rel_ref(nullptr);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ScheddShutdownOutboundTransaction::wait(done, 200), c.done) << c.what;
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                .count();
        if (c.done) {
            EXPECT_LT(ms, 150) << c.what;
        } else {
            EXPECT_GE(ms, 190) << c.what;
        }
        if (c.outcome != 2) tx->rel_ref(nullptr);
    }
}

}  // namespace

namespace {

// Waits (at most 20 s) until `done` holds.
template <class F>
bool wait_for(F done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

// The spool check runs with every report tick, and a drain wakes the tick:
// a daemon that drained itself for a spool error resumes once its queue
// files work again; one an administrator drained stays drained.
TEST(SpoolErrorDrainTest, OnlyTheDaemonsOwnDrainEndsWhenTheSpoolRecovers) {
    {
        LmDaemon d(1);
        LmDaemon::setSpoolError(&d, "test", "/spool/job_queue");
        // The error was taken: its mail went before setSpoolError returned.
        // (The error itself may be over already: the drain wakes the tick,
        // whose spool check finds the queue files usable.)
        {
            std::lock_guard<std::mutex> g(d.spoolMailLock);
            EXPECT_NE(d.spoolMailTime, 0);
        }
        EXPECT_TRUE(wait_for([&] { return !d.spoolError && d.drainState == LmDaemon::DRAIN_AVAILABLE; }));
        EXPECT_FALSE(d.scheddDrainedBeforeSpoolError);
    }
    {
        // The spool recovers before the daemon's own drain has run: the
        // drain still ends.
        LmDaemon d(1);
        LmDaemon::setSpoolError(&d, "test", "/spool/job_queue");
        LmDaemon::checkSpool(&d);
        EXPECT_TRUE(wait_for([&] {
            return !d.spoolError && d.drainState == LmDaemon::DRAIN_AVAILABLE &&
                   d.localQueue()->pending() == 0;
        }));
    }
    {
        LmDaemon d(1);
        d.drainCommand(false);
        LmDaemon::setSpoolError(&d, "test", "/spool/job_queue");
        LmDaemon::checkSpool(&d);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(d.drainState, LmDaemon::DRAIN_DRAINED);
        EXPECT_TRUE(d.scheddDrainedBeforeSpoolError);
    }
}

}  // namespace
