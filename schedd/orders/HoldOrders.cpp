// Flag (4), priority (5) and not-run (65) orders from the central manager,
// and the daemon's hold requests (40) to it (see HoldOrders.h).
#include "schedd/orders/HoldOrders.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/streams/CvStream.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/lifecycle/CmReports.h"
#include "cvapi/queuefile/JobQueue.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

const char *const kFlagsTag = "jobFlagsCommand->findStep";
const char *const kPrioTag = "jobPrioCommand->findStep";
const char *const kNotrunTag = "jobNotrunCommand->findStep";

// The one-int answer; false when it could not be written.
bool answer(CvStream &s, int value) {
    s.encode();
    if (!s.route(value) || !s.endofrecord(true)) return false;
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s.get_fd());
    return true;
}

bool removed_or_completed(LmStep *st) {
    const int s = st->state();
    return s == Step::REMOVED || s == Step::COMPLETED || s == Step::REMOVE_PENDING;
}

// A step this daemon does not hold: the central manager is told it is
// removed (code 8, the step id alone), so that both daemons drop it.
void report_unknown(LmDaemon *d, const string &stepId) {
    d->queueJobUpdateToNegotiator(new JobStatusOutboundTransaction(8, stepId));
}

}  // namespace

// ---- 4: JobFlags -------------------------------------------------------------------

int JobFlagsInboundTransaction::do_command() {
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->jobFlagsCommand(*getStream());
    return 0;
}

namespace {

// One step's new flags and hold times as an order carries them.
struct FlagsEntry {
    string stepId;
    int flags = 0;
    int words[3] = {0, 0, 0};  // the hold times carried, as 32-bit words
    int carried = 0;           // how many of them were read
};

// Each time is a 32-bit word of unsigned seconds: one past 2038 keeps its
// value instead of turning negative.
int64_t hold_time_of(int word) { return static_cast<int64_t>(static_cast<uint32_t>(word)); }

// The hold times the peer's version carries (two from 160, three from
// 161): the name of the first that could not be read, or null.
const char *read_hold_times(CvStream &s, int version, FlagsEntry &e) {
    static const char *const names[3] = {"user_hold_time", "last_hold_time", "last_system_hold_time"};
    const int n = version >= 161 ? 3 : version >= 160 ? 2 : 0;
    for (e.carried = 0; e.carried < n; ++e.carried)
        if (!s.route(e.words[e.carried])) return names[e.carried];
    return nullptr;
}

// A step's id and new flags word, logged; false (logged) when one of them
// cannot be read.
bool read_step_and_flags(CvStream &s, FlagsEntry &e) {
    if (!s.route(e.stepId)) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Cannot receive stepid from CM.\n");
        return false;
    }
    dprintfx(D_PERF, "@@@ JobFlags stepid %s\n", e.stepId.chars());
    if (!s.route(e.flags)) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot receive flags from CM.\n", e.stepId.chars());
        return false;
    }
    dprintfx(D_SCHEDD, "JOB_FLAGS: Step %s new flags %d.\n", e.stepId.chars(), e.flags);
    return true;
}

// A step's values before an order changed them.
struct FlagsUndo {
    string stepId;
    Job *job;
    int flags;
    int64_t times[3];
};

// Applies one step's flags (the times it carried; the others keep their
// values). With `store` the step is written to the job queue at once;
// without, the step, its job and its old values go to `undo`: the caller
// writes each job and puts the old values back when the write fails.
void apply_job_flags(LmDaemon *d, const FlagsEntry &e, bool store, std::vector<FlagsUndo> *undo) {
    static const char *const fn = "void LmDaemon::jobFlagsCommand(CvStream&)";
    const char *id = e.stepId.chars();
    ScheddStep *step = d->findStep(e.stepId, kFlagsTag);
    if (!step || !step->step) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Cannot find step %s. Sending REMOVED to CM.\n", id);
        if (step) step->rel_stepRef(fn);
        report_unknown(d, e.stepId);
        return;
    }
    step->Lock(kFlagsTag);
    LmStep *st = step->step;
    if (removed_or_completed(st)) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s is REMOVED or COMPLETED.\n", id);
        d->tellCM(step, Step::REMOVED, nullptr);
    } else {
        const int old_flags = st->_flags;
        const int64_t old_times[3] = {st->holdTime(0), st->holdTime(1), st->holdTime(2)};
        int64_t times[3] = {old_times[0], old_times[1], old_times[2]};
        for (int i = 0; i < e.carried; ++i) times[i] = hold_time_of(e.words[i]);
        const bool was_held = st->held();
        const int old_state = st->state();
        d->requeueStepFlags(step, e.flags, times[0], times[1], times[2]);
        const bool held_now = st->held();
        if ((st->stepVars()->_flags & LmStep::SCALE_ACROSS) && !was_held && held_now &&
            old_state == Step::IDLE) {
            dprintfx(D_ALWAYS, "SA: Idle step %s is going to hold, remove it from all local clusters\n", id);
            d->tellClusterCMs(step, Step::REMOVED);
            st->removeAllStepClusters();
        }
        if (!store) {
            undo->push_back({e.stepId, st->job(), old_flags, {old_times[0], old_times[1], old_times[2]}});
        } else if (d->storeStep(step, fn) < 0) {
            int err = errno;
            char buf[128];
            dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot store new flags. errno = %d (%s)\n", id, err,
                     strerror_r(err, buf, sizeof buf));
            // Memory follows the file: the step keeps what is stored.
            st->_flags = old_flags;
            for (int i = 0; i < 3; ++i) st->setHoldTime(i, old_times[i]);
        }
    }
    step->UnLock(kFlagsTag);
    step->rel_stepRef(fn);
}

}  // namespace

