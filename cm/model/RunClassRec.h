// RunClassRec: one job class on one machine: how many initiators of the
// class the machine offers (max), how many are in use now and in each
// virtual space (count), and the scan marks of the default negotiation.
// Kept in the machine's run-class tree (runclass_name_compare, by class
// name), made by cmMachine::get_runclass, living as long as the machine.
//
// The three requirement operations apply the requirement that the caller
// accumulated on `count` and carry the effect over to the class-wide
// amounts num_node_avail and num_init_avail of the ClassRec. A class
// initiator is usable only while the machine also has a free starter, so
// both "free" figures are capped by the machine's free starters given in the
// two arrays (before and after the machine applied its own requirement).
// The class's initiator count moves by the change of the capped figures
// floored at 0: a drained or over-committed class on a machine adds nothing
// to it, before or after.
//
// Locking: none; the caller holds the machine's lock and runs on the
// negotiator thread (the virtual-space table has no lock of its own).
#ifndef CM_MODEL_RUNCLASSREC_H
#define CM_MODEL_RUNCLASSREC_H

#include <vector>

#include "cm/core/QueueOrder.h"  // runclass_name_compare
#include "common/ResourceAmount.h"

class ClassRec;

class RunClassRec {
  public:
    enum { RUNCLASS_RESCAN = 0x2 };  // flags: scan again in the next negotiation

    explicit RunClassRec(ClassRec *cls);
    RunClassRec(const RunClassRec &) = delete;
    RunClassRec &operator=(const RunClassRec &) = delete;

    // Real state and V0 .. rangeLast: before/after element 0 is the real
    // state, element i + 1 virtual space i (rangeLast + 2 elements).
    void decreaseRealResourcesByRequirements(std::vector<int> &machine_before,
                                             std::vector<int> &machine_after);
    // Spaces rangeFirst .. rangeLast: element i - rangeFirst is space i.
    void decreaseVirtualResourcesByRequirements(std::vector<int> &machine_before,
                                                std::vector<int> &machine_after);
    void increaseVirtualResourcesByRequirements(std::vector<int> &machine_before,
                                                std::vector<int> &machine_after);

    // Free initiators (max - count), not clamped: now, and in space Vi.
    int freeReal() const { return max - count.getReal(); }
    int freeVirtual(int i) const { return max - count.getVirtual(i); }
    // Forgets the scans of the default negotiation: the class is looked at
    // again in the next one (the rescan mark, the run and the defer stamp).
    void clearScanMarks() {
        flags &= ~RUNCLASS_RESCAN;
        run_stamp = 0.0;
        defer_stamp = 0;
    }

    // ---- fields, in declared order
    ClassRec *class_rec;        // not owned
    int max;                    // initiators offered (0: class not accepting steps)
    int avail;                  // free initiators as the machine records last computed
    int preempted;              // initiators held by suspended steps
    ResourceAmount<int> count;  // used: initiators in use
    int flags;
    double run_stamp;  // last completed scan, microseconds since start; 0.0 never
    long defer_stamp;  // second a scan met only deferred steps; 0 none

  private:
    // One space s of the class counters: real (s < 0) or virtual space s.
    void lowerClass(int s, int capped_before, int capped_after);
    void raiseClass(int s, int capped_before, int capped_after);
};

#endif
