// The job manager's pipeline (see JobMgr.h).
#include "starter/jobmgr/JobMgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/files/StatusFile.h"
#include "cvapi/mail/Mailer.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/process/CvCpuSet.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/FileDesc.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"
#include "starter/jobmgr/MpichMgr.h"
#include "starter/jobmgr/ParallelMgr.h"
#include "starter/jobmgr/SerialMgr.h"
#include "starter/jobmgr/StatusMgr.h"
#include "starter/tx/StarterOutbound.h"

namespace {

// Reads the starter's static step id rather than _step, so the log lines that use it work before
// _step has been tested, as in the first line of jobRecovery.
const char *sid() { return Starter::step_id.chars(); }

// The fork message of a child that could not be started.
string fork_message(const char *what, int err) {
    // err is passed in because errno may change while the text is built. Callers save it
    // themselves or rely on startProgram, which puts the errno of the failed start back before it
    // returns null.
    string msg;
    dprintfToBuf(msg, D_NLS | D_NOHEADER, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n",
                 dprintf_command(), what, err, strerror(err));
    return msg;
}

}  // namespace

void ExitTimerEvent::post_ready() {
    // The timer event holds a plain pointer to its manager. The destructor of JobMgr cancels the
    // timer before anything else, so this does not run on a manager that is half torn down.
    if (_mgr) _mgr->killStep();
}

// ------------------------------------------------------------ construction

JobMgr::JobMgr(Job *job)
    : _job(job),
      _step(nullptr),
      _status_mgr(nullptr),
      _status_file(nullptr),
      _master_task(nullptr),
      _host_list(10, 10),
      _exit_event(this),
      _ue_prolog(nullptr) {
    // The reference is taken under the same tag that the destructor releases it with. A null job
    // is accepted: _step then stays null, no task instances are made, and runJob returns 1 at
    // once.
    if (_job) _job->get_ref("JobMgr");
    UiLink<Step> *cursor = nullptr;
    _step = _job ? _job->getFirstStep(cursor) : nullptr;
    _program_name = dprintf_command();
    _env.initEnv(_step);
    if (_step) {
        string exec = executeDirectory();
        // Without a configured execute directory _status_file stays null, and that null is what
        // StatusMgr and the environment calls are given.
        if (!exec.empty()) _status_file = new StatusFile(exec, _step->id());
        string local = localMachineName();
        Task *first = nullptr;
        int id = 0;
        // Types 0 and 4 are the serial ones here, and the same pair is tested again below. For
        // them master_here is true whatever the machine is called, so none of their tasks is
        // skipped.
        const bool parallel = _step->stepType() != 0 && _step->stepType() != 4;
        // A parallel step's master task runs on one machine of its node:
        // the other machines run only the step's tasks.
        const bool master_here = !parallel || _step->runsMasterTask(local.chars());
        dprintfx(D_STARTER, "%s The master task %s on this machine (%s).\n", _step->id().chars(),
                 master_here ? "runs" : "does not run", local.chars());
        UiLink<Node> *nc = nullptr;
        for (Node *n = _step->getFirstNode(nc); n; n = _step->getNextNode(nc)) {
            UiLink<Task> *tc = nullptr;
            for (Task *t = n->getFirstTask(tc); t; t = n->getNextTask(tc)) {
                if (!first) first = t;
                const bool master = t->task_type() == Task::TASK_MASTER;
                // On a machine that does not run the master task the instance is left out and
                // _master_task stays null. That null is what later makes runJob skip the host and
                // resource lists and continueSetup skip masterSetup.
                if (master && !master_here) continue;
                if (master && !_master_task) _master_task = t;
                // A count of zero or less still gives one instance. In a parallel step with a
                // master task and a task of three, the ids are -1, 0, 1 and 2, because id++ is not
                // evaluated for the master. On a machine that skips the master they are 0, 1 and
                // 2.
                int count = t->num_tasks() > 0 ? t->num_tasks() : 1;
                // The master task of a parallel step has no task number:
                // the tasks are numbered from 0 without it.
                for (int i = 0; i < count; ++i)
                    _instances.push_back(new TaskInstance(master && parallel ? -1 : id++, t, local));
            }
        }
        // A serial step runs its one task as the master task.
        int type = _step->stepType();
        // This has to follow the loop, since a task marked as master takes precedence and the
        // first task is only the fallback. A parallel step gets no fallback, so a null
        // _master_task keeps its meaning there.
        if (!_master_task && (type == 0 || type == 4)) _master_task = first;
        // Needs the finished instance list: the CPU sets are handed out in its order.
        assignResourceSets(local);
    }
    // Created even when there is no step, so the rest of the class uses _status_mgr without a null
    // test. It is given the status file, so the destructor deletes it before that file.
    _status_mgr = new StatusMgr(_step, _status_file, this);
}

JobMgr::~JobMgr() {
    // The timer goes first because its event points back at this object. The user environment
    // prolog's process follows while the process list is still whole. The task instances are owned
    // here and deleted here; the task tree only borrows them.
    _exit_timer.cancel();
    dropUePrologProcess();
    delete _status_mgr;
    delete _status_file;
    for (TaskInstance *t : _instances) delete t;
    if (_job) _job->rel_ref("JobMgr");
}

JobMgr *JobMgr::create(Kind kind, Job *job) {
    // A kind other than PARALLEL and MPICH falls to the serial manager. The caller owns the
    // returned object.
    switch (kind) {
        case PARALLEL:
            return new ParallelMgr(job);
        case MPICH:
            return new MpichMgr(job);
        default:
            return new SerialMgr(job);
    }
}

void JobMgr::dropUePrologProcess() {
    // Unlinks before deleting, so that _processes keeps no pointer to a dead object. It may be
    // called at any time: without a process it does nothing, and a process that was never listed
    // is simply not found.
    if (_ue_prolog) removeProcess(_ue_prolog);
    delete _ue_prolog;
    _ue_prolog = nullptr;
}

void JobMgr::runSlaveTask(int fd, int) {
    // No task manager takes descriptors yet: the descriptor is closed.
    if (fd >= 0) close(fd);
}

void JobMgr::startupFailure(const char *message, const char *path) {
    // Does not return. _exit is used instead of exit so that no atexit handlers run and no
    // buffered stdio output inherited from a parent process is written a second time.
    StartupFailureOutboundTransaction::sendToParent(message, path);
    _exit(255);
}

int JobMgr::taskInstanceCount() {
    // Normally the answer is the size of the instance list. The walk over the step is the fallback
    // for an empty list and applies the constructor's rule that a task count of zero or less means
    // one: counts of 0 and 3 give 4. With no step the result is 0.
    if (!_instances.empty()) return static_cast<int>(_instances.size());
    int n = 0;
    Step *s = step();
    UiLink<Node> *nc = nullptr;
    for (Node *node = s ? s->getFirstNode(nc) : nullptr; node; node = s->getNextNode(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = node->getFirstTask(tc); t; t = node->getNextTask(tc))
            n += t->num_tasks() > 0 ? t->num_tasks() : 1;
    }
    return n;
}

