// ContextList: wire forms byte for byte, update modes, ownership of the
// elements under the peer's delete flag, refusal of foreign element types,
// cut records, and a round trip through a real socket pair.
#include <sys/socket.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ContextList.h"
#include "contextlist_test_objects.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetRecordStream.h"

using namespace listtest;

namespace {

class ContextListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        register_types();
        baseline = live().load();
    }
    void TearDown() override {
        DirItem::clear_directory();
        EXPECT_EQ(baseline, live().load()) << "test objects leaked or freed twice";
    }
    int baseline = 0;
};

// The list's tagged frame around its codes: type 17, sub-type 17 ... 0.
Wire list_header(bool with_locate, int locate, int del, int mode) {
    Wire w;
    w.i(CV_CONTEXT).i(CV_CONTEXT);
    if (with_locate) w.i(5004).int_elem(locate);
    w.i(5003).int_elem(del).i(5002).int_elem(mode).i(5001);
    return w;
}

Wire list_end() {
    Wire w;
    w.str_elem(".end of context list.").i(0);
    return w;
}

struct FlagCase {
    const char *what;
    int peer;
    int locate_ov, delete_ov;
    int own_locate, own_delete;
    bool locate_sent;
    int locate_sent_value, delete_sent_value;
};

const FlagCase kFlagCases[] = {
    {"unknown peer, own flags 0", 0, 2, 2, 0, 0, true, 0, 0},
    {"peer 100, own flags 1", 100, 2, 2, 1, 1, true, 1, 1},
    {"peer 194, own flags mixed", 194, 2, 2, 1, 0, true, 1, 0},
    {"peer 99 gets no locate flag", 99, 2, 2, 1, 1, false, 0, 1},
    {"peer 1 is old", 1, 2, 2, 1, 1, false, 0, 1},
    {"overrides 0 replace own 1", 0, 0, 0, 1, 1, true, 0, 0},
    {"nonzero overrides travel as 1", 0, 5, -3, 0, 0, true, 1, 1},
};

TEST_F(ContextListTest, TaggedEmptyListHeaderByFlagsOverridesAndPeer) {
    for (const FlagCase &c : kFlagCases) {
        SCOPED_TRACE(c.what);
        ContextList<Item> l(c.own_delete, c.own_locate);
        CvMemStream s;
        setup(s, 1, c.peer, c.locate_ov, c.delete_ov);
        ASSERT_EQ(1, l.route(s));
        Wire want = list_header(c.locate_sent, c.locate_sent_value, c.delete_sent_value, 1).add(list_end());
        EXPECT_EQ(hex(want.bytes), hex(bytes_of(s)));
        EXPECT_EQ(c.locate_ov, s.locateElementsOverride()) << "encode restores the locate override";
        EXPECT_EQ(c.delete_ov, s.deleteElementsOverride());
    }
}

TEST_F(ContextListTest, FastEmptyListHeaderByFlagsOverridesAndPeer) {
    for (const FlagCase &c : kFlagCases) {
        SCOPED_TRACE(c.what);
        ContextList<Item> l(c.own_delete, c.own_locate);
        CvMemStream s;
        setup(s, 0, c.peer, c.locate_ov, c.delete_ov);
        ASSERT_EQ(1, l.routeFastPath(s));
        Wire want;
        if (c.locate_sent) want.i(c.locate_sent_value);
        want.i(c.delete_sent_value).i(0).i(0);
        EXPECT_EQ(hex(want.bytes), hex(bytes_of(s)));
        EXPECT_EQ(c.locate_ov, s.locateElementsOverride());
    }
}

// Elements with enableRoute() 0 are neither sent nor counted; each sent
// element is routed under its read lock.
TEST_F(ContextListTest, ElementsInBothFormsSkipThoseThatDoNotTravel) {
    ContextList<Item> l;
    Item *a = new Item("a", 1), *b = new Item("bb", 2), *c = new Item("ccccc", 3);
    b->travel = 0;
    l.insert_last(a);
    l.insert_last(b);
    l.insert_last(c);

    CvMemStream tagged;
    setup(tagged, 1, 100);
    ASSERT_EQ(1, l.route(tagged));
    Wire want = list_header(true, 0, 0, 1);
    want.str_elem("a").item(ITEM_TYPE, "a", 1).str_elem("ccccc").item(ITEM_TYPE, "ccccc", 3).add(list_end());
    EXPECT_EQ(hex(want.bytes), hex(bytes_of(tagged)));

    CvMemStream fast;
    setup(fast, 2, 100);
    ASSERT_EQ(1, l.routeFastPath(fast));
    Wire wf;
    wf.i(0).i(0).i(2).i(2);
    wf.str_elem("a").i(ITEM_TYPE).fast_item("a", 1).str_elem("ccccc").i(ITEM_TYPE).fast_item("ccccc", 3);
    EXPECT_EQ(hex(wf.bytes), hex(bytes_of(fast)));

    EXPECT_EQ(2, a->read_locks);
    EXPECT_EQ(2, a->unlocks);
    EXPECT_EQ(0, b->read_locks);
    EXPECT_EQ(2, c->read_locks);
}

