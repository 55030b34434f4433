// Submitting a job (the library's side of cvsubmit).
//
//   JobManagement *jm = nullptr;
//   Job *job = nullptr;
//   CvError *err = nullptr;
//   int rc = cv_submit_xtnd("job.cmd", &jm, &job, monitor, monitor_arg, 10, nullptr, &err, 1);
//   ...                         // rc 0: job->scheddHost(), job->number(), job->stepCount()
//   delete jm;                  // frees the job too
//
// cv_submit_xtnd parses the job command file as the calling user
// (cvparseM, cvparseV), reads CV_CLUSTER_LIST (CvRequest.h) and
// CV_CLUSTER_OPTION ("scale_across" goes into every step's cluster option),
// puts the monitor program and argument into every step's tracker fields,
// fills the job's credential from the process's real ids (a record only:
// the job queue daemon takes the owner from the connection's MUNGE
// identity), asks the local job queue daemon for a job number (GetJobid,
// 30) and sends the job (JobArrived, 34). It answers 0 only after the
// daemon's acknowledgement; otherwise a negative value with *err set.
// When the exchange breaks before that acknowledgement, the daemon is
// asked again by the job's identifier (a job query, for up to 60 seconds
// while it is restarted) whether it holds the job, or had it and the job
// ended since: it does (or did), and the call answers 0 with a note in
// *err; it does not, and the call fails; it cannot be asked, and the call
// answers CV_SUBMIT_OUTCOME_UNKNOWN.
// *job_mgmt and *job are set on success (the job belongs to the job
// management object; without job_mgmt, to the caller).
//
// When CV_CLUSTER_LIST names another cluster of the multi-cluster set, the
// job is for that cluster: it carries its routing record (ClusterInfo:
// the destination, this cluster as its submitting cluster, and the port of
// a CvReturnPort opened here), and both requests go to the first outbound
// job queue daemon this cluster names for the destination. The call then
// prints each notice that comes back (RemoteReturnCmd 136: the daemons'
// words on the job's way) as it comes, until the one that ends the
// submission (data kind 1): 0 when its result is 0 (the job was taken in
// there), else -1; CV_SUBMIT_OUTCOME_UNKNOWN when no such notice came for
// REMOTE_CMD_TIMEOUT seconds (the outbound daemon may still send the job).
#ifndef CVAPI_API_CVSUBMIT_H
#define CVAPI_API_CVSUBMIT_H

#include <sys/types.h>

#include "cvapi/base/CvError.h"

class Job;

class JobManagement {
  public:
    explicit JobManagement(Job *job) : _job(job) {}
    ~JobManagement();
    Job *job() const { return _job; }

  private:
    JobManagement(const JobManagement &) = delete;
    JobManagement &operator=(const JobManagement &) = delete;
    Job *_job;
};

// `flags` with CV_SUBMIT_MAKERES: every step asks for the reservation made
// with the job ("MAKERES"; the make-reservation request by job command
// file).
enum { CV_SUBMIT_MAKERES = 0x100 };
// The answer of cv_submit_xtnd when the job queue daemon's answer was lost
// and the daemon could not be asked again whether it holds the job: the
// job may or may not be submitted (*err names it and how to look for it).
// cvsubmit exits with 110.
enum { CV_SUBMIT_OUTCOME_UNKNOWN = -110 };
int cv_submit_xtnd(const char *file, JobManagement **job_mgmt, Job **job, const char *monitor_program,
                   const char *monitor_arg, int version, const char *unused, CvError **err, int flags);

// The step's umask text of the mask: nine characters, "R", "W" or "X" where
// the mask has the bit of that position (0400 ... 01), "-" elsewhere; 022
// is "----W--W-".
string cv_umask_text(mode_t mask);

// Copies standard input into a new file (mkstemp in TMPDIR, else /tmp, mode
// 0600) and answers its path (malloc'd; the caller frees it), or null.
char *write_stdin();
// Removes the file `path` (made by write_stdin); 0 or -1.
int rm_temp_file(const char *path);

#endif
