// START_CLASS and PREEMPT_CLASS rules: the parser of their texts and the
// cluster's lookup of a class's rule (see ClassRules.h).
#include "cvapi/config/ClassRules.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <string>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvStanza.h"
#include "cvapi/config/ConfigTypes.h"

namespace {

// Tokens of the rule texts: words (class names, keywords, numbers) and the
// punctuation "(", ")", "<", "&&", ":", "{", "}", ",".
struct RuleLexer {
    // The lexer only points into the text, which must outlive it; null reads as an empty text.
    explicit RuleLexer(const char *text) : p(text != nullptr ? text : "") {}

    // Signs and dots belong to words, so "-5" arrives as one token and later fails as a count.
    static bool word_char(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' || c == '+';
    }
    // Next token into `tok`; false at the end. A character that is neither
    // a word nor punctuation comes back alone (and fails the parse).
    bool next(std::string &tok) {
        while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
        if (*p == '\0') return false;
        if (p[0] == '&' && p[1] == '&') {
            tok = "&&";
            p += 2;
            return true;
        }
        if (word_char(*p)) {
            const char *s = p;
            while (word_char(*p)) ++p;
            tok.assign(s, static_cast<size_t>(p - s));
            return true;
        }
        tok.assign(p, 1);
        ++p;
        return true;
    }
    const char *p;
};

bool tokenize(const char *text, std::vector<std::string> &out) {
    RuleLexer lx(text);
    std::string tok;
    while (lx.next(tok)) {
        out.push_back(tok);
        // Exactly 4096 tokens pass; one more fails the text.
        if (out.size() > 4096) return false;  // no configuration needs more
    }
    return true;
}

bool is_number(const std::string &s, int &value) {
    // Ten digits cannot overflow the long long, and "2147483648" gets past this test to be refused
    // against INT_MAX. Leading zeros count, so the eleven digits of "00000000001" are refused.
    // value is set only on success.
    if (s.empty() || s.size() > 10) return false;
    long long v = 0;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        v = v * 10 + (c - '0');
    }
    if (v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

// Digits are word characters, so a token such as "12" also passes as a name.
bool is_name(const std::string &s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!RuleLexer::word_char(c)) return false;
    return true;
}

bool ieq(const std::string &a, const char *b) { return stricmp(a.c_str(), b) == 0; }

void set_why(string *why, const char *text) {
    if (why != nullptr) *why = text;
}

// The index in the table is the method code kept in the rule, so the order must stay: "vacate"
// gives 1, an unknown word -1. Case is ignored.
int method_code(const std::string &w) {
    static const char *const kMethods[] = {"suspend", "vacate", "remove", "systemhold", "userhold"};
    for (int i = 0; i < 5; ++i)
        if (ieq(w, kMethods[i])) return i;
    return -1;
}

}  // namespace

// Walks the tokens with want_term telling whether a term or a joint must come next. "(a < 5) && b
// < 3 except c" gives names a, b, counts 5, 3 and excluded c. Terms go straight into rule, so a
// later failure has to clear it again.
int cv_parse_start_class(const char *text, CvStartClassRule &rule, string *why) {
    rule = CvStartClassRule();
    std::vector<std::string> t;
    if (!tokenize(text, t)) {
        set_why(why, "the rule is too long");
        return 0;
    }
    size_t i = 0;
    bool want_term = true;
    while (i < t.size()) {
        if (!want_term) {
            if (t[i] == "&&") {
                ++i;
                want_term = true;
                continue;
            }
            // Looked for only after a complete term; where a term is due, "except" is read as a
            // class name.
            if (ieq(t[i], "except")) break;
            set_why(why, "\"&&\" or \"except\" expected between terms");
            rule = CvStartClassRule();
            return 0;
        }
        // term: [ "(" ] name "<" count [ ")" ]
        const bool paren = t[i] == "(";
        if (paren) ++i;
        int count = 0;
        // The size test must come first, as an opening parenthesis may have been the last token.
        // "a <= 5" fails because "=" stands where the count should be.
        if (i + 2 >= t.size() || !is_name(t[i]) || t[i + 1] != "<" || !is_number(t[i + 2], count)) {
            set_why(why, "a term must read (class < count)");
            rule = CvStartClassRule();
            return 0;
        }
        rule.names.push_back(string(t[i].c_str()));
        rule.counts.push_back(count);
        i += 3;
        if (paren) {
            if (i >= t.size() || t[i] != ")") {
                set_why(why, "\")\" expected");
                rule = CvStartClassRule();
                return 0;
            }
            ++i;
        }
        want_term = false;
    }
    // want_term is still set here for a text without tokens or one ending in "&&".
    if (want_term) {
        set_why(why, rule.names.empty() ? "the rule has no term" : "a term expected after \"&&\"");
        rule = CvStartClassRule();
        return 0;
    }
    if (i < t.size()) {  // "except" name ...
        ++i;
        if (i >= t.size()) {
            set_why(why, "class names expected after \"except\"");
            rule = CvStartClassRule();
            return 0;
        }
        for (; i < t.size(); ++i) {
            if (t[i] == ",") continue;
            if (!is_name(t[i])) {
                set_why(why, "a class name expected after \"except\"");
                rule = CvStartClassRule();
                return 0;
            }
            rule.excluded.push_back(string(t[i].c_str()));
        }
    }
    return 1;
}

