// Meta messages and allocation records on a memory stream: their bytes,
// their decoding (carried messages, the assign order's allocation, the
// dispatch time's sign, the aid's flags by peer version, bounds), and the
// cluster list that resolves decoded clusters to the daemon's own records;
// the library's records keep decoding beside the negotiator's types.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cm/multicluster/MetaResources.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/streams/CvMemStream.h"
#include "tests/support/cm_testutil.h"

namespace {

// Expected bytes, written as the XDR forms they stand for.
struct Bytes {
    std::string b;
    // Writes four bytes, highest first: 600 becomes 00 00 02 58. The value goes through an
    // unsigned type so that shifting a negative one is well defined; -5 becomes ff ff ff fb.
    Bytes &i(int32_t v) {
        const uint32_t u = static_cast<uint32_t>(v);
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((u >> s) & 0xff));
        return *this;
    }
    // Length word, the characters, then zero bytes up to a multiple of four. Padding by the size
    // of the whole buffer works because everything written before is already a multiple of four.
    // "S" takes 4 + 1 + 3 = 8 bytes, and an empty string just its length word.
    Bytes &s(const std::string &t) {
        i(static_cast<int32_t>(t.size()));
        b += t;
        while (b.size() % 4 != 0) b.push_back('\0');
        return *this;
    }
    // A list's fast header (locate, delete, update mode) and count.
    Bytes &list(int count) { return i(0).i(0).i(0).i(count); }
    // The key every message and allocation sends: the integer element 0.
    Bytes &key0() { return i(CV_INTEGER).i(0); }
};

std::string hex(const std::string &b) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    // A space after every fourth byte makes each group one XDR word, so a failed comparison shows
    // which word differs.
    for (size_t k = 0; k < b.size(); ++k) {
        if (k != 0 && k % 4 == 0) out += ' ';
        out += d[(static_cast<unsigned char>(b[k]) >> 4) & 0xf];
        out += d[static_cast<unsigned char>(b[k]) & 0xf];
    }
    return out;
}

// The length is passed explicitly because encoded data is full of zero bytes, at which a plain C
// string would end.
std::string bytes_of(CvMemStream &m) { return std::string(m.data(), m.size()); }

template <class T>
std::string encode(T &obj, int peer = 0) {
    CvMemStream m;
    // The peer version has to be set before the object is routed, since what is written can depend
    // on it, as with the scheduling aid's flags.
    m.set_peer_version(peer);
    m.encode();
    EXPECT_EQ(obj.routeFastPath(m), 1);
    return bytes_of(m);
}

// Returns the routing result instead of checking it, so that a test can expect a refusal (0) as
// well as a success (1).
template <class T>
int decode(T &obj, const std::string &b, int peer = 0) {
    CvMemStream m(b.data(), b.size());
    m.set_peer_version(peer);
    m.decode();
    return obj.routeFastPath(m);
}

class MetaMessages : public ::testing::Test {
  protected:
    // Runs once, ahead of the suite's first test. The decodes below depend on it to turn type
    // codes in the bytes into the negotiator's message objects.
    static void SetUpTestSuite() { register_meta_types(); }
};

