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

class CvStanza;

// The class a step runs in: its class stanza of the installed
// configuration, held (referenced) while the object lives. A class the
// configuration does not have is not found (found() false) and allows
// nothing.
class CvClass {
  public:
    explicit CvClass(const string &name);
    ~CvClass();
    CvClass(const CvClass &) = delete;
    CvClass &operator=(const CvClass &) = delete;

    bool found() const { return _stanza != nullptr; }
    // Whether the class's steps may run on that base partition of the Vel
    // Quon machine (velquon_base_partitions: the ids, or "all").
    bool canUseVqClass(const string &bpId) const;

  private:
    CvStanza *_stanza;
};

#endif
