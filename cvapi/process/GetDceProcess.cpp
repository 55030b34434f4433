#include "cvapi/process/GetDceProcess.h"

#include <signal.h>
#include <stdlib.h>

GetDceProcess::~GetDceProcess() {
    if (pid() > 0 && !reaped()) {
        // The last holder is gone: the child has nothing left to keep
        // fresh. It is reaped silently once it ends.
        kill(SIGTERM);
        forget();
    }
}

int GetDceProcess::get_ref() {
    _ref_lock.lock();
    int n = ++_refs;
    _ref_lock.unlock();
    return n;
}

int GetDceProcess::rel_ref() {
    _ref_lock.lock();
    int n = --_refs;
    _ref_lock.unlock();
    if (n < 0) abort();
    if (n == 0) delete this;
    return n;
}

int GetDceProcess::refCount() {
    _ref_lock.lock();
    int n = _refs;
    _ref_lock.unlock();
    return n;
}
