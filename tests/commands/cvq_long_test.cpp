// The long listing's formatters and its host status tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/lib/cvq/CvqLong.h"
#include "tests/support/capture_testutil.h"

namespace {

// Compares the long listing's text builders with exact expected strings: adapter usages, task
// instances, summed times, dates, resource usage and the host tree. Formatters that return a
// string are called directly, with view filling the adapter structure for the first table, while
// those that write to the log are read back through LogCapture. The date and tree tests change
// process-wide state (TZ, hic_fan_out, step_all_machines), and the tree test empties the machine
// set before its local machines go away.
CvqAdapterView view(const char *name, int mode, int window, int exclusive, int64_t memory, int type = 0,
                    int64_t rcxt = 0, int64_t extra = 0, const char *vip = "") {
    CvqAdapterView v;
    v.name = name;
    v.protocol = "MPI";
    v.mode = mode;
    v.window = window;
    v.exclusive = exclusive;
    v.memory = memory;
    v.type_code = type;
    v.rcxt_blocks = rcxt;
    v.extra = extra;
    v.vip = vip;
    return v;
}

TEST(CvqLongFormat, AdapterUsages) {
    const std::string long_name(130, 'a');
    struct Case {
        const char *what;
        CvqAdapterView v;
        std::string want;
    };
    const Case cases[] = {
        {"user space, window 3, shared, 64 MB", view("sn0", 0, 3, 0, 64ll << 20), "sn0(MPI,US,3,Shared,64M)"},
        {"IP prints -1 whatever its window", view("en0", 1, 7, 1, 0), "en0(MPI,IP,-1,Not Shared,0M)"},
        {"type 94 counts rCxt blocks", view("hf0", 0, 1, 0, 1 << 20, 94, 12),
         "hf0(MPI,US,1,Shared,12 rCxt Blks)"},
        {"type 145 adds its further value", view("hf1", 0, 2, 0, 0, 145, 5, 9),
         "hf1(MPI,US,2,Shared,5 rCxt Blks,9)"},
        {"a virtual address", view("ib0", 0, 0, 0, 3ll << 20, 0, 0, 0, "10.1.1.1"),
         "ib0(MPI,US,0,Shared,3M,VIP=10.1.1.1)"},
        {"past 128 characters: 123 and \"...)\"", view(long_name.c_str(), 0, 0, 0, 0),
         long_name.substr(0, 123) + "...)"},
    };
    for (const Case &c : cases) {
        const string got = FormatAdapterView(c.v);
        EXPECT_EQ(std::string(got.chars()), c.want) << c.what;
    }
    // The cut form is 123 + 4 = 127 characters long.
    EXPECT_EQ(FormatAdapterView(view(long_name.c_str(), 0, 0, 0, 0)).length(), 127);
    EXPECT_EQ(FormatAdapterRecord(nullptr).length(), 0);
}

TEST(CvqLongFormat, TaskInstances) {
    // Builds the record with calloc and strdup, so its blocks can be released with free and fields
    // not set here stay zero. The two cpu slots leave a null after the single entry.
    auto inst = [](const char *machine, int id, const char *cpu) {
        _cvq_task_inst *t = static_cast<_cvq_task_inst *>(calloc(1, sizeof(_cvq_task_inst)));
        t->task_id = id;
        if (machine) {
            t->machine = static_cast<_cvq_mach *>(calloc(1, sizeof(_cvq_mach)));
            t->machine->name = strdup(machine);
        }
        t->adapters = static_cast<_cvq_adapter **>(calloc(1, sizeof(_cvq_adapter *)));
        t->cpu_count = 1;
        t->cpus = static_cast<_cvq_task_cpu **>(calloc(2, sizeof(_cvq_task_cpu *)));
        t->cpus[0] = static_cast<_cvq_task_cpu *>(calloc(1, sizeof(_cvq_task_cpu)));
        t->cpus[0]->text = strdup(cpu);
        return t;
    };
    const std::string sixty(60, 'm');
    struct Case {
        const char *what;
        const char *machine;
        int id;
        const char *cpu;
        std::string want;
    };
    // The name is cut at its first dot, node1.example.com giving node1, but a numeric address is
    // kept whole. An empty cpu text still leaves the comma before it.
    const Case cases[] = {
        {"the domain is dropped", "node1.example.com", 3, "0,1", "node1:3,0,1"},
        {"an address has no domain", "127.0.0.2", 1, "", "127.0.0.2:1,"},
        {"no machine", nullptr, 4, "", "null:4,"},
        {"60 characters: 47 and a hyphen", sixty.c_str(), 0, "2", sixty.substr(0, 47) + "-:0,2"},
    };
    for (const Case &c : cases) {
        _cvq_task_inst *t = inst(c.machine, c.id, c.cpu);
        EXPECT_EQ(std::string(FormatTaskInstance(t).chars()), c.want) << c.what;
        // Free_CVQ_TASK_INST leaves the outer record to its caller, hence the separate free.
        Free_CVQ_TASK_INST(t);
        free(t);
    }
    EXPECT_EQ(FormatTaskInstance(nullptr).length(), 0);
}

TEST(CvqLongFormat, TimesAndUsage) {
    int64_t sec = 0, usec = 0;
    // 700000 + 800000 carries one second: 1 + 2 + 1 = 4, with 500000 left over.
    cvq_total_time(1, 700000, 2, 800000, sec, usec);  // 1.5 s of microseconds
    EXPECT_EQ(sec, 4);
    EXPECT_EQ(usec, 500000);
    cvq_total_time(int64_t(3) << 33, 0, 1, 999999, sec, usec);  // beyond 32 bits
    EXPECT_EQ(sec, (int64_t(3) << 33) + 1);
    EXPECT_EQ(usec, 999999);

    // timegm below reads its fields as UTC; fixing the zone makes the printed hour 14 wherever the
    // test runs.
    setenv("TZ", "UTC", 1);
    tzset();
    struct tm tm {};
    tm.tm_year = 2026 - 1900;
    // Months count from 0, so 2 is March and prints as 03.
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = 14;
    tm.tm_min = 5;
    time_t when = timegm(&tm);
    EXPECT_STREQ(CreateTimeString(&when, 0).chars(), "03/07 14:05");
    EXPECT_STREQ(CreateTimeString(&when, 1).chars(), "03/07/2026 14:05");

    rusage64 u{};
    u.utime_usec = 700000;
    u.stime_usec = 800000;
    // 5 << 32 is 21474836480, a value that 32 bits would lose.
    u.maxrss = int64_t(5) << 32;
    testutil::LogCapture log(D_ALWAYS, true);
    display_rusage_step(&u);
    EXPECT_TRUE(log.has("    Step Total Time: 00:00:01.500000\n")) << log.text();
    EXPECT_TRUE(log.has("        Step maxrss: 21474836480\n")) << log.text();
    EXPECT_EQ(log.lines().size(), 17u);
}

// Fan-out 2 and seven machines: 0, 1, 3, 5, 2, 4, 6; a status
// SOME_RUNNING shows as RUNNING, none as nothing.
TEST(CvqLongFormat, HostTreeInFanOutOrder) {
    std::vector<_cvq_mach> machines(7);
    std::vector<std::string> names;
    // All names are in place before any c_str() is taken, because a growing vector moves its
    // strings and would leave the pointers dangling.
    for (int i = 0; i < 7; ++i) names.push_back("m" + std::to_string(i));
    for (int i = 0; i < 7; ++i) {
        machines[i] = _cvq_mach{};
        machines[i].name = const_cast<char *>(names[i].c_str());
        machines[i].state = const_cast<char *>(i == 3 ? "SOME_RUNNING" : i == 4 ? nullptr : "RUNNING");
        step_all_machines.insert(&machines[i]);
    }
    hic_fan_out = 2;
    {
        testutil::LogCapture log(D_ALWAYS, true);
        // Preorder means m1's branch, m3 and m5, is printed whole before m2 and its branch.
        DisplayStepHTreePreorder(0, 0, 1, nullptr);
        EXPECT_EQ(log.text(),
                  "Job Step Status on Allocated Hosts \n----------------------------------\n\n"
                  "    m0:RUNNING\n    m1:RUNNING\n    m3:RUNNING\n    m5:RUNNING\n    m2:RUNNING\n    m4:\n"
                  "    m6:RUNNING\n");
    }
    hic_fan_out = 0;
    {
        testutil::LogCapture log(D_ALWAYS, true);
        // With a fan-out of 0 only the first host appears, although seven are still registered.
        DisplayStepHTreePreorder(0, 0, 1, "east");
        EXPECT_EQ(log.text(), "\nJob Step Status on Allocated Hosts, from cluster east\n    m0:RUNNING\n");
    }
    // The set holds pointers into the local vector, so it must be emptied before that goes. With
    // no machines not even the heading is printed.
    step_all_machines.clear();
    testutil::LogCapture log(D_ALWAYS, true);
    DisplayStepHTreePreorder(0, 0, 1, nullptr);
    EXPECT_EQ(log.text(), "");
}

}  // namespace
