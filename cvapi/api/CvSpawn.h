// Starting tasks of a running step on other machines, through their
// execution daemons, and the job information file of a step.
//
// MPICH task starts (cvspawn, cvspawn.stdio):
//   int fd = cv_spawn_mpich_task("node2", "host.12.0", "a.out -x ", 0);
// connects to the execution daemon of the host (its stream port from the
// configuration, the caller's MUNGE credential), asks it for the task
// (167 with the step id), which hands the connection to the step's starter.
// The starter answers whether it holds the step's master task; on the
// master node the caller's parent process (the MPICH manager that runs the
// remote-shell program) is named as the manager; then the command and the
// standard-I/O flag go, and the starter's answer comes back. With the
// standard-I/O flag 1 the task's standard input, output and error are the
// connection, so the descriptor returned carries its output; with 0 the
// task writes the step's own files and the starter closes the connection.
// Answers the descriptor (> 0), or:
//   -2 the execution daemon cannot be reached (or no configuration);
//   -7 every task of the step has already started on that host;
//   -8 the step is not known there;
//   -9 the step has already ended there;
//   -1 the exchange failed otherwise.
//
// Remote task starts of the checkpoint restarter (task-start service 76):
//   JobManagement *jm; cv_init_job(&jm);          // CORV_STEP_ID's step
//   int fd = cv_spawn_connect(340, jm, step, "node2", "cmd args", &err);
//   cv_spawn_write(340, fd, jm, &err);            // 0: read the answer
//   while ((rc = cv_spawn_read(340, fd, jm, &err)) == 0) {}
//   rc 1: the task runs; fd carries its standard output and error.
// connect asks the machine's execution daemon and waits for its
// acceptance; write sends the task request (any ready task, the command);
// read takes the starter's answer. Each failure answers a negative value
// with a CvError in *err (the caller owns it).
//
// Job information files: the starter writes the step's full job
// (cv_write_job_info) for the checkpoint programs, which read it back
// (cv_get_job_info). The file holds one XDR record of the job, written
// under a temporary name and renamed into place.
#ifndef CVAPI_API_CVSPAWN_H
#define CVAPI_API_CVSPAWN_H

#include <map>

#include "cvapi/base/CvError.h"
#include "cvapi/base/cvstring.h"

class Job;
class Step;

enum {
    CV_SPAWN_FAILED = -1,
    CV_SPAWN_NO_CONNECTION = -2,
    CV_SPAWN_ALL_STARTED = -7,
    CV_SPAWN_NO_STEP = -8,
    CV_SPAWN_STEP_ENDED = -9
};

int cv_spawn_mpich_task(const char *host, const char *step_id, const char *command, int stdio);
// The same to a known port and with the manager's pid given (the launcher
// of the tests names itself).
int cv_spawn_mpich_task_at(const char *host, int port, const char *step_id, const char *command, int stdio,
                           int manager_pid);
// Hands an error text of a remote-shell program to the library, which
// keeps the last one (cv_spawn_mpich_last_error) and logs it.
void cv_spawn_mpich_error(const char *text);
const char *cv_spawn_mpich_last_error();

// What the remote task starts of one process share: the step (from
// CORV_STEP_ID) and, per open descriptor, how far its start has come.
class JobManagement {
  public:
    JobManagement() {}
    const string &stepId() const { return _step_id; }
    void setStepId(const string &id) { _step_id = id; }
    // The execution daemons' stream port (0: the configuration's).
    int startdPort() const { return _port; }
    void setStartdPort(int port) { _port = port; }

  private:
    friend int cv_spawn_connect(int, JobManagement *, Step *, const char *, const char *, CvError **);
    friend int cv_spawn_write(int, int, JobManagement *, CvError **);
    friend int cv_spawn_read(int, int, JobManagement *, CvError **);
    struct Start {
        string machine;
        string command;
        int written = 0;
    };
    string _step_id;
    int _port = 0;
    std::map<int, Start> _starts;
};

// 0 with *jm made (the caller owns it); -1 when CORV_STEP_ID is not set
// (*jm stays null).
int cv_init_job(JobManagement **jm);
int cv_spawn_connect(int version, JobManagement *jm, Step *step, const char *machine, const char *command,
                     CvError **err);
int cv_spawn_write(int version, int fd, JobManagement *jm, CvError **err);
int cv_spawn_read(int version, int fd, JobManagement *jm, CvError **err);

// 0, or -1 with `why`.
int cv_write_job_info(const char *path, Job *job, string *why);
// 0 with *job (one reference, tag "cv_get_job_info"); a negative value
// with *err: -1 the file cannot be read, -2 it holds no job, -3 an API
// version this library does not speak.
int cv_get_job_info(int version, int flags, const char *path, Job **job, CvError **err);

#endif
