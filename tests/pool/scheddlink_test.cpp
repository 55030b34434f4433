// A job queue daemon played by the test against a running Corv_negotiator:
// it files jobs with JobNew, receives on its own listener the order a job
// causes (JobNotRun for a step the default scheduler cannot run), and its
// step reports are answered and applied.
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/support/DaemonConnection.h"
#include "tests/support/FakeSchedd.h"
#include "PoolPeers.h"
#include "PoolHarness.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Node.h"
#include "cvapi/objects/Element.h"

namespace {

using pool::DaemonConnection;
using pool::end_marker;
using pool::job_bytes;
using pool::xdr_bytes;

std::string step_report(const std::string &id, int dispatch_time) {
    return xdr_bytes([&](CvStream &st) {
        string s(id.c_str());
        int t = dispatch_time;
        return st.route(s) && st.route(t);
    });
}

class ScheddLinkPool : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        pool.writeConfig(
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_QUEUE D_JOB D_NEGOTIATE\n"
            "NEGOTIATOR_MIN_CYCLE_DELAY = 1\nNEGOTIATOR_MAX_CYCLE_DELAY = 30\n"
            "SCHEDULER_TYPE = CV_DEFAULT\nSCHEDD_STREAM_PORT = " +
                std::to_string(fake.port) + "\n",
            "batch: type = class\n");
        d = &pool.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog",
                        {"-f", "-c", pool.dir + "/comm"});
        ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
        ASSERT_TRUE(pool::Pool::waitLog(*d, "Dispatching.\n"));
    }

    // One transaction from the job queue daemon to `port`; answers the
    // reply's first int, or -1 when none came before the negotiator closed
    // the connection at the end of transmission.
    int send(int port, int code, const std::string &body) {
        DaemonConnection c(port, CV_PROTOCOL_VERSION, CV_KIND_SCHEDD);
        if (!c.send(code, body)) return -1;
        int v = -1;
        c.send(0, "");
        if (!c.readInt(v)) return -1;
        return v;
    }
    int stream() { return pool.port("NEGOTIATOR_STREAM_PORT"); }

    pool::FakeSchedd fake;
    pool::Pool pool;
    pool::Daemon *d = nullptr;
};

TEST_F(ScheddLinkPool, TheDaemonFilesJobsReceivesTheirOrdersAndReportsSteps) {
    // 1. New jobs; the step the default scheduler cannot run (two tasks on
    // one node) is not run, and the daemon is told so.
    EXPECT_EQ(send(stream(), 7, job_bytes("new.1", {"new.1.0", "new.1.1"}) + end_marker()), 1);
    EXPECT_EQ(send(stream(), 7, job_bytes("wide.1", {"wide.1.0"}, "batch", 2) + end_marker()), 1);
    EXPECT_TRUE(pool::Pool::waitLog(*d, "Step new.1.1 added to global_steppath.\n"));
    std::vector<pool::FakeSchedd::Order> got = fake.waitOrders(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 65);
    EXPECT_EQ(got[0].step_id, "wide.1.0");
    EXPECT_TRUE(pool::Pool::waitLog(*d, "wide.1.0: state change IDLE(old)->IDLE(cur)->NOTRUN(new)"));

    // 2. Reports: removed three times, then one for a step it never had
    // and one cut short; each readable one is answered 1.
    const struct {
        int code;
        std::string body;
        int reply;
        const char *log;
    } reports[] = {
        {8, step_report("new.1.0", 0), 1, "new.1.0: state change IDLE(old)->IDLE(cur)->REMOVED(new)"},
        {8, step_report("new.1.0", 0), 1, "->CANCELED(new)"},
        {8, step_report("new.1.0", 0), 1, "Step new.1.0 found already completed by JobRemoved command.\n"},
        {9, step_report("none.1.0", 0), 1, "Step none.1.0 not found by JobStarted command.\n"},
        {12, step_report("new.1.1", 0) + xdr_bytes([](CvStream &st) {
                 int hold = 0;
                 return st.route(hold) != 0;
             }),
         1, "Step new.1.1 found neither pending, starting, running, vacate pending preempt pending"},
        {12, step_report("new.1.1", 0), -1, "Cannot receive hold_and_vacate flag for JobVacated command\n"},
        {12, step_report("new.1.1", 0).substr(0, 4), -1, "Cannot receive stepid for JobVacated command\n"},
        {114, xdr_bytes([](CvStream &st) {
             string s("new.1.1");
             return st.route(s) != 0;
         }),
         1, "Step new.1.1 not found in pending or resume pending state by JobStarting command.\n"},
    };
    for (const auto &r : reports) {
        SCOPED_TRACE(r.log);
        size_t from = pool::Pool::logSize(*d);
        EXPECT_EQ(send(stream(), r.code, r.body), r.reply);
        EXPECT_TRUE(pool::Pool::waitLog(*d, r.log, 10000, from));
    }
    EXPECT_EQ(waitpid(d->pid, nullptr, WNOHANG), 0);
}

}  // namespace
