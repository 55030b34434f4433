// The Vel Quon query (150 to the central manager): the Vel Quon machine
// (VelQuon.h), with the base partitions (-B, flag 0x4000) or partitions
// (-P, flag 0x8000) the request names, or the whole machine (flag 1).
//
// The request is the query's QueryParms record (the base partition names
// in its bp_list, the partition names in its vq_list); the answer is a
// record holding an int, 1 when a record holding the machine follows, 0
// when the query failed (an empty record follows; *err -6), or a negative
// refusal code (*err that code). *err otherwise as CvQuery::getObjs.
#ifndef CVAPI_API_CVQUERYVELQUON_H
#define CVAPI_API_CVQUERYVELQUON_H

#include "cvapi/api/CvQuery.h"

class VqMachine;

class CvQueryVelQuon : public CvQuery {
  public:
    enum { QUERY_VQ_MACHINE = 0x1, QUERY_VQ_BASE_PARTITIONS = 0x4000, QUERY_VQ_PARTITIONS = 0x8000 };
    CvQueryVelQuon();
    // Adds `flags` and, for 0x4000 and 0x8000, the names of the
    // null-terminated list (-1 for a null list there).
    int setRequest(int flags, char **names, int filter, int cmd);
    Element *getObjsElement(int daemon, const char *host, int *count, int *err) override;
    VqMachine *getObjs(int daemon, const char *host, int *count, int *err);
    VqMachine *nextObj();
};

#endif
