// The negotiator's advance reservation: the part that steps and machines
// read (id, owner, state, start, duration, machines, bound steps, the
// recurring schedule with its occurrences). The reservation transactions
// and timers build on it.
//
// Ids: a one-time reservation is "host.number.r"; an occurrence of a
// recurring one is "host.number.r.oid" (cut_occurrence_id splits it).
//
// Locks: `resv_lock` guards the fields (addMachine takes it for writing);
// the three trees have their own locks and hold one reference per member.
#ifndef CM_RESV_CMRESERVATION_H
#define CM_RESV_CMRESERVATION_H

#include <cstdint>
#include <vector>

#include "cm/sched/ResourceAllocation.h"
#include "common/BTreeManager.h"
#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/objects/BitArray.h"
#include "cvapi/objects/Context.h"
#include "cvapi/threads/Semaphore.h"

class cmMachine;
class cmStep;
class cmVqPartition;

// Splits a reservation id into its base id (answered) and occurrence id
// (`occurrence`, -1 when the id names no occurrence).
string cut_occurrence_id(const string &id, int &occurrence);
// Name of a reservation state code ("WAITING" ... "COMPLETE"; "UNKNOWN").
const char *reservation_state(int state);
// Name of a binding method (4 "FIRM", 8 "SOFT", else "NONE").
const char *reservation_mode(int mode);

// Occurrences of a recurring reservation: occurrence i starts at
// first_start + i * period; `count` occurrences (-1: without end).
class RecurringSchedule {
public:
    RecurringSchedule() : first_start(0), period(0), count(-1) {}
    // Start of occurrence i (-1 when i is not an occurrence).
    int64_t timeAtIndex(int i) const;
    // The first occurrence not yet over at `now` (an occurrence lasts
    // `duration` seconds); -1 when none. `setup` is the set-up lead time.
    int getFirstInterruptID(int64_t now, int duration, int setup) const;
    // The last occurrence that starts at or before `end`; -1 when none.
    int getLastInterruptID(int64_t end, int duration, int setup) const;

    int64_t first_start;
    int64_t period;  // seconds; 0 only for a single occurrence
    int count;
};

class cmReservation : public Context {
public:
    enum State { WAITING = 0, SETUP = 1, ACTIVE = 2, ACTIVE_SHARED = 3, CANCEL = 4, COMPLETE = 5 };
    enum { FLAG_FIRM_DEFAULT = 0x4 };

    cmReservation();
    explicit cmReservation(const string &id);
    ~cmReservation() override;
    cmReservation(const cmReservation &) = delete;
    cmReservation &operator=(const cmReservation &) = delete;

    const char *type_name() const override { return "cmReservation"; }

    const string &id() const { return _id; }
    // The id without its occurrence suffix.
    string baseId() const;
    // The occurrence id of this object (-1 for a reservation itself).
    int occurrenceId() const { return _occurrence_id; }
    int64_t endTime() const { return _start_time + _duration; }
    bool isRecurring() const { return _recurring; }
    bool isCancelledOccurrence(int oid) const;
    // Position of a set-up occurrence's start time, -1 when not set up.
    int setupIndex(int64_t start) const;

    // Under the write lock: the machine's index joins the machine set and
    // the machine the machine tree (once). A null machine is logged.
    void addMachine(cmMachine *machine);
    // Binding method of a step still unbound: 4 with FLAG_FIRM_DEFAULT, else 8.
    void bind_step(cmStep *step);
    // Whether `user` may bind steps to the reservation: its owner and the
    // users it names.
    bool canUse(const string &user) const;

    string &to_string(string &out) const override;

    // ---- fields
    string _id;
    string _owner;
    int _state;
    int64_t _start_time;
    int _duration;     // seconds
    int _setup_time;   // lead time before an occurrence's start for its set-up
    int _flags;
    BitArray _machine_bits;
    Vector<string> _machine_names;
    Vector<string> _users;  // besides the owner, who may use it
    cmVqPartition *_vq_partition;  // not owned

    // Recurring reservations.
    bool _recurring;
    RecurringSchedule _schedule;
    cmReservation *_current_occurrence;  // one reference; null when none
    int _occurrence_id;                  // -1 for a reservation itself
    std::vector<int64_t> _setup_starts;  // start times of set-up occurrences
    std::vector<Vector<string> *> _setup_machines;       // per set-up occurrence; owned, may be null
    std::vector<cmVqPartition *> _setup_partitions;      // per set-up occurrence; not owned
    std::vector<int> _cancelled_ids;

    Semaphore resv_lock;
    BTreeManager<cmStep, cmStep> bound_steps;
    BTreeManager<cmStep, cmStep> pending_steps;
    BTreeManager<cmMachine, cmMachine> machines;
};

// The reservation of the negotiator's reservation tree whose id is `id`
// (as given, an occurrence's id included), with a reference; null when none.
cmReservation *find_reservation(const string &id);
// Takes the step off the reservation it asks for: its reservation id and
// binding are cleared, and so are its messages. The caller holds the
// step's lock for writing.
void unbind_step(cmStep *step);
// Tells the step's job queue daemon which reservation the step asks for
// and with which binding (JobBind, 126).
void sendJobBindInfo(cmStep *step);

// The backfill scheduler's planned allocation of one reservation
// occurrence (its machines, maybe a Vel Quon partition, its time slot):
// a ResourceAllocation that starts at the reservation's start and ends at
// its end. `reservation` and every machine of `machine_list` carry one
// reference of the allocation (taken by hold(), released by the
// destructor); `machines` names them for the step-binding tests.
class ReservationAllocation : public ResourceAllocation {
public:
    ReservationAllocation() : reservation(nullptr), partition(nullptr) {}
    // Start = the reservation's start; a reference on the reservation and on
    // each of its machines (the partition instead when it has one).
    explicit ReservationAllocation(cmReservation *r);
    ~ReservationAllocation() override;
    ReservationAllocation(const ReservationAllocation &) = delete;
    ReservationAllocation &operator=(const ReservationAllocation &) = delete;

    // The reservation's end (the start when there is no reservation).
    long expectedEndTime() override;
    // A type-4 container that does not own the allocation.
    ResourceUpdatingContainer *createResourceUpdatingContainer() override;

    cmReservation *reservation;           // one reference, or null
    string reservation_id;
    std::vector<cmMachine *> machine_list;  // one reference each
    Vector<string> machines;
    cmVqPartition *partition;             // not owned
};
// Hooks the backfill scheduler installs; null answers "no plan".
// reservation_in_resource_list: the allocation of r's occurrence at t.
// reservation_allocation_at_space: the first reservation allocation of the
// negotiator's allocation list that sits at time slot `space`.
typedef ReservationAllocation *(*ReservationPlanFcn)(cmReservation *r, long t);
typedef ReservationAllocation *(*ReservationSpaceFcn)(int space);
extern ReservationPlanFcn reservation_in_resource_list;
extern ReservationSpaceFcn reservation_allocation_at_space;

#endif
