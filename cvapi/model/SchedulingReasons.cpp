// Scheduling reasons (see SchedulingReasons.h).
#include "cvapi/model/SchedulingReasons.h"

std::vector<string> SchedulingReasons::reasons(2);

void SchedulingReasons::addReason(const string &text) {
    for (const string &r : reasons)
        if (r == text) return;
    reasons.push_back(text);
}
