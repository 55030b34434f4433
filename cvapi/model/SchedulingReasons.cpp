// Scheduling reasons (see SchedulingReasons.h).
#include "cvapi/model/SchedulingReasons.h"

#include <string>
#include <unordered_set>

std::vector<string> SchedulingReasons::reasons(2);

namespace {

// The texts of `reasons` for the look-up, and how many of its entries they
// cover. Callers empty the list directly: a list shorter than the index is
// a new one.
std::unordered_set<std::string> &indexed_texts()
{
    static std::unordered_set<std::string> texts;
    return texts;
}
size_t indexed = 0;

}  // namespace

void SchedulingReasons::addReason(const string &text) {
    std::unordered_set<std::string> &texts = indexed_texts();
    if (indexed > reasons.size()) {
        texts.clear();
        indexed = 0;
    }
    for (; indexed < reasons.size(); ++indexed)
        texts.insert(std::string(reasons[indexed].chars(), reasons[indexed].length()));
    if (!texts.insert(std::string(text.chars(), text.length())).second) return;
    reasons.push_back(text);
    ++indexed;
}
