// The execution daemon's machine record: the samplers over a fixture tree
// of /proc, /dev and utmp with a test clock, the change bits and what the
// machine report carries, the setters' rules and the class drain.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>
#include <utmp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/capture_testutil.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/Machine.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvMemStream.h"
#include "startd/machine/Sampler.h"
#include "startd/machine/StartdMachine.h"

namespace {

// The time that test_clock hands to the samplers. Tests move it by hand instead of sleeping, so
// intervals are exact; a test that changes it must leave it at a known value for the next one.
struct timeval g_now = {1000000, 0};
void test_clock(struct timeval *tv) { *tv = g_now; }

// A fixture root with proc/, dev/ and var/run/.
class StartdSampler : public ::testing::Test {
  protected:
    void SetUp() override {
        char t[] = "/tmp/cvsampleXXXXXX";
        root = mkdtemp(t);
        for (const char *d : {"/proc", "/dev", "/var", "/var/run"}) mkdir((root + d).c_str(), 0755);
        startd_sampler::set_root(root.c_str());
        startd_sampler::set_clock(test_clock);
        // The samplers keep their last readings outside any machine object. Without this reset a
        // test could be answered from the previous test's sample, because the clock goes back to
        // the same second for each test.
        startd_sampler::reset_samples();
        g_now = {1000000, 0};
    }
    void TearDown() override {
        startd_sampler::set_root(nullptr);
        startd_sampler::set_clock(nullptr);
        startd_sampler::reset_samples();
        if (std::system(("rm -rf " + root).c_str()) != 0) {
        }
    }
    // Replaces the whole file. The temporary stream closes at the end of the statement, so a
    // sampler called next reads the full text.
    void write(const std::string &rel, const std::string &text) { std::ofstream(root + rel) << text; }
    void meminfo(long long total, long long free, long long swap_total = 0, long long swap_free = 0) {
        write("/proc/meminfo", "MemTotal:  " + std::to_string(total) + " kB\nMemFree:   " +
                                   std::to_string(free) + " kB\nSwapTotal: " + std::to_string(swap_total) +
                                   " kB\nSwapFree:  " + std::to_string(swap_free) + " kB\n");
    }
    void stat_counters(unsigned in, unsigned out) {
        write("/proc/stat",
              "cpu 1 2 3\nswap " + std::to_string((int)in) + " " + std::to_string((int)out) + "\n");
    }
    // A terminal file last used `ago` seconds before the test clock.
    void tty(const std::string &name, int ago) {
        // The file has to be created before its times are set, since writing it would renew them.
        // Both the access and the modification time are then put back by the same number of
        // seconds.
        write("/dev/" + name, "");
        struct utimbuf u = {g_now.tv_sec - ago, g_now.tv_sec - ago};
        utime((root + "/dev/" + name).c_str(), &u);
    }
    // Writes one binary record for each pair of type and terminal name, replacing the earlier
    // file. An empty list leaves an empty file, which means no users and is not the same as a
    // missing file. This method hides the system's type of the same name, so the record below is
    // declared with the word struct.
    void utmp(const std::vector<std::pair<int, std::string>> &records) {
        FILE *f = fopen((root + "/var/run/utmp").c_str(), "w");
        for (const auto &r : records) {
            struct utmp u;
            memset(&u, 0, sizeof u);
            u.ut_type = (short)r.first;
            // One byte less than the field is copied, and the record was zeroed before, so a
            // terminal name is cut if need be but stays terminated.
            strncpy(u.ut_line, r.second.c_str(), sizeof u.ut_line - 1);
            fwrite(&u, sizeof u, 1, f);
        }
        fclose(f);
    }
    std::string root;
};

// Kilobytes are rounded to the nearest megabyte, halves upwards: 1536 kB is 1.5 MB and gives 2,
// 1535 kB gives 1, and 511 kB free gives 0 where 512 gives 1. A total of 0 is reported as 16 MB,
// while a free amount of 0 stays 0.
TEST_F(StartdSampler, RealAndFreeMemoryRounding) {
    struct Case {
        long long total_kb, free_kb;
        int64_t real_mb, total_mb, free_mb;
    } cases[] = {
        {1536, 511, 2, 2, 0}, {1535, 512, 1, 1, 1}, {0, 0, 16, 16, 0}, {4194304, 1024, 4096, 4096, 1}};
    for (const Case &c : cases) {
        startd_sampler::reset_samples();
        // With the samples dropped and the clock ten seconds on, a case cannot be answered from
        // the one before it.
        g_now.tv_sec += 10;
        meminfo(c.total_kb, c.free_kb);
        stat_counters(0, 0);
        StartdMachine m;
        m.reset();
        EXPECT_EQ(m.real_memory(), c.real_mb) << c.total_kb;
        EXPECT_EQ(m.total_real_memory(), c.total_mb) << c.total_kb;
        EXPECT_EQ(m.free_real_memory(), c.free_mb) << c.free_kb;
    }
}

TEST_F(StartdSampler, ProcIsReadAtMostEveryHalfSecond) {
    meminfo(2048, 1024);
    stat_counters(0, 0);
    ASSERT_EQ(read_proc_fs(), 0);
    EXPECT_EQ(calc_free_real_mem(), 1024);
    meminfo(2048, 512);
    g_now.tv_usec += 300000;
    ASSERT_EQ(read_proc_fs(), 0);
    EXPECT_EQ(calc_free_real_mem(), 1024) << "0.3 seconds later the sample is kept";
    // The sample is now 0.6 seconds old and is read again. Its age runs from the last real
    // reading: measured from the previous call, which only kept the old sample, it would be 0.3
    // seconds and 1024 would still be the answer.
    g_now.tv_usec += 300000;
    ASSERT_EQ(read_proc_fs(), 0);
    EXPECT_EQ(calc_free_real_mem(), 512);
}

TEST_F(StartdSampler, PagingRates) {
    struct Case {
        const char *what;
        unsigned in0, in1;
        int secs, usecs;
        uint64_t rate;
    } cases[] = {
        {"a counter that wraps", 4294967290u, 6, 2, 0, 6},
        {"5000 pages in 4.5 seconds", 1000, 6000, 4, 500000, 1111},
        {"a long interval divides whole seconds", 0, 3000, 1500, 0, 2},
        {"a clock that went back", 0, 10, -5, 0, (uint64_t)-1},
    };
    for (const Case &c : cases) {
        startd_sampler::reset_samples();
        meminfo(2048, 1024);
        EXPECT_EQ(calc_pages_paged_in(), 0u) << "the first call answers 0";
        stat_counters(c.in0, 0);
        // A hundred seconds take this reading well past the half second for which a sample is
        // kept, so it really reads the first counter. The microseconds are set, not added, so that
        // the interval to the second reading is just the case's seconds and microseconds.
        g_now.tv_sec += 100;
        g_now.tv_usec = 0;
        ASSERT_EQ(read_proc_fs(), 0);
        stat_counters(c.in1, 0);
        g_now.tv_sec += c.secs;
        g_now.tv_usec = c.usecs;
        ASSERT_EQ(read_proc_fs(), 0);
        EXPECT_EQ(calc_pages_paged_in(), c.rate) << c.what;
        g_now.tv_sec += 10;
    }
}

TEST_F(StartdSampler, UnreadableProcGivesZeros) {
    // The fixture has an empty proc directory at this point. Memory amounts fall back to 0, but
    // the load average uses -1.0, since 0 is a load a machine can really have.
    ASSERT_EQ(read_proc_fs(), -1);
    EXPECT_EQ(calc_free_real_mem(), 0);
    EXPECT_EQ(calc_total_config_real_mem(), 0);
    EXPECT_EQ(get_linux_load_avg(), -1.0);
    write("/proc/loadavg", "0.75 0.50 0.25 1/100 42\n");
    // The first of the three averages is the one taken, and it is available although the memory
    // file is still missing.
    EXPECT_DOUBLE_EQ(calc_load_avg(), 0.75);
}

// The idle time starts from the previous value plus the seconds since it was taken, and is lowered
// by whatever was used more recently: a logged-in user's terminal, a configured terminal or the X
// event. In the second case 100 + 5 = 105 is below both the terminal's 1000 and the event's
// 100000, so 105 stands; in the third the terminal idle for 40 seconds wins.
TEST_F(StartdSampler, UserIdleTime) {
    struct Case {
        const char *what;
        std::vector<std::pair<int, std::string>> utmp;
        std::vector<std::pair<std::string, int>> ttys;  // name, idle seconds
        std::string configured;
        int prev_idle, since_prev, x_event_ago;
        int idle;
    } cases[] = {
        {"no users, no terminals, keyboard 10 s ago", {}, {}, "", 86400, 5, 10, 10},
        {"all terminals idle 1000 s, grows only with the clock",
         {{USER_PROCESS, "pts/1"}},
         {{"pts/1", 1000}},
         "",
         100,
         5,
         100000,
         105},
        {"the least idle user terminal",
         {{USER_PROCESS, "tty1"}, {USER_PROCESS, "tty2"}},
         {{"tty1", 300}, {"tty2", 40}},
         "",
         86400,
         5,
         100000,
         40},
        {"records of other types do not count",
         {{DEAD_PROCESS, "tty3"}},
         {{"tty3", 1}},
         "",
         86400,
         5,
         100000,
         86405},
        {"a configured terminal counts", {}, {{"ttyS0", 7}}, "ttyS0", 86400, 5, 100000, 7},
        {"a terminal that cannot be stat-ed never lowers it",
         {{USER_PROCESS, "gone"}},
         {},
         "",
         50,
         5,
         100000,
         55},
    };
    for (const Case &c : cases) {
        // Terminal files of earlier cases stay in the fixture. They do not disturb later cases,
        // because a terminal counts only when a user record or the configured list names it.
        utmp(c.utmp);
        for (const auto &t : c.ttys) tty(t.first, t.second);
        StartdMachine m;
        m.set_ttys(string(c.configured.c_str()), string(""));
        m.set_user_idle(c.prev_idle, (int)g_now.tv_sec - c.since_prev);
        m.set_last_x_event((int)g_now.tv_sec - c.x_event_ago);
        EXPECT_EQ(m.userIdleTime(), c.idle) << c.what;
    }
    unlink((root + "/var/run/utmp").c_str());
    StartdMachine m;
    {
        // Asked at every report: the default log hears of the missing
        // records once, not at every report.
        testutil::LogCapture log(D_ALWAYS, true);
        // Without the records the answer is the largest int, so the machine looks idle without end
        // rather than in use.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(m.userIdleTime(), 2147483647) << "no utmp";
        EXPECT_EQ(log.count("fopen failure of /var/run/utmp"), 1);
        EXPECT_EQ(log.count("Cannot calculate user idle time"), 1);
    }
    // Readable again, then missing again: said again.
    utmp({});
    // The same machine must read the records successfully once here: that is what makes the next
    // failure worth a line in the log again.
    m.userIdleTime();
    unlink((root + "/var/run/utmp").c_str());
    testutil::LogCapture log(D_ALWAYS, true);
    EXPECT_EQ(m.userIdleTime(), 2147483647);
    EXPECT_EQ(log.count("fopen failure of /var/run/utmp"), 1);
}

TEST(StartdMachineBits, StandardSetAndSetters) {
    StartdMachine m;
    int n = 0;
    StartdMachine::standardSet(&n);
    EXPECT_EQ(n, 41);
    EXPECT_EQ(m.changebits().count(), 41) << "the constructor marks the standard set";
    EXPECT_TRUE(m.changebit(25091));
    EXPECT_FALSE(m.changebit(25163));
    // Bits stand for the codes 25001 to 25168. A code past the end answers false and does not
    // reach outside the set.
    EXPECT_FALSE(m.changebit(25001 + 168)) << "beyond the 168 bits";

    // A setter marks its code only when the value changes.
    StartdMachine fresh;
    fresh.setChangebit(25099);
    const int before = fresh.changebits().count();
    fresh.set_swap_space(fresh.swap_space());
    EXPECT_EQ(fresh.changebits().count(), before);

    // A new delay is averaged with the stored one: 2 and 4 give 3. With nothing stored yet, the
    // new value is taken as it is, so 4 stays 4 and is not halved. A negative measurement leaves
    // 0.
    struct Delay {
        double stored, x, result;
    } delays[] = {{2.0, 4.0, 3.0}, {0.0, 4.0, 4.0}, {0.0, -1.0, 0.0}};
    for (const Delay &d : delays) {
        StartdMachine h;
        if (d.stored > 0) h.set_hierarchical_level_delay(d.stored);
        h.set_hierarchical_level_delay(d.x);
        EXPECT_DOUBLE_EQ(h.hierarchical_level_delay(), d.result) << d.stored << " " << d.x;
        EXPECT_TRUE(h.changebit(25132));
    }
}

// The report under the route flag 0x43000014 carries the marked attributes
// only, in code order; under any other flag the whole record travels.
TEST(StartdMachineBits, ReportCarriesMarkedAttributesInOrder) {
    StartdMachine m;
    m.init(string("node1"));
    m.set_cpus(8);
    m.set_startd_state(string("Idle"));
    m.set_keyboard_idle(12);
    m.set_policy_expressions(string("LoadAvg > 3"), string("LoadAvg < 1"), string("FALSE"), string(), 2);
    CvMemStream s;
    s.encode();
    // The flag chooses what the encoder writes, so it has to be on the stream before route_encode
    // is called.
    s.set_route_flag(StartdMachine::REPORT_ROUTE_FLAG);
    s.set_peer_version(139);
    Element *e = &m;
    ASSERT_TRUE(Element::route_encode(s, e));
    // Walk the fields: type, sub-type, then code and element pairs.
    CvMemStream in(s.data(), s.size());
    in.decode();
    int type = 0, sub = 0;
    ASSERT_TRUE(in.route(type) && in.route(sub));
    std::vector<int> codes;
    // A code of 0 ends the list. Each other code is followed by its element, which has to be
    // skipped whole, or the next number read would not be a code.
    for (;;) {
        int code = 0;
        ASSERT_TRUE(in.route(code));
        if (code == 0) break;
        codes.push_back(code);
        ASSERT_TRUE(Element::skip(in));
    }
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes[0], 25001) << "the name first";
    // The comparison starts with the second code. The name stands first by rule and not by its
    // number, so it is left out of the order check.
    for (size_t i = 2; i < codes.size(); i++) EXPECT_LT(codes[i - 1], codes[i]);
    // The rest of the policy (25176-25180) rides with the run policy.
    ASSERT_TRUE(m.changebit(25034));
    // Everything sent needs a reason: it is the name, its bit is marked, or it is one of the five
    // policy codes that come along with 25034 without needing marks of their own.
    for (int c : codes) EXPECT_TRUE(c == 25001 || m.changebit(c) || (c >= 25176 && c <= 25180)) << c;
    for (int c = 25176; c <= 25180; c++)
        EXPECT_TRUE(std::find(codes.begin(), codes.end(), c) != codes.end()) << c;
    EXPECT_TRUE(std::find(codes.begin(), codes.end(), 25010) != codes.end());
    EXPECT_TRUE(std::find(codes.begin(), codes.end(), 25091) != codes.end());

