// Step preemption: the class rules between two steps, the preemption order
// and its queue moves, the resumption of a user-preempted step, the release
// and the log of a preempted step's resources, and the preemption history.
//
// Callers hold the "Update Queues lock" around the queue moves; machines are
// changed only under their own machine_lock, one at a time.
#include <ctime>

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
#include "cvapi/base/dprintf.h"
#include "cvapi/process/MachineQueue.h"

cmStep::PreemptOrderFactory cmStep::preempt_order_factory = nullptr;

namespace {

bool under_backfill()
{
    return cm::thecm != nullptr && cm::thecm->scheduler() != nullptr &&
           cm::thecm->scheduler()->kind() == Scheduler::BACKFILL;
}

bool is_coscheduled(cmStep *step)
{
    return (step->stepVars()->_flags & StepVars::SV_COSCHEDULE) != 0;
}

// Tasks one instance of a node starts: its tasks that are not the master.
int initiators(Node *node)
{
    int n = 0;
    UiLink<Task> *c = nullptr;
    for (Task *t = node->getFirstTask(c); t != nullptr; t = node->getNextTask(c))
        if (t->task_type() != Task::TASK_MASTER)
            n += t->num_tasks();
    return n;
}

// Tasks of the step on one of its machines: one instance of each node.
int tasks_per_machine(cmStep *step)
{
    int n = 0;
    UiLink<Node> *c = nullptr;
    for (Node *node = step->getFirstNode(c); node != nullptr; node = step->getNextNode(c))
        n += initiators(node);
    return n > 0 ? n : 1;
}

// "%m/%d %02H:%02M:%02S" of a time, "N/A" when negative.
string history_time(int64_t t)
{
    if (t < 0)
        return string("N/A");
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

void raise_by_rank(int &kind, int &method, int new_kind, int new_method)
{
    if (cmStep::preemptKindRank(new_kind) > cmStep::preemptKindRank(kind))
        kind = new_kind;
    if (cmStep::preemptMethodRank(new_method) > cmStep::preemptMethodRank(method))
        method = new_method;
}

// isPreemptable scan: sets *found when a class other than `target`'s own
// has a rule naming target or "allclasses".
void names_class(ClassRec *rec, void *target, void *found)
{
    ClassRec *own = static_cast<ClassRec *>(target);
    if (rec == nullptr || rec == own || rec->preempt_class == nullptr)
        return;
    PreemptClassRec *t = rec->preempt_class;
    for (int i = 0; i < t->count(); ++i) {
        const string *nm = t->name(i);
        if (t->classRec(i) == own || (nm != nullptr && nm->icmp("allclasses") == 0)) {
            *static_cast<bool *>(found) = true;
            return;
        }
    }
}

}  // namespace

int cmStep::preemptKindRank(int kind)
{
    return kind == 0 ? 1 : 0;
}

int cmStep::preemptMethodRank(int method)
{
    static const int ranks[] = {0, 3, 4, 2, 1};
    return method >= 0 && method <= 4 ? ranks[method] : 0;
}

int cmStep::getPreemptRuleForSingleStep(cmStep *other, int &kind, int &method)
{
    if (other == nullptr || _class_rec == other->_class_rec || _class_rec == nullptr)
        return 0;
    PreemptClassRec *table = _class_rec->preempt_class;
    if (table == nullptr)
        return 0;
    for (int i = 0; i < table->count(); ++i) {
        const string *nm = table->name(i);
        if ((other->_class_rec != nullptr && table->classRec(i) == other->_class_rec) ||
            (nm != nullptr && nm->icmp("allclasses") == 0)) {
            kind = table->ruleKind(i);
            method = table->method(i);
            return 1;
        }
    }
    return 0;
}

int cmStep::getPreemptRuleForStep(cmStep *other, int &kind, int &method)
{
    kind = 1;
    method = 0;
    if (other == nullptr)
        return 0;

    // The preempting set: this step, or its job's coschedule set.
    std::vector<cmStep *> mine;
    if (is_coscheduled(this) && _cm_job != nullptr) {
        UiLink<Step> *c = nullptr;
        for (JobStep *s = _cm_job->getFirstCoscheduleStep(c); s != nullptr; s = _cm_job->getNextCoscheduleStep(c))
            mine.push_back(static_cast<cmStep *>(s));
        if (mine.empty())
            return 1;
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
        if (r != 1)
            return r;
        for (cmStep *s : theirs) {
            r = x->getPreemptRuleForSingleStep(s, k, m);
            if (r != 1)
                return r;
            raise_by_rank(kind, method, k, m);
        }
        raise_by_rank(kind, method, k, m);
    }
    return 1;
}

int cmStep::getPreemptRuleForStep(cmStep *other, int &kind)
{
    int method = 0;
    return getPreemptRuleForStep(other, kind, method);
}

int cmStep::canPreempt()
{
    if (!is_coscheduled(this))
        return _class_rec != nullptr && _class_rec->preempt_class != nullptr && _class_rec->preempt_class->count() > 0;
    if (_cm_job == nullptr)
        return 1;
    UiLink<Step> *c = nullptr;
    for (JobStep *s = _cm_job->getFirstCoscheduleStep(c); s != nullptr; s = _cm_job->getNextCoscheduleStep(c)) {
        ClassRec *cls = static_cast<cmStep *>(s)->_class_rec;
        if (cls == nullptr || cls->preempt_class == nullptr || cls->preempt_class->count() == 0)
            return 0;
    }
    return 1;
}

bool cmStep::isPreemptable()
{
    if (_class_rec == nullptr || cm::thecm == nullptr)
        return false;
    bool found = false;
    cm *p = cm::thecm;
    CV_READ_LOCK(p->classpath.lock(), "classpath");
    p->classpath.do_scan(names_class, _class_rec, &found);
    CV_UNLOCK(p->classpath.lock(), "classpath");
    return found;
}

void cmStep::preempt()
{
    cmMachine *schedd = scheddMachine();
    if (schedd != nullptr) {
        if (preempt_order_factory == nullptr) {
            dprintfx(D_ALWAYS, "Cannot send %s data to schedd on %s\n", "PreemptJob", schedd->name().chars());
        } else {
            OutboundTransAction *order = preempt_order_factory(this, _preempt_reason);
            if (order != nullptr)
                schedd->queueSchedd(order);
        }
    }
    if (cm::thecm != nullptr)
        cm::thecm->cycle_requested = 1;
    if (!under_backfill())
        preempt_used_resources();
    _preempt_count += 1;
    _preemption_time = time(nullptr);
    _mpl_id = -1;
}

void cmStep::preempt_nohold()
{
    preempt();
    const int remembered = _state;
    cm *p = cm::thecm;
    if (p != nullptr)
        p->dequeue_step(this);
    if (_state != PREEMPT_PENDING)
        changeState(PREEMPT_PENDING);
    if (p != nullptr)
        p->enqueue_step(this);
    _last_enqueued_state = remembered;
}

void cmStep::preempt_hold()
{
    // Holding is the preempt command's own work; the move is the same.
    preempt_nohold();
}

void cmStep::preempt_unhold()
{
    cm *p = cm::thecm;
    if (p == nullptr || !p->dequeue_userpreempted(this)) {
        dprintfx(D_ALWAYS, "step %s not found in user preempted queue\n", id().chars());
        return;
    }
    _preempted_by = "user";
    _preempt_time = time(nullptr);
    _resume_time = -1;
    _preempt_former_state = 1;
    _preempt_log_kind = 1;
    generatePreemptionLog();
    _preempt_reason = "user-initiated-unpreempted";
    p->enqueue_step_system_preempted(this);
    p->cycle_requested = 1;
}

void cmStep::preempt_used_resources()
{
    dprintfx(D_NEGOTIATE, "CONS %s: Release preemptable resources on %s\n", __PRETTY_FUNCTION__, id().chars());
    const int per_machine = tasks_per_machine(this);
    int total_tasks = 0;
    for (int i = 0; run_mach != nullptr && i < _machine_count; ++i) {
        cmMachine *m = run_mach[i];
        if (m == nullptr)
            continue;
        CM_MACHINE_LOCK(m);
        const int tasks = per_machine;
        total_tasks += tasks;
        int rc_count = 0;
        if (_class_rec != nullptr) {
            RunClassRec *rc = m->get_runclass(_class_rec);
            if (rc != nullptr) {
                rc->count.decreaseReal(tasks);
                rc->preempted += tasks;
                rc_count = rc->count.getReal();
            }
        }
        m->tasks_running.decreaseReal(tasks);
        if (_exclusive_use_kind == 3 || _exclusive_use_kind == 4)
            m->exclusive_use.setReal(0);
        m->steps_running.decreaseReal(1);
        dprintfx(D_NEGOTIATE, "%s: after decrement on machine %s: tasks_running=%d steps_running=%d runclass_rec->count=%d\n",
                 __PRETTY_FUNCTION__, m->name().chars(), m->tasks_running.getReal(), m->steps_running.getReal(), rc_count);
        // A step recovered after a restart leaves the unaccounted list.
        UiList<Step> &unaccounted = m->unaccounted_recovery_steps_list;
        for (UiLink<Step> *c = unaccounted.first(); c != nullptr; c = c->next) {
            if (c->element == this) {
                dprintfx(D_FULLDEBUG, "Removing step %s to unaccounted_recovery_steps_list.\n", id().chars());
                unaccounted.delete_elem(this);
                rel_ref(__PRETTY_FUNCTION__);
                break;
            }
        }
        m->machine_steps.remove(this);
        CM_MACHINE_UNLOCK(m);
    }

    if (under_backfill()) {
        cmMachine *schedd = scheddMachine();
        if (schedd != nullptr)
            schedd->steps_scheduled.decreaseReal(1);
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
    _keeps_adapter_windows = 0;
}

void cmStep::log_preempted_resources()
{
    const char *sid = id().chars();
    const int per_machine = tasks_per_machine(this);
    const int total = per_machine * (run_mach != nullptr ? _machine_count : 0);
    cmMachine *schedd = scheddMachine();
    dprintfx(D_NEGOTIATE, "PMPT LOG: %s RELEASE %d step(s) scheduled in schedd machine %s\n", sid, 1,
             schedd != nullptr ? schedd->name().chars() : "");
    dprintfx(D_NEGOTIATE, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in user record (%s)\n", sid, 1,
             total, _user_rec != nullptr ? _user_rec->name() : "");
    dprintfx(D_NEGOTIATE, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in group record (%s)\n", sid, 1,
             total, _group_rec != nullptr ? _group_rec->name() : "");
    dprintfx(D_NEGOTIATE, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in user class record (%s, %s)\n",
             sid, 1, total, _user_rec != nullptr ? _user_rec->name() : "",
             _class_rec != nullptr ? _class_rec->name() : "");
    dprintfx(D_NEGOTIATE, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in class record (%s)\n", sid, 1,
             total, _class_rec != nullptr ? _class_rec->name() : "");
    if (nodeCount() > 0) {
        dprintfx(D_NEGOTIATE, "PMPT LOG: %s PREEMPTED, consumable resources released\n", sid);
        dprintfx(D_NEGOTIATE, "PMPT LOG: %s RELEASE %s\n", sid, "");
    }
    UiLink<cmMachine> *c = nullptr;
    for (cmMachine *m = getFirstMachine(c); m != nullptr; m = getNextMachine(c)) {
        dprintfx(D_NEGOTIATE, "PMPT LOG: %s RELEASE resources in MACHINE %s\n", sid, m->name().chars());
        dprintfx(D_NEGOTIATE, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in MACHINE %s\n", sid, 1,
                 per_machine, m->name().chars());
    }
}

long cmStep::generatePreemptionLog()
{
    const char *kind = _preempt_log_kind == 0 ? "P" : (_preempt_log_kind == 1 ? "R" : "N/A");
    const char *former = "N/A";
    switch (_preempt_former_state) {
    case 0: former = "RN"; break;
    case 1: former = "PM"; break;
    case 2: former = "ST"; break;
    case 3: former = "TD"; break;
    default: break;
    }
    string entry;
    entry += kind;
    entry += "#";
    entry += history_time(_preempt_time);
    entry += "#";
    entry += _preempted_by;
    entry += "#";
    entry += history_time(_resume_time);
    entry += "#";
    entry += former;
    entry += "#";

    if (_preempt_log_kind == 1 && !_preempt_history.empty()) {
        // The last line: the text behind the second-to-last newline.
        const char *h = _preempt_history.chars();
        int end = _preempt_history.length();
        if (end > 0 && h[end - 1] == '\n')
            --end;
        int start = end;
        while (start > 0 && h[start - 1] != '\n')
            --start;
        string last = _preempt_history.substr(start, end - start);
        const int hash = last.find('#');
        if (hash >= 0 && last.substr(0, hash) == "R") {
            if (start == 0) {
                // The history is that one line: nothing precedes it.
                _preempt_history.clear();
            } else {
                _preempt_history.strtrunc('\n');
                _preempt_history.strtrunc('\n');
                _preempt_history += "\n";
            }
        }
    }
    _preempt_history += entry;
    _preempt_history += "\n";
    return _preempt_history.length();
}
