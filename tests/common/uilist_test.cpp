// UiList and Set: walking, inserting and deleting with cursors, moving
// whole lists, and the ordered set without duplicates.
#include "common/UiList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Set.h"

namespace {

// Counted in its one written constructor and in its destructor. An implicit copy would go
// uncounted when made but counted when destroyed, leaving live too low, so the tests handle items
// by pointer only.
struct Item {
    static int live;
    char name;
    explicit Item(char n) : name(n) { ++live; }
    ~Item() { --live; }
};
int Item::live = 0;

// Used as a pointer to a link with next, previous and element. For next(), null is the position
// before the first link, so stepping from null yields the front element.
typedef UiList<Item>::cursor_t Cursor;

// Names front to back; checks the links agree back to front and with count.
std::string names(const UiList<Item> &l) {
    // back grows at its front, so both strings read front to back: for [a, b, c] it becomes "c",
    // "bc", "abc". A wrong previous link shows up even when the forward walk is right.
    std::string fwd, back;
    for (Cursor c = l.first(); c != nullptr; c = c->next) fwd += c->element->name;
    for (Cursor c = l.last(); c != nullptr; c = c->previous) back.insert(back.begin(), c->element->name);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
    // After a mismatch the caller still gets the forward string.
    EXPECT_EQ(fwd, back) << "next and previous links disagree";
    EXPECT_EQ(static_cast<int>(fwd.size()), l.count());
    EXPECT_EQ(l.first() == nullptr, l.last() == nullptr);
    if (l.first() != nullptr) {
        EXPECT_EQ(nullptr, l.first()->previous);
        EXPECT_EQ(nullptr, l.last()->next);
    }
    return fwd;
}

// A list of items a, b, c ... owned by the fixture.
class ListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // live is static and outlasts a single test, so a count left by an earlier failure is
        // cleared before the six items are made.
        Item::live = 0;
        for (char n = 'a'; n <= 'f'; ++n) items.push_back(new Item(n));
    }
    // Lists are locals of the test bodies and are gone by now. The fixture is the sole owner of
    // the items, so deleting each once must bring live back to 0.
    void TearDown() override {
        for (Item *i : items) delete i;
        EXPECT_EQ(0, Item::live);
    }
    // Unchecked index: n must lie in 'a'..'f', so 'c' gives items[2].
    Item *item(char n) { return items[static_cast<size_t>(n - 'a')]; }
    // insert_last without a cursor argument moves the list's own cursor to the new link, so after
    // a fill that cursor rests on the last one. An item may be named twice, as in "abcab": two
    // links then hold the same pointer.
    void fill(UiList<Item> &l, const char *which) {
        for (const char *p = which; *p; ++p) l.insert_last(item(*p));
    }
    std::vector<Item *> items;
};

TEST_F(ListTest, EmptyList) {
    UiList<Item> l;
    Cursor c = nullptr;
    EXPECT_EQ(nullptr, l.next(c));
    EXPECT_EQ(nullptr, c);
    EXPECT_EQ(nullptr, l.next());
    EXPECT_EQ(nullptr, l.delete_first());
    EXPECT_EQ(nullptr, l.delete_last());
    // A null cursor on an empty list leaves delete_next nothing to unlink; it must return without
    // touching the cursor.
    l.delete_next(c);
    EXPECT_EQ(nullptr, l.delete_elem(item('a'), c));
    EXPECT_EQ(nullptr, c);
    l.destroy();
    EXPECT_EQ(0, l.count());
    EXPECT_EQ(nullptr, l.get_cur());
    EXPECT_EQ("", names(l));
}

TEST_F(ListTest, WalkEndsWithNullAndTheCursorOnTheLastLink) {
    UiList<Item> l;
    fill(l, "abc");
    // fill left the own cursor on c's link; without this reset the first next() would already
    // return null.
    l.get_cur() = nullptr;
    std::string seen;
    for (Item *i = l.next(); i != nullptr; i = l.next()) seen += i->name;
    EXPECT_EQ("abc", seen);
    // A step past the end is repeatable: the cursor stays on the last link instead of falling back
    // to null, which would restart the walk at a.
    EXPECT_EQ(nullptr, l.next());
    EXPECT_EQ(l.last(), l.get_cur());
    // A caller's cursor walks independently of the list's own.
    Cursor mine = nullptr;
    EXPECT_EQ(item('a'), l.next(mine));
    EXPECT_EQ(l.last(), l.get_cur());
}

