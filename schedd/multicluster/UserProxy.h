// The user proxy: the child cvuserproxy (in the configured BIN directory)
// that does a job owner's file work as the owner; the daemon never opens
// an owner's files itself. Built here: the local copy ("-rw") of a job's
// cluster input files.
//
// The daemon writes to the child's standard input and reads its standard
// output, one XDR record stream each way (peer version 194, one message
// per record): the owner's Credential; read the ready flag (1, or 0 and
// the proxy's reason); the source list and the destination list (one
// record); read the acknowledgement (1 done, 0 and the proxy's reasons,
// or -1). What the child writes to its standard error is added to the
// error text when it fails.
#ifndef SCHEDD_MULTICLUSTER_USERPROXY_H
#define SCHEDD_MULTICLUSTER_USERPROXY_H

#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/threads/Process.h"

class NetRecordStream;
class FileDesc;
class Job;

class UserProxyProcess : public Process {
  public:
    // `error` is the caller's: every failure text of the proxy goes there.
    UserProxyProcess(Job *job, string &error, const string &option);
    ~UserProxyProcess() override;

    // In the child: the effective user 0, so that the proxy may become the
    // owner.
    void initialize() override;
    void exec_failure() override;

    // 0, or -2 with the error text set.
    int spawnChild();
    int giveChildIdentity();
    // 0 done; -1 the proxy answered -1; -2 refused or unreadable (text set).
    int receiveAck(const char *what);
    // Copies sources[i] to destinations[i] as the owner: 0, or -1/-2 with
    // the error text set.
    int copyLocalFiles(Vector<string> &sources, Vector<string> &destinations);
    // Closes the pipes and waits for the child to end.
    void childTermination();

  private:
    Job *_job;
    string &_error;
    string _program;
    string _option;
    string _host;
    FileDesc *_fds[3] = {nullptr, nullptr, nullptr};
    NetRecordStream *_to = nullptr;
    NetRecordStream *_from = nullptr;
};

#endif