// The order names one step; from a central manager that changes several
// steps of a job at once, the first step's fields are followed by the count
// of further steps and their fields, in the same form. The whole order is
// read before any step changes, each job it touches is written once, and
// the answer is the number of steps the order carried: a daemon that reads
// only the first step answers 1, and the central manager then sends the
// others one by one.
void LmDaemon::jobFlagsCommand(CvStream &s) {
    s.decode();
    FlagsEntry first;
    if (!read_step_and_flags(s, first)) return;
    const int version = s.peer_version() > 0 ? s.peer_version() : CV_PROTOCOL_VERSION;
    const char *failed = read_hold_times(s, version, first);
    int more = 0;
    if (failed || !s.route(more) || more <= 0) {
        // One step. Its times count only for a step that is found and not
        // removed, completed or being removed.
        if (failed) {
            ScheddStep *step = findStep(first.stepId, kFlagsTag);
            const bool needed = step && step->step && !removed_or_completed(step->step);
            if (step) step->rel_stepRef("void LmDaemon::jobFlagsCommand(CvStream&)");
            if (needed) {
                dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot receive %s from CM.\n", first.stepId.chars(),
                         failed);
                return;
            }
        }
        s.skiprecord();
        apply_job_flags(this, first, true, nullptr);
        if (!answer(s, 1))
            dprintfx(D_ALWAYS, "JOB_FLAGS: Error sending ack to CM for step %s.\n", first.stepId.chars());
        return;
    }
    std::vector<FlagsEntry> entries(1, first);
    for (int i = 0; i < more; ++i) {
        FlagsEntry e;
        if (!read_step_and_flags(s, e)) return;
        if (const char *f = read_hold_times(s, version, e)) {
            dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot receive %s from CM.\n", e.stepId.chars(), f);
            return;
        }
        entries.push_back(e);
    }
    s.skiprecord();
    std::vector<FlagsUndo> undo;
    for (const FlagsEntry &e : entries) apply_job_flags(this, e, false, &undo);
    // Each job once, at its first step changed.
    for (size_t k = 0; k < undo.size() && jobQueue; ++k) {
        Job *job = undo[k].job;
        if (!job || std::any_of(undo.begin(), undo.begin() + static_cast<std::ptrdiff_t>(k),
                                [job](const FlagsUndo &u) { return u.job == job; }))
            continue;
        // The job is written holding that step, referenced and locked, as a
        // one-step order writes it: a job that went meanwhile (its steps out
        // of the store) is neither read nor written back.
        ScheddStep *held = findStep(undo[k].stepId, kFlagsTag);
        if (!held || !held->step || held->step->job() != job) {
            if (held) held->rel_stepRef("void LmDaemon::jobFlagsCommand(CvStream&)");
            continue;
        }
        held->Lock(kFlagsTag);
        if (dprintf_flag_is_set(D_SPOOL)) dprintfx(D_SPOOL, "(%s)Writing to job Q\n", job->id().chars());
        const int rc = jobQueue->update(*job);
        const int err = errno;
        held->UnLock(kFlagsTag);
        held->rel_stepRef("void LmDaemon::jobFlagsCommand(CvStream&)");
        if (rc >= 0) continue;
        char buf[128];
        strerror_r(err, buf, sizeof buf);
        // Memory follows the file: the job's steps keep what is stored.
        for (const FlagsUndo &u : undo) {
            if (u.job != job) continue;
            dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot store new flags. errno = %d (%s)\n",
                     u.stepId.chars(), err, buf);
            ScheddStep *step = findStep(u.stepId, kFlagsTag);
            if (!step) continue;
            if (step->step) {
                step->Lock(kFlagsTag);
                step->step->_flags = u.flags;
                for (int i = 0; i < 3; ++i) step->step->setHoldTime(i, u.times[i]);
                step->UnLock(kFlagsTag);
            }
            step->rel_stepRef("void LmDaemon::jobFlagsCommand(CvStream&)");
        }
    }
    if (!answer(s, static_cast<int>(entries.size())))
        dprintfx(D_ALWAYS, "JOB_FLAGS: Error sending ack to CM for step %s.\n", first.stepId.chars());
}

