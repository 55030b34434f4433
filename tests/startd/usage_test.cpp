// The execution daemon's usage measurement: stat lines parsed, process
// tables walked over a /proc of the test's own making (and over the real
// one), a starter's tree summed, CPU times scaled, job CPU limits counted
// and the final usage of a dying step chosen.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cvapi/model/CvLimit.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/threads/Event.h"
#include "cvapi/threads/Timer.h"
#include "startd/tx/StartdTransactions.h"
#include "cvapi/model/Status.h"
#include "startd/step/StartdStep.h"
#include "startd/usage/CpuScale.h"
#include "startd/usage/ProcessTable.h"

namespace {

// Owns a fresh directory under /tmp for as long as the object lives; everything written below it
// goes when the object does, so each test starts from an empty tree.
struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/cvusageXXXXXX";
        // mkdtemp replaces the six X's in place, so the template has to be a writable array. The
        // assignment copies the finished name before t goes out of scope.
        path = mkdtemp(t);
    }
    ~TempDir() {
        // The result is looked at and then dropped, so a removal that fails does not fail the test
        // that used the directory.
        if (std::system(("rm -rf " + path).c_str()) != 0) {
        }
    }
};

// A stat line of 52 items (as Linux writes them), with the given fields.
std::string stat_line(int pid, const std::string &comm, char state, int ppid, long utime, long stime,
                      long cutime, long cstime) {
    // Items 0 to 3, counted from 0 as in the comments below. The name goes in raw between its
    // parentheses, so blanks and parentheses inside it reach the parser as they would from the
    // kernel.
    std::string s = std::to_string(pid) + " (" + comm + ") " + state + " " + std::to_string(ppid);
    // items 4..12
    s += " 1 1 0 -1 4194560 7 0 5 0";
    // Items 13 to 16, all in clock ticks. The constants before them matter too: item 9 is the 7
    // and item 11 the 5 that the parser test expects as minflt and majflt.
    s += " " + std::to_string(utime) + " " + std::to_string(stime) + " " + std::to_string(cutime) + " " +
         std::to_string(cstime);
    // items 17..51
    for (int i = 17; i <= 51; ++i) s += i == 35 ? " 3" : i == 21 ? " 8765432" : " 0";
    // The padding above puts 3 at item 35 (nswap) and 8765432 at item 21 (starttime). Moving
    // either, or changing the number of items, breaks the parser test and the short-line test,
    // which cuts from 52.
    return s + "\n";
}

// A /proc of the test's making: one directory with a stat file per process.
struct FakeProc {
    // The process directories live inside this one, so they vanish with the FakeProc; a
    // ProcessTable has to walk before that.
    TempDir dir;
    void add(int pid, const std::string &line) {
        const std::string d = dir.path + "/" + std::to_string(pid);
        mkdir(d.c_str(), 0755);
        // The temporary stream is closed at the end of the statement, so the line is completely on
        // disk before a walk can read it.
        std::ofstream(d + "/stat") << line;
    }
    // Short form for a sleeping process named after its pid, such as "p101". Times are clock
    // ticks; tests that only care about the tree leave them at 0.
    void add(int pid, int ppid, long utime = 0, long stime = 0, long cutime = 0, long cstime = 0) {
        add(pid, stat_line(pid, "p" + std::to_string(pid), 'S', ppid, utime, stime, cutime, cstime));
    }
};

