// Placement records: the ordered slot and task lists of the node selection,
// a machine allocation's adapter table, usage references and copy, the
// accumulator's walk, and the requirement functor over consumable
// resources.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "cm/sched/Placement.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Resource.h"

namespace {

// Follows the links from head to null without changing the list, so an empty list gives an empty
// vector.
std::vector<long> keys(Slot *head) {
    std::vector<long> out;
    for (Slot *s = head; s != nullptr; s = s->link) out.push_back(s->key);
    return out;
}

// The slot comes from the heap and its allocation is not set here. The list it is inserted into
// takes it over, and delete_list or the accumulator frees it.
Slot *slot(long key, int index) {
    Slot *s = new Slot();
    s->key = key;
    s->index = index;
    return s;
}

TEST(Placement, SlotsKeepAscendingKeysAndEqualKeysInInsertionOrder) {
    struct Case {
        std::vector<long> existing;
        long key;
        // For example, key 0 put into {0, 0, 5} lands at 2: behind both equal keys and ahead of
        // the 5.
        int position;  // where the new slot lands
    } const cases[] = {
        {{0, 0, 5}, 0, 2}, {{}, 3, 0}, {{4, 6}, 1, 0}, {{4, 6}, 9, 2}, {{4, 4, 4}, 4, 3},
    };
    for (const Case &c : cases) {
        Slot *head = nullptr;
        // The existing keys go in through order_insert as well, so the list under test is built by
        // the same code that places the new slot.
        for (size_t i = 0; i < c.existing.size(); ++i) slot(c.existing[i], int(i))->order_insert(&head);
        Slot *fresh = slot(c.key, 99);
        fresh->order_insert(&head);
        int pos = 0;
        // The new slot is found by its address, because with equal keys the key alone could not
        // tell it from its neighbours. The loop relies on the slot being in the list, as it has no
        // check for the end.
        for (Slot *s = head; s != fresh; s = s->link) ++pos;
        EXPECT_EQ(pos, c.position) << "key " << c.key;
        // Every key is still in order.
        std::vector<long> k = keys(head);
        EXPECT_TRUE(std::is_sorted(k.begin(), k.end()));
        head->delete_list();
    }
}

// The bound counts the slots behind the head, so the head itself stays even with a count of 0.
// Five slots with a count of 2 keep the head and two more and free 2; in each case freed and kept
// add up to the length.
TEST(Placement, WithinBoundKeepsTheHeadAndCountSlotsAfterIt) {
    struct Case {
        int length;
        int count;
        int freed;
        int kept;
    } const cases[] = {{5, 2, 2, 3}, {3, 2, 0, 3}, {4, 0, 3, 1}, {1, 5, 0, 1}};
    for (const Case &c : cases) {
        Slot *head = nullptr;
        for (int i = 0; i < c.length; ++i) {
            // Keys rise with i, so each slot is added at the tail and the slots cut off are the
            // last ones made.
            Slot *s = slot(i, i);
            // Slots beyond the bound give their allocation's reference back.
            s->allocation = new Machine_Allocation();
            s->allocation->get_ref("test");
            s->order_insert(&head);
        }
        EXPECT_EQ(Slot::within_bound(&head, c.count), c.freed) << c.length << "/" << c.count;
        EXPECT_EQ(int(keys(head).size()), c.kept);
        head->delete_list();
    }
}

// The mirror of the slot order: larger task counts come first, but an equal count still goes
// behind those already there. A new 4 in {7, 4, 2} lands at 2, and a 0 goes to the tail.
TEST(Placement, MachineTasksKeepDescendingTasks) {
    struct Case {
        std::vector<int> existing;
        int tasks;
        std::vector<int> order;  // tasks of the list afterwards, the new one marked by its allocation
        int position;
    } const cases[] = {
        {{7, 4, 2}, 4, {7, 4, 4, 2}, 2},
        {{}, 1, {1}, 0},
        {{3}, 8, {8, 3}, 0},
        {{3, 1}, 0, {3, 1, 0}, 2},
    };
    for (const Case &c : cases) {
        Machine_Tasks *head = nullptr;
        for (int t : c.existing) {
            Machine_Tasks *e = new Machine_Tasks();
            e->tasks = t;
            e->order_insert(&head);
        }
        Machine_Tasks *fresh = new Machine_Tasks();
        fresh->tasks = c.tasks;
        fresh->order_insert(&head);
        std::vector<int> order;
        // A new entry missing from the list would leave -1 here and fail the position check. That
        // check is needed beside the order, since two entries with 4 tasks look the same in the
        // vector.
        int pos = -1, i = 0;
        for (Machine_Tasks *e = head; e != nullptr; e = e->link, ++i) {
            order.push_back(e->tasks);
            if (e == fresh) pos = i;
        }
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(pos, c.position);
        head->delete_list();
    }
}

// Allocations belong to the adapter object, not to its name: a and b are both en0 and share a
// bucket, yet each gets an allocation of its own.
TEST(Placement, AnAdapterHasOneAllocationAndTablesSwapWhole) {
    CvSwitchAdapter a, b, c;
    a.setAdapterName(string("en0"));
    b.setAdapterName(string("en0"));  // the same name: the same bucket
    c.setAdapterName(string("sn1"));
    Machine_Allocation *m = new Machine_Allocation();
    m->get_ref("test");
    CvAdapter_Allocation *first = m->getAdapterAllocation(a);
    // Asking again for the same adapter returns the allocation made before, so the call creates at
    // most one for it.
    EXPECT_EQ(m->getAdapterAllocation(a), first);
    CvAdapter_Allocation *second = m->getAdapterAllocation(b);
    EXPECT_NE(second, first);
    EXPECT_EQ(m->adapter_allocations.bucket_of(&a), m->adapter_allocations.bucket_of(&b));
    EXPECT_EQ(m->adapter_allocations.count(), 2ul);
    EXPECT_EQ(first->table(), &m->adapter_allocations);

    // Swapped: each allocation names the table that now holds it.
    CvAdapterAllocationTable other(19, 0.75f);
    // The allocation is created with the table that will hold it, so its back pointer names
    // `other` until the swap has to change it.
    other.insert(&c, CvAdapter_Allocation::createAdapterAllocation(&c, &other));
    // Before the swap the machine holds two entries (a, b) and `other` holds one (c); afterwards
    // the counts are 1 and 2, and the back pointers must have followed.
    m->swapAdpAllocations(other);
    EXPECT_EQ(m->adapter_allocations.count(), 1ul);
    EXPECT_EQ(other.count(), 2ul);
    EXPECT_EQ((*m->adapter_allocations.lookup(&c))->table(), &m->adapter_allocations);
    EXPECT_EQ((*other.lookup(&a))->table(), &other);
    // The allocations for a and b now sit in this local table, so the test deletes them itself and
    // then clears the table, which would otherwise keep pointers to freed objects.
    for (auto it = other.begin(); it != other.end(); ++it) delete it.value();
    other.clear();
    m->clearAdpAllocations();
    EXPECT_EQ(m->adapter_allocations.count(), 0ul);
    EXPECT_EQ(m->rel_ref("test"), 0);
}

TEST(Placement, UsagesAreReferencedOnceAndScrubbedToTheTaskCount) {
    std::vector<CpuUsage *> cpus;
    for (int i = 0; i < 5; ++i) {
        // The owner reference keeps each usage alive through the whole test, so its count can
        // still be read after the allocations have let go of it.
        cpus.push_back(new CpuUsage());
        cpus.back()->get_ref("owner");
    }
    // The null entry is passed to addUsages along with the real one, so a null adapter usage has
    // to be accepted there.
    std::vector<CvAdapterUsage *> adapters{new CvAdapterUsage(), nullptr};
    adapters[0]->get_ref("owner");

    Machine_Allocation *m = new Machine_Allocation();
    m->get_ref("test");
    m->addUsages(cpus.begin(), cpus.end(), adapters.begin(), adapters.end(), 3, -2);
    EXPECT_EQ(m->rset_count, 3);
    EXPECT_EQ(m->pref_level, -2);
    for (CpuUsage *u : cpus) EXPECT_EQ(u->display_ref(), 2);

    // A copy holds its own reference on each usage; its table and count
    // stay its own.
    Machine_Allocation *copy = new Machine_Allocation();
    copy->get_ref("test");
    CvSwitchAdapter a;
    copy->getAdapterAllocation(a);
    *copy = *m;
    // The copy had one adapter allocation before the assignment and m had none, so a count of 1
    // shows that the table was not overwritten.
    EXPECT_EQ(copy->adapter_allocations.count(), 1ul);
    EXPECT_EQ(copy->display_ref(), 1);
    // Three holders now: the owner, m and the copy.
    EXPECT_EQ(cpus[0]->display_ref(), 3);
    EXPECT_EQ(adapters[0]->display_ref(), 3);

    struct Case {
        int num_tasks;
        // The cases run in turn on the same allocation, so the smallest task count must come last:
        // 8 and 5 tasks leave the five usages alone, and 1 task cuts them to one.
        size_t cpus_left;
    } const cases[] = {{8, 5}, {5, 5}, {1, 1}};
    for (const Case &c : cases) {
        m->num_tasks = c.num_tasks;
        m->scrubUsages();
        EXPECT_EQ(m->cpu_usages.size(), c.cpus_left) << c.num_tasks;
    }
    // The first usage survived the scrub and keeps its three holders. The other four lost the
    // reference of m but not that of the copy, which leaves 2.
    EXPECT_EQ(cpus[0]->display_ref(), 3);
    for (int i = 1; i < 5; ++i) EXPECT_EQ(cpus[size_t(i)]->display_ref(), 2) << i;
    EXPECT_EQ(copy->rel_ref("test"), 0);
    EXPECT_EQ(m->rel_ref("test"), 0);
    // Reaching 0 here proves that both allocations gave back what they held, since the owner's
    // reference is then the last one.
    for (CpuUsage *u : cpus) EXPECT_EQ(u->rel_ref("owner"), 0);
    EXPECT_EQ(adapters[0]->rel_ref("owner"), 0);
}

// The death test runs its block in a child process, so the abort does not end the test program,
// and the text is matched against what the child wrote to stderr.
TEST(Placement, AReleaseBelowZeroEndsTheProcess) {
    EXPECT_DEATH(
        {
            // A fresh allocation holds no reference: releasing it is one
            // release more than it was ever taken, and the object is
            // still alive when the count goes below zero.
            Machine_Allocation *m = new Machine_Allocation();
            m->rel_ref("never taken");
        },
        "released below zero");
}

TEST(Placement, TheAccumulatorWalksRunlistThenNonPreferredNodeByNode) {
    Accumulator empty(3);
    int calls = 0;
    // With no entries the callback is not called and the walk returns 0.
    EXPECT_EQ(empty.traverseMachineAllocations([&](Machine_Allocation *) { ++calls; }), 0);
    EXPECT_EQ(calls, 0);

    Accumulator acc(2);
    Machine_Allocation *a[4];
    for (int i = 0; i < 4; ++i) {
        a[i] = new Machine_Allocation();
        // The task count serves as a tag that shows in which order the walk reached the
        // allocations.
        a[i]->num_tasks = i;
        a[i]->get_ref("list");
    }
    // The lists are filled out of walk order on purpose: a[1] goes in before a[0], yet the run
    // list of node 0 must be visited before its non-preferred list, and both before node 1.
    acc.non_pref_list[0].insert_last(a[1]);
    acc.runlist[0].insert_last(a[0]);
    acc.runlist[1].insert_last(a[2]);
    acc.non_pref_list[1].insert_last(a[3]);
    // A slot is no part of the walk, so `seen` still holds just the four list entries.
    acc.slots[1] = slot(1, 1);
    std::vector<int> seen;
    acc.traverseMachineAllocations([&](Machine_Allocation *m) { seen.push_back(m->num_tasks); });
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
    // The destructor gives back the lists' references and frees the slots.
}

TEST(Placement, StepResourcesChangeTheRequirementsOfTheResourcesInScope) {
    CvMachine machine{string("m1")};
    machine.addResource(new CvResource(string("ConsumableMemory"), 1000));
    CvResource *mem = machine.getResource("ConsumableMemory");
    CvCluster cluster;
    cluster.resources().insert_last(new CvResource(string("Licenses"), 4));
    CvResource *lic = cluster.getResource("Licenses");
    lic->setKind(CvResource::KIND_CONSUMABLE);

    struct Case {
        const char *what;
        const char *name;
        int scope;
        bool all_kinds;
        int count;
        bool increase;
        // The change is the requested amount times the count, with its sign set by `increase`: 100
        // times 2 gives 200, 100 lowered once gives -100, and a count of 0 changes nothing.
        int64_t mem_req;
        int64_t lic_req;
    } const cases[] = {
        {"machine first", "ConsumableMemory", StepResources::SCOPE_MACHINE_THEN_CLUSTER, true, 2, true, 200,
         0},
        {"lowered", "ConsumableMemory", StepResources::SCOPE_MACHINE, true, 1, false, -100, 0},
        {"count 0", "ConsumableMemory", StepResources::SCOPE_MACHINE, true, 0, true, 0, 0},
        {"cluster after the machine", "Licenses", StepResources::SCOPE_MACHINE_THEN_CLUSTER, true, 3, true, 0,
         300},
        {"machine only misses the cluster's", "Licenses", StepResources::SCOPE_MACHINE, true, 3, true, 0, 0},
        {"another kind left alone", "Licenses", StepResources::SCOPE_CLUSTER, false, 3, true, 0, 0},
    };
    for (const Case &c : cases) {
        // Both resources are shared by the cases and the functor adds to what is there, so each
        // case starts from zero.
        mem->used().resetRequirement();
        lic->used().resetRequirement();
        CvResourceReq req{string(c.name), 100};
        // Without this state the functor would pass the requirement over, as the last block of the
        // test shows.
        req.set_state(CvResourceReq::REQ_UNRESOLVED);
        StepResources f("test", c.all_kinds, c.scope, &machine, &cluster, c.count, c.increase);
        // The functor answers true even where no resource in scope matched, so the result says
        // nothing about whether a requirement was changed.
        EXPECT_TRUE(f(&req)) << c.what;
        // The cast to a signed type lets a lowered requirement compare as -100.
        EXPECT_EQ(int64_t(mem->used().getAmountRequirement()), c.mem_req) << c.what;
        EXPECT_EQ(int64_t(lic->used().getAmountRequirement()), c.lic_req) << c.what;
    }
    // A requirement with nothing to resolve is passed over.
    CvResourceReq none{string("ConsumableMemory"), 100};
    mem->used().resetRequirement();
    StepResources f("test", true, StepResources::SCOPE_MACHINE, &machine, &cluster, 1, true);
    EXPECT_TRUE(f(&none));
    EXPECT_EQ(mem->used().getAmountRequirement(), 0u);
}

}  // namespace
