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
// Input is read from the socket into a buffer of the stream's own, which
// follows the record marks of the bytes as they come in, so that the
// stream knows without reading on whether the record it reads next is whole
// in memory (recordReady). The XDR layer is never handed bytes of a later
// record than the one it reads, so nothing of a later record hides in it:
// bytes of the next transaction are either in the stream's buffer or still
// in the socket (inputPending). fillNow reads what the socket holds without
// waiting (a listener collects a connection's first record that way, without
// a thread of its own); prefetchRecord reads on until the next record is
// whole, before a transaction takes any lock that others wait for.
//
// Waiting for the peer gives up the daemon-wide thread control: a read
// that would block (and a write into a full socket) releases the control
// while it waits and takes it back afterwards, as every blocking primitive
// of the library does; otherwise two transactions of one process talking
// to each other, or a slow peer, would stall every thread that needs the
// control.
//
// Bounds on waiting. Each wait for the peer is bounded by the stream's
// time-out (set_timeout, per wait), by its deadline (setDeadline, a
// monotonic time in milliseconds that no wait goes past) and, while the
// calling thread has set a hold bound (cv_conn_set_hold_bound: it holds a
// lock that others wait for), by that bound.
#ifndef CVAPI_PROCESS_CVCONNSTREAM_H
#define CVAPI_PROCESS_CVCONNSTREAM_H

#include <rpc/xdr.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <type_traits>
#include <vector>

#include "cvapi/streams/NetRecordStream.h"

// The calling thread's bound (ms) on each wait for a peer while it holds a
// lock others wait for; 0: none. Answers the previous bound.
int cv_conn_set_hold_bound(int ms);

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

    // ---- the input buffer
    // Reads what the socket holds now, without waiting: the bytes read (> 0),
    // 0 at the end of the input, -1 on failure, -2 when nothing is there.
    int fillNow();
    // 1 when the record that the next read continues or starts is whole in
    // the buffer.
    int recordReady();
    // Reads (waiting within the bounds above) until recordReady, or until
    // `max_bytes` of the record are held (the rest is then read as it is
    // decoded). 1 then; 0 on failure, time-out or the end of the input.
    int prefetchRecord(size_t max_bytes);
    // 1 when input waits: bytes in the buffer, or bytes the socket holds
    // now (read into the buffer by fillNow), or its end or failure.
    int inputPending();
    // Bytes in the buffer, and bytes of the record being received so far.
    size_t heldBytes() const { return _in.size() - _in_pos; }
    size_t partialRecordBytes() const { return _rec_bytes; }

    // No wait goes past this monotonic time (ms); 0: no deadline.
    void setDeadline(long long ms) { _deadline_ms = ms; }
    long long deadline() const { return _deadline_ms; }

    // ---- the output
    // The bytes of the next write are held and go out with the write after
    // it, in one send, or at the latest before the stream reads from the
    // socket (a code record and the request behind it travel together; a
    // transaction that waits for an answer first still sends it).
    void holdNextWrite() { _hold_next = 1; }
    // A fragment that does not end its record is held too, up to
    // kGatherBytes in all, and goes out with the fragments after it: a
    // record of many fragments (a file, a long listing) leaves in sends of
    // that size rather than one per fragment. A record's last fragment
    // sends what is held.
    enum { kGatherBytes = 65536 };
    int writeFragment(const void *buf, int len) override;
    // Sends what is held: 1 when nothing is left, 0 when the send failed.
    int flushHeld();

  private:
    typedef std::remove_const_t<std::remove_pointer_t<decltype(XDR::x_ops)>> Ops;

    static bool_t getlong(XDR *x, long *v);
    static bool_t getbytes(XDR *x, char *p, u_int n);
    static CvConnStream *self(XDR *x) { return reinterpret_cast<CvConnStream *>(x->x_public); }

    // Waits (within the bounds) for the socket to be ready for `events`:
    // 1 ready, 0 timed out (errno ETIMEDOUT), -1 failure.
    int waitFor(short events);
    // Milliseconds the next wait may last (-1: no bound).
    int waitBound() const;
    // Takes received bytes into the buffer, following their record marks.
    void take(const char *p, size_t n);
    // Reads once from the socket into the buffer: as fillNow, after a
    // wait when `wait` is set.
    int fill(int wait);
    // Writes to the socket, giving the control up when it has to wait.
    int writeOut(const void *buf, int len);

    Ops _ops;
    const Ops *_rec_ops;
    int _at_start;

    std::vector<char> _in;       // received, not yet handed to the XDR layer
    size_t _in_pos;              // first byte of _in not yet handed
    uint64_t _handed;            // bytes handed to the XDR layer so far
    uint64_t _received;          // bytes received so far
    std::deque<uint64_t> _ends;  // stream offsets where received records end
    unsigned char _hdr[4];
    int _hdr_have;        // bytes of the next fragment header received
    uint32_t _frag_left;  // bytes of the current fragment still to come
    int _frag_last;       // the current fragment ends its record
    int _in_fragment;     // a fragment header has been read, its bytes come
    size_t _rec_bytes;    // bytes of the record being received
    long long _deadline_ms;
    int _hold_next;
    std::vector<char> _held_out;  // written, not yet sent
    int _sent_since_read;         // bytes went out after the last receive
};

#endif
