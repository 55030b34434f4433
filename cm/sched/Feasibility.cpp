// Machine feasibility (Scheduler::check_machine), the job-count quotas
// (check_global_quotas) and the cluster-wide size test of a step
// (globalResource_check). Each refusal formats a reason and records it once
// in SchedulingReasons, which the why-not-running query reports; the quota
// and total-task tests also set reason bits of the step's flag word:
//   0x100 / 0x200 / 0x400 / 0x800   user / group / class / class-user max_total_tasks
//   0x2000                          class-user maxjobs
//   0x4000000 / 0x8000000 / 0x10000000   class / user / group maxjobs
//   0x80000000                      the job queue daemon's max_jobs_scheduled
// Run on the negotiator thread inside a pass; no locks of their own.
#include <climits>
#include <cstdint>

#include "cm/core/Queues.h"
#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/Expr.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/SchedulingReasons.h"
#include "cvapi/model/StepScheduleResult.h"

namespace {

// Records the reason; logs it as "%s" or, with a step, "Step %s: %s".
void reason(const string &text, const cmStep *step = nullptr) {
    // The text goes to SchedulingReasons whether or not a step is given; the step only changes the
    // log line. Callers that pass no step either name it in the text already or word the refusal
    // for the machine alone.
    SchedulingReasons::addReason(text);
    if (step != nullptr)
        dprintfx(D_NEGOTIATE, "Step %s: %s", step->id().chars(), text.chars());
    else
        dprintfx(D_NEGOTIATE, "%s", text.chars());
}

// Clamps a negative reading to zero, so that it adds nothing to a sum instead of lowering it: -1
// becomes 0, 500 stays 500.
long long kb(int64_t v) { return v < 0 ? 0 : static_cast<long long>(v); }

// a × b, saturating at the largest int.
int product(int a, int b) {
    // The product of two ints fits in 64 bits, so the range can be tested after multiplying. For
    // example, 100000 × 100000 gives 10000000000 here and is returned as INT_MAX, where int
    // arithmetic would overflow.
    const int64_t p = int64_t(a) * int64_t(b);
    return p > INT_MAX ? INT_MAX : (p < INT_MIN ? INT_MIN : int(p));
}

// Adds with the same saturation as product(). It also serves for subtraction when the caller
// negates the second operand, as the total-task limits do with the count in use.
int sum(int a, int b) {
    const int64_t s = int64_t(a) + int64_t(b);
    return s > INT_MAX ? INT_MAX : (s < INT_MIN ? INT_MIN : int(s));
}

// The five maxjobs and max_jobs_scheduled bits together. check_global_quotas clears them in one go
// when a step passes and the scheduler is not BACKFILL, so a new quota bit has to be added here
// and removed from both masks below.
const int kQuotaBits = 0x80000000 | 0x10000000 | 0x08000000 | 0x04000000 | 0x2000;
// The bits that a quota refusal keeps. Its complement is 0x9c002000, which is exactly kQuotaBits.
const int kQuotaMask = static_cast<int>(0x63ffdfffu);
// Differs from kQuotaMask only in keeping 0x80000000: its complement is 0x1c002000, the other four
// quota bits. The bit it keeps is the one that the max_jobs_scheduled refusal sets right
// afterwards, so both masks end with a single quota bit set.
const int kScheddQuotaMask = static_cast<int>(0xe3ffdfffu);
const int kTaskBits = 0x100 | 0x200 | 0x400 | 0x800;

// The memory test of "free_paging_space_plus_free_real_memory": 0 or -1.
int memory_with_real(cmMachine *m, cmStep *s) {
    StepVars *sv = s->stepVars();
    const long long image = static_cast<long long>(sv->_image_size);
    const long long pages = kb(m->large_page_free());
    const long long size = kb(m->large_page_size());
    // The page count times the page size, divided by 1024 to give KB. The pages != 0 test must
    // come first because the overflow test divides by pages. With 16 free pages of size 16777216
    // the result is 262144 KB.
    const long long large = pages != 0 && size > INT64_MAX / pages ? INT64_MAX / 1024 : size * pages / 1024;
    // Multiplied by 1024 to bring the value to the KB that image_size and swap space use: a
    // reading of 2048 becomes 2097152 KB. The size is compared with INT64_MAX / 1024 before the
    // multiplication, since testing afterwards would be too late.
    const long long real =
        kb(m->free_real_memory()) > INT64_MAX / 1024 ? INT64_MAX : kb(m->free_real_memory()) * 1024;
    const long long swap = kb(m->swap_space());
    string text;
    // The step's large page setting picks what counts towards the image size. With 2, free large
    // pages alone must hold it; with 1, swap, real memory and large pages are added; otherwise
    // swap and real memory are. For an image of 3000000 KB, swap of 1000000 KB and real memory of
    // 2097152 KB add up to 3097152 KB, so the default case passes.
    if (sv->seldom()._large_page == 2) {
        if (large >= image) return 0;
        dprintfToBuf(text, 2,
                     "Step %s has specified large_page = M. The free Large Page memory (%lld KB) of machine "
                     "%s is less "
                     "than the image_size requirement (%lld KB) of step.\n",
                     s->id().chars(), large, m->name().chars(), image);
    } else if (sv->seldom()._large_page == 1) {
        if (swap + real + large >= image) return 0;
        dprintfToBuf(text, 2,
                     "Sum of swap space (%lld KB), free real memory (%lld KB), and free Large Page memory "
                     "(%lld KB) of "
                     "machine %s is less than  image_size requirement (%lld KB) of Step %s.\n",
                     swap, real, large, m->name().chars(), image, s->id().chars());
    } else {
        if (swap + real >= image) return 0;
        dprintfToBuf(text, 2,
                     "Sum of swap space (%lld KB), and free real memory (%lld KB) of machine %s is less than "
                     "image_size "
                     "requirement (%lld KB) of Step %s.\n",
                     swap, real, m->name().chars(), image, s->id().chars());
    }
    // Reached only by a failing branch, since each passing one has returned 0. The step is not
    // handed over because the text already contains its id.
    reason(text);
    return -1;
}

}  // namespace

