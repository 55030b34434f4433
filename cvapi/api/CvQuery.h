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
// The query holds one counted reference on each object of its answer
// (label "CvQuery") until freeObjs or its end; a caller may take and drop
// references of its own meanwhile.
//
// With CV_CLUSTER_LIST naming another cluster the request goes there
// (CvRemoteCommand.h) and its answer's objects are the answer; a failure
// there is a receive failure whose error carries the answer's text.
//
// A caller that wants each object as it arrives, rather than the whole
// answer held at once, sets a hook (setObjectHook): every decoded object
// is handed to it in order; an object the hook takes (it answers true)
// then belongs to the hook and is not kept by the query, so the answer's
// objects need not all be alive together. Such objects count in *count;
// when the request fails or the daemon refuses, the caller drops what its
// hook took.
//
// getObjs answers the first object, or null. *err: 0 with objects; -6 when
// the daemon had nothing to report; -17 when the daemon refused the
// requester (a negative ending integer is the daemon's refusal code); any
// other negative value (a CvRequestResult) when the answer could not be
// received; lastError() then describes it.
#ifndef CVAPI_API_CVQUERY_H
#define CVAPI_API_CVQUERY_H

#include <functional>
#include <vector>

#include "common/AttributedList.h"
#include "common/ContextList.h"
#include "cvapi/base/CvError.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/Step.h"

class Element;
class Job;
class ReturnData;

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

    // The request and its answer; a query of another answer form replaces it.
    virtual Element *getObjsElement(int daemon, const char *host, int *count, int *err);
    Element *nextObjElement();
    // Frees the objects of the last getObjs.
    void freeObjs();
    // Why the last getObjs failed to receive (null otherwise); owned by the query.
    CvError *lastError() const { return _error; }
    // The hook of the objects as they arrive (an empty function: none).
    typedef std::function<bool(Element *)> ObjectHook;
    void setObjectHook(ObjectHook hook) { _hook = std::move(hook); }

  protected:
    CvQuery(int code);
    // Another cluster's answer to this query (-X naming another cluster;
    // CvRemoteCommand.h): CV_REQUEST_OK with *answer (the caller releases
    // it with rel_ref("cv_remote_request")), else the failure with *why.
    // `host` is the host the query names (a job queue daemon), or null.
    int remoteRequest(const string &cluster, const char *host, ReturnData **answer, CvError **why);
    // remoteRequest and the answer's objects taken as the answer.
    Element *remoteObjs(const string &cluster, const char *host, int *count, int *err);
    // Makes `objs` the answer (the query takes a reference on each object,
    // or owns the values): `rc` is the request's result (CV_REQUEST_OK or a
    // failure, whose error `why` the query keeps), `ending` the daemon's
    // ending integer; sets *count and *err as getObjs and answers the
    // first object. A failed request or a refusal drops the objects.
    // `hooked`: the objects of the answer that the hook took.
    Element *take(std::vector<Element *> &objs, int rc, int ending, CvError *why, int *count, int *err,
                  int hooked = 0);
    const ObjectHook &hook() const { return _hook; }

  private:
    CvQuery(const CvQuery &) = delete;
    CvQuery &operator=(const CvQuery &) = delete;

    int _code;
    QueryParms _parms;
    std::vector<Element *> _objs;
    size_t _next;
    CvError *_error;
    ObjectHook _hook;
};

class CvQueryJobs : public CvQuery {
  public:
    CvQueryJobs();
    Job *getObjs(int daemon, const char *host, int *count, int *err);
    Job *nextObj();
};

class CvMachine;

// The machine query (32 to the negotiator): the machines whose
// configuration is current, each as a CvMachine.
class CvQueryMachines : public CvQuery {
  public:
    CvQueryMachines();
    CvMachine *getObjs(int daemon, const char *host, int *count, int *err);
    CvMachine *nextObj();
};

class CvClusterRecord;

// The cluster query (18 to the negotiator): its one cluster record.
class CvQueryClusters : public CvQuery {
  public:
    CvQueryClusters();
    CvClusterRecord *getObjs(int daemon, const char *host, int *count, int *err);
    CvClusterRecord *nextObj();
};

// A machine of a cluster attribute's machine list as a command decodes it:
// a copy of its own (commands keep no machine directory), made for each
// machine the answer names.
class CvListedMachine : public CvMachine {
  public:
    explicit CvListedMachine(const string &name) : CvMachine(name) {}
    // The lists' decoding hooks: a new machine of the key's name, with one
    // reference for the caller (locate) or none (allocate); null for a key
    // that is not a name.
    static CvListedMachine *locate(Element &key);
    static CvListedMachine *allocate(Element &key);
};

