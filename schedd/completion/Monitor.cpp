// The job monitor program of a step (see Monitor.h).
#include "schedd/completion/Monitor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cvapi/base/dprintf.h"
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
    if (_uid < 0 || _gid < 0 || cv_linux_setpcred(uid_t(_uid), gid_t(_gid), &why) != 0) {
        fprintf(stderr, "Error: cannot set user to %s. errno = %d\n", _user.chars(), errno);
        _exit(255);
    }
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

void run_tracker(const TrackerRun &run) {
    static const char *const fn = "void LmDaemon::trackerProcess(ScheddStep*, Step::state_code)";
    int uid = -1, gid = -1;
    cv_getUserID(run.owner.chars(), uid, gid);
    char code[16];
    snprintf(code, sizeof code, "%d", run.completionCode);
    char *argv[] = {const_cast<char *>(run.program.chars()), const_cast<char *>(run.stepId.chars()),
                    const_cast<char *>(run.argument.chars()), const_cast<char *>(run.stateName.chars()), code,
                    nullptr};
    TrackerProcess child(run.owner, uid, gid);
    FileDesc *fds[3] = {nullptr, nullptr, nullptr};
    if (child.open(nullptr, fds, run.program.chars(), argv) != 0) {
        dprintfx(D_ALWAYS, "%s: Unable to spawn tracker process(%s).\n", fn, run.program.chars());
        return;
    }
    dprintfx(D_SCHEDD, "invokeTracker: invoked program %s for %s with state %s and completion code %s.\n",
             run.program.chars(), run.stepId.chars(), run.stateName.chars(), code);
    delete fds[0];
    delete fds[1];
    char piece[133];
    bool first = true;
    for (;;) {
        ssize_t n = fds[2]->read(piece, 132);
        if (n <= 0) break;
        piece[n] = '\0';
        if (first) dprintfx(D_ALWAYS, "Output from monitor program:\n");
        first = false;
        dprintfx(D_ALWAYS | D_NOHEADER, "\t%s", piece);
    }
    delete fds[2];
    // The reaper posts the end; looking now and then as well keeps the
    // thread from waiting for ever should that end not reach it.
    while (!child.wait_for_child(1000)) child.reap_if_ended();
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
        dprintfx(D_ALWAYS, "invokeTracker: the monitor program %s of step %s %s; it is not run.\n", program.chars(),
                 step->stepId.chars(), why.chars());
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
        dprintfx(D_ALWAYS, "Cannot start new thread to run tracker for %s. rc = %d.\n", step->stepId.chars(), rc);
        delete run;
    }
}
