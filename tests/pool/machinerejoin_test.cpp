// A machine cut off for longer than its steps take to be requeued, then
// joined again: the negotiator, the job queue daemon ("localhost") and two
// execution daemons (127.0.0.2, 127.0.0.3; StartdTree.h) with stand-in
// starters that report their step running and wait. The cut is played by
// nftables rules that drop the packets between the machine's address and
// the pool's ports, while its daemon and starter go on; its step is
// requeued, runs on the other machine and completes there, and the order
// to end the old run gives up, all before the machine is joined again.
// Joined, its old run is ended and the machine takes work again within a
// few of its reports.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RoadPool.h"
#include "StartdTree.h"

namespace {

const int kUpdate = 2;

class MachineRejoin : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << user.why;
        if (getuid() != 0 || !nft("table ip " + table() + "\ndelete table ip " + table() + "\n"))
            GTEST_SKIP() << "nftables cannot be used here";
        removeStaleTables();
        for (const char *a : {"127.0.0.2", "127.0.0.3"})
            if (!pool::StartdTree::addressUsable(a)) GTEST_SKIP() << a << " cannot be bound on this host";
        p.localStartd = false;
        // The execution daemons report every second, the job queue daemon
        // as often; an order to an execution daemon gives up after a
        // second.
        const std::string why = p.start(user,
                                        "MAX_STARTERS = 1\nPOLLS_PER_UPDATE = 1\nSCHEDD_INTERVAL = 1\n"
                                        "HIERARCHICAL_TIMEOUT = 1\nMACHINE_UPDATE_INTERVAL = " +
                                            std::to_string(kUpdate) + "\n",
                                        false, "127.0.0.2: type = machine\n127.0.0.3: type = machine\n");
        if (!why.empty()) GTEST_SKIP() << why;
        tree.reset(new pool::StartdTree(p, 2, p.port("STARTD_STREAM_PORT")));
        tree->start(std::string(CV_BINARY_DIR) + "/tests/cv_standin_starter",
                    "fetch\nreport 2\nreport 4\npause\nreport 11\nexit 0\n");
        ASSERT_EQ(tree->waitReported(*p.negotiator, 15000), "");
    }
    void TearDown() override {
        if (cutTable) nft("delete table ip " + table() + "\n");
    }

    std::string table() { return "cvcut" + std::to_string(getpid()); }
    // The tables a test program that was killed left behind (its process
    // is gone): their ports may be another pool's now.
    static void removeStaleTables() {
        FILE *f = popen("nft list tables 2>/dev/null", "r");
        if (f == nullptr) return;
        std::vector<int> stale;
        char line[256];
        int pid = 0;
        while (fgets(line, sizeof line, f))
            if (sscanf(line, "table ip cvcut%d", &pid) == 1 && pid > 0 && kill(pid, 0) != 0 && errno == ESRCH)
                stale.push_back(pid);
        pclose(f);
        for (int p : stale) nft("delete table ip cvcut" + std::to_string(p) + "\n");
    }
    static bool nft(const std::string &script) {
        FILE *f = popen("nft -f - 2>/dev/null", "w");
        if (f == nullptr) return false;
        fputs(script.c_str(), f);
        return pclose(f) == 0;
    }
    // Cuts machine i off the pool (the packets between its address and
    // the pool's ports are dropped; nothing of other pools on the host),
    // or joins it again.
    bool cutOff(int i, bool cut) {
        if (!cut) {
            cutTable = false;
            return nft("delete table ip " + table() + "\n");
        }
        const std::string m = pool::StartdTree::name(i);
        std::string peers, own;
        for (const char *kw : {"NEGOTIATOR_STREAM_PORT", "NEGOTIATOR_COLLECTOR_PORT", "SCHEDD_STREAM_PORT",
                               "SCHEDD_STATUS_PORT"})
            peers += (peers.empty() ? "" : ", ") + std::to_string(p.port(kw));
        for (const char *kw : {"STARTD_STREAM_PORT", "STARTD_DGRAM_PORT"})
            own += (own.empty() ? "" : ", ") + std::to_string(p.port(kw));
        const std::string from = "ip saddr " + m + " ip daddr != " + m;
        const std::string to = "ip daddr " + m + " ip saddr != " + m;
        cutTable = nft("table ip " + table() + " {\n chain out { type filter hook output priority -10; " +
                       "policy accept;\n" + from + " th dport { " + peers + " } drop\n" + from +
                       " th sport { " + own + " } drop\n" + to + " th dport { " + own + " } drop\n" + to +
                       " th sport { " + peers + " } drop\n }\n}\n");
        return cutTable;
    }

    // The machine whose stand-in runs the step (-1 when none does within ms).
    int runsOn(const std::string &step, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            for (int i = 0; i < 2; ++i)
                if (tree->standinLog(i, step).find("report 4") != std::string::npos) return i;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < end);
        return -1;
    }

    // The process id of the latest starter of the step on machine i (0
    // when none started).
    int starterOf(int i, const std::string &step) {
        const std::string log = pool::read_file(tree->daemon(i).log);
        const std::string key = "Step " + step + ": Starting. Starter process id = ";
        const size_t at = log.rfind(key);
        return at == std::string::npos ? 0 : atoi(log.c_str() + at + key.size());
    }

    bool cutTable = false;
    pool::ThrowawayUser user{"j"};
    pool::RoadPool p;
    std::unique_ptr<pool::StartdTree> tree;
};

