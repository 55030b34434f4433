// The default negotiation (HoldandDefer::do_dispatching): each machine on
// the server path, in machine-priority order, looks through the classes it
// runs and picks the one best step that fits it; a parallel step collects
// machines over many such matches (cm::assign_step). Two passes per cycle,
// the first honouring the steps' preferences. A run class whose steps could
// not be decided is deferred until one of its steps changes, its class is
// marked for a rescan, or the rescan interval has passed.
//
// Lock order: "serverpath" (write), "Update Queues lock" (write), one
// machine lock (write), one step lock (write).
#include <sys/time.h>

#include <cstdint>
#include <map>
#include <vector>

#include "cvapi/model/Job.h"
#include "cm/core/Queues.h"
#include "cm/core/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Placement.h"
#include "cm/sched/Scheduler.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/Expr.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/StepVars.h"

namespace {

const char *const kNegotiations = "do_negotiations";

double now_seconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}

// A message followed by " step skipped\n" (or " - step skipped\n"), the
// second part without a header.
void skipped(const char *dash) { dprintfx(D_PROC | D_NOHEADER, "%s", dash); }

long long non_negative(int64_t v) { return v < 0 ? 0 : static_cast<long long>(v); }

// Test 12 of negotiate_steps: 1 when the machine's memory holds the step's
// image size under the cluster's algorithm.
bool memory_fits(cmMachine *m, cmStep *s) {
    StepVars *sv = s->stepVars();
    const char *mname = m->name().chars();
    const char *sid = s->id().chars();
    const long long image = static_cast<long long>(sv->_image_size);
    const long long swap = non_negative(m->swap_space());
    CvCluster *cl = CvConfigTree::cluster();
    const char *algorithm = cl != nullptr ? cl->vm_image_algorithm() : "free_paging_space";
    if (strcmpx(algorithm, "free_paging_space_plus_free_real_memory") == 0) {
        const long long real = non_negative(m->free_real_memory()) * 1024;
        const long long pages = non_negative(m->large_page_free());
        const long long size = non_negative(m->large_page_size());
        const long long large =
            pages != 0 && size > INT64_MAX / pages ? INT64_MAX / 1024 : pages * size / 1024;
        if (sv->seldom()._large_page == 2) {
            if (large >= image) return true;
            dprintfx(
                D_NEGOTIATE,
                "Step %s has specified large_page = M. The free Large Page memory (%lld KB) of machine %s is "
                "less than the image_size requirement (%lld KB) of step.\n",
                sid, large, mname, image);
            return false;
        }
        if (sv->seldom()._large_page == 1) {
            if (swap + real + large >= image) return true;
            dprintfx(D_NEGOTIATE,
                     "Sum of swap space (%lld KB), free real memory (%lld KB), and free Large Page memory "
                     "(%lld KB) "
                     "of machine %s is less than  image_size requirement (%lld KB) of Step %s.\n",
                     swap, real, large, mname, image, sid);
            return false;
        }
        if (swap + real >= image) return true;
        dprintfx(D_NEGOTIATE,
                 "Sum of swap space (%lld KB), and free real memory (%lld KB) of machine %s is less than "
                 "image_size "
                 "requirement (%lld KB) of Step %s.\n",
                 swap, real, mname, image, sid);
        return false;
    }
    if (sv->seldom()._large_page == 2) {
        dprintfx(D_NEGOTIATE,
                 "Step %s has specified large_page = M. Machine %s can not be used for this step unless "
                 "vm_image_algorithm = free_paging_space_plus_free_real_memory.\n",
                 sid, mname);
        return false;
    }
    if (swap < image) {
        dprintfx(D_NEGOTIATE,
                 "Swap space (%lld KB) of %s does not meet image_size requirement (%lld KB) of Step %s.\n",
                 swap, mname, image, sid);
        return false;
    }
    return true;
}

