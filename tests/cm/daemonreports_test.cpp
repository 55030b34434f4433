// The negotiator's daemon reports about single steps and jobs: the answers
// of a spool move and what a move changes, wall-clock limits passed on to
// the step's first machine, a job queue daemon's reset and shutdown, the
// power modes and the active-daemon list.
#include <string>

#include "cm/tx/CollectorCmd.h"
#include "cm/tx/NegotiatorCmd.h"
#include "cm/tx/UserCmd.h"
#include "cm/core/CoreTransactions.h"
#include "cm/sched/Scheduler.h"
#include "cvapi/config/EnergySettings.h"
#include "cvapi/model/CkptUpdateData.h"
#include "cvapi/streams/CvMemStream.h"
#include "tests/support/steporders_testutil.h"

namespace {

using namespace ordertest;

// 1 when the filter of T refuses an ordinary user's connection.
template <class T>
bool refused_for_a_user() {
    // The identity is current just while tx is constructed and is cleared before the filter is
    // asked, so the answer rests on what the transaction took over at construction. Clearing it
    // before the return also keeps the process from holding a pointer to the local user.
    CvIdentity user;
    user.set(CvIdentity::MUNGE, 12345, 0, 0);
    cv_set_current_identity(&user);
    CvMemStream none;
    T tx(&none, nullptr);
    cv_set_current_identity(nullptr);
    return tx.commandFilter() != 0;
}

// Fixture for the reports. Tests ask machine() for extra machines beside the fixture's schedd and
// exec, and the "test" reference that goes with each one is given back in TearDown.
class DaemonReports : public StepFixture {
  protected:
    // The name is the fixture's schedd_name with the suffix appended, so a suffix has to differ
    // from the others in a test to get a separate machine.
    cmMachine *machine(const std::string &suffix) {
        cmMachine *m = cmMachine::get_machine(string((schedd_name + suffix).c_str()), "test");
        made.push_back(m);
        return m;
    }
    // This override replaces the base class's TearDown, so the base version has to be called here
    // or the fixture's own clean-up would not run.
    void TearDown() override {
        for (cmMachine *m : made) m->rel_ref("test");
        StepFixture::TearDown();
    }
    std::vector<cmMachine *> made;
};

// A spool move is tried first with requests that have to be refused, then once for real and once
// back. Fencing decides who may give a job up and who may take it: the former daemon has to be
// fenced, the new one must not be.
TEST_F(DaemonReports, ASpoolMoveAnswersAndMovesOnlyToTheSendersOwnFreeDaemon) {
    cmStep *step = admitted();
    const std::string job_id = step->cmjob()->id().chars();
    cmMachine *old_daemon = schedd;
    old_daemon->_fenced = 1;
    cmMachine *unfenced = machine(".unfenced");
    cmMachine *fenced_new = machine(".fencednew");
    fenced_new->_fenced = 1;
    cmMachine *other = machine(".other");
    cmMachine *sender = machine(".sender");
    // The refusals are 4 for a former daemon that is not fenced or a new one that is not the
    // sender, 3 for a new host without a machine, 5 for a fenced new daemon and 2 for an unknown
    // job. The order of the checks shows too: the third row has an unknown job as well as a fenced
    // new daemon and gets 5, so the fence is looked at before the job.
    struct Case {
        const char *what;
        std::string job, orig, dest;
        cmMachine *from;
        int ack;
    } cases[] = {
        {"former daemon not fenced", job_id, unfenced->name().chars(), sender->name().chars(), sender, 4},
        {"no machine of the new host", job_id, "nowhere.example", "nowhere2.example", sender, 3},
        {"new daemon fenced, job unknown", "no.such.job", old_daemon->name().chars(),
         fenced_new->name().chars(), fenced_new, 5},
        {"new daemon is not the sender's machine", job_id, old_daemon->name().chars(), other->name().chars(),
         sender, 4},
        {"job unknown", "no.such.job", old_daemon->name().chars(), sender->name().chars(), sender, 2},
        {"former daemon without a record counts as fenced", "no.such.job", "gone.example",
         sender->name().chars(), sender, 2},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cm_move_spool_job(string(c.job.c_str()), string(c.orig.c_str()), string(c.dest.c_str()),
                                    c.from, "test"),
                  c.ack)
            << c.what;
        EXPECT_EQ(step->scheddMachine(), old_daemon) << c.what << ": nothing moved";
    }

