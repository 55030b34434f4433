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
#include "cvapi/config/ClassRules.h"
#include "cvapi/model/SchedulingReasons.h"
#include "cvapi/model/VirtualSpaces.h"

// Decides whether a step can take a partition by working from the partition down to its parts. The
// machine test derives from the partition state whether the step already holds the resources, then
// hands that flag to the tests of I/O nodes, node cards, base partitions and wires, and stops at
// the first refusal. check_solution is a separate entry for a single wire, without a held flag or
// a way to ignore states. Throughout, a null step counts as not bound to a reservation, and mode 1
// waives only the check that a bound step's reservation includes the component.
bool vqStepIsBound(const cmStep *step) { return step && step->_reservation_binding > 0; }

// Takes printf-style arguments and returns the recorded text, so that a caller can log the same
// words. Ids belong in the arguments, not in fmt, where a percent sign would be read as a
// conversion.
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
    // With a window of 0 to 3 and use only in space 2, the component is free now and counts as
    // held. With a window of 0 to 0, or one that starts at 2, a refusal is worded as busy instead.
    const VirtualSpaceTable &vs = virtual_spaces();
    return vs.rangeFirst == 0 && vs.rangeLast > 0 && free_now;
}

// The use refusal's reason of a component (`who` names it): held for the
// top dog, or busy.
void use_refused(const string &who, bool free_now) {
    if (held_for_top_dog(free_now))
        vqAddReason("%s is set aside for top-dog.\n", who.chars());
    else
        vqAddReason("%s is busy.\n", who.chars());
}

const char *switch_state(const cmVqSwitch *s) { return enum_to_string((vq_switch_state_t)s->state); }

}  // namespace

// ---- I/O node --------------------------------------------------------------------

int cmVqIONode::test_schedule_with_requirements(bool have, cmStep *step, int mode, bool) {
    // The unnamed last parameter is the ignore-state flag; no I/O node state is looked at here, so
    // it has nothing to waive. Reservations come before use, so a node that is both reserved and
    // busy is reported as reserved.
    if (!window_free(reservedUse)) {
        string r = vqAddReason("IONode \"%s\" of NC \"%s\" is set aside for advance reservation.\n",
                               ionodeId.chars(), nodeCardId.chars());
        dprintfx(D_FULLDEBUG, "VQ: test_schedule_with_requirements() - %s", r.chars());
        return 1;
    }
    if (vqStepIsBound(step) && !reservationIncluded && mode != 1) {
        string r = vqAddReason("IONode \"%s\" of NC \"%s\" is not included in advance reservation.\n",
                               ionodeId.chars(), nodeCardId.chars());
        dprintfx(D_FULLDEBUG, "VQ: test_schedule_with_requirements() - %s", r.chars());
        return 1;
    }
    // A pending requirement refuses the node even when the step holds it, while use in the window
    // counts only when the step does not. With req 0 and virt 1, the node passes if have is true
    // and is refused if it is false.
    const int req = exclusiveUse.getAmountRequirement(), virt = exclusiveUse.getVirtual();
    if (req != 0 || (!have && virt != 0)) {
        dprintfx(D_FULLDEBUG,
                 "VQ: test_schedule_with_requirements() - cmVqIONode::exclusive overbooked (IONode=%s NC=%s "
                 "have_this_resource=%d exclusive_req=%d exclusive_virt=%d\n",
                 ionodeId.chars(), nodeCardId.chars(), have, req, virt);
        // Space 0 is read on its own because the window amount cannot tell use now from use later.
        use_refused(string().sprintf("IONode \"%s\" of NC \"%s\"", ionodeId.chars(), nodeCardId.chars()),
                    exclusiveUse.getVirtual(0) == 0);
        return 1;
    }
    return 0;
}

// ---- wire ------------------------------------------------------------------------

