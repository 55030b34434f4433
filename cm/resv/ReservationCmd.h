// Advance reservation transactions of the negotiator: the commands that
// make, change, remove and query reservations, the
// orders to a reservation's job queue daemon, and the reconciliation a job
// queue daemon starts (ReservationSync, 132).
//
//   code  order                                  body                            reply
//   124   ChangeReservationOutboundTransaction   the whole reservation object    one int ack
//   125   RemoveReservationOutboundTransaction   id (string), actual end (int),  one int ack
//                                                reservation type (int),
//                                                HistoryPendingOccurrences
//                                                (int vector, as when the
//                                                order was made)
// Both hold a reference on the reservation until they are deleted, and are
// queued on the reservation's job queue daemon machine (cm_queue_order).
// The actual end travels as an int: a time past 2147483647 is sent as
// 2147483647, one before the epoch as 0. An answer other than 0 is logged
// with the reservation's id.
//
// ReservationSync (132, from a job queue daemon identity): the exchange of
// syncReservations (ReservationSync.cpp), the end of the record, then one
// int acknowledgement from the daemon.
#ifndef CM_RESV_RESERVATIONCMD_H
#define CM_RESV_RESERVATIONCMD_H

#include "cm/tx/NegotiatorCmd.h"
#include "cm/tx/UserCmd.h"
#include <cstdint>
#include <vector>

#include "common/SimpleVector.h"
#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/config/Keywords.h"
#include "cvapi/model/RecurringSchedule.h"
#include "cvapi/process/TransAction.h"

class GroupRec;
class Hard;
class Reservation;
class ReservationAllocation;
class UserRec;
class cmMachine;
class cmReservation;
class cmStep;
class cmVqPartition;

// MakeReservation (123, ReservationMake.cpp), from a job queue daemon
// identity (root, CORV_USER or an administrator) whose machine is the
// request's schedd host: one record holding the CvMakeReservationParms
// element; the reply is one record holding one int, 0 (also for an id that
// exists already) or a reservation return code (CmdRecords.h). 0 is sent
// only once the reservation is in the negotiator's trees.
class MakeReservationInboundTransaction : public UserCommand {
  public:
    MakeReservationInboundTransaction(CvStream *s, Machine *m);
    ~MakeReservationInboundTransaction() override;
    int commandFilter() override;
    int do_command() override;

    // Each answers 0 to go on, else the return code (also kept in _rc).
    int receiveRequestfromSchedd();  // 0 read, -1 not
    int checkRequest();
    int checkLimits();
    int prepareResourceSpaceForSelectResources();
    int selectMachines();
    int selectVelQuonResources();
    int selectAltResourceForRecurringReservation(int prio);
    int makeReservation();

    // An occurrence of a recurring request that holds machines of its own.
    struct Alternate {
        int64_t start = 0;
        Vector<string> names{0, 5};
        cmVqPartition *partition = nullptr;  // a Vel Quon request's, one reference
    };

    // The request.
    int64_t _start = 0;  // recurring: the first occurrence
    int _duration = 0;
    int _type = 0;
    int _vq_cnodes = 0;
    int _nodes = 0;
    SimpleVector<string> _node_list{0, 5};
    string _job_step;
    int _mode = 0;
    Vector<string> _users{0, 5};
    Vector<string> _groups{0, 5};
    string _cv_group;
    string _submit_host;
    int64_t _expiration = 0;
    string _schedule_text;
    int _number = 0;
    string _schedd_host;
    int _admin = 0;
    string _owner;
    // What the transaction found and chose.
    string _id;
    bool _recurring = false;
    RecurringSchedule _schedule;
    int _setup = 0;
    UserRec *_user = nullptr;
    GroupRec *_group = nullptr;
    cmStep *_step = nullptr;  // one reference
    bool _duplicate = false;
    bool _velquon = false;
    SimpleVector<cmMachine *> *_machines = nullptr;
    // The Vel Quon partitions chosen (this one and the alternates') each
    // hold the reference the selection gave. Handed to the reservation
    // once it is entered, that reference stays with the reservation's
    // pointers (its occurrences and allocations share them without one of
    // their own); what was not handed on is released with the transaction.
    cmVqPartition *_partition = nullptr;
    int _new_vs = -1;
    int64_t _horizon = 0;
    std::vector<cmReservation *> _overlapping;  // one reference each
    std::vector<cmReservation *> _mismatched;   // one reference each
    std::vector<Alternate> _alternates;
    int _rc = 0;
    bool _replied = false;

