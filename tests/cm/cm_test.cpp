// The negotiator's process object without a main loop: its command table,
// its factories, its parameters and its diagnostic dumps.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/cm_testutil.h"

#include "cm/core/DebugPrinters.h"
#include "cm/core/cm.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/process/CommandTable.h"

namespace {

// A file that cannot be opened yields an empty string, the same as an empty file, so a caller that
// must tell the two apart checks for existence itself, as the dump test does with access().
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using cmtest::TempDir;

// One process object for the whole program, as in the daemon.
using cmtest::theProcess;

// Reads a configuration with the given negotiator settings.
void configure(const TempDir &d, const std::string &settings) {
    // ASSERT_TRUE returns from this helper alone. The failure is recorded, but the calling test
    // carries on with its next statement.
    ASSERT_TRUE(cmtest::configureIn(d.path, cmtest::kDefaultStanzas, settings));
}

TEST(NegotiatorCommandTable, HoldsExactlyTheNegotiatorsTransactions) {
    CommandTable *t = theProcess().commandTable();
    // The size counts slots, not handlers: codes index the table directly, so the highest code
    // below, 189, needs 190 slots. A mismatch stops the test before the loops use codes as
    // indexes.
    ASSERT_EQ(t->size(), 190);
    // Each row pairs a transaction code with the name its slot must carry. Names need not be
    // unique: 19 and 23 are both ScheddInfo.
    const std::pair<int, const char *> golden[] = {{7, "JobNew"},
                                                   {8, "JobRemoved"},
                                                   {9, "JobStarted"},
                                                   {10, "JobCompleted"},
                                                   {11, "JobRejected"},
                                                   {12, "JobVacated"},
                                                   {14, "GetActiveScheddsCmd"},
                                                   {18, "QueryClusters"},
                                                   {19, "ScheddInfo"},
                                                   {20, "StartdInfo"},
                                                   {21, "CleanMachCmd"},
                                                   {22, "ScheddReset"},
                                                   {23, "ScheddInfo"},
                                                   {24, "ScheddShutdown"},
                                                   {27, "StartdShutdown"},
                                                   {31, "QueryJobs"},
                                                   {32, "QueryMachines"},
                                                   {35, "ModifyJob"},
                                                   {38, "Prio"},
                                                   {39, "Remove"},
                                                   {40, "Hold"},
                                                   {41, "OrderUser"},
                                                   {42, "OrderJob"},
                                                   {82, "DaemonInfo"},
                                                   {84, "Start"},
                                                   {90, "StepLimitCmd"},
                                                   {93, "CkptUpdate"},
                                                   {95, "PreemptJob"},
                                                   {98, "PreemptedJob"},
                                                   {99, "ResumedJob"},
                                                   {111, "ControlLogging"},
                                                   {112, "ControlSavelogs"},
                                                   {114, "StartingJob"},
                                                   {119, "QueryClasses"},
                                                   {120, "SendAllAdapters"},
                                                   {123, "MakeReservation"},
                                                   {124, "ChangeReservation"},
                                                   {125, "RemoveReservation"},
                                                   {126, "JobBind"},
                                                   {127, "QueryReservations"},
                                                   {132, "ReservationSync"},
                                                   {134, "RunScheduler"},
                                                   {143, "MoveJob"},
                                                   {147, "QueryJobSchedd"},
                                                   {150, "QueryVelQuon"},
                                                   {153, "sendFairShareData"},
                                                   {154, "QueryFairShare"},
                                                   {155, "FairShareOrder"},
                                                   {156, "MoveSpoolJobs"},
                                                   {169, "SendDaemonsRunsHere"},
                                                   {170, "Dumplogs"},
                                                   {171, "RecurringJobArrived"},
                                                   {172, "MetaCmd"},
                                                   {174, "RemoteJobRejected"},
                                                   {175, "RemoteJobStarted"},
                                                   {176, "RemoteJobRemoved"},
                                                   {177, "RemoteJobVacated"},
                                                   {178, "RemoteJobCompleted"},
                                                   {179, "RemoteStartingJob"},
                                                   {180, "RemoteScheddReset"},
                                                   {183, "DistributeFailCmd"},
                                                   {184, "PollingLocalCMCmd"},
                                                   {185, "LocalCMResetCmd"},
                                                   {186, "LocalCMShutdownCmd"},
                                                   {189, "PowerStatus"}};
    int filled = 0;
    // Counting the filled slots closes the set. The loop over golden proves that each listed code
    // has a handler, and the equal count proves that no unlisted code has one. A new transaction
    // therefore needs a new row here.
    for (int code = 0; code < t->size(); ++code)
        if (t->handler(code)) ++filled;
    EXPECT_EQ(filled, static_cast<int>(sizeof golden / sizeof golden[0]));
    for (auto &g : golden) {
        EXPECT_STREQ(t->name(g.first), g.second) << g.first;
        EXPECT_NE(t->handler(g.first), nullptr) << g.first;
    }
    // Codes the negotiator does not serve keep an empty entry.
    for (int code : {3, 30, 63}) {
        // An empty slot has a null handler but still a readable name, the empty string.
        EXPECT_EQ(t->handler(code), nullptr);
        EXPECT_STREQ(t->name(code), "");
    }
    // The remote reports are the same transactions as the local ones.
    for (auto pair : {std::make_pair(9, 175),
                      {11, 174},
                      {8, 176},
                      {12, 177},
                      {10, 178},
                      {114, 179},
                      {22, 180},
                      {31, 147}})
        EXPECT_EQ(t->handler(pair.first), t->handler(pair.second)) << pair.first << "/" << pair.second;
    // These two codes share the name ScheddInfo yet must lead to different handlers, so a name
    // does not identify a handler.
    EXPECT_NE(t->handler(19), t->handler(23));
}

TEST(NegotiatorProcess, DecodedObjectsAreTheNegotiatorsOwn) {
    // Called for its side effect: the process object must exist before the static allocate() calls
    // below are expected to give the negotiator's own types.
    theProcess();
    Step *s = Step::allocate();
    Job *j = Job::allocate();
    Machine *m = Machine::allocate();
    // The static type is the base class, so the dynamic_cast shows what was really made; it gives
    // null for a plain Step.
    EXPECT_NE(dynamic_cast<cmStep *>(s), nullptr);
    EXPECT_NE(dynamic_cast<cmJob *>(j), nullptr);
    EXPECT_NE(dynamic_cast<cmMachine *>(m), nullptr);
    // The caller owns what allocate() returns and deletes it through the base pointer.
    delete s;
    delete j;
    delete m;
    EXPECT_STREQ(theProcess().myDebugName(), "cm_debug");
    EXPECT_EQ(theProcess().transactionOrigin(), 3);
    EXPECT_EQ(theProcess().default_timer_interval(), 60);
    EXPECT_EQ(theProcess().MAX_TOP_DOGS, 1);
}

TEST(NegotiatorProcess, UnixPathIsBuiltOnce) {
    // Copied into a std::string before the second call, so that the texts are compared and not two
    // pointers to possibly the same storage.
    std::string first = theProcess().netprocessUnixPath();
    EXPECT_NE(first.find("/corv_negotiator_stream"), std::string::npos);
    EXPECT_EQ(std::string(theProcess().netprocessUnixPath()), first);
}

// The first three fields are written into the configuration; the two want_ fields are what the
// process must report once init_params has run.
struct IntervalCase {
    int min_delay;
    int rescan;
    int hold;
    int want_rescan;
    int want_hold;
};

TEST(NegotiatorParameters, IntervalsBelowTheMinimumDelayAreReplaced) {
    // With a minimum of 15, a rescan interval of 10 becomes 45 and a hold interval of 0 becomes
    // 75. The replacement is thus not the minimum itself, and it differs between the two settings.
    // The second row pins the comparison as strict.
    const IntervalCase cases[] = {
        {15, 10, 0, 45, 75},   // both below the minimum
        {15, 15, 15, 15, 15},  // equal to the minimum stays
        {5, 90, 300, 90, 300},
    };
    cm &p = theProcess();
    for (const IntervalCase &c : cases) {
        // A fresh directory for each case, removed at the end of the pass, after init_params has
        // taken the values over.
        TempDir d;
        std::ostringstream s;
        s << "NEGOTIATOR_MIN_CYCLE_DELAY = " << c.min_delay
          << "\nNEGOTIATOR_RESCAN_QUEUE_INTERVAL = " << c.rescan
          << "\nNEGOTIATOR_PARALLEL_HOLD_INTERVAL = " << c.hold << "\n";
        configure(d, s.str());
        // Must follow configure: reading installs the configuration, and this call brings the
        // process's own parameters in line with it.
        p.init_params();
        EXPECT_EQ(p.rescanQueueInterval(), c.want_rescan) << c.rescan;
        // The hold interval is observed as the delay of assignedQueue.
        EXPECT_EQ(p.assignedQueue.delay(), c.want_hold) << c.hold;
    }
}

TEST(NegotiatorParameters, SchedulerKindIsFixedAtFirstSetUp) {
    cm &p = theProcess();
    TempDir d;
    configure(d, "SCHEDULER_TYPE = BACKFILL\n");
    p.init_params();
    ASSERT_NE(p.scheduler(), nullptr);
    // The kind is noted rather than compared with BACKFILL, because the process object is shared
    // by the whole program and an earlier test may already have fixed it.
    int kind = p.scheduler()->kind();
    configure(d, "SCHEDULER_TYPE = API\n");
    p.init_params();
    EXPECT_EQ(p.scheduler()->kind(), kind);
}

TEST(NegotiatorDumps, WrittenOnlyWhenAskedOwnerOnlyAndNeverThroughALink) {
    theProcess();
    TempDir d;
    std::string dump = d.path + "/CM.CvStep";

    // Without print_btree_info_cm in the settings, the call below must not even create the file.
    configure(d, "");
    print_cmStep(dump.c_str());
    EXPECT_NE(access(dump.c_str(), F_OK), 0) << "no dump unless asked";

    configure(d, "print_btree_info_cm = TRUE\n");
    print_cmStep(dump.c_str());
    // With no steps the dump still holds two newlines, which also end the longer dump checked
    // further down.
    EXPECT_EQ(slurp(dump), "\n\n");  // no steps yet
    struct stat st;
    ASSERT_EQ(stat(dump.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A step waiting on the orphan path for its reservation comes first.
    cmStep *orphan = new cmStep();
    orphan->set_id(string("dump.1.0"));
    // The test holds its own reference while the step is queued and gives it back under the same
    // tag after the dequeue, instead of deleting the step.
    orphan->get_ref("test");
    ASSERT_EQ(cm::thecm->reservation_steps.enqueue(orphan), 1);
    print_cmStep(dump.c_str());
    EXPECT_EQ(slurp(dump), "orphanpath: dump.1.0\n\n\n");
    // The queue belongs to the process object, which outlives this test; a step left in it would
    // show up in later dumps.
    cm::thecm->reservation_steps.dequeue(orphan);
    orphan->rel_ref("test");

    // A link planted at the dump's name is not followed.
    std::string target = d.path + "/victim";
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // link is made and the dump is tried.
    std::ofstream(target) << "keep";
    // A different dump name from the one above, since symlink() fails when the name already
    // exists.
    std::string linked = d.path + "/CM.CvReservation";
    ASSERT_EQ(symlink(target.c_str(), linked.c_str()), 0);
    print_cmReservation(linked.c_str());
    EXPECT_EQ(slurp(target), "keep");
}

// Whatever someone else put at a dump's name first neither receives the
// dump nor holds up the configuration read that writes it.
TEST(NegotiatorDumps, NamesTakenByOthersAreLeftAloneWithoutWaiting) {
    theProcess();
    TempDir d;
    configure(d, "print_btree_info_cm = TRUE\n");
    // The plant step is a std::function because one of the lambdas captures the directory.
    struct Case {
        const char *what;
        std::function<void(const std::string &)> plant;
        bool needs_root;
    } const cases[] = {
        {"a FIFO nobody reads", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }, false},
        {"a file of another user",
         [](const std::string &p) {
             std::ofstream(p) << "theirs";
             // Giving a file to another user takes root, hence needs_root on this case.
             ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
         },
         true},
        {"a second name of another file",
         [&d](const std::string &p) {
             // The planted name is a regular file of the test's own user, so its link count of two
             // is what sets it apart.
             std::string other = d.path + "/other";
             std::ofstream(other) << "theirs";
             ASSERT_EQ(link(other.c_str(), p.c_str()), 0);
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && geteuid() != 0) continue;
        std::string dump = d.path + "/CM.CvStep";
        // Clears what the previous case planted, as mkfifo() and link() fail on an existing name.
        // On the first pass there is nothing to remove and the error is ignored.
        unlink(dump.c_str());
        c.plant(dump);
        const time_t start = time(nullptr);
        print_cmStep(dump.c_str());
        // time() counts whole seconds, so a quick call that crosses a second boundary already
        // shows a difference of 1. A blocking open of the unread FIFO would wait far longer.
        EXPECT_LE(time(nullptr) - start, 1);
        struct stat st;
        ASSERT_EQ(lstat(dump.c_str(), &st), 0);
        // The FIFO case skips the content check, since slurp would block opening a FIFO that has
        // no writer.
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(slurp(dump), "theirs");
        }
    }
    // A FIFO that someone reads is refused as well.
    std::string fifo = d.path + "/CM.CvReservation";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    // O_NONBLOCK lets this open return although nobody writes yet. With a reader present, a
    // non-blocking open for writing would succeed, so the refusal cannot rest on that open
    // failing.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    print_cmReservation(fifo.c_str());
    char buf[16];
    // Zero means no writer and -1 means no data or an error; a positive count would be bytes of
    // the dump.
    EXPECT_LE(read(reader, buf, sizeof buf), 0);
    close(reader);
}

}  // namespace

namespace {

TEST(NegotiatorControlLog, LinesAreCopiedIntoTheLogAndLongOnesCut) {
    cm &p = theProcess();
    TempDir d;
    std::string log = d.path + "/NegotiatorLog";
    configure(d, "VELQUON_ENABLED = true\nNEGOTIATOR_DEBUG = D_FULLDEBUG\nNEGOTIATOR_LOG = " + log + "\n");
    p.init_params();
    ASSERT_NE(p._vq_log_stream, nullptr);
    EXPECT_GE(p._vq_log_fd, 0);
    fprintf(p._vq_log_stream, "partition R00 booted\n");
    // 5000 characters exceed the longest piece of 4095, so the line must arrive as 4095 and then
    // 905.
    std::string big(5000, 'x');
    fprintf(p._vq_log_stream, "%s\n", big.c_str());
    // Pushes the buffered lines out of stdio; until then the copying side may have seen nothing.
    fflush(p._vq_log_stream);
    std::string text;
    // The copying happens on another thread, so the log is polled, up to 200 times 10 ms, about
    // two seconds. The awaited tail was written last, so once it is there the earlier lines are
    // too.
    for (int i = 0; i < 200; ++i) {
        text = slurp(log);
        // The tail of the cut line stands alone: the first piece also ends in x's.
        if (text.find("\n" + std::string(5000 - 4095, 'x') + "\n") != std::string::npos) break;
        usleep(10000);
    }
    // The newline in front of the text makes the match start at the beginning of a line, so a
    // header before it would fail the check.
    EXPECT_NE(text.find("\npartition R00 booted\n"), std::string::npos);  // no header
    EXPECT_NE(text.find("\n" + std::string(4095, 'x') + "\n"), std::string::npos);
    EXPECT_NE(text.find("\n" + std::string(5000 - 4095, 'x') + "\n"), std::string::npos);
    // A second set-up keeps the pipe and thread it has.
    int fd = p._vq_log_fd;
    p.init_params();
    EXPECT_EQ(p._vq_log_fd, fd);
}

}  // namespace
