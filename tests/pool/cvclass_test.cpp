// cvclass and cvfs against a running negotiator and job queue daemon: the
// classes of an execution machine's report with the configuration's values,
// the footnotes of capped classes, the long listing; the fair-share table,
// a snapshot saved and restored, a non-administrator refused; and both
// commands' option errors.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CommandRun.h"
#include "NegotiatorPeers.h"
#include "PoolHarness.h"
#include "PoolPeers.h"
#include "UsageReport.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/FairShare.h"
#include "cvapi/streams/CvStream.h"
#include "tests/TestUser.h"

namespace {

// startPool() reports these for the machine, and each has a stanza in writeConfig(). The second
// name has 16 characters, one more than the listing's name column holds. The last one is what
// startPool() looks for to know that the report has arrived.
const char *const kClasses[] = {"batch", "longclassname_16", "night", "data_stage"};

// The daemons here are real; only the execution machine is played by the test, through a single
// report sent from 127.0.0.2. SetUp() writes a configuration but starts nothing except munged, so
// a test can change the configuration before startPool() or do without daemons altogether.
class ClassPool : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        pool.host = "localhost";
        // Free ports chosen for this pool keep its job queue daemon apart from others on the same
        // host.
        for (const char *kw : {"SCHEDD_STREAM_PORT", "SCHEDD_STATUS_PORT"})
            pool.ports[kw] = pool::free_port();
        // Must be known before writeConfig(), which puts the name into the administration file as
        // a machine stanza.
        machine = pool::peer_name("127.0.0.2");
        writeConfig("");
    }

    // The pool's configuration, with `clusters` added to the
    // administration file.
    void writeConfig(const std::string &clusters) {
        // The expected listings are derived from these values. The cpu_limit 90061 is 86400 + 3600
        // + 60 + 1 seconds and shows as 1d 1h 1m 1s; the job_cpu_limit 2147483647 shows as
        // unlimited; a class without limits shows undefined. With maxjobs = 0, `night` has no free
        // slot whatever the machine offers.
        pool.writeConfig(
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_FAIRSHARE\nSCHEDD_DEBUG = D_FULLDEBUG D_FAIRSHARE\n"
            "NEGOTIATOR_MIN_CYCLE_DELAY = 1\nNEGOTIATOR_MAX_CYCLE_DELAY = 30\nSCHEDULER_TYPE = BACKFILL\n"
            "FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 24\nCORV_ADMIN = root corvane\n",
            "    schedd_host = true\n" + machine +
                ": type = machine\n"
                "batch: type = class\n    class_comment = \"night jobs\"\n"
                "    job_cpu_limit = 2147483647\n    cpu_limit = 90061\n    priority = 7\n"
                "    resources = ConsumableMemory(1gb) ConsumableCpus(4)\n"
                "    {\n        alice: type = user\n            maxidle = 3\n    }\n"
                "longclassname_16: type = class\n"
                "night: type = class\n    maxjobs = 0\n"
                "data_stage: type = class\n"
                "alice: type = user\n    fair_shares = 10\nstaff: type = group\n    fair_shares = 20\n" +
                clusters);
    }

    // The negotiator, the job queue daemon and the execution machine's
    // report with its classes (the class `drained`, when given, reported
    // drained).
    void startPool(const std::string &drained = "") {
        // The negotiator comes first and both its ports must answer before the job queue daemon
        // starts and the machine reports to it.
        cm = &pool.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog",
                         {"-f", "-c", pool.dir + "/comm"}, {{"CV_MACHINE_NAME", "localhost"}});
        ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_COLLECTOR_PORT")));
        ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
        schedd = &pool.start("schedd", "schedd/Corv_schedd", "ScheddLog", {"-f", "-c", pool.dir + "/comm"},
                             {{"CV_MACHINE_NAME", "localhost"}});
        ASSERT_TRUE(pool::Pool::waitPort(pool.port("SCHEDD_STREAM_PORT")));
        CvRunpolicy *policy = new CvRunpolicy();
        policy->max_starters = 4;
        policy->set_start_text(string("TRUE"));
        // Each class gets four slots, matching the four starters, so a listing shows 4 free of 4
        // unless maxjobs or the drained flag lowers the free number.
        for (const char *c : kClasses)
            policy->runclasses.push_back(
                CvRunclass(string(c), 4, 0, drained == c ? CvRunclass::FLAG_DRAINED : 0));
        // Sent from the address whose name the machine stanza carries, so that the report and the
        // administration file speak of the same machine.
        ASSERT_TRUE(
            pool::report_from("127.0.0.2", pool.port("NEGOTIATOR_COLLECTOR_PORT"),
                              pool::datum_body(pool::machine_bytes(machine, pool::Report(), policy))));
        // An accepted report is not yet a listed one, so the command is repeated until a class
        // name shows up. The pauses alone allow 400 times 50 ms, or 20 seconds, before the test
        // fails.
        for (int tries = 0; tries < 400; ++tries) {
            pool::CommandResult r = run("cvclass", {});
            if (r.status == 0 && r.out.find("data_stage") != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "the negotiator never listed the machine's classes";
    }

    // alice and staff used an hour each.
    int reportUsage() {
        // The request leaves from the test process and not from a command, so this process needs
        // the pool's munged as well.
        setenv("CV_MUNGE_SOCKET", pool.munge.socketPath().chars(), 1);
        FairShareHashtable t("schedd_fair_share");
        long now = long(time(nullptr));
        // The number tells the kind of entry: 0 is a user and 1 a group, as the Type column of
        // cvfs later shows for alice and staff.
        for (auto &w : std::vector<std::pair<const char *, int>>{{"alice", 0}, {"staff", 1}}) {
            FairShareData *d = new FairShareData(w.first, 3600.0, now, w.second, 0, 0.0);
            t.insert(d->fsKey(), d, "test");
        }
        pool::UsageReport tx(&t);
        CvDaemonAddress a;
        // The address is filled in by hand to reach this pool's negotiator on its own stream port.
        a.daemon_name = "Corv_negotiator";
        a.host = "127.0.0.1";
        a.port = pool.port("NEGOTIATOR_STREAM_PORT");
        CvError *err = nullptr;
        int rc = cv_send_request_to(&tx, a, &err);
        // Still null when no error was handed back, and deleting null does nothing.
        delete err;
        // The negotiator's answer counts only if the request went through; otherwise the caller
        // gets the request's own failure code.
        return rc == CV_REQUEST_OK ? tx.ack : rc;
    }

    pool::CommandResult run(const std::string &cmd, const std::vector<std::string> &args,
                            const std::string &user = "") {
        return pool::run(pool, cmd, args, "", user);
    }

    // Returns the first matching line without its newline, or an empty string, in which a later
    // search for columns fails as it should.
    static std::string line_with(const std::string &text, const std::string &part) {
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            if (l.find(part) != std::string::npos) return l;
        return "";
    }

    pool::Pool pool;
    // Both pointers refer to daemons started through `pool` and stay null until startPool() has
    // run.
    pool::Daemon *cm = nullptr;
    pool::Daemon *schedd = nullptr;
    std::string machine;
};

