/*
 * Counts events per kind with relaxed atomics, so no increment is lost but nothing is implied
 * about order between kinds, and picks the counter for a machine: the installed hook is asked
 * first, and the process-wide counter stands in when it gives none.
 */
#include "cvapi/process/TransActionCounter.h"

namespace {
std::atomic<TransActionCounter::MachineHook> g_hook{nullptr};
}

TransActionCounter::TransActionCounter() {
    for (auto &c : _counts) c.store(0, std::memory_order_relaxed);
}

void TransActionCounter::incrData(int kind) {
    if (kind >= 0 && kind < NUM_KINDS) _counts[kind].fetch_add(1, std::memory_order_relaxed);
}

void TransActionCounter::accumData(int kind, long n) {
    if (kind >= 0 && kind < NUM_KINDS) _counts[kind].fetch_add(n, std::memory_order_relaxed);
}

long TransActionCounter::getCount(int kind) const {
    if (kind < 0 || kind >= NUM_KINDS) return 0;
    return _counts[kind].load(std::memory_order_relaxed);
}

void TransActionCounter::reset() {
    for (auto &c : _counts) c.store(0, std::memory_order_relaxed);
}

void TransActionCounter::setMachineHook(MachineHook hook) { g_hook.store(hook); }

TransActionCounter *TransActionCounter::of(Machine *machine) {
    // Loaded once, so that the null test and the call see the same hook even if setMachineHook
    // runs meanwhile.
    MachineHook hook = g_hook.load();
    if (machine && hook) {
        TransActionCounter *c = hook(machine);
        if (c) return c;
    }
    return &processCounter();
}

TransActionCounter &TransActionCounter::processCounter() {
    static TransActionCounter counter;
    return counter;
}
