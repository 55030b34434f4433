// Steps that name a reservation the negotiator does not hold yet, on the
// whole one-machine road (real negotiator, job queue daemon and execution
// daemon, BACKFILL, jobs by the real cvsubmit, reservations by the real
// cvmkres, cvchres and cvrmres). Such a step waits Not Queued, cvq -s saying why and since
// when, until the reservation is made; then it is bound, queued again and
// runs inside the reservation. A bound step that a restarted job queue
// daemon resends to a restarted negotiator before it restores the
// reservation waits the same way and runs inside it; so does one whose
// job queue daemon alone was restarted. A step bound to a reservation that
// is removed before it begins is unbound on both daemons and runs as an
// ordinary step; one whose reservation is moved earlier runs inside it at
// its new start; one that asks for longer than its reservation lasts is
// unbound at the reservation's end and runs then. A reservation removed
// when idle is cancelled once its step has gone and leaves the job queue
// daemon too, so a restarted negotiator does not take it back; an idle
// occurrence cancelled stays cancelled the same way. A reservation
// restored while setting up holds its machine. Steps bound to a recurring
// reservation run inside its occurrences, a step bound after one
// occurrence ended in the next, one bound before a negotiator restart
// inside the occurrence that follows it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ReservationCommandPool.h"

namespace {

const char *const kIgnored = "but got step in state NOTQUEUED; ignoring this step";

class ReservationWaiting : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << "the road needs a throwaway user: " << user.why;
        const std::string why =
            pool.start(user,
                       "SCHEDULER_TYPE = BACKFILL\nRESERVATION_SETUP_TIME = " + std::to_string(setup_time) +
                           "\nRESERVATION_REMOVE_DELAY = 1\n"
                           "NEGOTIATOR_DEBUG = D_FULLDEBUG D_RESERVATION D_NEGOTIATE\n"
                           "SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD D_RESERVATION\n",
                       false,
                       user.name +
                           ": type = user\n    max_reservations = 10\nNo_Group: type = group\n"
                           "    max_reservations = 10\n");
        if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }

    // cvmkres -t <when> -d 1 -h <host> -m firm [more], as the user: the id
    // made.
    std::string makeReservation(const std::vector<std::string> &when,
                                const std::vector<std::string> &more = {}) {
        std::vector<std::string> args = {"-t"};
        args.insert(args.end(), when.begin(), when.end());
        args.insert(args.end(), {"-d", "1", "-h", pool.host, "-m", "firm"});
        args.insert(args.end(), more.begin(), more.end());
        pool::CommandResult r = pool::run(pool, "cvmkres", args, "", user.name);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::smatch m;
        static const std::regex made("The reservation (\\S+) has been successfully made\\.");
        return std::regex_search(r.out, m, made) ? m[1].str() : std::string();
    }
    std::string makeReservation(time_t at, const std::vector<std::string> &more = {}) {
        return makeReservation(pool::reservation_time_words(at), more);
    }

    // A job for the reservation `id`, once the negotiator has bound its
    // step (empty when it was not submitted or not bound).
    std::string boundJob(const std::string &id) {
        const std::string job = submitFor(id);
        if (job.empty() ||
            !pool::Pool::waitLog(*pool.negotiator, "Bind step " + job + ".0 to reservation " + id, 30000))
            return std::string();
        return job;
    }

    // A reservation beginning at `start` and a job bound to it, whose
    // binding its job queue daemon has stored: the ids of both (the job's
    // empty when either failed).
    std::pair<std::string, std::string> reservationWithBoundJob(time_t start) {
        const std::string id = makeReservation(start);
        std::string job = id.empty() ? std::string() : boundJob(id);
        if (!job.empty() && !pool::Pool::waitLog(*pool.schedd, "RES: JobBindCmd: send_ack to CM", 30000))
            job.clear();
        return {id, job};
    }

    // A job asking for the reservation `id`: it writes the time it ran.
    std::string submitFor(const std::string &id) { return submitJob(id, 30); }

    // A job of `wall` seconds that writes the time it ran, asking for the
    // reservation `id` unless it is empty.
    std::string submitJob(const std::string &id, int wall) {
        const std::string file =
            pool.jobFile(user, "inside.cmd",
                         (id.empty() ? std::string() : "# @ reservation_id = " + id + "\n") +
                             "# @ wall_clock_limit = " + std::to_string(wall) +
                             "\n# @ executable = /bin/sh\n"
                             "# @ arguments = -c \"date +%s > inside.txt\"\n# @ queue\n");
        return pool.submitAs(user, file);
    }

    // The negotiator SIGKILLed and started again: where the new one's lines
    // begin in its log.
    size_t restartNegotiator() {
        kill(pool.negotiator->pid, SIGKILL);
        EXPECT_TRUE(pool::Pool::waitExit(*pool.negotiator, 5000));
        const size_t from = pool::Pool::logSize(*pool.negotiator);
        pool.negotiator = &pool.Pool::start("negotiator2", "cm/Corv_negotiator", "NegotiatorLog",
                                            {"-f", "-c", pool.dir + "/comm"});
        EXPECT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
        return from;
    }

    // The time the job wrote (0 when it did not run within ms).
    long ranAt(int ms) {
        if (!pool::RoadPool::waitFile(pool.jobs + "/inside.txt", "\n", ms)) return 0;
        return atol(pool::read_file(pool.jobs + "/inside.txt").c_str());
    }

    std::string negotiatorLog() { return pool::read_file(pool.dir + "/log/NegotiatorLog"); }

    // RESERVATION_SETUP_TIME of the pool (a derived fixture sets it).
    int setup_time = 0;
    pool::ThrowawayUser user{"rw"};
    pool::RoadPool pool;
};

