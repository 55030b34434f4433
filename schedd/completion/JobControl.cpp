// What the end of a dispatch needs of the daemon's job control: removing,
// resuming and holding a step, the machines of a step's execution daemons,
// the checkpoint requester's notice and the owner's mail, each in the form
// the completion paths use.
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/Status.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvStream.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/ScheddStore.h"

// The removal proper, by the step's state on entry (the caller holds the
// step's write lock):
//   Reject Pending, Vacate Pending  -> Remove Pending, remove orders
//   Remove Pending                  -> the remove orders again (none while
//                                      a purge of the step's orders is
//                                      under way)
//   Removed                         -> nothing
//   Not Run                         -> Removed, no order
//   any other                       -> Remove Pending, the step's queued
//                                      orders purged (unless a purge is
//                                      under way: then nothing more), then
//                                      the remove orders
// A step whose machines need no remove order is Removed at once.
void LmDaemon::removeStep(ScheddStep *step) {
    if (!step || !step->step) return;
    LmStep *st = step->step;
    if (step->machineCount() > 0) {
        // The exit code of a step removed on its first machine goes on to
        // the data-staging steps that depend on it.
        Status *first = st->machineStatus(step->machines[0].chars());
        if (first && first->state() == Status::REMOVED) {
            st->exitCode = first->exitStatus();
            st->setExitCodeForDstgSteps();
        }
    }
    switch (st->state()) {
        case Step::REMOVED:
            return;
        case Step::NOTRUN:
            requeueStep(step, Step::REMOVED);
            return;
        case Step::REMOVE_PENDING:
            break;
        case Step::REJECT_PENDING:
        case Step::VACATE_PENDING:
            requeueStep(step, Step::REMOVE_PENDING);
            break;
        default: {
            requeueStep(step, Step::REMOVE_PENDING);
            if (step->flags & ScheddStep::PURGING) return;
            const int n = step->activeTransactionCount();
            if (n == 0) {
                dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s no transactions to be purged.\n",
                         step->stepId.chars());
            } else {
                dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s purging %d transactions before terminating.\n",
                         step->stepId.chars(), n);
                step->flags |= ScheddStep::PURGING;
                step->purgeTransActions();
                step->flags &= ~ScheddStep::PURGING;
            }
            break;
        }
    }
    // Reached again while this step's orders are being purged (a purged
    // order's report leads here): the removal that purges sends the
    // orders once the purge is done.
    if (step->flags & ScheddStep::PURGING) return;
    // Remove orders to the machines that still hold the step; when none
    // does, the step is removed now.
    if (sendCommands(step, st, 53)) completeStep(step, Step::REMOVED);
}

void LmDaemon::doJobRemoveCommand(ScheddStep *step) {
    if (!step || !step->step) return;
    LmStep *st = step->step;
    dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s starting remove.\n", step->stepId.chars());
    const int s = st->state();
    if (s == Step::COMPLETED || s == Step::REMOVED || s == Step::REMOVE_PENDING || s == Step::NOTRUN) {
        dprintfx(D_SCHEDD, "REMOVE_STEP: Cannot remove step %s, remove already in progress.\n",
                 step->stepId.chars());
        return;
    }
    if (st->job() && st->job()->kind() == 1 && (st->_flags & LmStep::NO_API_NOTICE)) tellISS(step);
    if (s != Step::RUNNING) {
        // Removed while not running: the owner's mail notices know it.
        step->flags |= ScheddStep::REMOVED_IDLE;
        st->removedByUser = 1;
        step->noMail = 1;
    }
    removeStep(step);
}

void LmDaemon::getStartdNodes(ScheddStep *step, std::vector<std::vector<string>> &groups) {
    groups.clear();
    if (!step || !step->step) return;
    step->step->getStartdNodes(groups);
    dprintfx(D_HIERARCHICAL, "getStartdNodes: Step %s, %d group(s).\n", step->stepId.chars(),
             static_cast<int>(groups.size()));
}

void LmDaemon::notifyUser(ScheddStep *step, int mail, int state) {
    if (!step || !step->step) return;
    if (step->step->job() && step->step->job()->kind() == 1) return;  // an interactive job
    switch (state) {
        case Step::RUNNING:
            invokeTracker(step, state);
            return;
        case Step::COMPLETED:
        case Step::REJECTED:
        case Step::REMOVED:
        case Step::VACATED:
        case Step::NOTRUN:
            invokeTracker(step, state);
            break;
        default:
            return;
    }
    if (step->noMail || step->step->stepType() == 3) return;
    dprintfx(D_SCHEDD, "notifyUser: Step %s, mail kind %d for state %s.\n", step->stepId.chars(), mail,
             Step::stateName(state));
    sendMail(step, mail, state);
}
