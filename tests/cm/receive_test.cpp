// Receiving and admitting steps: jobs read off a stream as a job queue
// daemon sends them (cm::receive_steps), admitted into the trees and queues
// (cm::process_received_steps), turned away when the scheduler cannot run
// them (cm::check_new_steps), and re-sent steps reconciled with the known
// ones (cm::update_step_queue). Peer input never ends the process: every
// malformed or clashing request is refused or dropped.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cm_testutil.h"
#include "tests/support/steporders_testutil.h"

#include "cm/core/Queues.h"
#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/Printer.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/objects/Element.h"
#include "cm/sched/Scheduler.h"
#include "cm/tx/JobStartCommand.h"
#include "cm/tx/NegotiatorCmd.h"
#include "cm/tx/ScheddOrders.h"
#include "cm/core/CoreTransactions.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/threads/Thread.h"

namespace {

std::string g_dir;

// Reads a configuration: the given global settings, the "default" stanzas
// and two classes of our own ("fast" takes the fast path).
void configure(const std::string &settings) {
    ASSERT_TRUE(cmtest::configureIn(g_dir,
                                    std::string(cmtest::kDefaultStanzas) + "batch: type = class\n" +
                                        "fast: type = class\n    fastpath = true\n",
                                    settings));
}

cm &P() {
    static cm *p = [] {
        g_dir = cmtest::programDir("cm-receive");
        configure("");
        cm *c = cmtest::newProcess();
        c->inactiveQueue.set_delay(3600);
        // Orders to job queue daemons go nowhere in these tests.
        cmMachine::ScheddStreamPort = 1;
        return c;
    }();
    return *p;
}

void use_scheduler(int kind, const char *type) {
    cm &p = P();
    configure(std::string("SCHEDULER_TYPE = ") + type + "\n");
    delete p._scheduler;
    switch (kind) {
        case Scheduler::BACKFILL:
            p._scheduler = new Hard();
            break;
        case Scheduler::API:
            p._scheduler = new API_scheduler();
            break;
        default:
            p._scheduler = new HoldandDefer();
            break;
    }
}

using LogCapture = cmtest::ScopedLogCapture;

struct QueuesLock {
    QueuesLock() { P().update_queues_lock.p(); }
    ~QueuesLock() { P().update_queues_lock.v(); }
};

using cmtest::unique_number;

// What one step of a job looks like when a job queue daemon sends it.
struct StepShape {
    std::string cls = "batch";
    int state = Step::IDLE;
    int nodes = 1;
    int64_t wall_clock = 3600;  // -1: none
    int sv_flags = 0;
    std::string id_suffix;             // "" : the step's index
    std::vector<std::string> network;  // the step's network statements
};

class ReceiveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        P();
        use_scheduler(Scheduler::HOLD_AND_DEFER, "CV_DEFAULT");
        n = unique_number();
        schedd_name = "rschedd" + std::to_string(n);
        schedd = cmMachine::get_machine(string(schedd_name.c_str()), "test");
        CM_MACHINE_LOCK(schedd);
        schedd->setFlag(cmMachine::SCHEDD_UP);
        CM_MACHINE_UNLOCK(schedd);
        Thread::current()->set_peer(static_cast<Machine *>(schedd));
    }
    void TearDown() override {
        Thread::current()->set_peer(nullptr);
        // Whatever was admitted is terminated, as the inactive queue would.
        for (const std::string &id : admitted_ids) {
            string sid(id.c_str());
            cmStep *s = P().global_steppath.find(&sid);
            if (!s) continue;
            QueuesLock l;
            CV_STEP_WRITE_LOCK(s);
            P().dequeue_step(s);
            s->changeState(Step::TERMINATED);
            P().enqueue_step(s);
            CV_STEP_UNLOCK(s);
            s->rel_ref("test");
        }
        schedd->rel_ref("test");
    }

    std::string jobId(int k) { return "rjob" + std::to_string(n) + "." + std::to_string(k); }

    // A job as the sending daemon builds it (the sender is the default
    // job queue daemon host).
    cmJob *makeJob(const std::string &id, const std::vector<StepShape> &shapes) {
        cmJob *job = static_cast<cmJob *>(cm::allocJob());
        job->set_id(string(id.c_str()));
        for (size_t i = 0; i < shapes.size(); ++i) {
            const StepShape &sp = shapes[i];
            cmStep *s = static_cast<cmStep *>(cm::allocStep());
            std::string sid = id + "." + (sp.id_suffix.empty() ? std::to_string(i) : sp.id_suffix);
            s->set_id(string(sid.c_str()));
            s->_state = sp.state;
            StepVars *sv = s->stepVars();
            sv->_step_class = sp.cls.c_str();
            sv->_group = "staff";
            sv->_flags = sp.sv_flags;
            sv->_wall_clock_limit.set_hard(sp.wall_clock);
            for (const std::string &net : sp.network) sv->seldomPart()._network.insert(string(net.c_str()));
            for (int k = 0; k < sp.nodes; ++k) {
                Node *node = new Node();
                node->set_instances(1, 1);
                Task *t = new Task();
                t->set_num_tasks(1);
                node->addTask(t);
                s->addNode(node);
            }
            job->addStep(s);
        }
        return job;
    }

    // The request: the jobs, then the end marker (an integer element).
    std::string request(const std::vector<cmJob *> &jobs, bool end = true) {
        CvMemStream ms;
        ms.encode();
        for (cmJob *j : jobs) EXPECT_TRUE(Element::route_encode(ms, j));
        if (end) {
            Element *nine = Element::allocate_int(9);
            EXPECT_TRUE(Element::route_encode(ms, nine));
            nine->deallocate();
        }
        for (cmJob *j : jobs) delete j;
        return std::string(ms.data(), ms.size());
    }

    int receive(const std::string &bytes, Vector<cmJob *> &jobs, int code = 7) {
        CvMemStream ms(bytes.data(), bytes.size());
        return P().receive_steps(ms, &jobs, code);
    }

    static void release(Vector<cmJob *> &jobs) {
        for (int i = 0; i < jobs.size(); ++i) jobs[i]->rel_ref("test");
        jobs.clear();
    }

    // Reads the request and admits what it holds, as the negotiator thread
    // does: a report of the jobs' arrival (JobNew), or the daemon's list of
    // all its jobs (SendAllJobs).
    int admit(const std::string &bytes, bool full_list = false) {
        Vector<cmJob *> jobs(0, 5);
        int rc = receive(bytes, jobs, full_list ? SendAllJobsCommand::CODE : 7);
        if (full_list)
            for (int i = 0; i < jobs.size(); ++i) jobs[i]->_receive_mark |= cmJob::RECEIVED_IN_FULL_LIST;
        {
            QueuesLock l;
            P().process_received_steps(&jobs);
        }
        for (int i = 0; i < jobs.size(); ++i) {
            UiLink<Step> *c = nullptr;
            for (Step *s = jobs[i]->getFirstStep(c); s; s = jobs[i]->getNextStep(c))
                admitted_ids.push_back(s->id().chars());
        }
        release(jobs);
        return rc;
    }

    cmStep *known(const std::string &id) {
        string sid(id.c_str());
        cmStep *s = P().global_steppath.find(&sid);
        if (s) s->rel_ref(nullptr);  // the tree keeps it
        return s;
    }

    // Admits job k of one step of the step flags `sv_flags`: the step (null
    // when it was not admitted).
    cmStep *admitOne(int k, int sv_flags) {
        StepShape shape;
        shape.sv_flags = sv_flags;
        EXPECT_EQ(admit(request({makeJob(jobId(k), {shape})})), 1);
        return known(jobId(k) + ".0");
    }

    // As a pass starts the step on `exec` at `when`; the step is then in
    // `state` (STARTING: the daemon acknowledged the order).
    void dispatch(cmStep *s, cmMachine *exec, long when, int state = Step::PENDING) {
        QueuesLock l;
        CV_STEP_WRITE_LOCK(s);
        s->addMachine(exec);
        P().dequeue_step(s);
        s->changeState(Step::PENDING);
        s->dispatched(when);
        s->_dispatch_count += 1;
        if (state != Step::PENDING) s->changeState(state);
        P().enqueue_step(s);
        CV_STEP_UNLOCK(s);
    }

    // The job queue daemon sends job k again in its list of all its jobs,
    // its step IDLE with the dispatch time `sent`; the negotiator takes it
    // in.
    void sendAgain(int k, int sv_flags, cmStep *known_step, long sent) {
        StepShape shape;
        shape.sv_flags = sv_flags;
        cmJob *again = makeJob(jobId(k), {shape});
        UiLink<Step> *c = nullptr;
        Step *copy = again->getFirstStep(c);
        copy->set_dispatch_time(sent);
        static_cast<cmStep *>(copy)->stepVars()->_user_priority = known_step->_user_prio;
        Vector<cmJob *> jobs(0, 5);
        ASSERT_EQ(receive(request({again}), jobs, SendAllJobsCommand::CODE), 1);
        for (int i = 0; i < jobs.size(); ++i) jobs[i]->_receive_mark |= cmJob::RECEIVED_IN_FULL_LIST;
        {
            QueuesLock l;
            P().process_received_steps(&jobs);
        }
        release(jobs);
    }

    // The daemon's report of code `code` and body `body`, served as its
    // transaction serves it; its pending work is applied.
    template <class T>
    void report(int code, const std::string &body) {
        CvMemStream st(body.data(), body.size());
        st.set_route_flag(0x23000000u | static_cast<unsigned>(code));
        st.set_peer_version(194);
        T *tx = new T(&st, schedd);
        tx->get_ref(nullptr);
        tx->do_command();
        tx->rel_ref(nullptr);
        P().processPendingWork();
    }

    int n = 0;
    std::string schedd_name;
    cmMachine *schedd = nullptr;
    std::vector<std::string> admitted_ids;
};