// Each name is wrapped in the same numbers, so a field that differs between rows can only come
// from miscounting the items after the name.
TEST(ProcessTableStat, ItemsAreCountedFromTheLastParenthesis) {
    // With "x) 9 9 (y" the line begins "4242 (x) 9 9 (y) R 17". A parser that stopped at the first
    // closing parenthesis would take 9 for the state and 9 for the parent; only the last one leads
    // to R and 17.
    struct Case {
        const char *comm;
    } cases[] = {{"sleep"}, {"a b c"}, {"x) 9 9 (y"}, {") ) )"}, {"sixteen_chars_xx"}};
    for (const Case &c : cases) {
        _ProcInfo p;
        ProcessTable::setFieldsFromStat(p, stat_line(4242, c.comm, 'R', 17, 900, 80, 7, 6).c_str());
        EXPECT_EQ(p.pid, 4242) << c.comm;
        EXPECT_EQ(p.ppid, 17) << c.comm;
        EXPECT_EQ(p.state, 'R') << c.comm;
        EXPECT_EQ(p.utime, 900) << c.comm;
        EXPECT_EQ(p.stime, 80) << c.comm;
        EXPECT_EQ(p.cutime, 7) << c.comm;
        EXPECT_EQ(p.cstime, 6) << c.comm;
        EXPECT_EQ(p.minflt, 7u) << c.comm;
        EXPECT_EQ(p.majflt, 5u) << c.comm;
        EXPECT_EQ(p.nswap, 3u) << c.comm;
        EXPECT_EQ(p.starttime, 8765432u) << c.comm;
        // The longest name in the table has exactly 16 characters, so substr cuts nothing here and
        // a parser that kept only 15 would fail.
        EXPECT_EQ(std::string(p.comm), std::string(c.comm).substr(0, 16)) << c.comm;
    }
}

// Separates the two outcomes of a bad entry: a stat line with too few items, or a directory that
// cannot be read, fails the walk with 0, while a process without a stat file is merely skipped and
// the walk still answers 1.
TEST(ProcessTableWalk, ShortLinesUnreadableProcAndVanishedProcesses) {
    {
        // 40 items: the whole walk fails.
        FakeProc proc;
        proc.add(10, 1);
        std::string line = stat_line(11, "short", 'S', 1, 0, 0, 0, 0);
        // Each pass cuts from the last blank to the end, which drops one item; the first pass
        // takes the newline along as well. 52 less 12 leaves 40, and the newline is put back when
        // the line is added.
        for (int i = 0; i < 12; ++i) line.erase(line.rfind(' '));
        proc.add(11, line + "\n");
        ProcessTable t(proc.dir.path.c_str());
        // Process 10 has a complete line, yet it does not save the walk: one short line is enough
        // for 0.
        EXPECT_EQ(t.walk_tree(), 0);
    }
    {
        ProcessTable t("/nonexistent/proc");
        EXPECT_EQ(t.walk_tree(), 0);
    }
    {
        // A process directory whose stat is gone (it ended after the
        // directory was read) is left out, and a name not of a process.
        FakeProc proc;
        proc.add(10, 1);
        mkdir((proc.dir.path + "/12").c_str(), 0755);
        mkdir((proc.dir.path + "/self").c_str(), 0755);
        ProcessTable t(proc.dir.path.c_str());
        ASSERT_EQ(t.walk_tree(), 1);
        // Only process 10 counts: 12 has no stat file and "self" is not a number.
        EXPECT_EQ(t.numProcs(), 1);
    }
}

// Pins the sizes after a walk for three process counts. The table ends larger than the number of
// processes in each row (301 for 300, 1025 for 1024), and the records pass 1024 only in the last
// row.
TEST(ProcessTableWalk, EntriesAndRecordsAreSizedToTheProcesses) {
    struct Case {
        int procs;
        int table_after;
        int info_after;
    } cases[] = {{300, 301, 1024}, {600, 1024, 1024}, {1024, 1025, 1123}};
    for (const Case &c : cases) {
        FakeProc proc;
        for (int i = 0; i < c.procs; ++i) proc.add(1000 + i, 1);
        ProcessTable t(proc.dir.path.c_str());
        ASSERT_EQ(t.walk_tree(), 1) << c.procs;
        EXPECT_EQ(t.numProcs(), c.procs);
        EXPECT_EQ(t.tableSize(), c.table_after) << c.procs;
        EXPECT_EQ(t.infoSize(), c.info_after) << c.procs;
        // The range from begin to end covers the filled entries, not the capacity: 300 processes
        // give 300 here although tableSize is 301.
        EXPECT_EQ(t.end() - t.begin(), c.procs);
    }
}

