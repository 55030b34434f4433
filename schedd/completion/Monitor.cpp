// The job monitor program of a step (see Monitor.h).
#include "schedd/completion/Monitor.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/Job.h"
#include "cvapi/process/CvUser.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

// ---- in the child ------------------------------------------------------------

void TrackerProcess::initialize() {
    if (geteuid() != 0 && seteuid(0) != 0) {
        fprintf(stderr, "Error: cannot set uid to %d. errno = %d\n", 0, errno);
        _exit(255);
    }
    string why;
    // A monitor program never runs as root.
    if (_uid <= 0 || _gid < 0 || cv_linux_setpcred(uid_t(_uid), gid_t(_gid), &why) != 0) {
        fprintf(stderr, "Error: cannot set user to %s. errno = %d\n", _user.chars(), errno);
        _exit(255);
    }
}

CorvProcess::CorvProcess() : _uid(-1), _gid(-1) {
    char *user = CvConfigTree::param("CORV_USER");
    _user = user && *user ? user : "corvane";
    delete[] user;
    cv_getUserID(_user.chars(), _uid, _gid);
}

void CorvProcess::initialize() {
    if (geteuid() != 0 && seteuid(0) != 0) {
        fprintf(stderr, "Error: cannot set uid to %d. errno = %d\n", 0, errno);
        _exit(255);
    }
    string why;
    if (_uid <= 0 || _gid < 0) {
        fprintf(stderr, "Error: the administrative user %s is %s; the program is not run.\n", _user.chars(),
                _uid == 0 ? "root" : "unknown");
        abort();
    }
    if (cv_linux_setpcred(uid_t(_uid), gid_t(_gid), &why) != 0) {
        fprintf(stderr, "DANGER, setpcred(%s, RavlinCredOverride), FAILED with errno = %d (%s).\n",
                _user.chars(), errno, why.chars());
        abort();
    }
}

string TesselCorvProcess::quoted(const char *word) {
    string out("'");
    for (const char *p = word ? word : ""; *p; ++p) {
        if (*p == '\'')
            out += "'\\''";
        else
            out += string(p, 1);
    }
    out += "'";
    return out;
}

string TesselCorvProcess::commandLine(const char *path, const std::vector<string> &args) {
    string line(path ? path : "");
    for (size_t i = 1; i < args.size(); ++i) {
        line += " ";
        line += quoted(args[i].chars());
    }
    return line;
}

int TesselCorvProcess::execIt() {
    if (!start() || start()->path.empty()) {
        errno = ENOENT;
        return -1;
    }
    const string line = commandLine(start()->path.chars(), start()->args);
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(line.chars()),
                    nullptr};
    execv("/bin/sh", argv);
    return -1;
}

void TrackerProcess::exec_failure() {
    int e = errno;
    fprintf(stderr, "Error: exec of monitor process failed. errno = %d (%s)\n", e, strerror(e));
}

// ---- in the daemon -----------------------------------------------------------

