// The negotiator's advance reservation: the library's Reservation with what
// the negotiator schedules by: its machines as negotiator machines (the
// machine tree and bitmap), the steps bound to it (waiting and running),
// the owner's user and group records, the job queue daemon machine that
// owns it, and, for a recurring reservation, its schedule and its current
// occurrence (a cmReservation of its own, id "<id>.<n>").
//
// Locks: `resv_lock` guards the fields; it is taken after the "Update
// Queues lock" and before "MachineSync" or a tree's lock. Calls into a
// machine's reservation path are made after it is released. The trees
// have their own locks and hold one reference per member.
//
// Files: the record (cmReservation.cpp), states and set-up
// (ReservationStates.cpp), timer queues and occurrences
// (ReservationTimers.cpp), bound steps (ReservationQueues.cpp,
// ReservationBinding.cpp), orders to the owning job queue daemon
// (ReservationOrders.cpp), the reconciliation with the job queue daemons
// (ReservationSync.cpp), the timeline (ReservationWindow.cpp).
#ifndef CM_RESV_CMRESERVATION_H
#define CM_RESV_CMRESERVATION_H

#include <cstdint>
#include <vector>

#include "cm/sched/ResourceAllocation.h"
#include "common/BTreeManager.h"
#include "common/SimpleVector.h"
#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/model/Reservation.h"
#include "cvapi/objects/BitArray.h"
#include "cvapi/objects/Context.h"
#include "cvapi/threads/Semaphore.h"

class CvStream;
class GroupRec;
class TimeDelayQueue;
class Machine;
class UserRec;
class cmMachine;
class cmStep;
class cmVqPartition;

// Machine availability for a reservation's set-up.
enum RESAvailability {
    RES_AVAILABLE = 0,
    RES_UNKNOWN_MACHINE = 1,
    RES_STARTD_DOWN = 2,
    RES_NONPREEMPTABLE = 3,
    RES_FLUSH = 4,
    RES_DRAIN = 5,
    RES_SUSPEND = 6,
};
// The mail line of an availability value ("2544-802 This machine ...").
const char *res_availability_text(int availability);

class cmReservation : public Reservation {
  public:
    CV_FIELDS(cmReservation);
    enum { FLAG_FIRM_DEFAULT = 0x4 };

    cmReservation();
    explicit cmReservation(const string &id);
    explicit cmReservation(const Reservation &r);
    ~cmReservation() override;
    cmReservation(const cmReservation &) = delete;
    cmReservation &operator=(const cmReservation &) = delete;

    const char *type_name() const override { return "cmReservation"; }
    int get_ref(const char *label) override;
    int rel_ref(const char *label) override;

    // The library copy, then the negotiator's parts reset (no user or group
    // record, the first occurrence included).
    void setData(const Reservation *other) override;

    // The id without its occurrence suffix.
    string baseId() const;

    // ---- the record (cmReservation.cpp)
    // Looks up the schedd machine and the owner's records (those given, or
    // by name when null) and counts the reservation for all three.
    void initializeCM(UserRec *user, GroupRec *group);
    // Moves the owner (and group) counts to new records; empty names keep
    // the old ones.
    void changeReservationOwnerGroup(const string &owner, UserRec *user, const string &group, GroupRec *grec);
    // Under the write lock: the machine's name joins reserved_nodes (once),
    // the machine the machine tree and bitmap; then the machine's own
    // reservation path (not for an occurrence). A null machine is logged.
    void addMachine(cmMachine *machine);
    // Known names through addMachine; unknown names only join the names.
    void addMachines(const Vector<string> &names);
    void addMachines(SimpleVector<cmMachine *> *machines);
    // keep_name non-zero leaves the name in reserved_nodes.
    void removeMachine(cmMachine *machine, int keep_name);
    void removeMachines(SimpleVector<cmMachine *> *machines);
    // Every known machine out of the tree and bitmap; the names stay.
    void removeAllMachines();
    void replaceMachines(SimpleVector<cmMachine *> *machines);
    // Finds the reservation by id and sets its flag.
    static void setIncludeFirstOccurrence(const string &id, bool include);

    // ---- states and set-up (ReservationStates.cpp)
    // Stores the state and runs its entry action.
    void setReservationStatus(int state);
    void setupReservation();
    // Ids of the nonpreemptable steps that overlap the reservation, each
    // followed by "\n"; preemptable ones are preempted.
    string preemptInvadingSteps();
    // Empty unless a component of the reservation's partition is not up.
    string checkVqResources();
    virtual void setupErrorMail(std::vector<int> &availability, const string &invading,
                                const string &partition);
    virtual void modeResetMail(int old_mode);
    // Mail to the owner that the reservation was removed (conflict).
    virtual void reservationRemoveMail();

    // ---- occurrences (ReservationTimers.cpp)
    // A new current occurrence n (an id with ".n"); 0, or -1.
    int createFirstOccurrence(int n);
    // The current occurrence (this when not recurring), no reference.
    cmReservation *currentOccurrence();

    // ---- bound steps (ReservationQueues.cpp)
    void bind_step(cmStep *step);
    void enqueue_step(cmStep *step);
    void dequeue_step(cmStep *step);
    void unbind_step(cmStep *step);
    void unbind_all_steps();

    string &to_string(string &out) const override;

    // ---- field codecs of the negotiator's parts on the wire
    int encodeCurrent(CvStream &s, const struct CvField &f);
    int decodeCurrent(CvStream &s, const struct CvField &f);

    // ---- the negotiator's fields
    BitArray _machine_bits;        // reservation_bitmap
    cmVqPartition *_vq_partition;  // not owned
    UserRec *_user_rec;
    GroupRec *_group_rec;
    Machine *_schedd_machine;
    bool _include_first_occurrence;
    static int cur_total_reservations;

