// Memory streams (see CvMemStream.h). The XDR handle runs on operations of
// our own over the stream's buffer, so the XDR routines (xdr_int, ...) work
// on it as on any other stream and every read is bounded by the bytes held.
#include "cvapi/streams/CvMemStream.h"

#include <arpa/inet.h>

#include <climits>
#include <cstring>
#include <new>

namespace {
// The most bytes a stream may hold. Keeping every size within INT_MAX is what lets get_datum and
// take_datum cast _size to the int dsize without loss.
const size_t kMaxBytes = (size_t)INT_MAX;
const size_t kFirstCapacity = 256;
}  // namespace

// The callbacks behind the XDR handle. Each gets its stream back from x_private; writes append at
// _size and reads advance _pos, so the two positions are independent.
struct CvMemStreamOps {
    static CvMemStream *self(XDR *x) { return static_cast<CvMemStream *>(x->x_private); }

    static bool_t getlong(XDR *x, long *lp) {
        CvMemStream *m = self(x);
        // _pos never passes _size, so this unsigned subtraction cannot wrap. A short read fails
        // without moving _pos.
        if (m->_size - m->_pos < 4) return FALSE;
        uint32_t be;
        memcpy(&be, m->_buf + m->_pos, 4);
        m->_pos += 4;
        *lp = (long)(int32_t)ntohl(be);
        return TRUE;
    }

    static bool_t putlong(XDR *x, const long *lp) {
        CvMemStream *m = self(x);
        // Must come before _buf is used: reserve may move the bytes to another buffer.
        if (!m->reserve(4)) return FALSE;
        // Only the low 32 bits are kept: -1 is written as ff ff ff ff, and the int32_t cast in
        // getlong makes it -1 again.
        uint32_t be = htonl((uint32_t)*lp);
        memcpy(m->_buf + m->_size, &be, 4);
        m->_size += 4;
        return TRUE;
    }

    static bool_t getbytes(XDR *x, char *addr, u_int len) {
        CvMemStream *m = self(x);
        if (m->_size - m->_pos < len) return FALSE;
        // _buf may still be null when len is 0, and memcpy must not be given a null pointer even
        // for no bytes.
        if (len > 0) memcpy(addr, m->_buf + m->_pos, len);
        m->_pos += len;
        return TRUE;
    }

    static bool_t putbytes(XDR *x, const char *addr, u_int len) {
        CvMemStream *m = self(x);
        if (!m->reserve(len)) return FALSE;
        if (len > 0) memcpy(m->_buf + m->_size, addr, len);
        m->_size += len;
        return TRUE;
    }

    static u_int getpostn(XDR *x) {
        CvMemStream *m = self(x);
        return (u_int)(x->x_op == XDR_ENCODE ? m->_size : m->_pos);
    }

    static bool_t setpostn(XDR *x, u_int pos) {
        CvMemStream *m = self(x);
        // Encoding only appends, so seeking is refused there. When decoding, pos equal to _size is
        // accepted and leaves nothing to read.
        if (x->x_op == XDR_ENCODE || pos > m->_size) return FALSE;
        m->_pos = pos;
        return TRUE;
    }

    // Encoding: the next `len` bytes of the buffer, counted as written (the
    // stream's whole-field writes go straight in). Decoding has no direct
    // access to the buffer: the routines then take their slow, bounded path.
    static int32_t *inlined(XDR *x, u_int len) {
        if (x->x_op != XDR_ENCODE) return nullptr;
        CvMemStream *m = self(x);
        if (!m->reserve(len)) return nullptr;
        int32_t *p = reinterpret_cast<int32_t *>(m->_buf + m->_size);
        // Counted before the caller has filled them: the bytes are indeterminate until then, and
        // the pointer lasts only until the buffer is next replaced.
        m->_size += len;
        return p;
    }
    static void destroy(XDR *) {}
    static bool_t control(XDR *, int, void *) { return FALSE; }

    static const struct XDR::xdr_ops ops;
};

const struct XDR::xdr_ops CvMemStreamOps::ops = {
    CvMemStreamOps::getlong,  CvMemStreamOps::putlong,  CvMemStreamOps::getbytes,
    CvMemStreamOps::putbytes, CvMemStreamOps::getpostn, CvMemStreamOps::setpostn,
    CvMemStreamOps::inlined,  CvMemStreamOps::destroy,  CvMemStreamOps::control};

CvMemStream::CvMemStream() : _buf(nullptr), _size(0), _cap(0), _pos(0), _owned(true) {
    _xdr.x_ops = &CvMemStreamOps::ops;
    _xdr.x_private = this;
    set_direction(ENCODE);
}