// "ALL{vacate}:a b ENOUGH:c" gives names a, b, c, kinds 0, 0, 1 and methods 1, 1, 0.
int cv_parse_preempt_class(const char *text, CvPreemptClassRule &rule, string *why) {
    rule = CvPreemptClassRule();
    std::vector<std::string> t;
    if (!tokenize(text, t)) {
        set_why(why, "the rule is too long");
        return 0;
    }
    auto fail = [&](const char *reason) {
        set_why(why, reason);
        rule = CvPreemptClassRule();
        return 0;
    };
    // A group head: ALL or ENOUGH followed by "{" or ":".
    auto head_at = [&](size_t k) {
        // Needing the ":" or "{" lets a class be called "all" within a list, and proves that a
        // token follows the keyword.
        return k + 1 < t.size() && (ieq(t[k], "ALL") || ieq(t[k], "ENOUGH")) &&
               (t[k + 1] == ":" || t[k + 1] == "{");
    };
    size_t i = 0;
    if (t.empty()) return fail("the rule is empty");
    while (i < t.size()) {
        if (!head_at(i)) return fail("ALL: or ENOUGH: expected");
        const int kind = ieq(t[i], "ALL") ? 0 : 1;
        // Set anew for each group, so a method in braces does not carry over to the next.
        int method = 0;
        ++i;
        if (t[i] == "{") {
            if (i + 2 >= t.size() || t[i + 2] != "}") return fail("a method in braces expected");
            method = method_code(t[i + 1]);
            if (method < 0) return fail("unknown preempt method");
            i += 3;
        }
        if (i >= t.size() || t[i] != ":") return fail("\":\" expected");
        ++i;
        size_t names = 0;
        // Nothing closes a group but the next head or the end of the text.
        while (i < t.size() && !head_at(i)) {
            if (t[i] == ",") {
                ++i;
                continue;
            }
            if (!is_name(t[i])) return fail("a class name expected");
            // The three arrays grow together, so one index describes one class.
            rule.names.push_back(string(t[i].c_str()));
            rule.kinds.push_back(kind);
            rule.methods.push_back(method);
            ++names;
            ++i;
        }
        // "ALL:ENOUGH:a" ends up here, since the second head stops the loop at once.
        if (names == 0) return fail("class names expected after \":\"");
    }
    return 1;
}

namespace {
// The text the global file gives `keyword[class]`, or an empty string.
std::string rule_text(const char *keyword, const char *class_name) {
    std::string key = std::string(keyword) + "[" + (class_name != nullptr ? class_name : "") + "]";
    // The returned array is freed here once its text is copied; delete[] accepts null.
    char *v = CvConfigTree::param(key.c_str());
    std::string out = v != nullptr ? v : "";
    delete[] v;
    return out;
}
}  // namespace

// Answers 0 with an empty rule both when no text is set and when the text does not parse; only the
// second is logged.
int CvCluster::getCMStartclass(const char *class_name, CvStartClassRule &rule) const {
    rule = CvStartClassRule();
    const std::string text = rule_text("START_CLASS", class_name);
    if (text.empty()) return 0;
    string why;
    if (!cv_parse_start_class(text.c_str(), rule, &why)) {
        dprintfx(D_ALWAYS, "START_CLASS[%s] = %s: %s; the rule is ignored.\n", class_name, text.c_str(),
                 why.chars());
        return 0;
    }
    return 1;
}

int CvCluster::getPreemptclass(const char *class_name, CvPreemptClassRule &rule) const {
    rule = CvPreemptClassRule();
    const std::string text = rule_text("PREEMPT_CLASS", class_name);
    if (text.empty()) return 0;
    string why;
    if (!cv_parse_preempt_class(text.c_str(), rule, &why)) {
        dprintfx(D_ALWAYS, "PREEMPT_CLASS[%s] = %s: %s; the rule is ignored.\n", class_name, text.c_str(),
                 why.chars());
        return 0;
    }
    return 1;
}

// The destructor gives back the stanza reference held from here on; a copied object would release
// it a second time.
CvClass::CvClass(const string &name) : _stanza(CvConfigTree::find_stanza(name.chars(), CV_CLASS_STANZA)) {}

CvClass::~CvClass() {
    if (_stanza) _stanza->rel_ref(__PRETTY_FUNCTION__);
}

bool CvClass::canUseVqClass(const string &bpId) const {
    if (!_stanza) return false;
    const std::vector<string> &allowed = _stanza->get_list(KW_CLASS_VQ_BASE_PARTITIONS);
    // "all" matches in any case, while an id must match exactly; an empty list allows no
    // partition.
    for (const string &id : allowed)
        if (strcasecmp(id.chars(), "all") == 0 || id == bpId) return true;
    return false;
}
