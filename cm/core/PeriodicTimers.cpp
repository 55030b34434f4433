// The negotiator's periodic timers, the step-scan framework and the
// machine monitor (see PeriodicTimers.h).
#include "cm/core/PeriodicTimers.h"

#include <algorithm>
#include <climits>
#include <set>
#include <vector>

#include "cm/core/CoreTransactions.h"
#include "cm/core/QueueOrder.h"
#include "cm/core/Queues.h"
#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "common/SimpleVector.h"
#include "common/Vector.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/process/TransActionCounter.h"

namespace {

// Collects under short locks and acts afterwards: the machine monitor gathers machines and the
// rebalancer gathers steps, each with a reference, then both change things under the Update Queues
// lock after testing the state again. ScanSteps supplies this pattern for steps through check_step
// and process_step. A machine failure spans at least two runs, with cm's machine_down_list
// carrying it from the run that finds it to the one that reports the steps. Where both are held,
// the Update Queues lock is taken before a machine's or a step's.
const char *const kMachineNumberLock = "Update MachineNumber lock";

// The lock is not scoped, so a return added between uq_lock() and uq_unlock() has to unlock first.
// fn only labels the trace lines.
void uq_lock(const char *fn) {
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", fn);
    cm::thecm->update_queues_lock.p();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", fn);
}

void uq_unlock(const char *fn) {
    cm::thecm->update_queues_lock.v();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", fn);
}

// The machines of cm's machine table whose configuration is current, each
// with a reference (tag) for the caller. The table's lock stands for the
// machine directory's and is held only while copying.
void current_machines(std::vector<cmMachine *> &out, const char *tag) {
    // Appends to out without clearing it. The references let the caller use the machines after the
    // table lock is gone; release_machines() has to follow with the same tag.
    cm *p = cm::thecm;
    CV_READ_LOCK(p->update_machine_number_lock, kMachineNumberLock);
    for (int i = 0; i < p->_machines_by_index.size(); ++i) {
        cmMachine *m = p->_machines_by_index[i];
        if (m && m->isCurrent()) {
            m->get_ref(tag);
            out.push_back(m);
        }
    }
    CV_UNLOCK(p->update_machine_number_lock, kMachineNumberLock);
}

void release_machines(std::vector<cmMachine *> &v, const char *tag) {
    for (cmMachine *m : v) m->rel_ref(tag);
    v.clear();
}

// A step of a job bound to a recurring reservation: its reservation id
// names an occurrence ("<reservation>.<number>").
bool recurring_step(cmStep *step) {
    const string &id = step->_reservation_id;
    int n = id.length();
    // Steps back over trailing digits, then wants a dot with at least one character before it. For
    // "abc.12", n is 6 and i stops at 4, where character 3 is the dot, so the step counts. "abc"
    // leaves i equal to n and ".12" stops at 1; both are turned down, as is an empty id.
    int i = n;
    while (i > 0 && id.chars()[i - 1] >= '0' && id.chars()[i - 1] <= '9') --i;
    return i < n && i > 1 && id.chars()[i - 1] == '.';
}

bool coscheduled_step(cmStep *step) {
    StepVars *sv = step->stepVars();
    return sv && (sv->_flags & StepVars::SV_COSCHEDULE);
}

}  // namespace

// ---- ScanSteps -------------------------------------------------------------------

int ScanSteps::update_step_list(cmStep *step, Vector<cmStep *> *list, ScanSteps *scanner) {
    if (!step || !list || !scanner)
        cvexcept("Invalid entry to update_step_list (%p %p %p)., file %s, line %d\n",
                 static_cast<void *>(step), static_cast<void *>(list), static_cast<void *>(scanner), __FILE__,
                 __LINE__);
    int rc = scanner->check_step(step);
    // A refused step takes no reference, so only listed steps carry one to release.
    if (!rc) return rc;
    step->get_ref(nullptr);
    return list->insert(step);
}

int ScanSteps::update_list(cmStep *step, void *list, void *scanner) {
    return update_step_list(step, static_cast<Vector<cmStep *> *>(list), static_cast<ScanSteps *>(scanner));
}

