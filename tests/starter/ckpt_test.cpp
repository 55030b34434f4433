// Checkpoint orders (94) to a serial step run by a real Corv_starter as
// the test user: the request (93, event 0) the execution daemon answers,
// the checkpoint starter program run as the user with its alternating
// files, the end update, and what the order's kind does to the step after
// the checkpoint; the flush (SIGUSR2) of a checkpointable step.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "cvapi/model/CmdRecords.h"
#include "tests/starter/StepRun.h"

using namespace steprun;

namespace {

#define SKIP_UNLESS_READY(r) \
    if (!(r).skip.empty()) GTEST_SKIP() << (r).skip

// A checkpointable sleeping step whose checkpoints go to <work>/ckpt/state.
std::string checkpointable(StepRun &r) {
    StepVars &sv = r.vars();
    sv._checkpoint = 3;
    sv.seldomPart()._ckpt_dir = (r.work + "/ckpt").c_str();
    sv.seldomPart()._ckpt_file = "state";
    r.task()->set_arguments("sleep");
    // A checkpointable step runs its program where it lies.
    chmod((r.p.dir + "/task").c_str(), 0755);
    const std::string dir = r.work + "/ckpt";
    mkdir(dir.c_str(), 0755);
    if (chown(dir.c_str(), r.user.uid, r.user.gid) != 0) {
    }
    return dir + "/state";
}

bool sendCkptOrder(StepRun &r, const Daemon &d, int kind) {
    return r.sendOrder(d, 94, [kind](CvStream &s) {
        CkptParms parms;
        parms.ckpt_kind = kind;
        Element *e = &parms;
        Element::route_encode(s, e);
    });
}

int countEvents(StepRun &r, int event) {
    int n = 0;
    for (const CkptUpdate &u : r.ckptUpdates()) n += u.event == event;
    return n;
}

bool waitEvents(StepRun &r, int event, int count, int ms = 20000) {
    for (int i = 0; i < ms / 20 && countEvents(r, event) < count; ++i) usleep(20000);
    return countEvents(r, event) >= count;
}

TEST(Checkpoint, AnOrderAsksTheDaemonWritesTheNextFileAsTheUserAndTheStepRunsOn) {
    StepRun r;
    SKIP_UNLESS_READY(r);
    const std::string base = checkpointable(r);
    Daemon &d = r.start("STARTER_DEBUG = D_STARTER D_FULLDEBUG D_CKPT\n");
    ASSERT_TRUE(r.waitState(4)) << pool::read_file(d.log);
    r.waitTaskStarted();

    ASSERT_TRUE(sendCkptOrder(r, d, 0));
    ASSERT_TRUE(waitEvents(r, 3, 1)) << pool::read_file(d.log);
    std::vector<CkptUpdate> u = r.ckptUpdates();
    ASSERT_GE(u.size(), 2u);
    EXPECT_EQ(0, u[0].event) << "the request comes first";
    EXPECT_EQ(3, u.back().event);
    EXPECT_EQ(0, u.back().rc) << u.back().message;
    EXPECT_NE(std::string::npos, u.back().message.find("Checkpoint written to " + base + ".0"))
        << u.back().message;
    std::string log = pool::read_file(d.log);
    // The group is the master task's own (its pid).
    const std::string started = "Main task program started (pid=";
    const size_t at = log.find(started);
    ASSERT_NE(std::string::npos, at) << log;
    const std::string pid = std::to_string(atoi(log.c_str() + at + started.size()));
    EXPECT_NE(std::string::npos, log.find("ckpt file=" + base + ".0, err file=" + base +
                                          ".err, old file=" + base + ".1, flag=continue, crid=" + pid + "\n"))
        << log;
    struct stat st;
    ASSERT_EQ(0, lstat((base + ".0").c_str(), &st));
    EXPECT_EQ(r.user.uid, st.st_uid) << "written as the job's user";
    EXPECT_NE(std::string::npos, pool::read_file(base + ".0").find("flag continue"));

    // The step runs on; the next checkpoint takes the other file and keeps
    // the first.
    EXPECT_EQ(0, kill(d.pid, 0));
    ASSERT_TRUE(sendCkptOrder(r, d, 1));
    ASSERT_TRUE(waitEvents(r, 3, 2)) << pool::read_file(d.log);
    EXPECT_EQ(0, r.ckptUpdates().back().rc);
    EXPECT_EQ(0, lstat((base + ".1").c_str(), &st));
    EXPECT_EQ(0, lstat((base + ".0").c_str(), &st));
    log = pool::read_file(d.log);
    EXPECT_NE(std::string::npos,
              log.find("ckpt file=" + base + ".1, err file=" + base + ".err, old file=" + base + ".0"))
        << log;
    for (int s : r.states()) EXPECT_TRUE(s == 2 || s == 4) << "no end yet: " << s;

    // An abort with no checkpoint running changes nothing.
    ASSERT_TRUE(sendCkptOrder(r, d, 6));
    EXPECT_TRUE(pool::Pool::waitLog(d, "Request to abort checkpoint operation is ignored"));

    kill(d.pid, SIGINT);
    ASSERT_TRUE(r.waitExit(d)) << pool::read_file(d.log);
    EXPECT_EQ(13, r.states().back());
}

// What an order's kind does once its checkpoint is over; requests the
// execution daemon refuses or that are never sent.
TEST(Checkpoint, TheOrdersKindDecidesTheStepsEnd) {
    struct Case {
        const char *name;
        int kind;
        int accept;
        int checkpointable;
        int end_state;        // 0: the step runs on
        const char *refusal;  // the start failure's message, when refused
    } cases[] = {
        {"continue", 0, 1, 1, 0, nullptr},
        {"terminate", 2, 1, 1, 13, nullptr},
        {"vacate", 4, 1, 1, 15, nullptr},
        {"refused terminate", 2, 0, 1, 0, "a checkpoint is pending or already in progress"},
        {"not checkpointable", 2, 1, 0, 0, "checkpointing is not enabled for the job step"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StepRun r;
        SKIP_UNLESS_READY(r);
        checkpointable(r);
        if (!c.checkpointable) r.vars()._checkpoint = 2;
        r.answerCkptRequests(c.accept);
        Daemon &d = r.start();
        ASSERT_TRUE(r.waitState(4)) << pool::read_file(d.log);
        r.waitTaskStarted();
        ASSERT_TRUE(sendCkptOrder(r, d, c.kind));
        if (c.refusal) {
            ASSERT_TRUE(r.waitCkptEvent(4)) << pool::read_file(d.log);
            EXPECT_NE(std::string::npos, r.ckptUpdates().back().message.find(c.refusal))
                << r.ckptUpdates().back().message;
            EXPECT_EQ(0, countEvents(r, 3)) << "no checkpoint process ran";
            EXPECT_EQ(c.checkpointable ? 1 : 0, countEvents(r, 0)) << "requests sent";
        } else {
            ASSERT_TRUE(r.waitCkptEvent(3)) << pool::read_file(d.log);
        }
        if (c.end_state) {
            ASSERT_TRUE(r.waitExit(d)) << pool::read_file(d.log);
            EXPECT_EQ(c.end_state, r.states().back()) << pool::read_file(d.log);
        } else {
            EXPECT_EQ(0, kill(d.pid, 0)) << "the step runs on";
            kill(d.pid, SIGINT);
            ASSERT_TRUE(r.waitExit(d));
            EXPECT_EQ(13, r.states().back());
        }
    }
}

// A flush (SIGUSR2) of a checkpointable step checkpoints it and vacates it,
// also when the checkpoint fails.
TEST(Checkpoint, AFlushWhoseCheckpointFailsStillVacatesTheStep) {
    StepRun r;
    SKIP_UNLESS_READY(r);
    checkpointable(r);
    // A directory that does not exist: the checkpoint cannot be written.
    r.vars().seldomPart()._ckpt_dir = (r.work + "/missing").c_str();
    Daemon &d = r.start();
    ASSERT_TRUE(r.waitState(4)) << pool::read_file(d.log);
    r.waitTaskStarted();
    kill(d.pid, SIGUSR2);
    ASSERT_TRUE(r.waitExit(d)) << pool::read_file(d.log);
    std::string log = pool::read_file(d.log);
    EXPECT_NE(std::string::npos,
              log.find("Flush order received, step will be checkpointed and then terminated."))
        << log;
    ASSERT_TRUE(r.waitCkptEvent(3));
    EXPECT_NE(0, r.ckptUpdates().back().rc);
    EXPECT_EQ(15, r.states().back());
}

// The checkpoint file is written as the user and never through a link:
// links planted where the checkpoints go fail the checkpoint and leave
// their target alone.
TEST(Checkpoint, ALinkInPlaceOfTheCheckpointFileIsNotFollowed) {
    StepRun r;
    SKIP_UNLESS_READY(r);
    const std::string base = checkpointable(r);
    // Both names are links: whichever the next checkpoint takes.
    const std::string target = r.work + "/target";
    pool::write_file(target, "untouched");
    ASSERT_EQ(0, symlink(target.c_str(), (base + ".0").c_str()));
    ASSERT_EQ(0, symlink(target.c_str(), (base + ".1").c_str()));
    Daemon &d = r.start();
    ASSERT_TRUE(r.waitState(4)) << pool::read_file(d.log);
    r.waitTaskStarted();
    ASSERT_TRUE(sendCkptOrder(r, d, 0));
    ASSERT_TRUE(r.waitCkptEvent(3)) << pool::read_file(d.log);
    EXPECT_NE(0, r.ckptUpdates().back().rc);
    EXPECT_EQ("untouched", pool::read_file(target));
    kill(d.pid, SIGINT);
    ASSERT_TRUE(r.waitExit(d));
}

// A restart of a step checkpointed by the checkpoint starter program has
// no facility to bring the program back: the step ends removed with the
// restart's message instead of running as if restarted.
TEST(Checkpoint, ARestartFromACheckpointFileEndsTheStepRemoved) {
    StepRun r;
    SKIP_UNLESS_READY(r);
    const std::string base = checkpointable(r);
    pool::write_file(base + ".0", "crid 1\n");
    r.vars()._flags |= 0x2;
    Daemon &d = r.start("STARTER_DEBUG = D_STARTER D_FULLDEBUG D_CKPT\n");
    ASSERT_TRUE(r.waitExit(d)) << pool::read_file(d.log);
    EXPECT_EQ(13, r.states().back()) << pool::read_file(d.log);
    EXPECT_TRUE(
        StepRun::has(r.reports().back().messages, "Restart from checkpoint file, " + base + ".0, failed"))
        << pool::read_file(d.log);
    EXPECT_NE(std::string::npos,
              pool::read_file(d.log).find("rst_buffer=CORVENVC 0008 CORV_STEP_ID=" + r.stepId));
}

// An update (93) the execution daemon sends the starter.
bool serveUpdate(StepRun &r, const Daemon &d, int event, int start, const char *text) {
    return r.sendOrder(d, 93, [&](CvStream &s) {
        CkptUpdateData u;
        u._step_id = r.stepId.c_str();
        u._event = event;
        u._start_time = start;
        u._error_text = text;
        Element *e = &u;
        Element::route_encode(s, e);
    });
}

// Updates from the execution daemon: an end or a start failure that the
// starter did not produce is passed on to the daemon.
TEST(Checkpoint, ServedUpdatesArePassedOn) {
    StepRun r;
    SKIP_UNLESS_READY(r);
    checkpointable(r);
    Daemon &d = r.start();
    ASSERT_TRUE(r.waitState(4)) << pool::read_file(d.log);
    for (int event : {3, 4}) {
        SCOPED_TRACE(event);
        ASSERT_TRUE(serveUpdate(r, d, event, 0, "from the daemon"));
        ASSERT_TRUE(r.waitCkptEvent(event)) << pool::read_file(d.log);
        EXPECT_EQ("from the daemon", r.ckptUpdates().back().message);
    }
    EXPECT_EQ(0, kill(d.pid, 0)) << "the step runs on";
    kill(d.pid, SIGINT);
    ASSERT_TRUE(r.waitExit(d));
}

// A served start is stored in the step's status file and passed on; one
// that started before the start the step holds leaves that start alone.
TEST(Checkpoint, AServedStartOlderThanTheStepsIsPassedOnButNotTaken) {
    StepRun r;
    SKIP_UNLESS_READY(r);
    checkpointable(r);
    Daemon &d = r.start();
    ASSERT_TRUE(r.waitState(4)) << pool::read_file(d.log);
    const int newer = 2000000000, older = 1000000000;
    int served = 0;
    for (int start : {newer, older}) {
        SCOPED_TRACE(start);
        ASSERT_TRUE(serveUpdate(r, d, CkptUpdateData::START, start, ""));
        ASSERT_TRUE(waitEvents(r, 1, ++served)) << pool::read_file(d.log);
        EXPECT_EQ(start, r.ckptUpdates().back().start);
        StatusFile f{string((r.p.dir + "/execute").c_str()), string(r.stepId.c_str())};
        int flag = 0, kept = 0;
        ASSERT_EQ(0, f.restore(19, flag));
        ASSERT_EQ(0, f.restore(20, kept));
        EXPECT_EQ(1, flag);
        EXPECT_EQ(newer, kept);
    }
    kill(d.pid, SIGINT);
    ASSERT_TRUE(r.waitExit(d));
}

// The soft checkpoint-time limit (78, kind 5) with no checkpoint running
// interrupts the master task's process group (SIGINT).
TEST(Checkpoint, TheSoftCheckpointLimitInterruptsTheMasterTask) {
    StepRun r;
    SKIP_UNLESS_READY(r);
    checkpointable(r);
    Daemon &d = r.start();
    ASSERT_TRUE(r.waitState(4)) << pool::read_file(d.log);
    r.waitTaskStarted();
    ASSERT_TRUE(r.sendOrder(d, 78, [](CvStream &s) {
        int kind = 5;
        s.route(kind);
        CvLimit l(CvLimit::LIMIT_CKPT_TIME);
        l.set_soft(5);
        l.set_hard(10);
        Element *e = &l;
        Element::route_encode(s, e);
    }));
    ASSERT_TRUE(r.waitExit(d)) << pool::read_file(d.log);
    EXPECT_NE(std::string::npos,
              pool::read_file(d.log).find(
                  "Soft checkpoint time limit has been exceeded, sending SIGINT to master process"))
        << pool::read_file(d.log);
    EXPECT_EQ(SIGINT, WTERMSIG(r.reports().back().exit_status));
}

// The result record of the checkpoint starter program: its message is
// kept up to 64 KiB, the rest dropped with a line; a record too short for
// a return code is a failure.
TEST(Checkpoint, TheResultRecordAndItsMessageBound) {
    struct Case {
        const char *name;
        const char *script;
        int rc_zero;
        size_t message;
    } cases[] = {
        {"70000 bytes of message", "head -c 16 /dev/zero\nhead -c 70000 /dev/zero | tr '\\0' x\n", 1, 65536},
        {"three bytes", "head -c 3 /dev/zero\n", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StepRun r;
        SKIP_UNLESS_READY(r);
        checkpointable(r);
        const std::string program = r.p.dir + "/bin/cvckptstarter";
        unlink(program.c_str());
        pool::write_file(program, std::string("#!/bin/sh\n") + c.script);
        chmod(program.c_str(), 0755);
        Daemon &d = r.start();
        ASSERT_TRUE(r.waitState(4)) << pool::read_file(d.log);
        r.waitTaskStarted();
        ASSERT_TRUE(sendCkptOrder(r, d, 0));
        ASSERT_TRUE(r.waitCkptEvent(3)) << pool::read_file(d.log);
        const CkptUpdate u = r.ckptUpdates().back();
        EXPECT_EQ(c.rc_zero, u.rc == 0) << u.rc;
        EXPECT_LE(u.message.size(), c.message);
        if (c.message) {
            EXPECT_GE(u.message.size(), c.message - 8192);
            EXPECT_NE(std::string::npos,
                      pool::read_file(d.log).find("Checkpoint process output beyond 65536 bytes"));
        }
        kill(d.pid, SIGINT);
        ASSERT_TRUE(r.waitExit(d));
    }
}

}  // namespace