    // The move: the step keeps its state and belongs to the new daemon.
    const int state = step->state();
    EXPECT_EQ(cm_move_spool_job(string(job_id.c_str()), old_daemon->name(), sender->name(), sender, "test"),
              1);
    EXPECT_EQ(step->scheddMachine(), sender);
    EXPECT_EQ(step->state(), state);
    EXPECT_EQ(std::string(step->cmjob()->_schedd_host.chars()), std::string(sender->name().chars()));
    // The step is listed under one daemon at a time: the move has to enter it in the new daemon's
    // list and take it out of the old one's.
    EXPECT_EQ(sender->schedd_steppath.find(step), step);
    EXPECT_EQ(old_daemon->schedd_steppath.find(step), nullptr);
    // And back, for the fixture's clean-up.
    old_daemon->_fenced = 0;
    // The fences are swapped before the move back, since the roles are swapped. With the sender
    // unfenced the call would answer 4, and with old_daemon still fenced 5, and the step would
    // stay with the sender.
    sender->_fenced = 1;
    EXPECT_EQ(
        cm_move_spool_job(string(job_id.c_str()), sender->name(), old_daemon->name(), old_daemon, "test"), 1);
    sender->_fenced = 0;
    EXPECT_EQ(step->scheddMachine(), old_daemon);
}

// A checkpoint progress report (93): while a running step checkpoints its
// wall clock stops (it is off the wall-clock queues); when the checkpoint
// ends, its hard and soft ends move later by the checkpoint's length and
// the step is back on the queues.
TEST_F(DaemonReports, ACheckpointStopsTheStepsWallClockForItsLength) {
    // The process is shared between tests, so a scheduler is made just when none is set, and it
    // stays in place afterwards.
    if (P().scheduler() == nullptr) P()._scheduler = new HoldandDefer();
    cmStep *running = admitted(Step::RUNNING);
    running->stepVars()->_wall_clock_limit.set_hard(600);
    running->stepVars()->_wall_clock_limit.set_soft(500);
    // The time is read once. All the ends and report times below are offsets from it, so the
    // expected values are exact however long the test takes.
    const int now = static_cast<int>(time(nullptr));
    running->_expected_end_time = now + 600;
    running->_soft_limit_end_time = now + 500;
    P().wallClockHardQueue.enqueue(running);
    P().wallClockSoftQueue.enqueue(running);

    // Sends one report through the real encoding: the data is written to one stream, and a second
    // stream over the same bytes feeds the transaction. do_command() is called directly, without
    // the filter.
    auto report = [&](int event, int start, int end) {
        CkptUpdateData d;
        d._step_id = running->id();
        d._event = event;
        d._start_time = start;
        d._end_time = end;
        CvMemStream body;
        body.encode();
        Element *e = &d;
        // A failed ASSERT returns from the lambda alone, so the test goes on without this report's
        // effect and the expectations after the call fail as well.
        ASSERT_TRUE(Element::route_encode(body, e));
        CvMemStream in(body.data(), body.size());
        in.decode();
        CmCkptUpdateInboundTransaction tx(&in, nullptr);
        tx.do_command();
    };

    report(CkptUpdateData::START, now - 40, 0);
    // dequeue() serves as the membership test: 0 means the step was not on the queue, 1 that it
    // was and has now been taken off.
    EXPECT_EQ(P().wallClockHardQueue.dequeue(running), 0) << "still limited while it checkpoints";
    EXPECT_EQ(P().wallClockSoftQueue.dequeue(running), 0);
    // The start of a checkpoint leaves the end as it was, because the length is not known until
    // the END report.
    EXPECT_EQ(running->_expected_end_time, now + 600);

    report(CkptUpdateData::END, now - 40, now - 10);
    // The checkpoint ran from now - 40 to now - 10, which is 30 seconds, so the hard end goes from
    // 600 to 630 and the soft end from 500 to 530.
    EXPECT_EQ(running->_expected_end_time, now + 630);
    EXPECT_EQ(running->_soft_limit_end_time, now + 530);
    // These calls also take the step off both queues again, so it is not left there for later
    // tests.
    EXPECT_EQ(P().wallClockHardQueue.dequeue(running), 1) << "back on the hard queue";
    EXPECT_EQ(P().wallClockSoftQueue.dequeue(running), 1) << "back on the soft queue";
}

