// A file's contents over record streams (see PipedNetFile.h).
#include "cvapi/streams/PipedNetFile.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "cvapi/base/CvError.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/streams/FileDesc.h"

PipedNetFile::PipedNetFile(const char *name, FileDesc *file, CvStream *net, CvStream *fromPipe,
                           CvStream *toPipe)
    : _name(name ? name : ""),
      _file(file),
      _net(net),
      _from(fromPipe),
      _to(toPipe),
      _broken(0),
      _sender_failed(0),
      _sender_errno(0) {}

CvError *PipedNetFile::streamError(int which, const char *what) {
    _broken |= which;
    return new CvError(D_ALWAYS, 1, nullptr, "The transfer of the file %s failed: %s.", _name.chars(), what);
}

namespace {

// Writes the piece that tells the far end the sender failed, and ends the
// record: 1 when written.
int send_failure(CvStream &out, int err, const string &why) {
    int tag = PipedNetFile::TAG_FAILED;
    string text = why;
    return out.route(tag) && out.route(err) && out.route(text) && out.endofrecord(true);
}

}  // namespace

int64_t PipedNetFile::sendFile() {
    if (!_to) throw streamError(PIPE_BROKEN, "no stream to send it on");
    _to->encode();
    int64_t sent = 0;
    int err = 0;
    if (!_file || _file->fd() < 0 || _file->lseek(0, SEEK_SET) < 0)
        err = _file && _file->fd() >= 0 ? errno : EBADF;
    std::vector<char> buf(CHUNK);
    while (err == 0) {
        const ssize_t n = _file->read(buf.data(), CHUNK);
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0) break;
        int tag = TAG_BLOCK;
        datum d = {buf.data(), static_cast<int>(n)};
        if (!_to->route(tag) || !_to->route(d))
            throw streamError(PIPE_BROKEN, "the stream to the receiver failed");
        sent += n;
    }
    if (err != 0) {
        string why;
        why.sprintf("cannot read %s: %s", _name.chars(), strerror(err));
        if (!send_failure(*_to, err, why))
            throw streamError(PIPE_BROKEN, "the stream to the receiver failed");
        throw new CvError(D_ALWAYS | SOURCE_FAILED, 1, nullptr, "The file %s could not be sent: %s.",
                          _name.chars(), why.chars());
    }
    int tag = TAG_END;
    if (!_to->route(tag) || !_to->route(sent) || !_to->endofrecord(true))
        throw streamError(PIPE_BROKEN, "the stream to the receiver failed");
    return sent;
}

int64_t PipedNetFile::receiveFile() {
    if (!_from) throw streamError(PIPE_BROKEN, "no stream to receive it from");
    _from->decode();
    int64_t got = 0;
    int write_err = _file && _file->fd() >= 0 ? 0 : EBADF;
    for (;;) {
        int tag = 0;
        if (!_from->route(tag)) throw streamError(PIPE_BROKEN, "the stream from the sender failed");
        if (tag == TAG_BLOCK) {
            datum d = {nullptr, 0};
            if (!_from->route(d)) throw streamError(PIPE_BROKEN, "the stream from the sender failed");
            if (write_err == 0 && d.dsize > 0) {
                const ssize_t w = _file->write(d.dptr, static_cast<size_t>(d.dsize));
                if (w != d.dsize) write_err = w < 0 ? errno : EIO;
            }
            got += d.dsize;
            delete[] d.dptr;
        } else if (tag == TAG_END) {
            int64_t size = -1;
            if (!_from->route(size)) throw streamError(PIPE_BROKEN, "the stream from the sender failed");
            if (size != got) throw streamError(PIPE_BROKEN, "its size does not add up");
            break;
        } else if (tag == TAG_FAILED) {
            int err = 0;
            string why;
            if (!_from->route(err) || !_from->route(why))
                throw streamError(PIPE_BROKEN, "the stream from the sender failed");
            _sender_failed = 1;
            _sender_errno = err;
            throw new CvError(D_ALWAYS | SOURCE_FAILED, 1, nullptr, "The sender of the file %s failed: %s.",
                              _name.chars(), why.chars());
        } else {
            throw streamError(PIPE_BROKEN, "an unknown piece arrived");
        }
    }
    if (write_err != 0)
        throw new CvError(D_ALWAYS | SOURCE_FAILED, 1, nullptr, "The file %s could not be written: %s.",
                          _name.chars(), strerror(write_err));
    return got;
}

int64_t PipedNetFile::relay(CvStream *in, CvStream *out, int inBroken, int outBroken) {
    if (!in) throw streamError(inBroken, "no stream to receive it from");
    if (!out) throw streamError(outBroken, "no stream to send it on");
    in->decode();
    out->encode();
    int64_t moved = 0;
    bool out_ok = true;
    for (;;) {
        int tag = 0;
        bool in_ok = in->route(tag);
        datum d = {nullptr, 0};
        int64_t size = 0;
        int err = 0;
        string why;
        if (in_ok) {
            if (tag == TAG_BLOCK)
                in_ok = in->route(d);
            else if (tag == TAG_END)
                in_ok = in->route(size);
            else if (tag == TAG_FAILED)
                in_ok = in->route(err) && in->route(why);
            else
                in_ok = false;
        }
        if (!in_ok) {
            delete[] d.dptr;
            // The far end learns that nothing more comes.
            if (out_ok) send_failure(*out, EIO, string("the transfer broke off"));
            throw streamError(inBroken | (out_ok ? 0 : outBroken), "the stream from the sender failed");
        }
        if (out_ok) {
            out_ok = out->route(tag) != 0;
            if (out_ok && tag == TAG_BLOCK) out_ok = out->route(d) != 0;
            if (out_ok && tag == TAG_END) out_ok = out->route(size) != 0;
            if (out_ok && tag == TAG_FAILED) out_ok = out->route(err) && out->route(why);
            if (out_ok && tag != TAG_BLOCK) out_ok = out->endofrecord(true) != 0;
        }
        if (tag == TAG_BLOCK) moved += d.dsize;
        delete[] d.dptr;
        if (tag == TAG_BLOCK) continue;
        if (!out_ok) throw streamError(outBroken, "the stream to the receiver failed");
        if (tag == TAG_FAILED)
            throw new CvError(D_ALWAYS | SOURCE_FAILED, 1, nullptr, "The sender of the file %s failed: %s.",
                              _name.chars(), why.chars());
        if (size != moved) throw streamError(inBroken, "its size does not add up");
        return moved;
    }
}

int64_t PipedNetFile::forwardFileToPipe() { return relay(_net, _to, NET_BROKEN, PIPE_BROKEN); }

int64_t PipedNetFile::forwardFileToSocket() { return relay(_from, _net, PIPE_BROKEN, NET_BROKEN); }
