// AttributedList: wire forms byte for byte, update modes against the
// process's directory, the locate and allocate rules, find's wrap-around,
// reference counts of objects and attributes, and refusal of bad input.
#include <climits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/AttributedList.h"
#include "contextlist_test_objects.h"
#include "cvapi/streams/CvMemStream.h"

using namespace listtest;

namespace {

// Checks a list of object and attribute pairs by encoding it to a memory stream and decoding it
// again, in a tagged form (route) and a compact one (routeFastPath). Expected bytes are built by
// hand from small Wire helpers, while encode() and decode() carry messages between a sender and a
// receiver list. Mach and Clus stand in for object types that live in a process-wide directory,
// and Stat is the attribute. The fixture fills the machine directory before a test; afterwards it
// expects one reference on each machine and no surviving test objects, so lists must be gone by
// then.
enum { MACH_TYPE = 910, CLUS_TYPE = 911, STAT_TYPE = 912, SPEC_STATE = 990010 };

// A directory object type with both hooks, as the machine type has.
class Mach : public Item {
  public:
    Mach() {}
    explicit Mach(const char *n, int v = 0) : Item(n, v) {}
    int sub_type() const override { return MACH_TYPE; }

    // The map holds plain pointers; the reference that add() takes under the name "directory" is
    // what keeps the objects alive.
    static std::map<std::string, Mach *> &directory() {
        static std::map<std::string, Mach *> d;
        return d;
    }
    static Mach *find_dir(Element &key) {
        if (key.type() != CV_STRING) return nullptr;
        auto it = directory().find(static_cast<ElementString &>(key).value().chars());
        return it == directory().end() ? nullptr : it->second;
    }
    // Unlike allocate(), this takes a reference that the caller has to give back.
    static Mach *locate(Element &key) {
        Mach *m = find_dir(key);
        if (m != nullptr) m->get_ref("Mach::locate");
        return m;
    }
    // Finds or creates (the directory holds the new one); no reference for
    // the caller.
    static Mach *allocate(Element &key) {
        // A key that is not a string can neither be found nor created, so it yields null.
        Mach *m = find_dir(key);
        if (m != nullptr || key.type() != CV_STRING) return m;
        return add(static_cast<ElementString &>(key).value().chars());
    }
    // The new object starts with the directory's single reference. The name must not be in the
    // directory yet, since the assignment replaces an entry without releasing the object it
    // pointed to.
    static Mach *add(const char *name, int v = 0) {
        Mach *m = new Mach(name, v);
        m->get_ref("directory");
        directory()[name] = m;
        return m;
    }
    static void clear_directory() {
        for (auto &e : directory()) e.second->rel_ref("directory");
        directory().clear();
    }
};

// A directory object type with locate only, as the cluster type has.
class Clus : public Item {
  public:
    Clus() {}
    explicit Clus(const char *n) : Item(n) {}
    int sub_type() const override { return CLUS_TYPE; }
    // Takes a reference for the caller on a hit and never creates a cluster. The class has no
    // allocate(), which is what the cluster rule test relies on.
    static Clus *locate(Element &key) {
        auto it =
            dir().find(key.type() == CV_STRING ? static_cast<ElementString &>(key).value().chars() : "");
        if (it == dir().end()) return nullptr;
        it->second->get_ref("Clus::locate");
        return it->second;
    }
    static std::map<std::string, Clus *> &dir() {
        static std::map<std::string, Clus *> d;
        return d;
    }
};

// The attribute record of a pair.
class Stat : public Context {
  public:
    CV_FIELDS(Stat);
    // Attributes add themselves to the same live() counter that the fixture compares, so a leaked
    // or doubly freed one shows up in TearDown.
    Stat() { ++live(); }
    ~Stat() override { --live(); }
    int sub_type() const override { return STAT_TYPE; }
    // The compact form is the bare state, without type number or field tag; stat_elem() shows the
    // tagged form of the same attribute.
    int routeFastPath(CvStream &s) override { return s.route(state); }
    int state = 0;
};

CV_FIELD_TABLE(Stat, Context, CV_FIELD(Stat, state, SPEC_STATE, "State"))

typedef AttributedList<Mach, Stat> MachList;
typedef AttributedList<Clus, Stat> ClusList;

class AttributedListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        register_types();
        // The decoder meets type numbers in the stream and needs a registered allocator to turn
        // them into objects.
        context_factory().add_context_allocator(MACH_TYPE, []() -> Context * { return new Mach(); });
        context_factory().add_context_allocator(CLUS_TYPE, []() -> Context * { return new Clus(); });
        context_factory().add_context_allocator(STAT_TYPE, []() -> Context * { return new Stat(); });
        // Taken before the machines are added, so TearDown can compare against it only after it
        // has cleared the directory.
        baseline = live().load();
        m1 = Mach::add("m1", 1);
        m2 = Mach::add("m2", 2);
        m3 = Mach::add("m3", 3);
    }
    void TearDown() override {
        for (auto &e : Mach::directory())
            EXPECT_EQ(1, e.second->refs()) << e.first << ": references out of balance";
        Mach::clear_directory();
        EXPECT_EQ(baseline, live().load()) << "test objects leaked or freed twice";
    }
    int baseline = 0;
    Mach *m1, *m2, *m3;
};

