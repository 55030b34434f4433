// Queries of the commands (see CvQuery.h).
#include "cvapi/api/CvQuery.h"

#include "cvapi/api/CvRemoteCommand.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/api/QueryTransaction.h"
#include "cvapi/base/Printer.h"
#include "cvapi/model/ClusterRecord.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/RemoteCmdParms.h"
#include "cvapi/objects/ContextFactory.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/process/ReturnData.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvStream.h"

// Ties each listed member to its specification code and its printable name, with JobStep named as
// the base. The two cluster lists alone are marked CV_FIELD_NO_ENCODE.
CV_FIELD_TABLE(CvQueryStep, JobStep, CV_FIELD(CvQueryStep, _state, CV_STEP_STATE, "State"),
               CV_FIELD(CvQueryStep, _flags, CV_STEP_FLAGS, "Flags"),
               CV_FIELD(CvQueryStep, _hold_times, CV_STEP_HOLD_TIMES, "HoldTimes"),
               CV_FIELD(CvQueryStep, _q_sysprio, CV_STEP_Q_SYSPRIO, "QSysprio"),
               CV_FIELD(CvQueryStep, _prev_q_sysprio, CV_STEP_PREV_Q_SYSPRIO, "PrevQSysprio"),
               CV_FIELD(CvQueryStep, _sysprio, CV_STEP_SYSPRIO, "Sysprio"),
               CV_FIELD(CvQueryStep, _class_sysprio, CV_STEP_CLASS_SYSPRIO, "ClassSysprio"),
               CV_FIELD(CvQueryStep, _group_sysprio, CV_STEP_GROUP_SYSPRIO, "GroupSysprio"),
               CV_FIELD(CvQueryStep, _user_sysprio, CV_STEP_USER_SYSPRIO, "UserSysprio"),
               CV_FIELD(CvQueryStep, _user_hold_time, CV_STEP_USER_HOLD_TIME, "UserHoldTime"),
               CV_FIELD(CvQueryStep, _user_hold_start, CV_STEP_USER_HOLD_START, "UserHoldStart"),
               CV_FIELD(CvQueryStep, _completion_date, CV_STEP_COMPLETION_DATE, "CompletionDate"),
               CV_FIELD(CvQueryStep, _completion_code, CV_STEP_COMPLETION_CODE, "CompletionCode"),
               CV_FIELD(CvQueryStep, _reservation_id, CV_STEP_RESERVATION_ID, "ReservationId"),
               CV_FIELD(CvQueryStep, _requested_res_id, CV_STEP_REQUESTED_RES_ID, "RequestedReservationId"),
               CV_FIELD(CvQueryStep, _preempting_step, CV_STEP_PREEMPTING_STEP, "PreemptingStep"),
               CV_FIELD(CvQueryStep, _preempt_history, CV_STEP_PREEMPT_HISTORY, "PreemptHistory"),
               CV_FIELD(CvQueryStep, _reservation_binding, CV_STEP_RESERVATION_BINDING, "ReservationBinding"),
               CV_FIELD(CvQueryStep, _assigned_machines, CV_STEP_ASSIGNED_MACHINES, "AssignedMachines"),
               CV_FIELD(CvQueryStep, _preempt_wait_list, CV_STEP_PREEMPT_WAIT_LIST, "PreemptWaitList"),
               CV_FIELD(CvQueryStep, _messages, CV_STEP_SCHEDULE_MESSAGES, "Messages"),
               CV_FIELD(CvQueryStep, _considered_at, CV_STEP_CONSIDERED_AT, "ConsideredAt"),
               CV_FIELD(CvQueryStep, _top_dog, CV_STEP_TOP_DOG, "TopDog"),
               CV_FIELD(CvQueryStep, _top_dog_start, CV_STEP_TOP_DOG_START, "TopDogStart"),
               CV_FIELD(CvQueryStep, _recurring, CV_STEP_RECURRING, "Recurring"),
               CV_FIELD(CvQueryStep, _preemptable, CV_STEP_PREEMPTABLE, "Preemptable"),
               CV_FIELD(CvQueryStep, _hier_fan_out, CV_STEP_HIER_FANOUT, "HierFanOut"),
               CV_FIELD(CvQueryStep, ckpting, CV_STEP_CKPTING, "Ckpting"),
               CV_FIELD(CvQueryStep, ckptStartTime, CV_STEP_CKPT_START_TIME, "CkptStartTime"),
               CV_FIELD(CvQueryStep, ckptElapseTime, CV_STEP_CKPT_ELAPSE_TIME, "CkptElapseTime"),
               CV_FIELD(CvQueryStep, failCkptTime, CV_STEP_FAIL_CKPT_TIME, "FailCkptTime"),
               CV_FIELD(CvQueryStep, ckptAccumTime, CV_STEP_CKPT_ACCUM_TIME, "CkptAccumTime"),
               CV_FIELD(CvQueryStep, _vq_partition_state, CV_STEP_VQ_PARTITION_STATE, "VqPartitionState"),
               CV_FIELD(CvQueryStep, _vq_partition_size, CV_STEP_VQ_PARTITION_SIZE, "VqPartitionSize"),
               CV_FIELD(CvQueryStep, _vq_job_state, CV_STEP_VQ_JOB_STATE, "VqJobState"),
               CV_FIELD(CvQueryStep, _vq_allocated_shape, CV_STEP_VQ_ALLOCATED_SHAPE, "VqAllocatedShape"),
               CV_FIELD(CvQueryStep, _vq_allocated_connection, CV_STEP_VQ_ALLOCATED_CONNECTION,
                        "VqAllocatedConnection"),
               CV_FIELD(CvQueryStep, _vq_job_id, CV_STEP_VQ_JOB_ID, "VqJobId"),
               CV_FIELD_X(CvQueryStep, _step_clusters, CV_STEP_CLUSTER_LIST, "StepClusters",
                          CV_FIELD_NO_ENCODE, nullptr),
               CV_FIELD_X(CvQueryStep, _cluster_attributes, CV_STEP_CLUSTER_ATTRIBUTES, "ClusterAttributes",
                          CV_FIELD_NO_ENCODE, nullptr))