TEST_F(MetaMessages, EnvelopeForAMaxSubStepOrderTravelsInTheListForm) {
    ContextList<MetaData> list(0, 0, true);
    MetaOrderForScheduling *env = new MetaOrderForScheduling();
    env->_step_id = "S";
    MetaOrderScheduleMaxSubStep *order = new MetaOrderScheduleMaxSubStep();
    order->_proposed_start_time_deltas.insert(0);
    order->_proposed_start_time_deltas.insert(600);
    env->setMetaData(order);
    list.insert_last(env);

    // Reads as list header with one entry, key, envelope code 162 with step id "S", then the
    // carried order: code 166, its empty step id, and the vector as its count 2, the word 5, and
    // the elements 0 and 600. The carried message has no key of its own.
    const std::string want = Bytes().list(1).key0().i(162).s("S").i(166).s("").i(2).i(5).i(0).i(600).b;
    const std::string got = encode(list);
    EXPECT_EQ(hex(got), hex(want));

    ContextList<MetaData> in(0, 0, true);
    ASSERT_EQ(decode(in, got), 1);
    ASSERT_EQ(in.count(), 1);
    ContextList<MetaData>::cursor_t c = nullptr;
    // The dynamic cast checks that decoding built the concrete message class from the code, not
    // just some MetaData.
    MetaOrderForScheduling *e = dynamic_cast<MetaOrderForScheduling *>(in.next(c));
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->_step_id.chars(), "S");
    EXPECT_EQ(e->target(), string("step S"));
    MetaOrderScheduleMaxSubStep *o = dynamic_cast<MetaOrderScheduleMaxSubStep *>(e->_meta_data);
    ASSERT_NE(o, nullptr);
    // The carried order was sent with an empty step id, which target() words as the dispatch
    // cycle; the envelope with the id "S" answers "step S".
    EXPECT_EQ(o->target(), string("[dispatch cycle]"));
    ASSERT_EQ(o->_proposed_start_time_deltas.size(), 2);
    EXPECT_EQ(o->_proposed_start_time_deltas[1], 600);
    EXPECT_TRUE(e->isOrder());
    EXPECT_FALSE(e->isResponse());
}

TEST_F(MetaMessages, ThreeEqualMessagesArriveAsThreeInOrder) {
    ContextList<MetaData> list(0, 0, true);
    for (int k = 0; k < 3; ++k) {
        MetaOrderStartStep *m = new MetaOrderStartStep();
        m->_step_id = "h.1.0";
        // The messages share their step id and their key, so the times 100, 101 and 102 are the
        // only way to tell them apart. A list that merged entries with equal keys would lose two
        // of them.
        m->_dispatch_time = 100 + k;
        list.insert_last(m);
    }
    ContextList<MetaData> in(0, 0, true);
    ASSERT_EQ(decode(in, encode(list)), 1);
    ASSERT_EQ(in.count(), 3);
    ContextList<MetaData>::cursor_t c = nullptr;
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(static_cast<MetaOrderStartStep *>(in.next(c))->_dispatch_time, 100 + k);
}

TEST_F(MetaMessages, DispatchTimeIsA32BitIntWithItsSign) {
    struct Case {
        int64_t time;
        // The value expected on the wire. Times that fit in 32 bits pass unchanged; 5000000000
        // exceeds 2147483647 and is held at that limit rather than wrapped, and the negative case
        // is held at the lower limit.
        int32_t wire;
    } cases[] = {{-5, -5},
                 {1766900000, 1766900000},
                 {INT64_C(5000000000), INT32_MAX},
                 {INT64_C(-5000000000), INT32_MIN}};
    for (const Case &k : cases) {
        MetaOrderStartStep out;
        out._step_id = "a.2.0";
        out._dispatch_time = k.time;
        const std::string b = encode(out);
        EXPECT_EQ(hex(b), hex(Bytes().s("a.2.0").i(k.wire).b)) << k.time;
        MetaOrderStartStep in;
        // Preset to a value no case uses, so a decode that left the field alone would be noticed.
        in._dispatch_time = 77;
        ASSERT_EQ(decode(in, b), 1);
        // Widening back to 64 bits must keep the sign: -5 arrives as -5, not as 4294967291.
        EXPECT_EQ(in._dispatch_time, static_cast<int64_t>(k.wire));
    }
}

TEST_F(MetaMessages, AidFlagsTravelOnlyAbovePeerVersion180) {
    // The two versions on either side of the limit: at 180 the flags are left out, at 181 they are
    // the last word.
    for (int peer : {180, 181}) {
        MetaResponseSchedulingAid out;
        out._step_id = "b.3.0";
        out._resource_consume_time_deltas.insert(30);
        out._resource_release_time_deltas.insert(90);
        out._resource_release_time_deltas.insert(120);
        out._flags = MetaResponseSchedulingAid::TOP_DOG_LIMIT_REACHED;
        Bytes want;
        // 12 bytes for the padded step id, 12 for the vector with one element and 16 for the one
        // with two make 40 bytes. The flags word at version 181 makes it 44.
        want.s("b.3.0").i(1).i(5).i(30).i(2).i(5).i(90).i(120);
        if (peer > 180) want.i(1);
        const std::string b = encode(out, peer);
        EXPECT_EQ(hex(b), hex(want.b)) << peer;

        MetaResponseSchedulingAid in;
        in._resource_release_time_deltas.insert(7);  // emptied before reading
        ASSERT_EQ(decode(in, b, peer), 1);
        // An old peer's record decodes whole without the flags, which then read as 0 even though
        // the sender had the flag set.
        EXPECT_EQ(in._flags, peer > 180 ? 1 : 0) << peer;
        ASSERT_EQ(in._resource_release_time_deltas.size(), 2);
        EXPECT_EQ(in._resource_release_time_deltas[0], 90);
    }
}

