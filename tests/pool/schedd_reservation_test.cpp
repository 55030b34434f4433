// Reservations through a real Corv_schedd, the central manager played by
// the test: the make request (123) is numbered, stamped with the
// requester's identity and forwarded; the central manager's orders keep
// the daemon's copies (124 change, 125 remove with its history entries,
// 126 bind, 131 the exchange), which survive a SIGKILL of the daemon.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CmPeer.h"
#include "tests/support/StartdPeers.h"
#include "tests/support/DaemonConnection.h"
#include "ScheddPool.h"
#include "tests/support/SubmitClient.h"
#include "cvapi/model/MakeReservationParms.h"
#include "cm/resv/cmReservation.h"
#include "cvapi/model/Reservation.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvMemStream.h"
#include "tests/TestUser.h"

namespace {

struct MakeReply {
    int result = -100;
    int number = -100;
    std::string host;
};

std::string element_bytes(Element *e) {
    CvMemStream ms;
    ms.encode();
    EXPECT_TRUE(Element::route_encode(ms, e));
    return std::string(ms.data(), ms.size());
}

// One make request and the daemon's two reply records, sent from this
// process or, with a uid, from a child running as that user.
MakeReply make_request(int port, CvMakeReservationParms &req, uid_t uid = 0, gid_t gid = 0) {
    const std::string body = element_bytes(&req);
    auto exchange = [&]() {
        MakeReply r;
        pool::DaemonConnection c(port, CV_PROTOCOL_VERSION, CV_KIND_COMMAND);
        if (!c.send(123, body) || !c.readInt(r.result)) return r;
        CvConnStream *s = c.stream();
        string host;
        s->decode();
        if (s->route(r.number) && s->route(host)) r.host = host.chars();
        s->skiprecord();
        c.send(0, "");
        return r;
    };
    if (uid == 0) return exchange();
    int fds[2];
    if (pipe(fds) != 0) return MakeReply();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
        MakeReply r = exchange();
        std::string out = std::to_string(r.result) + " " + std::to_string(r.number) + " " + r.host;
        if (write(fds[1], out.data(), out.size()) < 0) _exit(3);
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    MakeReply r;
    char host[200] = {0};
    if (sscanf(text.c_str(), "%d %d %199s", &r.result, &r.number, host) >= 2) r.host = host;
    return r;
}

// What the scripted central manager was asked.
struct Asked {
    std::string owner, host, step;
    int admin = -1, number = -1;
};

class ScheddReservations : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        collector.reset(new pool::FakePeer(pool.port("NEGOTIATOR_COLLECTOR_PORT")));
        negotiator.reset(new pool::FakeNegotiator(pool.port("NEGOTIATOR_STREAM_PORT"),
                                                  [this](int code, CvConnStream &s, bool *keep) {
                                                      return code == 123 && makeReservation(s, keep);
                                                  }));
        pool.writeScheddConfig("SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD D_RESERVATION\nACCT = A_RES\n");
        schedd = pool.startScheddForCm();
        ASSERT_NE(schedd, nullptr);
    }

    // The central manager's 123: the request kept, then `answer` replied
    // (the connection closed without an answer while `refuse` is set).
    bool makeReservation(CvConnStream &s, bool *keep) {
        Element *e = nullptr;
        const bool ok = Element::route_decode(s, e) && e != nullptr;
        s.skiprecord();
        int number = -1;
        if (auto *req = ok ? dynamic_cast<CvMakeReservationParms *>(e) : nullptr) {
            number = req->reservation_number;
            std::lock_guard<std::mutex> g(m);
            Asked a;
            a.owner = req->owner.chars();
            a.host = req->schedd_host.chars();
            a.step = req->job_step.chars();
            a.admin = req->is_administrator;
            a.number = req->reservation_number;
            asked.push_back(a);
        }
        if (e != nullptr) Element::free_decoded(e);
        ++makes;
        if (refuse) {
            *keep = false;
            return true;
        }
        s.encode();
        int a = answer;
        *keep = s.route(a) && s.endofrecord(true);
        // The copy after the answer, as the negotiator sends it (later,
        // when its queue to the daemon is held up).
        if (copy_after_ms >= 0 && a == 0 && number > 0) {
            const std::string id = pool.host + "." + std::to_string(number) + ".r";
            // Requests are served on several threads at once.
            std::lock_guard<std::mutex> g(m);
            copies.emplace_back([this, id] {
                std::this_thread::sleep_for(std::chrono::milliseconds(copy_after_ms));
                EXPECT_EQ(pool.cmOrder(124, reservationBody(id, Reservation::WAITING, 0)), 0);
            });
        }
        return true;
    }
    void TearDown() override {
        // A request served meanwhile may start another copy.
        for (;;) {
            std::vector<std::thread> started;
            {
                std::lock_guard<std::mutex> g(m);
                started.swap(copies);
            }
            if (started.empty()) break;
            for (std::thread &t : started) t.join();
        }
    }

    std::vector<Asked> askedNow() {
        std::lock_guard<std::mutex> g(m);
        return asked;
    }

    // A one-time reservation as the central manager's change order sends it.
    std::string reservationBody(const std::string &id, int state, int updates,
                                const std::string &owner = "alice") {
        Reservation r;
        r._id = string(id.c_str());
        r._schedd_host = string(pool.host.c_str());
        r._owner = string(owner.c_str());
        r._group = "No_Group";
        r._start_time = 2000000000;
        r._duration = 600;
        r._state = state;
        r._update_count = updates;
        r._flags = Reservation::MODE_FIRM;
        r._machine_names.insert(string("m1"));
        return element_bytes(&r);
    }

    // RemoveReservation's body: id, actual end, type, occurrences.
    // A recurring one, daily from `first`, as the negotiator's copy travels.
    std::string recurringBody(const std::string &id, int64_t first, const std::vector<int> &cancelled = {}) {
        cmReservation r{string(id.c_str())};
        r._schedd_host = string(pool.host.c_str());
        r._owner = "alice";
        r._group = "No_Group";
        // Daily at the local hour and minute of `first` (its minute).
        const time_t at = static_cast<time_t>(first / 60 * 60);
        struct tm tm;
        localtime_r(&at, &tm);
        const std::string daily = std::to_string(tm.tm_min) + " " + std::to_string(tm.tm_hour) + " * * *";
        r._start_time = at;
        r._duration = 600;
        r._state = Reservation::ACTIVE;
        r._flags = Reservation::MODE_FIRM;
        r._recurring = true;
        r._schedule.initialize(daily.c_str(), at);
        for (int c : cancelled) r._cancelled_ids.insert(c);
        return element_bytes(&r);
    }

    std::string removeBody(const std::string &id, int end, int type, const std::vector<int> &occurrences) {
        CvMemStream ms;
        ms.encode();
        string sid(id.c_str());
        Vector<int> v(0, 5);
        for (int o : occurrences) v.insert(o);
        ms.route(sid);
        ms.route(end);
        ms.route(type);
        ms.route(v);
        return std::string(ms.data(), ms.size());
    }

    // SendAllReservationsCmd as the central manager runs it, answering with
    // `back`: the ids and update counts of the reservations the daemon sent.
    std::vector<std::pair<std::string, int>> exchange(const std::vector<std::string> &back = {}) {
        std::vector<std::pair<std::string, int>> got;
        pool::DaemonConnection c(pool.scheddPort(), CV_PROTOCOL_VERSION, CV_KIND_CM);
        if (!c.send(131, "")) return got;
        CvConnStream *s = c.stream();
        s->decode();
        for (;;) {
            Element *e = nullptr;
            if (!Element::route_decode(*s, e) || e == nullptr) {
                ADD_FAILURE() << "the exchange was cut";
                return got;
            }
            Reservation *r = dynamic_cast<Reservation *>(e);
            if (r != nullptr) {
                got.emplace_back(r->id().chars(), r->_update_count);
                starts[r->id().chars()] = r->_start_time;
            } else
                EXPECT_EQ(e->type(), CV_INTEGER);
            Element::free_decoded(e);
            if (r == nullptr) break;
        }
        s->skiprecord();
        std::string reply;
        for (const std::string &b : back) reply += b;
        CvMemStream end;
        end.encode();
        Element *marker = Element::allocate_int(-1);
        Element::route_encode(end, marker);
        marker->deallocate();
        reply += std::string(end.data(), end.size());
        s->encode();
        EXPECT_TRUE(s->route_bytes(const_cast<char *>(reply.data()), reply.size()) && s->endofrecord(true));
        c.send(0, "");
        // The exchange holds the daemon's queues to the central manager
        // back until the central manager lets them go, as it does next.
        EXPECT_EQ(pool.cmOrder(118, ""), 1);
        return got;
    }

    std::string log() { return pool::read_file(schedd->log); }
    std::string history() { return pool::read_file(pool.dir + "/spool/reservation_history"); }

    pool::ScheddPool pool;
    pool::Daemon *schedd = nullptr;
    std::mutex m;
    std::vector<Asked> asked;
    std::atomic<int> makes{0};
    std::atomic<int> answer{0};
    std::atomic<bool> refuse{false};
    std::map<std::string, int64_t> starts;  // of the reservations the last exchange brought
    // >= 0: the central manager sends the made reservation's copy (124)
    // this many milliseconds after its answer.
    int copy_after_ms = -1;
    std::vector<std::thread> copies;  // under m
    // Last, so that they go first: their connection threads use the above.
    std::unique_ptr<pool::FakePeer> collector;
    std::unique_ptr<pool::FakeNegotiator> negotiator;
};

