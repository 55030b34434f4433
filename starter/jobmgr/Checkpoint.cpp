// Checkpoint orders and the checkpoint process of the job managers (see
// JobMgr.h): the serial and parallel orders, the start of the checkpoint
// process by the step's method, the file names, the abort and the soft
// checkpoint-time limit, the exit handlers, the action after a checkpoint,
// the tasks' checkpoint variables and the restart data.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cvapi/api/CvSpawn.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/CkptParms.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/streams/FileDesc.h"
#include "starter/CkptProcess.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"
#include "starter/jobmgr/JobMgr.h"
#include "starter/jobmgr/ParallelMgr.h"
#include "starter/jobmgr/SerialMgr.h"
#include "starter/jobmgr/StatusMgr.h"

namespace {

const char *sid() { return Starter::step_id.chars(); }

int now_seconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int>(tv.tv_sec);
}

// The job's interactive mark: every job here is submitted as a batch job.
int interactive_job(Job *) { return 0; }

StepVars *vars_of(Step *s) {
    JobStep *js = dynamic_cast<JobStep *>(s);
    return js ? js->stepVars() : nullptr;
}

int modified_after(const struct stat &a, const struct stat &b) {
    if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
    return a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

// The process of a kind that has not ended, last in list order (null).
StarterProcess *last_of_kind(UiList<StarterProcess> &list, int kind) {
    StarterProcess *found = nullptr;
    UiLink<StarterProcess> *c = nullptr;
    for (StarterProcess *p = list.next(c); p; p = list.next(c))
        if (p->kind() == kind && !p->finished()) found = p;
    return found;
}

}  // namespace

// ---------------------------------------------------------------- methods

int JobMgr::savoPlexStep() {
    StepVars *sv = vars_of(_step);
    return _step && _step->stepType() == 1 && sv && (sv->_flags & 0x100);
}

int JobMgr::writeJobInfoFile() {
    Starter *st = Starter::theStarter;
    const string dir = st && !st->coreDirectory().empty() ? st->coreDirectory() : executeDirectory();
    const string path = dir + "/cvjob." + _step->id();
    Job *job = fullJob() ? fullJob() : _job;
    Credential *cred = _job->credential();
    string why;
    int failed = cv_write_job_info(path.chars(), job, &why) != 0;
    // The checkpoint programs run as the user: the file is the user's.
    if (!failed && cred) {
        NetProcess *np = NetProcess::theNetProcess;
        const int root = np && geteuid() != 0 && np->setEuid(0) == 0;
        const int rc = chown(path.chars(), cred->uid(), cred->gid());
        const int e = errno;
        if (root) np->unsetEuid();
        if (rc != 0) {
            why.sprintf("chown: %s", strerror(e));
            unlink(path.chars());
            failed = 1;
        }
    }
    if (failed) {
        string msg;
        dprintfToBuf(msg, D_NLS | D_NOHEADER, 1, 16, "%1$s: 2512-016 Unable to write file %2$s.\n",
                     _program_name.chars(), path.chars());
        dprintfx(D_ALWAYS, "%s Cannot write the job information file %s: %s\n", sid(), path.chars(),
                 why.chars());
        stepError(msg, 12);
        return 1;
    }
    _env.setUserVar("CORV_JOBINFO_FILE", path);
    return 0;
}

int JobMgr::ckptFileTag(const string &prefix) {
    struct stat s0, s1;
    const int have0 = stat((prefix + "0").chars(), &s0) == 0;
    const int have1 = stat((prefix + "1").chars(), &s1) == 0;
    if (have0 && have1) return modified_after(s1, s0) ? 1 : 0;
    if (have1) return 1;
    if (have0) return 0;
    return -1;
}

string JobMgr::ckptBase() {
    StepVars *sv = vars_of(_step);
    string file = sv ? sv->seldom()._ckpt_file.get() : string("");
    string dir = sv ? sv->seldom()._ckpt_dir.get() : string("");
    return file.chars()[0] == '/' ? file : dir + "/" + file;
}

void JobMgr::setCkptFileTag(string &base, int &tag) {
    base = ckptBase();
    // A SavoPlex step's checkpoints are the master's too: both pick the
    // newer complete one by the same rule.
    tag = savoPlexStep() ? getSavoplexCkptTag(base) : ckptFileTag(base + ".");
}