// Evaluates "<name> = (<text>)" with the contexts; -1 when it cannot be
// evaluated, else 1 true, 0 false. The statement is built in a string of
// its own size, so a text of any length is evaluated or refused, never cut.
int evaluate_text(const char *name, const string &text, Context *c1, Context *c2, Context *c3, bool log) {
    string statement;
    statement.sprintf("%s = (%s)", name, text.chars());
    if (log) dprintfx(D_NEGOTIATE, "requirement str %s \n", statement.chars());
    EXPR *e = scan(statement.chars());
    if (e == nullptr) return -1;
    int value = 0;
    const int rc = evaluate_bool(e, &value, c1, c2, c3);
    free_expr(e);
    if (rc < 0) return -1;
    return value != 0 ? 1 : 0;
}

bool recently_rejected(cmStep *s, cmMachine *m) {
    if (!s->hasRunPart()) return false;
    UiLink<RejectedStepMach> *c = nullptr;
    for (RejectedStepMach *r = s->runPart()._rejections.next(c); r != nullptr;
         r = s->runPart()._rejections.next(c))
        if (r->machine() == m) return true;
    return false;
}

bool holds_machine(cmStep *s, cmMachine *m) {
    UiLink<cmMachine> *c = nullptr;
    for (cmMachine *e = s->getFirstMachine(c); e != nullptr; e = s->getNextMachine(c))
        if (e == m) return true;
    return false;
}

const int kSkipReasons = static_cast<int>(0x80000000u) | 0x10000000 | 0x08000000;

// The tasks the step runs on each machine it holds.
std::map<cmMachine *, int> held_tasks(cmStep *step) {
    std::map<cmMachine *, int> tasks;
    for (const cmStep::Placement &p : step->placements()) tasks[p.machine] += p.tasks;
    return tasks;
}

}  // namespace

// No pass of the default scheduler resumes a preempted step: a step that
// its user's resume (cmStep::preempt_unhold) or a preemption on behalf of
// the system put on the system-preempted queue is resumed here, on the
// machines it holds. A step whose preemption gave its starters back waits
// until each of its machines has that many free again.
void cm::resume_preempted_steps() {
    if (sys_preempted_steppath.count() == 0) return;
    std::vector<cmStep *> waiting;
    BTreePath walk(&sys_preempted_steppath.tree());
    for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next())
        waiting.push_back(static_cast<cmStep *>(e));
    for (cmStep *step : waiting) {
        // The machines are looked at without the step's lock (a machine's
        // lock comes before a step's; placements may deal the step's
        // machines to its nodes).
        CV_STEP_WRITE_LOCK(step);
        const string sid = step->id();
        const bool gave_back = step->_resources_preempted != 0;
        const std::map<cmMachine *, int> held = held_tasks(step);
        CV_STEP_UNLOCK(step);
        bool room = true;
        for (const auto &m : held) {
            if (!gave_back) break;
            CM_MACHINE_LOCK(m.first);
            const int free = m.first->freeStarters(-1);
            CM_MACHINE_UNLOCK(m.first);
            if (free < m.second) {
                dprintfx(D_NEGOTIATE,
                         "Step %s is not resumed yet: machine %s has %d free starters for its %d "
                         "tasks.\n",
                         sid.chars(), m.first->name().chars(), free, m.second);
                room = false;
                break;
            }
        }
        if (!room) continue;
        CV_STEP_WRITE_LOCK(step);
        if (step->state() == Step::PREEMPTED) {
            dprintfx(D_NEGOTIATE, "Resuming preempted step %s on the machines it holds.\n", sid.chars());
            resume_step(step);
        }
        CV_STEP_UNLOCK(step);
    }
}

