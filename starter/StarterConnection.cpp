// The starter's channels to its execution daemon and its own listeners
// (see Starter.h).
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/Job.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/process/CvSocket.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/threads/Semaphore.h"
#include "starter/Starter.h"
#include "starter/jobmgr/JobMgr.h"

namespace {

const char *const kEnqueue = "Starter::return_code Starter::enqueueToStartd(OutboundTransAction*)";
const char *const kBaseConn = "void Starter::startBaseUnixConnection(UnixListenInfo*)";

// The transaction codes a job's owner may send on the child listener.
int owner_may_send(int code) { return code == 87 || code == 122 || code == 151 || code == 188 || code == 31; }

// Opens a unix listener without serving it: 0, or -1 with errno.
int open_unix(UnixListenInfo &l) {
    string err;
    int fd = cv_open_unix_listener(l.path.chars(), SOCK_STREAM, l.uid, l.gid, &err);
    if (fd < 0) return -1;
    l.set_fdesc(new FileDesc(fd));
    return 0;
}

}  // namespace

int Starter::admitDaemon(const CvIdentity &peer, int, void *arg) {
    Starter *s = static_cast<Starter *>(arg);
    return peer.uid() == 0 || (s && peer.uid() == s->_admin_uid);
}

int Starter::admitChild(const CvIdentity &peer, int code, void *arg) {
    Starter *s = static_cast<Starter *>(arg);
    if (admitDaemon(peer, code, arg)) return 1;
    Job *job = s ? s->_job : nullptr;
    return job && peer.uid() == job->credential()->uid() && owner_may_send(code);
}

Starter::return_code Starter::enqueueToStartd(OutboundTransAction *tx) {
    _request_outcome = OUTCOME_NONE;
    int n = tx->get_ref(kEnqueue);
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", kEnqueue, n);
    setEuid(_admin_uid);
    queueLocalStartd(tx);
    unsetEuid();
    if (_request_outcome == OUTCOME_TRY_PORT) {
        disableLocalStartdQueue();
        _request_outcome = OUTCOME_NONE;
        queueLocalStartd(tx);
    }
    int rc = _request_outcome == OUTCOME_FAILED ? 1 : 0;
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", kEnqueue,
                 tx->display_ref() - 1);
    tx->rel_ref(kEnqueue);
    return rc;
}

int Starter::enableBaseUnixSocket(string &error) {
    string path;
    path.sprintf("%s/.%d_pos_sun", configuredComm().chars(), static_cast<int>(getpid()));
    _pos_listener.uid = geteuid();
    _pos_listener.gid = getegid();
    _pos_listener.path = path;
    _pos_listener.set_admit(&Starter::admitDaemon, this);
    if (open_unix(_pos_listener) == 0 && _pos_listener.fd() >= 0) {
        _pos_listener.fdesc()->register_fd(&Starter::baseUnixSocketReady, &_pos_listener);
        return 0;
    }
    int e = errno;
    error.sprintf("%s: Cannot establish unix domain listen socket for path, %s. errno=%d [%s]\n",
                  dprintf_command(), path.chars(), e, strerror(e));
    return 1;
}

void Starter::baseUnixSocketReady(void *listener) {
    if (theStarter) theStarter->startBaseUnixConnection(static_cast<UnixListenInfo *>(listener));
}