// Reservations that take their machines 50 s before they begin.
class ReservationSettingUp : public ReservationWaiting {
  protected:
    ReservationSettingUp() { setup_time = 50; }

    // A reservation of one minute made to begin at least 75 s ahead; once
    // it sets up, changed with cvchres `change` when that is not empty; the
    // negotiator restarted and the reservation taken back from its job queue
    // daemon into the queue `into` before it begins. Then an ordinary job
    // of 300 s must wait for the reservation, `minutes` long by then, to
    // end.
    void expectMachineHeldAcrossRestart(const std::vector<std::string> &change, const std::string &into,
                                        int minutes) {
        const time_t start = pool::next_whole_minute(75);
        const std::string id = makeReservation(start);
        ASSERT_FALSE(id.empty());
        ASSERT_TRUE(pool::Pool::waitLog(*pool.negotiator,
                                        "RES: ReservationSetupQueue::process: the state of Reservation " +
                                            id + " has been changed to SETUP.",
                                        150000));
        if (!change.empty()) {
            std::vector<std::string> args = change;
            args.insert(args.end(), {"-R", id});
            // The negotiator sends the job queue daemon a change of its own
            // as the reservation is made: only the update after the
            // command's is the command's.
            const size_t before = pool::Pool::logSize(*pool.schedd);
            pool::CommandResult ch = pool::run(pool, "cvchres", args, "", user.name);
            ASSERT_EQ(ch.status, 0) << ch.out << ch.err;
            ASSERT_TRUE(pool::Pool::waitLog(
                *pool.schedd, "RES: ChangeReservationCmd: Update Reservation " + id, 30000, before));
        }
        const size_t from = restartNegotiator();
        ASSERT_TRUE(pool::Pool::waitLog(
            *pool.negotiator, "RES_SYNC: Received 1 reservations from schedd on " + pool.host, 60000, from));
        ASSERT_TRUE(pool::Pool::waitLog(*pool.negotiator, "Reservation " + id + " has been added to " + into,
                                        10000, from));
        ASSERT_LT(time(nullptr), start) << "the reservation began before the test could look";

        ASSERT_FALSE(submitJob("", 300).empty());
        const long ran = ranAt(60000 * (minutes + 2));
        ASSERT_NE(ran, 0) << "the job never ran";
        EXPECT_GE(ran, static_cast<long>(start) + 60 * minutes)
            << "the job ran on the machine of the reservation";
    }
};

