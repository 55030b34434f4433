// The step status record and its usage records on the wire, and the step's
// status and usage files: records kept by number, cut or damaged records,
// writers in several processes, compaction, names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/file.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cvapi/files/StatusFile.h"
#include "cvapi/files/UsageFile.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/Step.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/threads/Thread.h"

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/cvstatusXXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { std::system(("rm -rf " + path).c_str()); }
};

off_t file_size(const std::string &p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// Encodes an object the way transactions do and decodes it into `into`.
bool round_trip(Context &from, Context &into) {
    CvMemStream s;
    if (!from.route(s)) return false;
    s.decode();
    Element *target = &into;
    return Element::route_decode(s, target) != 0;
}

void fill_status(Status &st) {
    st.state(Status::RUNNING);
    st.set_prevState(Status::READY);
    st.exitStatus(256);
    st.startTime(1700000000);
    st.set_unprocessed(1);
    st.set_smtState(2);
    st.set_energy(1.5, 0.25);
    st.setMessage("first", Status::MSG_INFO);
    st.setMessage("broken", Status::MSG_ERROR);
    st.starterRusage().utime_sec = 3;
    st.starterRusage().nvcsw = 1LL << 40;
    st.jobRusage().stime_usec = 999999;
    st.jobRusage().ckpt_cpu = 12;
}

TEST(StatusTest, StateCodesAndNames) {
    struct Case {
        int code;
        int terminated;
        const char *name;
    } cases[] = {{0, 1, "IDLE"},       {1, 0, "PENDING"},    {2, 0, "READY"},    {3, 0, "SOME_RUNNING"},
                 {4, 0, "RUNNING"},    {5, 0, "SUSPENDED"},  {6, 1, nullptr},    {10, 1, nullptr},
                 {11, 1, "COMPLETED"}, {12, 1, "REJECTED"},  {13, 1, "REMOVED"}, {15, 1, "VACATED"},
                 {17, 1, "NONE"},      {18, 0, "PREEMPTED"}, {19, 0, nullptr},   {20, 0, nullptr},
                 {21, 1, "UNKNOWN"},   {-1, 1, "UNKNOWN"}};
    for (const Case &c : cases) {
        EXPECT_EQ(Status::isTerminated(c.code), c.terminated) << c.code;
        if (c.name != nullptr) {
            EXPECT_STREQ(Status::stateName(c.code), c.name) << c.code;
        }
    }
}

TEST(StatusTest, TravelsWithEveryContent) {
    Status from;
    fill_status(from);
    DispatchUsage *u = new DispatchUsage();
    u->starterUsage().maxrss = 4096;
    u->update_usage(1, "started", nullptr, nullptr);
    from.dispatchUsage(u);

    Status to;
    ASSERT_TRUE(round_trip(from, to));
    EXPECT_EQ(to.state(), Status::RUNNING);
    EXPECT_EQ(to.prevState(), Status::READY);
    EXPECT_EQ(to.exitStatus(), 256);
    EXPECT_EQ(to.startTime(), 1700000000);
    EXPECT_EQ(to.unprocessed(), 1);
    EXPECT_EQ(to.smtState(), 2);
    EXPECT_DOUBLE_EQ(to.energy(), 1.5);
    EXPECT_DOUBLE_EQ(to.energySaving(), 0.25);
    ASSERT_EQ(to.messageCount(), 2);
    EXPECT_STREQ(to.message(1).chars(), "broken");
    EXPECT_EQ(to.messageLevel(1), Status::MSG_ERROR);
    EXPECT_EQ(to.messageLevel(), Status::MSG_ERROR);
    EXPECT_EQ(to.starterRusage().utime_sec, 3);
    EXPECT_EQ(to.starterRusage().nvcsw, 1LL << 40);
    EXPECT_EQ(to.jobRusage().stime_usec, 999999);
    EXPECT_EQ(to.jobRusage().ckpt_cpu, 12);
    ASSERT_NE(to.dispatchUsage(), nullptr);
    EXPECT_EQ(to.dispatchUsage()->starterUsage().maxrss, 4096);
    ASSERT_EQ(to.dispatchUsage()->eventCount(), 1);
    EXPECT_NE(to.dispatchUsage()->findEvent("started"), nullptr);
    EXPECT_EQ(to.statusFile(), nullptr);
}

// A status decoded into a step's record keeps the step's dispatch usage
// object (shared with the step) and takes the values read into it.
TEST(StatusTest, DecodeKeepsSharedDispatchUsage) {
    Status from;
    fill_status(from);
    DispatchUsage *sent = new DispatchUsage();
    sent->jobUsage().minflt = 77;
    from.dispatchUsage(sent);

    DispatchUsage *mine = new DispatchUsage();
    mine->get_ref("test");
    mine->update_usage(1, "old", nullptr, nullptr);
    Status to;
    to.dispatchUsage(mine);
    ASSERT_TRUE(round_trip(from, to));
    EXPECT_EQ(to.dispatchUsage(), mine);
    EXPECT_EQ(mine->jobUsage().minflt, 77);
    EXPECT_EQ(mine->eventCount(), 0);
    EXPECT_EQ(mine->display_ref(), 2);
    mine->rel_ref("test");
}

TEST(StatusTest, CopySharesUsageAndKeepsOwnFileLink) {
    TempDir d;
    StatusFile mine(d.path.c_str(), "h.1.0");
    Status from;
    fill_status(from);
    DispatchUsage *u = new DispatchUsage();
    from.dispatchUsage(u);
    Status to;
    to.set_statusFile(&mine);
    to = from;
    EXPECT_EQ(to.dispatchUsage(), u);
    EXPECT_EQ(u->display_ref(), 2);
    EXPECT_EQ(to.statusFile(), &mine);
    EXPECT_EQ(to.messageCount(), 2);
    EXPECT_EQ(to.jobRusage().ckpt_cpu, 12);
    to.clearMessages();
    EXPECT_EQ(to.messageCount(), 0);
    EXPECT_EQ(from.messageCount(), 2);
}

TEST(StatusTest, DispatchUsageDupIsIndependent) {
    DispatchUsage u;
    Rusage r;
    r.utime_sec = 5;
    EXPECT_GT(u.update_usage(1, "started", &r, nullptr), 0);
    DispatchUsage *d = u.dup();
    EXPECT_EQ(d->starterUsage().utime_sec, 5);
    ASSERT_EQ(d->eventCount(), 1);
    u.update_usage(2, "completed", nullptr, nullptr);
    EXPECT_EQ(d->eventCount(), 1);
    EXPECT_EQ(d->usageFile(), nullptr);
    delete d;
}

TEST(StatusTest, RusageMatchesStructRusage) {
    struct rusage ru {};
    ru.ru_utime.tv_sec = 1;
    ru.ru_utime.tv_usec = 2;
    ru.ru_stime.tv_sec = 3;
    ru.ru_stime.tv_usec = 4;
    ru.ru_maxrss = 5;
    ru.ru_nivcsw = 6;
    Rusage r;
    r.set(ru);
    struct rusage back = r.get();
    EXPECT_EQ(back.ru_utime.tv_usec, 2);
    EXPECT_EQ(back.ru_stime.tv_sec, 3);
    EXPECT_EQ(back.ru_maxrss, 5);
    EXPECT_EQ(back.ru_nivcsw, 6);
}

// Every cut of an encoded status fails cleanly.
TEST(StatusTest, CutRecordsFail) {
    Status from;
    fill_status(from);
    from.dispatchUsage(new DispatchUsage());
    CvMemStream s;
    ASSERT_TRUE(from.route(s));
    std::string bytes(s.data(), s.size());
    for (size_t cut = 0; cut < bytes.size(); cut++) {
        CvMemStream in(bytes.data(), cut);
        in.decode();
        Element *e = nullptr;
        EXPECT_FALSE(Element::route_decode(in, e)) << cut;
    }
}

// ---------------------------------------------------------------- status file

TEST(StatusFileTest, NamesAndIdParts) {
    EXPECT_STREQ(StatusFile::fileName("/x/exec", "host.example.12.3").chars(),
                 "/x/exec/job_status.host.example.12.3");
    EXPECT_STREQ(UsageFile::fileName("/x/exec", "h.1.0").chars(), "/x/exec/job_usage.h.1.0");
    struct Case {
        const char *path;
        const char *id;
        int job, step;
        const char *host;
    } cases[] = {{"/e/job_status.host.example.12.3", "host.example.12.3", 12, 3, "host.example"},
                 {"job_status.h.7.0", "h.7.0", 7, 0, "h"},
                 {"/e/job_status.bad", "bad", -1, -1, ""},
                 {"/e/other", "", -1, -1, ""}};
    for (const Case &c : cases) {
        StatusFile f(c.path);
        EXPECT_STREQ(f.stepId().chars(), c.id) << c.path;
        EXPECT_EQ(f.jobNumber(), c.job) << c.path;
        EXPECT_EQ(f.stepNumber(), c.step) << c.path;
        if (c.job >= 0) {
            EXPECT_STREQ(f.host().chars(), c.host) << c.path;
        }
    }
}

TEST(StatusFileTest, CreateSaveRestoreByKind) {
    TempDir d;
    StatusFile f(d.path.c_str(), "h.1.0");
    int iv = 0;
    EXPECT_EQ(f.save(6, 42), StatusFile::IO_ERROR) << "no file yet";
    EXPECT_EQ(f.restore(6, iv), StatusFile::IO_ERROR);
    ASSERT_EQ(f.create(), StatusFile::OK);
    EXPECT_EQ(f.create(), StatusFile::EXISTS);
    EXPECT_TRUE(f.fileExists());

    EXPECT_EQ(f.save(6, 42), 0);
    EXPECT_EQ(f.save(14, (int64_t)1 << 40), 0);
    EXPECT_EQ(f.save(105, "small"), 0);
    EXPECT_EQ(f.save(6, 4711), 0);

    int64_t lv = 0;
    string sv;
    EXPECT_EQ(f.restore(6, iv), 0);
    EXPECT_EQ(iv, 4711) << "the last record of a number wins";
    EXPECT_EQ(f.restore(14, lv), 0);
    EXPECT_EQ(lv, (int64_t)1 << 40);
    EXPECT_EQ(f.restore(105, sv), 0);
    EXPECT_STREQ(sv.chars(), "small");
    iv = -5;
    EXPECT_EQ(f.restore(23, iv), StatusFile::ABSENT);
    EXPECT_EQ(iv, -5) << "an absent record leaves the value";
    EXPECT_EQ(f.restore(105, iv), StatusFile::ABSENT) << "a string is not an int";

    EXPECT_EQ(f.remove(), 0);
    EXPECT_FALSE(f.fileExists());
    EXPECT_EQ(f.remove(), 0);
}

TEST(StatusFileTest, StatusRecordThroughTheLink) {
    TempDir d;
    StatusFile f(d.path.c_str(), "h.2.0");
    ASSERT_EQ(f.create(), 0);
    DispatchUsage *u = new DispatchUsage();
    Status st;
    st.dispatchUsage(u);
    st.set_statusFile(&f);
    st.setMessage("why", Status::MSG_ERROR);
    u->starterUsage().utime_sec = 9;
    ASSERT_EQ(st.state(Status::READY), 0);
    ASSERT_EQ(st.startTime(1234), 0);

    DispatchUsage *u2 = new DispatchUsage();
    Status back;
    back.dispatchUsage(u2);
    EXPECT_EQ(back.restoreStatus(), StatusFile::IO_ERROR) << "no link";
    back.set_statusFile(&f);
    ASSERT_EQ(back.restoreStatus(), 0);
    EXPECT_EQ(back.state(), Status::READY);
    EXPECT_EQ(back.startTime(), 1234);
    EXPECT_EQ(back.messageCount(), 1);
    EXPECT_EQ(back.dispatchUsage(), u2);
    EXPECT_EQ(u2->starterUsage().utime_sec, 9);
    EXPECT_EQ(back.statusFile(), &f);

    StatusFile empty(d.path.c_str(), "h.3.0");
    ASSERT_EQ(empty.create(), 0);
    Status none;
    none.set_statusFile(&empty);
    EXPECT_EQ(none.restoreStatus(), StatusFile::ABSENT);

    ::unlink(f.path().chars());
    EXPECT_EQ(st.state(Status::RUNNING), StatusFile::IO_ERROR) << "a missing file is an I/O error";
}

// A record cut anywhere (a crash during the write) or damaged leaves the
// records before it readable, and the reader takes the earlier value.
// Records saved together read back one by one, later ones of a number
// winning as with single saves; a batch cut short by a crash keeps the
// records before the cut.
TEST(StatusFileTest, RecordsSavedTogether) {
    TempDir d;
    StatusFile f(d.path.c_str(), "h.6.0");
    StatusRecords none;
    EXPECT_EQ(f.save(none), StatusFile::OK) << "nothing to write";
    ASSERT_EQ(f.create(), 0);
    const off_t empty = file_size(f.path().chars());
    StatusRecords r;
    r.add(6, 1);
    r.add(14, (int64_t)1 << 40);
    r.add(105, "small");
    r.add(6, 2);
    ASSERT_EQ(f.save(r), 0);
    int iv = 0;
    int64_t lv = 0;
    string sv;
    EXPECT_EQ(f.restore(6, iv), 0);
    EXPECT_EQ(iv, 2);
    EXPECT_EQ(f.restore(14, lv), 0);
    EXPECT_EQ(lv, (int64_t)1 << 40);
    EXPECT_EQ(f.restore(105, sv), 0);
    EXPECT_STREQ(sv.chars(), "small");
    // Cut inside the third record: the first two stand.
    const off_t full = file_size(f.path().chars());
    ASSERT_EQ(::truncate(f.path().chars(), empty + (full - empty) / 2 + 2), 0);
    EXPECT_EQ(f.restore(6, iv), 0);
    EXPECT_EQ(iv, 1);
    EXPECT_EQ(f.restore(14, lv), 0);
    EXPECT_EQ(f.restore(105, sv), StatusFile::ABSENT);
}

TEST(StatusFileTest, TornOrDamagedTailKeepsEarlierRecords) {
    TempDir d;
    StatusFile f(d.path.c_str(), "h.4.0");
    ASSERT_EQ(f.create(), 0);
    ASSERT_EQ(f.save(6, 100), 0);
    ASSERT_EQ(f.save(13, 8), 0);
    const off_t good = file_size(f.path().chars());
    ASSERT_EQ(f.save(6, 200), 0);
    const off_t full = file_size(f.path().chars());
    std::string copy = d.path + "/copy";
    ASSERT_EQ(std::system(("cp " + std::string(f.path().chars()) + " " + copy).c_str()), 0);

    for (off_t cut = good; cut < full; cut++) {
        ASSERT_EQ(::truncate(f.path().chars(), cut), 0);
        int v = 0;
        ASSERT_EQ(f.restore(6, v), 0) << cut;
        EXPECT_EQ(v, 100) << cut;
        ASSERT_EQ(f.restore(13, v), 0) << cut;
        EXPECT_EQ(v, 8) << cut;
    }
    // A flipped byte in the last record's value.
    ASSERT_EQ(std::system(("cp " + copy + " " + std::string(f.path().chars())).c_str()), 0);
    int fd = ::open(f.path().chars(), O_RDWR);
    ASSERT_GE(fd, 0);
    char b = 0x55;
    ASSERT_EQ(::pwrite(fd, &b, 1, full - 5), 1);
    ::close(fd);
    int v = 0;
    ASSERT_EQ(f.restore(6, v), 0);
    EXPECT_EQ(v, 100);
    // A writer that finds a torn tail (a writer died in the middle of a
    // record) cuts it off first, so its own record is read again.
    ASSERT_EQ(::truncate(f.path().chars(), good + 6), 0);
    ASSERT_EQ(f.save(6, 300), 0);
    ASSERT_EQ(f.restore(6, v), 0);
    EXPECT_EQ(v, 300);
    ASSERT_EQ(f.restore(13, v), 0);
    EXPECT_EQ(v, 8);
}

// Writers in several processes (the daemon and the starter) never lose a
// record or leave a torn one; a large file is compacted without losing the
// last value of any number.
TEST(StatusFileTest, ConcurrentWritersAndCompaction) {
    TempDir d;
    StatusFile f(d.path.c_str(), "h.5.0");
    ASSERT_EQ(f.create(), 0);
    const int kWriters = 4, kRounds = 40;
    std::vector<pid_t> kids;
    for (int w = 0; w < kWriters; w++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            StatusFile mine(d.path.c_str(), "h.5.0");
            std::string pad(8000, 'a' + w);
            for (int i = 0; i < kRounds; i++) {
                if (mine.save(200 + w, i) != 0) _exit(1);
                if (mine.save(300 + w, pad.c_str()) != 0) _exit(2);
            }
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    for (int w = 0; w < kWriters; w++) {
        int v = -1;
        ASSERT_EQ(f.restore(200 + w, v), 0) << w;
        EXPECT_EQ(v, kRounds - 1) << w;
        string s;
        ASSERT_EQ(f.restore(300 + w, s), 0);
        EXPECT_EQ(s.length(), 8000);
    }
    // kWriters * kRounds * ~8000 bytes would be over a megabyte without
    // compaction.
    EXPECT_LT(file_size(f.path().chars()), 2 * StatusFile::COMPACT_SIZE);
}

// Waits (at most ten seconds) until `done` holds.
bool eventually(const std::atomic<bool> &done) {
    for (int i = 0; i < 1000 && !done.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done.load();
}

// A save or a reading that waits for the file (a starter holds its lock, or
// a sync takes long) lets the daemon's other threads have the control
// meanwhile, and the saving thread holds it again afterwards.
TEST(StatusFileTest, ASaveWaitingForTheFileLeavesTheControlToOthers) {
    TempDir d;
    StatusFile f(d.path.c_str(), "h.6.0");
    ASSERT_EQ(f.create(), 0);
    for (const bool reading : {false, true}) {
        SCOPED_TRACE(reading ? "restore" : "save");
        // The step's starter, as another process would, holds the file.
        const int held = ::open(f.path().chars(), O_RDWR);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        std::atomic<bool> saving(false), saved(false), had_control_after(false), other_ran(false);
        std::thread saver([&] {
            Thread::gainControl();
            saving = true;
            int v = 0;
            const int rc = reading ? f.restore(401, v) : f.save(401, 7);
            had_control_after = Thread::hasControl() != 0;
            saved = rc == 0;
            Thread::loseControl();
        });
        // The other thread asks only once the saver holds the control and
        // can no longer finish: it gets the control only if the save gave
        // it up.
        ASSERT_TRUE(eventually(saving));
        std::thread other([&] {
            Thread::gainControl();
            other_ran = true;
            Thread::loseControl();
        });
        EXPECT_TRUE(eventually(other_ran)) << "the waiting save kept the control";
        EXPECT_FALSE(saved.load());
        ::flock(held, LOCK_UN);
        ::close(held);
        saver.join();
        other.join();
        EXPECT_TRUE(saved.load());
        EXPECT_TRUE(had_control_after.load());
    }
}

// Saves in a sync group are written at once (readers see them) and synced
// at the group's close, which answers 0; the group keeps no lock on the
// file: another process saves to it meanwhile, the group saves again after
// that, and a file renamed before the close (a step's files moved to the
// terminated directory) is still synced. Inner groups sync their own.
TEST(StatusFileTest, ASyncGroupSyncsAtItsCloseAndLeavesTheFileToOtherWriters) {
    TempDir d;
    StatusFile f(d.path.c_str(), "h.7.0");
    {
        StatusFileSyncGroup syncs;
        EXPECT_EQ(StatusFileSyncGroup::current(), &syncs);
        ASSERT_EQ(f.create(), 0);
        ASSERT_EQ(f.save(501, 1), 0);
        int v = 0;
        ASSERT_EQ(f.restore(501, v), 0);
        EXPECT_EQ(v, 1);
        // A starter's save, as another process: it must get the lock.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(20);
            StatusFile other(d.path.c_str(), "h.7.0");
            _exit(other.save(502, 2) == 0 ? 0 : 1);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the other writer did not get the file";
        ASSERT_EQ(f.save(503, string("three")), 0);
        {
            StatusFileSyncGroup inner;
            ASSERT_EQ(f.save(504, 4), 0);
            EXPECT_EQ(inner.close(), 0);
            EXPECT_EQ(StatusFileSyncGroup::current(), &syncs);
        }
        const std::string moved = d.path + "/moved";
        ASSERT_EQ(::rename(f.path().chars(), moved.c_str()), 0);
        EXPECT_EQ(syncs.close(), 0);
        EXPECT_EQ(StatusFileSyncGroup::current(), nullptr);
        StatusFile back{string(moved.c_str())};
        int a = 0, b = 0, c = 0;
        string three;
        EXPECT_EQ(back.restore(501, a), 0);
        EXPECT_EQ(back.restore(502, b), 0);
        EXPECT_EQ(back.restore(503, three), 0);
        EXPECT_EQ(back.restore(504, c), 0);
        EXPECT_EQ(a + b + c, 7);
        EXPECT_STREQ(three.chars(), "three");
    }
    EXPECT_EQ(StatusFileSyncGroup::current(), nullptr);
}

TEST(UsageFileTest, WriteReadAndDamage) {
    TempDir d;
    UsageFile f(d.path.c_str(), "h.6.0");
    DispatchUsage u;
    EXPECT_EQ(f.fileRead(u), 2) << "missing";
    Rusage r;
    r.majflt = 31;
    u.update_usage(1, "started", nullptr, &r);
    ASSERT_EQ(f.fileWrite(u), 0);
    DispatchUsage back;
    back.update_usage(9, "stale", nullptr, nullptr);
    ASSERT_EQ(f.fileRead(back), 0);
    EXPECT_EQ(back.jobUsage().majflt, 31);
    ASSERT_EQ(back.eventCount(), 1);
    EXPECT_NE(back.findEvent("started"), nullptr);
    EXPECT_EQ(back.findEvent("stale"), nullptr);

    const off_t size = file_size(f.path().chars());
    for (off_t cut : {(off_t)0, (off_t)10, size - 1}) {
        ASSERT_EQ(f.fileWrite(u), 0);
        ASSERT_EQ(::truncate(f.path().chars(), cut), 0);
        EXPECT_EQ(f.fileRead(back), 4) << cut;
    }
    EXPECT_EQ(f.remove(), 0);
    EXPECT_FALSE(f.fileExists());
}

}  // namespace

namespace {

// A step's per-machine statuses on the wire: a report of the starter (its
// step with the local machine's status) decoded into the daemon's step
// updates that machine's record in place and keeps its file link and usage
// object; statuses of other machines are appended.
TEST(StepMachineStatusTest, DecodeUpdatesInPlace) {
    JobStep mine;
    mine.set_id("h.1.0");
    Status *local = mine.addMachineStatus("nodeA");
    DispatchUsage *usage = new DispatchUsage();
    local->dispatchUsage(usage);
    StatusFile f("/nonexistent", "h.1.0");
    local->set_statusFile(&f);
    EXPECT_EQ(mine.addMachineStatus("nodeA"), local);
    EXPECT_EQ(mine.machineStatusCount(), 1);
    EXPECT_EQ(mine.jobKey(), -1);

    JobStep sent;
    sent.set_id("h.1.0");
    sent.set_jobKey(77);
    sent.set_stepType(1);
    Status *a = sent.addMachineStatus("nodeA");
    a->state(Status::RUNNING);
    a->setMessage("up", Status::MSG_INFO);
    DispatchUsage *su = new DispatchUsage();
    su->starterUsage().utime_sec = 4;
    a->dispatchUsage(su);
    sent.addMachineStatus("nodeB")->state(Status::READY);

    ASSERT_TRUE(round_trip(sent, mine));
    EXPECT_EQ(mine.machineStatus("nodeA"), local);
    EXPECT_EQ(local->state(), Status::RUNNING);
    EXPECT_EQ(local->messageCount(), 1);
    EXPECT_EQ(local->statusFile(), &f);
    EXPECT_EQ(local->dispatchUsage(), usage);
    EXPECT_EQ(usage->starterUsage().utime_sec, 4);
    ASSERT_NE(mine.machineStatus("nodeB"), nullptr);
    EXPECT_EQ(mine.machineStatus("nodeB")->state(), Status::READY);
    EXPECT_EQ(mine.machineStatus("nodeC"), nullptr);
    EXPECT_EQ(mine.jobKey(), 77);
    EXPECT_EQ(mine.stepType(), 1);
}

}  // namespace