void Starter::startBaseUnixConnection(UnixListenInfo *l) {
    SemaphoreConfig &cfg = SemaphoreConfig::instance();
    CV_UNLOCK(cfg, SemaphoreConfig::name());
    int fd = l->fd() >= 0 ? accept4(l->fd(), nullptr, nullptr, SOCK_CLOEXEC) : -1;
    int accept_errno = errno;
    CV_READ_LOCK(cfg, SemaphoreConfig::name());
    (void)kBaseConn;
    if (fd < 0) {
        dprintfx(D_ALWAYS, "%s Accept on unix domain socket for path, %s, failed. errno=%d [%s]\n",
                 step_id.chars(), l->path.chars(), accept_errno, strerror(accept_errno));
        l->close();
    } else {
        FileDesc conn(fd);
        conn.set_timeout(30000);
        CvIdentity peer;
        struct ucred uc;
        socklen_t len = sizeof uc;
        int known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) == 0;
        if (known) peer.set(CvIdentity::PEERCRED, uc.uid, uc.gid, uc.pid);
        if (!known || !admitDaemon(peer, 0, this)) {
            // Only the execution daemon passes descriptors.
            dprintfx(D_ALWAYS, "%s Refused connection from uid %d on unix domain socket for path, %s.\n",
                     step_id.chars(), known ? static_cast<int>(uc.uid) : -1, l->path.chars());
        } else {
            int command = 0;
            size_t got = 0;
            while (got < sizeof command) {
                ssize_t n = conn.read(reinterpret_cast<char *>(&command) + got, sizeof command - got);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            if (got < sizeof command)
                dprintfx(D_ALWAYS, "%s Unable to read command from unix domain socket for path, %s.\n",
                         step_id.chars(), l->path.chars());
            else if (command == 76 || command == 130 || command == 167)
                receiveOpenSocket(fd, command);
            else
                dprintfx(D_ALWAYS, "%s Invalid command (%d) read from unix domain socket for path, %s.\n",
                         step_id.chars(), command, l->path.chars());
        }
    }
    if (l->fd() >= 0) {
        l->fdesc()->register_fd(&Starter::baseUnixSocketReady, l);
    } else {
        string error;
        if (enableBaseUnixSocket(error) != 0)
            dprintfx(D_ALWAYS, "%s Unable to reestablished a unix domain socket for path, %s.\n",
                     step_id.chars(), l->path.chars());
    }
}

void Starter::receiveOpenSocket(int fd, int command) {
    if (command == 130)
        dprintfx(D_ALWAYS, "%s Received SpawnParallelTaskManagerCmd command.\n", step_id.chars());
    else
        dprintfx(D_ALWAYS, "%s Received PassOpenSocket command.\n", step_id.chars());
    char data[32];
    memset(data, 'a', sizeof data);
    struct iovec iov = {data, sizeof data};
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control;
    memset(&control, 0, sizeof control);
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "%s receiveOpenSocket: Can't receive open fd. errno = %d [%s]\n", step_id.chars(),
                 e, strerror(e));
        return;
    }
    // Every descriptor that came along is ours to close unless it is used.
    int passed = -1;
    bool bad_control = (msg.msg_flags & MSG_CTRUNC) != 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            bad_control = true;
            continue;
        }
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int d;
            memcpy(&d, CMSG_DATA(c) + i * sizeof(int), sizeof d);
            if (passed < 0 && i == 0)
                passed = d;
            else
                close(d);
        }
    }
    if (n < 2 || data[0] != 0 || data[1] != 0) {
        dprintfx(D_ALWAYS, "%s receiveOpenSocket: error receiveing fd. Check data is invalid.\n",
                 step_id.chars());
        if (passed >= 0) close(passed);
        return;
    }
    struct stat st;
    if (bad_control || passed < 0 || fstat(passed, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        dprintfx(D_ALWAYS, "%s receiveOpenSocket: Can't receive open fd. errno = %d [%s]\n", step_id.chars(),
                 EBADMSG, strerror(EBADMSG));
        if (passed >= 0) close(passed);
        return;
    }
    dprintfx(D_STARTER, "%s receiveOpenSocket: Received fd %d\n", step_id.chars(), passed);
    if (_job_mgr)
        _job_mgr->runSlaveTask(passed, command);
    else
        close(passed);
}

int Starter::childListenSocket(Step *step, string &error) {
    string path = configuredComm() + "/." + _step_id + "_child_sun";
    Job *job = step ? step->job() : _job;
    _child_listener.uid = job ? job->credential()->uid() : static_cast<uid_t>(-1);
    _child_listener.gid = job ? job->credential()->gid() : static_cast<gid_t>(-1);
    _child_listener.path = path;
    _child_listener.set_admit(&Starter::admitChild, this);
    if (enableUnixConnection(&_child_listener) < 0) {
        int e = errno;
        error.sprintf("%s: Cannot establish unix domain listen socket for path, %s. errno=%d [%s]\n",
                      dprintf_command(), path.chars(), e, strerror(e));
        return 1;
    }
    _child_socket_path = path;
    return 0;
}

int Starter::enableMasterListenSocket(InetListenInfo *info) {
    if (!info) return -1;
    return enableStreamConnection(info);
}
