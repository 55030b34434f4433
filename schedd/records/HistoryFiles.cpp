// The job and reservation history files and GetHistory (see HistoryFiles.h).
#include "schedd/records/HistoryFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/mail/Mailer.h"
#include "cvapi/model/HistoryRecord.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Reservation.h"
#include "cvapi/model/Status.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetFile.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/LmJob.h"

namespace {

// Appends job steps to a history file, cuts torn ends off, and sends a history file to an
// administrator, emptying it once the receiver confirms. HistoryFile holds the lock, the
// descriptor and the device, inode and length last seen; its subclasses find the end of the last
// whole record and name their bit in the daemon's accountingFlags. An append opens the file anew
// under the write lock, and a failure clears the bit and sends mail. GetHistory calls init, which
// returns with the lock held whatever its result, and must then reach complete, which releases it.
int daemon_bits() {
    LmDaemon *d = LmDaemon::theLmDaemon;
    return d ? d->accountingFlags : 0;
}

void clear_bit(int bit) {
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->accountingFlags &= ~bit;
}

// Goes on after short reads and interruptions. The end of the file or an error gives a count below
// `n`, not -1, so callers compare the result with the length they asked for. The descriptor's
// offset does not move.
ssize_t pread_all(int fd, char *buf, size_t n, off_t at) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, buf + done, n - done, at + off_t(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += size_t(r);
    }
    return ssize_t(done);
}

// "%6d.%6.6d" pairs of a usage.
void usage_lines(const char *head, Rusage &starter, Rusage &job) {
    dprintfx(
        D_ACCOUNT | D_ACCOUNT_DETAIL,
        "%s -\n starter stime = %6d.%6.6d, utime = %6d.%6.6d\n step stime = %6d.%6.6d, utime = %6d.%6.6d\n",
        head, int(starter.stime_sec), int(starter.stime_usec), int(starter.utime_sec),
        int(starter.utime_usec), int(job.stime_sec), int(job.stime_usec), int(job.utime_sec),
        int(job.utime_usec));
}

}  // namespace

// ---- the file -------------------------------------------------------------------

HistoryFile::HistoryFile(const char *path, const char *lock_name)
    : _path(path ? path : ""), _lock_name(lock_name), _lock(1, 0), _fd(-1) {}

// Takes the lock so that the descriptor is not closed under an append or a transfer that still
// holds it.
HistoryFile::~HistoryFile() {
    CV_WRITE_LOCK(_lock, _lock_name.chars());
    close();
    CV_UNLOCK(_lock, _lock_name.chars());
}

// Called from the subclasses' constructors, not from the base's: open reaches wholeLength through
// checkTail, and during the base constructor a virtual call would not get to the subclass.
void HistoryFile::firstOpen() {
    CV_WRITE_LOCK(_lock, _lock_name.chars());
    open();
    CV_UNLOCK(_lock, _lock_name.chars());
}

// Asked at each open, and works without a loaded configuration too, when the setting passed on is
// empty.
int HistoryFile::fileMode() {
    CvCluster *cl = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    const char *setting = cl ? cl->get_string(KW_HISTORY_PERMISSION) : "";
    return cv_history_permission_mode(setting);
}

// May be called when nothing is open; _fd is -1 afterwards, which the other methods take as "no
// file".
void HistoryFile::close() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
}

