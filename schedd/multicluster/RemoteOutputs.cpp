// Records of jobs sent away with cluster output files (see
// RemoteOutputs.h).
#include "schedd/multicluster/RemoteOutputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cvapi/base/DumpFile.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/Job.h"
#include "schedd/core/LmDaemon.h"

namespace {

// A record holds at most this many bytes (a job's output list is bounded
// by what the job queue daemon takes in).
const size_t kMaxRecord = 1 << 20;

// Two hex digits per byte: the id "a.1" becomes "612e31". Slashes and dots in an id therefore
// cannot lead out of the directory, and different ids cannot share a file. The byte is made
// unsigned first, as a negative value would index outside `hex`.
string record_path(const string &jobId) {
    LmDaemon *d = LmDaemon::theLmDaemon;
    static const char hex[] = "0123456789abcdef";
    std::string name;
    for (int i = 0; i < jobId.length(); ++i) {
        const unsigned char c = static_cast<unsigned char>(jobId[i]);
        name += hex[c >> 4];
        name += hex[c & 15];
    }
    return remote_outputs_dir(d ? d->spoolDirectory() : string()) + "/" + string(name.c_str());
}

// Fields are found again by their line number, so a line end inside one would shift those after
// it. Empty strings are refused too.
bool one_line(const string &s) { return s.length() > 0 && strchr(s.chars(), '\n') == nullptr; }

}  // namespace

string remote_outputs_dir(const string &spool) { return spool + "/remote_outputs"; }

int remote_outputs_record(Job *job, const string &destination) {
    static const char *const fn = "remote_outputs_record";
    if (!job) return -1;
    LmDaemon *d = LmDaemon::theLmDaemon;
    const string owner = job->credential()->userName();
    std::string text;
    bool sound = one_line(job->id()) && one_line(destination) && one_line(owner);
    text += std::string(job->id().chars()) + "\n" + destination.chars() + "\n" + owner.chars() + "\n";
    // The loop ends at the first entry that cannot be kept; the whole record is then refused
    // rather than written with a gap.
    Vector<string> &files = job->clusterOutputFiles();
    for (int i = 0; i < files.size() && sound; ++i) {
        sound = one_line(files[i]);
        text += std::string(files[i].chars()) + "\n";
    }
    // The size limit is the one remote_outputs_find applies, so a record accepted here is not too
    // long to be read back.
    if (!sound || text.size() > kMaxRecord || !d) {
        dprintfx(D_ALWAYS,
                 "(TESSEL) %s: The output files of job %s cannot be recorded; they will not be taken back.\n",
                 fn, job->id().chars());
        return -1;
    }
    const string dir = remote_outputs_dir(d->spoolDirectory());
    // The result is not looked at: the directory normally exists already, and a real failure shows
    // when the file is opened.
    mkdir(dir.chars(), 0700);
    const string path = record_path(job->id());
    const string tmp = path + ".new";
    int fd = open(tmp.chars(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The data is synced before the rename; otherwise a crash could leave the final name on a file
    // whose contents never reached the disk.
    bool ok = fd >= 0 && cv_write_all(fd, text.data(), text.size()) && fsync(fd) == 0;
    // A close can still report a failed write, so it counts against the record.
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (ok && rename(tmp.chars(), path.chars()) != 0) ok = false;
    if (!ok) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Cannot write %s: %s.\n", fn, path.chars(), strerror(errno));
        unlink(tmp.chars());
        return -1;
    }
    // Syncing the directory makes the rename itself last through a crash. A failure here does not
    // undo the record.
    int dfd = open(dir.chars(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    dprintfx(D_TESSEL, "(TESSEL) %s: Job %s sent to cluster %s with %d output files recorded.\n", fn,
             job->id().chars(), destination.chars(), files.size());
    return 0;
}

int remote_outputs_find(const string &jobId, RemoteOutputs &out) {
    if (!one_line(jobId)) return -1;
    const string path = record_path(jobId);
    int fd = open(path.chars(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() <= kMaxRecord) text.append(buf, size_t(n));
    close(fd);
    // The read loop stops at the end, on an error or once the text passes the limit; the last two
    // are told apart from a good end here.
    if (n < 0 || text.size() > kMaxRecord) return -1;
    std::vector<string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) return -1;  // cut short
        lines.push_back(string(text.substr(at, nl - at).c_str()));
        at = nl + 1;
    }
    // The id inside must match the one asked for. Three lines are a valid record with an empty
    // file list. `out` is filled after these checks, so it is unchanged when -1 is returned.
    if (lines.size() < 3 || lines[0] != jobId) return -1;
    out.jobId = lines[0];
    out.destination = lines[1];
    out.owner = lines[2];
    out.files.assign(lines.begin() + 3, lines.end());
    return 0;
}

// Removing a record that does not exist does nothing, so callers need not look for it first.
void remote_outputs_remove(const string &jobId) {
    if (!one_line(jobId)) return;
    unlink(record_path(jobId).chars());
}
