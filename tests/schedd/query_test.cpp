// The job query the job queue daemon serves (31), over a real socket
// pair: which jobs, and which of their steps, a query by classes or by
// reservations answers.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "served_testutil.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/objects/Element.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/records/QueryTransaction.h"
#include "schedd/store/LmJob.h"

namespace {

// One step of a made job, as a row in SetUp gives it: its class and the reservation it is bound
// to.
struct StepMade {
    const char *cls;
    const char *reservation;  // "" when not bound
};

// Steps are numbered from 0 within their job, so the third step of "q.2" gets the id "q.2.2"; the
// expected lists in the test rely on this.
LmJob *make_job(const char *id, const std::vector<StepMade> &steps) {
    LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
    job->set_id(id);
    job->set_owner("owner");
    job->set_queue_date(5000);
    for (size_t i = 0; i < steps.size(); ++i) {
        LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
        st->set_id((std::string(id) + "." + std::to_string(i)).c_str());
        st->stepVars()->_step_class = steps[i].cls;
        st->reservationId = steps[i].reservation;
        job->addStep(st);
    }
    return job;
}

class QueryTest : public ::testing::Test {
  protected:
    // Classes and reservations are mixed within a job so that a query has to choose steps, not
    // whole jobs: q.7.r is bound to q.1.0 and q.2.2, q.8.r to q.2.1 alone.
    void SetUp() override {
        d.reset(new LmDaemon(1));
        ASSERT_EQ(d->insertJob(make_job("q.1", {{"short", "q.7.r"}, {"short", ""}}), 0), 0);
        ASSERT_EQ(d->insertJob(make_job("q.2", {{"long", ""}, {"long", "q.8.r"}, {"short", "q.7.r"}}), 0), 0);
        ASSERT_EQ(d->insertJob(make_job("q.3", {{"long", ""}}), 0), 0);
    }
    void TearDown() override {
        // Waits up to three seconds (300 times 10 ms) for running threads to end, so that the
        // daemon is not deleted while one may still be using it.
        for (int i = 0; i < 300 && Thread::running_count() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        d.reset();
    }

    // The step ids of the answer, job by job in answer order.
    std::vector<std::string> ask(int flags, const std::vector<std::string> &classes,
                                 const std::vector<std::string> &reservations) {
        testutil::Served<QueryInboundTransaction> tx(0, "127.0.0.1", 31);
        tx.run();
        QueryParms q;
        q.query_flags = flags;
        for (const std::string &c : classes) q.class_list.insert(string(c.c_str()));
        for (const std::string &r : reservations) q.reservation_list.insert(string(r.c_str()));
        tx.peer->encode();
        Element *e = &q;
        EXPECT_TRUE(Element::route_encode(*tx.peer, e) && tx.peer->endofrecord(true));
        std::vector<std::string> ids;
        tx.peer->decode();
        tx.peer->skiprecord();
        tx.peer->set_route_flag(QueryInboundTransaction::ROUTE_FLAG);
        // The answer has no count in front: jobs are read until an element that is not a Job
        // arrives, which is the end marker. A failed or null decode before it fails the test, and
        // the ids read so far are still returned.
        for (;;) {
            Element *got = nullptr;
            if (!Element::route_decode(*tx.peer, got) || got == nullptr) {
                ADD_FAILURE() << "the answer ended without its end marker";
                break;
            }
            Job *job = dynamic_cast<Job *>(got);
            if (job == nullptr) {
                Element::free_decoded(got);
                break;
            }
            UiLink<Step> *c = nullptr;
            for (Step *st = job->getFirstStep(c); st; st = job->getNextStep(c))
                ids.push_back(st->id().chars());
            // The ids were copied into strings above, so the job and its steps can be freed here.
            Element::free_decoded(got);
        }
        tx.finish();
        return ids;
    }

    std::unique_ptr<LmDaemon> d;
};

TEST_F(QueryTest, AQueryByReservationsAnswersTheBoundStepsOnly) {
    using V = std::vector<std::string>;
    const int RES = QueryParms::QUERY_RESERVATION_ID, CLASS = QueryParms::QUERY_CLASS;
    // The vectors are compared in order, so want follows the stored jobs and steps, not the order
    // of the query's reservations. With both flags a step must match both lists: of job q.2, step
    // 0 is long but unbound, step 2 is bound but short, and only q.2.1 passes.
    struct Case {
        const char *what;
        int flags;
        V classes, reservations, want;
    } cases[] = {
        {"one reservation", RES, {}, {"q.7.r"}, {"q.1.0", "q.2.2"}},
        {"two reservations", RES, {}, {"q.8.r", "q.7.r"}, {"q.1.0", "q.2.1", "q.2.2"}},
        {"a reservation nothing is bound to", RES, {}, {"q.9.r"}, {}},
        {"an unbound step is not bound to an empty id", RES, {}, {""}, {}},
        {"a reservation and a class", RES | CLASS, {"long"}, {"q.7.r", "q.8.r"}, {"q.2.1"}},
        {"a class alone", CLASS, {"long"}, {}, {"q.2.0", "q.2.1", "q.3.0"}},
    };
    // All cases ask the same stored jobs, each through a transaction of its own.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ask(c.flags, c.classes, c.reservations), c.want);
    }
}

}  // namespace
