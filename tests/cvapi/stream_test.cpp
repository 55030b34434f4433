// Record streams over real socket pairs and pipes, memory-stream encodings
// byte for byte, datagrams, and streams without a descriptor.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "common/GenericVector.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/NetRecordStream.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// A copy, so it stays valid when the stream is written to or reset afterwards.
Bytes bytes_of(const CvMemStream &m) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(m.data());
    return Bytes(p, p + m.size());
}

// Reads exactly n bytes from fd (the test's raw view of the wire).
Bytes read_raw(int fd, size_t n) {
    // A stream socket may deliver a fragment in several reads, hence the loop. At end of file or
    // on an error the result is cut to what came, so callers that index into it check its size
    // first.
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, out.data() + got, n - got);
        if (r <= 0) break;
        got += (size_t)r;
    }
    out.resize(got);
    return out;
}

// Two record streams over the two ends of a stream socket pair.
struct SocketPairStreams {
    // The streams own these descriptors. Tests that read fds[1] directly must not also read
    // through b, since either would take bytes from the other.
    int fds[2];
    NetRecordStream *a;  // writer
    NetRecordStream *b;  // reader
    SocketPairStreams() {
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        a = new NetRecordStream(new FileDesc(fds[0]), true);
        b = new NetRecordStream(new FileDesc(fds[1]), true);
        b->set_timeout(10000);  // a broken test fails instead of hanging
        b->decode();
    }
    ~SocketPairStreams() {
        delete a;
        delete b;
    }
    void close_writer() {
        // Deleting the stream closes its descriptor, which the reader sees as end of file. The
        // null pointer then makes the destructor's delete do nothing.
        delete a;
        a = nullptr;
    }
};

std::string long_text(size_t n) {
    std::string s(n, 'x');
    // Steps of 7 through the alphabet give a, h, o, v, c and so on; 7 and 26 share no factor, so
    // the pattern repeats only after 26 letters and shifted data is noticed.
    for (size_t i = 0; i < n; ++i) s[i] = (char)('a' + (i * 7) % 26);
    return s;
}

// ------------------------------------------------------------ round trips

struct AllTypes {
    // The defaults are the values to be sent, mostly at the ends of their ranges, where a lost
    // sign or a dropped upper word would show.
    int i_min = INT_MIN, i_neg = -1;
    unsigned u = 0xffffffffu;
    int64_t l = std::numeric_limits<int64_t>::min();
    uint64_t ul = std::numeric_limits<uint64_t>::max();
    double d = -0.5, d_inf = std::numeric_limits<double>::infinity();
    string s_empty, s_short = "hello", s_binary, s_long;
    std::vector<char> dat_small = {1, 2, 3, 4, 5}, dat_long;
    char raw[3] = {'x', 'y', 'z'};

    AllTypes() {
        const char bin[] = {'a', '\0', (char)0xff, '\n', 'b'};
        // Built with an explicit length, because the text holds a NUL that would end it early if
        // taken as a C string.
        s_binary = string(bin, sizeof(bin));
        std::string t = long_text(100000);  // many fragments, chunked read
        s_long = string(t.data(), t.size());
        dat_long.resize(200000);
        // The cast keeps the low byte of k * 31, which passes through all 256 byte values before
        // repeating.
        for (size_t k = 0; k < dat_long.size(); ++k) dat_long[k] = (char)(k * 31);
    }
};

// Routes every field of t in order; on decode the fields are overwritten.
int route_all(CvStream &s, AllTypes &t, datum &d0, datum &d1, datum &d2) {
    return s.route(t.i_min) && s.route(t.i_neg) && s.route(t.u) && s.route(t.l) && s.route(t.ul) &&
           s.route(t.d) && s.route(t.d_inf) && s.route(t.s_empty) && s.route(t.s_short) &&
           s.route(t.s_binary) && s.route(t.s_long) && s.route(d0) && s.route(d1) && s.route(d2) &&
           s.route_bytes(t.raw, 3);
}