void JobMgr::setCkptFileNames(string &newFile, string &errorFile, string &oldFile) {
    string base;
    int tag = -1;
    setCkptFileTag(base, tag);
    const int fresh = tag == 0 ? 1 : 0;
    string a, b;
    if (savoPlexStep()) {
        newFile = a.sprintf("%s/ckpt_%d", base.chars(), fresh);
        oldFile = b.sprintf("%s/ckpt_%d", base.chars(), 1 - fresh);
        errorFile = base + "/ckpt_err";
    } else {
        newFile = a.sprintf("%s.%d", base.chars(), fresh);
        oldFile = b.sprintf("%s.%d", base.chars(), 1 - fresh);
        errorFile = base + ".err";
    }
}

void JobMgr::setRestartFileNames(string &restartFile, string &errorFile) {
    string base;
    int tag = -1;
    setCkptFileTag(base, tag);
    string t;
    restartFile = t.sprintf("%s.%d", base.chars(), tag < 0 ? 0 : tag);
    errorFile = base + ".err";
}

// ---------------------------------------------------- the checkpoint process

int JobMgr::runCkptProcess(int type) {
    string message;
    const char *program = dprintf_command();
    // The master task, running.
    TaskProcess *master = nullptr;
    UiLink<StarterProcess> *c = nullptr;
    for (StarterProcess *p = _processes.next(c); p; p = _processes.next(c)) {
        TaskProcess *tp = dynamic_cast<TaskProcess *>(p);
        if (tp && p->kind() == StarterProcess::MASTER_TASK && !p->finished() && tp->_instance &&
            tp->_instance->state() == TaskInstance::RUNNING) {
            master = tp;
            break;
        }
    }
    if (!master) {
        dprintfToBuf(
            message, D_NLS | D_NOHEADER, 6, 13,
            "%s: Request to checkpoint job step %s is ignored because the job step is not running, current "
            "state = %s.\n",
            program, sid(), "READY");
        _status_mgr->ckptFailed(message);
        return 1;
    }
    string crid;
    crid.sprintf("%d", master->_ckpt_group);
    string newFile, errorFile, oldFile;
    setCkptFileNames(newFile, errorFile, oldFile);
    const char *flag = type == 0 || type == 1 ? "continue" : "terminate";
    const int library = savoPlexStep();
    StarterProcess *proc =
        library ? new StarterProcess(this, StarterProcess::KIVO_CHECKPOINT) : new CkptStarterProcess(this);
    const char *progName = library ? "cv_kivo-checkpoint" : "cvckptstarter";
    FileDesc *null = FileDesc::open("/dev/null", O_RDONLY);
    if (!null) {
        int e = errno;
        dprintfToBuf(message, D_NLS | D_NOHEADER, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n",
                     program, "/dev/null", 0, e, strerror(e));
        delete proc;
        _status_mgr->ckptFailed(message);
        return 1;
    }
    if (proc->initPipe() < 0) {
        int e = errno;
        dprintfToBuf(message, D_NLS | D_NOHEADER, 1, 5, "%s: Cannot create pipe for %s. errno=%d [%s]\n",
                     program, progName, e, strerror(e));
        delete null;
        delete proc;
        _status_mgr->ckptFailed(message);
        return 1;
    }
    string dir = starterDirectory();
    string path = dir + "/" + progName;
    string jobid = _step->ckptJobId();
    char *argv[7] = {nullptr};
    argv[0] = const_cast<char *>(progName);
    if (library) {
        argv[1] = const_cast<char *>(jobid.chars());
        argv[2] = const_cast<char *>(newFile.chars());
        if (strcmp(flag, "terminate") == 0) argv[3] = const_cast<char *>("-k");
        dprintfx(D_CKPT,
                 "%s Using execv to start checkpoint process, command(argv0)=%s, jobid(argv1)=%s, "
                 "directory(argv2)=%s, flag(argv3)=%s.\n",
                 sid(), argv[0], argv[1], argv[2], argv[3] ? argv[3] : "NULL");
    } else {
        argv[1] = const_cast<char *>(newFile.chars());
        argv[2] = const_cast<char *>(errorFile.chars());
        argv[3] = const_cast<char *>(oldFile.chars());
        argv[4] = const_cast<char *>(flag);
        argv[5] = const_cast<char *>(crid.chars());
        dprintfx(
            D_CKPT,
            "%s Using execv to start checkpoint process, ckpt file=%s, err file=%s, old file=%s, flag=%s, "
            "crid=%s\n",
            sid(), argv[1], argv[2], argv[3], argv[4], argv[5]);
    }
    FileDesc *fds[3] = {null, proc->processPipe(1), proc->processPipe(1)};
    char **env = _env.getTaskEnv();
    int rc = proc->spawnve(nullptr, 3, fds, path.chars(), argv, env);
    int e = errno;
    free(env);
    delete null;
    if (rc < 0) {
        dprintfToBuf(message, D_NLS | D_NOHEADER, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n",
                     program, argv[0], e, strerror(e));
        delete proc;
        _status_mgr->ckptFailed(message);
        return 1;
    }
    _status_mgr->ckptProcessActive = 1;
    _processes.insert_first(proc);
    proc->closePipe(1);
    dprintfx(D_ALWAYS, "%s Checkpoint program, %s, started (pid=%d process count=%d).\n", sid(), path.chars(),
             static_cast<int>(proc->pid()), processCount());
    return 0;
}