TEST_F(MetaMessages, CarriedTypeCodes) {
    // 0: nothing carried, and what was carried before is let go.
    {
        MetaResponseForScheduling in;
        // Something must be carried beforehand, or a decode that ignored code 0 would pass as
        // well.
        in.setMetaData(new MetaResponseSynchronize());
        ASSERT_EQ(decode(in, Bytes().s("c.1.0").i(0).b), 1);
        EXPECT_EQ(in._meta_data, nullptr);

        MetaResponseForScheduling empty;
        empty._step_id = "c.1.0";
        // Encoding an envelope that carries nothing writes the same single 0 after the step id, so
        // the two directions agree.
        EXPECT_EQ(hex(encode(empty)), hex(Bytes().s("c.1.0").i(0).b));
    }
    // A code that names no message (159 is no type at all, 156 an
    // allocation record) fails the envelope, and with it its list, naming
    // the code.
    for (int code : {159, 156}) {
        cmtest::LogCapture log(D_ALWAYS, true);
        // The list claims two entries. The first, code 167, is well formed; the second is an
        // envelope, code 171, carrying the bad code. Two more words follow, so the bytes do not
        // simply end at the code that is refused.
        const std::string b =
            Bytes().list(2).key0().i(167).s("").key0().i(171).s("d.1.0").i(code).i(0).i(0).b;
        ContextList<MetaData> in(0, 0, true);
        EXPECT_EQ(decode(in, b), 0) << code;
        EXPECT_EQ(log.count("the carried message type " + std::to_string(code) + " is no meta message"), 1)
            << code;
    }
}

TEST_F(MetaMessages, AssignOrderAlwaysCarriesAnAllocation) {
    MetaOrderAssignResources out;
    out._step_id = "e.1.0";
    const std::string b = encode(out);
    EXPECT_EQ(hex(b), hex(Bytes().s("e.1.0").i(0).i(0).list(0).b));
    // No allocation was set on this order. Encoding created an empty one, seen in the bytes as two
    // zero deltas and a list of no groups, and left it on the message.
    ASSERT_NE(out._meta_resource_allocation, nullptr);

    // A decode reads into a new allocation; the one held before is released
    // (a holder elsewhere keeps its own).
    MetaResourceAllocation *held = new MetaResourceAllocation();
    // This reference keeps the old allocation alive through the decode. Its address can then not
    // be reused for the new allocation, which makes the pointer comparison below meaningful.
    held->get_ref("test");
    MetaOrderAssignResources in;
    in.setAllocation(held);
    MetaResourceAllocation *offer = new MetaResourceAllocation();
    offer->_start_time_delta = 600;
    offer->_index_start_time_delta = 300;
    offer->_cluster_name = "east";
    TaskNodeAllocation *g = new TaskNodeAllocation();
    g->_node_count = 2;
    g->_tasks_per_node = 4;
    g->_node_set_id = 4;
    offer->_task_allocations.insert_last(g);
    MetaOrderAssignResources full;
    full._step_id = "e.1.0";
    full.setAllocation(offer);  // the order's reference is the only one
    const std::string fb = encode(full);
    // Only the two deltas and the list of groups are sent; the cluster name "east" appears nowhere
    // in the bytes, so a receiver has to fill it in from elsewhere.
    EXPECT_EQ(hex(fb), hex(Bytes().s("e.1.0").i(600).i(300).list(1).key0().i(157).i(2).i(4).i(4).b));
    ASSERT_EQ(decode(in, fb), 1);
    ASSERT_NE(in._meta_resource_allocation, held);
    // Back to the test's own reference: the message gave up its hold when the decode installed the
    // new allocation.
    EXPECT_EQ(held->display_ref(), 1);
    held->rel_ref("test");
    MetaResourceAllocation *got = in._meta_resource_allocation;
    EXPECT_EQ(got->_start_time_delta, 600);
    EXPECT_TRUE(got->_cluster_name.empty());
    EXPECT_EQ(got->computeTotalTasks(), 8);
}

