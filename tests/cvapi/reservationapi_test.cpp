// The library's reservation routines that need no daemon: the classes of
// reservation ids and their completion, the occurrence part of an id, the
// time words of the commands, the filter selection of a reservation, the
// names of the return codes, and the bind request's refusals before
// anything is sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>

#include "cvapi/api/CvCommands.h"
#include "cvapi/api/CvReservation.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/Reservation.h"

namespace {

TEST(ReservationIds, ClassesAndCompletion) {
    // Ids without a host are completed with this name, so it has to be set before formFullRid is
    // called: "12" becomes "here.12.r".
    setenv("CV_MACHINE_NAME", "here", 1);
    struct Case {
        const char *id;
        int type;
        const char *full;  // "" when not valid
    } cases[] = {
        {"12", RESERVATION_ID_NUMBER, "here.12.r"},
        {"node1.12", RESERVATION_ID_HOST, "node1.12.r"},
        {"node1.example.com.12", RESERVATION_ID_HOST, "node1.example.com.12.r"},
        {"12.r", RESERVATION_ID_FULL, "here.12.r"},
        {"node1.12.r", RESERVATION_ID_FULL, "node1.12.r"},
        {"node1.12.r.3", RESERVATION_ID_OCCURRENCE, "node1.12.r.3"},
        {"12.r.0", RESERVATION_ID_OCCURRENCE, "here.12.r.0"},
        {"", RESERVATION_ID_NOT_VALID, ""},
        {"r1", RESERVATION_ID_NOT_VALID, ""},
        {"node1.r", RESERVATION_ID_NOT_VALID, ""},
        {"node1..12", RESERVATION_ID_NOT_VALID, ""},
        {"node1.12.", RESERVATION_ID_NOT_VALID, ""},
        {".12", RESERVATION_ID_NOT_VALID, ""},
        {"node1.0.r", RESERVATION_ID_NOT_VALID, ""},
        {"node1.99999999999.r", RESERVATION_ID_NOT_VALID, ""},
        {"node1.12.r.x", RESERVATION_ID_NOT_VALID, ""},
        {"node1.12.q", RESERVATION_ID_NOT_VALID, ""},
    };
    // The class describes the text as given, not the completed form: "12", "node1.12" and "12.r"
    // differ in class but all complete to an id ending in ".12.r". An occurrence number is kept at
    // the end. The reservation number must be above zero and not too large, while occurrence 0 is
    // allowed. An id that is not valid completes to an empty text.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(parseReservationIdType(c.id), c.type);
        EXPECT_STREQ(formFullRid(c.id).chars(), c.full);
    }
    EXPECT_EQ(parseReservationIdType(nullptr), RESERVATION_ID_NOT_VALID);
    unsetenv("CV_MACHINE_NAME");
}

TEST(ReservationIds, OccurrenceCutFromBothForms) {
    struct Case {
        const char *id;
        const char *base;
        int occurrence;
    } cases[] = {
        {"node1.12.r.3", "node1.12.r", 3},
        {"node1.example.com.12.r.0", "node1.example.com.12.r", 0},
        {"12.r.7", "12.r", 7},
        {"node1.12.r", "node1.12.r", -1},
        {"node1.12", "node1.12", -1},
        {"node1.12.r.", "node1.12.r.", -1},
        {"node1.12.r.3x", "node1.12.r.3x", -1},
        {"node1.12.q.3", "node1.12.q.3", -1},
        {"r.3", "r.3", -1},
        {"node1.12.r.1234567890", "node1.12.r.1234567890", -1},  // no int
        {"", "", -1},
    };
    // The id is split only when a complete occurrence part follows "number.r". In all other cases
    // the text comes back whole with occurrence -1, including forms that are close, such as a
    // trailing dot or "3x". Nothing is reported as an error.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        // 99 is no expected answer in this table, so the check also proves that the routine writes
        // occ when there is no occurrence. It is set again before the second call for the same
        // reason.
        int occ = 99;
        EXPECT_STREQ(cut_occurrence_id(string(c.id), occ).chars(), c.base);
        EXPECT_EQ(occ, c.occurrence);
        occ = 99;
        // The same id goes through the overload taking a C string, which has to agree with the one
        // taking a string object.
        EXPECT_STREQ(cut_occurrence_id(c.id, occ).chars(), c.base);
        EXPECT_EQ(occ, c.occurrence);
    }
    int occ = 99;
    // The cast selects the C string overload, as a bare nullptr does not say which one is meant.
    // Null behaves like an empty id.
    EXPECT_STREQ(cut_occurrence_id(static_cast<const char *>(nullptr), occ).chars(), "");
    EXPECT_EQ(occ, -1);
}

