// cvchres as users run it, against a central manager played by the test:
// the change request each command line makes (the records in option
// order, mapped by the library: minutes as seconds, times as seconds since
// the epoch, a host file as its host list, the id completed), the option
// errors that send nothing, what the command prints for each answer, and
// a request for the job it submitted that comes before the job's step.
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include "CmPeer.h"
#include "CommandRun.h"
#include "PoolHarness.h"
#include "ScheddPool.h"
#include "cvapi/model/ChangeReservationParms.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/RecurringSchedule.h"
#include "cvapi/objects/Element.h"

namespace {

using Parms = CvChangeReservationParms;

// Compared to the character, final newline included, wherever a command line is refused with the
// usage. When the command's text changes, this is the one place to follow it.
const std::string kUsage =
    "Usage: cvchres { -? | -H | -v | [ -q ] [ -t [ + | - ] start_time ] [ -d [ + | - ] duration ] [ -n [ + | "
    "- ] "
    "number_of_nodes | -h free | -h [ + | - ] hostlist | -j jobstep | -f job_command_file | -c "
    "number_of_vq_cnodes "
    "| -F host_file ] [ -U [ + | - ] userlist ] [ -G [ + | - ] grouplist ] [ -s { yes | no } ] [ -i { yes | "
    "no } ] "
    "[ -u user ] [ -g group ] [ -m binding_method ] [ -o ] [ -e expiration ] -R reservation }\n";

// Puts a blank before each name, so the result can follow a number directly: "a" and "b" after
// "hosts 7" read "hosts 7 a b". An empty list adds nothing.
std::string names(const Vector<string> &v) {
    std::string out;
    for (int i = 0; i < v.size(); ++i) out += std::string(" ") + v[i].chars();
    return out;
}

// The kinds of change a request asks for, one "; "-separated item each,
// in field order (nothing for a kind not asked).
std::string summary(const Parms &p) {
    // Turns a decoded request into one line, so that a test compares all its changes at once and
    // an unexpected extra change shows up as well.
    std::ostringstream o;
    // Nothing has been written while tellp() is 0, so the separator comes before each item but the
    // first.
    auto item = [&](const std::string &s) { o << (o.tellp() > 0 ? "; " : "") << s; };
    // A type below 0 means that the change was not asked for. 0 is a real type, the one for an
    // absolute start time, hence `>= 0` and not `> 0`.
    if (p.start_time_type >= 0)
        item("start " + std::to_string(p.start_time_type) + " " + std::to_string(p.start_time));
    if (p.duration_type >= 0)
        item("duration " + std::to_string(p.duration_type) + " " + std::to_string(p.duration));
    // One field tells which of the exclusive node options was used. From the cases below, -n 5
    // gives 4 and -n +2 gives 5; host lists give 6 to replace, 7 to add and 8 to remove, and all
    // of them end in the default branch.
    switch (p.resource_type) {
        case -1:
            break;
        case 4:
        case 5:
            item("nodes " + std::to_string(p.resource_type) + " " + std::to_string(p.number_of_nodes));
            break;
        case 9:
            item(std::string("step ") + p.job_step.chars());
            break;
        case 21:
            item("cnodes " + std::to_string(p.number_of_vq_cnodes));
            break;
        default:
            item("hosts " + std::to_string(p.resource_type) + names(p.node_list_input));
    }
    // 0 is the answer "no" and must be printed; only a negative value means not asked.
    if (p.shared_mode >= 0) item("shared " + std::to_string(p.shared_mode));
    if (p.remove_on_idle_mode >= 0) item("idle " + std::to_string(p.remove_on_idle_mode));
    if (p.user_list_type >= 0) item("users " + std::to_string(p.user_list_type) + names(p.user_list));
    if (p.group_list_type >= 0) item("groups " + std::to_string(p.group_list_type) + names(p.group_list));
    // Owner and group have a flag beside the name, set above 0 when the change is asked for.
    if (p.owner_change > 0) item(std::string("owner ") + p.new_owner.chars());
    if (p.group_change > 0) item(std::string("group ") + p.new_group.chars());
    // Here 0 itself stands for not asked, unlike in the modes above.
    if (p.binding_method != 0) item("binding " + std::to_string(p.binding_method));
    if (p.expiration != 0) item("expiration " + std::to_string(p.expiration));
    if (p.single_occurrence) item("single");
    // The pointer is null unless the request carries a crontab schedule.
    if (p.recurrence) item(std::string("schedule ") + p.recurrence->crontabText().chars());
    return o.str();
}

// Reads the expected time with the library's own function, because a time such as "14:00" has no
// fixed value: it depends on the day the test runs.
std::string at(const char *text) { return std::to_string(static_cast<long long>(cvt_string_to_time(text))); }

// Runs the real cvchres against a central manager that decodes each change request, keeps its
// summary in `got` and sends back `answer`, or nothing when `answer_it` is false. The handler runs
// on connection threads, so `got` is guarded by `m` and the two switches are atomic.
class ChangeCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        pool.writeConfig();
        cm.reset(new pool::FakeNegotiator(
            pool.port("NEGOTIATOR_STREAM_PORT"), [this](int code, CvConnStream &s, bool *keep) {
                // Only the change request, 124, is handled; other codes are left unread.
                if (code != 124) return 0;
                Parms parms;
                Element *e = &parms;
                // Decoding works through a pointer that it could redirect to another object. The
                // comparison shows that `parms` itself was filled.
                const bool read = Element::route_decode(s, e) && e == &parms;
                s.skiprecord();
                {
                    // The request is recorded before the answer goes out, so a test can call
                    // taken() as soon as the command has ended, without waiting. The block
                    // releases the lock before anything is sent.
                    std::lock_guard<std::mutex> l(m);
                    // A request that cannot be decoded is recorded too; it then fails the
                    // comparison by its text and is not mistaken for no request.
                    got.push_back(read ? std::string(parms.reservation_id.chars()) + ": " + summary(parms)
                                       : std::string("not readable"));
                }
                // Drops the connection without an answer, after the request has been recorded.
                if (!answer_it) {
                    *keep = false;
                    return 1;
                }
                s.encode();
                // route() needs a plain variable to work on, so the atomic is copied first.
                int r = answer;
                *keep = s.route(r) && s.endofrecord(true);
                return 1;
            }));
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> l(m);
        std::vector<std::string> out;
        // The swap hands over the requests and empties the list, so each call returns only what
        // came since the last one.
        out.swap(got);
        return out;
    }
    pool::CommandResult cvchres(const std::vector<std::string> &args) {
        return pool::run(pool, "cvchres", args);
    }
    std::string sent(const std::string &id) {
        return "cvchres: The request to change reservation " + id + " has been sent to Corvane.\n";
    }

    // Declared first and so destroyed last, after the central manager that uses its port.
    pool::Pool pool;
    std::atomic<int> answer{0};
    std::atomic<bool> answer_it{true};
    std::mutex m;
    std::vector<std::string> got;
    // Last, so that it goes first: its connection threads use the above.
    std::unique_ptr<pool::FakeNegotiator> cm;
};