// Walk [a, b, c, d] with a cursor up to `walk_to`, delete at the cursor, and
// see what the next step gives.
TEST_F(ListTest, DeleteNextAtEveryPosition) {
    // Deletion moves the cursor back one link. Walked to 'b', it ends on a's link, so the next
    // step gives c; walked to 'a', there is no link before it and it becomes null, from which the
    // next step gives the new front, b.
    struct Case {
        char walk_to;
        std::string after;
        char then_next;  // 0: null
        bool cursor_null;
    } cases[] = {
        {'a', "bcd", 'b', true},
        {'b', "acd", 'c', false},
        {'c', "abd", 'd', false},
        {'d', "abc", 0, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string("delete ") + k.walk_to);
        UiList<Item> l;
        fill(l, "abcd");
        for (bool own : {false, true}) {
            // The first pass removed an element, so the second starts from a fresh list.
            if (own) {
                l.destroy();
                fill(l, "abcd");
            }
            Cursor local = nullptr;
            // A reference, so the same checks cover the caller's cursor and the list's own,
            // whichever overload did the deletion.
            Cursor &c = own ? l.get_cur() : local;
            c = nullptr;
            // walk_to is always one of a to d, so next(c) finds it before it could return null and
            // be dereferenced.
            while (l.next(c)->name != k.walk_to) {
            }
            if (own)
                l.delete_next();
            else
                l.delete_next(c);
            EXPECT_EQ(k.cursor_null, c == nullptr);
            EXPECT_EQ(k.after, names(l));
            Item *n = l.next(c);
            EXPECT_EQ(k.then_next == 0 ? nullptr : item(k.then_next), n);
        }
    }
}

TEST_F(ListTest, DeleteNextWithANullCursorDoesNothing) {
    UiList<Item> l;
    fill(l, "ab");
    Cursor c = nullptr;
    l.delete_next(c);
    EXPECT_EQ("ab", names(l));
}

TEST_F(ListTest, DeletingWhileWalkingVisitsEveryElementOnce) {
    UiList<Item> l;
    fill(l, "abcdef");
    std::string seen;
    Cursor c = nullptr;
    for (Item *i = l.next(c); i != nullptr; i = l.next(c)) {
        seen += i->name;
        // Relies on the cursor stepping back. Deleting a and b leaves it null, and next gives c;
        // deleting d puts it back on c, and next gives e. A cursor moved forward instead would
        // skip an element.
        if (i->name != 'c' && i->name != 'e') l.delete_next(c);
    }
    EXPECT_EQ("abcdef", seen);
    EXPECT_EQ("ce", names(l));
}

TEST_F(ListTest, DeleteElem) {
    UiList<Item> l;
    fill(l, "abcab");
    Cursor c = nullptr;
    EXPECT_EQ(nullptr, l.delete_elem(item('f'), c));
    EXPECT_EQ("abcab", names(l));
    EXPECT_EQ(l.last(), c);  // the walk ended on the last link
    // The cursor stands on the last link, itself a b, yet the first b goes: the search starts at
    // the front, not at the cursor.
    EXPECT_EQ(item('b'), l.delete_elem(item('b'), c));
    EXPECT_EQ("acab", names(l));  // only the first occurrence
    // The cursor was left on the a before the removed link, so the walk resumes at c.
    EXPECT_EQ(item('c'), l.next(c));
    // Without a cursor argument the list's own is used; the match is the front link, so it ends up
    // null.
    EXPECT_EQ(item('a'), l.delete_elem(item('a')));
    EXPECT_EQ("cab", names(l));
    EXPECT_EQ(nullptr, l.get_cur());
    EXPECT_EQ(item('b'), l.delete_elem(item('b')));
    EXPECT_EQ("ca", names(l));
    EXPECT_EQ(Item::live, 6);  // elements are never freed
}

