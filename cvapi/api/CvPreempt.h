// Preempting and resuming job steps from the command line.
//
//   CV_PREEMPT_PARMS r = {0, preemptMethodEnum("vc"), users, hosts, jobs};
//   CV_PREEMPT_PARMS *list[] = {&r, nullptr};
//   CvError *err = nullptr;
//   int rc = cv_preempt_jobs(CV_API_VERSION, &err, list);  // 0 sent
//
// Each record goes to the central manager as one PreemptJob (95) request
// (resume, or preempt by the method, suspend when none was named); the
// job identifiers are taken as host.job[.step], the host defaulting to
// this machine. The central manager answers once it has chosen the steps:
// none matched, or none qualifies, is CV_PREEMPT_NOT_FOUND (its message
// says which); a step that does not qualify beside others that do is only
// logged there.
#ifndef CVAPI_API_CVPREEMPT_H
#define CVAPI_API_CVPREEMPT_H

#include "cvapi/base/CvError.h"

struct CV_PREEMPT_PARMS {
    int resume;    // 1: resume steps preempted by suspension
    int method;    // preemptMethodEnum's code, -1 when none was named
    char **users;  // null-terminated texts, or null
    char **hosts;  // as typed
    char **jobs;   // job identifiers as typed
};

enum {
    CV_PREEMPT_SUSPEND = 0,
    CV_PREEMPT_VACATE = 1,
    CV_PREEMPT_REMOVE = 2,
    CV_PREEMPT_SYSTEM_HOLD = 3,
    CV_PREEMPT_USER_HOLD = 4
};
// Results besides 0 (sent): the central manager refused the requester, the
// request was not valid (nothing sent), the request could not be sent, no
// step matched or none could be acted on.
enum {
    CV_PREEMPT_NOT_ALLOWED = -1,
    CV_PREEMPT_INVALID = -2,
    CV_PREEMPT_NOT_SENT = -3,
    CV_PREEMPT_NOT_FOUND = -4
};

// "su", "vc", "rm", "sh", "uh" (exactly): their codes; anything else -1.
int preemptMethodEnum(const char *text);

// 0 when every record was sent and accepted; otherwise one of the negative
// results with *err set (records after the failing one are not sent).
int cv_preempt_jobs(int version, CvError **err, CV_PREEMPT_PARMS **records);

#endif
