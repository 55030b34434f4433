// The task vector map: which machines can serve each node of a step, how
// many tasks each can take or why none, the static reasons the queries
// show, the cache that spares unchanged machines, the broadcast within a
// machine group, task geometry, host lists and the cluster-wide limit.
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <string>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachineGroup.h"
#include "cm/sched/Placement.h"
#include "cm/sched/Scheduler.h"
#include "tests/support/cm_testutil.h"
#include "cvapi/objects/BitArray.h"

namespace {

// Built on the first call and then shared by every test in the process, so whatever a test changes
// on it outlives that test.
cm &P() {
    static cm *p = cmtest::newScheduledProcess("cm-vmap", "SCHEDULER_TYPE = BACKFILL\n", new Hard());
    return *p;
}

// A null chars() becomes "", since constructing a std::string from a null pointer is undefined.
std::string S(const string &s) { return s.chars() != nullptr ? s.chars() : ""; }

// The fixture keeps tests apart on the one shared process: `n` goes into the job, class and
// machine names, and the vectors remember what TearDown must release or take off the server path.
class VectorMap : public ::testing::Test {
  protected:
    void SetUp() override {
        P();
        n = cmtest::unique_number();
    }
    // Order matters here: the machines leave the server path and the groups while the "test"
    // reference taken at their creation still holds them, and that reference goes last.
    void TearDown() override {
        for (cmStep *s : steps) s->rel_ref("test");
        cmtest::offServerPath(P(), machines);
        for (cmMachineGroup *g : groups) {
            // The extra "drop" reference holds the group through the loop, whatever removing
            // members releases. The "table" reference is the one the test took when it created the
            // group.
            g->get_ref("drop");
            // Runs for every machine of the test, members or not, so delMachine has to accept a
            // machine that is not in the group.
            for (cmMachine *m : machines) g->delMachine(m);
            g->rel_ref("drop");
            g->rel_ref("table");
        }
        for (cmMachine *m : machines) m->rel_ref("test");
    }

    // An idle step of `nodes` nodes, each of `min` instances of `tasks`
    // tasks, in this test's class.
    cmStep *step(int nodes = 1, int tasks = 1, int min = 1) {
        cmJob *job = cmtest::newJob(P(), 'v', n);
        cmStep *s = cmtest::newStep(job, 0, 'v', n);
        for (int i = 0; i < nodes; ++i) s->addNode(cmtest::simpleNode(min, min, tasks));
        job->addStep(s);
        // This reference belongs to the test and is released in TearDown, so the step stays valid
        // for checks after several builds.
        s->get_ref("test");
        steps.push_back(s);
        // The lock object lives to the end of the function, so the queue lock covers initialize().
        cmtest::UpdateQueuesLock l(P());
        s->initialize();
        return s;
    }
    // The class name as the reason texts print it; with n = 12 it is "vclass12". It must match the
    // class that newStep derives from the same `n`.
    std::string cls() const { return "vclass" + std::to_string(n); }