namespace {

// A key that is not a string gives an empty name, so allocate checks the type itself before it
// builds a machine.
string key_name(Element &key) {
    string name;
    if (key.type() == CV_STRING) key.to_string(name);
    return name;
}

}  // namespace

// Looks nothing up: two calls with the same name give two separate machines, each with one
// reference that the caller must drop.
CvListedMachine *CvListedMachine::locate(Element &key) {
    CvListedMachine *m = allocate(key);
    if (m) m->get_ref("CvListedMachine::locate");
    return m;
}

CvListedMachine *CvListedMachine::allocate(Element &key) {
    if (key.type() != CV_STRING) return nullptr;
    return new CvListedMachine(key_name(key));
}

// Handles the machine list here and leaves every other specification to the base class. The
// pointer given to route_decode already points at the member, where do_command passes a null one
// to receive a new object.
int CvQueryClusterAttribute::decode(CV_Specification spec, CvStream &s) {
    if (spec == CV_CLUSTER_ATTR_MACHINES) {
        Element *into = &machines;
        return Element::route_decode(s, into);
    }
    return CvClusterAttribute::decode(spec, s);
}

void CvQueryClusterAttribute::registerType() {
    context_factory().add_context_allocator(CV_CLUSTER_ATTRIBUTE, &CvQueryClusterAttribute::createNew);
}

// A null step also answers -1, as the cast of null gives null. So does a CvQueryStep whose state
// was never set, since _state starts at -1.
int CvQueryStep::stateOf(Step *step) {
    CvQueryStep *s = dynamic_cast<CvQueryStep *>(step);
    return s ? s->_state : -1;
}