TEST_F(ChangeCommand, EachCommandLineMakesItsRequest) {
    const std::string id = pool.host + ".7.r";
    const std::string hostfile = pool.dir + "/hosts";
    {
        // A comment, a blank line and blanks around a name: the case with -F expects just "alpha
        // beta" from it. The block closes the file, and so writes it out, before the command reads
        // it.
        std::ofstream f(hostfile);
        f << "# the machines\n  alpha  \n\nbeta\n";
    }
    const struct {
        const char *what;
        std::vector<std::string> args;
        // The request in the form of summary(). Minutes arrive as seconds: "-t + 30" is 30 * 60,
        // "start 1 1800", and "-d - 10" is "duration 3 -600". When an option is repeated, the
        // later record fills the field: "-G +g1 -G - g2" arrives as "groups 16 g2".
        std::string request;
    } cases[] = {
        {"a shift with the sign apart", {"-t", "+", "30"}, "start 1 1800"},
        {"a shift with the sign joined", {"-t", "+30"}, "start 1 1800"},
        {"an earlier start, sign apart", {"-t", "-", "30"}, "start 1 -1800"},
        {"a sign apart is its own option's only", {"-d", "-", "10", "-n", "5"}, "duration 3 -600; nodes 4 5"},
        {"a new duration", {"-d", "30"}, "duration 2 1800"},
        {"more nodes", {"-n", "+2"}, "nodes 5 2"},
        {"fewer nodes", {"-n", "-", "1"}, "nodes 5 -1"},
        {"hosts added, sign apart", {"-h", "+", "a", "b"}, "hosts 7 a b"},
        {"hosts added, sign joined", {"-h", "+a", "b"}, "hosts 7 a b"},
        {"hosts removed", {"-h", "-", "a"}, "hosts 8 a"},
        {"every free machine", {"-h", "free"}, "hosts 6 free"},
        {"a host file becomes its list", {"-F", hostfile}, "hosts 6 alpha beta"},
        {"a job step, its host completed", {"-j", "3.0"}, "step " + pool.host + ".3.0"},
        {"c-nodes", {"-c", "64"}, "cnodes 64"},
        {"users replaced, groups added and removed",
         {"-U", "bob", "ann", "-G", "+g1", "-G", "-", "g2"},
         "users 11 bob ann; groups 16 g2"},
        {"users added", {"-U", "+", "ann"}, "users 12 ann"},
        {"users removed", {"-U", "-", "ann"}, "users 13 ann"},
        {"modes in any case", {"-s", "YES", "-i", "no"}, "shared 1; idle 0"},
        {"owner and owning group", {"-u", "bob", "-g", "staff"}, "owner bob; group staff"},
        {"soft binding", {"-m", "SOFT"}, "binding 8"},
        {"firm binding", {"-m", "firm"}, "binding 4"},
        {"a time of day", {"-t", "14:00"}, "start 0 " + at("14:00")},
        {"a date and a time", {"-t", "12/30", "14:00"}, "start 0 " + at("12/30 14:00")},
        {"a schedule with its first occurrence",
         {"-t", "0 8 * * 1-5 12/30 08:00"},
         "start 0 " + at("12/30 08:00") + "; schedule 0 8 * * 1-5"},
        {"a schedule alone", {"-t", "30 6 * * *"}, "schedule 30 6 * * *"},
        {"an expiration in two words, one occurrence",
         {"-e", "12/31", "10:00", "-o"},
         "expiration " + at("12/31 10:00") + "; single"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The cases hold only the options under test; the reservation is added here, as the short
        // id 7 that the command has to complete to the host's name, 7 and "r".
        std::vector<std::string> args = c.args;
        args.push_back("-R");
        args.push_back("7");
        pool::CommandResult r = cvchres(args);
        // This holds for the case with -e and -o as well: it prints a line about incompatible
        // options, yet the request is sent and the status is 0.
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::vector<std::string> g = taken();
        // Fatal, because the next line reads the first element.
        ASSERT_EQ(g.size(), 1u) << r.out;
        EXPECT_EQ(g[0], id + ": " + c.request);
        // The message names the id in its full form.
        EXPECT_EQ(r.out, (c.args[0] == "-e" ? "cvchres: 2512-868 Incompatible options specified.\n" : "") +
                             sent(id));
    }

    // Quiet: nothing printed; an occurrence id and a full id stay as given.
    pool::CommandResult q = cvchres({"-q", "-d", "+5", "-R", "other.12.r.3"});
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.out, "");
    std::vector<std::string> g = taken();
    ASSERT_EQ(g.size(), 1u);
    // Five minutes become 300 seconds, and the sign joined to the number gives type 3, a change
    // relative to the present duration.
    EXPECT_EQ(g[0], "other.12.r.3: duration 3 300");
}

