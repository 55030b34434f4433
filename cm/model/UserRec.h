// The negotiator's records of users and groups.
#ifndef CM_MODEL_USERREC_H
#define CM_MODEL_USERREC_H

#include "cvapi/base/cvstring.h"

class UserRec {
public:
    explicit UserRec(char *name) : _name(strdupx(name)) {}
    ~UserRec() { delete[] _name; }
    UserRec(const UserRec &) = delete;
    UserRec &operator=(const UserRec &) = delete;
    const char *name() const { return _name; }

private:
    char *_name;
};

#endif