TEST(StreamRoundTrip, EveryTypeAndRecordBoundariesOverSocketPair) {
    SocketPairStreams p;
    AllTypes sent;
    // A thread of its own, since record 1 alone carries over 300000 bytes: the writer could block
    // on a full socket buffer with nobody reading on the other side.
    std::thread writer([&] {
        NetRecordStream &w = *p.a;
        datum d0 = {nullptr, 0};
        datum d1 = {sent.dat_small.data(), (int)sent.dat_small.size()};
        datum d2 = {sent.dat_long.data(), (int)sent.dat_long.size()};
        // route takes references it may write to, so a copy is routed and `sent` stays a fixed
        // reference for the comparisons on the main thread.
        AllTypes copy;
        EXPECT_EQ(1, route_all(w, copy, d0, d1, d2));
        EXPECT_EQ(1, w.endofrecord(true));
        // Record 2: read in part, the rest skipped.
        int a = 42, b = 43;
        string skipped = "skip me";
        EXPECT_TRUE(w.route(a) && w.route(skipped) && w.route(b));
        EXPECT_EQ(1, w.endofrecord(true));
        // Record 3: skipped whole.
        int c = 7;
        EXPECT_TRUE(w.route(c));
        EXPECT_EQ(1, w.endofrecord(true));
        // Record 4: an empty record.
        EXPECT_EQ(1, w.endofrecord(true));
        // Record 5.
        int e = 99;
        string last = "last";
        EXPECT_TRUE(w.route(e) && w.route(last));
        EXPECT_EQ(1, w.endofrecord(true));
        p.close_writer();
    });

    NetRecordStream &r = *p.b;
    AllTypes got;
    // The constructor fills `got` with the very values expected, so they are cleared first;
    // otherwise a route that did nothing would pass.
    got.i_min = got.i_neg = 0;
    got.u = 0;
    got.l = 0;
    got.ul = 0;
    got.d = got.d_inf = 0;
    got.s_empty = "not empty";
    got.s_short = got.s_binary = got.s_long = "";
    memset(got.raw, 0, 3);
    datum d0 = {nullptr, 0}, d1 = {nullptr, 0}, d2 = {nullptr, 0};
    // On a fresh stream this goes to the first record and passes over nothing.
    ASSERT_EQ(1, r.skiprecord());
    ASSERT_EQ(1, route_all(r, got, d0, d1, d2));
    EXPECT_EQ(INT_MIN, got.i_min);
    EXPECT_EQ(-1, got.i_neg);
    EXPECT_EQ(0xffffffffu, got.u);
    EXPECT_EQ(sent.l, got.l);
    EXPECT_EQ(sent.ul, got.ul);
    EXPECT_EQ(-0.5, got.d);
    EXPECT_TRUE(std::isinf(got.d_inf));
    EXPECT_TRUE(got.s_empty.empty());
    EXPECT_EQ(string("hello"), got.s_short);
    // The length is checked before memcmp, and 5 also proves that the NUL at index 1 did not end
    // the text.
    ASSERT_EQ(5, got.s_binary.length());
    EXPECT_EQ(0, memcmp(got.s_binary.chars(), sent.s_binary.chars(), 5));
    EXPECT_EQ(sent.s_long, got.s_long);
    EXPECT_EQ(nullptr, d0.dptr);
    EXPECT_EQ(0, d0.dsize);
    ASSERT_EQ(5, d1.dsize);
    EXPECT_EQ(0, memcmp(d1.dptr, sent.dat_small.data(), 5));
    ASSERT_EQ((int)sent.dat_long.size(), d2.dsize);
    EXPECT_EQ(0, memcmp(d2.dptr, sent.dat_long.data(), sent.dat_long.size()));
    EXPECT_EQ(0, memcmp(got.raw, "xyz", 3));
    // d0 came back null, so only two arrays need releasing.
    delete[] d1.dptr;
    delete[] d2.dptr;

    // Record 2: only the first int, then skip the rest.
    int v = 0;
    // Record 1 was read to its end, so this moves to record 2.
    ASSERT_EQ(1, r.skiprecord());
    ASSERT_EQ(1, r.route(v));
    EXPECT_EQ(42, v);
    // Passes over the string and the second int, and leaves the stream at the start of record 3.
    ASSERT_EQ(1, r.skiprecord());
    // Nothing of record 3 read yet: a second skip passes over all of it.
    ASSERT_EQ(1, r.skiprecord());
    // Record 4 is empty: reading from it fails, the skip recovers.
    EXPECT_EQ(0, r.route(v));
    EXPECT_FALSE(r.good());
    ASSERT_EQ(1, r.skiprecord());
    EXPECT_TRUE(r.good());
    // Record 5.
    string text;
    ASSERT_EQ(1, r.route(v));
    ASSERT_EQ(1, r.route(text));
    EXPECT_EQ(99, v);
    EXPECT_EQ(string("last"), text);
    // Past its end the record gives nothing, though the stream is fine.
    EXPECT_EQ(0, r.route(v));
    writer.join();
    // The writer has gone: the next record never comes.
    ASSERT_EQ(1, r.skiprecord());
    // skiprecord just succeeded without noticing the closed connection; it is the read that finds
    // the end of file.
    EXPECT_EQ(0, r.route(v));
}

TEST(StreamRoundTrip, RecordsThroughAPipe) {
    FileDesc *ends[2];
    ASSERT_EQ(0, FileDesc::pipe(ends));
    NetRecordStream reader(ends[0], true);
    // On the heap, so that the thread can delete it and close the write end while the reader is
    // still in use.
    NetRecordStream *writer = new NetRecordStream(ends[1], true);
    reader.set_timeout(10000);
    reader.decode();
    const int kRecords = 20;
    std::string big = long_text(50000);
    std::thread t([&] {
        for (int i = 0; i < kRecords; ++i) {
            int n = i;
            // Records 4, 9, 14 and 19 carry 50000 characters, the others a short text, so long
            // records alternate with small ones on the same stream.
            string s = (i % 5 == 4) ? string(big.data(), big.size()) : string("record ") + i;
            // Needs more than 32 bits from i = 3 on; for i = 19 it is 361 * 1000000007 =
            // 361000002527.
            int64_t sq = (int64_t)i * i * 1000000007LL;
            EXPECT_TRUE(writer->route(n) && writer->route(s) && writer->route(sq));
            EXPECT_EQ(1, writer->endofrecord(true));
        }
        delete writer;  // closes the write end
    });
    for (int i = 0; i < kRecords; ++i) {
        int n = -1;
        string s;
        int64_t sq = 0;
        ASSERT_EQ(1, reader.skiprecord());
        ASSERT_TRUE(reader.route(n) && reader.route(s) && reader.route(sq)) << "record " << i;
        EXPECT_EQ(i, n);
        EXPECT_EQ((int64_t)i * i * 1000000007LL, sq);
        if (i % 5 == 4)
            EXPECT_EQ(string(big.data(), big.size()), s);
        else
            EXPECT_EQ(string("record ") + i, s);
    }
    t.join();
    // Succeeds although the writer has closed the pipe; the end shows at the next read.
    ASSERT_EQ(1, reader.skiprecord());
    int n = 0;
    EXPECT_EQ(0, reader.route(n));  // end of file
}