// ---- reading --------------------------------------------------------------------

TEST_F(ReceiveTest, TwoJobsAndTheEndMarkerAreReadWithAReferenceEach) {
    std::string bytes =
        request({makeJob(jobId(1), {StepShape(), StepShape()}), makeJob(jobId(2), {StepShape()})});
    Vector<cmJob *> jobs(0, 5);
    EXPECT_EQ(receive(bytes, jobs), 1);
    ASSERT_EQ(jobs.size(), 2);
    EXPECT_STREQ(jobs[0]->id().chars(), jobId(1).c_str());
    EXPECT_EQ(jobs[0]->stepCount(), 2);
    EXPECT_STREQ(jobs[1]->id().chars(), jobId(2).c_str());
    // A job that names no job queue daemon host belongs to its sender.
    EXPECT_STREQ(jobs[0]->_schedd_host.chars(), schedd_name.c_str());
    EXPECT_EQ(jobs[0]->display_ref(), 1);
    EXPECT_EQ(P().cycle_requested.load(), 1);
    release(jobs);
}

TEST_F(ReceiveTest, AnElementOfAnotherKindEndsTheReadWithTheJobsSoFar) {
    CvMemStream ms;
    ms.encode();
    cmJob *j = makeJob(jobId(1), {StepShape()});
    ASSERT_TRUE(Element::route_encode(ms, j));
    delete j;
    Element *text = Element::allocate_string("not a job");
    ASSERT_TRUE(Element::route_encode(ms, text));
    text->deallocate();
    std::string bytes(ms.data(), ms.size());

    LogCapture log(D_ALWAYS);
    Vector<cmJob *> jobs(0, 5);
    EXPECT_EQ(receive(bytes, jobs), 0);
    EXPECT_EQ(jobs.size(), 1);
    EXPECT_EQ(log->count("Encountered unrecognized element type attempting to receive Job from schedd\n"), 1);
    release(jobs);
}

// Every cut of a request (a daemon that died mid-send, a short record)
// fails cleanly: result 0, nothing half-built left behind.
TEST_F(ReceiveTest, EveryCutOfTheRequestFailsCleanly) {
    std::string bytes = request({makeJob(jobId(1), {StepShape(), StepShape()})});
    for (size_t len = 0; len < bytes.size(); ++len) {
        Vector<cmJob *> jobs(0, 5);
        EXPECT_EQ(receive(bytes.substr(0, len), jobs), 0) << "cut at " << len;
        // Only a job read whole may be in the vector.
        for (int i = 0; i < jobs.size(); ++i) EXPECT_EQ(jobs[i]->stepCount(), 2) << "cut at " << len;
        release(jobs);
    }
    Vector<cmJob *> jobs(0, 5);
    EXPECT_EQ(receive(bytes, jobs), 1);
    release(jobs);
}

TEST_F(ReceiveTest, AJobWithoutAJobQueueDaemonMachineIsDiscarded) {
    Thread::current()->set_peer(nullptr);
    std::string bytes = request({makeJob(jobId(1), {StepShape()})});
    LogCapture log(D_ALWAYS);
    Vector<cmJob *> jobs(0, 5);
    EXPECT_EQ(receive(bytes, jobs), 0);
    EXPECT_EQ(jobs.size(), 0);
    EXPECT_EQ(log->count("discarded because get_machine returned NULL for the job's schedd host"), 1);
}

// Under BACKFILL a class that is not configured is a refusal of the job,
// not the end of the negotiator; fast-path classes mark their steps unless
// the job has a data-staging step.
TEST_F(ReceiveTest, BackfillRefusesUnconfiguredClassesAndMarksFastPathSteps) {
    use_scheduler(Scheduler::BACKFILL, "BACKFILL");
    {
        StepShape bad;
        bad.cls = "no_such_class";
        std::string bytes = request({makeJob(jobId(1), {StepShape(), bad})});
        LogCapture log(D_ALWAYS);
        Vector<cmJob *> jobs(0, 5);
        EXPECT_EQ(receive(bytes, jobs), 0);
        EXPECT_EQ(jobs.size(), 0);
        EXPECT_EQ(log->count("class no_such_class is not configured"), 1);
    }
    {
        StepShape fast;
        fast.cls = "fast";
        P().fastpath_arrived = 0;
        std::string bytes = request({makeJob(jobId(2), {fast, StepShape()})});
        Vector<cmJob *> jobs(0, 5);
        ASSERT_EQ(receive(bytes, jobs), 1);
        ASSERT_EQ(jobs.size(), 1);
        UiLink<Step> *c = nullptr;
        cmStep *s0 = static_cast<cmStep *>(jobs[0]->getFirstStep(c));
        cmStep *s1 = static_cast<cmStep *>(jobs[0]->getNextStep(c));
        EXPECT_EQ(s0->_fastpath, 1);
        EXPECT_EQ(s1->_fastpath, 0);
        EXPECT_EQ(P().fastpath_arrived, 1);
        release(jobs);
    }
    {
        StepShape fast, staging;
        fast.cls = "fast";
        staging.sv_flags = 0x800;
        P().fastpath_arrived = 0;
        std::string bytes = request({makeJob(jobId(3), {fast, staging})});
        Vector<cmJob *> jobs(0, 5);
        ASSERT_EQ(receive(bytes, jobs), 1);
        UiLink<Step> *c = nullptr;
        EXPECT_EQ(static_cast<cmStep *>(jobs[0]->getFirstStep(c))->_fastpath, 0);
        EXPECT_EQ(P().fastpath_arrived, 0);
        release(jobs);
    }
}

