// Step state reports to the central manager: which code each state is
// reported under, and what a report carries on the wire.
#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetRecordStream.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/lifecycle/CmReports.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

TEST(CmReportsTest, StateToCodeMap) {
    struct Case {
        int state, local, remote;
    } cases[] = {
        {Step::PENDING, 114, 179}, {Step::RUNNING, 9, 175},        {Step::COMPLETED, 10, 178},
        {Step::REJECTED, 11, 174}, {Step::REMOVED, 8, 176},        {Step::VACATED, 12, 177},
        {Step::PREEMPTED, 98, -1}, {Step::IDLE, -1, -1},           {Step::NOTRUN, -1, -1},
        {Step::STARTING, -1, -1},  {Step::RESUME_PENDING, -1, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cv_tell_cm_code(c.state, false), c.local) << c.state;
        EXPECT_EQ(cv_tell_cm_code(c.state, true), c.remote) << c.state;
    }
}

// What one report puts on the wire, read by a stand-in negotiator that
// answers 1.
struct Received {
    string step;
    int dispatch = -1;
    int extra_int = -1;
    string extra_text;
    bool has_extra = false;
};

Received send(JobStatusOutboundTransaction &tx, int extra_kind /* 0 none, 1 int, 2 string */,
              int peer_version) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    CvConnStream *out = new CvConnStream(new FileDesc(fds[0]));
    NetRecordStream *in = new NetRecordStream(new FileDesc(fds[1]), true);
    out->set_timeout(5000);
    in->set_timeout(5000);
    out->set_peer_version(peer_version);
    Received r;
    std::thread cm([&] {
        in->decode();
        in->skiprecord();
        in->route(r.step);
        in->route(r.dispatch);
        if (extra_kind == 1) r.has_extra = in->route(r.extra_int);
        if (extra_kind == 2) r.has_extra = in->route(r.extra_text);
        in->encode();
        int ack = 1;
        in->route(ack);
        in->endofrecord(true);
    });
    out->position();  // as the queue does before each transaction
    tx.executeCommand(out);
    cm.join();
    // The stand-in asks for a mark an old negotiator is not sent: the
    // exchange then ends early, which only that case may do.
    if (!(extra_kind == 1 && tx.code() == 12 && peer_version < 192)) {
        EXPECT_EQ(tx.status(), 1) << tx.code();
    }
    delete out;
    delete in;
    return r;
}

TEST(CmReportsTest, WhatAReportCarries) {
    {
        JobStatusOutboundTransaction tx(9, string("h.1.0"), 1234, 0);
        Received r = send(tx, 0, 194);
        EXPECT_EQ(r.step, string("h.1.0"));
        EXPECT_EQ(r.dispatch, 1234);
    }
    struct Case {
        int peer;
        bool mark;
    } vacated[] = {{194, true}, {192, true}, {191, false}};
    for (const Case &c : vacated) {
        JobStatusOutboundTransaction tx(12, string("h.1.0"), 99, 1);
        Received r = send(tx, 1, c.peer);
        EXPECT_EQ(r.has_extra && r.extra_int == 1, c.mark) << c.peer;
    }
    CMCompletionOutboundTransaction done(10, string("h.2.0"), 5, 42);
    Received r = send(done, 1, 194);
    EXPECT_EQ(r.extra_int, 42);
    CMRejectOutboundTransaction rej(11, string("h.3.0"), 5, string("node7"));
    r = send(rej, 2, 194);
    EXPECT_EQ(r.extra_text, string("node7"));
}

TEST(CmReportsTest, AStateWithoutACodeIsLoggedAndDropped) {
    testutil::LogCapture log(D_ALWAYS | D_SCHEDD, true);
    std::unique_ptr<LmDaemon> d(new LmDaemon(1));
    LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
    job->set_id("t.1");
    LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
    st->set_id("t.1.0");
    job->addStep(st);
    ASSERT_EQ(d->insertJob(job, 0), 0);
    ScheddStep *s = d->findStep(string("t.1.0"), "test");
    ASSERT_NE(s, nullptr);
    d->tellCM(s, Step::NOTRUN);
    EXPECT_EQ(
        log.count("tellCM: Step t.1.0 state NOTRUN has no report to the central manager; nothing is sent."),
        1);
    // A state with a code goes to the queue; without a central manager it
    // is dropped with the library's message, naming the code.
    d->tellCM(s, Step::PENDING);
    EXPECT_EQ(log.count("Unable to queue command (114) to central manager."), 1);
    d->tellCMRunning(s, Step::IDLE, Step::IDLE);
    EXPECT_EQ(log.count("tellCM: ERROR JobResumedCmd/JobStartedCmd not sent."), 1);
    s->rel_stepRef("test");
    log.restore();
}

}  // namespace
