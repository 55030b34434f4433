// The execution daemon's energy management against the control point
// stand-in (cvhcpd) and the energy library stand-in, called through
// cvpowerop: the outcomes of one library call, the URL and its secret, the
// wait for a mode, the status tick's query pacing and reports, loading the
// library, and the power factors file.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture_testutil.h"
#include "../pool/HcpStandin.h"
#include "cvapi/model/CvConfig.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"

namespace {

const char *const kPassword = pool::hcpPassword();
using ControlPoint = pool::HcpStandin;
using pool::hcp_count_lines;
using pool::hcp_slurp;

// A daemon object whose machine is set up for the control point, with the
// library stand-in loaded the way the set-up loads it. The members go in
// reverse order: the daemon first, its timers stopped for good, then the
// library and the machine its timers use.
struct PowerDaemon {
    std::unique_ptr<StartdMachine> owned{new StartdMachine()};
    StartdMachine *machine = owned.get();
    struct Library {
        void *handle = nullptr;
        ~Library() {
            if (handle != nullptr) dlclose(handle);
        }
    } library;
    Startd daemon{1};

    explicit PowerDaemon(int port) {
        daemon.setLocalMachine(machine);
        CvEnergySettings &e = machine->energy;
        e.hcp = "127.0.0.1";
        e.hcp_username = "energy";
        e.hcp_password = kPassword;
        e.hcp_protocol = "http";
        e.hcp_port = port;
        e.cecname = "node1";
        e.release_dir = CV_BINARY_DIR;
        daemon.power_library_path = (std::string(CV_BINARY_DIR) + "/lib/liblumocim.so").c_str();
        daemon.phandle = library.handle = dlopen(daemon.power_library_path.chars(), RTLD_NOW);
        daemon.GetPowerMode = dlsym(daemon.phandle, "GetPowerMode");
        daemon.ChangePowerMode = dlsym(daemon.phandle, "ChangePowerMode");
    }
    std::string url() {
        daemon.hcpurl_version = -1;
        char *u = daemon.PopulateHcpURL();
        return u != nullptr ? u : "";
    }
    int call(const std::string &url, int op, int value) {
        std::string u = url;
        char cec[] = "node1";
        return daemon.PowerModeOperation(&u[0], cec, cec, op, value, 0);
    }
};

struct EnvVar {
    std::string name;
    EnvVar(const char *n, const char *v) : name(n) { setenv(n, v, 1); }
    ~EnvVar() { unsetenv(name.c_str()); }
};

// First in the file: no other test has loaded the library into this
// process yet (the loader would find it by its name).
TEST(StartdPower, ALibraryThatCannotBeLoadedTurnsEnergyManagementOff) {
    testutil::LogCapture log(D_ALWAYS | D_STARTD, true);
    struct Case {
        const char *what;
        std::string release_dir;
    } cases[] = {
        {"no library", "/nonexistent"},
        {"no ChangePowerMode", std::string(CV_BINARY_DIR) + "/tests/energy_nochange"},
    };
    for (const Case &c : cases) {
        // The daemon goes before its machine.
        std::unique_ptr<StartdMachine> owned(new StartdMachine());
        StartdMachine *m = owned.get();
        Startd daemon(1);
        daemon.setLocalMachine(m);
        m->energy.policy_enable = true;
        m->energy.policy_duration = 600;
        m->energy.release_dir = c.release_dir.c_str();
        daemon.init_power_management();
        EXPECT_FALSE(m->energy.policy_enable) << c.what;
        EXPECT_EQ(m->energy.policy_duration, 0) << c.what;
        EXPECT_EQ(daemon.phandle, nullptr) << c.what;
        EXPECT_EQ(daemon.ChangePowerMode, nullptr) << c.what;
        EXPECT_EQ(daemon.GetPowerMode, nullptr) << c.what;
    }
    EXPECT_EQ(log.count("ENERGY: ERROR: Load CIM library failure! Reason:"), 2);
    EXPECT_EQ(
        log.count("ENERGY: ERROR: power management function is disabled since we can't load the CIM library"),
        2);
    EXPECT_EQ(log.count("ENERGY: libpath = /nonexistent/lib/liblumocim.so"), 1);
}

TEST(StartdPower, OneLibraryCallAnswersWhatTheControlPointDid) {
    ControlPoint cp;
    ASSERT_GT(cp.port, 0);
    PowerDaemon p(cp.port);
    ASSERT_NE(p.daemon.phandle, nullptr);
    EnvVar wait("POWER_CIM_WAIT_TIME", "2");
    const std::string good = p.url();
    const std::string wrong = "http://energy:nope@127.0.0.1:" + std::to_string(cp.port);
    testutil::LogCapture log(D_ALWAYS | D_STARTD, true);
    struct Case {
        const char *what;
        const char *knobs;
        bool wrong_password;
        int op, value, expected;
    } cases[] = {
        {"a fresh cec is normal", "", false, 0, 0, 0},
        {"a change to saving is accepted", "", false, 1, 1, 0},
        {"the change shows in the next query", "", false, 0, 0, 1},
        {"a wrong password is refused by the control point", "", true, 0, 0, -2},
        {"a refusal", "refuse\n", false, 1, 0, -1},
        {"an answer of 255 is a status byte", "answer 255\n", false, 0, 0, -1},
        {"an answer below 128 stays", "answer 7\n", false, 0, 0, 7},
        {"a dropped connection crashes the library: no result", "drop\n", false, 0, 0, -199},
        {"an answer within the wait counts", "delay 1\n", false, 0, 0, 1},
        {"no answer: the helper is killed", "noanswer\n", false, 0, 0, -9},
    };
    for (const Case &c : cases) {
        cp.setKnobs(c.knobs);
        EXPECT_EQ(p.call(c.wrong_password ? wrong : good, c.op, c.value), c.expected) << c.what;
    }
    EXPECT_EQ(log.count("ENERGY: ERROR: The CIM process is killed"), 1);
    EXPECT_NE(hcp_slurp(cp.state).find("node1 1"), std::string::npos);
    // Calls that cannot be made.
    char cec[] = "node1";
    std::string u = good;
    EXPECT_EQ(p.daemon.PowerModeOperation(nullptr, cec, cec, 0, 0, 0), -9);
    EXPECT_EQ(p.daemon.PowerModeOperation(&u[0], cec, cec, 2, 0, 0), -9);
    char bad_cec[] = "node1\nGET other";
    EXPECT_EQ(p.daemon.PowerModeOperation(&u[0], bad_cec, bad_cec, 0, 0, 0), -9);
    // An entry point that is not loaded answers 32 without a call.
    p.daemon.ChangePowerMode = nullptr;
    EXPECT_EQ(p.call(good, 1, 0), 32);
}

// Every process of ours whose parent is `parent` and whose name is `name`.
std::vector<int> children_named(int parent, const std::string &name) {
    std::vector<int> found;
    DIR *d = opendir("/proc");
    while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
        const int pid = atoi(e->d_name);
        if (pid <= 0) continue;
        const std::string stat = hcp_slurp("/proc/" + std::to_string(pid) + "/stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        int ppid = 0;
        sscanf(stat.c_str() + close + 2, "%*c %d", &ppid);
        if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) found.push_back(pid);
    }
    if (d != nullptr) closedir(d);
    return found;
}