// Words are read and written in place in the record buffer when it holds
// them whole, else through the XDR routines: texts of every length from 0
// past the short-text bound (every padding), each between ints and 64-bit
// values, put the edges of the buffers and of the fragments at every
// offset of a value; everything reads back as written, record by record.
TEST(StreamRoundTrip, ValuesAcrossBufferAndFragmentEdges) {
    SocketPairStreams p;
    const int kRecords = 3, kLongest = 300;
    auto text = [](int len, int salt) {
        std::string t(static_cast<size_t>(len), ' ');
        // The salt is the record number, so the same length has a different text in each record
        // and a value taken from the wrong record is noticed.
        for (int k = 0; k < len; ++k) t[static_cast<size_t>(k)] = static_cast<char>('A' + (k + salt) % 50);
        return string(t.data(), t.size());
    };
    std::thread writer([&] {
        for (int r = 0; r < kRecords; ++r) {
            for (int len = 0; len <= kLongest; ++len) {
                // Runs from -400 at length 0 to 500 at length 300, so both signs occur.
                int n = len * 3 - 400;
                unsigned u = 0x80000000u + static_cast<unsigned>(len);
                // Puts the length in the upper word and r in the lower: length 0 in record 1 gives
                // -1, with both words 0xffffffff. A swap of the two words would show.
                int64_t w = (static_cast<int64_t>(len) << 40) - r;
                string t = text(len, r);
                // One round takes 20 bytes plus the text padded to a multiple of four, 28 for
                // length 5. The growing step is what moves the values along the buffer.
                ASSERT_TRUE(p.a->route(n) && p.a->route(t) && p.a->route(w) && p.a->route(u));
            }
            ASSERT_EQ(1, p.a->endofrecord(true));
        }
    });
    for (int r = 0; r < kRecords; ++r) {
        ASSERT_EQ(1, p.b->skiprecord());
        for (int len = 0; len <= kLongest; ++len) {
            int n = 0;
            unsigned u = 0;
            int64_t w = 0;
            // Not empty beforehand, so at length 0 the stream must really clear it.
            string t("stale");
            ASSERT_TRUE(p.b->route(n) && p.b->route(t) && p.b->route(w) && p.b->route(u))
                << "record " << r << ", length " << len;
            EXPECT_EQ(len * 3 - 400, n);
            EXPECT_EQ(text(len, r), t) << "record " << r << ", length " << len;
            EXPECT_EQ((static_cast<int64_t>(len) << 40) - r, w);
            EXPECT_EQ(0x80000000u + static_cast<unsigned>(len), u);
        }
    }
    writer.join();
}

