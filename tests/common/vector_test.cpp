// Vector: wire form byte for byte, decoding rules, and refusal of what a
// peer may not make us do (negative or huge counts, cut records).
#include "common/Vector.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cvapi/streams/CvMemStream.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// Copies the stream's buffer out, so the result stays usable after the stream is gone.
Bytes bytes_of(const CvMemStream &s) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data());
    return Bytes(p, p + s.size());
}

// Big-endian XDR int.
void put(Bytes &b, int v) {
    // Shifting the unsigned value gives defined bytes for negatives too: -1 becomes ff ff ff ff,
    // and 258 becomes 00 00 01 02.
    unsigned u = static_cast<unsigned>(v);
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<unsigned char>(u >> shift));
}
Bytes ints(std::initializer_list<int> values) {
    Bytes b;
    for (int v : values) put(b, v);
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}
// "ab" gives 00 00 00 02 61 62 00 00. Padding by the size of the whole buffer works because the
// length in front takes exactly four bytes. An empty string is its length alone.
Bytes text(const char *t) {  // the string form: length, bytes, padding
    Bytes b;
    int n = static_cast<int>(strlen(t));
    put(b, n);
    for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(t[i]));
    while (b.size() % 4) b.push_back(0);
    return b;
}

// A new CvMemStream encodes without being told to. v is not const because the same route call also
// serves decoding, where it fills the vector.
template <class T>
Bytes encode(Vector<T> &v) {
    CvMemStream s;
    EXPECT_EQ(1, v.route(s));
    return bytes_of(s);
}

// A CvMemStream built over existing bytes decodes. The result of route is returned unchecked,
// since many callers expect 0.
template <class T>
int decode(Vector<T> &v, const Bytes &b) {
    CvMemStream s(reinterpret_cast<const char *>(b.data()), b.size());
    return v.route(s);
}

// An object that routes itself as one int.
struct Obj {
    int id;
    // Writes or reads id, depending on the direction of the stream.
    int route(CvStream &s) { return s.route(id); }
};

// ---- wire form ------------------------------------------------------------

struct WireCase {
    const char *name;
    // Held as a function, so each vector is built and encoded only when the loop reaches its case.
    std::function<Bytes()> encode;
    Bytes expected;
};

TEST(VectorWire, EncodedBytesTable) {
    // Static, so the lambdas below can take their addresses without capturing them.
    static Obj o1{3}, o2{-2};
    const WireCase cases[] = {
        {"ints 7 and 9, increment 5",
         [] {
             Vector<int> v(0, 5);
             v.insert(7);
             v.insert(9);
             return encode(v);
         },
         ints({2, 5, 7, 9})},
        {"empty vector: header only",
         [] {
             Vector<int> v(0, 5);
             return encode(v);
         },
         ints({0, 5})},
        {"the increment travels as given",
         [] {
             Vector<int> v(4, 0);
             // Indexing past the count extends it: the vector starts with room for 4 and count 0,
             // and this assignment makes the count 1.
             v[0] = -1;
             return encode(v);
         },
         ints({1, 0, -1})},
        {"spare capacity and slots past the count do not travel",
         [] {
             Vector<int> v(10, 3);
             v[0] = 1;
             v[1] = 2;
             v[2] = 3;
             // The count drops from 3 to 1 while the capacity stays. The header then says 1 and 3,
             // and one element follows it.
             v.resize(1);
             return encode(v);
         },
         ints({1, 3, 1})},
        {"unsigned ints",
         [] {
             Vector<unsigned> v(0, 5);
             // Has the same four bytes as the int -1, which is how the expected value is written.
             v.insert(0xFFFFFFFFu);
             v.insert(1u);
             return encode(v);
         },
         ints({2, 5, -1, 1})},
        {"unsigned longs as 64-bit integers",
         [] {
             Vector<unsigned long> v(0, 5);
             // Needs an unsigned long of 64 bits. Each byte differs, so a wrong byte order or
             // swapped halves would show.
             v.insert(0x0102030405060708ul);
             return encode(v);
         },
         cat({ints({1, 5}), Bytes{1, 2, 3, 4, 5, 6, 7, 8}})},
        {"strings in the string form",
         [] {
             Vector<string> v(0, 5);
             v.insert("ab");
             v.insert("");
             v.insert("hello");
             return encode(v);
         },
         cat({ints({3, 5}), text("ab"), text(""), text("hello")})},
        {"pairs of string and int",
         [] {
             Vector<std::pair<string, int>> v(0, 5);
             v.insert(std::make_pair(string("n1"), 4));
             return encode(v);
         },
         cat({ints({1, 5}), text("n1"), ints({4})})},
        {"vectors of vectors",
         [] {
             Vector<Vector<string>> v(0, 2);
             v[0].insert("x");
             // The bare index is enough to create the slot: the outer count becomes 2, and the
             // inner vector travels as its own header, 0 and 5.
             v[1];  // an empty inner vector (capacity 0, increment 5)
             return encode(v);
         },
         cat({ints({2, 2}), ints({1, 5}), text("x"), ints({0, 5})})},
        {"pointers to objects that route themselves",
         [] {
             Vector<Obj *> v(0, 5);
             // The addresses do not travel; each object's route writes its id in the place of the
             // pointer.
             v.insert(&o1);
             v.insert(&o2);
             return encode(v);
         },
         ints({2, 5, 3, -2})},
    };
    for (const WireCase &c : cases) EXPECT_EQ(c.expected, c.encode()) << c.name;
}