class CommandTimes : public ::testing::Test {
  protected:
    // With the zone set to UTC, the local times that the commands read equal what utc() computes,
    // so no row depends on the zone of the machine or its daylight saving changes. The old value
    // is copied before setenv replaces it.
    void SetUp() override {
        const char *tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_) old_tz_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // gtest calls this even after a failed assertion in the test body, so the zone does not leak
    // into later tests.
    void TearDown() override {
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // timegm reads the fields as UTC whatever TZ says. A tm counts years from 1900 and months from
    // 0, so December 2027 is stored as 127 and 11.
    static int64_t utc(int y, int mon, int d, int h, int m) {
        struct tm t = {};
        t.tm_year = y - 1900;
        t.tm_mon = mon - 1;
        t.tm_mday = d;
        t.tm_hour = h;
        t.tm_min = m;
        return static_cast<int64_t>(timegm(&t));
    }
    // Returns its findings as text and asserts nothing itself, which lets the caller drop a result
    // that was spoiled by a change of day.
    std::string check_times();
    static int yday() {
        const time_t now = time(nullptr);
        struct tm t;
        gmtime_r(&now, &t);
        return t.tm_yday;
    }
    bool had_tz_ = false;
    std::string old_tz_;
};

TEST_F(CommandTimes, StrictFormAndCalendar) {
    // Times without a date are today's: the table is made again when the
    // day changed while it was checked.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The day is read before and after the table is checked. If midnight passed in between,
        // the row "13:45" may have been computed for one day and parsed on the next, so that
        // result is discarded and the table is run once more.
        const int day = yday();
        std::string wrong = check_times();
        if (yday() == day) {
            EXPECT_EQ(wrong, "");
            break;
        }
    }
    EXPECT_EQ(cvt_dateTime_to_utc(nullptr, "cvrmres"), -1);
}

// The texts of the table whose time is not the expected one.
std::string CommandTimes::check_times() {
    // The current date completes the rows that leave something out: "06/15 08:00" takes this year,
    // and "13:45" takes the whole of today's date. gmtime_r gives the right day because the
    // fixture has set the zone to UTC.
    const time_t now = time(nullptr);
    struct tm today;
    gmtime_r(&now, &today);
    const int year = today.tm_year + 1900;
    struct Case {
        const char *text;
        int64_t expected;  // -1: refused
    } cases[] = {
        {"12/25/2027 10:30", utc(2027, 12, 25, 10, 30)},
        {"12/25/27 10:30", utc(2027, 12, 25, 10, 30)},
        {"1/2/2030 7:05", utc(2030, 1, 2, 7, 5)},
        {"  02/29/2028   00:00 ", utc(2028, 2, 29, 0, 0)},
        {"12/31/2099 23:59", utc(2099, 12, 31, 23, 59)},
        {"06/15 08:00", utc(year, 6, 15, 8, 0)},
        {"13:45", utc(year, today.tm_mon + 1, today.tm_mday, 13, 45)},
        // Out of the calendar: refused, never rolled over.
        {"13/01/2027 10:00", -1},
        {"00/10/2027 10:00", -1},
        {"02/30/2027 10:00", -1},
        {"02/29/2027 10:00", -1},
        {"04/31/2027 10:00", -1},
        {"12/00/2027 10:00", -1},
        {"24:00", -1},
        {"12/25/2027 10:60", -1},
        // Not of the form.
        {"10:5", -1},
        {"123:00", -1},
        {"10:005", -1},
        {":30", -1},
        {"1030", -1},
        {"12/25/202 10:30", -1},
        {"123/25/2027 10:30", -1},
        {"12/25/2027/ 10:30", -1},
        {"10:30 12/25/2027", -1},
        {"12/25/2027", -1},
        {"12/25/2027 10:30 x", -1},
        {"-1:30", -1},
        {"+12/25/2027 10:30", -1},
        {"", -1},
    };
    std::string wrong;
    // Refused rows expect a literal -1 and do not go through utc(), since timegm would turn
    // 02/30/2027 into the 2nd of March. Wrong texts are collected in brackets, so an empty result
    // means that the whole table holds.
    for (const Case &c : cases)
        if (cvt_dateTime_to_utc(c.text, "cvrmres") != c.expected) wrong += std::string("[") + c.text + "] ";
    return wrong;
}

