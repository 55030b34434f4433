// The object model: field tables, the tagged wire form through memory and
// socket streams, unknown fields, bad input, factories and reference
// counting.
#include "cvapi/objects/Context.h"

#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/UiList.h"
#include "cvapi/base/Printer.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Step.h"
#include "cvapi/objects/ContextFactory.h"
#include "cvapi/objects/ListCodec.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/NetRecordStream.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// Copies the stream's buffer, so the result outlives the stream. Reading it as unsigned char lets
// a byte such as 0x9c compare equal to the literals in the expected arrays, where a signed char
// would hold a negative number.
Bytes bytes_of(const CvMemStream &m) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(m.data());
    return Bytes(p, p + m.size());
}

// Test classes: a part (embedded and by pointer), a base with one field of
// every kind, and a derived class that extends the base's table.
enum {
    T_PART = 901,
    T_THING = 902,
    T_UNKNOWN = 903,
    S_PART_N = 90101,
    // Enumerators without a value count on from the one above, so inserting one in the middle
    // renumbers the rest. S_A_INT must stay 90201, which is 0x00016059, because
    // WritesTheCodeAndTheFetchedElement spells out those bytes.
    S_A_INT = 90201,
    S_A_BOOL,
    S_A_INT64,
    S_A_DOUBLE,
    S_A_STRING,
    S_A_STRINGS,
    S_A_INTS,
    S_A_PART,
    S_A_PART_PTR,
    S_A_LONG_LONG,
    S_B_EXTRA = 90301,
    S_B_ITEM,
    S_B_ONLY_FILE,
    S_NEW_1 = 90401,
    S_NEW_2,
    S_NEW_3,
    S_NEW_4,
};

// Leak detector: tests take its value before a decode and expect the same value afterwards. A
// Derived counts as two objects, its Base and the embedded _part. After fill() it counts as five:
// those two, the Part behind _part_ptr and the two list items.
std::atomic<int> g_live{0};  // test objects alive

class Part : public Context {
  public:
    CV_FIELDS(Part);
    // Both constructors raise the count that the destructor lowers. A constructor added without
    // the increment would let g_live drift and could hide a leak.
    Part() { ++g_live; }
    explicit Part(int n) : _n(n) { ++g_live; }
    ~Part() override { --g_live; }
    int sub_type() const override { return T_PART; }
    int _n = 0;
};
CV_FIELD_TABLE(Part, Context, CV_FIELD(Part, _n, S_PART_N, "PartN"))

class Base : public Context {
  public:
    CV_FIELDS(Base);
    Base() { ++g_live; }
    ~Base() override {
        delete _part_ptr;
        --g_live;
    }
    int sub_type() const override { return T_THING; }

    int _i = 0;
    bool _b = false;
    int64_t _l = 0;
    double _d = 0.0;
    string _s;
    Vector<string> _strings;
    Vector<int> _ints;
    Part _part;
    // Owned, and deleted by the destructor. A decode fills the object already here in place and
    // makes a new one when the pointer is null; the round trip and the decode into a target cover
    // one case each.
    Part *_part_ptr = nullptr;
    long long _ll = 0;
};
// The rows name no kind: it follows from the member's type, so changing a member's type changes
// how the field is handled. That is why _l and _ll both exist: int64_t and long long may be
// different types, and _ll is expected to be CV_FIELD_LONG_LONG.
CV_FIELD_TABLE(Base, Context, CV_FIELD(Base, _i, S_A_INT, "Count"), CV_FIELD(Base, _b, S_A_BOOL, "Flag"),
               CV_FIELD(Base, _l, S_A_INT64, "Big"), CV_FIELD(Base, _d, S_A_DOUBLE, "Ratio"),
               CV_FIELD(Base, _s, S_A_STRING, "Name"), CV_FIELD(Base, _strings, S_A_STRINGS, "Names"),
               CV_FIELD(Base, _ints, S_A_INTS, "Numbers"), CV_FIELD(Base, _part, S_A_PART, nullptr),
               CV_FIELD(Base, _part_ptr, S_A_PART_PTR, nullptr),
               CV_FIELD(Base, _ll, S_A_LONG_LONG, "LongLong"))

int only_file(Context *, CvStream &s) { return s.route_flag() == 0x26000000; }

class Derived : public Base {
  public:
    CV_FIELDS(Derived);
    Derived() {}
    // The list holds parts made with new, by fill() or by decodeItem(), and this object owns them.
    // They are removed one by one before the Base destructor frees _part_ptr.
    ~Derived() override {
        while (Part *p = _items.delete_first()) delete p;
    }
    // Writes the whole list under the one field code, while decodeItem() below reads a single part
    // per call. Reading the list back therefore takes one decodeItem() call for each part sent.
    int encodeItems(CvStream &s, const CvField &f) { return cv_encode_list(s, f.spec, _items); }
    // Returns 0 when no Part could be read, which makes the decode fail. Otherwise the list takes
    // ownership of the part, and parts are appended, so they keep the order in which they were
    // sent.
    int decodeItem(CvStream &s, const CvField &) {
        Part *p = cv_decode_item<Part>(s);
        if (p == nullptr) return 0;
        _items.insert_last(p);
        return 1;
    }
    int _extra = 0;
    int _only_file = 0;
    UiList<Part> _items;
};
CV_FIELD_TABLE(Derived, Base, CV_FIELD(Derived, _extra, S_B_EXTRA, "Extra"),
               CV_FIELD_CODE(Derived, S_B_ITEM, nullptr, encodeItems, decodeItem),
               CV_FIELD_IF(Derived, _only_file, S_B_ONLY_FILE, "OnlyFile", only_file))

