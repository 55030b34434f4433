// The change-reservation request (ChangeReservation, 124): what cvchres
// asks for, as the library sends it straight to the negotiator.
//
// One request carries every change of one command line. Each kind of
// change has a type (or mode) field that holds the change code the command
// gave, or -1 when that kind of change was not asked for; its value field
// is read only when the type is set:
//   start_time_type      0 new absolute start (start_time), 1 signed shift
//                        of the start (start_time, seconds)
//   duration_type        2 new duration, 3 signed change (duration, seconds)
//   resource_type        4 node count, 5 signed node change
//                        (number_of_nodes), 6 new host list, 7 add hosts,
//                        8 remove hosts (node_list_input), 9 nodes fit for a
//                        job step (job_step), 21 Vel Quon c-nodes
//                        (number_of_vq_cnodes). A job command file (10) and a
//                        host file (22) never travel: the library turns them
//                        into 9 and 6.
//   shared_mode, remove_on_idle_mode   0 off, 1 on
//   user_list_type       11 replace, 12 add, 13 remove (user_list)
//   group_list_type      14 replace, 15 add, 16 remove (group_list)
//   owner_change         above 0: give the reservation to new_owner
//   group_change         above 0: make new_group the owning group
// and, with "nothing asked" values of their own:
//   binding_method       0 no change, 4 firm, 8 soft
//   expiration           0 no change, else the new expiration (recurring)
//   single_occurrence    change only the current or next occurrence
//   recurrence           null, or a new schedule (recurring)
//
// The requester is not part of the request: the negotiator takes it from
// the connection.
//
// Fields, in wire order: WIRE_FORM.md "Change-reservation request"
// (sub-type 105).
#ifndef CVAPI_MODEL_CHANGERESERVATIONPARMS_H
#define CVAPI_MODEL_CHANGERESERVATIONPARMS_H

#include <cstdint>

#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/objects/Context.h"
#include "cvapi/objects/CvCodes.h"

class RecurringSchedule;

class CvChangeReservationParms : public Context {
  public:
    CV_FIELDS(CvChangeReservationParms);

    // The change codes of the command's change records (one numbering with
    // the make request's data types).
    enum ChangeType {
        NOT_ASKED = -1,
        START_TIME = 0,
        START_TIME_SHIFT = 1,
        DURATION = 2,
        DURATION_ADD = 3,
        RESERVATION_BY_NODE = 4,
        RESERVATION_ADD_NUM_NODE = 5,
        RESERVATION_BY_HOSTLIST = 6,
        RESERVATION_ADD_HOSTS = 7,
        RESERVATION_DEL_HOSTS = 8,
        RESERVATION_BY_JOBSTEP = 9,
        RESERVATION_BY_JCF = 10,
        RESERVATION_USERLIST = 11,
        RESERVATION_ADD_USERS = 12,
        RESERVATION_DEL_USERS = 13,
        RESERVATION_GROUPLIST = 14,
        RESERVATION_ADD_GROUPS = 15,
        RESERVATION_DEL_GROUPS = 16,
        RESERVATION_SHARED_MODE = 17,
        RESERVATION_REMOVE_ON_IDLE = 18,
        RESERVATION_OWNER = 19,
        RESERVATION_GROUP = 20,
        RESERVATION_BY_VQ_CNODE = 21,
        RESERVATION_BY_HOSTFILE = 22,
        RESERVATION_BINDING_METHOD = 23,
        RESERVATION_EXPIRATION = 24,
        RESERVATION_RECURRENCE = 25,
        RESERVATION_SINGLE_OCCURRENCE = 26
    };

    CvChangeReservationParms();
    ~CvChangeReservationParms() override;
    int sub_type() const override { return CV_CHANGE_RESERVATION_PARMS; }
    const char *type_name() const override { return "CvChangeReservationParms"; }

    // Replaces the new schedule by a copy of `schedule` (null: none).
    void setRecurrence(const RecurringSchedule *schedule);
    bool hasRecurrence() const { return recurrence != nullptr; }
    // Logs every field under D_RESERVATION, each line beginning with
    // `caller` (or "CvChangeReservationParms::printData").
    void printData(const char *caller = nullptr) const;
    // The name of a change code ("RESERVATION_BY_NODE" ...; "NOT_ASKED",
    // "UNKNOWN").
    static const char *changeTypeName(int type);

    string reservation_id;
    int start_time_type;
    int64_t start_time;  // absolute start, or the signed shift in seconds
    int duration_type;
    int duration;  // seconds: the new duration, or the signed change
    int resource_type;
    int number_of_nodes;
    int number_of_vq_cnodes;
    Vector<string> node_list_input;
    string job_step;
    int shared_mode;
    int remove_on_idle_mode;
    int user_list_type;
    Vector<string> user_list;
    int group_list_type;
    Vector<string> group_list;
    int owner_change;
    string new_owner;
    int group_change;
    string new_group;
    int binding_method;
    int64_t expiration;
    bool single_occurrence;
    // Owned; travels as its crontab text, only when set.
    RecurringSchedule *recurrence;

  private:
    int encodeRecurrence(CvStream &s, const CvField &f);
    int decodeRecurrence(CvStream &s, const CvField &f);
};

#endif
