// JobBind (126, sent by cvbind): binds idle steps to an advance
// reservation, or unbinds them.
//
// In:   one CvBindParms record (job and step lists, the reservation id,
//       maybe naming an occurrence, the unbind flag, the bind mode 0, 4 or
//       8).
// Out:  one int: 0 accepted; -5 the record failed validation; -14 the
//       scheduler is not BACKFILL; -17 no reservation id, no such
//       reservation, an occurrence that has passed, or an occurrence of a
//       reservation that is not recurring; -19 the requester may not use
//       the reservation, or a named step is neither the requester's nor
//       may an administrator's request touch it (the whole request is then
//       refused and nothing changes); -21 the reservation is cancelled or
//       complete; -15 no step named exists; -16 none of them can be bound
//       (not idle, ...) nor is bound as asked already. A record that cannot
//       be read gets no answer.
// Who:  per step its owner or an administrator; per reservation its users
//       or an administrator; decided by the connection's identity.
// Orders: JobBind (126) to each bound or unbound step's job queue daemon.
#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/Scheduler.h"
#include "cm/tx/ScheddOrders.h"
#include "cm/tx/UserCmd.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/streams/CvStream.h"

namespace {

enum { SV_SCALE_ACROSS = 0x200 };

bool finished(int state) {
    return state == Step::REMOVE_PENDING || state == Step::COMPLETED || state == Step::REMOVED ||
           state == Step::CANCELED || state == Step::NOTRUN;
}

bool unusable(const cmReservation *r) {
    return r->_state == cmReservation::CANCEL || r->_state == cmReservation::COMPLETE;
}

// A step of a job bound to a recurring reservation: it asks for an
// occurrence.
bool recurring_step(const cmStep *step) {
    int occurrence = -1;
    cut_occurrence_id(step->_reservation_id, occurrence);
    return occurrence >= 0;
}

const char *scheduler_name(int kind) {
    switch (kind) {
        case Scheduler::BACKFILL:
            return "BACKFILL";
        case Scheduler::API:
            return "API";
        default:
            return "HOLD_AND_DEFER";
    }
}

}  // namespace

JobBindInboundTransaction::~JobBindInboundTransaction() {
    if (_reservation)
        _reservation->rel_ref("virtual JobBindInboundTransaction::~JobBindInboundTransaction()");
    cm::tapNegotiatorThread();
}

int JobBindInboundTransaction::reply(int code) {
    dprintfx(D_RESERVATION, "RES: JobBindCmd: answer %d (%s)\n", code, reservation_rc(code));
    answer(code);
    setStatus(1);
    return 1;
}

