// Resource limits (see CvLimit.h).
#include "cvapi/model/CvLimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "cvapi/process/CvUser.h"

// Describes a resource limit by code, hard value and soft value, and applies it to the running
// process. Label and unit texts come from one static table searched by code. ProcessLimit::set
// translates the code to the system's number, normalises the two values, makes the system call and
// leaves the outcome in _applied and _error, with a text for the caller on failure.
CV_FIELD_TABLE(CvLimit, Context, CV_FIELD(CvLimit, _resource, CV_LIMIT_RESOURCE, "Resource"),
               CV_FIELD(CvLimit, _hard, CV_LIMIT_HARD, "HardLimit"),
               CV_FIELD(CvLimit, _soft, CV_LIMIT_SOFT, "SoftLimit"))

CvLimit::CvLimit(resource code) : _resource(code), _hard(-1), _soft(-1) {}

namespace {

struct LimitLabel {
    int code;
    const char *label;
    const char *units;
};

const LimitLabel kLabels[] = {
    {CvLimit::LIMIT_CPU, "CPU", "seconds"},
    {CvLimit::LIMIT_FSIZE, "FILE", "bytes"},
    {CvLimit::LIMIT_DATA, "DATA", "bytes"},
    {CvLimit::LIMIT_STACK, "STACK", "bytes"},
    {CvLimit::LIMIT_CORE, "CORE", "bytes"},
    {CvLimit::LIMIT_RSS, "RSS", "bytes"},
    {CvLimit::LIMIT_NPROC, "NPROC", ""},
    {CvLimit::LIMIT_NOFILE, "NOFILE", ""},
    {CvLimit::LIMIT_MEMLOCK, "MEMLOCK", "bytes"},
    {CvLimit::LIMIT_AS, "AS", "bytes"},
    {CvLimit::LIMIT_LOCKS, "LOCKS", ""},
    {CvLimit::LIMIT_SIGPENDING, "SIGPENDING", ""},
    {CvLimit::LIMIT_MSGQUEUE, "MSGQUEUE", "bytes"},
    {CvLimit::LIMIT_NICE, "NICE", ""},
    {CvLimit::LIMIT_JOB_CPU, "JOB_CPU", "seconds"},
    {CvLimit::LIMIT_WALL_CLOCK, "WALL_CLOCK", "seconds"},
    {CvLimit::LIMIT_CKPT_TIME, "CKPT_TIME", "seconds"},
};

// Null for a code without a row, such as 14; labelText and unitsText turn that into an empty
// string. The result points into static storage, so the texts can be handed out without a copy.
const LimitLabel *label_of(int code) {
    for (const auto &l : kLabels)
        if (l.code == code) return &l;
    return nullptr;
}

}  // namespace

const char *CvLimit::labelText() const {
    const LimitLabel *l = label_of(_resource);
    return l != nullptr ? l->label : "";
}

const char *CvLimit::unitsText() const {
    const LimitLabel *l = label_of(_resource);
    return l != nullptr ? l->units : "";
}

ProcessLimit::ProcessLimit(CvLimit::resource code) : CvLimit(code), _applied(0), _error(0) {}

// Codes 17 to 19 have labels but no system counterpart, so they end in the default and answer -1.
int ProcessLimit::systemResource(int code) {
    switch (code) {
        case LIMIT_CPU:
            return RLIMIT_CPU;
        case LIMIT_FSIZE:
            return RLIMIT_FSIZE;
        case LIMIT_DATA:
            return RLIMIT_DATA;
        case LIMIT_STACK:
            return RLIMIT_STACK;
        case LIMIT_CORE:
            return RLIMIT_CORE;
        case LIMIT_RSS:
            return RLIMIT_RSS;
        case LIMIT_NPROC:
            return RLIMIT_NPROC;
        case LIMIT_NOFILE:
            return RLIMIT_NOFILE;
        case LIMIT_MEMLOCK:
            return RLIMIT_MEMLOCK;
        case LIMIT_AS:
            return RLIMIT_AS;
        case LIMIT_LOCKS:
            return RLIMIT_LOCKS;
        case LIMIT_SIGPENDING:
            return RLIMIT_SIGPENDING;
        case LIMIT_MSGQUEUE:
            return RLIMIT_MSGQUEUE;
        case LIMIT_NICE:
            return RLIMIT_NICE;
        default:
            return -1;
    }
}

int ProcessLimit::set(const string &stepId, const char *program, string &message) {
    // Reset first, so that a second call on the same object does not show the result of the first.
    _applied = 0;
    _error = 0;
    // An answer of 0 here leaves _applied at 0, so success alone does not mean a limit was
    // applied. The test comes before the code lookup: an unset wall clock limit is accepted, while
    // one with a value fails with EINVAL.
    if (_hard == -1 && _soft == -1) return 0;
    int res = systemResource(_resource);
    if (res < 0) {
        message.sprintf("%s: %s: no such process limit (%d).\n", program ? program : "", stepId.chars(),
                        _resource);
        _error = EINVAL;
        return 1;
    }
    // Negative: unlimited; a soft limit never above the hard one.
    int64_t hard = _hard < 0 ? CV_RLIM_INFINITY : _hard;
    int64_t soft = _soft < 0 ? hard : _soft;
    // With hard 4096 and soft 8192 both become 4096; setrlimit refuses a soft limit above the hard
    // one.
    if (soft > hard) soft = hard;
    if (cv_linux_setrlimit64(res, soft, hard) != 0) {
        // Saved at once, since the calls that build the message may change errno.
        _error = errno;
        message.sprintf("%s: %s: setrlimit of %s to %lld (soft) and %lld (hard) failed: %s\n",
                        program ? program : "", stepId.chars(), labelText(), static_cast<long long>(soft),
                        static_cast<long long>(hard), strerror(_error));
        return 1;
    }
    _applied = 1;
    return 0;
}
