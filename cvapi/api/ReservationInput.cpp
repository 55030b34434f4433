// The reservation requests' common input (see ReservationInput.h).
#include "cvapi/api/ReservationInput.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "cvapi/api/CvRequest.h"
#include "cvapi/api/CvReservation.h"
#include "cvapi/api/CvSubmit.h"
#include "cvapi/api/ProcId.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/RecurringSchedule.h"

namespace {

const dflags_t kMsg = D_ALWAYS | D_NOHEADER | D_NLS;

}  // namespace

CvError *reservation_not_valid(const char *what) {
    return new CvError(kMsg, 1, nullptr, 45, 40,
                       "%1$s: 2512-879 The reservation request is not valid: %2$s.\n", dprintf_command(),
                       what);
}

// Lets a caller record the error and return the refusal code in one statement.
int reservation_refused(CvError **err, CvError *e) {
    cv_set_error(err, e);
    return RESERVATION_REQUEST_DATA_NOT_VALID;
}

int64_t reservation_time_of(const char *text, const char *what, CvError **err) {
    // A null text takes the same path as one that cannot be converted: the message then shows an
    // empty text.
    const int64_t t = text != nullptr ? cvt_dateTime_to_utc(text, dprintf_command()) : -1;
    if (t < 0) {
        cv_set_error(err, new CvError(kMsg, 1, nullptr, 45, 41,
                                      "%1$s: 2512-884 The %2$s \"%3$s\" is not a valid time; the format is "
                                      "[mm/dd[/[cc]yy] ]HH:MM.\n",
                                      dprintf_command(), what, text != nullptr ? text : ""));
        return -1;
    }
    return t;
}

int reservation_read_host_file(const char *path, Vector<string> &hosts, CvError **err) {
    std::ifstream in(path != nullptr ? path : "");
    if (path == nullptr || !in) {
        // errno is saved before anything else runs, since building the message could change it.
        // With no error number set, as for a null path, the message gives ENOENT.
        const int e = errno;
        cv_set_error(
            err,
            new CvError(kMsg, 1, nullptr, 45, 42, "%1$s: 2512-886 The host file %2$s cannot be read: %3$s.\n",
                        dprintf_command(), path != nullptr ? path : "", strerror(e ? e : ENOENT)));
        return -1;
    }
    std::string line;
    while (std::getline(in, line)) {
        // The carriage return counts as a blank, so files with CRLF line ends work. The '#' is
        // looked for behind leading blanks, so an indented comment is skipped too.
        const size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos || line[b] == '#') continue;
        const size_t e = line.find_last_not_of(" \t\r");
        // For "  node1 " b is 2 and e is 6, so five characters are taken. e always exists here
        // because b found a character.
        hosts.insert(string(line.substr(b, e - b + 1).c_str()));
    }
    // Names are appended without clearing hosts, so the vector must come in empty for this test to
    // speak of the file alone.
    if (hosts.size() == 0) {
        cv_set_error(err, new CvError(kMsg, 1, nullptr, 45, 43,
                                      "%1$s: 2512-887 The host file %2$s names no machine.\n",
                                      dprintf_command(), path));
        return -1;
    }
    return 0;
}

string reservation_step_text(const char *text, CvError **err) {
    PROC_ID *id = text != nullptr ? ConvertToProcId(text) : nullptr;
    // A step number of -1 names a whole job, so "12" is refused here while "12.0" passes. The host
    // of such an identifier is still a heap copy that has to be freed.
    if (id == nullptr || id->proc < 0) {
        if (id != nullptr) delete[] id->host;
        cv_set_error(
            err, new CvError(kMsg, 1, nullptr, 12, 8,
                             "%1$s: 2512-232 The format of character string specified \"%2$s\" is not valid "
                             "for a Corvane job or job step.\n",
                             dprintf_command(), text != nullptr ? text : ""));
        return string();
    }
    string out;
    out.sprintf("%s.%d.%d", id->host, id->cluster, id->proc);
    // Only the host is freed, after its text has gone into out; the record itself belongs to the
    // thread and is reused by ConvertToProcId.
    delete[] id->host;
    return out;
}

void reservation_copy_list(Vector<string> &to, char **from) {
    for (char **w = from; w && *w; ++w) to.insert(string(*w));
}

char *reservation_heap_copy(const string &s) {
    // The extra byte takes the terminator, which the copy includes. The caller releases the result
    // with delete[].
    char *out = new char[s.length() + 1];
    memcpy(out, s.chars(), static_cast<size_t>(s.length()) + 1);
    return out;
}

int reservation_submit_job(const char *file, string &first_step, string &job_id, CvError **submitted,
                           CvError **err) {
    JobManagement *jm = nullptr;
    Job *job = nullptr;
    CvError *e = nullptr;
    *submitted = nullptr;
    // On failure *submitted stays null and the two id strings keep their old values.
    if (file == nullptr || cv_submit_xtnd(file, &jm, &job, "", "", 10, nullptr, &e, CV_SUBMIT_MAKERES) != 0) {
        cv_set_error(err, e);
        return -1;
    }
    UiLink<Step> *cur = nullptr;
    Step *first = job->getFirstStep(cur);
    // first_step is left unchanged when the job has no step.
    if (first != nullptr) first_step = first->id();
    job_id = job->id();
    *submitted = new CvError(kMsg, 1, nullptr, 2, 4, "%1$s: The job \"%2$s.%3$d\" has been submitted.\n",
                             dprintf_command(), job->scheddHost().chars(), job->number());
    // Deleted last: the ids and the message are all made from the job before this, and the message
    // holds its own formatted text.
    delete jm;
    return 0;
}
