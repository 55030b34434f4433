// Advance reservations in a running Corv_negotiator (SCHEDULER_TYPE =
// BACKFILL) against a scripted job queue daemon: the test speaks for the
// daemon at 127.0.0.1 (ScheddReset, 22, from a daemon identity) and a fake
// listening on SCHEDD_STREAM_PORT keeps the daemon's reservation copies,
// answers SendAllReservations (131) from them and records the orders
// ChangeReservation (124) and RemoveReservation (125).
//
// A one-time reservation the daemon holds WAITING is adopted at the
// exchange, walks SETUP, ACTIVE (one 124) and COMPLETE (one 125) on its
// timers and leaves the negotiator after the removal delay; its set-up
// mails the administrators and the owner about the machine the negotiator
// does not know. A negotiator killed while the reservation is ACTIVE takes
// it back ACTIVE from the next exchange, and the daemon still gets exactly
// one 124 and one 125. A recurring reservation makes occurrence ".1" after
// ".0" and completes after its last one. A query (127) answers the
// reservations its lists select. Make requests (123) from the daemon are
// answered with 0 once the reservation exists (also when repeated), or
// with the reason it was not made; one by count takes only a machine whose
// execution daemon has reported. A received reservation that collides
// with a held hourly one hundreds of occurrences ahead is refused.
#include <signal.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "tests/support/FakeSchedd.h"
#include "MailCapture.h"
#include "NegotiatorPeers.h"
#include "NegotiatorPoolTest.h"
#include "PoolHarness.h"
#include "cm/resv/cmReservation.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/model/MakeReservationParms.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

class ReservationPool : public pool::NegotiatorPoolTest {
  protected:
    void SetUp() override {
        pool::NegotiatorPoolTest::SetUp();
        if (IsSkipped()) return;
        host = pool::peer_name("127.0.0.1", pool.host);
        mail.reset(new pool::MailCapture(pool.dir));
        configure("");
    }
    // The pool's configuration, with `stanzas` added to the administration
    // file.
    void configure(const std::string &stanzas) {
        pool.writeConfig(
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_RESERVATION D_NEGOTIATE\n"
            "NEGOTIATOR_MIN_CYCLE_DELAY = 0\nNEGOTIATOR_MAX_CYCLE_DELAY = 0\n"
            "SCHEDULER_TYPE = BACKFILL\nRESERVATION_REMOVE_DELAY = 1\nCORV_ADMIN = root\n"
            "MAIL_PROGRAM = " +
                std::string(CV_SOURCE_DIR) + "/tests/tools/capture-mail\n" +
                "SCHEDD_STREAM_PORT = " + std::to_string(fake.port) + "\n",
            stanzas);
    }
    void TearDown() override {
        pool::NegotiatorPoolTest::TearDown();
        mail.reset();
    }

    pool::Daemon &startNegotiator(const std::string &name = "negotiator") {
        pool::Daemon &d =
            pool.start(name, "cm/Corv_negotiator", "NegotiatorLog", {"-f", "-c", pool.dir + "/comm"});
        EXPECT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
        return d;
    }