// ---- 5: JobPrio --------------------------------------------------------------------

int JobPrioInboundTransaction::do_command() {
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->jobPrioCommand(*getStream());
    return 0;
}

void LmDaemon::jobPrioCommand(CvStream &s) {
    static const char *const fn = "void LmDaemon::jobPrioCommand(CvStream&)";
    s.decode();
    string stepId;
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "PRIO: Cannot receive stepid from CM.\n");
        return;
    }
    dprintfx(D_PERF, "@@@ JobPrio %s\n", stepId.chars());
    int prio = 0;
    if (!s.route(prio)) {
        dprintfx(D_ALWAYS, "PRIO: Step %s cannot receive priority from CM.\n", stepId.chars());
        return;
    }
    s.skiprecord();
    dprintfx(D_SCHEDD, "PRIO: Step %s new priority %d.\n", stepId.chars(), prio);
    ScheddStep *step = findStep(stepId, kPrioTag);
    if (!step || !step->step) {
        dprintfx(D_ALWAYS, "PRIO: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", stepId.chars());
        if (step) step->rel_stepRef(fn);
        report_unknown(this, stepId);
    } else {
        step->Lock(kPrioTag);
        LmStep *st = step->step;
        if (removed_or_completed(st)) {
            dprintfx(D_ALWAYS, "PRIO: Step %s is REMOVED or COMPLETED.\n", stepId.chars());
            tellCM(step, Step::REMOVED, nullptr);
        } else {
            StepVars *sv = st->stepVars();
            const int old = sv->_user_priority;
            sv->_user_priority = prio;
            if (storeStep(step, fn) < 0) {
                int err = errno;
                char buf[128];
                dprintfx(D_ALWAYS, "PRIO: %s can not store new priority of %d. errno = %d (%s)\n",
                         stepId.chars(), prio, err, strerror_r(err, buf, sizeof buf));
                sv->_user_priority = old;
            }
        }
        step->UnLock(kPrioTag);
        step->rel_stepRef(fn);
    }
    if (!answer(s, 1)) dprintfx(D_ALWAYS, "PRIO: Error sending ack to CM for step %s.\n", stepId.chars());
}

// ---- 65: JobNotRun -----------------------------------------------------------------

int JobNotrunInboundTransaction::do_command() {
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->jobNotrunCommand(*getStream());
    return 0;
}

void LmDaemon::jobNotrunCommand(CvStream &s) {
    static const char *const fn = "void LmDaemon::jobNotrunCommand(CvStream&)";
    s.decode();
    string stepId;
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "NOT_RUN: Cannot receive stepid from CM.\n");
        answer(s, -1);
        return;
    }
    dprintfx(D_PERF, "@@@ JobNotRun stepid %s\n", stepId.chars());
    string messages;
    if (!s.route(messages)) {
        dprintfx(D_ALWAYS, "NOT_RUN: Cannot receive messages from CM.\n");
        answer(s, -1);
        return;
    }
    s.skiprecord();
    dprintfx(D_FULLDEBUG, "NOT_RUN: Received messages: %s", messages.chars());
    dprintfx(D_SCHEDD, "NOT_RUN: Marking step %s \"not runnable\".\n", stepId.chars());
    ScheddStep *step = findStep(stepId, kNotrunTag);
    if (step && !step->step) {
        step->rel_stepRef(fn);
        step = nullptr;
    }
    if (step) {
        step->Lock(kNotrunTag);
        LmStep *st = step->step;
        const int s0 = st->state();
        if (s0 == Step::COMPLETED || s0 == Step::REMOVED || s0 == Step::NOTRUN) {
            // Ended already: nothing is ended twice.
            dprintfx(D_SCHEDD, "NOT_RUN: Step %s has already ended (%s).\n", stepId.chars(),
                     Step::stateName(s0));
        } else {
            st->exitCode = 1002;
            st->setExitCodeForDstgSteps();
            if (messages.length() > 0) st->appendMessages(messages);
            step->flags |= ScheddStep::NO_REPORT;
            if (st->job() && st->job()->kind() == 1) {
                dprintfx(D_SCHEDD, "NOT_RUN: Forwarding NOTRUN to API.\n");
                if (s0 != Step::NOTRUN) {
                    dprintfx(D_ALWAYS, "CV: Step %s: state change %s(old)->%s(cur)->%s(new)\n",
                             stepId.chars(), Step::stateName(st->_prev_state), Step::stateName(s0),
                             Step::stateName(Step::NOTRUN));
                    st->_prev_state = s0;
                    st->set_state(Step::NOTRUN);
                    st->_state_copy = Step::NOTRUN;
                    st->_state_change_time = static_cast<int64_t>(time(nullptr));
                }
                st->start_time = 0;
                tellAPI(step);
            } else {
                completeStep(step, Step::NOTRUN);
            }
        }
        step->UnLock(kNotrunTag);
        step->rel_stepRef(fn);
    }
    if (!answer(s, 1)) dprintfx(D_ALWAYS, "NOT_RUN: Error sending ack to CM for step %s.\n", stepId.chars());
}

