// cvqres's occurrence selection and its three listings over reservation
// objects built here (as the reservation query decodes them), in UTC: the
// occurrences CalculateOid picks, the column listing's heading, widths,
// cut ids and state letters, the whole long block of a one-time and of a
// recurring reservation with its future occurrences, the Vel Quon lines,
// and the raw line's field order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ctime>
#include <string>
#include <vector>

#include "commands/lib/ResListing.h"
#include "cvapi/api/CvQueryReservations.h"
#include "cvapi/api/Formatters.h"
#include "tests/support/capture_testutil.h"

using namespace cvqres;

namespace {

// The expected times in this file are offsets from this moment. The schedule "0 8 * * 1,3" gives
// starts at 0, 2, 7 and 9 days after it, which are occurrences 0 to 3 (Mon 4, Wed 6, Mon 11, Wed
// 13), so moving it to another weekday or hour breaks the tables below.
const time_t kMonday = 1799049600;  // Mon Jan  4 08:00:00 2027 UTC
const time_t kDay = 86400;

// Expected long-form times are built with NLS_Time_r and not written out, so the tests pin which
// moment is printed and leave its spelling open.
std::string when(time_t t) { return NLS_Time_r(t).chars(); }

// The listing code takes its options from globals, so the fixture sets them to a known state
// before each test and hands the listings hand-made reservations through an ObjectSource.
class ResListing : public ::testing::Test {
  protected:
    void SetUp() override {
        // The order matters: tzset() reads TZ, so the variable has to be set first for local times
        // to come out in UTC.
        setenv("TZ", "UTC", 1);
        tzset();
        // long_listing() and raw() change query_mode and leave it changed, so a test that starts
        // with standard() relies on this reset.
        query_mode = QUERY_MODE_STANDARD;
        W_option = s_option = R_option = b_option = e_option = 0;
        begin_time_int = end_time_int = 0;
        // A listing takes names out of this list as it handles them; clearing it keeps names left
        // by a test that failed midway out of the next one.
        reservationlist_with_oid.clear();
        vq_machine = 0;
        // 07:00 on that Monday, one hour before the first start, so the results do not depend on
        // the real clock.
        listing_now = kMonday - 3600;
        ResetStdRecords();
    }
    // Gives back the one reference one_time() took on each reservation. The list itself need not
    // be cleared, because gtest builds a new fixture object for each test.
    void TearDown() override {
        ResetStdRecords();
        for (CvQueryReservation *r : made) r->rel_ref("test");
    }

    // A one-time reservation of `owner` starting at `start` for `minutes`
    // on `hosts`.
    CvQueryReservation *one_time(const char *id, const char *owner, time_t start, int minutes,
                                 std::vector<const char *> hosts = {"node1"},
                                 int state = Reservation::WAITING) {
        // The fixture holds its own reference from here until TearDown, so a test may pass the
        // same reservation to several listings and change its fields in between.
        CvQueryReservation *r = new CvQueryReservation();
        r->get_ref("test");
        made.push_back(r);
        r->_id = id;
        r->_owner = owner;
        r->_group = "staff";
        r->_start_time = start;
        // Stored in seconds, while the listings print minutes: 90 is kept as 5400 and shown as 90
        // again.
        r->_duration = minutes * 60;
        r->_state = state;
        r->_flags = Reservation::MODE_FIRM;
        // Creation is one day before the start and the modification 60 seconds later, so the three
        // times differ and a listing that mixes them up fails.
        r->_creation_time = start - kDay;
        r->_modified_by = owner;
        r->_modify_time = start - kDay + 60;
        for (const char *h : hosts) r->_machine_names.insert(string(h));
        return r;
    }

