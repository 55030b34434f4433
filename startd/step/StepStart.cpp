// Starting a step, its starter and its status (see StartdStep.h): the
// start on a new Corv_starter, the recovery starter, the job fetched back
// from a starter, the connection hand-over, the reaction to new status
// codes, the status intake, the reaper and the status processing.
#include <signal.h>
#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cvapi/base/CvError.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/files/StatusFile.h"
#include "cvapi/model/CkptTransactions.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvStream.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"
#include "startd/machine/StepCpus.h"
#include "startd/step/SwitchTables.h"
#include "startd/starters/StarterTable.h"
#include "startd/step/StartdStep.h"
#include "startd/tx/StartdTransactions.h"
#include "startd/usage/CpuScale.h"

// ---- start ---------------------------------------------------------------------

int StartdStep::start_job() {
    Startd *d = Startd::theStartd;
    int result = -1;
    int prestarted = 0;
    StarterProcess *p = nullptr;
    // The longest-waiting prestarted starter, unless its end is already
    // being handled; else a new starter for the step.
    while (d != nullptr && (p = d->starterTable().getAvailableStarterProcess()) != nullptr) {
        StarterPid = p->pid();
        if (p->assignJobStep(id(), this) > 0) {
            prestarted = 1;
            break;
        }
        StarterPid = 0;
    }
    if (!prestarted) {
        StepVars *v = stepVars();
        p = new StarterProcess(this, v == nullptr || v->_checkpoint != 2 ? 1 : 0);
        if (p->exec_starter(id()) < 1) {
            delete p;
            StarterPid = 0;
            dprintfx(D_FULLDEBUG, "JOB_START: done with rc=%d.\n", result);
            return result;
        }
    }
    dprintfx(D_STARTD, "Step %s: Got the Corv_starter\n", id().chars());
    starterSocketPath = "";
    if (starterQueue != nullptr) {
        starterQueue->rel_ref(__PRETTY_FUNCTION__);
        starterQueue = nullptr;
    }
    dprintfx(D_ALWAYS, "JOB_START: Step %s: Starting. Starter process id = %d\n", id().chars(),
             StarterPid.load());
    Flags = FLAG_STARTER_STARTED;
    step_cpus_bind(id(), StarterPid);
    bool vip_failed = false;
    StepVars *sv = stepVars();
    if (stepType() == 1 && savoplexStep() && (sv == nullptr || (sv->_flags & StepVars::SV_MPICH) == 0)) {
        try {
            setupVirtualMaster();
        } catch (CvError *e) {
            e->explain(1);
            delete e;
            vip_failed = true;
            result = 0;
        }
    }
    if (!vip_failed) {
        dprintfx(D_FULLDEBUG, "JOB_START: changing the job state to STARTD_JOB_PENDING.\n");
        change_state(STARTD_JOB_PENDING);
        dprintfx(D_FULLDEBUG, "JOB_START: updating accounting event.\n");
        if (dispatchUsage != nullptr)
            startEventTime = dispatchUsage->update_usage(1, "started", nullptr, nullptr);
        dprintfx(D_FULLDEBUG, "JOB_START: monitoring wall clock limits.\n");
        setupWallClock();
        monitorWallClock();
        dprintfx(D_FULLDEBUG, "JOB_START: updating status file.\n");
        if (statusFile != nullptr && statusFile->save(REC_STARTER_PID, StarterPid) == 0) {
            result = StarterPid;
            dprintfx(D_FULLDEBUG, "JOB_START: status file has been update successfully.\n");
        } else {
            dprintfx(D_ALWAYS, "JOB_START: %s can't to write status file, errno = %d\n", id().chars(), errno);
            result = 0;
        }
        if (result != 0 && isPrimaryNode() && status != nullptr && status->startTime(startEventTime) == 2) {
            dprintfx(D_ALWAYS, "JOB_START: %s can't to write status file, errno = %d\n", id().chars(), errno);
            result = 0;
        }
    }
    if (result == 0) {
        dprintfx(D_ALWAYS, "JOB_START: job starting failed, so %s will be rejected.\n", id().chars());
        StarterProcess::signalStarter(StarterPid, SIGKILL);
        if (d != nullptr) d->handleIOerror();
    } else if (prestarted) {
        // A prestarted starter has no step yet: it is sent the job.
        dprintfx(D_FULLDEBUG, "JOB_START: send JobStepOutboundTransaction to starter.\n");
        unixStreamQueue()->enQueue(new JobStepOutboundTransaction(this),
                                   d != nullptr ? d->localMachine() : nullptr);
    }
    dprintfx(D_FULLDEBUG, "JOB_START: done with rc=%d.\n", result);
    return result;
}