TEST_F(ReservationWaiting, AStepNamingAReservationNotYetMadeRunsInsideItOnceMade) {
    // The first reservation the job queue daemon numbers.
    const std::string id = pool.host + ".1.r";
    const std::string job = submitFor(id);
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(pool::Pool::waitLog(
        *pool.negotiator,
        "Reservation " + id + " doesn't exist. Step " + job + ".0 has been added to the orphanpath.", 30000));
    pool::CommandResult why = pool::run(pool, "cvq", {"-s", job + ".0"}, "", user.name);
    EXPECT_NE(why.out.find("Reservation " + id + " does not exist."), std::string::npos)
        << why.out << why.err;
    // The time beside the message is the time it was set.
    const time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    const std::string year = std::to_string(lt.tm_year + 1900);
    const size_t at = why.out.find("Considered for scheduling at");
    ASSERT_NE(at, std::string::npos) << why.out;
    EXPECT_NE(why.out.substr(at, why.out.find('\n', at) - at).find(year), std::string::npos) << why.out;

    const time_t start = pool::next_whole_minute(15);
    ASSERT_EQ(makeReservation(start), id);
    ASSERT_TRUE(pool::Pool::waitLog(*pool.negotiator,
                                    "Step " + job + ".0 has been removed from the orphanpath.", 10000));
    const long ran = ranAt(150000);
    ASSERT_NE(ran, 0) << "the step never ran";
    EXPECT_GE(ran, static_cast<long>(start)) << "the step ran before its reservation began";
    EXPECT_NE(negotiatorLog().find("RES: Calling do_dispatching for reservation " + id + " with 1 steps"),
              std::string::npos);
    EXPECT_EQ(negotiatorLog().find(kIgnored), std::string::npos);
    EXPECT_TRUE(pool.waitJobGone(user, job, 60000));
}

// Both daemons killed: the negotiator started first, then the job queue
// daemon, which resends its job before it restores the reservation. The
// step waits for it and runs inside it.
TEST_F(ReservationWaiting, ABoundStepResentBeforeItsReservationRunsInsideIt) {
    const time_t start = pool::next_whole_minute(40);
    const std::string id = makeReservation(start);
    ASSERT_FALSE(id.empty());
    const std::string job = boundJob(id);
    ASSERT_FALSE(job.empty());
    // The job queue daemon keeps the reservation and the binding.
    ASSERT_TRUE(
        pool::Pool::waitLog(*pool.schedd, "Reservation " + id + " in ReservationQueue, rc=0.", 30000));
    ASSERT_TRUE(pool::Pool::waitLog(*pool.schedd, "RES: JobBindCmd: send_ack to CM", 30000));

    kill(pool.schedd->pid, SIGKILL);
    kill(pool.negotiator->pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(*pool.schedd, 5000));
    ASSERT_TRUE(pool::Pool::waitExit(*pool.negotiator, 5000));
    const size_t from = pool::Pool::logSize(*pool.negotiator);
    pool.negotiator = &pool.Pool::start("negotiator2", "cm/Corv_negotiator", "NegotiatorLog",
                                        {"-f", "-c", pool.dir + "/comm"});
    ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
    pool.startSchedd();
    ASSERT_TRUE(pool::Pool::waitLog(
        *pool.negotiator,
        "Reservation " + id + " doesn't exist. Step " + job + ".0 has been added to the orphanpath.", 60000,
        from));
    ASSERT_TRUE(pool::Pool::waitLog(*pool.negotiator,
                                    "Step " + job + ".0 has been removed from the orphanpath.", 60000, from));
    const long ran = ranAt(150000);
    ASSERT_NE(ran, 0) << "the step never ran";
    EXPECT_GE(ran, static_cast<long>(start)) << "the step ran before its reservation began";
    EXPECT_EQ(negotiatorLog().find(kIgnored, from), std::string::npos);
}

