// Host match terms (see HostList.h).
#include "cvapi/api/HostList.h"

#include <cerrno>
#include <cstring>

RegExp::RegExp(int flags) : _flags(flags) {}

RegExp::~RegExp() {
    for (regex_t *r : _patterns) {
        // regfree releases what regcomp allocated inside the record and delete the record itself;
        // both are needed, in this order.
        regfree(r);
        delete r;
    }
}

int RegExp::addPattern(const char *pattern) {
    regex_t *r = new regex_t;
    // REG_NOSUB suffices because match asks only whether a pattern fits, not where.
    int rc = regcomp(r, pattern ? pattern : "", REG_EXTENDED | REG_NOSUB | _flags);
    if (rc != 0) {
        // After a failed regcomp there is no compiled expression to regfree, so only the record is
        // released.
        delete r;
        return rc;
    }
    _patterns.push_back(r);
    return 0;
}

// regexec accepts a match anywhere in the text; matching whole names relies on the "^" and "$"
// that HostList puts around each term.
int RegExp::match(const char *text) const {
    if (!text) return -1;
    for (size_t i = 0; i < _patterns.size(); ++i)
        if (regexec(_patterns[i], text, 0, nullptr, 0) == 0) return static_cast<int>(i);
    return -1;
}

// A max_length of 0 or less sets no bound, and a negative count takes every term. When a throw
// leaves the constructor, the members already built are destroyed, which frees the patterns
// compiled so far.
HostList::HostList(const char *list, int count, int max_length) {
    if (!list) throw EINVAL;
    if (max_length > 0 && strlen(list) > static_cast<size_t>(max_length)) throw E2BIG;
    const char *p = list;
    while (*p && (count < 0 || static_cast<int>(_terms.size()) < count)) {
        while (*p == ' ' || *p == '\t' || *p == ',') ++p;
        if (!*p) break;
        const char *b = p;
        while (*p && *p != ' ' && *p != '\t' && *p != ',') ++p;
        string term(b, static_cast<size_t>(p - b));
        // The term as an anchored expression: the wildcards become their
        // expressions, every other character stands for itself.
        string re("^");
        // For example, "node*.a?" becomes "^node.*\.a.$".
        for (const char *c = term.chars(); *c; ++c) {
            const char ch = *c;
            if (ch == '*')
                re += ".*";
            else if (ch == '?')
                re += ".";
            else if (ch == '.')
                re += "\\.";
            else if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                     ch == '-' || ch == '_')
                re += string(c, 1);
            else
                throw EINVAL;
        }
        re += "$";
        if (_pattern.addPattern(re.chars()) != 0) throw EINVAL;
        // Terms and patterns are added in step, so the index that match answers is also the index
        // in terms().
        _terms.push_back(term);
    }
    // Reached with an empty list, one of separators alone, or a count of 0.
    if (_terms.empty()) throw EINVAL;
}