TEST(StartdPower, ThePasswordIsInNoCommandLineEnvironmentOrLog) {
    ControlPoint cp;
    ASSERT_GT(cp.port, 0);
    PowerDaemon p(cp.port);
    EnvVar wait("POWER_CIM_WAIT_TIME", "3");
    testutil::LogCapture log(D_ALWAYS | D_STARTD | D_LOCKING | D_FULLDEBUG, true);
    const std::string url = p.url();
    // The URL carries the password percent-encoded.
    EXPECT_EQ(url, "http://energy:pa%3Ass%40w%2Frd%25x@127.0.0.1:" + std::to_string(cp.port));
    cp.setKnobs("noanswer\n");
    int rc = 0;
    std::thread call([&] { rc = p.call(url, 1, 1); });
    std::vector<int> helpers;
    for (int i = 0; i < 200 && helpers.empty(); i++) {
        helpers = children_named(getpid(), "cvpowerop");
        if (helpers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(helpers.empty());
    const std::string pid = std::to_string(helpers[0]);
    std::string cmdline = hcp_slurp("/proc/" + pid + "/cmdline");
    std::string environ_text = hcp_slurp("/proc/" + pid + "/environ");
    const std::string hcpd_cmdline = hcp_slurp("/proc/" + std::to_string(cp.pid) + "/cmdline");
    call.join();
    EXPECT_EQ(rc, -9);
    EXPECT_FALSE(cmdline.empty());
    for (const std::string &secret : {std::string(kPassword), std::string("pa%3Ass")}) {
        EXPECT_EQ(cmdline.find(secret), std::string::npos);
        EXPECT_EQ(environ_text.find(secret), std::string::npos);
        EXPECT_EQ(hcpd_cmdline.find(secret), std::string::npos);
        EXPECT_EQ(log.text().find(secret), std::string::npos);
        EXPECT_EQ(hcp_slurp(cp.requests).find(secret), std::string::npos);
    }
}

TEST(StartdPower, TheUrlIsCachedPerConfigurationAndNeedsEverySetting) {
    ControlPoint cp;
    PowerDaemon p(cp.port);
    const std::string first = p.url();
    ASSERT_FALSE(first.empty());
    // The same configuration: the cached URL, even when a field changed.
    p.machine->energy.hcp = "10.0.0.1";
    EXPECT_EQ(std::string(p.daemon.PopulateHcpURL()), first);
    // A new configuration count builds it again; each missing setting
    // leaves none.
    CvConfig::next_config_count();
    EXPECT_NE(std::string(p.daemon.PopulateHcpURL()).find("@10.0.0.1:"), std::string::npos);
    struct Case {
        const char *what;
        void (*clear)(CvEnergySettings &);
    } cases[] = {
        {"no host", [](CvEnergySettings &e) { e.hcp = ""; }},
        {"no user", [](CvEnergySettings &e) { e.hcp_username = ""; }},
        {"no password", [](CvEnergySettings &e) { e.hcp_password = ""; }},
        {"no protocol", [](CvEnergySettings &e) { e.hcp_protocol = ""; }},
        {"no port", [](CvEnergySettings &e) { e.hcp_port = -1; }},
    };
    for (const Case &c : cases) {
        PowerDaemon q(cp.port);
        c.clear(q.machine->energy);
        EXPECT_EQ(q.daemon.verifyPowerConf(), 0) << c.what;
        EXPECT_EQ(q.url(), "") << c.what;
    }
}

TEST(StartdPower, WaitingForAModeTestsAtLeastOnce) {
    ControlPoint cp;
    PowerDaemon p(cp.port);
    p.machine->energy.power_mode = 2;
    p.daemon.pending_mode = 0;
    struct Case {
        const char *what;
        int pending, what_arg, mode, count, expected;
    } cases[] = {
        {"mode 0 is no mode", 0, 1, 0, 5, -1},        {"an unknown condition", 0, 2, 1, 5, -1},
        {"count 0 holding", 0, 0, 0, 0, 1},           {"count 0 not holding", 16, 0, 0, 0, 0},
        {"the mode already in force", 0, 1, 2, 0, 1}, {"another mode, count 0", 0, 1, 1, 0, 0},
        {"the unknown mode left", 0, 1, 32, 0, 1},
    };
    for (const Case &c : cases) {
        p.daemon.pending_mode = c.pending;
        EXPECT_EQ(Startd::PowerWaitUntil(c.what_arg, c.mode, c.count), c.expected) << c.what;
    }
    // A change that shows while it waits.
    p.daemon.pending_mode = 16;
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        p.daemon.pending_mode = 0;
    });
    EXPECT_EQ(Startd::PowerWaitUntil(0, 0, 5), 1);
    later.join();
}

