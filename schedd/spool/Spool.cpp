// The queue files and the spool of the job queue daemon: creating the
// queue files, reading them back at start-up (stored jobs restored and
// examined, spool files of jobs not stored removed), a job's spool files,
// spool failure and recovery, and clearing one key of the job queue.
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "cvapi/base/CvError.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/mail/Mailer.h"
#include "cvapi/model/Status.h"
#include "cvapi/threads/Thread.h"
#include "cvapi/threads/Timer.h"
#include "cvapi/process/MachineQueue.h"
#include "schedd/core/Drain.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/LmJob.h"
#include "cvapi/model/Reservation.h"
#include "cvapi/queuefile/JobQueue.h"
#include "schedd/spool/Spool.h"
#include "schedd/store/ScheddStore.h"

namespace {

// The compression timer's view of one queue file.
struct QueueFigures : JobQueueTimer::QueueFigures {
    // Holds the queue by pointer without owning it: JobQueueTimer deletes these figures but not
    // the queue behind them, which must therefore stay alive while the timer can examine it.
    explicit QueueFigures(QueueFile *q) : q(q) {}
    const char *name() override { return q->path().chars(); }
    int efficiency() override { return q->efficiency(); }
    long long fileSize() override { return q->fileSize(); }
    long long dataSize() override { return q->dataSize(); }
    int compress() override { return q->compress(); }
    QueueFile *q;
};

// Opens or creates one queue file and stores it in the daemon's field. The result is null on
// success, else a new CvError for the caller. The daemon is passed along with the callback, which
// gets it back as its void pointer.
template <class Q>
CvError *create_queue(LmDaemon *d, const string &path, Q *&field, QueueFile::ErrorCallback cb, const char *fn,
                      const char *what) {
    try {
        field = new Q(path.chars(), O_RDWR | O_CREAT, 0660, cb, d);
    } catch (CvError *raised) {
        // Code that uses the queues tests these pointers for null, so a failed creation must leave
        // null here and not an earlier value.
        field = nullptr;
        return new CvError(D_ALWAYS, 1, raised, "%s: %s", fn, what);
    } catch (...) {
        field = nullptr;
        return new CvError(D_ALWAYS, 1, nullptr, "%s: %s", fn, what);
    }
    // Only a queue that was really created is registered, so the timer never meets a null queue.
    d->jobQueueTimer.addQueue(new QueueFigures(field));
    return nullptr;
}

// The job number of an exact spool file name ("job%06d.jcf",
// "job%06d.ickpt.%d", "job%06d.ckpt.%d", and "job%06d.ickpt.%d.tmp" or
// "job%06d.jcf.tmp" of a file being received or written), else -1;
// *partial tells the last kind.
long spool_name_number(const char *name, bool *partial = nullptr) {
    if (partial) *partial = false;
    if (strncmp(name, "job", 3) != 0) return -1;
    const char *p = name + 3;
    char *end = nullptr;
    errno = 0;
    long n = strtol(p, &end, 10);
    // Rejects a name without digits, a number that does not fit a positive int, and a name with no
    // dot after the number.
    if (end == p || errno != 0 || n < 0 || n > 0x7fffffff || *end != '.') return -1;
    char canon[32];
    // The number is printed again and compared with the name, since strtol also takes signs,
    // blanks and short forms. "job000012.jcf" gives 12 and "job1234567.jcf" gives 1234567, but
    // "job12.jcf" and "job+00012.jcf" give -1.
    snprintf(canon, sizeof canon, "%06ld", n);
    if (size_t(end - p) != strlen(canon) || strncmp(p, canon, size_t(end - p)) != 0) return -1;
    if (strcmp(end, ".jcf") == 0) return n;
    // A job command file the queue was writing (it writes "<name>.tmp"
    // and renames it).
    if (strcmp(end, ".jcf.tmp") == 0) {
        if (partial) *partial = true;
        return n;
    }
    const char *rest = nullptr;
    if (strncmp(end, ".ickpt.", 7) == 0)
        rest = end + 7;
    else if (strncmp(end, ".ckpt.", 6) == 0)
        rest = end + 6;
    if (!rest || !*rest) return -1;
    char *e2 = nullptr;
    long i = strtol(rest, &e2, 10);
    // Only the ".ickpt." form may end in ".tmp": rest is then seven characters after end, while
    // for ".ckpt." it is six. So "job000012.ickpt.0.tmp" is a partial file of job 12, and
    // "job000012.ckpt.0.tmp" gives -1.
    bool tmp = rest == end + 7 && strcmp(e2, ".tmp") == 0;
    if ((*e2 != '\0' && !tmp) || i < 0 || e2 - rest > 10) return -1;
    char ci[32];
    snprintf(ci, sizeof ci, "%ld", i);
    // The index must also be in its plain printed form: "01" is refused, and so is a name with no
    // digits before ".tmp", where nothing was parsed but i is 0.
    if (size_t(e2 - rest) != strlen(ci) || strncmp(ci, rest, size_t(e2 - rest)) != 0) return -1;
    if (partial) *partial = tmp;
    return n;
}

bool file_exists(const string &path) {
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // gone. Every failure of the call, not just a missing file, reads as absent.
    struct stat st;
    return lstat(path.chars(), &st) == 0;
}

}  // namespace

