// Steps and reservations: whether a running step collides with one
// reservation or with any, and the step's own reservation.
//
// overlapWithReservation and getReservation hold the reservation tree's
// lock for reading; overlapWith is called with the reservation in hand.
#include <climits>
#include <ctime>

#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cm/vq/cmVq.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"

namespace {

// The step's end for the checks: 32-bit, a negative sum becomes INT_MAX.
int step_end(int expected_end, int add_time) {
    // An end of 2147483000 plus 1000 gives INT_MAX, and so does 1000 plus -1500. Such a step
    // counts as running on without end, so the time checks do not rule out a later reservation.
    const int64_t sum = static_cast<int64_t>(expected_end) + add_time;
    if (sum < 0 || sum > INT_MAX) return INT_MAX;
    return static_cast<int>(sum);
}

// An empty list on either side gives false, so a step without machine names can collide only
// through its partition.
bool names_meet(const std::vector<string> &mine, const Vector<string> &theirs) {
    for (const string &a : mine)
        for (int i = 0; i < theirs.size(); ++i)
            if (a == theirs[i]) return true;
    return false;
}

// Whether the two partitions share compute nodes.
bool partitions_meet(cmVqPartition *mine, cmVqPartition *theirs) {
    return mine != nullptr && mine->overlapWith(theirs);
}

// Which messages an occurrence walk logs for a match.
enum WalkForm { FORM_OVERLAP_WITH, FORM_OVERLAP_WITH_RESERVATION };

// Occurrences first..last of recurring reservation r against the step.
bool walk_occurrences(const char *fn, cmStep *step, cmReservation *r, cmReservation *base, int first,
                      int last, const string &step_base, int step_occ, const std::vector<string> &names,
                      WalkForm form) {
    // The names and partition are compared occurrence by occurrence, and the first match ends the
    // walk. The form changes only the log text, not the verdict.
    const string r_base = r->baseId();
    const int cur = base->_occurrence_id;
    const int64_t now = time(nullptr);
    for (int i = first; i <= last; ++i) {
        // A step bound to an occurrence of this same reservation is checked only against the
        // earlier ones: bound to occurrence 3, it skips 3, 4 and later, but can still collide with
        // 2.
        if ((r_base == step_base && i >= step_occ) || r->isCancelledOccurrence(i)) continue;
        // The current occurrence has a record of its own, whose start may differ from the one the
        // schedule computes; occurrence_range corrects its range for the same reason.
        const int64_t t = i == cur ? base->_start_time : r->_schedule.timeAtIndex(i);
        const int k = r->setupIndex(t);
        // Until the setup time opens, or when there is no setup entry, the planned resources
        // count. With a start of 10000 and a setup time of 600, a check at 9399 uses the plan and
        // one at 9400 the setup lists.
        if (now < t - r->_setup_time || k < 0) {
            // The hook is a pointer that may be unset. Without it, or when it gives no allocation
            // for this start, the reservation's own machine names and partition stand in.
            ReservationAllocation *a =
                reservation_in_resource_list != nullptr ? reservation_in_resource_list(r, t) : nullptr;
            const bool m =
                a != nullptr ? names_meet(names, a->machines) : names_meet(names, r->_machine_names);
            if (m) {
                dprintfx(D_RESERVATION, "RES: %s: step %s overlaps with reservation %s occurrence id %d.\n",
                         fn, step->id().chars(), r->id().chars(), i);
                return true;
            }
            const bool p =
                partitions_meet(step->_vq_partition, a != nullptr ? a->partition : r->_vq_partition);
            if (p) {
                if (a == nullptr && form == FORM_OVERLAP_WITH_RESERVATION)
                    dprintfx(D_RESERVATION,
                             "RES: %s: step %s overlaps with reservation %s occurrence id %d.\n", fn,
                             step->id().chars(), r->id().chars(), i);
                else
                    dprintfx(
                        D_RESERVATION,
                        "RES: %s: step %s overlaps with reservation %s occurrence id %d over VQ resources.\n",
                        fn, step->id().chars(), r->id().chars(), i);
                return true;
            }
            continue;
        }
        // k is not negative here, as that case went through the branch above, so the cast to
        // size_t is harmless. An index past the end of either list gives null.
        Vector<string> *mk =
            static_cast<size_t>(k) < r->_setup_machines.size() ? r->_setup_machines[k] : nullptr;
        cmVqPartition *pk =
            static_cast<size_t>(k) < r->_setup_partitions.size() ? r->_setup_partitions[k] : nullptr;
        // A setup machine list decides alone: the partition is looked at only when there is no
        // such list. The planned branch above tries both.
        if (mk != nullptr) {
            if (names_meet(names, *mk)) {
                dprintfx(D_RESERVATION, "RES: %s: step %s overlaps with reservation %s occurrence id %d.\n",
                         fn, step->id().chars(), r->id().chars(), i);
                return true;
            }
        } else if (pk != nullptr && partitions_meet(step->_vq_partition, pk)) {
            dprintfx(D_RESERVATION,
                     "RES: %s: step %s overlaps with reservation %s occurrence id %d over VQ resources.\n",
                     fn, step->id().chars(), r->id().chars(), i);
            return true;
        }
    }
    return false;
}

// First and last occurrence ids of recurring r that the step's run meets
// (either -1 when none), with the adjustment at the current occurrence.
void occurrence_range(cmReservation *r, cmReservation *base, int end, int &first, int &last) {
    const int cur = base->_occurrence_id;
    // The lower bound depends on the present time and the duration, the upper one on the step's
    // end and the setup time, so an occurrence counts from the start of its setup.
    first = r->_schedule.getFirstInterruptID(time(nullptr), r->_expiration, r->_duration);
    last = r->_schedule.getLastInterruptID(end, r->_expiration, r->_setup_time);
    if (last != -1) {
        // The schedule does not know a changed start of the current occurrence. With cur 5, last
        // 5, a real start of 2000 and a step end of 1800, last drops to 4; with last 4 and a real
        // start of 1700 it rises to 5. When cur is 0 the drop gives -1, which the callers read as
        // no occurrence.
        if (last == cur && end <= base->_start_time)
            last -= 1;
        else if (last + 1 == cur && base->_start_time < end)
            last = cur;
    }
}

cmReservation *occurrence_base(cmReservation *r) {
    // The record that holds the current occurrence's id and start time; r stands for itself when
    // it has no separate one.
    return r->_current_occurrence != nullptr && r->_current_occurrence != r ? r->_current_occurrence : r;
}

}  // namespace

