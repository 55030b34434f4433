// User, group and class limits on queued steps: which steps enter the
// system queues (cm::add_to_user), their release when room opens up
// (cm::unqueue_step, cm::addmax_step), rescans when a running limit is no
// longer reached (cm::check_maxrunning) and the ordering keys of a user's
// own steps (cm::swap_key). A step's dependency is evaluated in
// Dependency.cpp.
//
// A step counts as queued (steps_queued of its user, group and user-class
// record) from add_to_user until unqueue_step; it then carries QUEUED_STEP
// and sits in its user-class and group-class queued queues. A step whose
// dependency cannot be decided yet counts as queued and dependent but stays
// in the not-queued queues without QUEUED_STEP. Every other step is in the
// not-queued queues.
//
// Callers hold the "Update Queues lock" and the step's write lock (addmax_step
// takes it itself). Other steps are write-locked one at a time while they
// are moved.
#include <ctime>
#include <new>

#include "cm/core/QueueOrder.h"
#include "cm/core/Queues.h"
#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/Expr.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmJob.h"

using namespace cm_queues;

namespace {

// ---- limit tests ------------------------------------------------------------

bool idle_or_preempted(int state) {
    return state == Step::IDLE || state == Step::PREEMPTED || state == Step::PREEMPT_PENDING;
}

bool not_queued_state(const cmStep *step) {
    switch (step->state()) {
        case Step::HOLD:
        case Step::DEFERRED:
        case Step::REMOVE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::NOTRUN:
        case Step::NOTQUEUED:
            return true;
        case Step::IDLE:
            return step->testFlag(cmStep::SF_SCHEDD_DOWN);
        default:
            return false;
    }
}

// SYSPRIO of a step whose queue date becomes `when` (a release): the
// queue and priority dates, the QDate input, then the calculated and
// effective priorities.
void requeue_sysprio(cmStep *step, int when) {
    step->_queue_date = when;
    step->_priority_date = when;
    const time_t start = cm::thecm != nullptr ? cm::thecm->startTime() : 0;
    step->_qdate = static_cast<int>(when - start);
    CvCluster *cluster = CvConfigTree::cluster();
    EXPR *expr = cluster != nullptr ? cluster->sysprio() : nullptr;
    int prio = 0;
    if (evaluate_int(expr, &prio, step, nullptr, nullptr) < 0) {
        dprintfx(D_ALWAYS, "Cannot evaluate \"SYSPRIO\" for step %s\n", step->id().chars());
        prio = 0;
    } else {
        dprintfx(D_FULLDEBUG, "SYSPRIO for step %s is %d\n", step->id().chars(), prio);
    }
    step->_calculated_sysprio = prio;
    if (prio != step->_sysprio) {
        step->_prev_sysprio = step->_sysprio;
        step->_sysprio = prio;
    }
}

void show_step_queues(cm *p, cmStep *step, const char *heading) {
    if (!dprintf_flag_is_set(D_QUEUE)) return;
    dprintfx(D_QUEUE, "\n");
    dprintfx(D_QUEUE, "%s", heading);
    p->show_queues(step);
    dprintfx(D_QUEUE, "\n");
}

// Puts a step whose keys changed back into its group-class queued queue and
// its system queues, and unlocks it.
void put_back(cm *p, cmStep *s) {
    if (!s->_gclass_rec->queued_queue.insert(s))
        CM_QUEUE_FATAL("Step %s already in group class queue.", s->id().chars());
    if (idle_or_preempted(s->state())) p->enqueue_step(s);
    CV_STEP_UNLOCK(s);
}

// Takes a step out of its group-class queued queue and, when it waits in
// them, its system queues, so that its keys may change.
void take_out(cm *p, cmStep *s) {
    if (!s->_gclass_rec->queued_queue.remove(s))
        CM_QUEUE_FATAL("Step %s not in group class queue.", s->id().chars());
    if (idle_or_preempted(s->state())) p->dequeue_step(s);
}

// Within one user and class, a step of higher user priority never ranks
// below one of lower user priority on the system queues: the new step S
// trades ordering keys with the steps around it in its user-class queue.
void reposition(cm *p, cmStep *S) {
    StepQueue &uq = S->_uclass_rec->queued_queue;

    cmStep *P = uq.predecessor(S);
    dprintfx(D_FULLDEBUG, "New step id - %s, New StepCnt %d\n", S->id().chars(), S->_step_count);
    if (P != nullptr) {
        dprintfx(D_FULLDEBUG, "Previous step id - %s, Previous StepCnt %d\n", P->id().chars(),
                 P->_step_count);
        if (step_prio_compare(P, S) > 0) {
            dprintfx(D_FULLDEBUG, "Reposition previous steps on system queues\n");
            cmStep *L = S;
            while (P != nullptr && step_prio_compare(P, L) >= 1) {
                CV_STEP_WRITE_LOCK(P);
                take_out(p, P);
                cm::swap_key(L, P);
                if (L != S) put_back(p, L);
                L = P;
                P = uq.predecessor(L);
            }
            if (L != S) put_back(p, L);
        }
    }

    cmStep *N = uq.successor(S);
    if (N != nullptr) {
        dprintfx(D_FULLDEBUG, "Next step id - %s, Next StepCnt %d\n", N->id().chars(), N->_step_count);
        if (step_prio_compare(N, S) < 0) {
            dprintfx(D_FULLDEBUG, "Reposition following steps on system queues\n");
            cmStep *H = S;
            while (N != nullptr && step_prio_compare(N, H) < 0) {
                cmStep *current = N;
                if (N->state() == Step::IDLE) {
                    CV_STEP_WRITE_LOCK(N);
                    take_out(p, N);
                    cm::swap_key(H, N);
                    if (H != S) put_back(p, H);
                    H = N;
                }
                N = uq.successor(current);
            }
            if (H != S) put_back(p, H);
        }
    }
}

// The limit test of an IDLE step as it is added, reporting each limit that
// holds it back (the second round of add_to_user).
void hold_back(cmStep *step, int d) {
    const char *id = step->id().chars();
    UserRec *u = step->_user_rec;
    GroupRec *g = step->_group_rec;
    AuxClassRec *uc = step->_uclass_rec;
    if (u != nullptr && !u->test_maxqueued(d)) {
        dprintfx(D_QUEUE, "Step %s not queued; user %s at max queued.\n", id, u->name());
        step->setFlag(cmStep::SF_NOTQUEUED_USER);
        u->flags |= UserRec::USER_AT_MAX;
        dprintfx(D_FULLDEBUG, "User %s queued %d & running %d steps, maximum %d queued & %d idle.\n",
                 u->name(), u->steps_queued, u->running_steps, u->max_steps_queued, u->max_steps_idle);
        dprintfx(D_FULLDEBUG, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
                 u->sys_preempted_steps_queued, u->user_preempted_steps_queued);
    }
    if (g != nullptr && !g->test_maxqueued(d)) {
        dprintfx(D_QUEUE, "Step %s not queued; group %s at max queued.\n", id, g->name());
        step->setFlag(cmStep::SF_NOTQUEUED_GROUP);
        g->flags |= GroupRec::GROUP_AT_MAX;
        dprintfx(D_FULLDEBUG, "Group %s queued %d & running %d steps, maximum %d queued & %d idle.\n",
                 g->name(), g->steps_queued, g->running, g->maxqueued, g->maxidle);
        dprintfx(D_FULLDEBUG, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
                 g->sys_preempted_steps_queued, g->user_preempted_steps_queued);
    }
    if (uc != nullptr && !uc->test_maxqueued(d)) {
        dprintfx(D_QUEUE, "Step %s not queued; user %s at max queued for class %s.\n", id,
                 u != nullptr ? u->name() : "", uc->className());
        step->setFlag(cmStep::SF_NOTQUEUED_CLASS);
        uc->at_max = 1;
    }
}

void count_queued(cmStep *step, int d) {
    UserRec *u = step->_user_rec;
    GroupRec *g = step->_group_rec;
    step->clearFlag(cmStep::SF_NOTQUEUED_REASONS);
    u->steps_queued += 1;
    dprintfx(D_QUEUE, "user %s steps_queued incremented to %d.\n", u->name(), u->steps_queued);
    g->steps_queued += 1;
    dprintfx(D_QUEUE, "group %s steps_queued incremented to %d.\n", g->name(), g->steps_queued);
    step->_uclass_rec->incrementStepsQueued();
    if (d) {
        u->dependent_steps_queued += 1;
        dprintfx(D_QUEUE, "user %s dependent_steps_queued incremented to %d.\n", u->name(),
                 u->dependent_steps_queued);
        g->dependent_steps_queued += 1;
        dprintfx(D_QUEUE, "group %s dependent_steps_queued incremented to %d.\n", g->name(),
                 g->dependent_steps_queued);
        step->_uclass_rec->incrementDependentStepsQueued();
        step->setCmFlag(cmStep::CM_COUNTED_DEPENDENT);
    }
}

// The step's dependency is false: it will never run.
void mark_not_runnable(cmStep *step) {
    step->changeState(Step::NOTRUN);
    string attr;
    attr.sprintf("machine.%s", step->stepName().chars());
    set_job_attribute(step->cmjob(), attr.chars(), "");
    step->clearFlag(cmStep::SF_HAS_DEPENDENCY);

    const time_t now = time(nullptr);
    char when[64];
    if (ctime_r(&now, when) == nullptr) when[0] = '\0';
    string msg;
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER | D_NLS, 30, 19,
                 "%s: 2544-869 Step %s was marked \"not runnable\" at %s due to dependency.\n",
                 dprintf_command(), step->id().chars(), when);
    append_step_message(step, msg);
    send_job_not_run(step);
    dprintfx(D_FULLDEBUG, "Step %s not run; dependency FALSE\n", step->id().chars());
}