long cv_spool_name_number(const char *name, bool *partial) { return spool_name_number(name, partial); }

CvError *LmDaemon::createJobQueue() {
    // The path is set before the queue is created because setJobQueueSpoolError, registered in the
    // next call, reads it to name the file that failed.
    jobQueuePath = _spool_dir + "/job_queue";
    return create_queue(this, jobQueuePath, jobQueue, setJobQueueSpoolError, "LmDaemon::createJobQueue",
                        "Cannot create job queue.");
}

CvError *LmDaemon::createReservationQueue() {
    reservationQueuePath = _spool_dir + "/reservation_queue";
    return create_queue(this, reservationQueuePath, reservationQueue, setReservatiohQueueSpoolError,
                        "LmDaemon::createReservationQueue", "Cannot create reservation queue.");
}

CvError *LmDaemon::createFairShareQueue() {
    fairShareQueuePath = _spool_dir + "/fair_share_queue";
    return create_queue(this, fairShareQueuePath, fairShareQueue, setFairshareQueueSpoolError,
                        "LmDaemon::createFairShareQueue", "Cannot create Fair Share queue.");
}

// ---- reading back ---------------------------------------------------------------

int LmDaemon::res_compare(void *element, void *key) {
    // The tree holds its elements as Context pointers, so the void pointer must first go back to
    // exactly that type; only then can the dynamic cast find the Reservation. An element that is
    // not one compares as an empty id.
    Reservation *r = dynamic_cast<Reservation *>(static_cast<Context *>(element));
    return strcmpx(r ? r->id().chars() : "", static_cast<const string *>(key)->chars());
}

void LmDaemon::readReservationQueue() {
    static const char *const label = "void LmDaemon::readReservationQueue()";
    dprintfx(D_LOCKING, "RES: %s: Attempting to get globalScheddReservationTreeLock, value = %d\n", label,
             globalScheddReservationTreeLock.value());
    // Held over the whole scan, because reservationFromSpool searches and changes the tree without
    // taking the lock itself.
    globalScheddReservationTreeLock.p();
    dprintfx(D_LOCKING, "RES: %s: Got globalScheddReservationTreeLock lock, value = %d\n", label,
             globalScheddReservationTreeLock.value());
    dprintfx(D_RESERVATION, "RES: Calling LmDaemon::readReservationQueue\n");
    if (reservationQueue) {
        reservationQueue->scanContexts(reservationFromSpool);
        dprintfx(D_RESERVATION, "RES: %s: Reservation Queue scanned -- Data size = %lld, File size = %lld\n",
                 label, reservationQueue->dataSize(), reservationQueue->fileSize());
    }
    dprintfx(D_LOCKING, "RES: %s: Releasing globalScheddReservationTreeLock, value = %d\n", label,
             globalScheddReservationTreeLock.value());
    globalScheddReservationTreeLock.v();
}

// Takes ownership of the decoded object: it either goes into the tree with a reference of its own
// or is deleted. The daemon comes from the global pointer because the scan passes the callback
// nothing but the object.
int LmDaemon::reservationFromSpool(Context *r) {
    LmDaemon *d = theLmDaemon;
    Reservation *res = dynamic_cast<Reservation *>(r);
    string id = res ? res->id() : string();
    BT_Path path(&d->scheddReservationTree);
    BT_Path::Path p(0, 5);
    // An object that is not a reservation has an empty id here and is dropped. For a duplicate id
    // the one already in the tree stays. The search also fills the path p, which the insertion
    // below uses, so the two calls belong together.
    if (id.empty() || path.locate_value(p, &id) != nullptr) {
        delete r;
        return 0;
    }
    path.insert_element(p, r);
    r->get_ref("static int LmDaemon::reservationFromSpool(Reservation*)");
    dprintfx(D_RESERVATION | D_QUEUE,
             "RES: LmDaemon::reservationFromSpool: Reservation %s has been added to "
             "globalScheddReservationTreePath(size=%d).\n",
             id.chars(), d->scheddReservationTree.count());
    return 0;
}

// Only gathers the job, so that records are removed or rewritten after the scan has ended and not
// during it. The reference taken here is given back under the same label by readJobQueue, or by
// discardJobsWithoutSpool for a job it drops.
void LmDaemon::jobFromSpool(Job *job) {
    job->get_ref("static void LmDaemon::jobFromSpool(Job*)");
    theLmDaemon->spoolJobList.insert_last(job);
}

void LmDaemon::readJobQueue() {
    dprintfx(D_PERF, "Reading job queue\n");
    spoolJobList.destroy();
    if (jobQueue) jobQueue->scan(jobFromSpool);
    // The order of these steps matters. Jobs without their spool files leave the list first, so
    // that the removal of files after it treats their remaining files as nobody's. That removal
    // takes the list as the record of which jobs exist, so it must run before the loop below
    // empties the list.
    discardJobsWithoutSpool();
    if (removeJobFilesFromSpool() < 0)
        dprintfx(D_FULLDEBUG, "%s: Error during recovery processing of jcf and executable files.\n",
                 "void LmDaemon::readJobQueue()");
    while (Job *job = spoolJobList.delete_first()) {
        doScanQueueJob(job);
        job->rel_ref("static void LmDaemon::jobFromSpool(Job*)");
    }
    if (jobQueue && dprintf_flag_is_set(D_SPOOL))
        dprintfx(D_SPOOL, "%s: Job Queue scanned -- Data size = %lld, File size = %lld\n",
                 "void LmDaemon::readJobQueue()", jobQueue->dataSize(), jobQueue->fileSize());
    dprintfx(D_PERF, "Done reading job queue\n");
    // Steps are queued again only after every stored job has been through doScanQueueJob.
    requeueAllSteps();
    dprintfx(D_PERF, "Done requeuing all steps\n");
}

