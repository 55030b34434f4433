// The negotiator's record of one class, kept by name in the class tree.
#ifndef CM_MODEL_CLASSREC_H
#define CM_MODEL_CLASSREC_H

#include "cvapi/base/cvstring.h"

class ClassRec {
public:
    explicit ClassRec(char *name) : _name(strdupx(name)) {}
    ~ClassRec() { delete[] _name; }
    ClassRec(const ClassRec &) = delete;
    ClassRec &operator=(const ClassRec &) = delete;
    const char *name() const { return _name; }

private:
    char *_name;
};

#endif