  private:
    int reply(int code);
    void walkRecurring(cmReservation *r);
    SimpleVector<cmMachine *> *selectOnce(int begin, int end, int prio);
    cmVqPartition *selectPartition(int begin, int end, int prio);
    // Releases the partitions chosen and forgets them and the alternates.
    void dropPartitions();
    int noResourcesFor(int occurrence);
};

// ---- shared by the make and change transactions (ReservationMake.cpp)
// The name of a scheduler kind ("BACKFILL", "API", "HOLD_AND_DEFER").
const char *reservation_scheduler_name(int kind);
// The cluster's setting (the fallback without a cluster record).
int reservation_setting(CvKeyword kw, int fallback);
// The time as ctime text (ending with its newline).
string reservation_ctime(int64_t t);
// The negotiator's backfill scheduler, or null.
Hard *reservation_backfill();
// The window of the availability spaces the selections look at.
void reservation_window(int first, int last);
// One record holding the int `code` on the transaction's stream; 1 when
// sent, else 0 (logged with `cmd` and `to`). Sets the status.
int reservation_reply(TransAction &t, int code, const char *cmd, const char *to);
// The walk of a recurring request (schedule `mine`, first start `first`,
// set-up, duration, expiration, <= 0 none) over the recurring reservation
// r, both schedules stepped from their first occurrences up to a year
// after the later (`from_later`) or the earlier of the two, cut to either
// expiration (the walk is then bounded). examined: false when the two can
// never meet in the hours of the day (logged). overlap: an occurrence of
// each meets; mismatch: none met, the walk was not bounded and the
// schedules drift against each other. The walk stops when a schedule has
// no later occurrence. `prefix` begins the log lines.
struct RecurringMeeting {
    bool examined = false;
    bool overlap = false;
    bool mismatch = false;
    int64_t search_end = 0;
};
RecurringMeeting walk_recurring_reservation(const RecurringSchedule &mine, int64_t first, int setup,
                                            int duration, int64_t expiration, cmReservation *r,
                                            const char *prefix, bool from_later);

// ChangeReservation (124, ReservationChange*.cpp), from the change command
// through the library, straight to the negotiator: one record holding the
// CvChangeReservationParms element; the reply is one record holding one
// int, 0 when the change was applied, else a reservation return code (-5
// the request could not be read, -14 not the BACKFILL scheduler). The
// requester and whether it is an administrator are the connection's
// identity, never a name in the request.
//
// The files: the request, the flow, the application of the change and the
// binding of steps (ReservationChange.cpp); the checks of the request and
// the limits (ReservationChangeCheck.cpp); the availability model and the
// choice of machines (ReservationChangeSelect.cpp).
class ChangeReservationInboundTransaction : public UserCommand {
  public:
    ChangeReservationInboundTransaction(CvStream *s, Machine *m);
    ~ChangeReservationInboundTransaction() override;
    int do_command() override;

    // Each answers 0 to go on, else the return code (also kept in
    // return_code).
    int receiveRequestfromAPI();  // 0 read, -1 not
    // Under the locks: the checks, the selection and the change, or the
    // restore of what the preparation moved; replies the code. Answers it.
    int change();
    // The wait for a step submitted just before the request: up to 10
    // look-ups, each after a wait of step_wait_ms; the attempt that found
    // it (1-10), 0 when none did. Holds no lock.
    int waitForStep();
    int step_wait_ms = 1000;
    int checkRequest();
    int checkLimits();
    int prepareResourceSpaceForSelectResources();
    int selectMachines();
    int selectAltResourceForRecurringReservation(int prio);
    int selectVelQuonResources();
    int changeReservation();  // 0; sends the success reply itself