    // Recurring on "0 8 * * 1,3" from kMonday, current occurrence `current`.
    CvQueryReservation *recurring(const char *id, int current, int state = Reservation::WAITING) {
        // The object keeps two sets of values: _start_time and _state for the reservation as a
        // whole, _current_start and _current_state for the current occurrence. The state argument
        // reaches only the second; _state stays WAITING until a test changes it.
        CvQueryReservation *r = one_time(id, "alice", kMonday, 60);
        r->_recurring = true;
        // Has to come before timeAtIndex() below, which reads the schedule. With current = 2 the
        // current start becomes kMonday + 7 days, Mon Jan 11 08:00.
        r->_schedule.initialize("0 8 * * 1,3", kMonday);
        r->_current_oid = current;
        r->_current_state = state;
        r->_current_start = r->_schedule.timeAtIndex(current);
        return r;
    }

    // Returns a callable that hands out the objects in order and then nullptr on every further
    // call. The position sits behind a shared_ptr because the lambda is not mutable and because
    // copies of it must advance together. The objects stay owned by the fixture.
    static ObjectSource source(std::vector<CvQueryReservation *> objs) {
        auto at = std::make_shared<size_t>(0);
        return [objs, at]() -> void * { return *at < objs.size() ? objs[(*at)++] : nullptr; };
    }

    // Collects before it prints, since the heading's widths can depend on the rows (see the -W
    // test). It does not clear earlier records, so a test that calls it twice has to call
    // ResetStdRecords() in between.
    std::string standard(std::vector<CvQueryReservation *> objs) {
        testutil::LogCapture out(D_ALWAYS);
        CollectStdRecords(source(objs));
        DisplayStdHeading();
        DisplayStdRecords();
        return out.text();
    }
    // Sets the mode first because reservation_state_string() gives full names such as WAITING only
    // in the long or raw mode. The mode stays set after the return.
    std::string long_listing(std::vector<CvQueryReservation *> objs) {
        query_mode = QUERY_MODE_LONG;
        testutil::LogCapture out(D_ALWAYS);
        DisplayLongListing(source(objs));
        return out.text();
    }
    // Like long_listing(), it leaves its mode behind; call it for one reservation or several, each
    // giving one line.
    std::string raw(std::vector<CvQueryReservation *> objs) {
        query_mode = QUERY_MODE_RAW;
        testutil::LogCapture out(D_ALWAYS);
        DisplayRawListing(source(objs));
        return out.text();
    }