using pool::count_of;

// A made reservation is reported made once the daemon keeps its copy,
// which the central manager sends after its answer.
TEST_F(ScheddReservations, AMadeReservationIsAnsweredOnceItsCopyIsKept) {
    copy_after_ms = 1500;
    CvMakeReservationParms req;
    req.data_type = CvMakeReservationParms::RESERVATION_BY_NODE;
    req.number_of_nodes = 1;
    req.start_time = 2000000000;
    req.duration = 600;
    req.cv_group = "No_Group";
    const auto t0 = std::chrono::steady_clock::now();
    MakeReply r = make_request(pool.scheddPort(), req);
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(r.result, 0);
    const std::string id = pool.host + "." + std::to_string(r.number) + ".r";
    EXPECT_GE(waited, std::chrono::milliseconds(1500));
    EXPECT_NE(
        log().find("RES: ChangeReservationCmd: Store Reservation " + id + " in ReservationQueue, rc=0."),
        std::string::npos)
        << "answered before the copy was kept";
}

TEST_F(ScheddReservations, TheRequesterIsTheConnectionsIdentityAndEveryRequestGetsANewNumber) {
    copy_after_ms = 0;  // each made reservation's copy follows its answer
    testutil::TestUser u;
    CvMakeReservationParms req;
    req.data_type = CvMakeReservationParms::RESERVATION_BY_NODE;
    req.number_of_nodes = 1;
    req.duration = 600;
    req.owner = "root";
    req.is_administrator = 1;
    req.reservation_number = 77;
    req.schedd_host = "elsewhere";

    MakeReply first = make_request(pool.scheddPort(), req);
    EXPECT_EQ(first.result, 0);
    EXPECT_GE(first.number, 1);
    EXPECT_EQ(first.host, pool.host);
    // The central manager's refusal comes back as it stands.
    answer = -13;
    MakeReply second = make_request(pool.scheddPort(), req);
    EXPECT_EQ(second.result, -13);
    EXPECT_EQ(second.number, first.number + 1);
    answer = 0;
    std::vector<Asked> a = askedNow();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].number, first.number);
    EXPECT_EQ(a[0].host, pool.host);
    EXPECT_EQ(a[0].owner, "root");
    EXPECT_EQ(a[0].admin, 1);  // root is an administrator here

    if (!u.ok) GTEST_SKIP() << u.why;
    // The user reaches the pool's munge socket.
    chmod(pool.dir.c_str(), 0755);
    // A user who claims to be root is sent on as himself.
    MakeReply third = make_request(pool.scheddPort(), req, u.uid, u.gid);
    EXPECT_EQ(third.result, 0);
    EXPECT_EQ(third.number, second.number + 1);
    a = askedNow();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[2].owner, u.name);
    EXPECT_EQ(a[2].admin, 0);

    // A by-step request for root's job: refused, nothing drawn or sent.
    auto job = submit::submit_job_direct(pool.scheddPort(), 1);
    ASSERT_EQ(job->arrived, 1);
    const std::string step = job->host + "." + std::to_string(job->jobid) + ".0";
    CvMakeReservationParms by_step;
    by_step.data_type = CvMakeReservationParms::RESERVATION_BY_JOBSTEP;
    by_step.job_step = string(step.c_str());
    by_step.duration = 600;
    MakeReply refused = make_request(pool.scheddPort(), by_step, u.uid, u.gid);
    EXPECT_EQ(refused.result, -19);
    EXPECT_EQ(askedNow().size(), 3u);
    // ... while root's own request for it goes out with the next number.
    MakeReply own = make_request(pool.scheddPort(), by_step);
    EXPECT_EQ(own.result, 0);
    EXPECT_EQ(own.number, third.number + 1);
    a = askedNow();
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[3].step, step);
}

