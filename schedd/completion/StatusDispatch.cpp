// The job commands to a step's machines (the per-machine rule that decides
// which machines get an order and which codes they take) and the dispatch of
// a machine's new status code to the step's state. The forms here cover the
// end of a dispatch (completion, reject, remove, vacate); the start of a
// dispatch moves on in the status handling of the daemon.
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/Status.h"
#include "schedd/core/LmDaemon.h"

namespace {

bool active_code(int s) { return (s >= 1 && s <= 5) || (s >= 18 && s <= 20); }

// One machine of job command `code`: 1 when the machine needs nothing more.
int destination_rule(int code, ScheddStep *step, int i, int s, std::vector<string> &order,
                     std::vector<string> &skip) {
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

bool interactive(ScheddStep *step) { return step->step && step->step->job() && step->step->job()->kind() == 1; }

}  // namespace

int LmDaemon::sendCommands(ScheddStep *step, LmStep *st, int code) {
    if (!step || !st) return 1;
    std::vector<string> order, skip;
    int all = 1;
    for (int i = 0; i < step->machineCount(); ++i) {
        Status *s = st->machineStatus(step->machines[size_t(i)].chars());
        if (!s) continue;
        if (!destination_rule(code, step, i, s->state(), order, skip)) all = 0;
    }
    if (!order.empty()) sendHierJobCmd(step->stepId, code, order, static_cast<long>(st->dispatch_time()));
    return all;
}

void LmDaemon::updateJobStatus(ScheddStep *step, int code, int i) {
    if (!step || !step->step) return;
    LmStep *st = step->step;
    const bool api = interactive(step);
    dprintfx(D_SCHEDD, "JOB_STATUS: Step %s has current state (%s).  Server (%s) is being updated to new state (%s).\n",
             step->stepId.chars(), Step::stateName(st->state()),
             i >= 0 && i < step->machineCount() ? step->machines[size_t(i)].chars() : "unknown",
             Status::stateName(code));
    const int state = st->state();
    auto removal = [&] {
        step->requeueStep(i, Status::REMOVED);
        removeStep(step);
    };
    // The end of a machine's run, in any dispatched state.
    auto end_of_run = [&] {
        switch (code) {
            case Status::COMPLETED:
                step->requeueStep(i, Status::COMPLETED);
                handleCompletion(step);
                break;
            case Status::REJECTED:
                if (api) {
                    removal();
                } else {
                    step->requeueStep(i, Status::IDLE);
                    requeueStep(step, Step::REJECT_PENDING);
                    rejectStep(step, i);
                }
                break;
            case Status::REMOVED:
            case Status::CANCELED:
                removal();
                break;
            case Status::FAILED:
                if (api)
                    removeStep(step);
                else
                    vacateStep(step);
                break;
            case Status::VACATED:
                if (api) {
                    removal();
                } else {
                    step->requeueStep(i, Status::IDLE);
                    vacateStep(step);
                }
                break;
            default:
                break;
        }
    };
    const bool ending = code >= Status::COMPLETED && code <= Status::CANCELED;
    const bool still = active_code(code);
    switch (state) {
        case Step::IDLE:
        case Step::UNEXPANDED:
            if (code == Status::REMOVED || (api && (code == Status::REJECTED || code == Status::VACATED)))
                removeStep(step);
            break;
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
        case Step::RESUME_PENDING:
            if (ending) end_of_run();
            break;
        case Step::COMPLETE_PENDING:
            if (still)
                handleCompletion(step);
            else if (ending)
                end_of_run();
            break;
        case Step::REJECT_PENDING:
            if (still) {
                rejectStep(step, i);
            } else if (code == Status::COMPLETED || ((code == Status::REJECTED || code == Status::VACATED) && !api)) {
                step->requeueStep(i, Status::IDLE);
                rejectStep(step, i);
            } else if (code == Status::REJECTED || code == Status::VACATED || code == Status::REMOVED ||
                       code == Status::CANCELED) {
                removal();
            } else if (code == Status::FAILED) {
                if (api)
                    removeStep(step);
                else
                    rejectStep(step, i);
            }
            break;
        case Step::REMOVE_PENDING:
            if (still || code == Status::FAILED)
                removeStep(step);
            else if (ending)
                removal();
            break;
        case Step::VACATE_PENDING:
            if (still) {
                vacateStep(step);
            } else if (code == Status::COMPLETED || code == Status::REJECTED || code == Status::VACATED) {
                if (api) {
                    removal();
                } else {
                    step->requeueStep(i, Status::IDLE);
                    vacateStep(step);
                }
            } else if (code == Status::REMOVED || code == Status::CANCELED) {
                removal();
            } else if (code == Status::FAILED) {
                if (api)
                    removeStep(step);
                else
                    vacateStep(step);
            }
            break;
        default:
            break;
    }
}

void LmDaemon::tryToSendMasterPort(ScheddStep *step) {
    if (!step || !step->step || step->mpichMasterPort < 0) return;
    for (int i = 0; i < step->machineCount(); ++i) {
        Status *s = step->step->machineStatus(step->machines[size_t(i)].chars());
        if (!s || s->state() != Status::READY) return;
    }
    dprintfx(D_SCHEDD, "tryToSendMasterPort: Step %s master port %d to %d machines.\n", step->stepId.chars(),
             step->mpichMasterPort, step->machineCount());
}
