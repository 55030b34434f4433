// The START_CLASS and PREEMPT_CLASS rules of one class, as the class record
// (ClassRec::readStartClass, readPreemptClass) copies them from the
// configuration. Both are owned by their ClassRec and replaced as a whole on
// every reconfiguration.
//
// The members are parallel: entry i is names[i], classes[i], counts[i] ...
// `classes` may hold null elements (an "allclasses" entry, or a start-class
// entry naming a class without a record), so walk it link by link
// (cursor->element), or use the indexed helpers below; UiList::next() cannot
// tell a null element from the end.
//
// The rules' texts and their parser: cvapi/config/ClassRules.h.
#ifndef CM_MODEL_STARTCLASSREC_H
#define CM_MODEL_STARTCLASSREC_H

#include <vector>

#include "common/UiList.h"
#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/config/ClassRules.h"

class ClassRec;

namespace cm_class_rules {
// The n-th element of a list that may hold nulls (null past the end).
template <class T>
T *element_at(const UiList<T> &list, int n) {
    int i = 0;
    for (UiLink<T> *c = list.first(); c != nullptr; c = c->next, ++i)
        if (i == n) return c->element;
    return nullptr;
}
template <class T>
void delete_elements(UiList<T> &list) {
    while (list.count() > 0) delete list.delete_first();
}
}  // namespace cm_class_rules

class StartClassRec {
  public:
    StartClassRec() : counts(0, 5) {}
    ~StartClassRec() {
        cm_class_rules::delete_elements(names);
        cm_class_rules::delete_elements(excluded);
        classes.destroy();
    }
    StartClassRec(const StartClassRec &) = delete;
    StartClassRec &operator=(const StartClassRec &) = delete;

    int count() const { return names.count(); }
    const string *name(int i) const { return cm_class_rules::element_at(names, i); }
    ClassRec *classRec(int i) const { return cm_class_rules::element_at(classes, i); }
    int limit(int i) const { return static_cast<const SimpleVector<int> &>(counts)[i]; }
    // The entry of that name (exact), -1 when none.
    int find(const char *class_name) const {
        int i = 0;
        for (UiLink<string> *c = names.first(); c != nullptr; c = c->next, ++i)
            if (strcmpx(c->element->chars(), class_name) == 0) return i;
        return -1;
    }

    UiList<string> names;      // owned strings, configuration order
    UiList<ClassRec> classes;  // per entry: the record, or null
    Vector<int> counts;        // per entry: the running-task limit on one machine
    UiList<string> excluded;   // owned strings: left out of the "allclasses" count
};

class PreemptClassRec {
  public:
    PreemptClassRec() : rule_kinds(0, 5), methods(0, 5), positions(0, 5) {}
    ~PreemptClassRec() {
        cm_class_rules::delete_elements(names);
        classes.destroy();
    }
    PreemptClassRec(const PreemptClassRec &) = delete;
    PreemptClassRec &operator=(const PreemptClassRec &) = delete;

    int count() const { return names.count(); }
    const string *name(int i) const { return cm_class_rules::element_at(names, i); }
    ClassRec *classRec(int i) const { return cm_class_rules::element_at(classes, i); }
    int ruleKind(int i) const { return static_cast<const SimpleVector<int> &>(rule_kinds)[i]; }
    int method(int i) const { return static_cast<const SimpleVector<int> &>(methods)[i]; }
    int position(int i) const { return static_cast<const SimpleVector<int> &>(positions)[i]; }

    UiList<string> names;      // owned strings, without "data_stage" entries
    UiList<ClassRec> classes;  // per entry: the record (made when missing), null for "allclasses"
    Vector<int> rule_kinds;    // 0 ALL, other ENOUGH
    Vector<int> methods;       // 0 suspend, 1..4 the terminating methods
    Vector<int> positions;     // index in the configuration's list
};

#endif