    // The report decodes into a plain machine record.
    CvMachine back;
    Element *target = &back;
    // The walk above used up its own stream's position, so decoding starts on a second stream over
    // the same bytes.
    CvMemStream again(s.data(), s.size());
    again.decode();
    ASSERT_TRUE(Element::route_decode(again, target));
    EXPECT_STREQ(back.name().chars(), "node1");
    EXPECT_EQ(back.cpus(), 8);
    EXPECT_EQ(back.keyboard_idle(), 12);
    EXPECT_STREQ(back.suspendText().chars(), "LoadAvg > 3");
    EXPECT_STREQ(back.continueText().chars(), "LoadAvg < 1");
    EXPECT_STREQ(back.vacateText().chars(), "FALSE");
    EXPECT_STREQ(back.killText().chars(), "");
    EXPECT_EQ(back.prestartedStarters(), 2);
}

// The adapter report (120) carries the name and the adapter list alone: a
// central manager that decodes it into its machine record keeps every other
// value it holds (for one, the running steps it counted, the run policy).
TEST(StartdMachineBits, AdapterReportCarriesTheNameAndTheAdaptersOnly) {
    StartdMachine m;
    m.init(string("node1"));
    // These setters give the machine values that the full report would carry, so the exact list of
    // two codes below shows that the adapter report pays no heed to them.
    m.set_cpus(8);
    m.set_startd_state(string("Busy"));
    m.set_policy_expressions(string("LoadAvg > 3"), string("LoadAvg < 1"), string("FALSE"), string(), 2);
    CvSwitchAdapter *a = new CvSwitchAdapter();
    a->setAdapterName(string("sw0"));
    a->setTotalWindows(4);
    m.addAdapter(a);
    CvMemStream s;
    s.encode();
    s.set_route_flag(StartdMachine::ADAPTER_ROUTE_FLAG);
    s.set_peer_version(139);
    Element *e = &m;
    ASSERT_TRUE(Element::route_encode(s, e));
    CvMemStream in(s.data(), s.size());
    in.decode();
    int type = 0, sub = 0;
    ASSERT_TRUE(in.route(type) && in.route(sub));
    std::vector<int> codes;
    for (;;) {
        int code = 0;
        ASSERT_TRUE(in.route(code));
        if (code == 0) break;
        codes.push_back(code);
        ASSERT_TRUE(Element::skip(in));
    }
    EXPECT_EQ(codes, (std::vector<int>{25001, 25003}));

    CvMachine back;
    back.init(string("node1"));
    // The receiver holds 2 where the sender holds 8, so a CPU count that slipped into the report
    // would be seen.
    back.set_cpus(2);
    Element *target = &back;
    CvMemStream again(s.data(), s.size());
    again.decode();
    ASSERT_TRUE(Element::route_decode(again, target));
    EXPECT_EQ(back.cpus(), 2) << "values the report does not carry stay";
    EXPECT_STREQ(back.suspendText().chars(), "");
    CvAdapter *got = back.get_adapter_by_name(string("sw0"));
    ASSERT_NE(got, nullptr);
    // The adapter comes back as the switch kind and not just as a general adapter: its type
    // travels with it.
    EXPECT_TRUE(got->isType(CV_SWITCH_ADAPTER));
}

