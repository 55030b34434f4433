// The user proxy: the child cvuserproxy (in the configured BIN directory)
// that does a job owner's file work as the owner; the daemon never opens
// an owner's files, nor parses an owner's job command file, itself.
//
// The daemon writes to the child's standard input and reads its standard
// output, one XDR record stream each way (peer version 194, one message
// per record, 4096-byte buffers); what the child writes to its standard
// error is added to the error text when the child is ended. Every run
// starts with the owner's Credential and the proxy's ready flag (1, or 0
// and its reason); then, by the option text the object was made with:
//   "-p ..."  re-parse of the job's command file (mergeJobObjects)
//   "-w"      files from the transaction stream written (receiveFiles)
//   "-r"      files read and sent on the transaction stream (sendFiles)
//   "-rw"     local copies (copyLocalFiles)
//   "-d"      deletions (deleteFiles)
// Results: 0 success; -1 the peer or the proxy gave up (acknowledgement
// -1, a sender that was not ready); -2 a pipe or the transaction stream
// failed, the proxy refused, or did not copy or delete every file; -3 the
// re-parsed job could not be taken back. Every message goes into the
// caller's error text, replacing what it held.
//
// The object is reference counted: its maker holds one reference and
// releases it when done; ending the child (childTermination) takes a
// second one that a thread of its own ("UserProxyProcess::waitAndDeRef")
// drops once the child has ended. The last release deletes the object.
#ifndef SCHEDD_MULTICLUSTER_USERPROXY_H
#define SCHEDD_MULTICLUSTER_USERPROXY_H

#include <vector>

#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/threads/Mutex.h"
#include "cvapi/threads/Process.h"

class LmJob;
class Step;

class CvStream;
class FileDesc;
class Job;
class NetRecordStream;

class UserProxyProcess : public Process {
  public:
    // `error` is the caller's: every failure text of the proxy goes there.
    // `transaction`: the stream to the peer job queue daemon (may be null).
    // `mode`: 100 or 140 for the re-parse, else -1.
    UserProxyProcess(Job *job, CvStream *transaction, string &error, const string &option, int mode = -1);
    ~UserProxyProcess() override;

    // In the child: the effective user 0, so that the proxy may become the
    // owner.
    void initialize() override;
    void exec_failure() override;

    int get_ref(const char *caller);
    int rel_ref(const char *caller);
    int display_ref();

    // 0, or -2 with the error text set.
    int spawnChild();
    int giveChildIdentity();
    // 1 ready, else 0 with the error text set.
    int childIsReady();
    // One acknowledgement: 0 done; -1 the proxy answered -1; -2 refused or
    // unreadable (text set). `what` ("copy" or "delete") picks the text.
    int receiveAck(const char *what);

    // The re-parse: the job command file to the proxy (0 or -1), the job
    // it parsed taken back into the job (0 or -1), both after the identity
    // (mergeJobObjects: 0, -2 identity, -1 the file, -3 the job). With
    // keepChild 0 the child is ended afterwards.
    int sendUsersJCF(const string &path);
    int getJobObject();
    int routeJobObject();
    int mergeJobObjects(const char *jcfPath, int keepChild);

    // Ends the child (SIGTERM), collects its standard error into the error
    // text and has the waiting thread release a reference once it ended.
    void childTermination();
    static void waitAndDeRef(void *self);

    // ---- file operations
    int transmitFilesToChild(Vector<string> &names, int giveIdentity);
    int receiveFiles(Vector<string> &names, int spawn);
    int transmitFilesFromChild(Vector<string> &names);
    int sendFiles(Vector<string> &names);
    int doCopyLocalFiles(Vector<string> &from, Vector<string> &to, int giveIdentity);
    int copyLocalFiles(Vector<string> &from, Vector<string> &to, int spawn);
    int doDeleteFiles(Vector<string> &names);
    int deleteFiles(Vector<string> &names);
    // The job's cluster files: each builds its lists from the job's input
    // and output file lists and calls one of the above; 0 when the job has
    // no such list.
    int deleteFiles();
    int copyOutputFiles();
    int copyInputFiles(int spawn);
    int receiveOutputFiles();
    int sendOutputFiles();
    int receiveInputFiles();
    int sendInputFiles();

    const string &program() const { return _program; }
    const string &option() const { return _option; }
    // What the child wrote to its standard error once it was ended (a
    // re-parse that went well leaves the parser's notes there, for the
    // job's submitter); also added to the error text.
    const string &message() const { return _message; }
    void clearMessage() { _message = ""; }

  private:
    int ackOrNotSound(int rc, bool sound, const char *what);
    int relayFile(const char *name, bool toPipe, int rc, bool &netSound, bool &pipesSound);
    void setError(const char *fmt, const char *a = nullptr, const char *b = nullptr);
    void appendMessage(const char *replacement);
    void logError(const char *fn);
    void closePipes();

    string &_error;
    Mutex _ref_lock;
    int _refs;
    string _host;
    string _program;
    string _option;
    FileDesc *_fds[3] = {nullptr, nullptr, nullptr};
    Job *_job;
    int _mode;
    CvStream *_transaction;
    NetRecordStream *_to = nullptr;
    NetRecordStream *_from = nullptr;
    int _terminated = 0;
    string _message;
};

// One entry of a job's cluster file lists: the path the owner gave and the
// path of its copy ("user path,staging path"; equal paths need no copy).
// 0 when the entry names both.
int cluster_file_paths(const string &entry, string &user, string &staging);

// The proxy's reparse of a stored job's command file gives the job new
// step objects. schedd_hold_steps keeps the old ones alive (one reference
// each) before it; schedd_rebind_steps then moves the store's record of
// each old step to the new step in its place, and drops the references.
std::vector<Step *> schedd_hold_steps(LmJob *job, const char *fn);
void schedd_rebind_steps(LmJob *job, std::vector<Step *> &before, const char *fn);

#endif
