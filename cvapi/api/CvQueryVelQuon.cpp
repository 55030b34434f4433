// The Vel Quon query (see CvQueryVelQuon.h).
#include "cvapi/api/CvQueryVelQuon.h"

#include "cvapi/model/VelQuon.h"

CvQueryVelQuon::CvQueryVelQuon() : CvQuery(150) {}

int CvQueryVelQuon::setRequest(int flags, char **names, int, int)
{
    Vector<string> *list = (flags & QUERY_VQ_BASE_PARTITIONS) ? &request().bp_list
                           : (flags & QUERY_VQ_PARTITIONS)    ? &request().vq_list
                                                              : nullptr;
    if (list) {
        if (!names) return -1;
        for (char **p = names; *p; ++p) list->insert(string(*p));
    }
    request().query_flags |= flags;
    return 0;
}

VqMachine *CvQueryVelQuon::getObjs(int daemon, const char *host, int *count, int *err)
{
    Element *e = getObjsElement(daemon, host, count, err);
    while (e && !dynamic_cast<VqMachine *>(e)) e = nextObjElement();
    return static_cast<VqMachine *>(e);
}

VqMachine *CvQueryVelQuon::nextObj()
{
    Element *e = nextObjElement();
    while (e && !dynamic_cast<VqMachine *>(e)) e = nextObjElement();
    return static_cast<VqMachine *>(e);
}
