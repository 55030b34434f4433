// The reservation functions of the library's public interface that the
// commands cvmkres and cvbind call, and the reservation-id routines.
//
//   CV_RESERVATION_PARMS rec;
//   CvError *err = nullptr;
//   cv_init_reservation_param(CV_API_VERSION, &err, &rec);
//   rec.start_time = ...; rec.duration = 30; rec.data_type = 4; rec.data = &n;
//   int rc = cv_make_reservation(CV_API_VERSION, &err, &rec);
//   // 0: made, rec.ids[0] is "<host>.<number>.r"; else reservation_rc(rc)
//   cv_error(err, 1); delete err; cv_free_reservation_ids(&rec);
//
// Results are the reservation return codes (CmdRecords.h): the negotiator's
// or the job queue daemon's answer as it came, and of the library's own
// RESERVATION_REQUEST_DATA_NOT_VALID (-18, a field the library refuses,
// with a CvError saying which), RESERVATION_CONFIG_ERR (-4, no
// configuration), RESERVATION_API_CANT_CONNECT (-10, the daemon could not
// be reached: nothing was sent; the CvError names its host and port) and
// RESERVATION_API_NO_REPLY (-5: the request went out and no answer came, so
// its outcome is not known).
#ifndef CVAPI_API_CVRESERVATION_H
#define CVAPI_API_CVRESERVATION_H

#include <cstdint>

#include "cvapi/base/CvError.h"
#include "cvapi/base/cvstring.h"

struct CV_crontab_time;

// Reservation-id classes of parseReservationIdType. An id is
// [host.]rid[.r[.oid]]: rid a positive number, oid an occurrence number.
enum ReservationIdType {
    RESERVATION_ID_NUMBER = 0,      // "rid"
    RESERVATION_ID_HOST = 1,        // "host.rid"
    RESERVATION_ID_FULL = 2,        // "[host.]rid.r"
    RESERVATION_ID_OCCURRENCE = 3,  // "[host.]rid.r.oid"
    RESERVATION_ID_NOT_VALID = 4    // anything else (null and "" included)
};
int parseReservationIdType(const char *id);
// The id completed to "host.rid.r" (".oid" kept): the local machine
// (cv_local_hostname) when no host is given. Empty for an id that is not
// valid.
string formFullRid(const char *id);
// The same without the occurrence part, which goes to `occurrence` (-1 when
// the id names none); empty (occurrence -1) for an id that is not valid.
string formFullRid(const char *id, int &occurrence);
// An id made to fit `max` characters (max <= 0: no limit): an id that
// fits stays as it is; a longer one loses its host's domain (an IPv4
// address keeps it), then as much of the end of the host as it must. The
// "rid.r[.oid]" part is never cut unless there is no room for any of the
// host, when its last max characters remain (a leading dot dropped).
string trunc_reservation_id(const string &id, int max);

// A time typed on a reservation command's line, "[mm/dd[/[cc]yy] ]HH:MM"
// (24-hour clock, local time; a date without a year is this year's, no
// date is today): the time in seconds since the epoch, or -1 when the text
// is not exactly of that form or names no such time. The parse is strict:
// an hour 0-23 of one or two digits and minutes of two digits, a month
// 1-12 and a day of that month of one or two digits each, a year of two
// or four digits (two: 69-99 the 1900s, else the 2000s); a 13th month, the
// 30th of February or 24:00 are refused, never rolled over. `command` is
// the caller's name for the trace (D_FULLDEBUG) of a refused text.
int64_t cvt_dateTime_to_utc(const char *text, const char *command);

// The make-reservation request of the commands. cv_init_reservation_param
// sets every field to its default (all null or 0, mode 0); the command sets
// what it was given:
//   start_time   one-time: "[mm/dd[/[cc]yy] ]HH:MM" (local time); recurring:
//                the first occurrence's time in that form, or null
//   duration     minutes, at least 1
//   data_type    4 number of machines (data: int*), 6 host list (data:
//                null-terminated char**, "free" or "all" alone for every
//                free machine), 9 job step (data: char*, [host.]job.step),
//                10 job command file (data: char*, its path: the job is
//                submitted with every step asking for the new reservation,
//                and the reservation is made by its first step), 21 Vel
//                Quon c-nodes (data: int*), 22 host file (data: char*, its
//                path: one machine a line, blank lines and lines beginning
//                with '#' skipped; then as 6)
//   mode         1 shared, 2 remove on idle, 4 firm, 8 soft binding
//   users, groups  null-terminated lists, or null
//   group        the owning group, or null (the user's default group)
//   expiration   recurring only: "[mm/dd[/[cc]yy] ]HH:MM", or null
//   recurrence   recurring: the schedule (cvt_string_to_crontab); one-time:
//                null. The record does not own it.
// cv_make_reservation writes `ids`: a null-terminated array (new[]) of
// ids (new[]) on success, null otherwise; type 10 also leaves the new job's
// id in `job_id` (new[], or null). cv_free_reservation_ids frees both.
struct CV_RESERVATION_PARMS {
    char **ids;
    char *start_time;
    int duration;
    int data_type;
    void *data;
    int mode;
    char **users;
    char **groups;
    char *group;
    char *expiration;
    CV_crontab_time *recurrence;
    char *job_id;
};