// Lists inside the elements send their own locate flag (the encoder sets
// the override to 2 for its duration); the delete override reaches them.
TEST_F(ContextListTest, NestedListSendsOwnLocateFlagButTakesDeleteOverride) {
    ContextList<Group> outer(1, 1);
    Group *g = new Group("g");
    g->items.setLocateElements(1);
    g->items.setDeleteElements(1);
    g->items.insert_last(new Item("x", 7));
    outer.insert_last(g);

    CvMemStream s;
    setup(s, 1, 0, /*locate_ov*/ 0, /*delete_ov*/ 0);
    ASSERT_EQ(1, outer.route(s));
    Wire inner = list_header(true, 1, 0, 1);
    inner.str_elem("x").item(ITEM_TYPE, "x", 7).add(list_end());
    Wire group;
    group.i(CV_CONTEXT).i(GROUP_TYPE).i(SPEC_NAME).str_elem("g").i(SPEC_ITEMS).add(inner).i(0);
    Wire want = list_header(true, 0, 0, 1);
    want.str_elem("g").add(group).add(list_end());
    EXPECT_EQ(hex(want.bytes), hex(bytes_of(s)));
    EXPECT_EQ(0, s.locateElementsOverride());
}

// ---- update modes ------------------------------------------------------------

enum Form { TAGGED, FAST };

std::string encode_list(ContextList<Item> &l, Form f, int mode, int peer = 0, int delete_ov = 2) {
    CvMemStream s;
    setup(s, mode, peer, 2, delete_ov);
    EXPECT_EQ(1, f == TAGGED ? l.route(s) : l.routeFastPath(s));
    return bytes_of(s);
}

int decode_list(ContextList<Item> &l, Form f, const std::string &bytes, int peer = 0) {
    CvMemStream s(bytes.data(), bytes.size());
    s.set_peer_version(peer);
    s.setUpdateMode(1);
    return f == TAGGED ? l.route(s) : l.routeFastPath(s);
}

struct ModeCase {
    int mode;
    const char *names_after;
    bool old_b_kept;    // the receiver's own "b" is still in the list
    int b_value;        // its value after the decode
    int extra_objects;  // objects alive after the decode beyond the receiver's two
};

const ModeCase kModeCases[] = {
    {0, "b,c", false, 0, 0},     // replace: old a and b released (destroyed), b and c new
    {1, "a,b,c", true, 20, 1},   // merge: b decoded in place, c appended
    {2, "a,b", true, 20, 0},     // update matching: c read and destroyed
    {7, "a,b,b,c", true, 2, 2},  // other: no matching, everything appended
};

TEST_F(ContextListTest, UpdateModesInBothForms) {
    for (Form f : {TAGGED, FAST}) {
        for (const ModeCase &m : kModeCases) {
            SCOPED_TRACE(std::string(f == TAGGED ? "tagged" : "fast") + " mode " + std::to_string(m.mode));
            std::string bytes;
            {
                ContextList<Item> sender;
                sender.insert_last(new Item("b", 20));
                sender.insert_last(new Item("c", 30));
                bytes = encode_list(sender, f, m.mode);
            }
            const int before = live().load();
            ContextList<Item> receiver;
            Item *a = new Item("a", 1);
            Item *b = new Item("b", 2);
            receiver.insert_last(a);
            receiver.insert_last(b);
            ASSERT_EQ(1, decode_list(receiver, f, bytes));
            EXPECT_EQ(m.names_after, names(receiver));
            EXPECT_EQ(before + 2 + m.extra_objects, live().load());
            if (m.old_b_kept) {
                // Merged in place: same object, same place, same count.
                ContextList<Item>::cursor_t c = nullptr;
                receiver.next(c);
                EXPECT_EQ(b, receiver.next(c));
                EXPECT_EQ(m.b_value, b->value);
                EXPECT_EQ(1, b->refs());
                EXPECT_EQ(1, a->value);
            }
        }
    }
}