// Builds the start of the tagged form: the optional locate flag under 2003, the update mode under
// 2002, and 2001, which opens the pairs. attr_header(true, 1, 2) thus carries flag 1 and mode 2. A
// test appends its pairs and then attr_end().
Wire attr_header(bool with_locate, int locate, int mode) {
    Wire w;
    w.i(CV_CONTEXT).i(CV_CONTEXT);
    if (with_locate) w.i(2003).int_elem(locate);
    w.i(2002).int_elem(mode).i(2001);
    return w;
}

// The marker string stands where the key of a next pair would be, which is how the end is told
// from another entry; the 0 then closes the record.
Wire attr_end() {
    Wire w;
    w.str_elem(".end of attributed list.").i(0);
    return w;
}

Wire stat_elem(int state) {
    Wire w;
    w.i(CV_CONTEXT).i(STAT_TYPE).i(SPEC_STATE).int_elem(state).i(0);
    return w;
}

// Given the object alone, the association makes its own Stat. The returned pointer is borrowed
// from the pair, so a test that needs it after the pair may be gone must take a reference first.
Stat *add_pair(MachList &l, Mach *m, int state) {
    MachList::AttributedAssociation *a = new MachList::AttributedAssociation(*m);
    a->attribute->state = state;
    l.getList().insert_last(a);
    return a->attribute;
}

// A null cursor starts at the first pair. The text keeps list order, for example "m1=10,m2=20", so
// comparing it checks order as well as content.
std::string pairs(MachList &l) {
    std::string out;
    MachList::cursor_t c = nullptr;
    for (MachList::AttributedAssociation *a = l.next(c); a != nullptr; a = l.next(c)) {
        if (!out.empty()) out += ",";
        out += std::string(a->object->name.chars()) + "=" + std::to_string(a->attribute->state);
    }
    return out;
}

// peer and locate_ov are set on the stream, own_locate on the list; sent and value say whether the
// locate flag is written and with which number.
struct HeaderCase {
    const char *what;
    int peer, locate_ov, own_locate;
    bool sent;
    int value;
};

// The stream's setting wins over the list's flag, except that 2 passes the list's own flag on.
// Other nonzero settings are reduced to 1, as 9 shows with an own flag of 0. Peer 99 gets no flag,
// while 100 and 0 do.
const HeaderCase kHeaderCases[] = {
    {"new peer, locate setting 0", 0, 0, 1, true, 0},
    {"locate setting 2 sends the list's own flag", 100, 2, 1, true, 1},
    {"own flag 0", 100, 2, 0, true, 0},
    {"setting 9 travels as 1", 0, 9, 0, true, 1},
    {"peer 99 gets no locate flag", 99, 2, 1, false, 0},
};

