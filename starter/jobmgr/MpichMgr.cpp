// The MPICH job manager (see MpichMgr.h).
#include "starter/jobmgr/MpichMgr.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cvapi/base/dprintf.h"
#include "cvapi/hier/HierarchicalCommunique.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/ListenInfo.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"
#include "starter/jobmgr/StatusMgr.h"
#include "starter/tx/StarterOutbound.h"

namespace {

const char *sid() { return Starter::step_id.chars(); }

// 164: the step id and the master's listen port, to the job queue daemon.
class MpichReadyOutboundTransaction : public StarterOutboundTransaction {
  public:
    MpichReadyOutboundTransaction(int port, const string &stepId)
        : StarterOutboundTransaction(164, CV_KIND_SCHEDD, 4), _port(port), _step_id(stepId) {}
    int do_command() override {
        CvStream *s = getStream();
        dprintfx(D_FULLDEBUG, "%s Sending MpichReadyCmd to schedd.\n", sid());
        s->encode();
        if (!s->route(_step_id)) return failed("%s Could not send step id to schedd, errno=%d.\n");
        if (!s->route(_port) || !s->endofrecord(true))
            return failed("%s Could not send master_port  to schedd, errno=%d.\n");
        return 0;
    }

  private:
    int _port;
    string _step_id;
};

// 166: the job queue daemon is asked to end the step, with the reason.
class MpichTerminateStepOutboundTransaction : public StarterOutboundTransaction {
  public:
    MpichTerminateStepOutboundTransaction(const string &message, const string &stepId)
        : StarterOutboundTransaction(166, CV_KIND_SCHEDD, 3), _message(message), _step_id(stepId) {}
    int do_command() override {
        CvStream *s = getStream();
        dprintfx(D_FULLDEBUG, "%s Sending MpichTerminateStepCmd to schedd.\n", sid());
        s->encode();
        if (!s->route(_step_id)) return failed("%s Could not send step id to schedd, errno=%d.\n");
        if (!s->route(_message) || !s->endofrecord(true))
            return failed("%s Could not send error_msg  to schedd, errno=%d.\n");
        return 0;
    }

  private:
    string _message;
    string _step_id;
};

// Sends `tx` over a stream to `host`:`port` and waits for its end: 0
// delivered, 1 not.
int send_to(const string &host, int port, OutboundTransAction *tx) {
    Starter *st = Starter::theStarter;
    if (st) st->setRequestOutcome(Starter::OUTCOME_NONE);
    MachineQueue *q = new MachineStreamQueue(nullptr, port);
    q->setHost(host.chars());
    q->setSynchronous(1);
    q->setRetryDelay(500);
    const int sent = q->enQueue(tx);
    q->shutdown();
    q->rel_ref("MpichMgr");
    return !sent || (st && st->requestOutcome() == Starter::OUTCOME_FAILED) ? 1 : 0;
}

}  // namespace

MpichMgr::MpichMgr(Job *job)
    : ParallelMgr(job),
      _tasks_total(0),
      _master_port(-1),
      _master_listen(nullptr),
      _tasks_reported(0),
      _mpich_complete(0),
      _manager_pid(-1),
      _manager_socket(-1),
      _manager_started(0),
      _terminate_sent(0),
      _own_files(0) {}

MpichMgr::~MpichMgr() {
    if (_manager_socket >= 0) close(_manager_socket);
}

int MpichMgr::admitTaskStatus(const CvIdentity &peer, int code, void *) {
    return code == 168 && cv_is_daemon_identity(peer);
}

// ------------------------------------------------------------- master set-up

void MpichMgr::removeOldFile(const string &file, const char *which) {
    JobStep *js = dynamic_cast<JobStep *>(_step);
    if (!js || file.empty()) return;
    const string path = file.chars()[0] == '/' ? file : js->stepVars()->_iwd + "/" + file;
    if (path == "/dev/null") return;
    static const char *const fn = "virtual int MpichMgr::masterSetup(CvMachine*)";
    // Removed with the user's rights only: the file is the user's.
    Credential *cred = _job->credential();
    if (cred->setUserEuid() != 0) return;
    const int rc = unlink(path.chars());
    const int e = errno;
    cred->unsetUserEuid();
    dprintfx(D_FULLDEBUG, "%s: Remove the %s file (%s).\n", fn, which, path.chars());
    if (rc != 0 && e == ENOENT)
        dprintfx(D_FULLDEBUG, "%s: The %s file (%s) does not exits.\n", fn, which, path.chars());
}