void cm::do_negotiations() {
    dprintfx(D_LOCKING, " LOCK: Requested lock for serverpath in cm::do_negotiations\n");
    serverpath.lock().p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for serverpath in cm::do_negotiations\n");
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", kNegotiations);
    update_queues_lock.p();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", kNegotiations);

    const time_t now = time(nullptr);
    const double started_at = now_seconds();
    const int rescan = rescanQueueInterval();

    // Deferred run classes whose time has come, and the classes marked for
    // a rescan.
    BTreePath machines(&serverpath.tree());
    for (void *e = machines.locate_first(); e != nullptr; e = machines.locate_next()) {
        cmMachine *m = static_cast<cmMachine *>(e);
        CM_MACHINE_LOCK(m);
        for (void *r = m->runclasses.first(); r != nullptr; r = m->runclasses.next()) {
            RunClassRec *rc = static_cast<RunClassRec *>(r);
            if (rc->run_stamp == 0.0) continue;
            if (rc->defer_stamp != 0 && now - rc->defer_stamp > rescan) {
                dprintfx(D_NEGOTIATE, "Machine %s class %s defer time passed, will rescan all steps\n",
                         m->name().chars(), rc->class_rec != nullptr ? rc->class_rec->name() : "");
                rc->flags &= ~RunClassRec::RUNCLASS_RESCAN;
                rc->run_stamp = 0.0;
                rc->defer_stamp = 0;
            } else if (rc->class_rec != nullptr && (rc->class_rec->flags & ClassRec::CLASS_RESCAN)) {
                rc->flags |= RunClassRec::RUNCLASS_RESCAN;
            }
        }
        Scheduler::consumableResourceInventoryForMachine(m);
        CM_MACHINE_UNLOCK(m);
    }
    classpath.scan(ClassRec::set_scan_off);
    Scheduler::consumableResourceInventoryForCluster();
    // Resumed first: their machines are theirs before any waiting step is
    // matched to them.
    resume_preempted_steps();
    dprintfx(D_NEGOTIATE, "Count of available servers is %d\n", serverpath.count());

    Vector<cmMachine *> started(0, 5);
    const int first = negotiate_machs(&started, 1);
    const int second = negotiate_machs(&started, 0);
    if (started.size() > 0) {
        adjust_loadavg_machs(&started, nullptr);
        started.clear();
    }

    if (first + second != 0) {
        dprintfx(D_NEGOTIATE, "cm::do_negotiations requests NEGOTIATOR CYCLE\n");
        postCycleEvent();
        negotiate_again = 1;
    } else {
        // Nothing else to do: the steps that hold their minimum start with
        // the machines they hold, best first.
        BT_Path::Path path(0, 5);
        while (cmStep *step = static_cast<cmStep *>(minimumpath.locate_first(path))) {
            CV_STEP_WRITE_LOCK(step);
            minimumpath.delete_element(path);
            start_step(step);
            CV_STEP_UNLOCK(step);
        }
    }

    serverpath.lock().v();
    dprintfx(D_LOCKING, " LOCK: Released lock for serverpath in cm::do_negotiations\n");
    cycle_requested = 0;
    update_queues_lock.v();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", kNegotiations);

    const double elapsed = now_seconds() - started_at;
    _cumulative_dispatch_time += elapsed;
    dprintfx(D_NEGOTIATE, "Do_negotiations time = %f seconds, cumulative = %f\n", elapsed,
             _cumulative_dispatch_time);
}