// A null step is passed on as null so that update_step_list() raises the error. The casts do no
// runtime check, so the scanned queue must hold only cmStep objects.
int ScanSteps::update_context_list(Context *step, void *list, void *scanner) {
    return update_step_list(step ? static_cast<cmStep *>(static_cast<Step *>(step)) : nullptr,
                            static_cast<Vector<cmStep *> *>(list), static_cast<ScanSteps *>(scanner));
}

void ScanSteps::process_step_list(Vector<cmStep *> *list) {
    for (int i = 0; i < list->size(); ++i) {
        cmStep *step = (*list)[i];
        // check_step runs a second time because the step may have changed since it was collected.
        // The release below happens for refused steps too, so a second pass over the same list
        // would release references it no longer holds.
        if (check_step(step) && step->state() != Step::TERMINATED) process_step(step);
        step->rel_ref(nullptr);
    }
}

namespace {

// The common walk of check_for_recurring_steps and check_for_coschedule_
// steps: `member` tells whether a step takes part, `steps_of` lists the
// participating steps of its job, `taken` is called on each step of a job
// taken whole.
template <class Member, class StepsOf, class Taken>
void widen(ScanSteps *scanner, Vector<cmStep *> *list, Member member, StepsOf steps_of, Taken taken) {
    bool any = false;
    for (int i = 0; i < list->size() && !any; ++i) any = member((*list)[i]);
    if (!any) return;

    // Say the list is A, J.0, J.1, where A takes no part and job J has participating steps J.0,
    // J.1 and J.2. A is copied; J.0 brings in all three if they pass, giving A, J.0, J.1, J.2; J.1
    // is skipped because J was already decided. If J.2 is refused, only A is left.
    std::set<cmJob *> visited;
    Vector<cmStep *> widened(0, 5);
    for (int i = 0; i < list->size(); ++i) {
        cmStep *step = (*list)[i];
        if (!member(step)) {
            step->get_ref(nullptr);
            widened.insert(step);
            continue;
        }
        cmJob *job = step->cmjob();
        if (!job || !visited.insert(job).second) continue;
        std::vector<cmStep *> all;
        steps_of(job, all);
        bool refused = false;
        for (cmStep *s : all) {
            // Accepting means exactly 1 here, while update_step_list() takes any non-zero answer.
            // All steps are checked before the first is added, so a refused job leaves no partial
            // entries or marks.
            if (scanner->check_step(s) != 1) {
                refused = true;
                break;
            }
        }
        if (refused) continue;
        for (cmStep *s : all) {
            s->get_ref(nullptr);
            widened.insert(s);
            taken(s);
        }
    }
    // The old references go only after the new ones are taken, so a step in both lists stays held
    // throughout. The references in widened pass to list along with the pointers.
    for (int i = 0; i < list->size(); ++i) (*list)[i]->rel_ref(nullptr);
    list->clear();
    for (int i = 0; i < widened.size(); ++i) list->insert(widened[i]);
}

}  // namespace

// One step with an occurrence id is enough to bring in its whole job: the other steps are listed
// without testing their own reservation ids.
void ScanSteps::check_for_recurring_steps(Vector<cmStep *> *list) {
    widen(
        this, list, recurring_step,
        [](cmJob *job, std::vector<cmStep *> &out) {
            UiLink<Step> *c = nullptr;
            for (Step *s = job->getFirstStep(c); s; s = job->getNextStep(c))
                if (cmStep *cs = dynamic_cast<cmStep *>(s)) out.push_back(cs);
        },
        // Each step of a recurring job taken whole is marked: the scheduler
        // then keeps it to its occurrence and a query shows it recurring.
        [](cmStep *s) { s->_recurring_step = true; });
}

// Asks the job only for its coscheduled steps, so its other steps cannot make the job be refused.
void ScanSteps::check_for_coschedule_steps(Vector<cmStep *> *list) {
    widen(
        this, list, coscheduled_step,
        [](cmJob *job, std::vector<cmStep *> &out) {
            UiLink<Step> *c = nullptr;
            for (JobStep *s = job->getFirstCoscheduleStep(c); s; s = job->getNextCoscheduleStep(c))
                if (cmStep *cs = dynamic_cast<cmStep *>(s)) out.push_back(cs);
        },
        [](cmStep *) {});
}