string StartdStep::kyvHostName() { return job() != nullptr ? job()->submitHost() : string(""); }

namespace {

// The internal error of a virtual master address that cannot be filed.
CvError *vip_error(const char *what, int line) {
    Startd *d = Startd::theStartd;
    return new CvError(D_NLS | D_NOHEADER, 1, nullptr, 1, 19,
                       "%1$s: 2512-020 Internal error: %2$s (file: %3$s line: %4$d).\n",
                       d != nullptr ? d->myName() : "Corv_startd", what, "startd/StartdStep", line);
}

}  // namespace

void StartdStep::setupVirtualMaster() {
    const char *fn = "void StartdStep::setupVirtualMaster()";
    const string host = kyvHostName();
    dprintfx(D_JOB | D_CKPT, "%s: Master VIP is %s.\n", fn, masterVirtualAddress().chars());
    dprintfx(D_JOB | D_CKPT, "%s: KYV Hostname is %s.\n", fn, host.chars());
    // A step that was given no virtual addresses has nothing to file.
    if (masterVirtualAddress().empty()) return;
    struct in_addr addr;
    if (inet_pton(AF_INET, masterVirtualAddress().chars(), &addr) != 1)
        throw vip_error("inet_pton call failed", __LINE__);
    CvMachine *m = Startd::machineNamed(host.chars());
    if (m == nullptr || m->add_aux_in_addr(addr) != 0)
        throw vip_error("Cannot add address to Machine BTrees", __LINE__);
    virtualMasterFiled = 1;
}

void StartdStep::removeVirtualMaster() {
    const char *fn = "void StartdStep::step_dies()";
    if (masterVirtualAddress().empty()) return;
    struct in_addr addr;
    if (inet_pton(AF_INET, masterVirtualAddress().chars(), &addr) != 1)
        dprintfx(D_ALWAYS, "%s: Unable to convert master virtual address \"%s\" to an in_addr.\n", fn,
                 masterVirtualAddress().chars());
    else if (!virtualMasterFiled)
        return;  // never filed by this step (its start failed first): another's filing stays
    else if (Machine::remove_aux_in_addr(addr) != 0)
        dprintfx(D_ALWAYS, "%s: Unable to remove master virtual address \"%s\" from Machine BTrees.\n", fn,
                 masterVirtualAddress().chars());
    virtualMasterFiled = 0;
}

void StartdStep::recover_starter() {
    Startd *d = Startd::theStartd;
    // The dead starter is the one the status file names. Its log joined
    // the common one when this daemon reaped it; one that died while the
    // daemon was down left its log behind.
    int dead = 0;
    if (d != nullptr && statusFile != nullptr && statusFile->restore(REC_STARTER_PID, dead) == 0 &&
        dead > 0) {
        const string log = d->starterLogPath();
        string path, old;
        path.sprintf("%s.%d", log.chars(), dead);
        old.sprintf("%s.%d.old", log.chars(), dead);
        struct stat st;
        if (!log.empty() && (lstat(path.chars(), &st) == 0 || lstat(old.chars(), &st) == 0))
            d->clean_starter_log(dead);
    }
    // The dead starter's step leaves SMT as the machine had it.
    if (StarterPid > 0) smtRequest("void StartdStep::recover_starter()", SMT_SETTLE);
    Flags = FLAG_RECOVERY_STARTER;
    StarterProcess *p = new StarterProcess(this, 0);
    dprintfx(D_STARTD, "Step %s: Starting Corv_starter in recovery mode\n", id().chars());
    if (p->exec_recover_starter(id()) < 1) {
        delete p;
        StarterPid = 0;
        return;
    }
    starterSocketPath = "";
    if (starterQueue != nullptr) {
        starterQueue->rel_ref(__PRETTY_FUNCTION__);
        starterQueue = nullptr;
    }
    dprintfx(D_ALWAYS, "JOB_RECOVERY: Step %s: Starting in recover mode. Starter process id = %d\n",
             id().chars(), StarterPid.load());
    Flags |= FLAG_STARTER_STARTED;
    change_state(STARTD_JOB_RECOVERING);
    if (statusFile == nullptr || statusFile->save(REC_STARTER_PID, StarterPid) != 0) {
        dprintfx(D_ALWAYS, "JOB_RECOVERY: %s can't to write status file, errno = %d\n", id().chars(), errno);
        StarterProcess::signalStarter(StarterPid, SIGKILL);
        if (d != nullptr) d->handleIOerror();
    }
}