void JobMgr::initCkptProcess() {
    // The child starts with the starter's effective identity; root (its
    // real uid) gives it the user's.
    setpgid(0, getpid());
    if (geteuid() != 0 && seteuid(0) != 0) ::exit(1);
    Credential *cred = _job ? _job->credential() : nullptr;
    if (!cred || cred->setUserRgidEgid() != 0) ::exit(1);
    if (cred->setGroups() != 0) ::exit(3);
    if (cred->setProcessCredentials(256) != 0) ::exit(1);
}

void JobMgr::initKivoHelper() { initCkptProcess(); }

void JobMgr::signalCkptStarter(int sig) {
    StarterProcess *p = nullptr;
    UiLink<StarterProcess> *c = nullptr;
    for (StarterProcess *q = _processes.next(c); q; q = _processes.next(c))
        if (q->kind() == StarterProcess::CKPT_PROCESS) {
            p = q;
            break;
        }
    if (!p) {
        dprintfx(
            D_ALWAYS,
            "%s Request to abort checkpoint operation is ignored, job step is not currently checkpointing.\n",
            sid());
        return;
    }
    p->signalProcess(sig);
    dprintfx(D_ALWAYS, "%s Sending %d to checkpoint starter process (%d), to interrupt checkpoint.\n", sid(),
             sig, static_cast<int>(p->pid()));
}

// ----------------------------------------------------------- exit handlers

void JobMgr::ckptStarterExit(StarterProcess *p) {
    if (!removeProcess(p)) return;
    dprintfx(D_STARTER, "%s Checkpoint start process (%d) exited, process_count=%d.\n", sid(),
             static_cast<int>(p->pid()), processCount());
    _status_mgr->ckptProcessActive = 0;
    _status_mgr->ckptStarterCompleted(p);
    delete p;
    if (processCount() == 0) cleanupJob();
}

void JobMgr::kivoCheckpointExit(StarterProcess *p) {
    if (!removeProcess(p)) return;
    dprintfx(D_STARTER, "%s Savoplex checkpoint process (%d) exited, process_count=%d.\n", sid(),
             static_cast<int>(p->pid()), processCount());
    _status_mgr->ckptProcessActive = 0;
    _status_mgr->kivoCkptCompleted(p);
    delete p;
    if (processCount() == 0) cleanupJob();
}

void JobMgr::kivoHelperExit(StarterProcess *p, const char *what) {
    if (!removeProcess(p)) return;
    const int status = p->status();
    dprintfx(D_STARTER, "%s kivo %s process (%d) exited, process_count=%d.\n", sid(), what,
             static_cast<int>(p->pid()), processCount());
    dprintfx(D_STARTER, "%s kivo %s process exited, termsig=%d, coredump=%d, retcode=%d\n", sid(), what,
             status & 0x7f, status & 0x80, (status >> 8) & 0xff);
    KivoHelperProcess *k = dynamic_cast<KivoHelperProcess *>(p);
    if (status != 0 && k && !k->errText().empty()) _status_mgr->setMessage(k->errText(), 2);
    if (processCount() == 0) _exit_timer.cancel();
    delete p;
    // Its end counts as the end of a task once no task runs.
    UiLink<StarterProcess> *c = nullptr;
    for (StarterProcess *q = _processes.next(c); q; q = _processes.next(c))
        if (q->kind() == StarterProcess::MASTER_TASK || q->kind() == StarterProcess::TASK) return;
    taskCompletes();
}

