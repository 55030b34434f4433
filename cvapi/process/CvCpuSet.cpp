// Named CPU sets (see CvCpuSet.h).
#include "cvapi/process/CvCpuSet.h"

#include <errno.h>
#include <sched.h>

#include <map>
#include <mutex>
#include <string>

namespace {

// Function-local, so the mutex exists at its first use even from another file's static
// initialiser; it guards the map in sets().
std::mutex &sets_lock() {
    static std::mutex m;
    return m;
}

std::map<std::string, std::vector<int>> &sets() {
    static std::map<std::string, std::vector<int>> s;
    return s;
}

}  // namespace

int CvCpuSet::allocCpuSet(const string &name, const std::vector<int> &cpus) {
    if (name.length() == 0 || cpus.empty()) return -1;
    for (int c : cpus)
        if (c < 0 || c >= CPU_SETSIZE) return -1;
    std::lock_guard<std::mutex> g(sets_lock());
    // emplace leaves an existing entry alone, so a name in use keeps its CPUs and the caller gets
    // -1.
    return sets().emplace(name.chars(), cpus).second ? 0 : -1;
}

int CvCpuSet::attach(const string &name, pid_t pid) {
    // Works on a copy, so the lock is released before the system call. Empty means unknown, since
    // allocCpuSet refuses a set without CPUs.
    std::vector<int> set = cpus(name);
    if (set.empty()) {
        errno = ENOENT;
        return -1;
    }
    return bind(set, pid);
}

int CvCpuSet::bind(const std::vector<int> &cpus, pid_t pid) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (int c : cpus) {
        // Repeats the range check of allocCpuSet because callers may pass a list that never went
        // through it.
        if (c < 0 || c >= CPU_SETSIZE) {
            errno = EINVAL;
            return -1;
        }
        CPU_SET(c, &mask);
    }
    if (cpus.empty()) {
        errno = EINVAL;
        return -1;
    }
    return sched_setaffinity(pid, sizeof(mask), &mask) == 0 ? 0 : -1;
}

int CvCpuSet::freeCpuSet(const string &name) {
    std::lock_guard<std::mutex> g(sets_lock());
    return sets().erase(name.chars()) == 1 ? 0 : -1;
}

std::vector<int> CvCpuSet::cpus(const string &name) {
    std::lock_guard<std::mutex> g(sets_lock());
    auto at = sets().find(name.chars());
    return at == sets().end() ? std::vector<int>() : at->second;
}
