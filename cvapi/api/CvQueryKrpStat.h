// The workload figures of a running step on one machine: the execution
// daemon's answer to QueryKrpStatCmd (97).
//
//   CvQueryKrpStat q;
//   q.setRequest(CvQuery::QUERY_STEPID, steps, 0, 0);
//   int count, err;
//   KrpStat *k = q.getObjs(CV_DAEMON_STARTD, "node1", &count, &err);
//
// The request is the query record (QueryParms). The daemon answers one
// integer: 0 the figures follow (CPU snapshot int, CPU total 64-bit, real
// memory snapshot int, its high-water mark 64-bit, virtual memory snapshot
// and high-water mark 64-bit, large-page snapshot int), 2 the step does not
// run on that machine, 3 consumable resources are not enforced there; any
// other value is a refusal. getObjs answers an object for 0, 2 and 3 (only
// 0 counts it, and *err is the answer); null otherwise, with *err -6 for
// nothing to report or the request's failure (lastError() says why).
#ifndef CVAPI_API_CVQUERYKRPSTAT_H
#define CVAPI_API_CVQUERYKRPSTAT_H

#include <cstdint>

#include "cvapi/api/CvQuery.h"

class KrpStat {
  public:
    int cpu_snapshot = 0;
    int64_t cpu_total = 0;
    int real_memory_snapshot = 0;
    int64_t real_memory_high_water = 0;
    int64_t virtual_memory_snapshot = 0;
    int64_t virtual_memory_high_water = 0;
    int large_page_snapshot = 0;
};

class CvQueryKrpStat {
  public:
    enum { FIGURES = 0, NOT_RUNNING = 2, NOT_ENFORCED = 3 };
    CvQueryKrpStat() = default;
    ~CvQueryKrpStat() {
        freeObjs();
        delete _error;
    }
    CvQueryKrpStat(const CvQueryKrpStat &) = delete;
    CvQueryKrpStat &operator=(const CvQueryKrpStat &) = delete;

    // As CvQuery::setRequest.
    int setRequest(int flags, char **list, int filter, int cmd);
    // Empties the request's flags and lists.
    void clearRequest();
    QueryParms &request() { return _parms; }
    KrpStat *getObjs(int daemon, const char *host, int *count, int *err);
    void freeObjs();
    CvError *lastError() const { return _error; }

  private:
    QueryParms _parms;
    KrpStat *_answer = nullptr;
    CvError *_error = nullptr;
};

#endif
