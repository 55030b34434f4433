// Message catalog (see MsgCatalog.h).
#include "cvapi/base/MsgCatalog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

struct MsgCatalog::Table {
    nl_catd catd = (nl_catd)-1;
    Table *retired = nullptr;  // older catalogs, kept open for readers
};

namespace {

bool is_regular_file(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- format signatures

enum ArgKind : unsigned char { K_NONE = 0, K_INT, K_LONG, K_LLONG, K_DOUBLE, K_LDOUBLE, K_PTR, K_WINT };

const int kMaxArgs = 64;

struct Signature {
    ArgKind kind[kMaxArgs + 1] = {};  // by 1-based argument position
    int max = 0;
    bool positional = false;
    bool sequential = false;
};

bool note(Signature &sig, int pos, ArgKind k) {
    if (pos < 1 || pos > kMaxArgs) return false;
    if (sig.kind[pos] != K_NONE && sig.kind[pos] != k) return false;
    sig.kind[pos] = k;
    if (pos > sig.max) sig.max = pos;
    return true;
}

// Reads "N$" at p; answers N (0 when there is none) and advances p.
int read_position(const char *&p) {
    const char *q = p;
    int n = 0;
    while (*q >= '0' && *q <= '9') {
        n = n * 10 + (*q - '0');
        if (n > kMaxArgs) return -1;
        ++q;
    }
    if (q != p && *q == '$') {
        p = q + 1;
        return n == 0 ? -1 : n;
    }
    return 0;
}

// Parses the conversions of a format into a signature. False for a format
// that may not be used with foreign arguments (%n, mixed numbering, ...).
bool parse_format(const char *f, Signature &sig) {
    int next = 1;
    for (const char *p = f; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        int pos = read_position(p);
        if (pos < 0) return false;
        if (pos > 0) sig.positional = true;
        while (*p && strchr("-+ #0'I", *p)) ++p;
        // width
        if (*p == '*') {
            ++p;
            int wpos = read_position(p);
            if (wpos < 0) return false;
            if (wpos == 0) {
                if (pos > 0) return false;
                wpos = next++;
                sig.sequential = true;
            }
            if (!note(sig, wpos, K_INT)) return false;
        } else {
            while (*p >= '0' && *p <= '9') ++p;
        }
        // precision
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                int ppos = read_position(p);
                if (ppos < 0) return false;
                if (ppos == 0) {
                    if (pos > 0) return false;
                    ppos = next++;
                    sig.sequential = true;
                }
                if (!note(sig, ppos, K_INT)) return false;
            } else {
                while (*p >= '0' && *p <= '9') ++p;
            }
        }
        // length
        int len = 0;  // 0 none, 1 l, 2 ll, 3 L, -1 h/hh
        for (;;) {
            if (*p == 'h') {
                len = -1;
                ++p;
            } else if (*p == 'l') {
                len = len == 1 ? 2 : 1;
                ++p;
            } else if (*p == 'q' || *p == 'L') {
                len = (*p == 'L') ? 3 : 2;
                ++p;
            } else if (*p == 'j' || *p == 'z' || *p == 't' || *p == 'Z') {
                len = 1;
                ++p;
            } else
                break;
        }
        ArgKind k;
        switch (*p) {
            case 'd':
            case 'i':
            case 'o':
            case 'u':
            case 'x':
            case 'X':
                k = len == 2 ? K_LLONG : len == 1 ? K_LONG : K_INT;
                break;
            case 'c':
                k = len == 1 ? K_WINT : K_INT;
                break;
            case 'C':
                k = K_WINT;
                break;
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                k = len == 3 ? K_LDOUBLE : K_DOUBLE;
                break;
            case 's':
            case 'S':
            case 'p':
                k = K_PTR;
                break;
            case 'm':
                continue;  // errno text, takes no argument
            default:
                return false;  // %n, or something unknown
        }
        if (pos == 0) {
            pos = next++;
            sig.sequential = true;
        }
        if (!note(sig, pos, k)) return false;
    }
    return !(sig.positional && sig.sequential);
}

}  // namespace