TEST_F(AttributedListTest, EmptyListHeadersInBothForms) {
    for (const HeaderCase &c : kHeaderCases) {
        SCOPED_TRACE(c.what);
        MachList l;
        l.setLocateElements(c.own_locate);
        CvMemStream t;
        setup(t, 1, c.peer, c.locate_ov);
        ASSERT_EQ(1, l.route(t));
        EXPECT_EQ(hex(attr_header(c.sent, c.value, 1).add(attr_end()).bytes), hex(bytes_of(t)));
        // Routing must leave the setting itself alone: a 9 is sent as 1 but still reads 9 on the
        // stream.
        EXPECT_EQ(c.locate_ov, t.locateElementsOverride());

        CvMemStream f;
        setup(f, 1, c.peer, c.locate_ov);
        ASSERT_EQ(1, l.routeFastPath(f));
        Wire wf;
        if (c.sent) wf.i(c.value);
        // After the optional flag the compact form has just the mode, 1, and the number of pairs,
        // 0, with no end marker.
        wf.i(1).i(0);
        EXPECT_EQ(hex(wf.bytes), hex(bytes_of(f)));
    }
}

TEST_F(AttributedListTest, NewListLocatesOnly) {
    MachList l;
    EXPECT_EQ(1, l.locateElements());
}

// Only objects whose enableRoute() answers exactly 1 travel; each pair is
// key, object, attribute.
TEST_F(AttributedListTest, PairsInBothForms) {
    MachList l;
    add_pair(l, m1, 5);
    add_pair(l, m2, 6);
    add_pair(l, m3, 7);
    // Nonzero but not 1, so a plain truth test would wrongly let m2 through.
    m2->travel = 2;

    CvMemStream t;
    setup(t, 1, 194);
    ASSERT_EQ(1, l.route(t));
    Wire want = attr_header(true, 1, 1);
    want.str_elem("m1").item(MACH_TYPE, "m1", 1).add(stat_elem(5));
    want.str_elem("m3").item(MACH_TYPE, "m3", 3).add(stat_elem(7)).add(attr_end());
    EXPECT_EQ(hex(want.bytes), hex(bytes_of(t)));

    CvMemStream f;
    setup(f, 2, 194);
    ASSERT_EQ(1, l.routeFastPath(f));
    Wire wf;
    // Flag 1, mode 2, then a count of 2: the count covers the pairs that travel, not the three in
    // the list, because the reader depends on it to know where to stop.
    wf.i(1).i(2).i(2);
    wf.str_elem("m1").i(MACH_TYPE).fast_item("m1", 1).i(5);
    wf.str_elem("m3").i(MACH_TYPE).fast_item("m3", 3).i(7);
    EXPECT_EQ(hex(wf.bytes), hex(bytes_of(f)));
    m2->travel = 1;
}

TEST_F(AttributedListTest, PairWithoutAttributeDoesNotTravel) {
    MachList l;
    // Passing null explicitly leaves the pair without an attribute, whereas the one-argument
    // constructor used by add_pair() creates one.
    l.getList().insert_last(new MachList::AttributedAssociation(*m1, nullptr));
    CvMemStream t;
    setup(t, 1);
    EXPECT_EQ(0, l.route(t));
    CvMemStream f;
    setup(f, 1);
    EXPECT_EQ(0, l.routeFastPath(f));
}

TEST_F(AttributedListTest, FindByIdentityWrapsAround) {
    Mach *extra[2] = {Mach::add("m4"), Mach::add("m5")};
    Mach *ms[5] = {m1, m2, m3, extra[0], extra[1]};
    MachList l;
    MachList::cursor_t c = nullptr;
    EXPECT_EQ(0, l.find(*m1, c));
    EXPECT_EQ(nullptr, c) << "an empty list leaves the cursor alone";
    for (Mach *m : ms) add_pair(l, m, 0);

    // The node of m3. Looking for m2 from here has to pass m4 and m5, wrap to m1 and stop at the
    // second node.
    MachList::cursor_t third = l.getList().first()->next->next;
    c = third;
    ASSERT_EQ(1, l.find(*m2, c));
    EXPECT_EQ(m2, c->element->object);
    EXPECT_EQ(l.getList().first()->next, c);

    c = nullptr;
    ASSERT_EQ(1, l.find(*m1, c));
    EXPECT_EQ(l.getList().first(), c);

    // Objects are matched by address, so an equal name does not help. The failed search goes all
    // the way round and leaves the cursor where it was.
    Mach stranger("m1");  // same key, another object
    c = third;
    EXPECT_EQ(0, l.find(stranger, c));
    EXPECT_EQ(third, c);
    c = l.getList().last();
    ASSERT_EQ(1, l.find(*m1, c));
    EXPECT_EQ(l.getList().first(), c);
}