// Rescans the other IDLE steps of a record's queued queues.
void rescan_queued(AuxClassTree &tree, cmStep *except) {
    for (AuxClassRec *rec = tree.first(); rec != nullptr; rec = tree.next()) {
        StepQueue &q = rec->queued_queue;
        for (cmStep *s = q.first(); s != nullptr; s = q.next()) {
            if (s == except) continue;
            CV_STEP_WRITE_LOCK(s);
            if (s->state() == Step::IDLE) {
                dprintfx(D_NEGOTIATE, "Rescan needed for step %s\n", s->id().chars());
                mark_for_rescan(s);
            }
            CV_STEP_UNLOCK(s);
        }
    }
}

}  // namespace

// ---- records ------------------------------------------------------------------

UserRec *cm::do_get_user(char *name) {
    BT_Path::Path path(0, 5);
    if (void *e = userpath.locate_value(path, name)) return static_cast<UserRec *>(e);
    UserRec *rec = new (std::nothrow) UserRec(name);
    if (rec == nullptr) CM_QUEUE_FATAL("No storage for a user record.");
    userpath.insert_element(path, rec);
    return rec;
}

GroupRec *cm::do_get_group(char *name) {
    BT_Path::Path path(0, 5);
    if (void *e = grouppath.locate_value(path, name)) return static_cast<GroupRec *>(e);
    GroupRec *rec = new (std::nothrow) GroupRec(name);
    if (rec == nullptr) CM_QUEUE_FATAL("No storage for a group record.");
    grouppath.insert_element(path, rec);
    return rec;
}