// Unlike overlapWithReservation, this does not look at the step's state and takes the names from
// the machine list instead of run_mach. The reservation's state and the step's own membership are
// settled first, before times and resources are compared.
bool cmStep::overlapWith(cmReservation *r, int add_time) {
    static const char *fn = "bool cmStep::overlapWith(cmReservation*, int)";
    if (r == nullptr) return false;
    int step_occ = -1;
    // step_occ stays -1 when the step's reservation id carries no occurrence number; the checks
    // below read -1 as belonging to the reservation as a whole.
    const string step_base = cut_occurrence_id(_reservation_id, step_occ);
    const string r_base = r->baseId();
    if (_machine_count > 0)
        dprintfx(D_RESERVATION, "RES: %s: step %s has %d machines. add_time=%d.\n", fn, id().chars(),
                 _machine_count, add_time);
    if (_vq_step_size > 0)
        dprintfx(D_RESERVATION, "RES: %s: step %s has %d VQ c-nodes. add_time=%d.\n", fn, id().chars(),
                 _vq_step_size, add_time);
    std::vector<string> names;
    UiLink<cmMachine> *c = nullptr;
    for (cmMachine *m = getFirstMachine(c); m != nullptr; m = getNextMachine(c)) names.push_back(m->name());
    const int end = step_end(_expected_end_time, add_time);

    if (r->_state == cmReservation::ACTIVE_SHARED || r->_state == cmReservation::CANCEL ||
        r->_state == cmReservation::COMPLETE) {
        dprintfx(D_RESERVATION, "RES: Ignore overlap with reservation %s which is in the %s state.\n",
                 r->id().chars(), reservation_state(r->_state));
        return false;
    }
    // Only a one-time reservation can be dismissed by its id alone. For a recurring one the
    // occurrence matters too, which is decided further down.
    if (!r->_recurring && r->_id == step_base) {
        dprintfx(D_RESERVATION, "RES: Ignore overlap with reservation %s to which step %s belongs.\n",
                 r->id().chars(), id().chars());
        return false;
    }
    if (!r->_recurring) {
        // A step ending exactly at the start still goes on to the resource checks: with a start of
        // 1000, an end of 999 returns here and an end of 1000 does not.
        if (end < r->_start_time) {
            dprintfx(D_RESERVATION, "RES: reservation %s start time = %d, greater than step end time %d\n",
                     r->id().chars(), static_cast<int>(r->_start_time), end);
            return false;
        }
        if (names_meet(names, r->_machine_names)) {
            dprintfx(D_RESERVATION, "RES: %s: step %s overlaps with reservation %s.\n", fn, id().chars(),
                     r->id().chars());
            return true;
        }
        if (partitions_meet(_vq_partition, r->_vq_partition)) {
            dprintfx(D_RESERVATION, "RES: %s: step %s overlaps with reservation %s over VQ resources.\n", fn,
                     id().chars(), r->id().chars());
            return true;
        }
        return false;
    }
    // A step that belongs to the whole recurring reservation does not collide with any occurrence
    // of it.
    if (r_base == step_base && step_occ == -1) return false;

    cmReservation *base = occurrence_base(r);
    int first = -1, last = -1;
    occurrence_range(r, base, end, first, last);
    if (first == -1 || last == -1 || last < first) return false;
    // r may itself stand for one occurrence; when its id is 7 and the step's run meets only 2 to
    // 5, there is nothing to compare.
    if (r->_occurrence_id != -1 && (r->_occurrence_id < first || r->_occurrence_id > last)) return false;
    return walk_occurrences(fn, this, r, base, first, last, step_base, step_occ, names, FORM_OVERLAP_WITH);
}

