/*
 * Builds error records whose text is formatted once, links them into owned chains and writes those
 * chains. Both constructors go through init, and the links run from newer to older. Output
 * therefore passes through for_each_oldest_first, which reverses that order without changing the
 * chain.
 */
#include "cvapi/base/CvError.h"

#include "cvapi/base/LogBuffer.h"
#include "cvapi/base/MsgCatalog.h"

#include <cstdio>

CvError::CvError(dflags_t flags, int severity, CvError *previous, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The set of -1 marks a plain message and keeps init away from the catalog.
    init(flags, severity, previous, -1, 0, fmt, ap);
    va_end(ap);
}

CvError::CvError(dflags_t flags, int severity, CvError *previous, int set, int number, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    init(flags, severity, previous, set, number, fmt, ap);
    va_end(ap);
}

void CvError::init(dflags_t flags, int severity, CvError *previous, int set, int number, const char *fmt,
                   va_list ap) {
    _flags = flags;
    _severity = severity;
    _set = set;
    _number = number;
    _previous = previous;
    if (set >= 0) fmt = MsgCatalog::process().text(set, number, fmt);
    LogBuffer buf;
    buf.vformat(fmt, ap);
    _text = string(buf.data(), buf.size());
}

CvError::~CvError() {
    // Iteratively, so that a long chain cannot exhaust the stack.
    CvError *p = _previous;
    _previous = nullptr;
    while (p) {
        CvError *next = p->_previous;
        // Each error is cut off before it is deleted, so its own destructor finds no chain and the
        // nesting stays one level deep.
        p->_previous = nullptr;
        delete p;
        p = next;
    }
}

CvError *CvError::chain(CvError *older) {
    // Hanging an error behind itself would make a ring that the walks over the chain never leave.
    if (!older || older == this) return this;
    CvError *e = this;
    while (e->_previous) e = e->_previous;
    e->_previous = older;
    return this;
}

CvError *CvError::unchain() {
    CvError *p = _previous;
    _previous = nullptr;
    return p;
}

int CvError::count() const {
    int n = 0;
    for (const CvError *e = this; e; e = e->_previous) ++n;
    return n;
}

namespace {

// Calls f on each error of the chain, oldest first. Chains are short; a
// chain longer than the local stack is handled in slices.
template <typename F>
void for_each_oldest_first(const CvError *newest, F f) {
    const CvError *stack[64];
    int n = 0;
    for (const CvError *e = newest; e; e = e->previous()) {
        // e is the 65th error here. In a chain of 70 the recursive call handles the 6 oldest
        // first, then the loop below takes the 64 stored ones from the back.
        if (n == 64) {
            // Very long chain: the older part first, recursively.
            for_each_oldest_first(e, f);
            break;
        }
        stack[n++] = e;
    }
    while (n > 0) f(stack[--n]);
}

}  // namespace

void CvError::explain_one(dflags_t flags) const {
    // Of the error's own flags only D_NOHEADER counts; the caller's flags decide where the text
    // goes.
    dflags_t f = flags | (_flags & D_NOHEADER);
    // The text is passed as an argument, so a percent sign in it is not read as a format.
    if (dprintf_flag_is_set(f)) dprintfx(f, "%s", _text.c_str());
}

void CvError::explain(dflags_t flags) const {
    for_each_oldest_first(this, [flags](const CvError *e) { e->explain_one(flags); });
}

void CvError::explain(int severity, dflags_t flags) const {
    for_each_oldest_first(this, [severity, flags](const CvError *e) {
        if (e->_severity == severity) e->explain_one(flags);
    });
}

string &CvError::explain(string &out) const {
    // Texts are joined as they are, with no separator, so line ends must come from the messages.
    for_each_oldest_first(this, [&out](const CvError *e) { out += e->_text; });
    return out;
}

string CvError::explanation() const {
    string s;
    explain(s);
    return s;
}

int cv_error(CvError *err, int where) {
    if (!err) return 0;
    // Any value other than 2 selects standard output.
    FILE *fp = where == 2 ? stderr : stdout;
    int n = 0;
    for_each_oldest_first(err, [fp, &n](const CvError *e) {
        fputs(e->text().c_str(), fp);
        ++n;
    });
    fflush(fp);
    return n;
}
