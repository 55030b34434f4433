// Reservation states and set-up: the one operation that changes a
// reservation's state, with what each state sets off, the set-up checks of
// the reserved machines, the preemption of the steps that would still run
// on them, and the set-up and mode-reset mails.
//
// Mails go through the library's LocalMailer: the recipients (the
// administrators and the owner) are separate arguments of the mail program,
// never a shell command line.
#include <ctime>

#include "cm/core/cm.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/Scheduler.h"
#include "cm/vq/cmVq.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/mail/Mailer.h"
#include "cvapi/model/Machine.h"

namespace {

// Labels handed to the lock macros and the log lines. drop_counts locks under kSetStatus as well,
// because it runs as a part of setReservationStatus.
const char *const kSetStatus = "void cmReservation::setReservationStatus(Reservation_State_t)";
const char *const kSetup = "void cmReservation::setupReservation()";

// The preemption record of a step preempted for the reservation `by` until
// its end, from the state `former` (0 running, 2 starting).
void record_preemption(cmStep *s, const string &by, int64_t until, int former, time_t now) {
    // The whole record is filled in before generatePreemptionLog runs, and both happen under one
    // write lock, so the log is made from a complete record and a reader that takes the step's
    // lock does not see half of it. preemptInvadingSteps calls this after releasing its own read
    // lock on the step.
    CV_STEP_WRITE_LOCK(s);
    cmStep::RunPart &r = s->runPart();
    r._preempted_by = by;
    r._preempt_time = now;
    r._resume_time = until;
    r._preempt_log_kind = 0;
    r._preempt_former_state = former;
    s->generatePreemptionLog();
    CV_STEP_UNLOCK(s);
}

// Administrators (blank separated), then the owner.
string mail_recipients(const string &owner) {
    string to;
    // Without a cluster configuration the owner alone gets the mail. With administrators op1 and
    // op2 and the owner user1 the result is "op1 op2 user1".
    if (CvCluster *cl = CvConfigTree::cluster()) {
        for (const string &a : cl->administrators()) {
            to += a;
            to += " ";
        }
    }
    to += owner;
    return to;
}

string program_name() {
    // A null or empty command name falls back to a fixed one, so that the mail subjects do not
    // begin with a bare colon.
    const char *p = dprintf_command();
    return string(p != nullptr && *p != '\0' ? p : "Corv_negotiator");
}

void drop_counts(cmReservation *r) {
    // Takes the write lock itself, so it is called with resv_lock released. Nothing here marks the
    // totals as already lowered: a reservation must pass through CANCEL or COMPLETE once, not
    // through both.
    CV_WRITE_LOCK(r->resv_lock, kSetStatus);
    // An occurrence of a recurring reservation leaves the totals alone, and so does a reservation
    // that lacks its user or group record.
    if (!r->_is_occurrence && r->_user_rec != nullptr && r->_group_rec != nullptr) {
        --r->_user_rec->cur_total_reservations;
        --r->_group_rec->cur_total_reservations;
        --cmReservation::cur_total_reservations;
    }
    CV_UNLOCK(r->resv_lock, kSetStatus);
}

}  // namespace

void cmReservation::setReservationStatus(int state) {
    // The lock covers the assignment alone. The work below takes resv_lock again (drop_counts for
    // writing, setupReservation for reading), so holding it across the switch could deadlock.
    // Other threads can therefore see the new state before its effects are complete.
    CV_WRITE_LOCK(resv_lock, kSetStatus);
    _state = state;
    CV_UNLOCK(resv_lock, kSetStatus);
    switch (state) {
        case WAITING:
            break;
        case SETUP:
            // SETUP and ACTIVE pass 1 here, ACTIVE_SHARED and COMPLETE pass 0. In SETUP this call
            // comes before setupReservation checks the machines and preempts the steps that
            // overlap.
            Hard::change_reserved_machine_status(this, 1);
            setupReservation();
            break;
        case ACTIVE:
            Hard::change_reserved_machine_status(this, 1);
            break;
        case ACTIVE_SHARED:
            Hard::change_reserved_machine_status(this, 0);
            break;
        case CANCEL:
            drop_counts(this);
            Hard::cancel_reservation(this);
            break;
        case COMPLETE:
            drop_counts(this);
            Hard::change_reserved_machine_status(this, 0);
            break;
        default:
            // The unknown value has already been stored in _state by now; beyond that it is only
            // logged, and no machine, total or step is touched.
            dprintfx(D_ALWAYS, "%s: unknown state (%d).\n", kSetStatus, state);
            break;
    }
}