// Reservation records as the filters see them.
Reservation *reservation_of(const char *owner, const char *group,
                            std::initializer_list<const char *> machines, int64_t start, int duration,
                            bool recurring) {
    // The caller owns the record. The set-up time is fixed at 60 seconds, so a reservation
    // starting at 10000 is occupied from 9940 on, which the window rows below rely on.
    Reservation *r = new Reservation();
    r->_owner = owner;
    r->_group = group;
    for (const char *m : machines) r->_machine_names.insert(string(m));
    r->_start_time = start;
    r->_setup_time = 60;
    r->_duration = duration;
    r->_recurring = recurring;
    return r;
}

// An empty list stands for a filter that was not given, and that is how the selection test uses
// it.
Vector<string> list_of(std::initializer_list<const char *> names) {
    Vector<string> v(0, 5);
    for (const char *n : names) v.insert(string(n));
    return v;
}

TEST(ReservationSelection, FiltersAndTimeWindow) {
    // One-time: 10000 to 11800, its set-up from 9940; recurring: the same
    // first times.
    std::unique_ptr<Reservation> once(reservation_of("ann", "physics", {"m1", "m2"}, 10000, 1800, false));
    // Has the same times as the first record, so any difference in how the two respond to a window
    // comes from the recurring flag alone.
    std::unique_ptr<Reservation> often(reservation_of("bob", "chem", {"m3"}, 10000, 1800, true));
    const Vector<string> none = list_of({});
    struct Case {
        const char *what;
        Vector<string> users, groups, hosts, bps;
        int64_t begin, end;
        bool once_selected, often_selected;
    } cases[] = {
        {"no list", none, none, none, none, 0, 0, true, true},
        {"owner", list_of({"x", "ann"}), none, none, none, 0, 0, true, false},
        {"group", none, list_of({"chem"}), none, none, 0, 0, false, true},
        {"owner and group must both match", list_of({"ann"}), list_of({"chem"}), none, none, 0, 0, false,
         false},
        {"any machine", none, none, list_of({"m2", "m9"}), none, 0, 0, true, false},
        {"no machine", none, none, list_of({"m9"}), none, 0, 0, false, false},
        {"all machines", none, none, list_of({"all"}), none, 0, 0, true, true},
        {"all is a word only alone", none, none, list_of({"all", "m9"}), none, 0, 0, false, false},
        {"base partitions: none held", none, none, none, list_of({"all"}), 0, 0, false, false},
        // A window alone: one-time reservations only when they meet it.
        {"window over the period", none, none, none, none, 10500, 10600, true, true},
        {"window after the end", none, none, none, none, 11800, 20000, false, true},
        {"window before the set-up", none, none, none, none, 100, 9940, false, true},
        {"window ending in the set-up", none, none, none, none, 100, 9941, true, true},
        {"begin only, before the end", none, none, none, none, 11799, 0, true, true},
        {"begin only, at the end", none, none, none, none, 11800, 0, false, true},
        {"end only, after the set-up", none, none, none, none, 0, 9941, true, true},
        // With a filter the window leaves one-time reservations whole.
        {"owner and a window after it", list_of({"ann"}), none, none, none, 20000, 30000, true, false},
    };
    // Names within one list are alternatives, while different lists must all match. The one-time
    // period runs from 9940 up to but not including 11800: a window ending at 9940 misses it and
    // one ending at 9941 meets it, just as a window beginning at 11799 meets it and one beginning
    // at 11800 does not. A zero leaves that side of the window open. The recurring record is
    // selected by every window in the table.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(once->selectReservation(c.users, c.groups, c.hosts, c.bps, c.begin, c.end),
                  c.once_selected);
        EXPECT_EQ(often->selectReservation(c.users, c.groups, c.hosts, c.bps, c.begin, c.end),
                  c.often_selected);
        // The form without window arguments has to give the same answer as a window of 0 and 0, so
        // it is compared only for the rows that have no window.
        if (c.begin <= 0 && c.end <= 0) {
            EXPECT_EQ(once->selectReservation(c.users, c.groups, c.hosts, c.bps), c.once_selected);
            EXPECT_EQ(often->selectReservation(c.users, c.groups, c.hosts, c.bps), c.often_selected);
        }
    }
}