// Mode 0 replaces the list before any element is read: with the peer's
// delete flag set, only elements nobody else holds are destroyed.
TEST_F(ContextListTest, PeerDeleteFlagNeverFreesSharedElements) {
    for (Form f : {TAGGED, FAST}) {
        SCOPED_TRACE(f == TAGGED ? "tagged" : "fast");
        ContextList<Item> sender;
        sender.setDeleteElements(1);
        const std::string bytes = encode_list(sender, f, 0);

        ContextList<Item> receiver;
        Item *shared = new Item("shared");
        shared->get_ref("another holder");
        Item *own = new Item("own");
        receiver.insert_last(shared);
        receiver.insert_last(own);
        const int before = live().load();
        ASSERT_EQ(1, decode_list(receiver, f, bytes));
        EXPECT_EQ(0, receiver.count());
        EXPECT_EQ(1, receiver.deleteElements());
        EXPECT_EQ(before - 1, live().load()) << "only the unshared element is destroyed";
        EXPECT_EQ(1, shared->refs());
        shared->rel_ref("another holder");
    }
}

// The same for objects located in the process's directory: the list takes
// its own reference, decodes into the directory's object, and a later
// replace with the delete flag set leaves the directory's object alive.
TEST_F(ContextListTest, LocatedDirectoryObjectsSurviveReplaceWithDeleteFlag) {
    for (Form f : {TAGGED, FAST}) {
        SCOPED_TRACE(f == TAGGED ? "tagged" : "fast");
        DirItem *d1 = DirItem::add("d1", 1);

        std::string merge, replace;
        {
            ContextList<DirItem> sender(1, 1);
            sender.insert_last(new DirItem("d1", 11));
            sender.insert_last(new DirItem("fresh", 5));
            CvMemStream s;
            setup(s, 1);
            ASSERT_EQ(1, f == TAGGED ? sender.route(s) : sender.routeFastPath(s));
            merge = bytes_of(s);
            sender.clearList();
            CvMemStream r;
            setup(r, 0);
            ASSERT_EQ(1, f == TAGGED ? sender.route(r) : sender.routeFastPath(r));
            replace = bytes_of(r);
        }
        ContextList<DirItem> receiver(0, 1);
        {
            CvMemStream s(merge.data(), merge.size());
            ASSERT_EQ(1, f == TAGGED ? receiver.route(s) : receiver.routeFastPath(s));
        }
        ASSERT_EQ("d1,fresh", names(receiver));
        ContextList<DirItem>::cursor_t c = nullptr;
        EXPECT_EQ(d1, receiver.next(c)) << "the directory's own object joins the list";
        EXPECT_EQ(11, d1->value) << "and takes the peer's data";
        EXPECT_EQ(2, d1->refs()) << "directory and list; the lookup's reference was dropped";
        EXPECT_EQ(1, receiver.deleteElements());
        {
            CvMemStream s(replace.data(), replace.size());
            ASSERT_EQ(1, f == TAGGED ? receiver.route(s) : receiver.routeFastPath(s));
        }
        EXPECT_EQ(0, receiver.count());
        EXPECT_EQ(1, d1->refs()) << "the directory's object lives on";
        DirItem::clear_directory();
    }
}

// A list that counts no references destroys on clear only elements nobody
// counts a reference on.
TEST_F(ContextListTest, NonReferencingListDestroysOnlyUncountedElements) {
    ContextList<Item> sender(1, 0);
    const std::string bytes = encode_list(sender, TAGGED, 0);

    ContextList<Item> receiver(0, 0, false);
    Item *mine = new Item("mine");
    Item *held = new Item("held");
    held->get_ref("holder");
    receiver.insert_last(mine);
    receiver.insert_last(held);
    EXPECT_EQ(0, mine->refs());
    const int before = live().load();
    ASSERT_EQ(1, decode_list(receiver, TAGGED, bytes));
    EXPECT_EQ(0, receiver.count());
    EXPECT_EQ(before - 1, live().load());
    EXPECT_EQ(1, held->refs());
    held->rel_ref("holder");
}

TEST_F(ContextListTest, ReferencesFollowMembership) {
    ContextList<Item> l;
    Item *e = new Item("e");
    e->get_ref("test");
    ContextList<Item>::cursor_t c = nullptr;
    l.insert_last(e, c);
    EXPECT_EQ(2, e->refs());
    EXPECT_EQ(e, c->element);
    EXPECT_EQ(1, l.delete_elem(e, c));
    EXPECT_EQ(1, e->refs());
    EXPECT_EQ(0, l.delete_elem(e, c));
    l.insert_last(e);
    l.setDeleteElements(1);
    EXPECT_EQ(0, l.setReferenceElements(false)) << "not while elements hold references";
    ContextList<Item>::cursor_t d = nullptr;
    l.destroy(d);
    EXPECT_EQ(1, e->refs()) << "destroy drops the reference whatever the delete flag says";
    EXPECT_EQ(1, l.setReferenceElements(false));
    e->rel_ref("test");
}