int JobMgr::removeProcess(StarterProcess *p) {
    // Unlinks only; the object is still the caller's to use and delete. The result tells the exit
    // handlers whether the process was listed, so a second report of the same exit finds nothing
    // and is ignored.
    if (!p) return 0;
    UiLink<StarterProcess> *c = nullptr;
    return _processes.delete_elem(p, c) ? 1 : 0;
}

// ----------------------------------------------------------------- settings

string JobMgr::configured(const char *keyword) {
    // The value is an array that belongs to this method, hence the delete[] after the copy, which
    // is harmless on null. An unset keyword and one that holds only blanks both come back empty,
    // and callers read empty as "no program configured".
    char *v = CvConfigTree::is_configured() ? CvConfigTree::param(keyword) : nullptr;
    string out = v ? v : "";
    delete[] v;
    out.strip();
    return out;
}

string JobMgr::starterDirectory() {
    // The configured starter program (STARTER, by default $(BIN)/Corv_starter):
    // its helpers are installed beside it. Only without a configuration
    // does the starter look beside itself.
    const CvCluster *c = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    const char *configured_path = c != nullptr ? c->get_string(KW_STARTER) : nullptr;
    string path = configured_path != nullptr ? configured_path : "";
    path.strip();
    if (path.empty()) {
        char buf[4096];
        // readlink does not terminate what it writes, so one byte is held back for the terminator
        // set below. If the call fails, path stays empty and the result is ".".
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n > 0) {
            buf[n] = '\0';
            path = buf;
        }
    }
    // Cuts at the last slash: "/opt/bin/Corv_starter" has it at index 8, which gives the first 8
    // characters, "/opt/bin". A bare program name gives the current directory.
    const char *slash = strrchr(path.chars(), '/');
    if (!slash) return string(".");
    return string(path.chars(), static_cast<int>(slash - path.chars()));
}

string JobMgr::executeDirectory() {
    // An empty result means that there is no configuration or no local settings. The constructor
    // tests for it before it makes a status file.
    const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
    return ls ? string(ls->execute_dir()) : string();
}

string JobMgr::localMachineName() {
    const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
    // The configured name wins over the system's because the result is compared with the machine
    // names in the step's data, in runsMasterTask and in assignResourceSets. A different spelling
    // would leave this machine without its tasks' CPU sets.
    if (ls && !ls->host_name().empty()) return ls->host_name();
    // The zeroed buffer and the length of one less keep the name terminated even when gethostname
    // fails or cuts it short.
    char h[256] = {0};
    gethostname(h, sizeof h - 1);
    return string(h);
}

// ------------------------------------------------------------------- tasks

void JobMgr::buildTaskList() {
    // Cleared first so that a repeated call gives the same tree. Master instances of a parallel
    // step share the id -1, so at most one of them is kept.
    _task_tree.clear();
    // The first instance with an id wins.
    for (TaskInstance *t : _instances)
        if (!_task_tree.count(t->id())) _task_tree[t->id()] = t;
}

void JobMgr::buildHostList() {
    // Works from the task tree, so buildTaskList has to run first. Ids 0 and up count, and the
    // master's -1 is left out: ids -1, 0 and 1 give the machines of 0 and 1. If -1 is the only
    // entry its machine is used, so the list is not empty.
    _host_list.clear();
    for (auto &e : _task_tree)
        if (e.first >= 0 || _task_tree.size() == 1) _host_list.insert(e.second->machine());
}

TaskInstance *JobMgr::findTaskInstance(int id) {
    // Searches the instance list, not the task tree, so it works before buildTaskList has run. The
    // first match is returned, and null when there is none.
    for (TaskInstance *t : _instances)
        if (t->id() == id) return t;
    return nullptr;
}

// ------------------------------------------------------------------ stage 1

int JobMgr::runJob() {
    // Starts the chain of stages. A result of 1 means that the step could not be started; 0 means
    // that the prolog is running or, with none configured, that set-up has already gone on inside
    // this call. With a prolog running, prologExit carries the step further.
    if (!_job || !_step) return 1;
    Credential *cred = _job->credential();
    _env.setJobType(jobType());
    _env.setOwner(cred->userName().chars(), cred->uid(), cred->gid());
    _status_mgr->stepInitialization();
    string msg;
    // A root owner and a restricted login are both turned away before the prolog or any other
    // configured program is started.
    if (cred->isPrivileged()) {
        dprintfToBuf(msg, D_NLS | D_NOHEADER, 19, 17, "%s: Cannot run a job for root, uid=%d, gid=%d.\n",
                     _program_name.chars(), static_cast<int>(cred->uid()), static_cast<int>(cred->gid()));
        stepError(msg, 12);
        return 1;
    }
    if (restricted_login(msg) != 0) {
        stepError(msg, 12);
        return 1;
    }
    if (getFullJob() == 1) return 1;
    // The prolog's environment is made ready here because runProlog, at the end of this method,
    // asks _env for the finished array.
    _env.initPrologEnv(_step, _status_file, msg);
    _env.initTaskEnv(_step);
    if (_master_task) {
        // The order matters: the host list is read out of the task tree, and the resource list is
        // made from the host list. A machine without the master task needs none of the three.
        buildTaskList();
        buildHostList();
        _env.initResourceList(_step, _host_list, _status_file);
    }
    return runProlog() == 1 ? 1 : 0;
}

int JobMgr::authorizeCredentials(Credential *cred, string &msg) {
    string text, detail;
    const int rc = cred->authorized(text);
    // On success msg is left untouched. On failure the error is recorded in the status manager but
    // the step is not ended here, since the callers differ: runUeProlog ends the step, while
    // jobRecovery carries on to the epilogs.
    if (rc == 0) return 0;
    cred->errorMsg(rc, _program_name.chars(), detail);
    dprintfToBuf(msg, D_NLS | D_NOHEADER, 19, 52, "%1$s: 2512-938 User credentials are not authorized.\n",
                 _program_name.chars());
    msg += detail;
    if (!text.empty()) msg += text;
    _status_mgr->credentialError = 1;
    _status_mgr->setMessage(msg, 2);
    return 1;
}

int JobMgr::setUserCredentials(Credential *cred, string &text) {
    string detail;
    const int rc = cred->setCredentials();
    if (rc == 0) {
        // text can be filled on success too, with the credential's own remark, so a caller cannot
        // take a non-empty text as a failure; only the return value tells.
        cred->mailMsg(_program_name.chars(), text);
        return 0;
    }
    cred->errorMsg(rc, _program_name.chars(), detail);
    // Code 14 gets its own wording; other failures share the general message. In both cases the
    // credential's detail is added after it.
    if (rc == 14)
        text.sprintf("%s: DCE credentials were not set.\n", _program_name.chars());
    else
        dprintfToBuf(text, D_NLS | D_NOHEADER, 19, 19, "%s: Cannot set user credentials.\n",
                     _program_name.chars());
    text += detail;
    _status_mgr->credentialError = 1;
    _status_mgr->setMessage(text, 2);
    return 1;
}

