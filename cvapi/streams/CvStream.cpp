// Routing of values over the stream's XDR handle (see CvStream.h).
#include "cvapi/streams/CvStream.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>

#include "common/GenericVector.h"

namespace {

// Operations of a stream without a transport: everything fails.
bool_t no_getlong(XDR *, long *) { return FALSE; }
bool_t no_putlong(XDR *, const long *) { return FALSE; }
bool_t no_getbytes(XDR *, char *, u_int) { return FALSE; }
bool_t no_putbytes(XDR *, const char *, u_int) { return FALSE; }
u_int no_getpostn(XDR *) { return 0; }
bool_t no_setpostn(XDR *, u_int) { return FALSE; }
// Null sends word_here's callers on to the XDR routines; those reach no_getlong or no_putlong,
// fail, and so clear _good.
int32_t *no_inline(XDR *, u_int) { return nullptr; }
void no_destroy(XDR *) {}
bool_t no_control(XDR *, int, void *) { return FALSE; }

// The initialiser is positional, so the entries must keep the member order of xdr_ops. No slot may
// be null: word_here calls x_inline without testing it.
const struct XDR::xdr_ops kNoTransportOps = {no_getlong,  no_putlong, no_getbytes, no_putbytes, no_getpostn,
                                             no_setpostn, no_inline,  no_destroy,  no_control};

// Texts up to this length are decoded through a buffer on the stack.
const unsigned kShortText = 256;

}  // namespace

// Works on the bare handle, so unlike the routes it neither tests nor clears a stream's _good.
bool_t cv_linux_xdr_int64_t(XDR *xdrs, int64_t *v) { return xdr_int64_t(xdrs, v); }

CvStream::CvStream()
    : _direction(ENCODE),
      _good(true),
      _route_flag(0),
      _peer_version(0),
      _update_mode(0),
      _locate_override(2),
      _delete_override(2),
      _timeout_ms(0) {
    // Must come before the two assignments below, which it would otherwise wipe out.
    memset(&_xdr, 0, sizeof(_xdr));
    _xdr.x_op = XDR_ENCODE;
    _xdr.x_ops = &kNoTransportOps;
}

CvStream::~CvStream() {}

// Keeps _direction and x_op in step: the inline word routes choose between reading and writing by
// x_op, the other routes by _direction. _good is left alone, so a failed stream stays failed after
// a turn.
void CvStream::set_direction(Direction d) {
    _direction = d;
    _xdr.x_op = d == ENCODE ? XDR_ENCODE : (d == DECODE ? XDR_DECODE : XDR_FREE);
}

// Reached when word_here gave null. FREE is tested before _good, so freeing answers 1 even on a
// failed stream.
int CvStream::route_through_xdr(int &v) {
    if (_direction == FREE) return 1;
    if (!_good) return 0;
    return xdr_int(&_xdr, &v) ? 1 : fail();
}

int CvStream::route_through_xdr(unsigned &v) {
    if (_direction == FREE) return 1;
    if (!_good) return 0;
    return xdr_u_int(&_xdr, &v) ? 1 : fail();
}

int CvStream::route_through_xdr(int64_t &v) {
    if (_direction == FREE) return 1;
    if (!_good) return 0;
    return xdr_int64_t(&_xdr, &v) ? 1 : fail();
}

// Has no in-place path like the one for int64_t; each value goes through the XDR routine.
int CvStream::route(uint64_t &v) {
    if (_direction == FREE) return 1;
    if (!_good) return 0;
    return xdr_u_int64_t(&_xdr, &v) ? 1 : fail();
}

int CvStream::route(double &v) {
    if (_direction == FREE) return 1;
    if (!_good) return 0;
    return xdr_double(&_xdr, &v) ? 1 : fail();
}

