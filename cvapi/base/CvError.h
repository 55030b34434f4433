// CvError: an error the library reports to its callers (thrown as CvError*
// by constructors, returned through out-arguments elsewhere).
//
// An error is built like a log message: flags, a severity, an optional
// previous error, an optional catalog set and number, and a default text
// with its arguments. The text is formatted at construction (catalog text
// when one fits, see MsgCatalog.h), so the arguments need not outlive the
// constructor call.
//
// Chains: an error owns the errors chained behind it (`previous()`, which is
// older). Deleting an error deletes its whole chain. `chain(older)` hangs a
// further chain behind the oldest error of this one, so that joining
// `newer->chain(older)` keeps the newer errors in front.
//
// explain writes the chain oldest first: the cause comes first and each
// error that wrapped it follows, the order in which they happened.
#ifndef CVAPI_BASE_CVERROR_H
#define CVAPI_BASE_CVERROR_H

#include "cvapi/base/cvstring.h"
#include "cvapi/base/dprintf.h"

#include <cstdarg>

class CvError {
  public:
    // Plain message.
    CvError(dflags_t flags, int severity, CvError *previous, const char *fmt, ...)
        __attribute__((format(printf, 5, 6)));
    // Catalog message (set, number; the default text is used when the
    // catalog has none).
    CvError(dflags_t flags, int severity, CvError *previous, int set, int number, const char *fmt, ...)
        __attribute__((format(printf, 7, 8)));
    virtual ~CvError();

    CvError(const CvError &) = delete;
    CvError &operator=(const CvError &) = delete;

    dflags_t flags() const { return _flags; }
    int severity() const { return _severity; }
    int set() const { return _set; }  // -1 for a plain message
    int number() const { return _number; }
    // This error's own text.
    const string &text() const { return _text; }
    CvError *previous() const { return _previous; }
    // Puts the chain `older` behind the oldest error of this chain (which
    // then owns it).
    void appendChain(CvError *older) {
        CvError *last = this;
        while (last->_previous != nullptr) last = last->_previous;
        last->_previous = older;
    }

    // Appends `older` (and its chain) behind the oldest error of this chain;
    // this chain takes ownership. Answers this.
    CvError *chain(CvError *older);
    // Takes the chain behind this error away from it (the caller owns it).
    CvError *unchain();
    // Errors in the chain, this one included.
    int count() const;

    // Writes the chain, oldest first, through dprintfx with `flags` (for
    // example D_ALWAYS, or a category such as D_NEGOTIATE); an error built
    // with D_NOHEADER is written without the log header.
    void explain(dflags_t flags) const;
    // The same for the errors of the chain whose severity is `severity`.
    void explain(int severity, dflags_t flags) const;
    // Appends the texts of the chain, oldest first, to `out`. Answers out.
    string &explain(string &out) const;
    // The texts of the chain, oldest first.
    string explanation() const;

  private:
    void init(dflags_t flags, int severity, CvError *previous, int set, int number, const char *fmt,
              va_list ap);
    void explain_one(dflags_t flags) const;

    dflags_t _flags;
    int _severity;
    int _set;
    int _number;
    string _text;
    CvError *_previous;
};

// Prints the chain of `err`, oldest first, to standard output (where == 1)
// or standard error (where == 2), without log headers. Nothing for a null
// error. Answers the number of errors printed.
int cv_error(CvError *err, int where);

#endif
