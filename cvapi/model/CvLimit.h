// Resource limits of a step: CvLimit (a hard and a soft limit of one
// resource; -1 = not set) and ProcessLimit (a limit applied to the step's
// processes). Both travel as objects of their own (sub-types 47 and 48).
#ifndef CVAPI_MODEL_CVLIMIT_H
#define CVAPI_MODEL_CVLIMIT_H

#include <cstdint>

#include "cvapi/objects/Context.h"

class CvLimit : public Context {
  public:
    CV_FIELDS(CvLimit);

    // Resource codes: the process limits follow the system's resource
    // numbering; 17 the job's CPU time, 18 the wall clock, 19 the
    // checkpoint time.
    enum resource {
        LIMIT_CPU = 0,
        LIMIT_FSIZE = 1,
        LIMIT_DATA = 2,
        LIMIT_STACK = 3,
        LIMIT_CORE = 4,
        LIMIT_RSS = 5,
        LIMIT_NPROC = 6,
        LIMIT_NOFILE = 7,
        LIMIT_MEMLOCK = 8,
        LIMIT_AS = 9,
        LIMIT_LOCKS = 10,
        LIMIT_SIGPENDING = 11,
        LIMIT_MSGQUEUE = 12,
        LIMIT_NICE = 13,
        LIMIT_JOB_CPU = 17,
        LIMIT_WALL_CLOCK = 18,
        LIMIT_CKPT_TIME = 19,
    };

    explicit CvLimit(resource code = LIMIT_CPU);
    ~CvLimit() override {}

    int sub_type() const override { return CV_LIMIT; }
    const char *type_name() const override { return "CvLimit"; }

    int resource_code() const { return _resource; }
    int64_t hard() const { return _hard; }
    int64_t soft() const { return _soft; }
    void set_hard(int64_t v) { _hard = v; }
    void set_soft(int64_t v) { _soft = v; }
    // The resource's name ("CPU", "WALL_CLOCK" ...) and the unit of its
    // values ("seconds", "bytes", or empty for counts), from the resource
    // code (empty for a code without a name). A step holds some twenty
    // limits: the texts are looked up rather than kept in each.
    string label() const { return string(labelText()); }
    string units() const { return string(unitsText()); }
    const char *labelText() const;
    const char *unitsText() const;

  protected:
    int _resource;
    int64_t _hard;
    int64_t _soft;
};

class ProcessLimit : public CvLimit {
  public:
    explicit ProcessLimit(CvLimit::resource code = LIMIT_CPU);
    ~ProcessLimit() override {}

    int sub_type() const override { return CV_PROCESS_LIMIT; }
    const char *type_name() const override { return "ProcessLimit"; }

    // Applies the limit to the calling process (setrlimit of its resource;
    // codes 0 to 13 are the system's resource numbers). Values are 64-bit:
    // a negative one is unlimited, a soft limit above the hard one is
    // lowered to it. A limit with neither value set (-1, -1) changes
    // nothing. 0, or non-zero with the reason in `message`.
    int set(const string &stepId, const char *program, string &message);
    // The system resource number of a code, -1 for none.
    static int systemResource(int code);

    // The state of applying the limit in the starter (local, not sent).
    int _applied;
    int _error;
};

#endif
