// The README's "A second machine on the same host", step by step, with the
// real programs: the first machine named after the host and listening on
// its host name's address only (CV_LISTEN_ADDRESS), the second named by
// 127.0.0.3 (CV_MACHINE_NAME), one configuration whose directories name
// each machine by $(host), each machine under its own Corv_master. Then the
// commands of both machines' users: a job of the second machine's job
// queue daemon found by the id cvsubmit printed, cvsubmit -s on the
// second machine.
#include <arpa/inet.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "CommandRun.h"
#include "PoolHarness.h"
#include "StartdPool.h"
#include "StartdTree.h"
#include "tests/TestUser.h"

namespace {

const char *const kSecond = "127.0.0.3";

// The first IPv4 address of `host` (getent ahostsv4 host), or "".
std::string first_address(const std::string &host) {
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return "";
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(res);
    return text;
}

class SecondMachine : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the masters run as root";
        if (!user.why.empty()) GTEST_SKIP() << user.why;
        if (!pool::StartdTree::addressUsable(kSecond)) GTEST_SKIP() << kSecond << " cannot be bound here";
        first = first_address(p.host);
        if (first.empty()) GTEST_SKIP() << "the host name " << p.host << " has no IPv4 address";
        if (first == kSecond) GTEST_SKIP() << "the host name resolves to " << kSecond;
        const std::string why = p.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        struct passwd *admin = getpwnam("corvane");
        if (!admin) GTEST_SKIP() << "no account corvane (CORV_USER)";
        for (const char *kw :
             {"SCHEDD_STREAM_PORT", "SCHEDD_STATUS_PORT", "STARTD_STREAM_PORT", "STARTD_DGRAM_PORT"})
            p.ports[kw] = pool::free_port();
        chmod(p.dir.c_str(), 0755);
        // Step 3: directories of each machine, with the owners the README's
        // table gives.
        for (const std::string &m : {p.host, std::string(kSecond)}) {
            mkdir((p.dir + "/" + m).c_str(), 0755);
            for (const char *d : {"log", "spool", "execute", "comm"}) {
                const std::string path = p.dir + "/" + m + "/" + d;
                ASSERT_EQ(mkdir(path.c_str(), std::string(d) == "spool" ? 0700 : 0755), 0) << path;
                if (std::string(d) != "spool") {
                    ASSERT_EQ(chown(path.c_str(), admin->pw_uid, admin->pw_gid), 0);
                }
            }
        }
        const std::string bin = p.dir + "/bin";
        mkdir(bin.c_str(), 0755);
        for (const char *prog : {"starter/Corv_starter", "nodetools/cvcheckpriv", "commands/cvstepnotify"}) {
            const std::string from = std::string(CV_BINARY_DIR) + "/" + prog;
            const std::string why =
                testutil::place_for_users(from, bin + from.substr(from.rfind('/')),
                                          {{admin->pw_uid, admin->pw_gid}, {user.uid, user.gid}});
            ASSERT_TRUE(why.empty()) << why;
        }
        jobs = p.dir + "/jobs";
        mkdir(jobs.c_str(), 0755);
        ASSERT_EQ(chown(jobs.c_str(), user.uid, user.gid), 0);
        std::string conf = "HOME_DIR = " + p.dir + "\nRELEASEDIR = " + p.dir + "\nBIN = " + bin +
                           "\nLOG = $(HOME_DIR)/$(host)/log\nSPOOL = $(HOME_DIR)/$(host)/spool\n"
                           "EXECUTE = $(HOME_DIR)/$(host)/execute\nCOMM = $(HOME_DIR)/$(host)/comm\n"
                           "ADMIN_FILE = corv.admin\nCORV_ADMIN = root\nSTARTER = $(BIN)/Corv_starter\n"
                           "NEGOTIATOR_LOG = $(LOG)/NegotiatorLog\nSCHEDD_LOG = $(LOG)/ScheddLog\n"
                           "STARTD_LOG = $(LOG)/StartdLog\nSTARTER_LOG = $(LOG)/StarterLog\n"
                           "NEGOTIATOR_MIN_CYCLE_DELAY = 1\nNEGOTIATOR_MAX_CYCLE_DELAY = 2\n"
                           "POLLING_FREQUENCY = 1\nMAIL_PROGRAM = /bin/true\n" +
                           pool::Pool::masterConfig();
        for (auto &port : p.ports) conf += port.first + " = " + std::to_string(port.second) + "\n";
        pool::write_file(p.dir + "/corv.conf", conf);
        // Step 2: the second machine's stanza beside the first's.
        pool::write_file(p.dir + "/corv.admin", "default: type = machine\n" + p.host +
                                                    ": type = machine\n    central_manager = true\n"
                                                    "    schedd_host = true\n" +
                                                    kSecond +
                                                    ": type = machine\n"
                                                    "default: type = class\nNo_Class: type = class\n"
                                                    "default: type = user\ndefault: type = group\n");
        // Steps 1 and 4: the first machine's master on its host name's
        // address, then the second's by its name.
        pool::Daemon &m1 =
            p.start("master1", "master/Corv_master", "m1.out", {"-f"}, {{"CV_LISTEN_ADDRESS", first}});
        m1.log = log(p.host, "MasterLog");
        negotiator.log = log(p.host, "NegotiatorLog");
        ASSERT_TRUE(pool::Pool::waitLog(negotiator,
                                        "Marking startd available in machine object for " + p.host, 30000))
            << pool::read_file(p.dir + "/log/master1.out");
        pool::Daemon &m2 =
            p.start("master2", "master/Corv_master", "m2.out", {"-f"}, {{"CV_MACHINE_NAME", kSecond}});
        m2.log = log(kSecond, "MasterLog");
        ASSERT_TRUE(pool::Pool::waitLog(
            negotiator, std::string("Marking startd available in machine object for ") + kSecond, 30000))
            << pool::read_file(p.dir + "/log/master2.out") << pool::read_file(m2.log);
    }

    std::string log(const std::string &machine, const char *file) const {
        return p.dir + "/" + machine + "/log/" + file;
    }

    // A job file of the user's: `body` after a wall-clock limit.
    std::string jobFile(const char *name, const std::string &body) {
        const std::string file = jobs + "/" + name;
        pool::write_file(file, "# @ initialdir = " + jobs + "\n# @ wall_clock_limit = 120\n" + body);
        EXPECT_EQ(chown(file.c_str(), user.uid, user.gid), 0);
        return file;
    }

    // The id in cvsubmit's "The job "<id>" has been submitted."
    static std::string submitted(const pool::CommandResult &r) {
        const size_t a = r.out.find("The job \"");
        if (a == std::string::npos) return "";
        const size_t b = r.out.find('"', a + 9);
        return b == std::string::npos ? "" : r.out.substr(a + 9, b - a - 9);
    }

    pool::ThrowawayUser user{"sm"};
    pool::Pool p;
    pool::Daemon negotiator;
    std::string first, jobs;
};

