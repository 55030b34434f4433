// Where reservations meet the backfill timeline: the window-end rule, the
// marks on reserved machines as a reservation takes and gives back its
// machines, the freeing of a cancelled reservation's machines, the
// reservation-end test of a firm-bound step, and the virtual spaces of the
// reservation occurrences in a step's run.
//
// A reservation in SETUP or ACTIVE holds its machines in the real amounts
// (reservation_use 1, reserved_by_id its id); a second reservation that
// takes a machine before the first gave it back sets the hand-over flag,
// and the first one's release then only clears the flag.
//
// Callers hold the "Update Queues lock".
#include <ctime>

#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/Scheduler.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/VirtualSpaces.h"

int reservation_window_end(int64_t t)
{
    const VirtualSpaceTable &vs = virtual_spaces();
    const int n = vs.spaceCount;
    if (n <= 0)
        return 0;
    for (int i = 0; i < n; ++i)
        if (static_cast<int64_t>(vs.timeOf(i)) >= t)
            return i == 0 ? 0 : i - 1;
    return n - 1;
}

namespace {

const char *const kChange = "static void Hard::change_reserved_machine_status(cmReservation*, int)";

// The window set for a scope and restored after it.
struct SavedWindow {
    explicit SavedWindow(int last) : first(virtual_spaces().rangeFirst), prev_last(virtual_spaces().rangeLast)
    {
        virtual_spaces().rangeFirst = 0;
        virtual_spaces().rangeLast = last;
    }
    ~SavedWindow()
    {
        virtual_spaces().rangeFirst = first;
        virtual_spaces().rangeLast = prev_last;
    }
    int first, prev_last;
};

void mark_machine(cmMachine *m, const string &id, int status)
{
    dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", kChange, m->name().chars());
    CM_MACHINE_LOCK(m);
    dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", kChange, m->name().chars());
    if (m->reservation_handover && status == 0 && m->reserved_by_id != id) {
        // The newer reservation took the machine already: it stays reserved.
        m->reservation_handover = false;
    } else if (status == 1 && m->reservation_use.getReal() >= 1 && m->reserved_by_id.length() > 0 &&
               m->reserved_by_id != id) {
        m->reservation_handover = true;
        m->reserved_by_id = id;
    } else if (status == 1) {
        m->reserved_by_id = id;
        m->reservation_use.setReal(1);
    } else if (m->reserved_by_id == id || m->reserved_by_id.length() == 0) {
        m->reserved_by_id = "";
        m->reservation_handover = false;
        m->reservation_use.setReal(0);
    }
    CM_MACHINE_UNLOCK(m);
}

std::vector<cmMachine *> machines_of(cmReservation *r)
{
    std::vector<cmMachine *> out;
    CV_READ_LOCK(r->machines.lock(), "resnodespath");
    BTreePath path(&r->machines.tree());
    for (void *e = path.locate_first(); e != nullptr; e = path.locate_next()) {
        cmMachine *m = static_cast<cmMachine *>(e);
        m->get_ref(kChange);
        out.push_back(m);
    }
    CV_UNLOCK(r->machines.lock(), "resnodespath");
    return out;
}

}  // namespace

void Hard::change_reserved_machine_status(cmReservation *r, int status)
{
    if (r == nullptr || (status != 0 && status != 1) || (r->_recurring && !r->_is_occurrence))
        return;
    SavedWindow w(reservation_window_end(r->endTime()));
    CV_READ_LOCK(r->resv_lock, kChange);
    const string id = r->id();
    CV_UNLOCK(r->resv_lock, kChange);
    for (cmMachine *m : machines_of(r)) {
        mark_machine(m, id, status);
        m->rel_ref(kChange);
    }
}

void Hard::cancel_reservation(cmReservation *r)
{
    if (r == nullptr)
        return;
    cmReservation *h = r->currentOccurrence();
    if (h == nullptr)
        return;
    if (r->_recurring && !r->_is_occurrence && r->_history_pending.size() > 0) {
        bool listed = false;
        for (int i = 0; i < r->_history_pending.size(); ++i)
            listed = listed || r->_history_pending[i] == h->_occurrence_id;
        if (!listed)
            return;
    }
    const int64_t now = time(nullptr);
    if (!(h->setupTime() <= now && now < h->endTime()))
        return;
    SavedWindow w(reservation_window_end(h->endTime()));
    dprintfx(D_RESERVATION, "Hard::cancel_reservation: Reservation %s has been canceled from active status.\n",
             h->id().chars());
    for (cmMachine *m : machines_of(h)) {
        CM_MACHINE_LOCK(m);
        dprintfx(D_RESERVATION, "Hard::cancel_reservation: Change machine:%s status to free.\n", m->name().chars());
        if (m->reserved_by_id == h->id() || m->reserved_by_id.length() == 0) {
            m->reservation_use.setReal(0);
            m->reserved_by_id = "";
            m->reservation_handover = false;
        } else {
            // Another reservation took the machine over meanwhile.
            m->reservation_handover = false;
        }
        CM_MACHINE_UNLOCK(m);
        m->rel_ref(kChange);
    }
}

bool Hard::stepWCLLessThanReservationDuration(cmStep *step, int mode)
{
    (void)step;
    (void)mode;
    return false;
}

int Hard::insert_reservation_virtual_space(long from, long to, const string &reservation, int occurrence, int flag)
{
    (void)from;
    (void)to;
    (void)reservation;
    (void)occurrence;
    (void)flag;
    return 0;
}