TEST(ProcessTableWalk, ChildPidsStopAtTheCallersRoom) {
    FakeProc proc;
    proc.add(50, 1);
    for (int i = 0; i < 6; ++i) proc.add(60 + i, 50);
    ProcessTable t(proc.dir.path.c_str());
    ASSERT_EQ(t.walk_tree(), 1);
    int out[6] = {0};
    // Exactly as many children as places still succeeds: 60 to 65 fill all six.
    EXPECT_EQ(t.get_child_pids(50, 6, out), 6);
    // Too little room answers 0, not a partial count of 5. The next line gets the same 0 for a
    // process without children, so a caller cannot tell the two apart by the result.
    EXPECT_EQ(t.get_child_pids(50, 5, out), 0) << "a sixth child does not fit";
    EXPECT_EQ(t.get_child_pids(61, 5, out), 0);
}

TEST(ProcessTableUsage, AStartersTreeIsSummedBreadthFirst) {
    // Ticks per second, so that 3 * T below reads as three seconds whatever the clock rate is.
    const long T = CV_CLK_TCK;
    // The factor is shared state that outlasts a test. With 1 the sums below are plain seconds; a
    // later test sets 2 and puts 1 back.
    cv_set_machine_factor(1.0f);
    FakeProc proc;
    // The starter 100 (its own 3 s user; its reaped children 2 s user, 1 s
    // system), its task 101 (5 s user, 1 s system, reaped 1 s user), the
    // task's child 102 (4 s user), a zombie 103 under the starter, and a
    // process 200 of another tree.
    proc.add(100, 1, 3 * T, 0, 2 * T, T);
    proc.add(101, 100, 5 * T, T, T, 0);
    proc.add(102, 101, 4 * T + T / 2, 0, 0, 0);
    // Written through the full-line form because the short one always gives state S. The zombie's
    // second of user time still has to reach the job's sum.
    proc.add(103, stat_line(103, "gone", 'Z', 100, T, 0, 0, 0));
    proc.add(200, 1, 100 * T, 0, 0, 0);
    ProcessTable t(proc.dir.path.c_str());
    ASSERT_EQ(t.walk_tree(), 1);
    ProcessTableEntry *starter = nullptr;
    for (ProcessTableEntry *e = t.begin(); e != t.end(); ++e) {
        if (e->pid == 100) starter = e;
        if (e->pid == 103) {
            // A zombie keeps its entry in the table, but its own name "gone" is replaced by this
            // marker.
            EXPECT_STREQ(e->name, "*zombie*");
        }
    }
    ASSERT_NE(starter, nullptr);
    Rusage s, j;
    s.zero();
    j.zero();
    // Splits the tree in two: the starter's own times go to s, while the times of its reaped
    // children and of all its descendants go to j. Process 200 hangs under pid 1, so its 100 s
    // must show in neither.
    t.collect_job_usage(starter, &s, &j);
    t.freeNodes();
    EXPECT_EQ(s.utime_sec, 3);
    EXPECT_EQ(s.stime_sec, 0);
    // 2 (reaped by the starter) + 5 + 1 (101) + 4.5 (102) + 1 (the zombie)
    EXPECT_EQ(j.utime_sec, 13);
    EXPECT_EQ(j.utime_usec, 500000);
    // One second reaped by the starter plus one of task 101 itself.
    EXPECT_EQ(j.stime_sec, 2);
    int kids[4];
    // Direct children only: 101 and the zombie 103. Process 102 is a grandchild and is not
    // counted.
    EXPECT_EQ(t.get_child_pids(100, 4, kids), 2) << "the entries stay after freeNodes";
}

