// The advance reservation as every daemon and command knows it: its id,
// owner, the job queue daemon that owns it, its times, mode, state, the
// machines it holds, the steps bound to it and, for a recurring one, the
// occurrences it skips and those whose end is still to be recorded.
//
// Ids: "<schedd host>.<number>.r"; an occurrence of a recurring reservation
// adds "." and its occurrence number (cut_occurrence_id splits it).
//
// Times are 64-bit seconds since the epoch. The setup time (when the
// reservation's resources are taken) is the start minus the setup lead.
//
// Factory: every reservation the library decodes comes from
// Reservation::allocate(), which calls the daemon's hook _allocFcn when one
// is installed (a cmReservation in the negotiator).
//
// Bound steps: parallel lists of step ids and the occurrence number each
// was bound to (-1 none), searched with locate_bound_step.
//
// The history form (getHistory): one line per occurrence, each the fields
// joined by "!" and ended by "\n" (see Reservation.cpp), so that a reader
// splits a file of them by lines without knowing their number.
#ifndef CVAPI_MODEL_RESERVATION_H
#define CVAPI_MODEL_RESERVATION_H

#include <cstdint>
#include <vector>

#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/objects/Context.h"
#include "cvapi/model/RecurringSchedule.h"
#include "cvapi/objects/CvCodes.h"

// Splits a reservation id into its base id (answered) and occurrence number
// (`occurrence`, -1 when the id names no occurrence). An occurrence is named
// by ".r.<digits>" at the end of the id, the host part being optional
// ("host.5.r.2" and "5.r.2" both name occurrence 2); any other id is its own
// base. The second form takes a C text (null: an empty base, -1).
string cut_occurrence_id(const string &id, int &occurrence);
string cut_occurrence_id(const char *id, int &occurrence);
// Name of a reservation state code ("WAITING" ... "COMPLETE"; "UNKNOWN").
const char *reservation_state(int state);
// Text of reservation mode bits: the names of the bits set, blank
// separated ("SHARED", "REMOVE_ON_IDLE", "FIRM", "SOFT"); "DEFAULT" for 0.
// Binding methods use the same values (4 "FIRM", 8 "SOFT").
const char *reservation_mode(int mode);

class Reservation : public Context {
  public:
    CV_FIELDS(Reservation);

    enum State { WAITING = 0, SETUP = 1, ACTIVE = 2, ACTIVE_SHARED = 3, CANCEL = 4, COMPLETE = 5 };
    enum Mode { MODE_SHARED = 0x1, MODE_REMOVE_ON_IDLE = 0x2, MODE_FIRM = 0x4, MODE_SOFT = 0x8 };

    Reservation();
    ~Reservation() override;
    Reservation(const Reservation &) = delete;
    Reservation &operator=(const Reservation &) = delete;

    int sub_type() const override { return CV_RESERVATION; }
    const char *type_name() const override { return "Reservation"; }
    Element *fetch(const char *name) override { return Context::fetch(name); }
    Element *fetch(CV_Specification spec) override { return Context::fetch(spec); }

    typedef Reservation *(*AllocFcn)();
    static AllocFcn _allocFcn;
    static Reservation *allocate();

    // Copies every field of `other` (the negotiator's own parts excepted).
    virtual void setData(const Reservation *other);

    const string &id() const { return _id; }
    int64_t endTime() const { return _start_time + _duration; }
    int64_t setupTime() const { return _start_time - _setup_time; }
    bool isRecurring() const { return _recurring; }
    // 1 for a recurring reservation, else 0.
    int reservationType() const { return _recurring ? 1 : 0; }
    bool isFinal() const { return _state == CANCEL || _state == COMPLETE; }
    bool isActive() const { return _state == ACTIVE || _state == ACTIVE_SHARED; }
    bool isCancelledOccurrence(int oid) const;
    // Sets the start (and with it the end and setup time); `update` non-zero
    // also raises the update count.
    void setReservationStartTime(int64_t start, int update);

    // Index of the step among the bound steps, -1 when not bound.
    int locate_bound_step(const string &step_id) const;
    // Adds the step bound to occurrence `occurrence` (unless bound already);
    // answers its index.
    int insert_bound_step(const string &step_id, int occurrence);
    // 1 when the step was bound and is no longer.
    int remove_bound_step(const string &step_id);

