// The trace of ended jobs (see EndedJobTrace.h).
#include "schedd/records/EndedJobTrace.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/files/FileBytes.h"
#include "cvapi/model/ClusterInfo.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/LmJob.h"

namespace {

// Remembers which jobs ended lately, in memory and in a checked line file in the spool directory,
// so that later questions about them can be answered. noteEnded, endedLately and endedRemote take
// the lock, load the file on first use and drop what has expired before they go on. _entries holds
// the newest end for each key, while the two queues hold the ends by time and may still name ends
// that were since renewed. New ends are appended to the file, which rewrite replaces with the live
// entries when it has grown too long.
const size_t kFileLimit = 64u << 20;

// An empty field is written as "-" because load splits the line at blanks and would otherwise
// miscount the fields; unfield turns it back.
std::string field(const std::string &s) { return s.empty() ? std::string("-") : s; }
std::string unfield(const std::string &s) { return s == "-" ? std::string() : s; }

// A field may hold no blank or line end: such a name is not traced.
bool plain(const std::string &s) { return s.find_first_of(" \t\r\n") == std::string::npos; }

// The sum covers the text before the blank that precedes it. For "L 1000 job1 - -" that is 15
// bytes; load finds that last blank at offset 15 and sums the same bytes.
std::string line_of(char kind, long when, const std::string &id, const std::string &cluster,
                    const std::string &identity) {
    std::string text = std::string(1, kind) + " " + std::to_string(when) + " " + field(id) + " " +
                       field(cluster) + " " + field(identity);
    char check[16];
    snprintf(check, sizeof check, " %08x\n", cvfile::fnv1a(cvfile::FNV_START, text.data(), text.size()));
    return text + check;
}

long now_seconds() { return static_cast<long>(time(nullptr)); }

}  // namespace

EndedJobTrace::~EndedJobTrace() {
    if (_fd >= 0) close(_fd);
}

// The kind comes first, so a local and a remote job with the same identifier keep separate
// entries. The line end cannot occur in a noted name, so identifier and cluster cannot run
// together.
std::string EndedJobTrace::keyOf(char kind, const std::string &id, const std::string &cluster) {
    return std::string(1, kind) + id + '\n' + cluster;
}

// A job that ended at 100 and again at 400 has one entry, with time 400, but two pairs in the
// queue. Code that walks a queue must compare the pair's time with the entry's to spot the
// outdated one.
void EndedJobTrace::apply(const Entry &e) {
    const std::string key = keyOf(e.kind, e.id, e.cluster);
    _entries[key] = e;
    (e.kind == 'R' ? _remote : _local).emplace_back(e.when, key);
}

// With now at 1000 and 600 seconds kept, an end at 399 goes and one at 400 stays, the same bound
// as in kept(). The count limit applies to the queue's pairs, renewed ones included.
void EndedJobTrace::expire(long now) {
    auto drop = [&](std::deque<std::pair<long, std::string>> &order, long keep) {
        while (!order.empty() && (order.front().first < now - keep || order.size() > size_t(kMaxEntries))) {
            auto it = _entries.find(order.front().second);
            // An outdated pair is dropped from the queue without touching the entry, which by then
            // carries a later time.
            if (it != _entries.end() && it->second.when == order.front().first) _entries.erase(it);
            order.pop_front();
        }
    };
    drop(_local, kLocalSeconds);
    drop(_remote, kRemoteSeconds);
}