TEST(ProcessTableUsage, TheRealProcShowsThisProcessAndItsChild) {
    // The child only waits for a signal, so it is certain to be there while the table is walked.
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    ProcessTable t;
    ASSERT_EQ(t.walk_tree(), 1);
    int kids[64];
    const int n = t.get_child_pids(getpid(), 64, kids);
    // The child is killed and reaped before the checks; its pid stays in kids, which was filled
    // from the walk above.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_GE(t.numProcs(), 2);
    // Only the first n places hold pids; the rest of kids is uninitialised and must stay out of
    // the search.
    EXPECT_NE(std::find(kids, kids + n, child), kids + n);
}

TEST(CpuScale, TimesAndLimitsByTheFactor) {
    struct Tv {
        float factor;
        int64_t sec, usec, want_sec, want_usec;
    } tvs[] = {
        {1.5f, 10, 800000, 16, 200000},
        {1.0f, 10, 999999, 10, 999999},
        {2.0f, 1, 500000, 3, 0},                   // exactly a second of microseconds is carried
        {3.0f, 0, 999999, 2, 999997},              // more than one second carried
        {2.0f, 3000000000LL, 0, 6000000000LL, 0},  // seconds past 32 bits
    };
    for (const Tv &c : tvs) {
        timeval64 tv{c.sec, c.usec};
        cv_cpuscale_timeval(&tv, c.factor);
        EXPECT_EQ(tv.tv_sec, c.want_sec) << c.factor << " " << c.sec;
        EXPECT_EQ(tv.tv_usec, c.want_usec) << c.factor << " " << c.sec;
    }
    // A limit of -1 and the largest int pass through unchanged. 2000000000 doubled would overflow
    // and becomes 2147483647, and 7 at 0.5 is 3.5, cut to 3.
    struct Lim {
        int v;
        float factor;
        int want;
    } lims[] = {{100, 1.5f, 150},
                {2147483647, 2.0f, 2147483647},
                {-1, 2.0f, -1},
                {2000000000, 2.0f, 2147483647},
                {7, 0.5f, 3}};
    for (const Lim &c : lims) EXPECT_EQ(cv_limits_unfactor(c.v, c.factor), c.want) << c.v;
    rusage64 r{};
    r.ru_utime = {10, 800000};
    r.ru_stime = {2, 0};
    r.ru_minflt = 9;
    cv_cpuscale_rusage(&r, 1.5f);
    EXPECT_EQ(r.ru_utime.tv_sec, 16);
    EXPECT_EQ(r.ru_stime.tv_sec, 3);
    EXPECT_EQ(r.ru_minflt, 9) << "counters are not scaled";
    // A null record has to be accepted; there is nothing to compare, the test passes by getting
    // past the call.
    cv_cpuscale_rusage(nullptr, 1.5f);
}

TEST(JobLimits, CpuUsedAndLimitsThatFireOnce) {
    Rusage u;
    u.zero();
    u.utime_sec = 399;
    u.utime_usec = 600000;
    u.stime_usec = 500000;
    // User and system time are added before the fraction is dropped: 399.6 + 0.5 is 400.1, so 400.
    // Adding whole seconds alone would give 399.
    EXPECT_EQ(StartdStep::jobCpuUsed(u), 400);
    u.ckpt_cpu = 30;
    EXPECT_EQ(StartdStep::jobCpuUsed(u), 430) << "checkpointed seconds count";

    // Carries what has fired from one call to the next, which is why the order of the calls below
    // matters; setting it to 0 starts a new step's history.
    int flags = 0;
    // The arguments are seconds used, hard limit and soft limit. The answer is a sum of bits, 1
    // for the hard limit and 2 for the soft one, so 3 means both.
    EXPECT_EQ(StartdStep::limitsToFire(299, 400, 300, flags), 0);
    EXPECT_EQ(StartdStep::limitsToFire(350, 400, 300, flags), 2) << "only the soft limit";
    EXPECT_EQ(StartdStep::limitsToFire(360, 400, 300, flags), 0) << "the soft limit fires once";
    // Use equal to the limit already fires; it need not be exceeded.
    EXPECT_EQ(StartdStep::limitsToFire(400, 400, 300, flags), 1) << "then the hard one";
    EXPECT_EQ(StartdStep::limitsToFire(999, 400, 300, flags), 0);
    flags = 0;
    EXPECT_EQ(StartdStep::limitsToFire(500, 400, 300, flags), 3) << "both in one cycle";
    // -1, 0 and INT64_MAX mean no limit, so 5 used seconds never fire them. INT64_MAX - 1 is a
    // real limit that 5 does not reach, and the check after the loop reaches it.
    struct NotLimits {
        int64_t v;
        int fires;
    } vals[] = {{-1, 0}, {0, 0}, {INT64_MAX, 0}, {1, 1}, {INT64_MAX - 1, 0}};
    for (const NotLimits &c : vals) {
        flags = 0;
        EXPECT_EQ(StartdStep::limitsToFire(5, c.v, -1, flags), c.fires) << c.v;
    }
    flags = 0;
    EXPECT_EQ(StartdStep::limitsToFire(INT64_MAX - 1, INT64_MAX - 1, -1, flags), 1) << "2^63 - 2 is a limit";
}