void StartdStep::fetchJob() {
    Semaphore done(0, 0);
    Startd *d = Startd::theStartd;
    unixStreamQueue()->enQueue(new SendJobOutboundTransaction(this, &done), d ? d->localMachine() : nullptr);
    done.p();
}

int StartdStep::contact_starter() {
    Startd *d = Startd::theStartd;
    string path = d != nullptr ? d->commDirectory() : "";
    path += "/.";
    path += StarterPid;
    path += "_pos_sun";
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    if ((size_t)path.length() >= sizeof a.sun_path ||
        (strncpy(a.sun_path, path.chars(), sizeof a.sun_path - 1),
         connect(fd, (struct sockaddr *)&a, sizeof a) != 0)) {
        dprintfx(D_ALWAYS, "STARTD_INIT: Job %s can't contact starter, errno = %d.\n", id().chars(), errno);
        close(fd);
        return -1;
    }
    return fd;
}

void StartdStep::pass_open_socket(CvStream &stream, int command) {
    int fd = stream.detach_fd();
    if (fd >= 0) {
        int off = 0;
        ioctl(fd, FIONBIO, &off);
    }
    // The control buffer is sized for exactly one descriptor.
    std::vector<char> control(CMSG_SPACE(sizeof(int)));
    int sock = contact_starter();
    if (sock < 0) {
        dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s Cannot contact starter. errno = %d\n", id().chars(),
                 errno);
        if (fd >= 0) close(fd);
        return;
    }
    if (write(sock, &command, sizeof command) != (ssize_t)sizeof command) {
        dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s Cannot send command to starter. errno = %d\n",
                 id().chars(), errno);
        close(sock);
        if (fd >= 0) close(fd);
        return;
    }
    char two[2] = {0, 0};
    struct iovec iov {
        two, sizeof two
    };
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    if (sendmsg(sock, &msg, MSG_NOSIGNAL) != 2)
        dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET Job %s Cannot pass fd to starter. errno = %d\n", id().chars(),
                 errno);
    close(sock);
    if (fd >= 0) close(fd);
}

void StartdStep::handle_state_change(int code) {
    Startd *d = Startd::theStartd;
    switch (code) {
        case Status::READY:
            if (stepType() != 0 && stopPending) {
                stopStepProcesses();
                ignoreWallClock();
            }
            if (preemptPending == 1) {
                preempt();
                preemptPending = 0;
            }
            break;
        case Status::SOME_RUNNING:
            change_state(STARTD_JOB_RUNNING);
            if (ckptIntervalStarted == 0) startCkptInterval();
            break;
        case Status::RUNNING:
            runningReports++;
            change_state(STARTD_JOB_RUNNING);
            if (ckptIntervalStarted == 0) startCkptInterval();
            if (runningReports == 1 && stepType() == 0 && stopPending) stopStepProcesses();
            break;
        case Status::COMPLETED:
            change_state(STARTD_JOB_COMPLETING);
            break;
        case Status::REJECTED:
        case Status::REMOVED:
            change_state(STARTD_JOB_KILLING);
            break;
        case Status::VACATED:
            change_state(STARTD_JOB_VACATING);
            break;
        case Status::PREEMPTED:
            // Its starter slot is free again: the prestarter thread may
            // prepare another starter.
            if (d != nullptr) d->starterTable().postPrestarter(POST_UPDATE);
            break;
        default:
            break;
    }
    if (d != nullptr) d->wakeContext();
}

// ---- status intake -------------------------------------------------------------

