// The steps of a job that stages its data (DstgSchedHelper, Scheduler.h):
// the decision of a backfill pass for one of them, the start of a staging
// step, the host lists that tie the staging steps to the application
// step's machines, and the dependencies that keep a step out of the
// system queues until the steps it waits for have ended.
//
// Locks: checkScheduleDstgStep runs in the backfill pass with the step's
// lock (read, promotable) held by the caller; it hands that lock over to
// the application step while it plans it, and takes it back. The
// dependency operations run under their callers' locks (cm::add_to_user,
// the step reports), always with the "Update Queues lock" held.
#include <initializer_list>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "cm/core/Queues.h"
#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/PassRoles.h"
#include "cm/sched/Placement.h"
#include "cm/sched/SchedWindow.h"
#include "cm/sched/Scheduler.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/StepVars.h"

namespace {

// A null step gives an empty text, so the log lines below can name a partner step that was not
// found.
const char *sid(cmStep *s) { return s != nullptr ? s->id().chars() : ""; }

Hard *backfill() { return DstgSchedHelper::scheduler(); }

// jobSteps hands back a vector of its own, so f may move steps between queues or end them without
// disturbing the walk.
template <class F>
void each_job_step(cmStep *step, F f) {
    for (cmStep *s : DstgSchedHelper::jobSteps(step)) f(s);
}

// A step without a master task counts as 0. The callers tell apart 1, which ties the staging step
// to the master machine alone, and the other values.
int dstg_node(cmStep *s) {
    Task *t = s->masterTask();
    return t != nullptr ? t->dstgNode() : 0;
}

// A fast-path arrival while the pass may be interrupted: the placement goes
// and the pass is told (logged with the interruption point `where`).
bool interrupted(Accumulator *&placement, const char *where) {
    // The placement is a reference so that the caller's pointer becomes null with the delete. A
    // null placement is fine here, and the answer can be true for it as well.
    cm *p = cm::thecm;
    if (p == nullptr || !p->dispatch_interruptible || !p->fastpath_interrupt) return false;
    delete placement;
    placement = nullptr;
    p->dispatch_interrupted = 1;
    dprintfx(D_NEGOTIATE, "FASTPATH: do_dispatching() interrupted in location 4 %s, for Dstg job.)\n", where);
    return true;
}

bool in_states(int state, std::initializer_list<int> states) {
    for (int s : states)
        if (s == state) return true;
    return false;
}

// The sum of the nodes' task totals (instances times tasks).
int total_tasks(cmStep *s) {
    // Two nodes with 2 instances of 4 tasks and 1 instance of 3 tasks give 2 * 4 + 1 * 3 = 11.
    int total = 0;
    UiLink<Node> *c = nullptr;
    for (Node *n = s->getFirstNode(c); n != nullptr; n = s->getNextNode(c))
        total += n->maxInstances() * n->initiatorCount();
    return total;
}

// A new assigned-machine array: one entry per machine the step may receive.
void new_assigned_machines(cmStep *s) {
    // A node with a zero or negative instance count adds nothing, so it cannot shrink the room
    // reserved for the other nodes.
    int possible = 0;
    UiLink<Node> *c = nullptr;
    for (Node *n = s->getFirstNode(c); n != nullptr; n = s->getNextNode(c))
        possible += n->maxInstances() > 0 ? n->maxInstances() : 0;
    delete[] s->run_mach;
    // At least one entry is requested, so a null pointer here means that the allocation failed.
    // The size is then set to 0 to match, and with no possible machine it is 0 too.
    s->run_mach = new (std::nothrow) cmMachine *[possible > 0 ? possible : 1];
    s->run_mach_size = s->run_mach != nullptr ? possible : 0;
    // The new entries hold no valid pointers yet, so the machine count starts again at 0 along
    // with the array.
    s->_machine_count = 0;
}

// The step's text without the ids of `gone`; true when one was there.
bool drop_id(cmStep *s, cmStep *gone) {
    // The text is edited in a copy and written back only when an id was taken out. A step that
    // does not wait for `gone` keeps its variables untouched.
    string text = s->stepVars()->seldom()._dstg_dependency;
    if (!DstgSchedHelper::takeOutId(text, gone->id())) return false;
    s->stepVars()->seldomPart()._dstg_dependency = text;
    return true;
}

}  // namespace

