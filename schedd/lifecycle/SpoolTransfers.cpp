// Serving a step's executable and credentials (see SpoolTransfers.h).
#include "schedd/lifecycle/SpoolTransfers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/Node.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetFile.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

// Accepts three kinds of uid: root, the uid this process runs under, and the uid of the configured
// account. An identity that is not valid is refused before its uid is read.
bool daemon_identity(const CvIdentity &who) {
    if (!who.valid()) return false;
    // The daemon pointer is tested before use, so without a daemon object only root and the
    // configured account can match.
    if (who.uid() == 0 || (LmDaemon::theLmDaemon && who.uid() == LmDaemon::theLmDaemon->processUid()))
        return true;
    char *user = CvConfigTree::param("CORV_USER");
    // CORV_USER not given: its default.
    const char *name = user && *user ? user : "corvane";
    struct passwd pw, *res = nullptr;
    char buf[1024];
    // A failed lookup, an unknown account or an entry too large for buf all count as no match. The
    // result is worked out before user is freed, because name may point into it.
    const bool ok = getpwnam_r(name, &pw, buf, sizeof buf, &res) == 0 && res && res->pw_uid == who.uid();
    delete[] user;
    return ok;
}

// Resolves host and compares each address, as numeric text, with addr until one is equal. The
// match is on spelling, so addr has to be in the form getnameinfo writes. A host that does not
// resolve matches nothing.
bool host_has_address(const char *host, const char *addr) {
    struct addrinfo hints = {};
    // With one socket type given, the resolver does not repeat each address for every type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0) return false;
    bool found = false;
    for (struct addrinfo *a = res; a && !found; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = "";
        if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            found = strcmp(text, addr) == 0;
    }
    freeaddrinfo(res);
    return found;
}

// The index of the step's executable among its job's: the one its first
// task names, else 0.
int executable_index(LmStep *step) {
    // A result of 0 can mean the first executable or that no match was found; the caller cannot
    // tell these apart.
    Job *job = step->job();
    UiLink<Node> *nc;
    Node *node = step->getFirstNode(nc);
    if (!job || !node) return 0;
    UiLink<Task> *tc;
    Task *task = node->getFirstTask(tc);
    if (!task) return 0;
    for (int i = 0; i < job->executables().size(); ++i)
        if (job->executables()[i] == task->executable()) return i;
    return 0;
}

}  // namespace

// Returns the position in step->machines of the first machine that has the peer's address, or -1.
// The uid test comes first, so a peer that is not a daemon costs no host lookups.
int cv_step_machine_index_of_peer(ScheddStep *step, const CvIdentity &who) {
    if (!daemon_identity(who) || !step) return -1;
    for (size_t i = 0; i < step->machines.size(); ++i)
        if (host_has_address(step->machines[i].chars(), who.peerAddress().chars()))
            return static_cast<int>(i);
    return -1;
}

int cv_step_machine_peer(ScheddStep *step, const CvIdentity &who) {
    // Index 0 is a valid machine, hence the comparison with 0 and not a plain truth test.
    return cv_step_machine_index_of_peer(step, who) >= 0;
}

