// MakeReservation (123): a job queue daemon forwards a user's request to
// make an advance reservation (see ReservationCmd.h for the exchange). The
// negotiator checks the request and the limits, prepares the availability
// model for the requested time, chooses the machines, makes the
// reservation, binds the steps of the named job and sends the reservation
// to the daemon that owns it.
//
// Locks, in this order: "serverpath" (read), the "Update Queues lock"
// (write), "JobStartPreemptCollection" (write, given up around the model's
// rebuild); inside them "global_reservation_path.lock" (read) while the
// existing reservations are walked, a step's lock, the reservation's own
// lock and "MachineSync" (read) for machine look-ups. While the request
// uses the model, no fast-path arrival may interrupt it.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/resv/ReservationCmd.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/Scheduler.h"
#include "cm/tx/NegotiatorCmd.h"
#include "cm/vq/cmVq.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/MakeReservationParms.h"
#include "cvapi/model/RecurringSchedule.h"
#include "cvapi/model/VirtualSpaces.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"

namespace {

const char *const kCheck = "RES: MakeReservationInboundTransaction::checkRequest: ";
const char *const kLimits = "RES: MakeReservationInboundTransaction::checkLimits: ";
const char *const kPrepare = "RES: MakeReservationCmd: prepareResourceSpaceForSelectResources: ";
// The name under which this transaction takes its references. Each get_ref(kTag) needs its own
// rel_ref(kTag): for the step and the two lists of walked reservations that is in the destructor,
// for the sender's machine and the new reservation in the method that took it.
const char *const kTag = "MakeReservationInboundTransaction";
// How far a recurring request's walk over an existing recurring
// reservation goes: 366 days.
const int64_t kSearchHorizon = 31622400;

// Steps that wait to be scheduled.
bool idle_like(int state) {
    return state == Step::IDLE || state == Step::HOLD || state == Step::DEFERRED || state == Step::NOTQUEUED;
}

}  // namespace

// Used for messages. A value that is neither BACKFILL nor API, an unknown one included, reads as
// HOLD_AND_DEFER, the same kind do_command assumes when there is no scheduler.
const char *reservation_scheduler_name(int kind) {
    switch (kind) {
        case Scheduler::BACKFILL:
            return "BACKFILL";
        case Scheduler::API:
            return "API";
        default:
            return "HOLD_AND_DEFER";
    }
}

// The fallback stands in for a missing cluster record and for nothing else: once there is a
// cluster, its value is returned as it is, negative ones included, and the callers must cope with
// those.
int reservation_setting(CvKeyword kw, int fallback) {
    CvCluster *cl = CvConfigTree::cluster();
    return cl != nullptr ? cl->get_int(kw) : fallback;
}

// The text ctime_r makes ends with a newline, so a message that closes with this string needs no
// "\n" of its own; the duplicate message in checkRequest relies on that. "UNKNOWN" has no newline.
string reservation_ctime(int64_t t) {
    time_t when = static_cast<time_t>(t);
    char buf[64];
    if (ctime_r(&when, buf) == nullptr) return string("UNKNOWN");
    return string(buf);
}

// Null unless the running scheduler is the backfill one; dynamic_cast also turns a null scheduler
// into null. The model code uses the result untested because do_command has already refused any
// other kind of scheduler.
Hard *reservation_backfill() {
    cm *p = cm::thecm;
    return p != nullptr ? dynamic_cast<Hard *>(p->_scheduler) : nullptr;
}

// Sets the part of the timeline the selection looks at, as indexes of virtual spaces with both
// ends included: (n, n) is one space, and the whole tail ends at spaceCount - 1. The table is
// shared, so a window stays in force until the next call replaces it.
void reservation_window(int first, int last) {
    VirtualSpaceTable &vs = virtual_spaces();
    vs.rangeFirst = first;
    vs.rangeLast = last;
}

// Sends one integer as a record of its own and keeps the outcome in the transaction's status: 1
// when sent, 0 when the stream failed. Without a stream it returns 0 and leaves the status alone.
// do_command returns that status, so its result tells whether the answer went out, not whether the
// reservation was made.
int reservation_reply(TransAction &t, int code, const char *cmd, const char *to) {
    CvStream *s = t.getStream();
    if (s == nullptr) return 0;
    s->encode();
    int value = code;
    if (!s->route(value) || !s->endofrecord(true)) {
        dprintfx(D_ALWAYS, "RES: %s: Cannot send the reply %d%s.\n", cmd, code, to);
        t.setStatus(0);
        return 0;
    }
    t.setStatus(1);
    return 1;
}

MakeReservationInboundTransaction::MakeReservationInboundTransaction(CvStream *s, Machine *m)
    : UserCommand(s, m) {}

MakeReservationInboundTransaction::~MakeReservationInboundTransaction() {
    // Partitions still held here are those no reservation took over: makeReservation sets its
    // pointers to null once the reservation is entered, so dropPartitions then finds nothing to
    // release.
    delete _machines;
    if (_step != nullptr) _step->rel_ref(kTag);
    for (cmReservation *r : _overlapping) r->rel_ref(kTag);
    for (cmReservation *r : _mismatched) r->rel_ref(kTag);
    dropPartitions();
    cm::tapNegotiatorThread();
}

// Releases the first occurrence's partition and those of the alternates. The pointer is reset and
// the list emptied, so a second call, such as the destructor's after noResourcesFor, releases
// nothing twice.
void MakeReservationInboundTransaction::dropPartitions() {
    if (_partition != nullptr) _partition->rel_ref("selectVelQuonResourcesForReservation");
    _partition = nullptr;
    for (Alternate &a : _alternates)
        if (a.partition != nullptr) a.partition->rel_ref("selectVelQuonResourcesForReservation");
    _alternates.clear();
}

// A result of 0 lets the command go on, 1 refuses it. The test is on the peer's identity alone,
// before anything of the request has been read.
int MakeReservationInboundTransaction::commandFilter() {
    if (cm_peer_is_daemon(identity())) return 0;
    dprintfx(D_ALWAYS,
             "RES: MakeReservationCmd from %s refused: %s is not a Corvane daemon or administrator.\n",
             identity().peerHost().chars(), identity().userName().chars());
    return 1;
}

int MakeReservationInboundTransaction::reply(int code) {
    return reservation_reply(*this, code, "MakeReservationCmd", " to Schedd");
}

