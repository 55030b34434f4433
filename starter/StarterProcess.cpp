// The starter's child processes (see StarterProcess.h).
#include "starter/StarterProcess.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cvapi/base/Printer.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/process/CvUser.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/streams/FileDesc.h"
#include "starter/Environment.h"
#include "starter/Starter.h"
#include "starter/jobmgr/JobMgr.h"

StarterProcess::StarterProcess(JobMgr *owner, int kind)
    : _owner(owner), _pipe_read(nullptr), _pipe_write(nullptr), _kind(kind), _finished(0) {}

StarterProcess::~StarterProcess() {
    delete _pipe_read;
    delete _pipe_write;
}

void StarterProcess::initialize() {
    if (!_owner) return;
    switch (_kind) {
        case PROLOG:
            _owner->initProlog();
            break;
        case UE_PROLOG:
            _owner->initUeProlog();
            break;
        case CHECK_PRIV:
            _owner->initCheckPriv();
            break;
        case MASTER_TASK:
            _owner->initMasterTask();
            break;
        case TASK:
            _owner->initTask();
            break;
        case EPILOG:
            _owner->initEpilog();
            break;
        case UE_EPILOG:
            _owner->initUeEpilog();
            break;
        case CKPT_PROCESS:
        case KIVO_CHECKPOINT:
            _owner->initCkptProcess();
            break;
        case KIVO_EXECUTE:
        case KIVO_RESTART:
            _owner->initKivoHelper();
            break;
        default:
            break;
    }
}

void StarterProcess::terminated() {
    if (!_owner) return;
    switch (_kind) {
        case PROLOG:
            _owner->prologExit(this);
            break;
        case UE_PROLOG:
            _owner->uePrologExit(this);
            break;
        case CHECK_PRIV:
            _owner->checkPrivExit(this);
            break;
        case MASTER_TASK:
            _owner->masterTaskExit(this);
            break;
        case TASK:
            _owner->taskExit(this);
            break;
        case EPILOG:
            _owner->epilogExit(this);
            break;
        case UE_EPILOG:
            _owner->ueEpilogExit(this);
            break;
        case CKPT_PROCESS:
            _owner->ckptStarterExit(this);
            break;
        case KIVO_EXECUTE:
            _owner->kivoExecuteExit(this);
            break;
        case KIVO_RESTART:
            _owner->kivoRestartExit(this);
            break;
        case KIVO_CHECKPOINT:
            _owner->kivoCheckpointExit(this);
            break;
        default:
            break;
    }
}

const string &StarterProcess::name() {
    if (!_name.empty()) return _name;
    static const char *const names[] = {"prolog",
                                        "user environment prolog",
                                        "check privilege program",
                                        "program",
                                        "task",
                                        "epilog",
                                        "user environment epilog",
                                        nullptr,
                                        nullptr,
                                        "cv_kivo-execute",
                                        "cv_kivo-restart",
                                        "cv_kivo-checkpoint"};
    if (_kind >= 0 && _kind < 12 && names[_kind]) _name = names[_kind];
    return _name;
}

int StarterProcess::makePipe() {
    FileDesc *p[2] = {nullptr, nullptr};
    int rc = FileDesc::pipe(p);
    if (rc < 0) return rc;
    delete _pipe_read;
    delete _pipe_write;
    _pipe_read = p[0];
    _pipe_write = p[1];
    return rc;
}

int StarterProcess::initPipe() {
    int rc = makePipe();
    if (rc >= 0) _pipe_read->register_fd(&StarterProcess::processPipeReady, this);
    return rc;
}

FileDesc *StarterProcess::processPipe(int end) {
    if (end == 0) return _pipe_read;
    if (end == 1) return _pipe_write;
    return nullptr;
}

void StarterProcess::closePipe(int end) {
    FileDesc *f = processPipe(end);
    if (f) f->close();
}

void StarterProcess::processPipeReady(void *process) { static_cast<StarterProcess *>(process)->readPipe(); }

