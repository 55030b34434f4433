#include "cvapi/model/StepScheduleResult.h"

#include <cstdarg>
#include <cstring>
#include <cstdint>
#include <vector>
#include <string_view>

int StepScheduleResult::_current_schedule_phase = 3;

namespace {

// A machine's entry with the pass it belongs to: entries are kept from one
// step to the next and only count while their stamp is the current one, so
// that setting up a machine allocates nothing once the machine was seen.
struct Kept {
    string name;
    unsigned stamp = 0;
    StepScheduleResult::MachineResult result;
};

struct Gathered {
    // The entry of the current machine, null before the first set-up.
    Kept *entry = nullptr;
    std::map<std::string, Kept, std::less<>> machines;
    // The entries by the address of the name text they were last set up
    // from (a machine's name stays where it is), one slot per address
    // bucket: a hint, checked against the entry's own name before use.
    enum { HINTS = 4096 };
    struct Hint {
        const void *address = nullptr;
        Kept *entry = nullptr;
    };
    std::vector<Hint> hints;  // made at the first set-up

    Hint &hint_of(const void *address) {
        if (hints.empty()) hints.resize(HINTS);
        // Machine records lie at regular distances: the address is mixed.
        const uint64_t mixed =
            static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)) * 0x9E3779B97F4A7C15ull;
        return hints[static_cast<size_t>(mixed >> 52) % HINTS];
    }
    unsigned stamp = 1;
    int global_code = 0;
    string global_text;

    Kept &find_or_make(const char *name, size_t len) {
        const std::string_view key(name, len);
        auto it = machines.find(key);
        if (it == machines.end()) {
            it = machines.emplace(std::string(key), Kept()).first;
            it->second.name = string(name, len);
        }
        Kept &k = it->second;
        if (k.stamp != stamp) {
            k.stamp = stamp;
            k.result = StepScheduleResult::MachineResult();
        }
        return k;
    }
};

Gathered &gathered() {
    static thread_local Gathered g;
    return g;
}

const string &empty_name() {
    static const string e;
    return e;
}

StepScheduleResult::MachineResult &current() {
    Gathered &g = gathered();
    if (g.entry == nullptr || g.entry->stamp != g.stamp) g.entry = &g.find_or_make("", 0);
    return g.entry->result;
}

}  // namespace

void StepScheduleResult::setupMachineScheduleResult(const string &machine) {
    Gathered &g = gathered();
    const size_t len = static_cast<size_t>(machine.length());
    Gathered::Hint &h = g.hint_of(&machine);
    Kept *hint = h.address == &machine ? h.entry : nullptr;
    if (hint == nullptr || static_cast<size_t>(hint->name.length()) != len ||
        (len > 0 && std::memcmp(hint->name.chars(), machine.chars(), len) != 0)) {
        hint = &g.find_or_make(machine.chars(), len);
        h.address = &machine;
        h.entry = hint;
    } else if (hint->stamp != g.stamp) {
        hint->stamp = g.stamp;
        hint->result = MachineResult();
    }
    Kept &k = *hint;
    k.result = MachineResult();
    g.entry = &k;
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
    g.entry = nullptr;
    // Every kept entry is out of date; after 2^32 clears the stamps start
    // again from an emptied table.
    if (++g.stamp == 0) {
        for (Gathered::Hint &h : g.hints) h = Gathered::Hint();
        g.machines.clear();
        g.stamp = 1;
    }
    g.global_code = 0;
    g.global_text = "";
}

const string &StepScheduleResult::currentMachine() {
    Gathered &g = gathered();
    return g.entry != nullptr && g.entry->stamp == g.stamp ? g.entry->name : empty_name();
}

const StepScheduleResult::MachineResult *StepScheduleResult::machineResult(const string &machine) {
    Gathered &g = gathered();
    auto it = g.machines.find(std::string_view(machine.chars(), static_cast<size_t>(machine.length())));
    return it != g.machines.end() && it->second.stamp == g.stamp ? &it->second.result : nullptr;
}

const StepScheduleResult::MachineResult &StepScheduleResult::lastMachineResult() { return current(); }
