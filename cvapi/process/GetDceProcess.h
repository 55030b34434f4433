// The credential proxy process of a job step: a child that keeps the
// security context of the step's credential fresh while the step needs it
// (a DCE context). The job queue daemon starts one for a step on demand
// (Credential::startProxy) and keeps it as long as the step holds it.
//
// Reference counted: the maker holds one reference; every holder takes its
// own (get_ref) and gives it back (rel_ref). A count of 0 ends the child
// (SIGTERM when it still runs) and deletes the object; a count below 0
// ends the process.
#ifndef CVAPI_PROCESS_GETDCEPROCESS_H
#define CVAPI_PROCESS_GETDCEPROCESS_H

#include "cvapi/threads/Mutex.h"
#include "cvapi/threads/Process.h"

class GetDceProcess : public Process {
  public:
    GetDceProcess() : _refs(1) {}

    int get_ref();
    int rel_ref();
    int refCount();

  protected:
    ~GetDceProcess() override;

  private:
    Mutex _ref_lock;
    int _refs;
};

#endif