// A checkpoint report is a sign of life of its job queue daemon, as any
// report from it: one taken for down is up again, unless it is fenced.
TEST_F(DaemonReports, ACheckpointReportMarksItsJobQueueDaemonUpUnlessFenced) {
    for (const bool fenced : {false, true}) {
        SCOPED_TRACE(fenced ? "fenced" : "not fenced");
        cmMachine *sender = machine(fenced ? ".ckptfenced" : ".ckpt");
        sender->_fenced = fenced ? 1 : 0;
        CM_MACHINE_LOCK(sender);
        sender->clearFlag(cmMachine::SCHEDD_UP);
        CM_MACHINE_UNLOCK(sender);
        // An empty stream is enough: the daemon is marked up in log_trans_start(), and
        // do_command(), which would read a body, is not called.
        CvMemStream in;
        CmCkptUpdateInboundTransaction tx(&in, sender);
        tx.log_trans_start();
        EXPECT_EQ(sender->testFlag(cmMachine::SCHEDD_UP), !fenced);
    }
}

TEST_F(DaemonReports, AStepLimitGoesToTheFirstMachineAsHardOrSoft) {
    cmStep *running = admitted(Step::RUNNING);
    // Type 2 asks for the hard limit, and the rows with 3 and 7 both give a soft one. soft_flag is
    // the value expected in the step's _soft_limit_passed, which a soft limit sets and a hard one
    // leaves alone.
    struct Case {
        const char *what;
        std::string id;
        int type;
        int ack;
        int kind;  // of the order; -1 none
        int soft_flag;
    } cases[] = {
        {"hard", running->id().chars(), 2, 1, StepLimitOutboundTransaction::HARD_LIMIT, 0},
        {"soft", running->id().chars(), 3, 1, StepLimitOutboundTransaction::SOFT_LIMIT, 1},
        {"any other type is soft", running->id().chars(), 7, 1, StepLimitOutboundTransaction::SOFT_LIMIT, 1},
        {"unknown step", "no.such.1.0", 2, 0, -1, 0},
    };
    for (const Case &c : cases) {
        OrderCatcher catcher;
        // Cleared for each case because the step is shared. Otherwise the 1 set by the type 7 row
        // would still be there for the unknown step, which expects 0.
        running->_soft_limit_passed = 0;
        // The request body is the step id followed by the limit type, in that order.
        Bytes req;
        req.s(c.id.c_str()).i(c.type);
        const std::string body = req.str();
        CvMemStream in(body.data(), body.size());
        in.decode();
        CvIdentity id;
        id.set(CvIdentity::MUNGE, 0, 0, 0);
        cv_set_current_identity(&id);
        StepLimitInboundTransaction tx(&in, nullptr);
        cv_set_current_identity(nullptr);
        ASSERT_EQ(tx.commandFilter(), 0);
        tx.do_command();
        // The answer follows the request in the stream's buffer.
        CvMemStream reply(in.data() + body.size(), in.size() - body.size());
        reply.decode();
        // Starts at a value that no case expects, so an answer that was not read cannot pass for
        // the 0 of an unknown step.
        int ack = -1;
        ASSERT_TRUE(reply.route(ack)) << c.what;
        EXPECT_EQ(ack, c.ack) << c.what;
        if (c.kind < 0) {
            EXPECT_TRUE(OrderCatcher::orders().empty()) << c.what;
        } else {
            ASSERT_EQ(OrderCatcher::orders().size(), 1u) << c.what;
            auto *o = dynamic_cast<StepLimitOutboundTransaction *>(OrderCatcher::orders()[0]);
            ASSERT_NE(o, nullptr) << c.what;
            EXPECT_EQ(o->_kind, c.kind) << c.what;
            EXPECT_EQ(o->getMachine(), exec) << c.what;
            // Sent to the execution daemon, the order says which limit went.
            cmtest::LogCapture log(D_DAEMON | D_ALWAYS, true);
            // The stream is primed with the integer 1, which plays the execution daemon's
            // acknowledgement.
            testutil::ExchangeStream st(Bytes().i(1).str());
            EXPECT_EQ(o->executeCommand(&st), 1) << c.what;
            const std::string limit = c.kind == StepLimitOutboundTransaction::HARD_LIMIT ? "Hard" : "Soft";
            EXPECT_TRUE(log.saw("Sent STEP_LIMIT (90) for " + limit + " Wall Clock limit for step " + c.id))
                << c.what;
            testutil::ExchangeStream mute;  // no acknowledgement comes back
            o->executeCommand(&mute);
            EXPECT_TRUE(log.saw("Error receiving STEP_LIMIT ack from ")) << c.what;
        }
        EXPECT_EQ(running->_soft_limit_passed, c.soft_flag) << c.what;
    }
    // Only the daemons' account reports limits.
    EXPECT_TRUE(refused_for_a_user<StepLimitInboundTransaction>());
}

