// A temporary starter installation for tests: a directory with log, comm,
// spool and execute, the configuration files, and running Corv_starter
// from the build tree with it.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace startertest {

// A file that does not exist reads as an empty string, which lets wait_text poll for a log before
// the starter has created it.
inline std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// The destructor removes the directory with all it holds, so the object must outlive every starter
// running from it and should be passed by reference, not copied.
struct Install {
    std::string dir;
    explicit Install(const std::string &extra = "") {
        // A writable array, because mkdtemp replaces the X characters in place.
        char t[] = "/tmp/corvane-starter.XXXXXX";
        dir = mkdtemp(t);
        // mkdtemp makes the directory with mode 0700; the starter, working as another user, could
        // not enter it.
        chmod(dir.c_str(), 0755);
        for (const char *d : {"log", "comm", "spool", "execute"}) mkdir((dir + "/" + d).c_str(), 0755);
        // The starter works as the administrative user: its directories are
        // that user's.
        if (struct passwd *p = getpwnam("corvane"))
            for (const char *d : {"log", "comm"})
                if (chown((dir + "/" + d).c_str(), p->pw_uid, p->pw_gid) != 0) {
                }
        char h[256] = {0};
        // One byte is held back from gethostname, so the zeroed array stays terminated even if the
        // name is cut.
        gethostname(h, sizeof h - 1);
        write_file(dir + "/corv.conf",
                   "HOME_DIR = " + dir +
                       "\nLOG = $(HOME_DIR)/log\nSPOOL = $(HOME_DIR)/spool\n"
                       "EXECUTE = $(HOME_DIR)/execute\nCOMM = $(HOME_DIR)/comm\n"
                       "ADMIN_FILE = corv.admin\nCORV_ADMIN = root\n"
                       "MAIL_PROGRAM = /bin/true\nSTARTER_DEBUG = D_STARTER D_FULLDEBUG\n" +
                       extra);
        write_file(dir + "/corv.admin",
                   std::string("default: type = machine\n") + h +
                       ": type = machine\n    central_manager = true\n"
                       "default: type = class\ndefault: type = user\ndefault: type = group\n");
    }
    ~Install() {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string comm() const { return dir + "/comm"; }
    std::string conf() const { return dir + "/corv.conf"; }

    // The starter logs of this installation ("StarterLog.<pid>").
    std::string log_of(pid_t pid) const { return dir + "/log/StarterLog." + std::to_string(pid); }

    // Starts Corv_starter with the arguments; its standard output goes to
    // `out` when given.
    pid_t start(const std::vector<std::string> &args, const std::string &out = "",
                const std::vector<std::string> &env = {}) const {
        std::string path = std::string(CV_BINARY_DIR) + "/starter/Corv_starter";
        pid_t pid = fork();
        // From here to execv only the child runs, so the changes to the environment and the
        // standard output do not touch the test process.
        if (pid == 0) {
            setenv("CORV_CONFIG", conf().c_str(), 1);
            // putenv keeps the pointer it is given, so each entry needs a copy that is not freed.
            // These come after CORV_CONFIG and can therefore replace it.
            for (const std::string &e : env) putenv(strdup(e.c_str()));
            if (!out.empty()) {
                int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd >= 0) dup2(fd, 1);
            }
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(path.c_str()));
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            // execv finds the end of the arguments by this null pointer. The others point into
            // path and args, which both live until the call.
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            // Reached only when execv fails. _exit leaves out the exit handlers and buffered
            // output copied from the test process.
            _exit(127);
        }
        // The parent does not wait: the caller has to collect the child with waitpid. The value is
        // -1 when fork failed.
        return pid;
    }

    // Runs it to its end: the wait status.
    int run(const std::vector<std::string> &args, pid_t *pid_out = nullptr,
            const std::string &out = "") const {
        pid_t pid = start(args, out);
        // Lets the caller find the log afterwards with log_of.
        if (pid_out) *pid_out = pid;
        int st = 0;
        waitpid(pid, &st, 0);
        // This is the raw wait status and not the exit code: exit code 1 comes back as 256, so use
        // WIFEXITED and WEXITSTATUS.
        return st;
    }
};

// Waits until the file holds `text`: true when it does within ms.
inline bool wait_text(const std::string &path, const std::string &text, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The file is looked at before the time is, so it is checked at least once even with ms at 0.
    do {
        if (read_file(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

inline int count_of(const std::string &text, const std::string &part) {
    int n = 0;
    // Goes on one character after each match, so overlapping matches count too: "aa" is found
    // twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace startertest