TEST_F(MachineRejoin, AMachineBackFromALongCutEndsItsOldRunAndTakesWorkAgain) {
    const std::string a = p.submitAs(user, p.jobFile(user, "a.cmd", "# @ queue\nsleep 600\n"));
    ASSERT_NE(a, "");
    const int gone = runsOn(a + ".0", 30000);
    ASSERT_GE(gone, 0);
    const int other = 1 - gone;
    const std::string gone_name = pool::StartdTree::name(gone);
    ASSERT_TRUE(cutOff(gone, true));
    // Taken for down, its step requeued: the step runs on the other
    // machine and completes there while the machine is still cut off.
    ASSERT_TRUE(pool::Pool::waitLog(*p.negotiator, "cm_machine " + gone_name + " down\n", 20000));
    ASSERT_TRUE(tree->waitStandin(other, a + ".0", "report 4", 30000));
    const int second = starterOf(other, a + ".0");
    ASSERT_GT(second, 1);
    ASSERT_EQ(kill(second, SIGUSR1), 0);
    ASSERT_TRUE(p.waitJobGone(user, a, 30000));
    // The order to end the old run has given up before the machine comes
    // back.
    ASSERT_TRUE(pool::Pool::waitLog(*p.schedd, "could not be delivered to " + gone_name, 20000));
    const size_t before = pool::Pool::logSize(*p.negotiator);
    ASSERT_TRUE(cutOff(gone, false));
    ASSERT_TRUE(pool::Pool::waitLog(
        *p.negotiator, "Marking startd available in machine object for " + gone_name, 20000, before));
    // The old run on the machine that came back is ended.
    EXPECT_TRUE(tree->waitStandin(gone, a + ".0", "exit", 8 * kUpdate * 1000))
        << tree->standinLog(gone, a + ".0");
    // Two new steps, one for each machine: the one that came back takes
    // its step within a few report intervals.
    const std::string b = p.submitAs(user, p.jobFile(user, "b.cmd", "# @ queue\nsleep 600\n"));
    ASSERT_NE(b, "");
    const std::string c = p.submitAs(user, p.jobFile(user, "c.cmd", "# @ queue\nsleep 600\n"));
    ASSERT_NE(c, "");
    const int b_on = runsOn(b + ".0", 8 * kUpdate * 1000), c_on = runsOn(c + ".0", 8 * kUpdate * 1000);
    EXPECT_TRUE((b_on == gone && c_on == other) || (b_on == other && c_on == gone))
        << "machines " << b_on << " and " << c_on;
    // The step that ran there before the cut ran once more, on the other
    // machine, and only there.
    EXPECT_EQ(tree->standinLog(other, a + ".0").find("signal 3"), std::string::npos);
}

}  // namespace