namespace {

// Given to Step::registerAlloc by CvQueryJobs, so that decoded steps have the class that stateOf
// looks for.
Step *alloc_query_step() { return new CvQueryStep(); }

// The query's request and its list answer.
class QueryOutboundTransaction : public QueryTransaction {
  public:
    QueryOutboundTransaction(int code, int destination, QueryParms &parms, std::vector<Element *> &objs,
                             const CvQuery::ObjectHook &hook)
        : QueryTransaction(code, destination, parms, objs), ending(0), hooked(0), _hook(hook) {}
    // Sends the request, then sorts the answer's elements until a number ends it. For objects A
    // and B followed by 0, with a hook that takes only A, the result is hooked 1, _objs holding B,
    // and ending 0.
    int do_command() override {
        if (!sendRequest()) return 0;
        CvStream &s = *getStream();
        for (;;) {
            Element *e = nullptr;
            // Objects read before a failure stay in _objs; take() drops them when it sees the
            // failed result.
            if (!Element::route_decode(s, e) || !e) return failed();
            // The number is tested before the hook is called, so a hook never receives the ending
            // integer. Its value is copied out before the element is deallocated.
            if (Element::is_number_type(e->type())) {
                ending = e->to_int();
                e->deallocate();
                break;
            }
            // A taken object is only counted. It never enters _objs, so the query neither
            // references nor frees it.
            if (_hook && _hook(e)) {
                ++hooked;
                continue;
            }
            _objs.push_back(e);
        }
        s.skiprecord();
        return status();
    }
    int ending;
    int hooked;

  private:
    // A reference to the query's own hook, not a copy: the transaction must not outlive the query.
    // getObjsElement meets this by keeping the transaction on its stack.
    const CvQuery::ObjectHook &_hook;
};

}  // namespace

CvQuery::CvQuery(int code) : _code(code), _next(0), _error(nullptr) {
    // The process object holds the configuration the requests need; its
    // reading logs nothing on the user's terminal (2512-023 says it).
    Printer *user_printer = Printer::setDefPrinter(nullptr);
    ApiProcess::create(1);
    Printer::setDefPrinter(user_printer);
}

// Objects lose the query's reference here, so a caller that keeps one longer must already hold a
// reference of its own.
CvQuery::~CvQuery() {
    freeObjs();
    delete _error;
}

// One list serves every name flag in the call: with both QUERY_USER and QUERY_CLASS set, the same
// names go to both lists. A list whose first entry is null is accepted and sets the flag without
// adding names.
int CvQuery::setRequest(int flags, char **list, int, int) {
    struct Target {
        int flag;
        Vector<string> *names;
    } targets[] = {
        {QUERY_JOBID, &_parms.job_list},
        {QUERY_STEPID, &_parms.step_list},
        {QUERY_USER, &_parms.user_list},
        {QueryParms::QUERY_GROUP, &_parms.group_list},
        {QUERY_CLASS, &_parms.class_list},
        {QUERY_HOST, &_parms.host_list},
        {QUERY_RESERVATION_ID, &_parms.reservation_list},
        {QueryParms::QUERY_VQ_BASE_PARTITION, &_parms.bp_list},
    };
    for (const Target &t : targets) {
        if (!(flags & t.flag)) continue;
        // The same list is used for each target, so a null one fails at the first match, before a
        // name or a flag has been stored.
        if (!list) return -1;
        // Room for the whole list first: grown by its increment alone, a
        // list of every step would be copied once every few names.
        int count = 0;
        while (list[count]) ++count;
        make_room(*t.names, count);
        for (char **p = list; *p; ++p) t.names->insert(string(*p));
    }
    _parms.query_flags |= flags;
    return 0;
}

