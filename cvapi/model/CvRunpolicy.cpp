// The run policy's START text and its travelling form (see CvRunpolicy.h).
#include "cvapi/model/CvRunpolicy.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Each newline ends a line, so empty lines count; text after the last newline counts only when
// there is some. "3 2\n\n" gives "3 2" and "", which is how a policy without a START text keeps
// its second line.
std::vector<std::string> lines_of(const char *text) {
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        if (*p == '\n') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// A whole decimal int of the text, within [lo, hi].
bool int_of(const std::string &word, long lo, long hi, int &out) {
    if (word.empty()) return false;
    char *end = nullptr;
    const long v = strtol(word.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so "12x" leaves `end` on the x and is
    // refused. `out` is written only on success.
    if (end == nullptr || *end != '\0' || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

std::vector<std::string> words_of(const std::string &line) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : line) {
        if (c == ' ' || c == '\t') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

}  // namespace

// The text is kept even when it does not parse: start_text() then returns it while start() is
// null.
bool CvRunpolicy::set_start_text(const string &text) {
    _start_text = text;
    if (text.length() == 0) {
        set_start(nullptr);
        return true;
    }
    string statement("START = (");
    statement += text;
    statement += ")";
    EXPR *e = scan(statement.chars());
    set_start(e);
    return e != nullptr;
}

string CvRunpolicy::format() const {
    string out;
    out.sprintf("%d %d\n", max_starters, max_dstg_starters);
    std::string start(_start_text.chars() != nullptr ? _start_text.chars() : "");
    // A newline left in would end the START line early, and parse would take the rest for run
    // classes.
    for (char &c : start)
        if (c == '\n') c = ' ';
    out += start.c_str();
    out += "\n";
    for (const CvRunclass &rc : runclasses) {
        string line;
        line.sprintf("%s %d %d %d\n", rc.name.chars(), rc.max_initiators, rc.starters_inuse, rc.flags);
        out += line;
    }
    return out;
}

CvRunpolicy *CvRunpolicy::parse(const string &text) {
    const std::vector<std::string> lines = lines_of(text.chars());
    // The limits line and the START line must both be there, even if the latter is empty. The
    // count is checked before anything is allocated.
    if (lines.size() < 2 || lines.size() - 2 > size_t(kMaxRunclasses)) return nullptr;
    const std::vector<std::string> limits = words_of(lines[0]);
    CvRunpolicy *p = new CvRunpolicy();
    // The starter limits may be -1, while the counts of a run class start at 0. A START text that
    // does not parse refuses the whole policy.
    if (limits.size() != 2 || !int_of(limits[0], -1, 2147483647L, p->max_starters) ||
        !int_of(limits[1], -1, 2147483647L, p->max_dstg_starters) ||
        !p->set_start_text(string(lines[1].c_str()))) {
        delete p;
        return nullptr;
    }
    for (size_t i = 2; i < lines.size(); ++i) {
        const std::vector<std::string> w = words_of(lines[i]);
        CvRunclass rc;
        // "batch 4 1 8" gives a maximum of 4, 1 starter in use and FLAG_DRAINING. One bad line
        // discards the policy, so the caller never gets a partial one.
        if (w.size() != 4 || w[0].size() > 255 || !int_of(w[1], 0, 2147483647L, rc.max_initiators) ||
            !int_of(w[2], 0, 2147483647L, rc.starters_inuse) || !int_of(w[3], 0, 0xff, rc.flags)) {
            delete p;
            return nullptr;
        }
        rc.name = w[0].c_str();
        p->runclasses.push_back(rc);
    }
    return p;
}
