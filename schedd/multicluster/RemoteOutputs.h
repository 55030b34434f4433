// The record this daemon keeps of each job it sent to another cluster
// with cluster output files: the job's id, its destination cluster, its
// owner here and its output file list ("local path,remote path" each).
// The output files that come back (CopyOutputFilesCmd 58) are taken only
// for such a record, only over the destination's link, and written to the
// recorded local paths as the recorded owner: nothing the carried job says
// about paths or credentials is used.
//
// One file per job in the spool's directory "remote_outputs" (made 0700),
// named by the job id in hex, written to a temporary name, synced and
// renamed, so that a crash leaves the old record or the new one:
//   line 1 the job id, line 2 the destination, line 3 the owner, then one
//   line per output file.
#ifndef SCHEDD_MULTICLUSTER_REMOTEOUTPUTS_H
#define SCHEDD_MULTICLUSTER_REMOTEOUTPUTS_H

#include <vector>

#include "cvapi/base/cvstring.h"

class Job;

struct RemoteOutputs {
    string jobId;
    string destination;
    string owner;
    std::vector<string> files;
};

// Records `job` (its owner and output files) as sent to `destination`:
// 0, or -1 (logged) when it cannot be written or a field cannot be kept
// (a line end in it).
int remote_outputs_record(Job *job, const string &destination);
// The record of `jobId`: 0 with `out` filled, -1 when there is none or it
// cannot be read.
int remote_outputs_find(const string &jobId, RemoteOutputs &out);
void remote_outputs_remove(const string &jobId);
// The directory of the records (under `spool`).
string remote_outputs_dir(const string &spool);

#endif
