// Hashtable: bucket counts along the prime list, hashes, collisions,
// replacement, rehash order, iteration and removal while iterating.
#include "common/Hashtable.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "tests/common/tracked_testutil.h"

namespace {

using testutil::Tracked;

typedef Hashtable<int, int> IntTable;

// Walks the buckets by index and each chain from its head, so the result shows where keys landed
// and how colliding ones are linked.
std::vector<int> keys_in_order(IntTable &t) {
    std::vector<int> out;
    for (IntTable::iterator it = t.begin(); it != t.end(); ++it) out.push_back(it.key());
    return out;
}

// The wanted count goes up to the next prime in the list, and anything below 19, negative numbers
// included, ends at 19. The threshold is buckets times load with the fraction cut: 19 * 0.75 =
// 14.25 gives 14, 19 * 0.5 = 9.5 gives 9.
TEST(HashtableShape, BucketCountsAndThresholds) {
    struct Case {
        int wanted;
        float load;
        unsigned long buckets, threshold;
    } cases[] = {
        {19, 0.75f, 19, 14}, {20, 0.75f, 53, 39},   {1, 0.75f, 19, 14},     {0, 0.75f, 19, 14},
        {-7, 0.75f, 19, 14}, {54, 0.75f, 151, 113}, {383, 0.75f, 383, 287}, {19, 0.5f, 19, 9},
    };
    for (const Case &c : cases) {
        IntTable t(c.wanted, c.load);
        EXPECT_EQ(c.buckets, t.bucket_count()) << c.wanted;
        EXPECT_EQ(c.threshold, t.threshold()) << c.wanted;
        EXPECT_EQ(0ul, t.size());
    }
}

// A listed prime maps to itself and a number between two primes to the larger one. Past the end of
// the list there is no larger one, so 4294967292 and ~0ul fall back to the last prime.
TEST(HashtableShape, NextPrime) {
    struct Case {
        unsigned long n, prime;
    } cases[] = {
        {0, 19},
        {19, 19},
        {20, 53},
        {152, 383},
        {3221225473ul, 3221225473ul},
        {3221225474ul, 4294967291ul},
        {4294967291ul, 4294967291ul},
        {4294967292ul, 4294967291ul},
        {~0ul, 4294967291ul},
    };
    for (const Case &c : cases) EXPECT_EQ(c.prime, hashtable_next_prime(c.n)) << c.n;
    EXPECT_EQ(28u, sizeof(prime_list) / sizeof(prime_list[0]));
    for (size_t i = 1; i < 28; ++i) EXPECT_LT(prime_list[i - 1], prime_list[i]);
}

TEST(HashtableGrowth, ThroughThePrimeList) {
    // Most rows come in pairs around a growth step. The insertion that would bring the count up to
    // the threshold grows the table first: 13 entries still fit 19 buckets, the 14th moves to 53.
    // `entries` is a running total, so rows must stay in ascending order.
    struct Row {
        int entries;  // after this many insertions of new keys
        unsigned long buckets, threshold;
    } rows[] = {
        {1, 19, 14},       {13, 19, 14},       {14, 53, 39},       {38, 53, 39},    {39, 151, 113},
        {112, 151, 113},   {113, 383, 287},    {286, 383, 287},    {287, 743, 557}, {556, 743, 557},
        {557, 1583, 1187}, {1186, 1583, 1187}, {1187, 3191, 2393},
    };
    IntTable t(19, 0.75f);
    int inserted = 0;
    for (const Row &r : rows) {
        while (inserted < r.entries) {
            t.insert(inserted * 7, inserted);
            ++inserted;
        }
        EXPECT_EQ(r.buckets, t.bucket_count()) << "after " << r.entries;
        EXPECT_EQ(r.threshold, t.threshold()) << "after " << r.entries;
        EXPECT_EQ(static_cast<unsigned long>(r.entries), t.size());
    }
    // Every entry survived every rehash, once.
    std::set<int> seen;
    for (IntTable::iterator it = t.begin(); it != t.end(); ++it) {
        EXPECT_EQ(it.key(), it.value() * 7);
        EXPECT_TRUE(seen.insert(it.key()).second);
    }
    EXPECT_EQ(static_cast<size_t>(inserted), seen.size());
    // The walk above would also find an entry chained in the wrong bucket; lookup goes through the
    // key's hash and would miss it.
    for (int i = 0; i < inserted; ++i) ASSERT_NE(nullptr, t.lookup(i * 7)) << i;
}

// The growth test runs before the key is known to exist: 13 + 1 reaches the threshold 14, so the
// table goes to 53 buckets although the count stays 13. Even a replacement can therefore change
// the iteration order.
TEST(HashtableGrowth, ReplacingAKeyKeepsTheCountButStillTestsGrowth) {
    IntTable t(19, 0.75f);
    for (int i = 0; i < 13; ++i) t.insert(i, i);
    EXPECT_EQ(19ul, t.bucket_count());
    t.insert(5, 500);
    EXPECT_EQ(13ul, t.size());
    EXPECT_EQ(53ul, t.bucket_count());
    EXPECT_EQ(500, *t.lookup(5));
}

TEST(HashtableGrowth, RehashVisitsOldBucketsInIndexOrder) {
    // 160, 107, 54 and 1 lie in buckets 8, 12, 16 and 1 of 19, and all in
    // bucket 1 of 53: after the rehash bucket 1 holds them in the order of
    // their old buckets.
    IntTable t(19, 0.75f);
    for (int k : {160, 107, 54, 1}) t.insert(k, 0);
    // These keys are below 19 and so keep their own number as bucket index in both sizes. The
    // order at the front then depends on the four keys of bucket 1 alone.
    for (int k = 2; k <= 11; ++k) t.insert(k, 0);  // the 14th grows the table
    ASSERT_EQ(53ul, t.bucket_count());
    EXPECT_EQ((std::vector<int>{1, 160, 107, 54, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), keys_in_order(t));
}

// ---- hashes ------------------------------------------------------------------

TEST(HashtableHash, StringsAndInts) {
    // Each character adds itself to five times the hash so far: "ab" is 97 * 5 + 98 = 583 and
    // "abc" is 583 * 5 + 99 = 3014. Characters count as unsigned, so "\xff" gives 255 and not -1.
    struct Case {
        const char *text;
        unsigned long hash;
    } cases[] = {{"", 0}, {"a", 97}, {"ab", 583}, {"abc", 3014}, {"\xff", 255}, {"\x80\x01", 641}};
    hashfunction<string> hs;
    for (const Case &c : cases) EXPECT_EQ(c.hash, hs(string(c.text))) << c.text;
    hashfunction<int> hi;
    // Negative ints are sign-extended to a 64-bit unsigned long.
    EXPECT_EQ(~0ul, hi(-1));
    EXPECT_EQ(5ul, hi(5));
    EXPECT_EQ(0xFFFFFFFF80000000ul, hi(-2147483647 - 1));

    Hashtable<string, int> s19(19, 0.75f), s53(20, 0.75f);
    // 3014 is 158 * 19 + 12 and 56 * 53 + 46.
    EXPECT_EQ(12ul, s19.bucket_of(string("abc")));
    EXPECT_EQ(46ul, s53.bucket_of(string("abc")));
    IntTable t(19, 0.75f);
    // The remainder is taken unsigned: ~0ul % 19 is 16, whereas a signed -1 % 19 would be -1 and
    // no bucket index.
    EXPECT_EQ(16ul, t.bucket_of(-1));
}

TEST(HashtableHash, StringKeysCompareByText) {
    Hashtable<string, int> t(19, 0.75f);
    t.insert(string("node1"), 1);
    string other("node");
    other += "1";
    ASSERT_NE(nullptr, t.lookup(other));
    EXPECT_EQ(1, *t.lookup(other));
    t.insert(other, 2);
    EXPECT_EQ(1ul, t.size());
    EXPECT_EQ(2, *t.lookup(string("node1")));
    EXPECT_EQ(nullptr, t.lookup(string("node2")));
}

// ---- collisions, lookup and removal -------------------------------------------

TEST(HashtableEntries, CollisionsChainInInsertionOrder) {
    IntTable t(19, 0.75f);
    for (int k : {39, 1, 20}) t.insert(k, k * 10);  // all in bucket 1
    EXPECT_EQ((std::vector<int>{39, 1, 20}), keys_in_order(t));
    for (int k : {39, 1, 20}) EXPECT_EQ(k * 10, *t.lookup(k));
    EXPECT_EQ(nullptr, t.lookup(58));  // same bucket, absent
    EXPECT_EQ(nullptr, t.lookup(2));   // bucket never used
    // Removes the middle of the chain, so 39 must be linked on to 20. The result is the number of
    // entries removed, hence 0 the second time.
    EXPECT_EQ(1, t.erase(1));
    EXPECT_EQ(0, t.erase(1));
    EXPECT_EQ((std::vector<int>{39, 20}), keys_in_order(t));
    EXPECT_EQ(2ul, t.size());
    *t.lookup(20) = 7;  // values change in place
    EXPECT_EQ(7, t.find(20).value());
    EXPECT_TRUE(t.contains(39));
    EXPECT_FALSE(t.contains(1));
}

TEST(HashtableEntries, IterationOrderAndEnds) {
    IntTable empty(19, 0.75f);
    EXPECT_TRUE(empty.begin() == empty.end());

    IntTable last(19, 0.75f);
    last.insert(18, 1);  // bucket 18, the last one
    // 37 % 19 is 18 as well, so the iterator has to follow the chain before it finds that no
    // bucket is left.
    last.insert(37, 2);
    IntTable::iterator it = last.begin();
    ASSERT_TRUE(it != last.end());
    EXPECT_EQ(18, it.key());
    ++it;
    EXPECT_EQ(37, it->key);
    it++;
    EXPECT_TRUE(it == last.end());

    IntTable t(19, 0.75f);
    for (int k : {5, 24, 0, 18, 3}) t.insert(k, 0);
    EXPECT_EQ((std::vector<int>{0, 3, 5, 24, 18}), keys_in_order(t));
}

TEST(HashtableEntries, RemovalWhileIterating) {
    IntTable t(19, 0.75f);
    for (int k = 0; k < 100; ++k) t.insert(k, k);
    unsigned long buckets = t.bucket_count();
    int visited = 0;
    // The loop header has no step because erase(it) returns the following entry; stepping again
    // would skip one.
    for (IntTable::iterator it = t.begin(); it != t.end();) {
        ++visited;
        if (it.key() % 2)
            it = t.erase(it);
        else
            ++it;
    }
    EXPECT_EQ(100, visited);
    EXPECT_EQ(50ul, t.size());
    for (int k = 0; k < 100; ++k) EXPECT_EQ(k % 2 == 0, t.contains(k)) << k;

    // Erasing another entry leaves the iterator where it stands valid.
    IntTable::iterator it = t.find(0);
    EXPECT_EQ(1, t.erase(38));
    EXPECT_EQ(0, it.key());
    int rest = 0;
    for (; it != t.end(); ++it) ++rest;
    EXPECT_GT(rest, 0);

    // Removing everything keeps the bucket count; refilling below the
    // threshold does not regrow.
    for (IntTable::iterator e = t.begin(); e != t.end();) e = t.erase(e);
    EXPECT_EQ(0ul, t.size());
    EXPECT_TRUE(t.begin() == t.end());
    EXPECT_EQ(buckets, t.bucket_count());
    // With 151 buckets the threshold is 113, so 112 keys go in. The last one finds 111 entries,
    // and 111 + 1 is still below 113.
    for (int k = 0; k < static_cast<int>(t.threshold()) - 1; ++k) t.insert(k, k);
    EXPECT_EQ(buckets, t.bucket_count());
}

TEST(HashtableEntries, ClearKeepsBucketsAndTheTableUsable) {
    IntTable t(19, 0.75f);
    for (int k = 0; k < 20; ++k) t.insert(k, k);
    t.clear();
    EXPECT_EQ(0ul, t.size());
    EXPECT_EQ(53ul, t.bucket_count());
    EXPECT_TRUE(t.begin() == t.end());
    t.insert(52, 1);  // the last bucket
    EXPECT_EQ((std::vector<int>{52}), keys_in_order(t));
}

// ---- ownership ---------------------------------------------------------------------

TEST(HashtableOwnership, ValuesAreCopiesAndPointeesAreNeverFreed) {
    Tracked::live = 0;
    {
        Hashtable<int, Tracked> t(19, 0.75f);
        Tracked v(1);
        t.insert(1, v);
        t.insert(2, v);
        // One copy per entry, plus v itself.
        EXPECT_EQ(3, Tracked::live);
        t.insert(2, Tracked(5));  // replaced in place
        EXPECT_EQ(3, Tracked::live);
        EXPECT_EQ(1, t.erase(1));
        EXPECT_EQ(2, Tracked::live);
        for (int k = 10; k < 40; ++k) t.insert(k, v);  // through two rehashes
        // Key 2 and keys 10 to 39 make 31 entries, and v is the 32nd object.
        EXPECT_EQ(32, Tracked::live);
        EXPECT_EQ(5, t.lookup(2)->v);
    }
    EXPECT_EQ(0, Tracked::live);

    Tracked *a = new Tracked(1), *b = new Tracked(2);
    {
        Hashtable<string, Tracked *> t(19, 0.75f);
        t.insert(string("a"), a);
        t.insert(string("b"), b);
        // Erasing and clearing drop the pointer and leave the object alone. The test deletes a and
        // b itself at the end, so a table that freed them would cause a double delete.
        t.erase(string("a"));
        t.clear();
        t.insert(string("b"), b);
    }
    EXPECT_EQ(2, Tracked::live);
    delete a;
    delete b;
}

}  // namespace
