// A reservation on the whole one-machine road (the real negotiator, job
// queue daemon and execution daemon, BACKFILL): the job queue daemon gets
// the reservation's copy as from the central manager that made it, a
// negotiator started afterwards adopts it at its first exchange, a job
// whose job command file asks for it runs inside it once it is ACTIVE, a
// SHARED one whose steps all run is shared, and at its end the daemon
// writes one history line and forgets its copy. SIGKILLs of the job queue
// daemon and then of the negotiator while it is ACTIVE lose nothing: both
// hold it with the same update count and it ends on time.
#include <signal.h>

#include <ctime>
#include <string>

#include "tests/support/DaemonConnection.h"
#include "MailCapture.h"
#include "RoadPool.h"
#include "cvapi/model/Reservation.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

using pool::count_of;

class ReservationRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << "the road needs a throwaway user: " << user.why;
        const std::string why =
            pool.start(user,
                       "SCHEDULER_TYPE = BACKFILL\nRESERVATION_REMOVE_DELAY = 1\nACCT = A_RES\n"
                       "NEGOTIATOR_DEBUG = D_FULLDEBUG D_RESERVATION D_NEGOTIATE\n"
                       "SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD D_RESERVATION\n"
                       "MAIL_PROGRAM = " +
                           std::string(CV_SOURCE_DIR) + "/tests/tools/capture-mail\n");
        if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        id = pool.host + ".500.r";
    }

    // The copy the central manager that made the reservation sends (124):
    // WAITING on this machine, from `start` for `duration` seconds.
    void storeCopy(int mode, int64_t start, int duration) {
        Reservation r;
        r._id = string(id.c_str());
        r._schedd_host = string(pool.host.c_str());
        r._owner = string(user.name.c_str());
        r._group = "No_Group";
        r._start_time = start;
        r._setup_time = 1;
        r._duration = duration;
        r._flags = mode | Reservation::MODE_FIRM;
        r._state = Reservation::WAITING;
        r._update_count = 1;
        r._creation_time = time(nullptr);
        r._machine_names.insert(string(pool.host.c_str()));
        CvMemStream ms;
        ms.encode();
        Element *e = &r;
        ASSERT_TRUE(Element::route_encode(ms, e));
        pool::DaemonConnection c(pool.port("SCHEDD_STREAM_PORT"), CV_PROTOCOL_VERSION, CV_KIND_CM);
        int answer = -100;
        ASSERT_TRUE(c.send(124, std::string(ms.data(), ms.size())));
        ASSERT_TRUE(c.readInt(answer));
        c.send(0, "");
        EXPECT_EQ(answer, 0);
        EXPECT_TRUE(pool::Pool::waitLog(*pool.schedd, "RES: ChangeReservationCmd: Store Reservation " + id +
                                                          " in ReservationQueue, rc=0."));
    }

    // The negotiator killed and started again; then at least one more
    // exchange with the job queue daemon. A daemon that saw the old
    // negotiator go may make a second exchange of its own as it comes
    // back, so the counts are taken from before each restart.
    void restartNegotiator() {
        const int before = syncs();
        kill(pool.negotiator->pid, SIGKILL);
        ASSERT_TRUE(pool::Pool::waitExit(*pool.negotiator, 5000));
        pool.negotiator = &pool.Pool::start("negotiator" + std::to_string(++starts), "cm/Corv_negotiator",
                                            "NegotiatorLog", {"-f", "-c", pool.dir + "/comm"});
        ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
        waitSyncedAfter(before);
    }

    // The exchanges that carried the reservation, in the negotiator's log.
    int syncs() { return count_of(negotiatorLog(), syncLine()); }
    std::string syncLine() {
        return "RES_SYNC: Received 1 reservations from schedd on " + pool.host + ", sent 0.";
    }

    void waitSyncedAfter(int before) {
        for (int i = 0; i < 600 && syncs() <= before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_GT(syncs(), before) << syncLine();
    }

    bool waitNegotiator(const std::string &text, int ms) {
        for (int waited = 0; waited < ms; waited += 100) {
            if (negotiatorLog().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The negotiator's log over all its starts (one file).
    std::string negotiatorLog() { return pool::read_file(pool.dir + "/log/NegotiatorLog"); }
    std::string history() { return pool::read_file(pool.dir + "/spool/reservation_history"); }

    bool waitEnded(int ms) {
        return pool::Pool::waitLog(
            *pool.schedd, "RES: RemoveReservationCmd: Removed Reservation " + id + " from ReservationQueue",
            ms);
    }

    pool::ThrowawayUser user{"r"};
    pool::RoadPool pool;
    // The daemons' mails (the reservation's, the job's) stay in the pool.
    pool::MailCapture mail{pool.dir};
    std::string id;
    int starts = 0;
};

TEST_F(ReservationRoad, AnAdoptedSharedReservationRunsItsJobInsideAndEndsWithOneHistoryLine) {
    const int64_t start = time(nullptr) + 20;
    ASSERT_NO_FATAL_FAILURE(storeCopy(Reservation::MODE_SHARED, start, 45));
    ASSERT_NO_FATAL_FAILURE(restartNegotiator());

    const std::string file =
        pool.jobFile(user, "inside.cmd",
                     "# @ reservation_id = " + id +
                         "\n# @ wall_clock_limit = 20\n# @ executable = /bin/sh\n"
                         "# @ arguments = -c \"date +%s > inside.txt; sleep 3\"\n# @ queue\n");
    const std::string job = pool.submitAs(user, file);
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(pool::RoadPool::waitFile(pool.jobs + "/inside.txt", "\n", 60000));
    const long ran = atol(pool::read_file(pool.jobs + "/inside.txt").c_str());
    EXPECT_GE(ran, static_cast<long>(start)) << "the job ran before its reservation began";
    const std::string log = negotiatorLog();
    EXPECT_NE(log.find("RES: Calling do_dispatching for reservation " + id + " with 1 steps"),
              std::string::npos);

    // Its one step runs: the reservation is shared, and its daemon told so
    // once.
    ASSERT_TRUE(waitNegotiator(
        "RES: Reservation " + id + " with SHARED mode set has no more schedulable steps", 30000));
    ASSERT_TRUE(pool::Pool::waitLog(*pool.schedd, "state=ACTIVE_SHARED", 30000));
    EXPECT_TRUE(pool.waitJobGone(user, job, 60000));

    ASSERT_TRUE(waitEnded(90000));
    EXPECT_EQ(count_of(history(), id + "!"), 1) << history();
    const std::string slog = pool::read_file(pool.schedd->log);
    EXPECT_EQ(count_of(slog, "Reservation " + id + " schedd=" + pool.host + " owner=" + user.name +
                                 " group=No_Group "
                                 "state=ACTIVE_SHARED"),
              1);
}

TEST_F(ReservationRoad, SigkillsOfBothDaemonsWhileActiveLoseNothing) {
    const int64_t start = time(nullptr) + 10;
    ASSERT_NO_FATAL_FAILURE(storeCopy(0, start, 40));
    ASSERT_NO_FATAL_FAILURE(restartNegotiator());
    ASSERT_TRUE(waitNegotiator("the state of Reservation " + id + " has been changed to ACTIVE", 60000));

    // The job queue daemon: its copy comes back from its queue, and its
    // new contact with the negotiator finds the two alike.
    const int before = syncs();
    kill(pool.schedd->pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(*pool.schedd, 5000));
    pool.startSchedd();
    ASSERT_TRUE(pool::Pool::waitPort(pool.port("SCHEDD_STREAM_PORT")));
    waitSyncedAfter(before);
    // The negotiator: it adopts the reservation ACTIVE from the daemon.
    ASSERT_NO_FATAL_FAILURE(restartNegotiator());
    EXPECT_TRUE(pool::Pool::waitLog(*pool.schedd,
                                    "RES_SYNC: Sent 1 reservations to CM, received 0 reservations from CM."));

    ASSERT_TRUE(waitEnded(90000));
    EXPECT_GE(time(nullptr), start + 40) << "ended before its time";
    EXPECT_EQ(count_of(history(), id + "!"), 1) << history();
}

}  // namespace
