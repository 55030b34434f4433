// PreemptJob (95, sent by cvpreempt): an administrator preempts steps by a
// method, or resumes steps preempted by suspension.
//
// In:   one CvPreemptParms record (type 0 preempt, 1 resume, 2 preempt for
//       the system; method 0 suspend, 1 vacate, 2 remove, 3 vacate and
//       system hold, 4 vacate and user hold; the user, host, step and job
//       lists, or the single step id when its flag is above 0).
// Out:  one int: 0 accepted, -1 the requester is no administrator, -2 no
//       step matched, -4 none of the steps matched qualifies. A record that
//       cannot be read or fails validation gets no answer. The steps are
//       chosen, the answer sent, then the steps acted on; a step that does
//       not qualify is logged and left alone.
// Who:  administrators, by the connection's identity.
// Orders: PreemptJob (95) to the job queue daemon for a suspension,
// JobTerminate (133) for the vacate and remove methods.
#include <ctime>

#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "cm/tx/ScheddOrders.h"
#include "cm/tx/UserCmd.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/CmdRecords.h"

namespace {

enum { SV_SCALE_ACROSS = 0x200, SV_DSTG_IN = 0x800, SV_DSTG_OUT = 0x1000 };

int sv_flags(cmStep *step) {
    StepVars *sv = step->stepVars();
    return sv ? sv->_flags : 0;
}

int scheduler_kind() {
    cm *p = cm::thecm;
    return p && p->scheduler() ? p->scheduler()->kind() : Scheduler::HOLD_AND_DEFER;
}

// The preemption history's entry of a preemption by a user; `former` 0
// running, 1 preempted.
void record_user_preemption(cmStep *step, int former) {
    cmStep::RunPart &r = step->runPart();
    r._preempted_by = "user";
    r._preempt_time = time(nullptr);
    r._resume_time = -1;
    r._preempt_former_state = former;
    r._preempt_log_kind = 0;
    step->generatePreemptionLog();
}

}  // namespace

PreemptJobInboundTransaction::~PreemptJobInboundTransaction() { cm::tapNegotiatorThread(); }

int PreemptJobInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "Got Preempt command\n");
    dprintfx(D_PERF, "@@@ PreemptJob\n");
    CvPreemptParms rec;
    const char *error = "Error found processing Preempt command\n";
    if (!take_request(rec, {&rec.user_list, &rec.host_list, &rec.step_list, &rec.job_list}, error))
        return status() ? 1 : 0;
    if (rec.single_step_flag > 0) {
        _users.clear();
        _hosts.clear();
        _jobs.clear();
        _steps.clear();
        _steps.insert(rec.single_step);
        if (!initialize_for_usercommand(&rec)) {
            dprintfx(D_ALWAYS, "%s", error);
            return 1;
        }
    }
    if (rec.request_type < 0 || rec.request_type > 2 || rec.method < 0 || rec.method > 4) {
        dprintfx(D_ALWAYS, "%s", error);
        return 1;
    }
    _preempt_type = rec.request_type;
    _method = rec.method;
    if (!isCorvaneAdministrator()) {
        dprintfx(D_ALWAYS, "Corvane administrator must issue PREEMPT command\n");
        answer(-1);
        setStatus(1);
        return 1;
    }
    _host_filter = 0;
    _found = 0;
    Vector<cmStep *> steps(0, 5);
    if (_users.size() > 0) {
        _host_filter = _hosts.size() > 0;
        scan_userlist(&steps);
    } else if (_hosts.size() > 0) {
        scan_hostlist(&steps);
    } else if (_steps.size() == 0 && _jobs.size() == 0) {
        answer(0);
        setStatus(1);
        dprintfx(D_ALWAYS, "Unknown preempt command type.\n");
        return 1;
    } else {
        if (_jobs.size() > 0) scan_cmdjoblist(&steps);
        if (_steps.size() > 0) scan_cmdsteplist(&steps);
    }
    // No step matched, or none could be acted on, is the requester's to
    // know; the steps accepted are acted on after the answer.
    answer(!_found ? CmdParms::REPLY_NOT_FOUND
                   : (steps.size() ? CmdParms::REPLY_DONE : CmdParms::REPLY_UNCHANGED));
    setStatus(1);
    {
        CmQueuesLock l(cm::thecm, "PreemptCommand::do_command");
        check_for_coschedule_steps(&steps);
        process_step_list(&steps);
    }
    if (cm::thecm && cm::thecm->cycle_requested) {
        dprintfx(D_ALWAYS, "Tapping the negotiator thread.\n");
        cm::tapNegotiatorThread();
    }
    return 1;
}

