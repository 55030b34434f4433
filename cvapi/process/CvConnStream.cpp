#include "cvapi/process/CvConnStream.h"

#include <poll.h>

#include "cvapi/threads/Thread.h"

namespace {
// 1 when the descriptor is ready for `events` right now.
int ready_now(int fd, short events) {
    struct pollfd p = {fd, events, 0};
    return poll(&p, 1, 0) > 0;
}
}  // namespace

CvConnStream::CvConnStream(FileDesc *fdesc)
    : NetRecordStream(fdesc, true), _rec_ops(_xdr.x_ops), _at_start(0) {
    // Interpose on the record layer's input operations; output and the
    // rest go straight through. The XDR handle's user field leads back here.
    _ops = *_rec_ops;
    _ops.x_getlong = &CvConnStream::getlong;
    _ops.x_getbytes = &CvConnStream::getbytes;
    _ops.x_inline = &CvConnStream::getinline;
    _xdr.x_ops = &_ops;
    _xdr.x_public = reinterpret_cast<char *>(this);
}

CvConnStream::~CvConnStream() {
    // The record layer's destroy runs in ~NetStream through the handle.
    _xdr.x_ops = _rec_ops;
}

bool_t CvConnStream::getlong(XDR *x, long *v) {
    CvConnStream *s = self(x);
    s->_at_start = 0;
    return s->_rec_ops->x_getlong(x, v);
}

bool_t CvConnStream::getbytes(XDR *x, char *p, u_int n) {
    CvConnStream *s = self(x);
    s->_at_start = 0;
    return s->_rec_ops->x_getbytes(x, p, n);
}

int32_t *CvConnStream::getinline(XDR *x, u_int n) {
    CvConnStream *s = self(x);
    // Inline access is also used when encoding; only reads move us.
    if (x->x_op == XDR_DECODE) s->_at_start = 0;
    return s->_rec_ops->x_inline(x, n);
}

int CvConnStream::skiprecord() {
    int rc = NetRecordStream::skiprecord();
    _at_start = rc ? 1 : 0;
    return rc;
}

int CvConnStream::position() {
    if (_at_start) return 1;
    return skiprecord();
}

int CvConnStream::read(void *buf, int len) {
    int fd = get_fd();
    if (fd < 0 || !Thread::hasControl() || ready_now(fd, POLLIN)) return NetRecordStream::read(buf, len);
    int released = Thread::releaseControlForBlock();
    int n = NetRecordStream::read(buf, len);
    Thread::regainControlAfterBlock(released);
    return n;
}

int CvConnStream::write(const void *buf, int len) {
    int fd = get_fd();
    if (fd < 0 || !Thread::hasControl() || ready_now(fd, POLLOUT)) return NetRecordStream::write(buf, len);
    int released = Thread::releaseControlForBlock();
    int n = NetRecordStream::write(buf, len);
    Thread::regainControlAfterBlock(released);
    return n;
}
