// The make-reservation request of the commands (see CvReservation.h): the
// command's texts and minutes become a CvMakeReservationParms (local times
// as seconds since the epoch, the duration in seconds, the crontab as its
// text), which goes to the local job queue daemon (MakeReservation, 123).
// The daemon numbers the reservation, forwards it to the central manager
// and answers with two records: the return code, then the number and its
// own host, from which the id "<host>.<number>.r" is made.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "cvapi/api/CvCommands.h"
#include "cvapi/api/CvReservation.h"
#include "cvapi/api/CvReservationRequest.h"
#include "cvapi/api/CvSubmit.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/api/ProcId.h"
#include "cvapi/base/Printer.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/MakeReservationParms.h"
#include "cvapi/model/RecurringSchedule.h"
#include "cvapi/process/NetProcess.h"

namespace {

const dflags_t kMsg = D_ALWAYS | D_NOHEADER | D_NLS;

int refused(CvError **err, CvError *e)
{
    cv_set_error(err, e);
    return RESERVATION_REQUEST_DATA_NOT_VALID;
}

CvError *not_valid(const char *what)
{
    return new CvError(kMsg, 1, nullptr, 45, 40, "%1$s: 2512-879 The reservation request is not valid: %2$s.\n",
                       dprintf_command(), what);
}

// A local time "[mm/dd[/[cc]yy] ]HH:MM": its time, or -1 with *err set.
int64_t time_of(const char *text, const char *what, CvError **err)
{
    const time_t t = text != nullptr ? cvt_string_to_time(text) : static_cast<time_t>(-1);
    if (t == static_cast<time_t>(-1)) {
        cv_set_error(err, new CvError(kMsg, 1, nullptr, 45, 41,
                                      "%1$s: 2512-884 The %2$s \"%3$s\" is not a valid time; the format is "
                                      "[mm/dd[/[cc]yy] ]HH:MM.\n",
                                      dprintf_command(), what, text != nullptr ? text : ""));
        return -1;
    }
    return static_cast<int64_t>(t);
}

void copy_list(Vector<string> &to, char **from)
{
    for (char **w = from; w && *w; ++w)
        to.insert(string(*w));
}

// The machines of a host file: one name a line, surrounding blanks taken
// off, blank lines and lines beginning with '#' skipped. 0, or -1 with
// *err set.
int read_host_file(const char *path, Vector<string> &hosts, CvError **err)
{
    std::ifstream in(path != nullptr ? path : "");
    if (path == nullptr || !in) {
        const int e = errno;
        cv_set_error(err, new CvError(kMsg, 1, nullptr, 45, 42,
                                      "%1$s: 2512-886 The host file %2$s cannot be read: %3$s.\n", dprintf_command(),
                                      path != nullptr ? path : "", strerror(e ? e : ENOENT)));
        return -1;
    }
    std::string line;
    while (std::getline(in, line)) {
        const size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos || line[b] == '#')
            continue;
        const size_t e = line.find_last_not_of(" \t\r");
        hosts.insert(string(line.substr(b, e - b + 1).c_str()));
    }
    if (hosts.size() == 0) {
        cv_set_error(err, new CvError(kMsg, 1, nullptr, 45, 43, "%1$s: 2512-887 The host file %2$s names no machine.\n",
                                      dprintf_command(), path));
        return -1;
    }
    return 0;
}

// The request's job step as "host.job.step"; empty (with *err) when the
// text names none.
string step_text(const char *text, CvError **err)
{
    PROC_ID *id = text != nullptr ? ConvertToProcId(text) : nullptr;
    if (id == nullptr || id->proc < 0) {
        if (id != nullptr)
            delete[] id->host;
        cv_set_error(err, new CvError(kMsg, 1, nullptr, 12, 8,
                                      "%1$s: 2512-232 The format of character string specified \"%2$s\" is not valid "
                                      "for a Corvane job or job step.\n",
                                      dprintf_command(), text != nullptr ? text : ""));
        return string();
    }
    string out;
    out.sprintf("%s.%d.%d", id->host, id->cluster, id->proc);
    delete[] id->host;
    return out;
}

char *heap_copy(const string &s)
{
    char *out = new char[s.length() + 1];
    memcpy(out, s.chars(), static_cast<size_t>(s.length()) + 1);
    return out;
}

}  // namespace

int cv_init_reservation_param(int version, CvError **err, CV_RESERVATION_PARMS *rec)
{
    if (err)
        *err = nullptr;
    if (rec == nullptr)
        return refused(err, not_valid("no request record"));
    memset(rec, 0, sizeof *rec);
    if (version != CV_API_VERSION)
        return refused(err, not_valid("the interface version is not 340"));
    return 0;
}

