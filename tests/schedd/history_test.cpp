// The job queue daemon's history files: records appended whole and once,
// a torn tail cut at the next open, a failed write switching accounting
// off with one mail, a step restored after a crash not written twice, and
// GetHistory (49) over a real socket pair by the requester's versions,
// identity and acknowledgement.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"
#include "tests/support/mail_testutil.h"
#include "cvapi/api/CvSummary.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/mail/Mailer.h"
#include "cvapi/model/Reservation.h"
#include "cvapi/model/HistoryRecord.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetFile.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/records/HistoryFiles.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"
#include "served_testutil.h"

namespace {

std::string read_all(const std::string &path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    close(fd);
    return out;
}

void write_all(const std::string &path, const std::string &bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
}

long size_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

// Step id -> records of it; -1 for a file that does not read whole.
std::map<std::string, int> records_of(const std::string &path, int *total = nullptr) {
    std::map<std::string, int> out;
    CvHistoryReader r(path.c_str());
    Job *job = nullptr;
    int rc, n = 0;
    while ((rc = r.next(job)) == 1) {
        ++n;
        UiLink<Step> *c = nullptr;
        for (Step *s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c)) ++out[s->id().chars()];
        job->rel_ref("CvHistoryReader");
    }
    if (total) *total = rc < 0 ? -1 : n;
    return out;
}

LmJob *make_job(const char *id, int state, int steps, int dispatch = 0) {
    LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
    job->set_id(id);
    job->set_owner("owner");
    for (int i = 0; i < steps; ++i) {
        LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
        st->set_id((std::string(id) + "." + std::to_string(i)).c_str());
        st->set_state(state);
        st->set_dispatch_time(dispatch);
        job->addStep(st);
    }
    return job;
}

// A job the test holds itself (one reference, given back with rel_ref).
LmJob *own_job(const char *id, int state, int steps, int dispatch = 0) {
    LmJob *job = make_job(id, state, steps, dispatch);
    job->get_ref("test");
    return job;
}

class HistoryTest : public testutil::DaemonTest {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/schedd-history.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/history";
        DaemonTest::SetUp();
        d->accountingFlags = LmDaemon::ACCT_JOBS;
    }
    void TearDown() override {
        DaemonTest::TearDown();
        std::string cmd = "rm -rf " + dir;
        if (system(cmd.c_str()) != 0) {
        }
    }
    // The records of `n` steps of a job, as the daemon would write them.
    static std::string records(const char *id, int n) {
        LmJob *job = own_job(id, Step::COMPLETED, n);
        std::string bytes;
        cv_history_encode_job(*job, bytes);
        job->rel_ref("test");
        return bytes;
    }
    std::string dir, path;
};

TEST_F(HistoryTest, EachStepIsOneWholeRecordWrittenOnceAndMarked) {
    d->jobHistoryFile = new JobHistoryFile(path.c_str());
    LmJob *job = own_job("h.1", Step::COMPLETED, 3);
    UiLink<Step> *c = nullptr;
    std::vector<LmStep *> steps;
    for (Step *s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c))
        steps.push_back(static_cast<LmStep *>(s));
    for (LmStep *s : steps) d->jobHistoryFile->append(s);
    for (LmStep *s : steps) EXPECT_EQ(s->historyRecorded, 1);
    int total = 0;
    std::map<std::string, int> r = records_of(path, &total);
    EXPECT_EQ(total, 3);
    EXPECT_EQ(r, (std::map<std::string, int>{{"h.1.0", 1}, {"h.1.1", 1}, {"h.1.2", 1}}));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    job->rel_ref("test");
}