// Decodes the request and copies its fields into the transaction, since the decoded object is
// freed before the method returns. Returns 0, or -1 when nothing could be decoded or the object is
// of another type; an object of the wrong type is freed here too.
int MakeReservationInboundTransaction::receiveRequestfromSchedd() {
    CvStream *s = getStream();
    s->decode();
    Element *e = nullptr;
    CvMakeReservationParms *req = nullptr;
    if (Element::route_decode(*s, e) && e != nullptr) req = dynamic_cast<CvMakeReservationParms *>(e);
    if (req == nullptr) {
        if (e != nullptr) Element::free_decoded(e);
        dprintfx(
            D_ALWAYS,
            "RES: MakeReservationInboundTransaction::receiveRequestfromSchedd: Cannot receive reservation "
            "request.\n");
        return -1;
    }
    s->skiprecord();
    req->printData("MakeReservationInboundTransaction::receiveRequestfromSchedd");
    _start = req->start_time;
    _duration = req->duration;
    _type = req->data_type;
    _vq_cnodes = req->number_of_vq_cnodes;
    _nodes = req->number_of_nodes;
    for (int i = 0; i < req->node_list.size(); ++i) _node_list.insert(req->node_list[i]);
    _job_step = req->job_step;
    _mode = req->mode;
    _users = req->userlist;
    _groups = req->grouplist;
    _cv_group = req->cv_group;
    _submit_host = req->submit_host;
    _expiration = req->expiration;
    _schedule_text = req->schedule;
    _number = req->reservation_number;
    _schedd_host = req->schedd_host;
    _admin = req->is_administrator;
    _owner = req->owner;
    // The id is built from the daemon's host and its number, not taken from the request: host "c1"
    // with number 12 gives "c1.12.r". It is the key for the duplicate test and for entering the
    // reservation later.
    _id.sprintf("%s.%d.r", _schedd_host.chars(), _number);
    Element::free_decoded(e);
    dprintfx(D_RESERVATION,
             "RES: MakeReservationCmd: MakeReservationInboundTransaction::receiveRequestfromSchedd: Received "
             "request "
             "to make reservation %s\n",
             _id.chars());
    return 0;
}

// Runs the whole request: scheduler test, receipt, ownership test, then the checks and the
// selection under the locks, and one answer. The refusals before the locks answer and return
// directly; from the locks on, control must reach the end so that everything is released and the
// interruptible flag is put back.
int MakeReservationInboundTransaction::do_command() {
    dprintfx(D_RESERVATION, "RES: Got MakeReservationCmd from Schedd\n");
    dprintfx(D_PERF, "@@@ MakeReservation\n");
    cm *p = cm::thecm;
    // A missing cm counts as HOLD_AND_DEFER and is turned away just below, which is why p is used
    // without a test in the rest of the method.
    const int kind = p && p->scheduler() ? p->scheduler()->kind() : Scheduler::HOLD_AND_DEFER;
    if (kind != Scheduler::BACKFILL) {
        dprintfx(D_ALWAYS,
                 "RES: MakeReservationCmd: %s: Advance Reservation does not support the %s scheduler.\n",
                 reservation_rc(RESERVATION_WRONG_SCHEDULER), reservation_scheduler_name(kind));
        // The request is passed over, so that the connection stays in step.
        getStream()->decode();
        getStream()->skiprecord();
        return reply(RESERVATION_WRONG_SCHEDULER);
    }
    if (receiveRequestfromSchedd() != 0) {
        dprintfx(D_ALWAYS, "RES: MakeReservationCmd: receiveRequestfromSchedd failed.\n");
        return reply(RESERVATION_API_NO_REPLY);
    }
    // The daemon that forwards the request owns the reservation: it must be
    // the daemon of the machine it names.
    {
        const string peer = identity().peerHost();
        // The look-up takes a reference that is dropped before the result is acted on. An unknown
        // peer gives no machine and so is not the owner; otherwise the machine's name must match
        // the host the request names.
        cmMachine *sender = peer.length() > 0 ? cmMachine::get_machine(peer, kTag) : nullptr;
        const bool owner = sender != nullptr && sender->nameCompare(_schedd_host) == 0;
        if (sender != nullptr) sender->rel_ref(kTag);
        if (!owner) {
            dprintfx(D_ALWAYS,
                     "RES: MakeReservationCmd: the request for reservation %s names Schedd %s but came from "
                     "%s; it is "
                     "refused.\n",
                     _id.chars(), _schedd_host.chars(),
                     peer.length() > 0 ? peer.chars() : "an unknown machine");
            return reply(RESERVATION_NO_PERMISSION);
        }
    }

    JobStartPreemptCollection *jspc = JobStartPreemptCollection::theInstance();
    CV_READ_LOCK(p->serverpath.lock(), "serverpath");
    CV_WRITE_LOCK(p->update_queues_lock, "Update Queues lock");
    CV_WRITE_LOCK(jspc->lock(), "JobStartPreemptCollection");
    // The old value is kept and stored back at the end instead of a plain 1, so a caller that had
    // already switched interruption off finds it still off.
    const unsigned char interruptible = p->dispatch_interruptible.exchange(0);

    // Each step returns the code it leaves in _rc, and the first one that is not 0 stops the
    // chain, so _rc names the step that failed. One of the two selections does nothing and returns
    // 0: selectMachines for a Vel Quon request, selectVelQuonResources for the others.
    _rc = RESERVATION_REQUEST_DATA_NOT_VALID;
    if (checkRequest() == 0 && checkLimits() == 0 && prepareResourceSpaceForSelectResources() == 0 &&
        selectMachines() == 0 && selectVelQuonResources() == 0)
        makeReservation();
    // Done on success and on failure alike: the trial entries made for this request must not stay
    // in the model the next dispatching works on.
    if (Hard *h = reservation_backfill()) h->clearReservationVirtualSpace();

    if (_rc != 0) {
        // A request for an id that already exists is answered with 0, so a daemon that repeats a
        // request it has no answer to is told that the reservation stands. Nothing of the existing
        // reservation is changed.
        if (_duplicate) {
            _rc = 0;
            dprintfx(D_RESERVATION, "RES: MakeReservationCmd: reservation %s is already created.\n",
                     _id.chars());
        } else {
            dprintfx(D_ALWAYS,
                     "RES: MakeReservationCmd: failed to create reservation %s: reason code = %d(%s).\n",
                     _id.chars(), _rc, reservation_rc(_rc));
        }
    }
    // makeReservation answers by itself as soon as the reservation is entered; a second record
    // here would be read as the answer to something else.
    if (!_replied) reply(_rc);

    p->dispatch_interruptible.store(interruptible);
    CV_UNLOCK(jspc->lock(), "JobStartPreemptCollection");
    CV_UNLOCK(p->serverpath.lock(), "serverpath");
    CV_UNLOCK(p->update_queues_lock, "Update Queues lock");
    return status();
}

