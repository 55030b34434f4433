// The two forms of the process-tracking module (see TrackingModule.h).
#include "startd/usage/TrackingModule.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "cvapi/base/dprintf.h"

namespace {

int read_text(const string &path, std::string &out) {
    std::ifstream in(path.chars());
    if (!in) return -1;
    std::stringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return 0;
}

// Writes a whole short text to a file: 0, or -1 with errno.
int write_text(const string &path, const char *text) {
    const int fd = open(path.chars(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const size_t len = strlen(text);
    const ssize_t n = write(fd, text, len);
    const int err = errno;
    close(fd);
    if (n != (ssize_t)len) {
        errno = n < 0 ? err : EIO;
        return -1;
    }
    return 0;
}

std::vector<int> procs_of(const string &group) {
    std::vector<int> out;
    std::string text;
    if (read_text(group + "/cgroup.procs", text) != 0) return out;
    std::istringstream in(text);
    int pid;
    while (in >> pid) out.push_back(pid);
    return out;
}

// The value of one key of cgroup.events ("populated", "frozen"), or -1.
int event_value(const string &group, const char *key) {
    std::string text;
    if (read_text(group + "/cgroup.events", text) != 0) return -1;
    std::istringstream in(text);
    std::string k;
    int v;
    while (in >> k >> v)
        if (k == key) return v;
    return -1;
}

// Waits (10 ms steps, at most `ms`) until cgroup.events shows key = want.
int wait_event(const string &group, const char *key, int want, int ms) {
    for (int waited = 0;; waited += 10) {
        if (event_value(group, key) == want) return 1;
        if (waited >= ms) return 0;
        usleep(10000);
    }
}

int is_dir(const string &path) {
    struct stat st;
    return stat(path.chars(), &st) == 0 && S_ISDIR(st.st_mode);
}

int all_digits(const char *s) {
    if (*s == '\0') return 0;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return 0;
    return 1;
}

// The parent pid of `pid` from its stat line (read after the last ")").
int parent_of(int pid) {
    std::string text;
    if (read_text(string("/proc/") + string(pid) + "/stat", text) != 0) return -1;
    const size_t p = text.rfind(')');
    if (p == std::string::npos) return -1;
    char state = 0;
    int ppid = -1;
    if (sscanf(text.c_str() + p + 1, " %c %d", &state, &ppid) != 2) return -1;
    return ppid;
}

// The machine name as one directory name.
string dir_name(const string &machine) {
    std::string s = "corvane_startd.";
    for (const char *c = machine.chars(); *c; ++c) {
        const char ch = *c;
        const int ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                       ch == '.' || ch == '_' || ch == '-';
        s += ok ? ch : '_';
    }
    return string(s.c_str());
}

}  // namespace

TrackingModule *TrackingModule::make(const string &machine, const string &module_root) {
    if (!module_root.empty()) {
        // "/" is the system's own /proc and /sbin.
        string prefix = module_root;
        while (prefix.length() > 0 && prefix.chars()[prefix.length() - 1] == '/')
            prefix = prefix.substr(0, prefix.length() - 1);
        return new FileTrackingModule(prefix);
    }
    return new CgroupTrackingModule(machine);
}

// ---- cgroup v2 --------------------------------------------------------------------

CgroupTrackingModule::CgroupTrackingModule(const string &machine, const string &mountinfo)
    : _machine(machine), _mountinfo(mountinfo) {}

string CgroupTrackingModule::findMount(const string &mountinfo) {
    std::ifstream in(mountinfo.chars());
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        const size_t sep = line.find(" - ");
        if (sep == std::string::npos) continue;
        std::istringstream tail(line.substr(sep + 3));
        std::string type;
        tail >> type;
        if (type != "cgroup2") continue;
        std::istringstream head(line.substr(0, sep));
        std::string id, parent, dev, root, mount, options;
        head >> id >> parent >> dev >> root >> mount >> options;
        if (mount.empty()) continue;
        // Blanks and the like are written as octal escapes.
        std::string plain;
        for (size_t i = 0; i < mount.size(); ++i) {
            if (mount[i] == '\\' && i + 3 < mount.size() + 0 && isdigit((unsigned char)mount[i + 1])) {
                plain += (char)strtol(mount.substr(i + 1, 3).c_str(), nullptr, 8);
                i += 3;
            } else {
                plain += mount[i];
            }
        }
        return string(plain.c_str());
    }
    return string("");
}

int CgroupTrackingModule::locate() {
    if (!_dir.empty()) return 0;
    std::ifstream probe(_mountinfo.chars());
    if (!probe) return -1;
    const string mount = findMount(_mountinfo);
    if (mount.empty()) {
        errno = ENOENT;
        return -1;
    }
    _dir = mount + "/" + dir_name(_machine);
    return 0;
}

string CgroupTrackingModule::group(int pid) const { return _dir + "/" + string(pid); }

int CgroupTrackingModule::queryLoaded(int &loaded) {
    loaded = 0;
    if (access(_mountinfo.chars(), R_OK) != 0) return -1;
    if (locate() != 0) {
        // No cgroup2 mount: not loaded, and it cannot be.
        errno = 0;
        return 0;
    }
    if (is_dir(_dir) || (mkdir(_dir.chars(), 0755) == 0 || errno == EEXIST)) loaded = 1;
    errno = 0;
    return 0;
}

int CgroupTrackingModule::load(const string &, int &acc) {
    if (locate() != 0) {
        acc = 1;
        errno = ENOENT;
        return -1;
    }
    if (mkdir(_dir.chars(), 0755) == 0 || errno == EEXIST) return 0;
    acc = 0;
    return errno != 0 ? errno : 1;
}

int CgroupTrackingModule::openCmd() {
    if (locate() != 0) return -1;
    if (!is_dir(_dir)) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

int CgroupTrackingModule::writeCmd(const char *text, size_t len) {
    int code = -1, a = 0, b = 0;
    char extra = 0;
    const int n = sscanf(std::string(text, len).c_str(), "%d,%d,%d%c", &code, &a, &b, &extra);
    if (n < 2 || n > 3) {
        errno = EINVAL;
        return -1;
    }
    int rc = -1;
    switch (code) {
        case 0:
            rc = n == 2 ? clean() : (errno = EINVAL, -1);
            break;
        case 2:
            rc = n == 2 ? registerJob(a) : (errno = EINVAL, -1);
            break;
        case 3:
            rc = n == 2 && a == VERSION ? 0 : -1;
            if (rc != 0) errno = EPROTO;
            break;
        case 4:
        case 5:
            rc = n == 3 ? freeze(a, code == 4) : (errno = EINVAL, -1);
            break;
        case 6:
            if (n != 3 || a <= 1 || !is_dir(group(a))) {
                errno = n != 3 ? EINVAL : ENOENT;
                break;
            }
            {
                std::lock_guard<std::mutex> g(_lock);
                _states[a] = b;
            }
            rc = 0;
            break;
        default:
            errno = EINVAL;
            break;
    }
    return rc == 0 ? (int)len : -1;
}

// The daemon registers: the groups of starters that are gone are ended
// and removed (a starter that ended while no daemon ran, or one that had
// outlived a restart of the daemon, left what it started there); the group
// of a starter that still runs stays and is listed.
int CgroupTrackingModule::clean() {
    DIR *d = opendir(_dir.chars());
    if (d == nullptr) return -1;
    std::vector<int> gone;
    while (struct dirent *e = readdir(d)) {
        if (!all_digits(e->d_name)) continue;
        const int pid = atoi(e->d_name);
        const std::vector<int> procs = procs_of(_dir + "/" + e->d_name);
        if (std::find(procs.begin(), procs.end(), pid) == procs.end()) gone.push_back(pid);
    }
    closedir(d);
    for (int pid : gone) endJob(pid);
    return 0;
}

int CgroupTrackingModule::registerJob(int pid) {
    // Only a starter of this daemon: its own child.
    if (pid <= 1 || parent_of(pid) != (int)getpid()) {
        errno = EPERM;
        return -1;
    }
    const string g = group(pid);
    // Another daemon of this machine name cleaning the directory at its
    // start may take an empty group (or the directory) away between the
    // two steps: once more then.
    int moved = 0;
    for (int attempt = 0; attempt < 2 && !moved; ++attempt) {
        if (mkdir(_dir.chars(), 0755) != 0 && errno != EEXIST) return -1;
        if (mkdir(g.chars(), 0755) != 0 && errno != EEXIST) return -1;
        if (write_text(g + "/cgroup.procs", string(pid).chars()) == 0)
            moved = 1;
        else if (errno != ENOENT)
            return -1;
    }
    if (!moved) return -1;
    std::lock_guard<std::mutex> l(_lock);
    _states[pid] = 0;
    return 0;
}

int CgroupTrackingModule::freeze(int pid, int on) {
    const string g = group(pid);
    if (pid <= 1 || !is_dir(g)) {
        errno = ENOENT;
        return -1;
    }
    const string f = g + "/frozen";
    if (!on) {
        if (!is_dir(f)) return 0;
        if (write_text(f + "/cgroup.freeze", "0") != 0) return -1;
        wait_event(f, "frozen", 0, _freeze_wait_ms);
        return 0;
    }
    if (mkdir(f.chars(), 0755) != 0 && errno != EEXIST) return -1;
    // Every process of the job but the starter into the frozen group; a
    // process forked meanwhile is found by the next pass.
    for (int pass = 0; pass < 50; ++pass) {
        int moved = 0;
        for (int p : procs_of(g)) {
            if (p == pid) continue;
            if (write_text(f + "/cgroup.procs", string(p).chars()) == 0) moved++;
        }
        if (moved == 0) break;
    }
    if (write_text(f + "/cgroup.freeze", "1") != 0) return -1;
    if (!wait_event(f, "frozen", 1, _freeze_wait_ms)) {
        errno = ETIMEDOUT;
        return -1;
    }
    return 0;
}

int CgroupTrackingModule::jobs(string &text) {
    if (locate() != 0) return -1;
    DIR *d = opendir(_dir.chars());
    if (d == nullptr) return -1;
    std::vector<std::pair<int, int>> list;
    while (struct dirent *e = readdir(d)) {
        if (!all_digits(e->d_name)) continue;
        const int pid = atoi(e->d_name);
        const string g = _dir + "/" + e->d_name;
        std::string freeze;
        int state = 0;
        {
            std::lock_guard<std::mutex> l(_lock);
            auto it = _states.find(pid);
            if (it != _states.end()) state = it->second;
        }
        if (read_text(g + "/frozen/cgroup.freeze", freeze) == 0 && atoi(freeze.c_str()) == 1)
            state = STATE_STOPPED;
        list.push_back({pid, state});
    }
    closedir(d);
    std::string out = std::to_string(list.size()) + "\n";
    for (auto &j : list) out += std::to_string(j.first) + " " + std::to_string(j.second) + "\n";
    text = string(out.c_str());
    return 0;
}

void CgroupTrackingModule::endJob(int pid) {
    if (pid <= 1 || _dir.empty()) return;
    const string g = group(pid);
    if (!is_dir(g)) return;
    if (write_text(g + "/cgroup.kill", "1") != 0) {
        // A kernel without cgroup.kill: each process thawed and killed.
        write_text(g + "/frozen/cgroup.freeze", "0");
        for (int pass = 0; pass < 20; ++pass) {
            std::vector<int> left = procs_of(g), frozen = procs_of(g + "/frozen");
            left.insert(left.end(), frozen.begin(), frozen.end());
            if (left.empty()) break;
            for (int p : left) kill(p, SIGKILL);
            usleep(10000);
        }
    }
    if (!wait_event(g, "populated", 0, 5000))
        dprintfx(D_ALWAYS, "process tracking: processes of starter %d are still in %s.\n", pid, g.chars());
    rmdir((g + "/frozen").chars());
    if (rmdir(g.chars()) != 0 && errno != ENOENT)
        dprintfx(D_ALWAYS, "process tracking: cannot remove %s, errno=%d [%s]\n", g.chars(), errno,
                 strerror(errno));
    std::lock_guard<std::mutex> l(_lock);
    _states.erase(pid);
}

// ---- the file form --------------------------------------------------------------------

int FileTrackingModule::openCmd() {
    _fd = open(cmdPath().chars(), O_WRONLY | O_APPEND | O_CLOEXEC);
    return _fd < 0 ? -1 : 0;
}

int FileTrackingModule::writeCmd(const char *text, size_t len) { return (int)write(_fd, text, len); }

void FileTrackingModule::closeCmd() {
    if (_fd >= 0) close(_fd);
    _fd = -1;
}

int FileTrackingModule::queryLoaded(int &loaded) {
    loaded = 0;
    FILE *f = fopen((_prefix + "/proc/modules").chars(), "r");
    if (f == nullptr) return -1;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "proctrk", 7) == 0) {
            loaded = 1;
            break;
        }
    }
    fclose(f);
    errno = 0;
    return 0;
}

int FileTrackingModule::load(const string &path, int &acc) {
    acc = 1;
    if (access(path.chars(), R_OK) != 0) return -1;
    // Only a module root owns and no one else may change.
    struct stat st;
    if (stat(path.chars(), &st) != 0) return -1;
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EPERM;
        return -1;
    }
    acc = 0;
    const string insmod = _prefix + "/sbin/insmod";
    const pid_t child = fork();
    if (child < 0) return errno;
    if (child == 0) {
        execl(insmod.chars(), insmod.chars(), path.chars(), (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int FileTrackingModule::jobs(string &text) {
    std::string t;
    if (read_text(jobsPath(), t) != 0) return -1;
    text = string(t.c_str());
    return 0;
}