Context *make_part() { return new Part(); }
Context *make_derived() { return new Derived(); }

// The constructor runs during static initialisation, so both allocators are in place before the
// first test decodes anything.
struct Registered {
    Registered() {
        context_factory().add_context_allocator(T_PART, make_part);
        // Derived inherits its sub-type from Base, and OldThing and NewThing answer with the same
        // number. A record written by any of them becomes a Derived when decoded without a target.
        context_factory().add_context_allocator(T_THING, make_derived);
    }
} g_registered;

// Gives each field a value that differs from its initial one, so a field lost on the way shows up.
// Among them are numbers beyond 32 bits, negative numbers and an empty string between two others.
// Expects a fresh object: the arrays and the list are appended to, and _part_ptr is overwritten
// without freeing an earlier part.
void fill(Derived &d) {
    d._i = -42;
    d._b = true;
    d._l = -9000000000LL;
    d._d = 2.5;
    d._s = "a text longer than the inline buffer of the string";
    d._strings.insert(string("x"));
    d._strings.insert(string(""));
    d._strings.insert(string("zz"));
    d._ints.insert(7);
    d._ints.insert(-9);
    d._part._n = 5;
    d._part_ptr = new Part(6);
    d._ll = -1234567890123LL;
    d._extra = 77;
    d._only_file = 3;
    d._items.insert_last(new Part(1));
    d._items.insert_last(new Part(2));
}

// Here a is the filled original and b the decoded copy; a._part_ptr is used without a null check,
// so a must have been through fill(). The size checks are ASSERTs because the loops after them
// index both arrays. A failed ASSERT leaves only this helper, and the calling test goes on.
void expect_same(Derived &a, Derived &b, bool only_file_sent) {
    EXPECT_EQ(a._i, b._i);
    EXPECT_EQ(a._b, b._b);
    EXPECT_EQ(a._l, b._l);
    EXPECT_EQ(a._d, b._d);
    EXPECT_STREQ(a._s.chars(), b._s.chars());
    ASSERT_EQ(a._strings.size(), b._strings.size());
    for (int i = 0; i < a._strings.size(); ++i) EXPECT_STREQ(a._strings[i].chars(), b._strings[i].chars());
    ASSERT_EQ(a._ints.size(), b._ints.size());
    for (int i = 0; i < a._ints.size(); ++i) EXPECT_EQ(a._ints[i], b._ints[i]);
    EXPECT_EQ(a._part._n, b._part._n);
    ASSERT_NE(b._part_ptr, nullptr);
    EXPECT_EQ(a._part_ptr->_n, b._part_ptr->_n);
    EXPECT_EQ(a._ll, b._ll);
    EXPECT_EQ(a._extra, b._extra);
    // When the field was not sent, b must still hold its initial 0 and not the 3 that fill() put
    // into a.
    EXPECT_EQ(only_file_sent ? a._only_file : 0, b._only_file);
    ASSERT_EQ(a._items.count(), b._items.count());
    UiLink<Part> *ca = nullptr, *cb = nullptr;
    for (Part *p = a._items.next(ca), *q = b._items.next(cb); p != nullptr;
         p = a._items.next(ca), q = b._items.next(cb))
        EXPECT_EQ(p->_n, q->_n);
}

// The route flag is set before routing because only_file() reads it from the stream while the
// fields are being written. A failed route is reported, but the bytes written so far are still
// returned.
Bytes encode(Context &c, unsigned route_flag = 0) {
    CvMemStream m;
    m.set_route_flag(route_flag);
    EXPECT_EQ(1, c.route(m));
    return bytes_of(m);
}

// Decodes bytes with route_decode into a new object; null on failure.
Element *decode_new(const Bytes &b) {
    // A stream built over existing bytes is read from, one built without arguments is written to.
    // Since e starts as null, the decoder has to pick and build the class from the sub-type in the
    // record. On failure e must still be null, so no half-built object reaches the caller. On
    // success the caller owns the result.
    CvMemStream m(reinterpret_cast<const char *>(b.data()), b.size());
    Element *e = nullptr;
    if (!Element::route_decode(m, e)) {
        EXPECT_EQ(e, nullptr);
        return nullptr;
    }
    return e;
}

// ------------------------------------------------------------------ tables