void cmReservation::setupReservation() {
    CV_READ_LOCK(resv_lock, kSetup);
    // A private copy lets the checks below run without resv_lock, so it is not held here together
    // with MachineSync or a machine's lock. The availability list runs parallel to this copy:
    // entry i is the result for names[i].
    Vector<string> names = _machine_names;
    CV_UNLOCK(resv_lock, kSetup);
    std::vector<int> availability(static_cast<size_t>(names.size()), RES_AVAILABLE);
    bool problem = false;
    for (int i = 0; i < names.size(); ++i) {
        cmMachine *m = nullptr;
        if (Machine::MachineSync != nullptr) {
            // The reference is taken while MachineSync is still held; otherwise the machine could
            // go away between the lookup and its use. An unknown name and a machine that is not a
            // cmMachine both leave m null.
            CV_READ_LOCK(*Machine::MachineSync, "MachineSync");
            m = dynamic_cast<cmMachine *>(Machine::do_find_machine(names[i].chars()));
            if (m != nullptr) m->get_ref(kSetup);
            CV_UNLOCK(*Machine::MachineSync, "MachineSync");
        }
        if (m == nullptr) {
            // One bad machine does not end the loop: the remaining ones are still prepared, and
            // the mail can then list every machine that failed.
            availability[static_cast<size_t>(i)] = RES_UNKNOWN_MACHINE;
            problem = true;
            continue;
        }
        CM_MACHINE_LOCK(m);
        availability[static_cast<size_t>(i)] = m->prepareForReservationUse();
        CM_MACHINE_UNLOCK(m);
        if (availability[static_cast<size_t>(i)] != RES_AVAILABLE) problem = true;
        m->rel_ref(kSetup);
    }
    // Both checks run even when a machine has already failed, because the first one also preempts
    // steps and the mail is to hold all the problems together. An empty string from either means
    // that it has nothing to report.
    const string invading = preemptInvadingSteps();
    const string partition = checkVqResources();
    if (invading.length() > 0 || partition.length() > 0) problem = true;
    dprintfx(D_RESERVATION, "RES: %s: invading_steps = %s\n", kSetup, invading.chars());
    dprintfx(D_RESERVATION, "RES: %s: VQ Availability = %s\n", kSetup, partition.chars());
    if (!problem) return;
    CV_READ_LOCK(resv_lock, kSetup);
    dprintfx(D_RESERVATION, "RES: %s: One or more machines are not available for reservation %s.\n", kSetup,
             _id.chars());
    dprintfx(D_RESERVATION,
             "RES: Sending email notification to Corvane administrators and reservation owner.\n");
    CV_UNLOCK(resv_lock, kSetup);
    setupErrorMail(availability, invading, partition);
}