TEST(ReservationReturnCodes, NamesOfTheOneTable) {
    struct Case {
        int code;
        const char *name;
    } cases[] = {
        {0, "RESERVATION_OK"},
        {-2, "RESERVATION_TOO_CLOSE"},
        {-5, "RESERVATION_API_NO_REPLY"},
        {-17, "RESERVATION_NOT_EXIST"},
        {-18, "RESERVATION_REQUEST_DATA_NOT_VALID"},
        {-39, "RESERVATION_OCCURRENCE_OVERLAP"},
        {-41, "RESERVATION_SCALE_ACROSS_STEP"},
        {-22, "RESERVATION_ERROR"},
        {7, "RESERVATION_ERROR"},
    };
    // A code without a name of its own, such as the positive 7, gives the general
    // RESERVATION_ERROR and never a null pointer, so callers can print the result directly.
    for (const Case &c : cases) EXPECT_STREQ(reservation_rc(c.code), c.name) << c.code;
}

// Refusals of the library itself: nothing is sent, -18 with a message.
TEST(ReservationBind, RefusedBeforeSending) {
    // The ids are arrays and not literals because the request holds pointers to modifiable
    // characters. The lists of steps end with a null pointer, so none is a list that is present
    // but has no entries.
    char step[] = "node1.5.0";
    char bad_step[] = "node1..5";
    char *steps[] = {step, nullptr};
    char *bad_steps[] = {bad_step, nullptr};
    char *none[] = {nullptr};
    char good_id[] = "node1.12.r";
    char bad_id[] = "node1.r";
    struct Case {
        const char *what;
        CV_BIND_PARMS request;
        const char *message;
    } cases[] = {
        {"no steps", {none, good_id, 0, 0}, "no job step named"},
        {"a step id that is not one", {bad_steps, good_id, 0, 0}, "2512-232"},
        {"a reservation id that is not one", {steps, bad_id, 0, 0}, "2512-885"},
        {"no reservation id to bind to", {steps, nullptr, 0, 0}, "2512-885"},
        {"a binding method that is not one", {steps, good_id, 0, 2}, "binding method"},
    };
    // The case is taken by plain reference, unlike in the other tables, so that cv_bind receives a
    // pointer to a request that is not const. Each row has one thing wrong, and the message has to
    // name that one.
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as null so that the ASSERT below can tell whether the call supplied an error. The
        // object then belongs to the caller, who deletes it.
        CvError *err = nullptr;
        EXPECT_EQ(cv_bind(CV_API_VERSION, &err, &c.request), RESERVATION_REQUEST_DATA_NOT_VALID);
        ASSERT_NE(err, nullptr);
        // Only a part of the message is looked for, its number or a few words, so the rest of the
        // wording can change without breaking the test.
        EXPECT_NE(std::string(err->text().chars()).find(c.message), std::string::npos) << err->text().chars();
        delete err;
    }
    // An unknown version is refused with the same code as bad data. The test does not require an
    // error object here, and delete accepts a null pointer.
    CvError *err = nullptr;
    EXPECT_EQ(cv_bind(CV_API_VERSION + 1, &err, &cases[0].request), RESERVATION_REQUEST_DATA_NOT_VALID);
    delete err;
}

