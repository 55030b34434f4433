/*
 * Grows, shrinks and resets the process-wide timeline, where a position finds its slot through
 * `order` and start times are stored by slot. Shrinking lowers only `spaceCount`, so growing back
 * to a size `order` already covers gives the positions the slots they had.
 */
#include "cvapi/model/VirtualSpaces.h"

VirtualSpaceTable::VirtualSpaceTable()
    : times(0, 5), order(0, 5), freeSlots(0, 5), rangeFirst(0), rangeLast(0), spaceCount(0) {
    reset();
}

void VirtualSpaceTable::setSpaceCount(int n) {
    if (n < 0) n = 0;
    while (order.size() < n) {
        int s;
        if (freeSlots.size() > 0) {
            s = freeSlots[freeSlots.size() - 1];
            freeSlots.resize(freeSlots.size() - 1);
        } else {
            s = order.size();
        }
        order.insert(s);
    }
    spaceCount = n;
}

void VirtualSpaceTable::reset() {
    if (order.size() == 0) order.insert(0);
    if (times.size() == 0) times.insert(0);
    spaceCount = 1;
    rangeFirst = 0;
    rangeLast = 0;
}

void VirtualSpaceTable::setTime(int n, long t) {
    const int s = slot(n);
    while (times.size() <= s) times.insert(0);
    times[s] = t;
}

VirtualSpaceTable &virtual_spaces() {
    static VirtualSpaceTable table;
    return table;
}
