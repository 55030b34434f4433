// Reservations made by cvmkres survive a SIGKILL and restart of either
// daemon (one-machine cluster of real daemons, BACKFILL): two WAITING
// reservations are listed by cvqres after the negotiator is killed and
// started again, and after the job queue daemon is killed and started
// again. In two set-ups: the administration file names the machine a
// schedd host (a starting negotiator asks its job queue daemon at once),
// or it does not (the negotiator first hears of the daemon by the daemon's
// report, every SCHEDD_INTERVAL seconds).
#include <signal.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "ReservationCommandPool.h"

namespace {

enum SetUp { NAMED_SCHEDD_HOST, HEARD_BY_REPORT };

class ReservationRestart : public pool::ReservationCommandPool, public ::testing::WithParamInterface<SetUp> {
  protected:
    ReservationRestart() : ReservationCommandPool("rr") { extra_config = "SCHEDD_INTERVAL = 5\n"; }

    std::string make(int minutes) {
        pool::CommandResult r = mkres(minutes, 30, {"-n", "1"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return made_id(r);
    }

    // Whether cvqres lists every id within ms; `last` its last listing.
    bool listed(const std::vector<std::string> &ids, int ms, std::string &last) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            last = as_user("cvqres", {}).out;
            bool all = true;
            for (const std::string &id : ids) all = all && last.find(id) != std::string::npos;
            if (all) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    // The machine is no schedd host in the administration file that the
    // next negotiator reads.
    void unnameScheddHost() {
        const std::string path = pool.dir + "/corv.admin";
        std::string a = pool::read_file(path);
        const std::string line = "    schedd_host = true\n";
        const size_t at = a.find(line);
        ASSERT_NE(at, std::string::npos) << a;
        a.erase(at, line.size());
        pool::write_file(path, a);
    }

    void restartNegotiator() {
        kill(pool.negotiator->pid, SIGKILL);
        ASSERT_TRUE(pool::Pool::waitExit(*pool.negotiator, 5000));
        pool.negotiator = &pool.Pool::start("negotiator" + std::to_string(++starts), "cm/Corv_negotiator",
                                            "NegotiatorLog", {"-f", "-c", pool.dir + "/comm"});
        ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
    }

    void restartSchedd() {
        kill(pool.schedd->pid, SIGKILL);
        ASSERT_TRUE(pool::Pool::waitExit(*pool.schedd, 5000));
        pool.schedd = &pool.Pool::start("schedd" + std::to_string(++starts), "schedd/Corv_schedd",
                                        "ScheddLog", {"-f", "-c", pool.dir + "/comm"});
        ASSERT_TRUE(pool::Pool::waitPort(pool.port("SCHEDD_STREAM_PORT")));
    }

    int starts = 0;
};

TEST_P(ReservationRestart, TwoWaitingReservationsAreListedAfterEachDaemonsRestart) {
    const std::vector<std::string> ids = {make(120), make(200)};
    ASSERT_NE(ids[0], "");
    ASSERT_NE(ids[1], "");
    std::string last;
    ASSERT_TRUE(listed(ids, 10000, last)) << last;
    if (GetParam() == HEARD_BY_REPORT) {
        ASSERT_NO_FATAL_FAILURE(unnameScheddHost());
    }

    ASSERT_NO_FATAL_FAILURE(restartNegotiator());
    EXPECT_TRUE(listed(ids, 60000, last)) << "after the negotiator's restart:\n" << last;

    ASSERT_NO_FATAL_FAILURE(restartSchedd());
    EXPECT_TRUE(listed(ids, 60000, last)) << "after the job queue daemon's restart:\n" << last;

    // Both again, the job queue daemon first.
    ASSERT_NO_FATAL_FAILURE(restartSchedd());
    EXPECT_TRUE(listed(ids, 60000, last)) << "after the job queue daemon's second restart:\n" << last;
    ASSERT_NO_FATAL_FAILURE(restartNegotiator());
    EXPECT_TRUE(listed(ids, 60000, last)) << "after the negotiator's second restart:\n" << last;
}

INSTANTIATE_TEST_SUITE_P(SetUps, ReservationRestart, ::testing::Values(NAMED_SCHEDD_HOST, HEARD_BY_REPORT),
                         [](const ::testing::TestParamInfo<SetUp> &i) {
                             return std::string(i.param == NAMED_SCHEDD_HOST ? "NamedScheddHost"
                                                                             : "HeardByReport");
                         });

}  // namespace