int tracker_program_usable(const char *path, string *why) {
    struct stat st;
    const char *reason = nullptr;
    if (!path || path[0] != '/')
        reason = "is not an absolute path";
    else if (stat(path, &st) != 0)
        reason = "cannot be found";
    else if (!S_ISREG(st.st_mode))
        reason = "is not a regular file";
    else if (!(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
        reason = "is not executable";
    if (!reason) return 1;
    if (why) *why = reason;
    return 0;
}

void schedd_log_child_output(FileDesc *fd, dflags_t flags, const char *header) {
    char piece[133];
    bool first = true;
    for (;;) {
        ssize_t n = fd ? fd->read(piece, 132) : 0;
        if (n <= 0) break;
        piece[n] = '\0';
        if (first) dprintfx(flags, "%s", header);
        first = false;
        dprintfx(flags | D_NOHEADER, "\t%s", piece);
    }
}

void run_tracker(const TrackerRun &run) {
    static const char *const fn = "void LmDaemon::trackerProcess(ScheddStep*, Step::state_code)";
    int uid = -1, gid = -1;
    cv_getUserID(run.owner.chars(), uid, gid);
    char code[16];
    snprintf(code, sizeof code, "%d", run.completionCode);
    char *argv[] = {const_cast<char *>(run.program.chars()),
                    const_cast<char *>(run.stepId.chars()),
                    const_cast<char *>(run.argument.chars()),
                    const_cast<char *>(run.stateName.chars()),
                    code,
                    nullptr};
    if (run.program.length() == 0 || run.stepId.length() == 0 || run.stateName.length() == 0) {
        dprintfx(D_ALWAYS, "%s: Unable to prepare arguments for tracker process(%s).\n", fn,
                 run.program.chars());
        return;
    }
    TrackerProcess child(run.owner, uid, gid);
    FileDesc *fds[3] = {nullptr, nullptr, nullptr};
    if (child.open(nullptr, fds, run.program.chars(), argv) != 0) {
        dprintfx(D_ALWAYS, "%s: Unable to spawn tracker process(%s) for step %s: %s.\n", fn,
                 run.program.chars(), run.stepId.chars(), strerror(errno));
        return;
    }
    dprintfx(D_SCHEDD, "invokeTracker: invoked program %s for %s with state %s and completion code %s.\n",
             run.program.chars(), run.stepId.chars(), run.stateName.chars(), code);
    delete fds[0];
    delete fds[1];
    schedd_log_child_output(fds[2], D_ALWAYS, "Output from monitor program:\n");
    delete fds[2];
    // The reaper posts the end; looking now and then as well keeps the
    // thread from waiting for ever should that end not reach it.
    while (!child.wait_for_child(1000)) child.reap_if_ended();
    const int st = child.status();
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return;
    char how[64];
    if (WIFEXITED(st))
        snprintf(how, sizeof how, "exit status %d", WEXITSTATUS(st));
    else if (WIFSIGNALED(st))
        snprintf(how, sizeof how, "signal %d", WTERMSIG(st));
    else
        snprintf(how, sizeof how, "wait status 0x%x", st);
    dprintfx(D_ALWAYS,
             "invokeTracker: the monitor program %s of step %s (state %s, argument %s) ended with %s; its "
             "output, if any, is above.\n",
             run.program.chars(), run.stepId.chars(), run.stateName.chars(), run.argument.chars(), how);
}

namespace {

void tracker_thread(void *arg) {
    TrackerRun *run = static_cast<TrackerRun *>(arg);
    run_tracker(*run);
    delete run;
}

}  // namespace

void LmDaemon::invokeTracker(ScheddStep *step, int state) {
    if (!step || !step->step) return;
    LmStep *st = step->step;
    const string &program = st->tracker();
    if (program.length() == 0) return;
    string why;
    if (!tracker_program_usable(program.chars(), &why)) {
        dprintfx(D_ALWAYS, "invokeTracker: the monitor program %s of step %s %s; it is not run.\n",
                 program.chars(), step->stepId.chars(), why.chars());
        return;
    }
    TrackerRun *run = new TrackerRun;
    run->program = program;
    run->stepId = step->stepId;
    run->argument = st->trackerArgs();
    run->stateName = Step::stateName(state);
    run->completionCode = st->exitCode;
    if (Job *job = st->job()) {
        const Credential *cred = job->credentialIfAny();
        run->owner = cred && cred->userName().length() ? cred->userName() : job->owner();
    }
    int rc = Thread::start(Thread::default_attrs, tracker_thread, run, 0, "LmDaemon::trackerThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new thread to run tracker for %s. rc = %d.\n", step->stepId.chars(),
                 rc);
        delete run;
    }
}

// ---- the Globus state log -------------------------------------------------------

int LmDaemon::globusStateCode(int state) {
    switch (state) {
        case Step::IDLE:
        case Step::PENDING:
        case Step::REJECT_PENDING:
        case Step::VACATE_PENDING:
        case Step::REJECTED:
        case Step::VACATED:
        case Step::HOLD:
        case Step::DEFERRED:
        case Step::NOTQUEUED:
            return 1;  // pending
        case Step::STARTING:
        case Step::RUNNING:
        case Step::COMPLETE_PENDING:
        case Step::PREEMPT_PENDING:
            return 2;  // active
        case Step::COMPLETED:
            return 8;  // done
        case Step::PREEMPTED:
        case Step::RESUME_PENDING:
            return 16;  // suspended
        default:
            return 4;  // failed
    }
}

namespace {

// Appends `line` to `path` as the user: a child takes the user's groups,
// group and user (checked), then opens the file for appending without
// following a link. The daemon's own identity never changes. 0 when the
// line was written.
int append_as_user(const char *path, const string &line, uid_t uid, gid_t gid,
                   const std::vector<gid_t> &groups) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            _exit(2);
        uid_t ru, eu, su;
        gid_t rg, eg, sg;
        if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0 || ru != uid || eu != uid ||
            su != uid || rg != gid || eg != gid || sg != gid)
            _exit(2);
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd < 0) _exit(1);
        struct stat st;
        // Only a plain file takes the line (not a fifo or a device).
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) _exit(1);
        const ssize_t n = write(fd, line.chars(), line.length());
        _exit(n == ssize_t(line.length()) && close(fd) == 0 ? 0 : 1);
    }
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r != pid) return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

}  // namespace

void LmDaemon::writeGlobusLogFile(ScheddStep *step, int state) {
    if (!step || !step->step) return;
    LmStep *st = step->step;
    StepVars *sv = st->stepVars();
    if (!sv || sv->_environment.size() < 2) return;
    if (strcmp(sv->_environment[0].chars(), "GLOBUS_NOTIFY_USER=YES") != 0) return;
    const char *eq = strchr(sv->_environment[1].chars(), '=');
    if (!eq) return;
    const string path(eq + 1);
    string owner;
    if (Job *job = st->job()) {
        const Credential *cred = job->credentialIfAny();
        owner = cred && cred->userName().length() ? cred->userName() : job->owner();
    }
    // The log is the owner's: it is never opened as root.
    CvPasswd pw;
    std::vector<gid_t> groups;
    int rc = -1;
    if (path.length() > 0 && cv_getpwnam(owner.chars(), pw) == 0 && pw.uid != 0 &&
        cv_user_groups(pw.name.chars(), pw.gid, groups) == 0) {
        string line;
        line.sprintf("001;%d;%s;%d;%d\n", int(time(nullptr)), step->stepId.chars(), globusStateCode(state),
                     (st->exitCode >> 8) & 0xff);
        rc = append_as_user(path.chars(), line, pw.uid, pw.gid, groups);
    }
    if (rc != 0) dprintfx(D_ALWAYS, "Cannot open globus Corvane log file for %s.\n", step->stepId.chars());
}
