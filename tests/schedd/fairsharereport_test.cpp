// Fair-share usage of ended steps in the job queue daemon: what a step adds
// to the daemon's table for its owner and group, and the report (153) to a
// negotiator played by the test, whose answer sets or turns off fair share.
#include <fcntl.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"
#include "cvapi/model/FairShare.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/MachineQueue.h"
#include "schedd/completion/FairShareReport.h"
#include "schedd/core/LmDaemon.h"
#include "cvapi/queuefile/JobQueue.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"
#include "tests/support/PeerListener.h"
#include "tests/support/process_testutil.h"
#include "tests/pool/PoolHarness.h"

namespace {

class TestDaemon : public LmDaemon {
  public:
    TestDaemon() : LmDaemon(1) {}
    // A job-end thread calls the daemon's virtual functions: it ends before
    // this part of the object goes (the job queue daemon's own destructor
    // waits for it only after).
    ~TestDaemon() override {
        std::unique_lock<std::mutex> g(_job_end_lock);
        _job_end_done.wait(g, [this] { return _job_end_threads == 0; });
    }
};

// Restores the process's fair-share settings.
struct FairShareSettings {
    bool on = FairShare::on();
    int interval = FairShare::interval();
    ~FairShareSettings() {
        FairShare::setOn(on);
        FairShare::setInterval(interval);
    }
};

// A job of `steps` steps owned by alice of group staff; step i used
// cpu[i][m] seconds of CPU on machine m.
LmJob *make_job(const char *id, const std::vector<std::vector<double>> &cpu) {
    LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
    job->set_id(id);
    job->set_owner("alice");
    for (size_t i = 0; i < cpu.size(); ++i) {
        LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
        st->set_id((std::string(id) + "." + std::to_string(i)).c_str());
        st->stepVars()->_group = "staff";
        for (size_t m = 0; m < cpu[i].size(); ++m) {
            Status *s = st->addMachineStatus(("m" + std::to_string(m)).c_str());
            s->state(Status::COMPLETED);
            DispatchUsage *u = new DispatchUsage();
            u->jobUsage().utime_sec = static_cast<int64_t>(cpu[i][m]);
            u->jobUsage().utime_usec =
                static_cast<int64_t>((cpu[i][m] - static_cast<int64_t>(cpu[i][m])) * 1e6);
            s->dispatchUsage(u);
        }
        job->addStep(st);
    }
    return job;
}

// The daemon goes, then the sender of its queue to the negotiator, which
// logs until it has ended: a log capture goes only after.
void end_daemon(std::unique_ptr<LmDaemon> &d) {
    d.reset();
    EXPECT_TRUE(cvtest::library_threads_ended());
}

double usage_of(LmDaemon &d, const char *key) {
    d.fairShareTable->readLock("test");
    FairShareData *r = d.fairShareTable->do_find(key);
    double cpu = r ? r->cpu() : -1.0;
    d.fairShareTable->unlock("test");
    return cpu;
}

void complete(LmDaemon &d, const char *id) {
    ScheddStep *s = d.findStep(string(id), "test");
    ASSERT_NE(s, nullptr);
    s->Lock("test");
    d.completeStep(s, Step::COMPLETED);
    s->UnLock("test");
    s->rel_stepRef("test");
}

TEST(FairShareReportTest, EachEndedStepAddsItsCpuToItsOwnerAndGroup) {
    FairShareSettings saved;
    FairShare::setInterval(0);  // no decay between the steps
    struct Case {
        bool on;
        double after_first, after_second;  // USER_alice and GROUP_staff; -1: no record
    } cases[] = {{true, 5.5, 6.5}, {false, -1.0, -1.0}};
    for (const Case &c : cases) {
        FairShare::setOn(c.on);
        testutil::LogCapture log(D_ALWAYS | D_FAIRSHARE, true);
        std::unique_ptr<LmDaemon> d(new TestDaemon());
        ASSERT_EQ(d->insertJob(make_job("f.1", {{3.5, 2.0}, {1.0}, {0.0}}), 0), 0);
        complete(*d, "f.1.0");
        EXPECT_DOUBLE_EQ(usage_of(*d, "USER_alice"), c.after_first) << c.on;
        EXPECT_DOUBLE_EQ(usage_of(*d, "GROUP_staff"), c.after_first) << c.on;
        complete(*d, "f.1.1");
        EXPECT_DOUBLE_EQ(usage_of(*d, "USER_alice"), c.after_second) << c.on;
        EXPECT_DOUBLE_EQ(usage_of(*d, "GROUP_staff"), c.after_second) << c.on;
        // One report per ended step (both wait for a central manager);
        // none without fair share.
        EXPECT_EQ(log.count("FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = 2"),
                  c.on ? 1 : 0);
        end_daemon(d);
        log.restore();
    }
}

// A vacated Vel Quon step that ran is charged for what it used; a batch
// step or a Vel Quon step that never started adds nothing at its vacate.
// A Vel Quon step is one of type 4 ("job_type = velquon"), whatever its
// job's kind.
TEST(FairShareReportTest, AVacatedVelQuonStepThatRanIsCharged) {
    FairShareSettings saved;
    FairShare::setInterval(0);
    FairShare::setOn(true);
    struct Case {
        const char *what;
        int type;
        int started;
        double charged;  // USER_alice after the vacate; -1: no record
    } cases[] = {{"Vel Quon, ran", 4, 100, 4.5},
                 {"Vel Quon, never started", 4, 0, -1.0},
                 {"batch", 0, 100, -1.0},
                 {"parallel", 1, 100, -1.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testutil::LogCapture log(D_ALWAYS | D_FAIRSHARE, true);
        std::unique_ptr<LmDaemon> d(new TestDaemon());
        LmJob *job = make_job("v.1", {{3.5, 1.0}});
        UiLink<Step> *sc = nullptr;
        LmStep *st = static_cast<LmStep *>(job->getFirstStep(sc));
        st->set_stepType(c.type);
        st->stepVars()->_flags |= StepVars::SV_RESTART;
        ASSERT_EQ(d->insertJob(job, 0), 0);
        ScheddStep *s = d->findStep(string("v.1.0"), "test");
        ASSERT_NE(s, nullptr);
        s->Lock("test");
        d->requeueStep(s, Step::RUNNING);
        st->start_time = c.started;
        d->vacateStep(s);
        EXPECT_EQ(s->step->state(), Step::IDLE);
        s->UnLock("test");
        s->rel_stepRef("test");
        EXPECT_DOUBLE_EQ(usage_of(*d, "USER_alice"), c.charged);
        EXPECT_DOUBLE_EQ(usage_of(*d, "GROUP_staff"), c.charged);
        end_daemon(d);
        log.restore();
    }
}

// What a dispatch used is charged once: the next dispatch's machines start
// with empty usage records, so a step vacated and started again whose new
// dispatch reports no usage adds nothing more at its completion.
TEST(FairShareReportTest, AnEarlierDispatchIsNotChargedAgain) {
    FairShareSettings saved;
    FairShare::setInterval(0);
    FairShare::setOn(true);
    testutil::LogCapture log(D_ALWAYS | D_FAIRSHARE, true);
    std::unique_ptr<LmDaemon> d(new TestDaemon());
    LmJob *job = make_job("w.1", {{3.5, 1.0}});
    UiLink<Step> *sc = nullptr;
    LmStep *vq = static_cast<LmStep *>(job->getFirstStep(sc));
    vq->set_stepType(4);
    vq->stepVars()->_flags |= StepVars::SV_RESTART;
    ASSERT_EQ(d->insertJob(job, 0), 0);
    ScheddStep *s = d->findStep(string("w.1.0"), "test");
    ASSERT_NE(s, nullptr);
    s->Lock("test");
    d->requeueStep(s, Step::RUNNING);
    s->step->start_time = 100;
    d->vacateStep(s);
    ASSERT_EQ(s->step->state(), Step::IDLE);
    EXPECT_DOUBLE_EQ(usage_of(*d, "USER_alice"), 4.5);
    EXPECT_EQ(d->markStepPending(s), 1);
    for (const char *m : {"m0", "m1"}) {
        Status *ms = s->step->machineStatus(m);
        ASSERT_NE(ms, nullptr);
        ASSERT_NE(ms->dispatchUsage(), nullptr);
        EXPECT_EQ(ms->dispatchUsage()->jobUsage().utime_sec, 0) << m;
        ms->state(Status::COMPLETED);
    }
    s->UnLock("test");
    s->rel_stepRef("test");
    complete(*d, "w.1.0");
    EXPECT_DOUBLE_EQ(usage_of(*d, "USER_alice"), 4.5);
    end_daemon(d);
    log.restore();
}

// The daemon's fair-share usage is kept in its fair-share queue file: a
// daemon started again on the file goes on from the usage it had, and a
// reset order empties the file with the table.
TEST(FairShareReportTest, TheUsageOutlivesARestartOfTheDaemon) {
    FairShareSettings saved;
    FairShare::setInterval(0);
    FairShare::setOn(true);
    testutil::LogCapture log(D_ALWAYS | D_FAIRSHARE, true);
    char dir[] = "/tmp/schedd-fairshare.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/fair_share_queue";
    auto open_queue = [&] {
        return new FairShareQueue(
            path.c_str(), O_RDWR | O_CREAT, 0660, [](void *, const char *) {}, nullptr);
    };
    {
        std::unique_ptr<LmDaemon> d(new TestDaemon());
        d->fairShareQueue = open_queue();
        ASSERT_EQ(d->insertJob(make_job("f.1", {{3.5, 2.0}, {1.0}}), 0), 0);
        complete(*d, "f.1.0");
        complete(*d, "f.1.1");
        EXPECT_DOUBLE_EQ(usage_of(*d, "USER_alice"), 6.5);
        delete d->fairShareQueue;
        d->fairShareQueue = nullptr;
    }
    {
        std::unique_ptr<LmDaemon> d(new TestDaemon());
        d->fairShareQueue = open_queue();
        EXPECT_EQ(schedd_read_fair_share_queue(d->fairShareQueue, d->fairShareTable), 2);
        EXPECT_DOUBLE_EQ(usage_of(*d, "USER_alice"), 6.5);
        EXPECT_DOUBLE_EQ(usage_of(*d, "GROUP_staff"), 6.5);
        // A later step adds to what was read, and is kept as well.
        ASSERT_EQ(d->insertJob(make_job("f.2", {{1.5}}), 0), 0);
        complete(*d, "f.2.0");
        EXPECT_DOUBLE_EQ(usage_of(*d, "USER_alice"), 8.0);
        schedd_clear_fair_share_queue(d->fairShareQueue);
        delete d->fairShareQueue;
        d->fairShareQueue = nullptr;
    }
    {
        std::unique_ptr<LmDaemon> d(new TestDaemon());
        d->fairShareQueue = open_queue();
        EXPECT_EQ(schedd_read_fair_share_queue(d->fairShareQueue, d->fairShareTable), 0);
        EXPECT_DOUBLE_EQ(usage_of(*d, "USER_alice"), -1.0);
        delete d->fairShareQueue;
        d->fairShareQueue = nullptr;
    }
    EXPECT_TRUE(cvtest::library_threads_ended());
    log.restore();
    EXPECT_EQ(system(("rm -rf '" + std::string(dir) + "'").c_str()), 0);
}

// The negotiator's side of 153: keeps the records it got, answers `answer`.
struct FakeFairShareNegotiator {
    explicit FakeFairShareNegotiator(int answer)
        : listener(0, [this, answer](int code, CvConnStream &s) {
              string name;
              FairShareHashtable t("received");
              if (code != 153 || !s.route(name) || !t.routeFastPath(s, "test")) return false;
              s.skiprecord();
              {
                  std::lock_guard<std::mutex> g(m);
                  t.readLock("test");
                  for (FairShareHashtable::Records::iterator it = t.records().begin();
                       it != t.records().end(); ++it)
                      got.push_back(std::string(it.value()->fsKey().chars()) + " " +
                                    std::to_string(static_cast<int>(it.value()->cpu())));
                  t.unlock("test");
              }
              s.encode();
              int a = answer;
              return s.route(a) && s.endofrecord(true);
          }) {}
    std::vector<std::string> records() {
        std::lock_guard<std::mutex> g(m);
        return got;
    }
    std::mutex m;
    std::vector<std::string> got;
    pool::PeerListener listener;
};

TEST(FairShareReportTest, TheReportCarriesTheRecordsAndTheAnswerIsTaken) {
    pool::Pool p;
    std::string why = p.startMunge();
    if (!why.empty()) GTEST_SKIP() << "munged does not start: " << why;
    FairShareSettings saved;
    struct Case {
        int answer;
        bool on_after;
        int interval_after;
        const char *line;
    } cases[] = {
        {24, true, 24,
         "FAIRSHARE_WARNING: FAIR_SHARE_INTERVAL has been changed from 168 to 24 to be consistent with the "
         "CM."},
        {0, false, 168,
         "hasn't been accepted by the CM because Fair Share Scheduling is turned off in the CM."},
        {-1, true, 168, "FAIRSHARE_WARNING: Failed to send data in daemon to the CM."},
    };
    for (const Case &c : cases) {
        FairShare::setOn(true);
        FairShare::setInterval(168);
        testutil::LogCapture log(D_ALWAYS | D_FAIRSHARE, true);
        FakeFairShareNegotiator cm(c.answer);
        MachineQueue *q = new MachineStreamQueue(nullptr, cm.listener.port);
        q->setHost("127.0.0.1");
        FairShareHashtable *t = new FairShareHashtable("daemon");
        t->insert("USER_bob", new FairShareData("bob", 4.0, 1000, FairShare::USER, 0, 0.0), "test");
        q->enQueue(new SendFairShareDataOutboundTransaction(t), nullptr);
        for (int i = 0;
             i < 500 && log.count("SendFairShareDataOutboundTransaction::cur_total_transactions = 0") == 0;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(cm.records(), std::vector<std::string>{"USER_bob 4"}) << c.answer;
        EXPECT_EQ(log.count(c.line), 1) << c.answer;
        EXPECT_EQ(FairShare::on(), c.on_after) << c.answer;
        EXPECT_EQ(FairShare::interval(), c.interval_after) << c.answer;
        q->shutdown();
        q->rel_ref("test");
        EXPECT_TRUE(cvtest::library_threads_ended());
        log.restore();
    }
}

}  // namespace
