// The task set-up of the job manager: limits, groups, umask, identity,
// working directory and standard I/O in the child, and the privilege check's
// outcome (see JobMgr.h).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cvapi/base/Printer.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/config/CvStanza.h"
#include "cvapi/model/Job.h"
#include "cvapi/process/CvUser.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/threads/Thread.h"
#include "starter/StarterProcess.h"
#include "starter/jobmgr/StatusMgr.h"
#include "starter/Starter.h"
#include "starter/jobmgr/JobMgr.h"

extern "C" {
int mkcrid(void *);
int restart_wait(void *, int, int);
}

namespace {

// Runs parallel to kResources: index i names the same limit in both tables. The loops in initTask
// count to 11, so an entry added to one table has to be added to the other and to those bounds and
// arrays.
const char *const kResourceNames[] = {"CPU",   "FSIZE",  "DATA",    "STACK", "CORE", "RSS",
                                      "NPROC", "NOFILE", "MEMLOCK", "AS",    "LOCKS"};
// The position in this table matters as well as the content: setProcessLimits picks entries by
// index through its order list.
const int kResources[] = {RLIMIT_CPU,   RLIMIT_FSIZE,  RLIMIT_DATA,    RLIMIT_STACK, RLIMIT_CORE, RLIMIT_RSS,
                          RLIMIT_NPROC, RLIMIT_NOFILE, RLIMIT_MEMLOCK, RLIMIT_AS,    RLIMIT_LOCKS};

const char *program() { return dprintf_command(); }

// Used for message text only; without a loaded configuration or local settings the name is simply
// empty.
string machine_name() {
    const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
    return ls ? ls->host_name() : string();
}

// Prefers the child's own socket path and falls back to the starter's unix socket when that is
// empty. Every startupFailure call in these set-up methods passes the result along.
string child_path() {
    Starter *s = Starter::theStarter;
    if (!s) return string();
    return s->childSocketPath().empty() ? s->unixSocketPath() : s->childSocketPath();
}

}  // namespace

// Takes the job's first step only, and null without a job. Callers rely on dynamic_cast turning
// that null into a null JobStep.
Step *JobMgr::step() {
    UiLink<Step> *c = nullptr;
    return _job ? _job->getFirstStep(c) : nullptr;
}

// Reads up to nine characters as RWX triples for user, group and other. A letter in its own place
// sets the mask bit, so it takes that right away: "----W-RWX" gives 020 + 07 = 027. Any other
// character leaves the bit clear, a short text leaves the remaining bits clear, and null gives 0.
mode_t JobMgr::umaskFromText(const char *text) {
    static const mode_t bits[9] = {0400, 0200, 0100, 040, 020, 010, 04, 02, 01};
    static const char want[3] = {'R', 'W', 'X'};
    mode_t mask = 0;
    for (int i = 0; text && i < 9 && text[i]; ++i)
        if (text[i] == want[i % 3]) mask |= bits[i];
    return mask;
}

// No text at all means 022, which is not the same as a text without letters: "---------" gives 0
// and masks nothing.
mode_t JobMgr::stepUmask(const string &text) { return text.empty() ? 022 : umaskFromText(text.chars()); }

void JobMgr::setUmask() {
    Step *s = step();
    umask(stepUmask(s ? s->umaskText() : string()));
}

void JobMgr::setLimit(ProcessLimit &limit) {
    string detail;
    if (limit.set(Starter::step_id, program(), detail) != 0) {
        string msg;
        msg.sprintf("%s: Unable to set %s limit for user.\n", program(), limit.label().chars());
        startupFailure((msg + detail).chars(), child_path().chars());
    }
}

