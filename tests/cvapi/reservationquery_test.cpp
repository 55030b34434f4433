// What the library gives the reservation query command: ids completed
// with their occurrence apart and cut for a column, a reservation decoded
// from the query's wire form with its first occurrence, and the values of
// cv_get_data's reservation codes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cvapi/api/CvQueryFunctions.h"
#include "cvapi/api/CvQueryReservations.h"
#include "cvapi/api/CvReservation.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

// Ids that begin with a number take their host from CV_MACHINE_NAME, so the variable is set before
// the table runs and removed after it. `12.r.007` becomes `here.12.r` with occurrence 7; an id
// without a reservation number, such as `node1.r`, gives an empty text and -1.
TEST(ReservationQueryIds, CompletionWithTheOccurrenceApartAndCutsForAColumn) {
    setenv("CV_MACHINE_NAME", "here", 1);
    struct Full {
        const char *id, *full;
        int occurrence;
    } fulls[] = {
        {"12", "here.12.r", -1},
        {"node1.12.r", "node1.12.r", -1},
        {"node1.12.r.3", "node1.12.r", 3},
        {"12.r.007", "here.12.r", 7},
        {"node1.r", "", -1},
        {"", "", -1},
    };
    for (const Full &c : fulls) {
        SCOPED_TRACE(c.id);
        // No row expects -5, so a call that left the occurrence unwritten would fail on each row,
        // the malformed ids included.
        int occurrence = -5;
        EXPECT_STREQ(formFullRid(c.id, occurrence).chars(), c.full);
        EXPECT_EQ(occurrence, c.occurrence);
    }
    unsetenv("CV_MACHINE_NAME");

    // The host gives way first and the number stays whole. Dotted parts of the host go from the
    // right until the id fits: `192.168.100.200.12345.r` has 23 characters and loses one part to
    // reach 19 of 20. If the first part alone is still too long, its end is cut, as in
    // `abcdefghijklmnopq.1234.r` with exactly 24. The last row has room for the nine digits alone.
    struct Cut {
        const char *id;
        int max;
        const char *shown;
    } cuts[] = {
        {"node1.example.com.12.r", 24, "node1.example.com.12.r"},
        {"node1.example.com.12.r", 0, "node1.example.com.12.r"},
        {"verylonghostname.example.com.123.r", 24, "verylonghostname.123.r"},
        {"verylonghostname.example.com.123.r.7", 24, "verylonghostname.123.r.7"},
        {"averyveryverylonghostname12.example.com.4.r", 24, "averyveryverylonghos.4.r"},
        {"abcdefghijklmnopqrstuvw.1234.r", 24, "abcdefghijklmnopq.1234.r"},
        {"192.168.100.200.12345.r", 20, "192.168.100.12345.r"},
        {"h.123456789.r.123456789", 10, "123456789"},
    };
    for (const Cut &c : cuts) {
        SCOPED_TRACE(c.id);
        const string shown = trunc_reservation_id(string(c.id), c.max);
        EXPECT_STREQ(shown.chars(), c.shown);
        // A maximum of 0 means no limit, so the length is compared only for a positive one.
        if (c.max > 0) {
            EXPECT_LE(shown.length(), c.max);
        }
    }
}

// Installed as Reservation::_allocFcn while decoding, so that the decoded object is a
// CvQueryReservation and offers firstOccurrence().
Reservation *alloc_query_reservation() { return new CvQueryReservation(); }

// `r` as the query command decodes it from the negotiator's answer.
CvQueryReservation *through_the_wire(CvQueryReservation &r) {
    CvMemStream ms;
    ms.encode();
    ms.set_route_flag(0x3800007f);
    Element *e = &r;
    EXPECT_TRUE(Element::route_encode(ms, e));
    ms.decode();
    // The hook is shared by the whole process, so the former one is put back for later tests. The
    // checks here are EXPECT, which do not return early, so the restore is reached after a failed
    // decode too.
    Reservation::AllocFcn before = Reservation::_allocFcn;
    Reservation::_allocFcn = alloc_query_reservation;
    Element *d = nullptr;
    EXPECT_TRUE(Element::route_decode(ms, d));
    Reservation::_allocFcn = before;
    // Gives null when nothing was decoded or the object is of another type; callers check this
    // first. The object is the caller's, to be given to Element::free_decoded.
    return dynamic_cast<CvQueryReservation *>(d);
}