// Returns 0 when the machine can take the step, otherwise -1, or 1 for one kind of adapter
// failure. The first failure in sections 1 to 4 blocks the rest of them through result, while done
// blocks the later sections. With adaptersOnly set, everything but the adapter section is skipped,
// so a 0 then says nothing about availability, classes, memory or disk.
int Scheduler::check_machine(cmStep *step, cmMachine *machine, bool adaptersOnly) {
    dprintfx(D_PERF_DETAIL, "check_machine: Entered\n");
    int result = 0;
    const char *mname = machine->name().chars();
    const char *sid = step->id().chars();
    string text;
    bool done = false;
    if (!adaptersOnly) {
        // 1. Availability.
        if (machine->testFlag(cmMachine::SERVERPATH_CHANGE)) {
            reason(dprintfToBuf(text, 2, "Machine %s is no longer available.\n", mname));
            // No return here: the function carries on so that the memory test in section 5 can
            // still add its own reason for the same machine.
            result = -1;
        } else if ((step->_exclusive_use_kind == 3 || step->_exclusive_use_kind == 4) &&
                   machine->steps_running.getVirtual() >= 1) {
            reason(dprintfToBuf(text, 2,
                                "Machine %s is running steps. This step asks for not shared nodes.\n", mname),
                   step);
            result = -1;
        }
        // Tested separately from the chain above because it concerns what another step has
        // claimed, not what this step asks for. It therefore applies to a step of any
        // exclusive-use kind.
        if (result == 0 && machine->exclusive_use.getVirtual() != 0) {
            reason(dprintfToBuf(text, 2, "Machine %s is being used exclusively by another step.\n", mname),
                   step);
            result = -1;
        }
        // 2. Reservations.
        int failed = 0;
        if (result == 0 && !machine->reservation_use.testVirtual(1, 1, failed)) {
            const string resv = machine->getOverlapReservationID(failed);
            reason(dprintfToBuf(
                       text, 2,
                       "This step cannot run on machine %s because it would overlap with reservation %s\n",
                       mname, resv.chars()),
                   step);
            result = -1;
        }
        // 3. Steps per machine where consumable resources are enforced.
        const int allowed = cm::thecm != nullptr ? cm::thecm->max_steps_running_per_machine : INT_MAX;
        // The limit counts only if both the cluster and this machine enforce resources. With a
        // limit of 4, a virtual count of 3 passes and 4 refuses, because the new step would be the
        // fifth. The decision uses the virtual count, while the reason prints the real one.
        if (result == 0 && cmMachine::clusterEnforcesResources() && machine->enforceResources() &&
            machine->steps_running.getVirtual() >= allowed) {
            reason(dprintfToBuf(
                       text, 2,
                       "Machine %s has %d steps running. Scheduling a new step would exceed the number of "
                       "allowed steps %d.\n",
                       mname, machine->steps_running.getReal(), allowed),
                   step);
            result = -1;
        }
        // 4. START, start classes, and the memory test of the cluster's
        // algorithm.
        bool default_memory = true;
        if (result == 0) {
            const EXPR *start = machine->_run_policy != nullptr ? machine->_run_policy->start() : nullptr;
            // Starts at 1 so that a machine without a run policy or a START expression counts as
            // willing. An evaluation error and a FALSE value are refused alike, under one reason
            // text.
            int value = 1;
            if (start != nullptr &&
                (evaluate_bool(start, &value, step, machine, nullptr) < 0 || value == 0)) {
                reason(dprintfToBuf(
                    text, 2,
                    "The START expression of machine %s could not be evaluated or evaluated to FALSE.\n",
                    mname));
                result = -1;
            } else if (checkStartClass(step, machine, false) != 0) {
                result = -1;
            } else {
                // With no cluster object there is no algorithm to read, so default_memory stays
                // true and the swap space test applies.
                CvCluster *cl = CvConfigTree::cluster();
                if (cl != nullptr &&
                    strcmpx(cl->vm_image_algorithm(), "free_paging_space_plus_free_real_memory") == 0) {
                    default_memory = false;
                    if (memory_with_real(machine, step) < 0) {
                        result = -1;
                        // The memory test has already recorded its reason; done keeps the disk,
                        // rejection and adapter sections from adding more.
                        done = true;
                    }
                }
            }
        }
        // 5. The default memory test, also after an earlier failure.
        if (default_memory && !done) {
            StepVars *sv = step->stepVars();
            // Swap space cannot provide large pages, so a step that insists on them is refused
            // here whatever the machine's sizes are.
            if (sv->seldom()._large_page == 2) {
                reason(dprintfToBuf(
                    text, 2,
                    "Step %s has specified large_page = M. Machine %s can not be used for this step "
                    "unless vm_image_algorithm = free_paging_space_plus_free_real_memory.\n",
                    sid, mname));
                result = -1;
                done = true;
            } else if (machine->swap_space() < sv->_image_size) {
                reason(dprintfToBuf(
                    text, 2,
                    "Swap space (%lld KB) of %s does not meet image_size requirement (%lld KB) of Step %s.\n",
                    static_cast<long long>(machine->swap_space()), mname,
                    static_cast<long long>(sv->_image_size), sid));
                result = -1;
                done = true;
            }
        }
        // 6.-8.
        if (result == -1) done = true;
        if (!done && machine->disk() < step->stepVars()->_disk) {
            reason(dprintfToBuf(text, 2, "\tdisk space %lld does not meet required value %lld\n",
                                static_cast<long long>(machine->disk()),
                                static_cast<long long>(step->stepVars()->_disk)));
            result = -1;
            done = true;
        }
        // Walks the step's list of machines that rejected it, using c as the cursor, which must
        // start as null. The machine is matched by object, not by name.
        if (!done && step->hasRunPart()) {
            UiLink<RejectedStepMach> *c = nullptr;
            for (RejectedStepMach *r = step->runPart()._rejections.next(c); r != nullptr;
                 r = step->runPart()._rejections.next(c))
                if (r->machine() == machine) {
                    if (!machine->_reported_name.empty())
                        // Not a lack of resources: the machine goes by another name.
                        reason(dprintfToBuf(
                            text, 2,
                            "\tStep %s was recently rejected by machine %s, whose execution daemon "
                            "calls it %s: the names differ\n",
                            sid, mname, machine->_reported_name.chars()));
                    else
                        reason(dprintfToBuf(text, 2, "\tStep %s was recently rejected by machine %s\n", sid,
                                            mname));
                    dprintfx(D_NEGOTIATE, "Machine %s has been rejected before and will not be used.\n",
                             mname);
                    result = -1;
                    done = true;
                    // One entry is enough; going on would record the same reason again if the
                    // machine were listed twice.
                    break;
                }
        }
    }
    // 9. Adapters: the last failing requirement decides.
    if (!done) {
        UiLink<AdapterReq> *c = nullptr;
        for (AdapterReq *req = step->adapterReqs().next(c); req != nullptr;
             req = step->adapterReqs().next(c)) {
            CvAdapter *a = machine->get_adapter(*req);
            bool failed = false;
            // The null test has to come before the readiness test, which calls methods on the
            // adapter. Readiness is demanded of switch adapters alone; another type is accepted as
            // soon as get_adapter finds it.
            if (a == nullptr) {
                dprintfx(D_ALWAYS,
                         "%s: Internal Error -- machine %s does not satisfy adapter requirement for %s, "
                         "machine will not "
                         "be used\n",
                         "int Scheduler::check_machine(cmStep*, cmMachine*, bool)", mname,
                         req->protocol().chars());
                reason(dprintfToBuf(
                    text, 2, "Machine %s cannot be used: cannot meet the adapter requirement.\n", mname));
                failed = true;
            } else if (a->isType(CV_SWITCH_ADAPTER) && !a->isReady()) {
                reason(dprintfToBuf(text, 2, "Machine %s cannot be used: adapter %s is not ready\n", mname,
                                    a->adapterName().chars()));
                failed = true;
            }
            // The loop does not stop at a failure, so each failing requirement records its reason
            // and overwrites result. If a requirement on another network fails first and one on
            // kz_single fails after it, the function returns 1; in the reverse order it returns
            // -1. A requirement that is met leaves an earlier failure in place.
            if (failed) result = strcmpx(req->networkName(), "kz_single") == 0 ? 1 : -1;
        }
    }
    dprintfx(D_FULLDEBUG, "check_machine result is %d.\n", result);
    dprintfx(D_PERF_DETAIL, "check_machine: Exiting(%d)\n", result);
    return result;
}

