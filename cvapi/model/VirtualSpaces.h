// The virtual-space table: the process-wide timeline of the availability
// model. V0 is now; V1, V2 ... are later points in time at which the use of
// resources changes. Every resource amount (common/ResourceAmount.h) keeps
// one value per space, stored in the slot that `order` names for the
// space's position, so reordering spaces in time moves no amount.
//
// The window `rangeFirst` .. `rangeLast` is the part of the timeline that
// the virtual operations of every amount act on. Callers that need another
// window save both bounds, set them, operate and restore them.
//
// No lock: the negotiator thread owns the table during a scheduling pass;
// other threads only read `spaceCount` and the window through the amounts
// they hold under their holders' locks.
#ifndef CVAPI_MODEL_VIRTUALSPACES_H
#define CVAPI_MODEL_VIRTUALSPACES_H

#include "common/SimpleVector.h"

class VirtualSpaceTable {
  public:
    // V0 alone: one space at time 0 in slot 0, window [0, 0].
    VirtualSpaceTable();

    // Slot of position n (n itself when the order has no entry for it).
    int slot(int n) const { return (n >= 0 && n < order.size()) ? order[n] : n; }
    // Grows the table to n spaces (reusing free slots from the end of
    // freeSlots, then spare entries of order), or shrinks it (spaceCount
    // only). The window is left alone.
    void setSpaceCount(int n);
    // Back to V0 alone with the window [0, 0].
    void reset();
    // Start time of space Vn; setting it grows `times` to the slot.
    long timeOf(int n) const { return times[slot(n)]; }
    void setTime(int n, long t);
    // Exchanges the slots of positions a and b (the spaces change places in
    // time; no amount moves).
    void swapPositions(int a, int b) {
        const int s = order[a];
        order[a] = order[b];
        order[b] = s;
    }

    SimpleVector<long> times;  // start time of the space stored in each slot
    SimpleVector<int> order;   // entry k: slot of space Vk
    SimpleVector<int> freeSlots;
    int rangeFirst;
    int rangeLast;
    int spaceCount;
};

// The one table of the process.
VirtualSpaceTable &virtual_spaces();

#endif
