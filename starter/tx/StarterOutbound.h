// The requests the starter sends.
//
// StarterOutboundTransaction is the base of the requests to the execution
// daemon and the job queue daemon: its retry hook logs every failed attempt
// and gives up after `maximum retries` + 1 attempts on one route; on the
// execution daemon's unix route it then asks Starter::enqueueToStartd to
// try the daemon's port (request outcome 2), elsewhere it marks the final
// failure (outcome 1).
//
//   code  class                                   body (writes / reads)
//   88    SendJobStepOutboundTransaction          step id; int answer, the Job
//                                                 (route 0x45000058 from the
//                                                 execution daemon, 0x25000058
//                                                 from the job queue daemon),
//                                                 then int 1
//   129   AvailableStarterOutboundTransaction     the starter's pid; nothing
//   59    GetExecutableOutboundTransaction        step id; int answer, the file
//                                                 (NetFile) into the local path
//   81    GetCredentialsOutboundTransaction       step id; the Credential
//   87    StartupFailureOutboundTransaction       pid, message; int ack
//   92    SwitchTableFailureOutboundTransaction   adapter, window ids; int ack
//   117   UserTasksTerminatedOutboundTransaction  step id; int ack
//   168   SendTaskStatusOutboundTransaction       task id, wait status, limit
//                                                 flag; nothing
//   63    StarterStatusOutboundTransaction        step id, the step's status
//                                                 encoded (route 0x5400003f)
//                                                 as one counted byte block;
//                                                 int ack
#ifndef STARTER_TX_STARTEROUTBOUND_H
#define STARTER_TX_STARTEROUTBOUND_H

#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/process/TransAction.h"

class Credential;
class FileDesc;
class Job;
class JobMgr;
class Step;

class StarterOutboundTransaction : public OutboundTransAction {
  public:
    // `destination`: CV_KIND_STARTD or CV_KIND_SCHEDD.
    StarterOutboundTransaction(int code, int destination, int maxRetries = 3);
    int reInit(int failures) override;

    int retries() const { return _retries; }
    int maxRetries() const { return _max_retries; }
    void setMaxRetries(int n) { _max_retries = n; }

  protected:
    // The name of the retry lines (the transaction's own when empty).
    string _retry_name;
    // The name in the give-up line, when it differs from the retry line's.
    string _fail_name;
    // The route text of the transaction's queue: "port N" or "path P".
    string routeText();
    // Logs `fmt` (with the step id first) and marks the attempt failed.
    int failed(const char *fmt);

    int _retries;
    int _max_retries;
};

class SendJobStepOutboundTransaction : public StarterOutboundTransaction {
  public:
    SendJobStepOutboundTransaction(Job *job, const string &stepId, int destination);
    int do_command() override;

  protected:
    Job *_job;  // the sender's
    string _step_id;
};

class AvailableStarterOutboundTransaction : public StarterOutboundTransaction {
  public:
    AvailableStarterOutboundTransaction();
    int do_command() override;
};

class GetExecutableOutboundTransaction : public StarterOutboundTransaction {
  public:
    GetExecutableOutboundTransaction(JobMgr *mgr, Step *step, const string &unused, const string &localPath,
                                     string *error);
    int do_command() override;
    // 1 when the local file could not be opened.
    int openFailed() const { return _open_failed; }
    // An open file to write (not owned; emptied before each attempt) in
    // place of opening the local path.
    void setTarget(FileDesc *f) { _target = f; }

  protected:
    JobMgr *_mgr;
    Step *_step;
    string _unused;
    string _local_path;
    string *_error;
    int _open_failed;
    FileDesc *_target;
};

class GetCredentialsOutboundTransaction : public StarterOutboundTransaction {
  public:
    GetCredentialsOutboundTransaction(JobMgr *mgr, Credential *credential, const string &stepId);
    int do_command() override;

  protected:
    JobMgr *_mgr;
    Credential *_credential;
    string _step_id;
};

class StartupFailureOutboundTransaction : public OutboundTransAction {
  public:
    explicit StartupFailureOutboundTransaction(const string &message);
    int do_command() override;
    int reInit(int failures) override;
    // In a child: sends `message` to the parent starter's listener at
    // `path` (a queue of its own) and returns when it was sent or dropped.
    static void sendToParent(const char *message, const char *path);

  protected:
    int _attempts_left;
    string _message;
};

class SwitchTableFailureOutboundTransaction : public StarterOutboundTransaction {
  public:
    SwitchTableFailureOutboundTransaction(const string &adapter, const Vector<int> &windows);
    int do_command() override;

  protected:
    string _adapter;
    Vector<int> _windows;
};

class UserTasksTerminatedOutboundTransaction : public StarterOutboundTransaction {
  public:
    explicit UserTasksTerminatedOutboundTransaction(const string &stepId);
    int do_command() override;

  protected:
    string _step_id;
};

class SendTaskStatusOutboundTransaction : public StarterOutboundTransaction {
  public:
    SendTaskStatusOutboundTransaction(int taskId, int exitStatus, int limitFlag);
    int do_command() override;
    int reInit(int failures) override;

  protected:
    int _task_id;
    int _exit_status;
    int _limit_flag;
};

// 63: the step's status, captured when the transaction is made (not when
// it is sent), to the execution daemon: a step with the step's id, number,
// dispatch time and the status of each of its machines.
class StarterStatusOutboundTransaction : public StarterOutboundTransaction {
  public:
    enum { ROUTE_FLAG = 0x5400003f };
    StarterStatusOutboundTransaction(Step *step, JobMgr *mgr);
    ~StarterStatusOutboundTransaction() override;
    int do_command() override;
    // The encoded step.
    const char *buffer() const { return _buffer; }
    int length() const { return _length; }

  protected:
    char *_buffer;
    int _length;
    int _ack;
    JobMgr *_mgr;
    string _step_id;
    string _state_name;
};

#endif
