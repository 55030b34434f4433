// cvstatus -l and -a against a running pool: the negotiator, the job queue
// daemon and a real execution daemon, all as the machine "localhost", with
// two classes, the START, SUSPEND, CONTINUE and KILL expressions,
// prestarted starters, features, pools, a consumable resource and
// MACHPRIO/SYSPRIO. The long block line by line; then the execution daemon
// stopped by SIGTERM: State Down and no class offered.
#include <signal.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CommandRun.h"
#include "PoolHarness.h"

namespace {

// An array rather than a pointer, so that sizeof kSeparator - 1 is the length of the text without
// its terminating null.
const char kSeparator[] = "===============================================================================\n";

// SetUp starts the negotiator, the job queue daemon and the execution daemon in that order and
// waits after each, so a test begins once the central manager has logged a report from the
// machine. A skip or a failed ASSERT in SetUp keeps the test body from running, so the body can
// use the daemon pointers without checking them.
class CvstatusLongPool : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        // The same name has to appear here, in the machine stanza of corv.admin and in the
        // CV_MACHINE_NAME that the daemons are given below.
        pool.host = "localhost";
        for (const char *kw :
             {"SCHEDD_STREAM_PORT", "SCHEDD_STATUS_PORT", "STARTD_STREAM_PORT", "STARTD_DGRAM_PORT"})
            pool.ports[kw] = pool::free_port();
        // The load thresholds are far apart and high: START holds below 200, while SUSPEND and
        // KILL need more than 300 and 400, so an ordinary load leaves the machine Idle. VACATE is
        // left out on purpose of the listing check, which expects FALSE for it.
        pool.writeConfig(
            "RELEASEDIR = " + pool.dir +
                "\nSTARTER = /bin/true\nCORV_ADMIN = root\n"
                "SCHEDD_LOG = $(LOG)/ScheddLog\nSTARTD_LOG = $(LOG)/StartdLog\n"
                "NEGOTIATOR_DEBUG = D_FULLDEBUG\nSCHEDD_DEBUG = D_FULLDEBUG\nSTARTD_DEBUG = D_FULLDEBUG\n"
                "NEGOTIATOR_MIN_CYCLE_DELAY = 1\nNEGOTIATOR_MAX_CYCLE_DELAY = 1\nPOLLING_FREQUENCY = 1\n"
                "MAX_STARTERS = 3\nSTART = (LoadAvg < 200)\nMACHPRIO = 0 - LoadAvg\n"
                "SUSPEND = (LoadAvg > 300)\nCONTINUE = (LoadAvg < 250) && (KeyboardIdle > 0)\n"
                "KILL = (LoadAvg > 400)\nPRESTARTED_STARTERS = 2\n"
                "SYSPRIO = 0 - QDate\nSCHEDULE_BY_RESOURCES = licence\n",
            "");
        // In place before the first daemon starts. Of the two resources only licence is named in
        // SCHEDULE_BY_RESOURCES, and the listing is expected to show them differently:
        // licence(2,2) but scratch*(5,5).
        pool::write_file(
            pool.dir + "/corv.admin",
            "default: type = machine\nlocalhost: type = machine\n    central_manager = true\n"
            "    schedd_host = true\n"
            "    resources = licence(2) scratch(5)\n    reservation_permitted = false\n    speed = 2.5\n"
            "default: type = class\ndefault: type = user\ndefault: type = group\n"
            "batch: type = class\nsmall: type = class\n");
        const std::vector<std::pair<std::string, std::string>> env = {{"CV_MACHINE_NAME", "localhost"}};
        // The address of the returned daemon is kept while two more are started, so the pool must
        // not move its Daemon objects when it adds one.
        negotiator = &pool.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog",
                                 {"-f", "-c", pool.dir + "/comm"}, env);
        ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
        pool.start("schedd", "schedd/Corv_schedd", "ScheddLog", {"-f", "-c", pool.dir + "/comm"}, env);
        ASSERT_TRUE(pool::Pool::waitPort(pool.port("SCHEDD_STREAM_PORT")));
        startd =
            &pool.start("startd", "startd/Corv_startd", "StartdLog", {"-f", "-c", pool.dir + "/comm"}, env);
        // The wait is on the negotiator's log, not the execution daemon's own, because what counts
        // is that the report has arrived there.
        ASSERT_TRUE(pool::Pool::waitLog(*negotiator, "STARTD update for", 15000));
    }

    pool::CommandResult cvstatus(const std::vector<std::string> &args) {
        return pool::run(pool, "cvstatus", args);
    }

    // The value of the line that starts with `label` ("" and a failure
    // when there is none).
    static std::string value(const std::string &out, const std::string &label) {
        // The leading newline ties the label to the start of a line; the block's first line
        // qualifies too, since the separator stands before it. For a line "Speed               =
        // 2.500000" the value begins after the newline and the 22 characters of the label and runs
        // to the next newline. A label that is not found gives a "<missing ...>" text, which shows
        // up in a failed comparison.
        const size_t at = out.find("\n" + label);
        if (at == std::string::npos) return "<missing " + label + ">";
        const size_t from = at + 1 + label.size();
        return out.substr(from, out.find('\n', from) - from);
    }

    // Waits until the long listing's State is `state`.
    std::string waitState(const std::string &state) {
        pool::CommandResult r;
        // Up to 400 tries with pauses of 50 ms, so about 20 seconds plus the time the commands
        // themselves take.
        for (int i = 0; i < 400; ++i) {
            r = cvstatus({"-l", "localhost"});
            if (value(r.out, "State               = ") == state) return r.out;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // A nonfatal failure, as the function returns a string. The caller goes on with the last
        // listing, so its own checks may fail as well.
        ADD_FAILURE() << "the machine never showed State " << state << "\n" << r.out << r.err;
        return r.out;
    }

    pool::Pool pool;
    pool::Daemon *negotiator = nullptr;
    pool::Daemon *startd = nullptr;
};

