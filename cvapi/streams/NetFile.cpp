// Files over record streams (see NetFile.h).
#include "cvapi/streams/NetFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "cvapi/streams/CvStream.h"
#include "cvapi/streams/FileDesc.h"

NetFile::NetFile(const char *name, FileDesc *file, CvStream *stream)
    : _name(name ? name : ""), _file(file), _stream(stream), _bytes(0) {}

int64_t NetFile::sendFile() {
    _bytes = 0;
    if (!_file || !_stream || _file->fd() < 0) {
        errno = EBADF;
        return -1;
    }
    struct stat st;
    if (fstat(_file->fd(), &st) != 0) return -1;
    int64_t size = static_cast<int64_t>(st.st_size);
    if (_file->lseek(0, SEEK_SET) < 0) return -1;
    _stream->encode();
    if (!_stream->route(size)) {
        errno = EIO;
        return -1;
    }
    // A buffer no larger than the file, not cleared: a short file (a job
    // command file) costs no 64 KB of fresh pages filled with zeros.
    const size_t room = size < CHUNK ? static_cast<size_t>(size) : static_cast<size_t>(CHUNK);
    std::unique_ptr<char[]> buf(new char[room > 0 ? room : 1]);
    int64_t left = size;
    while (left > 0) {
        size_t want = left < CHUNK ? static_cast<size_t>(left) : static_cast<size_t>(CHUNK);
        ssize_t n = _file->read(buf.get(), want);
        if (n < 0) return -1;
        if (n == 0) {
            // The file shrank while it was sent: the record cannot add up.
            errno = EIO;
            return -1;
        }
        datum d = {buf.get(), static_cast<int>(n)};
        if (!_stream->route(d)) {
            errno = EIO;
            return -1;
        }
        _bytes += n;
        left -= n;
    }
    if (!_stream->endofrecord(true)) {
        errno = EIO;
        return -1;
    }
    return _bytes;
}

int64_t NetFile::receiveFile() { return receiveFile(nullptr, 0); }

int64_t NetFile::receiveFile(std::string *copy, int64_t limit) {
    _bytes = 0;
    if (copy) copy->clear();
    if (!_file || !_stream || _file->fd() < 0) {
        errno = EBADF;
        return -1;
    }
    int64_t size = 0;
    if (!receiveSize(size)) return -1;
    if (copy && size > limit) copy = nullptr;
    return receiveBlocks(size, copy);
}

int64_t NetFile::receiveFile(std::string &copy, int64_t limit, const std::function<FileDesc *()> &open_file) {
    _bytes = 0;
    copy.clear();
    if (!_stream) {
        errno = EBADF;
        return -1;
    }
    int64_t size = 0;
    if (!receiveSize(size)) return -1;
    if (size <= limit) {
        _file = nullptr;
        return receiveBlocks(size, &copy);
    }
    _file = open_file();
    if (!_file || _file->fd() < 0) {
        if (_file) errno = EBADF;
        return -1;
    }
    return receiveBlocks(size, nullptr);
}

bool NetFile::receiveSize(int64_t &size) {
    _stream->decode();
    if (!_stream->route(size)) {
        errno = EIO;
        return false;
    }
    if (size < 0) {
        errno = EPROTO;
        return false;
    }
    return true;
}

int64_t NetFile::receiveBlocks(int64_t size, std::string *copy) {
    if (copy) copy->reserve(static_cast<size_t>(size));
    int64_t left = size;
    while (left > 0) {
        datum d = {nullptr, 0};
        if (!_stream->route(d)) {
            errno = EIO;
            return -1;
        }
        if (d.dsize <= 0 || d.dsize > left) {
            delete[] d.dptr;
            errno = EPROTO;
            return -1;
        }
        ssize_t w = _file ? _file->write(d.dptr, static_cast<size_t>(d.dsize)) : 0;
        int saved = errno;
        if (copy) copy->append(d.dptr, static_cast<size_t>(d.dsize));
        delete[] d.dptr;
        if (w < 0) {
            errno = saved;
            return -1;
        }
        _bytes += d.dsize;
        left -= d.dsize;
    }
    return _bytes;
}
