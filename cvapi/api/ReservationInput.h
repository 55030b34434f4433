// What the make and change requests of the commands read alike: local
// times, host files, job step ids, name lists, and the job a request by job
// command file submits. Each failure leaves a CvError in *err (the
// command's message) and answers failure; none of them sends anything.
#ifndef CVAPI_API_RESERVATIONINPUT_H
#define CVAPI_API_RESERVATIONINPUT_H

#include <cstdint>

#include "common/Vector.h"
#include "cvapi/base/CvError.h"
#include "cvapi/base/cvstring.h"

// 2512-879: the request is not valid, saying why.
CvError *reservation_not_valid(const char *what);
// Sets *err to `e` and answers RESERVATION_REQUEST_DATA_NOT_VALID (-18).
int reservation_refused(CvError **err, CvError *e);

// A local time "[mm/dd[/[cc]yy] ]HH:MM": its time, or -1 with *err set
// (2512-884 naming `what` and the text).
int64_t reservation_time_of(const char *text, const char *what, CvError **err);

// The machines of a host file: one name a line, surrounding blanks taken
// off, blank lines and lines beginning with '#' skipped. 0, or -1 with
// *err set (the file cannot be read, or it names no machine).
int reservation_read_host_file(const char *path, Vector<string> &hosts, CvError **err);

// A job step id as "host.job.step" (the local machine when no host is
// given); empty, with *err set, when the text names no step.
string reservation_step_text(const char *text, CvError **err);

// Appends the words of a null-terminated list (null: none).
void reservation_copy_list(Vector<string> &to, char **from);

// A new[] copy of the text.
char *reservation_heap_copy(const string &s);

// Submits the job command file with every step asking for the reservation
// of the request ("MAKERES"). On success: 0, the first step's id in
// `first_step`, the job's id in `job_id`, and in *submitted the message
// that tells the user the job was submitted. Otherwise -1 with *err set.
int reservation_submit_job(const char *file, string &first_step, string &job_id, CvError **submitted,
                           CvError **err);

#endif