// ---- update modes ---------------------------------------------------------------

enum Form { TAGGED, FAST };

// The mode is set on the stream, not on the list, and is written into the message for the
// receiver.
std::string encode(MachList &l, Form f, int mode, int peer = 0) {
    CvMemStream s;
    setup(s, mode, peer);
    EXPECT_EQ(1, f == TAGGED ? l.route(s) : l.routeFastPath(s));
    return bytes_of(s);
}

template <class L>
int decode(L &l, Form f, const std::string &b, int peer = 0) {
    CvMemStream s(b.data(), b.size());
    s.set_peer_version(peer);
    // The receiving stream starts at mode 1; the mode carried in the message takes its place,
    // which is why the same call serves to test modes 0 and 2.
    s.setUpdateMode(1);
    return f == TAGGED ? l.route(s) : l.routeFastPath(s);
}

struct ModeCase {
    int mode;
    const char *after;
    bool same_m1_status;
};

// The receiver starts with m1=1 and gets m1=10 and m2=20. Mode 0 replaces everything, so m1 has a
// new attribute; mode 1 updates m1 in place and adds m2; mode 2 updates m1 and passes over m2,
// which the list does not hold.
const ModeCase kModes[] = {
    {0, "m1=10,m2=20", false},
    {1, "m1=10,m2=20", true},
    {2, "m1=10", true},
};

TEST_F(AttributedListTest, UpdateModesAgainstTheDirectory) {
    for (Form f : {TAGGED, FAST}) {
        for (const ModeCase &m : kModes) {
            SCOPED_TRACE(std::string(f == TAGGED ? "tagged" : "fast") + " mode " + std::to_string(m.mode));
            std::string bytes;
            {
                // The sender's own objects of the same keys.
                Mach s1("m1", 11), s2("m2", 22);
                // The extra reference keeps the count of a stack object above zero when the list
                // lets go of it, so it is never deleted as if it came from new.
                s1.get_ref("stack");
                s2.get_ref("stack");
                MachList sender;
                add_pair(sender, &s1, 10);
                add_pair(sender, &s2, 20);
                bytes = encode(sender, f, m.mode);
                sender.clearList();
            }
            // The directory objects live through all six rounds, and a former round has
            // overwritten these values with those of the sender.
            m1->value = 1;
            m2->value = 2;
            MachList receiver;
            Stat *st1 = add_pair(receiver, m1, 1);
            // Keeps the old attribute alive when mode 0 drops its pair. Otherwise a new one could
            // be given the same address and the pointer comparison below would prove nothing.
            st1->get_ref("test");
            ASSERT_EQ(1, decode(receiver, f, bytes));
            EXPECT_EQ(m.after, pairs(receiver));
            MachList::cursor_t c = nullptr;
            MachList::AttributedAssociation *first = receiver.next(c);
            ASSERT_NE(nullptr, first);
            EXPECT_EQ(m1, first->object) << "pairs hold the directory's objects, never copies";
            EXPECT_EQ(m.same_m1_status, first->attribute == st1);
            // The sender's value has been read into the directory's own machine, although the
            // sender used a different object with that key.
            EXPECT_EQ(11, m1->value);
            EXPECT_EQ(m.mode == 2 ? 2 : 22, m2->value) << "mode 2 leaves objects outside the list alone";
            // One reference from the directory and one from the pair: the decoder has returned
            // whatever else it took while looking m1 up.
            EXPECT_EQ(2, m1->refs());
            st1->rel_ref("test");
        }
    }
}

// Mode 0 on the receiving side releases every pair before reading.
TEST_F(AttributedListTest, ReplaceReleasesPairs) {
    MachList sender;
    // An empty list sent in mode 0 carries no pairs, so the receiver ends up empty.
    const std::string bytes = encode(sender, TAGGED, 0);
    MachList receiver;
    add_pair(receiver, m1, 1);
    add_pair(receiver, m2, 2);
    EXPECT_EQ(2, m1->refs());
    ASSERT_EQ(1, decode(receiver, TAGGED, bytes));
    EXPECT_EQ(0, receiver.count());
    EXPECT_EQ(1, m1->refs());
}