TEST_F(ChangeCommand, OptionErrorsSendNothing) {
    // Shared by the cases with a faulty start time; each expects it directly before the usage.
    const std::string start_fault =
        "cvchres: 2512-846 Either the start time was not specified or the time format is not valid.\n     "
        "For a "
        "one-time reservation, the start time must be specified using the format:\n     [mm/dd[/[cc]yy] "
        "]HH:MM.\n\n"
        "     For a recurring reservation, the start time must be specified\n     using the crontab format "
        "of 'minute "
        "hour day_of_month month day_of_week'.\n";
    const struct {
        const char *what;
        std::vector<std::string> args;
        // The whole output, not a part of it. Most cases end with the usage, but a list that holds
        // only a sign gives its message alone.
        std::string out;
        // Two cases expect 0: a reservation with no change asked for, and -?, which wins even over
        // the faulty -t before it.
        int status;
    } cases[] = {
        {"no reservation", {"-t", "+", "30"}, "cvchres: 2512-869 Reservation ID is required.\n" + kUsage, 1},
        {"a reservation and no change", {"-R", "7"}, kUsage, 0},
        {"-R without its id",
         {"-d", "5", "-R"},
         "cvchres: 2512-848 No reservation was specified. reservation is required with the -R option.\n" +
             kUsage,
         1},
        {"a second node option",
         {"-n", "2", "-c", "5", "-R", "7"},
         "cvchres: 2512-039 The -c option is not compatible with any of the following options: -n, -h, -j, "
         "-f, -F.\n" +
             kUsage,
         1},
        {"a host list after a count",
         {"-n", "2", "-h", "a", "-R", "7"},
         "cvchres: 2512-039 The -h option is not compatible with any of the following options: -n, -j, -f, "
         "-c, -F.\n" +
             kUsage,
         1},
        {"-i without a value",
         {"-R", "7", "-i"},
         "cvchres: 2512-872 The argument for the -i option is missing or missing a blank.\n" + kUsage,
         1},
        {"-d without words",
         {"-d", "-R", "7"},
         "cvchres: 2512-872 The argument for the -d option is missing or missing a blank.\n" + kUsage,
         1},
        {"a duration that is no number", {"-d", "x", "-R", "7"}, kUsage, 1},
        {"a number that is not the last word", {"-d", "+", "10", "20", "-R", "7"}, kUsage, 1},
        {"a sign with no number", {"-t", "+", "-R", "7"}, kUsage, 1},
        {"three start words", {"-t", "12/30", "14:00", "15:00", "-R", "7"}, start_fault + kUsage, 1},
        {"no start words", {"-t", "-R", "7"}, start_fault + kUsage, 1},
        {"a start that is no time", {"-t", "25:99", "-R", "7"}, start_fault + kUsage, 1},
        {"a first occurrence without a colon", {"-t", "0 8 * * * 1000", "-R", "7"}, start_fault + kUsage, 1},
        {"-h without words",
         {"-h", "-R", "7"},
         "cvchres: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n" + kUsage,
         1},
        {"-h with only a sign",
         {"-h", "+", "-R", "7"},
         "cvchres: 2512-262 Encountered one or more errors while processing the list of host names.\n",
         1},
        {"-U without words",
         {"-U", "-R", "7"},
         "cvchres: 2512-848 No userlist was specified. userlist is required with the -U option.\n" + kUsage,
         1},
        {"-U with only a sign",
         {"-U", "-", "-R", "7"},
         "cvchres: 2512-263 Encountered one or more errors while processing the list of user names.\n",
         1},
        {"-G with only a sign",
         {"-G", "+", "-R", "7"},
         "cvchres: 2512-849 Encountered one or more errors while processing the list of group names.\n",
         1},
        {"-F without a file",
         {"-R", "7", "-F"},
         "cvchres: 2512-848 No host_file was specified. A host_file is required with the -F option.\n" +
             kUsage,
         1},
        {"-j without a step",
         {"-R", "7", "-j"},
         "cvchres: 2512-848 No jobstep was specified. jobstep is required with the -j option.\n" + kUsage,
         1},
        {"a binding method that is none",
         {"-m", "hard", "-R", "7"},
         "cvchres: 2512-895 The binding method must be soft or firm..\n" + kUsage,
         1},
        {"no binding method",
         {"-R", "7", "-m"},
         "cvchres: 2512-895 The binding method must be soft or firm.\n" + kUsage,
         1},
        {"-e without words",
         {"-e", "-R", "7"},
         "cvchres: 2512-776 Either the expiration time was not specified or the time format is not valid.\n  "
         "   The "
         "time should be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n" +
             kUsage,
         1},
        {"-e with three words", {"-e", "12/31", "10:00", "x", "-R", "7"}, kUsage, 1},
        {"shared neither yes nor no", {"-s", "maybe", "-R", "7"}, kUsage, 1},
        {"-c with a second word", {"-c", "5", "6", "-R", "7"}, kUsage, 1},
        {"an unknown letter", {"-x", "-R", "7"}, kUsage, 1},
        {"short usage before anything else", {"-t", "x", "-?"}, kUsage, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pool::CommandResult r = cvchres(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status) << r.err;
    }

    // At most 255 change records: 255 go out, one more refuses the line.
    std::vector<std::string> many(255, "-o");
    many.push_back("-R");
    many.push_back("7");
    pool::CommandResult r = cvchres(many);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // This makes it 256 records, and the line is refused with the usage.
    many.insert(many.begin(), "-o");
    r = cvchres(many);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.status, 1);
    // The list was not emptied since the start of the test, so the single entry also shows that
    // none of the cases above, nor the line with 256 records, sent a request.
    std::vector<std::string> g = taken();
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0], pool.host + ".7.r: single");

    // A time the library cannot read, a day that does not exist among them,
    // and an id that names no reservation are refused before anything is
    // sent.
    const struct {
        // These lines pass the option checks and fail only when the library builds the request.
        // That is why the output has three parts: the reason, the usage and the result of
        // cv_change_reservation().
        std::vector<std::string> args;
        std::string why;
    } refused[] = {
        {{"-e", "13/45", "10:00", "-R", "7"},
         "2512-884 The expiration \"13/45 10:00\" is not a valid time; the format is [mm/dd[/[cc]yy] "
         "]HH:MM."},
        {{"-t", "02/30", "10:00", "-R", "7"},
         "2512-884 The start time \"02/30 10:00\" is not a valid time; the format is [mm/dd[/[cc]yy] "
         "]HH:MM."},
        {{"-d", "5", "-R", "host.r"},
         "2512-879 The reservation request is not valid: the reservation id is not [host.]rid[.r[.oid]]."},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.why);
        r = cvchres(c.args);
        EXPECT_EQ(r.out,
                  "cvchres: " + c.why + "\n" + kUsage +
                      "cvchres: 2512-867 Unable to complete the request. cv_change_reservation() returns "
                      "RESERVATION_REQUEST_DATA_NOT_VALID.\n");
        EXPECT_EQ(r.status, 1);
    }
    // Covers the three refused lines alone, as the call above took what came before.
    EXPECT_TRUE(taken().empty());
}