TEST_F(ClassPool, StandardListingWithTheMaxjobsFootnote) {
    startPool();
    pool::CommandResult r = run("cvclass", {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string head =
        "Name                 MaxJobCPU     MaxProcCPU  Free   Max Description          \n"
        "                    d+hh:mm:ss     d+hh:mm:ss Slots Slots                      \n"
        "--------------- -------------- -------------- ----- ----- ---------------------\n";
    // Compares the beginning only; the rows after the heading are looked for one by one, so their
    // order is left open.
    EXPECT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
    // Limits from the class stanza; the quoted comment without its quotes.
    EXPECT_NE(r.out.find("batch                unlimited    1d 1h 1m 1s     4     4 night jobs"),
              std::string::npos)
        << r.out;
    // The name column is 15 wide, so the 16 characters of longclassname_16 are cut to 14 and a
    // dash marks the cut. The leading newline pins the match to the start of a row.
    EXPECT_NE(r.out.find("\nlongclassname_-"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n*data_stage"), std::string::npos) << r.out;
    // The stanza sets no limits, hence undefined twice; maxjobs = 0 leaves 0 free while the
    // machine's 4 slots still count as the maximum.
    EXPECT_NE(r.out.find("night                undefined      undefined     0     4"), std::string::npos)
        << r.out;
    EXPECT_NE(
        r.out.find("\n--------------------------------------------------------------------------------\n"),
        std::string::npos)
        << r.out;
    EXPECT_NE(
        r.out.find("\n\"Free Slots\" value of the class \"night\" is constrained by the MAXJOBS limit.\n"),
        std::string::npos);

    // -W widens the name column to the whole name.
    r = run("cvclass", {"-W"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nlongclassname_16 "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("longclassname_-"), std::string::npos);

    // A class list: its classes only, and only their footnotes.
    r = run("cvclass", {"-c", "batch", "longclassname_16"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nbatch "), std::string::npos);
    EXPECT_EQ(r.out.find("\nnight "), std::string::npos) << r.out;
    // `night` is the capped class and was not asked for, so its footnote has to be gone as well.
    EXPECT_EQ(r.out.find("constrained"), std::string::npos) << r.out;
}

TEST_F(ClassPool, EachClusterOfXHasItsBlockAndAFailedOneDoesNotEndTheRun) {
    // Written before startPool(), so the daemons start with the cluster stanzas in place. Only
    // `east` is marked local and is answered by this pool's negotiator; `west` has nothing to
    // connect to.
    writeConfig("east: type = cluster\n    local = true\nwest: type = cluster\n");
    startPool();
    // The failing cluster is named first, so the listing of `east` shows that the run went on
    // after the failure.
    pool::CommandResult r = run("cvclass", {"-X", "west", "east", "-c", "night"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const size_t west =
        r.out.find("=================== Cluster west ====================================\n\n");
    const size_t failed = r.out.find("cvclass: Failed to connect to Corvane in west.\n");
    const size_t east = r.out.find(
        "\n\n=================== Cluster east ====================================\n\n"
        "Name ");
    // These must hold before positions are compared: npos is the largest size_t, and a missing
    // text would otherwise pass for one that comes very late.
    ASSERT_NE(west, std::string::npos) << r.out;
    ASSERT_NE(failed, std::string::npos) << r.out;
    ASSERT_NE(east, std::string::npos) << r.out;
    EXPECT_LT(west, failed);
    EXPECT_LT(failed, east);
    // The search starts at the heading of `east`, so a match can only come from that block or
    // after it.
    EXPECT_NE(r.out.find("\nnight ", east), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("MAXJOBS limit.\n", east), std::string::npos) << r.out;

    // A cluster without any of the classes asked for ends nothing: the
    // next cluster is still asked.
    r = run("cvclass", {"-X", "east", "west", "-c", "no_such_class"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Name "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("=================== Cluster west"), std::string::npos) << r.out;
}

// A class drained on the machine still shows the slots the machine has for
// it, none of them free.
TEST_F(ClassPool, ADrainedClassShowsItsSlotsButNoneFree) {
    startPool("batch");
    pool::CommandResult r = run("cvclass", {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("batch                unlimited    1d 1h 1m 1s     0     4 night jobs"),
              std::string::npos)
        << r.out;
    // The other classes of the machine keep their free slots.
    EXPECT_NE(line_with(r.out, "longclassname_-").find("    4     4"), std::string::npos) << r.out;
}

TEST_F(ClassPool, LongListingOfOneClassWithItsFootnote) {
    startPool();
    pool::CommandResult r = run("cvclass", {"-l", "night"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("=============== Class night ===============\n"), std::string::npos) << r.out;
    // Labels are right-aligned to 20 columns: 13 spaces and the 7 letters of Maxjobs here, 7
    // spaces and 13 characters for Maximum_slots below. The padding is therefore part of the
    // expected text.
    EXPECT_NE(r.out.find("             Maxjobs: 0\n"), std::string::npos);
    EXPECT_NE(r.out.find("          Free_slots: 0\n"), std::string::npos);
    EXPECT_NE(r.out.find("       Maximum_slots: 4\n"), std::string::npos);
    EXPECT_NE(
        r.out.find("\"Free Slots\" value of the class \"night\" is constrained by the MAXJOBS limit.\n"),
        std::string::npos);
    EXPECT_EQ(r.out.find("Class batch"), std::string::npos);

    r = run("cvclass", {"-l", "batch"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("            Priority: 7\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("       Class_comment: night jobs\n"), std::string::npos);
    // The listing does not echo the stanza: 1gb comes back as 1.0 gb, and a blank follows each
    // resource, the last one too.
    EXPECT_NE(r.out.find("Resource_requirement: ConsumableMemory(1.0 gb) ConsumableCpus(4) \n"),
              std::string::npos)
        << r.out;
    // The stanza's single value fills both places, each in seconds and as days+hh:mm:ss: 90061 is
    // one day, one hour, one minute and one second.
    EXPECT_NE(r.out.find("           Cpu_limit: 90061 seconds (1+01:01:01), 90061 seconds (1+01:01:01)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("          User alice: maxidle(3) maxqueued("), std::string::npos) << r.out;
    // The block's lines: without scale-across scheduling no
    // Allow_Scale_Across line, one line for the class's one user.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 42) << r.out;
}

TEST_F(ClassPool, FairShareTableSaveAndRestore) {
    startPool();
    // The usage has to be with the negotiator before cvfs asks for the table.
    ASSERT_EQ(reportUsage(), 24);
    pool::CommandResult r = run("cvfs", {"-u", "alice", "-g", "staff"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nFAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 24 hours\n\n"
                         "Name                 Type  Allocated Shares Used Shares\n"
                         "-------------------- ----- ---------------- -----------\n"),
              std::string::npos)
        << r.out;
    // An hour of usage against 1152 CPU seconds per share (four processors
    // over 24 hours, 100 shares).
    EXPECT_NE(r.out.find("alice                user                10           3\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("staff                group               20           3\n"), std::string::npos)
        << r.out;
    // rfind() with position 0 can match only at the very start, so this requires the output to
    // begin with that text.
    EXPECT_EQ(r.out.rfind("Current Time: ", 0), 0u) << r.out;

    r = run("cvfs", {});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Name                 Type  Allocated Shares Used Shares\n"), std::string::npos);

    testutil::TestUser u;
    // Without a second user only this refusal is left out; the skip is declared at the end of the
    // test, after save and restore have been checked.
    if (u.ok) {
        r = run("cvfs", {}, u.name);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out,
                  "cvfs: 2512-025 Only the Corvane administrator is permitted to issue this command.\n")
            << r.err;
    }

    const std::string dir = pool.dir + "/fs";
    mkdir(dir.c_str(), 0700);
    r = run("cvfs", {"-s", dir});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("cvfs: The fair share data has been saved in the file " + dir + "/fair_share_data."),
              std::string::npos)
        << r.out;
    // Cuts the file name out of the message, from the directory up to " of the central"; the
    // length is the difference of the two positions. What follows the last dot of that name is the
    // time of saving in seconds, which the wait below relies on.
    const std::string file = r.out.substr(r.out.find(dir), r.out.find(" of the central") - r.out.find(dir));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0) << file;

    // The negotiator restores only files saved before the current second.
    const long saved = atol(file.substr(file.rfind('.') + 1).c_str());
    while (long(time(nullptr)) <= saved) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r = run("cvfs", {"-r", file});
    // The negotiator's log is added on failure, since the command's own output does not tell why a
    // restore was refused.
    EXPECT_EQ(r.status, 0) << r.out << r.err << pool::read_file(cm->log);
    EXPECT_EQ(r.out, "cvfs: request has been sent to Corvane.\n");
    // Without a name, -r also succeeds, now that a saved file exists.
    r = run("cvfs", {"-r"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The missing file makes the command fail with status 1 and a pointer to the central manager's
    // log.
    r = run("cvfs", {"-r", dir + "/no_such_file"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Check the central manager log for more information."), std::string::npos) << r.out;
    if (!u.ok) GTEST_SKIP() << "the other user's refusal: " << u.why;
}

// Nothing but munged runs here, so each connection attempt fails. A listing and a restore word
// that failure differently: the first says 2512-041, while -r names the daemon it could not reach.
TEST_F(ClassPool, WithoutTheCentralManager) {
    pool::CommandResult r = run("cvclass", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("cvclass: 2512-041 Failed to connect to Corvane.\n"), std::string::npos) << r.out;
    r = run("cvfs", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("cvfs: 2512-041 Failed to connect to Corvane.\n"), std::string::npos) << r.out;
    r = run("cvfs", {"-r"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("2512-990 Cannot connect to Corv_negotiator"), std::string::npos) << r.out;
    // Without cluster stanzas -X ends with status 0, and the exact comparison shows that no
    // connection failure is reported.
    r = run("cvclass", {"-X", "c1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "cvclass: No multicluster environment found.\n");
}

TEST_F(ClassPool, OptionErrors) {
    const std::string cvfs_usage =
        "Usage: cvfs [ -? | -H | -v | -s savedir | -r [savedfile] | [ -u userlist ] [ -g grouplist ] ]\n";
    const std::string cvclass_usage =
        "cvclass: Usage: cvclass [-?] [-H] [-v] [-W] [-l] [-X {cluster_list | all}] "
        "[-c classlist | classlist]\n";
    // An empty `out` leaves the text unchecked and compares only the status. Each case needs at
    // least one argument, because the failure messages print args[0].
    struct Case {
        const char *cmd;
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {"cvfs", {"-s"}, 1, ""},
        {"cvfs", {"-s", "/tmp", "-u", "alice"}, 1, cvfs_usage},
        {"cvfs", {"-u", "alice", "-r"}, 1, cvfs_usage},
        {"cvfs", {"-r", "a", "b"}, 1, cvfs_usage},
        {"cvfs",
         {"-u"},
         1,
         "cvfs: 2512-251 No userlist was specified. A userlist is required with the -u option.\n" +
             cvfs_usage},
        {"cvfs",
         {"-g"},
         1,
         "cvfs: 2512-848 No grouplist was specified. grouplist is required with the -g option.\n" +
             cvfs_usage},
        {"cvfs", {"stray"}, 1, cvfs_usage},
        {"cvfs", {"-?"}, 0, cvfs_usage},
        {"cvclass", {"A", "-l", "B"}, 1, cvclass_usage},
        {"cvclass", {"-z"}, 1, ""},
        {"cvclass", {"-?"}, 0, cvclass_usage},
    };
    for (const Case &c : cases) {
        pool::CommandResult r = run(c.cmd, c.args);
        EXPECT_EQ(r.status, c.status) << c.cmd << " " << c.args[0] << r.out;
        if (!c.out.empty()) {
            // Searched for rather than compared whole, so a case may expect just the usage text
            // even if the command prints a message of its own before it.
            EXPECT_NE(r.out.find(c.out), std::string::npos) << c.cmd << " " << c.args[0] << ": " << r.out;
        }
    }
}

}  // namespace