bool cmStep::overlapWithReservation(int add_time) {
    static const char *fn = "bool cmStep::overlapWithReservation(int)";
    // Other states return before the tree is locked; a step already PREEMPTED is among them.
    if (!(_state == PENDING || _state == STARTING || _state == RUNNING || _state == PREEMPT_PENDING ||
          _state == RESUME_PENDING))
        return false;
    int step_occ = -1;
    const string step_base = cut_occurrence_id(_reservation_id, step_occ);
    if (_machine_count > 0)
        dprintfx(D_RESERVATION, "RES: %s: step %s is running on %d machines. add_time=%d.\n", fn,
                 id().chars(), _machine_count, add_time);
    if (_vq_step_size > 0)
        dprintfx(D_RESERVATION, "RES: %s: step %s is running on %d VQ c-nodes. add_time=%d.\n", fn,
                 id().chars(), _vq_step_size, add_time);
    std::vector<string> names;
    // The index is bounded by the count and by the array's size, since the two are kept
    // separately, and empty slots are passed over.
    for (int i = 0; run_mach != nullptr && i < _machine_count && i < run_mach_size; ++i)
        if (run_mach[i] != nullptr) names.push_back(run_mach[i]->name());
    const int end = step_end(_expected_end_time, add_time);

    cm *p = cm::thecm;
    if (p == nullptr) return false;
    CV_READ_LOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
    BTreePath path(&p->global_reservation_path.tree());  // a walker of our own: readers share the tree
    bool hit = false;
    // The loop leaves through hit or continue and not through return, because the read lock is
    // given back only after it.
    for (void *e = path.locate_first(); e != nullptr && !hit; e = path.locate_next()) {
        cmReservation *r = static_cast<cmReservation *>(e);
        if (r->_state == cmReservation::ACTIVE_SHARED || r->_state == cmReservation::CANCEL ||
            r->_state == cmReservation::COMPLETE) {
            dprintfx(D_RESERVATION, "RES: Skip reservation %s which is in the %s state.\n", r->id().chars(),
                     reservation_state(r->_state));
            continue;
        }
        if (!r->_recurring && r->_id == step_base) {
            dprintfx(D_RESERVATION, "RES: Skip reservation %s to which step %s belongs.\n", r->id().chars(),
                     id().chars());
            continue;
        }
        if (!r->_recurring) {
            // Here the start must lie strictly before the end: with a start of 1000, an end of
            // 1000 is passed over and 1001 is compared.
            if (r->_start_time < end) {
                dprintfx(D_RESERVATION, "RES: reservation %s start time %d.\n", r->id().chars(),
                         static_cast<int>(r->_start_time));
                if (names_meet(names, r->_machine_names)) {
                    dprintfx(D_RESERVATION, "RES: %s: step %s overlaps with reservation %s.\n", fn,
                             id().chars(), r->id().chars());
                    hit = true;
                } else if (partitions_meet(_vq_partition, r->_vq_partition)) {
                    dprintfx(D_RESERVATION,
                             "RES: %s: step %s overlaps with reservation %s over VQ resources.\n", fn,
                             id().chars(), r->id().chars());
                    hit = true;
                }
            }
            continue;
        }
        if (r->baseId() == step_base && step_occ == -1) continue;
        cmReservation *base = occurrence_base(r);
        int first = -1, last = -1;
        occurrence_range(r, base, end, first, last);
        // A range with last below first needs no test of its own, as the walk then makes no pass
        // and returns false.
        if (first != -1 && last != -1)
            hit = walk_occurrences(fn, this, r, base, first, last, step_base, step_occ, names,
                                   FORM_OVERLAP_WITH_RESERVATION);
    }
    CV_UNLOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
    return hit;
}

cmReservation *cmStep::getReservation() {
    if (_reservation_id.empty() || cm::thecm == nullptr) return nullptr;
    cm *p = cm::thecm;
    string key = _reservation_id;
    // The tree is keyed by id: a path of our own lets readers share it.
    BTreeManager<cmReservation, string>::Path path(0, 5);
    CV_READ_LOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
    // getCurrentReservation releases a reference on this result, so a found reservation is treated
    // as carrying one that the caller has to give back.
    cmReservation *found = p->global_reservation_path.do_find(path, &key);
    CV_UNLOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
    return found;
}

// The caller owes one release on a non-null result in both cases: a one-time reservation is passed
// on with the reference from getReservation, and for a recurring one that reference is exchanged
// for one on the current occurrence.
cmReservation *cmStep::getCurrentReservation() {
    cmReservation *r = getReservation();
    if (r == nullptr || !r->_recurring) return r;
    cmReservation *occ = r->_current_occurrence;
    // The code below uses occ at once, so it relies on cvexcept not coming back.
    if (occ == nullptr) {
        string msg;
        msg.sprintf("Reservation %s no first ocurrence.", r->id().chars());
        cvexcept("%s, file %s, line %d\n", msg.chars(), "cmStep", __LINE__);
    }
    r->rel_ref(__PRETTY_FUNCTION__);
    occ->get_ref(__PRETTY_FUNCTION__);
    return occ;
}