    // The reservations to release in TearDown. one_time() adds to it, and recurring() does so
    // through one_time().
    std::vector<CvQueryReservation *> made;
};

// The default widths are 24, 10, 2, 11, 8 and 6, with one blank between columns. Tests that widen
// or add a column spell out their own heading.
const char kHeading[] =
    "ID                       Owner      ST Start Time  Duration #Nodes\n"
    "------------------------ ---------- -- ----------- -------- ------\n";

// Runs CalculateOid over a table of windows and checks the return code and both ends of the range.
// A refused window gives -1 for all three; a one-time reservation gives 0 for all three.
TEST_F(ResListing, CalculateOidPicksTheOccurrencesToShow) {
    CvQueryReservation *once = one_time("h.1.r", "alice", kMonday, 30);
    CvQueryReservation *weekly = recurring("h.2.r", 2);  // occurrences Mon 4, Wed 6, Mon 11, Wed 13 ...
    CvQueryReservation *until = recurring("h.3.r", 0);
    // An expiration equal to a start still includes that start, so occurrence 2 counts. The end of
    // a window works the other way: in the last case an end at kMonday + 7 days leaves occurrence
    // 2 out.
    until->_expiration = kMonday + 7 * kDay;  // the last start: Mon 11 (occurrence 2)
    // Only the address is used, to mark a side of the window as given. The loop passes b or e in
    // its place, so this 0 never reaches CalculateOid.
    const time_t none = 0;
    // first and last are occurrence numbers, with two results to watch. An open range without
    // expiration has -2 as last, which is no occurrence number. A window without a start gives
    // first above last with code 0: from day 3 up to day 7 first is 2 and last is 1, an empty
    // range and not an error.
    struct Case {
        const char *what;
        Reservation *r;
        const time_t *begin, *end;
        time_t b, e, now;
        int rc, first, last;
    } cases[] = {
        {"no reservation", nullptr, nullptr, nullptr, 0, 0, 0, -1, -1, -1},
        {"not recurring", once, nullptr, nullptr, 0, 0, 0, 0, 0, 0},
        {"a time of 0", weekly, &none, nullptr, 0, 0, 0, -1, -1, -1},
        {"begin after end", weekly, &none, &none, kMonday + 2 * kDay, kMonday, 0, -1, -1, -1},
        {"neither time: the one running now", until, nullptr, nullptr, 0, 0, kMonday + 1800, 0, 0, 2},
        {"neither time: else the next", until, nullptr, nullptr, 0, 0, kMonday + 2 * kDay - 60, 0, 1, 2},
        {"neither time, no expiration: one period", weekly, nullptr, nullptr, 0, 0, kMonday, 0, 0, -2},
        {"begin before the start", until, &none, nullptr, kMonday - kDay, 0, 0, 0, 0, 2},
        {"begin after the expiration", until, &none, nullptr, kMonday + 8 * kDay, 0, 0, -1, -1, -1},
        {"begin in an occurrence", until, &none, nullptr, kMonday + 2 * kDay + 1800, 0, 0, 0, 1, 2},
        {"begin between occurrences", until, &none, nullptr, kMonday + 3 * kDay, 0, 0, 0, 2, 2},
        {"end before the start", weekly, nullptr, &none, 0, kMonday - 60, 0, -1, -1, -1},
        {"end only: the current occurrence on", weekly, nullptr, &none, 0, kMonday + 9 * kDay, 0, 0, 2, 2},
        {"end only, before the expiration", until, nullptr, &none, 0, kMonday + 9 * kDay, 0, 0, 0, 2},
        {"both before the start", weekly, &none, &none, kMonday - 2 * kDay, kMonday - kDay, 0, -1, -1, -1},
        {"the start between both", weekly, &none, &none, kMonday - kDay, kMonday + 3 * kDay, 0, 0, 0, 1},
        {"both after the start", weekly, &none, &none, kMonday + 3 * kDay, kMonday + 10 * kDay, 0, 0, 2, 3},
        {"an end at a start leaves it out", weekly, &none, &none, kMonday + 3 * kDay, kMonday + 7 * kDay, 0,
         0, 2, 1},
    };
    // An occurrence lasts 60 minutes, so a time inside one selects it and a time between two
    // selects the next. On day 2 at 08:30 occurrence 1 is still running and is first; on day 3 it
    // is over and first becomes 2.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const time_t b = c.b, e = c.e;
        // No case expects 7, so an output that CalculateOid leaves unwritten shows up as a
        // failure.
        int first = 7, last = 7;
        EXPECT_EQ(CalculateOid(c.r, c.begin ? &b : nullptr, c.end ? &e : nullptr, &first, &last, c.now),
                  c.rc);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(last, c.last);
    }
}

// Lists the same two reservations twice; only vq_machine differs, and it alone decides whether the
// last column appears.
TEST_F(ResListing, ColumnsWithAndWithoutTheVelQuonColumn) {
    CvQueryReservation *a = one_time("node1.example.com.1.r", "alice", kMonday, 30);
    CvQueryReservation *b =
        one_time("node1.example.com.2.r", "bob", kMonday + kDay + 5400, 120, {"n1", "n2"});
    // Set before the first listing on purpose: the value must not show while vq_machine is 0. The
    // other reservation never gets a count and prints 0.
    b->_vq_cnodes = 128;
    EXPECT_EQ(standard({a, b}), std::string(kHeading) +
                                    "node1.example.com.1.r    alice      W   1/4  08:00       30      1\n"
                                    "node1.example.com.2.r    bob        W   1/5  09:30      120      2\n");
    // Without this the second listing would still have the rows collected for the first.
    ResetStdRecords();
    vq_machine = 1;
    EXPECT_EQ(standard({a, b}),
              "ID                       Owner      ST Start Time  Duration #Nodes #VQ C-nodes\n"
              "------------------------ ---------- -- ----------- -------- ------ -----------\n"
              "node1.example.com.1.r    alice      W   1/4  08:00       30      1           0\n"
              "node1.example.com.2.r    bob        W   1/5  09:30      120      2         128\n");
}