TEST_F(DaemonReports, ResetBringsTheDaemonUpAndShutdownTakesItDown) {
    OrderCatcher catcher;
    // The code picks the kind of reset. 22 also marks the daemon connected and queues orders 25
    // and 118; 180 leaves it unconnected and queues 181 and 182. A fenced daemon stays down and
    // gets no orders.
    struct Case {
        int code;
        bool fenced;
        bool up_after;
        bool connected_after;
        size_t orders;  // queued by the reset
    } cases[] = {
        {22, false, true, true, 2},
        {180, false, true, false, 2},
        {22, true, false, false, 0},
    };
    for (const Case &c : cases) {
        // One catcher serves all the cases, so the orders of the case before have to go or the
        // counts would add up.
        OrderCatcher::clear();
        CM_MACHINE_LOCK(schedd);
        // Each case starts from a daemon that is down, so a flag found set afterwards was set by
        // this reset.
        schedd->clearFlag(cmMachine::SCHEDD_UP | cmMachine::SCHEDD_CONNECTED | cmMachine::SEND_ALL_ACTIVE);
        schedd->_schedd_state = cmMachine::SCHEDD_STATE_DOWN;
        schedd->_fenced = c.fenced ? 1 : 0;
        CM_MACHINE_UNLOCK(schedd);
        CvMemStream in;
        // The command learns which reset it is from the stream's route flag; the body stays empty.
        in.set_route_flag(static_cast<unsigned>(c.code));
        ScheddResetCommand tx(&in, schedd);
        tx.do_command();
        EXPECT_EQ(schedd->testFlag(cmMachine::SCHEDD_UP), c.up_after) << c.code;
        EXPECT_EQ(schedd->testFlag(cmMachine::SCHEDD_CONNECTED), c.connected_after) << c.code;
        EXPECT_EQ(OrderCatcher::orders().size(), c.orders) << c.code;
        if (c.orders == 2) {
            EXPECT_EQ(OrderCatcher::orders()[0]->code(), c.code == 22 ? 25 : 181);
            EXPECT_EQ(OrderCatcher::orders()[1]->code(), c.code == 22 ? 118 : 182);
        }
    }
    // The last case leaves the daemon fenced. The fence is lifted and the daemon put up and
    // connected by hand, so that the shutdown has something to take down.
    schedd->_fenced = 0;
    CM_MACHINE_LOCK(schedd);
    schedd->setFlag(cmMachine::SCHEDD_UP | cmMachine::SCHEDD_CONNECTED);
    schedd->_schedd_state = cmMachine::SCHEDD_STATE_AVAIL;
    CM_MACHINE_UNLOCK(schedd);
    CvMemStream in;
    ScheddShutdownCommand down(&in, schedd);
    down.do_command();
    EXPECT_FALSE(schedd->testFlag(cmMachine::SCHEDD_UP));
    EXPECT_FALSE(schedd->testFlag(cmMachine::SCHEDD_CONNECTED));
    EXPECT_EQ(schedd->_schedd_state, cmMachine::SCHEDD_STATE_DOWN);
}