// ---- checkRequest ------------------------------------------------------------------

int MakeReservationInboundTransaction::checkRequest() {
    // The default for the plain data errors below, which just return _rc. The tests with a more
    // precise reason assign their own code as they return.
    _rc = RESERVATION_REQUEST_DATA_NOT_VALID;
    // 1. A reservation of this id exists.
    if (cmReservation *e = find_reservation(_id)) {
        const string start = reservation_ctime(e->_start_time);
        dprintfx(D_ALWAYS,
                 "%sThe requested reservation ID is duplicate of existing reservation %s: owner=%s, "
                 "start_time=%s",
                 kCheck, e->id().chars(), e->_owner.chars(), start.chars());
        // The look-up hands back a referenced reservation, so it is released on this path too; the
        // message above has to be written before that.
        e->rel_ref("find_reservation");
        _duplicate = true;
        return _rc;
    }
    // The recurring request's schedule: its first occurrence is the start.
    _recurring = _schedule_text.length() > 0;
    if (_recurring) {
        const time_t now = time(nullptr);
        // The schedule is counted from the requested start if there is one, otherwise from now.
        // From here on _start is the first occurrence, so the time tests below work the same way
        // for one-time and recurring requests.
        if (!_schedule.initialize(_schedule_text.chars(), _start > 0 ? static_cast<time_t>(_start) : now)) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: schedule = %s\n", kCheck,
                     _schedule_text.chars());
            return _rc;
        }
        _start = _schedule.firstTime();
    }
    // 2.-5.
    if ((!_recurring && _start <= 0) || _duration < 1) {
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: start_time = %lld, duration = %d\n", kCheck,
                 static_cast<long long>(_start), _duration);
        return _rc;
    }
    // An expiration of 0 passes: it means none was given, and checkLimits fills it in from the
    // user's and group's limits. A schedule with no first occurrence shows up here as a start that
    // is not positive.
    if (_recurring && (_expiration < 0 || _start <= 0)) {
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: expiration = %lld\n", kCheck,
                 static_cast<long long>(_expiration));
        return _rc;
    }
    // The mode is a set of four flag bits, 0 to 15. The cast lets one comparison refuse both ends:
    // 16 is too large, and -1 becomes 4294967295 and is refused as well.
    if (static_cast<unsigned>(_mode) > 15u) {
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: mode = %d\n", kCheck, _mode);
        return _rc;
    }
    if (_owner.length() == 0 || _cv_group.length() == 0 || _schedd_host.length() == 0 ||
        _submit_host.length() == 0) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: owner:%s cv_group:%s schedd_host:%s submit_host:%s\n",
                 kCheck, _owner.chars(), _cv_group.chars(), _schedd_host.chars(), _submit_host.chars());
        return _rc;
    }
    // 6. By type.
    switch (_type) {
        case CvMakeReservationParms::RESERVATION_BY_NODE:
            if (_nodes < 1) {
                dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: number_of_nodes = %d\n", kCheck,
                         _nodes);
                return _rc;
            }
            break;
        case CvMakeReservationParms::RESERVATION_BY_HOSTLIST:
            if (_node_list.size() < 1) {
                dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_list.size() = %d\n", kCheck,
                         _node_list.size());
                return _rc;
            }
            break;
        case CvMakeReservationParms::RESERVATION_BY_JOBSTEP: {
            if (_job_step.length() < 1) {
                dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: job_step.length() = %d\n", kCheck,
                         _job_step.length());
                return _rc;
            }
            string key = _job_step;
            _step = cm::thecm->global_steppath.find_r(&key);
            if (_step == nullptr && cm::thecm->scheduler() != nullptr) {
                // The job queue daemon asks once this negotiator answered
                // the step's job report, but the negotiator thread may not
                // have taken the job in yet: the jobs received are taken in
                // first (the "Update Queues lock" is held).
                cm::thecm->scheduler()->processNewJobs(nullptr);
                _step = cm::thecm->global_steppath.find_r(&key);
            }
            if (_step == nullptr) {
                dprintfx(D_ALWAYS, "%sThe job step %s does not exist.\n", kCheck, _job_step.chars());
                return _rc = RESERVATION_JOBSTEP_NOT_EXIST;
            }
            // The reference that came with the look-up is exchanged for one under kTag, which the
            // destructor drops. The new one is taken first, so the step is never without a
            // reference in between.
            _step->get_ref(kTag);
            _step->rel_ref(nullptr);
            CV_STEP_WRITE_LOCK(_step);
            cmJob *job = _step->cmjob();
            const bool owns = job != nullptr && job->owner() == _owner;
            // The outcome is collected in code instead of returned from the branches, so that the
            // step's lock is released at one place. Permission is tested first: a user who does
            // not own the step learns nothing about its kind. An administrator skips the ownership
            // test.
            int code = 0;
            if (!_admin && !owns) {
                dprintfx(D_ALWAYS, "%sRESERVATION_NO_PERMISSION: %s does not own the job step %s.\n", kCheck,
                         _owner.chars(), _job_step.chars());
                code = RESERVATION_NO_PERMISSION;
            } else if (step_is_coscheduled(_step)) {
                dprintfx(D_ALWAYS, "%sThe job step %s is coscheduled.\n", kCheck, _job_step.chars());
                code = RESERVATION_COSCHEDULED_STEP;
            } else if (step_is_scale_across(_step)) {
                dprintfx(D_ALWAYS, "%sThe job step %s is a scale-across job step.\n", kCheck,
                         _job_step.chars());
                code = RESERVATION_SCALE_ACROSS_STEP;
            } else if (step_is_recurring(_step) && (_mode & Reservation::MODE_SOFT)) {
                dprintfx(D_ALWAYS, "%sSoft binding is not allowed for the recurring job step %s.\n", kCheck,
                         _job_step.chars());
                code = RESERVATION_SOFT_BIND_RECURRING_STEP;
            } else if (_step->jobType() == cmStep::JOB_TYPE_VELQUON) {
                // Not a refusal: the flag sends the request to the partition selection instead of
                // the machine selection, as RESERVATION_BY_VQ_CNODE does.
                _velquon = true;
                dprintfx(D_RESERVATION, "%s%s is a velquon job step.\n", kCheck, _job_step.chars());
            }
            CV_STEP_UNLOCK(_step);
            if (code != 0) return _rc = code;
            break;
        }
        case CvMakeReservationParms::RESERVATION_BY_VQ_CNODE:
            if (_vq_cnodes < 1) {
                dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: number_of_vq_cnodes = %d\n", kCheck,
                         _vq_cnodes);
                return _rc;
            }
            _velquon = true;
            break;
        default:
            break;
    }
    // 7.
    if (_velquon && cm::thecm->_vq_machine == nullptr) {
        dprintfx(D_ALWAYS, "%sVel Quon is absent for a Vel Quon reservation request.\n", kCheck);
        return _rc = RESERVATION_NO_RESOURCES;
    }
    // 8. The time test, in 64 bits: a start the 32-bit times of the
    // timeline cannot hold is not valid.
    const int64_t now = time(nullptr);
    // The minimum advance is configured in minutes and widened before it is multiplied; the set-up
    // time is already in seconds.
    const int64_t advance =
        static_cast<int64_t>(reservation_setting(KW_RESERVATION_MIN_ADVANCE_TIME, 0)) * 60;
    const int setup = reservation_setting(KW_RESERVATION_SETUP_TIME, 60);
    // The sum is made in 64 bits because _start is 64 bits wide. With INT_MAX at 2147483647, a
    // start of 2147480000 passes with a duration of 3600 and is refused with 3700. The int casts
    // of the start and end in the selection rely on this test.
    if (_start > INT_MAX || _start + _duration > INT_MAX) {
        dprintfx(
            D_ALWAYS,
            "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_MIN_ADVANCE_TIME = %lld, current_time = %lld, "
            "start_time = %lld\n",
            kCheck, static_cast<long long>(advance / 60), static_cast<long long>(now),
            static_cast<long long>(_start));
        return _rc;
    }
    // Both must hold: the start keeps the minimum advance, and the set-up before it has not begun
    // yet. With now at 1000 and a set-up of 60, an advance of 10 minutes needs a start of at least
    // 1600, an advance of 0 still one of 1060. _setup is set only here, and the later steps count
    // on it.
    if (_start >= now + advance && _start - setup >= now) {
        _setup = setup;
        return _rc = 0;
    }
    dprintfx(D_ALWAYS,
             "%sRESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = %lld, RESERVATION_SETUP_TIME = %d, "
             "current_time "
             "= %lld, start_time = %lld\n",
             kCheck, static_cast<long long>(advance / 60), setup, static_cast<long long>(now),
             static_cast<long long>(_start));
    return _rc = RESERVATION_TOO_CLOSE;
}

