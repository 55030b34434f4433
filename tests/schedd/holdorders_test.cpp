// The central manager's flag (4), priority (5) and not-run (65) orders in
// the job queue daemon: the fields each peer version carries, what a step
// that is gone or being removed gets, and that the change is in the job
// queue file when the order is answered.
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvMemStream.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/orders/HoldOrders.h"
#include "cvapi/queuefile/JobQueue.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

LmJob *make_job(const char *id, int steps) {
    LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
    job->set_id(id);
    job->set_number(1);
    job->set_queue_date(1000);
    for (int i = 0; i < steps; ++i) {
        LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
        st->set_id((std::string(id) + "." + std::to_string(i)).c_str());
        job->addStep(st);
    }
    return job;
}

// What the job queue file holds of each step: its flags word and user
// priority, by step id.
struct Stored {
    int flags;
    int prio;
    int64_t hold_times[3];
};
std::map<std::string, Stored> g_stored;
void collect(Job *job) {
    UiLink<Step> *c = nullptr;
    for (Step *s = job->getFirstStep(c); s; s = job->getNextStep(c)) {
        LmStep *st = static_cast<LmStep *>(s);
        Stored &out = g_stored[s->id().chars()];
        out = {st->_flags, st->stepVars()->_user_priority, {0, 0, 0}};
        for (int i = 0; i < 3; ++i) out.hold_times[i] = st->holdTime(i);
    }
    delete job;
}

class HoldOrdersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-holdorders.XXXXXX";
        dir = mkdtemp(tmpl);
        d.reset(new LmDaemon(1));
        d->setSpoolDirectory(dir.c_str());
        ASSERT_EQ(d->createJobQueue(), nullptr);
        LmJob *job = make_job("h.1", 4);
        ASSERT_EQ(d->jobQueue->store(job, 0), 0);
        ASSERT_EQ(d->insertJob(job, 0), 0);
    }
    void TearDown() override {
        d.reset();
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }

    LmStep *step(const char *id) {
        ScheddStep *s = d->findStep(string(id), "test");
        LmStep *st = s ? s->step : nullptr;
        if (s) s->rel_stepRef("test");
        return st;
    }
    std::map<std::string, Stored> stored() {
        g_stored.clear();
        d->jobQueue->scan(collect);
        return g_stored;
    }

    // The body of an order: a string, then ints; `version` is the peer's.
    template <class F>
    void order(F run, const std::string &id, const std::vector<int> &ints, int version = CV_PROTOCOL_VERSION,
               const std::string *text = nullptr) {
        CvMemStream body;
        body.encode();
        string sid(id.c_str());
        ASSERT_TRUE(body.route(sid));
        if (text) {
            string t(text->c_str());
            ASSERT_TRUE(body.route(t));
        }
        for (int v : ints) {
            int x = v;
            ASSERT_TRUE(body.route(x));
        }
        ASSERT_TRUE(body.endofrecord(true));
        CvMemStream in(body.data(), body.size());
        in.set_peer_version(version);
        run(in);
    }
    void flags(const std::string &id, const std::vector<int> &ints, int version = CV_PROTOCOL_VERSION) {
        order([&](CvStream &s) { d->jobFlagsCommand(s); }, id, ints, version);
    }

    std::string dir;
    std::unique_ptr<LmDaemon> d;
};

TEST_F(HoldOrdersTest, FlagsCarryTheTimesTheirPeersVersionSendsAndAreStoredBeforeTheAnswer) {
    struct Case {
        const char *step;
        int version;
        std::vector<int> body;  // flags, then the times the version carries
        int flags;
        int64_t times[3];
    } cases[] = {
        {"h.1.0", CV_PROTOCOL_VERSION, {0x10, 100, 200, 300}, 0x10, {100, 200, 300}},
        {"h.1.1", 160, {0x8, 11, 22}, 0x8, {11, 22, 0}},
        {"h.1.2", 159, {0x10}, 0x10, {0, 0, 0}},  // no times: the step keeps its own
        {"h.1.3", 161, {0x8, 7, 8, 9}, 0x8, {7, 8, 9}},
        // The words are unsigned seconds: past 2038 nothing turns negative.
        {"h.1.3",
         161,
         {0x8, int(2147483648u), int(4102444800u), -1},
         0x8,
         {2147483648LL, 4102444800LL, 4294967295LL}},
    };
    for (const Case &c : cases) {
        flags(c.step, c.body, c.version);
        LmStep *st = step(c.step);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->_flags, c.flags) << c.step;
        EXPECT_TRUE(st->held()) << c.step;
        Stored s = stored()[c.step];
        EXPECT_EQ(s.flags, c.flags) << c.step;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(s.hold_times[i], c.times[i]) << c.step << " time " << i;
            EXPECT_EQ(st->holdTime(i), c.times[i]) << c.step << " time " << i;
        }
    }
    // The release takes the hold away again, in memory and in the file.
    flags("h.1.0", {0, 0, 0, 0});
    EXPECT_FALSE(step("h.1.0")->held());
    EXPECT_EQ(stored()["h.1.0"].flags, 0);
}