// A field's head and value written in one piece are the bytes of its words
// routed one by one: in memory, and over the record layer where a piece
// meets the end of the send buffer (every length of text up to 300 moves
// the pieces across the buffer's edge).
TEST(StreamRoundTrip, AFieldInOnePieceIsItsWordsRoutedInTurn) {
    auto text = [](int len) {
        std::string t(static_cast<size_t>(len), ' ');
        for (int k = 0; k < len; ++k) t[static_cast<size_t>(k)] = static_cast<char>('a' + k % 26);
        return string(t.data(), t.size());
    };
    const int kLongest = 300;
    // put_field writes its first two arguments as words and then the value. The form without a
    // value writes the two words alone, so the double is routed after it.
    auto put_pieces = [&](CvStream &s, int len) {
        // Dividing by 8 is exact in binary, so the reader can compare the doubles with ==.
        double dv = len / 8.0;
        return s.put_field(len, 29, len * 5 - 7) && s.put_field(len + 1, 37, text(len)) &&
               s.put_field(len + 2, 27, (static_cast<int64_t>(len) << 36) - 5) && s.put_field(len + 3, 28) &&
               s.route(dv);
    };
    // The reference for put_pieces: the same twelve values in the same order. They need named
    // variables because route takes its argument by reference.
    auto put_words = [&](CvStream &s, int len) {
        int c1 = len, t1 = 29, v1 = len * 5 - 7, c2 = len + 1, t2 = 37, c3 = len + 2, t3 = 27, c4 = len + 3,
            t4 = 28;
        string v2 = text(len);
        int64_t v3 = (static_cast<int64_t>(len) << 36) - 5;
        double v4 = len / 8.0;
        return s.route(c1) && s.route(t1) && s.route(v1) && s.route(c2) && s.route(t2) && s.route(v2) &&
               s.route(c3) && s.route(t3) && s.route(v3) && s.route(c4) && s.route(t4) && s.route(v4);
    };
    CvMemStream pieces, words;
    // Both buffers first hold other bytes: a padding left unwritten shows.
    for (CvMemStream *m : {&pieces, &words}) {
        // 65536 letters. The loop below writes 56 bytes plus the padded text per length, 301 * 56
        // + 45600 = 62456 in all, so its output is shorter than this filling.
        string old(std::string(64 * 1024, 'Z').c_str());
        ASSERT_TRUE(m->route(old));
        m->reset();
    }
    for (int len = 0; len <= kLongest; ++len) {
        ASSERT_TRUE(put_pieces(pieces, len)) << len;
        ASSERT_TRUE(put_words(words, len)) << len;
    }
    // Compared once at the end: a wrong byte count for one length shifts what follows and cannot
    // go unnoticed.
    EXPECT_EQ(bytes_of(words), bytes_of(pieces));

    // Decoding is no direction to write in.
    const char none[4] = {0, 0, 0, 0};
    CvMemStream reader(none, sizeof none);
    reader.decode();
    // The four zero bytes give the stream something to read, so the 0 comes from the direction and
    // not from an empty buffer.
    EXPECT_EQ(0, reader.put_field(1, 29, 5));

    SocketPairStreams p;
    // Sends from a thread because the single record of 62456 bytes may be more than the socket
    // takes before the reader starts.
    std::thread writer([&] {
        for (int len = 0; len <= kLongest; ++len) ASSERT_TRUE(put_pieces(*p.a, len)) << len;
        ASSERT_EQ(1, p.a->endofrecord(true));
    });
    ASSERT_EQ(1, p.b->skiprecord());
    for (int len = 0; len <= kLongest; ++len) {
        int c1 = 0, t1 = 0, v1 = 0, c2 = 0, t2 = 0, c3 = 0, t3 = 0, c4 = 0, t4 = 0;
        // As above, the old text must be gone even when the new one is empty.
        string v2("stale");
        int64_t v3 = 0;
        double v4 = 0;
        // Twelve plain routes read back what four put_field calls and one route wrote, so a reader
        // need not know which way the writer took.
        ASSERT_TRUE(p.b->route(c1) && p.b->route(t1) && p.b->route(v1) && p.b->route(c2) && p.b->route(t2) &&
                    p.b->route(v2) && p.b->route(c3) && p.b->route(t3) && p.b->route(v3) && p.b->route(c4) &&
                    p.b->route(t4) && p.b->route(v4))
            << "length " << len;
        EXPECT_EQ(len, c1);
        EXPECT_EQ(29, t1);
        EXPECT_EQ(len * 5 - 7, v1);
        EXPECT_EQ(len + 1, c2);
        EXPECT_EQ(37, t2);
        EXPECT_EQ(text(len), v2) << "length " << len;
        EXPECT_EQ(len + 2, c3);
        EXPECT_EQ(27, t3);
        EXPECT_EQ((static_cast<int64_t>(len) << 36) - 5, v3);
        EXPECT_EQ(len + 3, c4);
        EXPECT_EQ(28, t4);
        EXPECT_EQ(len / 8.0, v4);
    }
    writer.join();

    // Over the record layer the bytes inside the record marks are the
    // same as in memory.
    SocketPairStreams raw;
    std::thread raw_writer([&] {
        for (int len = 0; len <= kLongest; ++len) ASSERT_TRUE(put_pieces(*raw.a, len)) << len;
        ASSERT_EQ(1, raw.a->endofrecord(true));
    });
    Bytes payload;
    for (bool last = false; !last;) {
        // Puts the record back together by hand: a mark of four bytes, then as many payload bytes
        // as it states, until a mark has its top bit set.
        const Bytes mark = read_raw(raw.fds[1], 4);
        ASSERT_EQ(mark.size(), 4u);
        last = (mark[0] & 0x80) != 0;
        // The low 31 bits in big-endian order: 00 00 0f fc is 15 * 256 + 252 = 4092. The 0x7f mask
        // keeps the last-fragment bit out of the length.
        const size_t n =
            (size_t(mark[0] & 0x7f) << 24) | (size_t(mark[1]) << 16) | (size_t(mark[2]) << 8) | mark[3];
        const Bytes part = read_raw(raw.fds[1], n);
        ASSERT_EQ(part.size(), n);
        payload.insert(payload.end(), part.begin(), part.end());
    }
    raw_writer.join();
    // With the marks removed, the fragment edges must leave no trace in the payload.
    EXPECT_EQ(bytes_of(words), payload);
}

// A connection's stream moves to the next record unless nothing of the
// current one was read, also when all but the first word of a record came
// straight from the record buffer: a record read whole, one read in part,
// and one not read at all, each followed by a second move that must stay.
TEST(StreamRoundTrip, APositionAfterWordsReadInPlaceGoesToTheNextRecord) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    CvConnStream out(new FileDesc(fds[0]));
    CvConnStream in(new FileDesc(fds[1]));
    in.set_timeout(10000);
    const int kRecords = 4, kWords = 6;
    out.encode();
    for (int r = 0; r < kRecords; ++r) {
        for (int i = 0; i < kWords; ++i) {
            // The value names its place, record times ten plus word: 21 is the second word of
            // record 2. A read from the wrong place shows at once.
            int v = r * 10 + i;
            ASSERT_TRUE(out.route(v));
        }
        // Writer and reader share this thread. The four records come to 4 * (4 + 24) = 112 bytes,
        // which the socket holds until they are read.
        ASSERT_EQ(1, out.endofrecord(true));
    }
    in.decode();
    ASSERT_TRUE(in.position());  // a fresh stream: reads nothing
    ASSERT_TRUE(in.position());
    int v = -1;
    for (int i = 0; i < kWords; ++i) {
        ASSERT_TRUE(in.route(v));
        EXPECT_EQ(i, v);
    }
    // Record 0 has been read to its last word, yet the stream still stands in it: reaching the end
    // does not move on by itself.
    EXPECT_FALSE(in.atRecordStart());
    // The first call moves to record 1. The second must stay, as nothing of that record has been
    // read; had it moved too, the next value would be 20.
    ASSERT_TRUE(in.position());
    ASSERT_TRUE(in.position());
    ASSERT_TRUE(in.route(v));
    EXPECT_EQ(10, v);
    ASSERT_TRUE(in.route(v));
    EXPECT_EQ(11, v);
    ASSERT_TRUE(in.position());  // the rest of record 1 is passed over
    ASSERT_TRUE(in.position());
    // Moving to a record does not count as reading from it.
    EXPECT_TRUE(in.atRecordStart());
    ASSERT_TRUE(in.position());  // record 2, never read, is the current one
    ASSERT_TRUE(in.route(v));
    EXPECT_EQ(20, v);
    // One word read is enough to make position leave the record, so the next value is 30 and not
    // 21.
    ASSERT_TRUE(in.position());
    ASSERT_TRUE(in.route(v));
    EXPECT_EQ(30, v);
}
// ------------------------------------------------------------ wire bytes