void EndedJobTrace::load() {
    if (_loaded) return;
    // Set before reading, so a file that is missing or cannot be read is not tried again at each
    // question.
    _loaded = true;
    const std::string p = path();
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        std::string all;
        if (!cvfile::read_rest(fd, all, kFileLimit))
            dprintfx(D_ALWAYS, "The trace of ended jobs %s cannot be read: %s.\n", p.c_str(),
                     strerror(errno));
        close(fd);
        size_t at = 0, bad = 0;
        while (at < all.size()) {
            size_t end = all.find('\n', at);
            if (end == std::string::npos) end = all.size();
            const std::string ln = all.substr(at, end - at);
            at = end + 1;
            char kind = 0;
            long when = 0;
            char id[1024], cluster[1024], identity[1024];
            unsigned check = 0;
            const size_t last = ln.rfind(' ');
            // The length and `last` are tested before the sum uses them. All six fields must be
            // found, the kind must be known, and the sum over the bytes before the last blank must
            // agree; a line cut short by a crash fails here.
            const bool parsed = ln.size() < 3000 && last != std::string::npos &&
                                sscanf(ln.c_str(), "%c %ld %1023s %1023s %1023s %x", &kind, &when, id,
                                       cluster, identity, &check) == 6 &&
                                (kind == 'L' || kind == 'R') &&
                                cvfile::fnv1a(cvfile::FNV_START, ln.data(), last) == check;
            if (!parsed) {
                if (!ln.empty()) ++bad;
                continue;
            }
            Entry e;
            e.kind = kind;
            e.when = when;
            e.id = unfield(id);
            e.cluster = unfield(cluster);
            e.identity = unfield(identity);
            apply(e);
        }
        if (bad > 0)
            dprintfx(D_ALWAYS, "The trace of ended jobs %s has %zu damaged line(s); they are left out.\n",
                     p.c_str(), bad);
    }
    // Oldest first, whatever order the lines came in.
    for (auto *order : {&_local, &_remote})
        std::stable_sort(order->begin(), order->end(),
                         [](const std::pair<long, std::string> &a, const std::pair<long, std::string> &b) {
                             // Compares times alone, and the stable sort keeps the file's order
                             // among equal ones. expire depends on this order, as it stops at the
                             // first pair still in time.
                             return a.first < b.first;
                         });
    expire(now_seconds());
    // Leaves damaged and expired lines behind and opens _fd, which append needs.
    rewrite();
}

// Asked in addition to expire, which stops at the first pair in time: after the clock was set
// back, an older end may stand behind a newer one.
bool EndedJobTrace::kept(const Entry &e, long now) {
    return e.when >= now - (e.kind == 'R' ? long(kRemoteSeconds) : long(kLocalSeconds));
}

// Writes the entries kept into a new file that takes the old one's place.
bool EndedJobTrace::rewrite() {
    const std::string p = path(), tmp = p + ".new";
    std::string text;
    size_t lines = 0;
    for (const auto *order : {&_local, &_remote})
        for (const auto &o : *order) {
            auto it = _entries.find(o.second);
            // Skips pairs whose entry is gone or was renewed; the renewed entry is written at its
            // own later pair.
            if (it == _entries.end() || it->second.when != o.first) continue;
            const Entry &e = it->second;
            text += line_of(e.kind, e.when, e.id, e.cluster, e.identity);
            ++lines;
        }
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The data is synced before the rename, so a crash leaves either the old file or the complete
    // new one under the real name.
    bool ok = fd >= 0 && cvfile::write_all(fd, text.data(), text.size()) && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    ok = ok && rename(tmp.c_str(), p.c_str()) == 0;
    if (!ok) {
        dprintfx(D_ALWAYS, "The trace of ended jobs %s cannot be written: %s.\n", p.c_str(), strerror(errno));
        unlink(tmp.c_str());
    }
    // After the rename the old descriptor still refers to the replaced file, and lines appended
    // there would be lost, so the path is opened again.
    if (_fd >= 0) close(_fd);
    _fd = open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    _lines = ok ? lines : _lines;
    return ok;
}

