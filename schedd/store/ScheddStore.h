// The store wrappers of the job queue daemon: ScheddJob around each LmJob
// and ScheddStep around each LmStep in the daemon's trees, with the counts
// of references that keep a wrapper alive while a thread works with it,
// and ScheddMachine, the daemon's machine class.
//
// References: the job tree holds one on each ScheddJob and the step tree
// one on each ScheddStep; a ScheddStep holds one on its ScheddJob, a
// ScheddJob one on its LmJob. findStep and findJob (LmDaemon) hand the
// caller one more, which the caller gives back (rel_stepRef(label),
// rel_ref(0)). The last release deletes the wrapper.
//
// Locks: Lock/ShareLock/UnLock take the wrapped object's own lock, never
// while the daemon's tree lock is held.
#ifndef SCHEDD_STORE_SCHEDDSTORE_H
#define SCHEDD_STORE_SCHEDDSTORE_H

#include <atomic>
#include <vector>

#include "common/UiList.h"
#include "cvapi/model/Machine.h"
#include "cvapi/objects/Context.h"
#include "cvapi/threads/Mutex.h"
#include "cvapi/threads/Semaphore.h"
#include "schedd/store/LmJob.h"

class MachineQueue;
class OutboundTransAction;
class ScheddMachine;
class Status;
class ScheddStep;
class GetDceProcess;

class ScheddJob {
  public:
    explicit ScheddJob(LmJob *job);
    virtual ~ScheddJob();
    ScheddJob(const ScheddJob &) = delete;
    ScheddJob &operator=(const ScheddJob &) = delete;

    virtual int get_ref(const char *label);
    // Deletes the wrapper at 0; a count below 0 ends the process.
    virtual int rel_ref(const char *label);
    virtual int display_ref();

    void Lock(const char *caller);
    void ShareLock(const char *caller);
    void UnLock(const char *caller);
    // The share lock of each of the job's steps, whose fields their writers
    // change under the step's lock alone: what routes the whole job holds
    // them beside the job's own lock, taken after it (as everywhere).
    void ShareLockSteps(const char *caller);
    void UnLockSteps(const char *caller);
    // Remaining steps once this one is counted as completed.
    int incrementCompletedCount();
    void restoreJobToIdle();
    int resolvePathNames() { return 0; }

    LmJob *job;
    int stepCount;
    int completedStepCount;
    int apiNotified;
    void *heartbeatTimer;    // the HeartbeatTimer of an interactive job (owned), or null
    int beingCompleted = 0;  // a whole-job completion is under way

  private:
    Semaphore _ref_lock;
    int _refcount;
    Semaphore _completed_lock;
};

// Gives back one reference on the job's wrapper, logged under `fn` with
// the count left ("Job deleted." at 0).
void schedd_release_job(ScheddJob *job, const char *fn);

class ScheddStep : public Context {
  public:
    // COUNTED: the step's end was counted toward its job; REMOVED_IDLE: it
    // was removed while it was not running.
    enum { RESTORED = 0x20, PURGING = 0x2, NO_REPORT = 0x1, COUNTED = 0x40, REMOVED_IDLE = 0x8 };

    explicit ScheddStep(LmStep *step);
    ~ScheddStep() override;

    int encode(CvStream &) override { return 1; }
    int decode(CV_Specification, CvStream &) override { return 1; }
    Element *fetch(CV_Specification) override { return nullptr; }
    Element *fetch(const char *name) override { return Context::fetch(name); }
    int insert(CV_Specification, Element *) override { return 1; }

    // One reference more or less, traced under D_LOCKING with the label.
    int get_stepRef(const char *label);
    int rel_stepRef(const char *label);

    void Lock(const char *caller);
    void ShareLock(const char *caller);
    void UnLock(const char *caller);

    // (Re)builds the per-machine arrays from the step's machine statuses:
    // one name, one pointer and one integer per machine, the latter two
    // zero; machineIndex becomes -1.
    void createMachineList();
    int machineCount() const { return static_cast<int>(machines.size()); }
    // Filing of one machine's status by its code (the queueing codes queue
    // the step on the machine). The index forms answer the status's code
    // afterwards, or 17 when the step has no such machine or status
    // (logged).
    int enqueueStep(ScheddMachine *machine, Status *status, int code);
    void dequeueStep(ScheddMachine *machine, Status *status);
    int requeueStep(ScheddMachine *machine, Status *status, int code);
    int enqueueStep(int index, int code);
    void dequeueStep(int index);
    int requeueStep(int index, int code);
    // The filing group of a machine status code: 2 the step is queued on
    // the machine, 1 the status only takes the code, 0 nothing changes.
    static int filingGroup(int code);

    // The list of active orders (orders/StepOrders.cpp): a queued order is
    // added with one reference on it and taken off when its queue lets it
    // go; purging empties the list and cancels every order on it.
    void enqueued(OutboundTransAction *tx);
    void dequeued(OutboundTransAction *tx);
    void purgeTransActions();
    int activeTransactionCount();

    // The step's credential proxy process (null when none). proxy(p) gives
    // back the reference on the one held and takes one on `p`; startProxy
    // makes sure the step has one (started through its job's credential):
    // 1, or -1 when none can be started.
    GetDceProcess *proxy() const { return _proxy; }
    void proxy(GetDceProcess *p);
    int startProxy();

    LmStep *step;    // belongs to its job; not referenced here
    string stepId;   // copied at construction
    ScheddJob *job;  // one reference (set by LmDaemon::doGetStep)
    int flags;
    std::vector<string> machines;              // names, in the step's order
    std::vector<ScheddMachine *> machineData;  // one machine object per machine
    std::vector<int> machineCounts;            // one integer per machine
    int rejectCount;
    int machineIndex;  // the first machine that rejected the current dispatch, -1 when none
    int mpichMasterPort = -1;
    int noMail = 0;  // the owner gets no mail for the step's end
    int dispatchIndex;
    int hicNumber = 0;     // the number of the step's last start order message
    int usageReports = 0;  // machine usage reports since the step's totals were rebuilt

  private:
    // The list of active orders and its lock ("activeTransactions"), made
    // for the step's first order with one atomic exchange (any thread may
    // make it); a step that only waits has none.
    struct Orders {
        UiList<OutboundTransAction> list;  // a reference each
        Semaphore lock{1, 0};
    };
    Orders &orders();
    std::atomic<Orders *> _orders{nullptr};  // owned
    GetDceProcess *_proxy = nullptr;
};

// The machine class of the daemon: a CvMachine with the steps queued on
// it (not owned).
class ScheddMachine : public CvMachine {
  public:
    ScheddMachine() {}
    ~ScheddMachine() override;
    virtual void scanQueuedSteps(void (*fn)(ScheddStep *));
    virtual void enqueueStep(ScheddStep *step);
    virtual void dequeueStep(ScheddStep *step);
    int queuedSteps() const { return _queued.count(); }
    // The queue to the machine's execution daemon (its name, port
    // startdStreamPort), made on first use; queueStartd queues an order on
    // it (orders/StepOrders.cpp).
    MachineQueue *startdQueue();
    int queueStartd(OutboundTransAction *tx);
    static int startdStreamPort;
    // Milliseconds between two attempts of an order (0: the queue's).
    static int startdRetryDelayMs;
    // Under the report's route flag (0x23000013) the name and what the job
    // queue daemon reports of itself; otherwise the whole machine.
    int encode(CvStream &s) override;

  private:
    Mutex _queue_lock;
    UiList<ScheddStep> _queued;  // one reference per entry
    Mutex _startd_queue_lock;
    MachineQueue *_startd_queue = nullptr;  // one reference
};

#endif