std::vector<int> g_reports;

TEST(StartdPower, TheStatusTickQueriesEveryTenthTickAndReportsChangesOnce) {
    ControlPoint cp;
    PowerDaemon p(cp.port);
    g_reports.clear();
    Startd::powerStatusSink = [](int mode) { g_reports.push_back(mode); };
    for (int i = 0; i < 10; i++) p.daemon.updatePowerStatus();
    EXPECT_EQ(g_reports, std::vector<int>({1}));
    // Ticks 1, 11 and 21 query; 7 is no mode: "unknown", reported once.
    cp.setKnobs("answer 7\n");
    for (int i = 0; i < 15; i++) p.daemon.updatePowerStatus();
    EXPECT_EQ(hcp_count_lines(cp.requests, "GET "), 3);
    EXPECT_EQ(g_reports, std::vector<int>({1, 32}));
    // An outstanding change is looked for on every tick, and stays open
    // while the mode does not change.
    p.daemon.mode_change_request = 1;
    p.daemon.pending_mode = 8;
    p.daemon.updatePowerStatus();
    p.daemon.updatePowerStatus();
    EXPECT_EQ(hcp_count_lines(cp.requests, "GET "), 5);
    EXPECT_EQ(p.daemon.mode_change_request.load(), 1);
    // The new mode closes it, is stored and reported.
    cp.setKnobs("");
    std::ofstream(cp.state) << "node1 1\n";
    p.daemon.updatePowerStatus();
    EXPECT_EQ(g_reports, std::vector<int>({1, 32, 2}));
    EXPECT_EQ(p.daemon.mode_change_request.load(), 0);
    EXPECT_EQ(p.daemon.pending_mode.load(), 0);
    EXPECT_EQ(p.machine->energy.power_mode.load(), 2);
    EXPECT_EQ(std::string(p.machine->energy.power_mode_name.chars()), "saving");
    // A daemon that shuts down neither queries nor reports.
    p.daemon.setShuttingDownForTest();
    p.daemon.mode_change_request = 1;
    p.daemon.updatePowerStatus();
    EXPECT_EQ(hcp_count_lines(cp.requests, "GET "), 6);
    Startd::powerStatusSink = nullptr;
}

