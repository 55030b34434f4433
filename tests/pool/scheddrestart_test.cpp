// The job queue daemon's notice that it started (ScheddReset, 22) carries
// its start time; the negotiator keeps the start time the daemon gave with
// the jobs it took in. A notice held up on its way (refused while the
// negotiator was not yet listening, sent again later) that arrives once the
// negotiator has taken in the jobs of that start changes nothing: they are
// neither dropped nor asked for again. A notice of a later start is
// answered as always. The real negotiator and job queue daemon; the late
// notice is played by sending it again as the daemon's machine does.
#include <arpa/inet.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/DaemonConnection.h"
#include "RoadPool.h"

namespace {

class ScheddRestart : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << user.why;
        p.localStartd = false;
        const std::string why = p.start(user);
        if (!why.empty()) GTEST_SKIP() << why;
    }

    // The notice of a start at `started` (seconds), as the daemon sends it.
    bool notice(int started) {
        pool::DaemonConnection conn(p.port("NEGOTIATOR_STREAM_PORT"), CV_PROTOCOL_VERSION, CV_KIND_SCHEDD);
        const uint32_t word = htonl(static_cast<uint32_t>(started));
        return conn.send(22, std::string(reinterpret_cast<const char *>(&word), sizeof word)) &&
               conn.send(0, "");
    }

    int count(const std::string &text) { return pool::count_of(pool::read_file(p.negotiator->log), text); }
    int sendAlls() { return count("Sent SEND_ALL_JOBS (25) to "); }
    // Until the negotiator's log holds `text` more than `n` times: true
    // within ms.
    bool waitMore(const std::string &text, int n, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (count(text) <= n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return count(text) > n;
    }

    pool::ThrowawayUser user{"r"};
    pool::RoadPool p;
};

TEST_F(ScheddRestart, ANoticeOfAStartWhoseJobsWereTakenInChangesNothing) {
    const std::string key = "that it started at ";
    ASSERT_TRUE(pool::Pool::waitLog(*p.schedd, key, 10000));
    const std::string slog = pool::read_file(p.schedd->log);
    const int started = atoi(slog.c_str() + slog.find(key) + key.size());
    ASSERT_GT(started, 0);
    const std::string taken = "taken in; it started at " + std::to_string(started) + ".\n";
    ASSERT_TRUE(waitMore(taken, 0, 20000));
    const int before = sendAlls();

    // The late notice of the start whose jobs the negotiator has.
    ASSERT_TRUE(notice(started));
    EXPECT_TRUE(pool::Pool::waitLog(*p.negotiator,
                                    "ScheddReset from localhost ignored: the jobs of its start at " +
                                        std::to_string(started) + " have been received already.\n",
                                    10000));
    // A notice of another start: the jobs are asked for again, once (the
    // late notice asked for none before it).
    const int taken_before = count(taken);
    ASSERT_TRUE(notice(started + 1));
    ASSERT_TRUE(waitMore(taken, taken_before, 20000));
    EXPECT_EQ(sendAlls(), before + 1);
}

}  // namespace
