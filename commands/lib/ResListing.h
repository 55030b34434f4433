// cvqres's selection of occurrences and its three listings over the
// reservation objects of the reservation query (cv_query(7)): the column
// listing, the long listing (-l) and the raw listing (-r).
//
// The option pass sets the state below; the listings read it. Every line
// goes to the default printer through the catalog (dprintfx with CMD_MSG).
//
//   cvqres::ResetStdRecords();
//   cvqres::ObjectSource next = [&]() { ... the next query object, or null };
//   cvqres::CollectStdRecords(next);  cvqres::DisplayStdHeading();  cvqres::DisplayStdRecords();
//   cvqres::DisplayLongListing(next);   // or DisplayRawListing
#ifndef COMMANDS_LIB_RESLISTING_H
#define COMMANDS_LIB_RESLISTING_H

#include <ctime>
#include <functional>
#include <vector>

#include "commands/lib/DisplayRecord.h"
#include "common/SimpleVector.h"
#include "cvapi/base/cvstring.h"

class Reservation;

namespace cvqres {

enum { QUERY_MODE_STANDARD = 0, QUERY_MODE_LONG = 2, QUERY_MODE_RAW = 4 };
// Kinds of name lists.
enum { LIST_USERS = 1, LIST_GROUPS = 2, LIST_HOSTS = 4, LIST_STEPS = 8, LIST_BPS = 16 };

// ---- the command's state
extern int query_mode;
extern int W_option, s_option;
extern int R_option, b_option, e_option;
extern time_t begin_time_int, end_time_int;
// The ids asked for with -R in full form, an occurrence kept where one was
// named; sorted, without duplicates. Matched ids are taken out as the
// objects are walked.
extern std::vector<string> reservationlist_with_oid;
// Whether the local cluster has the Vel Quon machine (its column and lines).
extern int vq_machine;
// The time the listings take as now (0: the clock).
extern time_t listing_now;
// Blocks (or lines) the long (raw) listing printed.
extern int display_record_number;

struct RES_STD_RECORD {
    char *id;           // owned
    char *owner;        // owned
    const char *state;  // a fixed text
    char *start;        // owned, "%2d/%-2d %02d:%02d"
    int duration;       // minutes
    int nodes;
    int vq_cnodes;
};
extern SimpleVector<RES_STD_RECORD *> res_std_recs;
extern int res_rec_size;
// ID, Owner, ST, Start Time, Duration, #Nodes, #VQ C-nodes.
extern DISPLAY_RECORD dispRecs[7];

// The query's objects one after the other (the first call answers the
// first), null after the last.
typedef std::function<void *()> ObjectSource;

// State names: with query_mode exactly 2 or 4 "WAITING" ... "COMPLETE",
// else "W", "S", "A", "AS", "CA", "C"; "UNDEFINED" and "U" for any other
// number.
const char *reservation_state_string(int state);

// The occurrences a long or raw listing shows of reservation r (the
// library's record, as the query decoded it) for the optional begin and end
// times: *first and *last are occurrence ids (*last -2: one period's worth
// from the first). Not recurring: 0 and 0. -1 (*first -1) for invalid input
// (no reservation, a time of 0 or less, begin after end) or when nothing is
// to be shown; else 0. `now` 0 is the clock.
int CalculateOid(Reservation *r, const time_t *begin, const time_t *end, int *first, int *last,
                 time_t now = 0);

// The state an occurrence shows: CANCEL when cancelled, WAITING after the
// current occurrence, COMPLETE before it, `current_state` when it is it.
int OccurrenceState(Reservation *r, int oid, int current_oid, int current_state);

// The column listing: frees what is left of res_std_recs and restores the
// columns' widths.
void ResetStdRecords();
// Collects the records of the objects into res_std_recs (res_rec_size).
void CollectStdRecords(const ObjectSource &next);
void DisplayStdHeading();
// Prints and frees every collected record.
void DisplayStdRecords();

// The long and raw listings of the objects; each answers
// display_record_number.
int DisplayLongListing(const ObjectSource &next);
int DisplayRawListing(const ObjectSource &next);

// "host.jobid.stepid" of a job step id whose host has a domain; a name of
// fewer than three parts unchanged.
string short_step_name(const char *step);
// The host name up to its first dot.
string short_host_name(const char *host);

}  // namespace cvqres

#endif
