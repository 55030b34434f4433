// A record stream over a FileDesc (socket, pipe or file): the XDR record
// layer of NetStream reads and writes through the descriptor, so its
// time-out and error handling apply (a closed peer or a time-out fails the
// route that needed the bytes, see NetStream.h).
//
// Forwarding: read and write go to the descriptor's read and write; send to
// its send with flags 0; recvfrom to its recvfrom with flags 0 into the
// stream's peer address; sendto to its sendto with flags 0 to the peer
// address. Each answers the descriptor's result, or -1 without a
// descriptor.
//
// Datagrams: one datagram carries one record, as the plain XDR bytes of
// the routed values without record mark (the bytes of a CvMemStream). The
// sender encodes into a CvMemStream and calls send_datagram; the receiver
// calls receive_datagram, which fills a CvMemStream to decode from and
// remembers the sender as the peer, so a reply goes back with
// send_datagram.
#ifndef CVAPI_STREAMS_NETRECORDSTREAM_H
#define CVAPI_STREAMS_NETRECORDSTREAM_H

#include <sys/socket.h>

#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetStream.h"

class CvMemStream;

class NetRecordStream : public NetStream {
  public:
    // Largest datagram receive_datagram accepts by default.
    enum { MAX_DATAGRAM = 65536 };
    // The stream time-out the library uses where a caller asks for "the
    // default" (milliseconds).
    enum { DEFAULT_TIMEOUT_MS = 300000 };

    // fdesc may be null (every transfer then answers -1). With owns_fdesc
    // the stream deletes (and so closes) the descriptor object when it is
    // deleted. The stream starts encoding; see NetStream.h for reading.
    explicit NetRecordStream(FileDesc *fdesc = nullptr, bool owns_fdesc = false,
                             int sendsize = DEFAULT_BUFFER_SIZE, int recvsize = DEFAULT_BUFFER_SIZE);
    ~NetRecordStream() override;

    FileDesc *filedesc() const { return _fdesc; }

    int get_fd() override;
    // Detaches the descriptor from its FileDesc (which stays with the
    // stream, empty): the caller owns the number from now on.
    int detach_fd() override;
    // Also sets the descriptor's per-operation time-out.
    void set_timeout(int ms) override;

    int read(void *buf, int len) override;
    int write(const void *buf, int len) override;
    int send(const void *buf, int len) override;
    int recvfrom(void *buf, int len) override;
    int sendto(const void *buf, int len) override;

    // Peer address for datagrams (none: length 0, sendto then needs a
    // connected socket).
    void set_peer(const struct sockaddr *addr, socklen_t len);
    const struct sockaddr *peer() const { return reinterpret_cast<const struct sockaddr *>(&_peer); }
    socklen_t peer_len() const { return _peer_len; }

    // Sends the record's bytes as one datagram to the peer: 1, or 0 when the
    // send failed or sent less.
    int send_datagram(const CvMemStream &record);
    // Receives one datagram of at most max_len bytes into `record`, which
    // then decodes it from its start; the sender becomes the peer. 1, or 0
    // on failure, time-out, or a datagram longer than max_len (refused
    // whole, never decoded in part).
    int receive_datagram(CvMemStream &record, size_t max_len = MAX_DATAGRAM);

  private:
    FileDesc *_fdesc;
    bool _owns_fdesc;
    struct sockaddr_storage _peer;
    socklen_t _peer_len;
};

#endif