// ---- dependency texts -----------------------------------------------------------------------

namespace {
// Splits at blanks, tabs and line ends. Runs of them give no empty words, so a null text and one
// of blanks alone both yield an empty vector.
std::vector<std::string> words(const string &text) {
    std::vector<std::string> out;
    std::string w;
    for (const char *c = text.chars(); c != nullptr && *c != '\0'; ++c) {
        if (*c == ' ' || *c == '\t' || *c == '\n' || *c == '\r') {
            if (!w.empty()) out.push_back(w);
            w.clear();
        } else {
            w += *c;
        }
    }
    if (!w.empty()) out.push_back(w);
    return out;
}
}  // namespace

// Whole words are compared, not substrings: an id ending in ".1" is not found in a text that holds
// just the same id ending in ".10".
bool DstgSchedHelper::dependsOn(const string &text, const string &id) {
    for (const std::string &w : words(text))
        if (w == id.chars()) return true;
    return false;
}

// Removes each occurrence of the id and joins the rest with single blanks: "a.0 a.1  a.0" without
// "a.0" becomes "a.1". When the id is missing, the text stays exactly as it was, spacing included.
bool DstgSchedHelper::takeOutId(string &text, const string &id) {
    bool found = false;
    std::string kept;
    for (const std::string &w : words(text)) {
        if (w == id.chars()) {
            found = true;
            continue;
        }
        if (!kept.empty()) kept += ' ';
        kept += w;
    }
    if (found) text = kept.c_str();
    return found;
}

// A text of nothing but white space counts as empty, so what decides is whether an id is left and
// not the length of the text.
bool DstgSchedHelper::emptyText(const string &text) { return words(text).empty(); }

// ---- the decision of a pass -----------------------------------------------------------------

