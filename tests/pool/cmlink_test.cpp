// Corv_schedd and Corv_negotiator as a pair, with the master played by the
// test: the job queue daemon's reset makes the negotiator resynchronise
// with it (25, then 118), its reports arrive every SCHEDD_INTERVAL, the
// master drains, resumes and flushes it and names a new central manager
// (67), a silent central manager is reported to the master (66), and
// SIGTERM ends the daemon in order: its shutdown report takes it down at
// the negotiator and its queue files stay.
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include "FakeMaster.h"
#include "cvapi/model/Machine.h"
#include "cvapi/objects/Element.h"
#include "ScheddPool.h"
#include "tests/support/SubmitClient.h"

namespace {

class CmLinkPool : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        master.reset(new pool::FakeMaster(pool.port("MASTER_STREAM_PORT")));
        pool.writeScheddConfig(
            "SCHEDD_INTERVAL = 1\nSCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD D_PERF\n"
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_PERF D_NEGOTIATE\n"
            "CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 1\nCENTRAL_MANAGER_TIMEOUT = 2\n");
        cm = &pool.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog",
                         {"-f", "-c", pool.dir + "/comm"});
        ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_COLLECTOR_PORT")));
        ASSERT_TRUE(pool::Pool::waitLog(*cm, "Dispatching.\n"));
        schedd = pool.startSchedd("schedd", true, {"-f", "-c", pool.dir + "/comm"});
        ASSERT_NE(schedd, nullptr);
    }

    bool order(int code, const std::string &body = "") {
        return pool::FakeMaster::order(pool.scheddPort(), code, body);
    }
    bool scheddLog(const std::string &text, size_t from = 0, int ms = 10000) {
        return pool::Pool::waitLog(*schedd, text, ms, from);
    }
    size_t mark() { return pool::Pool::logSize(*schedd); }

    pool::ScheddPool pool;
    std::unique_ptr<pool::FakeMaster> master;
    pool::Daemon *cm = nullptr;
    pool::Daemon *schedd = nullptr;
};

TEST_F(CmLinkPool, ResetReportsDrainCmChangeAndAnOrderlyShutdown) {
    // The reset: the daemon is up, answers the send-all request and its
    // queues are released; its reports follow.
    EXPECT_TRUE(pool::Pool::waitLog(*cm, " is up\n"));
    EXPECT_TRUE(pool::Pool::waitLog(*cm, "Sent SEND_ALL_JOBS (25) to "));
    EXPECT_TRUE(scheddLog("@@@ EnableNegotiatorQueue\n"));
    size_t from = pool::Pool::logSize(*cm);
    EXPECT_TRUE(pool::Pool::waitLog(*cm, "@@@ ScheddInfo ", 10000, from));
    from = pool::Pool::logSize(*cm);
    EXPECT_TRUE(pool::Pool::waitLog(*cm, "@@@ ScheddInfo ", 10000, from));

    // Drain, resume and flush from the master.
    size_t at = mark();
    ASSERT_TRUE(order(45));
    EXPECT_TRUE(scheddLog("DRAIN_COMMAND: scheddDrainedBeforeSpoolError : true\n", at));
    auto drained = submit::submit_job_direct(pool.scheddPort(), 1);
    EXPECT_EQ(drained->host, "Drained");
    EXPECT_EQ(drained->jobid, -1);
    at = mark();
    ASSERT_TRUE(order(46));
    EXPECT_TRUE(scheddLog("RESUME_COMMAND: Schedd is resuming..\n", at));
    auto resumed = submit::submit_job_direct(pool.scheddPort(), 1);
    EXPECT_NE(resumed->host, "Drained");
    EXPECT_GT(resumed->jobid, 0);
    at = mark();
    ASSERT_TRUE(order(47));
    EXPECT_TRUE(scheddLog("FLUSH_COMMAND: Schedd is flushing.\n", at));
    ASSERT_TRUE(order(46));

    // A central manager that never answers is reported to the master by
    // name; naming the real one again brings the reports back.
    at = mark();
    ASSERT_TRUE(order(67, pool::xdr_string("silent-cm.invalid")));
    EXPECT_TRUE(scheddLog("CM_NOTIFY: Received new central manager silent-cm.invalid.\n", at));
    pool::FakeMaster::Received timeout;
    ASSERT_TRUE(master->waitFor(66, &timeout, 15000));
    EXPECT_EQ(timeout.text, "silent-cm.invalid");
    ASSERT_TRUE(order(67, pool::xdr_string(pool.host)));
    from = pool::Pool::logSize(*cm);
    EXPECT_TRUE(pool::Pool::waitLog(*cm, "@@@ ScheddInfo ", 10000, from));

    // SIGTERM: the shutdown report, the queue files kept, exit 0.
    from = pool::Pool::logSize(*cm);
    kill(schedd->pid, SIGTERM);
    ASSERT_TRUE(pool::Pool::waitExit(*schedd, 15000));
    EXPECT_TRUE(WIFEXITED(schedd->status));
    EXPECT_EQ(WEXITSTATUS(schedd->status), 0);
    EXPECT_TRUE(scheddLog("Shutdown completed. Exiting now.\n"));
    EXPECT_TRUE(pool::Pool::waitLog(*cm, " is down\n", 10000, from));
    struct stat st;
    for (const char *f : {"job_queue", "reservation_queue", "fair_share_queue"})
        EXPECT_EQ(stat((pool.dir + "/spool/" + f + ".dir").c_str(), &st), 0) << f;
}

