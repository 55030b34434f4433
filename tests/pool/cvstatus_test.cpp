// cvstatus against a running Corv_negotiator: three machines report as
// execution daemons do, from their own loopback addresses (127.0.0.2-4),
// and the administration file names them, two machines that never report
// and one submit_only machine. The standard listing sorted by architecture,
// operating system and name with its summary; -h without the summary; the
// -f and -r listings; the option conflicts; a stopped negotiator.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "CommandRun.h"
#include "tests/support/DaemonConnection.h"
#include "FakeMaster.h"
#include "NegotiatorPeers.h"
#include "PoolHarness.h"
#include "PoolPeers.h"
#include "StartdTree.h"

namespace {

std::string line_of(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string line_of(const char *format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

class CvstatusPool : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        for (const char *a : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
            if (!pool::StartdTree::addressUsable(a)) GTEST_SKIP() << a << " cannot be bound on this host";
        for (const char *a : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) names.push_back(pool::peer_name(a));
        std::string stanzas = "batch: type = class\n";
        for (const std::string &n : names)
            stanzas += n + ": type = machine\n" +
                       (n == names[0] ? "    resources = ConsumableCpus(4) licence(2)\n" : "");
        stanzas +=
            "ghost-one: type = machine\nghost-two: type = machine\n"
            "submitter: type = machine\n    submit_only = true\n";
        // The central manager and the job queue daemon run as the machine
        // "localhost", the name their peers know them by from 127.0.0.1.
        pool.host = "localhost";
        for (const char *kw : {"SCHEDD_STREAM_PORT", "SCHEDD_STATUS_PORT"})
            pool.ports[kw] = pool::free_port();
        pool.writeConfig(
            "SCHEDD_DEBUG = D_FULLDEBUG\nNEGOTIATOR_DEBUG = D_FULLDEBUG\nNEGOTIATOR_MIN_CYCLE_DELAY = 1\n"
            "NEGOTIATOR_MAX_CYCLE_DELAY = 30\nSCHEDULER_TYPE = BACKFILL\n"
            "SCHEDULE_BY_RESOURCES = ConsumableCpus Scratch\n"
            "FLOATING_RESOURCES = scratch(100) a_floating_resource_of_30_char(20000000000000)\n",
            stanzas);
    }

    // The negotiator, and the three machines' reports.
    void startPool() {
        cm = &pool.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog",
                         {"-f", "-c", pool.dir + "/comm"}, {{"CV_MACHINE_NAME", "localhost"}});
        const int port = pool.port("NEGOTIATOR_COLLECTOR_PORT");
        ASSERT_TRUE(pool::Pool::waitPort(port));
        ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
        schedd = &pool.start("schedd", "schedd/Corv_schedd", "ScheddLog", {"-f", "-c", pool.dir + "/comm"},
                             {{"CV_MACHINE_NAME", "localhost"}});
        ASSERT_TRUE(pool::Pool::waitPort(pool.port("SCHEDD_STREAM_PORT")));
        pool::Report r0;  // x86_64/Linux, idle
        pool::Report r1;
        r1.arch = "aarch64";
        r1.state = "Drain";
        r1.load = 1234.7;
        pool::Report r2;
        r2.state = "Busy";
        r2.load = 5.257;
        const pool::Report reports[] = {r0, r1, r2};
        const char *from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(pool::report_from(from[i], port, pool::startd_body(names[i], reports[i])));
        // Until the negotiator lists the three and the job queue daemon's.
        for (int tries = 0; tries < 400; ++tries) {
            pool::CommandResult r = cvstatus({"-r", "%n", "%sca"});
            if (r.status == 0 && count_lines(r.out) == 4 && r.out.find("localhost!1\n") != std::string::npos)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "the negotiator did not list the four machines";
    }

    pool::CommandResult cvstatus(const std::vector<std::string> &args) {
        return pool::run(pool, "cvstatus", args);
    }

    static int count_lines(const std::string &s) {
        int n = 0;
        for (char c : s) n += c == '\n';
        return n;
    }

    // A machine line of the standard listing: the reported machines have
    // no job queue daemon; the job queue daemon's machine has no execution
    // daemon.
    static std::string standard_row(const std::string &name, const char *startd, const char *load,
                                    const char *arch) {
        return line_of("%-25.25s %-6.6s %4s %3s %-6.6s %3s %-5.5s %4s %-9.9s %-9.9s\n", name.c_str(), "Down",
                       "0", "0", startd, "0", load, "0", arch, "Linux");
    }
    static std::string schedd_row() {
        return line_of("%-25.25s %-6.6s %4s %3s %-6.6s %3s %-5.5s %4s %-9.9s %-9.9s\n", "localhost", "Avail",
                       "0", "0", "Down", "0", "0.00", "0", "", "");
    }

    pool::Pool pool;
    pool::Daemon *cm = nullptr;
    pool::Daemon *schedd = nullptr;
    std::vector<std::string> names;
};

TEST_F(CvstatusPool, StandardListingSortedWithItsSummary) {
    startPool();
    pool::CommandResult r = cvstatus({});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string expected =
        "Name                      Schedd InQ  Act Startd Run LdAvg Idle Arch      OpSys    \n" +
        schedd_row() + standard_row(names[1], "Drned", "1235", "aarch64") +
        standard_row(names[0], "Idle", "0.25", "x86_64") + standard_row(names[2], "Busy", "5.26", "x86_64") +
        "\n";
    ASSERT_EQ(r.out.substr(0, expected.size()), expected) << r.out;
    const std::string rest = r.out.substr(expected.size());
    // One line per architecture in the order the machines came, then the
    // totals, the central manager and its scheduler, SUBMIT_ONLY and absent.
    EXPECT_NE(rest.find("x86_64/Linux                2 machines      0  jobs      0  running tasks\n"),
              std::string::npos)
        << rest;
    EXPECT_NE(rest.find("aarch64/Linux               1 machines      0  jobs      0  running tasks\n"),
              std::string::npos)
        << rest;
    EXPECT_NE(rest.find("Unknown Arch                1 machines      0  jobs      0  running tasks\n"),
              std::string::npos)
        << rest;
    const std::string tail =
        "Total Machines              4 machines      0  jobs      0  running tasks\n\n"
        "The Central Manager is defined on " +
        pool.host +
        "\n\n"
        "The BACKFILL scheduler is in use\n\n"
        "The following machine is marked SUBMIT_ONLY\nsubmitter\n\n"
        "The following 2 machines are marked absent\nghost-one\nghost-two\n\n";
    EXPECT_NE(rest.find(tail), std::string::npos) << rest;
    EXPECT_EQ(rest.substr(rest.size() - tail.size()), tail) << rest;
}

// A machine whose master says it runs no job queue daemon has none: its
// Schedd column says "None", not "Down"; the others stay as they were.
TEST_F(CvstatusPool, AMachineThatRunsNoJobQueueDaemonHasNone) {
    startPool();
    {
        pool::DaemonConnection conn(pool.port("NEGOTIATOR_STREAM_PORT"), CV_PROTOCOL_VERSION, CV_KIND_MASTER,
                                    "127.0.0.1", "127.0.0.3");
        ASSERT_TRUE(conn.send(169, pool::xdr_int(1) + pool::xdr_int(0)));
        conn.endsWithoutReply();
    }
    pool::CommandResult r;
    for (int tries = 0; tries < 100; ++tries) {
        r = cvstatus({"-r", "%n", "%scs"});
        if (r.out.find(names[1] + "!None\n") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(r.out.find(names[1] + "!None\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(names[0] + "!Down\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("localhost!Avail\n"), std::string::npos) << r.out;
}

TEST_F(CvstatusPool, HostListCustomAndRawListings) {
    startPool();
    // A named machine: its line, no summary.
    pool::CommandResult r = cvstatus({"-h", names[2]});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Name                      Schedd InQ  Act Startd Run LdAvg Idle Arch      OpSys    \n" +
                         standard_row(names[2], "Busy", "5.26", "x86_64"));

    r = cvstatus({"-r", "%n", "%sca", "%scs", "%l", "%mt", "-h", names[1], names[0]});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, names[1] + "!0!Down!1.23e+03!4\n" + names[0] + "!0!Down!0.25!4\n");
    r = cvstatus({"-r", "%n", "%sca", "%scs", "-h", "localhost"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "localhost!1!Avail\n");

    r = cvstatus({"-f", "%n", "%sca", "%scs", "%cpu", "%l"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // A load above 999.99 widens LdAvg to 11 and prints in exponent form.
    const char *f = "%-25s %-4s %-8s %-5s %-11s\n";
    const std::string head = line_of(f, "Name", "ScA", "Schedd", "Cpus", "LdAvg") +
                             line_of(f, "localhost", "1", "Avail", "0", "0.00") +
                             line_of(f, names[1].c_str(), "0", "Down", "4", "1.23e+03") +
                             line_of(f, names[0].c_str(), "0", "Down", "4", "0.25") +
                             line_of(f, names[2].c_str(), "0", "Down", "4", "5.26") + "\n";
    EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
    // -f without host names has the summary.
    EXPECT_NE(r.out.find("The following 2 machines are marked absent\n"), std::string::npos) << r.out;

    // -F refuses a host list once the cluster answered.
    r = cvstatus({"-F", "-h", names[0]});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.out.find("cvstatus: 2512-299 If -F option is specified then a host list can not be specified.\n"),
        std::string::npos)
        << r.out;
}

TEST_F(CvstatusPool, ResourceModuleAndFloatingListings) {
    startPool();
    // -R: the machines' consumable resources, "#" for a machine whose
    // execution daemon is down, "*" for a resource SCHEDULE_BY_RESOURCES
    // does not name, and their footnotes.
    pool::CommandResult r = cvstatus({"-R"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const char *row = "%-30.30s %-49s\n";
    const std::string expected =
        line_of(row, "Machine", "Consumable Resource(Available, Total)") + std::string(30, '-') + " " +
        std::string(49, '-') + "\n" + line_of(row, "localhost#", "") + line_of(row, names[1].c_str(), "") +
        line_of(row, names[0].c_str(), "ConsumableCpus(4,4) licence*(2,2)") +
        line_of(row, names[2].c_str(), "") + "\n" +
        "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n"
        "Corv_startd daemons of machines with \"#\" appended to their names are down.\n";
    EXPECT_EQ(r.out, expected);

    // -M: no machine binds steps to multi-chip modules.
    r = cvstatus({"-M"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "cvstatus: No machine in the list of specified machine(s) is configured to use MCMs.\n");

    // -F: the floating resources by name; "scratch" is listed in other
    // letter case; a 30-character name not listed is cut to 28 and "-*";
    // a total above 10^13 widens the amounts to 20.
    r = cvstatus({"-F"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const char *frow = "%-30.30s %-20s %-20s\n";
    EXPECT_EQ(
        r.out,
        line_of(frow, "Floating Resource", "Available", "Total") + std::string(30, '-') + " " +
            std::string(20, '-') + " " + std::string(20, '-') + "\n" +
            line_of(frow, "a_floating_resource_of_30_ch-*", "20000000000000", "20000000000000") +
            line_of(frow, "scratch", "100", "100") + "\n" +
            "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n");
    r = cvstatus({"-F", "-W"});
    EXPECT_NE(r.out.find("a_floating_resource_of_30_char* 20000000000000"), std::string::npos) << r.out;
}

TEST_F(CvstatusPool, OptionsAndTheirConflicts) {
    // Options are read before any request: no daemon runs.
    const std::string usage =
        "cvstatus: Usage: cvstatus [-?] [-H] [-v] [-W] [-R] [-F] [-M] [-l] [-a] [-C] [-b]";
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *text;  // must appear in the output ("" none)
        bool refused;      // the short usage follows
    };
    const char *asked =
        "cvstatus: 2512-301 An error occurred while receiving data from the Corv_negotiator daemon";
    const Case cases[] = {
        {{"-M", "-R"},
         1,
         "cvstatus: 2512-039 The -R option is not compatible with any of the following options: -B, -C, -F, "
         "-M, -P, "
         "-a, -b, -f, -l, -r.\n",
         true},
        {{"-l", "-a"},
         1,
         "cvstatus: 2512-039 The -a option is not compatible with any of the following options: -B, -C, -F, "
         "-M, -P, "
         "-R, -b, -f, -l, -r.\n",
         true},
        {{"-r", "%n", "-a"}, 1, "2512-039 The -a option", true},
        {{"-C", "-a"}, 1, "2512-039 The -a option", true},
        {{"-b", "-h", "x"},
         1,
         "2512-039 The -h option is not compatible with any of the following options: -b, -B, -P.",
         true},
        {{"-h", "x", "-b"}, 1, "2512-039 The -b option", true},
        {{"host1", "-l", "host2"}, 1, "", true},
        {{"-f", "%N"},
         1,
         "cvstatus: 2512-296 An invalid category associated with -f or -r option has been specified.\n",
         true},
        {{"-f", "%n", "%n"},
         1,
         "cvstatus: 2512-293 A duplicate category associated with -f or -r option has been specified.\n",
         true},
        {{"-f"}, 1, "2512-296", true},
        {{"-B"},
         1,
         "cvstatus: 2512-848 No base partition list was specified. A base partition list is required with "
         "the -B "
         "option.\n",
         true},
        {{"-z"}, 1, "", true},
        // Accepted in this order: the command goes on to the central
        // manager, which does not run here.
        {{"-R", "-M"}, 1, asked, false},
        {{"-F"}, 1, asked, false},
        {{"-a", "-l"}, 1, asked, false},
        {{"-a", "-r", "%n"}, 1, asked, false},
        {{"-b", "-l"}, 1, asked, false},
        {{"-l", "-b"}, 1, asked, false},
        {{"-h", "host1", "-l", "host2"}, 1, asked, false},
        {{"-X", "c1"}, 0, "cvstatus: No multicluster environment found.\n", false},
        {{"-?"}, 0, usage.c_str(), false},
    };
    for (const Case &c : cases) {
        pool::CommandResult r = cvstatus(c.args);
        std::string line;
        for (const std::string &a : c.args) line += " " + a;
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << line << "\n" << r.out;
        if (c.refused) {
            EXPECT_NE(r.out.find(usage), std::string::npos) << line << "\n" << r.out;
        } else {
            EXPECT_EQ(r.out.find("2512-039"), std::string::npos) << line << "\n" << r.out;
        }
    }
    pool::CommandResult h = cvstatus({"-H"});
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.out.find("                %n     Machine Name\n"), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("                NOTE: -l, -f, -r, -F, -R, -M options are mutually exclusive.\n\n"),
              std::string::npos)
        << h.out;
}

TEST_F(CvstatusPool, AStoppedNegotiatorIsAReceiveError) {
    startPool();
    pool::Pool::stop(*cm);
    pool::CommandResult r = cvstatus({});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(
                  "cvstatus: 2512-301 An error occurred while receiving data from the Corv_negotiator daemon "
                  "on host " +
                  pool.host + ".\n"),
              std::string::npos)
        << r.out;
}

}  // namespace
