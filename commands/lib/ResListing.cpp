// cvqres's occurrences and listings (see ResListing.h).
#include "commands/lib/ResListing.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/lib/CmdFrame.h"
#include "cvapi/api/CvQueryFunctions.h"
#include "cvapi/api/CvQueryReservations.h"
#include "cvapi/api/CvReservation.h"
#include "cvapi/api/Formatters.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/RecurringSchedule.h"
#include "cvapi/model/Reservation.h"

namespace cvqres {

int query_mode = QUERY_MODE_STANDARD;
// With W_option set, ids are kept whole and the ID and owner columns grow to fit them; s_option
// shortens host and step names.
int W_option = 0, s_option = 0;
int R_option = 0, b_option = 0, e_option = 0;
// The limits count only while b_option or e_option is set; the zeros are not a window.
time_t begin_time_int = 0, end_time_int = 0;
// The -R requests still open. take_requests removes each one it serves, so what is left after a
// listing matched no object.
std::vector<string> reservationlist_with_oid;
int vq_machine = 0;
// A positive value replaces the clock, which makes a listing repeatable; 0 means the current time.
time_t listing_now = 0;
int display_record_number = 0;
// The collected rows. Their id, owner and start texts are malloc copies that DisplayStdRecords or
// ResetStdRecords frees.
SimpleVector<RES_STD_RECORD *> res_std_recs(0, 5);
int res_rec_size = 0;
DISPLAY_RECORD dispRecs[7];

namespace {

const int kIdWidth = 24;

// Each column gets its default heading, its catalog set and message number, and its starting
// width. The order is fixed: DisplayStdRecords fills its texts by the same index.
void set_columns() {
    set_disp_rec(&dispRecs[0], "ID", 52, 36, kIdWidth);
    set_disp_rec(&dispRecs[1], "Owner", 52, 37, 10);
    set_disp_rec(&dispRecs[2], "ST", 52, 38, 2);
    set_disp_rec(&dispRecs[3], "Start Time", 52, 39, 11);
    set_disp_rec(&dispRecs[4], "Duration", 52, 40, 8);
    set_disp_rec(&dispRecs[5], "#Nodes", 52, 41, 6);
    set_disp_rec(&dispRecs[6], "#VQ C-nodes", 52, 42, 11);
}

// The C-node column is the last one, so leaving it out is just a shorter count.
int column_count() { return vq_machine ? 7 : 6; }

time_t now_time() { return listing_now > 0 ? listing_now : time(nullptr); }

// ---- the fields of one object --------------------------------------------------------------------------

void free_texts(char **list) {
    // The lists end with a null entry; both the texts and the array itself are freed. A null list
    // is allowed, which the destructor of ResFields relies on.
    if (list == nullptr) return;
    for (char **p = list; *p; ++p) free(*p);
    free(list);
}

int text_count(char **list) {
    int n = 0;
    while (list != nullptr && list[n] != nullptr) ++n;
    return n;
}

// What cv_get_data gives of a reservation or an occurrence.
struct ResFields {
    // The pointers start as null so that the destructor can run after a read that stopped halfway.
    char *id = nullptr;
    time_t start = 0;
    int duration = 0;
    char **hosts = nullptr;
    char **steps = nullptr;
    int shared = 0, remove_on_idle = 0, state = 0;
    char *owner = nullptr, *group = nullptr;
    time_t created = 0;
    char *modified_by = nullptr;
    time_t modified = 0;
    char **users = nullptr, **groups = nullptr;
    // 2 is the connection code that prints as an empty text.
    int cnodes = 0, connection = 2;
    int shape[3] = {0, 0, 0};
    char **bps = nullptr;
    char *partition = nullptr;
    // -1 stands for no expiration; the tests below use >= 0 to ask whether there is one.
    time_t expiration = -1;
    int *cancelled = nullptr;
    int cancelled_count = 0;
    char *crontab = nullptr;
    int type = 0;
    int binding = 0;
    int *step_oids = nullptr;  // 3829, when given
    // Runs parallel to `steps`: entry i is the occurrence that step i is bound to.
    int *job_oids = nullptr;   // 3830

    ResFields() = default;
    // The object owns what it points to, so a copy would free the same memory twice.
    ResFields(const ResFields &) = delete;
    ResFields &operator=(const ResFields &) = delete;
    ~ResFields() {
        free(id);
        free_texts(hosts);
        free_texts(steps);
        free(owner);
        free(group);
        free(modified_by);
        free_texts(users);
        free_texts(groups);
        free_texts(bps);
        free(partition);
        free(cancelled);
        free(crontab);
        free(step_oids);
        free(job_oids);
    }

    // The fields of the column listing.
    bool readStandard(void *o) {
        // The chain stops at the first field that fails. What was read before it stays in the
        // object and is freed with it, so a caller can simply skip the object. The C-nodes are
        // asked for only on a VQ machine.
        return cv_get_data(o, CV_DATA_RES_ID, &id) == 0 && cv_get_data(o, CV_DATA_RES_OWNER, &owner) == 0 &&
               cv_get_data(o, CV_DATA_RES_STATUS, &state) == 0 &&
               cv_get_data(o, CV_DATA_RES_START_TIME, &start) == 0 &&
               cv_get_data(o, CV_DATA_RES_DURATION, &duration) == 0 &&
               cv_get_data(o, CV_DATA_RES_HOSTS, &hosts) == 0 &&
               cv_get_data(o, CV_DATA_RES_EXPIRATION, &expiration) == 0 &&
               (!vq_machine || cv_get_data(o, CV_DATA_RES_VQ_CNODES, &cnodes) == 0);
    }

