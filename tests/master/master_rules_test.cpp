// The master's rules as tables on its library: control words, the retry
// hooks of the orders, threshold hysteresis and the Suspend texts, the
// file-system monitors over a statfs stand-in, the job queue daemon round
// robin, the job queue daemon timer's periods and the central-manager
// record file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../pool/PoolHarness.h"
#include "cvapi/model/CmdRecords.h"
#include "master/CentralManager.h"
#include "master/FileSystemMonitor.h"
#include "master/Master.h"
#include "master/MasterControl.h"

namespace {

TEST(ControlRules, OperationWords) {
    const std::map<int, const char *> words = {
        {1, "SHUTDOWN"},      {2, "RECYCLE"},       {3, "RECONFIG"},     {4, "DRAIN"},    {5, "DRAINSTARTD"},
        {6, "DRAINSCHEDD"},   {7, "DRAINCLASS"},    {8, "FLUSH"},        {10, "SUSPEND"}, {11, "RESUME"},
        {12, "RESUMESTARTD"}, {13, "RESUMESCHEDD"}, {14, "RESUMECLASS"}, {15, "CAPTURE"}, {19, "DUMPLOGS"}};
    for (int op = -2; op <= 21; ++op) {
        const char *w = master_control_word(op);
        auto it = words.find(op);
        if (it == words.end())
            EXPECT_EQ(w, nullptr) << op;
        else
            EXPECT_STREQ(w, it->second) << op;
    }
}

TEST(ControlRules, SchedulerTypeByPeerVersion) {
    struct Row {
        int version, sched, preempt, told;
    } rows[] = {{89, 1, 2, 101}, {89, 1, 1, 1}, {90, 1, 2, 1}, {89, 0, 2, 0}, {89, 2, 0, 2}, {194, 1, 0, 1}};
    for (const Row &r : rows)
        EXPECT_EQ(RequestSchedTypeInboundTransaction::schedTypeFor(r.version, r.sched, r.preempt), r.told)
            << r.version << " " << r.sched << " " << r.preempt;
}

// How many attempts the queue makes of an order whose every attempt fails
// (the queue asks reInit after each failure; -1: it never stops).
int attempts(OutboundTransAction *tx) {
    tx->get_ref(nullptr);
    int n = 1;
    while (n < 50 && tx->reInit(n) == OutboundTransAction::REINIT_AGAIN) ++n;
    tx->rel_ref(nullptr);
    return n == 50 ? -1 : n;
}

TEST(ControlRules, RetriesPerOrderClass) {
    // No master here: the orders bound to a daemon slot stop at once.
    ASSERT_EQ(Master::theMaster, nullptr);
    struct Row {
        const char *what;
        OutboundTransAction *tx;
        int attempts;
    } rows[] = {
        {"111", new BinaryControlCommand(111, 1), 4},
        {"112", new BinaryControlCommand(112, 0), 4},
        {"113", new BinaryControlCommand(113, 1), 4},
        {"145", new BinaryControlCommand(145, 0), 4},
        {"170", new DumplogsCommand(), 1},
        {"45 without a master", new DrainCommand(Master::STARTD_SLOT), 1},
        {"67", new CMnotifyStreamCommandOut("cm"), 2},
        {"69", new CMrequestCommandOut(), 1},
        {"14", new GetActiveScheddsOutboundTransaction(), 1},
        {"70 (the library's)", new CMretiringCommandOut(), -1},
    };
    for (const Row &r : rows) EXPECT_EQ(attempts(r.tx), r.attempts) << r.what;
}

// A threshold that records its actions.
struct Recorder : Threshhold {
    Recorder(int64_t low, int64_t high) : Threshhold("File System Size", "B", low, high, nullptr) {}
    void lowAction(string &) override { acts += "L@" + std::to_string(current) + " "; }
    void highAction(string &) override { acts += "H@" + std::to_string(current) + " "; }
    std::string acts;
};

TEST(ThresholdRules, HysteresisActsOnCrossingsOnly) {
    const int64_t G = 1LL << 30;
    struct Row {
        int64_t low, high;
        std::vector<int64_t> samples;
        std::string acts;
    } rows[] = {
        {3, 6, {5, 4, 3, 2}, "L@2 "},
        {3, 6, {5, 4, 3, 2, 4, 6}, "L@2 "},
        {3, 6, {5, 4, 3, 2, 4, 6, 7}, "L@2 H@7 "},
        {3, 6, {5, 2, 7, 2, 7}, "L@2 H@7 L@2 H@7 "},
        {3, 6, {1}, "L@1 "},        // the first sample already below
        {3, 6, {3, 3, 6, 6}, ""},   // at a bound: nothing
        {3, 6, {2, 1, 0}, "L@2 "},  // staying low acts once
        {3, 6, {7, 8}, ""},         // high without a fall first
        {G, 2 * G, {3 * G, G - 1, 3 * G}, "L@" + std::to_string(G - 1) + " H@" + std::to_string(3 * G) + " "},
    };
    for (const Row &r : rows) {
        Recorder t(r.low, r.high);
        string d("fs");
        std::string trace;
        for (int64_t s : r.samples) {
            t.check(s, d);
            trace += std::to_string(s) + " ";
        }
        EXPECT_EQ(t.acts, r.acts) << trace;
    }
}

TEST(ThresholdRules, SuspendTextsFollowTheFlagsInBitOrder) {
    struct Row {
        void (Threshhold::*set)(int);
        const char *fall, *rise;
    } rows[] = {
        {&Threshhold::setLogs, "\nCorvane logs are being stopped", "\nCorvane logs are being resumed"},
        {&Threshhold::setSavelogs, "\nCorvane savelogs are being stopped",
         "\nCorvane savelogs are being resumed"},
        {&Threshhold::setSchedd, "\nSchedd is being drained", "\nSchedd is being resumed"},
        {&Threshhold::setStartd, "\nStartd is being drained", "\nStartd is being resumed"},
        {&Threshhold::setHistory, "\nAccounting is being turned off", "\nAccounting is being turned on"},
        {&Threshhold::setReservationHistory, "\nReservation accounting is being turned off",
         "\nReservation accounting is being turned on"},
    };
    const std::string fall_head =
        "D\nFile System Size has fallen below the specified lower Suspend threshhold of 2.0 KB\nit is "
        "currently at "
        "1000 B";
    const std::string rise_head =
        "D\nFile System Size has risen above the upper Suspend threshhold of 4.0 KB\nit is currently at 1000 "
        "B";
    std::string all_fall = fall_head, all_rise = rise_head;
    SuspendThreshhold all("File System Size", "B", 2048, 4096, nullptr);
    for (const Row &r : rows) {
        SuspendThreshhold one("File System Size", "B", 2048, 4096, nullptr);
        one.current = 1000;
        (one.*r.set)(1);
        EXPECT_EQ(std::string(one.suspendText("D", 1).chars()), fall_head + r.fall);
        EXPECT_EQ(std::string(one.suspendText("D", 0).chars()), rise_head + r.rise);
        (one.*r.set)(2);  // the lowest bit counts
        EXPECT_EQ(one.flags, 0);
        all_fall += r.fall;
        all_rise += r.rise;
    }
    // Set in reverse: the lines still come in bit order. (The row is taken
    // by reference first: GCC 12's array bounds check miscompiles a member
    // function pointer called straight out of an array element.)
    for (int i = 5; i >= 0; --i) {
        const Row &r = rows[i];
        (all.*r.set)(1);
    }
    all.current = 1000;
    EXPECT_EQ(std::string(all.suspendText("D", 1).chars()), all_fall);
    EXPECT_EQ(std::string(all.suspendText("D", 0).chars()), all_rise);
}

// ---- the monitors over a statfs stand-in

struct FakeFs {
    int fsid[2];
    long type;
    long bsize, bfree, ffree;
};
std::map<std::string, FakeFs> g_fs;

int fake_statfs(const char *path, struct statfs *out) {
    auto it = g_fs.find(path);
    if (it == g_fs.end()) {
        errno = ENOENT;
        return -1;
    }
    memset(out, 0, sizeof *out);
    memcpy(&out->f_fsid, it->second.fsid, sizeof it->second.fsid);
    out->f_type = it->second.type;
    out->f_bsize = it->second.bsize;
    out->f_bfree = it->second.bfree;
    out->f_ffree = it->second.ffree;
    return 0;
}

class MonitorRules : public ::testing::Test {
  protected:
    void SetUp() override {
        saved = fs_statfs;
        fs_statfs = fake_statfs;
        g_fs = {{"/log", {{1, 2}, 0x01021994, 4096, 1000, 50}},
                {"/spool", {{1, 2}, 0x01021994, 4096, 1000, 50}},
                {"/execute", {{1, 2}, 0x01021994, 4096, 1000, 50}},
                {"/save", {{7, 9}, 0x01021994, 4096, 1 << 22, 70}},
                {"/reiser", {{3, 3}, REISER_FS_MAGIC, 4096, 10, 0}}};
    }
    void TearDown() override {
        fs_statfs = saved;
        for (auto *m : sizes) delete m;
        for (auto *m : inodes) delete m;
    }
    FsStatFunction saved;
    std::vector<FileSystemMonitor *> sizes, inodes;
};

TEST_F(MonitorRules, OneMonitorPerFileSystemAndKind) {
    for (const char *d : {"/log", "/spool", "/execute", "/save", "/reiser", "/spool", "/missing"}) {
        FileSystemSizeMonitor::create(d, sizes);
        FileSystemInodeMonitor::create(d, inodes);
    }
    ASSERT_EQ(sizes.size(), 3u);
    EXPECT_EQ(sizes[0]->directories, (std::vector<string>{"/log", "/spool", "/execute"}));
    EXPECT_EQ(sizes[1]->directories, (std::vector<string>{"/save"}));
    EXPECT_EQ(sizes[2]->directories, (std::vector<string>{"/reiser"}));
    // No inode monitor for the Reiser file system.
    ASSERT_EQ(inodes.size(), 2u);
    EXPECT_EQ(inodes[1]->directories, (std::vector<string>{"/save"}));
}

TEST_F(MonitorRules, SamplesAreBytesAndInodesAndTheDescriptionNamesEveryDirectory) {
    for (const char *d : {"/log", "/spool", "/save"}) {
        FileSystemSizeMonitor::create(d, sizes);
        FileSystemInodeMonitor::create(d, inodes);
    }
    Recorder *bytes = new Recorder(5000000, 6000000);
    Recorder *big = new Recorder(int64_t(1) << 35, int64_t(1) << 36);
    Recorder *free_inodes = new Recorder(60, 80);
    sizes[0]->addThreshhold(bytes);
    sizes[1]->addThreshhold(big);
    inodes[0]->addThreshhold(free_inodes);
    for (auto *m : sizes) m->check();
    for (auto *m : inodes) m->check();
    EXPECT_EQ(bytes->acts, "L@4096000 ");                                    // 4096 x 1000
    EXPECT_EQ(big->acts, "L@" + std::to_string(int64_t(4096) << 22) + " ");  // 16 GiB, above 2^31
    EXPECT_EQ(free_inodes->acts, "L@50 ");
    EXPECT_EQ(sizes[0]->description, "Filesystem ID = 1 2\nDirectory(ies) =/log, /spool");
    // A file system statfs cannot see any more: no sample, nothing acts.
    g_fs.erase("/log");
    g_fs["/spool"].bfree = 2000;
    sizes[0]->check();
    EXPECT_EQ(bytes->acts, "L@4096000 ");
}

// ---- the job queue daemons of the active central manager

TEST(FailoverRules, PublicJobQueueDaemonsInRoundRobin) {
    // Each list on a fresh master (the index starts at -1), then one list
    // after another on the same master (the index carries over).
    struct Row {
        std::vector<std::vector<Master::ActiveSchedd>> lists;
        int asks;  // answers per list
        std::string answers;
    } rows[] = {
        {{{{"A", 1}, {"B", 1}, {"C", 1}}}, 4, "ABC BCA CAB ABC "},
        {{{{"A", 1}, {"B", 0}, {"C", 1}}}, 4, "AC CA AC CA "},
        {{{{"A", 0}, {"B", 0}}}, 2, "  "},
        {{{}}, 1, " "},
        // Index 2 after ABC BCA CAB; the shorter list wraps to 0.
        {{{{"A", 1}, {"B", 1}, {"C", 1}}, {{"X", 1}, {"Y", 1}}}, 3, "ABC BCA CAB XY YX XY "},
        // No public one leaves -1: the next list starts at its front.
        {{{{"A", 0}}, {{"X", 1}, {"Y", 1}}}, 1, " XY "},
    };
    for (const Row &r : rows) {
        Master m;
        std::string out;
        for (const auto &list : r.lists) {
            m.setActiveSchedds(list);
            for (int i = 0; i < r.asks; ++i) {
                for (const string &s : m.getActivePublicSchedds()) out += s.chars();
                out += " ";
            }
        }
        EXPECT_EQ(out, r.answers);
    }
}

TEST(FailoverRules, JobQueueDaemonTimerPeriods) {
    std::vector<int> got;
    for (int ms = 5000, i = 0; i < 10; ++i, ms = ScheddHostTimer::nextPeriod(ms)) got.push_back(ms);
    EXPECT_EQ(got,
              (std::vector<int>{5000, 10000, 20000, 40000, 80000, 160000, 320000, 600000, 600000, 600000}));
    EXPECT_EQ(ScheddHostTimer::nextPeriod(599999), 600000);
}

TEST(FailoverRules, HeartbeatArithmetic) {
    EXPECT_EQ(Master::heartbeatSeconds(0), 300);
    EXPECT_EQ(Master::timeoutSeconds(0, 0), 1800);
    EXPECT_EQ(Master::heartbeatSeconds(60), 60);
    EXPECT_EQ(Master::timeoutSeconds(3, 60), 180);
}

TEST(FailoverRules, TheRecordFileIsReplacedNeverFollowed) {
    char tmpl[] = "/tmp/cv-cmrec.XXXXXX";
    const string dir(mkdtemp(tmpl));
    EXPECT_EQ(Master::read_cm_rec(dir), "");
    ASSERT_EQ(Master::write_cm_rec(dir, "cm1"), 0);
    EXPECT_EQ(Master::read_cm_rec(dir), "cm1");
    // A link put in its place is replaced; its target stays as it was.
    const std::string victim = std::string(dir.chars()) + "/victim";
    pool::write_file(victim, "keep\n");
    unlink(Master::cmRecordPath(dir).chars());
    ASSERT_EQ(symlink(victim.c_str(), Master::cmRecordPath(dir).chars()), 0);
    EXPECT_EQ(Master::read_cm_rec(dir), "") << "a reader does not follow it either";
    ASSERT_EQ(Master::write_cm_rec(dir, "cm2"), 0);
    EXPECT_EQ(pool::read_file(victim), "keep\n");
    struct stat st;
    ASSERT_EQ(lstat(Master::cmRecordPath(dir).chars(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(Master::read_cm_rec(dir), "cm2");
    // Readers take at most 256 bytes.
    ASSERT_EQ(Master::write_cm_rec(dir, string(std::string(400, 'x').c_str())), 0);
    EXPECT_EQ(Master::read_cm_rec(dir).length(), 256);
    Master::remove_cm_rec(dir);
    EXPECT_NE(access(Master::cmRecordPath(dir).chars(), F_OK), 0);
    std::string cmd = "rm -rf '" + std::string(dir.chars()) + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