TEST(FieldTableTest, SubclassTableExtendsBaseInOrder) {
    const CvFieldTable &t = Derived::field_table();
    // Base contributes ten fields at positions 0 to 9 and Derived three at 10 to 12. A field added
    // to Base therefore shifts S_B_EXTRA away from position 10.
    ASSERT_EQ(t.order().size(), 13u);
    EXPECT_EQ(t.order()[0]->spec, S_A_INT);
    EXPECT_EQ(t.order()[8]->spec, S_A_PART_PTR);
    EXPECT_EQ(t.order()[10]->spec, S_B_EXTRA);
    EXPECT_EQ(t.find(S_A_LONG_LONG)->kind, CV_FIELD_LONG_LONG);
    EXPECT_EQ(t.find(S_A_DOUBLE)->kind, CV_FIELD_DOUBLE);
    EXPECT_EQ(t.find(S_B_ITEM)->kind, CV_FIELD_CODE);
    EXPECT_EQ(t.find("count"), t.find(S_A_INT));  // names ignore letter case
    EXPECT_EQ(t.find("NoSuchName"), nullptr);
    EXPECT_EQ(t.find(12345), nullptr);
    // The base's own table does not see the subclass's fields.
    EXPECT_EQ(Base::field_table().find(S_B_EXTRA), nullptr);
    EXPECT_STREQ(t.encode_name(), "virtual int Derived::encode(CvStream&)");
}

TEST(FieldTableTest, FetchAndInsertByCodeAndName) {
    Derived d;
    fill(d);
    struct Case {
        int spec;
        const char *name;
        int type;
        const char *text;
    } cases[] = {
        {S_A_INT, "Count", CV_INTEGER, "-42"},
        {S_A_BOOL, "Flag", CV_INTEGER, "1"},
        {S_A_INT64, "Big", CV_INT64, "-9000000000"},
        {S_A_DOUBLE, "Ratio", CV_FLOAT, "2.5"},
        {S_A_STRING, "Name", CV_STRING, "a text longer than the inline buffer of the string"},
        {S_A_STRINGS, "Names", CV_STRING_ARRAY, "x  zz"},
        {S_A_INTS, "Numbers", CV_INT_ARRAY, "7 -9"},
        {S_B_EXTRA, "Extra", CV_INTEGER, "77"},
        {S_A_LONG_LONG, "LongLong", CV_INT64, "-1234567890123"},
    };
    // Each field is fetched by name and by code, and both must give the same type and text. Array
    // entries are joined by single spaces, so "x", "" and "zz" give "x  zz" with two spaces around
    // the empty entry. A bool comes back as an integer, and both 64-bit kinds as CV_INT64.
    for (const Case &c : cases) {
        for (int by_name = 0; by_name < 2; ++by_name) {
            Element *e = by_name ? d.fetch(c.name) : d.fetch(static_cast<CV_Specification>(c.spec));
            ASSERT_NE(e, nullptr) << c.spec;
            EXPECT_EQ(e->type(), c.type) << c.spec;
            string text;
            EXPECT_STREQ(e->to_string(text).chars(), c.text) << c.spec;
            e->deallocate();
        }
    }
    // Object fields give the object itself; deallocating it is harmless.
    Element *part = d.fetch(static_cast<CV_Specification>(S_A_PART));
    // Comparing addresses shows that no copy is made: the caller gets the member inside d, and
    // changes through it would change d.
    EXPECT_EQ(part, &d._part);
    part->deallocate();
    EXPECT_EQ(d.fetch(static_cast<CV_Specification>(S_B_ITEM)), nullptr);
    EXPECT_EQ(d.fetch(static_cast<CV_Specification>(1)), nullptr);

    // These inserts convert between numeric kinds: an int goes into a 64-bit field and a 64-bit
    // integer into a double.
    EXPECT_EQ(1, d.insert(static_cast<CV_Specification>(S_A_INT), Element::allocate_int(8)));
    EXPECT_EQ(d._i, 8);
    EXPECT_EQ(1, d.insert(static_cast<CV_Specification>(S_A_INT64), Element::allocate_int(3)));
    EXPECT_EQ(d._l, 3);
    EXPECT_EQ(1, d.insert(static_cast<CV_Specification>(S_A_DOUBLE), Element::allocate_int64(4)));
    EXPECT_EQ(d._d, 4.0);
    // fill() left three names in the array. A size of 1 afterwards shows that inserting a single
    // string replaces the contents and does not append.
    EXPECT_EQ(1, d.insert(static_cast<CV_Specification>(S_A_STRINGS), Element::allocate_string("one")));
    EXPECT_EQ(d._strings.size(), 1);
    // A string is no integer; an unknown code is not stored. Both free the value.
    EXPECT_EQ(0, d.insert(static_cast<CV_Specification>(S_A_INT), Element::allocate_string("9")));
    EXPECT_EQ(d._i, 8);
    EXPECT_EQ(0, d.insert(static_cast<CV_Specification>(4242), Element::allocate_int(1)));
    EXPECT_EQ(0, d.insert(static_cast<CV_Specification>(S_A_INT), nullptr));
}

// ------------------------------------------------------------ round trips

TEST(WireFormTest, RoundTripThroughMemory) {
    Derived a;
    fill(a);
    // With flag 0 only_file() returns false and _only_file stays off the wire; with 0x26000000 it
    // is sent. decode_new() sets no flag on its own stream, yet the field must arrive, so the
    // reader takes it whenever it is present.
    for (unsigned flag : {0u, 0x26000000u}) {
        Bytes b = encode(a, flag);
        // Taken after encoding, with a already counted, so the later comparison covers just what
        // decoding creates and delete d removes.
        const int live = g_live;
        Element *e = decode_new(b);
        ASSERT_NE(e, nullptr);
        Derived *d = dynamic_cast<Derived *>(e);
        ASSERT_NE(d, nullptr);
        expect_same(a, *d, flag == 0x26000000u);
        delete d;
        EXPECT_EQ(g_live, live);
    }
}