    // Position of an occurrence's start among the occurrences with resources
    // of their own, -1 when it has none.
    int setupIndex(int64_t start) const;
    // Forgets the occurrences' own resources.
    void clearSetupResources();
    // Adds an occurrence's own resources (machine names, or a partition's
    // name) at `start`.
    void addSetupResources(int64_t start, const Vector<string> *machines, const string &partition);

    // Whether `user` may bind steps: the owner and the users named.
    bool canUse(const string &user) const;

    // Whether the filter lists select this reservation: every list that is
    // not empty must match (users: the owner; groups: the owning group;
    // hosts: one of its reserved machines; base partitions: one its Vel
    // Quon partition uses). An empty list is no restriction. A host list of
    // the single word "all" matches a reservation that holds any machine.
    bool selectReservation(const Vector<string> &users, const Vector<string> &groups,
                           const Vector<string> &hosts, const Vector<string> &bps) const;
    // The same for a request that may also carry a time window (begin,
    // end; 0 or less: not given). When every list is empty and a window is
    // given, a one-time reservation is selected only when its period meets
    // the window: it ends after `begin` and its set-up begins before `end`.
    // A recurring one is selected: the window picks its occurrences.
    bool selectReservation(const Vector<string> &users, const Vector<string> &groups,
                           const Vector<string> &hosts, const Vector<string> &bps, int64_t begin,
                           int64_t end) const;
    // Whether the reservation's Vel Quon partition uses base partition `bp`
    // (any, for the word "all"); a reservation of the library holds none.
    virtual bool usesBasePartition(const string &bp) const;

    // Appends the history lines of the occurrences whose end is to be
    // recorded (HistoryPendingOccurrences; this reservation alone when the
    // list is empty) to `out`.
    string &getHistory(string &out) const;

    string &to_string(string &out) const override;

    // ---- fields (the wire form is in WIRE_FORM.md)
    string _id;
    string _schedd_host;
    string _owner;
    string _group;
    Vector<string> _machine_names;  // reserved nodes, in the order added
    Vector<string> _bound_step_ids;
    Vector<int> _bound_step_occurrences;
    int64_t _start_time;
    int _setup_time;  // the setup lead, seconds before the start
    int _duration;    // seconds
    int _flags;       // mode bits
    int _state;
    int _update_count;
    int64_t _actual_start;
    int64_t _actual_end;
    int64_t _creation_time;
    int _occurrence_id;  // -1 for a reservation itself
    bool _is_occurrence;
    int64_t _expiration;  // last start an occurrence may have, -1 none
    bool _recurring;
    Vector<int> _cancelled_ids;
    Vector<int> _history_pending;
    Vector<string> _users;  // besides the owner, who may use it
    // A recurring reservation's occurrences (valid() only when recurring);
    // occurrence n is the schedule's occurrence n.
    RecurringSchedule _schedule;
    // Occurrences with resources of their own (set up, or chosen instead of
    // the reserved machines for one occurrence): per start time its machine
    // names (owned, null when it keeps a partition) and its partition's
    // name (empty when none). The three lists have one entry each.
    std::vector<int64_t> _setup_starts;
    std::vector<Vector<string> *> _setup_machines;
    Vector<string> _setup_partition_names;
    // What the reservation query shows besides: the groups whose users may
    // use it, who changed it last and when (the owner and the creation
    // time until a change), and the Vel Quon partition it holds (0 c-nodes,
    // connection 2, no shape, no base partitions and no name when none).
    Vector<string> _groups;
    string _modified_by;
    int64_t _modify_time;
    int _vq_cnodes;
    int _vq_connection;
    Vector<int> _vq_shape;  // x, y, z; empty when no shape
    Vector<string> _vq_bps;
    string _vq_partition;

    // ---- field codecs of the schedule and the occurrences' resources
    int encodeRecurrence(CvStream &s, const struct CvField &f);
    int decodeRecurrence(CvStream &s, const struct CvField &f);
    int encodeSetupResources(CvStream &s, const struct CvField &f);
    int decodeSetupResources(CvStream &s, const struct CvField &f);
};

#endif