// Returns 0 if the step is within its quotas and -1 if not. The order is job queue daemon, user,
// group, class-user, class, and the first limit reached ends the check, so a step over several
// limits shows only one. The numbers 1 to 4 in the "Exiting" log lines tell the exit points apart
// and are not return values.
int Scheduler::check_global_quotas(cmStep *step) {
    dprintfx(D_PERF_DETAIL, "check_global_quotas: Entered\n");
    const char *sid = step->id().chars();
    // A step whose job queue daemon went away is refused, flags left alone.
    if (step->testFlag(cmStep::SF_SCHEDD_DOWN)) {
        // This refusal is written to the log only; no scheduling reason is recorded for it.
        dprintfx(D_ALWAYS, "Schedd for step %s is not available.\n", sid);
        dprintfx(D_PERF_DETAIL, "check_global_quotas: Exiting(%d)\n", 1);
        return -1;
    }
    string text;
    // A result of -1 stands for a missing wall clock limit. The step is refused before any quota
    // is looked at, and its quota bits stay as they were.
    const int limit = cmStep::endTimeSum(step->stepVars()->_wall_clock_limit.hard(), 0);
    dprintfx(D_NEGOTIATE, "Job step %s limit is %d\n", sid, limit);
    if (limit == -1) {
        dprintfToBuf(text, 2, "Step is not scheduled because wall_clock_limit is not specified.\n");
        SchedulingReasons::addReason(text);
        dprintfx(D_NEGOTIATE, "Step %s: check_global_quotas: %s", sid, text.chars());
        dprintfx(D_PERF_DETAIL, "check_global_quotas: Exiting(%d)\n", 2);
        return -1;
    }
    // Shared ending of the quota refusals. It captures text by reference, so the caller must have
    // formatted the reason before calling.
    auto refuse = [&](int bit, int mask) {
        SchedulingReasons::addReason(text);
        dprintfx(D_NEGOTIATE, "check_global_quotas: Step %s: %s", sid, text.chars());
        // Clearing comes before setting, so that a bit from an earlier refusal does not remain
        // beside the new one. For a user refusal, ~kQuotaMask clears all five quota bits and
        // 0x8000000 is then set alone. Swapping the two calls would erase the new bit.
        step->clearFlag(~mask);
        step->setFlag(bit);
        dprintfx(D_PERF_DETAIL, "check_global_quotas: Exiting(%d)\n", 3);
        return -1;
    };
    cmMachine *schedd = step->scheddMachine();
    // A negative maximum means no limit, here and in the quotas below. The comparison is >=
    // because the step itself would come on top: with a maximum of 5, a virtual count of 4 passes
    // and 5 refuses. A maximum of 0 lets nothing through.
    if (schedd != nullptr && schedd->max_steps_scheduled >= 0 &&
        schedd->steps_scheduled.getVirtual() >= schedd->max_steps_scheduled) {
        dprintfToBuf(
            text, 2,
            "max_jobs_scheduled=%d is exceeded on Schedd machine %s: %d is running, %d is reserved.\n",
            schedd->max_steps_scheduled, schedd->name().chars(), schedd->steps_scheduled.getReal(),
            schedd->steps_scheduled.getVirtual());
        return refuse(static_cast<int>(0x80000000u), kScheddQuotaMask);
    }
    UserRec *u = step->_user_rec;
    if (u != nullptr && u->max_steps_running >= 0 && u->steps_running.getVirtual() >= u->max_steps_running) {
        dprintfToBuf(text, 2, "maxjobs=%d is exceeded for user %s: %d is running, %d is reserved.\n",
                     u->max_steps_running, u->name(), u->steps_running.getReal(),
                     u->steps_running.getVirtual());
        return refuse(0x8000000, kQuotaMask);
    }
    GroupRec *g = step->_group_rec;
    if (g != nullptr && g->maxjobs >= 0 && g->steps_running.getVirtual() >= g->maxjobs) {
        dprintfToBuf(text, 2, "maxjobs=%d is exceeded for group %s: %d is running, %d is reserved.\n",
                     g->maxjobs, g->name(), g->steps_running.getReal(), g->steps_running.getVirtual());
        return refuse(0x10000000, kQuotaMask);
    }
    AuxClassRec *uc = step->_uclass_rec;
    ClassRec *c = step->_class_rec;
    // The class-user quota counts only under BACKFILL and is tested before the class quota, so it
    // supplies the reason when both are reached. The record can exist without a class or user
    // record, hence the empty names in the text.
    if (scheduler_type == BACKFILL && uc != nullptr && uc->max_steps_running >= 0 &&
        uc->steps_running.getVirtual() >= uc->max_steps_running) {
        dprintfToBuf(text, 2, "maxjobs=%d is exceeded for class-user %s-%s: %d is running, %d is reserved.\n",
                     uc->max_steps_running, c != nullptr ? c->name() : "", u != nullptr ? u->name() : "",
                     uc->steps_running.getReal(), uc->steps_running.getVirtual());
        return refuse(0x2000, kQuotaMask);
    }
    if (c != nullptr && c->maxjobs >= 0 && c->steps_running.getVirtual() >= c->maxjobs) {
        dprintfToBuf(text, 2, "maxjobs=%d is exceeded for class %s: %d is running, %d is reserved.\n",
                     c->maxjobs, c->name(), c->steps_running.getReal(), c->steps_running.getVirtual());
        return refuse(0x4000000, kQuotaMask);
    }
    // Reached only when no quota refused. Under BACKFILL this function leaves the bits alone on
    // success, so there a set bit may stem from an earlier call.
    if (scheduler_type != BACKFILL) step->clearFlag(kQuotaBits);
    dprintfx(D_PERF_DETAIL, "check_global_quotas: Exiting(%d)\n", 4);
    return 0;
}

