// Tables over the front end's job and machine lists: the id column, the
// job line and its states, the machine line and selection, the
// comparators and the run sort, the job selection and its messages, step
// names, regular expressions, groups, access and the launch command.
#include <pwd.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corv_monitor/lists.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/Machine.h"

namespace {

// Collects the text that reaches capture(). It only grows, so a test that compares it whole clears
// it first.
std::string said;
void capture(const char *text) { said += text; }

// Fixture that works on the list code's global tables without a display. SetUp puts the globals
// into a known state, proc() makes job records, and TearDown releases them.
class Lists : public ::testing::Test {
  protected:
    void SetUp() override {
        // Tests overwrite these global widths, some with 0 or 2000, so both tables are refilled
        // from their defaults before each test.
        for (int i = 0; i < JOB_COLUMNS; ++i) {
            JobColumnLen[i] = job_columns[i].width;
            JobColumnLabel[i] = job_columns[i].label;
        }
        for (int i = 0; i < MACHINE_COLUMNS; ++i) {
            MachColumnLen[i] = machine_columns[i].width;
            MachColumnLabel[i] = machine_columns[i].label;
        }
        said.clear();
        ExternDprintfBuffer = DprintfBuffer;
        ExternDprintfRoutine = capture;
        // D_NOHEADER keeps the time stamp away, so tests can compare a message with its exact
        // text.
        DebugFlags |= D_ALWAYS | D_NOHEADER;
    }
    // The capture routine is detached before the records go. cmd_free_qproc() is given the record
    // first and the block itself is freed after it, because proc() took that block from calloc.
    void TearDown() override {
        ExternDprintfRoutine = nullptr;
        for (Proc *p : made) {
            cmd_free_qproc(p);
            free(p);
        }
    }
    // Makes a job record whose unset fields are zero or null. The fixture keeps the pointer in
    // made and frees it in TearDown, so a test must not free it; strings added later come from
    // strdup for the same reason.
    Proc *proc(const char *host, int job, int step, const char *name, int state, int flags = 0) {
        Proc *p = static_cast<Proc *>(calloc(1, sizeof(Proc)));
        p->version = PROC_VERSION;
        p->schedd_host = strdup(host);
        p->job_number = job;
        p->step_number = step;
        p->step_name = strdup(name);
        p->state = state;
        p->flags = flags;
        // A negative count stands for no value and shows as blanks in the #W column; the 0 left by
        // calloc would be a real number.
        p->nw = -1;
        made.push_back(p);
        return p;
    }
    std::vector<Proc *> made;
};

// Builds the date column as the job line shows it: a blank and 11 characters, in local time, so
// the expected text follows the time zone of the machine running the test. March 5, 7:09 gives "
// 3/5  07:09", with the month filled on the left and the day on the right.
std::string date_of(int when) {
    time_t t = when;
    struct tm tm;
    localtime_r(&t, &tm);
    char b[32];
    snprintf(b, sizeof b, " %2d/%-2d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    return b;
}

// Fills with blanks on the right and never cuts. The size test also keeps the unsigned subtraction
// from wrapping when the text is already wider than w.
std::string pad(const std::string &s, size_t w) {
    return s.size() >= w ? s : s + std::string(w - s.size(), ' ');
}

TEST_F(Lists, IdColumnDropsTheDomainFirstThenCutsHostAndStepAtTheirSplitPoints) {
    const std::string host25 = "abcdefghijklmnopqrstuvwxy";
    const std::string long30 = "abcdefghijklmnopqrstuvwxyzABCD";
    // At width 24 the first id fits exactly: 17 characters of host, 5 of ".1234" and 2 of ".0".
    // When both parts are too long, host and job get 18 places and the step 5, each ending in "-",
    // with a dot between them. A short part gives its room away: "n1.1" leaves 19 places for the
    // step, and step "0" leaves 22 for host and job.
    struct Case {
        std::string host;
        int job;
        std::string step;
        int width;
        std::string id;
    } cases[] = {
        {"node1.example.dom", 1234, "0", 24, "node1.example.dom.1234.0"},
        {"node1.example.dom", 1234, "step0", 24, pad("node1.1234.step0", 24)},
        {host25, 12345678, "sixteen_chars_ab", 24, host25.substr(0, 17) + "-." + "sixt-"},
        {"n1", 1, long30, 24, "n1.1." + long30.substr(0, 18) + "-"},
        {long30, 5, "0", 24, (long30 + ".5").substr(0, 21) + "-.0"},
        // Width 30: B = 3, the splits at 21 and 8.
        {host25, 12345678, "sixteen_chars_ab", 30, host25.substr(0, 20) + "-." + "sixteen-"},
    };
    for (const Case &c : cases) {
        std::string id = proc_id_column(c.host.c_str(), c.job, c.step.c_str(), c.width);
        EXPECT_EQ(id, c.id) << c.host << " " << c.step << " " << c.width;
        // The result must fill the column exactly, whether it was padded or cut, or the columns
        // after it would shift.
        EXPECT_EQ(int(id.size()), c.width) << id;
    }
    // A step name past the 100-byte copy is cut there, never overflowed.
    std::string huge(500, 's');
    EXPECT_EQ(proc_id_column("h", 1, huge.c_str(), 24).size(), 24u);
}

TEST_F(Lists, EveryStateHasItsTextAndRunningOnMark) {
    // The flag bits 0x10 (H) and 0x08 (S) choose the text in states 0 and 17, and together give
    // HS. State 17 shows H even with no bit set. The checkpointing field turns R into CK in state
    // 3. States 23 and -1 check that values outside the table give "?".
    struct Case {
        int state, flags, ckpt;
        const char *text;
        int on;
    } cases[] = {{0, 0, 0, "I", 0},     {0, 0x10, 0, "H", 0}, {0, 0x18, 0, "HS", 0}, {0, 0x08, 0, "S", 0},
                 {15, 0x10, 0, "H", 0}, {1, 0, 0, "P", 1},    {2, 0, 0, "ST", 1},    {3, 0, 0, "R", 1},
                 {3, 0, 1, "CK", 1},    {4, 0, 0, "CP", 0},   {5, 0, 0, "XP", 0},    {6, 0, 0, "RP", 0},
                 {7, 0, 0, "VP", 0},    {8, 0, 0, "C", 0},    {9, 0, 0, "X", 0},     {10, 0, 0, "RM", 0},
                 {11, 0, 0, "V", 0},    {12, 0, 0, "CA", 0},  {13, 0, 0, "NR", 0},   {14, 0, 0, "X", 0},
                 {16, 0, 0, "SX", 0},   {17, 0, 0, "H", 0},   {17, 0x08, 0, "S", 0}, {17, 0x18, 0, "HS", 0},
                 {17, 0x10, 0, "H", 0}, {18, 0, 0, "D", 0},   {19, 0, 0, "NQ", 0},   {20, 0, 0, "E", 1},
                 {21, 0, 0, "EP", 1},   {22, 0, 0, "MP", 1},  {23, 0, 0, "?", 0},    {-1, 0, 0, "?", 0}};
    for (const Case &c : cases) {
        Proc p{};
        p.state = c.state;
        p.flags = c.flags;
        p.checkpointing = c.ckpt;
        // Neither 0 nor 1, so a state for which the function failed to set the mark would show up.
        int on = -1;
        EXPECT_STREQ(proc_state_text(&p, &on), c.text) << c.state << "/" << c.flags;
        EXPECT_EQ(on, c.on) << c.state;
    }
}

TEST_F(Lists, JobLineAndHeaderWithTheDefaultWidths) {
    Proc *p = proc("node1", 7, 0, "0", 3);
    p->owner = strdup("corvtest");
    p->q_date = 1798462860;
    p->user_priority = 50;
    p->class_name = strdup("No_Class");
    p->run_machine = static_cast<RunMachine *>(calloc(1, sizeof(RunMachine)));
    p->run_machine->name = strdup("machine1.example.dom");
    // Each column after the id is one blank plus its width, so the owner takes 1 + 10 characters.
    // The machine name loses its domain to fit the 11 places of Running On.
    std::string expected = pad("node1.7.0", 24) + " corvtest  " + date_of(p->q_date) + " R " + " 50 " +
                           " No_Class    " + " machine1   ";
    EXPECT_EQ(format_proc_gui(p), expected);
    // A null record asks for the header, which has to use the same widths as the lines below it.
    EXPECT_EQ(std::string(format_proc_gui(nullptr)), pad("Id | Name", 24) + " Owner     " + " Submitted  " +
                                                         " ST" + " PRI" + " Class       " + " Running On ");
    // An idle step keeps Running On empty even with a machine.
    p->state = 0;
    EXPECT_EQ(format_proc_gui(p), pad("node1.7.0", 24) + " corvtest  " + date_of(p->q_date) + " I " + " 50 " +
                                      " No_Class    " + "            ");
}

TEST_F(Lists, OptionalColumnsShowBlanksForMissingValuesAndCutLongLabels) {
    // Width 0 removes a column altogether, including its leading blank, so only the columns
    // switched on below appear in the line.
    for (int i = 0; i < JOB_COLUMNS; ++i) JobColumnLen[i] = 0;
    JobColumnLen[0] = 24;
    JobColumnLen[5] = 11;   // Dispatched
    JobColumnLen[14] = 3;   // #W
    JobColumnLen[15] = 11;  // Completed
    JobColumnLen[16] = 3;   // RC
    JobColumnLen[26] = 3;   // Favored Job
    Proc *p = proc("h", 1, 0, "0", 0, 0x4);
    // The code alone is not shown: RC stays blank until completion_time is set, so that a step
    // still unfinished does not appear to have a result.
    p->completion_code = 3;
    std::string id = pad("h.1.0", 24);
    EXPECT_EQ(format_proc_gui(p),
              id + std::string(12, ' ') + "    " + std::string(12, ' ') + "    " + " Yes");
    p->completion_time = 1798462860;
    p->dispatch_time = 1798462800;
    p->nw = 12;
    // Clearing bit 0x4 turns the last column from Yes to No.
    p->flags = 0;
    EXPECT_EQ(format_proc_gui(p),
              id + date_of(p->dispatch_time) + "  12" + date_of(p->completion_time) + "   3" + " No ");
    // The label of the last column is cut to its 3 places, "Fav", while #W and RC are set to the
    // right like the numbers below them.
    EXPECT_EQ(std::string(format_proc_gui(nullptr)),
              pad("Id | Name", 24) + " Dispatched " + "  #W" + " Completed  " + "  RC" + " Fav");
}

TEST_F(Lists, LinesPastTheirBuffersAreCutWithOneMessage) {
    // Wider than the whole line buffer, so the cut happens inside a single column. The result
    // holds JOB_LINE_SIZE - 1 characters, leaving one place for the terminator.
    JobColumnLen[1] = 2000;
    Proc *p = proc("h", 1, 0, "0", 0);
    EXPECT_EQ(strlen(format_proc_gui(p)), size_t(JOB_LINE_SIZE - 1));
    // Formatting the same line again must add no second message; a list refresh would otherwise
    // repeat it for each long line.
    EXPECT_EQ(strlen(format_proc_gui(p)), size_t(JOB_LINE_SIZE - 1));
    EXPECT_EQ(said, "The job line is longer than 1023 characters; its columns are cut there.\n");
    StatusLine *m = dummy_status_line("m1");
    // Here two columns of 500 pass the limit together, rather than one column alone.
    MachColumnLen[11] = 500;
    MachColumnLen[12] = 500;
    std::string line = format_status_gui(m);
    EXPECT_EQ(line.size(), size_t(MACHINE_LINE_SIZE - 1));
    free_gui_status_line(m);
}

TEST_F(Lists, MachineLineColumnsAndTheirHeader) {
    StatusLine *m = dummy_status_line("node07.example.dom");
    // The status line owns its strings. The placeholder is freed before it is replaced, and the
    // replacement comes from strdup because free_gui_status_line() releases it at the end.
    free(m->schedd_state);
    m->schedd_state = strdup("Avail");
    free(m->startd_state);
    m->startd_state = strdup("Draining");
    m->schedd_jobq = 5;
    m->schedd_running = 2;
    m->startd_running = 1;
    m->load_avg = 1.5;
    // More than the four digits of the Idle column can show, so 9999 is expected.
    m->kbd_idle = 12000;
    free(m->arch);
    m->arch = strdup("x86_64");
    free(m->opsys);
    m->opsys = strdup("Linux");
    EXPECT_EQ(std::string(format_status_gui(m)), pad("node07.example.dom", 25) + " Avail " + "    5" +
                                                     "   2" + " Drning" + "   1" + "  1.50" + " 9999" +
                                                     " x86_64   " + " Linux    ");
    // The limit is written back into the record, not just applied to the text, so code that reads
    // kbd_idle after formatting sees 9999 and no longer 12000.
    EXPECT_EQ(m->kbd_idle, 9999);
    EXPECT_EQ(std::string(format_status_gui(nullptr)), pad("Name", 25) + " Schedd" + "  InQ" + " Act" +
                                                           " Startd" + " Run" + " LdAvg" + " Idle" +
                                                           " Arch     " + " OpSys    ");
    // The optional columns: blanks for #W below 0, the 64-bit figures.
    for (int i = 1; i < MACHINE_COLUMNS; ++i) MachColumnLen[i] = 0;
    MachColumnLen[14] = 3;
    MachColumnLen[16] = 12;
    // This is 2 to the power of 36, whose low 32 bits are all zero; a figure passed through a
    // 32-bit integer would print as 0.
    m->memory = 68719476736LL;
    EXPECT_EQ(std::string(format_status_gui(m)), pad("node07.example.dom", 25) + "    " + "  68719476736");
    free_gui_status_line(m);
}

TEST_F(Lists, MachineSelectionCodesAndPlaceholders) {
    // Codes 0 and 8 keep all six states. Each state is kept by exactly one of codes 1 and 2, Down
    // by 1 and the others by 2, and by exactly one of 6 and 7. Draining counts as Drained for code
    // 5.
    struct Case {
        const char *state;
        std::vector<int> kept;
    } cases[] = {{"Down", {0, 1, 7, 8}},       {"Idle", {0, 2, 7, 8}},       {"Flush", {0, 2, 3, 6, 8}},
                 {"Suspend", {0, 2, 4, 6, 8}}, {"Drained", {0, 2, 5, 6, 8}}, {"Draining", {0, 2, 5, 6, 8}}};
    // Codes 9 and 10 compare the record with these two globals: "Linux" equals the record's
    // system, while "ppc" differs from its "x86_64".
    HostOpSysSelectionString = strdup("Linux");
    HostArchSelectionString = strdup("ppc");
    for (const Case &c : cases) {
        // This record lives on the stack and points at literals, so it must not be given to
        // free_gui_status_line().
        StatusLine r{};
        r.startd_state = const_cast<char *>(c.state);
        r.opsys = const_cast<char *>("Linux");
        r.arch = const_cast<char *>("x86_64");
        std::vector<int> kept;
        for (int code = 0; code <= 10; ++code)
            if (host_selected(&r, code, 0)) kept.push_back(code);
        std::vector<int> want = c.kept;
        want.push_back(9);  // the operating system matches, the architecture does not
        std::sort(want.begin(), want.end());
        EXPECT_EQ(kept, want) << c.state;
    }
    StatusLine *d = dummy_status_line("silent");
    for (int code = 0; code <= 10; ++code)
        EXPECT_EQ(host_selected(d, code, 1), code == 1 || code == 8) << code;
    EXPECT_STREQ(d->schedd_state, "Down");
    EXPECT_STREQ(d->arch, "(Unknown)");
    EXPECT_EQ(d->nfw, -1);
    free_gui_status_line(d);
}

TEST_F(Lists, DispatchOrderAndTheRunSort) {
    // Running, starting, pending, favoured idle, higher idle, lower idle,
    // not queued, deferred, completed, unexpanded.
    Proc *idle_low = proc("h", 1, 0, "a", 0);
    idle_low->q_sysprio = 10;
    Proc *idle_high = proc("h", 2, 0, "b", 0);
    idle_high->q_sysprio = 20;
    Proc *favoured = proc("h", 3, 0, "c", 0, 0x4);
    // The lowest priority of the three idle steps, so only flag 0x4 can bring this one to the
    // front of them.
    favoured->q_sysprio = 1;
    std::vector<Proc *> list = {proc("h", 9, 0, "u", 15),
                                idle_low,
                                proc("h", 8, 0, "d", 18),
                                proc("h", 4, 0, "r", 3),
                                idle_high,
                                proc("h", 5, 0, "s", 2),
                                favoured,
                                proc("h", 6, 0, "p", 1),
                                proc("h", 7, 0, "n", 19),
                                proc("h", 10, 0, "k", 8)};
    // Without a second comparator only the dispatch order counts. The job numbers identify the
    // records afterwards: 4, 5 and 6 are running, starting and pending, then come 3 (favoured), 2
    // (priority 20) and 1 (priority 10).
    run_sort(reinterpret_cast<void **>(list.data()), int(list.size()), job_compare[18], nullptr);
    std::vector<int> order;
    for (Proc *p : list) order.push_back(p->job_number);
    EXPECT_EQ(order, (std::vector<int>{4, 5, 6, 3, 2, 1, 7, 8, 10, 9}));
    // Several states share a rank, such as 3, 20 and 22 at the front. A state the ranking does not
    // know gets 99 and so goes to the end.
    struct Rank {
        int state, rank;
    } ranks[] = {{3, 0},  {20, 0}, {22, 0}, {2, 1},  {1, 2},  {0, 3},  {19, 4}, {13, 5},
                 {18, 6}, {17, 7}, {4, 8},  {14, 8}, {15, 9}, {16, 9}, {23, 99}};
    for (const Rank &r : ranks) EXPECT_EQ(dispatch_rank(r.state), r.rank) << r.state;

    // Class first, priority inside each class; a class seen once is left alone.
    std::vector<Proc *> steps;
    const struct {
        const char *cls;
        int prio;
    } given[] = {{"b", 30}, {"a", 50}, {"b", 10}, {"c", 5}, {"a", 20}, {"b", 20}};
    for (size_t i = 0; i < sizeof given / sizeof given[0]; ++i) {
        Proc *p = proc("h", int(i) + 1, 0, "0", 0);
        p->class_name = strdup(given[i].cls);
        p->user_priority = given[i].prio;
        steps.push_back(p);
    }
    // The first comparator orders by class, giving a a b b b c. The second then sorts only within
    // neighbours of equal class, in ascending priority: 50, 20 becomes a20, a50, and 30, 10, 20
    // becomes b10, b20, b30.
    run_sort(reinterpret_cast<void **>(steps.data()), int(steps.size()), job_compare[3], job_compare[5]);
    std::vector<std::string> got;
    for (Proc *p : steps) got.push_back(std::string(p->class_name) + std::to_string(p->user_priority));
    EXPECT_EQ(got, (std::vector<std::string>{"a20", "a50", "b10", "b20", "b30", "c5"}));
}

TEST_F(Lists, ComparatorTablesKnowTheirCodes) {
    std::vector<int> job_codes, machine_codes;
    // A null entry means that the code has no comparator. Anyone adding a sort key has to extend
    // these lists too; codes 6 and 7 must stay empty in the job table, since the next test uses
    // them as unknown keys.
    for (int c = 0; c < JOB_SORT_CODES; ++c)
        if (job_compare[c]) job_codes.push_back(c);
    for (int c = 0; c < MACHINE_SORT_CODES; ++c)
        if (machine_compare[c]) machine_codes.push_back(c);
    EXPECT_EQ(job_codes, (std::vector<int>{0, 1, 3, 4, 5, 8, 13, 17, 18}));
    EXPECT_EQ(machine_codes, (std::vector<int>{0, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15}));
    // Running machine: records without one first; the submitting machine
    // without regard to case.
    Proc *a = proc("Alpha", 1, 0, "0", 3), *b = proc("beta", 2, 0, "0", 3);
    b->run_machine = static_cast<RunMachine *>(calloc(1, sizeof(RunMachine)));
    b->run_machine->name = strdup("m1");
    // Comparators receive the addresses of the array elements, as with qsort, hence pointers to
    // the Proc pointers.
    EXPECT_LT(job_compare[13](&a, &b), 0);
    EXPECT_LT(job_compare[4](&a, &b), 0);
    StatusLine x{}, y{};
    // Names are compared by character with case ignored: "node" is equal in both, then '2' is
    // greater than '1'. Comparing case as well, or the numbers 2 and 10 by value, would give the
    // opposite sign.
    x.name = const_cast<char *>("NODE2");
    y.name = const_cast<char *>("node10");
    StatusLine *px = &x, *py = &y;
    EXPECT_GT(machine_compare[0](&px, &py), 0);
    EXPECT_GT(status_compare(&px, &py), 0);
}

TEST_F(Lists, AnUnknownSortCodeIsReportedAndTheLinesStillFollowTheRecords) {
    Proc *first = proc("h", 2, 0, "0", 0), *second = proc("h", 1, 0, "0", 3);
    first->owner = strdup("zed");
    second->owner = strdup("amy");
    Proc *records[3] = {first, second, nullptr};
    char *lines[3] = {nullptr, nullptr, nullptr};
    // The globals point at this test's local arrays, so they have to be reset before it returns.
    cmd_ProcList = records;
    cmd_ProcStrings = lines;
    cmd_Nprocs = 2;
    // An unknown primary key leaves the records in their order, but the text lines are still
    // built, so line i goes on describing record i. Secondary key 16 means no sort and brings no
    // message.
    cmdResortJobList(6, 16);
    EXPECT_EQ(said, "2539-072 Unrecognized job primary sort request: 6.\n");
    EXPECT_EQ(records[0], first);
    ASSERT_TRUE(lines[0] && lines[1]);
    EXPECT_EQ(std::string(lines[0]).substr(0, 5), "h.2.0");
    said.clear();
    // The unknown secondary key does not stop the primary sort: owner "amy" moves ahead of "zed",
    // and the lines are rebuilt in the new order.
    cmdResortJobList(0, 7);
    EXPECT_EQ(said, "2539-073 Unrecognized job secondary sort request: 7.\n");
    EXPECT_EQ(records[0], second);
    EXPECT_EQ(std::string(lines[0]).substr(0, 5), "h.1.0");
    free(lines[0]);
    free(lines[1]);
    cmd_ProcList = nullptr;
    cmd_ProcStrings = nullptr;
    cmd_Nprocs = 0;
}

TEST_F(Lists, ShowSortMessagesForTheKeys) {
    // Key 16 is a deliberate "no sort" and -1 is "none"; other codes without a name are shown with
    // their number.
    struct Case {
        int primary, secondary;
        const char *text;
    } jobs[] = {
        {0, 16, "Job Sort - Primary:  job owner\nJob Sort - Secondary:  no sort\n"},
        {16, -1, "Job Sort - no sort\nJob Sort - Secondary:  none\n"},
        {18, 5, "Job Sort - Primary:  dispatch order\nJob Sort - Secondary:  priority\n"},
        {6, 40, "Job Sort - Primary:  unknown 6\nJob Sort - Secondary:  unknown 40\n"},
    };
    for (const Case &c : jobs) {
        said.clear();
        job_show_sort(c.primary, c.secondary);
        EXPECT_EQ(said, c.text);
    }
    said.clear();
    // The text is compared exactly, including the blank before the last newline.
    machine_show_sort(16, 9);
    EXPECT_EQ(said, "Machine Sort - not sort\nMachine Sort - Secondary:  load average \n");
}

TEST_F(Lists, SelectionTextsBecomeTheQueryParameters) {
    JobSelectionParameters = 2;
    // Two blanks between the names must not produce an empty user, and the array ends with a null
    // pointer. Text made only of blanks returns 0, as there is nothing to select by.
    EXPECT_EQ(cmdParseQueryParms("alice  bob"), 1);
    EXPECT_EQ(QuParms.flags, 8);
    ASSERT_TRUE(QuParms.users);
    EXPECT_STREQ(QuParms.users[0], "alice");
    EXPECT_STREQ(QuParms.users[1], "bob");
    EXPECT_EQ(QuParms.users[2], nullptr);
    EXPECT_EQ(cmdParseQueryParms("   "), 0);
    // Text in parentheses is taken as a regular expression instead of a list of names, and the
    // flags become 1 rather than 8.
    EXPECT_EQ(cmdParseQueryParms("(^a)"), 1);
    EXPECT_EQ(QuParms.flags, 1);

    JobSelectionParameters = 12;
    EXPECT_EQ(cmdParseQueryParms("grpA grpB"), 1);
    // Plain names become one expression, each anchored at both ends so that grpA does not also
    // select grpAB. Text already in parentheses is used unchanged.
    EXPECT_STREQ(JobGroupCompareString, "(^grpA$|^grpB$)");
    EXPECT_EQ(cmdParseQueryParms("(g.*)"), 1);
    EXPECT_STREQ(JobGroupCompareString, "(g.*)");
    EXPECT_EQ(QuParms.flags, 1);

    // Job ids: a step name becomes its listed number; an unknown one
    // contributes nothing.
    Proc *p = proc("h", 12, 3, "first", 0);
    Proc *records[2] = {p, nullptr};
    cmd_ProcList = records;
    cmd_Nprocs = 1;
    // Each word leaves its result and one blank. The unknown step leaves the blank alone, which
    // explains the two blanks before h.13.0. The caller frees the returned string.
    char *c = convert_stepname("h.12.first h.12.nosuch h.13.0");
    EXPECT_STREQ(c, "h.12.3  h.13.0 ");
    free(c);
    JobSelectionParameters = 6;
    // Step names are converted on the way into the query, so "first" arrives as 3, while h.14,
    // which has no step, passes as it is.
    EXPECT_EQ(cmdParseQueryParms("h.12.first h.14"), 1);
    EXPECT_EQ(QuParms.flags, 4);
    ASSERT_TRUE(QuParms_procstring);
    EXPECT_STREQ(QuParms_procstring[0], "h.12.3");
    EXPECT_STREQ(QuParms_procstring[1], "h.14");
    said.clear();
    cmdShowQueryParms();
    EXPECT_EQ(said, "Show the following jobs:\n   h.12.3\n   h.14\n");
    // The only word is an unknown step, so nothing remains after conversion and the result is the
    // same 0 as for blank text.
    EXPECT_EQ(cmdParseQueryParms("h.12.nosuch"), 0);
    cmd_ProcList = nullptr;
    cmd_Nprocs = 0;

    JobSelectionParameters = 0;
    JobUserSelectionString = strdup("corvtest");
    said.clear();
    cmdShowQueryParms();
    EXPECT_EQ(said, "Show all running jobs owned by corvtest.\n");
    JobSelectionParameters = 9;
    cmdParseQueryParms(nullptr);
    EXPECT_EQ(QuParms.flags, 1);
}

TEST_F(Lists, RegularExpressionsAreExtendedAndReportTheirErrors) {
    // The result is 0 for a match and 1 for no match. The "x+y" rows show the extended syntax: an
    // escaped plus is a literal character, a bare one repeats the x and so matches "xxy".
    struct Case {
        const char *text, *expression;
        int rc;
    } cases[] = {{"node01", "(node0[1-3])", 0}, {"node04", "(node0[1-3])", 1}, {"alice", "(^a|^b)", 0},
                 {"carol", "(^a|^b)", 1},       {"x+y", "(x\\+y)", 0},         {"xxy", "(x+y)", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(regmatch(c.text, c.expression), c.rc) << c.text << " " << c.expression;
    said.clear();
    int rc = regmatch("a", "(a");
    // A bad expression returns neither 0 nor 1, so a caller can tell an error from a plain
    // mismatch.
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, 1);
    EXPECT_NE(said.find("2539-086 Problem with regular expression, regex.h error no. = "), std::string::npos)
        << said;
    said.clear();
    EXPECT_EQ(regcheck("(ok)"), 0);
    EXPECT_EQ(said, "");
    EXPECT_NE(regcheck("(a"), 0);
    // Searching backwards from position 0 makes this a test of the message's beginning; the
    // library's own wording after it is left open.
    EXPECT_EQ(said.rfind("2539-087 Problem with regular expression:\n\t", 0), 0u) << said;
    // Text a user types is matched, never run.
    EXPECT_EQ(regmatch("$(touch /tmp/x)", "(^\\$)"), 0);
}

TEST_F(Lists, JobAccessByType) {
    static char me[] = "corvtest";
    this_user.user_name = me;
    this_user.administrator = 0;
    // This record belongs to another user and is also in System Hold (0x8). Type 1 is refused over
    // the owner and type 2 over the hold, so each message shows which check was made.
    Proc *mine = proc("h", 4, 1, "0", 0), *held = proc("h", 5, 2, "0", 0, 0x8);
    mine->owner = strdup("corvtest");
    held->owner = strdup("other");
    // A null record is refused with its own message. Type 4 is refused without a message even to
    // the owner, so a caller cannot rely on text appearing with each refusal.
    struct Case {
        Proc *record;
        int type, allowed;
        const char *message;
    } cases[] = {{nullptr, 1, 0, "2539-051 Access to this job is denied.\n"},
                 {mine, 1, 1, ""},
                 {held, 1, 0, "2539-052 You do not own Job 5.2.  Access to this job denied.\n"},
                 {mine, 2, 1, ""},
                 {held, 2, 0, "2539-053 Job 5.2: in System Hold.  Access to this job denied.\n"},
                 {mine, 4, 0, ""},
                 {mine, 16, 1, ""}};
    for (const Case &c : cases) {
        said.clear();
        EXPECT_EQ(cmdJobAccess(c.record, c.type), c.allowed) << c.type;
        EXPECT_EQ(said, c.message);
    }
    // An administrator passes both the owner check and the hold check on the same record.
    this_user.administrator = 1;
    EXPECT_EQ(cmdJobAccess(held, 1), 1);
    EXPECT_EQ(cmdJobAccess(held, 2), 1);
    this_user.administrator = 0;
    this_user.user_name = nullptr;
}

TEST_F(Lists, DefaultGroupsAndTheLaunchCommand) {
    struct passwd *pw = getpwuid(getuid());
    ASSERT_TRUE(pw);
    struct group *gr = getgrgid(pw->pw_gid);
    ASSERT_TRUE(gr);
    // Copied at once, because getgrgid() returns storage that a later group lookup may overwrite.
    std::string primary = gr->gr_name;
    // The special name is recognised in any case and gives the user's primary group; other names
    // come back as they are. Both results are heap strings that the caller frees.
    for (const char *spelling : {"Unix_Group", "unix_group", "UNIX_GROUP"}) {
        char *g = group_default_of(spelling, pw->pw_name);
        ASSERT_TRUE(g) << spelling;
        EXPECT_EQ(primary, g);
        free(g);
    }
    char *g = group_default_of("grpA", pw->pw_name);
    EXPECT_STREQ(g, "grpA");
    free(g);
    EXPECT_EQ(group_default_of("Unix_Group", "no-such-user-here"), nullptr);

    // Each word of the arguments is put in single quotes, so the semicolon in "a;b" reaches the
    // program as text and does not end the shell command.
    snprintf(launch_args, sizeof launch_args, "%s", "-debug -logfile a;b ");
    xcorv_build = XCORV_FULL;
    // The second argument is the window's number and shifts it by 100 across and 25 down each
    // time: from x 10 and y 50, number 1 opens at +110+51 and number 2 at +210+76.
    EXPECT_EQ(launch_command("C2", 1, 10, 50, 740, 800),
              "xcorv -X 'C2' '-debug' '-logfile' 'a;b' -geometry 740x800+110+51 &");
    EXPECT_EQ(launch_command("C3", 2, 10, 50, 740, 800),
              "xcorv -X 'C3' '-debug' '-logfile' 'a;b' -geometry 740x800+210+76 &");
    launch_args[0] = 0;
}

TEST_F(Lists, ClassesOfAMachineForDrainAndResume) {
    CvMachine *m = new CvMachine(string("node1"));
    // The machine is reference counted: this hold keeps it alive until rel_ref() at the end, so
    // the test never deletes it directly.
    m->get_ref("test");
    char **list = nullptr;
    int count = 0, capacity = 0;
    EXPECT_EQ(xq_GetClasses(m, "node1", 115, &list, &count, &capacity), 4) << "no run policy";
    CvRunpolicy *policy = new CvRunpolicy();
    m->set_runpolicy(policy);
    EXPECT_EQ(xq_GetClasses(m, "node1", 115, &list, &count, &capacity), 4) << "no classes";
    const struct {
        const char *name;
        int flags;
    } classes[] = {{"short", 0},
                   {"long", CvRunclass::FLAG_DRAINED},
                   {"night", CvRunclass::FLAG_DRAINING},
                   {"big", CvRunclass::FLAG_CLOSED}};
    for (const auto &c : classes) policy->runclasses.push_back(CvRunclass(string(c.name), 2, 0, c.flags));
    for (int i = 0; i < 6; ++i)  // more than one growth step of ten
        policy->runclasses.push_back(CvRunclass(string(("c" + std::to_string(i)).c_str()), 1, 0, 0));
    ASSERT_EQ(xq_GetClasses(m, "node1", 115, &list, &count, &capacity), 0);
    // The second call appends to the same list without removing duplicates. Eight of the ten
    // classes can be drained, all but the drained and the draining one, so two calls give 16
    // entries and pass a capacity of ten. A closed class such as "big" still counts.
    ASSERT_EQ(xq_GetClasses(m, "node1", 115, &list, &count, &capacity), 0);  // a second machine's the same
    std::vector<std::string> drain;
    for (int i = 0; i < count; ++i) drain.push_back(list[i]);
    EXPECT_EQ(count, 16);
    EXPECT_EQ(drain[0], "short");
    EXPECT_EQ(drain[1], "big");
    // The terminator is not included in count but must be there, and it has to move along when the
    // list grows.
    EXPECT_EQ(list[count], nullptr);
    free_strings(list);
    list = nullptr;
    // The pointer and both numbers describe one array and must be reset together; an old capacity
    // with a null list would claim room that no longer exists.
    count = capacity = 0;
    // Code 116 asks for the opposite set: only classes already drained or still draining can be
    // resumed.
    ASSERT_EQ(xq_GetClasses(m, "node1", 116, &list, &count, &capacity), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(list[0], "long");
    EXPECT_STREQ(list[1], "night");
    free_strings(list);
    m->rel_ref("test");
}

}  // namespace