TEST(StreamWire, RecordMarksAroundPlainXdrBytes) {
    SocketPairStreams p;
    // Reads the other end directly, so the marks are seen, which a record stream would strip.
    int raw_fd = p.fds[1];

    int seven = 7;
    ASSERT_EQ(1, p.a->route(seven));
    ASSERT_EQ(1, p.a->endofrecord(true));
    // The mark with its last-fragment bit and length 4, then the int.
    EXPECT_EQ((Bytes{0x80, 0, 0, 4, 0, 0, 0, 7}), read_raw(raw_fd, 8));

    // Ending a record with no values still sends a mark of length 0, so the reader gets an empty
    // record rather than none.
    ASSERT_EQ(1, p.a->endofrecord(true));
    EXPECT_EQ((Bytes{0x80, 0, 0, 0}), read_raw(raw_fd, 4));

    // A record longer than the send buffer: several fragments, only the last
    // one marked; their payloads are the memory stream's bytes.
    std::string t = long_text(10000);
    string text(t.data(), t.size());
    int tail = -3;
    // Takes the same two values without a record layer and so provides the expected payload.
    CvMemStream m;
    ASSERT_TRUE(m.route(text) && m.route(tail));
    ASSERT_TRUE(p.a->route(text) && p.a->route(tail));
    ASSERT_EQ(1, p.a->endofrecord(true));
    Bytes payload;
    int fragments = 0;
    for (;;) {
        Bytes h = read_raw(raw_fd, 4);
        ASSERT_EQ(4u, h.size());
        uint32_t header = ((uint32_t)h[0] << 24) | ((uint32_t)h[1] << 16) | ((uint32_t)h[2] << 8) | h[3];
        Bytes body = read_raw(raw_fd, header & 0x7fffffffu);
        payload.insert(payload.end(), body.begin(), body.end());
        ++fragments;
        // Leaves before the size check, since the last fragment holds only what remains and may be
        // shorter.
        if (header & 0x80000000u) break;
        EXPECT_EQ(4092u, header);  // a full 4096-byte buffer less its header
    }
    // The payload is 4 + 10000 + 4 = 10008 bytes; two fragments of 4092 hold 8184 and leave 1824,
    // so at least three are needed.
    EXPECT_GE(fragments, 3);
    EXPECT_EQ(bytes_of(m), payload);
}

// One row of the byte table. The two functions work separately: encode is checked against `bytes`,
// and decode is fed from `bytes`, so a mistake made alike in both directions cannot cancel out.
struct WireCase {
    const char *name;
    std::function<int(CvStream &)> encode;   // routes the value into the stream
    std::function<bool(CvStream &)> decode;  // routes it back and compares
    Bytes bytes;
};