void StartdStep::receive_status() {
    if (status == nullptr) return;
    const int now = status->state();
    Startd *d = Startd::theStartd;
    // The table knows which steps gave their slots back: a status in or
    // out of the preempted state counts the step out or back in (the
    // starter's previous state may already be the one it resumed to).
    if (d != nullptr) {
        if (now == Status::PREEMPTED)
            d->starterTable().preemptEntry(this);
        else
            d->starterTable().unpreemptEntry(this);
    }
    if (isTerminated()) {
        CV_STEP_WRITE_LOCK(this);
        // The starter measured this machine's seconds; the pool counts them
        // at the machine's speed.
        cpuscaleRusage(status->starterRusage());
        cpuscaleRusage(status->jobRusage());
        usageRecord2 = status->jobRusage();
        usageRecord3 = status->starterRusage();
        dprintfx(
            D_ACCOUNT | D_ACCOUNT_DETAIL,
            "STARTD: cpu usage after scaling received from starter for %s\n starter stime = %d.%06d, utime = "
            "%d.%06d\n job stime = %d.%06d, utime = %d.%06d\n",
            id().chars(), (int)usageRecord3.stime_sec, (int)usageRecord3.stime_usec,
            (int)usageRecord3.utime_sec, (int)usageRecord3.utime_usec, (int)usageRecord2.stime_sec,
            (int)usageRecord2.stime_usec, (int)usageRecord2.utime_sec, (int)usageRecord2.utime_usec);
        status->set_energy(0.0, 0.0);
        CV_STEP_UNLOCK(this);
        step_dies();
        power_job_end(2);
        return;
    }
    dprintfx(D_STARTD, "receive_status: process status\n");
    status->set_energy(0.0, 0.0);
    processStatus();
    CV_STEP_WRITE_LOCK(this);
    handle_state_change(now);
    CV_STEP_UNLOCK(this);
}

void StartdStep::reaper(int st) {
    Startd *d = Startd::theStartd;
    const int pid = StarterPid;
    if ((st & 0x7f) != 0 && (st & 0x7f) != 0x7f) {
        dprintfx(D_ALWAYS, "Starter %d died on signal %d\n", pid, st & 0x7f);
        dprintfx(D_ALWAYS, "Starter %d core file generated, coredump status = %d\n", pid, st & 0x80);
    } else {
        dprintfx(D_ALWAYS, "Starter %d exited with status %d\n", pid, (st >> 8) & 0xff);
    }
    if (isTerminated()) {
        CV_STEP_WRITE_LOCK(this);
        if (StarterPid == pid) StarterPid = 0;
        CV_STEP_UNLOCK(this);
        return;
    }
    if (Flags & FLAG_RECOVERY_STARTER) {
        statusLock.p();
        CV_STEP_WRITE_LOCK(this);
        if (statusFile == nullptr || statusFile->restore(REC_JOB_USAGE, usageRecord2) != 0)
            usageRecord2.zero();
        if (statusFile == nullptr || statusFile->restore(REC_STARTER_USAGE, usageRecord3) != 0) {
            if (dispatchUsage != nullptr) usageRecord3 = dispatchUsage->starterUsage();
        }
        validateStatus();
        StarterPid = 0;
        CV_STEP_UNLOCK(this);
        step_dies();
        statusLock.v();
        return;
    }
    if (d != nullptr) d->starterTable().decrShutdownActiveCount();
    if (d != nullptr && !d->shuttingDownFlag()) {
        // What the dead starter left was killed at its end.
        CV_STEP_WRITE_LOCK(this);
        d->shutdownLock().pr();
        recover_starter();
        d->shutdownLock().v();
        CV_STEP_UNLOCK(this);
    } else {
        CV_STEP_WRITE_LOCK(this);
        StarterPid = 0;
        CV_STEP_UNLOCK(this);
    }
}

void StartdStep::vacate_order(int signal) {
    dprintfx(D_ALWAYS, "Called vacate_order() for step %s.\n", id().chars());
    if (StarterPid > 0) {
        delete savedUsage;
        savedUsage = dispatchUsage != nullptr ? dispatchUsage->dup() : nullptr;
        Flags |= FLAG_TERMINATE_REQUESTED;
        change_state(STARTD_JOB_VACATING);
        kill_starter(signal);
        return;
    }
    dprintfx(D_ALWAYS, "VACATE_JOB: no starter process active for step %s.\n", id().chars());
    // A step that has ended keeps its final state; it is only reported again.
    if (status != nullptr && !isTerminated()) status->state(Status::VACATED);
    CV_STEP_UNLOCK(this);
    statusLock.p();
    processStatus();
    statusLock.v();
    if (Startd *d = Startd::theStartd) d->wakeContext();
    CV_STEP_WRITE_LOCK(this);
}