int SendExecutableInboundTransaction::do_command() {
    static const char *const fn = "virtual int SendExecutableInboundTransaction::do_command()";
    LmDaemon *d = LmDaemon::theLmDaemon;
    CvStream &s = *getStream();
    s.decode();
    if (!s.route(_step_id)) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Cannot receive step id.\n");
        setStatus(0);
        return 0;
    }
    // From here on, every exit must give a found step back through rel_stepRef with this same
    // label, including the exit where the step is found but refused.
    ScheddStep *step = d->findStep(_step_id, "SendExCmd::do_command->findStep");
    if (!step || !step->step || !cv_step_machine_peer(step, identity())) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Invalid step %s.\n", _step_id.chars());
        if (step) step->rel_stepRef("SendExCmd::do_command->findStep");
        return 0;
    }
    dprintfx(D_PERF, "@@@  SEND_EXECUTABLE to starter stepid %s\n", _step_id.chars());
    string path;
    // The job number is padded to six digits: job 42 with its second executable gives
    // job000042.ickpt.1.
    path.sprintf("%s/job%06d.ickpt.%d", d->spoolDirectory().chars(),
                 step->step->job() ? step->step->job()->number() : 0, executable_index(step->step));
    // The share is held from before the file is checked until the transfer has ended, so that both
    // see the same file. A return added in between would have to release it.
    Semaphore &lock = step->step->executable_lock();
    dprintfx(D_LOCKING, "%s: Getting share of executable lock, value = %d\n", fn, lock.value());
    lock.pr();
    dprintfx(D_LOCKING, "%s: Got share of executable lock, value = %d\n", fn, lock.value());
    FileDesc *f = nullptr;
    struct stat st;
    // Only the whole file with the bytes the job arrived with goes: one
    // that cannot be written (a full spool) or that differs and cannot be
    // written again from the journal is not sent, and the step is held.
    LmJob *job = dynamic_cast<LmJob *>(step->step->job());
    // This text decides on the hold further down. It stays empty when the file is missing or not a
    // regular file, so that case answers 0 without holding the step.
    string why;
    if (!d->spoolFileReady(path)) {
        // errno is read directly after the failed call, before another call can change it.
        why.sprintf("cannot be written (%s)", strerror(errno));
    } else if (lstat(path.chars(), &st) != 0 || !S_ISREG(st.st_mode)) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot find executable.\n", _step_id.chars());
    } else if (d->checkSpoolFile(job, path, why)) {
        // lstat has already turned down a symbolic link; O_NOFOLLOW also refuses one put in its
        // place since then.
        f = FileDesc::open(path.chars(), O_RDONLY | O_NOFOLLOW);
    }
    if (!why.empty()) {
        dprintfx(D_ALWAYS,
                 "SEND_EXECUTABLE: Step %s is not started: its executable %s %s. The step is put on system "
                 "hold.\n",
                 _step_id.chars(), path.chars(), why.chars());
        d->holdStep(step, 1);
    }
    // The file is opened before the status is sent, so a 1 tells the starter that the file's bytes
    // follow and a 0 that none do.
    int status = f ? 1 : 0;
    s.skiprecord();
    s.encode();
    if (!s.route(status) || !s.endofrecord(true)) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot send status code to Starter.\n",
                 _step_id.chars());
        setStatus(0);
    } else {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s sent status code to Starter ok.\n", _step_id.chars());
        if (!f) {
            dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot find exec %s nor ckpt file %s.\n",
                     _step_id.chars(), path.chars(), "");
        } else {
            NetFile nf(path.chars(), f, &s);
            if (nf.sendFile() < 0)
                dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s error sending file %s. errno = %d\n",
                         _step_id.chars(), path.chars(), errno);
            else
                dprintfx(D_SCHEDD, "SEND_EXECUTABLE: Step %s sent exectuable file (%llu bytes).\n",
                         _step_id.chars(), static_cast<unsigned long long>(nf.bytes()));
        }
    }
    // The descriptor still belongs to this function after NetFile has used it, and nf is gone by
    // now. A null f is harmless here.
    delete f;
    dprintfx(D_LOCKING, "%s: Releasing executable lock, value = %d\n", fn, lock.value());
    // The semaphore is reached through the step, so it is released while the step reference is
    // still held.
    lock.v();
    step->rel_stepRef("SendExCmd::do_command->findStep");
    return 0;
}

// Unlike the executable, the credential goes out without a leading status int: the reply is the
// encoded element and the end of record.
int SendCredentialsInboundTransaction::do_command() {
    LmDaemon *d = LmDaemon::theLmDaemon;
    CvStream &s = *getStream();
    s.decode();
    if (!s.route(_step_id)) {
        dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Cannot receive step id from %s. errno = %d.\n",
                 identity().peerHost().chars(), errno);
        setStatus(0);
        return 0;
    }
    dprintfx(D_PERF, "@@@ SendCredentials stepid %s\n", _step_id.chars());
    ScheddStep *step = d->findStep(_step_id, "SendCredCmd::do_command->findStep");
    // The job is required as well, because its credential is read below without a further test.
    if (!step || !step->step || !step->step->job()) {
        dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Unable to find step %s requested by %s.\n", _step_id.chars(),
                 identity().peerHost().chars());
        if (step) step->rel_stepRef("SendCredCmd::do_command->findStep");
        return 0;
    }
    // A credential whose context a proxy process keeps fresh is sent only
    // once the step has that process.
    Credential *cred = step->step->job()->credential();
    // The order of the tests matters: startProxy runs only for an accepted peer and a credential
    // that needs it, and a result of 0 counts as started. A job without a credential passes too,
    // and the null pointer is then what gets encoded.
    if (cv_step_machine_peer(step, identity()) && (!cred || !cred->needsProxy() || step->startProxy() >= 0)) {
        s.set_route_flag(0x25000051);
        s.skiprecord();
        s.encode();
        if (!Element::route_encode(s, step->step->job()->credential()) || !s.endofrecord(true)) {
            dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Unable to send credentials to %s for job %s.\n",
                     identity().peerHost().chars(), _step_id.chars());
            setStatus(0);
        }
    }
    step->rel_stepRef("SendCredCmd::do_command->findStep");
    return 0;
}
