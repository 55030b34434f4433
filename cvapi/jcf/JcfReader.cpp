// Job command file reading (see JcfReader.h).
#include "cvapi/jcf/JcfReader.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Reads one line without its newline; false at the end.
bool next_line(FILE *fp, std::string &line) {
    line.clear();
    int c;
    bool any = false;
    while ((c = getc(fp)) != EOF) {
        any = true;
        if (c == '\n') return true;
        line += (char)c;
    }
    return any;
}

const char *skip_blanks(const char *p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

// The text after "#", blanks, "@" and blanks; null when the line is no
// statement.
const char *statement_body(const char *line) {
    if (line[0] != '#') return nullptr;
    const char *p = skip_blanks(line + 1);
    if (*p != '@') return nullptr;
    return skip_blanks(p + 1);
}

std::string trim(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && isspace((unsigned char)s[b])) ++b;
    while (e > b && isspace((unsigned char)s[e - 1])) --e;
    return s.substr(b, e - b);
}

bool ends_with_backslash(std::string &text) {
    std::string t = text;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.pop_back();
    if (t.empty() || t.back() != '\\') return false;
    t.pop_back();
    text = t;
    return true;
}

}  // namespace

int cv_is_statement_line(const char *line) { return line && statement_body(line) != nullptr; }

int ckcommentln(const char *line) { return line && line[0] == '#' && !cv_is_statement_line(line); }

int type_of_input_file(FILE *fp) {
    rewind(fp);
    std::string line;
    int kind = JCF_FILE;
    while (next_line(fp, line))
        if (line.compare(0, 3, "#@$") == 0) kind = JCF_NQS_FILE;
    return kind;
}

int nls_check_file(FILE *fp, std::vector<int> *lines) {
    rewind(fp);
    std::string line;
    int n = 0, count = 0;
    bool continued = false;
    while (next_line(fp, line)) {
        ++n;
        bool statement = continued || cv_is_statement_line(line.c_str());
        continued = false;
        if (!statement) continue;
        std::string copy = line;
        continued = ends_with_backslash(copy);
        for (unsigned char c : line) {
            if (c > 0x7F) {
                if (lines) lines->push_back(n);
                ++count;
                break;
            }
        }
    }
    return count;
}

int read_ravlin_file(FILE *fp, std::vector<JcfStatement> &out) {
    out.clear();
    rewind(fp);
    errno = 0;
    std::string line;
    int n = 0;
    while (next_line(fp, line)) {
        ++n;
        const char *body = statement_body(line.c_str());
        if (!body) continue;
        JcfStatement st;
        st.line = n;
        std::string text = body;
        while (ends_with_backslash(text)) {
            std::string more;
            if (!next_line(fp, more)) break;
            ++n;
            const char *p = more.c_str();
            if (*p == '#') {
                p = skip_blanks(p + 1);
                if (*p == '@') p = skip_blanks(p + 1);
            }
            text += " ";
            text += p;
        }
        size_t eq = text.find('=');
        std::string kw = trim(eq == std::string::npos ? text : text.substr(0, eq));
        st.written = kw;
        for (char &c : kw) c = (char)tolower((unsigned char)c);
        st.keyword = kw;
        st.value = eq == std::string::npos ? std::string() : trim(text.substr(eq + 1));
        out.push_back(st);
    }
    return ferror(fp) ? -1 : 0;
}

int read_nqs_file(FILE *fp, std::vector<JcfStatement> &out) {
    out.clear();
    rewind(fp);
    errno = 0;
    std::string line;
    int n = 0;
    while (next_line(fp, line)) {
        ++n;
        if (line.compare(0, 3, "#@$") != 0) continue;
        const char *p = line.c_str() + 3;
        JcfStatement *open_option = nullptr;
        while (*p) {
            p = skip_blanks(p);
            const char *b = p;
            while (*p && *p != ' ' && *p != '\t') ++p;
            std::string word(b, size_t(p - b));
            if (word.empty()) break;
            if (word[0] == '-' && word.size() > 1) {
                out.push_back(JcfStatement{word.substr(1), std::string(), n, word.substr(1)});
                open_option = &out.back();
            } else if (open_option) {
                if (!open_option->value.empty()) open_option->value += " ";
                open_option->value += word;
            }
        }
    }
    return ferror(fp) ? -1 : 0;
}

const char *cv_getline(FILE *fp) {
    thread_local std::string line;
    if (!fp || !next_line(fp, line)) return nullptr;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line.c_str();
}