// Three known machines and one unknown name are cleaned in one request. The step wide runs on two
// machines whose execution daemons are up, quiet on one whose daemon is already down, so just wide
// is worth an order.
TEST_F(DaemonReports, CleanMachTakesMachinesDownAndTellsTheDaemonsOfTheirSteps) {
    cmMachine *exec2 = machine(".exec2");
    cmMachine *idle_exec = machine(".idle");
    cmStep *wide = make_step(make_job());
    cmtest::admit_step(P(), wide);
    wide->addMachine(exec);
    wide->addMachine(exec2);
    move(wide, Step::RUNNING);
    cmStep *quiet = make_step(make_job());
    cmtest::admit_step(P(), quiet);
    quiet->addMachine(idle_exec);
    move(quiet, Step::RUNNING);
    for (cmMachine *m : {exec, exec2}) m->setFlag(cmMachine::STARTD_UP);
    idle_exec->clearFlag(cmMachine::STARTD_UP);
    schedd->setFlag(cmMachine::SCHEDD_UP);

    SimpleVector<string> names;
    for (cmMachine *m : {exec, exec2, idle_exec}) names[names.size()] = m->name();
    // A name without a machine record must not disturb the others. Assigning at index size()
    // appends to the vector.
    names[names.size()] = string("nosuch.example");
    CvMemStream body;
    body.encode();
    Element *list = Element::allocate_array(CV_STRING_ARRAY, names);
    ASSERT_TRUE(Element::route_encode(body, list));
    // The encoded bytes are in body by now, so the array element can go before the request is
    // decoded.
    list->deallocate();
    CvMemStream in(body.data(), body.size());
    in.decode();
    OrderCatcher catcher;
    // A cycle asked for (by this request's work or before it) is set
    // going once the request is done.
    P().cycle_requested = 1;
    {
        cmtest::LogCapture cycle(D_NEGOTIATE, true);
        {
            // The inner block destroys the transaction before the flag and the log are looked at,
            // so a cycle set going as late as its destruction still counts.
            CleanMachCommand tx(&in, nullptr);
            tx.do_command();
        }
        EXPECT_EQ(P().cycle_requested.load(), 0);
        EXPECT_TRUE(cycle.saw("cm::tapNegotiatorThread requests NEGOTIATOR CYCLE"));
    }

    // One order for the step on both machines, naming both; none for the
    // step on the machine whose execution daemon was not up.
    ASSERT_EQ(OrderCatcher::orders().size(), 1u);
    auto *down = dynamic_cast<MachineDownCommand *>(OrderCatcher::orders()[0]);
    ASSERT_NE(down, nullptr);
    EXPECT_EQ(std::string(down->_step_id.chars()), std::string(wide->id().chars()));
    ASSERT_EQ(down->_hosts.size(), 2);
    EXPECT_EQ(std::string(down->_hosts[0].chars()), std::string(exec->name().chars()));
    EXPECT_EQ(std::string(down->_hosts[1].chars()), std::string(exec2->name().chars()));
    // The list of down machines kept with a step has to be empty again once the order is made,
    // even for wide, whose two hosts went into it.
    EXPECT_EQ(wide->run()._down_machines.size(), 0);
    EXPECT_EQ(quiet->run()._down_machines.size(), 0);
    for (cmMachine *m : {exec, exec2, idle_exec}) {
        EXPECT_FALSE(m->testFlag(cmMachine::STARTD_UP)) << m->name().chars();
        EXPECT_EQ(m->_schedd_state, cmMachine::SCHEDD_STATE_DOWN) << m->name().chars();
    }
    // A machine is marked for verification when its execution daemon was up before the cleaning.
    // idle_exec was already down, so it is taken down like the others but not marked.
    EXPECT_TRUE(exec->testFlag(cmMachine::VERIFY_STARTD));
    EXPECT_FALSE(idle_exec->testFlag(cmMachine::VERIFY_STARTD));

    // Only daemons and administrators clean machines.
    EXPECT_TRUE(refused_for_a_user<CleanMachCommand>());
}

// The modes are matched as whole values, not as bits: 3 is 1 and 2 together and still gives
// "unknown".
TEST(PowerModeText, EachKnownModeHasItsTextAndAnythingElseIsUnknown) {
    struct Case {
        int mode;
        const char *text;
    } cases[] = {{1, "normal"},
                 {2, "saving"},
                 {4, "turbo"},
                 {8, "normal to power saving"},
                 {16, "power saving to normal"},
                 {3, "unknown"},
                 {0, "unknown"},
                 {-1, "unknown"}};
    for (const Case &c : cases) EXPECT_STREQ(cv_power_mode_name(c.mode), c.text) << c.mode;
}

}  // namespace
