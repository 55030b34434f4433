// Record streams. Every transaction, queue file and pipe of the system moves
// its values through a CvStream: `route(x)` encodes x when the stream
// encodes and decodes into x when it decodes, so one routine serves both
// directions. Records end with `endofrecord`; a reader skips the rest of a
// record with `skiprecord`.
//
// Every route answers 1 on success and 0 on failure. After a failure the
// stream is no longer good() until the next record (skiprecord when
// decoding, endofrecord when encoding); a route on a stream that is not
// good answers 0 at once and touches nothing, so a reader that lost its
// place in a record never interprets the bytes that follow.
//
// Wire forms (plain XDR, RFC 4506, big-endian, every item padded to a
// multiple of 4 bytes):
//   int, unsigned      4 bytes
//   int64_t, uint64_t  8 bytes (high word first)
//   double             8 bytes IEEE 754
//   string             u_int length, the bytes, 0-3 zero bytes of padding
//                      (the form of xdr_string; the text may hold any byte)
//   datum              u_int length, the bytes, padding (the form of xdr_bytes)
//   route_bytes        the bytes, padding (xdr_opaque of a fixed length)
// Which stream adds what around these bytes (record marks, datagrams) is
// told in NetStream.h and CvMemStream.h.
//
// Peer input is never trusted: lengths are bounded (MAX_STRING_LEN,
// MAX_DATUM_LEN) before anything is allocated, and long values are read in
// chunks so that memory grows only with the bytes that really arrive.
//
// A stream belongs to one thread at a time; it takes no locks.
#ifndef CVAPI_STREAMS_CVSTREAM_H
#define CVAPI_STREAMS_CVSTREAM_H

#include <arpa/inet.h>
#include <rpc/xdr.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cvapi/base/cvstring.h"

class GenericVector;
class Element;

// A counted byte buffer.
struct datum {
    char *dptr;
    int dsize;
};

class CvStream {
  public:
    enum Direction { ENCODE = 0, DECODE = 1, FREE = 2 };
    // Sane bounds on what a peer may make us allocate.
    enum { MAX_STRING_LEN = 16 * 1024 * 1024, MAX_DATUM_LEN = 64 * 1024 * 1024 };
    // Long strings and data are read in pieces of this size.
    enum { READ_CHUNK = 64 * 1024 };

    // A bare CvStream has no transport: every route answers 0.
    CvStream();
    virtual ~CvStream();

    Direction direction() const { return _direction; }
    void encode() { set_direction(ENCODE); }
    void decode() { set_direction(DECODE); }
    virtual void set_direction(Direction d);
    bool isEncoding() const { return _direction == ENCODE; }
    bool isDecoding() const { return _direction == DECODE; }

    // The word routes answer at once when the transport's buffer holds the
    // word whole (most of the words of a long answer); the rest goes
    // through the XDR routines.
    int route(int &v) {
        if (int32_t *p = word_here(4)) {
            if (_xdr.x_op == XDR_DECODE)
                v = static_cast<int>(get_word(p));
            else
                put_word(p, static_cast<uint32_t>(v));
            return 1;
        }
        return route_through_xdr(v);
    }
    int route(unsigned &v) {
        if (int32_t *p = word_here(4)) {
            if (_xdr.x_op == XDR_DECODE)
                v = get_word(p);
            else
                put_word(p, v);
            return 1;
        }
        return route_through_xdr(v);
    }
    // As xdr_int64_t: the high word first.
    int route(int64_t &v) {
        if (int32_t *p = word_here(8)) {
            if (_xdr.x_op == XDR_DECODE) {
                v = static_cast<int64_t>((static_cast<uint64_t>(get_word(p)) << 32) | get_word(p + 1));
            } else {
                const uint64_t u = static_cast<uint64_t>(v);
                put_word(p, static_cast<uint32_t>(u >> 32));
                put_word(p + 1, static_cast<uint32_t>(u));
            }
            return 1;
        }
        return route_through_xdr(v);
    }
    virtual int route(uint64_t &v);
    virtual int route(double &v);
    // Decode replaces v only when the whole text arrived; a failed decode
    // leaves v as it was. Encoding a text above MAX_STRING_LEN fails and
    // writes nothing.
    virtual int route(string &v);
    // Counted bytes; on decode the buffer is allocated with new[] (caller
    // frees; a previous dptr is overwritten, not freed). Zero bytes decode as
    // {nullptr, 0}; a failed decode leaves {nullptr, 0}. FREE direction:
    // delete[] dptr and leave {nullptr, 0}. A negative size or one above
    // MAX_DATUM_LEN fails in both directions.
    virtual int route(datum &v);
    // Same, for call sites that hold a pointer; a null pointer fails.
    int route(datum *v);
    // Raw text of a known length (both sides agree on it).
    virtual int route_bytes(char *buf, unsigned len);