// ---- the power factors file ----------------------------------------------------

TEST(StartdPowerFactors, LinesForThisMachine) {
    EnvVar name("CV_MACHINE_NAME", "node1");
    Startd daemon(1);
    struct Case {
        const char *line;
        int rc;
        double x, y, z;
    } cases[] = {
        {"node1:normal:5.0,12\n", 0, 5.0, 12, -99.99},
        {"node2, NODE1 : Power_Save : 1, 2.5e1 ,3\n", 1, 1, 25, 3},
        {"node1:normal:1   # the rest is a comment\n", 0, 1, -99.99, -99.99},
        {"node1.example.com:normal:1\n", -2, 0, 0, 0},
        {"node1::normal:::2\n", 0, 2, -99.99, -99.99},
        {"node2:normal:1\n", -2, 0, 0, 0},
        {"node1:normal:1;2\n", -2, 0, 0, 0},
        {"node1:normal:(1)\n", -2, 0, 0, 0},
        {"node1:turbo:1\n", -2, 0, 0, 0},
        {"node1:normal\n", -2, 0, 0, 0},
        {"node1:normal:1,2,3,4\n", -2, 0, 0, 0},
        {"node1:normal:1,,2\n", -2, 0, 0, 0},
        {"node1:normal:abc\n", -2, 0, 0, 0},
        {"# node1:normal:1\n", -3, 0, 0, 0},
        {"\t # indented comment\n", -3, 0, 0, 0},
        {"\n", -4, 0, 0, 0},
        {"", -4, 0, 0, 0},
    };
    for (const Case &c : cases) {
        std::string buf = c.line;
        power_vars v = {-1, -99.99, -99.99, -99.99};
        EXPECT_EQ(daemon.parse_power_vars(&buf[0], &v), c.rc) << c.line;
        if (c.rc >= 0) {
            EXPECT_EQ(v.mode, c.rc) << c.line;
            EXPECT_DOUBLE_EQ(v.x, c.x) << c.line;
            EXPECT_DOUBLE_EQ(v.y, c.y) << c.line;
            EXPECT_DOUBLE_EQ(v.z, c.z) << c.line;
        }
    }
    char line[] = "node1:normal:1\n";
    EXPECT_EQ(daemon.parse_power_vars(line, nullptr), -5);
}