// The last int written on a stream: the answer to an order.
int answer_of(const CvMemStream &s) {
    if (s.size() < 4) return -1000;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data()) + s.size() - 4;
    return static_cast<int>((unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | p[3]);
}

// One order carries the steps of a job: each one's flags and the times its
// peer's version sends; the job is written once and the answer counts the
// steps. A step that is gone in the middle is reported, the others change.
TEST_F(HoldOrdersTest, OneOrderCarriesTheStepsOfAJobAndTheJobIsWrittenOnce) {
    for (int version : {static_cast<int>(CV_PROTOCOL_VERSION), 160, 159}) {
        SCOPED_TRACE(version);
        const int times = version >= 161 ? 3 : version >= 160 ? 2 : 0;
        const int hold = version == 160 ? 0x8 : 0x10;
        // Hold all four steps one order at a time: four writes of the job.
        long long before = d->jobQueue->fileSize();
        for (int i = 0; i < 4; ++i) {
            std::vector<int> body{hold};
            for (int t = 0; t < times; ++t) body.push_back(1000 + t);
            flags("h.1." + std::to_string(i), body, version);
        }
        const long long one_by_one = d->jobQueue->fileSize() - before;
        // Release them in one order naming a gone step as well.
        CvMemStream body;
        body.encode();
        auto step_fields = [&](const std::string &id, int f, int base) {
            string sid(id.c_str());
            ASSERT_TRUE(body.route(sid));
            ASSERT_TRUE(body.route(f));
            for (int t = 0; t < times; ++t) {
                int w = base + t;
                ASSERT_TRUE(body.route(w));
            }
        };
        step_fields("h.1.0", 0, 50);
        int more = 4;
        ASSERT_TRUE(body.route(more));
        step_fields("h.1.1", 0, 60);
        step_fields("h.9.9", 0, 0);
        step_fields("h.1.2", 0, 70);
        step_fields("h.1.3", 0, 80);
        ASSERT_TRUE(body.endofrecord(true));
        testutil::LogCapture log{D_ALWAYS, true};
        before = d->jobQueue->fileSize();
        CvMemStream in(body.data(), body.size());
        in.set_peer_version(version);
        d->jobFlagsCommand(in);
        const long long together = d->jobQueue->fileSize() - before;
        EXPECT_EQ(answer_of(in), 5);
        EXPECT_EQ(log.count("JOB_FLAGS: Cannot find step h.9.9. Sending REMOVED to CM."), 1);
        log.restore();
        std::map<std::string, Stored> file = stored();
        const int base[4] = {50, 60, 70, 80};
        for (int i = 0; i < 4; ++i) {
            const std::string id = "h.1." + std::to_string(i);
            EXPECT_FALSE(step(id.c_str())->held()) << id;
            EXPECT_EQ(file[id].flags, 0) << id;
            // The times not carried keep their values.
            for (int t = 0; t < 3; ++t)
                EXPECT_EQ(file[id].hold_times[t], t < times ? base[i] + t : step(id.c_str())->holdTime(t))
                    << id << " time " << t;
        }
        // The job's record went to the file once, not once a step.
        EXPECT_GT(together, 0);
        EXPECT_LT(together * 2, one_by_one) << "together " << together << ", one by one " << one_by_one;
    }
}