// Returns true if the step must be bypassed in this pass. maxNodes and maxTasks are pure outputs,
// lowered by each section in turn. The sections go on after a refusal to keep lowering them, but
// the !bypass tests let only the first failure record its specific reason.
bool Scheduler::globalResource_check(cmStep *step, int &maxNodes, int &maxTasks) {
    const char *sid = step->id().chars();
    bool bypass = false;
    string text;

    // 1. The step's size.
    int minNodes = 0, minTasks = 0;
    maxNodes = 0;
    maxTasks = 0;
    std::vector<Node *> nodes;
    UiLink<Node> *nc = nullptr;
    for (Node *n = step->getFirstNode(nc); n != nullptr; n = step->getNextNode(nc)) {
        nodes.push_back(n);
        // Tasks per instance of this node entry. An entry with 2 to 4 instances of 8 tasks adds
        // 2/4 nodes and 16/32 tasks; a further single instance with 1 task brings the totals to
        // 3/5 and 17/33. The saturating helpers keep a huge request from wrapping to a negative
        // size that would pass every limit.
        const int per = n->initiatorCount(0);
        minNodes = sum(minNodes, n->minInstances());
        maxNodes = sum(maxNodes, n->maxInstances());
        minTasks = sum(minTasks, product(n->minInstances(), per));
        maxTasks = sum(maxTasks, product(n->maxInstances(), per));
    }
    CvCluster *cl = CvConfigTree::cluster();
    const bool multi = cl != nullptr && cl->multicluster();
    StepVars *sv = step->stepVars();
    // The main cluster of a scale-across set runs none of a scale-across
    // step's tasks on its own machines: its class initiators do not bound
    // such a step (they do bound the steps it runs itself).
    const bool on_main = multi && cl->scale_across_main();
    const bool scale_across = (sv->_flags & StepVars::SV_SCALE_ACROSS) != 0;
    const bool scale_across_main = on_main && scale_across;
    if (on_main) {
        // With a minimum of 0 the count of available machines cannot refuse a step on the main
        // cluster. This covers each step there, scale-across or not; minTasks is kept, so the
        // initiator test still applies to the others.
        minNodes = 0;
    } else if (multi && scale_across && step->_task_geometry.length() == 0 && step->hostListCount() == 0 &&
               !nodes.empty()) {
        // A scale-across step can be spread over clusters, so the minimum here shrinks to one node
        // and the smallest share of tasks. A fixed task geometry or host list rules this out, and
        // such a step keeps its full minimum. The maxima are not changed.
        minNodes = 1;
        const int blocking = sv->_blocking;
        if (blocking == 0) {
            minTasks = nodes.back()->initiatorCount(0);
        } else if (blocking == 1) {
            minTasks = 1;
        } else {
            // The smallest share is the incomplete last block, or a full block if nothing is left
            // over. With blocking 4, 10 instances give 10 % 4 = 2 tasks, while 8 give a remainder
            // of 0 and so 4 tasks.
            const int rest = nodes.front()->minInstances() % blocking;
            minTasks = rest == 0 ? blocking : rest;
        }
    }
    dprintfx(D_RESOURCE, "\n");
    dprintfx(D_RESOURCE,
             "globalResource_check:: Step %s's nodes required[min/max] = %d/%d, tasks required[min/max] = "
             "%d/%d.\n",
             sid, minNodes, maxNodes, minTasks, maxTasks);

    // 2.-3. Machines and class initiators.
    ClassRec *c = step->_class_rec;
    if (c != nullptr) {
        const int machines = c->num_node_avail.getVirtual();
        dprintfx(D_RESOURCE, "globalResource_check:: Class \"%s\"'s avail machine = %d.\n", c->name(),
                 machines);
        // Too few machines refuse the step only if it has no blocking; a step with blocking goes
        // on to the initiator test. The two texts differ slightly: the stored schedule result says
        // that machines with available class initiators were counted.
        if (sv->_blocking == 0 && machines < minNodes) {
            StepScheduleResult::storeGlobalScheduleResult(725,
                                                          "Not enough %s to start step %s, machines with "
                                                          "available class initiators = %d, needed = %d\n",
                                                          "machines", sid, machines, minNodes);
            dprintfToBuf(text, 2, "Not enough %s to start step %s, available = %d, needed = %d\n", "machines",
                         sid, machines, minNodes);
            SchedulingReasons::addReason(text);
            dprintfx(D_NEGOTIATE, "do_schedule_step: %s", text.chars());
            bypass = true;
        }
        // The cap applies even if the step was just refused, so the closing message shows what the
        // class could offer. If a step asks for 2 to 10 nodes and 6 machines are available,
        // maxNodes becomes 6.
        if (machines < maxNodes && !scale_across_main) maxNodes = machines;
        const int inits = c->num_init_avail.getVirtual();
        dprintfx(D_RESOURCE, "globalResource_check:: Class \"%s\"'s avail initiator = %d.\n", c->name(),
                 inits);
        if (!bypass && !scale_across_main && inits < minTasks) {
            dprintfToBuf(
                text, 2,
                "Not enough %s to start step %s, initiators available = %d, initiators needed = %d\n",
                "class initiators", sid, inits, minTasks);
            StepScheduleResult::storeGlobalScheduleResult(725, "%s", text.chars());
            SchedulingReasons::addReason(text);
            dprintfx(D_NEGOTIATE, "do_schedule_step: %s", text.chars());
            bypass = true;
        }
        if (inits < maxTasks && !scale_across_main) maxTasks = inits;
    }

    // 4. Quotas.
    if (!bypass && check_global_quotas(step) < 0) {
        bypass = true;
        maxNodes = maxTasks = 0;
    }

    // 5. Total-task limits.
    struct Limit {
        const char *record;
        int max;
        // A copy of the virtual count taken when the list is built, not a live reference to the
        // record.
        int cur;
        int bit;
        string name;  // the record's name in the log
        string who;   // in the reason
    };
    std::vector<Limit> limits;
    if (UserRec *u = step->_user_rec)
        limits.push_back({"UserRec", u->max_total_tasks, u->cur_total_tasks.getVirtual(), 0x100,
                          string(u->name()), string("user ") + u->name()});
    if (GroupRec *g = step->_group_rec)
        limits.push_back({"GroupRec", g->max_total_tasks, g->cur_total_tasks.getVirtual(), 0x200,
                          string(g->name()), string("group ") + g->name()});
    if (c != nullptr)
        limits.push_back({"ClassRec", c->max_total_tasks, c->cur_total_tasks.getVirtual(), 0x400,
                          string(c->name()), string("class ") + c->name()});
    // As with the maxjobs quota, the class-user limit exists only under BACKFILL. It comes last in
    // the list, so the user, group and class limits are reported ahead of it.
    if (scheduler_type == BACKFILL && step->_uclass_rec != nullptr) {
        string name(c != nullptr ? c->name() : "");
        name += "-";
        name += step->_user_rec != nullptr ? step->_user_rec->name() : "";
        limits.push_back({"UClassRec", step->_uclass_rec->max_total_tasks,
                          step->_uclass_rec->cur_total_tasks.getVirtual(), 0x800, name,
                          string("class-user ") + name});
    }
    for (const Limit &l : limits) {
        dprintfx(l.bit == 0x800 ? D_FULLDEBUG : D_RESOURCE,
                 "globalResource_check:: %s %s, max_total_tasks = %d, cur_total_tasks = %d.\n", l.record,
                 l.name.chars(), l.max, l.cur);
        if (l.max < 0) continue;
        // Reaching the maximum exactly is allowed, unlike in the maxjobs tests, because minTasks
        // is already added in. With a maximum of 10 and 8 in use, a step needing 2 tasks passes
        // and one needing 3 is refused.
        if (!bypass && sum(l.cur, minTasks) > l.max) {
            step->setFlag(l.bit);
            dprintfToBuf(text, 2,
                         "max_total_tasks(%d) exceeded for %s. %d in use, %d needed for this step.\n", l.max,
                         l.who.chars(), l.cur, minTasks);
            SchedulingReasons::addReason(text);
            dprintfx(D_NEGOTIATE, "globalResource_check: %s", text.chars());
            bypass = true;
        }
        // What the limit leaves over, 10 - 8 = 2 in the same example. Each limit can only lower
        // maxTasks, so the tightest one decides whatever the order.
        const int room = sum(l.max, -l.cur);
        if (room < maxTasks) maxTasks = room;
    }
    // 6.
    if (scheduler_type != BACKFILL) step->clearFlag(kTaskBits);

    // 7. Floating resources.
    if (cl != nullptr && !nodes.empty()) {
        // The requirement state is initialised before the cluster is asked how many tasks its
        // floating resources can carry. Only the step's first node entry is consulted.
        CvCluster::initializeResourceReqState(nodes.front(), 0);
        const int m = cl->resolveHowManyResources(nodes.front(), 0, nullptr, 0, 0);
        dprintfx(D_RESOURCE,
                 "globalResource_check:: Floating resource supports for step %s (STATE: %s), max_total_tasks "
                 "= %d, "
                 "required = %d.\n",
                 sid, Step::stateName(step->state()), m, minTasks);
        if (!bypass && m < minTasks) {
            dprintfToBuf(text, 2, "Floating resources allow %d tasks now, %d needed for this step.\n", m,
                         minTasks);
            SchedulingReasons::addReason(text);
            dprintfx(D_NEGOTIATE, "globalResource_check: %s", text.chars());
            bypass = true;
        }
        if (m >= 0 && m < maxTasks) maxTasks = m;
    }

    // 8.
    dprintfx(D_RESOURCE | D_NEGOTIATE,
             "globalResource_check:: With the global resource constrains, Step %s's maximum possible nodes = "
             "%d, max "
             "possible tasks = %d\n\n",
             sid, maxNodes, maxTasks);
    // This summary reason comes on top of the specific one recorded above. It is formatted last
    // because the maxima are final only now; after a quota refusal with no limit already exceeded
    // it reports 0 nodes and 0 tasks.
    if (bypass) {
        dprintfToBuf(
            text, 2,
            "Global resources could not meet the minimum nodes and/or tasks requirements: maximum possible "
            "nodes = %d, max possible tasks = %d\n",
            maxNodes, maxTasks);
        SchedulingReasons::addReason(text);
        dprintfx(D_NEGOTIATE | D_FULLDEBUG, "globalResource_check:: The step %s will be bypassed: %s\n", sid,
                 text.chars());
    }
    return bypass;
}
