// Job arrival (see JobArrival.h): GetJobid (30) and JobArrived (34) with
// the spool transfers of the job's executables and job command file.
#include "schedd/lifecycle/JobArrival.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

#include "cvapi/api/HostNames.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/mail/Mailer.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/Credential.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/ReturnData.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetFile.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/CmLink.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/lifecycle/CmReports.h"
#include "schedd/multicluster/UserProxy.h"
#include "schedd/records/JobModify.h"
#include "cvapi/queuefile/JobQueue.h"
#include "schedd/records/HistoryFiles.h"
#include "schedd/store/ScheddStore.h"

namespace {

string own_host() {
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    return ls ? ls->host_name() : string("localhost");
}

// The machine a job came from, in the cluster's terms (the name its job
// identifiers and the commands' host lists use): a connection from this
// machine (the loopback address, a local socket) is this daemon's machine.
string submitting_host(const CvIdentity &who) {
    const string &addr = who.peerAddress();
    if (addr.empty() || addr == "127.0.0.1" || addr == "::1" || addr == "::ffff:127.0.0.1" ||
        who.peerHost() == "localhost")
        return own_host();
    string name = who.peerHost();
    adjustHostName(name);
    return name;
}

// Sends reply n: 1 when it went out.
int reply(CvStream &s, int n) {
    s.encode();
    return s.route(n) && s.endofrecord(true);
}

// Moves a decoding stream to the start of the next record.
int next_record(CvStream &s) {
    s.decode();
    CvConnStream *cs = dynamic_cast<CvConnStream *>(&s);
    return cs ? cs->position() : s.skiprecord();
}

// True when the process's file mode creation mask takes bits of `mode`
// (read once: the daemon never changes its mask; unknown counts as yes).
bool umask_takes_from(mode_t mode) {
    static const mode_t mask = [] {
        mode_t m = 0777;
        FILE *f = fopen("/proc/self/status", "re");
        if (!f) return m;
        char line[256];
        while (fgets(line, sizeof line, f))
            if (strncmp(line, "Umask:", 6) == 0) {
                m = static_cast<mode_t>(strtoul(line + 6, nullptr, 8));
                break;
            }
        fclose(f);
        return m;
    }();
    return (mask & mode) != 0;
}

// Makes a spool file that nobody else made: never through a link, never
// over an existing file.
FileDesc *create_spool_file(const string &path) {
    FileDesc *f = FileDesc::open(path.chars(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0700);
    if (f && umask_takes_from(0700)) fchmod(f->fd(), 0700);
    return f;
}

// Gives a received file its final name, never over an existing file: in
// one step where the file system can, else by a second link.
bool rename_no_replace(const string &from, const string &to) {
    if (renameat2(AT_FDCWD, from.chars(), AT_FDCWD, to.chars(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (link(from.chars(), to.chars()) != 0) return false;
    unlink(from.chars());
    return true;
}

// Waits for the disk without the daemon-wide thread control, so that
// other arrivals go on meanwhile.
int sync_file(int fd) {
    int released = Thread::releaseControlForBlock();
    int rc = QueueFile::sync(fd);
    int err = errno;
    Thread::regainControlAfterBlock(released);
    errno = err;
    return rc;
}

void sync_directory(const string &dir) {
    int fd = open(dir.chars(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        sync_file(fd);
        close(fd);
    }
}

// Receives one spool file of an arriving job into `kept`: a small one in
// memory alone, for the job's journal record, which is written under its
// name `path` after the answer; a larger one into the file open_file()
// makes (`*f`), synced. 1, or 0 (errno; *f, if made, is the caller's).
int receive_kept(CvStream &s, const string &path, ArrivedFiles *kept, FileDesc **f,
                 const std::function<FileDesc *()> &open_file) {
    NetFile nf(path.chars(), nullptr, &s);
    std::string copy;
    *f = nullptr;
    if (nf.receiveFile(copy, QueueFile::JOURNAL_FILE_LIMIT, [&] { return *f = open_file(); }) < 0) return 0;
    if (*f) {
        if (sync_file((*f)->fd()) != 0) return 0;
        kept->sync_dir = true;
        // Read back from the page cache for its checksum, as the small
        // files' is taken from their bytes.
        ArrivedFiles::WrittenSum sum;
        const char *slash = strrchr(path.chars(), '/');
        sum.name = slash ? slash + 1 : path.chars();
        std::vector<unsigned char> buf(1 << 20);
        for (off_t at = 0;;) {
            const ssize_t n = pread((*f)->fd(), buf.data(), buf.size(), at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return 0;
            if (n == 0) break;
            sum.crc = cv_crc32(buf.data(), size_t(n), sum.crc);
            at += n;
            sum.size += uint64_t(n);
        }
        kept->written_sums.push_back(std::move(sum));
        return 1;
    }
    QueueFile::SpoolFile sf;
    const char *slash = strrchr(path.chars(), '/');
    sf.name = slash ? slash + 1 : path.chars();
    sf.bytes = std::move(copy);
    sf.written = false;
    kept->files.push_back(std::move(sf));
    return 1;
}

// A step whose job command file names a reservation (reservation_id) asks
// the negotiator for it: the negotiator binds it, or keeps it waiting.
void take_requested_reservations(Job *job) {
    UiLink<Step> *c;
    for (Step *st = job->getFirstStep(c); st != nullptr; st = job->getNextStep(c)) {
        LmStep *ls = dynamic_cast<LmStep *>(st);
        if (ls && ls->requestedReservationId.empty() && ls->_requested_reservation.length() > 0)
            ls->requestedReservationId = ls->_requested_reservation;
    }
}

bool first_step_scale_across(Job *job) {
    UiLink<Step> *c = nullptr;
    JobStep *first = dynamic_cast<JobStep *>(job->getFirstStep(c));
    return first && first->stepVars() && (first->stepVars()->_flags & StepVars::SV_SCALE_ACROSS);
}

// A step submitted with "hold = user", "system" or "usersys" (hold type 1,
// 2, 3) starts on that hold: the flag bits the negotiator files it by and
// the hold's start time.
void apply_submitted_holds(Job *job) {
    const int64_t now = static_cast<int64_t>(time(nullptr));
    UiLink<Step> *c;
    for (Step *st = job->getFirstStep(c); st != nullptr; st = job->getNextStep(c)) {
        LmStep *ls = dynamic_cast<LmStep *>(st);
        if (!ls || !ls->stepVars()) continue;
        const int ht = ls->stepVars()->_hold_type;
        if (ht == 1 || ht == 3) {
            ls->_flags |= 0x10;
            ls->setHoldTime(1, now);
        }
        if (ht == 2 || ht == 3) {
            ls->_flags |= 0x8;
            ls->setHoldTime(2, now);
        }
    }
}

// A step's original wall-clock limits are the limits it was submitted
// with (an extension raises both its current and its original limits). A
// job that brings original limits of its own (one forwarded from another
// daemon) keeps them.
void keep_submitted_wall_clock_limits(Job *job) {
    UiLink<Step> *c;
    for (Step *st = job->getFirstStep(c); st != nullptr; st = job->getNextStep(c)) {
        LmStep *ls = dynamic_cast<LmStep *>(st);
        StepVars *sv = ls ? ls->stepVars() : nullptr;
        if (!sv) continue;
        auto &initial = sv->_initial_wall_clock_limit;
        if (initial.hard() != -1 || initial.soft() != -1) continue;
        initial.set_hard(sv->_wall_clock_limit.hard());
        initial.set_soft(sv->_wall_clock_limit.soft());
    }
}

}  // namespace

int GetJobidInboundTransaction::do_command() {
    LmDaemon *d = LmDaemon::theLmDaemon;
    CvStream &s = *getStream();
    string host;
    int jobid;
    if (d->drainState == LmDaemon::DRAIN_DRAINED || d->drainState == LmDaemon::DRAIN_DRAINING) {
        host = "Drained";
        jobid = -1;
    } else {
        host = own_host();
        jobid = d->createCluster();
    }
    s.encode();
    if (!s.route(host)) {
        dprintfx(D_ALWAYS, "GET_JOBID: Error routing schedd host %s for jobid %d.\n", host.chars(), jobid);
        setStatus(0);
        return 0;
    }
    if (!s.route(jobid) || !s.endofrecord(true)) {
        dprintfx(D_ALWAYS, "GET_JOBID: Error routing jobid %d.\n", jobid);
        setStatus(0);
        return 0;
    }
    if (d->drainState == LmDaemon::DRAIN_DRAINED || d->drainState == LmDaemon::DRAIN_DRAINING) {
        dprintfx(D_ALWAYS, "GET_JOBID: Schedd is drained. No jobid returned.\n");
    } else {
        dprintfx(D_SCHEDD, "GET_JOBID: Returned jobid %d.\n", jobid);
        dprintfx(D_PERF, "@@@ GetJobid jobid %d\n", jobid);
    }
    return 0;
}

int JobArrivedInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ JobArrived\n");
    LmDaemon::theLmDaemon->jobArrivedFromSubmit(*getStream(), identity(), transactionCode());
    return 0;
}

// ---- spool transfers ----------------------------------------------------------

FileDesc *LmDaemon::initReceiveSubmitExecutable(int key, int i, string &tmpName, string &finalName) {
    finalName.sprintf("%s/job%06d.ickpt.%d", _spool_dir.chars(), key, i);
    tmpName = finalName + ".tmp";
    dprintfx(D_FULLDEBUG, "initReceiveSubmitExecutable: fname =%s job_number = %d\n", finalName.chars(), key);
    return create_spool_file(tmpName);
}

FileDesc *LmDaemon::initReceiveSubmitUsersJCF(int key, string &name) {
    name.sprintf("%s/job%06d.jcf", _spool_dir.chars(), key);
    dprintfx(D_TESSEL, "(TESSEL) initReceiveSubmitUsersJCF: fname =%s job_number= %d\n", name.chars(), key);
    return create_spool_file(name);
}

int LmDaemon::receiveSubmitExecutables(CvStream &s, Job *job, ArrivedFiles *kept) {
    std::vector<string> received;
    int n = job->executables().size();
    bool ok = false;
    for (int i = 0; i < n; ++i) {
        ok = false;
        string tmp, fin;
        fin.sprintf("%s/job%06d.ickpt.%d", _spool_dir.chars(), job->number(), i);
        tmp = fin + ".tmp";
        if (i > 0 && !next_record(s)) break;
        FileDesc *f = nullptr;
        bool created = true;
        auto open_file = [&]() -> FileDesc * {
            FileDesc *made = initReceiveSubmitExecutable(job->number(), i, tmp, fin);
            created = made != nullptr;
            return made;
        };
        // A small file of a job of this cluster comes with its journal
        // record; any other is received under a temporary name, made
        // durable and then named.
        int got;
        int64_t bytes = 0;
        if (kept) {
            got = receive_kept(s, fin, kept, &f, open_file);
        } else {
            f = open_file();
            got = 0;
            if (f) {
                NetFile nf(tmp.chars(), f, &s);
                got = nf.receiveFile() >= 0 && sync_file(f->fd()) == 0;
                bytes = nf.bytes();
            }
        }
        if (!created) {
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error creating temp file %s. errno = %d [%s]\n",
                     tmp.chars(), errno, strerror(errno));
            break;
        }
        if (!got) {
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n", tmp.chars(),
                     errno);
            delete f;
            if (f) unlink(tmp.chars());
            break;
        }
        if (f) {
            // The contents are durable before the name says they are
            // complete; a file of another job is never replaced.
            if (!rename_no_replace(tmp, fin)) {
                dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Cannot rename %s to %s. errno = %d.\n", tmp.chars(),
                         fin.chars(), errno);
                delete f;
                unlink(tmp.chars());
                break;
            }
            struct stat st;
            if (fstat(f->fd(), &st) == 0) bytes = static_cast<int64_t>(st.st_size);
            received.push_back(fin);
            delete f;
        } else if (kept) {
            bytes = static_cast<int64_t>(kept->files.back().bytes.size());
        }
        string text;
        text.sprintf("%lld", static_cast<long long>(bytes));
        dprintfx(D_SCHEDD, "RECEIVE_EXECUTABLES: Received file %s, %s bytes read.\n", fin.chars(),
                 text.chars());
        ok = true;
    }
    // The caller puts the names on disk, once for all the job's files,
    // before the job is answered.
    if (!ok)
        for (const string &f : received) unlink(f.chars());
    return ok ? 1 : 0;
}

int LmDaemon::receiveSubmitUsersJCF(CvStream &s, Job *job, ArrivedFiles *kept) {
    string name;
    name.sprintf("%s/job%06d.jcf", _spool_dir.chars(), job->number());
    FileDesc *f = nullptr;
    auto open_file = [&] { return initReceiveSubmitUsersJCF(job->number(), name); };
    int got;
    if (kept) {
        got = receive_kept(s, name, kept, &f, open_file);
    } else {
        f = open_file();
        NetFile nf(name.chars(), f, &s);
        got = f && nf.receiveFile() >= 0 && sync_file(f->fd()) == 0;
    }
    if (!got) {
        dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n",
                 "int LmDaemon::receiveSubmitUsersJCF(CvStream&, Job*)", name.chars(), errno);
        if (f) unlink(name.chars());
        delete f;
        return 0;
    }
    delete f;
    return 1;
}

int LmDaemon::terminateJob(Job *job, int how) {
    static const char *const fn = "int LmDaemon::terminateJob(Job*, int)";
    dprintfx(D_SCHEDD, "TERMINATE_JOB: Job %s is terminating.\n", job->id().chars());
    // No credential proxy is kept for a job on this platform: nothing to
    // end for its credential.
    if (how == 1 && (accountingFlags & ACCT_JOBS) && jobHistoryFile) {
        // Steps whose own completion wrote them are not written twice.
        UiLink<Step> *c = nullptr;
        for (Step *s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c)) {
            LmStep *ls = dynamic_cast<LmStep *>(s);
            if (!ls) continue;
            ScheddStep *ss = findStep(ls, fn);
            if (ss) ss->Lock(fn);
            if (!ls->historyRecorded) jobHistoryFile->append(ls);
            if (ss) {
                ss->UnLock(fn);
                ss->rel_stepRef(fn);
            }
        }
    }
    int rc = 0;
    if (jobQueue) {
        const bool spool = dprintf_flag_is_set(D_SPOOL) != 0;
        long long data = 0, file = 0;
        if (spool) {
            dprintfx(D_SPOOL, "(%s)Writing to job Q\n", job->id().chars());
            data = jobQueue->dataSize();
            file = jobQueue->fileSize();
        }
        rc = jobQueue->remove(job->number());
        if (spool) {
            const long long nd = jobQueue->dataSize(), nf = jobQueue->fileSize();
            dprintfx(D_SPOOL,
                     "%s: %s updated in Job Queue -- Data size changed by +%lld(%lld), File size changed by "
                     "+%lld(%lld)\n",
                     fn, job->id().chars(), nd - data, nd, nf - file, nf);
        }
    }
    deleteJob(job);
    return rc;
}

