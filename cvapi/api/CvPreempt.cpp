// Preempt requests (see CvPreempt.h).
#include "cvapi/api/CvPreempt.h"

#include <cstring>

#include "cvapi/api/CvCommands.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/base/dprintf.h"

int preemptMethodEnum(const char *text)
{
    static const char *const kNames[] = {"su", "vc", "rm", "sh", "uh"};
    if (!text) return -1;
    for (int i = 0; i < 5; ++i)
        if (strcmp(text, kNames[i]) == 0) return i;
    return -1;
}

int cv_preempt_jobs(int version, CvError **err, CV_PREEMPT_PARMS **records)
{
    if (err) *err = nullptr;
    if (version != CV_API_VERSION || !records || !records[0]) {
        cv_set_error(err, new CvError(D_ALWAYS | D_NOHEADER | D_NLS, 1, nullptr, 60, 32,
                                      "%1$s: 2512-986 The preempt request is not valid.\n", dprintf_command()));
        return -1;
    }
    cv_set_error(err, new CvError(D_ALWAYS | D_NOHEADER | D_NLS, 1, nullptr, 60, 33,
                                  "%1$s: 2512-985 The central manager does not serve preempt requests.\n",
                                  dprintf_command()));
    return CV_PREEMPT_NOT_SERVED;
}