// Always starts from a fresh descriptor, so a file that was moved away or replaced since the last
// use is noticed. The caller holds the write lock. While the daemon shuts down, the file stays
// closed.
int HistoryFile::open() {
    static const char *const fn = "int HistoryFile::open()";
    close();
    if (LmDaemon::theLmDaemon && LmDaemon::theLmDaemon->shuttingDown) return -1;
    const int mode = fileMode();
    // Brings an existing file to the configured mode before opening it. A missing file is no
    // error, since the open below creates it, and another failure is logged without giving up.
    if (chmod(_path.chars(), mode_t(mode)) != 0 && errno != ENOENT) {
        char text[8];
        snprintf(text, sizeof text, "%03o", mode);
        dprintfx(D_ALWAYS | D_NLS, 1, 28, "%1$s: 2512-031 Cannot change mode on file %2$s to %3$s.\n",
                 dprintf_command(), _path.chars(), text);
    }
    dprintfx(D_SCHEDD, "%s: Attempting to open %s with permission %03o\n", fn, _path.chars(), mode);
    // Reading is needed for the tail check and for transfers. With O_APPEND each write lands at
    // the end wherever the offset stands, and O_NOFOLLOW makes the open fail if the path itself is
    // a symbolic link.
    _fd = ::open(_path.chars(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, mode);
    if (_fd < 0) {
        dprintfx(D_ALWAYS, "Cannot open history file %s. errno = %d\n", _path.chars(), errno);
        return -1;
    }
    struct stat st;
    // Devices, pipes and directories are refused, as the code below relies on a size and on
    // cutting the file. EINVAL is logged because a successful fstat sets no errno.
    if (fstat(_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        dprintfx(D_ALWAYS, "Cannot open history file %s. errno = %d\n", _path.chars(), EINVAL);
        close();
        return -1;
    }
    // A new file takes the mode whatever the umask.
    if ((st.st_mode & 07777) != mode_t(mode)) fchmod(_fd, mode_t(mode));
    checkTail();
    return 0;
}

void HistoryFile::checkTail() {
    struct stat st;
    if (_fd < 0 || fstat(_fd, &st) != 0) return;
    const int64_t size = int64_t(st.st_size);
    // The same file with the length noted last needs no scan, which spares reading the whole job
    // history at each append. A file replaced or changed in length from outside is examined again.
    if (st.st_dev == _dev && st.st_ino == _ino && size == _length) return;
    const int64_t whole = wholeLength(size);
    if (whole < size) {
        dprintfx(
            D_ALWAYS,
            "HISTORY: %s ends in a torn record: the %lld bytes after its last whole record (at byte offset "
            "%lld) are cut.\n",
            _path.chars(), (long long)(size - whole), (long long)whole);
        // If the cut or the sync fails, the noted length stays as it was, so the next open tries
        // again.
        if (ftruncate(_fd, off_t(whole)) != 0 || fsync(_fd) != 0) {
            dprintfx(D_ALWAYS, "HISTORY: Cannot cut %s, errno = %d.\n", _path.chars(), errno);
            return;
        }
    }
    _dev = st.st_dev;
    _ino = st.st_ino;
    _length = whole;
}

// Called after the file was changed here, so that the next open can skip the scan. The length -1
// matches no real size and therefore forces one.
void HistoryFile::noteLength() {
    struct stat st;
    if (_fd < 0 || fstat(_fd, &st) != 0) {
        _length = -1;
        return;
    }
    _dev = st.st_dev;
    _ino = st.st_ino;
    _length = int64_t(st.st_size);
}

// Returns 1 for a file ready to send, -1 for an empty one and -2 when it cannot be opened. The
// write lock is held in all three cases, and the caller has to end with complete.
int HistoryFile::init() {
    CV_WRITE_LOCK(_lock, useLockName());
    open();
    if (_fd < 0) return -2;
    off_t end = lseek(_fd, 0, SEEK_END);
    if (end < 1) return -1;
    // Back to the start: a descriptor made with dup shares this offset, and the transfer reads
    // through such a copy.
    lseek(_fd, 0, SEEK_SET);
    return 1;
}

// The counterpart of init. The file is emptied in place, still under the lock, so it keeps its
// inode and mode.
void HistoryFile::complete(int truncate) {
    if (truncate && _fd >= 0) {
        if (ftruncate(_fd, 0) != 0 || fsync(_fd) != 0)
            dprintfx(D_ALWAYS, "HISTORY: Cannot empty %s, errno = %d.\n", _path.chars(), errno);
        noteLength();
    }
    // With accounting switched off no append is expected, so the descriptor is not kept; otherwise
    // it stays open until the next open.
    if (!acctEnabled()) close();
    CV_UNLOCK(_lock, useLockName());
}

// Kind 0 tells that job accounting was disabled, any other value that reservation accounting was.
// Without local settings the host is given as "localhost".
void HistoryFile::mailFailure(const string &what, int kind) {
    const char *prog = dprintf_command();
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    const string host = ls ? ls->host_name() : string("localhost");
    string subject, line;
    dprintfToBuf(subject, D_ALWAYS | D_NOHEADER | D_NLS, 20, 54, "%s: Problem with history file.", prog);
    LocalMailer m;
    m.initialize(LmDaemon::adminRecipients(), "", subject);
    m.append_text(what.chars());
    if (kind == 0)
        dprintfToBuf(line, D_ALWAYS | D_NOHEADER | D_NLS, 20, 56,
                     "%s: Accounting has been disabled on machine: %s.\n", prog, host.chars());
    else
        dprintfToBuf(line, D_ALWAYS | D_NOHEADER | D_NLS, 20, 61,
                     "%s: Accounting for reservations has been disabled on machine: %s.\n", prog,
                     host.chars());
    m.append_text(line.chars());
    dprintfToBuf(line, D_ALWAYS | D_NOHEADER | D_NLS, 20, 57,
                 "%s: Re-enable with: cvctl -h %s reconfig or cvctl -h %s recycle.\n", prog, host.chars(),
                 host.chars());
    m.append_text(line.chars());
    m.send();
}

// ---- the job history --------------------------------------------------------------

JobHistoryFile::JobHistoryFile(const char *path) : HistoryFile(path, "Job History File Lock") { firstOpen(); }

int JobHistoryFile::acctEnabled() { return (daemon_bits() & LmDaemon::ACCT_JOBS) ? 1 : 0; }

// Walks the fragments: a four-byte big-endian head has the length in its low 31 bits and, in the
// top bit, the mark of a record's last fragment. In 30 bytes, a head 0x0000000a leads to offset 14
// and a head 0x80000008 to 26, where `whole` is set. If the next head claims 5 bytes, 35 is past
// the end, so 26 is returned.
int64_t JobHistoryFile::wholeLength(int64_t size) {
    int64_t at = 0, whole = 0;
    while (at + 4 <= size) {
        unsigned char h[4];
        if (pread_all(_fd, reinterpret_cast<char *>(h), 4, off_t(at)) != 4) break;
        const uint32_t head =
            uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | uint32_t(h[3]);
        const int64_t n = int64_t(head & 0x7fffffffu);
        // A length beyond the record limit or past the end of the file cannot be a complete
        // fragment, so the walk stops there.
        if (n > int64_t(CV_HISTORY_MAX_RECORD) || at + 4 + n > size) break;
        at += 4 + n;
        // Moves only at a last fragment, so a record whose earlier fragments are complete but
        // whose last one is missing is cut as a whole.
        if (head & 0x80000000u) whole = at;
    }
    return whole;
}

// Writes one step with its job as a single record. Accounting is disabled on the first failure,
// and the mail goes out after the lock is released.
void JobHistoryFile::append(Step *step) {
    static const char *const fn = "void JobHistoryFile::append(Step*)";
    Job *job = step ? step->job() : nullptr;
    if (!job) return;
    display_job_usage(job);
    CV_WRITE_LOCK(_lock, useLockName());
    open();
    HistoryFileTransaction *tx = new HistoryFileTransaction(step->id());
    int refs = tx->get_ref(nullptr);
    dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", fn, refs);
    Thread *me = Thread::current();
    void *previous = me ? me->transaction() : nullptr;
    // The transaction is the thread's current one while the step is encoded; its enableRoute lets
    // no other step pass. The previous one is put back before the reference is released, so the
    // thread keeps no pointer to an object that may be gone.
    if (me) me->set_transaction(tx);
    int failed = 0, err = 0;
    if (_fd < 0) {
        failed = 1;
        err = 2;
        clear_bit(LmDaemon::ACCT_JOBS);
    } else {
        std::string record;
        if (!cv_history_encode_step(*job, *step, record)) {
            failed = 1;
            // Encoding can fail without setting errno; EIO then stands in, so the log and the mail
            // do not report error 0.
            err = errno ? errno : EIO;
        } else if (cv_history_append(_fd, record) != 0) {
            failed = 1;
            err = errno;
            _length = -1;  // the next open looks at the tail again
        } else {
            noteLength();
            // Set only once the record has been appended, so a failed write leaves the step
            // unmarked.
            if (LmStep *ls = dynamic_cast<LmStep *>(step)) ls->historyRecorded = 1;
        }
        if (failed) clear_bit(LmDaemon::ACCT_JOBS);
    }
    if (me) me->set_transaction(previous);
    // Worked out before rel_ref, because the transaction may no longer exist after it.
    refs = tx->display_ref() - 1;
    dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", fn, refs);
    tx->rel_ref(nullptr);
    CV_UNLOCK(_lock, useLockName());
    if (failed) {
        dprintfx(D_ALWAYS, "Writing %s[%s] to history file FAILED, errno = %d.\n", job->id().chars(),
                 job->name().chars(), err);
        string what;
        dprintfToBuf(what, D_ALWAYS | D_NOHEADER | D_NLS, 20, 55,
                     "%s: Error appending job %s to the history file, errno = %d.\n", dprintf_command(),
                     job->name().chars(), err);
        // Sent with the lock already released, so other appends and transfers do not wait for the
        // mailer.
        mailFailure(what, 0);
    }
}

// The debug flags are tested before the loop, so the steps are not walked when nothing would be
// printed.
void JobHistoryFile::display_job_usage(Job *job) {
    if (!job || !dprintf_flag_is_set(D_ACCOUNT | D_ACCOUNT_DETAIL)) return;
    UiLink<Step> *c = nullptr;
    for (Step *s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c)) display_step_usage(s);
}

void JobHistoryFile::display_step_usage(Step *step) {
    if (!step) return;
    dprintfx(D_ACCOUNT | D_ACCOUNT_DETAIL, "Job Step Id: %s\n", step->id().chars());
    Rusage starter, total;
    if (LmStep *ls = dynamic_cast<LmStep *>(step)) {
        starter = ls->starterTotal();
        total = ls->stepTotal();
    }
    usage_lines("Overall Step", starter, total);
    // Each machine with its dispatches: those of earlier dispatches first,
    // oldest first, then the last one.
    std::vector<std::pair<string, DispatchUsage *>> dispatches;
    for (int i = 0; i < step->earlierDispatchCount(); ++i) {
        MachineStatus *ms = step->earlierDispatch(i);
        // A machine without usage is listed with a null pointer, so its name is still printed.
        dispatches.emplace_back(ms->machineName(), ms->status() ? ms->status()->dispatchUsage() : nullptr);
    }
    StepMachineCursor mc;
    for (CvMachine *m = step->getFirstMachine(mc); m != nullptr; m = step->getNextMachine(mc)) {
        Status *st = Step::statusAt(mc);
        dispatches.emplace_back(m->name(), st ? st->dispatchUsage() : nullptr);
    }
    // Marks what has been printed, so each machine appears once with its dispatches together. For
    // A, B, A the first round prints A with entries 0 and 2, the second prints B, and the third is
    // skipped.
    std::vector<bool> shown(dispatches.size(), false);
    for (size_t i = 0; i < dispatches.size(); ++i) {
        if (shown[i]) continue;
        dprintfx(D_ACCOUNT | D_ACCOUNT_DETAIL, "Machine %s\n", dispatches[i].first.chars());
        for (size_t j = i; j < dispatches.size(); ++j) {
            if (shown[j] || dispatches[j].first != dispatches[i].first) continue;
            shown[j] = true;
            DispatchUsage *u = dispatches[j].second;
            if (!u) continue;
            string head;
            head.sprintf("Dispatch %d", u->eventCount());
            usage_lines(head.chars(), u->starterUsage(), u->jobUsage());
            UiLink<EventUsage> *ec = nullptr;
            for (EventUsage *e = u->firstEvent(ec); e != nullptr; e = u->nextEvent(ec)) {
                head.sprintf("Event %s", e->name.chars());
                usage_lines(head.chars(), e->starter, e->job);
            }
        }
    }
}

// Lets every element pass except a step whose identifier differs from _name, so the job's other
// steps are held back.
int HistoryFileTransaction::enableRoute(Element *e) {
    if (!e) return 0;
    if (e->sub_type() != CV_STEP) return 1;
    Step *s = dynamic_cast<Step *>(e);
    return s && s->id() == _name ? 1 : 0;
}

// The file is read at the first question only; records appended later are not seen by this object.
// Identifier and dispatch time together form the key, so a step recorded for one dispatch does not
// count as recorded for another.
bool HistoryRecordedSteps::holds(const string &stepId, int64_t dispatch) {
    if (!_loaded) {
        _loaded = true;
        CvHistoryReader r(_path.c_str());
        Job *job = nullptr;
        int rc;
        while ((rc = r.next(job)) == 1) {
            UiLink<Step> *c = nullptr;
            for (Step *s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c))
                _steps.insert(std::make_pair(std::string(s->id().chars()), s->dispatch_time()));
            // Each job read is released once its steps are noted, so memory holds the keys and not
            // the whole history.
            job->rel_ref("CvHistoryReader");
        }
        // A missing file is not reported and just leaves the set empty. After another error the
        // steps read before it still count.
        if (rc < 0 && access(_path.c_str(), F_OK) == 0) dprintfx(D_ALWAYS, "HISTORY: %s\n", r.why().chars());
    }
    return _steps.count(std::make_pair(std::string(stepId.chars()), dispatch)) != 0;
}

