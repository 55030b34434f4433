// The clusters of a scale-across step: the cluster attribute's stream form
// by route flag, its field access, the move of a machine to the front, the
// step's walkers, and the cluster list written to and read back from the
// job queue file's stream (clusters without a job map dropped).
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"

#include "cvapi/model/Status.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvMemStream.h"
#include "schedd/multicluster/StepClusters.h"
#include "schedd/store/LmJob.h"

namespace {

// The process's clusters, as a daemon's directory would hand them out.
std::map<std::string, CvMCluster *> &clusters() {
    // Built on the first call and kept for the whole process, so the clusters and their reference
    // counts carry over from one test to the next. Tests therefore compare a count with one read
    // beforehand, not with a fixed number.
    static std::map<std::string, CvMCluster *> d;
    return d;
}

CvMCluster *cluster(const char *name) {
    // A reference into the map: operator[] adds a null entry for a new name, and the assignment
    // below fills that same entry. Later calls with the name return the same object, which matters
    // because a step's list tells clusters apart by object.
    CvMCluster *&c = clusters()[name];
    if (!c) c = new CvMCluster(string(name));  // the directory's reference
    return c;
}

// Unlike cluster(), this adds nothing to the map: an unknown name gives null. On a hit the caller
// receives a reference taken under its own label.
CvMCluster *find_cluster(const string &name, const char *label) {
    auto it = clusters().find(name.chars());
    if (it == clusters().end()) return nullptr;
    it->second->get_ref(label);
    return it->second;
}

// The daemon's directory of clusters and its step class, for one test.
struct Directory {
    // The step allocator is saved in the initializer list, before the body overwrites it, so that
    // the destructor can put it back. The cluster lookup is not saved; it goes back to null.
    Directory() : saved(Step::_allocFcn) {
        CvMCluster::_locateFcn = find_cluster;
        Step::_allocFcn = LmStep::createLmStep;
    }
    ~Directory() {
        CvMCluster::_locateFcn = nullptr;
        Step::_allocFcn = saved;
    }
    Step *(*saved)();
};

// Scans the stream in whole four-byte words, so it finds a code only at an offset that is a
// multiple of four. A data word within the range would be taken for a code too, so the values a
// test stores must lie outside it, as 1700000000 does.
std::vector<int> codes_written(CvMemStream &ms) {
    // The attribute's own codes in its body, in order (ints in 41501..41506).
    std::vector<int> out;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(ms.data());
    // Adding to i, not subtracting from the unsigned size, keeps an empty stream from wrapping
    // around: with size 0 the test is 4 <= 0 and the loop never starts.
    for (size_t i = 0; i + 4 <= ms.size(); i += 4) {
        // Big-endian: the bytes 00 00 a2 1d give 41501. Reading through unsigned char keeps bytes
        // of 0x80 and above from turning negative in the sum.
        int v = (p[i] << 24) | (p[i + 1] << 16) | (p[i + 2] << 8) | p[i + 3];
        if (v >= 41501 && v <= 41506) out.push_back(v);
    }
    return out;
}

// The first two cases share a flag and differ only in the maps: codes 41503 and 41504 appear, at
// the end, only when the maps are set. The last two set the maps as well, yet one flag lets
// through 41502 alone and the other nothing. Writing nothing still counts as a successful encode.
TEST(ClusterAttributeTest, TheStreamFormFollowsTheRouteFlag) {
    struct Case {
        unsigned flag;
        bool maps;
        std::vector<int> codes;
    } cases[] = {
        {0x26000000u, true, {41501, 41502, 41505, 41506, 41503, 41504}},
        {0x26000000u, false, {41501, 41502, 41505, 41506}},
        {0x2100001fu, true, {41502}},
        {0x23000019u, true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.flag) + (c.maps ? " with maps" : ""));
        LmClusterAttribute a;
        a.state = Step::RUNNING;
        a.dispatchTime = 1700000000;
        if (c.maps) {
            a.setJobMap("jobmap", 6);
            a.setCredentialMap("cred", 4);
        }
        CvMemStream ms;
        ms.encode();
        ms.set_route_flag(c.flag);
        ASSERT_TRUE(a.encode(ms));
        EXPECT_EQ(codes_written(ms), c.codes);
    }
}