// ---- peer input ------------------------------------------------------------------

struct BadCase {
    const char *what;
    Form form;
    Wire body;  // after the header (tagged: after 5001; fast: after the count)
    int count;  // fast count
};

TEST_F(ContextListTest, ForeignAndUnknownElementTypesAreRefused) {
    const std::vector<BadCase> cases = {
        {"tagged: another class", TAGGED, Wire().str_elem("z").item(OTHER_TYPE, "z", 1).add(list_end()), 0},
        {"tagged: unknown type", TAGGED, Wire().str_elem("z").item(UNKNOWN_TYPE, "z", 1).add(list_end()), 0},
        {"tagged: value instead of object", TAGGED, Wire().str_elem("z").int_elem(4).add(list_end()), 0},
        {"tagged: object as key", TAGGED,
         Wire().item(ITEM_TYPE, "k", 1).item(ITEM_TYPE, "z", 1).add(list_end()), 0},
        {"tagged: matched key, other class", TAGGED,
         Wire().str_elem("a").item(OTHER_TYPE, "a", 1).add(list_end()), 0},
        {"fast: another class", FAST, Wire().str_elem("z").i(OTHER_TYPE).fast_item("z", 1), 1},
        {"fast: unknown type", FAST, Wire().str_elem("z").i(UNKNOWN_TYPE).fast_item("z", 1), 1},
        {"fast: matched key, other type", FAST, Wire().str_elem("a").i(OTHER_TYPE).fast_item("a", 1), 1},
        {"fast: object as key", FAST, Wire().item(ITEM_TYPE, "k", 1).i(ITEM_TYPE).fast_item("z", 1), 1},
        {"fast: huge count", FAST, Wire().str_elem("z").i(ITEM_TYPE).fast_item("z", 1), INT_MAX},
        {"fast: count past the bound", FAST, Wire(), ContextList<Item>::MAX_DECODE_COUNT + 1},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.what);
        Wire rec;
        if (c.form == TAGGED) {
            rec = list_header(true, 0, 0, 1);
        } else {
            rec.i(0).i(0).i(1).i(c.count);
        }
        rec.add(c.body);
        ContextList<Item> receiver;
        Item *a = new Item("a", 1);
        receiver.insert_last(a);
        const int before = live().load();
        EXPECT_EQ(0, decode_list(receiver, c.form, rec.bytes));
        EXPECT_EQ(before, live().load()) << "nothing made for the refused element is left";
        EXPECT_EQ("a", names(receiver));
        EXPECT_EQ(1, a->value);
        // The list is still usable.
        CvMemStream again;
        setup(again, 1);
        EXPECT_EQ(1, receiver.route(again));
    }
}

// Every cut of a valid record fails cleanly: answers 0, leaks nothing,
// leaves a valid list (elements appended before the cut keep their place).
TEST_F(ContextListTest, EveryCutRecordFailsCleanly) {
    for (Form f : {TAGGED, FAST}) {
        SCOPED_TRACE(f == TAGGED ? "tagged" : "fast");
        ContextList<Item> sender;
        sender.insert_last(new Item("a", 10));
        sender.insert_last(new Item("new1", 1));
        sender.insert_last(new Item("new2", 2));
        const std::string full = encode_list(sender, f, 1);
        for (size_t cut = 0; cut < full.size(); ++cut) {
            ContextList<Item> receiver;
            receiver.insert_last(new Item("a", 1));
            ASSERT_EQ(0, decode_list(receiver, f, full.substr(0, cut))) << "cut at " << cut;
            ASSERT_GE(receiver.count(), 1);
            ASSERT_LE(receiver.count(), 3);
            CvMemStream again;
            setup(again, 1);
            ASSERT_EQ(1, receiver.route(again));
        }
        ContextList<Item> receiver;
        receiver.insert_last(new Item("a", 1));
        EXPECT_EQ(1, decode_list(receiver, f, full));
        EXPECT_EQ("a,new1,new2", names(receiver));
    }
}