// For len 150000 the capacity goes 65536, 131072, 150000, and the pieces read are 65536, 65536 and
// 18928 bytes. Null does not clear _good here; both callers turn it into fail().
char *CvStream::read_opaque_chunked(unsigned len) {
    // Start with one chunk at most and double up to len: a peer that
    // announces a long value but sends little makes us hold little.
    unsigned cap = len < (unsigned)READ_CHUNK ? len : (unsigned)READ_CHUNK;
    char *buf = new (std::nothrow) char[cap];
    if (!buf) return nullptr;
    unsigned got = 0;
    while (got < len) {
        unsigned piece = len - got;
        if (piece > (unsigned)READ_CHUNK) piece = READ_CHUNK;
        if (got + piece > cap) {
            // Comparing with len / 2 first means that doubling cannot pass len, so the last buffer
            // ends at exactly len bytes.
            unsigned ncap = cap > len / 2 ? len : cap * 2;
            if (ncap < got + piece) ncap = got + piece;
            char *nbuf = new (std::nothrow) char[ncap];
            if (!nbuf) {
                delete[] buf;
                return nullptr;
            }
            memcpy(nbuf, buf, got);
            delete[] buf;
            buf = nbuf;
            cap = ncap;
        }
        // Every piece but the last is a multiple of 4 bytes, so xdr_opaque
        // adds the padding only after the last one: the bytes read are those
        // of one xdr_opaque of len.
        if (!xdr_opaque(&_xdr, buf + got, piece)) {
            delete[] buf;
            return nullptr;
        }
        got += piece;
    }
    return buf;
}

// When the reservation fails nothing has been written yet, so the fallback can start again from
// the first word. A call in the wrong direction answers 0 without marking the stream failed.
int CvStream::put_field(int code, int type) {
    if (_direction != ENCODE || !_good) return 0;
    if (int32_t *p = word_here(8)) {
        put_word(p, static_cast<uint32_t>(code));
        put_word(p + 1, static_cast<uint32_t>(type));
        return 1;
    }
    return route(code) && route(type);
}

int CvStream::put_field(int code, int type, int value) {
    if (_direction != ENCODE || !_good) return 0;
    if (int32_t *p = word_here(12)) {
        put_word(p, static_cast<uint32_t>(code));
        put_word(p + 1, static_cast<uint32_t>(type));
        put_word(p + 2, static_cast<uint32_t>(value));
        return 1;
    }
    return route(code) && route(type) && route(value);
}

int CvStream::put_field(int code, int type, int64_t value) {
    if (_direction != ENCODE || !_good) return 0;
    if (int32_t *p = word_here(16)) {
        const uint64_t u = static_cast<uint64_t>(value);
        put_word(p, static_cast<uint32_t>(code));
        put_word(p + 1, static_cast<uint32_t>(type));
        // Must give the same bytes as route(int64_t): 0x0000000100000002 goes out as the word 1,
        // then the word 2.
        put_word(p + 2, static_cast<uint32_t>(u >> 32));
        put_word(p + 3, static_cast<uint32_t>(u));
        return 1;
    }
    return route(code) && route(type) && route(value);
}

int CvStream::put_field(int code, int type, const string &text) {
    if (_direction != ENCODE || !_good) return 0;
    const u_int len = static_cast<u_int>(text.length());
    if (len <= kShortText) {
        // Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8, 0 stays 0. A text of 5 bytes thus
        // reserves 12 + 8 = 20 bytes.
        const u_int padded = (len + 3) & ~3u;
        if (int32_t *p = word_here(12 + padded)) {
            put_word(p, static_cast<uint32_t>(code));
            put_word(p + 1, static_cast<uint32_t>(type));
            put_word(p + 2, len);
            char *bytes = reinterpret_cast<char *>(p + 3);
            if (len > 0) memcpy(bytes, text.chars(), len);
            // XDR pads an opaque with zero bytes.
            memset(bytes + len, 0, padded - len);
            return 1;
        }
    }
    // The cast is harmless because the direction is ENCODE here, and that branch of route only
    // reads the text.
    return route(code) && route(type) && route(const_cast<string &>(text));
}

