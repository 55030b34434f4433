// The user proxy (see UserProxy.h) and the local copy of a job's cluster
// input files.
#include "schedd/multicluster/UserProxy.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/model/Job.h"
#include "cvapi/streams/NetRecordStream.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/spool/JobQueue.h"

namespace {

const char *const kCopy = "copy";

}  // namespace

UserProxyProcess::UserProxyProcess(Job *job, string &error, const string &option)
    : _job(job), _error(error), _option(option) {
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    _program = string(ls ? ls->bin_dir() : "") + "/cvuserproxy";
    _host = ls ? ls->host_name() : string();
}

UserProxyProcess::~UserProxyProcess() { childTermination(); }

void UserProxyProcess::initialize() {
    if (geteuid() != 0 && seteuid(0) != 0) {
        fprintf(stderr, "%s: Unable to SET_EFFECTIVE_ID(%d)\n", "virtual void UserProxyProcess::initialize()", 0);
        _exit(255);
    }
}

void UserProxyProcess::exec_failure() {
    fprintf(stderr, "%s: Error: exec of %s process failed, errno = %d.\n", "virtual void UserProxyProcess::exec_failure()",
            _program.chars(), errno);
}

int UserProxyProcess::spawnChild() {
    static const char *const fn = "int UserProxyProcess::spawnChild()";
    char *argv[] = {const_cast<char *>(_program.chars()), const_cast<char *>("-i"), const_cast<char *>(_option.chars()),
                    nullptr};
    if (open(nullptr, _fds, _program.chars(), argv) != 0) {
        const int e = errno;
        _error.sprintf("%s2539-884 The Schedd on %s cannot spawn the process to call %s, errno = %d [%s].", "",
                       _host.chars(), _program.chars(), e, strerror(e));
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s\n", fn, _error.chars());
        return -2;
    }
    _to = new NetRecordStream(new FileDesc(dup(_fds[0]->fd())), true, 4096, 4096);
    _from = new NetRecordStream(new FileDesc(dup(_fds[1]->fd())), true, 4096, 4096);
    _to->set_peer_version(194);
    _from->set_peer_version(194);
    _to->set_timeout(60000);
    _from->set_timeout(60000);
    return 0;
}

int UserProxyProcess::giveChildIdentity() {
    Credential *cred = _job->credential();
    dprintfx(D_TESSEL, "(TESSEL) %s: Writing user %s credential to cvuserproxy child process.\n",
             "int UserProxyProcess::giveChildIdentity()", cred->userName().chars());
    _to->encode();
    if (!Element::route_encode(*_to, cred) || !_to->endofrecord(true)) {
        _error.sprintf("%s2539-885 The Schedd on %s cannot write the user %s credentials to the cvuserproxy child "
                       "process.",
                       "", _host.chars(), cred->userName().chars());
        return -2;
    }
    int ready = 0;
    _from->decode();
    if (!_from->skiprecord() || !_from->route(ready)) {
        _error.sprintf("%s2539-886 The Schedd on %s cannot read the ready flag from the cvuserproxy child process.", "",
                       _host.chars());
        return -2;
    }
    if (ready != 0) return 0;
    _error.sprintf("%s2539-887 The cvuserproxy child process cannot continue on %s.", "", _host.chars());
    string why;
    if (_from->route(why)) {
        _error += " ";
        _error += why;
    }
    return -2;
}

int UserProxyProcess::receiveAck(const char *what) {
    int ack = 0;
    _from->decode();
    if (!_from->skiprecord() || !_from->route(ack)) {
        _error.sprintf("%s2539-889 The Schedd on %s cannot read the acknowledgement from the cvuserproxy child process.",
                       "", _host.chars());
        return -2;
    }
    dprintfx(D_TESSEL, "%s: received ack = %d from cvuserproxy.\n", "int UserProxyProcess::receiveAck(const char*)", ack);
    if (ack == -1) return -1;
    if (ack != 0) return 0;
    if (strcmp(what, kCopy) == 0)
        _error.sprintf("%s2539-890 The cvuserproxy child process of the Schedd on %s could not copy all files.", "",
                       _host.chars());
    string why;
    if (_from->route(why)) {
        _error += " ";
        _error += why;
    } else {
        _error.sprintf("%s2539-888 The Schedd on %s cannot read the error message from the cvuserproxy child process.",
                       "", _host.chars());
    }
    return -2;
}

int UserProxyProcess::copyLocalFiles(Vector<string> &sources, Vector<string> &destinations) {
    int rc = spawnChild();
    if (rc == 0) rc = giveChildIdentity();
    if (rc == 0) {
        _to->encode();
        if (!_to->route(sources) || !_to->route(destinations) || !_to->endofrecord(true)) {
            _error.sprintf("%s The Schedd on %s cannot send the file lists to the cvuserproxy child process.", "",
                           _host.chars());
            rc = -2;
        }
    }
    if (rc == 0) rc = receiveAck(kCopy);
    childTermination();
    return rc;
}

void UserProxyProcess::childTermination() {
    delete _to;
    delete _from;
    _to = _from = nullptr;
    delete _fds[0];
    delete _fds[1];
    _fds[0] = _fds[1] = nullptr;
    if (_fds[2]) {
        // The proxy's complaints, when it failed, go to the caller.
        char piece[513];
        string text;
        for (;;) {
            ssize_t n = _fds[2]->read(piece, 512);
            if (n <= 0) break;
            piece[n] = '\0';
            text += piece;
        }
        if (text.length() > 0) {
            dprintfx(D_ALWAYS, "cvuserproxy: %s", text.chars());
            if (_error.length() > 0) _error += " " + text;
        }
        delete _fds[2];
        _fds[2] = nullptr;
    }
    if (pid() > 0)
        while (!wait_for_child(1000)) reap_if_ended();
}

// ---- the job's input files ------------------------------------------------------

int LmJob::copyLocalClusterInputFiles(UserProxyProcess *proxy, string &error) {
    Vector<string> &files = clusterInputFiles();
    if (files.size() == 0) return 0;
    Vector<string> sources(0, 5), destinations(0, 5);
    for (int i = 0; i < files.size(); ++i) {
        const char *entry = files[i].chars();
        const char *comma = strchr(entry, ',');
        if (!comma) {
            error.sprintf("The cluster_input_file entry \"%s\" of job %s names no remote path.", entry, id().chars());
            return -1;
        }
        string local(entry, size_t(comma - entry)), remote(comma + 1);
        local.strip();
        remote.strip();
        sources.insert(local);
        destinations.insert(remote);
    }
    // The mark that copies exist comes first, so that the job's clean-up
    // finds them after a crash.
    clusterFileFlags |= 0x2;
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (d && d->jobQueue && d->jobQueue->update(*this) < 0) {
        error.sprintf("Cannot update job %s in JobQueue.", id().chars());
        clusterFileFlags &= ~int64_t(0x2);
        return -2;
    }
    // The copy may take long: the other threads go on meanwhile.
    const int released = Thread::releaseControlForBlock();
    int rc;
    if (proxy) {
        rc = proxy->copyLocalFiles(sources, destinations);
    } else {
        UserProxyProcess own(this, error, string("-rw"));
        rc = own.copyLocalFiles(sources, destinations);
    }
    Thread::regainControlAfterBlock(released);
    return rc;
}
