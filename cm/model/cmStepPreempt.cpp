// Step preemption: the class rules between two steps, the preemption order
// and its queue moves, the resumption of a user-preempted step, the release
// and the log of a preempted step's resources, and the preemption history.
//
// Callers hold the "Update Queues lock" around the queue moves; machines are
// changed only under their own machine_lock, one at a time.
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <utility>

#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/StartClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "cm/tx/ScheddOrders.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Resource.h"
#include "cvapi/process/MachineQueue.h"

cmStep::PreemptOrderFactory cmStep::preempt_order_factory = nullptr;

namespace {

bool under_backfill() {
    return cm::thecm != nullptr && cm::thecm->scheduler() != nullptr &&
           cm::thecm->scheduler()->kind() == Scheduler::BACKFILL;
}

bool is_coscheduled(cmStep *step) { return (step->stepVars()->_flags & StepVars::SV_COSCHEDULE) != 0; }

uint64_t sat_mul(uint64_t a, uint64_t b) { return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b; }

// The task that stands for the step's tasks in the release log: any task
// that is not the master task for a parallel job, else the master task
// (the first task when none is marked master).
Task *representative_task(cmStep *step) {
    Task *first = nullptr;
    UiLink<Node> *nc = nullptr;
    for (Node *n = step->getFirstNode(nc); n != nullptr; n = step->getNextNode(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->getFirstTask(tc); t != nullptr; t = n->getNextTask(tc)) {
            if (first == nullptr) first = t;
            const bool master = t->task_type() == Task::TASK_MASTER;
            if (step->jobType() == cmStep::JOB_TYPE_PARALLEL ? !master : master) return t;
        }
    }
    return step->jobType() == cmStep::JOB_TYPE_PARALLEL ? nullptr : first;
}

// "%m/%d %02H:%02M:%02S" of a time, "N/A" when negative.
string history_time(int64_t t) {
    if (t < 0) return string("N/A");
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    localtime_r(&tt, &tmv);
    char buf[64];
    // The field widths of the history form, spelled out (strftime pads %H
    // %M %S to two digits already).
    const size_t n = strftime(buf, sizeof buf, "%m/%d %H:%M:%S", &tmv);
    buf[n < sizeof buf ? n : sizeof buf - 1] = '\0';
    return string(buf);
}

void raise_by_rank(int &kind, int &method, int new_kind, int new_method) {
    if (cmStep::preemptKindRank(new_kind) > cmStep::preemptKindRank(kind)) kind = new_kind;
    if (cmStep::preemptMethodRank(new_method) > cmStep::preemptMethodRank(method)) method = new_method;
}

// isPreemptable scan: sets *found when a class other than `target`'s own
// has a rule naming target or "allclasses". Rule names are compared with
// regard to case, as the rule tables are built: "AllClasses" names a class.
void names_class(ClassRec *rec, void *target, void *found) {
    ClassRec *own = static_cast<ClassRec *>(target);
    if (rec == nullptr || rec == own || rec->preempt_class == nullptr) return;
    PreemptClassRec *t = rec->preempt_class;
    for (int i = 0; i < t->count(); ++i) {
        const string *nm = t->name(i);
        if (t->classRec(i) == own || (nm != nullptr && strcmpx(nm->chars(), "allclasses") == 0)) {
            *static_cast<bool *>(found) = true;
            return;
        }
    }
}

}  // namespace

int cmStep::preemptKindRank(int kind) { return kind == 0 ? 1 : 0; }

int cmStep::preemptMethodRank(int method) {
    static const int ranks[] = {0, 3, 4, 2, 1};
    return method >= 0 && method <= 4 ? ranks[method] : 0;
}

int cmStep::getPreemptRuleForSingleStep(cmStep *other, int &kind, int &method) {
    if (other == nullptr || _class_rec == other->_class_rec || _class_rec == nullptr) return 0;
    PreemptClassRec *table = _class_rec->preempt_class;
    if (table == nullptr) return 0;
    for (int i = 0; i < table->count(); ++i) {
        const string *nm = table->name(i);
        if ((other->_class_rec != nullptr && table->classRec(i) == other->_class_rec) ||
            (nm != nullptr && strcmpx(nm->chars(), "allclasses") == 0)) {
            kind = table->ruleKind(i);
            method = table->method(i);
            return 1;
        }
    }
    return 0;
}