TEST(StartdMachineClasses, DrainAndResume) {
    StartdMachine m;
    m.setCurrentRunpolicy(4, {CvRunclass(string("a"), 4, 0), CvRunclass(string("b"), 4, 0)});
    auto drained = [&](const char *n) { return m.runclass(n)->offersNone(); };
    Vector<string> none;
    // An empty list drains nothing; it does not stand for all classes.
    m.drain_class(none);
    EXPECT_FALSE(drained("a"));
    Vector<string> all;
    all.insert(string("allclasses"));
    all.insert(string("a"));
    m.drain_class(all);
    EXPECT_TRUE(drained("a") && drained("b")) << "allclasses first drains every class";
    Vector<string> some;
    some.insert(string("b"));
    // A name the machine does not have is passed over, and the rest of the list still takes
    // effect.
    some.insert(string("unknown"));
    m.resume_class(some);
    // A drain of all classes is kept on each class separately, so resuming b leaves a drained.
    EXPECT_TRUE(drained("a"));
    EXPECT_FALSE(drained("b"));
    string state;
    m.getStateInfo(state);
    EXPECT_STREQ(state.chars(), "Idle");
    m.set_startd_running(4);
    m.getStateInfo(state);
    EXPECT_STREQ(state.chars(), "Busy");
    m.set_startd_running(1);
    m.getStateInfo(state);
    EXPECT_STREQ(state.chars(), "Running");
    // One starter is still counted as running here. The answer is None all the same, so a limit of
    // 0 is looked at before the running count is compared with it; otherwise 1 against 0 would
    // read as Busy.
    m.setCurrentRunpolicy(0, {});
    m.getStateInfo(state);
    EXPECT_STREQ(state.chars(), "None");
}

