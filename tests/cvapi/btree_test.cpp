// BTree and BT_Path: ordered walks, locate/insert/delete at saved paths,
// checked against std::set under random operations.
#include "cvapi/objects/BTree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <vector>

namespace {

int g_compares = 0;

// Takes the stored element first and the search key second. It compares instead of subtracting, so
// extreme values can't overflow.
int int_compare(void *element, void *key) {
    ++g_compares;
    const int a = *static_cast<int *>(element), b = *static_cast<int *>(key);
    return a < b ? -1 : (a > b ? 1 : 0);
}

// A tree over boxed ints; the boxes outlive the tree.
struct Fixture {
    explicit Fixture(int capacity = 64, int low = 32)
        : tree(int_compare, capacity, low), bt(&tree), path(0, 5) {}

    // Inserts v unless present (as BTreeManager does): 1 when inserted.
    int add(int v) {
        // The failed search leaves path at the place where v belongs, and insert_element puts it
        // there. The two must therefore follow each other on the same path.
        if (bt.locate_value(path, box(v)) != nullptr) return 0;
        return bt.insert_element(path, box(v));
    }
    int remove(int v) {
        // The search rests path on the element, which is the one delete_element then takes out.
        if (bt.locate_value(path, box(v)) == nullptr) return 0;
        return bt.delete_element(path);
    }
    std::vector<int> forward() {
        std::vector<int> out;
        // A path of its own, so a walk does not move the fixture's path.
        BT_Path::Path p(0, 5);
        for (void *e = bt.locate_first(p); e != nullptr; e = bt.locate_next(p))
            out.push_back(*static_cast<int *>(e));
        return out;
    }
    std::vector<int> backward() {
        std::vector<int> out;
        BT_Path::Path p(0, 5);
        for (void *e = bt.locate_last(p); e != nullptr; e = bt.locate_previous(p))
            out.push_back(*static_cast<int *>(e));
        return out;
    }
    int *box(int v) {
        // The tree stores these addresses. The vector holds pointers, so when it grows the ints
        // themselves stay where they are.
        boxes.push_back(std::unique_ptr<int>(new int(v)));
        return boxes.back().get();
    }
    // -999 stands for a null result; no test stores that value.
    static int value(void *e) { return e == nullptr ? -999 : *static_cast<int *>(e); }