void JobMgr::kivoExecuteExit(StarterProcess *p) { kivoHelperExit(p, "execute"); }

void JobMgr::kivoRestartExit(StarterProcess *p) { kivoHelperExit(p, "restart"); }

// ----------------------------------------------------- after the checkpoint

void JobMgr::enforceActionAfterCkpt(int rc, int wait) {
    if (!_step || !_status_mgr) return;
    const int type = _step->ckptOrderType;
    _step->ckptOrderType = 0;
    if (_status_mgr->vacateAfterCkpt == 1) {
        _status_mgr->vacateAfterCkpt = 0;
        vacateOrder();
        return;
    }
    int code = 0, sig = 0;
    if (type == 2 && rc == 0) {
        code = 13;
        sig = 15;
    } else if ((type == 3 || type == 4) && rc == 0) {
        code = 15;
        sig = 10;
    } else if (type == 5) {
        code = 15;
        sig = 10;
    }
    if (!code) return;
    _status_mgr->stepTerminated(code);
    if (rc == 0 && wait) {
        _exit_timer.cancel();
        _exit_timer.enable(EXIT_TIMER_MS, &_exit_event);
    } else {
        terminateStep(sig);
    }
}

// -------------------------------------------------------- the serial order

void SerialMgr::ckptOrder(CkptParms *parms) {
    if (!parms || !_step) return;
    const int type = parms->ckpt_kind;
    dprintfx(D_ALWAYS, "%s Received checkpoint order (%s) for serial job.\n", sid(), parms->typeName());
    if (type == CkptParms::CKPT_ABORT) {
        signalCkptStarter(SIGINT);
        return;
    }
    _step->ckptOrderType = type;
    if (!_status_mgr->okayToCkpt()) return;
    string message;
    if (_status_mgr->requestCkpt(now_seconds(), message) == 1) {
        runCkptProcess(type);
        _status_mgr->saveCkptStartData();
    } else {
        _status_mgr->reportCkptStartFailure(message);
    }
}

void SerialMgr::softCkptLimitExceeded() {
    StarterProcess *ckpt = last_of_kind(processes(), StarterProcess::CKPT_PROCESS);
    StarterProcess *master = last_of_kind(processes(), StarterProcess::MASTER_TASK);
    if (ckpt) {
        dprintfx(
            D_ALWAYS,
            "%s Soft checkpoint time limit has been exceeded, sending SIGINT to checkpoint starter process "
            "(%d).\n",
            sid(), static_cast<int>(ckpt->pid()));
        ckpt->signalProcess(SIGINT);
    } else if (master) {
        dprintfx(D_ALWAYS,
                 "%s Soft checkpoint time limit has been exceeded, sending SIGINT to master process (%d).\n",
                 sid(), static_cast<int>(master->pid()));
        master->signalProcessGroup(SIGINT);
    }
}

void SerialMgr::setCkptVars() {
    StepVars *sv = vars_of(_step);
    if (!sv || sv->_checkpoint == 2) return;
    _env.setCkptState();
    _env.setCkptFile(_step);
}

char *SerialMgr::setRestartData() { return restartBuffer("CORVENVC ", 0); }

// ------------------------------------------------------ the parallel order

namespace {

// The checkpoint signal of running tasks (also the abort and soft limit of
// steps outside the checkpoint library).
const int kCkptSignal = 28;

}  // namespace

int ParallelMgr::signalRunningTasks(int sig) {
    int n = 0;
    UiLink<StarterProcess> *c = nullptr;
    for (StarterProcess *p = processes().next(c); p; p = processes().next(c)) {
        TaskProcess *tp = dynamic_cast<TaskProcess *>(p);
        if (!tp || p->finished() || p->kind() != StarterProcess::TASK || !tp->_instance ||
            tp->_instance->state() != TaskInstance::RUNNING)
            continue;
        dprintfx(D_ALWAYS, "%s Sending checkpoint signal %d to task %d process (%d).\n", sid(), sig,
                 tp->_instance->id(), static_cast<int>(p->pid()));
        p->kill(sig);
        ++n;
    }
    return n;
}

