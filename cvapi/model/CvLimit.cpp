// Resource limits (see CvLimit.h).
#include "cvapi/model/CvLimit.h"

CV_FIELD_TABLE(CvLimit, Context, CV_FIELD(CvLimit, _resource, CV_LIMIT_RESOURCE, "Resource"),
               CV_FIELD(CvLimit, _hard, CV_LIMIT_HARD, "HardLimit"),
               CV_FIELD(CvLimit, _soft, CV_LIMIT_SOFT, "SoftLimit"))

CvLimit::CvLimit(resource code) : _resource(code), _hard(-1), _soft(-1) { setLabels(); }

void CvLimit::setLabels() {
    static const struct {
        int code;
        const char *label;
        const char *units;
    } kLabels[] = {
        {LIMIT_CPU, "CPU", "seconds"},
        {LIMIT_FSIZE, "FILE", "bytes"},
        {LIMIT_DATA, "DATA", "bytes"},
        {LIMIT_STACK, "STACK", "bytes"},
        {LIMIT_CORE, "CORE", "bytes"},
        {LIMIT_RSS, "RSS", "bytes"},
        {LIMIT_NPROC, "NPROC", ""},
        {LIMIT_NOFILE, "NOFILE", ""},
        {LIMIT_MEMLOCK, "MEMLOCK", "bytes"},
        {LIMIT_AS, "AS", "bytes"},
        {LIMIT_LOCKS, "LOCKS", ""},
        {LIMIT_SIGPENDING, "SIGPENDING", ""},
        {LIMIT_MSGQUEUE, "MSGQUEUE", "bytes"},
        {LIMIT_NICE, "NICE", ""},
        {LIMIT_JOB_CPU, "JOB_CPU", "seconds"},
        {LIMIT_WALL_CLOCK, "WALL_CLOCK", "seconds"},
        {LIMIT_CKPT_TIME, "CKPT_TIME", "seconds"},
    };
    _label = "";
    _units = "";
    for (const auto &l : kLabels) {
        if (l.code == _resource) {
            _label = l.label;
            _units = l.units;
            return;
        }
    }
}

ProcessLimit::ProcessLimit(CvLimit::resource code) : CvLimit(code), _applied(0), _error(0) {}