    // Recurring reservations (the schedule and the occurrences' own
    // resources are the library record's).
    cmReservation *_current_occurrence;  // one reference; null when none
    // The current occurrence as a job queue daemon's copy told it (number,
    // state, start; -1 when not told).
    int _told_current_oid;
    int _told_current_state;
    int64_t _told_current_start;
    std::vector<cmVqPartition *> _setup_partitions;  // per entry of _setup_starts; not owned

    Semaphore resv_lock;
    BTreeManager<cmStep, cmStep> bound_steps;          // every bound step that is queued
    BTreeManager<cmStep, cmStep> reswaitpath;          // bound steps waiting, by priority
    BTreeManager<cmStep, cmStep> resrunningstepspath;  // bound steps running
    BTreeManager<cmMachine, cmMachine> machines;       // resnodespath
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
// Sets the step's message on why it cannot start yet in `r`.
void setStepBindMessage(const string &id, cmStep *step, cmReservation *r);
// The steps a make or change request names (under the "Update Queues
// lock"): the step asks for the reservation made or changed with its job
// ("MAKERES", by its requested id or its job command file's keyword); a
// step of a recurring job is bound to an occurrence; the step's flags say
// whether it is coscheduled or scale-across.
bool step_asks_for_makeres(cmStep *s);
bool step_is_recurring(cmStep *s);
bool step_is_coscheduled(cmStep *s);
bool step_is_scale_across(cmStep *s);
// The step's messages become `text`, or get it appended.
void set_step_message(cmStep *s, const string &text, bool append);
// Binds the steps of a request by job step to r: when `named` asks for
// "MAKERES" or is recurring, every step of its job that asks for it or is
// recurring (of the kind of r: a Vel Quon step only to a reservation with a
// partition; a mismatch gets the step message instead); else `named` alone.
// Each bound step leaves its queues, takes r's id and binding (4 firm when
// r's mode has the firm bit, else 8), returns to its queues and its job
// queue daemon is told (126). `cmd` begins the log lines
// ("MakeReservationCmd").
void bind_request_steps(cmStep *named, cmReservation *r, const char *cmd);
// Orders to the reservation's job queue daemon: its whole record (124) and
// its removal (125).
void sendReservationData(cmReservation *r);
void sendReservationRemoveOrder(Reservation *r);

// ---- timer queues and occurrences (ReservationTimers.cpp); callers hold
// the "Update Queues lock".
// Enters r (just made, or restored from a job queue daemon) into the
// reservation tree and the queue of its state; true when it reset the mode.
bool enqueue_reservation(cmReservation *r, bool restored);
cmReservation *create_first_occurrence(cmReservation *r, bool restored);
void processRecurringReservation(const string &id, bool include_current);
void removeReservationFromQueue(Reservation *r);
// A reservation into or out of a timer queue, the queue holding one
// reference (tag `tag`) while it has it; 1 when the membership changed.
int res_queue_in(TimeDelayQueue &q, cmReservation *r, const char *tag);
int res_queue_out(TimeDelayQueue &q, cmReservation *r, const char *tag);
// The removal delay of the cluster (RESERVATION_REMOVE_DELAY).
int reservation_remove_delay();

// ---- reconciliation with a job queue daemon (ReservationSync.cpp)
// Reads the daemon's reservations, reconciles, sends back the negotiator's
// reply; 1, or 0 on a stream error or a foreign element.
int syncReservations(CvStream &s, const string &host);
// Replaces the list's contents by the reply list.
void process_reservations(std::vector<Reservation *> &list, const string &host);
// Whether the received r may be adopted as far as existing e is concerned;
// a losing e is appended to `losers` with a reference.
bool recover_reservation(Reservation *r, cmReservation *e, std::vector<cmReservation *> &losers);
int overlap_resource(Reservation *a, int64_t a_start, Reservation *b, int64_t b_start);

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

    // The occurrence's end: start + the reservation's duration (the start
    // when there is no reservation); 2147483647 when that is past it.
    long expectedEndTime() override;
    // Its resources are taken from the occurrence's setup time on.
    long getStartTime() override;
    // Explicit allocations (an occurrence's own resources) outlive a pass.
    bool keptAcrossPasses() const override { return explicit_alloc; }
    // A type-4 container that does not own the allocation.
    ResourceUpdatingContainer *createResourceUpdatingContainer() override;

    cmReservation *reservation;  // one reference, or null
    string reservation_id;
    std::vector<cmMachine *> machine_list;  // one reference each
    Vector<string> machines;
    cmVqPartition *partition;  // not owned
    bool explicit_alloc = false;
};
// Hooks the backfill scheduler installs; null answers "no plan".
// reservation_in_resource_list: the allocation of r's occurrence at t.
// reservation_allocation_at_space: the first reservation allocation of the
// negotiator's allocation list that sits at time slot `space`.
typedef ReservationAllocation *(*ReservationPlanFcn)(cmReservation *r, long t);
typedef ReservationAllocation *(*ReservationSpaceFcn)(int space);
extern ReservationPlanFcn reservation_in_resource_list;
extern ReservationSpaceFcn reservation_allocation_at_space;

// The explicit allocations of a reservation under change, set aside by
// Hard::recover_alt_resource_reservation_occurrence.
SimpleVector<ResourceAllocation *> &change_resource_list();
// For each occurrence of r with resources of its own whose set-up is still
// to come, an explicit allocation on those resources in the negotiator's
// allocation list; the number added.
int add_explicit_allocations(cmReservation *r, int64_t now);

// The window end of time t over the virtual spaces: the index just before
// the first space whose time is at or after t; 0 when that is the first;
// the last space when none is at or after t.
int reservation_window_end(int64_t t);

#endif