DstgSchedHelper::_ret_codes DstgSchedHelper::checkScheduleDstgStep(cmStep *step) {
    // An inbound step is tried only after its application step has a planned window; an
    // application step waits for the inbound step or gets a window behind it; an outbound step is
    // started now or left for a later pass. DSTG_SCHEDULE_ORDINARY means that no staging rule
    // applies to the step in this pass.
    cm *p = cm::thecm;
    Hard *h = backfill();
    const char *id = sid(step);
    // 1.
    if (!justInTime()) {
        dprintfx(D_FULLDEBUG, "DSTG: (%s) dstg_time is AT_SUBMIT\n", id);
        return DSTG_SCHEDULE_ORDINARY;
    }
    // 2.
    dprintfx(D_FULLDEBUG, "DSTG: checkScheduleDstgStep() is looking at %s\n", id);
    // Without a Hard scheduler there is nobody to plan windows with, so the step is left to
    // ordinary scheduling.
    if (h == nullptr || p == nullptr) return DSTG_SCHEDULE_ORDINARY;

    // 3. The inbound step.
    if (inbound(step)) {
        dprintfx(D_FULLDEBUG, "DSTG: %s is a inbound dstg step\n", id);
        cmStep *A = getDstgAppStep(step);
        if (A == nullptr) {
            dprintfx(D_ALWAYS,
                     "DSTG: inbound step %s has no application step to plan; it is scheduled as any other.\n",
                     id);
            return DSTG_SCHEDULE_ORDINARY;
        }
        // The step is unlocked before A is locked, and A is released before the step is locked
        // again, so two step locks are not held together. Other threads can get at the step in
        // between, which is why its node kind and host list are read after the lock is back.
        CV_STEP_UNLOCK(step);
        A->step_lock().pr_promote();
        SchedWindowAllocation *W = scheduleDstgStep(A);
        CV_STEP_UNLOCK(A);
        step->step_lock().pr_promote();
        // Without a window for the application step there are no machines to stage the data for,
        // so the inbound step is not placed either.
        if (W == nullptr) return DSTG_DONE_THIS_PASS;

        const int node = dstg_node(step);
        dprintfx(D_NEGOTIATE, "DSTG: %s dstgNode is %d\n", id, node);
        // The host lists are tied once. If the inbound step already has hosts from an earlier
        // pass, they are kept and not added a second time.
        if ((node == 1 || node == 2) && step->hostListCount() == 0)
            setHostListForStagingSteps(step, W->window);

        // A start now is tried first; a window in the future is the second choice.
        Accumulator *P = h->schedule_step(step, 0);
        if (interrupted(P, "part I (after schedule_step, before scheduleDstgStep/startDstgStep"))
            return DSTG_DONE_THIS_PASS;
        if (P != nullptr) {
            startDstgStep(step, P);
            // startDstgStep does not take over the placement, so it is freed here once the step is
            // on its way.
            delete P;
            return DSTG_STARTED;
        }
        // The returned allocation is already recorded with the machines and the resource list, and
        // needs no owner here.
        if (SchedWindowAllocation *own = scheduleDstgStep(step)) {
            dprintfx(D_NEGOTIATE, "DSTG: Data staging step %s was scheduled in the future at %d\n", id,
                     static_cast<int>(own->window->start));
        } else {
            dprintfx(D_NEGOTIATE, "DSTG: Data staging step %s could not be scheduled in the future\n", id);
            // With no time found for the inbound step, the application step's reservation is given
            // up. Deleting the allocation takes its usage off the machines and frees its virtual
            // space; the window itself stays in the list for the next planning.
            delete W;
        }
        return DSTG_DONE_THIS_PASS;
    }

    // 4. The application step.
    if (application(step) && (step->number() == 0 || step->number() == 1)) {
        dprintfx(D_NEGOTIATE, "DSTG: %s is an application step\n", id);
        // The inbound step is recognised only as the first step of the job, see getDstgInStep.
        cmStep *I = getDstgInStep(step);
        if (I == nullptr) {
            dprintfx(D_FULLDEBUG,
                     "DSTG: (%s) is an app step without a DstgIn Step. Will schedule NOW, then TopDog.\n",
                     id);
            return DSTG_SCHEDULE_ORDINARY;
        }
        // startDstgStep removes the window of a step it starts, so an inbound step without a
        // window has either left the planning stage or not entered it. Its state tells which.
        if (findSchedWindowInList(I) < 0) {
            dprintfx(D_FULLDEBUG, "DSTG: Current state of dstgIn Step %s is %s.\n", sid(I),
                     Step::stateName(I->state()));
            if (I->state() == Step::COMPLETED) {
                // The data has arrived, so the reserved future window has no more use and the step
                // may run as soon as machines are free.
                removeSchedWindowForStep(step);
                return DSTG_SCHEDULE_ORDINARY;
            }
            if (I->state() != Step::RUNNING) {
                dprintfx(D_FULLDEBUG, "DSTG: DstgIn step %s has no schedwindow. Current state is %s.\n",
                         sid(I), Step::stateName(I->state()));
                // The inbound step is neither done nor running and has no plan, so a window for
                // the application step would rest on nothing. It is dropped, and the step waits
                // for a later pass.
                removeSchedWindowForStep(step);
                return DSTG_DONE_THIS_PASS;
            }
            if (findSchedWindowInList(step) > 0) {
                if (findSchedWindowAllocationInResourceList(step) != nullptr) return DSTG_DONE_THIS_PASS;
                scheduleDstgStep(step);
                return DSTG_PLANNED;
            }
        }
        // An index of -1 gives a null window, which leads to new planning. A planned window is
        // kept while it does not start before the earliest start: one at 1200 stands for an
        // earliest start of 1100, but is planned anew for 1300.
        SchedWindow *W = windowAt(findSchedWindowInList(step));
        if (W != nullptr && W->accumulator != nullptr && W->start >= getEarliestStartTime(step)) {
            dprintfx(D_FULLDEBUG, "DSTG: (%s) appstep has already been scheduled at %d.\n", id,
                     static_cast<int>(W->start));
            return DSTG_PLANNED;
        }
        dprintfx(D_FULLDEBUG, "DSTG: (%s) appstep will be scheduled in the future.\n", id);
        // The result is not looked at: DSTG_PLANNED is returned even if no placement was found,
        // and the next pass tries again.
        scheduleDstgStep(step);
        return DSTG_PLANNED;
    }

    // 5. Any other step that is not outbound.
    if (!outbound(step)) {
        dprintfx(D_FULLDEBUG, "DSTG: (%s:%s) will be scheduled now, or as TopDog.\n", id,
                 step->stepVars()->_step_class.chars());
        return DSTG_SCHEDULE_ORDINARY;
    }

    // 6. The outbound step.
    dprintfx(D_NEGOTIATE, "DSTG: %s is an outbound data staging step\n", id);
    // An outbound step gets no future window. If it cannot be placed now, it simply comes up again
    // in a later pass.
    Accumulator *P = h->schedule_step(step, 0);
    if (interrupted(P, "part III (after schedule_step, before startDstgStep")) return DSTG_DONE_THIS_PASS;
    if (P == nullptr) return DSTG_DONE_THIS_PASS;
    startDstgStep(step, P);
    delete P;
    return DSTG_STARTED;
}