int insert_context(Context *obj, void *list, void *must_be_null) {
    if (!obj || !list || must_be_null)
        cvexcept("Invalid entry to insert_context (%p %p %p)., file %s, line %d\n", static_cast<void *>(obj),
                 list, must_be_null, __FILE__, __LINE__);
    obj->get_ref(nullptr);
    return static_cast<SimpleVector<Context *> *>(list)->insert(obj);
}

// ---- ShowThreadCount ---------------------------------------------------------------

void ShowThreadCountTimer::IntervalAction() {
    static const char *const tag = "ShowThreadCount::IntervalAction";
    dprintfx(D_PERF, "ShowThreadCount::IntervalAction: Entered\n");
    if (dprintf_flag_is_set(D_ACCOUNT) && cm::thecm) {
        TransActionCounter total;
        std::vector<cmMachine *> machines;
        current_machines(machines, tag);
        for (cmMachine *m : machines) {
            TransActionCounter *c = TransActionCounter::of(m);
            for (int k = 0; k < TransActionCounter::NUM_KINDS; ++k) total.accumData(k, c->getCount(k));
        }
        release_machines(machines, tag);
        // The kinds are read by position: 0 and 1 are connections, 2 and 3 inbound, 4 and 5
        // outbound transactions, each as total and failed. Outbound is printed first, so the
        // indexes do not run in order.
        dprintfx(D_ACCOUNT, "Total Connections = %d.\n", static_cast<int>(total.getCount(0)));
        dprintfx(D_ACCOUNT, "Failed Connections = %d.\n", static_cast<int>(total.getCount(1)));
        dprintfx(D_ACCOUNT, "Total Out Transactions = %d.\n", static_cast<int>(total.getCount(4)));
        dprintfx(D_ACCOUNT, "Failed Out Transactions = %d.\n", static_cast<int>(total.getCount(5)));
        dprintfx(D_ACCOUNT, "Total In Transactions = %d.\n", static_cast<int>(total.getCount(2)));
        dprintfx(D_ACCOUNT, "Failed In Transactions = %d.\n", static_cast<int>(total.getCount(3)));
    }
    dprintfx(D_PERF, "ShowThreadCount::IntervalAction: Exiting\n");
}

// ---- MonitorMachines ---------------------------------------------------------------

void MonitorMachinesTimer::IntervalAction() {
    dprintfx(D_PERF, "MonitorMachines::IntervalAction: Entered\n");
    // Converts to seconds, so 300000 becomes 300. One figure thus sets both how often machines are
    // looked at and the basic time they may stay silent.
    if (cm::thecm) cm::thecm->monitor_machines(interval() / 1000);
    dprintfx(D_PERF, "MonitorMachines::IntervalAction: Exiting\n");
}

// Gives the seconds of silence allowed. Without STARTD_UP it is the larger of update and two
// schedd report intervals: with update 300, an interval of 200 gives 400, and one of 100 gives
// 300. The doubled value is capped at INT_MAX before it is narrowed to int.
int cm::silence_limit(const cmMachine *m, int update) const {
    if (m->testFlag(cmMachine::STARTD_UP)) return update;
    const long whole_report = std::min(2L * schedd_report_interval, static_cast<long>(INT_MAX));
    return whole_report > update ? static_cast<int>(whole_report) : update;
}