    // The daemon reports itself up: the negotiator answers with the
    // exchange (131).
    void scheddUp() {
        dropQueue();
        const int before = fake.count(131, "");
        ASSERT_EQ(sendRequest(22, "", false), 0);
        for (int i = 0; i < 300 && fake.count(131, "") == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_GT(fake.count(131, ""), before) << "no SendAllReservations";
    }

    // A reservation the daemon keeps: `lead` seconds of set-up before
    // `start`, on `machines`.
    cmReservation *reservation(int number, int64_t start, int duration,
                               const std::vector<std::string> &machines) {
        cmReservation *r = new cmReservation();
        r->get_ref("test");
        r->_id = string((host + "." + std::to_string(number) + ".r").c_str());
        r->_schedd_host = string(host.c_str());
        r->_owner = "root";
        r->_group = "system";
        r->_start_time = start;
        r->_setup_time = 1;
        r->_duration = duration;
        r->_creation_time = time(nullptr);
        for (const std::string &m : machines) r->_machine_names.insert(string(m.c_str()));
        return r;
    }

    // A negotiator whose user root and group system may make reservations,
    // after the daemon's first exchange.
    pool::Daemon &startForMakeRequests(bool reported = true) {
        configure(
            "root: type = user\n    max_reservations = 10\nsystem: type = group\n    max_reservations = "
            "10\n");
        pool::Daemon &d = startNegotiator();
        scheddUp();
        if (reported) startdReports(d);
        return d;
    }
    // The execution daemon of the one machine reports: a reservation by
    // count takes only a machine that has.
    void startdReports(pool::Daemon &d) {
        EXPECT_TRUE(pool::report_from("127.0.0.1", pool.port("NEGOTIATOR_COLLECTOR_PORT"),
                                      pool::startd_body(host, pool::Report(), 1)));
        EXPECT_TRUE(pool::Pool::waitLog(d, "Marking startd available in machine object for " + host));
    }

    static std::string log_of(pool::Daemon &d) { return pool::read_file(d.log); }

    std::string host;
    std::unique_ptr<pool::MailCapture> mail;
    pool::FakeSchedd fake;
};

const char *const kActive =
    "RES: ReservationStartQueue::process: the state of Reservation %s has been changed to ACTIVE";

std::string with_id(const char *fmt, const std::string &id) {
    char buf[512];
    snprintf(buf, sizeof buf, fmt, id.c_str());
    return buf;
}

TEST_F(ReservationPool, AOneTimeReservationWalksItsStatesAndItsDaemonGetsOneChangeAndOneRemove) {
    const std::string unknown = "nosuch-" + std::to_string(getpid()) + ".invalid";
    cmReservation *r = reservation(1, time(nullptr) + 4, 3, {unknown});
    const std::string id = r->id().chars();
    fake.putReservation(r);
    r->rel_ref("test");

    pool::Daemon &d = startNegotiator();
    scheddUp();
    ASSERT_TRUE(pool::Pool::waitLog(d, "RES_SYNC: Received reservation " + id + " from schedd.\n"));
    ASSERT_TRUE(pool::Pool::waitLog(d,
                                    "RES: ReservationSetupQueue::process: the state of Reservation " + id +
                                        " has been changed to SETUP.\n",
                                    20000));
    ASSERT_TRUE(pool::Pool::waitLog(d, with_id(kActive, id), 20000));
    ASSERT_TRUE(fake.waitOrder(124, id));
    ASSERT_TRUE(pool::Pool::waitLog(d,
                                    "RES: ReservationEndQueue::process: the state of Reservation " + id +
                                        " has been changed to COMPLETE\n",
                                    20000));
    ASSERT_TRUE(fake.waitOrder(125, id));
    ASSERT_TRUE(pool::Pool::waitLog(
        d, "Reservation " + id + " has been removed from global_reservation_path.", 20000));
    EXPECT_EQ(fake.count(124, id), 1);
    EXPECT_EQ(fake.count(125, id), 1);
    for (const pool::FakeSchedd::Order &o : fake.orders()) {
        if (o.code == 124 && o.step_id == id) {
            EXPECT_EQ(o.state, Reservation::ACTIVE);
        }
    }

    // The set-up mail: to the administrator and the owner, one line for the
    // machine the negotiator does not know.
    ASSERT_TRUE(mail->wait(1));
    const std::string m = mail->mails()[0];
    EXPECT_NE(m.find("Subject: Corv_negotiator: 2544-800 Action Required for Reservation " + id),
              std::string::npos)
        << m;
    EXPECT_NE(
        m.find("   " + unknown + ":\t2544-802 This machine is not in the Central Manager's machine list.\n"),
        std::string::npos)
        << m;
    EXPECT_EQ(mail->mails().size(), 1u);
}

TEST_F(ReservationPool, ANegotiatorKilledWhileTheReservationIsActiveTakesItBackActive) {
    cmReservation *r = reservation(2, time(nullptr) + 3, 40, {});
    const std::string id = r->id().chars();
    fake.putReservation(r);
    r->rel_ref("test");

    pool::Daemon *d = &startNegotiator();
    scheddUp();
    ASSERT_TRUE(pool::Pool::waitLog(*d, with_id(kActive, id), 20000));
    ASSERT_TRUE(fake.waitOrder(124, id));

    kill(d->pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(*d, 5000));
    const size_t from = log_of(*d).size();
    d = &startNegotiator("negotiator2");
    scheddUp();
    ASSERT_TRUE(
        pool::Pool::waitLog(*d, "RES_SYNC: Received reservation " + id + " from schedd.\n", 10000, from));
    ASSERT_TRUE(pool::Pool::waitLog(*d,
                                    "RES:bool enqueue_reservation(cmReservation*, bool): Reservation " + id +
                                        " has been added to active_reservation_path.\n",
                                    10000, from));
    // Adopted as the daemon keeps it: nothing to send back, no new 124.
    ASSERT_TRUE(pool::Pool::waitLog(
        *d, "RES_SYNC: Received 1 reservations from schedd on " + host + ", sent 0.\n", 10000, from));
    ASSERT_TRUE(pool::Pool::waitLog(*d,
                                    "RES: ReservationEndQueue::process: the state of Reservation " + id +
                                        " has been changed to COMPLETE\n",
                                    60000, from));
    ASSERT_TRUE(fake.waitOrder(125, id));
    EXPECT_EQ(fake.count(124, id), 1);
    EXPECT_EQ(fake.count(125, id), 1);
}

TEST_F(ReservationPool, ARecurringReservationMakesItsNextOccurrenceAndCompletesAfterItsLast) {
    // Every minute, two occurrences: the first began at the current minute
    // and ends a few seconds from now, the second is the next minute's.
    while (time(nullptr) % 60 >= 50) usleep(200 * 1000);
    const time_t now = time(nullptr);
    const time_t minute = now / 60 * 60;
    cmReservation *r = reservation(3, minute, static_cast<int>(now - minute) + 4, {});
    r->_recurring = true;
    r->_schedule.initialize("* * * * *", minute);
    r->_expiration = minute + 60;
    const std::string id = r->id().chars();
    fake.putReservation(r);
    r->rel_ref("test");

    pool::Daemon &d = startNegotiator();
    scheddUp();
    ASSERT_TRUE(pool::Pool::waitLog(d, with_id(kActive, id + ".0"), 20000));
    ASSERT_TRUE(pool::Pool::waitLog(
        d, "RES: processRecurringReservation: Create a new occurrence " + id + ".1 .\n", 20000));
    ASSERT_TRUE(pool::Pool::waitLog(d, with_id(kActive, id + ".1"), 70000));
    ASSERT_TRUE(pool::Pool::waitLog(d,
                                    "RES: ReservationEndQueue::process: the state of Reservation " + id +
                                        ".1 has been changed to COMPLETE\n",
                                    70000));
    ASSERT_TRUE(fake.waitOrder(125, id + ".1"));
    ASSERT_TRUE(pool::Pool::waitLog(
        d, "Reservation " + id + " has been removed from global_reservation_path.", 20000));
    EXPECT_EQ(fake.count(124, id + ".0"), 1);
    EXPECT_EQ(fake.count(124, id + ".1"), 1);
    // Each ending occurrence carries its own number to be recorded.
    for (const pool::FakeSchedd::Order &o : fake.orders()) {
        if (o.code != 125) continue;
        if (o.step_id == id + ".0") {
            EXPECT_EQ(o.pending, std::vector<int>{0});
        }
        if (o.step_id == id + ".1") {
            EXPECT_EQ(o.pending, std::vector<int>{1});
        }
        EXPECT_EQ(o.kind, 1);
    }
}

// A query (127) as the reservation query command sends it: the QueryParms
// record, then the count and the reservations it reads back.
class QueryReservationsOut : public OutboundTransAction {
  public:
    explicit QueryReservationsOut(QueryParms *q) : OutboundTransAction(127, STREAM), _q(q) {
        setDestination(CV_KIND_CM);
        setRetryLimit(0);
    }
    int do_command() override {
        CvStream &s = *getStream();
        s.encode();
        Element *e = _q;
        if (!Element::route_encode(s, e) || !s.endofrecord(true) || (s.decode(), !s.route(count))) {
            setStatus(0);
            return 0;
        }
        s.skiprecord();
        for (int i = 0; i < count; ++i) {
            Element *r = nullptr;
            if (!Element::route_decode(s, r) || r == nullptr) {
                setStatus(0);
                return 0;
            }
            if (Reservation *res = dynamic_cast<Reservation *>(r)) ids.push_back(res->id().chars());
            Element::free_decoded(r);
        }
        s.skiprecord();
        return status();
    }
    int count = -1;
    std::vector<std::string> ids;

