// A stream in memory: one record held as bytes.
//
// Byte contract: the bytes of a CvMemStream are exactly the plain XDR
// bytes of the values routed into it, in routing order (CvStream.h gives
// each form): no record mark, no length prefix, no header, nothing added by
// endofrecord. The same values sent on a NetRecordStream travel as these
// bytes inside record-mark fragments (NetStream.h). Example: routing the
// int 7 and the string "ab" gives
//     00 00 00 07  00 00 00 02  61 62 00 00
// These bytes are also what one datagram carries (NetRecordStream.h) and
// what a routed datum of an encoded object holds.
//
// Encoding appends to a buffer that grows as needed (at most 2^31 - 1
// bytes). Decoding reads from the start of the bytes held; reading past
// their end fails like a short record. Switching an encoding stream to
// DECODE reads back what was encoded.
//
// Records: the stream holds one record. endofrecord marks nothing (it
// answers 0 after a failed route of the record, and makes the stream good
// again). skiprecord before anything was read does nothing, so code that
// skips before each record works here too; after a read or a failure it
// discards the rest of the bytes and makes the stream good again.
#ifndef CVAPI_STREAMS_CVMEMSTREAM_H
#define CVAPI_STREAMS_CVMEMSTREAM_H

#include <cstddef>

#include "cvapi/streams/CvStream.h"

class CvMemStream : public CvStream {
  public:
    // Encodes into an empty, growing buffer.
    CvMemStream();
    // Decodes the len bytes at data. They are not copied: they must stay
    // unchanged while the stream reads them. (Encoding on such a stream
    // first copies them into a buffer of its own.)
    CvMemStream(const char *data, size_t len);
    ~CvMemStream() override;
    CvMemStream(const CvMemStream &) = delete;
    CvMemStream &operator=(const CvMemStream &) = delete;

    // The bytes held (encoded so far, or given to decode). data() may be
    // null when size() is 0; the pointer is valid until the next encode.
    const char *data() const { return _buf; }
    size_t size() const { return _size; }
    // A view of the bytes (not a copy; the stream still owns them).
    datum get_datum() const;
    // Hands the bytes over as a new[] buffer the caller frees with delete[]
    // ({nullptr, 0} when empty); the stream is left empty, encoding.
    datum take_datum();

    // Decoding: bytes read so far, bytes left.
    size_t position() const { return _pos; }
    size_t remaining() const { return _size - _pos; }

    // Empties the stream; it then encodes.
    void reset();

    // For receivers that fill the bytes themselves: prepare_load answers a
    // buffer of at least cap bytes owned by the stream (null when it cannot
    // be had); finish_load(len) then makes its first len bytes the record
    // and sets the stream to decode them from the start, good.
    char *prepare_load(size_t cap);
    void finish_load(size_t len);

    int endofrecord(bool flush = true) override;
    int skiprecord() override;

    // Room for `more` bytes past those held, so that an encoding of about
    // that size grows the buffer once: false when it cannot be had.
    bool reserve(size_t more);

  private:
    friend struct CvMemStreamOps;

    bool make_own();  // copies borrowed bytes into an own buffer

    char *_buf;
    size_t _size;  // bytes held
    size_t _cap;   // bytes allocated (0 while borrowed)
    size_t _pos;   // read position
    bool _owned;   // _buf is ours (delete[])
};

#endif