// Sorts the scanned jobs into those kept and those whose executable is gone for good. A file that
// merely cannot be written now does not count as missing: the job is kept on hold. Kept jobs go
// back to the list in their old order.
void LmDaemon::discardJobsWithoutSpool() {
    static const char *const fn = "void LmDaemon::discardJobsWithoutSpool()";
    UiList<Job> keep;
    while (Job *job = spoolJobList.delete_first()) {
        string missing;
        // A batch job of this cluster has every executable in the spool
        // (interactive jobs send none). One the journal still holds but
        // that cannot be written now (a full spool) holds the job until it
        // is written.
        LmJob *lj = dynamic_cast<LmJob *>(job);
        for (int i = 0; job->kind() != 1 && !job->clusterInfo() && i < job->executables().size(); ++i) {
            string path;
            path.sprintf("%s/job%06d.ickpt.%d", _spool_dir.chars(), job->number(), i);
            if (!spoolFileReady(path)) {
                string why;
                why.sprintf("cannot be written (%s)", strerror(errno));
                // Several files of one job may be unwritable, but the hold is set once, for the
                // first of them. The record is then stored with its flag, so that the next start
                // finds the job held as well.
                if (lj && !(lj->clusterFileFlags & LmJob::SPOOL_HELD)) {
                    holdForSpool(lj, strrchr(path.chars(), '/') + 1, why);
                    if (jobQueue) jobQueue->update(*lj);
                }
                setSpoolError(this, fn, jobQueuePath.chars());
                continue;
            }
            if (!file_exists(path)) {
                missing = path;
                break;
            }
        }
        if (missing.empty()) {
            keep.insert_last(job);
            continue;
        }
        dprintfx(D_ALWAYS, "%s: Job %s is stored without its spool file %s; the job is discarded.\n", fn,
                 job->id().chars(), missing.chars());
        // Only the record is removed here. The job's other spool files go in
        // removeJobFilesFromSpool, since its number is no longer in the list.
        if (jobQueue) jobQueue->remove(job->number());
        job->rel_ref("static void LmDaemon::jobFromSpool(Job*)");
    }
    spoolJobList.insert_last(keep);
}

// Removes spool files whose job number is not in spoolJobList, so the list must be complete when
// this runs. The result is -1 only when the directory could not be searched; a file that cannot be
// unlinked is logged and the rest are still handled.
int LmDaemon::removeJobFilesFromSpool() {
    static const char *const fn = "int LmDaemon::removeJobFilesFromSpool()";
    string pattern = _spool_dir + "/job*";
    glob_t g;
    memset(&g, 0, sizeof g);
    int rc = glob(pattern.chars(), 0, nullptr, &g);
    // No match is an ordinary result for an empty spool; the loop below then has nothing to do.
    if (rc != 0 && rc != GLOB_NOMATCH) {
        dprintfx(D_ALWAYS, "%s: glob system call failed. glob_rc=%d\n", fn, rc);
        globfree(&g);
        return -1;
    }
    if (g.gl_pathc == 0)
        dprintfx(D_TESSEL | D_FULLDEBUG, "%s: No job files were found in the %s directory.\n", fn,
                 _spool_dir.chars());
    std::set<long> stored;
    UiLink<Job> *c = nullptr;
    for (Job *j = spoolJobList.next(c); j != nullptr; j = spoolJobList.next(c)) stored.insert(j->number());
    for (size_t i = 0; i < g.gl_pathc; ++i) {
        const char *path = g.gl_pathv[i];
        const char *base = strrchr(path, '/');
        base = base ? base + 1 : path;
        // The queue's own two files match the pattern "job*" too and must never be treated as
        // files of a job.
        if (strcmp(base, "job_queue.dir") == 0 || strcmp(base, "job_queue.pag") == 0) continue;
        dprintfx(D_FULLDEBUG, "%s: Processing file %s \n", fn, base);
        bool partial = false;
        long n = spool_name_number(base, &partial);
        if (n < 0) continue;  // not a job's spool file: left alone
        // A file that was being received when the daemon stopped never
        // became the job's: it goes whatever its job.
        if (stored.count(n) && !partial) continue;
        dprintfx(D_FULLDEBUG, "%s: Found job file that isn't owned by a current job, removing file %s.\n", fn,
                 path);
        if (unlink(path) != 0) dprintfx(D_ALWAYS, "%s: Cannot remove %s: %s\n", fn, path, strerror(errno));
    }
    globfree(&g);
    return 0;
}

