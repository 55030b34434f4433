// The keywords of a job command file on the road, every program real:
// cvsubmit sends the file to the job queue daemon, the negotiator places
// the step by what it asks, the execution daemon's Corv_starter runs it.
//
// On one machine that offers ConsumableCpus(4) and the features "fast" and
// "big": two steps asking ConsumableCpus(3) run one after the other; a
// step whose requirements name a feature the machine has runs, one naming
// a feature no machine has waits; nofile_limit and as_limit are the step's
// own limits; cvstatus -l shows what the machine reported of itself. Each
// under the default scheduler and under BACKFILL.
//
// On three machines (127.0.0.2 ...), a parallel step's machine file shows
// where its tasks were placed: a task geometry puts each group on a
// machine of its own, blocking puts the tasks in blocks of the factor,
// unlimited blocking packs them, and a not_shared step waits for a machine
// that runs nothing (BACKFILL); the default scheduler refuses a geometry
// and blocking.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RoadPool.h"
#include "StartdTree.h"

namespace {

const char *const kBackfill = "SCHEDULER_TYPE = BACKFILL\n";

// One machine; the parameter adds the scheduler's setting.
class KeywordRoad : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << "the road needs a throwaway user: " << user.why;
        const std::string why = pool.start(user,
                                           std::string("SCHEDULE_BY_RESOURCES = ConsumableCpus\n"
                                                       "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\n") +
                                               GetParam(),
                                           false,
                                           pool.host +
                                               ": type = machine\n    resources = ConsumableCpus(4)\n"
                                               "    feature = fast big\n");
        if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }

    // A job of one step: the statements (a wall-clock limit added, which
    // the backfill scheduler needs), then the script.
    std::string submit(const std::string &name, const std::string &statements, const std::string &script) {
        return pool.submitAs(user, pool.jobFile(user, name + ".cmd",
                                                "# @ wall_clock_limit = 5:00\n# @ output = " + name +
                                                    ".out\n# @ error = " + name + ".err\n" + statements +
                                                    "# @ queue\n" + script));
    }

    pool::ThrowawayUser user{"k"};
    pool::RoadPool pool;
};