// ---------------------------------------------------------------- MsgCatalog

MsgCatalog &MsgCatalog::process() {
    // Never destroyed: threads may log while the process exits.
    static MsgCatalog *catalog = new MsgCatalog();
    return *catalog;
}

void MsgCatalog::auto_load() const {
    if (_auto_done.load(std::memory_order_acquire)) return;
    std::call_once(_auto_once, [this]() {
        if (_table.load(std::memory_order_acquire)) return;
        string path = locate("corv.cat");
        if (!path.empty()) const_cast<MsgCatalog *>(this)->load(path.c_str());
    });
    _auto_done.store(true, std::memory_order_release);
}

void MsgCatalog::publish(Table *t) {
    Table *old = _table.exchange(t, std::memory_order_acq_rel);
    // Readers may still hold texts of the old table: keep it.
    t->retired = old;
}

int MsgCatalog::load(const char *path) {
    if (!path || !is_regular_file(path)) return -1;
    // A name with a '/' is opened as it stands, never searched for.
    string p(path);
    if (!strchr(path, '/')) p = string("./") + path;
    nl_catd cd = catopen(p.chars(), 0);
    if (cd == (nl_catd)-1) return -1;
    Table *t = new Table;
    t->catd = cd;
    std::lock_guard<std::mutex> lock(_load_mutex);
    publish(t);
    return 0;
}

void MsgCatalog::unload() {
    std::lock_guard<std::mutex> lock(_load_mutex);
    publish(new Table);
}

string MsgCatalog::locate(const char *name) {
    if (!name || !*name) return string();
    if (strchr(name, '/')) return is_regular_file(name) ? string(name) : string();
    const char *env = getenv("CV_CATALOG");
    if (!env || !*env) {
        // Installed: the catalog is in lib/ of the program's own
        // installation (<prefix>/bin/program, <prefix>/lib/corv.cat).
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return string();
        self[n] = '\0';
        char *slash = strrchr(self, '/');
        if (!slash) return string();
        *slash = '\0';
        string path(self);
        path += "/../lib/";
        path += name;
        return is_regular_file(path.c_str()) ? path : string();
    }
    if (is_directory(env)) {
        string path(env);
        if (!path.ends_with("/")) path += '/';
        path += name;
        return is_regular_file(path.c_str()) ? path : string();
    }
    return is_regular_file(env) ? string(env) : string();
}

const char *MsgCatalog::lookup(int set, int number) const {
    auto_load();
    const Table *t = _table.load(std::memory_order_acquire);
    if (!t || t->catd == (nl_catd)-1 || set < 1 || number < 1) return nullptr;
    return catgets(t->catd, set, number, nullptr);
}

const char *MsgCatalog::text(int set, int number, const char *default_text) const {
    const char *t = lookup(set, number);
    if (!t) return default_text;
    if (!default_text) return nullptr;  // no arguments are known: never trust
    return formats_compatible(t, default_text) ? t : default_text;
}

bool MsgCatalog::loaded() const {
    auto_load();
    const Table *t = _table.load(std::memory_order_acquire);
    return t && t->catd != (nl_catd)-1;
}

nl_catd MsgCatalog::descriptor() const {
    auto_load();
    const Table *t = _table.load(std::memory_order_acquire);
    return t ? t->catd : (nl_catd)-1;
}

int MsgCatalog::formats_compatible(const char *candidate, const char *reference) {
    if (!candidate || !reference) return 0;
    Signature c, r;
    if (!parse_format(candidate, c) || !parse_format(reference, r)) return 0;
    // Every argument the candidate reads must be read the same way by the
    // reference, and the candidate may leave out only trailing arguments
    // (a gap would leave the type of a skipped argument unknown).
    for (int i = 1; i <= c.max; ++i) {
        if (c.kind[i] == K_NONE) return 0;
        if (c.kind[i] != r.kind[i]) return 0;
    }
    return 1;
}
