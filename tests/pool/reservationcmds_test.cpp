// The reservation commands cvmkres and cvbind in a one-machine cluster of
// real daemons (negotiator with SCHEDULER_TYPE = BACKFILL, job queue daemon,
// execution daemon): a reservation made by count, by host list and by a
// job step reaches the negotiator through the job queue daemon, which keeps
// its copy; a held step is bound with cvbind and shows its reservation in
// cvq; a job queue daemon killed and started again reconciles with the
// negotiator. The commands' option errors, usage and messages come first.
#include <signal.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ReservationCommandPool.h"

namespace {

// Tests on this fixture run with the base's own settings; the fixtures further down assign a limit
// or the scheduler in their constructors.
class ReservationCommands : public pool::ReservationCommandPool {
  protected:
    ReservationCommands() : ReservationCommandPool("rc") {}
};

// Compared character for character with what the command prints, so blanks and the final newline
// count. Adjacent literals are joined by the compiler, so the breaks between them add nothing to
// the text.
const char *const kMkresUsage =
    "Usage: cvmkres { -? | -H | -v | [ -q ] -t start_time -d duration { -n number_of_nodes | -h free | -h "
    "hostlist | "
    "-j jobstep | -f job_command_file | -c number_of_vq_cnodes | -F host_file } [ -U userlist ] [ -G "
    "grouplist ] "
    "[ -s { yes | no } ] [ -i { yes | no } ] [ -g group ] [ -m binding_method ] [ -e expiration ] }\n";
const char *const kBindUsage =
    "Usage: cvbind { -? | -H | -v | [ -q ] [ -m soft|firm ] { -r | -R reservation_id } jobsteplist }\n";
// Holds the message alone. The rows that expect it append the usage text, which works because
// usage is a std::string; adding two char pointers would not compile.
const char *const kStartFault =
    "cvmkres: 2512-846 Either the start time was not specified or the time format is not valid.\n     For a "
    "one-time reservation, the start time must be specified using the format:\n     [mm/dd[/[cc]yy] "
    "]HH:MM.\n\n"
    "     For a recurring reservation, the start time must be specified\n     using the crontab format of "
    "'minute "
    "hour day_of_month month day_of_week'.\n";

// Each row is one command line with its complete expected output and exit status. Three shapes
// occur: usage alone (status 0 only when asked for with -?), a message followed by usage, and a
// message alone for a number that was read but is too small, such as -d 0, -n 0 or -c 0. The
// messages are told apart by their wording, so a change to any text must be made here too.
TEST_F(ReservationCommands, OptionErrorsUsageAndMessages) {
    const std::string usage = kMkresUsage;
    // The type is used again for the cvbind rows below. what only labels a failing row, args
    // excludes the command's name, and out is the whole standard output.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {"short usage, before any other option", {"-t", "x", "-?"}, usage, 0},
        {"a second node option",
         {"-t", "14:00", "-d", "30", "-n", "2", "-h", "a", "b"},
         "cvmkres: 2512-039 The -h option is not compatible with any of the following options: -n, -j, -f, "
         "-c, -F.\n" +
             usage,
         1},
        {"three start words",
         {"-t", "12/30", "14:00", "15:00", "-d", "30", "-n", "1"},
         kStartFault + usage,
         1},
        {"a recurring start with a second word",
         {"-t", "0 8 * * *", "10:00", "-d", "30", "-n", "1"},
         kStartFault + usage,
         1},
        {"a first occurrence without a colon",
         {"-t", "0 8 * * * 1000", "-d", "30", "-n", "1"},
         kStartFault + usage,
         1},
        {"no start", {"-d", "30", "-n", "1"}, kStartFault + usage, 1},
        {"a duration of 0",
         {"-t", "14:00", "-d", "0", "-n", "1"},
         "cvmkres: 2512-847 Duration of at least 1 minute(s) must be specified.\n",
         1},
        {"a duration that is no number", {"-t", "14:00", "-d", "x", "-n", "1"}, usage, 1},
        {"no duration",
         {"-t", "14:00", "-n", "1"},
         "cvmkres: 2512-847 Duration of at least 1 minute(s) must be specified.\n" + usage,
         1},
        {"no nodes",
         {"-t", "14:00", "-d", "30", "-n", "0"},
         "cvmkres: 2512-852 The minimum number of nodes that may be reserved is 1.\n",
         1},
        {"an expiration for a one-time reservation, after the pass",
         {"-t", "14:00", "-e", "12/31", "10:00", "-d", "30", "-n", "1"},
         "cvmkres: 2512-777 The expiration time cannot be set for a one-time reservation.\n" + usage,
         1},
        {"a binding method that is none",
         {"-t", "14:00", "-d", "30", "-n", "1", "-m", "hard"},
         "cvmkres: 2512-895 The binding method must be soft or firm.\n" + usage,
         1},
        {"shared neither yes nor no", {"-t", "14:00", "-d", "30", "-n", "1", "-s", "maybe"}, usage, 1},
        {"no node option",
         {"-t", "14:00", "-d", "30"},
         "cvmkres: 2512-875 The method for reserving nodes and the associated data must be specified using "
         "one of the "
         "following options: -j, -n, -h, -f, -c, -F.\n" +
             usage,
         1},
        {"an empty user list",
         {"-t", "14:00", "-d", "30", "-n", "1", "-U"},
         "cvmkres: 2512-848 No userlist was specified. A userlist is required with the -U option.\n" + usage,
         1},
        {"an empty group list",
         {"-t", "14:00", "-d", "30", "-n", "1", "-G"},
         "cvmkres: 2512-848 No grouplist was specified. grouplist is required with the -G option.\n" + usage,
         1},
        {"-n without its count",
         {"-t", "14:00", "-d", "30", "-n"},
         "cvmkres: 2512-872 The argument for the -n option is missing or missing a blank.\n" + usage,
         1},
        {"-i without yes or no",
         {"-t", "14:00", "-d", "30", "-n", "1", "-i"},
         "cvmkres: 2512-872 The argument for the -i option is missing or missing a blank.\n" + usage,
         1},
        {"-h without hosts",
         {"-t", "14:00", "-d", "30", "-h"},
         "cvmkres: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n" + usage,
         1},
        {"-j without a step",
         {"-t", "14:00", "-d", "30", "-j"},
         "cvmkres: 2512-848 No jobstep was specified. A jobstep is required with the -j option.\n" + usage,
         1},
        {"-g without a group",
         {"-t", "14:00", "-d", "30", "-n", "1", "-g"},
         "cvmkres: 2512-848 No group was specified. group is required with the -g option.\n" + usage,
         1},
        {"no c-nodes",
         {"-t", "14:00", "-d", "30", "-c", "0"},
         "cvmkres: 2512-852 The minimum number of nodes that may be reserved is 1.\n",
         1},
        {"a binding method missing",
         {"-t", "14:00", "-d", "30", "-n", "1", "-m"},
         "cvmkres: 2512-895 The binding method must be soft or firm.\n" + usage,
         1},
        {"an expiration of three words",
         {"-t", "0 8 * * *", "-d", "30", "-n", "1", "-e", "12/31", "10:00", "x"},
         "cvmkres: 2512-776 Either the expiration time was not specified or the time format is not valid.\n"
         "     The time should be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n" +
             usage,
         1},
        {"a later option's error before the one-time expiration",
         {"-t", "14:00", "-e", "12/31", "10:00", "-d", "0", "-n", "1"},
         "cvmkres: 2512-847 Duration of at least 1 minute(s) must be specified.\n",
         1},
        {"a word of no option", {"-t", "14:00", "-d", "30", "-n", "1", "extra"}, usage, 1},
        {"an unknown letter", {"-x"}, usage, 1},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the trace names
    // the row that failed.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pool::CommandResult r = as_user("cvmkres", c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status) << r.err;
    }