// ---- admission --------------------------------------------------------------------

TEST_F(ReceiveTest, ANewJobIsFiledAndItsStepsQueued) {
    LogCapture log(D_ALWAYS | D_JOB);
    ASSERT_EQ(admit(request({makeJob(jobId(1), {StepShape(), StepShape()})})), 1);
    string jid(jobId(1).c_str());
    cmJob *job = P().global_jobpath.find(&jid);
    ASSERT_NE(job, nullptr);
    job->rel_ref(nullptr);
    for (int i = 0; i < 2; ++i) {
        std::string sid = jobId(1) + "." + std::to_string(i);
        cmStep *s = known(sid);
        ASSERT_NE(s, nullptr) << sid;
        EXPECT_EQ(s->state(), Step::IDLE);
        EXPECT_TRUE(s->isQueued());
        EXPECT_NE(s->_class_rec->waiting_queue.find(s), nullptr);
        EXPECT_EQ(s->scheddMachine(), schedd);
        EXPECT_NE(schedd->schedd_steppath.find(s), nullptr);
        s->rel_ref(nullptr);
        EXPECT_EQ(log->count("Step " + sid + " added to global_steppath.\n"), 1);
    }
    EXPECT_EQ(log->count("Job " + jobId(1) + " added to jobpath.\n"), 1);
}

TEST_F(ReceiveTest, TheJobsOfADaemonMarkedDownAreNotAdmitted) {
    std::string bytes = request({makeJob(jobId(1), {StepShape()})});
    Vector<cmJob *> jobs(0, 5);
    ASSERT_EQ(receive(bytes, jobs), 1);
    CM_MACHINE_LOCK(schedd);
    schedd->clearFlag(cmMachine::SCHEDD_UP);
    CM_MACHINE_UNLOCK(schedd);
    LogCapture log(D_ALWAYS);
    {
        QueuesLock l;
        P().process_received_steps(&jobs);
    }
    EXPECT_EQ(log->count("has been marked down.  Job " + jobId(1) + " will be deleted.\n"), 1);
    EXPECT_EQ(known(jobId(1) + ".0"), nullptr);
    release(jobs);
}

// Peer input that would break the trees' invariants drops the job, with a
// log line, before anything of it is filed.
TEST_F(ReceiveTest, StepIdsThatClashDropTheJobAndTheNegotiatorGoesOn) {
    ASSERT_EQ(admit(request({makeJob(jobId(1), {StepShape()})})), 1);
    cmStep *first = known(jobId(1) + ".0");
    ASSERT_NE(first, nullptr);

    // Another job that reuses that step id.
    cmJob *thief = makeJob(jobId(2), {StepShape()});
    UiLink<Step> *c = nullptr;
    thief->getFirstStep(c)->set_id(string((jobId(1) + ".0").c_str()));
    {
        LogCapture log(D_ALWAYS);
        ASSERT_EQ(admit(request({thief})), 1);
        EXPECT_EQ(log->count("Job " + jobId(2) + " is dropped"), 1);
    }
    string jid2(jobId(2).c_str());
    EXPECT_EQ(P().global_jobpath.find(&jid2), nullptr);
    EXPECT_EQ(known(jobId(1) + ".0"), first) << "the known step stays as it was";

    // A job whose two steps share an id.
    StepShape a, b;
    a.id_suffix = "same";
    b.id_suffix = "same";
    {
        LogCapture log(D_ALWAYS);
        ASSERT_EQ(admit(request({makeJob(jobId(3), {a, b})})), 1);
        EXPECT_EQ(log->count("more than once"), 1);
    }
    string jid3(jobId(3).c_str());
    EXPECT_EQ(P().global_jobpath.find(&jid3), nullptr);
    EXPECT_EQ(known(jobId(3) + ".same"), nullptr);
}

// A job sent again is a duplicate: its steps only update the known ones.
TEST_F(ReceiveTest, AJobSentAgainUpdatesTheKnownStepsAndQueuesNothingNew) {
    ASSERT_EQ(admit(request({makeJob(jobId(1), {StepShape(), StepShape()})})), 1);
    const int steps_before = P().global_steppath.count();
    StepShape running;
    running.state = Step::RUNNING;
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    ASSERT_EQ(admit(request({makeJob(jobId(1), {running, StepShape()})}), true), 1);
    EXPECT_EQ(log->count("Job " + jobId(1) + " already in jobpath Btree\n"), 1);
    EXPECT_EQ(log->count("Deleting duplicate job " + jobId(1)), 1);
    // Known IDLE, daemon says RUNNING: reported, not applied.
    EXPECT_EQ(
        log->count("Central Manager status (0) for step " + jobId(1) + ".0 differs from Schedd status (3)\n"),
        1);
    EXPECT_EQ(P().global_steppath.count(), steps_before);
    EXPECT_EQ(known(jobId(1) + ".0")->state(), Step::IDLE);
}

// A job whose completion was filed and which the negotiator let go is not
// filed again when its job queue daemon's list still has it (made before
// the daemon let it go, or crossing its completion), whatever state the
// copy shows; a job of another submission that reuses the id is.
TEST_F(ReceiveTest, AJobCompletedAndLetGoIsNotFiledAgainFromALaterList) {
    cmJob *first = makeJob(jobId(8), {StepShape()});
    first->_queue_date = 1000;
    ASSERT_EQ(admit(request({first})), 1);
    const std::string sid = jobId(8) + ".0";
    cmStep *s = known(sid);
    ASSERT_NE(s, nullptr);
    string jid(jobId(8).c_str());
    cmJob *job = P().global_jobpath.find(&jid);
    ASSERT_NE(job, nullptr);
    {
        QueuesLock l;
        CV_STEP_WRITE_LOCK(s);
        P().dequeue_step(s);
        s->changeState(Step::COMPLETED);
        P().enqueue_step(s);
        CV_STEP_UNLOCK(s);
        ASSERT_EQ(P().inactiveQueue.process(job), 0);
    }
    job->rel_ref(nullptr);
    ASSERT_EQ(known(sid), nullptr) << "the completed job is let go";

    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    for (int state : {Step::COMPLETED, Step::RUNNING}) {
        StepShape shape;
        shape.state = state;
        cmJob *copy = makeJob(jobId(8), {shape});
        copy->_queue_date = 1000;
        ASSERT_EQ(admit(request({copy})), 1);
        EXPECT_EQ(known(sid), nullptr) << Step::stateName(state);
    }
    EXPECT_EQ(log->count("Job " + jobId(8) + " completed here already; the copy the schedd on "), 2);
    EXPECT_EQ(log->count("Step " + sid + " enqueued COMPLETED"), 0);

    cmJob *other = makeJob(jobId(8), {StepShape()});
    other->_queue_date = 2000;
    ASSERT_EQ(admit(request({other})), 1);
    EXPECT_NE(known(sid), nullptr) << "another submission of that id is filed";
}