int MpichMgr::masterSetup() {
    JobStep *js = dynamic_cast<JobStep *>(_step);
    if (JobMgr::masterSetup() == 1) return 1;
    string msg;
    Starter *st = Starter::theStarter;
    _master_listen = new InetListenInfo();
    _master_listen->set_admit(&MpichMgr::admitTaskStatus, this);
    const int port = st ? st->enableMasterListenSocket(_master_listen) : -1;
    if (port < 0) {
        dprintfToBuf(msg, D_NLS | D_NOHEADER, 19, 32, "%s: Cannot setup Master listen Port.\n",
                     programName().chars());
        stepError(msg, 12);
        return 1;
    }
    _master_port = port;
    if (enqueueToSchedd(new MpichReadyOutboundTransaction(_master_port, _step->id())) != 0) {
        dprintfToBuf(msg, D_NLS | D_NOHEADER, 19, 32, "%s: Cannot send Master listen Port to the schedd.\n",
                     programName().chars());
        stepError(msg, 12);
        return 1;
    }
    dprintfx(D_STARTER, "%s: Mpich Master Port is %d.\n", "virtual int MpichMgr::masterSetup(CvMachine*)",
             _master_port);
    if (js) {
        removeOldFile(js->stepVars()->_output, "output");
        removeOldFile(js->stepVars()->_error, "error");
    }
    return 0;
}

void MpichMgr::buildHostList() {
    const int lines = makeMachineFile();
    if (lines < 0) return;
    _tasks_total = lines;
    _task_exit_status.assign(static_cast<size_t>(lines), 0u);
    dprintfx(D_STARTER, "%s : TotalTaskCount: %d\n", "virtual void MpichMgr::buildHostList()", _tasks_total);
}

int MpichMgr::setupComplete() {
    ParallelMgr::setupComplete();
    setupUserEnvironment();
    return 0;
}

void MpichMgr::setupUserEnvironment() {
    Starter *st = Starter::theStarter;
    _env.addUserVar(new string(string("CORV_HOSTFILE=") + _machine_file));
    _env.addUserVar(new string(string("CORV_TOTAL_TASKS=") + string(_tasks_total)));
    _env.addUserVar(new string(string("CORV_COMM_DIR=") + (st ? st->configuredComm() : string())));
}

void MpichMgr::setMasterHostPort(string host, int port) {
    _master_port = port;
    _master_host = host;
    dprintfx(D_STARTER, "%s: Mpich Master Host Name is %s , master_port number %d.\n",
             "virtual void MpichMgr::setMasterHostPort(String, int)", host.chars(), port);
    if (_master_host.empty() || _master_port <= 0) return;
    // Tasks that ended before the address came: their ends go now, or the
    // master would wait for them for ever.
    std::vector<UnsentEnd> ends;
    ends.swap(_unsent_ends);
    for (const UnsentEnd &e : ends) {
        if (_status_mgr && _status_mgr->isTerminated()) break;
        dprintfx(D_ALWAYS,
                 "%s: Sending the completion status of task %d to the master now that it is known.\n", sid(),
                 e.task);
        sendTaskEnd(e.task, e.status, e.soft_limit);
    }
}

void MpichMgr::reportTaskEnd(int task, int status, int soft_limit) {
    if (_status_mgr && _status_mgr->isTerminated()) {
        dprintfx(D_FULLDEBUG, "%s: NOT sending completion status to master because step was terminated.\n",
                 sid());
    } else if (_master_host.empty() || _master_port <= 0) {
        dprintfx(D_ALWAYS, "%s: NOT sending completion status to master. The master machine is not set.\n",
                 sid());
        _unsent_ends.push_back(UnsentEnd{task, status, soft_limit});
    } else {
        sendTaskEnd(task, status, soft_limit);
    }
}

void MpichMgr::sendTaskEnd(int task, int status, int soft_limit) {
    send_to(_master_host, _master_port, new SendTaskStatusOutboundTransaction(task, status, soft_limit));
}

// ------------------------------------------------------------- tasks

// Each process the MPICH manager asks for is a task of its own: a task
// that ended before the next request is ready again, but a task that never
// ran comes first, so that two processes never share one task id (their
// ends would reach the master as one task's twice and another's never).
TaskInstance *MpichMgr::taskToStart() {
    for (TaskInstance *t : _instances)
        if (t->state() == TaskInstance::READY && t->task() != masterTask() && !t->process() && !t->hasRun())
            return t;
    return firstReadyTask();
}

