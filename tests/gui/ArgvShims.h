// Argument-recording shims for the command programs the front end runs: a
// directory to put first on PATH that holds, for each named program, a
// script that appends the user id and its arguments to a log and then
// execs the real program of the build (or, for a fake, runs a shell body
// of the test's own instead).
//
//   gui::ArgvShims shims({"cvcancel", "cvhold"});
//   ASSERT_TRUE(shims.why.empty()) << shims.why;
//   gui::Front f(x, config, {}, "xcorv", {"PATH=" + shims.path()});
//   ...
//   ASSERT_TRUE(shims.waitCalls("cvcancel", 1));
//   EXPECT_EQ(shims.calls("cvcancel")[0].argv, (std::vector<std::string>{"h.1.0", "h.2.0"}));
//
// The directory is its own (0755 under /tmp) and the log writable by all,
// so a front end running as a throwaway user runs and records them too;
// `users` names the accounts (uid, gid) that must reach the real programs
// when the build sits in a private directory (they are then copied).
// Records are appended under flock, one line each: the fields are
// separated by the unit separator (0x1f), a newline inside an argument
// is written as "\n".
#ifndef TESTS_GUI_ARGVSHIMS_H
#define TESTS_GUI_ARGVSHIMS_H

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/TestUser.h"

namespace gui {

struct ShimCall {
    std::string program;
    uid_t uid = 0;
    std::vector<std::string> argv;  // the arguments, without the program
};

class ArgvShims {
  public:
    explicit ArgvShims(const std::vector<std::string> &programs,
                       const std::vector<std::pair<uid_t, gid_t>> &users = {},
                       const std::string &real_dir = std::string(CV_BINARY_DIR) + "/commands")
        : _real_dir(real_dir), _users(users) {
        char tmpl[] = "/tmp/corvane-shims.XXXXXX";
        if (!mkdtemp(tmpl)) {
            why = "mkdtemp failed";
            return;
        }
        dir = tmpl;
        bin = dir + "/bin";
        log = dir + "/argv.log";
        chmod(dir.c_str(), 0755);
        mkdir(bin.c_str(), 0755);
        mkdir((dir + "/real").c_str(), 0755);
        chmod(bin.c_str(), 0755);
        chmod((dir + "/real").c_str(), 0755);
        write_file(log, "", 0666);
        for (const std::string &p : programs) {
            add(p);
            if (!why.empty()) return;
        }
    }
    ~ArgvShims() {
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir + "'";
            if (system(cmd.c_str()) != 0) {
            }
        }
    }
    ArgvShims(const ArgvShims &) = delete;
    ArgvShims &operator=(const ArgvShims &) = delete;

    // A shim for one more real program.
    void add(const std::string &program) {
        std::string real = _real_dir + "/" + program;
        if (access(real.c_str(), X_OK) != 0) {
            why = real + " is not built";
            return;
        }
        bool all_reach = true;
        for (const auto &u : _users) all_reach = all_reach && testutil::user_reaches(real, u.first, u.second);
        if (!all_reach) {
            const std::string copy = dir + "/real/" + program;
            std::string w = testutil::place_for_users(real, copy, _users);
            if (!w.empty()) {
                why = w;
                return;
            }
            real = copy;
        }
        script(program, "exec " + quote(real) + " \"$@\"\n");
    }

    // A program that records its arguments and then runs `body` (a bash
    // text; "$@" holds the arguments) in place of a real program.
    void fake(const std::string &program, const std::string &body) { script(program, body + "\n"); }

    // PATH with the shims first.
    std::string path() const {
        const char *p = getenv("PATH");
        return bin + ":" + (p ? p : "/usr/bin:/bin");
    }

    std::vector<ShimCall> calls(const std::string &program = "") const {
        std::vector<ShimCall> r;
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> fields;
            std::string f;
            for (size_t i = 0; i <= line.size(); ++i) {
                if (i == line.size() || line[i] == '\x1f') {
                    fields.push_back(f);
                    f.clear();
                } else if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'n') {
                    f += '\n';
                    ++i;
                } else {
                    f += line[i];
                }
            }
            if (fields.size() < 2 || (!program.empty() && fields[0] != program)) continue;
            ShimCall c;
            c.program = fields[0];
            c.uid = uid_t(strtoul(fields[1].c_str(), nullptr, 10));
            c.argv.assign(fields.begin() + 2, fields.end());
            r.push_back(c);
        }
        return r;
    }

    // Until `program` (every program for "") was run at least n times:
    // true within ms.
    bool waitCalls(const std::string &program, size_t n, int ms = 60000) const {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (calls(program).size() < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        return true;
    }

    // Forgets the calls recorded so far.
    void clear() const { write_file(log, "", 0666); }

    // One line per call ("program arg arg ..."), for failure messages.
    std::string dump() const {
        std::string s;
        for (const ShimCall &c : calls()) {
            s += c.program;
            for (const std::string &a : c.argv) s += " [" + a + "]";
            s += "\n";
        }
        return s;
    }

    std::string why;  // empty when every shim is in place
    std::string dir, bin, log;

  private:
    static std::string quote(const std::string &w) {
        std::string q = "'";
        for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    }
    static void write_file(const std::string &path, const std::string &text, mode_t mode) {
        std::ofstream(path, std::ios::trunc) << text;
        chmod(path.c_str(), mode);
    }
    void script(const std::string &program, const std::string &tail) const {
        std::string s =
            "#!/bin/bash\n"
            "rec=" +
            quote(program) +
            "$'\\x1f'\"$(id -u)\"\n"
            "for a in \"$@\"; do a=${a//$'\\n'/\\\\n}; rec+=$'\\x1f'\"$a\"; done\n"
            "{ flock 9; printf '%s\\n' \"$rec\" >&9; } 9>>" +
            quote(log) + "\n" + tail;
        write_file(bin + "/" + program, s, 0755);
    }

    std::string _real_dir;
    std::vector<std::pair<uid_t, gid_t>> _users;
};

}  // namespace gui

#endif