    BTree tree;
    BT_Path bt;
    BT_Path::Path path;
    std::vector<std::unique_ptr<int>> boxes;
};

TEST(BTreeTest, EmptyTree) {
    Fixture f;
    BT_Path::Path p(0, 5);
    EXPECT_EQ(f.bt.locate_first(p), nullptr);
    EXPECT_EQ(f.bt.locate_last(p), nullptr);
    // A path that was never positioned must also get null here, not only one that ran off an end.
    EXPECT_EQ(f.bt.locate_next(p), nullptr);
    EXPECT_EQ(f.bt.locate_previous(p), nullptr);
    EXPECT_EQ(f.bt.locate_value(p, f.box(3)), nullptr);
    EXPECT_EQ(f.bt.delete_element(p), 0);
    EXPECT_EQ(f.tree.count(), 0);
}

TEST(BTreeTest, LocateInsertDeleteTable) {
    // The eight inserts below can't fit in one node of capacity 4.
    Fixture f(4, 2);  // small nodes: splits and merges happen early
    for (int v : {50, 10, 40, 20, 30, 60, 70, 5}) EXPECT_EQ(f.add(v), 1) << v;
    EXPECT_EQ(f.add(40), 0);  // present: nothing changes
    EXPECT_EQ(f.tree.count(), 8);
    EXPECT_EQ(f.forward(), (std::vector<int>{5, 10, 20, 30, 40, 50, 60, 70}));
    EXPECT_EQ(f.backward(), (std::vector<int>{70, 60, 50, 40, 30, 20, 10, 5}));

    struct Case {
        int key;
        int found;  // -999: miss
        int next;   // locate_next after the locate
        int prev;   // locate_previous after the locate
    } cases[] = {
        {30, 30, 40, 20},     {5, 5, 10, -999},
        {70, 70, -999, 60},   {35, -999, 40, 30},  // a miss rests between 30 and 40
        {1, -999, 5, -999},                        // before the first
        {99, -999, -999, 70},                      // past the last
    };
    for (const Case &c : cases) {
        BT_Path::Path p(0, 5);
        EXPECT_EQ(Fixture::value(f.bt.locate_value(p, f.box(c.key))), c.found) << c.key;
        // locate_next moves p, so the step backwards needs a copy taken at the same spot. For key
        // 35, p goes on to 40 and q goes back to 30.
        BT_Path::Path q = p;
        EXPECT_EQ(Fixture::value(f.bt.locate_next(p)), c.next) << c.key;
        EXPECT_EQ(Fixture::value(f.bt.locate_previous(q)), c.prev) << c.key;
    }

    EXPECT_EQ(f.remove(40), 1);
    EXPECT_EQ(f.remove(40), 0);
    EXPECT_EQ(f.remove(5), 1);
    EXPECT_EQ(f.remove(70), 1);
    EXPECT_EQ(f.forward(), (std::vector<int>{10, 20, 30, 50, 60}));
    EXPECT_EQ(f.tree.count(), 5);
}

TEST(BTreeTest, DeleteDuringAWalkContinuesWithTheSuccessor) {
    Fixture f(4, 2);
    for (int v = 0; v < 100; ++v) f.add(v);
    BT_Path::Path p(0, 5);
    for (void *e = f.bt.locate_first(p); e != nullptr; e = f.bt.locate_next(p)) {
        if (Fixture::value(e) % 3 != 0) {
            // After the delete the path rests just before the successor, so the loop's locate_next
            // neither skips nor repeats one: deleting 1 leads to 2, deleting 2 leads to 3, which
            // stays.
            ASSERT_EQ(f.bt.delete_element(p), 1);
        }
    }
    std::vector<int> want;
    for (int v = 0; v < 100; v += 3) want.push_back(v);
    EXPECT_EQ(f.forward(), want);
    // Deleting the element a path rests on twice fails the second time.
    f.bt.locate_first(p);
    EXPECT_EQ(f.bt.delete_element(p), 1);
    // The path now lies between elements. The second delete must not take 3, which the next step
    // still finds.
    EXPECT_EQ(f.bt.delete_element(p), 0);
    EXPECT_EQ(Fixture::value(f.bt.locate_next(p)), 3);
}

TEST(BTreeTest, UnpositionedPaths) {
    Fixture f;
    for (int v : {1, 2, 3}) f.add(v);
    BT_Path::Path p(0, 5);
    EXPECT_EQ(f.bt.insert_element(p, f.box(9)), 0);  // nowhere to insert
    // Without a position, a step forward starts at the first element and a step backward at the
    // last.
    EXPECT_EQ(Fixture::value(f.bt.locate_next(p)), 1);
    BT_Path::Path q(0, 5);
    EXPECT_EQ(Fixture::value(f.bt.locate_previous(q)), 3);
    f.tree.clear();  // stale paths stay safe
    // p rested on 1 and q on 3 when the tree was cleared. Both must notice that instead of
    // following nodes that are gone.
    EXPECT_EQ(f.bt.locate_next(p), nullptr);
    EXPECT_EQ(f.bt.current(q), nullptr);
    EXPECT_EQ(f.bt.delete_element(q), 0);
}

TEST(BTreeTest, RandomOperationsMatchAnOrderedSet) {
    // Capacity 4 makes a deep tree with frequent splits and merges; 64 is the fixture's default.
    for (int capacity : {4, 64}) {
        Fixture f(capacity, capacity / 2);
        std::set<int> model;
        // A fixed seed, so a failing run can be repeated.
        std::mt19937 rng(capacity);
        // 3001 possible keys for 30000 operations, so repeated inserts and successful removes both
        // come up often.
        std::uniform_int_distribution<int> key(0, 3000);
        for (int i = 0; i < 30000; ++i) {
            const int k = key(rng);
            const int op = static_cast<int>(rng() % 4);
            // Half the operations insert, a quarter remove and a quarter search, so the tree grows
            // while it is being checked.
            if (op < 2) {
                EXPECT_EQ(f.add(k), model.insert(k).second ? 1 : 0);
            } else if (op == 2) {
                EXPECT_EQ(f.remove(k), static_cast<int>(model.erase(k)));
            } else {
                BT_Path::Path p(0, 5);
                void *e = f.bt.locate_value(p, f.box(k));
                auto it = model.lower_bound(k);
                EXPECT_EQ(e != nullptr, it != model.end() && *it == k);
                void *n = f.bt.locate_next(p);
                // On a hit, lower_bound is k itself and the next element is the one after it. On a
                // miss, lower_bound already is the next element.
                auto nit = (it != model.end() && *it == k) ? std::next(it) : it;
                EXPECT_EQ(Fixture::value(n), nit == model.end() ? -999 : *nit);
            }
        }
        EXPECT_EQ(f.tree.count(), static_cast<int>(model.size()));
        EXPECT_EQ(f.forward(), std::vector<int>(model.begin(), model.end()));
        std::vector<int> rev(model.rbegin(), model.rend());
        EXPECT_EQ(f.backward(), rev);
    }
}

// A copy of the elements made at a stamp is current exactly while the tree
// keeps that stamp: every change (also one that ends with the same count)
// moves it, a search never does, and no other tree ever has it.
TEST(BTreeTest, TheStampMovesWithEveryChangeAndNeverRepeats) {
    Fixture f;
    Fixture other;
    // Both trees are empty, yet their stamps must differ, hence the size of 2.
    std::set<unsigned long long> seen{f.tree.stamp(), other.tree.stamp()};
    EXPECT_EQ(seen.size(), 2u);
    // insert succeeds only for a stamp not seen before, so this checks in one go that the stamp
    // moved and that neither tree had it earlier.
    auto changed = [&](const char *what) { EXPECT_TRUE(seen.insert(f.tree.stamp()).second) << what; };
    f.add(5);
    changed("insert");
    f.add(7);
    changed("second insert");
    const unsigned long long before = f.tree.stamp();
    EXPECT_EQ(f.add(5), 0);  // already there: nothing changes
    BT_Path::Path p(0, 5);
    f.bt.locate_value(p, f.box(7));
    f.forward();
    // A refused insert, a search and a full walk have all run since the stamp was read.
    EXPECT_EQ(f.tree.stamp(), before);
    f.remove(5);
    changed("delete");
    // The count goes from 2 to 1 and back to 2, so a stamp derived from the count would repeat
    // here.
    f.add(6);  // the same count as before the delete, other contents
    changed("insert after delete");
    f.tree.clear();
    changed("clear");
    other.add(1);
    EXPECT_TRUE(seen.insert(other.tree.stamp()).second);
}

TEST(BTreeTest, LocateUsesLogarithmicComparisons) {
    Fixture f;
    const int n = 100000;
    for (int v = 0; v < n; ++v) {
        BT_Path::Path p(0, 5);
        f.bt.locate_value(p, f.box(v));
        f.bt.insert_element(p, f.box(v));
    }
    ASSERT_EQ(f.tree.count(), n);
    int worst = 0;
    // Starts below the smallest key with a miss, then samples every 997th value: 101 searches in
    // all.
    for (int v = -1; v <= n; v += 997) {
        BT_Path::Path p(0, 5);
        // Reset right before the search, so that the comparisons of one search are counted alone.
        g_compares = 0;
        f.bt.locate_value(p, f.box(v));
        if (g_compares > worst) worst = g_compares;
    }
    // log2(100000) is about 16.6, cut to 16, so the limit is 2 * 16 + 4 = 36 comparisons, where a
    // linear search would need thousands.
    EXPECT_LE(worst, 2 * static_cast<int>(std::log2(n)) + 4);
}

}  // namespace