// A remote job (it came through another cluster) whose id names a job of
// another submission already on the queue is another job: it is dropped
// and its job queue daemon is told to remove it (148). A remote copy of
// the job on the queue (same submission) is only a duplicate.
TEST_F(ReceiveTest, ARemoteJobThatIsNotTheJobOnTheQueueIsDiscardedAndItsDaemonTold) {
    cmJob *first = makeJob(jobId(7), {StepShape()});
    first->_queue_date = 1000;
    ASSERT_EQ(admit(request({first})), 1);
    auto remote = [&](int queue_date) {
        cmJob *j = makeJob(jobId(7), {StepShape()});
        j->_queue_date = queue_date;
        ClusterInfo *ci = new ClusterInfo();
        ci->_submitting_cluster = "east";
        j->setClusterInfo(ci);
        return j;
    };
    ordertest::OrderCatcher catcher;
    LogCapture log(D_ALWAYS | D_FULLDEBUG | D_TESSEL);
    ASSERT_EQ(admit(request({remote(2000)})), 1);
    EXPECT_EQ(
        log->count("Duplicate job " + jobId(7) +
                   " is a remote job that is not the same as the job currently on the queue. It will be "
                   "discarded\n"),
        1);
    ASSERT_EQ(catcher.orders().size(), 1u);
    RemoveDuplicateRemoteJobOutboundTransaction *tx =
        dynamic_cast<RemoveDuplicateRemoteJobOutboundTransaction *>(catcher.orders()[0]);
    ASSERT_NE(tx, nullptr);
    EXPECT_EQ(std::string(tx->_job_id.chars()), jobId(7));
    EXPECT_EQ(tx->getMachine(), static_cast<Machine *>(schedd));
    ordertest::OrderCatcher::clear();
    // The same submission coming again through the other cluster.
    ASSERT_EQ(admit(request({remote(1000)})), 1);
    EXPECT_TRUE(catcher.orders().empty());
    EXPECT_EQ(log->count("Job " + jobId(7) + " already in jobpath Btree\n"), 1);
}

// RemoveDuplicateRemoteJob counts any answer but 1 as a failed send and is
// sent again up to six times in all.
TEST(RemoveDuplicateRemoteJob, AnAnswerOtherThanOneIsSentAgainUpToSixSends) {
    for (int ack : {1, 0, -1}) {
        SCOPED_TRACE(ack);
        RemoveDuplicateRemoteJobOutboundTransaction tx(string("east.4"));
        ordertest::ExchangeStream st(ordertest::Bytes().i(ack).str());
        EXPECT_EQ(tx.executeCommand(&st), ack == 1 ? 1 : 0);
        CvMemStream sent(st.sent.data(), st.sent.size());
        sent.decode();
        string id;
        ASSERT_TRUE(sent.route(id));
        EXPECT_EQ(std::string(id.chars()), "east.4");
    }
    RemoveDuplicateRemoteJobOutboundTransaction tx(string("east.4"));
    for (int failures = 1; failures <= 5; ++failures)
        EXPECT_EQ(tx.reInit(failures), OutboundTransAction::REINIT_AGAIN) << failures;
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(tx.reInit(6), OutboundTransAction::REINIT_DROP);
    EXPECT_EQ(log->count("Could not send cancel order for job east.4 to schedd on"), 1);
}

// ---- scheduler limitations --------------------------------------------------------

TEST_F(ReceiveTest, StepsTheSchedulerCannotRunBecomeNotRunWithTheirMessages) {
    StepShape two_nodes;
    two_nodes.nodes = 2;
    StepShape no_limit;
    no_limit.wall_clock = -1;
    {
        LogCapture log(D_ALWAYS);
        ASSERT_EQ(admit(request({makeJob(jobId(1), {two_nodes, no_limit})})), 1);
        EXPECT_EQ(log->count("Step " + jobId(1) +
                             ".0 cannot be scheduled because of the following reasons: "
                             "The default scheduler does not support multiple tasks per node.\n"),
                  1);
        EXPECT_EQ(
            log->count("Sent JobNotRunCommand to schedd on " + schedd_name + " for step " + jobId(1) + ".0"),
            1);
    }
    cmStep *s = known(jobId(1) + ".0");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->state(), Step::NOTRUN);
    EXPECT_NE(std::string(s->_schedule_messages.chars()).find("2544-852"), std::string::npos);
    // The default scheduler does not need a wall-clock limit.
    EXPECT_EQ(known(jobId(1) + ".1")->state(), Step::IDLE);

    // BACKFILL takes two nodes but wants a wall-clock limit.
    use_scheduler(Scheduler::BACKFILL, "BACKFILL");
    ASSERT_EQ(admit(request({makeJob(jobId(2), {two_nodes, no_limit})})), 1);
    EXPECT_EQ(known(jobId(2) + ".0")->state(), Step::IDLE);
    cmStep *t = known(jobId(2) + ".1");
    EXPECT_EQ(t->state(), Step::NOTRUN);
    EXPECT_NE(std::string(t->_schedule_messages.chars()).find("2544-851"), std::string::npos);
}

// An adapter request of more than one instance is the default scheduler's
// refusal, alone; BACKFILL takes it. Two requests are refused for being two.
TEST_F(ReceiveTest, TheDefaultSchedulerRefusesOneAdapterRequestOfSeveralInstances) {
    StepShape two_instances;
    two_instances.network = {"MPI:sw0,us,instances=2"};
    StepShape one_instance;
    one_instance.network = {"MPI:sw0,us,instances=1"};
    StepShape two_requests;
    two_requests.network = {"MPI:sw0,us,instances=2", "LAPI:sw0,us"};
    const std::string text =
        "The default scheduler does not support adapter requests for more than one instance.\n";
    {
        LogCapture log(D_ALWAYS);
        ASSERT_EQ(admit(request({makeJob(jobId(1), {two_instances, one_instance, two_requests})})), 1);
        EXPECT_EQ(log->count("Step " + jobId(1) +
                             ".0 cannot be scheduled because of the following reasons: " + text),
                  1);
        EXPECT_EQ(log->count(text), 1);
    }
    cmStep *s = known(jobId(1) + ".0");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->state(), Step::NOTRUN);
    EXPECT_NE(std::string(s->_schedule_messages.chars()).find("2544-878"), std::string::npos);
    EXPECT_EQ(known(jobId(1) + ".1")->state(), Step::IDLE);
    cmStep *t = known(jobId(1) + ".2");
    EXPECT_EQ(t->state(), Step::NOTRUN);
    EXPECT_NE(std::string(t->_schedule_messages.chars()).find("2544-853"), std::string::npos);
    EXPECT_EQ(std::string(t->_schedule_messages.chars()).find("2544-878"), std::string::npos);

    use_scheduler(Scheduler::BACKFILL, "BACKFILL");
    ASSERT_EQ(admit(request({makeJob(jobId(2), {two_instances})})), 1);
    EXPECT_EQ(known(jobId(2) + ".0")->state(), Step::IDLE);
}

// ---- reconciling re-sent steps ------------------------------------------------------