// ---- the arrival --------------------------------------------------------------

void LmDaemon::jobArrivedFromSubmit(CvStream &s, const CvIdentity &who, int code) {
    static const char *const fn = "void LmDaemon::jobArrivedFromSubmit(CvStream&)";
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Receiving job from request.\n");
    s.decode();
    Element *e = nullptr;
    int ok = Element::route_decode(s, e);
    LmJob *job = ok ? dynamic_cast<LmJob *>(e) : nullptr;
    if (job == nullptr) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive job from submit process.\n");
        if (e) delete e;
        return;
    }
    job->get_ref("JOB_ARRIVED");
    // Until the arrival has ended, kept or not, a query for the job waits
    // for its outcome: a submitter that lost its answer asks that way.
    struct ArrivalMark {
        LmDaemon *d;
        string id;
        ~ArrivalMark() { d->arrivalEnds(id); }
    } mark{this, job->id()};
    arrivalBegins(mark.id);
    dprintfx(D_PERF, "@@@ JOB_ARRIVED from cvsubmit jobid %d sched %s\n", job->number(),
             job->scheddHost().chars());
    // The job runs for whoever submitted it: a job that claims another
    // owner is refused, unless a daemon forwards it (138). It came from the
    // submitting connection's host.
    // A daemon that forwards a job (138) keeps the host its submitter
    // was recorded from.
    const bool forwarded = code == 138 && schedd_peer_is_daemon(who);
    if (!forwarded || job->submitHost().empty()) job->set_submit_host(submitting_host(who));
    job->stampArrival();  // its place in line at the negotiator
    auto release = [&] { job->rel_ref("JOB_ARRIVED"); };
    // A local job's number is one this daemon gave: the key of its record
    // and of its spool files.
    bool sane = job->number() > 0 && !job->id().empty() && job->stepCount() > 0;
    if (!sane || deCryption(job, who, forwarded) < 0) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d failed security validation. Owner is %s\n",
                 job->scheddHost().chars(), job->number(), job->owner().chars());
        reply(s, 0);
        release();
        return;
    }
    apply_submitted_holds(job);
    keep_submitted_wall_clock_limits(job);
    take_requested_reservations(job);
    // A job that names another cluster only passes through (below).
    job->leavingCluster = job->clusterInfo() != nullptr;
    if (insertJob(job, 0) != 0) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: InsertJob failed for Job %s.%d. No further processing will occur.\n",
                 job->scheddHost().chars(), job->number());
        reply(s, 0);
        release();
        return;
    }
    // A job for another cluster takes a spool key of this daemon's: the
    // key it brought is not checked against the stored jobs, and its failed
    // arrival removes the spool files of its key. It is stored marked as
    // waiting to be sent until the other side took it.
    ClusterInfo *remote = job->clusterInfo();
    const int h = remote ? 0 : 1;
    // A scale-across job submitted on the main cluster is distributed to
    // the local clusters by its cluster record.
    if (!remote && first_step_scale_across(job))
        schedd_give_main_cluster_info(job,
                                      "SA: Job %s is a scale-across job of the main cluster, create a "
                                      "ClusterInfo object for it.\n");
    int rc = 0;
    if (remote) {
        dprintfx(D_TESSEL | D_SCHEDD, "(TESSEL)JOB_ARRIVED: Processing remote job %s.\n", job->id().chars());
        const int key = createCluster();
        if (key > 0) {
            job->set_number(key);
            dprintfx(D_TESSEL,
                     "(TESSEL)JOB_ARRIVED: Getting new job queue key %d for job to use for executable file "
                     "names.\n",
                     key);
        } else {
            rc = -1;
        }
    }
    // A job of this cluster is written to the job queue file only once its
    // spool is complete, in one journal record with its small files (one
    // sync for both): a kill before then leaves no job behind. Its number
    // is checked now.
    // The number is held meanwhile, so that no other arrival can spool
    // files under it.
    if (!remote) rc = jobQueue ? jobQueue->holdNewKey(job->number()) : -1;
    struct KeyHold {
        JobQueue *q;
        int key;
        ~KeyHold() {
            if (q) q->releaseNewKey(key);
        }
    } hold{!remote && rc == 0 ? jobQueue : nullptr, job->number()};
    auto refused = [&](int why) {
        if (why == -2)
            dprintfx(D_ALWAYS,
                     "JOB_ARRIVED: Job %s has job number %d, which this daemon did not give or another job "
                     "holds.\n",
                     job->id().chars(), job->number());
        dprintfx(D_ALWAYS,
                 "JOB_ARRIVED: Cannot store job %s in JobQueue. No further processing will occur.\n",
                 job->id().chars());
    };
    if (rc < 0) {
        refused(rc);
        reply(s, 0);
        deleteJob(job);
        release();
        return;
    }
    if (!reply(s, 1)) {
        terminateJob(job, h);
        release();
        return;
    }
    // The spool: every executable, then the job command file when the
    // submitter is new enough to say whether one follows.
    auto cleanup = [&] {
        clearSpoolDirectory(job, 1);
        terminateJob(job, h);
    };
    ArrivedFiles arrived;
    ArrivedFiles *kept = remote ? nullptr : &arrived;
    if (job->kind() != 1) {
        if (!next_record(s) || !receiveSubmitExecutables(s, job, kept)) {
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive executables from request.\n");
            cleanup();
            release();
            reply(s, 0);
            return;
        }
        if (s.peer_version() >= 100) {
            int flag = 0;
            if (!next_record(s) || !s.route(flag)) {
                dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive JCF flag from request.\n");
                cleanup();
                release();
                reply(s, 0);
                return;
            }
            if (flag != 0) {
                dprintfx(D_TESSEL, "(TESSEL)JOB_ARRIVED: Receiving users JCF.\n");
                if (!next_record(s) || !receiveSubmitUsersJCF(s, job, kept)) {
                    dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive users JCF from request.\n");
                    cleanup();
                    release();
                    reply(s, 0);
                    return;
                }
            }
        }
        // The names of a remote job's executables and job command file are
        // on disk before the job is answered: one wait for the directory.
        // (A local job's come with its record.)
        if (remote) sync_directory(_spool_dir);
    } else {
        // An interactive job's steps start now, from the submit host.
        UiLink<Step> *c;
        for (Step *st = job->getFirstStep(c); st != nullptr; st = job->getNextStep(c)) {
            LmStep *ls = dynamic_cast<LmStep *>(st);
            if (ls) ls->start_time = static_cast<int>(time(nullptr));
        }
    }
    // The bytes of the job's last write here: a later write of the same
    // bytes is left out. A job for another cluster is stored too before it
    // is answered (its files are on disk already): a restart sends it on.
    std::string stored;
    if (remote) job->clusterFileFlags |= LmJob::TO_BE_SENT;
    // The files that came in memory are put under their names once the
    // job is answered. By this thread when no other job is arriving (before
    // the job is sent on, so that the sender does not wait for this thread
    // meanwhile), whatever way this arrival ends: no other thread is woken
    // for them. Else by the queue's writer, which takes those of several
    // jobs at one wake-up and keeps the arriving threads from waiting for
    // each other in the spool directory. One the job's clean-up dropped is
    // not written; a reader that asks first writes it itself.
    struct WriteKeptFiles {
        JobQueue *queue = nullptr;
        std::vector<string> names;
        void now() {
            for (const string &name : names) queue->settleFile(name.chars());
            names.clear();
        }
        ~WriteKeptFiles() { now(); }
    } write_kept;
    std::vector<string> arrived_names;  // the files that came in memory
    {
        const bool spool = dprintf_flag_is_set(D_SPOOL);
        long long d0 = 0, f0 = 0;
        if (spool && jobQueue) {
            dprintfx(D_SPOOL, "(%s)Writing to job Q\n", "Store new job");
            d0 = jobQueue->dataSize();
            f0 = jobQueue->fileSize();
        }
        std::vector<string> kept_names;
        const bool alone = arrivalsInProgress() <= 1;
        for (QueueFile::SpoolFile &f : arrived.files) {
            if (f.written) continue;
            // The checksum the file is checked against before it is used
            // (the journal takes the same one).
            f.crc = cv_crc32(f.bytes.data(), f.bytes.size());
            f.crc_known = true;
            job->addSpoolSum(f.name.chars(), f.bytes.size(), f.crc);
            arrived_names.push_back(f.name);
            if (alone) {
                f.by_caller = true;
                kept_names.push_back(f.name);
            }
        }
        for (const ArrivedFiles::WrittenSum &w : arrived.written_sums)
            job->addSpoolSum(w.name.chars(), w.size, w.crc);
        rc = jobQueue ? jobQueue->store(job, std::move(arrived.files), arrived.sync_dir, &stored) : -1;
        if (rc >= 0 && jobQueue) {
            write_kept.queue = jobQueue;
            write_kept.names = std::move(kept_names);
        }
        if (spool && jobQueue) {
            long long d1 = jobQueue->dataSize(), f1 = jobQueue->fileSize();
            dprintfx(D_SPOOL,
                     "%s: %s updated in Job Queue -- Data size changed by +%lld(%lld), File size changed by "
                     "+%lld(%lld)\n",
                     fn, "Store new job", d1 - d0, d1, f1 - f0, f1);
        }
        arrived.files.clear();
        arrived.files.shrink_to_fit();
        if (rc < 0) {
            refused(rc);
            cleanup();
            release();
            reply(s, 0);
            return;
        }
    }
    UiLink<Step> *c;
    LmStep *first = dynamic_cast<LmStep *>(job->getFirstStep(c));
    // A job of this cluster holds its first step's lock from here on.
    ScheddStep *ss = nullptr;
    if (!remote) {
        ss = findStep(first, fn);
        if (!ss) {
            dprintfx(D_ALWAYS, "%s: Unable to find job step %s on Schedd BTree for recently added job %s.\n",
                     fn, first ? first->id().chars() : "", job->id().chars());
            cleanup();
            release();
            reply(s, 0);
            return;
        }
        ss->Lock(fn);
        dprintfx(D_RESERVATION, "AR: %s: step %s is locked.\n", fn, ss->stepId.chars());
    }
    auto unlock = [&] {
        if (!ss) return;
        ss->UnLock(fn);
        dprintfx(D_RESERVATION, "AR: %s: step %s is unlocked.\n", fn, ss->stepId.chars());
        ss->rel_stepRef(fn);
        ss = nullptr;
    };
    // The submitting command of a job for another cluster hears of every
    // later failure through its return data.
    auto tell_submitter = [&](int cmd, const string &text) {
        sendSubmitReturnData(job, 1, 1, cmd, -1, text);
    };
    // Whether this arrival changed the job since its record was written
    // (other changes write their own): else the record needs no new look.
    bool changed = false;
    if (!remote) {
        string text;
        changed = job->clusterInputFiles().size() > 0;
        if (job->copyLocalClusterInputFiles(nullptr, text) != 0) {
            dprintfx(D_ALWAYS, "(TESSEL)%s: %s\n", fn, text.chars());
            unlock();
            reply(s, 2);
            dprintfx(D_TESSEL, "(TESSEL)%s: Routing error message to request.\n", fn);
            s.encode();
            if (!s.route(text))
                dprintfx(D_ALWAYS, "(TESSEL)JOB_ARRIVED: Cannot route copyfile error message to request.\n");
            else
                s.endofrecord(true);
            cleanup();
            release();
            return;
        }
    }
    if (!reply(s, 1)) {
        unlock();
        cleanup();
        release();
        return;
    }
    write_kept.now();
    // The credentials: the owner's identity is the connection's, stored with
    // the job already; exported credentials come only with 34, in the
    // submitter's last record.
    if (code == 34) {
        int got = job->credential()->receiveExportedCreds(s);
        if (got != 0) changed = true;
        if (got < 0 && remote) {
            string text;
            text.sprintf("Unable to forward credentials for Job %s.\n", job->id().chars());
            dprintfx(D_ALWAYS, "%s", text.chars());
            tell_submitter(34, text);
            clearSpoolDirectory(job, 1);
            terminateJob(job, 0);
            release();
            return;
        }
        if (got > 0 && remote) {
            // The job leaves with them, also when it is sent after a restart.
            if (jobQueue) jobQueue->update(*job);
            dprintfx(D_SPOOL, "(%s)Spooled exported credentials\n", job->id().chars());
        } else if (got > 0) {
            // Nothing is answered after the credentials: their write is
            // durable with the next sync of the journal, not one of its own.
            if (!jobQueue || jobQueue->updateLater(*job, stored) < 0) {
                unlock();
                dprintfx(D_ALWAYS,
                         "JOB_ARRIVED: Cannot update job %s in JobQueue. No further processing will occur.\n",
                         job->id().chars());
                cleanup();
                release();
                return;
            }
            dprintfx(D_SPOOL, "(%s)Spooled exported credentials\n", job->id().chars());
        } else if (got < 0 && job->kind() == 1) {
            unlock();
            string text;
            text.sprintf("Error occured obtaining delegated DCE credentials for job %s[%s]. Job is not run.",
                         job->id().chars(), job->name().chars());
            dontRun(job, text);
            release();
            return;
        } else if (got < 0) {
            putJobOnUserHold(job);
        }
    }
    dprintfx(D_SPOOL, "(%s)Spooling credentials\n", job->id().chars());
    if (!remote && jobQueue && changed) jobQueue->updateLater(*job, stored);
    dprintfx(D_SPOOL, "(%s)Spooled credentials\n", job->id().chars());
    ScheddJob *sj = findJob(job->id());
    if (!sj) {
        string text;
        text.sprintf(
            "Unable to find recently arrived job %s[%s] in job tree. No further processing will occur.\n",
            job->id().chars(), job->name().chars());
        unlock();
        dprintfx(D_ALWAYS, "%s", text.chars());
        if (job->kind() == 1) {
            dontRun(job, text);
            release();
            return;
        }
        if (remote) tell_submitter(34, text);
        cleanup();
        release();
        return;
    }
    if (!remote && jobQueue) {
        // Every file that came in memory is under its name before the
        // central manager hears of the job. One that cannot be written
        // (a full spool) keeps its bytes in the journal and holds the job,
        // which never starts with other bytes: it is released once the
        // file is written.
        for (const string &name : arrived_names) {
            if (jobQueue->settleFile(name.chars())) continue;
            const int err = errno;
            string why;
            why.sprintf("cannot be written (%s)", strerror(err));
            holdForSpool(job, name.chars(), why);
            jobQueue->updateLater(*job, stored);
            break;
        }
    }
    if (!remote) {
        // A job whose first step asks for a reservation made with it goes
        // where reservation requests go.
        // Every other job joins the report of new jobs that waits to be
        // sent, if one does.
        if (first && (first->reservationId == "MAKERES" || first->requestedReservationId == "MAKERES"))
            queueNegotiator(new JobArrivedOutboundTransaction(job, sj));
        else
            JobArrivedOutboundTransaction::queueNewJob(this, job, sj);
        count_lock.p();
        stepCounters[C_SUBMITTED] += job->stepCount();
        count_lock.v();
    } else {
        sendLeavingJob(sj);
    }
    string id = job->id();
    int n = sj->rel_ref(nullptr);
    if (n > 0)
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n", fn, id.chars(), n);
    else
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", fn, id.chars(), n);
    unlock();
    release();
}