    // The request ("type" fields -1: not asked for).
    string reservation_id;
    int start_time_type = -1;  // 0 absolute, 1 shift
    int64_t start_time = 0;
    int duration_type = -1;  // 2 new, 3 signed change
    int duration = 0;
    int resource_type = -1;  // 4-9, 21
    int number_of_nodes = 0;
    int number_of_vq_cnodes = 0;
    Vector<string> node_list_input{0, 5};
    string job_step;
    int shared_mode = -1;
    int remove_on_idle_mode = -1;
    int user_list_type = -1;  // 11 replace, 12 add, 13 remove
    Vector<string> user_list{0, 5};
    int group_list_type = -1;  // 14 replace, 15 add, 16 remove
    Vector<string> group_list{0, 5};
    int owner_change = -1;
    string new_owner;
    int group_change = -1;
    string new_group;
    int binding_method = 0;  // 0 no change, 4 firm, 8 soft
    int64_t expiration = 0;  // 0 no change
    bool single_occurrence = false;
    bool has_recurrence = false;
    RecurringSchedule recurrence;

    // What the checks found.
    int return_code = 0;
    cmReservation *reservation = nullptr;            // the record changed
    cmReservation *recurring_reservation = nullptr;  // single occurrence: its reservation
    cmReservation *found = nullptr;                  // the look-up's reference
    int isCVadmin = 0;
    string requestor;
    int64_t new_start_time = 0;
    int new_duration = 0;
    int new_node_count = 0;
    int64_t begin_time = 0;
    int64_t end_time = 0;
    int setup_time = 0;
    int change_time_period = 1;
    int change_machine_resources = 1;
    Vector<string> new_node_list{0, 5};
    int number_to_add = 0;
    int number_to_delete = 0;
    int number_to_select = 0;
    bool vq_request = false;
    cmStep *step = nullptr;  // one reference
    UserRec *user_record = nullptr;
    GroupRec *group_record = nullptr;
    bool expiration_changed = false;
    bool schedule_changed = false;

    // What the selection chose (owned by the transaction until applied).
    SimpleVector<cmMachine *> *selected_machines = nullptr;
    SimpleVector<cmMachine *> *added_machines = nullptr;
    std::vector<cmMachine *> machines_to_remove;  // one reference each
    Vector<string> hosts_to_remove{0, 5};
    // One reference (as each of alternate_partitions), kept by the
    // reservation once the change hands it on; what was not handed on is
    // released with the transaction.
    cmVqPartition *vq_partition = nullptr;
    int first_space_index = -1;
    int64_t conflict_horizon = 0;
    std::vector<cmReservation *> mismatch_reservations;  // one reference each
    std::vector<cmReservation *> overlap_reservations;   // one reference each
    std::vector<int64_t> alternate_times;
    std::vector<Vector<string>> alternate_hosts;
    std::vector<cmVqPartition *> alternate_partitions;
    cmReservation *released_reservation = nullptr;  // no reference of its own
    bool replied = false;

    // The record whose limits and state decide: the recurring reservation
    // for a single occurrence, else `reservation`.
    cmReservation *owning() const {
        return recurring_reservation != nullptr ? recurring_reservation : reservation;
    }
    // Not a single occurrence, and the reservation recurs.
    bool wholeRecurring() const;

  protected:
    // isCVadmin and requestor from the connection's identity.
    virtual void identifyRequester();
    // The step of that id in the negotiator's step tree, with a reference
    // (tag null), or null.
    virtual cmStep *lookupStep(const string &id);

  private:
    int reply(int code);
    int checkNodeChange(int &changes);
    int checkRecurringTimes(int64_t now, int64_t advance);
    int checkOneTimeTimes(int64_t now, int64_t advance);
    SimpleVector<cmMachine *> *checkHosts(const Vector<string> &hosts, int &rc, cmReservation *against,
                                          int prio);
    int selectForOccurrence(SimpleVector<cmMachine *> *&out, int prio, bool first_occurrence);
    cmVqPartition *selectPartition(int prio);
    int selectOneTime(int prio);
    int selectWholeRecurring(int prio);
    int dropAlternates(int code);
    // Releases vq_partition and the alternates' partitions and forgets them.
    void releasePartitions();
    void restore();
    void restoreReleased();
    void applyOneTime(cmReservation *r);
    void applyWholeRecurring(cmReservation *r);
    void forgetOccurrenceAlternate();