// A hold the daemon sets itself keeps a time past 2038 and never a negative one.
TEST_F(HoldOrdersTest, HoldTimesOutsideTheSignedRangeDoNotWrap) {
    ScheddStep *s = d->findStep(string("h.1.2"), "test");
    ASSERT_NE(s, nullptr);
    s->Lock("test");
    d->requeueStepFlags(s, 0x10, -5, 4102444800LL, int64_t(1) << 40);
    ASSERT_GE(d->storeStep(s, "test"), 0);
    s->UnLock("test");
    s->rel_stepRef("test");
    const int64_t want[3] = {0, 4102444800LL, 4294967295LL};
    Stored got = stored()["h.1.2"];
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(step("h.1.2")->holdTime(i), want[i]) << i;
        EXPECT_EQ(got.hold_times[i], want[i]) << i;
    }
}

TEST_F(HoldOrdersTest, AStepGoneOrBeingRemovedIsAnsweredAndReportedNotChanged) {
    testutil::LogCapture log{D_ALWAYS | D_SCHEDD, true};
    // Unknown: reported removed by id (code 8; no central manager here).
    flags("h.9.0", {0x10, 1, 2, 3});
    EXPECT_EQ(log.count("JOB_FLAGS: Cannot find step h.9.0. Sending REMOVED to CM."), 1);
    EXPECT_EQ(log.count("Unable to queue command (8) to central manager."), 1);
    order([&](CvStream &s) { d->jobPrioCommand(s); }, "h.9.0", {60});
    EXPECT_EQ(log.count("PRIO: Cannot find step h.9.0. Sending Step::STATE_REMOVED to CM."), 1);
    EXPECT_EQ(log.count("Unable to queue command (8) to central manager."), 2);

    // Being removed: its times are not read, nothing changes.
    ScheddStep *s = d->findStep(string("h.1.0"), "test");
    ASSERT_NE(s, nullptr);
    s->Lock("test");
    d->requeueStep(s, Step::REMOVE_PENDING);
    s->UnLock("test");
    s->rel_stepRef("test");
    flags("h.1.0", {0x10});
    EXPECT_EQ(log.count("JOB_FLAGS: Step h.1.0 is REMOVED or COMPLETED."), 1);
    EXPECT_EQ(step("h.1.0")->_flags, 0);
    log.restore();
}

TEST_F(HoldOrdersTest, APriorityIsStored) {
    order([&](CvStream &s) { d->jobPrioCommand(s); }, "h.1.1", {66});
    EXPECT_EQ(step("h.1.1")->stepVars()->_user_priority, 66);
    EXPECT_EQ(stored()["h.1.1"].prio, 66);
}

TEST_F(HoldOrdersTest, NotRunEndsABatchStepWithExitCode1002AndIgnoresAnUnknownOne) {
    const std::string why = "no machine has the class\n";
    order([&](CvStream &s) { d->jobNotrunCommand(s); }, "h.1.2", {}, CV_PROTOCOL_VERSION, &why);
    LmStep *st = step("h.1.2");
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->state(), Step::NOTRUN);
    EXPECT_EQ(st->exitCode, 1002);
    EXPECT_NE(std::string(st->messages.chars()).find("no machine has the class"), std::string::npos);
    // The other steps are untouched; an unknown step changes nothing.
    order([&](CvStream &s) { d->jobNotrunCommand(s); }, "h.7.0", {}, CV_PROTOCOL_VERSION, &why);
    EXPECT_EQ(step("h.1.0")->state(), Step::IDLE);
}

// A hold request whose answer never comes is sent six times in all.
TEST(ScheddHoldTest, ARequestIsSentSixTimesInAllThenDropped) {
    testutil::LogCapture log{D_ALWAYS, true};
    CvHoldParms *parms = new CvHoldParms(CmdParms::CMD_FROM_SCHEDD);
    parms->get_ref("test");
    parms->step_list.insert(string("h.1.0"));
    ScheddHoldOutboundTransaction *tx = new ScheddHoldOutboundTransaction(parms);
    tx->get_ref("test");
    parms->rel_ref("test");  // the transaction keeps the parameters
    for (int failures = 1; failures <= 5; ++failures)
        EXPECT_EQ(tx->reInit(failures), OutboundTransAction::REINIT_AGAIN) << failures;
    EXPECT_EQ(tx->reInit(6), OutboundTransAction::REINIT_DROP);
    EXPECT_EQ(log.count("SCHEDD_HOLD: Step h.1.0 tried to send to central manager 6 times. Giving up."), 1);
    EXPECT_EQ(tx->stepName(), string("h.1.0"));
    tx->rel_ref("test");
    log.restore();
}

}  // namespace
