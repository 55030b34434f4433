// The negotiator's remove-reservation transaction inside one process
// (BACKFILL): the request goes in as the library sends it, from a
// requester the connection's identity names; what is cancelled, what is
// left, which occurrences are marked, and the orders the owning job queue
// daemon receives (taken here, with the history-pending list each carries).
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cm_testutil.h"
#include "resv_testutil.h"

#include "cm/core/cm.h"
#include "cm/model/GroupRec.h"
#include "cm/model/cmMachine.h"
#include "cm/model/UserRec.h"
#include "cm/resv/ReservationCmd.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/Scheduler.h"
#include "cm/tx/ScheddOrders.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/RemoveReservationParms.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

// Requesters: the owner, another user, an administrator.
enum Who { OWNER = 5151, OTHER = 5152, ADMIN = 5153, NOBODY = -1 };
const std::string kOwner = std::to_string(OWNER);

// A remove order as the job queue daemon would receive it.
struct Order {
    std::string id;
    std::vector<int> history;
};

std::vector<Order> &orders() {
    static std::vector<Order> v;
    return v;
}

int take_order(cmMachine *, OutboundTransAction *tx, int) {
    if (auto *o = dynamic_cast<RemoveReservationOutboundTransaction *>(tx)) {
        Order seen;
        seen.id = o->_reservation->id().chars();
        for (int i = 0; i < o->_pending.size(); ++i) seen.history.push_back(o->_pending[i]);
        orders().push_back(seen);
    }
    delete tx;
    return 1;
}

cm &P() {
    static cm *p = [] {
        cm_set_order_observer(take_order);
        cm *c = cmtest::newScheduledProcess("cm-resvremove", "SCHEDULER_TYPE = BACKFILL\n", new Hard());
        cv_set_administrators(std::to_string(ADMIN).c_str());
        // The job queue daemon that owns the test's reservations.
        cmMachine::get_machine(string("rmhost"), "test");
        return c;
    }();
    return *p;
}

std::string uniq(const char *stem) { return std::string(stem) + std::to_string(cmtest::unique_number()); }

class RemoveReservation : public ::testing::Test {
  protected:
    void SetUp() override {
        P();
        orders().clear();
        user = cm::do_get_user(const_cast<char *>(kOwner.c_str()));
        group = cm::do_get_group(const_cast<char *>("rmgroup"));
    }
    void TearDown() override {
        for (cmReservation *r : made) forget(r);
        made.clear();
        orders().clear();
    }

    // A reservation of the owner, one hour of set-up ahead or more, in the
    // negotiator's trees and queues as a new one is entered; recurring
    // every hour `count` times when count > 0. The test's reference is
    // given back at the end.
    cmReservation *make(int64_t start_in = 100000, int count = 0, const std::string &owner = kOwner) {
        cmReservation *r = new cmReservation(string(uniq("rmhost.").c_str()) + ".r");
        r->get_ref("test");
        r->_schedd_host = "rmhost";
        r->_owner = owner.c_str();
        r->_group = "rmgroup";
        r->_start_time = time(nullptr) + start_in;
        r->_setup_time = 60;
        r->_duration = 1800;
        if (count > 0) cmtest::recur(r, 3600, count);
        {
            cmtest::UpdateQueuesLock l(P());
            r->initializeCM(nullptr, nullptr);
            EXPECT_FALSE(enqueue_reservation(r, false));
        }
        made.push_back(r);
        return r;
    }
    // Moves a recurring reservation's current occurrence on by one, as its
    // end does.
    void next_occurrence(cmReservation *r) {
        cmtest::UpdateQueuesLock l(P());
        cmReservation *f = r->_current_occurrence;
        res_queue_out(P().reservationSetupQueue, f, "reservationsetupqueue");
        processRecurringReservation(f->id(), false);
    }