// Step 5: the second machine's user submits; the job's id names the
// machine by its address, and the first machine's user finds it by that id
// in cvq and cancels it with cvcancel; cvsubmit -s on the second machine
// returns once its step has run there.
TEST_F(SecondMachine, TheRecipeRunsAndEveryCommandFindsAJobByTheIdItWasGiven) {
    const std::vector<std::string> second = {std::string("CV_MACHINE_NAME=") + kSecond};
    pool::CommandResult st = pool::run(p, "cvstatus", {}, "", user.name);
    EXPECT_EQ(st.status, 0) << st.err;
    EXPECT_NE(st.out.find(p.host), std::string::npos) << st.out;
    EXPECT_NE(st.out.find(kSecond), std::string::npos) << st.out;

    const std::string sleeper = jobFile("sleep.cmd",
                                        "# @ executable = /bin/sleep\n# @ arguments = 60\n"
                                        "# @ requirements = (Machine == \"127.0.0.3\")\n# @ queue\n");
    pool::CommandResult r = pool::run(p, "cvsubmit", {sleeper}, "", user.name, second);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string job = submitted(r);
    ASSERT_EQ(job.compare(0, 10, "127.0.0.3."), 0) << r.out;
    for (int i = 0; i < 300; ++i) {
        r = pool::run(p, "cvq", {job}, "", user.name);
        if (r.out.find(job + ".0") != std::string::npos && r.out.find(" R ") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(job + ".0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" R "), std::string::npos) << r.out;
    r = pool::run(p, "cvq", {job + ".0"}, "", user.name, second);
    EXPECT_NE(r.out.find(job + ".0"), std::string::npos) << r.out;
    r = pool::run(p, "cvcancel", {job}, "", user.name);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
        r = pool::run(p, "cvq", {job}, "", user.name);
        gone = r.out.find(job + ".0") == std::string::npos;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(gone) << r.out;

    const std::string quick = jobFile(
        "true.cmd", "# @ executable = /bin/true\n# @ requirements = (Machine == \"127.0.0.3\")\n# @ queue\n");
    r = pool::run(p, "cvsubmit", {"-s", quick}, "", user.name, second, 60000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = pool::run(p, "cvsubmit", {"-s", quick}, "", user.name, {}, 60000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