TEST(VectorWire, EncodingChangesNothing) {
    Vector<string> v(8, 3);
    v.insert("a");
    v.insert("b");
    encode(v);
    EXPECT_EQ(2, v.size());
    // Decoding trims the capacity to the count; encoding must not, so 8 stays although only two
    // slots are used.
    EXPECT_EQ(8, v.capacity());
    EXPECT_EQ(3, v.increment());
    EXPECT_STREQ("b", v[1].chars());
}

TEST(VectorWire, AVectorRoutesThroughTheStreamAndTheBase) {
    Vector<int> v(0, 5);
    v.insert(7);
    CvMemStream s;
    // Through the base reference the call must still reach Vector's own route; the bytes equal
    // those of a direct call.
    GenericVector &g = v;
    EXPECT_EQ(1, s.route(g));  // CvStream::route(GenericVector&) forwards
    EXPECT_EQ(ints({1, 5, 7}), bytes_of(s));

    // A SimpleVector keeps the base route: nothing travels, answer 1.
    SimpleVector<int> plain(0, 5);
    plain.insert(7);
    CvMemStream t;
    EXPECT_EQ(1, t.route(static_cast<GenericVector &>(plain)));
    EXPECT_EQ(0u, t.size());
}

TEST(VectorWire, RouteSizeCarriesTheHeaderOnly) {
    Vector<int> v(0, 6);
    v.insert(1);
    v.insert(2);
    CvMemStream s;
    EXPECT_EQ(1, v.route_size(s));
    EXPECT_EQ(ints({2, 6}), bytes_of(s));

    Vector<int> d(0, 5);
    Bytes header = ints({3, 7});
    CvMemStream r(reinterpret_cast<const char *>(header.data()), header.size());
    // Decoding the header alone already sets the count to 3 with exactly that much room, before
    // any element has been read.
    EXPECT_EQ(1, d.route_size(r));
    EXPECT_EQ(3, d.size());
    EXPECT_EQ(3, d.capacity());
    EXPECT_EQ(7, d.increment());
}

// ---- decoding -------------------------------------------------------------

