// The negotiator's machine: its index in cm's table, its flags and initial
// state, the job queue daemon's pending and running steps, the machines'
// step trees, run-class records and the machine lock's traces.
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cm_testutil.h"

#include "cm/core/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/Printer.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Node.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

using cmtest::theProcess;

// The lambda runs once per process, however many tests call this. The directory is static too, so
// it outlives the call and stays until the process exits.
void configureOnce() {
    static bool done = [] {
        static cmtest::TempDir d("cm-mach");
        EXPECT_TRUE(cmtest::configureIn(d.path, cmtest::kDefaultStanzas));
        return true;
    }();
    (void)done;
}

// Log lines without their header.
struct CapturePrinter : cmtest::LogCapture {
    explicit CapturePrinter(dflags_t flags) : LogCapture(flags, true) {}
};

struct TestMachine {
    // Constructing a cmMachine already files it in the table of the process, and init then gives
    // it its name. Tests therefore call theProcess() before they make one.
    explicit TestMachine(const char *name) : m(new cmMachine()) {
        m->init(name);
        m->get_ref("test");
    }
    ~TestMachine() { m->rel_ref("test"); }
    cmMachine *operator->() { return m; }
    cmMachine *m;
};

// The caller owns the "test" reference taken here and must end with rel_ref("test").
cmStep *newStep(const char *id) {
    cmStep *s = new cmStep();
    s->set_id(id);
    s->get_ref("test");
    return s;
}

TEST(MachineConstruction, IndexTableAndInitialState) {
    cm &p = theProcess();
    // Machines made by earlier tests may already hold indexes, so the checks are relative to the
    // count found on entry: count and count + 1 for the two machines, count + 2 for the new total.
    const int count = p._machine_count;
    TestMachine a("mc-a");
    TestMachine b("mc-b");
    EXPECT_EQ(a->machine_index, count);
    EXPECT_EQ(b->machine_index, count + 1);
    EXPECT_EQ(p._machine_count, count + 2);
    EXPECT_EQ(p._machines_by_index[count], a.m);
    EXPECT_EQ(p._machines_by_index[count + 1], b.m);

    // The comparison is exact, so a new machine starts with 0x100 and no other bit.
    EXPECT_EQ(a->flags(), cmMachine::INITIATORS_UNVERIFIED);
    EXPECT_EQ(a->_schedd_state, 7);
    EXPECT_STREQ(a->startd_state().chars(), "Down");
    EXPECT_FALSE(a->testFlag(cmMachine::SCHEDD_UP | cmMachine::STARTD_UP | cmMachine::ON_SERVERPATH));
    EXPECT_EQ(a->pcore_sibling_count, -1);
    EXPECT_EQ(a->machineGroup(), nullptr);
    EXPECT_EQ(a->steps_scheduled.getReal(), 0);
    EXPECT_EQ(a->pending_steps.count(), 0);
    EXPECT_STREQ(a->getSTARTExpr().chars(), "") << "no run policy, no START expression";
}

TEST(MachineConstruction, DestructionClearsItsSlot) {
    cm &p = theProcess();
    cmMachine *m = new cmMachine();
    // The index is copied because m may not be read after its last release. The destructor leaves
    // a null in the slot, so code that walks the table by index has to expect empty entries.
    const int index = m->machine_index;
    ASSERT_EQ(p._machines_by_index[index], m);
    // A new machine has no reference yet; taking one and giving it back is what destroys it.
    m->get_ref(nullptr);
    m->rel_ref(nullptr);
    EXPECT_EQ(p._machines_by_index[index], nullptr);
}