TEST(JobLimits, PerTaskLimitsScaleWithTheTasks) {
    Job job;
    StartdStep *step = new StartdStep(0);
    job.addStep(step);
    // Unlimited values (-1 and INT64_MAX) are not multiplied, and 0 stays 0. Three times half of
    // INT64_MAX no longer fits 64 bits and is held at INT64_MAX instead of wrapping to a negative
    // limit.
    struct Case {
        int tasks;
        int64_t limit, want;
    } cases[] = {
        {4, 100, 400}, {1, 100, 100}, {4, -1, -1}, {4, INT64_MAX, INT64_MAX}, {3, INT64_MAX / 2, INT64_MAX},
        {2, 0, 0}};
    for (const Case &c : cases) {
        step->taskCount = c.tasks;
        EXPECT_EQ(step->limitsFactor(c.limit), c.want) << c.tasks << " x " << c.limit;
    }
}

// A step of a job of its own, with a dispatch usage.
struct UsageStep {
    Job job;
    StartdStep *step = new StartdStep(0);
    UsageStep() {
        job.addStep(step);
        step->dispatchUsage = new DispatchUsage();
        step->dispatchUsage->get_ref("test");
    }
};

// The dying step's usage: the pair (job, starter) with the largest job
// user time among the snapshot, the current usage and the starter's report.
TEST(StepUsage, TheBestPairIsNeverMixed) {
    // The second row differs only in the fraction (100.5 s against 100.2 s), so comparing whole
    // seconds would wrongly keep the current pair. The last row needs the report compared with the
    // winner so far, not just with the current usage.
    struct Case {
        const char *what;
        int64_t saved, current, reported;  // job user time, microseconds
        int has_saved;
        char winner;  // 's', 'c', 'r'
    } cases[] = {
        {"snapshot 100 s against current 40 s", 100000000, 40000000, 0, 1, 's'},
        {"report 100.5 s against current 100.2 s", 0, 100200000, 100500000, 0, 'r'},
        {"equal times keep the current pair", 0, 50000000, 50000000, 0, 'c'},
        {"no snapshot, an older report", 0, 50000000, 10000000, 0, 'c'},
        {"report beats the snapshot that beat current", 70000000, 10000000, 80000000, 1, 'r'},
    };
    for (const Case &c : cases) {
        UsageStep u;
        StartdStep *step = u.step;
        // Writes the compared time as seconds and microseconds and marks both halves of a pair
        // with the same tag in stime_sec: 1 saved, 2 current, 3 reported. The tag shows afterwards
        // where each half came from.
        auto fill = [](Rusage &job_u, Rusage &starter_u, int64_t us, int tag) {
            job_u.zero();
            starter_u.zero();
            job_u.utime_sec = us / 1000000;
            job_u.utime_usec = us % 1000000;
            job_u.stime_sec = tag;
            starter_u.stime_sec = tag;
        };
        fill(step->dispatchUsage->jobUsage(), step->dispatchUsage->starterUsage(), c.current, 2);
        if (c.has_saved) {
            step->savedUsage = new DispatchUsage();
            fill(step->savedUsage->jobUsage(), step->savedUsage->starterUsage(), c.saved, 1);
        }
        // The starter's report lies in two records of the step: usageRecord2 is the job's half,
        // usageRecord3 the starter's.
        fill(step->usageRecord2, step->usageRecord3, c.reported, 3);
        step->set_best_usage();
        const int want = c.winner == 's' ? 1 : c.winner == 'c' ? 2 : 3;
        // The result is read from dispatchUsage, whichever pair won: the winner is put there and
        // the other sources are not consulted again.
        EXPECT_EQ(step->dispatchUsage->jobUsage().stime_sec, want) << c.what;
        EXPECT_EQ(step->dispatchUsage->starterUsage().stime_sec, want)
            << c.what << ": the pair is kept whole";
    }
}