TEST_P(KeywordRoad, TwoStepsAskingThreeOfTheFourCpusRunOneAfterTheOther) {
    // Each step notes its start and end in one file of the job directory.
    const std::string script =
        "echo start $CORV_STEP_ID >> cpus.log\nsleep 3\necho end $CORV_STEP_ID >> cpus.log\n";
    const std::string a = submit("cpus-a", "# @ resources = ConsumableCpus(3)\n", script);
    const std::string b = submit("cpus-b", "# @ resources = ConsumableCpus(3)\n", script);
    ASSERT_NE(a, "");
    ASSERT_NE(b, "");
    ASSERT_TRUE(pool.waitJobGone(user, a, 90000));
    ASSERT_TRUE(pool.waitJobGone(user, b, 90000));
    std::istringstream log(pool::read_file(pool.jobs + "/cpus.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u);
    // Whichever ran first ended before the other started.
    EXPECT_EQ(lines[0].substr(0, 6), "start ");
    EXPECT_EQ(lines[1], "end " + lines[0].substr(6));
    EXPECT_EQ(lines[2].substr(0, 6), "start ");
    EXPECT_EQ(lines[3], "end " + lines[2].substr(6));
    EXPECT_NE(lines[0], lines[2]);
}

// A step asking for more processors than the machine has waits; its owner
// lowers the request with cvmodify, and the step starts at the next
// cycles (the default scheduler looks at a changed step again at once,
// not only when its class's rescan interval has passed).
TEST_P(KeywordRoad, AStepThatAsksTooMuchStartsOnceCvmodifyLowersItsRequest) {
    const std::string job =
        submit("lowered", "# @ resources = ConsumableCpus(6)\n", "echo ran > lowered.ran\n");
    ASSERT_NE(job, "");
    ASSERT_TRUE(pool.waitCvq(job + ".0!I\n", 30000));
    // Several cycles go by; the step keeps waiting.
    ASSERT_TRUE(pool::Pool::waitLog(*pool.negotiator, job + ".0", 10000));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_TRUE(pool.waitCvq(job + ".0!I\n", 1000)) << "a step asking for 6 of 4 processors ran";
    const pool::CommandResult r = pool::run(pool, "cvmodify", {"-c", "2", job + ".0"}, "", user.name);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Well within the 90 seconds of the rescan interval.
    EXPECT_TRUE(pool.waitJobGone(user, job, 30000)) << pool::run(pool, "cvq", {"-l", job + ".0"}).out;
    EXPECT_EQ(pool::read_file(pool.jobs + "/lowered.ran"), "ran\n");
}

// BACKFILL keeps the room of a blocked step (the top dog) free: while a
// step holds 3 of the 4 processors, a step asking for all 4 waits for its
// end; a short step fits in the gap and starts at once, a long one would
// delay the waiting step and starts only after it.
TEST_P(KeywordRoad, BackfillStartsAShortStepInTheGapButNotALongOne) {
    if (*GetParam() == '\0') GTEST_SKIP() << "a future start for a blocked step is the backfill scheduler's";
    const std::string note = "echo start $N >> gap.log\nsleep $T\necho end $N >> gap.log\n";
    auto job = [&](const std::string &name, int cpus, const std::string &limit, int seconds) {
        return pool.submitAs(user, pool.jobFile(user, name + ".cmd",
                                                "# @ wall_clock_limit = " + limit + "\n# @ output = " + name +
                                                    ".out\n# @ error = " + name +
                                                    ".err\n# @ resources = "
                                                    "ConsumableCpus(" +
                                                    std::to_string(cpus) +
                                                    ")\n# @ queue\n"
                                                    "N=" +
                                                    name + "\nT=" + std::to_string(seconds) + "\n" + note));
    };
    const std::string running = job("running", 3, "00:00:40", 12);
    ASSERT_NE(running, "");
    ASSERT_TRUE(pool.waitCvq(running + ".0!R\n", 60000));
    const std::string wide = job("wide", 4, "00:01:00", 1);
    const std::string longer = job("longer", 1, "00:10:00", 1);
    const std::string brief = job("brief", 1, "00:00:10", 1);
    ASSERT_NE(wide, "");
    ASSERT_NE(longer, "");
    ASSERT_NE(brief, "");
    for (const std::string &j : {running, wide, longer, brief})
        ASSERT_TRUE(pool.waitJobGone(user, j, 120000)) << j;
    const std::string log = pool::read_file(pool.jobs + "/gap.log");
    auto at = [&](const std::string &line) { return log.find(line + "\n"); };
    for (const char *line : {"start running", "end running", "start wide", "start longer", "start brief"})
        ASSERT_NE(at(line), std::string::npos) << line << "\n" << log;
    EXPECT_LT(at("start brief"), at("end running")) << log;
    EXPECT_LT(at("end running"), at("start wide")) << log;
    EXPECT_LT(at("start wide"), at("start longer")) << log;
}

TEST_P(KeywordRoad, AStepNamingAFeatureOfTheMachineRunsOneNamingNoneWaits) {
    const std::string waits = submit("slow", "# @ requirements = (Feature == \"slow\")\n", "echo ran\n");
    const std::string runs =
        submit("fast", "# @ requirements = (Feature == \"fast\") && (Feature == \"big\")\n", "echo ran\n");
    ASSERT_NE(waits, "");
    ASSERT_NE(runs, "");
    ASSERT_TRUE(pool.waitJobGone(user, runs, 60000)) << "the step on the machine's features never ran";
    EXPECT_EQ(pool::read_file(pool.jobs + "/fast.out"), "ran\n");
    // Several passes later the other is still idle and has not run.
    ASSERT_TRUE(pool.waitCvq(waits + ".0!I\n", 10000));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(pool.waitCvq(waits + ".0!I\n", 1000));
    EXPECT_EQ(pool::read_file(pool.jobs + "/slow.out"), "");
    pool::run(pool, "cvcancel", {waits}, "", user.name);
}

TEST_P(KeywordRoad, NofileAndAsLimitsAreTheStepsOwn) {
    const std::string job = submit("limits", "# @ nofile_limit = 77\n# @ as_limit = 300mb,200mb\n",
                                   "ulimit -Hn\nulimit -Sn\nulimit -Hv\nulimit -Sv\n");
    ASSERT_NE(job, "");
    ASSERT_TRUE(pool.waitJobGone(user, job, 60000));
    EXPECT_EQ(pool::read_file(pool.jobs + "/limits.out"), "77\n77\n307200\n204800\n")
        << pool::read_file(pool.jobs + "/limits.err");
}

TEST_P(KeywordRoad, TheStepsKeywordsAreInItsLongListing) {
    // Held, so that it stays in the queue to be listed.
    const std::string job =
        submit("listed",
               "# @ hold = user\n# @ resources = ConsumableCpus(3)\n# @ node_usage = not_shared\n"
               "# @ nofile_limit = 77\n# @ as_limit = 300mb\n# @ bulkxfer = yes\n",
               "true\n");
    ASSERT_NE(job, "");
    ASSERT_TRUE(pool.waitCvq(job + ".0!H\n", 30000));
    const std::string out = pool::run(pool, "cvq", {"-l", job + ".0"}).out;
    for (const char *line : {"          Resources: ConsumableCpus(3)\n", "         Node Usage: not_shared\n",
                             "  Nofile Hard Limit: 77\n", "      Bulk Transfer: Yes\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    EXPECT_NE(out.find("      As Hard Limit: 314572800 bytes (300.000 mb)\n"), std::string::npos) << out;
    pool::run(pool, "cvcancel", {job}, "", user.name);
}

TEST_P(KeywordRoad, TheMachinesArchOpSysAndFeaturesAreInItsLongStatus) {
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    std::string out;
    // The first report may come before the machine's description is read.
    for (int i = 0; i < 30; ++i) {
        out = pool::run(pool, "cvstatus", {"-l", pool.host}).out;
        if (out.find("Feature             = fast big") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_NE(out.find(std::string("Arch                = ") + u.machine + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("OpSys               = ") + u.sysname + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Feature             = fast big"), std::string::npos) << out;
    // The short listing names the architecture and system too.
    const std::string brief = pool::run(pool, "cvstatus", {}).out;
    EXPECT_NE(brief.find(u.machine), std::string::npos) << brief;
}

INSTANTIATE_TEST_SUITE_P(Schedulers, KeywordRoad, ::testing::Values("", kBackfill),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(*i.param ? "Backfill" : "Default");
                         });

// Three machines; the parameter adds the scheduler's setting.
class PlacementRoad : public ::testing::TestWithParam<const char *> {
  protected:
    static const int kMachines = 3;

    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << "the road needs a throwaway user: " << user.why;
        if (!pool::StartdTree::addressUsable("127.0.0.2"))
            GTEST_SKIP() << "127.0.0.2 cannot be bound on this host";
        pool.localStartd = false;
        std::string stanzas;
        for (int i = 0; i < kMachines; ++i)
            stanzas += pool::StartdTree::name(i) + ": type = machine\n    max_starters = 4\n";
        const std::string why = pool.start(
            user, std::string("NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\n") + GetParam(), false, stanzas);
        if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        tree.reset(new pool::StartdTree(pool, kMachines, pool.port("STARTD_STREAM_PORT")));
        ASSERT_EQ(tree->startRealStarters(*pool.negotiator), "");
    }

    // A parallel step whose master task writes its machine file (one line
    // per task) to <name>.out: the job id.
    std::string submitParallel(const std::string &name, const std::string &statements) {
        return pool.submitAs(user, pool.jobFile(user, name + ".cmd",
                                                "# @ job_type = parallel\n# @ wall_clock_limit = 5:00\n"
                                                "# @ output = " +
                                                    name + ".out\n# @ error = " + name + ".err\n" +
                                                    statements + "# @ queue\ncat \"$CORV_HOSTFILE\"\n"));
    }

    // The tasks on each machine of a completed parallel step, as its
    // machine file listed them.
    std::map<std::string, int> placed(const std::string &name, const std::string &job) {
        std::map<std::string, int> tasks;
        if (!pool.waitJobGone(user, job, 120000)) {
            ADD_FAILURE() << "the job never left the queue";
            return tasks;
        }
        std::istringstream out(pool::read_file(pool.jobs + "/" + name + ".out"));
        for (std::string line; std::getline(out, line);) ++tasks[line];
        return tasks;
    }

    static std::vector<int> counts(const std::map<std::string, int> &tasks) {
        std::vector<int> c;
        for (const auto &t : tasks) c.push_back(t.second);
        std::sort(c.begin(), c.end());
        return c;
    }

    bool backfill() const { return *GetParam() != '\0'; }

    // The default scheduler does not place by geometry or blocking: the
    // step is not run, for the reason given.
    void refusedByTheDefaultScheduler(const std::string &job, const std::string &reason) {
        EXPECT_TRUE(pool::Pool::waitLog(
            *pool.negotiator,
            "Step " + job + ".0 cannot be scheduled because of the following reasons: ", 30000));
        EXPECT_TRUE(pool::Pool::waitLog(*pool.negotiator, reason, 1000));
        pool::run(pool, "cvcancel", {job}, "", user.name);
    }

    pool::ThrowawayUser user{"g"};
    pool::RoadPool pool;
    std::unique_ptr<pool::StartdTree> tree;
};

TEST_P(PlacementRoad, ATaskGeometryPutsEachGroupOnAMachineOfItsOwn) {
    const std::string job = submitParallel("geometry", "# @ task_geometry = {(0,2) (1) (3,4,5)}\n");
    ASSERT_NE(job, "");
    if (!backfill()) {
        refusedByTheDefaultScheduler(job, "The default scheduler does not support task geometry function.");
        return;
    }
    const std::map<std::string, int> tasks = placed("geometry", job);
    EXPECT_EQ(counts(tasks), (std::vector<int>{1, 2, 3})) << pool::read_file(pool.jobs + "/geometry.out");
}

TEST_P(PlacementRoad, BlockingPlacesTasksInBlocksAndUnlimitedBlockingPacksThem) {
    const std::string blocks = submitParallel("blocks", "# @ total_tasks = 6\n# @ blocking = 2\n");
    ASSERT_NE(blocks, "");
    if (!backfill()) {
        refusedByTheDefaultScheduler(blocks, "The default scheduler does not support the blocking function.");
        return;
    }
    // Blocks of two: one on each machine.
    EXPECT_EQ(counts(placed("blocks", blocks)), (std::vector<int>{2, 2, 2}))
        << pool::read_file(pool.jobs + "/blocks.out");
    // Packed: as many as each machine takes (four starters), the machines
    // with the most room first.
    const std::string packed = submitParallel("packed", "# @ total_tasks = 6\n# @ blocking = unlimited\n");
    ASSERT_NE(packed, "");
    EXPECT_EQ(counts(placed("packed", packed)), (std::vector<int>{2, 4}))
        << pool::read_file(pool.jobs + "/packed.out");
}

// Several tasks on one machine (the backfill scheduler's): the machine
// file has a line for each task.
TEST_P(PlacementRoad, TheMachineFileHasALineForEveryTaskOfAMachine) {
    if (!backfill()) GTEST_SKIP() << "the default scheduler runs one task per machine";
    const struct {
        const char *name, *statements;
    } cases[] = {{"pernode", "# @ node = 1\n# @ tasks_per_node = 4\n"},
                 {"total", "# @ node = 1\n# @ total_tasks = 4\n"},
                 {"alone", "# @ total_tasks = 4\n# @ blocking = unlimited\n"},
                 {"group", "# @ task_geometry = {(0,1,2,3)}\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string job = submitParallel(c.name, c.statements);
        ASSERT_NE(job, "");
        EXPECT_EQ(counts(placed(c.name, job)), (std::vector<int>{4}))
            << pool::read_file(pool.jobs + "/" + c.name + ".out");
    }
}

TEST_P(PlacementRoad, ANotSharedStepTakesOnlyMachinesThatRunNothing) {
    if (!backfill()) GTEST_SKIP() << "node usage is the backfill scheduler's";
    // A step on every machine; while it runs, a shared step and a
    // not_shared one: the shared one runs beside it, the other waits for
    // it to end.
    const std::string busy = pool.submitAs(
        user,
        pool.jobFile(
            user, "busy.cmd",
            "# @ job_type = parallel\n# @ node = 3\n# @ tasks_per_node = 1\n# @ wall_clock_limit = 5:00\n"
            "# @ output = busy.out\n# @ queue\necho start >> order.log\nsleep 6\necho end >> order.log\n"));
    ASSERT_NE(busy, "");
    ASSERT_TRUE(pool::RoadPool::waitFile(pool.jobs + "/order.log", "start", 60000));
    std::string jobs[2];
    const char *usage[2] = {"not_shared", "shared"};
    for (int i = 0; i < 2; ++i) {
        jobs[i] = pool.submitAs(user, pool.jobFile(user, std::string(usage[i]) + ".cmd",
                                                   std::string("# @ node_usage = ") + usage[i] +
                                                       "\n# @ wall_clock_limit = 5:00\n# @ queue\necho " +
                                                       usage[i] + " >> order.log\n"));
        ASSERT_NE(jobs[i], "");
    }
    for (const std::string &job : jobs) ASSERT_TRUE(pool.waitJobGone(user, job, 90000));
    EXPECT_EQ(pool::read_file(pool.jobs + "/order.log"), "start\nshared\nend\nnot_shared\n");
    ASSERT_TRUE(pool.waitJobGone(user, busy, 60000));
}

INSTANTIATE_TEST_SUITE_P(Schedulers, PlacementRoad, ::testing::Values("", kBackfill),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(*i.param ? "Backfill" : "Default");
                         });

}  // namespace