// Runs while the child can still be root. It first lifts every limit in the table, then applies
// the step's own values, then sets the nice value; the step's limits must come last or the lifting
// would undo them.
void JobMgr::setProcessLimits(StepVars &sv) {
    int nice_inc = 0;
    if (CvConfigTree::is_configured()) {
        if (CvStanza *st = CvConfigTree::get_stanza(sv._step_class.chars(), CV_CLASS_STANZA)) {
            // Read while the stanza is held, then the reference is given back. Without a
            // configuration or a stanza for the class, the increment stays 0.
            nice_inc = st->get_int(KW_NICE);
            st->rel_ref("JobMgr");
        }
    }
    // Raising a hard limit or lowering a nice value takes root's rights, so both the real and the
    // effective id become root first.
    if (geteuid() != 0 && setreuid(0, 0) != 0) {
    }
    // Indexes into kResources, each of the 11 exactly once: CPU, CORE, AS, DATA, FSIZE, LOCKS,
    // MEMLOCK, NOFILE, NPROC, RSS, STACK.
    const int order[] = {0, 4, 9, 2, 1, 10, 8, 7, 6, 5, 3};
    // Lifted so that limits inherited from the starter do not cap what the step asks for.
    for (int i : order) cv_linux_setrlimit64(kResources[i], CV_RLIM_INFINITY, CV_RLIM_INFINITY);
    ProcessLimit *limits[] = {&sv._cpu_limit.get(),      &sv._core_limit.get(),  &sv._data_limit.get(),
                              &sv._nproc_limit.get(),    &sv._locks_limit.get(), &sv._sigpending_limit.get(),
                              &sv._msgqueue_limit.get(), &sv._nice_limit.get(),  &sv._file_limit.get(),
                              &sv._rss_limit.get(),      &sv._stack_limit.get(), &sv._as_limit.get(),
                              &sv._memlock_limit.get(),  &sv._nofile_limit.get()};
    for (ProcessLimit *l : limits) setLimit(*l);
    // The starter's own raised priority stays with the starter: the task
    // begins at the normal priority (the child of a raised thread has it
    // already; this holds it whatever made the child) and the class's nice
    // value counts from there.
    if (Thread::daemon_nice() != 0 && setpriority(PRIO_PROCESS, 0, 0) != 0)
        dprintfx(D_ALWAYS, "%s: Unable to reset the priority of the task : errno=%d\n",
                 Starter::step_id.chars(), errno);
    dprintfx(D_FULLDEBUG, "%s: Incrementing nice value by %d\n", Starter::step_id.chars(), nice_inc);
    // nice() returns the new nice value, and -1 is a valid one: an increment of -1 from 0 returns
    // -1 on success. Only errno, cleared beforehand, tells that from a failure.
    errno = 0;
    if (nice(nice_inc) == -1 && errno != 0)
        dprintfx(D_ALWAYS, "%s: Unable to nice(%d) : errno=%d\n", Starter::step_id.chars(), nice_inc, errno);
}

// The order is the point here: process group, limits, groups and umask come first, then the switch
// to the user, because limits and groups need the rights that the switch gives up. What follows
// the switch runs as the user: the directory test and a second look at the limits.
void JobMgr::initTask() {
    static const char *const fn = "virtual void JobMgr::initTask()";
    Step *s = step();
    JobStep *js = dynamic_cast<JobStep *>(s);
    Credential *cred = _job ? _job->credential() : nullptr;
    // Makes the child the leader of a process group of its own, apart from the starter's.
    setpgid(0, getpid());
    if (js) setProcessLimits(*js->stepVars());
    string detail;
    // A missing credential takes the same failure path as a refused setGroups, but with an empty
    // detail text, as there is no object to ask for one.
    int rc = cred ? cred->setGroups() : Credential::CRED_NO_USER;
    if (rc != 0) {
        if (cred) cred->errorMsg(rc, program(), detail);
        startupFailure(detail.chars(), child_path().chars());
    }
    setUmask();
    // A snapshot of the limits in force before the switch of identity. The last loop uses it as a
    // ceiling for the limits found afterwards.
    int64_t soft[11], hard[11];
    bool recorded = true;
    for (int i = 0; i < 11 && recorded; ++i) {
        if (cv_linux_getrlimit64(kResources[i], &soft[i], &hard[i]) != 0) {
            dprintfx(D_ALWAYS, "%s: getrlimit64() failed for resource number = %d; errno=%d\n",
                     Starter::step_id.chars(), i, errno);
            recorded = false;
            break;
        }
        dprintfx(D_JOB,
                 "%s: Process %s (%d) limit returned by getrlimit64 are %lld (soft) and %lld (hard).\n", fn,
                 kResourceNames[i], i, static_cast<long long>(soft[i]), static_cast<long long>(hard[i]));
    }
    // Has to follow setProcessLimits and setGroups, which depend on the rights held before this
    // call.
    rc = cred->setProcessCredentials(448);
    if (rc != 0) {
        cred->errorMsg(rc, program(), detail);
        string msg;
        msg.sprintf("%s: Unable to set uid for user.\n", program());
        startupFailure((msg + detail).chars(), child_path().chars());
    }
    // Without a full snapshot there is no ceiling to compare with, so the method ends here, with
    // the identity already switched.
    if (!recorded) return;
    string iwd = js ? js->stepVars()->_iwd : string();
    // Only a test, made after the switch to the user; the directory is entered later, in
    // initMasterTask. errno is copied at once, before building the message can change it.
    if (!iwd.empty() && cv_accessx(iwd.chars(), 5, 0) != 0) {
        int e = errno;
        string msg;
        msg.sprintf("%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n", program(),
                    "initial working", iwd.chars(), machine_name().chars(), static_cast<int>(geteuid()), e,
                    strerror(e));
        startupFailure(msg.chars(), child_path().chars());
    }
    // Looks at each limit again after the switch of identity and brings down whichever now exceeds
    // the snapshot. Limits are never raised here.
    for (int i = 0; i < 11; ++i) {
        int64_t s2 = 0, h2 = 0;
        if (cv_linux_getrlimit64(kResources[i], &s2, &h2) != 0) {
            dprintfx(D_ALWAYS, "%s: getrlimit64() failed for resource number = %d; errno=%d\n",
                     Starter::step_id.chars(), i, errno);
            continue;
        }
        // Unlimited is the largest value: compared unsigned.
        bool changed = false;
        // With 1024 recorded, a soft limit now at 4096 goes back to 1024, while one now at 512
        // stays at 512. Soft and hard are judged separately, and one change is enough to set the
        // pair again.
        if (static_cast<uint64_t>(s2) > static_cast<uint64_t>(soft[i])) s2 = soft[i], changed = true;
        if (static_cast<uint64_t>(h2) > static_cast<uint64_t>(hard[i])) h2 = hard[i], changed = true;
        if (!changed) continue;
        dprintfx(D_JOB, "%s: Setting process %s (%d) limit to %lld (soft) and %lld (hard).\n", fn,
                 kResourceNames[i], i, static_cast<long long>(s2), static_cast<long long>(h2));
        if (cv_linux_setrlimit64(kResources[i], s2, h2) != 0)
            dprintfx(D_ALWAYS, "%s: setrlimit64() failed for resource number = %d; errno=%d\n",
                     Starter::step_id.chars(), i, errno);
    }
}