// Puts one stored job back into the daemon's store and then examines each of its steps:
// unprocessed machine status is handled, the state of a running step is verified, and leftovers of
// a finished step are cleared from its machines.
void LmDaemon::doScanQueueJob(Job *job) {
    static const char *const label = "void LmDaemon::doScanQueueJob(Job*)";
    LmJob *lj = dynamic_cast<LmJob *>(job);
    // A job stored while it waits to be sent to another cluster is not
    // this cluster's: its sending is queued again once the daemon serves.
    const bool leaving = lj && lj->clusterInfo() && (lj->clusterFileFlags & LmJob::TO_BE_SENT);
    // Set before the insertion, so that the job is not in the store without its mark.
    if (leaving) lj->leavingCluster = true;
    // Held for a spool file it could not write: released at a spool check
    // once the file is there (the journal wrote it again at the opening).
    if (lj && (lj->clusterFileFlags & LmJob::SPOOL_HELD)) {
        std::lock_guard<std::mutex> g(spoolHeldLock);
        // releaseSpoolHolds looks only at the ids in this set, which lives in memory, so it has to
        // be filled again from the stored flag at each start.
        spoolHeldJobs.insert(lj->id().chars());
    }
    if (insertJob(lj, 1) != 0) {
        dprintfx(D_SCHEDD, "doScanQueueJob: Job %s was not inserted; its steps are examined as stored.\n",
                 job->id().chars());
    } else {
        dprintfx(D_SCHEDD, "doScanQueueJob: Job %s of %s restored.\n", job->id().chars(),
                 job->owner().chars());
        // Only a job that really got into the store is remembered for sending.
        if (leaving) restoredLeavingJobs.push_back(lj->id());
    }
    UiLink<Step> *c;
    for (Step *st = job->getFirstStep(c); st != nullptr; st = job->getNextStep(c)) {
        if (st->dispatch_time() != 0) {
            time_t t = static_cast<time_t>(st->dispatch_time());
            char buf[64];
            struct tm tmv;
            strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", localtime_r(&t, &tmv));
            dprintfx(D_SCHEDD, "doScanQueue: Step %s was dispatched at %s.\n", st->id().chars(), buf);
        }
        // findStep hands over a reference, so each way out of this loop body after a successful
        // search has to release it.
        ScheddStep *s = findStep(st->id(), label);
        if (!s) continue;
        if (!s->step) {
            s->rel_stepRef("doScanQueueStep");
            continue;
        }
        int state = s->step->state();
        // startJobStatusCommand takes this same lock before it touches the step, and the threads
        // started below run against it.
        s->Lock(label);
        // Machines whose status was still to be processed when the daemon
        // stopped get it processed now, each in a thread of its own.
        StepMachineCursor mc;
        std::vector<string> machines;
        for (CvMachine *m = s->step->getFirstMachine(mc); m != nullptr; m = s->step->getNextMachine(mc)) {
            machines.push_back(m->name());
            if (!Step::statusAt(mc)->unprocessed()) continue;
            // The new thread needs a reference of its own, taken before it starts, because this
            // function may release its own first. The thread gives it back when done; if it cannot
            // be started, it is given back below together with the argument.
            s->get_stepRef("doScanQueueJob");
            // The machine's name is copied, so the thread does not depend on the machine object
            // staying in the step's list.
            auto *arg = new std::pair<ScheddStep *, string>(s, m->name());
            int rc =
                Thread::start(Thread::default_attrs, startJobStatusCommand, arg, 0, "startJobStatusCommand");
            if (rc >= 0) {
                dprintfx(D_SCHEDD,
                         "doScanQueueJob: Thread TI-%d successfully started to perform jobStatusCommand.\n",
                         rc);
            } else {
                dprintfx(D_ALWAYS,
                         "doScanQueueJob: Cannot start thread to update status for step %s.  rc = %d\n",
                         s->stepId.chars(), rc);
                delete arg;
                s->rel_stepRef("doScanQueueJob");
            }
        }
        dprintfx(D_ALWAYS, "doScanQueueJob: Step %s is marked %s.\n", s->stepId.chars(),
                 Step::stateName(state));
        if (verifiedState(state)) {
            // What this check reports waits until the negotiator, told of
            // the restart once the queue is read, has taken the jobs in
            // again: a step whose start was lost here, rejected on that
            // account, is not taken for its machine's refusal.
            holdReportsUntilResynchronised();
            verifyJobStatus(s);
        } else if ((state == Step::COMPLETED || state == Step::REMOVED) && !machines.empty()) {
            // The step's files on its execution machines go: one order down
            // each cluster's machines for a scale-across step, one down all
            // of them otherwise.
            std::vector<std::vector<string>> groups;
            getStartdNodes(s, groups);
            for (const std::vector<string> &g : groups)
                if (!g.empty()) sendHierJobCmd(s->stepId, 17, g, static_cast<long>(s->step->dispatch_time()));
        }
        s->UnLock(label);
        s->rel_stepRef("doScanQueueStep");
    }
}

// Body of the threads doScanQueueJob starts. It owns the argument pair and one step reference, and
// frees both.
void LmDaemon::startJobStatusCommand(void *arg) {
    static const char *const label = "static void LmDaemon::startJobStatusCommand(void*, void*)";
    auto *p = static_cast<std::pair<ScheddStep *, string> *>(arg);
    ScheddStep *s = p->first;
    s->Lock(label);
    if (theLmDaemon) theLmDaemon->jobStatusCommand(p->second, s);
    s->UnLock(label);
    // Released after the unlock, since the reference is what keeps the step, and the lock in it,
    // alive.
    s->rel_stepRef("startJobStatusCommand");
    delete p;
}

