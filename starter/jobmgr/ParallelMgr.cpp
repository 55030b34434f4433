// The parallel job manager (see ParallelMgr.h).
#include "starter/jobmgr/ParallelMgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cvapi/base/dprintf.h"
#include "cvapi/files/CkptCntlFile.h"
#include "cvapi/mail/Mailer.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/FileDesc.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"
#include "starter/jobmgr/StatusMgr.h"
#include "starter/tx/StarterOutbound.h"

namespace {

// Runs a parallel step on one machine. getFullJob comes before buildHostList, which writes the
// machine file and puts its path in the environment later given to the tasks. prologsComplete then
// loads switch tables and mounts addresses, and either reports READY or, on the master node, goes
// on to the privilege check. Requests for tasks reach runSlaveTask, which answers the peer and
// calls startTask. The process pointers in _instances and the process count tell taskCompletes
// whether to reset the tasks, wait, or call cleanupJob.
const char *sid() { return Starter::step_id.chars(); }

// The uid that owns process `pid`, or -1 when there is no such process.
long process_owner(int pid) {
    // Zero and negative numbers name no single process, so they give -1 before a path is built.
    if (pid <= 0) return -1;
    struct stat st;
    string path;
    path.sprintf("/proc/%d", pid);
    return stat(path.chars(), &st) == 0 ? static_cast<long>(st.st_uid) : -1;
}

}  // namespace

ParallelMgr::ParallelMgr(Job *job) : JobMgr(job), _full_job(nullptr), _task_count(0) {}

ParallelMgr::~ParallelMgr() {
    if (_full_job) _full_job->rel_ref("ParallelMgr");
    for (CvSwitchAdapter *a : _switches) delete a;
}

// ------------------------------------------------------------- the full job

int ParallelMgr::getFullJob() {
    if (_full_job) return 0;
    // Without the master task the job already at hand serves as the full job. It gets a reference
    // of its own, so the destructor can release it just as it does a fetched one.
    if (!masterTask()) {
        _full_job = _job;
        if (_full_job) _full_job->get_ref("ParallelMgr");
        return 0;
    }
    Job *full = new Job();
    // The reference is taken before the transaction uses the job. A failure drops it again, while
    // success leaves it with _full_job until the destructor.
    full->get_ref("ParallelMgr");
    SendJobStepOutboundTransaction *tx =
        new SendJobStepOutboundTransaction(full, step()->id(), CV_KIND_SCHEDD);
    tx->setRetryLimit(3);
    const int failed = enqueueToSchedd(tx);
    UiLink<Step> *c = nullptr;
    // A job that arrives without a first step is as useless as a failed transfer, so both end the
    // step.
    if (failed || !full->getFirstStep(c)) {
        full->rel_ref("ParallelMgr");
        string msg;
        dprintfToBuf(msg, D_NLS | D_NOHEADER, 19, 31, "%s: Cannot receive job data from schedd on %s.\n",
                     programName().chars(), _job->scheddHost().chars());
        stepError(msg, 12);
        return 1;
    }
    _full_job = full;
    return 0;
}

// ------------------------------------------------------------- the machine file

void ParallelMgr::taskHosts(Job *job, const string &local, SimpleVector<string> &hosts) {
    // The list repeats a machine once per task it runs. With machines A (count 2) and B (count 1)
    // and a task with num_tasks 3, A is inserted 2 * 3 = 6 times, then B 3 times. A null job or
    // one without steps leaves the list empty.
    hosts.clear();
    UiLink<Step> *sc = nullptr;
    Step *s = job ? job->getFirstStep(sc) : nullptr;
    UiLink<Node> *nc = nullptr;
    for (Node *n = s ? s->getFirstNode(nc) : nullptr; n; n = s->getNextNode(nc)) {
        std::vector<std::pair<string, int>> machines;
        for (NodeMachineUsage *u : n->machineUsages()) {
            const string &name = u->machine() ? u->machine()->name() : u->machineName();
            // A count of zero or less is taken as 1, so a listed machine still gets its tasks.
            machines.push_back({name, u->count() > 0 ? u->count() : 1});
        }
        if (machines.empty()) machines.push_back({local, 1});
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->getFirstTask(tc); t; t = n->getNextTask(tc)) {
            if (t->task_type() == Task::TASK_MASTER) continue;
            const int per = t->num_tasks() > 0 ? t->num_tasks() : 1;
            for (auto &m : machines)
                for (int i = 0; i < m.second * per; ++i) hosts.insert(m.first);
        }
    }
}