void LmDaemon::arrivalBegins(const string &id) {
    std::lock_guard<std::mutex> g(_arrivals_lock);
    _arriving.insert(id.chars());
}

size_t LmDaemon::arrivalsInProgress() {
    std::lock_guard<std::mutex> g(_arrivals_lock);
    return _arriving.size();
}

void LmDaemon::arrivalEnds(const string &id) {
    {
        std::lock_guard<std::mutex> g(_arrivals_lock);
        auto it = _arriving.find(id.chars());
        if (it != _arriving.end()) _arriving.erase(it);
    }
    _arrival_ended.notify_all();
}

bool LmDaemon::waitArrivalEnded(const string &id, int ms) {
    const int released = Thread::releaseControlForBlock();
    bool ended;
    {
        std::unique_lock<std::mutex> g(_arrivals_lock);
        ended = _arrival_ended.wait_for(g, std::chrono::milliseconds(ms),
                                        [&] { return _arriving.count(id.chars()) == 0; });
    }
    Thread::regainControlAfterBlock(released);
    return ended;
}

// ---- credential failures ------------------------------------------------------------

void LmDaemon::putJobOnUserHold(Job *job) {
    static const char *const fn = "void LmDaemon::putJobOnUserHold(Job*)";
    string line;
    line.sprintf(
        "%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job will be placed on User "
        "Hold.\n",
        fn, job->id().chars(), job->name().chars());
    dprintfx(D_ALWAYS, "%s", line.chars());
    const bool spool = dprintf_flag_is_set(D_SPOOL) && jobQueue;
    long long d0 = spool ? jobQueue->dataSize() : 0, f0 = spool ? jobQueue->fileSize() : 0;
    if (spool) dprintfx(D_SPOOL, "(%s)Writing to job Q\n", job->id().chars());
    const int64_t now = static_cast<int64_t>(time(nullptr));
    holdSteps(job, fn, [&](LmStep *ls) {
        ls->_flags |= 0x10;
        ls->stepVars()->_hold_type = 1;
        ls->setHoldTime(1, now);
        if (jobQueue) jobQueue->update(*ls);
    });
    if (!jobQueue || jobQueue->update(*job) < 0)
        dprintfx(D_ALWAYS,
                 "%s: Unable to update JobQueue with job %s[%s], for failure to obtain delegated DCE "
                 "credentials.\n",
                 fn, job->id().chars(), job->name().chars());
    if (spool) {
        long long d1 = jobQueue->dataSize(), f1 = jobQueue->fileSize();
        dprintfx(D_SPOOL,
                 "%s: %s updated in Job Queue -- Data size changed by +%lld(%lld), File size changed by "
                 "+%lld(%lld)\n",
                 fn, job->id().chars(), d1 - d0, d1, f1 - f0, f1);
    }
    // Administrators hear of the first such failure since the start, the
    // owner of every one.
    string to;
    if (++delegatedCredFailures == 1) to = adminRecipients();
    to += job->owner();
    string body;
    body.sprintf(
        "%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job will be placed on User "
        "Hold.\n",
        dprintf_command(), job->id().chars(), job->name().chars());
    LocalMailer m;
    m.initialize(to, "", "");
    m.append_line("%s", body.chars());
    m.send();
}