TEST(StepUsage, TheFinalEventIsNamedAfterTheState) {
    // States 14 and 8 have no word of their own here, so the event gets the number as its name.
    struct Case {
        int state;
        const char *name;
    } cases[] = {{11, "completed"}, {12, "rejected"}, {13, "removed"}, {15, "vacated"}, {14, "14"}, {8, "8"}};
    for (const Case &c : cases) {
        UsageStep u;
        StartdStep *step = u.step;
        step->status = new Status();
        step->status->state(c.state);
        step->last_acct_event();
        UiLink<EventUsage> *cur = nullptr;
        EventUsage *e = step->dispatchUsage->firstEvent(cur);
        ASSERT_NE(e, nullptr) << c.state;
        EXPECT_EQ(std::string(e->name.chars()), c.name);
        EXPECT_EQ(e->kind, 1);
    }
}

// The first argument decides whether an event is kept. With 0 the job's usage is stored and no
// event added; with 1 an event is added under the given name, even when both usage records are
// null.
TEST(StepUsage, APlainRefreshKeepsNoEvent) {
    DispatchUsage u;
    Rusage job;
    job.zero();
    job.utime_sec = 7;
    u.update_usage(0, nullptr, nullptr, &job);
    EXPECT_EQ(u.eventCount(), 0);
    EXPECT_EQ(u.jobUsage().utime_sec, 7);
    u.update_usage(1, "checkpoint_start", nullptr, nullptr);
    EXPECT_EQ(u.eventCount(), 1);
}

// A starter's final report on a machine of speed 2: the CPU seconds it
// measured count double, in the step's copies and in the status that goes
// on to the job queue daemon; a status that is not final is left alone.
TEST(StepUsage, AFinalReportIsScaledByTheMachinesSpeed) {
    struct Case {
        int state;
        int64_t job_user_sec, job_user_usec;  // expected after the report
    } cases[] = {{Status::COMPLETED, 21, 200000}, {Status::RUNNING, 10, 600000}};
    for (const Case &c : cases) {
        cv_set_machine_factor(2.0f);
        UsageStep u;
        StartdStep *step = u.step;
        step->status = new Status();
        step->status->state(c.state);
        // References into the status itself, so the checks after the report see whether it was
        // scaled in place.
        Rusage &job = step->status->jobRusage();
        Rusage &starter = step->status->starterRusage();
        job.zero();
        starter.zero();
        job.utime_sec = 10;
        job.utime_usec = 600000;
        job.stime_sec = 1;
        starter.stime_usec = 300000;
        step->receive_status();
        // Put back before the checks, since the factor is shared and would double the times of
        // whatever runs next.
        cv_set_machine_factor(1.0f);
        // 10.6 s doubled is 21.2 s, with the carry from 1200000 microseconds. The running step
        // keeps 10.6 s, so an interim status is not scaled.
        EXPECT_EQ(job.utime_sec, c.job_user_sec) << c.state;
        EXPECT_EQ(job.utime_usec, c.job_user_usec) << c.state;
        if (c.state == Status::COMPLETED) {
            EXPECT_EQ(job.stime_sec, 2);
            EXPECT_EQ(starter.stime_usec, 600000);
            EXPECT_EQ(step->usageRecord2.utime_sec, 21);
            EXPECT_EQ(step->usageRecord2.utime_usec, 200000);
            EXPECT_EQ(step->usageRecord3.stime_usec, 600000);
        }
    }
}

