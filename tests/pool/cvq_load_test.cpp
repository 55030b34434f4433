// cvq under load: a negotiator and a job queue daemon (no execution
// daemon, so nothing runs) hold 20,000 queued one-step jobs, submitted as
// the submit command sends them (GetJobid then JobArrived, from several
// senders at once); then 200 real cvq listings run at the same time, in
// three rounds, and every one is answered whole.
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "CommandRun.h"
#include "ScheddPool.h"
#include "tests/support/SubmitClient.h"

namespace {

const int kJobs = 20000;
const int kListings = 200;

class CvqLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        // The bound on connections that wait for their first record is
        // lower than the listings that wait for a worker at once, so that
        // those waiting listings would reach it in every round.
        pool.writeScheddConfig(
            "NEGOTIATOR_MIN_CYCLE_DELAY = 1\nNEGOTIATOR_MAX_CYCLE_DELAY = 30\n"
            "NEGOTIATOR_DEBUG = D_ALWAYS\nSCHEDD_DEBUG = D_ALWAYS\n"
            "MAX_UNAUTHENTICATED_CONNECTIONS = 32\n");
        negotiator = &pool.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog",
                                 {"-f", "-c", pool.dir + "/comm"});
        ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
        schedd = pool.startSchedd();
        ASSERT_NE(schedd, nullptr);
        setenv("CORV_CONFIG", (pool.dir + "/corv.conf").c_str(), 1);
    }

    // The number of steps "cvq" counts ("N job step(s) in queue"), -1 when
    // it says none.
    int listed() {
        pool::CommandResult r = pool::run(pool, "cvq", {}, "", "", {}, 120000);
        std::smatch m;
        static const std::regex count("(\\d+) job step\\(s\\) in queue");
        return std::regex_search(r.out, m, count) ? std::stoi(m[1].str()) : -1;
    }

    pool::ScheddPool pool;
    pool::Daemon *negotiator = nullptr;
    pool::Daemon *schedd = nullptr;
};

TEST_F(CvqLoad, TwoHundredListingsOfTwentyThousandQueuedJobsAreAllAnswered) {
    // The queue, from 16 senders.
    std::atomic<int> next(0), stored(0);
    std::vector<std::thread> senders;
    for (int s = 0; s < 16; ++s)
        senders.emplace_back([&] {
            while (next.fetch_add(1) < kJobs)
                if (submit::submit_job_direct(pool.scheddPort(), 1)->arrived == 1) ++stored;
        });
    for (std::thread &t : senders) t.join();
    ASSERT_EQ(stored.load(), kJobs);
    // The negotiator takes them from the job queue daemon a little later.
    int n = -1;
    for (int i = 0; i < 120 && (n = listed()) < kJobs; ++i)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(n, kJobs);

    // Three rounds: the listings of one round come all at once.
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<pool::RunningCommand> running;
        for (int i = 0; i < kListings; ++i) running.push_back(pool::start_command(pool, "cvq", {}));
        std::vector<pool::CommandResult> results(running.size());
        std::vector<std::thread> readers;
        for (size_t i = 0; i < running.size(); ++i)
            readers.emplace_back([&, i] { results[i] = pool::finish_command(running[i], 240000); });
        for (std::thread &t : readers) t.join();
        int answered = 0;
        for (const pool::CommandResult &r : results) {
            if (r.status == 0 &&
                r.out.find(std::to_string(kJobs) + " job step(s) in queue") != std::string::npos)
                ++answered;
            else
                ADD_FAILURE() << "status " << r.status << "\n" << r.err << r.out.substr(0, 300);
        }
        EXPECT_EQ(answered, kListings);
    }
}

}  // namespace
