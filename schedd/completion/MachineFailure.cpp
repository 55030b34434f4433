// Machine failure (2): the central manager names machines of a step that
// failed; their statuses become 14 (failed), the step is stored, and the
// last failed machine's status is applied to the step. A store that fails,
// or an answer that cannot be written, undoes the change. The stored copy
// keeps the unprocessed mark, so a daemon that stops before the status was
// applied applies it when it reads its job queue again.
#include "cvapi/base/dprintf.h"
#include "cvapi/model/Status.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"
#include "schedd/core/CmLink.h"
#include "schedd/core/LmDaemon.h"
#include "cvapi/queuefile/JobQueue.h"
#include "schedd/store/ScheddStore.h"

namespace {
const char *const kTag = "MachineFailureInboundTx";
}

MachineFailureInboundTransaction::~MachineFailureInboundTransaction() {
    machines.clear();
    changed.clear();
}

void MachineFailureInboundTransaction::undo() {
    for (Status *s : changed) {
        s->state(s->prevState());
        s->clearMessages();
        s->set_unprocessed(0);
    }
}

int MachineFailureInboundTransaction::updateStatusObjects() {
    LmStep *st = step->step;
    for (const string &name : machines) {
        Status *s = st->machineStatus(name.chars());
        if (!s) {
            dprintfx(D_ALWAYS, "MACH_FAILURE: Machine %s, is not allocated to job step %s.\n", name.chars(),
                     stepId.chars());
            changed.clear();
            return -1;
        }
        if (!s->isTerminated() && s->state() != Status::IDLE && s->state() != Status::NONE) {
            changed.push_back(s);
            lastChanged = name;
        }
    }
    // The code before the change is kept as the previous code (the undo's).
    for (Status *s : changed) {
        s->set_prevState(s->state());
        s->state(Status::FAILED);
    }
    if (changed.empty()) return -2;
    Status *last = st->machineStatus(lastChanged.chars());
    if (last) {
        last->set_unprocessed(1);
        string text("The following machines failed while attempting to run the job step:\n");
        for (const string &name : machines) text = text + "\t" + name + "\n";
        last->setMessage(text, Status::MSG_ERROR);
    }
    LmDaemon *d = LmDaemon::theLmDaemon;
    int rc = d && d->jobQueue ? d->jobQueue->update(*st) : 0;
    if (rc < 0) {
        undo();
        return 0;
    }
    for (Status *s : changed) s->set_unprocessed(0);
    return 1;
}

int MachineFailureInboundTransaction::do_command() {
    CvStream *s = getStream();
    LmDaemon *d = LmDaemon::theLmDaemon;
    const char *from = identity().peerHost().chars();
    s->decode();
    Element *e = nullptr;
    if (!Element::route_decode(*s, e) || !e || e->type() != CV_STRING) {
        Element::free_decoded(e);
        dprintfx(D_ALWAYS, "MACH_FAILURE: Error receiving step id from Central Manager on %s.\n", from);
        setStatus(0);
        return 0;
    }
    e->to_string(stepId);
    Element::free_decoded(e);
    dprintfx(D_PERF, "@@@ MACHINE_FAILURE received from CM stepid %s\n", stepId.chars());
    dprintfx(D_SCHEDD, "MACH_FAILURE: Received step id %s from Central Manager on %s.\n", stepId.chars(),
             from);
    e = nullptr;
    int count = 0;
    Element **members = nullptr;
    if (!Element::route_decode(*s, e) || !e || !(members = e->to_ELEM(count)) || !s->skiprecord()) {
        // An empty array names no machine: accepted, nothing to change.
        if (!(e && e->type() == CV_STRING_ARRAY && count == 0)) {
            Element::free_decoded(e);
            dprintfx(D_ALWAYS, "MACH_FAILURE: Error receiving machine list from Central Manager on %s.\n",
                     from);
            setStatus(0);
            return 0;
        }
    }
    for (int i = 0; i < count; ++i) {
        string name;
        if (members[i]) machines.push_back(members[i]->to_string(name));
    }
    Element::free_decoded(e);
    dprintfx(D_SCHEDD, "MACH_FAILURE: Received %d failed machines:", int(machines.size()));
    for (const string &m : machines) dprintfx(D_SCHEDD | D_NOHEADER, " %s", m.chars());
    dprintfx(D_SCHEDD | D_NOHEADER, "\n");

    int answer = -1;
    step = d ? d->findStep(stepId, kTag) : nullptr;
    if (!step) {
        dprintfx(D_ALWAYS, "MACH_FAILURE: Could not find corresponding ScheddStep for %s.\n", stepId.chars());
    } else {
        dprintfx(D_FULLDEBUG, "MACH_FAILURE: Found corresponding ScheddStep for %s.\n", stepId.chars());
        step->Lock(kTag);
        if (!step->step) {
            dprintfx(D_FULLDEBUG, "MACH_FAILURE: Could not find corresponding step for %s.\n",
                     stepId.chars());
        } else {
            dprintfx(D_FULLDEBUG, "MACH_FAILURE: Found corresponding step for %s.\n", stepId.chars());
            answer = updateStatusObjects();
        }
    }
    s->encode();
    int sent = s->route(answer) && s->endofrecord(true);
    if (!sent)
        dprintfx(D_ALWAYS, "MACH_FAILURE: Error sending acknowledgement for step %s.\n", stepId.chars());
    if (answer > 0) {
        if (sent) {
            d->jobStatusCommand(lastChanged, step);
        } else {
            undo();
            if (d->jobQueue) d->jobQueue->update(*step->step);
        }
    }
    if (step) {
        step->UnLock(kTag);
        step->rel_stepRef(kTag);
        step = nullptr;
    }
    return 0;
}