TEST_F(AttributedListTest, LocateAllocateAndClusterRules) {
    // An entry for a machine the process does not know, then one it knows.
    Wire body;
    // The unknown machine comes first, so m1 keeping its old value shows that reading stopped at
    // the failure.
    body.str_elem("mx").item(MACH_TYPE, "mx", 9).add(stat_elem(9));
    body.str_elem("m1").item(MACH_TYPE, "m1", 8).add(stat_elem(8)).add(attr_end());

    {
        SCOPED_TRACE("locate-only: unknown machine fails, nothing after it read");
        MachList l;
        EXPECT_EQ(0, decode(l, TAGGED, attr_header(true, 1, 1).add(body).bytes));
        EXPECT_EQ("", pairs(l));
        // Still the 1 from SetUp, not the 8 in the message.
        EXPECT_EQ(1, m1->value);
        EXPECT_EQ(0u, Mach::directory().count("mx"));
    }
    {
        SCOPED_TRACE("locate 0: the machine is created through its type");
        MachList l;
        EXPECT_EQ(1, decode(l, TAGGED, attr_header(true, 0, 1).add(body).bytes));
        EXPECT_EQ("mx=9,m1=8", pairs(l));
        ASSERT_EQ(1u, Mach::directory().count("mx"));
        // The directory and the pair hold one reference each. Once the list is gone the
        // directory's remains, as TearDown expects.
        EXPECT_EQ(2, Mach::directory()["mx"]->refs());
    }
    {
        SCOPED_TRACE("a cluster list with locate 0 refuses clusters it does not hold");
        Clus *known = new Clus("c1");
        // Stands for the directory's own reference; the one that locate() adds goes to the pair.
        known->get_ref("dir");
        Clus::dir()["c1"] = known;
        Wire cb;
        cb.str_elem("c1").item(CLUS_TYPE, "c1", 0).add(stat_elem(1)).add(attr_end());
        ClusList l;
        // With flag 0 a missing pair calls for allocation, which this type lacks, so even c1 is
        // refused although the directory knows it. With flag 1 the same bytes go through locate()
        // and succeed.
        EXPECT_EQ(0, decode(l, TAGGED, attr_header(true, 0, 1).add(cb).bytes));
        ClusList l2;
        EXPECT_EQ(1, decode(l2, TAGGED, attr_header(true, 1, 1).add(cb).bytes));
        EXPECT_EQ(1, l2.count());
        l2.clearList();
        EXPECT_EQ(1, known->refs());
        // Emptied before the last reference goes, so the map never points to a deleted cluster.
        Clus::dir().clear();
        known->rel_ref("dir");
    }
}

// ---- peer input -------------------------------------------------------------

