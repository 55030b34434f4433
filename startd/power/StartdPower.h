// Energy management of the execution daemon: the types that go with the
// Startd members of startd/power/ (set-up, the policy queue and its
// threads, the status report 189, the power factors file).
//
// Power mode codes: 1 normal, 2 saving, 4 turbo, 8 normal to power saving,
// 16 power saving to normal, 32 unknown.
//
// The energy library is never called in this process: each call runs in
// cvpowerop (<RELEASEDIR>/lib/cvpowerop), started by fork and exec, which
// gets the URL (it holds the control point's password) on its standard
// input and writes the call's int result on its standard output.
#ifndef STARTD_POWER_STARTDPOWER_H
#define STARTD_POWER_STARTDPOWER_H

#include <ctime>

#include "cvapi/objects/Context.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/threads/TimeDelayQueue.h"

// One parsed line of the power factors file: mode -1 unknown, 0 normal, 1
// power save; x, y, z -99.99 when not given.
struct power_vars {
    int mode;
    double x, y, z;
};

// One timed policy event: phase 0 a saving window begins, 1 a window ends,
// 2 the window that ran when the policy was set up ends. `time` is on the
// energy clock (Timer::test_now). Never sent.
class PowerPolicyManager : public Context {
  public:
    PowerPolicyManager(time_t t, int duration, int phase) : time(t), duration(duration), phase(phase) {}
    ~PowerPolicyManager() override {}
    const char *type_name() const override { return "PowerPolicyManager"; }
    int encode(CvStream &) override { return 1; }

    time_t time;
    int duration;
    int phase;
};

// -1, 0, 1 as a's time is before, equal to or after b's.
int PowerPolicyStartTimeCompare(Context *a, Context *b);

// The daemon's timed policy events. process() runs each due event in its
// own "PowerPolicyThread" and queues the event that follows it. The queue
// does not own its entries: process() frees the entry it took.
class PowerPolicyQueue : public TimeDelayQueue {
  public:
    PowerPolicyQueue() : TimeDelayQueue(PowerPolicyStartTimeCompare) {}
    ~PowerPolicyQueue() override { stop_and_wait(); }
    void set_timestamp(Context *) override {}
    // The entry's time moved from the energy clock to the wall clock the
    // queue runs on.
    int64_t get_timestamp(Context *entry) override;
    int process(Context *entry) override;
};

// 189 "PowerStatus" to the central manager: one int, the mode now in force
// (1 normal, 2 saving, 32 unknown); the answer is one int (-1 negative).
// A failed send is tried again at most three more times.
class SendPowerStatusOutboundTransaction : public OutboundTransAction {
  public:
    explicit SendPowerStatusOutboundTransaction(int power_status);
    ~SendPowerStatusOutboundTransaction() override {}
    int do_command() override;
    int reInit(int failures) override;
    int power_status;
    int retries;
};

void PowerPolicyThread(void *phase);
// Job energy accounting: the accounting settings name A_ON and A_ENERGY.
int power_energy_accounting();
// Logs one policy entry (a scan callback of the policy queue).
int printqueue(Context *entry, void *, void *);

#endif
