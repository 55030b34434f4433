// Run-class records: one class on one machine, and how a change of the
// class's initiators in use there moves the class-wide availability counts.
#include "cm/model/RunClassRec.h"

#include <climits>

#include "cm/model/ClassRec.h"

namespace {
// Element i of a machine array; a missing element does not cap.
int machine_free(const std::vector<int> &v, int i) {
    return (i >= 0 && static_cast<size_t>(i) < v.size()) ? v[static_cast<size_t>(i)] : INT_MAX;
}
int min_of(int a, int b) { return a < b ? a : b; }
int floor0(int v) { return v < 0 ? 0 : v; }
}  // namespace

RunClassRec::RunClassRec(ClassRec *cls)
    : class_rec(cls),
      max(0),
      avail(0),
      preempted(0),
      count(AMOUNT_USED),
      flags(0),
      run_stamp(0.0),
      defer_stamp(0) {}

// The class's num_init_avail sums the usable free initiators of its
// machines, and a machine whose class is drained or over-committed (free
// initiators at or below 0) adds nothing to it: the change of the sum is
// taken between the figures floored at 0, so charging such a machine never
// moves the class counters (unfloored, a drained class would lower the sum
// by every initiator charged to it).
// s < 0: the real state; else virtual space s.
void RunClassRec::lowerClass(int s, int capped_before, int capped_after) {
    int delta = floor0(capped_before) - floor0(capped_after);
    if (delta < 0) delta = 0;
    const bool node_lost = capped_before > 0 && capped_after < 1;
    if (s < 0) {
        if (node_lost) class_rec->num_node_avail.decreaseReal(1, -1);
        class_rec->num_init_avail.decreaseReal(delta, -1);
    } else {
        if (node_lost) class_rec->num_node_avail.decreaseVirtual(1, s, s);
        class_rec->num_init_avail.decreaseVirtual(delta, s, s);
    }
}

void RunClassRec::raiseClass(int s, int capped_before, int capped_after) {
    int delta = floor0(capped_after) - floor0(capped_before);
    if (delta < 0) delta = 0;
    const bool node_gained = capped_before < 1 && capped_after > 0;
    if (node_gained) class_rec->num_node_avail.increaseVirtual(1, s, s);
    class_rec->num_init_avail.increaseVirtual(delta, s, s);
}

void RunClassRec::decreaseRealResourcesByRequirements(std::vector<int> &machine_before,
                                                      std::vector<int> &machine_after) {
    const int last = virtual_spaces().rangeLast;
    // Free initiators before the change: the real state, then V0 .. last.
    std::vector<int> before(static_cast<size_t>(last + 2 > 1 ? last + 2 : 1));
    before[0] = freeReal();
    for (int i = 0; i <= last; ++i) before[static_cast<size_t>(i + 1)] = freeVirtual(i);
    count.decreaseRealResourcesByRequirements();
    if (class_rec == nullptr) return;
    lowerClass(-1, min_of(before[0], machine_free(machine_before, 0)),
               min_of(freeReal(), machine_free(machine_after, 0)));
    for (int i = 0; i <= last; ++i)
        lowerClass(i, min_of(before[static_cast<size_t>(i + 1)], machine_free(machine_before, i + 1)),
                   min_of(freeVirtual(i), machine_free(machine_after, i + 1)));
}

void RunClassRec::decreaseVirtualResourcesByRequirements(std::vector<int> &machine_before,
                                                         std::vector<int> &machine_after) {
    const int first = virtual_spaces().rangeFirst;
    const int last = virtual_spaces().rangeLast;
    std::vector<int> before;
    for (int i = first; i <= last; ++i) before.push_back(freeVirtual(i));
    count.decreaseVirtualResourcesByRequirements();
    if (class_rec == nullptr) return;
    for (int i = first; i <= last; ++i)
        lowerClass(i, min_of(before[static_cast<size_t>(i - first)], machine_free(machine_before, i - first)),
                   min_of(freeVirtual(i), machine_free(machine_after, i - first)));
}

void RunClassRec::increaseVirtualResourcesByRequirements(std::vector<int> &machine_before,
                                                         std::vector<int> &machine_after) {
    const int first = virtual_spaces().rangeFirst;
    const int last = virtual_spaces().rangeLast;
    std::vector<int> before;
    for (int i = first; i <= last; ++i) before.push_back(freeVirtual(i));
    count.increaseVirtualResourcesByRequirements();
    if (class_rec == nullptr) return;
    for (int i = first; i <= last; ++i)
        raiseClass(i, min_of(before[static_cast<size_t>(i - first)], machine_free(machine_before, i - first)),
                   min_of(freeVirtual(i), machine_free(machine_after, i - first)));
}