void cm::monitor_machines(int update) {
    static const char *const fn = "monitor_machines";
    // Read once, so the reading pass and the later retest judge a machine against the same time.
    // The references in machines also cover stale, silent and candidates, which take none of their
    // own.
    const time_t now = time(nullptr);
    dprintfx(D_FULLDEBUG, "Entering Monitor Machines interval - %d secs \n", update);

    // 1. Under each machine's lock, read: who is stale, who gets a verify
    // order.
    std::vector<cmMachine *> machines, stale, silent, candidates;
    std::vector<cmStep *> to_be_added;
    current_machines(machines, fn);
    for (cmMachine *m : machines) {
        CM_MACHINE_READ_LOCK(m);
        bool is_stale = false;
        if (m->testFlag(cmMachine::SCHEDD_CONNECTED | cmMachine::STARTD_UP)) {
            const int limit = silence_limit(m, update);
            dprintfx(D_FULLDEBUG, "DEBUG cm_machine %s current time - time_stamp %d, update %d \n",
                     m->name().chars(), static_cast<int>(now - m->_last_contact), limit);
            if (now - m->_last_contact > limit) is_stale = true;
        }
        // INITIATORS_UNACCOUNTED sets VERIFY_NOW in one run, and the next run queues the
        // transaction and clears VERIFY_NOW again. The delay gives the machine one interval to
        // settle before it is asked.
        if (m->testFlag(cmMachine::VERIFY_NOW)) {
            dprintfx(D_FULLDEBUG, "Queueing VerifyJobsOutboundTransaction to Startd %s\n", m->name().chars());
            m->queueStartd(new VerifyJobsOutboundTransaction());
            m->clearFlag(cmMachine::VERIFY_NOW);
        } else if (m->testFlag(cmMachine::INITIATORS_UNACCOUNTED)) {
            m->setFlag(cmMachine::VERIFY_NOW);
        }
        // Catches a machine with no recorded contact even when the flag test above did not apply
        // to it.
        if (m->_last_contact == 0 && m->machine_steps.count() > 0) {
            dprintfx(D_ALWAYS, "cm_machine %s is never up, but jobs are running in that machine\n",
                     m->name().chars());
            is_stale = true;
        }
        // The machine's job queue daemon may keep reporting (its reports
        // count as the machine's contact too) while its execution daemon
        // is dead: the execution daemon is judged on its own reports.
        const bool is_silent = !is_stale && m->testFlag(cmMachine::STARTD_UP) &&
                               m->_last_startd_contact != 0 && now - m->_last_startd_contact > update;
        CM_MACHINE_UNLOCK(m);
        if (is_stale)
            stale.push_back(m);
        else if (is_silent)
            silent.push_back(m);
    }

    // 2.
    if (stale.empty() && silent.empty() && machine_down_list.count() == 0) {
        release_machines(machines, fn);
        return;
    }
    uq_lock(fn);

    // 3. Stale machines are declared down.
    for (cmMachine *m : stale) {
        CM_MACHINE_LOCK(m);
        // Tested again because the machine's lock was let go after the reading pass; a report that
        // arrived meanwhile moves _last_contact forward and the machine is left alone.
        if (m->testFlag(cmMachine::SCHEDD_CONNECTED | cmMachine::STARTD_UP) &&
            now - m->_last_contact > silence_limit(m, update)) {
            // Decided before machine_down() is called, from the flag and step count as they stood.
            // A machine without steps goes down without becoming a candidate, as it has nothing to
            // report.
            if (m->testFlag(cmMachine::STARTD_UP) && m->machine_steps.count() > 0) {
                candidates.push_back(m);
                dprintfx(D_ALWAYS, "cm_machine %s added to machine-down-candidate list\n", m->name().chars());
            }
            dprintfx(D_ALWAYS, "cm_machine %s down\n", m->name().chars());
            m->machine_down();
        } else if (m->_last_contact == 0) {
            candidates.push_back(m);
            dprintfx(D_ALWAYS,
                     "cm_machine %s added tomachine-down-candidate list because there is nostartd update\n",
                     m->name().chars());
        }
        CM_MACHINE_UNLOCK(m);
    }
    // Machines whose execution daemon alone stopped reporting: it is down,
    // the machine's job queue daemon stays up.
    for (cmMachine *m : silent) {
        CM_MACHINE_LOCK(m);
        if (m->testFlag(cmMachine::STARTD_UP) && now - m->_last_startd_contact > update) {
            if (m->machine_steps.count() > 0) {
                candidates.push_back(m);
                dprintfx(D_ALWAYS, "cm_machine %s added to machine-down-candidate list\n", m->name().chars());
            }
            dprintfx(D_ALWAYS, "cm_machine %s: its execution daemon has not reported for %d seconds\n",
                     m->name().chars(), static_cast<int>(now - m->_last_startd_contact));
            m->startd_down();
        }
        CM_MACHINE_UNLOCK(m);
    }

    // 4. Machines declared down in an earlier run: their steps are reported
    // now, unless the execution daemon came back. A step whose job queue
    // daemon is down cannot be told: the machine stays on the list, and its
    // steps are reported again at a later run, once that daemon is up.
    UiList<cmMachine>::cursor_t c = nullptr;
    for (cmMachine *m = machine_down_list.next(c); m; m = machine_down_list.next(c)) {
        CM_MACHINE_LOCK(m);
        bool leave = false;
        if (m->testFlag(cmMachine::STARTD_UP)) {
            leave = true;
        } else {
            m->down_count += 1;
            dprintfx(D_ALWAYS, "cm_machine %s down count is now %d\n", m->name().chars(), m->down_count);
            // A machine that has reported before needs a count of 0 or more, one that never has
            // needs more than 0. A count of -1 becomes 0 above, which is enough for the first,
            // while the second waits another run.
            if ((m->down_count >= 0 && m->_last_contact != 0) ||
                (m->down_count > 0 && m->_last_contact == 0)) {
                leave = true;
                const char *unreached = nullptr;
                for (void *e = m->machine_steps.first(); e; e = m->machine_steps.next()) {
                    cmStep *step = static_cast<cmStep *>(e);
                    dprintfx(D_ALWAYS, "cm_step %s added to to_be_added_steps, mode %d\n", step->id().chars(),
                             step->jobType());
                    step->runPart()._down_machines.insert(m->name());
                    cmMachine *sm = step->scheddMachine();
                    // One step with a reachable schedd machine is enough to set VERIFY_STARTD. A
                    // step with no schedd machine gives an empty name, which still counts as
                    // unreached because the pointer is not null.
                    if (sm && sm->testFlag(cmMachine::SCHEDD_UP))
                        m->setFlag(cmMachine::VERIFY_STARTD);
                    else if (!unreached)
                        unreached = sm ? sm->name().chars() : "";
                    // Queues a step once however many of its machines are handled in this run.
                    // With A and B down, A brings the size to 1 and adds the step; B brings it to
                    // 2 and does not, but its name still goes out in step 6.
                    if (step->run()._down_machines.size() == 1) {
                        step->get_ref(fn);
                        to_be_added.push_back(step);
                    }
                }
                if (unreached) {
                    leave = false;
                    dprintfx(D_ALWAYS,
                             "cm_machine %s stays on machine_down_list: the job queue daemon on %s is down\n",
                             m->name().chars(), unreached);
                }
            }
        }
        CM_MACHINE_UNLOCK(m);
        // The list's reference is dropped after the machine's lock is released, because it may be
        // the last one.
        if (leave) {
            machine_down_list.delete_next(c);
            m->rel_ref(fn);
        }
    }

    // 5. Candidates are reported at the next run.
    for (cmMachine *m : candidates) {
        // Searched first so that a machine is not listed twice when it is a candidate in several
        // runs. The list takes its own reference, since those in machines end with this run.
        UiList<cmMachine>::cursor_t f = nullptr;
        cmMachine *x = machine_down_list.next(f);
        while (x && x != m) x = machine_down_list.next(f);
        if (!x) {
            m->get_ref(fn);
            machine_down_list.insert_last(m);
        }
        dprintfx(D_ALWAYS, "cm_machine %s is to be added to machine_down_list, found %d\n", m->name().chars(),
                 x ? 1 : 0);
    }

    // 6. One MachineFailure order per step, listing its machines that went
    // down.
    for (cmStep *step : to_be_added) {
        cmMachine *sm = step->scheddMachine();
        if (sm && sm->testFlag(cmMachine::SCHEDD_UP)) {
            sm->queueSchedd(new MachineDownCommand(step, step->run()._down_machines));
            dprintfx(D_FULLDEBUG, "Queued command MachineMayBeDown for step %s to %s\n", step->id().chars(),
                     sm->name().chars());
        }
        // Emptied even when no order was queued. Two names left over would keep the size test in
        // step 4 from matching when the step comes up again.
        if (step->hasRunPart()) step->runPart()._down_machines.clear();
        step->rel_ref(fn);
    }

    // 7.
    uq_unlock(fn);
    release_machines(machines, fn);
}