void ParallelMgr::ckptOrder(CkptParms *parms) {
    if (!parms || !_step) return;
    const int type = parms->ckpt_kind;
    StepVars *sv = vars_of(_step);
    const int savo = sv && (sv->_flags & 0x100);
    const int interactive = interactive_job(_job);
    if (type == CkptParms::CKPT_ABORT) {
        if (!savo) signalRunningTasks(kCkptSignal);
        UiLink<StarterProcess> *c = nullptr;
        for (StarterProcess *p = processes().next(c); p; p = processes().next(c)) {
            if (p->finished() || p->kind() != StarterProcess::KIVO_CHECKPOINT) continue;
            dprintfx(D_ALWAYS, "%s Sending SIGINT to %s (%d).\n", sid(), p->name().chars(),
                     static_cast<int>(p->pid()));
            p->kill(SIGINT);
        }
        return;
    }
    _step->ckptOrderType = type;
    const int terminating = !interactive && type >= 2 && type <= 5;
    if (savo || (!interactive && type != 5)) {
        dprintfx(D_ALWAYS, "%s Received checkpoint order (%s) for parallel batch job.\n", sid(),
                 parms->typeName());
        if (!_status_mgr->okayToCkpt()) return;
        string message;
        if (_status_mgr->requestCkpt(now_seconds(), message) == 1) {
            runCkptProcess(type);
            _status_mgr->saveCkptStartData();
            if (_status_mgr->ckptProcessActive == 1 && terminating) _status_mgr->terminatingCkpt = 1;
        } else {
            _status_mgr->reportCkptStartFailure(message);
        }
        return;
    }
    dprintfx(D_ALWAYS, "%s Received checkpoint order (%s) for parallel interactive job.\n", sid(),
             parms->typeName());
    if (!_status_mgr->okayToCkpt()) return;
    if (signalRunningTasks(kCkptSignal) == 0) {
        dprintfx(D_ALWAYS,
                 "%s Checkpoint signal (%d) for interactive job cannot be sent because no parallel tasks are "
                 "runing.\n",
                 sid(), kCkptSignal);
        string message;
        dprintfToBuf(
            message, D_NLS | D_NOHEADER, 6, 13,
            "%s: Request to checkpoint job step %s is ignored because the job step is not running, current "
            "state = %s.\n",
            dprintf_command(), sid(), "READY");
        _status_mgr->reportCkptStartFailure(message);
    } else if (terminating) {
        _status_mgr->terminatingCkpt = 1;
    }
}

void ParallelMgr::softCkptLimitExceeded() {
    StepVars *sv = vars_of(_step);
    const int savo = sv && (sv->_flags & 0x100);
    UiLink<StarterProcess> *c = nullptr;
    for (StarterProcess *p = processes().next(c); p; p = processes().next(c)) {
        if (p->finished()) continue;
        if (p->kind() == StarterProcess::TASK && !savo) {
            dprintfx(
                D_ALWAYS,
                "%s Soft checkpoint time limit has been exceeded, sending SIGWINCH to parallel job process "
                "(%d).\n",
                sid(), static_cast<int>(p->pid()));
            p->kill(kCkptSignal);
        } else if (p->kind() == StarterProcess::KIVO_CHECKPOINT) {
            dprintfx(D_ALWAYS,
                     "%s Soft checkpoint time limit has been exceeded, sending SIGINT to %s (%d).\n", sid(),
                     p->name().chars(), static_cast<int>(p->pid()));
            p->kill(SIGINT);
        }
    }
}

void ParallelMgr::setCkptVars() {
    StepVars *sv = vars_of(_step);
    if (!sv || sv->_checkpoint == 2) return;
    _env.setCkptState();
    _env.changeCkptFile(_step);
}

char *ParallelMgr::setRestartData() {
    string extra;
    int more = 0;
    if (const string *v = _env.findUserVar("MP_CHILD_RESTART_SLEEP")) {
        extra = *v + "\n";
        more = 1;
    }
    extra += " ";
    if (const string *v = _env.findUserVar("MP_KYV_RESTART_SLEEP")) {
        const char *eq = strchr(v->chars(), '=');
        extra += string("RESTART_SLEEP ") + (eq ? eq + 1 : "") + " ";
    }
    if (!interactive_job(_job)) extra += "BATCH 1 ";
    return restartBuffer("ENVC ", more, extra);
}

// ------------------------------------------------------------ restart data