    const std::string bind = kBindUsage;
    // The host and job names are made up, since these rows end at the check of the command line.
    // "host.12.r" has the form of a reservation id: host, number 12, r. "host.r" lacks the number
    // and gets the format message. In the last row the job step comes before -R, and the fault
    // reported is still the id that -R lacks.
    Case binds[] = {
        {"short usage", {"-?"}, bind, 0},
        {"both -R and -r", {"-R", "12", "-r", "job.1"}, bind, 1},
        {"neither -R nor -r", {"job.1"}, bind, 1},
        {"no job step",
         {"-R", "host.12.r"},
         "cvbind: 2512-880 A list of job steps must be specified when binding to or unbinding from a "
         "reservation.\n" +
             bind,
         1},
        {"not a reservation id",
         {"-R", "host.r", "host.5.0"},
         "cvbind: 2512-885 The ID of an existing reservation to which job steps are bound must be in the "
         "format "
         "[host.]rid[r[.oid]].\n" +
             bind,
         1},
        {"a binding method that is none",
         {"-m", "hard", "-R", "host.12.r", "host.5.0"},
         "cvbind: 2512-895 The binding method must be soft or firm.\n" + bind,
         1},
        {"-R without its id",
         {"host.5.0", "-R"},
         "cvbind: 2512-881 The ID of an existing reservation must be provided when binding job steps to a "
         "reservation.\n" +
             bind,
         1},
    };
    // Standard error is not compared in either loop; it is only printed when the status differs.
    for (const Case &c : binds) {
        SCOPED_TRACE(c.what);
        pool::CommandResult r = as_user("cvbind", c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status) << r.err;
    }
}

