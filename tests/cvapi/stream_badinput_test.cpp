// Streams reading from a peer that cannot be trusted: short records, cut
// connections and absurd lengths fail the read cleanly, never allocate what
// the peer asks for, and the stream finds the next record.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/NetRecordStream.h"

// ------------------------------------------------------------ allocation probe
// The largest single allocation made by this thread while the probe is on.

namespace {
// Flag and maximum are kept per thread, so allocations on other threads do not disturb a
// measurement.
thread_local bool t_probe_on = false;
thread_local size_t t_largest = 0;

// The size is noted before malloc runs, so a huge request counts even when it is refused. A size
// of 0 becomes 1, because malloc(0) may return null, which would look like exhausted memory here.
void *counted_alloc(size_t n) {
    if (t_probe_on && n > t_largest) t_largest = n;
    void *p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

// The nothrow forms report failure by returning null. They are counted as well, or a buffer
// requested with std::nothrow would escape the probe.
void *counted_alloc_nothrow(size_t n) noexcept {
    if (t_probe_on && n > t_largest) t_largest = n;
    return std::malloc(n ? n : 1);
}

// Scope guard around the code being measured. Probes do not nest: an inner one resets the maximum
// and, when it ends, switches counting off for the outer one.
struct AllocProbe {
    AllocProbe() {
        t_largest = 0;
        t_probe_on = true;
    }
    ~AllocProbe() { t_probe_on = false; }
    size_t largest() const { return t_largest; }
};
}  // namespace

// Replaces the allocation operators for the whole program, so allocations inside the stream code
// are seen too. The memory comes from malloc, hence the matching set of deletes that call free.
void *operator new(size_t n) { return counted_alloc(n); }
void *operator new[](size_t n) { return counted_alloc(n); }
void *operator new(size_t n, const std::nothrow_t &) noexcept { return counted_alloc_nothrow(n); }
void *operator new[](size_t n, const std::nothrow_t &) noexcept { return counted_alloc_nothrow(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

namespace {

typedef std::vector<unsigned char> Bytes;

// Big-endian, as XDR has it: 1234 is 0x4d2 and goes out as 00 00 04 d2.
void put32(Bytes &b, uint32_t v) {
    b.push_back((unsigned char)(v >> 24));
    b.push_back((unsigned char)(v >> 16));
    b.push_back((unsigned char)(v >> 8));
    b.push_back((unsigned char)v);
}

// One record-marked fragment (last of its record) holding `body`.
Bytes framed(const Bytes &body) {
    Bytes out;
    // The top bit marks the last fragment, the low 31 bits give the length: a body of 56 bytes
    // gets the mark 80 00 00 38.
    put32(out, 0x80000000u | (uint32_t)body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// write may take fewer bytes than offered, so the loop goes on from `done`. ASSERT_GT needs a void
// function, and its failure leaves only this helper, not the test that called it.
void write_all(int fd, const Bytes &b) {
    size_t done = 0;
    while (done < b.size()) {
        ssize_t n = ::write(fd, b.data() + done, b.size() - done);
        ASSERT_GT(n, 0);
        done += (size_t)n;
    }
}

// The sample record: one value of every kind that carries a length.
struct Sample {
    int i = 5;
    string s = "hello world!";
    // Ten bytes are no multiple of four, so two padding bytes follow and the cut tests also cut
    // inside padding.
    char raw[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    int64_t l = -1234567890123LL;
    double d = 3.25;
    unsigned u = 77;
};

// One order serves both directions, as the stream's direction decides whether values are written
// or filled in. The chain stops at the first failure and does not route the later arguments.
int route_sample(CvStream &st, int &i, string &s, datum &dat, int64_t &l, double &d, unsigned &u) {
    return st.route(i) && st.route(s) && st.route(dat) && st.route(l) && st.route(d) && st.route(u);
}

Bytes sample_bytes() {
    Sample x;
    datum dat = {x.raw, 10};
    CvMemStream m;
    EXPECT_EQ(1, route_sample(m, x.i, x.s, dat, x.l, x.d, x.u));
    const unsigned char *p = reinterpret_cast<const unsigned char *>(m.data());
    return Bytes(p, p + m.size());
}

// Decodes the sample; 1 when every value arrived and matches.
int read_sample(CvStream &st) {
    int i = 0;
    string s;
    // Null from the start, so the delete[] below does nothing when the cut comes before the datum.
    datum dat = {nullptr, 0};
    int64_t l = 0;
    double d = 0;
    unsigned u = 0;
    int ok = route_sample(st, i, s, dat, l, d, u);
    Sample x;
    bool same = ok && i == x.i && s == x.s && dat.dsize == 10 && memcmp(dat.dptr, x.raw, 10) == 0 &&
                l == x.l && d == x.d && u == x.u;
    // Needed on failure too: of 40 bytes, the int, string and datum take 36, then the int64 fails
    // with the datum's array already allocated.
    delete[] dat.dptr;
    return same ? 1 : 0;
}

// A raw descriptor to write on and a record stream to read from. The reader owns fds[1] through
// its FileDesc; fds[0] stays with the Pair.
struct Pair {
    int fds[2];
    NetRecordStream *reader;
    Pair() {
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        reader = new NetRecordStream(new FileDesc(fds[1]), true);
        reader->set_timeout(10000);
        reader->decode();
    }
    ~Pair() {
        delete reader;
        if (fds[0] >= 0) ::close(fds[0]);
    }
    void close_writer() {
        ::close(fds[0]);
        // Keeps the destructor from closing the number again, which by then may belong to another
        // descriptor.
        fds[0] = -1;
    }
};

// ------------------------------------------------------------ cut records

TEST(StreamBadInput, RecordCutAtEveryOffsetFailsAndTheNextRecordReads) {
    Bytes full = sample_bytes();
    // int 4, string 4 + 12, datum 4 + 10 + 2 padding, int64 8, double 8, unsigned 4.
    ASSERT_EQ(56u, full.size());
    for (size_t cut = 0; cut < full.size(); ++cut) {
        SCOPED_TRACE(cut);
        Pair p;
        // The mark states the cut length, so the record layer sees a well-formed record and the
        // value runs into the record's end, not the connection's.
        Bytes wire = framed(Bytes(full.begin(), full.begin() + (long)cut));
        Bytes good = framed(full);
        wire.insert(wire.end(), good.begin(), good.end());
        write_all(p.fds[0], wire);

        ASSERT_EQ(1, p.reader->skiprecord());
        EXPECT_EQ(0, read_sample(*p.reader));
        EXPECT_FALSE(p.reader->good());
        // Leaves the failed record, clears the failure and stands at the good record.
        ASSERT_EQ(1, p.reader->skiprecord());
        EXPECT_TRUE(p.reader->good());
        EXPECT_EQ(1, read_sample(*p.reader));
    }
}

TEST(StreamBadInput, MemoryRecordCutAtEveryOffsetFails) {
    Bytes full = sample_bytes();
    for (size_t cut = 0; cut < full.size(); ++cut) {
        SCOPED_TRACE(cut);
        CvMemStream m(reinterpret_cast<const char *>(full.data()), cut);
        EXPECT_EQ(0, read_sample(m));
        EXPECT_FALSE(m.good());
        EXPECT_EQ(1, m.skiprecord());
        EXPECT_EQ(0u, m.remaining());
    }
    // The uncut bytes must read, else the failures above would prove nothing.
    CvMemStream whole(reinterpret_cast<const char *>(full.data()), full.size());
    EXPECT_EQ(1, read_sample(whole));
}

TEST(StreamBadInput, PeerClosingMidRecordFailsCleanly) {
    Bytes full = sample_bytes();
    Bytes wire = framed(full);
    // Cut the connection after every byte count short of the whole record
    // (inside the mark, inside each value).
    for (size_t sent = 0; sent < wire.size(); ++sent) {
        SCOPED_TRACE(sent);
        Pair p;
        write_all(p.fds[0], Bytes(wire.begin(), wire.begin() + (long)sent));
        p.close_writer();
        // Answers 1 even when nothing was sent: on a fresh stream the broken record only shows
        // once a value is read.
        ASSERT_EQ(1, p.reader->skiprecord());
        EXPECT_EQ(0, read_sample(*p.reader));
        EXPECT_FALSE(p.reader->good());
        EXPECT_EQ(0, p.reader->skiprecord());  // nothing more will come
        int v = 0;
        EXPECT_EQ(0, p.reader->route(v));
    }
}

// ------------------------------------------------------------ lengths

struct LengthCase {
    const char *name;
    bool is_string;  // else a datum
    // As it stands on the wire; a negative datum size is given in two's complement, 0xffffffff for
    // -1.
    uint32_t length;
};

TEST(StreamBadInput, OversizedAndNegativeLengthsAreRefusedWithoutAllocating) {
    const LengthCase cases[] = {
        {"string 0x7fffffff", true, 0x7fffffffu},
        {"string 0xffffffff", true, 0xffffffffu},
        {"string MAX_STRING_LEN + 1", true, (uint32_t)CvStream::MAX_STRING_LEN + 1},
        {"datum -1", false, 0xffffffffu},
        {"datum INT_MIN", false, 0x80000000u},
        {"datum 0x7fffffff", false, 0x7fffffffu},
        {"datum MAX_DATUM_LEN + 1", false, (uint32_t)CvStream::MAX_DATUM_LEN + 1},
    };
    for (const LengthCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The bad length, some bytes, an int that must not be read as the
        // next value; then a good record.
        Bytes body;
        put32(body, c.length);
        for (int k = 0; k < 16; ++k) body.push_back('z');
        put32(body, 1234);
        Bytes good_body;
        put32(good_body, 4321);

        Pair p;
        Bytes wire = framed(body);
        Bytes good = framed(good_body);
        wire.insert(wire.end(), good.begin(), good.end());
        write_all(p.fds[0], wire);

        ASSERT_EQ(1, p.reader->skiprecord());
        {
            // The inner scope limits the count to the refused read and a few small objects of the
            // test, which the bound of 1024 leaves room for.
            AllocProbe probe;
            if (c.is_string) {
                string s = "before";
                EXPECT_EQ(0, p.reader->route(s));
                EXPECT_EQ(string("before"), s);  // untouched
            } else {
                // Starts at 99 so that the 0 checked below must come from route: a refused datum
                // is cleared, a refused string is left alone.
                datum d = {nullptr, 99};
                EXPECT_EQ(0, p.reader->route(d));
                EXPECT_EQ(nullptr, d.dptr);
                EXPECT_EQ(0, d.dsize);
            }
            EXPECT_LT(probe.largest(), 1024u);
        }
        EXPECT_FALSE(p.reader->good());
        int v = 0;
        EXPECT_EQ(0, p.reader->route(v));  // a failed stream reads nothing more
        EXPECT_EQ(0, v);
        ASSERT_EQ(1, p.reader->skiprecord());
        ASSERT_EQ(1, p.reader->route(v));
        EXPECT_EQ(4321, v);
    }
}

TEST(StreamBadInput, AnnouncedButMissingBytesAllocateOnlyWhatArrives) {
    // Lengths within the bounds, but the record holds 8 bytes of them.
    const LengthCase cases[] = {
        {"string MAX_STRING_LEN", true, (uint32_t)CvStream::MAX_STRING_LEN},
        {"datum MAX_DATUM_LEN", false, (uint32_t)CvStream::MAX_DATUM_LEN},
    };
    for (const LengthCase &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes body;
        put32(body, c.length);
        for (int k = 0; k < 8; ++k) body.push_back('q');
        CvMemStream m(reinterpret_cast<const char *>(body.data()), body.size());
        Pair p;
        write_all(p.fds[0], framed(body));
        ASSERT_EQ(1, p.reader->skiprecord());
        // The same demand on both transports, through the base class, with a fresh probe for each.
        for (CvStream *s : {static_cast<CvStream *>(&m), static_cast<CvStream *>(p.reader)}) {
            AllocProbe probe;
            if (c.is_string) {
                string v;
                EXPECT_EQ(0, s->route(v));
            } else {
                datum d = {nullptr, 0};
                EXPECT_EQ(0, s->route(d));
                EXPECT_EQ(nullptr, d.dptr);
            }
            EXPECT_LE(probe.largest(), (size_t)CvStream::READ_CHUNK);
            EXPECT_FALSE(s->good());
        }
    }
}

TEST(StreamBadInput, LongValuesWithinTheBoundsStillArrive) {
    // Several chunks: the chunked read must give the same bytes.
    const size_t n = 3 * CvStream::READ_CHUNK + 5;
    std::vector<char> text(n);
    // The letters repeat every 23 bytes, so a lost or doubled stretch shows unless its length is a
    // multiple of 23.
    for (size_t k = 0; k < n; ++k) text[k] = (char)('A' + k % 23);
    CvMemStream m;
    string s(text.data(), n);
    datum d = {text.data(), (int)n};
    ASSERT_TRUE(m.route(s) && m.route(d));
    m.decode();
    string s2;
    datum d2 = {nullptr, 0};
    ASSERT_TRUE(m.route(s2) && m.route(d2));
    EXPECT_EQ(s, s2);
    ASSERT_EQ((int)n, d2.dsize);
    EXPECT_EQ(0, memcmp(d2.dptr, text.data(), n));
    delete[] d2.dptr;
}

TEST(StreamBadInput, EncodingRefusesWhatAPeerWouldRefuse) {
    CvMemStream m;
    datum neg = {nullptr, -1};
    EXPECT_EQ(0, m.route(neg));
    EXPECT_EQ(0u, m.size());            // nothing written
    // Refusing a value fails the whole record, so a record with a gap cannot pass as complete.
    // Ending it clears the failure, as the next check shows.
    EXPECT_EQ(0, m.endofrecord(true));  // the record is known bad
    EXPECT_TRUE(m.good());
    datum null_bytes = {nullptr, 4};
    EXPECT_EQ(0, m.route(null_bytes));
    EXPECT_EQ(0u, m.size());
}

}  // namespace