struct FactorsFile {
    std::string dir, path;
    explicit FactorsFile(const std::string &text, mode_t mode = 0644) {
        char t[] = "/tmp/cvfactorsXXXXXX";
        dir = mkdtemp(t);
        path = dir + "/power_factors.dat";
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
    }
    ~FactorsFile() {
        if (std::system(("rm -rf " + dir).c_str()) != 0) {
        }
    }
};

TEST(StartdPowerFactors, TheFirstLineOfEachKindCountsAndReadingStopsAfterBoth) {
    EnvVar name("CV_MACHINE_NAME", "node1");
    FactorsFile f(
        "# factors of the nodes\n"
        "\n"
        "node2:normal:8,8,8\n"
        "node1:normal:5.0,12\n"
        "node1:normal:9,9,9\n"
        "node1:normal:1;2\n"
        "node1:power_save:1,2\n"
        "node1:bogus line after both\n");
    EnvVar where("POWER_FACTORS_LOCATION", f.path.c_str());
    testutil::LogCapture log(D_ALWAYS | D_STARTD, true);
    Startd daemon(1);
    daemon.read_power_vars();
    const double expected[6] = {5.0, 12, 3477.6, 1, 2, 2639.0};
    for (int i = 0; i < 6; i++) EXPECT_DOUBLE_EQ(daemon.power_factors[i], expected[i]) << i;
    EXPECT_EQ(log.count("ENERGY: WARN: Has read normal vars before, ignore this one: node1:normal:9,9,9"), 1);
    EXPECT_EQ(log.count("ENERGY: WARN: bad format: ignore this line: node1:normal:1;2"), 1);
    EXPECT_EQ(log.count("ENERGY: WARN: bad format: ignore this line: node2:normal:8,8,8"), 1);
    EXPECT_EQ(log.count("bogus"), 0);
}

TEST(StartdPowerFactors, AMissingOrUntrustedFileLeavesTheDefaults) {
    EnvVar name("CV_MACHINE_NAME", "node1");
    const double defaults[6] = {4.0, 11.7, 3477.6, 3.9, 7.2, 2639.0};
    {
        EnvVar where("POWER_FACTORS_LOCATION", "/nonexistent/factors.dat");
        testutil::LogCapture log(D_ALWAYS | D_STARTD, true);
        Startd daemon(1);
        daemon.read_power_vars();
        for (int i = 0; i < 6; i++) EXPECT_DOUBLE_EQ(daemon.power_factors[i], defaults[i]);
        EXPECT_EQ(
            log.count("ENERGY: WARN: Can't find the power factor file from /nonexistent/factors.dat, the "
                      "default value will be used"),
            1);
    }
    {
        FactorsFile f("node1:normal:1,2,3\n", 0666);
        EnvVar where("POWER_FACTORS_LOCATION", f.path.c_str());
        testutil::LogCapture log(D_ALWAYS | D_STARTD, true);
        Startd daemon(1);
        daemon.read_power_vars();
        for (int i = 0; i < 6; i++) EXPECT_DOUBLE_EQ(daemon.power_factors[i], defaults[i]);
        EXPECT_EQ(log.count(f.path + " is not a regular file of root or CORV_USER"), 1);
    }
}

}  // namespace
