// A step whose dependency is still open counts against its user's queue
// limit once, whatever happens to it meanwhile: against a whole
// one-machine cluster (the real negotiator, job queue daemon, execution
// daemon and starter), jobs from the real cvsubmit, a hold and a release
// with the real cvhold, and cvq -s telling why a later step waits.
#include <memory>
#include <thread>

#include "CommandRun.h"
#include "RoadPool.h"

namespace {

// The banner of a step's analysis.
std::string banner(const std::string &id) { return "\n===== EVALUATIONS FOR JOB STEP " + id + " =====\n\n"; }

class DependencyLimits : public ::testing::Test {
  protected:
    void SetUp() override {
        user = std::make_unique<pool::ThrowawayUser>("d");
        if (!user->why.empty()) GTEST_SKIP() << user->why;
        p = std::make_unique<pool::RoadPool>();
        // Four steps of the user may be queued, dependent ones included.
        const std::string why = p->start(*user, "NEGOTIATOR_DEBUG = D_FULLDEBUG D_QUEUE\n", false,
                                         user->name + ": type = user\n    maxqueued = 4\n");
        if (!why.empty()) GTEST_SKIP() << why;
    }

    // Waits until cvq shows the step in the state (short code).
    bool wait_state(const std::string &step, const std::string &st) {
        for (int i = 0; i < 200; ++i) {
            pool::CommandResult r = pool::run(*p, "cvq", {"-r", "%id", "%st", step});
            if (r.out.find("!" + st + "\n") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // A job of two steps: a sleeper, and a step that waits for its end.
    std::string submit_pair(const std::string &file) {
        return p->submitAs(*user, p->jobFile(*user, file,
                                             "# @ executable = /bin/sleep\n# @ arguments = 300\n"
                                             "# @ step_name = first\n# @ queue\n"
                                             "# @ executable = /bin/true\n# @ step_name = second\n"
                                             "# @ dependency = (first == 0)\n# @ queue\n"));
    }

    std::unique_ptr<pool::ThrowawayUser> user;
    std::unique_ptr<pool::RoadPool> p;
};

TEST_F(DependencyLimits, AHeldAndReleasedDependentStepIsCountedOnce) {
    const std::string a = submit_pair("a.cmd");
    ASSERT_FALSE(a.empty());
    ASSERT_TRUE(wait_state(a + ".1", "NQ")) << pool::run(*p, "cvq", {"-r", "%id", "%st"}).out;

    // Held and released: still one step waiting for its dependency.
    pool::CommandResult r = pool::run(*p, "cvhold", {a + ".1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(wait_state(a + ".1", "H"));
    r = pool::run(*p, "cvhold", {"-r", a + ".1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(wait_state(a + ".1", "NQ"));

    // Two steps counted so far (one of them dependent): the two steps of a
    // second such job are still within the limit, and the dependent one
    // waits for its dependency only.
    const std::string b = submit_pair("b.cmd");
    ASSERT_FALSE(b.empty());
    ASSERT_TRUE(wait_state(b + ".1", "NQ"));
    ASSERT_TRUE(pool::Pool::waitLog(*p->negotiator, "add_to_user: " + b + ".1 ", 10000));
    const std::string log = pool::read_file(p->negotiator->log);
    EXPECT_EQ(log.find("Step " + b + ".1 not queued; user " + user->name + " at max queued."),
              std::string::npos)
        << "the released step was counted twice";
    const std::string want =
        banner(b + ".1") +
        "Step state                       : Not Queued\n"
        "This job step has a dependency which is not yet resolved.\n"
        "The following dependency expression is associated with this job step: (first == 0)\n";
    for (int i = 0; i < 100; ++i) {
        r = pool::run(*p, "cvq", {"-s", b + ".1"});
        if (r.out == want) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
}

}  // namespace