int PreemptJobInboundTransaction::check_step(cmStep *step) {
    if (!host_filter_passes(step)) return 0;
    _found = 1;
    const char *id = step->id().chars();
    const int state = step->state();
    if (_preempt_type == CvPreemptParms::RESUME) {
        if (state == Step::PREEMPTED) return 1;
        dprintfx(D_ALWAYS, "Step %s found not preempted by Resume command.\n", id);
        return 0;
    }
    if (state != Step::PENDING && state != Step::STARTING && state != Step::RUNNING &&
        state != Step::PREEMPTED && state != Step::RESUME_PENDING) {
        dprintfx(
            D_ALWAYS,
            "Step %s found not running, pending, resume pending, system preempted, or starting by Preempt "
            "command, so cannot preempt this step.\n",
            id);
        return 0;
    }
    const int kind = scheduler_kind();
    if (kind != Scheduler::BACKFILL && kind != Scheduler::API) return 1;
    if (sv_flags(step) & (SV_DSTG_IN | SV_DSTG_OUT)) {
        dprintfx(D_ALWAYS, "Step %s is data stage step, the step will not be preempted.\n", id);
        return 0;
    }
    if (!step->_preemptable) {
        dprintfx(D_ALWAYS, "Step %s has been marked non preemptable, the step will not be preempted.\n", id);
        return 0;
    }
    if (kind == Scheduler::BACKFILL && _method == CvPreemptParms::SUSPEND && !step->_suspendable) {
        dprintfx(
            D_ALWAYS,
            "Step %s is not suspendable (running on non-orvos machine?), the step will not be preempted.\n",
            id);
        return 0;
    }
    return 1;
}

void PreemptJobInboundTransaction::process_step(cmStep *step) {
    const char *id = step->id().chars();
    if (sv_flags(step) & SV_SCALE_ACROSS) {
        dprintfx(D_ALWAYS, "Preemption is not supported for scale-across step %s. \n", id);
        return;
    }
    if (sv_flags(step) & (SV_DSTG_IN | SV_DSTG_OUT)) {
        dprintfx(D_ALWAYS, "Preemption is not supported for data stage step %s. \n", id);
        return;
    }
    cm *p = cm::thecm;
    JobStartPreemptCollection *coll = nullptr;
    if (scheduler_kind() == Scheduler::BACKFILL) {
        coll = JobStartPreemptCollection::theInstance();
        CV_WRITE_LOCK(coll->lock(), "JobStartPreemptCollection");
    }
    CV_STEP_WRITE_LOCK(step);
    string who = userName();
    if (_preempt_type == CvPreemptParms::RESUME) {
        step->preempt_unhold();
        dprintfx(D_FULLDEBUG, "Step %s resumed by user %s\n", id, who.chars());
    } else if (_preempt_type == CvPreemptParms::PREEMPT && step->state() == Step::PREEMPTED) {
        // Preempted by the system already: from now on only a user's resume
        // brings it back; no new order is sent.
        if (p && p->dequeue_systempreempted(step)) {
            record_user_preemption(step, 1);
            step->_preempting_step_id.clear();
            p->enqueue_step_user_preempted(step);
        } else {
            dprintfx(D_ALWAYS, "step %s not found in system preempted queue\n", id);
        }
    } else {
        record_user_preemption(step, 0);
        int method = _method;
        cmJob *job = step->cmjob();
        const Job *base = job;
        if (base && base->kind() == 1 &&
            (method == CvPreemptParms::VACATE || method == CvPreemptParms::VACATE_SYSTEM_HOLD ||
             method == CvPreemptParms::VACATE_USER_HOLD)) {
            method = CvPreemptParms::REMOVE;
            dprintfx(
                D_ALWAYS,
                "Interactive step %s can not be preempted by a vacate method, the step will be removed.\n",
                id);
        }
        switch (method) {
            case CvPreemptParms::SUSPEND:
                // The backfill pass must know the step is on its way out, so
                // that its report finds it among the steps being preempted.
                if (coll) coll->getPreemptPendingCMStepContainer(step);
                if (_preempt_type == CvPreemptParms::PREEMPT_SYSTEM) {
                    step->_preempting_step_id = "Corvane";
                    step->preempt_nohold();
                } else {
                    step->_preempting_step_id.clear();
                    step->preempt_hold();
                }
                break;
            case CvPreemptParms::VACATE:
                step->terminate(who, cmStep::TERMINATE_VACATE);
                break;
            case CvPreemptParms::REMOVE:
                step->terminate(who, cmStep::TERMINATE_REMOVE);
                break;
            case CvPreemptParms::VACATE_SYSTEM_HOLD:
                step->terminate(who, cmStep::TERMINATE_VACATE_SYSTEM_HOLD);
                break;
            default:
                step->terminate(who, cmStep::TERMINATE_VACATE_USER_HOLD);
                break;
        }
        dprintfx(D_FULLDEBUG, "Step %s preempted by method %s by user %s\n", id, preemptMethodName(method),
                 who.chars());
    }
    CV_STEP_UNLOCK(step);
    if (coll) CV_UNLOCK(coll->lock(), "JobStartPreemptCollection");
}