TEST_F(ReceiveTest, ReSentStatesAreReconciledAsTheTableSays) {
    cmMachine *exec = cmMachine::get_machine(string(("rexec" + std::to_string(n)).c_str()), "test");
    ASSERT_EQ(admit(request({makeJob(jobId(1), {StepShape(), StepShape(), StepShape()})})), 1);
    cmStep *pending = known(jobId(1) + ".0");
    cmStep *running = known(jobId(1) + ".1");
    cmStep *idle = known(jobId(1) + ".2");
    for (cmStep *s : {pending, running}) {
        QueuesLock l;
        CV_STEP_WRITE_LOCK(s);
        s->addMachine(exec);
        P().dequeue_step(s);
        s->changeState(s == pending ? Step::PENDING : Step::RUNNING);
        P().enqueue_step(s);
        CV_STEP_UNLOCK(s);
    }
    struct Row {
        cmStep *step;
        int received;
        int expected;
    } rows[] = {
        {running, Step::PENDING, Step::RUNNING},  // PENDING reads STARTING: reported
        {pending, Step::RUNNING, Step::RUNNING},  // changed
        {idle, Step::RUNNING, Step::IDLE},        // reported
        {idle, 99, Step::IDLE},                   // a state no step has: reported
        {pending, Step::HOLD, Step::RUNNING},     // (now RUNNING) nothing the queues can take: reported
        {running, Step::COMPLETED, Step::COMPLETED},
    };
    for (const Row &r : rows) {
        cmStep *copy = static_cast<cmStep *>(cm::allocStep());
        copy->set_id(r.step->id());
        copy->_state = r.received;
        copy->_completion_code = 5;
        {
            QueuesLock l;
            P().update_step_queue(r.step, copy);
        }
        EXPECT_EQ(r.step->state(), r.expected) << r.step->id().chars() << " told " << r.received;
        delete copy;
    }
    EXPECT_EQ(running->_completion_code, 5);
    exec->rel_ref("test");
}

// A step the negotiator holds PENDING that its job queue daemon sends IDLE:
// while a start order for it is on its way, the order decides (the daemon
// has not seen it yet); with none, the daemon never saw the start (it was
// restarted before keeping it, or its refusal was lost with it) and the
// step is idle and schedulable again. A start order that failed is not
// sent again once its start was taken back, or the step was dispatched
// anew.
TEST_F(ReceiveTest, APendingStepTheDaemonHasIdleIsQueuedAgainUnlessItsStartIsOnItsWay) {
    cmMachine *exec = cmMachine::get_machine(string(("rexec" + std::to_string(n)).c_str()), "test");
    ASSERT_EQ(admit(request({makeJob(jobId(1), {StepShape(), StepShape()})})), 1);
    cmStep *lost = known(jobId(1) + ".0");
    cmStep *coming = known(jobId(1) + ".1");
    const long when = static_cast<long>(time(nullptr));
    // As a pass starts a step (the order is made after).
    dispatch(lost, exec, when);
    dispatch(coming, exec, when);
    JobStartCommand *order = new JobStartCommand(coming);
    order->get_ref("test");
    coming->enqueued(order);
    for (cmStep *s : {lost, coming}) {
        cmStep *copy = static_cast<cmStep *>(cm::allocStep());
        copy->set_id(s->id());
        copy->_state = Step::IDLE;
        copy->stepVars()->_user_priority = s->_user_prio;
        QueuesLock l;
        P().update_step_queue(s, copy);
        delete copy;
    }
    EXPECT_EQ(lost->state(), Step::IDLE);
    EXPECT_EQ(lost->dispatch_time(), 0);
    EXPECT_EQ(coming->state(), Step::PENDING);
    coming->dequeued(order);

    // The failed order's next try: sent again only for the dispatch it was
    // made for (the daemon is marked up).
    // A dispatch in the same second is a new one all the same.
    struct Row {
        const char *what;
        int state;
        int dispatches;  // since the order was made
        int expected;
    } rows[] = {
        {"still pending", Step::PENDING, 0, OutboundTransAction::REINIT_AGAIN},
        {"dispatched anew", Step::PENDING, 1, OutboundTransAction::REINIT_DROP},
        {"taken back", Step::IDLE, 1, OutboundTransAction::REINIT_DROP},
    };
    const int made = coming->_dispatch_count;
    for (const Row &r : rows) {
        {
            QueuesLock l;
            CV_STEP_WRITE_LOCK(coming);
            P().dequeue_step(coming);
            coming->changeState(r.state);
            coming->_dispatch_count = made + r.dispatches;
            P().enqueue_step(coming);
            CV_STEP_UNLOCK(coming);
        }
        order->incrRetryCount();
        EXPECT_EQ(order->reInit(order->retryCount()), r.expected) << r.what;
    }
    EXPECT_EQ(coming->state(), Step::IDLE);
    order->rel_ref("test");
    exec->rel_ref("test");
}

// A scale-across step stays IDLE at its job queue daemon after the daemon
// kept its start order, until every run cluster has sent its machines; a
// re-sent job in that time carries the dispatch time of that start, and the
// step stays PENDING here. A copy of another dispatch or of none (the daemon
// never kept the order), one long past the daemon's wait for the machines,
// or a step of one cluster (whose daemon makes it PENDING as it keeps the
// order) is taken back as before; a start order on its way decides alone.
// The copies come as a job queue daemon sends them: in its list of all its
// jobs.
TEST_F(ReceiveTest, AScaleAcrossStartItsDaemonHoldsIsNotTakenBack) {
    cmMachine *exec = cmMachine::get_machine(string(("rexec" + std::to_string(n)).c_str()), "test");
    const int64_t now = static_cast<int64_t>(time(nullptr));
    const int sa = StepVars::SV_SCALE_ACROSS;
    enum Sent { SAME, NONE, OTHER };
    struct Row {
        const char *what;
        int sv_flags;
        int64_t dispatched;  // the known step's dispatch time
        Sent sent;           // the dispatch time of the daemon's copy
        int order;           // a start order on its way (its code), 0: none
        int expected;
    } rows[] = {
        {"scale-across, the daemon holds this start", sa, now - 5, SAME, 0, Step::PENDING},
        {"a local cluster's copy, the daemon holds this start", sa | StepVars::SV_DISTRIBUTED_COPY, now - 5,
         SAME, 0, Step::PENDING},
        {"scale-across, the daemon never kept the order", sa, now - 5, NONE, 0, Step::IDLE},
        {"scale-across, the daemon has an earlier dispatch", sa, now - 5, OTHER, 0, Step::IDLE},
        {"scale-across, long past the daemon's wait", sa, now - 3600, SAME, 0, Step::IDLE},
        {"scale-across, its order on its way", sa, now - 5, NONE, JobStartCommand::SCALE_ACROSS_CODE,
         Step::PENDING},
        {"one cluster, same dispatch time", 0, now - 5, SAME, 0, Step::IDLE},
        {"one cluster, its order on its way", 0, now - 5, NONE, JobStartCommand::CODE, Step::PENDING},
    };
    int k = 0;
    for (const Row &r : rows) {
        ++k;
        cmStep *s = admitOne(k, r.sv_flags);
        ASSERT_NE(s, nullptr) << r.what;
        dispatch(s, exec, static_cast<long>(r.dispatched));
        JobStartCommand *order = nullptr;
        if (r.order != 0) {
            order = new JobStartCommand(s, r.order);
            order->get_ref("test");
            s->enqueued(order);
        }
        {
            LogCapture log(D_ALWAYS);
            {
                SCOPED_TRACE(r.what);
                sendAgain(k, r.sv_flags, s,
                          static_cast<long>(r.sent == SAME    ? r.dispatched
                                            : r.sent == OTHER ? r.dispatched - 600
                                                              : 0));
            }
            EXPECT_EQ(s->state(), r.expected) << r.what;
            const bool held = r.expected == Step::PENDING && r.order == 0;
            EXPECT_EQ(log->count("Step " + jobId(k) +
                                 ".0 is pending here and idle at its schedd, which holds its "
                                 "scale-across start until every cluster has sent its machines.\n"),
                      held ? 1 : 0)
                << r.what;
            EXPECT_EQ(log->count("Step " + jobId(k) +
                                 ".0 is pending here but idle at its schedd, with no start "
                                 "order on its way; it is idle again.\n"),
                      r.expected == Step::IDLE ? 1 : 0)
                << r.what;
        }
        // A step kept PENDING keeps its dispatch; one taken back has none.
        EXPECT_EQ(s->dispatch_time(), r.expected == Step::PENDING ? r.dispatched : 0) << r.what;
        if (order != nullptr) {
            s->dequeued(order);
            order->rel_ref("test");
        }
    }
    exec->rel_ref("test");
}