TEST_F(ScheddReservations, ACentralManagerThatNeverAnswersGivesMinusEightAfterThreeSends) {
    refuse = true;
    CvMakeReservationParms req;
    req.data_type = CvMakeReservationParms::RESERVATION_BY_NODE;
    req.number_of_nodes = 1;
    MakeReply r = make_request(pool.scheddPort(), req);
    EXPECT_EQ(r.result, -8);
    EXPECT_EQ(makes.load(), 3);
    EXPECT_EQ(r.host, pool.host);
    const std::string text = "RES: Tried to send request to make reservation " + pool.host + "." +
                             std::to_string(r.number) + ".r to CM 3 times. Giving up.";
    EXPECT_TRUE(pool::Pool::waitLog(*schedd, text)) << text;

    // The numbers drawn are never given again, also after a SIGKILL.
    kill(schedd->pid, SIGKILL);
    pool::Pool::waitExit(*schedd);
    schedd = pool.startScheddForCm();
    ASSERT_NE(schedd, nullptr);
    refuse = false;
    MakeReply after = make_request(pool.scheddPort(), req);
    EXPECT_EQ(after.result, 0);
    EXPECT_GT(after.number, r.number);
}

TEST_F(ScheddReservations, CopiesAreStoredReplacedAndSurviveASigkill) {
    const std::string id = pool.host + ".4.r";
    EXPECT_EQ(pool.cmOrder(124, reservationBody(id, Reservation::WAITING, 1)), 0);
    EXPECT_TRUE(pool::Pool::waitLog(
        *schedd, "RES: ChangeReservationCmd: Store Reservation " + id + " in ReservationQueue, rc=0."));
    EXPECT_EQ(pool.cmOrder(124, reservationBody(id, Reservation::ACTIVE, 2)), 0);
    EXPECT_TRUE(pool::Pool::waitLog(
        *schedd, "RES: ChangeReservationCmd: Update Reservation " + id + " in ReservationQueue, rc=0."));
    // An occurrence of a reservation the daemon does not hold is dropped.
    EXPECT_EQ(pool.cmOrder(124, reservationBody(pool.host + ".9.r.2", Reservation::ACTIVE, 1)), 0);
    EXPECT_TRUE(pool::Pool::waitLog(*schedd, "failed to find reservation  " + pool.host + ".9.r"));
    // A malformed order gets no answer and changes nothing.
    EXPECT_EQ(pool.cmOrder(124, "\x00\x00\x00\x1d"), -100);

    kill(schedd->pid, SIGKILL);
    pool::Pool::waitExit(*schedd);
    schedd = pool.startScheddForCm();
    ASSERT_NE(schedd, nullptr);
    // The exchange: the stored copy goes out as it was last changed, and
    // what the central manager sends back is stored (its number is never
    // drawn again).
    const std::string adopted = pool.host + ".30.r";
    auto got = exchange({reservationBody(adopted, Reservation::WAITING, 5)});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, id);
    EXPECT_EQ(got[0].second, 2);
    EXPECT_TRUE(pool::Pool::waitLog(*schedd,
                                    "RES_SYNC: Sent 1 reservations to CM, received 1 reservations from CM."));
    got = exchange();
    ASSERT_EQ(got.size(), 2u);
    // In id order.
    EXPECT_EQ(got[0], std::make_pair(adopted, 5));
    EXPECT_EQ(got[1], std::make_pair(id, 2));
    CvMakeReservationParms req;
    req.data_type = CvMakeReservationParms::RESERVATION_BY_NODE;
    MakeReply r = make_request(pool.scheddPort(), req);
    EXPECT_GT(r.number, 30);
}