// Turns two kinds of failure into one: a request that could not be made, and an answer whose _rc
// is negative. On either, the caller gets a result other than CV_REQUEST_OK.
int CvQuery::remoteRequest(const string &cluster, const char *host, ReturnData **answer, CvError **why) {
    const int rc = cv_remote_request(&_parms, cluster, _code, host, answer, why);
    // The request's own fields stay as they were for the next cluster.
    delete _parms.remote_cmd_parms;
    // _parms lives as long as the query and is sent again, so the deleted pointer must not stay in
    // it. This reset comes before rc is tested, so that a failed request is cleared too.
    _parms.remote_cmd_parms = nullptr;
    _parms.encrypted_data.clear();
    _parms.uid = -1;
    _parms.command_code = 0;
    if (rc != CV_REQUEST_OK) return rc;
    ReturnData *rd = *answer;
    // The answer's own text becomes the error. Without one, a line is made up: _rc -3 from cluster
    // c2 gives "Cluster c2 answered -3." after the command's name.
    if (rd->_rc < 0) {
        string text = rd->_messages;
        if (text.empty())
            text.sprintf("%s: Cluster %s answered %d.\n", dprintf_command(), cluster.chars(), rd->_rc);
        // The text has at least one character by now, so length() - 1 is a valid index. A newline
        // is added only where the text lacks one.
        cv_set_error(why, new CvError(D_ALWAYS | D_NOHEADER, 1, nullptr, "%s%s", text.chars(),
                                      text.chars()[text.length() - 1] == '\n' ? "" : "\n"));
        // The reference is dropped and the pointer cleared together; remoteObjs releases any
        // non-null answer at its end and would otherwise do so twice.
        rd->rel_ref("cv_remote_request");
        *answer = nullptr;
        return CV_REQUEST_TRANSFER;
    }
    return CV_REQUEST_OK;
}

// Passes take() an ending of 0, because remoteRequest has already turned a negative answer into a
// failure. A text answer leaves objs empty, so after printing it the caller sees
// NOTHING_TO_REPORT.
Element *CvQuery::remoteObjs(const string &cluster, const char *host, int *count, int *err) {
    ReturnData *rd = nullptr;
    CvError *why = nullptr;
    std::vector<Element *> objs;
    int rc = remoteRequest(cluster, host, &rd, &why);
    if (rc == CV_REQUEST_OK) {
        if (ReturnDataList *l = dynamic_cast<ReturnDataList *>(rd)) {
            for (Context *c : l->objects()) objs.push_back(c);
        } else if (!rd->_messages.empty()) {
            // A text answer (the summary of cvq -s) is the answer itself.
            dprintfx(D_ALWAYS | D_NOHEADER, "%s", rd->_messages.chars());
        }
    }
    // take() holds its own reference on each object before the answer
    // drops the list's.
    Element *first = take(objs, rc, 0, why, count, err);
    if (rd) rd->rel_ref("cv_remote_request");
    return first;
}

// Drops the previous answer first, so pointers from an earlier call end here unless the caller
// holds references. Then it asks either the other cluster or the local daemon, and both ways
// finish in take().
Element *CvQuery::getObjsElement(int daemon, const char *host, int *count, int *err) {
    freeObjs();
    const string other = cv_remote_cluster();
    if (!other.empty()) return remoteObjs(other, daemon == CV_DAEMON_SCHEDD ? host : nullptr, count, err);
    // Any daemon other than CV_DAEMON_SCHEDD is addressed as the central manager.
    int destination = daemon == CV_DAEMON_SCHEDD ? CV_KIND_SCHEDD : CV_KIND_CM;
    std::vector<Element *> objs;
    QueryOutboundTransaction tx(_code, destination, _parms, objs, _hook);
    CvError *why = nullptr;
    int rc = cv_send_request(&tx, daemon, host, &why);
    return take(objs, rc, tx.ending, why, count, err, tx.hooked);
}