// ---- CleanVqPartitions -------------------------------------------------------------

void CleanVqPartitionsTimer::IntervalAction() {
    dprintfx(D_PERF, "CleanVqPartitions::IntervalAction: Entered\n");
    // The partitions of the machine line are removed by its partition
    // manager (made by init_params when the line is configured), while the
    // line's control system is active.
    CvCluster *c = CvConfigTree::cluster();
    cm *p = cm::thecm;
    if (c && c->vq_enabled() && c->vq_active() && p && p->_vq_partition_manager)
        p->_vq_partition_manager->garbageCollector();
    dprintfx(D_PERF, "CleanVqPartitions::IntervalAction: Exiting\n");
}

// ---- Rebalance ---------------------------------------------------------------------

void RebalanceTimer::IntervalAction() {
    static const char *const fn = "Rebalance::IntervalAction";
    dprintfx(D_PERF, "Rebalance::IntervalAction: Entered\n");
    dprintfx(D_FULLDEBUG, "Entering Rebalancing waiting jobs interval - %d secs \n", interval() / 1000);
    if (!cm::thecm) {
        dprintfx(D_PERF, "Rebalance::IntervalAction: Exiting\n");
        return;
    }
    Vector<cmStep *> list(0, 5);
    // While set, check_step() compares priorities. It is off for process_step_list(), where
    // check_step() only rules out states and process_step() compares under the write lock.
    // cm_scan_steps() takes and releases the Update Queues lock itself, so uq_lock() comes after
    // it.
    _collecting = 1;
    cm_scan_steps(&list, this);
    _collecting = 0;
    uq_lock(fn);
    process_step_list(&list);
    uq_unlock(fn);
    dprintfx(D_PERF, "Rebalance::IntervalAction: Exiting\n");
}

