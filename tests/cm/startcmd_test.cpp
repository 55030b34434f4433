// The start request of an external scheduler (Start 84): refused while
// the negotiator's own scheduler runs, the machine list and adapter
// entries tested against the step's nodes, and what the placement charges
// on the machines and gives back when it fails.
#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/tx/UserCmd.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/process/CvIdentity.h"
#include "tests/support/steporders_testutil.h"

namespace {

using namespace ordertest;

enum Who { A = 6161, ADMIN = 6363 };

// The job queue daemon's orders are held on its queues (no daemon runs):
// a sender that failed to reach it would take a started step back to IDLE
// at any moment after its start.
class StartRequest : public StepFixture {
  protected:
    void SetUp() override {
        StepFixture::SetUp();
        cmtest::holdScheddOrders(schedd);
        user = std::to_string(A);
        cv_set_administrators(std::to_string(ADMIN).c_str());
        const int n = cmtest::unique_number();
        for (const char *name : {"ma", "mb"}) {
            cmMachine *m = cmMachine::get_machine(string((name + std::to_string(n)).c_str()), "test");
            cmtest::addSwitchAdapter(m, "sn0", 8);
            cmtest::addSwitchAdapter(m, "sn1", 8);
            machines.push_back(m);
        }
    }
    void TearDown() override {
        for (cmMachine *m : machines) m->rel_ref("test");
        cmtest::dropScheddOrders(schedd);
        StepFixture::TearDown();
    }
    int start(const StartParms &rec, Who who) {
        CvMemStream out;
        out.encode();
        EXPECT_TRUE(const_cast<StartParms &>(rec).route(out));
        std::string body(out.data(), out.size());
        CvMemStream st(body.data(), body.size());
        run_as(new StartCommand(&st, nullptr), who);
        std::string reply(st.data() + body.size(), st.size() - body.size());
        CvMemStream in(reply.data(), reply.size());
        int v = -99;
        in.route(v);
        return v;
    }
    // The machines offer `max` initiators of the step's class and `max`
    // starters, as the request's tests want them to.
    void offer(cmStep *s, int max) {
        for (cmMachine *m : machines) {
            m->get_runclass(s->_class_rec)->max = max;
            m->machine_max_starters = max;
        }
    }
    int start_ext(cmStep *s, std::vector<cmMachine *> on, std::vector<const char *> devices_) {
        Vector<cmMachine *> list(0, 5);
        for (cmMachine *m : on) list.insert(m);
        Vector<string> devices(0, 5), protocols(0, 5), subsystems(0, 5);
        Vector<int> windows(0, 5);
        Vector<uint64_t> memories(0, 5);
        for (size_t i = 0; i < devices_.size(); ++i) {
            devices.insert(string(devices_[i]));
            protocols.insert(string("MPI"));
            subsystems.insert(string("US"));
            windows.insert(static_cast<int>(i % 2));
            memories.insert(0);
        }
        StartCommand cmd(nullptr, nullptr);
        cmtest::UpdateQueuesLock l(P());
        CV_STEP_WRITE_LOCK(s);
        const int rc = cmd.start_step_ext(s, &list, devices, protocols, subsystems, windows, memories);
        CV_STEP_UNLOCK(s);
        return rc;
    }
    // The counters of the test's machines for the step's class.
    std::string counters(cmStep *s) {
        std::string t;
        for (cmMachine *m : machines) {
            RunClassRec *rc = m->get_runclass(s->_class_rec);
            t += "rc=" + std::to_string(rc->count.getReal()) +
                 " tasks=" + std::to_string(m->tasks_running.getReal()) +
                 " steps=" + std::to_string(m->steps_running.getReal()) +
                 " excl=" + std::to_string(m->exclusive_use.getReal()) +
                 " mark=" + std::to_string(m->testFlag(cmMachine::STEP_ASSIGNED) ? 1 : 0) + "; ";
        }
        return t;
    }
    std::string class_counters(cmStep *s) {
        return "nodes=" + std::to_string(s->_class_rec->num_node_avail.getReal()) +
               " inits=" + std::to_string(s->_class_rec->num_init_avail.getReal());
    }
    std::vector<cmMachine *> machines;
};

TEST_F(StartRequest, TheNegotiatorsOwnSchedulerRefusesEveryStart) {
    cmStep *s = admitted();
    StartParms rec;
    rec.step_id = s->id();
    rec.machines.insert(exec->name());
    EXPECT_EQ(-14, start(rec, ADMIN));
    EXPECT_EQ(-14, start(rec, A));
    EXPECT_EQ(Step::IDLE, s->state());
    // Adapter vectors of different lengths cannot be taken at all.
    rec.devices.insert(string("sn0"));
    EXPECT_EQ(-6, start(rec, ADMIN));
}

TEST_F(StartRequest, MachineListsAndAdapterEntriesAgainstTheNodes) {
    cmMachine *a = machines[0], *b = machines[1];
    struct Case {
        const char *what;
        int min, max, tasks;  // the step's one node
        std::vector<cmMachine *> list;
        std::vector<const char *> devices, protocols, subsystems;
        int rc;
    } cases[] = {
        {"two instances of two tasks, A A B B", 2, 2, 2, {a, a, b, b}, {}, {}, {}, 0},
        {"A B A B", 2, 2, 2, {a, b, a, b}, {}, {}, {}, -15},
        {"A A A A: one machine for two instances", 2, 2, 2, {a, a, a, a}, {}, {}, {}, -13},
        {"seven entries for eight tasks", 4, 4, 2, {a, a, b, b, a, a, b}, {}, {}, {}, -13},
        {"one window per task", 2, 2, 1, {a, b}, {"sn0", "sn0"}, {"MPI", "MPI"}, {"US", "US"}, 0},
        {"an adapter the machine lacks", 2, 2, 1, {a, b}, {"sn0", "sn9"}, {"MPI", "MPI"}, {"US", "US"}, -21},
        {"MPI and PVM",
         2,
         2,
         1,
         {a, b},
         {"sn0", "sn1", "sn0", "sn1"},
         {"MPI", "PVM", "MPI", "PVM"},
         {"US", "US", "US", "US"},
         -25},
        {"MPI over US and IP",
         2,
         2,
         1,
         {a, b},
         {"sn0", "sn1", "sn0", "sn1"},
         {"MPI", "mpi", "MPI", "mpi"},
         {"US", "IP", "US", "IP"},
         -23},
        {"an unknown protocol", 2, 2, 1, {a, b}, {"sn0", "sn0"}, {"LAPI2", "LAPI2"}, {"US", "US"}, -24},
        {"an unknown subsystem", 2, 2, 1, {a, b}, {"sn0", "sn0"}, {"MPI", "MPI"}, {"XX", "XX"}, -26},
        {"tasks with different protocols",
         2,
         2,
         1,
         {a, b},
         {"sn0", "sn0"},
         {"MPI", "KEMU"},
         {"US", "US"},
         -1},
        {"protocols without adapter entries", 2, 2, 1, {a, b}, {}, {"MPI"}, {"US"}, -22},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = bare_step(("vu." + std::to_string(cmtest::unique_number()) + ".0").c_str());
        s->addNode(cmtest::simpleNode(c.min, c.max, c.tasks));
        Vector<cmMachine *> list(0, 5);
        for (cmMachine *m : c.list) list.insert(m);
        Vector<string> devices(0, 5), protocols(0, 5), subsystems(0, 5);
        for (const char *x : c.devices) devices.insert(string(x));
        for (const char *x : c.protocols) protocols.insert(string(x));
        for (const char *x : c.subsystems) subsystems.insert(string(x));
        StartCommand cmd(nullptr, nullptr);
        EXPECT_EQ(c.rc, cmd.verifyUsage(s, &list, devices, protocols, subsystems));
        s->rel_ref("test");
    }
}

// A preempted step is resumed on its own machines: off the
// system-preempted queue, resume pending, and its job queue daemon is told
// (ResumeJob 96). One preempted by a user is not on that queue: -5, and it
// stays preempted with no order.
TEST_F(StartRequest, APreemptedStepResumesOnlyFromTheSystemPreemptedQueue) {
    OrderCatcher catcher;
    struct Case {
        const char *what;
        const char *preempted_by;  // "" a user's preemption
        int rc;
        int state;
        int orders;
    } cases[] = {
        {"preempted for another step", "other.1.0", 0, Step::RESUME_PENDING, 1},
        {"preempted by a user", "", -5, Step::PREEMPTED, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OrderCatcher::clear();
        cmStep *s = admitted(Step::RUNNING);
        s->_preempting_step_id = c.preempted_by;
        const int initiators = exec->preempted_initiators;
        move(s, Step::PREEMPTED);
        const int while_preempted = exec->preempted_initiators;
        OrderCatcher::clear();
        Vector<cmMachine *> none(0, 5);
        StartCommand cmd(nullptr, nullptr);
        int rc;
        {
            cmtest::UpdateQueuesLock l(P());
            CV_STEP_WRITE_LOCK(s);
            rc = cmd.start_step(s, &none);
            CV_STEP_UNLOCK(s);
        }
        EXPECT_EQ(c.rc, rc);
        EXPECT_EQ(c.state, s->state());
        int resumes = 0;
        for (OutboundTransAction *tx : OrderCatcher::orders()) resumes += tx->code() == 96;
        EXPECT_EQ(c.orders, resumes);
        // Resumed, the machine has its preempted initiators back.
        EXPECT_EQ(c.rc == 0 ? initiators : while_preempted, exec->preempted_initiators);
    }
}

// The windows the request names: user space on an adapter that is not a
// switch adapter is refused and leaves the step with no machine and no
// usage; on the switch adapter the step starts with the window recorded
// on its node's usage of the machine.
TEST_F(StartRequest, RequestWindowsArePlacedOrLeaveTheStepAsItWas) {
    cmMachine *a = machines[0];
    CvAdapter *plain = new CvAdapter();
    plain->setAdapterName(string("en0"));
    a->addAdapter(plain);
    struct Case {
        const char *device;
        int rc;
        int state;
    } cases[] = {{"en0", -26, Step::IDLE}, {"sn0", 0, Step::PENDING}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        cmStep *s = admitted();
        offer(s, 4);
        Vector<cmMachine *> list(0, 5);
        list.insert(a);
        Vector<string> devices(0, 5), protocols(0, 5), subsystems(0, 5);
        devices.insert(string(c.device));
        protocols.insert(string("MPI"));
        subsystems.insert(string("US"));
        Vector<int> windows(0, 5);
        windows.insert(3);
        Vector<uint64_t> memories(0, 5);
        memories.insert(1024);
        StartCommand cmd(nullptr, nullptr);
        int rc;
        {
            cmtest::UpdateQueuesLock l(P());
            CV_STEP_WRITE_LOCK(s);
            rc = cmd.start_step_ext(s, &list, devices, protocols, subsystems, windows, memories);
            CV_STEP_UNLOCK(s);
        }
        EXPECT_EQ(c.rc, rc);
        EXPECT_EQ(c.state, s->state());
        UiLink<Node> *nc = nullptr;
        Node *node = s->getFirstNode(nc);
        if (rc != 0) {
            EXPECT_EQ(0, s->machineListCount());
            EXPECT_TRUE(node->machineUsages().empty());
            continue;
        }
        EXPECT_EQ(1, s->machineListCount());
        NodeMachineUsage *u = node->findMachineUsage(a);
        ASSERT_NE(nullptr, u);
        ASSERT_EQ(1u, u->adapters().size());
        EXPECT_EQ(3, u->adapters()[0].usage->_window_id);
        EXPECT_EQ(1024, u->adapters()[0].usage->_window_memory);
    }
}

// Windows the scheduler picks (no adapter entries in the request): a
// user-space requirement of another service class is placed as Average and
// has its own class again afterwards; an IP requirement keeps its class.
TEST_F(StartRequest, UserSpaceRequirementsArePlacedAsAverageAndKeepTheirClass) {
    cmMachine *a = machines[0];
    cmStep *s = admitted();
    offer(s, 4);
    AdapterReq *us = new AdapterReq(string("sn"), string("MPI"), AdapterReq::SHARED, AdapterReq::MODE_US, 1);
    us->setCommLevel(AdapterReq::COMM_HIGH);
    AdapterReq *ip = new AdapterReq(string("sn"), string("MPI"), AdapterReq::SHARED, AdapterReq::MODE_IP, 1);
    ip->setCommLevel(AdapterReq::COMM_LOW);
    s->addAdapterReq(us);
    s->addAdapterReq(ip);
    Vector<cmMachine *> list(0, 5);
    list.insert(a);
    Vector<string> devices(0, 5), protocols(0, 5), subsystems(0, 5);
    Vector<int> windows(0, 5);
    Vector<uint64_t> memories(0, 5);
    StartCommand cmd(nullptr, nullptr);
    cmtest::LogCapture log(D_ALWAYS | D_FULLDEBUG, true);
    int rc;
    {
        cmtest::UpdateQueuesLock l(P());
        CV_STEP_WRITE_LOCK(s);
        rc = cmd.start_step_ext(s, &list, devices, protocols, subsystems, windows, memories);
        CV_STEP_UNLOCK(s);
    }
    log.restore();
    EXPECT_EQ(0, rc);
    EXPECT_EQ(Step::PENDING, s->state());
    EXPECT_EQ(1, log.count("Service Class = High"));
    EXPECT_EQ(1, log.count("Service Class = Low"));
    EXPECT_EQ(1, log.count("One or more network statements was changed to AVERAGE"));
    EXPECT_EQ(1, log.count("COMM_LEVEL of network statements in " + std::string(s->id().chars()) +
                           " was forced to AVERAGE because external scheduler is active"));
    EXPECT_EQ(AdapterReq::COMM_HIGH, us->commLevel());
    EXPECT_EQ(AdapterReq::COMM_LOW, ip->commLevel());
    UiLink<Node> *nc = nullptr;
    NodeMachineUsage *u = s->getFirstNode(nc)->findMachineUsage(a);
    ASSERT_NE(nullptr, u);
    EXPECT_FALSE(u->adapters().empty()) << "the scheduler's windows are on the node's usage";
}

// The placement charges each machine as it takes it. A step of two nodes
// of two tasks, the first on A, the second on B, where B's windows cannot
// be placed (user space on an adapter that is not a switch adapter): every
// counter of both machines and of the class is as it was. Placed, each
// machine counts its node's tasks and one step (the count-in of the
// pending step adds none: a step's count-out takes them back exactly).
TEST_F(StartRequest, APlacementThatFailsOnItsSecondNodeGivesBackWhatItCharged) {
    cmMachine *a = machines[0], *b = machines[1];
    CvAdapter *plain = new CvAdapter();
    plain->setAdapterName(string("en0"));
    b->addAdapter(plain);
    struct Case {
        const char *what;
        const char *on_b;
        int rc;
        int state;
    } cases[] = {{"B cannot take the windows", "en0", -26, Step::IDLE},
                 {"both nodes placed", "sn1", 0, Step::PENDING}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = make_step(make_job(), {cmtest::simpleNode(1, 1, 2), cmtest::simpleNode(1, 1, 2)});
        s->_exclusive_use_kind = 3;
        cmtest::admit_step(P(), s);
        // Each machine is full for the class once it runs a node.
        offer(s, 2);
        s->_class_rec->num_node_avail.setReal(2);
        s->_class_rec->num_init_avail.setReal(4);
        const std::string idle = counters(s);
        ASSERT_EQ(idle, "rc=0 tasks=0 steps=0 excl=0 mark=0; rc=0 tasks=0 steps=0 excl=0 mark=0; ");
        cmtest::LogCapture log(D_ALWAYS | D_FULLDEBUG, true);
        const int rc = start_ext(s, {a, a, b, b}, {"sn0", "sn0", c.on_b, c.on_b});
        log.restore();
        EXPECT_EQ(c.rc, rc);
        EXPECT_EQ(c.state, s->state());
        if (rc != 0) {
            EXPECT_EQ(counters(s), idle);
            EXPECT_EQ(class_counters(s), "nodes=2 inits=4");
            EXPECT_EQ(0, s->machineListCount());
            EXPECT_EQ(1, log.count(std::string("undoing mach_list[0] = ") + a->name().chars()));
            EXPECT_EQ(1, log.count(std::string("undoing mach_list[2] = ") + b->name().chars()));
            continue;
        }
        EXPECT_EQ(counters(s), "rc=2 tasks=2 steps=1 excl=1 mark=1; rc=2 tasks=2 steps=1 excl=1 mark=1; ");
        EXPECT_EQ(class_counters(s), "nodes=0 inits=0");
        EXPECT_EQ(1, log.count("Runclass count 2, machine steps running 1, machine tasks running 2, runclass "
                               "nodes available 0, runclass initiators available 0"));
        EXPECT_EQ(2, s->machineListCount());
        cmtest::terminate_step(P(), s);
        // The assigned mark stays until the next cycle clears it.
        EXPECT_EQ(counters(s), "rc=0 tasks=0 steps=0 excl=0 mark=1; rc=0 tasks=0 steps=0 excl=0 mark=1; ");
    }
}

// The start order names the machines the step's nodes run on, and is
// encoded for the oldest of those daemons: a machine list left from
// before (here one older machine) is made again from the nodes' usages.
TEST_F(StartRequest, TheStartOrderNamesTheMachinesTheNodesRunOn) {
    cmMachine *a = machines[0], *b = machines[1];
    OrderCatcher catcher;
    cmStep *s = make_step(make_job(), {cmtest::simpleNode(1, 1, 1), cmtest::simpleNode(1, 1, 1)});
    cmtest::admit_step(P(), s);
    exec->_last_known_version = 120;
    a->_last_known_version = 200;
    b->_last_known_version = 150;
    s->_oldest_peer_version = 200;
    UiLink<Node> *nc = nullptr;
    s->getFirstNode(nc)->addMachine(a, 1);
    s->getNextNode(nc)->addMachine(b, 1);
    s->addMachine(exec);
    {
        cmtest::UpdateQueuesLock l(P());
        CV_STEP_WRITE_LOCK(s);
        P().start_step(s);
        CV_STEP_UNLOCK(s);
    }
    EXPECT_EQ(Step::PENDING, s->state());
    std::vector<std::string> names;
    UiLink<cmMachine> *mc = nullptr;
    for (cmMachine *m = s->getFirstMachine(mc); m; m = s->getNextMachine(mc))
        names.push_back(m->name().chars());
    EXPECT_EQ(names, (std::vector<std::string>{a->name().chars(), b->name().chars()}));
    EXPECT_EQ(150, s->_oldest_peer_version);
}

}  // namespace