TEST(ClusterAttributeTest, ReadBackKeepsStateTimeAndBothMaps) {
    LmClusterAttribute a;
    a.state = Step::PENDING;
    a.dispatchTime = 1700000001;
    a.resourcesReceived = 1;
    a.setJobMap("abc", 3);
    // A map that is set but has no bytes. It must come back as a map of size 0 and not as a
    // missing one, which is why the pointer is checked before the size below.
    a.setCredentialMap("", 0);
    CvMemStream ms;
    ms.encode();
    ms.set_route_flag(0x26000000u);
    ASSERT_TRUE(Element::route_encode(ms, &a));
    ms.decode();
    LmClusterAttribute b;
    // The target already holds a nine-byte map, so the check for "abc" also shows that decoding
    // replaces the old bytes and their length.
    b.setJobMap("old bytes", 9);
    // A non-null pointer makes the decode fill b in place. The job queue file test below passes
    // null instead and gets a new object.
    Element *into = &b;
    ASSERT_TRUE(Element::route_decode(ms, into));
    EXPECT_EQ(b.state, Step::PENDING);
    EXPECT_EQ(b.dispatchTime, 1700000001);
    EXPECT_EQ(b.resourcesReceived, 1);
    ASSERT_TRUE(b.jobMap && b.credentialMap);
    EXPECT_EQ(std::string(b.jobMap->dptr, size_t(b.jobMap->dsize)), "abc");
    EXPECT_EQ(b.credentialMap->dsize, 0);
}

TEST(ClusterAttributeTest, FieldsByCode) {
    LmClusterAttribute a;
    // The state goes in under the step's code, CV_STEP_STATE, but is fetched below under the
    // attribute's own code, CV_CLUSTER_ATTR_STATE.
    EXPECT_EQ(a.insert(CV_STEP_STATE, Element::allocate_int(Step::RUNNING)), 1);
    EXPECT_EQ(a.insert(CV_CLUSTER_ATTR_DISPATCH_TIME, Element::allocate_int(-5)), 1);
    EXPECT_EQ(a.insert(CV_CLUSTER_ATTR_JOB_MAP, Element::allocate_int(7)), 1);  // stores nothing
    EXPECT_EQ(a.state, Step::RUNNING);
    EXPECT_EQ(a.dispatchTime, -5);
    EXPECT_FALSE(a.hasJobMap());
    // A fetched number is an element of its own that the caller frees. The machine set fetched
    // below is the member itself, so it must not be freed.
    Element *e = a.fetch(CV_CLUSTER_ATTR_STATE);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->to_int(), Step::RUNNING);
    Element::free_elem(e);
    EXPECT_EQ(a.fetch(CV_CLUSTER_ATTR_MACHINES), &a.machines);
    EXPECT_EQ(a.fetch(CV_CLUSTER_ATTR_JOB_MAP), nullptr);
    EXPECT_EQ(a.sub_type(), CV_CLUSTER_ATTRIBUTE);
}

TEST(ClusterAttributeTest, AMachineMovesToTheFrontWithItsStatus) {
    CvMachine *m[3];
    LmClusterAttribute a;
    for (int i = 0; i < 3; ++i) {
        m[i] = new CvMachine(string(("n" + std::to_string(i)).c_str()));
        // The test's own reference keeps each machine alive when the list is cleared, so that the
        // last line can still look at its count.
        m[i]->get_ref("test");
        typedef AttributedSet<CvMachine, Status>::AttributedAssociation Pair;
        Pair *p = new Pair(*m[i]);
        // The states 1, 2 and 3 mark the pairs, so the order of the states shows whether each
        // status travelled with its machine.
        p->attribute->state(i + 1);
        a.machines.getList().insert_last(p);
    }
    CvMachine stranger(string("x"));
    stranger.get_ref("test");
    EXPECT_FALSE(a.moveMachineToFront(&stranger));
    // n0 is already in front: the call succeeds and leaves n0 n1 n2. Moving n2 then gives n2 n0
    // n1, with the others keeping their order.
    EXPECT_TRUE(a.moveMachineToFront(m[0]));
    EXPECT_TRUE(a.moveMachineToFront(m[2]));
    std::vector<std::string> order;
    std::vector<int> states;
    AttributedSet<CvMachine, Status>::cursor_t c = nullptr;
    for (auto *p = a.machines.next(c); p != nullptr; p = a.machines.next(c)) {
        order.push_back(p->object->name().chars());
        states.push_back(p->attribute->state());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"n2", "n0", "n1"}));
    EXPECT_EQ(states, (std::vector<int>{3, 1, 2}));
    a.machines.clearList();
    // A result of 0 means the test held the last reference, so clearing the list gave back what
    // its pairs had taken.
    for (CvMachine *x : m) EXPECT_EQ(x->rel_ref("test"), 0);
}

// ---- the step's list --------------------------------------------------------------