// ---- checkLimits -------------------------------------------------------------------

int MakeReservationInboundTransaction::checkLimits() {
    // Here a negative maximum means no limit, while 0 refuses every request. The count includes
    // reservations entered earlier, so the test needs no walk over them.
    const int max_total = reservation_setting(KW_MAX_RESERVATIONS, 10);
    if (max_total >= 0 && cmReservation::cur_total_reservations >= max_total) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_LIMIT_EXCEEDED: MAX_RESERVATIONS = %d, cur_total_reservations = %d\n",
                 kLimits, max_total, cmReservation::cur_total_reservations);
        return _rc = RESERVATION_LIMIT_EXCEEDED;
    }
    _user = cm::do_get_user(const_cast<char *>(_owner.chars()));
    _group = cm::do_get_group(const_cast<char *>(_cv_group.chars()));
    if (_user == nullptr || _group == nullptr) {
        dprintfx(D_ALWAYS, "%sno record for user %s or group %s.\n", kLimits, _owner.chars(),
                 _cv_group.chars());
        return _rc = RESERVATION_NO_PERMISSION;
    }
    // A negative maximum passes here and in the group's test below, which leaves the decision to
    // the other record; the last test of the method refuses the request when both are negative.
    if (_user->max_reservations >= 0 && _user->cur_total_reservations >= _user->max_reservations) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_USER_LIMIT_EXCEEDED: UserRec %s, max_reservations = %d, "
                 "cur_total_reservations = %d\n",
                 kLimits, _user->name(), _user->max_reservations, _user->cur_total_reservations);
        return _rc = RESERVATION_USER_LIMIT_EXCEEDED;
    }
    if (_group->max_reservations >= 0 && _group->cur_total_reservations >= _group->max_reservations) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_GROUP_LIMIT_EXCEEDED: GroupRec %s, max_reservations = %d, "
                 "cur_total_reservations = %d\n",
                 kLimits, _group->name(), _group->max_reservations, _group->cur_total_reservations);
        return _rc = RESERVATION_GROUP_LIMIT_EXCEEDED;
    }
    const char *const too_long =
        "%sRESERVATION_TOO_LONG: The requested duration (%d seconds) exceeds the max_reservation_duration "
        "(%d "
        "seconds) allowed for %s %s\n";
    // A duration equal to the limit is allowed: with a limit of 3600, a request for 3600 passes
    // and one for 3601 does not. A negative limit is no limit, for the user and the group
    // separately.
    if (_user->max_reservation_duration >= 0 && _user->max_reservation_duration < _duration) {
        dprintfx(D_ALWAYS, too_long, kLimits, _duration, _user->max_reservation_duration, "user",
                 _user->name());
        return _rc = RESERVATION_TOO_LONG;
    }
    if (_group->max_reservation_duration >= 0 && _group->max_reservation_duration < _duration) {
        dprintfx(D_ALWAYS, too_long, kLimits, _duration, _group->max_reservation_duration, "group",
                 _group->name());
        return _rc = RESERVATION_TOO_LONG;
    }
    if (_recurring) {
        // These limits are lengths in seconds, measured from the first occurrence; the division by
        // 86400 is only for the message, which gives days.
        const int64_t ulimit = _user->max_reservation_expiration, glimit = _group->max_reservation_expiration;
        if (_expiration != 0) {
            const char *const expire =
                "%sRESERVATION_EXPIRE_TOO_LONG: The requested expiration exceeds the "
                "max_reservation_expiration (%lld "
                "days) allowed for %s %s\n";
            if (ulimit >= 0 && ulimit < _expiration - _start) {
                dprintfx(D_ALWAYS, expire, kLimits, static_cast<long long>(ulimit / 86400), "user",
                         _user->name());
                return _rc = RESERVATION_EXPIRE_TOO_LONG;
            }
            if (glimit >= 0 && glimit < _expiration - _start) {
                dprintfx(D_ALWAYS, expire, kLimits, static_cast<long long>(glimit / 86400), "group",
                         _group->name());
                return _rc = RESERVATION_EXPIRE_TOO_LONG;
            }
        } else {
            // The tighter of the limits that are set; never expiring only
            // when neither is.
            int64_t limit = -1;
            if (ulimit >= 0) limit = ulimit;
            if (glimit >= 0 && (limit < 0 || glimit < limit)) limit = glimit;
            // Turns the length into a point in time, cut to what the 32-bit times can hold. With a
            // user limit of 864000 and a group limit of 432000 the reservation expires 432000
            // seconds after its start. From here on -1 stands for never and 0 no longer occurs.
            _expiration = limit < 0 ? -1 : std::min<int64_t>(_start + limit, INT_MAX);
        }
        _schedule.setExpiration(static_cast<time_t>(_expiration));
        // The next occurrence must not begin its set-up before this one ends.
        const int64_t next = _schedule.nextOccurrence(static_cast<time_t>(_start + 60));
        const bool expires_first = _expiration != -1 && _expiration < next;
        // The gap between two starts must hold the duration and the next set-up. With a set-up of
        // 60 and a duration of 3600, a next start 3600 later leaves 3540 and is refused; one 3660
        // later leaves exactly 3600 and passes. No next occurrence, or one past the expiration,
        // cannot collide.
        if (next >= 0 && !expires_first && next - _start - _setup < _duration) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_OCCURRENCE_OVERLAP: The requested occurrence overlap with itself.\n",
                     kLimits);
            return _rc = RESERVATION_OCCURRENCE_OVERLAP;
        }
    }
    // A reservation is permitted by a maximum set for the user or the group. With -1 for the user
    // and 5 for the group the group's maximum decides; with -1 for both nobody has granted one.
    if (_user->max_reservations < 0 && _group->max_reservations < 0) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_NO_PERMISSION: UserRec %s, max_reservations = %d; GroupRec %s, "
                 "max_reservations = %d\n",
                 kLimits, _user->name(), _user->max_reservations, _group->name(), _group->max_reservations);
        return _rc = RESERVATION_NO_PERMISSION;
    }
    return _rc = 0;
}