TEST_F(MetaMessages, MaxSubStepOffersAndTheDecodeEmptiesTheGroupsFirst) {
    MetaResponseMaxSubStep out;
    out._step_id = "f.1.0";
    // The two allocations differ in their deltas, 0 and 60, and in their node counts, 1 and 2, so
    // a mix-up of order or content shows in the bytes.
    for (int k = 0; k < 2; ++k) {
        MetaResourceAllocation *a = new MetaResourceAllocation();
        a->_start_time_delta = 60 * k;
        a->_index_start_time_delta = 60 * k;
        TaskNodeAllocation *g = new TaskNodeAllocation();
        g->_node_count = k + 1;
        g->_tasks_per_node = 2;
        g->_node_set_id = 2;
        a->_task_allocations.insert_last(g);
        out._max_sub_steps.insert_last(a);
    }
    const std::string b = encode(out);
    // Lists nest: each allocation, code 158, writes its two deltas and then a complete list header
    // of its own before its group, code 157, with node count, tasks per node and set id.
    EXPECT_EQ(hex(b), hex(Bytes()
                              .s("f.1.0")
                              .list(2)
                              .key0()
                              .i(158)
                              .i(0)
                              .i(0)
                              .list(1)
                              .key0()
                              .i(157)
                              .i(1)
                              .i(2)
                              .i(2)
                              .key0()
                              .i(158)
                              .i(60)
                              .i(60)
                              .list(1)
                              .key0()
                              .i(157)
                              .i(2)
                              .i(2)
                              .i(2)
                              .b));
    MetaResponseMaxSubStep in;
    ASSERT_EQ(decode(in, b), 1);
    ASSERT_EQ(in._max_sub_steps.count(), 2);
    ContextList<MetaResourceAllocation>::cursor_t c = nullptr;
    in._max_sub_steps.next(c);
    MetaResourceAllocation *second = in._max_sub_steps.next(c);
    EXPECT_EQ(second->getNodeCount(), 2);

    // Into an allocation that already holds groups: only the sent ones stay.
    MetaResourceAllocation again;
    again._task_allocations.insert_last(new TaskNodeAllocation());
    again._task_allocations.insert_last(new TaskNodeAllocation());
    ASSERT_EQ(decode(again, Bytes().i(5).i(5).list(1).key0().i(157).i(3).i(1).i(1).b), 1);
    // 1 and not 3: the two blank groups were dropped before the sent one was read. A list that
    // only appended would also report stale nodes in a reused allocation.
    EXPECT_EQ(again._task_allocations.count(), 1);
    EXPECT_EQ(again.getNodeCount(), 3);
}