int cv_init_reservation_param(int version, CvError **err, CV_RESERVATION_PARMS *rec);
int cv_make_reservation(int version, CvError **err, CV_RESERVATION_PARMS *rec);
void cv_free_reservation_ids(CV_RESERVATION_PARMS *rec);

// The change request of cvchres: the reservation ([host.]rid[.r[.oid]]; on
// success *id is replaced by its full form "host.rid.r[.oid]", malloc'd,
// the old text freed) and the changes, a null-terminated array of records
// in the order the options were given. Types and their data:
//   0  char*  new start time "[mm/dd[/[cc]yy] ]HH:MM" (after a 25: the
//             first occurrence of the new schedule)
//   1  int*   signed minutes to move the start
//   2  int*   new duration, minutes;  3 int* signed minutes to add
//   4  int*   new number of machines; 5 int* signed number to add
//   6  char** new host list ("free" or "all" alone: every available
//             machine); 7 char** hosts to add; 8 char** hosts to remove
//   9  char*  a job step, [host.]job.step: the machines it can run on
//   10 char*  a job command file: submitted with every step asking for
//             the reservation ("MAKERES"), then as 9 with its first step
//   11, 12, 13  char** users: new list, to add, to remove
//   14, 15, 16  char** groups: new list, to add, to remove
//   17 int*   shared mode (1 on, 0 off); 18 int* remove on idle
//   19 char*  new owner; 20 char* new owning group
//   21 int*   number of Vel Quon c-nodes
//   22 char*  a host file (read as for cv_make_reservation), then as 6
//   23 int*   binding method, 4 firm or 8 soft
//   24 char*  new expiration "[mm/dd[/[cc]yy] ]HH:MM"
//   25 char*  new recurring schedule, crontab text
//   26 int*   nonzero: change only the current or next occurrence
// A later record of one kind replaces an earlier one. ChangeReservation
// (124) goes straight to the central manager; the answer is its code. A
// record the library refuses sends nothing (-18, with a CvError saying
// which). A job submitted for type 10 is told in *err whatever the
// outcome.
struct CV_CHANGE_RECORD {
    int type;
    void *data;
};
int cv_change_reservation(int version, CvError **err, char **id, CV_CHANGE_RECORD **list);

// The remove-reservation request of cvrmres. cv_init_remove_reservation_param
// sets every field to null (0, or -18 for another version or no record);
// the command sets what it was given:
//   ids          null-terminated list of ids [host.]rid[.r[.oid]] (".oid":
//                one occurrence of a recurring reservation), or the one
//                word "all"
//   users, groups, hosts, bps   null-terminated lists of owners, owning
//                groups, machines and Vel Quon base partitions (the one
//                word "all": any machine, any base partition)
//   begin_time, end_time   "[mm/dd[/[cc]yy] ]HH:MM": for recurring
//                reservations the period whose occurrences are cancelled
// The record does not own what it points to. cv_remove_reservation_xtnd
// sends RemoveReservation (125) to the central manager: 0 when the request
// was taken (the negotiator answers before it cancels anything, and logs
// what it could not cancel), the negotiator's code (-14: not the BACKFILL
// scheduler), or one of the library's codes above (-18 with a CvError
// naming the field refused; -5 when no answer came).
struct CV_REMOVE_RESERVATION_PARAM {
    char **ids;
    char **users;
    char **groups;
    char **hosts;
    char **bps;
    char *begin_time;
    char *end_time;
};

int cv_init_remove_reservation_param(int version, CV_REMOVE_RESERVATION_PARAM *rec);
int cv_remove_reservation_xtnd(int version, CvError **err, CV_REMOVE_RESERVATION_PARAM *rec);

// The bind request of cvbind: the job steps ([host.]job[.step] each; a job
// names all its steps), the reservation ([host.]rid[.r[.oid]], completed by
// formFullRid; null to unbind), the unbind flag and the binding method (0
// the reservation's default, 4 firm, 8 soft).
struct CV_BIND_PARMS {
    char **jobsteplist;
    char *reservation_id;
    int unbind;
    int binding_method;
};

// JobBind (126) to the central manager. 0 when the negotiator accepted the
// request for processing; its refusal code otherwise (CmdRecords.h), or
// one of the library's codes above.
int cv_bind(int version, CvError **err, CV_BIND_PARMS *request);

#endif
