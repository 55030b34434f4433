// A step that asks for a resource set, from the real cvsubmit through the
// whole one-machine cluster, whose machine offers no set: the long listing
// names the kind (or the set) each step asks for. The backfill scheduler
// tests every machine for the set and leaves such a step idle, and cvq -s
// says why; the default scheduler matches steps to machines without a set
// test and runs it.
#include <chrono>
#include <string>
#include <thread>

#include "CommandRun.h"
#include "RoadPool.h"

namespace {

struct Scheduler {
    const char *name;
    const char *config;
    bool tests_sets;  // the scheduler refuses a set no machine gives
};

class RsetRoad : public ::testing::TestWithParam<Scheduler> {
  protected:
    void SetUp() override {
        user = std::make_unique<pool::ThrowawayUser>("r");
        if (!user->why.empty()) GTEST_SKIP() << user->why;
        p = std::make_unique<pool::RoadPool>();
        const std::string why = p->start(*user, GetParam().config);
        if (!why.empty()) GTEST_SKIP() << why;
    }
    void TearDown() override {
        p.reset();
        user.reset();
    }

    std::string submit(const std::string &name, const std::string &rset) {
        std::string text = "# @ executable = /bin/sleep\n# @ arguments = 5\n# @ wall_clock_limit = 60\n";
        if (!rset.empty()) text += "# @ rset = " + rset + "\n";
        text += "# @ queue\n";
        return p->submitAs(*user, p->jobFile(*user, name, text));
    }
    // Waits until cvq shows the step in one of the states (short codes).
    bool wait_state(const std::string &step, std::initializer_list<const char *> states) {
        for (int i = 0; i < 300; ++i) {
            const pool::CommandResult r = pool::run(*p, "cvq", {"-r", "%id", "%st", step});
            for (const char *st : states)
                if (r.out.find(std::string("!") + st + "\n") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    std::string rset_line(const std::string &step) {
        const std::string out = pool::run(*p, "cvq", {"-l", step}).out;
        const size_t at = out.find("               RSet: ");
        if (at == std::string::npos) return "no RSet line in:\n" + out;
        return out.substr(at + 21, out.find('\n', at) - at - 21);
    }

    std::unique_ptr<pool::ThrowawayUser> user;
    std::unique_ptr<pool::RoadPool> p;
};

TEST_P(RsetRoad, AStepAsksForWhatItsRsetNamesAndIsToldWhyItWaits) {
    struct Case {
        const char *what;
        const char *rset;
        const char *listed;  // the long listing's RSet field
        bool asks;           // asks for a set
    } cases[] = {
        {"no rset", "", "RSET_NONE", false},
        {"module affinity", "RSET_MCM_AFFINITY", "RSET_MCM_AFFINITY", true},
        {"consumable CPUs", "rset_consumable_cpus", "RSET_CONSUMABLE_CPUS", true},
        {"a named set", "myset", "myset", true},
    };
    std::vector<std::string> steps;
    for (const Case &c : cases) {
        const std::string job = submit(std::string("j") + std::to_string(steps.size()) + ".cmd", c.rset);
        ASSERT_FALSE(job.empty()) << c.what;
        steps.push_back(job + ".0");
    }
    for (size_t i = 0; i < steps.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rset_line(steps[i]), c.listed);
        if (!c.asks || !GetParam().tests_sets) {
            EXPECT_TRUE(wait_state(steps[i], {"R", "ST", "C"})) << pool::run(*p, "cvq", {"-s", steps[i]}).out;
            continue;
        }
        // The negotiator records the machine's refusal at a pass over the
        // step; the step is never started.
        const std::string want = "Machine " + p->host +
                                 " cannot be used: cannot meet the affinity requirement.\n"
                                 "1 machine cannot meet the affinity requirement.\n"
                                 "No machine can be used to run this job step.\n";
        pool::CommandResult r;
        for (int k = 0; k < 150; ++k) {
            r = pool::run(*p, "cvq", {"-s", steps[i]});
            if (r.out.find(want) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Step state                       : Idle\n"), std::string::npos) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Schedulers, RsetRoad,
                         ::testing::Values(Scheduler{"default", "", false},
                                           Scheduler{"backfill", "SCHEDULER_TYPE = BACKFILL\n", true}),
                         [](const ::testing::TestParamInfo<Scheduler> &i) {
                             return std::string(i.param.name);
                         });

}  // namespace
