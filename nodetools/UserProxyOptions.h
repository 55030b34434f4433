// The command line of cvuserproxy, read into option bits and the parse
// request's words (also for the tests):
//
//   cvuserproxy -i|-f [-r|-w|-rw|-d|"-p <cwd> <job> <host> <steps> <exe> <route> [mode]"]
//
//   UserProxyOptions o;
//   switch (scan_user_proxy_options(argc, argv, o)) { ... }
//
// Options are read from argv[1] on; a word that does not begin with "-" is
// passed over. The letters: -d (delete), -f (second stage), -i (first
// stage), -p (parse request), -r (read), -rw (local copy), -v (version),
// -w (write); anything else is a usage error, as is an empty command line.
// Conflicts (usage errors): -i with -f; -d with -w, -r or -p; -w with -d
// or -r; -r with -d, -p or a separate -w; -rw with -d; -p with -d or -r.
// A "-r" word of three characters is -rw only with "w" as its third
// character; any other word longer than its option is a usage error.
//
// -p takes its words from argv[2], whichever word holds the -p: the tag,
// the submit directory, the job number, the job queue daemon's host, the
// step count, the executable name, the route version and, optionally, a
// mode. Words are separated by single blanks, none is empty, none longer
// than 1023 characters; the numbers are decimal, the route version is 100
// or 140. Only the modes "-w" and "-rw" have an effect (with the checks of
// the separate options); any other mode word sets nothing.
//
// Answers SCAN_OK, SCAN_VERSION (-v seen: print the version and end) or
// SCAN_USAGE.
#ifndef NODETOOLS_USERPROXYOPTIONS_H
#define NODETOOLS_USERPROXYOPTIONS_H

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cvapi/base/dprintf.h"

enum UserProxyBits {
    UP_BECOME_USER = 0x1,      // -i
    UP_RUNNING_AS_USER = 0x2,  // -f
    UP_COPY_FILE_READ = 0x4,   // -r
    UP_COPY_FILE_WRITE = 0x8,  // -w
    UP_DELETE_FILES = 0x10,    // -d
    UP_PARSE_JCF = 0x20        // -p
};

struct UserProxyOptions {
    enum { SCAN_OK = 0, SCAN_VERSION = 1, SCAN_USAGE = 2 };
    enum { MAX_WORD = 1023 };
    int flags = 0;
    std::string submitCwd, scheddHost, executableName;
    int jobId = 0, stepCount = 0, routeVersion = 0;
};