int CvStream::route(string &v) {
    if (_direction == FREE) return 1;
    if (!_good) return 0;
    if (_direction == ENCODE) {
        u_int len = (u_int)v.length();
        // Tested before the length goes out, so a refused text leaves no bytes in the record.
        if (len > (u_int)MAX_STRING_LEN) return fail();
        if (!xdr_u_int(&_xdr, &len)) return fail();
        if (len > 0 && !xdr_opaque(&_xdr, const_cast<char *>(v.chars()), len)) return fail();
        return 1;
    }
    u_int len = 0;
    // A successful word_here has already moved the stream past the length, so xdr_u_int may run
    // only when it gave null; otherwise a second word would be consumed.
    if (const int32_t *p = word_here(4))
        len = get_word(p);
    else if (!xdr_u_int(&_xdr, &len))
        return fail();
    if (len > (u_int)MAX_STRING_LEN) return fail();
    // An empty text has no bytes to fetch, and read_opaque_chunked needs a length above 0.
    if (len == 0) {
        v.clear();
        return 1;
    }
    // The text and its padding in place: no copy through a buffer.
    if (len <= kShortText) {
        // The padding is reserved too, so that the next item starts in the right place: for 5
        // bytes, 8 are consumed and 5 copied.
        if (const int32_t *p = word_here((len + 3) & ~3u)) {
            v = string(reinterpret_cast<const char *>(p), len);
            return 1;
        }
        char buf[kShortText];
        // Padding is consumed by xdr_opaque but not stored in buf, so kShortText bytes suffice. v
        // is assigned only after this succeeds, which keeps the old text on failure.
        if (!xdr_opaque(&_xdr, buf, len)) return fail();
        v = string(buf, len);
        return 1;
    }
    char *buf = read_opaque_chunked(len);
    if (!buf) return fail();
    v = string(buf, len);
    delete[] buf;
    return 1;
}

int CvStream::route(datum &v) {
    // Comes before the _good test so that memory is released on a failed stream too. Clearing the
    // fields makes a second call harmless.
    if (_direction == FREE) {
        delete[] v.dptr;
        v.dptr = nullptr;
        v.dsize = 0;
        return 1;
    }
    // Even without reading, a decode resets v, so the caller can free dptr afterwards without
    // having set it first.
    if (!_good) {
        if (_direction == DECODE) {
            v.dptr = nullptr;
            v.dsize = 0;
        }
        return 0;
    }
    if (_direction == ENCODE) {
        // A null dptr is accepted only with size 0.
        if (v.dsize < 0 || v.dsize > MAX_DATUM_LEN || (v.dsize > 0 && !v.dptr)) return fail();
        u_int len = (u_int)v.dsize;
        if (!xdr_u_int(&_xdr, &len)) return fail();
        if (len > 0 && !xdr_opaque(&_xdr, v.dptr, len)) return fail();
        return 1;
    }
    // Done before the first step that can fail, so that each fail() below leaves an empty datum.
    v.dptr = nullptr;
    v.dsize = 0;
    // The length is read as a signed int: the datum's size field is one, and
    // a negative size is refused like an oversized one.
    int len = 0;
    if (!xdr_int(&_xdr, &len)) return fail();
    if (len < 0 || len > MAX_DATUM_LEN) return fail();
    if (len == 0) return 1;
    char *buf = read_opaque_chunked((unsigned)len);
    if (!buf) return fail();
    // Ownership passes to the caller; the buffer came from new[], which matches the delete[] of
    // the FREE branch.
    v.dptr = buf;
    v.dsize = len;
    return 1;
}

// When encoding or decoding, a null pointer also marks the stream failed, so later routes answer
// 0.
int CvStream::route(datum *v) {
    if (!v) return _direction == FREE ? 1 : fail();
    return route(*v);
}

// The length is neither sent nor bounded here, so buf must hold len bytes in both directions. A
// null buf passes only with len 0.
int CvStream::route_bytes(char *buf, unsigned len) {
    if (_direction == FREE) return 1;
    if (!_good) return 0;
    if (len > 0 && !buf) return fail();
    return xdr_opaque(&_xdr, buf, len) ? 1 : fail();
}

int CvStream::route(GenericVector &v) { return v.route(*this); }

// The base class has no records to end or skip; both calls answer 0 and leave _good as it is.
int CvStream::endofrecord(bool) { return 0; }

int CvStream::skiprecord() { return 0; }
