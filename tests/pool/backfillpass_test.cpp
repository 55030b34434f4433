// The backfill pass of a running Corv_negotiator (SCHEDULER_TYPE =
// BACKFILL) over real sockets: two execution daemons at 127.0.0.2 and
// 127.0.0.3 report one starter each, a job queue daemon (this test, JobNew
// from 127.0.0.1; its orders taken by a fake listening on
// SCHEDD_STREAM_PORT) sends an hour-long step, which starts on one machine;
// then a step that needs both machines and a one-minute step: the first
// becomes a top dog at the end of the running step, the short one is
// backfilled on the free machine in the same cycle.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "FakeSchedd.h"
#include "NegotiatorPeers.h"
#include "NegotiatorPoolTest.h"
#include "PoolHarness.h"
#include "PoolPeers.h"
#include "cvapi/process/MachineQueue.h"

namespace {

using pool::StepShape;

class BackfillPassPool : public pool::NegotiatorPoolTest {
protected:

    // JobNew for one job: the negotiator's answer (-2 none in time).
    int send_job(const std::string &id, const std::vector<StepShape> &steps)
    {
        return sendJobNew(pool::job_new_body(id, steps));
    }

    // The start orders (JobStart, 3) the job queue daemon received, by step.
    std::vector<std::string> started()
    {
        std::vector<std::string> ids;
        for (const pool::FakeSchedd::Order &o : fake.orders())
            if (o.code == 3)
                ids.push_back(o.step_id);
        return ids;
    }

    // Waits (at most 15 s) until the step's start order arrived.
    bool waitStart(const std::string &id)
    {
        for (int waited = 0; waited < 15000; waited += 50) {
            for (const std::string &s : started())
                if (s == id)
                    return true;
            fake.waitOrders(fake.orders().size() + 1, 50);
        }
        return false;
    }

    pool::FakeSchedd fake;
};

TEST_F(BackfillPassPool, ABlockedStepBecomesATopDogAndAShortStepStartsBesideItInTheSameCycle)
{
    pool.writeConfig("NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE D_PERF\n"
                     "NEGOTIATOR_MIN_CYCLE_DELAY = 1\nNEGOTIATOR_MAX_CYCLE_DELAY = 2\n"
                     "SCHEDULER_TYPE = BACKFILL\nMACHPRIO = 100 - LoadAvg\n"
                     "SCHEDD_STREAM_PORT = " +
                         std::to_string(fake.port) + "\n",
                     "batch: type = class\n");
    pool::Daemon &d =
        pool.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog", {"-f", "-c", pool.dir + "/comm"});
    const int port = pool.port("NEGOTIATOR_COLLECTOR_PORT");
    ASSERT_TRUE(pool::Pool::waitPort(port));
    ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));

    for (const char *address : {"127.0.0.2", "127.0.0.3"}) {
        const std::string name = pool::peer_name(address);
        ASSERT_TRUE(pool::report_from(address, port, pool::startd_body(name, pool::Report(), 1)));
        ASSERT_TRUE(pool::Pool::waitLog(d, "grouping machine " + name + " exiting.\n"));
    }

    // An hour on one machine.
    ASSERT_EQ(send_job("client.1", {{"client.1.0", 1, 1, 3600}}), 1);
    ASSERT_TRUE(waitStart("client.1.0")) << pool::read_file(d.log);

    // Both machines for ten minutes, and one machine for a minute.
    const size_t from = pool::Pool::logSize(d);
    ASSERT_EQ(send_job("client.2", {{"client.2.0", 2, 2, 600}, {"client.2.1", 1, 1, 60}}), 1);
    ASSERT_TRUE(waitStart("client.2.1")) << pool::read_file(d.log).substr(from);
    ASSERT_TRUE(pool::Pool::waitLog(d, "TD: cm::thecm->countOfTopDogs() = 1.\n", 10000, from));

    const std::string log = pool::read_file(d.log).substr(from);
    const size_t top_dog = log.find("BF PR: TopDog = client.2.0, now = ");
    ASSERT_NE(top_dog, std::string::npos) << log;
    EXPECT_NE(log.find(", future = ", top_dog), std::string::npos);
    // The cycle that made the top dog, from its start line to its end.
    const size_t begun = log.rfind("CV: Enter Hard::do_dispatching(). NOW = ", top_dog);
    ASSERT_NE(begun, std::string::npos);
    const size_t cycle_at = log.find("Cycle ", begun + 40) + 6;
    const std::string cycle = log.substr(cycle_at, log.find(' ', cycle_at) - cycle_at);
    const size_t ended = log.find(" Cycle " + cycle + " End.\n", top_dog);
    ASSERT_NE(ended, std::string::npos) << "cycle " << cycle;
    const size_t short_started = log.find("CV: Step client.2.1: state change IDLE(old)->", begun);
    ASSERT_NE(short_started, std::string::npos) << log;
    EXPECT_LT(short_started, ended) << "the short step starts in the top dog's cycle";
    const size_t counted = log.rfind("TD: cm::thecm->countOfTopDogs() = 1.\n", ended);
    EXPECT_TRUE(counted != std::string::npos && counted > top_dog);
    EXPECT_NE(log.rfind("CV: Do_hard_dispatching_time = ", ended + 10), std::string::npos);

    // The top dog itself was never started.
    for (const std::string &id : started())
        EXPECT_NE(id, "client.2.0");

    // Every cycle ends with the top-dog count and the pass's time.
    const std::string all = pool::read_file(d.log);
    size_t at = 0;
    int cycles = 0;
    while ((at = all.find("CV: Enter Hard::do_dispatching(). NOW = ", at)) != std::string::npos) {
        const size_t end = all.find("CV: Do_hard_dispatching_time = ", at);
        if (end == std::string::npos)
            break;  // the cycle running now
        const size_t next = all.find("CV: Enter Hard::do_dispatching(). NOW = ", at + 1);
        EXPECT_TRUE(next == std::string::npos || end < next);
        const size_t count = all.find("TD: cm::thecm->countOfTopDogs() = ", at);
        EXPECT_TRUE(count != std::string::npos && count < end) << "cycle at " << at;
        ++cycles;
        at = end;
    }
    EXPECT_GE(cycles, 2);
}

}  // namespace