CvMemStream::CvMemStream(const char *data, size_t len)
    : _buf(const_cast<char *>(data)), _size(data ? len : 0), _cap(0), _pos(0), _owned(false) {
    // Longer input is cut to the limit, not refused.
    if (_size > kMaxBytes) _size = kMaxBytes;
    _xdr.x_ops = &CvMemStreamOps::ops;
    _xdr.x_private = this;
    set_direction(DECODE);
}

CvMemStream::~CvMemStream() {
    if (_owned) delete[] _buf;
}

// On failure the stream still borrows the caller's bytes unchanged. _pos is kept either way, so
// the read position stays valid in the copy.
bool CvMemStream::make_own() {
    if (_owned) return true;
    char *nbuf = nullptr;
    size_t ncap = _size > kFirstCapacity ? _size : kFirstCapacity;
    nbuf = new (std::nothrow) char[ncap];
    if (!nbuf) return false;
    if (_size > 0) memcpy(nbuf, _buf, _size);
    _buf = nbuf;
    _cap = ncap;
    _owned = true;
    return true;
}

bool CvMemStream::reserve(size_t more) {
    if (!make_own()) return false;
    // Compared by subtraction because _size + more could wrap for a huge request; _size never
    // exceeds kMaxBytes.
    if (more > kMaxBytes - _size) return false;
    size_t need = _size + more;
    if (need <= _cap) return true;
    // Capacity doubles until it suffices: with 250 bytes held in 256, a request for 300 needs 550,
    // so it goes 256, 512, 1024. Past half the limit it jumps to the limit, which keeps the
    // doubling from overshooting.
    size_t ncap = _cap < kFirstCapacity ? kFirstCapacity : _cap;
    while (ncap < need) ncap = ncap > kMaxBytes / 2 ? kMaxBytes : ncap * 2;
    char *nbuf = new (std::nothrow) char[ncap];
    // The old buffer is released only after the new one is filled, so a failure here loses
    // nothing.
    if (!nbuf) return false;
    if (_size > 0) memcpy(nbuf, _buf, _size);
    delete[] _buf;
    _buf = nbuf;
    _cap = ncap;
    return true;
}

datum CvMemStream::get_datum() const {
    datum d;
    d.dptr = _buf;
    d.dsize = (int)_size;
    return d;
}

datum CvMemStream::take_datum() {
    datum d = {nullptr, 0};
    if (_size > 0) {
        if (_owned) {
            d.dptr = _buf;
        } else {
            // Borrowed bytes are copied, since the caller will delete[] the result. This new
            // throws on failure, before any member has changed.
            d.dptr = new char[_size];
            memcpy(d.dptr, _buf, _size);
        }
        d.dsize = (int)_size;
    } else if (_owned) {
        // A buffer can be allocated yet hold no bytes; the caller gets a null pointer then, so it
        // is freed here.
        delete[] _buf;
    }
    _buf = nullptr;
    _size = _cap = _pos = 0;
    _owned = true;
    _good = true;
    set_direction(ENCODE);
    return d;
}

void CvMemStream::reset() {
    if (_owned) {
        _size = 0;  // keep the buffer for the next record
    } else {
        // Borrowed bytes are let go, not freed: they belong to whoever passed them in.
        _buf = nullptr;
        _size = 0;
        _cap = 0;
        _owned = true;
    }
    _pos = 0;
    _good = true;
    set_direction(ENCODE);
}

char *CvMemStream::prepare_load(size_t cap) {
    if (cap > kMaxBytes) return nullptr;
    // Emptying first means reserve has no old bytes to copy and cap counts from the start of the
    // buffer.
    reset();
    if (!reserve(cap)) return nullptr;
    return _buf;
}

void CvMemStream::finish_load(size_t len) {
    // A len beyond the capacity is cut to it, so decoding cannot run past the allocation.
    _size = len <= _cap ? len : _cap;
    _pos = 0;
    _good = true;
    set_direction(DECODE);
}

int CvMemStream::endofrecord(bool) {
    if (_direction != ENCODE) return 0;
    bool was_good = _good;
    _good = true;
    return was_good ? 1 : 0;
}

int CvMemStream::skiprecord() {
    // After 4 of 12 bytes were read, _pos goes to 12 and remaining() is 0; at position 0 on a good
    // stream the record stays to be read.
    if (_pos > 0 || !_good) _pos = _size;
    _good = true;
    return 1;
}