int JobMgr::jobRecovery() {
    dprintfx(D_ALWAYS, "%s Starter is running in recovery mode.\n", sid());
    // Finishes a step whose earlier starter is gone. No task or prolog is started again: the end
    // is recorded if it was not yet, and only the epilogs still owed are run. The result is 0 on
    // each path.
    if (!_step) return 0;
    _status_mgr->stepInitialization();
    _env.initTaskEnv(_step);
    if (!_status_mgr->isTerminated()) {
        string msg;
        int code;
        // A step that was still pending never got going and is rejected; one in another state is
        // vacated. A step already recorded as terminated keeps the end it has.
        if (_status_mgr->state() == Status::PENDING) {
            dprintfToBuf(
                msg, D_NLS | D_NOHEADER, 19, 53,
                "%s: The Corv_starter process terminated before the job step completed. The job step is "
                "rejected.\n",
                _program_name.chars());
            code = Status::REJECTED;
        } else {
            dprintfToBuf(
                msg, D_NLS | D_NOHEADER, 19, 34,
                "%s: The Corv_starter process terminated before the job step completed. The job step is "
                "vacated.\n",
                _program_name.chars());
            code = Status::VACATED;
        }
        _status_mgr->stepTerminated(msg, code);
    }
    // The epilog flags tested below are read only after this restore. Keep the order.
    _status_mgr->restore();
    // An epilog without a program is marked complete so that cleanupJob does not wait for a child
    // that will not come. The cast picks the overload that takes a process, as epilogComplete also
    // accepts a message text.
    if (configured("JOB_EPILOG").empty()) _status_mgr->epilogComplete(static_cast<StarterProcess *>(nullptr));
    if (configured("JOB_USER_EPILOG").empty())
        _status_mgr->ueEpilogComplete(static_cast<StarterProcess *>(nullptr));
    if (_status_mgr->epilogToRun || _status_mgr->ueEpilogToRun) {
        // Only an epilog needs the saved environment, so it is not read otherwise. A failed
        // restore is logged and the epilogs run with what there is.
        if (_env.restore(_status_file) != 0)
            dprintfx(D_ALWAYS, "Environement restore failed, attempting epilogs anyway\n.");
    }
    // The user environment epilog needs the owner's credentials again; without
    // them it is dropped.
    if (_status_mgr->ueEpilogToRun && _job) {
        Credential *cred = _job->credential();
        if (enqueueToSchedd(new GetCredentialsOutboundTransaction(this, cred, _step->id())) != 0) {
            _status_mgr->ueEpilogComplete(static_cast<StarterProcess *>(nullptr));
        } else {
            // Taken again as at the start; a failure is recorded and the
            // recovery goes on.
            string msg, text;
            // Both results and both texts are dropped on purpose: the two methods have already
            // recorded a failure in the status manager.
            authorizeCredentials(cred, msg);
            setUserCredentials(cred, text);
        }
    }
    // Joins the normal path at the end of a step: the startd is told, the CPU sets are released,
    // and the owed epilogs run one after the other.
    cleanupJob();
    return 0;
}

// ------------------------------------------------------------------ prolog

StarterProcess *JobMgr::startProgram(int kind, const string &path, char **env, int asUser) {
    // Takes over env and frees it on both outcomes, so callers must pass an array made for this
    // call. With asUser the program starts under the owner's name through setpenv, otherwise
    // through spawnve. The program gets no arguments besides its own path.
    StarterProcess *p = new StarterProcess(this, kind);
    char *argv[] = {const_cast<char *>(path.chars()), nullptr};
    string user = _job->credential()->userName();
    int rc = asUser ? p->setpenv(nullptr, -1, nullptr, const_cast<char *>(user.chars()),
                                 StarterProcess::SETPENV_FLAGS, env, argv, 0)
                    : p->spawnve(nullptr, -1, nullptr, path.chars(), argv, env);
    // Saved at once, because free and delete may change errno. It is put back before the null
    // return, where callers build their fork message from it.
    int err = errno;
    free(env);
    if (rc < 0) {
        delete p;
        errno = err;
        return nullptr;
    }
    // Being listed is what makes the exit handlers accept this child. Without it removeProcess
    // would return 0, the handler would return early, and the next stage would not start.
    _processes.insert_first(p);
    return p;
}

int JobMgr::runProlog() {
    string path = configured("JOB_PROLOG");
    // Recorded before the path is looked at, so the stage counts as begun even when no program is
    // configured.
    _status_mgr->prologProcessingStarted();
    if (path.empty()) {
        dprintfx(D_ALWAYS, "%s Prolog not run, no program was specified.\n", sid());
        // Without a prolog there is no exit to wait for, so set-up goes on within this same call
        // and its result becomes the result of runProlog.
        return continueSetup();
    }
    dprintfx(D_STARTER, "%s Using execle to start prolog, \"%s\".\n", sid(), path.chars());
    StarterProcess *p = startProgram(StarterProcess::PROLOG, path, _env.getPrologEnv(), 0);
    if (!p) {
        stepError(fork_message("prolog", errno), 12);
        return 1;
    }
    dprintfx(D_ALWAYS, "%s Prolog program, %s, started (pid=%d process count=%d).\n", sid(), path.chars(),
             static_cast<int>(p->pid()), processCount());
    return 0;
}

void JobMgr::prologExit(StarterProcess *p) {
    // Only a child this manager started and still lists is its own.
    if (!removeProcess(p)) return;
    _exit_timer.cancel();
    dprintfx(D_STARTER, "%s Prolog process (%d) exited, process_count=%d.\n", sid(),
             static_cast<int>(p->pid()), processCount());
    // Reads the exit from p and works on the environment, so p may be deleted only afterwards. A
    // result of zero means that the prolog failed.
    int passed = _status_mgr->prologComplete(p, _env);
    delete p;
    if (!passed) {
        // Goes straight to the epilog and not through cleanupJob: set-up has not begun, so there
        // are no CPU sets to release and no user environment epilog to run.
        runEpilog();
        return;
    }
    continueSetup();
}

// ------------------------------------------------------------------- set-up