int ParallelMgr::writeMachineFile(const string &path, SimpleVector<string> &hosts) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
    // O_CLOEXEC keeps the descriptor out of programs started later.
    int fd = ::open(path.chars(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    int lines = 0;
    for (int i = 0; i < hosts.size(); ++i) {
        string line = hosts[i] + "\n";
        if (write(fd, line.chars(), static_cast<size_t>(line.length())) !=
            static_cast<ssize_t>(line.length())) {
            // close may change errno, so the value is put back for the caller's message.
            const int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        ++lines;
    }
    // The mode whatever the umask made of it.
    if (fchmod(fd, 0644) != 0 || close(fd) != 0) return -1;
    return lines;
}

// cleanupJob builds the path again from here instead of reading _machine_file, so it has the right
// name even if makeMachineFile never ran.
string ParallelMgr::machineFilePath() { return executeDirectory() + "/" + step()->id() + ".machinefile"; }

int ParallelMgr::makeMachineFile() {
    taskHosts(_full_job ? _full_job : _job, localMachineName(), _host_list);
    _machine_file = machineFilePath();
    const int lines = writeMachineFile(_machine_file, _host_list);
    if (lines < 0) {
        const int e = errno;
        string msg;
        dprintfToBuf(msg, D_NLS | D_NOHEADER, 19, 55,
                     "%1$s: 2512-940 Could not open machine file: %2$s, errno = %3$d.\n",
                     programName().chars(), _machine_file.chars(), e);
        stepError(msg, 12);
    }
    return lines;
}

// The line count becomes the task count: six lines give _task_count 6 and six zeros in _per_task.
// If the file could not be written, the counts and the environment stay as they were.
void ParallelMgr::buildHostList() {
    const int lines = makeMachineFile();
    if (lines < 0) return;
    _task_count = lines;
    _per_task.assign(static_cast<size_t>(lines), 0u);
    dprintfx(D_STARTER, "%s : TotalTaskCount: %d\n", "virtual void ParallelMgr::buildHostList()",
             _task_count);
    _env.addUserVar(new string(string("CORV_HOSTFILE=") + _machine_file));
}

// ------------------------------------------------------------- set-up

int ParallelMgr::prologsComplete() {
    // Each step stops the sequence on failure. Without the master task the machine can report
    // READY at once; the master node makes the checkpoint control file first and ends in the
    // privilege check instead of calling setupComplete here.
    if (loadSwitchTables() != 0) return 1;
    if (mountVirtualInterfaces() != 0) return 1;
    if (!masterTask()) return setupComplete();
    if (makeCkptCntlFile() != 0) return 1;
    return runCheckPriv();
}

int ParallelMgr::makeCkptCntlFile() {
    UiLink<Step> *c = nullptr;
    // A missing full job, or a first step that is no JobStep, gives null here, which means there
    // is nothing to make and is no error.
    JobStep *s = _full_job ? dynamic_cast<JobStep *>(_full_job->getFirstStep(c)) : nullptr;
    if (!s) return 0;
    StepVars *sv = s->stepVars();
    // Not for a restart (it keeps the first run's), nor without
    // checkpointing, nor without a blocking.
    if ((sv->_flags & 0x2) || sv->_checkpoint == 2 || sv->_blocking == 0) return 0;
    CkptCntlFile f(sv->seldom()._ckpt_dir, sv->seldom()._ckpt_file);
    // Made as the job's owner: its place is the user's to name.
    Credential *cred = _job->credential();
    // Kept for the setregid below, because setUserRgidEgid changes both group ids.
    const gid_t rgid = getgid(), egid = getegid();
    string error;
    int rc = 1;
    // The groups change before the effective uid: once that is the user's, the process may no
    // longer have the right to change its group ids. If either switch fails, rc keeps its initial
    // 1 and the step ends.
    if (cred->setUserRgidEgid() != 0 || cred->setUserEuid() != 0) {
        dprintfToBuf(error, D_NLS | D_NOHEADER, 19, 57,
                     "%1$s: Cannot create the checkpoint control file %2$s as user %3$s.\n",
                     programName().chars(), f.path().chars(), cred->userName().chars());
    } else {
        rc = f.create(programName().chars(), error);
        if (rc == 0) {
            if (f.writeTaskGeometry(s) != 0 || f.close() != 0) {
                const int e = errno;
                dprintfToBuf(error, D_NLS | D_NOHEADER, 19, 58,
                             "%1$s: Cannot write the checkpoint control file %2$s, errno = %3$d [%4$s].\n",
                             programName().chars(), f.path().chars(), e, strerror(e));
                rc = 1;
            } else {
                dprintfx(D_CKPT, "%s Checkpoint control file %s written.\n", sid(), f.path().chars());
            }
        }
        cred->unsetUserEuid();
    }
    // Done on both paths, since the group switch may have worked even where the uid switch failed.
    // It follows unsetUserEuid because restoring the groups needs the old uid's rights.
    if (setregid(rgid, egid) != 0)
        dprintfx(D_ALWAYS, "%s Cannot restore the group ids, errno = %d.\n", sid(), errno);
    if (rc == 1) {
        stepError(error, 12);
        return 1;
    }
    return 0;
}

// The socket listener is opened before READY is reported, so that a peer reacting to READY finds
// something to connect to. Failure of either ends the step.
int ParallelMgr::setupComplete() {
    Starter *st = Starter::theStarter;
    string error;
    if (st && st->enableBaseUnixSocket(error) != 0) {
        stepError(error, 12);
        return 1;
    }
    if (_status_mgr->setupComplete() != 0) {
        string msg;
        dprintfToBuf(msg, D_NLS | D_NOHEADER, 19, 32,
                     "%s: Cannot send READY status to the startd, the job step will be rejected.\n",
                     programName().chars());
        stepError(msg, 12);
        return 1;
    }
    // The master task waits for the job queue daemon's InitiateExec.
    return 0;
}

// The order is carried out only from READY and with no process counted. One that comes too early,
// or again while something still runs, is logged and dropped without harm to the step.
void ParallelMgr::initiateExecOrder() {
    if (_status_mgr->state() != Status::READY) {
        dprintfx(
            D_ALWAYS,
            "%s Ignoring request to start executable because step is not in a READY state (state = %s).\n",
            sid(), Status::stateName(_status_mgr->state()));
        return;
    }
    if (processCount() != 0) {
        dprintfx(D_ALWAYS,
                 "%s Ignoring request to start executable because active process count is not zero (process "
                 "count = "
                 "%d).\n",
                 sid(), processCount());
        return;
    }
    runMaster();
}

// ------------------------------------------------------------- tasks

TaskInstance *ParallelMgr::firstReadyTask() {
    // The order of _instances decides which task is first. The master task is passed over because
    // initiateExecOrder starts it through runMaster, and an instance with a process is already
    // taken.
    for (TaskInstance *t : _instances)
        if (t->state() == TaskInstance::READY && t->task() != masterTask() && !t->process()) return t;
    return nullptr;
}

void ParallelMgr::answer(CvStream &s, int value) {
    s.encode();
    if (s.route(value)) s.endofrecord(true);
}

// Forks the command for one instance, or one process for the whole node, then tells the status
// manager. The process enters _processes only after a successful fork; on failure it is deleted,
// the step is ended and no task changes state.
TaskProcess *ParallelMgr::startTask(TaskInstance *ti, const string &command, int fd, int stdio, int mode) {
    const int all = mode == START_ALL;
    JobStep *js = dynamic_cast<JobStep *>(_step);
    TaskProcess *tp = new TaskProcess(this, StarterProcess::TASK);
    tp->_instance = ti;
    tp->_text = command;
    // Set before getTaskEnv, so that the environment built there carries the step's initial
    // working directory.
    if (js) _env.setPwdVar(js->stepVars()->_iwd.chars());
    char **env = _env.getTaskEnv();
    string user = _job->credential()->userName();
    char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                    const_cast<char *>(command.chars()), nullptr};
    // One descriptor serves as all three standard files. The wrapper only borrows it and is
    // detached after the fork, because the caller's stream still holds the same descriptor.
    FileDesc sock(fd);
    FileDesc *fds[3] = {&sock, &sock, &sock};
    const int rc = tp->setpenv(nullptr, stdio ? 3 : -1, stdio ? fds : nullptr,
                               const_cast<char *>(user.chars()), StarterProcess::SETPENV_FLAGS, env, argv, 0);
    // Saved at once, because detach and free may overwrite errno before the message is built.
    const int err = errno;
    sock.detach();
    free(env);
    if (rc < 0) {
        delete tp;
        string msg;
        dprintfToBuf(msg, D_NLS | D_NOHEADER, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n",
                     programName().chars(), "parallel task", err, strerror(err));
        stepError(msg, 12);
        return nullptr;
    }
    _processes.insert_first(tp);
    if (all) {
        dprintfx(D_ALWAYS, "%s All parallel task started, command = %s (pid=%d process count=%d).\n", sid(),
                 command.chars(), static_cast<int>(tp->pid()), processCount());
        // One process serves every task of the node: they run, and end,
        // as one group.
        for (TaskInstance *t : _instances)
            if (t->state() == TaskInstance::READY && t->task() != masterTask()) t->setProcess(tp);
        // Must follow the loop above: this call turns READY instances into RUNNING, and the loop
        // picks them by READY. No pid is set in this branch, as the one process is not the tasks'
        // own; updateTaskPids brings those later.
        _status_mgr->allTasksStarted();
    } else if (mode == START_MPICH) {
        ti->setProcess(tp);
        ti->setPid(tp->pid());
        dprintfx(D_ALWAYS, "%s Mpich  parallel task started, command = %s (pid=%d process count=%d).\n",
                 sid(), command.chars(), static_cast<int>(tp->pid()), processCount());
        _status_mgr->mpichTaskStarted(ti);
    } else {
        ti->setProcess(tp);
        ti->setPid(tp->pid());
        dprintfx(D_ALWAYS,
                 "%s Parallel task started, task id = %d, command = %s (pid=%d process count=%d).\n", sid(),
                 ti->id(), command.chars(), static_cast<int>(tp->pid()), processCount());
        _status_mgr->taskStarted(ti);
    }
    return tp;
}

void ParallelMgr::initTask() {
    JobMgr::initTask();
    JobStep *js = dynamic_cast<JobStep *>(step());
    const string dir = js ? js->stepVars()->_iwd : string();
    // A step without a directory stays where the common set-up left it.
    if (dir.empty() || chdir(dir.chars()) == 0) return;
    const int e = errno;
    string msg;
    dprintfToBuf(msg, D_NLS | D_NOHEADER, 1, 2,
                 "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n", programName().chars(),
                 "initial working", dir.chars(), localMachineName().chars(), static_cast<int>(geteuid()), e,
                 strerror(e));
    startupFailure(msg.chars(), failurePath().chars());
}

// Prefers the child socket and falls back to the starter's base socket while the child path is
// empty.
string ParallelMgr::failurePath() {
    Starter *st = Starter::theStarter;
    if (!st) return string();
    return st->childSocketPath().empty() ? st->unixSocketPath() : st->childSocketPath();
}

void ParallelMgr::runSlaveTask(int fd, int command) {
    CvConnStream s(new FileDesc(fd));
    s.set_timeout(30000);
    // An ended step starts nothing: answered at once, whatever the peer
    // still sends.
    if (_status_mgr->isTerminated()) {
        answer(s, STEP_ENDED);
        return;
    }
    if (_status_mgr->state() == Status::PREEMPTED) {
        dprintfx(D_FULLDEBUG, "ParallelMgr::runSlaveTask() state is PREEMPTED, returning ready_ack (-13).\n");
        answer(s, STEP_PREEMPTED);
        return;
    }
    // Stays -1 for command 130, which carries no task id, and so selects the start of all ready
    // tasks below.
    int task = -1;
    if (command == 130) {
        dprintfx(D_STARTER, "%s The SpawnParallelTaskManagerCmd is received, No Need to receive task Id.\n",
                 sid());
        s.encode();
        int zero = 0;
        if (!s.route(zero) || !s.endofrecord(true)) return;
        s.decode();
        if (!s.position()) return;
    } else {
        s.decode();
        if (!s.position() || !s.route(task)) {
            dprintfx(D_ALWAYS, "%s Cannot receive task id to start parallel task.\n", sid());
            return;
        }
    }
    string text;
    if (!s.route(text)) {
        dprintfx(D_ALWAYS, "%s Cannot receive command to start parallel task.\n", sid());
        return;
    }
    s.skiprecord();
    int reply = TASK_STARTED;
    TaskInstance *ti = nullptr;
    if (task == -1) {
        ti = firstReadyTask();
        if (!ti) {
            dprintfx(D_ALWAYS, "%s Request to start all tasks failed, no tasks are in ready state.\n", sid());
            reply = TASK_BUSY;
        }
    } else {
        // A named task is refused as unknown when its id is not found or is the master's, and as
        // busy when it already has a process.
        ti = findTaskInstance(task);
        if (!ti || ti->task() == masterTask()) {
            dprintfx(D_ALWAYS, "%s Request to start task %d failed, task id not found.\n", sid(), task);
            reply = NO_TASK;
        } else if (ti->process()) {
            dprintfx(D_ALWAYS,
                     "%s Request to start task %d failed, process is already running for this task.\n", sid(),
                     task);
            reply = TASK_BUSY;
        }
    }
    // The answer goes out before the fork because the socket then becomes the task's standard
    // files, where a late integer would mix with program output. A fork that fails afterwards is
    // therefore not told to this peer but ends the step. If the answer cannot be sent, nothing is
    // started.
    s.encode();
    if (!s.route(reply) || !s.endofrecord(true) || reply != TASK_STARTED) return;
    // Task id -1 (always so for 130, the partition manager) asks for one
    // process for all the node's ready tasks.
    startTask(ti, text, fd, 1, task == -1 ? START_ALL : START_ONE);
}

// The pids are matched to task ids in ascending order, whatever the order of _instances. With
// instances 2, 0, 1 and pids 500, 501, 502, task 0 gets 500, task 1 gets 501 and task 2 gets 502.
// Negative ids are left out, a repeated id counts once, and surplus pids are ignored.
void ParallelMgr::updateTaskPids(int *pids, int count) {
    if (!pids || count <= 0) return;
    std::vector<TaskInstance *> walk;
    std::vector<int> ids;
    for (TaskInstance *t : _instances)
        if (t->id() >= 0) {
            walk.push_back(t);
            ids.push_back(t->id());
        }
    std::vector<int> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    const uid_t owner = _job->credential()->uid();
    for (int i = 0; i < count && i < static_cast<int>(sorted.size()); ++i) {
        auto at = std::find(ids.begin(), ids.end(), sorted[static_cast<size_t>(i)]);
        TaskInstance *t = walk[static_cast<size_t>(at - ids.begin())];
        // Only a process of the job's user is taken for one of its tasks.
        if (process_owner(pids[i]) != static_cast<long>(owner)) {
            dprintfx(D_ALWAYS, "%s Process %d is not a process of user %s; task %d keeps its process id.\n",
                     sid(), pids[i], _job->credential()->userName().chars(), t->id());
            continue;
        }
        t->setPid(pids[i]);
    }
    // Runs after all pids are set; attachRSet does nothing for an instance without a pid or an
    // allocated CPU set.
    for (TaskInstance *t : _instances) t->attachRSet();
}

void ParallelMgr::readyTasks() { _status_mgr->readyTasks(); }

void ParallelMgr::taskCompletes() {
    if (masterTask()) {
        TaskInstance *master = nullptr;
        for (TaskInstance *t : _instances)
            if (t->task() == masterTask()) {
                master = t;
                break;
            }
        // A master instance that still has its process means some other task ended, so the ended
        // tasks become READY for another start.
        if (master && master->process()) {
            dprintfx(D_STARTER,
                     "%s taskCompletes: master task has not completed, resetting task state (process count = "
                     "%d).\n",
                     sid(), processCount());
            readyTasks();
        } else if (processCount() > 0 && _status_mgr->terminatingCkpt == 1) {
            // Cancelled first, so the full wait starts anew each time a process ends during the
            // checkpoint.
            _exit_timer.cancel();
            _exit_timer.enable(EXIT_TIMER_MS, &_exit_event);
            dprintfx(
                D_STARTER,
                "%s taskCompletes: master task completed, waiting for checkpoint and other tasks to complete "
                "(process count = %d).\n",
                sid(), processCount());
        } else if (processCount() > 0) {
            // While the exit timer is armed a wait is already under way, so no further signal is
            // sent from here.
            if (!_exit_timer.armed()) terminateProcesses(15);
            dprintfx(
                D_STARTER,
                "%s taskCompletes: master task completed, waiting for all other tasks to terminate (process "
                "count = %d).\n",
                sid(), processCount());
        } else {
            dprintfx(D_STARTER, "%s taskCompletes: master task and all other tasks have completed.\n", sid());
            // With a checkpoint process still active the clean-up is not done in this call.
            if (!_status_mgr->ckptProcessActive) cleanupJob();
        }
        return;
    }
    // Without the master task, an ended task does not end the step. Once the step has been
    // terminated, clean-up waits until the last process is gone.
    if (!_status_mgr->isTerminated()) {
        dprintfx(
            D_STARTER,
            "%s taskCompletes: master task not running on this node, resetting task state (process count = "
            "%d).\n",
            sid(), processCount());
        readyTasks();
    } else if (processCount() == 0) {
        cleanupJob();
    }
}

// Undoes what this class set up, then hands over to the base class. A machine file that does not
// exist is no error, since a machine may never have written one.
void ParallelMgr::cleanupJob() {
    unloadSwitchTables();
    unmountVirtualInterfaces();
    const string path = machineFilePath();
    dprintfx(D_STARTER, "%s: Removing machine file file: %s\n", "virtual void ParallelMgr::cleanupJob()",
             path.chars());
    if (unlink(path.chars()) != 0 && errno != ENOENT)
        dprintfx(D_ALWAYS, "%s Cannot remove machine file %s, errno = %d.\n", sid(), path.chars(), errno);
    JobMgr::cleanupJob();
}

// ------------------------------------------------------------- start mail

void ParallelMgr::sendStartupMail() {
    Mailer *m = startupMailHeader();
    if (!m) return;
    string label;
    dprintfToBuf(label, D_NLS | D_NOHEADER, 20, 5, "Executable:");
    m->append_line("%18s %s\n", label.chars(), masterTask() ? masterTask()->executable().chars() : "");
    dprintfToBuf(label, D_NLS | D_NOHEADER, 20, 6, "Job Step Type:");
    m->append_line("%18s %s\n", label.chars(),
                   strcmp(jobType(), "PARALLEL") == 0 ? "Parallel" : "MPICH Parallel");
    dprintfToBuf(label, D_NLS | D_NOHEADER, 20, 45, "Number of Tasks:");
    // The number and the names come from the list makeMachineFile filled, so a host running four
    // tasks counts as four and is printed four times.
    m->append_line("%18s %d\n", label.chars(), _host_list.size());
    dprintfToBuf(label, D_NLS | D_NOHEADER, 20, 46, "Host Name:");
    m->append_line("%-30.30s\n", label.chars());
    m->append_line("%-30.30s\n", "------------------------------");
    for (int i = 0; i < _host_list.size(); ++i) m->append_line("%-30s\n", _host_list[i].chars());
    m->send();
    delete m;
}