bool EndedJobTrace::append(const Entry &e) {
    if (_fd < 0) return false;
    const std::string ln = line_of(e.kind, e.when, e.id, e.cluster, e.identity);
    bool ok = cvfile::write_all(_fd, ln.data(), ln.size());
    // Another cluster may send the job again after any time: its entry is
    // on disk before the job leaves the queue file.
    if (ok && e.kind == 'R') ok = fdatasync(_fd) == 0;
    if (!ok)
        dprintfx(D_ALWAYS, "The end of job %s cannot be written to the trace of ended jobs %s: %s.\n",
                 e.id.c_str(), path().c_str(), strerror(errno));
    // Counted even after a failed write, which may have left part of a line.
    ++_lines;
    return ok;
}

void EndedJobTrace::noteEnded(const std::string &id, const std::string &cluster,
                              const std::string &identity) {
    if (id.empty() || !plain(id) || !plain(cluster) || !plain(identity)) return;
    std::lock_guard<std::mutex> g(_lock);
    load();
    Entry e;
    // Both names are needed for a remote entry. With either one empty the job is noted as local
    // and the other is dropped, which gives the key endedLately looks up.
    e.kind = cluster.empty() || identity.empty() ? 'L' : 'R';
    e.when = now_seconds();
    e.id = id;
    if (e.kind == 'R') {
        e.cluster = cluster;
        e.identity = identity;
    }
    apply(e);
    expire(e.when);
    // With 10 entries the bound is 1020: the new end is appended until the file has 1020 lines,
    // then the file is rewritten. The entry was applied above, so rewrite includes it and either
    // branch writes it.
    if (_lines + 1 > 2 * _entries.size() + 1000)
        rewrite();
    else
        append(e);
}

// A local end is found by its key. Remote keys contain the cluster, which the caller does not
// give, so those entries are searched one by one.
bool EndedJobTrace::endedLately(const std::string &id) {
    std::lock_guard<std::mutex> g(_lock);
    load();
    const long now = now_seconds();
    expire(now);
    auto it = _entries.find(keyOf('L', id, std::string()));
    if (it != _entries.end() && kept(it->second, now)) return true;
    for (const auto &kv : _entries)
        if (kv.second.kind == 'R' && kv.second.id == id && kept(kv.second, now)) return true;
    return false;
}

// The identity is not part of the key but is compared afterwards, so the same identifier sent from
// the same cluster under another identity does not count as ended.
bool EndedJobTrace::endedRemote(const std::string &id, const std::string &cluster,
                                const std::string &identity) {
    if (identity.empty()) return false;
    std::lock_guard<std::mutex> g(_lock);
    load();
    const long now = now_seconds();
    expire(now);
    auto it = _entries.find(keyOf('R', id, cluster));
    return it != _entries.end() && it->second.identity == identity && kept(it->second, now);
}

EndedJobTrace *EndedJobTrace::ofDaemon() {
    // One trace per spool directory, kept for the process's life (a
    // caller may still use it while another asks).
    static std::mutex made;
    static std::map<std::string, EndedJobTrace *> traces;
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (!d || d->spoolDirectory().empty()) return nullptr;
    const std::string dir = d->spoolDirectory().chars();
    std::lock_guard<std::mutex> g(made);
    // A reference into the map: a new directory starts with a null pointer, and the trace made
    // below is stored through it while the lock is held.
    EndedJobTrace *&t = traces[dir];
    if (!t) t = new EndedJobTrace(dir);
    return t;
}

void schedd_note_job_ended(Job *job) {
    EndedJobTrace *t = job ? EndedJobTrace::ofDaemon() : nullptr;
    if (!t) return;
    // A job that is not an LmJob gives null here and is noted as a local one.
    const LmJob *lj = dynamic_cast<const LmJob *>(job);
    const ClusterInfo *ci = job->clusterInfo();
    // Taken in here from another cluster (not a copy on its way out).
    const bool received =
        lj && ci && (lj->clusterFileFlags & 0x1) && !(lj->clusterFileFlags & LmJob::TO_BE_SENT);
    if (received)
        t->noteEnded(job->id().chars(), ci->_sending_cluster.chars(), ci->_job_identity.chars());
    else
        t->noteEnded(job->id().chars(), std::string(), std::string());
}