TEST(WireFormTest, DecodeIntoATargetKeepsItsIdentity) {
    Derived a;
    fill(a);
    Bytes b = encode(a);
    Derived target;
    // The part exists before the decode and holds 0. Afterwards the pointer must be unchanged
    // while the value is 6, as in a.
    target._part_ptr = new Part(0);
    Part *kept = target._part_ptr;
    Element *e = &target;
    CvMemStream m(reinterpret_cast<const char *>(b.data()), b.size());
    ASSERT_EQ(1, Element::route_decode(m, e));
    EXPECT_EQ(e, &target);
    EXPECT_EQ(target._part_ptr, kept);  // decoded in place
    expect_same(a, target, false);
    // Nothing may be left over: a decoder that stopped before the end marker would read it as the
    // start of the next object.
    EXPECT_EQ(m.remaining(), 0u);
}

TEST(WireFormTest, GoldenBytesOfAStep) {
    // Pins the wire layout independently of the decoder, which a round trip cannot do because a
    // matching error on both sides would cancel out. The five characters of "a.1.0" are followed
    // by three zero bytes, bringing the text to eight, a multiple of four. The unset 64-bit field
    // is still written, as zero.
    Step s;
    s.set_id("a.1.0");
    const unsigned char want[] = {
        0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x32,  // object, sub-type 50
        0x00, 0x00, 0x9c, 0x41, 0x00, 0x00, 0x00, 0x25,  // 40001, string
        0x00, 0x00, 0x00, 0x05, 0x61, 0x2e, 0x31, 0x2e, 0x30, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x9c, 0x43, 0x00, 0x00, 0x00, 0x26,  // 40003, 64-bit
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              //
        0x00, 0x00, 0x00, 0x00,                                      // end
    };
    EXPECT_EQ(encode(s), Bytes(want, want + sizeof want));
}

// Two record streams over the two ends of a stream socket pair.
struct SocketPair {
    int fds[2];
    NetRecordStream *writer;
    NetRecordStream *reader;
    SocketPair() {
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        writer = new NetRecordStream(new FileDesc(fds[0]), true);
        reader = new NetRecordStream(new FileDesc(fds[1]), true);
        reader->set_timeout(10000);
        // Switches this end to reading. The writer needs no such call, since it is used for
        // encoding as constructed.
        reader->decode();
    }
    ~SocketPair() {
        delete writer;
        delete reader;
    }
};

TEST(WireFormTest, RoundTripThroughASocketPair) {
    Derived a;
    fill(a);
    // A long text makes the record span several fragments.
    a._s = string(std::string(20000, 'q').c_str());
    SocketPair p;
    // Writing happens on its own thread because three records of over 20000 bytes may not fit into
    // the socket buffers; on a single thread the writer could block with nobody reading. The
    // reader compares with its own counter and never looks at a, which this thread changes.
    std::thread sender([&] {
        for (int i = 0; i < 3; ++i) {
            a._extra = i;
            EXPECT_EQ(1, a.route(*p.writer));
            EXPECT_EQ(1, p.writer->endofrecord(true));
        }
    });
    for (int i = 0; i < 3; ++i) {
        // Has to come before each decode: it moves the reader to the start of the next record.
        ASSERT_EQ(1, p.reader->skiprecord());
        Element *e = nullptr;
        ASSERT_EQ(1, Element::route_decode(*p.reader, e));
        Derived *d = dynamic_cast<Derived *>(e);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->_extra, i);
        EXPECT_EQ(d->_s.length(), 20000);
        EXPECT_EQ(d->_items.count(), 2);
        delete d;
    }
    sender.join();
}

// ---------------------------------------------------------- unknown fields

// An older reader of T_THING knows only the int and the string; a newer
// writer adds a float, an object of a type nobody registered, a list run
// and a string array.
class OldThing : public Context {
  public:
    CV_FIELDS(OldThing);
    int sub_type() const override { return T_THING; }
    // Notes each code handed to insert() and then lets the base class deal with the value. The
    // decoder stores known fields directly, so the int and the string do not appear in this list.
    int insert(CV_Specification spec, Element *value) override {
        inserted.push_back(spec);
        return Context::insert(spec, value);
    }
    int _i = 0;
    string _s;
    std::vector<int> inserted;
};
CV_FIELD_TABLE(OldThing, Context, CV_FIELD(OldThing, _i, S_A_INT, nullptr),
               CV_FIELD(OldThing, _s, S_A_STRING, nullptr))