  private:
    QueryParms *_q;
};

TEST_F(ReservationPool, AQueryAnswersTheSelectedReservationsInIdOrder) {
    const int64_t later = time(nullptr) + 7200;
    cmReservation *a = reservation(21, later, 600, {});
    cmReservation *b = reservation(22, later + 1200, 600, {"node-b"});
    b->_owner = "alice";
    b->_group = "staff";
    const std::string ida = a->id().chars(), idb = b->id().chars();
    fake.putReservation(a);
    fake.putReservation(b);
    a->rel_ref("test");
    b->rel_ref("test");
    pool::Daemon &d = startNegotiator();
    scheddUp();
    ASSERT_TRUE(pool::Pool::waitLog(d, "RES_SYNC: Received reservation " + idb + " from schedd.\n"));

    struct Case {
        const char *what;
        int flags;
        std::vector<std::string> ids, users, groups, hosts;
        std::vector<std::string> want;
    } cases[] = {
        {"all, in id order", QueryParms::QUERY_ALL, {}, {}, {}, {}, {ida, idb}},
        {"by id", QueryParms::QUERY_RESERVATION_ID, {idb, "nosuch.1.r"}, {}, {}, {}, {idb}},
        {"an empty id list selects none", QueryParms::QUERY_RESERVATION_ID, {}, {}, {}, {}, {}},
        {"the id list wins over all",
         QueryParms::QUERY_RESERVATION_ID | QueryParms::QUERY_ALL,
         {ida},
         {},
         {},
         {},
         {ida}},
        {"by owner", QueryParms::QUERY_USER, {}, {"alice"}, {}, {}, {idb}},
        {"by group", QueryParms::QUERY_GROUP, {}, {}, {"system"}, {}, {ida}},
        {"by reserved machine", QueryParms::QUERY_HOST, {}, {}, {}, {"node-b"}, {idb}},
        {"owner and group must both match",
         QueryParms::QUERY_USER | QueryParms::QUERY_GROUP,
         {},
         {"alice"},
         {"system"},
         {},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QueryParms q;
        q.query_flags = c.flags;
        for (const std::string &x : c.ids) q.reservation_list.insert(string(x.c_str()));
        for (const std::string &x : c.users) q.user_list.insert(string(x.c_str()));
        for (const std::string &x : c.groups) q.group_list.insert(string(x.c_str()));
        for (const std::string &x : c.hosts) q.host_list.insert(string(x.c_str()));
        QueryReservationsOut tx(&q);
        CvDaemonAddress where;
        where.daemon_name = "Corv_negotiator";
        where.host = "127.0.0.1";
        where.port = pool.port("NEGOTIATOR_STREAM_PORT");
        CvError *err = nullptr;
        ASSERT_EQ(cv_send_request_to(&tx, where, &err), CV_REQUEST_OK)
            << (err ? err->explanation().chars() : "");
        EXPECT_EQ(tx.count, static_cast<int>(c.want.size()));
        EXPECT_EQ(tx.ids, c.want);
    }
    // Each reservation the empty id list left out is logged as such.
    EXPECT_TRUE(pool::Pool::waitLog(d, "RES: QueryReservationsCmd: 0 reservations are on the list\n"));
    EXPECT_TRUE(pool::Pool::waitLog(
        d, "RES: QueryReservationsCmd: Reservation " + ida + " is not on the specified list.\n"));
}

// A make request (123) as the job queue daemon forwards it, its bytes.
std::string make_request(const std::string &schedd, int number, int type, int64_t start, int duration,
                         const std::vector<std::string> &hosts, int nodes = 0,
                         const std::string &crontab = "") {
    CvMakeReservationParms req;
    req.schedule = crontab.c_str();
    req.start_time = start;
    req.duration = duration;
    req.data_type = type;
    req.number_of_nodes = nodes;
    for (const std::string &h : hosts) req.node_list.insert(string(h.c_str()));
    req.mode = 0;
    req.cv_group = "system";
    req.submit_host = string(schedd.c_str());
    req.reservation_number = number;
    req.schedd_host = string(schedd.c_str());
    req.owner = "root";
    CvMemStream ms;
    ms.encode();
    Element *e = &req;
    EXPECT_TRUE(Element::route_encode(ms, e));
    return std::string(ms.data(), ms.size());
}

TEST_F(ReservationPool, MakeRequestsFromTheJobQueueDaemon) {
    pool::Daemon &d = startForMakeRequests(false);
    const int64_t start = time(nullptr) + 600;
    auto id = [&](int n) { return host + "." + std::to_string(n) + ".r"; };

    // The daemon's own machine is the one machine the negotiator knows. Its
    // execution daemon has not reported yet: a request by count finds no
    // machine, one that names it takes it.
    EXPECT_EQ(sendRequest(123, make_request(host, 8, 4, start + 7200, 600, {}, 1)), -13);
    ASSERT_EQ(sendRequest(123, make_request(host, 1, 6, start, 1800, {host})), 0);
    startdReports(d);
    ASSERT_TRUE(fake.waitOrder(124, id(1)));
    for (const pool::FakeSchedd::Order &o : fake.orders())
        if (o.code == 124 && o.step_id == id(1)) {
            EXPECT_EQ(o.state, Reservation::WAITING);
        }
    Reservation *kept = fake.storedReservation(id(1));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->_start_time, start);
    EXPECT_EQ(kept->_duration, 1800);
    EXPECT_EQ(kept->_flags, Reservation::MODE_FIRM);  // firm binding unless asked otherwise
    ASSERT_EQ(kept->_machine_names.size(), 1);
    EXPECT_EQ(std::string(kept->_machine_names[0].chars()), host);
    Element::free_decoded(kept);

    struct Case {
        const char *what;
        std::string body;
        int rc;
    } cases[] = {
        {"the same request again changes nothing", make_request(host, 1, 6, start, 1800, {host}), 0},
        {"its set-up would begin in the past", make_request(host, 2, 6, time(nullptr) + 30, 1800, {host}),
         -2},
        {"a host that is no machine", make_request(host, 3, 6, start, 1800, {"nosuch-host"}), -11},
        {"the machine is reserved then", make_request(host, 4, 6, start + 900, 1800, {host}), -13},
        {"more machines than the cluster has", make_request(host, 5, 4, start + 900, 600, {}, 50), -13},
        {"a request for another daemon's reservation", make_request("elsewhere", 6, 6, start, 60, {host}),
         -19},
        {"by count after the first ends", make_request(host, 7, 4, start + 3600, 600, {}, 1), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sendRequest(123, c.body), c.rc);
    }
    EXPECT_TRUE(
        pool::Pool::waitLog(d, "RES: MakeReservationCmd: reservation " + id(1) + " is already created.\n"));
    EXPECT_TRUE(fake.waitOrder(124, id(7)));
    EXPECT_EQ(fake.count(124, id(1)), 1);
    // The fake answers orders with 1, which a job queue daemon sends for
    // none it stored: logged with the reservation.
    EXPECT_TRUE(pool::Pool::waitLog(
        d, "RES: ChangeReservationOutboundTransaction::do_command: Schedd answered 1 for reservation " +
               id(7) + ".\n"));
    for (int n : {2, 3, 4, 5, 6}) EXPECT_EQ(fake.count(124, id(n)), 0) << n;
}

// Recurring requests: the first occurrence is the schedule's first start
// from the time given; one whose occurrences meet an existing recurring
// reservation's on the same machine gets no machine, one that keeps clear
// of them does.
TEST_F(ReservationPool, RecurringMakeRequestsWalkTheExistingRecurringReservations) {
    pool::Daemon &d = startForMakeRequests();
    // Hourly at the minute five minutes from now, and half an hour later.
    const time_t first = (time(nullptr) + 300) / 60 * 60;
    struct tm lt;
    localtime_r(&first, &lt);
    const std::string at = std::to_string(lt.tm_min) + " * * * *";
    const std::string later = std::to_string((lt.tm_min + 30) % 60) + " * * * *";
    auto id = [&](int n) { return host + "." + std::to_string(n) + ".r"; };

    ASSERT_EQ(sendRequest(123, make_request(host, 11, 6, first, 600, {host}, 0, at)), 0);
    ASSERT_TRUE(fake.waitOrder(124, id(11)));
    Reservation *kept = fake.storedReservation(id(11));
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(kept->_recurring);
    EXPECT_EQ(std::string(kept->_schedule.crontabText().chars()), at);
    EXPECT_EQ(kept->_start_time, static_cast<int64_t>(first));
    EXPECT_EQ(kept->_expiration, -1);  // neither user nor group limits it
    Element::free_decoded(kept);

    EXPECT_EQ(sendRequest(123, make_request(host, 12, 6, first, 600, {host}, 0, at)), -13);
    EXPECT_TRUE(
        pool::Pool::waitLog(d,
                            "RES: MakeReservationCmd: prepareResourceSpaceForSelectResources: Try to make "
                            "RECURRING reservation"));
    EXPECT_EQ(sendRequest(123, make_request(host, 13, 6, first + 1800, 600, {host}, 0, later)), 0);
    EXPECT_TRUE(fake.waitOrder(124, id(13)));
    EXPECT_EQ(fake.count(124, id(12)), 0);
}

// A daemon that lost its copy of an hourly reservation sends, at the next
// exchange, a one-time reservation made later on the same machine three
// weeks ahead, hundreds of occurrences on: it collides with one of them,
// so the negotiator refuses it, orders its removal and sends the hourly
// one back.
TEST_F(ReservationPool, AReceivedReservationThatMeetsALaterOccurrenceIsRefused) {
    pool::Daemon &d = startForMakeRequests();
    const time_t first = (time(nullptr) + 300) / 60 * 60;
    struct tm lt;
    localtime_r(&first, &lt);
    auto id = [&](int n) { return host + "." + std::to_string(n) + ".r"; };
    ASSERT_EQ(sendRequest(123, make_request(host, 21, 6, first, 600, {host}, 0,
                                            std::to_string(lt.tm_min) + " * * * *")),
              0);
    ASSERT_TRUE(fake.waitOrder(124, id(21)));

    fake.forgetReservation(id(21));
    cmReservation *later = reservation(22, first + 500 * 3600 + 100, 600, {host});
    fake.putReservation(later);
    later->rel_ref("test");
    const size_t from = log_of(d).size();
    scheddUp();
    EXPECT_TRUE(fake.waitOrder(125, id(22)));
    EXPECT_TRUE(pool::Pool::waitLog(d,
                                    "RES_SYNC: Existing reservation " + id(21) +
                                        " created earlier than newly received reservation; discarding newly "
                                        "received reservation.\n",
                                    10000, from));
    EXPECT_TRUE(pool::Pool::waitLog(
        d, "RES_SYNC: Received 1 reservations from schedd on " + host + ", sent 1.\n", 10000, from));
    EXPECT_EQ(log_of(d).find("RES_SYNC: Adding reservation:", from), std::string::npos);
}

}  // namespace