// A user at its limit, then a group at its limit: the line after the
// refusal gives the value in force and the stanza and file that set it.
class ReservationLimits : public pool::ReservationCommandPool {
  protected:
    // googletest constructs the fixture before it calls SetUp or the test body, so both limits are
    // in place by then. The group's limit is one above the user's, which lets the test reach the
    // user's limit first and the group's later.
    ReservationLimits() : ReservationCommandPool("rl") {
        user_limit = 1;
        group_limit = 2;
    }
};

// The count goes: the user makes one (user 1 of 1, group 1 of 2) and is refused a second; root
// makes one (group 2 of 2) and is refused the next. The starts at 120, 300, 400 and 500 minutes
// with 30 minutes each never overlap, so a refusal comes from a limit and not from the one machine
// being taken.
TEST_F(ReservationLimits, TheRefusalNamesTheValueAndTheStanzaThatSetIt) {
    // The refusals quote this path as the place where the limit is set, so it must match the
    // pool's file exactly.
    const std::string admin = pool.dir + "/corv.admin";
    // ASSERT, because the refusal of the next request means nothing unless this one was made and
    // counted.
    pool::CommandResult r = mkres(120, 30, {"-n", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = mkres(300, 30, {"-n", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "cvmkres: 2512-876 The reservation has not been created. cv_make_reservation() returns "
              "RESERVATION_USER_LIMIT_EXCEEDED.\ncvmkres: The user " +
                  user.name +
                  " owns as many reservations as max_reservations allows: max_reservations = 1, set by "
                  "the user stanza \"" +
                  user.name + "\" of " + admin + " (-1 is no limit).\n")
        << r.err;
    // Root's own limit is 10; the group's (No_Group) 2 is reached by root's
    // first reservation and the user's.
    r = pool::run(pool, "cvmkres", [&] {
        // at() yields the start as separate words, and each must be an argument of its own, so the
        // list is built up as -t, date, time, -d, 30, -n, 1. The command goes through pool::run
        // instead of as_user, which makes root the owner: the user's limit of 1 does not apply,
        // but the group's count still grows.
        std::vector<std::string> a = {"-t"};
        for (const std::string &w : at(400)) a.push_back(w);
        a.insert(a.end(), {"-d", "30", "-n", "1"});
        return a;
    }());
    // The group now holds two reservations, its full allowance, which the next request depends on.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = pool::run(pool, "cvmkres", [&] {
        std::vector<std::string> a = {"-t"};
        for (const std::string &w : at(500)) a.push_back(w);
        a.insert(a.end(), {"-d", "30", "-n", "1"});
        return a;
    }());
    EXPECT_EQ(r.status, 1);
    // Searches for the return code and the line after it, leaving the start of the first line
    // unchecked. The limit named is the group's 2, although root's own limit still has room.
    EXPECT_NE(
        r.out.find("RESERVATION_GROUP_LIMIT_EXCEEDED.\ncvmkres: The group No_Group owns as many "
                   "reservations as max_reservations allows: max_reservations = 2, set by the group stanza "
                   "\"No_Group\" of " +
                   admin + " (-1 is no limit).\n"),
        std::string::npos)
        << r.out << r.err;
}

// The requests share one machine and build on each other, so their order and times matter. The
// first takes minutes 120 to 150 from now, the second 200 to 230, and the daily one starts at
// about 300; none of these overlap. The last request, at 125, is refused only because the first
// still stands.
TEST_F(ReservationCommands, MadeByCountByHostAndQuietlyTooCloseRefused) {
    // By count: the id names the job queue daemon's machine, which keeps
    // its copy.
    pool::CommandResult r = mkres(120, 30, {"-n", "1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string id = made_id(r);
    ASSERT_NE(id, "") << r.out;
    // rfind with position 0 looks only at the start of the string, so this holds just when the id
    // begins with the host's name and a dot.
    EXPECT_EQ(id.rfind(pool.host + ".", 0), 0u) << id;
    EXPECT_TRUE(pool::Pool::waitLog(*pool.schedd, "Store Reservation " + id + " in ReservationQueue", 20000));

    // Quiet, by host list, soft binding, shared: nothing printed.
    r = mkres(200, 30, {"-q", "-h", pool.host, "-m", "SOFT", "-s", "YES", "-i", "no"});
    // With -q no id is printed, so the reservation is checked through the negotiator's log
    // instead. SOFT and YES in capitals also show that these words are accepted in either case.
    // The blank that ends the searched text keeps a longer number beginning with 9 from matching.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    // Its mode: shared and soft.
    EXPECT_TRUE(pool::Pool::waitLog(*pool.negotiator, "mode=9 ", 20000));

    // Recurring: every day at a time five hours ahead, until a week later.
    {
        // Five hours is 300 minutes, clear of the two reservations already made on the machine.
        const time_t t = time(nullptr) + 5 * 3600;
        struct tm lt;
        localtime_r(&t, &lt);
        // The crontab order is minute, then hour, in local time and without leading zeros: a start
        // at 14:07 gives "7 14 * * *". Seconds are dropped.
        const std::string crontab = std::to_string(lt.tm_min) + " " + std::to_string(lt.tm_hour) + " * * *";
        // 7 * 24 * 60 is 10080 minutes. The result is two words, the date and the time; the date
        // is used again below for a first occurrence.
        std::vector<std::string> expire = at(7 * 24 * 60);
        r = as_user("cvmkres", {"-t", crontab, "-d", "30", "-n", "1", "-e", expire[0], expire[1]});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::string recurring = made_id(r);
        ASSERT_NE(recurring, "") << r.out;
        // The log shows the schedule as it was given, so the same string serves for the command
        // and for the search.
        EXPECT_TRUE(pool::Pool::waitLog(*pool.negotiator, "schedule=" + crontab, 20000));
        // A first occurrence that is not one of the schedule's times.
        r = as_user("cvmkres", {"-t", crontab + " " + expire[0] + " 00:01", "-d", "30", "-n", "1"});
        // The first occurrence travels in the same -t argument, after the five crontab fields. The
        // date alone would fit a daily schedule; it is the time 00:01 that does not. Usage follows
        // the message, as it does for other errors in the options.
        EXPECT_EQ(r.out,
                  "cvmkres: 2512-778 The start time specified for the first occurrence of a reservation does "
                  "not correspond to a time that the reservation is to occur.\n" +
                      std::string(kMkresUsage));
        EXPECT_EQ(r.status, 1);
    }

    // Inside RESERVATION_MIN_ADVANCE_TIME.
    r = mkres(2, 30, {"-n", "1"});
    // A start two minutes ahead is well formed, so the refusal comes back from
    // cv_make_reservation() and no usage is printed. A second line explains the code in terms of
    // the two settings involved.
    EXPECT_EQ(r.out,
              "cvmkres: 2512-876 The reservation has not been created. cv_make_reservation() returns "
              "RESERVATION_TOO_CLOSE.\ncvmkres: The reservation would begin too soon: its set-up "
              "(RESERVATION_SETUP_TIME) must begin no sooner than RESERVATION_MIN_ADVANCE_TIME minutes from "
              "now, and not in the past.\n");
    EXPECT_EQ(r.status, 1);

    // The machine is taken then.
    r = mkres(125, 30, {"-h", pool.host});
    // Minutes 125 to 155 cut into the first reservation's 120 to 150, which was made without -s
    // and holds the only machine.
    EXPECT_EQ(r.out,
              "cvmkres: 2512-876 The reservation has not been created. cv_make_reservation() returns "
              "RESERVATION_NO_RESOURCES.\n");
    EXPECT_EQ(r.status, 1);
}

// One held step goes through the whole cycle: reserve by its needs, bind, a failed bind of another
// job, bind again, unbind. The reservation outlives the unbinding, and the restart at the end
// relies on that.
TEST_F(ReservationCommands, AHeldStepIsBoundAndTheDaemonsReconcileAfterARestart) {
    // The user hold keeps the step from starting, so it is still there to be bound and unbound.
    // The single queue statement makes one step, numbered 0.
    const std::string file = pool.jobFile(
        user, "held.cmd",
        "# @ hold = user\n# @ wall_clock_limit = 00:10:00\n# @ output = held.out\n# @ queue\necho ran\n");
    const std::string job = pool.submitAs(user, file);
    ASSERT_NE(job, "");
    // The reservation below is sized from this step, so the negotiator must have taken the step in
    // before it is asked.
    ASSERT_TRUE(pool::Pool::waitLog(*pool.negotiator, "Step " + job + ".0 enqueued", 30000));

    // By the held step's needs.
    pool::CommandResult r = mkres(120, 30, {"-j", job + ".0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string id = made_id(r);
    ASSERT_NE(id, "") << r.out;

    r = as_user("cvbind", {"-R", id, job + ".0"});
    // The message says only that the request was sent; whether the binding took effect is checked
    // with cvq below.
    EXPECT_EQ(r.out,
              "cvbind: Request to bind job steps to reservation " + id + " has been sent to Corvane.\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // Asks up to 60 times with 250 ms between, about 15 seconds plus the time cvq itself takes,
    // and stops at the first listing that shows the id. A reservation id ends in r and a step id
    // in a number, so the step's own id cannot be mistaken for it.
    bool shown = false;
    for (int i = 0; i < 60 && !shown; ++i) {
        pool::CommandResult q = as_user("cvq", {"-f", "%id", "%R"});
        shown = q.out.find(id) != std::string::npos;
        if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_TRUE(shown) << "cvq never showed the step's reservation";

    // A job that does not exist is bound to nothing: said, and exit 1 (no
    // "has been sent"); a step bound as asked already stays so.
    r = as_user("cvbind", {"-R", id, pool.host + ".9999.0"});
    EXPECT_EQ(
        r.out,
        "cvbind: 2512-867 Unable to complete the request. cv_bind() returns RESERVATION_JOBSTEP_NOT_EXIST."
        "\ncvbind: 2512-882 Bind request failed. The job steps are not bound to reservation " +
            id + ".\n");
    EXPECT_EQ(r.status, 1) << r.err;
    // Binding a step again to the reservation it already has counts as success, not as an error.
    r = as_user("cvbind", {"-R", id, job + ".0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    // Unbinding names only the step; -r takes no reservation id, and giving both is a usage error.
    r = as_user("cvbind", {"-r", job + ".0"});
    EXPECT_EQ(r.out,
              "cvbind: Request to unbind job steps from their respective reservations has been sent to "
              "Corvane.\n");
    EXPECT_EQ(r.status, 0) << r.err;

    // The job queue daemon dies and comes back: the two reconcile.
    const size_t from = pool::read_file(pool.negotiator->log).size();
    // SIGKILL cannot be caught, so the daemon gets no chance to finish or save anything; after the
    // restart it has only what it had already stored. The log's size was taken before this, so
    // lines from the daemon's first start cannot satisfy the waits below.
    kill(pool.schedd->pid, SIGKILL);
    // The old process must be gone before a new one is started in its place.
    ASSERT_TRUE(pool::Pool::waitExit(*pool.schedd, 10000));
    pool.startSchedd();
    EXPECT_TRUE(
        pool::Pool::waitLog(*pool.negotiator, "Synchronize reservations with schedd on", 30000, from));
    // The count is 1 because this test made a single reservation, and unbinding its step did not
    // remove it.
    EXPECT_TRUE(pool::Pool::waitLog(*pool.negotiator, "RES_SYNC: Received 1 reservations from schedd on",
                                    30000, from));
}

// By job command file: the job is submitted with both steps asking for the
// reservation made with it, the reservation is made by its first step and
// binds both.
TEST_F(ReservationCommands, AJobCommandFileIsSubmittedAndItsStepsBound) {
    // Two queue statements give the job two steps from one file.
    const std::string file = pool.jobFile(user, "two.cmd",
                                          "# @ wall_clock_limit = 00:10:00\n# @ output = two.out\n# @ queue\n"
                                          "# @ queue\necho ran\n");
    pool::CommandResult r = mkres(120, 30, {"-f", file});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::smatch m;
    // Both lines are matched with their order: the reservation first, then the job. The match
    // points into r.out, so r must not be assigned again until the two ids have been copied out.
    ASSERT_TRUE(
        std::regex_search(r.out, m,
                          std::regex("^cvmkres: The reservation (\\S+) has been successfully made\\.\n"
                                     "cvmkres: The job \"(\\S+)\" has been submitted\\.\n$")))
        << r.out;
    const std::string id = m[1].str(), job = m[2].str();
    std::string shown;
    // shown is filled by the call and printed on failure, so the message tells what was seen in
    // place of the binding.
    EXPECT_TRUE(bothStepsBound(job, id, shown)) << shown;
}

}  // namespace

// Under the default scheduler the negotiator takes no reservation: each
// command that asks for a change says so in its own failure message and
// exits 1; the query finds nothing to report.
class ReservationCommandsDefaultScheduler : public pool::ReservationCommandPool {
  protected:
    // As with the limits, the value is set in the constructor so that it is there before SetUp
    // runs.
    ReservationCommandsDefaultScheduler() : ReservationCommandPool("rd") { scheduler = "CV_DEFAULT"; }
};

// The commands are given well-formed arguments, so they get past their own checks and the refusal
// is the scheduler's. The id need not belong to a real reservation, and a start in 2099 cannot be
// refused as too soon.
TEST_F(ReservationCommandsDefaultScheduler, EachCommandSaysTheSchedulerTakesNoReservation) {
    const std::string id = pool.host + ".1.r";
    // Here the command varies by row too. cvqres is run in its short and long forms; both report
    // nothing and exit 0, since an empty answer to a query is no failure.
    const struct {
        const char *cmd;
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {"cvmkres",
         {"-t", "12/30/2099", "10:00", "-d", "30", "-n", "1"},
         "cvmkres: 2512-876 The reservation has not been created. cv_make_reservation() returns "
         "RESERVATION_WRONG_SCHEDULER.\n",
         1},
        {"cvchres",
         {"-d", "+", "5", "-R", id},
         "cvchres: 2512-867 Unable to complete the request. cv_change_reservation() returns "
         "RESERVATION_WRONG_SCHEDULER.\n",
         1},
        {"cvrmres",
         {"-R", id},
         "cvrmres: 2512-867 Unable to complete the request. cv_remove_reservation() returns "
         "RESERVATION_WRONG_SCHEDULER.\n",
         1},
        {"cvbind",
         {"-R", id, pool.host + ".1.0"},
         "cvbind: 2512-867 Unable to complete the request. cv_bind() returns RESERVATION_WRONG_SCHEDULER.\n"
         "cvbind: 2512-882 Bind request failed. The job steps are not bound to reservation " +
             id + ".\n",
         1},
        {"cvqres", {}, "cvqres: There is currently no reservation status to report.\n", 0},
        {"cvqres", {"-l"}, "cvqres: There is currently no reservation status to report.\n", 0},
    };
    // No row leaves anything behind for the next, so the rows do not depend on their order.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        pool::CommandResult r = as_user(c.cmd, c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status) << r.err;
    }
}

// A job whose command file names a reservation, under the default
// scheduler: the negotiator drops the request and the step runs at once as
// an ordinary step, not waiting for a reservation that cannot come.
TEST_F(ReservationCommandsDefaultScheduler, AStepNamingAReservationRunsAsAnOrdinaryStep) {
    const std::string id = pool.host + ".1.r";
    // The step writes a word to a file in the job directory; finding it there proves that the step
    // really ran, not just that it was accepted.
    const std::string file = pool.jobFile(
        user, "named.cmd",
        "# @ reservation_id = " + id +
            "\n# @ executable = /bin/sh\n# @ arguments = -c \"echo ran > named.txt\"\n# @ queue\n");
    const std::string job = pool.submitAs(user, file);
    ASSERT_FALSE(job.empty());
    EXPECT_TRUE(pool::RoadPool::waitFile(pool.jobs + "/named.txt", "ran", 90000)) << "the step never ran";
    EXPECT_TRUE(pool::Pool::waitLog(
        *pool.negotiator,
        "RES: enqueue_step_reservation: step " + job + ".0: Advance Reservation does not support the",
        10000));
    // An absent line proves something only once the step has been dealt with, so this comes after
    // the waits for its output and for the log line above.
    EXPECT_EQ(pool::read_file(pool.negotiator->log).find("has been added to the orphanpath"),
              std::string::npos);
    // The step must also leave the queue, so the dropped request does not keep the job from
    // finishing.
    EXPECT_TRUE(pool.waitJobGone(user, job, 60000));
}