// The bits are compared with literal values, so moving one shows up here even when the code uses
// the names throughout. The table has no row for 0x80, 0x400 or 0x800.
TEST(MachineFlags, BitsAndConnection) {
    struct Row {
        int bit, value;
    } rows[] = {
        {cmMachine::SCHEDD_CONNECTED, 0x1},   {cmMachine::SCHEDD_UP, 0x2},
        {cmMachine::STARTD_UP, 0x4},          {cmMachine::SERVERPATH_CHANGE, 0x8},
        {cmMachine::VERIFY_STARTD, 0x10},     {cmMachine::SEND_ALL_ACTIVE, 0x20},
        {cmMachine::ON_SERVERPATH, 0x40},     {cmMachine::INITIATORS_UNVERIFIED, 0x100},
        {cmMachine::TRANSACTION_SEEN, 0x200}, {cmMachine::PROCESSORS_COUNTED, 0x1000},
        {cmMachine::JOBS_UNVERIFIED, 0x2000}, {cmMachine::INITIATORS_UNACCOUNTED, 0x4000},
    };
    for (const Row &r : rows) EXPECT_EQ(r.bit, r.value);
    theProcess();
    TestMachine m("flags");
    // Only the lowest bit may move: the flags go from 0x100 to 0x101 and back to 0x100.
    m->set_connected(1);
    EXPECT_TRUE(m->testFlag(cmMachine::SCHEDD_CONNECTED));
    EXPECT_TRUE(m->testFlag(cmMachine::INITIATORS_UNVERIFIED)) << "other bits kept";
    m->set_connected(0);
    EXPECT_FALSE(m->testFlag(cmMachine::SCHEDD_CONNECTED));
    EXPECT_TRUE(m->testFlag(cmMachine::INITIATORS_UNVERIFIED));
}

// Two kinds of machine take part. The schedd machine keeps the step in its pending or running
// tree, while the machines assigned to the step list it in machine_steps and step_list.
TEST(MachineSteps, PendingAndRunningOnTheJobQueueDaemonsMachine) {
    theProcess();
    TestMachine schedd("sched-host");
    TestMachine e1("exec-1"), e2("exec-2");
    cmStep *s = newStep("sched-host.1.0");
    // The executing machines are assigned before the step is queued, so the checks after
    // enqueue_pending can look for it on both of them.
    s->addMachine(e1.m);
    s->addMachine(e2.m);

    EXPECT_EQ(schedd->enqueue_pending(s), 1);
    // A second enqueue returns 0 and must leave the id lists of the executing machines at one
    // entry, which the loop below checks.
    EXPECT_EQ(schedd->enqueue_pending(s), 0) << "added once";
    EXPECT_EQ(schedd->inPending(s), 1);
    EXPECT_EQ(schedd->inRunning(s), 0);
    for (cmMachine *m : {e1.m, e2.m}) {
        EXPECT_EQ(m->machine_steps.count(), 1) << m->name().chars();
        ASSERT_EQ(m->step_list().size(), 1) << "the id is appended once";
        EXPECT_STREQ(m->step_list()[0].chars(), "sched-host.1.0");
    }
    EXPECT_EQ(schedd->machine_steps.count(), 0) << "the schedd machine runs nothing of it";

    EXPECT_EQ(schedd->dequeue_running(s), 0) << "absent: nothing changes";
    EXPECT_EQ(schedd->dequeue_pending(s), 1);
    EXPECT_EQ(schedd->dequeue_pending(s), 0);
    EXPECT_EQ(schedd->enqueue_running(s), 1);
    EXPECT_EQ(schedd->inRunning(s), 1);
    // The step has been through two enqueue_pending calls, a dequeue and an enqueue_running by
    // now, and each executing machine still lists it once. Leaving the pending tree did not take
    // it out of machine_steps.
    EXPECT_EQ(e1->machine_steps.count(), 1) << "machine_steps is the accounting's to empty";
    EXPECT_EQ(e1->step_list().size(), 1);
    EXPECT_EQ(schedd->dequeue_running(s), 1);

    // Since dequeue_running does not empty machine_steps, the test does it by hand. Otherwise the
    // trees would still list a step the test is about to release.
    e1->machine_steps.remove(s);
    e2->machine_steps.remove(s);
    s->clearMachines();
    s->rel_ref("test");
}

