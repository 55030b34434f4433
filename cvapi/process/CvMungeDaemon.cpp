/*
 * Runs a private munged as a child process and reports it ready only once a credential has really
 * been made. start() ends any earlier child, writes a fresh key, forks and execs the daemon,
 * publishes its socket in CV_MUNGE_SOCKET and then polls. The child's pid is the state that
 * start() and stop() share: it is positive only while there is a child still to be reaped. The
 * environment variable belongs to the whole process, so two running instances would compete for
 * it.
 */
#include "cvapi/process/CvMungeDaemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cvapi/process/CvAuth.h"
#include "cvapi/threads/Thread.h"

namespace {

bool executable(const std::string &p) { return !p.empty() && access(p.c_str(), X_OK) == 0; }

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Fills the file with 1024 random bytes, replacing any key already there. Mode 0600 applies only
// when the file is created; an existing file keeps its mode.
int make_key(const std::string &path, string &err) {
    int in = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        err.sprintf("/dev/urandom: %s", strerror(errno));
        return -1;
    }
    char key[1024];
    size_t got = 0;
    while (got < sizeof key) {
        ssize_t n = read(in, key + got, sizeof key - got);
        if (n <= 0) {
            // An interrupted read is retried; end of input or another error gives up, so a partly
            // filled key is never written.
            if (n < 0 && errno == EINTR) continue;
            close(in);
            err = "short read from /dev/urandom";
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    close(in);
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        err.sprintf("%s: %s", path.c_str(), strerror(errno));
        return -1;
    }
    bool ok = write(out, key, sizeof key) == static_cast<ssize_t>(sizeof key);
    close(out);
    if (!ok) {
        err.sprintf("cannot write %s", path.c_str());
        return -1;
    }
    return 0;
}

}  // namespace

CvMungeDaemon::CvMungeDaemon() : _pid(-1) {}

CvMungeDaemon::~CvMungeDaemon() { stop(); }

string CvMungeDaemon::findMunged() {
    const char *env = getenv("CV_MUNGED");
    // A CV_MUNGED that is set but not executable gives an empty answer, with no fall-back to the
    // search below.
    if (env && *env) return executable(env) ? string(env) : string();
    std::vector<std::string> dirs;
    const char *path = getenv("PATH");
    std::string cur;
    for (const char *p = path ? path : "";; ++p) {
        // The terminating NUL counts as a separator too, so the last directory is not lost. Empty
        // entries are dropped: "/usr/bin::/bin" gives two directories.
        if (*p == ':' || *p == '\0') {
            if (!cur.empty()) dirs.push_back(cur);
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    dirs.push_back("/usr/sbin");
    dirs.push_back("/sbin");
    for (const std::string &d : dirs)
        if (executable(d + "/munged")) return string((d + "/munged").c_str());
    return string();
}

int CvMungeDaemon::start(const char *dir) {
    // Must come before _socket is overwritten: stop() compares it with CV_MUNGE_SOCKET to decide
    // whether to clear the variable.
    stop();
    _error = "";
    string munged = findMunged();
    if (munged.empty()) {
        _error = "munged is not installed";
        return -1;
    }
    _dir = dir;
    std::string d(dir);
    std::string key = d + "/munge.key";
    _socket = (d + "/munge.socket").c_str();
    _log = (d + "/munged.log").c_str();
    std::string pidf = d + "/munged.pid";
    std::string seed = d + "/munged.seed";
    if (make_key(key, _error) != 0) return -1;
    // munged insists that nobody else can write where its files live.
    chmod(dir, 0700);

    std::string a_socket = "--socket=" + std::string(_socket.chars());
    std::string a_key = "--key-file=" + key;
    std::string a_pid = "--pid-file=" + pidf;
    std::string a_log = "--log-file=" + std::string(_log.chars());
    std::string a_seed = "--seed-file=" + seed;
    // Built before the fork so that the child need not allocate. The entries point into the
    // strings above, which must stay alive and unchanged until execv.
    std::vector<char *> argv = {const_cast<char *>(munged.chars()),
                                const_cast<char *>("--foreground"),
                                const_cast<char *>("--force"),
                                const_cast<char *>(a_socket.c_str()),
                                const_cast<char *>(a_key.c_str()),
                                const_cast<char *>(a_pid.c_str()),
                                const_cast<char *>(a_log.c_str()),
                                const_cast<char *>(a_seed.c_str()),
                                nullptr};
    pid_t pid = fork();
    if (pid < 0) {
        _error.sprintf("fork: %s", strerror(errno));
        return -1;
    }
    if (pid == 0) {
        // A blocked signal mask survives exec; without this munged could start deaf to the SIGTERM
        // that stop() sends.
        Thread::unblock_signals();
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        execv(argv[0], argv.data());
        // A failed exec shows up in the parent's waitpid below as status 32512 (127 * 256). _exit
        // skips the exit handlers and buffers copied from the parent.
        _exit(127);
    }
    _pid = pid;
    setenv("CV_MUNGE_SOCKET", _socket.chars(), 1);

    // Ready once it makes a credential; give up when it died or after 60 s
    // (on a machine as loaded as a full test run makes it, its start-up
    // has taken more than 10 s).
    long long deadline = now_ms() + 60000;
    for (;;) {
        string cred, err;
        if (cv_munge_encode(cred, 0, &err) == CV_AUTH_OK) return 0;
        int status = 0;
        if (waitpid(_pid, &status, WNOHANG) == _pid) {
            // The child has been reaped, so its pid may be reused; -1 keeps stop() from signalling
            // a stranger.
            _pid = -1;
            _error.sprintf("munged exited at start-up (status %d); see %s", status, _log.chars());
            unsetenv("CV_MUNGE_SOCKET");
            return -1;
        }
        if (now_ms() > deadline) {
            _error.sprintf("munged did not answer within 60 s: %s", err.chars());
            stop();
            return -1;
        }
        usleep(20000);
    }
}

void CvMungeDaemon::stop() {
    if (_pid > 0) {
        kill(_pid, SIGTERM);
        long long deadline = now_ms() + 5000;
        int status = 0;
        // 0 means still running; both a reaped child and an error end the loop. After 5 s SIGKILL
        // follows, and the blocking waitpid then leaves no zombie.
        while (waitpid(_pid, &status, WNOHANG) == 0) {
            if (now_ms() > deadline) {
                kill(_pid, SIGKILL);
                waitpid(_pid, &status, 0);
                break;
            }
            usleep(10000);
        }
        _pid = -1;
    }
    const char *env = getenv("CV_MUNGE_SOCKET");
    // Another instance may have set the variable since, so it is cleared only while it names this
    // daemon's socket.
    if (env && !_socket.empty() && _socket == env) unsetenv("CV_MUNGE_SOCKET");
}
