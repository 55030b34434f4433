/*
 * Carries the payloads of hierarchical messages over a stream and keeps the list of nodes that
 * failed. The field tables drive both directions of routing, while a start order's job goes
 * through encodeJob and decodeJob because it is a nested object with a route flag of its own. The
 * error list is in no table: routeErrors moves it separately. On decoding, the context factory
 * calls the make functions at the end, which go through allocate() and so honour an installed
 * hook; cv_register_hier_types must therefore have run before a payload is decoded.
 */
#include "cvapi/hier/HierarchicalData.h"

#include <mutex>

#include "cvapi/model/Job.h"
#include "cvapi/objects/ContextFactory.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Semaphore.h"

namespace {

// Condition of the _not_ordered field: an empty list is left off the stream, which notOrdered()
// reports as null.
int has_not_ordered(Context *c, CvStream &) { return static_cast<HierJobCmd *>(c)->_not_ordered.size() > 0; }

}  // namespace

CV_FIELD_TABLE(JobStartOrder, Context,
               CV_FIELD_CODE(JobStartOrder, CV_JOB_START_ORDER_JOB, nullptr, encodeJob, decodeJob),
               CV_FIELD(JobStartOrder, _step_id, CV_JOB_START_ORDER_STEP_ID, "StepId"),
               CV_FIELD(JobStartOrder, _first, CV_JOB_START_ORDER_FIRST, nullptr))

CV_FIELD_TABLE(HierJobCmd, Context, CV_FIELD(HierJobCmd, _step_id, CV_HIER_JOB_CMD_STEP_ID, "StepId"),
               CV_FIELD(HierJobCmd, _code, CV_HIER_JOB_CMD_CODE, nullptr),
               CV_FIELD(HierJobCmd, _dispatch_time, CV_HIER_JOB_CMD_DISPATCH_TIME, nullptr),
               CV_FIELD_IF(HierJobCmd, _not_ordered, CV_HIER_JOB_CMD_NOT_ORDERED, nullptr, has_not_ordered))

CV_FIELD_TABLE(HierMasterPort, Context,
               CV_FIELD(HierMasterPort, _step_id, CV_HIER_MASTER_PORT_STEP_ID, "StepId"),
               CV_FIELD(HierMasterPort, _port, CV_HIER_MASTER_PORT_PORT, nullptr),
               CV_FIELD(HierMasterPort, _host, CV_HIER_MASTER_PORT_HOST, nullptr))

// ---- the base --------------------------------------------------------------------

void HierarchicalData::deliver(Semaphore *sem, int &, HierarchicalCommunique &) {
    // The status stays as the caller set it. The post is still needed, since a caller waiting on
    // the semaphore would otherwise not wake up.
    if (sem) sem->v();
}

int HierarchicalData::getErrorMachine(int i, string &machine, int &code) const {
    // Outside the list the two output arguments are left untouched, so a caller must test the
    // result before using them.
    if (i < 0 || i >= errorCount()) return 0;
    machine = _errors[size_t(i)].machine;
    code = _errors[size_t(i)].code;
    return 1;
}

void HierarchicalData::addError(const string &machine, int code) { _errors.push_back(Error{machine, code}); }

void HierarchicalData::hicErrorString(int code, string &text) {
    // The not-reached bit is tested first because the above-failed bit only has meaning beside it:
    // 0x24 gives the "node above" text. A delivery status sits above the low byte, so status 4 is
    // coded 4 << 8 | 8 = 1032, and 1032 >> 8 prints 4 again.
    if (code & HIC_NOT_REACHED)
        text = (code & HIC_ABOVE_FAILED) ? "a node above it could not be reached"
                                         : "the node could not be reached";
    else if (code & HIC_DELIVERY_FAILED)
        text.sprintf("the delivery failed on the node (status %d)", code >> 8);
    else
        text.sprintf("unknown error %d", code);
}

int HierarchicalData::deliverySucceeded(int status) {
    return status == 1 || status == 2 || status == 3 || status == 16 || status == 17;
}

