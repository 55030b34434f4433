// The schedulability tests of the machine model (see cmVq.h): whether a
// partition, or each of its components, can take a step in the current
// window of virtual spaces, and the check of a candidate wiring's wires.
// Every test answers 0 (usable) or 1; a refusal logs and records its
// reason among the scheduling reasons (once per text). Nothing here
// changes an amount, a mark or a state.
#include <cstdarg>

#include "cm/model/cmStep.h"
#include "cm/vq/cmVq.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/SchedulingReasons.h"
#include "cvapi/model/VirtualSpaces.h"

bool vqStepIsBound(const cmStep *step) { return step && step->_reservation_binding > 0; }

string vqAddReason(const char *fmt, ...) {
    string text;
    va_list ap;
    va_start(ap, fmt);
    text.vsprintf(fmt, ap);
    va_end(ap);
    SchedulingReasons::addReason(text);
    return text;
}

namespace {

// The window test of an amount: nothing of it used anywhere in the window.
bool window_free(const ResourceAmount<int> &a) { return a.testVirtual(1, 1); }

// A component busy only later in a window that starts now is held for the
// top dog's future placement.
bool held_for_top_dog(bool free_now) {
    const VirtualSpaceTable &vs = virtual_spaces();
    return vs.rangeFirst == 0 && vs.rangeLast > 0 && free_now;
}

const char *switch_state(const cmVqSwitch *s) { return enum_to_string((vq_switch_state_t)s->state); }

}  // namespace

// ---- I/O node --------------------------------------------------------------------

int cmVqIONode::test_schedule_with_requirements(bool have, cmStep *step, int mode, bool) {
    if (!window_free(reservedUse)) {
        string r = vqAddReason("IONode \"%s\" of NC \"%s\" is set aside for advance reservation.\n", id.chars(),
                               nodeCardId.chars());
        dprintfx(D_FULLDEBUG, "VQ: test_schedule_with_requirements() - %s", r.chars());
        return 1;
    }
    if (vqStepIsBound(step) && !reservationIncluded && mode != 1) {
        string r = vqAddReason("IONode \"%s\" of NC \"%s\" is not included in advance reservation.\n", id.chars(),
                               nodeCardId.chars());
        dprintfx(D_FULLDEBUG, "VQ: test_schedule_with_requirements() - %s", r.chars());
        return 1;
    }
    const int req = exclusiveUse.getAmountRequirement(), virt = exclusiveUse.getVirtual();
    if (req != 0 || (!have && virt != 0)) {
        dprintfx(D_FULLDEBUG,
                 "VQ: test_schedule_with_requirements() - cmVqIONode::exclusive overbooked (IONode=%s NC=%s "
                 "have_this_resource=%d exclusive_req=%d exclusive_virt=%d\n",
                 id.chars(), nodeCardId.chars(), have, req, virt);
        if (held_for_top_dog(exclusiveUse.getVirtual(0) == 0))
            vqAddReason("IONode \"%s\" of NC \"%s\" is set aside for top-dog.\n", id.chars(), nodeCardId.chars());
        else
            vqAddReason("IONode \"%s\" of NC \"%s\" is busy.\n", id.chars(), nodeCardId.chars());
        return 1;
    }
    return 0;
}

// ---- wire ------------------------------------------------------------------------