int StarterProcess::setpenv(SynchronizationEvent *event, int nfds, FileDesc **fds, char *user, int flags,
                            char **env, char **argv, unsigned char) {
    ProcessStart *d = new ProcessStart();
    d->event = event;
    d->nfds = nfds;
    setStart(d);
    if (setreuid(0, 0) != 0) {
    }
    pid_t pid = fork(event, nfds, fds);
    if (pid > 0) {
        CvNetProcess *p = CvNetProcess::theCvNetProcess;
        if (p && p->processUid() != static_cast<uid_t>(-1) && seteuid(p->processUid()) != 0) {
        }
        return 0;
    }
    if (pid < 0) return pid;
    // The child.
    initialize();
    set_up_fds();
    Printer::setDefPrinter(nullptr);
    string command;
    for (char **a = argv; a && *a; ++a) command += string(*a) + " ";
    string message;
    int bad_dir = pwd_check(env, command.chars(), message);
    cvsetpenv(user, flags, env, argv);
    exec_failure(const_cast<char *>(command.chars()),
                 bad_dir ? const_cast<char *>(message.chars()) : nullptr);
    ::exit(-errno);
}

int StarterProcess::pwd_check(char **environment, const char *command, string &message) {
    if (!environment || !*environment) return 0;
    const char *dir = nullptr;
    for (char **e = environment; *e; ++e)
        if (strncmp(*e, "PWD=", 4) == 0) dir = *e + 4;
    if (!dir) return 0;
    struct stat st;
    int err = 0;
    int ok = 0;
    for (int i = 0; i < 3 && !ok; ++i) {
        if (stat(dir, &st) == 0)
            ok = 1;
        else
            err = errno;
    }
    if (ok) {
        if (!S_ISDIR(st.st_mode))
            err = ENOTDIR;
        else if (cv_accessx(dir, 1, 0) != 0)
            err = errno;
        else
            err = 0;
    }
    if (!err) return 0;
    message.sprintf(
        "stat check of directory \"%s\" when setting up the execution environment for command \"%s\" "
        "returned errno=%ld [%s]\n",
        dir, command ? command : "", static_cast<long>(err), strerror(err));
    return 1;
}

void StarterProcess::exec_failure(char *command, char *detail) {
    int err = errno;
    string msg;
    msg.sprintf("%s: Cannot exec process for %s. errno=%ld [%s]\nFailing command: %s\n", dprintf_command(),
                name().chars(), static_cast<long>(err), strerror(err), command ? command : "");
    if (_kind == CHECK_PRIV || _kind == CKPT_PROCESS) ::exit(4);
    if (detail) msg += detail;
    string word = command ? command : "";
    word.strip();
    const char *blank = strchr(word.chars(), ' ');
    if (blank) word = string(word.chars(), static_cast<int>(blank - word.chars()));
    struct stat st;
    if (!word.empty() && stat(word.chars(), &st) != 0) {
        string more;
        int e = errno;
        more.sprintf("stat check of command \"%s\" returned errno=%ld [%s]\n", word.chars(),
                     static_cast<long>(e), strerror(e));
        msg += more;
    }
    Starter *s = Starter::theStarter;
    const char *path = s && !s->childSocketPath().empty() ? s->childSocketPath().chars()
                                                          : (s ? s->unixSocketPath().chars() : "");
    if (_owner) _owner->startupFailure(msg.chars(), path);
    ::exit(1);
}

void StarterProcess::exec_failure() {
    if (_kind == CHECK_PRIV || _kind == CKPT_PROCESS) ::_exit(4);
}

int StarterProcess::signalProcess(int sig) {
    NetProcess *p = NetProcess::theNetProcess;
    if (p) p->setEuid(0);
    if (sig != SIGCONT) kill(SIGCONT);
    int rc = kill(sig);
    if (p) p->unsetEuid();
    return rc;
}

int StarterProcess::signalProcessGroup(int sig) {
    if (!leadsGroup()) return signalProcess(sig);
    NetProcess *p = NetProcess::theNetProcess;
    if (p) p->setEuid(0);
    if (sig != SIGCONT) killGroup(SIGCONT);
    int rc = killGroup(sig);
    if (p) p->unsetEuid();
    return rc;
}

// ---------------------------------------------------------------- TaskProcess

TaskProcess::~TaskProcess() { _instance = nullptr; }

void TaskProcess::readPipe() {
    if (_owner) _owner->readPipeFromTask(this);
}

// -------------------------------------------------------------- PrologProcess