// Settles the outcome in a fixed order: a failed request first, then a negative ending, then the
// objects. The ending is meaningful only when the request itself succeeded.
Element *CvQuery::take(std::vector<Element *> &objs, int rc, int ending, CvError *why, int *count, int *err,
                       int hooked) {
    freeObjs();
    // The query owns one error at a time. A success passes a null `why`, which clears the error of
    // the call before.
    delete _error;
    _error = why;
    // The query holds one reference on each object it answers, so that a
    // caller's own counted references end before the objects.
    for (Element *e : objs) {
        // References are taken before the result is examined, so that freeObjs can undo them in
        // the failure branches below. An element that is not a Context has no count; the query
        // owns it outright.
        if (Context *c = dynamic_cast<Context *>(e)) c->get_ref("CvQuery");
        _objs.push_back(e);
    }
    objs.clear();
    int e;
    if (rc != CV_REQUEST_OK) {
        freeObjs();
        e = rc;
    } else if (ending < 0) {
        freeObjs();
        e = ending;
    } else {
        // Objects the hook took count as an answer: none kept and 2 hooked gives 0, while none of
        // either gives -6.
        e = _objs.empty() && hooked == 0 ? NOTHING_TO_REPORT : 0;
    }
    if (err) *err = e;
    // With 3 kept and 2 hooked the count is 5. After a failure or refusal it is 0, however many
    // objects the hook had already taken.
    if (count) *count = (int)_objs.size() + (e == 0 ? hooked : 0);
    // The first object is handed out through nextObjElement, which leaves _next at 1, so the
    // caller's next call gets the second.
    _next = 0;
    return nextObjElement();
}

// At the end _next stays where it is, so further calls keep answering null.
Element *CvQuery::nextObjElement() { return _next < _objs.size() ? _objs[_next++] : nullptr; }

// Undoes what take() did for each element: a reference dropped for a Context, a delete for
// anything else. The list is cleared, so a repeated call does nothing.
void CvQuery::freeObjs() {
    for (Element *e : _objs) {
        if (Context *c = dynamic_cast<Context *>(e))
            c->rel_ref("CvQuery");
        else
            delete e;
    }
    _objs.clear();
    _next = 0;
}

namespace {

// `e` or the first object after it that is a T (the answer may carry other
// elements), or null.
template <class T>
T *first_of(CvQuery &q, Element *e) {
    while (e && !dynamic_cast<T *>(e)) e = q.nextObjElement();
    // The loop ends on null or on an object that passed the dynamic_cast, so a static_cast is
    // enough here.
    return static_cast<T *>(e);
}

}  // namespace

// An allocator that the program registered earlier is kept. Its steps read as state -1 in stateOf
// unless they are CvQueryStep objects.
CvQueryJobs::CvQueryJobs() : CvQuery(31) {
    if (!Step::_allocFcn) Step::registerAlloc(alloc_query_step);
}

// *count is set by getObjsElement, so it includes elements of other types that first_of passes
// over.
Job *CvQueryJobs::getObjs(int daemon, const char *host, int *count, int *err) {
    return first_of<Job>(*this, getObjsElement(daemon, host, count, err));
}

// Shares the position of nextObjElement; mixing the two calls moves through one sequence.
Job *CvQueryJobs::nextObj() { return first_of<Job>(*this, nextObjElement()); }

CvQueryMachines::CvQueryMachines() : CvQuery(32) {}

CvMachine *CvQueryMachines::getObjs(int daemon, const char *host, int *count, int *err) {
    return first_of<CvMachine>(*this, getObjsElement(daemon, host, count, err));
}

CvMachine *CvQueryMachines::nextObj() { return first_of<CvMachine>(*this, nextObjElement()); }

CvQueryClusters::CvQueryClusters() : CvQuery(18) {}

CvClusterRecord *CvQueryClusters::getObjs(int daemon, const char *host, int *count, int *err) {
    return first_of<CvClusterRecord>(*this, getObjsElement(daemon, host, count, err));
}

CvClusterRecord *CvQueryClusters::nextObj() { return first_of<CvClusterRecord>(*this, nextObjElement()); }