TEST_F(AttributedListTest, ForeignTypesAndCutRecordsFailCleanly) {
    struct Bad {
        const char *what;
        Form form;
        std::string bytes;
    };
    // In the mode 2 rows the key zz is not in the list, so its object is read into a temporary
    // just to get past it; a type that does not fit must fail there too. The last row announces
    // INT_MAX pairs and supplies none.
    std::vector<Bad> bad = {
        {"tagged: attribute of another class", TAGGED,
         attr_header(true, 1, 1)
             .str_elem("m1")
             .item(MACH_TYPE, "m1", 1)
             .item(ITEM_TYPE, "x", 1)
             .add(attr_end())
             .bytes},
        {"tagged: mode 2 temporary of another class", TAGGED,
         attr_header(true, 1, 2)
             .str_elem("zz")
             .item(OTHER_TYPE, "zz", 1)
             .add(stat_elem(1))
             .add(attr_end())
             .bytes},
        {"tagged: object key", TAGGED,
         attr_header(true, 1, 1).item(MACH_TYPE, "m1", 1).item(MACH_TYPE, "m1", 1).add(stat_elem(1)).bytes},
        {"fast: object type differs from the machine's", FAST,
         Wire().i(1).i(1).i(1).str_elem("m1").i(ITEM_TYPE).fast_item("m1", 1).i(1).bytes},
        {"fast: mode 2 temporary of an unknown type", FAST,
         Wire().i(1).i(2).i(1).str_elem("zz").i(UNKNOWN_TYPE).fast_item("zz", 1).i(1).bytes},
        {"fast: huge count", FAST, Wire().i(1).i(1).i(INT_MAX).bytes},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.what);
        const int before = live().load();
        {
            // The inner scope destroys the list before the objects are counted, so pairs it still
            // holds are not taken for leaks.
            MachList l;
            EXPECT_EQ(0, decode(l, b.form, b.bytes));
        }
        EXPECT_EQ(before, live().load());
    }

    for (Form f : {TAGGED, FAST}) {
        SCOPED_TRACE(f == TAGGED ? "cut tagged" : "cut fast");
        MachList sender;
        add_pair(sender, m1, 4);
        add_pair(sender, m2, 5);
        const std::string full = encode(sender, f, 0);
        // Tries each proper prefix, from no bytes at all to one byte short of the full message.
        for (size_t cut = 0; cut < full.size(); ++cut) {
            MachList l;
            add_pair(l, m3, 1);
            ASSERT_EQ(0, decode(l, f, full.substr(0, cut))) << "cut at " << cut;
            // After a failed read the list may have lost pairs, but it must still be whole enough
            // to be walked and encoded.
            CvMemStream again;
            setup(again, 1);
            ASSERT_EQ(1, l.route(again));
        }
        MachList l;
        // The uncut message succeeds, so the failures above come from the cut and not from the
        // content.
        EXPECT_EQ(1, decode(l, f, full));
        EXPECT_EQ("m1=4,m2=5", pairs(l));
    }
}

TEST_F(AttributedListTest, FetchInsertAndModeAcrossNesting) {
    MachList l;
    EXPECT_EQ(1, l.insert(CV_ATTRIBUTED_LIST_LOCATE, Element::allocate_int(0)));
    Element *e = l.fetch(CV_ATTRIBUTED_LIST_LOCATE);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(0, e->to_int());
    // The fetched element belongs to the caller, who has to give it back.
    e->deallocate();
    EXPECT_EQ(1, l.insert(CV_ATTRIBUTED_LIST_UPDATE_MODE, Element::allocate_int(5)));
    // The flag is still the 0 inserted above; inserting a mode has not disturbed it.
    EXPECT_EQ(0, l.locateElements());
    EXPECT_EQ(nullptr, l.fetch(CV_ATTRIBUTED_LIST_ELEMENTS));

    // route gives the stream's mode back; routeFastPath keeps the list's.
    MachList sender;
    const std::string t = encode(sender, TAGGED, 0);
    const std::string f = encode(sender, FAST, 0);
    CvMemStream st(t.data(), t.size());
    // Set to 2 while the message says 0, so the value found afterwards tells which of the two was
    // left on the stream.
    st.setUpdateMode(2);
    ASSERT_EQ(1, l.route(st));
    EXPECT_EQ(2, st.updateMode());
    CvMemStream sf(f.data(), f.size());
    sf.setUpdateMode(2);
    ASSERT_EQ(1, l.routeFastPath(sf));
    EXPECT_EQ(0, sf.updateMode());
}

// A shared attribute outlives a pair; the pair holds a reference on both.
TEST_F(AttributedListTest, AssociationsCountBothReferences) {
    Stat *shared = new Stat();
    // The test's own reference keeps the attribute alive after both lists are gone, so its count
    // can still be read.
    shared->get_ref("owner");
    {
        MachList a;
        AttributedSet<Mach, Stat> b;
        a.getList().insert_last(new MachList::AttributedAssociation(*m1, shared));
        b.getList().insert_last(new AttributedSet<Mach, Stat>::AttributedAssociation(*m1, shared));
        // The owner and one pair in each container make 3; for m1 the directory takes the owner's
        // place.
        EXPECT_EQ(3, shared->display_ref());
        EXPECT_EQ(3, m1->refs());
    }
    EXPECT_EQ(1, shared->display_ref());
    EXPECT_EQ(1, m1->refs());
    shared->rel_ref("owner");
}

}  // namespace