TEST_F(MetaMessages, DecodingIsBoundedAndTheTaggedFormIsRefused) {
    // A vector that claims more elements than any peer may send.
    MetaOrderScheduleMaxSubStep v;
    // The count claims 2147483647 elements while a single one follows. The decode must fail, and
    // the check after it shows that nothing was stored or left half filled.
    EXPECT_EQ(decode(v, Bytes().s("g.1.0").i(0x7fffffff).i(5).i(1).b), 0);
    EXPECT_EQ(v._proposed_start_time_deltas.size(), 0);
    // A list count above the bound.
    ContextList<MetaData> l(0, 0, true);
    EXPECT_EQ(decode(l, Bytes().list(0x7fffffff).b), 0);
    EXPECT_EQ(l.count(), 0);
    // A cut record.
    MetaOrderSchedulingAid aid;
    // The bytes end after the step id, where the aid's further data should begin; the decode
    // reports failure rather than leaving defaults in place.
    EXPECT_EQ(decode(aid, Bytes().s("g.1.0").b), 0);

    // Messages and records never take the general form; all share key 0
    // and match nothing.
    CvMemStream m;
    m.encode();
    MetaOrderSynchronize sync;
    MetaResourceAllocation alloc;
    EXPECT_EQ(sync.encode(m), 0);
    EXPECT_EQ(alloc.encode(m), 0);
    // The refusal happens before anything is written, so a failed encode does not leave part of a
    // record in the stream.
    EXPECT_EQ(m.size(), 0u);
    Element *k = sync.key();
    EXPECT_EQ(k->to_int(), 0);
    // A message does not match even its own key. With key 0 shared by all messages, a match would
    // make unrelated messages look like the same record.
    EXPECT_EQ(sync.matches(k), 0);
    EXPECT_EQ(alloc.matches(k), 0);
    // key() returns an element the caller has to give back.
    k->deallocate();
}

// A cluster list with its lookup flag set yields the daemon's own records.
TEST_F(MetaMessages, DecodedClusterIsTheKnownRecord) {
    cmtest::TempDir dir("cm-metamsg");
    ASSERT_TRUE(
        cmtest::configureIn(dir.path, std::string(cmtest::kDefaultStanzas) +
                                          "east: type = cluster\n    local = true\n"
                                          "west: type = cluster\n    main_scale_across_cluster = true\n"));
    // find takes a reference under the tag "test", which the last line of this test releases. The
    // count read next includes it and serves as the baseline.
    CvMCluster *west = CvMClusterDirectory::find(string("west"), "test");
    ASSERT_NE(west, nullptr);
    const int refs = west->ref_count();

    // A separate object that shares only the name with the configured cluster, as a record coming
    // from another daemon would.
    CvMCluster *sent = new CvMCluster(string("west"));
    std::string b;
    {
        ContextList<CvMCluster> out(0, 1, true);
        out.insert_last(sent);
        b = encode(out);
    }
    sent->rel_ref("test");

    ContextList<CvMCluster> in(0, 1, true);
    ASSERT_EQ(decode(in, b), 1);
    ASSERT_EQ(in.count(), 1);
    ContextList<CvMCluster>::cursor_t c = nullptr;
    // Compared by address: the list holds the directory's record itself, not a copy with the same
    // name.
    EXPECT_EQ(in.next(c), west);
    // The list holds one reference for its entry, and clearList gives it back. Without it the
    // record could vanish while the list still points at it.
    EXPECT_EQ(west->ref_count(), refs + 1);
    in.clearList();
    EXPECT_EQ(west->ref_count(), refs);
    west->rel_ref("test");
}

}  // namespace

namespace {

// The negotiator's own types leave the library's records of other codes
// alone: a job that carries its cluster information decodes whole.
TEST_F(MetaMessages, JobClusterInformationStillDecodes) {
    // The fixture has already registered the negotiator's types at this point, so the job is
    // decoded with both sets of types known, which is the situation under test.
    Job out;
    ClusterInfo *ci = new ClusterInfo();
    ci->_requested_clusters.insert(string("west"));
    out.setClusterInfo(ci);
    CvMemStream m;
    m.encode();
    Element *e = &out;
    ASSERT_EQ(Element::route_encode(m, e), 1);
    const std::string b = bytes_of(m);
    CvMemStream r(b.data(), b.size());
    r.decode();
    // route_decode creates the object from the type in the stream and returns it through this
    // pointer; the test owns it and deletes it at the end.
    Element *got = nullptr;
    ASSERT_EQ(Element::route_decode(r, got), 1);
    Job *j = dynamic_cast<Job *>(got);
    ASSERT_NE(j, nullptr);
    ASSERT_NE(j->clusterInfo(), nullptr);
    // The requested cluster was inserted before the encode, so reading it back as the destination
    // shows that the nested record arrived with its content.
    EXPECT_STREQ(j->clusterInfo()->destination().chars(), "west");
    delete got;
}
}  // namespace