// A class drain or resume renews the configuration stamp, so that the
// central manager reads the run classes again from the next report; the
// report carries the stamp and the daemon's version.
TEST(StartdMachineClasses, DrainAndResumeRenewTheConfigurationStamp) {
    // This test does not use the sampler fixture, so it installs the clock itself and has to take
    // it out again below, and to put the time back.
    startd_sampler::set_clock(test_clock);
    StartdMachine m;
    m.init(string("node1"));
    m.setCurrentRunpolicy(4, {CvRunclass(string("a"), 4, 0)});
    Vector<string> a;
    a.insert(string("a"));
    struct Step {
        bool drain;
        // The last two steps fall in the same second, 2001. Only the microseconds tell them apart,
        // so both parts of the stamp have to be renewed.
        struct timeval at;
    } steps[] = {{true, {2000, 5}}, {false, {2001, 7}}, {true, {2001, 900000}}};
    for (const Step &st : steps) {
        g_now = st.at;
        if (st.drain)
            m.drain_class(a);
        else
            m.resume_class(a);
        EXPECT_EQ(m.startd_configtime(), (int)st.at.tv_sec) << st.drain;
        EXPECT_EQ(m.startd_microsec_time(), (int)st.at.tv_usec) << st.drain;
    }
    startd_sampler::set_clock(nullptr);
    g_now = {1000000, 0};

    CvMemStream s;
    s.encode();
    s.set_route_flag(StartdMachine::REPORT_ROUTE_FLAG);
    s.set_peer_version(194);
    Element *e = &m;
    ASSERT_TRUE(Element::route_encode(s, e));
    CvMachine back;
    Element *target = &back;
    CvMemStream in(s.data(), s.size());
    in.decode();
    ASSERT_TRUE(Element::route_decode(in, target));
    // The stamp of the last drain is the one that travels, since each change overwrites the one
    // before.
    EXPECT_EQ(back.startd_configtime(), 2001);
    EXPECT_EQ(back.startd_microsec_time(), 900000);
    EXPECT_FALSE(back.startd_cvversion().empty());
}

