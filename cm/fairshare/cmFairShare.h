// The negotiator's fair-share table and its figures.
#ifndef CM_FAIRSHARE_CMFAIRSHARE_H
#define CM_FAIRSHARE_CMFAIRSHARE_H

#include "cvapi/base/cvstring.h"

class cmFairShareHashtable {
public:
    explicit cmFairShareHashtable(const char *name) : _name(name) {}
    virtual ~cmFairShareHashtable() {}
    const string &name() const { return _name; }

private:
    string _name;
};

class cmFairShare {
public:
    static double cpu_per_share;
    static double cnode_seconds_per_share;
    static int number_of_processors;
    static int number_of_VQ_cnodes;
};

#endif