class NewThing : public OldThing {
  public:
    CV_FIELDS(NewThing);
    // Writes by hand what a class with sub-type T_UNKNOWN would send: a field with the integer 5,
    // then a list run made of the key "k1", a Part and the terminator string, then the end marker.
    // The skipping code thus meets a plain value, strings and a nested object inside one unknown
    // object.
    int encodeUnknownObject(CvStream &s, const CvField &f) {
        // An object of an unregistered type holding a list body.
        int t = CV_CONTEXT, sub = T_UNKNOWN, spec = CV_CONTEXT_LIST_ELEMENTS, end = 0;
        Part inner(11);
        ElementString key("k1"), terminator(".end of context list.");
        Element *deep = Element::allocate_int(5);
        int deep_spec = S_NEW_4;
        int ok = Context::route_spec(s, f.spec) && s.route(t) && s.route(sub) && s.route(deep_spec) &&
                 deep->route(s) && s.route(spec) && key.route(s) && inner.route(s) && terminator.route(s) &&
                 s.route(end);
        // Reached whether or not the chain above stopped early, so the element is released when a
        // write fails too.
        deep->deallocate();
        return ok;
    }
    // NewThing is only ever written in these tests; the table row needs a decode function all the
    // same.
    int decodeUnknownObject(CvStream &, const CvField &) { return 0; }
    double _f = 1.5;
    Vector<string> _names;
};
CV_FIELD_TABLE(NewThing, OldThing, CV_FIELD(NewThing, _f, S_NEW_1, nullptr),
               CV_FIELD_CODE(NewThing, S_NEW_2, nullptr, encodeUnknownObject, decodeUnknownObject),
               CV_FIELD(NewThing, _names, S_NEW_3, nullptr))

TEST(WireFormTest, OlderReaderSkipsUnknownFields) {
    NewThing n;
    n._i = 12;
    n._s = "kept";
    n._names.insert(string("a"));
    Bytes b = encode(n);

    OldThing old;
    Element *e = &old;
    CvMemStream m(reinterpret_cast<const char *>(b.data()), b.size());
    // The Part inside the unknown object has a registered type, so the reader could build it. An
    // unchanged count after the decode shows that no such part is left behind.
    const int live = g_live;
    ASSERT_EQ(1, Element::route_decode(m, e));
    EXPECT_EQ(old._i, 12);
    EXPECT_STREQ(old._s.chars(), "kept");
    EXPECT_EQ(m.remaining(), 0u);
    // Values of unknown codes reach insert(); the unknown object is skipped
    // without being built.
    EXPECT_EQ(old.inserted, (std::vector<int>{S_NEW_1, S_NEW_3}));
    EXPECT_EQ(g_live, live);
}

// The record carries only the int and the string. A field that is absent must not be reset, so
// _extra keeps 99 while _i becomes 3.
TEST(WireFormTest, NewerReaderKeepsInitialValuesOfMissingFields) {
    OldThing old;
    old._i = 3;
    Bytes b = encode(old);
    Derived d;
    d._extra = 99;
    Element *e = &d;
    CvMemStream m(reinterpret_cast<const char *>(b.data()), b.size());
    ASSERT_EQ(1, Element::route_decode(m, e));
    EXPECT_EQ(d._i, 3);
    EXPECT_EQ(d._extra, 99);
}

// --------------------------------------------------------------- bad input

TEST(BadInputTest, EveryTruncationFailsCleanly) {
    Derived a;
    fill(a);
    Bytes b = encode(a);
    const int live = g_live;
    // Tries each prefix from the empty record up to one byte short of complete, so the cuts fall
    // inside codes, lengths, text, padding and the final end marker.
    for (size_t cut = 0; cut < b.size(); ++cut) {
        Bytes part(b.begin(), b.begin() + static_cast<long>(cut));
        EXPECT_EQ(decode_new(part), nullptr) << "cut at " << cut;
        EXPECT_EQ(g_live, live) << "cut at " << cut;
        // Into a target: fails as well, the target stays usable.
        Derived target;
        Element *e = &target;
        CvMemStream m(reinterpret_cast<const char *>(part.data()), part.size());
        EXPECT_EQ(0, Element::route_decode(m, e)) << "cut at " << cut;
    }
}

// Offset of the first occurrence of a 4-byte big-endian value.
size_t find_word(const Bytes &b, uint32_t v, size_t from = 0) {
    for (size_t i = from; i + 4 <= b.size(); i += 4)
        if (((uint32_t)b[i] << 24 | (uint32_t)b[i + 1] << 16 | (uint32_t)b[i + 2] << 8 | b[i + 3]) == v)
            return i;
    return std::string::npos;
}

// Overwrites one word in the byte order find_word() reads. All four bytes from at onwards must lie
// inside b, as there is no range check.
void put_word(Bytes &b, size_t at, uint32_t v) {
    b[at] = (unsigned char)(v >> 24);
    b[at + 1] = (unsigned char)(v >> 16);
    b[at + 2] = (unsigned char)(v >> 8);
    b[at + 3] = (unsigned char)v;
}