// A step vacated and started again: its one record carries what each
// dispatch used on the machine, and the summary counts both.
TEST_F(HistoryTest, AStepStartedAgainKeepsWhatItsEarlierDispatchUsed) {
    d->jobHistoryFile = new JobHistoryFile(path.c_str());
    LmJob *job = make_job("u.1", Step::IDLE, 1);
    UiLink<Step> *c = nullptr;
    LmStep *st = static_cast<LmStep *>(job->getFirstStep(c));
    st->stepVars()->_flags |= StepVars::SV_RESTART;
    Status *ms = st->addMachineStatus("m0");
    ms->state(Status::VACATED);
    DispatchUsage *u = new DispatchUsage();
    u->jobUsage().utime_sec = 7;
    ms->dispatchUsage(u);
    ms->jobRusage().utime_sec = 7;
    ms->starterRusage().stime_sec = 1;
    ASSERT_EQ(d->insertJob(job, 0), 0);
    ScheddStep *s = d->findStep(string("u.1.0"), "test");
    ASSERT_NE(s, nullptr);
    s->Lock("test");
    // Back to Idle after its first dispatch was vacated on m0.
    s->step->dispatchCount = 1;
    ASSERT_EQ(d->markStepPending(s), 1);
    ms = s->step->machineStatus("m0");
    ASSERT_NE(ms, nullptr);
    EXPECT_EQ(ms->jobRusage().utime_sec, 0);
    ms->dispatchUsage()->jobUsage().utime_sec = 3;
    ms->jobRusage().utime_sec = 3;
    ms->state(Status::COMPLETED);
    d->completeStep(s, Step::COMPLETED);
    s->UnLock("test");
    s->rel_stepRef("test");

    CvHistoryReader r(path.c_str());
    Job *read = nullptr;
    ASSERT_EQ(r.next(read), 1) << r.why().chars();
    UiLink<Step> *rc = nullptr;
    Step *rs = read->getFirstStep(rc);
    ASSERT_NE(rs, nullptr);
    ASSERT_EQ(rs->earlierDispatchCount(), 1);
    MachineStatus *earlier = rs->earlierDispatch(0);
    EXPECT_EQ(std::string(earlier->machineName().chars()), "m0");
    ASSERT_NE(earlier->status()->dispatchUsage(), nullptr);
    EXPECT_EQ(earlier->status()->dispatchUsage()->jobUsage().utime_sec, 7);
    Status *last = rs->machineStatus("m0");
    ASSERT_NE(last, nullptr);
    ASSERT_NE(last->dispatchUsage(), nullptr);
    EXPECT_EQ(last->dispatchUsage()->jobUsage().utime_sec, 3);
    CV_job sum;
    ASSERT_EQ(format(read, &sum), 1);
    EXPECT_DOUBLE_EQ(sum.job_cpu, 10.0);
    EXPECT_DOUBLE_EQ(sum.starter_cpu, 1.0);
    ASSERT_EQ(sum.machines.size(), 1u);
    EXPECT_DOUBLE_EQ(sum.machines[0].job_cpu, 10.0);
    read->rel_ref("CvHistoryReader");
    EXPECT_EQ(r.next(read), 0);
}

// A kill in the middle of a write leaves part of a record: the next open
// cuts it with a log line, and records go on after the last whole one. The
// reservation history's unterminated line the same.
TEST_F(HistoryTest, ATornTailIsCutAtTheNextOpen) {
    testutil::LogCapture log(D_ALWAYS, true);
    const std::string whole = records("t.1", 2);
    const std::string more = records("t.2", 1);
    const struct {
        std::string tail;
    } cases[] = {{more.substr(0, 3)}, {more.substr(0, more.size() / 2)}, {more.substr(0, more.size() - 1)}};
    for (const auto &c : cases) {
        write_all(path, whole + c.tail);
        JobHistoryFile f(path.c_str());
        EXPECT_EQ(size_of(path), long(whole.size()));
        LmJob *job = own_job("t.3", Step::REMOVED, 1);
        UiLink<Step> *cur = nullptr;
        f.append(job->getFirstStep(cur));
        job->rel_ref("test");
        int total = 0;
        records_of(path, &total);
        EXPECT_EQ(total, 3) << c.tail.size();
    }
    EXPECT_EQ(log.count("ends in a torn record"), 3);
    // A whole file is left as it is.
    write_all(path, whole);
    { JobHistoryFile f(path.c_str()); }
    EXPECT_EQ(size_of(path), long(whole.size()));
    EXPECT_EQ(log.count("ends in a torn record"), 3);

    const std::string res = dir + "/reservation_history";
    write_all(res, "a!1!2\nb!3!4\nc!5");
    { ReservationHistoryFile f(res.c_str()); }
    EXPECT_EQ(read_all(res), "a!1!2\nb!3!4\n");
}