int cmVqWire::test_schedule_with_requirements(bool have, cmStep *step, int mode, bool ignoreState) {
    // Use is tested before state and reservations here, so a wire that is both busy and down is
    // reported as busy.
    const int req = exclusiveUse.getAmountRequirement(), virt = exclusiveUse.getVirtual();
    if (req != 0 || (!have && virt != 0)) {
        dprintfx(D_FULLDEBUG,
                 "VQ: test_schedule_with_requirements() - cmVqWire::exclusive overbooked (Wire=\"%s\" "
                 "have_this_resource=%d exclusive_req=%d exclusive_virt=%d\n",
                 wireId.chars(), have, req, virt);
        use_refused(string().sprintf("Wire \"%s\"", wireId.chars()), exclusiveUse.getVirtual(0) == 0);
        return 1;
    }
    // Fetched ahead of the state check because the reservation log below prints it too.
    const char *st = enum_to_string((vq_wire_state_t)state);
    if (state != VQ_WIRE_UP && !ignoreState) {
        dprintfx(D_FULLDEBUG,
                 "VQ: test_schedule_with_requirements() - cmVqWire is not UP (Wire=\"%s\" state=\"%s\"\n",
                 wireId.chars(), st);
        vqAddReason("Wire \"%s\" is not UP (state = %s).\n", wireId.chars(), st);
        return 1;
    }
    // The reservation refusals log the wire and its state, then the reason.
    const char *why = nullptr;
    // At most one of the two reasons is chosen; a reservation in the window takes precedence over
    // missing membership.
    if (!window_free(reservedUse))
        why = "is set aside for advance reservation";
    else if (vqStepIsBound(step) && !reservationIncluded && mode != 1)
        why = "is not included in advance reservation";
    if (why) {
        dprintfx(D_FULLDEBUG,
                 "VQ: test_schedule_with_requirements() - cmVqWire %s (Wire=\"%s\" state=\"%s\"\n", why,
                 wireId.chars(), st);
        vqAddReason("Wire \"%s\" %s.\n", wireId.chars(), why);
        return 1;
    }
    // The switches at the wire's ends must be UP as well, unless states are ignored. A null end is
    // skipped, and so is a base partition, which has its own test. The cast relies on any other
    // end being a cmVqSwitch.
    for (Context *end : {fromEnd, toEnd}) {
        if (!end || end->sub_type() == CV_VQ_BP) continue;
        cmVqSwitch *s = static_cast<cmVqSwitch *>(end);
        if (s->state != VQ_SWITCH_UP && !ignoreState) {
            dprintfx(
                D_FULLDEBUG,
                "VQ: test_schedule_with_requirements() - cmVqSwitch is not UP (Switch=\"%s\" state=\"%s\"\n",
                s->switchId.chars(), switch_state(s));
            vqAddReason("Switch \"%s\" is not UP (state = %s).\n", s->switchId.chars(), switch_state(s));
            return 1;
        }
    }
    return 0;
}

// With no held flag, any use in the window refuses the wire, even if the step's own partition
// causes it. The amount requirement is not consulted: a wire with requirement 1 and no use gets
// past the use check here but is refused by the test above. The first failing check gives the only
// reason recorded.
int cmVqWire::check_solution(cmStep *step, int mode) {
    const int virt = exclusiveUse.getVirtual();
    if (virt > 0) {
        dprintfx(D_FULLDEBUG, "VQ: check_solution Wire \"%s\" has exclusiveVirt=%d\n", wireId.chars(), virt);
        use_refused(string().sprintf("Wire \"%s\"", wireId.chars()), exclusiveUse.getVirtual(0) == 0);
        return 1;
    }
    if (state != VQ_WIRE_UP) {
        const char *st = enum_to_string((vq_wire_state_t)state);
        dprintfx(D_FULLDEBUG, "VQ: check_solution Wire \"%s\" is not UP (state=\"%s\")\n", wireId.chars(),
                 st);
        vqAddReason("Wire \"%s\" is not UP (state=\"%s\").\n", wireId.chars(), st);
        return 1;
    }
    if (!window_free(reservedUse)) {
        dprintfx(D_FULLDEBUG, "VQ: check_solution Wire \"%s\" is set aside for advance reservation\n",
                 wireId.chars());
        vqAddReason("Wire \"%s\" is set aside for advance reservation.\n", wireId.chars());
        return 1;
    }
    if (vqStepIsBound(step) && !reservationIncluded && mode != 1) {
        dprintfx(D_FULLDEBUG, "VQ: check_solution Wire \"%s\" is not included in advance reservation\n",
                 wireId.chars());
        vqAddReason("Wire \"%s\" is not included in advance reservation.\n", wireId.chars());
        return 1;
    }
    // A switch that is not UP at either end rules out a wire that has itself passed every check so
    // far.
    for (Context *end : {fromEnd, toEnd}) {
        if (!end || end->sub_type() == CV_VQ_BP) continue;
        cmVqSwitch *s = static_cast<cmVqSwitch *>(end);
        if (s->state != VQ_SWITCH_UP) {
            dprintfx(D_FULLDEBUG, "VQ: check_solution Switch \"%s\" is not UP (state=\"%s\")\n",
                     s->switchId.chars(), switch_state(s));
            vqAddReason("Switch \"%s\" is not UP (state=\"%s\").\n", s->switchId.chars(), switch_state(s));
            return 1;
        }
    }
    dprintfx(D_FULLDEBUG, "VQ: check_solution Wire \"%s\" can be used\n", wireId.chars());
    return 0;
}