// The custom metric is the command's exit code; a command that cannot be
// parsed or run, or that dies by a signal, gives 1.
TEST(StartdMachineMetric, CustomMetricIsTheExitCodeOr1) {
    char t[] = "/tmp/cvmetricXXXXXX";
    const std::string dir = mkdtemp(t);
    auto script = [&](const char *name, const char *body) {
        const std::string p = dir + "/" + name;
        // The file must be closed before it is run, because Linux refuses to execute a file that
        // is open for writing. The temporary stream sees to that at the end of the statement.
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        chmod(p.c_str(), 0755);
        return p;
    };
    const std::string seven = script("seven", "exit 7");
    // The shell kills itself by its own process id, so it ends by a signal and has no exit code to
    // report.
    const std::string killed = script("killed", "kill -9 $$");
    // The script exits with the number of its arguments, so the 2 below shows that the command
    // line was split into words and the words were passed on.
    const std::string args = script("args", "exit $#");
    struct Case {
        std::string command;
        int metric;
    } cases[] = {
        {seven, 7}, {killed, 1}, {args + " a b", 2}, {dir + "/missing", 1}, {"", 1}, {dir, 1},
    };
    StartdMachine m;
    for (const Case &c : cases) EXPECT_EQ(m.forkCustomMetric(c.command.c_str()), c.metric) << c.command;
    if (std::system(("rm -rf " + dir).c_str()) != 0) {
    }
}

}  // namespace