// ---- the reservation history --------------------------------------------------------

ReservationHistoryFile::ReservationHistoryFile(const char *path)
    : HistoryFile(path, "Reservation History File Lock") {
    firstOpen();
}

int ReservationHistoryFile::acctEnabled() { return (daemon_bits() & LmDaemon::ACCT_RESERVATIONS) ? 1 : 0; }

// Searches backwards in blocks of 4096 bytes. With a size of 10000 and the last newline at offset
// 9000, the first block starts at 5904, the newline is at index 3096 in it, and 9001 is returned.
// A file without any newline has no whole record and gives 0.
int64_t ReservationHistoryFile::wholeLength(int64_t size) {
    // After the last newline.
    char buf[4096];
    int64_t end = size;
    while (end > 0) {
        const int64_t from = end > int64_t(sizeof buf) ? end - int64_t(sizeof buf) : 0;
        const ssize_t n = pread_all(_fd, buf, size_t(end - from), off_t(from));
        if (n != ssize_t(end - from)) return size;  // cannot tell: left alone
        for (ssize_t i = n - 1; i >= 0; --i)
            if (buf[i] == '\n') return from + i + 1;
        end = from;
    }
    return 0;
}

// ---- GetHistory (49) ------------------------------------------------------------------

int GetHistoryInboundTransaction::do_command() {
    CvStream &s = *getStream();
    LmDaemon *d = LmDaemon::theLmDaemon;
    dprintfx(D_PERF, "@@@ GetHistory\n");
    int result = 0, truncate = 0, ack = 0, remote = -1;
    // The connection's authenticated user decides, never a name in the
    // request.
    if (!identity().isCorvaneAdministrator()) {
        dprintfx(D_ALWAYS, "GET_HISTORY: Username failed to match admin names.\n");
        result = -3;
    }
    s.decode();
    int selector = 0;
    // Only peers from version 90 on send a selector; for version 89 it stays 0, the job history.
    // It is read even for a refused user. This return needs no complete, as init has not been
    // called yet.
    if (s.peer_version() > 89 && !s.route(selector)) {
        dprintfx(D_ALWAYS, "GET_HISTORY: Cannot receive the history file selector.\n");
        setStatus(0);
        return 0;
    }
    HistoryFile *file = nullptr;  // set once its init() holds its lock
    if (result == 0) {
        if (selector == 0) {
            dprintfx(D_SCHEDD, "GET_HISTORY: get job history file.\n");
            file = d ? d->jobHistoryFile : nullptr;
        } else {
            dprintfx(D_RESERVATION | D_SCHEDD, "GET_HISTORY(RES): get reservation history file.\n");
            file = d ? d->reservationHistoryFile : nullptr;
        }
        result = file ? file->init() : -2;
    }
    // Any result but 1 is itself the answer: -1 for an empty history, -2 for none available, -3
    // for a user who is not authorized.
    if (result != 1) {
        s.skiprecord();
        s.encode();
        if (!s.route(result) || !s.endofrecord(true)) setStatus(0);
        if (result == -2) dprintfx(D_ALWAYS, "GET_HISTORY:  No history file available. \n");
        if (result == -3) {
            dprintfx(D_ALWAYS, "GET_HISTORY:  User is not authorized. \n");
            // No file was chosen for a refused user, so no lock is held here. The other results go
            // on to complete below.
            return 0;
        }
        if (result == -1) dprintfx(D_ALWAYS, "GET_HISTORY: History file has a length of 0, file not sent.\n");
    } else {
        s.skiprecord();
        s.encode();
        // The transfer reads through its own descriptor; the file's stays
        // where appends want it.
        FileDesc fd(dup(file->fd()));
        // Stays negative when the descriptor could not be copied or the result not sent, so such a
        // transfer counts as failed and the history is kept.
        int64_t sent = -1;
        if (fd.fd() >= 0 && s.route(result)) {
            NetFile nf(file->path().chars(), &fd, &s);
            sent = nf.sendFile();
        }
        if (sent < 0) {
            dprintfx(D_ALWAYS, "GET_HISTORY: Error sending history file. errno = %d\n", errno);
        } else {
            string n;
            n.sprintf("%lld", (long long)sent);
            dprintfx(D_SCHEDD, "GET_HISTORY: Sent %s bytes.\n", n.chars());
            remote = s.peer_version();
            // Versions 7 to 69 and those from 71 on confirm what they received; version 70 and
            // those below 7 do not. So 69 and 71 are asked for an ack, and 70 is not.
            if ((remote >= 7 && remote < 70) || remote > 70) {
                // The request's record was passed over above: the stream
                // stands at the next one.
                s.decode();
                // The file is emptied only if an ack arrives and is not 0. The write lock has been
                // held since init, so no append can slip in between the transfer and the cut and
                // be lost.
                if (s.route(ack) && ack != 0) truncate = 1;
            } else {
                // Such a requester never confirms what it got: the history
                // stays until one that does fetches it.
                dprintfx(D_SCHEDD, "GET_HISTORY: Old Method \n");
            }
        }
    }
    dprintfx(D_SCHEDD, "GET_HISTORY: trunc = %i ack = %i RemoteVersion = %i\n", truncate, ack, remote);
    // Needed after every init, also one that returned -1 or -2, as the lock is held in those cases
    // too.
    if (file) file->complete(truncate);
    return 0;
}

// Sends -2, the same value do_command gives when no history is available, and returns 0 if the
// answer cannot be sent.
int GetHistoryInboundTransaction::validateFailure() {
    CvStream &s = *getStream();
    int rc = -2;
    dprintfx(D_FULLDEBUG, "GET_HISTORY: Validation check failed, returning %d size.\n", rc);
    s.encode();
    if (!s.route(rc)) {
        dprintfx(D_ALWAYS, "GET_HISTORY: Cannot send file size.\n");
        return 0;
    }
    return s.endofrecord(true);
}