TEST(VectorDecode, RoundTripsOfEveryElementKind) {
    {
        Vector<int> v(0, 5), back(0, 5);
        // The lowest int is written as a subtraction because 2147483648 does not fit an int
        // literal.
        for (int x : {0, -1, 2147483647, -2147483647 - 1}) v.insert(x);
        ASSERT_EQ(1, decode(back, encode(v)));
        EXPECT_EQ(1, back == v);
    }
    {
        Vector<string> v(0, 5), back(0, 5);
        std::string long_text(70000, 'z');  // read in chunks by the stream
        for (const char *t : {"", "a", "abcd", "abcde", long_text.c_str()}) v.insert(t);
        ASSERT_EQ(1, decode(back, encode(v)));
        // Checked before indexing, because indexing past the count would extend the vector and
        // hide a missing element.
        ASSERT_EQ(5, back.size());
        for (int i = 0; i < 5; ++i) EXPECT_STREQ(v[i].chars(), back[i].chars());
    }
    {
        Vector<unsigned long> v(0, 5), back(0, 5);
        v.insert(~0ul);
        v.insert(42ul);
        ASSERT_EQ(1, decode(back, encode(v)));
        EXPECT_EQ(~0ul, back[0]);
        EXPECT_EQ(42ul, back[1]);
    }
    {
        Vector<std::pair<string, int>> v(0, 5), back(0, 5);
        v.insert(std::make_pair(string("k"), -9));
        ASSERT_EQ(1, decode(back, encode(v)));
        EXPECT_STREQ("k", back[0].first.chars());
        EXPECT_EQ(-9, back[0].second);
    }
    {
        Vector<Vector<string>> v(0, 5), back(0, 5);
        v[0].insert("p");
        v[1].insert("q");
        v[1].insert("r");
        ASSERT_EQ(1, decode(back, encode(v)));
        ASSERT_EQ(2, back.size());
        ASSERT_EQ(2, back[1].size());
        EXPECT_STREQ("r", back[1][1].chars());
    }
}

TEST(VectorDecode, TakesCountAndIncrementFromTheSenderWithNoSpareRoom) {
    Vector<int> v(0, 5);
    for (int i = 0; i < 20; ++i) v.insert(i);  // capacity 20 is not 3
    ASSERT_EQ(1, decode(v, ints({3, 7, 10, 20, 30})));
    EXPECT_EQ(3, v.size());
    EXPECT_EQ(3, v.capacity());
    EXPECT_EQ(7, v.increment());
    EXPECT_EQ(30, v[2]);
    v.insert(40);  // grows by the sender's increment
    // Three elements fill the decoded capacity of 3, so the insert must grow, by the 7 from the
    // header and not by the 5 given at construction.
    EXPECT_EQ(3 + 7, v.capacity());
}

TEST(VectorDecode, LargeVectorsEndWithCapacityEqualToCount) {
    const int n = 5000;  // more than the first batch of slots
    Vector<int> v(0, 5), back(0, 5);
    for (int i = 0; i < n; ++i) v.insert(i * 3);
    // Slots are made in batches while elements arrive, so the last batch may overshoot; the
    // capacity must still end at 5000 exactly.
    ASSERT_EQ(1, decode(back, encode(v)));
    EXPECT_EQ(n, back.size());
    EXPECT_EQ(n, back.capacity());
    EXPECT_EQ(1, back == v);
}

TEST(VectorDecode, ClassSlotsAreReplacedNotLeaked) {
    Vector<string> v(0, 5);
    v.insert("old one");
    v.insert("old two");
    Vector<string> src(0, 2);
    src.insert("new");
    // Two strings are replaced by one. The old slots must not survive behind the new count, and
    // the sender's increment of 2 replaces 5.
    ASSERT_EQ(1, decode(v, encode(src)));
    ASSERT_EQ(1, v.size());
    EXPECT_STREQ("new", v[0].chars());
    EXPECT_EQ(2, v.increment());
}

// ---- what a peer may not do -------------------------------------------------

struct RefusedCase {
    const char *name;
    Bytes bytes;
};