    // An object field's head (its code and wire type) followed by its value,
    // written in one reservation of the record buffer when the buffer has
    // the room, else word by word: the bytes are the same as routing each
    // word (and text) in turn. Encoding only; other directions answer 0.
    int put_field(int code, int type);
    int put_field(int code, int type, int value);
    int put_field(int code, int type, int64_t value);
    int put_field(int code, int type, const string &text);
    // Forwards to v.route(*this) (the vector's wire form).
    int route(GenericVector &v);

    // Ends the record (flush: write it now). 1 on success.
    virtual int endofrecord(bool flush = true);
    // Skips the rest of the current record. 1 on success.
    virtual int skiprecord();

    bool good() const { return _good; }
    void set_good(bool g) { _good = g; }

    // Descriptor under the stream, -1 when it has none.
    virtual int get_fd() { return -1; }
    // Hands the descriptor over to the caller: the stream stops using it and
    // will not close it. Answers the descriptor, or -1 when there is none.
    virtual int detach_fd() { return -1; }
    // Bound, in milliseconds, on each wait of the stream for its peer
    // (0: no bound). Streams without a descriptor only remember it.
    virtual void set_timeout(int ms) { _timeout_ms = ms; }
    int timeout() const { return _timeout_ms; }

    // 32-bit route flag: (sender kind << 28) | (receiver kind << 24) | code.
    unsigned route_flag() const { return _route_flag; }
    void set_route_flag(unsigned f) { _route_flag = f; }
    // Version of the program at the other end (0 = unknown).
    int peer_version() const { return _peer_version; }
    void set_peer_version(int v) { _peer_version = v; }

    // Per-stream list transfer settings read by the list templates. The
    // overrides start at 2: each list sends its own flag.
    int updateMode() const { return _update_mode; }
    void setUpdateMode(int m) { _update_mode = m; }
    int locateElementsOverride() const { return _locate_override; }
    void setLocateElementsOverride(int v) { _locate_override = v; }
    int deleteElementsOverride() const { return _delete_override; }
    void setDeleteElementsOverride(int v) { _delete_override = v; }

    // The XDR handle, for code that routes with the XDR routines directly
    // (xdr_int and friends). Its operation follows the stream's direction.
    XDR *xdr() { return &_xdr; }

  protected:
    // `bytes` straight in the transport's buffer, when the buffer holds them
    // whole (the record layer's inline access) and the stream routes values;
    // else null.
    int32_t *word_here(u_int bytes) {
        if (_direction == FREE || !_good) return nullptr;
        return _xdr.x_ops->x_inline(&_xdr, bytes);
    }
    static uint32_t get_word(const int32_t *p) {
        uint32_t w;
        memcpy(&w, p, sizeof w);
        return ntohl(w);
    }
    static void put_word(int32_t *p, uint32_t v) {
        const uint32_t w = htonl(v);
        memcpy(p, &w, sizeof w);
    }
    // The words the buffer does not hold whole, and a freed or failed stream.
    int route_through_xdr(int &v);
    int route_through_xdr(unsigned &v);
    int route_through_xdr(int64_t &v);

    // Marks the stream failed and answers 0 (for `return fail();`).
    int fail() {
        _good = false;
        return 0;
    }
    // Reads `len` bytes of XDR opaque data (with its padding) into a new[]
    // buffer of exactly `len` bytes that grows as the bytes arrive; null on
    // failure (nothing left allocated). len must be above 0.
    char *read_opaque_chunked(unsigned len);

    XDR _xdr;
    Direction _direction;
    bool _good;
    unsigned _route_flag;
    int _peer_version;
    int _update_mode;
    int _locate_override;
    int _delete_override;
    int _timeout_ms;
};

// 64-bit XDR integer (8 bytes, high word first), for the templates that
// route 64-bit members with the XDR routines directly.
bool_t cv_linux_xdr_int64_t(XDR *xdrs, int64_t *v);

#endif