// ---- the availability model --------------------------------------------------------

int MakeReservationInboundTransaction::prepareResourceSpaceForSelectResources() {
    // Rebuilds the machines' resources and the timeline, puts into it what the request could
    // collide with, and leaves the window on the spaces the selection must look at. _new_vs
    // becomes the space that begins at the request's set-up.
    Hard *hard = reservation_backfill();
    cm *p = cm::thecm;
    JobStartPreemptCollection *jspc = JobStartPreemptCollection::theInstance();
    CV_UNLOCK(jspc->lock(), "JobStartPreemptCollection");
    time_t now = time(nullptr);
    int free_machines = 0, free_dstg = 0, domains = 0;
    hard->initializeResources(now, free_machines, free_dstg, domains, true, nullptr);
    // The timeline is made before the collection's lock is taken again (its
    // making takes that lock).
    cm::getClusterAvailabilityVSpace();
    // do_command took this lock and will release it, so the method must return holding it. The
    // other locks stay held across the gap.
    CV_WRITE_LOCK(jspc->lock(), "JobStartPreemptCollection");

    const int64_t begin = _start - _setup;
    if (!_recurring) {
        // The period inserted runs from the start of the set-up to the end of the reservation, and
        // the window covers the spaces from its first to its last. That one window is enough for a
        // one-time request, which needs no horizon.
        hard->insert_reservation_virtual_space(begin, _start + _duration, string(), -1, 1);
        _new_vs = hard->addVirtualSpace(begin);
        const int last = reservation_window_end(_start + _duration);
        reservation_window(_new_vs, last);
        dprintfx(D_RESERVATION, "%sTry to make ONE_TIME reservation, newVS:%d  liVS:%d\n", kPrepare, _new_vs,
                 last);
        return _rc = 0;
    }

    // Recurring: the existing reservations an occurrence of the request can
    // meet.
    SimpleVector<ResourceAllocation *> meeting(0, 5);
    CV_READ_LOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
    BTreePath walk(&p->global_reservation_path.tree());
    for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next()) {
        cmReservation *r = static_cast<cmReservation *>(e);
        if (!r->_recurring) {
            // Of the one-time reservations just the waiting ones are added to the timeline here,
            // and of those the ones whose period, set-up included, can meet an occurrence of the
            // request.
            if (r->_state != Reservation::WAITING) continue;
            if (!_schedule.isInterruptRecurringReservation(
                    static_cast<time_t>(r->setupTime()), static_cast<time_t>(r->endTime()),
                    static_cast<time_t>(_expiration), _duration, _setup))
                continue;
            // The model takes the allocation over: clearReservationVirtualSpace
            // deletes it.
            meeting.insert(new ReservationAllocation(r));
            // The horizon grows to the furthest end met here or in walkRecurring; the search for
            // alternates goes no further than that.
            _horizon = std::max<int64_t>(_horizon, r->endTime());
            continue;
        }
        walkRecurring(r);
    }
    CV_UNLOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");

    // The allocations go in before the request's own space is added, so that _new_vs is its index
    // in the timeline with all of them present.
    hard->addReservationVirtualSpace(meeting, false);
    _new_vs = hard->addVirtualSpace(begin);
    dprintfx(D_RESERVATION, "%sTry to make RECURRING reservation, newVS:%d\n", kPrepare, _new_vs);
    // While the recurring reservations are deducted the window holds the request's first space
    // alone; afterwards it is opened to the end of the timeline, so that the first selection looks
    // for resources free for all occurrences at once.
    reservation_window(_new_vs, _new_vs);
    for (cmReservation *r : _mismatched) PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(r);
    for (cmReservation *r : _overlapping) PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(r);
    reservation_window(_new_vs, virtual_spaces().spaceCount - 1);
    return _rc = 0;
}