TEST(MachineSteps, TreesKeepStepIdOrder) {
    theProcess();
    TestMachine m("order-host");
    std::vector<cmStep *> steps;
    // The ids are queued out of order, and one has a two-digit job number to tell text order from
    // numeric order.
    for (const char *id : {"o.3.0", "o.1.0", "o.2.0", "o.10.0"}) {
        steps.push_back(newStep(id));
        ASSERT_EQ(m->enqueue_running(steps.back()), 1);
    }
    std::vector<std::string> order;
    // next() takes no cursor, so the position is kept in the tree itself and a second walk inside
    // this loop would disturb it. The entries are untyped and have to be cast back to cmStep.
    for (void *e = m->running_steps.first(); e != nullptr; e = m->running_steps.next())
        order.push_back(static_cast<cmStep *>(e)->id().chars());
    // Ids compare as text: "o.10.0" comes before "o.2.0" because '1' sorts before '2'.
    EXPECT_EQ(order, (std::vector<std::string>{"o.1.0", "o.10.0", "o.2.0", "o.3.0"}));
    for (cmStep *s : steps) {
        // The step leaves the tree before its reference is dropped, so the tree never lists a
        // destroyed step.
        m->dequeue_running(s);
        s->rel_ref("test");
    }
}

TEST(MachineRunClasses, OneRecordPerClass) {
    theProcess();
    configureOnce();
    // The arrays are static, so the names outlive both records whatever use those make of the
    // pointers.
    static char batch[] = "batch", fast[] = "fast";
    ClassRec *b = new ClassRec(batch);
    ClassRec *f = new ClassRec(fast);
    {
        // The inner scope ends the machine before the two classes are deleted, because its
        // run-class records point at them through class_rec.
        TestMachine m("rc-host");
        // The first request for a class makes the record and later ones return it. Records are
        // found by the class name, as the lookup of "batch" below shows.
        RunClassRec *r1 = m->get_runclass(b);
        ASSERT_NE(r1, nullptr);
        EXPECT_EQ(r1->class_rec, b);
        EXPECT_EQ(m->get_runclass(b), r1) << "the same record for the same class";
        RunClassRec *r2 = m->get_runclass(f);
        EXPECT_NE(r2, r1);
        EXPECT_EQ(m->runclasses.count(), 2);
        EXPECT_EQ(m->runclasses.find(batch), r1);
    }  // the machine frees its records
    delete b;
    delete f;
}

TEST(MachineLock, TracedWithTheCallerAndTheMachine) {
    theProcess();
    TestMachine m("lock-host");
    // Capturing starts after the machine is built, so the exact count of three lines covers one
    // lock and unlock pair and nothing else.
    CapturePrinter log(D_LOCKING);
    m->lock("caller");
    m->unlock("caller");
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "caller: Requesting lock for machine lock-host.\n");
    EXPECT_EQ(lines[1], "caller: Acquired lock for machine lock-host.\n");
    EXPECT_EQ(lines[2], "caller: Released lock for machine lock-host.\n");
    // The value is 1 again when the lock is free.
    EXPECT_EQ(m->machine_lock.value(), 1);
}

TEST(MachineDirectory, GetMachineMakesOnceAndFindDoesNotMake) {
    theProcess();
    // A failed lookup must leave no machine behind, or the get_machine call that follows would not
    // be the one that makes it.
    EXPECT_EQ(cmMachine::find_machine("dir-host"), nullptr);
    cmMachine *a = cmMachine::get_machine("dir-host", "test");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->name().chars(), "dir-host");
    cmMachine *b = cmMachine::get_machine("dir-host", "test");
    EXPECT_EQ(a, b);
    cmMachine *c = cmMachine::find_machine("dir-host", "test");
    EXPECT_EQ(a, c);
    // The count is taken while a, b and c each stand for one reference, two from get_machine and
    // one from find_machine. Three releases therefore lower it by exactly 3 and the machine lives
    // on in the directory.
    const int refs = a->display_ref();
    for (int i = 0; i < 3; ++i) a->rel_ref("test");
    EXPECT_EQ(a->display_ref(), refs - 3) << "the directory keeps its own reference";
    EXPECT_EQ(cmMachine::get_machine(""), nullptr);
}

