// The cluster's resolution of a node's consumable resource requirements
// (set aside on the machine's or the cluster's resources, undone, counted
// in tasks, taken for the step) and the run policy's travelling form.
#include <gtest/gtest.h>

#include "cvapi/config/CvCluster.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Resource.h"
#include "cvapi/model/Step.h"

namespace {

// A step of one node whose one task (of `tasks` instances) asks for
// `mem` ConsumableMemory and `lic` Licenses each.
struct Fixture {
    Fixture(int tasks, uint64_t mem, uint64_t lic) {
        step.set_id(string("h.1.0"));
        node = new Node();
        Task *t = new Task();
        t->set_num_tasks(tasks);
        if (mem != 0) t->addResourceReq(string("ConsumableMemory"), mem);
        if (lic != 0) t->addResourceReq(string("Licenses"), lic);
        node->addTask(t);
        step.addNode(node);
        machine.addResource(new CvResource(string("ConsumableMemory"), 1000));
        cluster.resources().insert_last(new CvResource(string("Licenses"), 4));
    }
    CvResource *mem() { return machine.getResource("ConsumableMemory"); }
    CvResource *lic() { return cluster.getResource("Licenses"); }

    JobStep step;
    Node *node;
    CvMachine machine{string("m1")};
    CvCluster cluster;
};

TEST(Resolution, RequirementsResolveOnTheClusterAloneOrWithTheMachine) {
    struct Case {
        const char *what;
        int tasks;
        uint64_t mem, lic;
        int alone;  // resolveResources without a machine
        int with;   // then with the machine
        uint64_t mem_aside, lic_aside;
    } const cases[] = {
        {"floating only", 2, 0, 1, 1, 0, 0, 2},
        {"a machine resource needs the machine", 2, 300, 0, -1, 1, 600, 0},
        {"both", 1, 100, 2, -1, 2, 100, 2},
        {"too much memory", 4, 300, 0, -1, -1, 0, 0},
        {"too many licences", 5, 0, 1, -1, -1, 0, 0},
        {"nothing asked", 1, 0, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        Fixture f(c.tasks, c.mem, c.lic);
        CvCluster::initializeResourceReqState(f.node, 0);
        f.cluster.initResolveResources();
        f.machine.initResolveResources();
        const int alone = f.cluster.resolveResources(f.node, 0, nullptr, 0, 0);
        EXPECT_EQ(alone, c.alone) << c.what;
        if (alone < 0) {
            const int with = f.cluster.resolveResources(f.node, 0, &f.machine, 0, 0);
            EXPECT_EQ(with, c.with) << c.what;
            if (with < 0) {
                f.cluster.undoResolveResources(f.node, &f.machine, 0, 0);
                f.cluster.undoResolveResources(f.node, nullptr, 0, 0);
            }
        }
        EXPECT_EQ(f.mem()->resolving(), c.mem_aside) << c.what;
        EXPECT_EQ(f.lic()->resolving(), c.lic_aside) << c.what;
        // Resolution takes nothing for real.
        EXPECT_EQ(f.mem()->usedNow(), 0u) << c.what;
        EXPECT_EQ(f.lic()->usedNow(), 0u) << c.what;
    }
}

TEST(Resolution, WhatIsSetAsideCountsAgainstTheNextResolutionUntilReset) {
    Fixture f(1, 600, 0);
    CvCluster::initializeResourceReqState(f.node, 0);
    f.machine.initResolveResources();
    EXPECT_EQ(f.cluster.resolveResources(f.node, 0, &f.machine, 0, 0), 1);
    CvCluster::initializeResourceReqState(f.node, 0);
    EXPECT_EQ(f.cluster.resolveResources(f.node, 0, &f.machine, 0, 0), -1);
    f.machine.initResolveResources();
    CvCluster::initializeResourceReqState(f.node, 0);
    EXPECT_EQ(f.cluster.resolveResources(f.node, 0, &f.machine, 0, 0), 1);
}

TEST(Resolution, HowManyTasksAndUseForTheStep) {
    struct Case {
        const char *what;
        uint64_t mem, lic;
        bool with_machine;
        int tasks;
    } const cases[] = {
        {"floating limits", 0, 2, false, 2},
        {"machine resources do not limit the floating count", 100, 0, false, 2147483647},
        {"the machine's memory", 300, 0, true, 3},
        {"the smaller of both", 100, 1, true, 4},
        {"nothing asked", 0, 0, true, 2147483647},
    };
    for (const Case &c : cases) {
        Fixture f(1, c.mem, c.lic);
        EXPECT_EQ(f.cluster.resolveHowManyResources(f.node, 1, c.with_machine ? &f.machine : nullptr, 0, 0),
                  c.tasks)
            << c.what;
    }

    // Held by running steps, the amounts count only for the question of
    // now: asked whether the resources could serve the node at all, the
    // whole amounts count (set-asides too are not in the way).
    {
        Fixture held(1, 300, 1);
        held.mem()->consume(800, string("other.1.0"));
        held.lic()->consume(3, string("other.1.0"));
        EXPECT_EQ(
            held.cluster.resolveHowManyResources(held.node, CvCluster::SERVICE_NOW, &held.machine, 0, 0), 0);
        EXPECT_EQ(held.cluster.resolveHowManyResources(held.node, CvCluster::SERVICE_NOW, nullptr, 0, 0), 1);
        EXPECT_EQ(
            held.cluster.resolveHowManyResources(held.node, CvCluster::SERVICE_AT_ALL, &held.machine, 0, 0),
            3);
        EXPECT_EQ(held.cluster.resolveHowManyResources(held.node, CvCluster::SERVICE_AT_ALL, nullptr, 0, 0),
                  4);
    }

    // The scheduler's window: a running step's use given back in the
    // window (its end lies before it) frees that much for the window's
    // tests, though the step still holds it now; planned use takes it.
    {
        Fixture w(1, 600, 0);
        w.mem()->consume(800, string("other.1.0"));
        EXPECT_EQ(w.cluster.resolveResourcesAllMpls(w.node, CvCluster::SERVICE_NOW, &w.machine), -1);
        EXPECT_EQ(w.cluster.resolveHowManyResourcesAllMpls(w.node, CvCluster::SERVICE_NOW, &w.machine), 0);
        w.mem()->used().decreaseVirtual(800);
        EXPECT_EQ(w.cluster.resolveResourcesAllMpls(w.node, CvCluster::SERVICE_NOW, &w.machine), 0);
        EXPECT_EQ(w.cluster.resolveHowManyResourcesAllMpls(w.node, CvCluster::SERVICE_NOW, &w.machine), 1);
        EXPECT_EQ(w.mem()->usedNow(), 800u);
        w.mem()->used().increaseVirtual(500);
        EXPECT_EQ(w.cluster.resolveResourcesAllMpls(w.node, CvCluster::SERVICE_NOW, &w.machine), -1);
    }

    // useResources takes `count` instances for the step, on the machine's
    // resource, else the cluster's; releasing the step's node on the
    // machine and the step give them back.
    Fixture f(2, 100, 1);
    EXPECT_EQ(f.cluster.useResources(f.node, 2, &f.machine, 0), 0);
    EXPECT_EQ(f.mem()->amountUsedByStep(string("h.1.0")), 400u);
    EXPECT_EQ(f.lic()->amountUsedByStep(string("h.1.0")), 4u);
    f.cluster.releaseResources(f.node, &f.machine, 0);
    f.cluster.releaseResources(&f.step, 0);
    EXPECT_EQ(f.mem()->usedNow(), 0u);
    EXPECT_EQ(f.lic()->usedNow(), 0u);
    Node orphan;
    EXPECT_EQ(f.cluster.useResources(&orphan, 1, &f.machine, 0), -1);
}

TEST(Runpolicy, TheTravellingFormRoundTripsAndMalformedTextsAreRefused) {
    CvRunpolicy p;
    p.max_starters = 4;
    p.max_dstg_starters = 1;
    ASSERT_TRUE(p.set_start_text(string("LoadAvg < 2")));
    p.runclasses.push_back(CvRunclass(string("batch"), 4, 1));
    p.runclasses.push_back(CvRunclass(string("small"), 2, 0, CvRunclass::FLAG_DRAINED));
    CvRunpolicy *back = CvRunpolicy::parse(p.format());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->max_starters, 4);
    EXPECT_EQ(back->max_dstg_starters, 1);
    EXPECT_STREQ(back->start_text().chars(), "LoadAvg < 2");
    EXPECT_NE(back->start(), nullptr);
    ASSERT_EQ(back->runclasses.size(), 2u);
    EXPECT_STREQ(back->runclasses[1].name.chars(), "small");
    EXPECT_TRUE(back->runclasses[1].offersNone());
    delete back;

    const char *const bad[] = {
        "",                           // no lines
        "4\nTRUE\n",                  // one limit
        "4 x\nTRUE\n",                // not a number
        "4 0\n(((\n",                 // START does not parse
        "4 0\nTRUE\nbatch 4 0\n",     // a class without flags
        "4 0\nTRUE\nbatch -1 0 0\n",  // a negative maximum
    };
    for (const char *text : bad) EXPECT_EQ(CvRunpolicy::parse(string(text)), nullptr) << text;

    // Carried by the machine record: the receiver rebuilds it once per new
    // text and keeps it for an empty one.
    CvMachine m{string("m1")};
    CvRunpolicy *sent = new CvRunpolicy();
    sent->max_starters = 2;
    sent->set_start_text(string("TRUE"));
    m.set_runpolicy(sent);
    EXPECT_EQ(m.applyRunpolicyText(), 0);
    EXPECT_EQ(m._run_policy, sent);
}

}  // namespace
