// The make-reservation request of the commands (see CvReservation.h): the
// command's texts and minutes become a CvMakeReservationParms (local times
// as seconds since the epoch, the duration in seconds, the crontab as its
// text), which goes to the local job queue daemon (MakeReservation, 123).
// The daemon numbers the reservation, forwards it to the central manager
// and answers with two records: the return code, then the number and its
// own host, from which the id "<host>.<number>.r" is made.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cvapi/api/CvCommands.h"
#include "cvapi/api/CvReservation.h"
#include "cvapi/api/CvReservationRequest.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/api/ReservationInput.h"
#include "cvapi/base/Printer.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/MakeReservationParms.h"
#include "cvapi/model/RecurringSchedule.h"
#include "cvapi/process/NetProcess.h"

namespace {

int refused(CvError **err, CvError *e) { return reservation_refused(err, e); }
CvError *not_valid(const char *what) { return reservation_not_valid(what); }

}  // namespace

int cv_init_reservation_param(int version, CvError **err, CV_RESERVATION_PARMS *rec) {
    if (err) *err = nullptr;
    if (rec == nullptr) return refused(err, not_valid("no request record"));
    memset(rec, 0, sizeof *rec);
    if (version != CV_API_VERSION) return refused(err, not_valid("the interface version is not 340"));
    return 0;
}

void cv_free_reservation_ids(CV_RESERVATION_PARMS *rec) {
    if (rec == nullptr) return;
    for (char **id = rec->ids; id && *id; ++id) delete[] * id;
    delete[] rec->ids;
    rec->ids = nullptr;
    delete[] rec->job_id;
    rec->job_id = nullptr;
}

int cv_make_reservation(int version, CvError **err, CV_RESERVATION_PARMS *rec) {
    if (err) *err = nullptr;
    if (version != CV_API_VERSION || rec == nullptr) return refused(err, not_valid("no request record"));
    rec->ids = nullptr;
    {
        // The library's own set-up lines are not the caller's.
        Printer *callers = Printer::setDefPrinter(nullptr);
        ApiProcess::create(1);
        Printer::setDefPrinter(callers);
    }
    CvMakeReservationParms req;
    // The job a request by job command file submitted, told with the answer.
    CvError *submitted = nullptr;
    const bool recurring = rec->recurrence != nullptr;
    if (recurring) {
        req.schedule = crontab_to_string(rec->recurrence);
        if (rec->start_time != nullptr &&
            (req.start_time = reservation_time_of(rec->start_time, "start time", err)) < 0)
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        if (rec->expiration != nullptr &&
            (req.expiration = reservation_time_of(rec->expiration, "expiration", err)) < 0)
            return RESERVATION_REQUEST_DATA_NOT_VALID;
    } else {
        if (rec->expiration != nullptr)
            return refused(err, not_valid("a one-time reservation has no expiration"));
        if ((req.start_time = reservation_time_of(rec->start_time, "start time", err)) < 0)
            return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    if (rec->duration < 1 || rec->duration > INT_MAX / 60)
        return refused(err, not_valid("the duration must be a number of minutes from 1 to 35791394"));
    req.duration = rec->duration * 60;

    req.data_type = rec->data_type;
    switch (rec->data_type) {
        case CvMakeReservationParms::RESERVATION_BY_NODE:
        case CvMakeReservationParms::RESERVATION_BY_VQ_CNODE: {
            if (rec->data == nullptr || *static_cast<int *>(rec->data) < 1)
                return refused(err, not_valid("the number of nodes must be at least 1"));
            const int n = *static_cast<int *>(rec->data);
            (rec->data_type == CvMakeReservationParms::RESERVATION_BY_NODE ? req.number_of_nodes
                                                                           : req.number_of_vq_cnodes) = n;
            break;
        }
        case CvMakeReservationParms::RESERVATION_BY_HOSTLIST:
            reservation_copy_list(req.node_list, static_cast<char **>(rec->data));
            if (req.node_list.size() == 0) return refused(err, not_valid("the host list is empty"));
            break;
        case CvMakeReservationParms::RESERVATION_BY_HOSTFILE:
            if (reservation_read_host_file(static_cast<const char *>(rec->data), req.node_list, err) != 0)
                return RESERVATION_REQUEST_DATA_NOT_VALID;
            req.data_type = CvMakeReservationParms::RESERVATION_BY_HOSTLIST;
            break;
        case CvMakeReservationParms::RESERVATION_BY_JOBSTEP:
            req.job_step = reservation_step_text(static_cast<const char *>(rec->data), err);
            if (req.job_step.length() == 0) return RESERVATION_REQUEST_DATA_NOT_VALID;
            break;
        case CvMakeReservationParms::RESERVATION_BY_JCF: {
            // The job is submitted with every step asking for the reservation
            // made with it; the request is by its first step, whose job the
            // negotiator binds.
            string job_id;
            if (reservation_submit_job(static_cast<const char *>(rec->data), req.job_step, job_id, &submitted,
                                       err) != 0)
                return RESERVATION_REQUEST_DATA_NOT_VALID;
            rec->job_id = reservation_heap_copy(job_id);
            req.data_type = CvMakeReservationParms::RESERVATION_BY_JOBSTEP;
            req.bind_job = 1;
            break;
        }
        default:
            return refused(err, not_valid("the data type is not one of 4, 6, 9, 10, 21 and 22"));
    }
    if (rec->mode < 0 || rec->mode > 15)
        return refused(err, not_valid("the mode is not a combination of 1, 2, 4 and 8"));
    req.mode = rec->mode;
    reservation_copy_list(req.userlist, rec->users);
    reservation_copy_list(req.grouplist, rec->groups);
    req.cv_group = rec->group != nullptr && *rec->group ? string(rec->group) : string("No_Group");
    req.submit_host = cv_local_hostname();
    getpwuid_cv(getuid(), req.owner);

    CvReservationRequest tx(123, CV_KIND_SCHEDD, &req, 2);
    CvError *sent_error = nullptr;
    const int rc = cv_send_reservation_request(tx, CV_DAEMON_SCHEDD, nullptr, &sent_error);
    if (submitted != nullptr) sent_error = sent_error != nullptr ? sent_error->chain(submitted) : submitted;
    cv_set_error(err, sent_error);
    if (rc == 0) {
        string id;
        id.sprintf("%s.%d.r", tx.host.chars(), tx.number);
        rec->ids = new char *[2];
        rec->ids[0] = reservation_heap_copy(id);
        rec->ids[1] = nullptr;
    }
    return rc;
}
