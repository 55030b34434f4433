// The starter's checkpoint children (see CkptProcess.h).
#include "starter/CkptProcess.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cvapi/base/dprintf.h"
#include "cvapi/streams/FileDesc.h"
#include "starter/Starter.h"
#include "starter/jobmgr/JobMgr.h"

namespace {

const char *sid() { return Starter::step_id.chars(); }

}  // namespace

// ------------------------------------------------------- CkptStarterProcess

int CkptStarterProcess::readOnce() {
    FileDesc *in = processPipe(0);
    if (!in) {
        endOfOutput(0);
        return 0;
    }
    ssize_t n;
    if (!headerDone) {
        n = in->read(reinterpret_cast<char *>(header) + headerBytes,
                     sizeof header - static_cast<size_t>(headerBytes));
        if (n > 0) {
            headerBytes += static_cast<int>(n);
            if (headerBytes == static_cast<int>(sizeof header)) headerDone = 1;
            return 1;
        }
    } else {
        n = in->read(message, MESSAGE_BUFFER - 1);
        if (n > 0) {
            message[n] = '\0';
            if (messageText.length() + n <= MAX_MESSAGE) {
                messageText += message;
            } else if (!messageDropped) {
                messageDropped = 1;
                dprintfx(D_ALWAYS, "%s Checkpoint process output beyond %d bytes is dropped.\n", sid(),
                         static_cast<int>(MAX_MESSAGE));
            }
            return 1;
        }
    }
    endOfOutput(n < 0 ? errno : 0);
    return 0;
}

void CkptStarterProcess::endOfOutput(int error) {
    rc = -1;
    primaryError = secondaryError1 = secondaryError2 = 0;
    eofSeen = 1;
    if (error) dprintfx(D_ALWAYS, "%s Error from pipe read: errno=%d [%s]\n", sid(), error, strerror(error));
    if (headerBytes > 3) {
        rc = header[0];
        if (rc != 0) {
            if (headerBytes > 7) primaryError = header[1];
            if (headerBytes > 11) secondaryError1 = header[2];
            if (headerBytes > 15) secondaryError2 = header[3];
        }
    }
    if (exited && _owner) _owner->ckptStarterExit(this);
}

void CkptStarterProcess::readPipe() {
    if (readOnce() && processPipe(0)) processPipe(0)->register_fd(&StarterProcess::processPipeReady, this);
}

void CkptStarterProcess::terminated() {
    exited = 1;
    if (eofSeen) StarterProcess::terminated();
}

// -------------------------------------------------------- KivoHelperProcess

KivoHelperProcess::KivoHelperProcess(JobMgr *owner, int kind)
    : StarterProcess(owner, kind),
      _err_read(nullptr),
      _err_write(nullptr),
      _eof_seen(0),
      _exited(0),
      _buffer_used(0) {
    memset(_buffer, 0, sizeof _buffer);
}

KivoHelperProcess::~KivoHelperProcess() {
    delete _err_read;
    delete _err_write;
}

int KivoHelperProcess::initPipe() { return makePipe(); }

int KivoHelperProcess::run(char **environment, string &message) {
    const char *name = helperName();
    FileDesc *null = FileDesc::open("/dev/null", O_RDONLY);
    if (!null) {
        int e = errno;
        dprintfToBuf(message, D_NLS | D_NOHEADER, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n",
                     dprintf_command(), "/dev/null", 0, e, strerror(e));
        return -1;
    }
    FileDesc *errp[2] = {nullptr, nullptr};
    if (initPipe() < 0 || FileDesc::pipe(errp) < 0) {
        int e = errno;
        dprintfToBuf(message, D_NLS | D_NOHEADER, 1, 5, "%s: Cannot create pipe for %s. errno=%d [%s]\n",
                     dprintf_command(), name, e, strerror(e));
        delete null;
        return -1;
    }
    _err_read = errp[0];
    _err_write = errp[1];
    string path = JobMgr::starterDirectory() + "/" + name;
    char *argv[] = {const_cast<char *>(name), nullptr};
    dprintfx(D_CKPT, "%s CKPT: Starting %s process.\n", sid(), name);
    FileDesc *fds[3] = {null, _pipe_write, _err_write};
    int rc = spawnve(nullptr, 3, fds, path.chars(), argv, environment);
    int e = errno;
    delete null;
    if (rc < 0) {
        dprintfToBuf(message, D_NLS | D_NOHEADER, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n",
                     dprintf_command(), name, e, strerror(e));
        return -1;
    }
    _pipe_write->close();
    _err_write->close();
    return 0;
}

void KivoHelperProcess::readPipe() {
    static const char *const fn = "virtual void KivoHelperProcess::readPipe()";
    FileDesc *in = processPipe(0);
    while (!_eof_seen) {
        dprintfx(D_STREAM, "%s: about to read from pipe.\n", fn);
        ssize_t n =
            in && _buffer_used < BUFFER - 1 ? in->read(_buffer + _buffer_used, BUFFER - 1 - _buffer_used) : 0;
        dprintfx(D_STREAM, "%s: read returns %d.\n", fn, static_cast<int>(n));
        if (n > 0) {
            _buffer_used += static_cast<int>(n);
            _buffer[_buffer_used] = '\0';
            if (_insert.empty()) {
                char *nl = static_cast<char *>(memchr(_buffer, '\n', strlen(_buffer)));
                if (nl) {
                    *nl = '\0';
                    _insert = string(_buffer);
                }
            }
            dprintfx(D_STREAM, "%s: buffer_offset is now %d; buffer is \"%s\".\n", fn, _buffer_used, _buffer);
            continue;
        }
        _eof_seen = 1;
        if (_exited) {
            dprintfx(D_CKPT, "CKPT: KivoHelperProcess terminated and EOF read on pipe.\n");
            reportStdErr();
            StarterProcess::terminated();
        }
        return;
    }
}

const string &KivoHelperProcess::getKivoInsert() {
    static const char *const fn = "const String& KivoHelperProcess::getKivoInsert()";
    if (!_exited) {
        dprintfx(D_STREAM, "%s: about to call readPipe().\n", fn);
        readPipe();
        dprintfx(D_STREAM, "%s: returned from readPipe().\n", fn);
    }
    dprintfx(D_CKPT, "%s: CKPT: kivoInsert is %s.\n", fn, _insert.chars());
    return _insert;
}

void KivoHelperProcess::terminated() {
    _exited = 1;
    if (_eof_seen) {
        reportStdErr();
        StarterProcess::terminated();
    }
}

void KivoHelperProcess::reportStdErr() {
    if (!_err_read) return;
    char buf[4096];
    for (;;) {
        ssize_t n = _err_read->read(buf, sizeof buf - 1);
        if (n <= 0) break;
        buf[n] = '\0';
        if (_err_text.length() + n <= CkptStarterProcess::MAX_MESSAGE) _err_text += buf;
    }
    _err_read->close();
}