TEST(BadInputTest, CorruptedRecordsFailWithoutLeaks) {
    Derived a;
    fill(a);
    const Bytes good = encode(a);
    // Each offset points at the field code. The element type follows at +4; at +8 comes the length
    // of a string, the count of an array or the sub-type of an object. The cases below use these
    // distances to damage exactly one word.
    const size_t string_field = find_word(good, S_A_STRING);
    const size_t strings_field = find_word(good, S_A_STRINGS);
    const size_t part_field = find_word(good, S_A_PART);
    const size_t ptr_field = find_word(good, S_A_PART_PTR);
    ASSERT_NE(string_field, std::string::npos);
    struct Case {
        const char *what;
        size_t at;
        uint32_t value;
    } cases[] = {
        {"unknown element type", string_field + 4, 12345},
        {"object type where a string is due", string_field + 4, CV_CONTEXT},
        {"huge string", string_field + 8, 0x7fffffff},
        {"string longer than the record", string_field + 8, 100000},
        {"negative array count", strings_field + 8, 0xffffffff},
        {"huge array count", strings_field + 8, 50000000},
        {"wrong sub-type of an embedded object", part_field + 8, T_THING},
        {"unregistered sub-type behind a pointer", ptr_field + 8, 7777},
        {"bad outer type", 0, CV_STRING},
        {"bad outer sub-type", 4, 7777},
    };
    const int live = g_live;
    for (const Case &c : cases) {
        // A fresh copy for each case, so the damage from one case does not carry over into the
        // next.
        Bytes b = good;
        put_word(b, c.at, c.value);
        EXPECT_EQ(decode_new(b), nullptr) << c.what;
        EXPECT_EQ(g_live, live) << c.what;
    }
}