TEST(StreamWire, MemoryStreamBytesTable) {
    std::vector<WireCase> cases = {
        {"int 1",
         [](CvStream &s) {
             int v = 1;
             return s.route(v);
         },
         [](CvStream &s) {
             int v = 0;
             return s.route(v) && v == 1;
         },
         {0, 0, 0, 1}},
        {"int -2",
         [](CvStream &s) {
             // Two's complement, so only the last byte differs from ff.
             int v = -2;
             return s.route(v);
         },
         [](CvStream &s) {
             int v = 0;
             return s.route(v) && v == -2;
         },
         {0xff, 0xff, 0xff, 0xfe}},
        {"unsigned 0xdeadbeef",
         [](CvStream &s) {
             unsigned v = 0xdeadbeef;
             return s.route(v);
         },
         [](CvStream &s) {
             unsigned v = 0;
             return s.route(v) && v == 0xdeadbeef;
         },
         {0xde, 0xad, 0xbe, 0xef}},
        {"int64 0x0102030405060708",
         [](CvStream &s) {
             // Eight different bytes, so a wrong order of bytes or of the two words changes the
             // result.
             int64_t v = 0x0102030405060708LL;
             return s.route(v);
         },
         [](CvStream &s) {
             int64_t v = 0;
             return s.route(v) && v == 0x0102030405060708LL;
         },
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"int64 -1",
         [](CvStream &s) {
             int64_t v = -1;
             return s.route(v);
         },
         [](CvStream &s) {
             int64_t v = 0;
             return s.route(v) && v == -1;
         },
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"uint64 2^63",
         [](CvStream &s) {
             // Only the top bit is set, a value that int64_t cannot hold as a positive number.
             uint64_t v = 1ULL << 63;
             return s.route(v);
         },
         [](CvStream &s) {
             uint64_t v = 0;
             return s.route(v) && v == 1ULL << 63;
         },
         {0x80, 0, 0, 0, 0, 0, 0, 0}},
        {"double 1.0",
         [](CvStream &s) {
             // IEEE 754: sign 0, biased exponent 1023 = 0x3ff and an empty fraction give 3f f0.
             double v = 1.0;
             return s.route(v);
         },
         [](CvStream &s) {
             double v = 0;
             return s.route(v) && v == 1.0;
         },
         {0x3f, 0xf0, 0, 0, 0, 0, 0, 0}},
        {"double -2.5",
         [](CvStream &s) {
             // -2.5 is -1.25 * 2: sign 1 and biased exponent 1024 give c00, and the fraction .25
             // gives the 4 that follows.
             double v = -2.5;
             return s.route(v);
         },
         [](CvStream &s) {
             double v = 0;
             return s.route(v) && v == -2.5;
         },
         {0xc0, 0x04, 0, 0, 0, 0, 0, 0}},
        {"string empty",
         [](CvStream &s) {
             string v;
             return s.route(v);
         },
         [](CvStream &s) {
             // Starts non-empty, so decoding the length 0 must clear it.
             string v = "x";
             return s.route(v) && v.empty();
         },
         {0, 0, 0, 0}},
        {"string abc",
         [](CvStream &s) {
             // The length word says 3, without the zero byte that pads the text to four.
             string v = "abc";
             return s.route(v);
         },
         [](CvStream &s) {
             string v;
             return s.route(v) && v == "abc";
         },
         {0, 0, 0, 3, 'a', 'b', 'c', 0}},
        {"string abcd",
         [](CvStream &s) {
             // Four characters fill the word exactly: no padding and no terminating NUL.
             string v = "abcd";
             return s.route(v);
         },
         [](CvStream &s) {
             string v;
             return s.route(v) && v == "abcd";
         },
         {0, 0, 0, 4, 'a', 'b', 'c', 'd'}},
        {"datum 5 bytes",
         [](CvStream &s) {
             // Five bytes need three of padding, while the length word stays 5.
             char b[] = {1, 2, 3, 4, 5};
             datum d = {b, 5};
             return s.route(d);
         },
         [](CvStream &s) {
             datum d = {nullptr, 0};
             // The result is taken before the array is released. The && order keeps memcmp away
             // from a failed or shorter datum.
             bool ok = s.route(d) && d.dsize == 5 && memcmp(d.dptr, "\1\2\3\4\5", 5) == 0;
             delete[] d.dptr;
             return ok;
         },
         {0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0}},
        {"datum empty",
         [](CvStream &s) {
             datum d = {nullptr, 0};
             return s.route(d);
         },
         [](CvStream &s) {
             // The 7 must be overwritten: an empty datum comes back as null and 0.
             datum d = {nullptr, 7};
             return s.route(d) && !d.dptr && d.dsize == 0;
         },
         {0, 0, 0, 0}},
        {"route_bytes xy",
         [](CvStream &s) {
             // route_bytes writes no length, only the bytes and their padding, so both sides must
             // already agree on the count.
             char b[] = {'x', 'y'};
             return s.route_bytes(b, 2);
         },
         [](CvStream &s) {
             char b[2] = {0, 0};
             return s.route_bytes(b, 2) && b[0] == 'x' && b[1] == 'y';
         },
         {'x', 'y', 0, 0}},
        {"int 7 and string ab",
         [](CvStream &s) {
             int v = 7;
             string t = "ab";
             return s.route(v) && s.route(t);
         },
         [](CvStream &s) {
             int v = 0;
             string t;
             return s.route(v) && s.route(t) && v == 7 && t == "ab";
         },
         {0, 0, 0, 7, 0, 0, 0, 2, 'a', 'b', 0, 0}},
    };
    for (const WireCase &c : cases) {
        SCOPED_TRACE(c.name);
        CvMemStream m;
        ASSERT_EQ(1, c.encode(m));
        EXPECT_EQ(1, m.endofrecord(true));  // adds nothing
        EXPECT_EQ(c.bytes, bytes_of(m));
        // Looks at the stream's own bytes; unlike the result of take_datum below, it is not
        // released here.
        datum view = m.get_datum();
        EXPECT_EQ((int)c.bytes.size(), view.dsize);

        CvMemStream in(reinterpret_cast<const char *>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(1, in.skiprecord());  // before reading: harmless
        EXPECT_TRUE(c.decode(in));
        // Zero left means that decoding also took the padding, which would otherwise be read as
        // the start of the next value.
        EXPECT_EQ(0u, in.remaining());
        int more = 0;
        EXPECT_EQ(0, in.route(more));  // nothing past the record
    }
}

TEST(StreamWire, MemoryStreamReadsBackAndHandsOverItsBytes) {
    CvMemStream m;
    int a = 11;
    string s = "eleven";
    ASSERT_TRUE(m.route(a) && m.route(s));
    // Turns the stream round and reads from the beginning what was just written.
    m.decode();
    int a2 = 0;
    string s2;
    ASSERT_TRUE(m.route(a2) && m.route(s2));
    EXPECT_EQ(11, a2);
    EXPECT_EQ(string("eleven"), s2);

    // Taken first, because take_datum empties the stream: 4 for the int and 4 + 6 + 2 for the
    // text, 16 in all.
    size_t n = m.size();
    // The bytes now belong to the caller, who must delete[] them. The stream is left empty and,
    // although it was decoding, is encoding again.
    datum d = m.take_datum();
    ASSERT_EQ((int)n, d.dsize);
    EXPECT_EQ(0u, m.size());
    EXPECT_TRUE(m.isEncoding());
    CvMemStream again(d.dptr, (size_t)d.dsize);
    int a3 = 0;
    ASSERT_EQ(1, again.route(a3));
    EXPECT_EQ(11, a3);
    // After a read, skiprecord drops the rest of the record.
    ASSERT_EQ(1, again.skiprecord());
    EXPECT_EQ(0u, again.remaining());
    // Only now, after the last use of `again`, which was built on these bytes.
    delete[] d.dptr;

    // FREE direction releases a decoded datum.
    CvMemStream f;
    datum owned = {new char[3], 3};
    // In this direction route neither reads nor writes a stream: it releases the array and clears
    // the datum, so there is no delete[] here.
    f.set_direction(CvStream::FREE);
    EXPECT_EQ(1, f.route(owned));
    EXPECT_EQ(nullptr, owned.dptr);
    EXPECT_EQ(0, owned.dsize);
}

// A vector routes through its own route with the stream.
struct CountingVector : GenericVector {
    int n = 3;
    int size() const override { return n; }
    // Only the count is routed, which is enough to recognise this override by its bytes.
    int route(CvStream &s) override { return s.route(n); }
    void assign(GenericVector *) override {}
};

TEST(StreamWire, GenericVectorRoutesItself) {
    CvMemStream m;
    CountingVector v;
    // Passed as the base type, so the stream reaches CountingVector through the virtual route; the
    // 3 in the output comes from its n.
    ASSERT_EQ(1, m.route(static_cast<GenericVector &>(v)));
    EXPECT_EQ((Bytes{0, 0, 0, 3}), bytes_of(m));
}

// ------------------------------------------------------------ no descriptor

TEST(StreamNoDescriptor, EveryTransferAnswersMinusOne) {
    NetRecordStream s;
    // Known contents, so that a failed read or recvfrom that still wrote into the buffer is
    // noticed.
    char buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(-1, s.get_fd());
    EXPECT_EQ(-1, s.read(buf, 8));
    EXPECT_EQ(-1, s.write(buf, 8));
    EXPECT_EQ(-1, s.send(buf, 8));
    EXPECT_EQ(-1, s.recvfrom(buf, 8));
    EXPECT_EQ(-1, s.sendto(buf, 8));
    EXPECT_EQ(-1, s.detach_fd());
    EXPECT_EQ(1, buf[0]);  // untouched
    EXPECT_EQ(8, buf[7]);

    int v = 5;
    EXPECT_EQ(1, s.route(v));  // buffered only
    // Here the buffered value would have to go out, so this is where the absence of a descriptor
    // first shows.
    EXPECT_EQ(0, s.endofrecord(true));
    EXPECT_FALSE(s.good());

    NetRecordStream r;
    r.decode();
    // Succeeds without a descriptor too, as nothing has to be read yet; the route after it fails
    // and leaves v at 5.
    EXPECT_EQ(1, r.skiprecord());
    EXPECT_EQ(0, r.route(v));
    EXPECT_EQ(5, v);

    CvStream bare;  // no transport at all
    EXPECT_EQ(0, bare.route(v));
    EXPECT_EQ(0, bare.endofrecord(true));
    EXPECT_EQ(-1, bare.get_fd());
}

TEST(StreamNoDescriptor, EndofrecordOnlyWhileEncoding) {
    SocketPairStreams p;
    // Turned to decoding, the stream has no record to end, so the call must refuse and send not
    // even an empty mark.
    p.a->decode();
    EXPECT_EQ(0, p.a->endofrecord(true));
    // Nothing went out: the reader times out on an empty line.
    p.b->set_timeout(50);
    int v = 0;
    ASSERT_EQ(1, p.b->skiprecord());
    EXPECT_EQ(0, p.b->route(v));
}

TEST(StreamDescriptor, DetachLeavesTheDescriptorOpen) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    NetRecordStream *s = new NetRecordStream(new FileDesc(fds[0]), true);
    EXPECT_EQ(fds[0], s->get_fd());
    // Hands the number back and ends the stream's hold on it, so deleting the stream no longer
    // closes it.
    EXPECT_EQ(fds[0], s->detach_fd());
    EXPECT_EQ(-1, s->get_fd());
    delete s;
    // fcntl with F_GETFD answers -1 for a closed descriptor, which makes it a plain test for being
    // open.
    EXPECT_NE(-1, fcntl(fds[0], F_GETFD));  // still open
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(StreamDescriptor, StreamLeavesADescriptorItDoesNotOwn) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    FileDesc *fd = new FileDesc(fds[0]);
    // With false the FileDesc stays with the caller: the stream's destructor must neither delete
    // nor close it.
    delete new NetRecordStream(fd, false);
    EXPECT_EQ(fds[0], fd->fd());
    EXPECT_NE(-1, fcntl(fds[0], F_GETFD));
    // The FileDesc does own its number, so this closes it. Nothing is opened before the next
    // check, so the number cannot have been given out again.
    delete fd;
    EXPECT_EQ(-1, fcntl(fds[0], F_GETFD));
    ::close(fds[1]);
}