// ---- 40: the daemon's hold requests --------------------------------------------------

ScheddHoldOutboundTransaction::ScheddHoldOutboundTransaction(CvHoldParms *parms)
    : OutboundTransAction(CODE, STREAM), _parms(parms), _retries(0), _limit(LIMIT) {
    if (_parms) _parms->get_ref("ScheddHoldOutboundTransaction");
    setDestination(CV_KIND_CM);
}

ScheddHoldOutboundTransaction::~ScheddHoldOutboundTransaction() {
    if (_parms) _parms->rel_ref("ScheddHoldOutboundTransaction");
}

string ScheddHoldOutboundTransaction::stepName() const {
    return _parms && _parms->step_list.size() > 0 ? _parms->step_list[0] : string("");
}

int ScheddHoldOutboundTransaction::do_command() {
    CvStream *s = getStream();
    const string name = stepName();
    if (!s || !_parms) {
        setStatus(0);
        return 0;
    }
    s->encode();
    Element *e = _parms;
    if (!Element::route_encode(*s, e)) {
        dprintfx(D_ALWAYS, "SCHEDD_HOLD: Cannot send hold parameters to CM for step %s.\n", name.chars());
        setStatus(0);
        return 0;
    }
    if (!s->endofrecord(true)) {
        dprintfx(D_ALWAYS, "SCHEDD_HOLD: Error sending endofrecord for step %s.\n", name.chars());
        setStatus(0);
        return 0;
    }
    s->decode();
    int ack = 0;
    if (!s->route(ack) || !s->skiprecord()) {
        dprintfx(
            D_ALWAYS,
            "SCHEDD_HOLD: Cannot receive acknowledgement for step %s from central manager. Will retry.\n",
            name.chars());
        setStatus(0);
        return 0;
    }
    cv_reply_not_served(this, ack);
    setStatus(1);
    return 1;
}

int ScheddHoldOutboundTransaction::reInit(int) {
    ++_retries;
    if (_retries <= _limit) return REINIT_AGAIN;
    dprintfx(D_ALWAYS, "SCHEDD_HOLD: Step %s tried to send to central manager %d times. Giving up.\n",
             stepName().chars(), _retries);
    return REINIT_DROP;
}

void LmDaemon::holdStep(ScheddStep *step, int kind) {
    if (!step) return;
    CvHoldParms *parms = new CvHoldParms(CmdParms::CMD_FROM_SCHEDD);
    parms->get_ref("holdStep");
    parms->step_list.insert(step->stepId);
    sendHoldCmd(parms, kind);
    parms->rel_ref("holdStep");
}

void LmDaemon::holdJob(const string &jobId, int kind) {
    CvHoldParms *parms = new CvHoldParms(CmdParms::CMD_FROM_SCHEDD);
    parms->get_ref("holdJob");
    parms->job_list.insert(jobId);
    sendHoldCmd(parms, kind);
    parms->rel_ref("holdJob");
}

void LmDaemon::sendHoldCmd(CvHoldParms *parms, int kind) {
    if (!parms) return;
    parms->command_code = 58;
    parms->request_type = kind;
    parms->user_name = CvIdentity::self().userName();
    dprintfx(D_SCHEDD, "SCHEDD_HOLD: Asking the central manager for hold type %d of %s %s.\n", kind,
             parms->step_list.size() > 0 ? "step" : "job",
             parms->step_list.size() > 0 ? parms->step_list[0].chars()
                                         : (parms->job_list.size() > 0 ? parms->job_list[0].chars() : ""));
    queueJobUpdateToNegotiator(new ScheddHoldOutboundTransaction(parms));
}