// ---- admission ----------------------------------------------------------------

void cm::add_to_user(cmStep *step) {
    const char *id = step->id().chars();
    dprintfx(D_QUEUE, "add_to_user: %s (%s) queued: %d.\n", id, Step::stateName(step->state()),
             step->isQueued() ? 1 : 0);

    // 2. Consistency.
    UserRec *u = step->_user_rec;
    GroupRec *g = step->_group_rec;
    AuxClassRec *uc = step->_uclass_rec;
    AuxClassRec *gc = step->_gclass_rec;
    if (u == nullptr || g == nullptr || uc == nullptr || gc == nullptr)
        CM_QUEUE_FATAL("Step %s has no user, group or class record.", id);
    if (uc->queued_queue.find(step) != nullptr) CM_QUEUE_FATAL("Step %s already in user class queue.", id);
    if (uc->not_queued_queue.find(step) != nullptr)
        CM_QUEUE_FATAL("Step %s already in user class not queued queue.", id);
    if (gc->queued_queue.find(step) != nullptr) CM_QUEUE_FATAL("Step %s already in group class queue.", id);
    if (gc->not_queued_queue.find(step) != nullptr)
        CM_QUEUE_FATAL("Step %s already in group class not queued queue.", id);
    if (u->step_count == 0) CM_QUEUE_FATAL("User %s step count zero and step %s is queued.", u->name(), id);
    if (g->total_steps == 0) CM_QUEUE_FATAL("Group %s step count zero and step %s is queued.", g->name(), id);

    // 3. States that are never queued.
    if (not_queued_state(step)) {
        put_into_class_not_queued(step);
        if (step->isQueued()) unqueue_step(step);
        return;
    }

    // 4. Data staging.
    if (DstgSchedHelper::instance()->evaluateDstgDependency(step) == 0) return;

    // 5. Dependency.
    int d = 0;
    if (step->testFlag(cmStep::SF_HAS_DEPENDENCY)) {
        if (step->isQueued()) CM_QUEUE_FATAL("Unresolved dependent step %s was queued.", id);
        string why;
        const DependencyResult r =
            evaluate_dependency(step->stepVars()->_dependency.chars(), step->cmjob(), step, &why);
        if (r == DEPENDENCY_FALSE) {
            if (why.length() > 0)
                dprintfx(D_ALWAYS, "Step %s: %s; the dependency is FALSE.\n", id, why.chars());
            mark_not_runnable(step);
            put_into_class_not_queued(step);
            return;
        }
        if (r == DEPENDENCY_UNDECIDED) {
            dprintfx(D_FULLDEBUG, "Step %s not queued; dependency cannot yet be determined\n", id);
            d = 1;
        } else {
            step->clearFlag(cmStep::SF_HAS_DEPENDENCY);
            dprintfx(D_FULLDEBUG, "Step %s to be queued; dependency TRUE\n", id);
        }
    }

    // 6. Limits: only an IDLE step that is not queued yet is tested.
    if (!step->isQueued()) {
        if (step->state() == Step::IDLE) {
            const bool pass = u->test_maxqueued(d) && g->test_maxqueued(d) && uc->test_maxqueued(d);
            if (!pass) {
                hold_back(step, d);
                put_into_class_not_queued(step);
                return;
            }
        }

        // 7. Count as queued.
        count_queued(step, d);
        if (d) {
            put_into_class_not_queued(step);
            return;
        }
        step->setCmFlag(cmStep::QUEUED_STEP);
        if (step->_release_date > step->_queue_date) {
            // Held back and released meanwhile: it queues as of its release.
            requeue_sysprio(step, step->_release_date);
            show_step_queues(this, step, "Queues when setting sysprio in add_to_user:\n");
        }
    }

    // 8. The user-class queue, by user priority.
    if (!uc->queued_queue.insert(step)) CM_QUEUE_FATAL("Step %s already in user class queue.", id);
    reposition(this, step);

    // 9.
    if (!gc->queued_queue.insert(step)) CM_QUEUE_FATAL("Step %s already in group class queue.", id);
}