int cm::negotiate_machs(Vector<cmMachine *> *started, int pass) {
    int result = 0;
    const double pass_stamp = cm_queues::rescan_stamp();
    BTreePath walk(&serverpath.tree());
    for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next()) {
        cmMachine *m = static_cast<cmMachine *>(e);
        const char *mname = m->name().chars();
        Machine_Allocation *alloc = new Machine_Allocation();
        alloc->machine = m;
        alloc->get_ref("int cm::negotiate_machs(Vector<cmMachine*>*, int)");
        CM_MACHINE_LOCK(m);
        do {
            if (m->testFlag(cmMachine::SERVERPATH_CHANGE)) {
                dprintfx(D_NEGOTIATE, "Machine %s is no longer available.\n", mname);
                break;
            }
            if (pass == 1)
                m->clearFlag(cmMachine::STEP_ASSIGNED);
            else if (m->testFlag(cmMachine::STEP_ASSIGNED))
                break;
            const int starters = m->machine_max_starters + m->machine_max_dstg_starters;
            if (m->steps_running.getVirtual() >= starters) {
                dprintfx(D_NEGOTIATE,
                         "Machine %s is busy: steps_running(real, virt)=(%d, %d), max_starters=%d, "
                         "dstg_max_starters=%d\n",
                         mname, m->steps_running.getReal(), m->steps_running.getVirtual(),
                         m->machine_max_starters, m->machine_max_dstg_starters);
                break;
            }
            dprintfx(D_NEGOTIATE, "Looking for step to run on machine %s, pass=%d\n", mname, pass);
            cmStep *best = nullptr;
            for (void *r = m->runclasses.first(); r != nullptr; r = m->runclasses.next()) {
                RunClassRec *rc = static_cast<RunClassRec *>(r);
                ClassRec *cls = rc->class_rec;
                if (cls == nullptr) continue;
                dprintfx(D_NEGOTIATE, "\tChecking class %s max=%d count=%d steps=%d\n", cls->name(), rc->max,
                         rc->count.getVirtual(), cls->waiting_queue.count());
                const bool own_busy = rc->count.getVirtual() >= rc->max;
                const bool class_busy = cls->maxjobs >= 0 && cls->steps_running.getVirtual() >= cls->maxjobs;
                if (own_busy || class_busy) {
                    if (!own_busy)
                        dprintfx(D_NEGOTIATE,
                                 "\t\tClass %s is busy: steps_running(real, virt)=(%d, %d), max=%d\n",
                                 cls->name(), cls->steps_running.getReal(), cls->steps_running.getVirtual(),
                                 cls->maxjobs);
                    else
                        dprintfx(D_NEGOTIATE, "\t\tRunClass %s is busy: steps_running=%d, max=%d\n",
                                 cls->name(), rc->count.getVirtual(), rc->max);
                    continue;
                }
                if (rc->run_stamp != 0.0 && (rc->flags & RunClassRec::RUNCLASS_RESCAN) == 0) continue;
                const int found = negotiate_steps(alloc, rc, &cls->waiting_queue, best, pass);
                if (pass == 0 && found != 1) {
                    if (rc->run_stamp == 0.0) rc->defer_stamp = 0;
                    if (found == -1 && rc->defer_stamp == 0) rc->defer_stamp = time(nullptr);
                    rc->flags &= ~RunClassRec::RUNCLASS_RESCAN;
                    rc->run_stamp = pass_stamp;
                    dprintfx(D_NEGOTIATE, "\t\tRunClass done scanning, run_stamp=%f, defer_stamp=%d\n",
                             rc->run_stamp, static_cast<int>(rc->defer_stamp));
                }
            }
            if (best != nullptr) {
                result = 1;
                CV_STEP_WRITE_LOCK(best);
                if (assign_step(alloc, best, started) == 1) {
                    CM_MACHINE_UNLOCK(m);
                    start_step(best);
                    CM_MACHINE_READ_LOCK(m);
                }
                CV_STEP_UNLOCK(best);
            }
        } while (false);
        alloc->rel_ref("int cm::negotiate_machs(Vector<cmMachine*>*, int)");
        CM_MACHINE_UNLOCK(m);
        // Steps that started or ended meanwhile are filed before the next
        // machine is matched: a machine a step left is free for it.
        fileReportsDuringPass();
    }
    return result;
}