// The id and the owner are cut differently. The id has 30 characters for 24 places, so the host
// loses its last 6 and ".1234.r" survives; the owner simply keeps its first 10 characters.
TEST_F(ResListing, ALongIdIsCutUnlessWidenedAndALongHeaderWidensItsColumn) {
    // 30 characters: the host gives way, the number and ".r" stay.
    CvQueryReservation *r = one_time("abcdefghijklmnopqrstuvw.1234.r", "averylongowner", kMonday, 30);
    EXPECT_EQ(standard({r}),
              std::string(kHeading) + "abcdefghijklmnopq.1234.r averylongo W   1/4  08:00       30      1\n");
    ResetStdRecords();
    // With this option the columns grow to the longest value, here 30 for the id and 14 for the
    // owner, and nothing is cut.
    W_option = 1;
    EXPECT_EQ(standard({r}),
              "ID                             Owner          ST Start Time  Duration #Nodes\n"
              "------------------------------ -------------- -- ----------- -------- ------\n"
              "abcdefghijklmnopqrstuvw.1234.r averylongowner W   1/4  08:00       30      1\n");
    // A header the catalog makes longer than its column widens it for the
    // heading, the separator and every row.
    W_option = 0;
    ResetStdRecords();
    // Index 2 is the third column, normally headed ST and 2 wide; "State" makes it 5. It has to
    // follow the reset above. Later tests expect ST again, and in this file only the
    // ResetStdRecords() calls stand between them and this change.
    dispRecs[2].name = "State";
    EXPECT_EQ(standard({r}),
              "ID                       Owner      State Start Time  Duration #Nodes\n"
              "------------------------ ---------- ----- ----------- -------- ------\n"
              "abcdefghijklmnopq.1234.r averylongo W      1/4  08:00       30      1\n");
}

// The three arrays run in parallel. The 9 stands for a value that is no known state and must give
// U and UNDEFINED, not a failure.
TEST_F(ResListing, EveryStateHasItsLetterAndItsName) {
    const int states[] = {0, 1, 2, 3, 4, 5, 9};
    const char *letters[] = {"W", "S", "A", "AS", "CA", "C", "U"};
    const char *names[] = {"WAITING", "SETUP", "ACTIVE", "ACTIVE_SHARED", "CANCEL", "COMPLETE", "UNDEFINED"};
    std::vector<CvQueryReservation *> objs;
    std::string rows;
    for (int i = 0; i < 7; ++i) {
        const std::string id = "h." + std::to_string(i + 1) + ".r";
        objs.push_back(one_time(id.c_str(), "u", kMonday, 30, {"n"}, states[i]));
        // The column is two wide, so a one-letter code gets a blank ("W" becomes "W ") and AS or
        // CA stays as it is. For one letter, element 1 is the terminating null.
        const std::string st = std::string(letters[i]) + (letters[i][1] ? "" : " ");
        // The ids have 5 characters, so 19 blanks fill the column of 24. An id longer than 24
        // would make the unsigned subtraction wrap.
        rows +=
            id + std::string(24 - id.size(), ' ') + " u          " + st + "  1/4  08:00       30      1\n";
    }
    EXPECT_EQ(standard(objs), kHeading + rows);
    // Full names only for exactly the long or the raw listing.
    for (int i = 0; i < 7; ++i) {
        for (int mode : {QUERY_MODE_LONG, QUERY_MODE_RAW}) {
            query_mode = mode;
            EXPECT_STREQ(reservation_state_string(states[i]), names[i]);
        }
        query_mode = QUERY_MODE_LONG | QUERY_MODE_RAW;
        EXPECT_STREQ(reservation_state_string(states[i]), letters[i]);
    }
}

