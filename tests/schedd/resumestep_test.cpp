// The end of a resume (LmDaemon::resumeStep) by the machines' statuses:
// every machine holding the step (1, 2) starts it anew, every machine
// holding or running it (2, 4) runs it again and reports it resumed, any
// other mix waits; the time spent preempted is added only when the clock
// went forward.
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"
#include "cvapi/model/Status.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

class ResumeDaemon : public LmDaemon {
  public:
    ResumeDaemon() : LmDaemon(1) {}
    std::string calls;
    void tryToEnqueue(ScheddStep *) override { calls += "enqueue "; }
    void markStepRunning(ScheddStep *) override { calls += "running "; }
};

LmJob *make_job(const char *id, const std::vector<int> &codes, int kind, int state) {
    LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
    job->set_id(id);
    job->set_kind(kind);
    LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
    st->set_id((std::string(id) + ".0").c_str());
    st->set_state(state);
    for (size_t i = 0; i < codes.size(); ++i)
        st->addMachineStatus(("m" + std::to_string(i)).c_str())->state(codes[i]);
    job->addStep(st);
    return job;
}

TEST(ResumeStepTest, TheMachinesStatusesDecideAndOnlyForwardTimeCounts) {
    const int P = Status::PENDING, R = Status::READY, S = Status::SOME_RUNNING, X = Status::RUNNING;
    const long now = static_cast<long>(time(nullptr));
    struct Case {
        std::vector<int> codes;
        int kind;
        long preempted_at;  // 0: never preempted
        int state;
        const char *calls;
        const char *report;  // the D_PERF line of the report to the CM, or null
        bool counted;        // the time preempted grew
        int from = Step::RESUME_PENDING;
    } cases[] = {
        {{R, R, R}, 0, now - 100, Step::PENDING, "enqueue ", "PENDING to CM", true},
        {{P, R}, 1, now - 100, Step::PENDING, "running ", "PENDING to CM", true},
        {{R, X, X}, 0, now - 100, Step::RUNNING, "", "JOB_RESUMED to CM", true},
        {{X, S, X}, 0, now - 100, Step::RESUME_PENDING, "", nullptr, false},
        {{P, X}, 0, now - 100, Step::RESUME_PENDING, "", nullptr, false},
        {{X, X}, 0, now + 1000, Step::RUNNING, "", "JOB_RESUMED to CM", false},  // the clock went back
        {{X}, 0, 0, Step::RUNNING, "", "JOB_RESUMED to CM", false},
        // A preempted step whose machines run it again was resumed too.
        {{X, X}, 0, now - 100, Step::RUNNING, "", "JOB_RESUMED to CM", true, Step::PREEMPTED},
        {{R, R}, 0, now - 100, Step::PENDING, "enqueue ", "PENDING to CM", true, Step::PREEMPTED},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(n);
        testutil::LogCapture log(D_ALWAYS | D_PERF, true);
        ResumeDaemon d;
        const std::string id = "rs." + std::to_string(++n);
        ASSERT_EQ(d.insertJob(make_job(id.c_str(), c.codes, c.kind, c.from), 0), 0);
        ScheddStep *s = d.findStep(string((id + ".0").c_str()), "test");
        ASSERT_NE(s, nullptr);
        s->step->preemptTime = c.preempted_at;
        s->step->timePreempted = 5;
        s->Lock("test");
        d.resumeStep(s);
        s->UnLock("test");
        EXPECT_EQ(s->step->state(), c.state);
        EXPECT_EQ(d.calls, c.calls);
        if (c.report) {
            EXPECT_EQ(log.count("doTellCM: (" + id + ".0)" + c.report), 1) << c.report;
        } else {
            EXPECT_EQ(log.count("doTellCM: (" + id + ".0)"), 0);
        }
        if (c.counted) {
            EXPECT_GE(s->step->timePreempted, 5 + 100);
        } else {
            EXPECT_EQ(s->step->timePreempted, 5);
        }
        s->rel_stepRef("test");
        log.restore();
    }
}

}  // namespace
