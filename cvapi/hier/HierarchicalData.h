// The payloads of hierarchical messages (HierarchicalCommunique.h) and the
// failures that come back with them.
//
//   HierarchicalData   the base: destroy, reportFailure, deliver,
//                      enableRoute (in this slot order after Context's),
//                      and the error list of a failed delivery
//   JobStartOrder      149: a step to start (the job, the step id, the
//                      first-order flag)
//   HierJobCmd         150: a job command (step id, transaction code 17,
//                      53, 55, 56, 89, 95, 96 or 161, dispatch time, the
//                      machines of the step that take no part in it)
//   HierMasterPort     151: the master task's port and host for a step
//
// Factories: every payload decoded comes from the type's allocate(), which
// calls the daemon's hook _allocFcn when one is installed (the job queue
// daemon's and the execution daemon's own subclasses), else makes the
// library's class.
//
// Delivery (deliver): the node's own action; it sets the delivery status
// and posts the semaphore when it is done (possibly later, from another
// thread). Status values: 1 a step handed to the local start, 3 a command
// or a master port handled, 4, 128, 256 a start that failed (no step,
// status not written, another run active), 8 the step is unknown here, 16
// and 17 the step had already ended here. 1, 2, 3, 16 and 17 are
// successes; any other value is reported as a failure of the node.
//
// Error codes (getErrorMachine, hicErrorString), bits:
//   HIC_NOT_REACHED (4)      the node did not answer (not reachable, or
//                            not within HIERARCHICAL_TIMEOUT)
//   HIC_DELIVERY_FAILED (8)  the node was reached but its delivery failed;
//                            bits 8 and up hold the delivery status
//   HIC_ABOVE_FAILED (0x20)  with 4: a node above it could not be reached,
//                            so the message never came this far
//
// Wire forms: WIRE_FORM.md, "Hierarchical messages".
#ifndef CVAPI_HIER_HIERARCHICALDATA_H
#define CVAPI_HIER_HIERARCHICALDATA_H

#include <cstdint>
#include <vector>

#include "common/Vector.h"
#include "cvapi/objects/Context.h"

class HierarchicalCommunique;
class Job;
class Semaphore;

enum HicError { HIC_NOT_REACHED = 4, HIC_DELIVERY_FAILED = 8, HIC_ABOVE_FAILED = 0x20 };

class HierarchicalData : public Context {
  public:
    HierarchicalData() {}
    ~HierarchicalData() override {}

    virtual void destroy() { delete this; }
    // Called where the message started, with the error list filled.
    virtual void reportFailure() {}
    // The library's delivery: nothing but the semaphore (the job queue
    // daemon is always the root and never delivers).
    virtual void deliver(Semaphore *sem, int &status, HierarchicalCommunique &msg);
    using Context::enableRoute;
    virtual int enableRoute(Element *) { return 1; }

    // The failed nodes.
    int errorCount() const { return static_cast<int>(_errors.size()); }
    // 1 with the machine and code of error i, 0 outside the list.
    int getErrorMachine(int i, string &machine, int &code) const;
    void addError(const string &machine, int code);
    // The text of an error code.
    static void hicErrorString(int code, string &text);
    // 1 when the delivery status means the node did its part.
    static int deliverySucceeded(int status);

    // The error list on a stream (102): int count, then per error the
    // machine (string) and the code (int); at most MAX_ERRORS.
    enum { MAX_ERRORS = 100000 };
    int routeErrors(CvStream &s);

  private:
    struct Error {
        string machine;
        int code;
    };
    std::vector<Error> _errors;
};

class JobStartOrder : public HierarchicalData {
  public:
    CV_FIELDS(JobStartOrder);
    typedef JobStartOrder *(*AllocFcn)(int first);
    static AllocFcn _allocFcn;
    static JobStartOrder *allocate(int first);

    explicit JobStartOrder(int first = 1);
    // Drops the reference on the job.
    ~JobStartOrder() override;

    int sub_type() const override { return CV_JOB_START_ORDER; }
    const char *type_name() const override { return "JobStartOrder"; }

    // The job travels under the route flag of a start order to an
    // execution daemon (0x24000003), so that it carries what a direct
    // start order (3) carries.
    enum { JOB_ROUTE_FLAG = 0x24000003 };

    Job *job() const { return _job; }
    // Takes a reference (tag "void JobStartOrder::setJob(Job*)") and drops
    // the one on the job it replaces.
    void setJob(Job *job);
    const string &stepId() const { return _step_id; }
    void setStepId(const string &id) { _step_id = id; }
    int first() const { return _first; }

    int encodeJob(CvStream &s, const CvField &f);
    int decodeJob(CvStream &s, const CvField &f);

    string _step_id;
    int _first;

  protected:
    Job *_job;  // one reference
};

class HierJobCmd : public HierarchicalData {
  public:
    CV_FIELDS(HierJobCmd);
    typedef HierJobCmd *(*AllocFcn)();
    static AllocFcn _allocFcn;
    static HierJobCmd *allocate();

    HierJobCmd() : _code(0), _dispatch_time(0), _not_ordered(0, 5) {}
    ~HierJobCmd() override {}

    int sub_type() const override { return CV_HIER_JOB_CMD; }
    const char *type_name() const override { return "HierJobCmd"; }

    const string &stepId() const { return _step_id; }
    int command() const { return _code; }
    int64_t dispatchTime() const { return _dispatch_time; }
    // The machines left out of the command; null when there are none.
    const Vector<string> *notOrdered() const { return _not_ordered.size() > 0 ? &_not_ordered : nullptr; }
    void set(const string &stepId, int code, int64_t dispatchTime) {
        _step_id = stepId;
        _code = code;
        _dispatch_time = dispatchTime;
    }
    void setNotOrdered(const std::vector<string> &names);

    string _step_id;
    int _code;
    int64_t _dispatch_time;
    Vector<string> _not_ordered;
};

class HierMasterPort : public HierarchicalData {
  public:
    CV_FIELDS(HierMasterPort);
    typedef HierMasterPort *(*AllocFcn)();
    static AllocFcn _allocFcn;
    static HierMasterPort *allocate();

    HierMasterPort() : _port(0) {}
    ~HierMasterPort() override {}

    int sub_type() const override { return CV_HIER_MASTER_PORT; }
    const char *type_name() const override { return "HierMasterPort"; }

    string _step_id;
    int _port;
    string _host;
};

// Registers the three payload types in the context factory (done by the
// message code before it decodes; safe to call more than once).
void cv_register_hier_types();

#endif