TEST_F(CvstatusLongPool, TheLongBlockOfARunningAndOfAStoppedMachine) {
    const std::string out = waitState("Idle");
    // The separator, then the block from Name to TimeStamp, one line each,
    // in this order.
    const char *labels[] = {
        "Name                = ", "Machine             = ", "Arch                = ",
        "OpSys               = ", "SYSPRIO             = ", "MACHPRIO            = ",
        "VirtualMemory       = ", "Disk                = ", "KeyboardIdle        = ",
        "Tmp                 = ", "LoadAvg             = ", "ConfiguredClasses   = ",
        "AvailableClasses    = ", "DrainingClasses     = ", "DrainedClasses      = ",
        "Pool                = ", "FabricConnectivity  = ", "Adapter             = ",
        "Feature             = ", "Max_Starters        = ", "Max_Dstg_Starters   = ",
        "Prestarted_Starters = ", "Total Memory        = ", "Memory              = ",
        "FreeRealMemory      = ", "LargePageSize       = ", "LargePageMemory     = ",
        "FreeLargePageMemory = ", "PagesFreed          = ", "PagesScanned        = ",
        "PagesPagedIn        = ", "PagesPagedOut       = ", "ConsumableResources = ",
        "ConfigTimeStamp     = ", "Cpus                = ", "RSetSupportType     = ",
        "Speed               = ", "Subnet              = ", "MasterMachPriority  = ",
        "CustomMetric        = ", "StartdAvail         = ", "State               = ",
        "EnteredCurrentState = ", "START               = ", "SUSPEND             = ",
        "CONTINUE            = ", "VACATE              = ", "KILL                = ",
        "Machine Mode        = ", "Running Tasks       = ", "ScheddAvail         = ",
        "ScheddState         = ", "ScheddRunning       = ", "Pending             = ",
        "Starting            = ", "Idle                = ", "Unexpanded          = ",
        "Held                = ", "Removed             = ", "RemovedPending      = ",
        "Completed           = ", "TotalJobs           = ", "Running Steps       = ",
        "ReservationPermitted= ", "Reservations        = ", "SMT                 = ",
        "PowerMgmtPolicy     = ", "Power Mode          = ", "TimeStamp           = ",
    };
    ASSERT_EQ(out.substr(0, sizeof kSeparator - 1), kSeparator) << out;
    // From here the position always stands at the start of a line, beginning with the one after
    // the separator.
    size_t at = sizeof kSeparator - 1;
    for (const char *label : labels) {
        ASSERT_EQ(out.compare(at, strlen(label), label), 0) << "expected " << label << " at\n"
                                                            << out.substr(at);
        // Moves past the next newline, so one additional, absent or misplaced line makes the
        // following comparison fail. If no newline is left, find gives npos and adding 1 wraps to
        // 0; the next comparison then meets the separator, or the check after the loop sees 0
        // instead of the size.
        at = out.find('\n', at) + 1;
    }
    // Nothing may follow the TimeStamp line.
    EXPECT_EQ(at, out.size()) << out;

    // Values that follow from the configuration in SetUp. Each class shows the 3 of MAX_STARTERS,
    // and the blank after the last class is part of the value. Expressions are printed from their
    // parsed form, so START and CONTINUE come back without the parentheses they were written with.
    const struct {
        const char *label;
        const char *value;
    } fixed[] = {
        {"Name                = ", "localhost"},
        {"Machine             = ", "localhost"},
        {"SYSPRIO             = ", "0 - QDate"},
        {"MACHPRIO            = ", "0 - LoadAvg"},
        {"ConfiguredClasses   = ", "batch(3) small(3) "},
        {"AvailableClasses    = ", "batch(3) small(3) "},
        {"DrainingClasses     = ", ""},
        {"DrainedClasses      = ", ""},
        {"Max_Starters        = ", "3"},
        {"ConsumableResources = ", "licence(2,2) scratch*(5,5)"},
        {"RSetSupportType     = ", "RSET_NONE"},
        {"StartdAvail         = ", "1"},
        {"START               = ", "LoadAvg < 200"},
        {"SUSPEND             = ", "LoadAvg > 300"},
        {"CONTINUE            = ", "LoadAvg < 250 && KeyboardIdle > 0"},
        {"VACATE              = ", "FALSE"},
        {"KILL                = ", "LoadAvg > 400"},
        {"Prestarted_Starters = ", "2"},
        {"Machine Mode        = ", "general"},
        {"ScheddAvail         = ", "1"},
        {"ScheddState         = ", "Avail"},
        {"TotalJobs           = ", "0"},
        {"ReservationPermitted= ", "F"},
        {"Reservations        = ", ""},
        {"PowerMgmtPolicy     = ", ""},
        {"Power Mode          = ", "unknown"},
    };
    for (const auto &f : fixed) EXPECT_EQ(value(out, f.label), f.value) << f.label << "\n" << out;
    // What the machine itself reports, in its form.
    EXPECT_NE(value(out, "Disk                = ").find(" kb"), std::string::npos);
    EXPECT_NE(value(out, "Memory              = ").find(" mb"), std::string::npos);
    EXPECT_NE(value(out, "TimeStamp           = "), "UNKNOWN");
    // The machine's speed and the time its configuration was read.
    EXPECT_EQ(value(out, "Speed               = "), "2.500000") << out;
    EXPECT_NE(value(out, "ConfigTimeStamp     = "), "UNKNOWN") << out;

    // -a: the separator, the name, no adapter lines, an empty line.
    pool::CommandResult a = cvstatus({"-a", "localhost"});
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, std::string(kSeparator) + "localhost\n\n");

    // The execution daemon ends: Down, its classes are offered no more.
    pool::Pool::stop(*startd);
    // Polled again, because the central manager takes some time to show that the daemon has gone.
    const std::string down = waitState("Down");
    EXPECT_EQ(value(down, "StartdAvail         = "), "0");
    EXPECT_EQ(value(down, "ConfiguredClasses   = "), "");
    EXPECT_EQ(value(down, "AvailableClasses    = "), "");
    EXPECT_EQ(value(down, "DrainingClasses     = "), "");
    // The time was known while the daemon ran and is dropped with it.
    EXPECT_EQ(value(down, "ConfigTimeStamp     = "), "UNKNOWN");
    // Only the execution daemon was stopped, so the job queue daemon on the same machine must
    // still be available.
    EXPECT_EQ(value(down, "ScheddState         = "), "Avail");
}

// The three answers are notices rather than failures, so each run exits 0. The pool does have a
// running machine, so the first message is about the name asked for and not about an empty pool.
TEST_F(CvstatusLongPool, AnUnknownHostNoVelQuonAndNoMulticluster) {
    pool::CommandResult r = cvstatus({"-l", "no-such-machine"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "cvstatus: There is currently no machine status to report.\n");
    r = cvstatus({"-b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "cvstatus: 2512-305 Support for Vel Quon is not enabled.\n");
    // The corv.admin written in SetUp has machine, class, user and group stanzas but none of type
    // cluster.
    r = cvstatus({"-C"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "cvstatus: No multicluster environment found.\n");
}

}  // namespace
