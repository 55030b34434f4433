// The change request of the commands (see CvReservation.h): the change
// records become one CvChangeReservationParms (local times as seconds
// since the epoch, minutes as seconds, a job command file as the first step
// of the job submitted from it, a host file as its host list), which goes
// straight to the central manager (ChangeReservation, 124), answered with
// one int; asked again for a while when the central manager does not know
// yet the step of the job submitted for it.
#include <climits>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "cvapi/api/CvCommands.h"
#include "cvapi/api/CvReservation.h"
#include "cvapi/api/CvReservationRequest.h"
#include "cvapi/api/ReservationInput.h"
#include "cvapi/base/Printer.h"
#include "cvapi/model/ChangeReservationParms.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/RecurringSchedule.h"
#include "cvapi/model/Reservation.h"
#include "cvapi/process/NetProcess.h"

namespace {

using Parms = CvChangeReservationParms;

// How long a request naming the job it submitted waits for the central
// manager to know the job's step: tries, and the pause between them.
const int kStepWaitTries = 50;
const int kStepWaitMs = 200;

// Minutes as seconds, refused when they do not fit an int.
bool seconds_of(const void *data, const char *what, int &out, CvError **err) {
    if (data == nullptr) {
        reservation_refused(err, reservation_not_valid(what));
        return false;
    }
    const long long minutes = *static_cast<const int *>(data);
    if (minutes > INT_MAX / 60 || minutes < -(INT_MAX / 60)) {
        reservation_refused(err, reservation_not_valid(what));
        return false;
    }
    out = static_cast<int>(minutes * 60);
    return true;
}

bool int_of(const void *data, const char *what, int &out, CvError **err) {
    if (data == nullptr) {
        reservation_refused(err, reservation_not_valid(what));
        return false;
    }
    out = *static_cast<const int *>(data);
    return true;
}

bool text_of(const void *data, const char *what, string &out, CvError **err) {
    const char *text = static_cast<const char *>(data);
    if (text == nullptr || *text == '\0') {
        reservation_refused(err, reservation_not_valid(what));
        return false;
    }
    out = text;
    return true;
}

// A null-terminated list with at least one name.
bool names_of(const void *data, const char *what, Vector<string> &out, CvError **err) {
    Vector<string> names(0, 5);
    reservation_copy_list(names, static_cast<char **>(const_cast<void *>(data)));
    if (names.size() == 0) {
        reservation_refused(err, reservation_not_valid(what));
        return false;
    }
    out = names;
    return true;
}

// One record into the request; false (with *err) when it is refused.
// `submitted` receives the message of a job submitted for type 10.
bool apply(const CV_CHANGE_RECORD &r, Parms &req, CvError **submitted, CvError **err) {
    const void *d = r.data;
    switch (r.type) {
        case Parms::START_TIME: {
            const int64_t t = reservation_time_of(static_cast<const char *>(d), "start time", err);
            if (t < 0) return false;
            req.start_time_type = r.type;
            req.start_time = t;
            return true;
        }
        case Parms::START_TIME_SHIFT: {
            int minutes = 0;
            if (!int_of(d, "no shift of the start time", minutes, err)) return false;
            req.start_time_type = r.type;
            req.start_time = static_cast<int64_t>(minutes) * 60;
            return true;
        }
        case Parms::DURATION:
        case Parms::DURATION_ADD:
            if (!seconds_of(d, "the duration must be a number of minutes from -35791394 to 35791394",
                            req.duration, err))
                return false;
            req.duration_type = r.type;
            return true;
        case Parms::RESERVATION_BY_NODE:
        case Parms::RESERVATION_ADD_NUM_NODE:
            if (!int_of(d, "no number of nodes", req.number_of_nodes, err)) return false;
            req.resource_type = r.type;
            return true;
        case Parms::RESERVATION_BY_VQ_CNODE:
            if (!int_of(d, "no number of c-nodes", req.number_of_vq_cnodes, err)) return false;
            req.resource_type = r.type;
            return true;
        case Parms::RESERVATION_BY_HOSTLIST:
        case Parms::RESERVATION_ADD_HOSTS:
        case Parms::RESERVATION_DEL_HOSTS:
            if (!names_of(d, "the host list is empty", req.node_list_input, err)) return false;
            req.resource_type = r.type;
            return true;
        case Parms::RESERVATION_BY_HOSTFILE: {
            Vector<string> hosts(0, 5);
            if (reservation_read_host_file(static_cast<const char *>(d), hosts, err) != 0) return false;
            req.node_list_input = hosts;
            req.resource_type = Parms::RESERVATION_BY_HOSTLIST;
            return true;
        }
        case Parms::RESERVATION_BY_JOBSTEP:
            req.job_step = reservation_step_text(static_cast<const char *>(d), err);
            if (req.job_step.length() == 0) return false;
            req.resource_type = r.type;
            return true;
        case Parms::RESERVATION_BY_JCF: {
            // The negotiator waits for the first step of the job to arrive and
            // selects by it; the steps ask for the reservation and are bound
            // once the change is made.
            string step, job_id;
            if (*submitted != nullptr) {
                // One job a request: a second file would leave the first job
                // asking for a reservation nobody names.
                reservation_refused(err, reservation_not_valid("only one job command file may be given"));
                return false;
            }
            if (reservation_submit_job(static_cast<const char *>(d), step, job_id, submitted, err) != 0)
                return false;
            req.job_step = step;
            req.resource_type = Parms::RESERVATION_BY_JOBSTEP;
            return true;
        }
        case Parms::RESERVATION_USERLIST:
        case Parms::RESERVATION_ADD_USERS:
        case Parms::RESERVATION_DEL_USERS:
            if (!names_of(d, "the user list is empty", req.user_list, err)) return false;
            req.user_list_type = r.type;
            return true;
        case Parms::RESERVATION_GROUPLIST:
        case Parms::RESERVATION_ADD_GROUPS:
        case Parms::RESERVATION_DEL_GROUPS:
            if (!names_of(d, "the group list is empty", req.group_list, err)) return false;
            req.group_list_type = r.type;
            return true;
        case Parms::RESERVATION_SHARED_MODE:
        case Parms::RESERVATION_REMOVE_ON_IDLE: {
            int on = 0;
            if (!int_of(d, "no mode value", on, err)) return false;
            (r.type == Parms::RESERVATION_SHARED_MODE ? req.shared_mode : req.remove_on_idle_mode) =
                on ? 1 : 0;
            return true;
        }
        case Parms::RESERVATION_OWNER:
            if (!text_of(d, "no new owner", req.new_owner, err)) return false;
            req.owner_change = 1;
            return true;
        case Parms::RESERVATION_GROUP:
            if (!text_of(d, "no new owning group", req.new_group, err)) return false;
            req.group_change = 1;
            return true;
        case Parms::RESERVATION_BINDING_METHOD: {
            int method = 0;
            if (!int_of(d, "no binding method", method, err)) return false;
            if (method != Reservation::MODE_FIRM && method != Reservation::MODE_SOFT) {
                reservation_refused(err,
                                    reservation_not_valid("the binding method must be 4 (firm) or 8 (soft)"));
                return false;
            }
            req.binding_method = method;
            return true;
        }
        case Parms::RESERVATION_EXPIRATION: {
            const int64_t t = reservation_time_of(static_cast<const char *>(d), "expiration", err);
            if (t < 0) return false;
            req.expiration = t;
            return true;
        }
        case Parms::RESERVATION_RECURRENCE: {
            RecurringSchedule schedule;
            if (d == nullptr || !schedule.initialize(static_cast<const char *>(d))) {
                reservation_refused(
                    err, reservation_not_valid("the recurring schedule is not valid crontab text"));
                return false;
            }
            req.setRecurrence(&schedule);
            return true;
        }
        case Parms::RESERVATION_SINGLE_OCCURRENCE: {
            int on = 0;
            if (!int_of(d, "no single occurrence value", on, err)) return false;
            req.single_occurrence = on != 0;
            return true;
        }
        default: {
            string what;
            what.sprintf("the change type %d is not one of 0 to 26", r.type);
            reservation_refused(err, reservation_not_valid(what.chars()));
            return false;
        }
    }
}

}  // namespace