// A step STARTING here (the daemon acknowledged its start order) whose job
// queue daemon re-sends it IDLE with the dispatch time of that start was
// rejected or refused there, and the daemon's word of it was lost as the
// daemon was killed: it is idle and schedulable again. A copy of no
// dispatch or of an earlier one (made before the daemon kept the order), a
// scale-across start the daemon still holds, and a RUNNING step keep their
// state (the difference is only reported). The copies come as a restarted
// job queue daemon sends them: in its list of all its jobs.
TEST_F(ReceiveTest, AStartingStepItsDaemonHasIdleAfterThatStartIsQueuedAgain) {
    cmMachine *exec = cmMachine::get_machine(string(("rexec" + std::to_string(n)).c_str()), "test");
    const int64_t now = static_cast<int64_t>(time(nullptr));
    enum Sent { SAME, NONE, OTHER };
    struct Row {
        const char *what;
        int sv_flags;
        int known;  // the step's state here
        Sent sent;  // the dispatch time of the daemon's copy
        int expected;
    } rows[] = {
        {"starting, the daemon ended this start", 0, Step::STARTING, SAME, Step::IDLE},
        {"starting, a copy of no dispatch", 0, Step::STARTING, NONE, Step::STARTING},
        {"starting, a copy of an earlier dispatch", 0, Step::STARTING, OTHER, Step::STARTING},
        {"starting, a scale-across start the daemon holds", StepVars::SV_SCALE_ACROSS, Step::STARTING, SAME,
         Step::STARTING},
        {"running, the same dispatch", 0, Step::RUNNING, SAME, Step::RUNNING},
    };
    int k = 0;
    for (const Row &r : rows) {
        ++k;
        cmStep *s = admitOne(k, r.sv_flags);
        ASSERT_NE(s, nullptr) << r.what;
        const long dispatched = static_cast<long>(now - 5);
        dispatch(s, exec, dispatched, r.known);
        LogCapture log(D_ALWAYS);
        {
            SCOPED_TRACE(r.what);
            sendAgain(k, r.sv_flags, s, r.sent == SAME ? dispatched : r.sent == OTHER ? dispatched - 600 : 0);
        }
        EXPECT_EQ(s->state(), r.expected) << r.what;
        EXPECT_EQ(s->dispatch_time(), r.expected == Step::IDLE ? 0 : dispatched) << r.what;
        const bool back = r.expected == Step::IDLE;
        EXPECT_EQ(
            log->count("Step " + jobId(k) +
                       ".0 is starting here but idle at its schedd after that start; it is idle again.\n"),
            back ? 1 : 0)
            << r.what;
        EXPECT_EQ(log->count("Central Manager status (" + std::to_string(r.known) + ") for step " + jobId(k) +
                             ".0 differs from Schedd status (0)\n"),
                  back ? 0 : 1)
            << r.what;
    }
    exec->rel_ref("test");
}

// A job queue daemon's report of a job's arrival can be held up (its first
// sends refused while the negotiator starts) until after the negotiator
// has taken the job in from the daemon's list of all its jobs and
// dispatched its step. The late report was made before the daemon kept the
// start and comes ahead of the daemon's reports of that start: the step
// stays dispatched, and the reports of its start that follow are filed.
// Under each scheduler, for a step of one cluster and a scale-across one.
TEST_F(ReceiveTest, ALateArrivalReportOfAJobTakenInAlreadyLeavesItsDispatchedStepAlone) {
    cmMachine *exec = cmMachine::get_machine(string(("rexec" + std::to_string(n)).c_str()), "test");
    // Reports only post the cycle event: the test applies their work.
    struct Delay {
        int saved = P().Max_CM_cycle_delay;
        Delay() { P().Max_CM_cycle_delay = 30; }
        ~Delay() {
            P().Max_CM_cycle_delay = saved;
            use_scheduler(Scheduler::HOLD_AND_DEFER, "CV_DEFAULT");
        }
    } delay;
    const struct {
        const char *what;
        int kind;
        const char *type;
        int sv_flags;
    } rows[] = {
        {"default scheduler, one cluster", Scheduler::HOLD_AND_DEFER, "CV_DEFAULT", 0},
        {"default scheduler, scale-across", Scheduler::HOLD_AND_DEFER, "CV_DEFAULT",
         StepVars::SV_SCALE_ACROSS},
        {"backfill, one cluster", Scheduler::BACKFILL, "BACKFILL", 0},
        {"backfill, scale-across", Scheduler::BACKFILL, "BACKFILL", StepVars::SV_SCALE_ACROSS},
    };
    int k = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        ++k;
        use_scheduler(r.kind, r.type);
        StepShape shape;
        shape.sv_flags = r.sv_flags;
        ASSERT_EQ(admit(request({makeJob(jobId(k), {shape})}), true), 1);
        const std::string sid = jobId(k) + ".0";
        cmStep *s = known(sid);
        ASSERT_NE(s, nullptr);
        const long when = static_cast<long>(time(nullptr)) - 2;
        dispatch(s, exec, when);
        {
            LogCapture log(D_ALWAYS | D_FULLDEBUG);
            ASSERT_EQ(admit(request({makeJob(jobId(k), {shape})})), 1);
            EXPECT_EQ(
                log->count("Step " + sid + " is known already; the report of its arrival changes nothing.\n"),
                1);
            EXPECT_EQ(log->count("Step " + sid + " is pending here but idle at its schedd"), 0);
        }
        EXPECT_EQ(s->state(), Step::PENDING);
        EXPECT_EQ(s->dispatch_time(), when);
        const std::string head = ordertest::Bytes().s(sid.c_str()).i(static_cast<int>(when)).str();
        report<JobStartingInboundTransaction>(114, head);
        EXPECT_EQ(s->state(), Step::STARTING);
        report<JobStartedCommand>(9, head);
        EXPECT_EQ(s->state(), Step::RUNNING);
        EXPECT_EQ(s->dispatch_time(), when);
    }
    exec->rel_ref("test");
}