// ---- base partition --------------------------------------------------------------

namespace {

// A refusal of the component tests: logged (D_FULLDEBUG) with its reason.
int refuse(const string &reason) {
    // Records nothing itself: callers pass the result of vqAddReason, which has already done so.
    // Returning 1 lets them log and refuse in one statement.
    dprintfx(D_FULLDEBUG, "VQ: test_schedule_with_requirements() - %s", reason.chars());
    return 1;
}

// The use test of a base partition or node card: its exclusive use and
// the steps running on it (the latter not counted for a partition smaller
// than the component, `shared`). `have`: the step holds the component, so
// only the requirements count.
struct UseTest {
    UseTest(const ResourceAmount<int> &ex, const ResourceAmount<int> &ru, bool have, bool shared)
        : exReq(ex.getAmountRequirement()),
          ruReq(ru.getAmountRequirement()),
          exVirt(ex.getVirtual()),
          ruVirt(ru.getVirtual()) {
        // With three steps running, no exclusive use and no requirements, a partition that needs
        // the whole component and does not hold it is refused, since ruVirt is 3, while a smaller
        // one passes. Exclusive use refuses both unless have is set; an exclusive requirement
        // refuses both even then.
        refused = exReq != 0 || (!shared && ruReq > 0) || (!have && (exVirt != 0 || (!shared && ruVirt > 0)));
        // Looks at space 0 alone, so it can be true for a refused component; use_refused needs
        // that to tell a later use from a present one.
        freeNow = ex.getVirtual(0) == 0 && (shared || ru.getVirtual(0) == 0);
    }
    int exReq, ruReq, exVirt, ruVirt;
    bool refused, freeNow;
};

bool class_allows(cmStep *step, const string &bpId) {
    // Without a step there is no class to ask, so the base partition test refuses a null step even
    // though its other checks tolerate one. A class that is not found is refused the same way.
    if (!step) return false;
    CvClass cls(step->stepVars()->_step_class);
    return cls.found() && cls.canUseVqClass(bpId);
}

}  // namespace

int cmVqBP::test_schedule_with_requirements(cmVqPartition *p, bool have, cmStep *step, int mode,
                                            bool ignoreState) {
    const bool small = p && p->smallPartition;
    const char *st = enum_to_string((vq_bp_state_t)state);
    // For a small partition a base partition that is not UP leads at most to a warning, whatever
    // ignoreState says, because the partition's node cards are tested for their own state. For
    // other partitions only ignoreState gets past this check.
    if (state != VQ_BP_UP) {
        if (small) {
            if (mode != 1)
                dprintfx(D_FULLDEBUG,
                         "VQ: test_schedule_with_requirements() - WARNING! cmVqBP is not UP (BP=\"%s\" "
                         "state=\"%s\")\n",
                         bpId.chars(), st);
        } else if (!ignoreState) {
            return refuse(vqAddReason("BP \"%s\" is not UP (state=\"%s\").\n", bpId.chars(), st));
        }
    }
    // ignoreState has no effect from here on: requirements, the drain list and the job class still
    // refuse.
    if (step && !step->vqRequirementsSatisfied(this))
        return refuse(vqAddReason("BP \"%s\" does not pass vq_requirements check.\n", bpId.chars()));
    if (onDrainList) return refuse(vqAddReason("BP \"%s\" is on drain list.\n", bpId.chars()));
    if (!class_allows(step, bpId))
        return refuse(vqAddReason("BP \"%s\" cannot be used by job class.\n", bpId.chars()));
    // A small partition is blocked only by an exclusive reservation, as it can share the base
    // partition with others; a larger one needs both amounts free over the window.
    if (!window_free(reservedExclusive) || (!small && !window_free(reservedShared)))
        return refuse(vqAddReason("BP \"%s\" is set aside for advance reservation.\n", bpId.chars()));
    // Partial inclusion is enough for a small partition, whose node cards are checked for
    // membership on their own.
    if (vqStepIsBound(step) && !reservationIncluded && (!small || !reservationPartlyIncluded) && mode != 1)
        return refuse(vqAddReason("BP \"%s\" is not included in advance reservation.\n", bpId.chars()));
    const UseTest u(exclusiveUse, stepsRunning, have, small);
    if (u.refused) {
        dprintfx(D_FULLDEBUG,
                 "VQ: test_schedule_with_requirements() - cmVqBP::exclusive overbooked (BP=\"%s\" "
                 "have_this_resource=%d "
                 "exclusive_req=%d exclusive_virtual=%d steps_running_req=%d steps_running_virtual=%d "
                 "small_partition=%d)\n",
                 bpId.chars(), have, u.exReq, u.exVirt, u.ruReq, u.ruVirt, small);
        use_refused(string().sprintf("BP \"%s\"", bpId.chars()), u.freeNow);
        return 1;
    }
    return 0;
}

