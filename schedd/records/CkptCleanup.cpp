// The checkpoint files of completed steps: their list in the spool and the
// installation's clean-up program that is handed the list at an interval.
//
//   <spool>/ckpt_file_list   one absolute checkpoint file name per line,
//                            appended when a step completes (only while
//                            CKPT_CLEANUP_INTERVAL is above 0 and for steps
//                            that checkpoint). The daemon makes it without
//                            following a link and gives it to the
//                            administrative user (CORV_USER).
//
// Each interval, when CKPT_CLEANUP_PROGRAM names a program, the list is
// moved aside to "<list>_XXXXXX" and the program runs, as the
// administrative user and without a shell, as
//     <program> <saved list> <interval in seconds>
// Its standard error goes into the log; whatever lines it leaves in the
// saved list are appended to the list again (names recorded while it ran
// are already there) and the saved list is removed. The program keeps a
// name for a later pass by leaving its line, and drops it by removing it.
//
// The daemon never changes its own user (it has many threads): files are
// made by it and handed over with fchown, and the program runs in a child
// that takes the administrative user's identity before the exec.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/streams/FileDesc.h"
#include "schedd/completion/Monitor.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/records/CkptCleanup.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

// The flags the messages print (02101): write-only, create, append.
const int kListFlags = O_WRONLY | O_CREAT | O_APPEND;

string list_path() {
    const LmDaemon *d = LmDaemon::theLmDaemon;
    return (d ? d->spoolDirectory() : string()) + "/ckpt_file_list";
}

int cleanup_interval() { return schedd_config_int("CKPT_CLEANUP_INTERVAL", 0, INT_MIN, INT_MAX); }

string cleanup_program() {
    char *v = CvConfigTree::param("CKPT_CLEANUP_PROGRAM");
    string p(v ? v : "");
    delete[] v;
    return p.strip();
}

void lock_list(const char *caller) {
    Semaphore &l = LmDaemon::theLmDaemon->ckpt_cleanup_lock;
    dprintfx(D_LOCKING, "%s: Attempting to get ckpt_cleanup_lock, value = %d\n", caller, l.value());
    l.p();
    dprintfx(D_LOCKING, "%s: Got ckpt_cleanup_lock, value = %d\n", caller, l.value());
}

void unlock_list(const char *caller) {
    Semaphore &l = LmDaemon::theLmDaemon->ckpt_cleanup_lock;
    dprintfx(D_LOCKING, "%s: Releasing ckpt_cleanup_lock, value = %d\n", caller, l.value());
    l.v();
}

// The list opened for appending (made when missing, never through a link)
// and given to the administrative user; null with errno set.
FileDesc *open_list(const string &path) {
    FileDesc *f = FileDesc::open(path.chars(), kListFlags | O_NOFOLLOW, 0644);
    if (!f) return nullptr;
    CorvProcess admin;
    if (geteuid() == 0 && admin.uid() > 0 && admin.gid() >= 0 &&
        fchown(f->fd(), admin.uid(), admin.gid()) != 0)
        dprintfx(D_FULLDEBUG, "ckpt_file_list: cannot give %s to uid %d, errno=%d [%s]\n", path.chars(),
                 admin.uid(), errno, strerror(errno));
    return f;
}

// Lexical normal form of an absolute path: no ".", no "..", no empty
// component, no trailing slash ("/" alone for the root). False for a
// relative path.
bool normal_path(const std::string &in, std::string &out) {
    if (in.empty() || in[0] != '/') return false;
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < in.size()) {
        while (i < in.size() && in[i] == '/') ++i;
        size_t j = i;
        while (j < in.size() && in[j] != '/') ++j;
        std::string c = in.substr(i, j - i);
        if (c == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!c.empty() && c != ".") {
            parts.push_back(c);
        }
        i = j;
    }
    out.clear();
    for (const std::string &c : parts) out += "/" + c;
    if (out.empty()) out = "/";
    return true;
}

}  // namespace

int ckpt_list_line(const string &dir, const string &file, string &line, string *why) {
    const std::string f(file.chars());
    if (f.empty()) {
        if (why) *why = "the step names no checkpoint file";
        return 0;
    }
    if (f.find('\n') != std::string::npos || std::string(dir.chars()).find('\n') != std::string::npos) {
        if (why) *why = "the name holds a newline";
        return 0;
    }
    const std::string whole = f[0] == '/' ? f : std::string(dir.chars()) + "/" + f;
    std::string nd, nf;
    if (!normal_path(dir.chars(), nd) || !normal_path(whole, nf)) {
        if (why) *why = "the checkpoint directory is not an absolute path";
        return 0;
    }
    const std::string prefix = nd == "/" ? "/" : nd + "/";
    if (nf.size() <= prefix.size() || nf.compare(0, prefix.size(), prefix) != 0) {
        if (why) *why = "the file is not inside the step's checkpoint directory";
        return 0;
    }
    // Recorded as the step gave it (a relative name behind the directory).
    line = string(whole.c_str()) + "\n";
    return 1;
}