// Steps through the occurrences of two schedules side by side until a pair meets or the search end
// is passed. The result says whether the reservation was examined at all, whether a pair overlaps,
// whether the schedules may drift into each other later, and how far the search went. It changes
// neither schedule and takes no reference on r.
RecurringMeeting walk_recurring_reservation(const RecurringSchedule &mine, int64_t first, int setup,
                                            int duration, int64_t expiration, cmReservation *r,
                                            const char *prefix, bool from_later) {
    RecurringMeeting out;
    const RecurringSchedule &theirs = r->_schedule;
    // A cheap test first: when the times of day can never meet, no occurrence need be walked.
    // examined then stays false, and the caller leaves its lists and its horizon alone.
    if (!checkHourOverlap(mine, setup, duration, theirs, r->_setup_time, r->_duration)) {
        dprintfx(D_RESERVATION, "%sSkip recurring reservation %s, never overlap\n", prefix, r->id().chars());
        return out;
    }
    out.examined = true;
    int64_t new_st = first;
    const cmReservation *current = r->_current_occurrence;
    // The walk begins at the reservation's current occurrence if it has one, so that occurrences
    // already past are not compared.
    int64_t cur_st = current != nullptr ? current->_start_time : r->_start_time;
    // An occurrence with resources of its own is not R's reserved machines.
    if (r->setupIndex(cur_st) >= 0) {
        const int oid = theirs.indexAtTime(static_cast<time_t>(cur_st));
        cur_st =
            oid >= 0 ? theirs.timeAtIndex(oid + 1) : theirs.nextOccurrence(static_cast<time_t>(cur_st + 60));
    }
    // from_later chooses where the 366 days begin. With first occurrences at 1000000 and 5000000
    // the search ends at 36622400 when it is true and at 32622400 when it is false; true gives a
    // full year in which both schedules are running.
    int64_t search_end = (from_later ? std::max(new_st, cur_st) : std::min(new_st, cur_st)) + kSearchHorizon;
    bool bounded = false;
    // An expiration of -1 never shortens the search. When one does, bounded records that the walk
    // reaches the end of that schedule, so nothing beyond it is left to be judged.
    if (expiration > 0 && expiration < search_end) {
        search_end = expiration;
        bounded = true;
    }
    if (r->_expiration > 0 && r->_expiration < search_end) {
        search_end = r->_expiration;
        bounded = true;
    }
    dprintfx(D_RESERVATION, "%snew_st:%d, every_search_end_time:%d\n", prefix, static_cast<int>(new_st),
             static_cast<int>(search_end));
    // A negative time means that a schedule has no further occurrence, and then no further pair
    // exists. The end is tested on the request's side; the other side's expiration is tested
    // inside the loop.
    while (new_st >= 0 && cur_st >= 0 && new_st <= search_end) {
        if (r->_expiration > 0 && r->_expiration < cur_st) {
            dprintfx(D_RESERVATION, "%scur_st has expand it's expiration time.\n", prefix);
            break;
        }
        const int oid = theirs.indexAtTime(static_cast<time_t>(cur_st));
        // Occurrences that were cancelled, or that hold resources of their own, do not occupy the
        // reservation's machines. They are passed over on the reservation's side alone, and the
        // request's occurrence stays to be compared with the next one.
        if ((oid >= 0 && r->isCancelledOccurrence(oid)) || r->setupIndex(cur_st) >= 0) {
            cur_st = theirs.nextOccurrence(static_cast<time_t>(cur_st + 60));
            continue;
        }
        // Both periods count from their set-up to their end, and touching is not meeting. A
        // request at 10000 with set-up 60 and duration 3600 covers 9940 to 13600: an occurrence at
        // 13660 with the same set-up begins at 13600 and is clear, one at 13659 overlaps.
        if (cur_st - r->_setup_time < new_st + duration && new_st - setup < cur_st + r->_duration) {
            out.overlap = true;
            break;
        }
        // The pair did not meet, so the side that starts earlier moves on: it cannot meet the
        // later occurrences of the other side either. This way neither schedule has to be gone
        // through again from its beginning.
        if (new_st <= cur_st)
            new_st = mine.nextOccurrence(static_cast<time_t>(new_st + 60));
        else
            cur_st = theirs.nextOccurrence(static_cast<time_t>(cur_st + 60));
    }
    // A mismatch is asked for only when the walk was cut off by the horizon: no pair met within
    // it, but occurrences after it remain unexamined. An overlap makes the question needless, and
    // an expiration inside the horizon answers it.
    out.mismatch = !out.overlap && !bounded && checkMismatch(theirs, mine);
    out.search_end = search_end;
    return out;
}

// Whether an occurrence of the recurring reservation r can meet one of the
// request's within the search horizon; r joins the overlapping or the
// mismatch list (with a reference).
void MakeReservationInboundTransaction::walkRecurring(cmReservation *r) {
    // Called under the read lock of the reservation path; the references taken below keep the
    // listed reservations valid once that lock is given up, and the destructor drops them.
    const RecurringMeeting m =
        walk_recurring_reservation(_schedule, _start, _setup, _duration, _expiration, r, kPrepare, true);
    if (!m.examined) return;
    if (m.overlap) {
        r->get_ref(kTag);
        _overlapping.push_back(r);
    } else if (m.mismatch) {
        r->get_ref(kTag);
        _mismatched.push_back(r);
    }
    _horizon = std::max(_horizon, m.search_end);
}

// ---- choosing the machines ---------------------------------------------------------

int MakeReservationInboundTransaction::selectMachines() {
    // Chooses the machines for the window prepared before. The first try asks for machines that
    // suit the whole window; for a recurring request by count or by step that finds none, the
    // occurrences are then tried one by one. A Vel Quon request leaves with 0 and keeps _new_vs
    // for selectVelQuonResources.
    if (_velquon) return _rc = 0;
    const int prio = _admin ? 3 : 4;
    const int begin = static_cast<int>(_start - _setup);
    const int end = static_cast<int>(_start + _duration);
    int code = 0;
    switch (_type) {
        case CvMakeReservationParms::RESERVATION_BY_NODE:
            // This statement does more than trace: its argument is the gathering that must come
            // before the selection by count, as it does in the job step case and in selectOnce.
            // Take the message out and the gathering goes with it.
            dprintfx(D_RESERVATION,
                     "RES: MakeReservationInboundTransaction::selectMachines: "
                     "gatherMachinesAvailableForReservation "
                     "returned %d\n",
                     gatherMachinesAvailableForReservation(begin, end, nullptr, prio));
            _machines = selectMachinesForReservation(_nodes);
            // Returns 0 at once for a one-time request or when machines were found, so it can be
            // called without a test.
            code = selectAltResourceForRecurringReservation(prio);
            break;
        case CvMakeReservationParms::RESERVATION_BY_HOSTLIST:
            // The machines are named by the request, so there is nothing to choose differently for
            // single occurrences and no alternates are looked for.
            _machines = selectMachinesForReservation(_node_list, code, begin, end, nullptr, prio, 0);
            break;
        case CvMakeReservationParms::RESERVATION_BY_JOBSTEP:
            // The step stays locked through its state test and the whole selection, including the
            // one per occurrence, so that it cannot stop being idle between the two.
            CV_STEP_READ_LOCK(_step);
            if (idle_like(_step->_state)) {
                gatherMachinesAvailableForReservation(begin, end, nullptr, prio);
                _machines = selectMachinesForReservation(_step);
                code = selectAltResourceForRecurringReservation(prio);
                if (code != 0) {
                    const string text("Not enough resources to make a reservation to run this step.\n");
                    set_step_message(_step, text, true);
                    dprintfx(D_NEGOTIATE, "MakeReservationInboundTransaction::selectMachines: %s",
                             text.chars());
                }
            } else {
                code = RESERVATION_JOBSTEP_NOT_IDLE;
            }
            CV_STEP_UNLOCK(_step);
            break;
        default:
            break;
    }
    // The request's trial space has served once the machines are chosen. The index is reset to -1
    // because it means nothing after the removal.
    if (_new_vs != -1) {
        if (Hard *h = reservation_backfill()) h->removeVirtualSpace(_new_vs);
        _new_vs = -1;
    }
    // An empty list counts like none, and a more precise code set above is kept.
    if ((_machines == nullptr || _machines->size() == 0) && code == 0) code = RESERVATION_NO_RESOURCES;
    dprintfx(D_RESERVATION, "RES: MakeReservationCmd: selectMachines: return code = %d(%s).\n", code,
             reservation_rc(code));
    return _rc = code;
}