    // Sends the request from `who`; answers the reply (-9 when none came).
    int send(std::function<void(CvRemoveReservationParms &)> fill, Who who) {
        CvRemoveReservationParms rec;
        rec.user_name = "someone-else";  // informational only
        fill(rec);
        CvMemStream out;
        out.encode();
        EXPECT_TRUE(rec.route(out));
        std::string body(out.data(), out.size());
        CvMemStream st(body.data(), body.size());
        auto *tx = new RemoveReservationInboundTransaction(&st, nullptr);
        CvIdentity id;  // NOBODY: not authenticated
        if (who != NOBODY) id.set(CvIdentity::MUNGE, static_cast<uid_t>(who), static_cast<gid_t>(who), 0);
        tx->setIdentity(id);
        tx->get_ref(nullptr);
        tx->do_command();
        tx->rel_ref(nullptr);
        std::string reply(st.data() + body.size(), st.size() - body.size());
        CvMemStream in(reply.data(), reply.size());
        int v = -9;
        if (!in.route(v)) return -9;
        return v;
    }
    int remove_ids(std::initializer_list<std::string> ids, Who who) {
        return send(
            [&](CvRemoveReservationParms &rec) {
                for (const std::string &id : ids) rec.reservation_ids.insert(string(id.c_str()));
            },
            who);
    }