    // A machine on the server path (in creation order) that runs the class
    // of `s` with `initiators` (-1: no run class at all), unchanged since
    // long ago.
    cmMachine *machine(cmStep *s, int initiators = 8, int starters = 8) {
        // The suffix is the count before this machine is added, so with n = 7 the third machine is
        // "vm7_2".
        const std::string name = "vm" + std::to_string(n) + "_" + std::to_string(machines.size());
        cmMachine *m = cmMachine::get_machine(string(name.c_str()), "test");
        CM_MACHINE_LOCK(m);
        // With -1 get_runclass is not even called, which leaves the machine without the class. 0
        // is a different case: the class is there but offers no initiators, and the map answers -5
        // instead of -1.
        if (initiators >= 0) m->get_runclass(s->_class_rec)->max = initiators;
        m->machine_max_starters = starters;
        m->set_swap_space(1 << 20);
        m->set_disk(1 << 20);
        // Priorities fall by one per machine, 1000, 999, 998 and so on, to keep the path in
        // creation order. Tests that expect the first machine of a kind to be named in a text
        // depend on that order.
        m->machprio = 1000.0f - static_cast<float>(machines.size());
        m->new_machprio = m->machprio;
        // Older than the time any successful build records, so a later build takes the machine as
        // unchanged until a test raises the stamp.
        m->change_stamp = 1;
        CM_MACHINE_UNLOCK(m);
        cmtest::onServerPath(P(), m);
        machines.push_back(m);
        return m;
    }
    // create_vector_map fills in the step's maps, entries, texts and counts, so the step is
    // write-locked around the call.
    void build(cmStep *s) {
        CV_STEP_WRITE_LOCK(s);
        P().scheduler()->create_vector_map(s);
        CV_STEP_UNLOCK(s);
    }
    // A positive entry is the number of tasks the machine can take, a negative one is the code of
    // the reason it cannot serve, and 0 means no answer is recorded.
    int entry(cmStep *s, cmMachine *m) { return s->max_machine_tasks[m->machineIndex()]; }
    // `node` is the node's position in the step. A step with task geometry has one map for all its
    // nodes, so there only position 0 applies.
    bool bit(cmStep *s, int node, cmMachine *m) { return s->step_vector[node]->test(m->machineIndex()) != 0; }