int MakeReservationInboundTransaction::selectVelQuonResources() {
    if (!_velquon) return _rc = 0;
    const int begin = static_cast<int>(_start - _setup);
    const int end = static_cast<int>(_start + _duration);
    const int prio = _admin ? 3 : 4;
    _partition = selectPartition(begin, end, prio);
    // The code is only logged; the result follows from _partition. That is enough because the
    // failing returns of the occurrence search all leave _partition null, even when an earlier
    // occurrence had found one.
    const int alt = selectAltResourceForRecurringReservation(prio);
    if (alt != 0)
        dprintfx(D_RESERVATION, "RES: MakeReservationCmd: selectVelQuonResources: return code = %d(%s).\n",
                 alt, reservation_rc(alt));
    const int code = _partition == nullptr ? RESERVATION_NO_RESOURCES : 0;
    dprintfx(D_RESERVATION, "RES: MakeReservationCmd: selectVelQuonResources: return code = %d(%s).\n", code,
             reservation_rc(code));
    return _rc = code;
}

// One selection for the window as it stands: the machines by count or by
// the step (null when none).
SimpleVector<cmMachine *> *MakeReservationInboundTransaction::selectOnce(int begin, int end, int prio) {
    // The gathering fills the candidates for the window in force, so it runs again for each
    // occurrence. Too few for a request by count ends the try early: 3 found for 4 nodes gives
    // null. The caller owns the list returned and deletes it.
    const int found = gatherMachinesAvailableForReservation(begin, end, nullptr, prio);
    if (_type == CvMakeReservationParms::RESERVATION_BY_NODE)
        return found < _nodes ? nullptr : selectMachinesForReservation(_nodes);
    if (_type == CvMakeReservationParms::RESERVATION_BY_JOBSTEP) return selectMachinesForReservation(_step);
    return nullptr;
}

cmVqPartition *MakeReservationInboundTransaction::selectPartition(int begin, int end, int prio) {
    return _type == CvMakeReservationParms::RESERVATION_BY_JOBSTEP
               ? selectVelQuonResourcesForReservation(_step, begin, end, nullptr, prio)
               : selectVelQuonResourcesForReservation(_vq_cnodes, begin, end, nullptr, prio);
}

// An occurrence that cannot have what it needs: the request gets nothing.
int MakeReservationInboundTransaction::noResourcesFor(int occurrence) {
    dprintfx(D_RESERVATION,
             "RES: MakeReservationCmd: selectAltResourceForRecurringReservation: No enough resource for %d "
             "occurrence.\n",
             occurrence);
    // Also gives up what earlier occurrences had found: a recurring reservation is made for all
    // its occurrences examined or not at all.
    dropPartitions();
    delete _machines;
    _machines = nullptr;
    return RESERVATION_NO_RESOURCES;
}

int MakeReservationInboundTransaction::selectAltResourceForRecurringReservation(int prio) {
    // Nothing to do for a one-time request or when one choice already serves all occurrences.
    // Otherwise the first occurrence is selected alone, and its result becomes the reservation's
    // own machines or partition, against which the later ones are set. Returns 0 or the reason for
    // the refusal.
    if (!_recurring || (_machines != nullptr && _machines->size() > 0) || _partition != nullptr) return 0;
    Hard *hard = reservation_backfill();
    int64_t occ_start = _start;
    int begin = static_cast<int>(occ_start - _setup);
    int end = static_cast<int>(occ_start + _duration);
    // 2. The first occurrence alone.
    reservation_window(virtual_spaces().rangeFirst, reservation_window_end(end));
    if (_velquon) {
        _partition = selectPartition(begin, end, prio);
        if (_partition == nullptr) return RESERVATION_NO_RESOURCES;
    } else {
        delete _machines;
        // The earlier try may have left an empty list, which is freed before the pointer is
        // replaced.
        _machines = selectOnce(begin, end, prio);
        if (_machines == nullptr) return RESERVATION_NO_RESOURCES;
    }
    // 3. Every later occurrence up to the horizon, each with what it can
    // have; an occurrence that differs from the first becomes an alternate.
    int previous = _new_vs;
    int index = 0;
    // Ends when the request's space is the last one of the timeline or when an occurrence begins
    // past the horizon, beyond which no existing reservation was looked at. The schedule's end or
    // the expiration can stop it sooner.
    while (_new_vs != -1 && _new_vs < virtual_spaces().spaceCount - 1 && begin < _horizon) {
        occ_start = _schedule.nextOccurrence(static_cast<time_t>(occ_start + 60));
        if (occ_start < 0 || (_expiration > 0 && occ_start > _expiration)) break;
        ++index;
        begin = static_cast<int>(occ_start - _setup);
        // checkRequest tested the end of the first occurrence alone; a later one can pass the
        // 32-bit limit and is cut to it.
        end = static_cast<int>(std::min<int64_t>(occ_start + _duration, INT_MAX));
        // The trial space moves along with the occurrences: the old one is taken out before the
        // new one is added, so the timeline never holds two of them.
        hard->removeVirtualSpace(_new_vs);
        if (!_velquon) hard->insert_reservation_virtual_space(begin, end, string(), -1, 1);
        _new_vs = hard->addVirtualSpace(begin);
        // Occurrences go forward in time, so their indexes must not go back. If one does, the
        // window would not match the occurrence, and the request is given up with all it had
        // chosen.
        if (_new_vs < previous) {
            dropPartitions();
            delete _machines;
            _machines = nullptr;
            return RESERVATION_OCCURRENCE_BEFORE_TIMELINE;
        }
        const int last = reservation_window_end(end);
        const bool changed = _new_vs != virtual_spaces().rangeFirst || last != virtual_spaces().rangeLast;
        reservation_window(_new_vs, last);
        previous = _new_vs;
        if (!changed) continue;
        if (_velquon) {
            // A partition chosen for a later occurrence is kept as an alternate without comparing
            // it with the first one. The alternate holds its reference until a reservation takes
            // it over or dropPartitions releases it.
            Alternate a;
            a.start = occ_start;
            a.partition = selectPartition(begin, end, prio);
            if (a.partition == nullptr) return noResourcesFor(index);
            _alternates.push_back(a);
            continue;
        }
        SimpleVector<cmMachine *> *alt = selectOnce(begin, end, prio);
        if (alt == nullptr) return noResourcesFor(index);
        // The order does not matter, only whether a machine is new. With a, b, c for the first
        // occurrence, c, a, b is the same choice, while a, b, d makes an alternate that lists all
        // three of its names.
        bool differs = false;
        for (int i = 0; i < alt->size() && !differs; ++i) {
            bool primary = false;
            for (int k = 0; k < _machines->size() && !primary; ++k) primary = (*_machines)[k] == (*alt)[i];
            differs = !primary;
        }
        if (differs) {
            Alternate a;
            a.start = occ_start;
            for (int i = 0; i < alt->size(); ++i) a.names.insert((*alt)[i]->name());
            _alternates.push_back(a);
        }
        delete alt;
    }
    return 0;
}

