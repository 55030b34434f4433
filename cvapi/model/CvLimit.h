// Resource limits of a step: CvLimit (a hard and a soft limit of one
// resource; -1 = not set) and ProcessLimit (a limit applied to the step's
// processes). Both travel as objects of their own (sub-types 47 and 48).
#ifndef CVAPI_MODEL_CVLIMIT_H
#define CVAPI_MODEL_CVLIMIT_H

#include <cstdint>
#include <type_traits>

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

// A limit that a step's record keeps only once it holds a value: an empty
// slot reads as the shared default of its resource (neither value set), so
// that the twenty-odd limits of a step that sets none cost a pointer each.
// Reading never makes the object; setting a value, or asking for the
// object to change it (get()), does; a decoded limit that holds only the
// default is dropped again. The object travels as an embedded CvLimit or
// ProcessLimit either way.
template <class T, CvLimit::resource Code>
class LimitSlot {
  public:
    typedef T cv_object_slot;  // a field kind of its own (FieldTable.h)

    LimitSlot() = default;
    ~LimitSlot() { delete _p; }
    LimitSlot(const LimitSlot &) = delete;
    LimitSlot &operator=(const LimitSlot &) = delete;

    int resource_code() const { return view().resource_code(); }
    int64_t hard() const { return _p != nullptr ? _p->hard() : -1; }
    int64_t soft() const { return _p != nullptr ? _p->soft() : -1; }
    void set_hard(int64_t v) {
        if (_p == nullptr && v == -1) return;
        get().set_hard(v);
        settle();
    }
    void set_soft(int64_t v) {
        if (_p == nullptr && v == -1) return;
        get().set_soft(v);
        settle();
    }
    string label() const { return view().label(); }
    string units() const { return view().units(); }
    const char *labelText() const { return view().labelText(); }
    const char *unitsText() const { return view().unitsText(); }

    // The limit to read: its own object, or the shared default.
    const T &view() const { return _p != nullptr ? *_p : shared_default(); }
    operator const T &() const { return view(); }
    // The limit to change (made on first use).
    T &get() {
        if (_p == nullptr) _p = new T(Code);
        return *_p;
    }
    // Whether the slot holds an object of its own.
    bool held() const { return _p != nullptr; }
    // Drops the object when it holds nothing but the default.
    void settle() {
        if (_p == nullptr || _p->resource_code() != Code || _p->hard() != -1 || _p->soft() != -1) return;
        if constexpr (std::is_same<T, ProcessLimit>::value) {
            if (_p->_applied != 0 || _p->_error != 0) return;
        }
        delete _p;
        _p = nullptr;
    }

    static const T &shared_default() {
        static const T d(Code);
        return d;
    }

  private:
    T *_p = nullptr;
};

#endif