// Adds the working directory and the standard files to initTask, then splits by kind of start. A
// first start goes through setupIO and returns, a restart of a savoplex step reopens its files for
// appending and returns, and any other restart ends in restart_wait and does not return to the
// caller.
void JobMgr::initMasterTask() {
    initTask();
    JobStep *js = dynamic_cast<JobStep *>(step());
    if (!js) return;
    StepVars &sv = *js->stepVars();
    if (!sv._iwd.empty() && chdir(sv._iwd.chars()) != 0) {
        int e = errno;
        string msg;
        msg.sprintf("%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n", program(),
                    "initial working", sv._iwd.chars(), machine_name().chars(), static_cast<int>(geteuid()),
                    e, strerror(e));
        startupFailure(msg.chars(), child_path().chars());
    }
    const int restarting = sv._flags & 0x2;
    // Skipped only on a first start with _checkpoint at 2. With the restart flag set, the call is
    // made whatever _checkpoint holds.
    if (sv._checkpoint != 2 || restarting) mkcrid(nullptr);
    if (!restarting) {
        setupIO(sv);
        return;
    }
    // putenv keeps the pointer and not a copy, so the text must outlive the call; a string literal
    // does.
    if (sv._checkpoint != 2) putenv(const_cast<char *>("CHECKPOINT=yes"));
    // A restart under the checkpoint library runs the program again and
    // appends to what the first run wrote; any other restart is the
    // starter's restart of this process group: the program is not run.
    if (savoPlexStep()) {
        setStdio(sv, APPEND);
        return;
    }
    restart_wait(nullptr, 0, 0);
    ::_exit(-5);
}

// A path starting with "/" is used as it stands; any other is put under dir, so "/home/u" and
// "out.txt" give "/home/u/out.txt". Callers replace an empty name with /dev/null beforehand.
void JobMgr::openStd(int fd, const string &dir, const string &file, int flags) {
    string path = file.chars()[0] == '/' ? file : dir + "/" + file;
    // Created as the user, with 0666 less the umask setUmask gave.
    int got = ::open(path.chars(), flags, 0666);
    if (got < 0) {
        int e = errno;
        string msg;
        msg.sprintf("%s: Cannot open file %s in mode %o. errno=%d [%s]\n", program(), path.chars(), flags, e,
                    strerror(e));
        startupFailure(msg.chars(), child_path().chars());
    }
    // open() hands out the lowest free number, so after setStdio has closed everything it is
    // normally fd already. Otherwise the file is moved to fd and the extra descriptor closed, so
    // that the task does not inherit it.
    if (got != fd) {
        dup2(got, fd);
        close(got);
    }
}

