// Moving the jobs of a job queue daemon's spool to the job queue daemon of
// another machine (the old daemon is down, its machine out of service).
//
//   char *hosts[] = {target, nullptr};
//   CV_MOVE_SPOOL_REQUEST r = {hosts, spool_directory, 0};
//   CV_MOVE_SPOOL_REQUEST *list[] = {&r, nullptr};
//   CvError *err = nullptr;
//   int rc = cv_move_spool(CV_API_VERSION, list, cv_print_job_status, &err);  // 0: done
//
// The spool's job queue is read as it stands on disk (its base, its
// journal's changes, the spool files in the journal) and never written;
// it is refused while its own job queue daemon holds the queue's lock. A
// record that does not decode into a job is reported for its key and
// skipped. Then every job goes to the target's Corv_schedd as one
// MoveSpoolJobsCmd (156), with the caller's credential:
//   1. header record: last_job (1 for the last job), the port of the
//      command's return port, the host whose spool this is (the job's
//      schedd host); answer int 1;
//   2. the job as it is stored (its routed bytes unchanged); answer 1
//      (2 drained, 3 a job of that id is there already, 4 lost, -1 failed);
//   3. unless the job is interactive (kind 1): each executable of its
//      executables list as a file transfer record of its own (the spool's
//      job%06d.ickpt.N, or its bytes from the journal); answer 1; then a
//      record with the int 1 when the job command file (job%06d.jcf)
//      follows, 0 when the spool has none, and the file;
//   4. the daemon's answer 1 once the job is stored.
// The daemon's result for the job then comes as a RemoteReturnCmd (136)
// on the return port (a ReturnData, data type 1, its result code and text
// for the user; CvReturnPort.h); the first one after a job's exchange
// decides it: result 0 is a transferred job, anything else a failure. A
// job whose exchange failed after the job was sent also waits for that
// record (at most CV_REQUEST_REPLY_MS), for the daemon's text.
//
// The callback is called once per job (and per damaged record) with the
// job's identifier, 0 when the job was transferred and another value when
// not, and an error holding the text for the user (the library keeps it).
//
// Result: 0 when every job was handled (each reported to the callback,
// successes and failures alike); otherwise negative with *err set: the
// request is not valid, the spool cannot be read, the return port cannot
// be opened, or the target cannot be reached (the remaining jobs are then
// not sent).
#ifndef CVAPI_API_CVMOVESPOOL_H
#define CVAPI_API_CVMOVESPOOL_H

#include "cvapi/base/CvError.h"

struct CV_MOVE_SPOOL_REQUEST {
    char **host_list;  // the target host and a null
    char *spool_dir;
    int flags;  // 0
};

typedef int (*CvMoveSpoolCallback)(char *job, int status, CvError *error);

enum {
    CV_MOVE_SPOOL_INVALID = -1,
    CV_MOVE_SPOOL_NO_SPOOL = -2,
    CV_MOVE_SPOOL_NO_PORT = -3,
    CV_MOVE_SPOOL_NOT_SENT = -4
};

int cv_move_spool(int version, CV_MOVE_SPOOL_REQUEST **requests, CvMoveSpoolCallback callback, CvError **err);

#endif