// Works in two passes. The first walks the steps under read locks and only picks victims; the
// second takes the collection's write lock and carries out the preemptions. The result holds the
// ids of overlapping steps that may not be preempted, one per line, for the mail.
string cmReservation::preemptInvadingSteps() {
    string result;
    cm *p = cm::thecm;
    CvCluster *cl = CvConfigTree::cluster();
    // With preemption switched off no step is examined, so nonpreemptable steps are not reported
    // either and the result is empty.
    if (p == nullptr || cl == nullptr || !cv_preemption_enabled(cl->adapter_mode())) return result;
    // "su" (suspend, the default) is method 0; the others terminate.
    const string m = cl->get_string(KW_DEFAULT_PREEMPT_METHOD);
    const int method = m.length() == 0 || m == "su" ? 0 : 1;
    JobStartPreemptCollection *jspc = JobStartPreemptCollection::theInstance();

    std::vector<cmStep *> victims;
    // Lock order: the step path, then the collection, then the single step.
    CV_READ_LOCK(p->global_steppath.lock(), "global_steppath");
    CV_READ_LOCK(jspc->lock(), "JobStartPreemptCollection");
    BTreePath path(&p->global_steppath.tree());
    for (void *e = path.locate_first(); e != nullptr; e = path.locate_next()) {
        cmStep *s = static_cast<cmStep *>(e);
        CV_STEP_READ_LOCK(s);
        const int st = s->_state;
        // A pending or running step is considered at once. One that is starting or waiting to
        // resume is considered only while it is not on the toBePreempted list, so that it is not
        // chosen a second time. Steps in other states are passed over.
        bool consider = st == Step::PENDING || st == Step::RUNNING;
        if (st == Step::STARTING || st == Step::RESUME_PENDING)
            consider = jspc->findToBePreemptedStep(s) == jspc->toBePreempted.end();
        if (consider && s->overlapWith(this, 0)) {
            if (!s->isPreemptable()) {
                result += s->id();
                result += "\n";
                dprintfx(D_RESERVATION, "RES: Nonpreemptable step %s overlaps with reservation %s.\n",
                         s->id().chars(), _id.chars());
            } else if (method != 0 || s->_suspendable) {
                // Method 0 takes only a step with _suspendable set; for method 1 the flag does not
                // matter. The reference keeps the step alive after the locks are released, until
                // the second pass has dealt with it.
                s->get_ref(__PRETTY_FUNCTION__);
                dprintfx(D_RESERVATION | D_NEGOTIATE, "RES: Step %s in state %s will be preempted.\n",
                         s->id().chars(), Step::stateName(st));
                victims.push_back(s);
            }
        }
        CV_STEP_UNLOCK(s);
    }
    // The read lock has to go before the write lock on the same collection is requested, or this
    // thread could end up waiting for itself.
    CV_UNLOCK(jspc->lock(), "JobStartPreemptCollection");
    CV_UNLOCK(p->global_steppath.lock(), "global_steppath");

    CV_WRITE_LOCK(jspc->lock(), "JobStartPreemptCollection");
    // Steps chosen to start in this cycle that would run on into the
    // reservation are taken off the starting list too.
    std::vector<ResourceUpdatingStartingCMStepContainer *> starting;
    for (StartingCMStepContainer *sc : jspc->startingList) {
        cmStep *s = sc->step;
        if (s == nullptr) continue;
        CV_STEP_READ_LOCK(s);
        if (s->isPreemptable() && s->overlapWith(this, 0)) {
            s->get_ref(__PRETTY_FUNCTION__);
            dprintfx(D_RESERVATION | D_NEGOTIATE,
                     "RES: Step %s on JobStartPreemptCollection will be preempted.\n", s->id().chars());
            // Starts are only gathered here: withdrawing one frees its container, which must not
            // happen while this loop still walks startingList. The holder created here is deleted
            // at the end of the last loop.
            starting.push_back(new ResourceUpdatingStartingCMStepContainer(sc, 0, 0));
        }
        CV_STEP_UNLOCK(s);
    }
    // One time stamp serves the whole batch, so the steps preempted in this call share the same
    // _preempt_time.
    const time_t now = time(nullptr);
    for (cmStep *s : victims) {
        record_preemption(s, _id, endTime(), 0, now);
        PreemptPendingCMStepContainer *pp = jspc->getPreemptPendingCMStepContainer(s);
        if (pp != nullptr) {
            // The method has to be on the container before preempt is called, since the call
            // itself is given just the reservation's id.
            pp->method = method;
            pp->preempt(_id.chars());
        }
        s->rel_ref(__PRETTY_FUNCTION__);
    }
    for (ResourceUpdatingStartingCMStepContainer *h : starting) {
        StartingCMStepContainer *sc = h->startingContainer;
        // Read out of the container now, because the step is still needed after
        // preemptStartingCMStep has freed sc.
        cmStep *s = sc->step;
        record_preemption(s, _id, endTime(), 2, now);
        // Its planned use is given back before its start is withdrawn
        // (which frees the starting container).
        h->increaseVirtualResources();
        jspc->preemptStartingCMStep(sc);
        // The container is gone at this point; clearing the pointer keeps the holder from being
        // deleted with a dangling one.
        h->startingContainer = nullptr;
        // The virtual assignment is undone only for a step that is back in IDLE, and only when
        // there is a scheduler.
        if (s->state() == Step::IDLE && jspc->scheduler() != nullptr) {
            CV_STEP_WRITE_LOCK(s);
            jspc->scheduler()->virtual_unassign_step(s);
            CV_STEP_UNLOCK(s);
        }
        s->rel_ref(__PRETTY_FUNCTION__);
        delete h;
    }
    CV_UNLOCK(jspc->lock(), "JobStartPreemptCollection");
    return result;
}