// Goes through three ways to narrow the column listing in one test: by begin, by end and by named
// occurrences. The options are globals, so each part has to switch off the one before it.
TEST_F(ResListing, WindowsAndNamedOccurrencesInTheColumns) {
    // -b: a one-time reservation that ends at the begin time is left out;
    // a recurring one without an expiration stays.
    CvQueryReservation *ends = one_time("h.1.r", "u", kMonday, 30);
    CvQueryReservation *later = one_time("h.2.r", "u", kMonday + 600, 30);
    CvQueryReservation *weekly = recurring("h.3.r", 0);
    // Plays no part until the -R listing below, where occurrence 3 is named explicitly and appears
    // although it is cancelled.
    weekly->_cancelled_ids.insert(3);
    b_option = 1;
    // 08:30 is exactly when the first reservation ends, so it is out; the second runs from 08:10
    // to 08:40 and stays. Occurrence 0 of the recurring one runs until 09:00 and is shown with its
    // number.
    begin_time_int = kMonday + 1800;
    std::string out = standard({ends, later, weekly});
    // The blank after the id is column padding. It makes the search match a whole id and not the
    // beginning of a longer one.
    EXPECT_EQ(out.find("h.1.r "), std::string::npos) << out;
    EXPECT_NE(out.find("h.2.r "), std::string::npos) << out;
    EXPECT_NE(out.find("h.3.r.0 "), std::string::npos) << out;
    // -e: what starts at or after the end is left out.
    ResetStdRecords();
    // begin_time_int keeps its 08:30, but counts for nothing once the option is off: h.1.r,
    // dropped before, is back.
    b_option = 0;
    e_option = 1;
    // 08:10 is exactly the start of the second reservation, which is enough to leave it out.
    end_time_int = kMonday + 600;
    out = standard({ends, later});
    EXPECT_NE(out.find("h.1.r "), std::string::npos) << out;
    EXPECT_EQ(out.find("h.2.r "), std::string::npos) << out;

    // -R naming occurrences of a recurring reservation: each other one
    // shows its own start and the reservation's state (here SETUP), also a
    // cancelled one; the current one the reservation's first occurrence;
    // one past the expiration none.
    ResetStdRecords();
    e_option = 0;
    R_option = 1;
    // Mon Jan 18. Occurrence 3 on Jan 13 lies before it, while number 99, at two a week, would
    // start 49 weeks later and gets no row.
    weekly->_expiration = kMonday + 14 * kDay;
    // Makes the reservation's state differ from that of its current occurrence, which stays
    // WAITING, so the rows show which one was used: W for occurrence 0, S for 2 and 3.
    weekly->_state = Reservation::SETUP;
    reservationlist_with_oid = {string("h.3.r.0"), string("h.3.r.2"), string("h.3.r.3"), string("h.3.r.99")};
    EXPECT_EQ(standard({weekly}), std::string(kHeading) +
                                      "h.3.r.0                  alice      W   1/4  08:00       60      1\n"
                                      "h.3.r.2                  alice      S   1/11 08:00       60      1\n"
                                      "h.3.r.3                  alice      S   1/13 08:00       60      1\n");
    // Names are used up as they are handled, also h.3.r.99, which printed nothing.
    EXPECT_TRUE(reservationlist_with_oid.empty());
}

