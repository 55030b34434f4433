// Queries of the commands: ask a daemon for its objects.
//
//   CvQueryJobs q;                                   // makes the process object
//   q.setRequest(QUERY_STEPID, steps, 0, 0);         // selections accumulate
//   int count, err;
//   for (Job *j = q.getObjs(CV_DAEMON_CM, nullptr, &count, &err); j; j = q.nextObj())
//       ... each step of j: CvQueryStep::stateOf(step)
//   q.freeObjs();
//
// A query is one request (CvRequest.h) of the query's transaction code: a
// QueryParms record with the accumulated flags and lists goes out; the
// answer is a sequence of objects ended by an integer element (the ending
// integer) and the end of the record.
//
// getObjs answers the first object, or null. *err: 0 with objects; -6 when
// the daemon had nothing to report; -17 when the daemon refused the
// requester (a negative ending integer is the daemon's refusal code); any
// other negative value (a CvRequestResult) when the answer could not be
// received; lastError() then describes it.
#ifndef CVAPI_API_CVQUERY_H
#define CVAPI_API_CVQUERY_H

#include <vector>

#include "cvapi/base/CvError.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/model/Step.h"

class Element;
class Job;

class CvQuery {
public:
    // Request flags of setRequest (those of QueryParms).
    enum {
        QUERY_ALL = QueryParms::QUERY_ALL,
        QUERY_JOBID = QueryParms::QUERY_JOB_TEXTS,
        QUERY_STEPID = QueryParms::QUERY_STEPID,
        QUERY_USER = QueryParms::QUERY_USER,
        QUERY_CLASS = QueryParms::QUERY_CLASS,
        QUERY_HOST = QueryParms::QUERY_HOST,
        QUERY_RESERVATION_ID = QueryParms::QUERY_RESERVATION_ID,
        QUERY_REMOTE = QueryParms::QUERY_REMOTE
    };
    enum { NOTHING_TO_REPORT = -6, NOT_AUTHORIZED = -17 };

    virtual ~CvQuery();

    // Adds `flags` to the request and, for a flag that takes names, the
    // names of the null-terminated `list` to its list. `filter` and `cmd`
    // are kept for the callers' sake. 0, or -1 for a null list where one is
    // needed.
    int setRequest(int flags, char **list, int filter, int cmd);
    // The transaction code sent (31 for jobs; 147 when a job queue daemon asks).
    int code() const { return _code; }
    void setCode(int code) { _code = code; }
    QueryParms &request() { return _parms; }

    Element *getObjsElement(int daemon, const char *host, int *count, int *err);
    Element *nextObjElement();
    // Frees the objects of the last getObjs.
    void freeObjs();
    // Why the last getObjs failed to receive (null otherwise); owned by the query.
    CvError *lastError() const { return _error; }

protected:
    CvQuery(int code);

private:
    CvQuery(const CvQuery &) = delete;
    CvQuery &operator=(const CvQuery &) = delete;

    int _code;
    QueryParms _parms;
    std::vector<Element *> _objs;
    size_t _next;
    CvError *_error;
};

class CvQueryJobs : public CvQuery {
public:
    CvQueryJobs();
    Job *getObjs(int daemon, const char *host, int *count, int *err);
    Job *nextObj();
};

// The step a command's query decodes: a job step with the state the daemon
// keeps (the commands' processes decode steps as this class).
class CvQueryStep : public JobStep {
public:
    CV_FIELDS(CvQueryStep);
    CvQueryStep() : _state(-1) {}
    const char *type_name() const override { return "CvQueryStep"; }
    int state() const { return _state; }
    void set_state(int s) { _state = s; }
    // The state of a decoded step; -1 when it is not a CvQueryStep.
    static int stateOf(Step *step);

    int _state;
};

#endif