namespace user_proxy_detail {

inline bool number_word(const std::string &w, int &out) {
    if (w.empty()) return false;
    size_t i = w[0] == '-' ? 1 : 0;
    if (i == w.size()) return false;
    for (size_t k = i; k < w.size(); ++k)
        if (w[k] < '0' || w[k] > '9') return false;
    errno = 0;
    char *end = nullptr;
    const long v = strtol(w.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

// The mode bits a -w, -rw or -r option adds to `flags`; false for a
// conflict.
inline bool add_write(int &flags) {
    if (flags & (UP_DELETE_FILES | UP_COPY_FILE_READ)) return false;
    flags |= UP_COPY_FILE_WRITE;
    dprintfx(D_TESSEL, "setting copy_file_write\n");
    return true;
}

inline bool add_read_write(int &flags) {
    if (flags & UP_DELETE_FILES) return false;
    flags |= UP_COPY_FILE_READ | UP_COPY_FILE_WRITE;
    dprintfx(D_TESSEL, "setting copy_file_read and copy_file_write\n");
    return true;
}

inline bool parse_words(const char *text, UserProxyOptions &o) {
    std::vector<std::string> words;
    const char *p = text;
    for (;;) {
        const char *blank = strchr(p, ' ');
        words.emplace_back(p, blank ? size_t(blank - p) : strlen(p));
        if (!blank) break;
        p = blank + 1;
    }
    if (words.size() < 7 || words.size() > 8) return false;
    for (const std::string &w : words)
        if (w.empty() || w.size() > size_t(UserProxyOptions::MAX_WORD)) return false;
    o.submitCwd = words[1];
    o.scheddHost = words[3];
    o.executableName = words[5];
    if (!number_word(words[2], o.jobId) || !number_word(words[4], o.stepCount) ||
        !number_word(words[6], o.routeVersion))
        return false;
    if (o.routeVersion != 100 && o.routeVersion != 140) return false;
    const std::string mode = words.size() == 8 ? words[7] : std::string();
    dprintfx(D_TESSEL, "Received %s %s %d %s %d %s %d %s\n", words[0].c_str(), o.submitCwd.c_str(), o.jobId,
             o.scheddHost.c_str(), o.stepCount, o.executableName.c_str(), o.routeVersion, mode.c_str());
    if (mode == "-w") return add_write(o.flags);
    if (mode == "-rw") return add_read_write(o.flags);
    return true;
}

}  // namespace user_proxy_detail

inline int scan_user_proxy_options(int argc, char **argv, UserProxyOptions &o) {
    using namespace user_proxy_detail;
    o = UserProxyOptions();
    if (argc < 2 || !argv) return UserProxyOptions::SCAN_USAGE;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (!a) continue;
        dprintfx(D_TESSEL, "%s: argv[%d] = %s.\n", "cvuserproxy", i, a);
        if (a[0] != '-') continue;
        const size_t len = strlen(a);
        const char letter = len > 1 ? a[1] : '\0';
        if (letter != 'p' && len != 2 && !(letter == 'r' && len == 3)) return UserProxyOptions::SCAN_USAGE;
        int &f = o.flags;
        switch (letter) {
            case 'v':
                return UserProxyOptions::SCAN_VERSION;
            case 'i':
                if (f & UP_RUNNING_AS_USER) return UserProxyOptions::SCAN_USAGE;
                f |= UP_BECOME_USER;
                break;
            case 'f':
                if (f & UP_BECOME_USER) return UserProxyOptions::SCAN_USAGE;
                f |= UP_RUNNING_AS_USER;
                break;
            case 'd':
                if (f & (UP_COPY_FILE_WRITE | UP_COPY_FILE_READ | UP_PARSE_JCF))
                    return UserProxyOptions::SCAN_USAGE;
                f |= UP_DELETE_FILES;
                break;
            case 'w':
                if (!add_write(f)) return UserProxyOptions::SCAN_USAGE;
                break;
            case 'r':
                if (len == 3) {
                    if (a[2] != 'w' || !add_read_write(f)) return UserProxyOptions::SCAN_USAGE;
                    break;
                }
                if (f & (UP_DELETE_FILES | UP_COPY_FILE_WRITE | UP_PARSE_JCF))
                    return UserProxyOptions::SCAN_USAGE;
                f |= UP_COPY_FILE_READ;
                break;
            case 'p':
                if (f & (UP_DELETE_FILES | UP_COPY_FILE_READ)) return UserProxyOptions::SCAN_USAGE;
                if (argc < 3 || !argv[2]) return UserProxyOptions::SCAN_USAGE;
                dprintfx(D_TESSEL, "Received argv[2] %s\n", argv[2]);
                f |= UP_PARSE_JCF;
                if (!parse_words(argv[2], o)) return UserProxyOptions::SCAN_USAGE;
                break;
            default:
                return UserProxyOptions::SCAN_USAGE;
        }
    }
    return UserProxyOptions::SCAN_OK;
}

// The route context a re-parsed job travels back with: the route version
// in the low 24 bits under 0x82000000.
inline unsigned user_proxy_route_context(int routeVersion) {
    return (static_cast<unsigned>(routeVersion) & 0xFFFFFFu) | 0x82000000u;
}

// The options argument of the second stage: the parse request's words
// (without a mode) when there is one, then the mode of the bits after a
// blank ("-rw", "-r", "-w" or "-d"; nothing without one).
inline std::string user_proxy_stage_options(const UserProxyOptions &o) {
    std::string text;
    if (o.flags & UP_PARSE_JCF)
        text = "-p " + o.submitCwd + " " + std::to_string(o.jobId) + " " + o.scheddHost + " " +
               std::to_string(o.stepCount) + " " + o.executableName + " " + std::to_string(o.routeVersion);
    const int rw = UP_COPY_FILE_READ | UP_COPY_FILE_WRITE;
    const char *mode = (o.flags & rw) == rw             ? "-rw"
                       : (o.flags & UP_COPY_FILE_READ)  ? "-r"
                       : (o.flags & UP_COPY_FILE_WRITE) ? "-w"
                       : (o.flags & UP_DELETE_FILES)    ? "-d"
                                                        : "";
    if (*mode) text += (text.empty() ? "" : " ") + std::string(mode);
    return text;
}

#endif
