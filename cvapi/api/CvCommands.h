// Request functions of the library's public interface (one call each; see
// CvRequest.h for how a request travels and fails).
//
// Each takes the interface version CV_API_VERSION first and an error
// out-argument; it answers 0 when the daemon accepted the request, and a
// negative value otherwise, with *err describing why (the caller owns it and
// prints it with cv_error).
#ifndef CVAPI_API_CVCOMMANDS_H
#define CVAPI_API_CVCOMMANDS_H

#include "cvapi/base/CvError.h"

enum { CV_API_VERSION = 340 };

// RunScheduler (134) to the central manager: run a scheduling cycle now.
// 0 sent and accepted; -4 the central manager runs its cycles on a timer
// (its negotiator interval is not 0); -7 the requester is not an
// administrator; -1 a wrong interface version; CvRequestResult values: the
// request did not reach the central manager or its answer was lost
// (CvRequest.h).
int cv_run_scheduler(int version, CvError **err);

#endif