namespace {

// The base name of a path in the spool directory `dir`, else nullptr.
const char *spool_base(const string &dir, const string &path) {
    // The character after the directory must be a slash, so a mere common beginning is not enough:
    // with "/spool", the path "/spool/job000001.jcf" gives "job000001.jcf", but
    // "/spool2/job000001.jcf" gives null. Reading at n stays inside the string because the first n
    // characters matched.
    const size_t n = static_cast<size_t>(dir.length());
    if (strncmp(path.chars(), dir.chars(), n) != 0 || path.chars()[n] != '/') return nullptr;
    return path.chars() + n + 1;
}

}  // namespace

// Asks the job queue to settle a file it may still have to write. Zero means that it cannot be
// written now. One does not prove that the file exists: a path outside the spool, or a daemon
// without a job queue, also gives one, so callers check existence separately.
int LmDaemon::spoolFileReady(const string &path) {
    const char *base = spool_base(_spool_dir, path);
    return base && jobQueue ? jobQueue->settleFile(base) : 1;
}

bool LmDaemon::spoolFileGoes(const string &path) {
    const char *base = spool_base(_spool_dir, path);
    // Done in a statement of its own, before the test for the file: after a true file_exists, a
    // single "or" expression would skip forgetFile, and the queue would still hold a file that is
    // about to be removed.
    const bool waiting = base && jobQueue && jobQueue->forgetFile(base);
    return file_exists(path) || waiting;
}

// Removes the job's files from the spool. With removeAll zero and a first step that has a
// reservation, only checkpoint files go; otherwise executables and the job command file go as
// well. Steps are matched to files by their position in the job.
void LmDaemon::clearSpoolDirectory(Job *job, int removeAll) {
    static const char *const label = "void LmDaemon::clearSpoolDirectory(Job*, int)";
    if (!job) return;
    string path;
    int i = 0;
    UiLink<Step> *c;
    // A job that stays for its reservation's next occurrence keeps its
    // executables and job command file: only the checkpoint files go.
    LmStep *first = dynamic_cast<LmStep *>(job->getFirstStep(c));
    if (!removeAll && first != nullptr && !first->reservationId.empty()) {
        for (Step *st = job->getFirstStep(c); st != nullptr; st = job->getNextStep(c), ++i) {
            ScheddStep *s = findStep(st->id(), label);
            // The loop header still advances i here, so the steps that follow keep their own file
            // numbers.
            if (!s) continue;
            path.sprintf("%s/job%06d.ckpt.%d", _spool_dir.chars(), job->number(), i);
            if (file_exists(path)) {
                dprintfx(D_ALWAYS, "CLEAR_SPOOL: Step %s.%d removing checkpoint file %s.\n",
                         job->id().chars(), i, path.chars());
                unlink(path.chars());
            }
            s->rel_stepRef(label);
        }
        return;
    }
    for (Step *st = job->getFirstStep(c); st != nullptr; st = job->getNextStep(c), ++i) {
        ScheddStep *s = findStep(st->id(), label);
        if (!s) continue;  // not in the store: its files stay
        // The step's executable lock is held while its checkpoint and executable are removed, so
        // whoever takes the same lock to use them does not lose them halfway.
        Semaphore *xl = s->step ? &s->step->executable_lock() : nullptr;
        if (xl) {
            dprintfx(D_LOCKING, "%s: Attempting to get executable lock, value = %d\n", label, xl->value());
            xl->p();
            dprintfx(D_LOCKING, "%s: Got executable lock, value = %d\n", label, xl->value());
        }
        path.sprintf("%s/job%06d.ckpt.%d", _spool_dir.chars(), job->number(), i);
        if (file_exists(path)) {
            dprintfx(D_ALWAYS, "CLEAR_SPOOL: Step %s.%d removing checkpoint file %s.\n", job->id().chars(), i,
                     path.chars());
            unlink(path.chars());
        }
        path.sprintf("%s/job%06d.ickpt.%d", _spool_dir.chars(), job->number(), i);
        if (spoolFileGoes(path)) {
            dprintfx(D_FULLDEBUG, "CLEAR_SPOOL: Step %s.%d removing executable %s.\n", job->id().chars(), i,
                     path.chars());
            // The file may exist only as one the queue was waiting to write; unlink then fails and
            // its result is ignored.
            unlink(path.chars());
        }
        if (xl) {
            dprintfx(D_LOCKING, "%s: Releasing executable lock, value = %d\n", label, xl->value());
            xl->v();
        }
        s->rel_stepRef(label);
    }
    // Executables are numbered by the job's executable list, which may be
    // longer than its list of steps.
    for (int x = i; x < job->executables().size(); ++x) {
        path.sprintf("%s/job%06d.ickpt.%d", _spool_dir.chars(), job->number(), x);
        if (spoolFileGoes(path)) {
            dprintfx(D_FULLDEBUG, "CLEAR_SPOOL: Job %s removing executable %s.\n", job->id().chars(),
                     path.chars());
            unlink(path.chars());
        }
    }
    path.sprintf("%s/job%06d.jcf", _spool_dir.chars(), job->number());
    if (spoolFileGoes(path)) {
        dprintfx(D_FULLDEBUG, "CLEAR_SPOOL: Job %s removing user's JCF %s.\n", job->id().chars(),
                 path.chars());
        unlink(path.chars());
    }
}