// ---- status processing ----------------------------------------------------------

namespace {

// The machine's current SMT state, which every report carries.
int machine_smt_state() {
    Startd *d = Startd::theStartd;
    return d != nullptr && d->localMachine() != nullptr ? int(d->localMachine()->smtState())
                                                        : int(SMT_NOT_SUPPORTED);
}

}  // namespace

void StartdStep::processStatus() {
    if (status == nullptr) return;
    status->set_smtState(machine_smt_state());
    if (status->prevState() == Status::RUNNING && status->state() == Status::READY) {
        dprintfx(D_ALWAYS,
                 "JOB_STATUS: Job %s had status->old_state = RUNNING so not sending to schedd at %s.\n",
                 id().chars(), scheddHost().chars());
        return;
    }
    // A node of a tree (a top node with children, or a node below it that
    // knows its parent) sends up the tree what the tree collects; every
    // other status goes to the job queue daemon directly.
    if (inATree())
        processStatusHierarchical();
    else
        processStatusAlways();
}

bool StartdStep::goesUpTheTree() {
    if (status == nullptr) return false;
    const int state = status->state();
    const int ended = isTerminated();
    const int flags = lockedFlags();
    return verifyPending == 1 ||
           (status->prevState() == Status::PENDING && !(flags & FLAG_FROM_TERMINATED)) ||
           state == Status::RUNNING || (flags & FLAG_IN_HIC_TABLE) || state == expectedState ||
           (expectedState != Status::NONE && ended) || (collectedState != Status::NONE && ended);
}

void StartdStep::processStatusHierarchical() {
    static const char *const fn = "void StartdStep::processStatusHierarchical()";
    Startd *d = Startd::theStartd;
    const char *local = d != nullptr && d->localMachine() != nullptr ? d->localMachine()->name().chars() : "";
    Status *mine = machineStatus(local);
    // The collection, or the direct report, may take the ended step out of
    // the table: the reference held here is the last use of the step. The
    // direct report is made under childrenStatusLock, so that no child's
    // report opens a collection on a step that leaves the table.
    getJobRef(fn);
    childrenStatusLock.p();
    if (!goesUpTheTree()) {
        processStatusAlways();
    } else {
        dprintfx(D_STARTD, "The Status::STATE_%s is sent using Hierarchical Communication.\n",
                 Status::stateName(status->state()));
        if (mine == nullptr) {
            dprintfx(D_ALWAYS, "JOB_CLEAN: Step %s cannot find status object for %s.\n", id().chars(), local);
        } else {
            Status copy;
            copy = *mine;
            copy.set_smtState(machine_smt_state());
            if (mine->state() == Status::READY && lockedState() == STARTD_JOB_RUNNING)
                copy.state(Status::RUNNING);
            processStatusFinal();
            // The ended step's accounting goes up the tree too, before its
            // last status (which may take the step out of the table).
            if (accountingDue()) {
                Status acct;
                acct = *mine;
                acct.dispatchUsage(mine->dispatchUsage() != nullptr ? mine->dispatchUsage()->dup() : nullptr);
                updateHierarchicalAcct(acct);
            }
            updateHierarchicalStatus(copy);
        }
    }
    childrenStatusLock.v();
    relJobRef(fn);
}

int StartdStep::inATree() const {
    return hierarchical() && (hierLevel == 0 ? childCount > 0 : !parentName.empty());
}

int StartdStep::scheddLane() const { return inATree() ? 0 : Startd::scheddLane(id()); }