// Takes over a list that ends with a null pointer: each string and then the array are freed, so
// `list` must not be used afterwards. A null list gives an empty vector.
std::vector<std::string> texts(char **list) {
    std::vector<std::string> v;
    for (char **p = list; p && *p; ++p) {
        v.push_back(*p);
        free(*p);
    }
    free(list);
    return v;
}

TEST(ReservationQueryObjects, ARecurringReservationCarriesItsFirstOccurrenceAndItsCodes) {
    // With the zone pinned, 08:00 is the same moment on any host, and `monday` agrees with the
    // hour in the schedule below.
    setenv("TZ", "UTC", 1);
    tzset();
    const time_t monday = 1799049600;  // Mon Jan 4 08:00 2027 UTC
    CvQueryReservation r;
    r._id = "node1.4.r";
    r._owner = "alice";
    r._group = "staff";
    r._start_time = monday;
    r._duration = 3600;
    r._flags = Reservation::MODE_SHARED | Reservation::MODE_SOFT;
    r._state = Reservation::ACTIVE;
    r._recurring = true;
    // Mondays and Wednesdays at 08:00. Two days after `monday` is therefore a Wednesday of the
    // series, the start used for the current occurrence below.
    r._schedule.initialize("0 8 * * 1,3", monday);
    r._expiration = monday + 30 * 86400;
    r._machine_names.insert(string("node1"));
    r._users.insert(string("bob"));
    r._groups.insert(string("staff"));
    r._cancelled_ids.insert(3);
    r._cancelled_ids.insert(5);
    r.insert_bound_step(string("node1.5.0"), 1);
    r.insert_bound_step(string("node1.6.0"), -1);
    Vector<string> own(0, 5);
    own.insert(string("node2"));
    // The time equals _current_start, and the occurrence then reports node2 while the series keeps
    // node1.
    r.addSetupResources(monday + 2 * 86400, &own, string());
    r._current_oid = 1;
    r._current_state = Reservation::SETUP;
    r._current_start = monday + 2 * 86400;

    CvQueryReservation *d = through_the_wire(r);
    ASSERT_NE(d, nullptr);
    Reservation *o = d->firstOccurrence();
    ASSERT_NE(o, nullptr);
    // Later checks use `o` along with `d`, and only `d` is freed at the end: the occurrence
    // belongs to the reservation.
    EXPECT_EQ(o, d->firstOccurrence()) << "one object, kept";

    char *text = nullptr;
    // Texts and arrays handed out by cv_get_data are the caller's to free; plain numbers and times
    // are written into the caller's variable.
    ASSERT_EQ(cv_get_data(o, CV_DATA_RES_ID, &text), 0);
    EXPECT_STREQ(text, "node1.4.r.1");
    free(text);
    int n = -1;
    ASSERT_EQ(cv_get_data(o, CV_DATA_RES_STATUS, &n), 0);
    EXPECT_EQ(n, Reservation::SETUP);
    ASSERT_EQ(cv_get_data(d, CV_DATA_RES_STATUS, &n), 0);
    EXPECT_EQ(n, Reservation::ACTIVE);
    time_t t = 0;
    ASSERT_EQ(cv_get_data(o, CV_DATA_RES_START_TIME, &t), 0);
    EXPECT_EQ(t, monday + 2 * 86400);
    char **list = nullptr;
    ASSERT_EQ(cv_get_data(o, CV_DATA_RES_HOSTS, &list), 0);
    EXPECT_EQ(texts(list), std::vector<std::string>{"node2"}) << "the occurrence's own machines";
    ASSERT_EQ(cv_get_data(d, CV_DATA_RES_HOSTS, &list), 0);
    EXPECT_EQ(texts(list), std::vector<std::string>{"node1"});

    // The duration is kept in seconds and reported in minutes, 3600 as 60. Of the two mode flags
    // set above, the shared one has its own code and the binding code yields only MODE_SOFT.
    struct IntCode {
        int code, want;
    } ints[] = {
        {CV_DATA_RES_DURATION, 60},      {CV_DATA_RES_SHARED, 1},
        {CV_DATA_RES_REMOVE_ON_IDLE, 0}, {CV_DATA_RES_CANCELLED_COUNT, 2},
        {CV_DATA_RES_TYPE, 1},           {CV_DATA_RES_BINDING, Reservation::MODE_SOFT},
        {CV_DATA_RES_VQ_CNODES, 0},      {CV_DATA_RES_VQ_CONNECTION, 2},
    };
    for (const IntCode &c : ints) {
        SCOPED_TRACE(c.code);
        int v = -7;
        ASSERT_EQ(cv_get_data(d, c.code, &v), 0);
        EXPECT_EQ(v, c.want);
    }
    ASSERT_EQ(cv_get_data(d, CV_DATA_RES_EXPIRATION, &t), 0);
    EXPECT_EQ(t, monday + 30 * 86400);
    ASSERT_EQ(cv_get_data(d, CV_DATA_RES_RECURRENCE, &text), 0);
    EXPECT_STREQ(text, "0 8 * * 1,3");
    free(text);
    ASSERT_EQ(cv_get_data(d, CV_DATA_RES_GROUPS, &list), 0);
    EXPECT_EQ(texts(list), std::vector<std::string>{"staff"});
    int *ids = nullptr;
    ASSERT_EQ(cv_get_data(d, CV_DATA_RES_CANCELLED_IDS, &ids), 0);
    EXPECT_EQ(ids[0], 3);
    EXPECT_EQ(ids[1], 5);
    free(ids);
    ASSERT_EQ(cv_get_data(d, CV_DATA_RES_STEP_OCCURRENCES, &ids), 0);
    // Two steps are bound, yet three numbers are read: 1 and -1 for the steps, then a further -1.
    // A reader cannot take the first -1 for the end.
    EXPECT_EQ(std::vector<int>(ids, ids + 3), (std::vector<int>{1, -1, -1}));
    free(ids);
    // The shape is written into the caller's array, so there is nothing to free; the nines show
    // that it was really filled.
    int shape[3] = {9, 9, 9};
    ASSERT_EQ(cv_get_data(d, CV_DATA_RES_VQ_SHAPE, shape), 0);
    EXPECT_EQ(shape[0] + shape[1] + shape[2], 0);

    EXPECT_EQ(cv_get_data(d, 3826, &n), -1) << "a code the reservation does not hold";
    EXPECT_EQ(cv_get_data(d, CV_DATA_RES_ID, nullptr), -1);
    Element::free_decoded(d);
}