// TRUNCATE empties existing output files and APPEND adds to their end; any other value writes from
// the start of the file and leaves the old length.
void JobMgr::setStdio(StepVars &sv, int trunc_flag) {
    int flags = O_WRONLY | O_CREAT;
    if (trunc_flag == TRUNCATE) flags |= O_TRUNC;
    if (trunc_flag == APPEND) flags |= O_APPEND;
    // Printing stops before the descriptors are closed: their numbers are about to be reused for
    // the user's files, and a late log line could end up in one.
    if (Printer *p = Printer::getDefPrinter()) p->disablePrint();
    // Frees 0, 1 and 2 so that the opens below get them in that order, and keeps the starter's
    // descriptors in this range from the task.
    for (int fd = 0; fd < 256; ++fd) close(fd);
    string in = sv._input.empty() ? string("/dev/null") : sv._input;
    string out = sv._output.empty() ? string("/dev/null") : sv._output;
    string err = sv._error.empty() ? string("/dev/null") : sv._error;
    openStd(0, sv._iwd, in, O_RDONLY);
    openStd(1, sv._iwd, out, flags);
    // When both names are the same text, stderr shares stdout's open file and with it the file
    // offset. Two separate opens would each write from their own position and overwrite one
    // another. Two empty names also match, as both have become /dev/null.
    if (strcmp(err.chars(), out.chars()) != 0)
        openStd(2, sv._iwd, err, flags);
    else
        dup2(1, 2);
}

// Removes the step's stderr file if nothing was written to it. Only a regular file of size 0 goes;
// /dev/null, or no name at all, is left alone.
void JobMgr::cleanupStdErr() {
    JobStep *js = dynamic_cast<JobStep *>(step());
    if (!js) return;
    StepVars &sv = *js->stepVars();
    if (sv._flags & 0x2) return;  // a restart keeps what the first run wrote
    if (sv._error.empty() || strcmp(sv._error.chars(), "/dev/null") == 0) return;
    string path = sv._error.chars()[0] == '/' ? sv._error : sv._iwd + "/" + sv._error;
    NetProcess *np = NetProcess::theNetProcess;
    Credential *cred = _job->credential();
    // The file is the user's: looked at and removed with the user's rights
    // only, so a link planted there cannot make the starter remove another
    // file.
    if (!np || np->setEuid(cred->uid()) != 0) return;
    struct stat st;
    // lstat looks at the link itself and not at its target, so a symbolic link fails the S_ISREG
    // test and stays.
    if (lstat(path.chars(), &st) != 0) {
        dprintfx(D_ALWAYS, "%s cleanupStdErr: cannot stat %s. rc=%d errno=%d [%s]\n",
                 Starter::step_id.chars(), path.chars(), -1, errno, strerror(errno));
    } else if (S_ISREG(st.st_mode) && st.st_size == 0) {
        if (unlink(path.chars()) != 0)
            dprintfx(D_ALWAYS, "%s cleanupStdErr: Error removing %s. rc=%d errno=%d [%s]\n",
                     Starter::step_id.chars(), path.chars(), -1, errno, strerror(errno));
        else
            dprintfx(D_ALWAYS, "%s cleanupStdErr: removing %s.\n", Starter::step_id.chars(), path.chars());
    }
    // Every path after a successful setEuid must reach this line, or the starter would go on with
    // the user's effective id. An early return added above would break that.
    np->unsetEuid();
}

// Prepares the child that runs the privilege check. Each failure exits with 1, which
// checkPrivOutcome reports as "Cannot set user credentials".
void JobMgr::initCheckPriv() {
    Credential *cred = _job ? _job->credential() : nullptr;
    // The child starts with the starter's effective identity; root (its
    // real uid) gives it the user's.
    if (geteuid() != 0 && seteuid(0) != 0) ::exit(1);
    // Groups are set before the user id, since a process that has given up root may no longer
    // change them. The chain stops at the first step that fails.
    if (!cred || cred->setUserRgidEgid() != 0 || cred->setGroups() != 0 ||
        cred->setProcessCredentials(256) != 0)
        ::exit(1);
    setUmask();
}

