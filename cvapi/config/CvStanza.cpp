// Stanza records (see CvStanza.h).
#include "cvapi/config/CvStanza.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/ConfigTypes.h"

// Answers keyword lookups along a chain: the stanza's own values, then the stanzas linked through
// set_defaults(), then the keyword's built-in default, parsed on first use and shared by all
// threads. The typed getters go through value(), so the strings, lists and expressions they hand
// out belong to whichever record answered. A stanza holds a reference on its defaults and its
// substanzas until it is destroyed.
const CvKwValue &cv_keyword_default(CvKeyword kw) {
    static const CvKwValue empty;
    if (kw < 0 || kw >= KW_COUNT) return empty;
    // Each parsed when first asked for (a command asks for a few of the
    // table's hundreds) and kept; the table's defaults are valid by
    // construction (a row whose default does not parse is a programming
    // error).
    static std::atomic<const CvKwValue *> parsed[KW_COUNT];
    std::atomic<const CvKwValue *> &slot = parsed[size_t(kw)];
    // Pairs with the release in the exchange below: a thread that sees the pointer also sees the
    // parsed value behind it.
    if (const CvKwValue *v = slot.load(std::memory_order_acquire)) return *v;
    const CvKeywordInfo *row = cv_keyword(kw);
    auto *fresh = new CvKwValue;
    string why;
    // A default with a $( ) is substituted per configuration.
    if (!strchr(row->dflt, '$') && !fresh->parse(*row, row->dflt, &why))
        cvexcept("default \"%s\" of keyword %s does not parse: %s", row->dflt, row->name, why.chars());
    const CvKwValue *first = nullptr;
    // Threads may parse the same default at once, but only one exchange from null succeeds. The
    // loser finds the winner's pointer in `first`, so a reference once returned stays good.
    if (slot.compare_exchange_strong(first, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
        return *fresh;
    delete fresh;  // another thread's came first
    return *first;
}

CvStanza::CvStanza(const string &name, int stanza_type, int generation) : _stanza_type(stanza_type) {
    init(name);
    _config_count = generation;
}

CvStanza::~CvStanza() {
    for (CvStanza *s : _subs) s->rel_ref("CvStanza::~CvStanza");
    if (_defaults) _defaults->rel_ref("CvStanza::~CvStanza");
}

const CvKwValue *CvStanza::own(CvKeyword kw) const {
    for (const auto &p : _values)
        if (p.first == kw) return &p.second;
    return nullptr;
}

const CvKwValue &CvStanza::value(CvKeyword kw) const {
    // Presence decides, not the value: an own 0 hides a 5 in the defaults. The chain must end in
    // null for the walk to finish.
    for (const CvStanza *s = this; s; s = s->_defaults) {
        const CvKwValue *v = s->own(kw);
        if (v) return *v;
    }
    return cv_keyword_default(kw);
}

// Looks at own values only; one inherited from the defaults answers 0.
int CvStanza::is_set(CvKeyword kw) const { return own(kw) != nullptr; }

int CvStanza::get_int(CvKeyword kw) const { return int(value(kw).i); }
int64_t CvStanza::get_int64(CvKeyword kw) const { return value(kw).i; }
double CvStanza::get_double(CvKeyword kw) const { return value(kw).d; }
bool CvStanza::get_bool(CvKeyword kw) const { return value(kw).i != 0; }
const char *CvStanza::get_string(CvKeyword kw) const { return value(kw).s.chars(); }
const EXPR *CvStanza::get_expr(CvKeyword kw) const { return value(kw).expr; }
const std::vector<string> &CvStanza::get_list(CvKeyword kw) const { return value(kw).list; }

void CvStanza::get_limit(CvKeyword kw, int64_t *hard, int64_t *soft) const {
    const CvKwValue &v = value(kw);
    if (hard) *hard = v.i;
    if (soft) *soft = v.soft;
}

CvStanza *CvStanza::find_substanza(const char *name, int type) const {
    if (type != CV_CLASS_USER_STANZA || !name) return nullptr;
    for (CvStanza *s : _subs) {
        if (s->name() == name) {
            // The caller gets its own reference and must release it, also when it came through
            // get_substanza().
            s->get_ref("CvStanza::find_substanza");
            return s;
        }
    }
    return nullptr;
}

CvStanza *CvStanza::get_substanza(const char *name, int type) const {
    CvStanza *s = find_substanza(name, type);
    return s ? s : find_substanza("default", type);
}

void CvStanza::set_value(CvKeyword kw, const CvKwValue &v) {
    // Replacing in place keeps one entry per keyword, so own() can stop at its first match.
    for (auto &p : _values) {
        if (p.first == kw) {
            p.second = v;
            return;
        }
    }
    _values.emplace_back(int(kw), v);
}

void CvStanza::set_defaults(CvStanza *d) {
    if (d == this) return;
    // Referencing the new stanza before releasing the old keeps it alive when both are the same.
    if (d) d->get_ref("CvStanza::set_defaults");
    if (_defaults) _defaults->rel_ref("CvStanza::set_defaults");
    _defaults = d;
}

// Takes over the caller's reference: none is added here, but the destructor releases one.
void CvStanza::add_substanza(CvStanza *s) { _subs.push_back(s); }
