// The checkpoint control file of a parallel step: the master node's
// starter writes it beside the step's checkpoint files before the tasks
// start ("<checkpoint file>.cntl", the checkpoint file taken in the
// checkpoint directory unless it is absolute), so that a restart finds the
// task geometry the step ran with. Text lines:
//
//   step = <step id>
//   tasks = <number of tasks>
//   task_geometry = {(0,1) (2,3)}
//
// one group per machine, in the order of the step's machine file (the
// nodes in order, each node's machines in order, each machine's share of
// the node's tasks), with the ids of the tasks it runs; the master task
// has none.
//
//   CkptCntlFile f(dir, file);
//   string error;
//   switch (f.create("Corv_starter", error)) {
//   case 0: f.writeTaskGeometry(step); f.close(); break;
//   case 1: ... error ...
//   }
#ifndef CVAPI_FILES_CKPTCNTLFILE_H
#define CVAPI_FILES_CKPTCNTLFILE_H

#include "cvapi/base/cvstring.h"

class Step;

class CkptCntlFile {
  public:
    CkptCntlFile(const string &ckptDir, const string &ckptFile);
    ~CkptCntlFile();
    CkptCntlFile(const CkptCntlFile &) = delete;
    CkptCntlFile &operator=(const CkptCntlFile &) = delete;

    // 0 created (or emptied) for writing; 1 it cannot be, `error` holds
    // the message (program name first); 2 the step names no checkpoint
    // file, nothing is created. A link in its place is not followed.
    int create(const char *program, string &error);
    // 0 written, -1 not (no file open, or a failed write).
    int writeTaskGeometry(Step *step);
    // 0, or -1 when the file's last writes failed.
    int close();

    const string &path() const { return _path; }
    // The geometry text of the step ("{(0,1) (2)}"), and its task count.
    static string taskGeometry(Step *step, int *tasks = nullptr);

  private:
    string _path;
    int _fd = -1;
};

#endif