void LmDaemon::recordCkptFileName(ScheddStep *step) {
    static const char *const fn = "void LmDaemon::recordCkptFileName(Step*)";
    if (!step || !step->step) return;
    StepVars *sv = step->step->stepVars();
    if (!sv || sv->_checkpoint == 2 || cleanup_interval() <= 0) return;
    string line, why;
    if (!ckpt_list_line(sv->seldom()._ckpt_dir, sv->seldom()._ckpt_file, line, &why)) {
        if (sv->seldom()._ckpt_file.length() > 0)
            dprintfx(D_ALWAYS, "%s: The checkpoint file of the step is not recorded for clean-up: %s.\n",
                     step->stepId.chars(), why.chars());
        return;
    }
    const string path = list_path();
    lock_list(fn);
    FileDesc *f = open_list(path);
    if (!f) {
        const int e = errno;
        dprintfx(D_ALWAYS, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", step->stepId.chars(),
                 path.chars(), kListFlags, e, strerror(e));
    } else {
        const size_t len = strlen(line.chars());
        if (f->write(line.chars(), len) == static_cast<ssize_t>(len)) {
            dprintfx(D_CKPT, "%s: Wrote checkpoint basename, %s, to file %s.\n", step->stepId.chars(),
                     line.chars(), path.chars());
        } else {
            const int e = errno;
            dprintfx(D_ALWAYS, "%s: Cannot write checkpoint basename, %s, to file %s. errno=%d [%s]\n",
                     step->stepId.chars(), line.chars(), path.chars(), e, strerror(e));
        }
        delete f;
    }
    unlock_list(fn);
}

void CkptCleanupTimer::copyList(const string &list, const string &saved) {
    static const char *const fn = "CkptCleanupTimer::copyList";
    lock_list(fn);
    FileDesc *in = FileDesc::open(saved.chars(), O_RDONLY | O_NOFOLLOW);
    if (!in) {
        const int e = errno;
        dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n", saved.chars(),
                 0, e, strerror(e));
        unlock_list(fn);
        return;
    }
    FileDesc *out = open_list(list);
    if (!out) {
        const int e = errno;
        dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n", list.chars(),
                 kListFlags, e, strerror(e));
        delete in;
        unlock_list(fn);
        return;
    }
    char buf[256];
    for (;;) {
        ssize_t n = in->read(buf, sizeof buf);
        if (n < 0) {
            const int e = errno;
            dprintfx(D_ALWAYS, "Error reading data from file %s. errno=%d [%s]\n", saved.chars(), e,
                     strerror(e));
            break;
        }
        if (n == 0) break;
        if (out->write(buf, static_cast<size_t>(n)) != n) {
            const int e = errno;
            dprintfx(D_ALWAYS, "Error writing data to file %s. errno=%d [%s]\n", list.chars(), e,
                     strerror(e));
            break;
        }
    }
    delete in;
    delete out;
    unlock_list(fn);
}

void CkptCleanupTimer::IntervalAction() {
    static const char *const fn = "CkptCleanupTimer::IntervalAction";
    if (!LmDaemon::theLmDaemon) return;
    const string program = cleanup_program();
    if (program.empty()) return;
    const string list = list_path();
    std::vector<char> name(list.chars(), list.chars() + strlen(list.chars()));
    const char suffix[] = "_XXXXXX";
    name.insert(name.end(), suffix, suffix + sizeof suffix);
    int tmp = mkstemp(name.data());
    int e = errno;
    const string saved(name.data());
    lock_list(fn);
    const int moved = tmp >= 0 && rename(list.chars(), saved.chars()) == 0;
    if (tmp >= 0 && !moved) e = errno;
    unlock_list(fn);
    if (tmp >= 0) close(tmp);
    if (!moved) {
        dprintfx(D_ALWAYS, "CkptFileCleanup: cannot rename %s to %s, errno = %d [%s].\n", list.chars(),
                 saved.chars(), e, strerror(e));
        // The unique file made for the move is not left behind.
        if (tmp >= 0) unlink(saved.chars());
        return;
    }
    char seconds[16];
    snprintf(seconds, sizeof seconds, "%d", cleanup_interval());
    char *argv[] = {const_cast<char *>(program.chars()), const_cast<char *>(saved.chars()), seconds, nullptr};
    CorvProcess child;
    FileDesc *fds[3] = {nullptr, nullptr, nullptr};
    if (program.chars()[0] != '/') {
        dprintfx(D_ALWAYS, "CkptFileCleanup: Error preparing arguments for checkpoint cleanup program\n");
        copyList(list, saved);
        return;
    }
    if (child.open(nullptr, fds, program.chars(), argv) != 0) {
        const int oe = errno;
        dprintfx(D_ALWAYS, "CkptFileCleanup: Error starting checkpoint cleanup program %s, errno=%d [%s]\n",
                 program.chars(), oe, strerror(oe));
        copyList(list, saved);
        return;
    }
    dprintfx(D_CKPT, "CkptFileCleanup: Invoked checkpoint cleanup program %s.\n", program.chars());
    delete fds[0];
    delete fds[1];
    schedd_log_child_output(fds[2], D_CKPT, "Output from checkpoint cleanup program:\n");
    delete fds[2];
    while (!child.wait_for_child(1000)) child.reap_if_ended();
    const int st = child.status();
    dprintfx(D_CKPT,
             "CkptFileCleanup: Checkpoint cleanup program %s completed, termsig = %d, coredump = %d, retcode "
             "= %d\n",
             program.chars(), st & 0x7f, (st & 0x80) ? 1 : 0, (st >> 8) & 0xff);
    copyList(list, saved);
    unlink(saved.chars());
}