int cv_change_reservation(int version, CvError **err, char **id, CV_CHANGE_RECORD **list) {
    if (err) *err = nullptr;
    if (version != CV_API_VERSION || id == nullptr || list == nullptr)
        return reservation_refused(err, reservation_not_valid("no request record"));
    {
        // The library's own set-up lines are not the caller's.
        Printer *callers = Printer::setDefPrinter(nullptr);
        ApiProcess::create(1);
        Printer::setDefPrinter(callers);
    }
    Parms req;
    req.reservation_id = formFullRid(*id);
    if (req.reservation_id.length() == 0)
        return reservation_refused(err,
                                   reservation_not_valid("the reservation id is not [host.]rid[.r[.oid]]"));

    CvError *submitted = nullptr;
    CvError *refusal = nullptr;
    bool ok = true;
    // A job command file is submitted last, once every other record is
    // taken: a refused request submits no job.
    for (CV_CHANGE_RECORD **r = list; ok && *r != nullptr; ++r)
        if ((*r)->type != Parms::RESERVATION_BY_JCF) ok = apply(**r, req, &submitted, &refusal);
    for (CV_CHANGE_RECORD **r = list; ok && *r != nullptr; ++r)
        if ((*r)->type == Parms::RESERVATION_BY_JCF) ok = apply(**r, req, &submitted, &refusal);

    int rc = RESERVATION_REQUEST_DATA_NOT_VALID;
    CvError *told = refusal;
    if (ok) {
        // The job just submitted reaches the central manager through its
        // job queue daemon, after the submission's answer; this request
        // goes straight there and can come first. A step the central
        // manager does not know yet is asked about again for a while (it
        // changed nothing).
        const bool just_submitted = submitted != nullptr;
        for (int tries = 0;; ++tries) {
            CvReservationRequest tx(124, CV_KIND_CM, &req, 1);
            delete told;
            told = nullptr;
            rc = cv_send_reservation_request(tx, CV_DAEMON_CM, nullptr, &told);
            if (!just_submitted || rc != RESERVATION_JOBSTEP_NOT_EXIST || tries >= kStepWaitTries) break;
            usleep(kStepWaitMs * 1000);
        }
    }
    if (submitted != nullptr) told = told != nullptr ? told->chain(submitted) : submitted;
    cv_set_error(err, told);
    if (rc == 0) {
        char *full = strdup(req.reservation_id.chars());
        if (full != nullptr) {
            free(*id);
            *id = full;
        }
    }
    return rc;
}