// ------------------------------------------------------------ time-outs

TEST(StreamTimeout, ReadTimesOutCleanlyAndTheStreamRecovers) {
    SocketPairStreams p;
    p.b->set_timeout(100);
    EXPECT_EQ(100, p.b->filedesc()->timeout());
    int v = 0;
    // Returns at once although no record has come. The waiting happens in route, so the clock is
    // started after this call.
    ASSERT_EQ(1, p.b->skiprecord());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, p.b->route(v));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_EQ(ETIMEDOUT, errno);
    // Ten milliseconds of slack below the set time; the wide upper bound only rules out a wait
    // without end on a busy machine.
    EXPECT_GE(ms.count(), 90);
    EXPECT_LT(ms.count(), 5000);
    EXPECT_FALSE(p.b->good());
    // A failed read has begun its record: a retry without skiprecord is
    // refused, and skiprecord passes over that record even when its bytes
    // arrive late; the stream then reads the following one. (Code that only
    // wants to wait for a record uses FileDesc::wait_ready first.)
    EXPECT_EQ(0, p.b->route(v));
    int late = 17, next = 18;
    ASSERT_TRUE(p.a->route(late));
    ASSERT_EQ(1, p.a->endofrecord(true));
    ASSERT_TRUE(p.a->route(next));
    ASSERT_EQ(1, p.a->endofrecord(true));
    // The 100 ms were for the failing read; what follows should succeed and gets ample time.
    p.b->set_timeout(10000);
    // Passes over the record with 17, which belongs to the read that timed out, so the next value
    // is 18.
    ASSERT_EQ(1, p.b->skiprecord());
    ASSERT_EQ(1, p.b->route(v));
    EXPECT_EQ(18, v);
}