LmStep *scale_across_step(const std::vector<std::pair<const char *, bool>> &with_map) {
    LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
    st->set_id("sa.1.0");
    // Without this flag the cluster list is not written to the job queue file, as the second case
    // of the queue file test shows.
    st->stepVars()->_flags |= LmStep::SCALE_ACROSS;
    for (auto &c : with_map) {
        LmClusterAttribute *a = st->addStepCluster(cluster(c.first));
        // Only the first two bytes of the name become the map, so "east" carries "ea", the value
        // looked for after reading back.
        if (c.second) a->setJobMap(c.first, 2);
        a->dispatchTime = 42;
    }
    return st;
}

std::vector<std::string> names(LmStep *st) {
    std::vector<std::string> out;
    LmStep::ClusterCursor c = nullptr;
    // The cursor is set by the first call and moved on by each next one; null ends the walk. The
    // names come out in the order the clusters were added.
    for (CvMCluster *m = st->firstStepCluster(c); m != nullptr; m = st->nextStepCluster(c))
        out.push_back(m->name().chars());
    return out;
}

TEST(StepClusterTest, WalkFindRemoveAndPrepare) {
    LmStep *st = scale_across_step({{"east", true}, {"west", false}, {"north", true}});
    EXPECT_EQ(names(st), (std::vector<std::string>{"east", "west", "north"}));
    LmStep::ClusterCursor c = nullptr;
    // A successful search leaves the cursor on the entry found, and clusterAttribute() reads the
    // attribute from there.
    ASSERT_NE(st->stepCluster(string("west"), c), nullptr);
    ASSERT_NE(st->clusterAttribute(c), nullptr);
    EXPECT_FALSE(st->clusterAttribute(c)->hasJobMap());
    EXPECT_EQ(st->stepCluster(string("south"), c), nullptr);
    // The states are set to RUNNING first, so that finding IDLE afterwards shows a real change.
    // The dispatch time likewise starts at 42 and must drop to 0.
    st->markClusterStates(Step::RUNNING);
    // Dropping the dispatch data leaves every cluster's step idle there.
    st->removeDispatchData();
    for (CvMCluster *m = st->firstStepCluster(c); m != nullptr; m = st->nextStepCluster(c)) {
        EXPECT_EQ(st->clusterAttribute(c)->state, Step::IDLE);
        EXPECT_EQ(st->clusterAttribute(c)->dispatchTime, 0);
    }
    int refs = cluster("west")->ref_count();
    // Drops the clusters without a job map: west goes and its entry's reference is given back.
    // East and north stay, so removing the dispatch data had left their job maps alone.
    st->prepareStepClusters();
    EXPECT_EQ(names(st), (std::vector<std::string>{"east", "north"}));
    EXPECT_EQ(cluster("west")->ref_count(), refs - 1);
    st->removeStepClusters({cluster("north")});
    EXPECT_EQ(names(st), std::vector<std::string>{"east"});
    st->removeAllStepClusters();
    EXPECT_TRUE(names(st).empty());
    // A step that never had a cluster added: the walk and the search both answer null.
    LmStep plain;
    EXPECT_EQ(plain.firstStepCluster(c), nullptr);
    EXPECT_EQ(plain.stepCluster(string("east"), c), nullptr);
    delete st;
}

