// Copies the parallel machine's control-system messages into the
// negotiator's log. The control system writes text lines to a stdio stream
// on the write end of a pipe; a thread of its own reads the other end and
// logs each line (without a header) under D_FULLDEBUG.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cm/core/cm.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/threads/Thread.h"
#include "cvapi/vq/VqControl.h"

void cm::vqControlLogThread(void *process, void *readEnd) {
    static_cast<cm *>(process)->startVqControlLog(static_cast<FileDesc *>(readEnd));
}

void cm::startVqControlLog(FileDesc *readEnd) {
    // Never touches the configuration, so a reread never waits for it.
    enum { BUF = 4096 };
    char buf[BUF];
    size_t held = 0;
    for (;;) {
        ssize_t n = readEnd->read(buf + held, BUF - 1 - held);
        if (n <= 0) {
            int err = n < 0 ? errno : EPIPE;
            dprintfx(D_ALWAYS, "%s: read of control-system API messages failed, errno=%d [%s]\n",
                     "void cm::startVqControlLog(FileDesc*)", err, strerror(err));
            return;
        }
        held += static_cast<size_t>(n);
        buf[held] = '\0';
        char *line = buf;
        char *nl;
        while ((nl = strchr(line, '\n')) != nullptr) {
            *nl = '\0';
            dprintfx(D_FULLDEBUG | D_NOHEADER, "%s\n", line);
            line = nl + 1;
        }
        held = static_cast<size_t>(buf + held - line);
        memmove(buf, line, held);
        if (held == BUF - 1) {
            buf[held] = '\0';
            dprintfx(D_FULLDEBUG | D_NOHEADER, "%s\n", buf);
            held = 0;
        }
    }
}

void cm::setUpVqControlLog() {
    const char *fn = "virtual void cm::init_params()";
    if (_vq_log_fd == -1 && dprintf_flag_is_set(D_FULLDEBUG)) {
        if (!_vq_log_read) {
            FileDesc *fds[2] = {nullptr, nullptr};
            int rc = FileDesc::pipe(fds);
            if (rc != 0) {
                dprintfx(D_ALWAYS, "%s: Can not create pipe for control-system API, rc=%d\n", fn, rc);
            } else {
                _vq_log_read = fds[0];
                _vq_log_write = fds[1];
            }
        }
        if (_vq_log_read && !_vq_log_stream) {
            _vq_log_stream = fdopen(_vq_log_write->fd(), "w");
            if (!_vq_log_stream)
                dprintfx(D_ALWAYS, "%s: fdopen failed for fd=%d, errno=%d [%s]\n", fn, _vq_log_write->fd(),
                         errno, strerror(errno));
            else
                setvbuf(_vq_log_stream, nullptr, _IOLBF, 0);
        }
        if (_vq_log_stream) {
            int rc = Thread::start(
                Thread::default_attrs,
                [](void *p) {
                    cm *c = static_cast<cm *>(p);
                    c->vqControlLogThread(c, c->_vq_log_read);
                },
                this, 0, "cm::vqControlLogThread");
            if (rc < 0)
                dprintfx(D_ALWAYS, "Can not start new thread to log control-system API messages. rc = %d\n",
                         rc);
            else
                _vq_log_fd = _vq_log_write->fd();
        }
    }
    CvCluster *cl = CvConfigTree::cluster();
    if (setSayMessageParams_p && _vq_log_fd >= 0 && cl && cl->vq_active()) {
        int level = dprintf_flag_is_set(D_VELQUON) ? 4 : (dprintf_flag_is_set(D_FULLDEBUG) ? 3 : 0);
        setSayMessageParams_p(_vq_log_stream, level);
    }
}
