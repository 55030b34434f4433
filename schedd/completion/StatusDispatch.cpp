// The job commands to a step's machines: the per-machine rule that decides
// which machines get an order and which codes they take. (The dispatch of a
// machine's new status code to the step's state is dispatch/StatusUpdates.cpp.)
#include <ctime>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/Status.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/dispatch/JobStart.h"
#include "schedd/store/ScheddStore.h"

namespace {

bool active_code(int s) { return (s >= 1 && s <= 5) || (s >= 18 && s <= 20); }

// A failed machine's part of the dispatch ends as a vacate: its usage
// record keeps the event.
void add_vacate_event(Status *status) {
    if (!status->dispatchUsage()) status->dispatchUsage(new DispatchUsage());
    status->dispatchUsage()->update_event(1, "vacated", static_cast<int>(time(nullptr)));
}

// One machine of job command `code`: 1 when the machine needs nothing more.
int destination_rule(int code, ScheddStep *step, int i, Status *status, std::vector<string> &order,
                     std::vector<string> &skip) {
    const int s = status->state();
    static const char *const fn =
        "int LmDaemon::getDestinationNodes(int, ScheddStep*, ScheddMachine*, Status*, Vector<String>&, "
        "Vector<String>&)";
    const string &name = step->machines[size_t(i)];
    switch (code) {
        case 55:
            if (s == 0 || s == 11 || s == 13) {
                skip.push_back(name);
            } else {
                order.push_back(name);
            }
            return 1;
        case 56:
            if (s == 11 || s == 14) {
                if (s == 14) add_vacate_event(status);
                step->requeueStep(i, 0);
                skip.push_back(name);
                return 1;
            }
            if (s == 0) {
                skip.push_back(name);
                return 1;
            }
            if (active_code(s)) {
                dprintfx(D_SCHEDD, "%s: Step %s queueing vacate order to %s.\n", fn, step->stepId.chars(),
                         name.chars());
                step->requeueStep(i, 10);
                order.push_back(name);
                return 0;
            }
            if (s == 12 || s == 15) skip.push_back(name);
            return 0;
        case 89:
            if (s == 0 || s == 13) {
                step->requeueStep(i, 11);
                return 1;
            }
            if (s == 11) return 1;
            order.push_back(name);
            return 0;
        case 53:
            if (s == 0 || s == 14) {
                if (s == 14) add_vacate_event(status);
                step->requeueStep(i, 13);
                skip.push_back(name);
                return 1;
            }
            if (s == 11 || s == 13) {
                skip.push_back(name);
                return 1;
            }
            if (active_code(s)) {
                dprintfx(D_SCHEDD, "%s: Step %s queueing remove order to %s.\n", fn, step->stepId.chars(),
                         name.chars());
                step->requeueStep(i, 8);
                order.push_back(name);
                return 0;
            }
            return 0;
        default:
            return 1;
    }
}

}  // namespace

// A scale-across step gets one command per cluster, over the machines of
// that cluster, as its start went (one order per cluster).
int LmDaemon::sendCommands(ScheddStep *step, LmStep *st, int code) {
    if (!step || !st) return 1;
    std::vector<string> order, skip;
    int all = 1;
    auto apply = [&](int i) {
        Status *s = st->machineStatus(step->machines[size_t(i)].chars());
        if (s && !destination_rule(code, step, i, s, order, skip)) all = 0;
    };
    auto send = [&] {
        if (!order.empty())
            sendHierJobCmd(step->stepId, code, order, static_cast<long>(st->dispatch_time()), &skip);
        order.clear();
        skip.clear();
    };
    if (!(st->stepVars()->_flags & LmStep::SCALE_ACROSS)) {
        for (int i = 0; i < step->machineCount(); ++i) apply(i);
        send();
        return all;
    }
    for (const ClusterMachines &group : schedd_machines_by_cluster(step, st)) {
        for (int i : group.machines) apply(i);
        send();
    }
    return all;
}
