// The record stream of one connection of the transaction framework: a
// NetRecordStream over the connected socket that also knows whether it
// stands at a record boundary.
//
// Several transactions follow one another on a connection. Transaction
// bodies read their records without a skiprecord before them and some end
// with one ("read the int, skip the rest of the record"), others do not. A
// second skiprecord would swallow the next record whole, so the framework
// asks position() instead: the stream watches every decode through its XDR
// handle (the routes and direct xdr_* calls alike) and every skiprecord,
// and position() skips only when something of the current record was read
// (or the stream is fresh), which never reads ahead.
//
// Waiting for the peer gives up the daemon-wide thread control: a read
// that would block (and a write into a full socket) releases the control
// while it waits and takes it back afterwards, as every blocking primitive
// of the library does; otherwise two transactions of one process talking
// to each other, or a slow peer, would stall every thread that needs the
// control.
#ifndef CVAPI_PROCESS_CVCONNSTREAM_H
#define CVAPI_PROCESS_CVCONNSTREAM_H

#include <rpc/xdr.h>

#include <type_traits>

#include "cvapi/streams/NetRecordStream.h"

class CvConnStream : public NetRecordStream {
  public:
    // Owns the descriptor object (deleting the stream closes the socket).
    explicit CvConnStream(FileDesc *fdesc);
    ~CvConnStream() override;

    int skiprecord() override;
    int read(void *buf, int len) override;
    int write(const void *buf, int len) override;

    // Moves to the start of the next record unless the stream already
    // stands there. 1 on success, 0 when the transport failed.
    int position();

    // 1 while nothing of the current record was read since it was reached.
    int atRecordStart() const { return _at_start; }

  private:
    typedef std::remove_const_t<std::remove_pointer_t<decltype(XDR::x_ops)>> Ops;

    static bool_t getlong(XDR *x, long *v);
    static bool_t getbytes(XDR *x, char *p, u_int n);
    static int32_t *getinline(XDR *x, u_int n);
    static CvConnStream *self(XDR *x) { return reinterpret_cast<CvConnStream *>(x->x_public); }

    Ops _ops;
    const Ops *_rec_ops;
    int _at_start;
};

#endif