    // What the partition is chosen by (a time change alone: the present
    // partition, code 21 with 0 c-nodes).
    int vq_select_type = -1;
    int vq_select_cnodes = 0;
};

// RemoveReservation (125, ReservationRemove.cpp), from a user: one record
// holding a CvRemoveReservationParms element; the reply is one record
// holding one int, sent once the reservations are selected: 0, or
// RESERVATION_NO_PERMISSION when the requester may remove none of the
// reservations it selected (-14 under another scheduler than BACKFILL),
// none when the request cannot be read or is not taken. What else could
// not be cancelled is only logged. The requester and
// whether it is an administrator come from the connection's identity.
//
// Selection (without the queue lock): the listed ids, each maybe naming
// one occurrence of a recurring reservation; or, for the one word "all" or
// no id, every reservation ("all") or those the filters select
// (Reservation::selectReservation with the request's times). The
// occurrences a request names are marked in a recurring reservation's
// cancelled and history-pending lists, under its lock.
// Processing (under the "Update Queues lock"): a one-time reservation is
// cancelled whole; a recurring one whole, from its current occurrence on,
// or only later occurrences, as its history-pending list says.
class RemoveReservationInboundTransaction : public UserCommand {
  public:
    RemoveReservationInboundTransaction(CvStream *s, Machine *m);
    ~RemoveReservationInboundTransaction() override;
    int do_command() override;

    // The steps of do_command after the request is read.
    void selectReservations();
    void processReservations();
    void removeOneTime(cmReservation *r);
    void removeRecurring(cmReservation *r);

    // The request (its lists in UserCommand's: _reservations, _users,
    // _groups, _hosts, _bp_names).
    int64_t _begin = 0;
    int64_t _end = 0;
    // The requester (the connection's identity).
    string _requester;
    int _admin = 0;
    // What is to be cancelled, one reference each.
    std::vector<cmReservation *> _selection;
    // Reservations the request named that the requester may not remove
    // and that the selection left out.
    int _refused = 0;

  private:
    void selectById(const string &id);
    bool mayRemove(const cmReservation *r) const;
};

// QueryReservations (127, ReservationQuery.cpp): a QueryParms record in;
// out one record holding the number n of the reservations selected, then
// one record holding those n reservations (route flag 0x3800007f), in the
// order of the reservation tree. Selection: with QUERY_RESERVATION_ID
// (0x800) the listed ids; else with QUERY_ALL every reservation; else those
// the user, group, host and base partition lists select
// (Reservation::selectReservation).
class QueryReservationsInboundTransaction : public UserCommand {
  public:
    enum { ROUTE_FLAG = 0x3800007f };
    QueryReservationsInboundTransaction(CvStream *s, Machine *m) : UserCommand(s, m) {}
    int do_command() override;
};

class ReservationSyncInboundTransaction : public InboundScheddTransAction {
  public:
    ReservationSyncInboundTransaction(CvStream *s, Machine *m) : InboundScheddTransAction(s, m) {}
    int do_command() override;
};

class ChangeReservationOutboundTransaction : public OutboundTransAction {
  public:
    enum { CODE = 124 };
    explicit ChangeReservationOutboundTransaction(cmReservation *r);
    ~ChangeReservationOutboundTransaction() override;
    int do_command() override;

    cmReservation *_reservation;  // one reference
};

class RemoveReservationOutboundTransaction : public OutboundTransAction {
  public:
    enum { CODE = 125 };
    // The occurrences the order cancels are those pending when it is made:
    // the remove queue may empty the reservation's list before it is sent.
    explicit RemoveReservationOutboundTransaction(Reservation *r);
    ~RemoveReservationOutboundTransaction() override;
    int do_command() override;

    Reservation *_reservation;  // one reference
    Vector<int> _pending;       // HistoryPendingOccurrences when made
};

#endif
