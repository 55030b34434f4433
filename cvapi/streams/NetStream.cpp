// XDR record streams (see NetStream.h).
#include "cvapi/streams/NetStream.h"

#include <cerrno>

#include "cvapi/base/dprintf.h"

NetStream::NetStream(int sendsize, int recvsize) : _have_rec(false) {
    // xdrrec_create leaves the handle untouched (our failing operations)
    // when it cannot allocate its buffers.
    xdrrec_create(&_xdr, (u_int)sendsize, (u_int)recvsize, this, &NetStream::readit, &NetStream::writeit);
    _have_rec = _xdr.x_private != nullptr;
    set_direction(ENCODE);
}

NetStream::~NetStream() {
    if (_have_rec) xdr_destroy(&_xdr);
}

// The record layer treats 0 as "more to come" and would spin at end of
// file: end of file and errors both answer -1 here.
int NetStream::readit(void *handle, void *buf, int len) {
    int n = static_cast<NetStream *>(handle)->read(buf, len);
    if (n == 0) errno = ECONNRESET;
    return n > 0 ? n : -1;
}

int NetStream::writeit(void *handle, void *buf, int len) {
    int n = static_cast<NetStream *>(handle)->writeFragment(buf, len);
    return n == len ? len : -1;
}

int NetStream::read(void *, int) {
    errno = EBADF;
    return -1;
}

int NetStream::write(const void *, int) {
    errno = EBADF;
    return -1;
}

int NetStream::send(const void *, int) {
    errno = EBADF;
    return -1;
}

int NetStream::recvfrom(void *, int) {
    errno = EBADF;
    return -1;
}

int NetStream::sendto(const void *, int) {
    errno = EBADF;
    return -1;
}

int NetStream::endofrecord(bool flush) {
    if (dprintf_flag_is_set(D_STREAM))
        dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", get_fd());
    if (_direction != ENCODE || !_have_rec) return 0;
    bool was_good = _good;
    if (!xdrrec_endofrecord(&_xdr, flush ? TRUE : FALSE)) return fail();
    _good = true;
    return was_good ? 1 : 0;
}

int NetStream::skiprecord() {
    if (dprintf_flag_is_set(D_STREAM))
        dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", get_fd());
    if (!_have_rec) return fail();
    if (!xdrrec_skiprecord(&_xdr)) return fail();
    _good = true;
    return 1;
}