int JobBindInboundTransaction::do_command() {
    static const char *const code_name = "JobBindCmd";
    dprintfx(D_RESERVATION | D_FULLDEBUG, "RES: Got JobBindCmd from API\n");
    dprintfx(D_PERF, "@@@ JobBind\n");
    cm *p = cm::thecm;
    const int kind = p && p->scheduler() ? p->scheduler()->kind() : Scheduler::HOLD_AND_DEFER;
    if (kind != Scheduler::BACKFILL) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: Advance Reservation does not support the %s scheduler.\n",
                 code_name, scheduler_name(kind));
        // The request is passed over, so that the connection stays in step.
        if (CvStream *s = getStream()) {
            s->decode();
            s->skiprecord();
        }
        return reply(-14);
    }
    CvBindParms rec;
    if (!read_record(&rec)) {
        dprintfx(D_ALWAYS, "RES: %s: Error found processing JobBindCmd command.\n", code_name);
        setStatus(0);
        return 0;
    }
    copy_list(_jobs, rec.job_list);
    copy_list(_steps, rec.step_list);
    if (!initialize_for_usercommand(&rec) || rec.reservation_id.length() > 1024 ||
        (rec.bind_mode != CvBindParms::MODE_DEFAULT && rec.bind_mode != CvBindParms::MODE_FIRM &&
         rec.bind_mode != CvBindParms::MODE_SOFT)) {
        dprintfx(D_ALWAYS, "RES: %s: Error found processing JobBindCmd command.\n", code_name);
        return reply(-5);
    }
    const int admin = isCorvaneAdministrator();
    dprintfx(D_RESERVATION, "RES: JobBindCmd: requestor=%s, isCVadmin=%d, securityId=%s\n",
             userName().chars(), admin, userName().chars());
    _reservation_id = rec.reservation_id;
    _unbind = rec.unbind;
    _bind_mode = rec.bind_mode;

    if (_unbind) {
        dprintfx(D_RESERVATION, "RES: JobBindCmd: Unbind Request\n");
    } else {
        int occurrence = -1;
        cut_occurrence_id(_reservation_id, occurrence);
        dprintfx(D_RESERVATION, "RES: JobBindCmd: Bind Request to Reservation %s\n", _reservation_id.chars());
        if (_reservation_id.length() == 0) return reply(-17);
        _reservation = find_reservation(_reservation_id);
        if (!_reservation && occurrence >= 0)
            _reservation = find_reservation(cut_occurrence_id(_reservation_id, occurrence));
        const char *id = _reservation_id.chars();
        if (!_reservation) {
            dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: Reservation %s does not exist.\n", code_name, id);
            return reply(-17);
        }
        const cmReservation *current = _reservation->_current_occurrence;
        if (occurrence >= 0 && current && occurrence < current->_occurrence_id) {
            dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: Reservation %s has passed, current occurrence is %d \n",
                     code_name, id, current->_occurrence_id);
            return reply(-17);
        }
        if (occurrence >= 0 && !_reservation->_recurring) {
            dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: Reservation %s is not recurring reservation. \n",
                     code_name, id);
            return reply(-17);
        }
        if (unusable(_reservation)) {
            dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: reservation %s is in the %s state.\n", code_name, id,
                     reservation_state(_reservation->_state));
            return reply(-21);
        }
        if (!admin && !_reservation->canUse(userName())) {
            dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: %s has no permission to bind steps to reservation %s.\n",
                     code_name, userName().chars(), id);
            return reply(-19);
        }
        if (_bind_mode == CvBindParms::MODE_DEFAULT)
            _bind_mode = (_reservation->_flags & cmReservation::FLAG_FIRM_DEFAULT) ? CvBindParms::MODE_FIRM
                                                                                   : CvBindParms::MODE_SOFT;
    }

    // A step named that is neither the requester's nor open to an
    // administrator refuses the whole request.
    _refused = 0;
    Vector<cmStep *> steps(0, 5);
    if (_jobs.size() > 0) scan_cmdjoblist(&steps);
    if (_steps.size() > 0) scan_cmdsteplist(&steps);
    if (_refused) {
        release_refs(&steps);
        return reply(-19);
    }
    // Nothing to bind is no success: no named step exists (-15), or none
    // of them can be bound (-16: not idle, or another reason each step's
    // line gives). Steps bound as asked already, and an unbind of steps
    // bound to nothing, leave them as asked.
    if (_named == 0 || (steps.size() == 0 && !_unbind && _as_asked == 0)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: no step of the request %s.\n", code_name,
                 _named == 0 ? "exists" : "can be bound");
        release_refs(&steps);
        return reply(_named == 0 ? -15 : -16);
    }
    reply(0);
    CmQueuesLock l(p, "RES: JobBindInboundTransaction::do_command");
    if (_unbind || !unusable(_reservation)) {
        check_for_coschedule_steps(&steps);
        check_for_recurring_steps(&steps);
        process_step_list(&steps);
    } else {
        dprintfx(
            D_RESERVATION | D_QUEUE,
            "RES: JobBindInboundTransaction::do_command: Reservation %s is in %s state. The bind request is "
            "ignored.\n",
            _reservation_id.chars(), reservation_state(_reservation->_state));
        release_refs(&steps);
    }
    return 1;
}

