// A parallel step's switch tables on the road, every program real: two
// machines (127.0.0.2 and .3), each with a switch adapter sw0 on network 7
// (adapter ids 1 and 2) over the stand-in driver of its execution daemon.
// cvsubmit sends a step asking "network.MPI = switch,shared,US"; the
// negotiator gives each task a window, the job queue daemon makes the
// step's table from them, and while the step runs each machine's window
// is loaded for it; once it ended the windows are free again. Under the
// default scheduler each machine's starter loads and unloads its own
// entries; under BACKFILL the execution daemons do and the starters leave
// the tables to them.
//
// Default scheduler only: an adapter that fails the load, or the clean of
// a window that would not unload, is reported by the starter to its
// execution daemon (92), which marks the windows bad in the driver.
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "RoadPool.h"
#include "StartdTree.h"

namespace {

const char *const kBackfill = "SCHEDULER_TYPE = BACKFILL\n";

class SwitchRoad : public ::testing::TestWithParam<const char *> {
  protected:
    static const int kMachines = 2;

    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << "the road needs a throwaway user: " << user.why;
        if (!pool::StartdTree::addressUsable("127.0.0.2"))
            GTEST_SKIP() << "127.0.0.2 cannot be bound on this host";
        pool.localStartd = false;
        std::string stanzas;
        for (int i = 0; i < kMachines; ++i) {
            const std::string n = std::to_string(i);
            stanzas +=
                pool::StartdTree::name(i) +
                ": type = machine\n    max_starters = 2\n    adapter_stanzas = sw_m" + n + "\nsw_m" + n +
                ": type = adapter\n    adapter_name = sw0\n    network_type = switch\n    network_id = 7\n"
                "    adapter_id = " +
                std::to_string(i + 1) + "\n    adapter_windows = 4\n";
        }
        const std::string why = pool.start(user,
                                           std::string("NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\n"
                                                       "STARTD_DEBUG = D_STARTD D_FULLDEBUG D_SWITCH\n"
                                                       "STARTER_DEBUG = D_STARTER D_FULLDEBUG D_SWITCH\n") +
                                               GetParam(),
                                           false, stanzas);
        if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        tree.reset(new pool::StartdTree(pool, kMachines, pool.port("STARTD_STREAM_PORT")));
        ASSERT_EQ(tree->startRealStarters(*pool.negotiator), "");
    }

