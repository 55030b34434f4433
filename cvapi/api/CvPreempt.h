// Preempting and resuming job steps from the command line.
//
//   CV_PREEMPT_PARMS r = {0, preemptMethodEnum("vc"), users, hosts, jobs};
//   CV_PREEMPT_PARMS *list[] = {&r, nullptr};
//   CvError *err = nullptr;
//   int rc = cv_preempt_jobs(CV_API_VERSION, &err, list);  // 0 sent
//
// The central manager does not serve PreemptJob (95) requests yet: every
// well-formed request answers CV_PREEMPT_NOT_SERVED with the reason in *err.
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

enum { CV_PREEMPT_SUSPEND = 0, CV_PREEMPT_VACATE = 1, CV_PREEMPT_REMOVE = 2, CV_PREEMPT_SYSTEM_HOLD = 3,
       CV_PREEMPT_USER_HOLD = 4 };
enum { CV_PREEMPT_NOT_SERVED = -1 };

// "su", "vc", "rm", "sh", "uh" (exactly): their codes; anything else -1.
int preemptMethodEnum(const char *text);

// 0 when the request was sent; otherwise a negative value with *err set.
int cv_preempt_jobs(int version, CvError **err, CV_PREEMPT_PARMS **records);

#endif