int cmStep::getPreemptRuleForStep(cmStep *other, int &kind, int &method) {
    kind = 1;
    method = 0;
    if (other == nullptr) return 0;

    // The preempting set: this step, or its job's coschedule set.
    std::vector<cmStep *> mine;
    if (is_coscheduled(this) && _cm_job != nullptr) {
        UiLink<Step> *c = nullptr;
        for (JobStep *s = _cm_job->getFirstCoscheduleStep(c); s != nullptr;
             s = _cm_job->getNextCoscheduleStep(c))
            mine.push_back(static_cast<cmStep *>(s));
        if (mine.empty()) return 1;
    } else {
        mine.push_back(this);
    }
    std::vector<cmStep *> theirs;
    if (is_coscheduled(other) && other->_cm_job != nullptr) {
        UiLink<Step> *c = nullptr;
        for (JobStep *s = other->_cm_job->getFirstCoscheduleStep(c); s != nullptr;
             s = other->_cm_job->getNextCoscheduleStep(c))
            theirs.push_back(static_cast<cmStep *>(s));
    }

    for (cmStep *x : mine) {
        int k = 1, m = 0;
        int r = x->getPreemptRuleForSingleStep(other, k, m);
        if (r != 1) return r;
        for (cmStep *s : theirs) {
            r = x->getPreemptRuleForSingleStep(s, k, m);
            if (r != 1) return r;
            raise_by_rank(kind, method, k, m);
        }
        raise_by_rank(kind, method, k, m);
    }
    return 1;
}

int cmStep::getPreemptRuleForStep(cmStep *other, int &kind) {
    int method = 0;
    return getPreemptRuleForStep(other, kind, method);
}

int cmStep::canPreempt() {
    if (!is_coscheduled(this))
        return _class_rec != nullptr && _class_rec->preempt_class != nullptr &&
               _class_rec->preempt_class->count() > 0;
    if (_cm_job == nullptr) return 1;
    UiLink<Step> *c = nullptr;
    for (JobStep *s = _cm_job->getFirstCoscheduleStep(c); s != nullptr;
         s = _cm_job->getNextCoscheduleStep(c)) {
        ClassRec *cls = static_cast<cmStep *>(s)->_class_rec;
        if (cls == nullptr || cls->preempt_class == nullptr || cls->preempt_class->count() == 0) return 0;
    }
    return 1;
}

bool cmStep::isPreemptable() {
    if (_class_rec == nullptr || cm::thecm == nullptr) return false;
    bool found = false;
    cm *p = cm::thecm;
    CV_READ_LOCK(p->classpath.lock(), "classpath");
    p->classpath.do_scan(names_class, _class_rec, &found);
    CV_UNLOCK(p->classpath.lock(), "classpath");
    return found;
}

void cmStep::preempt() {
    cmMachine *schedd = scheddMachine();
    if (schedd != nullptr) {
        if (preempt_order_factory == nullptr) {
            dprintfx(D_ALWAYS, "Cannot send %s data to schedd on %s\n", "PreemptJob", schedd->name().chars());
        } else {
            OutboundTransAction *order = preempt_order_factory(this, run()._preempt_reason);
            if (order != nullptr) cm_queue_order(schedd, order, 1);
        }
    }
    if (cm::thecm != nullptr) cm::thecm->cycle_requested = 1;
    // A step whose use is given back already gives nothing back again; it
    // is counted in again when it resumes (cm::enqueue_step_running).
    if (!under_backfill()) preempt_used_resources();
    runPart()._preempt_count += 1;
    runPart()._preemption_time = time(nullptr);
    _mpl_id = -1;
}

void cmStep::preempt_nohold() {
    preempt();
    const int remembered = _state;
    cm *p = cm::thecm;
    if (p != nullptr) p->dequeue_step(this);
    if (_state != PREEMPT_PENDING) changeState(PREEMPT_PENDING);
    if (p != nullptr) p->enqueue_step(this);
    _last_enqueued_state = remembered;
}

void cmStep::preempt_hold() {
    // Holding is the preempt command's own work; the move is the same.
    preempt_nohold();
}

void cmStep::preempt_unhold() {
    cm *p = cm::thecm;
    if (p == nullptr || !p->dequeue_userpreempted(this)) {
        dprintfx(D_ALWAYS, "step %s not found in user preempted queue\n", id().chars());
        return;
    }
    RunPart &r = runPart();
    r._preempted_by = "user";
    r._preempt_time = time(nullptr);
    r._resume_time = -1;
    r._preempt_former_state = 1;
    r._preempt_log_kind = 1;
    generatePreemptionLog();
    r._preempt_reason = "user-initiated-unpreempted";
    p->enqueue_step_system_preempted(this);
    p->cycle_requested = 1;
}