// An unknown code inside the list's frame is handed to insert(), which
// answers 1, so the decode goes on; fetch knows only 5003 and 5004.
TEST_F(ContextListTest, UnknownCodesAreDroppedAndFetchKnowsTheFlags) {
    Wire rec;
    rec.i(CV_CONTEXT).i(CV_CONTEXT).i(12345).int_elem(9).i(5004).int_elem(1).i(5003).int_elem(1);
    rec.i(5002).int_elem(1).i(5001).str_elem("q").item(ITEM_TYPE, "q", 4).add(list_end());
    ContextList<Item> l;
    EXPECT_EQ(1, decode_list(l, TAGGED, rec.bytes));
    EXPECT_EQ("q", names(l));
    EXPECT_EQ(1, l.locateElements());
    EXPECT_EQ(1, l.deleteElements());

    EXPECT_EQ(nullptr, l.fetch(CV_CONTEXT_LIST_ELEMENTS));
    EXPECT_EQ(nullptr, l.fetch(CV_CONTEXT_LIST_UPDATE_MODE));
    Element *d = l.fetch(CV_CONTEXT_LIST_DELETE);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(1, d->to_int());
    d->deallocate();
    EXPECT_EQ(1, l.insert(CV_CONTEXT_LIST_DELETE, Element::allocate_int(0)));
    EXPECT_EQ(0, l.deleteElements());
    EXPECT_EQ(1, l.insert(CV_STEP_ID, Element::allocate_int(3)));
}

// A list decoded inside an element leaves the mode of the list around it
// alone: the second group still merges after the first one's inner list
// arrived in mode 0.
TEST_F(ContextListTest, NestedListDoesNotChangeOuterMode) {
    Wire inner = list_header(true, 0, 0, 0);
    inner.str_elem("x").item(ITEM_TYPE, "x", 1).add(list_end());
    Wire g1;
    g1.i(CV_CONTEXT).i(GROUP_TYPE).i(SPEC_NAME).str_elem("g1").i(SPEC_ITEMS).add(inner).i(0);
    Wire g2;
    g2.i(CV_CONTEXT).i(GROUP_TYPE).i(SPEC_NAME).str_elem("g2").i(0);
    Wire rec = list_header(true, 0, 0, 1);
    rec.str_elem("g1").add(g1).str_elem("g2").add(g2).add(list_end());

    ContextList<Group> receiver;
    Group *old = new Group("g2");
    receiver.insert_last(old);
    CvMemStream s(rec.bytes.data(), rec.bytes.size());
    s.setUpdateMode(2);
    ASSERT_EQ(1, receiver.route(s));
    EXPECT_EQ(2, s.updateMode()) << "route gives the stream its mode back";
    EXPECT_EQ("g2,g1", names(receiver)) << "g2 merged into the existing object, g1 appended";
    ContextList<Group>::cursor_t c = nullptr;
    EXPECT_EQ(old, receiver.next(c));
    Group *g = receiver.next(c);
    ASSERT_NE(nullptr, g);
    EXPECT_EQ("x", names(g->items));
}

// ---- over a real socket pair ---------------------------------------------------

TEST_F(ContextListTest, RoundTripThroughSocketPair) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    NetRecordStream writer(new FileDesc(fds[0]), true);
    NetRecordStream reader(new FileDesc(fds[1]), true);

    ContextList<Group> sent(1, 0);
    for (int g = 0; g < 3; ++g) {
        Group *grp = new Group(("group" + std::to_string(g)).c_str());
        for (int k = 0; k <= g; ++k)
            grp->items.insert_last(new Item(("item" + std::to_string(k)).c_str(), g * 10 + k));
        sent.insert_last(grp);
    }
    for (Form f : {TAGGED, FAST}) {
        SCOPED_TRACE(f == TAGGED ? "tagged" : "fast");
        for (int peer : {0, 99, 194}) {
            writer.encode();
            setup(writer, 0, peer);
            ASSERT_EQ(1, f == TAGGED ? sent.route(writer) : sent.routeFastPath(writer));
            ASSERT_EQ(1, writer.endofrecord(true));

            ContextList<Group> got;
            reader.decode();
            reader.set_peer_version(peer);
            ASSERT_EQ(1, reader.skiprecord());
            ASSERT_EQ(1, f == TAGGED ? got.route(reader) : got.routeFastPath(reader));
            EXPECT_EQ("group0,group1,group2", names(got));
            EXPECT_EQ(1, got.deleteElements());
            ContextList<Group>::cursor_t c = nullptr;
            int g = 0;
            for (Group *grp = got.next(c); grp != nullptr; grp = got.next(c), ++g) {
                ASSERT_EQ(g + 1, grp->items.count());
                ContextList<Item>::cursor_t ic = nullptr;
                int k = 0;
                for (Item *it = grp->items.next(ic); it != nullptr; it = grp->items.next(ic), ++k)
                    EXPECT_EQ(g * 10 + k, it->value);
                EXPECT_EQ(1, grp->display_ref());
            }
        }
    }
}

}  // namespace