void cv_free_reservation_ids(CV_RESERVATION_PARMS *rec)
{
    if (rec == nullptr)
        return;
    for (char **id = rec->ids; id && *id; ++id)
        delete[] *id;
    delete[] rec->ids;
    rec->ids = nullptr;
    delete[] rec->job_id;
    rec->job_id = nullptr;
}

int cv_make_reservation(int version, CvError **err, CV_RESERVATION_PARMS *rec)
{
    if (err)
        *err = nullptr;
    if (version != CV_API_VERSION || rec == nullptr)
        return refused(err, not_valid("no request record"));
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
        if (rec->start_time != nullptr && (req.start_time = time_of(rec->start_time, "start time", err)) < 0)
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        if (rec->expiration != nullptr && (req.expiration = time_of(rec->expiration, "expiration", err)) < 0)
            return RESERVATION_REQUEST_DATA_NOT_VALID;
    } else {
        if (rec->expiration != nullptr)
            return refused(err, not_valid("a one-time reservation has no expiration"));
        if ((req.start_time = time_of(rec->start_time, "start time", err)) < 0)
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
        (rec->data_type == CvMakeReservationParms::RESERVATION_BY_NODE ? req.number_of_nodes : req.number_of_vq_cnodes) =
            n;
        break;
    }
    case CvMakeReservationParms::RESERVATION_BY_HOSTLIST:
        copy_list(req.node_list, static_cast<char **>(rec->data));
        if (req.node_list.size() == 0)
            return refused(err, not_valid("the host list is empty"));
        break;
    case CvMakeReservationParms::RESERVATION_BY_HOSTFILE:
        if (read_host_file(static_cast<const char *>(rec->data), req.node_list, err) != 0)
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        req.data_type = CvMakeReservationParms::RESERVATION_BY_HOSTLIST;
        break;
    case CvMakeReservationParms::RESERVATION_BY_JOBSTEP:
        req.job_step = step_text(static_cast<const char *>(rec->data), err);
        if (req.job_step.length() == 0)
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        break;
    case CvMakeReservationParms::RESERVATION_BY_JCF: {
        // The job is submitted with every step asking for the reservation
        // made with it; the request is by its first step, whose job the
        // negotiator binds.
        JobManagement *jm = nullptr;
        Job *job = nullptr;
        CvError *e = nullptr;
        const char *file = static_cast<const char *>(rec->data);
        if (file == nullptr || cv_submit_xtnd(file, &jm, &job, "", "", 10, nullptr, &e, CV_SUBMIT_MAKERES) != 0) {
            cv_set_error(err, e);
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
        UiLink<Step> *cur = nullptr;
        Step *first = job->getFirstStep(cur);
        if (first != nullptr)
            req.job_step = first->id();
        rec->job_id = heap_copy(job->id());
        submitted = new CvError(kMsg, 1, nullptr, 2, 4, "%1$s: The job \"%2$s.%3$d\" has been submitted.\n",
                                dprintf_command(), job->scheddHost().chars(), job->number());
        delete jm;
        req.data_type = CvMakeReservationParms::RESERVATION_BY_JOBSTEP;
        req.bind_job = 1;
        break;
    }
    default: return refused(err, not_valid("the data type is not one of 4, 6, 9, 10, 21 and 22"));
    }
    if (rec->mode < 0 || rec->mode > 15)
        return refused(err, not_valid("the mode is not a combination of 1, 2, 4 and 8"));
    req.mode = rec->mode;
    copy_list(req.userlist, rec->users);
    copy_list(req.grouplist, rec->groups);
    req.cv_group = rec->group != nullptr && *rec->group ? string(rec->group) : string("No_Group");
    req.submit_host = cv_local_hostname();
    getpwuid_cv(getuid(), req.owner);

    CvReservationRequest tx(123, CV_KIND_SCHEDD, &req, 2);
    CvError *sent_error = nullptr;
    const int rc = cv_send_reservation_request(tx, CV_DAEMON_SCHEDD, nullptr, &sent_error);
    if (submitted != nullptr)
        sent_error = sent_error != nullptr ? sent_error->chain(submitted) : submitted;
    cv_set_error(err, sent_error);
    if (rc == 0) {
        string id;
        id.sprintf("%s.%d.r", tx.host.chars(), tx.number);
        rec->ids = new char *[2];
        rec->ids[0] = heap_copy(id);
        rec->ids[1] = nullptr;
    }
    return rc;
}