// The job queue daemon alone killed and started again while a step waits
// bound to a reservation not yet begun: the negotiator keeps both, the
// daemon comes back with its copies and its job, and the step still runs
// inside the reservation, once.
TEST_F(ReservationWaiting, ABoundStepRunsInsideItsReservationAfterItsJobQueueDaemonRestarts) {
    const time_t start = pool::next_whole_minute(40);
    const auto made = reservationWithBoundJob(start);
    const std::string &job = made.second;
    ASSERT_FALSE(job.empty());

    kill(pool.schedd->pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(*pool.schedd, 5000));
    const size_t from = pool::Pool::logSize(*pool.negotiator);
    pool.startSchedd();
    const long ran = ranAt(150000);
    ASSERT_NE(ran, 0) << "the step never ran";
    EXPECT_GE(ran, static_cast<long>(start)) << "the step ran before its reservation began";
    EXPECT_LT(ran, static_cast<long>(start) + 60) << "the step ran after its reservation ended";
    EXPECT_TRUE(pool.waitJobGone(user, job, 60000));
    EXPECT_EQ(negotiatorLog().find(kIgnored, from), std::string::npos);
}

// A negotiator killed while a reservation is setting up: the restarted one
// takes it back from its job queue daemon's copy, which says WAITING, and
// sets it up again at once; it holds its machine, so an ordinary job
// longer than the time left before the reservation ends waits for its end
// instead of starting on the reserved machine.
TEST_F(ReservationSettingUp, ARestoredReservationInSetUpKeepsItsMachine) {
    expectMachineHeldAcrossRestart({}, "reservationsetupqueue", 1);
}

// The same with a change made while the reservation sets up (one minute
// more): its job queue daemon then keeps a copy in SETUP, which the
// restarted negotiator takes back in SETUP; it still holds the machine
// until the longer reservation ends.
TEST_F(ReservationSettingUp, AReservationChangedWhileSettingUpKeepsItsMachineAcrossARestart) {
    expectMachineHeldAcrossRestart({"-d", "+", "1"}, "reservationstartqueue", 2);
}

// A firm-bound step that asks for longer than its reservation lasts never
// starts inside it, and cvq -s says why; at the reservation's end the
// step is unbound on both daemons and runs as an ordinary step.
TEST_F(ReservationWaiting, AStepLongerThanItsReservationRunsUnboundAfterItsEnd) {
    const time_t start = pool::next_whole_minute(15);
    const std::string id = makeReservation(start);
    ASSERT_FALSE(id.empty());
    const std::string job = submitJob(id, 150);
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(pool::Pool::waitLog(
        *pool.negotiator, "RES: Step " + job + ".0: Step end time is beyond its reservation's end time.",
        150000));
    pool::CommandResult why = pool::run(pool, "cvq", {"-s", job + ".0"}, "", user.name);
    EXPECT_NE(why.out.find("Step end time is beyond its reservation's end time."), std::string::npos)
        << why.out << why.err;
    const size_t schedd_from = pool::Pool::logSize(*pool.schedd);

    const long ran = ranAt(150000);
    ASSERT_NE(ran, 0) << "the step never ran";
    EXPECT_GE(ran, static_cast<long>(start) + 60) << "the step ran inside a reservation it outlasts";
    EXPECT_TRUE(pool::Pool::waitLog(
        *pool.schedd, "RES: JobBindCmd: step " + job + ".0: change reservation_id from (" + id + ") to ().",
        30000, schedd_from));
    EXPECT_TRUE(pool.waitJobGone(user, job, 60000));
}

