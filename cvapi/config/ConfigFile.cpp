// Line readers of the configuration files (see ConfigFile.h).
#include "cvapi/config/ConfigFile.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/ConfigTypes.h"

namespace {

// Bound on a configuration file; anything larger is refused rather than
// read into memory.
const long kMaxFileSize = 64L * 1024 * 1024;

struct Line {
    std::string text;  // joined, blanks around it removed
    int number;        // of its first physical line
};

// Carriage returns count as blanks for isspace, so a file with CRLF line ends reads like any
// other, and a "\" before the CR is still seen as the last character. The casts matter: isspace is
// undefined for negative char values.
std::string trim(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && isspace((unsigned char)s[b])) ++b;
    while (e > b && isspace((unsigned char)s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Every "$(" of a line needs its ")": an unclosed one would leave the rest
// of the value unsubstituted and silently wrong.
bool substitutions_closed(const char *path, const std::string &text, int line, string *why) {
    // Pairs each "$(" with the first ")" after it and goes on behind that one. For "$(A)/$(B" the
    // first pair closes at offset 3, the search resumes at 4, finds "$(" at 5 and no ")" after it,
    // so the line is refused.
    size_t open = text.find("$(");
    while (open != std::string::npos) {
        size_t close = text.find(')', open + 2);
        if (close == std::string::npos) {
            if (why) why->sprintf("%s, line %d: \"$(\" is not closed by \")\"", path, line);
            return false;
        }
        open = text.find("$(", close + 1);
    }
    return true;
}

// Reads the whole file first, then cuts it into logical lines. On -1 `out` may already hold the
// lines before the fault, which is why the callers pass a local vector and leave their own result
// alone on failure.
int read_lines(const char *path, std::vector<Line> &out, string *why) {
    struct stat st;
    if (stat(path, &st) != 0) {
        if (why) why->sprintf("cannot open %s: %s", path, strerror(errno));
        return -1;
    }
    // Checked before fopen because opening a FIFO for reading would block until some writer
    // appears.
    if (!S_ISREG(st.st_mode)) {
        if (why) why->sprintf("cannot read %s: not a regular file", path);
        return -1;
    }
    if (st.st_size > kMaxFileSize) {
        if (why) why->sprintf("cannot read %s: larger than %ld bytes", path, kMaxFileSize);
        return -1;
    }
    FILE *f = fopen(path, "r");
    if (!f) {
        if (why) why->sprintf("cannot open %s: %s", path, strerror(errno));
        return -1;
    }
    std::string content;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        content.append(buf, n);
        // The file may have grown since stat gave its size, so the bound is checked again on what
        // was really read.
        if ((long)content.size() > kMaxFileSize) break;
    }
    bool failed = ferror(f) != 0 || (long)content.size() > kMaxFileSize;
    // Saved before fclose, which may change errno.
    int err = errno;
    fclose(f);
    if (failed) {
        if (why) why->sprintf("cannot read %s: %s", path, strerror(err));
        return -1;
    }

    std::string pending;
    int pending_line = 0;
    int number = 0;
    size_t pos = 0;
    bool continued = false;
    // A last line without a newline is still taken, and a newline at the very end of the file adds
    // no empty line.
    while (pos < content.size()) {
        size_t nl = content.find('\n', pos);
        std::string raw = content.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? content.size() : nl + 1;
        ++number;
        std::string t = trim(raw);
        continued = !t.empty() && t.back() == '\\';
        if (continued) t = trim(t.substr(0, t.size() - 1));
        // Line numbers start at 1, so 0 in pending_line means that no logical line is open. An
        // empty pending text would not do as the mark, since a line holding only "\" opens a
        // logical line with no text.
        if (pending_line == 0) {
            pending_line = number;
            pending = t;
        } else if (!t.empty()) {
            // Empty pieces add nothing, so no stray blanks get into the joined text. A blank line
            // after a continued one ends the continuation, because it has no "\" itself.
            pending += pending.empty() ? t : " " + t;
        }
        if (continued) continue;
        if (!pending.empty() && pending[0] != '#') {
            // Runs on the joined text, so a "$(" may be closed on a later physical line.
            if (!substitutions_closed(path, pending, pending_line, why)) return -1;
            out.push_back(Line{pending, pending_line});
        }
        pending.clear();
        pending_line = 0;
    }
    // `continued` still holds the state of the last physical line here. The text collected in
    // `pending` has not been pushed at this point.
    if (continued) {
        // The file ends inside a continued line: what was meant to follow
        // is missing (a truncated file, or a line lost in an edit).
        if (why)
            why->sprintf("%s, line %d: the last line ends in \"\\\", a continuation with no line after it",
                         path, number);
        return -1;
    }
    return 0;
}

bool is_name_start(char c) { return isalpha((unsigned char)c) || c == '_'; }
bool is_name_char(char c) { return isalnum((unsigned char)c) || c == '_'; }

// "KEYWORD[sub] = value": fills name and value; false when the line is not
// of that form.
bool split_assignment(const std::string &line, std::string &name, std::string &value, bool allow_subscript) {
    // The subscript stays part of the name: "LOG[x] = /tmp" gives the name "LOG[x]" and the value
    // "/tmp". `name` may already be set when the answer is false, so callers must use it only on
    // true.
    size_t i = 0;
    if (i >= line.size() || !is_name_start(line[i])) return false;
    while (i < line.size() && is_name_char(line[i])) ++i;
    if (allow_subscript && i < line.size() && line[i] == '[') {
        size_t close = line.find(']', i);
        // Refuses both a "[" without "]" and the empty subscript "[]".
        if (close == std::string::npos || close == i + 1) return false;
        i = close + 1;
    }
    name = line.substr(0, i);
    while (i < line.size() && isspace((unsigned char)line[i])) ++i;
    if (i >= line.size() || line[i] != '=') return false;
    // "A == B" is a comparison, not an assignment. Without this test it would pass as A with the
    // value "= B".
    if (i + 1 < line.size() && line[i + 1] == '=') return false;
    value = trim(line.substr(i + 1));
    return true;
}

void ignored(const char *path, int line, const char *what) {
    dprintfx(D_ALWAYS, "%s, line %d: %s; the line is ignored.\n", path, line, what);
}

}  // namespace

// Entries are appended in file order and repeated keywords are all kept, so whoever goes through
// `out` must let the later one win. `out` is not touched when the file cannot be read.
int cv_read_global_file(const char *path, std::vector<CvRawEntry> &out, string *why) {
    std::vector<Line> lines;
    if (read_lines(path, lines, why) < 0) return -1;
    for (const Line &l : lines) {
        CvRawEntry e;
        if (!split_assignment(l.text, e.name, e.value, true)) {
            ignored(path, l.number, "not a \"KEYWORD = value\" line");
            continue;
        }
        e.line = l.number;
        out.push_back(std::move(e));
    }
    return 0;
}

// A small state machine over the logical lines. `top` points at the last element of `out` and
// `sub` at the last element of top->subs, and both are closed before a new element is pushed. That
// order is essential: push_back may move the elements and leave the pointers dangling, and the
// pop_back calls below rely on the open stanza being the last.
int cv_read_admin_file(const char *path, std::vector<CvRawStanza> &out, string *why) {
    std::vector<Line> lines;
    if (read_lines(path, lines, why) < 0) return -1;

    // Stanzas being filled: the top-level one, and the sub-stanza inside a
    // "{ }" block of a class stanza.
    CvRawStanza *top = nullptr;
    CvRawStanza *sub = nullptr;
    bool in_block = false;
    int block_line = 0;

    // The type is judged only when the stanza is closed, since a "type" line may come after the
    // header. An accepted sub-stanza leaves here as CV_CLASS_USER_STANZA, whichever of the two
    // user types it carried.
    auto finish_type = [&](CvRawStanza &s, bool is_sub) -> bool {
        if (s.type < 0) {
            dprintfx(D_ALWAYS, "%s, line %d: stanza %s has no valid type; the stanza is ignored.\n", path,
                     s.line, s.name.c_str());
            return false;
        }
        if (is_sub && s.type != CV_USER_STANZA && s.type != CV_CLASS_USER_STANZA) {
            dprintfx(D_ALWAYS, "%s, line %d: sub-stanza %s is not of type user; the stanza is ignored.\n",
                     path, s.line, s.name.c_str());
            return false;
        }
        if (is_sub) s.type = CV_CLASS_USER_STANZA;
        return true;
    };
    auto close_sub = [&]() {
        if (!sub) return;
        if (!finish_type(*sub, true)) top->subs.pop_back();
        sub = nullptr;
    };
    auto close_top = [&]() {
        if (!top) return;
        // The sub-stanza goes first, as `sub` points into top->subs, which may be cleared or
        // removed with `top` just below.
        close_sub();
        if (!top->subs.empty() && top->type != CV_CLASS_STANZA) {
            dprintfx(D_ALWAYS,
                     "%s, line %d: sub-stanzas are allowed in class stanzas only; those of %s are ignored.\n",
                     path, top->line, top->name.c_str());
            top->subs.clear();
        }
        if (!finish_type(*top, false)) out.pop_back();
        top = nullptr;
    };

    for (const Line &l : lines) {
        const std::string &t = l.text;
        if (t == "{") {
            if (!top || in_block) {
                ignored(path, l.number, "\"{\" outside a class stanza");
                continue;
            }
            // A type that is still unset (-1) lets the block open, because the "type" line may
            // follow. close_top then drops the sub-stanzas if the stanza does not turn out to be a
            // class.
            if (top->type >= 0 && top->type != CV_CLASS_STANZA) {
                ignored(path, l.number, "sub-stanzas are allowed in class stanzas only");
                continue;
            }
            in_block = true;
            block_line = l.number;
            continue;
        }
        if (t == "}") {
            if (!in_block) {
                ignored(path, l.number, "\"}\" without \"{\"");
                continue;
            }
            close_sub();
            in_block = false;
            continue;
        }
        size_t colon = t.find(':');
        size_t eq = t.find('=');
        // The order of the two characters decides: "batch: type = class" has its ":" first and is
        // a header, while "path = a:b" has its "=" first and is a keyword line.
        if (colon != std::string::npos && (eq == std::string::npos || colon < eq)) {
            // Stanza header.
            std::string name = trim(t.substr(0, colon));
            std::string rest = trim(t.substr(colon + 1));
            bool bad_name = name.empty();
            for (char c : name)
                if (isspace((unsigned char)c)) bad_name = true;
            if (bad_name) {
                ignored(path, l.number, "not a valid stanza name");
                continue;
            }
            CvRawStanza s;
            s.name = name;
            s.line = l.number;
            if (!rest.empty()) {
                std::string kw, value;
                if (!split_assignment(rest, kw, value, false) || strcasecmp(kw.c_str(), "type") != 0) {
                    ignored(path, l.number, "a stanza header ends with \"type = <type>\" or nothing");
                    // The stanza is still opened, so its keyword lines do not fall to the one
                    // before it, and a later "type" line can still give it a valid type.
                    s.type = -1;
                } else {
                    s.type = cv_stanza_type_by_name(value.c_str());
                    if (s.type < 0)
                        dprintfx(D_ALWAYS, "%s, line %d: \"%s\" is not a stanza type.\n", path, l.number,
                                 value.c_str());
                }
            }
            // Inside a block a header starts the next sub-stanza, outside it the next top-level
            // stanza. Only "}" leads back to the class stanza.
            if (in_block) {
                close_sub();
                top->subs.push_back(std::move(s));
                sub = &top->subs.back();
            } else {
                close_top();
                out.push_back(std::move(s));
                top = &out.back();
            }
            continue;
        }
        CvRawEntry e;
        if (!split_assignment(t, e.name, e.value, false)) {
            ignored(path, l.number, "not a stanza header or a \"keyword = value\" line");
            continue;
        }
        e.line = l.number;
        // After "}" the keyword lines belong to the class stanza again. Between "{" and the first
        // header `sub` is null, so a keyword there is logged and not given to the class.
        CvRawStanza *target = in_block ? sub : top;
        if (!target) {
            ignored(path, l.number,
                    in_block ? "keyword before the first sub-stanza" : "keyword outside a stanza");
            continue;
        }
        // The type goes into the stanza itself and not into its entries. The last "type" line
        // wins, even when its word is unknown and sets -1.
        if (strcasecmp(e.name.c_str(), "type") == 0) {
            int type = cv_stanza_type_by_name(e.value.c_str());
            if (type < 0)
                dprintfx(D_ALWAYS, "%s, line %d: \"%s\" is not a stanza type.\n", path, l.number,
                         e.value.c_str());
            target->type = type;
            continue;
        }
        target->entries.push_back(std::move(e));
    }
    // An unclosed block does not fail the file: the sub-stanzas read so far are kept under the
    // same checks as in a closed one.
    if (in_block) {
        dprintfx(D_ALWAYS, "%s, line %d: \"{\" is not closed by \"}\".\n", path, block_line);
        close_sub();
    }
    close_top();
    return 0;
}