string cmReservation::checkVqResources() {
    static const char *const fn = "string cmReservation::checkVqResources()";
    // The names are copied so that resv_lock is released before the Vel Quon machine's lock is
    // taken. An empty result means no objection; any other is text ready for the mail.
    CV_READ_LOCK(resv_lock, fn);
    cmVqPartition *partition = _vq_partition;
    Vector<string> bp_names;
    std::vector<string> switch_names;
    if (partition != nullptr) {
        bp_names = partition->bpList;
        for (const VqSwitch *sw : partition->switchList) switch_names.push_back(sw->switchId);
    }
    CV_UNLOCK(resv_lock, fn);
    // Partitions of the massively parallel machine are reserved only
    // through their own requests; a reservation of ordinary machines has
    // none to check.
    if (partition == nullptr) return string("");
    CvCluster *cl = CvConfigTree::cluster();
    string t;
    // The broader conditions come first, each with its own message: support switched off, then the
    // system inactive. Single components are looked at only once both tests have passed.
    if (cl == nullptr || !cl->vq_enabled()) {
        t.sprintf("%s: 2512-305 Support for Vel Quon is not enabled.\n", "Corvane");
        return t;
    }
    if (!cl->vq_active()) {
        t.sprintf("%s: 2512-306 The Vel Quon system is not active.\n", "Corvane");
        return t;
    }
    cmVqMachine *machine = cm::thecm != nullptr ? cm::thecm->_vq_machine : nullptr;
    if (machine == nullptr) {
        dprintfx(D_ALWAYS, "VQ: %s: vq_mach or _reservation_vq_partition == NULL\n", fn);
        return string("");
    }
    // The components' states as the last reading of the control system
    // left them in the scheduling model.
    string bps, switches;
    CV_READ_LOCK(&machine->lock, "vq_machine.lock");
    for (int i = 0; i < bp_names.size(); ++i) {
        cmVqBP **bp = machine->bpByName.lookup(bp_names[i]);
        // A component that the model does not know is listed just like one whose state is not 0.
        // With the names A, B and C, where B is missing and C has state 2, bps becomes "B C ".
        if (bp == nullptr || *bp == nullptr || (*bp)->state != 0) {
            bps += bp_names[i];
            bps += " ";
        }
    }
    for (const string &name : switch_names) {
        cmVqSwitch **sw = machine->switchByName.lookup(name);
        if (sw == nullptr || *sw == nullptr || (*sw)->state != 0) {
            switches += name;
            switches += " ";
        }
    }
    CV_UNLOCK(&machine->lock, "vq_machine.lock");
    string result;
    if (bps.length() > 0) {
        result += "BP       : ";
        result += bps;
        result += "\n";
    }
    if (switches.length() > 0) {
        result += "Switch   : ";
        result += switches;
        result += "\n";
    }
    // Tested before the heading is added, so that a partition with all its components in state 0
    // gives the empty string that setupReservation takes as no problem.
    if (result.length() == 0) return result;
    string text("2544-812 The following Vel Quon components are not in the UP state:\n\n");
    text += result;
    return text;
}

void cmReservation::setupErrorMail(std::vector<int> &availability, const string &invading,
                                   const string &partition) {
    const string prog = program_name();
    string subject;
    subject.sprintf("%s: 2544-800 Action Required for Reservation %s", prog.chars(), _id.chars());
    // ctime_r needs room for 26 characters and ends its text with a newline; that is why the
    // message below has nothing between %s and the word "and".
    char when[64] = {0};
    const time_t start = static_cast<time_t>(_start_time);
    ctime_r(&start, when);
    LocalMailer m;
    m.initialize(mail_recipients(_owner), string(""), subject);
    m.append_line(
        "%s: 2544-801\nReservation \"%s\" (owner=%s)\nis scheduled to start at %sand one or more reserved "
        "resources are not available for use.\n\nThe following machines are not available:\n\n",
        prog.chars(), _id.chars(), _owner.chars(), when);
    // Entry i belongs to the i-th name of the copy made in setupReservation. Since _machine_names
    // is read afresh here and its length may differ from that copy, both sizes bound the loop.
    for (size_t i = 0; i < availability.size() && static_cast<int>(i) < _machine_names.size(); ++i)
        if (availability[i] != RES_AVAILABLE)
            m.append_line("   %s:\t%s\n", _machine_names[static_cast<int>(i)].chars(),
                          res_availability_text(availability[i]));
    if (partition.length() > 0) m.append_line("%s\n", partition.chars());
    if (invading.length() > 0) {
        m.append_line("2544-813 The following nonpreemptable steps are running:\n\n");
        m.append_line("%s\n", invading.chars());
    }
    m.send();
}

// The new mode is read from _flags and the old one comes as the argument, so the caller must have
// changed _flags already and kept the former value.
void cmReservation::modeResetMail(int old_mode) {
    const string prog = program_name();
    string subject;
    subject.sprintf("%s: 2544-808 Mode Reset For Reservation %s", prog.chars(), _id.chars());
    LocalMailer m;
    m.initialize(mail_recipients(_owner), string(""), subject);
    m.append_line(
        "2544-809 Reservation %s was received from the\nSchedd on %s in state %s\nwith mode %s after a "
        "Central "
        "Manager restart.\nThe reservation's mode has been set to %s.\nThe mode can be restored to its "
        "previous value using the cvchres command.\n",
        _id.chars(), _schedd_host.chars(), reservation_state(_state), reservation_mode(old_mode),
        reservation_mode(_flags));
    m.send();
}

void cmReservation::reservationRemoveMail() {
    const string prog = program_name();
    string subject;
    subject.sprintf("%s: Reservation %s has been removed", prog.chars(), _id.chars());
    LocalMailer m;
    // Goes to the owner alone, while the two mails above also address the administrators. The
    // synchronisation code sends it for whichever side of a conflict loses.
    m.initialize(_owner, string(""), subject);
    m.append_line(
        "Reservation %s (owner=%s) conflicts with another reservation kept by the Central Manager and has "
        "been removed.\n",
        _id.chars(), _owner.chars());
    m.send();
}