    int n = 0;
    std::vector<cmStep *> steps;
    std::vector<cmMachine *> machines;
    std::vector<cmMachineGroup *> groups;
};

// The step needs 4 tasks on one machine, so 2 starters give -4 and 3 initiators give -5, while -1
// starters set no limit and leave the 8 initiators to decide.
TEST_F(VectorMap, EachCauseGetsItsCodeAndItsTextsOnce) {
    cmStep *s = step(1, 4);
    cmMachine *good = machine(s);
    cmMachine *noclass[3] = {machine(s, -1), machine(s, -1), machine(s, -1)};
    cmMachine *interactive = machine(s);
    interactive->_machine_mode = "interactive";
    cmMachine *capital = machine(s);  // "Interactive" is not the mode "interactive"
    capital->_machine_mode = "Interactive";
    cmMachine *starters = machine(s, 8, 2);
    cmMachine *unlimited = machine(s, 8, -1);
    cmMachine *initiators = machine(s, 3);
    build(s);

    struct Case {
        cmMachine *m;
        int code;
    } cases[] = {{good, 8},    {noclass[0], -1}, {noclass[1], -1}, {noclass[2], -1}, {interactive, -2},
                 {capital, 8}, {starters, -4},   {unlimited, 8},   {initiators, -5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(S(c.m->name()));
        EXPECT_EQ(entry(s, c.m), c.code);
        EXPECT_EQ(bit(s, 0, c.m), c.code > 0);
    }
    const std::string r = S(s->_static_reasons);
    const std::string first = S(noclass[0]->name()), second = S(noclass[1]->name());
    const std::string want[] = {
        "Minimum initiators needed: 4 per machine, 4 total.\n",
        "Machine " + first + " does not support job class " + cls() + ".\n",
        "Machine " + S(interactive->name()) + " cannot run a batch job.\n",
        "Machine " + S(starters->name()) + " cannot be used: MAX_STARTERS value is not large enough.\n",
        "Machine " + S(initiators->name()) + " cannot be used: not enough class initiators in job class " +
            cls() + ".\n",
        "3 machines do not support job class " + cls() + ".\n",
        "1 machine cannot run a batch job.\n",
        "1 machine cannot be used: MAX_STARTERS value is not large enough.\n",
        "1 machine does not have enough initiators for class " + cls() + ".\n",
        "3 machines can run at least 4 tasks per machine, 24 tasks total.\n",
    };
    // Each search starts after the previous match, so the order of the texts is tested as well as
    // their presence. A missing text leaves `at` where it was, and the later ones are still looked
    // for.
    size_t at = 0;
    for (const std::string &w : want) {
        const size_t p = r.find(w, at);
        EXPECT_NE(p, std::string::npos) << w << "\nin:\n" << r;
        if (p != std::string::npos) at = p + w.size();
    }
    EXPECT_EQ(r.find("Machine " + second), std::string::npos) << "one text per code";
    // The usable machines are good, capital and unlimited; at 8 tasks each they make the "24 tasks
    // total" of the last text.
    EXPECT_EQ(s->machine_usable, 3);
    EXPECT_GE(s->vector_map_time, int(time(nullptr)) - 5);
}

// Eight instances of one task need 8 tasks, but the class allows 4 in total, so the build can
// refuse the step before it walks the machines.
TEST_F(VectorMap, TooFewTasksInTheClusterExaminesNoMachineUnlessScaleAcross) {
    cmStep *s = step(1, 1, 8);
    cmMachine *m = machine(s);
    s->_class_rec->max_total_tasks = 4;
    cmtest::LogCapture log(D_ALWAYS | D_NEGOTIATE);
    build(s);
    const std::string r = S(s->_static_reasons);
    const std::string tail = "The total resources in the cluster is not enough to run this step.\n";
    // Stops the test when the text is shorter than the tail, because the unsigned subtraction
    // below would wrap and substr would throw.
    ASSERT_GE(r.size(), tail.size());
    EXPECT_EQ(r.substr(r.size() - tail.size()), tail);
    EXPECT_EQ(S(s->_schedule_messages), r);
    EXPECT_FALSE(bit(s, 0, m));
    EXPECT_EQ(s->max_cluster_tasks, 4);
    EXPECT_GE(s->vector_map_time, int(time(nullptr)) - 5);
    EXPECT_EQ(log.count("create_vector_map is looking at machine"), 0);

    // With this flag the cluster-wide limit no longer ends the build early: the machine is
    // examined and gets its full 8, although the class still allows only 4.
    s->stepVars()->_flags |= StepVars::SV_SCALE_ACROSS;
    build(s);
    // The capture also spans the first build, which logged no such line, so the one match comes
    // from this build.
    EXPECT_EQ(log.count("create_vector_map is looking at machine " + S(m->name())), 1);
    EXPECT_EQ(entry(s, m), 8);
    EXPECT_TRUE(bit(s, 0, m));
    s->_class_rec->max_total_tasks = -1;
}

// Four cases meet in one rebuild: `a` keeps a cached count, `none` a cached refusal, `b` has a
// newer stamp, and `zero` is unchanged but has an empty entry.
TEST_F(VectorMap, ARebuildExaminesOnlyChangedMachinesAndEmptyEntries) {
    cmStep *s = step(1, 2);
    cmMachine *a = machine(s), *b = machine(s), *none = machine(s, -1), *zero = machine(s);
    build(s);
    ASSERT_EQ(entry(s, a), 8);
    ASSERT_EQ(entry(s, none), -1);
    s->max_machine_tasks[zero->machineIndex()] = 0;  // as if it had nothing to give
    // Times are whole seconds, so the build is moved 10 seconds back to make the stamp given to
    // `b` clearly later than it.
    s->vector_map_time = int(time(nullptr)) - 10;
    b->change_stamp = int(time(nullptr));  // changed since the build

    cmtest::LogCapture log(D_ALWAYS | D_NEGOTIATE);
    build(s);
    auto examined = [&](cmMachine *m) {
        return log.count("create_vector_map: machine " + S(m->name()) + " mode is");
    };
    // A cached refusal spares a machine just as a cached count does; only an entry of 0 forces a
    // new look at an unchanged machine.
    EXPECT_EQ(examined(a), 0);
    EXPECT_EQ(examined(none), 0);
    EXPECT_EQ(examined(b), 1);
    EXPECT_EQ(examined(zero), 1);
    // Cached entries still count and still give their texts.
    EXPECT_EQ(s->machine_usable, 3);
    EXPECT_NE(S(s->_static_reasons).find("Machine " + S(none->name()) + " does not support job class"),
              std::string::npos);
    EXPECT_TRUE(bit(s, 0, a));

    // A requested recreation examines every machine again.
    s->recreate_step_vector = 1;
    // A fresh capture, so that lines logged by the previous rebuild do not count towards the one
    // expected per machine.
    cmtest::LogCapture again(D_ALWAYS | D_NEGOTIATE);
    build(s);
    for (cmMachine *m : {a, b, none, zero})
        EXPECT_EQ(again.count("create_vector_map is looking at machine " + S(m->name())), 1);
    // The build clears the request itself, so it holds for one build and the next can use the
    // cache again.
    EXPECT_EQ(s->recreate_step_vector, 0);
}

// Requirements can name a single machine, so the shared answer cannot settle them: the third
// member gets -9 while the other three keep the 8 found for the group.
TEST_F(VectorMap, AGroupSharesOneExaminationAndEachMemberItsOwnRequirements) {
    cmStep *s = step(3, 2);
    std::vector<cmMachine *> g;
    for (int i = 0; i < 4; ++i) g.push_back(machine(s));
    cmMachineGroup *group = new cmMachineGroup();
    group->get_ref("table");
    for (cmMachine *m : g) group->addMachine(m);
    groups.push_back(group);
    // The third member's REQUIREMENTS name another machine.
    s->stepVars()->_requirements = ("(Machine != \"" + S(g[2]->name()) + "\")").c_str();

    cmtest::LogCapture log(D_ALWAYS | D_NEGOTIATE);
    build(s);
    // The text stops before the machine's name, so it counts examinations of any member.
    EXPECT_EQ(log.count("create_vector_map: machine "), 1) << "one member examined";
    // Four members less the examined one. The refused member is among the three, so its own
    // refusal does not keep it out of the broadcast.
    EXPECT_EQ(log.count("broadcast map result to machine"), 3);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const bool refused = i == 2;
        EXPECT_EQ(entry(s, g[i]), refused ? -9 : 8);
        // The refusal has to reach the maps of all three nodes, not just the first.
        for (int node = 0; node < 3; ++node) EXPECT_EQ(bit(s, node, g[i]), !refused);
    }
    EXPECT_NE(S(s->_static_reasons).find("1 machine cannot be used: REQUIREMENTS not met.\n"),
              std::string::npos);
    EXPECT_EQ(s->machine_usable, 3);
}

// Without REQUIREMENTS a group's members take the examined member's
// answer: the map, texts and counts are those of the same machines built
// one by one.
TEST_F(VectorMap, AGroupWithoutRequirementsMapsAsItsMembersDoOneByOne) {
    struct Case {
        int initiators;
        int entry;
    };
    // Two tasks per node fit into 8 initiators, while 0 initiators give -5, so both a usable
    // answer and a refusal are broadcast.
    for (const Case &c : {Case{8, 8}, Case{0, -5}}) {
        SCOPED_TRACE(c.initiators);
        cmStep *s = step(2, 2);
        std::vector<cmMachine *> g;
        for (int i = 0; i < 5; ++i) g.push_back(machine(s, c.initiators));
        build(s);
        // Copied out because the grouped build overwrites the same step's entries.
        std::vector<int> alone;
        for (cmMachine *m : g) alone.push_back(entry(s, m));
        const std::string aloneReasons = S(s->_static_reasons);
        const int aloneUsable = s->machine_usable;

        cmMachineGroup *group = new cmMachineGroup();
        group->get_ref("table");
        for (cmMachine *m : g) group->addMachine(m);
        groups.push_back(group);
        // Without this the unchanged machines would be answered from their cached entries, and the
        // group would not be examined at all.
        s->recreate_step_vector = 1;
        cmtest::LogCapture log(D_ALWAYS | D_NEGOTIATE);
        build(s);
        // The first round's machines stay on the path in their own group, so the second round
        // expects two examinations, one per group.
        EXPECT_EQ(log.count("create_vector_map: machine "), static_cast<int>(groups.size()))
            << "one member of each group examined";
        for (size_t i = 0; i < g.size(); ++i) {
            EXPECT_EQ(entry(s, g[i]), alone[i]);
            EXPECT_EQ(entry(s, g[i]), c.entry);
            for (int node = 0; node < 2; ++node) EXPECT_EQ(bit(s, node, g[i]), c.entry > 0);
        }
        EXPECT_EQ(s->machine_usable, aloneUsable);
        // The per-machine text names the first machine of each walk.
        const std::string grouped = S(s->_static_reasons);
        // The machine numbers run from 0 to 9 over both rounds, so all names are equally long and
        // naming another machine does not change the length.
        EXPECT_EQ(grouped.size(), aloneReasons.size());
        // Compares from the first newline on; the first line is covered only by the length check
        // above. A text with no newline would make substr throw.
        EXPECT_EQ(grouped.substr(grouped.find('\n')), aloneReasons.substr(aloneReasons.find('\n')))
            << grouped << "\n--\n"
            << aloneReasons;
    }
}

TEST_F(VectorMap, HostListsTaskGeometryAndSaturation) {
    // A host list: only the named host serves its node; no group broadcast.
    cmStep *h = step(1, 1);
    cmMachine *host = machine(h), *other = machine(h);
    h->addHostList(host->name());
    build(h);
    // The unnamed host keeps 0 rather than a negative code: it is passed over, not refused for a
    // reason.
    EXPECT_GT(entry(h, host), 0);
    EXPECT_TRUE(bit(h, 0, host));
    EXPECT_EQ(entry(h, other), 0);
    EXPECT_FALSE(bit(h, 0, other));

    // Task geometry: one bit map; a machine that can only serve the row at
    // position 2 records that position.
    cmStep *t = step(3, 8);
    // `c` is the cursor that getNextNode moves on, so the calls must run in this order for n2 to
    // be the third node.
    UiLink<Node> *c = nullptr;
    Node *n0 = t->getFirstNode(c);
    Node *n1 = t->getNextNode(c);
    Node *n2 = t->getNextNode(c);
    UiLink<Task> *tc = nullptr;
    // Cuts the third node from 8 tasks to 2, to agree with the last row of the geometry, (16,17).
    n2->getFirstTask(tc)->set_num_tasks(2);
    (void)n0;
    (void)n1;
    t->_task_geometry = "{(0,1,2,3,4,5,6,7)(8,9,10,11,12,13,14,15)(16,17)}";
    t->_geometry_order.clear();
    // Each position maps to the node of the same number, so position 2 is the two-task node.
    t->_geometry_order[0] = 0;
    t->_geometry_order[1] = 1;
    t->_geometry_order[2] = 2;
    cmMachine *small = machine(t, 4), *none = machine(t, 1);
    build(t);
    // Four initiators cannot hold a row of 8 tasks but can hold the row of 2, hence position 2.
    // With a single initiator no row fits, which is recorded as -1.
    EXPECT_EQ(t->node_qualified[small->machineIndex()], 2);
    EXPECT_TRUE(t->step_vector[0]->test(small->machineIndex()));
    EXPECT_EQ(t->node_qualified[none->machineIndex()], -1);
    EXPECT_FALSE(t->step_vector[0]->test(none->machineIndex()));

    // Counts that multiply past the largest int stay the largest int.
    cmStep *big = step(1, 3);
    // Unlimited starters leave the INT_MAX initiators as the limit that counts, so the arithmetic
    // runs at the top of the int range.
    cmMachine *vast = machine(big, INT_MAX, -1);
    build(big);
    EXPECT_EQ(entry(big, vast), INT_MAX);

    // REQUIREMENTS that cannot be evaluated: the next build starts over.
    cmStep *u = step();
    cmMachine *m = machine(u);
    u->stepVars()->_requirements = "(NoSuchAttribute > 3)";
    build(u);
    EXPECT_EQ(entry(u, m), -8);
    // Zero is older than even the stamp of 1 that machine() gives, so the next build finds no
    // machine unchanged.
    EXPECT_EQ(u->vector_map_time, 0);
}

// Each case is checked twice: by calling check_rset_usage directly, then through a full build,
// where a result of -2 has to appear as entry -6.
TEST_F(VectorMap, TheResourceSetTestOnItsOwnAndInTheMap) {
    struct Case {
        const char *what;
        RSetReq::RSetSupportType request;
        int machine_support;
        int rc, slots;
    } cases[] = {
        {"no set asked: no limit", RSetReq::RSET_NONE, RSetReq::RSET_USER_DEFINED, 0, INT_MAX},
        {"no set asked on a machine without sets", RSetReq::RSET_NONE, RSetReq::RSET_NONE, 0, INT_MAX},
        {"consumable CPUs asked on a machine of another kind", RSetReq::RSET_CONSUMABLE_CPUS,
         RSetReq::RSET_MCM_AFFINITY, -2, 0},
        {"module affinity asked on a machine without sets", RSetReq::RSET_MCM_AFFINITY, RSetReq::RSET_NONE,
         -2, 0},
        {"a named set asked on a machine without sets", RSetReq::RSET_USER_DEFINED, RSetReq::RSET_NONE, -2,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = step(1, 2);
        s->_rset_req.support = c.request;
        cmMachine *m = machine(s);
        m->setRsetSupportType(c.machine_support);
        Machine_Allocation *a = new Machine_Allocation();
        a->machine = m;
        a->get_ref("test");
        UiLink<Node> *nc = nullptr;
        // A value no case expects, so a check that returned without setting `slots` would show up.
        int slots = -7;
        // INT_MAX slots stand for no limit and go with a result of 0; a refusal returns -2 and
        // leaves 0 slots.
        EXPECT_EQ(P().scheduler()->check_rset_usage(s->getFirstNode(nc), a, 1, slots), c.rc);
        EXPECT_EQ(slots, c.slots);
        a->rel_ref("test");
        // In the map, a refusal of the last node is the affinity code.
        build(s);
        // Machines of earlier cases are still on the path, so only the entry of this case's
        // machine is compared.
        EXPECT_EQ(entry(s, m), c.rc == 0 ? 8 : -6);
        if (c.rc != 0) {
            EXPECT_NE(S(s->_static_reasons).find("cannot be used: cannot meet the affinity requirement.\n"),
                      std::string::npos);
        }
    }
}

TEST_F(VectorMap, BitMapsGrowByThirtyTwoAndShortMapsAreSafe) {
    cmStep *s = step();
    machine(s);
    cm &p = P();
    const int saved = p._machine_count;
    // A machine count equal to the number of bits leaves no room to spare, which makes the build
    // enlarge the maps. With 64 bits before, they grow to 96.
    p._machine_count = p.scheduler()->NumberOfBits;
    const int before = p.scheduler()->NumberOfBits;
    build(s);
    EXPECT_EQ(p.scheduler()->NumberOfBits, before + 32);
    EXPECT_EQ(s->step_vector[0]->size(), before + 32);
    // The process is shared, so the real machine count has to come back for the tests that follow.
    p._machine_count = saved;

    // A kept map shorter than the machine count: set, clear and test at
    // the last index.
    BitVector v(32);
    // The highest index of the grown map: with 64 bits before it is 95, well past the 32 bits of
    // `v`. Testing or clearing there must do no harm, and setting must make the bit readable.
    const int last = before + 31;
    EXPECT_EQ(v.test(last), 0);
    v.clear(last);
    v.set(last);
    EXPECT_EQ(v.test(last), 1);
    v.clear(last);
    EXPECT_EQ(v.test(last), 0);
}

}  // namespace

// Within a backfill pass alike fresh steps share one machine walk: each
// alike or unlike step gets the map, entries, counts and texts that a walk
// of its own gives (its twin, built with sharing off).
TEST_F(VectorMap, AlikeFreshStepsOfAPassShareOneWalkWithTheAnswersOfTheirOwn) {
    struct Shape {
        const char *what;
        int nodes, tasks, min;
        bool requirements;
    };
    // The order of the rows matters, since each step is built in turn: an alike row follows its
    // model directly, and the last returns to the first shape after others have come between.
    const Shape table[] = {
        {"first of its shape", 1, 2, 1, false},
        {"alike", 1, 2, 1, false},
        {"alike again", 1, 2, 1, false},
        {"more tasks", 1, 5, 1, false},
        {"alike the last", 1, 5, 1, false},
        {"two nodes", 2, 2, 1, false},
        {"more instances", 1, 2, 3, false},
        {"with requirements", 1, 2, 1, true},
        {"alike the first after all", 1, 2, 1, false},
    };
    // Never built; it only supplies the class that the machines are set up to run.
    cmStep *probe = step();
    machine(probe);
    machine(probe, -1);
    // Three starters serve the shapes of 2 tasks but not those of 5, and so do the 4 initiators of
    // the next machine. An answer wrongly shared between these shapes would therefore differ from
    // the twin's.
    machine(probe, 8, 3);
    machine(probe, 4);
    cmMachine *member = machine(probe);
    machine(probe);
    cmMachineGroup *group = new cmMachineGroup();
    group->get_ref("table");
    group->addMachine(member);
    group->addMachine(machines.back());
    groups.push_back(group);
    auto make = [&](const Shape &sh) {
        cmStep *s = step(sh.nodes, sh.tasks, sh.min);
        if (sh.requirements)
            s->stepVars()->_requirements = ("(Machine != \"" + S(member->name()) + "\")").c_str();
        return s;
    };
    std::vector<cmStep *> shared;
    // A static switch rather than a setting of one step, so it must be off before the twins are
    // built, or they could copy a walk instead of making their own.
    Scheduler::shareVectorMaps(true);
    for (const Shape &sh : table) {
        shared.push_back(make(sh));
        build(shared.back());
    }
    Scheduler::shareVectorMaps(false);
    for (size_t i = 0; i < shared.size(); ++i) {
        SCOPED_TRACE(table[i].what);
        cmStep *s = shared[i], *own = make(table[i]);
        build(own);
        for (cmMachine *m : machines) {
            EXPECT_EQ(entry(s, m), entry(own, m)) << S(m->name());
            for (int node = 0; node < table[i].nodes; ++node)
                EXPECT_EQ(bit(s, node, m), bit(own, node, m)) << S(m->name()) << " node " << node;
        }
        EXPECT_EQ(s->machine_usable, own->machine_usable);
        EXPECT_EQ(s->max_cluster_tasks, own->max_cluster_tasks);
        EXPECT_EQ(S(s->_static_reasons), S(own->_static_reasons));
        EXPECT_GE(s->vector_map_time, int(time(nullptr)) - 5);
    }
}

// The walk is shared only while nothing changed: a machine that reports a
// change in the pass (inform_changes) makes the next alike step walk again.
TEST_F(VectorMap, AMachineChangedInThePassMakesTheNextAlikeStepWalkAgain) {
    cmStep *first = step(1, 2);
    cmMachine *m = machine(first);
    Scheduler::shareVectorMaps(true);
    build(first);
    ASSERT_EQ(entry(first, m), 8);
    {
        CM_MACHINE_LOCK(m);
        // Drops the class from 8 initiators to 1, too few for the step's 2 tasks, without touching
        // the change stamp or telling the scheduler.
        m->get_runclass(first->_class_rec)->max = 1;
        CM_MACHINE_UNLOCK(m);
    }
    // Unreported, the change is not seen by the copy...
    cmStep *copy = step(1, 2);
    build(copy);
    // The stale 8 shows that the second step really copied the walk; a walk of its own would have
    // found -5.
    EXPECT_EQ(entry(copy, m), 8);
    // ... reported, the next alike step walks and sees it.
    P().scheduler()->inform_changes(m);
    cmStep *after = step(1, 2);
    build(after);
    Scheduler::shareVectorMaps(false);
    EXPECT_EQ(entry(after, m), -5);
    EXPECT_FALSE(bit(after, 0, m));
}
