// cvqres against a central manager played by the test: the option errors
// (with their messages, the usage where it belongs and the exit codes),
// the query each selection sends, and answers the command refuses (a
// count out of bounds, fewer reservations than announced) or finds empty.
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "CommandRun.h"
#include "tests/support/PeerListener.h"
#include "PoolHarness.h"
#include "cvapi/api/Formatters.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/model/Reservation.h"

namespace {

// Compared byte for byte, both alone and appended to an error message, so a changed space or line
// break here makes most cases of the option table fail.
const char kUsage[] =
    "Usage: cvqres { -? | -H | -v | -W | [ -l | -r ] [ -s ] [ [ -u userlist ] [ -g grouplist ] [ -h all | -h "
    "hostlist ] [ -B all | -B base_partition_list ] [ -b begin_time ] [ -e end_time ] | -R reservationlist ] "
    "}\n";
// Expected together with exit status 0: an empty result counts as success, both when the peer
// holds no reservation and when none of those it sends matches the requested id.
const char kNothing[] = "cvqres: There is currently no reservation status to report.\n";

// Runs the real command against a listener inside the test process. A test fills `answer` through
// reservation(), runs cvqres(), then compares the output and, in `asked` and `lists`, what the
// handler decoded. The handler runs on another thread, so `m` guards what both sides touch.
class CvqresPeers : public ::testing::Test {
  protected:
    // A skip here still leads to TearDown, which copes with it: the listener pointer is then null
    // and `answer` is empty.
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        pool.host = "localhost";
        pool.writeConfig();
        negotiator.reset(
            new pool::PeerListener(pool.port("NEGOTIATOR_STREAM_PORT"), [this](int code, CvConnStream &s) {
                // Any other transaction code is turned down before anything is read or recorded,
                // so `asked` holds queries of this one kind only.
                if (code != 127) return false;
                QueryParms q(CmdParms::CMD_FROM_COMMAND);
                Element *e = &q;
                if (!Element::route_decode(s, e)) return false;
                s.skiprecord();
                // Held until the handler returns, so also while the reply is written. Whoever
                // takes `m` afterwards finds the query recorded and the walk over `answer`
                // finished.
                std::lock_guard<std::mutex> g(m);
                asked.push_back(q.query_flags);
                // Overwritten by each query, while `asked` grows. The order must stay that of the
                // expected lists in the selection test: base partitions come last, although the
                // command line allows -B anywhere.
                lists = {names(q.user_list), names(q.group_list), names(q.host_list),
                         names(q.reservation_list), names(q.bp_list)};
                s.encode();
                // The announced number changes only this count, never the loop below: with one
                // reservation in `answer` and 2 announced, the peer promises two and sends one.
                int count = announce ? announced : static_cast<int>(answer.size());
                if (!s.route(count) || !s.endofrecord(true)) return false;
                // The whole of `answer` is sent whatever the query asked for. The peer does no
                // filtering, so a reservation that was not requested still reaches the command.
                for (Reservation *r : answer) {
                    Element *re = r;
                    if (!Element::route_encode(s, re)) return false;
                }
                return s.endofrecord(true) != 0;
            }));
    }
    // The listener goes first because its handler walks `answer`; only then are the references
    // given up that reservation() took under the same "test" tag.
    void TearDown() override {
        negotiator.reset();
        for (Reservation *r : answer) r->rel_ref("test");
    }

    // Joins with single blanks, so {"bob", "carol"} becomes "bob carol" and an empty list becomes
    // "", which is how the selection test writes a list that was not sent.
    static std::string names(const Vector<string> &v) {
        std::string out;
        for (int i = 0; i < v.size(); ++i) out += (i ? " " : "") + std::string(v[i].chars());
        return out;
    }