int JobMgr::continueSetup() {
    // This test also covers masterSetup, which repeats the cast and uses the result without
    // testing it.
    JobStep *js = dynamic_cast<JobStep *>(_step);
    if (!js) return 1;
    setCkptVars();
    string exec = executeDirectory();
    string machine = localMachineName();
    string msg;
    if (chdir(exec.chars()) != 0) {
        // Saved before the message is built, as formatting may overwrite errno. The same is done
        // after the other failing system calls in this class.
        int e = errno;
        dprintfToBuf(msg, D_NLS | D_NOHEADER, 1, 2,
                     "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                     _program_name.chars(), "execute", exec.chars(), machine.chars(),
                     static_cast<int>(geteuid()), e, strerror(e));
        stepError(msg, 12);
        return 1;
    }
    Credential *cred = _job->credential();
    string detail;
    int rc = cred->verifyUid();
    if (rc != 0) {
        cred->errorMsg(rc, _program_name.chars(), detail);
        dprintfToBuf(msg, D_NLS | D_NOHEADER, 19, 20, "%s: Uid cannot be verified on %s.\n",
                     _program_name.chars(), machine.chars());
        stepError(msg + detail, 12);
        return 1;
    }
    rc = cred->verifyGid();
    if (rc != 0) {
        cred->errorMsg(rc, _program_name.chars(), detail);
        dprintfToBuf(msg, D_NLS | D_NOHEADER, 19, 21, "%s: Gid cannot be verified on %s.\n",
                     _program_name.chars(), machine.chars());
        stepError(msg + detail, 12);
        return 1;
    }
    // The credentials have to be here before runUeProlog authorizes and sets them, so a failed
    // fetch ends the step now.
    if (cred->mustFetch()) {
        if (enqueueToSchedd(new GetCredentialsOutboundTransaction(this, cred, _step->id())) != 0) {
            dprintfToBuf(msg, D_NLS | D_NOHEADER, 19, 22, "%s: Cannot get user credentials from Schedd.\n",
                         _program_name.chars());
            stepError(msg, 12);
            return 1;
        }
    }
    // Done only where the master task runs; elsewhere there is no executable to stage.
    if (_master_task && masterSetup() == 1) return 1;
    Starter *st = Starter::theStarter;
    if (st && st->childListenSocket(_step, msg) != 0) {
        stepError(msg, 12);
        return 1;
    }
    // Comes after the steps that can fail, and just before the first program that runs for the
    // user. A failure of the user environment prolog therefore has CPU sets to release, which
    // cleanupJob does.
    setupTaskProcessAttrs();
    return runUeProlog();
}

int JobMgr::enqueueToSchedd(OutboundTransAction *tx) {
    Starter *st = Starter::theStarter;
    // Resets the shared outcome so that a failure left by an earlier request is not taken for this
    // one's.
    if (st) st->setRequestOutcome(Starter::OUTCOME_NONE);
    const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
    // A missing or non-positive configured port gives 9605. The host falls back in the same way,
    // from the schedd host to the submitting host.
    int port = ls && ls->schedd_stream_port() > 0 ? ls->schedd_stream_port() : 9605;
    string host = _job->scheddHost().empty() ? _job->submitHost() : _job->scheddHost();
    MachineQueue *q = new MachineStreamQueue(nullptr, port);  // one reference, released below
    q->setHost(host.chars());
    // Must be synchronous: the outcome is read right after enQueue, and callers pass transactions
    // that point to their own local variables, such as the message in masterSetup.
    q->setSynchronous(1);
    q->setRetryDelay(1000);
    int sent = q->enQueue(tx);
    q->shutdown();
    q->rel_ref("JobMgr::enqueueToSchedd");
    // The conditional covers the whole expression, so 1 is returned when the request was not sent
    // or when its outcome was a failure. Without a Starter object only the sending counts.
    return !sent || (st && st->requestOutcome() == Starter::OUTCOME_FAILED) ? 1 : 0;
}