PrologProcess::PrologProcess(JobMgr *owner, int kind, Environment *env, StatusFile *statusFile)
    : StarterProcess(owner, kind),
      _env(env),
      _status_file(statusFile),
      _buf(nullptr),
      _capacity(0),
      _used(0),
      _ended(0),
      _exited(0) {}

PrologProcess::~PrologProcess() { free(_buf); }

void PrologProcess::terminated() {
    _exited = 1;
    if (_ended) StarterProcess::terminated();
}

void PrologProcess::endOfOutput() {
    _ended = 1;
    if (_exited && _owner) _owner->uePrologExit(this);
}

void PrologProcess::takeLines() {
    const char *sid = Starter::step_id.chars();
    char *start = _buf;
    char *nl;
    while ((nl = static_cast<char *>(memchr(start, '\n', _used - static_cast<uint32_t>(start - _buf))))) {
        *nl = '\0';
        dprintfx(D_STARTER, "%s Command from user environment prolog : %s\n", sid, start);
        if (strncmp(start, "env", 3) != 0) {
            dprintfx(D_ALWAYS, "%s Unknown command from user environment prolog: %s\n", sid, start);
        } else {
            const char *p = start;
            while (isalnum(static_cast<unsigned char>(*p)) || *p == '_') ++p;
            while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
            const char *q = p;
            while (isalnum(static_cast<unsigned char>(*q)) || *q == '_') ++q;
            if (*q == '=') {
                if (_env) _env->addUserVar(new string(p), _status_file);
            } else {
                dprintfx(D_ALWAYS, "%s env command syntax error (expecting id=value) : %s\n", sid, start);
            }
        }
        start = nl + 1;
    }
    uint32_t left = _used - static_cast<uint32_t>(start - _buf);
    memmove(_buf, start, left);
    _used = left;
    _buf[_used] = '\0';
}

long PrologProcess::readOnce() {
    const char *sid = Starter::step_id.chars();
    if (!_buf) {
        _buf = static_cast<char *>(malloc(INITIAL_BUFFER));
        if (!_buf) {
            dprintfx(D_ALWAYS, "%s Memory alloc error for pipe read: errno=%d [%s]\n", sid, ENOMEM,
                     strerror(ENOMEM));
            dprintfx(D_ALWAYS, "%s Data in pipe will be ignored.\n", sid);
            endOfOutput();
            return -1;
        }
        _capacity = INITIAL_BUFFER;
        _used = 0;
    }
    if (_used + 1 >= _capacity) {
        if (_capacity * 2 <= MAX_BUFFER) {
            char *grown = static_cast<char *>(realloc(_buf, _capacity * 2));
            if (grown) {
                _buf = grown;
                _capacity *= 2;
            } else {
                _used = 0;
                dprintfx(D_ALWAYS, "%s Memory alloc error for pipe read: errno=%d [%s], ignored.\n", sid,
                         ENOMEM, strerror(ENOMEM));
                dprintfx(D_ALWAYS, "%s So this buffer cannot handle long lines (buffer length is %d).\n", sid,
                         static_cast<int>(_capacity));
                dprintfx(D_ALWAYS, "%s The data in buffer will be ignored: %s\n", sid, _buf);
            }
        } else {
            _buf[_used] = '\0';
            dprintfx(D_ALWAYS,
                     "%s The line in pipe buffer is too long (exceeds line length limitation %d), %s\n", sid,
                     static_cast<int>(MAX_BUFFER), _buf);
            dprintfx(D_ALWAYS, "%s The line will be ignored.\n", sid);
            _used = 0;
        }
    }
    FileDesc *in = processPipe(0);
    ssize_t n = in ? in->read(_buf + _used, _capacity - _used - 1) : -1;
    if (n <= 0) {
        if (n < 0)
            dprintfx(D_ALWAYS, "%s Error from pipe read: errno=%d [%s]\n", sid, errno, strerror(errno));
        endOfOutput();
        return n;
    }
    _used += static_cast<uint32_t>(n);
    _buf[_used] = '\0';
    takeLines();
    if (_used > 0)
        dprintfx(D_FULLDEBUG, "%s Command data left in pipe buffer : %d %s\n", sid, static_cast<int>(_used),
                 _buf);
    return n;
}

void PrologProcess::readPipe() {
    if (readOnce() > 0 && processPipe(0))
        processPipe(0)->register_fd(&StarterProcess::processPipeReady, this);
}