// cvrmres of a reservation far ahead with a step waiting inside it: the
// negotiator unbinds the step, queues it again unbound and tells the job
// queue daemon, which stores the binding cleared; the step runs at once.
TEST_F(ReservationWaiting, AStepOfARemovedReservationIsUnboundAndRuns) {
    const time_t start = pool::next_whole_minute(600);
    const std::string id = makeReservation(start);
    ASSERT_FALSE(id.empty());
    const std::string job = boundJob(id);
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(pool::Pool::waitLog(*pool.schedd, "RES: JobBindCmd: send_ack to CM", 30000));
    const size_t schedd_from = pool::Pool::logSize(*pool.schedd);

    pool::CommandResult rm = pool::run(pool, "cvrmres", {"-R", id}, "", user.name);
    ASSERT_EQ(rm.status, 0) << rm.out << rm.err;
    ASSERT_TRUE(pool::Pool::waitLog(*pool.negotiator, "Step " + job + ".0 (STATE:", 30000));
    ASSERT_TRUE(pool::Pool::waitLog(
        *pool.schedd, "RES: JobBindCmd: step " + job + ".0: change reservation_id from (" + id + ") to ().",
        30000, schedd_from));
    const long ran = ranAt(90000);
    ASSERT_NE(ran, 0) << "the unbound step never ran";
    EXPECT_LT(ran, static_cast<long>(start));
    EXPECT_TRUE(pool.waitJobGone(user, job, 60000));
}

// cvchres -t moves a reservation far ahead to the next minute with a step
// bound to it: the step stays bound and runs at the new start.
TEST_F(ReservationWaiting, AStepOfAReservationMovedEarlierRunsAtTheNewStart) {
    const time_t start = pool::next_whole_minute(900);
    const std::string id = makeReservation(start);
    ASSERT_FALSE(id.empty());
    const std::string job = boundJob(id);
    ASSERT_FALSE(job.empty());

    const time_t moved = pool::next_whole_minute(20);
    std::vector<std::string> args = {"-t"};
    for (const std::string &w : pool::reservation_time_words(moved)) args.push_back(w);
    args.insert(args.end(), {"-R", id});
    pool::CommandResult ch = pool::run(pool, "cvchres", args, "", user.name);
    ASSERT_EQ(ch.status, 0) << ch.out << ch.err;
    const long ran = ranAt(150000);
    ASSERT_NE(ran, 0) << "the step never ran";
    EXPECT_GE(ran, static_cast<long>(moved)) << "the step ran before its reservation began";
    EXPECT_LT(ran, static_cast<long>(start));
    EXPECT_NE(negotiatorLog().find("RES: Calling do_dispatching for reservation " + id + " with 1 steps"),
              std::string::npos);
    EXPECT_EQ(negotiatorLog().find(kIgnored), std::string::npos);
}

// A reservation made with -i yes (removed when idle) and a step bound to
// it: the step runs inside it, and once the step has gone the negotiator
// cancels the idle reservation and tells the job queue daemon, which drops
// its copy. A negotiator restarted after it forgot the reservation gets
// nothing back from the job queue daemon: the reservation stays gone.
TEST_F(ReservationWaiting, AReservationRemovedWhenIdleLeavesBothDaemonsForGood) {
    const time_t start = pool::next_whole_minute(15);
    const std::string id = makeReservation(start, {"-i", "yes"});
    ASSERT_FALSE(id.empty());
    const std::string job = boundJob(id);
    ASSERT_FALSE(job.empty());
    const long ran = ranAt(150000);
    ASSERT_NE(ran, 0) << "the step never ran";
    EXPECT_GE(ran, static_cast<long>(start)) << "the step ran before its reservation began";
    ASSERT_TRUE(pool.waitJobGone(user, job, 60000));

    ASSERT_TRUE(pool::Pool::waitLog(
        *pool.negotiator,
        "RES: Reservation " + id + " with REMOVE_ON_IDLE mode set is now idle and will be removed.", 60000));
    EXPECT_TRUE(pool::Pool::waitLog(
        *pool.schedd, "RES: RemoveReservationCmd: Removed Reservation " + id + " from ReservationQueue",
        30000))
        << "the job queue daemon kept the copy of the cancelled reservation";
    ASSERT_TRUE(pool::Pool::waitLog(
        *pool.negotiator, "Reservation " + id + " has been removed from global_reservation_path", 30000));

    const size_t from = restartNegotiator();
    ASSERT_TRUE(pool::Pool::waitLog(*pool.negotiator, "RES_SYNC: Received ", 60000, from));
    pool::CommandResult q = pool::run(pool, "cvqres", {}, "", user.name);
    EXPECT_EQ(q.out, "cvqres: There is currently no reservation status to report.\n") << q.err;
}