char *JobMgr::restartBuffer(const char *keyword, int more, const string &tail) {
    string text = string(keyword) + "0000 ";
    const int count = _env.setRestartEnv(_step, text) + more;
    text += tail;
    const size_t len = static_cast<size_t>(text.length());
    char *buf = static_cast<char *>(malloc(len + 1));
    if (!buf) return nullptr;
    memcpy(buf, text.chars(), len + 1);
    char digits[8];
    snprintf(digits, sizeof digits, "%04d", count % 10000);
    memcpy(buf + strlen(keyword), digits, 4);
    return buf;
}

// ------------------------------------------------------ the master task

extern "C" {
pid_t getcrid(pid_t pid);
int restart(const char *file, pid_t crid, int flags, char **data, const char *errorFile);
}

int JobMgr::ckptMasterCommand(string &command) {
    if (!savoPlexStep()) return 0;
    StepVars *sv = vars_of(_step);
    const int restarting = sv && (sv->_flags & 0x2);
    KivoHelperProcess *helper =
        new KivoHelperProcess(this, restarting ? StarterProcess::KIVO_RESTART : StarterProcess::KIVO_EXECUTE);
    _env.setCkptJobID(_step->ckptJobId());
    _env.setKivoDebug();
    if (!_env.findUserVar("KVO_FD_RESTORESTDIO"))
        _env.userVars().insert(string("KVO_FD_RESTORESTDIO=strict"));
    if (!_env.findUserVar("KVO_PROC_IGNORE_ORPHANGROUPS"))
        _env.userVars().insert(string("KVO_PROC_IGNORE_ORPHANGROUPS=1"));
    char **env = _env.getTaskEnv();
    string message;
    int rc = helper->run(env, message);
    free(env);
    if (rc != 0) {
        delete helper;
        stepError(message, 12);
        return 1;
    }
    _processes.insert_first(helper);
    const string insert = helper->getKivoInsert();
    _env.userVars().insert(string("KIVO_INSERT=") + insert);
    if (restarting) {
        command = string("exec ") + starterDirectory() + "/cv_kivo-restarter";
    } else {
        string exe = _master_task->executable();
        if (!_executable_path.empty()) exe = _executable_path;
        command = string("exec ") + insert + " " + exe + " " + _master_task->arguments();
    }
    return 0;
}

int JobMgr::ckptMasterStarted(TaskProcess *tp) {
    StepVars *sv = vars_of(_step);
    if (!sv || !tp) return 0;
    const int restarting = sv->_flags & 0x2;
    if (sv->_checkpoint == 2 && !restarting) return 0;
    int crid = -1;
    for (int i = 0; i < 10; ++i) {
        crid = static_cast<int>(getcrid(tp->pid()));
        if (crid >= 1) break;
        if (crid < 0)
            dprintfx(D_ALWAYS, "%s Error getting checkpoint/restart group id for process %d, errno=%d).\n",
                     sid(), static_cast<int>(tp->pid()), errno);
        sleep(1);
    }
    tp->_ckpt_group = crid;
    if (!restarting || savoPlexStep()) return 0;
    string file, errorFile;
    setRestartFileNames(file, errorFile);
    char *data = setRestartData();
    dprintfx(D_CKPT,
             "%s Restarting from checkpoint, ckpt_file=%s, error_file=%s, rst_buffer_len=%d, rst_buffer=%s, "
             "crid=%d.\n",
             sid(), file.chars(), errorFile.chars(), data ? static_cast<int>(strlen(data)) + 1 : 0,
             data ? data : "", crid);
    Starter *st = Starter::theStarter;
    if (st) st->setEuid(0);
    unlink(errorFile.chars());
    int rc = restart(file.chars(), crid, 3649, &data, errorFile.chars());
    int err = errno;
    if (st) st->unsetEuid();
    free(data);
    if (rc != 0) {
        string message;
        dprintfToBuf(
            message, D_NLS | D_NOHEADER, 6, 20,
            "%s: Restart from checkpoint file, %s, failed with the following error: primary error code = "
            "%d, secondary error code = %08x/%08x, error msg len = %d, error msg = %s.\n",
            dprintf_command(), file.chars(), err, 0, 0, static_cast<int>(strlen(strerror(err))),
            strerror(err));
        stepError(message, Status::REMOVED);
        return 1;
    }
    unlink(errorFile.chars());
    return 0;
}