TEST_F(ListTest, Inserting) {
    // A null cursor appends here, though for next() it means before the front: zero steps turn
    // "abc" into "abcf". One step puts the cursor on a, and f lands before it, giving "fabc".
    struct Case {
        const char *start;
        int steps;  // next() steps before inserting (0: null cursor)
        const char *after;
    } cases[] = {
        {"", 0, "f"}, {"abc", 0, "abcf"}, {"abc", 1, "fabc"}, {"abc", 2, "afbc"}, {"abc", 3, "abfc"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.start) + " after steps " + std::to_string(k.steps));
        UiList<Item> l;
        fill(l, k.start);
        Cursor c = nullptr;
        for (int i = 0; i < k.steps; ++i) l.next(c);
        l.insert_before(item('f'), c);
        EXPECT_EQ(k.after, names(l));
        // ASSERT, so that a null cursor ends the test before the dereference below.
        ASSERT_NE(nullptr, c);
        EXPECT_EQ(item('f'), c->element);  // the cursor is on the new link
    }
    UiList<Item> l;
    Cursor c = nullptr;
    l.insert_last(item('b'), c);
    EXPECT_EQ(item('b'), c->element);
    // The cursor passed in does not choose the place; it only receives the new link. It stood on
    // b, and a still goes to the front.
    l.insert_first(item('a'), c);
    EXPECT_EQ(item('a'), c->element);
    l.insert_last(item('c'));
    EXPECT_EQ(item('c'), l.get_cur()->element);
    l.insert_first(item('d'));
    EXPECT_EQ(item('d'), l.get_cur()->element);
    EXPECT_EQ("dabc", names(l));
}

TEST_F(ListTest, DeleteAtTheEnds) {
    UiList<Item> l;
    fill(l, "abc");
    EXPECT_EQ(item('a'), l.delete_first());
    EXPECT_EQ(item('c'), l.delete_last());
    EXPECT_EQ("b", names(l));
    // The only link left is both first and last, so both ends must become null; names() checks
    // that they agree.
    EXPECT_EQ(item('b'), l.delete_last());
    EXPECT_EQ("", names(l));
    EXPECT_EQ(nullptr, l.delete_first());
}

TEST_F(ListTest, TheListsOwnCursorStaysValidWhenItsLinkIsDeletedAtAnEnd) {
    UiList<Item> l;
    fill(l, "abc");
    l.get_cur() = nullptr;
    l.next();
    // These calls take no cursor, so the list has to repair its own: a deleted front link leaves
    // it null, a deleted last link leaves it on the new last one.
    l.delete_first();  // the cursor rested on a's link
    EXPECT_EQ(nullptr, l.get_cur());
    EXPECT_EQ(item('b'), l.next());
    while (l.next() != nullptr) {
    }
    l.delete_last();  // the cursor rested on c's link
    EXPECT_EQ(l.last(), l.get_cur());
    EXPECT_EQ(nullptr, l.next());
    EXPECT_EQ("b", names(l));
}

TEST_F(ListTest, DestroyFreesLinksNotElements) {
    {
        UiList<Item> l;
        fill(l, "abcdef");
        Cursor c = l.first();
        // Both the cursor passed in and the list's own would point at freed links, so destroy
        // resets the two of them.
        l.destroy(c);
        EXPECT_EQ(nullptr, c);
        EXPECT_EQ(nullptr, l.get_cur());
        EXPECT_EQ("", names(l));
        fill(l, "ab");  // the destructor frees these links
    }
    EXPECT_EQ(6, Item::live);
}