    // The fields of the long and raw listings.
    bool readLong(void *o) {
        // Builds on the column listing's fields, so each object needs one call of either reader,
        // not both.
        if (!readStandard(o)) return false;
        const bool ok = cv_get_data(o, CV_DATA_RES_JOBS, &steps) == 0 &&
                        cv_get_data(o, CV_DATA_RES_SHARED, &shared) == 0 &&
                        cv_get_data(o, CV_DATA_RES_REMOVE_ON_IDLE, &remove_on_idle) == 0 &&
                        cv_get_data(o, CV_DATA_RES_GROUP, &group) == 0 &&
                        cv_get_data(o, CV_DATA_RES_CREATION_TIME, &created) == 0 &&
                        cv_get_data(o, CV_DATA_RES_MODIFIED_BY, &modified_by) == 0 &&
                        cv_get_data(o, CV_DATA_RES_MODIFY_TIME, &modified) == 0 &&
                        cv_get_data(o, CV_DATA_RES_USERS, &users) == 0 &&
                        cv_get_data(o, CV_DATA_RES_GROUPS, &groups) == 0 &&
                        cv_get_data(o, CV_DATA_RES_CANCELLED_IDS, &cancelled) == 0 &&
                        cv_get_data(o, CV_DATA_RES_CANCELLED_COUNT, &cancelled_count) == 0 &&
                        cv_get_data(o, CV_DATA_RES_RECURRENCE, &crontab) == 0 &&
                        cv_get_data(o, CV_DATA_RES_TYPE, &type) == 0 &&
                        cv_get_data(o, CV_DATA_RES_BINDING, &binding) == 0 &&
                        cv_get_data(o, CV_DATA_RES_JOB_OCCURRENCES, &job_oids) == 0;
        if (!ok) return false;
        // Asked for only on a VQ machine, where a failure of any of the four rejects the object.
        if (vq_machine && (cv_get_data(o, CV_DATA_RES_VQ_CONNECTION, &connection) != 0 ||
                           cv_get_data(o, CV_DATA_RES_VQ_SHAPE, shape) != 0 ||
                           cv_get_data(o, CV_DATA_RES_VQ_BPS, &bps) != 0 ||
                           cv_get_data(o, CV_DATA_RES_VQ_PARTITION, &partition) != 0))
            return false;
        // Given for a recurring reservation only.
        if (cv_get_data(o, CV_DATA_RES_STEP_OCCURRENCES, &step_oids) != 0) step_oids = nullptr;
        return true;
    }
};

// ---- texts ---------------------------------------------------------------------------------------------

string start_text(time_t t) {
    struct tm lt;
    localtime_r(&t, &lt);
    string s;
    // The month is padded on the left and the day on the right: 7 March, 09:05 gives " 3/7
    // 09:05", 11 characters, the width of the Start Time column.
    s.sprintf("%2d/%-2d %02d:%02d", lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min);
    return s;
}

// Made with strdup because the rows are released with free(). Running out of memory is handed to
// OutOfMemory.
char *heap_copy(const string &s) {
    char *t = strdup(s.chars());
    if (t == nullptr) OutOfMemory();
    return t;
}

// Only hosts and steps have a short form. Users, groups and BPs are given back as they are, even
// with s_option set.
string name_of(const char *name, int kind) {
    if (!s_option) return string(name);
    if (kind == LIST_HOSTS) return short_host_name(name);
    if (kind == LIST_STEPS) return short_step_name(name);
    return string(name);
}

const char *connection_text(int c) {
    switch (c) {
        case 0:
            return "MESH";
        case 1:
            return "TORUS";
        case 2:
            return "";
        default:
            return "<unknown>";
    }
}

// Empty only when all three sizes are zero; {4, 4, 0} still gives "4x4x0".
string shape_text(const int *shape) {
    string s;
    if (shape[0] != 0 || shape[1] != 0 || shape[2] != 0) s.sprintf("%dx%dx%d", shape[0], shape[1], shape[2]);
    return s;
}

const char *yes_no(int v) { return v ? "yes" : "no"; }

// An occurrence number already on the id is dropped before the new one is added, so asking for
// occurrence 3 of base B gives "B.3" whether or not `id` named another occurrence.
string occurrence_id(const char *id, int oid) {
    int ignored;
    string s = cut_occurrence_id(string(id), ignored);
    string n;
    n.sprintf(".%d", oid);
    return s + n;
}

// ---- which objects, which occurrence -------------------------------------------------------------------

Reservation *library_record(void *o) { return dynamic_cast<Reservation *>(static_cast<Element *>(o)); }

// The shown occurrence: the first-occurrence object of a recurring
// reservation, else the reservation.
void *shown_object(void *o) {
    // The pointer arrives as void, which dynamic_cast does not accept, so it goes back to Element
    // first. An object of another class gives null and is shown as it is.
    CvQueryReservation *q = dynamic_cast<CvQueryReservation *>(static_cast<Element *>(o));
    if (q != nullptr && q->isRecurring()) {
        Reservation *f = q->firstOccurrence();
        // The occurrence stays part of the reservation; nothing here frees it. Without one the
        // reservation itself is shown.
        if (f != nullptr) return f;
    }
    return o;
}

// Answers 0, the first occurrence, when the object is no query reservation or has no current
// number yet.
int current_oid_of(void *o) {
    CvQueryReservation *q = dynamic_cast<CvQueryReservation *>(static_cast<Element *>(o));
    return q != nullptr && q->_current_oid >= 0 ? static_cast<int>(q->_current_oid) : 0;
}

// The requests of -R that name this reservation (each taken out of the
// list): the occurrence each names (-1 none). Without -R one request
// without an occurrence.
std::vector<int> take_requests(const char *id) {
    std::vector<int> asked;
    // The single -1 makes the callers' loops run once per reservation.
    if (!R_option) {
        asked.push_back(-1);
        return asked;
    }
    // The index moves on only when nothing was erased, since erasing shifts the next entry into
    // place i. With requests A.2, B and A.5, the id A answers {2, 5} and leaves B. The same
    // reservation can so be listed several times.
    for (size_t i = 0; i < reservationlist_with_oid.size();) {
        int oid;
        const string base = cut_occurrence_id(reservationlist_with_oid[i], oid);
        if (base == string(id)) {
            asked.push_back(oid);
            reservationlist_with_oid.erase(reservationlist_with_oid.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
    return asked;
}

// Ends a listing early once every -R request has been served; without -R it runs through all
// objects.
bool more_wanted() { return !R_option || !reservationlist_with_oid.empty(); }

// The window rule of a one-time reservation (and, with -b, of a recurring
// one by its expiration): true when it is to be skipped.
bool outside_window(const ResFields &r, const ResFields &o, bool recurring) {
    // The duration is in minutes and is widened before the multiplication. A start of 1000 with 10
    // minutes ends at 1600: it is skipped for a begin of 1600 and kept for 1599.
    if (b_option) {
        if (recurring) {
            // A recurring reservation without an expiration passes -b whatever the begin time.
            if (r.expiration >= 0 && r.expiration <= begin_time_int) return true;
        } else if (o.start + static_cast<time_t>(o.duration) * 60 <= begin_time_int) {
            return true;
        }
    }
    // The end is exclusive: a start equal to it is already outside.
    if (e_option && o.start >= end_time_int) return true;
    return false;
}

}  // namespace

// The query mode picks the table: full names for the long and raw listings, letters for the
// columns. Both tables are indexed by the state code and must stay in step. Other codes give
// UNDEFINED or U. The texts are static and must not be freed.
const char *reservation_state_string(int state) {
    static const char *const full[] = {"WAITING", "SETUP", "ACTIVE", "ACTIVE_SHARED", "CANCEL", "COMPLETE"};
    static const char *const letters[] = {"W", "S", "A", "AS", "CA", "C"};
    const bool names = query_mode == QUERY_MODE_LONG || query_mode == QUERY_MODE_RAW;
    if (state < 0 || state > 5) return names ? "UNDEFINED" : "U";
    return names ? full[state] : letters[state];
}

// Cut at the first dot; a numeric address stays whole.
string short_host_name(const char *host) {
    string s(host);
    trim_domain(s);
    return s;
}

string short_step_name(const char *step) {
    // Works from the right, because the host part may hold dots of its own. In "n1.site.12.0" the
    // last dot stands before 0 and `job` stops at the one before 12; the host "n1.site" becomes
    // "n1" and the result is "n1.12.0".
    const char *last = strrchr(step, '.');
    if (last == nullptr || last == step) return string(step);
    const char *job = last - 1;
    while (job > step && *job != '.') --job;
    // With a single dot, as in "12.0", there is no host to shorten and the name stays whole.
    if (job == step) return string(step);
    // step = host '.' jobid '.' stepid, the host up to `job`.
    const string host = short_host_name(string(step, static_cast<int>(job - step)).chars());
    string out;
    out.sprintf("%s.%s", host.chars(), job + 1);
    return out;
}

int OccurrenceState(Reservation *r, int oid, int current_oid, int current_state) {
    // Tested first, so a cancelled occurrence shows as such whether it lies before or after the
    // current one. Otherwise, with current 4, number 5 is WAITING, 3 is COMPLETE and 4 has the
    // state passed in. A null reservation skips the test.
    if (r != nullptr && r->isCancelledOccurrence(oid)) return Reservation::CANCEL;
    if (oid > current_oid) return Reservation::WAITING;
    if (oid < current_oid) return Reservation::COMPLETE;
    return current_state;
}

int CalculateOid(Reservation *r, const time_t *begin, const time_t *end, int *first, int *last, time_t now) {
    *first = -1;
    *last = -1;
    // Both results are already -1 here, so each refusal leaves them in a defined state. A time
    // that is given must be positive and the window must not run backwards; a null pointer means
    // that side is open.
    if (r == nullptr || (begin != nullptr && *begin <= 0) || (end != nullptr && *end <= 0) ||
        (begin != nullptr && end != nullptr && *begin > *end))
        return -1;
    // A one-time reservation, or one without a valid schedule, counts as the single occurrence 0,
    // whatever the window.
    if (!r->isRecurring() || !r->_schedule.valid()) {
        *first = 0;
        *last = 0;
        return 0;
    }
    const RecurringSchedule &s = r->_schedule;
    const time_t start = static_cast<time_t>(r->_start_time);
    // Zero and negative values are both turned into -1, the form that the tests below and the
    // schedule calls get for "no expiration".
    const time_t expiration = r->_expiration > 0 ? static_cast<time_t>(r->_expiration) : -1;
    const int duration = r->_duration;
    // The first occurrence for a begin time: number 0 if that is not after the reservation's
    // start, none if it lies past the expiration, otherwise the schedule is searched with the
    // duration taken into account.
    auto from_begin = [&](time_t b) {
        if (b <= start) return 0;
        if (expiration > 0 && b > expiration) return -1;
        return s.getFirstIncludeInterruptID(b, expiration, duration);
    };
    int f;
    if (begin == nullptr && end == nullptr) {
        // With no window at all, the search starts from `now`, or from the clock if the caller
        // passed none.
        f = s.getFirstIncludeInterruptID(now > 0 ? now : time(nullptr), expiration, duration);
    } else if (end == nullptr) {
        f = from_begin(*begin);
    } else if (begin == nullptr) {
        // With just an end time the count starts at the current occurrence, not at the first,
        // unless the window closes before the reservation starts.
        if (*end < start) {
            f = -1;
        } else {
            CvQueryReservation *q = dynamic_cast<CvQueryReservation *>(r);
            f = q != nullptr && q->_current_oid >= 0 ? static_cast<int>(q->_current_oid) : 0;
        }
    } else if (*begin < start && *end < start) {
        f = -1;
    } else if (*begin <= start && start <= *end) {
        // The start falls inside the window, so occurrence 0 is in it and no search is needed.
        f = 0;
    } else {
        // The begin time is later than the start here; the branches above have taken all other
        // windows.
        f = from_begin(*begin);
    }
    // Both results keep their -1; they are set together further down, after the last number is
    // known too.
    if (f < 0) return -1;
    // One second is taken off the end so that an occurrence starting exactly then is left out.
    // With neither an end nor an expiration there is no last occurrence, and -2 says so;
    // listed_occurrences then stops after one period. The last number may be below the first,
    // which future_part takes as an empty range.
    int l;
    if (end != nullptr)
        l = s.getLastInterruptID(*end - 1, expiration, 0);
    else if (expiration < 0)
        l = -2;
    else
        l = s.getLastInterruptID(expiration, expiration, 0);
    *first = f;
    *last = l;
    return 0;
}

// ---- the column listing --------------------------------------------------------------------------------

void ResetStdRecords() {
    // Frees rows that were collected but not displayed; after DisplayStdRecords the list is empty
    // and the loop does nothing.
    for (int i = 0; i < res_std_recs.size(); ++i) {
        RES_STD_RECORD *r = res_std_recs[i];
        free(r->id);
        free(r->owner);
        free(r->start);
        delete r;
    }
    res_std_recs.clear();
    res_rec_size = 0;
    // Puts back the starting widths, which a wide listing or a long heading may have changed.
    set_columns();
}

namespace {

void add_std_record(const string &id, const char *owner, int state, time_t start, int duration, int nodes,
                    int cnodes) {
    RES_STD_RECORD *rec = new RES_STD_RECORD;
    // Cut to the column's 24 characters unless W_option asks for the whole id.
    const string shown = W_option ? id : trunc_reservation_id(id, kIdWidth);
    rec->id = heap_copy(shown);
    rec->owner = heap_copy(string(owner));
    // Points into a static table, so it is the one text of the row that is not freed.
    rec->state = reservation_state_string(state);
    rec->start = heap_copy(start_text(start));
    rec->duration = duration;
    rec->nodes = nodes;
    rec->vq_cnodes = cnodes;
    res_std_recs.insert(rec);
    res_rec_size = res_std_recs.size();
    // The widths grow as rows come in, so all rows must be collected before the heading is
    // printed; otherwise the heading and the rows would not line up.
    if (W_option) {
        resize_disp_rec(&dispRecs[0], rec->id);
        resize_disp_rec(&dispRecs[1], rec->owner);
    }
}

void print_cells(const std::vector<string> &cells) {
    string line;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) line += " ";
        line += cells[i];
    }
    dprintfx(CMD_MSG, 15, 6, "%1$s\n", line.chars());
}

}  // namespace

void CollectStdRecords(const ObjectSource &next) {
    // Lets a first listing work without a call of ResetStdRecords, while widths already set are
    // kept.
    if (res_std_recs.size() == 0 && dispRecs[0].name == nullptr) set_columns();
    for (void *o = next(); o != nullptr && more_wanted(); o = next()) {
        Reservation *lib = library_record(o);
        void *shown = shown_object(o);
        // `r` reads the reservation and `s` the occurrence to show. For a one-time reservation
        // both read the same object, each into memory of its own.
        ResFields r, s;
        // An object of another class or one with an unreadable field is left out without a
        // message.
        if (lib == nullptr || !r.readStandard(o) || !s.readStandard(shown)) continue;
        const bool recurring = lib->isRecurring();
        // Comes before the requests are taken, so a reservation outside the window leaves its -R
        // entries in the list.
        if (outside_window(r, s, recurring)) continue;
        for (int oid : take_requests(r.id)) {
            const int current = current_oid_of(o);
            if (recurring && oid >= 0 && oid != current) {
                // An occurrence other than the current one has no object of its own, so its start
                // comes from the schedule.
                const time_t at = lib->_schedule.timeAtIndex(oid);
                // A negative time means the schedule has no such occurrence. One that starts
                // exactly at the expiration still counts.
                if (at < 0 || (r.expiration >= 0 && at > r.expiration)) continue;
                // A query reservation can tell which machines it holds at that start; any other
                // falls back to the length of the reservation's host list.
                const int nodes = dynamic_cast<CvQueryReservation *>(lib) != nullptr
                                      ? static_cast<CvQueryReservation *>(lib)->machinesAt(at).size()
                                      : text_count(r.hosts);
                // The row is mixed: state and duration come from the reservation, owner and
                // C-nodes from the shown occurrence.
                add_std_record(occurrence_id(r.id, oid), s.owner, r.state, at, r.duration, nodes, s.cnodes);
            } else {
                add_std_record(string(s.id), s.owner, s.state, s.start, s.duration, text_count(s.hosts),
                               s.cnodes);
            }
        }
    }
}

void DisplayStdHeading() {
    std::vector<string> names, dashes;
    const char *unit = catgets(catd, 52, 43, "-");
    for (int i = 0; i < column_count(); ++i) {
        DISPLAY_RECORD *d = &dispRecs[i];
        const char *h = catgets(catd, d->set, d->number, d->name);
        // The heading from the catalog may be longer than the default one, so the column is fitted
        // to it before the cell is made.
        resize_disp_rec(d, h);
        string cell;
        print_with_width(cell, d, h, 0);
        names.push_back(cell);
    }
    // A second pass, after all widths are settled, so that the dashes match the headings above
    // them.
    for (int i = 0; i < column_count(); ++i) {
        string cell;
        print_separator(cell, &dispRecs[i], unit);
        dashes.push_back(cell);
    }
    print_cells(names);
    print_cells(dashes);
}

void DisplayStdRecords() {
    for (int i = 0; i < res_std_recs.size(); ++i) {
        RES_STD_RECORD *r = res_std_recs[i];
        string duration, nodes, cnodes;
        duration.sprintf("%d", r->duration);
        nodes.sprintf("%d", r->nodes);
        cnodes.sprintf("%d", r->vq_cnodes);
        // In the order of dispRecs. The pointers into the three number strings hold because those
        // strings live until the end of the loop body.
        const char *texts[7] = {r->id,         r->owner,      r->state, r->start, duration.chars(),
                                nodes.chars(), cnodes.chars()};
        std::vector<string> cells;
        for (int c = 0; c < column_count(); ++c) {
            string cell;
            // The last argument is 1 for columns 4 to 6, the numbers, and 0 for the texts before
            // them.
            print_with_width(cell, &dispRecs[c], texts[c], c >= 4);
            cells.push_back(cell);
        }
        print_cells(cells);
        free(r->id);
        free(r->owner);
        free(r->start);
        delete r;
    }
    // The rows are gone after printing, so a second call prints nothing; res_rec_size keeps the
    // count until the next reset.
    res_std_recs.clear();
}

// ---- the long and raw listings -------------------------------------------------------------------------

namespace {

// What a block or line shows of one reservation: R the reservation, O the
// shown occurrence, with what the selection put in place of O's values.
struct Shown {
    // Filled by walk and read by the two printers, so that the choice of occurrence is made in one
    // place for both listings.
    string id;
    time_t start = 0;
    int state = 0;
    int oid = -1;  // the shown occurrence (-1 one-time)
    std::vector<string> hosts;
    bool future = false;      // the future-occurrences part
    int first = 0, last = 0;  // its occurrences
};

string when(time_t t) { return NLS_Time_r(t); }

void name_lines(char **names, int kind) {
    for (int i = 0; names != nullptr && names[i] != nullptr; ++i)
        dprintfx(CMD_MSG, 52, 28, "                   %1$s\n", name_of(names[i], kind).chars());
}

// The same lines for lists that were already chosen or copied, such as the hosts of one
// occurrence.
void name_lines(const std::vector<string> &names, int kind) {
    for (const string &n : names)
        dprintfx(CMD_MSG, 52, 28, "                   %1$s\n", name_of(n.chars(), kind).chars());
}

std::vector<string> texts_of(char **names) {
    std::vector<string> v;
    for (int i = 0; names != nullptr && names[i] != nullptr; ++i) v.push_back(string(names[i]));
    return v;
}

// R's bound steps that an occurrence shows: for a recurring reservation
// those bound to an occurrence up to the shown one.
std::vector<string> shown_steps(const ResFields &r, bool recurring, int oid) {
    std::vector<string> v;
    // With steps bound to occurrences 0, 2 and 5, occurrence 2 shows the first two. Without the
    // numbers no step can be ruled out, and all are shown.
    for (int i = 0; r.steps != nullptr && r.steps[i] != nullptr; ++i)
        if (!recurring || r.job_oids == nullptr || r.job_oids[i] <= oid) v.push_back(string(r.steps[i]));
    return v;
}

// The occurrence ids the future-occurrences part lists: from `first` to
// `last` (last -2: the occurrences of one period from the first), the
// cancelled ones left out.
std::vector<int> listed_occurrences(Reservation *lib, int first, int last) {
    std::vector<int> ids;
    const RecurringSchedule &s = lib->_schedule;
    if (last == -2) {
        // Indexed by the schedule's period, so the rows must follow its codes for day, week, month
        // and year. Month and year use their longest length, 31 and 366 days.
        static const time_t kPeriod[] = {86400, 7 * 86400, 31 * 86400, 366 * 86400};
        const time_t from = s.timeAtIndex(first);
        if (from < 0) return ids;
        // The limit itself is excluded. For a daily 08:00 and 20:00 schedule starting at 08:00,
        // both times of that day are listed and 08:00 of the next day, 86400 seconds on, ends the
        // loop.
        const time_t until = from + kPeriod[s.period()];
        for (int i = first;; ++i) {
            const time_t t = s.timeAtIndex(i);
            // Also stops when the schedule has no further time, which keeps this open loop finite.
            if (t < 0 || t >= until) break;
            if (!lib->isCancelledOccurrence(i)) ids.push_back(i);
        }
        return ids;
    }
    // A cancelled number leaves a gap; the others keep their own numbers.
    for (int i = first; i <= last; ++i)
        if (!lib->isCancelledOccurrence(i)) ids.push_back(i);
    return ids;
}

// The description lines of a crontab text by its period.
std::vector<string> description_lines(const char *crontab) {
    std::vector<string> lines;
    RecurringSchedule s;
    // No text, or one the schedule cannot read, gives no description lines at all.
    if (crontab == nullptr || !s.setCrontab(crontab)) return lines;
    const string times = s.timesOfDay(), dow = s.daysOfWeek(), dom = s.daysOfMonth();
    switch (s.period()) {
        case RecurringSchedule::PERIOD_DAY:
            lines.push_back(times + " of");
            lines.push_back(string("every day"));
            break;
        case RecurringSchedule::PERIOD_WEEK:
            lines.push_back(times);
            lines.push_back(dow + " of each week");
            lines.push_back(string("Every month"));
            break;
        case RecurringSchedule::PERIOD_MONTH:
        case RecurringSchedule::PERIOD_YEAR:
            lines.push_back(times);
            // An empty entry stands in when no weekday is set; future_part drops it when printing.
            // The next line then starts with "day " instead of "And day ".
            lines.push_back(dow.empty() ? string() : dow + " of each week");
            lines.push_back(string(dow.empty() ? "day " : "And day ") + dom + " of");
            lines.push_back(s.period() == RecurringSchedule::PERIOD_MONTH ? string("every month")
                                                                          : s.monthsOfYear());
            break;
    }
    return lines;
}

void future_part(Reservation *lib, const ResFields &r, const Shown &w) {
    dprintfx(CMD_MSG, 52, 45, "--------------------------- Future Occurrences ---------------------------\n");
    dprintfx(CMD_MSG, 52, 46, "       Expiration: %1$s\n",
             r.expiration >= 0 ? when(r.expiration).chars() : "none");
    dprintfx(CMD_MSG, 52, 47, "       Recurrence: %1$s\n", r.crontab != nullptr ? r.crontab : "");
    for (const string &l : description_lines(r.crontab))
        if (!l.empty()) dprintfx(CMD_MSG, 52, 48, "                   %1$s\n", l.chars());
    // The range is used when it is open (-2) or not empty. Any other case goes to the "(none)"
    // line without touching the schedule.
    const std::vector<int> ids =
        w.last == -2 || w.last >= w.first ? listed_occurrences(lib, w.first, w.last) : std::vector<int>();
    if (ids.empty()) {
        dprintfx(CMD_MSG, 52, 49, "       Start Time: (none)\n");
    } else {
        dprintfx(CMD_MSG, 52, 50, "       Start Time:");
        for (size_t i = 0; i < ids.size(); ++i) {
            // The shown occurrence keeps the start it was shown with.
            const time_t t = ids[i] == w.oid ? w.start : lib->_schedule.timeAtIndex(ids[i]);
            // The first occurrence continues the line of the label; the later ones start lines of
            // their own, indented to match.
            if (i == 0)
                dprintfx(CMD_MSG, 52, 51, " (%1$ld) (%2$s)\n", static_cast<long>(ids[i]), when(t).chars());
            else
                dprintfx(CMD_MSG, 52, 52, "                   (%1$ld) (%2$s)\n", static_cast<long>(ids[i]),
                         when(t).chars());
        }
    }
    string cancelled;
    for (int i = 0; i < r.cancelled_count && r.cancelled != nullptr; ++i) {
        string n;
        // Each number brings its own blank, so the list ends with one.
        n.sprintf("%d ", r.cancelled[i]);
        cancelled += n;
    }
    dprintfx(CMD_MSG, 52, 53, "    Canceled OIDs: %1$s\n", cancelled.empty() ? "(none)" : cancelled.chars());
    dprintfx(CMD_MSG, 52, 17, "         Duration: %1$ld minutes\n", static_cast<long>(r.duration));
    dprintfx(CMD_MSG, 52, 19, "           SHARED: %1$s\n", yes_no(r.shared));
    dprintfx(CMD_MSG, 52, 20, "   REMOVE_ON_IDLE: %1$s\n", yes_no(r.remove_on_idle));
    dprintfx(CMD_MSG, 52, 24, "            Users: %1$ld\n", static_cast<long>(text_count(r.users)));
    name_lines(r.users, LIST_USERS);
    dprintfx(CMD_MSG, 52, 25, "           Groups: %1$ld\n", static_cast<long>(text_count(r.groups)));
    name_lines(r.groups, LIST_GROUPS);
    // Counts all bound steps of the reservation, whereas the Job Steps of the block above are
    // limited to the shown occurrence.
    dprintfx(CMD_MSG, 52, 27, "        Job Steps: %1$ld\n", static_cast<long>(text_count(r.steps)));
    if (r.step_oids != nullptr)
        for (int i = 0; r.steps != nullptr && r.steps[i] != nullptr; ++i)
            dprintfx(CMD_MSG, 52, 28, "                   %1$s\n", short_step_name(r.steps[i]).chars());
}

// Three sources feed the block: `r` gives what belongs to the whole reservation (owner, group,
// creation), `o` what the occurrence has, and `w` the id, start, state and hosts after the
// selection. Taking the start from `o` would show the wrong time whenever walk has picked another
// occurrence.
void long_block(Reservation *lib, const ResFields &r, const ResFields &o, const Shown &w) {
    const string id = s_option ? trunc_reservation_id(w.id, w.id.length()) : w.id;
    dprintfx(CMD_MSG, 52, 11, "=============== Reservation %1$s ===============\n", id.chars());
    dprintfx(CMD_MSG, 52, 12, "               ID: %1$s\n", id.chars());
    dprintfx(CMD_MSG, 52, 13, "    Creation Time: %1$s\n", when(r.created).chars());
    dprintfx(CMD_MSG, 52, 14, "            Owner: %1$s\n", r.owner);
    dprintfx(CMD_MSG, 52, 15, "            Group: %1$s\n", r.group);
    dprintfx(CMD_MSG, 52, 16, "       Start Time: %1$s\n", when(w.start).chars());
    dprintfx(CMD_MSG, 52, 17, "         Duration: %1$ld minutes\n", static_cast<long>(o.duration));
    // Minutes are turned into seconds: a duration of 90 ends 5400 seconds after the start.
    dprintfx(CMD_MSG, 52, 18, "Expected End Time: %1$s\n",
             when(w.start + static_cast<time_t>(o.duration) * 60).chars());
    dprintfx(CMD_MSG, 52, 19, "           SHARED: %1$s\n", yes_no(o.shared));
    dprintfx(CMD_MSG, 52, 20, "   REMOVE_ON_IDLE: %1$s\n", yes_no(o.remove_on_idle));
    // The firm bit is tested first and wins if both are set; with neither, firm is shown as the
    // default.
    dprintfx(CMD_MSG, 52, 54, "   Binding Method: %1$s\n",
             (r.binding & Reservation::MODE_FIRM)   ? "firm"
             : (r.binding & Reservation::MODE_SOFT) ? "soft"
                                                    : "firm (by default)");
    dprintfx(CMD_MSG, 52, 21, "           Status: %1$s\n", reservation_state_string(w.state));
    dprintfx(CMD_MSG, 52, 22, "      Modified By: %1$s\n", o.modified_by);
    dprintfx(CMD_MSG, 52, 23, "Modification Time: %1$s\n", when(o.modified).chars());
    dprintfx(CMD_MSG, 52, 24, "            Users: %1$ld\n", static_cast<long>(text_count(o.users)));
    name_lines(o.users, LIST_USERS);
    dprintfx(CMD_MSG, 52, 25, "           Groups: %1$ld\n", static_cast<long>(text_count(o.groups)));
    name_lines(o.groups, LIST_GROUPS);
    dprintfx(CMD_MSG, 52, 26, "            Nodes: %1$ld\n", static_cast<long>(w.hosts.size()));
    name_lines(w.hosts, LIST_HOSTS);
    const std::vector<string> steps = shown_steps(r, lib->isRecurring(), w.oid);
    dprintfx(CMD_MSG, 52, 27, "        Job Steps: %1$ld\n", static_cast<long>(steps.size()));
    name_lines(steps, LIST_STEPS);
    if (vq_machine) {
        dprintfx(CMD_MSG, 52, 32, "       VQ C-nodes: %1$ld\n", static_cast<long>(o.cnodes));
        dprintfx(CMD_MSG, 52, 33, "    VQ Connection: %1$s\n", connection_text(o.connection));
        // A shape is shown only along with C-nodes; otherwise the line stays, with an empty value.
        dprintfx(CMD_MSG, 52, 34, "         VQ Shape: %1$s\n",
                 o.cnodes != 0 ? shape_text(o.shape).chars() : "");
        dprintfx(CMD_MSG, 52, 35, "           VQ BPs: %1$1d\n", text_count(o.bps));
        name_lines(o.bps, LIST_BPS);
        dprintfx(CMD_MSG, 52, 44, "     VQ Partition: %1$s\n", o.partition != nullptr ? o.partition : "");
    }
    if (w.future) future_part(lib, r, w);
}

void raw_text(const char *text) { dprintfx(CMD_MSG, 14, 419, "%1$s", text); }
void raw_number(long n) { dprintfx(CMD_MSG, 14, 644, "%1$ld", n); }
void raw_bang() { dprintfx(CMD_MSG, 14, 645, "!"); }

// Writes the count, "!" and the names with commas between them: two names a and b give "2!a,b", an
// empty list "0!".
void raw_list(const std::vector<string> &names, int kind) {
    raw_number(static_cast<long>(names.size()));
    raw_bang();
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) dprintfx(CMD_MSG, 1, 120, ",");
        raw_text(name_of(names[i].chars(), kind).chars());
    }
}

// A reader finds the fields by position, so each separator is written even where the value is
// empty, and a new field in the middle would shift all that follow. The VQ fields come last and
// are absent on other machines.
void raw_line(Reservation *lib, const ResFields &r, const ResFields &o, const Shown &w) {
    raw_text(w.id.chars());
    raw_bang();
    raw_text(when(r.created).chars());
    raw_bang();
    raw_text(r.owner);
    raw_bang();
    raw_text(r.group);
    raw_bang();
    raw_text(when(w.start).chars());
    raw_bang();
    raw_number(r.duration);
    raw_bang();
    raw_text(when(w.start + static_cast<time_t>(o.duration) * 60).chars());
    raw_bang();
    raw_text(yes_no(o.remove_on_idle));
    raw_bang();
    raw_text(yes_no(r.shared));
    raw_bang();
    raw_text(reservation_state_string(w.state));
    raw_bang();
    raw_text(o.modified_by);
    raw_bang();
    raw_text(when(o.modified).chars());
    raw_bang();
    raw_list(texts_of(o.users), LIST_USERS);
    raw_bang();
    raw_list(texts_of(o.groups), LIST_GROUPS);
    raw_bang();
    raw_list(w.hosts, LIST_HOSTS);
    raw_bang();
    raw_list(shown_steps(r, lib->isRecurring(), w.oid), LIST_STEPS);
    if (vq_machine) {
        raw_bang();
        raw_number(o.cnodes);
        raw_bang();
        raw_text(connection_text(o.connection));
        raw_bang();
        if (o.cnodes > 0) raw_text(shape_text(o.shape).chars());
        raw_bang();
        raw_list(texts_of(o.bps), LIST_BPS);
        raw_bang();
        raw_text(o.partition != nullptr ? o.partition : "");
    }
    dprintfx(CMD_PLAIN, "\n");
}

// The hosts an occurrence starting at `start` holds: its own list when the
// reservation keeps one for that start, else `fallback`.
std::vector<string> hosts_at(Reservation *lib, time_t start, char **fallback) {
    // An index below zero, one past the list or an empty slot all lead to the fallback. The lookup
    // is by start time, so callers must pass the start that is actually shown.
    const int k = lib->setupIndex(start);
    if (k >= 0 && static_cast<size_t>(k) < lib->_setup_machines.size() &&
        lib->_setup_machines[k] != nullptr) {
        std::vector<string> v;
        const Vector<string> &names = *lib->_setup_machines[k];
        for (int i = 0; i < names.size(); ++i) v.push_back(names[i]);
        return v;
    }
    return texts_of(fallback);
}

// Both printers share this signature, which lets walk do the selection once for either listing.
typedef void (*Printer_t)(Reservation *, const ResFields &, const ResFields &, const Shown &);

// Draws objects until the source ends or all -R requests are served, and answers how many blocks
// or lines were printed, which can exceed the number of reservations.
int walk(const ObjectSource &next, Printer_t print) {
    display_record_number = 0;
    // CalculateOid takes a null pointer for an option that was not given, so the zero in the
    // variable is not mistaken for a time.
    const time_t *begin = b_option ? &begin_time_int : nullptr;
    const time_t *end = e_option ? &end_time_int : nullptr;
    for (void *o = next(); o != nullptr && more_wanted(); o = next()) {
        Reservation *lib = library_record(o);
        void *shown = shown_object(o);
        ResFields r, s;
        if (lib == nullptr || !r.readLong(o) || !s.readLong(shown)) continue;
        const bool recurring = lib->isRecurring();
        // Recurring reservations pass here, because their window is applied to the occurrences by
        // CalculateOid below.
        if (!recurring && outside_window(r, s, false)) continue;
        const int current = current_oid_of(o);
        for (int oid : take_requests(r.id)) {
            // Starts from the shown occurrence for each request anew, so one request's changes do
            // not carry over to the next.
            Shown w;
            w.id = string(s.id);
            w.start = s.start;
            w.state = s.state;
            w.oid = recurring ? current : -1;
            // With -b or -e the named number is not used and the window picks the occurrence
            // instead.
            if (recurring && oid >= 0 && !b_option && !e_option) {
                // One occurrence named with -R: no future occurrences.
                if (oid == current) {
                    w.hosts = hosts_at(lib, w.start, s.hosts);
                    print(lib, r, s, w);
                    ++display_record_number;
                    continue;
                }
                const time_t at = lib->_schedule.timeAtIndex(oid);
                if (at < 0 || (r.expiration >= 0 && at > r.expiration)) continue;
                w.id = occurrence_id(r.id, oid);
                w.start = at;
                w.oid = oid;
                w.state = r.state;
                w.hosts = hosts_at(lib, at, r.hosts);
                // The reservation is passed twice: the fields in `s` describe the current
                // occurrence and would be wrong for this one.
                print(lib, r, r, w);
                ++display_record_number;
                continue;
            }
            if (recurring) {
                int first, last;
                // A window without any occurrence drops the reservation from the listing, and it
                // is not counted.
                if (CalculateOid(lib, begin, end, &first, &last, now_time()) != 0 || first < 0) continue;
                // With a begin time the first occurrence in the window becomes the shown one, so
                // id, start, number and state change together. Without it the current occurrence
                // stays shown, and only the list of future ones starts at `first`.
                if (b_option) {
                    w.id = occurrence_id(r.id, first);
                    const time_t at = lib->_schedule.timeAtIndex(first);
                    if (at >= 0) w.start = at;
                    w.oid = first;
                    // The state in `s` holds for the current occurrence; an earlier, later or
                    // cancelled one gets its own.
                    w.state = OccurrenceState(lib, first, current, s.state);
                }
                w.future = true;
                w.first = first;
                w.last = last;
            }
            // Has to come after the start is settled, since the hosts are looked up by it.
            w.hosts = recurring ? hosts_at(lib, w.start, s.hosts) : texts_of(s.hosts);
            print(lib, r, s, w);
            ++display_record_number;
        }
    }
    return display_record_number;
}

}  // namespace

// The source is used up by the call: a second listing needs a new one, and any -R requests already
// served are gone from the list.
int DisplayLongListing(const ObjectSource &next) { return walk(next, long_block); }

int DisplayRawListing(const ObjectSource &next) { return walk(next, raw_line); }

}  // namespace cvqres