    static bool wait_until(std::function<bool()> done) {
        for (int i = 0; i < 1000; ++i) {
            if (done()) return true;
            struct timespec ts = {0, 20 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        return done();
    }
    static std::vector<int> cancelled(cmReservation *r) {
        std::vector<int> v;
        for (int i = 0; i < r->_cancelled_ids.size(); ++i) v.push_back(r->_cancelled_ids[i]);
        return v;
    }
    static std::string occ(cmReservation *r, int n) {
        return std::string(r->id().chars()) + "." + std::to_string(n);
    }
    // Whether r is still in the set-up queue (it is put back).
    static bool in_setup_queue(cmReservation *r) {
        cmtest::UpdateQueuesLock l(P());
        const int was = res_queue_out(P().reservationSetupQueue, r, "reservationsetupqueue");
        if (was) res_queue_in(P().reservationSetupQueue, r, "reservationsetupqueue");
        return was != 0;
    }
    std::vector<std::string> order_ids() const {
        std::vector<std::string> v;
        for (const Order &o : orders()) v.push_back(o.id);
        return v;
    }

    // Takes r (and its occurrence) out of every tree and queue again but
    // the remove queue, whose timer may be about to process it.
    static void forget(cmReservation *r) {
        cmtest::unqueueReservation(P(), r, false);
        r->rel_ref("test");
    }

    UserRec *user = nullptr;
    GroupRec *group = nullptr;
    std::vector<cmReservation *> made;
};

TEST_F(RemoveReservation, OneTimeByIdFromItsOwnerOnceEvenWhenNamedTwice) {
    cmReservation *r = make();
    const int counted = user->cur_total_reservations;
    EXPECT_EQ(remove_ids({r->id().chars(), r->id().chars()}, OWNER), 0);
    EXPECT_EQ(r->_state, Reservation::CANCEL);
    EXPECT_FALSE(in_setup_queue(r));
    EXPECT_EQ(order_ids(), std::vector<std::string>{r->id().chars()});
    EXPECT_EQ(user->cur_total_reservations, counted - 1);
    {
        cmtest::UpdateQueuesLock l(P());
        EXPECT_EQ(res_queue_out(P().reservationRemoveQueue, r, "reservationremovequeue"), 1);
    }
}

TEST_F(RemoveReservation, WhoMayRemoveComesFromTheConnection) {
    cmReservation *once = make();
    cmReservation *often = make(100000, 5);
    // Another user, whatever name the record carries: refused
    // (RESERVATION_NO_PERMISSION), and nothing changes.
    EXPECT_EQ(remove_ids({once->id().chars(), occ(often, 2)}, OTHER), RESERVATION_NO_PERMISSION);
    EXPECT_EQ(once->_state, Reservation::WAITING);
    EXPECT_TRUE(cancelled(often).empty());
    EXPECT_TRUE(often->_history_pending.size() == 0);
    EXPECT_TRUE(orders().empty());
    // No authenticated requester: no answer at all, nothing changes.
    EXPECT_EQ(remove_ids({once->id().chars()}, NOBODY), -9);
    EXPECT_EQ(once->_state, Reservation::WAITING);
    // An administrator may.
    EXPECT_EQ(remove_ids({once->id().chars()}, ADMIN), 0);
    EXPECT_EQ(once->_state, Reservation::CANCEL);
}

TEST_F(RemoveReservation, AllAndTheWordAllAmongIds) {
    cmReservation *mine = make();
    cmReservation *theirs = make(100000, 0, std::to_string(OTHER));
    // "all" followed by an id is a list of ids: "all" names nothing.
    EXPECT_EQ(remove_ids({"all", mine->id().chars()}, OWNER), 0);
    EXPECT_EQ(mine->_state, Reservation::CANCEL);
    EXPECT_EQ(theirs->_state, Reservation::WAITING);

    // "all" from a user: every reservation is looked at, only the
    // requester's own are cancelled.
    cmReservation *mine2 = make();
    orders().clear();
    EXPECT_EQ(remove_ids({"all"}, OWNER), 0);
    EXPECT_EQ(mine2->_state, Reservation::CANCEL);
    EXPECT_EQ(theirs->_state, Reservation::WAITING);
    EXPECT_EQ(order_ids(), std::vector<std::string>{mine2->id().chars()});
    // From an administrator: every one.
    EXPECT_EQ(remove_ids({"all"}, ADMIN), 0);
    EXPECT_EQ(theirs->_state, Reservation::CANCEL);
}

TEST_F(RemoveReservation, TimesLeaveANamedOneTimeReservationWholeAndAloneSelectByItsPeriod) {
    cmReservation *named = make(100000);
    const int64_t s = named->_start_time;
    EXPECT_EQ(send(
                  [&](CvRemoveReservationParms &rec) {
                      rec.reservation_ids.insert(named->id());
                      rec.begin_time = s + 7200;
                      rec.end_time = s + 9000;
                  },
                  OWNER),
              0);
    EXPECT_EQ(named->_state, Reservation::CANCEL);

    // Only times: a one-time reservation goes only when its period meets
    // them.
    cmReservation *inside = make(200000), *before = make(190000), *after = make(220000);
    const int64_t t = inside->_start_time;
    EXPECT_EQ(send(
                  [&](CvRemoveReservationParms &rec) {
                      rec.begin_time = t + 60;
                      rec.end_time = t + 120;
                  },
                  OWNER),
              0);
    EXPECT_EQ(inside->_state, Reservation::CANCEL);
    EXPECT_EQ(before->_state, Reservation::WAITING);
    EXPECT_EQ(after->_state, Reservation::WAITING);
}

TEST_F(RemoveReservation, OccurrenceIdsBeforeAtAndAfterTheCurrentOne) {
    cmReservation *r = make(100000, 6);
    next_occurrence(r);
    ASSERT_EQ(r->_current_occurrence->_occurrence_id, 1);
    const int counted = user->cur_total_reservations;

    // Past: nothing changes.
    EXPECT_EQ(remove_ids({occ(r, 0)}, OWNER), 0);
    EXPECT_TRUE(cancelled(r).empty());
    EXPECT_TRUE(orders().empty());

    // A later one: marked on the reservation, which goes on as it was.
    EXPECT_EQ(remove_ids({occ(r, 4)}, OWNER), 0);
    EXPECT_EQ(cancelled(r), std::vector<int>{4});
    EXPECT_EQ(r->_state, Reservation::WAITING);
    EXPECT_EQ(r->_current_occurrence->_occurrence_id, 1);
    ASSERT_EQ(orders().size(), 1u);
    EXPECT_EQ(orders()[0].id, r->id().chars());
    EXPECT_EQ(orders()[0].history, std::vector<int>{4});
    // Named again: it has been removed. (Once the remove queue is done with
    // the reservation, nothing is left pending on it.)
    ASSERT_TRUE(wait_until([&] {
        cmtest::UpdateQueuesLock l(P());
        return r->_history_pending.size() == 0;
    }));
    orders().clear();
    EXPECT_EQ(remove_ids({occ(r, 4)}, OWNER), 0);
    EXPECT_TRUE(orders().empty());

    // The current one: cancelled, and the next one left becomes current.
    cmReservation *f = r->_current_occurrence;
    f->get_ref("test");
    EXPECT_EQ(remove_ids({occ(r, 1)}, OWNER), 0);
    EXPECT_EQ(f->_state, Reservation::CANCEL);
    EXPECT_EQ(r->_state, Reservation::WAITING);
    EXPECT_EQ(r->_current_occurrence->_occurrence_id, 2);
    EXPECT_EQ(cancelled(r), (std::vector<int>{4, 1}));
    ASSERT_EQ(orders().size(), 1u);
    EXPECT_EQ(orders()[0].id, occ(r, 1));
    EXPECT_EQ(orders()[0].history, std::vector<int>{1});
    // The reservation still counts for its owner while it goes on.
    EXPECT_EQ(user->cur_total_reservations, counted);
    {
        cmtest::UpdateQueuesLock l(P());
        EXPECT_EQ(res_queue_out(P().reservationRemoveQueue, f, "reservationremovequeue"), 1);
    }
    f->rel_ref("test");

    // Beyond the expiration (the sixth is the last): nothing changes.
    orders().clear();
    EXPECT_EQ(remove_ids({occ(r, 6)}, OWNER), 0);
    EXPECT_TRUE(orders().empty());
    EXPECT_EQ(cancelled(r), (std::vector<int>{4, 1}));
}

TEST_F(RemoveReservation, AnOccurrenceCancelledBeforeIsNotRecordedAgainBesideANewOne) {
    cmReservation *r = make(100000, 6);
    next_occurrence(r);
    EXPECT_EQ(remove_ids({occ(r, 4)}, OWNER), 0);
    ASSERT_TRUE(wait_until([&] {
        cmtest::UpdateQueuesLock l(P());
        return r->_history_pending.size() == 0;
    }));
    orders().clear();
    // The new occurrence first, then the one cancelled before: only the new
    // one goes to the job queue daemon.
    EXPECT_EQ(remove_ids({occ(r, 3), occ(r, 4)}, OWNER), 0);
    EXPECT_EQ(cancelled(r), (std::vector<int>{4, 3}));
    ASSERT_EQ(orders().size(), 1u);
    EXPECT_EQ(orders()[0].history, std::vector<int>{3});
}

TEST_F(RemoveReservation, TheWholeRecurringReservationWithItsCurrentOccurrence) {
    cmReservation *r = make(100000, 4);
    cmReservation *f = r->_current_occurrence;
    f->get_ref("test");
    const int counted = user->cur_total_reservations;
    // Named whole and by an occurrence: whole.
    EXPECT_EQ(remove_ids({occ(r, 2), r->id().chars()}, OWNER), 0);
    EXPECT_EQ(f->_state, Reservation::CANCEL);
    EXPECT_EQ(r->_state, Reservation::CANCEL);
    EXPECT_FALSE(in_setup_queue(f));
    ASSERT_EQ(orders().size(), 2u);
    EXPECT_EQ(orders()[0].id, occ(r, 0));
    EXPECT_EQ(orders()[0].history, std::vector<int>{0});
    EXPECT_EQ(orders()[1].id, r->id().chars());
    EXPECT_TRUE(orders()[1].history.empty());
    EXPECT_EQ(user->cur_total_reservations, counted - 1);
    // A second request finds it cancelled.
    orders().clear();
    EXPECT_EQ(remove_ids({r->id().chars()}, OWNER), 0);
    EXPECT_TRUE(orders().empty());
    f->rel_ref("test");
}

TEST_F(RemoveReservation, APeriodOfARecurringReservation) {
    // Occurrences start each hour and last 30 minutes after a minute of
    // set-up; the period is told from the first start.
    struct Case {
        const char *what;
        int64_t begin, end;  // 0: not given
        std::vector<int> marked;
    } cases[] = {
        {"a begin alone cancels nothing", 3 * 3600, 0, {}},
        {"from the third to the fourth start", 2 * 3600, 3 * 3600 + 10, {2, 3}},
        {"a begin after an occurrence's end leaves it", 2 * 3600 + 1801, 4 * 3600 - 61, {3}},
        {"an end inside a set-up takes that occurrence", 0, 4 * 3600 - 30, {0, 1, 2, 3, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmReservation *x = make(100000, 8);
        const int64_t s0 = x->_start_time;
        EXPECT_EQ(send(
                      [&](CvRemoveReservationParms &rec) {
                          rec.reservation_ids.insert(x->id());
                          rec.begin_time = c.begin > 0 ? s0 + c.begin : 0;
                          rec.end_time = c.end > 0 ? s0 + c.end : 0;
                      },
                      OWNER),
                  0);
        EXPECT_EQ(cancelled(x), c.marked);
        EXPECT_EQ(x->_state, Reservation::WAITING);
    }
}

}  // namespace
