// The occurrence a recurring job arrives for (RecurringJobArrived, 171).
#include "cm/resv/cmReservation.h"
#include "cm/tx/NegotiatorCmd.h"
#include "tests/support/steporders_testutil.h"

namespace {

using namespace ordertest;

class Recurring : public StepFixture {
  protected:
    // A recurring reservation filed in the tree, its current occurrence
    // number `oid` in state `state` (no current occurrence when oid < 0).
    cmReservation *file_reservation(int oid, int state) {
        std::string id = "rhost." + std::to_string(cmtest::unique_number()) + ".r";
        cmReservation *r = new cmReservation(string(id.c_str()));
        r->get_ref("test");
        r->_recurring = true;
        if (oid >= 0) {
            cmReservation *occ = new cmReservation(string((id + "." + std::to_string(oid)).c_str()));
            occ->get_ref("test");  // the reservation's reference
            occ->_occurrence_id = oid;
            occ->_state = state;
            r->_current_occurrence = occ;
        }
        EXPECT_EQ(P().global_reservation_path.enqueue(r, &r->_id), 1);
        reservations.push_back(r);
        return r;
    }
    void TearDown() override {
        for (cmReservation *r : reservations) {
            P().global_reservation_path.dequeue(&r->_id);
            r->rel_ref("test");
        }
        StepFixture::TearDown();
    }
    std::vector<cmReservation *> reservations;
};

TEST_F(Recurring, AJobGetsTheWaitingOccurrenceOrTheNextOne) {
    const struct {
        const char *what;
        int oid;  // -2: the job names no filed reservation
        int state;
        int number;          // answered
        const char *suffix;  // of the steps' reservation id ("" none; "=occ": the occurrence's own id)
        const char *ran;     // the occurrence the steps name (a job that ran before), "" none
    } cases[] = {
        {"waiting occurrence", 3, cmReservation::WAITING, 3, "=occ", ""},
        {"started occurrence", 3, cmReservation::ACTIVE, 4, ".4", ""},
        {"set-up occurrence", 0, cmReservation::SETUP, 1, ".1", ""},
        {"no current occurrence", -1, 0, -1, "", ""},
        {"unknown reservation", -2, 0, -1, "", ""},
        {"ran in the started occurrence", 3, cmReservation::ACTIVE, 4, ".4", ".3"},
        {"ran in an earlier one, the next waits", 5, cmReservation::WAITING, 5, "=occ", ".2"},
        {"an occurrence of an unknown reservation", -2, 0, -1, "", ".2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cmReservation *r = c.oid >= -1 ? file_reservation(c.oid, c.state) : nullptr;
        // A job as it arrives (not filed anywhere yet).
        cmJob *job = static_cast<cmJob *>(cm::allocJob());
        job->set_id(string("arriving.1"));
        cmStep *a = static_cast<cmStep *>(cm::allocStep());
        cmStep *b = static_cast<cmStep *>(cm::allocStep());
        a->set_id(string("arriving.1.0"));
        b->set_id(string("arriving.1.1"));
        job->addStep(a);
        job->addStep(b);
        a->_reservation_id = r ? r->_id : string("rhost.none.r");
        a->_reservation_id += c.ran;
        a->_requested_reservation_id = "MAKERES";
        EXPECT_EQ(cm_recurring_occurrence(job), c.number);
        std::string want;
        if (std::string(c.suffix) == "=occ")
            want = r->_current_occurrence->_id.chars();
        else if (*c.suffix)
            want = std::string(r->_id.chars()) + c.suffix;
        for (cmStep *s : {a, b}) {
            EXPECT_EQ(std::string(s->_reservation_id.chars()), want);
            EXPECT_EQ(s->_requested_reservation_id.length(), 0);
        }
        delete job;
    }
}

// A request that holds no job, from a daemon that is up, is answered the
// occurrence -1 and then 1; a daemon that is not up is told (0 alone) that
// nothing was taken.
TEST_F(Recurring, ARequestWithoutJobs) {
    for (bool up : {true, false}) {
        SCOPED_TRACE(up ? "up" : "not up");
        CvMemStream end;
        end.encode();
        Element *nine = Element::allocate_int(9);
        Element::route_encode(end, nine);
        nine->deallocate();
        std::string body(end.data(), end.size());
        CvMemStream st(body.data(), body.size());
        st.set_route_flag(0x230000abu);
        if (up)
            schedd->setFlag(cmMachine::SCHEDD_UP);
        else
            schedd->clearFlag(cmMachine::SCHEDD_UP);
        RecurringJobArrivedCommand *tx = new RecurringJobArrivedCommand(&st, schedd);
        tx->get_ref(nullptr);
        tx->do_command();
        tx->rel_ref(nullptr);
        std::string reply(st.data() + body.size(), st.size() - body.size());
        EXPECT_EQ(reply, up ? Bytes().i(-1).i(1).str() : Bytes().i(0).str());
    }
}

}  // namespace