TEST_F(ChangeCommand, WhatEachAnswerPrints) {
    const std::string id = pool.host + ".7.r";
    const struct {
        // What the central manager sends back. The command turns the number into a name and, for
        // -19 and -6, adds a sentence on the cause; -18 puts the usage first.
        int answer;
        std::string out;
        int status;
    } cases[] = {
        {-18,
         kUsage + "cvchres: 2512-867 Unable to complete the request. cv_change_reservation() returns "
                  "RESERVATION_REQUEST_DATA_NOT_VALID.\n",
         1},
        {-19,
         "cvchres: 2512-867 Unable to complete the request. cv_change_reservation() returns "
         "RESERVATION_NO_PERMISSION.\ncvchres: Only the owner of a reservation or a Corvane administrator "
         "may "
         "do this.\n",
         1},
        {-6,
         "cvchres: 2512-867 Unable to complete the request. cv_change_reservation() returns "
         "RESERVATION_GROUP_LIMIT_EXCEEDED.\ncvchres: The reservation's group owns as many reservations as "
         "the "
         "max_reservations keyword of its group stanza allows.\n",
         1},
        {-13,
         "cvchres: 2512-867 Unable to complete the request. cv_change_reservation() returns "
         "RESERVATION_NO_RESOURCES.\n",
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        answer = c.answer;
        // -q silences only the message of success; the errors must appear in full.
        pool::CommandResult r = cvchres({"-q", "-d", "+", "30", "-R", id});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status) << r.err;
    }
    // Sent and never answered: the outcome is unknown.
    answer_it = false;
    pool::CommandResult r = cvchres({"-d", "+", "30", "-R", id});
    const std::string unknown =
        "cvchres: 2512-874 cv_change_reservation() returns RESERVATION_API_NO_REPLY. Please "
        "use cvqres to check whether the request has been granted.\n";
    // The subtraction below is unsigned: an output shorter than the expected text would wrap round
    // and make substr() throw, so this check must be fatal. Only the end of the output is
    // compared.
    ASSERT_GE(r.out.size(), unknown.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - unknown.size()), unknown);
    EXPECT_EQ(r.status, 1);
    // Four answered requests and the unanswered one. A sixth would mean that the command had
    // repeated a request whose outcome it did not know.
    EXPECT_EQ(taken().size(), 5u);

    // No central manager at all: nothing was sent.
    cm.reset();
    r = cvchres({"-d", "+", "30", "-R", id});
    EXPECT_NE(r.out.find("cv_change_reservation() returns RESERVATION_API_CANT_CONNECT.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.status, 1);
}

// -f submits the job through the job queue daemon, whose report of it
// reaches the central manager after the submission's answer; the change
// request goes straight there and can come first. The central manager's
// "no such step" is then asked again until it knows the step.
TEST(ChangeCommandJob, ARequestThatComesBeforeItsJobsStepIsAskedAgain) {
    // Declared first, so that it outlives the central manager made below.
    pool::ScheddPool pool;
    std::string why = pool.startMunge();
    if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
    pool.writeScheddConfig();
    // These, the mutex and `step` are declared before `cm` because its handler refers to them;
    // being destroyed in reverse order, they outlive its connection threads.
    std::atomic<int> asked{0}, unknown{2};  // "no such step" answers to give
    std::mutex m;
    std::string step;
    pool::FakeNegotiator cm(pool.port("NEGOTIATOR_STREAM_PORT"), [&](int code, CvConnStream &s, bool *keep) {
        // The job queue daemon's own messages come to this port too; they are left to the listener
        // and not counted.
        if (code != 124) return 0;
        Parms parms;
        Element *e = &parms;
        const bool read = Element::route_decode(s, e) && e == &parms;
        s.skiprecord();
        if (read) {
            std::lock_guard<std::mutex> l(m);
            step = parms.job_step.chars();
        }
        ++asked;
        // The value before the decrement decides: 2 and 1 give "no such step", 0 gives success.
        // The third request is thus the first one granted.
        int r = unknown-- > 0 ? RESERVATION_JOBSTEP_NOT_EXIST : 0;
        s.encode();
        *keep = s.route(r) && s.endofrecord(true);
        return 1;
    });
    // Started only now, when the central manager it reports to is already listening.
    ASSERT_NE(pool.startSchedd(), nullptr);
    const std::string file = pool.dir + "/bind.cmd";
    // The smallest job: a single queue statement makes a single step, whose number is 0.
    pool::write_file(file, "# @ executable = /bin/true\n# @ queue\n");
    const std::string id = pool.host + ".7.r";
    pool::CommandResult r = pool::run(pool, "cvchres", {"-f", file, "-R", id});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("has been submitted.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cvchres: The request to change reservation " + id + " has been sent to Corvane.\n"),
              std::string::npos)
        << r.out;
    // Two refusals and the request that was granted. Fewer would mean that the command gave up,
    // more that it went on after success.
    EXPECT_EQ(asked.load(), 3);
    // Declared after `cm`, so the lock is released before the listener is destroyed at the end of
    // the test.
    std::lock_guard<std::mutex> l(m);
    // The request must name the step of the job just submitted. The job's number is not known
    // beforehand, so only the step number is looked for.
    EXPECT_NE(step.find(".0"), std::string::npos) << step;
}

}  // namespace