    // Adds one reservation to what the peer will send, with defaults that start an hour from now.
    // The returned pointer is the object in `answer`, so a test can still adjust it, but must do
    // so before it runs the command.
    Reservation *reservation(const char *id) {
        Reservation *r = new Reservation();
        // Keeps the object alive for the whole test; TearDown holds the matching release.
        r->get_ref("test");
        r->_id = id;
        r->_owner = "alice";
        r->_group = "staff";
        r->_start_time = time(nullptr) + 3600;
        r->_duration = 1800;
        r->_machine_names.insert(string("localhost"));
        answer.push_back(r);
        return r;
    }

    // The stand-in reads the answers and writes what it was asked under m:
    // taking m before and after a command orders the test's own reads and
    // writes with those of the stand-in's connection thread.
    pool::CommandResult cvqres(const std::vector<std::string> &args) {
        { std::lock_guard<std::mutex> g(m); }
        // The selection test depends on this machine name: it expects the bare id 7 to be sent as
        // here.7.r.
        pool::CommandResult r = pool::run(pool, "cvqres", args, "", "", {"CV_MACHINE_NAME=here"});
        { std::lock_guard<std::mutex> g(m); }
        return r;
    }

    pool::Pool pool;
    std::mutex m;
    // One entry for each query decoded, oldest first; still empty means that no query arrived.
    std::vector<int> asked;
    std::vector<std::string> lists;  // users, groups, hosts, ids, base partitions of the last query
    // Sent in this order. The fixture holds one reference to each entry.
    std::vector<Reservation *> answer;
    bool announce = false;  // send `announced` as the count, not the number answered
    int announced = 0;
    // Last, so that it goes first: its connection threads use the above.
    std::unique_ptr<pool::PeerListener> negotiator;
};

TEST_F(CvqresPeers, OptionErrorsWithTheirMessagesUsageAndExitCodes) {
    const std::string usage = kUsage;
    // Ends in a newline, so the usage can follow directly, as it does in each case with a wrong
    // time or window.
    const std::string bad_time =
        "cvqres: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n";
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {"short usage", {"-R", "x", "-?"}, usage, 0},
        {"-l then -r",
         {"-l", "-r"},
         "cvqres: 2512-038 The -r option and the -l option are not compatible.\n" + usage,
         1},
        {"-r then -l",
         {"-r", "-l"},
         "cvqres: 2512-038 The -l option and the -r option are not compatible.\n" + usage,
         1},
        {"-B after -h",
         {"-h", "a", "-B", "b"},
         "cvqres: 2512-039 The -B option is not compatible with any of the following options: -h.\n" + usage,
         1},
        {"-h after -B: the same words",
         {"-B", "b", "-h", "a"},
         "cvqres: 2512-039 The -B option is not compatible with any of the following options: -h.\n" + usage,
         1},
        {"-u without users",
         {"-u"},
         "cvqres: 2512-251 No userlist was specified. A userlist is required with the -u option.\n" + usage,
         1},
        {"-g without groups",
         {"-g", "-l"},
         "cvqres: 2512-848 No grouplist was specified. grouplist is required with the -g option.\n" + usage,
         1},
        {"-h without hosts",
         {"-h"},
         "cvqres: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n" + usage,
         1},
        {"-B without base partitions",
         {"-B"},
         "cvqres: 2512-877 A base_partition_list was not specified. A base_partition_list is required with "
         "the -B "
         "option.\n" +
             usage,
         1},
        {"-R without ids",
         {"-R"},
         "cvqres: 2512-848 No reservationlist was specified. A reservationlist is required with the -R "
         "option.\n" +
             usage,
         1},
        {"-b without a time", {"-b"}, bad_time + usage, 1},
        {"-e with a time that is none", {"-e", "25:00"}, bad_time + usage, 1},
        {"-b with a 13th month", {"-b", "13/01", "10:00"}, bad_time + usage, 1},
        {"-e on 30 February", {"-e", "02/30/2030", "10:00"}, bad_time + usage, 1},
        {"-b at 24:00", {"-b", "24:00"}, bad_time + usage, 1},
        {"-b with three words", {"-b", "12/30", "10:00", "x"}, usage, 1},
        {"-R with -b but no -e", {"-R", "h.1.r", "-b", "10:00"}, bad_time + usage, 1},
        {"-R with a window that ends first",
         {"-R", "h.1.r", "-b", "12/30/2030 11:00", "-e", "12/30/2030 10:00"},
         bad_time + usage,
         1},
        {"-R naming an occurrence with -e",
         {"-R", "h.1.r.2", "-e", "10:00"},
         "cvqres: 2512-252 Encountered one or more errors while processing the list of reservation IDs.\n",
         1},
        {"-R with -u",
         {"-R", "h.1.r", "-u", "bob"},
         "cvqres: 2512-039 The -R option is not compatible with any of the following options: -u, -g, -h, "
         "-B, -b, "
         "-e.\n" +
             usage,
         1},
        {"an id that cannot be completed",
         {"-R", "h..1"},
         "cvqres: 2512-870 Encountered one or more errors while processing the list of reservation IDs.\n",
         1},
        {"an unknown letter", {"-x"}, usage, 1},
    };
    // The checks are EXPECTs, so one failing case does not hide those after it; the trace names
    // the case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pool::CommandResult r = cvqres(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status) << r.err;
    }
    // The long usage: the short one, the options, and the -R paragraph last.
    pool::CommandResult r = cvqres({"-H"});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // search the rest of the text.
    EXPECT_EQ(r.out.rfind(usage + "Options:\n\n -?  Provides a short usage message.\n\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n -B base_partition_list\n"), std::string::npos) << r.out;
    const std::string last =
        " -R reservationlist\n     Specifies a blank-delimited list of reservation IDs to be\n";
    ASSERT_NE(r.out.find(last), std::string::npos) << r.out;
    const std::string end = "     oid - Is the occurrence ID of a recurring reservation. Optional.\n";
    // Without this guard a shorter output would make the subtraction below wrap around, and substr
    // would throw instead of reporting a failure.
    ASSERT_GE(r.out.size(), end.size());
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
    // The fixture is new for each test, so an empty list here covers all command lines of the
    // table and -H as well.
    std::lock_guard<std::mutex> g(m);
    EXPECT_TRUE(asked.empty()) << "no refused command line reaches the central manager";
}

