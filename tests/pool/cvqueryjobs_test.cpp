// The commands' job query (CvQueryJobs) against a daemon in this process
// that answers QueryJobs (31) on a free port: what the request carries, the
// jobs and step states that come back, and the empty, refused and failed
// answers.
#include "cvapi/api/CvQuery.h"

#include <cstdlib>
#include <mutex>

#include "PoolHarness.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/model/Job.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CommandDriver.h"
#include "cvapi/process/CommandTable.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/streams/ListenInfo.h"

namespace {

// What the daemon answers next, and what it saw.
struct Script {
    std::mutex m;
    int jobs = 0;    // jobs to send, two steps each
    int ending = 1;  // the ending integer
    int flags = 0;   // seen
    std::vector<std::string> steps;
    int code = 0;
};

Script &script() {
    static Script s;
    return s;
}

class QueryJobsServed : public InboundTransAction {
  public:
    QueryJobsServed(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override {
        CvStream &s = *getStream();
        QueryParms q;
        Element *target = &q;
        s.decode();
        if (!Element::route_decode(s, target)) return 0;
        s.skiprecord();
        std::lock_guard<std::mutex> g(script().m);
        script().flags = q.query_flags;
        script().code = transactionCode();
        script().steps.clear();
        for (int i = 0; i < q.step_list.size(); ++i) script().steps.push_back(q.step_list[i].chars());
        s.encode();
        for (int j = 0; j < script().jobs; ++j) {
            Job job;
            job.set_id(string(("node1." + std::to_string(j + 1)).c_str()));
            for (int k = 0; k < 2; ++k) {
                CvQueryStep *st = new CvQueryStep();
                st->set_id(string(("node1." + std::to_string(j + 1) + "." + std::to_string(k)).c_str()));
                st->set_state(k == 0 ? 3 : 17);
                job.addStep(st);
            }
            if (!Element::route_encode(s, &job)) return 0;
        }
        ElementInt end(script().ending);
        if (!end.route(s) || !s.endofrecord(true)) return 0;
        return 1;
    }
};

class FakeNegotiator : public CvNetProcess {
  public:
    FakeNegotiator() : CvNetProcess(1) {}
    // The listener reads `info` until it is stopped: here, before the
    // member goes and the base's destructor stops whatever is left.
    ~FakeNegotiator() override { stopListener(&info); }
    void set_sigs() override {}
    int serve(int port) {
        static char arg0[] = "fakenegotiator";
        static char *argv[] = {arg0, nullptr};
        initCommandTable();
        CvNetProcess::initialize(1, argv);
        commandTable()->setEntry(31, "QueryJobs", &CommandDriver<QueryJobsServed>::run);
        commandTable()->setEntry(147, "QueryJobSchedd", &CommandDriver<QueryJobsServed>::run);
        info.port = port;
        return startStreamConnectionThread(&info);
    }
    InetListenInfo info;
};

TEST(CvQueryJobsTest, JobsStatesAndTheKindsOfEmptyAnswer) {
    pool::Pool pool;
    std::string why = pool.startMunge();
    if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
    pool.writeConfig();
    setenv("CORV_CONFIG", (pool.dir + "/corv.conf").c_str(), 1);
    const int port = pool.port("NEGOTIATOR_STREAM_PORT");

    CvQueryJobs q;
    char s1[] = "node1.1.0", s2[] = "node1.2.1";
    char *steps[] = {s1, s2, nullptr};
    ASSERT_EQ(q.setRequest(CvQuery::QUERY_STEPID, steps, 0, 0), 0);
    ASSERT_EQ(q.setRequest(CvQuery::QUERY_USER, nullptr, 0, 0), -1);

    // Nobody listens yet.
    int count = -1, err = 0;
    EXPECT_EQ(q.getObjs(CV_DAEMON_CM, nullptr, &count, &err), nullptr);
    EXPECT_EQ(err, CV_REQUEST_CONNECT);
    ASSERT_NE(q.lastError(), nullptr);
    EXPECT_NE(
        std::string(q.lastError()->text().chars())
            .find("Cannot connect to Corv_negotiator on host " + pool.host + " port " + std::to_string(port)),
        std::string::npos);

    FakeNegotiator daemon;
    ASSERT_EQ(daemon.serve(port), port);
    struct Case {
        int jobs, ending;
        int err, count;
    } cases[] = {
        {2, 1, 0, 2},
        {0, 1, CvQuery::NOTHING_TO_REPORT, 0},
        {1, CvQuery::NOT_AUTHORIZED, CvQuery::NOT_AUTHORIZED, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.jobs);
        {
            std::lock_guard<std::mutex> g(script().m);
            script().jobs = c.jobs;
            script().ending = c.ending;
        }
        Job *j = q.getObjs(CV_DAEMON_CM, nullptr, &count, &err);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(count, c.count);
        int seen = 0;
        for (; j; j = q.nextObj(), ++seen) {
            EXPECT_EQ(std::string(j->id().chars()), "node1." + std::to_string(seen + 1));
            UiLink<Step> *cur;
            Step *first = j->getFirstStep(cur);
            Step *second = j->getNextStep(cur);
            ASSERT_NE(second, nullptr);
            EXPECT_EQ(CvQueryStep::stateOf(first), 3);
            EXPECT_EQ(CvQueryStep::stateOf(second), 17);
        }
        EXPECT_EQ(seen, c.count);
        std::lock_guard<std::mutex> g(script().m);
        EXPECT_EQ(script().code, 31);
        EXPECT_EQ(script().flags, CvQuery::QUERY_STEPID);
        EXPECT_EQ(script().steps, (std::vector<std::string>{"node1.1.0", "node1.2.1"}));
    }

    // A hook takes each job as it is decoded, in order; the query keeps
    // none of them, the count tells how many came, and a refusal after
    // some arrived says so (the caller drops what it took). A job the hook
    // declines stays in the answer.
    struct Hooked {
        int jobs, ending;
        bool take;
        int err, count, kept;
    } hooked[] = {
        {3, 1, true, 0, 3, 0},
        {0, 1, true, CvQuery::NOTHING_TO_REPORT, 0, 0},
        {2, CvQuery::NOT_AUTHORIZED, true, CvQuery::NOT_AUTHORIZED, 0, 0},
        {2, 1, false, 0, 2, 2},
    };
    for (const Hooked &c : hooked) {
        SCOPED_TRACE("hooked " + std::to_string(c.jobs) + (c.take ? " taken" : " declined"));
        {
            std::lock_guard<std::mutex> g(script().m);
            script().jobs = c.jobs;
            script().ending = c.ending;
        }
        std::vector<std::string> ids;
        q.setObjectHook([&](Element *e) {
            Job *job = dynamic_cast<Job *>(e);
            if (!job) return false;
            ids.push_back(job->id().chars());
            if (!c.take) return false;
            job->get_ref("hook");
            job->rel_ref("hook");  // the last reference: the job goes now
            return true;
        });
        int kept = 0;
        for (Job *j = q.getObjs(CV_DAEMON_CM, nullptr, &count, &err); j; j = q.nextObj()) ++kept;
        q.setObjectHook(nullptr);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(kept, c.kept);
        std::vector<std::string> want;
        for (int j = 0; j < c.jobs; ++j) want.push_back("node1." + std::to_string(j + 1));
        EXPECT_EQ(ids, want);
    }

    q.freeObjs();
    q.setCode(147);
    q.getObjs(CV_DAEMON_CM, nullptr, &count, &err);
    std::lock_guard<std::mutex> g(script().m);
    EXPECT_EQ(script().code, 147);
    daemon.shutdown(0);
}

}  // namespace