void cm::unqueue_step(cmStep *step) {
    UserRec *u = step->_user_rec;
    GroupRec *g = step->_group_rec;
    AuxClassRec *uc = step->_uclass_rec;
    step->clearCmFlag(cmStep::QUEUED_STEP);
    if (u != nullptr) {
        u->steps_queued -= 1;
        dprintfx(D_QUEUE, "user %s steps_queued decremented to %d.\n", u->name(), u->steps_queued);
    }
    if (g != nullptr) {
        g->steps_queued -= 1;
        dprintfx(D_QUEUE, "group %s steps_queued decremented to %d.\n", g->name(), g->steps_queued);
    }
    if (uc != nullptr) uc->decrementStepsQueued();

    // Room may have opened up: the release passes of the records at a limit.
    if (u != nullptr && (u->flags & UserRec::USER_AT_MAX)) u->check_maxqueued_user();
    if (g != nullptr && (g->flags & GroupRec::GROUP_AT_MAX)) g->check_maxqueued_group();
    if (uc != nullptr && uc->at_max) uc->check_maxqueued();
}

void cm::addmax_step(cmStep *step) {
    CV_STEP_WRITE_LOCK(step);
    const char *id = step->id().chars();
    if (dprintf_flag_is_set(D_QUEUE)) {
        dprintfx(D_QUEUE, "Adding maxqueued step %s to system queues\n", id);
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "Queues before adding maxqueued step\n");
        show_queues(step);
    }

    dequeue_step(step);
    if (step->state() != Step::IDLE) CM_QUEUE_FATAL("Step %s at max queued and not idle.", id);
    take_from_class_not_queued(step);
    step->clearFlag(cmStep::SF_NOTQUEUED_REASONS);

    // It queues as of now.
    requeue_sysprio(step, static_cast<int>(time(nullptr)));

    add_to_user(step);
    enqueue_step(step);

    show_step_queues(this, step, "Queues after adding maxqueued step\n");
    CV_STEP_UNLOCK(step);
}

void cm::check_maxrunning(cmStep *step) {
    const int last = step->_last_enqueued_state;
    if (last != Step::PENDING && last != Step::STARTING && last != Step::RUNNING &&
        last != Step::VACATE_PENDING)
        return;

    // The counts have just dropped from the limit to one below it: the
    // steps that the limit blocked may run now.
    cmMachine *schedd = step->scheddMachine();
    if (schedd != nullptr && schedd->steps_scheduled.getReal() + 1 == schedd->max_steps_scheduled)
        schedd->schedd_steppath.scan(cm::set_rescan_on, step, nullptr);

    UserRec *u = step->_user_rec;
    if (u != nullptr && u->steps_running.getReal() + 1 == u->max_steps_running)
        rescan_queued(u->uclasses, step);

    GroupRec *g = step->_group_rec;
    if (g != nullptr && g->steps_running.getReal() + 1 == g->maxjobs) rescan_queued(g->gclasses, step);
}

void cm::swap_key(cmStep *a, cmStep *b) {
    if (a->testFlag(cmStep::SF_SYSPRIO_FIXED) || b->testFlag(cmStep::SF_SYSPRIO_FIXED)) return;
    const int pa = a->_sysprio;
    const int pb = b->_sysprio;
    if (pa != pb) {
        a->_prev_sysprio = pa;
        b->_prev_sysprio = pb;
        a->_sysprio = pb;
        b->_sysprio = pa;
    }
    const int date = a->_priority_date;
    a->_priority_date = b->_priority_date;
    b->_priority_date = date;
    const unsigned int count = a->_step_count;
    a->_step_count = b->_step_count;
    b->_step_count = count;
}
