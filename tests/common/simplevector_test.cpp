// SimpleVector: growth, access, removal, search, copy and sort rules.
#include "common/SimpleVector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/tracked_testutil.h"

namespace {

using testutil::Tracked;

// Reads through the const access, which cannot grow the vector or move its count while a test
// inspects it.
std::vector<int> contents(const SimpleVector<int> &v) {
    std::vector<int> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
    return out;
}

// Values are appended one by one, so the capacity follows the growth rule: three values with the
// default arguments leave a capacity of 5.
SimpleVector<int> make(std::initializer_list<int> values, int capacity = 0, int increment = 5) {
    SimpleVector<int> v(capacity, increment);
    for (int x : values) v.insert(x);
    return v;
}

// ---- growth ---------------------------------------------------------------

enum Op { WRITE, RESIZE, INSERT };
// One operation and the state expected right after it. Steps of a case run on the same vector, so
// each starts from the capacity and size the previous one left.
struct Step {
    Op op;
    int arg;
    int result;  // resize/insert result; ignored for WRITE
    int capacity;
    int size;
};
// `prefill` elements are written by index before the first step and may already grow the array: 3
// of them on capacity 0 with increment 5 leave capacity 5.
struct GrowthCase {
    const char *name;
    int capacity, increment, prefill;
    std::vector<Step> steps;
};

// An index at or past the capacity grows the array to index + increment: writing 7 gives 12,
// writing 12 gives 17. resize(n) applies the same test to n itself, so resize(25) at capacity 25
// goes to 30, and resize(4) at capacity 4 fails when the increment is 0. A failed insert still
// returns the count, here 4, while the array stays as large as it was.
TEST(SimpleVectorGrowth, TableOfCases) {
    // clang-format off
    const GrowthCase cases[] = {
        {"write past the end grows to index plus increment", 0, 5, 0,
         {{WRITE, 0, 0, 5, 1}, {WRITE, 7, 0, 12, 8}, {WRITE, 11, 0, 12, 12}, {WRITE, 12, 0, 17, 13}}},
        {"inserts grow by the increment, never by doubling", 0, 5, 0,
         {{INSERT, 1, 0, 5, 1}, {INSERT, 2, 1, 5, 2}, {INSERT, 3, 2, 5, 3}, {INSERT, 4, 3, 5, 4},
          {INSERT, 5, 4, 5, 5}, {INSERT, 6, 5, 10, 6}}},
        {"resize below the count keeps the array; past the capacity grows", 15, 5, 10,
         {{RESIZE, 3, 3, 15, 3}, {RESIZE, 20, 20, 25, 20}, {RESIZE, 25, 25, 30, 25}}},
        {"resize between count and capacity only moves the count", 10, 5, 2,
         {{RESIZE, 9, 9, 10, 9}, {RESIZE, 0, 0, 10, 0}}},
        {"negative resize fails and changes nothing", 0, 5, 3,
         {{RESIZE, -1, -1, 5, 3}}},
        {"increment 0: growth fails, the last slot is handed back", 4, 0, 2,
         {{RESIZE, 4, -1, 4, 2}, {WRITE, 4, 0, 4, 2}, {WRITE, 100, 0, 4, 2}, {WRITE, 3, 0, 4, 4},
          {INSERT, 9, 4, 4, 4}}},
        {"negative increment behaves like 0", 2, -3, 0,
         {{RESIZE, 2, -1, 2, 0}, {WRITE, 5, 0, 2, 0}}},
        {"negative index reads slot 0 and changes nothing", 0, 5, 1,
         {{WRITE, -4, 0, 5, 1}}},
    };
    // clang-format on
    for (const GrowthCase &c : cases) {
        SCOPED_TRACE(c.name);
        SimpleVector<int> v(c.capacity, c.increment);
        for (int i = 0; i < c.prefill; ++i) v[i] = 100 + i;
        for (const Step &s : c.steps) {
            switch (s.op) {
                case WRITE:
                    // The write itself is part of the test: the non-const access grows the array
                    // and raises the count to index + 1 where it can.
                    v[s.arg] = 1;
                    break;
                case RESIZE:
                    EXPECT_EQ(s.result, v.resize(s.arg)) << "resize(" << s.arg << ")";
                    break;
                case INSERT:
                    EXPECT_EQ(s.result, v.insert(s.arg)) << "insert(" << s.arg << ")";
                    break;
            }
            EXPECT_EQ(s.capacity, v.capacity()) << "after op " << s.op << " " << s.arg;
            EXPECT_EQ(s.size, v.size()) << "after op " << s.op << " " << s.arg;
        }
    }
}

// The count is cut to 3 before the array is replaced, so three values are carried over to the new
// array of 20 + 5 slots. The seven others written before are not counted any more, and the check
// leaves their slots out.
TEST(SimpleVectorGrowth, GrowthCopiesOnlyTheCountedElements) {
    SimpleVector<int> v(15, 5);
    for (int i = 0; i < 10; ++i) v[i] = i * 10;
    v.resize(3);
    v.resize(20);
    EXPECT_EQ(25, v.capacity());
    EXPECT_EQ((std::vector<int>{0, 10, 20}), std::vector<int>(&v[0], &v[0] + 3));
}

TEST(SimpleVectorGrowth, WriteThroughTheGrowingAccessLandsInTheRightSlot) {
    SimpleVector<int> v(0, 5);
    v[0] = 7;
    // Index 7 is past the capacity of 5, so the array is replaced by one of 12 slots before the
    // reference is handed out. A reference into the old array would lose the 9.
    v[7] = 9;
    EXPECT_EQ(7, v[0]);
    EXPECT_EQ(9, v[7]);
    v[v.size()] = 11;  // writing at the count appends
    EXPECT_EQ(9, v.size());
    EXPECT_EQ(11, v[8]);
}

TEST(SimpleVectorGrowth, IncrementZeroKeepsWritesInsideTheArray) {
    SimpleVector<int> v(3, 0);
    v[0] = 1;
    v[1] = 2;
    v[2] = 3;
    // Index 3 needs a fourth slot and increment 0 forbids growth, so the access hands back slot 2
    // and the 3 stored there is overwritten. Callers get no error; the unchanged size is the sign.
    v[3] = 99;  // no room: the last slot takes it
    EXPECT_EQ(3, v.size());
    EXPECT_EQ(99, v[2]);
}

TEST(SimpleVectorGrowth, AVectorWithNoArrayAndNoGrowthNeverCrashes) {
    SimpleVector<int> v(0, 0);
    // There is no slot to hand back, yet the access must return a reference to something writable.
    // What is written there does not come back: the reads below give 0, not 5 or 6.
    v[0] = 5;
    v[-1] = 6;
    EXPECT_EQ(0, v.size());
    EXPECT_EQ(0, v.capacity());
    const SimpleVector<int> &r = v;
    EXPECT_EQ(0, r[0]);
    EXPECT_EQ(0, r[3]);
    SimpleVector<string> s(0, 0);
    // The same for a class element, where the fallback has to be a constructed string that can be
    // assigned to.
    s[2] = "lost";
    EXPECT_EQ(0, s.size());
    EXPECT_STREQ("", static_cast<const SimpleVector<string> &>(s)[0].chars());
}

// ---- access ---------------------------------------------------------------

TEST(SimpleVectorAccess, ReadingAccessNeverGrows) {
    SimpleVector<int> v(0, 5);
    v[0] = 42;
    v[1] = 43;
    v[2] = 44;
    // Lowers the count and leaves the capacity at 5, which separates the two limits. The const
    // access checks against the capacity: index 2 still reads 44, while 5, 1000 and -1 fall back
    // to slot 0 and read 42.
    v.resize(1);  // slots 1 and 2 keep their values beyond the count
    const SimpleVector<int> &r = v;
    struct {
        int index, value;
    } rows[] = {{0, 42}, {1, 43}, {2, 44}, {5, 42}, {1000, 42}, {-1, 42}};
    for (auto &row : rows) EXPECT_EQ(row.value, r[row.index]) << "index " << row.index;
    EXPECT_EQ(1, v.size());
    EXPECT_EQ(5, v.capacity());
}

// ---- slots of class elements ---------------------------------------------

TEST(SimpleVectorSlots, ClassSlotsLiveFromAllocationToRelease) {
    Tracked::live = 0;
    {
        SimpleVector<Tracked> v(0, 5);
        EXPECT_EQ(0, Tracked::live);
        // The temporary is gone at the end of the statement, so the live count afterwards is the
        // number of slots alone.
        v[0] = Tracked(1);
        EXPECT_EQ(5, Tracked::live);  // the whole array is constructed
        v.insert(Tracked(2));
        v.insert(Tracked(3));
        EXPECT_EQ(5, Tracked::live);
        // Both removals assign over slots and lower the count; no element is destroyed, so 5
        // objects stay alive.
        EXPECT_EQ(0, v.remove(0));
        EXPECT_EQ(0, v.fast_remove(0));
        v.resize(0);
        EXPECT_EQ(5, Tracked::live);  // lowering the count destroys nothing
        v[6] = Tracked(7);            // grows to 11 slots, old array released
        EXPECT_EQ(11, Tracked::live);
        // Unlike resize(0), clear releases the array and with it the 11 objects. The increment
        // survives, so the next write allocates 5 slots again.
        v.clear();
        EXPECT_EQ(0, Tracked::live);
        v[0] = Tracked(8);
        EXPECT_EQ(5, Tracked::live);
    }
    EXPECT_EQ(0, Tracked::live);
}

TEST(SimpleVectorSlots, RemovedSlotsKeepTheirLastValues) {
    SimpleVector<string> v(0, 5);
    v.insert("a");
    v.insert("b");
    v.insert("c");
    // "b" and "c" move down one slot each, and slot 2 is not reset. An element that holds a
    // resource therefore keeps it until its slot is overwritten or the array is released.
    EXPECT_EQ(0, v.remove(0));
    const SimpleVector<string> &r = v;
    EXPECT_EQ(2, v.size());
    EXPECT_STREQ("b", r[0].chars());
    EXPECT_STREQ("c", r[1].chars());
    EXPECT_STREQ("c", r[2].chars());  // beyond the count, still the old value
}

TEST(SimpleVectorSlots, PointeesAreNeverFreed) {
    Tracked::live = 0;
    Tracked *a = new Tracked(1);
    Tracked *b = new Tracked(2);
    {
        SimpleVector<Tracked *> v(0, 5);
        v.insert(a);
        v.insert(b);
        // Removing and clearing drop pointers and do not delete what they point to, so both
        // objects are still alive for the deletes below.
        v.remove(0);
        v.clear();
        v.insert(a);
    }
    EXPECT_EQ(2, Tracked::live);
    delete a;
    delete b;
}

// ---- removal --------------------------------------------------------------

TEST(SimpleVectorRemove, TableOfCases) {
    // remove shifts the later elements down and keeps their order. fast_remove puts the last
    // element into the gap: removing index 0 of 1, 2, 3 leaves 3, 2. Both refuse an index equal to
    // the count or below 0 with -1 and change nothing.
    struct Case {
        std::vector<int> before;
        bool fast;
        int index;
        int result;
        std::vector<int> after;
    } cases[] = {
        {{1, 2, 3}, false, 0, 0, {2, 3}},      {{1, 2, 3}, false, 1, 0, {1, 3}},
        {{1, 2, 3}, false, 2, 0, {1, 2}},      {{1, 2, 3}, false, 3, -1, {1, 2, 3}},
        {{1, 2, 3}, false, -1, -1, {1, 2, 3}}, {{}, false, 0, -1, {}},
        {{1, 2, 3}, true, 0, 0, {3, 2}},       {{1, 2, 3}, true, 1, 0, {1, 3}},
        {{1, 2, 3}, true, 2, 0, {1, 2}},       {{1, 2, 3}, true, -1, -1, {1, 2, 3}},
        {{1, 2, 3}, true, 3, -1, {1, 2, 3}},   {{7}, true, 0, 0, {}},
    };
    for (const Case &c : cases) {
        SimpleVector<int> v(0, 5);
        for (int x : c.before) v.insert(x);
        int r = c.fast ? v.fast_remove(c.index) : v.remove(c.index);
        EXPECT_EQ(c.result, r) << (c.fast ? "fast_remove(" : "remove(") << c.index << ")";
        EXPECT_EQ(c.after, contents(v)) << (c.fast ? "fast_remove(" : "remove(") << c.index << ")";
    }
}

TEST(SimpleVectorRemove, ClearKeepsTheIncrement) {
    SimpleVector<int> v = make({1, 2, 3}, 0, 7);
    v.clear();
    EXPECT_EQ(0, v.size());
    EXPECT_EQ(0, v.capacity());
    EXPECT_EQ(7, v.increment());
    v[0] = 1;
    EXPECT_EQ(7, v.capacity());
}

// ---- appending a vector ----------------------------------------------------

TEST(SimpleVectorInsert, AppendingAVectorGrowsOnceAndKeepsOrder) {
    SimpleVector<string> v(0, 5);
    v.insert("x");
    v.insert("y");
    SimpleVector<string> more(0, 5);
    for (const char *t : {"a", "b", "c", "d", "e", "f", "g"}) more.insert(t);
    v.insert(more);
    // One growth to (2 + 7 - 1) + 5 = 13; growing step by step would give 12.
    EXPECT_EQ(13, v.capacity());
    ASSERT_EQ(9, v.size());
    std::string joined;
    for (int i = 0; i < v.size(); ++i) joined += v[i].chars();
    EXPECT_EQ("xyabcdefg", joined);
    EXPECT_EQ(7, more.size());
}

TEST(SimpleVectorInsert, AppendingAVectorToItself) {
    SimpleVector<string> v(0, 5);
    v.insert("a");
    v.insert("b");
    // The number of elements to append must be fixed before the copying starts, since the source's
    // count rises with each append. Two elements become four, and index 3 still fits the capacity
    // of 5.
    v.insert(v);
    ASSERT_EQ(4, v.size());
    EXPECT_STREQ("a", v[2].chars());
    EXPECT_STREQ("b", v[3].chars());
}

// ---- room made before a known number of elements ----------------------------

// The times the array is replaced while `n` elements are appended.
static int growths_while_appending(SimpleVector<int> &v, int n) {
    int growths = 0;
    for (int i = 0; i < n; ++i) {
        const int before = v.capacity();
        v.insert(i);
        if (v.capacity() != before) ++growths;
    }
    return growths;
}

// Each growth adds room for 5 more, at counts 0, 5, 10 and so on, and copies what is already
// there, so the work rises with the square of the length. make_room replaces the array once in
// advance and leaves the count at 0, so the inserts still start at index 0.
TEST(SimpleVectorRoom, AListSizedFirstGrowsNoMoreWhileFilled) {
    // Grown by its increment alone, 50,000 elements replace the array 10,000 times.
    SimpleVector<int> plain(0, 5);
    EXPECT_EQ(10000, growths_while_appending(plain, 50000));
    SimpleVector<int> sized(0, 5);
    ASSERT_EQ(0, make_room(sized, 50000));
    EXPECT_EQ(0, growths_while_appending(sized, 50000));
    ASSERT_EQ(50000, sized.size());
    EXPECT_EQ(0, sized[0]);
    EXPECT_EQ(49999, sized[49999]);
}

// make_room returns 0 when count + more elements fit, growing if needed, and -1 when it cannot. 3
// + 7 fits a capacity of 10 exactly and changes nothing; 3 + 10 = 13 does not fit 5 and grows to
// 13 + 5 = 18.
TEST(SimpleVectorRoom, TableOfCases) {
    struct Case {
        const char *what;
        int capacity, increment, prefill, more;
        int result, capacity_after;
    } cases[] = {
        {"room already there: nothing changes", 10, 5, 3, 7, 0, 10},
        {"grows once by the vector's own rule", 0, 5, 3, 10, 0, 18},
        {"nothing asked: nothing changes", 4, 5, 2, 0, 0, 4},
        {"negative room is refused", 0, 5, 2, -1, -1, 5},
        {"no increment: cannot grow", 2, 0, 2, 1, -1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SimpleVector<int> v(c.capacity, c.increment);
        for (int i = 0; i < c.prefill; ++i) v[i] = 10 + i;
        EXPECT_EQ(c.result, make_room(v, c.more));
        EXPECT_EQ(c.capacity_after, v.capacity());
        ASSERT_EQ(c.prefill, v.size());
        for (int i = 0; i < c.prefill; ++i) EXPECT_EQ(10 + i, v[i]);
    }
}

// ---- searching --------------------------------------------------------------

int caseless(const string &a, const string &b) { return stricmp(a.chars(), b.chars()); }

// find answers 1 or 0 for present or absent, while locate gives an index or -1; "alpha" at index 0
// is therefore 1 from find and 0 from locate. Without a comparison function the elements' own
// equality decides, so case matters. A negative start searches from index 0.
TEST(SimpleVectorSearch, FindAndLocate) {
    SimpleVector<string> v(0, 5);
    for (const char *t : {"alpha", "beta", "alpha", "gamma"}) v.insert(t);
    string sought("alpha");  // another object with the same text
    EXPECT_EQ(1, v.find(sought, nullptr));
    EXPECT_EQ(0, v.find(string("ALPHA"), nullptr));
    EXPECT_EQ(1, v.find(string("ALPHA"), caseless));
    EXPECT_EQ(0, v.locate(sought, 0, nullptr));
    EXPECT_EQ(2, v.locate(sought, 1, nullptr));
    EXPECT_EQ(-1, v.locate(sought, 3, nullptr));
    EXPECT_EQ(-1, v.locate(string("beta"), 2, nullptr));  // start 2 skips index 1
    EXPECT_EQ(3, v.locate(string("GAMMA"), 2, caseless));
    EXPECT_EQ(0, v.locate(sought, -5, nullptr));
    // "gamma" still lies in slot 3, but the search stops at the count.
    v.resize(1);  // elements past the count are not searched
    EXPECT_EQ(0, v.find(string("gamma"), nullptr));
}

// Tells whether the two vectors share at least one element, not whether one contains the whole
// other: "a" alone is enough although "x" is missing. With either side empty the answer is 0.
TEST(SimpleVectorSearch, FindOfAVector) {
    SimpleVector<string> v(0, 5), other(0, 5), none(0, 5);
    for (const char *t : {"a", "b"}) v.insert(t);
    for (const char *t : {"x", "B"}) other.insert(t);
    EXPECT_EQ(0, v.find(other, nullptr));
    EXPECT_EQ(1, v.find(other, caseless));
    other.insert("a");
    EXPECT_EQ(1, v.find(other, nullptr));
    EXPECT_EQ(0, v.find(none, nullptr));
    EXPECT_EQ(0, none.find(v, nullptr));
}

// Count and elements decide. The first pair differs in capacity and increment and is still equal.
TEST(SimpleVectorSearch, EqualityOfIntVectors) {
    EXPECT_EQ(1, make({1, 2, 3}) == make({1, 2, 3}, 10, 1));
    EXPECT_EQ(0, make({1, 2, 3}) == make({1, 2}));
    EXPECT_EQ(0, make({1, 2, 3}) == make({1, 2, 4}));
    EXPECT_EQ(1, make({}) == make({}));
}

// ---- copying and moving -----------------------------------------------------

TEST(SimpleVectorCopy, AssignmentCopiesCapacityCountAndIncrement) {
    SimpleVector<string> src(10, 3);
    src.insert("one");
    src.insert("two");
    SimpleVector<string> dst(0, 5);
    dst.insert("old");
    // The target takes over the source's capacity of 10 as well as its two elements, and its own
    // array with "old" goes. The strings are copied, so changing dst[0] leaves src[0] as it was.
    dst = src;
    EXPECT_EQ(10, dst.capacity());
    EXPECT_EQ(2, dst.size());
    EXPECT_EQ(3, dst.increment());
    dst[0] = "changed";
    EXPECT_STREQ("one", src[0].chars());
    SimpleVector<string> copy(src);
    EXPECT_EQ(10, copy.capacity());
    EXPECT_STREQ("two", copy[1].chars());
    SimpleVector<int> empty(0, 9), other = make({1});
    // Assigning a vector without an array leaves the target without one too, and the increment is
    // taken over all the same.
    other = empty;
    EXPECT_EQ(0, other.capacity());
    EXPECT_EQ(9, other.increment());
    other = other;
    EXPECT_EQ(9, other.increment());
}

TEST(SimpleVectorCopy, AssignMovesTheContents) {
    Tracked::live = 0;
    {
        SimpleVector<Tracked> src(0, 4), dst(0, 6);
        src.insert(Tracked(1));
        src.insert(Tracked(2));
        dst.insert(Tracked(9));
        EXPECT_EQ(10, Tracked::live);
        // The contents move from the object into the argument, the reverse of what operator= reads
        // like. dst gives up its 6 slots and takes the 4 of src, which is left empty but keeps its
        // increment and can be filled again.
        src.assign(&dst);
        EXPECT_EQ(4, Tracked::live);  // the target's old array was released
        EXPECT_EQ(2, dst.size());
        EXPECT_EQ(4, dst.capacity());
        EXPECT_EQ(4, dst.increment());
        EXPECT_EQ(2, dst[1].v);
        EXPECT_EQ(0, src.size());
        EXPECT_EQ(0, src.capacity());
        EXPECT_EQ(4, src.increment());
        GenericVector &g = src;  // through the base, as generic code does
        dst.assign(&g);
        EXPECT_EQ(2, src.size());
        EXPECT_EQ(0, dst.size());
    }
    EXPECT_EQ(0, Tracked::live);
}

// A target with another element type is left alone, since the array could not be handed over.
// Moving a vector into itself must also do nothing, or it would release its own elements.
TEST(SimpleVectorCopy, AssignIntoAVectorOfAnotherTypeDoesNothing) {
    SimpleVector<int> src = make({1, 2});
    SimpleVector<string> other(0, 5);
    src.assign(&other);
    src.assign(&src);
    EXPECT_EQ(2, src.size());
    EXPECT_EQ(0, other.size());
}

// ---- sorting ------------------------------------------------------------------

TEST(SimpleVectorSort, QsortWithAndWithoutUnique) {
    struct Case {
        std::vector<int> before;
        int unique;
        std::vector<int> after;
    } cases[] = {
        {{3, 1, 3, 2}, 1, {1, 2, 3}}, {{3, 1, 3, 2}, 0, {1, 2, 3, 3}},    {{}, 1, {}}, {{5}, 1, {5}},
        {{4, 4, 4}, 1, {4}},          {{-1, 7, -1, 7, 0}, 1, {-1, 0, 7}},
    };
    for (const Case &c : cases) {
        SimpleVector<int> v(0, 5);
        for (int x : c.before) v.insert(x);
        // With `unique` set, equal neighbours are reduced to one after sorting: 3, 1, 3, 2 becomes
        // 1, 2, 3, while 0 keeps both 3s.
        v.qsort(c.unique, elementCompare<int>);
        EXPECT_EQ(c.after, contents(v));
    }
}

// Elements of one array have ascending addresses, which makes the expected order certain. Five
// pointers to three objects shrink to three.
TEST(SimpleVectorSort, PointersSortByAddressAndUniqueKeepsEachObjectOnce) {
    int objs[3];
    SimpleVector<int *> v(0, 5);
    for (int *p : {&objs[2], &objs[0], &objs[2], &objs[1], &objs[0]}) v.insert(p);
    v.qsort(1, elementCompare<int *>);
    ASSERT_EQ(3, v.size());
    EXPECT_EQ(&objs[0], v[0]);
    EXPECT_EQ(&objs[1], v[1]);
    EXPECT_EQ(&objs[2], v[2]);
}

TEST(SimpleVectorSort, ElementCompareIsThreeWay) {
    int a = 1, b = 2;
    EXPECT_EQ(-1, elementCompare<int>(&a, &b));
    EXPECT_EQ(1, elementCompare<int>(&b, &a));
    EXPECT_EQ(0, elementCompare<int>(&a, &a));
    // The difference ~0ul - 1 cut down to an int would be -2 and put the larger value first, so
    // the result has to come from comparisons, not from a subtraction.
    unsigned long big = ~0ul, small = 1;
    EXPECT_EQ(1, elementCompare<unsigned long>(&big, &small));
}

// ---- helpers over vectors ---------------------------------------------------------

TEST(SimpleVectorHelpers, ConvertToStdVectorAndInsertUnique) {
    SimpleVector<string> v(0, 5);
    v.insert("a");
    v.insert("b");
    std::vector<string> out(5, string("junk"));
    // The target's old contents are replaced, not appended to: five "junk" strings give way to the
    // two elements.
    convertToStdVector(v, out);
    ASSERT_EQ(2u, out.size());
    EXPECT_STREQ("b", out[1].chars());
    SimpleVector<int> iv = make({4, 5, 6});
    std::vector<int> ints{1};
    convertToStdVector(iv, ints);
    EXPECT_EQ((std::vector<int>{4, 5, 6}), ints);

    std::vector<string> names;
    insert_unique(string("x"), names);
    insert_unique(string("y"), names);
    // "x" is already there, so nothing is added, and the first occurrences keep their places.
    insert_unique(string("x"), names);
    ASSERT_EQ(2u, names.size());
    EXPECT_STREQ("y", names[1].chars());
}

TEST(SimpleVectorHelpers, VectorsOfVectorsStartEmptyWithIncrementFive) {
    SimpleVector<SimpleVector<string>> vv(0, 5);
    // Writing index 2 makes 2 + 5 = 7 slots and a count of 3. Slots 0 and 1 are default-built
    // vectors, which must have a usable increment or a later insert into them could not grow.
    vv[2].insert("deep");
    EXPECT_EQ(3, vv.size());
    EXPECT_EQ(0, vv[0].size());
    EXPECT_EQ(5, vv[0].increment());
    EXPECT_STREQ("deep", vv[2][0].chars());
    SimpleVector<SimpleVector<string>> copy(vv);
    // The copy has to duplicate the inner arrays as well; shared ones would show "changed" in
    // both.
    vv[2][0] = "changed";
    EXPECT_STREQ("deep", copy[2][0].chars());
}

}  // namespace