TEST(VectorDecode, RefusedHeadersLeaveAValidEmptyVector) {
    const RefusedCase cases[] = {
        {"negative count", ints({-1, 5})},
        {"most negative count", ints({-2147483647 - 1, 5})},
        {"count above the bound", ints({Vector<int>::MAX_DECODE_COUNT + 1, 5})},
        {"largest count", ints({2147483647, 5})},
        {"negative increment", ints({1, -5, 7})},
        {"increment above the bound", ints({1, Vector<int>::MAX_DECODE_COUNT + 1, 7})},
        {"no header at all", Bytes{}},
        {"count only", ints({2})},
    };
    for (const RefusedCase &c : cases) {
        SCOPED_TRACE(c.name);
        Vector<string> v(0, 5);
        // Gives the vector something to lose, so a size of 0 afterwards shows that a refused
        // header clears the old contents.
        v.insert("before");
        CvMemStream s(reinterpret_cast<const char *>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(0, v.route(s));
        EXPECT_EQ(0, v.size());
        // Only a lower bound: the cases fail at different points of the header, and the capacity
        // left behind is not fixed.
        EXPECT_GE(v.capacity(), 0);
        // The insert has to work with whatever capacity and increment the refusal left.
        v.insert("after");  // still usable
        EXPECT_EQ(1, v.size());
        EXPECT_STREQ("after", v[0].chars());
    }
}

TEST(VectorDecode, NegativeCountFailsBeforeAnythingElseIsRead) {
    Bytes b = ints({-1, 5, 1, 2});
    CvMemStream s(reinterpret_cast<const char *>(b.data()), b.size());
    Vector<int> v(0, 5);
    EXPECT_EQ(0, v.route(s));
    // Four bytes are the count alone, so the increment and the two elements behind it were never
    // read.
    EXPECT_EQ(4u, s.position());
    EXPECT_EQ(5, v.increment());
}

TEST(VectorDecode, ACountTheRecordCannotHoldCostsLittle) {
    // A million elements announced, two sent.
    Bytes b = ints({Vector<int>::MAX_DECODE_COUNT, 5, 1, 2});
    Vector<int> v(0, 5);
    EXPECT_EQ(0, decode(v, b));
    EXPECT_EQ(0, v.size());
    // The announced count passes the bound check, so the limit must come from growing in batches:
    // the data ends after two ints, before room beyond the first batch is made.
    EXPECT_LE(v.capacity(), static_cast<int>(Vector<int>::DECODE_BATCH));

    Vector<string> s(0, 5);
    // Here the stream runs dry at the second string, after one has been decoded; that one must be
    // dropped as well.
    EXPECT_EQ(0, decode(s, cat({ints({Vector<string>::MAX_DECODE_COUNT, 5}), text("only")})));
    EXPECT_EQ(0, s.size());
    EXPECT_LE(s.capacity(), static_cast<int>(Vector<string>::DECODE_BATCH));
}

TEST(VectorDecode, ARecordCutAtEveryOffsetFailsCleanly) {
    Vector<string> strings(0, 5);
    for (const char *t : {"alpha", "", "be"}) strings.insert(t);
    Vector<Vector<string>> nested(0, 5);
    nested[0].insert("x");
    // Indexing 2 also creates slot 1, so the sample holds an empty inner vector between two filled
    // ones.
    nested[2].insert("yz");
    Vector<int> numbers(0, 5);
    for (int i = 0; i < 1500; i += 100) numbers.insert(i);
    Vector<std::pair<string, int>> pairs(0, 5);
    pairs.insert(std::make_pair(string("abc"), 1));
    pairs.insert(std::make_pair(string("d"), 2));

    struct Sample {
        const char *name;
        Bytes bytes;
        std::function<int(const Bytes &)> decode_into_fresh;
    } samples[] = {
        {"strings", encode(strings),
         [](const Bytes &b) {
             Vector<string> v(0, 5);
             // Old contents, so that size 0 after a failure means cleared and not merely never
             // filled.
             v.insert("junk");
             int r = decode(v, b);
             // The same function also decodes the whole record, where the vector is rightly not
             // empty, so the size is checked only on failure.
             if (!r) {
                 EXPECT_EQ(0, v.size());
             }
             return r;
         }},
        {"nested", encode(nested),
         [](const Bytes &b) {
             Vector<Vector<string>> v(0, 5);
             int r = decode(v, b);
             if (!r) {
                 EXPECT_EQ(0, v.size());
             }
             return r;
         }},
        {"numbers", encode(numbers),
         [](const Bytes &b) {
             Vector<int> v(0, 5);
             int r = decode(v, b);
             if (!r) {
                 EXPECT_EQ(0, v.size());
             }
             return r;
         }},
        {"pairs", encode(pairs),
         [](const Bytes &b) {
             Vector<std::pair<string, int>> v(0, 5);
             int r = decode(v, b);
             if (!r) {
                 EXPECT_EQ(0, v.size());
             }
             return r;
         }},
    };
    for (const Sample &s : samples) {
        SCOPED_TRACE(s.name);
        // The whole record must decode first; otherwise the failures below could have a cause
        // other than the cut.
        ASSERT_EQ(1, s.decode_into_fresh(s.bytes));
        // Runs from no bytes to one short of the whole. The strings sample is 8 + 12 + 4 + 8 = 32
        // bytes, so its last cut, at 31, loses only a padding byte of "be" and must still fail.
        for (size_t cut = 0; cut < s.bytes.size(); ++cut) {
            Bytes part(s.bytes.begin(), s.bytes.begin() + static_cast<long>(cut));
            EXPECT_EQ(0, s.decode_into_fresh(part)) << "cut at " << cut;
        }
    }
}

TEST(VectorDecode, PointerSlotsHoldNoObjectsSoDecodingThemFails) {
    Vector<Obj *> v(0, 5);
    // New slots hold pointers without an Obj behind them, so there is nothing whose route could
    // take the 3 and the 4. With count 0 no slot is visited, and decoding succeeds.
    EXPECT_EQ(0, decode(v, ints({2, 5, 3, 4})));
    EXPECT_EQ(0, v.size());
    EXPECT_EQ(1, decode(v, ints({0, 5})));  // nothing to route into
    EXPECT_EQ(0, v.size());
}

TEST(VectorDecode, AStreamWithoutTransportFailsEveryRoute) {
    CvStream bare;
    Vector<int> v(0, 5);
    v.insert(1);
    EXPECT_EQ(0, v.route(bare));
    EXPECT_EQ(1, v.size());  // encoding failures change nothing
    bare.decode();
    // The same failure has the opposite effect in this direction: a failed decode empties the
    // vector, whereas the failed encode above kept its element.
    EXPECT_EQ(0, v.route(bare));
    EXPECT_EQ(0, v.size());
}

// ---- the element route of pointer elements ---------------------------------

// A stream type offering the element route: pointer elements prefer it.
struct ElementRouteStream {
    const void *seen = nullptr;
    // e is a reference to the caller's pointer, so its address identifies the slot. A by-value
    // parameter would record the address of a copy.
    int route(Element *const &e) {
        seen = &e;
        return 1;
    }
};

TEST(VectorElementForm, TheStreamsElementRouteIsGivenTheSlotItself) {
    Element *slot = nullptr;
    ElementRouteStream s;
    // Calls route_pointer directly, since this stream is not a CvStream. The slot is null, which
    // shows that the pointer is handed on without being followed.
    EXPECT_EQ(1, cv_detail::route_pointer(s, slot, cv_detail::rank<3>()));
    EXPECT_EQ(static_cast<const void *>(&slot), s.seen);
}

// A type with a library-style element route: a static encoder that also
// takes null (written as -1 here), and its own route for the value.
struct Node {
    int id;
    static int route_encode(CvStream &s, Node *n) {
        // The added 1000 tells the two routes apart: a node with id 1 travels as 1001 through this
        // encoder but as 1 through its own route.
        int v = n != nullptr ? 1000 + n->id : -1;
        return s.route(v);
    }
    int route(CvStream &s) { return s.route(id); }
};
struct Leaf : Node {};  // a descendant travels through its base's encoder

TEST(VectorElementForm, PointersUseTheirTypesElementEncoderNullIncluded) {
    Node a{1};
    Leaf b;
    b.id = 2;
    Vector<Node *> v(0, 5);
    v.insert(&a);
    v.insert(nullptr);
    // 1001 and -1 show that the static encoder was called for both slots; the member route would
    // have written a plain 1 and has no object to run on for the null.
    EXPECT_EQ(ints({2, 5, 1001, -1}), encode(v));
    Vector<Leaf *> leaves(0, 5);
    leaves.insert(&b);
    EXPECT_EQ(ints({1, 5, 1002}), encode(leaves));

    // Decoded slots designate no object to read into.
    Vector<Node *> back(0, 5);
    EXPECT_EQ(0, decode(back, ints({1, 5, 1001})));
    EXPECT_EQ(0, back.size());
}

}  // namespace