int JobBindInboundTransaction::check_step(cmStep *step) {
    ++_named;
    const char *id = step->id().chars();
    if (!check_permission(step)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: %s has no permission to bind or unbind step %s.\n",
                 userName().chars(), id);
        _refused = 1;
        return 0;
    }
    const int state = step->state();
    if (!_unbind) {
        if (!cm_idle_like(state)) {
            dprintfx(D_ALWAYS,
                     "RES: JobBindCmd: step %s(STATE:%s) is not in an idle-like state. Bind request is "
                     "ignored.\n",
                     id, Step::stateName(state));
            return 0;
        }
        if (step->_reservation_id == _reservation_id && step->_reservation_binding == _bind_mode) {
            dprintfx(D_ALWAYS,
                     "RES: JobBindCmd: step %s is already bound to reservation %s. Bind request is "
                     "ignored.\n",
                     id, _reservation_id.chars());
            ++_as_asked;
            return 0;
        }
        if (recurring_step(step) && _bind_mode == CvBindParms::MODE_SOFT) {
            dprintfx(D_ALWAYS,
                     "RES: JobBindCmd: step %s is recurring step, can NOT soft binding to reservation %s. "
                     "Bind request is ignored.\n",
                     id, _reservation_id.chars());
            return 0;
        }
    } else if (step->_reservation_id.length() == 0) {
        dprintfx(D_ALWAYS,
                 "RES: JobBindCmd: step %s is not bound to any reservation. Unbind request is ignored.\n",
                 id);
        return 0;
    }
    StepVars *sv = step->stepVars();
    if (sv && (sv->_flags & SV_SCALE_ACROSS)) {
        dprintfx(D_ALWAYS,
                 "RES: JobBindCmd: Reservation binding is not supported for scale-across step %s.\n", id);
        return 0;
    }
    if (_unbind) {
        if (finished(state)) {
            dprintfx(D_ALWAYS, "RES: JobBindCmd: step %s is completed or removed\n", id);
            return 0;
        }
        return 1;
    }
    const bool vq_step = step->jobType() == cmStep::JOB_TYPE_VELQUON;
    const bool vq_reservation = _reservation && _reservation->_vq_partition != nullptr;
    if (vq_step && !vq_reservation) {
        dprintfx(D_RESERVATION,
                 "RES: JobBindCmd: Not binding VQ step %s to non-VQ reservation %s. Bind request is "
                 "ignored.\n",
                 id, _reservation_id.chars());
        return 0;
    }
    if (!vq_step && vq_reservation) {
        dprintfx(D_RESERVATION,
                 "RES: JobBindCmd: Not binding non-VQ step %s to VQ reservation %s. Bind request is "
                 "ignored.\n",
                 id, _reservation_id.chars());
        return 0;
    }
    return 1;
}

void JobBindInboundTransaction::process_step(cmStep *step) {
    cm *p = cm::thecm;
    dprintfx(D_RESERVATION, "RES: JobBindCmd: step %s\n", step->id().chars());
    CV_STEP_WRITE_LOCK(step);
    p->dequeue_step(step);
    cm_leave_class_trees(step);
    unbind_step(step);
    if (!_unbind) {
        step->_reservation_id = _reservation_id;
        if (_bind_mode == CvBindParms::MODE_FIRM || _bind_mode == CvBindParms::MODE_SOFT)
            step->_reservation_binding = _bind_mode;
    }
    p->add_to_user(step);
    p->enqueue_step(step);
    if (dprintf_flag_is_set(D_QUEUE)) {
        dprintfx(D_QUEUE, "RES: Queues after JobBindInboundTransaction::do_command:\n");
        p->show_queues(step);
    }
    p->cycle_requested = 1;
    sendJobBindInfo(step);
    CV_STEP_UNLOCK(step);
}
