// The central manager's forward of a cvmodify change (35) at a real
// Corv_schedd: a class change of a queued step is kept across a SIGKILL
// and restart of the daemon, and under the API scheduler a wall-clock
// extension of a running step goes once to its primary machine's
// execution daemon.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CmPeer.h"
#include "tests/support/DaemonConnection.h"
#include "tests/support/PeerListener.h"
#include "ScheddPool.h"
#include "tests/support/StartdPeers.h"
#include "tests/support/SubmitClient.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

std::string modify_body(int type, Element *value, const std::string &step) {
    CvModifyParms p;
    p.set(type, value, string(step.c_str()));
    CvMemStream ms;
    ms.encode();
    Element *e = &p;
    Element::route_encode(ms, e);
    return std::string(ms.data(), ms.size());
}

class JobModifyPool : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        collector.reset(new pool::FakePeer(pool.port("NEGOTIATOR_COLLECTOR_PORT")));
        negotiator.reset(new pool::FakeNegotiator(pool.port("NEGOTIATOR_STREAM_PORT")));
        // The execution daemon of machine 127.0.0.1: the code of every
        // order kept, with the increment of a wall-clock extension.
        startd.reset(new pool::PeerListener(0, [this](int code, CvConnStream &s) {
            std::string what;
            if (code == 35) {
                string id;
                int64_t inc = 0;
                int hard = -1, soft = -1;
                s.route(id) && s.route(inc) && s.route(hard) && s.route(soft);
                what = std::string(id.chars()) + " " + std::to_string(inc) + " " + std::to_string(hard) +
                       " " + std::to_string(soft);
            }
            s.skiprecord();
            orders.add(code, what);
            if (code == 35) return true;  // no answer
            s.encode();
            int one = 1;
            return s.route(one) && s.endofrecord(true);
        }));
        pool.writeScheddConfig("STARTD_STREAM_PORT = " + std::to_string(startd->port) + "\n");
        schedd = pool.startScheddForCm();
        ASSERT_NE(schedd, nullptr);
        auto o = submit::submit_job_direct(pool.scheddPort(), 1);
        ASSERT_EQ(o->arrived, 1);
        step = o->host + "." + std::to_string(o->jobid) + ".0";
    }

    bool send(int code, const std::string &body) {
        pool::DaemonConnection c(pool.scheddPort(), CV_PROTOCOL_VERSION, CV_KIND_CM);
        bool ok = c.send(code, body);
        c.send(0, "");
        return ok;
    }

    pool::ScheddPool pool;
    pool::ReportLog orders;
    std::unique_ptr<pool::FakePeer> collector;
    std::unique_ptr<pool::FakeNegotiator> negotiator;
    std::unique_ptr<pool::PeerListener> startd;
    pool::Daemon *schedd = nullptr;
    std::string step;
};

TEST_F(JobModifyPool, AClassChangeIsKeptAcrossARestart) {
    ASSERT_TRUE(send(35, modify_body(CvModifyParms::JOB_CLASS, Element::allocate_string("small"), step)));
    ASSERT_TRUE(
        pool::Pool::waitLog(*schedd, "MODIFY: JobQueue update was successful for Step " + step + "."));
    pool::ScheddPool::kill9(*schedd);
    schedd = pool.startScheddForCm();
    ASSERT_NE(schedd, nullptr);
    // The restarted daemon sends the step to the central manager with its
    // new class: the job it reports is read back from its job queue file.
    const std::string queue = pool::read_file(pool.dir + "/spool/job_queue.pag") +
                              pool::read_file(pool.dir + "/spool/journal.job_queue");
    EXPECT_NE(queue.find("small"), std::string::npos);
    EXPECT_EQ(pool.restoredSteps(*schedd), std::vector<std::string>{step});
}

// The execution daemon times the limits under every scheduler: an
// extension goes once to the primary machine with or without the API
// scheduler's mark; a modification that extends no limit sends nothing.
TEST_F(JobModifyPool, AnExtensionGoesOnceToThePrimaryMachineUnderEveryScheduler) {
    ASSERT_EQ(pool.cmOrder(3, pool::start_order_body(step, {"127.0.0.1"})), 1);
    const int type =
        CvModifyParms::WCLIMIT_ADD_MIN | CvModifyParms::FLAG_HARD_WCLIMIT | CvModifyParms::FLAG_API_SCHEDULER;
    ASSERT_TRUE(send(35, modify_body(type, Element::allocate_int64(10), step)));
    EXPECT_TRUE(orders.waitFor(35, step + " 600 1 0"));
    const std::string line = "MODIFY: JobQueue update was successful for Step " + step + ".";
    ASSERT_TRUE(pool::Pool::waitLog(*schedd, line));
    ASSERT_TRUE(send(35, modify_body(CvModifyParms::WCLIMIT_ADD_MIN | CvModifyParms::FLAG_HARD_WCLIMIT,
                                     Element::allocate_int64(5), step)));
    EXPECT_TRUE(orders.waitFor(35, step + " 300 1 0"));
    EXPECT_TRUE(pool::Pool::waitLog(*schedd, "MODIFY: send wall clock limit change request to Startd on "));
    // Neither limit extended (the central manager found none to extend).
    const size_t second = pool::read_file(schedd->log).rfind(line);
    ASSERT_NE(second, std::string::npos);
    ASSERT_TRUE(send(35, modify_body(CvModifyParms::WCLIMIT_ADD_MIN, Element::allocate_int64(5), step)));
    ASSERT_TRUE(pool::Pool::waitLog(*schedd, line, 10000, second + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(orders.count(35), 2);
}

}  // namespace
