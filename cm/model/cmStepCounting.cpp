// Stand-in of the step's resource counting until it is built: the step's
// machines are copied into run_mach and filed in each machine's
// machine_steps, the end times are rebuilt, and decrement_count undoes the
// machine part. The per-machine, per-user, per-group and per-class totals
// are not touched yet. Replace this file in place.
#include <ctime>

#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/dprintf.h"

void cmStep::increment_count()
{
    dprintfx(D_ALWAYS, "BF PR: increment_count(%s)\n", id().chars());
    _machine_count = 0;
    UiLink<cmMachine> *c = nullptr;
    for (cmMachine *m = getFirstMachine(c); m != nullptr && _machine_count < run_mach_size; m = getNextMachine(c))
        run_mach[_machine_count++] = m;
    _primary_machine = _machine_count > 0 ? run_mach[0] : nullptr;

    // The end times of a step already running (64-bit sums, saturated).
    const int64_t hard = stepVars()->_wall_clock_limit.hard();
    const int64_t soft = stepVars()->_wall_clock_limit.soft();
    const int64_t dispatch = dispatch_time();
    dprintfx(D_NEGOTIATE, "step %s reconstructed dispatch time is %d\n", id().chars(), static_cast<int>(dispatch));
    dprintfx(D_NEGOTIATE, "Step %s hard limit is %d\n", id().chars(), static_cast<int>(hard));
    if (hard != -1) {
        _expected_end_time = endTimeSum(dispatch, hard, _time_preempted, _time_in_ckpt);
        _start_end_time = _expected_end_time;
        dprintfx(D_NEGOTIATE, "step %s reconstructed end time is %d\n", id().chars(), _expected_end_time);
    }
    dprintfx(D_NEGOTIATE, "Step %s soft limit is %d\n", id().chars(), static_cast<int>(soft));
    if (soft != -1) {
        _soft_limit_end_time = endTimeSum(dispatch, soft, _time_preempted, _time_in_ckpt);
        dprintfx(D_NEGOTIATE, "step %s reconstructed soft limit is %d\n", id().chars(), _soft_limit_end_time);
        if (time(nullptr) >= _soft_limit_end_time)
            _soft_limit_passed = 1;
    }
    if (cm::thecm != nullptr && cm::thecm->scheduler() != nullptr)
        cm::thecm->scheduler()->manage_wallclockqueue(this);
}

void cmStep::decrement_count()
{
    _cm_flags &= ~CM_CONSUMES_REAL_RESOURCES;
    for (int i = 0; i < _machine_count && run_mach != nullptr; ++i) {
        cmMachine *m = run_mach[i];
        if (m == nullptr)
            continue;
        CM_MACHINE_LOCK(m);
        m->machine_steps.remove(this);
        CM_MACHINE_UNLOCK(m);
        run_mach[i] = nullptr;
    }
    _resources_preempted = 0;
    _keeps_adapter_windows = 0;
}