TEST_F(CvqresPeers, AWindowWithIdsListsTheOccurrencesInItAsLongBlocks) {
    // Every day at 08:00 from tomorrow; -R with -b and -e: the long block
    // of the first occurrence in the window, with the occurrences up to
    // its end, also without -l.
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    // May run past the end of the month: on 31 January this gives day 32, which mktime turns into
    // 1 February.
    lt.tm_mday += 1;
    lt.tm_hour = 8;
    lt.tm_min = 0;
    lt.tm_sec = 0;
    // Lets mktime work out whether daylight saving applies tomorrow. Keeping today's value could
    // move the result off 08:00 when the clocks change overnight.
    lt.tm_isdst = -1;
    const time_t first = mktime(&lt);
    Reservation *r = reservation("here.5.r");
    r->_start_time = first;
    r->_duration = 3600;
    r->_recurring = true;
    r->_schedule.initialize("0 8 * * *", first);
    auto day = [](time_t t) {
        struct tm l;
        localtime_r(&t, &l);
        char b[32];
        strftime(b, sizeof b, "%m/%d/%Y", &l);
        return std::string(b);
    };
    // Occurrences fall at 08:00 and the window runs from 07:00 on the day of index 1 to 07:00 on
    // the day of index 3. Indexes 1 and 2 lie inside; index 3 comes an hour after the end.
    const time_t second = r->_schedule.timeAtIndex(1), fourth = r->_schedule.timeAtIndex(3);
    pool::CommandResult out =
        cvqres({"-R", "here.5.r", "-b", day(second), "07:00", "-e", day(fourth), "07:00"});
    ASSERT_EQ(out.status, 0) << out.out << out.err;
    EXPECT_EQ(out.out.rfind("=============== Reservation here.5.r.1 ===============\n", 0), 0u) << out.out;
    // Matched as one piece: the line on canceled ids must follow (2) directly, which also shows
    // that no (3) is listed.
    EXPECT_NE(out.out.find("       Start Time: (1) (" + std::string(NLS_Time_r(second).chars()) +
                           ")\n                   (2) (" +
                           std::string(NLS_Time_r(r->_schedule.timeAtIndex(2)).chars()) +
                           ")\n    Canceled OIDs: (none)\n"),
              std::string::npos)
        << out.out;
}

