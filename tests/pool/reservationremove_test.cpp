// cvrmres in a one-machine cluster of real daemons (negotiator with
// SCHEDULER_TYPE = BACKFILL, job queue daemon, execution daemon):
// reservations made with cvmkres are cancelled by id, by owner and, for a
// recurring one, one occurrence at a time; the negotiator's answer (a
// query, 127) and the job queue daemon's copy follow. A request from
// another user leaves the reservation. The command's option errors and
// usage come first.
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "ReservationCommandPool.h"
#include "RoadPool.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/model/Reservation.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"

namespace {

// One reservation as the negotiator's query answers it.
struct Seen {
    std::string id;
    // Stays -1 in a default Seen, which is what find returns for an id missing from the answer, so
    // gone can treat -1 as removed.
    int state = -1;
    // Kept in the order the reservation lists them; a test compares {2, 0} element by element, so
    // sorting here would break it.
    std::vector<int> cancelled;
};

// A query (127) for every reservation: the QueryParms record, then the
// count and the reservations read back.
class QueryAll : public OutboundTransAction {
  public:
    QueryAll() : OutboundTransAction(127, STREAM) {
        setDestination(CV_KIND_CM);
        setRetryLimit(0);
        q.query_flags = QueryParms::QUERY_ALL;
    }
    // Sends the query as one record, turns the stream round, then reads a count followed by that
    // many elements. A failed step sets status 0 and ends the exchange; a count of zero or less
    // reads no elements.
    int do_command() override {
        CvStream &s = *getStream();
        s.encode();
        Element *e = &q;
        int count = -1;
        // The order inside the condition matters: the comma expression switches the stream to
        // decoding only after the query and its end of record went out, and count is read only
        // after that switch.
        if (!Element::route_encode(s, e) || !s.endofrecord(true) || (s.decode(), !s.route(count))) {
            setStatus(0);
            return 0;
        }
        s.skiprecord();
        for (int i = 0; i < count; ++i) {
            // Reset for each element, so a decode that delivers nothing shows up as null and is
            // treated like a failed one.
            Element *r = nullptr;
            if (!Element::route_decode(s, r) || r == nullptr) {
                setStatus(0);
                return 0;
            }
            // An element of another type is not recorded, but it is still read and freed so that
            // the loop stays in step with the count.
            if (Reservation *res = dynamic_cast<Reservation *>(r)) {
                Seen x;
                x.id = res->id().chars();
                x.state = res->_state;
                // Everything needed is copied into x here, because the decoded reservation is
                // freed at the end of this pass and seen outlives it.
                for (int k = 0; k < res->_cancelled_ids.size(); ++k)
                    x.cancelled.push_back(res->_cancelled_ids[k]);
                seen.push_back(x);
            }
            Element::free_decoded(r);
        }
        s.skiprecord();
        return status();
    }
    QueryParms q;
    std::vector<Seen> seen;
};

class RemoveReservations : public ::testing::Test {
  protected:
    // gtest builds a new fixture for each test, so each one starts its own pool and sees no
    // reservations left by another. Both users are checked first, before any daemon is started.
    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << "the pool needs a throwaway user: " << user.why;
        if (!other.why.empty()) GTEST_SKIP() << "the pool needs a second throwaway user: " << other.why;
        // The last argument gives the first user a stanza with a limit of 10 reservations, above
        // the three that a test makes at most; the second user has no stanza of its own.
        const std::string why = pool.start(
            user,
            "SCHEDULER_TYPE = BACKFILL\nRESERVATION_MIN_ADVANCE_TIME = 10\n"
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_RESERVATION\nSCHEDD_DEBUG = D_FULLDEBUG D_RESERVATION\n",
            false,
            user.name +
                ": type = user\n    max_reservations = 10\nNo_Group: type = group\n"
                "    max_reservations = 10\n");
        // A reason that begins with "munged" means the machine lacks a prerequisite and skips the
        // test; another non-empty reason is a real failure.
        if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }

    pool::CommandResult as(const pool::ThrowawayUser &who, const std::vector<std::string> &args) {
        return pool::run(pool, "cvrmres", args, "", who.name);
    }