// A recurring reservation removed when idle, with no step bound: each
// occurrence is cancelled as it begins and its job queue daemon records
// it cancelled, so a negotiator restarted during that occurrence's minute
// takes the reservation back waiting for the next occurrence and does not
// make the cancelled one again.
TEST_F(ReservationWaiting, AnIdleOccurrenceCancelledStaysCancelledAcrossANegotiatorRestart) {
    const time_t first = pool::next_whole_minute(15);
    const int minute = static_cast<int>(first / 60 % 60);
    const std::string id =
        makeReservation(std::vector<std::string>{std::to_string(minute) + "," +
                                                 std::to_string((minute + 2) % 60) + " * * * *"},
                        {"-i", "yes"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(pool::Pool::waitLog(
        *pool.negotiator,
        "RES: Reservation " + id + ".0 with REMOVE_ON_IDLE mode set is now idle and will be removed.",
        150000));
    EXPECT_TRUE(pool::Pool::waitLog(*pool.schedd,
                                    "RES: RemoveReservationCmd: Received reservation_id=" + id + ".0", 30000))
        << "the job queue daemon was not told";

    const size_t from = restartNegotiator();
    ASSERT_TRUE(pool::Pool::waitLog(*pool.negotiator, "RES_SYNC: Received ", 60000, from));
    ASSERT_LT(time(nullptr), first + 60) << "the first occurrence ended before the test could look";
    const std::string log = negotiatorLog().substr(from);
    EXPECT_NE(log.find("Reservation " + id + ".1 has been added to reservationsetupqueue"), std::string::npos)
        << "the next occurrence does not wait";
    EXPECT_EQ(log.find("Reservation " + id + ".0 has been added to "), std::string::npos)
        << "the cancelled occurrence came back";
}

// A reservation every second minute for one minute: a step bound to it
// runs inside its first occurrence, and a step bound after that occurrence
// ended waits for the next and runs inside it.
TEST_F(ReservationWaiting, StepsOfARecurringReservationRunInsideItsOccurrences) {
    // Three occurrences two minutes apart, the first at the next minute.
    const time_t first = pool::next_whole_minute(15);
    const int minute = static_cast<int>(first / 60 % 60);
    const std::string crontab = std::to_string(minute) + "," + std::to_string((minute + 2) % 60) + "," +
                                std::to_string((minute + 4) % 60) + " * * * *";
    const std::string id = makeReservation(std::vector<std::string>{crontab});
    ASSERT_FALSE(id.empty());

    const std::string job = submitFor(id);
    ASSERT_FALSE(job.empty());
    const long ran = ranAt(150000);
    ASSERT_NE(ran, 0) << "the first step never ran";
    EXPECT_GE(ran, static_cast<long>(first)) << "the first step ran before the first occurrence";
    EXPECT_LT(ran, static_cast<long>(first) + 60) << "the first step ran after the first occurrence";
    ASSERT_TRUE(pool.waitJobGone(user, job, 60000));
    // After the first occurrence has ended.
    while (time(nullptr) < first + 62) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    unlink((pool.jobs + "/inside.txt").c_str());

    const std::string second = submitFor(id);
    ASSERT_FALSE(second.empty());
    const long next = ranAt(150000);
    ASSERT_NE(next, 0) << "the step bound after the first occurrence never ran";
    EXPECT_GE(next, static_cast<long>(first) + 120) << "the step ran before the next occurrence began";
    EXPECT_LT(next, static_cast<long>(first) + 180) << "the step ran after the next occurrence ended";
    EXPECT_EQ(negotiatorLog().find(kIgnored), std::string::npos);
}

// A negotiator killed while a step waits bound to a recurring reservation:
// the restarted one takes the reservation and the step back from the job
// queue daemon, and the step runs inside the first occurrence.
TEST_F(ReservationWaiting, AStepOfARecurringReservationRunsInsideItAfterANegotiatorRestart) {
    const time_t first = pool::next_whole_minute(60);
    const int minute = static_cast<int>(first / 60 % 60);
    const std::string id = makeReservation(std::vector<std::string>{
        std::to_string(minute) + "," + std::to_string((minute + 2) % 60) + " * * * *"});
    ASSERT_FALSE(id.empty());
    const std::string job = boundJob(id);
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(pool::Pool::waitLog(*pool.schedd, "RES: JobBindCmd: send_ack to CM", 30000));

    restartNegotiator();
    const long ran = ranAt(180000);
    ASSERT_NE(ran, 0) << "the step never ran";
    EXPECT_GE(ran, static_cast<long>(first)) << "the step ran before the first occurrence";
    EXPECT_LT(ran, static_cast<long>(first) + 60) << "the step ran after the first occurrence";
}

// A step bound to one occurrence of a recurring reservation makes a job
// that runs again at each later occurrence: the job stays in the queue
// once its step ended, is announced to the negotiator again for the next
// occurrence and runs inside it. Removed, it ends.
TEST_F(ReservationWaiting, AJobBoundToAnOccurrenceRunsAgainInTheNextOne) {
    const time_t first = pool::next_whole_minute(40);
    const int minute = static_cast<int>(first / 60 % 60);
    const std::string id = makeReservation(
        std::vector<std::string>{std::to_string(minute) + "," + std::to_string((minute + 2) % 60) + "," +
                                 std::to_string((minute + 4) % 60) + " * * * *"});
    ASSERT_FALSE(id.empty());
    const std::string file = pool.jobFile(user, "again.cmd",
                                          "# @ hold = user\n# @ wall_clock_limit = 30\n"
                                          "# @ executable = /bin/sh\n"
                                          "# @ arguments = -c \"date +%s >> runs.txt\"\n# @ queue\n");
    const std::string job = pool.submitAs(user, file);
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(pool::Pool::waitLog(*pool.negotiator, "Step " + job + ".0 enqueued", 30000));
    pool::CommandResult r =
        pool::run(pool, "cvbind", {"-m", "firm", "-R", id + ".0", job + ".0"}, "", user.name);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(pool::Pool::waitLog(*pool.schedd, "RES: JobBindCmd: send_ack to CM", 30000));
    r = pool::run(pool, "cvhold", {"-r", job + ".0"}, "", user.name);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::string runs = pool.jobs + "/runs.txt";
    auto ran = [&](size_t n, int ms) {
        std::vector<long> at;
        for (int waited = 0;; waited += 500) {
            at.clear();
            std::istringstream in(pool::read_file(runs));
            for (long t; in >> t;) at.push_back(t);
            if (at.size() >= n || waited >= ms) return at;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    };
    std::vector<long> at = ran(1, 150000);
    ASSERT_EQ(at.size(), 1u) << "the step never ran";
    EXPECT_GE(at[0], static_cast<long>(first)) << "the step ran before its occurrence";
    EXPECT_LT(at[0], static_cast<long>(first) + 60) << "the step ran after its occurrence";
    ASSERT_TRUE(
        pool::Pool::waitLog(*pool.schedd, "stepsHaveTerminated: Job " + job + " requeued to CM.", 60000));
    ASSERT_TRUE(
        pool::Pool::waitLog(*pool.schedd, "stepsHaveTerminated: new_reservation_id = " + id + ".1.", 30000));
    EXPECT_FALSE(pool.waitJobGone(user, job, 3000)) << "the job left the queue";

    at = ran(2, 180000);
    ASSERT_EQ(at.size(), 2u) << "the step did not run in the next occurrence";
    EXPECT_GE(at[1], static_cast<long>(first) + 120) << "the step ran again before the next occurrence";
    EXPECT_LT(at[1], static_cast<long>(first) + 180) << "the step ran again after the next occurrence";
    EXPECT_EQ(negotiatorLog().find(kIgnored), std::string::npos);

    // Removed while it waits for the occurrence after: the job ends.
    ASSERT_TRUE(pool::Pool::waitLog(*pool.schedd, "new_reservation_id = " + id + ".2.", 60000));
    r = pool::run(pool, "cvcancel", {job + ".0"}, "", user.name);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(pool.waitJobGone(user, job, 60000)) << "the removed job came back";
}

}  // namespace