// ---- spool failure and recovery ------------------------------------------------

void LmDaemon::setJobQueueSpoolError(void *d, const char *function) {
    // The pointer is the daemon that create_queue passed with this callback, so the cast must name
    // the same type. The two callbacks after this one differ only in the path they report.
    LmDaemon *self = static_cast<LmDaemon *>(d);
    setSpoolError(self, function, self->jobQueuePath.chars());
}

void LmDaemon::setReservatiohQueueSpoolError(void *d, const char *function) {
    LmDaemon *self = static_cast<LmDaemon *>(d);
    setSpoolError(self, function, self->reservationQueuePath.chars());
}

void LmDaemon::setFairshareQueueSpoolError(void *d, const char *function) {
    LmDaemon *self = static_cast<LmDaemon *>(d);
    setSpoolError(self, function, self->fairShareQueuePath.chars());
}

// Reacts to a failed access to a queue or spool file by marking the spool as failed, mailing the
// administrators and queueing a drain of this daemon. It may be called repeatedly, but only the
// first call of a failure gets past the flag; checkSpool clears the flag on recovery.
void LmDaemon::setSpoolError(LmDaemon *d, const char *function, const char *file) {
    dprintfx(D_ALWAYS,
             "DrainSchedd: spool access function %s failed, the spool filesytem %s is not available now.\n",
             function, file);
    // A daemon already drained or draining leaves the flag as it is, so this call leads to no mail
    // and no second drain.
    if (d->drainState == LmDaemon::DRAIN_DRAINED || d->drainState == LmDaemon::DRAIN_DRAINING) {
        dprintfx(D_FULLDEBUG, "DrainSchedd: This Corv_schedd has been drained already.\n");
        return;
    }
    CV_WRITE_LOCK(d->spoolErrorLock, "spoolErrorLock");
    // The flag is tested and set under one write lock, so when several threads fail together just
    // one of them sends mail and queues the drain.
    bool first = !d->spoolError;
    if (first) {
        d->spoolError = true;
        d->spoolErrorPath = file;
    }
    CV_UNLOCK(d->spoolErrorLock, "spoolErrorLock");
    if (!first) {
        dprintfx(D_FULLDEBUG, "DrainSchedd: This Corv_schedd is being drained now.\n");
        return;
    }
    {
        std::lock_guard<std::mutex> g(d->spoolMailLock);
        // Kept apart from spoolErrorPath because recovery clears that one before its mail goes
        // out, and the mail still has to name the file. The block ends before mailSpoolState,
        // which locks the same mutex; a std::mutex cannot be taken twice by one thread.
        d->spoolMailPath = file;
        d->spoolMailFunction = function;
    }
    mailSpoolState(d);
    // The daemon drains itself until its queue files can be used again.
    dprintfx(D_ALWAYS, "DrainSchedd: This CorV_schedd will be drained now.\n");
    d->localQueue()->enQueue(new DrainLocalScheddCommand());
}

// Builds and sends the failure mail. The host falls back to "localhost" when there are no local
// settings.
void LmDaemon::sendSpoolFailureMail(const char *file, const char *function) {
    static const char *const fn = "static void LmDaemon::sendSpoolFailureMail(const char*, const char*)";
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    string host = ls ? ls->host_name() : string("localhost");
    dprintfx(D_ALWAYS, "%s: Send Corvane Problem email to Corvane admin.\n", fn);
    LocalMailer m;
    string subject;
    dprintfToBuf(subject, D_ALWAYS | D_NOHEADER | D_NLS, 20, 32, "Corvane Problem\n");
    m.initialize(adminRecipients(), "", subject);
    string line;
    // Splits the path for the message: "/spool/job_queue" gives the file "job_queue" and the
    // directory "/spool". A path without a slash loses only this paragraph; the general one below
    // is still sent.
    const char *slash = strrchr(file, '/');
    if (slash) {
        string dir(file, static_cast<size_t>(slash - file));
        dprintfToBuf(line, D_ALWAYS | D_NOHEADER | D_NLS, 29, 54,
                     "%1$s: 2539-780 An error occurred in the function %2$s on %3$s while attempting to read "
                     "or update "
                     "the file %4$s in the spool directory %5$s.\n",
                     dprintf_command(), function, host.chars(), slash + 1, dir.chars());
        dprintfx(D_ALWAYS, "%s", line.chars());
        m.append_text(line.chars());
    } else {
        dprintfx(D_ALWAYS, "DrainSchedd: JobQueue path %s is invalid, Ignored.\n", file);
    }
    dprintfToBuf(
        line, D_ALWAYS | D_NOHEADER | D_NLS, 20, 50,
        "Cannot access the Corvane spool file system, %1$s, on machine %2$s. The Corv_schedd daemon will be "
        "drained on the machine.\n\n",
        file, host.chars());
    dprintfx(D_ALWAYS, "%s", line.chars());
    m.append_text(line.chars());
    m.send();
}