    // "mm/dd/yyyy HH:MM" (local time) `minutes` from now, as two words.
    static std::vector<std::string> at(int minutes) {
        // at(120) is a start two hours ahead. Date and time stay separate words so that make can
        // pass them on as two arguments.
        return pool::reservation_time_words(time(nullptr) + minutes * 60);
    }

    // A reservation of the user made with cvmkres -t `start` -d 30 -n 1;
    // its id.
    std::string make(const std::vector<std::string> &start) {
        // The start may be two words, as from at, or a single crontab string; either way it is
        // spliced in between -t and -d.
        std::vector<std::string> args = {"-t"};
        args.insert(args.end(), start.begin(), start.end());
        for (const char *w : {"-d", "30", "-n", "1"}) args.push_back(w);
        pool::CommandResult r = pool::run(pool, "cvmkres", args, "", user.name);
        std::smatch m;
        static const std::regex made("^cvmkres: The reservation (\\S+) has been successfully made\\.\n$");
        // The match refers into r.out, so r has to stay alive until the id is copied out. EXPECT
        // is used because ASSERT cannot return from a function that yields a value; without a
        // match the id is empty.
        EXPECT_TRUE(std::regex_search(r.out, m, made)) << r.out << r.err;
        const std::string id = m.size() > 1 ? m[1].str() : std::string();
        // Waiting here means the job queue daemon holds its copy before a test cancels the
        // reservation and looks for its deletion.
        EXPECT_TRUE(
            pool::Pool::waitLog(*pool.schedd, "Store Reservation " + id + " in ReservationQueue", 20000));
        return id;
    }

    // The negotiator's reservations now.
    std::vector<Seen> query() {
        QueryAll tx;
        CvDaemonAddress where;
        where.daemon_name = "Corv_negotiator";
        where.host = "127.0.0.1";
        where.port = pool.port("NEGOTIATOR_STREAM_PORT");
        CvError *err = nullptr;
        EXPECT_EQ(cv_send_request_to(&tx, where, &err), CV_REQUEST_OK)
            << (err ? err->explanation().chars() : "");
        // Freed only after the check above, whose failure message reads it; deleting null does
        // nothing.
        delete err;
        return tx.seen;
    }
    // The reservation `id` as the negotiator answers it (state -1: not
    // there).
    Seen find(const std::string &id) {
        // Each call sends a fresh query, so two calls can see different states.
        for (const Seen &s : query())
            if (s.id == id) return s;
        return Seen();
    }
    // Cancelled, or no longer there.
    bool gone(const std::string &id) {
        // Read once, so that both comparisons judge the same answer. There is no polling: the
        // tests call schedd_dropped first and rely on the negotiator having let go by then.
        const int st = find(id).state;
        return st == -1 || st == Reservation::CANCEL;
    }
    bool schedd_dropped(const std::string &id) {
        return pool::Pool::waitLog(
            *pool.schedd, "Delete existing reservation " + id + " in globalScheddReservationTreePath", 20000);
    }

    // Members are destroyed in reverse order, so both users, declared ahead of the pool, outlast
    // it.
    pool::ThrowawayUser user{"rr"};
    pool::ThrowawayUser other{"ro"};
    pool::RoadPool pool;
};

const char *const kSent =
    "cvrmres: The request to remove reservations has been sent to the central manager.\n";
const char *const kUsage =
    "Usage: cvrmres { -? | -H | -v | [ -q ] [ -b begin_time ] [ -e end_time  ] { [ -u userlist ] [ -g "
    "grouplist ] "
    "[ -h all | -h hostlist ] [ -B all | -B base_partition_list ] | -R { all | reservationlist } } }\n";
const char *const kTimeFormat =
    "cvrmres: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n";
const char *const kBadId =
    "cvrmres: 2512-885 The ID of an existing reservation to which job steps are bound must be in the format "
    "[host.]rid[r[.oid]].\n";

