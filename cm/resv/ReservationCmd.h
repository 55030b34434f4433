// Advance reservation transactions of the negotiator: the commands that
// make, change, remove and query reservations (not served here yet), the
// orders to a reservation's job queue daemon, and the reconciliation a job
// queue daemon starts (ReservationSync, 132).
//
//   code  order                                  body                            reply
//   124   ChangeReservationOutboundTransaction   the whole reservation object    one int ack
//   125   RemoveReservationOutboundTransaction   id (string), actual end (int),  one int ack
//                                                reservation type (int),
//                                                HistoryPendingOccurrences
//                                                (int vector)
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

#include "cm/tx/CmStubTransaction.h"
#include "cm/tx/NegotiatorCmd.h"
#include "cm/tx/UserCmd.h"
#include <cstdint>
#include <vector>

#include "common/SimpleVector.h"
#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/model/RecurringSchedule.h"
#include "cvapi/process/TransAction.h"

class GroupRec;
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
    cmVqPartition *_partition = nullptr;
    int _new_vs = -1;
    int64_t _horizon = 0;
    std::vector<cmReservation *> _overlapping;  // one reference each
    std::vector<cmReservation *> _mismatched;   // one reference each
    std::vector<ReservationAllocation *> _walk_allocations;  // owned
    std::vector<Alternate> _alternates;
    int _rc = 0;
    bool _replied = false;

private:
    int reply(int code);
    void walkRecurring(cmReservation *r);
    SimpleVector<cmMachine *> *selectOnce(int begin, int end, int prio);
    cmVqPartition *selectPartition(int begin, int end, int prio);
    int noResourcesFor(int occurrence);
    void bindSteps(cmReservation *r);
    void bindStep(cmStep *step, cmReservation *r, bool job_case);
};

class ChangeReservationInboundTransaction : public UserCommand {
public:
    ChangeReservationInboundTransaction(CvStream *s, Machine *m) : UserCommand(s, m) {}
    CM_UNSERVED_DO_COMMAND(ChangeReservationInboundTransaction)
};

class RemoveReservationInboundTransaction : public UserCommand {
public:
    RemoveReservationInboundTransaction(CvStream *s, Machine *m) : UserCommand(s, m) {}
    CM_UNSERVED_DO_COMMAND(RemoveReservationInboundTransaction)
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
    explicit RemoveReservationOutboundTransaction(Reservation *r);
    ~RemoveReservationOutboundTransaction() override;
    int do_command() override;

    Reservation *_reservation;  // one reference
};

#endif