void LmDaemon::holdSteps(Job *job, const char *fn, const std::function<void(LmStep *)> &mark) {
    UiLink<Step> *c;
    for (Step *st = job->getFirstStep(c); st != nullptr; st = job->getNextStep(c)) {
        LmStep *ls = dynamic_cast<LmStep *>(st);
        if (!ls) continue;
        ScheddStep *ss = findStep(ls, fn);
        // The held counter follows the new hold (the step is filed again).
        if (ss) dequeueStep(ss);
        mark(ls);
        if (ss) {
            enqueueStep(ss);
            ss->rel_stepRef(fn);
        }
    }
}

void LmDaemon::dontRun(Job *job, const string &text) {
    static const char *const fn = "void LmDaemon::dontRun(Job*, string&)";
    dprintfx(D_ALWAYS, "%s: %s\n", fn, text.chars());
    UiLink<Step> *c;
    for (Step *st = job->getFirstStep(c); st != nullptr; st = job->getNextStep(c)) {
        LmStep *ls = dynamic_cast<LmStep *>(st);
        if (!ls) continue;
        ls->appendMessages(text);
        ls->start_time = 0;
        dprintfx(D_SCHEDD, "NOT_RUN: Forwarding NOTRUN to API.\n");
        if (ls->state() != Step::NOTRUN) {
            dprintfx(D_ALWAYS, "CV: Step %s: state change %s(old)->%s(cur)->%s(new)\n", ls->id().chars(),
                     Step::stateName(ls->_prev_state), Step::stateName(ls->_state),
                     Step::stateName(Step::NOTRUN));
            ls->_prev_state = ls->_state;
            ls->_state = Step::NOTRUN;
            ls->_state_change_time = static_cast<int64_t>(time(nullptr));
            ls->_state_copy = Step::NOTRUN;
        }
        ls->completionCode = 1002;
        ls->setExitCodeForDstgSteps();
        ScheddStep *ss = findStep(ls, fn);
        if (!ss) continue;
        ss->flags |= ScheddStep::NO_REPORT;
        tellAPI(ss);
        ss->rel_stepRef(fn);
    }
}
