// Stanza records (see CvStanza.h).
#include "cvapi/config/CvStanza.h"

#include <cstdlib>
#include <mutex>

#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/ConfigTypes.h"

const CvKwValue &cv_keyword_default(CvKeyword kw) {
    // Parsed once; the table's defaults are valid by construction (a row
    // whose default does not parse is a programming error).
    static std::vector<CvKwValue> *defaults = [] {
        auto *v = new std::vector<CvKwValue>(KW_COUNT);
        for (int i = 0; i < KW_COUNT; ++i) {
            const CvKeywordInfo *row = cv_keyword(CvKeyword(i));
            if (strchr(row->dflt, '$')) continue;  // substituted per configuration
            string why;
            if (!(*v)[size_t(i)].parse(*row, row->dflt, &why))
                cvexcept("default \"%s\" of keyword %s does not parse: %s", row->dflt, row->name,
                         why.chars());
        }
        return v;
    }();
    static const CvKwValue empty;
    if (kw < 0 || kw >= KW_COUNT) return empty;
    return (*defaults)[size_t(kw)];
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
    for (const CvStanza *s = this; s; s = s->_defaults) {
        const CvKwValue *v = s->own(kw);
        if (v) return *v;
    }
    return cv_keyword_default(kw);
}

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
    if (d) d->get_ref("CvStanza::set_defaults");
    if (_defaults) _defaults->rel_ref("CvStanza::set_defaults");
    _defaults = d;
}

void CvStanza::add_substanza(CvStanza *s) { _subs.push_back(s); }