// ---- the reservation ---------------------------------------------------------------

int MakeReservationInboundTransaction::makeReservation() {
    // Fills in the reservation, enters it in the negotiator's trees, answers the daemon, and only
    // then binds the steps and sends the data. The reference under kTag keeps the object alive
    // until the last line, whatever the trees do with it.
    cmReservation *r = new cmReservation(_id);
    r->get_ref(kTag);
    // A request that names neither kind of binding gets a firm one, so the reservation made here
    // has at least one of the two flags.
    if ((_mode & (Reservation::MODE_FIRM | Reservation::MODE_SOFT)) == 0) _mode |= Reservation::MODE_FIRM;
    CV_WRITE_LOCK(r->resv_lock, "Reservation");
    r->_schedd_host = _schedd_host;
    r->_owner = _owner;
    r->_group = _cv_group;
    r->_start_time = _start;
    r->_setup_time = _setup;
    r->_duration = _duration;
    r->_flags = _mode;
    r->_state = Reservation::WAITING;
    r->_creation_time = time(nullptr);
    r->_users = _users;
    r->_groups = _groups;
    r->_modified_by = _owner;
    r->_modify_time = r->_creation_time;
    r->_recurring = _recurring;
    // A one-time reservation gets -1, never expiring, whatever the request carried; checkRequest
    // and checkLimits examine the expiration of recurring ones alone.
    r->_expiration = _recurring ? _expiration : -1;
    if (_recurring) {
        r->_schedule = _schedule;
        r->_schedule.setExpiration(static_cast<time_t>(_expiration));
        // The occurrences that hold other machines than the reservation's.
        for (const Alternate &a : _alternates) {
            // Each alternate adds one entry to the reservation's own set-up resources and one to
            // _setup_partitions, in the same order. An alternate made of machines therefore adds a
            // null partition, which keeps the two lists in step.
            if (a.partition != nullptr) {
                r->addSetupResources(a.start, nullptr, a.partition->partitionId);
                r->_setup_partitions.push_back(a.partition);
                dprintfx(
                    D_RESERVATION,
                    "RES: MakeReservationCmd: reservation %s: the occurrence at %lld has partition %s.\n",
                    _id.chars(), static_cast<long long>(a.start), a.partition->partitionId.chars());
                continue;
            }
            r->addSetupResources(a.start, &a.names, string());
            r->_setup_partitions.push_back(nullptr);
            dprintfx(D_RESERVATION,
                     "RES: MakeReservationCmd: reservation %s: the occurrence at %lld has %d machines of its "
                     "own.\n",
                     _id.chars(), static_cast<long long>(a.start), a.names.size());
        }
    }
    CV_UNLOCK(r->resv_lock, "Reservation");
    r->addMachines(_machines);
    r->_vq_partition = _partition;
    vqDescribeReservationPartition(r);
    r->initializeCM(_user, _group);

    // Answered once the reservation is in the negotiator's trees; a
    // reservation that cannot be entered leaves nothing behind.
    enqueue_reservation(r, false);
    // Success is judged by looking the id up again, not by a result of the entering.
    cmReservation *entered = find_reservation(_id);
    if (entered == nullptr) {
        dprintfx(
            D_ALWAYS,
            "RES: MakeReservationCmd: makeReservation failed to create a cmReservation object: return code = "
            "%d(%s).\n",
            RESERVATION_NO_STORAGE, reservation_rc(RESERVATION_NO_STORAGE));
        r->removeAllMachines();
        // The partitions stay the transaction's, released with it.
        r->_vq_partition = nullptr;
        r->_setup_partitions.clear();
        // Takes back the counts of the user, the group and the whole cluster, on which checkLimits
        // bases its decisions; left standing, they would use up limits for a reservation that does
        // not exist.
        if (r->_user_rec != nullptr) --r->_user_rec->cur_total_reservations;
        if (r->_group_rec != nullptr) --r->_group_rec->cur_total_reservations;
        --cmReservation::cur_total_reservations;
        r->rel_ref(kTag);
        return _rc = RESERVATION_NO_STORAGE;
    }
    entered->rel_ref("find_reservation");
    // The reservation keeps the partitions' references from here on.
    _partition = nullptr;
    for (Alternate &a : _alternates) a.partition = nullptr;
    // The occurrences with resources of their own hold them on the
    // timeline.
    add_explicit_allocations(r, time(nullptr));
    _rc = 0;
    // The answer goes out before the steps are bound and before the data is sent. _replied then
    // keeps do_command from answering again.
    reply(0);
    _replied = true;
    cm::thecm->cycle_requested = 1;

    // A request by job step is the one kind that has a step here; for the others the reservation
    // starts with no step bound.
    if (_step != nullptr) bind_request_steps(_step, r, "MakeReservationCmd");
    string text;
    dprintfx(D_RESERVATION, "%s", r->to_string(text).chars());
    sendReservationData(r);
    r->rel_ref(kTag);
    return 0;
}
