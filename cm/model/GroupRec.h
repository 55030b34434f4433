#ifndef CM_MODEL_GROUPREC_H
#define CM_MODEL_GROUPREC_H

#include "cvapi/base/cvstring.h"

class GroupRec {
public:
    explicit GroupRec(char *name) : _name(strdupx(name)) {}
    ~GroupRec() { delete[] _name; }
    GroupRec(const GroupRec &) = delete;
    GroupRec &operator=(const GroupRec &) = delete;
    const char *name() const { return _name; }

private:
    char *_name;
};

#endif