// ---- node card -------------------------------------------------------------------

int cmVqNodeCard::test_schedule_with_requirements(cmVqPartition *p, bool have, cmStep *step, int mode,
                                                  bool ignoreState) {
    // Sharing is decided by size here, not by smallPartition. At 32 the partition needs the whole
    // card; at 16 it shares the card, so shared reservations and running steps do not block it and
    // partial inclusion is enough.
    const bool subCard = p && p->size < 32;
    const char *q = enum_to_string((vq_quarter_t)quarter), *bp = bpId.chars(), *nc = nodeCardId.chars();
    // Unlike the base partition test, this one also refuses small partitions when the state is not
    // UP.
    if (state != VQ_NODE_CARD_UP && !ignoreState)
        return refuse(vqAddReason(
            "NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is not UP at the moment (state=\"%s\").\n", nc, q,
            bp, enum_to_string((vq_node_card_state_t)state)));
    if (!window_free(reservedExclusive) || (!subCard && !window_free(reservedShared)))
        return refuse(
            vqAddReason("NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is set aside for advance reservation.\n",
                        nc, q, bp));
    if (vqStepIsBound(step) && !reservationIncluded && (!subCard || !reservationPartlyIncluded) && mode != 1)
        return refuse(vqAddReason(
            "NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is not included in advance reservation.\n", nc, q,
            bp));
    const UseTest u(exclusiveUse, stepsRunning, have, subCard);
    if (u.refused) {
        dprintfx(
            D_FULLDEBUG,
            "VQ: test_schedule_with_requirements() - cmNodeCard::exclusive overbooked (NodeCard=%s BP=%s "
            "have_this_resource=%d exclusive_req=%d exclusive_virtual=%d steps_running_req=%d "
            "steps_running_virtual=%d smallerThanNodeCard=%d)\n",
            nc, bp, have, u.exReq, u.exVirt, u.ruReq, u.ruVirt, subCard);
        use_refused(string().sprintf("NodeCard \"%s\" of Quarter \"%s\" BP \"%s\"", nc, q, bp), u.freeNow);
        return 1;
    }
    return 0;
}

// ---- partition -------------------------------------------------------------------

