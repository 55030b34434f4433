// Per-peer counts of connections and transactions. Every machine object
// keeps one; a process without a machine model (or a transaction without a
// peer machine) counts on the process-wide counter.
//
// Kinds: 0 connections, 1 failed connections, 2 inbound transactions,
// 3 failed inbound, 4 outbound, 5 failed outbound. Counting is lock-free.
#ifndef CVAPI_PROCESS_TRANSACTIONCOUNTER_H
#define CVAPI_PROCESS_TRANSACTIONCOUNTER_H

#include <atomic>

class Machine;

class TransActionCounter {
  public:
    enum Kind {
        CONNECTIONS = 0,
        FAILED_CONNECTIONS = 1,
        INBOUND = 2,
        FAILED_INBOUND = 3,
        OUTBOUND = 4,
        FAILED_OUTBOUND = 5,
        NUM_KINDS = 6
    };

    TransActionCounter();
    TransActionCounter(const TransActionCounter &) = delete;
    TransActionCounter &operator=(const TransActionCounter &) = delete;

    // Adds 1 (incrData) or n (accumData) to a kind; kinds out of range are
    // ignored.
    void incrData(int kind);
    void accumData(int kind, long n);
    // 0 for a kind out of range.
    long getCount(int kind) const;
    void reset();

    // The counter of a peer machine: the hook's answer when the machine
    // model installed one and the machine is not null, else the
    // process-wide counter.
    typedef TransActionCounter *(*MachineHook)(Machine *);
    static void setMachineHook(MachineHook hook);
    static TransActionCounter *of(Machine *machine);
    static TransActionCounter &processCounter();

  private:
    std::atomic<long> _counts[NUM_KINDS];
};

#endif