int HierarchicalData::routeErrors(CvStream &s) {
    if (s.isEncoding()) {
        int n = errorCount();
        if (!s.route(n)) return 0;
        for (Error &e : _errors)
            if (!s.route(e.machine) || !s.route(e.code)) return 0;
        return 1;
    }
    // The count is checked before the loop, so a bad one adds no entries. Entries are appended to
    // what the list already holds, and those read before a failure stay in it.
    int n = 0;
    if (!s.route(n) || n < 0 || n > MAX_ERRORS) return 0;
    for (int i = 0; i < n; ++i) {
        Error e;
        e.code = 0;
        if (!s.route(e.machine) || !s.route(e.code)) return 0;
        _errors.push_back(e);
    }
    return 1;
}

// ---- the start order ----------------------------------------------------------------

JobStartOrder::AllocFcn JobStartOrder::_allocFcn = nullptr;

JobStartOrder *JobStartOrder::allocate(int first) {
    return _allocFcn != nullptr ? _allocFcn(first) : new JobStartOrder(first);
}

JobStartOrder::JobStartOrder(int first) : _first(first), _job(nullptr) {}

JobStartOrder::~JobStartOrder() {
    if (_job) _job->rel_ref("virtual JobStartOrder::~JobStartOrder()");
}

void JobStartOrder::setJob(Job *job) {
    // The new reference is taken before the old one is dropped, so setting the same job again
    // cannot release its last reference. Null just clears the job.
    if (job) job->get_ref("void JobStartOrder::setJob(Job*)");
    if (_job) _job->rel_ref("void JobStartOrder::setJob(Job*)");
    _job = job;
}

int JobStartOrder::encodeJob(CvStream &s, const CvField &f) {
    // An order without a job writes nothing and still succeeds.
    if (!_job) return 1;
    const unsigned saved = s.route_flag();
    s.set_route_flag(JOB_ROUTE_FLAG);
    const int ok = route_spec(s, f.spec) && _job->route(s);
    // The other fields share this stream, so its own flag comes back whether or not the job could
    // be written.
    s.set_route_flag(saved);
    return ok;
}

int JobStartOrder::decodeJob(CvStream &s, const CvField &) {
    const unsigned saved = s.route_flag();
    s.set_route_flag(JOB_ROUTE_FLAG);
    Element *e = nullptr;
    int ok = Element::route_decode(s, e);
    s.set_route_flag(saved);
    if (!ok) return 0;
    // The cast also yields null for an element of another type; that element is freed here, and
    // the stream is marked bad so that the whole decode fails.
    Job *job = dynamic_cast<Job *>(e);
    if (!job) {
        Element::free_decoded(e);
        s.set_good(false);
        return 0;
    }
    setJob(job);
    return 1;
}

// ---- job commands and master ports -------------------------------------------------

HierJobCmd::AllocFcn HierJobCmd::_allocFcn = nullptr;

HierJobCmd *HierJobCmd::allocate() { return _allocFcn != nullptr ? _allocFcn() : new HierJobCmd(); }

void HierJobCmd::setNotOrdered(const std::vector<string> &names) {
    _not_ordered.clear();
    for (const string &n : names) _not_ordered.insert(n);
}

HierMasterPort::AllocFcn HierMasterPort::_allocFcn = nullptr;

HierMasterPort *HierMasterPort::allocate() {
    return _allocFcn != nullptr ? _allocFcn() : new HierMasterPort();
}

// ---- the factory -----------------------------------------------------------------

namespace {

// The 1 is only a starting value: the _first field read from the stream replaces it.
Context *make_order() { return JobStartOrder::allocate(1); }
Context *make_cmd() { return HierJobCmd::allocate(); }
Context *make_port() { return HierMasterPort::allocate(); }

}  // namespace

void cv_register_hier_types() {
    static std::once_flag once;
    // call_once lets several threads register at the same time and still adds the allocators a
    // single time.
    std::call_once(once, [] {
        ContextFactory &f = context_factory();
        f.add_context_allocator(CV_JOB_START_ORDER, make_order);
        f.add_context_allocator(CV_HIER_JOB_CMD, make_cmd);
        f.add_context_allocator(CV_HIER_MASTER_PORT, make_port);
    });
}