// When the file cannot be written, the first failing step clears the job
// accounting bit and mails the administrators; the step stays unmarked.
// Each history file: a write that fails turns its accounting off, is
// logged and mailed once to the administrators.
TEST_F(HistoryTest, AFailedWriteTurnsItsAccountingOffAndMailsTheAdministrators) {
    testutil::LogCapture log(D_ALWAYS, true);
    const std::string mails = dir + "/mails";
    mkdir(mails.c_str(), 0700);
    setenv("CV_MAIL_CAPTURE_DIR", mails.c_str(), 1);
    LocalMailer::setProgram((std::string(CV_SOURCE_DIR) + "/tests/tools/capture-mail").c_str());
    write_all(dir + "/corv.conf", "ADMIN_FILE = corv.admin\nCORV_ADMIN = root alice\n");
    write_all(dir + "/corv.admin",
              "default: type = class\ndefault: type = user\ndefault: type = group\ndefault: type = machine\n"
              "node1: type = machine\n    central_manager = true\n");
    string why;
    ASSERT_EQ(CvConfigTree::read((dir + "/corv.conf").c_str(), &why, "node1", 1), 0) << why.chars();
    // The files' directory is a plain file: nothing can be opened there.
    write_all(dir + "/notadir", "");
    const struct Case {
        const char *what;
        int bit;
        const char *logged;
        std::vector<const char *> mailed;
    } cases[] = {
        {"job history",
         LmDaemon::ACCT_JOBS,
         "Writing f.1[] to history file FAILED, errno = 2.",
         {"Error appending job  to the history file, errno = 2.",
          "Accounting has been disabled on machine: "}},
        {"reservation history",
         LmDaemon::ACCT_RESERVATIONS,
         "RES: Writing node1.4.r to reservation history file FAILED, errno = 2.",
         {"Error appending reservation node1.4.r to the reservation history file, errno = 2.",
          "Accounting for reservations has been disabled on machine: "}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (system(("rm -f " + mails + "/mail.*").c_str()) != 0) {
        }
        d->accountingFlags = LmDaemon::ACCT_JOBS | LmDaemon::ACCT_RESERVATIONS;
        if (c.bit == LmDaemon::ACCT_JOBS) {
            d->jobHistoryFile = new JobHistoryFile((dir + "/notadir/history").c_str());
            LmJob *job = own_job("f.1", Step::COMPLETED, 1);
            UiLink<Step> *cur = nullptr;
            LmStep *s = static_cast<LmStep *>(job->getFirstStep(cur));
            d->jobHistoryFile->append(s);
            EXPECT_EQ(s->historyRecorded, 0);
            job->rel_ref("test");
        } else {
            d->reservationHistoryFile = new ReservationHistoryFile((dir + "/notadir/reservations").c_str());
            Reservation r;
            r._id = "node1.4.r";
            r._history_pending.insert(-1);
            d->reservationHistoryFile->append(&r);
        }
        // Only its own accounting goes off.
        EXPECT_EQ(d->accountingFlags, (LmDaemon::ACCT_JOBS | LmDaemon::ACCT_RESERVATIONS) & ~c.bit);
        EXPECT_EQ(log.count(c.logged), 1);
        std::vector<std::string> m = testutil::captured_mails(mails);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_NE(m[0].find("\nroot\nalice\n--\n"), std::string::npos) << m[0];
        EXPECT_NE(m[0].find("Problem with history file."), std::string::npos) << m[0];
        for (const char *line : c.mailed) EXPECT_NE(m[0].find(line), std::string::npos) << m[0];
        EXPECT_NE(m[0].find("Re-enable with: cvctl -h"), std::string::npos) << m[0];
    }
    LocalMailer::setProgram(nullptr);
    unsetenv("CV_MAIL_CAPTURE_DIR");
}

// A step stored in a final state without its flag whose record reached the
// file before a crash takes the flag at start-up; one whose record did not
// is written then. Neither is written twice.
TEST_F(HistoryTest, AStepRestoredWithoutItsFlagIsWrittenOnlyWhenTheFileLacksIt) {
    testutil::LogCapture log(D_ALWAYS, true);
    LmJob *written = make_job("r.1", Step::COMPLETED, 1, 1000);
    std::string bytes;
    cv_history_encode_job(*written, bytes);
    write_all(path, bytes);
    d->jobHistoryFile = new JobHistoryFile(path.c_str());
    ASSERT_EQ(d->insertJob(written, 1), 0);
    ASSERT_EQ(d->insertJob(make_job("r.2", Step::REMOVED, 1, 2000), 1), 0);
    // The same step id of another dispatch (a recurring job's next run) is
    // another record.
    ASSERT_EQ(d->insertJob(make_job("r.3", Step::COMPLETED, 1, 3000), 1), 0);
    {
        LmJob *other = own_job("r.3", Step::COMPLETED, 1, 2999);
        std::string b;
        cv_history_encode_job(*other, b);
        other->rel_ref("test");
        int fd = open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size()));
        close(fd);
    }
    d->requeueAllSteps();
    // Their jobs end in threads of their own, which write any step still
    // unwritten.
    for (int i = 0; i < 500 && (Thread::running_count() > 0 || d->jobCount() > 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(d->jobCount(), 0);
    std::map<std::string, int> r = records_of(path);
    EXPECT_EQ(r["r.1.0"], 1);
    EXPECT_EQ(r["r.2.0"], 1);
    EXPECT_EQ(r["r.3.0"], 2);
    EXPECT_EQ(log.count("HISTORY: Step r.1.0 is already in the job history file"), 1);
}

// GetHistory as cvacctmrg speaks it: the selector from protocol version 90
// on, the file after the answer 1, the acknowledgement from sender
// versions 7 to 69 and above 70; only a nonzero one empties the file.
struct Fetch {
    int answer = -99;
    std::string bytes;
};

Fetch get_history(uid_t uid, int version, int selector, int ack, bool sendAck) {
    Fetch f;
    testutil::Served<GetHistoryInboundTransaction> tx(uid, "127.0.0.1", 49, version);
    tx.run();
    tx.peer->encode();
    if (version > 89) tx.peer->route(selector);
    tx.peer->endofrecord(true);
    tx.peer->decode();
    tx.peer->skiprecord();
    if (!tx.peer->route(f.answer)) return f;
    if (f.answer == 1) {
        char name[] = "/tmp/schedd-fetched.XXXXXX";
        int fd = mkstemp(name);
        FileDesc out(fd);
        NetFile nf(name, &out, tx.peer);
        if (nf.receiveFile() >= 0) f.bytes = read_all(name);
        unlink(name);
        if (sendAck) {
            tx.peer->encode();
            tx.peer->route(ack);
            tx.peer->endofrecord(true);
        }
    }
    tx.finish();
    return f;
}

TEST_F(HistoryTest, GetHistoryByVersionIdentityAndAcknowledgement) {
    const std::string history = records("g.1", 2);
    const struct Case {
        uid_t uid;
        int version;
        int selector;
        bool sendAck;
        int ack;
        int answer;
        bool emptied;
    } cases[] = {
        {0, 194, 0, true, 1, 1, true},        // confirmed
        {0, 194, 0, true, 0, 1, false},       // refused by the requester
        {0, 71, 0, true, 0, 1, false},        //
        {0, 69, 0, true, 0, 1, false},        //
        {0, 89, 0, true, 1, 1, true},         // no selector: the job history
        {0, 70, 0, false, 0, 1, false},       // the old form: no acknowledgement,
        {0, 6, 0, false, 0, 1, false},        // so nothing is confirmed
        {54321, 194, 0, true, 1, -3, false},  // not an administrator
        {0, 194, 1, true, 1, -2, false},      // no reservation history object
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "uid " << c.uid << " version " << c.version << " ack " << c.ack);
        write_all(path, history);
        delete d->jobHistoryFile;
        d->jobHistoryFile = new JobHistoryFile(path.c_str());
        testutil::LogCapture log(D_ALWAYS | D_SCHEDD, true);
        Fetch f = get_history(c.uid, c.version, c.selector, c.ack, c.sendAck);
        EXPECT_EQ(f.answer, c.answer);
        if (c.answer == 1) {
            EXPECT_EQ(f.bytes, history);
        }
        EXPECT_EQ(size_of(path), c.emptied ? 0L : long(history.size()));
        if (c.answer == -3) {
            EXPECT_EQ(log.count("GET_HISTORY: Username failed to match admin names."), 1);
        }
        log.restore();
    }
    // An empty file is not sent; without a file object the answer is -2.
    write_all(path, "");
    EXPECT_EQ(get_history(0, 194, 0, 1, true).answer, -1);
    delete d->jobHistoryFile;
    d->jobHistoryFile = nullptr;
    EXPECT_EQ(get_history(0, 194, 0, 1, true).answer, -2);
    // The lock was given back each time: an append still goes through.
    d->jobHistoryFile = new JobHistoryFile(path.c_str());
    LmJob *job = own_job("g.2", Step::COMPLETED, 1);
    UiLink<Step> *cur = nullptr;
    d->jobHistoryFile->append(job->getFirstStep(cur));
    job->rel_ref("test");
    EXPECT_EQ(records_of(path)["g.2.0"], 1);
}

}  // namespace