TEST(StepClusterTest, TheJobQueueFileKeepsTheClustersThatHoldAJobMap) {
    Directory dir;
    struct Case {
        const char *what;
        unsigned flag;
        bool scale_across;
        std::vector<std::string> back;
    } cases[] = {
        {"job queue file", 0x26000000u, true, {"east", "north"}},
        {"not a scale-across step", 0x26000000u, false, {}},
        {"another stream", 0x23000019u, true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LmStep *st = scale_across_step({{"east", true}, {"west", false}, {"north", true}});
        // Cleared after the list is built, so the clusters are still in memory and the flag alone
        // keeps them from being written.
        if (!c.scale_across) st->stepVars()->_flags &= ~LmStep::SCALE_ACROSS;
        CvMemStream ms;
        ms.encode();
        // Set once, before encoding; the same stream, with the same flag, is then turned to
        // reading.
        ms.set_route_flag(c.flag);
        ASSERT_TRUE(Element::route_encode(ms, st));
        ms.decode();
        Element *back = nullptr;
        ASSERT_TRUE(Element::route_decode(ms, back));
        LmStep *read = dynamic_cast<LmStep *>(back);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(names(read), c.back);
        LmStep::ClusterCursor cur = nullptr;
        if (read->stepCluster(string("east"), cur)) {
            ASSERT_TRUE(read->clusterAttribute(cur)->hasJobMap());
            EXPECT_EQ(std::string(read->clusterAttribute(cur)->jobMap->dptr, 2), "ea");
            EXPECT_EQ(read->clusterAttribute(cur)->dispatchTime, 42);
        }
        delete read;
        delete st;
    }
}

TEST(StepClusterTest, EachClusterObjectOnceWithOnePairOfReferences) {
    CvMCluster *east = cluster("east"), *west = cluster("west"), *north = cluster("north");
    // Read before the step takes any reference, because earlier tests may have used the same
    // cluster objects.
    const int e0 = east->ref_count(), w0 = west->ref_count();
    LmStep st;
    LmStep::ClusterCursor c = nullptr;
    // Removing from a step without a list neither fails nor makes one.
    st.removeStepCluster(east);
    st.removeStepClusters({east, west});
    // The list is made by the first add, not by a removal.
    EXPECT_EQ(st._clusters, nullptr);
    LmClusterAttribute *a = st.addStepCluster(east);
    ASSERT_NE(st._clusters, nullptr);
    EXPECT_EQ(st.getStepClusters(), st._clusters);
    // The entry holds one reference on the cluster and one on the attribute.
    EXPECT_EQ(east->ref_count(), e0 + 1);
    EXPECT_EQ(a->display_ref(), 1);
    // Adding a cluster a second time returns the attribute it already has and takes no further
    // reference on either object.
    EXPECT_EQ(st.addStepCluster(east), a);
    EXPECT_EQ(east->ref_count(), e0 + 1);
    EXPECT_EQ(a->display_ref(), 1);
    // East is already listed and west comes twice, so four arguments make two new entries, in the
    // order of their first appearance.
    st.addStepClusters({west, east, north, west});
    EXPECT_EQ(names(&st), (std::vector<std::string>{"east", "west", "north"}));
    // A cluster object of the same name is another cluster.
    CvMCluster other(string("west"));
    st.removeStepCluster(&other);
    EXPECT_EQ(names(&st).size(), 3u);
    st.removeStepCluster(west);
    EXPECT_EQ(names(&st), (std::vector<std::string>{"east", "north"}));
    EXPECT_EQ(west->ref_count(), w0);
    st.removeAllStepClusters();
    EXPECT_EQ(east->ref_count(), e0);
    EXPECT_EQ(st.firstStepCluster(c), nullptr);
}

TEST(ClusterAttributeTest, KeyZeroReferenceTracesAndTheFreeingOrder) {
    CvMCluster *east = cluster("east");
    const int e0 = east->ref_count();
    struct Case {
        // The reference lines need both flags at once, while the "SA: Freeing" lines need only
        // D_TESSEL.
        dflags_t flags;
        bool traced;
    } cases[] = {{D_TESSEL, false}, {D_REFCOUNT, false}, {D_REFCOUNT | D_TESSEL, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        testutil::LogCapture log(c.flags, true);
        LmClusterAttribute *a = new LmClusterAttribute();
        Element *k = a->key();
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->to_int(), 0);
        Element::free_elem(k);
        a->mCluster(east);
        EXPECT_EQ(east->ref_count(), e0 + 1);
        // Set before the job map although it is freed after it, so the order checked below is not
        // simply the order of setting.
        a->setCredentialMap("cred", 4);
        a->setJobMap("job", 3);
        EXPECT_EQ(a->get_ref("holder"), 1);
        // The count reaches 0 and the attribute deletes itself, giving back its reference on the
        // cluster. Nothing may use it after this line.
        EXPECT_EQ(a->rel_ref("holder"), 0);  // deletes
        EXPECT_EQ(east->ref_count(), e0);
        EXPECT_EQ(log.count("+REF(CVCLUSTERATTRIBUTE): count incremented to 1, label holder."),
                  c.traced ? 1 : 0);
        EXPECT_EQ(log.count("-REF(CVCLUSTERATTRIBUTE): count decremented to 0, label holder."),
                  c.traced ? 1 : 0);
        std::vector<std::string> freed;
        for (const std::string &l : log.with("SA: Freeing ")) freed.push_back(l);
        if (c.flags & D_TESSEL) {
            ASSERT_EQ(freed.size(), 2u);
            EXPECT_NE(freed[0].find("job map"), std::string::npos);
            EXPECT_NE(freed[1].find("cred map"), std::string::npos);
        } else {
            EXPECT_TRUE(freed.empty());
        }
    }
}

}  // namespace