TEST_F(RemoveReservations, OptionErrorsAndUsage) {
    // A std::string, so that the table can join it to the literals and the const char pointers
    // with +.
    const std::string usage = kUsage;
    // Each case is compared with the whole standard output, error text included, and with the exit
    // status. Only the -? case exits 0, even though a malformed id stands before it.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {"short usage, before any other option", {"-R", "x..y", "-?"}, usage, 0},
        {"no selection", {"-q"}, usage, 1},
        {"all followed by another word", {"-R", "all", "5"}, usage, 1},
        {"a second -R", {"-R", "5", "-R", "6"}, usage, 1},
        {"-R without ids",
         {"-R"},
         "cvrmres: 2512-848 No reservationlist was specified. reservationlist is required with the -R "
         "option.\n" +
             usage,
         1},
        {"a malformed id", {"-R", "host..5"}, kBadId + usage, 1},
        {"an occurrence after -b",
         {"-b", "12/30/2099", "10:00", "-e", "12/31/2099", "10:00", "-R", "host.5.r.2"},
         kBadId + usage,
         1},
        {"-b without -e", {"-b", "12/30/2099", "10:00", "-u", "x"}, kTimeFormat + usage, 1},
        {"an end not after the begin",
         {"-b", "12/30/2099 10:00", "-e", "12/30/2099", "10:00", "-u", "x"},
         kTimeFormat + usage,
         1},
        {"three time words", {"-e", "12/30/2099", "10:00", "x", "-u", "x"}, kTimeFormat + usage, 1},
        {"no colon", {"-e", "1000", "-u", "x"}, kTimeFormat + usage, 1},
        {"a 13th month", {"-e", "13/01/2099", "10:00", "-u", "x"}, kTimeFormat + usage, 1},
        {"30 February", {"-e", "02/30/2099", "10:00", "-u", "x"}, kTimeFormat + usage, 1},
        {"24:00", {"-e", "24:00", "-u", "x"}, kTimeFormat + usage, 1},
        {"-u without users",
         {"-u"},
         "cvrmres: 2512-848 No userlist was specified. userlist is required with the -u option.\n" + usage,
         1},
        {"-g without groups",
         {"-g", "-q"},
         "cvrmres: 2512-848 No grouplist was specified. grouplist is required with the -g option.\n" + usage,
         1},
        {"-h without hosts",
         {"-h"},
         "cvrmres: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n" + usage,
         1},
        {"-B without base partitions",
         {"-B"},
         "cvrmres: 2512-877 A base_partition_list was not specified. A base_partition_list is required with "
         "the -B "
         "option.\n" +
             usage,
         1},
        {"-h after -B",
         {"-B", "all", "-h", "all"},
         "cvrmres: 2512-039 The -B option is not compatible with any of the following options: -h.\n" + usage,
         1},
        {"-B after -h",
         {"-h", "a", "-B", "all"},
         "cvrmres: 2512-039 The -B option is not compatible with any of the following options: -h.\n" + usage,
         1},
        {"an unknown letter", {"-x"}, usage, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // EXPECT checks let the remaining cases run after one fails; the trace names the case.
        pool::CommandResult r = as(user, c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status) << r.err;
    }
    // The long usage ends with the id parts, exit 0.
    pool::CommandResult r = as(user, {"-H"});
    EXPECT_EQ(r.status, 0);
    // rfind from position 0 is a prefix test: the long usage must open with the short one.
    EXPECT_EQ(r.out.rfind(usage + "\nOptions:\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" -b begin_time\n     Specifies a begin time"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" -R reservationlist | all\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("     oid - Is the occurrence ID of a recurring reservation. Optional.\n\n"),
              std::string::npos);
    // An occurrence id before -b and -e is taken; nothing names it.
    r = as(user, {"-R", "nosuch.5.r.2", "-b", "12/30/2099", "10:00", "-e", "12/31/2099", "10:00"});
    // The table refuses the same form of id when -R follows -b and -e. The message only tells that
    // the request was sent, even for an id that matches nothing, so the other tests confirm
    // removals by log and query.
    EXPECT_EQ(r.out, kSent);
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(RemoveReservations, ByIdByOwnerAndNotByAnotherUser) {
    const std::string a = make(at(120)), b = make(at(180)), c = make(at(240));
    // Without this starting point, the later checks that the reservation is still WAITING would
    // prove nothing.
    ASSERT_EQ(find(a).state, Reservation::WAITING);

    // Another user's request is refused, and says so; it changes nothing.
    const std::string refused =
        "cvrmres: 2512-867 Unable to complete the request. cv_remove_reservation() returns "
        "RESERVATION_NO_PERMISSION.\ncvrmres: Only the owner of a reservation or a Corvane "
        "administrator may do this.\n";
    pool::CommandResult r = as(other, {"-R", a});
    EXPECT_EQ(r.out, refused);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(pool::Pool::waitLog(*pool.negotiator,
                                    other.name + " has no permission to remove reservation " + a, 20000));
    EXPECT_EQ(find(a).state, Reservation::WAITING);
    r = as(other, {"-u", user.name});
    EXPECT_EQ(r.out, refused);
    EXPECT_EQ(r.status, 1) << r.err;
    // The line for the first reservation may already be in the log from the -R request, so the
    // wait is for one that only this request can name.
    EXPECT_TRUE(pool::Pool::waitLog(*pool.negotiator,
                                    other.name + " has no permission to remove reservation " + c, 20000));
    EXPECT_EQ(find(b).state, Reservation::WAITING);

    // The owner by id, quietly: only that one goes, at the negotiator and
    // at the job queue daemon.
    r = as(user, {"-q", "-R", a});
    // With -q the message is dropped but the exit status still counts.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(schedd_dropped(a));
    EXPECT_TRUE(gone(a));
    EXPECT_EQ(find(b).state, Reservation::WAITING);

    // By owner: the rest.
    r = as(user, {"-u", user.name});
    EXPECT_EQ(r.out, kSent);
    EXPECT_TRUE(schedd_dropped(b));
    EXPECT_TRUE(schedd_dropped(c));
    EXPECT_TRUE(gone(b));
    EXPECT_TRUE(gone(c));
}

TEST_F(RemoveReservations, OneOccurrenceOfARecurringReservationThenTheWhole) {
    // Every day at a time five hours ahead.
    const time_t t = time(nullptr) + 5 * 3600;
    struct tm lt;
    localtime_r(&t, &lt);
    // At 14:07 this gives "7 19 * * *"; at 22:30 the hour wraps past midnight to "30 3 * * *".
    const std::string crontab = std::to_string(lt.tm_min) + " " + std::to_string(lt.tm_hour) + " * * *";
    const std::string id = make({crontab});
    ASSERT_EQ(find(id).state, Reservation::WAITING);

    // A later occurrence: the reservation stays, with that one cancelled.
    pool::CommandResult r = as(user, {"-R", id + ".2"});
    EXPECT_EQ(r.out, kSent);
    EXPECT_EQ(r.status, 0) << r.err;
    // Cancelling one occurrence shows up at the job queue daemon as an update, whereas removing
    // the whole reservation is logged as a deletion.
    EXPECT_TRUE(
        pool::Pool::waitLog(*pool.schedd, "Update Reservation " + id + " in ReservationQueue", 20000));
    Seen s = find(id);
    EXPECT_EQ(s.state, Reservation::WAITING);
    EXPECT_EQ(s.cancelled, std::vector<int>{2});

    // The current one (0): the next left (1) takes its place.
    r = as(user, {"-R", id + ".0"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The space after ".1" keeps the text from matching occurrence 10 or above.
    EXPECT_TRUE(pool::Pool::waitLog(*pool.negotiator, "Create a new occurrence " + id + ".1 ", 20000));
    s = find(id);
    EXPECT_EQ(s.state, Reservation::WAITING);
    // In order of cancellation, not sorted: 2 went first, then 0. The extra parentheses keep the
    // macro from splitting its arguments at the comma.
    EXPECT_EQ(s.cancelled, (std::vector<int>{2, 0}));

    // The whole reservation.
    r = as(user, {"-R", id});
    // The id without an occurrence number still names the reservation after its current occurrence
    // has moved from 0 to 1.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(schedd_dropped(id));
    EXPECT_TRUE(gone(id));
}

}  // namespace