void StartdStep::processStatusAlways() {
    Startd *d = Startd::theStartd;
    if (status == nullptr) return;
    dprintfx(D_ALWAYS, "JOB_STATUS: Job %s Status = %s\n", id().chars(), Status::stateName(status->state()));
    const string host = scheddHost();
    CvMachine *schedd = host.empty() ? nullptr : Startd::machineNamed(host.chars());
    if (schedd == nullptr || d == nullptr) {
        dprintfx(D_ALWAYS, "QUEUED_STATUS: Job %s unable locate schedd on %s.\n", id().chars(), host.chars());
        return;
    }
    const char *local = d->localMachine() != nullptr ? d->localMachine()->name().chars() : "";
    Status *mine = machineStatus(local);
    if (accountingDue()) {
        Status *copy = nullptr;
        if (mine == nullptr) {
            dprintfx(D_ALWAYS, "ACCT_UPDATE: Step %s cannot find status object for %s.\n", id().chars(),
                     local);
        } else {
            copy = new Status();
            *copy = *mine;
            copy->dispatchUsage(mine->dispatchUsage() != nullptr ? mine->dispatchUsage()->dup() : nullptr);
        }
        d->queueSchedd(host.chars(), new AcctUpdateCommand(id(), copy), nullptr, scheddLane());
    }
    dprintfx(D_ALWAYS, "QUEUED_STATUS: Step %s queueing status to schedd at %s\n", id().chars(),
             host.chars());
    Status *copy = nullptr;
    if (mine == nullptr) {
        dprintfx(D_ALWAYS, "JOB_CLEAN: Step %s cannot find status object for %s.\n", id().chars(), local);
    } else {
        copy = new Status();
        *copy = *mine;
        copy->set_smtState(machine_smt_state());
        if (mine->state() == Status::READY && lockedState() == STARTD_JOB_RUNNING)
            copy->state(Status::RUNNING);
    }
    int removed = 0;
    const int ended = isTerminated();
    if (!(lockedFlags() & FLAG_FROM_TERMINATED) && ended) {
        // The step's processes are gone: its windows are given back.
        startd_unload_switch_tables(this);
        removed = 1;
        SendStatusOutboundTransaction *tx =
            new SendStatusOutboundTransaction(id(), dispatch_time(), copy, removed);
        delete copy;
        d->queueSchedd(host.chars(), tx, nullptr, scheddLane());
        processStatusFinal();
        // The table's reference may be the last one: nothing of the step is
        // used after this.
        d->starterTable().removeEntry(this);
        return;
    }
    SendStatusOutboundTransaction *tx =
        new SendStatusOutboundTransaction(id(), dispatch_time(), copy, removed);
    delete copy;
    d->queueSchedd(host.chars(), tx, nullptr, scheddLane());
    processStatusFinal();
}

void StartdStep::processStatusFinal() {
    Startd *d = Startd::theStartd;
    const string host = scheddHost();
    if (d == nullptr || host.empty()) {
        dprintfx(D_ALWAYS, "QUEUED_STATUS: Job %s unable locate schedd on %s.\n", id().chars(), host.chars());
        return;
    }
    if (!isTerminated() && ckptStart > 0 && isPrimaryNode()) {
        CkptUpdateData *data = new CkptUpdateData();
        data->_step_id = id();
        data->_start_time = ckptStart;
        data->_event = ckptInProgress == 1 ? CkptUpdateData::START : CkptUpdateData::FAILURE;
        if (data->_event == CkptUpdateData::FAILURE) {
            data->_end_time = ckptRecord21;
            data->_return_code = ckptRecord22;
        }
        d->queueSchedd(host.chars(), new CkptUpdateOutboundTransaction(data, CV_KIND_STARTD, CV_KIND_SCHEDD),
                       nullptr, scheddLane());
    }
}

void StartdStep::validateStatus() {
    if (status == nullptr) return;
    static const char *const why = "Starter terminated abnormally without reporting status.";
    switch (status->state()) {
        case Status::PENDING:
        case Status::READY:
            status->state(Status::REJECTED);
            status->setMessage(string(why), Status::MSG_ERROR);
            break;
        case Status::PREEMPTED:
            if (Startd::theStartd) Startd::theStartd->starterTable().unpreemptEntry(this);
            // fall through
        case Status::SOME_RUNNING:
        case Status::RUNNING:
            status->state(Status::VACATED);
            status->setMessage(string(why), Status::MSG_ERROR);
            break;
        default:
            break;
    }
}

void StartdStep::queueDeferredStatus() {
    Semaphore done(0, 0);
    Startd *d = Startd::theStartd;
    unixStreamQueue()->enQueue(new PingOutboundTransaction(this, &done), d ? d->localMachine() : nullptr);
    done.p();
}