// A local cluster's copy of a scale-across step received again while idle
// gives back what the backfill scheduler's start collection planned for
// it: decided by the scheduler that runs, not by a SCHEDULER_TYPE read
// again since (it takes effect at the next start only).
TEST_F(ReceiveTest, ADuplicateScaleAcrossCopyFollowsTheSchedulerThatRuns) {
    const struct {
        const char *what;
        int kind;
        const char *configured;
        bool released;
    } rows[] = {
        {"backfill running, the default read again", Scheduler::BACKFILL, "CV_DEFAULT", true},
        {"backfill running and configured", Scheduler::BACKFILL, "BACKFILL", true},
        {"the default running, backfill read again", Scheduler::HOLD_AND_DEFER, "BACKFILL", false},
    };
    int k = 0;
    for (const auto &r : rows) {
        ++k;
        use_scheduler(r.kind, r.configured);
        StepShape shape;
        shape.sv_flags = StepVars::SV_SCALE_ACROSS | StepVars::SV_DISTRIBUTED_COPY;
        ASSERT_EQ(admit(request({makeJob(jobId(k), {shape})})), 1) << r.what;
        LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
        Vector<cmJob *> jobs(0, 5);
        ASSERT_EQ(receive(request({makeJob(jobId(k), {shape})}), jobs), 1) << r.what;
        {
            QueuesLock l;
            P().process_received_steps(&jobs);
        }
        release(jobs);
        EXPECT_EQ(log->count("SA: Step " + jobId(k) + ".0 arrived"), 1) << r.what;
        EXPECT_EQ(log->count("BF PR: terminateSuccessEventHandler(" + jobId(k) + ".0)"), r.released ? 1 : 0)
            << r.what;
    }
    use_scheduler(Scheduler::HOLD_AND_DEFER, "CV_DEFAULT");
}

// Orders a command was told were accepted and that the job queue daemon's
// copy lacks (it was down or restarted before storing them) are sent again
// when the daemon sends its jobs: the cancel, the hold, the priority. A step
// whose copy agrees gets nothing.
std::vector<int> g_orders;
int take_order(cmMachine *, OutboundTransAction *tx, int) {
    g_orders.push_back(tx->code());
    tx->get_ref("test");
    tx->rel_ref("test");
    return 1;
}

TEST_F(ReceiveTest, AcceptedOrdersTheDaemonsCopyLacksAreSentAgain) {
    ASSERT_EQ(admit(request({makeJob(jobId(1), {StepShape(), StepShape(), StepShape(), StepShape()})})), 1);
    cmStep *held = known(jobId(1) + ".0");
    cmStep *prio = known(jobId(1) + ".1");
    cmStep *removing = known(jobId(1) + ".2");
    cmStep *same = known(jobId(1) + ".3");
    {
        QueuesLock l;
        for (cmStep *s : {held, prio, removing, same}) {
            CV_STEP_WRITE_LOCK(s);
            P().dequeue_step(s);
            if (s == held || s == same) s->setFlag(cmStep::SF_USER_HOLD);
            if (s == prio) s->_user_prio = 70;
            if (s == removing) s->changeState(Step::REMOVE_PENDING);
            P().enqueue_step(s);
            CV_STEP_UNLOCK(s);
        }
    }
    CmOrderObserver was = cm_set_order_observer(take_order);
    struct Row {
        cmStep *step;
        int received_flags;
        std::vector<int> orders;
    } rows[] = {
        {held, 0, {JobFlagsCommand::CODE}},
        {prio, 0, {JobPrioCommand::CODE}},
        {removing, 0, {JobTerminateCommand::CODE}},
        {same, cmStep::SF_USER_HOLD, {}},
    };
    for (const Row &r : rows) {
        g_orders.clear();
        cmStep *copy = static_cast<cmStep *>(cm::allocStep());
        copy->set_id(r.step->id());
        copy->_state = Step::IDLE;
        copy->setFlag(r.received_flags);
        copy->stepVars()->_user_priority = r.step == prio ? 0 : r.step->_user_prio;
        {
            QueuesLock l;
            P().update_step_queue(r.step, copy);
        }
        EXPECT_EQ(g_orders, r.orders) << r.step->id().chars();
        delete copy;
    }
    // An order still on its way is not doubled.
    JobFlagsCommand *pending = new JobFlagsCommand(held);
    pending->get_ref("test");
    held->enqueued(pending);
    g_orders.clear();
    cmStep *copy = static_cast<cmStep *>(cm::allocStep());
    copy->set_id(held->id());
    copy->_state = Step::IDLE;
    copy->stepVars()->_user_priority = held->_user_prio;
    {
        QueuesLock l;
        P().update_step_queue(held, copy);
    }
    EXPECT_TRUE(g_orders.empty());
    delete copy;
    held->dequeued(pending);
    pending->rel_ref("test");
    cm_set_order_observer(was);
    EXPECT_EQ(removing->state(), Step::REMOVE_PENDING);
}

// A running step of a job the negotiator does not know (it restarted)
// keeps the machines of its statuses (the holds that come with such a job
// are the pool test's).
TEST_F(ReceiveTest, ARunningStepSentAfterARestartKeepsTheMachinesItRunsOn) {
    const std::string exec_name = "rexec" + std::to_string(n);
    cmMachine *exec = cmMachine::get_machine(string(exec_name.c_str()), "test");
    StepShape running;
    running.state = Step::RUNNING;
    cmJob *job = makeJob(jobId(1), {running, StepShape()});
    UiLink<Step> *c = nullptr;
    job->getFirstStep(c)->addMachineStatus(exec_name.c_str());
    ASSERT_EQ(admit(request({job})), 1);
    cmStep *r = known(jobId(1) + ".0");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->state(), Step::RUNNING);
    ASSERT_EQ(r->machineListCount(), 1);
    UiLink<cmMachine> *mc = nullptr;
    EXPECT_EQ(r->getFirstMachine(mc), exec);
    EXPECT_EQ(known(jobId(1) + ".1")->state(), Step::IDLE);
    exec->rel_ref("test");
}

}  // namespace

// ---- pending work and the status walks ----------------------------------------------