// Compares the whole block as text, so a change to any label, its padding or the order of the
// lines fails here.
TEST_F(ResListing, TheLongBlockOfAOneTimeReservation) {
    CvQueryReservation *r =
        one_time("node1.example.com.7.r", "alice", kMonday, 90, {"node1.example.com", "node2.example.com"});
    r->_flags = Reservation::MODE_REMOVE_ON_IDLE | Reservation::MODE_SOFT;
    r->_users.insert(string("bob"));
    r->_groups.insert(string("staff"));
    // Differs from the owner so that the two lines cannot stand in for each other.
    r->_modified_by = "root";
    // A one-time reservation has no occurrences, so its steps are bound with -1. The recurring
    // test passes occurrence numbers here.
    r->insert_bound_step(string("node1.example.com.5.0"), -1);
    // The part that -s leaves alone, used for both listings below. It includes the reservation id,
    // which keeps its full host name even with -s.
    const std::string head =
        "=============== Reservation node1.example.com.7.r ===============\n"
        "               ID: node1.example.com.7.r\n"
        "    Creation Time: " +
        when(kMonday - kDay) +
        "\n"
        "            Owner: alice\n"
        "            Group: staff\n"
        "       Start Time: " +
        when(kMonday) +
        "\n"
        "         Duration: 90 minutes\n"
        "Expected End Time: " +
        when(kMonday + 5400) +
        "\n"
        "           SHARED: no\n"
        "   REMOVE_ON_IDLE: yes\n"
        "   Binding Method: soft\n"
        "           Status: WAITING\n"
        "      Modified By: root\n"
        "Modification Time: " +
        when(kMonday - kDay + 60) +
        "\n"
        "            Users: 1\n"
        "                   bob\n"
        "           Groups: 1\n"
        "                   staff\n"
        "            Nodes: 2\n";
    EXPECT_EQ(long_listing({r}), head +
                                     "                   node1.example.com\n"
                                     "                   node2.example.com\n"
                                     "        Job Steps: 1\n"
                                     "                   node1.example.com.5.0\n");
    // SetUp does not reset this counter, so the listing has to start it anew or records of earlier
    // tests would be counted too.
    EXPECT_EQ(display_record_number, 1);
    // -s: hosts keep their first label, steps become host.jobid.stepid.
    s_option = 1;
    EXPECT_EQ(long_listing({r}), head +
                                     "                   node1\n"
                                     "                   node2\n"
                                     "        Job Steps: 1\n"
                                     "                   node1.5.0\n");
    // Neither binding bit: firm by default.
    r->_flags = 0;
    EXPECT_NE(long_listing({r}).find("   Binding Method: firm (by default)\n"), std::string::npos);
}

