#include "cvapi/model/StepScheduleResult.h"

#include <cstdarg>

int StepScheduleResult::_current_schedule_phase = 3;

namespace {

struct Gathered {
    string machine;
    std::map<std::string, StepScheduleResult::MachineResult> machines;
    // The entry of `machine` once looked up (map entries stay in place
    // until the map is cleared).
    StepScheduleResult::MachineResult *entry = nullptr;
    int global_code = 0;
    string global_text;
};

Gathered &gathered() {
    static thread_local Gathered g;
    return g;
}

StepScheduleResult::MachineResult &current() {
    Gathered &g = gathered();
    if (g.entry == nullptr) g.entry = &g.machines[g.machine.chars()];
    return *g.entry;
}

}  // namespace

void StepScheduleResult::setupMachineScheduleResult(const string &machine) {
    Gathered &g = gathered();
    g.machine = machine;
    g.entry = &g.machines[machine.chars()];
    *g.entry = MachineResult();
}

void StepScheduleResult::storeMachineResult(int code, const char *fmt, ...) {
    MachineResult &r = current();
    r.code = code;
    va_list ap;
    va_start(ap, fmt);
    r.text.vsprintf(fmt, ap);
    va_end(ap);
}

void StepScheduleResult::storeMachineTasksMet(int n) { current().tasks_met = n; }

void StepScheduleResult::storeGlobalScheduleResult(int code, const char *fmt, ...) {
    gathered().global_code = code;
    va_list ap;
    va_start(ap, fmt);
    gathered().global_text.vsprintf(fmt, ap);
    va_end(ap);
}

void StepScheduleResult::clear() {
    Gathered &g = gathered();
    g.machine = "";
    g.entry = nullptr;
    g.machines.clear();
    g.global_code = 0;
    g.global_text = "";
}

const string &StepScheduleResult::currentMachine() { return gathered().machine; }

const StepScheduleResult::MachineResult *StepScheduleResult::machineResult(const string &machine) {
    auto it = gathered().machines.find(machine.chars());
    return it != gathered().machines.end() ? &it->second : nullptr;
}

const StepScheduleResult::MachineResult &StepScheduleResult::lastMachineResult() { return current(); }

int StepScheduleResult::globalResultCode() { return gathered().global_code; }

const string &StepScheduleResult::globalResultText() { return gathered().global_text; }