TEST_F(ScheddReservations, RemovalsWriteEachHistoryEntryOnce) {
    const std::string one = pool.host + ".1.r";
    const std::string rec = pool.host + ".2.r";
    ASSERT_EQ(pool.cmOrder(124, reservationBody(one, Reservation::COMPLETE, 3)), 0);
    ASSERT_EQ(pool.cmOrder(124, recurringBody(rec, 2000000000)), 0);
    // Unknown ids and cut orders: -1, nothing written.
    EXPECT_EQ(pool.cmOrder(125, removeBody(pool.host + ".99.r", 100, 0, {})), -1);
    EXPECT_EQ(pool.cmOrder(125, removeBody(one, 100, 0, {}).substr(0, 12)), -1);
    EXPECT_EQ(history(), "");

    // A one-time reservation: one line, the copy gone; the order repeated
    // (its answer lost) writes nothing more.
    EXPECT_EQ(pool.cmOrder(125, removeBody(one, 2000000600, 0, {})), 0);
    EXPECT_EQ(count_of(history(), one + "!"), 1);
    EXPECT_EQ(pool.cmOrder(125, removeBody(one, 2000000600, 0, {})), -1);
    EXPECT_EQ(count_of(history(), one + "!"), 1);

    // Occurrences 3 and 5 cancelled: one line each, the reservation kept;
    // 3 again records nothing.
    EXPECT_EQ(pool.cmOrder(125, removeBody(rec, 0, 1, {3, 5})), 0);
    EXPECT_EQ(pool.cmOrder(125, removeBody(rec, 0, 1, {3})), 0);
    const std::string h = history();
    EXPECT_EQ(count_of(h, rec + ".3!"), 1);
    EXPECT_EQ(count_of(h, rec + ".5!"), 1);
    // Each line carries its occurrence's start; the stored reservation
    // keeps its own.
    EXPECT_NE(h.find(rec + ".3!alice!No_Group!" + pool.host + "!ACTIVE!4!" +
                     std::to_string(2000000000 / 60 * 60 + 3 * 86400) + "!600!"),
              std::string::npos)
        << h;
    auto got = exchange();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, rec);
    EXPECT_EQ(starts[rec], 2000000000 / 60 * 60);

    // A whole recurring reservation removed: the occurrence in effect is
    // recorded, the one still running rather than the next; one already
    // cancelled is not.
    const int64_t now = time(nullptr);
    const struct {
        const char *what;
        int64_t first;
        std::vector<int> cancelled;
        int recorded;  // -1: none
    } cases[] = {
        {"occurrence 2 runs", now - 2 * 86400 - 100, {}, 2},
        {"occurrence 2 has ended", now - 2 * 86400 - 1000, {}, 3},
        {"the running one was cancelled", now - 2 * 86400 - 100, {2}, -1},
    };
    int n = 10;
    for (const auto &c : cases) {
        const std::string rid = pool.host + "." + std::to_string(++n) + ".r";
        ASSERT_EQ(pool.cmOrder(124, recurringBody(rid, c.first, c.cancelled)), 0) << c.what;
        EXPECT_EQ(pool.cmOrder(125, removeBody(rid, static_cast<int>(now), 1, {-1})), 0) << c.what;
        const std::string text = history();
        EXPECT_EQ(count_of(text, rid + "."), c.recorded < 0 ? 0 : 1) << c.what << "\n" << text;
        if (c.recorded >= 0) {
            EXPECT_EQ(count_of(text, rid + "." + std::to_string(c.recorded) + "!"), 1) << c.what << "\n"
                                                                                       << text;
        }
    }
    EXPECT_EQ(exchange().size(), 1u);  // only the reservation of the cancellations is left
}

