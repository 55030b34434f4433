// XDR record streams over a byte transport (socket, pipe, file).
//
// Bytes on the wire (RFC 5531 record marking): a record is one or more
// fragments; each fragment is a 4-byte big-endian header, bit 31 set on the
// last fragment of the record and bits 0-30 the fragment's length, followed
// by that many bytes of the routed values in their plain XDR form
// (CvStream.h). A record that fits the send buffer (4096 bytes: 4092 bytes
// of values) is one fragment; longer records are cut into several. So an
// int 7 ended with endofrecord travels as
//     80 00 00 04  00 00 00 07
// and an empty record as 80 00 00 00.
//
// Reading: call skiprecord() before decoding each record, the first one
// included (a fresh stream is not yet positioned on a record; on it, and
// right after a record was read to its end, skiprecord only moves to the
// next record without reading). Called again before anything of that
// record was read, skiprecord skips the whole record. A decode never runs
// past the end of its record: reading more than the record holds fails.
// After a failed decode (short record, refused length, closed peer,
// time-out) skiprecord discards the rest of the record and the stream is
// good again, unless the transport itself failed. A read that failed has
// begun its record even when no byte of it had come (a time-out while
// waiting): skiprecord then passes over that record when it arrives. Code
// that only wants to wait for the next record waits on the descriptor
// (FileDesc::wait_ready) before reading; after a time-out inside a record
// the connection is best dropped.
//
// NetStream moves its bytes through its own virtual read and write, which
// NetRecordStream forwards to a FileDesc; here they fail.
#ifndef CVAPI_STREAMS_NETSTREAM_H
#define CVAPI_STREAMS_NETSTREAM_H

#include <sys/socket.h>

#include "cvapi/streams/CvStream.h"

class NetStream : public CvStream {
  public:
    enum { DEFAULT_BUFFER_SIZE = 4096 };

    // sendsize, recvsize: the XDR record buffers in bytes.
    NetStream(int sendsize = DEFAULT_BUFFER_SIZE, int recvsize = DEFAULT_BUFFER_SIZE);
    ~NetStream() override;
    NetStream(const NetStream &) = delete;
    NetStream &operator=(const NetStream &) = delete;

    virtual void post_ready() {}

    // The transport: each answers the count of bytes moved or -1.
    virtual int read(void *buf, int len);
    virtual int write(const void *buf, int len);
    virtual int send(const void *buf, int len);
    virtual int recvfrom(void *buf, int len);
    virtual int sendto(const void *buf, int len);
    // The record layer's output: one fragment (its 4-byte mark first), a
    // record's last one when the mark's top bit is set. Goes to write
    // unless a stream gathers fragments.
    virtual int writeFragment(const void *buf, int len) { return write(buf, len); }

    // Encoding only (0 otherwise). Ends the record; with flush it is written
    // at once, else when the buffer fills or a later record is flushed.
    // Answers 0 when the write failed, or when a route of this record failed
    // (the record is still ended, so the next one starts in step).
    int endofrecord(bool flush = true) override;
    // See the reading rules above. 0 when the transport failed.
    int skiprecord() override;

  private:
    static int readit(void *handle, void *buf, int len);
    static int writeit(void *handle, void *buf, int len);

    bool _have_rec;
};

#endif