void MpichMgr::runSlaveTask(int fd, int command) {
    static const char *const fn = "virtual void MpichMgr::runSlaveTask(int, int)";
    CvConnStream s(new FileDesc(fd));
    s.set_timeout(30000);
    // An ended step starts nothing: answered at once.
    if (_status_mgr->isTerminated()) {
        answer(s, MPICH_STEP_ENDED);
        return;
    }
    if (_status_mgr->state() == Status::PREEMPTED) {
        dprintfx(D_FULLDEBUG, "%s state is PREEMPTED, returning\n", fn);
        return;
    }
    if (command != 167) {
        dprintfx(D_ALWAYS, "%s invalid command code is received .\n", sid());
        return;
    }
    int master = masterTask() != nullptr;
    s.encode();
    if (!s.route(master) || !s.endofrecord(true)) return;
    s.decode();
    if (!s.position()) return;
    if (master) {
        int pid = -1;
        if (!s.route(pid)) {
            dprintfx(D_ALWAYS, "%s Cannot receive the Manager Pid .\n", sid());
            return;
        }
        _manager_pid = pid;
    }
    string text;
    if (!s.route(text)) {
        dprintfx(D_ALWAYS, "%s Cannot receive command to start parallel task.\n", sid());
        return;
    }
    int stdio = 0;
    if (!s.route(stdio)) {
        dprintfx(D_ALWAYS, "%s Cannot receive IO flag to start parallel task.\n", sid());
        return;
    }
    s.skiprecord();
    int reply = MPICH_STARTED;
    TaskInstance *ti = taskToStart();
    if (!ti) {
        dprintfx(D_ALWAYS, "%s Request to start all tasks failed, no tasks are in ready state.\n", sid());
        reply = MPICH_NONE_READY;
    }
    s.encode();
    if (!s.route(reply) || !s.endofrecord(true) || reply != MPICH_STARTED) return;
    if (!stdio) _manager_started = 1;
    // Read in the child: a task without the socket opens the step's files.
    _own_files = !stdio;
    TaskProcess *tp = startTask(ti, text, fd, stdio, START_MPICH);
    if (!tp) return;
    if (!stdio && master && _manager_socket == -1) {
        // The connection to the MPICH manager stays open until the step's
        // tasks have all reported.
        _manager_socket = dup(fd);
    }
    if (master) dprintfx(D_ALWAYS, "%s Mpich  parallel manager process Id = %d.\n", sid(), _manager_pid);
}

void MpichMgr::initTask() {
    JobMgr::initTask();
    if (_manager_started == 1) {
        JobStep *js = dynamic_cast<JobStep *>(step());
        if (js) {
            StepVars &sv = *js->stepVars();
            if (!sv._iwd.empty() && chdir(sv._iwd.chars()) != 0) {
                const int e = errno;
                string msg;
                dprintfToBuf(msg, D_NLS | D_NOHEADER, 1, 2,
                             "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                             programName().chars(), "initial working", sv._iwd.chars(),
                             localMachineName().chars(), static_cast<int>(geteuid()), e, strerror(e));
                startupFailure(msg.chars(), failurePath().chars());
            }
            // A task given the socket keeps it as its standard files.
            if (_own_files) setStdio(sv, APPEND);
        }
    }
    _mpich_complete = 0;
}

void MpichMgr::readyTasks() { _status_mgr->readyMpichTasks(); }

void MpichMgr::taskExit(StarterProcess *p) {
    if (!removeProcess(p)) return;
    TaskProcess *tp = dynamic_cast<TaskProcess *>(p);
    TaskInstance *ti = tp ? tp->_instance : nullptr;
    const int task = ti ? ti->id() : -1;
    dprintfx(D_STARTER, "%s: %s Task process (%d) exited, process_count=%d, task id=%d.\n",
             "virtual void MpichMgr::taskExit(StarterProcess*)", sid(), static_cast<int>(p->pid()),
             processCount(), task);
    if (processCount() == 0) _exit_timer.cancel();
    _status_mgr->taskCompleted(p);
    if (ti) ti->setProcess(nullptr);
    const int status = p->status();
    if (!masterTask()) {
        reportTaskEnd(task, status, _status_mgr->softLimitFlag);
    } else if (!_status_mgr->isTerminated()) {
        dprintfx(D_FULLDEBUG, "%s: Calling processTaskStatus() for tasks exit on Master.\n", sid());
        processTaskStatus(static_cast<unsigned>(task), static_cast<unsigned>(status), localMachineName(),
                          _status_mgr->softLimitFlag);
    }
    delete p;
    taskCompletes();
}