int JobMgr::makeRunDirectory(const string &path, string &message) {
    // Made by root in the execute directory, which users cannot write, and
    // handed to the user; a link or a file in its place is refused.
    string exec = executeDirectory();
    // The directory is handled by this name relative to an open descriptor; path serves only the
    // messages.
    string name = _step->id();
    Credential *cred = _job->credential();
    NetProcess *np = NetProcess::theNetProcess;
    if (np) np->setEuid(0);
    int err = 0;
    // The lookup, the creation and the change of owner below go through this one descriptor, so
    // they act on the same directory even if its path is renamed in between.
    int dfd = open(exec.chars(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) err = errno;
    struct stat st;
    int exists = 0;
    if (!err && fstatat(dfd, name.chars(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        exists = 1;
        // An existing directory is reused only if it is a real directory that already belongs to
        // the step's owner. Anything else is reported as EEXIST.
        if (!S_ISDIR(st.st_mode) || st.st_uid != cred->uid()) err = EEXIST;
    }
    if (!err && !exists) {
        if (mkdirat(dfd, name.chars(), 0700) != 0 ||
            fchownat(dfd, name.chars(), cred->uid(), cred->gid(), AT_SYMLINK_NOFOLLOW) != 0)
            err = errno;
    }
    if (dfd >= 0) close(dfd);
    // The identity is given back on each path, since there is no early return above. err was saved
    // earlier, so close cannot disturb it.
    if (np) np->unsetEuid();
    return runDirectoryMade(path, exists, err, geteuid(), message);
}

int JobMgr::makeCkptSubdirectory(string &message) {
    const string dir = ckptBase();
    Credential *cred = _job->credential();
    string detail;
    // The directory is made as the user, so the user's own permissions on the checkpoint path
    // decide whether it can be. The identity must be dropped again on each way out below.
    int rc = cred->setUserEuid();
    if (rc != 0) {
        cred->errorMsg(rc, _program_name.chars(), detail);
        dprintfToBuf(message, D_NLS | D_NOHEADER, 19, 46, "%s: Unable to set uid for user on %s.\n",
                     _program_name.chars(), localMachineName().chars());
        message += detail;
        return 1;
    }
    int err = 0;
    // Kept now because the failure message is built after the user's identity has been dropped,
    // and it should show the uid that the mkdir was tried with.
    const uid_t euid = geteuid();
    if (mkdir(dir.chars(), 0755) != 0) {
        err = errno;
        if (err == EEXIST) {
            struct stat st;
            if (stat(dir.chars(), &st) != 0) {
                dprintfToBuf(message, D_NLS | D_NOHEADER, 1, 27, "%1$s: 2512-030 Cannot stat file %2$s.\n",
                             _program_name.chars(), dir.chars());
                cred->unsetUserEuid();
                return 1;
            }
            // An existing directory counts as success, so a restarted step can use the one from
            // its earlier run. An existing non-directory becomes ENOTDIR.
            err = S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
        }
    }
    cred->unsetUserEuid();
    if (err) {
        dprintfToBuf(message, D_NLS | D_NOHEADER, 1, 4,
                     "%s: Cannot create the %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                     _program_name.chars(), "ckpt_subdir", dir.chars(), localMachineName().chars(),
                     static_cast<int>(euid), err, strerror(err));
        return 1;
    }
    return 0;
}

int JobMgr::makeUserRunDirectory(const string &path, string &message) {
    // Below a directory the user named: made as the user, a link or a
    // file in its place refused.
    Credential *cred = _job->credential();
    int err = 0, exists = 0;
    struct stat st;
    const uid_t euid = geteuid();
    // The caller must already hold the user's effective uid; nothing is switched here. lstat looks
    // at the entry itself, so a link fails the directory test instead of being followed.
    if (lstat(path.chars(), &st) == 0) {
        exists = 1;
        if (!S_ISDIR(st.st_mode) || st.st_uid != cred->uid()) err = EEXIST;
    } else if (mkdir(path.chars(), 0700) != 0) {
        err = errno;
    }
    return runDirectoryMade(path, exists, err, euid, message);
}

int JobMgr::runDirectoryMade(const string &path, int exists, int err, uid_t euid, string &message) {
    // Shared end of both run directory methods. The error is tested first because exists is also 1
    // when an entry was found and refused.
    if (err) {
        dprintfToBuf(message, D_NLS | D_NOHEADER, 1, 4,
                     "%s: Cannot create the %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                     _program_name.chars(), "run", path.chars(), localMachineName().chars(),
                     static_cast<int>(euid), err, strerror(err));
        return 1;
    }
    if (exists) {
        dprintfx(D_ALWAYS, "%s The execute directory %s\n\talready exists from a previous run.\n", sid(),
                 path.chars());
        dprintfx(D_ALWAYS, "\tReusing the directory\n");
    } else {
        dprintfx(D_ALWAYS, "%s run_dir = %s\n", sid(), path.chars());
    }
    return 0;
}

namespace {

// 0 when both files hold the same bytes.
int file_compare(const char *a, const char *b) {
    // A file that cannot be opened counts as different. The second is not opened if the first
    // fails, which is why both pointers are tested before fclose.
    FILE *fa = fopen(a, "rb");
    FILE *fb = fa ? fopen(b, "rb") : nullptr;
    int differ = !fa || !fb;
    while (!differ) {
        char ba[8192], bb[8192];
        const size_t na = fread(ba, 1, sizeof ba, fa);
        const size_t nb = fread(bb, 1, sizeof bb, fb);
        // Unequal counts mean unequal lengths. Files of 8192 and 8193 bytes with a common start
        // match in the first round, then give 0 against 1. Equal files end with a round that reads
        // 0 from both.
        if (na != nb || memcmp(ba, bb, na) != 0) differ = 1;
        if (na == 0) break;
    }
    if (fa) fclose(fa);
    if (fb) fclose(fb);
    return differ;
}

}  // namespace

int JobMgr::masterSetup() {
    JobStep *js = dynamic_cast<JobStep *>(_step);
    StepVars &sv = *js->stepVars();
    Credential *cred = _job->credential();
    string machine = localMachineName();
    string msg, detail;
    if (savoPlexStep() && writeJobInfoFile() != 0) return 1;
    // The checkpoint library writes below the step's checkpoint directory;
    // a restart finds it there.
    if (savoPlexStep() && !(sv._flags & 0x2) && makeCkptSubdirectory(msg) != 0) {
        stepError(msg, 12);
        return 1;
    }
    // A step that is not checkpointable runs from <execute>/<step id>; a
    // checkpointable one that names a checkpoint execute directory from
    // <that directory>/<step id>, where a restart finds it again; any
    // other checkpointable step runs its executable where it is.
    const int in_ckpt_dir = sv._checkpoint != 2;
    // Returning here leaves _executable_path empty, which commandText takes as the sign to run the
    // task's executable from its own place.
    if (in_ckpt_dir && sv.seldom()._ckpt_execute_dir.empty()) return 0;
    _run_dir = string(in_ckpt_dir ? sv.seldom()._ckpt_execute_dir.chars() : executeDirectory().chars()) +
               "/" + _step->id();
    string name = _master_task->executable();
    const char *slash = strrchr(name.chars(), '/');
    // Only the last part of the name is kept: with step id h.1.0, "/ckpt" and "/home/u/a.out" give
    // "/ckpt/h.1.0/a.out".
    _executable_path = _run_dir + "/" + (slash ? slash + 1 : name.chars());
    string target = _executable_path;
    // An executable left by an earlier run ends the step before anything
    // is said about the run directory it sits in; a checkpoint-library
    // step fetches its executable beside it and compares the two. Only its
    // owner is looked at, as root.
    struct stat est;
    NetProcess *np = NetProcess::theNetProcess;
    if (np) np->setEuid(0);
    const int left = lstat(_executable_path.chars(), &est) == 0;
    if (np) np->unsetEuid();
    if (left && !savoPlexStep()) {
        dprintfToBuf(
            msg, D_NLS | D_NOHEADER, 19, 54,
            "%1$s: 2512-939 The staged executable %2$s already exists on %3$s for the checkpointable job "
            "step %4$s.\n",
            _program_name.chars(), _executable_path.chars(), machine.chars(), sid());
        stepError(msg, 12);
        return 1;
    }
    // The checkpoint-library step gets this far with a file in place. It may go on only if the
    // file belongs to the step's owner, since that file is the one commandText will run. est is
    // valid here because left is set.
    if (left && est.st_uid != cred->uid()) {
        dprintfToBuf(msg, D_NLS | D_NOHEADER, 19, 56,
                     "%1$s: 2512-941 The executable %2$s that already exists on %3$s is owned by user with "
                     "uid = %4$d.  This uid is different than %5$d, the uid of the owner of the job step.\n",
                     _program_name.chars(), _executable_path.chars(), machine.chars(),
                     static_cast<int>(est.st_uid), static_cast<int>(cred->uid()));
        stepError(msg, 12);
        return 1;
    }
    // The fetched copy goes beside the old file, which is not overwritten. From here on, target
    // differing from _executable_path means that a comparison is due.
    if (left) target = _executable_path + ".tmp";
    int rc = cred->setUserEuid();
    if (rc != 0) {
        cred->errorMsg(rc, _program_name.chars(), detail);
        dprintfToBuf(msg, D_NLS | D_NOHEADER, 19, 46, "%s: Unable to set uid for user on %s.\n",
                     _program_name.chars(), machine.chars());
        stepError(msg + detail, 12);
        return 1;
    }
    // The two kinds of directory need different identities: the one named by the user is made as
    // the user, the one in the execute directory as root. That is why the second branch drops the
    // user's identity and takes it again afterwards.
    if (in_ckpt_dir) {
        if (makeUserRunDirectory(_run_dir, msg) != 0) {
            cred->unsetUserEuid();
            stepError(msg, 12);
            return 1;
        }
    } else {
        cred->unsetUserEuid();
        if (makeRunDirectory(_run_dir, msg) != 0) {
            stepError(msg, 12);
            return 1;
        }
        rc = cred->setUserEuid();
        if (rc != 0) {
            cred->errorMsg(rc, _program_name.chars(), detail);
            dprintfToBuf(msg, D_NLS | D_NOHEADER, 19, 46, "%s: Unable to set uid for user on %s.\n",
                         _program_name.chars(), machine.chars());
            stepError(msg + detail, 12);
            return 1;
        }
    }
    // From here the files are the user's: the executable is created with
    // the user's identity; the request itself goes out as the starter.
    int failed = 0;
    FileDesc *out = nullptr;
    if (chdir(_run_dir.chars()) != 0) {
        int e = errno;
        dprintfToBuf(msg, D_NLS | D_NOHEADER, 1, 2,
                     "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                     _program_name.chars(), "run", _run_dir.chars(), machine.chars(),
                     static_cast<int>(geteuid()), e, strerror(e));
        failed = 1;
    } else {
        // A copy left by a comparison that was cut short goes first.
        if (target != _executable_path) unlink(target.chars());
        // O_EXCL and O_NOFOLLOW make sure that the file is newly created and not reached through a
        // link. Mode 0700 lets its owner, the user, execute it.
        out = FileDesc::open(target.chars(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
        if (!out) {
            int e = errno;
            dprintfToBuf(msg, D_NLS | D_NOHEADER, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n",
                         _program_name.chars(), target.chars(), O_WRONLY | O_CREAT, e, strerror(e));
            failed = 1;
        }
    }
    // Reached on success and failure alike, so the identity is dropped once for both before an
    // error is reported or a request is sent.
    cred->unsetUserEuid();
    if (failed) {
        stepError(msg, 12);
        return 1;
    }
    // Emptied because the transaction is given its address and can leave a reason in it. The
    // general message further down is used only if it is still empty.
    msg = "";
    GetExecutableOutboundTransaction *tx =
        new GetExecutableOutboundTransaction(this, _step, _run_dir, target, &msg);
    // The file was opened under the user's identity, so the data can be written through this
    // descriptor while the process runs as the starter. The descriptor stays this method's and is
    // deleted after the request.
    tx->setTarget(out);
    rc = enqueueToSchedd(tx);
    delete out;
    int differ = 0;
    if (target != _executable_path) {
        // The fetched copy never stays, whatever the outcome.
        if (cred->setUserEuid() == 0) {
            // Compared only after a complete fetch; a partial copy would look different and hide
            // the real error. Both files are read as the user.
            if (rc == 0) differ = file_compare(target.chars(), _executable_path.chars());
            unlink(target.chars());
            cred->unsetUserEuid();
        } else if (rc == 0) {
            // Without the user's identity the comparison cannot be made, and an executable that
            // was not compared is treated as different.
            differ = 1;
        }
    }
    if (rc != 0) {
        if (msg.empty())
            dprintfToBuf(msg, D_NLS | D_NOHEADER, 19, 23, "%s: Cannot receive executable from Schedd\n",
                         _program_name.chars());
        stepError(msg, 12);
        return 1;
    }
    if (differ) {
        dprintfToBuf(
            msg, D_NLS | D_NOHEADER, 19, 55,
            "%1$s: 2512-940 The new staged executable %2$s is different from the executable that already "
            "exists on %3$s for the checkpointable job step %4$s.\n",
            _program_name.chars(), _executable_path.chars(), machine.chars(), sid());
        stepError(msg, 12);
        return 1;
    }
    return 0;
}

void JobMgr::assignResourceSets(const string &local) {
    UiLink<Node> *nc = nullptr;
    for (Node *n = _step->getFirstNode(nc); n; n = _step->getNextNode(nc)) {
        NodeMachineUsage *here = nullptr;
        for (NodeMachineUsage *u : n->machineUsages()) {
            if (!u) continue;
            // The linked machine object's name is used when there is one, otherwise the name
            // stored in the usage entry.
            const string &name = u->machine() ? u->machine()->name() : u->machineName();
            if (name == local) {
                here = u;
                break;
            }
        }
        // A node that does not use this machine, or has no CPU entries for it, leaves its
        // instances without a set.
        if (!here || here->cpuUsages().empty()) continue;
        size_t k = 0;
        for (TaskInstance *ti : _instances) {
            // k pairs the instances of this node with the CPU entries in order: the first instance
            // gets entry 0, the next entry 1. Instances beyond the last entry get no set.
            if (k >= here->cpuUsages().size()) break;
            bool of_node = false;
            UiLink<Task> *tc = nullptr;
            for (Task *t = n->getFirstTask(tc); t && !of_node; t = n->getNextTask(tc))
                of_node = t == ti->task();
            if (!of_node) continue;
            CpuUsage *cu = here->cpuUsages()[k];
            std::vector<int> cpus;
            if (cu)
                for (int c = cu->cpuBArray().next_set(0); c >= 0; c = cu->cpuBArray().next_set(c + 1))
                    cpus.push_back(c);
            string name;
            // The name is the step id plus the place in the node's order: h.1.0 gives h.1.0.0,
            // then h.1.0.1.
            name.sprintf("%s.%d", _step->id().chars(), static_cast<int>(k));
            ti->setRSet(name, cpus);
            ++k;
        }
    }
}

void JobMgr::setupTaskProcessAttrs() {
    dprintfx(D_FULLDEBUG, "inside setup task process attrs.\n");
    string names;
    // The instances gather the names of their sets in one string. It is handed to the status
    // manager, from which cleanupTaskProcessAttrs reads the list back to free the sets.
    for (TaskInstance *ti : _instances) ti->setupRSet(names);
    if (names.length() > 0) _status_mgr->rsetAllocated(names);
}

void JobMgr::cleanupTaskProcessAttrs() {
    if (!_status_mgr->rsetFlag) return;
    const string &names = _status_mgr->rsetList();
    int from = 0;
    while (from < names.length()) {
        // Walks a list separated by blanks: in "a.0 a.1" the first round takes 0 to 3, the second
        // 4 to 7, and from becomes 8, past the length of 7. Doubled blanks give an empty piece,
        // which the test below skips.
        int end = names.find(' ', from);
        if (end < 0) end = names.length();
        if (end > from) CvCpuSet::freeCpuSet(names.substr(from, end - from));
        from = end + 1;
    }
}

// ------------------------------------------------ user environment prolog

int JobMgr::runUeProlog() {
    Credential *cred = _job->credential();
    string user = cred->userName();
    string path = configured("JOB_USER_PROLOG");
    string machine = localMachineName();
    string msg, detail, text;
    // The user's effective uid is held only while the credentials are authorized and set, and is
    // dropped on the failing path too.
    int rc = cred->setUserEuid();
    if (rc != 0) {
        cred->errorMsg(rc, _program_name.chars(), detail);
        dprintfToBuf(msg, D_NLS | D_NOHEADER, 19, 46, "%s: Unable to set uid for user on %s.\n",
                     _program_name.chars(), machine.chars());
        stepError(msg + detail, 12);
        return 1;
    }
    if (authorizeCredentials(cred, msg) != 0) {
        cred->unsetUserEuid();
        stepError(msg, 12);
        return 1;
    }
    // A failure here does not end the step: the result is ignored, the status manager already has
    // the error, and the text goes to the log.
    setUserCredentials(cred, text);
    // Back to the starter's own identity before anything is saved or sent.
    cred->unsetUserEuid();
    if (!text.empty()) dprintfx(D_ALWAYS, "%s", text.chars());
    // Without the job queue daemon's mark neither user environment program
    // runs: the epilog is not owed either.
    if (!step()->uePrologConfigured()) {
        dprintfx(D_ALWAYS, "%s User environment prolog not run as not configured on schedd\n", sid());
        return prologsComplete();
    }
    _status_mgr->uePrologProcessingStarted();
    if (path.empty()) {
        dprintfx(D_ALWAYS, "%s User environment prolog not run, no program was specified.\n", sid());
        return prologsComplete();
    }
    PrologProcess *p = new PrologProcess(this, StarterProcess::UE_PROLOG, &_env, _status_file);
    dropUePrologProcess();
    // _ue_prolog owns the process until dropUePrologProcess is called, unlike the other programs'
    // processes, which their exit handlers delete. The error paths below can therefore all use
    // that method, whether or not the process is listed yet.
    _ue_prolog = p;
    FileDesc *null_in = FileDesc::open("/dev/null", O_RDONLY);
    if (!null_in) {
        int e = errno;
        dropUePrologProcess();
        dprintfToBuf(msg, D_NLS | D_NOHEADER, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n",
                     _program_name.chars(), "/dev/null", 0, e, strerror(e));
        stepError(msg, 12);
        return 1;
    }
    if (p->initPipe() < 0) {
        int e = errno;
        delete null_in;
        dropUePrologProcess();
        dprintfToBuf(msg, D_NLS | D_NOHEADER, 1, 5, "%s: Cannot create pipe for %s. errno=%d [%s]\n",
                     _program_name.chars(), "user environment prolog", e, strerror(e));
        stepError(msg, 12);
        return 1;
    }
    // Standard input is empty, and output and errors share one end of the pipe, so they arrive in
    // the order in which they were written.
    FileDesc *fds[3] = {null_in, p->processPipe(1), p->processPipe(1)};
    char *argv[] = {const_cast<char *>(path.chars()), nullptr};
    char **env = _env.getTaskEnv();
    dprintfx(D_STARTER, "%s Using setpenv to start user environment prolog, \"%s\", for user %s.\n", sid(),
             path.chars(), user.chars());
    rc = p->setpenv(nullptr, 3, fds, const_cast<char *>(user.chars()), StarterProcess::SETPENV_FLAGS, env,
                    argv, 0);
    int err = errno;
    free(env);
    delete null_in;
    if (rc < 0) {
        dropUePrologProcess();
        stepError(fork_message("user environment prolog", err), 12);
        return 1;
    }
    _processes.insert_first(p);
    // The child has its own copy of this end. If it stayed open here, the reader would not see the
    // end of the output when the child exits.
    p->closePipe(1);
    dprintfx(D_ALWAYS, "%s User environment prolog program, %s, started (pid=%d process count=%d).\n", sid(),
             path.chars(), static_cast<int>(p->pid()), processCount());
    return 0;
}

void JobMgr::uePrologExit(StarterProcess *p) {
    // Only a child this manager started and still lists is its own.
    if (!removeProcess(p)) return;
    _exit_timer.cancel();
    dprintfx(D_STARTER, "%s User environment prolog process (%d) exited, process_count=%d.\n", sid(),
             static_cast<int>(p->pid()), processCount());
    // On failure the way out is cleanupJob and not runEpilog as in prologExit, because the CPU
    // sets have been set up by now. p is not deleted, since _ue_prolog still owns it.
    if (_status_mgr->uePrologComplete(p, _env) == 0) {
        cleanupJob();
        return;
    }
    prologsComplete();
}

// ------------------------------------------------------------- main task

int JobMgr::setupComplete() {
    // Recorded before the master task is started, so the status follows the order of events.
    _status_mgr->setupComplete();
    return runMaster();
}

string JobMgr::commandText() {
    // The staged executable where masterSetup fetched one.
    string exe = !_executable_path.empty() ? _executable_path : _master_task->executable();
    // The exec replaces the shell with the program, so the pid that runMaster stores is that of
    // the task itself. The result looks like "exec /ckpt/h.1.0/a.out -n 4". _master_task must not
    // be null; runMaster tests it first.
    return string("exec ") + exe + " " + _master_task->arguments();
}

int JobMgr::runMaster() {
    JobStep *js = dynamic_cast<JobStep *>(_step);
    if (!js || !_master_task) return 1;
    StepVars &sv = *js->stepVars();
    TaskInstance *ti = nullptr;
    for (TaskInstance *t : _instances)
        if (t->task() == _master_task) {
            ti = t;
            break;
        }
    string shell = sv._shell.empty() ? string("/bin/sh") : sv._shell;
    string user = _job->credential()->userName();
    TaskProcess *tp = new TaskProcess(this, StarterProcess::MASTER_TASK);
    tp->_instance = ti;
    string command = commandText();
    // A step under the checkpoint library runs through the library's
    // insert (its helper is started here).
    if (ckptMasterCommand(command) != 0) {
        delete tp;
        return 1;
    }
    tp->_text = command;
    // Has to precede getTaskEnv, so that the array given to the task holds the step's initial
    // directory.
    _env.setPwdVar(sv._iwd.chars());
    char **env = _env.getTaskEnv();
    dprintfx(D_STARTER, "%s Using setpenv to start task, \"%s %s %s\", for user %s.\n", sid(), shell.chars(),
             "-c", command.chars(), user.chars());
    char *argv[] = {const_cast<char *>(shell.chars()), const_cast<char *>("-c"),
                    const_cast<char *>(command.chars()), nullptr};
    int rc = tp->setpenv(nullptr, -1, nullptr, const_cast<char *>(user.chars()),
                         StarterProcess::SETPENV_FLAGS, env, argv, 0);
    int err = errno;
    free(env);
    if (rc < 0) {
        delete tp;
        stepError(fork_message("main task", err), 12);
        return 1;
    }
    _processes.insert_first(tp);
    // ti is null if no instance belongs to the master task; the task still runs, only without
    // being linked to an instance.
    if (ti) {
        ti->setProcess(tp);
        ti->setPid(tp->pid());
    }
    dprintfx(D_ALWAYS, "%s Main task program started (pid=%d process count=%d).\n", sid(),
             static_cast<int>(tp->pid()), processCount());
    // Needs the running process, hence the place after the start. If it fails, the task is already
    // listed and the running state is not recorded.
    if (ckptMasterStarted(tp) != 0) return 1;
    _status_mgr->masterRunning(ti);
    return 0;
}

// ------------------------------------------------------------- the end

void JobMgr::cleanupJob() {
    Starter *st = Starter::theStarter;
    // Sent before the epilogs run, as the user's tasks are over by then. Without a Starter object
    // the message is left out and the rest still happens.
    if (st && _step) st->enqueueToStartd(new UserTasksTerminatedOutboundTransaction(_step->id()));
    cleanupTaskProcessAttrs();
    runUeEpilog();
}

void JobMgr::runUeEpilog() {
    // Each way through here ends in runEpilog: at once if there is nothing to run or the start
    // fails, otherwise from ueEpilogExit when the child is gone.
    if (!_status_mgr->ueEpilogToRun) {
        runEpilog();
        return;
    }
    string path = configured("JOB_USER_EPILOG");
    if (path.empty()) {
        dprintfx(D_ALWAYS, "%s User environment epilog not run, no program was specified.\n", sid());
        _status_mgr->ueEpilogComplete(static_cast<StarterProcess *>(nullptr));
        runEpilog();
        return;
    }
    dprintfx(D_STARTER, "%s Using setpenv to start user environment epilog, \"%s\", for user %s.\n", sid(),
             path.chars(), _job->credential()->userName().chars());
    // The returned pointer need not be kept: the process is in the list, and ueEpilogExit gets it
    // back and deletes it.
    if (!startProgram(StarterProcess::UE_EPILOG, path, _env.getTaskEnv(), 1)) {
        _status_mgr->ueEpilogComplete(fork_message("user environment epilog", errno));
        runEpilog();
    }
}

void JobMgr::ueEpilogExit(StarterProcess *p) {
    if (!removeProcess(p)) return;
    dprintfx(D_STARTER, "%s User environment epilog process (%d) exited, process_count=%d.\n", sid(),
             static_cast<int>(p->pid()), processCount());
    // The status manager reads the exit from p, so the delete has to wait until after this call.
    _status_mgr->ueEpilogComplete(p);
    delete p;
    runEpilog();
}

void JobMgr::runEpilog() {
    cleanupStdErr();
    // Both user environment programs are behind us here, and the epilog is not started as the
    // user, so the credentials are no longer needed. _job is tested because the step may end
    // without one.
    if (_job) _job->credential()->removeCredentials();
    // As with the user environment epilog, each path leads on: to stepComplete here, or from
    // epilogExit once the program has ended.
    if (!_status_mgr->epilogToRun) {
        stepComplete();
        return;
    }
    string path = configured("JOB_EPILOG");
    if (path.empty()) {
        dprintfx(D_ALWAYS, "%s Epilog not run, no program was specified.\n", sid());
        _status_mgr->epilogComplete(static_cast<StarterProcess *>(nullptr));
        stepComplete();
        return;
    }
    if (!startProgram(StarterProcess::EPILOG, path, _env.getEpilogEnv(), 0)) {
        _status_mgr->epilogComplete(fork_message("epilog", errno));
        stepComplete();
    }
}

void JobMgr::epilogExit(StarterProcess *p) {
    if (!removeProcess(p)) return;
    dprintfx(D_STARTER, "%s Epilog process (%d) exited, process_count=%d.\n", sid(),
             static_cast<int>(p->pid()), processCount());
    _status_mgr->epilogComplete(p);
    delete p;
    stepComplete();
}

void JobMgr::stepComplete() {
    // Cancelled first, so that the timer cannot call killStep on a step that is being closed.
    _exit_timer.cancel();
    _status_mgr->stepComplete();
    if (Starter *st = Starter::theStarter) st->exit(0);
}

Mailer *JobMgr::startupMailHeader() {
    JobStep *js = dynamic_cast<JobStep *>(_step);
    Credential *cred = _job->credential();
    // A job submitted on another cluster has its mail sent back there, to
    // its submitting user.
    ClusterInfo *ci = _job->clusterInfo();
    // Mail is forwarded only if a submitting cluster is named and is not this one. The user
    // recorded for the move is then addressed, or the job's owner if none is recorded.
    const bool forward = ci != nullptr && ci->_submitting_cluster.length() > 0 &&
                         !isThisMyLocalCluster(ci->_submitting_cluster);
    Mailer *m;
    string to;
    if (forward) {
        m = new ForwardMailer(_job->submitHost(), ci->_submitting_cluster);
        to = ci->_move_user.length() > 0 ? ci->_move_user : cred->userName();
    } else {
        m = new LocalMailer();
        to = cred->userName();
    }
    // A notify user given in the step replaces the address chosen above, for local and forwarded
    // mail alike.
    string notify = js ? js->stepVars()->_notify_user : string();
    if (notify.empty())
        m->initialize(to, string(), _job->name());
    else
        m->initialize(notify, string(), _job->name());
    string line, remark;
    dprintfToBuf(line, D_NLS | D_NOHEADER, 20, 1, "\nCorvane Job Step: %s", _step->name().chars());
    m->append_line("%s\n", line.chars());
    dprintfToBuf(line, D_NLS | D_NOHEADER, 20, 2, "Your job step, \"%s\" has started.\n", sid());
    m->append_line("%s\n", line.chars());
    // The credential's remark is optional, and the line is added only when there is one.
    cred->mailMsg(_program_name.chars(), remark);
    if (!remark.empty()) m->append_line("%s\n", remark.chars());
    dprintfToBuf(line, D_NLS | D_NOHEADER, 20, 3, "Starter Information:");
    m->append_line("%s\n", line.chars());
    dprintfToBuf(line, D_NLS | D_NOHEADER, 20, 4, "Submitted:");
    time_t when = _job->queueDate();
    // ctime_r needs at least 26 bytes and ends its text with a newline, which is why the format
    // below has none.
    char buf[64] = "";
    ctime_r(&when, buf);
    m->append_line("%18s %s", line.chars(), buf);
    // The mailer is returned open, with only its opening lines filled in; the caller adds to it
    // and owns it.
    return m;
}

// ------------------------------------------------- configured programs' set-up

void JobMgr::initProlog() {
    Starter *st = Starter::theStarter;
    // Without the expected identity the process ends here, so the configured program is not run
    // under a wrong one.
    if (!st || st->setCorVUid() != 0) ::_exit(255);
    // A process group of its own lets a signal reach the program together with the children it
    // starts.
    setpgid(0, getpid());
    if (chdir(st->adminHome().chars()) != 0) {
    }
    // Descriptors 0 to 255 are closed so that the program does not inherit the starter's files and
    // sockets. This must come before the opens below.
    for (int fd = 0; fd < 256; ++fd) close(fd);
    // open returns the lowest free number, so the three calls, made in this order, become standard
    // input, output and error.
    if (open("/dev/null", O_RDONLY) < 0 || open("/dev/null", O_WRONLY) < 0 ||
        open("/dev/null", O_WRONLY) < 0) {
    }
}

void JobMgr::initEpilog() { initProlog(); }

namespace {

// The user environment programs' set-up: their own process group and the
// user's identity, or the end of the child.
void init_user_program(Job *job, const char *fn) {
    setpgid(0, getpid());
    Credential *cred = job->credential();
    // Group identity and supplementary groups come first, because a process that has given up root
    // can no longer change them. Each failure ends the process, so the program never runs with
    // only part of the user's identity.
    if (cred->setUserRgidEgid() != 0) {
        dprintfx(D_ALWAYS, "%s: setUserRgidEgid failed - exiting\n", fn);
        ::_exit(1);
    }
    if (cred->setGroups() != 0 || cred->setProcessCredentials(256) != 0) ::_exit(1);
}

}  // namespace

void JobMgr::initUeProlog() { init_user_program(_job, "void JobMgr::initUeProlog()"); }

void JobMgr::initUeEpilog() { init_user_program(_job, "void JobMgr::initUeEpilog()"); }
