// The machine lists of a step's start and end in the job queue daemon: the
// fan-outs of an order (one per cluster of a scale-across step), the
// step's machine list as the union of its clusters' shares, the master
// task's machine and cluster put first, the dispatch data dropped; and the
// class checks and defaults of a scale-across step from another cluster.
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Resource.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/StepVars.h"
#include "schedd/multicluster/StepClusters.h"
#include "schedd/store/LmJob.h"

namespace {

typedef AttributedSet<CvMachine, Status>::AttributedAssociation Share;
typedef std::vector<std::vector<std::string>> Groups;

// One step and the machines and clusters it is built from (all freed with
// the fixture).
struct Fixture {
    LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
    std::map<std::string, CvMachine *> machines;
    std::vector<CvMCluster *> clusters;
    explicit Fixture(bool scaleAcross) {
        st->set_id("h.1.0");
        if (scaleAcross) st->stepVars()->_flags |= StepVars::SV_SCALE_ACROSS;
    }
    ~Fixture() {
        delete st;
        for (auto &m : machines) m.second->rel_ref("test");
        for (CvMCluster *c : clusters) c->rel_ref("test");
    }
    CvMachine *machine(const std::string &name) {
        CvMachine *&m = machines[name];
        if (!m) {
            m = new CvMachine(string(name.c_str()));
            m->get_ref("test");
        }
        return m;
    }
    // A cluster with a share of these machines (none: no attribute at all
    // when `attribute` is false).
    void addCluster(const char *name, const std::vector<std::string> &share, bool attribute = true) {
        CvMCluster *c = new CvMCluster(string(name));
        c->get_ref("test");
        clusters.push_back(c);
        LmClusterAttribute *a = st->addStepCluster(c);
        if (!attribute) {
            // Drop the entry's attribute: the cluster is passed over.
            StepClusterList::AttributedAssociation *last = st->_clusters->getList().last()->element;
            last->attribute->rel_ref("test");
            last->attribute = nullptr;
            return;
        }
        for (const std::string &m : share) {
            a->machines.getList().insert_last(new Share(*machine(m)));
            a->machines.getList().last()->element->attribute->state(Status::RUNNING);
        }
    }
    Groups nodes() {
        std::vector<std::vector<string>> g;
        st->getStartdNodes(g);
        Groups out;
        for (auto &v : g) {
            out.emplace_back();
            for (auto &s : v) out.back().push_back(s.chars());
        }
        return out;
    }
    std::vector<std::string> machineList() {
        std::vector<std::string> out;
        StepMachineCursor c = nullptr;
        for (CvMachine *m = st->getFirstMachine(c); m != nullptr; m = st->getNextMachine(c))
            out.push_back(m->name().chars());
        return out;
    }
    std::vector<std::string> clusterList() {
        std::vector<std::string> out;
        LmStep::ClusterCursor c = nullptr;
        for (CvMCluster *m = st->firstStepCluster(c); m != nullptr; m = st->nextStepCluster(c))
            out.push_back(m->name().chars());
        return out;
    }
    std::vector<std::string> share(int cluster) {
        std::vector<std::string> out;
        LmStep::ClusterCursor c = nullptr;
        st->firstStepCluster(c);
        for (int i = 0; i < cluster; ++i) st->nextStepCluster(c);
        LmClusterAttribute *a = st->clusterAttribute(c);
        UiLink<Share> *mc = nullptr;
        for (Share *p = a->machines.next(mc); p != nullptr; p = a->machines.next(mc))
            out.push_back(p->object->name().chars());
        return out;
    }
    // A master task on a node placed on `master` first, and a plain task.
    void masterOn(const std::string &master) {
        Node *n = new Node();
        Task *t = new Task();
        t->set_task_type(Task::TASK_MASTER);
        n->addTask(t);
        n->addTask(new Task());
        n->machineUsages().push_back(new NodeMachineUsage(machine(master), 1));
        st->addNode(n);
    }
};

TEST(StartdNodesTest, OneFanOutForAPlainStepOnePerClusterForAScaleAcrossStep) {
    {
        Fixture f(false);
        EXPECT_EQ(f.nodes(), Groups{});
        for (const char *m : {"a", "b", "c"}) f.st->addMachineStatus(m);
        EXPECT_EQ(f.nodes(), (Groups{{"a", "b", "c"}}));
    }
    {
        Fixture f(true);
        f.addCluster("A", {"a1", "a2"});
        f.addCluster("B", {}, false);  // no attribute: no index
        f.addCluster("C", {"c1"});
        EXPECT_EQ(f.nodes(), (Groups{{"a1", "a2"}, {"c1"}}));
    }
    {
        Fixture f(true);
        f.addCluster("A", {"a1"});
        f.addCluster("B", {});  // an attribute without machines keeps its index
        f.addCluster("C", {"c1"});
        EXPECT_EQ(f.nodes(), (Groups{{"a1"}, {}, {"c1"}}));
        Fixture g(true);
        g.addCluster("A", {"a1"});
        g.addCluster("B", {});
        EXPECT_EQ(g.nodes(), (Groups{{"a1"}}));
    }
}

TEST(MachineListTest, AScaleAcrossStepListsItsClustersMachinesOnceWithTheirStatus) {
    Fixture f(true);
    f.st->addMachineStatus("x");
    f.addCluster("A", {"m", "a1"});
    f.addCluster("B", {"b1", "m"});
    f.st->generateMachineList();
    EXPECT_EQ(f.machineList(), (std::vector<std::string>{"x", "m", "a1", "b1"}));
    EXPECT_EQ(f.st->machineStatus("b1")->state(), Status::RUNNING);
    // Dropping the dispatch data empties every share and resets each
    // cluster's state and dispatch time.
    LmStep::ClusterCursor c = nullptr;
    f.st->firstStepCluster(c);
    f.st->clusterAttribute(c)->state = Step::RUNNING;
    f.st->clusterAttribute(c)->dispatchTime = 99;
    f.st->removeDispatchData();
    EXPECT_EQ(f.share(0), std::vector<std::string>{});
    EXPECT_EQ(f.st->clusterAttribute(c)->state, Step::IDLE);
    EXPECT_EQ(f.st->clusterAttribute(c)->dispatchTime, 0);
}

TEST(MachineListTest, TheMasterMachineAndItsClusterComeFirst) {
    {
        Fixture f(true);
        f.addCluster("A", {"a1", "a2"});
        f.addCluster("B", {"b1", "b2"});
        f.st->generateMachineList();
        f.masterOn("b2");
        f.st->moveMasterMachineToFront();
        EXPECT_EQ(f.machineList(), (std::vector<std::string>{"b2", "a1", "a2", "b1"}));
        EXPECT_EQ(f.st->machineStatus("b2")->state(), Status::RUNNING);
        EXPECT_EQ(f.clusterList(), (std::vector<std::string>{"B", "A"}));
        EXPECT_EQ(f.share(0), (std::vector<std::string>{"b2", "b1"}));
    }
    {
        // Already first in the step's list: the list stays, the cluster
        // that holds it still moves first.
        Fixture f(true);
        f.addCluster("A", {"a1"});
        f.addCluster("B", {"b1"});
        f.st->addMachineStatus("b1");
        f.st->generateMachineList();
        f.masterOn("b1");
        f.st->moveMasterMachineToFront();
        EXPECT_EQ(f.machineList(), (std::vector<std::string>{"b1", "a1"}));
        EXPECT_EQ(f.clusterList(), (std::vector<std::string>{"B", "A"}));
    }
    {
        // Without a master task, or one on no machine, nothing moves.
        Fixture f(true);
        f.addCluster("A", {"a1"});
        f.addCluster("B", {"b1"});
        f.st->generateMachineList();
        f.st->moveMasterMachineToFront();
        f.masterOn("elsewhere");
        f.st->moveMasterMachineToFront();
        EXPECT_EQ(f.machineList(), (std::vector<std::string>{"a1", "b1"}));
        EXPECT_EQ(f.clusterList(), (std::vector<std::string>{"A", "B"}));
    }
}

std::vector<CvResourceEntry> entries(const char *text) {
    std::vector<CvResourceEntry> out;
    cv_parse_resource_statement(text, out);
    return out;
}

std::string reqs(UiList<CvResourceReq> &l) {
    std::string out;
    UiLink<CvResourceReq> *c = nullptr;
    for (CvResourceReq *r = l.next(c); r != nullptr; r = l.next(c))
        out += std::string(r->name().chars()) + "(" + std::to_string(r->amount()) + ")";
    return out;
}

TEST(ClassDefaultsTest, DefaultsGoWhereTheStepAsksForNothingOfThatKind) {
    struct Case {
        const char *what;
        int type;             // 1 parallel
        const char *nodeReq;  // the node's own request ("" none)
        bool taskReq;         // the plain task asks for something
        const char *node, *master, *plain;
    } cases[] = {
        {"serial, no requests", 0, "", false, "Switch(1)", "Memory(8)", "Memory(8)"},
        {"parallel: the master task gets no task defaults", 1, "", false, "Switch(1)", "", "Memory(8)"},
        {"a node that asks only for RDMA", 0, "RDMA", false, "RDMA(1)Switch(1)", "Memory(8)", "Memory(8)"},
        {"rdma in lower case is a request", 0, "rdma", false, "rdma(1)", "Memory(8)", "Memory(8)"},
        {"one task's request stops every task default", 0, "", true, "Switch(1)", "", "Licences(1)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(true);
        f.st->set_stepType(c.type);
        f.masterOn("m0");
        UiLink<Node> *nc = nullptr;
        Node *n = f.st->getFirstNode(nc);
        if (*c.nodeReq) n->nodeResourceReqs().insert_last(new CvResourceReq(string(c.nodeReq), 1));
        UiLink<Task> *tc = nullptr;
        Task *master = n->getFirstTask(tc);
        Task *plain = n->getNextTask(tc);
        if (c.taskReq) plain->addResourceReq(string("Licences"), 1);
        f.st->applyDefaultResources(entries("Memory(8)"), entries("Switch(1)"));
        EXPECT_EQ(reqs(n->nodeResourceReqs()), c.node);
        EXPECT_EQ(reqs(master->resourceReqs()), c.master);
        EXPECT_EQ(reqs(plain->resourceReqs()), c.plain);
    }
}

// The class checks of a scale-across step from another cluster: limits
// against its class's (the "default" class for a class without a stanza),
// and the class's consent to scale-across jobs.
TEST(ClassChecksTest, WallClockLimitsAgainstTheClassAndTheScaleAcrossConsent) {
    char dir[] = "/tmp/schedd-classchecks.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    std::ofstream(d + "/corv.conf") << "ADMIN_FILE = corv.admin\nLOG = " << d << "\n";
    std::ofstream(d + "/corv.admin")
        << "default: type = class\n    wall_clock_limit = 200, 100\n"
           "small: type = class\n    wall_clock_limit = 60, 30\n"
           "    allow_scale_across = true\n"
           "open: type = class\n    wall_clock_limit = -1, -1\n"
           "default: type = user\ndefault: type = group\ndefault: type = machine\n";
    string why;
    ASSERT_EQ(CvConfigTree::read((d + "/corv.conf").c_str(), &why), 0) << why.chars();
    const std::string hard = "The hard wall clock limit, ";
    const std::string soft = "The soft wall clock limit, ";
    const struct {
        const char *cls;
        int64_t h, s;
        bool fits;
        bool hardMsg, softMsg;
    } cases[] = {
        {"small", -1, -1, true, false, false},  // unlimited fits any class
        {"small", 60, 30, true, false, false},  // equal fits
        {"small", 61, 30, false, true, false},  // one second over
        {"small", 61, 31, false, true, true},   // both, hard first
        {"open", 100000, 100000, true, false, false},
        {"nostanza", 201, 50, false, true, false},  // the default class's limits
        {"nostanza", 200, 100, true, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.cls) + " " + std::to_string(c.h) + "," + std::to_string(c.s));
        Fixture f(true);
        f.st->stepVars()->_step_class = c.cls;
        f.st->stepVars()->_wall_clock_limit.set_hard(c.h);
        f.st->stepVars()->_wall_clock_limit.set_soft(c.s);
        string err("unchanged");
        EXPECT_EQ(f.st->validWallClockLimit(err), c.fits);
        const std::string e = err.chars();
        if (c.fits) {
            EXPECT_EQ(e, "unchanged");
            continue;
        }
        EXPECT_EQ(e.find(hard) == 0, c.hardMsg) << e;
        EXPECT_EQ(e.find(soft) != std::string::npos, c.softMsg) << e;
        if (c.hardMsg && c.softMsg) {
            EXPECT_LT(e.find(hard), e.find(soft));
        }
        EXPECT_NE(e.find("for step h.1.0, exceeds"), std::string::npos) << e;
    }
    Fixture f(true);
    string err;
    f.st->stepVars()->_step_class = "small";
    EXPECT_TRUE(f.st->validClass(err));
    f.st->stepVars()->_step_class = "open";
    EXPECT_FALSE(f.st->validClass(err));
    EXPECT_EQ(std::string(err.chars()),
              "Class open does not allow jobs that require scale-across scheduling.\n");
    std::system(("rm -rf " + d).c_str());
}

}  // namespace