// ------------------------------------------------------------ datagrams

TEST(StreamDatagram, OneRecordPerDatagramOnASocketPair) {
    int fds[2];
    // SOCK_DGRAM keeps message borders: one send is one receive, so a record needs no mark to show
    // where it ends.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, fds));
    NetRecordStream out(new FileDesc(fds[0]), true);
    NetRecordStream in(new FileDesc(fds[1]), true);
    in.set_timeout(10000);
    for (int i = 0; i < 3; ++i) {
        CvMemStream rec;
        int n = i;
        string s = string("report ") + i;
        ASSERT_TRUE(rec.route(n) && rec.route(s));
        // Three are sent before the first is received; the socket queues them and a local pair
        // delivers them in order.
        ASSERT_EQ(1, out.send_datagram(rec));
    }
    for (int i = 0; i < 3; ++i) {
        CvMemStream rec;
        ASSERT_EQ(1, in.receive_datagram(rec));
        int n = -1;
        string s;
        ASSERT_TRUE(rec.route(n) && rec.route(s));
        EXPECT_EQ(i, n);
        EXPECT_EQ(string("report ") + i, s);
        // The datagram held its record and nothing more, neither of the next report nor of a mark.
        EXPECT_EQ(0u, rec.remaining());
    }
    // A datagram longer than the receiver allows is refused whole.
    CvMemStream big;
    std::string t = long_text(2000);
    string s(t.data(), t.size());
    ASSERT_EQ(1, big.route(s));
    ASSERT_EQ(1, out.send_datagram(big));
    CvMemStream rec;
    // The text encodes to 4 + 2000 bytes against a limit of 100. rec stays empty, so the first 100
    // bytes cannot be mistaken for a record.
    EXPECT_EQ(0, in.receive_datagram(rec, 100));
    int n = 0;
    EXPECT_EQ(0, rec.route(n));
}

TEST(StreamDatagram, ReceiverAnswersTheSenderItHeardFrom) {
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X's.
    char dir[] = "/tmp/cv_stream_dgram_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string server_path = std::string(dir) + "/server";
    std::string client_path = std::string(dir) + "/client";
    // Opens a datagram socket bound to a path. The client needs one as well: an unbound socket has
    // no address the server could answer to.
    auto bound = [](const std::string &path) {
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        struct sockaddr_un a;
        // strncpy copies at most one byte less than the field holds, so this clearing guarantees
        // the terminating NUL.
        memset(&a, 0, sizeof(a));
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
        EXPECT_EQ(0, bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)));
        return fd;
    };
    NetRecordStream server(new FileDesc(bound(server_path)), true);
    NetRecordStream client(new FileDesc(bound(client_path)), true);
    server.set_timeout(10000);
    client.set_timeout(10000);

    struct sockaddr_un to;
    memset(&to, 0, sizeof(to));
    to.sun_family = AF_UNIX;
    strncpy(to.sun_path, server_path.c_str(), sizeof(to.sun_path) - 1);
    // The sockets are not connected, so the client must be told where its first datagram goes.
    client.set_peer(reinterpret_cast<struct sockaddr *>(&to), sizeof(to));

    CvMemStream ask;
    int q = 20;
    ASSERT_EQ(1, ask.route(q));
    ASSERT_EQ(1, client.send_datagram(ask));

    CvMemStream got;
    ASSERT_EQ(1, server.receive_datagram(got));
    int v = 0;
    ASSERT_EQ(1, got.route(v));
    EXPECT_EQ(20, v);
    // Nobody called set_peer on the server: receiving the question recorded the sender's address.
    ASSERT_GT(server.peer_len(), 0u);
    EXPECT_STREQ(client_path.c_str(), reinterpret_cast<const struct sockaddr_un *>(server.peer())->sun_path);

    CvMemStream answer;
    int a = 21;
    ASSERT_EQ(1, answer.route(a));
    // Goes to that recorded peer, so an answer has to be sent before another client's datagram is
    // received.
    ASSERT_EQ(1, server.send_datagram(answer));
    CvMemStream back;
    ASSERT_EQ(1, client.receive_datagram(back));
    ASSERT_EQ(1, back.route(v));
    EXPECT_EQ(21, v);

    // Closing a bound socket leaves its path behind, and rmdir removes only empty directories, so
    // the two paths go first.
    unlink(server_path.c_str());
    unlink(client_path.c_str());
    rmdir(dir);
}

}  // namespace
