// START_CLASS and PREEMPT_CLASS rules as the configuration gives them: the
// parsed form the negotiator's class records copy, the parser of the rule
// texts, and (CvCluster::getCMStartclass, getPreemptclass) the rule of one
// class in the installed configuration.
//
// Configuration syntax (global file, subscripted by the owning class):
//   START_CLASS[c]   = (name < N) && (allclasses < M) ...
//                      [ except name name ... ]   excluded from allclasses
//   PREEMPT_CLASS[c] = ALL:name name ENOUGH:name ...
//                      ALL{method}:name    method: suspend (0), vacate (1),
//                                          remove (2), systemhold (3),
//                                          userhold (4); default suspend
// A text that does not parse gives no rule (logged once per reading).
#ifndef CVAPI_CONFIG_CLASSRULES_H
#define CVAPI_CONFIG_CLASSRULES_H

#include <vector>

#include "cvapi/base/cvstring.h"

// Parallel arrays in configuration order.
struct CvStartClassRule {
    std::vector<string> names;
    std::vector<int> counts;
    std::vector<string> excluded;
};
struct CvPreemptClassRule {
    std::vector<string> names;
    std::vector<int> kinds;    // 0 ALL, 1 ENOUGH
    std::vector<int> methods;  // 0 suspend .. 4
};

// Parse a rule text (syntax above). 1 and the rule on success; 0 and `why`
// on a syntax error (the rule is then left empty).
int cv_parse_start_class(const char *text, CvStartClassRule &rule, string *why = nullptr);
int cv_parse_preempt_class(const char *text, CvPreemptClassRule &rule, string *why = nullptr);

#endif
