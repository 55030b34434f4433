// Job listings while the negotiator is busiest, every program real: many
// short jobs of four steps each, submitted one after another with cvsubmit,
// start and end on one machine of 8 starters while cvq and cvq -l
// list the queue over and over. The negotiator thread files each start and
// completion (a completing step lets go of its machines, the last step of a
// job takes the job away) while the listings read the same steps: every
// listing must be answered whole, its count agreeing with the steps it
// shows, and the negotiator must outlive the road. Under the default
// scheduler and under BACKFILL (whose pass plans each step before it
// starts it). Run in the ThreadSanitizer build, the negotiator writes no
// report.
#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RoadPool.h"

namespace {

const char *const kBackfill = "SCHEDULER_TYPE = BACKFILL\n";
const int kJobs = 24;

// What is wrong with a listing ("" when nothing): it must have ended well,
// with its summary line, whose count is the sum of its parts, and show
// each step once (the text of a step starts with `header` and the step's
// id), at least as many as it counts (an ended step is shown but not
// counted); or say the queue is empty.
std::string listing_fault(const pool::CommandResult &r, const std::string &header) {
    if (r.status != 0) return "exit status " + std::to_string(r.status) + ": " + r.err;
    if (r.out.find("There is currently no job status to report.") != std::string::npos) return "";
    static const std::regex summary(
        "\\n(\\d+) job step\\(s\\) in queue, (\\d+) waiting, (\\d+) pending, (\\d+) running, (\\d+) held, "
        "(\\d+) preempted\\n$");
    std::smatch m;
    if (!std::regex_search(r.out, m, summary)) return "no summary line at the end:\n" + r.out + r.err;
    int parts = 0;
    for (int i = 2; i <= 6; ++i) parts += std::stoi(m[i].str());
    if (parts != std::stoi(m[1].str())) return "the parts do not add up:\n" + r.out;
    std::set<std::string> shown;
    for (size_t at = r.out.find(header); at != std::string::npos; at = r.out.find(header, at + 1)) {
        if (at != 0 && r.out[at - 1] != '\n') continue;
        const size_t from = at + header.size();
        const std::string id = r.out.substr(from, r.out.find_first_of(" \n", from) - from);
        if (!shown.insert(id).second) return "step " + id + " shown twice:\n" + r.out;
    }
    if (static_cast<int>(shown.size()) < std::stoi(m[1].str()))
        return std::to_string(shown.size()) + " steps shown, " + m[1].str() + " counted:\n" + r.out;
    return "";
}

class CvqBusyRoad : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << "the road needs a throwaway user: " << user.why;
        const std::string why = pool.start(user, std::string("MAX_STARTERS = 8\n") + GetParam());
        if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }

    pool::ThrowawayUser user{"b"};
    pool::RoadPool pool;
};

TEST_P(CvqBusyRoad, ListingsWhileManyShortJobsStartAndEndAreAnsweredWhole) {
    const std::string file = pool.jobFile(user, "short.cmd",
                                          "# @ wall_clock_limit = 5:00\n# @ notification = never\n"
                                          "# @ queue\n# @ queue\n# @ queue\n# @ queue\ntrue\n");
    std::atomic<int> submitted(0);
    std::atomic<bool> done(false);
    // One submitter: the harness looks the user up with getpwnam, which is
    // not for threads at once.
    std::thread submitter([&] {
        for (int i = 0; i < kJobs; ++i)
            if (!pool.submitAs(user, file).empty()) ++submitted;
    });
    // Listings, short and long, until the queue is empty after the last
    // submission (two minutes at most after it).
    std::vector<std::vector<std::string>> faults(3);
    std::vector<int> listings(3, 0);
    std::vector<std::thread> listers;
    const std::vector<std::vector<std::string>> args = {{}, {"-l"}, {"-l"}};
    for (size_t i = 0; i < args.size(); ++i)
        listers.emplace_back([&, i] {
            const std::string header = args[i].empty() ? pool.host + "." : "===== Job Step ";
            while (!done.load()) {
                const pool::CommandResult r = pool::run(pool, "cvq", args[i], "", "", {}, 120000);
                const std::string fault = listing_fault(r, header);
                if (!fault.empty()) faults[i].push_back(fault);
                ++listings[i];
            }
        });
    submitter.join();
    EXPECT_EQ(submitted.load(), kJobs);
    bool empty = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!empty && std::chrono::steady_clock::now() < deadline) {
        const pool::CommandResult r = pool::run(pool, "cvq", {"-r", "%id"});
        empty =
            r.status == 0 && r.out.find("There is currently no job status to report.") != std::string::npos;
        if (!empty) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    done = true;
    for (std::thread &t : listers) t.join();

    EXPECT_TRUE(empty) << "the jobs never all ended";
    for (size_t i = 0; i < faults.size(); ++i) {
        EXPECT_GT(listings[i], 0);
        for (const std::string &f : faults[i])
            ADD_FAILURE() << "cvq " << (args[i].empty() ? "" : "-l: ") << f;
    }
    EXPECT_FALSE(pool::Pool::waitExit(*pool.negotiator, 0))
        << "the negotiator ended with wait status " << pool.negotiator->status;
}

INSTANTIATE_TEST_SUITE_P(Schedulers, CvqBusyRoad, ::testing::Values("", kBackfill),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(*i.param ? "Backfill" : "Default");
                         });

}  // namespace
