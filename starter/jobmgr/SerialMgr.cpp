// The serial job manager (see SerialMgr.h).
#include "starter/jobmgr/SerialMgr.h"

#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "cvapi/base/dprintf.h"
#include "cvapi/mail/Mailer.h"
#include "cvapi/model/Node.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"
#include "starter/jobmgr/StatusMgr.h"

// Manages a step that is one program on this machine. initMasterTask records the program's pid
// through updateTaskPids, terminateTasks signals its process group, and taskCompletes cleans up
// unless a checkpoint is still active.
void SerialMgr::sendStartupMail() {
    Mailer *m = startupMailHeader();
    if (!m) return;
    struct utsname u;
    // If uname fails, a zeroed structure makes the mail show empty fields instead of stray bytes.
    if (uname(&u) != 0) u = utsname();
    string label;
    dprintfToBuf(label, D_NLS | D_NOHEADER, 20, 5, "Executable:");
    m->append_line("%18s %s\n", label.chars(), masterTask() ? masterTask()->executable().chars() : "");
    dprintfToBuf(label, D_NLS | D_NOHEADER, 20, 6, "Job Step Type:");
    m->append_line("%18s %s\n", label.chars(), "NonParallel");
    dprintfToBuf(label, D_NLS | D_NOHEADER, 20, 7, "Machine Name:");
    m->append_line("%18s %s\n", label.chars(), localMachineName().chars());
    dprintfToBuf(label, D_NLS | D_NOHEADER, 20, 8, "Architecture:");
    m->append_line("%18s %s\n", label.chars(), u.machine);
    dprintfToBuf(label, D_NLS | D_NOHEADER, 20, 9, "Operating System:");
    m->append_line("%18s %s\n", label.chars(), u.sysname);
    m->send();
    delete m;
}

void SerialMgr::initMasterTask() {
    // The pid is the caller's own, so this has to run in the process that is to become the
    // program.
    int pid = static_cast<int>(getpid());
    updateTaskPids(&pid, 1);
    JobMgr::initMasterTask();
}

// Reads pids[0] and ignores the count, so a non-null array must hold one entry. The pid is set
// before attachRSet, which does nothing without one.
void SerialMgr::updateTaskPids(int *pids, int) {
    if (!pids) return;
    for (TaskInstance *t : taskInstances())
        if (t->task() == masterTask()) {
            t->setPid(pids[0]);
            t->attachRSet();
            return;
        }
}

void SerialMgr::terminateTasks(int sig) {
    UiLink<StarterProcess> *c = nullptr;
    for (StarterProcess *p = processes().next(c); p; p = processes().next(c)) {
        if (p->kind() != StarterProcess::MASTER_TASK) continue;
        dprintfx(D_ALWAYS, "%s Sending signal %d to the serial process (%d).\n", Starter::step_id.chars(),
                 sig, static_cast<int>(p->pid()));
        // A stopped program would not act on a signal such as SIGTERM until continued, hence
        // SIGCONT first.
        p->signalProcessGroup(SIGCONT);
        p->signalProcessGroup(sig);
        return;
    }
}

void SerialMgr::taskCompletes() {
    // The step must not be cleaned up under a running checkpoint process.
    if (statusMgr() && statusMgr()->ckptProcessActive) return;
    cleanupJob();
}