namespace {

// With a maximum cycle delay below 1, a request applies the pending work
// at once, but never in the caller's thread: the caller may hold locks
// that order after the "Update Queues lock" (here that lock itself).
TEST_F(ReceiveTest, ARequestWithoutCyclesNeverAppliesTheWorkUnderTheCallersLocks) {
    cm &p = P();
    const int saved = p.Max_CM_cycle_delay;
    p.Max_CM_cycle_delay = 0;
    ASSERT_EQ(admit(request({makeJob(jobId(1), {StepShape()})})), 1);
    cmStep *s = known(jobId(1) + ".0");
    ASSERT_NE(s, nullptr);

    LogCapture log(D_ALWAYS);
    std::atomic<int> returned(0);
    p.update_queues_lock.p();
    CV_STEP_WRITE_LOCK(s);
    s->get_ref("pending");
    p.pendingStatusUpdate(s, 777);
    p.cycle_requested = 1;
    std::thread caller([&] {
        cm::tapNegotiatorThread();
        returned = 1;
    });
    // The caller is not held up by its own locks...
    for (int i = 0; i < 500 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(returned.load(), 1) << "tapNegotiatorThread waited for a lock its caller holds";
    EXPECT_EQ(p.pendingStatusUpdates(), 1) << "applied while the caller still holds the queues";
    CV_STEP_UNLOCK(s);
    p.update_queues_lock.v();
    // ... and the work is applied as soon as they are free.
    for (int i = 0; i < 500 && (p.pendingStatusUpdates() != 0 || cm::pendingWorkActive()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(p.pendingStatusUpdates(), 0);
    EXPECT_EQ(log->count("ERROR: This function does not process command 777 for step " + jobId(1) + ".0\n"),
              1);
    EXPECT_EQ(p.cycle_requested.load(), 0);
    if (returned)
        caller.join();
    else
        caller.detach();
    p.Max_CM_cycle_delay = saved;
}

// Updates of fast-path steps are applied before the others, each list in
// arrival order.
TEST_F(ReceiveTest, FastPathUpdatesAreAppliedFirst) {
    cm &p = P();
    ASSERT_EQ(admit(request({makeJob(jobId(1), {StepShape(), StepShape()})})), 1);
    cmStep *slow = known(jobId(1) + ".0");
    cmStep *fast = known(jobId(1) + ".1");
    fast->_fastpath = 1;
    LogCapture log(D_ALWAYS);
    for (auto u : {std::make_pair(slow, 701), std::make_pair(fast, 702), std::make_pair(slow, 703),
                   std::make_pair(fast, 704)}) {
        u.first->get_ref("pending");
        p.pendingStatusUpdate(u.first, u.second);
    }
    EXPECT_EQ(p.pendingStatusUpdates(), 4);
    {
        QueuesLock l;
        EXPECT_EQ(p.processPendingStatusUpdates(), 4);
    }
    const int codes[] = {702, 704, 701, 703};
    for (int c : codes) EXPECT_EQ(log->count("does not process command " + std::to_string(c) + " "), 1) << c;
    EXPECT_EQ(log->first_of({"command 702 ", "command 704 ", "command 701 ", "command 703 "}), 0);
    fast->_fastpath = 0;
}

int count_visit(cmMachine *m, void *data) {
    auto *v = static_cast<std::pair<std::vector<cmMachine *>, cmMachine *> *>(data);
    v->first.push_back(m);
    return m == v->second ? 0 : 1;
}

int cluster_visit(cm *process, void *data) {
    *static_cast<cm **>(data) = process;
    return 7;
}

TEST_F(ReceiveTest, StatusWalksVisitReportingMachinesAndTheClusterItself) {
    cm &p = P();
    // Made in the reverse of their names' order: the walk goes by name.
    std::vector<cmMachine *> mine(3);
    for (int i = 2; i >= 0; --i)
        mine[i] = cmMachine::get_machine(
            string(("walk" + std::to_string(n) + "-" + std::to_string(i)).c_str()), "test");
    CV_READ_LOCK(p.update_machine_number_lock, "Update MachineNumber lock");
    for (int i = 0; i < p._machines_by_index.size(); ++i)
        if (cmMachine *m = p._machines_by_index[i]) m->clearFlag(cmMachine::TRANSACTION_SEEN);
    CV_UNLOCK(p.update_machine_number_lock, "Update MachineNumber lock");

    std::pair<std::vector<cmMachine *>, cmMachine *> visits;
    EXPECT_EQ(p.send_status(count_visit, &visits), 1) << "no machine reported: 1";
    EXPECT_TRUE(visits.first.empty());

    for (cmMachine *m : mine) m->setFlag(cmMachine::TRANSACTION_SEEN);
    visits.second = mine[1];
    EXPECT_EQ(p.send_status(count_visit, &visits), 0);
    EXPECT_EQ(visits.first, (std::vector<cmMachine *>{mine[0], mine[1]})) << "the walk stops at the first 0";

    cm *seen = nullptr;
    EXPECT_EQ(p.send_cluster_status(cluster_visit, &seen), 7);
    EXPECT_EQ(seen, &p);
    for (cmMachine *m : mine) {
        m->clearFlag(cmMachine::TRANSACTION_SEEN);
        m->rel_ref("test");
    }
}

// RefetchJobs goes only to an available job queue daemon, and is not
// retried once that daemon is down.
TEST_F(ReceiveTest, RefetchJobsIsQueuedOnlyForAnAvailableDaemonAndNotRetriedWhenDown) {
    cmMachine *m = cmMachine::get_machine(string("127.0.0.1"), "test");
    CvMCluster cluster(string("clusterB"));
    m->_schedd_state = cmMachine::SCHEDD_STATE_DOWN;
    EXPECT_EQ(cm::sendRefetchTx(m, &cluster), 1);
    EXPECT_EQ(m->scheddQueue()->pending(), 0);

    LogCapture log(D_ALWAYS);
    m->_schedd_state = cmMachine::SCHEDD_STATE_AVAIL;
    m->clearFlag(cmMachine::SCHEDD_UP);
    EXPECT_EQ(cm::sendRefetchTx(m, &cluster), 1);
    EXPECT_TRUE(m->scheddQueue()->waitIdle(10000));
    EXPECT_EQ(log->count("Failed to send tranaaction to schedd on 127.0.0.1.\n"), 1);
    EXPECT_EQ(log->count("Schedd on 127.0.0.1 is down. transaction will not be retried.\n"), 1);
    m->rel_ref("test");
}

// ---- intake beside the pass ------------------------------------------------------

// A job queue daemon's JobNew is read, handed to the negotiator thread and
// answered while that thread is in its pass: none of what the pass holds
// for its length (the daemon-wide control, "serverpath", the "Update
// Queues lock", the job-start collection's lock, a queue walk's shared
// lock) is needed by the intake. The pass here is a thread that holds all
// of them until the answer has come.
TEST_F(ReceiveTest, AJobNewIsAnsweredWhileThePassHoldsItsLocks) {
    use_scheduler(Scheduler::BACKFILL, "BACKFILL");
    cm &p = P();
    const std::string id = jobId(1);
    const std::string bytes = request({makeJob(id, {StepShape()})});

    std::mutex m;
    std::condition_variable cv;
    bool holding = false, answered = false, gave_up = false;
    std::thread pass([&] {
        JobStartPreemptCollection *c = JobStartPreemptCollection::theInstance();
        Thread::gainControl();
        p.serverpath.lock().p();
        p.update_queues_lock.p();
        CV_WRITE_LOCK(c->lock(), "JobStartPreemptCollection");
        p.global_wait_queue.lock().pr();
        {
            std::unique_lock<std::mutex> l(m);
            holding = true;
            cv.notify_all();
            gave_up = !cv.wait_for(l, std::chrono::seconds(20), [&] { return answered; });
        }
        p.global_wait_queue.lock().v();
        CV_UNLOCK(c->lock(), "JobStartPreemptCollection");
        p.update_queues_lock.v();
        p.serverpath.lock().v();
        Thread::loseControl();
    });
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return holding; });
    }

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    CvConnStream daemon(new FileDesc(sv[0]));
    CvConnStream at_cm(new FileDesc(sv[1]));
    int status = -1, queued = -1;
    std::thread intake([&] {
        Thread::current()->set_peer(static_cast<Machine *>(schedd));
        {
            JobNewCommand tx(&at_cm, schedd);
            at_cm.decode();
            if (at_cm.position()) tx.reExecute();
            status = tx.status();
            // The job waits for the negotiator thread; it is taken back
            // here so that nothing files it behind the test's back.
            Vector<cmJob *> batch(0, 5);
            p.takeNewJobs(batch);
            queued = batch.size() == 1 && batch[0]->id() == string(id.c_str()) ? 1 : 0;
            release(batch);
            p.cycle_requested = 0;
        }
        Thread::current()->set_peer(nullptr);
    });

    daemon.encode();
    EXPECT_TRUE(daemon.route_bytes(const_cast<char *>(bytes.data()), bytes.size()) &&
                daemon.endofrecord(true));
    daemon.decode();
    int reply = -1;
    EXPECT_TRUE(daemon.position() && daemon.route(reply));
    {
        std::lock_guard<std::mutex> l(m);
        answered = true;
        cv.notify_all();
    }
    intake.join();
    pass.join();
    EXPECT_EQ(reply, 1);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(queued, 1);
    EXPECT_FALSE(gave_up) << "the JobNew was answered only once the pass had let go";
}

}  // namespace