// The library finds the negotiator's machines by name (never makes one): a
// node's machine usage that arrives on a stream names its machine, and
// the usage refers to the negotiator's object of that name.
TEST(MachineDirectory, LibraryFindsTheNegotiatorsMachineByName) {
    theProcess();
    // The hook is a function pointer in the library's Machine class; it has to be set once the
    // process exists.
    ASSERT_NE(Machine::_findFcn, nullptr);
    EXPECT_EQ(Machine::_findFcn(string("find-unknown"), "test"), nullptr);
    EXPECT_EQ(cmMachine::find_machine("find-unknown"), nullptr) << "the lookup makes no machine";

    cmMachine *m = cmMachine::get_machine("find-host", "test");
    ASSERT_NE(m, nullptr);
    // Later counts are compared with this one, so they do not depend on how many references the
    // directory holds.
    const int refs = m->display_ref();
    CvMachine *found = Machine::_findFcn(string("find-host"), "test");
    EXPECT_EQ(found, m);
    EXPECT_EQ(m->display_ref(), refs + 1) << "a reference for the caller";
    found->rel_ref("test");

    // The directory under its lock: the same machine, no reference taken.
    ASSERT_EQ(Machine::MachineSync, &theProcess().update_machine_number_lock);
    // do_find_machine takes no reference, so its result is good only under this lock, unless the
    // caller has a reference of its own as the test has here.
    CV_READ_LOCK(*Machine::MachineSync, "MachineSync");
    EXPECT_EQ(Machine::do_find_machine("find-host"), m);
    EXPECT_EQ(Machine::do_find_machine("find-unknown"), nullptr);
    // An empty name and a null name both give null, just like an unknown one.
    EXPECT_EQ(Machine::do_find_machine(""), nullptr);
    EXPECT_EQ(Machine::do_find_machine(nullptr), nullptr);
    CV_UNLOCK(*Machine::MachineSync, "MachineSync");
    EXPECT_EQ(m->display_ref(), refs);

    // The usage takes a reference on the machine. From refs the count goes to refs + 1 here, refs
    // + 2 once the copy is decoded, and back to refs + 1 when the copy leaves its scope.
    NodeMachineUsage sent(m, 2);
    CvMemStream s;
    Element *e = &sent;
    ASSERT_TRUE(Element::route_encode(s, e));
    {
        NodeMachineUsage got;
        CvMemStream in(s.data(), s.size());
        // The pointer is not null this time, so the stream is decoded into the existing object
        // instead of a new one.
        Element *into = &got;
        ASSERT_TRUE(Element::route_decode(in, into));
        EXPECT_EQ(got.machine(), m);
        EXPECT_EQ(got.count(), 2);
        EXPECT_EQ(m->display_ref(), refs + 2) << "the sent and the received usage";
    }
    EXPECT_EQ(m->display_ref(), refs + 1) << "the received usage gave its reference back";
    // This gives back the reference from get_machine; the one held by sent goes when that object
    // leaves scope.
    m->rel_ref("test");
}

// The machine keeps one queue for each of its two daemons. Both carry messages to the same host,
// so it is the port that tells them apart.
TEST(MachineQueues, AddressTheMachinesDaemons) {
    theProcess();
    TestMachine m("queue-host");
    MachineQueue *q = m->scheddQueue();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q, m->scheddQueue()) << "made once";
    EXPECT_STREQ(q->host().chars(), "queue-host");
    EXPECT_EQ(q->port(), cmMachine::ScheddStreamPort);
    MachineQueue *s = m->startdQueue();
    EXPECT_NE(s, q);
    EXPECT_EQ(s->port(), cmMachine::StartdStreamPort);
}

TEST(MachineFetch, ReservationListAsAStringArray) {
    theProcess();
    TestMachine m("resv-host");
    m->get_reservation_list()[0] = "resv-host.4.r";
    Element *e = m->fetch(CV_MACHINE_RESERVATION_LIST);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type(), CV_STRING_ARRAY);
    // fetch hands the element to the caller, who has to give it back with deallocate.
    e->deallocate();
}

}  // namespace