// `answer` stays empty, so each query gets a count of 0 and each case prints the same text; the
// cases differ only in the query recorded.
TEST_F(CvqresPeers, EachSelectionSendsItsQuery) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        // The selections combine as bits: users, groups and hosts together give 8 | 16 | 64 = 88,
        // while -B next to -u leaves 16384 alone and an empty user list.
        int flags;
        std::vector<std::string> lists;  // users, groups, hosts, ids, base partitions
    } cases[] = {
        {"nothing: every reservation", {}, 1, {"", "", "", "", ""}},
        {"-h all", {"-h", "all"}, 64, {"", "", "all", "", ""}},
        {"-B all", {"-B", "all"}, 16384, {"", "", "", "", "all"}},
        {"-B with -u: the base partitions only",
         {"-u", "bob", "-B", "R00-M0", "R01-M1"},
         16384,
         {"", "", "", "", "R00-M0 R01-M1"}},
        {"owners, groups and hosts together",
         {"-u", "bob", "carol", "-g", "staff", "-h", "n1", "-W"},
         8 | 16 | 64,
         {"bob carol", "staff", "n1", "", ""}},
        {"ids completed, occurrences not sent",
         {"-R", "h.3.r.2", "7", "-s"},
         2048,
         {"", "", "", "h.3.r here.7.r", ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pool::CommandResult r = cvqres(c.args);
        EXPECT_EQ(r.out, kNothing);
        EXPECT_EQ(r.status, 0) << r.err;
        // Released at the end of each round. It has to be, since cvqres() locks the same
        // non-recursive mutex at the start of the next one.
        std::lock_guard<std::mutex> g(m);
        // Stops the test before back() is called on an empty vector.
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.back(), c.flags);
        EXPECT_EQ(lists, c.lists);
    }
}

TEST_F(CvqresPeers, AnswersOutOfBoundsOrCutAreRefusedAndAMissingIdReportsNothing) {
    reservation("here.1.r");
    // The peer sends here.1.r although here.2.r was asked for, so the empty report shows that the
    // command itself checks the ids it receives.
    pool::CommandResult r = cvqres({"-R", "here.2.r"});
    EXPECT_EQ(r.out, kNothing);
    EXPECT_EQ(r.status, 0) << r.err;

    const std::string refused =
        "cvqres: 2512-301 An error occurred while receiving data from the Corv_negotiator daemon on host "
        "localhost.\n";
    // One reservation follows each of these counts: 2 promises more than arrives, 2000000000 is
    // far too large and -1 is negative.
    for (int count : {2, 2000000000, -1}) {
        SCOPED_TRACE(count);
        announce = true;
        announced = count;
        r = cvqres({"-r"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        ASSERT_GE(r.out.size(), refused.size()) << r.out;
        // Only the end of the output is compared, so text printed before the refusal does not
        // matter here.
        EXPECT_EQ(r.out.substr(r.out.size() - refused.size()), refused);
        EXPECT_EQ(r.out.find("here.1.r!"), std::string::npos) << "nothing of a refused answer is listed";
    }
    // With the true count of 1 the same reservation is listed, which ties the refusals above to
    // the count and not to the reservation's data.
    announce = false;
    r = cvqres({"-r"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("here.1.r!", 0), 0u) << r.out;
}

}  // namespace