// Counterpart of the failure mail. It gets the path kept in spoolMailPath, so both mails of one
// failure name the same file.
void LmDaemon::sendSpoolRecoveryMail(const char *file) {
    static const char *const fn = "static void LmDaemon::sendSpoolRecoveryMail(const char*)";
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    string host = ls ? ls->host_name() : string("localhost");
    dprintfx(D_ALWAYS, "%s: Send Corvane Recovery email to Corvane admin.\n", fn);
    LocalMailer m;
    string subject;
    dprintfToBuf(subject, D_ALWAYS | D_NOHEADER | D_NLS, 20, 49, "Corvane Recovery\n");
    m.initialize(adminRecipients(), "", subject);
    string line;
    dprintfToBuf(
        line, D_ALWAYS | D_NOHEADER | D_NLS, 20, 51,
        "The Corvane spool file system, %1$s, on machine %2$s can be accessed again. This Corv_schedd daemon "
        "will be resumed.\n\n",
        file, host.chars());
    dprintfx(D_ALWAYS, "%s", line.chars());
    m.append_text(line.chars());
    m.send();
}

// Sends a mail when the spool's state differs from the one last mailed, and not more often than
// the interval allows. The mutex is held while sending, so two threads cannot both mail the same
// change.
void LmDaemon::mailSpoolState(LmDaemon *d) {
    std::lock_guard<std::mutex> g(d->spoolMailLock);
    const bool failed = d->spoolError;
    // A change that is undone while its mail waits is never mailed. Suppose the failure was
    // mailed, the spool recovers within the interval and then fails again: the state equals the
    // mailed one, and nothing goes out.
    if (failed == d->spoolMailedFailure) return;
    const time_t now = time(nullptr);
    long interval = SPOOL_MAIL_INTERVAL / Timer::test_divisor();
    // The test divisor can bring the quotient down to zero, which would switch the limit off, so
    // at least one second remains.
    if (interval < 1) interval = 1;
    // A time of zero means that no mail has gone yet, so the first one never waits.
    if (d->spoolMailTime != 0 && now - d->spoolMailTime < interval) {
        dprintfx(D_FULLDEBUG,
                 "CheckSpool: the mail that the spool is %s waits: the last spool mail went %ld s ago.\n",
                 failed ? "unusable" : "usable again", static_cast<long>(now - d->spoolMailTime));
        return;
    }
    if (failed)
        sendSpoolFailureMail(d->spoolMailPath.chars(), d->spoolMailFunction.chars());
    else
        sendSpoolRecoveryMail(d->spoolMailPath.chars());
    // Recorded only once the mail was handed over; a mail held back above leaves both fields
    // alone, so the next check tries again.
    d->spoolMailedFailure = failed;
    d->spoolMailTime = now;
}

// Looks whether a failed spool works again and, if so, resumes the daemon. Without a failure it
// only sends a waiting mail and looks at the jobs held for spool files.
void LmDaemon::checkSpool(LmDaemon *d) {
    dprintfx(D_FULLDEBUG, "%s: check spool for LmDaemon %p.\n", "static void LmDaemon::checkSpool(LmDaemon*)",
             static_cast<void *>(d));
    // A mail that waited for its interval goes now.
    mailSpoolState(d);
    if (!d->spoolError) {
        dprintfx(D_FULLDEBUG, "CheckSpool: this schedd doesn't hit spool failure problem, Ignored.\n");
        d->releaseSpoolHolds();
        return;
    }
    dprintfx(D_FULLDEBUG,
             "CheckSpool: The schedd hit spool failure issue, check if spool can be recovered.\n");
    // One queue still in error is enough to leave everything as it is until the next check. Queues
    // that were never created are passed over.
    if ((d->jobQueue && d->jobQueue->error()) || (d->reservationQueue && d->reservationQueue->error()) ||
        (d->fairShareQueue && d->fairShareQueue->error()))
        return;
    // Every queue wrote again (error() writes before it says so).
    dprintfx(D_ALWAYS, "ResumeSchedd: the spool file system has been recovered now.\n");
    CV_WRITE_LOCK(d->spoolErrorLock, "spoolErrorLock");
    d->spoolErrorPath = "";
    d->spoolError = false;
    CV_UNLOCK(d->spoolErrorLock, "spoolErrorLock");
    // Has to follow the clearing of the flag, since the mail sent depends on its value.
    mailSpoolState(d);
    // The daemon's own drain may still wait in the local queue: the resume
    // goes behind it and decides when it runs.
    d->localQueue()->enQueue(new ResumeLocalScheddCommand());
    // Comes last because releasing a job writes its record, which needs a job queue that works
    // again.
    d->releaseSpoolHolds();
}

// ---- spool holds and checks -------------------------------------------------------

void LmDaemon::holdForSpool(LmJob *job, const char *name, const string &why) {
    static const char *const fn = "void LmDaemon::holdForSpool(LmJob*, const char*, const string&)";
    if (!job) return;
    dprintfx(
        D_ALWAYS,
        "SPOOL_HOLD: Job %s is put on system hold: its spool file %s/%s %s. It is released once the file "
        "is written.\n",
        job->id().chars(), _spool_dir.chars(), name, why.chars());
    job->clusterFileFlags |= LmJob::SPOOL_HELD;
    {
        std::lock_guard<std::mutex> g(spoolHeldLock);
        spoolHeldJobs.insert(job->id().chars());
    }
    // The steps go to the central manager held, with the reason cvq -s
    // gives.
    const int64_t now = static_cast<int64_t>(time(nullptr));
    // The time is taken once, so the steps held by this call share one hold time.
    holdSteps(job, fn, [&](LmStep *ls) {
        ls->_flags |= 0x8 | LmStep::SPOOL_HOLD;
        ls->setHoldTime(2, now);
    });
}

