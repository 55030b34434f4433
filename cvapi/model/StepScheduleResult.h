// The schedule result of the step under test: why each machine could or
// could not serve it (a result code and its text), and the step-level
// result. Schedulers set up a machine's entry before they examine it;
// the checks store their findings; the dispatch moves the gathered result
// into the step.
//
// The record is per thread (a scheduling pass and a reservation request
// may run at the same time in different threads); each thread sees only
// what it stored.
#ifndef CVAPI_MODEL_STEPSCHEDULERESULT_H
#define CVAPI_MODEL_STEPSCHEDULERESULT_H

#include <map>
#include <string>

#include "cvapi/base/cvstring.h"

class StepScheduleResult {
  public:
    struct MachineResult {
        int code = 0;
        string text;
        int tasks_met = 0;
    };

    // Starts the entry of a machine; later stores go to it.
    static void setupMachineScheduleResult(const string &machine);
    // Stores a result code with its formatted text for the current machine
    // (the last one stored wins).
    static void storeMachineResult(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    static void storeMachineTasksMet(int n);
    static void storeGlobalScheduleResult(int code, const char *fmt, ...)
        __attribute__((format(printf, 2, 3)));
    // Forgets everything this thread gathered.
    static void clear();

    // What this thread gathered.
    static const string &currentMachine();
    static const MachineResult *machineResult(const string &machine);
    // The result of the current machine (an entry "" when none was set up).
    static const MachineResult &lastMachineResult();

    // 3 while placing in V0, 4 in a later virtual space.
    static int _current_schedule_phase;
};

#endif