// The record a command decodes for each cluster of a multi-cluster step
// (type 76): the step's machines in that cluster, each with the step's
// Status there (41502). Commands register it as the factory's type 76
// (registerType) before they decode job query answers.
class CvQueryClusterAttribute : public CvClusterAttribute {
  public:
    const char *type_name() const override { return "CvQueryClusterAttribute"; }
    int decode(CV_Specification spec, CvStream &s) override;
    static Context *createNew() { return new CvQueryClusterAttribute(); }
    static void registerType();

    AttributedSet<CvListedMachine, Status> machines;
};

// The step a command's query decodes: a job step with what the daemon
// keeps of it beyond the step's own fields (the commands' processes decode
// steps as this class). Every value below is read when the answer carries
// it and keeps its initial value otherwise (WIRE_FORM.md, "Job query
// answers").
class CvQueryStep : public JobStep {
  public:
    CV_FIELDS(CvQueryStep);
    CvQueryStep() : _state(-1) {}
    const char *type_name() const override { return "CvQueryStep"; }
    int state() const { return _state; }
    void set_state(int s) { _state = s; }
    // The state of a decoded step; -1 when it is not a CvQueryStep.
    static int stateOf(Step *step);

    // Bits of the flag word the listings read.
    enum {
        SYSTEM_HOLD_MOVE = 0x2,
        FAVORED = 0x4,
        SYSTEM_HOLD = 0x8,
        USER_HOLD = 0x10,
        SYSTEM_HOLD_8000 = 0x8000
    };

    int _state;
    int _flags = 0;                 // 40152
    Vector<int> _hold_times{0, 3};  // 40153: accumulated user-hold seconds, last hold, last system hold
    int _q_sysprio = 0;             // 40160: the priority the queue orders by
    int _prev_q_sysprio = 0;        // 40161
    int _sysprio = 0;               // 40162: the computed system priority
    int _class_sysprio = 0;         // 40163
    int _group_sysprio = 0;         // 40164
    int _user_sysprio = 0;          // 40165
    int64_t _user_hold_time = 0;    // 40166: accumulated user-hold seconds
    int64_t _user_hold_start = 0;   // 40167: start of the current user hold
    int64_t _completion_date = 0;   // 40168
    int _completion_code = 0;       // 40169
    string _reservation_id;         // 40170: the reservation the step is bound to
    string _requested_res_id;       // 40171: the reservation it asked for
    string _preempting_step;        // 40172: empty when a user asked for the preemption
    string _preempt_history;        // 40173: one record per line, fields separated by "#"
    int _reservation_binding = 0;   // 40174: bit 0x8 a soft binding
    Vector<string> _assigned_machines{0, 5};  // 40175: the machines the negotiator assigned, in order
    Vector<string> _preempt_wait_list{0, 5};  // 40078: the steps to be preempted before it starts
    string _messages;                         // 40178: the scheduler's messages
    int64_t _considered_at = 0;               // 40179: when the scheduler last considered the step
    int _top_dog = 0;                         // 40180: the step is a top dog
    int64_t _top_dog_start = 0;               // 40181: a top dog's estimated start
    int _recurring = 0;                       // 40182: 1 for a step of a recurring job
    int _preemptable = 1;                     // 40290: 0 when an administrator made it non-preemptable
    int _hier_fan_out = 0;                    // 40750: the fan-out of the tree its start order went down
    // A Vel Quon step with a partition: its state (-1: none sent), c-nodes,
    // and the control system's job state (-1: none).
    int _vq_partition_state = -1;  // 40511
    int _vq_partition_size = 0;    // 40512
    int _vq_job_state = -1;        // 40513
    // Its partition's shape (X, Y, Z; none for a small partition), its
    // wiring (-1: none sent) and the control system's job id (-1: none).
    Vector<int> _vq_allocated_shape{0, 3};  // 40516
    int _vq_allocated_connection = -1;      // 40517
    int _vq_job_id = -1;                    // 40518
    // A multi-cluster step in a job queue daemon's answer: the clusters the
    // step was scheduled to (those holding a job map), and in the same
    // order each one's record of the step's machines there.
    ContextList<CvMCluster> _step_clusters;               // 40120
    ContextList<CvClusterAttribute> _cluster_attributes;  // 40126
};

#endif