void cmStep::preempt_used_resources() {
    // Given back once: a step preempted again before it was counted in again
    // (increment_count) holds nothing of what a preemption gives back.
    if (_resources_preempted != 0) return;
    // Outside BACKFILL the machines' totals go back only when the step's
    // totals are counted (a step counted in while preempted has none).
    const bool take_totals = under_backfill() || testCmFlag(CM_CONSUMES_REAL_RESOURCES);
    const std::vector<Placement> where = placements();
    // The preemptable resources the step holds: the cluster's here, each
    // machine's below under the machine's lock (what
    // CvCluster::releaseResources(step, KIND_PREEMPTABLE) gives back).
    if (CvCluster *cl = CvConfigTree::cluster())
        cv_release_resources(cl->resources(), id(), CvResource::KIND_PREEMPTABLE);
    dprintfx(D_NEGOTIATE, "CONS %s: Release preemptable resources on %s\n", __PRETTY_FUNCTION__,
             id().chars());
    const bool keep_windows = cv_preemption_keeps_windows(cmStep::adapterMode());
    bool kept_a_window = false;
    int total_tasks = 0;
    // Whether the machine's unaccounted list held the step when its first
    // usage of the machine came up (see decrement_count).
    std::map<cmMachine *, bool> unaccounted;
    for (const Placement &p : where) {
        cmMachine *m = p.machine;
        CM_MACHINE_LOCK(m);
        auto listed = unaccounted.find(m);
        if (listed == unaccounted.end()) listed = unaccounted.emplace(m, onUnaccountedList(m)).first;
        cv_release_resources(m->resources(), id(), CvResource::KIND_PREEMPTABLE);
        const int tasks = p.tasks;
        total_tasks = tasks > INT32_MAX - total_tasks ? INT32_MAX : total_tasks + tasks;
        int rc_count = 0;
        if (_class_rec != nullptr) {
            RunClassRec *rc = m->get_runclass(_class_rec);
            if (rc != nullptr) {
                if (take_totals) {
                    rc->count.decreaseReal(tasks);
                    rc->preempted += tasks;
                }
                rc_count = rc->count.getReal();
            }
        }
        if (take_totals) {
            // The total the step was counted in (see increment_count).
            if (countsAsDataStaging())
                m->dstg_tasks_running.decreaseReal(tasks);
            else
                m->tasks_running.decreaseReal(tasks);
            if (_exclusive_use_kind == 3 || _exclusive_use_kind == 4) m->exclusive_use.setReal(0);
            m->steps_running.decreaseReal(1);
        }
        dprintfx(
            D_NEGOTIATE,
            "%s: after decrement on machine %s: tasks_running=%d steps_running=%d runclass_rec->count=%d\n",
            __PRETTY_FUNCTION__, m->name().chars(), m->tasks_running.getReal(), m->steps_running.getReal(),
            rc_count);
        for (NodeMachineUsage::AdapterEntry &e : p.usage->adapters()) {
            if (e.adapter == nullptr || e.usage == nullptr) continue;
            if (!keep_windows) {
                e.adapter->releaseWindow(*e.usage, _mpl_id);
                // The window was taken at the usage's own level; a step
                // without an MPL id of its own still gives it back.
                if (_mpl_id != e.usage->_mpl) e.adapter->releaseWindow(*e.usage, e.usage->_mpl);
            } else if (e.usage->_window_id >= 0) {
                kept_a_window = true;
            }
            e.adapter->releaseUsage(*e.usage, 1);
        }
        // A step recovered after a restart leaves the unaccounted list (its
        // processors were never taken); otherwise they are given back.
        releaseProcessors(m, p.usage, listed->second, true);
        leaveMachine(m);
        CM_MACHINE_UNLOCK(m);
    }
    _cpus_counted = 0;

    if (under_backfill()) {
        cmMachine *schedd = scheddMachine();
        if (schedd != nullptr) schedd->steps_scheduled.decreaseReal(1);
        if (_user_rec != nullptr) {
            _user_rec->steps_running.decreaseReal(1);
            _user_rec->cur_total_tasks.decreaseReal(total_tasks);
        }
        if (_group_rec != nullptr) {
            _group_rec->steps_running.decreaseReal(1);
            _group_rec->cur_total_tasks.decreaseReal(total_tasks);
        }
        if (_uclass_rec != nullptr) {
            _uclass_rec->steps_running.decreaseReal(1);
            _uclass_rec->cur_total_tasks.decreaseReal(total_tasks);
        }
        if (_class_rec != nullptr) {
            _class_rec->steps_running.decreaseReal(1);
            _class_rec->cur_total_tasks.decreaseReal(total_tasks);
        }
    }
    _resources_preempted = 1;
    if (!keep_windows) {
        runPart()._keeps_adapter_windows = 0;
        // The windows went back: a resume charges the adapters again.
        _adapters_held = 0;
    } else if (kept_a_window) {
        runPart()._keeps_adapter_windows = 1;
    }
}