TEST_F(ScheddReservations, JobBindStoresTheBindingWithTheJob) {
    auto job = submit::submit_job_direct(pool.scheddPort(), 1);
    ASSERT_EQ(job->arrived, 1);
    const std::string step = job->host + "." + std::to_string(job->jobid) + ".0";
    auto bind = [&](const std::string &id, const std::string &rid, int method) {
        CvMemStream ms;
        ms.encode();
        string s(id.c_str()), r(rid.c_str());
        ms.route(s);
        ms.route(r);
        ms.route(method);
        return pool.cmOrder(126, std::string(ms.data(), ms.size()));
    };
    const std::string rid = pool.host + ".1.r";
    const struct {
        std::string rid;
        int method, stored;
    } cases[] = {{rid, 8, 8}, {rid, 5, 4}, {"", 8, 8}, {rid, 4, 4}};
    std::string before;
    for (const auto &c : cases) {
        const size_t from = pool::Pool::logSize(*schedd);
        EXPECT_EQ(bind(step, c.rid, c.method), 0);
        const std::string line = "RES: JobBindCmd: step " + step + ": change reservation_id from (" + before +
                                 ") to (" + c.rid + ").";
        EXPECT_TRUE(pool::Pool::waitLog(*schedd, line, 10000, from)) << line;
        const std::string method =
            "RES: JobBindCmd: step " + step + ": binding method " + std::to_string(c.stored);
        EXPECT_TRUE(pool::Pool::waitLog(*schedd, method, 10000, from)) << method;
        before = c.rid;
    }
    // The binding is in the job queue: after a SIGKILL the daemon binds
    // from where it was.
    kill(schedd->pid, SIGKILL);
    pool::Pool::waitExit(*schedd);
    schedd = pool.startScheddForCm();
    ASSERT_NE(schedd, nullptr);
    EXPECT_EQ(bind(step, "", 8), 0);
    EXPECT_TRUE(pool::Pool::waitLog(*schedd, "change reservation_id from (" + rid + ") to ()"));
    // An unknown step is answered and logged.
    EXPECT_EQ(bind(pool.host + ".999.0", rid, 4), 0);
    EXPECT_TRUE(pool::Pool::waitLog(*schedd, "RES: JobBindCmd: Cannot find step " + pool.host + ".999.0."));
}

}  // namespace