int cmVqMachine::test_schedule_with_requirements(cmStep *step, cmVqPartition *p, bool reuse, int mode,
                                                 bool ignoreState) {
    if (!p) return 1;
    const char *id = p->partitionId.chars();
    const int state = p->partitionState;
    const char *st = enum_to_string((vq_partition_state_t)state);
    const int requested = step ? step->_vq_partition_type : 0;
    bool have = false;
    // A nonzero type needs a FREE partition, so in every other state requested is 0 from here on.
    // A null step counts as type 0.
    if (state != VQ_PARTITION_FREE && requested != 0) {
        vqAddReason("partition \"%s\" is NOT in FREE state, so can not be used for HTC mode.\n", id);
        return 1;
    }
    switch (state) {
        case VQ_PARTITION_ERROR:
        case VQ_PARTITION_NAV:
            // Accepted only with the ignore-state flag: the components decide,
            // none of them counted as the step's own.
            if (!ignoreState) {
                string r =
                    vqAddReason("partition \"%s\" is in \"%s\" state so it can not be used.\n", id, st);
                dprintfx(D_NEGOTIATE, "VQ: test_schedule_with_requirements() - %s. (cmVqMachine)\n",
                         r.chars());
                return 1;
            }
            have = false;
            break;
        case VQ_PARTITION_CONFIGURING:
        case VQ_PARTITION_BUSY:
        case VQ_PARTITION_DEALLOCATING:
            // An occupied partition is considered only if it has a step or the manager lists it as
            // terminating and available; without a manager the second condition fails. have stays
            // false, so its parts must still be unused in the window.
            if (!p->step && !(partitionManager &&
                              partitionManager->isOnTerminatingAndAvailablePartitions(p->partitionId))) {
                string r = vqAddReason(
                    "partition \"%s\" is in \"%s\" state and step is being scheduled in FUTURE but "
                    "Corvane does not own this partition so it cannot be used.\n",
                    id, st);
                dprintfx(D_NEGOTIATE, "VQ: test_schedule_with_requirements() - %s", r.chars());
                return 1;
            }
            have = false;
            break;
        case VQ_PARTITION_READY:
            // Since requested is 0 in this state, only a partition of type 0 passes.
            if (requested != p->partitionType) {
                dprintfx(D_NEGOTIATE,
                         "VQ: test_schedule_with_requirements() - partition \"%s\" has partition type \"%s\" "
                         "different "
                         "from requested partition type \"%s\" (cmVqMachine)\n",
                         id, enum_to_string((vq_partition_type_t)p->partitionType),
                         enum_to_string((vq_partition_type_t)requested));
                return 1;
            }
            // A ready partition with no step, or one that is this step's own, counts as held, so
            // use of its parts is not counted against the step. If another step has it, that use
            // refuses.
            have = !p->step || (step && step->vqPartition() == p);
            break;
        case VQ_PARTITION_FREE:
            have = false;
            break;
        default: {
            string r =
                vqAddReason("partition \"%s\" has unrecognizable state %d and can not be used.\n", id, state);
            dprintfx(D_ALWAYS, "VQ: ERROR in %s: %s", __PRETTY_FUNCTION__, r.chars());
            return 1;
        }
    }
    // Must follow the switch: it overrides the READY answer, so even a ready partition's parts
    // have to be unused in the window.
    if (reuse) have = false;
    // Smaller parts are tested before the base partition, so the first reason recorded names the
    // finest part that fails. The inner loops cover the whole partition's lists and use bp only
    // for its name, so they rely on partitionBPs not being empty.
    for (cmVqBP *bp : p->partitionBPs) {
        if (p->smallPartition) {
            if (p->size < 32)
                for (cmVqIONode *ion : p->partitionIONodes)
                    if (ion->test_schedule_with_requirements(have, step, mode, ignoreState)) {
                        string r = vqAddReason("IONode \"%s\" of Partition \"%s\" is not available.\n",
                                               ion->displayName.chars(), id);
                        dprintfx(D_NEGOTIATE, "VQ: test_schedule_with_requirements() - %s\n", r.chars());
                        return 1;
                    }
            for (cmVqNodeCard *nc : p->partitionNodeCards)
                if (nc->test_schedule_with_requirements(p, have, step, mode, ignoreState)) {
                    string r =
                        vqAddReason("NodeCard \"%s\" of BP \"%s\" of Partition \"%s\" is not available.\n",
                                    nc->nodeCardId.chars(), bp->bpId.chars(), id);
                    dprintfx(D_NEGOTIATE, "VQ: test_schedule_with_requirements() - %s\n", r.chars());
                    return 1;
                }
        }
        if (bp->test_schedule_with_requirements(p, have, step, mode, ignoreState)) {
            // Adds a second reason that names the partition, next to the one the base partition's
            // own test has recorded.
            string r = vqAddReason("BP \"%s\" of Partition \"%s\" is not available.\n", bp->bpId.chars(), id);
            dprintfx(D_NEGOTIATE, "VQ: test_schedule_with_requirements() - %s", r.chars());
            return 1;
        }
    }
    // Wires are tested once per partition, after all base partitions, and do not receive p because
    // none of their rules depends on its size.
    for (cmVqWire *w : p->partitionWires)
        if (w->test_schedule_with_requirements(have, step, mode, ignoreState)) {
            string r =
                vqAddReason("Wire \"%s\" of Partition \"%s\" is not available.\n", w->wireId.chars(), id);
            dprintfx(D_NEGOTIATE, "VQ: test_schedule_with_requirements() - %s", r.chars());
            return 1;
        }
    return 0;
}