// A peer that sends an object where a field expects a value: the decoder
// refuses it and the object it read is gone again (a refused request must
// not leave its objects behind).
TEST(BadInputTest, ObjectsInValueFieldsAreFreed) {
    struct Case {
        const char *what;
        int sub_type;
        int spec;
        std::function<Context *()> make;
    } const cases[] = {
        {"processor set of a machine usage", CV_NODE_MACHINE_USAGE, CV_USAGE_CPU_SET,
         [] { return new NodeMachineUsage(); }},
        {"processors of a module", CV_MCM, CV_MCM_CPUS, [] { return new CvMcm(); }},
        {"processors of a core", CV_PCORE, CV_PCORE_CPUS, [] { return new CvPCore(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CvMemStream m;
        int t = CV_CONTEXT, sub = c.sub_type, spec = c.spec, end = CV_END_OF_OBJECT;
        m.route(t);
        m.route(sub);
        m.route(spec);
        Part intruder(5);
        // T_PART is registered, so the decoder is able to build this object before it finds that
        // the field cannot take it. Being a Part, it is counted by g_live, unlike the target
        // classes.
        ASSERT_EQ(1, intruder.route(m));
        m.route(end);
        const Bytes b = bytes_of(m);
        std::unique_ptr<Context> target(c.make());
        const int live = g_live;
        // Repeats the refused decode into the same target, so an object left behind each time
        // would raise the count by three.
        for (int round = 0; round < 3; ++round) {
            CvMemStream in(reinterpret_cast<const char *>(b.data()), b.size());
            Element *e = target.get();
            EXPECT_EQ(0, Element::route_decode(in, e));
        }
        EXPECT_EQ(g_live, live);
    }
}

// Field codes are whatever 32-bit number a peer sends: codes no table
// knows, at both ends of the range, are skipped and the object decodes.
static_assert(std::is_same<std::underlying_type<CV_Specification>::type, int>::value,
              "field codes hold any 32-bit wire value");
static_assert(std::is_same<std::underlying_type<CV_Type>::type, int>::value,
              "type codes hold any 32-bit wire value");
TEST(BadInputTest, AnyUnknownFieldCodeIsSkipped) {
    const int codes[] = {INT_MIN, -1, 1 << 18, 1 << 30, INT_MAX};
    for (int code : codes) {
        SCOPED_TRACE(code);
        // The record holds the unknown code with the integer 9, then the known field with 3.
        // Reading 3 into _n proves that exactly the unknown value was skipped; one word too many
        // or too few would put the known field out of step.
        CvMemStream m;
        int t = CV_CONTEXT, sub = T_PART, end = CV_END_OF_OBJECT, it = CV_INTEGER, v = 9, n = S_PART_N,
            three = 3;
        m.route(t);
        m.route(sub);
        m.route(code);
        m.route(it);
        m.route(v);
        m.route(n);
        m.route(it);
        m.route(three);
        m.route(end);
        const Bytes b = bytes_of(m);
        Element *e = decode_new(b);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(static_cast<Part *>(e)->_n, 3);
        delete e;
    }
}

TEST(BadInputTest, DeepNestingIsRefused) {
    // 200 nested objects of an unregistered type, each the value of an
    // unknown field: skipping them must stop at the nesting bound.
    CvMemStream m;
    int t = CV_CONTEXT, sub = T_THING, unknown_sub = T_UNKNOWN, spec = 4242, end = 0;
    m.route(t);
    m.route(sub);
    for (int i = 0; i < 200; ++i) {
        m.route(spec);
        m.route(t);
        m.route(unknown_sub);
    }
    // One end marker for each of the 200 nested objects and one for the outer object. The record
    // is complete, so the depth is the only reason left to refuse it.
    for (int i = 0; i < 201; ++i) m.route(end);
    Bytes b = bytes_of(m);
    EXPECT_EQ(decode_new(b), nullptr);
}

TEST(BadInputTest, RejectedContentIsDeleted) {
    class Picky : public Context {
      public:
        int sub_type() const override { return 904; }
        // Returning 0 rejects an object whose bytes were all readable. decode_new() then expects a
        // null pointer, so the object must not be handed to the caller.
        int verify_content() override { return 0; }
    };
    context_factory().add_context_allocator(904, []() -> Context * { return new Picky(); });
    Picky p;
    EXPECT_EQ(decode_new(encode(p)), nullptr);
}

// --------------------------------------------------------------- factories

class MyStep : public JobStep {
  public:
    static Step *make() { return new MyStep(); }
};
class MyJob : public Job {
  public:
    static Job *make() { return new MyJob(); }
};
class MyMachine : public CvMachine {
  public:
    static Machine *make() { return new MyMachine(); }
};

TEST(FactoryTest, HooksMakeDecodedObjectsTheDaemonsClasses) {
    Job job;
    job.set_id("h.1");
    JobStep *s = new JobStep();
    s->set_id("h.1.0");
    job.addStep(s);
    CvMachine m("node1");
    // Both records are encoded once, before a hook is set. The same bytes are decoded with and
    // without the hooks, so a difference in class can come only from the hooks.
    const Bytes job_bytes = encode(job), machine_bytes = encode(m);

    Element *e = decode_new(job_bytes);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(dynamic_cast<MyJob *>(e), nullptr);
    delete e;

    Step::_allocFcn = MyStep::make;
    Job::registerAlloc(MyJob::make);
    Machine::_allocFcn = MyMachine::make;
    e = decode_new(job_bytes);
    MyJob *j = dynamic_cast<MyJob *>(e);
    ASSERT_NE(j, nullptr);
    UiLink<Step> *c = nullptr;
    Step *first = j->getFirstStep(c);
    EXPECT_NE(dynamic_cast<MyStep *>(first), nullptr);
    // The step's link to its job must lead to the newly decoded job.
    EXPECT_EQ(first->job(), j);
    delete j;
    e = decode_new(machine_bytes);
    EXPECT_NE(dynamic_cast<MyMachine *>(e), nullptr);
    delete e;
    // The hooks are static and shared by the whole process. Left in place, they would change the
    // classes that later tests get from decoding.
    Step::_allocFcn = nullptr;
    Job::_allocFcn = nullptr;
    Machine::_allocFcn = nullptr;

    // A daemon's own type code, and codes outside the table.
    EXPECT_EQ(Context::allocate_context(905), nullptr);
    // The allocator is chosen by the code it was registered under, so asking for 905 yields a Part
    // although Part itself reports sub-type 901.
    EXPECT_EQ(1, context_factory().add_context_allocator(905, make_part));
    Context *made = Context::allocate_context(905);
    EXPECT_NE(dynamic_cast<Part *>(made), nullptr);
    delete made;
    // Codes below zero and from MAX_TYPE upwards are refused, so MAX_TYPE itself is already out of
    // range.
    EXPECT_EQ(0, context_factory().add_context_allocator(-1, make_part));
    EXPECT_EQ(0, context_factory().add_context_allocator(ContextFactory::MAX_TYPE, make_part));
    EXPECT_EQ(Context::allocate_context(100000), nullptr);
}

// -------------------------------------------------------- reference counts

// Captures what dprintfx writes while the test runs.
using CapturePrinter = testutil::LogCapture;

// Compares only the end of each line, so whatever the log puts in front of the message does not
// matter. The length test comes first because the subtraction would wrap around for a line shorter
// than the tail.
bool has_line_ending(const std::vector<std::string> &lines, const std::string &tail) {
    for (const std::string &l : lines)
        if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) return true;
    return false;
}

TEST(RefCountTest, ManyThreadsKeepAnExactCount) {
    Step *s = new Step();
    s->set_id("r.1.0");
    const int threads = 8, rounds = 2000;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&] {
            // Each round adds two references and drops one, so a release here never takes the
            // count to zero and the step survives. The total is 8 * 2000 = 16000; a lost update
            // would give another number.
            for (int i = 0; i < rounds; ++i) {
                s->get_ref("up");
                s->get_ref("up");
                s->rel_ref("down");
            }
        });
    for (std::thread &t : ts) t.join();
    EXPECT_EQ(s->display_ref(), threads * rounds);
    // Releasing all but one concurrently leaves exactly one.
    ts.clear();
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            // Thread 0 does one release fewer, which makes 15999 and leaves one of the 16000. The
            // thread number is captured by value because the loop changes t while the threads are
            // running.
            for (int i = 0; i < rounds - (t == 0 ? 1 : 0); ++i) s->rel_ref("down");
        });
    for (std::thread &t : ts) t.join();
    EXPECT_EQ(s->display_ref(), 1);
    // The count reaches zero here and the step is deleted, so s must not be used after this line.
    EXPECT_EQ(0, s->rel_ref("last"));
}

class CountedStep : public Step {
  public:
    explicit CountedStep(int *deleted) : _deleted(deleted) {}
    // Counts through a pointer to the test's own variable, which can still be read once the object
    // is gone.
    ~CountedStep() override { ++*_deleted; }
    int *_deleted;
};