int cm::negotiate_steps(Machine_Allocation *alloc, RunClassRec *run, StepQueue *queue, cmStep *&best,
                        int pass) {
    if (alloc == nullptr)
        cvexcept("Assertion failed: \"%s\", file %s, line %d\n", "alloc != __null", __FILE__, __LINE__);
    cmMachine *m = alloc->machine;
    const char *mname = m->name().chars();
    int result = 0;
    for (cmStep *s = queue->first(); s != nullptr && result != 1; s = queue->next()) {
        CV_STEP_WRITE_LOCK(s);
        const char *sid = s->id().chars();
        do {
            // 1. Unchanged since the class was last scanned on this machine.
            if (run->run_stamp > s->_rescan_time) {
                dprintfx(D_PROC, "Step %s bypassed by machine %s, run_stamp=%f,step_stamp=%f.\n", sid, mname,
                         run->run_stamp, s->_rescan_time);
                break;
            }
            // 2.
            dprintfx(D_PROC, "Machine %s looking at step %s:\n", mname, sid);
            // A scale-across step's tasks go where its main cluster's meta
            // scheduler places them, through the backfill scheduler's
            // synchronized passes: this negotiation never starts one on its
            // own (a local cluster's copy would run whole here).
            if ((s->stepVars()->_flags & StepVars::SV_SCALE_ACROSS) != 0) {
                dprintfx(D_PROC,
                         "\tStep %s is a scale-across step, which only the BACKFILL scheduler schedules;",
                         sid);
                skipped(" step skipped\n");
                break;
            }
            // 3. Recently rejected here.
            if (recently_rejected(s, m)) {
                dprintfx(D_PROC, "\tStep %s was recently rejected by machine %s", sid, mname);
                skipped(" - step skipped\n");
                break;
            }
            // 4. Its job queue daemon must be there to take the start order;
            // a step whose daemon went away waits for it this cycle.
            cmMachine *schedd = s->scheddMachine();
            if (schedd == nullptr || s->testFlag(cmStep::SF_SCHEDD_DOWN)) {
                dprintfx(D_ALWAYS, "Schedd for step %s is not available.\n", sid);
                break;
            }
            // 5.-7. The job queue daemon's, the user's and the group's limits.
            if (schedd->max_steps_scheduled >= 0 &&
                schedd->steps_scheduled.getVirtual() >= schedd->max_steps_scheduled) {
                dprintfx(D_PROC, "\tSchedd on machine %s running %d steps with maximum",
                         schedd->name().chars(), schedd->steps_scheduled.getVirtual());
                dprintfx(D_PROC | D_NOHEADER, " of %d; step skipped\n", schedd->max_steps_scheduled);
                s->clearFlag(kSkipReasons);
                s->setFlag(static_cast<int>(0x80000000u));
                break;
            }
            UserRec *u = s->_user_rec;
            if (u != nullptr && u->max_steps_running >= 0 &&
                u->steps_running.getVirtual() >= u->max_steps_running) {
                dprintfx(D_PROC, "\tUser %s running %d real steps, %d virtual steps with maximum of %d;",
                         u->name(), u->steps_running.getReal(), u->steps_running.getVirtual(),
                         u->max_steps_running);
                skipped(" step skipped\n");
                s->clearFlag(kSkipReasons);
                s->setFlag(0x08000000);
                break;
            }
            GroupRec *g = s->_group_rec;
            if (g != nullptr && g->maxjobs >= 0 && g->steps_running.getVirtual() >= g->maxjobs) {
                dprintfx(D_PROC, "\tGroup %s running %d real steps, %d virtual steps with maximum of %d;",
                         g->name(), g->steps_running.getReal(), g->steps_running.getVirtual(), g->maxjobs);
                skipped(" step skipped\n");
                s->clearFlag(kSkipReasons);
                s->setFlag(0x10000000);
                break;
            }
            // 8. The machine's START expression (none: no restriction).
            s->clearFlag(kSkipReasons);
            const EXPR *start = m->_run_policy != nullptr ? m->_run_policy->start() : nullptr;
            if (start != nullptr) {
                int value = 0;
                if (evaluate_bool(start, &value, s, m, nullptr) < 0 || value == 0) {
                    dprintfx(D_PROC, "\tStart expression could not be evaluated or evaluated to FALSE\n");
                    result = -1;
                    break;
                }
            }
            // 9. Master machines.
            const bool master_only = m->get_master_node_exclusive();
            if (s->machineListCount() > 0) {
                if (master_only) {
                    dprintfx(D_PROC, "\tSkip master only machine for step with machines assigned\n");
                    break;
                }
                if (holds_machine(s, m)) {
                    dprintfx(D_PROC, "\tMachine %s already assigned to step %s;", mname, sid);
                    skipped(" step skipped\n");
                    break;
                }
            } else {
                if (master_only && s->jobType() != 1 && s->jobType() != 2) {
                    dprintfx(D_PROC, "\tThis machine can only be used as a parallel job master\n");
                    break;
                }
                if (s->_class_rec != nullptr && (s->_class_rec->flags & ClassRec::CLASS_MASTER_NODE) &&
                    !master_only) {
                    dprintfx(
                        D_PROC,
                        "\tThis machine is not reserved for master use only, and job requires a master\n");
                    result = -1;
                    break;
                }
            }
            UiLink<Node> *nc = nullptr;
            Node *node = s->getFirstNode(nc);
            // 10. Adapters.
            if (s->adapterReqs().count() > 0 &&
                (node == nullptr || check_adapter_usage(s, node, alloc, 0, 2) == 0)) {
                dprintfx(D_PROC, "\tUser space step cannot be assigned, adapter not available.\n");
                result = -1;
                break;
            }
            // 11. Consumable resources: the cluster's alone, else with the
            // machine's.
            if (node != nullptr) {
                if (CvCluster *cl = CvConfigTree::cluster()) {
                    CvCluster::initializeResourceReqState(node, 0);
                    cl->initResolveResources();
                    m->initResolveResources();
                    if (cl->resolveResources(node, 0, nullptr, 0, 0) < 0 &&
                        cl->resolveResources(node, 0, m, 0, 0) < 0) {
                        cl->undoResolveResources(node, m, 0, 0);
                        cl->undoResolveResources(node, nullptr, 0, 0);
                        result = -1;
                        break;
                    }
                }
            }
            // 12. Memory.
            if (!memory_fits(m, s)) break;
            // 13. Disk.
            if (m->disk() < s->stepVars()->_disk) {
                dprintfx(D_NEGOTIATE, "\tdisk space %lld does not meet required value %lld\n",
                         static_cast<long long>(m->disk()), static_cast<long long>(s->stepVars()->_disk));
                break;
            }
            // 14. Requirements.
            bool ok = true;
            const string &req = s->stepVars()->_requirements;
            if (req.length() > 0) {
                const int r = evaluate_text("REQUIREMENTS", req, m, s, s->job(), true);
                if (r < 0) {
                    dprintfx(D_NEGOTIATE, "\tRequirements cannot yet be determined for step %s\n", sid);
                    result = -1;
                    break;
                }
                ok = r == 1;
            }
            // 15. Preferences, in the preference pass.
            const string &pref = s->stepVars()->_preferences;
            if (pass == 1 && ok && pref.length() > 0) {
                const int r = evaluate_text("PREFERENCES", pref, s, m, nullptr, false);
                if (r < 0)
                    dprintfx(D_NEGOTIATE, "Step %s has preferences which cannot yet be determined \n", sid);
                ok = r == 1;
            }
            // 16.
            if (ok) {
                if (best == nullptr || step_prio_compare(best, s) > 0) best = s;
                result = 1;
            } else {
                dprintfx(D_PROC, "\tRequirements FALSE; step skipped\n");
            }
        } while (false);
        CV_STEP_UNLOCK(s);
    }
    return result;
}