int MpichMgr::masterExitStatus(int status) {
    // The starter itself stopped the manager: its signal is no failure.
    if ((status & 0x7f) == 0 || _mpich_complete != 1) return status;
    if (Status *st = _status_mgr->statusRec()) st->exitStatus(0);
    return 0;
}

void MpichMgr::processTaskStatus(unsigned task, unsigned status, string host, int softLimit) {
    const int sig = static_cast<int>(status & 0x7f);
    const int core = (status & 0x80) ? 1 : 0;
    const int code = static_cast<int>((status >> 8) & 0xff);
    dprintfx(D_STARTER, "%s: %s Task (%d) exited on (%s), termsig = %d, coredump = %d, retcode = %d\n",
             "virtual void MpichMgr::processTaskStatus(unsigned int, unsigned int, String, int)", sid(),
             static_cast<int>(task), host.chars(), sig, core, code);
    const char *prog = programName().chars();
    string msg;
    int counted = 1;
    if (sig == 0) {
        dprintfx(D_STARTER, "%s: The Task, %d, completed normally.\n", prog, static_cast<int>(task));
    } else if (sig == 24) {
        dprintfx(D_STARTER, "%s: The Task, %d, Limit exceeded.\n", prog, static_cast<int>(task));
        if (softLimit) {
            dprintfToBuf(msg, D_NLS | D_NOHEADER, 19, 62,
                         "%s: The Task, %d, on node (%s) is terminated due to Limits exceeded.\n", prog,
                         static_cast<int>(task), host.chars());
            removeStep(msg);
            counted = 0;
        }
    } else if (sig == 25) {
        dprintfx(D_STARTER, "%s: The Task, %d, Size Limit exceeded.\n", prog, static_cast<int>(task));
    } else if (core) {
        dprintfToBuf(msg, D_NLS | D_NOHEADER, 19, 64, "%s: The Task, %d,  on node (%s) core dumped.\n", prog,
                     static_cast<int>(task), host.chars());
        removeStep(msg);
        counted = 0;
    } else {
        dprintfToBuf(msg, D_NLS | D_NOHEADER, 19, 63,
                     "%s: The Task, %d,  on node (%s) is terminated with a signal %d.\n", prog,
                     static_cast<int>(task), host.chars(), sig);
        removeStep(msg);
        counted = 0;
    }
    if (!counted) return;
    if (task < _task_exit_status.size()) _task_exit_status[task] = status;
    if (++_tasks_reported == _tasks_total) completeMpichStep();
}

void MpichMgr::completeMpichStep() {
    if (_manager_socket > 0) {
        close(_manager_socket);
        _manager_socket = -1;
    }
    if (_manager_started == 1 && _manager_pid > 0) {
        // The pid came from a client: it is signalled with the job user's
        // rights, never the starter's.
        Credential *cred = _job->credential();
        if (cred->setUserEuid() == 0) {
            const int group = getpgid(_manager_pid) == _manager_pid;
            const pid_t target = group ? -_manager_pid : _manager_pid;
            if (kill(target, SIGCONT) != 0 || kill(target, SIGTERM) != 0)
                dprintfx(D_ALWAYS, "%s Cannot stop the Mpich manager process %d, errno = %d.\n", sid(),
                         _manager_pid, errno);
            cred->unsetUserEuid();
        }
    }
    _manager_started = 0;
    _tasks_reported = 0;
    _mpich_complete = 1;
}

void MpichMgr::removeStep(const string &message) {
    if (_terminate_sent) return;
    _terminate_sent = 1;
    enqueueToSchedd(new MpichTerminateStepOutboundTransaction(message, _step->id()));
}

void MpichMgr::cleanupJob() {
    const string path = machineFilePath();
    dprintfx(D_STARTER, "%s: Removing machine file file: %s\n", "virtual void MpichMgr::cleanupJob()",
             path.chars());
    unlink(path.chars());
    ParallelMgr::cleanupJob();
}