TEST(RefCountTest, LastReleaseDeletesAndTracesTheCopiedName) {
    CapturePrinter log(D_REFCOUNT);
    int deleted = 0;
    Step *s = new CountedStep(&deleted);
    s->set_id("host.7.0");
    EXPECT_EQ(1, s->get_ref("taker"));
    // A null label is allowed and appears as NULL in the trace. The release deletes the step, yet
    // its name must still be in the message.
    EXPECT_EQ(0, s->rel_ref(nullptr));
    EXPECT_EQ(deleted, 1);
    std::vector<std::string> lines = log.lines();
    EXPECT_TRUE(has_line_ending(lines, "+REF(STEP): host.7.0: count incremented to 1, label taker.\n"));
    EXPECT_TRUE(has_line_ending(lines, "-REF(STEP): host.7.0: count decremented to 0, label NULL.\n"));

    Job *j = new Job();
    j->set_id("host.7");
    char addr[64];
    // The expected text contains the job's address, so it is built now, while j is still alive;
    // the release below deletes the job.
    snprintf(addr, sizeof addr, "host.7(%p)", static_cast<void *>(j));
    j->get_ref("a");
    j->rel_ref("b");
    lines = log.lines();
    EXPECT_TRUE(
        has_line_ending(lines, std::string("+REF(JOB): ") + addr + ": count incremented to 1, label a.\n"));
    EXPECT_TRUE(
        has_line_ending(lines, std::string("-REF(JOB): ") + addr + ": count decremented to 0, label b.\n"));

    // Machines trace only with D_MACHINE as well.
    CvMachine *m = new CvMachine("mach1");
    m->get_ref("x");
    EXPECT_FALSE(has_line_ending(log.lines(), "+REF(MACHINE): mach1: count incremented to 1, label x.\n"));
    // The first reference was taken with D_REFCOUNT alone and left no line. With both flags set,
    // the release of the same machine is traced.
    Printer::defPrinter()->set_debug_flags(D_REFCOUNT | D_MACHINE);
    m->rel_ref("y");
    EXPECT_TRUE(has_line_ending(log.lines(), "-REF(MACHINE): mach1: count decremented to 0, label y.\n"));
}

TEST(RefCountTest, PlainContextsAreNotTraced) {
    CapturePrinter log(D_REFCOUNT | D_MACHINE);
    // Both trace flags are on, so the empty log is down to the class and not to a flag that is
    // missing.
    Part *p = new Part(1);
    p->get_ref("a");
    EXPECT_EQ(0, p->rel_ref("b"));
    EXPECT_TRUE(log.lines().empty());
}

TEST(RefCountTest, ReleaseBelowZeroAborts) {
    // The statement runs in a child process, so the abort does not end the test run. A new Part
    // has a count of zero, which makes the very first release one too many.
    EXPECT_DEATH(
        {
            Part p;
            p.rel_ref("too many");
        },
        "");
}

// ------------------------------------------------------------- variables

TEST(RouteVariableTest, WritesTheCodeAndTheFetchedElement) {
    Derived d;
    d._i = 9;
    CvMemStream m;
    ASSERT_EQ(1, d.route_variable(m, static_cast<CV_Specification>(S_A_INT)));
    // Three words: the field code 90201, the integer type and the value 9. No object header and no
    // end marker surround them.
    const unsigned char want[] = {0x00, 0x01, 0x60, 0x59, 0x00, 0x00, 0x00, 0x1d, 0x00, 0x00, 0x00, 0x09};
    EXPECT_EQ(bytes_of(m), Bytes(want, want + sizeof want));
    EXPECT_EQ(0, d.route_variable(m, static_cast<CV_Specification>(4242)));  // nothing to fetch

    Derived back;
    // Reads just the 12 expected bytes, so the result does not depend on what the refused call
    // above may have done to m.
    CvMemStream in(m.data(), sizeof want);
    ASSERT_EQ(1, back.route_variable(in, static_cast<CV_Specification>(S_A_INT)));
    EXPECT_EQ(back._i, 9);
}

TEST(RouteVariableTest, SubclassInsertSeesFieldsMarkedViaInsert) {
    class SeeingStep : public JobStep {
      public:
        int insert(CV_Specification spec, Element *value) override {
            // Reads the value before passing it on, because insert() takes over the element and
            // may free it. The base call is still needed to store the time, as the last check of
            // this test shows.
            if (spec == CV_STEP_DISPATCH_TIME) seen = value->to_int64();
            return JobStep::insert(spec, value);
        }
        int64_t seen = 0;
    };
    Step s;
    // A number beyond 32 bits, so narrowing on the way through insert() would be noticed.
    s.set_dispatch_time(123456789012LL);
    Bytes b = encode(s);
    SeeingStep target;
    Element *e = &target;
    CvMemStream m(reinterpret_cast<const char *>(b.data()), b.size());
    ASSERT_EQ(1, Element::route_decode(m, e));
    EXPECT_EQ(target.seen, 123456789012LL);
    EXPECT_EQ(target.dispatch_time(), 123456789012LL);
}

}  // namespace
