// A file sent or received over a record stream.
//
//   FileDesc *f = FileDesc::open(path, O_RDONLY);
//   NetFile nf(path, f, &stream);       // neither is owned
//   if (nf.sendFile() < 0) ...          // errno tells why
//
// Transfer form: one record holding the file's size as a 64-bit integer,
// then the contents as counted byte blocks (datum) of at most CHUNK bytes
// each, in order, which add up to the size; the sender ends the record.
// The receiver reads that record from where the stream stands (a decoding
// caller has already moved to it with skiprecord) and leaves the stream at
// its end; it writes the bytes to its descriptor as they arrive.
//
// sendFile() and receiveFile() answer the number of bytes moved, or -1
// with errno set: the file's own errno for a failed read or write, EIO for
// a stream that failed or ended early, EPROTO for a size or block that
// does not add up (a block longer than what is left, a negative size).
// bytes() is the count of the last transfer, also the part moved before a
// failure.
#ifndef CVAPI_STREAMS_NETFILE_H
#define CVAPI_STREAMS_NETFILE_H

#include <cstdint>
#include <functional>
#include <string>

#include "cvapi/base/cvstring.h"

class CvStream;
class FileDesc;

class NetFile {
  public:
    enum { CHUNK = 64 * 1024 };

    NetFile(const char *name, FileDesc *file, CvStream *stream);
    ~NetFile() {}
    NetFile(const NetFile &) = delete;
    NetFile &operator=(const NetFile &) = delete;

    int64_t sendFile();
    int64_t receiveFile();
    // The same, and the bytes are also kept in *copy when the file is at
    // most `limit` bytes long (else *copy is left empty).
    int64_t receiveFile(std::string *copy, int64_t limit);
    // Receives a file of at most `limit` bytes into `copy` alone; a longer
    // one goes to the descriptor open_file() makes then (nullptr: -1 with
    // its errno), which file() answers afterwards.
    int64_t receiveFile(std::string &copy, int64_t limit, const std::function<FileDesc *()> &open_file);
    FileDesc *file() const { return _file; }
    int64_t bytes() const { return _bytes; }
    const string &name() const { return _name; }

  private:
    // The blocks of a file of `size` bytes, after its size: to the file
    // when there is one, into *copy when given.
    int64_t receiveBlocks(int64_t size, std::string *copy);
    // The size that starts a file's record: false (errno) when it cannot
    // be read or is negative.
    bool receiveSize(int64_t &size);

    string _name;
    FileDesc *_file;
    CvStream *_stream;
    int64_t _bytes;
};

#endif