void cmStep::log_preempted_resources() {
    const char *sid = id().chars();
    const bool keep_windows = cv_preemption_keeps_windows(cmStep::adapterMode());
    int64_t total = 0;
    std::map<cmMachine *, int64_t> machine_tasks;
    std::map<std::pair<cmMachine *, CvAdapter *>, int> used;
    for (const Placement &p : placements()) {
        total += p.tasks;
        machine_tasks[p.machine] += p.tasks;
        if (!keep_windows)
            for (NodeMachineUsage::AdapterEntry &e : p.usage->adapters())
                if (e.adapter != nullptr) used[std::make_pair(p.machine, e.adapter)] += 1;
    }
    auto as_int = [](int64_t v) { return v > INT32_MAX ? INT32_MAX : static_cast<int>(v); };
    const int total_tasks = as_int(total);

    cmMachine *schedd = scheddMachine();
    dprintfx(D_NEGOTIATE, "PMPT LOG: %s RELEASE %d step(s) scheduled in schedd machine %s\n", sid, 1,
             schedd != nullptr ? schedd->name().chars() : "");
    dprintfx(D_NEGOTIATE, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in user record (%s)\n",
             sid, 1, total_tasks, _user_rec != nullptr ? _user_rec->name() : "");
    dprintfx(D_NEGOTIATE, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in group record (%s)\n",
             sid, 1, total_tasks, _group_rec != nullptr ? _group_rec->name() : "");
    dprintfx(D_NEGOTIATE,
             "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in user class record (%s, %s)\n", sid,
             1, total_tasks, _user_rec != nullptr ? _user_rec->name() : "",
             _class_rec != nullptr ? _class_rec->name() : "");
    dprintfx(D_NEGOTIATE, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in class record (%s)\n",
             sid, 1, total_tasks, _class_rec != nullptr ? _class_rec->name() : "");
    if (Task *task = representative_task(this)) {
        std::string text;
        UiLink<CvResourceReq> *rc = nullptr;
        for (CvResourceReq *r = task->resourceReqs().next(rc); r != nullptr;
             r = task->resourceReqs().next(rc)) {
            text += r->name().chars();
            text += "(";
            text += std::to_string(sat_mul(static_cast<uint64_t>(total), r->amount()));
            text += ")";
            text += " ";
        }
        dprintfx(D_NEGOTIATE, "PMPT LOG: %s PREEMPTED, consumable resources released\n", sid);
        dprintfx(D_NEGOTIATE, "PMPT LOG: %s RELEASE %s\n", sid, text.c_str());
    }
    UiLink<cmMachine> *c = nullptr;
    for (cmMachine *m = getFirstMachine(c); m != nullptr; m = getNextMachine(c)) {
        dprintfx(D_NEGOTIATE, "PMPT LOG: %s RELEASE resources in MACHINE %s\n", sid, m->name().chars());
        auto mt = machine_tasks.find(m);
        dprintfx(D_NEGOTIATE, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in MACHINE %s\n", sid,
                 1, mt != machine_tasks.end() ? as_int(mt->second) : 0, m->name().chars());
        UiLink<CvAdapter> *ac = nullptr;
        for (CvAdapter *a = m->adapters().next(ac); a != nullptr; a = m->adapters().next(ac)) {
            auto u = used.find(std::make_pair(m, a));
            dprintfx(D_NEGOTIATE, "PMPT LOG: %s RELEASE %d used count(s) of ADAPTER %s in MACHINE %s\n", sid,
                     u != used.end() ? u->second : 0, a->adapterName().chars(), m->name().chars());
        }
    }
}

long cmStep::generatePreemptionLog() {
    const char *kind = run()._preempt_log_kind == 0 ? "P" : (run()._preempt_log_kind == 1 ? "R" : "N/A");
    const char *former = "N/A";
    switch (run()._preempt_former_state) {
        case 0:
            former = "RN";
            break;
        case 1:
            former = "PM";
            break;
        case 2:
            former = "ST";
            break;
        case 3:
            former = "TD";
            break;
        default:
            break;
    }
    string entry;
    entry += kind;
    entry += "#";
    entry += history_time(run()._preempt_time);
    entry += "#";
    entry += run()._preempted_by;
    entry += "#";
    entry += history_time(run()._resume_time);
    entry += "#";
    entry += former;
    entry += "#";

    if (run()._preempt_log_kind == 1 && !_preempt_history.empty()) {
        // The last line: the text behind the second-to-last newline.
        const char *h = _preempt_history.chars();
        int end = _preempt_history.length();
        if (end > 0 && h[end - 1] == '\n') --end;
        int start = end;
        while (start > 0 && h[start - 1] != '\n') --start;
        string last = _preempt_history.substr(start, end - start);
        const int hash = last.find('#');
        if (hash >= 0 && last.substr(0, hash) == "R") {
            if (start == 0) {
                // The history is that one line: nothing precedes it.
                _preempt_history.clear();
            } else {
                _preempt_history.text().strtrunc('\n');
                _preempt_history.text().strtrunc('\n');
                _preempt_history += "\n";
            }
        }
    }
    _preempt_history += entry;
    _preempt_history += "\n";
    return _preempt_history.length();
}