// Expects the step's lock in the caller's promotable read form and leaves it so. The write lock
// covers the assignment, the entry in the start collection and the removal of the window. The
// placement still belongs to the caller.
void DstgSchedHelper::startDstgStep(cmStep *step, Accumulator *placement) {
    dprintfx(D_NEGOTIATE, "DSTG: Attempting to start %s\n", sid(step));
    Hard *h = backfill();
    step->step_lock().promote();
    if (h != nullptr) h->virtual_assign_step(step, placement);
    JobStartPreemptCollection::theInstance()->addStartingCMStep(step);
    removeSchedWindowForStep(step);
    step->step_lock().demote();
}

// ---- host lists -----------------------------------------------------------------------------

void DstgSchedHelper::setHostListForStagingSteps(cmStep *step, SchedWindow *appWindow) {
    // Works for any step of the job. It reads the machines from the application step's placement,
    // gives them to the application step as its host list, and then ties the inbound and outbound
    // steps to the same machines. The lock on `step` is held on entry and again on return.
    cmStep *I = getDstgInStep(step);
    cmStep *O = getDstgOutStep(step);
    cmStep *A = getDstgAppStep(step);
    // 1.
    if (I == nullptr && O == nullptr) {
        dprintfx(D_NEGOTIATE, "DSTG: ERROR Inbound and outbound staging steps for %s not found", sid(step));
        return;
    }
    if (appWindow == nullptr || appWindow->accumulator == nullptr) {
        dprintfx(D_NEGOTIATE, "DSTG: ERROR Accumulator for %s not found",
                 appWindow != nullptr ? sid(appWindow->step) : "");
        return;
    }
    if (A == nullptr) return;
    Accumulator *P = appWindow->accumulator;

    // 2. The pairs (machine, tasks of one instance of the node).
    const bool hostList = A->hostListCount() > 0;
    const bool geometry = A->_task_geometry.length() > 0;
    const bool byNodes = !hostList && !geometry && A->stepVars()->_blocking == 0;
    std::vector<std::pair<string, int>> pairs;
    if (byNodes || geometry || hostList) {
        int i = 0;
        UiLink<Node> *c = nullptr;
        // runlist[i] belongs to the i-th node, so the node cursor and i must advance together.
        // max_nodes keeps the index inside the run list.
        for (Node *n = A->getFirstNode(c); n != nullptr && i < P->max_nodes; n = A->getNextNode(c), ++i) {
            UiLink<Machine_Allocation> *ac = nullptr;
            for (Machine_Allocation *a = P->runlist[i].next(ac); a != nullptr; a = P->runlist[i].next(ac))
                if (a->machine != nullptr)
                    pairs.push_back(std::make_pair(a->machine->name(), n->initiatorCount(0)));
        }
    }
    // 3. A blocking or packing placement gives no pairs: no master machine.
    if (pairs.empty()) {
        dprintfx(D_ALWAYS,
                 "DSTG: no machines of %s to tie its staging steps to (its placement is by blocking or "
                 "packing); the "
                 "host lists are left unset.\n",
                 sid(A));
        return;
    }
    // The first machine of the first node counts as the master machine. A staging step of kind 1
    // is given this machine alone.
    const string master = pairs[0].first;
    dprintfx(D_FULLDEBUG, "DSTG: Master machine name is %s\n", master.chars());

    // 4.-6. The application step, under its own write lock: the caller's
    // lock on `step` is given up meanwhile (one step lock at a time).
    if (A != step) {
        CV_STEP_UNLOCK(step);
        CV_STEP_WRITE_LOCK(A);
    }
    if (byNodes) {
        // x counts on across the machines, so each task has its own index. Pairs (m1, 2) and (m2,
        // 1) enter m1 at 0, m1 at 1 and m2 at 2.
        int x = 0;
        for (const auto &pr : pairs)
            for (int k = 0; k < pr.second; ++k, ++x) {
                dprintfx(D_FULLDEBUG, "DSTG: Adding host %s to hostlist of %s at index %d\n",
                         pr.first.chars(), sid(A), x);
                A->addHostList(pr.first, x);
            }
        A->expandHostList();
        A->_total_requested_tasks = total_tasks(A);
    } else if (geometry) {
        // With a geometry the list holds one entry per pair, not one per task, and the loop below
        // points node k at entry k.
        A->saveTaskGeometry();
        for (size_t k = 0; k < pairs.size(); ++k) {
            dprintfx(D_FULLDEBUG, "DSTG: Adding host %s to hostlist of %s at index %d\n",
                     pairs[k].first.chars(), sid(A), static_cast<int>(k));
            A->addHostList(pairs[k].first, static_cast<int>(k));
        }
        int k = 0;
        UiLink<Node> *c = nullptr;
        for (Node *n = A->getFirstNode(c); n != nullptr; n = A->getNextNode(c), ++k) {
            dprintfx(D_FULLDEBUG, "DSTG: %s Setting node[%d] to hostListIndex[%d]\n", sid(A), k, k);
            n->setHostListIndex(k);
        }
    }
    // Done for a step with its own host list too, although that list was left as it is. The old
    // array was sized before the hosts were known.
    new_assigned_machines(A);
    if (A != step) {
        CV_STEP_UNLOCK(A);
        step->step_lock().pr_promote();
    }

    // 7. The staging steps.
    for (cmStep *s : {I, O}) {
        // Either partner may be missing, since the check at the top asks for at least one of them.
        if (s == nullptr) continue;
        if (s == step)
            step->step_lock().promote();
        else
            CV_STEP_WRITE_LOCK(s);
        // Kind 1 needs a single host at index 0. Other kinds take one entry per pair, so with
        // pairs m1 and m2 they get m1 at 0 and m2 at 1 before the list is expanded.
        if (dstg_node(s) == 1) {
            dprintfx(D_FULLDEBUG, "DSTG: Adding host %s to hostlist to run master task of %s\n",
                     master.chars(), sid(s));
            s->addHostList(master, 0);
        } else {
            for (size_t j = 0; j < pairs.size(); ++j) {
                dprintfx(D_FULLDEBUG, "DSTG: Adding host %s to hostlist of %s\n", pairs[j].first.chars(),
                         sid(s));
                s->addHostList(pairs[j].first, static_cast<int>(j));
            }
            s->expandHostList();
            s->_total_requested_tasks = total_tasks(s);
        }
        new_assigned_machines(s);
        if (s == step)
            step->step_lock().demote();
        else
            CV_STEP_UNLOCK(s);
    }
}

