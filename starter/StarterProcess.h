// The starter's child processes: one object per child of a step, with its
// kind (what the child is), its job manager, an optional pipe from the
// child and its display name.
//
// Kinds: 0 prolog, 1 user environment prolog, 2 privilege check, 3 main
// task, 4 task, 5 epilog, 6 user environment epilog, 7 checkpoint process,
// 8 halt program, 9 to 11 the checkpoint library's programs. The kind
// chooses the job manager's set-up in the child (initialize) and its
// callback when the child has ended (terminated), both in the dispatcher.
//
// setpenv starts a child as the job's user: fork with real and effective
// user root (the starter's effective user goes back to the administrative
// user right after), and in the child the kind's set-up, the handed-over
// descriptors, no more log lines, the working-directory check and cvsetpenv
// (the user's groups and ids, USER, HOME and SHELL, exec); a failed exec is
// reported to the parent starter (87) by the job manager's startupFailure.
#ifndef STARTER_STARTERPROCESS_H
#define STARTER_STARTERPROCESS_H

#include <cstdint>

#include "cvapi/base/cvstring.h"
#include "cvapi/threads/Process.h"

class Environment;
class FileDesc;
class JobMgr;
class StatusFile;
class SynchronizationEvent;

class StarterProcess : public Process {
  public:
    enum Kind {
        PROLOG = 0,
        UE_PROLOG = 1,
        CHECK_PRIV = 2,
        MASTER_TASK = 3,
        TASK = 4,
        EPILOG = 5,
        UE_EPILOG = 6,
        CKPT_PROCESS = 7,
        HALT = 8,
        KIVO_EXECUTE = 9,
        KIVO_RESTART = 10,
        KIVO_CHECKPOINT = 11
    };
    // Every caller of setpenv passes these flags.
    enum { SETPENV_FLAGS = 9 };

    StarterProcess(JobMgr *owner, int kind);
    ~StarterProcess() override;

    void initialize() override;
    void terminated() override;
    virtual int initPipe();
    // In the child after a failed exec; does not return.
    virtual void exec_failure(char *command, char *detail);
    // After a failed exec of a spawned or opened child: the privilege check
    // and the checkpoint process end with 4.
    void exec_failure() override;
    virtual void readPipe() {}

    FileDesc *processPipe(int end);
    void closePipe(int end);
    static void processPipeReady(void *process);

    int setpenv(SynchronizationEvent *event, int nfds, FileDesc **fds, char *user, int flags, char **env,
                char **argv, unsigned char unused);
    // 1 with `message` filled when the environment's working directory (its
    // last PWD= entry) cannot be used, else 0.
    static int pwd_check(char **environment, const char *command, string &message);

    const string &name();
    int kind() const { return _kind; }
    JobMgr *owner() const { return _owner; }
    int finished() const { return _finished; }
    void setFinished(int f) { _finished = f; }

    // Signals through the child's pidfd, with effective user root for the
    // time of the call; SIGCONT first so a stopped child can act. A child
    // already reaped gets nothing.
    int signalProcess(int sig);
    int signalProcessGroup(int sig);

  protected:
    // The process pipe, not registered with the dispatcher: 0, or -1.
    int makePipe();
    JobMgr *_owner;
    FileDesc *_pipe_read;
    FileDesc *_pipe_write;
    int _kind;
    string _name;
    int _finished;
};

class TaskInstance;

class TaskProcess : public StarterProcess {
  public:
    TaskProcess(JobMgr *owner, int kind) : StarterProcess(owner, kind), _instance(nullptr), _ckpt_group(-1) {}
    ~TaskProcess() override;
    void readPipe() override;

    TaskInstance *_instance;
    string _text;
    int _ckpt_group;
};

// The user environment prolog: its output lines "env NAME=VALUE" become
// user variables of the tasks (saved in the status file).
class PrologProcess : public StarterProcess {
  public:
    enum { INITIAL_BUFFER = 4096, MAX_BUFFER = 65536 };

    PrologProcess(JobMgr *owner, int kind, Environment *env, StatusFile *statusFile);
    ~PrologProcess() override;
    void terminated() override;
    void readPipe() override;

    // Reads what the pipe has now and handles the complete lines (the
    // body of readPipe, without the registration for the next readiness).
    // Answers the read's result.
    long readOnce();
    int outputEnded() const { return _ended; }
    int exited() const { return _exited; }

  protected:
    void takeLines();
    void endOfOutput();

    Environment *_env;
    StatusFile *_status_file;
    char *_buf;
    uint32_t _capacity;
    uint32_t _used;
    int _ended;
    int _exited;
};

#endif