    // A step on both machines, one task each, using the switch in user
    // space; its master task waits for the file "go" of the job directory.
    std::string submit(const std::string &name, const std::string &network = "switch,shared,US") {
        return pool.submitAs(user,
                             pool.jobFile(user, name + ".cmd",
                                          "# @ job_type = parallel\n# @ node = 2\n# @ tasks_per_node = 1\n"
                                          "# @ network.MPI = " +
                                              network +
                                              "\n# @ wall_clock_limit = 5:00\n"
                                              "# @ output = " +
                                              name + ".out\n# @ error = " + name +
                                              ".err\n# @ queue\n"
                                              "echo up > " +
                                              name + ".up\nwhile [ ! -e go ]; do sleep 0.2; done\n"));
    }
    std::string adapters(int i) { return tree->home(i) + "/execute/adapters/"; }
    std::string windows(int i) { return pool::read_file(adapters(i) + "sw0.windows"); }
    // Every starter log of machine i (each starter may write its own).
    std::string starterLog(int i) {
        std::string all;
        const std::string logs = tree->home(i) + "/log";
        if (DIR *d = opendir(logs.c_str())) {
            while (struct dirent *e = readdir(d))
                if (std::string(e->d_name).rfind("StarterLog", 0) == 0)
                    all += pool::read_file(logs + "/" + e->d_name);
            closedir(d);
        }
        return all;
    }
    bool waitStarter(int i, const std::string &text, int ms = 30000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            if (starterLog(i).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }
    bool waitText(const std::string &path, const std::string &text, int ms = 30000) {
        return pool::RoadPool::waitFile(path, text, ms);
    }
    void go() { std::ofstream(pool.jobs + "/go") << "go\n"; }
    bool backfill() const { return *GetParam() != '\0'; }

    pool::ThrowawayUser user{"w"};
    pool::RoadPool pool;
    std::unique_ptr<pool::StartdTree> tree;
};

TEST_P(SwitchRoad, EachMachinesWindowIsLoadedWhileTheStepRunsAndFreeAfter) {
    const std::string job = submit("tables");
    ASSERT_NE(job, "");
    const std::string step = job + ".0";
    ASSERT_TRUE(waitText(pool.jobs + "/tables.up", "up", 90000))
        << pool::read_file(pool.jobs + "/tables.err");
    for (int i = 0; i < kMachines; ++i) {
        SCOPED_TRACE(pool::StartdTree::name(i));
        // The negotiator hands out the lowest free window first.
        ASSERT_TRUE(waitText(adapters(i) + "sw0.windows", "0 loaded " + step + "\n", 20000)) << windows(i);
        ASSERT_TRUE(waitStarter(
            i,
            backfill() ? "switch table loaded by Startd"
                       : "Switch table loaded on adapter sw0 for step " + step + ", protocol MPI.",
            20000))
            << starterLog(i);
    }
    go();
    ASSERT_TRUE(pool.waitJobGone(user, job, 120000));
    for (int i = 0; i < kMachines; ++i) {
        SCOPED_TRACE(pool::StartdTree::name(i));
        EXPECT_TRUE(waitText(adapters(i) + "sw0.windows", "0 free -\n", 20000)) << windows(i);
        EXPECT_EQ(windows(i).find("loaded"), std::string::npos) << windows(i);
        if (backfill()) {
            EXPECT_TRUE(waitStarter(i, "switch table handled by Startd", 20000));
            EXPECT_EQ(starterLog(i).find("Switch table loaded on adapter"), std::string::npos);
        }
    }
}

// Two windows for each task: the default scheduler refuses the step when it
// arrives; BACKFILL runs it.
TEST_P(SwitchRoad, AStepAskingTwoInstancesPerTaskIsRefusedByTheDefaultSchedulerOnly) {
    const std::string job = submit("twice", "switch,shared,US,instances=2");
    ASSERT_NE(job, "");
    const std::string refused = "Step " + job + ".0 cannot be scheduled because of the following reasons: ";
    if (!backfill()) {
        EXPECT_TRUE(pool::Pool::waitLog(*pool.negotiator, refused, 30000));
        EXPECT_TRUE(pool::Pool::waitLog(
            *pool.negotiator,
            "The default scheduler does not support adapter requests for more than one instance.", 1000));
        pool::run(pool, "cvcancel", {job}, "", user.name);
        return;
    }
    ASSERT_TRUE(waitText(pool.jobs + "/twice.up", "up", 90000)) << pool::read_file(pool.jobs + "/twice.err");
    go();
    ASSERT_TRUE(pool.waitJobGone(user, job, 120000));
    EXPECT_FALSE(pool::Pool::waitLog(*pool.negotiator, refused, 1));
}

TEST_P(SwitchRoad, AFailedLoadIsReportedAndTheExecutionDaemonMarksTheWindowsBad) {
    if (backfill()) GTEST_SKIP() << "under BACKFILL the execution daemon loads the tables itself";
    // The first machine's adapter fails the next load.
    pool::write_file(adapters(0) + "sw0.control", "broken load 0 the adapter lost its link\n");
    const std::string job = submit("broken");
    ASSERT_NE(job, "");
    const std::string step = job + ".0";
    EXPECT_TRUE(waitStarter(
        0, "Reporting failure to clean switch table (Adapter sw0, Window ids (0)) to startd", 90000))
        << starterLog(0);
    EXPECT_TRUE(waitText(tree->home(0) + "/log/StartdLog",
                         "Received Switch Table error ( adapter sw0, windows 0 ) from starter."));
    EXPECT_TRUE(waitText(adapters(0) + "sw0.windows", "0 bad", 20000)) << windows(0);
    // The step is not run with a protocol loaded nowhere on the machine.
    EXPECT_TRUE(waitStarter(
        0, "No switch tables were loaded on 127.0.0.2 for the MPI protocol.  Job will be rejected"))
        << starterLog(0);
    EXPECT_EQ(pool::read_file(pool.jobs + "/broken.up"), "");
    pool::run(pool, "cvcancel", {job}, "", user.name);
    EXPECT_TRUE(pool.waitJobGone(user, job, 60000));
}

TEST_P(SwitchRoad, AWindowThatWouldNotUnloadNorCleanIsReportedAtTheEnd) {
    if (backfill()) GTEST_SKIP() << "under BACKFILL the execution daemon unloads the tables itself";
    const std::string job = submit("unclean");
    ASSERT_NE(job, "");
    const std::string step = job + ".0";
    ASSERT_TRUE(waitText(pool.jobs + "/unclean.up", "up", 90000));
    ASSERT_TRUE(waitText(adapters(1) + "sw0.windows", "0 loaded " + step + "\n", 20000)) << windows(1);
    // The second machine's window will not unload, and its clean finds the
    // adapter failed.
    pool::write_file(adapters(1) + "sw0.control", "fail unload 0 busy\nbroken clean 0 the adapter is gone\n");
    go();
    ASSERT_TRUE(pool.waitJobGone(user, job, 120000));
    EXPECT_TRUE(waitStarter(
        1, "Reporting failure to clean switch table (Adapter sw0, Window ids (0)) to startd", 20000))
        << starterLog(1);
    EXPECT_TRUE(waitText(tree->home(1) + "/log/StartdLog",
                         "Received Switch Table error ( adapter sw0, windows 0 ) from starter."));
    EXPECT_TRUE(waitText(adapters(1) + "sw0.windows", "0 bad", 20000)) << windows(1);
    // The first machine's window went the ordinary way.
    EXPECT_TRUE(waitText(adapters(0) + "sw0.windows", "0 free -\n", 20000)) << windows(0);
}

INSTANTIATE_TEST_SUITE_P(Schedulers, SwitchRoad, ::testing::Values("", kBackfill),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(*i.param ? "Backfill" : "Default");
                         });

}  // namespace