// The connection number selects the text: 0 is MESH, 1 is TORUS, 2 is blank, and the unlisted 7
// gives <unknown>. The shape is printed only when there are c-nodes, so in the last case 1x1x32
// stays blank.
TEST_F(ResListing, TheVelQuonLinesAndConnectionTexts) {
    vq_machine = 1;
    CvQueryReservation *r = one_time("h.1.r", "alice", kMonday, 30);
    struct Case {
        int cnodes, connection;
        std::vector<int> shape;
        std::vector<const char *> bps;
        const char *partition;
        std::string lines;
    } cases[] = {
        {0,
         2,
         {},
         {},
         "",
         "       VQ C-nodes: 0\n    VQ Connection: \n         VQ Shape: \n           VQ BPs: 0\n     VQ "
         "Partition: \n"},
        {64,
         1,
         {2, 2, 16},
         {"R00-M0", "R00-M1"},
         "CV0001",
         "       VQ C-nodes: 64\n    VQ Connection: TORUS\n         VQ Shape: 2x2x16\n           VQ BPs: 2\n"
         "                   R00-M0\n                   R00-M1\n     VQ Partition: CV0001\n"},
        {32,
         7,
         {1, 1, 32},
         {"R00-M0"},
         "CV0002",
         "       VQ C-nodes: 32\n    VQ Connection: <unknown>\n         VQ Shape: 1x1x32\n           VQ BPs: "
         "1\n"
         "                   R00-M0\n     VQ Partition: CV0002\n"},
        {0,
         0,
         {1, 1, 32},
         {},
         "",
         "       VQ C-nodes: 0\n    VQ Connection: MESH\n         VQ Shape: \n"
         "           VQ BPs: 0\n     VQ Partition: \n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        r->_vq_cnodes = c.cnodes;
        r->_vq_connection = c.connection;
        // The reservation is reused for each case and insert() adds to what is there, so both
        // lists have to be emptied or the third case would hold six shape numbers.
        r->_vq_shape.clear();
        for (int v : c.shape) r->_vq_shape.insert(v);
        r->_vq_bps.clear();
        for (const char *b : c.bps) r->_vq_bps.insert(string(b));
        r->_vq_partition = c.partition;
        const std::string out = long_listing({r});
        const size_t at = out.find("       VQ C-nodes:");
        // Has to stop the test here, because substr() throws when given npos.
        ASSERT_NE(at, std::string::npos) << out;
        // Compares up to the end of the output, which also proves that these lines come last in
        // the block.
        EXPECT_EQ(out.substr(at), c.lines);
    }
}

TEST_F(ResListing, TheLongBlockOfARecurringReservationListsItsFutureOccurrences) {
    CvQueryReservation *r = recurring("node1.3.r", 0);
    r->_flags = Reservation::MODE_SHARED | Reservation::MODE_FIRM;
    r->_users.insert(string("bob"));
    r->_cancelled_ids.insert(1);
    // Bound to occurrence 0, the other step to occurrence 2. The block for occurrence 0 counts
    // only the first; the future section counts both and prints them in the short form even
    // without -s.
    r->insert_bound_step(string("node1.example.com.5.0"), 0);
    r->insert_bound_step(string("node1.example.com.6.0"), 2);
    const std::string block = long_listing({r});
    const std::string want_head =
        "=============== Reservation node1.3.r.0 ===============\n"
        "               ID: node1.3.r.0\n";
    // _id is node1.3.r; the listing itself appends the number of the occurrence shown.
    EXPECT_EQ(block.substr(0, want_head.size()), want_head);
    // The occurrence's own steps only: those bound to it or before.
    EXPECT_NE(block.find("        Job Steps: 1\n                   node1.example.com.5.0\n---"),
              std::string::npos)
        << block;
    const size_t at = block.find("---------------------------");
    ASSERT_NE(at, std::string::npos) << block;
    // Occurrence 1 is cancelled, so it stands under Canceled OIDs and not among the start times.
    EXPECT_EQ(block.substr(at),
              "--------------------------- Future Occurrences ---------------------------\n"
              "       Expiration: none\n"
              "       Recurrence: 0 8 * * 1,3\n"
              "                   08:00\n"
              "                   Monday, Wednesday of each week\n"
              "                   Every month\n"
              "       Start Time: (0) (" +
                  when(kMonday) +
                  ")\n"
                  "    Canceled OIDs: 1 \n"
                  "         Duration: 60 minutes\n"
                  "           SHARED: yes\n"
                  "   REMOVE_ON_IDLE: no\n"
                  "            Users: 1\n"
                  "                   bob\n"
                  "           Groups: 0\n"
                  "        Job Steps: 2\n"
                  "                   node1.5.0\n"
                  "                   node1.6.0\n");

    // -b: the first occurrence at or after the begin time is shown, with
    // its schedule's start; an expiration lists up to it; no cancelled
    // occurrence shows "(none)".
    r->_cancelled_ids.clear();
    r->_expiration = kMonday + 9 * kDay;  // the last start: Wed 13 (occurrence 3)
    b_option = 1;
    // Thursday Jan 7, between occurrences 1 and 2, so occurrence 2 is shown. _current_oid is still
    // 0, so _current_start would give the wrong Monday.
    begin_time_int = kMonday + 3 * kDay;
    const std::string from = long_listing({r});
    EXPECT_EQ(from.find("=============== Reservation node1.3.r.2 ===============\n"), 0u) << from;
    EXPECT_NE(from.find("       Start Time: " + when(kMonday + 7 * kDay) + "\n"), std::string::npos) << from;
    EXPECT_NE(from.find("           Status: WAITING\n"), std::string::npos);
    EXPECT_NE(from.find("       Expiration: " + when(kMonday + 9 * kDay) + "\n"), std::string::npos);
    EXPECT_NE(
        from.find("       Start Time: (2) (" + when(kMonday + 7 * kDay) + ")\n                   (3) (" +
                  when(kMonday + 9 * kDay) + ")\n    Canceled OIDs: (none)\n"),
        std::string::npos)
        << from;
}

// Checks how a crontab is put into words. When both a day of the month and a weekday are given,
// cron runs on either, hence "Sunday of each week" followed by "And day 1 of".
TEST_F(ResListing, DescriptionsOfEachPeriod) {
    struct Case {
        const char *crontab;
        std::string lines;
    } cases[] = {
        {"30 6,18 * * *", "                   06:30, 18:30 of\n                   every day\n"},
        {"0 8 * * 1-5",
         "                   08:00\n                   Monday, Tuesday, Wednesday, Thursday, Friday of each "
         "week\n"
         "                   Every month\n"},
        {"0 8 1,15 * *",
         "                   08:00\n                   day 1, 15 of\n                   every month\n"},
        {"0 8 1 * 0",
         "                   08:00\n                   Sunday of each week\n                   And day 1 of\n"
         "                   every month\n"},
        {"0 * 1 1,7 *",
         "                   minutes 0 of every hour\n                   day 1 of\n"
         "                   January, July\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.crontab);
        CvQueryReservation *r = recurring("h.9.r", 0);
        // Replaces the schedule that recurring() set up. A crontab that does not parse must end
        // the test, since there would be no description worth comparing.
        ASSERT_TRUE(r->_schedule.initialize(c.crontab, kMonday));
        const std::string out = long_listing({r});
        // Skips the line that repeats the crontab. The slice ends at "Start Time: (", whose
        // parenthesis belongs to the list of occurrences and not to the block's own start line.
        const size_t from = out.find("\n", out.find("       Recurrence: ")) + 1;
        const size_t to = out.find("       Start Time: (", from);
        ASSERT_NE(to, std::string::npos) << out;
        EXPECT_EQ(out.substr(from, to - from), c.lines);
    }
}

// Each list is written as a count followed by its items joined with commas. REMOVE_ON_IDLE comes
// before SHARED here, the reverse of the long block, and there is no field for the binding method.
TEST_F(ResListing, RawLinesHoldTheFieldsInTheirOrder) {
    CvQueryReservation *r =
        one_time("node1.example.com.7.r", "alice", kMonday, 90, {"node1.example.com", "node2"});
    r->_flags = Reservation::MODE_REMOVE_ON_IDLE;
    r->_users.insert(string("bob"));
    r->_users.insert(string("carol"));
    r->insert_bound_step(string("node1.example.com.5.0"), -1);
    // Has no users, groups, nodes or steps. Each still takes a 0 and an empty field, so the
    // position of later fields never shifts.
    CvQueryReservation *empty = one_time("node1.8.r", "bob", kMonday, 30, {});
    s_option = 1;
    EXPECT_EQ(raw({r, empty}),
              "node1.example.com.7.r!" + when(kMonday - kDay) + "!alice!staff!" + when(kMonday) + "!90!" +
                  when(kMonday + 5400) + "!yes!no!WAITING!alice!" + when(kMonday - kDay + 60) +
                  "!2!bob,carol!0!!2!node1,node2!1!node1.5.0\n"
                  "node1.8.r!" +
                  when(kMonday - kDay) + "!bob!staff!" + when(kMonday) + "!30!" + when(kMonday + 1800) +
                  "!no!no!WAITING!bob!" + when(kMonday - kDay + 60) + "!0!!0!!0!!0!\n");
    EXPECT_EQ(display_record_number, 2);
    // With the machine: c-nodes, connection, shape only with c-nodes, base
    // partitions, partition.
    vq_machine = 1;
    empty->_vq_connection = 1;
    // The shape is filled in but _vq_cnodes is still 0, so its field has to stay empty between
    // TORUS and the 0 for the base partitions.
    empty->_vq_shape.insert(1);
    empty->_vq_shape.insert(1);
    empty->_vq_shape.insert(1);
    const std::string line = raw({empty});
    // The four empty lists mark where the comparison starts; the machine's fields follow them at
    // the end of the line.
    EXPECT_EQ(line.substr(line.find("!0!!0!!0!!0!")), "!0!!0!!0!!0!!0!TORUS!!0!!\n");
}

}  // namespace