// Releases the jobs whose spool files are all written and present. Jobs with a file still
// outstanding stay in the set for the next check.
void LmDaemon::releaseSpoolHolds() {
    static const char *const fn = "void LmDaemon::releaseSpoolHolds()";
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> g(spoolHeldLock);
        // The ids are copied so that the mutex is not held while files are written and jobs
        // updated; holdForSpool needs it too.
        ids.assign(spoolHeldJobs.begin(), spoolHeldJobs.end());
    }
    for (const std::string &id : ids) {
        ScheddJob *sj = findJob(string(id.c_str()));
        LmJob *job = sj ? sj->job : nullptr;
        bool whole = job != nullptr;
        // Without a job the list is empty. The loop does not stop at the first file that fails, so
        // the queue gets to settle each of them in this pass. A job with no recorded files counts
        // as whole.
        for (const string &name : job ? job->spoolSumNames() : std::vector<string>()) {
            const string path = _spool_dir + "/" + name;
            if (!spoolFileReady(path) || !file_exists(path)) whole = false;
        }
        if (whole) {
            dprintfx(
                D_ALWAYS,
                "SPOOL_HOLD: The spool files of job %s are written: it is released from its system hold.\n",
                id.c_str());
            // The flag is cleared before the record is stored, otherwise the next start would hold
            // the job again. It is widened to 64 bits before being inverted, so that the mask
            // keeps the other bits.
            job->clusterFileFlags &= ~int64_t(LmJob::SPOOL_HELD);
            if (jobQueue) jobQueue->update(*job);
            holdJob(job->id(), 3);
        }
        // An id whose job is no longer found is dropped too, or it would be looked up at every
        // check.
        if (whole || !job) {
            std::lock_guard<std::mutex> g(spoolHeldLock);
            spoolHeldJobs.erase(id);
        }
        // Given back last, since job points into what this reference keeps.
        if (sj) schedd_release_job(sj, fn);
    }
}

namespace {

// The size and cv_crc32 of a file read whole: true when it could be read.
bool sum_file(const string &path, uint64_t &size, uint32_t &crc) {
    // O_NOFOLLOW makes the open fail when the name is a symbolic link, so only a file lying in the
    // spool itself is summed. In that case size and crc stay untouched.
    int fd = open(path.chars(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<unsigned char> buf(1 << 20);
    size = 0;
    crc = 0;
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        // A read interrupted by a signal is repeated. Any other error ends the loop with a false
        // result, and size and crc then cover only the part read.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        // Each block's sum starts from the one before it, so the result covers the whole file
        // however the reads divide it.
        crc = cv_crc32(buf.data(), size_t(n), crc);
        size += uint64_t(n);
    }
    close(fd);
    return ok;
}

}  // namespace

// Compares a spool file with the size and checksum recorded for it and, on a difference, tries to
// have it written again from the journal. One means that the file matches, was restored, or has
// nothing recorded to compare with; zero means that it is damaged and why says how.
int LmDaemon::checkSpoolFile(LmJob *job, const string &path, string &why) {
    const char *base = spool_base(_spool_dir, path);
    uint64_t size = 0, have_size = 0;
    uint32_t crc = 0, have_crc = 0;
    if (!job || !base || !job->spoolSum(base, size, crc)) return 1;
    const bool read = sum_file(path, have_size, have_crc);
    if (read && have_size == size && have_crc == crc) return 1;
    // Described now, because the check after the restore overwrites the measured size and
    // checksum, and the reason given below is about the first reading.
    string found;
    if (read)
        found.sprintf("%llu bytes, checksum %08x", static_cast<unsigned long long>(have_size), have_crc);
    else
        found.sprintf("unreadable: %s", strerror(errno));
    dprintfx(D_ALWAYS,
             "SPOOL_CHECK: The spool file %s of job %s does not hold the bytes it arrived with (%llu bytes, "
             "checksum %08x; found %s).\n",
             path.chars(), job->id().chars(), static_cast<unsigned long long>(size), crc, found.chars());
    // The restored file is read back and compared as well, so a restore that reports success but
    // leaves other bytes still counts as failed.
    if (jobQueue && jobQueue->restoreFile(base, size, crc) && sum_file(path, have_size, have_crc) &&
        have_size == size && have_crc == crc) {
        dprintfx(D_ALWAYS, "SPOOL_CHECK: The spool file %s is written again from the journal.\n",
                 path.chars());
        return 1;
    }
    why.sprintf(
        "does not hold the bytes it arrived with (%llu bytes, checksum %08x; found %s), and the journal "
        "no longer has them",
        static_cast<unsigned long long>(size), crc, found.chars());
    return 0;
}

void LmDaemon::clearJobQueueKey(int key) {
    // Keys below one name no record and are ignored, as is the call when the daemon has no job
    // queue.
    if (key > 0 && jobQueue) jobQueue->clearJobQueueKey(key);
}
