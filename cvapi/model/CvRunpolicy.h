// CvRunpolicy and CvRunclass: the run policy an execution daemon reports
// for its machine: the classes it offers initiators for, its starter limits
// and its START expression.
//
// A run class: the class name, the most initiators the machine offers for
// it, the starters of the class in use now and its flags (FLAG_CLOSED and
// FLAG_DRAINED: the class offers no initiators now; FLAG_DRAINING: starters
// in use above the maximum count as draining).
//
// The policy owns its START expression (freed with the policy). No lock:
// the machine that holds the policy guards it with its own lock.
#ifndef CVAPI_MODEL_CVRUNPOLICY_H
#define CVAPI_MODEL_CVRUNPOLICY_H

#include <vector>

#include "cvapi/base/cvstring.h"
#include "cvapi/config/Expr.h"

class CvRunclass {
  public:
    enum { FLAG_CLOSED = 0x2, FLAG_DRAINED = 0x4, FLAG_DRAINING = 0x8 };

    CvRunclass() : max_initiators(0), starters_inuse(0), flags(0) {}
    CvRunclass(const string &n, int max, int inuse, int f = 0)
        : name(n), max_initiators(max), starters_inuse(inuse), flags(f) {}

    // No initiators offered now (closed or drained).
    bool offersNone() const { return (flags & (FLAG_CLOSED | FLAG_DRAINED)) != 0; }

    string name;
    int max_initiators;
    int starters_inuse;
    int flags;
};

class CvRunpolicy {
  public:
    CvRunpolicy() : max_starters(0), max_dstg_starters(0), _start(nullptr) {}
    ~CvRunpolicy() { free_expr(_start); }
    CvRunpolicy(const CvRunpolicy &) = delete;
    CvRunpolicy &operator=(const CvRunpolicy &) = delete;

    // The START expression (null: none); set_start takes the expression.
    const EXPR *start() const { return _start; }
    void set_start(EXPR *e) {
        if (e == _start) return;
        free_expr(_start);
        _start = e;
    }

    // The START expression's text, as set_start_text was given it.
    const string &start_text() const { return _start_text; }
    // Parses "START = (text)"; false (and no expression) when it does not
    // parse. An empty text is no expression.
    bool set_start_text(const string &text);

    // The policy as it travels with its machine: one line of the two
    // starter limits, one line of the START text, then one line per run
    // class: name, maximum, starters in use and flags, blank-separated.
    string format() const;
    // The policy of such a text (null when it is malformed; at most
    // kMaxRunclasses run classes). The caller owns it.
    static CvRunpolicy *parse(const string &text);
    enum { kMaxRunclasses = 1024 };

    std::vector<CvRunclass> runclasses;
    int max_starters;       // the ordinary starter limit
    int max_dstg_starters;  // the data-staging starter limit
    // Kept by the execution daemon, never sent: the data-staging starters
    // in use (the ordinary ones are the machine's StartersRunning) and the
    // number of prestarted starters to keep.
    int dstg_starters_inuse = 0;
    int prestarted_starters = 0;

  private:
    EXPR *_start;
    string _start_text;
};

#endif
