// The reasons gathered while the scheduler tries one step: each text once,
// in the order first recorded. Process-wide; only the negotiator thread
// touches it.
#ifndef CVAPI_MODEL_SCHEDULINGREASONS_H
#define CVAPI_MODEL_SCHEDULINGREASONS_H

#include <vector>

#include "cvapi/base/cvstring.h"

class SchedulingReasons {
  public:
    // Starts with two empty texts.
    static std::vector<string> reasons;
    // Appends a copy of the text unless an equal text is already there.
    static void addReason(const string &text);
    // The same, the text taken over when it is kept.
    static void addReason(string &&text);
};

#endif