// The remove request's refusals before anything is sent: -18 with the
// message naming what is wrong.
TEST(ReservationRemove, RefusedBeforeSending) {
    // The arrays are modifiable for the same reason as in the bind test, and each list of ids ends
    // with a null pointer.
    char bad_id[] = "node1..12";
    char good_id[] = "node1.12.r";
    char all[] = "all";
    char bad_time[] = "02/30/2030 10:00";
    char good_time[] = "02/28/2030 10:00";
    char *bad_ids[] = {bad_id, nullptr};
    // "all" is a keyword only when it stands alone. Followed by another entry, the list is checked
    // id by id and refused.
    char *all_then_bad[] = {all, bad_id, nullptr};
    char *good_ids[] = {good_id, nullptr};
    struct Case {
        const char *what;
        char **ids;
        char *begin, *end;
        const char *message;
    } cases[] = {
        {"an id that is not one", bad_ids, nullptr, nullptr, "2512-885"},
        {"all followed by an id is a list of ids", all_then_bad, nullptr, nullptr, "2512-885"},
        {"a begin that is no time", good_ids, bad_time, good_time, "2512-891"},
        {"an end that is no time", good_ids, good_time, bad_time, "2512-891"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CV_REMOVE_RESERVATION_PARAM rec;
        // Initialization comes first, because rec is a plain local whose members would otherwise
        // hold arbitrary values. Afterwards the pointers are null, which stands for a criterion
        // that was not given, and the row fills in its own.
        ASSERT_EQ(cv_init_remove_reservation_param(CV_API_VERSION, &rec), 0);
        EXPECT_EQ(rec.ids, nullptr);
        EXPECT_EQ(rec.end_time, nullptr);
        rec.ids = c.ids;
        rec.begin_time = c.begin;
        rec.end_time = c.end;
        CvError *err = nullptr;
        // In the two rows with a wrong time the ids and the other time are good, so the message
        // can only come from the one bad text. 02/30/2030 has the right form but is no date.
        EXPECT_EQ(cv_remove_reservation_xtnd(CV_API_VERSION, &err, &rec), RESERVATION_REQUEST_DATA_NOT_VALID);
        ASSERT_NE(err, nullptr);
        EXPECT_NE(std::string(err->text().chars()).find(c.message), std::string::npos) << err->text().chars();
        delete err;
    }
    // The initializer refuses a version it does not know and a null record, in both cases with the
    // code that the requests use for bad data.
    CV_REMOVE_RESERVATION_PARAM rec;
    EXPECT_EQ(cv_init_remove_reservation_param(CV_API_VERSION + 1, &rec), RESERVATION_REQUEST_DATA_NOT_VALID);
    EXPECT_EQ(cv_init_remove_reservation_param(CV_API_VERSION, nullptr), RESERVATION_REQUEST_DATA_NOT_VALID);
    CvError *err = nullptr;
    // A null record is refused with the return code like any other bad request and is not
    // followed.
    EXPECT_EQ(cv_remove_reservation_xtnd(CV_API_VERSION, &err, nullptr), RESERVATION_REQUEST_DATA_NOT_VALID);
    delete err;
}

}  // namespace
