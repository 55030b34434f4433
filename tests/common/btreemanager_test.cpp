// BTreeManager: references taken by find and insert and dropped by remove,
// the class-record tree that counts none, do_get, ordered walks, the lock
// modes of own-path and caller-path operations, and reference counting from
// many threads at once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/BTreeManager.h"
#include "common/BTreePath.h"
#include "cvapi/objects/Context.h"

namespace {

// A counted element, ordered by priority then id.
class Rec : public Context {
  public:
    Rec(const char *i, int p) : id(i), prio(p) {}
    string id;
    int prio;
    int refs() { return display_ref(); }
};

int rec_prio_compare(void *e, void *k) {
    Rec *a = static_cast<Rec *>(e), *b = static_cast<Rec *>(k);
    if (a->prio != b->prio) return a->prio < b->prio ? -1 : 1;
    return strcmpx(a->id.chars(), b->id.chars());
}

int rec_id_compare(void *e, void *k) {
    const int c = strcmpx(static_cast<Rec *>(e)->id.chars(), static_cast<string *>(k)->chars());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// A class record: made from its name, never reference counted (it has no
// get_ref at all, so a counting call would not compile).
struct Klass {
    explicit Klass(char *n) : name(n) { ++made; }
    string name;
    static int made;
};
int Klass::made = 0;

int klass_name_compare(void *e, void *k) {
    const int c = strcmpx(static_cast<Klass *>(e)->name.chars(), static_cast<char *>(k));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// A scan callback of the int-returning kind.
int count_one(Rec *, void *a, void *) { return ++*static_cast<int *>(a); }

// The scan log hook of Rec trees: records what it was given.
std::vector<std::string> &scan_log() {
    static std::vector<std::string> v;
    return v;
}

}  // namespace

void cv_btree_scan_log(Rec *r) { scan_log().push_back(r->id.chars()); }

namespace {

typedef BTreeManager<Rec, Rec> PrioTree;
typedef BTreeManager<Rec, string> IdTree;

class BTreeManagerTest : public ::testing::Test {
  protected:
    // Elements the test owns (one reference each, dropped at the end).
    Rec *make(const char *id, int prio) {
        Rec *r = new Rec(id, prio);
        r->get_ref("test");
        owned.push_back(r);
        return r;
    }
    void TearDown() override {
        for (Rec *r : owned) EXPECT_EQ(1, r->refs()) << r->id.chars() << ": references out of balance";
        for (Rec *r : owned) r->rel_ref("test");
    }
    std::vector<Rec *> owned;
};

TEST_F(BTreeManagerTest, FindTakesInsertTakesRemoveDrops) {
    IdTree tree(rec_id_compare);
    Rec *a = make("a", 1);
    string ka("a"), kz("zz");

    EXPECT_EQ(nullptr, tree.find(&ka)) << "an empty tree finds nothing";
    EXPECT_EQ(1, a->refs());

    ASSERT_EQ(1, tree.enqueue(a, &ka));
    EXPECT_EQ(2, a->refs()) << "the tree's reference";
    EXPECT_EQ(0, tree.enqueue(a, &ka)) << "a key already present";
    EXPECT_EQ(2, a->refs());
    EXPECT_EQ(1, tree.count());

    struct Finder {
        const char *what;
        Rec *(*find)(IdTree &, string *);
        bool may_miss;  // do_get may not: a miss ends the process
    };
    const Finder finders[] = {
        {"find", [](IdTree &t, string *k) { return t.find(k); }, true},
        {"find(path)",
         [](IdTree &t, string *k) {
             IdTree::Path p(0, 5);
             return t.find(p, k);
         },
         true},
        {"find_r", [](IdTree &t, string *k) { return t.find_r(k); }, true},
        {"do_find", [](IdTree &t, string *k) { return t.do_find(k); }, true},
        {"do_get", [](IdTree &t, string *k) { return t.do_get(k); }, false},
    };
    for (const Finder &f : finders) {
        SCOPED_TRACE(f.what);
        Rec *got = f.find(tree, &ka);
        ASSERT_EQ(a, got);
        EXPECT_EQ(3, a->refs()) << "the caller's reference";
        got->rel_ref("caller");
        if (f.may_miss) {
            EXPECT_EQ(nullptr, f.find(tree, &kz));
        }
        EXPECT_EQ(2, a->refs());
    }

    EXPECT_EQ(0, tree.dequeue(&kz));
    EXPECT_EQ(1, tree.dequeue(&ka));
    EXPECT_EQ(1, a->refs());
    EXPECT_EQ(0, tree.dequeue(&ka));
    EXPECT_EQ(0, tree.count());
}

TEST_F(BTreeManagerTest, ElementKeyedTreeSearchesWithTheElementAndKeepsOrder) {
    PrioTree tree(rec_prio_compare);
    std::vector<Rec *> recs;
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i)
        recs.push_back(make(("r" + std::to_string(i)).c_str(), static_cast<int>(rng() % 50)));
    for (Rec *r : recs) ASSERT_EQ(1, tree.enqueue(r)) << "null key: the element itself";
    Rec twin(recs[5]->id.chars(), recs[5]->prio);
    EXPECT_EQ(0, tree.enqueue(&twin)) << "an element comparing equal is refused";
    EXPECT_EQ(0, twin.display_ref());

    std::vector<Rec *> sorted = recs;
    std::sort(sorted.begin(), sorted.end(), [](Rec *x, Rec *y) { return rec_prio_compare(x, y) < 0; });

    // Walk with a path of one's own: no references taken.
    BTreePath walk(&tree.tree());
    std::vector<Rec *> seen;
    for (void *v = walk.locate_first(); v != nullptr; v = walk.locate_next())
        seen.push_back(static_cast<Rec *>(v));
    EXPECT_EQ(sorted, seen);
    EXPECT_EQ(2, recs[0]->refs());

    // scan with a callback of either return type, on the own path and on a
    // caller's path.
    std::vector<Rec *> by_scan;
    tree.scan([](Rec *r, void *a, void *) { static_cast<std::vector<Rec *> *>(a)->push_back(r); }, &by_scan);
    EXPECT_EQ(sorted, by_scan);
    int n = 0;
    IdTree::Path p(0, 5);
    tree.scan(p, count_one, &n);
    EXPECT_EQ(300, n);

    // A null function logs each element through the type's hook, in order.
    scan_log().clear();
    tree.scan(nullptr);
    ASSERT_EQ(300u, scan_log().size());
    EXPECT_EQ(sorted.front()->id.chars(), scan_log().front());
    EXPECT_EQ(sorted.back()->id.chars(), scan_log().back());

    // Remove every other element through the element itself.
    for (size_t i = 0; i < recs.size(); i += 2) ASSERT_EQ(1, tree.dequeue(recs[i]));
    EXPECT_EQ(150, tree.count());
    for (size_t i = 1; i < recs.size(); i += 2) ASSERT_EQ(1, tree.dequeue(recs[i]));
}

TEST_F(BTreeManagerTest, ClassRecordTreeCountsNoReferencesAndCreatesOnGet) {
    BTreeManager<Klass, char> classes(klass_name_compare);
    char small[] = "small";
    char large[] = "large";
    Klass::made = 0;
    EXPECT_EQ(nullptr, classes.do_find(small));
    Klass *s = classes.do_get(small);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(1, Klass::made);
    EXPECT_EQ(s, classes.do_get(small)) << "the second get finds the record the first made";
    EXPECT_EQ(s, classes.find(small));
    EXPECT_EQ(1, Klass::made);
    Klass *l = classes.do_get(large);
    EXPECT_EQ(2, classes.count());
    BTreePath walk(&classes.tree());
    EXPECT_EQ(l, walk.locate_first()) << "name order";
    EXPECT_EQ(1, classes.dequeue(small));
    EXPECT_EQ(1, classes.dequeue(large));
    delete s;
    delete l;
}

TEST_F(BTreeManagerTest, GetOfAMissingJobEndsTheProcess) {
    IdTree jobs(rec_id_compare);
    string k("host.42");
    EXPECT_DEATH(jobs.do_get(&k), "Invalid use of get function for .*Rec host\\.42");
}

// ---- locking -------------------------------------------------------------------

// Runs fn in a thread and tells whether it finished within `ms`.
class Runner {
  public:
    explicit Runner(std::function<void()> fn)
        : _t([this, fn] {
              fn();
              std::lock_guard<std::mutex> g(_m);
              _done = true;
              _cv.notify_all();
          }) {}
    ~Runner() { _t.join(); }
    bool finished_within(int ms) {
        std::unique_lock<std::mutex> g(_m);
        return _cv.wait_for(g, std::chrono::milliseconds(ms), [this] { return _done; });
    }

  private:
    std::mutex _m;
    std::condition_variable _cv;
    bool _done = false;
    std::thread _t;
};

// Work on the own path is exclusive, even a lookup; work on a caller's path
// is shared.
TEST_F(BTreeManagerTest, OwnPathExclusiveCallerPathShared) {
    IdTree tree(rec_id_compare);
    Rec *a = make("a", 1);
    string ka("a");
    ASSERT_EQ(1, tree.enqueue(a, &ka));

    // A reader holds the lock shared.
    tree.lock().pr();
    {
        Runner r([&] { tree.find_r(&ka)->rel_ref("r"); });
        EXPECT_TRUE(r.finished_within(10000)) << "find_r shares the lock";
    }
    {
        Runner r([&] {
            IdTree::Path p(0, 5);
            tree.find(p, &ka)->rel_ref("r");
            tree.scan(p, [](Rec *, void *, void *) {});
        });
        EXPECT_TRUE(r.finished_within(10000)) << "caller-path find and scan share the lock";
    }
    {
        Runner r([&] { tree.find(&ka)->rel_ref("r"); });
        EXPECT_FALSE(r.finished_within(100)) << "a lookup on the own path waits for the reader";
        tree.lock().v();
        EXPECT_TRUE(r.finished_within(10000));
    }

    // A writer holds it exclusively: even find_r waits.
    tree.lock().p();
    {
        Runner r([&] { tree.find_r(&ka)->rel_ref("r"); });
        EXPECT_FALSE(r.finished_within(100));
        tree.lock().v();
        EXPECT_TRUE(r.finished_within(10000));
    }
    EXPECT_EQ(1, tree.dequeue(&ka));
}

// Concurrent finders each get their own reference; concurrent inserts and
// removes of other elements keep every count exact.
TEST_F(BTreeManagerTest, ReferenceCountsAcrossThreads) {
    IdTree tree(rec_id_compare, "test_tree");
    Rec *hot = make("hot", 0);
    string khot("hot");
    ASSERT_EQ(1, tree.enqueue(hot, &khot));
    std::vector<Rec *> churn;
    for (int i = 0; i < 8; ++i) churn.push_back(make(("c" + std::to_string(i)).c_str(), i));

    const int kThreads = 8, kRounds = 2000;
    std::vector<std::vector<Rec *>> held(kThreads);
    std::atomic<int> misses{0};
    {
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; ++t) {
            ts.emplace_back([&, t] {
                string mine = churn[static_cast<size_t>(t)]->id;
                for (int i = 0; i < kRounds; ++i) {
                    Rec *r = (i % 2) ? tree.find_r(&khot) : tree.find(&khot);
                    if (r != hot) ++misses;
                    if (i % 4 == 0)
                        held[static_cast<size_t>(t)].push_back(r);
                    else
                        r->rel_ref("thread");
                    if (i % 3 == 0) {
                        tree.enqueue(churn[static_cast<size_t>(t)], &mine);
                    } else if (i % 3 == 1) {
                        Rec *c = tree.find_r(&mine);
                        if (c != nullptr) c->rel_ref("thread");
                        tree.dequeue(&mine);
                    }
                }
            });
        }
        for (std::thread &th : ts) th.join();
    }
    EXPECT_EQ(0, misses.load());
    int kept = 0;
    for (auto &v : held) kept += static_cast<int>(v.size());
    EXPECT_EQ(2 + kept, hot->refs()) << "test, tree and every reference still held";
    for (auto &v : held)
        for (Rec *r : v) r->rel_ref("thread");
    EXPECT_EQ(2, hot->refs());
    for (Rec *c : churn) {
        string k = c->id;
        tree.dequeue(&k);
    }
    EXPECT_EQ(1, tree.count());
    EXPECT_EQ(1, tree.dequeue(&khot));
}

}  // namespace