TEST(ReservationQueryObjects, AOneTimeReservationHasNoFirstOccurrenceNorStepOccurrences) {
    CvQueryReservation r;
    r._id = "node1.5.r";
    r.insert_bound_step(string("node1.5.0"), -1);
    CvQueryReservation *d = through_the_wire(r);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->firstOccurrence(), nullptr);
    int *ids = nullptr;
    // For a one-time reservation this code fails and gives no array, while the job occurrences
    // below are still answered, with -1 for the bound step.
    EXPECT_EQ(cv_get_data(d, CV_DATA_RES_STEP_OCCURRENCES, &ids), -1);
    ASSERT_EQ(cv_get_data(d, CV_DATA_RES_JOB_OCCURRENCES, &ids), 0);
    EXPECT_EQ(ids[0], -1);
    free(ids);
    time_t t = 0;
    ASSERT_EQ(cv_get_data(d, CV_DATA_RES_EXPIRATION, &t), 0);
    EXPECT_EQ(t, -1);
    char *text = nullptr;
    ASSERT_EQ(cv_get_data(d, CV_DATA_RES_RECURRENCE, &text), 0);
    // No recurrence is an empty text, not a null pointer, and it is still freed.
    EXPECT_STREQ(text, "");
    free(text);
    Element::free_decoded(d);
}

}  // namespace