int RebalanceTimer::check_step(cmStep *step) {
    CV_STEP_READ_LOCK(step);
    int rc = 1;
    switch (step->state()) {
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::REMOVE_PENDING:
        case Step::VACATE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::NOTRUN:
            rc = 0;
            break;
        // A state not listed above counts as waiting, so a newly added one would be rebalanced.
        default:
            if (_collecting) {
                int now = step->calculate_sysprio();
                rc = now != step->calculatedSysprio();
                if (rc)
                    dprintfx(D_FULLDEBUG, "Sysprio of step %s has changed from %d to %d\n",
                             step->id().chars(), step->calculatedSysprio(), now);
            }
            break;
    }
    CV_STEP_UNLOCK(step);
    return rc;
}

void RebalanceTimer::process_step(cmStep *step) {
    cm *p = cm::thecm;
    CV_STEP_WRITE_LOCK(step);
    int now = step->calculate_sysprio();
    if (now != step->calculatedSysprio()) {
        // The step leaves its queues before its priorities change, because the orderings in
        // QueueOrder.cpp read _sysprio and _calculated_sysprio. Changing a key in place could
        // leave the step where a search no longer finds it.
        p->dequeue_step(step);
        if (step->isQueued()) {
            if (!step->_uclass_rec || !step->_uclass_rec->queued_queue.remove(step))
                cvexcept("Step %s not in user class queue., file %s, line %d\n", step->id().chars(), __FILE__,
                         __LINE__);
            if (!step->_gclass_rec || !step->_gclass_rec->queued_queue.remove(step))
                cvexcept("Step %s not in group class queue., file %s, line %d\n", step->id().chars(),
                         __FILE__, __LINE__);
        } else {
            cm_queues::take_from_class_not_queued(step);
            step->clearFlag(cmStep::SF_NOTQUEUED_REASONS);
        }
        // _sysprio may already equal the new result while _calculated_sysprio does not. Going from
        // 50 to 60 saves 50 in _prev_sysprio; if _sysprio is already 60, the older saved value is
        // kept.
        if (now != step->_sysprio) {
            step->_prev_sysprio = step->_sysprio;
            step->_sysprio = now;
        }
        step->_calculated_sysprio = now;
        p->add_to_user(step);
        p->enqueue_step(step);
        dprintfx(D_FULLDEBUG, "Changed sysprio of step %s to %d\n", step->id().chars(), now);
    }
    CV_STEP_UNLOCK(step);
}

void MonitorLocalCMsTimer::IntervalAction() {
    dprintfx(D_PERF, "MonitorLocalCMs::IntervalAction: Entered\n");
    if (cm::thecm != nullptr) cm::thecm->pollingLocalCM();
    dprintfx(D_PERF, "MonitorLocalCMs::IntervalAction: Exiting\n");
}
