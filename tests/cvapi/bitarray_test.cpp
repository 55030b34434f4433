// BitArray and BitVector.
#include "cvapi/objects/BitArray.h"

#include <gtest/gtest.h>

#include <vector>

#include "cvapi/streams/CvMemStream.h"

namespace {

// size is only the starting size: an index past it grows the array, so bits({40}) would end with
// 41 bits.
BitArray bits(std::vector<int> set, int size = 32) {
    BitArray b(size);
    for (int i : set) b.set(i);
    return b;
}

TEST(BitArrayTest, SetClearTestAndGrowth) {
    BitArray b;
    EXPECT_EQ(b.size(), 32);
    EXPECT_EQ(b.ones(), 0);
    b.set(3);
    // With an int, += sets one bit. 31 is the last index of the initial 32, so the size stays.
    b += 31;
    EXPECT_EQ(b.size(), 32);
    b.set(100);  // grows
    // Growth goes to the index plus one, not up to a full word: bit 100 gives 101.
    EXPECT_EQ(b.size(), 101);
    EXPECT_TRUE(b.test(100));
    EXPECT_EQ(b.ones(), 3);
    b.clear(500);  // past the end: nothing
    EXPECT_EQ(b.size(), 101);
    EXPECT_EQ(b.test(500), 0);
    EXPECT_EQ(b.test(-1), 0);
    b -= 3;
    EXPECT_EQ(b[3], 0);
    // The search includes its starting index, and -1 means that no set bit is left.
    EXPECT_EQ(b.next_set(0), 31);
    EXPECT_EQ(b.next_set(32), 100);
    EXPECT_EQ(b.next_set(101), -1);
    b.resize(40);  // drops bit 100
    // Bit 3 was removed and bit 100 cut off, which leaves 31.
    EXPECT_EQ(b.ones(), 1);
    b.resize(200);
    EXPECT_EQ(b.test(100), 0);  // dropped bits do not come back
    b.set_all();
    EXPECT_EQ(b.ones(), 200);
    b.clear_all();
    EXPECT_EQ(b.ones(), 0);
}

TEST(BitArrayTest, SetOperationsTable) {
    struct Case {
        const char *what;
        // The larger size wins for |=, so 32 and 64 bits give 64. For &= the left side keeps its
        // 64 bits, and those beyond the shorter right side are cleared, so 40 goes.
        BitArray result;
        std::vector<int> want;
        int size;
    } cases[] = {
        {"|=", bits({1, 2}) |= bits({2, 40}, 64), {1, 2, 40}, 64},
        {"&=", bits({1, 2, 40}, 64) &= bits({2, 3}), {2}, 64},
        {"+= array", bits({1}) += bits({5}), {1, 5}, 32},
        {"-= array", bits({1, 5, 33}, 64) -= bits({5}), {1, 33}, 64},
        {"~", ~bits({0, 1}, 4), {2, 3}, 4},
        {"~ keeps the size", ~bits({0}, 3), {1, 2}, 3},
    };
    for (Case &c : cases) {
        std::vector<int> got;
        for (int i = c.result.next_set(0); i >= 0; i = c.result.next_set(i + 1)) got.push_back(i);
        EXPECT_EQ(got, c.want) << c.what;
        EXPECT_EQ(c.result.size(), c.size) << c.what;
    }
    // 33 bits need two words. The complement must not count the 31 unused bits of the second, or
    // this would be 64.
    EXPECT_EQ((~bits({}, 33)).ones(), 33);
    EXPECT_TRUE(bits({1, 2}) == bits({1, 2}, 100));  // sizes may differ
    EXPECT_TRUE(bits({1}) != bits({2}));
}

TEST(BitArrayTest, TextForm) {
    EXPECT_STREQ(bits({}).to_string().chars(), "");
    // Only runs of three or more are folded: 0 to 3 becomes "0-3", while the pair 7,8 stays a
    // list.
    EXPECT_STREQ(bits({0, 1, 2, 3, 5, 7, 8}).to_string().chars(), "0-3,5,7,8");
    EXPECT_STREQ(bits({31}).to_string().chars(), "31");
    EXPECT_STREQ(string(bits({4, 5, 6})).chars(), "4-6");
}

TEST(BitArrayTest, WireFormAndBadInput) {
    BitArray b = bits({0, 33}, 40);
    CvMemStream m;
    ASSERT_EQ(1, b.route(m));
    // Big-endian: the size 40, then one 32-bit word per 32 bits, lowest bit first. Bit 0 makes the
    // first word 1, and bit 33 is bit 1 of the second word, making it 2.
    const unsigned char want[] = {0, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0, 2};
    ASSERT_EQ(m.size(), sizeof want);
    EXPECT_EQ(0, memcmp(m.data(), want, sizeof want));
    m.decode();
    // Starts at size 0, so the 40 checked below must have come from the stream.
    BitArray back(0);
    ASSERT_EQ(1, back.route(m));
    EXPECT_TRUE(back == b);
    EXPECT_EQ(back.size(), 40);

    // Claims 2147483647 bits with a single word behind it. The refusal must also leave the target
    // as it was.
    const unsigned char huge[] = {0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 0};
    CvMemStream h(reinterpret_cast<const char *>(huge), sizeof huge);
    BitArray x;
    EXPECT_EQ(0, x.route(h));
    EXPECT_EQ(x.size(), 32);  // unchanged
    // 64 bits need two words and only one follows.
    const unsigned char cut[] = {0, 0, 0, 64, 0, 0, 0, 1};
    CvMemStream c(reinterpret_cast<const char *>(cut), sizeof cut);
    EXPECT_EQ(0, x.route(c));
}

TEST(BitVectorTest, JobKeySizedVector) {
    BitVector v(65519);
    EXPECT_EQ(v.size(), 65519);
    EXPECT_EQ(v.count(), 0);
    // The first and last valid indexes, and both sides of a word boundary.
    for (int k : {0, 31, 32, 65518}) v.set(k);
    EXPECT_EQ(v.count(), 4);
    EXPECT_TRUE(v.test(65518));
    EXPECT_EQ(v.test(65519), 0);
    v.clear(31);
    v.clear(70000);  // past the end: nothing
    EXPECT_EQ(v.count(), 3);
    EXPECT_EQ(v.size(), 65519);
    SimpleVector<int> out(0, 5);
    v.output_vector(out);
    ASSERT_EQ(out.size(), 3);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 32);
    EXPECT_EQ(out[2], 65518);
}

TEST(BitVectorTest, ShortMapsStaySafe) {
    BitVector v(168);
    v.set(200);  // a map made before the machine count rose
    EXPECT_EQ(v.size(), 201);
    EXPECT_TRUE(v.test(200));
    // Cuts off bit 200, the only one set.
    v.resize(100);
    EXPECT_EQ(v.count(), 0);
    // A negative index is ignored and does not grow the vector or set a bit.
    v.set(-3);
    EXPECT_EQ(v.count(), 0);
    v.set(99);
    v.clear_all();
    EXPECT_EQ(v.count(), 0);
}

}  // namespace