// ---- dependencies ---------------------------------------------------------------------------

int DstgSchedHelper::evaluateDstgDependency(cmStep *step) {
    // Returns 1 when the step may enter the system queues and 0 when it has been put into the
    // not-queued count of its class to wait.
    StepVars *sv = step->stepVars();
    const bool app_flag = (bf_pass::sv_flags(step) & bf_pass::SV_DSTG_APPLICATION) != 0;
    const bool out = outbound(step);
    // 1.
    if (!inbound(step) && !out && (!app_flag || emptyText(sv->seldom()._dstg_dependency))) return 1;
    // 2.
    verifyDstgDependencies(step);
    // Read after verifyDstgDependencies, which may just have taken out the last id. A partner that
    // ended earlier would not report again, and the step would wait for it without end.
    const bool empty = emptyText(sv->seldom()._dstg_dependency);
    // 3.-5.
    if (!app_flag || empty || out) {
        // An outbound step waits as long as an id is left. The other steps that get here have
        // nothing to wait for.
        if (!out || empty) return 1;
    } else if (!justInTime()) {
        if (empty) return 1;
        if (step->isQueued())
            dprintfx(
                D_ALWAYS,
                "Unresolved dependent step %s was queued. It waits in the not-queued queues for the steps it "
                "depends on.\n",
                sid(step));
    } else if (empty || step->number() == 0 || step->number() == 1) {
        // In just-in-time mode steps 0 and 1 go on in spite of an open dependency, because
        // checkScheduleDstgStep plans them behind the inbound step. Later application steps wait.
        return 1;
    }
    // 6. A step counted as queued stops being counted so while it waits.
    cm_queues::put_into_class_not_queued(step);
    if (step->isQueued() && cm::thecm != nullptr) cm::thecm->unqueue_step(step);
    return 0;
}