// A change of the wall-clock limits: both limits stored (saturated to 32
// bits), a running timer moved, an expired one left alone.
TEST(WallClock, ChangesMoveTheLimitsAndTheirTimers) {
    // Limits are in seconds, timers in milliseconds: 600 s plus 300 s moves a timer of 600000 ms
    // to just under 900000. The lower bounds leave 50 s of slack for a slow machine. In the
    // soft-only row the hard timer must not move.
    struct Case {
        const char *what;
        int64_t hard, soft;
        long timer_ms;  // the hard timer's time left (0: none)
        int64_t inc;
        int inc_hard, inc_soft;
        int64_t want_hard, want_soft;
        long min_left_ms, max_left_ms;
    } cases[] = {
        {"hard 600 plus 300", 600, 300, 600000, 300, 1, 0, 900, 300, 850000, 900000},
        {"soft only", 600, 300, 600000, 60, 0, 1, 600, 360, 550000, 600000},
        {"an expired timer is left alone, the limit is stored", 600, -1, 500, 300, 1, 1, 900, 299, -1, 600},
        {"shortened", 600, -1, 600000, -200, 1, 0, 400, -1, 350000, 400000},
        {"saturated", 2000000000, -1, 0, 2000000000, 1, 0, 2147483647, -1, 0, 0},
    };
    for (const Case &c : cases) {
        Job job;
        StartdStep *step = new StartdStep(0);
        job.addStep(step);
        step->set_stepType(0);
        step->stepVars()->_wall_clock_limit.set_hard(c.hard);
        step->stepVars()->_wall_clock_limit.set_soft(c.soft);
        Timer *t = nullptr;
        Event *ev = nullptr;
        if (c.timer_ms > 0) {
            t = new Timer();
            ev = new Event();
            t->enable(c.timer_ms, ev);
            // Sleeps past the 500 ms timer so that it has expired before the change; the long
            // timers are still running at that point.
            if (c.timer_ms < 1000) usleep(700000);
            step->hardWallTimer = t;
        }
        step->adjustWallClock(c.inc, c.inc_hard, c.inc_soft);
        EXPECT_EQ(step->stepVars()->_wall_clock_limit.hard(), c.want_hard) << c.what;
        EXPECT_EQ(step->stepVars()->_wall_clock_limit.soft(), c.want_soft) << c.what;
        if (t != nullptr) {
            EXPECT_GE(t->remaining_ms(), c.min_left_ms) << c.what;
            EXPECT_LE(t->remaining_ms(), c.max_left_ms) << c.what;
            // Taken off the step before it is deleted, so the step is not left pointing at a dead
            // timer. The timer is cancelled and deleted before the event, which it was enabled
            // with.
            step->hardWallTimer = nullptr;
            t->cancel();
            delete t;
            delete ev;
        }
    }
}

// A running step's update is given up at its first failure. A final one is tried again up to and
// including kFinalRetries failures, and one more ends it.
TEST(Accounting, OnlyTheFinalUpdateIsSentAgain) {
    struct Case {
        int state;
        int failures;
        int again;
    } cases[] = {{Status::RUNNING, 1, 0},
                 {Status::COMPLETED, 1, 1},
                 {Status::REMOVED, AcctUpdateCommand::kFinalRetries, 1},
                 {Status::COMPLETED, AcctUpdateCommand::kFinalRetries + 1, 0}};
    for (const Case &c : cases) {
        Status *st = new Status();
        st->state(c.state);
        AcctUpdateCommand tx(string("h.1.0"), st);
        EXPECT_EQ(tx.reInit(c.failures) == OutboundTransAction::REINIT_AGAIN, c.again == 1)
            << c.state << " after " << c.failures;
    }
}

}  // namespace