int cmVqWire::test_schedule_with_requirements(bool have, cmStep *step, int mode, bool ignoreState) {
    const int req = exclusiveUse.getAmountRequirement(), virt = exclusiveUse.getVirtual();
    if (req != 0 || (!have && virt != 0)) {
        dprintfx(D_FULLDEBUG,
                 "VQ: test_schedule_with_requirements() - cmVqWire::exclusive overbooked (Wire=\"%s\" "
                 "have_this_resource=%d exclusive_req=%d exclusive_virt=%d\n",
                 id.chars(), have, req, virt);
        if (held_for_top_dog(exclusiveUse.getVirtual(0) == 0))
            vqAddReason("Wire \"%s\" is set aside for top-dog.\n", id.chars());
        else
            vqAddReason("Wire \"%s\" is busy.\n", id.chars());
        return 1;
    }
    const char *st = enum_to_string((vq_wire_state_t)state);
    if (state != VQ_WIRE_UP && !ignoreState) {
        dprintfx(D_FULLDEBUG, "VQ: test_schedule_with_requirements() - cmVqWire is not UP (Wire=\"%s\" state=\"%s\"\n",
                 id.chars(), st);
        vqAddReason("Wire \"%s\" is not UP (state = %s).\n", id.chars(), st);
        return 1;
    }
    // The reservation refusals log the wire and its state, then the reason.
    const char *why = nullptr;
    if (!window_free(reservedUse))
        why = "is set aside for advance reservation";
    else if (vqStepIsBound(step) && !reservationIncluded && mode != 1)
        why = "is not included in advance reservation";
    if (why) {
        dprintfx(D_FULLDEBUG, "VQ: test_schedule_with_requirements() - cmVqWire %s (Wire=\"%s\" state=\"%s\"\n", why,
                 id.chars(), st);
        vqAddReason("Wire \"%s\" %s.\n", id.chars(), why);
        return 1;
    }
    for (Context *end : {fromEnd, toEnd}) {
        if (!end || end->sub_type() == CV_VQ_BP) continue;
        cmVqSwitch *s = static_cast<cmVqSwitch *>(end);
        if (s->state != VQ_SWITCH_UP && !ignoreState) {
            dprintfx(D_FULLDEBUG,
                     "VQ: test_schedule_with_requirements() - cmVqSwitch is not UP (Switch=\"%s\" state=\"%s\"\n",
                     s->id.chars(), switch_state(s));
            vqAddReason("Switch \"%s\" is not UP (state = %s).\n", s->id.chars(), switch_state(s));
            return 1;
        }
    }
    return 0;
}

int cmVqWire::check_solution(cmStep *step, int mode) {
    const int virt = exclusiveUse.getVirtual();
    if (virt > 0) {
        dprintfx(D_FULLDEBUG, "VQ: check_solution Wire \"%s\" has exclusiveVirt=%d\n", id.chars(), virt);
        if (held_for_top_dog(exclusiveUse.getVirtual(0) == 0))
            vqAddReason("Wire \"%s\" is set aside for top-dog.\n", id.chars());
        else
            vqAddReason("Wire \"%s\" is busy.\n", id.chars());
        return 1;
    }
    if (state != VQ_WIRE_UP) {
        const char *st = enum_to_string((vq_wire_state_t)state);
        dprintfx(D_FULLDEBUG, "VQ: check_solution Wire \"%s\" is not UP (state=\"%s\")\n", id.chars(), st);
        vqAddReason("Wire \"%s\" is not UP (state=\"%s\").\n", id.chars(), st);
        return 1;
    }
    if (!window_free(reservedUse)) {
        dprintfx(D_FULLDEBUG, "VQ: check_solution Wire \"%s\" is set aside for advance reservation\n", id.chars());
        vqAddReason("Wire \"%s\" is set aside for advance reservation.\n", id.chars());
        return 1;
    }
    if (vqStepIsBound(step) && !reservationIncluded && mode != 1) {
        dprintfx(D_FULLDEBUG, "VQ: check_solution Wire \"%s\" is not included in advance reservation\n", id.chars());
        vqAddReason("Wire \"%s\" is not included in advance reservation.\n", id.chars());
        return 1;
    }
    for (Context *end : {fromEnd, toEnd}) {
        if (!end || end->sub_type() == CV_VQ_BP) continue;
        cmVqSwitch *s = static_cast<cmVqSwitch *>(end);
        if (s->state != VQ_SWITCH_UP) {
            dprintfx(D_FULLDEBUG, "VQ: check_solution Switch \"%s\" is not UP (state=\"%s\")\n", s->id.chars(),
                     switch_state(s));
            vqAddReason("Switch \"%s\" is not UP (state=\"%s\").\n", s->id.chars(), switch_state(s));
            return 1;
        }
    }
    dprintfx(D_FULLDEBUG, "VQ: check_solution Wire \"%s\" can be used\n", id.chars());
    return 0;
}