// SIGTERM with a full queue: the shutdown empties the trees and closes the
// queue files before the process ends; the main thread, woken half-way
// through, must not end the process under it.
TEST_F(CmLinkPool, AShutdownWithAFullQueueCompletesBeforeTheProcessEnds) {
    const int jobs = 60, steps = 20;
    for (int i = 0; i < jobs; ++i)
        ASSERT_GT(submit::submit_job_direct(pool.scheddPort(), steps)->jobid, 0) << i;
    kill(schedd->pid, SIGTERM);
    ASSERT_TRUE(pool::Pool::waitExit(*schedd, 15000));
    EXPECT_TRUE(WIFEXITED(schedd->status));
    EXPECT_EQ(WEXITSTATUS(schedd->status), 0);
    const std::string log = pool::read_file(schedd->log);
    EXPECT_NE(log.find("schedd shutting down with " + std::to_string(jobs) + " jobs on the queue.\n"),
              std::string::npos);
    EXPECT_NE(log.find("Shutdown completed. Exiting now.\n"), std::string::npos);
}

// What execution daemons and masters report to the same negotiator: the
// adapter report's tagged answer (by peer version), the power status, the
// list of active job queue daemons.
TEST_F(CmLinkPool, AdapterPowerAndActiveDaemonAnswers) {
    ASSERT_TRUE(pool::Pool::waitLog(*cm, " is up\n"));
    const int collector = pool.port("NEGOTIATOR_COLLECTOR_PORT");
    CvMemStream ms;
    ms.encode();
    CvMachine me(string(pool.host.c_str()));
    Element *e = &me;
    ASSERT_TRUE(Element::route_encode(ms, e));
    datum d{const_cast<char *>(ms.data()), static_cast<int>(ms.size())};
    CvMemStream body;
    body.encode();
    ASSERT_TRUE(body.route(d));
    const std::string report(body.data(), body.size());

    struct Case {
        int version;
        bool answered;
    } cases[] = {{CV_PROTOCOL_VERSION, true}, {91, true}, {90, false}};
    for (const Case &c : cases) {
        pool::DaemonConnection conn(collector, c.version, CV_KIND_STARTD);
        ASSERT_TRUE(conn.send(120, report));
        if (!c.answered) {
            EXPECT_TRUE(conn.endsWithoutReply()) << c.version;
            continue;
        }
        CvConnStream *s = conn.stream();
        s->decode();
        int code = 0, end = 0;
        Element *type = nullptr, *preempt = nullptr;
        ASSERT_TRUE(s->route(code) && code == 17038) << c.version;
        ASSERT_TRUE(Element::route_decode(*s, type));
        ASSERT_TRUE(s->route(code) && code == 17080) << c.version;
        ASSERT_TRUE(Element::route_decode(*s, preempt));
        ASSERT_TRUE(s->route(end));
        EXPECT_EQ(end, 4001);
        EXPECT_EQ(type->type(), CV_INTEGER);
        EXPECT_EQ(preempt->type(), CV_INTEGER);
        Element::free_decoded(type);
        Element::free_decoded(preempt);
    }

    // Power status: answered 1 and stored; unreadable, answered -1.
    struct Power {
        std::string body;
        int reply;
        const char *log;
    } powers[] = {
        {pool::xdr_int(3), 1, "ENERGY: after set power mode, mode = 3\n"},
        {"", -1, "Cannot receive power status from startd at "},
    };
    for (const Power &p : powers) {
        size_t from = pool::Pool::logSize(*cm);
        pool::DaemonConnection conn(collector, CV_PROTOCOL_VERSION, CV_KIND_STARTD);
        ASSERT_TRUE(conn.send(189, p.body));
        int v = 0;
        ASSERT_TRUE(conn.readInt(v));
        EXPECT_EQ(v, p.reply);
        EXPECT_TRUE(pool::Pool::waitLog(*cm, p.log, 10000, from));
    }

    // The active job queue daemons: the one of this pool, then the ending
    // integer.
    pool::DaemonConnection conn(pool.port("NEGOTIATOR_STREAM_PORT"), CV_PROTOCOL_VERSION, CV_KIND_MASTER);
    ASSERT_TRUE(conn.send(14, pool::xdr_int(0)));
    CvConnStream *s = conn.stream();
    s->decode();
    std::vector<std::string> names;
    for (;;) {
        Element *x = nullptr;
        ASSERT_TRUE(Element::route_decode(*s, x));
        if (x->type() != CV_STRING) {
            EXPECT_EQ(x->type(), CV_INTEGER);
            Element::free_decoded(x);
            break;
        }
        string t;
        x->to_string(t);
        names.push_back(t.chars());
        Element::free_decoded(x);
    }
    EXPECT_EQ(names.size(), 1u);
}

}  // namespace