// Turns a wait status into 0 with an empty message, or 1 with the text for the user. The low seven
// bits hold the terminating signal and the next byte the exit code.
int JobMgr::checkPrivOutcome(int status, const char *output, const char *supplement, string &message) {
    const char *p = program();
    const char *supp = supplement ? supplement : "";
    if (status & 0x7f) {
        message.sprintf("%s: Unable to validate privileges for stdio.\n", p);
        return 1;
    }
    int code = (status >> 8) & 0xff;
    // Exit codes travel as one unsigned byte, so a child's exit(-2) arrives as 254 and becomes 254
    // - 256 = -2 again, the case for stdout.
    if (code > 128) code -= 256;
    switch (code) {
        case 0:
            message = "";
            return 0;
        case 1:
            message.sprintf("%s: Cannot set user credentials.\n", p);
            return 1;
        case 2:
            message.sprintf("%s: Unable to validate privileges for stdio.\n", p);
            return 1;
        case -1:
        case -2:
        case -3: {
            const char *which = code == -1 ? "stdin" : code == -2 ? "stdout" : "stderr";
            message.sprintf("%s: Cannot open %s file. %s\n", p, which, output ? output : "");
            message += supp;
            return 1;
        }
        default:
            message.sprintf("%s: Unable to validate privileges for stdio.\n", p);
            message += supp;
            return 1;
    }
}

// ------------------------------------------------------- the privilege check

int JobMgr::runCheckPriv() {
    JobStep *js = dynamic_cast<JobStep *>(step());
    if (!js) return 1;
    StepVars &sv = *js->stepVars();
    // A restart skips the check and goes straight on to setupComplete, whose result is returned.
    if (sv._flags & 0x2) return setupComplete();
    StarterProcess *p = new StarterProcess(this, StarterProcess::CHECK_PRIV);
    string path = starterDirectory() + "/cvcheckpriv";
    string in = sv._input.empty() ? string("/dev/null") : sv._input;
    string out = sv._output.empty() ? string("/dev/null") : sv._output;
    string err = sv._error.empty() ? string("/dev/null") : sv._error;
    string iwd = sv._iwd.empty() ? string("/") : sv._iwd;
    // The pointers lead into the local strings above, which must stay unchanged until open() has
    // returned.
    char *argv[] = {const_cast<char *>("cvcheckpriv"), const_cast<char *>(iwd.chars()),
                    const_cast<char *>(in.chars()),    const_cast<char *>(out.chars()),
                    const_cast<char *>(err.chars()),   nullptr};
    dprintfx(D_STARTER, "%s Using execv to start cvcheckpriv program, \"%s\".\n", Starter::step_id.chars(),
             path.chars());
    FileDesc *fds[3] = {nullptr, nullptr, nullptr};
    if (p->open(nullptr, fds, path.chars(), argv) != 0) {
        int e = errno;
        delete p;
        string msg;
        dprintfToBuf(msg, D_NLS | D_NOHEADER, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n",
                     program(), "check privilege program", e, strerror(e));
        stepError(msg, 12);
        return 1;
    }
    // From here the list keeps track of the child, and checkPrivExit takes it off and deletes it.
    // On the failure path above it was never listed, so it is deleted there.
    _processes.insert_first(p);
    // The helper's stdin and stdout are not used; only its stderr is collected, as the text for a
    // possible error message.
    delete fds[0];
    delete fds[1];
    _check_priv_output = "";
    char buf[133];
    // Reads until end of file or an error, 132 bytes at a time with one byte kept for the
    // terminator. The caller waits here until the helper's stderr closes.
    for (;;) {
        ssize_t n = fds[2]->read(buf, 132);
        if (n <= 0) break;
        buf[n] = '\0';
        _check_priv_output += buf;
    }
    delete fds[2];
    // Means only that the check was started; its verdict comes later, through checkPrivExit.
    return 0;
}

void JobMgr::checkPrivExit(StarterProcess *p) {
    // Only a child this manager started and still lists is its own.
    if (!removeProcess(p)) return;
    _exit_timer.cancel();
    const char *sid = Starter::step_id.chars();
    // Copied now because p is deleted before the outcome is judged.
    int status = p->status();
    int code = (status >> 8) & 0xff;
    dprintfx(D_STARTER, "%s cvcheckpriv program process (%d) exited, process_count=%d.\n", sid,
             static_cast<int>(p->pid()), processCount());
    dprintfx(D_ALWAYS, "%s cvcheckpriv program exited, termsig = %d, coredump = %d, retcode = %d\n", sid,
             status & 0x7f, (status & 0x80) ? 1 : 0, code > 128 ? code - 256 : code);
    delete p;
    // The step may have been terminated while the helper ran. In that case the verdict no longer
    // matters and the job is cleaned up instead of set up.
    if (_status_mgr->isTerminated()) {
        cleanupJob();
        return;
    }
    if (status & 0x7f)
        dprintfx(D_ALWAYS, "%s The cvcheckpriv program exited with signal %d.\n", sid, status & 0x7f);
    string msg;
    if (checkPrivOutcome(status, _check_priv_output.chars(), "", msg) == 0) {
        setupComplete();
        return;
    }
    stepError(msg, 12);
}
