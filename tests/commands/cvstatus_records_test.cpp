// cvstatus's records and summaries over machine objects built in the test:
// the state texts and their short forms, the load-average formats, the
// record a machine gives, the width flags, the category words, the sort
// order and the two summary tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/lib/CmdFrame.h"
#include "commands/lib/cvstatus/StatusAdapters.h"
#include "commands/lib/cvstatus/StatusRecords.h"
#include "commands/lib/cvstatus/StatusResources.h"
#include "commands/lib/cvstatus/StatusSummary.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/ClusterRecord.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Resource.h"

using namespace cvstatus;

namespace {

// Owns one zeroed record and frees it at the end of the scope. Zeroed means null texts and 0
// counts until a test or CreateMachStatusShort fills it in. It must not be copied: the copy would
// hold the same pointer and free it again.
struct Record {
    MACH_STATUS_SHORT *r = static_cast<MACH_STATUS_SHORT *>(calloc(1, sizeof(MACH_STATUS_SHORT)));
    ~Record() { FreeMachStatusShort(r); }
};

TEST(CvstatusRecords, StateTextsAndShortForms) {
    const struct {
        const char *state;
        const char *shortened;
    } cases[] = {
        {nullptr, "(\?\?\?)"},     {"Avail", "Avail"},       {"running", "Run"},      {"Suspend", "Suspnd"},
        {"Checkpointing", "Ckpt"}, {"Drained", "Drned"},     {"DRAINING", "Drning"},  {"Reserved", "Resrvd"},
        {"Flushed", "(\?\?\?)"},   {"Flushing", "(\?\?\?)"}, {"Unknown", "(\?\?\?)"}, {"Down", "Down"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(ShortenState(c.state), c.shortened) << (c.state ? c.state : "null");
    // The last row is a code without a text, which must give "Unknown" and not an access past the
    // known ones.
    const struct {
        int code;
        const char *text;
    } codes[] = {{0, "Avail"},    {1, "Drained"}, {2, "Draining"}, {3, "Flushed"},
                 {4, "Flushing"}, {7, "Down"},    {9, "Unknown"}};
    for (const auto &c : codes) EXPECT_STREQ(ScheddStateText(c.code), c.text) << c.code;
}

TEST(CvstatusRecords, LoadAverageFormatsAndClamps) {
    // The decimals shrink as the number grows so that the cell stays within five characters: two
    // for 5.257, one for 123.46, none for 1234.7. 250000 is cut to 99999.
    const struct {
        double load;
        const char *cell;
    } cases[] = {{5.257, "5.26"}, {123.46, "123.5"}, {1234.7, "1235"}, {250000.0, "99999"}, {-3.0, "0.00"}};
    for (const auto &c : cases) {
        // The negative load is raised to 0 here, before the two helpers see it, so they are not
        // tested with negative input.
        const double v = c.load < 0 ? 0.0 : c.load;
        char buf[64];
        // p_ndec supplies the printf format and p_dmax the capped number for it; both must be
        // given the same value.
        snprintf(buf, sizeof buf, p_ndec(v), p_dmax(v, 99999.0));
        EXPECT_STREQ(buf, c.cell) << c.load;
    }
    // Works as an upper bound: a negative value becomes -1 whatever its size, one above the second
    // argument becomes that argument, and the rest pass unchanged.
    EXPECT_EQ(z_imax64(-5, 10), -1);
    EXPECT_EQ(z_imax64(int64_t(1) << 40, int64_t(1) << 35), int64_t(1) << 35);
    EXPECT_EQ(z_imax64(7, 10), 7);
}

TEST(CvstatusRecords, TheRecordOfAMachine) {
    struct Case {
        const char *startd;
        int running;
        int schedd_code;
        int availability;
        const char *startd_text, *schedd_text;
        int schedd_avail, startd_avail;
    };
    // The running count decides between "Draining" and "Drained". SCHEDD_DOWN overrides the drain
    // code: code 0 would read "Avail" but gives "Down" and availability 0. The unknown code 9
    // still counts as available, and only the "Down" state makes startd_avail 0.
    const Case cases[] = {
        {"Drain", 2, 0, 0, "Draining", "Avail", 1, 1},
        {"Drain", 0, 0, 0, "Drained", "Avail", 1, 1},
        {"Down", 0, 3, 0, "Down", "Flushed", 1, 0},
        {"Idle", 0, 4, 0, "Idle", "Flushing", 1, 1},
        {"Idle", 0, 0, CvMachine::SCHEDD_DOWN, "Idle", "Down", 0, 1},
        {"Idle", 0, 9, 0, "Idle", "Unknown", 1, 1},
    };
    for (const Case &c : cases) {
        CvMachine m(string("node1"));
        m.set_startd_state(string(c.startd));
        m.set_startd_running(c.running);
        m._schedd_drain_state = c.schedd_code;
        m._schedd_availability = c.availability;
        // A new record for each row, so nothing is left over from the row before.
        Record rec;
        CreateMachStatusShort(&m, rec.r, string("east"));
        EXPECT_STREQ(rec.r->startd_state, c.startd_text) << c.startd << " " << c.running;
        EXPECT_STREQ(rec.r->schedd_state, c.schedd_text) << c.schedd_code;
        EXPECT_EQ(rec.r->schedd_avail, c.schedd_avail) << c.schedd_code;
        EXPECT_EQ(rec.r->startd_avail, c.startd_avail) << c.startd;
        EXPECT_STREQ(rec.r->cluster_name, "east");
        EXPECT_EQ(rec.r->max_tasks, -1);  // no run policy
    }
    // Negative counts count 0 in Act; a long idle time shows 9999.
    CvMachine m(string("node2"));
    // Act is 2 running + 0 for the negative pending + 1 starting + 3 being removed = 6. Adding the
    // -4 as it stands would give 2, and the total of 10000 plays no part.
    m._schedd_running = 2;
    m._schedd_pending = -4;
    m._schedd_starting = 1;
    m._schedd_remove_pending = 3;
    m._schedd_total_jobs = 10000;
    m.set_keyboard_idle(12000);
    // A negative load average is stored as 0 in the record, not merely printed so.
    m.set_load_average(-1.0);
    Record rec;
    CreateMachStatusShort(&m, rec.r, string(""));
    EXPECT_EQ(rec.r->active_jobs, 6);
    EXPECT_EQ(rec.r->keyboard_idle, 9999);
    EXPECT_EQ(rec.r->load_avg, 0.0);
    // 10000 jobs widen InQ, Act and Run, for good.
    MACH_STATUS_SHORT *records[] = {rec.r, nullptr};
    // flags is shared by all tests in the program, so it starts from a known value here.
    flags.ShortFormat_wide = 0;
    Set_ShortFormat_Flags(records, 1);
    EXPECT_EQ(flags.ShortFormat_wide, 1);
    // The widths are taken from the flags at this call, so it has to follow Set_ShortFormat_Flags.
    init_default_disp_recs();
    EXPECT_EQ(dispRecs[2].width, 6);
    EXPECT_EQ(dispRecs[3].width, 6);
    EXPECT_EQ(dispRecs[5].width, 6);
    // Clearing the flag alone would leave the wide columns in place; the table must be set up
    // again, which brings the width back from 6 to 4 for later users.
    flags.ShortFormat_wide = 0;
    init_default_disp_recs();
    EXPECT_EQ(dispRecs[2].width, 4);
}

// An adapter that answers as an InfiniBand switch adapter.
struct IbSwitchAdapter : CvAdapter {
    // Other codes go to the base class, so the adapter still answers to the types it has anyway.
    bool isType(int code) const override { return code == ADAPTER_IB_SWITCH || CvAdapter::isType(code); }
};

TEST(CvstatusRecords, RdmaIsLeftOutOnMachinesWithInfinibandSwitches) {
    // The two rows differ only in the adapter; the licence has to remain in both, so the filter
    // goes by resource name and does not empty the list.
    const struct {
        bool ib;
        const char *resources;
    } cases[] = {{false, "licence(2,2) RDMA(4,4)"}, {true, "licence(2,2)"}};
    for (const auto &c : cases) {
        CvMachine m(string("node1"));
        if (c.ib) {
            // Added before the record is made, because the resource text is built by
            // CreateMachStatusShort.
            CvAdapter *a = new IbSwitchAdapter();
            a->setAdapterName(string("ib0"));
            m.addAdapter(a);
        }
        m.addResource(new CvResource(string("licence"), 2));
        m.addResource(new CvResource(string("RDMA"), 4));
        Record rec;
        CreateMachStatusShort(&m, rec.r, string("east"));
        EXPECT_STREQ(rec.r->consumable_resources, c.resources) << c.ib;
    }
}

TEST(CvstatusRecords, WideColumnsOfTheFormattedListing) {
    Record small, big;
    small.r->virtual_memory = 100;
    // 2147483648, the first value that no longer fits a signed 32-bit integer.
    big.r->virtual_memory = int64_t(1) << 31;
    big.r->load_avg = 999.5;
    MACH_STATUS_SHORT *records[] = {small.r, big.r, nullptr};
    flags = StatusFlags();
    // With a count of 1 only the small record is looked at, although the big one follows it in the
    // list; the null entry alone does not set the end.
    Set_F_FORMAT_Flags(records, 1);
    EXPECT_EQ(flags.F_FORMAT_virt_mem_64, 0);
    Set_F_FORMAT_Flags(records, 2);
    EXPECT_EQ(flags.F_FORMAT_virt_mem_64, 1);
    EXPECT_EQ(flags.F_FORMAT_real_mem_64, 0);
    EXPECT_EQ(flags.F_FORMAT_load_avg_large, 0);  // 999.5 is not above 999.99
    // Above the limit that 999.5 just kept, so the same call now sets the flag.
    big.r->load_avg = 1500.5;
    Set_F_FORMAT_Flags(records, 2);
    EXPECT_EQ(flags.F_FORMAT_load_avg_large, 1);
    // Column widths follow the flags only after this call; the two checks below see the widened
    // columns.
    init_default_disp_recs();
    EXPECT_EQ(dispRecs[32].width, 20);
    EXPECT_EQ(dispRecs[28].width, 11);
    // Puts the shared flags back so that the following tests start with narrow columns and no
    // options.
    flags = StatusFlags();
}

TEST(CvstatusRecords, CategoryWords) {
    // Case matters: "n" and "X" are categories while "N" and "x" are not. A refused word returns
    // -1 and also stores -1 as its code, which the check can tell from the 0 set before each call.
    const struct {
        const char *word;
        int rc;
        int code;
    } cases[] = {{"n", 0, 0x1}, {"m", 0, 0x4000}, {"d", 0, 0x8000}, {"X", 0, 0x80000},
                 {"N", -1, -1}, {"Name", -1, -1}, {"x", -1, -1},    {"cpu", 0, 0x20000}};
    for (const auto &c : cases) {
        int code = 0;
        EXPECT_EQ(CheckUserFormat(c.word, nullptr, 0, &code), c.rc) << c.word;
        EXPECT_EQ(code, c.code) << c.word;
    }
    // The list holds the categories chosen so far. "n" has code 0x1, which is already in it, so
    // the repeat is refused with -2 and not with the -1 of an unknown word.
    int codes[] = {0x1};
    int code = 0;
    EXPECT_EQ(CheckUserFormat("n", codes, 1, &code), -2);
}

TEST(CvstatusRecords, OrderByArchitectureSystemAndName) {
    Record a, b, c, d;
    // The texts are allocated with strdup because the record frees them when it goes out of scope;
    // a literal here would be passed to the release as well.
    a.r->arch = strdup("x86_64");
    a.r->opsys = strdup("Linux");
    a.r->name = strdup("b");
    b.r->arch = strdup("x86_64");
    b.r->opsys = strdup("Linux");
    b.r->name = strdup("a");
    c.r->arch = strdup("aarch64");
    c.r->opsys = strdup("Linux");
    c.r->name = strdup("z");
    d.r->arch = strdup("x86_64");
    d.r->opsys = strdup("AIX");
    d.r->name = strdup("m");
    MACH_STATUS_SHORT *records[] = {a.r, b.r, c.r, d.r};
    // Architecture decides first, so "z" on aarch64 leads; then the system, AIX before Linux; then
    // the name, "a" before "b". The elements are pointers, so Name_Comp receives pointers to
    // record pointers.
    qsort(records, 4, sizeof records[0], Name_Comp);
    EXPECT_STREQ(records[0]->name, "z");
    EXPECT_STREQ(records[1]->name, "m");
    EXPECT_STREQ(records[2]->name, "a");
    EXPECT_STREQ(records[3]->name, "b");
    // A missing key compares equal.
    Record e;
    e.r->name = strdup("a");
    // e has neither architecture nor system, so both comparisons count as equal and the names
    // decide: "b" against "a" is greater than 0.
    MACH_STATUS_SHORT *pair[] = {a.r, e.r};
    EXPECT_GT(Name_Comp(&pair[0], &pair[1]), 0);
}

TEST(CvstatusRecords, MarkedNamesOfTheResourceListings) {
    // A name gets 30 places with its marks included: "#" for a machine that is down and "-" for a
    // name that was cut. 31 letters become 29 and "-", and 30 letters on a down machine become 28
    // and "-#". The wide option turns cutting off but keeps the "#".
    const struct {
        size_t length;
        int up;
        int wide;
        std::string shown;
    } cases[] = {
        {30, 1, 0, std::string(30, 'n')},       {31, 1, 0, std::string(29, 'n') + "-"},
        {29, 0, 0, std::string(29, 'n') + "#"}, {30, 0, 0, std::string(28, 'n') + "-#"},
        {40, 0, 1, std::string(40, 'n') + "#"}, {40, 1, 1, std::string(40, 'n')},
    };
    for (const auto &c : cases) {
        Record rec;
        rec.r->name = strdup(std::string(c.length, 'n').c_str());
        rec.r->startd_avail = c.up;
        flags.W_option = c.wide;
        EXPECT_EQ(std::string(MarkedName(rec.r).chars()), c.shown)
            << c.length << " " << c.up << " " << c.wide;
    }
    // With -W the Machine column widens to the longest marked name.
    Record rec;
    rec.r->name = strdup(std::string(40, 'n').c_str());
    flags.W_option = 1;
    // Resets the widths, so it must come before the measuring call that widens them.
    init_default_disp_recs();
    // In this mode the call adjusts the column width. The record's startd_avail is still 0, so the
    // "#" counts too: 40 + 1 = 41.
    DisplayMachineResourceFormat(DISPLAY_MEASURE, rec.r);
    EXPECT_EQ(dispRecs[15].width, 41);
    flags = StatusFlags();
}

TEST(CvstatusRecords, SummaryTables) {
    // A remote cluster's machine list is taken whole, submit_only marked.
    CvClusterRecord cluster;
    for (const char *n : {"m1", "m2", "m3"}) cluster.machine_list.insert(string(n));
    cluster.submit_only.insert(string("m3"));
    summary.cluster_is_remote = 1;
    // Gives one entry per machine in list order and a null entry at the end. The checks use ASSERT
    // up to there because the later lines read through these pointers.
    MACH_STATUS_SUMMARY **entries = CreateMachStatusSummary(&cluster);
    ASSERT_NE(entries, nullptr);
    ASSERT_NE(entries[2], nullptr);
    EXPECT_EQ(entries[3], nullptr);
    EXPECT_EQ(entries[2]->submit_only, 1);
    EXPECT_EQ(entries[0]->submit_only, 0);

    Vector<string> not_listed(0, 5);
    Record r1, r2;
    r1.r->name = strdup("m2");
    r1.r->schedd_avail = 1;
    r1.r->total_jobs = 5;
    r1.r->running_tasks = 2;
    r2.r->name = strdup("stranger");
    // A record is matched to its entry by name: "m2" fills entries[1]. "stranger" has no entry, so
    // its name goes to not_listed and the table stays as it is.
    UpdateMachStatusSummary(r1.r, entries, not_listed);
    UpdateMachStatusSummary(r2.r, entries, not_listed);
    EXPECT_EQ(entries[1]->present, 1);
    EXPECT_EQ(entries[1]->total_jobs, 5);
    EXPECT_EQ(entries[0]->present, 0);
    ASSERT_EQ(not_listed.size(), 1);
    EXPECT_EQ(not_listed[0], string("stranger"));
    FreeMachStatusSummary(entries);
    // The summary is shared as well; leaving it marked remote would carry over into other tests.
    summary.cluster_is_remote = 0;

    // Machines without architecture and system count as "Unknown Arch",
    // whichever comes first; alike pairs share an entry.
    ResetArchOpsysSummary();
    CvMachine bare(string("bare")), x1(string("x1")), x2(string("x2"));
    x1.set_architecture(string("x86_64"));
    x1.set_opsys(string("Linux"));
    x1._schedd_total_jobs = 3;
    x2.set_architecture(string("x86_64"));
    x2.set_opsys(string("Linux"));
    x2.set_startd_running(4);
    // The bare machine is put in the middle on purpose: its entry must still come out at index 0,
    // ahead of the pair that was added first.
    for (CvMachine *m : {&x1, &bare, &x2}) AppendToArchOpsysSummary(m, &summary.arch);
    ASSERT_EQ(summary.cur_len, 2);
    EXPECT_STREQ(summary.arch[0]->name, "Unknown Arch");
    EXPECT_EQ(summary.arch[0]->machines, 1);
    EXPECT_STREQ(summary.arch[1]->name, "x86_64/Linux");
    EXPECT_EQ(summary.arch[1]->machines, 2);
    // Figures add up within an entry: jobs 3 + 0 from x1 and x2, running tasks 0 + 4.
    EXPECT_EQ(summary.arch[1]->jobs, 3);
    EXPECT_EQ(summary.arch[1]->running_tasks, 4);
    // Leaves the shared table empty with a null pointer, so a later test can begin a new one.
    ResetArchOpsysSummary();
    EXPECT_EQ(summary.arch, nullptr);
}

}  // namespace