TEST_F(ListTest, Transfer) {
    UiList<Item> from, to;
    fill(from, "abc");
    fill(to, "de");
    from.get_cur() = nullptr;
    from.next();
    from.next();
    Cursor was = from.get_cur();
    // The target's old d and e are dropped, not kept in front. The links themselves move over, so
    // the cursor taken on b's link is still good in the new list and steps on to c.
    to.transfer(from);
    EXPECT_EQ("abc", names(to));
    EXPECT_EQ("", names(from));
    EXPECT_EQ(nullptr, from.get_cur());
    EXPECT_EQ(was, to.get_cur());  // the cursor's value travels
    EXPECT_EQ(item('c'), to.next());
    // Transferring onto itself must not clear the list before taking its links.
    to.transfer(to);
    EXPECT_EQ("abc", names(to));
}

TEST_F(ListTest, AppendingAWholeList) {
    UiList<Item> l, other, empty;
    fill(l, "ab");
    fill(other, "cde");
    Cursor mine = nullptr;
    l.next(mine);
    l.insert_last(other);
    EXPECT_EQ("abcde", names(l));
    EXPECT_EQ("", names(other));
    EXPECT_EQ(nullptr, other.get_cur());
    EXPECT_EQ(item('a'), mine->element);  // no cursor of this list moved
    l.insert_last(empty);
    EXPECT_EQ("abcde", names(l));
    // Appending to an empty list must set its first link as well as its last. The emptied source
    // can be filled again, as the next step does.
    empty.insert_last(l);
    EXPECT_EQ("abcde", names(empty));
    EXPECT_EQ("", names(l));
    fill(l, "f");
    l.insert_last(empty);
    EXPECT_EQ("fabcde", names(l));
}

// ---- Set --------------------------------------------------------------------

TEST(SetTest, AscendingWithoutDuplicates) {
    struct Case {
        std::vector<int> inserts;
        std::vector<bool> results;
        std::vector<int> after;
    } cases[] = {
        {{5, 1, 5, 3, 9, 1}, {true, true, false, true, true, false}, {1, 3, 5, 9}},
        {{1, 2, 3}, {true, true, true}, {1, 2, 3}},
        {{3, 2, 1}, {true, true, true}, {1, 2, 3}},
        {{-4, -4, -4}, {true, false, false}, {-4}},
        {{}, {}, {}},
    };
    for (const Case &k : cases) {
        // Filled completely before the first insert: growing the vector later could move the ints
        // and leave the set with dangling pointers.
        std::vector<int> storage(k.inserts);  // the set points into it
        Set<int> s;
        for (size_t i = 0; i < storage.size(); ++i)
            EXPECT_EQ(static_cast<bool>(k.results[i]), s.insert(&storage[i])) << i;
        std::vector<int> got;
        UiList<int>::cursor_t c = nullptr;
        for (int *v = s.next(c); v != nullptr; v = s.next(c)) got.push_back(*v);
        EXPECT_EQ(k.after, got);
        EXPECT_EQ(static_cast<int>(k.after.size()), s.count());
    }
}

TEST(SetTest, MachinePointersByAddress) {
    // All three sit in one array, so their addresses ascend with the index and the expected order
    // is fixed.
    struct Machine {
        int index;
    } machines[3] = {{1}, {2}, {3}};
    Machine *m1 = &machines[0], *m2 = &machines[1], *m3 = &machines[2];
    // The elements are slots holding machine pointers, as a machine vector's.
    Machine *slots[] = {m3, m1, m3, m2};
    Set<Machine *> s;
    EXPECT_TRUE(s.insert(&slots[0]));
    EXPECT_TRUE(s.insert(&slots[1]));
    // slots[2] is a different slot from slots[0] but holds the same pointer, m3. The set compares
    // what the slots hold, so this counts as a duplicate.
    EXPECT_FALSE(s.insert(&slots[2]));
    EXPECT_TRUE(s.insert(&slots[3]));
    EXPECT_EQ(3, s.count());
    std::vector<Machine *> got;
    UiList<Machine *>::cursor_t c = nullptr;
    for (Machine **m = s.next(c); m != nullptr; m = s.next(c)) got.push_back(*m);
    EXPECT_EQ((std::vector<Machine *>{m1, m2, m3}), got);
}

}  // namespace
