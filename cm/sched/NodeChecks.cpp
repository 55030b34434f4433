// The node checks of one machine for one node of a step: whether the node
// may put one more machine's worth of tasks there (check_resources) and how
// many task slots the machine still has for it (get_free_machine_slots).
// Both start with the machine test, then starters, class initiators (with
// the START_CLASS room the machine's top dogs need), processor affinity,
// adapters and consumable resources; each refusal records its reason once.
// Run on the negotiator thread inside a pass, the machine locked by the
// caller.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <utility>

#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/StartClassRec.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Placement.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/TopDog.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/SchedulingReasons.h"
#include "cvapi/model/VirtualSpaces.h"

namespace {

// The text of a reason, as dprintfToBuf without a header makes it: a
// format of plain "%s" and "%d" conversions is filled in directly (the
// refusal path formats one text per machine), any other goes through
// dprintfToBuf.
string &reason_text_v(string &buf, const char *fmt, va_list ap) {
    SchedulingReasons::Arg args[SchedulingReasons::MAX_ARGS];
    int argc = 0;
    va_list copy;
    va_copy(copy, ap);
    const bool simple = SchedulingReasons::takeArgs(fmt, copy, args, argc);
    va_end(copy);
    if (simple)
        buf = SchedulingReasons::format(fmt, args, argc);
    else
        vdprintfToBuf(buf, D_NOHEADER, -1, 0, fmt, ap);
    return buf;
}

// A refusal of the machine: with the negotiation log on, its text is made
// (and left in `text` for a repeat), logged and recorded; otherwise it is
// only recorded, its text made if the step's reasons are ever read (the
// texts passed are the pass's machine and class names, which outlive it).
void refuse(string &text, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void refuse(string &text, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (dprintf_flag_is_set(D_NEGOTIATE)) {
        reason_text_v(text, fmt, ap);
        va_end(ap);
        dprintfx(D_NEGOTIATE, "%s", text.chars());
        SchedulingReasons::addReason(text);
        return;
    }
    SchedulingReasons::Arg args[SchedulingReasons::MAX_ARGS];
    int argc = 0;
    const bool simple = SchedulingReasons::takeArgs(fmt, ap, args, argc);
    va_end(ap);
    if (simple) {
        SchedulingReasons::addReasonLater(fmt, args, argc);
        return;
    }
    va_start(ap, fmt);
    reason_text_v(text, fmt, ap);
    va_end(ap);
    SchedulingReasons::addReason(text);
}

// A text this step's reasons already hold: only the log shows it again.
void reason_again(const string &text) { dprintfx(D_NEGOTIATE, "%s", text.chars()); }

bool data_staging_step(cmStep *s) { return (s->stepVars()->_flags & (0x800 | 0x1000)) != 0; }

RunClassRec *runclass_of(cmMachine *m, cmStep *s) {
    const char *cname = s->_class_rec != nullptr ? s->_class_rec->name() : s->stepVars()->_step_class.chars();
    return static_cast<RunClassRec *>(m->runclasses.find(const_cast<char *>(cname)));
}

// The step asks for no processor affinity at all.
bool no_affinity(cmStep *s) {
    return s->_rset_req.support == RSetReq::RSET_NONE && !s->_rset_req.pcoreReq().present();
}

// Affinity asked as a preference only.
bool preferred_only(cmStep *s) {
    const McmReq &m = s->_rset_req.mcmReq();
    return !s->_rset_req.pcoreReq().present() &&
           (m.mem_affinity == McmReq::mcm_mem_pref || m.sni_affinity == McmReq::mcm_sni_pref) &&
           m.mem_affinity != McmReq::mcm_mem_req && m.sni_affinity != McmReq::mcm_sni_req;
}

// An affinity check that left no slot: logged; false when the affinity is
// only preferred (the machine may still serve), else its reason is
// recorded and true. `sep` is the punctuation of the caller's preference
// line.
bool affinity_refuses(cmStep *s, const char *mname, const char *sep) {
    const char *sid = s->id().chars();
    if (preferred_only(s)) {
        dprintfx(
            D_NEGOTIATE,
            "AFNT : RSET check fails on %s for %s%s still returining success since affinity is requested as "
            "preference\n",
            mname, sid, sep);
        return false;
    }
    dprintfx(D_NEGOTIATE, "AFNT : RSET check fails on machine %s for step %s\n", mname, sid);
    string text;
    refuse(text, "Machine %s cannot be used: cannot meet the affinity requirement.\n", mname);
    return true;
}

// The first top dog of the machine that the step's `needed` tasks would
// delay: counted from the top dog's space to the window's end, over the
// limit of its class's START_CLASS rule (all classes, or the step's class)
// less one. Null when none; else `limit` and `counted` are set.
TopDog *delayed_top_dog(Scheduler &sched, cmMachine *m, cmStep *s, int needed, bool all_classes,
                        const ResourceAmount<int> &amount, int &limit, int &counted) {
    const VirtualSpaceTable &vs = virtual_spaces();
    UiLink<TopDog> *c = nullptr;
    for (TopDog *td = m->topdogs.next(c); td != nullptr; td = m->topdogs.next(c)) {
        if (td->virtualSpace < vs.rangeFirst || td->amount.getVirtual() == 0 || td->step == nullptr ||
            td->step->_class_rec == nullptr)
            continue;
        dprintfx(D_NEGOTIATE,
                 all_classes ? "Step %s will check START_CLASS allclass of top_dog %s\n"
                             : "Step %s will check START_CLASS of top_dog %s\n",
                 s->id().chars(), td->step->id().chars());
        int all = 0, own = 0;
        if (!sched.getStartClassConstraints(td->step->_class_rec->start_class, s->_class_rec, all, own))
            continue;
        const int rule = all_classes ? all : own;
        const int lim = rule == INT_MAX ? INT_MAX : rule - 1;
        const int now = amount.getVirtual(td->virtualSpace, vs.rangeLast);
        if (int64_t(needed) + now > lim) {
            dprintfx(D_NEGOTIATE,
                     all_classes
                         ? "Step %s class %s delays top_dog %s class %s START_CLASS allclasses: %d "
                           "(current_tasks) + %d (step inits) >= %d (constraint)\n"
                         : "Step %s class %s delays top_dog %s class %s START_CLASS: %d (current_tasks) + "
                           "%d (step inits) >= %d (constraint)\n",
                     s->id().chars(), s->_class_rec != nullptr ? s->_class_rec->name() : "",
                     td->step->id().chars(), td->step->_class_rec->name(), now, needed, rule);
            limit = lim;
            counted = now;
            return td;
        }
    }
    return nullptr;
}

}  // namespace

int Scheduler::check_resources(Node *node, Machine_Allocation *alloc, bool adaptersOnly) {
    dprintfx(D_PERF_DETAIL, "check_resources: Entered\n");
    cmStep *step = dynamic_cast<cmStep *>(node->step());
    cmMachine *m = alloc->machine;
    auto leave = [](int rc) {
        dprintfx(D_PERF_DETAIL, "check_resources: Exiting(%d)\n", rc);
        return rc;
    };
    if (step == nullptr || check_machine(step, m, adaptersOnly) == -1) return leave(-2);
    const char *mname = m->name().chars();
    const char *sid = step->id().chars();
    dprintfx(D_NEGOTIATE, "Checking resources on machine %s for step %s\n", mname, sid);
    string text;
    const int needed = node->initiatorCount(0);

    if (!adaptersOnly) {
        // 2.-3. Starters, and the START_CLASS "allclasses" room of the top dogs.
        const bool dstg_class = step->_class_rec != nullptr && step->_class_rec->data_stage;
        const ResourceAmount<int> &counter = dstg_class ? m->dstg_tasks_running : m->tasks_running;
        int limit = dstg_class ? m->machine_max_dstg_starters : m->machine_max_starters;
        int reserved = counter.getVirtual();
        bool busy = false;
        // The values of the starters text already recorded, if any.
        bool said = false;
        int said_limit = 0, said_used = 0, said_reserved = 0;
        if (data_staging_step(step)) {
            busy = int64_t(needed) + m->dstg_tasks_running.getVirtual() > m->machine_max_dstg_starters;
        } else if (int64_t(needed) + m->tasks_running.getVirtual() > m->machine_max_starters) {
            said = true;
            said_limit = m->machine_max_starters;
            said_used = m->tasks_running.getReal();
            said_reserved = m->tasks_running.getVirtual();
            refuse(
                text,
                "Machine %s cannot be used: MAX_STARTERS = %d, %d is in use, %d is reserved, %d is needed\n",
                mname, said_limit, said_used, said_reserved, needed);
            busy = true;
        }
        if (!busy) {
            int lim = 0, counted = 0;
            if (delayed_top_dog(*this, m, step, needed, true, counter, lim, counted) != nullptr) {
                refuse(text, "Machine %s cannot be used due to START_CLASS allclasses constraints.\n", mname);
                limit = lim;
                reserved = counted;
                busy = true;
            }
        }
        if (busy) {
            // The amounts are read only for a log that shows them.
            if (dprintf_flag_is_set(D_NEGOTIATE))
                dprintfx(D_NEGOTIATE,
                         "Machine %s is busy: steps_running(r,v)=(%d, %d) tasks_running(r,v)=(%d, %d) "
                         "max_starters=%d "
                         "dstg_tasks_running(r,v)=(%d, %d) dstg_max_starters=%d\n",
                         mname, m->steps_running.getReal(), m->steps_running.getVirtual(),
                         m->tasks_running.getReal(), m->tasks_running.getVirtual(), m->machine_max_starters,
                         m->dstg_tasks_running.getReal(), m->dstg_tasks_running.getVirtual(),
                         m->machine_max_dstg_starters);
            // The same values make the same text: it is not formatted again.
            if (said && limit == said_limit && counter.getReal() == said_used && reserved == said_reserved)
                reason_again(text);
            else
                refuse(text,
                       "Machine %s cannot be used: MAX_STARTERS = %d, %d is in use, %d is reserved, %d is "
                       "needed\n",
                       mname, limit, counter.getReal(), reserved, needed);
            return leave(-1);
        }

        // 4. Class initiators and the START_CLASS room of the top dogs.
        RunClassRec *rc = runclass_of(m, step);
        if (rc == nullptr) {
            dprintfx(D_NEGOTIATE, "Machine %s no longer has the runclass to run the job step %s\n", mname,
                     sid);
            refuse(text, "Machine %s does not support job class %s.\n", mname,
                   step->stepVars()->_step_class.chars());
            return leave(-1);
        }
        const char *cname = rc->class_rec != nullptr ? rc->class_rec->name() : "";
        if (dprintf_flag_is_set(D_NEGOTIATE))
            dprintfx(D_NEGOTIATE, "Checking class %s max=%d count(r, v)=(%d, %d) steps waiting=%d\n", cname,
                     limit, rc->count.getReal(), rc->count.getVirtual(),
                     rc->class_rec != nullptr ? rc->class_rec->waiting_queue.count() : 0);
        int climit = rc->max;
        int creserved = rc->count.getVirtual();
        bool cbusy = false;
        bool csaid = false;
        if (int64_t(needed) + creserved > climit) {
            csaid = true;
            refuse(text,
                   "Machine %s cannot be used: class initiators = %d for class %s, %d is in use, %d is "
                   "reserved, %d is needed\n",
                   mname, climit, cname, rc->count.getReal(), creserved, needed);
            cbusy = true;
        } else {
            int lim = 0, counted = 0;
            if (delayed_top_dog(*this, m, step, needed, false, rc->count, lim, counted) != nullptr) {
                refuse(text, "Machine %s cannot be used due to START_CLASS constraints.\n", mname);
                climit = lim;
                creserved = counted;
                cbusy = true;
            }
        }
        if (cbusy) {
            if (dprintf_flag_is_set(D_NEGOTIATE))
                dprintfx(D_NEGOTIATE, "RunClass %s is busy: tasks_running(r, v)=(%d, %d) max=%d\n", cname,
                         rc->count.getReal(), rc->count.getVirtual(), rc->max);
            // Refused by the first test, the text is the one just recorded.
            if (csaid)
                reason_again(text);
            else
                refuse(text,
                       "Machine %s cannot be used: class initiators = %d for class %s, %d is in use, %d is "
                       "reserved, %d is needed\n",
                       mname, climit, cname, rc->count.getReal(), creserved, needed);
            return leave(-1);
        }
    }

    // 5. Resource sets.
    if (!no_affinity(step)) {
        int rset_slots = INT_MAX;
        const int rc = check_rset_usage(node, alloc, 0, rset_slots);
        if (rset_slots == 0 && affinity_refuses(step, mname, ",")) return leave(rc);
    }

    // 6. Adapters.
    bool ok = true;
    if (step->adapterReqs().count() > 0 && alloc->adapter_usages.empty() &&
        check_adapter_usage(step, node, alloc, 0, 2) == 0) {
        dprintfx(D_NEGOTIATE, "Machine %s does not have free adapter to run the job step %s\n", mname, sid);
        refuse(text, "Machine %s cannot be used: cannot meet the adapter requirement.\n", mname);
        ok = false;
    }

    // 7. Consumable resources.
    if (!adaptersOnly) {
        if (CvCluster *cl = CvConfigTree::cluster()) {
            CvCluster::initializeResourceReqState(node, 0);
            if (cl->resolveResourcesAllMpls(node, 0, m) < 0) {
                refuse(text, "Machine %s does not have enough consumable resources.\n", mname);
                return leave(-1);
            }
        }
    }
    return leave(ok ? 0 : 1);
}

int Scheduler::get_free_machine_slots(cmStep *step, Node *node, Machine_Allocation *alloc, int &slots,
                                      bool adaptersOnly) {
    cmMachine *m = alloc->machine;
    if (check_machine(step, m, adaptersOnly) == -1) return -2;
    const char *mname = m->name().chars();
    const char *sid = step->id().chars();
    string text;
    slots = m->machine_max_starters;

    RunClassRec *rc = runclass_of(m, step);
    if (rc == nullptr) {
        dprintfx(D_NEGOTIATE,
                 "Machine %s no longer has the runclass to run the job step %s, no machine slots available\n",
                 mname, sid);
        refuse(text, "Machine %s does not support job class %s.\n", mname,
               step->stepVars()->_step_class.chars());
        return -1;
    }
    const char *cname = rc->class_rec != nullptr ? rc->class_rec->name() : "";
    if (rc->count.getVirtual() >= rc->max) {
        dprintfx(
            D_NEGOTIATE,
            "RunClass %s is busy: tasks_running(real, virt)=(%d, %d) max=%d, no machine slots available\n",
            cname, rc->count.getReal(), rc->count.getVirtual(), rc->max);
        refuse(
            text,
            "Machine %s cannot be used: class initiators = %d for class %s, %d is in use, %d is reserved.\n",
            mname, rc->max, cname, rc->count.getReal(), rc->count.getVirtual());
        return -1;
    }
    slots = std::min(slots, rc->max - rc->count.getVirtual());
    if (m->tasks_running.getVirtual() >= m->machine_max_starters) {
        dprintfx(D_NEGOTIATE,
                 "Machine %s is busy: tasks_running(real, virt)=(%d, %d) max_starters=%d, no machine slots "
                 "available\n",
                 mname, m->tasks_running.getReal(), m->tasks_running.getVirtual(), m->machine_max_starters);
        refuse(text, "Machine %s cannot be used: MAX_STARTERS = %d, %d is in use, %d is reserved\n", mname,
               m->machine_max_starters, m->tasks_running.getReal(), m->tasks_running.getVirtual());
        return -1;
    }
    slots = std::min(slots, m->machine_max_starters - m->tasks_running.getVirtual());

    if (CvCluster *cl = CvConfigTree::cluster()) {
        CvCluster::initializeResourceReqState(node, 0);
        m->initResolveResources();
        const int n = std::min(cl->resolveHowManyResources(node, 0, nullptr, 0, 0),
                               cl->resolveHowManyResourcesAllMpls(node, 0, m));
        if (n <= 0) {
            dprintfx(D_NEGOTIATE,
                     "CONS: Consumable resource check failed in machine %s for step %s : "
                     "Scheduler::get_free_machine_slots().\n",
                     mname, sid);
            refuse(text, "Machine %s does not have enough consumable resources.\n", mname);
            return -1;
        }
        slots = std::min(slots, n);
    }

    int rset_slots = INT_MAX;
    if (!no_affinity(step)) {
        const int result = check_rset_usage(node, alloc, 0, rset_slots);
        if (rset_slots <= 0) affinity_refuses(step, mname, ".");
        slots = std::min(slots, rset_slots);
        if (result != 0) return result;
    }

    if (step->adapterReqs().count() > 0) {
        const int u =
            alloc->adapter_usages.empty() ? check_adapter_usage(step, node, alloc, 0, 2) : rset_slots;
        if (u <= 0) {
            dprintfx(D_NEGOTIATE, "Adapter check fails in machine %s for step %s\n", mname, sid);
            refuse(text, "Machine %s cannot be used: adapter requirement cannot be met.\n", mname);
            return 1;
        }
        slots = std::min(slots, u);
    }
    return 0;
}
