// A file's contents carried over record streams between a process that
// holds the file and one that relays it: the job queue daemon and its user
// proxy (one stream each way on the proxy's pipes), and two job queue
// daemons (the transaction stream between them).
//
//   PipedNetFile f(name, file, net, fromPipe, toPipe);   // none is owned
//   f.sendFile();             // the file's contents onto toPipe
//   f.receiveFile();          // from fromPipe into the file
//   f.forwardFileToPipe();    // relays net -> toPipe
//   f.forwardFileToSocket();  // relays fromPipe -> net
//
// Transfer form: one record of pieces, each an int tag first:
//    1  a block of the contents follows (a datum of at most CHUNK bytes);
//    0  the end: the size of the whole file follows (64-bit integer), which
//       the blocks before must add up to;
//   -1  the sender could not read its file: its errno (int) and its reason
//       (string) follow; nothing more comes.
// The sender ends the record after the last piece. The receiver reads the
// record from where its stream stands (a caller that skips to each record
// has already done so) to the end piece and does not skip what follows.
// A relay passes every piece on as it arrives and ends the record on its
// output; when its input breaks off it writes a -1 piece in its place, so
// the far end never waits for a record that will not come.
//
// Each operation answers the number of bytes moved, or throws a CvError*
// (the caller's to delete). An error whose flags hold SOURCE_FAILED
// (0x40) left both streams at a record boundary and usable: the file could
// not be read or written, or the sender said so (a -1 piece). Any other
// error means a stream broke; brokenStreams() says which (NET_BROKEN the
// transaction stream, PIPE_BROKEN a pipe stream).
#ifndef CVAPI_STREAMS_PIPEDNETFILE_H
#define CVAPI_STREAMS_PIPEDNETFILE_H

#include <cstdint>

#include "cvapi/base/cvstring.h"

class CvError;
class CvStream;
class FileDesc;

class PipedNetFile {
  public:
    enum { CHUNK = 64 * 1024 };
    enum { SOURCE_FAILED = 0x40 };
    enum { NET_BROKEN = 1, PIPE_BROKEN = 2 };
    enum { TAG_BLOCK = 1, TAG_END = 0, TAG_FAILED = -1 };

    PipedNetFile(const char *name, FileDesc *file, CvStream *net, CvStream *fromPipe, CvStream *toPipe);
    PipedNetFile(const PipedNetFile &) = delete;
    PipedNetFile &operator=(const PipedNetFile &) = delete;

    int64_t sendFile();
    int64_t receiveFile();
    int64_t forwardFileToPipe();
    int64_t forwardFileToSocket();

    int brokenStreams() const { return _broken; }
    const string &name() const { return _name; }

  private:
    int64_t relay(CvStream *in, CvStream *out, int inBroken, int outBroken);
    CvError *streamError(int which, const char *what);

    string _name;
    FileDesc *_file;
    CvStream *_net;
    CvStream *_from;
    CvStream *_to;
    int _broken;
    int _sender_failed;
    int _sender_errno;
};

#endif