void DstgSchedHelper::verifyDstgDependencies(cmStep *step) {
    // An inbound step comes first in its job and waits for no staging partner.
    if (inbound(step)) return;
    each_job_step(step, [&](cmStep *s) {
        // Leaving the lambda goes on to the next step of the job; it does not end the walk.
        if (s == step || !in_states(s->state(), {8, 10, 12, 13, 14, 20})) return;
        dprintfx(D_FULLDEBUG, "DSTG: removing %s from dstg dependencies of %s\n", sid(s), sid(step));
        drop_id(step, s);
    });
}

void DstgSchedHelper::removeDstgDependency(cmStep *dependent, cmStep *ended) {
    // Releases the dependent step only when the last id has gone. A step that did not name `ended`
    // is left alone, so a repeated call for the same pair does nothing.
    cm *p = cm::thecm;
    // 1.-2.
    if (dependent == nullptr || ended == nullptr || !drop_id(dependent, ended)) return;
    // 3.
    if (!emptyText(dependent->stepVars()->seldom()._dstg_dependency) ||
        in_states(dependent->state(), {10, 12, 13, 14, 20}) || p == nullptr)
        return;
    // The step leaves its queue and the class count it stands in before it is entered anew.
    // Otherwise it would be counted twice. isQueued decides which of the two counts holds it.
    p->dequeue_step(dependent);
    if (dependent->isQueued()) {
        cm_queues::take_from_class_queued(dependent);
    } else {
        cm_queues::take_from_class_not_queued(dependent);
        // The reasons for not being queued belong to the wait that just ended, so they must not
        // follow the step into its new entry.
        dependent->clearFlag(cmStep::SF_NOTQUEUED_REASONS);
    }
    p->add_to_user(dependent);
    p->enqueue_step(dependent);
}

// Called with a step whose state has changed. An ended inbound step releases or removes its
// dependents; an ended application step releases the outbound step. Each path returns 1, so the
// result tells the caller nothing about what was done.
int DstgSchedHelper::checkDstgDependentSteps(cmStep *step) {
    if (step == nullptr || outbound(step)) return 1;
    const int state = step->state();
    if (inbound(step)) {
        if (state == Step::COMPLETED) {
            each_job_step(step, [&](cmStep *s) { removeDstgDependency(s, step); });
        } else if (in_states(state, {9, 10, 12, 13, 14, 20})) {
            cmJob *job = step->cmjob();
            string reason;
            dprintfToBuf(reason, 2,
                         "The inbound data staging step %s ended %s; the steps waiting for it are removed.",
                         sid(step), Step::stateName(state));
            // The reason is stored with the job before the dependents are terminated, since they
            // take their text from there.
            if (job != nullptr) job->set_terminateReason(reason);
            each_job_step(step, [&](cmStep *s) {
                if (s == step || !dependsOn(s->stepVars()->seldom()._dstg_dependency, step->id()) ||
                    in_states(s->state(), {6, 8, 10, 12, 13, 14}))
                    return;
                string why = job != nullptr ? job->terminateReason() : reason;
                // The write lock is taken and given back per step, so the removal of one dependent
                // does not hold up the others.
                CV_STEP_WRITE_LOCK(s);
                s->terminate(why, cmStep::TERMINATE_REMOVE);
                CV_STEP_UNLOCK(s);
            });
        }
    } else {
        // In these states the application step leaves the dependency and its window as they are.
        if (in_states(state, {0, 5, 7, 9, 11, 17})) return 1;
        dprintfx(D_FULLDEBUG, "DSTG: %s state is %s. Removing dependency of outbound step\n", sid(step),
                 Step::stateName(state));
        // The outcome of the application step is not asked for. The outbound step is queued only
        // if no other id is left in its text.
        if (cmStep *O = getDstgOutStep(step)) removeDstgDependency(O, step);
    }
    if (step->_sched_window != nullptr) removeSchedWindowForStep(step);
    return 1;
}
