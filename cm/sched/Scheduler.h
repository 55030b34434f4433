// The negotiator's schedulers. The process object owns exactly one, chosen
// by the cluster's scheduler type when the parameters are first read:
//   1 BACKFILL        -> Hard
//   2 external API    -> API_scheduler
//   anything else     -> HoldandDefer (the default hold-and-defer scheduler)
// The kind is fixed for the life of the process.
#ifndef CM_SCHED_SCHEDULER_H
#define CM_SCHED_SCHEDULER_H

#include <ctime>
#include <vector>

class cmJob;
class cmMachine;
class cmStep;

class Scheduler {
public:
    enum Kind { HOLD_AND_DEFER = 0, BACKFILL = 1, API = 2 };

    explicit Scheduler(int kind);
    virtual ~Scheduler();

    int kind() const { return _kind; }
    int bitmapWidth() const { return _bitmap_width; }

    // Run once after creation (not for the API scheduler).
    virtual void scheduler_init();
    // One scheduling pass, run by the negotiator thread.
    virtual void do_dispatching();
    // Told of each machine and its index.
    virtual void addMachine(int index, cmMachine &machine);
    // Puts the step on or takes it off the wall-clock queues by its state.
    virtual void manage_wallclockqueue(cmStep *step);
    // A machine changed in a way that invalidates the scheduler's map.
    virtual void inform_changes(cmMachine *machine);

    // Moves the steps of every received job into the step queues and
    // empties the new-jobs list. Jobs go to `out` when given, else the
    // list's reference on each is released.
    void processNewJobs(std::vector<cmJob *> *out);

    time_t lastChange() const { return _last_change; }

protected:
    int _kind;
    int _flag;
    void *_aux;
    int _bitmap_width;
    time_t _last_change;
};

// BACKFILL: passes over the fast-path queue, preempted steps, reservations
// and the global wait queue, with future reservations for top dogs.
class Hard : public Scheduler {
public:
    Hard();
    ~Hard() override;
    void do_dispatching() override;
};

// The default scheduler: holds and defers steps it cannot place.
class HoldandDefer : public Scheduler {
public:
    HoldandDefer();
    ~HoldandDefer() override;
    void scheduler_init() override;
    void do_dispatching() override;
    void inform_changes(cmMachine *machine) override;
};

// An external program schedules through the API; the negotiator's pass does
// nothing.
class API_scheduler : public Scheduler {
public:
    API_scheduler();
    ~API_scheduler() override;
    void scheduler_init() override;
    void do_dispatching() override;
    void manage_wallclockqueue(cmStep *step) override;
    void inform_changes(cmMachine *machine) override;
};

// The backfill scheduler's collection of steps being started and preempted.
class Semaphore;
class JobStartPreemptCollection {
public:
    static JobStartPreemptCollection *theInstance();
    static JobStartPreemptCollection *me;

    Semaphore &lock() { return *_lock; }
    void setScheduler(Hard *s) { _scheduler = s; }
    Hard *scheduler() const { return _scheduler; }

    // Events of the steps the collection follows (JobStartEvents.cpp).
    // A step started or resumed: steps waiting for its preemption go on.
    void startSuccessEventHandler(cmStep *step);
    // A step was preempted: starts that waited for it may go on.
    void preemptSuccessEventHandler(cmStep *step);
    // A step stopped holding resources: its entries leave the plan; answers
    // the position of its starting container (-1: none).
    int terminateSuccessEventHandler(cmStep *step);
    // After the step was queued again: the starting container at `position`.
    void postTerminateSuccessEventHandler(cmStep *step, int position);

private:
    JobStartPreemptCollection();
    Semaphore *_lock;
    Hard *_scheduler;
};

// The data-staging scheduler: scheduling windows of data-staging steps.
class DstgSchedHelper {
public:
    static DstgSchedHelper *me;
    static DstgSchedHelper *instance();
    int countOfSchedWindows() const { return _windows; }
    void removeAllSchedWindows() { _windows = 0; }
    // 1: the step may go on to its limit tests.
    int evaluateDstgDependency(cmStep *step) { return 1; }

private:
    DstgSchedHelper() : _windows(0) {}
    int _windows;
};

#endif
